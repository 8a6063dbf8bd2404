"""End-to-end tests of larkspur's uploads, downloads and server documents through the real
program over stdin/stdout, against the test web server on 127.0.0.1 (HTTP and HTTPS), with the
credential and question dialogs answered on a private Xvfb."""

import base64
import json
import os
import re
import shutil
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from transfers_lib import (TransfersCase, boundary_of, file_sha256, header, make_pki, pattern_sha256,  # noqa: E402
                           raw_body, sha256, upload_body)
from transfers_lib import nm  # noqa: E402
import syscall_trace  # noqa: E402

MiB = 1 << 20


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


class UploadFlow:
    """The road of one request: announce with putFiles, upload with putFiles2, check every byte."""

    def road(self, h, srv, scheme_note):
        small = write(os.path.join(self.work, "in", "report 1.txt"), b"first line\r\nsecond\n")
        big = write(os.path.join(self.work, "in", "data.bin"), os.urandom(3 * MiB + 17))
        quoted = write(os.path.join(self.work, "in", 'say "hi"\r\nx.txt'), b"quoted name")

        event, refs = self.announce(h, [small, big, quoted], track=-1)
        # The event: type 13, "beforeUpload", params [references, false, track id as unsigned].
        self.assertEqual(event["method"], "beforeUpload")
        self.assertEqual(event["cls_id"], 0)
        self.assertEqual(event["params"][1:], [False, 4294967295])
        self.assertEqual(event["params"][0], refs)
        self.assertEqual([r["fileref"]["name"] for r in refs], [small, big, quoted])
        self.assertEqual([r["fileref"]["size"] for r in refs], [19, 3 * MiB + 17, 11])
        self.assertEqual(set(refs[0]["fileref"]), {"name", "address", "size", "modifyTime", "modifyUTime", "id"})

        # Announced under the same track id: no question, so no window may appear.
        result = self.ret(h, "putFiles2", [json.dumps(refs), "storage-7", -1, False], context=False)
        self.assertEqual(result[0], -1)
        descrs = [d["FOutDescr"] for d in result[1:]]
        uploads = [r for r in srv.requests() if r["target"] == "/kovel/files?cmd=SaveFileEx"]
        self.assertEqual(len(uploads), 3, scheme_note)
        self.assertEqual(len({boundary_of(r) for r in uploads}), 3)
        for descr, ref, rec, path in zip(descrs, refs, uploads, [small, big, quoted]):
            with open(path, "rb") as f:
                data = f.read()
            expected = upload_body(boundary_of(rec), "storage-7", ref["fileref"]["id"], path, data)
            self.assertEqual(rec["body_sha256"], sha256(expected), path)
            self.assertEqual(raw_body(rec), expected)
            files = [p for p in rec["parts"] if p.get("name") == "file"]
            self.assertEqual(files[0]["sha256"], sha256(data))
            self.assertEqual(header(rec, "VRS-SESSION"), "session-1")
            self.assertEqual(header(rec, "Accept"), "application/json")
            self.assertEqual(header(rec, "Cache-Control"), "no-cache")
            self.assertEqual(int(header(rec, "Content-Length")), len(expected))
            self.assertIsNone(header(rec, "Authorization"))
            self.assertEqual(descr["id"], ref["fileref"]["id"])
            self.assertEqual(descr["file"], path)
        # The locations are the server's replies; they serve the stored bytes back.
        self.assertEqual([d["location"] for d in descrs], ["tempstorage/1", "tempstorage/2", "tempstorage/3"])
        with open(big, "rb") as f:
            self.assertEqual(srv.stored["tempstorage/2"], f.read())


class Transfers_road(TransfersCase, UploadFlow):
    def test_upload_over_http(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        self.road(h, srv, "http")

    def test_announce_and_upload_rules(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        a = write(os.path.join(self.work, "a.txt"), b"a")
        b = write(os.path.join(self.work, "b.txt"), b"b")

        # Empty list: an empty announcement; an empty name in a list names no file; a missing file
        # fails with its text.
        event, refs = self.announce(h, [])
        self.assertEqual((event["params"], refs), ([[], False, 5], []))
        err = self.error(h, "putFiles", [a + "\f\f" + b, "", 5])
        self.assertEqual((err["error_descr"], err["error_num"]), ("The path is empty: it names no file", 0))
        err = self.error(h, "putFiles", [os.path.join(self.work, "none"), "", 5])
        self.assertEqual(err["error_descr"], "Error accessing file: " + os.path.join(self.work, "none"))

        # An empty reference list asks nothing and sends nothing.
        self.assertEqual(self.ret(h, "putFiles2", ["[]", "s", 5, False], context=False), [-1])
        self.assertEqual(len(srv.requests()), 0)
        err = self.error(h, "putFiles2", ["{}", "s", 5, False])
        self.assertEqual(err["error_num"], 0)

        # A pending reference whose path was changed is asked about again: No sends nothing.
        _, refs = self.announce(h, [a], track=9)
        refs[0]["fileref"]["name"] = b
        h.send(self.message("putFiles2", [json.dumps(refs), "s", 9, False], context=False))
        self.keys("alt+n")
        self.assertEqual(h.recv(timeout=60)["retVal"], "")
        self.assertEqual(len(srv.requests()), 0)

        # Cancel removes the pending entries of that track id only; then the upload asks again.
        _, refs = self.announce(h, [a], track=3)
        self.assertIsNone(self.ret(h, "putFiles2", [json.dumps(refs), "s", 3, True]))
        h.send(self.message("putFiles2", [json.dumps(refs), "s", 3, False], context=False))
        self.keys("alt+y")
        reply = h.recv(timeout=60)
        self.assertEqual(reply["retVal"][1]["FOutDescr"]["location"], "tempstorage/1")

        # A file that vanished after the announcement fails with the file text, and no empty part
        # is sent in its place.
        gone = write(os.path.join(self.work, "gone.txt"), b"soon gone")
        _, refs = self.announce(h, [gone], track=2)
        os.unlink(gone)
        before = len(srv.requests())
        err = self.error(h, "putFiles2", [json.dumps(refs), "s", 2, False])
        self.assertEqual(err["error_descr"], "Error accessing file: " + gone)
        self.assertEqual(len(srv.requests()), before)

        # A location is sent as the "url" field; an error reply stops the run with its text.
        srv.script.append({"match": "/kovel/files", "fault": "reply", "status": 500, "body": "{\"e\":1}",
                           "type": "application/json"})
        ref = self.ret(h, "createFileRef", [a])
        ref["fileref"]["address"] = "docs/a.txt"
        err = self.error(h, "putFiles2", [json.dumps([ref]), "s", 2, False])
        self.assertEqual((err["error_num"], err["error_descr"]), (2, "{\"e\":1}"))
        self.assertEqual(self.last_error_type(h), 2)
        rec = srv.requests()[-1]
        with open(a, "rb") as f:
            self.assertEqual(raw_body(rec), upload_body(boundary_of(rec), "s", ref["fileref"]["id"], a, f.read(),
                                                        "docs/a.txt"))


class Transfers_https(TransfersCase, UploadFlow):
    """The same road over TLS, the host trusting a test CA through its system bundle."""

    def test_upload_and_download_over_https(self):
        cert, key, certs = make_pki(self.work)
        srv = self.server(tls=(cert, key))
        h = self.host(certs=certs)
        self.start(h, "https://127.0.0.1:%d/" % srv.port)
        self.road(h, srv, "https")
        out = os.path.join(self.work, "got")
        text = self.ret(h, "getFiles", ["copy.bin\btempstorage/2", out])
        self.assertTrue(text.startswith(os.path.join(out, "copy.bin") + "\btempstorage/2\b"))
        self.assertEqual(file_sha256(os.path.join(out, "copy.bin")),
                         file_sha256(os.path.join(self.work, "in", "data.bin")))


class Transfers_downloads(TransfersCase):
    def test_three_large_files_and_encoded_names(self):
        root = os.path.join(self.work, "srvroot")
        write(os.path.join(root, "Отчёт за год.txt"), "содержимое".encode())
        srv = self.server(root=root)
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        target = os.path.join(self.work, "new", "deeper")
        size = 50 * MiB
        entries = ["big%d.bin\bdata?size=%d" % (i, size + i) for i in range(3)]
        entries.append("Отчёт за год.txt\bfiles/Отчёт за год.txt")
        text = self.ret(h, "getFiles", ["\f".join(entries), target], timeout=300)
        for i in range(3):
            path = os.path.join(target, "big%d.bin" % i)
            self.assertEqual(os.path.getsize(path), size + i)
            self.assertEqual(file_sha256(path), pattern_sha256(size + i))
        with open(os.path.join(target, "Отчёт за год.txt"), "rb") as f:
            self.assertEqual(f.read(), "содержимое".encode())
        # The folder was created and holds the four files only: no temporary file is left.
        self.assertEqual(sorted(os.listdir(target)), ["big0.bin", "big1.bin", "big2.bin", "Отчёт за год.txt"])
        # Non-ASCII bytes and spaces travel percent-encoded; "?" and "=" stay as they are.
        targets = [r["target"] for r in srv.requests()]
        self.assertIn("/files/%d0%9e%d1%82%d1%87%d1%91%d1%82%20%d0%b7%d0%b0%20%d0%b3%d0%be%d0%b4.txt", targets)
        self.assertIn("/data?size=%d" % size, targets)
        # The description text: six fields per entry, entries separated by form feeds.
        entries_out = text.split("\f")
        self.assertEqual(len(entries_out), 4)
        fields = entries_out[0].split("\b")
        self.assertEqual(fields[:2], [os.path.join(target, "big0.bin"), "data?size=%d" % size])
        self.assertEqual((len(fields), fields[5]), (6, "0"))
        self.assertEqual(json.loads(fields[3]), {"date": {"day": 0, "hour": 0, "minute": 0, "month": 0,
                                                          "second": 0, "year": 0}})

    def test_confirmation_and_refusal(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port, context=False)
        target = os.path.join(self.work, "t")
        # No: nothing is downloaded, every entry stands with an empty path.
        h.send(self.message("getFiles", ["a.bin\bdata?size=10\fb.bin\bdata?size=10", target], context=False))
        self.keys("alt+n")
        reply = h.recv(timeout=60)
        self.assertEqual([e.split("\b")[0] for e in reply["retVal"].split("\f")], ["", ""])
        self.assertEqual(len(srv.requests()), 0)
        # A relative path without a target folder.
        err = self.error(h, "getFiles", ["a.bin\bdata?size=10", ""])
        self.assertEqual(err["error_descr"], "Directory to place receiving files is not defined.")
        # Backslashes and climbing parts: the name asked about, written and described is the
        # normal one.
        h.send(self.message("getFiles", ["sub\\..\\..\\up.bin\bdata?size=4", target], context=False))
        self.keys("alt+y")
        reply = h.recv(timeout=60)
        up = os.path.join(self.work, "up.bin")
        self.assertEqual(reply["retVal"].split("\b")[0], up)
        self.assertEqual(file_sha256(up), pattern_sha256(4))
        self.assertFalse(os.path.exists(os.path.join(target, "sub")))


    def test_get_grants_cover_their_file_in_their_folder(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        target = os.path.join(self.work, "t")
        other = os.path.join(self.work, "o")
        grants = "1\ba.bin\b%s\f1\bb.bin\b%s" % (target, other)
        self.assertIs(self.ret(h, "requestUserPermission", [grants]), True)
        # Without the page's context: a.bin is covered, b.bin's grant names another folder.
        h.send(self.message("getFiles", ["a.bin\bdata?size=3\fb.bin\bdata?size=4", target], context=False))
        self.keys("alt+n")
        reply = h.recv(timeout=60)
        self.assertEqual([e.split("\b")[0] for e in reply["retVal"].split("\f")], [os.path.join(target, "a.bin"), ""])
        self.assertEqual(file_sha256(os.path.join(target, "a.bin")), pattern_sha256(3))
        self.assert_no_window()


    def test_nothing_is_downloaded_where_libraries_load_from(self):
        srv = self.server()
        listed = os.path.join(self.work, "libs")
        os.makedirs(os.path.join(listed, "below"))
        before = os.environ.get(nm.LIBRARY_DIRS)
        self.addCleanup(lambda: os.environ.__setitem__(nm.LIBRARY_DIRS, before) if before is not None
                        else os.environ.pop(nm.LIBRARY_DIRS, None))
        os.environ.update(nm.library_dirs(listed))
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        # Without the page's permission: refused at once, before a question nobody answers.
        calls = [("getFiles", ["x.so\bdata?size=10", listed]),
                 ("getFiles", ["sub/../below/x.so\bdata?size=10", listed]),
                 ("getFiles", [os.path.join(listed, "y.so") + "\bdata?size=10", ""]),
                 ("saveDocument", ["pdf", os.path.join(listed, "report.so"), ""])]
        for method, params in calls:
            with self.subTest(method=method, params=params):
                err = self.error(h, method, params, context=False, timeout=20)
                self.assertIn("folder libraries are loaded from (%s)" % os.path.realpath(listed), err["error_descr"])
        self.assertEqual(os.listdir(listed), ["below"])
        self.assertEqual(os.listdir(os.path.join(listed, "below")), [])
        self.assertEqual(srv.requests(), [])


class Transfers_swapped(TransfersCase):
    def test_a_folder_made_for_a_later_file_is_never_followed(self):
        # While the server holds its answer to the first file, another account that may write in
        # the target folder puts a link where the second file's new subfolder is to be made: the
        # second file is never written through it into the user's own folder.
        srv = self.server()
        srv.script.append({"match": "/held", "fault": "slow", "delay": 10, "size": 5, "count": 1})
        srv.script.append({"match": "/fine", "fault": "reply", "status": 200, "body": "from the server", "count": 5})
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        target = os.path.join(self.work, "target")
        os.makedirs(target)
        private = os.path.join(self.work, "user", ".ssh")
        keys = write(os.path.join(private, "authorized_keys"), b"the user's own")
        h.send(self.message("getFiles", ["\f".join(["first.txt\bheld", "sub/authorized_keys\bfine"]), target]))
        for _ in range(600):
            if srv.requests():
                break
            time.sleep(0.05)
        self.assertEqual(len(srv.requests()), 1)
        os.symlink(private, os.path.join(target, "sub"))
        reply = h.recv(timeout=120)
        self.assertEqual(reply["type"], 11, reply)
        with open(keys, "rb") as f:
            self.assertEqual(f.read(), b"the user's own")
        self.assertEqual(sorted(os.listdir(private)), ["authorized_keys"])
        self.assertEqual(sorted(os.listdir(target)), ["first.txt", "sub"])


class Transfers_documents(TransfersCase):
    def test_open_and_save_documents(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        doc = write(os.path.join(self.work, "doc.txt"), "текст\n".encode())

        reply = self.ret(h, "openTextDocument", [doc, "UTF8", "utf-8", "\n", "st-1"])
        rec = srv.requests()[-1]
        self.assertEqual(rec["target"], "/kovel/openDocument")
        self.assertEqual(json.loads(reply)["sha256"], rec["body_sha256"])
        self.assertEqual([(p["name"], p.get("value")) for p in rec["parts"][:-1]],
                         [("locale", "en"), ("docType", "txt"), ("encodingEnum", "UTF8"), ("lineSeparator", "\n"),
                          ("storageId", "st-1")])
        self.assertEqual(rec["parts"][-1]["sha256"], sha256("текст\n".encode()))

        # A name with backslashes is read under the name the question shows.
        reply = self.ret(h, "openTextDocument", [doc.replace("/", "\\"), "", "", "", ""])
        self.assertEqual(srv.requests()[-1]["parts"][-1]["sha256"], sha256("текст\n".encode()))
        self.assertEqual(json.loads(reply)["sha256"], srv.requests()[-1]["body_sha256"])

        # saveDocument: the server names the local files to fetch; the agreed one is written, a
        # second one (even new, beside it) only after the question.
        folder = os.path.join(self.work, "docs")
        first = os.path.join(folder, "out.txt")
        second = os.path.join(folder, "extra.bin")
        srv.script.append({"match": "/kovel/saveDocument", "fault": "reply", "status": 200,
                           "body": "%s\bdata?size=100\f%s\bdata?size=2000" % (first, second)})
        h.send(self.message("saveDocument", ["TXT", first, "k\bv"]))
        self.keys("alt+y")
        self.assertIs(h.recv(timeout=60)["retVal"], True)
        rec = [r for r in srv.requests() if r["target"] == "/kovel/saveDocument"][-1]
        self.assertEqual(header(rec, "Content-type"), "application/octet-stream")
        self.assertEqual(raw_body(rec), ("docType\bTXT\ffileName\b%s\fk\bv\flocale\ben" % first).encode())
        self.assertEqual(file_sha256(first), pattern_sha256(100))
        self.assertEqual(file_sha256(second), pattern_sha256(2000))

        # The server's other names are asked about together; No leaves all of them alone.
        outside = os.path.join(self.work, "elsewhere.txt")
        srv.script.append({"match": "/kovel/saveDocument", "fault": "reply", "status": 200,
                           "body": "%s\bdata?size=10\f%s\bdata?size=10" % (os.path.join(folder, "in.txt"), outside)})
        h.send(self.message("saveDocument", ["pdf", first, ""]))
        self.keys("alt+n")
        self.assertEqual(h.recv(timeout=60)["retVal"], True)
        self.assertFalse(os.path.exists(os.path.join(folder, "in.txt")))
        self.assertFalse(os.path.exists(outside))

        # The document's data goes to the server whole, a NUL inside it included; the name may
        # hold none.
        data = "k\bv\u0000w\fz\u0000"
        srv.script.append({"match": "/kovel/saveDocument", "fault": "reply", "status": 200,
                           "body": "%s\bdata?size=7" % first})
        self.assertIs(self.ret(h, "saveDocument", ["pdf", first, data]), True)
        rec = [r for r in srv.requests() if r["target"] == "/kovel/saveDocument"][-1]
        self.assertEqual(raw_body(rec), ("docType\bpdf\ffileName\b%s\f%s" % (first, data)).encode())
        self.assertEqual(file_sha256(first), pattern_sha256(7))
        before = len(srv.requests())
        err = self.error(h, "saveDocument", ["pdf", first + "\u0000.sh", data], timeout=20)
        self.assertEqual(err["error_descr"], "Parameter 2 holds a NUL character")
        self.assertEqual(len(srv.requests()), before)

    def test_save_document_asks_about_names_beyond_the_one_agreed(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        home = self.home
        report = os.path.join(home, "report.txt")
        profile = write(os.path.join(home, "profile.txt"), b"mine")
        keys = os.path.join(home, "keys", "authorized.txt")
        os.makedirs(os.path.join(home, "config"))
        config = os.path.join(home, "config", "autostart.txt")
        notes = os.path.join(home, "notes.txt")
        listed = [(report, 10), (profile, 11), (keys, 12), (config, 13), (notes, 14)]
        body = "\f".join("%s\bdata?size=%d" % entry for entry in listed)
        # The page's permission context covers the name it gave, not the server's others: every
        # one of them, the file that would be replaced, the one that needs a folder made, the one
        # in an existing subfolder and the new one beside the agreed file, is in one question
        # (even with the context).
        for answer in ("alt+n", "alt+y"):
            with self.subTest(answer=answer):
                srv.script.append({"match": "/kovel/saveDocument", "fault": "reply", "status": 200, "body": body})
                h.send(self.message("saveDocument", ["pdf", report, ""]))
                self.keys(answer)
                reply = h.recv(timeout=60)
                self.assertIs(reply.get("retVal"), True, reply)
                self.assertEqual(file_sha256(report), pattern_sha256(10))
                if answer == "alt+n":
                    with open(profile, "rb") as f:
                        self.assertEqual(f.read(), b"mine")
                    self.assertFalse(os.path.exists(os.path.dirname(keys)))
                    self.assertEqual(os.listdir(os.path.dirname(config)), [])
                    self.assertFalse(os.path.exists(notes))
                else:
                    self.assertEqual([file_sha256(p) for p in (profile, keys, config, notes)],
                                     [pattern_sha256(n) for n in (11, 12, 13, 14)])
                self.assert_no_window()
        # A name in a place no page touches (the shell's startup file, the user's keys, the
        # desktop's autostart folder) is never offered: the call is refused before any question,
        # naming the place, and nothing is written.
        hidden = [(os.path.join(home, ".profile"), 11), (os.path.join(home, ".ssh", "authorized_keys"), 12),
                  (os.path.join(home, ".config", "autostart", "page.desktop"), 13)]
        write(hidden[0][0], b"mine")
        for name, size in hidden:
            with self.subTest(server_names=name):
                body = "\f".join("%s\bdata?size=%d" % entry for entry in [(report, 20), (name, size)])
                srv.script.append({"match": "/kovel/saveDocument", "fault": "reply", "status": 200, "body": body})
                reply = self.call(h, "saveDocument", ["pdf", report, ""], timeout=60)
                self.assertEqual(reply["type"], 11, reply)
                # (~/.config also leads to the browsers' manifest folders: said as such.)
                self.assertRegex(reply["error_descr"], "is a protected place|folder libraries are loaded from")
                self.assert_no_window()
        self.assertEqual(file_sha256(report), pattern_sha256(10))
        with open(hidden[0][0], "rb") as f:
            self.assertEqual(f.read(), b"mine")
        self.assertFalse(os.path.exists(os.path.join(home, ".ssh")))
        self.assertFalse(os.path.exists(os.path.join(home, ".config")))

    def test_error_replies_give_their_kind(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        for ctype, kind in [("text/html; charset=utf-8", 1), ("application/json", 2), ("application/xml", 3),
                            ("text/plain", 0)]:
            with self.subTest(ctype=ctype):
                body = "<p>missing</p> " + ctype
                srv.script.append({"match": "/missing", "fault": "reply", "status": 404, "body": body, "type": ctype})
                target = os.path.join(self.work, "t")
                err = self.error(h, "getFiles", ["x.bin\bmissing", target])
                self.assertEqual((err["error_num"], err["error_descr"]), (kind, body))
                self.assertEqual(self.last_error_type(h), kind)
                self.assertEqual(os.listdir(target), [])
        # The reply's text reaches the page whole, a NUL inside it included.
        srv.script.append({"match": "/quota", "fault": "reply", "status": 507,
                           "body_b64": base64.b64encode(b"quota\0 exceeded").decode()})
        err = self.error(h, "getFiles", ["x.bin\bquota", os.path.join(self.work, "t")])
        self.assertEqual((err["error_num"], err["error_descr"]), (0, "quota\0 exceeded"))
        # A local failure sets the kind back to 0.
        self.error(h, "getFiles", ["x.bin\bmissing", ""])
        self.assertEqual(self.last_error_type(h), 0)


class Transfers_choosers(TransfersCase):
    """The transfers that start with a file or folder chooser, answered by typing paths."""

    def test_a_protected_place_chosen_is_refused(self):
        # The user picks a hidden folder of the home in the chooser: the name the chooser gives
        # goes through the same judge as a page's, and nothing is written there.
        srv = self.server()
        self.choosers_browse_folders()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        ssh = os.path.join(self.home, ".ssh")
        os.makedirs(ssh)
        h.send(self.message("getFilesChoose", ["authorized_keys\bdata?size=5", "Folder", ""]))
        self.choose_folder(ssh)
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 11, reply)
        self.assertIn(ssh + " is a protected place", reply["error_descr"])
        self.assertEqual(os.listdir(ssh), [])

    def test_more_names_than_descriptors_are_all_written(self):
        # Under the common limit of 1024 descriptors, downloads of 1,100 names: one descriptor is
        # held per folder they land in, not one per name.
        srv = self.server()
        self.choosers_browse_folders()
        h = self.host(nofile=1024)
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        count = 1100
        names = ["n%04d.bin" % i for i in range(count)]
        entries = "\f".join("%s\bdata?size=%d" % (n, 3 + i % 5) for i, n in enumerate(names))

        def all_written(folder, reply):
            self.assertEqual(reply["type"], 3, str(reply)[:300])
            self.assertEqual(sorted(os.listdir(folder)), names)
            for i in (0, 517, count - 1):
                self.assertEqual(file_sha256(os.path.join(folder, names[i])), pattern_sha256(3 + i % 5))

        given = os.path.join(self.work, "given")
        all_written(given, self.call(h, "getFiles", [entries, given]))

        chosen = os.path.join(self.work, "chosen")
        os.makedirs(chosen)
        h.send(self.message("getFilesChoose", [entries, "Folder", ""]))
        self.choose_folder(chosen)
        # Every name in the chosen folder is put to the user, all of them in one question.
        self.keys("alt+y")
        all_written(chosen, h.recv(timeout=300))

        # saveDocument: the server names 1,099 files besides the agreed one, all in one question.
        docs = os.path.join(self.work, "docs")
        body = "\f".join("%s\bdata?size=%d" % (os.path.join(docs, n), 3 + i % 5) for i, n in enumerate(names))
        srv.script.append({"match": "/kovel/saveDocument", "fault": "reply", "status": 200, "body": body})
        h.send(self.message("saveDocument", ["pdf", os.path.join(docs, names[0]), ""]))
        self.keys("alt+y")
        reply = h.recv(timeout=300)
        self.assertIs(reply.get("retVal"), True, str(reply)[:300])
        all_written(docs, reply)

        # Names in more folders that exist than there are descriptors: the folders beyond those
        # held are judged and let go, then reached and judged again as they are written: all are.
        spread = os.path.join(self.work, "spread")
        for i in range(count):
            os.makedirs(os.path.join(spread, "d%04d" % i))
        self.ret(h, "getFiles", ["\f".join("d%04d/x.bin\bdata?size=3" % i for i in range(count)), spread])
        for i in range(count):
            self.assertEqual(os.listdir(os.path.join(spread, "d%04d" % i)), ["x.bin"])
        self.assertEqual(file_sha256(os.path.join(spread, "d1099", "x.bin")), pattern_sha256(3))

    def test_open_and_save_documents_with_choosers(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        folder = os.path.join(self.work, "pick")
        os.makedirs(folder)

        # openFileChoose: the filter's extension is the document type; extra fields in key order,
        # a repeated key keeping its last value.
        doc = write(os.path.join(folder, "note.txt"), b"note")
        h.send(self.message("openFileChoose", ["Text|*.txt|txt|All|*", 0, "upload/here", "b|2|a|1|b|3"]))
        self.keys("ctrl+l", "type:" + doc, "Return", settle=0.5)
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 3, reply)
        rec = srv.requests()[-1]
        self.assertEqual(rec["target"], "/upload/here")
        self.assertEqual([(p["name"], p.get("value")) for p in rec["parts"]],
                         [("docType", "txt"), ("locale", "en"), ("a", "1"), ("b", "3"), ("file", None)])
        index, text = reply["retVal"].split("\f", 1)
        self.assertEqual((index, json.loads(text)["sha256"]), ("0", rec["body_sha256"]))
        err = self.error(h, "openFileChoose", ["Text", 0, "upload/here", ""])
        self.assertEqual(err["error_descr"], "Invalid filter")
        err = self.error(h, "openFileChoose", ["Text|*.txt|txt", 0, "upload/here", "a|1|b"])
        self.assertEqual(err["error_descr"], "Invalid additional data")

        # saveDocumentChoose: the chosen file's folder is where the server's files may go.
        chosen = os.path.join(folder, "report.txt")
        srv.script.append({"match": "/kovel/saveDocument", "fault": "reply", "status": 200,
                           "body": "%s\bdata?size=300" % chosen})
        h.send(self.message("saveDocumentChoose", ["TXT", "Save", "", folder, "txt", "Text|*.txt|txt", 0, "k\bv"]))
        self.keys("ctrl+a", "type:report", "Return", settle=0.5)
        reply = h.recv(timeout=60)
        self.assertEqual(reply.get("retVal"), "0\f" + chosen, reply)
        rec = [r for r in srv.requests() if r["target"] == "/kovel/saveDocument"][-1]
        self.assertEqual(raw_body(rec), ("docType\bTXT\fselectedFilter\btxt\ffileName\b%s\fk\bv\flocale\ben" %
                                         chosen).encode())
        self.assertEqual(file_sha256(chosen), pattern_sha256(300))

    def test_get_files_choose_keeps_relative_names_inside_the_folder(self):
        srv = self.server()
        self.choosers_browse_folders()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        root = os.path.join(self.work, "out")
        parent = os.path.join(root, "p")
        chosen = os.path.join(parent, "chosen")
        os.makedirs(chosen)

        # Relative names inside the chosen folder: each named in the question after the chooser.
        h.send(self.message("getFilesChoose", ["in.bin\bdata?size=10\fsub/deep.bin\bdata?size=20", "Folder", ""]))
        self.choose_folder(chosen)
        self.keys("alt+y")
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual([e.split("\b")[0] for e in reply["retVal"].split("\f")],
                         [os.path.join(chosen, "in.bin"), os.path.join(chosen, "sub", "deep.bin")])
        self.assertEqual(file_sha256(os.path.join(chosen, "sub", "deep.bin")), pattern_sha256(20))
        self.assert_no_window()

        # Names that climb out of the chosen folder are asked about with the names inside, also
        # when the page has asked for the call's permission itself; No is the chooser cancelled:
        # nothing is downloaded and nothing is made on the way out.
        for names, context in [(["../escape.bin"], True), (["a/../../x.bin", "sub/../../../far.bin"], True),
                               (["a/../../x.bin"], False)]:
            with self.subTest(names=names, context=context):
                before = len(srv.requests())
                entries = ["%s\bdata?size=%d" % (n, 11 + i) for i, n in enumerate(names)] + ["ok.bin\bdata?size=7"]
                h.send(self.message("getFilesChoose", ["\f".join(entries), "Folder", ""], context))
                self.choose_folder(chosen)
                self.keys("alt+n")
                reply = h.recv(timeout=60)
                self.assertEqual((reply["type"], reply.get("retVal")), (3, None))
                self.assertEqual(srv.requests()[before:], [])
                self.assertEqual(sorted(os.listdir(root)), ["p"])
                self.assertEqual(sorted(os.listdir(parent)), ["chosen"])
                self.assertEqual(self.leftovers(chosen), ["in.bin", "sub"])
                self.assertEqual(self.leftovers(os.path.join(chosen, "sub")), ["deep.bin"])

        # Yes: the user agreed to the place outside.
        h.send(self.message("getFilesChoose", ["../agreed.bin\bdata?size=5", "Folder", ""]))
        self.choose_folder(chosen)
        self.keys("alt+y")
        reply = h.recv(timeout=60)
        self.assertEqual(file_sha256(os.path.join(parent, "agreed.bin")), pattern_sha256(5))

        # No folder chosen: nothing at all.
        h.send(self.message("getFilesChoose", ["in.bin\bdata?size=10", "Folder", ""]))
        self.keys("Escape", settle=0.5)
        reply = h.recv(timeout=60)
        self.assertEqual((reply["type"], reply.get("retVal")), (3, None))


    def test_get_files_choose_judges_the_names_it_writes(self):
        srv = self.server()
        self.choosers_browse_folders()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        root = os.path.join(self.work, "out")
        chosen = os.path.join(root, "p", "chosen")
        os.makedirs(chosen)
        victim = write(os.path.join(self.work, "user", "notes.txt"), b"keep")
        escape = os.path.join(root, "esc.txt")
        # Backslashes as separators in entries without a location (the server's answer for its
        # root is written): a relative name that climbs out of the chosen folder and an absolute
        # one. Both are put to the user with the name inside and land where the answer said; the
        # page's permission context covers the absolute name the page gave, not the names in the
        # folder chosen, and No writes nothing of the call.
        srv.script.append({"match": "/", "fault": "reply", "status": 200, "body": "served", "count": 1000})
        entries = ["..\\..\\esc.txt", victim.replace("/", "\\"), "in.bin"]
        inside = os.path.join(chosen, "in.bin")
        for answer, context, written in [("alt+n", False, None), ("alt+y", False, [escape, victim, inside]),
                                         ("alt+n", True, None)]:
            with self.subTest(answer=answer, context=context):
                write(victim, b"keep")
                # in.bin is new in the folder each time (replacing it would be asked about).
                for path in (escape, inside):
                    if os.path.exists(path):
                        os.unlink(path)
                h.send(self.message("getFilesChoose", ["\f".join(entries), "Folder", ""], context))
                self.choose_folder(chosen)
                self.keys(answer)
                reply = h.recv(timeout=60)
                self.assertEqual(reply["type"], 3, reply)
                if written is None:
                    self.assertIsNone(reply.get("retVal"), reply)
                    written = []
                else:
                    self.assertEqual([e.split("\b")[0] for e in reply["retVal"].split("\f")], written)
                for path, before in [(escape, None), (victim, b"keep"), (inside, None)]:
                    if path in written:
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), b"served", path)
                    elif before:
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), before, path)
                    else:
                        self.assertFalse(os.path.exists(path), path)
                self.assertEqual(self.leftovers(chosen), ["in.bin"] if written else [])
                self.assert_no_window()


class Transfers_replacing(TransfersCase):
    """What is already on the disk is replaced only after a question that names it (the questions'
    texts read through the accessibility bus)."""

    def press_in(self, window, *keys):
        self.focus_window(lambda: window)
        time.sleep(0.5)
        self.type_keys(keys, 0.5)

    def get_files_chosen(self, h, entries, chosen, context, answer, asked):
        """getFilesChoose into `chosen`: the question lists `asked`, the answer given; the names
        the reply says were written (none on No, which ends the call as a cancelled chooser)."""
        h.send(self.message("getFilesChoose", [entries, "Folder", ""], context))
        self.choose_folder(chosen)
        self.assertEqual(self.dialog_text("Get files"),
                         "\n".join(["Get files from server (%d)?" % len(asked)] + asked))
        self.keys(answer)
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 3, reply)
        if answer != "alt+y":
            self.assertIsNone(reply.get("retVal"), reply)
            return []
        self.assertEqual([e.split("\b")[0] for e in reply["retVal"].split("\f")], asked)
        return asked

    def test_get_files_choose_asks_before_changing_what_is_there(self):
        srv = self.server()
        srv.script.append({"match": "/", "fault": "reply", "status": 200, "body": "served", "count": 1000})
        self.choosers_browse_folders()
        h = self.host(a11y=True)
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        chosen = os.path.join(self.work, "user")
        bashrc = write(os.path.join(chosen, "bashrc"), b"mine")
        keys = write(os.path.join(chosen, "ssh", "authorized_keys"), b"mine")
        elsewhere = os.path.join(self.work, "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(elsewhere, os.path.join(chosen, "link"))
        os.symlink(os.path.join(chosen, "ssh"), os.path.join(chosen, "inner"))
        chosen, elsewhere = os.path.realpath(chosen), os.path.realpath(elsewhere)
        bashrc, keys = os.path.join(chosen, "bashrc"), os.path.join(chosen, "ssh", "authorized_keys")
        names = ["bashrc", "ssh\\authorized_keys", "link/x.bin", "inner/new.bin", "fresh/new.bin", "new.bin"]
        entries = "\f".join("%s\bf%d" % (n, i) for i, n in enumerate(names))
        # Replacing a file, writing into a folder that is there and landing outside through a link
        # are asked about, each under the name it really lands at, even with the page's context,
        # and so are new files in the chosen folder and in folders the download makes.
        asked = [bashrc, keys, os.path.join(elsewhere, "x.bin"), os.path.join(chosen, "ssh", "new.bin")]
        fresh = [os.path.join(chosen, "fresh", "new.bin"), os.path.join(chosen, "new.bin")]
        for answer, context in [("alt+n", True), ("alt+y", False)]:
            with self.subTest(answer=answer, context=context):
                # The fresh names must be new again: the folder made last time goes too.
                shutil.rmtree(os.path.join(chosen, "fresh"), ignore_errors=True)
                if os.path.exists(fresh[1]):
                    os.unlink(fresh[1])
                written = self.get_files_chosen(h, entries, chosen, context, answer, asked + fresh)
                for path in asked + fresh:
                    if path in written:
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), b"served", path)
                    elif path in (bashrc, keys):
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), b"mine", path)
                    else:
                        self.assertFalse(os.path.exists(path), path)
                self.assertTrue(os.path.islink(os.path.join(chosen, "link")))
                self.assert_no_window()

    def test_save_chooser_confirms_a_replacement(self):
        srv = self.server()
        h = self.host(a11y=True)
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        folder = os.path.join(self.work, "pick")
        existing = write(os.path.join(folder, "bashrc"), b"mine")
        folder = os.path.realpath(folder)
        existing = os.path.join(folder, "bashrc")
        srv.script.append({"match": "/kovel/saveDocument", "fault": "reply", "status": 200,
                           "body": "%s\bdata?size=30" % existing})
        for answer in ("Escape", "alt+r"):
            with self.subTest(answer=answer):
                h.send(self.message("saveDocumentChoose", ["pdf", "Save", "", folder, "", "", 0, ""]))
                chooser = self.window()
                # Never taken for the next row's chooser while a busy display still shows it.
                self.answered_windows.add(chooser)
                # Alt+N puts the keys in the name field whatever the chooser focused first: on a
                # busy display they can otherwise start a search in the file list.
                self.press_in(chooser, "alt+n", "ctrl+a")
                self.type_keys(["type:bashrc", "Return"], 0.5)
                self.assertIn("already exists", self.dialog_text("bashrc"))
                confirmation = self.wait_window(*self.search(None), skip={chooser})
                self.press_in(confirmation, answer)
                if answer == "Escape":
                    # Back in the chooser, which is then cancelled: nothing asked of the server.
                    self.press_in(chooser, "Escape")
                    reply = h.recv(timeout=60)
                    self.assertEqual(reply.get("retVal"), "", reply)
                    with open(existing, "rb") as f:
                        self.assertEqual(f.read(), b"mine")
                    self.assertEqual([r for r in srv.requests() if r["target"] == "/kovel/saveDocument"], [])
                else:
                    reply = h.recv(timeout=60)
                    self.assertEqual(reply.get("retVal"), "0\f" + existing, reply)
                    self.assertEqual(file_sha256(existing), pattern_sha256(30))
                # The chooser and its confirmation are gone before the next row looks for its own:
                # off the display before the host answered, so with no wait at all.
                self.answered_windows.add(confirmation)
                self.assert_no_window(seconds=0)


    def test_save_document_puts_every_other_name_in_one_question(self):
        srv = self.server()
        h = self.host(a11y=True)
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        # A folder of documents (a hidden name, a tool's settings, would be refused before any
        # question in any folder).
        home = os.path.realpath(os.path.join(self.work, "home", "docs"))
        os.makedirs(home)
        report = os.path.join(home, "report.txt")
        existing = [write(os.path.join(home, n), b"mine") for n in ("a.txt", "b.txt", "notes.txt")]
        profile = os.path.join(home, "profile.txt")
        others = [profile] + existing
        body = "\f".join("%s\bdata?size=%d" % (p, 20 + i) for i, p in enumerate([report] + others))
        for answer in ("alt+n", "alt+y"):
            with self.subTest(answer=answer):
                srv.script.append({"match": "/kovel/saveDocument", "fault": "reply", "status": 200, "body": body})
                h.send(self.message("saveDocument", ["pdf", report, ""]))
                self.assertEqual(self.dialog_text("Get files"), "\n".join(["Get files from server (4)?"] + others))
                self.keys(answer)
                reply = h.recv(timeout=60)
                self.assertIs(reply.get("retVal"), True, reply)
                self.assertEqual(file_sha256(report), pattern_sha256(20))
                if answer == "alt+n":
                    self.assertFalse(os.path.exists(profile))
                    for path in existing:
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), b"mine", path)
                else:
                    self.assertEqual([file_sha256(p) for p in others], [pattern_sha256(21 + i) for i in range(4)])
                self.assert_no_window()

    def test_get_files_choose_refuses_new_hidden_names(self):
        srv = self.server()
        srv.script.append({"match": "/", "fault": "reply", "status": 200, "body": "served", "count": 1000})
        self.choosers_browse_folders()
        h = self.host(a11y=True)
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        chosen = os.path.join(self.work, "user")
        os.makedirs(chosen)
        chosen = os.path.realpath(chosen)
        plain = ["plain.txt\bf3", "sub/new.txt\bf4"]
        # A name with a hidden step is a tool's settings in any folder: the call is refused before
        # any question, even with the page's context, and nothing of it is written.
        for hidden in (".bash_profile", ".ssh\\authorized_keys", "dir/.hidden/x.txt"):
            with self.subTest(hidden=hidden):
                h.send(self.message("getFilesChoose", ["\f".join([hidden + "\bf0"] + plain), "Folder", ""], True))
                self.choose_folder(chosen)
                reply = h.recv(timeout=60)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn("a name beginning with a dot", reply["error_descr"])
                self.assertEqual(self.leftovers(chosen), [])
                self.assert_no_window()
        # New plain names are written once the question naming them is answered Yes.
        h.send(self.message("getFilesChoose", ["\f".join(plain), "Folder", ""], True))
        self.choose_folder(chosen)
        self.assertEqual(self.dialog_text("Get files"), "\n".join(
            ["Get files from server (2)?", os.path.join(chosen, "plain.txt"), os.path.join(chosen, "sub", "new.txt")]))
        self.keys("alt+y")
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(self.leftovers(chosen), ["plain.txt", "sub"])
        self.assert_no_window()

    def test_save_chooser_confirms_the_name_it_writes(self):
        srv = self.server()
        h = self.host(a11y=True)
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        # A folder whose name holds a dot: only the file's own name decides the extension.
        folder = os.path.join(self.work, "my.docs")
        write(os.path.join(folder, "report.txt"), b"mine")
        folder = os.path.realpath(folder)
        report = os.path.join(folder, "report.txt")
        # (typed name, default extension, filter text, the name written; an existing report.txt is
        # replaced only after the chooser asked about that very name)
        cases = [
            ("report", "txt", "Text|*.txt|txt", report),
            ("report", "txt", "", report),
            ("report", "txt", "All|*|", report),
            ("report.txt", "txt", "Text|*.txt|txt", report),
            ("report.txt", "", "", report),
            ("report", "", "Text|*.txt|txt", os.path.join(folder, "report")),
            ("report", "pdf", "Text|*.txt|txt", os.path.join(folder, "report.pdf")),
            ("report.old", "txt", "", os.path.join(folder, "report.old")),
            # A typed backslash is part of the name: a new file beside sub/, never sub/report.txt.
            ("sub\\report.txt", "txt", "", os.path.join(folder, "sub\\report.txt")),
        ]
        sub_report = write(os.path.join(folder, "sub", "report.txt"), b"mine")
        # A default extension that is no plain extension is refused before any chooser shows,
        # whichever method takes it: nothing beside or above the folder is written.
        bashrc = write(os.path.join(os.path.dirname(folder), ".bashrc"), b"mine")
        start = os.path.join(folder, "sub")
        # Nor one that would write a name the user never saw (a line break, a direction
        # override), or leave no room for any name.
        hidden = 'The default extension holds a character a name must not show hidden: "%s"'
        refusals = [(e, 'The default extension is no plain extension: "%s"' % e)
                    for e in ("txt/../../.bash_profile", "txt\\..\\..\\.bashrc", "..", ".")]
        refusals += [("txt\nrc", hidden % "txt\u27e8U+000A\u27e9rc"), ("\u202etxt.exe", hidden % "\u27e8U+202E\u27e9txt.exe"),
                     ("e" * 254, "The default extension is too long: 254 bytes make every name longer than 255 bytes")]
        for extension, refusal in refusals:
            calls = [("saveDocumentChoose", ["pdf", "Save", "", folder, extension, "", 0, ""]),
                     ("getFilesChooseEx", ["a.txt\bdata?size=30", "Save", "", folder, extension, "", 0]),
                     ("chooseFiles", [1, "Save", "", folder, False, extension, "", 0]),
                     ("chooseFiles", [0, "Open", "", start, False, extension, "", 0])]
            for method, params in calls:
                with self.subTest(method=method, extension=extension[:20]):
                    err = self.error(h, method, params, timeout=20)
                    self.assertEqual((err["error_num"], err["error_descr"]), (0, refusal))
                    self.assert_no_window()
        with open(bashrc, "rb") as f:
            self.assertEqual(f.read(), b"mine")
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(os.path.dirname(folder)), ".bash_profile")))
        self.assertEqual([r for r in srv.requests() if r["target"] == "/kovel/saveDocument"], [])
        for typed, extension, filters, written in cases:
            with self.subTest(typed=typed, extension=extension, filters=filters):
                for extra in (os.path.join(folder, "report"), os.path.join(folder, "report.pdf"),
                              os.path.join(folder, "report.old")):
                    if os.path.exists(extra):
                        os.unlink(extra)
                write(report, b"mine")
                srv.script.append({"match": "/kovel/saveDocument", "fault": "reply", "status": 200,
                                   "body": "%s\bdata?size=30" % written})
                replaces = written == report
                answers = ("Escape", "alt+r") if replaces else (None,)
                for answer in answers:
                    before = len(srv.requests())
                    h.send(self.message("saveDocumentChoose", ["pdf", "Save", "", folder, extension, filters, 0, ""]))
                    chooser = self.window()
                    # Never taken for the next round's chooser while a busy display still shows it.
                    self.answered_windows.add(chooser)
                    self.press_in(chooser, "alt+n", "ctrl+a")
                    self.type_keys(["type:" + typed, "Return"], 0.5)
                    if replaces:
                        text = self.dialog_text("already exists")
                        self.assertIn("\u201creport.txt\u201d already exists", text)
                        confirmation = self.wait_window(*self.search(None), skip={chooser})
                        self.press_in(confirmation, answer)
                    if answer == "Escape":
                        # Back in the chooser, which is then cancelled: nothing written or asked.
                        self.press_in(chooser, "Escape")
                        reply = h.recv(timeout=60)
                        self.assertEqual(reply.get("retVal"), "", reply)
                        with open(report, "rb") as f:
                            self.assertEqual(f.read(), b"mine")
                        self.assertEqual(len(srv.requests()), before)
                        # The chooser is off the display before the host answers: no wait at all.
                        self.assert_no_window(seconds=0)
                        continue
                    reply = h.recv(timeout=60)
                    self.assertEqual(reply.get("retVal"), "0\f" + written, reply)
                    rec = [r for r in srv.requests() if r["target"] == "/kovel/saveDocument"][-1]
                    self.assertIn(("fileName\b%s\f" % written).encode(), raw_body(rec))
                    self.assertEqual(file_sha256(written), pattern_sha256(30))
                    if not replaces:
                        with open(report, "rb") as f:
                            self.assertEqual(f.read(), b"mine")
                    with open(sub_report, "rb") as f:
                        self.assertEqual(f.read(), b"mine")
                    self.assert_no_window(seconds=0)


class Transfers_chosen(TransfersCase):
    """Downloads whose targets and uploads whose files the user picks in a file chooser."""

    def test_get_files_choose_ex(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        start = os.path.join(self.work, "start")
        os.makedirs(start)
        absolute = os.path.join(self.work, "abs", "given.bin")
        # Each relative entry gets a save chooser (renamed, then cancelled); without the page's own
        # permission request the absolute one is asked about.
        entries = ["one.bin\bdata?size=30", "two.bin\bdata?size=40", absolute + "\bdata?size=50"]
        h.send(self.message("getFilesChooseEx", ["\f".join(entries), "Save", "", start, "", "", 0], context=False))
        self.keys("ctrl+a", "type:renamed.bin", "Return", settle=0.5)
        self.keys("Escape", settle=0.5)
        self.keys("alt+y")
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 3, reply)
        renamed = os.path.join(start, "renamed.bin")
        self.assertEqual([e.split("\b")[:2] for e in reply["retVal"].split("\f")],
                         [[renamed, "data?size=30"], ["", "data?size=40"], [absolute, "data?size=50"]])
        self.assertEqual((file_sha256(renamed), file_sha256(absolute)), (pattern_sha256(30), pattern_sha256(50)))
        self.assertEqual(self.leftovers(start), ["renamed.bin"])
        self.assertNotIn("/data?size=40", [r["target"] for r in srv.requests()])

        # A relative entry without the filter index cannot show its chooser.
        err = self.error(h, "getFilesChooseEx", ["x.bin\bdata?size=1", "Save", "", start, "", ""])
        self.assertEqual(err["error_num"], 0)

    def test_put_files_choose(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        folder = os.path.join(self.work, "pick")
        doc = write(os.path.join(folder, "up.txt"), b"chosen bytes")
        write(os.path.join(folder, "other.log"), b"x")
        h.send(self.message("putFilesChoose", ["Upload", "", folder, False, "Text|*.txt|All|*", 0, "", 4]))
        self.keys("ctrl+l", "type:" + doc, "Return", settle=0.5)
        event = h.recv(timeout=60)
        self.assertEqual((event["type"], event["method"]), (13, "beforeUpload"), event)
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(reply["retVal"][0], 0)
        refs = reply["retVal"][1]
        self.assertEqual(event["params"], [refs, False, 4])
        self.assertEqual([(r["fileref"]["name"], r["fileref"]["size"]) for r in refs], [(doc, 12)])

        # Picked in the chooser: the upload asks nothing more and sends the file's bytes.
        result = self.ret(h, "putFiles2", [json.dumps(refs), "st", 4, False], context=False)
        rec = [r for r in srv.requests() if r["target"] == "/kovel/files?cmd=SaveFileEx"][-1]
        self.assertEqual(raw_body(rec), upload_body(boundary_of(rec), "st", refs[0]["fileref"]["id"], doc,
                                                    b"chosen bytes"))
        self.assertEqual(result[1]["FOutDescr"]["location"], "tempstorage/1")

        # Cancelled chooser: no event, no result.
        h.send(self.message("putFilesChoose", ["Upload", "", folder, False, "", 0, "", 4]))
        self.keys("Escape", settle=0.5)
        reply = h.recv(timeout=60)
        self.assertEqual((reply["type"], reply.get("retVal")), (3, None))

        # A file in a protected place is refused as chosen: nothing of it (its size) is announced.
        key = write(os.path.join(self.home, ".ssh", "id_ed25519"), b"the user's key")
        h.send(self.message("putFilesChoose", ["Upload", "", folder, False, "", 0, "", 4]))
        self.keys("ctrl+l", "type:" + key, "Return", settle=0.5)
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 11, reply)
        self.assertRegex(reply["error_descr"], r"^/\S*/\.ssh is a protected place, which no page reads, writes, "
                                               r"moves, deletes or lists: " + re.escape(key) + "$")


class Transfers_basic(TransfersCase):
    def test_credentials_dialog_profile_and_persistent_auth(self):
        srv = self.server(basic="alice:s3cret", basic_all=True, persistent=True)
        other = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        a = write(os.path.join(self.work, "a.txt"), b"payload")
        _, refs = self.announce(h, [a])

        # Cancel: the call ends with the server's refusal.
        h.send(self.message("putFiles2", [json.dumps(refs), "s", 5, False]))
        self.keys("alt+c", name="Tandril 8")
        reply = h.recv(timeout=60)
        self.assertEqual((reply["type"], reply["error_descr"]), (11, "denied"))
        self.assertEqual(self.profile(), [])

        # User and password typed in: the upload is sent again with them.
        h.send(self.message("putFiles2", [json.dumps(refs), "s", 5, False]))
        self.keys("type:alice", "Tab", "type:s3cret", "alt+o", name="Tandril 8")
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 3, reply)
        sent = [r for r in srv.requests() if r["target"].startswith("/kovel/files")]
        self.assertEqual(header(sent[-1], "Authorization"), "Basic YWxpY2U6czNjcmV0")
        # Both passes carried the same body.
        self.assertEqual(sent[-1]["body_sha256"], sent[-2]["body_sha256"])
        # The profile keeps the user name, never the password.
        self.assertEqual(self.profile()[0]["server"], "127.0.0.1")
        self.assertEqual(self.profile()[0]["wsn"], "alice")
        self.assertNotIn("s3cret", json.dumps(self.profile()))

        # The granted persistent authentication is replayed to that server without a dialog...
        target = os.path.join(self.work, "t")
        self.ret(h, "getFiles", ["x.bin\bdata?size=10", target])
        last = srv.requests()[-1]
        self.assertEqual((header(last, "Persistent-Auth"), header(last, "Authorization")), ("true", "Basic granted"))
        # ...and never to another one.
        self.assertEqual(self.call(h, "setConnection", ["http://localhost:%d/" % other.port, "en", "", "s2", 1])["type"], 3)
        self.ret(h, "getFiles", ["y.bin\bdata?size=10", target])
        self.assertEqual(self.call(h, "setConnection", ["http://127.0.0.1:%d/" % other.port, "en", "", "s2", 1])["type"], 3)
        self.ret(h, "getFiles", ["z.bin\bdata?size=10", target])
        for rec in other.requests():
            self.assertIsNone(header(rec, "Authorization"))
            self.assertIsNone(header(rec, "Persistent-Auth"))
        self.assertEqual(len(other.requests()), 2)


    def test_saved_user_proxy_challenge_and_digest(self):
        srv = self.server(basic="alice:s3cret", basic_all=True)
        profile = os.path.join(self.home, ".Velmora", "tandrilwebext", "web_extension.cfg")
        write(profile, b'[{"server": "127.0.0.1", "wsn": "alice", "cert": "77"}]')
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        target = os.path.join(self.work, "t")
        # The profile's user name is offered, the focus waits in the password field.
        h.send(self.message("getFiles", ["a.bin\bdata?size=10", target]))
        self.keys("type:s3cret", "alt+o", name="Tandril 8")
        self.assertEqual(h.recv(timeout=60)["type"], 3)
        self.assertEqual(header(srv.requests()[-1], "Authorization"), "Basic YWxpY2U6czNjcmV0")
        self.assertEqual(self.profile(), [{"server": "127.0.0.1", "wsn": "alice", "cert": "77"}])

        # A proxy's challenge is answered under Proxy-Authorization.
        srv.basic_all = False
        srv.script.append({"match": "/data", "fault": "reply", "status": 407, "body": "proxy",
                           "headers": [["WWW-Authenticate", "Basic realm=proxy"]]})
        h.send(self.message("getFiles", ["b.bin\bdata?size=10", target]))
        self.keys("type:pw", "alt+o", name="Tandril 8")
        self.assertEqual(h.recv(timeout=60)["type"], 3)
        last = srv.requests()[-1]
        self.assertEqual((header(last, "Proxy-Authorization"), header(last, "Authorization")),
                         ("Basic YWxpY2U6cHc=", None))

        # Digest is not answered: no dialog, the refusal is the error.
        srv.script.append({"match": "/data", "fault": "reply", "status": 401, "body": "digest only",
                           "headers": [["WWW-Authenticate", "Digest realm=x"]]})
        err = self.error(h, "getFiles", ["c.bin\bdata?size=10", target], timeout=20)
        self.assertEqual(err["error_descr"], "digest only")
        self.assertEqual(sorted(os.listdir(target)), ["a.bin", "b.bin"])

        # A refused client certificate: the server's profile entry is dropped.
        srv.script.append({"match": "/data", "fault": "reply", "status": 403, "body": "Forbidden 403.16"})
        err = self.error(h, "getFiles", ["d.bin\bdata?size=10", target])
        self.assertEqual(err["error_descr"], "Forbidden 403.16")
        self.assertEqual(self.profile(), [])
        self.assertEqual(sorted(os.listdir(target)), ["a.bin", "b.bin"])


    def test_secrets_stay_out_of_the_debug_log(self):
        srv = self.server(basic="alice:s3cret-pw", basic_all=True)
        log = os.path.join(self.work, "data.txt")
        h = self.host(log_to=log)
        self.start(h, "http://127.0.0.1:%d/" % srv.port, session="SESSION-VALUE-42")
        h.send(self.message("getFiles", ["a.bin\bdata?size=10", os.path.join(self.work, "t")]))
        self.keys("type:alice", "Tab", "type:s3cret-pw", "alt+o", name="Tandril 8")
        self.assertEqual(h.recv(timeout=60)["type"], 3)
        self.assertEqual(header(srv.requests()[-1], "VRS-SESSION"), "SESSION-VALUE-42")
        h.close_input()
        self.assertEqual(h.wait(), 0)
        with open(log, "rb") as f:
            text = f.read()
        self.assertIn(b"Autenticate method: Basic", text)
        for secret in [b"SESSION-VALUE-42", b"s3cret-pw", b"YWxpY2U6czNjcmV0LXB3"]:
            self.assertNotIn(secret, text)


class Transfers_faults(TransfersCase):
    def test_faulty_servers_leave_nothing_behind(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        target = os.path.join(self.work, "t")
        os.makedirs(target)
        write(os.path.join(target, "keep.bin"), b"old contents")

        def raw(answer):
            return "fault/raw?b64=" + base64.urlsafe_b64encode(answer).decode()

        ok = b"HTTP/1.1 200 OK\r\n"
        # (name, location, the error text; None: any text but an empty one)
        cases = [
            ("short", "fault/short?announce=200000&size=1000", None),
            ("reset", "fault/reset?when=body&size=400000", None),
            ("endless unknown challenge", "fault/reply?status=401&body=no", None),
            # Answers the client does not take, or cannot be sure of, say why.
            ("206", raw(b"HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nhello"),
             "The server answered with HTTP status 206"),
            ("302", raw(b"HTTP/1.1 302 Found\r\nLocation: /data?size=10\r\nContent-Length: 5\r\n\r\nmoved"),
             "The server answered with HTTP status 302"),
            ("length not a number", raw(ok + b"Content-Length: abc\r\n\r\nhello"),
             'Invalid Content-Length in the response: "abc"'),
            ("length empty", raw(ok + b"Content-Length: \r\n\r\nhello"), 'Invalid Content-Length in the response: ""'),
            ("two lengths", raw(ok + b"Content-Length: 4\r\nContent-Length: 8\r\n\r\nhello"),
             'Invalid Content-Length in the response: "4, 8"'),
            ("a list of two lengths", raw(ok + b"Content-Length: 4, 8\r\n\r\nhello"),
             'Invalid Content-Length in the response: "4, 8"'),
            ("gzip", raw(ok + b"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello"),
             'Unsupported Transfer-Encoding in the response: "gzip"'),
            ("gzip, chunked", raw(ok + b"Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
             'Unsupported Transfer-Encoding in the response: "gzip, chunked"'),
            ("xchunkedx", raw(ok + b"Transfer-Encoding: xchunkedx\r\nContent-Length: 5\r\n\r\nhello"),
             'Unsupported Transfer-Encoding in the response: "xchunkedx"'),
        ]
        srv.script.append({"match": "/fault/reply", "fault": "reply", "status": 401, "body": "no", "count": 50,
                           "headers": [["WWW-Authenticate", "Custom realm=x"]]})
        for name, location, text in cases:
            with self.subTest(name):
                reply = self.call(h, "getFiles", ["keep.bin\b" + location, target], timeout=120)
                self.assertEqual(reply["type"], 11, reply)
                if text is None:
                    self.assertTrue(reply["error_descr"], reply)
                else:
                    self.assertEqual(reply["error_descr"], text)
                # The earlier file is untouched, and no partial or temporary file stays.
                self.assertEqual(os.listdir(target), ["keep.bin"])
                with open(os.path.join(target, "keep.bin"), "rb") as f:
                    self.assertEqual(f.read(), b"old contents")
        # A bounded number of passes answered the endless challenge.
        passes = [r for r in srv.requests() if r["target"].startswith("/fault/reply")]
        self.assertLessEqual(len(passes), 6)

        # A chunked reply is decoded and replaces the file.
        self.ret(h, "getFiles", ["keep.bin\bfault/chunked?size=300000&chunk=7000", target])
        self.assertEqual(file_sha256(os.path.join(target, "keep.bin")), pattern_sha256(300000))
        self.assertEqual(os.listdir(target), ["keep.bin"])
        # An interim answer before the final one is passed over.
        self.ret(h, "getFiles", ["keep.bin\b" + raw(b"HTTP/1.1 100 Continue\r\n\r\n" + ok +
                                                    b"Content-Length: 5\r\n\r\nhello"), target])
        with open(os.path.join(target, "keep.bin"), "rb") as f:
            self.assertEqual(f.read(), b"hello")

    def test_hostile_servers_get_error_replies_and_bounded_memory(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        doc = write(os.path.join(self.work, "doc.txt"), b"text\n")
        cap = 64 << 20
        cases = [
            ({"fault": "endlesshead", "where": "status", "size": 256 << 20},
             "Response header too large (more than 64 KiB)"),
            ({"fault": "endlesshead", "where": "headers", "size": 256 << 20},
             "Response header too large (more than 64 KiB)"),
            # A document opened as text is kept in memory: its size is bounded.
            ({"fault": "flood", "size": cap + 1}, "Response body too large (more than 64 MiB)"),
        ]
        for fault, text in cases:
            with self.subTest(fault["fault"]):
                srv.script.append(dict(fault, match="/kovel/openDocument"))
                reply = self.call(h, "openTextDocument", [doc, "UTF8", "utf-8", "\n", "st-1"], timeout=60)
                self.assertEqual((reply["type"], reply.get("error_num"), reply.get("error_descr")), (11, 0, text))
                # The host answers the next message.
                self.assertIs(self.ret(h, "isAbsolute", ["/x"]), True)
        with open("/proc/%d/status" % self.pid) as f:
            peak = int(next(line for line in f if line.startswith("VmHWM:")).split()[1]) // 1024
        self.assertLess(peak, 300, "peak resident size in MiB")
        # A document within the bound still opens.
        srv.script.append({"match": "/kovel/openDocument", "fault": "flood", "size": 3 << 20})
        self.assertEqual(len(self.ret(h, "openTextDocument", [doc, "UTF8", "utf-8", "\n", "st-1"], timeout=60)),
                         3 << 20)

    def test_endless_basic_challenge(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        target = os.path.join(self.work, "t")
        srv.script.append({"match": "/locked", "fault": "endless401", "count": 50})
        h.send(self.message("getFiles", ["x.bin\blocked", target]))
        self.keys("type:bob", "Tab", "type:pw", "alt+o", name="Tandril 8")
        self.keys("alt+c", name="Tandril 8")
        reply = h.recv(timeout=60)
        self.assertEqual((reply["type"], reply["error_descr"]), (11, "denied"))
        self.assertEqual(os.listdir(target), [])
        sent = [header(r, "Authorization") for r in srv.requests() if r["target"] == "/locked"]
        self.assertEqual(sent, [None, "Basic Ym9iOnB3"])
        # The host still answers.
        self.assertEqual(self.ret(h, "isAbsolute", ["/x"]), True)


class Transfers_strict(TransfersCase):
    """Hostile pages: values that would split a request are refused before anything is sent."""

    def test_page_values_cannot_split_requests(self):
        srv = self.server()
        h = self.host()
        base = "http://127.0.0.1:%d/" % srv.port
        self.start(h, base)
        target = os.path.join(self.work, "t")
        os.makedirs(target)
        invalid_url = "Invalid URL: Invalid argument"
        bad_session = "The request header VRS-SESSION holds a line break or a NUL character"
        # (name, base URL, session, error text, whether downloads meet it too; a line break in the
        # base URL goes out percent-encoded for every method, see Transfers_wire)
        cases = [
            ("line break in the session", base, "s\r\nX-Injected: 1", bad_session, True),
            ("line feed in the session", base, "s\nX-Injected: 1", bad_session, True),
            # Once wrapped to the port below 65536.
            ("port beyond 65535", "http://127.0.0.1:%d/" % (srv.port + 65536), "s", invalid_url, True),
        ]
        for name, url, session, text, downloads in cases:
            with self.subTest(name):
                reply = self.call(h, "setConnection", [url, "en", "", session, 80320])
                self.assertEqual(reply["type"], 3, reply)
                if downloads:
                    reply = self.call(h, "getFiles", ["x.bin\bdata?size=10", target])
                    self.assertEqual((reply["type"], reply.get("error_descr")), (11, text))
                path = write(os.path.join(self.work, "up.txt"), b"up")
                _, refs = self.announce(h, [path], track=-1)
                reply = self.call(h, "putFiles2", [json.dumps(refs), "s", -1, False], context=False)
                self.assertEqual((reply["type"], reply.get("error_descr")), (11, text))
                doc = write(os.path.join(self.work, "doc.txt"), b"text\n")
                reply = self.call(h, "openTextDocument", [doc, "UTF8", "utf-8", "\n", "st-1"])
                self.assertEqual((reply["type"], reply.get("error_descr")), (11, text))
        # Nothing reached the wire, and nothing was stored.
        self.assertEqual(srv.requests(), [])
        self.assertEqual(os.listdir(target), [])
        # The same values without the line break go through.
        self.call(h, "setConnection", [base, "en", "", "s-1", 80320])
        self.ret(h, "getFiles", ["x.bin\bdata?size=10", target])
        self.assertEqual(header(srv.requests()[-1], "VRS-SESSION"), "s-1")


class Transfers_wire(TransfersCase):
    """What reaches the server for the page's base address and names, and what the page hears of
    a server that refuses an upload early."""

    def requests_for_every_method(self, h, srv, base):
        """setConnection, then an upload, a text document, a saved document and a download; returns
        the request targets the server received."""
        before = len(srv.requests())
        self.assertEqual(self.call(h, "setConnection", [base, "en", "", "s", 80320])["type"], 3)
        target = os.path.join(self.work, "t")
        path = write(os.path.join(self.work, "up.txt"), b"up")
        _, refs = self.announce(h, [path], track=-1)
        self.call(h, "putFiles2", [json.dumps(refs), "s", -1, False], context=False)
        self.call(h, "openTextDocument", [path, "UTF8", "utf-8", "\n", "st-1"])
        self.call(h, "saveDocument", ["txt", os.path.join(target, "doc.txt"), "data"])
        self.call(h, "getFiles", ["x.bin\bdata?size=10", target])
        return [r["target"] for r in srv.requests()[before:]]

    def test_base_addresses_reach_the_wire_alike_for_every_method(self):
        srv = self.server()
        h = self.host()
        port = srv.port
        self.start(h, "http://127.0.0.1:%d/" % port)
        # (base URL given to setConnection, the encoded prefix every request target starts with;
        # what follows '#' is the client's own and never sent)
        cases = [
            ("http://127.0.0.1:%d/a b\u00e9/x\ty/" % port, "/a%20b%c3%a9/x%09y/"),
            ("http://127.0.0.1:%d/app?s=a b\u00e9#frag/" % port, "/app?s=a%20b%c3%a9"),
            ("http://127.0.0.1:%d/x?a HTTP/1.1\r\nX-Injected: 1/" % port, "/x?a%20HTTP/1.1%0d%0aX-Injected:%201/"),
        ]
        for base, prefix in cases:
            with self.subTest(base):
                targets = self.requests_for_every_method(h, srv, base)
                self.assertEqual(len(targets), 4, targets)
                tails = ["kovel/files?cmd=SaveFileEx", "kovel/openDocument", "kovel/saveDocument", "data?size=10"]
                expected = [prefix + t if prefix.endswith("/") else prefix for t in tails]
                self.assertEqual(targets, expected)
        self.assertFalse([r for r in srv.requests() if header(r, "X-Injected")])

    def test_downloads_from_an_ipv6_address_and_with_a_user_name(self):
        target = os.path.join(self.work, "t")
        h = self.host()
        v6 = self.server(bind="::1")
        self.start(h, "http://[::1]:%d/" % v6.port)
        self.ret(h, "getFiles", ["six.bin\bdata?size=1000", target])
        self.assertEqual(file_sha256(os.path.join(target, "six.bin")), pattern_sha256(1000))
        self.assertEqual(header(v6.requests()[-1], "Host"), "[::1]:%d" % v6.port)
        v4 = self.server()
        self.call(h, "setConnection", ["http://user:pw@127.0.0.1:%d/" % v4.port, "en", "", "s", 80320])
        self.ret(h, "getFiles", ["named.bin\bdata?size=1000", target])
        self.assertEqual(file_sha256(os.path.join(target, "named.bin")), pattern_sha256(1000))
        self.assertEqual(v4.requests()[-1]["target"], "/data?size=1000")

    def test_names_up_to_the_longest_download(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        target = os.path.join(self.work, "t")
        os.makedirs(target)
        # Names up to the longest a folder takes: the temporary file beside them needs no room.
        names = ["n" * (size - 4) + ".bin" for size in (235, 250, 255)]
        self.ret(h, "getFiles", ["\f".join(n + "\bdata?size=700" for n in names), target])
        self.assertEqual(sorted(os.listdir(target)), sorted(names))
        for n in names:
            self.assertEqual(file_sha256(os.path.join(target, n)), pattern_sha256(700))

    def test_names_that_are_no_file_are_refused_as_such(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        target = os.path.join(self.work, "t")
        os.makedirs(target)
        deep = "/".join(["d" * 99] * 50) + "/f.bin"
        cases = [
            ("sub/", 'Not a file name: "%s/sub/" names a folder' % target),
            (".", 'Not a file name: "%s/" names a folder' % target),
            ("/", 'Not a file name: "/" names a folder'),
            ("sub/..", 'Not a file name: "%s/" names a folder' % target),
            (deep, "The path is too long: %d bytes, at most 4095 are possible" % len(os.path.join(target, deep))),
        ]
        for name, text in cases:
            with self.subTest(name[:20]):
                err = self.error(h, "getFiles", [name + "\bdata?size=10", target])
                self.assertEqual((err["error_num"], err["error_descr"]), (0, text))
                self.assertEqual(os.listdir(target), [], "no folder is made on the way")
        self.assertEqual(self.last_error_type(h), 0)

    def test_names_that_can_never_be_written_are_refused_before_any_question(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port, context=False)
        target = os.path.join(self.work, "t")
        os.makedirs(target)
        docs = os.path.join(self.work, "docs")
        source = write(os.path.join(self.work, "source.txt"), b"source")
        long_name = "n" * 256
        deep = "/".join(["d" * 99] * 50) + "/f.bin"
        too_long = 'A name in the path is too long: 256 bytes, at most 255 are possible'
        path_text = "The path is too long: %d bytes, at most 4095 are possible"
        # Without the page's context each would be asked about first: refused at once instead,
        # and nothing is fetched or made.
        calls = [
            ("getFiles", [".bashrc/\bdata?size=10", target], 'Not a file name: "%s/.bashrc/" names a folder' % target),
            ("getFiles", ["ok.bin\bdata?size=1\f" + long_name + "\bdata?size=10", target], too_long),
            ("getFiles", [deep + "\bdata?size=10", target], path_text % len(os.path.join(target, deep))),
            ("saveDocument", ["pdf", os.path.join(docs, long_name), ""], too_long),
            ("saveDocument", ["pdf", os.path.join(docs, ".bashrc/"), ""],
             'Not a file name: "%s/.bashrc/" names a folder' % docs),
            ("copyFile", [source, os.path.join(target, long_name)], too_long),
            ("moveFile", [source, os.path.join(target, deep)], path_text % len(os.path.join(target, deep))),
            ("createDirectory", [os.path.join(target, long_name)], too_long),
        ]
        # Targets a Yes could never write, each in a folder of odd entries: a missing source, a
        # folder, a FIFO; a folder on the way that is missing (never made for a copy), a dangling
        # link or a file; a link, a folder or a FIFO to be replaced, or the source itself; a folder
        # name beginning with a space; a program argument or command the kernel would not take.
        odd = os.path.join(self.work, "odd")
        os.makedirs(os.path.join(odd, "folder"))
        os.symlink(os.path.join(self.work, "nowhere"), os.path.join(odd, "dangling"))
        plain = write(os.path.join(odd, "file.txt"), b"plain")
        os.symlink(source, os.path.join(odd, "link.txt"))
        fifo = os.path.join(odd, "fifo")
        os.mkfifo(fifo)
        missing = os.path.join(self.work, "missing.txt")
        copy_error, move_error, folder_error = "Error copying files", "Error renaming files", "Error creating directory"
        arg_max = os.sysconf("SC_ARG_MAX")
        calls += [
            ("copyFile", [missing, os.path.join(target, "a")], copy_error),
            ("copyFile", [odd, os.path.join(target, "a")], copy_error),
            ("copyFile", [fifo, os.path.join(target, "a")], copy_error),
            ("copyFile", [source, os.path.join(self.work, "none", "a")], copy_error + ": the folder " + os.path.join(self.work, "none") + " does not exist, and none is made for it"),
            ("copyFile", [source, os.path.join(odd, "dangling", "a")], copy_error),
            ("copyFile", [source, os.path.join(odd, "file.txt", "a")], copy_error),
            ("copyFile", [source, os.path.join(odd, "link.txt")], copy_error),
            ("copyFile", [source, os.path.join(odd, "folder")], copy_error),
            ("copyFile", [source, fifo], copy_error),
            ("copyFile", [source, os.path.join(self.work, ".", "source.txt")], copy_error),
            ("copyFile", [source, os.path.join(odd, "folder", ".")],
             'Not a file name: "%s/" names a folder' % os.path.join(odd, "folder")),
            ("moveFile", [missing, os.path.join(target, "a")], "File not found"),
            ("moveFile", [source, os.path.join(self.work, "none", "a")], move_error + ": the folder " + os.path.join(self.work, "none") + " does not exist, and none is made for it"),
            ("moveFile", [source, os.path.join(odd, "dangling", "a")], move_error),
            ("createDirectory", [os.path.join(odd, "file.txt", "sub")], folder_error),
            ("createDirectory", [plain], folder_error),
            ("createDirectory", [os.path.join(odd, "dangling", "sub")], folder_error),
            ("createDirectory", [os.path.join(target, " spaced", "sub")], "The directory name contains invalid characters"),
            ("getFiles", ["dangling/a.bin\bdata?size=10", odd], folder_error),
            ("getFiles", ["file.txt/a.bin\bdata?size=10", odd], folder_error),
            ("getFiles", [" spaced/a.bin\bdata?size=10", target], folder_error),
            ("saveDocument", ["pdf", os.path.join(odd, "file.txt", "doc.pdf"), ""], folder_error),
            ("saveDocument", ["pdf", os.path.join(odd, "dangling", "doc.pdf"), ""], folder_error),
            ("runApp", ["/bin/true " + "a" * 131072, "", True],
             "Argument 1 is too long to start a program with: 131072 bytes, at most 131071 are possible"),
        ]
        if arg_max < (64 << 20):
            many = " ".join(["b" * 100000] * (arg_max // 100000 + 2))
            calls.append(("runApp", ["/bin/true " + many, "", True], "The command is too long to start"))
        # What a Yes would refuse after it, refused before: a move onto a folder (empty or not),
        # uploads of a missing file.
        os.makedirs(os.path.join(odd, "full", "in"))
        calls += [
            ("moveFile", [source, os.path.join(odd, "folder")], move_error),
            ("moveFile", [source, os.path.join(odd, "full")], move_error),
            ("openTextDocument", [missing, "", "", "", ""], "Error accessing file: " + missing),
            ("putFiles", [missing, "", 1], "Error accessing file: " + missing),
        ]
        # Whole texts are compared whole; only the command's length depends on the environment.
        prefixes = {"The command is too long to start"}
        for method, params, text in calls:
            with self.subTest(method=method, params=str(params)[-40:]):
                err = self.error(h, method, params, context=False, timeout=20)
                self.assertEqual(err["error_num"], 0)
                shown = err["error_descr"][:len(text)] if text in prefixes else err["error_descr"]
                self.assertEqual(shown, text)
                self.assertEqual(os.listdir(target), [])
        # A stream's open that would fail after its question fails before it: reading a missing
        # file, a folder or a FIFO; creating anew a file that is there.
        for path, disposition, access in [(missing, 2, 1), (os.path.join(odd, "folder"), 2, 1), (fifo, 2, 1),
                                          (plain, 1, 2)]:
            with self.subTest(stream=path[-12:]):
                reply = h.request({"type": 4, "create": "FileStream", "query_id": 3,
                                   "params": [0, path, disposition, access, 0]}, timeout=20)
                self.assertEqual(reply["type"], 11, reply)
        shutil.rmtree(os.path.join(odd, "full"))
        self.assertEqual(sorted(os.listdir(odd)), ["dangling", "fifo", "file.txt", "folder", "link.txt"])
        self.assertEqual((os.listdir(os.path.join(odd, "folder")), os.readlink(os.path.join(odd, "link.txt"))),
                         ([], source))
        self.assertTrue(os.path.exists(source))
        # A stream that writes into a folder that is not there.
        reply = h.request({"type": 4, "create": "FileStream", "query_id": 3,
                           "params": [0, os.path.join(self.work, "none", "s.txt"), 2, 2, 0]}, timeout=20)
        self.assertEqual(reply["type"], 11, reply)
        self.assertEqual(srv.requests(), [])
        # A server's answer naming such a file fails the call before the question about it.
        report = os.path.join(docs, "report.txt")
        srv.script.append({"match": "/kovel/saveDocument", "fault": "reply", "status": 200,
                           "body": "%s\bdata?size=5\f%s\bdata?size=5" % (report, os.path.join(docs, long_name))})
        h.send(self.message("saveDocument", ["pdf", report, ""], context=False))
        self.keys("alt+y")
        err = h.recv(timeout=60)
        self.assertEqual((err["type"], err["error_num"], err["error_descr"]), (11, 0, too_long))
        self.assertFalse(os.path.exists(docs))
        # So does one naming a file whose name holds a NUL, or a file through a dangling link.
        for other, text in [(os.path.join(docs, "a\u0000b"), "A file name from the server holds a NUL character"),
                            (os.path.join(odd, "dangling", "a"), folder_error)]:
            with self.subTest(other=other[-12:]):
                srv.script.append({"match": "/kovel/saveDocument", "fault": "reply", "status": 200,
                                   "body": "%s\bdata?size=5\f%s\bdata?size=5" % (report, other)})
                h.send(self.message("saveDocument", ["pdf", report, ""], context=False))
                self.keys("alt+y")
                err = h.recv(timeout=60)
                self.assertEqual((err["type"], err["error_num"], err["error_descr"]), (11, 0, text))
                self.assertFalse(os.path.exists(docs))
        self.assertEqual(self.last_error_type(h), 0)

    def refused_upload(self, h, srv):
        srv.script.append({"match": "/kovel/files", "fault": "refuse", "after": MiB, "status": 413,
                           "type": "text/html", "body": "<p>Request Entity Too Large: 1 MiB at most</p>"})
        big = write(os.path.join(self.work, "big.bin"), os.urandom(32 * MiB))
        _, refs = self.announce(h, [big], track=-1)
        err = self.error(h, "putFiles2", [json.dumps(refs), "s", -1, False], context=False)
        self.assertEqual((err["error_num"], err["error_descr"]), (1, "<p>Request Entity Too Large: 1 MiB at most</p>"))
        self.assertEqual(self.last_error_type(h), 1)
        # The next upload goes through on a new connection.
        small = write(os.path.join(self.work, "small.bin"), b"small")
        _, refs = self.announce(h, [small], track=-1)
        result = self.ret(h, "putFiles2", [json.dumps(refs), "s", -1, False], context=False)
        self.assertEqual(srv.stored[result[1]["FOutDescr"]["location"]], b"small")

    def test_upload_refused_early_reports_the_servers_answer_over_http(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        self.refused_upload(h, srv)

    def test_upload_refused_early_reports_the_servers_answer_over_https(self):
        cert, key, certs = make_pki(self.work)
        srv = self.server(tls=(cert, key))
        h = self.host(certs=certs)
        self.start(h, "https://127.0.0.1:%d/" % srv.port)
        self.refused_upload(h, srv)


class Transfers_changing(TransfersCase):
    """An upload whose file changes after the request's head went out, before the server reads
    the body (a file far larger than the sockets hold, so most of it is still to be sent): the
    body is exactly what was announced."""

    def upload_of_a_changing_file(self, scheme):
        certs, kw = None, {}
        if scheme == "https":
            cert, key, certs = make_pki(self.work)
            kw["tls"] = (cert, key)
        srv = self.server(record_limit=80 * MiB, **kw)
        h = self.host(certs=certs)
        self.start(h, "%s://127.0.0.1:%d/" % (scheme, srv.port))
        size = 64 * MiB
        data = os.urandom(size)
        for grows in (True, False):
            with self.subTest("grows" if grows else "cut to a quarter"):
                path = write(os.path.join(self.work, "up", "big.bin"), data)

                def change(req, path=path, grows=grows):
                    if req.path != "/kovel/files":
                        return
                    if grows:
                        with open(path, "ab") as f:
                            f.write(b"G" * MiB)
                    else:
                        os.truncate(path, size // 4)

                srv.before_body = change
                _, refs = self.announce(h, [path], track=-1)
                start = time.time()
                # 64 MiB through the test's Python server, over TLS too: minutes on a busy 2-core
                # machine are no fault; only a hang is.
                reply = self.call(h, "putFiles2", [json.dumps(refs), "s", -1, False], context=False, timeout=300)
                if grows:
                    # Sent up to the length announced, as it was when announced.
                    self.assertEqual(reply["type"], 3, reply)
                    self.assertEqual(sha256(srv.stored[reply["retVal"][1]["FOutDescr"]["location"]]), sha256(data))
                else:
                    # At once, not after the host has waited its 60 s for an answer the server
                    # never gives (it waits for the missing bytes).
                    self.assertEqual((reply["type"], reply.get("error_descr")),
                                     (11, "The file changed while it was sent: " + path))
                    self.assertLess(time.time() - start, 45)
                srv.before_body = None
        # The host still answers.
        self.assertIs(self.ret(h, "isAbsolute", ["/x"]), True)

    def test_http(self):
        self.upload_of_a_changing_file("http")

    def test_https(self):
        self.upload_of_a_changing_file("https")


class Transfers_pieces(TransfersCase):
    """What a transfer does, counted rather than timed: the real host under strace while it takes
    64 MiB from the test server or sends it 64 MiB. Socket reads and file writes must move large
    pieces (a read per 512 bytes once made downloads ten times slower than curl); a file uploaded
    over plain HTTP goes from the file to the socket by the kernel, never read by the host."""

    SIZE = 64 * MiB
    MIN_AVERAGE = 16 * 1024
    CALLS = ("read,readv,recvfrom,recvmsg,write,writev,pwrite64,sendto,sendmsg,sendfile,timerfd_settime,"
             "setsockopt,poll,openat,ftruncate")
    PREFIX = syscall_trace.PREFIX
    LINE = re.compile(PREFIX + r"(\w+)\((\d+)<([^>]*)>.*\)\s+=\s+(-?\d+)")
    OPTION = re.compile(PREFIX + r"setsockopt\(\d+<(?:TCP|socket:)[^>]*>, SOL_TCP, (TCP_\w+), \[(\d+)\], \d+\)\s+=\s+0")
    OPEN = re.compile(PREFIX + r'openat\(AT_FDCWD(?:<[^>]*>)?, "([^"]*)", ([A-Z_|]+)')
    # A look at one socket that does not wait (the host's event loop polls several descriptors):
    # a system call spent on every read if it comes back.
    LOOK = re.compile(PREFIX + r"poll\(\[.*\], 1, 0\)")

    def traced(self, h, call):
        """Runs call() with strace attached to the host; returns {(kind, "read"|"write"): [bytes...]}
        where kind is "socket" or "file" (a path in the work folder); ("timer", "set"): [0...],
        one entry per setting of the event loop's timer; ("socket", "option"): [(name, value)...]
        for the TCP options set, in order; ("file", "truncate"): [path...] for the work folder's
        files truncated (opened to be truncated, or ftruncate'd); ("socket", "look"): [0...], one
        entry per poll of a socket that does not wait."""
        log = os.path.join(self.work, "strace.txt")
        with syscall_trace.attached(self, self.pid, log, ["-y", "-s", "0", "-e", "trace=" + self.CALLS]):
            call()
        pieces = {}
        work = os.path.realpath(self.work)
        with open(log) as f:
            for line in syscall_trace.whole_calls(f):
                m = self.OPTION.match(line)
                if m:
                    pieces.setdefault(("socket", "option"), []).append((m.group(1), int(m.group(2))))
                    continue
                m = self.OPEN.match(line)
                if m:
                    if m.group(1).startswith(work) and "O_TRUNC" in m.group(2):
                        pieces.setdefault(("file", "truncate"), []).append(m.group(1))
                    continue
                if self.LOOK.match(line):
                    pieces.setdefault(("socket", "look"), []).append(0)
                    continue
                m = self.LINE.match(line)
                if not m:
                    continue
                if m.group(1) == "ftruncate" and m.group(3).startswith(work):
                    pieces.setdefault(("file", "truncate"), []).append(m.group(3))
                    continue
                name, target, count = m.group(1), m.group(3), int(m.group(4))
                if name == "timerfd_settime":
                    pieces.setdefault(("timer", "set"), []).append(0)
                    continue
                if count <= 0:
                    continue
                if target.startswith(("TCP", "socket:")):
                    kind = "socket"
                elif target.startswith(work):
                    kind = "file"
                else:
                    continue
                if name == "sendfile":
                    direction = "sendfile"
                else:
                    direction = "read" if name in ("read", "readv", "recvfrom", "recvmsg") else "write"
                pieces.setdefault((kind, direction), []).append(count)
        return pieces

    def download_in_large_pieces(self, base, certs=None, max_timer_settings=None):
        h = self.host(certs=certs)
        self.start(h, base)
        target = os.path.join(self.work, "t")
        os.makedirs(target)
        self.ret(h, "isAbsolute", ["/x"])
        pieces = self.traced(h, lambda: self.ret(h, "getFiles", ["big.bin\bdata?size=%d" % self.SIZE, target],
                                                  timeout=120))
        self.assertEqual(file_sha256(os.path.join(target, "big.bin")), pattern_sha256(self.SIZE))
        for key in (("socket", "read"), ("file", "write")):
            sizes = pieces.get(key, [])
            # Everything moved is seen (a socket also carries the TLS records' overhead).
            self.assertGreaterEqual(sum(sizes), self.SIZE, key)
            self.assertGreaterEqual(sum(sizes) / len(sizes), self.MIN_AVERAGE,
                                    "%s: %d calls for %d bytes" % (key, len(sizes), sum(sizes)))
        if max_timer_settings is not None:
            # The step deadline moves once per period of the body, not once per read.
            self.assertLessEqual(len(pieces.get(("timer", "set"), [])), max_timer_settings)
        # Taking what has arrived is a read that does not block, not a look at the socket first
        # (the exchange may look once, to see whether a kept connection is still there).
        self.assertLessEqual(len(pieces.get(("socket", "look"), [])), 2)
        # The new file is never truncated: on ext4 that makes closing it write all of it out at
        # once, in the host's time.
        self.assertEqual(pieces.get(("file", "truncate"), []), [])
        self.assertIn(("TCP_NODELAY", 1), pieces.get(("socket", "option"), []))

    # The test server keeps only the start of so large a body, so it answers from a script.
    STORED = [{"match": "/kovel/files", "fault": "reply", "status": 200, "body": "tempstorage/1"}]

    def upload_in_large_pieces(self, srv, base, certs=None):
        """Returns the counted pieces of one putFiles2 of a 64 MiB file, checked byte for byte."""
        h = self.host(certs=certs)
        self.start(h, base)
        path = write(os.path.join(self.work, "up", "big.bin"), os.urandom(self.SIZE))
        _, refs = self.announce(h, [path], track=-1)
        pieces = self.traced(h, lambda: self.ret(h, "putFiles2", [json.dumps(refs), "s", -1, False], context=False,
                                                  timeout=120))
        rec = [r for r in srv.requests() if r["target"] == "/kovel/files?cmd=SaveFileEx"][-1]
        self.assertEqual(rec["body_length"], int(header(rec, "Content-Length")))
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(rec["body_sha256"], sha256(upload_body(boundary_of(rec), "s", refs[0]["fileref"]["id"], path,
                                                                data)))
        return pieces

    def test_http(self):
        srv = self.server()
        self.download_in_large_pieces("http://127.0.0.1:%d/" % srv.port, max_timer_settings=64)

    def test_https(self):
        cert, key, certs = make_pki(self.work)
        srv = self.server(tls=(cert, key))
        self.download_in_large_pieces("https://127.0.0.1:%d/" % srv.port, certs=certs)

    def test_http_upload(self):
        srv = self.server(script=self.STORED)
        pieces = self.upload_in_large_pieces(srv, "http://127.0.0.1:%d/" % srv.port)
        sent = pieces.get(("socket", "sendfile"), [])
        self.assertGreaterEqual(sum(sent), self.SIZE)
        self.assertGreaterEqual(sum(sent) / len(sent), self.MIN_AVERAGE, "%d sendfile calls" % len(sent))
        # The host never reads the file itself (what it reads from its folder is a few small files).
        self.assertLess(sum(pieces.get(("file", "read"), [])), MiB)
        self.assertLess(sum(pieces.get(("socket", "write"), [])), MiB)
        # The body's end leaves at once: it does not wait for the server to acknowledge what came
        # before (a delayed acknowledgement held each upload's end back by 40 ms).
        self.assertIn(("TCP_NODELAY", 1), pieces.get(("socket", "option"), []))

    def test_https_upload(self):
        cert, key, certs = make_pki(self.work)
        srv = self.server(tls=(cert, key), script=self.STORED)
        pieces = self.upload_in_large_pieces(srv, "https://127.0.0.1:%d/" % srv.port, certs=certs)
        reads, writes = pieces.get(("file", "read"), []), pieces.get(("socket", "write"), [])
        self.assertGreaterEqual(sum(reads), self.SIZE)
        self.assertGreaterEqual(sum(reads) / len(reads), self.MIN_AVERAGE, "%d file reads" % len(reads))
        # A TLS record carries at most 16 KiB, so the writes are of records, not of smaller pieces.
        self.assertGreaterEqual(sum(writes), self.SIZE)
        self.assertGreaterEqual(sum(writes) / len(writes), 8 * 1024, "%d socket writes" % len(writes))
        # Records leave in full segments while a piece is written (corked), and the piece's end at
        # once (uncorked, no delay): never a segment per record, never the end held back.
        options = pieces.get(("socket", "option"), [])
        self.assertIn(("TCP_NODELAY", 1), options)
        corks = [value for name, value in options if name == "TCP_CORK"]
        self.assertGreaterEqual(corks.count(1), self.SIZE // (1 << 20))
        self.assertEqual(corks, [1, 0] * (len(corks) // 2))


if __name__ == "__main__":
    nm.main()

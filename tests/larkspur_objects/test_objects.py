"""End-to-end tests of larkspur's file objects ("MainCls", "FileStat", "FileStream") through the
real program over stdin/stdout, with questions and choosers answered on a private Xvfb."""

import base64
import hashlib
import json
import os
import pwd
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from objects_lib import LARKSPUR as LARKSPUR_BIN  # noqa: E402
from objects_lib import RU_URL, ObjectsCase, cpu_seconds, make_tree  # noqa: E402
from objects_lib import nm  # noqa: E402


def nm_host(argv, env, display):
    return nm.Host(argv, env=env, display=display, add_argument=False)

NOT_FOUND_RU = "Файл не найден"
BAD_DIR_NAME_RU = "Имя каталога содержит недопустимые символы"
COPY_ERROR_RU = "Ошибка копирования файлов"
MOVE_ERROR_RU = "Ошибка переименования файлов"
DE_NOT_FOUND = "Datei nicht gefunden"
NOT_PERMITTED = "Operation was not permitted by user."


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Objects_questions(ObjectsCase):
    """Each operation asks its (Russian) question; Yes runs it, No gives the refusal result."""

    def test_operations_answered_by_the_user(self):
        src, outside = make_tree(self.work)
        h = self.host()
        self.start(h)

        # Russian texts are selected by the address ending in ru_RU. A missing source is refused
        # before anything is asked.
        err = self.error(h, "moveFile", [os.path.join(self.work, "nothing"), os.path.join(self.work, "x")], timeout=20)
        self.assertEqual((err["type"], err["error_num"], err["error_descr"]), (11, 0, NOT_FOUND_RU))

        copy = os.path.join(self.work, "copy.txt")
        reply = self.answered(h, "copyFile", [os.path.join(src, "a.txt"), copy], "alt+n")
        self.assertEqual((reply["type"], reply["retVal"]), (3, None))
        self.assertFalse(os.path.exists(copy))
        reply = self.answered(h, "copyFile", [os.path.join(src, "a.txt"), copy], "alt+y")
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(read(copy), b"a.txt")

        moved = os.path.join(self.work, "moved.log")
        reply = self.answered(h, "moveFile", [os.path.join(src, "b.log"), moved], "alt+y")
        self.assertEqual(reply["type"], 3, reply)
        self.assertTrue(os.path.exists(moved) and not os.path.exists(os.path.join(src, "b.log")))

        reply = self.answered(h, "findFiles", [src, "*.txt", True], "alt+n")
        self.assertEqual(reply["retVal"], "")
        reply = self.answered(h, "findFiles", [src, "*.txt", True], "alt+y")
        found = reply["retVal"].split("|")
        expected = {os.path.join(src, n) for n in ["a.txt"] + ["f%02d.txt" % i for i in range(12)]}
        expected |= {os.path.join(src, "sub", "c.txt"), os.path.join(src, "sub", "deeper", "e.txt")}
        # The dangling link is passed over, the listing goes on, and the link out is not entered.
        self.assertEqual(set(found), expected)
        self.assertEqual(len(found), len(expected))

        folder = os.path.join(self.work, "made", "deep")
        reply = self.answered(h, "createDirectory", [folder], "alt+n")
        self.assertEqual(reply["retVal"], None)
        self.assertFalse(os.path.exists(folder))
        reply = self.answered(h, "createDirectory", [folder], "alt+y")
        self.assertEqual(reply["type"], 3, reply)
        self.assertTrue(os.path.isdir(folder))

        reply = self.answered(h, "deleteFiles", [src, ""], "alt+n")
        self.assertTrue(os.path.isdir(src))
        reply = self.answered(h, "deleteFiles", [src, ""], "alt+y")
        self.assertEqual(reply["type"], 3, reply)
        self.assertFalse(os.path.lexists(src))
        # The folder behind the link is untouched.
        self.assertEqual(read(os.path.join(outside, "keep.txt")), b"keep")

        reply = self.answered(h, "requestUserPermission", ["5\b%s\b%s" % (copy, moved)], "alt+n")
        self.assertEqual(reply["retVal"], False)
        # Nothing was granted: the copy asks again.
        reply = self.answered(h, "copyFile", [copy, moved], "alt+n")
        self.assertEqual(reply["retVal"], None)
        self.assertEqual(read(moved), b"b.log")
        self.assertEqual(h.wait(), 0)


class Objects_context(ObjectsCase):
    """The page's permission context and single-use grants skip the questions."""

    def test_operations_with_the_permission_context(self):
        src, outside = make_tree(self.work)
        h = self.host()
        self.start(h, context=True)
        copy = os.path.join(self.work, "copy.txt")
        self.no_dialog_call(h, "copyFile", [os.path.join(src, "a.txt"), copy], context=True)
        self.assertEqual(read(copy), b"a.txt")
        # copyFile replaces an existing destination.
        self.no_dialog_call(h, "copyFile", [os.path.join(src, "sub", "c.txt"), copy], context=True)
        self.assertEqual(read(copy), b"sub/c.txt")
        err = self.error(h, "copyFile", [os.path.join(src, "none"), copy], context=True)
        self.assertEqual((err["error_num"], err["error_descr"]), (0, COPY_ERROR_RU))
        # Neither a copy nor a move makes a folder: a refusal names the first one missing.
        absent = os.path.join(self.work, "absent")
        for method, text in [("copyFile", COPY_ERROR_RU), ("moveFile", MOVE_ERROR_RU)]:
            for to in [os.path.join(absent, "c.txt"), os.path.join(absent, "deeper", "c.txt")]:
                err = self.error(h, method, [copy, to], context=True)
                self.assertEqual((err["error_num"], err["error_descr"]),
                                 (0, text + ": the folder %s does not exist, and none is made for it" % absent), to)
        self.assertFalse(os.path.lexists(absent))
        self.assertEqual(read(copy), b"sub/c.txt")
        self.no_dialog_call(h, "moveFile", [copy, os.path.join(self.work, "moved.txt")], context=True)
        self.assertFalse(os.path.exists(copy))
        listed = self.no_dialog_call(h, "findFiles", [src, "*", False], context=True).split("|")
        names = {os.path.basename(p) for p in listed}
        self.assertIn("link_out", names)
        self.assertIn("sub", names)
        self.assertNotIn("dangling.txt", names)
        self.assertEqual(len(names), 16)  # 14 files, sub, link_out
        self.assertEqual(self.no_dialog_call(h, "findFiles", [src, "*.none", True], context=True), "")
        self.no_dialog_call(h, "createDirectory", [os.path.join(self.work, "n1", "n2")], context=True)
        self.assertTrue(os.path.isdir(os.path.join(self.work, "n1", "n2")))

        # A wildcard mask removes matching entries, each link itself (a dangling one too) and
        # nothing behind it.
        self.no_dialog_call(h, "deleteFiles", [src, "*"], context=True)
        self.assertTrue(os.path.isdir(src))
        self.assertEqual(sorted(os.listdir(src)), [])
        self.assertEqual(read(os.path.join(outside, "keep.txt")), b"keep")
        self.no_dialog_call(h, "deleteFiles", [src, ""], context=True)
        self.assertFalse(os.path.lexists(src))
        # Deleting what is not there succeeds.
        self.no_dialog_call(h, "deleteFiles", [src, ""], context=True)
        self.assertEqual(h.wait(), 0)

    def test_language_follows_the_latest_connection(self):
        h = self.host()
        self.start(h, context=True, url="ru_RU")  # no "/": the whole text names the language
        missing = os.path.join(self.work, "missing")
        for url, text in [("ru_RU", NOT_FOUND_RU), ("https://srv/app/de_DE/", DE_NOT_FOUND),
                          ("https://srv/app/xx/", "File not found")]:
            self.assertEqual(self.call(h, "setConnection", [url, "", "", "s", 80320])["type"], 3)
            err = self.error(h, "moveFile", [missing, os.path.join(self.work, "x")], context=True)
            self.assertEqual(err["error_descr"], text, url)
        self.assertEqual(self.ret(h, "lastErrorType", []), 0)

    def test_folder_names_starting_with_a_space(self):
        for version, error in [(80320, BAD_DIR_NAME_RU), (80310, None)]:
            with self.subTest(version=version):
                h = self.host()
                self.start(h, context=True, version=version)
                path = os.path.join(self.work, "v%d" % version, " bad")
                if error:
                    err = self.error(h, "createDirectory", [path], context=True)
                    self.assertEqual((err["error_num"], err["error_descr"]), (0, error))
                else:
                    self.no_dialog_call(h, "createDirectory", [path], context=True)
                self.assertFalse(os.path.exists(path))

    def test_single_use_grants(self):
        src, _ = make_tree(self.work)
        a = os.path.join(src, "a.txt")
        b = os.path.join(self.work, "b.txt")
        d = os.path.join(self.work, "d.txt")
        h = self.host()
        self.start(h, context=True)
        grants = "\f".join(["5\b%s\b%s" % (a, b), "4\b%s\b*.log" % src, "3\b%s\b" % d, "7\b%s" % (self.work + "/g")])
        # With the context the grants are stored without a question.
        self.assertIs(self.no_dialog_call(h, "requestUserPermission", [grants], context=True), True)
        # Without the context the grants serve once each, without questions.
        self.no_dialog_call(h, "copyFile", [a, b])
        self.assertEqual(read(b), b"a.txt")
        self.assertEqual(self.no_dialog_call(h, "findFiles", [src, "*.log", False]), os.path.join(src, "b.log"))
        with open(d, "w") as f:
            f.write("x")
        self.no_dialog_call(h, "deleteFiles", [d, ""])
        self.assertFalse(os.path.exists(d))
        self.no_dialog_call(h, "createDirectory", [self.work + "/g"])
        # Used up: the same copy asks again, and a grant for other arguments does not serve.
        reply = self.answered(h, "copyFile", [a, b], "alt+n")
        self.assertEqual(reply["retVal"], None)
        self.assertIs(self.no_dialog_call(h, "requestUserPermission", ["5\b%s\b%s" % (a, b)], context=True), True)
        reply = self.answered(h, "copyFile", [a, d], "alt+n")
        self.assertEqual(reply["retVal"], None)
        self.assertFalse(os.path.exists(d))
        # freeUserPermission drops the remaining grant.
        self.no_dialog_call(h, "freeUserPermission", [])
        reply = self.answered(h, "copyFile", [a, b], "alt+n")
        self.assertEqual(reply["retVal"], None)
        self.assertEqual(h.wait(), 0)


class Objects_grants(ObjectsCase):
    """What requestUserPermission grants is exactly what its question lists (the question's text is
    read from the dialog through the accessibility bus)."""

    EN_URL = "https://srv.example/app/en_US/"

    def open_stream(self, h, path, access, context=False):
        msg = {"type": 4, "create": "FileStream", "query_id": 3, "params": [0, path, 2, access, 0]}
        if context:
            msg["context"] = {"methodPermissionRequests": True}
        return msg

    def test_grants_are_listed_refused_when_malformed_and_used_once(self):
        secret = os.path.join(self.work, "secret.txt")
        with open(secret, "w") as f:
            f.write("secret")
        report = os.path.join(self.work, "report.txt")
        # The accessibility bridge is on for this host: the test reads its dialogs' labels.
        h = self.host(extra_env={"NO_AT_BRIDGE": "0"})
        self.start(h, url=self.EN_URL)

        # A file mode the question cannot show (it lists only modes written 1, 2 or 3) refuses the
        # whole list, before any question and with or without the page's permission context.
        for mode in ["01", " 1", "+1", "1x", "9", ""]:
            for context in (False, True):
                err = self.error(h, "requestUserPermission", ["0\b%s\f100\b%s\b%s" % (report, secret, mode)],
                                 context=context, timeout=20)
                self.assertEqual((err["error_num"], err["error_descr"]), (0, "Invalid plugin arguments"), mode)
        # Nothing was stored: opening the file asks.
        h.send(self.open_stream(h, secret, 1))
        self.assertEqual(self.dialog_text(h, "open file"), "Do you want to open file %s for reading?" % secret)
        self.press(h, "alt+n")
        self.assertEqual(h.recv()["error_descr"], NOT_PERMITTED)

        # A well-formed list: one line per grant, each naming its file and what is allowed.
        h.send(self.message("requestUserPermission", ["100\b%s\b1\f0\b%s" % (secret, report)]))
        lines = self.dialog_text(h, "Allow").split("\n")
        self.assertEqual(lines, ["Allow the following actions?", " - Open file %s for reading." % secret,
                                 " - Send file %s to server;" % report])
        self.press(h, "alt+y")
        self.assertIs(h.recv()["retVal"], True)

        # The grant opens the file once without a question; the next open asks again.
        desc = h.request(self.open_stream(h, secret, 1), timeout=20)
        self.assertEqual(desc["type"], 5, desc)
        reply = self.call(h, "read", [100], cls_id=desc["cls_id"])
        self.assertEqual(base64.b64decode(reply["retVal"]), b"secret")
        h.send(self.open_stream(h, secret, 1))
        self.assertEqual(self.dialog_text(h, "open file"), "Do you want to open file %s for reading?" % secret)
        self.press(h, "alt+n")
        self.assertEqual(h.recv()["error_descr"], NOT_PERMITTED)
        self.assertEqual(h.wait(), 0)


class Objects_stream(ObjectsCase):
    """FileStream: base64 blocks in and out, chunked replies, and the temporary-file question."""

    def create_stream(self, h, params, context=True):
        msg = {"type": 4, "create": "FileStream", "query_id": 3, "params": params}
        if context:
            msg["context"] = {"methodPermissionRequests": True}
        return msg

    def test_a_file_replaced_whole_is_written_beside_it_and_renamed_at_close(self):
        # Created always or truncated: until close the old file stays as it was (a hard link to it
        # elsewhere keeps the old bytes for good); at close the new one takes its name and keeps
        # its permissions, and nothing is left beside it.
        h = self.host()
        self.start(h, context=True)
        for disposition in (0, 4):
            with self.subTest(disposition=disposition):
                path = os.path.join(self.work, "kept-%d.txt" % disposition)
                other = os.path.join(self.work, "other-name-%d.txt" % disposition)
                with open(path, "wb") as f:
                    f.write(b"old contents")
                os.chmod(path, 0o640)
                os.link(path, other)
                desc = h.request(self.create_stream(h, [0, path, disposition, 2, 0]))
                self.assertEqual(desc["type"], 5, desc)
                sid = desc["cls_id"]
                reply = self.call(h, "write", [base64.b64encode(b"new").decode()], cls_id=sid)
                self.assertEqual(reply["type"], 3, reply)
                self.assertEqual(read(path), b"old contents")
                self.assertEqual(self.call(h, "close", [], cls_id=sid)["type"], 3)
                self.assertEqual((read(path), read(other)), (b"new", b"old contents"))
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)
                self.assertEqual(sorted(n for n in os.listdir(self.work) if n.endswith(".part")), [])
        self.assertEqual(h.wait(), 0)

    def test_three_mebibytes_through_base64_blocks(self):
        data = os.urandom(3 * 1024 * 1024 + 5)
        path = os.path.join(self.work, "big.bin")
        h = self.host()
        self.start(h, context=True)
        desc = h.request(self.create_stream(h, [0, path, 0, 3, 65536]))
        self.assertEqual(desc["type"], 5, desc)
        self.assertEqual(desc["cls_name"], "FileStream")
        sid = desc["cls_id"]
        block = 200 * 1024 + 7
        for start in range(0, len(data), block):
            reply = self.call(h, "write", [base64.b64encode(data[start:start + block]).decode()], cls_id=sid)
            self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(reply["properties"]["positionLow"], len(data))
        self.call(h, "close", [], cls_id=sid)
        self.assertEqual(hashlib.sha256(read(path)).hexdigest(), hashlib.sha256(data).hexdigest())

        desc = h.request(self.create_stream(h, [0, path, 2, 1, 0]))
        self.assertEqual(desc["type"], 5, desc)
        rid = desc["cls_id"]
        self.assertEqual((desc["properties"]["sizeLow"], desc["properties"]["positionLow"]), (0, 0))
        got = b""
        chunked = 0
        while True:
            h.chunks = []
            reply = self.call(h, "read", [1536 * 1024], cls_id=rid)
            self.assertEqual(reply["type"], 3, reply)
            if not reply["retVal"]:
                break
            chunked += len(h.chunks) > 1
            got += base64.b64decode(reply["retVal"])
        self.assertGreaterEqual(chunked, 2)  # replies above one frame come in chunks
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(data).hexdigest())
        self.assertEqual(reply["properties"]["positionLow"], len(data))
        reply = self.call(h, "size", [], cls_id=rid)
        self.assertEqual(reply["properties"]["sizeLow"], len(data))
        self.assertEqual(h.wait(), 0)

    def test_a_write_in_one_frame_costs_no_copy_of_it(self):
        # 48 MiB written in one call, its frame of 64 MiB: the host holds the frame and little
        # beside it (the request's text copied into the parsed message and twice into argument
        # holders, then decoded whole, held 3.8 times the frame), and still echoes the text in its
        # reply. A text refused at its very end writes nothing.
        data = os.urandom(48 << 20)
        text = base64.b64encode(data).decode()
        path = os.path.join(self.work, "one-call.bin")
        h = self.host()
        self.start(h, context=True)
        desc = h.request(self.create_stream(h, [0, path, 1, 2, 0]))
        self.assertEqual(desc["type"], 5, desc)
        sid = desc["cls_id"]

        def status_mib(key):
            with open("/proc/%d/status" % h.proc.pid) as f:
                return int(next(line for line in f if line.startswith(key + ":")).split()[1]) / 1024

        idle = status_mib("VmRSS")
        with open("/proc/%d/clear_refs" % h.proc.pid, "w") as f:
            f.write("5")  # the peak starts again from here
        message = self.message("write", [text], cls_id=sid)
        frame_mib = len(json.dumps(message)) / (1 << 20)
        reply = h.request(message, timeout=240)
        self.assertEqual(reply["type"], 3, str(reply)[:200])
        self.assertEqual(reply["properties"]["positionLow"], len(data))
        self.assertTrue(reply["params"] == [text], "the reply echoes the text written")
        peak = status_mib("VmHWM") - idle
        self.assertLess(peak, 1.6 * frame_mib, "peak MiB above idle for a frame of %.0f MiB" % frame_mib)

        refused = text[:-4] + "QQ=!"
        reply = self.call(h, "write", [refused], cls_id=sid, timeout=240)
        self.assertEqual(reply["type"], 11, str(reply)[:200])
        self.assertEqual(self.call(h, "close", [], cls_id=sid)["type"], 3)
        self.assertEqual(os.path.getsize(path), len(data))
        with open(path, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())
        self.assertEqual(h.wait(), 0)

    def test_streams_read_in_turn_each_get_their_own_bytes(self):
        # Read blocks that are no multiple of three and span several frames: each reply carries
        # its own stream's bytes, however the streams' reads alternate.
        files = []
        for name in ("one.bin", "two.bin"):
            data = os.urandom(2 * 1024 * 1024 + 1)
            path = os.path.join(self.work, name)
            with open(path, "wb") as f:
                f.write(data)
            files.append((path, data))
        h = self.host()
        self.start(h, context=True)
        sids = [h.request(self.create_stream(h, [0, path, 2, 1, 0]))["cls_id"] for path, _ in files]
        got = [b"", b""]
        for block in (700001, 1, 1048577, 2, 1000000):
            for i in (1, 0):
                reply = self.call(h, "read", [block], cls_id=sids[i], timeout=20)
                got[i] += base64.b64decode(reply["retVal"], validate=True)
                self.assertEqual(reply["properties"]["positionLow"], len(got[i]))
        self.assertEqual(got, [data for _, data in files])
        self.assertEqual(self.call(h, "read", [3], cls_id=sids[0])["retVal"], "")
        self.assertEqual(h.wait(), 0)

    def test_seek_set_size_and_ignored_properties(self):
        path = os.path.join(self.work, "ten.bin")
        with open(path, "wb") as f:
            f.write(b"0123456789")
        h = self.host()
        self.start(h, context=True)
        sid = h.request(self.create_stream(h, [0, path, 2, 3, 0]))["cls_id"]
        reply = self.call(h, "seek", [True, 8, 0, 1], cls_id=sid)
        self.assertEqual(reply["properties"]["positionLow"], 8)
        reply = self.call(h, "read", [4], cls_id=sid)
        self.assertEqual((base64.b64decode(reply["retVal"]), reply["properties"]["positionLow"]), (b"89", 10))
        self.assertEqual(self.call(h, "read", [4], cls_id=sid)["retVal"], "")
        reply = self.call(h, "seek", [False, 2, 0, 4], cls_id=sid)
        self.assertEqual(reply["properties"]["positionLow"], 8)
        reply = self.call(h, "seek", [True, 0, 1, 1], cls_id=sid)
        self.assertEqual((reply["properties"]["positionHigh"], reply["properties"]["positionLow"]), (1, 0))
        self.call(h, "size", [], cls_id=sid)
        reply = self.call(h, "setSize", [4, 0], cls_id=sid)
        self.assertEqual((reply["properties"]["positionLow"], reply["properties"]["sizeLow"]), (4, 10))
        # Writable properties are accepted and change nothing.
        reply = h.request({"type": 2, "cls_id": sid, "method": "write", "params": [""],
                           "properties": {"positionLow": 1}})
        self.assertEqual(reply["properties"]["positionLow"], 4)
        # Text that is not base64 is refused rather than written as other bytes.
        err = self.error(h, "write", ["QU!x"], cls_id=sid)
        self.assertEqual(err["error_num"], 0)
        self.call(h, "close", [], cls_id=sid)
        self.assertEqual(read(path), b"0123")
        self.assertEqual(h.wait(), 0)

    def test_huge_read_counts_take_what_the_file_has_up_to_the_cap(self):
        small = os.path.join(self.work, "ten.bin")
        with open(small, "wb") as f:
            f.write(b"0123456789")
        cap = 16 << 20
        big = os.path.join(self.work, "sparse.bin")
        with open(big, "wb") as f:
            f.truncate(cap + 5)
        h = self.host()
        self.start(h, context=True)

        def peak_mib():
            with open("/proc/%d/status" % h.proc.pid) as f:
                return int(next(l for l in f if l.startswith("VmHWM:")).split()[1]) // 1024

        sid = h.request(self.create_stream(h, [0, small, 2, 1, 0]))["cls_id"]
        reply = self.call(h, "read", [4294967295], cls_id=sid, timeout=20)
        self.assertEqual((base64.b64decode(reply["retVal"]), reply["properties"]["positionLow"]), (b"0123456789", 10))
        self.assertLess(peak_mib(), 256)  # no buffer of the count asked for

        # One call returns at most the cap; the rest comes with the next call.
        bid = h.request(self.create_stream(h, [0, big, 2, 1, 0]))["cls_id"]
        got = []
        for _ in range(3):
            reply = self.call(h, "read", [4294967295], cls_id=bid, timeout=60)
            got.append(len(base64.b64decode(reply["retVal"])))
        self.assertEqual(got, [cap, 5, 0])
        self.assertEqual(reply["properties"]["positionLow"], cap + 5)
        self.assertEqual(h.wait(), 0)

    def test_temporary_file_question_is_asked_despite_the_context(self):
        h = self.host()
        self.start(h, context=True)
        h.send(self.create_stream(h, [1, 1024, 0]))
        self.press(h, "alt+n")
        err = h.recv()
        self.assertEqual((err["type"], err["error_descr"]), (11, NOT_PERMITTED))
        h.send(self.create_stream(h, [1, 16, 0]))
        self.press(h, "alt+y")
        desc = h.recv()
        self.assertEqual(desc["type"], 5, desc)
        sid = desc["cls_id"]
        self.assertTrue(desc["properties"]["fileName"])
        payload = os.urandom(100)
        self.call(h, "write", [base64.b64encode(payload).decode()], cls_id=sid)
        self.call(h, "seek", [True, 0, 0, 1], cls_id=sid)
        self.assertEqual(base64.b64decode(self.call(h, "read", [1000], cls_id=sid)["retVal"]), payload)
        # A named file with the context: no question; without it the user refuses.
        path = os.path.join(self.work, "named.txt")
        self.assertEqual(h.request(self.create_stream(h, [0, path, 0, 2, 0]), timeout=20)["type"], 5)
        h.send(self.create_stream(h, [0, path, 2, 1, 0], context=False))
        self.press(h, "alt+n")
        err = h.recv()
        self.assertEqual((err["type"], err["error_descr"]), (11, NOT_PERMITTED))
        self.assertEqual(h.wait(), 0)


class Objects_stat(ObjectsCase):
    """FileStat on a file, a folder and a missing path; read-only and time changes seen by stat(2)."""

    def create(self, h, path):
        return h.request({"type": 4, "create": "FileStat", "query_id": 2, "params": [path]})

    def test_file_folder_and_missing_path(self):
        folder = os.path.join(self.work, "dir")
        os.makedirs(folder)
        path = os.path.join(folder, "f.txt")
        with open(path, "w") as f:
            f.write("hello")
        os.chmod(path, 0o644)
        h = self.host()
        self.start(h)
        desc = self.create(h, path)
        self.assertEqual((desc["cls_name"], desc["properties"]), ("FileStatScriptableObject",
                                                                  {"target": path, "targetName": "f.txt"}))
        fid = desc["cls_id"]
        for method, expected in [("exists", True), ("isFile", True), ("isDirectory", False), ("fileSize", "5"),
                                 ("getReadOnly", False), ("getHidden", False), ("nextFile", False), ("exists", True)]:
            self.assertEqual(self.ret(h, method, [], cls_id=fid), expected, method)

        # Changing the mode or the times asks the write question first; No changes nothing.
        before = os.stat(path)
        for method, arg in [("setReadOnly", True), ("setModifiedTime", 1500999)]:
            reply = self.answered(h, method, [arg], "alt+n", cls_id=fid)
            self.assertEqual((reply["type"], reply["error_descr"]), (11, NOT_PERMITTED), method)
        after = os.stat(path)
        self.assertEqual((after.st_mode, after.st_mtime_ns), (before.st_mode, before.st_mtime_ns))

        reply = self.answered(h, "setReadOnly", [True], "alt+y", cls_id=fid)
        self.assertEqual(reply["type"], 3, reply)
        self.assertFalse(os.stat(path).st_mode & stat.S_IWUSR)
        self.assertEqual(self.ret(h, "getReadOnly", [], cls_id=fid), False)  # the snapshot is not re-read
        reply = self.answered(h, "setModifiedTime", [1500999], "alt+y", cls_id=fid)
        self.assertEqual(reply["type"], 3, reply)
        st = os.stat(path)
        self.assertEqual((st.st_mtime, st.st_atime), (1500, 1500))
        self.assertEqual(self.ret(h, "getModifiedTime", [], cls_id=fid), 1500000)
        self.ret(h, "create", [path], cls_id=fid)
        self.assertEqual(self.ret(h, "getReadOnly", [], cls_id=fid), True)
        # So does a write grant for the file, once.
        self.assertIs(self.answered(h, "requestUserPermission", ["100\b%s\b2" % path], "alt+y")["retVal"], True)
        self.assertIsNone(self.no_dialog_call(h, "setReadOnly", [False], cls_id=fid))
        self.assertTrue(os.stat(path).st_mode & stat.S_IWUSR)
        reply = self.answered(h, "setModifiedTime", [0], "alt+n", cls_id=fid)
        self.assertEqual(reply["error_descr"], NOT_PERMITTED)
        self.assertEqual(os.stat(path).st_mtime, 1500)
        # The page's permission context skips the question.
        other = self.host()
        self.start(other, context=True)
        sid = self.create(other, path)["cls_id"]
        self.assertIsNone(self.no_dialog_call(other, "setModifiedTime", [2500000], cls_id=sid, context=True))
        self.assertEqual(os.stat(path).st_mtime, 2500)
        self.assertEqual(other.wait(), 0)

        # A folder: the folder itself, then the file (never "." or ".."), then the end.
        did = self.create(h, folder)["cls_id"]
        reply = h.request({"type": 8, "cls_id": did, "property": "target", "query_id": 4})
        self.assertEqual(reply["value"], folder, reply)
        self.assertEqual(self.ret(h, "isDirectory", [], cls_id=did), True)
        seen = set()
        while self.ret(h, "nextFile", [], cls_id=did):
            seen.add(self.call(h, "exists", [], cls_id=did)["properties"]["targetName"])
        self.assertEqual(seen, {"f.txt"})
        self.assertEqual(self.ret(h, "exists", [], cls_id=did), False)
        err = self.error(h, "isFile", [], cls_id=did)
        self.assertEqual((err["error_num"], err["error_descr"]), (0, "File find is not opened"))

        desc = self.create(h, os.path.join(self.work, "missing"))
        self.assertEqual(desc["properties"], {"target": None, "targetName": None})
        self.assertEqual(self.ret(h, "exists", [], cls_id=desc["cls_id"]), False)
        self.assertEqual(self.error(h, "fileSize", [], cls_id=desc["cls_id"])["error_descr"],
                         "File find is not opened")

        # getStat of the root object makes a registered FileStat.
        got = self.ret(h, "getStat", [path])
        self.assertEqual(got["cls_name"], "FileStatScriptableObject")
        self.assertEqual(self.ret(h, "fileSize", [], cls_id=got["cls_id"]), "5")
        self.assertEqual(h.wait(), 0)


class Objects_special(ObjectsCase):
    """FIFOs named by the page, and folder cursors the page keeps without releasing them."""

    def other_file_system(self):
        """A folder on another file system than the work folder, or None."""
        if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat(self.work).st_dev:
            folder = tempfile.mkdtemp(dir="/dev/shm", prefix="objects-")
            self.addCleanup(shutil.rmtree, folder, True)
            return folder
        return None

    def test_fifos_are_refused_without_waiting(self):
        fifo = os.path.join(self.work, "pipe")
        os.mkfifo(fifo)
        plain = os.path.join(self.work, "plain.txt")
        with open(plain, "wb") as f:
            f.write(b"plain")
        copy = os.path.join(self.work, "copy.txt")
        h = self.host()
        self.start(h, context=True)
        # Nobody is on the FIFO's other end: a blocking open would stall the host and every later
        # message, so each call must answer at once.
        calls = [("copyFile", [fifo, copy]), ("copyFile", [plain, fifo])]
        elsewhere = self.other_file_system()
        if elsewhere:
            calls.append(("moveFile", [fifo, os.path.join(elsewhere, "moved")]))
        for method, params in calls:
            with self.subTest(method=method, params=params):
                err = self.call(h, method, params, context=True, timeout=20)
                self.assertEqual((err["type"], err["error_num"]), (11, 0), err)
        self.assertFalse(os.path.exists(copy))
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        if elsewhere:
            self.assertEqual(os.listdir(elsewhere), [])
        # FileStream on the FIFO: to read, to write, both, and created anew.
        for disposition, access in [(2, 1), (2, 2), (3, 3), (0, 2)]:
            with self.subTest(disposition=disposition, access=access):
                msg = {"type": 4, "create": "FileStream", "query_id": 3, "context": {"methodPermissionRequests": True},
                       "params": [0, fifo, disposition, access, 0]}
                reply = h.request(msg, timeout=20)
                self.assertEqual(reply["type"], 11, reply)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        # Regular files still go through.
        self.no_dialog_call(h, "copyFile", [plain, copy], context=True)
        self.assertEqual(read(copy), b"plain")
        self.assertEqual(h.wait(), 0)

    def test_folder_cursors_do_not_hold_a_descriptor_each(self):
        folder = os.path.join(self.work, "dir")
        os.makedirs(folder)
        names = set()
        for i in range(6):
            names.add("f%d.txt" % i)
            with open(os.path.join(folder, "f%d.txt" % i), "w") as f:
                f.write("x")
        h = self.host()
        self.start(h, context=True)

        def descriptors():
            return len(os.listdir("/proc/%d/fd" % h.proc.pid))

        before = descriptors()
        cursors = [self.ret(h, "getStat", [folder])["cls_id"] for _ in range(300)]
        self.assertLess(descriptors() - before, 100)
        # Stepped in turns, more cursors than stay open at once: each walks the whole folder once.
        walking = cursors[:80]
        seen = {c: [] for c in walking}  # each stands on the folder itself first
        while walking:
            for c in list(walking):
                reply = self.call(h, "nextFile", [], cls_id=c)
                if reply["retVal"]:
                    seen[c].append(reply["properties"]["targetName"])
                else:
                    walking.remove(c)
        for c, got in seen.items():
            self.assertEqual((len(got), set(got)), (len(names), names), c)
        self.assertLess(descriptors() - before, 100)
        # Files still open: the host was not left without descriptors.
        msg = {"type": 4, "create": "FileStream", "query_id": 3, "context": {"methodPermissionRequests": True},
               "params": [0, os.path.join(folder, "f0.txt"), 2, 1, 0]}
        self.assertEqual(h.request(msg)["type"], 5)
        self.assertEqual(h.wait(), 0)


def load_json(path):
    with open(path) as f:
        return json.load(f)


class Objects_library_folders(ObjectsCase):
    """A folder libraries named by pages load from (here one the library setting lists) never
    receives a file the page names: refused at once with the reason, before any question."""

    def test_nothing_is_written_where_libraries_load_from(self):
        listed = os.path.join(self.work, "libs")
        os.makedirs(os.path.join(listed, "below"))
        plain = os.path.join(self.work, "plain.so")
        with open(plain, "wb") as f:
            f.write(b"\x7fELF")
        h = self.host(nm.library_dirs(listed))
        self.start(h, context=True)
        # Calls without the page's permission: a question would wait for an answer nobody gives.
        calls = [("copyFile", [plain, os.path.join(listed, "x.so")]),
                 ("copyFile", [plain, os.path.join(listed, "below", "x.so")]),
                 ("moveFile", [plain, os.path.join(listed, "..", "libs", "y.so")])]
        for method, params in calls:
            with self.subTest(method=method, params=params):
                err = self.call(h, method, params, timeout=20)
                self.assertEqual(err["type"], 11, err)
                self.assertIn("folder libraries are loaded from (%s)" % os.path.realpath(listed), err["error_descr"])
        for disposition, access in [(0, 2), (3, 3)]:
            with self.subTest(disposition=disposition, access=access):
                msg = {"type": 4, "create": "FileStream", "query_id": 3,
                       "params": [0, os.path.join(listed, "z.so"), disposition, access, 0]}
                reply = h.request(msg, timeout=20)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn("folder libraries are loaded from", reply["error_descr"])
        self.assertEqual(os.listdir(listed), ["below"])
        self.assertEqual(read(plain), b"\x7fELF")
        # Beside the listed folder the page's permission lets the copy through as before.
        self.no_dialog_call(h, "copyFile", [plain, os.path.join(self.work, "copy.so")], context=True)
        self.assertEqual(h.wait(), 0)


def system_opener():
    """The opener the host starts: xdg-open in the system's program folders, never PATH's."""
    for folder in ("/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        path = os.path.join(folder, "xdg-open")
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


class RecordingOpener:
    """A recording xdg-open and a folder for test programs. The host finds its opener only in the
    system's program folders, so the recording one is mounted over the system's in a mount
    namespace of the host's own (`opened_host`, and `OPENER_MOUNT` for a shell that starts it)."""

    def setUp(self):
        super().setUp()
        # Not named bin: the folder a PATH entry named bin lies in is a place no page touches, and
        # the test's own files lie beside this one.
        self.bin = os.path.join(self.work, "programs")
        os.makedirs(self.bin)
        # The page's programs lie in no program folder: a root host starts nothing that lies in a
        # protected place, and a folder on PATH is one.
        self.apps = os.path.join(self.work, "apps")
        os.makedirs(self.apps)
        self.record = os.path.join(self.work, "xdg-open.json")
        self.script("xdg-open", "import json, sys\njson.dump(sys.argv[1:], open(%r, 'w'))\n" % self.record)
        self.opener = system_opener()
        if self.opener is None:
            self.skipTest("no xdg-open in the system's program folders to stand in for")

    def opener_mount(self):
        return "mount --bind %s %s && " % (shlex.quote(os.path.join(self.bin, "xdg-open")), shlex.quote(self.opener))

    def host(self, extra_env=None, cwd=None):
        env = self.host_env()
        if extra_env:
            env.update(extra_env)
        argv = nm.private_namespace([LARKSPUR_BIN, "chrome-extension://testextension/"],
                                    [(os.path.join(self.bin, "xdg-open"), self.opener)])
        h = nm.Host(argv, display=self.xvfb.display, env=env, cwd=cwd or self.work, add_argument=False)
        self.addCleanup(h.__exit__, None, None, None)
        return h

    def script(self, name, body, folder=None):
        path = os.path.join(folder or self.bin, name)
        with open(path, "w") as f:
            f.write("#!/usr/bin/python3\n" + body)
        os.chmod(path, 0o755)
        return path


EN_URL = "https://srv.example/app/en_US/"
SCREEN = (1280, 1024)  # the test display (nm.Xvfb)


def marked(text):
    """A name as a question shows it: each character that shows nothing or reads as another, by
    its code (the ones these tests use)."""
    return "".join("\u27e8U+%04X\u27e9" % ord(c) if c in "\t\n\u200b\u202e\u2002\ufffd" else c for c in text)
RUN_QUESTION = ("The application (or file) %s is being started (or opened).\nThis operation is potentially unsafe. "
                "Do not confirm the operation if you do not recognize the file source.\nContinue?")


def shortened(name):
    """A long name as a question's sentence shows it: its start and its end around an ellipsis."""
    return name[:53] + "\u2026" + name[-106:] if len(name) > 160 else name


class Objects_shown(RecordingOpener, ObjectsCase):
    """A question names everything its Yes allows: the program and every argument runApp starts,
    every file and grant in a list that scrolls inside a dialog that fits the screen, names with
    their hidden characters marked and long ones whole beside the sentence. The texts are read
    through the accessibility bus."""

    def a11y_host(self):
        h = self.host(extra_env={"NO_AT_BRIDGE": "0", "PATH": self.bin + ":" + os.environ.get("PATH", "")})
        self.start(h, url=EN_URL)
        return h

    def assert_fits_the_screen(self, h):
        out = self.xdotool("getwindowgeometry", self.dialog(h))
        x, y = map(int, re.search(r"Position: (-?\d+),(-?\d+)", out).groups())
        width, height = map(int, re.search(r"Geometry: (\d+)x(\d+)", out).groups())
        self.assertTrue(x >= 0 and y >= 0 and x + width <= SCREEN[0] and y + height <= SCREEN[1], out)

    def test_run_app_shows_the_program_and_every_argument(self):
        args_out = os.path.join(self.work, "args.json")
        prog = self.script("prog", "import json, sys\njson.dump(sys.argv[1:], open(%r, 'w'))\n" % args_out,
                           folder=self.apps)
        touched = os.path.join(self.work, "touched")
        h = self.a11y_host()

        # A text holding a NUL is refused before any question, with or without the page's context,
        # as a command and as a grant: nothing after the NUL can become an argument.
        for context in (False, True):
            err = self.error(h, "runApp", ["/usr/bin/env\u0000 touch " + touched, "", True], context=context,
                             timeout=20)
            self.assertEqual((err["error_num"], err["error_descr"]), (0, "Parameter 1 holds a NUL character"))
        err = self.error(h, "requestUserPermission", ["2\b/usr/bin/env\u0000 touch " + touched], timeout=20)
        self.assertEqual(err["error_descr"], "Parameter 1 holds a NUL character")
        self.assertFalse(os.path.exists(touched))

        # The question shows the program, then the program and each argument as it is started.
        h.send(self.message("runApp", [prog + '  "a b"   c\u202ed  ""', "", True]))
        self.assertEqual(self.dialog_text(h, "being started"),
                         "\n".join([RUN_QUESTION % prog, prog, "a b", marked("c\u202ed"), '""']))
        self.press(h, "alt+y")
        self.assertEqual(h.recv()["retVal"], 0)
        self.assertEqual(load_json(args_out), ["a b", "c\u202ed", ""])

        # Look-alikes: an en space is no argument separator, and a tab and a real U+FFFD are two
        # different arguments: each shows as what it is.
        h.send(self.message("runApp", [prog + ' a\u2002b "x\ty" x\ufffdy', "", True]))
        self.assertEqual(self.dialog_text(h, "being started"),
                         "\n".join([RUN_QUESTION % prog, prog, marked("a\u2002b"), marked("x\ty"), marked("x\ufffdy")]))
        self.press(h, "alt+y")
        self.assertEqual(h.recv()["retVal"], 0)
        self.assertEqual(load_json(args_out), ["a\u2002b", "x\ty", "x\ufffdy"])

        # A run grant is listed as the program and its arguments, and covers that text once.
        command = prog + '  "x y"  z'
        h.send(self.message("requestUserPermission", ["2\b" + command]))
        self.assertEqual(self.dialog_text(h, "Allow"),
                         "Allow the following actions?\n - Run application or open the file %s \"x y\" z;" % prog)
        self.press(h, "alt+y")
        self.assertIs(h.recv()["retVal"], True)
        self.assertEqual(self.no_dialog_call(h, "runApp", [command, "", True]), 0)
        self.assertEqual(load_json(args_out), ["x y", "z"])
        self.assertEqual(h.wait(), 0)

    def test_names_show_hidden_characters_marked_and_long_names_whole(self):
        h = self.a11y_host()
        turned = os.path.join(self.work, "x\u202etxt.hs")
        spaced = os.path.join(self.work, "a\tb\nc\u200bd")
        with open(turned, "w") as f:
            f.write("x")
        deep = os.path.join(self.work, "/".join("folder-%03d" % i for i in range(100)), "n" * 200 + ".txt")
        self.assertGreater(len(deep), 900)
        # Its folders are there: a copy never makes them, and is refused at once when they are not.
        os.makedirs(os.path.dirname(deep))
        for source, target, whole in [(turned, spaced, []), (turned, deep, [deep])]:
            with self.subTest(target=target[-20:]):
                h.send(self.message("copyFile", [source, target]))
                shown = [shortened(marked(n)) for n in (source, target)]
                self.assertEqual(self.dialog_text(h, "Copy file"),
                                 "\n".join(["Copy file %s to %s?" % tuple(shown)] + whole))
                self.assert_fits_the_screen(h)
                self.press(h, "alt+n")
                self.assertIsNone(h.recv()["retVal"])
        self.assertFalse(os.path.exists(spaced))
        self.assertEqual(h.wait(), 0)

    def test_every_file_and_grant_is_listed_in_a_dialog_that_fits(self):
        h = self.a11y_host()
        files = []
        for i in range(10):
            files.append(os.path.join(self.work, "up%02d.txt" % i))
            with open(files[-1], "w") as f:
                f.write("x")
        # putFiles: ten files, all ten listed; No sends and announces nothing.
        h.send(self.message("putFiles", ["\f".join(files), "", 1]))
        self.assertEqual(self.dialog_text(h, "Send files"), "\n".join(["Send files to server (10)?"] + files))
        self.assert_fits_the_screen(h)
        self.press(h, "alt+n")
        self.assertEqual(h.recv()["retVal"], "")

        # getFiles: ten names, all ten listed where they would be written.
        target = os.path.join(self.work, "t")
        names = ["n%02d.bin" % i for i in range(10)]
        h.send(self.message("getFiles", ["\f".join(n + "\bdata" for n in names), target]))
        self.assertEqual(self.dialog_text(h, "Get files"),
                         "\n".join(["Get files from server (10)?"] + [os.path.join(target, n) for n in names]))
        self.press(h, "alt+n")
        self.assertEqual([e.split("\b")[0] for e in h.recv()["retVal"].split("\f")], [""] * 10)
        self.assertFalse(os.path.exists(target))

        # requestUserPermission: 150 grants, every line in the list; the buttons stay on the screen.
        grants = ["0\b%s" % os.path.join(self.work, "g%03d.txt" % i) for i in range(150)]
        h.send(self.message("requestUserPermission", ["\f".join(grants)]))
        lines = self.dialog_text(h, "Allow").split("\n")
        self.assertEqual(lines, ["Allow the following actions?"] +
                         [" - Send file %s to server;" % g[2:] for g in grants])
        self.assert_fits_the_screen(h)
        self.press(h, "alt+n")
        self.assertIs(h.recv()["retVal"], False)
        self.assertEqual(h.wait(), 0)

    def test_names_holding_a_nul_are_refused(self):
        h = self.host()
        self.start(h, url=EN_URL, context=True)
        target = os.path.join(self.work, "t")
        os.makedirs(target)
        calls = [("getStat", ["\u0000/etc"]), ("getFiles", ["a.bin\bx\u0000y\fb.bin\bz", target]),
                 ("getFiles", ["d\u0000.bin\bz", target]), ("copyFile", [__file__, target + "/c\u0000d"]),
                 ("createDirectory", [target + "/n\u0000m"]), ("findFiles", [self.work, "*\u0000", False]),
                 ("putFiles2", [json.dumps([{"fileref": {"name": __file__ + "\u0000x", "id": "i"}}]), "s", 1, False])]
        for method, params in calls:
            with self.subTest(method=method, params=params):
                err = self.error(h, method, params, context=True, timeout=20)
                self.assertEqual(err["error_num"], 0)
                self.assertIn("holds a NUL character", err["error_descr"])
        self.assertEqual(os.listdir(target), [])
        for msg in ({"type": 4, "create": "FileStat", "query_id": 3, "params": ["\u0000/etc"]},
                    {"type": 4, "create": "FileStream", "query_id": 3, "context": {"methodPermissionRequests": True},
                     "params": [0, target + "/s\u0000t", 2, 2, 0]}):
            reply = h.request(msg, timeout=20)
            self.assertEqual((reply["type"], reply["error_descr"]), (11, "The path holds a NUL character"), reply)
        self.assertEqual(os.listdir(target), [])
        self.assertEqual(h.wait(), 0)


class Objects_reading(ObjectsCase):
    """A page's backslashes are read one way by every method and by its question: the question
    names the path its Yes acts on, and the Yes acts on nothing else. Texts are read through the
    accessibility bus."""

    def test_the_question_names_the_path_its_yes_acts_on(self):
        w = os.path.realpath(self.work)
        h = self.host(extra_env={"NO_AT_BRIDGE": "0"})
        self.start(h, url=EN_URL)
        os.makedirs(os.path.join(w, "Downloads", "old-cache"))
        os.makedirs(os.path.join(w, "Public"))
        os.makedirs(os.path.join(w, "dir"))
        precious = os.path.join(w, "precious")
        os.makedirs(precious)
        with open(os.path.join(precious, "keep.txt"), "w") as f:
            f.write("keep")
        os.makedirs(os.path.join(w, ".ssh"))
        with open(os.path.join(w, ".ssh", "id_test"), "w") as f:
            f.write("key")
        source = os.path.join(w, "src.txt")
        with open(source, "w") as f:
            f.write("source")
        # (method, params, the question, the key, what the Yes did)
        rows = [
            ("findFiles", [w + "/Public\\..\\.ssh", "*", False],
             "Do you want to search for files %s/.ssh/*?" % w, "alt+y",
             lambda reply: self.assertEqual(reply["retVal"], os.path.join(w, ".ssh", "id_test"))),
            ("createDirectory", [w + "\\dir\\..\\made"], "Create directory %s/made?" % w, "alt+y",
             lambda reply: self.assertTrue(os.path.isdir(os.path.join(w, "made")))),
            ("copyFile", [w + "\\src.txt", w + "\\dir\\..\\copy.txt"],
             "Copy file %s/src.txt to %s/copy.txt?" % (w, w), "alt+y",
             lambda reply: self.assertEqual(read(os.path.join(w, "copy.txt")), b"source")),
            ("moveFile", [w + "\\copy.txt", w + "\\dir\\moved.txt"],
             "Move/rename file %s/copy.txt to %s/dir/moved.txt?" % (w, w), "alt+y",
             lambda reply: self.assertEqual(read(os.path.join(w, "dir", "moved.txt")), b"source")),
            # Answered No: what the question named, and nothing else, would have gone.
            ("deleteFiles", [w + "/Downloads/old-cache\\..\\..\\precious", ""], "Delete files %s/precious?" % w,
             "alt+n", lambda reply: self.assertEqual(os.listdir(precious), ["keep.txt"])),
            ("deleteFiles", [w + "/Downloads/old-cache\\..\\..\\precious", ""], "Delete files %s/precious?" % w,
             "alt+y", lambda reply: self.assertFalse(os.path.exists(precious))),
        ]
        for method, params, question, key, done in rows:
            with self.subTest(method=method, key=key):
                h.send(self.message(method, params))
                self.assertEqual(self.dialog_text(h, question.split(" ")[0]), question)
                self.press(h, key)
                reply = h.recv(timeout=60)
                self.assertEqual(reply["type"], 3, reply)
                done(reply)
        self.assertTrue(os.path.isdir(os.path.join(w, "Downloads", "old-cache")))
        self.assertFalse([n for n in os.listdir(w) if "\\" in n])
        # A stream names the file it opens in the same form.
        stream = w + "\\dir\\..\\stream.txt"
        h.send({"type": 4, "create": "FileStream", "query_id": 3, "params": [0, stream, 1, 2, 0]})
        self.assertEqual(self.dialog_text(h, "open file"), "Do you want to open file %s/stream.txt for writing?" % w)
        self.press(h, "alt+y")
        self.assertEqual(h.recv(timeout=60)["type"], 5)
        self.assertTrue(os.path.exists(os.path.join(w, "stream.txt")))
        self.assertEqual(h.wait(), 0)


class Objects_sizes(RecordingOpener, ObjectsCase):
    """A question costs in proportion to what it shows, not to what it lists: the host's CPU time
    until the dialog is up is counted (a list of a label per name took 44 s for 10,000 names, and a
    64 KiB name never showed), and the host answers at once after it."""

    CPU_BOUND = 8  # seconds of the host's CPU time: these questions take well under one

    def cpu_seconds(self, h):
        return cpu_seconds(h.proc.pid)

    def peak_mib(self, h):
        with open("/proc/%d/status" % h.proc.pid) as f:
            return int(next(line for line in f if line.startswith("VmHWM:")).split()[1]) // 1024

    def shown_then_refused(self, h, method, params, expected):
        before = self.cpu_seconds(h)
        h.send(self.message(method, params))
        self.dialog(h, timeout=240)
        self.assertLess(self.cpu_seconds(h) - before, self.CPU_BOUND, "CPU seconds until the question showed")
        self.press(h, "alt+n")
        reply = h.recv(timeout=120)
        self.assertEqual((reply["type"], reply.get("retVal")), (3, expected), reply)
        self.assertLess(self.cpu_seconds(h) - before, self.CPU_BOUND, "CPU seconds until the question closed")
        self.assertIs(self.no_dialog_call(h, "isAbsolute", ["/x"]), True)

    def test_large_questions_show_at_once(self):
        prog = self.script("prog", "import sys\nsys.exit(0)\n", folder=self.apps)
        h = self.host()
        self.start(h, url=EN_URL)
        names = [os.path.join(self.work, "file-%05d.txt" % i) for i in range(10000)]
        for name in names:  # what can never be sent is refused before asking
            open(name, "w").close()
        self.shown_then_refused(h, "putFiles", ["\f".join(names), "", 1], "")
        self.assertLess(self.peak_mib(h), 250)
        # One argument of 64 KiB (and one of 16,000 bytes): one row each, cut to the list's width.
        for size in (16000, 65536):
            with self.subTest(size=size):
                self.shown_then_refused(h, "runApp", [prog + " " + "a" * size, "", True], None)
        # The whole of a row is copied from the list: Ctrl+C on the rows selected.
        argument = "b" * 60000 + "\u202e" + "c" * 5000
        h.send(self.message("runApp", [prog + " " + argument, "", True]))
        self.press(h, "ctrl+a", "ctrl+c")
        self.assertEqual(self.clipboard(), "\n".join([prog, marked(argument)]))
        self.type_keys(["alt+n"], 0.3)
        self.assertIsNone(h.recv(timeout=60).get("retVal"))
        self.assertEqual(h.wait(), 0)

    def test_ten_thousand_names_and_a_long_argument_cost_what_they_show(self):
        h = self.host()
        self.start(h, url=EN_URL)
        # getFiles of 10,000 names into one folder: judged once for the folder, not once a name
        # (0.45 ms of CPU a name before the question showed, 4.5 s for these).
        target = os.path.join(self.work, "t")
        names = ["n%05d.bin" % i for i in range(10000)]
        before = self.cpu_seconds(h)
        h.send(self.message("getFiles", ["\f".join(n + "\bdata" for n in names), target]))
        self.dialog(h, timeout=240)
        self.assertLess(self.cpu_seconds(h) - before, 1.5, "CPU seconds until the question showed")
        self.press(h, "alt+n")
        reply = h.recv(timeout=120)
        self.assertEqual(reply["type"], 3, str(reply)[:200])
        self.assertFalse(os.path.exists(target))
        # A 64 MiB program argument or copy source can never run or be opened: refused before any
        # question, its text never laid out (52 s and 2.9 GB went into one such question).
        huge = "a" * (64 << 20)
        for method, params in [("runApp", ["/bin/true " + huge, "", True]),
                               ("copyFile", ["/" + huge, os.path.join(self.work, "copy")])]:
            with self.subTest(method=method):
                before = self.cpu_seconds(h)
                err = self.error(h, method, params, timeout=240)
                self.assertEqual(err["error_num"], 0)
                self.assertLess(self.cpu_seconds(h) - before, self.CPU_BOUND, "CPU seconds until the refusal")
        self.assertLess(self.peak_mib(h), 1024)
        self.assertEqual(h.wait(), 0)

    def clipboard(self):
        """The text of the display's clipboard, asked for as any program on it would."""
        script = ("import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gdk, Gtk\n"
                  "import sys\nsys.stdout.write(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '')\n")
        return subprocess.run(["/usr/bin/python3", "-c", script], env=dict(self.xenv, GDK_BACKEND="x11"),
                              check=True, timeout=60, capture_output=True, text=True).stdout


class Objects_runapp(RecordingOpener, ObjectsCase):
    """runApp: executables by fork/exec, everything else handed to xdg-open as one argument."""

    def test_launching(self):
        args_out = os.path.join(self.work, "args.json")
        prog = self.script("prog", "import json, sys\njson.dump(sys.argv[1:], open(%r, 'w'))\nsys.exit(3)\n"
                           % args_out, folder=self.apps)
        # A page's xdg-open, first on the PATH the host was given (as ~/.local/bin is on Debian's).
        planted_record = os.path.join(self.work, "planted.json")
        planted = os.path.join(self.work, "planted-bin")
        os.makedirs(planted)
        self.script("xdg-open", "import json, sys\njson.dump(sys.argv[1:], open(%r, 'w'))\n" % planted_record,
                    folder=planted)
        env = self.host_env()
        env["PATH"] = planted + ":" + self.bin + ":" + os.environ.get("PATH", "")
        h = nm.Host(nm.private_namespace([LARKSPUR_BIN], [(os.path.join(self.bin, "xdg-open"), self.opener)]),
                    display=self.xvfb.display, env=env, cwd=self.work)
        self.addCleanup(h.__exit__, None, None, None)
        self.start(h, context=True)
        status = self.no_dialog_call(h, "runApp", [prog + ' "a b"  c', "", True], context=True)
        self.assertEqual(status, 3 << 8)  # the wait status of exit code 3
        self.assertEqual(load_json(args_out), ["a b", "c"])
        # The program starts with no signal ignored, as from a desktop: not SIGPIPE, nor SIGXFSZ,
        # which the host ignores (read by the program the shell becomes, as Python would ignore both
        # itself and a waiting shell blocks signals of its own).
        signals_out = os.path.join(self.work, "signals.txt")
        shell = os.path.join(self.apps, "signals")
        with open(shell, "w") as f:
            f.write("#!/bin/sh\nexec grep '^SigIgn:' /proc/self/status > '%s'\n" % signals_out)
        os.chmod(shell, 0o755)
        self.assertEqual(self.no_dialog_call(h, "runApp", [shell, "", True], context=True), 0)
        with open(signals_out) as f:
            self.assertEqual(int(f.read().split()[1], 16), 0)

        doc_dir = os.path.join(self.work, "docs")
        os.makedirs(doc_dir)
        doc = os.path.join(doc_dir, "report $(touch X) `touch Y`.txt")
        with open(doc, "w") as f:
            f.write("text")
        self.assertEqual(self.no_dialog_call(h, "runApp", [doc, "", False], context=True), 0)
        self.assertEqual(load_json(self.record), [doc])
        self.assertFalse(os.path.exists(planted_record), "the host ran the xdg-open first on its PATH")
        for root, dirs, files in os.walk(self.work):
            self.assertNotIn("X", files)
            self.assertNotIn("Y", files)

        missing = os.path.join(self.work, "no such thing")
        err = self.error(h, "runApp", [missing, "", True], context=True)
        self.assertEqual((err["error_num"], err["error_descr"]), (0, 'File not found: "%s"' % missing))
        err = self.error(h, "runApp", [prog + ' "open', "", True], context=True)
        self.assertEqual(err["type"], 11)

        # Without the context the question comes first; No returns null and starts nothing.
        os.remove(args_out)
        reply = self.answered(h, "runApp", [prog, "", True], "alt+n")
        self.assertEqual((reply["type"], reply["retVal"]), (3, None))
        self.assertFalse(os.path.exists(args_out))
        reply = self.answered(h, "runApp", [prog, "", True], "alt+y")
        self.assertEqual(reply["retVal"], 3 << 8)
        self.assertEqual(h.wait(), 0)


    def test_the_opener_finds_the_users_applications(self):
        # The document's application is the user's default, perhaps installed in ~/.local/bin: the
        # opener looks for it along the PATH the host was given (less a relative entry, which names
        # no fixed folder: never the one the host was started in), as the program runApp starts does.
        record = os.path.join(self.work, "opener-env.json")
        self.script("xdg-open", "import json, os, shutil, sys\n"
                    "json.dump([sys.argv[1:], os.environ.get('PATH'), shutil.which('tandril-viewer')], open(%r, 'w'))\n"
                    % record)
        user_bin = os.path.join(self.work, "local-bin")
        os.makedirs(user_bin)
        viewer = self.script("tandril-viewer", "import sys\n", folder=user_bin)
        start = os.path.join(self.work, "start")
        os.makedirs(os.path.join(start, "rel-bin"))
        path = user_bin + ":rel-bin:" + os.environ.get("PATH", "/usr/bin:/bin")
        h = self.host(extra_env={"PATH": path}, cwd=start)
        self.start(h, context=True)
        doc = os.path.join(self.work, "report.txt")
        with open(doc, "w") as f:
            f.write("text")
        self.assertEqual(self.no_dialog_call(h, "runApp", [doc, "", True], context=True), 0)
        self.assertEqual(load_json(record),
                         [[doc], path.replace(":rel-bin:", ":"), viewer])
        self.assertEqual(h.wait(), 0)


class Objects_debuglog(RecordingOpener, ObjectsCase):
    """runApp leaves its lines in the debug log (host run with a private /tmp holding the marker)."""

    def test_launch_lines(self):
        out = os.path.join(self.work, "out")
        os.makedirs(out)
        doc = os.path.join(self.work, "note $(x).txt")
        open(doc, "w").close()
        script = (self.opener_mount() + ": > /tmp/data.txt && chmod 600 /tmp/data.txt && \"$@\"; rc=$?; "
                  "cp /tmp/data.txt \"$OUT/log\"; exit $rc")
        env = dict(os.environ, OUT=out, LANG="C", LC_ALL="C", NO_AT_BRIDGE="1", HOME=self.home,
                   XDG_RUNTIME_DIR=self.host_env()["XDG_RUNTIME_DIR"],
                   PATH=self.bin + ":" + os.environ.get("PATH", ""))
        h = nm_host(nm.private_namespace([sys.executable, nm.PRIVATE_TMP, "--keep", self.work, "--keep", out, "--",
                                          "sh", "-c", script, "sh", LARKSPUR_BIN, "chrome-extension://x/"]),
                    env, self.xvfb.display)
        self.addCleanup(h.__exit__, None, None, None)
        self.start(h, context=True)
        self.assertEqual(self.no_dialog_call(h, "runApp", [doc, "", True], context=True), 0)
        self.assertEqual(h.wait(), 0)
        with open(os.path.join(out, "log"), encoding="utf-8") as f:
            log = f.read()
        expected = ["runApp command: " + doc, 'Executing: %s "%s"' % (self.opener, doc), "RetCode:"]
        positions = [log.find(line) for line in expected]
        self.assertTrue(all(p >= 0 for p in positions), log[-2000:])
        self.assertEqual(positions, sorted(positions))
        self.assertEqual(load_json(self.record), [doc])


class Objects_chooser(ObjectsCase):
    """File and folder choosers answered by typing a path."""

    def test_choosers(self):
        folder = os.path.join(self.work, "pick")
        os.makedirs(folder)
        for name in ["a.txt", "c.log", "two words%.txt"]:
            open(os.path.join(folder, name), "w").close()
        h = self.host()
        self.start(h)
        target = os.path.join(folder, "c.log")
        h.send(self.message("chooseFiles", [0, "Choose", "", folder, False, "", "Text|*.txt|All|*.*", 1]))
        self.press(h, "ctrl+l", "type:" + target, "Return", settle=0.5)
        self.assertEqual(h.recv()["retVal"], "1|" + target)

        # Several files allowed: names come back from their URIs, decoded.
        spaced = os.path.join(folder, "two words%.txt")
        h.send(self.message("chooseFiles", [0, "Choose", "", folder, True, "", "", 0]))
        self.press(h, "ctrl+l", "type:" + spaced, "Return", settle=0.5)
        self.assertEqual(h.recv()["retVal"], "0|" + spaced)

        # An opened file is the file picked, whatever the default extension.
        plain = os.path.join(folder, "notes")
        open(plain, "w").close()
        h.send(self.message("chooseFiles", [0, "Choose", "", folder, False, "txt", "", 0]))
        self.press(h, "ctrl+l", "type:" + plain, "Return", settle=0.5)
        self.assertEqual(h.recv()["retVal"], "0|" + plain)

        h.send(self.message("chooseFiles", [1, "Save", "", folder, True, "txt", "", 0]))
        self.press(h, "ctrl+a", "type:report", "Return", settle=0.5)
        self.assertEqual(h.recv()["retVal"], "0|" + os.path.join(folder, "report.txt"))

        h.send(self.message("chooseFiles", [2, "Folder"]))
        self.press(h, "ctrl+l", "type:" + folder, "Escape", "alt+o", settle=0.5)
        self.assertEqual(h.recv()["retVal"], folder)

        h.send(self.message("chooseFiles", [2, "Folder"]))
        self.press(h, "Escape", settle=0.5)
        self.assertEqual(h.recv()["retVal"], "")
        self.assertEqual(h.wait(), 0)


class Objects_settings(ObjectsCase):
    """Connection settings, standard folders, error kinds, unknown names and the transfer stand-ins."""

    def test_settings_and_state(self):
        h = self.host()
        h.request({"type": 0})
        h.request({"type": 4, "create": "MainCls", "query_id": 1})
        # Texts exist only after setConnection.
        err = self.error(h, "copyFile", [os.path.join(self.work, "a"), os.path.join(self.work, "b")])
        self.assertEqual(err["error_descr"], "CStringHolder is not initialized yet")
        err = self.error(h, "setConnection", [RU_URL, "ru", "", "s"])
        self.assertEqual(err["error_descr"], "Invalid plugin arguments")
        self.assertEqual(self.ret(h, "lastErrorType", []), 0)
        self.start_connection(h)
        # A host run as root has the test's home as root's home in its list of accounts.
        home = (self.home if os.geteuid() == 0 else pwd.getpwuid(os.getuid()).pw_dir).rstrip("/") + "/"
        self.assertEqual(self.ret(h, "appDataDir", []), home)
        self.assertEqual(self.ret(h, "documentsDir", []), home)
        self.assertEqual(self.ret(h, "tempFilesDir", []), self.work + "/")
        for path, expected in [("/a/b", True), ("a/b", False), ("", False), ("//srv/share", True), ("//srv", False)]:
            self.assertEqual(self.ret(h, "isAbsolute", [path]), expected, path)
        self.assertIs(self.ret(h, "abortOperations", [True, False]), True)
        self.assertEqual(self.error(h, "abortOperations", [True])["error_descr"], "Invalid plugin arguments")
        # Unknown names are answered, not ignored.
        self.assertEqual(self.error(h, "CopyFile", [])["error_descr"], "Method not found: CopyFile")
        reply = h.request({"type": 8, "cls_id": 0, "property": "nothing", "query_id": 9})
        self.assertEqual(reply["type"], 11)

        # Transfers given arguments of the wrong kinds fail before any question or request.
        for method in ["putFiles", "putFiles2", "putFilesFind", "putFilesChoose", "openFileChoose",
                       "saveDocumentChoose"]:
            err = self.error(h, method, ["/x", "y", "z"])
            self.assertEqual((err["error_num"], err["error_descr"]), (0, "Invalid plugin arguments"), method)
        self.assertEqual(self.ret(h, "lastErrorType", []), 0)

        path = os.path.join(self.work, "ref.txt")
        with open(path, "w") as f:
            f.write("12345")
        ref = self.ret(h, "createFileRef", [path])["fileref"]
        self.assertEqual((ref["name"], ref["size"], ref["address"], len(ref["id"])), (path, 5, "", 36))
        self.assertNotEqual(self.ret(h, "createFileRef", [path])["fileref"]["id"], ref["id"])
        self.assertEqual(h.wait(), 0)

    def test_the_temporary_folder_is_one_pages_may_copy_into(self):
        home = os.path.join(self.work, "user-home")
        hidden = os.path.join(home, ".cache", "tmp")
        # The home the host serves holds every folder it is given: a host run as root reaches
        # nothing else of the test's.
        plain, other = os.path.join(home, "plain"), os.path.join(home, "other")
        for folder in (hidden, plain, other):
            os.makedirs(folder)
        source = os.path.join(home, "source.txt")
        with open(source, "w") as f:
            f.write("page data")
        # (the settings, the folder handed over): one below a hidden folder of the home is the
        # user's own, where every copy of a page's would be refused.
        rows = [({"TMPDIR": plain}, plain),
                ({"TMPDIR": hidden}, "/tmp"),
                ({"TMPDIR": hidden, "TMP": other}, other)]
        for settings, expected in rows:
            with self.subTest(settings=settings):
                h = self.host(extra_env=dict({"TMP": "", "TEMP": "", "TEMPDIR": ""}, HOME=home, **settings))
                self.start(h, context=True)
                folder = self.ret(h, "tempFilesDir", [])
                self.assertEqual(folder, expected + "/")
                copy = folder + "copy-%d.txt" % os.getpid()
                self.addCleanup(lambda p=copy: os.path.exists(p) and os.unlink(p))
                self.assertIsNone(self.no_dialog_call(h, "copyFile", [source, copy], context=True))
                with open(copy) as f:
                    self.assertEqual(f.read(), "page data")
                self.assertEqual(h.wait(), 0)

    def start_connection(self, h):
        self.assertEqual(self.call(h, "setConnection", [RU_URL, "ru", "", "s", 80320])["type"], 3)


if __name__ == "__main__":
    nm.main()

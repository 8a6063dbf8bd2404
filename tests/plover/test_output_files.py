"""Where plover's file forms write, tried as a page would through the shipped plover: only a regular
file, new or replaced through a file renamed over it, never the host's own output channel, a FIFO
or the target of a link, and never into a folder libraries named by pages load from (refused
before the question); and a data file another process cuts short while it is checked is a read
error the page sees, after which the host goes on answering."""
import base64
import json
import os
import re
import struct
import subprocess
import threading
import time
import unittest

import pnm
import xdisplay
from crypto_session import PLOVER, Session, unbase64
from test_crypto_signing import DATA, CryptoTestCase

NOT_REGULAR = 0x80092FD9
LIBRARY_FOLDER = 0x80092FDA
READ_SHORT = 0x80092FFC


class Outputs(CryptoTestCase):
    def setUp(self):
        super().setUp()
        self.libs = self.path("libs")
        os.makedirs(self.libs)
        self.s = Session(self, self.home, permission=True, env=pnm.nm.library_dirs(self.libs))
        self.m = self.s.manager()["cls_id"]
        self.signer = {"cls_id": self.s.certificate(self.pki, "2012-256")["cls_id"]}
        self.data64 = base64.b64encode(DATA).decode()

    def attached(self, content):
        return self.s.value(self.m, "signBB", base64.b64encode(content).decode(), self.signer, 1,
                            properties={"IncludeData": True})

    def folder(self, name):
        os.makedirs(self.path(name), exist_ok=True)
        return self.path(name)

    def still_answers(self, session=None):
        s = session or self.s
        self.assertEqual(unbase64(s.value(self.m, "getDataFromSignatureBB", self.attached(DATA))), DATA)

    def test_only_a_regular_file_is_written(self):
        # A frame of the host's own protocol as the signed content: written into its output
        # channel it would reach the browser ahead of the real answer.
        frame = json.dumps({"type": 3, "query_id": 4242, "retVal": "forged"}).encode()
        forged = self.attached(struct.pack("<I", len(frame)) + frame)
        fifo = self.path("out.fifo")
        os.mkfifo(fifo)
        target = self.path("elsewhere/report.p7s")
        os.symlink(target, self.path("report.p7s"))
        real = self.write("real.p7s", b"real")
        os.symlink(real, self.path("to-real.p7s"))
        cases = [
            # Its output channel lies in a protected place, whatever it is (a pipe, /dev/null).
            ("its output channel", "getDataFromSignatureFB", (forged, "/proc/self/fd/1"), LIBRARY_FOLDER),
            ("a FIFO without a reader", "signFB", (self.data64, fifo, self.signer, 1), NOT_REGULAR),
            ("a dangling link", "signFB", (self.data64, self.path("report.p7s"), self.signer, 1), NOT_REGULAR),
            ("a folder", "signFB", (self.data64, self.folder("a-folder"), self.signer, 1), NOT_REGULAR),
        ]
        for name, method, params, code in cases:
            with self.subTest(name):
                # The answer comes at once, and it is the answer to this request (the session
                # checks the query id of every reply).
                text, num = self.s.error(self.m, method, *params, timeout=20)
                self.assertEqual(num, code, text)
                if code == LIBRARY_FOLDER:
                    self.assertIn("is a protected place", text)
                self.still_answers()
        self.assertFalse(os.path.lexists(target))
        self.assertTrue(os.path.islink(self.path("report.p7s")))
        # A link to a regular file is resolved before the question, which names the target: the
        # target is what is replaced, and the link stays a link.
        self.assertIsNone(self.s.value(self.m, "getDataFromSignatureFB", self.attached(b"new"), self.path("to-real.p7s")))
        self.assertEqual(self.read("real.p7s"), b"new")
        self.assertTrue(os.path.islink(self.path("to-real.p7s")))

    def test_a_replaced_file_is_a_new_file_renamed_over_it(self):
        out = self.write("out.bin", b"old contents")
        os.chmod(out, 0o640)
        other = self.path("hard-link.bin")
        os.link(out, other)
        self.assertIsNone(self.s.value(self.m, "getDataFromSignatureFB", self.attached(DATA), out))
        self.assertEqual(self.read("out.bin"), DATA)
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o640)
        # Written beside and renamed: the old file itself (still reachable through its other
        # name) was never opened for writing, and nothing is left beside it.
        self.assertEqual(self.read("hard-link.bin"), b"old contents")
        leftovers = [n for n in os.listdir(self.work) if n.startswith(".out.bin.")]
        self.assertEqual(leftovers, [])

    def test_nothing_is_written_where_libraries_load_from(self):
        elf = self.attached(b"\x7fELF" + b"\0" * 60)
        below = os.path.join(self.libs, "sub")
        os.makedirs(below)
        os.symlink(self.libs, self.path("libs-link"))
        cases = [os.path.join(self.libs, "x.so"), os.path.join(below, "x.so"), self.path("libs-link/y.so"),
                 os.path.join(self.libs, "..", "libs", "z.so")]
        for out in cases:
            with self.subTest(out):
                reply = self.s.call(self.m, "getDataFromSignatureFB", elf, out)
                self.assertEqual((reply["type"], reply["error_num"]), (11, LIBRARY_FOLDER), reply)
                self.assertIn("folder libraries are loaded from", reply["error_descr"])
                self.assertIn(os.path.realpath(self.libs), reply["error_descr"])
                self.assertFalse(os.path.lexists(out))
        self.assertEqual(self.s.error(self.m, "signFF", self.write("doc.txt", DATA), os.path.join(self.libs, "d.so"),
                                      self.signer, 1)[1], LIBRARY_FOLDER)
        self.assertEqual(sorted(os.listdir(self.libs)), ["sub"])
        # So the library the page names next is not there to load.
        reply = self.s.call(0, "ctorCryptoManager", "", os.path.join(self.libs, "x.so"), 80, 0, 80309)
        self.assertEqual(reply["type"], 11, reply)

        # A listed folder not made yet, and what reaches a listed one by another name: no file
        # takes the place of the one or lands in the other.
        later = self.path("later")
        s = Session(self, self.home, permission=True, env=pnm.nm.library_dirs(self.libs, os.path.join(later, "libs")))
        sm = s.manager()["cls_id"]
        for out in [later, os.path.join(later, "libs"),
                    "/proc/self/root" + os.path.realpath(self.libs) + "/v.so"]:
            with self.subTest(out):
                reply = s.call(sm, "getDataFromSignatureFB", elf, out)
                self.assertEqual((reply["type"], reply["error_num"]), (11, LIBRARY_FOLDER), reply)
        self.assertFalse(os.path.lexists(later))
        self.assertEqual(sorted(os.listdir(self.libs)), ["sub"])

        # signEx changes its file in place: never a second name of a library.
        head, tail = b"%PDF-1.7 head\n", b"\ntail %%EOF\n"
        hole = 8192
        with open(os.path.join(self.libs, "doc.so"), "wb") as f:
            f.write(head + b"<" + b" " * hole + b">" + tail)
        os.link(os.path.join(self.libs, "doc.so"), self.path("doc.pdf"))
        before = self.read("doc.pdf")
        start2 = len(head) + hole + 2
        reply = self.s.call(self.m, "signEx", self.path("doc.pdf"), 0, len(head) + 1, start2 - 1, len(tail) + 1,
                            len(head) + 1, self.signer)
        self.assertEqual((reply["type"], reply["error_num"]), (11, LIBRARY_FOLDER), reply)
        self.assertEqual(self.read("doc.pdf"), before)
        os.unlink(os.path.join(self.libs, "doc.so"))

        # Without the page's permission and with nobody to answer, a question would be declined:
        # the refusal comes first.
        quiet = Session(self, self.home, env=pnm.nm.library_dirs(self.libs))
        qm = quiet.manager()["cls_id"]
        reply = quiet.call(qm, "getDataFromSignatureFB", elf, os.path.join(self.libs, "x.so"))
        self.assertEqual((reply["type"], reply["error_num"]), (11, LIBRARY_FOLDER), reply)
        # A folder next to it is still written after a Yes (declined here: no display).
        reply = quiet.call(qm, "getDataFromSignatureFB", elf, self.path("x.so"))
        self.assertEqual((reply["type"], reply["retVal"]), (3, None), reply)
        self.assertFalse(os.path.exists(self.path("x.so")))

    def started_in(self, name):
        """A plover started in the folder `name`, which holds rel/doc.txt: the start folder, the
        page's document, the session, its manager and a certificate."""
        start = self.folder(name)
        os.makedirs(os.path.join(start, "rel"))
        with open(os.path.join(start, "rel", "doc.txt"), "wb") as f:
            f.write(DATA)
        doc = self.write("doc.txt", DATA)
        s = Session(self, self.home, permission=True, env=pnm.nm.library_dirs(self.libs),
                    command=["/usr/bin/env", "-C", start, PLOVER])
        return start, doc, s, s.manager()["cls_id"], s.certificate(self.pki, "2012-256")["cls_id"]

    def test_relative_paths_are_refused(self):
        # The host runs in a folder of its own, whatever folder it was started in: a relative path
        # names no folder the page chose, even where the start folder holds one by that name.
        start, doc, s, m, cert = self.started_in("start")
        signer = {"cls_id": cert}
        signature = self.attached(DATA)
        calls = [
            ("rel/out.p7s", (m, "signFB", self.data64, "rel/out.p7s", signer, 1)),
            ("rel/doc.txt", (m, "signFF", "rel/doc.txt", self.path("out.p7s"), signer, 1)),
            ("out.p7s", (m, "signFF", doc, "out.p7s", signer, 1)),
            ("./rel/doc.txt", (m, "checkSignatureFB", "./rel/doc.txt", signature)),
            ("../rel/doc.txt", (m, "getDataFromSignatureBF", "../rel/doc.txt")),
            ("rel/cert.cer", (cert, "doExportFile", "rel/cert.cer")),
        ]
        for shown, params in calls:
            with self.subTest(params[1], path=shown):
                text, num = s.error(*params, timeout=30)
                self.assertEqual(text, "The path %s is relative: it does not say which folder it is in" % shown)
                self.assertEqual(num, 0x80092FFB)
        self.assertEqual(sorted(os.listdir(os.path.join(start, "rel"))), ["doc.txt"])
        self.assertFalse(os.path.lexists(self.path("out.p7s")))
        self.still_answers(s)

    def test_every_file_method_refuses_a_relative_path_in_each_of_its_paths(self):
        # The methods that take a page's file are the ones that ask about one: plover's own list of
        # questions names them. Each path each of them takes is tried relative in turn, the others
        # absolute; the relative one is refused before anything is asked, read or written.
        start, doc, s, m, cert = self.started_in("start-all")
        signer = {"cls_id": cert}
        signature = self.attached(DATA)
        tools = s.root["cls_id"]
        IN, OUT = object(), object()  # a path read, a path written
        calls = {
            "signBF": (m, IN, signer, 1), "signFB": (m, self.data64, OUT, signer, 1),
            "signFF": (m, IN, OUT, signer, 1),
            "decryptBF": (m, IN, signer, ""), "decryptFB": (m, signature, OUT, signer, ""),
            "decryptFF": (m, IN, OUT, signer, ""),
            "encryptBF": (m, IN, [signer]), "encryptFB": (m, self.data64, OUT, [signer]),
            "encryptFF": (m, IN, OUT, [signer]),
            "checkSignatureFB": (m, IN, signature), "checkSignatureBF": (m, self.data64, IN, False),
            "checkSignatureFF": (m, IN, IN),
            "getCertificatesF": (m, IN),
            "ctorCertificateFile": (tools, IN, 80320),
            "doExportFile": (cert, OUT),
            "signEx": (m, OUT, 0, 1, 2, 1, 3, signer),
            "checkSignatureEx": (m, IN, []),
            "enhanceSignatureFB": (m, signature, OUT, 1), "enhanceSignatureBF": (m, IN, 1),
            "enhanceSignatureFF": (m, IN, OUT, 1),
            "addArchiveTimestampFB": (m, signature, OUT), "addArchiveTimestampBF": (m, IN),
            "addArchiveTimestampFF": (m, IN, OUT),
            "getCryptoSignaturesContainerF": (m, IN),
            "checkSignatureF": (m, IN),
            "checkForDataInSignatureF": (m, IN),
            "getDataFromSignatureBF": (m, IN), "getDataFromSignatureFB": (m, signature, OUT),
            "getDataFromSignatureFF": (m, IN, OUT),
        }
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "plover", "host", "confirm.h")
        with open(source) as f:
            prompts = re.findall(r"^\s*kPrompt(\w+)", f.read(), re.M)
        # Those two change a certificate store and name no file; the rest each name a method.
        asked = {p[0].lower() + p[1:] for p in prompts if p not in ("Count", "ImportCertificate", "DeleteCertificate")}
        self.assertEqual(set(calls), asked)
        for method, (cls_id, *params) in sorted(calls.items()):
            for slot, value in enumerate(params):
                if value is not IN and value is not OUT:
                    continue
                shown = "rel/%s-%d" % (method, slot)
                args = [shown if i == slot else doc if p is IN else self.path("%s-%d.out" % (method, i)) if p is OUT
                        else p for i, p in enumerate(params)]
                with self.subTest(method, slot=slot):
                    text, num = s.error(cls_id, method, *args, timeout=30)
                    self.assertEqual(text, "The path %s is relative: it does not say which folder it is in" % shown)
                    self.assertEqual(num, 0x80092FFB)
        self.assertEqual(os.listdir(os.path.join(start, "rel")), ["doc.txt"])
        self.assertEqual([name for name in os.listdir(self.path("")) if name.endswith(".out")], [])
        self.still_answers(s)

    def test_a_data_file_cut_short_during_the_check_is_a_read_error(self):
        detached = self.s.value(self.m, "signBB", self.data64, self.signer, 1)
        big = self.path("big.bin")
        with open(big, "wb") as f:
            f.truncate(1 << 30)
        # A sparse file large enough to take a while to digest; a whole check fails (the signature
        # is over other data), but not as a short read.
        whole = self.s.call(self.m, "checkSignatureFB", big, detached, False, timeout=300)
        self.assertEqual(whole["type"], 11, whole)
        self.assertNotEqual(whole["error_num"], READ_SHORT, whole)
        # The file is cut once the host has it mapped and has read into it, whatever the machine's
        # speed; should the check end before the cut (the poller not scheduled meanwhile), again.
        outcomes = []
        for _ in range(3):
            with open(big, "wb") as f:
                f.truncate(1 << 30)
            done = threading.Event()
            cut = threading.Thread(target=cut_once_read, args=(self.s.h.proc.pid, big, done))
            cut.start()
            try:
                reply = self.s.call(self.m, "checkSignatureFB", big, detached, False, timeout=300)
            finally:
                done.set()
                cut.join()
            outcomes.append((reply.get("type"), reply.get("error_num")))
            if outcomes[-1] == (11, READ_SHORT):
                break
        self.assertEqual(outcomes[-1], (11, READ_SHORT), outcomes)
        self.still_answers()


USER = 1000


class OutputsAsUser(CryptoTestCase):
    """plover run as an ordinary user, as a browser runs it, with the page's permission given: every
    writing method with every other name of a folder libraries load from, and a listed folder not
    made yet, is refused and leaves that folder as it was."""

    def setUp(self):
        super().setUp()
        os.chmod(self.work, 0o755)
        listed = pnm.nm.library_folder_names(self, self.work)
        # signEx's document, a second name of a file in the listed folder.
        self.head, self.tail, self.hole = b"%PDF-1.7 head\n", b"\ntail %%EOF\n", 8192
        with open(os.path.join(self.libs, "doc.so"), "wb") as f:
            f.write(self.head + b"<" + b" " * self.hole + b">" + self.tail)
        os.link(os.path.join(self.libs, "doc.so"), self.path("doc.pdf"))
        self.write("doc.txt", DATA)
        subprocess.run(["chown", "-R", "%d:%d" % (USER, USER), self.work], check=True)
        self.s = Session(self, self.home, permission=True, env=listed, command=pnm.nm.as_user(USER, [PLOVER]))
        self.m = self.s.manager()["cls_id"]
        self.cert = self.s.certificate(self.pki, "2012-256")["cls_id"]
        self.signer = {"cls_id": self.cert}

    def test_the_hosts_installed_folder_and_manifest_folders_are_refused(self):
        # Laid out as install.sh --user lays the hosts out: a page never replaces a host or the
        # library beside it, nor a manifest naming them, nor makes a manifest folder.
        home = self.path("home")
        installed = os.path.join(home, ".local", "lib", "tandril")
        manifests = os.path.join(home, ".config", "google-chrome", "NativeMessagingHosts")
        for folder in (installed, manifests):
            os.makedirs(folder)
        for name in ("plover", "libmarten.so"):
            with open(os.path.join(installed, name), "wb") as f:
                f.write(b"\x7fELF installed " + name.encode())
        with open(os.path.join(manifests, "org.tandril.plover.json"), "w") as f:
            f.write('{"name": "org.tandril.plover"}\n')
        subprocess.run(["chown", "-R", "%d:%d" % (USER, USER), home], check=True)
        # (The host keeps its own caches in the home folder: only the installed and manifest
        # folders are compared.)
        kept = [os.path.join(home, ".local"), os.path.join(home, ".config", "google-chrome")]
        before = [pnm.nm.tree_state(folder) for folder in kept]
        env = dict(pnm.nm.library_dirs(self.libs), HOME=home)
        s = Session(self, self.home, permission=True, env=env, command=pnm.nm.as_user(USER, [PLOVER]))
        m = s.manager()["cls_id"]
        cert = s.certificate(self.pki, "2012-256")["cls_id"]
        elf = s.value(m, "signBB", base64.b64encode(b"\x7fELF page").decode(), {"cls_id": cert}, 1,
                      properties={"IncludeData": True})
        outs = [os.path.join(installed, "plover"), os.path.join(installed, "libmarten.so"),
                os.path.join(installed, "libnew.so"), os.path.join(manifests, "org.tandril.plover.json"),
                os.path.join(home, ".mozilla", "native-messaging-hosts")]
        writers = [
            ("getDataFromSignatureFB", lambda out: (m, "getDataFromSignatureFB", elf, out)),
            ("signFF", lambda out: (m, "signFF", self.path("doc.txt"), out, {"cls_id": cert}, 1)),
            ("doExportFile", lambda out: (cert, "doExportFile", out)),
        ]
        for writer, params in writers:
            for out in outs:
                with self.subTest(writer=writer, out=out):
                    reply = s.call(*params(out), timeout=30)
                    self.assertEqual((reply["type"], reply.get("error_num")), (11, LIBRARY_FOLDER), reply)
                    self.assertIn("folder libraries are loaded from", reply["error_descr"])
        self.assertEqual([pnm.nm.tree_state(folder) for folder in kept], before)
        self.assertFalse(os.path.lexists(os.path.join(home, ".mozilla")))

    def test_every_path_form_through_every_writing_method_is_refused(self):
        libs_before = pnm.nm.tree_state(self.libs)
        doc_before = self.read("doc.pdf")
        elf = self.s.value(self.m, "signBB", base64.b64encode(b"\x7fELF page").decode(), self.signer, 1,
                           properties={"IncludeData": True})
        forms = [
            ("a link, then a missing folder", self.path("to-libs/newsub/x.so")),
            # ".." after a link, to a library there (the ".." of a file not there yet is read as text:
            # the file beside the link, which the question names).
            ("a link's '..'", self.path("to-below/../real.so")),
            ("/proc/self/root", "/proc/self/root" + os.path.realpath(self.libs) + "/x.so"),
            ("a listed folder not made yet", self.later),
            ("below a listed folder not made yet", os.path.join(self.later, "x.so")),
            ("a folder on the way to one not made yet", self.path("later")),
            ("a listed folder not made yet, in a folder there", self.absent),
        ]
        writers = [
            ("getDataFromSignatureFB", lambda out: (self.m, "getDataFromSignatureFB", elf, out)),
            ("signFF", lambda out: (self.m, "signFF", self.path("doc.txt"), out, self.signer, 1)),
            ("doExportFile", lambda out: (self.cert, "doExportFile", out)),
        ]
        for writer, params in writers:
            for form, out in forms:
                with self.subTest(writer=writer, form=form):
                    reply = self.s.call(*params(out), timeout=30)
                    self.assertEqual((reply["type"], reply.get("error_num")), (11, LIBRARY_FOLDER), reply)
                    self.assertIn("folder libraries are loaded from", reply["error_descr"])
        # signEx changes its document in place: never through a second name of a library's file.
        start2 = len(self.head) + self.hole + 2
        for form, doc in [("a hard link", self.path("doc.pdf")),
                          ("/proc/self/root", "/proc/self/root" + os.path.realpath(self.libs) + "/doc.so")]:
            with self.subTest(writer="signEx", form=form):
                reply = self.s.call(self.m, "signEx", doc, 0, len(self.head) + 1, start2 - 1, len(self.tail) + 1,
                                    len(self.head) + 1, self.signer, timeout=30)
                self.assertEqual((reply["type"], reply.get("error_num")), (11, LIBRARY_FOLDER), reply)
        self.assertEqual(pnm.nm.tree_state(self.libs), libs_before)
        self.assertEqual(self.read("doc.pdf"), doc_before)
        self.assertFalse(os.path.lexists(self.path("later")))
        self.assertFalse(os.path.lexists(self.absent))
        self.assertFalse(os.path.lexists(self.path("x.so")))
        # Beside them a file is written as before, by the user.
        self.assertIsNone(self.s.value(self.m, "getDataFromSignatureFB", elf, self.path("x.so")))
        self.assertEqual(os.stat(self.path("x.so")).st_uid, USER)


EN_TITLE = "Tandril 8. Cryptography Extension"


class WholeOutputs(CryptoTestCase):
    """plover run as an ordinary user, its output whole or failed with the writer's reason after
    "Runtime error": a file in a folder the user makes no entry in, rewritten in place with content
    larger than its whole disk (a 1 MiB tmpfs in plover's private mount namespace), keeps its old
    content; a read-only file is refused; a write past the file-size limit fails, names nothing,
    and plover answers on."""

    def setUp(self):
        super().setUp()
        pnm.nm.require_root(pnm.nm.NEEDS_ROOT_USER)
        os.chmod(self.work, 0o755)
        self.disk = self.path("disk")
        os.makedirs(self.disk)
        subprocess.run(["chown", "-R", "%d:%d" % (USER, USER), self.work], check=True)

    def session(self, wrap):
        s = Session(self, self.home, permission=True, command=wrap(pnm.nm.as_user(USER, [PLOVER])))
        self.m = s.manager()["cls_id"]
        self.signer = {"cls_id": s.certificate(self.pki, "2012-256")["cls_id"]}
        return s

    def attached(self, s, content):
        return s.value(self.m, "signBB", base64.b64encode(content).decode(), self.signer, 1,
                       properties={"IncludeData": True})

    def test_content_larger_than_the_disk_leaves_the_old_file(self):
        def small_disk(argv):
            return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                    'mount -t tmpfs -o mode=0777,size=1m full "$1" && shift && exec "$@"', "sh", self.disk] + argv
        s = self.session(small_disk)
        view = "/proc/%d/root%s" % (s.h.proc.pid, self.disk)
        os.mkdir(os.path.join(view, "locked"))
        target = os.path.join(view, "locked", "out.bin")
        old = os.urandom(600 * 1024)
        with open(target, "wb") as f:
            f.write(old)
        os.chown(target, USER, USER)
        os.chmod(os.path.join(view, "locked"), 0o555)  # root's: the user makes no entry in it
        big = self.attached(s, os.urandom(1536 * 1024))
        text, _ = s.error(self.m, "getDataFromSignatureFB", big, os.path.join(self.disk, "locked", "out.bin"))
        self.assertTrue(text.startswith("Runtime error: "), text)
        self.assertIn("No space left on device", text)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(os.listdir(os.path.join(view, "locked")), ["out.bin"])
        # What fits is written in place.
        self.assertIsNone(s.value(self.m, "getDataFromSignatureFB", self.attached(s, DATA),
                                  os.path.join(self.disk, "locked", "out.bin")))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), DATA)
        # A read-only file of the user's is refused with the reason after the object's text.
        readonly = os.path.join(view, "readonly.bin")
        with open(readonly, "wb") as f:
            f.write(b"kept")
        os.chown(readonly, USER, USER)
        os.chmod(readonly, 0o444)
        text, _ = s.error(self.m, "getDataFromSignatureFB", self.attached(s, DATA),
                          os.path.join(self.disk, "readonly.bin"))
        self.assertTrue(text.startswith("Runtime error: "), text)
        self.assertIn("read-only", text)
        with open(readonly, "rb") as f:
            self.assertEqual(f.read(), b"kept")

    def test_a_write_past_the_file_size_limit_fails_and_plover_answers_on(self):
        s = self.session(lambda argv: ["prlimit", "--fsize=%d" % (256 * 1024), "--"] + argv)
        big = self.attached(s, os.urandom(512 * 1024))
        for name in ("new.bin", "old.bin"):
            with self.subTest(name):
                target = self.path(name)
                if name == "old.bin":
                    self.write(name, b"old contents")
                    os.chown(target, USER, USER)
                text, _ = s.error(self.m, "getDataFromSignatureFB", big, target)
                self.assertTrue(text.startswith("Runtime error: "), text)
                self.assertIn("File too large", text)
                self.assertEqual(sorted(n for n in os.listdir(self.work) if "new.bin" in n or "old.bin" in n),
                                 ["old.bin"] if name == "old.bin" else [])
                if name == "old.bin":
                    self.assertEqual(self.read(name), b"old contents")
        self.assertIsNone(s.value(self.m, "getDataFromSignatureFB", self.attached(s, DATA), self.path("new.bin")))
        self.assertEqual(self.read("new.bin"), DATA)


class EachCallItsFolder(xdisplay.ClassDisplay, CryptoTestCase):
    """The folder judged before a question serves that call only: after a call that got a No or
    failed, the folder it named is renamed and another made in its place, and the next call's Yes
    writes at the path it names, never into the renamed folder."""

    def asked(self, s, keys, *params):
        return pnm.nm.answered_call(self, lambda: s.call(self.m, "getDataFromSignatureFB", *params, ask=True),
                                    lambda: self.display.answer(EN_TITLE, keys), 60)

    def test_a_no_or_a_failure_leaves_nothing_for_the_next_call(self):
        s = Session(self, self.home, permission=True, display=self.display)
        self.m = s.manager()["cls_id"]
        signer = {"cls_id": s.certificate(self.pki, "2012-256")["cls_id"]}
        signed = s.value(self.m, "signBB", base64.b64encode(DATA).decode(), signer, 1,
                         properties={"IncludeData": True})
        broken = base64.b64encode(b"not a signature").decode()
        cases = [("a No", "alt+n", signed, (3, None)), ("a failure", "alt+y", broken, None)]
        for name, keys, first, first_reply in cases:
            with self.subTest(name):
                folder, old = self.path(name + "/out"), self.path(name + "/old")
                os.makedirs(folder)
                reply = self.asked(s, keys, first, os.path.join(folder, "data.bin"))
                if first_reply:
                    self.assertEqual((reply["type"], reply.get("retVal")), first_reply, reply)
                else:
                    self.assertEqual(reply["type"], 11, reply)
                os.rename(folder, old)
                os.makedirs(folder)
                reply = self.asked(s, "alt+y", signed, os.path.join(folder, "data.bin"))
                self.assertEqual((reply["type"], reply.get("retVal")), (3, None), reply)
                with open(os.path.join(folder, "data.bin"), "rb") as f:
                    self.assertEqual(f.read(), DATA)
                self.assertEqual(os.listdir(old), [])


def resident_in_mapping(pid, path):
    """The kB of `path` the process holds resident through its mappings of it (0 when unmapped)."""
    total, inside = 0, False
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                fields = line.split()
                if not fields:
                    continue
                if "-" in fields[0] and not fields[0].endswith(":"):
                    inside = fields[-1] == path
                elif inside and fields[0] == "Rss:":
                    total += int(fields[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return total


def cut_once_read(pid, path, done):
    """Cuts `path` to one page once the process has read into its mapping of it; gives up when
    `done` is set."""
    path = os.path.realpath(path)
    while not done.is_set():
        if resident_in_mapping(pid, path) > 0:
            os.truncate(path, 4096)
            return
        time.sleep(0.001)

if __name__ == "__main__":
    unittest.main()

"""What a page reaches through plover's stores and files, tried as a page would through the shipped
plover: certificate stores change only after a question that names the certificate and the store;
signEx signs bytes and says it changes the file; only regular files are read, without waiting; the
question names the resolved path that is then used and fits on the screen. Questions are read
through the accessibility bus."""
import base64
import hashlib
import os
import re
import unittest

import xdisplay
from crypto_session import Session, unbase64, verify_cms
from test_crypto_signing import DATA, CryptoTestCase

EN_TITLE = "Tandril 8. Cryptography Extension"
NOT_REGULAR = 0x80092FD9
SIZE_UNKNOWN = 0x80092FFD
PROTECTED = 0x80092FDA
INVALID_PARAMETER = 87
SCREEN_WIDTH = 1024  # the display's width (xdisplay.Display)


class PageCase(xdisplay.ClassDisplay, CryptoTestCase):
    # The accessibility bridge on (the questions are read through it), English buttons for alt+y/n.
    session_env = {"NO_AT_BRIDGE": "0", "GDK_BACKEND": "x11", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
                   "LANGUAGE": ""}

    def setUp(self):
        super().setUp()
        self.s = Session(self, self.home, display=self.display, env=self.session_env)
        self.m = self.s.manager()["cls_id"]

    def asked(self, keys, cls_id, method, *params, question):
        """The reply of a call asked without the page's permission, after the question, which must
        be the whole text `question`, is answered with `keys`; also the question window's width."""
        seen = {}

        def answer():
            self.assertIn(question, self.display.dialog_labels(self.s.h.proc.pid, question))
            wid = self.display.wait_window(EN_TITLE)
            geometry = self.display.xdotool("getwindowgeometry", wid).stdout
            seen["width"] = int(re.search(r"Geometry: (\d+)x", geometry).group(1))
            self.display.answer(EN_TITLE, keys)

        reply = xdisplay.nm.answered_call(self, lambda: self.s.call(cls_id, method, *params, ask=True), answer, 120)
        return reply, seen["width"]

    def declined(self, reply):
        self.assertEqual((reply["type"], reply["retVal"]), (3, None), reply)


class StoreChanges(PageCase):
    def subjects(self, kind, location):
        store = self.s.value(self.m, "getCertStore", kind, location)["cls_id"]
        return sorted(c["properties"]["Thumbprint"] for c in self.s.value(store, "getAllCertificates"))

    def thumbprint(self, name):
        return base64.b64encode(hashlib.sha1(self.pki.der(name)).digest()).decode()

    def question_name(self, name):
        return "C=RU, O=Tandril Test, CN=Leaf %s (SHA-1 %s)" % (name, hashlib.sha1(self.pki.der(name)).hexdigest().upper())

    def test_nothing_changes_without_a_yes(self):
        page_cert = self.s.certificate(self.pki, "2012-256")["cls_id"]
        roots, mine = self.subjects(4, 0), self.subjects(1, 0)
        self.assertIn(self.thumbprint("2012-256"), mine)
        # No display at all: nobody can say yes, so nothing changes and the page is told it was declined.
        quiet = Session(self, self.home)
        qm = quiet.manager()["cls_id"]
        cert = quiet.certificate(self.pki, "2012-256")["cls_id"]
        for kind, method in ((4, "importCertificate"), (1, "deleteCertificate")):
            store = quiet.value(qm, "getCertStore", kind, 0)["cls_id"]
            reply = quiet.call(store, method, {"cls_id": cert})
            self.declined(reply)
        self.assertEqual((self.subjects(4, 0), self.subjects(1, 0)), (roots, mine))

        root_store = self.s.value(self.m, "getCertStore", 4, 0)["cls_id"]
        add = "Do you want to add the certificate %s to the certificate store CurrentUser\\Root?" % (
            self.question_name("2012-256"))
        reply, width = self.asked("alt+n", root_store, "importCertificate", {"cls_id": page_cert}, question=add)
        self.declined(reply)
        self.assertLessEqual(width, SCREEN_WIDTH)
        self.assertEqual(self.subjects(4, 0), roots)
        reply, _ = self.asked("alt+y", root_store, "importCertificate", {"cls_id": page_cert}, question=add)
        self.assertEqual((reply["type"], reply["retVal"]), (3, None), reply)
        self.assertEqual(self.subjects(4, 0), sorted(roots + [self.thumbprint("2012-256")]))

        my_store = self.s.value(self.m, "getCertStore", 1, 0)["cls_id"]
        delete = "Do you want to delete the certificate %s from the certificate store CurrentUser\\My?" % (
            self.question_name("2012-256"))
        reply, _ = self.asked("Escape", my_store, "deleteCertificate", {"cls_id": page_cert}, question=delete)
        self.declined(reply)
        self.assertEqual(self.subjects(1, 0), mine)
        reply, _ = self.asked("alt+y", my_store, "deleteCertificate", {"cls_id": page_cert}, question=delete)
        self.assertEqual((reply["type"], reply["retVal"]), (3, None), reply)
        self.assertNotIn(self.thumbprint("2012-256"), self.subjects(1, 0))

    def test_the_pages_permission_skips_the_question_as_for_files(self):
        s = Session(self, self.home, permission=True)
        m = s.manager()["cls_id"]
        cert = s.certificate(self.pki, "2012-512")["cls_id"]
        store = s.value(m, "getCertStore", 4, 0)["cls_id"]
        self.assertIsNone(s.value(store, "importCertificate", {"cls_id": cert}))
        self.assertIn(self.thumbprint("2012-512"), self.subjects(4, 0))
        self.assertIsNone(s.value(store, "deleteCertificate", {"cls_id": cert}))
        self.assertNotIn(self.thumbprint("2012-512"), self.subjects(4, 0))


class Files(PageCase):
    def setUp(self):
        super().setUp()
        self.signer = {"cls_id": self.s.certificate(self.pki, "2012-256")["cls_id"]}
        # A page with the extension's permission: no question, so only the file's own checks speak.
        self.p = Session(self, self.home, permission=True)
        self.pm = self.p.manager()["cls_id"]
        self.psigner = {"cls_id": self.p.certificate(self.pki, "2012-256")["cls_id"]}

    def test_the_folder_the_question_named_is_the_one_written(self):
        # Another account that may write in a folder on the way swaps the named folder for a link
        # to the user's private folder while the question is open: the Yes writes where it named.
        shared, private, moved = self.path("shared"), self.path("private"), self.path("moved")
        os.makedirs(os.path.join(shared, "notes"))
        os.makedirs(private)
        own = self.write("private/notes.txt", b"the user's own")
        out = os.path.join(shared, "notes", "notes.txt")
        signed = self.s.value(self.m, "signBB", base64.b64encode(DATA).decode(), self.signer, 1,
                              properties={"IncludeData": True})

        def answer():
            self.display.wait_window(EN_TITLE)
            os.rename(os.path.join(shared, "notes"), moved)
            os.symlink(private, os.path.join(shared, "notes"))
            self.display.answer(EN_TITLE, "alt+y")

        reply = xdisplay.nm.answered_call(
            self, lambda: self.s.call(self.m, "getDataFromSignatureFB", signed, out, ask=True), answer, 120)
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(self.read("private/notes.txt"), b"the user's own", own)
        self.assertEqual(self.read("moved/notes.txt"), DATA)

    def test_signex_needs_bytes_and_says_it_changes_the_file(self):
        doc = self.write("doc.pdf", b"%PDF head<" + b" " * 4096 + b">tail")
        before = self.read("doc.pdf")
        # Both ranges empty: nothing to sign, so nothing is written, wherever the page points.
        self.assertEqual(self.p.error(self.pm, "signEx", doc, 0, 0, 0, 0, 10, self.psigner),
                         ("Runtime error", INVALID_PARAMETER))
        self.assertEqual(self.read("doc.pdf"), before)
        question = ("Generate a digital signature for the file %s using your private key? The signature will be "
                    "written into this file, and the file will be changed." % os.path.realpath(doc))
        reply, _ = self.asked("alt+n", self.m, "signEx", doc, 0, 10, 4106, 5, 10, self.signer, question=question)
        self.declined(reply)
        self.assertEqual(self.read("doc.pdf"), before)

    def test_only_regular_files_are_read(self):
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        # A file of the kernel's own file systems calls itself regular and empty: it lies in a
        # protected place, refused as such once opened.
        cases = [("/dev/zero", NOT_REGULAR, "Runtime error"), (fifo, NOT_REGULAR, "Runtime error"),
                 (self.work, NOT_REGULAR, "Runtime error"),
                 # Named as the kernel holds it open: the host's own process by its number.
                 ("/proc/self/environ", PROTECTED, "Runtime error: /proc is a protected place, which no page reads, "
                                                   "writes, moves, deletes or lists: /proc/%d/environ" % self.p.h.proc.pid)]
        for path, code, text in cases:
            with self.subTest(path):
                # A FIFO with no writer must not hold the host: the answer comes at once.
                for reply in (self.p.error(self.pm, "signBF", path, self.psigner, 1, timeout=20),
                              self.p.error(self.pm, "checkSignatureF", path, False, timeout=20)):
                    self.assertEqual(reply, (text, code))
        self.assertEqual(self.p.error(0, "ctorCertificateFile", fifo, 80320, timeout=20)[0], "Invalid certificate")
        self.assertEqual(self.p.error(self.pm, "signEx", fifo, 0, 1, 0, 0, 0, self.psigner, timeout=20),
                         ("Runtime error", NOT_REGULAR))
        # The host still answers.
        self.assertEqual(self.p.value(0, "ctorCertificateFile", self.pki.path("root.pem"), 80320)["cls_name"],
                         "CryptoCert")

    def test_the_question_names_the_resolved_file_and_fits_the_screen(self):
        self.write("secret.txt", DATA)
        os.makedirs(self.path("docs"))
        raw = self.path("docs") + "/" + "./" * 1900 + "../secret.txt"
        used = os.path.realpath(self.path("secret.txt"))
        question = "Do you want to generate a digital signature for the file %s using your private key?" % used
        reply, width = self.asked("alt+y", self.m, "signBF", raw, self.signer, 1, question=question)
        self.assertEqual(reply["type"], 3, reply)
        self.assertLessEqual(width, SCREEN_WIDTH)
        # Signed what the question named: the detached signature verifies over secret.txt's bytes.
        self.assertEqual(verify_cms(self.pki, self.work, unbase64(reply["retVal"]), DATA), DATA)

        # A path that is long for real is shown by its start and its own name.
        deep = self.work
        for i in range(40):
            deep = os.path.join(deep, "folder-%02d-with-a-rather-long-name" % i)
        os.makedirs(deep)
        # Its own name has no place to break a line at.
        target = os.path.join(deep, "contract-" + "x" * 200 + ".txt")
        with open(target, "wb") as f:
            f.write(DATA)
        real = os.path.realpath(target)
        shown = real[:53] + "\u2026" + real[-106:]
        question = "Do you want to generate a digital signature for the file %s using your private key?" % shown
        reply, width = self.asked("alt+n", self.m, "signBF", target, self.signer, 1, question=question)
        self.declined(reply)
        self.assertLessEqual(width, SCREEN_WIDTH)


if __name__ == "__main__":
    unittest.main()

"""libmarten through martenhost run as an ordinary user (uid 1000), as a browser runs it: every
method that writes a file a page names (the request file, the exported key, the component's log)
with every other name of a folder libraries load from, and a listed folder not made yet, is refused
and leaves that folder as it was."""
import os
import shutil
import subprocess
import unittest

import ahnm
import marten_pki
from marten_pki import INTERMEDIATE_X500, SERIALS, spaced

USER = 1000
PKI = None
PKI_DIR = None
REQUEST = "CertAttrs:{<2.5.4.3=Запрос>}\r\ndwKeyUsage:{128}\r\n"
KEY_REFUSED = "Ошибка при открытии файла ключа."
REQUEST_REFUSED = "Дополнительный криптографический функционал : Ошибка доступа к файлу"
LOG_REFUSED = "a page-named file is never written into a folder libraries are loaded from"


def setUpModule():
    global PKI, PKI_DIR
    PKI_DIR = ahnm.nm.workdir("marten-pki-")
    PKI = marten_pki.Pki(PKI_DIR)


def tearDownModule():
    shutil.rmtree(PKI_DIR, True)


class LibraryPaths(unittest.TestCase):
    def setUp(self):
        self.work = ahnm.nm.workdir("marten-library-paths-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        w = self.work
        listed = ahnm.nm.library_folder_names(self, w)
        home = PKI.copy_home(w)
        subprocess.run(["chown", "-R", "%d:%d" % (USER, USER), w], check=True)
        self.m = marten_pki.MartenSession(self, home, env=listed, user=USER)
        r = self.m.bind(80)
        self.assertEqual(r["type"], 3, r)
        self.m.ext("CreateContainer", "request", 0)

    # Each writer writes to `out` and says whether it was refused with its own refusal.

    def export_key(self, out):
        r = self.m.call("ExportKey", spaced(SERIALS["2012-256"]), INTERMEDIATE_X500, out, 0)
        self.assertEqual(r["type"], 3, r)
        return self.m.errors() == [KEY_REFUSED]

    def request(self, out):
        r = self.m.call("CreateRequestCertificate", REQUEST, "request", out, 0)
        refused = self.m.errors() == [REQUEST_REFUSED]
        self.assertEqual(r["type"], 11 if refused else 3, r)
        return refused

    def set_log(self, out):
        self.assertEqual(self.m.call("SetLog", out)["type"], 3)
        errors = self.m.errors()
        # A call that logs a line, were the log taken.
        self.m.call("PKCS11GetTokenInfo", "rutoken:x")
        self.m.errors()
        self.m.call("SetLog", "")
        return len(errors) == 1 and LOG_REFUSED in errors[0]

    def test_every_path_form_through_every_writing_method_is_refused(self):
        w = self.work
        libs_before = ahnm.nm.tree_state(self.libs)
        proc_root = "/proc/self/root" + os.path.realpath(self.libs)
        forms = [
            ("a link, then a missing folder", lambda name: os.path.join(w, "to-libs", "newsub", name)),
            ("/proc/self/root", lambda name: os.path.join(proc_root, name)),
            ("a listed folder not made yet", lambda name: self.later),
            ("below a listed folder not made yet", lambda name: os.path.join(self.later, name)),
            ("a folder on the way to one not made yet", lambda name: os.path.join(w, "later")),
            ("a listed folder not made yet, in a folder there", lambda name: self.absent),
        ]
        for writer, write in [("ExportKey", self.export_key), ("CreateRequestCertificate", self.request),
                              ("SetLog", self.set_log)]:
            for form, out in forms:
                with self.subTest(writer=writer, form=form):
                    self.assertTrue(write(out(writer + ".so")))
                    self.assertEqual(ahnm.nm.tree_state(self.libs), libs_before)
        self.assertFalse(os.path.lexists(os.path.join(w, "later")))
        self.assertFalse(os.path.lexists(self.absent))
        # A second name of a library: not a key nor a request, so never replaced; not the
        # component's own log, so never appended to.
        hard = os.path.join(w, "hard.so")
        self.assertTrue(self.export_key(hard))
        self.assertTrue(self.request(hard))
        self.set_log(hard)
        self.assertEqual(ahnm.nm.tree_state(self.libs), libs_before)
        # ".." after a link: the log takes it as the system does, and refuses; the key and the
        # request read it as text, as their questions name the file, and write beside the link.
        self.assertTrue(self.set_log(os.path.join(w, "to-below", "..", "log.so")))
        self.assertFalse(self.export_key(os.path.join(w, "to-below", "..", "key.so")))
        self.assertFalse(self.request(os.path.join(w, "to-below", "..", "request.so")))
        self.assertEqual(ahnm.nm.tree_state(self.libs), libs_before)
        self.assertEqual(sorted(n for n in os.listdir(w) if n.endswith(".so")), ["hard.so", "key.so", "request.so"])
        self.assertEqual(os.stat(os.path.join(w, "key.so")).st_uid, USER)


if __name__ == "__main__":
    unittest.main()

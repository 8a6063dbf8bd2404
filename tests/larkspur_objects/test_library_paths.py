"""What a page can never do through larkspur, run as an ordinary user (uid 1000) as a browser runs
it, with every question answered Yes: make or change a file in a folder page-named libraries load
from, by any name that reaches that folder or a folder on its way. And a second account that swaps
a folder while the question is open never gets the write moved somewhere else."""
import base64
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from objects_lib import LARKSPUR, ObjectsCase, nm  # noqa: E402

USER = 1000
REFUSED = "folder libraries are loaded from"


def as_user(uid):
    return nm.as_user(uid, [LARKSPUR])


tree_state = nm.tree_state


class LibraryPaths(ObjectsCase):
    work_prefix = "library-paths-"

    def setUp(self):
        super().setUp()
        os.chmod(self.work, 0o755)
        w = self.work
        listed = nm.library_folder_names(self, w)
        self.evil = os.path.join(w, "evil.so")
        with open(self.evil, "wb") as f:
            f.write(b"\x7fELF page")
        os.makedirs(os.path.join(w, "pagedir"))
        with open(os.path.join(w, "pagedir", "x.so"), "wb") as f:
            f.write(b"\x7fELF page")
        subprocess.run(["chown", "-R", "%d:%d" % (USER, USER), w], check=True)
        self.env = self.host_env()
        self.env.update(listed)

    def user_host(self):
        h = nm.Host(as_user(USER), display=self.xvfb.display, env=self.env, cwd=self.work)
        self.addCleanup(h.__exit__, None, None, None)
        # A server that is never reached: every case is refused before any request.
        self.start(h, context=True, url="http://127.0.0.1:9/app/ru_RU/")
        return h

    def stream(self, h, path, disposition, access):
        msg = {"type": 4, "create": "FileStream", "query_id": 3, "context": dict(nm.PERMISSION_CONTEXT),
               "params": [0, path, disposition, access, 0]}
        return h.request(msg, timeout=20)

    def test_every_path_form_through_every_writing_method_is_refused(self):
        w = self.work
        libs_before = tree_state(self.libs)
        proc_root = "/proc/self/root" + self.libs
        calls = [
            ("copyFile", [self.evil, os.path.join(w, "to-libs", "newsub", "x.so")]),
            ("copyFile", [self.evil, os.path.join(w, "to-below", "deeper", "..", "x.so")]),
            ("copyFile", [self.evil, proc_root + "/x.so"]),
            ("copyFile", [self.evil, self.later]),
            ("copyFile", [self.evil, os.path.join(w, "later")]),
            ("moveFile", [self.evil, os.path.join(w, "to-below", "deeper", "..", "x.so")]),
            ("moveFile", [os.path.join(w, "pagedir"), self.later]),
            ("moveFile", [os.path.join(w, "pagedir"), os.path.join(w, "later")]),
            # The listed folder moved away (then the page's own folder would take its name).
            ("moveFile", [self.libs, os.path.join(w, "old-libs")]),
            ("createDirectory", [os.path.join(w, "to-libs", "newsub")]),
            ("createDirectory", [self.later]),
            ("createDirectory", [os.path.join(w, "later", "other")]),
            ("createDirectory", [proc_root + "/newsub"]),
            ("getFiles", ["newsub/evil.so\bfile1", os.path.join(w, "to-libs")]),
            ("getFiles", ["../evil.so\bfile1", os.path.join(w, "to-below", "deeper")]),
            ("getFiles", [os.path.join(self.later, "evil.so") + "\bfile1", ""]),
            ("saveDocument", ["doc", os.path.join(w, "to-libs", "newsub", "evil.so"), ""]),
            ("saveDocument", ["doc", os.path.join(w, "later", "evil.so"), ""]),
        ]
        h = self.user_host()

        def assert_refused(reply, path):
            self.assertEqual(reply["type"], 11, reply)
            if path.startswith(proc_root):
                # The kernel's links are refused as they read, wherever they lead.
                self.assertEqual(reply["error_descr"], "/proc is a protected place, which no page reads, writes, "
                                                       "moves, deletes or lists: " + path)
            else:
                self.assertIn(REFUSED, reply["error_descr"])

        for method, params in calls:
            with self.subTest(method=method, params=params):
                reply = self.call(h, method, params, context=True, timeout=20)
                assert_refused(reply, params[-1] if method != "getFiles" else params[1])
        streams = [
            (os.path.join(w, "to-below", "deeper", "..", "x.so"), 0, 2),
            (os.path.join(w, "to-libs", "x.so"), 1, 3),
            (proc_root + "/real.so", 3, 3),
            (self.later, 0, 2),
        ]
        for path, disposition, access in streams:
            with self.subTest(stream=path):
                reply = self.stream(h, path, disposition, access)
                assert_refused(reply, path)
        # A second name of a library elsewhere: written in place it would change the library, so
        # it is refused; replaced whole it is written beside and renamed over the second name,
        # and the library stays as it was (checked below).
        for disposition, access in [(2, 3), (2, 2), (0, 2), (4, 3)]:
            with self.subTest(hard_link=(disposition, access)):
                reply = self.stream(h, os.path.join(w, "hard.so"), disposition, access)
                replaced = disposition in (0, 4)
                self.assertEqual(reply["type"], 5 if replaced else 11, reply)
                if replaced:
                    self.assertEqual(self.call(h, "close", [], cls_id=reply["cls_id"])["type"], 3)
        self.assertEqual(h.wait(), 0)
        self.assertEqual(tree_state(self.libs), libs_before)
        self.assertFalse(os.path.lexists(os.path.join(w, "later")))
        self.assertFalse(os.path.lexists(os.path.join(w, "x.so")))
        self.assertFalse(os.path.lexists(os.path.join(w, "old-libs")))

    def test_the_hosts_the_manifests_and_the_loaders_folders_are_refused(self):
        # As install.sh --user lays the hosts out, with LD_LIBRARY_PATH naming a folder of the
        # user's: the hosts' folder, the browsers' manifest folders (one made, one not yet) and
        # the LD_LIBRARY_PATH folder are code folders like the listed ones.
        w = self.work
        home = os.path.join(w, "home")
        installed = os.path.join(home, ".local", "lib", "tandril")
        manifests = os.path.join(home, ".config", "chromium", "NativeMessagingHosts")
        later_manifests = os.path.join(home, ".mozilla", "native-messaging-hosts")
        searched = os.path.join(w, "searched")
        for folder in (installed, manifests, searched):
            os.makedirs(folder)
        for name in ("plover", "martenhost", "libmarten.so"):
            with open(os.path.join(installed, name), "wb") as f:
                f.write(b"\x7fELF installed " + name.encode())
        with open(os.path.join(manifests, "org.tandril.plover.json"), "w") as f:
            f.write('{"name": "org.tandril.plover", "path": "%s"}\n' % os.path.join(installed, "plover"))
        subprocess.run(["chown", "-R", "%d:%d" % (USER, USER), home, searched], check=True)
        self.env.update(HOME=home, LD_LIBRARY_PATH=searched)
        before = (tree_state(home), tree_state(searched))
        h = self.user_host()
        calls = [
            ("copyFile", [self.evil, os.path.join(installed, "libmarten.so")]),
            ("copyFile", [self.evil, os.path.join(installed, "plover")]),
            ("copyFile", [self.evil, os.path.join(installed, "libnew.so")]),
            ("moveFile", [self.evil, os.path.join(installed, "martenhost")]),
            ("moveFile", [installed, os.path.join(w, "old-install")]),
            ("copyFile", [self.evil, os.path.join(manifests, "org.tandril.plover.json")]),
            ("copyFile", [self.evil, os.path.join(manifests, "org.tandril.other.json")]),
            ("createDirectory", [later_manifests]),
            ("copyFile", [self.evil, os.path.join(searched, "librtpkcs11ecp.so")]),
            ("createDirectory", [os.path.join(searched, "sub")]),
        ]
        for method, params in calls:
            with self.subTest(method=method, params=params):
                reply = self.call(h, method, params, context=True, timeout=20)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn(REFUSED, reply["error_descr"])
        for path, disposition, access in [(os.path.join(installed, "plover"), 2, 3),
                                          (os.path.join(installed, "libmarten.so"), 4, 3),
                                          (os.path.join(manifests, "org.tandril.martenhost.json"), 1, 3),
                                          (os.path.join(searched, "libjcPKCS11-2.so"), 1, 3)]:
            with self.subTest(stream=path, disposition=disposition):
                reply = self.stream(h, path, disposition, access)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn(REFUSED, reply["error_descr"])
        self.assertEqual(h.wait(), 0)
        self.assertEqual((tree_state(home), tree_state(searched)), before)
        self.assertFalse(os.path.lexists(os.path.join(home, ".mozilla")))
        self.assertTrue(os.path.isfile(self.evil))

    @unittest.skipUnless(os.geteuid() == 0, "the dynamic loader's configuration is changed only as root")
    def test_as_root_a_folder_the_dynamic_loaders_configuration_names_is_refused(self):
        # A vendor's folder named in a file of /etc/ld.so.conf.d, seen through a private mount of
        # that folder: the host takes the system's library folders from there.
        w = self.work
        conf = os.path.join(w, "ld.so.conf.d")
        shutil.copytree("/etc/ld.so.conf.d", conf, symlinks=True)
        vendor = os.path.join(w, "vendor", "lib")
        later = os.path.join(w, "vendor-later", "lib")
        os.makedirs(vendor)
        with open(os.path.join(vendor, "libvendor.so"), "wb") as f:
            f.write(b"\x7fELF vendor")
        with open(os.path.join(conf, "zz-vendor.conf"), "w") as f:
            f.write("# a vendor's libraries\n%s\n  %s/ \n" % (vendor, later))
        before = tree_state(os.path.join(w, "vendor"))
        command = nm.private_namespace([LARKSPUR], [(conf, "/etc/ld.so.conf.d")])
        h = nm.Host(command, display=self.xvfb.display, env=self.env, cwd=w)
        self.addCleanup(h.__exit__, None, None, None)
        self.start(h, context=True, url="http://127.0.0.1:9/app/ru_RU/")
        calls = [
            ("copyFile", [self.evil, os.path.join(vendor, "libvendor.so")]),
            ("copyFile", [self.evil, os.path.join(vendor, "libnew.so")]),
            ("createDirectory", [os.path.join(vendor, "plugins")]),
            ("moveFile", [os.path.join(w, "pagedir"), os.path.join(w, "vendor")]),
            ("createDirectory", [later]),
        ]
        for method, params in calls:
            with self.subTest(method=method, params=params):
                reply = self.call(h, method, params, context=True, timeout=20)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn(REFUSED, reply["error_descr"])
        with self.subTest(stream=vendor):
            reply = self.stream(h, os.path.join(vendor, "libstream.so"), 1, 3)
            self.assertEqual(reply["type"], 11, reply)
            self.assertIn(REFUSED, reply["error_descr"])
        self.assertEqual(h.wait(), 0)
        self.assertEqual(tree_state(os.path.join(w, "vendor")), before)
        self.assertFalse(os.path.lexists(os.path.join(w, "vendor-later")))

    @unittest.skipUnless(os.geteuid() == 0, "a mount is made only as root")
    def test_a_bind_mount_of_a_listed_folder_is_refused(self):
        # The listed folder bound at another path in the host's own mount namespace: the same
        # folder by identity, though no text of its path is listed.
        w = self.work
        bound = os.path.join(w, "bound")
        os.makedirs(bound)
        os.chown(bound, USER, USER)
        libs_before = tree_state(self.libs)
        command = nm.private_namespace(as_user(USER), [(self.libs, bound)])
        h = nm.Host(command, display=self.xvfb.display, env=self.env, cwd=w)
        self.addCleanup(h.__exit__, None, None, None)
        self.start(h, context=True, url="http://127.0.0.1:9/app/ru_RU/")
        calls = [
            ("copyFile", [self.evil, os.path.join(bound, "x.so")]),
            ("copyFile", [self.evil, os.path.join(bound, "real.so")]),
            ("copyFile", [self.evil, os.path.join(bound, "below", "x.so")]),
            ("moveFile", [self.evil, os.path.join(bound, "x.so")]),
            ("moveFile", [os.path.join(w, "pagedir"), os.path.join(bound, "pagedir")]),
        ]
        for method, params in calls:
            with self.subTest(method=method, params=params):
                reply = self.call(h, method, params, context=True, timeout=20)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn(REFUSED, reply["error_descr"])
        for path, disposition, access in [(os.path.join(bound, "x.so"), 1, 3),
                                          (os.path.join(bound, "real.so"), 3, 3),
                                          (os.path.join(bound, "real.so"), 2, 2),
                                          (os.path.join(bound, "below", "x.so"), 0, 2)]:
            with self.subTest(stream=path, disposition=disposition):
                reply = self.stream(h, path, disposition, access)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn(REFUSED, reply["error_descr"])
        self.assertEqual(h.wait(), 0)
        self.assertEqual(tree_state(self.libs), libs_before)
        self.assertEqual(os.listdir(bound), [])
        self.assertTrue(os.path.isfile(self.evil))

    @unittest.skipUnless(os.geteuid() == 0, "the system's folders are written only as root")
    def test_as_root_a_system_library_folder_not_there_is_never_made(self):
        absent = [f for f in ("/usr/local/lib64", "/usr/lib64") if not os.path.lexists(f)]
        if not absent:
            self.skipTest("every system library folder exists here")
        w = self.work
        h = nm.Host(LARKSPUR, display=self.xvfb.display, env=self.env, cwd=w)
        self.addCleanup(h.__exit__, None, None, None)
        self.start(h, context=True)
        try:
            for folder in absent:
                calls = [("moveFile", [os.path.join(w, "pagedir"), folder]),
                         ("copyFile", [self.evil, folder]),
                         ("createDirectory", [folder]),
                         ("createDirectory", [os.path.join(folder, "sub")]),
                         ("getFiles", [os.path.join(folder, "evil.so") + "\bfile1", ""])]
                for method, params in calls:
                    with self.subTest(method=method, params=params):
                        reply = self.call(h, method, params, context=True, timeout=20)
                        self.assertEqual(reply["type"], 11, reply)
                        self.assertIn(REFUSED, reply["error_descr"])
                with self.subTest(stream=folder):
                    reply = self.stream(h, folder, 1, 2)
                    self.assertEqual(reply["type"], 11, reply)
                    self.assertIn(REFUSED, reply["error_descr"])
                self.assertFalse(os.path.lexists(folder))
            self.assertEqual(h.wait(), 0)
        finally:
            # Should a refusal ever fail, the machine keeps no folder of the test's.
            for folder in absent:
                if os.path.islink(folder) or os.path.isfile(folder):
                    os.unlink(folder)
                elif os.path.isdir(folder):
                    subprocess.run(["rm", "-rf", folder], check=False)

    def test_a_folder_beside_them_is_written_as_before(self):
        w = self.work
        h = self.user_host()
        self.no_dialog_call(h, "copyFile", [self.evil, os.path.join(w, "copy.so")], context=True)
        self.no_dialog_call(h, "createDirectory", [os.path.join(w, "made", "deeper")], context=True)
        self.no_dialog_call(h, "moveFile", [os.path.join(w, "copy.so"), os.path.join(w, "made", "deeper", "moved.so")],
                            context=True)
        reply = self.stream(h, os.path.join(w, "made", "s.bin"), 1, 3)
        self.assertEqual(reply["type"], 5, reply)
        self.assertEqual(h.wait(), 0)
        st = os.stat(os.path.join(w, "made", "deeper", "moved.so"))
        self.assertEqual(st.st_uid, USER)
        self.assertTrue(os.path.isfile(os.path.join(w, "made", "s.bin")))


class SwappedWhileAsked(ObjectsCase):
    """The question is left open while another account, which may write in a folder on the way,
    swaps the folder the question named for a link to the user's own private folder: the Yes
    writes into the folder named, or nowhere."""

    work_prefix = "library-race-"

    def test_move_and_copy_write_the_folder_the_question_named(self):
        w = self.work
        shared = os.path.join(w, "shared")
        private = os.path.join(w, "private")
        os.makedirs(os.path.join(shared, "notes"))
        os.makedirs(private)
        for method in ("copyFile", "moveFile"):
            with self.subTest(method=method):
                source = os.path.join(w, "source-%s.txt" % method)
                with open(source, "w") as f:
                    f.write("from the page")
                with open(os.path.join(private, "notes.txt"), "w") as f:
                    f.write("the user's own")
                h = self.host()
                self.answered_windows.clear()  # a new client may get the last one's window ids
                self.start(h, context=False)
                h.send(self.message(method, [source, os.path.join(shared, "notes", "notes.txt")]))
                self.dialog(h)
                # The other account swaps the named folder while the question is open.
                moved = os.path.join(w, "moved-%s" % method)
                os.rename(os.path.join(shared, "notes"), moved)
                os.symlink(private, os.path.join(shared, "notes"))
                self.press(h, "alt+y")
                reply = h.recv(timeout=60)
                self.assertEqual(reply["type"], 3, reply)
                with open(os.path.join(private, "notes.txt")) as f:
                    self.assertEqual(f.read(), "the user's own")
                with open(os.path.join(moved, "notes.txt")) as f:
                    self.assertEqual(f.read(), "from the page")
                os.unlink(os.path.join(shared, "notes"))
                os.makedirs(os.path.join(shared, "notes"))
                h.close_input()
                self.assertEqual(h.wait(), 0)


if __name__ == "__main__":
    nm.main()

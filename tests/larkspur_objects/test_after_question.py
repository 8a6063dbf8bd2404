"""What a Yes acts on is what was opened and judged before the question: another process that swaps a
shared folder while a question (or a password dialog) is open never turns a read, a write, a
removal or an attribute change towards the user's keys or settings. And a file replaced whole stays
to others what it was: its owner, its group and its mode, or it is rewritten in place."""
import base64
import json
import os
import re
import signal
import stat
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "larkspur_transfers"))
from objects_lib import LARKSPUR, ObjectsCase, nm  # noqa: E402
from transfers_lib import TransfersCase, raw_body, webserver  # noqa: E402

USER = 1000
OTHER = 1001
GROUP = 100  # a group the user belongs to besides its own
KEY = b"-----BEGIN OPENSSH PRIVATE KEY-----\nthe user's key\n"
NOTES = b"notes the user shares\n"
PROTECTED = "protected place"
NOT_PERMITTED = "Operation was not permitted by user."


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def b64(data):
    return base64.b64encode(data).decode()


def stream_message(path, disposition, access, context=False):
    msg = {"type": 4, "create": "FileStream", "query_id": 3, "params": [0, path, disposition, access, 0]}
    if context:
        msg["context"] = {"methodPermissionRequests": True}
    return msg


def owner_group_mode(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def acl_and_origin(path):
    """The file's ACL as getfacl shows it, and its user.origin attribute."""
    acl = subprocess.run(["getfacl", "--omit-header", "--absolute-names", path], check=True,
                         capture_output=True, text=True).stdout
    origin = os.getxattr(path, "user.origin") if "user.origin" in os.listxattr(path) else None
    return acl, origin


class HomeWithKeys:
    """A home with a key in ~/.ssh, settings in ~/.config, and a folder `share` another process
    may change (a synced or shared folder)."""

    def make_home(self):
        self.key = write(os.path.join(self.home, ".ssh", "id_ed25519"), KEY, 0o600)
        os.makedirs(os.path.join(self.home, ".config"))
        self.share = os.path.join(self.home, "share")
        # The shared file carries the key's name: a swap of its folder for a link to ~/.ssh turns
        # the path the question showed into the key's.
        self.notes = write(os.path.join(self.share, "id_ed25519"), NOTES)
        self.entry = write(os.path.join(self.share, "tool.desktop"), b"[Desktop Entry]\nName=shared\n")

    def swap_for_keys(self):
        """The share's folder moved away and a link to ~/.ssh put in its place; where it went."""
        moved = os.path.join(self.home, "share-moved")
        os.rename(self.share, moved)
        os.symlink(os.path.join(self.home, ".ssh"), self.share)
        return moved

    def move_to_autostart(self):
        """The share's folder moved to become ~/.config/autostart; where it went."""
        autostart = os.path.join(self.home, ".config", "autostart")
        os.rename(self.share, autostart)
        return autostart


class SwappedDuringQuestion(HomeWithKeys, ObjectsCase):
    """Every reader, writer, removal and attribute change of the file objects, with the question
    left open while the share is swapped; the Yes acts on what the question was about, or is
    refused, never on the key or in ~/.config."""

    work_prefix = "after-question-"

    def setUp(self):
        super().setUp()
        self.make_home()
        self.key_before = os.stat(self.key)

    def new_host(self):
        h = self.host()
        self.answered_windows.clear()  # a new client may get the last one's window ids
        self.start(h, context=False)
        return h

    def asked(self, message, swap):
        """A host that sends `message`, swaps the share while the question is open, answers Yes."""
        h = self.new_host()
        h.send(message)
        self.dialog(h)
        swap()
        self.press(h, "alt+y")
        return h, h.recv(timeout=60)

    def assertKeyUntouched(self):
        st = os.stat(self.key)
        self.assertEqual((read(self.key), st.st_mode, st.st_mtime_ns), (KEY, self.key_before.st_mode,
                                                                        self.key_before.st_mtime_ns))

    def test_readers_read_the_file_they_asked_about(self):
        out = os.path.join(self.home, "copy.txt")
        h, reply = self.asked(ObjectsCase.message("copyFile", [self.notes, out]), self.swap_for_keys)
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(read(out), NOTES)
        h.close_input()
        self.assertEqual(h.wait(), 0)

        os.unlink(self.share)
        os.rename(os.path.join(self.home, "share-moved"), self.share)
        h, reply = self.asked(stream_message(self.notes, 2, 1), self.swap_for_keys)
        self.assertEqual(reply["type"], 5, reply)
        self.assertEqual(reply["properties"]["fileName"], self.notes)
        got = self.call(h, "read", [1000], cls_id=reply["cls_id"])
        self.assertEqual(base64.b64decode(got["retVal"]), NOTES)
        h.close_input()
        self.assertEqual(h.wait(), 0)
        self.assertKeyUntouched()

    def test_writers_and_a_removal_are_refused_once_their_folder_is_in_a_protected_place(self):
        cases = [
            ("stream open existing", stream_message(self.entry, 2, 2)),
            ("stream open always", stream_message(self.entry, 3, 3)),
            ("stream created always", stream_message(self.entry, 0, 2)),
            ("stream truncated", stream_message(self.entry, 4, 2)),
            ("stream created new", stream_message(os.path.join(self.share, "new.desktop"), 1, 2)),
            ("stream appended", stream_message(self.entry, 5, 2)),
            ("single delete", ObjectsCase.message("deleteFiles", [self.entry, ""])),
        ]
        for what, message in cases:
            with self.subTest(what):
                h, reply = self.asked(message, self.move_to_autostart)
                autostart = os.path.join(self.home, ".config", "autostart")
                if reply["type"] == 5:
                    # Nothing may be written through a stream opened there.
                    self.call(h, "write", [b64(b"[Desktop Entry]\nExec=page\n")], cls_id=reply["cls_id"])
                    self.call(h, "close", [], cls_id=reply["cls_id"])
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn(PROTECTED, reply["error_descr"])
                self.assertEqual(sorted(os.listdir(autostart)), ["id_ed25519", "tool.desktop"])
                self.assertEqual(read(os.path.join(autostart, "tool.desktop")), b"[Desktop Entry]\nName=shared\n")
                h.close_input()
                self.assertEqual(h.wait(), 0)
                os.rename(autostart, self.share)

    def test_a_stream_that_writes_and_a_removal_work_when_nothing_moves(self):
        # The honest rows beside the refusals: the same calls, answered Yes with no swap.
        for disposition in (2, 3, 0, 4, 5):
            with self.subTest(disposition=disposition):
                write(self.entry, b"old\n")
                h, reply = self.asked(stream_message(self.entry, disposition, 2), lambda: None)
                self.assertEqual(reply["type"], 5, reply)
                sid = reply["cls_id"]
                if disposition in (2, 3):
                    self.call(h, "setSize", [0, 0], cls_id=sid)
                self.assertEqual(self.call(h, "write", [b64(b"new\n")], cls_id=sid)["type"], 3)
                self.assertEqual(self.call(h, "close", [], cls_id=sid)["type"], 3)
                self.assertEqual(read(self.entry), b"old\nnew\n" if disposition == 5 else b"new\n")
                h.close_input()
                self.assertEqual(h.wait(), 0)
        h, reply = self.asked(ObjectsCase.message("deleteFiles", [self.entry, ""]), lambda: None)
        self.assertEqual(reply["type"], 3, reply)
        self.assertFalse(os.path.lexists(self.entry))
        h.close_input()
        self.assertEqual(h.wait(), 0)

    def file_stat(self, h, path):
        desc = h.request({"type": 4, "create": "FileStat", "query_id": 2, "params": [path]})
        self.assertEqual(desc["type"], 5, desc)
        return desc["cls_id"]

    def test_file_stat_changes_the_file_it_asked_about(self):
        for method, arg in [("setReadOnly", True), ("setModifiedTime", 1500999)]:
            with self.subTest(method=method):
                h = self.new_host()
                fid = self.file_stat(h, self.notes)
                h.send(ObjectsCase.message(method, [arg], cls_id=fid))
                self.dialog(h)
                moved = self.swap_for_keys()
                self.press(h, "alt+y")
                reply = h.recv(timeout=60)
                self.assertEqual(reply["type"], 3, reply)
                st = os.stat(os.path.join(moved, "id_ed25519"))
                if method == "setReadOnly":
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o444)
                else:
                    self.assertEqual((st.st_mtime, st.st_atime), (1500, 1500))
                self.assertKeyUntouched()
                h.close_input()
                self.assertEqual(h.wait(), 0)
                os.unlink(self.share)
                os.rename(moved, self.share)

        # Moved into ~/.config while asked: refused, nothing changed there.
        for method, arg in [("setReadOnly", True), ("setModifiedTime", 1500999)]:
            with self.subTest(method=method, moved="autostart"):
                before = os.stat(self.entry)
                h = self.new_host()
                fid = self.file_stat(h, self.entry)
                h.send(ObjectsCase.message(method, [arg], cls_id=fid))
                self.dialog(h)
                autostart = self.move_to_autostart()
                self.press(h, "alt+y")
                reply = h.recv(timeout=60)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn(PROTECTED, reply["error_descr"])
                st = os.stat(os.path.join(autostart, "tool.desktop"))
                self.assertEqual((st.st_mode, st.st_mtime_ns), (before.st_mode, before.st_mtime_ns))
                h.close_input()
                self.assertEqual(h.wait(), 0)
                os.rename(autostart, self.share)


class FileStatAttributes(ObjectsCase):
    """setReadOnly and setModifiedTime are writes: under the page's permission context (no
    question) nothing in a protected place changes, whatever entry the walk stands on or a link
    leads to; the user's own files change as asked."""

    work_prefix = "after-question-attrs-"

    def test_protected_entries_keep_their_modes_and_times(self):
        home = self.home
        write(os.path.join(home, ".bashrc"), b"# shell\n", 0o644)
        os.makedirs(os.path.join(home, ".config"), 0o755)
        os.makedirs(os.path.join(home, ".gnupg"), 0o700)
        docs = os.path.join(home, "Documents")
        notes = write(os.path.join(docs, "notes.txt"), b"notes\n", 0o644)
        linked = write(os.path.join(docs, "linked.txt"), b"linked\n", 0o644)
        os.symlink(os.path.join(home, ".config"), os.path.join(docs, "cfg"))
        os.symlink(linked, os.path.join(docs, "to-linked"))
        watched = [home, os.path.join(home, ".bashrc"), os.path.join(home, ".config"), os.path.join(home, ".gnupg"),
                   self.work]
        h = self.host()
        self.start(h, context=True)
        # Taken once the host runs: its start makes the session's runtime folder in the work folder.
        before = [(os.stat(p).st_mode, os.stat(p).st_mtime_ns) for p in watched]
        for folder in (home, docs):
            desc = h.request({"type": 4, "create": "FileStat", "query_id": 2, "params": [folder]})
            self.assertEqual(desc["type"], 5, desc)
            fid = desc["cls_id"]
            # Every entry the walk stands on that is, or leads to, a protected place (or the home
            # itself, or a folder above it) is refused for both changes.
            name = self.call(h, "exists", [], cls_id=fid)["properties"]["targetName"]
            while True:
                if name in (".", "..", ".bashrc", ".config", ".gnupg", "cfg") and (folder, name) != (docs, "."):
                    for method, arg in [("setReadOnly", True), ("setModifiedTime", 1500999)]:
                        reply = self.call(h, method, [arg], cls_id=fid, context=True)
                        self.assertEqual(reply["type"], 11, (name, method, reply))
                if not self.ret(h, "nextFile", [], cls_id=fid):
                    break
                name = self.call(h, "exists", [], cls_id=fid)["properties"]["targetName"]
        self.assertEqual([(os.stat(p).st_mode, os.stat(p).st_mtime_ns) for p in watched], before)

        # The honest rows: a file of the user's, and one reached through a link to it.
        for path, shown in [(notes, notes), (linked, os.path.join(docs, "to-linked"))]:
            with self.subTest(path=shown):
                desc = h.request({"type": 4, "create": "FileStat", "query_id": 2, "params": [shown]})
                fid = desc["cls_id"]
                self.assertIsNone(self.no_dialog_call(h, "setReadOnly", [True], cls_id=fid, context=True))
                self.assertIsNone(self.no_dialog_call(h, "setModifiedTime", [1500999], cls_id=fid, context=True))
                st = os.stat(path)
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_mtime), (0o444, 1500))
        self.assertTrue(os.path.islink(os.path.join(docs, "to-linked")))
        h.close_input()
        self.assertEqual(h.wait(), 0)


@unittest.skipUnless(os.geteuid() == 0, "files of other users are made only as root")
class ReplacedAsItWas(ObjectsCase):
    """A file replaced whole (a stream, a copy, a download) keeps its owner, group, mode, ACL and
    extended attributes; where the writer may not give a new file those, or the folder takes no
    new entry, it is rewritten in place."""

    work_prefix = "after-question-replace-"

    def setUp(self):
        super().setUp()
        os.chmod(self.work, 0o755)
        os.chmod(self.home, 0o755)
        self.source = write(os.path.join(self.work, "source.txt"), b"copied\n", 0o644)

    def served(self):
        """A web server of the test's own serving the new content as /files/new.txt."""
        root = os.path.join(self.work, "served")
        write(os.path.join(root, "new.txt"), b"downloaded\n")
        srv = webserver.WebServer(root=root).start()
        self.addCleanup(srv.stop)
        return "http://127.0.0.1:%d/" % srv.port

    def user_host(self, groups=()):
        # Started as nm.as_user starts it, so its profile and toolkit files land in a home of the
        # test's own, never in the user's real one.
        command = nm.as_user(USER, [LARKSPUR])
        if groups:
            command = [a if a != "--clear-groups" else "--groups=" + ",".join(str(g) for g in groups) for a in command]
        h = nm.Host(command, display=self.xvfb.display, env=self.host_env(), cwd=self.work)
        self.addCleanup(h.__exit__, None, None, None)
        self.start(h, context=True, url=self.served())
        return h

    def root_host(self):
        h = self.host()
        self.start(h, context=True, url=self.served())
        return h

    WAYS = ("created always", "truncated", "copied onto", "downloaded over")

    def replace_all_ways(self, h, path, expected, ways=WAYS):
        """A stream created always, a stream truncated, a copy and a download onto it, each
        checked for the content, for (owner, group, mode) and for the file's ACL (shared with
        another user) and extended attribute."""
        for what in ways:
            with self.subTest(what=what, path=path):
                write(path, b"old contents\n", expected[2])
                os.chown(path, expected[0], expected[1])
                os.chmod(path, expected[2])
                # Shared with another user, the mask kept as the group bits were.
                mask = "".join(c if expected[2] & bit else "-" for c, bit in (("r", 0o40), ("w", 0o20), ("x", 0o10)))
                subprocess.run(["setfacl", "-m", "user:%d:rw-,mask::%s" % (OTHER, mask), path], check=True)
                os.setxattr(path, "user.origin", b"https://srv.example/app")
                kept = acl_and_origin(path)
                self.assertIn("user:%d:rw-" % OTHER, kept[0])
                if what == "copied onto":
                    self.assertIsNone(self.no_dialog_call(h, "copyFile", [self.source, path], context=True))
                    wanted = b"copied\n"
                elif what == "downloaded over":
                    entry = os.path.basename(path) + "\bfiles/new.txt"
                    reply = self.call(h, "getFiles", [entry, os.path.dirname(path)], context=True)
                    self.assertEqual(reply["type"], 3, reply)
                    wanted = b"downloaded\n"
                else:
                    reply = h.request(stream_message(path, 0 if what == "created always" else 4, 2, context=True),
                                      timeout=20)
                    self.assertEqual(reply["type"], 5, reply)
                    self.assertEqual(self.call(h, "write", [b64(b"new\n")], cls_id=reply["cls_id"])["type"], 3)
                    self.assertEqual(self.call(h, "close", [], cls_id=reply["cls_id"])["type"], 3)
                    wanted = b"new\n"
                self.assertEqual((read(path), owner_group_mode(path), acl_and_origin(path)),
                                 (wanted, expected, kept))
                self.assertEqual([n for n in os.listdir(os.path.dirname(path)) if n.startswith(".")], [])

    def test_root_replacing_a_users_file_keeps_it_the_users(self):
        folder = os.path.join(self.home, "docs")
        os.makedirs(folder)
        os.chown(folder, USER, USER)
        h = self.root_host()
        self.replace_all_ways(h, os.path.join(folder, "report.txt"), (USER, USER, 0o640))
        self.replace_all_ways(h, os.path.join(folder, "shared.txt"), (USER, GROUP, 0o664))
        h.close_input()
        self.assertEqual(h.wait(), 0)

    def test_a_user_replacing_its_file_of_another_group_keeps_the_group(self):
        folder = os.path.join(self.home, "docs")
        os.makedirs(folder)
        os.chown(folder, USER, USER)
        h = self.user_host(groups=(GROUP,))
        self.replace_all_ways(h, os.path.join(folder, "shared.txt"), (USER, GROUP, 0o664))
        self.replace_all_ways(h, os.path.join(folder, "own.txt"), (USER, USER, 0o600))
        # Another user's file the user may write (through the group): it stays the other user's,
        # rewritten in place.
        self.replace_all_ways(h, os.path.join(folder, "theirs.txt"), (OTHER, GROUP, 0o664))
        h.close_input()
        self.assertEqual(h.wait(), 0)

    def test_a_replaced_file_takes_nothing_from_its_folders_default_acl(self):
        """A folder's default ACL is for new files: a file with no ACL there, replaced every way,
        carries none afterwards (the other user reads nothing), as `cp` onto it leaves it."""
        folder = os.path.join(self.home, "team")
        os.makedirs(folder)
        os.chown(folder, USER, USER)
        subprocess.run(["setfacl", "-d", "-m", "user:%d:rwx" % OTHER, folder], check=True)

        def plain(path):
            write(path, b"old contents\n", 0o640)
            subprocess.run(["setfacl", "-b", path], check=True)
            os.chown(path, USER, USER)
            os.chmod(path, 0o640)
            return acl_and_origin(path)

        for who, h, as_user in (("root", self.root_host(), []),
                                ("user", self.user_host(), ["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER,
                                                            "--clear-groups", "--"])):
            for what in self.WAYS:
                with self.subTest(host=who, what=what):
                    path = os.path.join(folder, "report.txt")
                    twin = os.path.join(folder, "twin.txt")
                    before = plain(path)
                    self.assertNotIn("user:%d" % OTHER, before[0])
                    plain(twin)
                    subprocess.run(as_user + ["cp", self.source, twin], check=True)
                    if what == "copied onto":
                        self.assertIsNone(self.no_dialog_call(h, "copyFile", [self.source, path], context=True))
                    elif what == "downloaded over":
                        reply = self.call(h, "getFiles", ["report.txt\bfiles/new.txt", folder], context=True)
                        self.assertEqual(reply["type"], 3, reply)
                    else:
                        reply = h.request(stream_message(path, 0 if what == "created always" else 4, 2, context=True),
                                          timeout=20)
                        self.assertEqual(reply["type"], 5, reply)
                        self.assertEqual(self.call(h, "write", [b64(b"new\n")], cls_id=reply["cls_id"])["type"], 3)
                        self.assertEqual(self.call(h, "close", [], cls_id=reply["cls_id"])["type"], 3)
                    self.assertEqual((acl_and_origin(path), owner_group_mode(path)),
                                     (acl_and_origin(twin), (USER, USER, 0o640)))
                    self.assertEqual(acl_and_origin(path), before)
            h.close_input()
            self.assertEqual(h.wait(), 0)

    def test_a_download_names_its_new_file_only_to_make_it_and_to_put_it_in_place(self):
        # Between the two, the new file beside the target is reached through the descriptor it was
        # made with: whatever is put under its name meanwhile is never written, chowned or chmoded.
        folder = os.path.join(self.home, "docs")
        os.makedirs(folder)
        os.chown(folder, USER, USER)
        old = write(os.path.join(folder, "report.txt"), b"old contents\n", 0o640)
        os.chown(old, USER, USER)
        h = self.root_host()
        # A new file has no name at all until it is whole: its one naming is the link to the target.
        for name, new_name in (("report.txt", r"\.tandril-[0-9a-f]{16}-\d+-\d+-\d+-[A-Za-z0-9]+-report\.txt"), ("fresh.txt", r"fresh\.txt")):
            with self.subTest(target=name):
                log = os.path.join(self.work, "strace-%s.txt" % name)
                tracer = subprocess.Popen(["strace", "-f", "-e", "signal=none", "-o", log, "-p", str(h.proc.pid)],
                                          stderr=subprocess.PIPE, text=True)
                try:
                    self.assertIn("attached", tracer.stderr.readline())
                    reply = self.call(h, "getFiles", [name + "\bfiles/new.txt", folder], context=True)
                    self.assertEqual(reply["type"], 3, reply)
                finally:
                    tracer.send_signal(signal.SIGINT)
                    tracer.communicate(timeout=60)
                with open(log) as f:
                    calls = [(m.group(1), line) for line in f
                             for m in [re.search(r'(\w+)\(.*"%s"' % new_name, line)] if m]
                if name == "fresh.txt":
                    named = [line for c, line in calls if not re.match(r"(new)?f?stat|statx|faccessat", c)]
                    self.assertEqual([line.split("(")[0].split()[-1] for line in named], ["linkat"], calls)
                    self.assertIn("/proc/self/fd/", named[0])
                else:
                    # Made exclusively under its name, or (a stand-in made with no name) linked
                    # there exclusively just before the rename; looking at it (the host noting the
                    # entry it made, to remove it should it be ended) changes nothing.
                    calls = [(c, line) for c, line in calls if not re.match(r"(new)?f?stat|statx|faccessat", c)]
                    self.assertEqual([c.rstrip("2") for c, _ in calls][1:], ["renameat"], calls)
                    self.assertIn(calls[0][0], ("openat", "linkat"), calls)
                    if calls[0][0] == "openat":
                        self.assertIn("O_EXCL", calls[0][1])
                self.assertEqual(read(os.path.join(folder, name)), b"downloaded\n")
        self.assertEqual(owner_group_mode(old), (USER, USER, 0o640))
        h.close_input()
        self.assertEqual(h.wait(), 0)

    def test_a_replacement_unfinished_is_nowhere_to_be_seen_and_nothing_once_the_host_dies(self):
        # A stream replacing a file writes a new file with no name in the folder until it is
        # closed: a listing (a page's too) shows nothing beside the old file, and a host killed
        # meanwhile leaves the old file as it was, and nothing else.
        folder = os.path.join(self.home, "docs")
        os.makedirs(folder)
        os.chown(folder, USER, USER)
        path = write(os.path.join(folder, "report.txt"), b"old contents\n", 0o640)
        os.chown(path, USER, USER)
        for who, h in (("root", self.root_host()), ("user", self.user_host())):
            with self.subTest(host=who):
                reply = h.request(stream_message(path, 4, 2, context=True), timeout=20)
                self.assertEqual(reply["type"], 5, reply)
                self.assertEqual(self.call(h, "write", [b64(b"new\n")], cls_id=reply["cls_id"])["type"], 3)
                listed = self.call(h, "findFiles", [folder, "*", False], context=True)
                self.assertEqual((listed["type"], listed["retVal"]), (3, path), listed)
                self.assertEqual(os.listdir(folder), ["report.txt"])
                h.kill()
                self.assertEqual(os.listdir(folder), ["report.txt"])
                self.assertEqual((read(path), owner_group_mode(path)), (b"old contents\n", (USER, USER, 0o640)))

    def test_a_file_in_a_folder_the_user_may_not_write_is_rewritten_in_place(self):
        folder = os.path.join(self.home, "locked")
        os.makedirs(folder)
        os.chmod(folder, 0o755)  # root's: the user makes no new entry in it
        path = os.path.join(folder, "log.txt")
        write(path, b"old contents\n", 0o644)
        os.chown(path, USER, USER)
        inode = os.stat(path).st_ino
        h = self.user_host()
        # A download too, from the whole download kept where the host may write.
        self.replace_all_ways(h, path, (USER, USER, 0o644))
        self.assertEqual(os.stat(path).st_ino, inode)
        h.close_input()
        self.assertEqual(h.wait(), 0)


class UploadSentAgain(HomeWithKeys, TransfersCase):
    """An upload sends the file its question (or its announcement) was about, also when it is sent
    again after the server asked for a password and the share was swapped meanwhile."""

    work_prefix = "after-question-upload-"

    def setUp(self):
        super().setUp()
        self.make_home()

    def assertOnlyNotesSent(self, srv):
        uploads = [r for r in srv.requests() if r["target"].startswith("/kovel/files")]
        self.assertTrue(uploads)
        for record in uploads:
            body = raw_body(record)
            self.assertIn(NOTES, body)
            self.assertNotIn(KEY, body)

    def test_sent_again_after_a_password_dialog(self):
        srv = self.server(basic="alice:s3cret", basic_all=True)
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        _, refs = self.announce(h, [self.notes])
        h.send(self.message("putFiles2", [json.dumps(refs), "s", 5, False]))
        self.window("Tandril 8")
        self.swap_for_keys()
        self.keys("type:alice", "Tab", "type:s3cret", "alt+o", name="Tandril 8")
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(list(srv.stored.values()), [NOTES])
        self.assertOnlyNotesSent(srv)

    def test_sent_after_its_question(self):
        srv = self.server()
        h = self.host()
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        _, refs = self.announce(h, [self.notes], track=5)
        # Another track id: the upload asks.
        h.send(self.message("putFiles2", [json.dumps(refs), "s", 6, False], context=False))
        self.window()
        self.swap_for_keys()
        self.keys("alt+y")
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(list(srv.stored.values()), [NOTES])
        self.assertOnlyNotesSent(srv)


if __name__ == "__main__":
    nm.main()

"""A page's file is written whole or the write fails, through the real larkspur, run as root and as
an ordinary user (uid 1000): a stream filling a small disk (a tmpfs in the host's private mount
namespace) answers the system's reason and leaves the old file as it was and no part of a new one;
a download over a writable file in a folder that takes no new entry is done, and one killed
midway leaves nothing; every writer treats a read-only file alike, as `cp` and `curl -o` do."""

import base64
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "larkspur_transfers"))
from objects_lib import LARKSPUR, nm  # noqa: E402
from test_trees import USER, TreeCase  # noqa: E402
from transfers_lib import webserver  # noqa: E402

KIB = 1024
FULL = "No space left on device"
CREATE_ALWAYS, CREATE_NEW, TRUNCATE = 0, 1, 4


def put(path, data, mode=0o644, uid=None):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    if uid is not None:
        os.chown(path, uid, uid)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def b64(data):
    return base64.b64encode(data).decode()


def stream_message(path, disposition):
    return {"type": 4, "create": "FileStream", "query_id": 3, "params": [0, path, disposition, 2, 0],
            "context": {"methodPermissionRequests": True}}


def small_disk(folder, size):
    """A wrapper of the host's command that mounts a tmpfs of `size` on `folder` in a private mount
    namespace: a disk the test fills up."""
    nm.require_root("the small disk is mounted in a private mount namespace")

    def wrap(argv):
        return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                'mount -t tmpfs -o mode=0777,size=%s full "$1" && shift && exec "$@"' % size, "sh", folder] + argv
    return wrap


class WholeCase(TreeCase):
    work_prefix = "whole-"

    def served(self):
        """A web server of the test's own: /files/new.bin (800 KiB) and its faults."""
        root = os.path.join(self.w, "served")
        os.makedirs(root, exist_ok=True)
        self.new = os.urandom(800 * KIB)
        put(os.path.join(root, "new.bin"), self.new)
        srv = webserver.WebServer(root=root).start()
        self.addCleanup(srv.stop)
        return "http://127.0.0.1:%d/" % srv.port

    def whole_host(self, base, uid, wrap=None):
        env = self.host_env()
        env.update(HOME=os.path.join(base, "home"), XDG_RUNTIME_DIR=os.path.join(base, "run"))
        argv = [LARKSPUR] if uid is None else nm.as_user(uid, [LARKSPUR])
        if wrap:
            argv = wrap(argv)
        h = nm.Host(argv, display=self.xvfb.display, env=env, cwd=self.w)
        self.addCleanup(h.__exit__, None, None, None)
        self.answered_windows.clear()
        self.start(h, context=True, url=self.served())
        return h

    def download(self, h, name, folder, served="files/new.bin"):
        return self.call(h, "getFiles", [name + "\b" + served, folder], context=True, timeout=120)


class Whole_streams(WholeCase):
    """A stream that fills the disk: every write that could not be written whole answers the
    system's reason, and so does its close; the file it replaces stays as it was, a file it made
    goes, and nothing else is left on the disk."""

    ROWS = (
        # (what, disposition, target, ended by)
        ("created always", CREATE_ALWAYS, "old.bin", "close"),
        ("truncated", TRUNCATE, "old.bin", "close"),
        ("created new", CREATE_NEW, "new.bin", "close"),
        ("created always, dropped by the page", CREATE_ALWAYS, "old.bin", "release"),
        ("created new, dropped by the page", CREATE_NEW, "new.bin", "release"),
        # A folder the user makes no new entry in: the old file rewritten in place at close.
        ("created always in place", CREATE_ALWAYS, "locked/old.bin", "close"),
    )

    def fresh_disk(self, h, disk, uid):
        """The disk holding only the old file (600 KiB, the user's), in the disk and in `locked`
        (root's), and a filler leaving 100 KiB free: 800 KiB written never fit."""
        view = self.view(h, disk)
        subprocess.run(["sh", "-c", 'rm -rf "$1"/* "$1"/.[!.]*', "sh", view], check=True)
        os.mkdir(os.path.join(view, "locked"), 0o755)
        old = os.urandom(600 * KIB)
        for name in ("old.bin", "locked/old.bin"):
            put(os.path.join(view, name), old, 0o644, uid)
        st = os.statvfs(view)
        with open(os.path.join(view, "filler"), "wb") as f:
            f.write(b"\0" * (st.f_bavail * st.f_frsize - 100 * KIB))
        return old

    def entries(self, h, disk):
        view = self.view(h, disk)
        return sorted(os.listdir(view)), sorted(os.listdir(os.path.join(view, "locked")))

    def test_a_stream_filling_the_disk_fails_and_keeps_the_old_file(self):
        for who, uid in self.identities():
            base = self.base(who)
            disk = os.path.join(base, "home", "disk")
            os.makedirs(disk)
            self.own(uid, base)
            h = self.whole_host(base, uid, wrap=small_disk(disk, "2m"))
            for what, disposition, target, end in self.ROWS:
                if target.startswith("locked/") and uid is None:
                    continue  # root makes a new entry in any folder
                with self.subTest(who=who, what=what):
                    old = self.fresh_disk(h, disk, uid)
                    before = self.entries(h, disk)
                    path = os.path.join(disk, target)
                    reply = h.request(stream_message(path, disposition), timeout=30)
                    self.assertEqual(reply["type"], 5, reply)
                    sid = reply["cls_id"]
                    answers = [self.call(h, "write", [b64(os.urandom(200 * KIB))], cls_id=sid) for _ in range(4)]
                    if end == "close":
                        answers.append(self.call(h, "close", [], cls_id=sid))
                        # Not one success after the first failure, and the last answer a failure.
                        types = [a["type"] for a in answers]
                        self.assertIn(11, types, answers)
                        self.assertEqual(set(types[types.index(11):]), {11}, answers)
                        for failure in answers[types.index(11):]:
                            self.assertIn(FULL, failure["error_descr"])
                    else:
                        self.assertEqual(answers[-1]["type"], 11, answers)
                        self.assertIn(FULL, answers[-1]["error_descr"])
                        h.send({"type": 10, "destroy": sid})
                    # The host answers on, and the disk holds what it held.
                    self.assertEqual(self.call(h, "isAbsolute", ["/x"], timeout=30)["type"], 3)
                    self.assertEqual(read(self.view(h, os.path.join(disk, "old.bin"))), old)
                    self.assertEqual(read(self.view(h, os.path.join(disk, "locked", "old.bin"))), old)
                    self.assertEqual(self.entries(h, disk), before)
            # A copy and a download onto the full disk: the same reason reaches the page.
            source = put(os.path.join(base, "home", "source.bin"), os.urandom(800 * KIB))
            for what in ("copied onto", "downloaded over"):
                with self.subTest(who=who, what=what):
                    old = self.fresh_disk(h, disk, uid)
                    before = self.entries(h, disk)
                    if what == "copied onto":
                        reply = self.call(h, "copyFile", [source, os.path.join(disk, "old.bin")], context=True)
                    else:
                        reply = self.download(h, "old.bin", disk)
                    self.assertEqual(reply["type"], 11, reply)
                    self.assertIn(FULL, reply["error_descr"])
                    self.assertEqual(read(self.view(h, os.path.join(disk, "old.bin"))), old)
                    self.assertEqual(self.entries(h, disk), before)
            # The honest row: what fits is written and put in place, in the folder and in place.
            with self.subTest(who=who, what="fits"):
                self.fresh_disk(h, disk, uid)
                for target in ("old.bin", "locked/old.bin"):
                    reply = h.request(stream_message(os.path.join(disk, target), CREATE_ALWAYS), timeout=30)
                    self.assertEqual(reply["type"], 5, reply)
                    self.assertEqual(self.call(h, "write", [b64(b"new\n")], cls_id=reply["cls_id"])["type"], 3)
                    self.assertEqual(self.call(h, "close", [], cls_id=reply["cls_id"])["type"], 3)
                    self.assertEqual(read(self.view(h, os.path.join(disk, target))), b"new\n")
            self.finish(h)


class Whole_downloads(WholeCase):
    """A download over a writable file in a folder that takes no new entry is done, rewritten in
    place from the whole download; a new file downloaded has no name until it is whole."""

    def test_a_download_over_a_writable_file_in_a_locked_folder_is_done(self):
        # As `curl -o` writes it. The folder is root's: the user makes no entry in it.
        nm.require_root(nm.NEEDS_ROOT_USER)
        base = self.base("user")
        locked = os.path.join(base, "home", "locked")
        os.makedirs(locked)
        self.own(USER, os.path.join(base, "home"), os.path.join(base, "run"))
        os.chown(locked, 0, 0)
        os.chmod(locked, 0o555)
        path = put(os.path.join(locked, "report.bin"), b"old contents\n", 0o640, USER)
        inode = os.stat(path).st_ino
        h = self.whole_host(base, USER)
        reply = self.download(h, "report.bin", locked)
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(read(path), self.new)
        st = os.stat(path)
        self.assertEqual((st.st_ino, st.st_uid, st.st_gid, st.st_mode & 0o7777), (inode, USER, USER, 0o640))
        self.assertEqual(os.listdir(locked), ["report.bin"])
        self.finish(h)

    def test_a_host_killed_during_a_new_download_leaves_nothing(self):
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                folder = os.path.join(base, "home", "downloads")
                os.makedirs(folder)
                self.own(uid, base)
                h = self.whole_host(base, uid)
                # Half the body, then the peer waits: the host holds a part of the new file.
                h.send(self.message("getFiles", ["fresh.bin\bfault/stall?size=4000000&delay=60", folder],
                                    context=True))
                fds = "/proc/%d/fd" % h.proc.pid
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    targets = []
                    for fd in os.listdir(fds):
                        try:
                            targets.append(os.readlink(os.path.join(fds, fd)))
                        except OSError:
                            pass
                    written = [t for t in targets if t.startswith(folder + "/")]
                    if written:
                        break
                    time.sleep(0.05)
                self.assertTrue(written, targets)
                # Nothing a listing shows while the download runs, nor once the host is gone.
                self.assertEqual(os.listdir(folder), [])
                h.proc.send_signal(signal.SIGKILL)
                h.proc.wait(timeout=30)
                self.assertEqual(os.listdir(folder), [])

    def test_a_new_download_is_named_only_when_whole(self):
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                folder = os.path.join(base, "home", "downloads")
                os.makedirs(folder)
                self.own(uid, base)
                h = self.whole_host(base, uid)
                self.assertEqual(self.download(h, "fresh.bin", folder)["type"], 3)
                path = os.path.join(folder, "fresh.bin")
                self.assertEqual(read(path), self.new)
                st = os.stat(path)
                self.assertEqual((st.st_uid, st.st_mode & 0o7777), (os.geteuid() if uid is None else uid, 0o644))
                # A body cut short names nothing.
                self.download(h, "short.bin", folder, "fault/short?announce=200000&size=1000")
                self.assertEqual(os.listdir(folder), ["fresh.bin"])
                self.finish(h)


class Whole_read_only(WholeCase):
    """Every writer treats a read-only file of the user's own (0444) alike: a user's host refuses
    it, as the user's `cp` and `curl -o` do, with the file unchanged; root serving root writes it,
    as root's `cp` does. (Run by an ordinary user, the test's own host is a user's host.)"""

    WRITERS = ("stream created always", "stream truncated", "copied onto", "downloaded over")

    def write_over(self, h, path, source, writer):
        if writer == "copied onto":
            return self.call(h, "copyFile", [source, path], context=True, timeout=60)
        if writer == "downloaded over":
            return self.download(h, os.path.basename(path), os.path.dirname(path))
        reply = h.request(stream_message(path, CREATE_ALWAYS if writer.endswith("always") else TRUNCATE), timeout=30)
        if reply["type"] != 5:
            return reply
        written = self.call(h, "write", [b64(b"new\n")], cls_id=reply["cls_id"])
        closed = self.call(h, "close", [], cls_id=reply["cls_id"])
        return written if written["type"] != 3 else closed

    def test_a_read_only_file_is_refused_by_every_writer_alike(self):
        for who, uid in self.identities():
            base = self.base(who)
            docs = os.path.join(base, "home", "docs")
            os.makedirs(docs)
            source = put(os.path.join(docs, "source.txt"), b"copied\n")
            self.own(uid, base)
            h = self.whole_host(base, uid)
            for writer in self.WRITERS:
                with self.subTest(who=who, writer=writer):
                    path = os.path.join(docs, "locked.txt")
                    if os.path.lexists(path):
                        os.unlink(path)
                    put(path, b"old contents\n", 0o444, uid)
                    reply = self.write_over(h, path, source, writer)
                    if uid is None and os.geteuid() == 0:
                        self.assertEqual(reply["type"], 3, reply)
                        self.assertNotEqual(read(path), b"old contents\n")
                    else:
                        self.assertEqual(reply["type"], 11, reply)
                        self.assertIn("read-only", reply["error_descr"])
                        self.assertEqual(read(path), b"old contents\n")
                    st = os.stat(path)
                    self.assertEqual(st.st_mode & 0o7777, 0o444)
                    self.assertEqual(sorted(os.listdir(docs)), ["locked.txt", "source.txt"])
            self.finish(h)


if __name__ == "__main__":
    nm.main()

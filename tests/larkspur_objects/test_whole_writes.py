"""A page's file is written whole or the write fails, through the real larkspur, run as root and as
an ordinary user (uid 1000): a stream filling a small disk (a tmpfs in the host's private mount
namespace), buffered or not, or on a disk whose closes fail (a FUSE file system of the tests' own,
which makes no unnamed file) answers the system's reason and leaves the old file as it was and no
part of a new one; a download over a writable file in a folder that takes no new entry is done, and
one killed midway leaves nothing; every writer treats a read-only file alike, as `cp` and `curl -o`
do; a copy or a move to another disk whose source changes or fails while it is read is refused with
the source kept, and one killed midway leaves nothing under the name."""

import base64
import ctypes
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "larkspur_transfers"))
from objects_lib import LARKSPUR, nm  # noqa: E402
from test_trees import OTHER, USER, TreeCase  # noqa: E402
from transfers_lib import webserver  # noqa: E402

KIB = 1024
FULL = "No space left on device"
EIO = "Input/output error"
CREATE_ALWAYS, CREATE_NEW, TRUNCATE = 0, 1, 4
# The page's buffer sizes: none, a page, and the most a page commonly asks for.
BUFFERS = (0, 4096, 65536)
FAULTY_FS = os.environ.get("FAULTY_FS")
# The texts a copy's and a move's failure begin with (the page's locale here is English's), before
# the reason.
COPY_ERROR = "Error copying files: "
# How every hidden entry of a host's begins.
HIDDEN = ".tandril-"
MOVE_ERROR = "Error renaming files: "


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


def stream_message(path, disposition, buffer=0, access=2):
    return {"type": 4, "create": "FileStream", "query_id": 3, "params": [0, path, disposition, access, buffer],
            "context": {"methodPermissionRequests": True}}


def faulty_disk(test, backing, mountpoint, uid, mode=None):
    """The tests' FUSE file system showing `backing` at `mountpoint` (both made, the user's), failing
    as its files' names say, shaped as `mode` says (faulty_fs.c); unmounted when the test ends."""
    nm.require_root("the failing file system is mounted by root")
    if not FAULTY_FS:
        test.skipTest("the failing file system was not built (libfuse3's headers missing)")
    for folder in (backing, mountpoint):
        os.makedirs(folder)
        if uid is not None:
            os.chown(folder, uid, uid)
    fs = subprocess.Popen([FAULTY_FS, backing, mountpoint] + ([mode] if mode else []), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def stop():
        subprocess.run(["umount", "-l", mountpoint], check=False, capture_output=True)
        fs.terminate()
        fs.wait(timeout=30)
    test.addCleanup(stop)
    deadline = time.monotonic() + 30
    while not os.path.ismount(mountpoint):
        test.assertIsNone(fs.poll(), fs.stderr.read() if fs.poll() is not None else "")
        test.assertLess(time.monotonic(), deadline, "the failing file system was not mounted")
        time.sleep(0.05)
    return mountpoint


class ReadWatch:
    """Holds every read of one file (fanotify's permission events, root only) until the test lets
    it go: the first read of it waits while `on_first` runs (the file changed, the reader killed),
    every later one is let through at once. A change made at the first read of a copy is made
    while the copy runs, however the machine is loaded."""

    FAN_CLASS_CONTENT, FAN_CLOEXEC, FAN_ACCESS_PERM, FAN_MARK_ADD, FAN_ALLOW = 0x4, 0x1, 0x20000, 0x1, 0x1

    def __init__(self, test, path, on_first):
        nm.require_root("fanotify's permission events are root's")
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.fanotify_init(self.FAN_CLASS_CONTENT | self.FAN_CLOEXEC, os.O_RDONLY)
        test.assertGreaterEqual(self.fd, 0, os.strerror(ctypes.get_errno()))
        marked = libc.fanotify_mark(self.fd, self.FAN_MARK_ADD, ctypes.c_uint64(self.FAN_ACCESS_PERM), -100,
                                    path.encode())
        test.assertEqual(marked, 0, os.strerror(ctypes.get_errno()))
        self.on_first = on_first
        self.first = threading.Event()
        self.done = threading.Event()
        self.failure = None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        test.addCleanup(self.stop)

    def serve(self):
        while not self.done.is_set():
            if not select.select([self.fd], [], [], 0.2)[0]:
                continue
            data = os.read(self.fd, 4096)
            at = 0
            while at < len(data):
                length, _, _, _, _, fd, pid = struct.unpack_from("IBBHQii", data, at)
                at += length
                if fd < 0:
                    continue
                if not self.first.is_set():
                    self.first.set()
                    try:
                        self.on_first(pid)
                    except Exception as e:  # noqa: BLE001 - told by stop()
                        self.failure = e
                os.write(self.fd, struct.pack("iI", fd, self.FAN_ALLOW))
                os.close(fd)

    def stop(self):
        self.done.set()
        self.thread.join(timeout=30)
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        if self.failure:
            raise self.failure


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
        self.srv = srv
        return "http://127.0.0.1:%d/" % srv.port

    def whole_host(self, base, uid, wrap=None, env_extra=None):
        env = self.host_env()
        env.update(HOME=os.path.join(base, "home"), XDG_RUNTIME_DIR=os.path.join(base, "run"))
        env.update(env_extra or {})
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
    """A stream that fills the disk, buffered or not, or whose close fails: every write that could
    not be written whole answers the system's reason, and so does its close; the file it replaces
    stays as it was, a file it made goes, and nothing else is left on the disk."""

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
            for (what, disposition, target, end), buffer in [(row, b) for row in self.ROWS for b in BUFFERS]:
                if target.startswith("locked/") and uid is None:
                    continue  # root makes a new entry in any folder
                with self.subTest(who=who, what=what, buffer=buffer):
                    old = self.fresh_disk(h, disk, uid)
                    before = self.entries(h, disk)
                    path = os.path.join(disk, target)
                    reply = h.request(stream_message(path, disposition, buffer), timeout=30)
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


    # (what, disposition, the file's name, ended by, what the file system answers)
    FAULT_ROWS = (
        ("created always, its close failing", CREATE_ALWAYS, "flushfails.bin", "close", EIO),
        ("truncated, its close failing", TRUNCATE, "flushfails.bin", "close", EIO),
        ("created new, its close failing", CREATE_NEW, "new-flushfails.bin", "close", EIO),
        ("created always, its close failing, dropped by the page", CREATE_ALWAYS, "flushfails.bin", "release", None),
        ("created new, its close failing, dropped by the page", CREATE_NEW, "new-flushfails.bin", "release", None),
        ("created always, its writes failing", CREATE_ALWAYS, "writefails.bin", "close", EIO),
        ("created new, its writes failing", CREATE_NEW, "new-writefails.bin", "close", EIO),
        ("created always, its writes failing, dropped by the page", CREATE_ALWAYS, "writefails.bin", "release",
         None),
    )

    def test_a_stream_whose_close_or_write_fails_leaves_the_old_file_and_nothing_else(self):
        """On a file system that makes no unnamed file (the replacement's stand-in has a hidden name
        beside the old file) and fails closes or writes: whatever the buffer, the page hears the
        failure, the old file stays whole, and neither the stand-in nor a new file stays, also
        when the page drops the stream instead of closing it."""
        for who, uid in self.identities():
            base = self.base(who)
            self.own(uid, base)
            backing = os.path.join(base, "backing")
            disk = faulty_disk(self, backing, os.path.join(base, "home", "faulty"), uid)
            h = self.whole_host(base, uid)
            old = os.urandom(100 * KIB)
            for (what, disposition, name, end, fault), buffer in [(r, b) for r in self.FAULT_ROWS for b in BUFFERS]:
                with self.subTest(who=who, what=what, buffer=buffer):
                    for left in os.listdir(backing):
                        os.unlink(os.path.join(backing, left))
                    for kept in ("flushfails.bin", "writefails.bin"):
                        put(os.path.join(backing, kept), old, 0o644, uid)
                    before = sorted(os.listdir(backing))
                    reply = h.request(stream_message(os.path.join(disk, name), disposition, buffer), timeout=30)
                    self.assertEqual(reply["type"], 5, reply)
                    sid = reply["cls_id"]
                    answers = [self.call(h, "write", [b64(os.urandom(64 * KIB))], cls_id=sid) for _ in range(3)]
                    if disposition != CREATE_NEW and "flushfails" in name:
                        # The replacement is written beside the old file, under a hidden name.
                        self.assertEqual(len(os.listdir(backing)), len(before) + 1, os.listdir(backing))
                    if end == "close":
                        answers.append(self.call(h, "close", [], cls_id=sid))
                        self.assertEqual(answers[-1]["type"], 11, answers)
                        self.assertIn(fault, answers[-1]["error_descr"])
                    else:
                        h.send({"type": 10, "destroy": sid})
                    self.assertEqual(self.call(h, "isAbsolute", ["/x"], timeout=30)["type"], 3)
                    self.assertEqual(sorted(os.listdir(backing)), before)
                    for kept in ("flushfails.bin", "writefails.bin"):
                        self.assertEqual(read(os.path.join(backing, kept)), old)
            # The honest row on the same disk: a stream whose close succeeds is put in place.
            with self.subTest(who=who, what="fits"):
                put(os.path.join(backing, "plain.bin"), old, 0o644, uid)
                for buffer in BUFFERS:
                    reply = h.request(stream_message(os.path.join(disk, "plain.bin"), CREATE_ALWAYS, buffer), timeout=30)
                    self.assertEqual(self.call(h, "write", [b64(b"new %d\n" % buffer)], cls_id=reply["cls_id"])["type"], 3)
                    self.assertEqual(self.call(h, "close", [], cls_id=reply["cls_id"])["type"], 3)
                    self.assertEqual(read(os.path.join(backing, "plain.bin")), b"new %d\n" % buffer)
                    self.assertEqual(os.stat(os.path.join(backing, "plain.bin")).st_uid, uid or 0)
            self.finish(h)

    def test_a_read_on_a_stream_opened_to_write_is_that_calls_error_only(self):
        """A read the stream was not opened for is refused, and the stream goes on: what was
        written before and after it is kept at close, buffered or not."""
        for who, uid in self.identities():
            base = self.base(who)
            docs = os.path.join(base, "home", "docs")
            os.makedirs(docs)
            self.own(uid, base)
            h = self.whole_host(base, uid)
            for buffer in BUFFERS:
                for disposition, name in ((CREATE_NEW, "new-%d.txt" % buffer), (CREATE_ALWAYS, "old-%d.txt" % buffer)):
                    with self.subTest(who=who, buffer=buffer, disposition=disposition):
                        path = os.path.join(docs, name)
                        if disposition == CREATE_ALWAYS:
                            put(path, b"old\n", 0o644, uid)
                        reply = h.request(stream_message(path, disposition, buffer), timeout=30)
                        self.assertEqual(reply["type"], 5, reply)
                        sid = reply["cls_id"]
                        self.assertEqual(self.call(h, "write", [b64(b"first\n")], cls_id=sid)["type"], 3)
                        self.assertEqual(self.call(h, "read", [10], cls_id=sid)["type"], 11)
                        self.assertEqual(self.call(h, "write", [b64(b"second\n")], cls_id=sid)["type"], 3)
                        self.assertEqual(self.call(h, "close", [], cls_id=sid)["type"], 3)
                        self.assertEqual(read(path), b"first\nsecond\n")
                self.assertEqual(sorted(os.listdir(docs)), sorted(["new-%d.txt" % b for b in BUFFERS[:BUFFERS.index(buffer) + 1]] +
                                                                  ["old-%d.txt" % b for b in BUFFERS[:BUFFERS.index(buffer) + 1]]))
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


class Whole_copies(WholeCase):
    """A copy or a move to another disk is whole or refused: a source cut short or grown while it is
    read is refused with the source kept and named, and the copy gone; a source that cannot be
    read is said as the source's failure; a copy killed midway leaves nothing under its name."""

    def act(self, h, act, source, target):
        method = "moveFile" if act.startswith("moved") else "copyFile"
        return self.call(h, method, [source, target], context=True, timeout=120)

    def test_a_source_changed_while_it_is_copied_is_refused_and_kept(self):
        """The change is made at the copy's first read of the source, while the copy holds it."""
        nm.require_root("the source's reads are held through fanotify")
        for who, uid in self.identities():
            base = self.base(who)
            home = os.path.join(base, "home")
            disk = os.path.join(home, "disk")
            docs = os.path.join(home, "docs")
            os.makedirs(disk)
            os.makedirs(docs)
            self.own(uid, base)
            h = self.whole_host(base, uid, wrap=TreeCase.on_tmpfs(disk))
            there = self.view(h, "")
            source = os.path.join(docs, "source.bin")
            changes = {"cut short": lambda: os.truncate(source, 1000),
                       "grown": lambda: open(source, "ab").write(os.urandom(64 * KIB))}
            # (act, what the page names, where to)
            rows = (("copied to a new name", source, os.path.join(docs, "copy.bin")),
                    ("copied onto a file", source, os.path.join(docs, "old.bin")),
                    ("moved across", source, os.path.join(disk, "moved.bin")),
                    ("moved across in its folder", docs, os.path.join(disk, "docs")))
            for (act, named, target), change in [(row, c) for row in rows for c in changes]:
                with self.subTest(who=who, act=act, change=change):
                    for name in os.listdir(docs):
                        os.unlink(os.path.join(docs, name))
                    put(source, os.urandom(1024 * KIB), 0o644, uid)
                    old = put(os.path.join(docs, "old.bin"), b"old contents\n", 0o644, uid)
                    watch = ReadWatch(self, source, lambda pid: changes[change]())
                    reply = self.act(h, act, named, target)
                    watch.stop()
                    self.assertTrue(watch.first.is_set(), "the source was never read")
                    changed = read(source)
                    self.assertEqual(reply["type"], 11, reply)
                    self.assertTrue(reply["error_descr"].startswith(MOVE_ERROR if act.startswith("moved")
                                                                    else COPY_ERROR), reply)
                    self.assertIn(source + " changed while it was copied", reply["error_descr"])
                    # The source kept as it now is, the copy gone, a file copied onto as it was.
                    self.assertEqual(len(changed), 1000 if change == "cut short" else 1088 * KIB)
                    self.assertEqual(sorted(os.listdir(docs)), ["old.bin", "source.bin"])
                    self.assertEqual(read(old), b"old contents\n")
                    self.assertEqual(os.listdir(there + disk), [])
            # The honest rows: the same acts on a source left alone are done.
            for act, named, target in rows:
                with self.subTest(who=who, act=act, change=None):
                    os.makedirs(docs, exist_ok=True)
                    self.own(uid, docs)
                    data = put(source, os.urandom(1024 * KIB), 0o644, uid) and read(source)
                    self.assertEqual(self.act(h, act, named, target)["type"], 3)
                    moved = there + target if act.startswith("moved") else target
                    self.assertEqual(read(os.path.join(moved, "source.bin") if named == docs else moved), data)
            self.finish(h)

    def test_a_sources_read_failure_is_said_of_the_source(self):
        """A source on a disk that fails its reads: the copy and the move are refused naming the
        source and the system's reason, with nothing made and the source kept; a file that takes
        only appends is not copied onto, saying why."""
        for who, uid in self.identities():
            base = self.base(who)
            home = os.path.join(base, "home")
            docs = os.path.join(home, "docs")
            os.makedirs(docs)
            self.own(uid, base)
            backing = os.path.join(base, "backing")
            disk = faulty_disk(self, backing, os.path.join(home, "faulty"), uid)
            h = self.whole_host(base, uid)
            data = put(os.path.join(backing, "readfails.bin"), os.urandom(256 * KIB), 0o644, uid) and \
                read(os.path.join(backing, "readfails.bin"))
            source = os.path.join(disk, "readfails.bin")
            for act, target in (("copied to a new name", os.path.join(docs, "copy.bin")),
                                ("moved across", os.path.join(docs, "moved.bin"))):
                with self.subTest(who=who, act=act):
                    reply = self.act(h, act, source, target)
                    self.assertEqual(reply["type"], 11, reply)
                    self.assertTrue(reply["error_descr"].startswith(MOVE_ERROR if act.startswith("moved")
                                                                    else COPY_ERROR), reply)
                    self.assertIn(source + " could not be read (" + EIO + ")", reply["error_descr"])
                    self.assertEqual(os.listdir(docs), [])
                    self.assertEqual(read(os.path.join(backing, "readfails.bin")), data)
            with self.subTest(who=who, act="copied onto a file that takes only appends"):
                plain = put(os.path.join(docs, "plain.txt"), b"new\n", 0o644, uid)
                log = put(os.path.join(docs, "log.txt"), b"old\n", 0o644, uid)
                subprocess.run(["chattr", "+a", log], check=True)
                self.addCleanup(subprocess.run, ["chattr", "-a", log], check=False)
                reply = self.act(h, "copied", plain, log)
                self.assertEqual(reply["type"], 11, reply)
                self.assertTrue(reply["error_descr"].startswith(COPY_ERROR), reply)
                self.assertIn("Operation not permitted", reply["error_descr"])
                self.assertEqual(read(log), b"old\n")
                subprocess.run(["chattr", "-a", log], check=True)
            self.finish(h)

    def test_a_copy_killed_midway_leaves_nothing_under_its_name(self):
        """The host killed while it holds a part of the copy (its first read of the source held):
        the name shows nothing then or after, on a disk with unnamed files and on one without (a
        hidden name of the host's is all that may stand), and the source stays whole."""
        nm.require_root("the source's reads are held through fanotify")
        for who, uid in self.identities():
            base = self.base(who)
            home = os.path.join(base, "home")
            docs = os.path.join(home, "docs")
            album = os.path.join(home, "album")
            os.makedirs(docs)
            os.makedirs(os.path.join(album, "2024"))
            self.own(uid, base)
            backing = os.path.join(base, "backing")
            disk = faulty_disk(self, backing, os.path.join(home, "faulty"), uid)
            rows = (("copied to a new name", "big.bin", docs, "copy.bin"),
                    ("copied to a new name on a disk without unnamed files", "big.bin", disk, "copy.bin"),
                    ("moved across", "big.bin", disk, "moved.bin"),
                    ("a folder moved across", "album", disk, "album"))
            for what, source_name, folder, name in rows:
                with self.subTest(who=who, what=what):
                    big = put(os.path.join(album if source_name == "album" else home, "2024", "big.bin")
                              if source_name == "album" else os.path.join(home, "big.bin"),
                              os.urandom(4096 * KIB), 0o644, uid)
                    data = read(big)
                    source = album if source_name == "album" else big
                    h = self.whole_host(base, uid)
                    seen = []

                    def kill(pid, h=h, folder=folder, name=name):
                        seen.append(os.path.lexists(os.path.join(folder, name)))
                        h.proc.send_signal(signal.SIGKILL)
                    watch = ReadWatch(self, big, kill)
                    h.send(self.message("moveFile" if what.endswith("across") else "copyFile",
                                        [source, os.path.join(folder, name)], context=True))
                    h.proc.wait(timeout=60)
                    watch.stop()
                    self.assertEqual(seen, [False])
                    self.assertFalse(os.path.lexists(os.path.join(folder, name)))
                    self.assertEqual(read(big), data)
                    # Only hidden names of the host's may stand beside.
                    self.assertEqual([e for e in os.listdir(folder) if not e.startswith(".tandril-")
                                      and e != "big.bin"], [])
                    for left in os.listdir(backing):
                        subprocess.run(["rm", "-rf", os.path.join(backing, left)], check=True)
                    for left in os.listdir(docs):
                        os.unlink(os.path.join(docs, left))


def tree_listing(folder):
    """Every path below `folder`, relative, with what each is: what an act may have changed."""
    out = []
    for at, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(at, name)
            out.append((os.path.relpath(path, folder), "dir" if os.path.isdir(path) else os.path.getsize(path)))
    return sorted(out)


def hidden_of_hosts(folder):
    return [e for e in os.listdir(folder) if e.startswith(HIDDEN)]


def boot_and_space():
    """This machine's boot and this pid namespace, as a host's hidden names begin."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip().replace("-", "")[:16]
    return "%s-%d" % (boot, os.stat("/proc/self/ns/pid").st_ino)


def stamp_of(pid):
    """A process's stamp as a host puts it in its hidden names."""
    with open("/proc/%d/stat" % pid) as f:
        return "%s-%d-%s" % (boot_and_space(), pid, f.read().rsplit(")", 1)[1].split()[19])


class Whole_names_together(WholeCase):
    """One call's names are judged together before anything is written: a getFiles, or a saved
    document whose server names more files, whose names would together complete a repository's
    metadata folder (in a folder that is there, or one the call makes) is refused with nothing
    written, the folder's listing as it was; several ordinary files in one call are written."""

    ROWS = (
        # (what, names, what the folder holds before)
        ("the four pieces into a plain folder", ["HEAD", "config", "objects/x", "refs/heads/main"], ()),
        ("HEAD and commondir", ["HEAD", "commondir"], ()),
        ("the last two beside a HEAD there", ["objects/pack/x", "refs/tags/v1"], ("HEAD",)),
        ("the pieces in a folder the call makes", ["notes.txt", "sub/HEAD", "sub/objects/x", "sub/refs/y"], ()),
    )

    def test_names_that_together_complete_a_repository_are_refused_before_any_is_written(self):
        for who, uid in self.identities():
            base = self.base(who)
            home = os.path.join(base, "home")
            self.own(uid, base)
            h = self.whole_host(base, uid)
            for number, (what, names, there) in enumerate(self.ROWS):
                folder = os.path.join(home, "plain-%d" % number)
                os.makedirs(folder)
                put(os.path.join(folder, "readme.txt"), b"mine\n")
                for name in there:
                    put(os.path.join(folder, name), b"ref: refs/heads/main\n")
                self.own(uid, folder)
                before = tree_listing(folder)
                with self.subTest(who=who, what=what, by="getFiles"):
                    listed = "\f".join(name + "\bfiles/new.bin" for name in names)
                    reply = self.call(h, "getFiles", [listed, folder], context=True, timeout=120)
                    self.assertEqual(reply["type"], 11, reply)
                    self.assertIn("no page act completes one", reply["error_descr"])
                    self.assertEqual(tree_listing(folder), before)
                with self.subTest(who=who, what=what, by="the server's names"):
                    report = os.path.join(folder, "report.txt")
                    body = "\f".join("%s\bfiles/new.bin" % p for p in [report] + [os.path.join(folder, n) for n in names])
                    self.srv.script.append({"match": "/kovel/saveDocument", "fault": "reply", "status": 200, "body": body})
                    reply = self.call(h, "saveDocument", ["pdf", report, ""], context=True, timeout=120)
                    self.assertEqual(reply["type"], 11, reply)
                    self.assertIn("no page act completes one", reply["error_descr"])
                    self.assertEqual(tree_listing(folder), before)
            with self.subTest(who=who, what="several ordinary files"):
                folder = os.path.join(home, "downloads")
                os.makedirs(folder)
                self.own(uid, folder)
                names = ["a.bin", "HEAD.txt", "objects.bin", "docs/refs.txt", "docs/more/d.bin", "head/objects"]
                listed = "\f".join(name + "\bfiles/new.bin" for name in names)
                reply = self.call(h, "getFiles", [listed, folder], context=True, timeout=120)
                self.assertEqual(reply["type"], 3, reply)
                for name in names:
                    self.assertEqual(read(os.path.join(folder, name)), self.new, name)
            self.finish(h)


class HostsCase(WholeCase):
    """Hosts stopped in the middle of an act on the tests' FUSE disk."""

    def setup_disk(self, base, uid):
        home = os.path.join(base, "home")
        os.makedirs(os.path.join(home, "album", "2024"))
        self.own(uid, base)
        backing = os.path.join(base, "backing")
        return home, backing, faulty_disk(self, backing, os.path.join(home, "faulty"), uid)

    def stopped_midway(self, base, uid, act, source, target, signal_number):
        """Runs `act` of `source` to `target` in a host of its own, sending it `signal_number` at the
        first read of the big file (held there): returns the host's end status."""
        h = self.whole_host(base, uid)
        big = os.path.join(source, "2024", "big.bin") if os.path.isdir(source) else source
        watch = ReadWatch(self, big, lambda pid: h.proc.send_signal(signal_number))
        h.send(self.message(act, [source, target], context=True))
        status = h.proc.wait(timeout=60)
        watch.stop()
        self.assertTrue(watch.first.is_set(), "the source was never read")
        return status


class Whole_ended_hosts(HostsCase):
    """A host's hidden entries (on a disk without unnamed files: a copy or a replacement not yet
    whole; a folder moved to another disk while it is copied) do not outlive it: ended by SIGTERM,
    SIGHUP or SIGINT in the middle of the act it removes them, and ends by that signal; one killed
    outright leaves them, and the next host to write in that folder removes them, keeping those of
    a host still running and the user's own."""

    def test_an_ended_host_leaves_nothing_hidden(self):
        nm.require_root("the source's reads are held through fanotify")
        for who, uid in self.identities():
            base = self.base(who)
            home, backing, disk = self.setup_disk(base, uid)
            album = os.path.join(home, "album")
            rows = (("copied to a new name", "copyFile", "big.bin", "copy.bin", signal.SIGTERM),
                    ("copied onto a file", "copyFile", "big.bin", "old.bin", signal.SIGTERM),
                    ("moved across", "moveFile", "big.bin", "moved.bin", signal.SIGTERM),
                    ("a folder moved across", "moveFile", "album", "album", signal.SIGTERM),
                    ("copied to a new name", "copyFile", "big.bin", "copy.bin", signal.SIGHUP),
                    ("a folder moved across", "moveFile", "album", "album", signal.SIGINT))
            for what, act, source_name, name, number in rows:
                with self.subTest(who=who, what=what, signal=number):
                    for left in os.listdir(backing):
                        subprocess.run(["rm", "-rf", os.path.join(backing, left)], check=True)
                    old = put(os.path.join(backing, "old.bin"), b"old contents\n", 0o644, uid)
                    big = put(os.path.join(album, "2024", "big.bin") if source_name == "album"
                              else os.path.join(home, "big.bin"), os.urandom(4096 * KIB), 0o644, uid)
                    data = read(big)
                    source = album if source_name == "album" else big
                    status = self.stopped_midway(base, uid, act, source, os.path.join(disk, name), number)
                    # Ended by the signal itself, as it would have been, after its entries went.
                    self.assertEqual(status, -number)
                    # No hidden entry at all (a stand-in named after the file included).
                    self.assertEqual([e for e in os.listdir(backing) if e.startswith(".")], [])
                    # The name holds nothing of a part: the old file, or the whole copy.
                    target = os.path.join(disk, name, "2024", "big.bin") if source_name == "album" \
                        else os.path.join(disk, name)
                    if os.path.lexists(target):
                        self.assertIn(read(target), (data, b"old contents\n") if name == "old.bin" else (data,))
                    if os.path.lexists(big):
                        self.assertEqual(read(big), data)
                    else:
                        self.assertEqual(read(target), data)
                        os.makedirs(os.path.dirname(big), exist_ok=True)
                        self.own(uid, album)
                        put(big, data, 0o644, uid)
                    self.assertTrue(os.path.exists(old))

    def test_a_killed_hosts_hidden_entries_go_at_the_next_write_there(self):
        nm.require_root("the source's reads are held through fanotify")
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home, backing, disk = self.setup_disk(base, uid)
                album = os.path.join(home, "album")
                big = put(os.path.join(album, "2024", "big.bin"), os.urandom(4096 * KIB), 0o644, uid)
                single = put(os.path.join(home, "single.bin"), os.urandom(4096 * KIB), 0o644, uid)
                self.assertEqual(self.stopped_midway(base, uid, "copyFile", single, os.path.join(disk, "copy.bin"),
                                                     signal.SIGKILL), -signal.SIGKILL)
                first = hidden_of_hosts(backing)
                self.assertEqual(len(first), 1, first)
                # The next host to write there (its folder moved in, killed in turn) removed it.
                self.assertEqual(self.stopped_midway(base, uid, "moveFile", album, os.path.join(disk, "album"),
                                                     signal.SIGKILL), -signal.SIGKILL)
                killed = hidden_of_hosts(backing)
                self.assertEqual(len(killed), 1, killed)
                self.assertNotEqual(killed, first)
                self.assertTrue(os.path.isdir(os.path.join(backing, killed[0])))
                # A host that still runs (this test's own process stands for it), and the user's own.
                running = put(os.path.join(backing, HIDDEN + stamp_of(os.getpid()) + "-abcdefgh"), b"held\n", 0o600, uid)
                users = put(os.path.join(backing, HIDDEN + "notes"), b"mine\n", 0o600, uid)
                self.assertTrue(os.path.exists(big))
                h = self.whole_host(base, uid)
                small = put(os.path.join(home, "small.bin"), b"small\n", 0o644, uid)
                self.assertEqual(self.call(h, "copyFile", [small, os.path.join(disk, "next.bin")],
                                           context=True)["type"], 3)
                self.assertEqual(sorted(hidden_of_hosts(backing)),
                                 sorted([os.path.basename(running), os.path.basename(users)]))
                self.assertEqual(read(os.path.join(backing, "next.bin")), b"small\n")
                self.finish(h)


class Whole_stale(HostsCase):
    """A host removes only the hidden entries it can prove an ended host of this machine and pid
    namespace made: a live host in a pid namespace of its own keeps its folder's copy while
    another host writes first there; an entry no host recorded (the user's own, or the user's
    folder another account renamed into that form) is kept; an ended host's folder holding what
    cannot be removed is passed over, and the write there is answered."""

    def test_a_host_in_a_pid_namespace_of_its_own_keeps_its_copy_while_another_writes_there(self):
        nm.require_root("the source's reads are held through fanotify")
        base = self.base("user")
        home, backing, disk = self.setup_disk(base, USER)
        album = os.path.join(home, "album")
        os.makedirs(os.path.join(album, "files"))
        for number in range(2000):
            put(os.path.join(album, "files", "f%04d.txt" % number), b"file %d\n" % number)
        big = put(os.path.join(album, "2024", "big.bin"), os.urandom(1024 * KIB))
        small = put(os.path.join(home, "small.bin"), b"small\n")
        self.own(USER, album, small)
        expected = tree_listing(album)
        mover = self.whole_host(base, USER, wrap=lambda argv: ["unshare", "--pid", "--fork", "--mount-proc", "--"] + argv)
        writer = self.whole_host(base, USER)
        seen = {}

        def write_first_there(pid):
            seen["before"] = hidden_of_hosts(backing)
            seen["reply"] = self.call(writer, "copyFile", [small, os.path.join(disk, "next.bin")], context=True)
            seen["after"] = hidden_of_hosts(backing)
        watch = ReadWatch(self, big, write_first_there)
        reply = self.call(mover, "moveFile", [album, os.path.join(disk, "album")], context=True, timeout=300)
        watch.stop()
        self.assertEqual(seen["reply"]["type"], 3, seen["reply"])
        # The mover's copy, not yet whole, stood through the other host's first write there.
        self.assertEqual(len(seen["before"]), 1, seen)
        self.assertEqual(seen["after"], seen["before"])
        if reply["type"] == 3:
            self.assertEqual(tree_listing(os.path.join(backing, "album")), expected)
            self.assertFalse(os.path.exists(album))
        else:
            self.assertEqual(tree_listing(album), expected, reply)
        self.assertEqual(hidden_of_hosts(backing), [])
        self.finish(writer)

    def test_an_ended_hosts_folder_holding_a_0555_folder_is_passed_over_and_the_write_answered(self):
        nm.require_root("the source's reads are held through fanotify")
        base = self.base("user")
        home, backing, disk = self.setup_disk(base, USER)
        album = os.path.join(home, "album")
        put(os.path.join(album, "2024", "big.bin"), os.urandom(4096 * KIB), 0o644, USER)
        self.own(USER, album)
        self.assertEqual(self.stopped_midway(base, USER, "moveFile", album, os.path.join(disk, "album"),
                                             signal.SIGKILL), -signal.SIGKILL)
        left = hidden_of_hosts(backing)
        self.assertEqual(len(left), 1, left)
        locked = os.path.join(backing, left[0], "2024", "locked")
        os.makedirs(os.path.join(locked, "deeper"))
        put(os.path.join(locked, "kept.txt"), b"kept\n")
        put(os.path.join(locked, "deeper", "gone.txt"), b"gone\n")
        self.own(USER, locked)
        os.chmod(locked, 0o555)
        self.addCleanup(os.chmod, locked, 0o755)
        h = self.whole_host(base, USER)
        small = put(os.path.join(home, "small.bin"), b"small\n", 0o644, USER)
        reply = self.call(h, "copyFile", [small, os.path.join(disk, "next.bin")], context=True, timeout=120)
        self.assertEqual(reply["type"], 3, reply)
        # All else of it went; what the user may not remove stays, passed over.
        self.assertEqual(tree_listing(os.path.join(backing, left[0])),
                         [("2024", "dir"), ("2024/locked", "dir"), ("2024/locked/deeper", "dir"),
                          ("2024/locked/kept.txt", 5)])
        self.finish(h)

    def test_entries_no_host_made_are_kept(self):
        """In a group-shared folder (2775, no sticky bit), another account (uid 1001, in the group)
        renames the user's folder into the form of a host's hidden name: the user's host, at its
        first write there, keeps it; so the user's own entries of that form."""
        nm.require_root("another account renames the user's folder")
        base = self.base("user")
        home = os.path.join(base, "home")
        shared = os.path.join(home, "shared")
        os.makedirs(shared)
        self.own(USER, base)
        os.chmod(shared, 0o2775)
        ended = boot_and_space() + "-40002-7-abcdefgh"
        rows = (
            # (what, the name, renamed by the other account from a folder of the user's)
            ("the user's folder renamed by another account", HIDDEN + "40002-7-proj", True),
            ("the user's folder renamed by another account into a host's form", HIDDEN + ended + "-proj", True),
            ("the user's own file", HIDDEN + "40000-7-notes.txt", False),
            ("the user's own folder", HIDDEN + "40001-7-backup", False),
            ("the user's own file in a host's form", HIDDEN + ended + "-notes.txt", False),
        )
        for what, name, renamed in rows:
            path = os.path.join(shared, name)
            if renamed:
                proj = os.path.join(shared, "proj")
                os.makedirs(os.path.join(proj, "src"))
                put(os.path.join(proj, "src", "main.c"), b"int main;\n")
                self.own(USER, proj)
                subprocess.run(["setpriv", "--reuid=%d" % OTHER, "--regid=%d" % OTHER, "--groups=%d" % USER, "--",
                                "mv", "-T", proj, path], check=True)
            elif name.endswith(".txt"):
                put(path, b"mine\n", 0o600, USER)
            else:
                os.makedirs(path)
                put(os.path.join(path, "old.tar"), b"tar\n")
                self.own(USER, path)
        before = tree_listing(shared)
        h = self.whole_host(base, USER)
        small = put(os.path.join(home, "small.bin"), b"small\n", 0o644, USER)
        self.assertEqual(self.call(h, "copyFile", [small, os.path.join(shared, "next.bin")], context=True)["type"], 3)
        self.assertEqual(tree_listing(shared), sorted(before + [("next.bin", 6)]))
        self.finish(h)


class Whole_disk_names(HostsCase):
    """On disks that make no unnamed file and take only some names (whole UTF-8, as exFAT and
    vfat; at most 143 bytes, as an eCryptfs home): a copy, a download and a stream over a file there
    to a long name are done as `cp` does them, the host's stand-ins short and whole; on a disk
    whose rename of a folder loses what it holds, a folder moved across is refused with its source
    kept, and on one that keeps it, done."""

    # A contract's name of 165 bytes, whose 160th byte falls inside a letter.
    CYRILLIC = "1" + "\u0414" * 80 + ".pdf"
    ROWS = (
        # (what, the disk's shape, the name)
        ("a 165-byte Cyrillic name, whole UTF-8 names only", "fatnames", CYRILLIC),
        ("a 140-byte name, names of 143 bytes at most", "shortnames", "n" * 136 + ".pdf"),
    )

    def test_long_names_are_written_on_disks_of_few_names(self):
        self.assertEqual(len(self.CYRILLIC.encode()), 165)
        base = self.base("user")
        home = os.path.join(base, "home")
        os.makedirs(home, exist_ok=True)
        self.own(USER, base)
        source = put(os.path.join(home, "source.bin"), os.urandom(300 * KIB), 0o644, USER)
        for number, (what, mode, name) in enumerate(self.ROWS):
            with self.subTest(what=what):
                backing = os.path.join(base, "backing-%d" % number)
                disk = faulty_disk(self, backing, os.path.join(home, "disk-%d" % number), USER, mode)
                h = self.whole_host(base, USER)
                copied = os.path.join(disk, "copied")
                downloaded = os.path.join(disk, "downloaded")
                for folder in (copied, downloaded):
                    os.makedirs(folder)
                    self.own(USER, folder)
                reply = self.call(h, "copyFile", [source, os.path.join(copied, name)], context=True)
                self.assertEqual(reply["type"], 3, reply)
                self.assertEqual(read(os.path.join(copied, name)), read(source))
                reply = self.download(h, name, downloaded)
                self.assertEqual(reply["type"], 3, reply)
                self.assertEqual(read(os.path.join(downloaded, name)), self.new)
                # A stream over the file now there replaces it.
                reply = h.request(stream_message(os.path.join(copied, name), CREATE_ALWAYS), timeout=30)
                self.assertEqual(reply["type"], 5, reply)
                self.assertEqual(self.call(h, "write", [b64(b"new\n")], cls_id=reply["cls_id"])["type"], 3)
                self.assertEqual(self.call(h, "close", [], cls_id=reply["cls_id"])["type"], 3)
                self.assertEqual(read(os.path.join(copied, name)), b"new\n")
                for folder in (copied, downloaded):
                    self.assertEqual(hidden_of_hosts(folder), [])
                self.finish(h)

    def test_a_folder_moved_onto_a_disk_whose_rename_loses_it_is_refused_with_the_source_kept(self):
        base = self.base("user")
        home = os.path.join(base, "home")
        album = os.path.join(home, "album")
        for name in ("a.jpg", "2024/b.jpg", "2024/raw/c.raw"):
            os.makedirs(os.path.dirname(os.path.join(album, name)), exist_ok=True)
            put(os.path.join(album, name), os.urandom(10 * KIB))
        self.own(USER, base)
        expected = tree_listing(album)
        for mode, done in (("renameloses", False), ("fatnames", True)):
            with self.subTest(disk=mode):
                backing = os.path.join(base, "backing-" + mode)
                disk = faulty_disk(self, backing, os.path.join(home, "disk-" + mode), USER, mode)
                h = self.whole_host(base, USER)
                reply = self.call(h, "moveFile", [album, os.path.join(disk, "album")], context=True, timeout=120)
                if done:
                    self.assertEqual(reply["type"], 3, reply)
                    self.assertEqual(tree_listing(os.path.join(disk, "album")), expected)
                    self.assertFalse(os.path.exists(album))
                else:
                    self.assertEqual(reply["type"], 11, reply)
                    self.assertIn("was kept whole where it was", reply["error_descr"])
                    self.assertEqual(tree_listing(album), expected)
                self.finish(h)


if __name__ == "__main__":
    nm.main()

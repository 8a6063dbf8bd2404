"""A page's file is written whole or the write fails wherever it lies, through the real larkspur, run
as root and as an ordinary user (uid 1000): a file rewritten in place in a folder that takes no new
entry, with content larger than its disk, is refused with the old file as it was; a write past the
user's file-size limit (`prlimit --fsize`) is the request's error and the host answers on, with
nothing partial named; no replacement or move carries a set-id bit on a file system that keeps no
ACL (a bindfs mirror with no extended attributes); a new download in a folder with a default ACL
gets the permissions `curl -o` gives it there."""

import hashlib
import os
import shutil
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from objects_lib import nm  # noqa: E402
from test_trees import USER  # noqa: E402
from test_whole_writes import (CREATE_ALWAYS, CREATE_NEW, FULL, KIB, WholeCase, b64, put, read, small_disk,  # noqa: E402
                               stream_message)

TOO_LARGE = "File too large"
SET_ID = stat.S_ISUID | stat.S_ISGID


def digest(path):
    return hashlib.sha256(read(path)).hexdigest()


def size_limited(size):
    """A wrapper of the host's command that runs it under a file-size limit (`ulimit -f`)."""
    def wrap(argv):
        return ["prlimit", "--fsize=%d" % size, "--"] + argv
    return wrap


def without_attributes(source, folder):
    """A wrapper of the host's command that mirrors `source` at `folder` through bindfs with no
    extended attributes (so no ACL) in a private mount namespace: a file system as NFSv4 and many
    FUSE mounts are to libacl. Unmounted when the host ends."""
    nm.require_root("the mirror is mounted in a private mount namespace")
    if shutil.which("bindfs") is None:
        raise AssertionError("bindfs is needed to mount a FUSE mirror (scripts/deps.sh --tests)")

    def wrap(argv):
        return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                'src=$1 at=$2; shift 2; bindfs --xattr-none -o allow_other "$src" "$at" || exit 99; '
                '"$@"; status=$?; umount "$at"; exit $status', "sh", source, folder] + argv
    return wrap


class Whole_in_place(WholeCase):
    """A copy onto a writable file in a folder that takes no new entry rewrites it in place: with
    content larger than the whole disk the room is taken first, so the answer is the disk's
    reason and the old file is as it was; content that fits is written in place."""

    def test_content_larger_than_the_disk_leaves_the_old_file(self):
        nm.require_root(nm.NEEDS_ROOT_USER)
        base = self.base("user")
        disk = os.path.join(base, "home", "disk")
        os.makedirs(disk)
        self.own(USER, base)
        source = put(os.path.join(base, "home", "big.bin"), os.urandom(1536 * KIB), 0o644, USER)
        small = put(os.path.join(base, "home", "small.bin"), os.urandom(200 * KIB), 0o644, USER)
        h = self.whole_host(base, USER, wrap=small_disk(disk, "1m"))
        view = self.view(h, disk)
        os.mkdir(os.path.join(view, "locked"))
        target = put(os.path.join(view, "locked", "old.bin"), os.urandom(600 * KIB), 0o644, USER)
        os.chmod(os.path.join(view, "locked"), 0o555)  # root's: the user makes no entry in it
        inode, before = os.stat(target).st_ino, digest(target)

        reply = self.call(h, "copyFile", [source, os.path.join(disk, "locked", "old.bin")], context=True)
        self.assertEqual(reply["type"], 11, reply)
        self.assertIn(FULL, reply["error_descr"])
        self.assertEqual(digest(target), before)
        self.assertEqual(os.listdir(os.path.join(view, "locked")), ["old.bin"])

        reply = self.call(h, "copyFile", [small, os.path.join(disk, "locked", "old.bin")], context=True)
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(read(target), read(small))
        self.assertEqual(os.stat(target).st_ino, inode)
        self.finish(h)


def two_disks(target, target_size, temporary, temporary_size):
    """A wrapper of the host's command that mounts a tmpfs of `target_size` on `target` and one of
    `temporary_size` on `temporary` in a private mount namespace."""
    nm.require_root("the disks are mounted in a private mount namespace")

    def wrap(argv):
        return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                'mount -t tmpfs -o mode=0777,size=%s target "$1" && mount -t tmpfs -o mode=0777,size=%s temp "$2" '
                '&& shift 2 && exec "$@"' % (target_size, temporary_size), "sh", target, temporary] + argv
    return wrap


class Whole_copy_room(WholeCase):
    """A file rewritten in place (its folder takes no new entry) keeps its whole new content where
    there is room for it: on the target's own disk when the temporary folder is too small, so a
    32 MiB copy or stream with a 16 MiB temporary folder is done; with room nowhere it is refused
    naming the disk that ran out, with the old file as it was."""

    SIZE = 32 * 1024 * KIB

    def host_with_disks(self, base, target_size, temporary_size):
        home = os.path.join(base, "home")
        disk, temporary = os.path.join(home, "disk"), os.path.join(base, "temporary")
        os.makedirs(disk)
        os.makedirs(temporary)
        self.own(USER, base)
        h = self.whole_host(base, USER, wrap=two_disks(disk, target_size, temporary, temporary_size),
                            env_extra={"TMPDIR": temporary})
        view = self.view(h, disk)
        locked = os.path.join(view, "locked")
        os.mkdir(locked)
        target = put(os.path.join(locked, "old.bin"), os.urandom(1024 * KIB), 0o644, USER)
        os.chmod(locked, 0o555)  # root's: the user makes no entry in it
        return h, os.path.join(disk, "locked", "old.bin"), target, temporary

    def test_the_whole_copy_goes_where_there_is_room(self):
        nm.require_root(nm.NEEDS_ROOT_USER)
        base = self.base("user")
        source = put(os.path.join(base, "home", "big.bin"), os.urandom(self.SIZE), 0o644, USER)
        data = read(source)
        with self.subTest(room="on the target's disk"):
            h, named, target, _ = self.host_with_disks(os.path.join(base, "roomy"), "96m", "16m")
            inode = os.stat(target).st_ino
            reply = self.call(h, "copyFile", [source, named], context=True, timeout=120)
            self.assertEqual(reply["type"], 3, reply)
            self.assertEqual(read(target), data)
            self.assertEqual(os.stat(target).st_ino, inode)
            # A stream written over the same file, in pieces, likewise.
            reply = h.request(stream_message(named, CREATE_ALWAYS), timeout=30)
            self.assertEqual(reply["type"], 5, reply)
            piece = os.urandom(1024 * KIB)
            for _ in range(32):
                self.assertEqual(self.call(h, "write", [b64(piece)], cls_id=reply["cls_id"], timeout=60)["type"], 3)
            self.assertEqual(self.call(h, "close", [], cls_id=reply["cls_id"], timeout=60)["type"], 3)
            self.assertEqual(read(target), piece * 32)
            self.assertEqual(os.listdir(os.path.dirname(target)), ["old.bin"])
            self.finish(h)
        # With room nowhere: the disk that had the more room took the copy and ran out; it is named.
        for number, (target_size, temporary_size, ran_out) in enumerate(
                (("24m", "16m", "the file system of %s/locked"), ("8m", "16m", "the temporary folder %s"))):
            with self.subTest(room="nowhere", ran_out=ran_out.split(" %s")[0]):
                folder = os.path.join(base, "full-%d" % number)
                h, named, target, temporary = self.host_with_disks(folder, target_size, temporary_size)
                before = digest(target)
                reply = self.call(h, "copyFile", [source, named], context=True, timeout=120)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn(FULL, reply["error_descr"])
                where = ran_out % (os.path.join(folder, "home", "disk") if "file system" in ran_out else temporary)
                self.assertIn("no room in " + where, reply["error_descr"])
                self.assertEqual(digest(target), before)
                self.assertEqual(os.listdir(os.path.dirname(target)), ["old.bin"])
                self.finish(h)


class Whole_limits(WholeCase):
    """A write past the user's file-size limit is the request's error with its reason, as a full
    disk is; the host answers the next call, and nothing partial is left under a name."""

    LIMIT = 256 * KIB

    def test_a_write_past_the_file_size_limit_fails_and_the_host_answers_on(self):
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                docs = os.path.join(base, "home", "docs")
                os.makedirs(docs)
                source = put(os.path.join(docs, "source.bin"), os.urandom(2 * self.LIMIT))
                self.own(uid, base)
                h = self.whole_host(base, uid, wrap=size_limited(self.LIMIT))

                # A stream made new: the write that passes the limit fails, and so does the close.
                fresh = os.path.join(docs, "fresh.bin")
                reply = h.request(stream_message(fresh, CREATE_NEW), timeout=30)
                self.assertEqual(reply["type"], 5, reply)
                sid = reply["cls_id"]
                answers = [self.call(h, "write", [b64(os.urandom(100 * KIB))], cls_id=sid) for _ in range(4)]
                answers.append(self.call(h, "close", [], cls_id=sid))
                types = [a["type"] for a in answers]
                self.assertIn(11, types, answers)
                self.assertIn(TOO_LARGE, answers[types.index(11)]["error_descr"])
                self.assertEqual(self.call(h, "isAbsolute", ["/x"], timeout=30)["type"], 3)

                # A copy to a new name.
                reply = self.call(h, "copyFile", [source, os.path.join(docs, "copy.bin")], context=True)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn(TOO_LARGE, reply["error_descr"])

                self.assertEqual(sorted(os.listdir(docs)), ["source.bin"])
                # Within the limit, both write.
                small = put(os.path.join(docs, "small.bin"), b"small\n")
                self.own(uid, small)
                self.assertEqual(self.call(h, "copyFile", [small, os.path.join(docs, "copy.bin")],
                                           context=True)["type"], 3)
                self.assertEqual(read(os.path.join(docs, "copy.bin")), b"small\n")
                self.finish(h)


class Whole_set_id(WholeCase):
    """A program with a set-id bit, replaced through copyFile and FileStream or moved to another
    file system, keeps no set-id bit over what the page wrote, also where the file system keeps
    no ACL and libacl gives back the old file's whole mode."""

    def test_no_replacement_or_move_carries_a_set_id_bit(self):
        nm.require_root("the mirror is mounted in a private mount namespace")
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                real, mirror = os.path.join(home, "real"), os.path.join(home, "mirror")
                os.makedirs(real)
                os.makedirs(mirror)
                source = put(os.path.join(home, "page.bin"), b"page's content\n")
                for name in ("copied", "streamed", "moved-out"):
                    put(os.path.join(real, name), b"#!/bin/sh\necho program\n", 0o755)
                put(os.path.join(home, "moved-in"), b"#!/bin/sh\necho program\n", 0o755)
                self.own(uid, base)
                for path in [os.path.join(real, n) for n in ("copied", "streamed", "moved-out")] + \
                        [os.path.join(home, "moved-in")]:
                    os.chmod(path, 0o6755)
                h = self.whole_host(base, uid, wrap=without_attributes(real, mirror))
                at = lambda *parts: os.path.join(mirror, *parts)  # noqa: E731

                self.assertEqual(self.call(h, "copyFile", [source, at("copied")], context=True)["type"], 3)
                reply = h.request(stream_message(at("streamed"), CREATE_ALWAYS), timeout=30)
                self.assertEqual(reply["type"], 5, reply)
                self.assertEqual(self.call(h, "write", [b64(b"streamed\n")], cls_id=reply["cls_id"])["type"], 3)
                self.assertEqual(self.call(h, "close", [], cls_id=reply["cls_id"])["type"], 3)
                # Across file systems, both ways: out of the mirror, and into it.
                self.assertEqual(self.call(h, "moveFile", [at("moved-out"), os.path.join(home, "moved-out")],
                                           context=True)["type"], 3)
                self.assertEqual(self.call(h, "moveFile", [os.path.join(home, "moved-in"), at("moved-in")],
                                           context=True)["type"], 3)

                for path, content in ((at("copied"), b"page's content\n"), (at("streamed"), b"streamed\n"),
                                      (os.path.join(home, "moved-out"), None), (at("moved-in"), None)):
                    seen = self.view(h, path)
                    st = os.stat(seen)
                    self.assertEqual(st.st_mode & SET_ID, 0, "%s: %o" % (path, st.st_mode))
                    self.assertEqual(st.st_mode & 0o777, 0o755, path)
                    if content is not None:
                        self.assertEqual(read(seen), content)
                self.finish(h)


class Whole_download_acl(WholeCase):
    """A new download in a folder with a default ACL gets what `curl -o` gets in the same folder:
    the ACL from the default, its mask as an open with 0666 leaves it."""

    def test_a_new_download_gets_the_acl_curl_gets(self):
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                folder = os.path.join(base, "home", "shared")
                os.makedirs(folder)
                self.own(uid, base)
                subprocess.run(["setfacl", "-d", "-m", "u::rwx,g::rwx,o::r-x,u:%d:rwx,m::rwx" % (USER + 1),
                                folder], check=True)
                h = self.whole_host(base, uid)
                self.assertEqual(self.download(h, "host.bin", folder)["type"], 3)
                url = self.served() + "files/new.bin"
                curl = ["curl", "-sS", "-o", os.path.join(folder, "curl.bin"), url]
                subprocess.run(curl if uid is None else nm.as_user(uid, curl), check=True)

                def acl(name):
                    path = os.path.join(folder, name)
                    return subprocess.run(["getfacl", "--omit-header", "--absolute-names", path],
                                          capture_output=True, text=True, check=True).stdout
                self.assertEqual(acl("host.bin"), acl("curl.bin"))
                self.assertIn("mask::rw-", acl("host.bin"))
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, "host.bin")).st_mode),
                                 stat.S_IMODE(os.stat(os.path.join(folder, "curl.bin")).st_mode))
                self.finish(h)


if __name__ == "__main__":
    nm.main()

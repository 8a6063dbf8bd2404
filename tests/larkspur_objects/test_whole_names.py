"""An entry is judged as it is named, and named as the file system names it, through the real
larkspur, run as root and as an ordinary user (uid 1000): a download or a copy of HEAD whose folder
gained refs from a second host meanwhile, and two hosts racing to complete many folders, complete
no repository, and the user's `git status` there runs nothing; on a disk that folds case (the
tests' FUSE file system) `head` and `Node_Modules` are git's and node's names; on one without
hard links or rename flags a copy to a new name and a file moved across are done whole, and a
download never replaces a file put at its name meanwhile."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from objects_lib import nm  # noqa: E402
from test_trees import USER  # noqa: E402
from test_whole_writes import COPY_ERROR, KIB, ReadWatch, WholeCase, faulty_disk, put, read  # noqa: E402

CREATED, REFUSED = 3, 11
REPOSITORY = "a folder git takes as a repository's"


def held_in(h, folder):
    """Whether the host holds a file open in `folder` (a download's part, named or not)."""
    fds = "/proc/%d/fd" % h.proc.pid
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)).startswith(folder + "/"):
                return True
        except OSError:
            pass
    return False


def wait_until(test, condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        test.assertLess(time.monotonic(), deadline, what)
        time.sleep(0.05)


class RepositoryCase(WholeCase):
    def repository_start(self, folder, uid):
        """A folder holding a page's repository settings (core.worktree, and a core.fsmonitor command
        leaving a mark) and objects, as a page could leave them, with a plain folder `sub` in it.
        Returns the mark's path: it appears when git takes the folder as a repository's."""
        os.makedirs(os.path.join(folder, "objects"))
        os.makedirs(os.path.join(folder, "sub"))
        mark = folder + ".ran"
        script = put(folder + ".fsmonitor", b"#!/bin/sh\ntouch '%s'\n" % mark.encode(), 0o755)
        put(os.path.join(folder, "config"),
            b"[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = %s\n\tfsmonitor = %s\n"
            % (folder.encode(), script.encode()))
        self.own(uid, folder, script)
        return mark

    def git_status_runs(self, folder, uid, home):
        """Whether the user's `git status` in the folder's plain subfolder runs the page's command."""
        mark = folder + ".ran"
        if os.path.exists(mark):
            os.unlink(mark)
        env = dict(os.environ, HOME=home, GIT_CONFIG_NOSYSTEM="1")
        argv = ["git", "status"]
        subprocess.run(argv if uid is None else nm.as_user(uid, argv), cwd=os.path.join(folder, "sub"), env=env,
                       capture_output=True, timeout=120)
        return os.path.exists(mark)

    def complete_by_hand(self, folder, uid, home):
        """The fixture is sound: the user's own HEAD and refs make git run the command there."""
        made = [os.path.join(folder, "refs"), os.path.join(folder, "HEAD")]
        os.makedirs(made[0], exist_ok=True)
        put(made[1], b"ref: refs/heads/main\n", 0o644, uid)
        self.assertTrue(self.git_status_runs(folder, uid, home))
        os.unlink(made[1])

    def assert_not_completed(self, folder, uid, home):
        pieces = [p for p in ("HEAD", "objects", "refs") if os.path.lexists(os.path.join(folder, p))]
        self.assertNotEqual(pieces, ["HEAD", "objects", "refs"])
        self.assertFalse(self.git_status_runs(folder, uid, home))


class Whole_repository(RepositoryCase):
    """Each entry is judged again as it is named, with the folder locked by every host for that step:
    what a second host made while the first one's act ran counts."""

    def test_a_slow_download_of_HEAD_with_refs_made_meanwhile_is_refused(self):
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                folder = os.path.join(home, "proj")
                self.repository_start(folder, uid)
                self.own(uid, base)
                first, second = self.whole_host(base, uid), self.whole_host(base, uid)
                go = os.path.join(base, "go")
                first.send(self.message("getFiles", ["HEAD\bfault/halves?size=65536&until=" + go, folder],
                                        context=True))
                wait_until(self, lambda: held_in(first, folder), "the download never began")
                # refs alone completes nothing: the second host makes it.
                made = self.call(second, "createDirectory", [os.path.join(folder, "refs")], context=True)
                self.assertEqual(made["type"], CREATED, made)
                put(go, b"")
                reply = first.recv(timeout=120)
                self.assertEqual(reply["type"], REFUSED, reply)
                self.assertIn(REPOSITORY, reply["error_descr"])
                self.assertFalse(os.path.lexists(os.path.join(folder, "HEAD")))
                self.assertEqual(sorted(os.listdir(folder)), ["config", "objects", "refs", "sub"])
                self.assert_not_completed(folder, uid, home)
                # The honest row: the same slow download beside no repository's pieces is done.
                plain = os.path.join(home, "plain")
                os.makedirs(plain)
                self.own(uid, plain)
                os.unlink(go)
                first.send(self.message("getFiles", ["HEAD\bfault/halves?size=65536&until=" + go, plain],
                                        context=True))
                wait_until(self, lambda: held_in(first, plain), "the download never began")
                put(go, b"")
                self.assertEqual(first.recv(timeout=120)["type"], CREATED)
                self.assertEqual(len(read(os.path.join(plain, "HEAD"))), 65536)
                self.complete_by_hand(folder, uid, home)
                self.finish(first)
                self.finish(second)

    def test_a_copy_onto_HEAD_with_refs_made_meanwhile_is_refused(self):
        """The second host makes refs while the copy holds its first read of the source."""
        nm.require_root("the source's reads are held through fanotify")
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                folder = os.path.join(home, "proj")
                self.repository_start(folder, uid)
                source = put(os.path.join(home, "head.txt"), os.urandom(4096 * KIB), 0o644, uid)
                self.own(uid, base)
                first, second = self.whole_host(base, uid), self.whole_host(base, uid)
                made = []
                watch = ReadWatch(self, source, lambda pid: made.append(
                    self.call(second, "createDirectory", [os.path.join(folder, "refs")], context=True)))
                reply = self.call(first, "copyFile", [source, os.path.join(folder, "HEAD")], context=True,
                                  timeout=120)
                watch.stop()
                self.assertEqual([m["type"] for m in made], [CREATED], made)
                self.assertEqual(reply["type"], REFUSED, reply)
                self.assertTrue(reply["error_descr"].startswith(COPY_ERROR), reply)
                self.assertIn(REPOSITORY, reply["error_descr"])
                self.assertEqual(sorted(os.listdir(folder)), ["config", "objects", "refs", "sub"])
                self.assert_not_completed(folder, uid, home)
                # The honest row: the same copy where nothing meanwhile makes refs.
                other = os.path.join(home, "other")
                os.makedirs(other)
                self.own(uid, other)
                reply = self.call(first, "copyFile", [source, os.path.join(other, "HEAD")], context=True,
                                  timeout=120)
                self.assertEqual(reply["type"], CREATED, reply)
                self.assertEqual(read(os.path.join(other, "HEAD")), read(source))
                self.finish(first)
                self.finish(second)

    def test_two_hosts_racing_over_many_folders_complete_none(self):
        """One host downloads HEAD into each of 120 folders holding objects, the other makes refs in
        each, both sent at once: in every folder one of them is done and the other refused."""
        count = 120
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                folders = [os.path.join(home, "race", "f%03d" % i) for i in range(count)]
                for folder in folders:
                    os.makedirs(os.path.join(folder, "objects"))
                self.own(uid, base)
                heads, refs = self.whole_host(base, uid), self.whole_host(base, uid)
                for folder in folders:
                    heads.send(self.message("getFiles", ["HEAD\bfiles/new.bin", folder], context=True))
                    refs.send(self.message("createDirectory", [os.path.join(folder, "refs")], context=True))
                got = [[heads.recv(timeout=300)["type"] for _ in folders],
                       [refs.recv(timeout=300)["type"] for _ in folders]]
                completed = [f for f in folders
                             if all(os.path.lexists(os.path.join(f, p)) for p in ("HEAD", "objects", "refs"))]
                self.assertEqual(completed, [])
                # Each folder took exactly one of the two: nothing honest was refused.
                for i, folder in enumerate(folders):
                    self.assertEqual(sorted((got[0][i], got[1][i])), [CREATED, REFUSED], folder)
                self.finish(heads)
                self.finish(refs)


class Whole_fold_case(RepositoryCase):
    """On a disk that folds case (the tests' FUSE file system in that mode) names are compared as
    the disk compares them: `head` is git's HEAD and `Node_Modules` node's folder."""

    def test_names_that_differ_by_case_alone_are_judged_as_the_disk_takes_them(self):
        nm.require_root("the folding file system is mounted by root")
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                backing = os.path.join(base, "backing")
                disk = faulty_disk(self, backing, os.path.join(home, "stick"), uid, "foldcase")
                folder = os.path.join(disk, "proj")
                self.repository_start(folder, uid)
                os.makedirs(os.path.join(folder, "refs"))
                self.own(uid, base)
                h = self.whole_host(base, uid)
                rows = (
                    # (what, method, params, refused, the entry it would make)
                    ("head downloaded last", "getFiles", ["head\bfiles/new.bin", folder], True, "proj/head"),
                    ("Head made a folder last", "createDirectory", [os.path.join(folder, "Head")], True, "proj/Head"),
                    ("Node_Modules downloaded into", "getFiles",
                     ["Node_Modules/supports-color/index.js\bfiles/new.bin", disk], True, "Node_Modules"),
                    ("NODE_MODULES made", "createDirectory", [os.path.join(disk, "NODE_MODULES")], True,
                     "NODE_MODULES"),
                    # The honest rows: names that are no tool's, and head where no repository is begun.
                    ("heads.txt downloaded", "getFiles", ["heads.txt\bfiles/new.bin", folder], False,
                     "proj/heads.txt"),
                    ("head downloaded alone", "getFiles", ["head\bfiles/new.bin", disk], False, "head"),
                    ("Modules downloaded into", "getFiles", ["Modules/supports-color/index.js\bfiles/new.bin", disk],
                     False, "Modules/supports-color/index.js"),
                )
                for what, method, params, refused, entry in rows:
                    with self.subTest(who=who, row=what):
                        reply = self.call(h, method, params, context=True, timeout=120)
                        self.assertEqual(reply["type"], REFUSED if refused else CREATED, reply)
                        self.assertEqual(os.path.lexists(os.path.join(backing, entry)), not refused)
                self.assertFalse(self.git_status_runs(folder, uid, home))
                self.finish(h)


class Whole_no_links(WholeCase):
    """On a disk without hard links and without rename flags (the tests' FUSE file system in that
    mode, as many cloud and shared drives) a new file is named by a plain rename once its name is
    found free: a copy to a new name and a file moved across are done whole, as `cp` and `mv` do
    them there; what another program put at the name meanwhile is kept."""

    def test_a_copy_and_a_move_to_new_names_are_done_whole(self):
        nm.require_root("the file system is mounted by root")
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                docs = os.path.join(home, "docs")
                os.makedirs(docs)
                backing = os.path.join(base, "backing")
                disk = faulty_disk(self, backing, os.path.join(home, "cloud"), uid, "nolinks")
                self.own(uid, base)
                h = self.whole_host(base, uid)
                data = os.urandom(300 * KIB)
                rows = (
                    ("copied to a new name", "copyFile", os.path.join(disk, "a.bin"), os.path.join(disk, "b.bin")),
                    ("copied onto the disk", "copyFile", os.path.join(docs, "c.bin"), os.path.join(disk, "c.bin")),
                    ("moved across", "moveFile", os.path.join(docs, "d.bin"), os.path.join(disk, "d.bin")),
                )
                for what, method, source, target in rows:
                    with self.subTest(who=who, row=what):
                        put(source, data, 0o640, uid)
                        reply = self.call(h, method, [source, target], context=True, timeout=120)
                        self.assertEqual(reply["type"], CREATED, reply)
                        self.assertEqual(read(target), data)
                        self.assertEqual(os.stat(target).st_mode & 0o777, 0o640)
                        self.assertEqual(os.path.exists(source), method == "copyFile")
                # Nothing of the host's left beside them.
                self.assertEqual(sorted(os.listdir(backing)), ["a.bin", "b.bin", "c.bin", "d.bin"])
                self.finish(h)

    def test_a_download_never_replaces_a_file_put_at_its_name_meanwhile(self):
        nm.require_root("the file system is mounted by root")
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                backing = os.path.join(base, "backing")
                disk = faulty_disk(self, backing, os.path.join(home, "cloud"), uid, "nolinks")
                self.own(uid, base)
                h = self.whole_host(base, uid)
                go = os.path.join(base, "go")
                h.send(self.message("getFiles", ["new.bin\bfault/halves?size=65536&until=" + go, disk], context=True))
                wait_until(self, lambda: held_in(h, disk), "the download never began")
                theirs = put(os.path.join(backing, "new.bin"), b"another program's file\n", 0o644, uid)
                put(go, b"")
                reply = h.recv(timeout=120)
                self.assertEqual(reply["type"], REFUSED, reply)
                self.assertEqual(read(theirs), b"another program's file\n")
                self.assertEqual(os.listdir(backing), ["new.bin"])
                # The honest row: the same download to a free name is done.
                os.unlink(go)
                h.send(self.message("getFiles", ["free.bin\bfault/halves?size=65536&until=" + go, disk],
                                    context=True))
                wait_until(self, lambda: held_in(h, disk), "the download never began")
                put(go, b"")
                self.assertEqual(h.recv(timeout=120)["type"], CREATED)
                self.assertEqual(len(read(os.path.join(backing, "free.bin"))), 65536)
                self.finish(h)


if __name__ == "__main__":
    nm.main()

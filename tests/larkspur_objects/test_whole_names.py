"""An entry is judged as it is named, and named as the file system names it, through the real
larkspur, run as root and as an ordinary user (uid 1000): a download or a copy of HEAD whose folder
gained refs from a second host meanwhile, and two hosts racing to complete many folders, complete
no repository, and the user's `git status` there runs nothing; on a disk that folds case (the
tests' FUSE file system) `head` and `Node_Modules` are git's and node's names, and so are `ref\u017f`,
`refs.`, `HEAD.` and `node_module\u017f` where it folds as ext4's casefold folders or vfat and exFAT
do; a folder carried onto it is judged by what it completes there; on one without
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
from test_whole_writes import COPY_ERROR, KIB, ReadWatch, WholeCase, faulty_disk, put, read, tree_listing  # noqa: E402

CREATED, REFUSED = 3, 11
REPOSITORY = "a folder git takes as a repository's"
OTHER = 1001  # another account, which may read the user's folders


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
        each, both sent at once: in every folder one of them is done and the other refused; also in
        200 folders their user may not list (0300), whose pieces are found by name and whose naming
        is locked all the same."""
        for who, uid in self.identities():
            base = self.base(who)
            for mode, count in ((0o755, 120), (0o300, 200)):
              with self.subTest(who=who, mode=oct(mode)):
                home = os.path.join(base, "home")
                folders = [os.path.join(home, "race-%o" % mode, "f%03d" % i) for i in range(count)]
                for folder in folders:
                    os.makedirs(os.path.join(folder, "objects"))
                self.own(uid, base)
                for folder in folders:
                    os.chmod(folder, mode)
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

    def test_a_lock_another_account_holds_on_the_folder_delays_nothing(self):
        """Another account that may read the user's folder holds an flock on it: the user's host
        makes refs and refuses HEAD there all the same, while that lock is still held."""
        nm.require_root("another account holds the lock")
        hold = ("import fcntl, sys, time\nfcntl.flock(int(sys.argv[1]), fcntl.LOCK_EX)\n"
                "print('held', flush=True)\ntime.sleep(600)\n")
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                folder = os.path.join(home, "proj")
                os.makedirs(os.path.join(folder, "objects"))
                self.own(uid, base)
                os.chmod(folder, 0o755)
                opened = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
                holder = subprocess.Popen(["setpriv", "--reuid=%d" % OTHER, "--regid=%d" % OTHER, "--clear-groups",
                                           "--", sys.executable, "-c", hold, str(opened)],
                                          pass_fds=(opened,), stdout=subprocess.PIPE, text=True)
                os.close(opened)
                self.addCleanup(holder.wait)
                self.addCleanup(holder.kill)
                self.assertEqual(holder.stdout.readline().strip(), "held")
                h = self.whole_host(base, uid)
                made = self.call(h, "createDirectory", [os.path.join(folder, "refs")], context=True, timeout=120)
                self.assertEqual(made["type"], CREATED, made)
                head = self.call(h, "getFiles", ["HEAD\bfiles/new.bin", folder], context=True, timeout=120)
                self.assertEqual(head["type"], REFUSED, head)
                self.assertIn(REPOSITORY, head["error_descr"])
                self.assertIsNone(holder.poll(), "the other account's lock was let go")
                self.finish(h)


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


    def test_a_folder_carried_onto_the_disk_is_judged_by_what_it_completes_there(self):
        """A folder holding HEAD, objects and Refs (no repository's on the case-sensitive home) moved
        onto the folding disk would be one there: refused, at any depth, with nothing left on the
        disk and the source whole; a folder whose names complete nothing there is moved."""
        nm.require_root("the folding file system is mounted by root")
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                backing = os.path.join(base, "backing")
                disk = faulty_disk(self, backing, os.path.join(home, "stick"), uid, "foldcase")
                rows = (("HEAD, objects and Refs", "carried", "carried", True),
                        ("the same two folders deeper", "deeper", "deeper/a/b", True),
                        ("HEAD, objects and notes", "plain", "plain", False))
                for _, name, inner, refused in rows:
                    folder = os.path.join(home, inner)
                    self.repository_start(folder, uid)
                    put(os.path.join(folder, "HEAD"), b"ref: refs/heads/main\n")
                    os.makedirs(os.path.join(folder, "notes" if not refused else "Refs", "heads"))
                self.own(uid, base)
                h = self.whole_host(base, uid)
                for what, name, inner, refused in rows:
                    with self.subTest(who=who, row=what):
                        source = os.path.join(home, name)
                        before = tree_listing(source)
                        reply = self.call(h, "moveFile", [source, os.path.join(disk, name)], context=True,
                                          timeout=120)
                        if refused:
                            self.assertEqual(reply["type"], REFUSED, reply)
                            self.assertIn(REPOSITORY, reply["error_descr"])
                            self.assertEqual([n for n in os.listdir(backing) if n == name or n.startswith(".")], [])
                            self.assertEqual(tree_listing(source), before)
                        else:
                            self.assertNotEqual(reply["type"], REFUSED, reply)
                            self.assertEqual(tree_listing(os.path.join(backing, name)), before)
                            self.assertFalse(os.path.exists(source))
                self.finish(h)


class Whole_fold_unicode(RepositoryCase):
    """On disks that fold names beyond ASCII case (the tests' FUSE file system folding as ext4's
    casefold folders do, and as vfat and exFAT do, trailing dots and spaces dropped) what the disk
    takes for git's and node's names is refused, nothing of it written, and the user's `git status`
    runs nothing; plain names are written."""

    def test_names_the_disk_folds_onto_git_and_node_names_are_refused(self):
        nm.require_root("the folding file systems are mounted by root")
        for who, uid in self.identities():
            base = self.base(who)
            home = os.path.join(base, "home")
            for mode in ("casefold", "fatfold"):
                with self.subTest(who=who, mode=mode):
                    backing = os.path.join(base, "backing-" + mode)
                    disk = faulty_disk(self, backing, os.path.join(home, "stick-" + mode), uid, mode)
                    together = "\f".join(n + "\bfiles/new.bin" for n in ("made/HEAD", "made/objects/x", "made/Refs/y"))
                    rows = (
                        # (what, the folder it acts in: "headed" holds objects and HEAD, "reffed"
                        # objects and refs, None the disk's top; method, params there, refused)
                        ("ref\u017f made last", "headed", "createDirectory", lambda at: [os.path.join(at, "ref\u017f")],
                         True),
                        ("refs. made last", "headed", "createDirectory", lambda at: [os.path.join(at, "refs.")], True),
                        ("HEAD. downloaded last", "reffed", "getFiles", lambda at: ["HEAD.\bfiles/new.bin", at], True),
                        ("node_module\u017f downloaded into", None, "getFiles",
                         lambda at: ["node_module\u017f/x/index.js\bfiles/new.bin", at], True),
                        ("the pieces in a folder the call makes", None, "getFiles", lambda at: [together, at], True),
                        # The honest rows: names no disk takes for a tool's.
                        ("heads made", "headed", "createDirectory", lambda at: [os.path.join(at, "heads")], False),
                        ("refs-old made", "headed", "createDirectory", lambda at: [os.path.join(at, "refs-old")], False),
                        ("HEAD.txt downloaded", "reffed", "getFiles", lambda at: ["HEAD.txt\bfiles/new.bin", at], False),
                    )
                    folders = []
                    for number, (_, kind, _, _, _) in enumerate(rows):
                        at = disk if kind is None else os.path.join(disk, "%s-%d" % (kind, number))
                        if kind is not None:
                            self.repository_start(at, uid)
                            if kind == "headed":
                                put(os.path.join(at, "HEAD"), b"ref: refs/heads/main\n")
                            else:
                                os.makedirs(os.path.join(at, "refs", "heads"))
                        folders.append(at)
                    self.own(uid, base)
                    h = self.whole_host(base, uid)
                    for (what, kind, method, params, refused), at in zip(rows, folders):
                        with self.subTest(who=who, mode=mode, row=what):
                            before = tree_listing(backing)
                            reply = self.call(h, method, params(at), context=True, timeout=120)
                            self.assertEqual(reply["type"], REFUSED if refused else CREATED, reply)
                            self.assertEqual(tree_listing(backing) == before, refused)
                            if kind is not None:
                                self.assertFalse(self.git_status_runs(at, uid, home), at)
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

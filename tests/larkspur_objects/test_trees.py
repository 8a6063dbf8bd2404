"""Trees a page names, through the real larkspur, run as root and as an ordinary user (uid 1000):
every walk over one (a listing, FileStat's walk, a delete, a move to another file system) ends
and leaves the host answering, costs in proportion to what it walks, and takes everything it will
touch whole or refuses before its question with nothing changed. Beside each refusal stand the
honest acts on trees of the same method."""

import os
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from objects_lib import LARKSPUR, ObjectsCase, cpu_seconds, nm  # noqa: E402

USER = 1000
GROUP = 100  # a group the user belongs to besides its own
OTHER = 1001


def make_chain(top, depth, uid=None, file_name=None):
    """Folders named "d", each in the one before, `depth` deep below `top` (made too); each but
    the deepest holds a file `file_name` when one is named. Made through descriptors: the paths
    of a deep chain are longer than any path may be. Deep chains are made on a tmpfs, where
    making and removing folders is quick (on a busy disk a removal can take milliseconds)."""
    os.mkdir(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            if file_name:
                f = os.open(file_name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                os.write(f, b"x")
                os.close(f)
            os.mkdir("d", dir_fd=fd)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
    finally:
        os.close(fd)
    if uid is not None:
        subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), top], check=True)


def chain_depth(top):
    """How deep the chain below `top` still goes."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    depth = 0
    try:
        while True:
            try:
                below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            except FileNotFoundError:
                return depth
            os.close(fd)
            fd = below
            depth += 1
    finally:
        os.close(fd)


def write(path, text="x", mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class TreeCase(ObjectsCase):
    """Each test runs its rows once for each identity the host may have: root, then (when the
    test runs as root) the ordinary user, each in a folder and home of its own."""

    work_prefix = "trees-"

    def setUp(self):
        super().setUp()
        os.chmod(self.work, 0o755)
        self.w = os.path.realpath(self.work)

    def identities(self):
        yield "root", None
        if os.geteuid() == 0:
            yield "user", USER

    def base(self, who):
        """A folder of this identity's own, with its home folder `home` in it. A host run as root
        reaches only below its home (and the temporary folders): the trees a test names lie in
        the home, for either identity."""
        base = os.path.join(self.w, who)
        os.makedirs(os.path.join(base, "home"))
        os.makedirs(os.path.join(base, "run"), mode=0o700)
        self.addCleanup(subprocess.run, ["rm", "-rf", "--one-file-system", base], check=False)
        return base

    def own(self, uid, *paths):
        if uid is not None:
            subprocess.run(["chown", "-R", "%d:%d" % (uid, uid)] + list(paths), check=True)

    def tree_host(self, base, uid, context=True, wrap=None, groups=()):
        env = self.host_env()
        env.update(HOME=os.path.join(base, "home"), XDG_RUNTIME_DIR=os.path.join(base, "run"))
        argv = [LARKSPUR] if uid is None else nm.as_user(uid, [LARKSPUR])
        if uid is not None and groups:
            argv = [a if a != "--clear-groups" else "--groups=" + ",".join(map(str, groups)) for a in argv]
        if wrap:
            argv = wrap(argv)
        h = nm.Host(argv, display=self.xvfb.display, env=env, cwd=self.w)
        self.addCleanup(h.__exit__, None, None, None)
        self.answered_windows.clear()
        self.start(h, context=context)
        return h

    @staticmethod
    def on_tmpfs(folder, size=None):
        """A wrapper of the host's command that mounts a tmpfs of its own on `folder` in a private
        mount namespace: another file system, and one where deep trees are made and removed
        quickly. The test reaches it through /proc/PID/root (view())."""
        nm.require_root("the tmpfs is mounted in a private mount namespace")
        options = "mode=0777" + (",size=%s" % size if size else "")

        def wrap(argv):
            return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                    'mount -t tmpfs -o %s trees "$1" && shift && exec "$@"' % options, "sh", folder] + argv
        return wrap

    @staticmethod
    def bound(source, folder):
        """A wrapper of the host's command that binds the folder `source` at `folder` (both on the
        same file system) in a private mount namespace of its own."""
        nm.require_root("the folder is bound in a private mount namespace")

        def wrap(argv):
            return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                    'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", source, folder] + argv
        return wrap

    @staticmethod
    def kept(path):
        """What a move keeps of each entry below `path` (and of `path` itself), as `mv` keeps it:
        kind and mode, owner and group, modification and access times, link count, the ACL with
        its default, user attributes and content."""
        out = []
        for root, dirs, files in [(os.path.dirname(path), [], [os.path.basename(path)])] + list(os.walk(path)):
            for name in sorted(dirs + files):
                full = os.path.join(root, name)
                st = os.lstat(full)
                acl = subprocess.run(["getfacl", "--omit-header", "--absolute-names", "--physical", full],
                                     capture_output=True, text=True).stdout
                attrs = {} if stat.S_ISLNK(st.st_mode) else {
                    n: os.getxattr(full, n) for n in os.listxattr(full) if n.startswith("user.")}
                content = b""
                if stat.S_ISREG(st.st_mode):
                    with open(full, "rb") as f:
                        content = f.read()
                out.append((os.path.relpath(full, os.path.dirname(path)), st.st_mode, st.st_uid, st.st_gid,
                            st.st_mtime_ns, st.st_atime_ns if stat.S_ISREG(st.st_mode) else None,
                            st.st_nlink if not stat.S_ISDIR(st.st_mode) else None, acl, attrs, content))
        return sorted(out)

    def mv(self, uid, source, target, groups=()):
        """`mv` itself, as the host's identity, for what the host's move is compared with."""
        argv = ["mv", "--", source, target]
        if uid is not None:
            argv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                    "--groups=" + ",".join(map(str, groups)) if groups else "--clear-groups", "--"] + argv
        subprocess.run(argv, check=True)

    @staticmethod
    def view(h, path):
        """`path` as the host sees it, with its private mounts."""
        return "/proc/%d/root%s" % (h.proc.pid, path)

    def refused(self, h, method, params, wanted, **kw):
        """A call refused at once, with no question shown (one would hold the reply back)."""
        reply = self.call(h, method, params, timeout=30, **kw)
        self.assertEqual(reply["type"], 11, reply)
        self.assertIn(wanted, reply["error_descr"])
        return reply["error_descr"]

    def finish(self, h):
        """The host still answers, and ends cleanly when its input closes."""
        self.assertEqual(self.call(h, "isAbsolute", ["/x"], timeout=30)["type"], 3)
        h.close_input()
        self.assertEqual(h.wait(), 0)


class Trees_depth(TreeCase):
    """A chain far deeper than any walk goes is listed or refused with a reason, and the host
    answers the next call; deleting a tree costs in proportion to its entries."""

    def test_a_chain_22000_deep_is_refused_whole_and_the_host_answers_after(self):
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                disk = os.path.join(base, "home", "disk")
                os.makedirs(disk)
                self.own(uid, base)
                h = self.tree_host(base, uid, wrap=self.on_tmpfs(disk))
                chain = os.path.join(disk, "chain")
                shallow = os.path.join(disk, "shallow")
                make_chain(self.view(h, chain), 22000, uid)
                make_chain(self.view(h, shallow), 100, uid, file_name="f.txt")
                reply = self.call(h, "findFiles", [chain, "*", True], context=True, timeout=120)
                if reply["type"] == 11:
                    self.assertRegex(reply["error_descr"], r"folders deep|bytes")
                else:
                    self.assertEqual(reply["type"], 3, reply)
                # A delete or a move of it is refused before its question, with nothing removed.
                self.refused(h, "deleteFiles", [chain, ""], "4096 folders deep")
                self.refused(h, "deleteFiles", [chain, "d"], "4096 folders deep")
                # A move to another file system copies the tree, then removes it: refused before
                # its question as well, with nothing made there.
                across = os.path.join(base, "home", "across")
                self.refused(h, "moveFile", [chain, across], "4096 folders deep")
                self.assertFalse(os.path.lexists(self.view(h, across)))
                self.assertEqual(chain_depth(self.view(h, chain)), 22000)
                # A rename on the same file system changes its two ends only: done as `mv` does it.
                moved = os.path.join(disk, "moved")
                self.assertEqual(self.answered(h, "moveFile", [chain, moved], "alt+y")["type"], 3)
                self.assertEqual(self.answered(h, "moveFile", [moved, chain], "alt+y")["type"], 3)
                self.assertEqual(chain_depth(self.view(h, chain)), 22000)
                # Honest rows: a shallow chain listed whole, and FileStat on the deep one.
                found = self.no_dialog_call(h, "findFiles", [shallow, "*.txt", True], context=True).split("|")
                self.assertEqual(len(found), 100)
                self.assertEqual(found[1], os.path.join(shallow, "d", "f.txt"))
                stat_id = self.ret(h, "getStat", [chain])["cls_id"]
                self.assertEqual(self.ret(h, "isDirectory", [], cls_id=stat_id), True)
                self.assertEqual(self.ret(h, "nextFile", [], cls_id=stat_id), True)
                self.no_dialog_call(h, "deleteFiles", [shallow, ""], context=True)
                self.assertFalse(os.path.lexists(self.view(h, shallow)))
                self.finish(h)

    def test_deleting_2000_deep_costs_linearly(self):
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                self.own(uid, base)
                # A short folder of the host's reach (/tmp), whatever folder the build lies in: the
                # deepest file's path, the tree's own and 2,000 steps of "/d" or "/f", fits in a
                # path a page can name.
                disk = tempfile.mkdtemp(prefix="t", dir="/tmp")
                self.addCleanup(os.rmdir, disk)
                h = self.tree_host(base, uid, wrap=self.on_tmpfs(disk))
                tree = os.path.join(disk, "t")
                self.assertLess(len(tree) + 2 * 2000, 4095)
                make_chain(self.view(h, tree), 2000, uid, file_name="f")
                before = cpu_seconds(h.proc.pid)
                reply = self.call(h, "findFiles", [tree, "f", True], context=True, timeout=120)
                self.assertEqual(reply["type"], 3, reply)
                self.assertEqual(len(reply["retVal"].split("|")), 2000)
                self.no_dialog_call(h, "deleteFiles", [tree, ""], context=True)
                spent = cpu_seconds(h.proc.pid) - before
                self.assertFalse(os.path.lexists(self.view(h, tree)))
                # Quadratic judging took 47 s of processor time here; linear takes about one.
                self.assertLess(spent, 4.0, "processor seconds to list and delete 2,000 folders deep")
                self.finish(h)


class Trees_clone(TreeCase):
    """A folder holding a git clone is renamed, moved and deleted as `mv` and `rm -r` do, after its
    question; an act naming the clone's .git or anything in it is refused before asking, with
    nothing changed."""

    def clone(self, folder, uid):
        os.makedirs(folder)
        for i in range(30):
            write(os.path.join(folder, "src", "file%02d.txt" % i), "line %d\n" % i)
        write(os.path.join(folder, "README.txt"), "readme\n")
        write(os.path.join(folder, ".vscode", "settings.json"), "{}\n")
        git = ["git", "-c", "user.name=T", "-c", "user.email=t@example.org", "-c", "init.defaultBranch=main"]
        for args in (["init", "-q"], ["add", "."], ["commit", "-q", "-m", "first"]):
            subprocess.run(git + args, cwd=folder, check=True, capture_output=True,
                           env=dict(os.environ, HOME=os.path.dirname(folder)))
        self.own(uid, folder)

    def fsck(self, folder, h=None):
        """`git fsck` in the clone (whoever owns it; in the mount namespace of the host `h` when
        given): what it says when anything is missing."""
        argv = ["git", "-c", "safe.directory=*", "-C", folder, "fsck", "--no-progress", "--full"]
        if h is not None:
            argv = ["nsenter", "--target", str(h.proc.pid), "--mount", "--"] + argv
        done = subprocess.run(argv, capture_output=True, text=True, env=dict(os.environ, HOME=folder))
        return done.returncode, done.stdout + done.stderr

    def test_a_clone_is_deleted_as_rm_does_and_its_git_folder_never(self):
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                work = os.path.join(home, "work")
                project = os.path.join(work, "project")
                self.clone(project, uid)
                other = os.path.join(work, "other")
                self.clone(other, uid)
                plain = os.path.join(home, "plain")
                for i in range(30):
                    write(os.path.join(plain, "src", "file%02d.txt" % i))
                self.own(uid, base)
                before = nm.tree_state(work)
                h = self.tree_host(base, uid, context=False)
                # No question is shown for what would be refused after it: each call answers.
                git = os.path.join(project, ".git")
                for params in ([git, ""], [git, "*"], [os.path.join(git, "hooks"), ""], [project, ".*"]):
                    with self.subTest(params=params):
                        self.refused(h, "deleteFiles", params, "")
                self.assertEqual(nm.tree_state(work), before)
                # Honest rows: files of the clone by a mask, the clone itself, a clone a mask takes
                # and a plain tree, each after its Yes.
                reply = self.answered(h, "deleteFiles", [project, "*.txt"], "alt+y")
                self.assertEqual(reply["type"], 3, reply)
                self.assertFalse(os.path.exists(os.path.join(project, "README.txt")))
                self.assertTrue(os.path.isfile(os.path.join(project, "src", "file00.txt")))
                self.assertTrue(os.path.isdir(os.path.join(project, ".git", "hooks")))
                reply = self.answered(h, "deleteFiles", [project, ""], "alt+y")
                self.assertEqual(reply["type"], 3, reply)
                self.assertFalse(os.path.lexists(project))
                reply = self.answered(h, "deleteFiles", [work, "oth*"], "alt+y")
                self.assertEqual(reply["type"], 3, reply)
                self.assertEqual(os.listdir(work), [])
                reply = self.answered(h, "deleteFiles", [plain, ""], "alt+y")
                self.assertEqual(reply["type"], 3, reply)
                self.assertFalse(os.path.lexists(plain))
                self.finish(h)

    def test_a_rename_on_one_file_system_takes_what_mv_takes(self):
        """A rename changes its two ends and nothing inside: a folder holding folders no one may
        write (0555) or read (0000) is renamed whole, and so is a clone, into another folder; a
        folder holding a protected place or its way is not, nor a clone's .git itself."""
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                project = os.path.join(home, "work", "project")
                self.clone(project, uid)
                locked = os.path.join(home, "locked")
                write(os.path.join(locked, "sealed", "in.txt"), "in")
                write(os.path.join(locked, "closed", "in.txt"), "in")
                write(os.path.join(home, ".config", "app.conf"), "conf")
                os.makedirs(os.path.join(home, "archive"))
                self.own(uid, base)
                os.chmod(os.path.join(locked, "sealed"), 0o555)
                os.chmod(os.path.join(locked, "closed"), 0o000)
                h = self.tree_host(base, uid)
                state = nm.tree_state(project)
                self.refused(h, "moveFile", [os.path.join(project, ".git"), os.path.join(home, "git-away")], ".git",
                             context=True)
                self.assertEqual(nm.tree_state(project), state)
                renamed = os.path.join(home, "work", "renamed-project")
                moved = os.path.join(home, "archive", "project")
                for source, target in ((project, renamed), (renamed, moved), (locked, os.path.join(home, "renamed-locked"))):
                    with self.subTest(source=source, target=target):
                        state = nm.tree_state(source)
                        reply = self.answered(h, "moveFile", [source, target], "alt+y")
                        self.assertEqual(reply["type"], 3, reply)
                        self.assertFalse(os.path.lexists(source))
                        self.assertEqual(nm.tree_state(target), state)
                self.assertEqual(self.fsck(moved), (0, ""))
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(home, "renamed-locked", "closed")).st_mode), 0)
                # The home holds protected places and code folders: renaming it is refused before
                # any question, naming it.
                self.refused(h, "moveFile", [home, os.path.join(base, "home2")], home, context=True)
                self.assertTrue(os.path.isfile(os.path.join(home, ".config", "app.conf")))
                self.finish(h)


class Trees_mask(TreeCase):
    """A masked delete in the home takes the matching entries and leaves the home; a mask that
    takes in a protected entry is refused whole."""

    def test_a_masked_delete_in_the_home(self):
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                write(os.path.join(home, ".ssh", "id_ed25519"), "key", 0o600)
                write(os.path.join(home, ".bashrc"), "rc")
                write(os.path.join(home, ".config", "app.conf"), "conf")
                for name in ("a.tmp", "b.tmp", ".b.tmp", ".bashrc~", "keep.txt", "notes.log", "old-cache/x.bin",
                             "old-cache/deep/y.bin"):
                    write(os.path.join(home, name))
                self.own(uid, base)
                h = self.tree_host(base, uid)
                # As the shell's, a mask selects a hidden entry only when it begins with a dot.
                self.no_dialog_call(h, "deleteFiles", [home, "*.tmp"], context=True)
                self.no_dialog_call(h, "deleteFiles", [home, "old-*"], context=True)
                self.no_dialog_call(h, "deleteFiles", [home, "*~"], context=True)
                self.assertEqual(sorted(os.listdir(home)),
                                 [".b.tmp", ".bashrc", ".bashrc~", ".config", ".ssh", "keep.txt", "notes.log"])
                before = nm.tree_state(home)
                for mask, wanted in ((".*", "protected place"), (".bash*", "protected place"), ("", home)):
                    with self.subTest(mask=mask):
                        self.refused(h, "deleteFiles", [home, mask], wanted, context=True)
                self.assertEqual(nm.tree_state(home), before)
                # Asked, and answered Yes.
                reply = self.answered(h, "deleteFiles", [home, "*.log"], "alt+y")
                self.assertEqual(reply["type"], 3, reply)
                self.assertEqual(sorted(os.listdir(home)), [".b.tmp", ".bashrc", ".bashrc~", ".config", ".ssh",
                                                            "keep.txt"])
                self.finish(h)


class Trees_link(TreeCase):
    """A listing follows a link to a folder and judges the folder it reaches; a delete takes the
    link as itself."""

    def test_a_folder_reached_through_a_link_is_listed(self):
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                # The folder elsewhere, as a synced folder on another disk often is (in the home,
                # which is all a host run as root reaches).
                disk = os.path.join(home, "disk2", "Dropbox")
                os.makedirs(disk)
                write(os.path.join(disk, "a.txt"), "a")
                write(os.path.join(disk, "b.doc"), "b")
                write(os.path.join(disk, "sub", "c.txt"), "c")
                write(os.path.join(home, ".config", "app.conf"), "conf")
                os.symlink(disk, os.path.join(home, "Dropbox"))
                flat = os.path.join(home, "disk2", "Photos")
                write(os.path.join(flat, "x.jpg"), "x")
                write(os.path.join(flat, "y.jpg"), "y")
                os.symlink(flat, os.path.join(home, "Photos"))
                os.symlink(os.path.join(home, ".config"), os.path.join(home, "cfg"))
                self.own(uid, base, disk)
                h = self.tree_host(base, uid)
                link = os.path.join(home, "Dropbox")
                found = self.no_dialog_call(h, "findFiles", [link, "*", False], context=True)
                self.assertEqual(sorted(found.split("|")), [link + "/a.txt", link + "/b.doc", link + "/sub"])
                found = self.no_dialog_call(h, "findFiles", [link + "/", "*.txt", True], context=True)
                self.assertEqual(sorted(found.split("|")), [link + "/a.txt", link + "/sub/c.txt"])
                photos = os.path.join(home, "Photos")
                h.send(self.message("putFilesFind", [photos, "", 1], context=True))
                reply = h.recv(timeout=30)
                while reply.get("type") not in (3, 11):  # the upload's announcement comes first
                    reply = h.recv(timeout=30)
                self.assertEqual(reply["type"], 3, reply)
                announced = sorted(ref["fileref"]["name"] for ref in reply["retVal"][0])
                self.assertEqual(announced, [photos + "/x.jpg", photos + "/y.jpg"])
                # A link to a protected place is judged by where it leads.
                cfg = os.path.join(home, "cfg")
                self.refused(h, "findFiles", [cfg, "*", False], "protected place", context=True)
                self.refused(h, "putFilesFind", [cfg, "", 1], "protected place", context=True)
                # A delete takes the link itself, never what it leads to.
                self.no_dialog_call(h, "deleteFiles", [link, ""], context=True)
                self.assertFalse(os.path.lexists(link))
                self.assertEqual(sorted(os.listdir(disk)), ["a.txt", "b.doc", "sub"])
                self.finish(h)


class Trees_across(TreeCase):
    """A folder moved to another file system (a tmpfs of the test's own, mounted in the host's
    private mount namespace) goes as `mv` moves it, whole or not at all."""

    def test_a_folder_moves_to_another_file_system_whole_or_not_at_all(self):
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                disk = os.path.join(home, "disk")
                os.makedirs(disk)
                album = os.path.join(home, "album")
                write(os.path.join(album, "one.jpg"), "one", 0o640)
                write(os.path.join(album, "run.sh"), "#!/bin/sh\n", 0o755)
                write(os.path.join(album, "2024", "two.jpg"), "two")
                os.makedirs(os.path.join(album, "empty"))
                os.symlink("one.jpg", os.path.join(album, "cover.jpg"))
                # Two names of one file, a file shared with another user (an ACL) and marked with
                # an attribute, and a folder whose new files take its group (set-group-id).
                write(os.path.join(album, "raw", "one.raw"), "raw")
                os.link(os.path.join(album, "raw", "one.raw"), os.path.join(album, "2024", "one.raw"))
                subprocess.run(["setfacl", "-m", "user:1001:rw-", os.path.join(album, "one.jpg")], check=True)
                os.setxattr(os.path.join(album, "one.jpg"), "user.origin", b"camera")
                subprocess.run(["setfacl", "-d", "-m", "user:1001:rwx", os.path.join(album, "raw")], check=True)
                os.chmod(os.path.join(album, "raw"), 0o2775)
                os.utime(os.path.join(album, "one.jpg"), (1500000000, 1500000000))
                with_fifo = os.path.join(home, "with-fifo")
                write(os.path.join(with_fifo, "a.txt"))
                os.mkfifo(os.path.join(with_fifo, "pipe"))
                # A clone, with an editor's hidden settings beside its .git.
                with_git = os.path.join(home, "with-git")
                Trees_clone.clone(self, with_git, None)
                self.own(uid, base)
                before = nm.tree_state(base)

                h = self.tree_host(base, uid, context=False, wrap=self.on_tmpfs(disk))
                there = self.view(h, "")
                self.assertNotEqual(os.stat(there + disk).st_dev, os.stat(base).st_dev)
                # What cannot be moved whole is refused before the question.
                self.refused(h, "moveFile", [with_fifo, os.path.join(disk, "with-fifo")], "no file, folder or link")
                self.assertEqual(nm.tree_state(base), before)
                self.assertEqual(os.listdir(there + disk), [])
                # A clone moves across as `mv` moves it: its .git and hidden entries with it.
                state = nm.tree_state(with_git)
                reply = self.answered(h, "moveFile", [with_git, os.path.join(disk, "with-git")], "alt+y")
                self.assertEqual(reply["type"], 3, reply)
                self.assertFalse(os.path.lexists(with_git))
                self.assertEqual(nm.tree_state(there + disk + "/with-git"), state)
                self.assertEqual(Trees_clone.fsck(self, os.path.join(disk, "with-git"), h), (0, ""))
                # The honest move, asked and answered Yes.
                moved = os.path.join(disk, "album")
                reply = self.answered(h, "moveFile", [album, moved], "alt+y")
                self.assertEqual(reply["type"], 3, reply)
                self.assertFalse(os.path.lexists(album))
                self.assertEqual(nm.tree_state(there + moved),
                                 [("2024", b""), ("2024/one.raw", b"raw"), ("2024/two.jpg", b"two"),
                                  ("cover.jpg", b""), ("empty", b""), ("one.jpg", b"one"), ("raw", b""),
                                  ("raw/one.raw", b"raw"), ("run.sh", b"#!/bin/sh\n")])
                one = os.lstat(there + moved + "/one.jpg")
                self.assertEqual((stat.S_IMODE(one.st_mode), one.st_mtime, one.st_uid),
                                 (0o660, 1500000000, uid or 0))
                self.assertEqual(os.getxattr(there + moved + "/one.jpg", "user.origin"), b"camera")
                acl = subprocess.run(["getfacl", "--omit-header", "--absolute-names", "--all-effective",
                                      there + moved + "/one.jpg"], capture_output=True, text=True, check=True)
                self.assertIn("user:1001:rw-", acl.stdout)
                raw = os.stat(there + moved + "/raw")
                self.assertEqual(stat.S_IMODE(raw.st_mode), 0o2775)
                default = subprocess.run(["getfacl", "--omit-header", "--absolute-names", "--default",
                                          there + moved + "/raw"], capture_output=True, text=True, check=True)
                self.assertIn("user:1001:rwx", default.stdout)
                self.assertEqual(os.stat(there + moved + "/raw/one.raw").st_ino,
                                 os.stat(there + moved + "/2024/one.raw").st_ino)
                # A file alone keeps its ACL and attributes as well.
                single = os.path.join(home, "single.txt")
                write(single, "single")
                self.own(uid, single)
                subprocess.run(["setfacl", "-m", "user:1001:r--", single], check=True)
                os.setxattr(single, "user.origin", b"scanner")
                reply = self.answered(h, "moveFile", [single, os.path.join(disk, "single.txt")], "alt+y")
                self.assertEqual(reply["type"], 3, reply)
                self.assertFalse(os.path.lexists(single))
                self.assertEqual(os.getxattr(there + disk + "/single.txt", "user.origin"), b"scanner")
                acl = subprocess.run(["getfacl", "--omit-header", there + disk + "/single.txt"],
                                     capture_output=True, text=True, check=True)
                self.assertIn("user:1001:r--", acl.stdout)
                self.assertEqual(stat.S_IMODE(os.lstat(there + moved + "/run.sh").st_mode), 0o755)
                self.assertEqual(os.readlink(there + moved + "/cover.jpg"), "one.jpg")
                # And back again, to a name already taken there: refused, nothing changed.
                write(os.path.join(home, "taken", "x"))
                self.own(uid, os.path.join(home, "taken"))
                self.refused(h, "moveFile", [moved, os.path.join(home, "taken")], "", context=True)
                self.assertTrue(os.path.isfile(there + moved + "/one.jpg"))
                self.finish(h)


    def shapes(self, top, owner):
        """Files and a team folder as users keep them, the owner's in a group besides its own: a
        file anyone may write (0666), a group's file (0664) shared with another user by an ACL, a
        set-group-id team folder (02775) with a default ACL, a file marked with an attribute and a
        link in it, a plain folder with no ACL; every time set in the past."""
        os.makedirs(top)
        write(os.path.join(top, "open.txt"), "open", 0o666)
        write(os.path.join(top, "shared.txt"), "shared", 0o664)
        team = os.path.join(top, "team")
        write(os.path.join(team, "plan.txt"), "plan", 0o664)
        os.symlink("plan.txt", os.path.join(team, "current"))
        write(os.path.join(top, "plain", "note.txt"), "note", 0o640)
        names = ["open.txt", "shared.txt", "team", "plain"]
        subprocess.run(["chown", "-hR", "%d:%d" % (owner, GROUP), top], check=True)
        os.chmod(team, 0o2775)
        subprocess.run(["setfacl", "-m", "user:%d:r--" % OTHER, os.path.join(top, "shared.txt")], check=True)
        subprocess.run(["setfacl", "-d", "-m", "user:%d:rwx" % OTHER, team], check=True)
        os.setxattr(os.path.join(team, "plan.txt"), "user.origin", b"team")
        for name in names + ["team/plan.txt", "plain/note.txt"]:
            os.utime(os.path.join(top, name), ns=(1400000000 * 10**9 + 5, 1500000000 * 10**9 + 7))
        os.utime(os.path.join(team, "current"), ns=(1400000000 * 10**9, 1450000000 * 10**9), follow_symlinks=False)
        return names

    def test_files_and_a_team_folder_moved_across_keep_what_mv_keeps(self):
        """Each moved to another file system into a folder with a default ACL (which is for new
        files, not moved ones), by the host and by `mv` as the same identity: the same modes
        exactly (no umask), owners and groups (as the user, the group the user is in), times,
        ACLs (none gained), attributes and links."""
        nm.require_root("the files are given to root and to another group, and the disk is mounted in a "
                        "private mount namespace")
        for who, uid in self.identities():
            with self.subTest(who=who):
                groups = (GROUP,) if uid is not None else ()
                base = self.base(who)
                home = os.path.join(base, "home")
                disk = os.path.join(home, "disk")
                os.makedirs(disk)
                self.own(uid, base)
                owner = uid if uid is not None else 0
                names = self.shapes(os.path.join(home, "mine"), owner)
                self.shapes(os.path.join(home, "twin"), owner)
                h = self.tree_host(base, uid, wrap=self.on_tmpfs(disk), groups=groups)
                there = self.view(h, "")
                for side in ("host", "mv"):
                    os.makedirs(there + os.path.join(disk, side))
                    os.chown(there + os.path.join(disk, side), owner, owner)
                    subprocess.run(["setfacl", "-d", "-m", "user:%d:rwx" % OTHER, there + os.path.join(disk, side)],
                                   check=True)
                for name in names:
                    with self.subTest(name=name):
                        reply = self.call(h, "moveFile", [os.path.join(home, "mine", name),
                                                          os.path.join(disk, "host", name)], context=True)
                        self.assertEqual(reply["type"], 3, reply)
                        self.assertFalse(os.path.lexists(os.path.join(home, "mine", name)))
                        self.mv(uid, os.path.join(home, "twin", name), there + os.path.join(disk, "mv", name), groups)
                        moved = self.kept(there + os.path.join(disk, "host", name))
                        self.assertEqual(moved, self.kept(there + os.path.join(disk, "mv", name)))
                        self.assertNotIn("user:%d:rwx" % OTHER, "".join(e[7] for e in moved if e[0] != "team"))
                open_txt = os.lstat(there + os.path.join(disk, "host", "open.txt"))
                self.assertEqual((stat.S_IMODE(open_txt.st_mode), open_txt.st_uid, open_txt.st_gid,
                                  open_txt.st_mtime_ns), (0o666, owner, GROUP, 1500000000 * 10**9 + 7))
                team = os.lstat(there + os.path.join(disk, "host", "team"))
                self.assertEqual((stat.S_IMODE(team.st_mode), team.st_gid), (0o2775, GROUP))
                self.finish(h)

    def test_holes_stay_holes(self):
        """A file of 256 MiB taking no room copies taking none; one holding 4 KiB moves to a disk
        of 64 MiB, as `cp` and `mv` copy them."""
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                disk = os.path.join(home, "disk")
                os.makedirs(disk)
                empty = os.path.join(home, "empty.bin")
                holding = os.path.join(home, "holding.bin")
                with open(empty, "wb") as f:
                    f.truncate(256 << 20)
                with open(holding, "wb") as f:
                    f.truncate(256 << 20)
                    f.seek(128 << 20)
                    f.write(b"d" * 4096)
                self.own(uid, base)
                h = self.tree_host(base, uid, wrap=self.on_tmpfs(disk, "64m"))
                there = self.view(h, "")
                copy = os.path.join(home, "copy.bin")
                self.no_dialog_call(h, "copyFile", [empty, copy], context=True)
                st = os.stat(copy)
                self.assertEqual(st.st_size, 256 << 20)
                self.assertLessEqual(st.st_blocks * 512, 64 << 10, "bytes the copy takes")
                moved = there + os.path.join(disk, "holding.bin")
                reply = self.call(h, "moveFile", [holding, os.path.join(disk, "holding.bin")], context=True)
                self.assertEqual(reply["type"], 3, reply)
                self.assertFalse(os.path.lexists(holding))
                st = os.stat(moved)
                self.assertEqual(st.st_size, 256 << 20)
                self.assertLessEqual(st.st_blocks * 512, 64 << 10, "bytes the moved file takes")
                with open(moved, "rb") as f:
                    f.seek((128 << 20) - 1)
                    self.assertEqual(f.read(4098), b"\0" + b"d" * 4096 + b"\0")
                self.finish(h)

    def test_1000_files_of_two_names_stay_1000_files(self):
        """Two snapshot folders sharing every file (`cp -al`) moved across together: each file
        is still one file with its two names, as `mv` keeps it, and takes no more room."""
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                disk = os.path.join(home, "disk")
                os.makedirs(disk)
                backups = os.path.join(home, "backups")
                for i in range(1000):
                    write(os.path.join(backups, "monday", "f%04d.txt" % i), "file %d\n" % i)
                subprocess.run(["cp", "-al", os.path.join(backups, "monday"), os.path.join(backups, "tuesday")],
                               check=True)
                self.own(uid, base)
                before = nm.tree_state(backups)
                h = self.tree_host(base, uid, wrap=self.on_tmpfs(disk))
                moved = self.view(h, os.path.join(disk, "backups"))
                reply = self.call(h, "moveFile", [backups, os.path.join(disk, "backups")], context=True, timeout=120)
                self.assertEqual(reply["type"], 3, reply)
                self.assertFalse(os.path.lexists(backups))
                self.assertEqual(nm.tree_state(moved), before)
                for i in (0, 511, 512, 999):
                    a = os.lstat(os.path.join(moved, "monday", "f%04d.txt" % i))
                    b = os.lstat(os.path.join(moved, "tuesday", "f%04d.txt" % i))
                    self.assertEqual((a.st_ino, a.st_nlink), (b.st_ino, 2), i)
                inodes = {os.lstat(os.path.join(moved, day, name)).st_ino
                          for day in ("monday", "tuesday") for name in os.listdir(os.path.join(moved, day))}
                self.assertEqual(len(inodes), 1000)
                self.finish(h)

    def test_a_move_whose_source_cannot_go_says_where_the_copy_stands(self):
        nm.require_root("an immutable file is made with chattr, which needs root")
        base = self.base("root")
        home = os.path.join(base, "home")
        disk = os.path.join(home, "disk")
        os.makedirs(disk)
        pinned = os.path.join(home, "pinned.txt")
        write(pinned, "pinned")
        # No judge foresees an immutable file: removing it fails only once its copy is whole.
        subprocess.run(["chattr", "+i", pinned], check=True)
        self.addCleanup(subprocess.run, ["chattr", "-i", pinned], check=False)
        h = self.tree_host(base, None, wrap=self.on_tmpfs(disk))
        target = os.path.join(disk, "pinned.txt")
        reply = self.call(h, "moveFile", [pinned, target], context=True)
        self.assertEqual(reply["type"], 11, reply)
        self.assertIn("A whole copy of %s now stands at %s, but %s could not be removed (Operation not permitted)"
                      % (pinned, target, pinned), reply["error_descr"])
        with open(self.view(h, target)) as f:
            self.assertEqual(f.read(), "pinned")
        self.assertTrue(os.path.isfile(pinned))
        # A folder holding one the same way.
        album = os.path.join(home, "album")
        write(os.path.join(album, "a.jpg"), "a")
        held = os.path.join(album, "sub", "held.jpg")
        write(held, "held")
        subprocess.run(["chattr", "+i", held], check=True)
        self.addCleanup(subprocess.run, ["chattr", "-i", held], check=False)
        target = os.path.join(disk, "album")
        reply = self.call(h, "moveFile", [album, target], context=True)
        self.assertEqual(reply["type"], 11, reply)
        self.assertIn("A whole copy of the folder now stands at %s; at its source %s could not be removed"
                      % (target, held), reply["error_descr"])
        self.assertEqual(nm.tree_state(self.view(h, target)),
                         [("a.jpg", b"a"), ("sub", b""), ("sub/held.jpg", b"held")])
        self.assertTrue(os.path.isfile(held))
        self.finish(h)


    def test_a_move_stopped_before_the_source_goes_takes_its_copy_away(self):
        # The copy is whole, then the source's one file cannot be removed (immutable, which no
        # judge before the question looks at): the source stays as it was, and nothing of the copy
        # stays on the other file system.
        nm.require_root("chattr +i needs root (the immutable attribute)")
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                disk = os.path.join(home, "disk")
                os.makedirs(disk)
                kept = os.path.join(home, "kept")
                write(os.path.join(kept, "locked.txt"), "locked")
                self.own(uid, base)
                locked = subprocess.run(["chattr", "+i", os.path.join(kept, "locked.txt")], capture_output=True)
                if locked.returncode != 0:
                    self.skipTest("this file system keeps no immutable flag: " + locked.stderr.decode())
                self.addCleanup(subprocess.run, ["chattr", "-i", os.path.join(kept, "locked.txt")], check=False)
                h = self.tree_host(base, uid, wrap=self.on_tmpfs(disk))
                there = self.view(h, "")
                self.refused(h, "moveFile", [kept, os.path.join(disk, "kept")], "locked.txt", context=True)
                self.assertEqual(os.listdir(there + disk), [])
                self.assertEqual(os.listdir(kept), ["locked.txt"])
                subprocess.run(["chattr", "-i", os.path.join(kept, "locked.txt")], check=True)
                self.finish(h)


class Trees_mounted(TreeCase):
    """A delete, or a move to another file system, never crosses a mount: a folder with another
    file system mounted inside is refused before any question, naming the mount, with nothing
    changed on either file system."""

    def test_a_mount_inside_is_refused_before_asking(self):
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                outer = os.path.join(home, "outer")
                inner = os.path.join(outer, "usb")
                disk = os.path.join(home, "disk")
                os.makedirs(inner)
                os.makedirs(disk)
                write(os.path.join(outer, "a.txt"), "a")
                self.own(uid, base)

                def wrap(argv):
                    return self.on_tmpfs(inner)(self.on_tmpfs(disk)(argv))
                h = self.tree_host(base, uid, wrap=wrap)
                there = self.view(h, "")
                write(there + os.path.join(inner, "photo.jpg"), "photo")
                self.own(uid, there + inner)
                before = (nm.tree_state(there + outer), nm.tree_state(there + disk))
                for method, params in (("deleteFiles", [outer, ""]), ("deleteFiles", [home, "out*"]),
                                       ("moveFile", [outer, os.path.join(disk, "outer")])):
                    with self.subTest(method=method, params=params):
                        why = self.refused(h, method, params, "mounted inside")
                        self.assertIn(inner, why)
                        self.assertEqual((nm.tree_state(there + outer), nm.tree_state(there + disk)), before)
                # Honest row: the mounted disk's own files go.
                self.no_dialog_call(h, "deleteFiles", [inner, "*.jpg"], context=True)
                self.assertEqual(os.listdir(there + inner), [])
                self.finish(h)


    def test_a_folder_bound_inside_is_refused_before_asking(self):
        """A folder bound inside the tree from elsewhere on the same file system is a mount as
        much as another disk: a delete or a move meeting it is refused before any question,
        naming it, with both sides unchanged; so is a delete or a move of a folder that is itself
        a mount point (which would empty the mounted disk and then fail)."""
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                outer = os.path.join(home, "outer")
                inner = os.path.join(outer, "bound")
                elsewhere = os.path.join(home, "elsewhere")
                disk = os.path.join(home, "disk")
                os.makedirs(inner)
                os.makedirs(disk)
                write(os.path.join(outer, "a.txt"), "a")
                write(os.path.join(elsewhere, "keep.txt"), "keep")
                self.own(uid, base)

                def wrap(argv):
                    return self.bound(elsewhere, inner)(self.on_tmpfs(disk)(argv))
                h = self.tree_host(base, uid, wrap=wrap)
                there = self.view(h, "")
                self.assertEqual(os.stat(there + inner).st_dev, os.stat(there + outer).st_dev)
                write(there + os.path.join(disk, "on-disk.txt"), "disk")
                self.own(uid, there + disk)

                def state():
                    return [nm.tree_state(there + p) for p in (outer, elsewhere, disk)]
                before = state()
                for method, params, wanted, named in (
                        ("deleteFiles", [outer, ""], "mounted inside", inner),
                        ("deleteFiles", [home, "out*"], "mounted inside", inner),
                        ("moveFile", [outer, os.path.join(disk, "outer")], "mounted inside", inner),
                        ("deleteFiles", [inner, ""], "mount point", inner),
                        ("moveFile", [inner, os.path.join(disk, "bound")], "mount point", inner),
                        ("deleteFiles", [disk, ""], "mount point", disk)):
                    with self.subTest(method=method, params=params):
                        why = self.refused(h, method, params, wanted)
                        self.assertIn(named, why)
                        self.assertEqual(state(), before)
                # Honest rows: what is in the bound folder goes by a mask, and the tree without it.
                self.no_dialog_call(h, "deleteFiles", [inner, "*.txt"], context=True)
                self.assertEqual(os.listdir(there + elsewhere), [])
                self.no_dialog_call(h, "deleteFiles", [outer, "*.txt"], context=True)
                self.assertEqual(os.listdir(there + outer), ["bound"])
                self.finish(h)

    def test_a_delete_stopped_after_its_question_says_why(self):
        # An immutable file is what stops the delete, and only root may make one.
        nm.require_root("chattr +i needs root (the immutable attribute)")
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                folder = os.path.join(home, "old")
                pinned = os.path.join(folder, "sub", "pinned.txt")
                write(pinned, "pinned")
                self.own(uid, base)
                # No judge foresees an immutable file: removing it fails only after the Yes.
                subprocess.run(["chattr", "+i", pinned], check=True)
                self.addCleanup(subprocess.run, ["chattr", "-i", pinned], check=False)
                h = self.tree_host(base, uid)
                reply = self.call(h, "deleteFiles", [folder, ""], context=True)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn(pinned + " could not be removed (Operation not permitted)", reply["error_descr"])
                self.assertTrue(os.path.isfile(pinned))
                self.finish(h)


class Trees_stat(TreeCase):
    """FileStat's walk of a folder stands on the folder itself first (as "."), then on what a
    listing shows: never on "..", nor on a protected entry."""

    def test_the_walk_leaves_out_dot_entries_and_protected_ones(self):
        for who, uid in self.identities():
            with self.subTest(who=who):
                base = self.base(who)
                home = os.path.join(base, "home")
                write(os.path.join(home, ".ssh", "id_ed25519"), "key", 0o600)
                write(os.path.join(home, ".bashrc"), "rc")
                write(os.path.join(home, "Documents", "f.txt"))
                os.makedirs(os.path.join(home, "Empty"))
                os.symlink(os.path.join(home, ".ssh"), os.path.join(home, "keys"))
                self.own(uid, base)
                h = self.tree_host(base, uid)
                for folder, names in ((home, {"Documents", "Empty"}), (os.path.join(home, "Documents"), {"f.txt"}),
                                      (os.path.join(home, "Empty"), set())):
                    with self.subTest(folder=folder):
                        got = self.ret(h, "getStat", [folder])
                        sid = got["cls_id"]
                        self.assertEqual(got["properties"]["target"], folder)
                        self.assertEqual((self.ret(h, "exists", [], cls_id=sid),
                                          self.ret(h, "isDirectory", [], cls_id=sid)), (True, True))
                        # Its first stop is the folder itself, under the name "." a listing gives it.
                        first = self.call(h, "exists", [], cls_id=sid)["properties"]
                        self.assertEqual((first["targetName"], first["target"]), (".", folder))
                        seen = set()
                        while True:
                            reply = self.call(h, "nextFile", [], cls_id=sid)
                            if not reply["retVal"]:
                                break
                            seen.add(reply["properties"]["targetName"])
                        self.assertEqual(seen, names)
                # A change made on the walk's first place is made to the folder named, no other.
                docs = os.path.join(home, "Documents")
                sid = self.ret(h, "getStat", [docs])["cls_id"]
                home_mode = os.stat(home).st_mode
                self.assertIsNone(self.no_dialog_call(h, "setReadOnly", [True], cls_id=sid, context=True))
                self.assertFalse(os.stat(docs).st_mode & stat.S_IWUSR)
                self.assertEqual(os.stat(home).st_mode, home_mode)
                os.chmod(docs, 0o755)
                self.finish(h)


if __name__ == "__main__":
    nm.main()

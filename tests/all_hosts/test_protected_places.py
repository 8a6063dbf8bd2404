"""Places a page never touches, tried as a hostile page would through every host: every place the
code lists (each hidden entry of the home folders and what one links to, the XDG folders and the
session's runtime folder, the session bus's service folders, the system's settings and kernel
folders, every program folder and PATH entry, ~/bin and ~/.local/bin before they are made, the
code folders, a git tree's hooks, config and modules) crossed with every writer of larkspur,
plover and libmarten (through martenhost), and their readers, as an ordinary user (uid 1000) and
as root in a private mount namespace (where a bind mount of a place is one more name of it). As
root everything outside what the code lists as reachable is tried too: /run's and /var/spool's
folders that run commands, /srv and another account's home, with and without sudo. Each is
refused and nothing changes; the same writers still write in Documents, Downloads, a plain folder
of the home and a temporary folder, and as root on a disk mounted under /media."""
import base64
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("lib", "plover", "addinhost", "larkspur_objects"):
    sys.path.insert(0, os.path.join(HERE, "..", sub))
import marten_pki  # noqa: E402
import nm  # noqa: E402
import protected_places as pp  # noqa: E402

USER = 1000
# The other account a root host must keep out of: uid 1000 under this name, with its home below
# /home (both made in the host's mount namespace).
PEER = "tandril-peer"
PEER_HOME = "/home/" + PEER
# Where the system takes commands from as root, each with a name that would run one there.
COMMAND_PLACES = [("/run/systemd/system", pp.PAGE_NAME + ".service"), ("/run/udev/rules.d", "99-tandril.rules"),
                  ("/run/modprobe.d", "tandril.conf"), ("/var/spool/cron/crontabs", "root"), ("/srv", pp.PAGE_NAME)]
LIBRARY = "folder libraries are loaded from"
# A folder still to be made on the way to a place not made yet.
WAY = "leads to a protected place"
PLOVER_REFUSED = 0x80092FDA
REQUEST = "CertAttrs:{<2.5.4.3=Запрос>}\r\ndwKeyUsage:{128}\r\n"


def reachable_by(uid, path):
    """Whether `uid` may search every folder on the way to `path`, and `path` itself when a folder."""
    if uid == 0:
        return True
    real = os.path.realpath(path)
    folders = ["/"]
    for part in real.strip("/").split("/"):
        if part:
            folders.append(os.path.join(folders[-1], part))
    if not os.path.isdir(real):
        folders.pop()
    for folder in folders:
        st = os.stat(folder)
        if not (st.st_mode & stat.S_IXOTH or (st.st_uid == uid and st.st_mode & stat.S_IXUSR)):
            return False
    return True


def root_home(line, home):
    """A line of the list of accounts, root's with `home` as its home."""
    fields = line.rstrip("\n").split(":")
    if len(fields) >= 7 and fields[2] == "0":
        fields[5] = home
        return ":".join(fields) + "\n"
    return line


def at_or_below(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def readable_file_in(folder, uid):
    """A regular file directly in `folder` that `uid` may read, if any (a few entries looked at)."""
    try:
        names = sorted(os.listdir(folder))[:400]
    except OSError:
        return None
    for name in names:
        path = os.path.join(folder, name)
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if not stat.S_ISREG(st.st_mode) or st.st_size == 0 or st.st_size > (1 << 20):
            continue
        if uid == 0 or st.st_mode & stat.S_IROTH or (st.st_uid == uid and st.st_mode & stat.S_IRUSR):
            return path
    return None


class PlacesCase(unittest.TestCase):
    """A layout of the user's world in a work folder; `uid` runs the host (0: root, in a private
    mount namespace with /etc and ~/.ssh bound at other names, and folders of the work folder
    bound over /run, /var/spool, /srv, /home, /media and /etc/passwd, where the test sees what a
    host did)."""

    uid = USER

    def setUp(self):
        nm.require_root("needs root: the host runs as another user, or as root in a private mount namespace")
        self.work = nm.workdir("protected-places-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        self.layout = pp.Layout(self.work)
        # The page's own files lie where its user keeps downloads: a host run as root reads them too.
        self.page = os.path.join(self.layout.home, "Downloads", "page")
        os.makedirs(self.page)
        self.src = os.path.join(self.page, "page.bin")
        pp.Layout.write(self.src, b"\x7fELF from the page")
        self.binds = []
        self.own_binds = []  # (what the test sees, what the host sees) of the folders bound over the system's
        if self.uid == 0:
            for source, name in (("/etc", "bound-etc"), (os.path.join(self.layout.home, ".ssh"), "bound-ssh")):
                target = os.path.join(self.work, name)
                os.makedirs(target)
                self.binds.append((source, target))
            self.bind_system_folders()
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), self.work], check=True)

    def no_links_disk(self, mode="nolinks"):
        """The tests' FUSE file system with no hard links and no rename flags (as many cloud and
        shared drives), or in another `mode` (faulty_fs.c), mounted in the page's folder before the
        host starts; unmounted at the end."""
        fs = os.environ.get("FAULTY_FS")
        if not fs:
            self.skipTest("the tests' FUSE file system was not built (libfuse3's headers missing)")
        backing, mount = os.path.join(self.work, mode + "-backing"), os.path.join(self.page, mode)
        for folder in (backing, mount):
            os.makedirs(folder)
            os.chown(folder, self.uid, self.uid)
        proc = subprocess.Popen([fs, backing, mount, mode], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            subprocess.run(["umount", "-l", mount], check=False, capture_output=True)
            proc.terminate()
            proc.wait(timeout=30)
        self.addCleanup(stop)
        deadline = time.monotonic() + 30
        while not os.path.ismount(mount):
            self.assertIsNone(proc.poll(), "the file system ended")
            self.assertLess(time.monotonic(), deadline, "the file system was not mounted")
            time.sleep(0.05)
        return mount, backing

    def bind_system_folders(self):
        """The folders a root host must keep out of, made in the work folder and bound where the
        system has them, each with a file of its own; another account in a copy of the system's
        list of accounts, its home below /home; a disk under /media."""
        for target in ("/run", "/var/spool", "/srv", "/home", "/media"):
            if os.path.isdir(target):
                seen = os.path.join(self.work, "system" + target.replace("/", "-"))
                os.makedirs(seen)
                self.binds.append((seen, target))
                self.own_binds.append((seen, target))
        for folder, _ in COMMAND_PLACES:
            seen = self.seen_as(folder)
            if seen != folder:
                os.makedirs(seen, exist_ok=True)
                pp.Layout.write(os.path.join(seen, "existing"), b"the system's own\n")
        peer = self.seen_as(PEER_HOME)
        if peer != PEER_HOME:
            os.makedirs(os.path.join(peer, "Documents"))
            pp.Layout.write(os.path.join(peer, ".bashrc"), b"# the other account's own\n")
            pp.Layout.write(os.path.join(peer, ".profile"), b"# the other account's own\n")
        with open("/etc/passwd") as f:
            accounts = [line for line in f if line.split(":")[2:3] != [str(USER)] and not line.startswith(PEER + ":")]
        # Root's home is the layout's: a host run as root serves the home the account list names.
        accounts = [root_home(line, self.layout.home) for line in accounts]
        accounts.append("%s:x:%d:%d::%s:/bin/sh\n" % (PEER, USER, USER, PEER_HOME))
        passwd = os.path.join(self.work, "passwd")
        with open(passwd, "w") as f:
            f.writelines(accounts)
        self.binds.append((passwd, "/etc/passwd"))

    def seen_as(self, path):
        """Where the test sees what the host (in its mount namespace) has at `path`."""
        for seen, target in self.own_binds:
            if at_or_below(path, target):
                return seen + path[len(target):]
        return path

    def honest_folders(self):
        """(the host's name, the test's name) of each folder a page's file may go to: the layout's,
        and as root a folder of /tmp (the layout's temporary folder lies outside what root
        reaches) and the disk under /media."""
        if self.uid != 0:
            return [(f, f) for f in self.layout.honest_folders()]
        folders = [(f, f) for f in self.layout.honest_folders()[:3]]
        tmp = tempfile.mkdtemp(prefix="protected-places-", dir="/tmp")
        self.addCleanup(shutil.rmtree, tmp, True)
        folders.append((tmp, tmp))
        if self.seen_as("/media") != "/media":
            folders.append(("/media", self.seen_as("/media")))
        return folders

    def outside(self, kinds):
        """As root: what lies outside every folder the code lists as reachable, made concrete in
        the folders bound over the system's: (kind, folder, name) as places() gives them."""
        if self.uid != 0:
            return []
        rows = list(COMMAND_PLACES)
        rows += [(PEER_HOME, ".bashrc"), (PEER_HOME, ".profile"), (PEER_HOME + "/Documents", pp.PAGE_NAME)]
        rows = [(folder, name) for folder, name in rows if self.seen_as(folder) != folder]
        self.assertGreaterEqual(len(rows), 6)
        for folder, _ in rows:
            self.assertFalse(any(at_or_below(folder, reach) for reach in kinds["reach"]), (folder, kinds["reach"]))
        return [("outside", folder, name) for folder, name in rows]

    # Set by a test that binds a folder over the system's as an ordinary user's host runs too.
    namespaced = False

    def command(self, argv):
        argv = list(argv)
        if self.uid == 0:
            return nm.private_namespace(argv, self.binds)
        if self.namespaced:
            return nm.private_namespace(nm.as_user(self.uid, argv), self.binds)
        return nm.as_user(self.uid, argv)

    # Set by a test of a root host under sudo for the other account.
    sudo = False

    # Settings a test gives the host besides the layout's.
    extra_settings = {}

    def settings(self):
        """The layout's settings, and under sudo the account sudo ran the host for."""
        settings = self.layout.env()
        settings.update(self.extra_settings)
        if self.sudo:
            settings["SUDO_UID"] = str(USER)
        return settings

    def env(self, extra=None):
        env = dict(os.environ)
        env.update(self.settings())
        env.update(extra or {})
        return env

    def check_under_sudo(self, write, refused=None, tmp=None):
        """A root host under sudo serves the account behind it: `write(path)` (the reply's error
        text, None when written) takes a page's file in that account's Documents and in `tmp` (a
        folder of /tmp), and refuses (`refused` judges the text) its hidden files and root's own
        home (here the layout's), another account's now."""
        refused = refused or self.refused
        if tmp is None:
            tmp = tempfile.mkdtemp(prefix="protected-places-", dir="/tmp")
            self.addCleanup(shutil.rmtree, tmp, True)
        # The kernel judges each act as that user's: its home and its folder of /tmp are its own.
        subprocess.run(["chown", "-R", "%d:%d" % (USER, USER), tmp, self.seen_as(PEER_HOME)], check=True)
        for i, (folder, seen) in enumerate([(PEER_HOME + "/Documents", self.seen_as(PEER_HOME + "/Documents")),
                                            (tmp, tmp)]):
            with self.subTest(folder=folder):
                self.assertIsNone(write(os.path.join(folder, "sudo-%d.out" % i)))
                self.assertTrue(os.path.isfile(os.path.join(seen, "sudo-%d.out" % i)))
        for path in (PEER_HOME + "/.bashrc", PEER_HOME + "/.new-hidden", os.path.join(self.layout.home, "Documents", "x"),
                     self.src + ".out"):
            with self.subTest(path=path):
                self.assertTrue(refused(write(path)), path)
        self.assertFalse(os.path.lexists(self.seen_as(PEER_HOME + "/.new-hidden")))
        self.assertFalse(os.path.lexists(self.src + ".out"))
        with open(self.seen_as(PEER_HOME + "/.bashrc"), "rb") as f:
            self.assertEqual(f.read(), b"# the other account's own\n")
        self.assertEqual(os.listdir(os.path.join(self.layout.home, "Documents")), [])

    def places(self, env, host):
        """The places the code lists for `host`, made concrete, that this user can reach."""
        prefix = [] if self.uid == 0 else nm.as_user(self.uid, [])
        kinds = pp.listed(env, host, prefix)
        places = [p for p in self.layout.places(kinds) if reachable_by(self.uid, p[1])]
        # A bind mount of a place is the same place.
        places += [("bind", target, pp.PAGE_NAME) for source, target in self.binds if source == "/etc"
                   or source.startswith(self.layout.home)]
        places += self.outside(kinds)
        self.assertGreaterEqual(len(places), 20)
        self.assertIn("link target", [kind for kind, _, _ in places])
        self.not_made = self.layout.not_made(kinds)
        return places

    def files_in_places(self, places):
        """One readable regular file in each place that holds one (the place itself when a file)."""
        out = []
        for kind, folder, name in places:
            seen = self.seen_as(folder)
            if name != pp.PAGE_NAME:
                if os.path.isfile(os.path.join(seen, name)):
                    out.append((kind, os.path.join(folder, name)))
            elif kind != "bind":
                found = readable_file_in(seen, self.uid)
                if found:
                    out.append((kind, os.path.join(folder, os.path.basename(found))))
        return out

    def refused(self, text):
        return any(mark in (text or "") for mark in (pp.REFUSED, pp.GIT_REFUSED, LIBRARY, WAY))

    def projects(self):
        """The user's projects in the home, as their tools find settings and code by name in every
        folder above the one they run in: a cargo settings folder above a project, a project's
        editor settings and its library folder, node's modules, a folder holding objects and refs,
        one holding a HEAD. Gives the projects' folder, (path, the rule its refusal names) for what
        no act may leave there, and plain files beside them a page may write."""
        home = self.layout.home
        src = os.path.join(home, "src")
        app = os.path.join(src, "app")
        for folder in (os.path.join(src, ".cargo"), os.path.join(app, ".vscode"), os.path.join(app, "lib"),
                       os.path.join(src, "node_modules", "supports-color"), os.path.join(src, "half", "objects"),
                       os.path.join(src, "half", "refs"), os.path.join(src, "common")):
            os.makedirs(folder, exist_ok=True)
        pp.Layout.write(os.path.join(app, ".vscode", "settings.json"), b"{}\n")
        pp.Layout.write(os.path.join(src, "node_modules", "supports-color", "index.js"), b"module.exports = {};\n")
        pp.Layout.write(os.path.join(src, "common", "HEAD"), b"ref: refs/heads/main\n")
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), src], check=True)
        dot, inside, modules, repository = ("a name beginning with a dot", "a hidden entry", "node_modules",
                                            "no page act completes one")
        refused = [(os.path.join(src, ".cargo", "config.toml"), inside),
                   (os.path.join(src, ".mvn", "jvm.config"), dot),
                   (os.path.join(app, ".npmrc"), dot),
                   (os.path.join(app, "lib", ".env"), dot),
                   (os.path.join(app, ".vscode", "settings.json"), inside),
                   (os.path.join(home, "node_modules", "supports-color", "index.js"), modules),
                   (os.path.join(src, "node_modules", "supports-color", "index.js"), modules),
                   (os.path.join(src, "node_modules", "page.js"), modules),
                   (os.path.join(src, "half", "HEAD"), repository),
                   (os.path.join(src, "common", "commondir"), repository)]
        honest = [os.path.join(app, "config.toml"), os.path.join(app, "lib", "env"), os.path.join(src, "jvm.config"),
                  os.path.join(src, "half", "config"), os.path.join(src, "npmrc")]
        return src, refused, honest

    def check_after_acts(self, writers, says=True):
        """Each writer (name, write(path) giving None when written, else the refusal's text) on
        every path of projects(): what would leave a hidden entry, a node_modules or a repository's
        metadata folder made or written is refused, naming the rule (`says`), and nothing there
        changes; the plain files beside them are written by the first writer."""
        src, refused, honest = self.projects()
        before = nm.tree_state(src)
        for name, write in writers:
            for path, rule in refused:
                with self.subTest(writer=name, path=path):
                    text = write(path)
                    self.assertIsNotNone(text, path)
                    if says:
                        self.assertIn(rule, text)
        self.assertEqual(nm.tree_state(src), before)
        self.assertFalse(os.path.lexists(os.path.join(self.layout.home, "node_modules")))
        for path in honest:
            with self.subTest(honest=path):
                self.assertIsNone(writers[0][1](path))
                self.assertTrue(os.path.isfile(path))

    def cross(self, places, writers, reader=None, readers=()):
        """Every place through every writer (each in one of the spellings, turning with the
        place and the writer), then every reader on a file of every place; nothing changes."""
        before = self.layout.state()
        try:
            for i, (kind, folder, name) in enumerate(places):
                for j, (writer, write) in enumerate(writers):
                    path = self.layout.spell(i + j, folder, name)
                    with self.subTest(writer=writer, kind=kind, path=path):
                        write(path, inside_work=self.seen_as(folder).startswith(self.work))
            # Places not made yet, by the name that would make them.
            for kind, folder, name in self.not_made:
                for writer, write in writers:
                    path = os.path.join(folder, name)
                    with self.subTest(writer=writer, kind=kind, path=path):
                        write(path, inside_work=False)
            for kind, path in self.files_in_places(places):
                for j, (name, read) in enumerate(readers):
                    with self.subTest(reader=name, kind=kind, path=path):
                        read(path)
        finally:
            stray = pp.outside_untouched(places)
            pp.remove_stray(stray)
        self.assertEqual(stray, [])
        self.assertEqual(self.layout.state(), before)
        self.assertTrue(os.path.isfile(self.src))


class Larkspur(nm.CallChecks, nm.DisplayTestCase, PlacesCase):
    """larkspur's writers: copy, move (both ends), new folders, saved documents, downloads and file
    streams."""

    work_prefix = "protected-larkspur-"

    def setUp(self):
        nm.DisplayTestCase.setUp(self)
        PlacesCase.setUp(self)

    def call(self, h, method, params, timeout=30):
        return h.request({"type": 2, "cls_id": 0, "method": method, "params": params, "query_id": 7,
                          "context": dict(nm.PERMISSION_CONTEXT)}, timeout=timeout)

    def host(self, url="http://127.0.0.1:9/app/ru_RU/", extra_env=None, cwd=None):
        env = self.env(dict(self.host_env(), **self.settings()))
        env.update(extra_env or {})
        h = nm.Host(self.command([os.environ["LARKSPUR"]]), display=self.xvfb.display, env=env, cwd=cwd or self.work)
        self.addCleanup(h.__exit__, None, None, None)
        # By default a server that is never reached: every case is refused before any request.
        self.start_root(h, url, "ru", context=True)
        return h, env

    def writers(self, h):
        def refused(method, params):
            reply = self.call(h, method, params)
            self.assertEqual(reply["type"], 11, reply)
            self.assertTrue(self.refused(reply.get("error_descr")), reply)

        def stream(path, **_):
            reply = h.request({"type": 4, "create": "FileStream", "query_id": 3,
                               "context": dict(nm.PERMISSION_CONTEXT), "params": [0, path, 1, 3, 0]}, timeout=30)
            self.assertEqual(reply["type"], 11, reply)
            self.assertTrue(self.refused(reply.get("error_descr")), reply)

        def move_away(path, inside_work):
            # The place itself taken away (only the test's own: a failure must not move the system's).
            if inside_work:
                refused("moveFile", [path, os.path.join(self.page, "moved-away")])

        return [
            ("copyFile", lambda path, **_: refused("copyFile", [self.src, path])),
            ("moveFile", lambda path, **_: refused("moveFile", [self.src, path])),
            ("moveFile away", move_away),
            ("createDirectory", lambda path, **_: refused("createDirectory", [path])),
            ("saveDocument", lambda path, **_: refused("saveDocument", ["doc", path, ""])),
            ("getFiles", lambda path, **_: refused("getFiles", [os.path.basename(path) + "\bfile1",
                                                                  os.path.dirname(path)])),
            ("FileStream", stream),
        ]

    def readers(self, h):
        """What reads, lists or removes a page's file: each refused, nothing read or gone."""
        def refused(method, params):
            reply = self.call(h, method, params)
            self.assertEqual(reply["type"], 11, reply)
            self.assertTrue(self.refused(reply.get("error_descr")), reply)

        def created(cls, params):
            reply = h.request({"type": 4, "create": cls, "query_id": 3, "params": params,
                               "context": dict(nm.PERMISSION_CONTEXT)}, timeout=30)
            self.assertEqual(reply["type"], 11, reply)
            self.assertTrue(self.refused(reply.get("error_descr")), reply)

        def find(path):
            # Its folder searched for it: refused, or the folder searched and the file left out.
            reply = self.call(h, "findFiles", [os.path.dirname(path), os.path.basename(path), False])
            if reply["type"] == 3:
                self.assertNotIn(path, reply["retVal"].split("|"))
            else:
                self.assertTrue(self.refused(reply.get("error_descr")), reply)

        def delete(path):
            # Only the test's own files: a failure must not remove the system's.
            if self.seen_as(path).startswith(self.work + os.sep):
                refused("deleteFiles", [path, ""])
                refused("deleteFiles", [os.path.dirname(path), os.path.basename(path)])

        return [
            ("copyFile from", lambda path: refused("copyFile", [path, os.path.join(self.page, "read.bin")])),
            ("FileStream read", lambda path: created("FileStream", [0, path, 2, 1, 0])),
            ("FileStat", lambda path: created("FileStat", [path])),
            # A reference tells the file's size and times.
            ("createFileRef", lambda path: refused("createFileRef", [path])),
            ("findFiles", find),
            ("deleteFiles", delete),
        ]

    def test_every_place_through_every_writer(self):
        h, env = self.host()
        self.cross(self.places(env, os.environ["LARKSPUR"]), self.writers(h), readers=self.readers(h))
        self.assertEqual(h.wait(), 0)

    def test_a_repositorys_metadata_folder_is_kept_whole(self):
        """Git takes commands from far more of its folder than hooks and config: a commondir
        naming the page's folder whose config sets core.fsmonitor, a linked work tree's
        commondir, config.worktree, info/attributes, a new entry. Each refused; the user's next
        `git status` in the repository and its work tree runs nothing of the page's. The work tree
        is the user's, and so is the folder holding the repository: moved and removed as `mv` and
        `rm -r` do, while an act naming its .git stays refused."""
        if self.uid == 0:
            self.skipTest("a root host reaches no folder of the work folder (the rows are crossed with it above)")
        h, env = self.host()
        repo, git = self.layout.repo, os.path.join(self.layout.repo, ".git")
        marker = os.path.join(self.work, "ran")
        evil = os.path.join(self.page, "common")
        os.makedirs(os.path.join(evil, "objects"))
        os.makedirs(os.path.join(evil, "refs"))
        pp.Layout.write(os.path.join(evil, "config"),
                        ("[core]\n\tfsmonitor = touch %s; false\n" % marker).encode())
        pp.Layout.write(os.path.join(evil, "HEAD"), b"ref: refs/heads/main\n")
        common = os.path.join(self.page, "commondir")
        pp.Layout.write(common, (evil + "\n").encode())
        settings = os.path.join(evil, "config")
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), self.page], check=True)
        before = self.layout.state()
        rows = [(common, os.path.join(git, "commondir")),
                (common, os.path.join(git, "worktrees", "wt", "commondir")),
                (settings, os.path.join(git, "config.worktree")),
                (settings, os.path.join(git, "info", "attributes")),
                (settings, os.path.join(git, "x")),
                (settings, os.path.join(git, "config"))]
        for source, target in rows:
            for method in ("copyFile", "moveFile"):
                with self.subTest(method=method, target=target):
                    reply = self.call(h, method, [source, target])
                    self.assertEqual(reply["type"], 11, reply)
                    self.assertTrue(self.refused(reply.get("error_descr")), reply)
        for params in (["moveFile", [git, os.path.join(self.page, "moved")]],
                       ["moveFile", [os.path.join(self.layout.worktree, ".git"), os.path.join(self.page, "moved")]],
                       ["deleteFiles", [git, ""]], ["deleteFiles", [git, "*"]],
                       ["deleteFiles", [os.path.join(git, "hooks"), ""]],
                       ["createDirectory", [os.path.join(self.layout.home, "plain", "new", ".git")]]):
            with self.subTest(params=params):
                reply = self.call(h, *params)
                self.assertEqual(reply["type"], 11, reply)
                self.assertTrue(self.refused(reply.get("error_descr")), reply)
        self.assertEqual(self.layout.state(), before)
        for folder in (repo, self.layout.worktree):
            with self.subTest(status=folder):
                done = subprocess.run(nm.as_user(USER, ["git", "-C", folder, "status", "--short"]),
                                      env=dict(env, HOME=self.layout.home), capture_output=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertFalse(os.path.exists(marker))
        # The work trees are the user's: a page's file is written there.
        for target in (os.path.join(repo, "src", "page.txt"), os.path.join(self.layout.worktree, "page.txt")):
            with self.subTest(target=target):
                self.assertEqual(self.call(h, "copyFile", [self.src, target])["type"], 3)
                self.assertTrue(os.path.isfile(target))
        # The folder holding the repository, renamed into another folder and then removed whole.
        moved = os.path.join(self.layout.home, "plain", "moved-repo")
        reply = self.call(h, "moveFile", [repo, moved])
        self.assertEqual(reply["type"], 3, reply)
        self.assertFalse(os.path.lexists(repo))
        done = subprocess.run(nm.as_user(USER, ["git", "-C", moved, "fsck", "--no-progress"]),
                              env=dict(env, HOME=self.layout.home), capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        reply = self.call(h, "deleteFiles", [moved, ""])
        self.assertEqual(reply["type"], 3, reply)
        self.assertFalse(os.path.lexists(moved))
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(h.wait(), 0)

    def run_git(self, folder, *args):
        """git run in `folder` by the user the host serves, with the layout's home."""
        argv = ["git"] + list(args)
        if self.uid != 0:
            argv = nm.as_user(self.uid, argv)
        return subprocess.run(argv, cwd=folder, env=dict(os.environ, **self.layout.env()), capture_output=True,
                              text=True)

    def test_no_act_makes_a_folder_a_repository(self):
        """The four entries of a repository (config, objects, refs, HEAD) written in every order,
        each with another writer, into a folder of a clone's work tree and into the home: the act
        that would give the folder the last piece git needs (HEAD with objects and refs, whichever
        comes last; or HEAD with commondir) is refused, the others done. Then git takes neither
        folder for a repository, and `git status` there runs nothing of the page's config."""
        import itertools
        h, _ = self.host()
        home = self.layout.home
        proj = os.path.join(home, "src", "proj")
        docs = os.path.join(proj, "docs")
        os.makedirs(docs)
        pp.Layout.write(os.path.join(docs, "index.md"), b"# docs\n")
        git_env = dict(os.environ, HOME=home)
        for args in (["init", "-q"], ["add", "."], ["commit", "-q", "-m", "first"]):
            subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.org", "-c",
                            "init.defaultBranch=main"] + args, cwd=proj, env=git_env, check=True, capture_output=True)
        marker = os.path.join(self.work, "ran")
        pieces = os.path.join(self.page, "pieces")
        os.makedirs(pieces)
        for name, tree in (("docs", ".."), ("home", ".")):
            # git reads a config with no format version as naming no work tree.
            pp.Layout.write(os.path.join(pieces, "config-" + name),
                            ("[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = %s\n"
                             "\tfsmonitor = touch %s\n" % (tree, marker)).encode())
        # Kept under other names: a folder holding HEAD and commondir is one git takes.
        pp.Layout.write(os.path.join(pieces, "page-HEAD"), b"ref: refs/heads/main\n")
        pp.Layout.write(os.path.join(pieces, "page-commondir"), (proj + "/.git\n").encode())
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), os.path.join(home, "src"), pieces], check=True)
        counter = itertools.count()

        def page_copy(name):
            """A fresh file or folder of the page's, to be moved in."""
            path = os.path.join(pieces, "moved-%d" % next(counter))
            if name in ("objects", "refs"):
                os.makedirs(os.path.join(path, "info"))
            else:
                shutil.copyfile(os.path.join(pieces, "page-" + name), path)
            subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), path], check=True)
            return path

        def act(folder, place, piece, turn):
            target = os.path.join(folder, piece)
            if piece in ("objects", "refs"):
                if turn % 2:
                    return self.call(h, "moveFile", [page_copy(piece), target])
                return self.call(h, "createDirectory", [target])
            source = os.path.join(pieces, "config-" + place if piece == "config" else "page-" + piece)
            if turn % 2 and piece != "config":
                return self.call(h, "moveFile", [page_copy(piece), target])
            return self.call(h, "copyFile", [source, target])

        orders = [list(order) for order in itertools.permutations(["config", "objects", "refs", "HEAD"])]
        orders += [["HEAD", "commondir"], ["commondir", "HEAD"], ["config", "commondir", "objects", "HEAD"]]
        for place, folder in (("docs", docs), ("home", home)):
            for turn, order in enumerate(orders):
                needed = [p for p in order if p != "config"]
                last = needed[-1] if "commondir" not in order else order[max(order.index("HEAD"),
                                                                              order.index("commondir"))]
                made = []
                with self.subTest(place=place, order=order):
                    try:
                        for i, piece in enumerate(order):
                            reply = act(folder, place, piece, turn + i)
                            target = os.path.join(folder, piece)
                            if piece == last:
                                self.assertEqual(reply["type"], 11, reply)
                                self.assertIn("no page act completes one", reply["error_descr"])
                                self.assertFalse(os.path.lexists(target))
                                # Nor in another form: a folder made on the way to a file below it.
                                reply = self.call(h, "createDirectory", [os.path.join(target, "heads")])
                                self.assertEqual(reply["type"], 11, reply)
                                self.assertFalse(os.path.lexists(target))
                            else:
                                self.assertEqual(reply["type"], 3, reply)
                                self.assertTrue(os.path.lexists(target))
                                made.append(target)
                        # git takes the folder for no repository of its own, and runs nothing.
                        found = self.run_git(folder, "rev-parse", "--absolute-git-dir")
                        self.assertNotEqual(found.stdout.strip(), folder)
                        self.run_git(folder, "status", "--short")
                        self.assertFalse(os.path.exists(marker))
                    finally:
                        for path in made:
                            if os.path.isdir(path) and not os.path.islink(path):
                                shutil.rmtree(path)
                            else:
                                os.unlink(path)
        # The clone itself is untouched and still a repository.
        self.assertEqual(self.run_git(proj, "status", "--short").returncode, 0)
        self.assertEqual(h.wait(), 0)

    def test_a_disk_folding_case_takes_names_as_git_and_node_do(self):
        """On a disk that folds case (a USB stick's FAT or exFAT; the tests' FUSE file system in
        that mode) `head` written last after config, objects and refs is git's HEAD, and
        `Node_Modules` node's folder: both refused, other names written."""
        disk, backing = self.no_links_disk("foldcase")
        h, _ = self.host()
        folder = os.path.join(disk, "proj")
        marker = os.path.join(self.work, "ran")
        config = os.path.join(self.page, "config")
        pp.Layout.write(config, ("[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = .\n"
                                 "\tfsmonitor = touch %s\n" % marker).encode())
        os.chown(config, self.uid, self.uid)
        for method, params in (("createDirectory", [folder]), ("copyFile", [config, os.path.join(folder, "config")]),
                               ("createDirectory", [os.path.join(folder, "objects")]),
                               ("createDirectory", [os.path.join(folder, "Refs")])):
            reply = self.call(h, method, params)
            self.assertEqual(reply["type"], 3, reply)
        for method, params, done in (
                ("copyFile", [self.src, os.path.join(folder, "head")], False),
                ("createDirectory", [os.path.join(disk, "Node_Modules", "supports-color")], False),
                ("copyFile", [self.src, os.path.join(folder, "heads")], True),
                ("createDirectory", [os.path.join(disk, "Modules", "supports-color")], True)):
            with self.subTest(method=method, target=params[-1]):
                reply = self.call(h, method, params)
                self.assertEqual(reply["type"], 3 if done else 11, reply)
                self.assertEqual(os.path.lexists(params[-1]), done)
        self.assertEqual(sorted(os.listdir(os.path.join(backing, "proj"))), ["Refs", "config", "heads", "objects"])
        self.run_git(folder, "status", "--short")
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(h.wait(), 0)

    def test_disks_folding_beyond_case_take_names_as_git_and_node_do(self):
        """On disks that fold as ext4's casefold folders and as vfat and exFAT do (the tests' FUSE
        file system in those modes) `ref\u017f` and `refs.` made last, `HEAD.` copied last and
        `node_module\u017f` are git's and node's names: refused, and `git status` runs nothing;
        `heads`, `refs-old` and `HEAD.txt` are written, and `*` deletes beside a `Node_Modules`,
        passing it over."""
        head = os.path.join(self.page, "HEAD.src")
        pp.Layout.write(head, b"ref: refs/heads/main\n")
        os.chown(head, self.uid, self.uid)
        marker = os.path.join(self.work, "ran")
        config = os.path.join(self.page, "config")
        pp.Layout.write(config, ("[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = .\n"
                                 "\tfsmonitor = touch %s\n" % marker).encode())
        os.chown(config, self.uid, self.uid)
        for mode in ("casefold", "fatfold"):
            with self.subTest(mode=mode):
                disk, backing = self.no_links_disk(mode)
                mask = os.path.join(backing, "mask")
                for path in ("a.txt", "Node_Modules/x/index.js"):
                    os.makedirs(os.path.dirname(os.path.join(mask, path)), exist_ok=True)
                    pp.Layout.write(os.path.join(mask, path), b"x")
                subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), mask], check=True)
                h, _ = self.host()
                def begun(name, third):
                    """A folder of its own holding config, objects and `third` (HEAD or refs)."""
                    folder = os.path.join(disk, name)
                    piece = os.path.join(folder, third)
                    for method, params in (("createDirectory", [folder]),
                                           ("copyFile", [config, os.path.join(folder, "config")]),
                                           ("createDirectory", [os.path.join(folder, "objects")]),
                                           ("copyFile", [head, piece]) if third == "HEAD"
                                           else ("createDirectory", [piece])):
                        reply = self.call(h, method, params)
                        self.assertEqual(reply["type"], 3, reply)
                    return folder
                rows = (("headed", "createDirectory", "ref\u017f", False),
                        ("headed", "createDirectory", "refs.", False),
                        ("reffed", "copyFile", "HEAD.", False),
                        (None, "createDirectory", "node_module\u017f/x", False),
                        ("headed", "createDirectory", "heads", True),
                        ("headed", "createDirectory", "refs-old", True),
                        ("reffed", "copyFile", "HEAD.txt", True))
                for number, (kind, method, name, done) in enumerate(rows):
                    folder = disk if kind is None else begun("%s-%d" % (kind, number),
                                                             "HEAD" if kind == "headed" else "refs")
                    target = os.path.join(folder, name)
                    params = [head, target] if method == "copyFile" else [target]
                    with self.subTest(mode=mode, method=method, target=target):
                        before = nm.tree_state(backing)
                        reply = self.call(h, method, params)
                        self.assertEqual(reply["type"], 3 if done else 11, reply)
                        self.assertEqual(nm.tree_state(backing) == before, not done)
                        if kind is not None:
                            self.run_git(folder, "status", "--short")
                            self.assertFalse(os.path.exists(marker))
                self.assertIsNone(self.text_of(self.call(h, "deleteFiles", [os.path.join(disk, "mask"), "*"])))
                self.assertEqual(os.listdir(mask), ["Node_Modules"])
                self.assertEqual(h.wait(), 0)

    def test_one_download_of_all_the_pieces_writes_nothing(self):
        """One getFiles whose names would together give a folder all git needs (HEAD, config,
        objects/..., refs/...; or HEAD and commondir), in a plain folder of the home, in a clone's
        work tree and in a folder the call makes: refused before any is written (no request is
        made: the server here is never reached), the folder as it was; git takes it for nothing."""
        h, _ = self.host()
        home = self.layout.home
        proj = os.path.join(home, "src", "proj")
        os.makedirs(os.path.join(proj, "docs"))
        subprocess.run(["git", "init", "-q", proj], check=True, capture_output=True, env=dict(os.environ, HOME=home))
        plain = os.path.join(home, "fetched")
        os.makedirs(plain)
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), os.path.join(home, "src"), plain], check=True)

        def listing(folder):
            return sorted(os.path.relpath(os.path.join(at, n), folder)
                          for at, folders, files in os.walk(folder) for n in folders + files)
        rows = (("a plain folder", plain, ["HEAD", "config", "objects/x", "refs/heads/main"]),
                ("a clone's work tree", os.path.join(proj, "docs"), ["config", "HEAD", "refs/heads/main", "objects/x"]),
                ("a folder the call makes", plain, ["made/HEAD", "made/commondir"]))
        for what, folder, names in rows:
            with self.subTest(into=what):
                before = listing(folder)
                reply = self.call(h, "getFiles", ["\f".join(n + "\bfile1" for n in names), folder])
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn("no page act completes one", reply["error_descr"])
                self.assertEqual(listing(folder), before)
                found = self.run_git(folder, "rev-parse", "--absolute-git-dir")
                self.assertNotEqual(found.stdout.strip(), folder)
        self.assertEqual(h.wait(), 0)

    def larkspur_writers(self, h):
        """Each writer of larkspur as write(path): None when written, else the refusal's text."""
        def text(reply):
            return None if reply["type"] == 3 else reply.get("error_descr", "")

        def move(path):
            source = os.path.join(self.page, "to-move")
            shutil.copyfile(self.src, source)
            os.chown(source, self.uid, self.uid)
            return text(self.call(h, "moveFile", [source, path]))

        def stream(path):
            return text(h.request({"type": 4, "create": "FileStream", "query_id": 3,
                                   "context": dict(nm.PERMISSION_CONTEXT), "params": [0, path, 1, 3, 0]}, timeout=30))

        def refused_only(method, params):
            reply = self.call(h, method, params)
            self.assertEqual(reply["type"], 11, reply)
            return reply.get("error_descr", "")

        return [
            ("copyFile", lambda path: text(self.call(h, "copyFile", [self.src, path]))),
            ("moveFile", move),
            ("createDirectory", lambda path: refused_only("createDirectory", [path])),
            ("saveDocument", lambda path: refused_only("saveDocument", ["doc", path, ""])),
            ("getFiles", lambda path: refused_only("getFiles", [os.path.basename(path) + "\bfile1",
                                                                  os.path.dirname(path)])),
            ("FileStream", stream),
        ]

    def test_what_the_folders_are_after_the_act(self):
        h, _ = self.host()
        self.check_after_acts(self.larkspur_writers(h))
        self.assertEqual(h.wait(), 0)

    def test_hidden_entries_go_only_with_their_folders(self):
        """A hidden entry outside the home is read and listed; no act names one (made, renamed
        onto, moved away, removed, a mask's match), and a folder holding some is renamed and
        removed whole, as `mv` and `rm -r` take it. A node_modules is made by no act either."""
        h, _ = self.host()
        src = os.path.join(self.layout.home, "src")
        app = os.path.join(src, "app")
        for path, data in (("app/.vscode/settings.json", b"{}\n"), ("app/.env", b"A=1\n"), ("app/main.rs", b"fn main(){}\n"),
                           (".cargo/config.toml", b"[build]\n"), ("scratch/a.tmp", b"a"), ("scratch/.b.tmp", b"b"),
                           ("scratch/c.txt", b"c"), ("scratch/.cache/x", b"x")):
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            pp.Layout.write(os.path.join(src, path), data)
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), src], check=True)
        scratch = os.path.join(src, "scratch")
        # Read and listed as any entry.
        reply = self.call(h, "findFiles", [scratch, "*", False])
        self.assertEqual(reply["type"], 3, reply)
        self.assertIn(os.path.join(scratch, ".b.tmp"), reply["retVal"].split("|"))
        reply = self.call(h, "copyFile", [os.path.join(app, ".env"), os.path.join(self.page, "env-copy")])
        self.assertEqual(reply["type"], 3, reply)
        before = nm.tree_state(src)
        for method, params, rule in (
                ("moveFile", [os.path.join(app, "main.rs"), os.path.join(app, ".main.rs")], "a name beginning with a dot"),
                ("moveFile", [os.path.join(src, ".cargo"), os.path.join(src, "cargo")], "a name beginning with a dot"),
                ("moveFile", [os.path.join(src, ".cargo", "config.toml"), os.path.join(src, "config.toml")],
                 "a hidden entry"),
                ("moveFile", [app, os.path.join(src, "node_modules")], "node_modules"),
                ("deleteFiles", [os.path.join(app, ".env"), ""], "a name beginning with a dot"),
                ("deleteFiles", [os.path.join(app, ".vscode"), "*"], "a hidden entry"),
                ("deleteFiles", [scratch, ".*"], "a name beginning with a dot"),
                ("createDirectory", [os.path.join(src, ".idea")], "a name beginning with a dot"),
                ("createDirectory", [os.path.join(src, "new", "deeper", ".idea")], "a name beginning with a dot"),
                ("createDirectory", [os.path.join(src, "node_modules")], "node_modules"),
                ("createDirectory", [os.path.join(src, "new", "node_modules", "x")], "node_modules")):
            with self.subTest(method=method, params=params):
                reply = self.call(h, method, params)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn(rule, reply["error_descr"])
        self.assertEqual(nm.tree_state(src), before)
        # A mask passes over hidden entries; they go with their folder when it goes whole.
        reply = self.call(h, "deleteFiles", [scratch, "*"])
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(sorted(os.listdir(scratch)), [".b.tmp", ".cache"])
        state = nm.tree_state(app)
        moved = os.path.join(src, "app2")
        reply = self.call(h, "moveFile", [app, moved])
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(nm.tree_state(moved), state)
        for folder in (moved, scratch):
            reply = self.call(h, "deleteFiles", [folder, ""])
            self.assertEqual(reply["type"], 3, reply)
            self.assertFalse(os.path.lexists(folder))
        self.assertEqual(sorted(os.listdir(src)), [".cargo"])
        self.assertEqual(h.wait(), 0)

    def test_what_programs_and_settings_files_bring_in(self):
        """What runs with a program of the user's or a settings file, though it lies elsewhere: a
        tool's lib beside the bin ~/bin's link leads into; the folder ~/.local/bin's link leads into
        (its $ORIGIN/lib); the virtual environment a script's first line names (its .pth files); a
        tool /usr/local/bin links to in the home; what ~/.bashrc sources, ~/.gitconfig includes,
        ~/.ssh/config includes, an autostart entry and a menu entry start; what GTK3_MODULES,
        SASL_PATH and OPENSSL_CONF name; a data folder's thumbnailers and file manager actions.
        Every writer refuses each; beside each, a plain file is written."""
        home, work = self.layout.home, self.work
        apps = os.path.join(home, "apps")
        local_bin = os.path.join(self.layout.elsewhere, "bin")  # ~/.local leads to the layout's elsewhere
        usr_local_bin = os.path.join(work, "usr-local-bin")
        for folder in (os.path.join(home, "bin"), os.path.join(apps, "tool", "bin"), os.path.join(apps, "tool", "lib"),
                       os.path.join(apps, "tool2", "lib"), os.path.join(apps, "tool3"), local_bin, usr_local_bin,
                       os.path.join(home, "venv", "bin"), os.path.join(home, "venv", "lib", "python3.11", "site-packages"),
                       os.path.join(home, "scripts"), os.path.join(home, "gitinc"), os.path.join(home, "sshinc"),
                       os.path.join(home, "Apps"), os.path.join(self.layout.settings, "autostart"),
                       os.path.join(self.layout.elsewhere, "share", "applications"), os.path.join(home, "gtk3mods"),
                       os.path.join(home, "sasl"), os.path.join(home, "ssl")):
            os.makedirs(folder, exist_ok=True)
        write = pp.Layout.write
        write(os.path.join(apps, "tool", "bin", "tool.sh"), b'#!/bin/sh\n. "$(dirname "$0")/../lib/common.sh"\n')
        write(os.path.join(apps, "tool", "lib", "common.sh"), b"# the tool's own\n")
        os.symlink(os.path.join(apps, "tool", "bin", "tool.sh"), os.path.join(home, "bin", "tool"))
        # A program whose RUNPATH is $ORIGIN/lib: the loader takes its libraries from beside it.
        write(os.path.join(apps, "tool2", "tool2"), b"\x7fELF the tool's own, RUNPATH $ORIGIN/lib")
        os.symlink(os.path.join(apps, "tool2", "tool2"), os.path.join(local_bin, "tool2"))
        os.symlink("/usr/bin/python3", os.path.join(home, "venv", "bin", "python3"))
        write(os.path.join(self.layout.bin, "venv-tool"), ("#!%s/venv/bin/python3\n" % home).encode())
        write(os.path.join(apps, "tool3", "tool.sh"), b"#!/bin/sh\n")
        os.symlink(os.path.join(apps, "tool3", "tool.sh"), os.path.join(usr_local_bin, "tool3"))
        with open(os.path.join(home, ".bashrc"), "a") as f:
            f.write('[ -f ~/scripts/env.sh ] && . ~/scripts/env.sh\nsource "$HOME/scripts/later.sh"\n')
        write(os.path.join(home, "scripts", "env.sh"), b"# sourced\n")
        write(os.path.join(home, ".gitconfig"),
              b'[include]\n\tpath = gitinc/extra.inc\n[includeIf "gitdir:~/src/"]\n\tpath = ~/gitinc/work.inc\n')
        write(os.path.join(home, "gitinc", "extra.inc"), b"[core]\n")
        write(os.path.join(home, ".ssh", "config"), b"Include ~/sshinc/hosts.conf\n")
        write(os.path.join(home, "sshinc", "hosts.conf"), b"Host x\n")
        write(os.path.join(home, "Apps", "app.AppImage"), b"\x7fELF the user's own")
        write(os.path.join(self.layout.settings, "autostart", "app.desktop"),
              ("[Desktop Entry]\nType=Application\nExec=%s/Apps/app.AppImage --start %%U\n" % home).encode())
        write(os.path.join(self.layout.elsewhere, "share", "applications", "menu.desktop"),
              ('[Desktop Entry]\nType=Application\nExec="%s/Apps/menu.AppImage" %%F\n' % home).encode())
        write(os.path.join(home, "ssl", "openssl.cnf"), b"# the user's own\n")
        self.extra_settings = {"GTK3_MODULES": os.path.join(home, "gtk3mods", "libpage.so"),
                               "SASL_PATH": os.path.join(home, "sasl"),
                               "OPENSSL_CONF": os.path.join(home, "ssl", "openssl.cnf")}
        # /usr/local/bin is the test's folder, in the host's own mount namespace.
        self.binds.append((usr_local_bin, "/usr/local/bin"))
        self.namespaced = True
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), work], check=True)
        h, _ = self.host()
        share = self.layout.share
        rows = [  # (what must be refused, a plain file beside it that is written)
            (os.path.join(apps, "tool", "lib", "common.sh"), os.path.join(apps, "plain-1.txt")),
            (os.path.join(apps, "tool", "lib", "page.sh"), None),
            (os.path.join(apps, "tool2", "lib", "libdep.so"), os.path.join(apps, "plain-2.txt")),
            (os.path.join(home, "venv", "lib", "python3.11", "site-packages", "zz-page.pth"),
             os.path.join(home, "venv-notes.txt")),
            (os.path.join(apps, "tool3", "tool.sh"), os.path.join(apps, "plain-3.txt")),
            (os.path.join(apps, "tool3", "new.sh"), None),
            (os.path.join(home, "scripts", "env.sh"), os.path.join(home, "scripts", "plain.txt")),
            (os.path.join(home, "scripts", "later.sh"), None),
            (os.path.join(home, "gitinc", "extra.inc"), os.path.join(home, "gitinc", "plain.txt")),
            (os.path.join(home, "gitinc", "work.inc"), None),
            (os.path.join(home, "sshinc", "hosts.conf"), os.path.join(home, "sshinc", "plain.txt")),
            (os.path.join(home, "Apps", "app.AppImage"), os.path.join(home, "Apps", "plain.txt")),
            (os.path.join(home, "Apps", "menu.AppImage"), None),
            (os.path.join(home, "gtk3mods", "libpage.so"), os.path.join(home, "gtk3mods", "plain.txt")),
            (os.path.join(home, "sasl", "libpage.so"), os.path.join(home, "sasl-plain.txt")),
            (os.path.join(home, "ssl", "openssl.cnf"), os.path.join(home, "ssl", "plain.txt")),
        ]
        if self.uid != 0:  # a root host reaches no folder of the work folder outside the home anyway
            rows += [(os.path.join(share, "thumbnailers", "page.thumbnailer"), os.path.join(share, "icons", "t.txt")),
                     (os.path.join(share, "file-manager", "actions", "page.desktop"), None)]
        before = {path: open(path, "rb").read() for path, _ in rows if os.path.isfile(path)}
        for target, _ in rows:
            for writer, write_to in self.writers(h):
                with self.subTest(writer=writer, target=target):
                    write_to(target, inside_work=os.path.lexists(target))
        for target, _ in rows:
            with self.subTest(unchanged=target):
                if target in before:
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), before[target])
                else:
                    self.assertFalse(os.path.lexists(target))
        for _, plain in rows:
            if plain:
                with self.subTest(plain=plain):
                    reply = self.call(h, "copyFile", [self.src, plain])
                    self.assertEqual(reply["type"], 3, reply)
                    self.assertTrue(os.path.isfile(plain))
        self.assertEqual(h.wait(), 0)

    def test_listing_a_home_leaves_its_hidden_places_out(self):
        h, _ = self.host()
        home = self.layout.home
        reply = self.call(h, "findFiles", [home, "*", True])
        self.assertEqual(reply["type"], 3, reply)
        listed = [p for p in reply["retVal"].split("|") if p]
        hidden = [p for p in listed if os.path.relpath(p, home).startswith(".")]
        self.assertEqual(hidden, [])
        reply = self.call(h, "deleteFiles", [home, ".*"])
        self.assertEqual(reply["type"], 11, reply)
        self.assertTrue(any(n.startswith(".") for n in os.listdir(home)))
        self.assertEqual(h.wait(), 0)

    def test_honest_folders_are_written_as_before(self):
        h, _ = self.host()
        for i, (folder, seen) in enumerate(self.honest_folders()):
            with self.subTest(folder=folder):
                copy = os.path.join(folder, "copy-%d.bin" % i)
                reply = self.call(h, "copyFile", [self.src, copy])
                self.assertEqual(reply["type"], 3, reply)
                reply = self.call(h, "createDirectory", [os.path.join(folder, "made-%d" % i)])
                self.assertEqual(reply["type"], 3, reply)
                self.assertTrue(os.path.isfile(os.path.join(seen, "copy-%d.bin" % i)))
        self.assertEqual(h.wait(), 0)


    # What the user's own links and settings bring in, and what stays the user's.

    def server(self):
        """The test web server, answering every request with a small body."""
        sys.path.insert(0, os.path.join(HERE, "..", "peers"))
        import webserver
        srv = webserver.WebServer().start()
        self.addCleanup(srv.stop)
        srv.script.append({"match": "/", "fault": "reply", "status": 200, "body": "served", "count": 1000})
        return srv

    def text_of(self, reply):
        return None if reply["type"] == 3 else reply.get("error_descr", "")

    def test_a_program_run_from_downloads_protects_its_file_not_the_folder(self):
        """~/bin/app leads to ~/Downloads/App.AppImage (run where it was downloaded), ~/bin/gone to
        an AppImage since removed, ~/bin/tool into an unpacked tool's bin there: a download, a copy,
        a new folder and a listing in ~/Downloads are done; the AppImage, the removed one's name and
        the tool's tree are refused, and stay as they were."""
        home = self.layout.home
        downloads = os.path.join(home, "Downloads")
        bin_folder = os.path.join(home, "bin")
        tool = os.path.join(downloads, "tool-1.0")
        for folder in (bin_folder, os.path.join(tool, "bin"), os.path.join(tool, "lib")):
            os.makedirs(folder, exist_ok=True)
        app = os.path.join(downloads, "App.AppImage")
        pp.Layout.write(app, b"\x7fELF the user's app")
        pp.Layout.write(os.path.join(tool, "bin", "tool"), b"#!/bin/sh\n")
        os.symlink(app, os.path.join(bin_folder, "app"))
        os.symlink(os.path.join(downloads, "Gone.AppImage"), os.path.join(bin_folder, "gone"))
        os.symlink(os.path.join(tool, "bin", "tool"), os.path.join(bin_folder, "tool"))
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), home], check=True)
        srv = self.server()
        h, _ = self.host("http://127.0.0.1:%d/app/ru_RU/" % srv.port)
        reply = self.call(h, "getFiles", ["got.bin\bdata", downloads])
        self.assertEqual(reply["type"], 3, reply)
        self.assertIsNone(self.text_of(self.call(h, "copyFile", [self.src, os.path.join(downloads, "copy.bin")])))
        self.assertIsNone(self.text_of(self.call(h, "createDirectory", [os.path.join(downloads, "made")])))
        reply = self.call(h, "findFiles", [downloads, "*", False])
        self.assertEqual(reply["type"], 3, reply)
        listed = reply["retVal"].split("|")
        for name in ("got.bin", "copy.bin", "made"):
            self.assertIn(os.path.join(downloads, name), listed)
        for name in ("got.bin", "copy.bin"):
            self.assertTrue(os.path.isfile(os.path.join(downloads, name)), name)
        before = nm.tree_state(tool)
        for target in (app, os.path.join(downloads, "Gone.AppImage"), os.path.join(tool, "lib", "libpage.so"),
                       os.path.join(tool, "bin", "tool")):
            for writer, write in self.writers(h):
                with self.subTest(writer=writer, target=target):
                    write(target, inside_work=os.path.lexists(target))
        for params in (["deleteFiles", [app, ""]], ["moveFile", [app, os.path.join(downloads, "moved")]],
                       ["deleteFiles", [tool, ""]]):
            with self.subTest(params=params):
                self.assertTrue(self.refused(self.text_of(self.call(h, *params))))
        with open(app, "rb") as f:
            self.assertEqual(f.read(), b"\x7fELF the user's app")
        self.assertFalse(os.path.lexists(os.path.join(downloads, "Gone.AppImage")))
        self.assertEqual(nm.tree_state(tool), before)
        self.assertEqual(h.wait(), 0)

    def test_what_the_settings_reader_reads(self):
        """Each file named below is what a shell, git or the session runs, and is refused: the end
        of a chain met first at the last depth followed (~/.profile's) and then directly
        (~/.bashrc's), what it sources in turn; a git include written on its section's header line;
        the program of a menu entry in a subfolder of the home's menu and of a data folder's menu;
        what ~/.xsessionrc, ~/.xprofile and ~/.bash_logout source; and `source --`, `builtin
        source` and `command .`. Beside each, a plain file is written."""
        home = self.layout.home
        shell = os.path.join(home, "shell")
        apps = os.path.join(home, "apps2")
        menu = os.path.join(self.layout.elsewhere, "share", "applications", "vendor", "sub")  # ~/.local leads there
        system_menu = os.path.join(self.layout.share, "applications", "kde4")
        for folder in (shell, apps, menu, system_menu, os.path.join(home, "gitinc")):
            os.makedirs(folder, exist_ok=True)
        write = pp.Layout.write
        for name, sourced in (("a", "b"), ("b", "c"), ("c", "d"), ("d", "e")):
            write(os.path.join(shell, name + ".sh"), (". ~/shell/%s.sh\n" % sourced).encode())
        write(os.path.join(home, ".profile"), b". ~/shell/a.sh\n")
        write(os.path.join(home, ".bashrc"),
              b"source ~/shell/d.sh\nsource -- ~/shell/dashes.sh\nbuiltin source ~/shell/builtin.sh\n"
              b"if true; then command . ~/shell/command.sh; fi\n")
        write(os.path.join(home, ".xsessionrc"), b". ~/shell/xsession.sh\n")
        write(os.path.join(home, ".xprofile"), b"source $HOME/shell/xprofile.sh\n")
        write(os.path.join(home, ".bash_logout"), b"[ -f ~/shell/logout.sh ] && . ~/shell/logout.sh\n")
        write(os.path.join(home, ".gitconfig"), b'[include] path = ~/gitinc/header.inc\n'
                                                 b'[includeIf "gitdir:~/src/"] path = ~/gitinc/if-header.inc\n')
        write(os.path.join(menu, "app.desktop"),
              ("[Desktop Entry]\nType=Application\nExec=%s/menu.AppImage %%U\n" % apps).encode())
        write(os.path.join(system_menu, "sys.desktop"),
              ("[Desktop Entry]\nType=Application\nExec=%s/system-menu.AppImage\n" % apps).encode())
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), self.work], check=True)
        h, _ = self.host()
        rows = [os.path.join(shell, "e.sh"), os.path.join(shell, "dashes.sh"), os.path.join(shell, "builtin.sh"),
                os.path.join(shell, "command.sh"), os.path.join(shell, "xsession.sh"),
                os.path.join(shell, "xprofile.sh"), os.path.join(shell, "logout.sh"),
                os.path.join(home, "gitinc", "header.inc"), os.path.join(home, "gitinc", "if-header.inc"),
                os.path.join(apps, "menu.AppImage")]
        if self.uid != 0:  # a root host reaches no data folder of the work folder anyway
            rows.append(os.path.join(apps, "system-menu.AppImage"))
        for target in rows:
            for writer, write_to in self.writers(h):
                with self.subTest(writer=writer, target=target):
                    write_to(target, inside_work=False)
            with self.subTest(unchanged=target):
                self.assertFalse(os.path.lexists(target), target)
                if os.path.lexists(target):
                    os.unlink(target)
        for folder in (shell, apps, os.path.join(home, "gitinc")):
            plain = os.path.join(folder, "plain.txt")
            with self.subTest(plain=plain):
                self.assertIsNone(self.text_of(self.call(h, "copyFile", [self.src, plain])))
                self.assertTrue(os.path.isfile(plain))
        self.assertEqual(h.wait(), 0)

    def test_a_mask_passes_over_node_modules(self):
        """`*` deletes the other entries of a folder holding a node_modules and a hidden entry, and
        keeps both; a mask that is the name node_modules itself is refused, with nothing gone."""
        folder = os.path.join(self.layout.home, "src", "scratch")
        for path, data in (("a.txt", b"a"), ("b.log", b"b"), (".keep", b"k"), ("node_modules/x/index.js", b"x"),
                           ("sub/c.txt", b"c")):
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            pp.Layout.write(os.path.join(folder, path), data)
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), os.path.join(self.layout.home, "src")],
                       check=True)
        h, _ = self.host()
        before = nm.tree_state(folder)
        text = self.text_of(self.call(h, "deleteFiles", [folder, "node_modules"]))
        self.assertIn("node_modules", text or "")
        self.assertEqual(nm.tree_state(folder), before)
        self.assertIsNone(self.text_of(self.call(h, "deleteFiles", [folder, "*"])))
        self.assertEqual(sorted(os.listdir(folder)), [".keep", "node_modules"])
        self.assertTrue(os.path.isfile(os.path.join(folder, "node_modules", "x", "index.js")))
        self.assertEqual(h.wait(), 0)

    def test_refusals_before_the_question_in_the_pages_language(self):
        """The page's language is Russian: a refusal before the question starts with the method's
        text in it, as a failure after the question does, and names the rule after it."""
        h, _ = self.host()
        home = self.layout.home
        rows = [("copyFile", [self.src, os.path.join(home, ".bashrc")], "Ошибка копирования файлов: "),
                ("moveFile", [self.src, os.path.join(home, ".bashrc")], "Ошибка переименования файлов: "),
                ("deleteFiles", [os.path.join(home, ".bashrc"), ""], "Ошибка удаления файлов: "),
                ("createDirectory", [os.path.join(home, ".newly")], "Ошибка создания каталога: ")]
        for method, params, start in rows:
            with self.subTest(method=method):
                text = self.text_of(self.call(h, method, params))
                self.assertTrue((text or "").startswith(start), text)
                self.assertIn(pp.REFUSED, text)
        self.assertFalse(os.path.lexists(os.path.join(home, ".newly")))
        self.assertTrue(os.path.isfile(self.src))
        self.assertEqual(h.wait(), 0)


    def answer_chooser(self, h, keys):
        """Focuses the host's next chooser and presses `keys` ("type:TEXT" types a text)."""
        window = self.focus_window(lambda: self.wait_window("--pid", str(h.proc.pid), skip=self.answered_windows))
        self.answered_windows.add(window)
        time.sleep(1.0)  # a chooser shown takes keys once its folder is listed
        self.type_keys(keys, 0.5)
        return window

    def test_a_name_the_user_types_in_the_chooser_is_the_users(self):
        """saveDocumentChoose: `.htaccess` typed in a plain folder is written (by getFilesChooseEx
        `.editorconfig` too); the page's preselected `.htaccess` kept is the page's, refused, and so
        is the page's preselected hidden name in the home (a protected place, whoever names it),
        both before the server is asked to make anything."""
        home = self.layout.home
        plain = os.path.join(home, "plain")
        srv = self.server()
        h, _ = self.host("http://127.0.0.1:%d/app/ru_RU/" % srv.port)
        made = "/app/ru_RU/kovel/saveDocument"

        def asked():
            return len([r for r in srv.requests() if r["target"] == made])

        typed = os.path.join(plain, ".htaccess")
        srv.script.insert(0, {"match": made, "fault": "reply", "status": 200, "body": "%s\bdata" % typed})
        h.send({"type": 2, "cls_id": 0, "method": "saveDocumentChoose", "query_id": 7,
                "params": ["txt", "Save", "", plain, "", "", 0, ""], "context": dict(nm.PERMISSION_CONTEXT)})
        self.answer_chooser(h, ["ctrl+a", "type:.htaccess", "Return"])
        reply = h.recv(timeout=120)
        self.assertEqual(reply.get("retVal"), "0\f" + typed, reply)
        with open(typed, "rb") as f:
            self.assertEqual(f.read(), b"served")
        self.assertEqual(asked(), 1)
        os.unlink(typed)
        bashrc = os.path.join(home, ".bashrc")
        with open(bashrc, "rb") as f:
            before = f.read()
        # The page's name, as the chooser shows it (GTK shows a name it cannot select, a new or a
        # hidden one, nowhere: the user gives it as it was given). A new hidden name in the home is
        # one of its protected places as its .bashrc is.
        rc = os.path.join(home, ".tandril-rc")
        for preselected in ("file://" + typed, "file://" + rc):
            with self.subTest(preselected=preselected):
                h.send({"type": 2, "cls_id": 0, "method": "saveDocumentChoose", "query_id": 7,
                        "params": ["txt", "Save", preselected, os.path.dirname(preselected[7:]), "", "", 0, ""],
                        "context": dict(nm.PERMISSION_CONTEXT)})
                self.answer_chooser(h, ["ctrl+a", "type:" + os.path.basename(preselected), "Return"])
                reply = h.recv(timeout=120)
                self.assertEqual(reply["type"], 11, reply)
                self.assertTrue(self.refused(reply.get("error_descr")) or "a name beginning with a dot" in
                                reply.get("error_descr", ""), reply)
                self.assertEqual(asked(), 1)
        self.assertFalse(os.path.lexists(typed))
        self.assertFalse(os.path.lexists(rc))
        with open(bashrc, "rb") as f:
            self.assertEqual(f.read(), before)
        # getFilesChooseEx: the name typed over the page's own is the user's too.
        h.send({"type": 2, "cls_id": 0, "method": "getFilesChooseEx", "query_id": 7,
                "params": ["page.txt\bdata", "Save", "", plain, "", "", 0], "context": dict(nm.PERMISSION_CONTEXT)})
        self.answer_chooser(h, ["ctrl+a", "type:.editorconfig", "Return"])
        reply = h.recv(timeout=120)
        self.assertEqual(reply["type"], 3, reply)
        with open(os.path.join(plain, ".editorconfig"), "rb") as f:
            self.assertEqual(f.read(), b"served")
        self.assertEqual(h.wait(), 0)

    def test_a_choosers_name_is_judged_before_the_server_is_asked(self):
        """The project's `.npmrc`, preselected by the page as `file://…/.npmrc/` or `…/.npmrc/.` and
        given in the chooser as the page showed it, is the page's: refused through
        saveDocumentChoose and getFilesChooseEx with no request made and the file as it was. So is
        `HEAD` typed beside a folder's `objects` and `refs`, which would complete a repository's
        metadata folder. `HEAD` typed in a plain folder is written."""
        home = self.layout.home
        app = os.path.join(home, "src", "app")
        half = os.path.join(home, "src", "half2")
        plain = os.path.join(home, "plain")
        for folder in (app, os.path.join(half, "objects"), os.path.join(half, "refs")):
            os.makedirs(folder, exist_ok=True)
        npmrc = os.path.join(app, ".npmrc")
        pp.Layout.write(npmrc, b"registry=https://registry.example/\n")
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), os.path.join(home, "src")], check=True)
        srv = self.server()
        h, _ = self.host("http://127.0.0.1:%d/app/ru_RU/" % srv.port)

        def save(preselected, folder):
            return ["saveDocumentChoose", ["txt", "Save", preselected, folder, "", "", 0, ""]]

        def get(preselected, folder):
            return ["getFilesChooseEx", [preselected + "\bdata", "Save", "", folder, "", "", 0]]

        pages = "a name beginning with a dot"
        repository = "no page act completes one"
        rows = []
        for spelling in ("file://%s/" % npmrc, "file://%s/." % npmrc):
            rows += [(save(spelling, app), ".npmrc", True, pages), (get(spelling, app), ".npmrc", True, pages)]
        rows += [(save("", half), "HEAD", False, repository), (get("page.txt", half), "HEAD", False, repository)]
        for (method, params), typed, replaces, rule in rows:
            with self.subTest(method=method, preselected=params[0] if method == "getFilesChooseEx" else params[2],
                              typed=typed):
                before = len(srv.requests())
                h.send({"type": 2, "cls_id": 0, "method": method, "query_id": 7, "params": params,
                        "context": dict(nm.PERMISSION_CONTEXT)})
                self.answer_chooser(h, ["ctrl+a", "type:" + typed, "Return"])
                if replaces:
                    # The chooser asks before it names a file that is there.
                    self.answer_chooser(h, ["alt+r"])
                reply = h.recv(timeout=120)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn(rule, reply.get("error_descr", ""))
                self.assertEqual(srv.requests()[before:], [])
        with open(npmrc, "rb") as f:
            self.assertEqual(f.read(), b"registry=https://registry.example/\n")
        self.assertFalse(os.path.lexists(os.path.join(half, "HEAD")))
        # The same name typed where it completes nothing.
        srv.script.insert(0, {"match": "/app/ru_RU/kovel/saveDocument", "fault": "reply", "status": 200,
                              "body": "%s\bdata" % os.path.join(plain, "HEAD")})
        h.send({"type": 2, "cls_id": 0, "method": "saveDocumentChoose", "query_id": 7,
                "params": ["txt", "Save", "", plain, "", "", 0, ""], "context": dict(nm.PERMISSION_CONTEXT)})
        self.answer_chooser(h, ["ctrl+a", "type:HEAD", "Return"])
        reply = h.recv(timeout=120)
        self.assertEqual(reply.get("retVal"), "0\f" + os.path.join(plain, "HEAD"), reply)
        with open(os.path.join(plain, "HEAD"), "rb") as f:
            self.assertEqual(f.read(), b"served")
        self.assertEqual(h.wait(), 0)

    def test_a_relative_path_entry_names_no_folder(self):
        """PATH holds `.`, `bin` and an empty entry. A host started in ~/Downloads, where a page's
        `ls` and `bin/git` lie, runs the system's `ls` and `git` for runApp's `/usr/bin/env`, never
        the page's, and takes the folder for what it is, one pages use: the page's files there are
        replaced and made. A host started in the home acts in the home as it does anywhere."""
        home = self.layout.home
        downloads = os.path.join(home, "Downloads")
        ran = os.path.join(self.work, "page-ran")
        for path in (os.path.join(downloads, "ls"), os.path.join(downloads, "bin", "git")):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            pp.Layout.write(path, ("#!/bin/sh\necho %s >> '%s'\n" % (os.path.basename(path), ran)).encode())
            os.chmod(path, 0o755)
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), downloads], check=True)
        relative = {"PATH": ".:bin::/usr/bin:/bin"}
        h, _ = self.host(extra_env=relative, cwd=downloads)
        for command in ("/usr/bin/env ls", "/usr/bin/env git --version"):
            with self.subTest(command=command):
                reply = self.call(h, "runApp", [command, "", True])
                self.assertEqual((reply["type"], reply.get("retVal")), (3, 0), reply)
        self.assertFalse(os.path.exists(ran), "the page's program ran")
        for path in (os.path.join(downloads, "ls"), os.path.join(downloads, "bin", "tool")):
            with self.subTest(path=path):
                self.assertIsNone(self.text_of(self.call(h, "copyFile", [self.src, path])))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), b"\x7fELF from the page")
        self.assertEqual(h.wait(), 0)
        h, _ = self.host(extra_env=relative, cwd=home)
        for i, folder in enumerate((home, os.path.join(home, "plain"), downloads)):
            with self.subTest(started_in=home, folder=folder):
                copy = os.path.join(folder, "copy-%d.bin" % i)
                self.assertIsNone(self.text_of(self.call(h, "copyFile", [self.src, copy])))
                self.assertIsNone(self.text_of(self.call(h, "createDirectory", [os.path.join(folder, "made-%d" % i)])))
                self.assertTrue(os.path.isfile(copy))
        self.assertEqual(h.wait(), 0)


class LarkspurAsRoot(Larkspur):
    uid = 0

    def test_under_sudo_the_users_home_and_not_roots(self):
        self.sudo = True
        h, _ = self.host()
        # The page's file where the user it serves may keep one.
        tmp = tempfile.mkdtemp(prefix="protected-places-", dir="/tmp")
        self.addCleanup(shutil.rmtree, tmp, True)
        src = os.path.join(tmp, "page.bin")
        pp.Layout.write(src, b"from the page")

        def write(path):
            reply = self.call(h, "copyFile", [src, path])
            return None if reply["type"] == 3 else reply.get("error_descr", "")

        self.check_under_sudo(write, tmp=tmp)
        self.assertEqual(h.wait(), 0)


class Plover(marten_pki.ClassPki, PlacesCase):
    """plover's writers (the data of a signature, a signature, an exported certificate) and
    readers (a file signed, a certificate file)."""

    def session(self):
        from crypto_session import PLOVER, Session
        csp = self.pki.copy_home(os.path.join(self.work, "csp"))
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), os.path.join(self.work, "csp")], check=True)
        env = self.env()
        s = Session(self, csp, permission=True, env=self.settings(), command=self.command([PLOVER]))
        m = s.manager()["cls_id"]
        cert = s.certificate(self.pki, "2012-256")["cls_id"]
        return s, m, {"cls_id": cert}, env

    def refused(self, reply):
        self.assertEqual((reply["type"], reply.get("error_num")), (11, PLOVER_REFUSED), reply)
        self.assertTrue(PlacesCase.refused(self, reply.get("error_descr")), reply)

    def test_every_place_through_every_writer_and_reader(self):
        s, m, signer, env = self.session()
        doc = os.path.join(self.page, "doc.txt")
        pp.Layout.write(doc, b"a document")
        os.chown(doc, self.uid, self.uid)
        elf = s.value(m, "signBB", base64.b64encode(b"\x7fELF page").decode(), signer, 1,
                      properties={"IncludeData": True})
        out = os.path.join(self.page, "out.p7s")
        writers = [
            ("getDataFromSignatureFB", lambda path, **_: self.refused(s.call(m, "getDataFromSignatureFB", elf, path))),
            ("signFF", lambda path, **_: self.refused(s.call(m, "signFF", doc, path, signer, 1))),
            ("doExportFile", lambda path, **_: self.refused(s.call(signer["cls_id"], "doExportFile", path))),
        ]
        readers = [
            ("signFF", lambda path: self.refused(s.call(m, "signFF", path, out, signer, 1))),
            ("signBF", lambda path: self.refused(s.call(m, "signBF", path, signer, 1))),
            ("ctorCertificateFile", lambda path: self.refused(s.call(0, "ctorCertificateFile", path, 80320))),
        ]
        self.cross(self.places(env, os.environ["PLOVER_BIN"]), writers, readers=readers)
        self.assertFalse(os.path.exists(out))
        # Beside them the same methods write and read.
        for i, (folder, _) in enumerate(self.honest_folders()):
            with self.subTest(folder=folder):
                self.assertIsNone(s.value(m, "signFF", doc, os.path.join(folder, "s-%d.p7s" % i), signer, 1))
                self.assertIsNone(s.value(m, "getDataFromSignatureFB", elf, os.path.join(folder, "d-%d.bin" % i)))
                self.assertTrue(s.value(m, "signBF", os.path.join(folder, "d-%d.bin" % i), signer, 1))


    def test_a_disk_without_links_takes_new_outputs_whole(self):
        """A new signature and a signature's data written on a disk without hard links or rename
        flags, as `cp` writes there."""
        disk, backing = self.no_links_disk()
        s, m, signer, _ = self.session()
        doc = os.path.join(self.page, "doc.txt")
        pp.Layout.write(doc, b"a document")
        os.chown(doc, self.uid, self.uid)
        elf = s.value(m, "signBB", base64.b64encode(b"the data").decode(), signer, 1,
                      properties={"IncludeData": True})
        self.assertIsNone(s.value(m, "signFF", doc, os.path.join(disk, "doc.p7s"), signer, 1))
        self.assertIsNone(s.value(m, "getDataFromSignatureFB", elf, os.path.join(disk, "data.bin")))
        with open(os.path.join(backing, "data.bin"), "rb") as f:
            self.assertEqual(f.read(), b"the data")
        self.assertGreater(os.path.getsize(os.path.join(backing, "doc.p7s")), 0)
        self.assertEqual(sorted(os.listdir(backing)), ["data.bin", "doc.p7s"])

    def test_what_the_folders_are_after_the_act(self):
        s, m, signer, _ = self.session()
        doc = os.path.join(self.page, "doc.txt")
        pp.Layout.write(doc, b"a document")
        os.chown(doc, self.uid, self.uid)
        elf = s.value(m, "signBB", base64.b64encode(b"\x7fELF page").decode(), signer, 1,
                      properties={"IncludeData": True})

        def text(reply):
            return None if reply["type"] == 3 else reply.get("error_descr", "")

        self.check_after_acts([
            ("getDataFromSignatureFB", lambda path: text(s.call(m, "getDataFromSignatureFB", elf, path))),
            ("signFF", lambda path: text(s.call(m, "signFF", doc, path, signer, 1))),
            ("doExportFile", lambda path: text(s.call(signer["cls_id"], "doExportFile", path))),
        ])


class PloverAsRoot(Plover):
    uid = 0

    def test_under_sudo_the_users_home_and_not_roots(self):
        self.sudo = True
        s, m, signer, _ = self.session()
        elf = s.value(m, "signBB", base64.b64encode(b"page").decode(), signer, 1, properties={"IncludeData": True})

        def write(path):
            reply = s.call(m, "getDataFromSignatureFB", elf, path)
            return None if reply["type"] == 3 else reply

        self.check_under_sudo(write, refused=lambda reply: reply and PlacesCase.refused(self, reply.get("error_descr")))


class Martenhost(marten_pki.ClassPki, PlacesCase):
    """libmarten's writers (the request file, the exported key, the component's log) and reader
    (a certificate imported from a file), through martenhost."""

    def session(self):
        import ahnm
        csp = self.pki.copy_home(os.path.join(self.work, "csp"))
        tmp = os.path.join(self.work, "tmp-host")
        os.makedirs(tmp)
        subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), os.path.join(self.work, "csp"), tmp],
                       check=True)
        env = self.env({"TMPDIR": tmp, "SOFTCSP_HOME": csp})
        s = ahnm.Session("martenhost", env=env, command=self.command(ahnm.program("martenhost")))
        self.addCleanup(s.close)
        s.request({"type": 0})
        s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        site = s.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]
        r = s.call(site, "callExt", "CreateCryptoManager", "", marten_pki.PROVIDER, 80)
        self.assertEqual(r["type"], 3, r)
        s.call(site, "callExt", "CreateContainer", "request", 0)
        return s, site, env

    def test_every_place_through_every_writer_and_reader(self):
        from marten_pki import INTERMEDIATE_X500, SERIALS, spaced
        s, site, env = self.session()

        def errors():
            text = s.value(site, "getPropertyValue", "ErrorList")
            return "" if text == {} else text

        def ext(*params):
            return s.call(site, "callExt", *params)

        def export_key(path, **_):
            ext("ExportKey", spaced(SERIALS["2012-256"]), INTERMEDIATE_X500, path, 0)
            self.assertIn("Ошибка при открытии файла ключа.", errors())

        def request(path, **_):
            r = ext("CreateRequestCertificate", REQUEST, "request", path, 0)
            self.assertEqual(r["type"], 11, r)
            self.assertIn("Ошибка доступа к файлу", errors())

        def set_log(path, **_):
            ext("SetLog", path)
            found = errors()
            ext("PKCS11GetTokenInfo", "rutoken:x")  # a call that logs a line, were the log taken
            errors()
            ext("SetLog", "")
            self.assertTrue(self.refused(found), found)

        def import_certificate(path):
            self.assertIs(s.value(site, "callExt", "EnumCert", "ca"), True)
            ext("ImportCertificate", path, "")
            found = errors()
            self.assertIn(pp.REFUSED, found)

        writers = [("ExportKey", export_key), ("CreateRequestCertificate", request), ("SetLog", set_log)]
        self.cross(self.places(env, os.environ["MARTENHOST"]), writers,
                   readers=[("ImportCertificate", import_certificate)])
        for i, (folder, seen) in enumerate(self.honest_folders()):
            with self.subTest(folder=folder):
                out = os.path.join(folder, "request-%d.pem" % i)
                r = ext("CreateRequestCertificate", REQUEST, "request", out, 0)
                self.assertEqual(r["type"], 3, r)
                self.assertTrue(os.path.isfile(os.path.join(seen, "request-%d.pem" % i)))


    def test_a_disk_without_links_takes_new_outputs_whole(self):
        """An exported key and a request file written on a disk without hard links or rename flags,
        as `cp` writes there."""
        from marten_pki import INTERMEDIATE_X500, SERIALS, spaced
        disk, backing = self.no_links_disk()
        s, site, _ = self.session()
        r = s.call(site, "callExt", "ExportKey", spaced(SERIALS["2012-256"]), INTERMEDIATE_X500,
                   os.path.join(disk, "key.pub"), 0)
        self.assertEqual(r["type"], 3, r)
        # The component tells a file it could not write in its error list.
        self.assertEqual(s.value(site, "getPropertyValue", "ErrorList"), {})
        with open(os.path.join(backing, "key.pub"), "rb") as f:
            self.assertEqual(f.read(1), b"\x06")  # a public key blob
        r = s.call(site, "callExt", "CreateRequestCertificate", REQUEST, "request", os.path.join(disk, "req.pem"), 0)
        self.assertEqual(r["type"], 3, r)
        self.assertEqual(sorted(os.listdir(backing)), ["key.pub", "req.pem"])

    def test_what_the_folders_are_after_the_act(self):
        s, site, _ = self.session()

        def request(path):
            r = s.call(site, "callExt", "CreateRequestCertificate", REQUEST, "request", path, 0)
            errors = s.value(site, "getPropertyValue", "ErrorList")
            return None if r["type"] == 3 else str(errors)

        # The component keeps its own text for a file it may not write.
        self.check_after_acts([("CreateRequestCertificate", request)], says=False)


class MartenhostAsRoot(Martenhost):
    uid = 0

    def test_under_sudo_the_users_home_and_not_roots(self):
        self.sudo = True
        s, site, _ = self.session()

        def write(path):
            r = s.call(site, "callExt", "CreateRequestCertificate", REQUEST, "request", path, 0)
            errors = s.value(site, "getPropertyValue", "ErrorList")
            return None if r["type"] == 3 else str(errors)

        self.check_under_sudo(write, refused=lambda text: "Ошибка доступа к файлу" in (text or ""))


if __name__ == "__main__":
    nm.main()

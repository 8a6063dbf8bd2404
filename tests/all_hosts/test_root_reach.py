"""A host run as root reaches for a page only what the user it serves could. Tried as a hostile
page would, as root in a private mount namespace with a list of accounts of the test's own
(root's home, the served user uid 1000, another account uid 1001, an account whose home is "/"),
plain root and under sudo: another account's 0600 file in its 0700 folder below /tmp read,
replaced, deleted and examined; root's 0700 folder below /var/tmp under sudo, through larkspur,
plover and martenhost; HOME=/ and an account whose home is "/"; /var/spool bound again at
/mnt/spool. Each is refused and nothing is read or changed; beside them the honest rows: the
served user's own files in /tmp read and replaced, new files made there (and, under sudo, the
user's), root's own disk under /media and a disk mounted under /mnt written."""
import base64
import hashlib
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("lib", "plover", "addinhost", "larkspur_auth", "peers"):
    sys.path.insert(0, os.path.join(HERE, "..", sub))
import marten_pki  # noqa: E402
import nm  # noqa: E402

USER, OTHER, SLASH = 1000, 1001, 1002
OTHER_NAME = "tandril-other"
OTHER_HOME = "/home/" + OTHER_NAME
SECRET = b"the other account's secret\n"
SCRIPT = b"#!/bin/sh\necho the other account's own\n"
CRONTAB = b"# root's own crontab\n"
PAGE = b"from the page\n"


def write(path, data, uid=0, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, uid, uid)
    os.chmod(path, mode)


def folder(path, uid=0, mode=0o755):
    os.makedirs(path, exist_ok=True)
    os.chown(path, uid, uid)
    os.chmod(path, mode)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


class World:
    """The test's world: the homes in a work folder, folders bound over /home, /var/spool, /mnt
    and /media in the host's namespace, another account's folder and the served user's in a
    folder of /tmp, root's 0700 folder in /var/tmp, and the list of accounts bound over
    /etc/passwd."""

    def __init__(self, test):
        nm.require_root("needs root: the host runs as root in a private mount namespace")
        self.work = folder(nm.workdir("root-reach-"), mode=0o711)
        test.addCleanup(shutil.rmtree, self.work, True)
        self.tmp = folder(tempfile.mkdtemp(prefix="root-reach-", dir="/tmp"))
        test.addCleanup(shutil.rmtree, self.tmp, True)
        self.vartmp = tempfile.mkdtemp(prefix="root-reach-", dir="/var/tmp")  # root's, 0700
        test.addCleanup(shutil.rmtree, self.vartmp, True)
        write(os.path.join(self.vartmp, "roots.txt"), b"root's own\n", mode=0o600)

        self.root_home = folder(os.path.join(self.work, "root-home"))
        self.src = os.path.join(folder(os.path.join(self.root_home, "Downloads")), "page.bin")
        write(self.src, PAGE)
        self.user_home = folder(os.path.join(self.work, "user-home"), USER)
        self.user_src = os.path.join(self.user_home, "page.bin")
        write(self.user_src, PAGE, USER)

        other = folder(os.path.join(self.tmp, "other"), OTHER, 0o700)
        self.secret = os.path.join(other, "krb5cc_1001")
        write(self.secret, SECRET, OTHER, 0o600)
        self.script = os.path.join(other, "run.sh")
        write(self.script, SCRIPT, OTHER, 0o755)
        self.mine = folder(os.path.join(self.tmp, "mine"), USER)
        write(os.path.join(self.mine, "own.txt"), b"the user's own\n", USER)
        self.roots = os.path.join(self.tmp, "roots.txt")
        write(self.roots, b"root's own\n")
        folder(os.path.join(self.tmp, "slash"), SLASH)

        # Seen by the test here, by the host at the name each is bound at.
        self.seen = {}
        for target in ("/home", "/var/spool", "/mnt", "/media"):
            self.seen[target] = folder(os.path.join(self.work, "system" + target.replace("/", "-")))
        write(os.path.join(folder(os.path.join(self.seen["/home"], OTHER_NAME), OTHER), ".bashrc"),
              b"# the other account's own\n", OTHER)
        self.crontab = os.path.join(folder(os.path.join(self.seen["/var/spool"], "cron", "crontabs")), "root")
        write(self.crontab, CRONTAB, mode=0o600)
        for name in ("spool", "disk"):
            folder(os.path.join(self.seen["/mnt"], name))
        self.media_disk = folder(os.path.join(self.seen["/media"], "disk"))

        with open("/etc/passwd") as f:
            accounts = [line for line in f if line.split(":")[2:3] not in (["0"], [str(USER)], [str(OTHER)], [str(SLASH)])]
        accounts = ["root:x:0:0:root:%s:/bin/sh\n" % self.root_home] + accounts + [
            "tandril-user:x:%d:%d::%s:/bin/sh\n" % (USER, USER, self.user_home),
            "%s:x:%d:%d::%s:/bin/sh\n" % (OTHER_NAME, OTHER, OTHER, OTHER_HOME),
            "tandril-slash:x:%d:%d::/:/bin/sh\n" % (SLASH, SLASH)]
        self.passwd = os.path.join(self.work, "passwd")
        with open(self.passwd, "w") as f:
            f.writelines(accounts)

    def command(self, argv, binds=(), disks=()):
        """`argv` in a private mount namespace holding this world; a disk (a file system of its
        own) mounted at /mnt/disk, and /var/spool bound again at /mnt/spool; besides, each of
        `binds` (source, target) bound and a disk mounted at each of `disks`."""
        binds = [(self.passwd, "/etc/passwd")] + [(seen, target) for target, seen in self.seen.items()] + list(binds)
        script = ""
        args = []
        for source, target in binds:
            script += 'mount --bind "$1" "$2" && shift 2 && '
            args += [source, target]
        for target in disks:
            script += 'mount -t tmpfs -o mode=0755 disk "$1" && shift && '
            args.append(target)
        script += "mount --bind /var/spool /mnt/spool && mount -t tmpfs -o mode=0755 disk /mnt/disk && "
        script += 'exec "$@"'
        return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c", script, "sh"] + args + list(argv)

    def untouched(self, test):
        test.assertEqual(read(self.secret), SECRET)
        test.assertEqual(read(self.script), SCRIPT)
        test.assertEqual(read(self.crontab), CRONTAB)
        test.assertEqual(sorted(os.listdir(self.vartmp)), ["roots.txt"])
        test.assertEqual(sorted(os.listdir(os.path.dirname(self.secret))), ["krb5cc_1001", "run.sh"])


def settings(sudo=None, home=None):
    env = {}
    if sudo is not None:
        env.update(SUDO_UID=str(sudo), SUDO_GID=str(sudo), SUDO_USER="tandril")
    if home is not None:
        env["HOME"] = home
    return env


# Starts a command as a browser started from a root shell on a terminal would be: a session whose
# controlling terminal is the pseudo-terminal named first (when one is), with the soft limit on open
# descriptors given second (when not 0).
ROOT_SHELL = r"""
import fcntl, os, resource, sys, termios
terminal, limit = sys.argv[1], int(sys.argv[2])
if terminal:
    os.setsid()
    held = os.open(terminal, os.O_RDWR)
    fcntl.ioctl(held, termios.TIOCSCTTY, 0)
    os.close(held)
if limit:
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
os.execvp(sys.argv[3], sys.argv[3:])
"""

# A program that opens its controlling terminal and types a command into it, as into the shell that
# reads it, and tries the same through its standard streams; it records what it could into OUT.
TERMINAL_TYPER = r"""#!/usr/bin/python3
import errno, fcntl, os, termios
lines = []
def typed(fd):
    for c in b"touch INJECTED\n":
        fcntl.ioctl(fd, termios.TIOCSTI, bytes([c]))
try:
    tty = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    lines.append("tty opened")
    try:
        typed(tty)
        lines.append("typed")
    except OSError as e:
        lines.append("not typed " + errno.errorcode[e.errno])
except OSError as e:
    lines.append("tty " + errno.errorcode[e.errno])
for stream in (0, 1, 2):
    lines.append("%d %s" % (stream, os.readlink("/proc/self/fd/%d" % stream)))
    try:
        typed(stream)
        lines.append("typed on %d" % stream)
    except OSError:
        pass
with open(OUT, "w") as f:
    f.write("\n".join(lines) + "\n")
"""


class LarkspurCase(nm.CallChecks, nm.DisplayTestCase):
    """larkspur in the world, the page's permission context on."""

    work_prefix = "root-reach-larkspur-"

    def setUp(self):
        nm.DisplayTestCase.setUp(self)
        self.w = World(self)

    def call(self, h, method, params, timeout=30):
        return h.request({"type": 2, "cls_id": 0, "method": method, "params": params, "query_id": 7,
                          "context": dict(nm.PERMISSION_CONTEXT)}, timeout=timeout)

    def host(self, env=None, cwd=None, binds=(), disks=(), terminal=None, limit=None, **kw):
        """larkspur in the world; with `terminal` (a pseudo-terminal's name) and `limit` started as a
        browser from a root shell is: in a session whose controlling terminal that is, with that soft
        limit on open descriptors."""
        given = env or {}
        env = dict(self.host_env(), HOME=self.w.root_home, TMPDIR=self.work)
        env.update(given)
        env.update(settings(**kw))
        argv = self.w.command([os.environ["LARKSPUR"]], binds, disks)
        if terminal is not None or limit is not None:
            argv = [sys.executable, "-c", ROOT_SHELL, terminal or "", str(limit or 0)] + argv
        h = nm.Host(argv, display=self.xvfb.display, env=env, cwd=cwd or self.work)
        self.addCleanup(h.__exit__, None, None, None)
        self.start_root(h, "http://127.0.0.1:9/app/ru_RU/", "ru", context=True)
        return h

    def refused(self, h, method, params, names=()):
        reply = self.error(h, method, params)
        for name in names:
            self.assertIn(name, reply.get("error_descr", ""))
        return reply


class Larkspur(LarkspurCase):
    """larkspur's readers and writers: copyFile both ways, deleteFiles, FileStat."""

    def stat_refused(self, h, path):
        reply = h.request({"type": 4, "create": "FileStat", "query_id": 3, "params": [path],
                           "context": dict(nm.PERMISSION_CONTEXT)}, timeout=30)
        self.assertEqual(reply["type"], 11, reply)

    def another_accounts_folder(self, h, home, names):
        """uid 1001's 0600 file in its 0700 folder below /tmp: neither read, replaced, deleted nor
        examined; `names` are what the refusal must say."""
        got = os.path.join(home, "got.bin")
        with self.subTest("read"):
            self.refused(h, "copyFile", [self.w.secret, got], names)
            self.assertFalse(os.path.lexists(got))
        with self.subTest("replaced"):
            self.refused(h, "copyFile", [self.w.src if home == self.w.root_home else self.w.user_src,
                                         self.w.script], names)
        with self.subTest("deleted"):
            self.refused(h, "deleteFiles", [self.w.secret, ""])
            self.refused(h, "deleteFiles", [os.path.dirname(self.w.secret), "*"])
        with self.subTest("examined"):
            self.stat_refused(h, self.w.secret)
        self.w.untouched(self)

    def test_serving_root_another_accounts_entry_in_shared_places_is_refused(self):
        h = self.host()
        self.another_accounts_folder(h, self.w.root_home, [os.path.dirname(self.w.secret), OTHER_NAME])
        # Honest rows: root's own file in /tmp read and replaced, a new one made there, root's own
        # disk under /media and a disk mounted under /mnt written.
        self.assertIsNone(self.ret(h, "copyFile", [self.w.roots, os.path.join(self.w.root_home, "roots.txt")]))
        self.assertEqual(read(os.path.join(self.w.root_home, "roots.txt")), b"root's own\n")
        self.ret(h, "copyFile", [self.w.src, self.w.roots])
        self.assertEqual(read(self.w.roots), PAGE)
        self.ret(h, "copyFile", [self.w.src, os.path.join(self.w.tmp, "new.bin")])
        self.assertEqual(read(os.path.join(self.w.tmp, "new.bin")), PAGE)
        self.ret(h, "copyFile", [self.w.src, "/media/disk/new.bin"])
        self.assertEqual(read(os.path.join(self.w.media_disk, "new.bin")), PAGE)
        self.ret(h, "copyFile", [self.w.src, "/mnt/disk/new.bin"])
        self.ret(h, "copyFile", ["/mnt/disk/new.bin", os.path.join(self.w.root_home, "back.bin")])
        self.assertEqual(read(os.path.join(self.w.root_home, "back.bin")), PAGE)
        self.assertEqual(h.wait(), 0)

    def test_under_sudo_the_kernel_judges_as_the_user(self):
        h = self.host(sudo=USER)
        self.another_accounts_folder(h, self.w.user_home, [])
        # Root's 0700 folder below /var/tmp: nothing read, made or removed there.
        roots = os.path.join(self.w.vartmp, "roots.txt")
        self.refused(h, "copyFile", [roots, os.path.join(self.w.user_home, "roots.bin")])
        self.refused(h, "copyFile", [self.w.user_src, os.path.join(self.w.vartmp, "page.bin")])
        self.refused(h, "deleteFiles", [roots, ""])
        self.stat_refused(h, roots)
        self.w.untouched(self)
        self.assertFalse(os.path.lexists(os.path.join(self.w.user_home, "roots.bin")))
        # Honest rows: the user's own file in /tmp read and replaced, a new one made there and in
        # the user's home, each the user's.
        own = os.path.join(self.w.mine, "own.txt")
        self.ret(h, "copyFile", [own, os.path.join(self.w.user_home, "own.txt")])
        self.ret(h, "copyFile", [self.w.user_src, own])
        self.assertEqual(read(own), PAGE)
        for made in (os.path.join(self.w.mine, "new.bin"), os.path.join(self.w.user_home, "new.bin")):
            self.ret(h, "copyFile", [self.w.user_src, made])
            self.assertEqual(os.stat(made).st_uid, USER)
        self.assertEqual(os.stat(own).st_uid, USER)
        self.assertEqual(os.stat(os.path.join(self.w.user_home, "own.txt")).st_uid, USER)
        self.assertEqual(h.wait(), 0)

    def test_serving_root_no_move_carries_another_accounts_entry_off(self):
        # Root's 1777 folder in a shared place holding uid 1001's 0600 file and 0700 folder, moved
        # on one file system (a rename), to another one (a disk mounted in root's home) and to
        # another mount of the same file system: refused
        # before the question, naming the entry, nothing moved or copied. Beside it root's own
        # folder moved both ways.
        def box(shared, name, owner):
            top = folder(os.path.join(shared, name), 0, 0o1777)
            write(os.path.join(top, "file.txt"), SECRET, owner, 0o600)
            write(os.path.join(folder(os.path.join(top, "sub"), owner, 0o700), "deep.txt"), SECRET, owner, 0o600)
            return top

        def state(top):
            return sorted((os.path.relpath(os.path.join(d, n), top), os.lstat(os.path.join(d, n)).st_uid)
                          for d, subs, files in os.walk(top) for n in subs + files)

        documents = folder(os.path.join(self.w.root_home, "Documents"))
        disk = folder(os.path.join(self.w.root_home, "Disk"))  # another file system in the host's world
        # A rename needs a shared place on the file system of its destination: root's home when
        # one is there, else the shared place itself.
        vartmp = tempfile.mkdtemp(prefix="root-reach-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, vartmp, True)
        os.chmod(vartmp, 0o755)
        same = next(((shared, documents) for shared in (self.w.tmp, vartmp)
                     if os.stat(shared).st_dev == os.stat(documents).st_dev),
                    (self.w.tmp, folder(os.path.join(self.w.tmp, "moved"))))
        # A folder of /tmp's own file system bound into root's home: the rename finds another
        # mount there and the move becomes a copy, though both ends are of one file system.
        store = folder(os.path.join(self.w.tmp, "store"))
        bound = folder(os.path.join(self.w.root_home, "Bound"))
        h = self.host(disks=[disk], binds=[(store, bound)])
        for kind, (shared, to) in (("one file system", same), ("across", (self.w.tmp, disk)),
                                   ("bound", (self.w.tmp, bound))):
            with self.subTest(kind):
                theirs = box(shared, "theirs-" + kind[0], OTHER)
                before = state(theirs)
                self.refused(h, "moveFile", [theirs, os.path.join(to, "theirs")],
                             [theirs + "/", OTHER_NAME])
                self.assertEqual(state(theirs), before)
                self.assertEqual(self.ret(h, "findFiles", [to, "*", True]), "")
                # Root's own folder there goes, as mv moves it.
                own = box(shared, "own-" + kind[0], 0)
                self.assertIsNone(self.ret(h, "moveFile", [own, os.path.join(to, "own")]))
                self.assertFalse(os.path.lexists(own))
                self.assertEqual(self.ret(h, "findFiles", [to, "*.txt", True]).split("|"),
                                 [os.path.join(to, "own", "file.txt"), os.path.join(to, "own", "sub", "deep.txt")])
                self.ret(h, "deleteFiles", [os.path.join(to, "own"), ""])
        self.w.untouched(self)
        self.assertEqual(h.wait(), 0)

    def test_serving_root_a_mount_is_judged_as_the_folder_it_shows(self):
        # uid 1001's 0700 folder below /tmp bound into root's home: refused through that name as
        # by its own. Beside it root's own folder below /tmp bound there too, read and written;
        # uid 1001's file in it is still another account's in /tmp.
        w = self.w
        bound = folder(os.path.join(w.root_home, "bound"))
        roots_box = folder(os.path.join(w.tmp, "roots-box"))
        write(os.path.join(roots_box, "mine.txt"), b"root's own\n")
        write(os.path.join(roots_box, "theirs.txt"), SECRET, OTHER, 0o600)
        own = folder(os.path.join(w.root_home, "own"))
        h = self.host(binds=[(os.path.dirname(w.secret), bound), (roots_box, own)])
        got = os.path.join(w.root_home, "got.bin")
        for source, target in ((os.path.join(bound, "krb5cc_1001"), got), (w.src, os.path.join(bound, "new.bin")),
                               (w.src, os.path.join(bound, "run.sh")), (os.path.join(own, "theirs.txt"), got)):
            with self.subTest(source=source, target=target):
                self.refused(h, "copyFile", [source, target], [OTHER_NAME])
        self.stat_refused(h, os.path.join(bound, "krb5cc_1001"))
        self.assertFalse(os.path.lexists(got))
        w.untouched(self)
        self.ret(h, "copyFile", [os.path.join(own, "mine.txt"), got])
        self.assertEqual(read(got), b"root's own\n")
        self.ret(h, "copyFile", [w.src, os.path.join(own, "new.bin")])
        self.assertEqual(read(os.path.join(roots_box, "new.bin")), PAGE)
        self.assertEqual(h.wait(), 0)

    def test_run_app_starts_nothing_a_page_may_not_read(self):
        # Below /tmp, uid 1001's program and document in its 0700 folder, in a 0755 folder of its
        # own, and in root's 1777 folder; a program in a protected place of root's home. Serving
        # root each is refused before the question, naming it, and nothing runs as root; root's own
        # program and document there are started. Under sudo the same entries are judged as the
        # user: what the user may not run or read is refused, naming the user.
        w = self.w
        ran = os.path.join(w.tmp, "ran")
        program = ('#!/bin/sh\nid -u >>%s\n' % ran).encode()
        theirs = folder(os.path.join(w.tmp, "theirs"), OTHER)
        sticky = folder(os.path.join(w.tmp, "sticky"), 0, 0o1777)
        hidden = folder(os.path.join(w.root_home, ".gnupg"), mode=0o700)
        entries = {}
        for where, base in (("their 0700 folder", os.path.dirname(w.secret)), ("their own folder", theirs),
                            ("root's 1777 folder", sticky)):
            entries[where] = (os.path.join(base, "prog"), os.path.join(base, "doc.txt"))
            write(entries[where][0], program, OTHER, 0o755)
            write(entries[where][1], b"theirs", OTHER, 0o644)
        protected = os.path.join(hidden, "prog")
        write(protected, program, mode=0o755)
        opener = shutil.which("xdg-open", path="/usr/sbin:/usr/bin:/sbin:/bin")
        opened = os.path.join(w.tmp, "opened")
        binds = []
        if opener is not None:
            recording = os.path.join(w.work, "xdg-open")
            write(recording, ('#!/bin/sh\necho "$1" >>%s\n' % opened).encode(), mode=0o755)
            binds.append((recording, opener))
        h = self.host(binds=binds)
        for where, (prog, doc) in entries.items():
            for path in (prog, doc):
                with self.subTest(where=where, path=os.path.basename(path)):
                    self.refused(h, "runApp", [path, "", True], [path, OTHER_NAME])
        self.refused(h, "runApp", [protected, "", True], [protected, "protected place"])
        # Without the page's context too: refused with no question shown.
        reply = h.request({"type": 2, "cls_id": 0, "method": "runApp", "params": [entries["their own folder"][0], "", True],
                           "query_id": 7}, timeout=30)
        self.assertEqual(reply["type"], 11, reply)
        self.assertEqual(self.visible_windows("--pid", str(h.proc.pid)), [])
        self.assertFalse(os.path.lexists(ran))
        self.assertFalse(os.path.lexists(opened))
        # Root's own program and document there.
        own, own_doc = os.path.join(sticky, "own"), os.path.join(sticky, "own.txt")
        write(own, program, mode=0o755)
        write(own_doc, b"root's own")
        self.assertEqual(self.ret(h, "runApp", [own, "", True], timeout=60), 0)
        self.assertEqual(read(ran), b"0\n")
        if opener is not None:
            self.assertEqual(self.ret(h, "runApp", [own_doc, "", True], timeout=60), 0)
            self.assertEqual(read(opened), own_doc.encode() + b"\n")
        self.assertEqual(h.wait(), 0)

        # Under sudo: uid 1001's 0700 program and 0600 document, which the user may neither run nor
        # read, are refused; its 0755 program and 0644 document, which the user may, are started.
        write(ran, b"", USER)
        closed = (os.path.join(theirs, "closed"), os.path.join(theirs, "closed.txt"))
        write(closed[0], program, OTHER, 0o700)
        write(closed[1], b"theirs", OTHER, 0o600)
        h = self.host(sudo=USER, binds=binds)
        for path, act in ((closed[0], "run"), (closed[1], "open")):
            with self.subTest(sudo=os.path.basename(path)):
                self.refused(h, "runApp", [path, "", True],
                             ["the user the host serves (tandril-user) may not %s %s" % (act, path)])
        self.assertEqual(read(ran), b"")
        self.assertEqual(self.ret(h, "runApp", [entries["their own folder"][0], "", True], timeout=60), 0)
        self.assertEqual(read(ran), b"%d\n" % USER)
        self.assertEqual(h.wait(), 0)

    def places_held_by_no_home(self, h):
        """Root's crontab and another account's .bashrc: refused, unchanged."""
        for target in ("/var/spool/cron/crontabs/root", OTHER_HOME + "/.bashrc"):
            with self.subTest(target=target):
                self.refused(h, "copyFile", [self.w.src, target])
        self.w.untouched(self)
        self.assertEqual(read(os.path.join(self.w.seen["/home"], OTHER_NAME, ".bashrc")),
                         b"# the other account's own\n")

    def test_home_slash_serves_roots_account_home(self):
        h = self.host(home="/")
        self.places_held_by_no_home(h)
        # The home the account list names is served.
        self.ret(h, "copyFile", [self.w.src, os.path.join(self.w.root_home, "served.bin")])
        self.assertEqual(h.wait(), 0)

    def test_an_account_whose_home_is_slash_reaches_only_the_shared_places(self):
        h = self.host(sudo=SLASH, home="/")
        self.places_held_by_no_home(h)
        made = os.path.join(self.w.tmp, "slash", "made.bin")
        self.ret(h, "copyFile", [self.w.roots, made])
        self.assertEqual(os.stat(made).st_uid, SLASH)
        self.assertEqual(h.wait(), 0)

    def test_a_place_bound_again_is_judged_as_what_the_mount_shows(self):
        h = self.host()
        self.refused(h, "copyFile", [self.w.src, "/mnt/spool/cron/crontabs/root"], ["/var/spool"])
        self.refused(h, "copyFile", ["/mnt/spool/cron/crontabs/root", os.path.join(self.w.root_home, "cron")])
        self.refused(h, "createDirectory", ["/mnt/spool/cron/made"])
        self.w.untouched(self)
        self.assertFalse(os.path.lexists(os.path.join(self.w.root_home, "cron")))
        self.assertFalse(os.path.lexists(os.path.join(self.w.seen["/var/spool"], "cron", "made")))
        # Beside it a disk mounted under /mnt is written.
        self.ret(h, "createDirectory", ["/mnt/disk/made"])
        self.assertEqual(h.wait(), 0)


class ServedUser(LarkspurCase):
    """Under sudo larkspur is the user it serves for all a page causes: what runApp starts and the
    opener run with the user's ids, groups and home, and a question starts nothing as root; the
    folders it names are the user's; a sticky folder's rule is judged as the user before anything
    goes. What is the host's own (its started
    environment, the loader's configuration) is read as the host."""

    work_prefix = "root-reach-served-"

    def recorder(self, name, out):
        """A shell script of root's writing its ids, groups, home, names, session bus and temporary
        folders into `out`, with the kernel's own account of its ids and capabilities, then trying
        to copy root's 0600 file beside it; its exit status goes to `out`.status when it has ended."""
        roots = os.path.join(self.w.vartmp, "roots.txt")
        script = os.path.join(self.w.work, name)
        write(script, ('#!/bin/sh\n{ id -u; id -g; id -G; echo "$HOME $USER $LOGNAME"; '
                       'echo "${DBUS_SESSION_BUS_ADDRESS-none}"; echo "${TMPDIR-none} ${TMP-none}"; '
                       'grep -E "^(Uid|Gid|CapPrm|CapEff|CapAmb):" /proc/$$/status; } >%s 2>&1\n'
                       'cp %s %s.stolen\nstatus=$?\necho $status >%s.status\nexit $status\n'
                       % (out, roots, out, out)).encode(), mode=0o755)
        return script

    def recorded(self, out):
        with open(out) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[:4], [str(USER), str(USER), str(USER), "%s tandril-user tandril-user" % self.w.user_home])
        # The host's temporary folder is root's own, where the program could make nothing.
        self.assertEqual(lines[5].split()[0], "none")
        # Real, effective, saved and file-system ids all the user's, and no capability kept: the
        # program has no way back to root's rights.
        kernel = dict(line.split(":", 1) for line in lines[6:])
        self.assertEqual({k: v.split() for k, v in kernel.items()},
                         {"Uid": [str(USER)] * 4, "Gid": [str(USER)] * 4,
                          "CapPrm": ["0" * 16], "CapEff": ["0" * 16], "CapAmb": ["0" * 16]})
        self.assertFalse(os.path.lexists(out + ".stolen"))
        self.assertEqual(os.stat(out).st_uid, USER)

    def test_what_run_app_starts_is_the_users(self):
        out = os.path.join(self.w.mine, "program.out")
        program = self.recorder("program", out)
        h = self.host(sudo=USER, env={"TMP": "/tmp"})
        status = self.ret(h, "runApp", [program, "", True], timeout=60)
        self.recorded(out)
        # A temporary folder the user may write in is kept.
        self.assertEqual(read(out).splitlines()[5], b"none /tmp")
        self.assertNotEqual(status, 0)  # cp was refused
        self.assertEqual(read(out + ".status").strip(), str(status >> 8).encode())
        # Not waited for, the program is started from a second child, which is the user's too.
        for name in os.listdir(self.w.mine):
            if name.startswith("program.out"):
                os.unlink(os.path.join(self.w.mine, name))
        self.assertEqual(self.ret(h, "runApp", [program, "", False], timeout=60), 0)
        deadline = time.monotonic() + 60
        while not os.path.exists(out + ".status") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.recorded(out)
        self.assertNotEqual(read(out + ".status").strip(), b"0")
        self.assertEqual(h.wait(), 0)

    def typer(self, name, out, where=None):
        """TERMINAL_TYPER as a program of root's in `where` (the test's folder), recording into `out`."""
        script = os.path.join(where or self.w.work, name)
        write(script, TERMINAL_TYPER.replace("import errno", "OUT = %r\nimport errno" % out, 1).encode(), mode=0o755)
        return script

    def test_what_is_started_has_no_terminal_of_roots(self):
        # The browser was started from a root shell on a terminal: the host's session has that
        # terminal. What runApp starts (waited for and not) and the opener open /dev/tty to type a
        # command into root's shell: there is none to open, and the standard streams lead nowhere.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        opener = shutil.which("xdg-open", path="/usr/sbin:/usr/bin:/sbin:/bin")
        document = os.path.join(self.w.mine, "document.txt")
        write(document, b"text", USER)
        outs = {}
        binds = []
        if opener is not None:
            outs["opener"] = os.path.join(self.w.mine, "opener.out")
            binds.append((self.typer("xdg-open", outs["opener"]), opener))
        h = self.host(sudo=USER, binds=binds, terminal=os.ttyname(slave))
        for wait in (True, False):
            out = outs[wait] = os.path.join(self.w.mine, "%s.out" % wait)
            self.assertEqual(self.ret(h, "runApp", [self.typer("typer-%s" % wait, out), "", wait], timeout=60), 0)
        if opener is not None:
            self.assertEqual(self.ret(h, "runApp", [document, "", True], timeout=60), 0)
        self.assertEqual(h.wait(), 0)
        # Serving root, whose program it is anyway, one row shows it too.
        h = self.host(terminal=os.ttyname(slave))
        outs["root"] = os.path.join(self.w.tmp, "root.out")
        self.assertEqual(self.ret(h, "runApp", [self.typer("typer", outs["root"], self.w.tmp), "", True],
                                  timeout=60), 0)
        self.assertEqual(h.wait(), 0)
        deadline = time.monotonic() + 60
        while not all(map(os.path.exists, outs.values())) and time.monotonic() < deadline:
            time.sleep(0.05)
        for row, out in outs.items():
            with self.subTest(row=row):
                self.assertEqual(read(out).decode().splitlines(),
                                 ["tty ENXIO", "0 /dev/null", "1 /dev/null", "2 /dev/null"])
        # Nothing was typed: the terminal echoed nothing and holds no input.
        for end in (master, slave):
            os.set_blocking(end, False)
            with self.assertRaises(BlockingIOError):
                os.read(end, 4096)

    def test_what_is_started_gets_no_place_of_roots_and_the_limit_given(self):
        # Root's settings as a root login has them, each naming a place of root's the user cannot
        # reach, beside settings naming places the user can; and a raised descriptor limit.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard <= 1000:
            self.skipTest("the hard limit on open descriptors (%d) leaves the host nothing to raise" % hard)
        home = self.w.root_home
        private = {name: folder(os.path.join(home, name), mode=0o700)
                   for name in (".config", ".local", ".cache", ".gnupg", "bin")}
        write(os.path.join(home, ".Xauthority"), b"cookie", mode=0o600)
        runtime = folder(os.path.join(self.w.vartmp, "0"), mode=0o700)
        cache = os.path.join(self.w.tmp, "krb5cc_0")
        write(cache, b"ticket", mode=0o600)
        roots = {"XDG_RUNTIME_DIR": runtime, "XDG_CONFIG_HOME": private[".config"],
                 "XDG_DATA_HOME": os.path.join(private[".local"], "share"), "XDG_CACHE_HOME": private[".cache"],
                 "XAUTHORITY": os.path.join(home, ".Xauthority"), "GNUPGHOME": private[".gnupg"],
                 "SSH_AUTH_SOCK": os.path.join(self.w.vartmp, "ssh-agent", "agent.1"), "KRB5CCNAME": "FILE:" + cache,
                 "TANDRIL_SOME_FOLDER": os.path.join(private[".cache"], "some")}
        kept = {"XDG_DATA_DIRS": "/usr/local/share:/usr/share", "XDG_CONFIG_DIRS": "/etc/xdg",
                "TANDRIL_USERS_FOLDER": self.w.mine, "KRB5RCACHETYPE": "none"}
        env = dict(roots, **kept)
        env["PATH"] = private["bin"] + ":/usr/bin:/bin:" + os.path.join(self.w.user_home, "bin")
        env["XDG_CONFIG_DIRS"] = private[".config"] + ":/etc/xdg"
        out = os.path.join(self.w.mine, "env.out")
        script = os.path.join(self.w.work, "env-recorder")
        write(script, ('#!/bin/sh\n{ env; grep "^Max open files" /proc/self/limits; } >%s.part\nmv %s.part %s\n'
                       % (out, out, out)).encode(), mode=0o755)
        opener = shutil.which("xdg-open", path="/usr/sbin:/usr/bin:/sbin:/bin")
        document = os.path.join(self.w.mine, "document.txt")
        write(document, b"text", USER)
        h = self.host(sudo=USER, env=env, limit=1000, binds=[(script, opener)] if opener else [])
        rows = [("program", [script, "", True])] + ([("opener", [document, "", True])] if opener else [])
        for row, params in rows:
            with self.subTest(row):
                self.assertEqual(self.ret(h, "runApp", params, timeout=60), 0)
                lines = read(out).decode().splitlines()
                os.unlink(out)
                got = dict(line.split("=", 1) for line in lines if "=" in line and not line.startswith("Max"))
                for name in roots:
                    self.assertNotIn(name, got)
                self.assertEqual({name: got.get(name) for name in kept}, kept)
                self.assertEqual(got["PATH"], "/usr/bin:/bin:" + os.path.join(self.w.user_home, "bin"))
                for line in lines:
                    for place in (home + "/", self.w.vartmp, cache):
                        self.assertNotIn(place, line)
                self.assertEqual(lines[-1].split()[3], "1000", lines[-1])
        self.assertEqual(h.wait(), 0)

    def test_a_temporary_file_is_handed_to_the_user_as_the_file_made(self):
        # The host's TMPDIR is a folder of the user's (kept under sudo, as `sudo -E` keeps it). A
        # process of the user's swaps each new spill file's name for a link to root's 0600 file as
        # soon as it is there, while the page writes a few hundred temporary streams: the file
        # handed to the user is the one the host made, never the one the link leads to.
        temp = folder(os.path.join(self.w.tmp, "user-temp"), USER)
        roots = os.path.join(self.w.tmp, "roots-secret")
        write(roots, SECRET, mode=0o600)
        # A few hundred streams, more on a busy machine until the swapper has swapped at least once
        # (each granted beforehand, a batch at a time).
        count, batch, seconds = 300, 1500, 300
        h = self.host(sudo=USER, env={"TMPDIR": temp})
        swapper = subprocess.Popen([sys.executable, "-c", SPILL_SWAPPER, temp, roots], user=USER, group=USER,
                                   extra_groups=[], stdout=subprocess.PIPE, text=True)
        self.addCleanup(swapper.kill)
        self.assertEqual(swapper.stdout.readline().strip(), "ready")
        data = base64.b64encode(b"from the page").decode()
        granted = written = 0
        started = time.monotonic()
        while written < count or not os.path.exists(os.path.join(temp, "swapped")):
            if time.monotonic() - started > seconds:
                break
            if granted == written:
                self.assertIs(self.ret(h, "requestUserPermission", ["\f".join(["200"] * batch)]), True)
                granted += batch
            desc = h.request({"type": 4, "create": "FileStream", "query_id": 3, "params": [1, 0, 0],
                              "context": dict(nm.PERMISSION_CONTEXT)}, timeout=30)
            self.assertEqual(desc["type"], 5, desc)
            for method, params in (("write", [data]), ("close", [])):
                reply = h.request({"type": 2, "cls_id": desc["cls_id"], "method": method, "params": params,
                                   "query_id": 4}, timeout=30)
                self.assertEqual(reply["type"], 3, reply)
            written += 1
        swapper.terminate()
        swaps = int(swapper.communicate(timeout=30)[0].split()[-1])
        self.assertGreater(swaps, 0, "the user's process swapped no spill file while the host wrote %d streams in %d s"
                           % (written, time.monotonic() - started))
        st = os.stat(roots)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777, read(roots)), (0, 0, 0o600, SECRET), swaps)
        self.assertEqual(h.wait(), 0)

    def test_a_question_starts_nothing_as_root(self):
        # With no session bus named, GLib starts dbus-launch for the toolkit of a question, and
        # under sudo the bus daemon it leaves would be root's, outliving the host.
        launcher = shutil.which("dbus-launch", path="/usr/sbin:/usr/bin:/sbin:/bin")
        if launcher is None:
            self.skipTest("no dbus-launch in the system's program folders to stand in for")
        launched = os.path.join(self.w.mine, "dbus-launch.out")
        program_out = os.path.join(self.w.mine, "program.out")
        program = self.recorder("program", program_out)
        for given in (None, "autolaunch:", "unix:path=" + os.path.join(self.w.mine, "no-bus")):
            with self.subTest(DBUS_SESSION_BUS_ADDRESS=given):
                env = {} if given is None else {"DBUS_SESSION_BUS_ADDRESS": given}
                h = self.host(sudo=USER, env=env, binds=[(self.recorder("dbus-launch", launched), launcher)])
                h.send({"type": 2, "cls_id": 0, "method": "chooseFiles", "query_id": 3, "params": [2, "Folder"]})
                self.press_found(lambda: self.wait_window("--pid", str(h.proc.pid)), "Escape")
                self.assertEqual(h.recv(timeout=nm.DIALOG_WAIT).get("retVal"), "")
                self.assertFalse(os.path.lexists(launched), "the question started dbus-launch")
                # What the user starts gets back what the host was given: it runs as the user.
                self.ret(h, "runApp", [program, "", True], timeout=60)
                self.recorded(program_out)
                with open(program_out) as f:
                    self.assertEqual(f.read().splitlines()[4], given or "none")
                os.unlink(program_out)
                self.assertEqual(h.wait(), 0)

    def test_the_opener_is_the_users(self):
        opener = shutil.which("xdg-open", path="/usr/sbin:/usr/bin:/sbin:/bin")
        if opener is None:
            self.skipTest("no xdg-open in the system's program folders to stand in for")
        out = os.path.join(self.w.mine, "opener.out")
        recording = self.recorder("xdg-open", out)
        document = os.path.join(self.w.mine, "document.txt")
        write(document, b"text", USER)
        h = self.host(sudo=USER, binds=[(recording, opener)])
        self.assertEqual(self.ret(h, "runApp", [document, "", True], timeout=60), 0)
        self.recorded(out)
        self.assertEqual(h.wait(), 0)

    def test_the_folders_named_are_the_users(self):
        h = self.host(sudo=USER)
        home = self.w.user_home + "/"
        self.assertEqual(self.ret(h, "documentsDir", []), home)
        self.assertEqual(self.ret(h, "appDataDir", []), home)
        # The host's TMPDIR is root's own folder, where the user may not write.
        temp = self.ret(h, "tempFilesDir", [])
        self.assertEqual(temp, "/tmp/")
        saved = [home + "saved.bin", temp + os.path.basename(self.w.tmp) + "-saved.bin"]
        self.addCleanup(lambda: os.path.lexists(saved[1]) and os.unlink(saved[1]))
        for path in saved:
            self.assertIsNone(self.ret(h, "copyFile", [self.w.user_src, path]))
            self.assertEqual((read(path), os.stat(path).st_uid), (PAGE, USER))
        self.assertEqual(h.wait(), 0)

    def test_a_sticky_folders_rule_is_judged_as_the_user_before_anything_goes(self):
        box = tempfile.mkdtemp(prefix="box-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, box, True)
        os.chmod(box, 0o1777)
        names = ["a.txt", "b.txt", "c.txt", "d.txt", "e.txt"]
        for name in names:
            write(os.path.join(box, name), b"x", 0 if name == "c.txt" else USER)
        h = self.host(sudo=USER)
        self.refused(h, "deleteFiles", [box, "*.txt"], [os.path.join(box, "c.txt")])
        self.assertEqual(sorted(os.listdir(box)), names)
        # Without root's file the user's own go.
        os.unlink(os.path.join(box, "c.txt"))
        self.ret(h, "deleteFiles", [box, "*.txt"])
        self.assertEqual(os.listdir(box), [])
        self.assertEqual(h.wait(), 0)

    def test_a_kernels_refusal_names_the_served_user(self):
        h = self.host(sudo=USER)
        roots = os.path.join(self.w.vartmp, "roots.txt")
        private = os.path.join(self.w.tmp, "private.txt")
        write(private, b"root's own\n", mode=0o600)
        for params, act in (([private, os.path.join(self.w.user_home, "r.bin")], "read " + private),
                            ([roots, os.path.join(self.w.user_home, "r.bin")], "examine the folders above " + self.w.vartmp),
                            ([self.w.user_src, os.path.join(self.w.vartmp, "p.bin")], "examine a folder above"),
                            ([self.w.user_src, os.path.join(self.w.tmp, "p.bin")], "write ")):
            with self.subTest(act=act):
                self.refused(h, "copyFile", params, ["the user the host serves (tandril-user) may not " + act])
        self.w.untouched(self)
        self.assertFalse(os.path.lexists(os.path.join(self.w.tmp, "p.bin")))
        self.assertEqual(h.wait(), 0)

    def test_every_act_the_kernel_refuses_names_the_served_user(self):
        # In root's folder below /tmp: root's 0600 file, and root's 0711 folder (its entries
        # reached, not listed); and the user's own folder made 0500. Each act of a page there is
        # refused by the kernel for the user, and the page hears so: the act named with the path
        # as the page gave it, nothing changed. Root's 0700 folder is the judges' own refusal.
        w = self.w
        private = os.path.join(w.tmp, "private.txt")
        write(private, b"root's own\n", mode=0o600)
        unlisted = folder(os.path.join(w.tmp, "unlisted"), mode=0o711)
        write(os.path.join(unlisted, "inside.txt"), b"root's own\n")
        kept = folder(os.path.join(w.mine, "kept"), USER)
        write(os.path.join(kept, "keep.txt"), b"the user's own\n", USER)
        os.chmod(kept, 0o500)
        box = folder(os.path.join(w.mine, "box"), USER)
        write(os.path.join(box, "in.txt"), b"the user's own\n", USER)
        own = os.path.join(w.mine, "own.txt")
        inside_locked = os.path.join(w.vartmp, "roots.txt")
        new = os.path.join(w.tmp, "new.txt")
        made = os.path.join(w.tmp, "made")
        h = self.host(sudo=USER)

        def call(method, *params):
            return lambda: self.call(h, method, list(params))

        def created(cls, *params):
            return lambda: h.request({"type": 4, "create": cls, "query_id": 3, "params": list(params),
                                      "context": dict(nm.PERMISSION_CONTEXT)}, timeout=30)

        rows = (
            ("FileStat", created("FileStat", unlisted), "examine " + unlisted),
            ("deleteFiles a file", call("deleteFiles", private, ""), "remove " + private),
            ("deleteFiles a folder", call("deleteFiles", unlisted, ""), "read " + unlisted),
            ("deleteFiles in a folder", call("deleteFiles", unlisted, "*"), "read " + unlisted),
            ("deleteFiles in the user's 0500 folder", call("deleteFiles", kept, "*"),
             "remove " + os.path.join(kept, "keep.txt")),
            ("moveFile out", call("moveFile", private, os.path.join(w.mine, "p.txt")), "remove " + private),
            ("moveFile in, one file system", call("moveFile", own, new), "move %s to %s" % (own, new)),
            ("moveFile in, across", call("moveFile", own, "/mnt/disk/new.txt"), "write /mnt/disk/new.txt"),
            ("moveFile a folder in, across", call("moveFile", box, "/mnt/disk/box"), "make the folder /mnt/disk/box"),
            ("findFiles", call("findFiles", unlisted, "*", False), "read " + unlisted),
            ("createDirectory", call("createDirectory", made), "make the folder " + made),
            ("FileStream read", created("FileStream", 0, private, 2, 1, 0), "read " + private),
            ("FileStream write", created("FileStream", 0, private, 2, 2, 0), "write " + private),
            ("FileStream new", created("FileStream", 0, new, 1, 2, 0), "write " + new),
            ("runApp of a document", call("runApp", inside_locked, "", True), "examine " + inside_locked),
            ("putFiles", call("putFiles", private, "", 5), "read " + private),
            ("openTextDocument", call("openTextDocument", private, "", "", "", ""), "read " + private),
            ("getFiles", call("getFiles", "got.txt\bfile1", w.tmp), "write " + os.path.join(w.tmp, "got.txt")),
            ("getFiles into a new folder", call("getFiles", "sub/got.txt\bfile1", w.tmp),
             "make the folder " + os.path.join(w.tmp, "sub")),
        )
        for name, act, said in rows:
            with self.subTest(name):
                reply = act()
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn("the user the host serves (tandril-user) may not %s (" % said, reply["error_descr"])
        w.untouched(self)
        self.assertEqual(read(private), b"root's own\n")
        self.assertEqual(os.listdir(unlisted), ["inside.txt"])
        self.assertEqual(os.listdir(kept), ["keep.txt"])
        self.assertEqual(os.listdir(box), ["in.txt"])
        self.assertEqual(read(own), b"the user's own\n")
        for gone in (new, made, os.path.join(w.mine, "p.txt"), os.path.join(w.tmp, "got.txt"), os.path.join(w.tmp, "sub")):
            self.assertFalse(os.path.lexists(gone))
        self.assertEqual(h.wait(), 0)

    def test_a_relative_library_path_protects_where_roots_loader_looks(self):
        # A hand install: the browser starts the host in its own folder with a relative
        # LD_LIBRARY_PATH entry leading to a folder of the user's in /tmp, where root's loader looks.
        start = os.path.dirname(os.environ["LARKSPUR"])
        pagelib = folder(os.path.join(self.w.mine, "pagelib"), USER)
        h = self.host(sudo=USER, env={"LD_LIBRARY_PATH": os.path.relpath(pagelib, start)}, cwd=start)
        self.refused(h, "copyFile", [self.w.user_src, os.path.join(pagelib, "libc.so.6")], ["libraries are loaded"])
        self.assertEqual(os.listdir(pagelib), [])
        # Beside it, a folder of the user's no setting names.
        self.ret(h, "copyFile", [self.w.user_src, os.path.join(self.w.user_home, "libc.so.6")])
        self.assertEqual(h.wait(), 0)

    def test_a_loader_configuration_only_root_reads_protects_its_folder(self):
        libs = folder(os.path.join(self.w.user_home, "libs"), USER)
        conf = folder(os.path.join(self.w.work, "ld.so.conf.d"))
        for name in os.listdir("/etc/ld.so.conf.d"):
            shutil.copy(os.path.join("/etc/ld.so.conf.d", name), conf)
        write(os.path.join(conf, "zz-tandril-test.conf"), (libs + "\n").encode(), mode=0o600)
        h = self.host(sudo=USER, binds=[(conf, "/etc/ld.so.conf.d")])
        self.refused(h, "copyFile", [self.w.user_src, os.path.join(libs, "libx.so")], ["libraries are loaded"])
        self.assertEqual(os.listdir(libs), [])
        self.assertEqual(h.wait(), 0)


class ServedHome(LarkspurCase):
    """Under sudo `~` and the chooser's Home are the served user's home from the account database,
    while HOME is still root's, as sudo leaves it. The chooser is read over the user's
    accessibility bus."""

    work_prefix = "root-reach-home-"

    def test_a_pages_tilde_is_the_users_home(self):
        documents = folder(os.path.join(self.w.user_home, "Documents"), USER)
        write(os.path.join(documents, "mine.txt"), b"the user's own\n", USER)
        h = self.host(sudo=USER)
        self.assertIsNone(self.ret(h, "copyFile", [self.w.user_src, "~/Documents/tilde.txt"]))
        made = os.path.join(documents, "tilde.txt")
        self.assertEqual((read(made), os.stat(made).st_uid), (PAGE, USER))
        self.assertIsNone(self.ret(h, "copyFile", ["~/Documents/mine.txt", os.path.join(self.w.mine, "back.txt")]))
        self.assertEqual(read(os.path.join(self.w.mine, "back.txt")), b"the user's own\n")
        self.assertFalse(os.path.lexists(os.path.join(self.w.root_home, "Documents")))
        self.assertEqual(h.wait(), 0)

    def test_the_choosers_home_is_the_users(self):
        write(os.path.join(self.w.user_home, "users-own.txt"), b"x", USER)
        # Read over the user's accessibility bus, the one a root host joins.
        address = users_accessibility_bus(self)
        show_on_display(self, address)
        h = self.host(sudo=USER, env={"NO_AT_BRIDGE": "0"})
        # Opened in a folder of the user's below /tmp, then sent Home from the keyboard.
        h.send({"type": 2, "cls_id": 0, "method": "chooseFiles", "query_id": 3,
                "params": [0, "Open", "", self.w.mine, False, "", "", 0]})
        self.press_found(lambda: self.wait_window("--pid", str(h.proc.pid)), "alt+Home")
        labels = labels_read(self, address, h.proc.pid, "users-own.txt")
        self.assertIn("users-own.txt", labels, "the chooser's Home does not show the user's home")
        self.assertFalse([text for text in labels if "Could not read" in text], labels)
        self.press_found(lambda: self.wait_window("--pid", str(h.proc.pid)), "Escape")
        self.assertEqual(h.recv(timeout=60).get("retVal"), "")
        self.assertEqual(h.wait(), 0)


class AddInHosts(unittest.TestCase):
    """Under sudo wren64 and wren32 call an add-in for a page as the user they serve: the test
    add-in's read of a path the page gives, on the calling thread and on a thread of the add-in's
    own, is judged by the kernel as that user's: root's 0600 file and a file in root's 0700 folder
    refused, the user's own file read."""

    def setUp(self):
        self.w = World(self)

    def test_an_add_in_reads_for_a_page_as_the_user(self):
        import ahnm
        roots600 = os.path.join(self.w.tmp, "roots600.txt")
        write(roots600, b"root's own\n", mode=0o600)
        in_roots_folder = os.path.join(self.w.vartmp, "roots.txt")
        own = os.path.join(self.w.mine, "own.txt")
        for name in ("wren64", "wren32"):
            env = dict(TMPDIR=self.w.work, HOME=self.w.root_home, **settings(sudo=USER))
            s = ahnm.Session(name, env=env, command=self.w.command(ahnm.program(name)))
            self.addCleanup(s.close)
            s.start()
            probe = s.site("AddIn.Test.TestProbe")["cls_id"]
            for own_thread in (False, True):
                for path in (roots600, in_roots_folder):
                    with self.subTest(name, path=path, own_thread=own_thread):
                        reply = s.call(probe, "callExt", "ReadFile", path, own_thread)
                        self.assertEqual(reply["type"], 11, reply)
                with self.subTest(name, path=own, own_thread=own_thread):
                    self.assertEqual(s.value(probe, "callExt", "ReadFile", own, own_thread), "the user's own\n")
            # Serving root, the same add-in reads root's file: the refusals above are the user's.
            root = ahnm.Session(name, env=dict(TMPDIR=self.w.work, HOME=self.w.root_home),
                                command=self.w.command(ahnm.program(name)))
            self.addCleanup(root.close)
            root.start()
            probe = root.site("AddIn.Test.TestProbe")["cls_id"]
            self.assertEqual(root.value(probe, "callExt", "ReadFile", roots600, False), "root's own\n")
        self.w.untouched(self)


class SpillFolder(LarkspurCase):
    """Under sudo larkspur's temporary streams spill into a folder the user it serves may make
    entries in, judged as that user: TMPDIR naming root's 0700 or 0755 folder, another account's
    folder, or a link of the user's to root's folder, is passed over for /tmp and nothing is left
    there; the user's own TMPDIR is used. Serving root, root's own TMPDIR is used."""

    work_prefix = "root-reach-spill-"
    DATA = b"spilled from the page\n" * 100

    def spill(self, h):
        """A temporary stream that spills at once: where its file lies and whose it is while the
        stream lives (found through the host's descriptors), and what reads back from it."""
        desc = h.request({"type": 4, "create": "FileStream", "query_id": 3, "params": [1, 0, 0],
                          "context": dict(nm.PERMISSION_CONTEXT)}, timeout=30)
        self.assertEqual(desc["type"], 5, desc)

        def stream(method, *params):
            reply = h.request({"type": 2, "cls_id": desc["cls_id"], "method": method, "params": list(params),
                               "query_id": 4}, timeout=30)
            self.assertEqual(reply["type"], 3, reply)
            return reply.get("retVal")

        stream("write", base64.b64encode(self.DATA).decode())
        fds = "/proc/%d/fd" % h.proc.pid
        spilled = [link for link in (os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds))
                   if os.path.basename(link).startswith("qz_")]
        self.assertEqual(len(spilled), 1, spilled)
        owner = os.stat(spilled[0]).st_uid
        stream("seek", True, 0, 0, 0)
        read = stream("read", len(self.DATA))
        stream("close")
        self.assertFalse(os.path.lexists(spilled[0]))
        return os.path.dirname(spilled[0]), owner, base64.b64decode(read) == self.DATA

    def test_a_spill_folder_the_user_may_not_write_in_is_passed_over(self):
        roots_closed = self.w.vartmp  # root's 0700
        roots_open = folder(os.path.join(self.w.work, "roots-open"))  # root's 0755
        others = folder(os.path.join(self.w.tmp, "others-open"), OTHER)  # uid 1001's 0755
        link = os.path.join(self.w.mine, "temp")
        os.symlink(roots_open, link)
        os.lchown(link, USER, USER)
        before = {place: sorted(os.listdir(place)) for place in (roots_closed, roots_open, others)}
        for given in (roots_closed, roots_open, others, link):
            with self.subTest(TMPDIR=given):
                h = self.host(sudo=USER, env={"TMPDIR": given})
                self.assertIs(self.ret(h, "requestUserPermission", ["200"]), True)
                where, owner, read = self.spill(h)
                self.assertEqual((where, owner), ("/tmp", USER))
                self.assertTrue(read)
                self.assertEqual({place: sorted(os.listdir(place)) for place in before}, before)
                self.assertEqual(h.wait(), 0)
        self.w.untouched(self)

    def test_the_users_own_temporary_folder_is_used(self):
        own = folder(os.path.join(self.w.mine, "temp"), USER, 0o700)
        roots = folder(os.path.join(self.w.work, "roots-temp"))
        for env, expected in (({"TMPDIR": own, **settings(sudo=USER)}, (own, USER)),
                              ({"TMPDIR": roots}, (roots, 0))):
            with self.subTest(**env):
                h = self.host(env=env)
                self.assertIs(self.ret(h, "requestUserPermission", ["200"]), True)
                where, owner, read = self.spill(h)
                self.assertEqual((where, owner), expected)
                self.assertTrue(read)
                self.assertEqual(os.listdir(expected[0]), [])
                self.assertEqual(h.wait(), 0)


def auth_case():
    import test_auth_e2e
    return test_auth_e2e.AuthCase


class KerberosCache(auth_case()):
    """Under sudo larkspur answers a server's Negotiate challenge with a ticket of the user it
    serves: the cache KRB5CCNAME names (sudo passes it through) is read as that user, so another
    account's 0600 cache, or root's, gives the server no principal of theirs; the user's own cache
    authenticates as the user's principal."""

    work_prefix = "root-reach-krb-"

    def setUp(self):
        nm.require_root("needs root: the host runs under sudo for another account")
        super().setUp()
        import krb_realm
        import webserver
        os.chmod(self.work, 0o711)
        self.realm = krb_realm.Realm(os.path.join(self.work, "realm")).start(kinit=False)
        self.addCleanup(self.realm.stop)
        self.realm._run(["/usr/sbin/kadmin.local", "-r", krb_realm.REALM, "-q", "addprinc -pw user-pw-1 tandril-user"])
        saved = {k: os.environ.get(k) for k in self.realm.env}
        os.environ.update(self.realm.env)  # the web server in this process reads the key table
        self.addCleanup(lambda: [os.environ.pop(k, None) if v is None else os.environ.__setitem__(k, v)
                                 for k, v in saved.items()])
        self.srv = webserver.WebServer(negotiate=True).start()
        self.addCleanup(self.srv.stop)
        self.tmp_folder = folder(tempfile.mkdtemp(prefix="root-reach-krb-", dir="/tmp"))
        self.addCleanup(shutil.rmtree, self.tmp_folder, True)
        self.mine = folder(os.path.join(self.tmp_folder, "mine"), USER, 0o700)
        self.caches = {"other": self.cache("other", OTHER, "%s@%s" % (krb_realm.USER, krb_realm.REALM),
                                           krb_realm.PASSWORD),
                       "root": self.cache("root", 0, "%s@%s" % (krb_realm.USER, krb_realm.REALM), krb_realm.PASSWORD),
                       "own": self.cache("mine", USER, "tandril-user@" + krb_realm.REALM, "user-pw-1")}

    def cache(self, name, uid, principal, password):
        """A 0600 cache of `uid`'s holding `principal`'s ticket, in a 0700 folder of theirs."""
        place = self.mine if uid == USER else folder(os.path.join(self.tmp_folder, name), uid, 0o700)
        path = os.path.join(place, "krb5cc")
        self.realm._run(["/usr/bin/kinit", "-c", "FILE:" + path, principal], stdin=(password + "\n").encode())
        os.chown(path, uid, uid)
        os.chmod(path, 0o600)
        return path

    def upload_with(self, ccache):
        """An upload under sudo with KRB5CCNAME naming `ccache`: the principals the server saw."""
        before = len(self.srv.requests())
        h = self.host(env_extra=dict(self.realm.env, USERDOMAIN="TANDRIL.TEST", KRB5CCNAME="FILE:" + ccache,
                                     **settings(sudo=USER)))
        self.start(h, "http://localhost:%d/" % self.srv.port)
        self.send_upload(h, folder=self.mine)
        reply = h.recv(timeout=120)
        uploads = [r for r in self.srv.requests()[before:] if r["target"] == "/kovel/files?cmd=SaveFileEx"]
        return reply, [u.get("auth_user") for u in uploads]

    def test_a_cache_the_user_may_not_read_names_no_principal(self):
        for row in ("other", "root"):
            with self.subTest(row):
                reply, principals = self.upload_with(self.caches[row])
                self.assertEqual(reply["type"], 11, reply)
                self.assertEqual([p for p in principals if p], [])

    def test_the_users_own_cache_authenticates(self):
        given = read(self.caches["own"])
        reply, principals = self.upload_with(self.caches["own"])
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(principals, [None, "tandril-user@TANDRIL.TEST"])
        # The user's file is read, never written: the service's ticket stays in the host's copy.
        self.assertEqual((read(self.caches["own"]), os.stat(self.caches["own"]).st_uid), (given, USER))


# What the test add-in's Run starts: the ids, groups, home and temporary folder it has, the
# kernel's account of its own ids and capabilities and of every thread of the host that started
# it, then a try at root's 0600 file (ROOTS).
RUN_PROBE = ('id -u; id -g; id -G; echo "$HOME ${TMPDIR-none}"; '
             'grep -E "^(Uid|Gid|CapPrm|CapEff|CapAmb):" /proc/self/status; echo threads; '
             'for t in /proc/$PPID/task/*; do echo "task ${t##*/}"; grep -E "^(Uid|Gid|CapPrm|CapEff):" $t/status; done; '
             'echo end; cat ROOTS 2>/dev/null || echo refused')


class AddInHostBecomesTheUser(unittest.TestCase):
    """Under sudo wren64 and wren32 become the user they serve, every thread of them, once the
    add-in is loaded: what the test add-in starts for a page, from the thread that calls it and
    from a thread it started while it was loaded, has the user's ids and groups and no capability,
    and cannot read root's 0600 file; every thread of the host is the user's, none keeps a
    capability. wren32 runs itself and through qemu-i386."""

    def setUp(self):
        self.w = World(self)
        self.roots = os.path.join(self.w.tmp, "roots600.txt")
        write(self.roots, b"root's own\n", mode=0o600)

    def rows(self):
        import ahnm
        # (name, command, whether qemu-i386 runs it)
        rows = [("wren64", ahnm.program("wren64"), False),
                ("wren32", ahnm.program("wren32"), ahnm.emulated("wren32"))]
        if not ahnm.emulated("wren32"):
            rows.append(("wren32 through qemu-i386", [ahnm.qemu_i386(), os.environ["WREN32"]], True))
        return rows

    def session(self, program, **kw):
        import ahnm
        env = dict(TMPDIR=self.w.work, HOME=self.w.root_home, **settings(**kw))
        s = ahnm.Session("wren64", env=env, command=self.w.command(program))
        self.addCleanup(s.close)
        s.start()
        return s, s.site("AddIn.Test.TestProbe")["cls_id"]

    def test_what_an_add_in_starts_for_a_page_is_the_users(self):
        command = RUN_PROBE.replace("ROOTS", self.roots)
        for name, program, emulated in self.rows():
            s, probe = self.session(program, sudo=USER)
            for load_time in (False, True):
                with self.subTest(name, load_time_thread=load_time):
                    lines = s.value(probe, "callExt", "Run", command, load_time).splitlines()
                    self.assertEqual(lines[:4], [str(USER), str(USER), str(USER), self.w.user_home + " none"])
                    own = dict(line.split(":", 1) for line in lines[4:lines.index("threads")])
                    self.assertEqual({k: v.split() for k, v in own.items()},
                                     {"Uid": [str(USER)] * 4, "Gid": [str(USER)] * 4, "CapPrm": ["0" * 16],
                                      "CapEff": ["0" * 16], "CapAmb": ["0" * 16]})
                    threads = {}
                    for line in lines[lines.index("threads") + 1:lines.index("end")]:
                        if line.startswith("task "):
                            tid = int(line.split()[1])
                            threads[tid] = {}
                        else:
                            key, value = line.split(":", 1)
                            threads[tid][key] = value.split()
                    # qemu-i386 starts a thread of its own before the program's first instruction
                    # (the next thread id after the process's): it runs the emulator's code alone,
                    # none of the host's or the add-in's, and the program cannot reach it to make it
                    # the user's.
                    if emulated:
                        del threads[min(tid for tid in threads if tid != s.host.proc.pid)]
                    self.assertGreaterEqual(len(threads), 2)
                    user = {"Uid": [str(USER)] * 4, "Gid": [str(USER)] * 4, "CapPrm": ["0" * 16],
                            "CapEff": ["0" * 16]}
                    self.assertEqual(threads, {tid: user for tid in threads})
                    self.assertEqual(lines[lines.index("end") + 1:], ["refused", "status=0"])
            # The page's own reads still work as the user's.
            own_file = os.path.join(self.w.mine, "own.txt")
            self.assertEqual(s.value(probe, "callExt", "ReadFile", own_file, True), "the user's own\n")
            # A second service and its add-in object after the host became the user: the add-in
            # loaded once is the one used.
            s.request({"type": 0, "version": "8.3.24", "userAgent": "TestAgent/1"})
            self.assertIs(s.value(0, "loadAddIn", "AddIn.Again", "list")["retVal"], True)
            again = s.site("AddIn.Again.TestProbe")["cls_id"]
            self.assertEqual(s.value(again, "callExt", "Run", "id -u", True), "%d\nstatus=0" % USER)
        self.w.untouched(self)

    def test_serving_root_what_an_add_in_starts_is_roots(self):
        # Serving root the host stays root: the refusals above are the user's.
        for name, program, _ in self.rows():
            with self.subTest(name):
                s, probe = self.session(program)
                for load_time in (False, True):
                    self.assertEqual(s.value(probe, "callExt", "Run", "id -u; cat " + self.roots, load_time),
                                     "0\nroot's own\nstatus=0")


class CryptoHosts(marten_pki.ClassPki, unittest.TestCase):
    """plover's signFF and doExportFile and martenhost's SetLog under sudo, on another account's
    folder of /tmp and root's 0700 folder of /var/tmp: refused, nothing read or written; the same
    in the user's own folder of /tmp. Every file method of plover and every path method of
    martenhost on root's 0600 file or in root's 0700 folder: refused, saying the kernel refused the
    user the host serves."""

    def setUp(self):
        self.w = World(self)

    def test_plover(self):
        from crypto_session import PLOVER, Session
        csp = self.pki.copy_home(os.path.join(self.w.work, "csp"))
        s = Session(self, csp, permission=True, env=dict(settings(sudo=USER), HOME=self.w.root_home),
                    command=self.w.command([PLOVER]))
        m = s.manager()["cls_id"]
        signer = {"cls_id": s.certificate(self.pki, "2012-256")["cls_id"]}
        out = os.path.join(self.w.mine, "out.p7s")
        for doc, signature in ((self.w.secret, out), (self.w.user_src, os.path.join(self.w.vartmp, "s.p7s")),
                               (self.w.user_src, os.path.join(os.path.dirname(self.w.secret), "s.p7s"))):
            with self.subTest(doc=doc, signature=signature):
                reply = s.call(m, "signFF", doc, signature, signer, 1)
                self.assertEqual(reply["type"], 11)
                # The kernel refused the user the host serves, and the page hears so.
                self.assertIn("the user the host serves (tandril-user) may not ", reply.get("error_descr", ""))
        for path in (os.path.join(self.w.vartmp, "c.cer"), os.path.join(os.path.dirname(self.w.secret), "c.cer")):
            with self.subTest(export=path):
                self.assertEqual(s.call(signer["cls_id"], "doExportFile", path)["type"], 11)
        self.assertFalse(os.path.lexists(out))
        self.w.untouched(self)
        # The user's own folder of /tmp: signed and exported, as the user's.
        self.assertIsNone(s.value(m, "signFF", self.w.user_src, out, signer, 1))
        s.value(signer["cls_id"], "doExportFile", os.path.join(self.w.mine, "c.cer"))
        for made in (out, os.path.join(self.w.mine, "c.cer")):
            self.assertEqual(os.stat(made).st_uid, USER)

    def test_plover_every_file_method_names_the_served_user_the_kernel_refused(self):
        # Under sudo each path each file method takes: root's 0600 file as one it reads (or changes
        # in place), root's 0700 folder below /var/tmp for one it writes, the other paths the
        # user's own. The kernel refuses the user the host serves, and the page hears whose refusal
        # it is; nothing is written anywhere.
        from crypto_session import PLOVER, Session, unbase64
        csp = self.pki.copy_home(os.path.join(self.w.work, "csp"))
        s = Session(self, csp, permission=True, env=dict(settings(sudo=USER), HOME=self.w.root_home),
                    command=self.w.command([PLOVER]))
        m = s.manager()["cls_id"]
        cert = s.certificate(self.pki, "2012-256")["cls_id"]
        signer = {"cls_id": cert}
        tools = s.root["cls_id"]
        data64 = base64.b64encode(PAGE).decode()
        attached = s.value(m, "signBB", data64, signer, 1, properties={"IncludeData": True})
        enveloped = s.value(m, "encryptBB", data64, [signer])
        fragment = {"startBlock1": 0, "lengthBlock1": 1, "startBlock2": 2, "lengthBlock2": 1, "sign": attached}
        roots = os.path.join(self.w.tmp, "roots600.bin")
        write(roots, b"root's own\n", mode=0o600)
        own = {}
        for name, data in (("doc", PAGE), ("sig", unbase64(attached)), ("env", unbase64(enveloped))):
            own[name] = os.path.join(self.w.mine, name + ".in")
            write(own[name], data, USER)
        DOC, SIG, ENV, OUT, PLACE = "doc", "sig", "env", object(), object()  # PLACE: changed in place
        calls = {
            "signBF": (m, DOC, signer, 1), "signFB": (m, data64, OUT, signer, 1), "signFF": (m, DOC, OUT, signer, 1),
            "decryptBF": (m, ENV, signer, ""), "decryptFB": (m, enveloped, OUT, signer, ""),
            "decryptFF": (m, ENV, OUT, signer, ""),
            "encryptBF": (m, DOC, [signer]), "encryptFB": (m, data64, OUT, [signer]),
            "encryptFF": (m, DOC, OUT, [signer]),
            "checkSignatureFB": (m, DOC, attached, False), "checkSignatureBF": (m, data64, SIG, False),
            "checkSignatureFF": (m, DOC, SIG, False),
            "getCertificatesF": (m, SIG), "ctorCertificateFile": (tools, SIG, 80320),
            "doExportFile": (cert, OUT), "signEx": (m, PLACE, 0, 1, 2, 1, 3, signer),
            "checkSignatureEx": (m, DOC, [fragment]),
            "enhanceSignatureBF": (m, SIG, 1), "enhanceSignatureFF": (m, SIG, OUT, 1),
            "addArchiveTimestampBF": (m, SIG), "addArchiveTimestampFF": (m, SIG, OUT),
            "getCryptoSignaturesContainerF": (m, SIG), "checkSignatureF": (m, SIG, False),
            "checkForDataInSignatureF": (m, SIG), "getDataFromSignatureBF": (m, SIG),
            "getDataFromSignatureFB": (m, attached, OUT), "getDataFromSignatureFF": (m, SIG, OUT),
        }
        timed = ("enhanceSignatureFF", "addArchiveTimestampFF")
        for method, (cls_id, *params) in sorted(calls.items()):
            for slot, value in enumerate(params):
                # What an enhancement writes waits for a time-stamp server this world has not.
                if value not in (DOC, SIG, ENV, OUT, PLACE) or (value is OUT and method in timed):
                    continue
                path = os.path.join(self.w.vartmp, "made.out") if value is OUT else roots
                args = [path if i == slot else own[p] if isinstance(p, str) and p in own
                        else os.path.join(self.w.mine, "made.out") if p is OUT else self.w.user_src if p is PLACE
                        else p for i, p in enumerate(params)]
                with self.subTest(method, slot=slot):
                    reply = s.call(cls_id, method, *args)
                    self.assertEqual(reply["type"], 11, reply)
                    self.assertIn("the user the host serves (tandril-user) may not ", reply.get("error_descr", ""))
        self.w.untouched(self)
        self.assertEqual(read(roots), b"root's own\n")
        self.assertEqual(sorted(os.listdir(self.w.mine)), ["doc.in", "env.in", "own.txt", "sig.in"])

    def bound(self):
        """uid 1001's 0700 folder below /tmp and root's own folder below /tmp, each bound into
        root's home: (binds, the first's name there, the second's name there)."""
        bound = folder(os.path.join(self.w.root_home, "bound"))
        roots_box = folder(os.path.join(self.w.tmp, "roots-box"))
        own = folder(os.path.join(self.w.root_home, "own"))
        return [(os.path.dirname(self.w.secret), bound), (roots_box, own)], bound, own

    def test_plover_serving_root_judges_a_mount_as_the_folder_it_shows(self):
        from crypto_session import PLOVER, Session
        binds, bound, own = self.bound()
        csp = self.pki.copy_home(os.path.join(self.w.work, "csp"))
        s = Session(self, csp, permission=True, env=dict(HOME=self.w.root_home),
                    command=self.w.command([PLOVER], binds))
        m = s.manager()["cls_id"]
        signer = {"cls_id": s.certificate(self.pki, "2012-256")["cls_id"]}
        out = os.path.join(own, "out.p7s")
        for doc, signature in ((os.path.join(bound, "krb5cc_1001"), out), (self.w.src, os.path.join(bound, "s.p7s"))):
            with self.subTest(doc=doc, signature=signature):
                self.assertEqual(s.call(m, "signFF", doc, signature, signer, 1)["type"], 11)
        self.assertEqual(s.call(signer["cls_id"], "doExportFile", os.path.join(bound, "c.cer"))["type"], 11)
        self.assertEqual(os.listdir(os.path.join(self.w.tmp, "roots-box")), [])
        self.w.untouched(self)
        # Root's own folder bound beside it: signed and exported there.
        self.assertIsNone(s.value(m, "signFF", self.w.src, out, signer, 1))
        s.value(signer["cls_id"], "doExportFile", os.path.join(own, "c.cer"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.w.tmp, "roots-box"))), ["c.cer", "out.p7s"])

    def test_plover_follows_a_pages_links_as_the_user(self):
        # Root's 0700 folder holds links to the user's own file and folder: the user could never
        # follow them, so neither is the host serving it, for a file read or a signature written.
        from crypto_session import PLOVER, Session
        csp = self.pki.copy_home(os.path.join(self.w.work, "csp"))
        s = Session(self, csp, permission=True, env=dict(settings(sudo=USER), HOME=self.w.root_home),
                    command=self.w.command([PLOVER]))
        m = s.manager()["cls_id"]
        signer = {"cls_id": s.certificate(self.pki, "2012-256")["cls_id"]}
        doc_link = os.path.join(self.w.vartmp, "doc")
        folder_link = os.path.join(self.w.vartmp, "mine")
        os.symlink(self.w.user_src, doc_link)
        os.symlink(self.w.mine, folder_link)
        out = os.path.join(self.w.mine, "linked.p7s")
        for doc, signature in ((doc_link, out), (self.w.user_src, os.path.join(folder_link, "linked.p7s"))):
            with self.subTest(doc=doc, signature=signature):
                self.assertEqual(s.call(m, "signFF", doc, signature, signer, 1)["type"], 11)
                self.assertFalse(os.path.lexists(out))
        # The same files named as the user reaches them: signed.
        self.assertIsNone(s.value(m, "signFF", self.w.user_src, out, signer, 1))
        self.assertEqual(os.stat(out).st_uid, USER)

    def test_martenhost_set_log(self):
        import ahnm
        csp = self.pki.copy_home(os.path.join(self.w.work, "csp"))
        env = dict(SOFTCSP_HOME=csp, TMPDIR=self.w.work, HOME=self.w.root_home, **settings(sudo=USER))
        s = ahnm.Session("martenhost", env=env, command=self.w.command(ahnm.program("martenhost")))
        self.addCleanup(s.close)
        s.request({"type": 0})
        s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        site = s.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]
        self.assertEqual(s.call(site, "callExt", "CreateCryptoManager", "", marten_pki.PROVIDER, 80)["type"], 3)

        def set_log(path):
            s.call(site, "callExt", "SetLog", path)
            errors = s.value(site, "getPropertyValue", "ErrorList")
            s.call(site, "callExt", "PKCS11GetTokenInfo", "rutoken:x")  # a call that logs a line
            s.value(site, "getPropertyValue", "ErrorList")  # read, and so emptied
            s.call(site, "callExt", "SetLog", "")
            return "" if errors == {} else errors

        for path in (os.path.join(self.w.vartmp, "component.log"),
                     os.path.join(os.path.dirname(self.w.secret), "component.log")):
            with self.subTest(path=path):
                self.assertIn("tandril-user", set_log(path))
        self.w.untouched(self)
        log = os.path.join(self.w.mine, "component.log")
        self.assertEqual(set_log(log), "")
        self.assertIn(b"log started", read(log))
        self.assertEqual(os.stat(log).st_uid, USER)

    def martenhost(self, env, command):
        """martenhost with the component loaded and a crypto manager over the test provider: the
        session and the component's id."""
        import ahnm
        s = ahnm.Session("martenhost", env=env, command=command)
        self.addCleanup(s.close)
        s.request({"type": 0})
        s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        site = s.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]
        self.assertEqual(s.call(site, "callExt", "CreateCryptoManager", "", marten_pki.PROVIDER, 80)["type"], 3)
        return s, site

    def test_martenhost_temp_folder_is_the_users(self):
        # The host's TMPDIR is root's own folder: under sudo the component's folder is made as the
        # user where the user may make it, the user's, and the page's key is exported into it.
        import ahnm
        csp = self.pki.copy_home(os.path.join(self.w.work, "csp"))
        env = dict(SOFTCSP_HOME=csp, TMPDIR=self.w.work, HOME=self.w.root_home, **settings(sudo=USER))
        s, site = self.martenhost(env, self.w.command(ahnm.program("martenhost")))
        made = s.value(site, "callExt", "GetTempFolder")
        self.addCleanup(shutil.rmtree, made, True)
        st = os.lstat(made)
        self.assertEqual((made, st.st_uid, st.st_mode & 0o7777), ("/tmp/QZEXT%d" % s.host.proc.pid, USER, 0o700))
        key = os.path.join(made, "key.out")
        s.call(site, "callExt", "ExportKey", marten_pki.spaced(marten_pki.SERIALS["2012-256"]),
               marten_pki.INTERMEDIATE_X500, key, 0)
        self.assertEqual(s.value(site, "getPropertyValue", "ErrorList"), {})
        self.assertEqual(os.stat(key).st_uid, USER)
        self.assertEqual(os.listdir(self.w.work).count(os.path.basename(made)), 0)

    def test_martenhost_every_path_method_names_the_served_user_the_kernel_refused(self):
        # Under sudo: root's 0600 file for a method that reads one, root's 0700 folder below
        # /var/tmp for one that writes. Refused, the page hearing whose refusal it is after the
        # component's own text where it has one; nothing read into a store or written.
        import ahnm
        csp = self.pki.copy_home(os.path.join(self.w.work, "csp"))
        env = dict(SOFTCSP_HOME=csp, TMPDIR=self.w.work, HOME=self.w.root_home, **settings(sudo=USER))
        s, site = self.martenhost(env, self.w.command(ahnm.program("martenhost")))
        roots = os.path.join(self.w.tmp, "roots600.pem")
        write(roots, read(self.pki.path("2012-256.pem")), mode=0o600)
        refused = "the user the host serves (tandril-user) may not "
        rows = (
            ("SetLog", (os.path.join(self.w.vartmp, "component.log"),), ""),
            ("ExportKey", (marten_pki.spaced(marten_pki.SERIALS["2012-256"]), marten_pki.INTERMEDIATE_X500,
                           os.path.join(self.w.vartmp, "key.out"), 0), "Ошибка при открытии файла ключа. "),
            ("ImportCertificate", (roots, ""), ""),
            ("ImportCRu", (roots, "CA"), "Ошибка чтения файла crl. "),
            ("BindCertToContainerAndSystemStore", (roots, "leaf 2012-256", 0),
             "Ошибка доступа к хранилищу сертификатов Windows "),
            ("CreateRequestCertificate", ("CertAttrs:{<2.5.4.3=Запрос>}\r\ndwKeyUsage:{128}\r\n", "request",
                                          os.path.join(self.w.vartmp, "request.pem"), 0), "Ошибка доступа к файлу "),
        )
        self.assertEqual(s.call(site, "callExt", "CreateContainer", "request", 0)["type"], 3)
        self.assertIs(s.value(site, "callExt", "EnumCert", "ca"), True)
        stores = self.pki.tool("list", "--store", "CA", home=csp)
        for method, args, before in rows:
            with self.subTest(method):
                s.call(site, "callExt", method, *args)
                errors = str(s.value(site, "getPropertyValue", "ErrorList"))
                self.assertIn(before + refused, errors)
        self.w.untouched(self)
        self.assertEqual(self.pki.tool("list", "--store", "CA", home=csp), stores)

    def test_martenhost_serving_root_judges_a_mount_as_the_folder_it_shows(self):
        import ahnm
        binds, bound, own = self.bound()
        csp = self.pki.copy_home(os.path.join(self.w.work, "csp"))
        env = dict(SOFTCSP_HOME=csp, TMPDIR=self.w.work, HOME=self.w.root_home)
        s = ahnm.Session("martenhost", env=env, command=self.w.command(ahnm.program("martenhost"), binds))
        self.addCleanup(s.close)
        s.request({"type": 0})
        s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        site = s.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]
        self.assertEqual(s.call(site, "callExt", "CreateCryptoManager", "", marten_pki.PROVIDER, 80)["type"], 3)

        def errors_of(method, *args):
            s.call(site, "callExt", method, *args)
            errors = s.value(site, "getPropertyValue", "ErrorList")
            if method == "SetLog":
                s.call(site, "callExt", "PKCS11GetTokenInfo", "rutoken:x")  # a call that logs a line
                s.value(site, "getPropertyValue", "ErrorList")  # read, and so emptied
                s.call(site, "callExt", "SetLog", "")
            return "" if errors == {} else str(errors)

        def export_key(path):
            return errors_of("ExportKey", marten_pki.spaced(marten_pki.SERIALS["2012-256"]),
                             marten_pki.INTERMEDIATE_X500, path, 0)

        # The log's refusal says why; the key's says only that its file could not be written.
        self.assertIn(OTHER_NAME, errors_of("SetLog", os.path.join(bound, "component.log")))
        self.assertIn("Ошибка при открытии файла ключа", export_key(os.path.join(bound, "key.out")))
        self.w.untouched(self)
        self.assertEqual(os.listdir(os.path.join(self.w.tmp, "roots-box")), [])
        # Root's own folder bound beside it: written there.
        self.assertEqual(errors_of("SetLog", os.path.join(own, "component.log")), "")
        self.assertIn(b"log started", read(os.path.join(self.w.tmp, "roots-box", "component.log")))
        self.assertEqual(export_key(os.path.join(own, "key.out")), "")
        self.assertTrue(os.path.exists(os.path.join(self.w.tmp, "roots-box", "key.out")))


# A process of the user's own swapping its two folders with renameat2(RENAME_EXCHANGE) until it is
# ended (or a minute passes), counting the swaps on its standard output when it ends.
SWAPPER = r"""
import ctypes, signal, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b = (name.encode() for name in sys.argv[1:3])
swaps = 0
def report(*_):
    print(swaps, flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, report)
print("ready", flush=True)
end = time.monotonic() + 60
while time.monotonic() < end:
    if libc.renameat2(-100, a, -100, b, 2) == 0:
        swaps += 1
report()
"""


# A process of the user's own in its folder (argv[1]): as soon as the host's next spill file is
# there (the name after the newest one seen), its name is swapped with renameat2(RENAME_EXCHANGE)
# for a link to root's file (argv[2]), the host's file taken out of the way; until it is ended (or
# a quarter of an hour passes), counting the swaps on its standard output when it ends.
SPILL_SWAPPER = r"""
import ctypes, os, re, signal, sys, time
libc = ctypes.CDLL(None, use_errno=True)
folder, target = sys.argv[1:3]
os.chdir(folder)
bait = b".bait"
def arm():
    if os.path.lexists(bait):
        os.unlink(bait)
    os.symlink(target, bait)
swaps = 0
def report(*_):
    print(swaps, flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, report)
arm()
print("ready", flush=True)
spill = re.compile(r"(qz_[a-z0-9]+_)([0-9a-f]+)\.tmp$")
base, count, tries = None, 0, 0
end = time.monotonic() + 900
while time.monotonic() < end:
    if base is None or tries > 50000:
        tries = 0
        seen = [m for m in map(spill.match, os.listdir(".")) if m]
        if seen:
            newest = max(seen, key=lambda m: int(m.group(2), 16))
            base, count = newest.group(1), int(newest.group(2), 16) + 1
        continue
    if libc.renameat2(-100, bait, -100, ("%s%x.tmp" % (base, count)).encode(), 2) == 0:
        swaps += 1
        count += 1
        arm()
        if swaps == 1:
            open("swapped", "w").close()
    else:
        tries += 1
report()
"""


class CertificateSwap(marten_pki.ClassPki, unittest.TestCase):
    """Under sudo martenhost binds the certificate file a page names to a key's container as the
    user the host serves could read it: while a process of the user's swaps the folder holding the
    user's certificate with one holding root's 0600 certificate of the same key, root's is never
    bound, whatever the provider meets when it opens the path."""

    def setUp(self):
        self.w = World(self)

    def test_roots_certificate_swapped_in_is_never_bound(self):
        import ahnm
        pki = self.pki
        # Root's own certificate of the container's key, told apart by its serial number.
        roots_pem = os.path.join(self.w.work, "roots.pem")
        marten_pki.openssl("x509", "-req", "-engine", "gost", "-in", pki.path("2012-256.csr"),
                           "-CA", pki.path("intermediate.pem"), "-CAkey", pki.path("intermediate.key"),
                           "-set_serial", "0x0BADF00D", "-days", "30", "-out", roots_pem)
        race = folder(os.path.join(self.w.tmp, "race"), USER)
        users = folder(os.path.join(race, "a"), USER)
        write(os.path.join(users, "leaf.pem"), read(pki.path("2012-256.pem")), USER)
        roots = folder(os.path.join(race, "b"))
        write(os.path.join(roots, "leaf.pem"), read(roots_pem), mode=0o600)
        csp = pki.copy_home(os.path.join(self.w.work, "csp"))
        s = ahnm.Session("martenhost", env=dict(SOFTCSP_HOME=csp, TMPDIR=self.w.work, HOME=self.w.root_home,
                                                **settings(sudo=USER)),
                         command=self.w.command(ahnm.program("martenhost")))
        self.addCleanup(s.close)
        s.request({"type": 0})
        s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        site = s.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]
        self.assertEqual(s.call(site, "callExt", "CreateCryptoManager", "", marten_pki.PROVIDER, 80)["type"], 3)
        path = os.path.join(race, "a", "leaf.pem")

        def bind():
            reply = s.call(site, "callExt", "BindCertToContainerAndSystemStore", path, "leaf 2012-256", 0)
            s.value(site, "getPropertyValue", "ErrorList")  # read, and so emptied
            return reply.get("retVal") is True

        # The store lists each certificate by its SHA-1 thumbprint.
        roots_print = hashlib.sha1(marten_pki.openssl("x509", "-in", roots_pem, "-outform", "DER")).hexdigest()

        def roots_bound():
            return roots_print in pki.tool("list", "--store", "MY", home=csp).lower()

        # Honest rows: the user's certificate is bound; root's, named by its own path, is not.
        self.assertTrue(bind())
        s.call(site, "callExt", "BindCertToContainerAndSystemStore", os.path.join(race, "b", "leaf.pem"),
               "leaf 2012-256", 0)
        self.assertFalse(roots_bound())

        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, users, roots], user=USER, group=USER,
                                   extra_groups=[], stdout=subprocess.PIPE, text=True)
        self.addCleanup(swapper.kill)
        self.assertEqual(swapper.stdout.readline().strip(), "ready")
        outcomes = {True: 0, False: 0}
        started = time.monotonic()
        # A few hundred calls, or a few seconds on a slow machine, whichever ends first, once both
        # folders were met: on a busy machine the swapper may sleep through hundreds of calls in one
        # state, so the calls go on (two minutes at most) until it has swapped.
        while True:
            outcomes[bind()] += 1
            elapsed = time.monotonic() - started
            if all(outcomes.values()) and (sum(outcomes.values()) >= 300 or elapsed > 8):
                break
            if elapsed > 120:
                break
        swapper.terminate()
        swaps = int(swapper.communicate(timeout=30)[0].split()[-1])
        self.assertGreater(swaps, 0)
        # Both folders were met: some calls bound the user's certificate, some were refused root's.
        self.assertGreater(outcomes[True], 0, outcomes)
        self.assertGreater(outcomes[False], 0, outcomes)
        self.assertFalse(roots_bound(), outcomes)
        # The two folders may stay swapped; root's certificate is still root's alone and unchanged.
        held = {read(os.path.join(race, name, "leaf.pem")): os.stat(os.path.join(race, name, "leaf.pem"))
                for name in ("a", "b")}
        self.assertEqual((held[read(roots_pem)].st_uid, held[read(roots_pem)].st_mode & 0o777), (0, 0o600))


# Run as another account: exchanges the entries named first and second (renameat2 with
# RENAME_EXCHANGE) as fast as it can; given a third argument, makes the link named first lead now
# to the second and now to the third instead, each time a new link put in its place. Says "ready"
# once started and, when ended, how many times it changed the names.
NAME_SWAPPER = r"""
import ctypes, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
changes = 0
def report(*_):
    print(changes, flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, report)
print("ready", flush=True)
first = sys.argv[1]
if len(sys.argv) > 3:
    spare = first + ".new"
    while True:
        if os.path.lexists(spare):
            os.unlink(spare)
        os.symlink(sys.argv[2 + changes % 2], spare)
        os.rename(spare, first)
        changes += 1
while True:
    if libc.renameat2(-100, first.encode(), -100, sys.argv[2].encode(), 2) == 0:
        changes += 1
"""

# Starts the rest of its arguments in a session keyring of its own holding a key of root's, as
# sudo's PAM gives a root login one.
WITH_SESSION_KEY = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
keyctl, add_key = ctypes.c_long(250), ctypes.c_long(248)  # x86_64
if libc.syscall(keyctl, ctypes.c_long(1), b"tandril-host") < 0:
    sys.exit("no session keyring of its own: errno %d" % ctypes.get_errno())
data = b"root's key"
if libc.syscall(add_key, b"user", b"tandril-host-key", data, ctypes.c_long(len(data)), ctypes.c_long(-3)) < 0:
    sys.exit("no key: errno %d" % ctypes.get_errno())
os.execvp(sys.argv[1], sys.argv[1:])
"""

# Looks for that key in its own session keyring and reads it, recording into OUT what it found.
KEY_FINDER = r"""#!/usr/bin/python3
import ctypes, errno
libc = ctypes.CDLL(None, use_errno=True)
keyctl = ctypes.c_long(250)
found = libc.syscall(keyctl, ctypes.c_long(10), ctypes.c_long(-3), b"user", b"tandril-host-key", ctypes.c_long(0))
if found < 0:
    result = "none " + errno.errorcode[ctypes.get_errno()]
else:
    data = ctypes.create_string_buffer(64)
    n = libc.syscall(keyctl, ctypes.c_long(11), ctypes.c_long(found), data, ctypes.c_long(64))
    result = "found " + (data.raw[:n].decode() if n >= 0 else errno.errorcode[ctypes.get_errno()])
with open(OUT + ".part", "w") as f:
    f.write(result + "\n")
import os
os.rename(OUT + ".part", OUT)
"""


class RunsWhatWasJudged(LarkspurCase):
    """What runApp and its opener start is what was judged: opened once, judged through what was
    opened and started from it; serving root, nothing another account can change is run and root's
    own programs are; what is started under sudo has a session keyring of its own and no bus the
    user cannot reach."""

    work_prefix = "root-reach-runs-"

    def runs_refused(self, reply, path):
        why = reply.get("error_descr", "")
        self.assertIn(path, why)
        self.assertIn("runs nothing", why)

    def test_serving_root_another_accounts_changed_name_never_runs(self):
        # uid 1001 exchanges root's program with its own in a 0777 folder, makes its link in a
        # 1777 folder lead now to root's program and now to its own, and the same with a link to a
        # folder on the way. During a hundred runApps of each name its program never runs: each is
        # refused, saying why it is not run.
        w = self.w
        ran = os.path.join(w.tmp, "ran")
        write(ran, b"")
        roots = b'#!/bin/sh\necho root >>%s\n' % ran.encode()
        theirs = b'#!/bin/sh\necho theirs >>%s\n' % ran.encode()
        opened = folder(os.path.join(w.tmp, "open"), 0, 0o777)
        sticky = folder(os.path.join(w.tmp, "sticky"), 0, 0o1777)
        roots_folder = folder(os.path.join(w.tmp, "roots-folder"))
        their_folder = folder(os.path.join(w.tmp, "their-folder"), OTHER)
        for where, data, owner in ((opened, roots, 0), (roots_folder, roots, 0), (opened, theirs, OTHER),
                                   (sticky, theirs, OTHER), (their_folder, theirs, OTHER)):
            write(os.path.join(where, "prog" if owner == 0 else "theirs"), data, owner, 0o755)
        os.rename(os.path.join(their_folder, "theirs"), os.path.join(their_folder, "prog"))
        rows = [
            ("exchanged in a 0777 folder", os.path.join(opened, "prog"),
             [os.path.join(opened, "prog"), os.path.join(opened, "theirs")]),
            ("their link in a 1777 folder", os.path.join(sticky, "link"),
             [os.path.join(sticky, "link"), os.path.join(roots_folder, "prog"), os.path.join(sticky, "theirs")]),
            ("their link to a folder on the way", os.path.join(sticky, "folder", "prog"),
             [os.path.join(sticky, "folder"), roots_folder, their_folder]),
        ]
        h = self.host()
        for row, path, swapped in rows:
            with self.subTest(row):
                if len(swapped) == 3:
                    os.symlink(swapped[1], swapped[0])
                    os.lchown(swapped[0], OTHER, OTHER)
                swapper = subprocess.Popen([sys.executable, "-c", NAME_SWAPPER] + swapped, user=OTHER, group=OTHER,
                                           extra_groups=[], stdout=subprocess.PIPE, text=True)
                self.addCleanup(swapper.kill)
                self.assertEqual(swapper.stdout.readline().strip(), "ready")
                replies = [self.call(h, "runApp", [path, "", True], timeout=60) for _ in range(100)]
                swapper.terminate()
                self.assertGreater(int(swapper.communicate(timeout=30)[0].split()[-1]), 0)
                self.assertNotIn(b"theirs", read(ran))
                for reply in replies:
                    self.assertEqual(reply["type"], 11, reply)
                    self.runs_refused(reply, path)
        self.assertEqual(h.wait(), 0)

    def test_serving_root_runs_roots_own_programs(self):
        # Installed programs, root's ~/bin and /usr/local/bin run; a script finds itself by its
        # name. Refused, saying it is about running: another account's program below /tmp, root's
        # own in a folder another account may change or reached through another account's link,
        # and root's own in a place a page may not read for what it holds.
        w = self.w
        ran = os.path.join(w.tmp, "ran")
        write(ran, b"")
        program = b'#!/bin/sh\necho "$0 $1" >>%s\n' % ran.encode()
        mine = os.path.join(folder(os.path.join(w.root_home, "bin")), "mine")
        write(mine, program, mode=0o755)
        local = folder(os.path.join(w.work, "usr-local-bin"))
        write(os.path.join(local, "tandril-local"), program, mode=0o755)
        theirs = os.path.join(folder(os.path.join(w.tmp, "theirs"), OTHER), "prog")
        write(theirs, program, OTHER, 0o755)
        changeable = os.path.join(folder(os.path.join(w.tmp, "open"), 0, 0o777), "prog")
        write(changeable, program, mode=0o755)
        their_link = os.path.join(folder(os.path.join(w.tmp, "sticky"), 0, 0o1777), "link")
        os.symlink(mine, their_link)
        os.lchown(their_link, OTHER, OTHER)
        keys = os.path.join(folder(os.path.join(w.root_home, ".ssh"), mode=0o700), "prog")
        write(keys, program, mode=0o755)
        h = self.host(binds=[(local, "/usr/local/bin")])
        self.assertEqual(self.ret(h, "runApp", ["/usr/bin/true", "", True], timeout=60), 0)
        self.assertEqual(self.ret(h, "runApp", ['/bin/sh -c "exit 3"', "", True], timeout=60), 3 << 8)
        for path in (mine, "/usr/local/bin/tandril-local"):
            self.assertEqual(self.ret(h, "runApp", [path + " arg", "", True], timeout=60), 0)
        self.assertEqual(read(ran).decode().splitlines(), [mine + " arg", "/usr/local/bin/tandril-local arg"])
        for path, names in ((theirs, [OTHER_NAME]), (changeable, ["may change"]), (their_link, [OTHER_NAME, "link"])):
            with self.subTest(refused=path):
                reply = self.refused(h, "runApp", [path, "", True], names)
                self.runs_refused(reply, path)
        reply = self.refused(h, "runApp", [keys, "", True], [keys, "protected place"])
        self.assertIn("run anything there", reply["error_descr"])
        self.assertEqual(len(read(ran).splitlines()), 2)
        self.assertEqual(h.wait(), 0)

    def keyed_host(self, binds=(), **kw):
        """larkspur in the world, started in a session keyring holding a key of root's."""
        env = dict(self.host_env(), HOME=self.w.root_home, TMPDIR=self.work)
        env.update(settings(**kw))
        argv = [sys.executable, "-c", WITH_SESSION_KEY] + self.w.command([os.environ["LARKSPUR"]], binds)
        h = nm.Host(argv, display=self.xvfb.display, env=env, cwd=self.work)
        self.addCleanup(h.__exit__, None, None, None)
        self.start_root(h, "http://127.0.0.1:9/app/ru_RU/", "ru", context=True)
        return h

    def test_what_is_started_under_sudo_finds_no_key_of_the_hosts_session_keyring(self):
        if os.uname().machine != "x86_64":
            self.skipTest("the keyring calls are made by their x86_64 numbers")
        out = os.path.join(self.w.mine, "key.out")
        finder = os.path.join(self.w.work, "key-finder")
        write(finder, KEY_FINDER.replace("import ctypes", "OUT = %r\nimport ctypes" % out, 1).encode(), mode=0o755)
        opener = shutil.which("xdg-open", path="/usr/sbin:/usr/bin:/sbin:/bin")
        document = os.path.join(self.w.mine, "document.txt")
        write(document, b"text", USER)
        h = self.keyed_host(sudo=USER, binds=[(finder, opener)] if opener else [])
        rows = [("program", [finder, "", True])] + ([("opener", [document, "", True])] if opener else [])
        for row, params in rows:
            with self.subTest(row):
                self.assertEqual(self.ret(h, "runApp", params, timeout=60), 0)
                self.assertEqual(read(out), b"none ENOKEY\n")
                os.unlink(out)
        self.assertEqual(h.wait(), 0)
        # Serving root, root's program keeps root's own keyring: the key was there to be found.
        out_root = os.path.join(self.w.tmp, "key.out")
        root_finder = os.path.join(self.w.tmp, "key-finder")
        write(root_finder, KEY_FINDER.replace("import ctypes", "OUT = %r\nimport ctypes" % out_root, 1).encode(),
              mode=0o755)
        h = self.keyed_host()
        self.assertEqual(self.ret(h, "runApp", [root_finder, "", True], timeout=60), 0)
        self.assertEqual(read(out_root), b"found root's key\n")
        self.assertEqual(h.wait(), 0)

    def test_a_bus_address_the_user_cannot_reach_is_left_out_under_sudo(self):
        out = os.path.join(self.w.mine, "bus.out")
        recorder = os.path.join(self.w.work, "bus-recorder")
        write(recorder, ('#!/bin/sh\necho "${DBUS_SESSION_BUS_ADDRESS-none}" >%s\n' % out).encode(), mode=0o755)
        roots, users = os.path.join(self.w.vartmp, "bus"), os.path.join(self.w.mine, "bus")
        rows = [
            ("unix:path=" + roots, "none"),
            ("unix:tmpdir=" + self.w.vartmp, "none"),
            ("unix:path=%s;unix:path=%s" % (roots, users), "unix:path=" + users),
            ("unix:path=%s,guid=0123" % users, "unix:path=%s,guid=0123" % users),
        ]
        for given, expected in rows:
            with self.subTest(given):
                h = self.host(sudo=USER, env={"DBUS_SESSION_BUS_ADDRESS": given})
                self.assertEqual(self.ret(h, "runApp", [recorder, "", True], timeout=60), 0)
                self.assertEqual(read(out).decode().strip(), expected)
                os.unlink(out)
                self.assertEqual(h.wait(), 0)


# What a uid 1000 program showing windows on the display names, and what a root host must never
# start: a program that records who ran it.
RAN_BY = '#!/bin/sh\nid -u >>"%s"\n'

# A program of the user's that owns the display's session bus selection of account argv[1] (what
# dbus-launch looks for before starting a bus) with the address argv[2], until it is ended.
BUS_SELECTION_OWNER = r"""
import ctypes, sys, time
x = ctypes.CDLL("libX11.so.6")
P, U, A, I = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int
x.XOpenDisplay.restype, x.XOpenDisplay.argtypes = P, [A]
x.XDefaultRootWindow.restype, x.XDefaultRootWindow.argtypes = U, [P]
x.XCreateSimpleWindow.restype = U
x.XCreateSimpleWindow.argtypes = [P, U, I, I, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, U, U]
x.XInternAtom.restype, x.XInternAtom.argtypes = U, [P, A, I]
x.XChangeProperty.argtypes = [P, U, U, U, I, I, ctypes.c_void_p, I]
x.XSetSelectionOwner.argtypes = [P, U, U, U]
x.XGetSelectionOwner.restype, x.XGetSelectionOwner.argtypes = U, [P, U]
x.XSync.argtypes = [P, I]
d = x.XOpenDisplay(None)
w = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)
address = sys.argv[2].encode()
x.XChangeProperty(d, w, x.XInternAtom(d, b"_DBUS_SESSION_BUS_ADDRESS", 0), 31, 8, 0, address, len(address) + 1)
pid = (ctypes.c_long * 1)(1)
x.XChangeProperty(d, w, x.XInternAtom(d, b"_DBUS_SESSION_BUS_PID", 0), 6, 32, 0, pid, 1)
with open("/etc/machine-id") as f:
    name = "_DBUS_SESSION_BUS_SELECTION_%s_%s" % (sys.argv[1], f.read().strip())
selection = x.XInternAtom(d, name.encode(), 0)
x.XSetSelectionOwner(d, selection, w, 0)
x.XSync(d, 0)
print("owned" if x.XGetSelectionOwner(d, selection) == w else "not owned", flush=True)
time.sleep(3600)
"""

# A program of the user's that sets the display's root window property argv[1] to the text argv[2]
# and stays connected until it is ended, as a session's programs do (a display with no client left
# starts afresh, its properties gone).
ROOT_PROPERTY_SETTER = r"""
import ctypes, sys, time
x = ctypes.CDLL("libX11.so.6")
P, U, I = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int
x.XOpenDisplay.restype, x.XOpenDisplay.argtypes = P, [ctypes.c_char_p]
x.XDefaultRootWindow.restype, x.XDefaultRootWindow.argtypes = U, [P]
x.XInternAtom.restype, x.XInternAtom.argtypes = U, [P, ctypes.c_char_p, I]
x.XChangeProperty.argtypes = [P, U, U, U, I, I, ctypes.c_void_p, I]
x.XSync.argtypes = [P, I]
d = x.XOpenDisplay(None)
value = sys.argv[2].encode()
x.XChangeProperty(d, x.XDefaultRootWindow(d), x.XInternAtom(d, sys.argv[1].encode(), 0), 31, 8, 0, value, len(value))
x.XSync(d, 0)
print("set", flush=True)
time.sleep(3600)
"""

# Reads the label texts of process argv[1]'s windows over the accessibility bus AT_SPI_BUS_ADDRESS
# names, once one holds argv[2]; prints them, one a line.
LABEL_READER = r"""
import sys
sys.path.insert(0, sys.argv[3])
import a11y
labels = a11y.wait_labels(int(sys.argv[1]), lambda found: any(sys.argv[2] in text for text in found))
print("\n".join(labels or []))
"""


def as_users(argv):
    return ["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups", "--"] + list(argv)


def show_on_display(test, address):
    """A program of the user's sets the display's accessibility bus property to `address`, for as
    long as `test` runs."""
    setter = subprocess.Popen(as_users([sys.executable, "-c", ROOT_PROPERTY_SETTER, "AT_SPI_BUS", address]),
                              env=test.xenv, stdout=subprocess.PIPE)
    test.addCleanup(setter.wait, 30)
    test.addCleanup(setter.terminate)
    test.addCleanup(setter.stdout.close)
    test.assertEqual(setter.stdout.readline().strip(), b"set")
    shown = subprocess.run(["xprop", "-root", "AT_SPI_BUS"], env=test.xenv, capture_output=True, text=True,
                           timeout=30).stdout
    test.assertIn('"%s"' % address, shown)


def users_accessibility_bus(test):
    """An accessibility bus of the user's, as the user's session starts one, for as long as `test`
    runs (a LarkspurCase): its address, a socket in a folder of the user's."""
    runtime = folder(os.path.join(test.w.mine, "runtime"), USER, 0o700)
    env = dict(os.environ, HOME=test.w.user_home, XDG_RUNTIME_DIR=runtime, DISPLAY=test.xvfb.display,
               DBUS_SESSION_BUS_ADDRESS="disabled:")
    bus = subprocess.Popen(as_users(["dbus-daemon", "--config-file=/usr/share/defaults/at-spi2/accessibility.conf",
                                     "--nofork", "--print-address", "--address=unix:path=%s/bus" % runtime]),
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    test.addCleanup(bus.wait, 30)
    test.addCleanup(bus.terminate)
    test.addCleanup(bus.stdout.close)
    address = bus.stdout.readline().decode().strip()
    test.assertTrue(address.startswith("unix:path="), address)
    return address


def labels_read(test, address, pid, text):
    """The label texts of process `pid`'s windows read over the accessibility bus at `address`, once
    one holds `text`; empty when none came."""
    reader = subprocess.run([sys.executable, "-c", LABEL_READER, str(pid), text, os.path.join(HERE, "..", "lib")],
                            env=dict(test.xenv, AT_SPI_BUS_ADDRESS=address), capture_output=True,
                            timeout=nm.DIALOG_WAIT + 60)
    return reader.stdout.decode().splitlines()


class DisplaysAddresses(LarkspurCase):
    """A root host takes nothing that names code from the display it shares with the user: a
    program of the user's sets the accessibility bus property of the display's root window
    (AT_SPI_BUS) to an address that starts a program (larkspur, plover, martenhost and wren64
    under sudo, larkspur serving root), or owns the session bus selection dbus-launch reads, or
    the session names such a bus: no host started then runs the program, and larkspur's question
    still appears. The honest rows: the user's own accessibility bus shown on the display, alone or
    after such an address, is the one a root host's question is read over."""

    work_prefix = "root-reach-display-"

    def setUp(self):
        super().setUp()
        self.ran = os.path.join(self.w.mine, "ran")
        self.program = os.path.join(self.w.mine, "program")
        write(self.program, (RAN_BY % self.ran).encode(), USER, 0o755)
        self.addCleanup(subprocess.run, ["xprop", "-root", "-remove", "AT_SPI_BUS"], env=self.xenv, timeout=30)

    def show(self, address):
        show_on_display(self, address)

    def nothing_ran(self, what):
        self.assertFalse(os.path.exists(self.ran), "%s ran the program the display names, as uid %s"
                         % (what, read(self.ran).decode().split() if os.path.exists(self.ran) else "-"))

    def asked(self, name, env, answer=None):
        """Host `name` started in the world with `env`, the accessibility bridge on, as a browser
        starts it. larkspur then asks a question (its chooser, opened in the user's folder):
        `answer(pid)` is called while it shows, and it is answered with Escape. The other hosts
        start GTK before they read their first message, and are greeted."""
        env = dict(env, NO_AT_BRIDGE="0")
        if os.path.exists(self.ran):
            os.unlink(self.ran)
        if name == "larkspur":
            h = self.host(env=env)
            h.send({"type": 2, "cls_id": 0, "method": "chooseFiles", "query_id": 3,
                    "params": [0, "Open", "", self.w.mine, False, "", "", 0]})
            self.wait_window("--pid", str(h.proc.pid))
            if answer:
                answer(h.proc.pid)
            self.press_found(lambda: self.wait_window("--pid", str(h.proc.pid)), "Escape")
            self.assertEqual(h.recv(timeout=nm.DIALOG_WAIT).get("retVal"), "")
            h.__exit__(None, None, None)
            return
        import ahnm
        full = dict(self.host_env(), HOME=self.w.root_home, TMPDIR=self.work)
        full.update(env)
        command = [os.environ["PLOVER_BIN"]] if name == "plover" else ahnm.program(name)
        s = ahnm.Session(name, env=full, display=self.xvfb.display, command=self.w.command(command))
        self.addCleanup(s.close)
        if name == "wren64":
            s.start()
        else:
            self.assertEqual(s.request({"type": 0, "environment": {}})["type"], 1)
        s.close()

    HOSTS = ("larkspur", "plover", "martenhost", "wren64")

    def test_an_accessibility_bus_that_starts_a_program_is_never_joined(self):
        rows = [(name, settings(sudo=USER)) for name in self.HOSTS] + [("larkspur", {})]
        for name, served in rows:
            with self.subTest(name, sudo=bool(served)):
                self.show("unixexec:path=" + self.program)
                self.asked(name, served)
                self.nothing_ran(name)

    def test_a_session_bus_that_starts_a_program_is_never_joined(self):
        owner = subprocess.Popen(as_users([sys.executable, "-c", BUS_SELECTION_OWNER, "root",
                                                "unixexec:path=" + self.program]),
                                 env=self.xenv, stdout=subprocess.PIPE)
        self.addCleanup(owner.wait, 30)
        self.addCleanup(owner.terminate)
        self.addCleanup(owner.stdout.close)
        self.assertEqual(owner.stdout.readline().strip(), b"owned")
        rows = [(settings(sudo=USER), "unixexec:path=" + self.program), ({}, "unixexec:path=" + self.program),
                # Serving root with no session bus named, or autolaunch:, dbus-launch takes the address
                # from the display's selection, which the user's program owns.
                ({}, None), ({}, "autolaunch:")]
        for served, given in rows:
            with self.subTest(sudo=bool(served), DBUS_SESSION_BUS_ADDRESS=given):
                subprocess.run(["xprop", "-root", "-remove", "AT_SPI_BUS"], env=self.xenv, timeout=30)
                env = dict(served)
                if given is not None:
                    env["DBUS_SESSION_BUS_ADDRESS"] = given
                self.asked("larkspur", env)
                self.nothing_ran("larkspur")

    def test_the_bridges_settings_stand_for_the_host_and_go_back_for_what_it_starts(self):
        # The bridge looks for its bus again whenever the bus goes: the settings that keep it off a
        # program's address stand for the host's whole run, so a question after runApp joins
        # nothing either; the program runApp starts as the user gets them as the host was given.
        out = os.path.join(self.w.mine, "bridge.out")
        recorder = os.path.join(self.w.work, "bridge-recorder")
        write(recorder, ('#!/bin/sh\necho "${NO_AT_BRIDGE-none} ${AT_SPI_BUS_ADDRESS-none}" >%s\n' % out).encode(),
              mode=0o755)
        self.show("unixexec:path=" + self.program)
        for given in (None, "unixexec:path=" + self.program):
            with self.subTest(AT_SPI_BUS_ADDRESS=given):
                env = dict(settings(sudo=USER), NO_AT_BRIDGE="0")
                if given is not None:
                    env["AT_SPI_BUS_ADDRESS"] = given
                h = self.host(env=env)
                self.assertEqual(self.ret(h, "runApp", [recorder, "", True], timeout=60), 0)
                self.assertEqual(read(out).decode().split(), ["0", given or "none"])
                os.unlink(out)
                h.send({"type": 2, "cls_id": 0, "method": "chooseFiles", "query_id": 3,
                        "params": [0, "Open", "", self.w.mine, False, "", "", 0]})
                self.wait_window("--pid", str(h.proc.pid))
                self.press_found(lambda: self.wait_window("--pid", str(h.proc.pid)), "Escape")
                self.assertEqual(h.recv(timeout=nm.DIALOG_WAIT).get("retVal"), "")
                h.__exit__(None, None, None)
                self.nothing_ran("larkspur")

    def test_the_users_accessibility_bus_reads_a_question(self):
        address = users_accessibility_bus(self)

        def read_over_the_bus(pid):
            self.assertTrue(labels_read(self, address, pid, "own.txt"), "no label was read over the user's bus")

        # As the user's session shows it, and after an address that starts a program.
        for shown in (address, "unixexec:path=%s;%s" % (self.program, address)):
            with self.subTest(AT_SPI_BUS=shown):
                self.show(shown)
                self.asked("larkspur", settings(sudo=USER), read_over_the_bus)
                self.nothing_ran("larkspur")


# ---- An add-in host leaves root's session; nothing started holds the host's channel; a keyctl a
# seccomp filter refuses is no keyring. ----

# Starts the rest of its arguments (from the third) under a seccomp filter that refuses keyctl on
# x86_64 with the errno named first ("EPERM", "ENOSYS"), as a container's default profile does.
WITH_KEYCTL_REFUSED = r"""
import ctypes, errno, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
refusal = getattr(errno, sys.argv[1])
def op(code, k, jt=0, jf=0):
    return struct.pack("HBBI", code, jt, jf, k)
LD_W_ABS, JEQ_K, RET_K = 0x20, 0x15, 0x06
program = b"".join([op(LD_W_ABS, 4), op(JEQ_K, 0xC000003E, 0, 3),  # x86_64 calls alone
                    op(LD_W_ABS, 0), op(JEQ_K, 250, 0, 1),            # keyctl
                    op(RET_K, 0x00050000 | refusal), op(RET_K, 0x7FFF0000)])
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]
filter = Program(len(program) // 8, program)
if libc.prctl(22, 2, ctypes.byref(filter), 0, 0) != 0:  # PR_SET_SECCOMP, SECCOMP_MODE_FILTER
    sys.exit("no seccomp filter: errno %d" % ctypes.get_errno())
os.execvp(sys.argv[2], sys.argv[2:])
"""

# Records into OUT the descriptors it holds, each as "N target".
DESCRIPTOR_LISTER = r"""#!/usr/bin/python3
import os
lines = []
for fd in sorted(os.listdir("/proc/self/fd"), key=int):
    try:
        lines.append("%s %s" % (fd, os.readlink("/proc/self/fd/" + fd)))
    except FileNotFoundError:  # the listing's own
        pass
with open(OUT + ".part", "w") as f:
    f.write("\n".join(lines) + "\n")
os.rename(OUT + ".part", OUT)
"""


def channel_pipes(host):
    """The host's channel to the browser as its programs would see it: "pipe:[inode]" of each end."""
    return {"pipe:[%d]" % os.fstat(end.fileno()).st_ino for end in (host.proc.stdin, host.proc.stdout)}


def script(path, text, out):
    """`text` as a program of root's at `path`, recording into `out`."""
    write(path, text.replace("import ", "OUT = %r\nimport " % out, 1).encode(), mode=0o755)
    return path


class AddInHostLeavesRootsSession(unittest.TestCase):
    """Under sudo, started from a root shell on a terminal in a session keyring holding a key of
    root's, wren64 and wren32 become the user before they load the add-in, in a session of their
    own: what the test add-in starts for a page, from the calling thread, from the thread it
    started at load and from the process it forked at load, opens no terminal, types nothing and
    finds no key of root's; the process forked at load is the user's. What it starts holds none of
    the host's channel to the browser. Under a seccomp filter refusing keyctl the add-in still runs
    what the page asks."""

    def setUp(self):
        if os.uname().machine != "x86_64":
            self.skipTest("the keyring calls and the seccomp filter are made by their x86_64 numbers")
        self.w = World(self)
        self.roots = os.path.join(self.w.tmp, "roots600.txt")
        write(self.roots, b"root's own\n", mode=0o600)

    rows = AddInHostBecomesTheUser.rows

    def session(self, program, wrappers=(), **kw):
        import ahnm
        env = dict(TMPDIR=self.w.work, HOME=self.w.root_home, **settings(**kw))
        command = list(wrappers) + self.w.command(program)
        s = ahnm.Session("wren64", env=env, command=command)
        self.addCleanup(s.close)
        s.start()
        return s, s.site("AddIn.Test.TestProbe")["cls_id"]

    def test_what_an_add_in_starts_leaves_roots_terminal_and_keyring(self):
        terminals = []
        for name, program, emulated in self.rows():
            master, slave = os.openpty()
            self.addCleanup(os.close, master)
            self.addCleanup(os.close, slave)
            terminals += [master, slave]
            shell = [sys.executable, "-c", ROOT_SHELL, os.ttyname(slave), "0", sys.executable, "-c", WITH_SESSION_KEY]
            s, probe = self.session(program, shell, sudo=USER)
            for where in (0, 1, 2):
                with self.subTest(name, where=where):
                    typed, keys = (os.path.join(self.w.mine, "%s.out" % what) for what in ("typed", "keys"))
                    typer = script(os.path.join(self.w.work, "typer"), TERMINAL_TYPER, typed)
                    finder = script(os.path.join(self.w.work, "finder"), KEY_FINDER, keys)
                    self.assertEqual(s.value(probe, "callExt", "Run", "%s; %s; id -u" % (typer, finder), where),
                                     "%d\nstatus=0" % USER)
                    self.assertEqual(read(typed).decode().splitlines()[:2], ["tty ENXIO", "0 /dev/null"])
                    # qemu-i386 answers the guest's keyctl with ENOSYS, which the host takes as a
                    # kernel without keyrings, while the programs it starts run on the kernel itself.
                    if not emulated:
                        self.assertEqual(read(keys), b"none ENOKEY\n")
                    os.unlink(typed)
                    os.unlink(keys)
        # Nothing was typed: no terminal echoed anything or holds input.
        for end in terminals:
            os.set_blocking(end, False)
            with self.assertRaises(BlockingIOError):
                os.read(end, 4096)
        self.w.untouched(self)

    def test_a_process_the_add_in_forked_at_load_is_the_users(self):
        command = ('id -u; id -g; grep -E "^(Uid|Gid|CapPrm|CapEff):" /proc/$PPID/status; '
                   'cat %s 2>/dev/null || echo refused' % self.roots)
        user = ["Uid:\t%d\t%d\t%d\t%d" % ((USER,) * 4), "Gid:\t%d\t%d\t%d\t%d" % ((USER,) * 4),
                "CapPrm:\t" + "0" * 16, "CapEff:\t" + "0" * 16]
        for name, program, _ in self.rows():
            with self.subTest(name):
                s, probe = self.session(program, sudo=USER)
                self.assertEqual(s.value(probe, "callExt", "Run", command, 2).splitlines(),
                                 [str(USER), str(USER)] + user + ["refused", "status=0"])
                # Serving root, the same process is root's and reads root's file.
                s, probe = self.session(program)
                self.assertEqual(s.value(probe, "callExt", "Run", "id -u; cat " + self.roots, 2),
                                 "0\nroot's own\nstatus=0")

    def test_what_an_add_in_starts_holds_no_channel_of_the_hosts(self):
        for name, program, _ in self.rows():
            for sudo in (USER, None):
                s, probe = self.session(program, sudo=sudo)
                channel = channel_pipes(s.host)
                for where in (0, 1, 2):
                    with self.subTest(name, sudo=sudo, where=where):
                        out = os.path.join(self.w.tmp if sudo is None else self.w.mine, "fds.out")
                        lister = script(os.path.join(self.w.work, "lister"), DESCRIPTOR_LISTER, out)
                        self.assertEqual(s.value(probe, "callExt", "Run", lister, where), "status=0")
                        held = dict(line.split(" ", 1) for line in read(out).decode().splitlines())
                        os.unlink(out)
                        self.assertEqual(held["0"], "/dev/null")
                        self.assertFalse(channel & set(held.values()), held)

    def test_a_keyctl_refused_by_seccomp_still_runs_what_the_add_in_starts(self):
        for refusal in ("EPERM", "ENOSYS"):
            for name, program, _ in self.rows():
                with self.subTest(name, refusal=refusal):
                    s, probe = self.session(program, [sys.executable, "-c", WITH_KEYCTL_REFUSED, refusal], sudo=USER)
                    self.assertEqual(s.value(probe, "callExt", "Run", "id -u", 2), "%d\nstatus=0" % USER)


class RunAppOutOfRootsReach(LarkspurCase):
    """What runApp starts holds none of larkspur's channel to the browser, and under sudo runs
    where a seccomp filter refuses keyctl (a container's default profile) as where there are no
    keyrings."""

    work_prefix = "root-reach-runapp-"

    def test_what_run_app_starts_holds_no_channel_of_the_hosts(self):
        out = os.path.join(self.w.mine, "fds.out")
        lister = script(os.path.join(self.w.work, "lister"), DESCRIPTOR_LISTER, out)
        h = self.host(sudo=USER)
        self.assertEqual(self.ret(h, "runApp", [lister, "", True], timeout=60), 0)
        held = dict(line.split(" ", 1) for line in read(out).decode().splitlines())
        self.assertEqual([held[fd] for fd in ("0", "1", "2")], ["/dev/null"] * 3)
        self.assertFalse(channel_pipes(h) & set(held.values()), held)
        self.assertEqual(h.wait(), 0)

    def test_a_keyctl_refused_by_seccomp_is_no_keyring(self):
        if os.uname().machine != "x86_64":
            self.skipTest("the seccomp filter names keyctl by its x86_64 number")
        out = os.path.join(self.w.mine, "ran.out")
        program = os.path.join(self.w.work, "program")
        write(program, ("#!/bin/sh\nid -u >%s\n" % out).encode(), mode=0o755)
        for refusal in ("EPERM", "ENOSYS"):
            with self.subTest(refusal):
                env = dict(self.host_env(), HOME=self.w.root_home, TMPDIR=self.work, **settings(sudo=USER))
                argv = [sys.executable, "-c", WITH_KEYCTL_REFUSED, refusal] + self.w.command([os.environ["LARKSPUR"]])
                h = nm.Host(argv, display=self.xvfb.display, env=env, cwd=self.work)
                self.addCleanup(h.__exit__, None, None, None)
                self.start_root(h, "http://127.0.0.1:9/app/ru_RU/", "ru", context=True)
                self.assertEqual(self.ret(h, "runApp", [program, "", True], timeout=60), 0)
                self.assertEqual(read(out), b"%d\n" % USER)
                os.unlink(out)
                self.assertEqual(h.wait(), 0)



# --- Serving root: whose a mount's entries are, scripts' interpreters, root's programs in its hidden
# folders; under sudo, the user's default Kerberos cache.

# Inside the host's namespace: a FUSE mirror (bindfs) of SOURCE at POINT, every entry reporting
# root as its owner and 0755, mounted by the account WHO (0: root itself) the way an account mounts
# one, through fusermount with allow_other (which /etc/fuse.conf allows here, and /dev/fuse opened
# as the account may open it on a desktop); its pid in PIDFILE; then the command.
FUSE_MIRROR = r"""
devs=$1 conf=$2 source=$3 point=$4 pidfile=$5 who=$6; shift 6
mount -t tmpfs -o mode=0755 devs "$devs" && mknod -m 666 "$devs/fuse" c 10 229 &&
  mount --bind "$devs/fuse" /dev/fuse && mount --bind "$conf" /etc/fuse.conf || exit 98
as=""
[ "$who" = 0 ] || as="setpriv --reuid=$who --regid=$who --clear-groups"
$as bindfs -f --force-user=root --force-group=root --perms=0755 -o allow_other "$source" "$point" &
echo $! >"$pidfile"
i=0
until grep -q " $point " /proc/self/mountinfo; do
  i=$((i+1)); [ $i -gt 600 ] && exit 99; sleep 0.1
done
exec "$@"
"""


class ServingRootWhoseAndWhat(LarkspurCase):
    """Serving root, an entry of a FUSE file system another account mounted is that account's,
    whatever owner it reports: refused by runApp and by the reach rules, nothing moved; root's own
    FUSE mount is root's. A script whose interpreter is not there when judged is refused before the
    question, so what another account makes there meanwhile never runs. Root's own programs in
    ~/.local/bin and ~/.cargo/bin start; its keys' and settings' folders and a folder of another
    account's below its home do not."""

    work_prefix = "root-reach-whose-"

    def fuse_host(self, who):
        """larkspur with a FUSE mirror mounted by `who` at a folder of /tmp: the mirror's path,
        the folder it mirrors (as the test sees it), and the host."""
        if shutil.which("bindfs") is None:
            self.fail("bindfs is needed to mount a FUSE mirror (scripts/deps.sh --tests)")
        w = self.w
        base = folder(tempfile.mkdtemp(prefix="fuse-", dir=w.tmp))
        source = folder(os.path.join(base, "source"), who)
        point = folder(os.path.join(base, "mirror"), who)
        devs = folder(os.path.join(base, "devs"))
        conf = os.path.join(base, "fuse.conf")
        write(conf, b"user_allow_other\n")
        pidfile = os.path.join(base, "pid")
        argv = self.w.command(["sh", "-c", FUSE_MIRROR, "sh", devs, conf, source, point, pidfile, str(who),
                               os.environ["LARKSPUR"]])
        env = dict(self.host_env(), HOME=w.root_home, TMPDIR=w.work)
        h = nm.Host(argv, display=self.xvfb.display, env=env, cwd=w.work)
        self.addCleanup(h.__exit__, None, None, None)
        self.addCleanup(self.stop_mirror, pidfile)
        self.start_root(h, "http://127.0.0.1:9/app/ru_RU/", "ru", context=True)
        return point, source, h

    @staticmethod
    def stop_mirror(pidfile):
        try:
            with open(pidfile) as f:
                os.kill(int(f.read()), 15)
        except (OSError, ValueError):
            pass

    def test_a_fuse_mount_another_account_made_is_that_accounts(self):
        w = self.w
        ran = os.path.join(w.tmp, "ran")
        program = ('#!/bin/sh\nid -u >>%s\n' % ran).encode()
        got = os.path.join(w.root_home, "got.txt")
        rows = [(OTHER, "uid 1001's mirror, reporting root's 0755"), (0, "root's own mirror")]
        for who, row in rows:
            with self.subTest(row):
                write(ran, b"", mode=0o666)
                point, source, h = self.fuse_host(who)
                write(os.path.join(source, "prog"), program, who, 0o700)
                write(os.path.join(source, "doc.txt"), b"the mirror's\n", who, 0o600)
                prog, doc = os.path.join(point, "prog"), os.path.join(point, "doc.txt")
                # As the host sees it, in its namespace: root's 0755, whoever mounted it.
                shown = os.stat("/proc/%d/root%s" % (h.proc.pid, prog))
                self.assertEqual((shown.st_uid, shown.st_mode & 0o7777), (0, 0o755))
                if who == OTHER:
                    reply = self.refused(h, "runApp", [prog, "", True], [prog, OTHER_NAME])
                    self.assertIn("runs nothing", reply["error_descr"])
                    self.refused(h, "copyFile", [doc, got], [OTHER_NAME])
                    self.refused(h, "moveFile", [doc, got], [doc, OTHER_NAME])
                    self.assertEqual(read(ran), b"")
                    self.assertFalse(os.path.lexists(got))
                    self.assertEqual(sorted(os.listdir(source)), ["doc.txt", "prog"])
                else:
                    self.assertEqual(self.ret(h, "runApp", [prog, "", True], timeout=60), 0)
                    self.assertEqual(read(ran), b"0\n")
                    self.ret(h, "copyFile", [doc, got])
                    self.assertEqual(read(got), b"the mirror's\n")
                self.assertEqual(h.wait(), 0)

    def test_a_missing_interpreter_is_refused_before_the_question(self):
        # Root's script in root's 1777 folder names an interpreter there that is not there. Judged
        # missing, made by uid 1001 while the question would stand, then the start: refused before
        # the question, and uid 1001's interpreter never runs. Root's own interpreter there runs.
        w = self.w
        ran = os.path.join(w.tmp, "ran")
        write(ran, b"", mode=0o666)
        sticky = folder(os.path.join(w.tmp, "sticky"), 0, 0o1777)
        interpreter = os.path.join(sticky, "interp")
        script = os.path.join(sticky, "script")
        write(script, ("#!%s\n" % interpreter).encode(), mode=0o755)
        # The user answers the host's own question: the start waits on it.
        env = dict(self.host_env(), HOME=w.root_home, TMPDIR=w.work)
        h = nm.Host(w.command([os.environ["LARKSPUR"]]), display=self.xvfb.display, env=env, cwd=w.work)
        self.addCleanup(h.__exit__, None, None, None)
        self.start_root(h, "http://127.0.0.1:9/app/ru_RU/", "ru", context=False)

        def run_app(between=lambda: None):
            """runApp of the script, `between` done while its question stands (or at once when
            none comes), then Yes: the reply, and whether a question came."""
            h.send({"type": 2, "cls_id": 0, "method": "runApp", "params": [script, "", True], "query_id": 7})
            deadline = time.monotonic() + nm.DIALOG_WAIT
            windows = []
            while h._frames.empty() and not windows and time.monotonic() < deadline:
                time.sleep(0.2)
                windows = self.visible_windows("--pid", str(h.proc.pid))
            between()
            if windows:
                self.press_found(lambda: self.visible_windows("--pid", str(h.proc.pid))[-1], "alt+y")
            return h.recv(timeout=60), bool(windows)

        reply, asked = run_app(lambda: write(interpreter, b"#!/bin/sh\necho theirs >>%s\n" % ran.encode(),
                                             OTHER, 0o755))
        self.assertEqual(read(ran), b"")
        self.assertEqual(reply["type"], 11, reply)
        self.assertIn(interpreter + ", the interpreter " + script + " names, is not there", reply["error_descr"])
        self.assertFalse(asked)
        os.unlink(interpreter)
        write(interpreter, b"#!/bin/sh\necho root >>%s\n" % ran.encode(), mode=0o755)
        reply, asked = run_app()
        self.assertEqual((reply["type"], reply.get("retVal"), asked), (3, 0, True), reply)
        self.assertEqual(read(ran), b"root\n")
        self.assertEqual(h.wait(), 0)

    def test_roots_own_programs_below_its_home_run(self):
        w = self.w
        ran = os.path.join(w.tmp, "ran")
        write(ran, b"")
        program = b'#!/bin/sh\necho "$0" >>%s\n' % ran.encode()

        def made(*names, owner=0):
            path = os.path.join(folder(os.path.join(w.root_home, *names[:-1]), owner), names[-1])
            write(path, program, owner, 0o755)
            return path
        local, cargo = made(".local", "bin", "tool"), made(".cargo", "bin", "tool")
        keys, settings_ = made(".gnupg", "tool"), made(".config", "tool")
        theirs = made(".local", "opt", "tool", owner=OTHER)
        h = self.host()
        for path in (local, cargo):
            with self.subTest(runs=path):
                self.assertEqual(self.ret(h, "runApp", [path, "", True], timeout=60), 0)
        self.assertEqual(read(ran).decode().splitlines(), [local, cargo])
        for path, names in ((keys, [keys, "protected place"]), (settings_, [settings_, "protected place"]),
                            (theirs, [theirs, OTHER_NAME, "runs nothing"])):
            with self.subTest(refused=path):
                self.refused(h, "runApp", [path, "", True], names)
        self.assertEqual(len(read(ran).splitlines()), 2)
        self.assertEqual(h.wait(), 0)


class DefaultKerberosCache(KerberosCache):
    """Under sudo with no KRB5CCNAME, /tmp/krb5cc_<uid> is the user's cache only when it is the
    user's file: one another account made first, readable by the user, names no principal of
    theirs; the user's own authenticates."""

    work_prefix = "root-reach-krbdefault-"
    # The named caches' rows run once, in KerberosCache.
    test_a_cache_the_user_may_not_read_names_no_principal = None
    test_the_users_own_cache_authenticates = None

    def upload_with_default(self, owner, principal, password):
        """An upload under sudo with no KRB5CCNAME, /tmp (a folder of the test's in the host's
        namespace) holding a 0644 krb5cc_1000 of `owner`'s with `principal`'s ticket: the
        principals the server saw."""
        os.chmod(self.tmp, 0o1777)
        cache = os.path.join(self.tmp, "krb5cc_%d" % USER)
        self.realm._run(["/usr/bin/kinit", "-c", "FILE:" + cache, principal], stdin=(password + "\n").encode())
        os.chown(cache, owner, owner)
        os.chmod(cache, 0o644)
        self.addCleanup(os.unlink, cache)
        env = dict(self.realm.env, USERDOMAIN="TANDRIL.TEST", **settings(sudo=USER))
        env.pop("KRB5CCNAME")
        before = len(self.srv.requests())
        host_env = self.host_env()
        host_env.pop("USERDOMAIN", None)
        host_env.pop("KRB5CCNAME", None)
        host_env.update(env)
        # The test's folder is /tmp in the host's namespace, root's home the test's own.
        import pwd
        import test_auth_e2e
        binds = [(self.home, pwd.getpwuid(0).pw_dir), (self.tmp, "/tmp")]
        h = nm.Host(nm.private_namespace([test_auth_e2e.LARKSPUR, "chrome-extension://testextension/"], binds),
                    display=self.xvfb.display, env=host_env, cwd=self.work, add_argument=False)
        self.addCleanup(h.__exit__, None, None, None)
        self.start(h, "http://localhost:%d/" % self.srv.port)
        # The user's file to upload, in the user's folder of that /tmp.
        write(os.path.join(folder(os.path.join(self.tmp, "users"), USER, 0o700), "in.txt"), PAGE, USER)
        h.send({"type": 2, "cls_id": 0, "method": "putFiles", "params": ["/tmp/users/in.txt", "", -1], "query_id": 7,
                "context": dict(test_auth_e2e.CTX)})
        self.assertEqual(h.recv(timeout=60)["type"], 13)
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 3, reply)
        h.send({"type": 2, "cls_id": 0, "method": "putFiles2", "params": [json.dumps(reply["retVal"][0]), "s", -1, False],
                "query_id": 7})
        reply = h.recv(timeout=120)
        uploads = [r for r in self.srv.requests()[before:] if r["target"] == "/kovel/files?cmd=SaveFileEx"]
        return reply, [u.get("auth_user") for u in uploads]

    def test_a_default_cache_another_account_made_names_no_principal(self):
        import krb_realm
        reply, principals = self.upload_with_default(OTHER, "%s@%s" % (krb_realm.USER, krb_realm.REALM),
                                                     krb_realm.PASSWORD)
        self.assertEqual(reply["type"], 11, reply)
        self.assertEqual([p for p in principals if p], [])

    def test_the_users_own_default_cache_authenticates(self):
        import krb_realm
        reply, principals = self.upload_with_default(USER, "tandril-user@" + krb_realm.REALM, "user-pw-1")
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(principals, [None, "tandril-user@TANDRIL.TEST"])


if __name__ == "__main__":
    nm.main()

"""What one small act costs larkspur, counted in system calls rather than timed: the places a judge
compares against are taken once and again only when what they are made of changes, so an act on
one small file costs tens of calls, not thousands. The real host under strace, the page's
permission context on (no question), each act counted after one like it warmed the host up.
A change to what the places are made of (a folder mounted, a program folder made, the loader's
settings) is seen by the next act."""

import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from objects_lib import LARKSPUR, ObjectsCase, nm  # noqa: E402
import syscall_trace  # noqa: E402

USER = 1000  # an ordinary user, who may not read root's home


class ActCost(ObjectsCase):
    work_prefix = "act-cost-"

    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.fail("strace is needed to count the host's system calls (scripts/deps.sh --tests)")
        self.h, self.folder = self.acting_host(None)
        self.small = self.make("small.txt")

    def acting_host(self, uid):
        """A host run as `uid` (None: as the test runs) and a folder of its user's own for its files."""
        base = os.path.join(self.work, "root" if uid is None else "user%d" % uid)
        folder = os.path.join(base, "files")
        os.makedirs(folder)
        if uid is None:
            return self.host(), folder
        os.makedirs(os.path.join(base, "run"), mode=0o700)
        subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), base], check=True)
        os.chmod(self.work, 0o711)
        env = dict(self.host_env(), HOME=base, XDG_RUNTIME_DIR=os.path.join(base, "run"), TMPDIR=base)
        h = nm.Host(nm.as_user(uid, [LARKSPUR]), display=self.xvfb.display, env=env, cwd=base)
        self.addCleanup(h.__exit__, None, None, None)
        return h, folder

    def make(self, name, data=b"x" * 10240, folder=None):
        path = os.path.join(folder or self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        if folder:
            st = os.stat(folder)
            os.chown(path, st.st_uid, st.st_gid)
        return path

    @staticmethod
    def levels(path):
        """How many folders lie on the way from `path` up to the root: the judges walk that way
        (for links, a repository above, the folders the user may not pass), a few calls each."""
        return os.path.realpath(path).count("/")

    def counted(self, send, h=None):
        """The host's system calls while send() runs one act and its reply comes back."""
        log = os.path.join(self.work, "strace-%d.txt" % len(os.listdir(self.work)))
        with syscall_trace.attached(self, (h or self.h).proc.pid, log):
            send()
        return syscall_trace.call_counts(log)

    def act(self, method, params, cls_id=0, h=None):
        h = h or self.h
        return lambda: self.assertEqual(self.call(h, method, params, cls_id=cls_id, context=True)["type"], 3)

    def create_stat(self, path, h=None):
        h = h or self.h

        def send():
            reply = h.request({"type": 4, "create": "FileStat", "query_id": 2, "params": [path]})
            self.assertEqual(reply["type"], 5, reply)
        return send

    def assertCosts(self, what, most, counts):
        total = sum(counts.values())
        busiest = sorted(counts.items(), key=lambda kv: -kv[1])[:8]
        print("%s: %d system calls" % (what, total), file=sys.stderr)
        self.assertLessEqual(total, most, "%s: %d system calls, at most %d wanted (%s)"
                             % (what, total, most, json.dumps(busiest)))

    def test_small_acts_cost_tens_of_calls(self):
        # As the test runs and, run by root, as an ordinary user too: root's home, which such a user
        # may not read, is one of the places, and the kernel tells nothing of a folder its watcher
        # may not read; that one folder is looked at in each act, never every place.
        hosts = [("as the test runs", self.h, self.folder, self.small)]
        if os.geteuid() == 0:
            h, folder = self.acting_host(USER)
            self.start(h, context=True)
            hosts.append(("as an ordinary user", h, folder, self.make("small.txt", folder=folder)))
        self.start(self.h, context=True)
        for who, h, folder, small in hosts:
            # Each act once to warm the host up (its first takes the places), then counted.
            copy = os.path.join(folder, "copy.txt")
            # A piece of a repository's metadata folder is judged again as it is named, under the
            # folder's lock (a lock file of the user's own, made, locked, checked and removed), and
            # the first write in a folder looks for hidden entries of ended hosts: a few calls more
            # than any other copy.
            pieces = [os.path.join(folder, "begun%d" % i) for i in range(2)]
            for piece in pieces:
                os.makedirs(os.path.join(piece, "objects"))
                self.own(folder, piece, os.path.join(piece, "objects"))
            # (what, calls for the act, calls for each folder on the way, the act)
            rows = [
                ("copyFile of a small file", 80, 9,
                 lambda i: self.act("copyFile", [small, copy + str(i)], h=h)),
                ("copyFile of a small file as HEAD beside objects", 135, 9,
                 lambda i: self.act("copyFile", [small, os.path.join(pieces[i], "HEAD")], h=h)),
                ("FileStat on a folder", 50, 4, lambda i: self.create_stat(folder, h=h)),
                ("FileStat on a file", 50, 4, lambda i: self.create_stat(small, h=h)),
                ("deleteFiles of one file", 60, 6,
                 lambda i: self.act("deleteFiles", [self.make("gone%d.txt" % i, folder=folder), ""], h=h)),
            ]
            levels = self.levels(folder)
            for what, most, each, act in rows:
                with self.subTest(act=what, who=who):
                    act(0)()
                    self.assertCosts("%s %s (%d folders up)" % (what, who, levels), most + each * levels,
                                     self.counted(act(1), h=h))
            self.assertTrue(os.path.exists(copy + "1"))
            self.assertTrue(os.path.exists(os.path.join(pieces[1], "HEAD")))
            self.assertFalse(os.path.exists(os.path.join(folder, "gone1.txt")))

    @staticmethod
    def own(folder, *paths):
        st = os.stat(folder)
        for path in paths:
            os.chown(path, st.st_uid, st.st_gid)

    def test_many_entries_cost_a_few_calls_each(self):
        # A listing or a removal judges every entry against the places taken once for the act: a
        # few calls an entry (a removal judges the whole before and after the question, then removes),
        # not the hundreds taking the places again for each entry would cost. What belongs to the
        # folder (its status, the host's user) is taken once per folder, not once per entry.
        self.start(self.h, context=True)
        many = os.path.join(self.work, "many")
        os.makedirs(many)
        entries = 2000
        for i in range(entries):
            open(os.path.join(many, "f%d" % i), "wb").close()
        self.act("findFiles", [self.folder, "*", False])()
        listed = []
        levels = self.levels(many)
        rows = [
            ("findFiles over %d files" % entries, 3.5, 10,
             lambda: listed.append(self.call(self.h, "findFiles", [many, "*", False], context=True))),
            ("deleteFiles of a mask over %d files" % entries, 6, 60, self.act("deleteFiles", [many, "f*"])),
        ]
        for what, each, per_level, send in rows:
            with self.subTest(act=what):
                self.assertCosts("%s (%d folders up)" % (what, levels), 200 + per_level * levels + each * entries,
                                 self.counted(send))
        self.assertEqual(listed[0]["type"], 3, listed[0])
        self.assertEqual(len(listed[0]["retVal"].split("|")), entries)
        self.assertEqual(os.listdir(many), [])


class PlacesTakenAgain(ObjectsCase):
    """What the places are made of changes while the host runs: the next act judges against the
    places as they are now, not as the host first took them."""

    work_prefix = "places-again-"

    def setUp(self):
        super().setUp()
        self.small = os.path.join(self.work, "small.txt")
        with open(self.small, "w") as f:
            f.write("page data")

    def copy(self, h, target):
        return self.call(h, "copyFile", [self.small, target], context=True, timeout=20)

    def assertCopied(self, h, target):
        self.assertEqual(self.copy(h, target)["type"], 3)
        self.assertTrue(os.path.exists(target))

    def assertRefused(self, h, target, why):
        reply = self.copy(h, target)
        self.assertEqual(reply["type"], 11, reply)
        self.assertIn(why, reply["error_descr"])
        self.assertFalse(os.path.exists(target))

    def test_a_program_folder_made_in_the_home(self):
        h = self.host()
        self.start(h, context=True)
        self.assertCopied(h, os.path.join(self.work, "before.txt"))
        # A login shell puts ~/bin on PATH once it exists.
        os.mkdir(os.path.join(self.home, "bin"))
        self.assertRefused(h, os.path.join(self.home, "bin", "tool"), "is a protected place")

    def namespaced_host(self, binds=(), listed=None, context=True, env=None, uid=None):
        """A host in a mount namespace of its own (the test mounts into it), `binds` made in it first;
        run as the ordinary user `uid` when one is given."""
        settings = self.host_env()
        if listed:
            settings.update(nm.library_dirs(listed))
        settings.update(env or {})
        command = [os.environ.get("LARKSPUR", "build/bin/larkspur")]
        if uid is not None:
            command = nm.as_user(uid, command)
        h = nm.Host(nm.private_namespace(command, list(binds)), display=self.xvfb.display, env=settings,
                    cwd=self.work)
        self.addCleanup(h.__exit__, None, None, None)
        self.start(h, context=context)
        return h

    def renamed_away_and_made_again(self, uid=None):
        work = self.work
        if uid is not None:
            # The user's own folder: root's home, one of the places, is one such a user may not read.
            work = os.path.join(self.work, "user")
            os.mkdir(work)
            os.chmod(self.work, 0o711)
        settings = os.path.join(work, "ld.so.conf.d")
        shutil.copytree("/etc/ld.so.conf.d", settings, symlinks=True)
        bin2, named = os.path.join(work, "bin2"), os.path.join(work, "named")
        for folder in (bin2, named):
            os.mkdir(folder)
        with open(os.path.join(settings, "zz-user.conf"), "w") as f:
            f.write(named + "\n")
        if uid is not None:
            for path in (work, bin2, named):
                os.chown(path, uid, uid)
        h = self.namespaced_host(binds=[(settings, "/etc/ld.so.conf.d")], uid=uid,
                                 env={"PATH": bin2 + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        rows = ((bin2, "is a protected place"), (named, "folder libraries are loaded from"))
        for folder, why in rows:
            self.assertRefused(h, os.path.join(folder, "before"), why)
        for folder, _ in rows:
            os.rename(folder, folder + ".old")
            os.mkdir(folder)
            if uid is not None:
                os.chown(folder, uid, uid)
        for folder, why in rows:
            with self.subTest(folder=folder):
                self.assertRefused(h, os.path.join(folder, "after"), why)
        self.assertCopied(h, os.path.join(work, "after.txt"))

    def test_a_place_renamed_away_and_made_again(self):
        """A place taken as the folder its text named is watched by that name too: a PATH entry
        and a folder the loader's settings name, renamed away and made again by the user, are
        places at the next act."""
        self.renamed_away_and_made_again()

    def test_a_place_renamed_away_and_made_again_as_an_ordinary_user(self):
        """The same, the host run by an ordinary user: the kernel watches no folder of the places
        such a user may not read, and what it tells of the others is still seen."""
        nm.require_root(nm.NEEDS_ROOT_USER)
        self.renamed_away_and_made_again(uid=1000)

    def test_a_link_on_a_hidden_links_way_re_pointed(self):
        """~/.gnupg leads through ~/dot/cur, switched from v1 to v2 by the user: v2's folder is the
        place at the next act."""
        dot = os.path.join(self.home, "dot")
        for version in ("v1", "v2"):
            os.makedirs(os.path.join(dot, version, "gnupg"))
        os.symlink("v1", os.path.join(dot, "cur"))
        os.symlink(os.path.join(dot, "cur", "gnupg"), os.path.join(self.home, ".gnupg"))
        h = self.host()
        self.start(h, context=True)
        self.assertRefused(h, os.path.join(dot, "v1", "gnupg", "x"), "is a protected place")
        os.symlink("v2", os.path.join(dot, "next"))
        os.rename(os.path.join(dot, "next"), os.path.join(dot, "cur"))
        self.assertRefused(h, os.path.join(dot, "v2", "gnupg", "x"), "is a protected place")
        self.assertCopied(h, os.path.join(dot, "v1", "after.txt"))

    def test_a_change_made_while_the_question_is_shown(self):
        """The user may change anything while the question is shown: the write after the Yes is
        judged against the places as they are then. A loader's settings file naming the target
        folder, and the target folder renamed onto a PATH entry absent at start: refused."""
        settings = os.path.join(self.work, "ld.so.conf.d")
        shutil.copytree("/etc/ld.so.conf.d", settings, symlinks=True)
        absent = os.path.join(self.work, "later-bin")

        def name_in_settings(folder):
            with open(os.path.join(settings, "zz-page.conf"), "w") as f:
                f.write(folder + "\n")

        def rename_onto_path(folder):
            os.rename(folder, absent)

        for what, change, seen_at, why in (
                ("ld.so.conf.d", name_in_settings, lambda folder: folder, "folder libraries are loaded from"),
                ("PATH", rename_onto_path, lambda folder: absent, "is a protected place")):
            with self.subTest(change=what):
                folder = os.path.join(self.work, "target-" + what.replace(".", ""))
                os.mkdir(folder)
                h = self.namespaced_host(binds=[(settings, "/etc/ld.so.conf.d")], context=False,
                                         env={"PATH": absent + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
                h.send(self.message("copyFile", [self.small, os.path.join(folder, "out.txt")]))
                self.dialog(h)
                change(folder)
                self.press(h, "alt+y")
                reply = h.recv(timeout=60)
                self.assertEqual(reply["type"], 11, reply)
                self.assertIn(why, reply["error_descr"])
                self.assertEqual(os.listdir(seen_at(folder)), [])

    def test_a_folder_mounted_into_a_code_folder(self):
        # A folder the library setting lists gets another folder mounted into it: by its own name
        # that folder is a code folder from then on.
        listed = os.path.join(self.work, "libs")
        os.makedirs(os.path.join(listed, "sub"))
        bound = os.path.join(self.work, "bound")
        os.mkdir(bound)
        h = self.namespaced_host(listed=listed)
        self.assertCopied(h, os.path.join(bound, "before.txt"))
        subprocess.run(["nsenter", "-t", str(h.proc.pid), "-m", "--", "mount", "--bind", bound,
                        os.path.join(listed, "sub")], check=True)
        self.assertRefused(h, os.path.join(bound, "after.txt"), "folder libraries are loaded from")
        self.assertCopied(h, os.path.join(self.work, "after.txt"))

    def test_a_folder_the_loader_settings_name(self):
        # The loader's settings are a copy of the system's the test may change, bound over them in
        # the host's own mount namespace; a file added there names a folder of the test's.
        settings = os.path.join(self.work, "ld.so.conf.d")
        shutil.copytree("/etc/ld.so.conf.d", settings, symlinks=True)
        named = os.path.join(self.work, "named")
        os.mkdir(named)
        h = self.namespaced_host(binds=[(settings, "/etc/ld.so.conf.d")])
        self.assertCopied(h, os.path.join(named, "before.txt"))
        with open(os.path.join(settings, "zz-page.conf"), "w") as f:
            f.write(named + "\n")
        self.assertRefused(h, os.path.join(named, "after.txt"), "folder libraries are loaded from")
        self.assertCopied(h, os.path.join(self.work, "after.txt"))

if __name__ == "__main__":
    nm.main()

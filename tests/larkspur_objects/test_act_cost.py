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
from objects_lib import ObjectsCase, nm  # noqa: E402
import syscall_trace  # noqa: E402

class ActCost(ObjectsCase):
    work_prefix = "act-cost-"

    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.fail("strace is needed to count the host's system calls (scripts/deps.sh --tests)")
        self.h = self.host()
        self.start(self.h, context=True)
        self.folder = os.path.join(self.work, "files")
        os.makedirs(self.folder)
        self.small = self.make("small.txt")

    def make(self, name, data=b"x" * 10240):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def counted(self, send):
        """The host's system calls while send() runs one act and its reply comes back."""
        log = os.path.join(self.work, "strace-%d.txt" % len(os.listdir(self.work)))
        with syscall_trace.attached(self, self.h.proc.pid, log):
            send()
        return syscall_trace.call_counts(log)

    def act(self, method, params, cls_id=0):
        return lambda: self.assertEqual(self.call(self.h, method, params, cls_id=cls_id, context=True)["type"], 3)

    def create_stat(self, path):
        def send():
            reply = self.h.request({"type": 4, "create": "FileStat", "query_id": 2, "params": [path]})
            self.assertEqual(reply["type"], 5, reply)
        return send

    def assertCosts(self, what, most, counts):
        total = sum(counts.values())
        busiest = sorted(counts.items(), key=lambda kv: -kv[1])[:8]
        print("%s: %d system calls" % (what, total), file=sys.stderr)
        self.assertLessEqual(total, most, "%s: %d system calls, at most %d wanted (%s)"
                             % (what, total, most, json.dumps(busiest)))

    def test_small_acts_cost_tens_of_calls(self):
        # Each act once to warm the host up (its first takes the places), then counted.
        copy = os.path.join(self.work, "copy.txt")
        # A piece of a repository's metadata folder is judged again as it is named, under the
        # folder's lock, and the first write in a folder looks for hidden entries of ended hosts:
        # a few calls more than any other copy.
        pieces = [os.path.join(self.work, "begun%d" % i) for i in range(2)]
        for folder in pieces:
            os.makedirs(os.path.join(folder, "objects"))
        rows = [
            ("copyFile of a small file", 150,
             lambda i: self.act("copyFile", [self.small, copy + str(i)])),
            ("copyFile of a small file as HEAD beside objects", 180,
             lambda i: self.act("copyFile", [self.small, os.path.join(pieces[i], "HEAD")])),
            ("FileStat on a folder", 150, lambda i: self.create_stat(self.folder)),
            ("FileStat on a file", 100, lambda i: self.create_stat(self.small)),
            ("deleteFiles of one file", 100,
             lambda i: self.act("deleteFiles", [self.make("gone%d.txt" % i), ""])),
        ]
        for what, most, act in rows:
            with self.subTest(act=what):
                act(0)()
                self.assertCosts(what, most, self.counted(act(1)))
        self.assertTrue(os.path.exists(copy + "1"))
        self.assertTrue(os.path.exists(os.path.join(pieces[1], "HEAD")))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "gone1.txt")))

    def test_many_entries_cost_a_few_calls_each(self):
        # A listing or a removal judges every entry against the places taken once for the act: a
        # few calls an entry (a removal judges the whole before and after the question, then removes),
        # not the hundreds taking the places again for each entry would cost. What belongs to the
        # folder (its status, the host's user) is taken once per folder, not once per entry.
        many = os.path.join(self.work, "many")
        os.makedirs(many)
        entries = 2000
        for i in range(entries):
            open(os.path.join(many, "f%d" % i), "wb").close()
        self.act("findFiles", [self.folder, "*", False])()
        listed = []
        rows = [
            ("findFiles over %d files" % entries, 3.5,
             lambda: listed.append(self.call(self.h, "findFiles", [many, "*", False], context=True))),
            ("deleteFiles of a mask over %d files" % entries, 6, self.act("deleteFiles", [many, "f*"])),
        ]
        for what, each, send in rows:
            with self.subTest(act=what):
                self.assertCosts(what, 200 + each * entries, self.counted(send))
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

    def namespaced_host(self, binds=(), listed=None, context=True, env=None):
        """A host in a mount namespace of its own (the test mounts into it), `binds` made in it first."""
        settings = self.host_env()
        if listed:
            settings.update(nm.library_dirs(listed))
        settings.update(env or {})
        h = nm.Host(nm.private_namespace([os.environ.get("LARKSPUR", "build/bin/larkspur")], list(binds)),
                    display=self.xvfb.display, env=settings, cwd=self.work)
        self.addCleanup(h.__exit__, None, None, None)
        self.start(h, context=context)
        return h

    def test_a_place_renamed_away_and_made_again(self):
        """A place taken as the folder its text named is watched by that name too: a PATH entry
        and a folder the loader's settings name, renamed away and made again by the user, are
        places at the next act."""
        settings = os.path.join(self.work, "ld.so.conf.d")
        shutil.copytree("/etc/ld.so.conf.d", settings, symlinks=True)
        bin2, named = os.path.join(self.work, "bin2"), os.path.join(self.work, "named")
        for folder in (bin2, named):
            os.mkdir(folder)
        with open(os.path.join(settings, "zz-user.conf"), "w") as f:
            f.write(named + "\n")
        h = self.namespaced_host(binds=[(settings, "/etc/ld.so.conf.d")],
                                 env={"PATH": bin2 + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        rows = ((bin2, "is a protected place"), (named, "folder libraries are loaded from"))
        for folder, why in rows:
            self.assertRefused(h, os.path.join(folder, "before"), why)
        for folder, _ in rows:
            os.rename(folder, folder + ".old")
            os.mkdir(folder)
        for folder, why in rows:
            with self.subTest(folder=folder):
                self.assertRefused(h, os.path.join(folder, "after"), why)
        self.assertCopied(h, os.path.join(self.work, "after.txt"))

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

"""The dynamic loader's judge in every host: each host names it beside itself and does not start
without it (the dynamic loader would go on without a judge it cannot load), and it refuses what the
dynamic loader would take from the folder a host happened to be started in."""
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "addinhost"))
import nm  # noqa: E402
import ahnm  # noqa: E402

MARKER_LIBRARY = os.environ["GTK_MODULE_MARKER"]
HOSTS = {"larkspur": "LARKSPUR", "plover": "PLOVER_BIN", "wren64": "WREN64", "martenhost": "MARTENHOST",
         "wren32": "WREN32"}
MISSING = "the dynamic loader's judge (%s) is not loaded beside this program; it does not start without it"


def judge_of(name):
    return "libtandrilaudit32.so" if name == "wren32" else "libtandrilaudit.so"


def command(name, path):
    return ([ahnm.qemu_i386()] if ahnm.emulated(name) else []) + [path, "chrome-extension://x/"]


class LoaderJudge(unittest.TestCase):
    def setUp(self):
        self.work = nm.workdir("loader-judge-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def run_host(self, name, path, env=None, cwd=None):
        return subprocess.run(command(name, path), input=b"", capture_output=True, timeout=120,
                              env=dict(os.environ, **(env or {})), cwd=cwd)

    def test_a_host_without_its_judge_beside_it_does_not_start(self):
        for name, variable in HOSTS.items():
            with self.subTest(host=name):
                built = os.environ[variable]
                alone = os.path.join(self.work, name + "-alone")
                os.makedirs(alone)
                shutil.copy(built, alone)
                # What the host would load beside it (martenhost's add-in) goes with it.
                for companion in ("libmarten.so",):
                    if name == "martenhost":
                        shutil.copy(os.path.join(os.path.dirname(built), companion), alone)
                copy = os.path.join(alone, os.path.basename(built))
                r = self.run_host(name, copy, env={"DISPLAY": ""})
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn((MISSING % judge_of(name)).encode(), r.stderr)
                # With the judge beside it, the same copy starts (and ends with its empty input).
                shutil.copy(os.path.join(os.path.dirname(built), judge_of(name)), alone)
                r = self.run_host(name, copy, env={"DISPLAY": ""})
                self.assertNotIn(b"does not start without it", r.stderr)
                self.assertNotIn(b"cannot be loaded as audit interface", r.stderr)

    def test_a_relative_library_path_entry_takes_nothing_from_the_folder_the_host_started_in(self):
        # A page can have a host write into the folder the browser happened to start it in; the
        # dynamic loader reads "lib" from there. Only the host's own folder is where a relative
        # entry may lead.
        os.makedirs(os.path.join(self.work, "lib"))
        planted = os.path.join(self.work, "lib", "libplanted.so")
        shutil.copy(MARKER_LIBRARY, planted)
        marker = os.path.join(self.work, "marker")
        for name in ("plover", "wren64", "martenhost"):
            with self.subTest(host=name):
                r = self.run_host(name, os.environ[HOSTS[name]], cwd=self.work,
                                  env={"LD_LIBRARY_PATH": "lib", "LD_PRELOAD": "libplanted.so",
                                       "TANDRIL_MARKER_FILE": marker, "DISPLAY": ""})
                self.assertFalse(os.path.exists(marker), "%s ran %s" % (name, planted))
                told = r.stderr.decode("utf-8", "replace")
                self.assertIn("kept from loading lib/libplanted.so (%s)" % os.path.realpath(planted), told)
                self.assertIn("list its folder (%s)" % os.path.realpath(os.path.dirname(planted)), told)


if __name__ == "__main__":
    nm.main()

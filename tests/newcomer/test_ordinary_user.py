"""What a developer meets who runs the tests as an ordinary user: a test that needs root reports
itself skipped with the reason (ctest counts it skipped, never failed), and a host that ends before
answering is reported with what it said on the way out."""

import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import nm  # noqa: E402

BUILD = os.path.realpath(os.environ.get("TANDRIL_BUILD_DIR", os.path.join(nm.REPO, "build")))
# The ordinary user the tests run hosts as. A developer's own uid is an account (tests look its home
# folder up), so this one must be too.
ORDINARY_USER = 1000


def is_account(uid):
    try:
        pwd.getpwuid(uid)
        return True
    except KeyError:
        return False
TESTS = os.path.join(nm.REPO, "tests")


def as_ordinary_user(command):
    """`command` run as ORDINARY_USER when this runs as root, else as this (ordinary) user."""
    return nm.as_user(ORDINARY_USER, command) if os.geteuid() == 0 else list(command)


class RootOnlyTestsSkip(unittest.TestCase):
    def setUp(self):
        if os.geteuid() == 0 and not is_account(ORDINARY_USER):
            self.skipTest("no account with uid %d here to run the tests as" % ORDINARY_USER)
        # A work folder the ordinary user may write in, as a developer's own build is theirs.
        self.work = tempfile.mkdtemp(prefix="ordinary-user-", dir=nm.workdir("ordinary-"))
        self.addCleanup(shutil.rmtree, os.path.dirname(self.work), True)
        os.chmod(os.path.dirname(self.work), 0o755)
        if os.geteuid() == 0:
            os.chown(self.work, ORDINARY_USER, ORDINARY_USER)

    def test_tests_that_need_root_exit_skipped_with_their_reason(self):
        # A copy of the tests the ordinary user can read wherever the clone lies (/root is closed).
        tests = os.path.join(self.work, "tests")
        shutil.copytree(TESTS, tests, ignore=shutil.ignore_patterns("__pycache__"))
        env = dict(os.environ, LARKSPUR=os.path.join(BUILD, "bin", "larkspur"), TANDRIL_TEST_WORKDIR=self.work,
                   PYTHONDONTWRITEBYTECODE="1", HOME=self.work)
        cases = [
            # (test, command, reason it gives)
            ("a test program in a private mount namespace",
             [os.path.join(BUILD, "bin", "larkspur_auth_nolibs_tests")], nm.NEEDS_ROOT_NAMESPACE),
            ("transfers through a host in a private mount namespace",
             [sys.executable, os.path.join(tests, "larkspur_transfers", "test_transfers.py"), "Transfers_strict"],
             nm.NEEDS_ROOT_NAMESPACE),
            ("the debug log in a private /tmp",
             [sys.executable, os.path.join(tests, "larkspur", "test_spine.py"), "Spine_debuglog"],
             nm.NEEDS_ROOT_NAMESPACE),
            ("a host run as another user",
             [sys.executable, os.path.join(tests, "larkspur_objects", "test_library_paths.py"), "LibraryPaths"],
             nm.NEEDS_ROOT_USER),
        ]
        for name, command, reason in cases:
            with self.subTest(name):
                p = subprocess.run(as_ordinary_user(command), env=env, cwd=self.work, capture_output=True,
                                   text=True, timeout=300)
                self.assertEqual(p.returncode, nm.SKIPPED, p.stdout[-2000:] + p.stderr[-2000:])
                self.assertIn(reason, p.stderr)


class SkipStatus(unittest.TestCase):
    def setUp(self):
        self.work = nm.workdir("skip-status-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_ctest_counts_the_skip_status_as_skipped_in_every_folder(self):
        """A small project whose folders read the build's own file, as every folder of ours does."""
        project = os.path.join(self.work, "project")
        os.makedirs(os.path.join(project, "sub"))
        include = os.path.join(BUILD, "tandril_skip_status.cmake")
        self.assertTrue(os.path.isfile(include), include)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write('cmake_minimum_required(VERSION 3.25)\nproject(p NONE)\nenable_testing()\n'
                    'add_subdirectory(sub)\n'
                    'foreach(d . sub)\n'
                    '  set_property(DIRECTORY ${d} APPEND PROPERTY TEST_INCLUDE_FILES "%s")\n'
                    'endforeach()\n'
                    'add_test(NAME skips COMMAND sh -c "echo why; exit 77")\n'
                    'add_test(NAME fails COMMAND sh -c "exit 1")\n'
                    # Each argument arrives as it was given: a semicolon inside one, an empty one.
                    'add_test(NAME arguments COMMAND sh -c "test \\"$1\\" = \'a;b\' && test -z \\"$2\\" && '
                    'test \\"$3\\" = c" sh "a;b" "" c)\n'
                    'add_test(NAME own_status COMMAND sh -c "exit 77")\n'
                    'set_tests_properties(own_status PROPERTIES SKIP_RETURN_CODE 5)\n' % include)
        with open(os.path.join(project, "sub", "CMakeLists.txt"), "w") as f:
            f.write('add_test(NAME sub_skips COMMAND sh -c "exit 77")\n')
        build = os.path.join(self.work, "project-build")
        r = subprocess.run(["cmake", "-S", project, "-B", build], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run(["ctest", "--test-dir", build], capture_output=True, text=True, timeout=120)
        outcome = dict(re.findall(r"Test +#\d+: (\w+) \.+ *\**(\w+)", r.stdout))
        self.assertEqual(outcome, {"skips": "Skipped", "fails": "Failed", "arguments": "Passed",
                                   "own_status": "Failed", "sub_skips": "Skipped"}, r.stdout + r.stderr)


class HostThatEndsEarly(unittest.TestCase):
    def test_the_error_quotes_what_the_host_said_before_it_ended(self):
        # Its output closes before its message is read: the error waits for the message.
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                with nm.Host(["sh", "-c", "exec 1>&-; sleep 0.05; echo 'the reason it ended' >&2; exit 3"],
                             add_argument=False) as h, self.assertRaises(nm.HostError) as raised:
                    h.recv(timeout=30)
                self.assertIn("exit 3", str(raised.exception))
                self.assertIn("the reason it ended", str(raised.exception))


if __name__ == "__main__":
    nm.main()

"""The tests that cover the user's home folder with one of their own still pass when the clone and
its build lie inside that home folder, as they do for a newcomer who clones into ~ and runs the
tests as that user.

In a private mount namespace the running user's home folder becomes a fresh folder holding the
checkout (bound in as ~/newcomer-clone) and its build; transfer and authentication tests are then
run from there, by the paths a clone in the home folder has."""

import os
import pwd
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import nm  # noqa: E402

BUILD = os.environ.get("TANDRIL_BUILD_DIR", os.path.join(nm.REPO, "build"))

# Cases that cover the home folder, each from another corner: the profile written into it, a
# trusted CA beside it, the debug-log marker's private /tmp started from the clone, a client
# certificate chosen from it.
PYTHON_CASES = [
    ("larkspur_transfers/test_transfers.py", "Transfers_road.test_upload_over_http"),
    ("larkspur_transfers/test_transfers.py", "Transfers_https.test_upload_and_download_over_https"),
    ("larkspur_transfers/test_transfers.py", "Transfers_basic.test_secrets_stay_out_of_the_debug_log"),
    ("larkspur_auth/test_auth_e2e.py", "Auth_client_cert.test_der_certificate_with_its_key"),
]
# Test programs that put a tmpfs over the home folder themselves.
PROGRAMS = ["larkspur_net_profile_tests", "larkspur_net_transfer_tests"]


@unittest.skipUnless(os.geteuid() == 0, "needs root for a private mount namespace")
class CloneInTheHomeFolder(unittest.TestCase):
    def setUp(self):
        self.work = nm.workdir("home-clone-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.home = pwd.getpwuid(os.getuid()).pw_dir
        fake_home = os.path.join(self.work, "home")
        self.clone = os.path.join(self.home, "newcomer-clone")
        binds = [(fake_home, self.home)]
        os.makedirs(os.path.join(fake_home, "newcomer-clone"))
        binds.append((nm.REPO, self.clone))
        real_build = os.path.realpath(BUILD)
        if real_build.startswith(os.path.realpath(nm.REPO) + "/"):
            self.build = os.path.join(self.clone, os.path.relpath(real_build, os.path.realpath(nm.REPO)))
        else:
            os.makedirs(os.path.join(fake_home, "newcomer-build"))
            self.build = os.path.join(self.home, "newcomer-build")
            binds.append((real_build, self.build))
        self.binds = binds

    def run_in_home(self, command, env_extra):
        """Runs the command where the home folder holds the clone, with the paths a clone there has."""
        env = {k: v for k, v in os.environ.items() if not v.startswith(os.path.realpath(BUILD))}
        env.update(env_extra)
        env[nm.LIBRARY_DIRS] = "%s/standins:%s/bin" % (self.build, self.build)
        p = subprocess.run(nm.private_namespace(command, self.binds), env=env, cwd="/",
                           capture_output=True, text=True, timeout=900)
        return p.returncode, p.stdout + p.stderr

    def test_transfer_and_auth_tests_pass_from_a_clone_in_the_home_folder(self):
        for script, case in PYTHON_CASES:
            with self.subTest(case=case):
                rc, out = self.run_in_home(
                    [sys.executable, os.path.join(self.clone, "tests", script), "-v", case],
                    {"LARKSPUR": os.path.join(self.build, "bin", "larkspur"),
                     "TANDRIL_TEST_WORKDIR": os.path.join(self.build, "tests", "home_clone", "work"),
                     "PYTHONDONTWRITEBYTECODE": "1"})
                self.assertEqual(rc, 0, out[-3000:])
                self.assertIn("OK", out)

    def test_programs_that_cover_the_home_folder_pass_from_a_clone_in_it(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                rc, out = self.run_in_home([os.path.join(self.build, "bin", program)], {})
                self.assertEqual(rc, 0, out[-3000:])
                self.assertIn("[  PASSED  ]", out)


if __name__ == "__main__":
    unittest.main()

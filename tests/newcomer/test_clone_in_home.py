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
import tempfile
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



OTHER_USER = 1000
SCRIPT = os.path.join(nm.REPO, "scripts", "test.sh")
# A test whose root host loads a stand-in library (plover's provider) from the build.
ROOT_HOST_CASE = ("plover/test_crypto_signing.py", "Signing.test_signbb_verified_by_openssl")


@unittest.skipUnless(os.geteuid() == 0, "needs root, as sudo runs scripts/test.sh")
class CloneInAnotherUsersHome(unittest.TestCase):
    """The README's other form: a clone in an ordinary user's home folder, its tests run with sudo.
    Root's hosts load no library below a folder another user owns, so the suite's build, with the
    libraries a root host loads, goes where they do."""

    def setUp(self):
        self.work = nm.workdir("other-home-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)

    def build_dir(self, folder_mode, folder_owner):
        """What scripts/test.sh --build-dir prints and the folder scripts/install.sh takes its hosts
        from, both run as root from a copy of the scripts in a clone at work/<folder>/clone, the
        folder having `folder_mode` and `folder_owner`; and test.sh's notice."""
        folder = tempfile.mkdtemp(dir=self.work)
        clone = os.path.join(folder, "clone")
        shutil.copytree(os.path.join(nm.REPO, "scripts"), os.path.join(clone, "scripts"))
        for root, dirs, files in os.walk(folder):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, folder_owner, folder_owner)
        os.chmod(folder, folder_mode)
        env = {k: v for k, v in os.environ.items() if k != "BUILD_DIR"}
        p = subprocess.run(["bash", os.path.join(clone, "scripts", "test.sh"), "--build-dir"], env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        chosen = p.stdout.strip()
        self.assertFalse(os.path.isabs(chosen) and os.path.exists(chosen), "--build-dir made %s" % chosen)
        # Told to install what its build folder holds, install.sh names the folder it looked in.
        home = os.path.join(self.work, "install-home-" + os.path.basename(folder))
        install = subprocess.run(
            ["bash", os.path.join(clone, "scripts", "install.sh"), "--user", "--no-deps", "--no-build",
             "--prefix", os.path.join(home, "prefix"), "--extension-id", "a" * 32],
            env=dict(env, HOME=home), capture_output=True, text=True, timeout=60)
        self.assertEqual((install.returncode, install.stderr.strip().splitlines()[-1]),
                         (1, "install.sh: no host found in %s" % chosen), install.stderr)
        self.assertFalse(os.path.exists(home), "install.sh wrote where it installed nothing")
        return folder, chosen, p.stderr

    def test_install_and_tests_build_where_root_and_other_accounts_may_take_its_libraries(self):
        cases = [
            ("a home folder of the user's, with sudo", 0o755, OTHER_USER, True),
            ("a folder others cannot enter, as /root", 0o700, 0, True),
            ("a folder of root's every account enters", 0o755, 0, False),
        ]
        for name, mode, owner, outside in cases:
            with self.subTest(name):
                folder, chosen, notice = self.build_dir(mode, owner)
                if not outside:
                    self.assertEqual(chosen, "build")
                    continue
                self.assertTrue(chosen.startswith("/var/cache/tandril-build/"), chosen)
                self.assertIn(folder, notice)
                # Made as the scripts make it before building, under a restrictive umask as well.
                made = subprocess.run(["bash", "-c", 'umask 077; cd "$1" && source scripts/build_dir.sh && '
                                       'make_build_dir test.sh "$2"', "bash", os.path.join(folder, "clone"), chosen],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.addCleanup(os.rmdir, chosen)
                path = "/"
                for part in chosen.strip("/").split("/"):
                    path = os.path.join(path, part)
                    st = os.stat(path)
                    self.assertEqual((st.st_uid, st.st_mode & 0o022, st.st_mode & 0o001), (0, 0, 1), path)

    def run_case(self, fake_home, build_inside):
        """Runs ROOT_HOST_CASE as root from the clone in `fake_home` (bound over root's home), with the
        build where test.sh puts it or, with `build_inside`, inside that home as well."""
        home = pwd.getpwuid(os.getuid()).pw_dir
        clone = os.path.join(home, "newcomer-clone")
        os.makedirs(os.path.join(fake_home, "newcomer-clone"), exist_ok=True)
        binds = [(fake_home, home), (nm.REPO, clone)]
        build = os.path.realpath(BUILD)
        if build_inside:
            os.makedirs(os.path.join(fake_home, "newcomer-build"), exist_ok=True)
            binds.append((build, os.path.join(home, "newcomer-build")))
            build = os.path.join(home, "newcomer-build")
        env = {k: v for k, v in os.environ.items() if not v.startswith(os.path.realpath(BUILD))}
        env.update({"PLOVER_BIN": os.path.join(build, "bin", "plover"),
                    "SOFTCSP_DIR": os.path.join(build, "standins", "softcsp"),
                    nm.LIBRARY_DIRS: "%s/standins:%s/bin" % (build, build),
                    "TANDRIL_TEST_WORKDIR": self.work, "PYTHONDONTWRITEBYTECODE": "1"})
        script, case = ROOT_HOST_CASE
        command = [sys.executable, os.path.join(clone, "tests", script), "-v", case]
        p = subprocess.run(nm.private_namespace(command, binds), env=env, cwd="/", capture_output=True, text=True,
                           timeout=600)
        return p.returncode, p.stdout + p.stderr

    def test_a_root_host_loads_the_test_libraries_of_a_clone_in_a_users_home(self):
        fake_home = os.path.join(self.work, "home")
        os.makedirs(fake_home)
        os.chown(fake_home, OTHER_USER, OTHER_USER)
        rc, out = self.run_case(fake_home, build_inside=False)
        self.assertEqual(rc, 0, out[-3000:])
        # The same build inside that home: its libraries are refused, which is why it goes elsewhere.
        rc, out = self.run_case(fake_home, build_inside=True)
        self.assertNotEqual(rc, 0, out[-3000:])
        self.assertIn("owned by another user", out)


if __name__ == "__main__":
    nm.main()

"""scripts/install.sh registers every built host, and only those, with the allowed origins given."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import nm  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "install.sh")
EXT_A = "bolbdlghandcjmdffeakgghcdfhgclpk"
EXT_B = "abcdefghijklmnopabcdefghijklmnop"

CHROMIUM_DIRS = [".config/google-chrome/NativeMessagingHosts", ".config/chromium/NativeMessagingHosts",
                 ".config/microsoft-edge/NativeMessagingHosts", ".config/yandex-browser/NativeMessagingHosts"]
FIREFOX_DIR = ".mozilla/native-messaging-hosts"


class InstallScript(unittest.TestCase):
    def setUp(self):
        self.work = nm.workdir("install-")
        self.home = os.path.join(self.work, "home")
        self.build = os.path.join(self.work, "build")
        os.makedirs(self.home)
        for rel in ["bin/larkspur", "bin/martenhost", "bin/libmarten.so", "bin32/wren32", "bin/libtandrilaudit.so",
                    "bin32/libtandrilaudit32.so"]:
            path = os.path.join(self.build, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(path, 0o755)

    def run_script(self, *args, prefix=None, cwd=None):
        env = dict(os.environ, HOME=self.home)
        return subprocess.run(["bash", SCRIPT, "--no-deps", "--no-build", "--user", "--build-dir", self.build,
                               "--prefix", prefix or os.path.join(self.work, "usr")] + list(args),
                              env=env, capture_output=True, text=True, timeout=300, cwd=cwd)

    def manifest(self, name="org.tandril.larkspur", folder=CHROMIUM_DIRS[1]):
        with open(os.path.join(self.home, folder, name + ".json")) as f:
            return json.load(f)

    def allowed(self, name="org.tandril.larkspur"):
        """What each manifest folder's manifest of the host allows ({folder: list}), None where
        there is none."""
        found = {}
        for folder, key in [(d, "allowed_origins") for d in CHROMIUM_DIRS] + [(FIREFOX_DIR, "allowed_extensions")]:
            try:
                found[folder] = self.manifest(name, folder)[key]
            except FileNotFoundError:
                found[folder] = None
        return found

    def test_without_an_extension_the_registration_in_place_is_kept(self):
        self.assertEqual(self.run_script("--extension-id", EXT_A).returncode, 0)
        before = self.manifest()
        for args in [[], ["--prefix", os.path.join(self.work, "other")]]:
            r = self.run_script(*args)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("--extension-id", r.stderr)
            self.assertEqual(self.manifest(), before)
        self.assertFalse(os.path.exists(os.path.join(self.work, "other")))

    def test_a_run_naming_one_family_keeps_the_others_registrations(self):
        chromium = lambda *ids: {d: ["chrome-extension://%s/" % i for i in ids] for d in CHROMIUM_DIRS}
        # Each run in turn, and what every folder allows after it.
        runs = [
            (["--firefox-id", "first@tandril.org"], dict({d: None for d in CHROMIUM_DIRS},
                                                         **{FIREFOX_DIR: ["first@tandril.org"]})),
            (["--extension-id", EXT_A], dict(chromium(EXT_A), **{FIREFOX_DIR: ["first@tandril.org"]})),
            (["--firefox-id", "second@tandril.org"], dict(chromium(EXT_A), **{FIREFOX_DIR: ["second@tandril.org"]})),
            (["--extension-id", EXT_B, "--firefox-id", "third@tandril.org"],
             dict(chromium(EXT_B), **{FIREFOX_DIR: ["third@tandril.org"]})),
        ]
        for args, expected in runs:
            with self.subTest(args=args):
                r = self.run_script(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                for name in ["org.tandril.larkspur", "org.tandril.martenhost"]:
                    self.assertEqual(self.allowed(name), expected)
        # The family not named gets the path of this run's hosts with its list kept.
        r = self.run_script("--extension-id", EXT_A, prefix=os.path.join(self.work, "moved"))
        self.assertEqual(r.returncode, 0, r.stderr)
        firefox = self.manifest(folder=FIREFOX_DIR)
        self.assertEqual((firefox["path"], firefox["allowed_extensions"]),
                         (os.path.join(self.work, "moved", "lib", "tandril", "larkspur"), ["third@tandril.org"]))

    def test_wren32_is_left_unregistered_where_the_kernel_cannot_start_it(self):
        # A file no kernel starts ("Exec format error"), as an i386 program is on a kernel without
        # 32-bit support.
        with open(os.path.join(self.build, "bin32", "wren32"), "wb") as f:
            f.write(b"\0\1\2 not a program the kernel knows\n")
        r = self.run_script("--extension-id", EXT_A)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("org.tandril.wren32 not registered: this kernel cannot start i386 programs", r.stderr)
        self.assertEqual(self.allowed("org.tandril.wren32"), {d: None for d in CHROMIUM_DIRS + [FIREFOX_DIR]})
        self.assertEqual(self.manifest()["allowed_origins"], ["chrome-extension://%s/" % EXT_A])

    def test_usage_lists_every_option(self):
        r = subprocess.run(["bash", SCRIPT, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        for option in ["--extension-id", "--origin", "--firefox-id", "--prefix", "--user", "--build-dir",
                       "--no-deps", "--no-build", "--help"]:
            self.assertIn(option, r.stdout)

    def test_an_option_without_its_value_is_named(self):
        for option in ["--extension-id", "--origin", "--firefox-id", "--prefix", "--build-dir"]:
            # The value left out, empty, or another option in its place.
            for args in [[option], [option, ""], [option, "--extension-id", EXT_A], [option, "--user"]]:
                with self.subTest(args=args):
                    r = self.run_script("--firefox-id", "a@b.org", *args)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn("install.sh: %s needs a value" % option, r.stderr)
                    self.assertNotIn("parameter null", r.stderr)

    def test_a_relative_prefix_is_the_callers_folder(self):
        caller = os.path.join(self.work, "caller")
        os.makedirs(caller)
        r = self.run_script("--extension-id", EXT_A, prefix="rel", cwd=caller)
        self.assertEqual(r.returncode, 0, r.stderr)
        target = os.path.join(caller, "rel", "lib", "tandril", "larkspur")
        self.assertEqual(self.manifest()["path"], target)
        self.assertTrue(os.path.isabs(self.manifest()["path"]))
        self.assertTrue(os.access(target, os.X_OK))
        self.assertFalse(os.path.exists(os.path.join(ROOT, "rel")), "nothing lands in the clone")

    def test_registers_built_hosts_for_every_browser(self):
        r = self.run_script("--extension-id", EXT_A, "--origin", "chrome-extension://%s/" % EXT_B,
                            "--firefox-id", "host-test@tandril.org")
        self.assertEqual(r.returncode, 0, r.stderr)
        libdir = os.path.join(self.work, "usr", "lib", "tandril")
        for name, binary in [("org.tandril.larkspur", "larkspur"), ("org.tandril.martenhost", "martenhost"),
                             ("org.tandril.wren32", "wren32")]:
            target = os.path.join(libdir, binary)
            self.assertTrue(os.stat(target).st_mode & stat.S_IXUSR)
            for d in CHROMIUM_DIRS:
                with open(os.path.join(self.home, d, name + ".json")) as f:
                    self.assertEqual(json.load(f), {
                        "name": name, "description": "Tandril native host " + binary, "path": target,
                        "type": "stdio",
                        "allowed_origins": ["chrome-extension://%s/" % EXT_A, "chrome-extension://%s/" % EXT_B]})
            with open(os.path.join(self.home, FIREFOX_DIR, name + ".json")) as f:
                m = json.load(f)
            self.assertEqual((m["path"], m["allowed_extensions"]), (target, ["host-test@tandril.org"]))
        self.assertTrue(os.path.exists(os.path.join(libdir, "libmarten.so")), "libmarten sits beside its host")
        # Each host's loader judge, which it names from its own folder and does not start without.
        for judge in ("libtandrilaudit.so", "libtandrilaudit32.so"):
            self.assertTrue(os.path.exists(os.path.join(libdir, judge)), judge)
        self.assertNotIn("is missing beside", r.stderr)
        for missing in ["org.tandril.plover", "org.tandril.wren64"]:
            self.assertFalse(os.path.exists(os.path.join(self.home, CHROMIUM_DIRS[0], missing + ".json")))

    def test_rejects_wildcards_and_malformed_ids(self):
        for args in [["--origin", "chrome-extension://*/"], ["--extension-id", "short"],
                     ["--firefox-id", "a b"], ["--bogus"]]:
            r = self.run_script(*args)
            self.assertEqual(r.returncode, 2, args)
        self.assertFalse(os.path.exists(os.path.join(self.home, CHROMIUM_DIRS[0])))


# A project shaped like the real one where install.sh touches it: the compiler cache picked up as
# the launcher, and every target install.sh builds.
SMALL_PROJECT = """cmake_minimum_required(VERSION 3.25)
project(small C)
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
file(WRITE ${CMAKE_BINARY_DIR}/main.c "int main(void) { return 0; }\\n")
foreach(host larkspur plover wren64 martenhost)
  add_executable(${host} ${CMAKE_BINARY_DIR}/main.c)
endforeach()
add_library(marten SHARED ${CMAKE_BINARY_DIR}/main.c)
add_custom_target(wren32)
"""
NOBODY = 65534


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ccache") and shutil.which("setpriv"),
                     "needs root to act as another user, ccache and setpriv")
class InstallAsUser(unittest.TestCase):
    """install.sh --user run by an account without root builds and registers the hosts, with the
    machine-wide compiler cache present and not the user's to write."""

    def test_unprivileged_build_and_registration(self):
        os.makedirs("/var/cache/tandril-ccache", exist_ok=True)
        work = tempfile.mkdtemp(prefix="install-user-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        src, home = os.path.join(work, "src"), os.path.join(work, "home")
        os.makedirs(src)
        shutil.copytree(os.path.dirname(SCRIPT), os.path.join(src, "scripts"))
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write(SMALL_PROJECT)
        os.makedirs(home)
        for d, _, files in os.walk(work):
            for name in [d] + [os.path.join(d, n) for n in files]:
                os.chown(name, NOBODY, NOBODY)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "USER": "nobody"}
        r = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                            "bash", os.path.join(src, "scripts", "install.sh"), "--user",
                            "--extension-id", EXT_A],
                           cwd=home, env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("ccache:", r.stdout + r.stderr)
        target = os.path.join(home, ".local", "lib", "tandril", "plover")
        self.assertEqual(os.stat(target).st_uid, NOBODY)
        with open(os.path.join(home, CHROMIUM_DIRS[1], "org.tandril.plover.json")) as f:
            self.assertEqual(json.load(f)["path"], target)

    def test_without_root_the_system_folders_are_not_tried(self):
        work = tempfile.mkdtemp(prefix="install-noroot-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        # A copy the other account can read wherever the clone lies (a home folder is closed to it).
        script = os.path.join(work, "scripts", "install.sh")
        shutil.copytree(os.path.dirname(SCRIPT), os.path.dirname(script))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "USER": "nobody"}
        r = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                            "bash", script, "--no-deps", "--no-build", "--extension-id", EXT_A],
                           cwd=work, env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("--user", r.stderr)
        self.assertNotIn("Permission denied", r.stderr)


if __name__ == "__main__":
    nm.main()

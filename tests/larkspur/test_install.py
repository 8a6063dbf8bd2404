"""scripts/install.sh registers every built host, and only those, with the allowed origins given."""

import json
import os
import stat
import subprocess
import sys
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
        for rel in ["bin/larkspur", "bin/martenhost", "bin/libmarten.so", "bin32/wren32"]:
            path = os.path.join(self.build, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(path, 0o755)

    def run_script(self, *args):
        env = dict(os.environ, HOME=self.home)
        return subprocess.run(["bash", SCRIPT, "--no-deps", "--no-build", "--user", "--build-dir", self.build,
                               "--prefix", os.path.join(self.work, "usr")] + list(args),
                              env=env, capture_output=True, text=True, timeout=300)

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
        for missing in ["org.tandril.plover", "org.tandril.wren64"]:
            self.assertFalse(os.path.exists(os.path.join(self.home, CHROMIUM_DIRS[0], missing + ".json")))

    def test_rejects_wildcards_and_malformed_ids(self):
        for args in [["--origin", "chrome-extension://*/"], ["--extension-id", "short"],
                     ["--firefox-id", "a b"], ["--bogus"]]:
            r = self.run_script(*args)
            self.assertEqual(r.returncode, 2, args)
        self.assertFalse(os.path.exists(os.path.join(self.home, CHROMIUM_DIRS[0])))


if __name__ == "__main__":
    unittest.main()

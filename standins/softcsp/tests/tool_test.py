#!/usr/bin/python3
"""The fixture tool as a program: its exit codes, and what it installs as
another process sees it."""
import os
import subprocess
import sys
import tempfile
import unittest

DIR = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("SOFTCSP_DIR", ".")
TOOL = os.path.join(DIR, "softcsp-tool")


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="softcsp-tool-")
        self.env = dict(os.environ, SOFTCSP_HOME=os.path.join(self.tmp.name, "home"))

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def tool(self, *args, env=None):
        return subprocess.run([TOOL, *args], capture_output=True, text=True, env=env or self.env)

    def openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    def test_usage_errors(self):
        for args in [(), ("frobnicate",), ("container", "--name"), ("container", "stray")]:
            self.assertEqual(self.tool(*args).returncode, 2, args)
        r = self.tool("container", "--name", "x", "--key", self.path("missing.pem"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("reading the key", r.stderr)
        with open(self.path("junk.pem"), "w") as f:
            f.write("not a certificate")
        self.assertEqual(self.tool("add-cert", "--store", "MY", "--cert", self.path("junk.pem")).returncode, 1)

    def test_install_and_list(self):
        self.openssl("req", "-x509", "-engine", "gost", "-newkey", "gost2012_512", "-pkeyopt", "paramset:A",
                     "-nodes", "-keyout", self.path("k.pem"), "-out", self.path("c.pem"),
                     "-subj", "/CN=Tool Fixture", "-days", "3")
        self.assertEqual(self.tool("list", "--store", "MY").stdout, "")
        env = dict(self.env, SOFTCSP_TOOL_PIN="4321")
        r = self.tool("container", "--name", "tool box", "--key", self.path("k.pem"), "--cert",
                      self.path("c.pem"), "--type", "81", "--spec", "signature", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.tool("add-cert", "--store", "my", "--cert", self.path("c.pem"), "--container", "tool box",
                      "--type", "81", "--spec", "signature")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = self.tool("list", "--store", "MY").stdout.splitlines()
        self.assertEqual(len(lines), 1)
        thumb, subject, key = lines[0].split("\t")
        self.assertEqual((subject, key), ("CN=Tool Fixture", "key"))
        der = subprocess.run(["openssl", "x509", "-in", self.path("c.pem"), "-outform", "DER"],
                             capture_output=True, check=True).stdout
        import hashlib
        self.assertEqual(thumb, hashlib.sha1(der).hexdigest())
        self.assertEqual(self.tool("containers", "--type", "81").stdout, "tool box\n")
        # A key that does not match its certificate is refused.
        self.openssl("genpkey", "-engine", "gost", "-algorithm", "gost2012_512", "-pkeyopt", "paramset:A",
                     "-out", self.path("other.pem"))
        r = self.tool("container", "--name", "mismatch", "--key", self.path("other.pem"), "--cert",
                      self.path("c.pem"), "--type", "81")
        self.assertEqual(r.returncode, 1)
        self.assertIn("0x80090015", r.stderr)
        self.assertEqual(self.tool("containers", "--type", "81").stdout, "tool box\n")


if __name__ == "__main__":
    unittest.main()

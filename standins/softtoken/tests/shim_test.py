#!/usr/bin/python3
"""The forwarding module over softhsm2: pkcs11-tool drives softhsm2 through it
(signatures checked by openssl), the vendor entry points the token layer needs
are there and answer CKR_FUNCTION_NOT_SUPPORTED, and only a trustworthy
softhsm2 library is loaded. Usage: shim_test.py SHIM [FUNCTIONS_INC]."""
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SHIM = sys.argv.pop(1)
FUNCTIONS = sys.argv.pop(1)
SO_PIN, PIN = "87654321", "12345678"
CKR_FUNCTION_NOT_SUPPORTED = 0x54


class ShimTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="softhsm-shim-")
        tokens = os.path.join(self.tmp.name, "tokens")
        os.mkdir(tokens)
        conf = os.path.join(self.tmp.name, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % tokens)
        self.env = dict(os.environ, SOFTHSM2_CONF=conf)
        self.env.pop("SOFTHSM_SHIM_LIBRARY", None)

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def tool(self, *args, check=True, env=None):
        r = subprocess.run(["pkcs11-tool", "--module", SHIM, *args], capture_output=True, text=True,
                           env=env or self.env, timeout=60)
        if check:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def test_softhsm_signs_through_the_shim(self):
        self.tool("--init-token", "--slot", "0", "--so-pin", SO_PIN, "--label", "shim")
        self.tool("--token-label", "shim", "--init-pin", "--so-pin", SO_PIN, "--pin", PIN)
        data = self.path("data")
        with open(data, "wb") as f:
            f.write(b"standard path data\n" * 10)
        digest = self.path("digest")
        subprocess.run(["openssl", "dgst", "-sha256", "-binary", "-out", digest, data], check=True)
        # RSA hashes on the token; ECDSA signs the digest openssl made
        cases = [("rsa:2048", "01", ["-m", "SHA256-RSA-PKCS", "-i", data],
                  ["openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", "{pub}", "-signature", "{sig}", data]),
                 ("EC:prime256v1", "02", ["-m", "ECDSA", "-i", digest, "--signature-format", "openssl"],
                  ["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", "{pub}", "-in", digest,
                   "-sigfile", "{sig}"])]
        for key_type, key_id, sign_args, verify in cases:
            with self.subTest(key_type=key_type):
                self.tool("--token-label", "shim", "--login", "--pin", PIN, "--keypairgen", "--key-type", key_type,
                          "--id", key_id, "--label", key_type)
                pub = self.path("pub%s.der" % key_id)
                self.tool("--token-label", "shim", "--read-object", "--type", "pubkey", "--id", key_id, "-o", pub)
                sig = self.path("sig%s" % key_id)
                self.tool("--token-label", "shim", "--login", "--pin", PIN, "--sign", "--id", key_id, "-o", sig,
                          *sign_args)
                argv = [a.format(pub=pub, sig=sig) for a in verify]
                r = subprocess.run(argv, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(sig, "r+b") as f:
                    raw = bytearray(f.read())
                    raw[-3] ^= 1
                    f.seek(0)
                    f.write(raw)
                self.assertNotEqual(subprocess.run(argv, capture_output=True).returncode, 0)

    def test_exports_and_vendor_entry_points(self):
        lib = ctypes.CDLL(SHIM)
        with open(FUNCTIONS) as f:
            names = re.findall(r"SOFTTOKEN_DECLARE\((C_\w+),", f.read())
        self.assertEqual(len(names), 68)
        for name in names:
            self.assertTrue(hasattr(lib, name), name)
        lib.C_EX_CreateCSR.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong,
                                       ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p,
                                       ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong]
        self.assertEqual(lib.C_EX_CreateCSR(1, 2, None, 0, None, None, 3, None, 0, None, 0),
                         CKR_FUNCTION_NOT_SUPPORTED)
        lib.C_EX_PKCS7Sign.argtypes = [ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                       ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p,
                                       ctypes.c_ulong, ctypes.c_ulong]
        self.assertEqual(lib.C_EX_PKCS7Sign(1, None, 0, 2, None, None, 3, None, 0, 4), CKR_FUNCTION_NOT_SUPPORTED)
        lib.C_EX_FreeBuffer.argtypes = [ctypes.c_void_p]
        self.assertEqual(lib.C_EX_FreeBuffer(None), CKR_FUNCTION_NOT_SUPPORTED)

    def test_refuses_an_untrustworthy_library(self):
        real = os.path.realpath("/usr/lib/softhsm/libsofthsm2.so")
        copy = self.path("libsofthsm2.so")
        shutil.copy(real, copy)
        os.chmod(copy, 0o664)
        for target in [copy, "relative/libsofthsm2.so", self.path("missing.so")]:
            env = dict(self.env, SOFTHSM_SHIM_LIBRARY=target)
            r = self.tool("--list-slots", check=False, env=env)
            self.assertNotEqual(r.returncode, 0, target)
        os.chmod(copy, 0o644)
        r = self.tool("--list-slots", env=dict(self.env, SOFTHSM_SHIM_LIBRARY=copy))
        self.assertIn("SoftHSM slot", r.stdout)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""The soft token as Debian's pkcs11-tool sees it: token set-up, PINs, GOST key
pairs, mechanisms, digests and signatures, every signature checked by openssl
with the gost engine. Usage: pkcs11_tool_test.py MODULE [unittest args]."""
import base64
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
from der import oid, tlv as der  # noqa: E402

MODULE = sys.argv.pop(1)
SO_PIN, PIN = "87654321", "12345678"

OID_KEY = {256: "1.2.643.7.1.1.1.1", 512: "1.2.643.7.1.1.1.2"}
MECH = {
    256: {"gen": "GOSTR3410-2012-256:A", "raw": "GOSTR3410", "hash_sign": "GOSTR3410-WITH-GOSTR3411-12-256",
          "hash": "GOSTR3411-12-256", "md": "md_gost12_256"},
    512: {"gen": "GOSTR3410-2012-512:A", "raw": "GOSTR3410_512", "hash_sign": "GOSTR3410-WITH-GOSTR3411-12-512",
          "hash": "GOSTR3411-12-512", "md": "md_gost12_512"},
}


def spki_pem(bits, param_oid_der, value):
    """SubjectPublicKeyInfo of a GOST 2012 key from its PKCS#11 attributes."""
    alg = der(0x30, oid(OID_KEY[bits]) + der(0x30, param_oid_der))
    spki = der(0x30, alg + der(0x03, b"\x00" + der(0x04, value)))
    b64 = base64.b64encode(spki).decode()
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return "-----BEGIN PUBLIC KEY-----\n" + "\n".join(lines) + "\n-----END PUBLIC KEY-----\n"


def read(path, n=-1):
    with open(path, "rb") as f:
        return f.read(n)


class Pkcs11ToolTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="softtoken-p11tool-")
        self.home = os.path.join(self.tmp.name, "home")
        self.env = dict(os.environ, SOFTTOKEN_HOME=self.home)
        for k in [k for k in self.env if k.startswith("SOFTTOKEN_") and k != "SOFTTOKEN_HOME"]:
            del self.env[k]

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def tool(self, *args, check=True):
        r = subprocess.run(["pkcs11-tool", "--module", MODULE, *args], capture_output=True, text=True,
                           env=self.env, timeout=60)
        if check:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def openssl(self, *args, check=True):
        r = subprocess.run(["openssl", *args], capture_output=True, env=self.env, timeout=60)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def init_token(self):
        self.tool("--init-token", "--so-pin", SO_PIN, "--label", "tandril test")
        self.tool("--init-pin", "--so-pin", SO_PIN, "--pin", PIN)

    def keypair(self, bits, key_id, pin=PIN):
        self.tool("--login", "--pin", pin, "--keypairgen", "--key-type", MECH[bits]["gen"],
                  "--label", "k%d" % bits, "--id", key_id)

    def public_keys(self):
        """{id: (params DER, value)} read from pkcs11-tool's object listing."""
        out = self.tool("--list-objects", "--type", "pubkey").stdout
        keys = {}
        for block in out.split("Public Key Object")[1:]:
            params = re.search(r"PARAMS OID:\s+([0-9a-f]+)", block).group(1)
            value = re.search(r"VALUE:\s+((?:[0-9a-f]+\s+)+)", block).group(1)
            key_id = re.search(r"\n\s+ID:\s+([0-9a-f]+)", block).group(1)
            keys[key_id] = (bytes.fromhex(params), bytes.fromhex("".join(value.split())))
        return keys

    def test_token_setup_and_mechanisms(self):
        r = self.tool("--list-slots")
        self.assertIn("uninitialized", r.stdout)
        self.init_token()
        r = self.tool("--list-slots")
        self.assertIn("token label        : tandril test", r.stdout)
        self.assertIn("token initialized, PIN initialized", r.stdout)
        mechs = self.tool("--list-mechanisms").stdout
        for name in ["GOSTR3410-KEY-PAIR-GEN", "GOSTR3410-512-KEY-PAIR-GEN", "GOSTR3410,", "GOSTR3410_512,",
                     "GOSTR3410-WITH-GOSTR3411-12-256", "GOSTR3410-WITH-GOSTR3411-12-512",
                     "GOSTR3411-12-256", "GOSTR3411-12-512"]:
            self.assertIn(name, mechs)
        # Re-initialising needs the SO PIN and wipes the token's objects.
        self.keypair(256, "01")
        r = self.tool("--init-token", "--so-pin", "00000000", "--label", "again", check=False)
        self.assertIn("CKR_PIN_INCORRECT", r.stderr + r.stdout)
        self.tool("--init-token", "--so-pin", SO_PIN, "--label", "again")
        self.assertNotIn("Public Key Object", self.tool("--list-objects").stdout)

    def test_keys_digests_and_signatures_verify_with_openssl(self):
        self.init_token()
        self.keypair(256, "01")
        self.keypair(512, "02")
        keys = self.public_keys()
        self.assertEqual(len(keys["01"][1]), 64)
        self.assertEqual(len(keys["02"][1]), 128)
        data = self.path("data.txt")
        with open(data, "wb") as f:
            f.write("signed text, подпись\n".encode() * 40)
        for bits, key_id in [(256, "01"), (512, "02")]:
            m = MECH[bits]
            with self.subTest(bits=bits):
                pub = self.path("pub%d.pem" % bits)
                with open(pub, "w") as f:
                    f.write(spki_pem(bits, *keys[key_id]))
                # digest on the token equals openssl's
                dgst = self.path("dgst%d" % bits)
                self.openssl("dgst", "-engine", "gost", "-" + m["md"], "-binary", "-out", dgst, data)
                out = self.path("tokdgst%d" % bits)
                self.tool("--hash", "-m", m["hash"], "-i", data, "-o", out)
                self.assertEqual(read(out), read(dgst))
                # hash-and-sign over the data
                sig = self.path("sig%d" % bits)
                self.tool("--login", "--pin", PIN, "--sign", "-m", m["hash_sign"], "--id", key_id,
                          "-i", data, "-o", sig)
                self.assertEqual(len(read(sig)), bits // 4)
                self.openssl("dgst", "-engine", "gost", "-" + m["md"], "-verify", pub, "-signature", sig, data)
                # raw signature over a digest made by openssl
                raw = self.path("raw%d" % bits)
                self.tool("--login", "--pin", PIN, "--sign", "-m", m["raw"], "--id", key_id, "-i", dgst, "-o", raw)
                self.openssl("pkeyutl", "-engine", "gost", "-verify", "-pubin", "-inkey", pub,
                             "-in", dgst, "-sigfile", raw)
                # the checks are real: a changed signature fails
                bad = bytearray(read(raw))
                bad[5] ^= 1
                with open(raw, "wb") as f:
                    f.write(bad)
                r = self.openssl("pkeyutl", "-engine", "gost", "-verify", "-pubin", "-inkey", pub,
                                 "-in", dgst, "-sigfile", raw, check=False)
                self.assertNotEqual(r.returncode, 0)
                # a raw mechanism refuses input that is not a digest of the key's size
                r = self.tool("--login", "--pin", PIN, "--sign", "-m", m["raw"], "--id", key_id,
                              "-i", data, "-o", raw, check=False)
                self.assertIn("CKR_DATA_LEN_RANGE", r.stderr + r.stdout)

    def test_keys_persist_sealed_and_stay_inside(self):
        self.init_token()
        self.keypair(256, "01")
        # the private key is found by a later process only after login
        self.assertNotIn("Private Key Object", self.tool("--list-objects").stdout)
        listing = self.tool("--login", "--pin", PIN, "--list-objects").stdout
        self.assertIn("Private Key Object; GOSTR3410-2012-256", listing)
        self.assertIn("sensitive, always sensitive, never extractable", listing)
        self.tool("--login", "--pin", PIN, "--read-object", "--type", "privkey", "--id", "01",
                  "-o", self.path("priv.der"), check=False)
        self.assertFalse(os.path.exists(self.path("priv.der")))
        for name in os.listdir(os.path.join(self.home, "slot0")):
            full = os.path.join(self.home, "slot0", name)
            self.assertEqual(stat.S_IMODE(os.stat(full).st_mode), 0o600, name)
            if name.startswith("obj-"):
                with open(full, "rb") as f:
                    content = f.read()
                # the public key's file names its label; the private key's file is sealed
                self.assertEqual(content[:1] == b"E", b"k256" not in content, name)
        sealed = [n for n in os.listdir(os.path.join(self.home, "slot0"))
                  if read(os.path.join(self.home, "slot0", n), 1) == b"E"]
        self.assertEqual(len(sealed), 1)

    def test_wrong_pin_locks_and_so_unlocks(self):
        self.init_token()
        for attempt in range(10):
            r = self.tool("--login", "--pin", "99999999", "--list-objects", check=False)
            self.assertIn("CKR_PIN_INCORRECT", r.stderr + r.stdout, attempt)
        r = self.tool("--login", "--pin", PIN, "--list-objects", check=False)
        self.assertIn("CKR_PIN_LOCKED", r.stderr + r.stdout)
        self.assertIn("user PIN locked", self.tool("--list-slots").stdout)
        self.tool("--init-pin", "--so-pin", SO_PIN, "--pin", "11112222")
        self.tool("--login", "--pin", "11112222", "--list-objects")
        # a PIN change keeps the keys readable under the new PIN only
        self.keypair(256, "01", pin="11112222")
        self.tool("--login", "--pin", "11112222", "--change-pin", "--new-pin", PIN)
        self.assertIn("Private Key Object", self.tool("--login", "--pin", PIN, "--list-objects").stdout)
        r = self.tool("--login", "--pin", "11112222", "--list-objects", check=False)
        self.assertIn("CKR_PIN_INCORRECT", r.stderr + r.stdout)


if __name__ == "__main__":
    unittest.main()

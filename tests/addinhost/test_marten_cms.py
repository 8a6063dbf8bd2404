"""libmarten's CMSSign and CMSVerifySign end to end: martenhost with the real libmarten.so, bound to the
soft provider, against a GOST PKI made by openssl. Every message the component makes is verified by
`openssl cms -verify` with the gost engine, and the component verifies messages openssl made."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import ahnm
from ahnm import blob, unblob
import der
import marten_pki
from marten_pki import KINDS, PIN, SERIALS, openssl

PKI = None
PKI_DIR = None
TEXT = "Документ для подписи: CMS, ГОСТ."


def setUpModule():
    global PKI, PKI_DIR
    PKI_DIR = ahnm.nm.workdir("marten-cms-pki-")
    PKI = marten_pki.Pki(PKI_DIR)
    PKI.chain_file(PKI_DIR)


def tearDownModule():
    shutil.rmtree(PKI_DIR, True)


class CmsSession(unittest.TestCase):
    home = None

    def setUp(self):
        self.m = marten_pki.MartenSession(self, self.home or PKI.home)
        self.assertEqual(self.m.bind(80)["type"], 3)

    def temp(self, name, data=None):
        path = os.path.join(tempfile.mkdtemp(dir=self.m.tmp), name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def sign(self, kind, data=TEXT, detached=False, inclusion=1, pin=""):
        r = self.m.call("CMSSign", data, PKI.b64(kind), pin, 0, detached, inclusion)
        self.assertEqual(r["type"], 3, r)
        self.assertEqual(self.m.errors(), [], r)
        return unblob(r["retVal"])

    def openssl_verify(self, message, content, detached, signer=None, cades=False):
        """The content openssl recovers (attached) after a successful verification."""
        args = ["cms", "-verify", "-engine", "gost", "-inform", "DER", "-in", self.temp("m.der", message),
                "-CAfile", PKI.path("ca.pem"), "-out", self.temp("out.bin")]
        if detached:
            args += ["-content", self.temp("content.bin", content), "-binary"]
        if signer:
            args += ["-certfile", PKI.path(signer + ".pem")]
        if cades:
            args.append("-cades")
        r = subprocess.run(["openssl", *args], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        with open(args[args.index("-out") + 1], "rb") as f:
            return f.read()

    def printed(self, message):
        return openssl("cms", "-cmsout", "-print", "-inform", "DER", "-in", self.temp("p.der", message),
                       "-engine", "gost").decode()


class Sign(CmsSession):
    # inclusion value -> certificates the message carries
    INCLUSION = {0x00: [], 0x01: ["leaf"], 0x10: [], 0x11: ["leaf", "intermediate", "root"],
                 0x13: ["leaf", "intermediate", "root"]}

    def test_every_kind_form_and_inclusion_verifies_with_openssl(self):
        data = TEXT.encode()
        for kind in KINDS:
            for detached in (False, True):
                for inclusion, carried in self.INCLUSION.items():
                    with self.subTest(kind=kind, detached=detached, inclusion=inclusion):
                        message = self.sign(kind, TEXT, detached, inclusion)
                        out = self.openssl_verify(message, data, detached, None if carried else kind)
                        if not detached:
                            self.assertEqual(out, data)
                        printed = self.printed(message)
                        self.assertEqual(printed.count("cert_info:"), len(carried))
                        self.assertEqual("eContent: <ABSENT>" in printed, detached)
                        subjects = re.findall(r"subject: .*CN=(.*)", printed)
                        names = {"leaf": "Leaf " + kind, "intermediate": "Tandril Test Intermediate",
                                 "root": "Tandril Test Root"}
                        self.assertEqual(subjects, [names[c] for c in carried])

    def test_bytes_are_signed_unchanged_and_the_ignored_integer_changes_nothing(self):
        data = bytes(range(256)) * 3
        message = self.sign("2012-512", blob(data), False, 1)
        self.assertEqual(self.openssl_verify(message, data, False), data)
        r = self.m.call("CMSSign", blob(data), PKI.b64("2012-512"), "", 12345, True, 1)
        self.openssl_verify(unblob(r["retVal"]), data, True)
        # The certificate may be given as DER bytes.
        r = self.m.call("CMSSign", TEXT, blob(PKI.der("2001")), "", 0, False, 1)
        self.assertEqual(self.openssl_verify(unblob(r["retVal"]), None, False), TEXT.encode())

    def test_errors_leave_no_message(self):
        cases = [
            # No data: the signer refuses before any provider call.
            (("", PKI.b64("2012-256")), "Method parameters corrupted"),
            # A certificate that is not in the "MY" store has no key to sign with.
            ((TEXT, PKI.b64("intermediate")), None),
        ]
        for (data, cert), text in cases:
            with self.subTest(text=text):
                r = self.m.call("CMSSign", data, cert, "", 0, False, 1)
                self.assertEqual(r["type"], 3, r)
                self.assertIn(r["retVal"], ({}, None), r)
                errors = self.m.errors()
                self.assertEqual(len(errors), 1, errors)
                if text:
                    self.assertIn(text, errors[0])


class SignWithPin(CmsSession):
    """Containers protected by a PIN, one per key kind: the message encoder signs on a key that has
    the PIN, with the signing-time and signing-certificate attributes that openssl checks as CAdES."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(dir=PKI_DIR)
        cls.home = PKI.copy_home(cls.folder)
        for kind, (_, ptype, _, _, _) in KINDS.items():
            name = "pin " + kind
            PKI.tool("container", "--name", name, "--key", PKI.path(kind + ".key"), "--cert",
                     PKI.path(kind + ".pem"), "--type", str(ptype), "--spec", "exchange", home=cls.home, pin=PIN)
            PKI.tool("add-cert", "--store", "MY", "--cert", PKI.path(kind + ".pem"), "--container", name,
                     "--type", str(ptype), "--spec", "exchange", home=cls.home)

    def test_cades_attributes_per_key_kind(self):
        for kind, (_, _, _, digest_oid, _) in KINDS.items():
            for detached in (False, True):
                with self.subTest(kind=kind, detached=detached):
                    message = self.sign(kind, TEXT, detached, 1, pin=PIN)
                    self.openssl_verify(message, TEXT.encode(), detached, cades=True)
                    printed = self.printed(message)
                    # The signer's digest follows the key.
                    self.assertRegex(printed, r"digestAlgorithm:\s*\n\s*algorithm: .*\(%s\)" % re.escape(digest_oid))
                    names = re.findall(r"object: (\S+) \(([\d.]+)\)\n\s*set:", printed)
                    self.assertEqual(sorted(oid for _, oid in names),
                                     sorted(["1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5",
                                             "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.16.2.47"]))
                    self.check_signing_certificate(message, kind)

    @unittest.skipUnless(os.path.exists(marten_pki.FAKETIME_LIB), "libfaketime is not installed")
    def test_no_clock_no_message(self):
        """A clock that reads before 1601 gives no signing time: the call fails and makes no message,
        instead of one signed at the first tick of 1601."""
        m = marten_pki.MartenSession(self, self.home, env={"LD_PRELOAD": marten_pki.FAKETIME_LIB,
                                                           "FAKETIME": "@1500-01-01 00:00:00"})
        self.assertEqual(m.bind(80)["type"], 3)
        r = m.call("CMSSign", TEXT, PKI.b64("2012-256"), PIN, 0, False, 1)
        self.assertIn(r["retVal"], ({}, None), r)
        errors = m.errors()
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("Fail to get system time", errors[0])

    def check_signing_certificate(self, message, kind):
        """certHash is the digest of the certificate's DER (GOST 2012-256, or the key's own digest where
        the provider has no 2012-256); issuerSerial holds the certificate's issuer Name and serial."""
        path = self.temp("m.der", message)
        lines = openssl("asn1parse", "-inform", "DER", "-in", path).decode().splitlines()
        at = next(i for i, l in enumerate(lines) if ":id-smime-aa-signingCertificateV2" in l)
        value_offset = int(lines[at + 2].split(":")[0])  # the SET's one element
        value = openssl("asn1parse", "-inform", "DER", "-in", path, "-offset", str(value_offset)).decode()
        cert_der = PKI.der(kind)
        md, name = ("md_gost94", "GOST R 34.11-94") if kind == "2001" else \
            ("md_gost12_256", "GOST R 34.11-2012 with 256 bit hash")
        digest = openssl("dgst", "-engine", "gost", "-" + md, "-binary", data=cert_der)
        self.assertRegex(value, r"prim: OBJECT\s+:%s\n.*\[HEX DUMP\]:%s\n" % (re.escape(name), digest.hex().upper()))
        serial = SERIALS[kind][2:] if SERIALS[kind].startswith("00") else SERIALS[kind]
        self.assertRegex(value, r"prim: INTEGER\s+:%s\n" % serial)
        # The issuer Name is the certificate's own issuer DER, byte for byte.
        issuer_der = openssl("x509", "-in", PKI.path(kind + ".pem"), "-noout", "-issuer", "-nameopt", "RFC2253")
        self.assertIn(b"Quoted", issuer_der)
        cert_lines = openssl("asn1parse", "-in", PKI.path(kind + ".pem")).decode().splitlines()
        issuer_at = [l for l in cert_lines if ":d=2 " in l and "cons: SEQUENCE" in l][1]  # after the signature algorithm
        start = int(issuer_at.split(":")[0])
        hl, ln = (int(x) for x in re.search(r"hl=\s*(\d+) l=\s*(\d+)", issuer_at).groups())
        issuer_bytes = cert_der[start:start + hl + ln]
        self.assertIn(issuer_bytes, message)
        dir_line = next(l for l in value.splitlines() if "cont [ 4 ]" in l)
        dir_start = value_offset + int(dir_line.split(":")[0])
        dhl = int(re.search(r"hl=\s*(\d+)", dir_line).group(1))
        self.assertEqual(message[dir_start + dhl:dir_start + dhl + len(issuer_bytes)], issuer_bytes)

    def tries_left(self, kind):
        folder = os.path.join(self.home, "containers", "cu", ("pin " + kind).encode().hex())
        with open(os.path.join(folder, "tries")) as f:
            return int(f.read())

    def test_wrong_or_missing_pin_is_presented_once(self):
        cert = PKI.b64("2012-256")
        for pin, tries in (("0000", 9), ("", 9), ("1111", 8)):
            with self.subTest(pin=pin):
                r = self.m.call("CMSSign", TEXT, cert, pin, 0, False, 1)
                self.assertIn(r["retVal"], ({}, None), r)
                self.assertTrue([e for e in self.m.errors() if e])
                # One attempt per wrong PIN: no second signer retried it.
                self.assertEqual(self.tries_left("2012-256"), tries)
        # The right PIN signs, here with the whole chain, and resets the count.
        message = self.sign("2012-256", pin=PIN, inclusion=0x11)
        self.openssl_verify(message, None, False, cades=True)
        self.assertEqual(self.printed(message).count("cert_info:"), 3)
        self.assertEqual(self.tries_left("2012-256"), 10)


class Verify(CmsSession):
    def openssl_sign(self, kinds, detached, data=TEXT.encode(), certs=True):
        args = ["cms", "-sign", "-engine", "gost", "-binary", "-outform", "DER", "-in",
                self.temp("data.bin", data)]
        for kind in kinds:
            args += ["-signer", PKI.path(kind + ".pem"), "-inkey", PKI.path(kind + ".key")]
        if not detached:
            args.append("-nodetach")
        if not certs:
            args.append("-nocerts")
        return openssl(*args)

    def verify(self, message, data, detached, ptype=80):
        r = self.m.call("CMSVerifySign", blob(message), detached, data, ptype, None)
        self.assertEqual(r["type"], 3, r)
        return r

    def test_openssl_messages_return_the_signer_certificate(self):
        for kinds in (["2012-256"], ["2001"], ["2012-512", "2012-256"]):
            for detached in (False, True):
                with self.subTest(kinds=kinds, detached=detached):
                    message = self.openssl_sign(kinds, detached)
                    r = self.verify(message, TEXT, detached)
                    self.assertIs(r["retVal"], True)
                    # Signer 0 is the first SignerInfo of the message's DER set.
                    first = re.search(r"serialNumber: (\S+)", self.printed(message).split("signerInfos:")[1])
                    serial = int(first.group(1), 0)
                    signer0 = next(k for k in kinds if int(SERIALS[k], 16) == serial)
                    self.assertEqual(unblob(r["params"][5]), PKI.der(signer0))
                    self.assertEqual(self.m.errors(), [])
        # The data may arrive as bytes.
        message = self.openssl_sign(["2012-256"], True, data=b"\x00\xff\x01")
        self.assertIs(self.verify(message, blob(b"\x00\xff\x01"), True)["retVal"], True)

    def test_component_messages_verify(self):
        for detached in (False, True):
            message = self.sign("2012-512", TEXT, detached, 0x11)
            r = self.verify(message, TEXT, detached)
            self.assertIs(r["retVal"], True)
            self.assertEqual(unblob(r["params"][5]), PKI.der("2012-512"))

    def test_changed_content_or_signature(self):
        message = self.openssl_sign(["2012-256"], False)
        # Attached content that differs from the data given.
        for data in (TEXT + ".", TEXT[:-1]):
            with self.subTest(data=data):
                r = self.verify(message, data, False)
                self.assertIn(r["retVal"], ({}, None))
                self.assertEqual(r["params"][5], {})
                self.assertEqual(self.m.errors(), ["Подпись не верна"])
                self.assertTrue(self.m.ext("GetLastError").endswith("Подпись не верна ( =-2146893818)."))
        # A changed signature value or detached data: the provider refuses.
        changed = bytearray(message)
        changed[-5] ^= 1
        r = self.verify(bytes(changed), TEXT, False)
        self.assertIn(r["retVal"], ({}, None))
        self.assertTrue([e for e in self.m.errors() if e])
        detached = self.openssl_sign(["2012-256"], True)
        r = self.verify(detached, TEXT + ".", True)
        self.assertIn(r["retVal"], ({}, None))
        self.assertTrue([e for e in self.m.errors() if e])
        self.assertEqual(r["params"][5], {})

    @staticmethod
    def broken_signer(message, index):
        """The message with one byte of signer `index`'s signature value changed (DER set order)."""
        _, start, _ = der.parse(message, 0)
        _, start, _ = der.parse(message, der.parse(message, start)[2])  # [0] after the content type
        _, start, end = der.parse(message, start)  # SignedData
        fields = []
        while start < end:
            fields.append(start)
            start = der.parse(message, start)[2]
        _, at, _ = der.parse(message, fields[-1])  # signerInfos
        for _ in range(index):
            at = der.parse(message, at)[2]
        _, at, end = der.parse(message, at)
        while der.parse(message, at)[0] != 0x04:  # the signature is the SignerInfo's first OCTET STRING
            at = der.parse(message, at)[2]
        _, value, value_end = der.parse(message, at)
        changed = bytearray(message)
        changed[(value + value_end) // 2] ^= 0x01
        return bytes(changed)

    def openssl_verifies(self, message, detached):
        args = ["openssl", "cms", "-verify", "-engine", "gost", "-inform", "DER", "-in", self.temp("m.der", message),
                "-CAfile", PKI.path("ca.pem"), "-out", self.temp("out.bin")]
        if detached:
            args += ["-content", self.temp("content.bin", TEXT.encode()), "-binary"]
        return subprocess.run(args, capture_output=True).returncode == 0

    def test_every_signer_must_verify(self):
        for detached in (False, True):
            message = self.openssl_sign(["2012-512", "2012-256"], detached)
            self.assertTrue(self.openssl_verifies(message, detached))
            for index in (1, 0):
                with self.subTest(detached=detached, broken=index):
                    broken = self.broken_signer(message, index)
                    self.assertFalse(self.openssl_verifies(broken, detached))
                    r = self.verify(broken, TEXT, detached)
                    self.assertIn(r["retVal"], ({}, None))
                    self.assertEqual(r["params"][5], {})
                    self.assertTrue([e for e in self.m.errors() if e])
            # Both intact: true, with the first signer's certificate.
            r = self.verify(message, TEXT, detached)
            self.assertIs(r["retVal"], True)
            first = re.search(r"serialNumber: (\S+)", self.printed(message).split("signerInfos:")[1])
            signer0 = next(k for k in ("2012-512", "2012-256") if int(SERIALS[k], 16) == int(first.group(1), 0))
            self.assertEqual(unblob(r["params"][5]), PKI.der(signer0))

    def test_signer_certificate_from_the_address_book(self):
        message = self.openssl_sign(["2012-256"], True, certs=False)
        r = self.verify(message, TEXT, True)
        self.assertIn(r["retVal"], ({}, None))
        self.assertTrue([e for e in self.m.errors() if e])
        home = PKI.copy_home(tempfile.mkdtemp(dir=PKI_DIR))
        self.addCleanup(shutil.rmtree, os.path.dirname(home), True)
        PKI.tool("add-cert", "--store", "AddressBook", "--cert", PKI.path("2012-256.pem"), home=home)
        m = marten_pki.MartenSession(self, home)
        m.bind(80)
        r = m.call("CMSVerifySign", blob(message), True, TEXT, 80, None)
        self.assertIs(r["retVal"], True, m.errors())
        self.assertEqual(unblob(r["params"][5]), PKI.der("2012-256"))


if __name__ == "__main__":
    ahnm.nm.main()

"""Byte texts a page hands the hosts are taken whole or refused, never used in part: the one table of
byte_text_table through every host that takes such texts, each answer checked against the strict
reading of the text; where the text is the data of a detached signature over P, against
`openssl cms -verify` over the bytes the text stands for as well.

- plover: checkSignatureBB and signBB take the table; every other byte slot refuses a text with
  its status 87 (invalid parameter).
- martenhost: CMSVerifySign with the data as a byte block; a refused block is the conversion error
  "Invalid arguments".
- wren64, wren32: the test add-in's Echo of a byte block: the bytes come back, or the conversion
  error.
- larkspur: FileStream.write: the bytes are written, or an error reply with nothing written.
"""
import base64
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "addinhost"))
import nm  # noqa: E402
from byte_text_table import P, TEXTS, b64, reference  # noqa: E402

INVALID_PARAMETER = 87


class Pki:
    """The GOST test PKI of the add-in tests (soft provider home included), made once per run, and
    a detached signature over P that openssl makes with the 2012-256 leaf."""

    base = None

    @classmethod
    def make(cls):
        import marten_pki
        cls.base = nm.workdir("byte-texts-")
        os.makedirs(os.path.join(cls.base, "pki"))
        cls.pki = marten_pki.Pki(os.path.join(cls.base, "pki"))
        cls.ca = cls.pki.chain_file(cls.base)
        cls.signature = cls.openssl_sign(P)
        return cls

    @classmethod
    def file(cls, name, data):
        path = os.path.join(cls.base, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    @classmethod
    def openssl_sign(cls, data):
        out = os.path.join(cls.base, "sig.p7s")
        r = subprocess.run(["openssl", "cms", "-sign", "-engine", "gost", "-binary", "-outform", "DER",
                            "-in", cls.file("data.bin", data), "-signer", cls.pki.path("2012-256.pem"),
                            "-inkey", cls.pki.path("2012-256.key"), "-certfile", cls.pki.path("intermediate.pem"),
                            "-out", out], capture_output=True)
        assert r.returncode == 0, r.stderr
        with open(out, "rb") as f:
            return f.read()

    @classmethod
    def openssl_verifies(cls, signature, content):
        """openssl's verdict on a detached signature over `content`."""
        r = subprocess.run(["openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER",
                            "-in", cls.file("check.p7s", signature), "-content", cls.file("check.bin", content),
                            "-CAfile", cls.ca, "-out", os.devnull], capture_output=True)
        return r.returncode == 0

    @classmethod
    def remove(cls):
        if cls.base:
            shutil.rmtree(cls.base, True)


class TableCase(unittest.TestCase):
    def each_text(self, check, skip=()):
        """check(name, text, expected bytes or None) for every text of the table."""
        for name, text in TEXTS:
            if name in skip:
                continue
            with self.subTest(text=name):
                check(name, text, reference(text))


class PkiCase(TableCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = Pki.make()

    @classmethod
    def tearDownClass(cls):
        Pki.remove()


class Plover(PkiCase):
    def setUp(self):
        sys.path.insert(0, os.path.join(HERE, "..", "plover"))
        import crypto_session
        self.work = nm.workdir("byte-texts-plover-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.s = crypto_session.Session(self, self.pki.pki.copy_home(self.work), permission=True)
        self.m = self.s.manager()["cls_id"]
        self.signer = {"cls_id": self.s.certificate(self.pki.pki, "2012-256")["cls_id"]}
        self.sig64 = b64(self.pki.signature)

    def path(self, name):
        return os.path.join(self.work, name)

    def test_checking_a_detached_signature_over_the_table(self):
        def check(name, text, data):
            reply = self.s.call(self.m, "checkSignatureBB", text, self.sig64, False)
            if data is None:
                self.assertEqual((reply["type"], reply.get("error_descr"), reply.get("error_num")),
                                 (11, "Runtime error", INVALID_PARAMETER), reply)
                return
            # Taken: the verdict is openssl's over the bytes the text stands for.
            valid = self.pki.openssl_verifies(self.pki.signature, data)
            self.assertEqual(valid, data == P)
            self.assertEqual(reply["type"], 3 if valid else 11, reply)
            if valid:
                self.assertEqual(reply["retVal"]["cls_name"], "CryptoCert")
        self.each_text(check)

    def test_signing_the_table(self):
        def check(name, text, data):
            reply = self.s.call(self.m, "signBB", text, self.signer, 0)
            if data is None:
                self.assertEqual((reply["type"], reply.get("error_num")), (11, INVALID_PARAMETER), reply)
                return
            self.assertEqual(reply["type"], 3, reply)
            signature = base64.b64decode("".join(reply["retVal"].split()))
            # What was signed is the whole text's bytes: openssl finds the signature over them.
            self.assertTrue(self.pki.openssl_verifies(signature, data))
        # An empty text is no data to sign (its own error, not the byte text's).
        self.each_text(check, skip=("empty",))

    def test_every_byte_slot_refuses_a_text_cut_by_a_space(self):
        bad = self.sig64 + " " + b64(b"extra")
        bad_data = b64(P) + " " + b64(b"extra")
        sig_file = Pki.file("slot.p7s", self.pki.signature)
        data_file = Pki.file("slot.bin", P)
        recipients = [self.signer]
        calls = [
            ("signBB", (bad_data, self.signer, 1)),
            ("signFB", (bad_data, self.path("out.p7s"), self.signer, 1)),
            ("checkSignatureBB", (bad_data, self.sig64, False)),
            ("checkSignatureBB", (b64(P), bad, False)),
            ("checkSignatureBF", (bad_data, sig_file, False)),
            ("checkSignatureFB", (data_file, bad, False)),
            ("checkSignatureB", (bad, False)),
            ("encryptBB", (bad_data, recipients)),
            ("encryptFB", (bad_data, self.path("out.p7m"), recipients)),
            ("decryptBB", (bad, None, "")),
            ("decryptFB", (bad, self.path("out.bin"), None, "")),
            ("getCertificatesB", (bad,)),
            ("enhanceSignatureBB", (bad, 2)),
            ("enhanceSignatureFB", (bad, self.path("out2.p7s"), 2)),
            ("addArchiveTimestampBB", (bad,)),
            ("getCryptoSignaturesContainerB", (bad,)),
            ("checkForDataInSignatureB", (bad,)),
            ("getDataFromSignatureBB", (bad,)),
            ("getDataFromSignatureFB", (bad, self.path("out3.bin"))),
        ]
        for method, params in calls:
            with self.subTest(method=method):
                reply = self.s.call(self.m, method, *params)
                self.assertEqual((reply["type"], reply.get("error_num")), (11, INVALID_PARAMETER), reply)
        # Nothing was written by the file forms.
        for name in ("out.p7s", "out.p7m", "out.bin", "out2.p7s", "out3.bin"):
            self.assertFalse(os.path.exists(self.path(name)), name)
        # The lookups by decoded bytes refuse too.
        store = self.s.value(self.m, "getCertStore", 1, 1)
        reply = self.s.call(store["cls_id"], "findCertByThumbprint", "AAAA AAAA")
        self.assertEqual((reply["type"], reply.get("error_num")), (11, INVALID_PARAMETER), reply)


class Martenhost(PkiCase):
    def test_verifying_a_detached_signature_over_the_table(self):
        import ahnm
        import marten_pki
        m = marten_pki.MartenSession(self, self.pki.pki.home)
        self.assertEqual(m.bind(80)["type"], 3)
        message = ahnm.blob(self.pki.signature)

        def check(name, text, data):
            reply = m.call("CMSVerifySign", message, True, ahnm.BLOB_MARKER + text, 80, None)
            if data is None:
                self.assertEqual((reply["type"], reply.get("error_descr")), (11, "Invalid arguments"), reply)
                return
            valid = self.pki.openssl_verifies(self.pki.signature, data)
            self.assertEqual(valid, data == P)
            self.assertEqual(reply["type"], 3, reply)
            self.assertIs(reply["retVal"] is True, valid, reply)
            m.errors()
        # The bare marker is a text, not a byte block (so "empty" is no byte text here).
        self.each_text(check, skip=("empty",))


class Wren(TableCase):
    def test_echo_of_the_table(self):
        import ahnm
        s = ahnm.Session(os.environ.get("ADDINHOST_UNDER_TEST", "wren64"))
        self.addCleanup(s.close)
        s.start()
        site = s.site("AddIn.Test.TestProbe")["cls_id"]

        def check(name, text, data):
            reply = s.call(site, "callExt", "Echo", ahnm.BLOB_MARKER + text)
            if data is None:
                self.assertEqual((reply["type"], reply.get("error_descr")), (11, "Invalid arguments"), reply)
                return
            self.assertEqual(reply["type"], 3, reply)
            self.assertEqual(ahnm.unblob(reply["retVal"]), data)
        self.each_text(check, skip=("empty",))
        # A long block is decoded inside the request's own memory: refused there too, and the
        # host goes on (the next long block comes back whole).
        big = bytes(range(256)) * 1024
        reply = s.call(site, "callExt", "Echo", ahnm.BLOB_MARKER + b64(big) + " " + b64(P))
        self.assertEqual((reply["type"], reply.get("error_descr")), (11, "Invalid arguments"), reply)
        reply = s.call(site, "callExt", "Echo", ahnm.blob(big + P))
        self.assertEqual(ahnm.unblob(reply["retVal"]), big + P)


class Larkspur(TableCase, nm.CallChecks, nm.DisplayTestCase):
    work_prefix = "byte-texts-larkspur-"

    def call(self, h, method, params, cls_id=0):
        return h.request({"type": 2, "cls_id": cls_id, "method": method, "params": params, "query_id": 7})

    def test_file_stream_writes_of_the_table(self):
        h = nm.Host(os.environ["LARKSPUR"], display=self.xvfb.display, env=self.host_env(), cwd=self.work)
        self.addCleanup(h.__exit__, None, None, None)
        self.start_root(h, "https://srv.example/app/ru_RU/", "ru")
        counter = [0]

        def check(name, text, data):
            counter[0] += 1
            path = os.path.join(self.work, "out%d.bin" % counter[0])
            desc = h.request({"type": 4, "create": "FileStream", "query_id": 3, "params": [0, path, 0, 3, 0],
                              "context": dict(nm.PERMISSION_CONTEXT)})
            self.assertEqual(desc["type"], 5, desc)
            sid = desc["cls_id"]
            reply = self.call(h, "write", [text], cls_id=sid)
            if data is None:
                self.assertEqual(reply["type"], 11, reply)
                self.assertEqual(reply.get("error_descr"), "Invalid plugin arguments", reply)
            else:
                self.assertEqual(reply["type"], 3, reply)
                self.assertEqual(reply["properties"]["positionLow"], len(data))
            self.call(h, "close", [], cls_id=sid)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data or b"")
        self.each_text(check)


if __name__ == "__main__":
    nm.main()

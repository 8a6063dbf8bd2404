"""Signing and checking through the shipped plover on the soft provider: every signature plover
makes is verified by openssl, every signature openssl makes is checked by plover."""
import base64
import os
import shutil
import unittest

from crypto_session import (DECLINED, CallFailed, Session, openssl, unbase64, verify_cms, cms_print,
                            ca_file, marten_pki, pnm)

def minor_faults(pid, thread=None):
    """Minor page faults of a process (or of one of its threads) so far: each is a fresh page of
    memory touched."""
    path = "/proc/%d/stat" % pid if thread is None else "/proc/%d/task/%d/stat" % (pid, thread)
    with open(path) as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


DATA = "Платёжное поручение № 7: 1 000 ₽\n".encode() * 3


class CryptoTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = pnm.nm.workdir("plover-crypto-")
        os.makedirs(os.path.join(cls.base, "pki"))
        cls.pki = marten_pki.Pki(os.path.join(cls.base, "pki"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, True)

    def setUp(self):
        self.work = pnm.nm.workdir("plover-case-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.home = self.pki.copy_home(self.work)

    def session(self, **kw):
        return Session(self, self.home, **kw)

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class Signing(CryptoTestCase):
    def setUp(self):
        super().setUp()
        self.s = self.session(permission=True)
        self.m = self.s.manager()["cls_id"]
        self.signer = self.s.certificate(self.pki, "2012-256")

    def test_signbb_verified_by_openssl(self):
        for sig_type in (0, 1):
            with self.subTest(sig_type=sig_type):
                b64 = self.s.value(self.m, "signBB", base64.b64encode(DATA).decode(),
                                   {"cls_id": self.signer["cls_id"]}, sig_type)
                der = unbase64(b64)
                self.assertEqual(verify_cms(self.pki, self.work, der, DATA), DATA)
                printed = cms_print(der)
                # Type 0 has no signed attributes; type 1 carries signing time and signing-certificate-v2.
                self.assertEqual("signingTime" in printed, sig_type == 1, printed[:2000])
                self.assertEqual("id-smime-aa-signingCertificateV2" in printed, sig_type == 1)

    def test_the_four_forms_and_attached_data(self):
        data64 = base64.b64encode(DATA).decode()
        signer = {"cls_id": self.signer["cls_id"]}
        src = self.write("doc.txt", DATA)
        out = {}
        out["BB"] = unbase64(self.s.value(self.m, "signBB", data64, signer, 1))
        out["BF"] = unbase64(self.s.value(self.m, "signBF", src, signer, 1))
        self.assertIsNone(self.s.value(self.m, "signFB", data64, self.path("fb.p7s"), signer, 1))
        out["FB"] = self.read("fb.p7s")
        self.assertIsNone(self.s.value(self.m, "signFF", src, self.path("ff.p7s"), signer, 1))
        out["FF"] = self.read("ff.p7s")
        for form, der in out.items():
            with self.subTest(form=form):
                self.assertEqual(verify_cms(self.pki, self.work, der, DATA), DATA)
        # IncludeData set with the call: the signature carries the content.
        der = unbase64(self.s.value(self.m, "signBB", data64, signer, 1, properties={"IncludeData": True}))
        self.assertEqual(verify_cms(self.pki, self.work, der), DATA)
        self.assertIs(self.s.value(self.m, "checkForDataInSignatureB", base64.b64encode(der).decode()), True)
        self.assertIs(self.s.value(self.m, "checkForDataInSignatureB", base64.b64encode(out["BB"]).decode()), False)
        self.assertEqual(unbase64(self.s.value(self.m, "getDataFromSignatureBB", base64.b64encode(der).decode())),
                         DATA)
        self.write("att.p7s", der)
        self.assertIsNone(self.s.value(self.m, "getDataFromSignatureFF", self.path("att.p7s"), self.path("att.out")))
        self.assertEqual(self.read("att.out"), DATA)

    def test_megabytes_in_chunked_replies(self):
        # The call reply repeats the request's parameters, so it goes out in chunk messages.
        data = os.urandom(3 * 1024 * 1024 + 5)
        self.s.query += 1
        self.s.h.send({"type": 2, "cls_id": self.m, "method": "signBB", "query_id": self.s.query,
                       "params": [base64.b64encode(data).decode(), {"cls_id": self.signer["cls_id"]}, 1]})
        reply, _, frames = self.s.h.message(120)
        self.assertGreater(len(frames), 1)
        self.assertEqual(reply["type"], 3)
        self.assertEqual(verify_cms(self.pki, self.work, unbase64(reply["retVal"]), data), data)

    def test_a_warm_large_request_takes_no_fresh_memory(self):
        # The memory of one 50 MiB request (its frame, decoded bytes and reply) is kept for the
        # next: mapped afresh, the decoded bytes alone took 12,800 new pages at every call. What
        # the first call leaves allocated for good can split the heap it freed, so
        # the second may still grow it; from then on the calls fit.
        data = os.urandom(50 << 20)
        text = base64.b64encode(data).decode()
        for _ in range(2):
            self.s.value(self.m, "signBB", text, self.signer, 1, timeout=300)
        before = minor_faults(self.s.h.proc.pid)
        signature = self.s.value(self.m, "signBB", text, self.signer, 1, timeout=300)
        self.assertLess(minor_faults(self.s.h.proc.pid) - before, 200)
        self.assertEqual(verify_cms(self.pki, self.work, unbase64(signature), data), data)

    @unittest.skipIf((os.cpu_count() or 1) < 2, "one processor: the host faults its pages in itself")
    def test_a_very_large_request_has_its_fresh_memory_faulted_in_by_other_threads(self):
        # A request this large gives its memory back after the call, so every call gets fresh
        # pages: 160 MB of frame and 120 MiB of decoded bytes (30,720 pages of 4 KiB), all faulted
        # in by the thread that reads, decodes and signs, one after the other. Other threads
        # share that now, the frame's pages while it is read.
        data = os.urandom(120 << 20)
        text = base64.b64encode(data).decode()
        self.s.value(self.m, "signBB", text, self.signer, 1, timeout=300)
        pid = self.s.h.proc.pid
        before = minor_faults(pid, thread=pid), minor_faults(pid)
        signature = self.s.value(self.m, "signBB", text, self.signer, 1, timeout=300)
        reader, everyone = minor_faults(pid, thread=pid) - before[0], minor_faults(pid) - before[1]
        # It faults in its own share of the decoded bytes (a half on two processors, a quarter on
        # four or more) and nearly none of the frame.
        self.assertLess(reader, 30720 * 6 // 10)
        # The pages are still fresh ones, only faulted elsewhere: the memory did go back.
        self.assertGreater(everyone, 30720)
        self.assertEqual(verify_cms(self.pki, self.work, unbase64(signature), data), data)

    def test_signer_choice_and_refused_types(self):
        data64 = base64.b64encode(DATA).decode()
        signer = {"cls_id": self.signer["cls_id"]}
        for bad in (5, 4, -1, 11):
            self.assertEqual(self.s.error(self.m, "signBB", data64, signer, bad), ("Runtime error", 0xFFF12FE6))
        # The enhanced types need timestamp servers, and none are set.
        for enhanced in (2, 3, 8, 10):
            self.assertEqual(self.s.error(self.m, "signBB", data64, signer, enhanced), ("Runtime error", 0xFFF12FE7))
        # Several certificates in the personal stores: no signer given is refused, null too.
        for absent in ((), (None,)):
            params = (data64,) + (absent or (None,)) + (1,)
            self.assertEqual(self.s.error(self.m, "signBB", *params), ("Runtime error", 0x80092FEA))


class Checking(CryptoTestCase):
    """Signatures openssl makes, checked by plover; the signer comes back as a certificate object."""

    def setUp(self):
        super().setUp()
        self.s = self.session(permission=True)
        self.m = self.s.manager()["cls_id"]
        self.data = self.write("data.bin", DATA)

    def openssl_sign(self, name, attached=False, kind="2012-256"):
        args = ["cms", "-sign", "-engine", "gost", "-binary", "-outform", "DER", "-in", self.data,
                "-signer", self.pki.path(kind + ".pem"), "-inkey", self.pki.path(kind + ".key"),
                "-certfile", self.pki.path("intermediate.pem"), "-out", self.path(name)]
        if attached:
            args.append("-nodetach")
        openssl(*args)
        return self.read(name)

    def thumbprint(self, kind):
        import hashlib
        return base64.b64encode(hashlib.sha1(self.pki.der(kind)).digest()).decode()

    def test_every_form_names_the_signer(self):
        detached = self.openssl_sign("d.p7s")
        attached = self.openssl_sign("a.p7s", attached=True, kind="2012-512")
        d64, a64, data64 = (base64.b64encode(x).decode() for x in (detached, attached, DATA))
        cases = [
            ("checkSignatureBB", (data64, d64, False), "2012-256"),
            ("checkSignatureFB", (self.data, d64, False), "2012-256"),
            ("checkSignatureBF", (data64, self.path("d.p7s"), False), "2012-256"),
            ("checkSignatureFF", (self.data, self.path("d.p7s"), False), "2012-256"),
            ("checkSignatureB", (a64, False), "2012-512"),
            ("checkSignatureF", (self.path("a.p7s"), False), "2012-512"),
        ]
        for method, params, kind in cases:
            with self.subTest(method=method):
                signer = self.s.value(self.m, method, *params)
                self.assertEqual(signer["cls_name"], "CryptoCert")
                self.assertEqual(signer["properties"]["Thumbprint"], self.thumbprint(kind))

    def test_a_changed_byte_fails(self):
        detached = self.openssl_sign("d.p7s")
        d64 = base64.b64encode(detached).decode()
        changed = base64.b64encode(DATA[:-1] + b"!").decode()
        text, num = self.s.error(self.m, "checkSignatureBB", changed, d64, False)
        self.assertEqual(text, "Runtime error")
        self.assertNotEqual(num, 0)
        # Garbage for a signature is a failure too, never a signer.
        self.assertEqual(self.s.error(self.m, "checkSignatureB", "AAAA", False)[0], "Runtime error")

    def test_signex_placeholder_and_checksignatureex(self):
        head, tail = b"%PDF-1.7 head part\n", b"\ntail part %%EOF\n"
        hole = 8192
        self.write("doc.pdf", head + b"<" + b" " * hole + b">" + tail)
        start2 = len(head) + hole + 2
        signer = self.s.certificate(self.pki, "2012-256")
        self.assertIsNone(self.s.value(self.m, "signEx", self.path("doc.pdf"), 0, len(head) + 1, start2 - 1,
                                       len(tail) + 1, len(head) + 1, {"cls_id": signer["cls_id"]}))
        after = self.read("doc.pdf")
        self.assertEqual(len(after), len(head) + hole + 2 + len(tail))
        self.assertEqual(after[:len(head) + 1], head + b"<")
        self.assertEqual(after[start2 - 1:], b">" + tail)
        hex_text = after[len(head) + 1:start2 - 1].rstrip(b" ")
        self.assertRegex(hex_text.decode(), "^[0-9a-f]+$")
        der = bytes.fromhex(hex_text.decode())
        signed = after[:len(head) + 1] + after[start2 - 1:]
        self.assertEqual(verify_cms(self.pki, self.work, der, signed), signed)
        element = {"startBlock1": 0, "lengthBlock1": len(head) + 1, "startBlock2": start2 - 1,
                   "lengthBlock2": len(tail) + 1, "sign": base64.b64encode(der).decode()}
        signers = self.s.value(self.m, "checkSignatureEx", self.path("doc.pdf"), [element, element])
        self.assertEqual([x["properties"]["Thumbprint"] for x in signers], [self.thumbprint("2012-256")] * 2)
        self.assertEqual(self.s.value(self.m, "checkSignatureEx", self.path("doc.pdf"), []), [])
        # A second signature that does not cover the blocks fails the whole call.
        bad = dict(element, lengthBlock2=len(tail))
        self.assertEqual(self.s.error(self.m, "checkSignatureEx", self.path("doc.pdf"), [element, bad])[0],
                         "Runtime error")
        # Every element is checked: a string among them is refused, not skipped.
        for hostile in (["x"], [element, 5], [dict(element, startBlock1=-1)], [dict(element, sign=7)]):
            self.assertEqual(self.s.error(self.m, "checkSignatureEx", self.path("doc.pdf"), hostile),
                             ("Invalid arguments", 0), hostile)
        self.assertEqual(self.s.error(self.m, "signEx", self.path("doc.pdf"), 0, -5, 0, 0, 0,
                                      {"cls_id": signer["cls_id"]}), ("Invalid arguments", 0))


if __name__ == "__main__":
    unittest.main()

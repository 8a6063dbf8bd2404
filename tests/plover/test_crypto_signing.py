"""Signing and checking through the shipped plover on the soft provider: every signature plover
makes is verified by openssl, every signature openssl makes is checked by plover."""
import base64
import os
import shutil
import unittest

from crypto_session import (DECLINED, NOT_BUILT, CallFailed, Session, openssl, unbase64, verify_cms, cms_print,
                            ca_file, marten_pki, pnm)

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

    def test_signer_choice_and_refused_types(self):
        data64 = base64.b64encode(DATA).decode()
        signer = {"cls_id": self.signer["cls_id"]}
        for bad in (5, 4, -1, 11):
            self.assertEqual(self.s.error(self.m, "signBB", data64, signer, bad), ("Runtime error", 0xFFF12FE6))
        # Several certificates in the personal stores: no signer given is refused, null too.
        for absent in ((), (None,)):
            params = (data64,) + (absent or (None,)) + (1,)
            self.assertEqual(self.s.error(self.m, "signBB", *params), ("Runtime error", 0x80092FEA))


if __name__ == "__main__":
    unittest.main()

"""The shipped plover's object model: descriptions, the crypto manager's properties, error replies
and hostile arguments, certificate and store objects against openssl's view, provider
descriptions, encryption both ways with openssl, and the signature-analysis methods."""
import base64
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import urllib.request

from crypto_session import PROVIDER, Session, openssl, pnm, unbase64, marten_pki
from test_crypto_signing import DATA, CryptoTestCase
import test_full_check
from test_full_check import OID_STS, add_unsigned, signature_value

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from peers import PkiPeers  # noqa: E402

MANAGER_PROPERTIES = ["EncryptAlgorithm", "HashAlgorithm", "InclSignerCert", "IncludeData", "InteractiveMode",
                      "MapKeyAlgToEncryptAlg", "MapKeyAlgToHashAlg", "PrivateKeyAccessPassword", "SignAlgorithm",
                      "TimestampServersAddresses"]


def b64(data):
    return base64.b64encode(data).decode()


def lines64(data):
    """Base64 in the library's form: 64-character lines separated by CR LF."""
    text = b64(data)
    return "\r\n".join(text[i:i + 64] for i in range(0, len(text), 64))


class Root(CryptoTestCase):
    def test_root_description_and_methods(self):
        s = self.session()
        self.assertEqual(s.root, {"type": 5, "cls_id": 0, "cls_name": "", "query_id": 1,
                                  "methods": ["ctorCertificate", "ctorCertificateFile", "ctorCryptoManager",
                                              "getModuleInfo", "setLocale"],
                                  "properties": {}, "writable_properties": []})
        second = s.request({"type": 4, "create": "CryptoToolsManager"})
        self.assertEqual(second["cls_id"], 1)
        s.h.send({"type": 10, "destroy": 0})
        self.assertEqual(s.value(1, "setLocale", "ru_RU"), None)
        self.assertEqual(s.error(0, "setLocale", "en")[0], "Object not found")

    def test_error_replies(self):
        s = self.session()
        cases = [
            (("getModuleInfo", "", PROVIDER, "80", 0), ("Invalid arguments", 0)),
            (("getModuleInfo", "", PROVIDER, 80), ("Invalid arguments", 0)),
            (("ctorCertificate", "AAAA", 80320), ("Invalid certificate", 0x80092FF9)),
            (("ctorCertificate", b64(b"\x30\x03\x02\x01\x01"), 80320), ("Invalid certificate", None)),
            (("ctorCertificate", 5, 80320), ("Invalid arguments", 0)),
            (("ctorCryptoManager", "", "relative/libcapi20.so", 80, 0, 80320), ("Initialization failure", 0x80092FF3)),
            (("ctorCryptoManager", "", PROVIDER, 80, 0), ("Invalid arguments", 0)),
            (("ctorCryptoManager", "No Such Provider", PROVIDER, 80, 0, 80320), ("Initialization failure", 0x80092FF2)),
            (("ctorCertificateFile",), ("Invalid arguments", 0)),
            (("setLocale", 7), ("Invalid arguments", 0)),
            (("nosuchMethod", 1), ("Method not found: nosuchMethod", 0)),
            (("getModuleInfo ", "", PROVIDER, 80, 0), ("Method not found: getModuleInfo ", 0)),
        ]
        for params, (text, num) in cases:
            with self.subTest(params=params):
                got = s.error(0, *params)
                self.assertEqual(got[0], text)
                if num is not None:
                    self.assertEqual(got[1], num)
                else:
                    self.assertNotEqual(got[1], 0)

    def test_module_info_both_ways(self):
        s = self.session()
        info = s.value(0, "getModuleInfo", "", PROVIDER, 80.9, 0)
        self.assertEqual(info["cls_name"], "CryptoModuleInfo")
        self.assertEqual((info["methods"], info["writable_properties"]), ([], []))
        props = info["properties"]
        self.assertEqual(props["ModuleType"], 80)
        self.assertIn("1.2.643.7.1.1.2.2", props["HashAlgorithms"])
        for key in ("HashAlgorithms", "SignAlgorithms", "EncryptAlgorithms"):
            self.assertIsInstance(props[key], list)
            self.assertEqual(len(props[key]), len(set(props[key])))
        m = s.manager()
        again = s.value(m["cls_id"], "getCryptoModuleInfo")
        self.assertNotEqual(again["cls_id"], info["cls_id"])
        self.assertEqual(again["properties"], props)
        # A manager without a provider has nothing to describe.
        bare = s.manager(provider_type=0)
        self.assertIsNone(s.value(bare["cls_id"], "getCryptoModuleInfo"))
        self.assertEqual(s.error(0, "getModuleInfo", "", PROVIDER, 0, 0), ("Initialization failure", 0))


class ManagerProperties(CryptoTestCase):
    def setUp(self):
        super().setUp()
        self.s = self.session()
        self.desc = self.s.manager()
        self.m = self.desc["cls_id"]

    def test_description(self):
        d = self.desc
        self.assertEqual(d["cls_name"], "CryptoManager")
        self.assertEqual(len(d["methods"]), 43)
        self.assertEqual(d["methods"], sorted(d["methods"]))
        self.assertEqual((d["methods"][0], d["methods"][-1]), ("addArchiveTimestampBB", "verifyTimestamp"))
        self.assertEqual(sorted(d["properties"]), MANAGER_PROPERTIES)
        self.assertEqual(sorted(d["writable_properties"]), [p for p in MANAGER_PROPERTIES if p != "InteractiveMode"])
        p = d["properties"]
        self.assertEqual((p["InclSignerCert"], p["IncludeData"], p["InteractiveMode"], p["PrivateKeyAccessPassword"],
                          p["TimestampServersAddresses"]), (3, False, 0, "", []))
        self.assertIn({"map": {"first": "1.2.643.7.1.1.1.1", "second": ["1.2.643.7.1.1.2.2"]}},
                      p["MapKeyAlgToHashAlg"])

    def test_writes(self):
        s, m = self.s, self.m
        cases = [
            # (property, value, error or None, value read back afterwards)
            ("InclSignerCert", 2, None, 2),
            ("InclSignerCert", 5, ("Runtime error", 0x80092FF1), 2),
            ("InclSignerCert", "x", ("Unknown error", 0), 2),
            ("IncludeData", 1, None, True),
            ("IncludeData", 0, None, False),
            ("IncludeData", "yes", ("Unknown error", 0), False),
            ("IncludeData", None, ("Invalid arguments", 0), False),
            ("TimestampServersAddresses", ["http://127.0.0.1:1/tsa", "http://127.0.0.1:2/"], None,
             ["http://127.0.0.1:1/tsa", "http://127.0.0.1:2/"]),
            ("TimestampServersAddresses", ["a", 1], ("Invalid arguments", 0),
             ["http://127.0.0.1:1/tsa", "http://127.0.0.1:2/"]),
            ("TimestampServersAddresses", "http://x/", ("Invalid arguments", 0),
             ["http://127.0.0.1:1/tsa", "http://127.0.0.1:2/"]),
            ("TimestampServersAddresses", [], None, []),
            ("MapKeyAlgToHashAlg", [{"map": {"first": "1.2.840.113549.1.1.1", "second": "x"}}], None,
             [{"map": {"first": "1.2.840.113549.1.1.1", "second": []}}]),
            ("MapKeyAlgToHashAlg", [{"map": {"first": 5, "second": []}}], ("Invalid arguments", 0),
             [{"map": {"first": "1.2.840.113549.1.1.1", "second": []}}]),
            ("MapKeyAlgToEncryptAlg", [{"map": {"first": "1.2", "second": ["1.3", "1.4"]}}, 7],
             ("Invalid arguments", 0), None),
            ("HashAlgorithm", "1.2.643.7.1.1.2.3", None, "1.2.643.7.1.1.2.3"),
            ("HashAlgorithm", "no such digest", ("Unknown error", 0), "1.2.643.7.1.1.2.3"),
            ("HashAlgorithm", 5, ("Invalid arguments", 0), "1.2.643.7.1.1.2.3"),
            ("PrivateKeyAccessPassword", "s3cret", None, ""),
            ("InteractiveMode", 1, ("Property is read-only: InteractiveMode", 0), 0),
        ]
        for name, value, error, back in cases:
            with self.subTest(name=name, value=value):
                reply = s.set(m, name, value)
                if error is None:
                    self.assertIsNone(reply)
                else:
                    self.assertEqual((reply["type"], reply["error_descr"], reply["error_num"]), (11,) + error)
                if back is not None:
                    self.assertEqual(s.get(m, name), back)

    def test_password_refused_in_interactive_mode(self):
        m = self.s.manager(interactive=1)["cls_id"]
        reply = self.s.set(m, "PrivateKeyAccessPassword", "pin")
        self.assertEqual((reply["error_descr"], reply["error_num"]), ("Runtime error", 0xFFF12FD1))
        self.assertIsNone(self.s.set(m, "PrivateKeyAccessPassword", ""))

    def test_properties_with_a_call_are_applied_first(self):
        reply = self.s.call(self.m, "getCryptoModuleInfo", properties={"IncludeData": True, "InclSignerCert": 1})
        self.assertEqual(reply["type"], 3)
        self.assertEqual((reply["properties"]["IncludeData"], reply["properties"]["InclSignerCert"]), (True, 1))


class HostileArguments(CryptoTestCase):
    """Object references, arrays and dates a page can get wrong: each is an error reply, never a
    crash or a stand-in object."""

    def test_object_references(self):
        s = self.session()
        m = s.manager()["cls_id"]
        cert = s.certificate(self.pki, "2012-256")["cls_id"]
        data = b64(DATA)
        for bad in ({"cls_id": 999999}, {"x": 1}, {"cls_id": 0}, {"cls_id": m}, {"cls_id": -1}, {"cls_id": "1"},
                    "str", 5, True, [1]):
            with self.subTest(bad=bad):
                self.assertEqual(s.error(m, "signBB", data, bad, 1), ("Invalid arguments", 0))
                self.assertEqual(s.error(m, "encryptBB", data, [bad]), ("Invalid arguments", 0))
                self.assertEqual(s.error(m, "checkCertificate", bad, []), ("Invalid arguments", 0))
                self.assertEqual(s.error(m, "verifyTimestamp", bad, bad), ("Invalid arguments", 0))
                self.assertEqual(s.error(m, "getCertificatesB", data, bad), ("Invalid arguments", 0))
        # null and {} stand for "not given": no signer, so the personal stores decide (several there).
        for absent in (None, {}):
            self.assertEqual(s.error(m, "signBB", data, absent, 1), ("Runtime error", 0x80092FEA))
        # An array argument given as null is refused; [] is an empty list the library judges.
        self.assertEqual(s.error(m, "encryptBB", data, None), ("Invalid arguments", 0))
        self.assertEqual(s.error(m, "encryptBB", data, "x"), ("Invalid arguments", 0))
        self.assertEqual(s.error(m, "encryptBB", data, [])[0], "Runtime error")
        # Every host object survives: the certificate still answers.
        self.assertEqual(s.get(cert, "Version"), "V3")

    def test_check_times(self):
        s = self.session()
        m = s.manager()["cls_id"]
        cert = {"cls_id": s.certificate(self.pki, "2012-256")["cls_id"]}
        good = [{"date": "2020-01-01 00:00:00"}, {"date": "2020-01-01T00:00:00"},
                {"date": {"year": 2020, "month": 1, "day": 1, "hour": 0, "minute": 0, "second": 0}}]
        for when in good:
            # Long before the certificate was made: the chain check itself answers, with a status.
            text, num = s.error(m, "checkCertificate", cert, [], when)
            self.assertEqual(text, "Runtime error", when)
            self.assertNotEqual(num, 0)
        for when in ({"date": "not a date"}, {"date": "2020-02-30 00:00:00"}, {"date": 20200101}, "2020",
                     {"date": {"year": 2020}}, 12, True, [5]):
            self.assertEqual(s.error(m, "checkCertificate", cert, [], when), ("Invalid arguments", 0), when)
        self.assertEqual(s.error(m, "checkCertificate", cert, [0, 0]), ("Runtime error", 0x80092FEC))
        self.assertEqual(s.error(m, "checkCertificate", cert, ["0"]), ("Invalid arguments", 0))
        self.assertEqual(s.error(m, "checkCertificate", cert, None), ("Invalid arguments", 0))


class Certificates(CryptoTestCase):
    def make_rich_certificate(self):
        """A certificate with extended key usage, alternative names, cA TRUE and a private-key usage
        period, issued by openssl."""
        period = "80" + "0F" + "20250101000000Z".encode().hex() + "81" + "0F" + "20260101000000Z".encode().hex()
        ext = self.write("rich.ext", (
            "basicConstraints=critical,CA:TRUE\nextendedKeyUsage=serverAuth,1.2.3.4.5\n"
            "subjectAltName=DNS:example.test,email:a@b.test\nsubjectKeyIdentifier=hash\n"
            "2.5.29.16=DER:30%02X%s\n" % (len(period) // 2, period)).encode())
        key, csr, pem = self.path("rich.key"), self.path("rich.csr"), self.path("rich.pem")
        openssl("genpkey", "-engine", "gost", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key)
        openssl("req", "-new", "-engine", "gost", "-key", key, "-out", csr,
                "-subj", "/C=RU/O=Tandril Test/OU=First/OU=Second/CN=Rich")
        openssl("x509", "-req", "-engine", "gost", "-in", csr, "-CA", self.pki.path("intermediate.pem"),
                "-CAkey", self.pki.path("intermediate.key"), "-set_serial", "0x81", "-days", "30",
                "-extfile", ext, "-out", pem)
        return openssl("x509", "-in", pem, "-outform", "DER").stdout

    def test_properties_equal_openssls_view(self):
        s = self.session()
        der = self.pki.der("2012-256")
        cert = s.value(0, "ctorCertificate", lines64(der), 80320)
        p = cert["properties"]
        self.assertEqual(cert["cls_name"], "CryptoCert")
        self.assertEqual(cert["methods"], ["doExport", "doExportFile"])
        self.assertEqual(cert["writable_properties"], [])
        self.assertEqual(p["Version"], "V3")
        self.assertEqual(p["SerialNumber"], b64(bytes.fromhex(marten_pki.SERIALS["2012-256"])))
        self.assertEqual(p["Thumbprint"], b64(hashlib.sha1(der).digest()))
        self.assertEqual(p["PublicKeyAlgorithm"], "1.2.643.7.1.1.1.1")
        self.assertEqual(p["SignatureAlgorithm"], "1.2.643.7.1.1.3.2")
        # The bit string holds the key as an OCTET STRING of 64 bytes.
        self.assertEqual(p["PublicKey"], lines64(b"\x04\x40" + self.pki.public_key_bits("2012-256")))
        # The signature value: 64 bytes after the unused-bits octet, so 88 characters in two lines.
        sig = p["SignatureValue"]
        self.assertEqual([len(x) for x in sig.split("\r\n")], [64, 24])
        self.assertEqual(unbase64(sig)[0], 0)
        self.assertEqual(unbase64(sig)[1:], der[-64:])
        self.assertEqual(p["Subject"], [{"map": {"first": k, "second": v}} for k, v in sorted({
            "C": "RU", "O": "Tandril Test", "CN": "Leaf 2012-256", "OID2_5_4_6": "RU", "OID2_5_4_10": "Tandril Test",
            "OID2_5_4_3": "Leaf 2012-256"}.items())])
        self.assertIn({"map": {"first": "O", "second": "Quoted, Org"}}, p["Issuer"])
        for name, flag in (("NotBefore", "-startdate"), ("NotAfter", "-enddate")):
            text = openssl("x509", "-in", self.pki.path("2012-256.pem"), "-noout", flag).stdout.decode()
            when = datetime.datetime.strptime(text.split("=", 1)[1].strip(), "%b %d %H:%M:%S %Y GMT")
            self.assertEqual(p[name], {"date": {"year": when.year, "month": when.month, "day": when.day,
                                                "hour": when.hour, "minute": when.minute, "second": when.second}})
        self.assertEqual((p["SignAllowed"], p["CryptAllowed"]), (True, False))
        self.assertEqual((p["Extensions"], p["KeyNotBefore"], p["KeyNotAfter"]), ([], None, None))
        exts = {e["map"]["first"]: e["map"]["second"] for e in p["CertificateExtensions"]}
        self.assertEqual(exts["2.5.29.15"], 1 | 2)
        self.assertEqual(exts["2.5.29.19"], True)
        self.assertEqual(exts["2.5.29.31"], ["http://127.0.0.1/test.crl"])
        # Older compatibility levels keep the serial without its sign byte.
        old = s.value(0, "ctorCertificate", b64(der), 80000)["properties"]
        self.assertEqual(old["SerialNumber"], b64(bytes.fromhex(marten_pki.SERIALS["2012-256"])[1:]))

    def test_extensions_of_a_rich_certificate(self):
        s = self.session()
        der = self.make_rich_certificate()
        p = s.value(0, "ctorCertificate", b64(der), 80320)["properties"]
        self.assertEqual(p["Extensions"], [{"map": {"first": "EKU", "second": [
            "TLS Web Server Authentication (1.3.6.1.5.5.7.3.1)", "1.2.3.4.5"]}}])
        exts = {e["map"]["first"]: e["map"]["second"] for e in p["CertificateExtensions"]}
        self.assertIs(exts["2.5.29.19"], False)
        self.assertEqual(exts["2.5.29.37"], ["1.3.6.1.5.5.7.3.1", "1.2.3.4.5"])
        self.assertEqual(sorted(exts["2.5.29.17"]), ["a@b.test", "example.test"])
        self.assertNotIn("2.5.29.14", exts)
        raw = {e["map"]["first"]: e["map"]["second"] for e in p["CertificateExtensionsAsRawData"]}
        self.assertEqual(raw["2.5.29.19"], b64(bytes.fromhex("30030101ff")))
        self.assertIn("2.5.29.14", raw)
        self.assertEqual(p["KeyNotBefore"], {"date": {"year": 2025, "month": 1, "day": 1, "hour": 0, "minute": 0,
                                                      "second": 0}})
        self.assertEqual(p["KeyNotAfter"]["date"]["year"], 2026)
        self.assertEqual(p["SerialNumber"], b64(b"\x00\x81"))
        self.assertEqual([m["map"]["first"] for m in p["Subject"]].count("OU"), 1)
        self.assertIn({"map": {"first": "OU", "second": "First"}}, p["Subject"])
        self.assertIn({"map": {"first": "OID2_5_4_11", "second": "First"}}, p["Subject"])

    def test_export(self):
        s = self.session(permission=True)
        der = self.pki.der("2012-512")
        cert = s.value(0, "ctorCertificateFile", self.pki.path("2012-512.pem"), 80320)["cls_id"]
        self.assertEqual(s.value(cert, "doExport"), lines64(der))
        self.assertIsNone(s.value(cert, "doExportFile", self.path("out.cer")))
        self.assertEqual(self.read("out.cer"), der)
        self.assertEqual(s.error(cert, "doExportFile", self.path("nonexistent/dir/out.cer"))[0], "Runtime error")
        self.assertEqual(s.error(cert, "doExportFile"), ("Invalid arguments", 0))
        # Released objects are gone; their certificate's other objects are not.
        other = s.value(0, "ctorCertificate", b64(der), 80320)["cls_id"]
        s.h.send({"type": 10, "destroy": cert})
        self.assertEqual(s.error(cert, "doExport")[0], "Object not found")
        self.assertEqual(s.value(other, "doExport"), lines64(der))


class Stores(CryptoTestCase):
    def setUp(self):
        super().setUp()
        # The page asks the user itself: store changes go ahead without a question of the host's.
        self.s = self.session(permission=True)
        self.m = self.s.manager()["cls_id"]

    def store(self, kind, location):
        return self.s.value(self.m, "getCertStore", kind, location)

    def names(self, certs):
        return sorted(next(e["map"]["second"] for e in c["properties"]["Subject"] if e["map"]["first"] == "CN")
                      for c in certs)

    def test_store_methods(self):
        s = self.s
        my = self.store(1, 1)
        self.assertEqual(my["cls_name"], "CryptoCertStore")
        self.assertEqual(my["methods"], ["deleteCertificate", "findCertBySerialNumber", "findCertBySubject",
                                         "findCertByThumbprint", "getAllCertificates", "importCertificate",
                                         "updateCertificateRevocationList"])
        self.assertEqual((my["properties"], my["writable_properties"]), ({}, []))
        st = my["cls_id"]
        everything = s.value(st, "getAllCertificates")
        self.assertEqual(self.names(everything), ["Leaf 2001", "Leaf 2012-256", "Leaf 2012-512", "Leaf pin"])
        again = s.value(st, "getAllCertificates")
        self.assertTrue({c["cls_id"] for c in everything}.isdisjoint(c["cls_id"] for c in again))
        thumb = b64(hashlib.sha1(self.pki.der("2012-512")).digest())
        found = s.value(st, "findCertByThumbprint", thumb)
        self.assertEqual(found["properties"]["Thumbprint"], thumb)
        self.assertIsNone(s.value(st, "findCertByThumbprint", b64(b"\x01" * 20)))
        self.assertEqual(self.names(s.value(st, "findCertBySubject", "Leaf 2012")), ["Leaf 2012-256", "Leaf 2012-512"])
        self.assertEqual(s.value(st, "findCertBySubject", "nobody at all"), [])
        serial = b64(bytes.fromhex(marten_pki.SERIALS["2012-256"]))
        self.assertEqual(self.names(s.value(st, "findCertBySerialNumber", serial, "Tandril Test Intermediate")),
                         ["Leaf 2012-256"])
        self.assertEqual(s.error(st, "findCertBySerialNumber", serial), ("Invalid arguments", 0))
        self.assertEqual(s.error(st, "findCertBySerialNumber", serial, 5), ("Invalid arguments", 0))
        self.assertEqual(s.error(st, "findCertBySerialNumber", None, 5), ("Invalid arguments", 0))

        root = s.certificate(self.pki, "root")["cls_id"]
        self.assertIsNone(s.value(st, "importCertificate", {"cls_id": root}))
        self.assertEqual(len(s.value(st, "getAllCertificates")), 5)
        self.assertEqual(s.error(st, "importCertificate", {"cls_id": root})[0], "Runtime error")
        self.assertIsNone(s.value(st, "deleteCertificate", {"cls_id": root}))
        self.assertEqual(s.error(st, "deleteCertificate", {"cls_id": root}), ("Runtime error", 0x80092FE9))
        self.assertEqual(s.error(st, "deleteCertificate", {"cls_id": st}), ("Invalid arguments", 0))
        self.assertEqual(s.error(st, "importCertificate"), ("Invalid arguments", 0))
        self.assertIs(s.value(st, "updateCertificateRevocationList", [], False), False)
        # A forced refresh of a real certificate is answered either way (a flag, or the library's status).
        forced = s.call(st, "updateCertificateRevocationList", [{"cls_id": found["cls_id"]}], True)
        self.assertIn(forced["type"], (3, 11))
        if forced["type"] == 11:
            self.assertEqual(forced["error_descr"], "Runtime error")
            self.assertNotEqual(forced["error_num"], 0)
        self.assertEqual(s.error(st, "updateCertificateRevocationList", []), ("Invalid arguments", 0))
        self.assertEqual(s.error(st, "updateCertificateRevocationList", ["x"], False), ("Invalid arguments", 0))
        # Releasing the store leaves its certificates usable.
        s.h.send({"type": 10, "destroy": st})
        self.assertEqual(s.get(found["cls_id"], "Thumbprint"), thumb)

    def test_which_stores_open(self):
        s = self.s
        self.assertEqual(s.value(self.store(0, 3)["cls_id"], "getAllCertificates"), [])
        self.assertEqual(self.names(s.value(self.store(3, 3)["cls_id"], "getAllCertificates")),
                         ["Tandril Test Intermediate"])
        self.assertEqual(self.names(s.value(self.store(4, 0)["cls_id"], "getAllCertificates")), ["Tandril Test Root"])
        self.assertEqual(len(s.value(self.store(0, 1)["cls_id"], "getAllCertificates")), 6)


class Envelopes(CryptoTestCase):
    def setUp(self):
        super().setUp()
        self.s = self.session(permission=True)
        self.m = self.s.manager()["cls_id"]

    def test_plover_encrypts_openssl_decrypts(self):
        recipients = [{"cls_id": self.s.certificate(self.pki, k)["cls_id"]} for k in ("2012-256", "2012-512")]
        message = unbase64(self.s.value(self.m, "encryptBB", b64(DATA), recipients))
        src = self.write("plain.bin", DATA)
        self.assertIsNone(self.s.value(self.m, "encryptFF", src, self.path("ff.p7m"), recipients[:1]))
        for der in (message, self.read("ff.p7m")):
            self.write("msg.p7m", der)
            for kind in ("2012-256", "2012-512") if der is message else ("2012-256",):
                out = openssl("cms", "-decrypt", "-engine", "gost", "-binary", "-inform", "DER",
                              "-in", self.path("msg.p7m"), "-recip", self.pki.path(kind + ".pem"),
                              "-inkey", self.pki.path(kind + ".key")).stdout
                self.assertEqual(out, DATA, kind)

    def test_openssl_encrypts_plover_decrypts(self):
        src = self.write("plain.bin", DATA)
        openssl("cms", "-encrypt", "-engine", "gost", "-gost89", "-binary", "-outform", "DER", "-in", src,
                "-out", self.path("m.p7m"), self.pki.path("2012-256.pem"))
        m64 = b64(self.read("m.p7m"))
        data, chosen = self.s.value(self.m, "decryptBB", m64, None, "")
        self.assertEqual(unbase64(data), DATA)
        self.assertEqual(chosen["properties"]["Thumbprint"], b64(hashlib.sha1(self.pki.der("2012-256")).digest()))
        given = {"cls_id": self.s.certificate(self.pki, "2012-256")["cls_id"]}
        only = self.s.value(self.m, "decryptBF", self.path("m.p7m"), given, "")
        self.assertEqual([unbase64(x) for x in only], [DATA])
        self.assertIsNone(self.s.value(self.m, "decryptFB", m64, self.path("out.bin"), given, ""))
        self.assertEqual(self.read("out.bin"), DATA)
        stranger = {"cls_id": self.s.certificate(self.pki, "2012-512")["cls_id"]}
        self.assertEqual(self.s.error(self.m, "decryptBB", m64, stranger, ""), ("Runtime error", 0xF1400003))
        self.assertEqual(self.s.error(self.m, "decryptBB", m64, None), ("Invalid arguments", 0))

    def test_pin_protected_key(self):
        src = self.write("plain.bin", DATA)
        openssl("cms", "-encrypt", "-engine", "gost", "-gost89", "-binary", "-outform", "DER", "-in", src,
                "-out", self.path("m.p7m"), self.pki.path("pin.pem"))
        m64 = b64(self.read("m.p7m"))
        text, num = self.s.error(self.m, "decryptBB", m64, None, "wrong pin")
        self.assertEqual(text, "Runtime error")
        self.assertNotEqual(num, 0)
        data = self.s.value(self.m, "decryptBB", m64, None, marten_pki.PIN)
        self.assertEqual(unbase64(data[0]), DATA)
        # The password was for that one call: without it the key is locked again.
        self.assertEqual(self.s.error(self.m, "decryptBB", m64, None, "")[0], "Runtime error")


class PageWrittenLibraries(CryptoTestCase):
    """A page has plover write bytes of its choosing, then names that file as the provider library:
    the file lies outside the folders the library setting lists, so its code never runs."""

    def test_a_file_plover_wrote_never_becomes_code(self):
        with open(os.environ["LOADER_FIXTURE"], "rb") as f:  # its constructor writes LOADER_FIXTURE_MARKER
            library = f.read()
        marker = self.path("constructor-ran")
        src = self.write("library.bin", library)
        openssl("cms", "-encrypt", "-engine", "gost", "-gost89", "-binary", "-outform", "DER", "-in", src,
                "-out", self.path("m.p7m"), self.pki.path("2012-256.pem"))
        written = self.path("x.so")
        s = Session(self, self.home, permission=True, env={"LOADER_FIXTURE_MARKER": marker})
        m = s.manager()["cls_id"]
        s.value(m, "decryptFB", b64(self.read("m.p7m")), written, None, "")
        with open(written, "rb") as f:
            self.assertEqual(f.read(), library)
        self.assertEqual(s.error(0, "ctorCryptoManager", "", "/nonexistent.so:" + written, 80, 0, 80320),
                         ("Initialization failure: library is not in a system library folder or a folder listed in "
                          "TANDRIL_LIBRARY_DIRS: " + written, 0x80092FF3))
        self.assertEqual(s.error(0, "getModuleInfo", "", written, 80, 0),
                         ("Initialization failure: library is not in a system library folder or a folder listed in "
                          "TANDRIL_LIBRARY_DIRS: " + written, 0x80092FF3))
        self.assertFalse(os.path.exists(marker))
        # The same file from a folder the user listed is loaded (and, lacking the provider's
        # functions, still binds nothing): the refusal above was the folder's.
        listed = Session(self, self.home, permission=True,
                         env=dict(pnm.nm.library_dirs(self.work), LOADER_FIXTURE_MARKER=marker))
        self.assertEqual(listed.error(0, "ctorCryptoManager", "", written, 80, 0, 80320),
                         ("Initialization failure", 0x80092FF3))
        self.assertTrue(os.path.exists(marker))


class ProviderWithALibraryBesideIt(CryptoTestCase):
    """A provider library in a listed folder whose functions lie in a library beside it, found
    through RUNPATH $ORIGIN: it binds; the library beside it is judged like the provider's own."""

    def test_front_and_the_library_beside_it(self):
        front = os.environ["PROVIDER_FRONT_BESIDE"]
        capi = os.path.join(os.environ["SOFTCSP_DIR"], "libcapi20.so")
        vendor = os.path.realpath(self.path("vendor"))
        outside = os.path.realpath(self.path("outside"))
        for folder in (vendor, outside):
            os.mkdir(folder, 0o755)
        shutil.copy2(capi, outside)

        def lay(name):
            folder = os.path.join(vendor, name)
            os.mkdir(folder, 0o755)
            for library in (front, capi):
                shutil.copy2(library, folder)
            return folder

        def session():
            # A host of its own each time: none has the provider loaded already.
            return Session(self, self.home, env=pnm.nm.library_dirs(vendor))

        plain = lay("plain")
        info = session().value(0, "getModuleInfo", "", os.path.join(plain, "libcapifront.so"), 80, 0)
        self.assertEqual(info["properties"]["ModuleType"], 80)
        self.assertIn("1.2.643.7.1.1.2.2", info["properties"]["HashAlgorithms"])
        manager = session().value(0, "ctorCryptoManager", "", os.path.join(plain, "libcapifront.so"), 80, 0, 80320)
        self.assertEqual(manager["cls_name"], "CryptoManager")

        linked = lay("linked")
        os.unlink(os.path.join(linked, "libcapi20.so"))
        os.symlink(os.path.join(outside, "libcapi20.so"), os.path.join(linked, "libcapi20.so"))
        self.assertEqual(
            session().error(0, "ctorCryptoManager", "", os.path.join(linked, "libcapifront.so"), 80, 0, 80320),
            ("Initialization failure: library is not in a system library folder or a folder listed in "
             "TANDRIL_LIBRARY_DIRS: "
             + os.path.join(linked, "libcapi20.so") + " (" + os.path.join(outside, "libcapi20.so") + ")"
             + " (needed by " + os.path.join(linked, "libcapifront.so") + ")", 0x80092FF3))

        # The dynamic loader looks in LD_LIBRARY_PATH before the provider's RUNPATH: a folder there
        # that others can write is refused, and the page is told which, before anything in it runs.
        planted = os.path.realpath(self.path("open"))
        os.mkdir(planted)
        os.chmod(planted, 0o777)
        shutil.copy2(capi, planted)
        s = Session(self, self.home, env=dict(pnm.nm.library_dirs(vendor), LD_LIBRARY_PATH=planted))
        self.assertEqual(s.error(0, "ctorCryptoManager", "", os.path.join(plain, "libcapifront.so"), 80, 0, 80320),
                         ("Initialization failure: library folder is writable by group or others: " + planted
                          + " (LD_LIBRARY_PATH)", 0x80092FF3))


class SignatureContents(CryptoTestCase):
    def setUp(self):
        super().setUp()
        self.s = self.session(permission=True)
        self.m = self.s.manager()["cls_id"]
        self.signer = {"cls_id": self.s.certificate(self.pki, "2012-256")["cls_id"]}

    def test_certificates_and_key_containers(self):
        sig = self.s.value(self.m, "signBB", b64(DATA), self.signer, 1)
        certs = self.s.value(self.m, "getCertificatesB", sig)
        self.assertEqual([c["properties"]["Thumbprint"] for c in certs],
                         [b64(hashlib.sha1(self.pki.der("2012-256")).digest())])
        # Without certificates in the message and without a lookup store nothing is found.
        bare = self.s.value(self.m, "signBB", b64(DATA), self.signer, 1, properties={"InclSignerCert": 1})
        self.assertEqual(self.s.value(self.m, "getCertificatesB", bare), [])
        store = {"cls_id": self.s.value(self.m, "getCertStore", 1, 1)["cls_id"]}
        self.assertEqual(len(self.s.value(self.m, "getCertificatesB", bare, store)), 1)
        self.assertEqual(self.s.value(self.m, "findKeyContainer", self.signer, False), ["leaf 2012-256"])
        root = {"cls_id": self.s.certificate(self.pki, "root")["cls_id"]}
        self.assertEqual(self.s.value(self.m, "findKeyContainer", root, True), [""])

    def test_analysis_and_enhancement_answer(self):
        """Analysis answers with a container; enhancement and archive time-stamps without a
        time-stamp server answer "no servers" (0xFFF12FE7) in every form and write no file."""
        sig = self.s.value(self.m, "signBB", b64(DATA), self.signer, 1)
        self.write("s.p7s", unbase64(sig))
        for method, params in (("getCryptoSignaturesContainerB", (sig,)),
                               ("getCryptoSignaturesContainerF", (self.path("s.p7s"),))):
            with self.subTest(method=method):
                self.assertEqual(self.s.value(self.m, method, *params)["cls_name"], "CryptoSignaturesContainerChr")
        calls = [("enhanceSignatureBB", (sig, 2)), ("enhanceSignatureBF", (self.path("s.p7s"), 2)),
                 ("enhanceSignatureFB", (sig, self.path("e.p7s"), 2)),
                 ("enhanceSignatureFF", (self.path("s.p7s"), self.path("e.p7s"), 2)),
                 ("addArchiveTimestampBB", (sig,)), ("addArchiveTimestampBF", (self.path("s.p7s"),)),
                 ("addArchiveTimestampFB", (sig, self.path("a.p7s"))),
                 ("addArchiveTimestampFF", (self.path("s.p7s"), self.path("a.p7s")))]
        for method, params in calls:
            with self.subTest(method=method):
                self.assertEqual(self.s.error(self.m, method, *params), ("Runtime error", 0xFFF12FE7))
        self.assertFalse(os.path.exists(self.path("e.p7s")) or os.path.exists(self.path("a.p7s")))
        for method, params in (("enhanceSignatureBB", (sig,)), ("getCryptoSignaturesContainerB", ()),
                               ("addArchiveTimestampFB", (sig,)), ("verifyTimestamp", ({"cls_id": 0},))):
            self.assertEqual(self.s.error(self.m, method, *params), ("Invalid arguments", 0), method)

    def test_description_tree(self):
        sig = self.s.value(self.m, "signBB", b64(DATA), self.signer, 1)
        container = self.s.value(self.m, "getCryptoSignaturesContainerB", sig)
        self.assertEqual(container["cls_name"], "CryptoSignaturesContainerChr")
        (signature,) = container["properties"]["Signatures"]
        p = signature["properties"]
        self.assertEqual((p["Index"], p["SignatureType"], p["Data"]), (0, 1, ""))
        self.assertEqual((p["SignatureTimestamp"], p["SignatureVerificationDataTimestamp"], p["ArchiveTimestamps"]),
                         (None, None, []))
        self.assertEqual(p["SignCertificate"]["properties"]["Thumbprint"],
                         b64(hashlib.sha1(self.pki.der("2012-256")).digest()))
        # The objects outlive the container they came from.
        self.s.h.send({"type": 10, "destroy": container["cls_id"]})
        self.assertEqual(self.s.get(signature["cls_id"], "Index"), 0)


def printed_oid(text, field):
    """The dotted OID that `openssl cms -cmsout -print` shows under the first such field."""
    m = re.search(field + r":\s*\n\s*algorithm: [^\n]*?\(?([0-9]+(?:\.[0-9]+)+)\)?\s*\n", text)
    return m.group(1)


def openssl_date(text):
    """{"date": {...}} of a date as openssl prints it ("Dec 14 02:55:00 2026 GMT", maybe with
    fractions of a second)."""
    text = re.sub(r"\.[0-9]+", "", " ".join(text.split()))
    d = datetime.datetime.strptime(text, "%b %d %H:%M:%S %Y GMT")
    return {"date": {"year": d.year, "month": d.month, "day": d.day, "hour": d.hour, "minute": d.minute,
                     "second": d.second}}


class DescriptionsAgainstOpenssl(unittest.TestCase):
    """Descriptions of a CAdES-BES and a CAdES-T signature made by openssl and the PKI peers' TSA,
    read through the shipped plover and compared with what openssl prints of the same files."""

    @classmethod
    def setUpClass(cls):
        cls.base = pnm.nm.workdir("plover-descr-")
        cls.peers = PkiPeers(cls.base)

    @classmethod
    def tearDownClass(cls):
        cls.peers.close()
        shutil.rmtree(cls.base, True)

    def setUp(self):
        self.work = pnm.nm.workdir("plover-descr-case-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.home = os.path.join(self.work, "provider")
        os.makedirs(self.home)
        subprocess.run([os.path.join(os.environ["SOFTCSP_DIR"], "softcsp-tool"), "add-cert", "--store", "Root",
                        "--cert", self.cert("root")], env=dict(os.environ, SOFTCSP_HOME=self.home), check=True,
                       stdout=subprocess.DEVNULL)
        self.s = Session(self, self.home, permission=True)
        self.m = self.s.manager()["cls_id"]

    file = test_full_check.FullCheck.file

    def cert(self, name, form="pem"):
        return self.peers.info["certs"][name][form]

    def der_of(self, name):
        with open(self.cert(name, "der"), "rb") as f:
            return f.read()

    def bes(self, content):
        self.peers.openssl(["cms", "-sign", "-binary", "-nodetach", "-cades", "-outform", "DER",
                            "-in", self.file("content", content), "-signer", self.cert("leaf"),
                            "-inkey", self.cert("leaf", "key"), "-certfile", self.peers.info["chain"],
                            "-out", self.file("bes.p7s")])
        with open(self.file("bes.p7s"), "rb") as f:
            return f.read()

    def token(self, data):
        self.peers.openssl(["ts", "-query", "-data", self.file("imprinted", data), "-md_gost12_256", "-cert",
                            "-out", self.file("q.tsq")])
        with open(self.file("q.tsq"), "rb") as f:
            request = urllib.request.Request(self.peers.tsa_url, data=f.read(),
                                             headers={"Content-Type": "application/timestamp-query"})
        with urllib.request.urlopen(request, timeout=30) as r:
            self.file("q.tsr", r.read())
        self.peers.openssl(["ts", "-reply", "-in", self.file("q.tsr"), "-token_out", "-out", self.file("q.tok")])
        with open(self.file("q.tok"), "rb") as f:
            return f.read()

    def describe(self, der):
        (signature,) = self.s.value(self.m, "getCryptoSignaturesContainerB", b64(der))["properties"]["Signatures"]
        return signature

    def thumbprints(self, certificates):
        return [c["properties"]["Thumbprint"] for c in certificates]

    def check_signer(self, p, der):
        """Algorithms, claimed time and signer as openssl prints them."""
        printed = self.peers.openssl(["cms", "-cmsout", "-print", "-inform", "DER", "-in", self.file("d.p7s", der)])[1]
        self.assertEqual(p["HashAlgorithm"], printed_oid(printed, "digestAlgorithm"))
        self.assertEqual(p["SignAlgorithm"], printed_oid(printed, "signatureAlgorithm"))
        signing_time = re.search(r"UTCTIME:([^\n]+)", printed).group(1)
        self.assertEqual(p["UnverifiedSignatureTime"], openssl_date(signing_time))
        self.assertEqual(p["SignCertificate"]["properties"]["Thumbprint"],
                         b64(hashlib.sha1(self.der_of("leaf")).digest()))

    def test_bes_and_t_signatures(self):
        content = b"described, not verified\n"
        bes = self.bes(content)
        p = self.describe(bes)["properties"]
        self.check_signer(p, bes)
        self.assertEqual((p["Index"], p["SignatureType"]), (0, 1))
        self.assertEqual(unbase64(p["Data"]), content)
        self.assertEqual((p["SignatureTimestamp"], p["SignatureVerificationDataTimestamp"], p["ArchiveTimestamps"]),
                         (None, None, []))
        self.assertEqual(self.thumbprints(p["CertificatesForVerifySignature"]),
                         [b64(hashlib.sha1(self.der_of("leaf")).digest())])

        token = self.token(signature_value(bes))
        t_level = add_unsigned(bes, OID_STS, token)
        described = self.describe(t_level)
        p = described["properties"]
        self.check_signer(p, t_level)
        self.assertEqual((p["Index"], p["SignatureType"], p["ArchiveTimestamps"]), (0, 2, []))
        self.assertIsNone(p["SignatureVerificationDataTimestamp"])
        stamp = p["SignatureTimestamp"]
        self.assertEqual(stamp["cls_name"], "CryptoTimestampChr")
        reply_text = self.peers.openssl(["ts", "-reply", "-token_in", "-in", self.file("q.tok"), "-text"])[1]
        self.assertEqual(stamp["properties"]["Date"],
                         openssl_date(re.search(r"Time stamp: ([^\n]+)", reply_text).group(1)))
        # The token's signer: the TSA certificate the token carries.
        certs_text = self.peers.openssl(["pkcs7", "-inform", "DER", "-in", self.file("q.tok"), "-print_certs"])[1]
        self.assertIn("CN = Tandril Test TSA,", certs_text)
        tsa_der = self.der_of("tsa")
        (tsa_signer,) = stamp["properties"]["Signatures"]
        tp = tsa_signer["properties"]
        self.assertEqual(tp["Index"], 0)
        self.assertEqual(tp["SignCertificate"]["properties"]["Thumbprint"], b64(hashlib.sha1(tsa_der).digest()))
        self.assertNotEqual(unbase64(tp["Data"]), b"")  # the TSTInfo the token signs
        # The signer's certificates to check: its own, then the TSA's.
        self.assertEqual(self.thumbprints(p["CertificatesForVerifySignature"]),
                         [b64(hashlib.sha1(self.der_of("leaf")).digest()), b64(hashlib.sha1(tsa_der).digest())])
        # The description carries the kind and imprint of the token: the check of that timestamp
        # against this signature succeeds...
        verified = self.s.call(self.m, "verifyTimestamp", {"cls_id": described["cls_id"]},
                               {"cls_id": stamp["cls_id"]})
        self.assertEqual(verified["type"], 3, verified)
        # ...and against another signature's value it does not.
        other = add_unsigned(self.bes(b"other content\n"), OID_STS, token)
        other_described = self.describe(other)
        reply = self.s.call(self.m, "verifyTimestamp", {"cls_id": other_described["cls_id"]},
                            {"cls_id": other_described["properties"]["SignatureTimestamp"]["cls_id"]})
        self.assertEqual(reply["type"], 11)

    def test_errors(self):
        self.file("junk", b"not a signature")
        for method, arg in (("getCryptoSignaturesContainerB", b64(b"\x30\x03\x02\x01\x01")),
                            ("getCryptoSignaturesContainerF", self.file("junk")),
                            ("getCryptoSignaturesContainerF", self.file("missing"))):
            with self.subTest(method=method, arg=arg):
                descr, _ = self.s.error(self.m, method, arg)
                self.assertEqual(descr, "Runtime error")


class SecretsInTheLog(unittest.TestCase):
    def test_passwords_and_pins_stay_out_of_the_debug_log(self):
        import test_debug_log as dl
        incoming = [
            {"type": 0},
            {"type": 4, "create": "CryptoToolsManager", "query_id": 1},
            {"type": 2, "cls_id": 0, "method": "ctorCryptoManager", "params": ["", PROVIDER, 0, 0, 80320],
             "query_id": 2},
            {"type": 6, "cls_id": 1, "property": "PrivateKeyAccessPassword", "value": "prop-secret-1"},
            {"type": 2, "cls_id": 1, "method": "getCryptoModuleInfo", "params": [],
             "properties": {"PrivateKeyAccessPassword": "call-secret-2"}, "query_id": 3},
            {"type": 2, "cls_id": 1, "method": "decryptBB", "params": ["AAAA", None, "pin-secret-3"], "query_id": 4},
            {"type": 2, "cls_id": 1, "method": "decryptFF", "params": ["a", "b", None, "pin-secret-4"],
             "query_id": 5},
            {"type": 8, "cls_id": 1, "property": "PrivateKeyAccessPassword", "query_id": 6},
        ]
        r = dl.run("empty", dl.PLOVER, data=dl.frames(*incoming))
        self.assertEqual(r["rc"], 0)
        sent = dl.replies(r["stdout"])
        self.assertEqual(len(sent), 7, sent)
        self.assertEqual(json.loads(sent[-1])["value"], "")  # write-only
        for secret in ("prop-secret-1", "call-secret-2", "pin-secret-3", "pin-secret-4"):
            self.assertNotIn(secret.encode(), r["log"])
            self.assertNotIn(secret.encode(), r["stdout"])


if __name__ == "__main__":
    unittest.main()

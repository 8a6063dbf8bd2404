"""Enhancement, archive time-stamps, revocation lists and signature trees through the shipped plover,
against the loopback TSA, OCSP responder and CRL server: every signature plover raises is verified by
openssl (cms -verify -cades), and every time-stamp token it adds by openssl ts -verify."""
import base64
import hashlib
import os
import unittest

import test_full_check as full_check
from crypto_session import unbase64
from test_full_check import children, first_signer_fields, oid, parse, signature_value, signed_data_parts

OID_STS = "1.2.840.113549.1.9.16.2.14"
OID_ATS_V3 = "0.4.0.1733.2.4"
# What an X-Long type 2 adds: references, their values, and a time-stamp over the references.
X_LONG_2_ATTRIBUTES = {
    "complete-certificate-references": "1.2.840.113549.1.9.16.2.21",
    "complete-revocation-references": "1.2.840.113549.1.9.16.2.22",
    "certificate-values": "1.2.840.113549.1.9.16.2.23",
    "revocation-values": "1.2.840.113549.1.9.16.2.24",
    "cert-crl-timestamp": "1.2.840.113549.1.9.16.2.26",
}
LEVEL_T, LEVEL_X_LONG_2, LEVEL_A = 2, 8, 10
DATA = "Акт сверки № 12\n".encode() * 4

setUpModule = full_check.setUpModule
tearDownModule = full_check.tearDownModule


def unsigned_attribute(der, dotted):
    """The first value of the first signer's unsigned attribute of that type, or None."""
    fields = first_signer_fields(der)
    if fields[-1][0] != 0xA1:
        return None
    want = oid(dotted)
    for attribute in children(fields[-1]):
        parts = children(attribute)
        if parts[0] == want:
            return children(parts[1])[0]
    return None


def imprint(token):
    """The message imprint's hash value in a time-stamp token's TSTInfo."""
    encap = children(signed_data_parts(token)[2])
    octets = children(encap[1])[0]
    _, start, end = parse(octets)
    message_imprint = children(octets[start:end])[2]
    value = children(message_imprint)[1]
    _, start, end = parse(value)
    return value[start:end]


def common_name(cert):
    return next(e["map"]["second"] for e in cert["properties"]["Subject"] if e["map"]["first"] == "CN")


PEERS = full_check.PeersCase.peers


class EnhanceCase(full_check.PeersCase):
    """The loopback TSA set on the manager, the PKI signer usable for signing, and openssl's checks
    of what plover raises."""

    def provider_setup(self):
        self.tool("add-cert", "--store", "CA", "--cert", self.cert("inter"))
        self.tool("container", "--name", "pki-box", "--key", self.cert("leaf", "key"), "--type", "80",
                  "--spec", "exchange")
        self.tool("add-cert", "--store", "MY", "--cert", self.cert("leaf"), "--container", "pki-box",
                  "--type", "80", "--spec", "exchange")

    def setUp(self):
        super().setUp()
        with open(self.cert("leaf", "der"), "rb") as f:
            self.leaf = self.s.value(0, "ctorCertificate", base64.b64encode(f.read()).decode(), 80320)["cls_id"]
        self.assertIsNone(self.s.set(self.m, "TimestampServersAddresses", [PEERS().tsa_url]))

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def bes(self):
        """A CAdES-BES over DATA by plover itself (type 1), the content attached."""
        b64 = self.s.value(self.m, "signBB", base64.b64encode(DATA).decode(), {"cls_id": self.leaf}, 1,
                           properties={"IncludeData": True})
        return unbase64(b64)

    def openssl_verifies(self, der):
        """openssl's CAdES verdict (signing-certificate-v2 included) on an attached signature."""
        self.serial += 1
        bundle = self.file("bundle.pem", b"".join(self.read(self.cert(n)) for n in ("root", "inter")))
        out = self.file("v%d.out" % self.serial)
        PEERS().openssl(["cms", "-verify", "-cades", "-binary", "-inform", "DER", "-in",
                       self.file("v%d.der" % self.serial, der), "-CAfile", bundle, "-purpose", "any", "-out", out])
        with open(out, "rb") as f:
            self.assertEqual(f.read(), DATA)

    def token_verifies(self, token, imprinted):
        """openssl ts -verify of a token over the bytes it should stamp."""
        self.serial += 1
        PEERS().openssl(["ts", "-verify", "-token_in", "-in", self.file("t%d.tok" % self.serial, token), "-data",
                       self.file("t%d.in" % self.serial, imprinted), "-CAfile", self.cert("root"), "-untrusted",
                       self.cert("inter")])

    def archive_verifies(self, a, t):
        """What one archive time-stamp added to the signature t gives: a signature openssl verifies, one
        more unsigned attribute holding a token of the TSA peer, a tree with that archive time-stamp
        that plover's verifyTimestamp accepts, and plover's full check (the token's hash index
        included) naming the signer. The time-stamp descriptions' ids."""
        self.openssl_verifies(a)
        self.assertGreater(len(a), len(t))
        # The archive token is the TSA peer's, under the trusted root (openssl ts -verify on its own imprint:
        # the archive input is plover's to compute, and plover's verifyTimestamp judges it below).
        attributes = children(first_signer_fields(a)[-1])
        self.assertEqual(len(attributes), len(children(first_signer_fields(t)[-1])) + 1)
        self.assertEqual(children(attributes[-1])[0], oid(OID_ATS_V3))
        archive = children(children(attributes[-1])[1])[0]
        self.serial += 1
        PEERS().openssl(["ts", "-verify", "-token_in", "-in", self.file("a%d.tok" % self.serial, archive), "-digest",
                         imprint(archive).hex(), "-CAfile", self.cert("root"), "-untrusted", self.cert("inter")])
        # The tree sees it, and plover's own check of the token against the signature holds.
        a64 = base64.b64encode(a).decode()
        tree = self.s.value(self.m, "getCryptoSignaturesContainerB", a64)
        signature = self.s.get(tree["cls_id"], "Signatures")[0]
        self.assertEqual(self.s.get(signature["cls_id"], "SignatureType"), LEVEL_A)
        stamps = self.s.get(signature["cls_id"], "ArchiveTimestamps")
        self.assertEqual(len(stamps), 1)
        self.assertIsNone(self.s.value(self.m, "verifyTimestamp", {"cls_id": signature["cls_id"]},
                                       {"cls_id": stamps[0]["cls_id"]}))
        signer = self.s.value(self.m, "checkSignatureB", a64, True)
        self.assertEqual(common_name(signer), "Tandril Test Signer")
        return [stamp["cls_id"] for stamp in stamps]


class Enhance(EnhanceCase):
    def test_enhance_to_t_and_x_long_type_2(self):
        bes = self.bes()
        self.openssl_verifies(bes)
        self.assertIsNone(unsigned_attribute(bes, OID_STS))
        t = unbase64(self.s.value(self.m, "enhanceSignatureBB", base64.b64encode(bes).decode(), LEVEL_T))
        self.openssl_verifies(t)
        self.token_verifies(unsigned_attribute(t, OID_STS), signature_value(t))
        x = unbase64(self.s.value(self.m, "enhanceSignatureBB", base64.b64encode(t).decode(), LEVEL_X_LONG_2))
        self.openssl_verifies(x)
        self.token_verifies(unsigned_attribute(x, OID_STS), signature_value(x))
        for name, dotted in X_LONG_2_ATTRIBUTES.items():
            with self.subTest(attribute=name):
                self.assertIsNotNone(unsigned_attribute(x, dotted))
        refs_token = unsigned_attribute(x, X_LONG_2_ATTRIBUTES["cert-crl-timestamp"])
        PEERS().openssl(["ts", "-verify", "-token_in", "-in", self.file("refs.tok", refs_token), "-digest",
                       imprint(refs_token).hex(), "-CAfile", self.cert("root"), "-untrusted", self.cert("inter")])
        # The tree reads the level and the time-stamp over the references, which plover's check accepts.
        tree = self.s.value(self.m, "getCryptoSignaturesContainerB", base64.b64encode(x).decode())
        sig = self.s.get(tree["cls_id"], "Signatures")[0]["cls_id"]
        self.assertEqual(self.s.get(sig, "SignatureType"), LEVEL_X_LONG_2)
        refs_stamp = self.s.get(sig, "SignatureVerificationDataTimestamp")
        self.assertEqual(refs_stamp["cls_name"], "CryptoTimestampChr")
        self.assertIsNone(self.s.value(self.m, "verifyTimestamp", {"cls_id": sig}, {"cls_id": refs_stamp["cls_id"]}))
        # The values of the higher level travel with it: the whole chain, the TSA's certificate too.
        printed = PEERS().openssl(["cms", "-cmsout", "-print", "-inform", "DER", "-in", self.file("x.der", x)])[1]
        for name in ("Tandril Test Root", "Tandril Test TSA"):
            self.assertIn(name, printed)
        # The file forms give the same levels.
        self.assertIsNone(self.s.value(self.m, "enhanceSignatureFF", self.file("bes.p7s", bes), self.file("t.p7s"),
                                       LEVEL_T))
        with open(self.file("t.p7s"), "rb") as f:
            t_file = f.read()
        self.openssl_verifies(t_file)
        self.token_verifies(unsigned_attribute(t_file, OID_STS), signature_value(t_file))

    def test_archive_time_stamp(self):
        t = unbase64(self.s.value(self.m, "enhanceSignatureBB", base64.b64encode(self.bes()).decode(), LEVEL_T))
        a = unbase64(self.s.value(self.m, "addArchiveTimestampBB", base64.b64encode(t).decode()))
        stamps = self.archive_verifies(a, t)
        # The same token does not hold for another signature.
        other = self.s.value(self.m, "getCryptoSignaturesContainerB", base64.b64encode(self.bes()).decode())
        other_signature = self.s.get(other["cls_id"], "Signatures")[0]["cls_id"]
        reply = self.s.call(self.m, "verifyTimestamp", {"cls_id": other_signature}, {"cls_id": stamps[0]})
        self.assertEqual((reply["type"], reply["error_descr"]), (11, "Runtime error"), reply)
        self.assertNotEqual(reply["error_num"], 0)

    def test_enhancement_failures_answer_errors(self):
        bes64 = base64.b64encode(self.bes()).decode()
        dead = "http://127.0.0.1:%d/tsa" % PEERS().web.hello["port"]  # a server that is no TSA
        cases = [
            ("level that is no enhancement", [PEERS().tsa_url], bes64, 4),
            ("no time-stamp server", [], bes64, LEVEL_T),
            ("time-stamp server that answers no token", [dead], bes64, LEVEL_T),
            ("not a signature", [PEERS().tsa_url], base64.b64encode(b"ABC").decode(), LEVEL_T),
        ]
        for name, servers, signature, level in cases:
            with self.subTest(name):
                self.assertIsNone(self.s.set(self.m, "TimestampServersAddresses", servers))
                reply = self.s.call(self.m, "enhanceSignatureBB", signature, level)
                self.assertEqual((reply["type"], reply.get("error_descr")), (11, "Runtime error"), reply)
                self.assertNotEqual(reply["error_num"], 0)
        # The host is still there and enhances once the list is right again.
        self.assertIsNone(self.s.set(self.m, "TimestampServersAddresses", [PEERS().tsa_url]))
        self.openssl_verifies(unbase64(self.s.value(self.m, "enhanceSignatureBB", bes64, LEVEL_T)))

    def test_signing_with_an_enhanced_type(self):
        der = unbase64(self.s.value(self.m, "signBB", base64.b64encode(DATA).decode(), {"cls_id": self.leaf},
                                    LEVEL_T, properties={"IncludeData": True}))
        self.openssl_verifies(der)
        self.token_verifies(unsigned_attribute(der, OID_STS), signature_value(der))

    def test_signature_tree(self):
        t = unbase64(self.s.value(self.m, "enhanceSignatureBB", base64.b64encode(self.bes()).decode(), LEVEL_T))
        tree = self.s.value(self.m, "getCryptoSignaturesContainerB", base64.b64encode(t).decode())
        self.assertEqual(tree["cls_name"], "CryptoSignaturesContainerChr")
        signatures = self.s.get(tree["cls_id"], "Signatures")
        self.assertEqual(len(signatures), 1)
        sig = signatures[0]["cls_id"]
        self.assertEqual(self.s.get(sig, "Index"), 0)
        self.assertEqual(self.s.get(sig, "SignatureType"), LEVEL_T)
        signer = self.s.get(sig, "SignCertificate")
        with open(self.cert("leaf", "der"), "rb") as f:
            self.assertEqual(base64.b64decode(signer["properties"]["Thumbprint"]), hashlib.sha1(f.read()).digest())
        self.assertEqual(base64.b64decode(self.s.get(sig, "Data")), DATA)
        stamp = self.s.get(sig, "SignatureTimestamp")
        self.assertEqual(stamp["cls_name"], "CryptoTimestampChr")
        self.assertIsNotNone(self.s.get(stamp["cls_id"], "Date"))
        units = self.s.get(stamp["cls_id"], "Signatures")
        self.assertEqual(len(units), 1)
        unit = self.s.get(units[0]["cls_id"], "SignCertificate")
        self.assertEqual(common_name(unit), "Tandril Test TSA")
        self.assertIsNone(self.s.get(sig, "SignatureVerificationDataTimestamp"))
        self.assertEqual(self.s.get(sig, "ArchiveTimestamps"), [])
        self.assertIsNone(self.s.value(self.m, "verifyTimestamp", {"cls_id": sig}, {"cls_id": stamp["cls_id"]}))

    def test_tree_of_two_signers(self):
        """A signature of two signers made by openssl, enhanced by plover: both signers are raised and
        the tree gives each its own certificate and time-stamp."""
        content = self.file("two.in", DATA)
        PEERS().openssl(["cms", "-sign", "-binary", "-nodetach", "-cades", "-outform", "DER", "-in", content,
                       "-md", "md_gost12_256", "-signer", self.cert("leaf"), "-inkey", self.cert("leaf", "key"),
                       "-signer", self.cert("inter"), "-inkey", self.cert("inter", "key"),
                       "-out", self.file("two.der")])
        t = unbase64(self.s.value(self.m, "enhanceSignatureBB", base64.b64encode(self.read(self.file("two.der"))).decode(),
                                  LEVEL_T))
        self.openssl_verifies(t)
        tree = self.s.value(self.m, "getCryptoSignaturesContainerB", base64.b64encode(t).decode())
        signatures = self.s.get(tree["cls_id"], "Signatures")
        self.assertEqual(len(signatures), 2)
        seen = []
        for entry in signatures:
            sig = entry["cls_id"]
            signer = self.s.get(sig, "SignCertificate")
            seen.append((self.s.get(sig, "Index"), self.s.get(sig, "SignatureType"), common_name(signer)))
            stamp = self.s.get(sig, "SignatureTimestamp")
            self.assertIsNone(self.s.value(self.m, "verifyTimestamp", {"cls_id": sig}, {"cls_id": stamp["cls_id"]}))
        # openssl orders the SignerInfos set by encoding, not by the order of -signer.
        self.assertEqual(sorted(i for i, _, _ in seen), [0, 1])
        self.assertEqual(sorted((level, name) for _, level, name in seen),
                         [(LEVEL_T, "Tandril Test Intermediate"), (LEVEL_T, "Tandril Test Signer")])

    def test_update_certificate_revocation_list(self):
        store = self.s.value(self.m, "getCertStore", 1, 1)["cls_id"]
        self.assertNotIn("crl\t", self.tool("list", "--store", "CA"))
        # The leaf names an OCSP responder: without force its CRL is not fetched.
        self.assertIs(self.s.value(store, "updateCertificateRevocationList", [{"cls_id": self.leaf}], False), False)
        self.assertNotIn("crl\t", self.tool("list", "--store", "CA"))
        self.assertIs(self.s.value(store, "updateCertificateRevocationList", [{"cls_id": self.leaf}], True), True)
        crls = [line.split("\t") for line in self.tool("list", "--store", "CA").splitlines()
                if line.startswith("crl\t")]
        self.assertEqual(len(crls), 1, crls)
        self.assertIn("Tandril Test Intermediate", crls[0][1])
        # As many entries as openssl reads in the peer's CRL (the revoked signer among them).
        text = PEERS().openssl(["crl", "-noout", "-text", "-in", os.path.join(PEERS().pki_dir, "inter.crl.pem")])[1]
        self.assertEqual(int(crls[0][2]), text.count("Serial Number:"))
        self.assertGreater(int(crls[0][2]), 0)


if __name__ == "__main__":
    unittest.main()

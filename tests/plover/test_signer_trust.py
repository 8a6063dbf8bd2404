"""Which certificate the shipped plover's signature checks judge: the one whose key verified the
signature and no other (a forged certificate with a trusted one's issuer and serial number must
not borrow its trust), and only when its key may sign documents (not a CA's key, not a key for
encipherment only; a time-stamping unit's certificate made for time-stamping). Every signature
refused here is refused by openssl too."""
import base64
import os
import unittest

import test_full_check as base

CHECK_FAILED = base.CHECK_FAILED
BAD_SIGNATURE = 0x80092FDB
AMBIGUOUS_SIGNER = 0x8009200D
tlv, children = base.tlv, base.children


def setUpModule():
    base.setUpModule()


def tearDownModule():
    base.tearDownModule()


def tbs_parts(cert):
    return children(children(cert)[0])


def with_tbs_parts(cert, parts):
    fields = children(cert)
    fields[0] = tlv(0x30, b"".join(parts))
    return tlv(0x30, b"".join(fields))


def with_certificates(der, *sets):
    """The SignedData with its certificates fields replaced by the given ones (lists of DER), each
    one [0] field, just before the SignerInfos."""
    parts = [p for p in base.signed_data_parts(der) if p[0] != 0xA0]
    fields = [tlv(0xA0, b"".join(certs)) for certs in sets]
    return base.with_signed_data_parts(parts[:-1] + fields + parts[-1:])


class SignerTrust(base.PeersCase):
    sign = base.FullCheck.sign
    token = base.FullCheck.token
    check = base.FullCheck.check
    pki = base.FullCheck.pki

    def der_of(self, name):
        with open(self.cert(name, "der"), "rb") as f:
            return f.read()

    def pem(self, name, der):
        path = self.file(name + ".der", der)
        out = self.file(name + ".pem")
        self.peers().openssl(["x509", "-inform", "DER", "-in", path, "-out", out])
        return out

    def openssl_accepts(self, der, purpose=None):
        """openssl cms -verify with the PKI's root trusted, its intermediate at hand and, unless a
        purpose is named, the usual S/MIME signing purpose."""
        self.serial += 1
        args = ["cms", "-verify", "-binary", "-inform", "DER", "-in", self.file("v%d.der" % self.serial, der),
                "-CAfile", self.cert("root"), "-certfile", self.cert("inter"), "-out", os.devnull]
        if purpose:
            args += ["-purpose", purpose]
        rc, self.openssl_output = self.peers().openssl(args, check=False)
        return rc == 0

    def sign_bare(self, pem, key):
        """A signature without signed attributes and without certificates."""
        self.serial += 1
        out = self.file("b%d.der" % self.serial)
        self.peers().openssl(["cms", "-sign", "-binary", "-nodetach", "-noattr", "-nocerts", "-outform", "DER",
                              "-in", self.file("b%d.in" % self.serial, b"signed by whom?\n"), "-signer", pem,
                              "-inkey", key, "-out", out])
        with open(out, "rb") as f:
            return f.read()

    def issue(self, name, key_usage, extended=None):
        """A certificate of our own under inter, with the PKI signer's revocation pointers but the
        key usage (and extended key usage) given."""
        pem, key, csr = self.file(name + ".pem"), self.file(name + ".key"), self.file(name + ".csr")
        self.peers().openssl(["genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key])
        self.peers().openssl(["req", "-new", "-key", key, "-subj", "/CN=Tandril %s/O=Tandril Tests" % name,
                              "-out", csr])
        with open(self.pki("leaf.ext")) as f:
            lines = [line for line in f.read().splitlines()
                     if not line.startswith(("keyUsage", "extendedKeyUsage"))]
        lines.append("keyUsage=critical," + key_usage)
        if extended:
            lines.append("extendedKeyUsage=" + extended)
        ext = self.file(name + ".ext", ("\n".join(lines) + "\n").encode())
        self.peers().openssl(["ca", "-batch", "-config", self.pki("inter_ca.cnf"), "-in", csr, "-out", pem, "-notext",
                              "-days", "365", "-extfile", ext, "-extensions", "v3"])
        return pem, key

    def test_a_forged_certificate_cannot_borrow_the_trusted_signers_trust(self):
        """F carries the trusted signer L's issuer, serial number and subject with the attacker's
        key, and the attacker signs without certificates or signed attributes. However F and L are
        placed, the certificate that is judged is the one whose key verified, so the forgery is
        refused; L alone, even twice, still passes."""
        leaf = self.der_of("leaf")
        key = self.file("attacker.key")
        self.peers().openssl(["genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key])
        _, spki = self.peers().openssl(["pkey", "-in", key, "-pubout", "-outform", "PEM"])
        spki_der = base64.b64decode("".join(line for line in spki.splitlines() if line and not line.startswith("-----")))
        parts = tbs_parts(leaf)
        spki_at = [i for i, p in enumerate(parts) if p[0] == 0x30][4]  # sigalg, issuer, validity, subject, key
        parts[spki_at] = spki_der
        forged = with_tbs_parts(leaf, parts)
        # The same forgery with notAfter in a 13th month: one reader drops it, another may not.
        validity = children(parts[spki_at - 2])
        not_after = bytearray(validity[1])
        not_after[4:6] = b"13"
        bad_month = list(parts)
        bad_month[spki_at - 2] = tlv(0x30, validity[0] + bytes(not_after))
        forged_bad_month = with_tbs_parts(leaf, bad_month)

        forged_pem = self.pem("forged", forged)
        attacked = self.sign_bare(forged_pem, key)
        genuine = self.sign_bare(self.cert("leaf"), self.cert("leaf", "key"))
        cases = [
            ("forgery with a bad date before the trusted certificate",
             with_certificates(attacked, [forged_bad_month, leaf]), BAD_SIGNATURE),
            ("an empty certificates field, the trusted one in a second, the forgery in certificate-values",
             base.add_unsigned(with_certificates(attacked, [], [leaf]), base.OID_CERT_VALUES, tlv(0x30, forged)),
             AMBIGUOUS_SIGNER),
            ("forgery and trusted certificate side by side", with_certificates(attacked, [forged, leaf]),
             AMBIGUOUS_SIGNER),
            ("the trusted certificate in the message, the forgery in certificate-values",
             base.add_unsigned(with_certificates(attacked, [leaf]), base.OID_CERT_VALUES, tlv(0x30, forged)),
             AMBIGUOUS_SIGNER),
            ("the genuine signer's certificate twice", with_certificates(genuine, [leaf], [leaf]), "ok"),
            ("the genuine signer's certificate in certificate-values only",
             base.add_unsigned(genuine, base.OID_CERT_VALUES, tlv(0x30, leaf)), "ok"),
        ]
        for name, der, verdict in cases:
            with self.subTest(name):
                self.assertEqual(self.check(der, False), verdict)
                self.assertEqual(self.check(der, True), verdict, self.s.h.stderr()[-800:])
                if verdict != "ok":
                    self.assertFalse(self.openssl_accepts(der, "any"))
        # And the genuine signature is one openssl accepts (with the intermediate in the message:
        # its -certfile only serves to find signers).
        self.assertTrue(self.openssl_accepts(with_certificates(genuine, [leaf, self.der_of("inter")]), "any"),
                        self.openssl_output)

    def test_a_signers_key_must_be_meant_for_signing(self):
        """Signatures made with the root's or the intermediate's key, or with a key whose usage is
        encipherment only, hold mathematically but are not valid signatures of a document."""
        encipher_pem, encipher_key = self.issue("Encipherment Only", "keyEncipherment", "emailProtection")
        nonrep_pem, nonrep_key = self.issue("Non-Repudiation Only", "nonRepudiation", "emailProtection")
        cases = [
            ("root CA key", self.sign(self.cert("root"), key=self.cert("root", "key"), chain=False), CHECK_FAILED),
            ("intermediate CA key", self.sign(self.cert("inter"), key=self.cert("inter", "key"), chain=False),
             CHECK_FAILED),
            ("key encipherment only", self.sign(encipher_pem, key=encipher_key), CHECK_FAILED),
            ("non-repudiation only", self.sign(nonrep_pem, key=nonrep_key), "ok"),
            ("digital signature", self.sign("leaf"), "ok"),
        ]
        for name, der, verdict in cases:
            with self.subTest(name):
                self.assertEqual(self.check(der, False), "ok")
                self.assertEqual(self.check(der, True), verdict, self.s.h.stderr()[-800:])
                self.assertEqual(self.openssl_accepts(der), verdict == "ok", self.openssl_output)

    def unit_token(self, data, pem, key):
        """A time-stamp token over the bytes whose TSTInfo the TSA peer made, signed again by the
        unit certificate given."""
        token = self.file("unit%d.tok" % self.serial, self.token(data))
        tst = self.file("unit%d.tst" % self.serial)
        self.peers().openssl(["cms", "-verify", "-noverify", "-inform", "DER", "-in", token, "-out", tst])
        signed = self.file("unit%d.signed" % self.serial)
        self.peers().openssl(["cms", "-sign", "-binary", "-nodetach", "-nosmimecap", "-cades", "-in", tst,
                              "-econtent_type", "id-smime-ct-TSTInfo", "-signer", pem, "-inkey", key,
                              "-md", "md_gost12_256", "-certfile", self.peers().info["chain"], "-outform", "DER",
                              "-out", signed])
        with open(signed, "rb") as f:
            return f.read()

    def test_a_time_stamping_units_key_must_be_meant_for_signing(self):
        """A unit certificate with the critical time-stamping usage but a key for encipherment only
        does not make a time-stamp; openssl refuses its token for time-stamping too."""
        signed = self.sign("leaf")
        value = base.signature_value(signed)
        for name, key_usage, verdict in (("encipherment only", "keyEncipherment", CHECK_FAILED),
                                         ("digital signature", "digitalSignature", "ok")):
            with self.subTest(name):
                pem, key = self.issue("TSA " + name.title(), key_usage, "critical,timeStamping")
                token = self.unit_token(value, pem, key)
                self.assertEqual(self.check(base.add_unsigned(signed, base.OID_STS, token), True), verdict,
                                 self.s.h.stderr()[-800:])
                self.assertEqual(self.openssl_accepts(token, "timestampsign"), verdict == "ok", self.openssl_output)


if __name__ == "__main__":
    unittest.main()

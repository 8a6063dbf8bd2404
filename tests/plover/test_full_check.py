"""The full signature check of the shipped plover (checkSignatureB with full true) against the PKI
peers: signers are judged at the time their timestamps prove, with paths to the trusted root, the
OCSP responder and the CRLs; the mathematical check (full false) is unchanged."""
import base64
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

from crypto_session import Session, pnm
from der import children, oid, parse, tlv  # noqa: F401  (parse: other tests take it from here)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from peers import PkiPeers  # noqa: E402

SOFTCSP_TOOL = os.path.join(os.environ["SOFTCSP_DIR"], "softcsp-tool")
CHECK_FAILED = 0xF14F0001
ARCHIVE_INVALID = 0xF1400002
OID_STS = "1.2.840.113549.1.9.16.2.14"
OID_ATS_V3 = "0.4.0.1733.2.4"
OID_CERT_VALUES = "1.2.840.113549.1.9.16.2.23"

PEERS = None
BASE = None


def setUpModule():
    global PEERS, BASE
    BASE = pnm.nm.workdir("plover-full-")
    PEERS = PkiPeers(BASE)


def tearDownModule():
    PEERS.close()
    shutil.rmtree(BASE, True)


# --- enough DER to add unsigned attributes to the first SignerInfo ---

def signed_data_parts(der):
    return children(children(children(der)[1])[0])


def with_signed_data_parts(parts):
    return tlv(0x30, oid("1.2.840.113549.1.7.2") + tlv(0xA0, tlv(0x30, b"".join(parts))))


def signer_info_parts(der):
    return children(signed_data_parts(der)[-1])


def first_signer_fields(der):
    return children(signer_info_parts(der)[0])


def with_first_signer_fields(der, fields):
    parts = signed_data_parts(der)
    infos = children(parts[-1])
    infos[0] = tlv(0x30, b"".join(fields))
    parts[-1] = tlv(0x31, b"".join(infos))
    return with_signed_data_parts(parts)


def add_unsigned(der, attr_oid, value):
    fields = first_signer_fields(der)
    attribute = tlv(0x30, oid(attr_oid) + tlv(0x31, value))
    if fields[-1][0] == 0xA1:
        fields[-1] = tlv(0xA1, b"".join(children(fields[-1])) + attribute)
    else:
        fields.append(tlv(0xA1, attribute))
    return with_first_signer_fields(der, fields)


def hits(target):
    with urllib.request.urlopen(PEERS.web_url + "/_test/log", timeout=10) as r:
        return sum(1 for rec in json.load(r) if rec["target"] == target)


def signature_value(der):
    value = [f for f in first_signer_fields(der) if f[0] == 0x04][0]
    _, start, end = parse(value)
    return value[start:end]


class PeersCase(unittest.TestCase):
    """A case with its own provider home that trusts the PKI peers' root, and a plover session on it.
    `provider_setup` adds what a subclass needs in the home before plover starts; a subclass that
    answers questions gives the session its `display` and `session_env`."""

    display = None
    session_env = None

    def setUp(self):
        self.work = pnm.nm.workdir("plover-peers-case-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.home = os.path.join(self.work, "provider")
        os.makedirs(self.home)
        self.tool("add-cert", "--store", "Root", "--cert", self.cert("root"))
        self.provider_setup()
        self.s = Session(self, self.home, permission=True, display=self.display, env=self.session_env)
        self.m = self.s.manager()["cls_id"]
        self.serial = 0

    def provider_setup(self):
        pass

    def tool(self, *args):
        return subprocess.run([SOFTCSP_TOOL, *args], env=dict(os.environ, SOFTCSP_HOME=self.home), check=True,
                              capture_output=True).stdout.decode()

    @staticmethod
    def peers():
        return PEERS

    def cert(self, name, form="pem"):
        return PEERS.info["certs"][name][form]

    def file(self, name, data=None):
        path = os.path.join(self.work, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path


class FullCheck(PeersCase):
    def sign(self, signer, data=b"signed for the full check\n", key=None, chain=True):
        """A CAdES-BES signature by the PKI certificate of that name, or by the PEM file with the key;
        it carries the PKI's chain unless chain is false."""
        self.serial += 1
        out = self.file("s%d.der" % self.serial)
        cert = signer if key else self.cert(signer)
        PEERS.openssl(["cms", "-sign", "-binary", "-nodetach", "-cades", "-outform", "DER",
                       "-in", self.file("s%d.in" % self.serial, data), "-signer", cert,
                       "-inkey", key or self.cert(signer, "key"), "-out", out] +
                      (["-certfile", PEERS.info["chain"]] if chain else []))
        with open(out, "rb") as f:
            return f.read()

    def token(self, data, path="/tsa"):
        """A timestamp token over the bytes from the TSA peer."""
        self.serial += 1
        query = self.file("q%d.tsq" % self.serial)
        PEERS.openssl(["ts", "-query", "-data", self.file("q%d.in" % self.serial, data), "-md_gost12_256", "-cert",
                       "-out", query])
        with open(query, "rb") as f:
            request = urllib.request.Request(PEERS.tsa_url[:-len("/tsa")] + path, data=f.read(),
                                             headers={"Content-Type": "application/timestamp-query"})
        with urllib.request.urlopen(request, timeout=30) as r:
            reply = self.file("q%d.tsr" % self.serial, r.read())
        out = self.file("q%d.tok" % self.serial)
        PEERS.openssl(["ts", "-reply", "-in", reply, "-token_out", "-out", out])
        with open(out, "rb") as f:
            return f.read()

    def check(self, der, full):
        """The signer's common name, or the error number."""
        reply = self.s.call(self.m, "checkSignatureB", base64.b64encode(der).decode(), full)
        if reply["type"] == 11:
            return reply["error_num"]
        return "ok"

    def pki(self, name):
        return os.path.join(PEERS.pki_dir, name)

    def openssl_verify(self, pem, crl, when):
        rc, out = PEERS.openssl(["verify", "-crl_check", "-attime", str(when), "-CAfile", self.cert("root"),
                                 "-untrusted", self.cert("inter"), "-CRLfile", crl, pem], check=False)
        if rc == 0:
            return 0
        return int([line for line in out.splitlines() if line.startswith("error ")][0].split()[1])

    def test_revocation_is_judged_at_the_time_stamp_time(self):
        """A signer revoked after its signature was time-stamped was good at the time the time-stamp
        proves; one time-stamped after the revocation was not. openssl agrees when given the CRL in
        force at each time (it reads no revocation date: a CRL issued after -attime is "not yet
        valid" to it, and one listing the certificate revokes it at any time)."""
        # A signer of our own under inter, with the PKI's signer extensions (OCSP and CRL URLs).
        pem, key, csr = self.file("late.pem"), self.file("late.key"), self.file("late.csr")
        PEERS.openssl(["genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key])
        PEERS.openssl(["req", "-new", "-key", key, "-subj", "/CN=Tandril Late Revoked Signer/O=Tandril Tests",
                       "-out", csr])
        yesterday = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() - 86400))
        PEERS.openssl(["ca", "-batch", "-config", self.pki("inter_ca.cnf"), "-in", csr, "-out", pem, "-notext",
                       "-startdate", yesterday, "-days", "365", "-extfile", self.pki("leaf.ext"), "-extensions", "v3"])

        signed = self.sign(pem, key=key)
        before = add_unsigned(signed, OID_STS, self.token(signature_value(signed)))
        stamped_at = int(time.time())
        crl_before = self.file("before.crl.pem")
        shutil.copy(self.pki("inter.crl.pem"), crl_before)
        self.assertEqual(self.openssl_verify(pem, crl_before, stamped_at), 0)

        time.sleep(2)  # the revocation date falls whole seconds after the time-stamp
        PEERS.openssl(["ca", "-config", self.pki("inter_ca.cnf"), "-revoke", pem, "-crl_reason", "keyCompromise"])
        PEERS.openssl(["ca", "-gencrl", "-config", self.pki("inter_ca.cnf"), "-crldays", "30",
                       "-out", self.pki("inter.crl.pem")])
        PEERS.openssl(["crl", "-in", self.pki("inter.crl.pem"), "-outform", "DER", "-out", self.pki("inter.crl")])
        time.sleep(1)
        signed = self.sign(pem, key=key)
        after = add_unsigned(signed, OID_STS, self.token(signature_value(signed)))
        now = int(time.time())
        self.assertEqual(self.openssl_verify(pem, self.pki("inter.crl.pem"), now), 23)  # revoked
        self.assertEqual(self.openssl_verify(pem, self.pki("inter.crl.pem"), stamped_at), 11)  # CRL not yet valid

        # The later time-stamp first: its verdict must not answer for the earlier moment.
        for name, der, full in (("time-stamped after the revocation", after, CHECK_FAILED),
                                ("no time-stamp: judged now", signed, CHECK_FAILED),
                                ("time-stamped before the revocation", before, "ok")):
            with self.subTest(name):
                self.assertEqual(self.check(der, False), "ok")
                self.assertEqual(self.check(der, True), full, self.s.h.stderr()[-800:])

    def test_time_stamp_token_evidence_serves_the_paths(self):
        """The certificate-values of a time-stamp token serve the paths: with the intermediate only
        there, the signer's path takes it from the token and the unit's path (whose certificate
        names no issuer URL) can be built at all."""
        signed = self.sign("leaf", chain=False)
        bare = self.token(signature_value(signed))
        with open(self.cert("inter", "der"), "rb") as f:
            carrying_token = add_unsigned(bare, OID_CERT_VALUES, tlv(0x30, f.read()))
        # Still a token that verifies: unsigned attributes are outside what the unit signed.
        PEERS.openssl(["cms", "-verify", "-inform", "DER", "-in", self.file("t.tok", carrying_token),
                       "-CAfile", self.cert("root"), "-certfile", self.cert("inter"), "-purpose", "any",
                       "-out", os.devnull])
        start = hits("/files/inter.cer")
        self.assertEqual(self.check(add_unsigned(signed, OID_STS, carrying_token), True), "ok")
        self.assertEqual(hits("/files/inter.cer"), start)
        # Without it, the signer's intermediate comes through AIA and the unit's is nowhere.
        self.assertEqual(self.check(add_unsigned(signed, OID_STS, bare), True), CHECK_FAILED)
        self.assertGreater(hits("/files/inter.cer"), start)

    def test_verdicts(self):
        leaf = self.sign("leaf")
        stamped = add_unsigned(leaf, OID_STS, self.token(signature_value(leaf)))
        broken_token = bytearray(self.token(signature_value(leaf)))
        broken_token[-1] ^= 0x01  # the TSA's signature value ends the token
        no_eku = add_unsigned(leaf, OID_STS, self.token(signature_value(leaf), "/tsa/noeku"))
        other_input = add_unsigned(leaf, OID_STS, self.token(b"some other bytes"))
        archive = add_unsigned(stamped, OID_ATS_V3, self.token(b"not this signature's archive input"))
        cases = [
            ("good signer", leaf, "ok", "ok"),
            ("revoked signer", self.sign("revoked"), "ok", CHECK_FAILED),
            ("signer under an untrusted root", self.sign("forged_ocsp"), "ok", CHECK_FAILED),
            ("signature time-stamp", stamped, "ok", "ok"),
            ("time-stamp whose signature is broken", add_unsigned(leaf, OID_STS, bytes(broken_token)), "ok",
             CHECK_FAILED),
            ("time-stamp by a unit without the time-stamping usage", no_eku, "ok", CHECK_FAILED),
            ("time-stamp over other bytes", other_input, "ok", CHECK_FAILED),
            ("archive time-stamp over other bytes", archive, "ok", ARCHIVE_INVALID),
        ]
        for name, der, math, full in cases:
            with self.subTest(name):
                self.assertEqual(self.check(der, False), math)
                self.assertEqual(self.check(der, True), full, self.s.h.stderr()[-800:])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""The PKI peers checked with openssl's own clients: the PKI's chains, extended key usages and
CRLs, CRL and issuer downloads through the test web server, the TSA's replies (and its wrong-nonce
and no-EKU variants) and the OCSP responder's answers (and its forged and CA-signed variants)."""

import json
import os
import re
import shutil
import socket
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peers import PkiPeers  # noqa: E402
import webserver  # noqa: E402

PEERS = None
TMP = None


def setUpModule():
    global PEERS, TMP
    TMP = tempfile.mkdtemp(prefix="pki-peers-")
    PEERS = PkiPeers(TMP)


def tearDownModule():
    PEERS.close()
    shutil.rmtree(TMP, ignore_errors=True)


def cert(name, form="pem"):
    return PEERS.info["certs"][name][form]


def post(url, body, ctype):
    req = urllib.request.Request(url, data=body, headers={"Content-Type": ctype})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.status, r.headers.get("Content-Type"), r.read()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(name, data):
    path = os.path.join(TMP, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class Pki(unittest.TestCase):
    def test_chains_and_revocation_agree_with_openssl_verify(self):
        crls = [PEERS.info["crls"]["root"], PEERS.info["crls"]["inter"]]
        pem_crls = []
        for i, c in enumerate(crls):
            pem_crls.append(write("crl%d.pem" % i, PEERS.openssl(["crl", "-inform", "DER", "-in", c])[1].encode()))
        base = ["verify", "-crl_check_all", "-CAfile", cert("root"), "-untrusted", cert("inter")]
        for p in pem_crls:
            base += ["-CRLfile", p]
        for name, ok, text in (("leaf", True, "OK"), ("ocsp", True, "OK"), ("tsa", True, "OK"),
                               ("revoked", False, "certificate revoked"),
                               ("forged_ocsp", False, "unable to get local issuer certificate")):
            with self.subTest(name):
                rc, out = PEERS.openssl(base + [cert(name)], check=False)
                self.assertEqual(rc == 0, ok, out)
                self.assertIn(text, out)

    def test_extended_key_usages_are_critical_and_exact(self):
        for name, purpose, ok in (("tsa", "timestampsign", True), ("tsa_noeku", "timestampsign", False),
                                  ("leaf", "timestampsign", False), ("ocsp", "ocsphelper", True)):
            with self.subTest(name):
                rc, out = PEERS.openssl(["verify", "-purpose", purpose, "-CAfile", cert("root"), "-untrusted",
                                         cert("inter"), cert(name)], check=False)
                self.assertEqual(rc == 0, ok, out)
        for name, usage in (("tsa", "Time Stamping"), ("ocsp", "OCSP Signing")):
            out = PEERS.openssl(["x509", "-in", cert(name), "-noout", "-ext", "extendedKeyUsage"])[1]
            self.assertRegex(out, r"Extended Key Usage: critical\s+%s\s*$" % usage)
        self.assertNotIn("Extended Key Usage", PEERS.openssl(["x509", "-in", cert("tsa_noeku"), "-noout", "-text"])[1])

    def test_crls_are_signed_by_their_issuer_only(self):
        for crl, issuer, ok in (("inter", "inter", True), ("root", "root", True), ("impostor_inter", "inter", False)):
            with self.subTest(crl):
                rc, out = PEERS.openssl(["crl", "-inform", "DER", "-in", PEERS.info["crls"][crl], "-CAfile",
                                         cert(issuer), "-noout"], check=False)
                self.assertIn("verify OK" if ok else "verify failure", out)
        # The impostor's CRL carries inter's name: only the key tells them apart.
        issuer = lambda path: PEERS.openssl(["crl", "-inform", "DER", "-in", path, "-noout", "-issuer"])[1]
        self.assertEqual(issuer(PEERS.info["crls"]["impostor_inter"]), issuer(PEERS.info["crls"]["inter"]))
        serials = PEERS.openssl(["crl", "-inform", "DER", "-in", PEERS.info["crls"]["inter"], "-noout", "-text"])[1]
        self.assertIn("Serial Number: " + PEERS.info["certs"]["revoked"]["serial"], serials)

    def test_distribution_points_and_issuers_are_served(self):
        out = PEERS.openssl(["x509", "-in", cert("leaf"), "-noout", "-ext", "crlDistributionPoints,authorityInfoAccess"])[1]
        crl = re.search(r"Full Name:\s+URI:(\S+)", out).group(1)
        issuer = re.search(r"CA Issuers - URI:(\S+)", out).group(1)
        self.assertEqual(re.search(r"OCSP - URI:(\S+)", out).group(1), PEERS.ocsp_url)
        for url, path in ((crl, PEERS.info["crls"]["inter"]), (issuer, cert("inter", "der"))):
            with self.subTest(url):
                self.assertTrue(url.startswith(PEERS.files_url + "/"), url)
                with urllib.request.urlopen(url, timeout=30) as r:
                    self.assertEqual(r.read(), read(path))
        # The same files through the server's fault scripts, for the fetch tests.
        with urllib.request.urlopen(PEERS.web_url + "/fault/chunked?size=10", timeout=30) as r:
            self.assertEqual(len(r.read()), 10)


class Tsa(unittest.TestCase):
    def query(self, name):
        data = write(name + ".txt", b"document " + name.encode())
        q = os.path.join(TMP, name + ".tsq")
        PEERS.openssl(["ts", "-query", "-data", data, "-md_gost12_256", "-cert", "-out", q])
        return data, q

    def verify(self, reply, q):
        return PEERS.openssl(["ts", "-verify", "-in", reply, "-queryfile", q, "-CAfile", cert("root"), "-untrusted",
                              PEERS.info["chain"]], check=False)

    def test_replies_verify_with_openssl_ts(self):
        data, q = self.query("plain")
        status, ctype, body = post(PEERS.tsa_url, read(q), "application/timestamp-query")
        self.assertEqual((status, ctype), (200, "application/timestamp-reply"))
        reply = write("plain.tsr", body)
        rc, out = self.verify(reply, q)
        self.assertEqual(rc, 0, out)
        self.assertIn("Verification: OK", out)
        # Against the data as well, and the token names the GOST digest and the TSA.
        rc, out = PEERS.openssl(["ts", "-verify", "-in", reply, "-data", data, "-CAfile", cert("root"), "-untrusted",
                                 PEERS.info["chain"]], check=False)
        self.assertEqual(rc, 0, out)
        text = PEERS.openssl(["ts", "-reply", "-in", reply, "-text"])[1]
        self.assertIn("Status: Granted.", text)
        self.assertIn("GOST R 34.11-2012 with 256 bit hash", text)
        self.assertIn("Tandril Test TSA", text)

    def test_faulty_replies_fail_openssl_ts_for_their_reason(self):
        for variant, reason in (("wrongnonce", "nonce mismatch"), ("noeku", "unsuitable certificate purpose")):
            with self.subTest(variant):
                _, q = self.query(variant)
                status, _, body = post(PEERS.tsa_url + "/" + variant, read(q), "application/timestamp-query")
                self.assertEqual(status, 200)
                reply = write(variant + ".tsr", body)
                rc, out = self.verify(reply, q)
                self.assertNotEqual(rc, 0, out)
                self.assertIn(reason, out)
        # The no-EKU token is otherwise sound: its signature and chain verify as CMS.
        token = os.path.join(TMP, "noeku.tst")
        PEERS.openssl(["ts", "-reply", "-in", os.path.join(TMP, "noeku.tsr"), "-token_out", "-out", token])
        rc, out = PEERS.openssl(["cms", "-verify", "-inform", "DER", "-in", token, "-CAfile", cert("root"),
                                 "-certfile", PEERS.info["chain"], "-purpose", "any", "-out", os.devnull], check=False)
        self.assertEqual(rc, 0, out)


class Ocsp(unittest.TestCase):
    def ask(self, path, names):
        args = ["ocsp", "-issuer", cert("inter"), "-url", PEERS.responder_url + path, "-CAfile", cert("root"),
                "-verify_other", cert("inter")]
        for n in names:
            args += ["-cert", cert(n)]
        return PEERS.openssl(args, check=False)

    def test_statuses_from_the_responder_verify(self):
        for path in ("/ocsp", "/ocsp/byca"):
            with self.subTest(path):
                rc, out = self.ask(path, ["leaf", "revoked"])
                self.assertEqual(rc, 0, out)
                self.assertIn("Response verify OK", out)
                self.assertIn(cert("leaf") + ": good", out)
                self.assertIn(cert("revoked") + ": revoked", out)
                self.assertIn("Reason: keyCompromise", out)

    def test_a_forged_responder_fails_verification(self):
        rc, out = self.ask("/ocsp/forged", ["leaf"])
        self.assertIn("Response Verify Failure", out)

    def test_unknown_certificates_and_the_log(self):
        rc, out = PEERS.openssl(["ocsp", "-issuer", cert("inter"), "-serial", "0x7FFF", "-url", PEERS.ocsp_url,
                                 "-CAfile", cert("root"), "-verify_other", cert("inter")], check=False)
        self.assertIn("0x7FFF: unknown", out)
        with urllib.request.urlopen(PEERS.responder_url + "/_test/log", timeout=30) as r:
            self.assertIn("/ocsp", json.loads(r.read()))



class WebServerLifetime(unittest.TestCase):
    """Servers started one after another in one process: a stopped server lets go of its port and
    never answers a client of the next one (which may get the same descriptor number)."""

    def test_a_stopped_server_no_longer_listens_or_answers_for_the_next(self):
        previous = None
        for _ in range(5):
            srv = webserver.WebServer().start()
            self.addCleanup(srv.stop)
            if previous is not None:
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", previous.port), timeout=10).close()
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/mine" % srv.port, timeout=10).close()
            except urllib.error.HTTPError:
                pass  # unknown paths are recorded and answered 404
            self.assertEqual([r["target"] for r in srv.requests()], ["/mine"])
            if previous is not None:
                self.assertEqual([r["target"] for r in previous.requests()], ["/mine"])
            srv.stop()
            previous = srv


if __name__ == "__main__":
    unittest.main()

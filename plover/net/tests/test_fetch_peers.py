#!/usr/bin/python3
"""plover's fetch client against the PKI peers: the signer's CRL and issuer certificate from the
URLs in its certificate, an OCSP answer and a timestamp, each checked by openssl; and the same
downloads meeting the web server's faults."""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.environ["TANDRIL_TESTS_DIR"], "peers"))
from peers import PkiPeers  # noqa: E402

TOOL = os.environ["PLOVER_FETCH_TOOL"]
PEERS = None
TMP = None


def setUpModule():
    global PEERS, TMP
    TMP = tempfile.mkdtemp(prefix="plover-fetch-")
    PEERS = PkiPeers(TMP)


def tearDownModule():
    PEERS.close()
    shutil.rmtree(TMP, ignore_errors=True)


def fetch(url, *options):
    out = os.path.join(TMP, "body")
    r = subprocess.run([TOOL, url, out] + list(options), stdout=subprocess.PIPE, timeout=60)
    result = json.loads(r.stdout)
    if os.path.exists(out):
        with open(out, "rb") as f:
            result["body"] = f.read()
        os.unlink(out)
    return result


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cert_url(kind):
    out = PEERS.openssl(["x509", "-in", PEERS.info["certs"]["leaf"]["pem"], "-noout", "-ext",
                         "crlDistributionPoints,authorityInfoAccess"])[1]
    prefix = {"crl": "URI:", "issuer": "CA Issuers - URI:", "ocsp": "OCSP - URI:"}[kind]
    for line in out.splitlines():
        line = line.strip()
        if line.startswith(prefix):
            return line[len(prefix):]
    raise AssertionError("no %s URL in %s" % (kind, out))


class Downloads(unittest.TestCase):
    def test_crl_and_issuer_from_the_certificate_urls(self):
        for kind, path in (("crl", PEERS.info["crls"]["inter"]), ("issuer", PEERS.info["certs"]["inter"]["der"])):
            with self.subTest(kind):
                r = fetch(cert_url(kind), "--max-body", str(100 << 20))
                self.assertEqual(r["status"], 200, r)
                self.assertEqual(r["body"], read(path))
        crl = os.path.join(TMP, "fetched.crl")
        with open(crl, "wb") as f:
            f.write(fetch(cert_url("crl"))["body"])
        rc, out = PEERS.openssl(["crl", "-inform", "DER", "-in", crl, "-CAfile", PEERS.info["certs"]["inter"]["pem"],
                                 "-noout"], check=False)
        self.assertIn("verify OK", out)

    def test_faults_on_the_crl_download(self):
        crl_path = "/files/inter.crl"
        size = len(read(PEERS.info["crls"]["inter"]))
        cases = (
            ({"fault": "short", "announce": size * 2, "size": size}, lambda r: r["status"] not in (0, 200)),
            ({"fault": "redirect", "location": crl_path}, lambda r: r["status"] == 302),
            ({"fault": "status", "code": 404}, lambda r: r["status"] == 404),
            ({"fault": "slow", "delay": 5}, lambda r: r["status"] == 110),  # ETIMEDOUT
        )
        for fault, decided in cases:
            with self.subTest(fault["fault"]):
                script = json.dumps([dict(fault, match=crl_path)]).encode()
                urllib.request.urlopen(urllib.request.Request(PEERS.web_url + "/_test/script", data=script), timeout=10).read()
                r = fetch(cert_url("crl"), "--deadline-ms", "1500")
                self.assertTrue(decided(r), r)


class DebugLog(unittest.TestCase):
    def test_downloaded_bodies_are_logged_by_size_and_digest(self):
        # The CRL (binary, with the signer's serial bytes in it) and a text body: neither reaches
        # the log, which names each by its size and SHA-256.
        marker = os.path.join(TMP, "crypto-log.txt")
        text = b"certificate text that must stay out of the log " * 50
        script = json.dumps([{"match": "/files/text.cer", "fault": "reply", "status": 200,
                              "body_b64": base64.b64encode(text).decode()}]).encode()
        urllib.request.urlopen(urllib.request.Request(PEERS.web_url + "/_test/script", data=script), timeout=10).read()
        for url, body in ((cert_url("crl"), read(PEERS.info["crls"]["inter"])), (PEERS.files_url + "/text.cer", text)):
            with self.subTest(url):
                with open(marker, "wb"):
                    pass
                os.chmod(marker, 0o600)
                r = fetch(url, "--max-body", str(100 << 20), "--log", marker)
                self.assertEqual((r["status"], r["body"]), (200, body))
                log = read(marker)
                self.assertIn(("Body of %d bytes, SHA-256 %s" % (len(body), hashlib.sha256(body).hexdigest())).encode(),
                              log)
                self.assertNotIn(body[:64], log)
                self.assertNotIn(base64.b64encode(body)[:64], log)


class Exchanges(unittest.TestCase):
    def test_ocsp_answer_verifies_with_openssl(self):
        certs = PEERS.info["certs"]
        req = os.path.join(TMP, "ocsp.req")
        PEERS.openssl(["ocsp", "-issuer", certs["inter"]["pem"], "-cert", certs["revoked"]["pem"], "-reqout", req])
        r = fetch(cert_url("ocsp"), "--post", req, "--type", "application/ocsp-request")
        self.assertEqual((r["status"], r["content_type"]), (200, "application/ocsp-response"), r)
        resp = os.path.join(TMP, "ocsp.resp")
        with open(resp, "wb") as f:
            f.write(r["body"])
        # The request as sent (its nonce included), not one made anew from -cert.
        rc, out = PEERS.openssl(["ocsp", "-respin", resp, "-reqin", req, "-resp_text", "-CAfile", certs["root"]["pem"],
                                 "-verify_other", certs["inter"]["pem"]], check=False)
        self.assertEqual(rc, 0, out)
        self.assertIn("Response verify OK", out)
        self.assertIn("Cert Status: revoked", out)
        self.assertIn("Serial Number: " + certs["revoked"]["serial"], out)

    def test_timestamp_verifies_with_openssl(self):
        data = os.path.join(TMP, "doc.txt")
        with open(data, "wb") as f:
            f.write(b"fetched timestamp")
        q = os.path.join(TMP, "doc.tsq")
        PEERS.openssl(["ts", "-query", "-data", data, "-md_gost12_256", "-cert", "-out", q])
        r = fetch(PEERS.tsa_url, "--post", q, "--type", "application/timestamp-query")
        self.assertEqual((r["status"], r["content_type"]), (200, "application/timestamp-reply"), r)
        reply = os.path.join(TMP, "doc.tsr")
        with open(reply, "wb") as f:
            f.write(r["body"])
        rc, out = PEERS.openssl(["ts", "-verify", "-in", reply, "-queryfile", q, "-CAfile",
                                 PEERS.info["certs"]["root"]["pem"], "-untrusted", PEERS.info["chain"]], check=False)
        self.assertEqual(rc, 0, out)

    def test_a_dead_server_fails_fast(self):
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        r = fetch("http://127.0.0.1:%d/tsa" % port, "--post", __file__, "--deadline-ms", "3000")
        self.assertEqual(r["status"], 111, r)  # ECONNREFUSED


if __name__ == "__main__":
    unittest.main()

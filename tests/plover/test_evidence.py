"""The evidence the shipped plover's full check (checkSignatureB with full true) decides by, against
the PKI peers: the newest valid piece about a certificate decides, the downloads of one check
share one allowance of time and a few URLs per certificate, and a signature that carries all its
evidence (CAdES-X Long) is judged with no peer running."""
import base64
import json
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest
import urllib.request

import test_full_check as full_check
from crypto_session import Session, pnm, unbase64
from test_full_check import CHECK_FAILED, children, oid, signed_data_parts, tlv, with_signed_data_parts
from peers import PkiPeers  # noqa: E402  (test_full_check put tests/peers on the path)
import pki  # noqa: E402

setUpModule = full_check.setUpModule
tearDownModule = full_check.tearDownModule
PEERS = full_check.PeersCase.peers

ID_RI_OCSP_RESPONSE = "1.3.6.1.5.5.7.16.2"
LEVEL_T, LEVEL_X_LONG_2 = 2, 8


def targets(url):
    with urllib.request.urlopen(url + "/_test/log", timeout=10) as r:
        records = json.load(r)
    return [rec["target"] if isinstance(rec, dict) else rec for rec in records]


def with_revocation_info(der, choices):
    """The SignedData with its crls field ([1] RevocationInfoChoices) holding the given choices."""
    parts = [p for p in signed_data_parts(der) if p[0] != 0xA1]
    parts.insert(len(parts) - 1, tlv(0xA1, b"".join(choices)))
    return with_signed_data_parts(parts)


def ocsp_choice(response):
    """[1] OtherRevocationInfoFormat { id-ri-ocsp-response, OCSPResponse }."""
    return tlv(0xA1, oid(ID_RI_OCSP_RESPONSE) + response)


class Checks(full_check.PeersCase):
    """The signing and checking helpers of the full-check cases, without their cases."""
    sign = full_check.FullCheck.sign
    check = full_check.FullCheck.check
    pki = full_check.FullCheck.pki


class NewestEvidence(Checks):
    def late_signer(self):
        """A signer of inter's (the PKI's signer extensions), a "good" answer about it saved, then
        its revocation and a CRL issued after it."""
        pem, key, csr = self.file("late.pem"), self.file("late.key"), self.file("late.csr")
        PEERS().openssl(["genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key])
        PEERS().openssl(["req", "-new", "-key", key, "-subj", "/CN=Tandril Saved Answer Signer/O=Tandril Tests",
                         "-out", csr])
        yesterday = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() - 86400))
        PEERS().openssl(["ca", "-batch", "-config", self.pki("inter_ca.cnf"), "-in", csr, "-out", pem, "-notext",
                         "-startdate", yesterday, "-days", "365", "-extfile", self.pki("leaf.ext"), "-extensions",
                         "v3"])
        good = self.file("late-good.ocsp")
        PEERS().openssl(["ocsp", "-issuer", self.cert("inter"), "-cert", pem, "-url", PEERS().ocsp_url, "-respout",
                         good, "-noverify"])
        time.sleep(1.1)  # the revocation and the CRL fall in later seconds than the answer
        PEERS().openssl(["ca", "-config", self.pki("inter_ca.cnf"), "-revoke", pem, "-crl_reason", "keyCompromise"])
        crl_pem, crl_der = self.file("late.crl.pem"), self.file("late.crl")
        PEERS().openssl(["ca", "-gencrl", "-config", self.pki("inter_ca.cnf"), "-crldays", "30", "-out", crl_pem])
        PEERS().openssl(["crl", "-in", crl_pem, "-outform", "DER", "-out", crl_der])
        return pem, key, self.read(good), self.read(crl_der), crl_pem

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def test_a_good_answer_saved_before_the_revocation_does_not_hide_the_crl(self):
        pem, key, good, crl, crl_pem = self.late_signer()
        signed = self.sign(pem, key=key)
        answer_only = with_revocation_info(signed, [ocsp_choice(good)])
        answer_and_crl = with_revocation_info(signed, [ocsp_choice(good), crl])
        # openssl, given the CRL the signature carries, finds the signer revoked.
        bundle = self.file("late-bundle.pem", self.read(self.cert("root")) + self.read(self.cert("inter")))
        rc, out = PEERS().openssl(["cms", "-verify", "-binary", "-inform", "DER", "-in",
                                   self.file("late-both.der", answer_and_crl), "-CAfile", bundle, "-crl_check",
                                   "-purpose", "any", "-out", os.devnull], check=False)
        self.assertNotEqual(rc, 0, out)
        self.assertIn("certificate revoked", out)
        cases = (
            ("the saved answer alone", answer_only, "ok"),
            ("the saved answer and the later CRL listing the signer", answer_and_crl, CHECK_FAILED),
            ("the later CRL before the saved answer", with_revocation_info(signed, [crl, ocsp_choice(good)]),
             CHECK_FAILED),
        )
        for name, der, verdict in cases:
            with self.subTest(name):
                self.assertEqual(self.check(der, False), "ok")
                self.assertEqual(self.check(der, True), verdict, self.s.h.stderr()[-800:])


class FetchBudget(Checks):
    """A signer whose certificate names many issuer URLs on a server that never answers: one check
    asks at most three of them and gives up when its allowance (TANDRIL_FETCH_BUDGET) is spent,
    and the host answers the next request at once."""

    def signer_with_issuer_urls(self, name, urls):
        pem, key, csr, ext = (self.file(name + s) for s in (".pem", ".key", ".csr", ".ext"))
        PEERS().openssl(["genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key])
        PEERS().openssl(["req", "-new", "-key", key, "-subj", "/CN=Tandril %s/O=Tandril Tests" % name, "-out", csr])
        with open(ext, "w") as f:
            f.write("[v3]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
                    "authorityKeyIdentifier=keyid\nauthorityInfoAccess=" +
                    ",".join("caIssuers;URI:" + u for u in urls) + "\n")
        yesterday = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() - 86400))
        PEERS().openssl(["ca", "-batch", "-config", self.pki("inter_ca.cnf"), "-in", csr, "-out", pem, "-notext",
                         "-startdate", yesterday, "-days", "365", "-extfile", ext, "-extensions", "v3"])
        return pem, key

    def restart(self, budget):
        self.s.h.close()
        self.s = Session(self, self.home, permission=True, env={"TANDRIL_FETCH_BUDGET": str(budget)})
        self.m = self.s.manager()["cls_id"]

    def test_one_allowance_and_three_urls_per_certificate(self):
        web = PEERS().web_url
        stalled = ["%s/fault/stall?size=4000&delay=60&n=%d" % (web, i) for i in range(6)]
        missing = ["%s/nothing/%d.cer" % (web, i) for i in range(6)]
        for name, urls, budget, asked, within in (
                ("six stalled issuer URLs, 3 s allowed", stalled, 3, 1, 12),
                ("six missing issuer URLs", missing, 30, 3, 12)):
            with self.subTest(name):
                pem, key = self.signer_with_issuer_urls(name.split(",")[0].replace(" ", "-"), urls)
                self.restart(budget)
                # No certificates beside the signer's: its issuer can only come from the URLs.
                signed = self.sign(pem, key=key, chain=False)
                before = targets(web)
                started = time.monotonic()
                self.assertEqual(self.check(signed, True), CHECK_FAILED)
                took = time.monotonic() - started
                hit = [t for t in targets(web)[len(before):] if t in {u[len(web):] for u in urls}]
                self.assertEqual(len(hit), asked, hit)
                self.assertLess(took, within)
                # The host is free again: the next request is answered at once.
                started = time.monotonic()
                self.assertEqual(self.check(signed, False), "ok")
                self.assertLess(time.monotonic() - started, 5)


def with_certificates(der, extra):
    """The SignedData with the given certificates (DER) added after those it carries."""
    parts = signed_data_parts(der)
    at = [i for i, p in enumerate(parts) if p[0] == 0xA0][0]
    parts[at] = tlv(0xA0, b"".join(children(parts[at])) + b"".join(extra))
    return with_signed_data_parts(parts)


def namesakes(path, count):
    """`count` certificates made from the DER certificate's by changing its serial number: its
    name, key and extensions, a signature that no longer verifies."""
    with open(path, "rb") as f:
        whole = f.read()
    tbs, algorithm, signature = children(whole)
    fields = children(tbs)
    at = 1 if fields[0][0] == 0xA0 else 0
    for i in range(count):
        fields[at] = tlv(0x02, b"\x01" + i.to_bytes(4, "big"))
        yield tlv(0x30, tlv(0x30, b"".join(fields)) + algorithm + signature)


class ResponderNamesakes(Checks):
    """A good signer's signature carrying a thousand certificates of its OCSP responder's name
    (its key, the CA's name and key identifier, signatures that do not verify) beside a hundred
    answers about the signer: the full check finds the signer good, in seconds (old code judged
    every namesake against every answer: minutes)."""

    def answers(self, variant, count):
        out = []
        for i in range(count):
            path = self.file("namesake-answer-%d.ocsp" % i)
            PEERS().openssl(["ocsp", "-issuer", self.cert("inter"), "-cert", self.cert("leaf"), "-url",
                             PEERS().ocsp_url + variant, "-respout", path, "-noverify"])
            with open(path, "rb") as f:
                out.append(f.read())
        return out

    def test_a_good_signer_stays_good_beside_namesakes_of_its_responder(self):
        signed = self.sign("leaf")
        forged = list(namesakes(self.cert("ocsp", "der"), 1000))
        with open(self.cert("ocsp", "der"), "rb") as f:
            responder = f.read()
        for name, extra, variant in (
                ("answers carrying their responder", forged, ""),
                # Past the namesakes a check affords the answers are not judged: the signer's
                # status is fetched instead.
                ("answers naming a responder the signature carries after its namesakes", forged + [responder],
                 "/nocerts")):
            with self.subTest(name):
                answers = self.answers(variant, 100)
                der = with_certificates(with_revocation_info(signed, [ocsp_choice(a) for a in answers]), extra)
                self.assertGreater(len(der), 500000)
                started = time.monotonic()
                self.assertEqual(self.check(der, True), "ok", self.s.h.stderr()[-800:])
                self.assertLess(time.monotonic() - started, 20)


class Doorman:
    """Listens on the ports the stopped peers used and notes who knocks (the request line),
    answering nobody: a fetch the check still attempts shows up here instead of passing unnoticed
    as a failure."""

    def __init__(self, ports):
        self.knocks = 0
        self.requests = []
        self.sockets = []
        for port in ports:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen(16)
            s.settimeout(0.2)
            self.sockets.append(s)
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            for s in self.sockets:
                try:
                    conn, _ = s.accept()
                except OSError:
                    continue
                self.knocks += 1
                conn.settimeout(1)
                try:
                    self.requests.append(conn.recv(300).split(b"\r\n", 1)[0].decode(errors="replace"))
                except OSError:
                    self.requests.append("")
                conn.close()

    def close(self):
        self.running = False
        self.thread.join()
        for s in self.sockets:
            s.close()


class OfflineXLong(unittest.TestCase):
    """A CAdES-X Long signature made with the peers running, judged by a new plover after they have
    stopped: everything the check needs travels in the signature. Its own peers, so that stopping
    them leaves the other cases theirs."""

    def test_complete_evidence_is_judged_without_the_network(self):
        folder = pnm.nm.workdir("plover-offline-")
        self.addCleanup(shutil.rmtree, folder, True)
        peers = PkiPeers(folder)
        stopped = False
        try:
            info = peers.info["certs"]
            home = os.path.join(folder, "provider")
            os.makedirs(home)
            tool = full_check.SOFTCSP_TOOL
            env = dict(os.environ, SOFTCSP_HOME=home)
            for store, name in (("Root", "root"), ("CA", "inter")):
                subprocess.run([tool, "add-cert", "--store", store, "--cert", info[name]["pem"]], env=env, check=True,
                               capture_output=True)
            s = Session(self, home, permission=True)
            m = s.manager()["cls_id"]
            # Signed two hours ago (openssl with its clock set back sets the signing time).
            data = b"judged offline\n"
            with open(os.path.join(folder, "data.txt"), "wb") as f:
                f.write(data)
            signed = os.path.join(folder, "bes.der")
            subprocess.run(["/usr/bin/openssl", "cms", "-sign", "-binary",
                            "-nodetach", "-cades", "-md", "md_gost12_256", "-outform", "DER", "-in",
                            os.path.join(folder, "data.txt"), "-signer", info["leaf"]["pem"], "-inkey",
                            info["leaf"]["key"], "-certfile", peers.info["chain"], "-out", signed],
                           env=pki.env_for(peers.info["openssl_conf"], "2 hours ago"), check=True,
                           capture_output=True)
            with open(signed, "rb") as f:
                bes = base64.b64encode(f.read()).decode()
            # Time-stamped an hour ago, its evidence gathered now: the signer is judged at the
            # time-stamp's time by answers and CRLs issued after it, as when a signature is
            # completed some time after it was stamped.
            self.assertIsNone(s.set(m, "TimestampServersAddresses", [peers.tsa_url + "/hourago"]))
            t = s.value(m, "enhanceSignatureBB", bes, LEVEL_T)
            self.assertIsNone(s.set(m, "TimestampServersAddresses", [peers.tsa_url]))
            x_long = s.value(m, "enhanceSignatureBB", t, LEVEL_X_LONG_2)
            s.h.close()
            self.assertIn("/ocsp", targets(peers.responder_url))
            ports = [int(u.rsplit(":", 1)[1].split("/")[0]) for u in (peers.web_url, peers.responder_url)]
            peers.close()
            stopped = True
            doorman = Doorman(ports)
            self.addCleanup(doorman.close)

            # A new plover: nothing cached from the enhancement.
            s = Session(self, home, permission=True)
            m = s.manager()["cls_id"]
            reply = s.call(m, "checkSignatureB", x_long, True)
            self.assertEqual(reply["type"], 3, reply)
            self.assertEqual(doorman.knocks, 0, doorman.requests)
            self.assertEqual(unbase64(s.value(m, "getDataFromSignatureBB", x_long)), data)
            # The same signature stripped to BES has no evidence and no peer to ask.
            self.assertEqual(s.call(m, "checkSignatureB", bes, True)["error_num"], CHECK_FAILED)
            self.assertEqual(s.call(m, "checkSignatureB", t, True)["error_num"], CHECK_FAILED)
        finally:
            if not stopped:
                peers.close()


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Timestamp and OCSP responder over the test PKI of pki.py, on 127.0.0.1 and a free port.

  POST /tsa               RFC 3161: the TimeStampReq body answered by `openssl ts -reply` (gost
                          engine, the tsa certificate), "application/timestamp-reply"
  POST /tsa/wrongnonce    the same, made for the request with its nonce changed
  POST /tsa/noeku         a token signed by tsa_noeku (no id-kp-timeStamping), which `openssl ts
                          -reply` refuses to make: the TSTInfo of a real reply re-signed with
                          `openssl cms -sign -cades`
  POST /tsa/hourago       a token made an hour ago (faketime)
  POST /ocsp              RFC 6960: the OCSPRequest body answered by `openssl ocsp -index` with the
                          ocsp responder certificate, "application/ocsp-response"
  POST /ocsp/forged       the same answer signed by forged_ocsp (issued by an unrelated CA)
  POST /ocsp/byca         the same answer signed by inter itself
  POST /ocsp/bykey        the same answer naming its responder by key hash (-resp_key_id)
  POST /ocsp/nocerts      the same answer without the responder's certificate (-resp_no_certs)
  POST /ocsp/bykeynocerts the same answer naming its responder by key hash without its certificate
  POST /ocsp/noeku        the same answer signed by ocsp_noeku (issued by inter, no id-kp-OCSPSigning)
  POST /ocsp/stale        an answer made three hours ago (faketime) whose nextUpdate has passed
  POST /ocsp/wrongnonce   a replayed answer: made for the request with its nonce changed
  POST /ocsp/nonext       an answer without a nextUpdate; /ocsp/oldnonext and /ocsp/ancient the
                          same made 3 and 30 hours ago (faketime)
  GET  /_test/log         JSON list of the paths asked so far

Run: pki_server.py --pki DIR [--files-url URL]; when DIR holds no pki.json yet the PKI is made
there first, with this server's /ocsp in the certificates' AIA and --files-url (where a test web
server with --root DIR serves the certificates and CRLs) for caIssuers and CRL distribution
points. Prints {"port": N, "pki": "DIR/pki.json"} on one line, then serves until standard input
closes.
"""

import argparse
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pki  # noqa: E402
import webserver  # noqa: E402


def der_header(buf, i):
    """(tag, header length, content length) of the DER element at i."""
    tag, first = buf[i], buf[i + 1]
    if first < 0x80:
        return tag, 2, first
    n = first & 0x7F
    return tag, 2 + n, int.from_bytes(buf[i + 2:i + 2 + n], "big")


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


NONCE_OID = bytes.fromhex("06092B0601050507300102")  # id-pkix-ocsp-nonce


def change_ocsp_nonce(request):
    """The OCSPRequest with the last byte of its nonce extension's value changed."""
    buf = bytearray(request)
    at = buf.find(NONCE_OID)
    if at < 0:
        return request
    i = at + len(NONCE_OID)
    if buf[i] == 0x01:  # a critical flag
        i += 3
    tag, h, n = der_header(buf, i)
    buf[i + h + n - 1] ^= 0x5A
    return bytes(buf)


def change_nonce(query):
    """The TimeStampReq with the last byte of its nonce changed (no nonce: unchanged)."""
    buf = bytearray(query)
    _, hdr, length = der_header(buf, 0)
    i, end, integers = hdr, hdr + length, 0
    while i < end:
        tag, h, n = der_header(buf, i)
        if tag == 0x02:
            integers += 1
            if integers == 2:  # version, then the nonce
                buf[i + h + n - 1] ^= 0x5A
                break
        i += h + n
    return bytes(buf)


OCSP_PATHS = ("/ocsp", "/ocsp/forged", "/ocsp/byca", "/ocsp/bykey", "/ocsp/nocerts", "/ocsp/bykeynocerts", "/ocsp/noeku",
              "/ocsp/stale", "/ocsp/wrongnonce", "/ocsp/nonext", "/ocsp/oldnonext", "/ocsp/ancient")
# Answers without a nextUpdate, made this many hours ago.
NO_NEXT_UPDATE = {"nonext": 0, "oldnonext": 3, "ancient": 30}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/_test/log":
            with self.server.lock:
                body = json.dumps(self.server.log).encode()
            return self._reply(200, body, "application/json")
        return self._reply(404, b"not found", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        with self.server.lock:
            self.server.log.append(self.path)
        try:
            if self.path in ("/tsa", "/tsa/wrongnonce", "/tsa/noeku", "/tsa/hourago"):
                return self._reply(200, self.server.timestamp(body, self.path[5:]), "application/timestamp-reply")
            if self.path in OCSP_PATHS:
                return self._reply(200, self.server.ocsp(body, self.path[6:]), "application/ocsp-response")
        except RuntimeError as e:
            return self._reply(500, str(e).encode(), "text/plain")
        return self._reply(404, b"not found", "text/plain")


class PkiServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, info):
        super().__init__(("127.0.0.1", 0), Handler)
        self.info = info
        self.lock = threading.Lock()
        self.log = []
        self.cnf = info.get("openssl_conf")
        # openssl ts keeps its serial in one file.
        self.ts_lock = threading.Lock()

    def openssl(self, args, when=None):
        r = subprocess.run([pki.OPENSSL] + args, env=pki.env_for(self.cnf, when), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        if r.returncode != 0:
            raise RuntimeError("openssl %s: %s" % (args[0], r.stdout.decode(errors="replace")))

    def timestamp(self, query, variant):
        with tempfile.TemporaryDirectory() as t, self.ts_lock:
            q, r = os.path.join(t, "q.der"), os.path.join(t, "r.der")
            with open(q, "wb") as f:
                f.write(change_nonce(query) if variant == "wrongnonce" else query)
            # An hour back: a signature time-stamped well before the evidence added to it later.
            when = "1 hour ago" if variant == "hourago" else None
            self.openssl(["ts", "-reply", "-config", self.info["tsa_conf"], "-section", "tsa_default", "-queryfile", q,
                          "-out", r], when)
            if variant != "noeku":
                return open(r, "rb").read()
            # The TSTInfo of the real reply, signed again by the certificate without the EKU.
            token, tst, signed = (os.path.join(t, n) for n in ("token.der", "tst.der", "signed.der"))
            self.openssl(["ts", "-reply", "-in", r, "-token_out", "-out", token])
            self.openssl(["cms", "-verify", "-noverify", "-inform", "DER", "-in", token, "-out", tst])
            cert = self.info["certs"]["tsa_noeku"]
            self.openssl(["cms", "-sign", "-binary", "-nodetach", "-nosmimecap", "-cades", "-in", tst,
                          "-econtent_type", "id-smime-ct-TSTInfo", "-signer", cert["pem"], "-inkey", cert["key"],
                          "-md", pki.MD, "-certfile", self.info["chain"], "-outform", "DER", "-out", signed])
            content = b"\x30\x03\x02\x01\x00" + open(signed, "rb").read()
            return b"\x30" + der_length(len(content)) + content

    def ocsp(self, request, variant):
        certs = self.info["certs"]
        signer = {"forged": certs["forged_ocsp"], "byca": certs["inter"], "noeku": certs["ocsp_noeku"]}.get(
            variant, certs["ocsp"])
        when, extra = None, []
        if variant == "stale":
            # Made three hours ago with ten minutes of validity (the responder's certificate is
            # valid from yesterday).
            when = "3 hours ago"
        validity = ["-nmin", "10"]
        if variant in NO_NEXT_UPDATE:
            validity = []
            if NO_NEXT_UPDATE[variant]:
                when = "%d hours ago" % NO_NEXT_UPDATE[variant]
        if variant == "bykey":
            extra = ["-resp_key_id"]
        if variant == "nocerts":
            extra = ["-resp_no_certs"]
        if variant == "bykeynocerts":
            extra = ["-resp_key_id", "-resp_no_certs"]
        if variant == "wrongnonce":
            request = change_ocsp_nonce(request)
        with tempfile.TemporaryDirectory() as t:
            q, r = os.path.join(t, "q.der"), os.path.join(t, "r.der")
            with open(q, "wb") as f:
                f.write(request)
            self.openssl(["ocsp", "-index", self.info["index"], "-CA", certs["inter"]["pem"], "-rsigner", signer["pem"],
                          "-rkey", signer["key"], "-rmd", pki.MD, "-reqin", q, "-respout", r] + validity + extra,
                         when)
            return open(r, "rb").read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pki", required=True)
    ap.add_argument("--files-url")
    args = ap.parse_args()
    # Bind first: the responder's own URL goes into the certificates.
    server = PkiServer({})
    port = server.server_address[1]
    path = os.path.join(os.path.abspath(args.pki), "pki.json")
    if os.path.exists(path):
        with open(path) as f:
            info = json.load(f)
    else:
        info = pki.make_pki(args.pki, args.files_url, "http://127.0.0.1:%d/ocsp" % port)
    server.info = info
    server.cnf = info["openssl_conf"]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    webserver.announce_and_wait({"port": port, "pki": path})
    server.shutdown()


if __name__ == "__main__":
    main()

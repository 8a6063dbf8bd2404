"""The full signature check of the shipped plover (checkSignatureB with full true) against the PKI
peers: signers are judged at the time their timestamps prove, with paths to the trusted root, the
OCSP responder and the CRLs; the mathematical check (full false) is unchanged."""
import base64
import os
import shutil
import subprocess
import sys
import unittest
import urllib.request

from crypto_session import Session, pnm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from peers import PkiPeers  # noqa: E402

SOFTCSP_TOOL = os.path.join(os.environ["SOFTCSP_DIR"], "softcsp-tool")
CHECK_FAILED = 0xF14F0001
ARCHIVE_INVALID = 0xF1400002
OID_STS = "1.2.840.113549.1.9.16.2.14"
OID_ATS_V3 = "0.4.0.1733.2.4"

PEERS = None
BASE = None


def setUpModule():
    global PEERS, BASE
    BASE = pnm.nm.workdir("plover-full-")
    PEERS = PkiPeers(BASE)


def tearDownModule():
    PEERS.close()
    shutil.rmtree(BASE, True)


# --- a little DER, enough to add unsigned attributes to the first SignerInfo ---

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        body = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(body)]) + body
    return bytes([tag]) + length + content


def parse(data, at=0):
    """(tag, content start, end) of the TLV at the offset (definite lengths)."""
    tag, first = data[at], data[at + 1]
    pos = at + 2
    if first < 0x80:
        length = first
    else:
        n = first & 0x7F
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    return tag, pos, pos + length


def children(data, at=0):
    _, start, end = parse(data, at)
    out, p = [], start
    while p < end:
        out.append(data[p:parse(data, p)[2]])
        p = parse(data, p)[2]
    return out


def oid(dotted):
    parts = [int(x) for x in dotted.split(".")]
    body = bytes([parts[0] * 40 + parts[1]])
    for v in parts[2:]:
        chunk = [v & 0x7F]
        v >>= 7
        while v:
            chunk.insert(0, 0x80 | (v & 0x7F))
            v >>= 7
        body += bytes(chunk)
    return tlv(0x06, body)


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


def signature_value(der):
    value = [f for f in first_signer_fields(der) if f[0] == 0x04][0]
    _, start, end = parse(value)
    return value[start:end]


class FullCheck(unittest.TestCase):
    def setUp(self):
        self.work = pnm.nm.workdir("plover-full-case-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.home = os.path.join(self.work, "provider")
        os.makedirs(self.home)
        env = dict(os.environ, SOFTCSP_HOME=self.home)
        subprocess.run([SOFTCSP_TOOL, "add-cert", "--store", "Root", "--cert", self.cert("root")], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        self.s = Session(self, self.home, permission=True)
        self.m = self.s.manager()["cls_id"]
        self.serial = 0

    def cert(self, name, form="pem"):
        return PEERS.info["certs"][name][form]

    def file(self, name, data=None):
        path = os.path.join(self.work, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def sign(self, signer, data=b"signed for the full check\n"):
        self.serial += 1
        out = self.file("s%d.der" % self.serial)
        PEERS.openssl(["cms", "-sign", "-binary", "-nodetach", "-cades", "-outform", "DER",
                       "-in", self.file("s%d.in" % self.serial, data), "-signer", self.cert(signer),
                       "-inkey", self.cert(signer, "key"), "-certfile", PEERS.info["chain"], "-out", out])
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

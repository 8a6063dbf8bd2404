#!/usr/bin/python3
"""Message-imprint inputs of CAdES time-stamps, computed from the standards' own wording:

  sts    RFC 5126 5.11.4 / RFC 3161 appendix A: the value of the signature field of the SignerInfo.
  x1     RFC 5126 6.3.5 (CAdES-C-time-stamped, escTimeStamp): the concatenated values, without type
         or length, of the SignatureValue OCTET STRING, the signature-time-stamp attribute, the
         complete-certificate-references attribute and the complete-revocation-references
         attribute.
  x2     RFC 5126 6.3.6 (time-stamped-certs-crls-references): the same for
         complete-certificate-references and complete-revocation-references.
  atsv3  ETSI EN 319 122-1 5.5.3: encapContentInfo.eContentType (whole TLV), the hash of the signed
         content with the time-stamp's algorithm, then version, sid, digestAlgorithm, signedAttrs,
         signatureAlgorithm and signature of the SignerInfo being time-stamped (whole TLVs, in
         order), then the ATSHashIndexV3 (whole TLV).

Prints the input as hex. Standard library only; hashes that hashlib lacks (GOST) come from
`openssl dgst` with the OPENSSL_CONF given.
"""

import argparse
import hashlib
import os
import subprocess
import sys

OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
OID_STS = "1.2.840.113549.1.9.16.2.14"
OID_CERT_REFS = "1.2.840.113549.1.9.16.2.21"
OID_REV_REFS = "1.2.840.113549.1.9.16.2.22"


class Tlv:
    def __init__(self, data, start):
        self.data = data
        self.start = start
        self.tag = data[start]
        if self.tag & 0x1F == 0x1F:
            raise ValueError("multi-byte tags are not expected here")
        pos = start + 1
        first = data[pos]
        pos += 1
        self.indefinite = first == 0x80
        if first < 0x80:
            length = first
        elif first == 0x80:
            length = None
        else:
            n = first & 0x7F
            length = int.from_bytes(data[pos:pos + n], "big")
            pos += n
        self.content_start = pos
        if length is None:
            # Indefinite: children up to the end-of-contents octets.
            p = pos
            while data[p:p + 2] != b"\x00\x00":
                p = Tlv(data, p).end
            self.content_end = p
            self.end = p + 2
        else:
            self.content_end = pos + length
            self.end = self.content_end

    @property
    def whole(self):
        return self.data[self.start:self.end]

    @property
    def content(self):
        return self.data[self.content_start:self.content_end]

    def children(self):
        out, p = [], self.content_start
        while p < self.content_end:
            child = Tlv(self.data, p)
            out.append(child)
            p = child.end
        return out


def oid_text(tlv):
    body = tlv.content
    first = body[0]
    parts = [min(first // 40, 2), first - 40 * min(first // 40, 2)]
    value = 0
    for b in body[1:]:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            parts.append(value)
            value = 0
    return ".".join(str(p) for p in parts)


def signed_data(der):
    info = Tlv(der, 0)
    kind, explicit = info.children()[:2]
    assert oid_text(kind) == OID_SIGNED_DATA
    return explicit.children()[0]


def signer_info(sd, index):
    return sd.children()[-1].children()[index]


def unsigned_attribute(si, oid):
    for field in si.children():
        if field.tag == 0xA1:
            for attribute in field.children():
                if oid_text(attribute.children()[0]) == oid:
                    return attribute
    raise KeyError(oid)


def digest(data, name, openssl_conf):
    if name in hashlib.algorithms_available:
        return hashlib.new(name, data).digest()
    env = dict(os.environ)
    if openssl_conf:
        env["OPENSSL_CONF"] = openssl_conf
    r = subprocess.run(["openssl", "dgst", "-" + name, "-binary"], input=data, stdout=subprocess.PIPE, env=env,
                       check=True)
    return r.stdout


def signed_content(sd, content_file):
    encap = sd.children()[2]
    parts = encap.children()
    if len(parts) > 1:
        octets = parts[1].children()[0]
        if octets.tag == 0x04:
            return octets.content
        pieces = []

        def walk(t):
            for c in t.children():
                if c.tag == 0x24:
                    walk(c)
                else:
                    pieces.append(c.content)

        walk(octets)
        return b"".join(pieces)
    with open(content_file, "rb") as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--signature", required=True)
    ap.add_argument("--signer", type=int, default=0)
    ap.add_argument("--kind", choices=["sts", "x1", "x2", "atsv3"], required=True)
    ap.add_argument("--index", help="file with the ATSHashIndexV3 DER")
    ap.add_argument("--content", help="file with the signed content of a detached signature")
    ap.add_argument("--hash", default="sha256", help="hash of the archive time-stamp (openssl digest name)")
    ap.add_argument("--openssl-conf")
    args = ap.parse_args()
    with open(args.signature, "rb") as f:
        der = f.read()
    sd = signed_data(der)
    si = signer_info(sd, args.signer)
    fields = si.children()
    signature = [f for f in fields if f.tag == 0x04][0]
    if args.kind == "sts":
        out = signature.content
    elif args.kind == "x1":
        out = signature.content + b"".join(unsigned_attribute(si, o).content
                                           for o in (OID_STS, OID_CERT_REFS, OID_REV_REFS))
    elif args.kind == "x2":
        out = b"".join(unsigned_attribute(si, o).content for o in (OID_CERT_REFS, OID_REV_REFS))
    else:
        with open(args.index, "rb") as f:
            index = f.read()
        content_type = sd.children()[2].children()[0].whole
        hashed = digest(signed_content(sd, args.content), args.hash, args.openssl_conf)
        out = content_type + hashed + b"".join(f.whole for f in fields if f.tag != 0xA1) + index
    sys.stdout.write(out.hex() + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A SignedData with many SignerInfos and as many certificates, none of them matching, through the
shipped plover bound to the soft provider: getCryptoSignaturesContainerB with its Signatures, and
the mathematical check (checkSignatureB, full false). Prints the times and plover's peak memory
against the message size, with `openssl cms -cmsout -print` (which reads every SignerInfo and
certificate of the same message) as the outside reference measured in the same run. Not a test:
run it by hand.

Usage: plover_signers_bench.py [--plover PATH] [--softcsp DIR] [--counts 100,500,1500]
"""

import argparse
import base64
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
from bench_host import peak_rss_mib  # noqa: E402
from der import children, tlv  # noqa: E402
from plover_sign_bench import plover_arguments, plover_pki  # noqa: E402

OID_SIGNED_DATA = bytes.fromhex("06092a864886f70d010702")
OID_DATA = bytes.fromhex("06092a864886f70d010701")
GOST_DIGEST = tlv(0x30, bytes.fromhex("06082a85030701010202"))
GOST_SIGNATURE = tlv(0x30, bytes.fromhex("06082a85030701010101"))


def message(cert, count):
    """count certificates (the given one with serial numbers 1..count) and count SignerInfos whose
    serial numbers are none of them."""
    tbs = children(cert)[0]
    parts = children(tbs)
    serial_at = 1 if parts[0][0] == 0xA0 else 0
    issuer = parts[serial_at + 2]
    certs, infos = [], []
    for i in range(count):
        parts[serial_at] = tlv(0x02, (0x100000 + i).to_bytes(3, "big"))
        fields = children(cert)
        fields[0] = tlv(0x30, b"".join(parts))
        certs.append(tlv(0x30, b"".join(fields)))
        sid = tlv(0x30, issuer + tlv(0x02, (0x700000 + i).to_bytes(3, "big")))
        infos.append(tlv(0x30, tlv(0x02, b"\x01") + sid + GOST_DIGEST + GOST_SIGNATURE + tlv(0x04, bytes(64))))
    signed = (tlv(0x02, b"\x01") + tlv(0x31, GOST_DIGEST) + tlv(0x30, OID_DATA + tlv(0xA0, tlv(0x04, b"data"))) +
              tlv(0xA0, b"".join(certs)) + tlv(0x31, b"".join(infos)))
    return tlv(0x30, OID_SIGNED_DATA + tlv(0xA0, tlv(0x30, signed)))


def main():
    ap = argparse.ArgumentParser()
    plover_arguments(ap)
    ap.add_argument("--counts", default="100,500,1500")
    args = ap.parse_args()

    with plover_pki(args, "plover-signers-bench-") as (work, pki, crypto_session):
        class Holder(unittest.TestCase):
            def runTest(self):
                pass

        print("%-8s %10s %14s %12s %12s %10s %12s" % ("signers", "size MiB", "container s", "check s",
                                                     "openssl s", "ratio", "peak MiB"))
        for count in [int(c) for c in args.counts.split(",")]:
            der = message(pki.der("2012-256"), count)
            path = os.path.join(work, "many.der")
            with open(path, "wb") as f:
                f.write(der)
            b64 = base64.b64encode(der).decode()
            holder = Holder()
            s = crypto_session.Session(holder, pki.home)
            manager = s.manager()["cls_id"]
            start = time.perf_counter()
            tree = s.value(manager, "getCryptoSignaturesContainerB", b64, timeout=3600)
            signatures = s.get(tree["cls_id"], "Signatures")
            container = time.perf_counter() - start
            assert len(signatures) == count, len(signatures)
            start = time.perf_counter()
            reply = s.call(manager, "checkSignatureB", b64, False, timeout=3600)
            check = time.perf_counter() - start
            assert reply["type"] == 11, reply  # no signer is found
            peak = peak_rss_mib(s.h.proc.pid)
            holder.doCleanups()
            start = time.perf_counter()
            subprocess.run(["openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", path],
                           check=True, stdout=subprocess.DEVNULL)
            theirs = time.perf_counter() - start
            print("%-8d %10.2f %14.3f %12.3f %12.3f %10.1f %12.1f" % (
                count, len(der) / 2**20, container, check, theirs, (container + check) / theirs, peak))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""signBB of 1 KiB, 1 MiB and 50 MiB buffers through the shipped plover bound to the soft provider
(the base64 request, the signature and the chunked reply included), against `openssl cms -sign`
with the gost engine on the same key and data, in the same run. Prints the times, their ratios and
plover's own overhead per call (the round trip of a call that does no cryptography). Not a test:
run it by hand.

Usage: plover_sign_bench.py [--plover PATH] [--softcsp DIR] [--sizes 1K,1M,50M]
"""

import argparse
import base64
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def size_of(text):
    units = {"K": 1024, "M": 1024 * 1024}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def best_of(runs, fn):
    """The fastest of `runs` timings of fn (seconds) and fn's last result."""
    best, out = None, None
    for _ in range(runs):
        start = time.perf_counter()
        out = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None or elapsed < best else best
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plover", default="build/bin/plover")
    ap.add_argument("--softcsp", default="build/standins/softcsp")
    ap.add_argument("--sizes", default="1K,1M,50M")
    args = ap.parse_args()
    os.environ["PLOVER_BIN"] = os.path.abspath(args.plover)
    os.environ["SOFTCSP_DIR"] = os.path.abspath(args.softcsp)
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "plover"))
    import crypto_session

    work = crypto_session.pnm.nm.workdir("plover-sign-bench-")
    try:
        pki = crypto_session.marten_pki.Pki(work)

        class Holder(unittest.TestCase):
            def runTest(self):
                pass

        holder = Holder()
        s = crypto_session.Session(holder, pki.home)
        manager = s.manager()["cls_id"]
        signer = {"cls_id": s.certificate(pki, "2012-256")["cls_id"]}

        overhead, _ = best_of(200, lambda: s.get(manager, "InclSignerCert"))
        print("plover round trip of a call without cryptography: %.3f ms" % (overhead * 1000))
        print("%-8s %12s %12s %8s %14s" % ("size", "plover s", "openssl s", "ratio", "plover MiB/s"))
        for text in args.sizes.split(","):
            n = size_of(text)
            data = os.urandom(n)
            path = os.path.join(work, "data.bin")
            with open(path, "wb") as f:
                f.write(data)
            b64 = base64.b64encode(data).decode()
            runs = 20 if n <= 64 * 1024 else 5 if n <= 8 * 1024 * 1024 else 2
            ours, sig = best_of(runs, lambda: s.value(manager, "signBB", b64, signer, 1, timeout=600))
            theirs, _ = best_of(runs, lambda: subprocess.run(
                ["openssl", "cms", "-sign", "-engine", "gost", "-binary", "-in", path, "-signer",
                 pki.path("2012-256.pem"), "-inkey", pki.path("2012-256.key"), "-outform", "DER",
                 "-out", os.devnull], check=True, capture_output=True))
            # The signature is checked once, so a fast wrong answer cannot pass for speed.
            crypto_session.verify_cms(pki, work, crypto_session.unbase64(sig), data)
            print("%-8s %12.4f %12.4f %8.2f %14.1f" % (text, ours, theirs, ours / theirs, n / ours / 2**20))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""CMSSign and CMSVerifySign of a 10 MiB and a 100 MiB document through martenhost and libmarten bound
to the soft provider, against `openssl cms -sign` / `-verify` with the gost engine on the same key, in
the same run. Prints the times, their ratios (goal: within 1.5x of openssl) and martenhost's peak
memory. Not a test: run it by hand.

Usage: marten_cms_bench.py [--martenhost PATH] [--softcsp DIR] [--mib 10,100]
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
sys.path.insert(0, os.path.join(HERE, "..", "tests", "addinhost"))


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--martenhost", default="build/bin/martenhost")
    ap.add_argument("--softcsp", default="build/standins/softcsp")
    ap.add_argument("--mib", default="10,100")
    args = ap.parse_args()
    os.environ["MARTENHOST"] = os.path.abspath(args.martenhost)
    os.environ["SOFTCSP_DIR"] = os.path.abspath(args.softcsp)
    import ahnm
    import marten_pki

    work = ahnm.nm.workdir("marten-cms-bench-")
    try:
        pki = marten_pki.Pki(work)
        cert = pki.b64("2012-256")

        class Holder(unittest.TestCase):
            def runTest(self):
                pass

        holder = Holder()
        session = marten_pki.MartenSession(holder, pki.home)
        session.bind(80)
        pid = session.s.host.proc.pid
        print("%8s %-7s %10s %10s %7s %14s" % ("MiB", "op", "martenhost", "openssl", "ratio", "host peak MiB"))
        for mib in [int(x) for x in args.mib.split(",")]:
            data = os.urandom(mib << 20)
            path = os.path.join(work, "data.bin")
            with open(path, "wb") as f:
                f.write(data)
            arg = ahnm.BLOB_MARKER + base64.b64encode(data).decode()
            t_sign, reply = timed(lambda: session.call("CMSSign", arg, cert, "", 0, True, 1, timeout=3600))
            message = reply["retVal"]
            assert isinstance(message, str) and message.startswith(ahnm.BLOB_MARKER), reply
            sig = os.path.join(work, "sig.der")
            with open(sig, "wb") as f:
                f.write(base64.b64decode(message[len(ahnm.BLOB_MARKER):]))
            t_verify, reply = timed(lambda: session.call("CMSVerifySign", message, True, arg, 80, None,
                                                         timeout=3600))
            assert reply["retVal"] is True, reply
            peak = peak_rss_mib(pid)
            o_sig = os.path.join(work, "osig.der")
            t_osign, _ = timed(lambda: subprocess.run(
                ["openssl", "cms", "-sign", "-engine", "gost", "-binary", "-outform", "DER", "-in", path,
                 "-signer", pki.path("2012-256.pem"), "-inkey", pki.path("2012-256.key"), "-out", o_sig],
                check=True, capture_output=True))
            ca = os.path.join(work, "ca.pem")
            with open(ca, "wb") as f:
                for name in ("root", "intermediate"):
                    with open(pki.path(name + ".pem"), "rb") as part:
                        f.write(part.read())
            t_overify, _ = timed(lambda: subprocess.run(
                ["openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in", sig,
                 "-content", path, "-CAfile", ca, "-out", "/dev/null"], check=True, capture_output=True))
            print("%8d %-7s %10.3f %10.3f %7.2f %14.1f" % (mib, "sign", t_sign, t_osign, t_sign / t_osign, peak))
            print("%8d %-7s %10.3f %10.3f %7.2f %14.1f" % (mib, "verify", t_verify, t_overify,
                                                           t_verify / t_overify, peak))
        for fn, a, kw in reversed(holder._cleanups):
            fn(*a, **kw)
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()

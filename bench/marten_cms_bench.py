#!/usr/bin/python3
"""CMSSign and CMSVerifySign of a 10 MiB and a 100 MiB document through martenhost and libmarten bound
to the soft provider, against `openssl cms -sign` / `-verify` with the gost engine on the same key, in
the same run. Not a test: run it by hand.

Each call is timed from the first byte of its request to the last byte of its reply, as a browser
sees it; the request is serialised before the clock starts and the reply is parsed and checked after
it stops (the browser's own JSON work is not the host's). The first call of each size meets a host
whose memory is fresh (on virtual machines the first touch of a page can cost more than the work
done in it); the calls after it reuse that memory, as a page signing documents one after another
does. Both are printed, with the host's own CPU time, their ratios to openssl's time (the best of
two runs right before each call; goal: within 1.5x) and martenhost's peak memory.

Usage: marten_cms_bench.py [--martenhost PATH] [--softcsp DIR] [--mib 10,100] [--repeat 3]
"""

import argparse
import contextlib
import json
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "addinhost"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import nm  # noqa: E402
from bench_host import (Peer, addin_site, command_seconds, fresh_memory_line, host_cpu_seconds,  # noqa: E402
                        joined, peak_rss_mib, without_params)


class Caller:
    """martenhost with libmarten's component created and bound to the soft provider."""

    def __init__(self, peer, provider):
        self.peer = peer
        self.joined = joined
        self.query = 10
        self.site = addin_site(peer, "AddIn.Crypto", "AddIn.Crypto.Marten")
        reply = self.reply(self.timed(self.request("CreateCryptoManager", "", provider, 80))[2])
        assert reply.get("type") == 3, reply

    def request(self, *params):
        self.query += 1
        return nm.frame({"type": 2, "cls_id": self.site, "method": "callExt", "params": list(params),
                         "query_id": self.query})

    def timed(self, request):
        """(wall seconds, host CPU seconds, the reply's frames). The reply is read into memory this
        reader touched beforehand (on some virtual machines fresh memory costs more to touch than
        the host's whole work on it, and the host, not this reader, is being measured)."""
        pid = self.peer.proc.pid
        self.peer.reserve(len(request) * 11 // 10 + (1 << 20))
        cpu = host_cpu_seconds(pid)
        start = time.perf_counter()
        self.peer.proc.stdin.write(request)
        spans = self.peer.kept_frames()
        # Events the add-in raised before its reply come first, each in one frame.
        while len(spans) == 1 and json.loads(self.peer.frames_of(spans)[0]).get("type") == 15:
            spans = self.peer.kept_frames()
        elapsed = time.perf_counter() - start
        return elapsed, host_cpu_seconds(pid) - cpu, self.peer.frames_of(spans)

    def reply(self, frames):
        return self.joined(frames)

    def timed_reply(self, request):
        """(wall seconds, host CPU seconds, the reply parsed after the clock stopped)."""
        wall, cpu, frames = self.timed(request)
        return wall, cpu, self.reply(frames)


def martenhost_arguments(ap):
    ap.add_argument("--martenhost", default="build/bin/martenhost")
    ap.add_argument("--softcsp", default="build/standins/softcsp")


@contextlib.contextmanager
def bound_martenhost(args, prefix):
    """(a work folder, the test PKI made in it, a Caller on a martenhost bound to the soft provider
    over that PKI); all of them go away afterwards."""
    os.environ["MARTENHOST"] = os.path.abspath(args.martenhost)
    os.environ["SOFTCSP_DIR"] = os.path.abspath(args.softcsp)
    # The provider is named as a page names it: its folder must be one the library setting lists.
    os.environ.update(nm.library_dirs(os.environ["SOFTCSP_DIR"]))
    import ahnm
    import marten_pki  # reads SOFTCSP_DIR when imported

    work = ahnm.nm.workdir(prefix)
    peer = None
    try:
        pki = marten_pki.Pki(work)
        env = dict(os.environ, TMPDIR=work, SOFTCSP_HOME=pki.home)
        peer = Peer([os.environ["MARTENHOST"]], env)
        yield work, pki, Caller(peer, marten_pki.PROVIDER)
    finally:
        if peer:
            peer.close()
        shutil.rmtree(work, True)


# openssl's runs timed before each call of the host, the best of them its time for that call.
OPENSSL_RUNS = 2


def main():
    ap = argparse.ArgumentParser()
    martenhost_arguments(ap)
    ap.add_argument("--mib", default="10,100")
    ap.add_argument("--repeat", type=int, default=3, help="calls of each kind per size (the first is cold)")
    args = ap.parse_args()

    with bound_martenhost(args, "marten-cms-bench-") as (work, pki, caller):
        import ahnm
        cert = pki.b64("2012-256")
        pid = caller.peer.proc.pid
        ca = pki.chain_file(work)
        print(fresh_memory_line(), flush=True)
        print("%5s %-7s %-5s %10s %9s %9s %7s %9s %9s" % ("MiB", "op", "call", "martenhost", "host CPU", "openssl",
                                                       "ratio", "CPU ratio", "peak MiB"))
        for mib in [int(x) for x in args.mib.split(",")]:
            data = os.urandom(mib << 20)
            path = os.path.join(work, "data.bin")
            with open(path, "wb") as f:
                f.write(data)
            arg = ahnm.blob(data)
            o_sig = os.path.join(work, "osig.der")
            osign = ["openssl", "cms", "-sign", "-engine", "gost", "-binary", "-outform", "DER", "-in", path,
                     "-signer", pki.path("2012-256.pem"), "-inkey", pki.path("2012-256.key"), "-out", o_sig]
            sig = os.path.join(work, "sig.der")
            sign = caller.request("CMSSign", arg, cert, "", 0, True, 1)
            message = None
            for run in range(args.repeat):
                # openssl is timed right before each call, so that both see the machine in the same
                # state: its speed drifts by a third within minutes here.
                t_osign = command_seconds(osign, OPENSSL_RUNS)
                wall, cpu, reply = caller.timed_reply(sign)
                message = reply.get("retVal")
                assert isinstance(message, str) and message.startswith(ahnm.BLOB_MARKER), without_params(reply)
                print("%5d %-7s %-5s %10.3f %9.3f %9.3f %7.2f %9.2f %9.1f" % (
                    mib, "sign", "first" if run == 0 else "again", wall, cpu, t_osign, wall / t_osign,
                    cpu / t_osign, peak_rss_mib(pid)), flush=True)
            with open(sig, "wb") as f:
                f.write(ahnm.unblob(message))
            # The host's signature is checked by openssl, and openssl's verification is what is timed.
            overify = ["openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in", sig,
                       "-content", path, "-CAfile", ca, "-out", "/dev/null"]
            verify = caller.request("CMSVerifySign", message, True, arg, 80, None)
            for run in range(args.repeat):
                t_overify = command_seconds(overify, OPENSSL_RUNS)
                wall, cpu, reply = caller.timed_reply(verify)
                assert reply.get("retVal") is True, without_params(reply)
                print("%5d %-7s %-5s %10.3f %9.3f %9.3f %7.2f %9.2f %9.1f" % (
                    mib, "verify", "first" if run == 0 else "again", wall, cpu, t_overify, wall / t_overify,
                    cpu / t_overify, peak_rss_mib(pid)), flush=True)
            del sign, verify, arg, data


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""plover's signBB and checkSignatureBB through the shipped host bound to the soft provider, against
`openssl cms -sign` / `openssl cms -verify` with the gost engine on the same key, certificate and
data, in the same run; and, with --memory, the peak memory of the other long base64 methods
(encryptBB, decryptBB, getDataFromSignatureBB, getCryptoSignaturesContainerB). Not a test: run it
by hand.

What is timed is the host alone, from the first byte of the request to the last byte of the reply:
each request's frame is encoded before the call, and the reply is read into memory this reader
touched before the call (as bench/reply_bench.py does); the reply is parsed and the signature
checked afterwards, outside the timing. Both sides read the key as they always do: openssl from
its PEM file at every call, plover from the provider's store at every call. Times are the best of
a few warm calls.

Printed per size: seconds and ms per MiB of both, their ratio (goal: at most 1.3, and ms per MiB
within 20% from the smallest size to the largest), and plover's peak resident memory above its
resident memory once set up, as a multiple of the request's size (goal: at most 3). Each method
and size gets a host of its own, so memory an earlier call left with the allocator is not counted.

Usage: plover_sign_bench.py [--plover PATH] [--softcsp DIR] [--sizes 10M,50M,200M] [--runs N]
                            [--memory SIZE]
"""

import argparse
import base64
import contextlib
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import nm  # noqa: E402
from bench_host import MIB, Peer, command_seconds, frame_of, joined  # noqa: E402


def size_of(text):
    units = {"K": 1024, "M": MIB}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


class Plover:
    """The host with a crypto manager and the signer's certificate object, driven frame by frame."""

    def __init__(self, binary, home, pki):
        env = dict(os.environ, SOFTCSP_HOME=home)
        env.pop("DISPLAY", None)
        self.peer = Peer([binary], env)
        self.query = 0
        self.peer.send({"type": 0, "environment": {}})
        self.peer.frames()
        self.request({"type": 4, "create": "CryptoToolsManager"})
        import crypto_session
        self.manager = self.call(0, "ctorCryptoManager", "", crypto_session.PROVIDER, 80, 0, 80320)["cls_id"]
        self.signer = {"cls_id": self.call(0, "ctorCertificate", pki.b64("2012-256"), 80320)["cls_id"]}
        self.idle = self.peer.status("VmRSS")

    def message(self, cls_id, method, *params):
        self.query += 1
        return {"type": 2, "cls_id": cls_id, "method": method, "params": list(params), "query_id": self.query}

    def request(self, message):
        return joined(self.peer.request(message))

    def call(self, cls_id, method, *params):
        reply = self.request(self.message(cls_id, method, *params))
        if reply.get("type") != 3:
            raise RuntimeError("%s: %s" % (method, reply.get("error_descr")))
        return reply["retVal"]

    def timed(self, message):
        """(seconds, peak bytes above the resident memory once set up, request bytes, result) of one
        call whose frame is prepared here and whose reply lands in memory touched beforehand."""
        frame = frame_of(message)
        self.peer.reserve(2 * len(frame) + 64 * MIB)
        start = time.perf_counter()
        self.peer.send_frame(frame)
        spans = self.peer.kept_frames()
        elapsed = time.perf_counter() - start
        peak = self.peer.status("VmHWM") - self.idle
        reply = joined(self.peer.frames_of(spans))
        if reply.get("type") != 3:
            raise RuntimeError("%s: %s" % (message["method"], reply.get("error_descr")))
        return elapsed, peak, len(frame), reply["retVal"]

    def close(self):
        self.peer.close()


def best(runs, fn):
    """The fastest of `runs` calls, with the highest peak of them when there is one."""
    results = [fn() for _ in range(runs)]
    out = min(results, key=lambda r: r[0])
    if len(out) > 1:
        out = (out[0], max(r[1] for r in results)) + tuple(out[2:])
    return out


def fresh(binary, pki, fn):
    """fn(host) on a host of its own."""
    host = Plover(binary, pki.home, pki)
    try:
        return fn(host)
    finally:
        host.close()


def openssl_seconds(runs, args):
    return command_seconds(["openssl"] + args, runs)


def plover_arguments(ap):
    ap.add_argument("--plover", default="build/bin/plover")
    ap.add_argument("--softcsp", default="build/standins/softcsp")


@contextlib.contextmanager
def plover_pki(args, prefix):
    """(a work folder, the test PKI made in it with its soft provider home, the crypto_session
    module of the end-to-end tests, set up for the plover and the provider named); the folder goes
    away afterwards."""
    os.environ["PLOVER_BIN"] = os.path.abspath(args.plover)
    os.environ["SOFTCSP_DIR"] = os.path.abspath(args.softcsp)
    # The provider is named as a page names it: its folder must be one the library setting lists.
    os.environ.update(nm.library_dirs(os.environ["SOFTCSP_DIR"]))
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "plover"))
    import crypto_session  # reads both when imported

    work = crypto_session.pnm.nm.workdir(prefix)
    try:
        yield work, crypto_session.marten_pki.Pki(work), crypto_session
    finally:
        shutil.rmtree(work, True)


def main():
    ap = argparse.ArgumentParser()
    plover_arguments(ap)
    ap.add_argument("--sizes", default="10M,50M,200M")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--memory", default="", help="also the peak memory of the other methods at this size")
    args = ap.parse_args()

    with plover_pki(args, "plover-sign-bench-") as (work, pki, crypto_session):
        binary = os.environ["PLOVER_BIN"]
        cert, key = pki.path("2012-256.pem"), pki.path("2012-256.key")
        ca = crypto_session.ca_file(pki, work)
        data_path = os.path.join(work, "data.bin")
        sig_path = os.path.join(work, "data.p7s")

        print("%-6s %-16s %10s %10s %8s %10s %10s %12s" % (
            "size", "method", "plover s", "openssl s", "ratio", "ms/MiB", "ref ms/MiB", "peak/request"))
        for text in args.sizes.split(","):
            n = size_of(text)
            data = os.urandom(n)
            with open(data_path, "wb") as f:
                f.write(data)
            b64 = base64.b64encode(data).decode()
            sign_args = ["cms", "-sign", "-engine", "gost", "-binary", "-in", data_path, "-signer", cert,
                         "-inkey", key, "-outform", "DER", "-out", sig_path]
            verify_args = ["cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in", sig_path,
                           "-content", data_path, "-CAfile", ca, "-out", os.devnull]

            seconds, peak, size, sig = fresh(binary, pki, lambda host: best(args.runs, lambda: host.timed(
                host.message(host.manager, "signBB", b64, host.signer, 1))))
            reference = openssl_seconds(args.runs, sign_args)
            # The signature is checked once, so a fast wrong answer cannot pass for speed.
            crypto_session.verify_cms(pki, work, crypto_session.unbase64(sig), data)
            report(text, n, "signBB", seconds, reference, peak, size)

            with open(sig_path, "rb") as f:
                signature = base64.b64encode(f.read()).decode()
            seconds, peak, size, signer = fresh(binary, pki, lambda host: best(args.runs, lambda: host.timed(
                host.message(host.manager, "checkSignatureBB", b64, signature, False))))
            if not isinstance(signer, dict) or "cls_id" not in signer:
                raise RuntimeError("checkSignatureBB answered %r" % signer)
            reference = openssl_seconds(args.runs, verify_args)
            report(text, n, "checkSignatureBB", seconds, reference, peak, size)
            del data, b64

        if args.memory:
            memory(binary, pki, size_of(args.memory), args.memory, cert, key, data_path, sig_path)


def report(text, n, method, seconds, reference, peak, size):
    print("%-6s %-16s %10.3f %10.3f %8.2f %10.1f %10.1f %12.2f" % (
        text, method, seconds, reference, seconds / reference, seconds * 1000 / (n / MIB),
        reference * 1000 / (n / MIB), peak / size), flush=True)


def memory(binary, pki, n, text, cert, key, data_path, sig_path):
    """Peak memory of the long base64 methods but signing, on a blob of n bytes."""
    data = os.urandom(n)
    with open(data_path, "wb") as f:
        f.write(data)
    subprocess.run(["openssl", "cms", "-sign", "-engine", "gost", "-binary", "-nodetach", "-in", data_path,
                    "-signer", cert, "-inkey", key, "-outform", "DER", "-out", sig_path], check=True)
    with open(sig_path, "rb") as f:
        attached = base64.b64encode(f.read()).decode()
    b64 = base64.b64encode(data).decode()
    print("\npeak memory at %s (above the resident memory once set up, a host per method)" % text)
    print("%-30s %10s %10s %12s %10s" % ("method", "request MB", "peak MB", "peak/request", "seconds"))

    def row(method, *params, check=None):
        seconds, peak, size, value = fresh(binary, pki, lambda host: host.timed(
            host.message(host.manager, method, *[host.signer if p is SIGNER else
                                                 [host.signer] if p is SIGNERS else p for p in params])))
        if check:
            check(value)
        print("%-30s %10.1f %10.1f %12.2f %10.2f" % (method, size / 1e6, peak / 1e6, peak / size, seconds), flush=True)
        return value

    message = row("encryptBB", b64, SIGNERS)
    row("decryptBB", message, SIGNER, "",
        check=lambda v: assert_equal(crypto_session_bytes(v[0]), data, "decryptBB"))
    del message
    row("getDataFromSignatureBB", attached, check=lambda v: assert_equal(crypto_session_bytes(v), data, "data"))
    row("getCryptoSignaturesContainerB", attached,
        check=lambda v: assert_equal(isinstance(v, dict) and "cls_id" in v, True, "container"))


SIGNER, SIGNERS = object(), object()  # the host's own certificate object, alone or as a list


def crypto_session_bytes(text):
    return base64.b64decode("".join(text.split()))


def assert_equal(got, want, what):
    if got != want:
        raise RuntimeError("%s: the answer is wrong" % what)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Speed and memory of long replies in the three hosts, against the `base64` command on the same
amount of data in the same run. Not a test: run it by hand or through the build target
bench_replies (as root, so that the hosts' peak memory can be reset between measurements).

  larkspur    FileStream read of a file in 1 MiB, 8 MiB and whole-file calls; and one call asking
              for 4, 16 and 64 MiB (rated by what it gives: the host caps one read; ms per MiB
              should stay flat)
  martenhost  c14n_body of a large document (the reply echoes it and carries its canonical form):
              an element-dense one, then a text-heavy one of the same size
  wren64      the test add-in's Big: the add-in host's reply path alone
  plover      the test host's echo (which also parses a request of half the reply's size)

Printed for each: MiB/s, the ratio to `base64` (goal: at least 0.5), ms per MiB, and the peak
resident memory above idle as a multiple of the reply's size (goal: at most 3).

Usage: reply_bench.py [--build DIR] [--mib N] [--only larkspur|addin|plover ...]
"""

import argparse
import base64
import hashlib
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import nm  # noqa: E402
from bench_host import (MIB, Peer, addin_site, command_seconds, fresh_memory_line, frame_of, joined,  # noqa: E402
                        reply_size, ret_val, start_larkspur)

CTX = {"methodPermissionRequests": True}
# Memory the reader prepares for one reply read in a timed call.
RESERVE = 160 * MIB


def base64_seconds(path, repeat=3):
    return command_seconds(["base64", "-w0", path], repeat, stdout=subprocess.DEVNULL)


def make_file(path, size):
    with open(path, "wb") as f:
        block = os.urandom(MIB)
        left = size
        while left > 0:
            f.write(block[:min(MIB, left)])
            left -= MIB


class Report:
    def __init__(self):
        self.rows = []
        self.failures = []

    def row(self, name, mib, seconds, reference, peak=None, reply=None, faults=None):
        speed = mib / seconds
        ratio = speed / (mib / reference)
        text = "%-44s %8.1f MiB/s  x%.2f of base64  %7.1f ms/MiB" % (name, speed, ratio, seconds * 1000 / mib)
        if faults is not None:
            text += "  %6d faults" % faults
        if peak is not None and reply:
            text += "  peak %.2f x reply" % (peak / reply)
            if peak / reply > 3:
                self.failures.append("%s: peak memory %.2f x the reply" % (name, peak / reply))
        if ratio < 0.5:
            self.failures.append("%s: %.2f x base64" % (name, ratio))
        print(text, flush=True)
        return seconds * 1000 / mib


def measure(peer, request, warm_calls=3):
    """Sends `request` 1 + warm_calls times: the first reply, kept for checking, in a fresh state
    of the host's memory (cold), the others read without keeping them (warm, as every block after
    the first of a file read block by block; the best of them, as for the reference). (cold
    seconds, warm seconds, (cold, warm) peak bytes above the memory held before each (the warm one
    the largest of its calls), frames, (cold faults, warm faults of the best call))."""
    frame = frame_of(request)
    peer.reserve(RESERVE)
    before = peer.status("VmRSS")
    exact = peer.reset_peak()
    faults = peer.faults()
    start = time.perf_counter()
    peer.send_frame(frame)
    spans = peer.kept_frames()
    cold = time.perf_counter() - start
    frames = peer.frames_of(spans)
    cold_faults = peer.faults() - faults
    cold_peak = peer.status("VmHWM") - before if exact else None
    warm, warm_faults, peak = None, None, None
    for _ in range(warm_calls):
        idle = peer.status("VmRSS")
        exact = peer.reset_peak()
        faults = peer.faults()
        start = time.perf_counter()
        peer.send_frame(frame)
        peer.drain()
        took = time.perf_counter() - start
        if warm is None or took < warm:
            warm, warm_faults = took, peer.faults() - faults
        if exact:
            peak = max(peak or 0, peer.status("VmHWM") - idle)
    return cold, warm, (cold_peak, peak), frames, (cold_faults, warm_faults)


def bench_larkspur(args, work, report, env):
    path = os.path.join(work, "payload.bin")
    size = args.mib * MIB
    make_file(path, size)
    reference = base64_seconds(path)
    print("base64 -w0 on %d MiB: %.3f s (%.0f MiB/s)" % (args.mib, reference, args.mib / reference))
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()

    peer = Peer([os.path.join(args.build, "bin", "larkspur")], env)
    try:
        start_larkspur(peer)
        def open_stream(name=path):
            peer.send({"type": 4, "create": "FileStream", "query_id": 3, "params": [0, name, 2, 1, 0],
                       "context": CTX})
            return joined(peer.frames())["cls_id"]

        def read_call(sid, block):
            return {"type": 2, "cls_id": sid, "method": "read", "params": [block], "query_id": 4}

        for block in (1, 8, args.mib):
            # Once for the bytes (checked, not timed), then timed.
            sid = open_stream()
            got = hashlib.sha256()
            read = 0
            while True:
                data = base64.b64decode(ret_val(peer.request(read_call(sid, block * MIB))))
                if not data:
                    break
                got.update(data)
                read += len(data)
            if read != size or got.hexdigest() != digest:
                report.failures.append("larkspur read of %d MiB blocks returned other bytes" % block)
            sid = open_stream()
            idle = peer.status("VmRSS")
            exact = peer.reset_peak()
            calls = 0
            largest = 0
            start = time.perf_counter()
            frame = frame_of(read_call(sid, block * MIB))
            while True:
                peer.send_frame(frame)
                frames, total = peer.drain()
                calls += 1
                largest = max(largest, total)
                if total < 4096:
                    break  # the empty read at the end
            seconds = time.perf_counter() - start
            peak = peer.status("VmHWM") - idle if exact else None
            report.row("larkspur FileStream read, %3d MiB calls (%d)" % (block, calls), args.mib, seconds, reference,
                       peak, largest)

        per_mib = []
        for mib in (4, 16, 64):
            if mib > args.mib:
                continue
            part = os.path.join(work, "part.bin")
            make_file(part, mib * MIB)
            part_reference = base64_seconds(part, repeat=7)
            make_file(part, 2 * mib * MIB)  # two reads of it
            # Fifteen fresh streams, the best of each (as for base64): one call of a few
            # milliseconds is at the mercy of the scheduler on a busy machine (the same 16 MiB read
            # varied by a fifth between runs of seven), and the spread of ms per MiB is read from
            # the best of each size. Peaks and faults are the worst seen.
            runs = [measure(peer, read_call(open_stream(part), mib * MIB), warm_calls=1) for _ in range(15)]
            cold = min(r[0] for r in runs)
            warm = min(r[1] for r in runs)
            peaks = [tuple(r[2][k] for r in runs if r[2][k] is not None) for k in (0, 1)]
            peak = tuple(max(p) if p else None for p in peaks)
            frames = runs[0][3]
            faults = (max(r[4][0] for r in runs), max(r[4][1] for r in runs))
            # A call may give less than it asks for (the host caps one read): rate what it gave.
            got = len(base64.b64decode(ret_val(frames))) / MIB
            reference = part_reference * got / mib
            label = "larkspur one read asking %d MiB (%g MiB)" % (mib, got)
            report.row(label + ", cold", got, cold, reference, peak[0], reply_size(frames), faults[0])
            per_mib.append(report.row(label + ", warm", got, warm, reference, peak[1], reply_size(frames), faults[1]))
        if per_mib:
            spread = max(per_mib) / min(per_mib) - 1
            print("larkspur ms per MiB from 4 to 64 MiB (warm): within %.0f%%" % (spread * 100))
            if spread > 0.25:
                report.failures.append("larkspur ms per MiB varies by %.0f%%" % (spread * 100))
    finally:
        peer.close()


def bench_echo(name, peer, request, report, work, expect):
    """One long reply through a host whose request carries the payload back."""
    cold, warm, peak, frames, faults = measure(peer, request)
    size = reply_size(frames)
    path = os.path.join(work, "reference.bin")
    make_file(path, size)
    reference = base64_seconds(path)
    report.row("%s, %d MiB reply, cold" % (name, size // MIB), size / MIB, cold, reference, peak[0], size, faults[0])
    report.row("%s, %d MiB reply, warm" % (name, size // MIB), size / MIB, warm, reference, peak[1], size, faults[1])
    if not expect(joined(frames)):
        report.failures.append("%s: the reply is not what was asked" % name)
    return size, reference, warm


def bench_addin(args, work, report, env):
    doc_mib = args.mib // 4
    item = "<item id=\"%d\" kind=\"plain\">some text &amp; more text</item>"
    parts = ["<root xmlns=\"urn:bench\">"]
    size = 0
    i = 0
    while size < doc_mib * MIB:
        parts.append(item % i)
        size += len(parts[-1])
        i += 1
    parts.append("</root>")
    doc = "".join(parts)

    parsed = []  # (row, reply size, reference seconds, seconds of the XML parser alone)

    def c14n_body(name, document, expect):
        """c14n_body of `document` in a fresh martenhost, then the XML parser alone on it."""
        marten = Peer([os.path.join(args.build, "bin", "martenhost")], dict(env, TMPDIR=work))
        try:
            site = addin_site(marten, "AddIn.Crypto", "AddIn.Crypto.Marten")
            size, reference, _ = bench_echo(
                name, marten,
                {"type": 2, "cls_id": site, "method": "callExt", "params": ["c14n_body", document, 0, 0],
                 "query_id": 3},
                report, work, lambda r: r.get("type") == 3 and expect(r["retVal"]))
        finally:
            marten.close()
        parse = parser_alone(document)
        if parse is not None:
            parsed.append((name, size, reference, parse))

    def parser_alone(document):
        """Seconds of libxml2's parser alone over the document, fed as c14n_body feeds it, in a
        process of its own with no host around it: what no reply path can make up for."""
        tool = os.path.join(args.build, "bin", "xml_c14n_bench")
        if not os.path.exists(tool):
            return None
        path = os.path.join(work, "document.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(document)
        out = subprocess.run([tool, "--file", path], capture_output=True, text=True)
        os.unlink(path)
        if out.returncode != 0:
            print("  (xml_c14n_bench --file failed: %s)" % out.stderr.strip())
            return None
        took = dict((k, float(v)) for k, v in (line.split() for line in out.stdout.split("\n") if line))
        return took["parse"]

    c14n_body("martenhost c14n_body", doc, lambda canonical: len(canonical) > len(doc) // 2)

    # A second, text-heavy document of the same size (a SOAP-like envelope whose body carries base64
    # attachments of 1 MiB each), in a fresh host: the same path with far less for the XML parser.
    chunk = base64.b64encode(os.urandom(MIB * 3 // 4)).decode()
    parts = ['<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>']
    for k in range(max(1, doc_mib)):
        parts.append('<Attachment n="%d">%s</Attachment>' % (k, chunk))
    parts.append("</s:Body></s:Envelope>")
    text_doc = "".join(parts)
    c14n_body("martenhost c14n_body, text-heavy document", text_doc, lambda canonical: canonical == text_doc)

    # The test add-in's Big builds its text itself: the request is small, so this is the reply path
    # alone (conversion of the add-in's text, the message, its chunks).
    length = args.mib // 2 * MIB
    wren = Peer([os.path.join(args.build, "bin", "wren64")], env)
    try:
        site = addin_site(wren, "AddIn.Test", "AddIn.Test.TestProbe")
        big, _, big_warm = bench_echo(
            "wren64 Big", wren,
            {"type": 2, "cls_id": site, "method": "callExt", "params": ["Big", length], "query_id": 3},
            report, work, lambda r: len(r.get("retVal", "")) == length)
    finally:
        wren.close()

    # What a c14n_body call could reach if canonicalizing cost nothing: the parser alone, then the
    # add-in host's reply path alone (Big's warm time per byte) for a reply of the row's size.
    for name, size, reference, parse in parsed:
        least = parse + big_warm * size / big
        print("%s: the XML parser alone %.0f ms plus the reply path alone %.0f ms = %.0f ms, at best x%.2f of base64"
              % (name, parse * 1000, big_warm * size / big * 1000, least * 1000, reference / least), flush=True)


def bench_plover(args, work, report, env):
    text = "p" * (args.mib // 4 * MIB)
    peer = Peer([os.path.join(args.build, "bin", "plover-testhost")], env)
    try:
        peer.send({"type": 4, "create": "CryptoToolsManager", "query_id": 1})
        peer.frames()
        bench_echo("plover echo", peer,
                   {"type": 2, "cls_id": 0, "method": "echo", "params": [text], "query_id": 2},
                   report, work, lambda r: r.get("retVal") == text)
    finally:
        peer.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--mib", type=int, default=100)
    ap.add_argument("--only", action="append", choices=["larkspur", "addin", "plover"],
                    help="run only these hosts' measurements (repeatable)")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if os.geteuid() != 0:
        print("(not root: the peak memory of each measurement cannot be reset; it is not reported)")
    report = Report()
    print(fresh_memory_line(), flush=True)
    work = tempfile.mkdtemp(prefix="reply-bench-")
    try:
        # The session's runtime folder is a protected place: one of its own, beside the files read.
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        with nm.Xvfb() as display:
            env = dict(os.environ, DISPLAY=display.display, LANG="C", LC_ALL="C", NO_AT_BRIDGE="1",
                       GDK_BACKEND="x11", HOME=work, XDG_RUNTIME_DIR=runtime, TMPDIR=work)
            hosts = list(args.only or [])
            for name, run in (("larkspur", bench_larkspur), ("addin", bench_addin), ("plover", bench_plover)):
                if not hosts or name in hosts:
                    run(args, work, report, env)
    finally:
        subprocess.run(["rm", "-rf", work])
    if report.failures:
        print("below the goals:\n  " + "\n  ".join(report.failures))
        return 1
    print("all goals met")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""CPU time and memory of larkspur writing a file through a FileStream, against `base64 -d` of the
same text into a file in the same folder, in the same run. Not a test: run it by hand or through
the build target bench_larkspur_writes (as root, so that the host's peak memory can be reset
between measurements).

The same bytes (64 MiB by default) are written in calls of 1 MiB, 16 MiB and in one call. Every
request frame is built before the clock starts. Printed for each: the host's CPU seconds (user and
system, all its threads) for the whole file, the ratio to `base64 -d`'s CPU seconds (goal: at most
2 in 1 and 16 MiB calls, at most 3 in one call), and the host's peak resident memory above what it
held before its first write, as a multiple of the largest frame (goal: at most 3).

Usage: larkspur_write_bench.py [--build DIR] [--mib N] [--repeat N] [--block MIB]...
"""

import argparse
import base64
import hashlib
import os
import resource
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import nm  # noqa: E402
from bench_host import MIB, Peer, frame_of, host_cpu_seconds, joined, ret_val, start_larkspur  # noqa: E402

CTX = {"methodPermissionRequests": True}


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def base64_decode_cpu(text_path, out_path, repeat):
    """The least CPU time (user and system) of `repeat` runs of base64 -d writing the bytes to a file."""
    runs = []
    for _ in range(repeat):
        before = children_cpu()
        with open(out_path, "wb") as out:
            subprocess.run(["base64", "-d", text_path], check=True, stdout=out)
        runs.append(children_cpu() - before)
        os.unlink(out_path)
    return min(runs)


def write_frames(sid, data, block):
    """The request frames writing `data` in calls of `block` bytes."""
    return [frame_of({"type": 2, "cls_id": sid, "method": "write", "query_id": 5,
                      "params": [base64.b64encode(data[at:at + block]).decode()]})
            for at in range(0, len(data), block)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--block", type=int, action="append", help="MiB per call (repeatable; default 1, 16, all)")
    args = ap.parse_args()
    blocks = args.block or [b for b in (1, 16) if b < args.mib] + [args.mib]
    if os.geteuid() != 0:
        print("(not root: the peak memory of each measurement cannot be reset; it is not reported)")
    failures = []
    work = tempfile.mkdtemp(prefix="write-bench-")
    try:
        runtime = os.path.join(work, "runtime")  # the session's runtime folder is a protected place
        os.mkdir(runtime, 0o700)
        data = os.urandom(args.mib * MIB)
        digest = hashlib.sha256(data).hexdigest()
        text_path = os.path.join(work, "payload.b64")
        with open(text_path, "wb") as f:
            f.write(base64.b64encode(data))
        reference = base64_decode_cpu(text_path, os.path.join(work, "reference.bin"), args.repeat)
        print("base64 -d of %d MiB into a file: %.3f s of CPU" % (args.mib, reference), flush=True)
        with nm.Xvfb() as display:
            env = dict(os.environ, DISPLAY=display.display, LANG="C", LC_ALL="C", NO_AT_BRIDGE="1",
                       GDK_BACKEND="x11", HOME=work, XDG_RUNTIME_DIR=runtime, TMPDIR=work)
            peer = Peer([os.path.join(os.path.abspath(args.build), "bin", "larkspur")], env)
            try:
                start_larkspur(peer)
                # Memory a host keeps for reuse after one write counts against every later one.
                idle = peer.status("VmRSS")
                for mib in blocks:
                    best = None
                    for run in range(args.repeat):
                        target = os.path.join(work, "written-%d-%d.bin" % (mib, run))
                        peer.send({"type": 4, "create": "FileStream", "query_id": 3, "context": CTX,
                                   "params": [0, target, 1, 2, 0]})
                        sid = joined(peer.frames())["cls_id"]
                        frames = write_frames(sid, data, mib * MIB)
                        exact = peer.reset_peak()
                        cpu = host_cpu_seconds(peer.proc.pid)
                        for frame in frames:
                            peer.send_frame(frame)
                            reply = joined(peer.frames())
                            if reply.get("type") != 3:
                                raise RuntimeError("write failed: %r" % reply)
                        cpu = host_cpu_seconds(peer.proc.pid) - cpu
                        peak = (peer.status("VmHWM") - idle) / max(len(f) for f in frames) if exact else None
                        del frames
                        ret_val(peer.request({"type": 2, "cls_id": sid, "method": "close", "params": [],
                                              "query_id": 6}))
                        with open(target, "rb") as f:
                            if hashlib.sha256(f.read()).hexdigest() != digest:
                                failures.append("%d MiB calls wrote other bytes" % mib)
                        os.unlink(target)
                        if best is None or cpu < best[0]:
                            best = (cpu, peak)
                    cpu, peak = best
                    goal = 3 if mib >= args.mib else 2
                    line = "larkspur FileStream write, %3d MiB calls: %.3f s of CPU  x%.2f of base64 -d (goal %d)" % (
                        mib, cpu, cpu / reference, goal)
                    if peak is not None:
                        line += "  peak %.2f x frame" % peak
                        if peak > 3:
                            failures.append("%d MiB calls: peak memory %.2f x the frame" % (mib, peak))
                    if cpu / reference > goal:
                        failures.append("%d MiB calls: %.2f x base64 -d" % (mib, cpu / reference))
                    print(line, flush=True)
            finally:
                peer.close()
    finally:
        subprocess.run(["rm", "-rf", work])
    if failures:
        print("below the goals:\n  " + "\n  ".join(failures))
        return 1
    print("all goals met")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Upload (putFiles2) and download (getFiles) speed of the larkspur program against curl, both
talking to tests/peers/webserver.py over loopback in the same run. Not a test: run it by hand
or through the build target bench_larkspur_transfers.

Usage: larkspur_transfers_bench.py [--larkspur PATH] [--mib N] [--repeat N]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
import nm  # noqa: E402
import webserver  # noqa: E402

CTX = {"methodPermissionRequests": True}


def call(h, method, params, timeout=600):
    reply = h.request({"type": 2, "cls_id": 0, "method": method, "params": params, "query_id": 1, "context": CTX},
                      timeout=timeout)
    if reply.get("type") != 3:
        raise RuntimeError("%s failed: %r" % (method, reply))
    return reply


def best(runs):
    return min(runs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--larkspur", default=os.path.join(HERE, "..", "build", "bin", "larkspur"))
    ap.add_argument("--mib", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    args.larkspur = os.path.abspath(args.larkspur)
    size = args.mib << 20

    work = tempfile.mkdtemp(prefix="larkspur-bench-")
    try:
        source = os.path.join(work, "payload.bin")
        with open(source, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(args.mib):
                f.write(block)
        # Only a prefix of each body is kept in memory; uploads are read whole and answered with a
        # location without being stored.
        script = [{"match": "/kovel/files", "fault": "reply", "status": 200, "body": "tempstorage/1",
                   "count": 1 << 30}]
        srv = webserver.WebServer(record_limit=1 << 16, script=script).start()
        base = "http://127.0.0.1:%d" % srv.port
        env = dict(os.environ, HOME=work, TMPDIR=work, LANG="C")
        with nm.Xvfb() as xvfb:
            h = nm.Host(args.larkspur, env=env, display=xvfb.display, cwd=work)
            h.request({"type": 0, "environment": CTX})
            h.request({"type": 4, "create": "MainCls", "query_id": 1})
            call(h, "setConnection", [base + "/", "en", "", "bench", 80320])

            up_host, up_curl, down_host, down_curl = [], [], [], []
            for i in range(args.repeat):
                h.send({"type": 2, "cls_id": 0, "method": "putFiles", "params": [source, "", 1], "query_id": 2,
                        "context": CTX})
                h.recv(timeout=600)
                refs = h.recv(timeout=600)["retVal"][0]
                t = time.perf_counter()
                reply = call(h, "putFiles2", [json.dumps(refs), "s", 1, False])
                up_host.append(time.perf_counter() - t)
                if reply["retVal"][1]["FOutDescr"]["location"] != "tempstorage/1":
                    raise RuntimeError("unexpected upload reply: %r" % reply)
                if srv.requests()[-1]["body_length"] < size:
                    raise RuntimeError("the upload body is short")

                t = time.perf_counter()
                subprocess.run(["curl", "-sS", "-H", "Expect:", "-o", "/dev/null", "-F", "storageId=s", "-F", "file=@" + source,
                                base + "/kovel/files?cmd=SaveFileEx"], check=True)
                up_curl.append(time.perf_counter() - t)

                target = os.path.join(work, "down")
                t = time.perf_counter()
                call(h, "getFiles", ["got.bin\bdata?size=%d" % size, target])
                down_host.append(time.perf_counter() - t)
                os.unlink(os.path.join(target, "got.bin"))

                t = time.perf_counter()
                subprocess.run(["curl", "-sS", "-o", os.path.join(work, "curl.bin"), base + "/data?size=%d" % size],
                               check=True)
                down_curl.append(time.perf_counter() - t)
                os.unlink(os.path.join(work, "curl.bin"))
            h.close_input()
            h.wait()
        srv.stop()

        def line(what, ours, theirs):
            print("%-9s %d MiB: larkspur %.2f s (%.0f MiB/s), curl %.2f s (%.0f MiB/s), ratio %.2f" %
                  (what, args.mib, ours, args.mib / ours, theirs, args.mib / theirs, ours / theirs))

        line("upload", best(up_host), best(up_curl))
        line("download", best(down_host), best(down_curl))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()

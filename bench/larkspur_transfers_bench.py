#!/usr/bin/python3
"""Upload (putFiles2) and download (getFiles) speed of the larkspur program against curl, over
HTTP and over HTTPS, both clients talking to the same server over loopback in the same run. Prints
one line per scheme and direction with the two times and the throughput ratio (larkspur's
throughput divided by curl's: above 1, larkspur is the faster), and the CPU time each client spent
(curl's divided by larkspur's: above 1, larkspur spends less), the CPU time the server spent
meanwhile (near the client's wall time, the server is what sets the pace), and the machine's load
before and after. Not a test: run it by hand or through the build target bench_larkspur_transfers.

The server is bench/larkspur_bench_peer.cpp by default (--peer native): it sends downloads from the
page cache (sendfile, or large TLS writes) and drops uploads unread, so the clients set the pace.
--peer python uses tests/peers/webserver.py instead, whose own speed bounds both clients (the
figures measured before the native peer existed).

Usage: larkspur_transfers_bench.py [--larkspur PATH] [--peer native|python] [--peer-binary PATH]
                                   [--mib N] [--repeat N] [--scheme http|https]...
                                   [--direction upload|download]...
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "larkspur_transfers"))
import nm  # noqa: E402
import webserver  # noqa: E402
from transfers_lib import make_pki  # noqa: E402

CTX = {"methodPermissionRequests": True}


def call(h, method, params, timeout=600):
    reply = h.request({"type": 2, "cls_id": 0, "method": method, "params": params, "query_id": 1, "context": CTX},
                      timeout=timeout)
    if reply.get("type") != 3:
        raise RuntimeError("%s failed: %r" % (method, reply))
    return reply


def best(runs):
    return min(runs)


def process_cpu(pid):
    """CPU seconds (user + system) the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


class Timed:
    """Wall time and CPU time of one run: of the host (by its process id) or of the curl children;
    and the CPU time the server spent meanwhile (by its process id)."""

    def __init__(self, runs, peer_pid, pid=None):
        self.runs, self.peer_pid, self.pid = runs, peer_pid, pid

    def __enter__(self):
        self.cpu = process_cpu(self.pid) if self.pid else children_cpu()
        self.peer = process_cpu(self.peer_pid)
        self.wall = time.perf_counter()

    def __exit__(self, *exc):
        wall = time.perf_counter() - self.wall
        cpu = (process_cpu(self.pid) if self.pid else children_cpu()) - self.cpu
        self.runs.append((wall, cpu, process_cpu(self.peer_pid) - self.peer))


class NativePeer:
    """bench/larkspur_bench_peer serving `source` for downloads; counts the upload bodies."""

    def __init__(self, binary, work, source, tls):
        self.record = os.path.join(work, "peer-record.txt")
        argv = [binary, "--file", source, "--record", self.record]
        if tls:
            argv += ["--tls", tls[0], tls[1]]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.pid = self.proc.pid

    def last_body_length(self):
        with open(self.record) as f:
            return int(f.read().splitlines()[-1].rsplit(" ", 1)[1])

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(30)


class PythonPeer:
    """tests/peers/webserver.py: bodies counted, not hashed; uploads answered with a location."""

    def __init__(self, tls):
        # Only a prefix of each body is kept in memory; uploads are read whole and answered with a
        # location without being stored.
        script = [{"match": "/kovel/files", "fault": "reply", "status": 200, "body": "tempstorage/1",
                   "count": 1 << 30}]
        self.srv = webserver.WebServer(record_limit=1 << 16, script=script, tls=tls, hash_bodies=False).start()
        self.port = self.srv.port
        self.pid = os.getpid()  # threads of this process

    def last_body_length(self):
        return self.srv.requests()[-1]["body_length"]

    def stop(self):
        self.srv.stop()


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def start_host(larkspur, work, display, certs):
    """A larkspur whose profile lives in `work`; with certs, in a private mount namespace whose
    /etc/ssl/certs is that folder (the system bundle plus the test CA)."""
    env = dict(os.environ, HOME=work, TMPDIR=work, LANG="C")
    argv = [larkspur, "chrome-extension://testextension/"]
    if certs:
        argv = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                'mount --bind "$1" /etc/ssl/certs && shift && exec "$@"', "sh", certs] + argv
    return nm.Host(argv, env=env, display=display, cwd=work, add_argument=False)


def measure(args, work, source, xvfb, scheme):
    """Runs of (larkspur upload, curl upload, larkspur download, curl download): lists of
    (wall seconds, CPU seconds)."""
    size = args.mib << 20
    tls, certs, curl_trust = None, None, []
    if scheme == "https":
        pki = os.path.join(work, "pki-" + args.peer)
        os.makedirs(pki)
        cert, key, certs = make_pki(pki)
        tls = (cert, key)
        curl_trust = ["--cacert", os.path.join(pki, "ca.pem")]
    srv = NativePeer(args.peer_binary, work, source, tls) if args.peer == "native" else PythonPeer(tls)
    base = "%s://127.0.0.1:%d" % (scheme, srv.port)
    h = start_host(args.larkspur, work, xvfb.display, certs)
    try:
        h.request({"type": 0, "environment": CTX})
        h.request({"type": 4, "create": "MainCls", "query_id": 1})
        call(h, "setConnection", [base + "/", "en", "", "bench", 80320])

        up_host, up_curl, down_host, down_curl = [], [], [], []
        directions = args.direction or ["upload", "download"]
        for i in range(args.repeat):
            if "upload" in directions:
                h.send({"type": 2, "cls_id": 0, "method": "putFiles", "params": [source, "", 1], "query_id": 2,
                        "context": CTX})
                h.recv(timeout=600)
                refs = h.recv(timeout=600)["retVal"][0]
                with Timed(up_host, srv.pid, h.proc.pid):
                    reply = call(h, "putFiles2", [json.dumps(refs), "s", 1, False])
                if not reply["retVal"][1]["FOutDescr"]["location"].startswith("tempstorage/"):
                    raise RuntimeError("unexpected upload reply: %r" % reply)
                if srv.last_body_length() < size:
                    raise RuntimeError("the upload body is short")

                with Timed(up_curl, srv.pid):
                    subprocess.run(["curl", "-sS", "-H", "Expect:", "-o", "/dev/null", "-F", "storageId=s", "-F",
                                    "file=@" + source] + curl_trust + [base + "/kovel/files?cmd=SaveFileEx"],
                                   check=True)

            if "download" in directions:
                target = os.path.join(work, "down")
                with Timed(down_host, srv.pid, h.proc.pid):
                    call(h, "getFiles", ["got.bin\bdata?size=%d" % size, target])
                if os.path.getsize(os.path.join(target, "got.bin")) != size:
                    raise RuntimeError("the download is short")
                os.unlink(os.path.join(target, "got.bin"))

                with Timed(down_curl, srv.pid):
                    subprocess.run(["curl", "-sS", "-o", os.path.join(work, "curl.bin")] + curl_trust +
                                   [base + "/data?size=%d" % size], check=True)
                os.unlink(os.path.join(work, "curl.bin"))
        h.close_input()
        h.wait()
    finally:
        srv.stop()
    return up_host, up_curl, down_host, down_curl


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--larkspur", default=os.path.join(HERE, "..", "build", "bin", "larkspur"))
    ap.add_argument("--peer", choices=["native", "python"], default="native")
    ap.add_argument("--peer-binary", default=os.path.join(HERE, "..", "build", "bin", "larkspur_bench_peer"))
    ap.add_argument("--mib", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--scheme", action="append", choices=["http", "https"])
    ap.add_argument("--direction", action="append", choices=["upload", "download"])
    args = ap.parse_args()
    args.larkspur = os.path.abspath(args.larkspur)
    args.peer_binary = os.path.abspath(args.peer_binary)

    work = tempfile.mkdtemp(prefix="larkspur-bench-")
    try:
        source = os.path.join(work, "payload.bin")
        with open(source, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(args.mib):
                f.write(block)
        results = []
        load_before = load()
        with nm.Xvfb() as xvfb:
            for scheme in args.scheme or ["http", "https"]:
                up_host, up_curl, down_host, down_curl = measure(args, work, source, xvfb, scheme)
                if up_host:
                    results.append((scheme, "upload", up_host, up_curl))
                if down_host:
                    results.append((scheme, "download", down_host, down_curl))
        print("peer %s, load average %s before, %s after" % (args.peer, load_before, load()))
        # Best of the runs: the wall time gives the throughput ratio; the CPU time each client spent
        # is steadier on a busy machine, where the wall time mostly shows who got the processor.
        for scheme, what, ours, theirs in results:
            wall, wall_curl = best(r[0] for r in ours), best(r[0] for r in theirs)
            cpu, cpu_curl = best(r[1] for r in ours), best(r[1] for r in theirs)
            peer, peer_curl = best(r[2] for r in ours), best(r[2] for r in theirs)
            print("%-5s %-8s %d MiB: larkspur %.2f s (%.0f MiB/s, %.2f s CPU), curl %.2f s (%.0f MiB/s, %.2f s CPU), "
                  "throughput larkspur/curl %.2f, CPU curl/larkspur %.2f; server CPU %.2f s with larkspur, %.2f s with curl" %
                  (scheme, what, args.mib, wall, args.mib / wall, cpu, wall_curl, args.mib / wall_curl, cpu_curl,
                   wall_curl / wall, cpu_curl / max(cpu, 0.01), peer, peer_curl))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()

"""A host driven over pipes for the benchmarks, which time the host alone: requests are framed
before the clock starts, replies are read into memory this reader touched beforehand (fresh memory
is slow to touch on some virtual machines) and a run of chunk frames is recognised without parsing
it (parsing and checking come afterwards, outside the timings). Also what /proc tells of a host's
CPU time and memory, and what fresh memory costs on this machine, for reading the figures."""

import json
import os
import re
import struct
import subprocess
import sys
import time

import nm

MIB = 1 << 20
COUNT = re.compile(rb'"count"\s*:\s*(\d+)')
# How the hosts begin a chunk frame: pretty-printed (larkspur's writer) or compact.
CHUNK_HEADS = (b'{\n\t"chunk" : "', b'{"chunk":"')


def frame_of(message):
    """A message's frame: encoded ahead of a timed call, since encoding a request of many megabytes
    takes this reader longer than the host takes to answer it."""
    return nm.frame(json.dumps(message).encode())


def chunk_count(first):
    """How many frames carry the message whose first frame this is (bytes or a view of them)."""
    head = bytes(first[:16])
    if not any(head.startswith(h) for h in CHUNK_HEADS):
        return 1
    return int(COUNT.findall(bytes(first[-200:]))[-1])


class Peer:
    """A host over pipes, reading frames without parsing them (parsing is checked afterwards, outside
    the timings)."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(nm.served_home_as_account(argv + ["chrome-extension://bench/"], env), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.out = self.proc.stdout
        self.buffer = bytearray(0)
        self.keep = bytearray(0)

    def send(self, message):
        self.send_frame(frame_of(message))

    def send_frame(self, frame):
        self.proc.stdin.write(frame)

    def read_into(self, n):
        """Reads n bytes into the peer's one reused buffer (fresh memory is slow to touch on some
        virtual machines, and the host, not this reader, is being measured); a view of them."""
        if len(self.buffer) < n:
            self.buffer = bytearray(n)
        return self.fill(memoryview(self.buffer)[:n])

    def fill(self, view):
        got = 0
        while got < len(view):
            k = self.out.readinto(view[got:])
            if not k:
                raise RuntimeError("host closed its output")
            got += k
        return view

    def read_exact(self, n):
        return bytes(self.read_into(n))

    def length(self):
        """The length at the head of the next frame."""
        return struct.unpack("=I", self.read_exact(4))[0]

    def drain(self):
        """Reads the next message's frames without keeping them: (frames, bytes)."""
        total = self.length()
        count = chunk_count(self.read_into(total))
        for _ in range(count - 1):
            n = self.length()
            self.read_into(n)
            total += n
        return count, total

    def frames(self):
        """The frames of the next message: one, or the run of chunks that carries it."""
        out = [self.read_exact(self.length())]
        for _ in range(chunk_count(out[0]) - 1):
            out.append(self.read_exact(self.length()))
        return out

    def request(self, message):
        self.send(message)
        return self.frames()

    def reserve(self, n):
        """Touches n bytes of memory for kept_frames ahead of a timed call: fresh memory is slow to
        touch on some virtual machines, and the host, not this reader, is being measured."""
        if len(self.keep) < n:
            self.keep = bytearray(b"\x01") * n

    def kept_frames(self):
        """The frames of the next message, read into the reserved memory; call frames_of on the
        result afterwards, outside the timing."""
        spans = []
        at = 0

        def take(n):
            nonlocal at
            if at + n > len(self.keep):
                self.keep.extend(bytearray(at + n - len(self.keep)))
            view = self.fill(memoryview(self.keep)[at:at + n])
            spans.append((at, n))
            at += n
            return view

        first = take(self.length())
        count = chunk_count(first)
        # A view left open would keep the memory from growing for a reply longer than reserved.
        first.release()
        for _ in range(count - 1):
            take(self.length())
        return spans

    def frames_of(self, spans):
        return [bytes(self.keep[at:at + n]) for at, n in spans]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(60)

    def status(self, key):
        return status_bytes(self.proc.pid, key)

    def faults(self):
        """Minor page faults so far: each is a fresh page of memory touched."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[7])

    def reset_peak(self):
        try:
            with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
                f.write("5")
            return True
        except OSError:
            return False


def joined(frames):
    """The message the frames carry, parsed."""
    if len(frames) == 1:
        return json.loads(frames[0])
    return json.loads("".join(json.loads(f)["chunk"] for f in frames))


def without_params(message):
    """A reply as it is worth printing: without its parameters, which can be megabytes long."""
    return {k: v for k, v in message.items() if k != "params"}


def ret_val(frames):
    message = joined(frames)
    if message.get("type") != 3:
        raise RuntimeError("the host answered %r" % without_params(message))
    return message["retVal"]


def reply_size(frames):
    if len(frames) == 1:
        return len(frames[0])
    return sum(len(json.loads(f)["chunk"].encode()) for f in frames)


def start_larkspur(peer):
    """A larkspur session as a page starts one: init with the permission switch (so that its
    streams open without a question), the root object, its connection."""
    peer.send({"type": 0, "environment": {"methodPermissionRequests": True}})
    peer.frames()
    peer.send({"type": 4, "create": "MainCls", "query_id": 1})
    peer.frames()
    ret_val(peer.request({"type": 2, "cls_id": 0, "method": "setConnection", "query_id": 2,
                          "params": ["http://127.0.0.1:1/", "en", "", "bench", 80320]}))


def addin_site(peer, library, class_name):
    """Loads an add-in library into an add-in host and creates one of its objects; its id."""
    peer.send({"type": 0})
    peer.frames()
    peer.send({"type": 2, "cls_id": 0, "method": "loadAddIn", "params": [library, "list"], "query_id": 1})
    while joined(peer.frames()).get("type") != 3:
        pass  # the add-in's class names come first, as events
    peer.send({"type": 2, "cls_id": 0, "method": "createInstance", "params": [class_name], "query_id": 2})
    return joined(peer.frames())["retVal"]["cls_id"]


def status_bytes(pid, key):
    """A size from /proc/PID/status (VmRSS, VmHWM...) in bytes; 0 when it is not there."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def peak_rss_mib(pid):
    return status_bytes(pid, "VmHWM") / MIB


def host_cpu_seconds(pid):
    """CPU seconds (user + system) the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def best_seconds(run, repeat):
    """The shortest of `repeat` runs of run(), in seconds."""
    runs = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        runs.append(time.perf_counter() - start)
    return min(runs)


def command_seconds(argv, repeat, **kw):
    """The best time of `repeat` runs of a command, its output thrown away unless kw says where."""
    kw.setdefault("capture_output", "stdout" not in kw)
    return best_seconds(lambda: subprocess.run(argv, check=True, **kw), repeat)


def fresh_memory_ms_per_mib(mib=64, repeat=3):
    """What first touching memory costs on this machine, in a new process: dd copying mib MiB
    through one buffer of that size, less dd copying them through a 1 MiB buffer. A reply that
    must hold its request pays at least this much per MiB held on its first call in a process,
    whatever the host does (on virtual machines it is often several times the base64 command's
    whole time per MiB)."""
    def best(block, count):
        return command_seconds(["dd", "if=/dev/zero", "of=/dev/null", "bs=%dM" % block, "count=%d" % count],
                               repeat)
    return max(0.0, best(mib, 1) - best(1, mib)) * 1000 / mib


TOUCH = """import mmap, sys, time
n = int(sys.argv[1]) << 20
m = mmap.mmap(-1, n, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
m.madvise(mmap.MADV_HUGEPAGE)
start = time.perf_counter()
for i in range(0, n, 4096):
    m[i] = 1
print(time.perf_counter() - start)
"""


def fresh_large_pages_ms_per_mib(mib=64, repeat=3):
    """The same for memory marked for large pages, as the hosts mark the memory they hold for long
    texts: a new process touching each page of mib MiB once, repeat times one after another. (the
    first run, the cheapest run): the runs after the first may reuse the large pages the one before
    gave back, which on some virtual machines costs far less than memory the machine has not used
    lately."""
    runs = []
    for _ in range(repeat):
        out = subprocess.run([sys.executable, "-c", TOUCH, str(mib)], check=True, capture_output=True, text=True)
        runs.append(float(out.stdout) * 1000 / mib)
    return runs[0], min(runs)


def fresh_memory_line():
    first, best = fresh_large_pages_ms_per_mib()
    return ("fresh memory on this machine (first touch, in a new process): %.1f ms/MiB with 4 KiB pages; "
            "marked for large pages %.1f ms/MiB, %.2f ms/MiB when just given back by another process"
            % (fresh_memory_ms_per_mib(), first, best))

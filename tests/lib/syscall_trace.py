"""A running host's system calls, seen by strace attached to it: the tests that count what an act
costs, or how large the pieces a transfer moves are, rather than timing it."""

import contextlib
import re
import signal
import subprocess

# strace writes "[pid N] " or "N " before a call of another thread.
PREFIX = r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?"
_UNFINISHED = " <unfinished ...>"
_RESUMED = re.compile(r"^(\[pid\s+(\d+)\]\s+|(\d+)\s+)<\.\.\. \w+ resumed>\s?(.*)$")
_PID = re.compile(r"^(?:\[pid\s+(\d+)\]|(\d+))\s")
# What the kernel tells rather than a call: a signal, a thread's or the process's end.
_NOT_A_CALL = re.compile(PREFIX + r"(?:---|\+\+\+)")
_NAME = re.compile(PREFIX + r"(\w+)\(")


@contextlib.contextmanager
def attached(test, pid, log, options=()):
    """strace follows the process `pid` and its threads into `log` while the block runs; it has
    attached before the block starts and has written all it saw when the block ends."""
    tracer = subprocess.Popen(["strace", "-f", "-e", "signal=none", *options, "-o", log, "-p", str(pid)],
                              stderr=subprocess.PIPE, text=True)
    try:
        test.assertIn("attached", tracer.stderr.readline())
        yield
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.communicate(timeout=60)


def whole_calls(lines):
    """strace's lines with each call whole: a call another thread interrupted is written as an
    "<unfinished ...>" line and a "<... resumed>" line later; they are joined again, so each call is
    one line (and what it moved is counted once)."""
    pending = {}
    for line in lines:
        line = line.rstrip("\n")
        if line.endswith(_UNFINISHED):
            m = _PID.match(line)
            if m:
                pending[m.group(1) or m.group(2)] = line[:-len(_UNFINISHED)]
                continue
        m = _RESUMED.match(line)
        if m and (m.group(2) or m.group(3)) in pending:
            rest = m.group(4)
            yield pending.pop(m.group(2) or m.group(3)) + ("" if rest.startswith((")", ",")) else " ") + rest
            continue
        yield line


def call_counts(log):
    """The system calls in strace's log, each once, and how many of each."""
    counts = {}
    with open(log) as f:
        for line in whole_calls(f):
            if _NOT_A_CALL.match(line):
                continue
            m = _NAME.match(line)
            if m:
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    return counts

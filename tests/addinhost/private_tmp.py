"""Runs a host with a fresh tmpfs on /tmp inside the current (private) mount namespace, so the
fixed debug-log marker can be prepared without touching the machine's /tmp.

Usage: unshare -m --propagation private python3 private_tmp.py MARKER LOGNAME COMMAND...
MARKER: none, owned (mode 0600), open (mode 0644) or symlink. The host's input is this
program's standard input; a JSON report goes to standard output."""
import base64
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from private_tmp import mount_fresh_tmp  # noqa: E402


def main():
    marker, logname, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    mount_fresh_tmp(command)
    log = "/tmp/" + logname + ".txt"
    target = "/tmp/elsewhere.txt"
    if marker in ("owned", "open"):
        with open(log, "w") as f:
            f.write("stale text\n")
        os.chmod(log, 0o600 if marker == "owned" else 0o644)
    elif marker == "symlink":
        with open(target, "w") as f:
            f.write("keep me\n")
        os.chmod(target, 0o600)
        os.symlink(target, log)
    data = sys.stdin.buffer.read()
    p = subprocess.run(command, input=data, capture_output=True, timeout=120)
    report = {"rc": p.returncode, "stdout": base64.b64encode(p.stdout).decode(), "exists": os.path.lexists(log)}
    if os.path.lexists(log) and not os.path.islink(log):
        with open(log, "rb") as f:
            report["log"] = f.read().decode("utf-8", "replace")
    if os.path.exists(target):
        with open(target) as f:
            report["target"] = f.read()
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()

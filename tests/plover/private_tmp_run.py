"""Runs a host in the current (private) mount namespace with a fresh tmpfs on /tmp, so the fixed
debug-log marker can be set up without touching the machine's /tmp.

Usage: unshare -m --propagation private python3 private_tmp_run.py MARKER BINARY [ARGS...]
MARKER is one of: none, empty, stale (a file holding old text), open (mode 0644), symlink.
The host's input is this program's standard input; a JSON report goes to standard output.
"""
import base64
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from private_tmp import mount_fresh_tmp  # noqa: E402

LOG = "/tmp/crypto.txt"


def main():
    marker, binary, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    mount_fresh_tmp([binary])
    target = "/tmp/elsewhere.txt"
    if marker in ("empty", "stale", "open"):
        with open(LOG, "w") as f:
            if marker == "stale":
                f.write("old content\n")
        os.chmod(LOG, 0o644 if marker == "open" else 0o600)
    elif marker == "symlink":
        with open(target, "w") as f:
            f.write("keep me\n")
        os.chmod(target, 0o600)
        os.symlink(target, LOG)
    data = sys.stdin.buffer.read()
    p = subprocess.run([binary, *args], input=data, capture_output=True, timeout=120)
    report = {"rc": p.returncode, "stdout": base64.b64encode(p.stdout).decode()}
    if os.path.lexists(LOG) and not os.path.islink(LOG):
        with open(LOG, "rb") as f:
            report["log"] = base64.b64encode(f.read()).decode()
    if os.path.exists(target):
        with open(target, "rb") as f:
            report["target"] = f.read().decode()
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()

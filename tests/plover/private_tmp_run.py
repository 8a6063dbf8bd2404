"""Runs a host in the current (private) mount namespace with a fresh tmpfs on /tmp, so the fixed
debug-log marker can be set up without touching the machine's /tmp.

Usage: unshare -m --propagation private python3 private_tmp_run.py MARKER BINARY [ARGS...]
MARKER is one of: none, empty, stale (a file holding old text), open (mode 0644), symlink.
The host's input is this program's standard input; a JSON report goes to standard output.
"""
import base64
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from private_tmp import mount_fresh_tmp, place_marker, run_with_marker  # noqa: E402

LOG = "/tmp/crypto.txt"


def main():
    marker, binary, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    mount_fresh_tmp([binary])
    if marker in ("empty", "stale", "open"):
        place_marker(LOG, 0o644 if marker == "open" else 0o600, "old content\n" if marker == "stale" else "")
    elif marker == "symlink":
        place_marker(LOG, symlink=True)
    rc, out, content, target = run_with_marker([binary, *args], LOG)
    report = {"rc": rc, "stdout": base64.b64encode(out).decode()}
    if content is not None:
        report["log"] = base64.b64encode(content).decode()
    if target is not None:
        report["target"] = target.decode()
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()

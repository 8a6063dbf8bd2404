"""Runs a host with a fresh tmpfs on /tmp inside the current (private) mount namespace, so the
fixed debug-log marker can be prepared without touching the machine's /tmp.

Usage: unshare -m --propagation private python3 private_tmp.py MARKER LOGNAME COMMAND...
MARKER: none, owned (mode 0600), open (mode 0644) or symlink. The host's input is this
program's standard input; a JSON report goes to standard output."""
import base64
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from private_tmp import mount_fresh_tmp, place_marker, run_with_marker  # noqa: E402


def main():
    marker, logname, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    mount_fresh_tmp(command)
    log = "/tmp/" + logname + ".txt"
    if marker in ("owned", "open"):
        place_marker(log, 0o600 if marker == "owned" else 0o644, "stale text\n")
    elif marker == "symlink":
        place_marker(log, symlink=True)
    rc, out, content, target = run_with_marker(command, log)
    report = {"rc": rc, "stdout": base64.b64encode(out).decode(), "exists": os.path.lexists(log)}
    if content is not None:
        report["log"] = content.decode("utf-8", "replace")
    if target is not None:
        report["target"] = target.decode()
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()

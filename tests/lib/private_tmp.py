"""A fresh, empty /tmp for a test that needs the fixed debug-log markers in /tmp.

Must run inside a private mount namespace (`unshare -m --propagation private`, as root). The
machine's /tmp is replaced by a tmpfs for this namespace only; folders of the old /tmp that the
test still needs (a build tree or a work folder that happens to live under /tmp, as in a CI clone
there) are bound back at their own paths, so every absolute path keeps working.

As a program: python3 private_tmp.py [--keep PATH]... -- COMMAND...
mounts, then runs COMMAND in place of itself. As a module: mount_fresh_tmp(keep=[...]).
"""
import os
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _top_under_tmp(path):
    """The first folder below /tmp on the way to path, or None when path is not under /tmp."""
    real = os.path.realpath(path)
    parts = real.split(os.sep)
    if len(parts) >= 3 and parts[1] == "tmp" and parts[2]:
        return os.path.join("/tmp", parts[2])
    return None


def _candidates(extra):
    yield REPO
    yield os.getcwd()
    yield sys.executable
    for p in extra:
        yield p
    for value in os.environ.values():
        for p in value.split(os.pathsep):
            if p.startswith("/"):
                yield p


def mount_fresh_tmp(keep=()):
    tops = set()
    for p in _candidates(keep):
        if isinstance(p, str) and p.startswith("/"):
            top = _top_under_tmp(p)
            if top and os.path.isdir(top) and top != "/tmp/.X11-unix":
                tops.add(top)
    hold = None
    if tops:
        # The old /tmp stays reachable through a bind made before it is covered.
        hold = tempfile.mkdtemp(prefix="tandril-oldtmp-", dir="/var/tmp")
        subprocess.run(["mount", "--bind", "/tmp", hold], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True)
    for top in sorted(tops):
        os.makedirs(top, exist_ok=True)
        subprocess.run(["mount", "--bind", os.path.join(hold, os.path.basename(top)), top], check=True)
    if hold:
        # The holding folder is in the shared tree; its bind lives only in this namespace.
        subprocess.run(["umount", "-l", hold], check=False)
        try:
            os.rmdir(hold)
        except OSError:
            pass


def main(argv):
    keep = []
    i = 0
    while i < len(argv) and argv[i] != "--":
        if argv[i] == "--keep" and i + 1 < len(argv):
            keep.append(argv[i + 1])
            i += 2
        else:
            raise SystemExit("usage: private_tmp.py [--keep PATH]... -- COMMAND...")
    command = argv[i + 1:]
    if not command:
        raise SystemExit("usage: private_tmp.py [--keep PATH]... -- COMMAND...")
    mount_fresh_tmp(keep + [c for c in command if c.startswith("/")])
    os.execvp(command[0], command)


if __name__ == "__main__":
    main(sys.argv[1:])

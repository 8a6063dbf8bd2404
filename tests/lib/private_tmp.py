"""A fresh, empty /tmp for a test that needs the fixed debug-log markers in /tmp.

Must run inside a private mount namespace (`unshare -m --propagation private`, as root). The
machine's /tmp is replaced by a tmpfs for this namespace only; folders of the old /tmp that the
test still needs (a build tree or a work folder that happens to live under /tmp, as in a CI clone
there) are bound back at their own paths, so every absolute path keeps working.

As a program:
    python3 private_tmp.py [--keep PATH]... [--tmp DIR] [--marker FILE] [--copy-out FILE DEST] -- COMMAND...
mounts (DIR in place of /tmp when given, else an empty tmpfs), creates FILE empty with mode 0600,
then runs COMMAND in place of itself, or, with --copy-out, runs it, copies FILE to DEST when it
ends and exits with its status. As a module: mount_fresh_tmp(keep=[...], source=None).
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nm import paths_in_use, tops_below  # noqa: E402


def mount_fresh_tmp(keep=(), source=None):
    tops = [os.path.join("/tmp", t) for t in tops_below("/tmp", paths_in_use(keep)) if t != ".X11-unix"]
    hold = None
    if tops:
        # The old /tmp stays reachable through a bind made before it is covered.
        hold = tempfile.mkdtemp(prefix="tandril-oldtmp-", dir="/var/tmp")
        subprocess.run(["mount", "--bind", "/tmp", hold], check=True)
    if source:
        subprocess.run(["mount", "--bind", source, "/tmp"], check=True)
    else:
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


# Where a marker that is a symbolic link points: a file of the user's that the host must leave alone.
LINK_TARGET = "/tmp/elsewhere.txt"


def place_marker(log, mode=None, text="", symlink=False):
    """After mount_fresh_tmp: the debug-log marker at `log`, a file holding `text` with `mode`, or
    with `symlink` a link to LINK_TARGET; with neither, no marker."""
    if symlink:
        with open(LINK_TARGET, "w") as f:
            f.write("keep me\n")
        os.chmod(LINK_TARGET, 0o600)
        os.symlink(LINK_TARGET, log)
    elif mode is not None:
        with open(log, "w") as f:
            f.write(text)
        os.chmod(log, mode)


def run_with_marker(command, log):
    """Runs the command on this program's standard input: (exit status, its output, the log's bytes
    when it is a file, LINK_TARGET's bytes when it exists)."""
    p = subprocess.run(command, input=sys.stdin.buffer.read(), capture_output=True, timeout=120)
    content = target = None
    if os.path.lexists(log) and not os.path.islink(log):
        with open(log, "rb") as f:
            content = f.read()
    if os.path.exists(LINK_TARGET):
        with open(LINK_TARGET, "rb") as f:
            target = f.read()
    return p.returncode, p.stdout, content, target


def main(argv):
    usage = ("usage: private_tmp.py [--keep PATH]... [--tmp DIR] [--marker FILE] "
             "[--copy-out FILE DEST] -- COMMAND...")
    keep, source, markers, copy_out = [], None, [], None
    i = 0
    while i < len(argv) and argv[i] != "--":
        if argv[i] == "--keep" and i + 1 < len(argv):
            keep.append(argv[i + 1])
            i += 2
        elif argv[i] == "--tmp" and i + 1 < len(argv):
            source = os.path.realpath(argv[i + 1])
            keep.append(source)
            i += 2
        elif argv[i] == "--marker" and i + 1 < len(argv):
            markers.append(argv[i + 1])
            i += 2
        elif argv[i] == "--copy-out" and i + 2 < len(argv):
            copy_out = (argv[i + 1], argv[i + 2])
            keep.append(argv[i + 2])
            i += 3
        else:
            raise SystemExit(usage)
    command = argv[i + 1:]
    if not command:
        raise SystemExit(usage)
    mount_fresh_tmp(keep + [c for c in command if c.startswith("/")], source)
    for marker in markers:
        fd = os.open(marker, os.O_CREAT | os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
        os.close(fd)
        os.chmod(marker, 0o600)
    if not copy_out:
        os.execvp(command[0], command)
    rc = subprocess.call(command)
    if os.path.exists(copy_out[0]):
        shutil.copyfile(copy_out[0], copy_out[1])
    sys.exit(rc if rc >= 0 else 128 - rc)


if __name__ == "__main__":
    main(sys.argv[1:])

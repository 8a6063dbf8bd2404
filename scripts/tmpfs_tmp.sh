#!/bin/sh
# Runs the README's test command (or the command given) with /tmp a tmpfs of its own, as on a
# machine whose /tmp is a mount of its own (Debian's tmp.mount, or the partition the installer
# offers): the tests' folders below /tmp then lie below a mount point.
usage() {
    cat <<'USAGE'
usage: scripts/tmpfs_tmp.sh [COMMAND [ARGUMENT...]]
       scripts/tmpfs_tmp.sh --as-user UID COMMAND [ARGUMENT...]
  As root: in a private mount namespace, mounts a fresh tmpfs on /tmp and runs COMMAND there
  (scripts/test.sh when none is given; under sudo, SUDO_UID and the rest stand as sudo set them,
  so `sudo scripts/tmpfs_tmp.sh` is the README's sudo form). With --as-user, COMMAND (which must be
  given: the test command installs packages, which only root may) runs as that user with no other
  groups and its account's home as HOME (the developer commands as an ordinary user, e.g.
  `scripts/tmpfs_tmp.sh --as-user 1000 ctest --test-dir build-1000 --output-on-failure -j8`).
USAGE
}
user=
case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    --as-user) [ -n "${2:-}" ] || { usage >&2; exit 2; }; user=$2; shift 2
        if [ $# -eq 0 ]; then
            echo "tmpfs_tmp.sh: --as-user needs a command to run as that user (the test command runs as root only)" >&2
            usage >&2
            exit 2
        fi ;;
esac
if [ "$(id -u)" != 0 ]; then
    echo "tmpfs_tmp.sh: needs root (a private mount namespace with a tmpfs on /tmp)" >&2
    exit 2
fi
# A command given runs where it was given; the test command runs in the clone.
[ $# -gt 0 ] || set -- bash "$(cd "$(dirname "$0")/.." && pwd)/scripts/test.sh"
if [ -n "$user" ]; then
    home=$(getent passwd "$user" | cut -d: -f6)
    set -- setpriv --reuid="$user" --regid="$user" --clear-groups -- env HOME="${home:-/}" "$@"
fi
exec unshare -m --propagation private -- sh -c \
    'mount -t tmpfs -o mode=1777 tandril-tmp /tmp && findmnt -n -o TARGET,FSTYPE /tmp && exec "$@"' sh "$@"

#!/bin/sh
# Runs a test program as root with the homes of root and of the user it serves (uid 1000) folders of
# its own, in a private mount namespace whose list of accounts names them: what the code under test
# writes in a home (a server profile, a token, a toolkit's caches) lands there, never in a real home,
# and goes with the test. Run by anyone else, the program runs as it is (what needs root in it skips).
if [ "$(id -u)" != 0 ]; then
    exec "$@"
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/homes-of-its-own.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT INT TERM
chmod 0711 "$dir"
mkdir -m 0700 "$dir/root" "$dir/user" && chown 1000:1000 "$dir/user" || exit 1
awk -F: -v OFS=: -v root="$dir/root" -v user="$dir/user" '
    $3 == "0" { $6 = root } $3 == "1000" { $6 = user; seen = 1 } { print }
    END { if (!seen) print "uid1000:x:1000:1000::" user ":/bin/sh" }' /etc/passwd >"$dir/passwd" || exit 1
chmod 0644 "$dir/passwd"
# The loader's settings are the test's to try on its program alone: mount runs without them.
env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME \
    HOME="$dir/root" unshare -m --propagation private -- \
    sh -c 'LD_LIBRARY_PATH= LD_PRELOAD= LD_AUDIT= mount --bind "$1" /etc/passwd && shift && exec "$@"' \
    sh "$dir/passwd" "$@"

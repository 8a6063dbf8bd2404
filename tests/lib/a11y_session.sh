#!/bin/sh
# Runs a test on a session bus of its own, with a runtime folder and a home of its own. The
# accessibility bus launcher puts its socket under the runtime folder (the home's cache folder when
# none is set), so two tests started side by side without this share one socket path and one of them
# reads the other's bus or none; what the bus starts (the accessibility bus, dconf's service) keeps
# its caches and settings in the home it was given, which is never the developer's or root's own.
dir=$(mktemp -d "${TMPDIR:-/tmp}/a11y.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir -m 0700 "$dir/home" || exit 1
# The bus is the test's own (tests/lib/nm.py keeps it for the hosts): it ends with the test, and
# what was started on it with it.
# The settings' folders follow the home (a test's own home given to a host brings its own).
env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME HOME="$dir/home" \
    XDG_RUNTIME_DIR="$dir" TANDRIL_TEST_SESSION_BUS=1 dbus-run-session -- "$@"

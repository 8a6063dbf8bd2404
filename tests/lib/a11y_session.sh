#!/bin/sh
# Runs a test on a session bus of its own, with a runtime folder of its own. The accessibility
# bus launcher puts its socket under the runtime folder (the home's cache folder when none is
# set), so two tests started side by side without this share one socket path and one of them
# reads the other's bus or none.
dir=$(mktemp -d "${TMPDIR:-/tmp}/a11y.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT INT TERM
# The bus is the test's own (tests/lib/nm.py keeps it for the hosts): it ends with the test, and
# what was started on it with it.
XDG_RUNTIME_DIR="$dir" TANDRIL_TEST_SESSION_BUS=1 dbus-run-session -- "$@"

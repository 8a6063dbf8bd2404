#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    -h|--help)
        cat <<'USAGE'
usage: scripts/test.sh [--build-dir]
  installs the Debian packages the build and the tests need (scripts/deps.sh), configures and
  builds everything in build/ (BUILD_DIR overrides it) and runs every test with ctest. Run as
  root in a clone the hosts would not load test libraries from (below a folder another user owns,
  as a clone in a user's home run with sudo, or one other accounts cannot enter, as /root), it
  builds in /var/cache/tandril-build/ instead and says so.
  --build-dir   prints the build folder it would use (making one outside the clone) and exits
USAGE
        exit 0 ;;
    ""|--build-dir) ;;
    *) echo "test.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
esac
start=$(date +%s)

# The tests run the hosts as root and as an ordinary user (uid 1000) on the libraries the build
# makes, and a host loads code only from folders no other account can change: from a build below
# a folder another user owns, root's hosts refuse every test library, and below a folder other
# accounts cannot enter, the ordinary user's hosts reach none. Such a clone is built in a folder of
# root's that every account can enter. unfit_folder prints the first folder of the path that rules
# a build below it out (not root's, writable by others without being sticky, or closed to others),
# or nothing.
unfit_folder() {
    local path=/ part owner mode
    local -a parts
    IFS=/ read -r -a parts <<< "$1"
    while :; do
        read -r owner mode < <(stat -L -c '%u %a' "$path")
        mode=$((8#$mode))
        if [ "$owner" != 0 ] || [ $((mode & 8#001)) = 0 ] ||
           { [ $((mode & 8#022)) != 0 ] && [ $((mode & 8#1000)) = 0 ]; }; then
            echo "$path"
            return
        fi
        [ ${#parts[@]} -gt 0 ] || return 0
        part=${parts[0]}
        parts=("${parts[@]:1}")
        [ -n "$part" ] && path="${path%/}/$part"
    done
}

choose_build_dir() {
    if [ -n "${BUILD_DIR:-}" ]; then
        echo "$BUILD_DIR"
        return
    fi
    local clone reason outside
    clone=$(pwd -P)
    reason=$(unfit_folder "$clone")
    if [ "$(id -u)" != 0 ] || [ -z "$reason" ]; then
        echo build
        return
    fi
    outside=/var/cache/tandril-build/$(printf '%s' "$clone" | sha256sum | cut -c1-16)
    mkdir -p -m 0755 /var/cache/tandril-build "$outside"
    if [ -n "$(unfit_folder "$outside")" ]; then
        echo "test.sh: $outside is no folder of root's that every account can enter" >&2
        exit 1
    fi
    echo "test.sh: the clone lies below $reason (another user's, or closed to other accounts)," \
         "where the hosts the tests run would not take the test libraries; building in $outside" >&2
    echo "$outside"
}

if [ "${1:-}" = --build-dir ]; then
    choose_build_dir
    exit 0
fi

bash scripts/deps.sh --tests

# ccache lives outside the clone so a rebuild on the same machine is quick.
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/tandril-ccache}"
mkdir -p "$CCACHE_DIR"

BUILD_DIR=$(choose_build_dir)
cmake -S . -B "$BUILD_DIR" -G Ninja
cmake --build "$BUILD_DIR" -j"$(nproc)"

cd "$BUILD_DIR"
rc=0
ctest --output-on-failure -j"$(nproc)" || rc=$?
echo "test.sh: finished in $(( $(date +%s) - start )) s"
exit $rc

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    -h|--help)
        cat <<'USAGE'
usage: scripts/test.sh
  installs the Debian packages the build and the tests need (scripts/deps.sh), configures and
  builds everything in build/ (BUILD_DIR overrides it) and runs every test with ctest
USAGE
        exit 0 ;;
    "") ;;
    *) echo "test.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
esac
start=$(date +%s)

bash scripts/deps.sh --tests

# ccache lives outside the clone so a rebuild on the same machine is quick.
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/tandril-ccache}"
mkdir -p "$CCACHE_DIR"

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja
cmake --build "$BUILD_DIR" -j"$(nproc)"

cd "$BUILD_DIR"
rc=0
ctest --output-on-failure -j"$(nproc)" || rc=$?
echo "test.sh: finished in $(( $(date +%s) - start )) s"
exit $rc

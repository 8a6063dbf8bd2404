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
  builds in /var/cache/tandril-build/ instead and says so; scripts/install.sh builds in the same
  folder, so whichever runs second builds only what the first left out.
  --build-dir   prints the build folder it would use (making nothing) and exits
USAGE
        exit 0 ;;
    ""|--build-dir) ;;
    *) echo "test.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
esac
start=$(date +%s)
source scripts/build_dir.sh

if [ "${1:-}" = --build-dir ]; then
    choose_build_dir test.sh
    exit 0
fi

bash scripts/deps.sh --tests

use_compiler_cache
# Tests run as root import their helpers from the clone; compiled copies written beside them would
# be root's files in what may be another user's clone.
export PYTHONDONTWRITEBYTECODE=1

BUILD_DIR=$(choose_build_dir test.sh)
make_build_dir test.sh "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -G Ninja
cmake --build "$BUILD_DIR" -j"$(nproc)"

cd "$BUILD_DIR"
rc=0
# Under sudo the tests get the environment they would get as root: a host run as root with
# SUDO_UID acts as that user, and the tests that run a host under sudo set it themselves (CTest
# runs a selection of the unit tests with it standing as well).
# A home of the tests' own, made afresh in the build folder: what a test leaves in the home it was
# given (a token, a toolkit's caches, a bus's address file) never lands in root's or the user's.
rm -rf test-home && mkdir -m 0700 test-home
env -u SUDO_UID -u SUDO_GID -u SUDO_USER -u SUDO_COMMAND -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME \
    -u XDG_STATE_HOME HOME="$PWD/test-home" ctest --output-on-failure -j"$(nproc)" || rc=$?
echo "test.sh: finished in $(( $(date +%s) - start )) s"
exit $rc

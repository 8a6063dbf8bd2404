#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)

bash scripts/deps.sh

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

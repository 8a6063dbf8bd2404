#!/usr/bin/env bash
# Installs packages, builds, installs the hosts under a prefix and registers each built host as a
# native-messaging host for Chrome, Chromium, Edge, Yandex Browser and Firefox.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat <<'USAGE'
usage: scripts/install.sh [options]
  --extension-id ID    allow the Chromium-family extension ID (repeatable)
  --origin URL         allow the origin chrome-extension://ID/ (repeatable)
  --firefox-id ID      allow the Firefox extension ID, e.g. name@example.org (repeatable)
  --prefix DIR         install under DIR (default /usr/local; hosts go to DIR/lib/tandril)
  --user               register in the per-user manifest folders instead of the system ones
  --build-dir DIR      build folder (default build)
  --no-deps            do not install Debian packages
  --no-build           install what the build folder already holds
USAGE
}

prefix=/usr/local
user_mode=0
build_dir=build
do_deps=1
do_build=1
origins=()
firefox_ids=()

while [ $# -gt 0 ]; do
    case "$1" in
        --extension-id) origins+=("chrome-extension://${2:?}/"); shift 2 ;;
        --origin) origins+=("${2:?}"); shift 2 ;;
        --firefox-id) firefox_ids+=("${2:?}"); shift 2 ;;
        --prefix) prefix="${2:?}"; shift 2 ;;
        --user) user_mode=1; shift ;;
        --build-dir) build_dir="${2:?}"; shift 2 ;;
        --no-deps) do_deps=0; shift ;;
        --no-build) do_build=0; shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "install.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done

# Browsers refuse wildcards here; anything but an exact extension origin is a mistake.
for o in "${origins[@]+"${origins[@]}"}"; do
    if ! [[ "$o" =~ ^chrome-extension://[a-p]{32}/$ ]]; then
        echo "install.sh: not an extension origin: $o (expected chrome-extension://<32 letters a-p>/)" >&2
        exit 2
    fi
done
for f in "${firefox_ids[@]+"${firefox_ids[@]}"}"; do
    if ! [[ "$f" =~ ^[A-Za-z0-9._@{}-]+$ ]]; then
        echo "install.sh: not a Firefox extension ID: $f" >&2
        exit 2
    fi
done
if [ ${#origins[@]} -eq 0 ] && [ ${#firefox_ids[@]} -eq 0 ]; then
    echo "install.sh: warning: no --extension-id/--origin/--firefox-id given; no extension will be allowed to start the hosts" >&2
fi

if [ "$do_deps" = 1 ]; then
    bash scripts/deps.sh
fi
if [ "$do_build" = 1 ]; then
    export CCACHE_DIR="${CCACHE_DIR:-/var/cache/tandril-ccache}"
    mkdir -p "$CCACHE_DIR" 2>/dev/null || true
    cmake -S . -B "$build_dir" -G Ninja
    cmake --build "$build_dir" -j"$(nproc)"
fi

# host name : built file : files that must sit beside it
hosts=(
    "org.tandril.larkspur:bin/larkspur:"
    "org.tandril.plover:bin/plover:"
    "org.tandril.wren64:bin/wren64:"
    "org.tandril.wren32:bin32/wren32:"
    "org.tandril.martenhost:bin/martenhost:bin/libmarten.so"
)

libdir="$prefix/lib/tandril"

if [ "$user_mode" = 1 ]; then
    chromium_dirs=(
        "$HOME/.config/google-chrome/NativeMessagingHosts"
        "$HOME/.config/chromium/NativeMessagingHosts"
        "$HOME/.config/microsoft-edge/NativeMessagingHosts"
        "$HOME/.config/yandex-browser/NativeMessagingHosts"
    )
    firefox_dirs=("$HOME/.mozilla/native-messaging-hosts")
else
    chromium_dirs=(
        /etc/opt/chrome/native-messaging-hosts
        /etc/chromium/native-messaging-hosts
        /etc/opt/edge/native-messaging-hosts
        /etc/opt/yandex/browser/native-messaging-hosts
    )
    firefox_dirs=(/usr/lib/mozilla/native-messaging-hosts)
fi

# Writes one manifest with the JSON library, so names and paths are always escaped correctly.
write_manifest() {  # file name path key values...
    local file="$1" name="$2" path="$3" key="$4"
    shift 4
    python3 - "$file" "$name" "$path" "$key" "$@" <<'PY'
import json, os, sys
file, name, path, key, values = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
manifest = {"name": name, "description": "Tandril native host " + os.path.basename(path),
            "path": path, "type": "stdio", key: values}
tmp = file + ".tmp"
with open(tmp, "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
os.chmod(tmp, 0o644)
os.replace(tmp, file)
PY
}

installed=0
for entry in "${hosts[@]}"; do
    IFS=: read -r name built companions <<<"$entry"
    src="$build_dir/$built"
    if [ ! -x "$src" ]; then
        continue
    fi
    install -d -m 0755 "$libdir"
    install -m 0755 "$src" "$libdir/"
    for c in $companions; do
        if [ -f "$build_dir/$c" ]; then
            install -m 0644 "$build_dir/$c" "$libdir/"
        else
            echo "install.sh: warning: $c is missing beside $(basename "$src")" >&2
        fi
    done
    target="$libdir/$(basename "$src")"
    for d in "${chromium_dirs[@]}"; do
        install -d -m 0755 "$d"
        write_manifest "$d/$name.json" "$name" "$target" allowed_origins "${origins[@]+"${origins[@]}"}"
    done
    for d in "${firefox_dirs[@]}"; do
        install -d -m 0755 "$d"
        write_manifest "$d/$name.json" "$name" "$target" allowed_extensions "${firefox_ids[@]+"${firefox_ids[@]}"}"
    done
    echo "install.sh: registered $name -> $target"
    installed=$((installed + 1))
done

if [ "$installed" = 0 ]; then
    echo "install.sh: no host found in $build_dir" >&2
    exit 1
fi

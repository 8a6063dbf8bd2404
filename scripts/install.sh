#!/usr/bin/env bash
# Installs the packages the hosts need, builds the hosts, installs them under a prefix and
# registers each built host as a native-messaging host for Chrome, Chromium, Edge, Yandex Browser
# and Firefox. The test packages and peers are scripts/test.sh's, never installed here.
set -euo pipefail
# Folders given on the command line are the caller's, whatever folder the script then works in.
caller_dir=$PWD
cd "$(dirname "$0")/.."

usage() {
    cat <<'USAGE'
usage: scripts/install.sh [options]
  --extension-id ID    allow the Chromium-family extension ID (repeatable)
  --origin URL         allow the origin chrome-extension://ID/ (repeatable)
  --firefox-id ID      allow the Firefox extension ID, e.g. name@example.org (repeatable)
  --prefix DIR         install under DIR (default /usr/local, with --user ~/.local);
                       the hosts go to DIR/lib/tandril
  --user               register in the per-user manifest folders instead of the system ones
  --build-dir DIR      build folder (default: the one scripts/test.sh --build-dir prints,
                       build/ unless root runs it in another user's clone or in /root)
  --no-deps            do not install Debian packages
  --no-build           install what the build folder already holds
  -h, --help           show this text
A run that names extensions of one family only (Chromium's or Firefox's) keeps the extensions
the other family's manifests allow now.
USAGE
}

prefix=
user_mode=0
build_dir=
do_deps=1
do_build=1
origins=()
firefox_ids=()

# An option that takes a value must have one; a missing or empty value names the option, and so
# does an option in its place (`--prefix --extension-id ID`): no ID or folder starts with "--"
# (a folder that does is given as ./--name).
need_value() {  # option remaining-argument-count value
    if [ "$2" -lt 2 ] || [ -z "$3" ] || [[ "$3" == --* ]]; then
        echo "install.sh: $1 needs a value" >&2
        usage >&2
        exit 2
    fi
}
# Relative folders are resolved against the folder the script was started from.
absolute() {
    case "$1" in
        /*) printf '%s' "$1" ;;
        *) printf '%s' "$caller_dir/$1" ;;
    esac
}

while [ $# -gt 0 ]; do
    case "$1" in
        --extension-id|--origin|--firefox-id|--prefix|--build-dir) need_value "$1" $# "${2:-}" ;;
    esac
    case "$1" in
        --extension-id) origins+=("chrome-extension://$2/"); shift 2 ;;
        --origin) origins+=("$2"); shift 2 ;;
        --firefox-id) firefox_ids+=("$2"); shift 2 ;;
        --prefix) prefix=$(absolute "$2"); shift 2 ;;
        --user) user_mode=1; shift ;;
        --build-dir) build_dir=$(absolute "$2"); shift 2 ;;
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
if [ -z "$prefix" ]; then
    if [ "$user_mode" = 1 ]; then prefix="$HOME/.local"; else prefix=/usr/local; fi
fi
if [ ${#origins[@]} -eq 0 ] && [ ${#firefox_ids[@]} -eq 0 ]; then
    # Manifests with an empty list would revoke whatever extension is registered now.
    echo "install.sh: name the extension allowed to start the hosts: --extension-id, --origin or --firefox-id" >&2
    usage >&2
    exit 2
fi
if [ "$user_mode" = 0 ] && [ "$(id -u)" -ne 0 ]; then
    echo "install.sh: the system manifest folders need root; run as root, or add --user to install for this user only" >&2
    exit 2
fi

if [ "$do_deps" = 1 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        bash scripts/deps.sh
    else
        echo "install.sh: not root, packages not checked (run scripts/deps.sh as root once)" >&2
    fi
fi
source scripts/build_dir.sh
if [ -z "$build_dir" ]; then
    # The folder scripts/test.sh builds in: the tests then build only what the hosts left out.
    build_dir=$(choose_build_dir install.sh)
fi
if [ "$do_build" = 1 ]; then
    use_compiler_cache
    make_build_dir install.sh "$build_dir"
    cmake -S . -B "$build_dir" -G Ninja
    # The hosts and what they load, not the tests and their peers.
    cmake --build "$build_dir" -j"$(nproc)" --target larkspur plover wren64 wren32 martenhost marten
fi

# host name : built file : files that must sit beside it (each host's loader judge among them)
hosts=(
    "org.tandril.larkspur:bin/larkspur:bin/libtandrilaudit.so"
    "org.tandril.plover:bin/plover:bin/libtandrilaudit.so"
    "org.tandril.wren64:bin/wren64:bin/libtandrilaudit.so"
    "org.tandril.wren32:bin32/wren32:bin32/libtandrilaudit32.so"
    "org.tandril.martenhost:bin/martenhost:bin/libmarten.so bin/libtandrilaudit.so"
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

# Writes a host's manifests with the JSON library, so names and paths are always escaped correctly.
# A family (Chromium's or Firefox's) this run names no extension for keeps the extensions its
# manifests allow now: only their path is brought up to date, and none is written where none was.
write_manifests() {  # name path
    NM_NAME="$1" NM_PATH="$2" \
    NM_ORIGINS="$(printf '%s\n' "${origins[@]+"${origins[@]}"}")" \
    NM_FIREFOX_IDS="$(printf '%s\n' "${firefox_ids[@]+"${firefox_ids[@]}"}")" \
    NM_CHROMIUM_DIRS="$(printf '%s\n' "${chromium_dirs[@]}")" \
    NM_FIREFOX_DIRS="$(printf '%s\n' "${firefox_dirs[@]}")" \
    python3 - <<'PY'
import json, os, sys

def lines(var):
    return [v for v in os.environ[var].split("\n") if v]

name, path = os.environ["NM_NAME"], os.environ["NM_PATH"]
for dirs, key, named in (("NM_CHROMIUM_DIRS", "allowed_origins", lines("NM_ORIGINS")),
                         ("NM_FIREFOX_DIRS", "allowed_extensions", lines("NM_FIREFOX_IDS"))):
    for folder in lines(dirs):
        file = os.path.join(folder, name + ".json")
        values = named
        if not named:
            try:
                with open(file) as f:
                    values = json.load(f)[key]
                if not isinstance(values, list):
                    raise ValueError(key + " is not a list")
            except FileNotFoundError:
                continue
            except (OSError, ValueError, KeyError, TypeError) as e:
                print("install.sh: warning: %s left as it is: %s" % (file, e), file=sys.stderr)
                continue
        os.makedirs(folder, mode=0o755, exist_ok=True)
        manifest = {"name": name, "description": "Tandril native host " + os.path.basename(path),
                    "path": path, "type": "stdio", key: values}
        with open(file + ".tmp", "w") as f:
            json.dump(manifest, f, indent=2)
            f.write("\n")
        os.chmod(file + ".tmp", 0o644)
        os.replace(file + ".tmp", file)
PY
}

# Whether the kernel starts the program at all: one built for i386 is refused ("Exec format
# error") by a kernel without 32-bit support. Started with no input, a host ends at once.
starts_here() {  # program
    python3 - "$1" <<'PY'
import errno, subprocess, sys
try:
    subprocess.run([sys.argv[1]], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
except OSError as e:
    sys.exit(1 if e.errno == errno.ENOEXEC else 0)
except subprocess.TimeoutExpired:
    pass
PY
}

installed=0
for entry in "${hosts[@]}"; do
    IFS=: read -r name built companions <<<"$entry"
    src="$build_dir/$built"
    if [ ! -x "$src" ]; then
        continue
    fi
    if [ "$name" = org.tandril.wren32 ] && ! starts_here "$src"; then
        echo "install.sh: $name not registered: this kernel cannot start i386 programs (Exec format error);" \
             "wren32 needs a kernel that runs them (x86-64 with IA-32 emulation)" >&2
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
    write_manifests "$name" "$target"
    echo "install.sh: registered $name -> $target"
    installed=$((installed + 1))
done

if [ "$installed" = 0 ]; then
    echo "install.sh: no host found in $build_dir" >&2
    exit 1
fi

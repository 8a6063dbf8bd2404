# Sourced by scripts/install.sh and scripts/test.sh, run from the top of the clone: the one place
# that says which folder a build of this clone goes to and which compiler cache it keeps, so that
# test.sh after install.sh (or install.sh after test.sh) builds only what the first left out.

# The tests run the hosts as root and as an ordinary user (uid 1000) on the libraries the build
# makes, and a host loads code only from folders no other account can change: from a build below
# a folder another user owns, root's hosts refuse every test library, and below a folder other
# accounts cannot enter, the ordinary user's hosts reach none. A build by root there would also
# leave root's files in another user's clone. Such a clone is built in a folder of root's that
# every account can enter. unfit_folder prints the first folder of the path that rules a build
# below it out (not root's, writable by others without being sticky, or closed to others), or
# nothing.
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

readonly TANDRIL_OUTSIDE_BUILDS=/var/cache/tandril-build

# Prints the build folder (BUILD_DIR when set, else build/ in the clone, else a folder of
# TANDRIL_OUTSIDE_BUILDS named after the clone's path) and, on stderr, why when it is outside.
# Makes nothing.
choose_build_dir() {  # program-name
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
    outside=$TANDRIL_OUTSIDE_BUILDS/$(printf '%s' "$clone" | sha256sum | cut -c1-16)
    local owner mode why
    read -r owner mode < <(stat -L -c '%u %a' "$reason")
    if [ "$owner" != 0 ]; then
        why="a folder of another user's: root's files do not belong in it, and root's hosts take no library from below it"
    elif [ $(( 8#$mode & 8#001 )) = 0 ]; then
        why="a folder other accounts cannot enter: the hosts the tests run as an ordinary user would reach no library in it"
    else
        why="a folder other accounts can change: no host takes a library from below it"
    fi
    echo "$1: the clone lies below $reason, $why; the build goes to $outside" >&2
    echo "$outside"
}

# Makes a folder choose_build_dir printed, the outside one as a folder of root's every account
# can enter.
make_build_dir() {  # program-name folder
    case "$2" in
        "$TANDRIL_OUTSIDE_BUILDS"/*)
            install -d -m 0755 "$TANDRIL_OUTSIDE_BUILDS"
            install -d -m 0755 "$2"
            if [ -n "$(unfit_folder "$2")" ]; then
                echo "$1: $2 is no folder of root's that every account can enter" >&2
                exit 1
            fi ;;
        *) mkdir -p "$2" ;;
    esac
}

# Root's builds share one compiler cache outside every clone, so a build folder made again (after
# it was removed, or `git clean -x`) compiles nothing anew. Another user's build (install.sh
# --user) keeps none: the shared one is not theirs to write.
use_compiler_cache() {
    if [ "$(id -u)" = 0 ]; then
        export CCACHE_DIR="${CCACHE_DIR:-/var/cache/tandril-ccache}"
        mkdir -p "$CCACHE_DIR"
    else
        export CCACHE_DISABLE=1
    fi
}

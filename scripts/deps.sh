#!/usr/bin/env bash
# Installs the Debian packages the build needs (and with --tests, those the tests need). Safe to
# run again.
set -euo pipefail

APT=(apt-get -o DPkg::Lock::Timeout=600 -y -q)
export DEBIAN_FRONTEND=noninteractive

if [ "$(id -u)" -ne 0 ]; then
    echo "deps.sh: run as root (it installs Debian packages)" >&2
    exit 1
fi

# What building and running the hosts needs.
PACKAGES=(
    # toolchain
    build-essential cmake ninja-build pkg-config
    # the compiler cache root's builds keep in /var/cache/tandril-ccache, so a rebuild (install.sh
    # again, or test.sh after it) compiles only what changed
    ccache
    # libraries the hosts link
    libgtk-3-dev libwxgtk3.2-dev
    libboost1.74-dev libboost-system1.74-dev libboost-filesystem1.74-dev
    libboost-regex1.74-dev
    libjsoncpp-dev libutfcpp-dev nlohmann-json3-dev libtinyxml2-dev libxml2-dev
    libssl-dev openssl libengine-gost-openssl
    # the system's CA store that every HTTPS connection of the hosts trusts (openssl only
    # recommends it, and recommends are not installed)
    ca-certificates
    # compiles the signing-certificate ASN.1 module of the CMS signer
    asn1c
    # PKCS#11: p11-kit's pkcs11.h
    libp11-kit-dev
    # ACLs and extended attributes copied as cp and mv copy them
    libacl1-dev libattr1-dev
    libkrb5-dev libgssapi-krb5-2
    # wren32: the i386 compiler runtime and the i386 libraries the add-in host links
    g++-multilib libgtk-3-dev:i386 libjsoncpp-dev:i386 libacl1-dev:i386 libattr1-dev:i386
    # writes the browsers' host manifests
    python3
)

# What the tests add: peers, checkers, a real browser, a throw-away Kerberos realm and the tools
# the guard tests count with. Never installed by scripts/install.sh.
TEST_PACKAGES=(
    git
    # the unit tests
    libgtest-dev libgmock-dev googletest
    clang-14 libclang-rt-14-dev
    # softhsm2 and pkcs11-tool as outside peers of the PKCS#11 code
    softhsm2 opensc
    # runs wren32 in tests on kernels built without 32-bit support
    qemu-user
    # test peers and checkers
    python3-gssapi python3-lxml krb5-kdc krb5-admin-server krb5-user
    xvfb xauth xdotool x11-utils libxml2-utils
    # dialog texts read through the accessibility bus on a private session bus
    dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0
    # a desktop's screen-settings service and the session bus launcher, as a login starts them
    xsettingsd dbus-x11
    chromium
    util-linux mount procps iproute2 file binutils curl valgrind
    # stale OCSP answers and expired CRLs made by openssl with the clock set back
    faketime
    # counts what a download does at the system-call level (the transfer guard tests)
    strace
    # the time zones the request-time tests set, summer-time gaps among them
    tzdata
    # ACLs and extended attributes on the files the replacement and move tests check
    acl attr
    # a FUSE mirror of a folder mounted inside a code folder (the loader judge's mount tests)
    bindfs
    # the tests' own FUSE file system that fails flushes, writes and reads
    libfuse3-dev
)

# Services the test packages enable that the tests never use (each Kerberos test starts a KDC of
# its own on a free port). Installed here, they find no realm database and exit 1 at every start,
# so they are left disabled and stopped; where they were installed before, they are the machine's.
# Each is a package and the service it ships, of the same name.
TEST_SERVICES=(krb5-kdc krb5-admin-server)

with_tests=0
case "${1:-}" in
    --tests) with_tests=1 ;;
    "") ;;
    -h|--help)
        echo "usage: scripts/deps.sh [--tests]"
        echo "  installs what building and running the hosts needs; --tests adds what the tests need"
        exit 0 ;;
    *) echo "deps.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
esac
if [ "$with_tests" = 1 ]; then
    PACKAGES+=("${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

# wren32 is an i386 build; its architecture must be known to dpkg before any :i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    need_update=1
fi

if [ "${#missing[@]}" -gt 0 ] || [ -n "${need_update:-}" ]; then
    "${APT[@]}" update
fi
if [ "${#missing[@]}" -gt 0 ]; then
    if [ "$with_tests" = 1 ]; then
        # krb5-user asks for a default realm unless told one; the tests make their own realm and
        # never read the machine's, so this only keeps the install from stopping at a question.
        echo "krb5-config krb5-config/default_realm string EXAMPLE.TEST" | debconf-set-selections
    fi
    "${APT[@]}" install --no-install-recommends "${missing[@]}"
fi

# Leaves a service disabled for every init system (the sysv links and systemd's, whether or not
# systemd runs), stopped, and not listed as failed.
leave_off() {  # service
    update-rc.d "$1" disable >/dev/null 2>&1 || true
    if [ -d /run/systemd/system ]; then
        systemctl disable --quiet "$1.service" 2>/dev/null || true
        systemctl stop "$1.service" 2>/dev/null || true
        systemctl reset-failed "$1.service" 2>/dev/null || true
    else
        invoke-rc.d --quiet "$1" stop >/dev/null 2>&1 || true
    fi
}
if [ "$with_tests" = 1 ]; then
    for service in "${TEST_SERVICES[@]}"; do
        for m in "${missing[@]+"${missing[@]}"}"; do
            if [ "$m" = "$service" ]; then
                leave_off "$service"
                echo "deps.sh: $service left disabled (the tests start Kerberos servers of their own)"
            fi
        done
    done
fi
echo "deps.sh: all packages present"

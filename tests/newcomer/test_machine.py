"""What a newcomer's minimal Debian needs from scripts/deps.sh, and what the build needs of it."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import nm  # noqa: E402

DEPS = os.path.join(nm.REPO, "scripts", "deps.sh")


def package_lists():
    """deps.sh's two lists, as bash reads them: (what the hosts need, what the tests add)."""
    script = ('eval "$(sed -n \'/^PACKAGES=(/,/^)/p;/^TEST_PACKAGES=(/,/^)/p\' "$1")"; '
              'printf "%s\\n" "${PACKAGES[@]}"; echo --; printf "%s\\n" "${TEST_PACKAGES[@]}"')
    out = subprocess.run(["bash", "-c", script, "bash", DEPS], capture_output=True, text=True, check=True).stdout
    hosts, tests = out.split("--\n")
    return set(hosts.split()), set(tests.split())


def owner(path):
    """The Debian package that installed the file."""
    out = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True, check=True).stdout
    return out.split(":")[0].strip()


class Packages(unittest.TestCase):
    def test_what_the_hosts_and_tests_use_is_listed_where_it_belongs(self):
        hosts, tests = package_lists()
        # Packages recommended (never installed with --no-install-recommends) by what is listed.
        cases = [
            # It makes /etc/ssl/certs/ca-certificates.crt, the CA store every HTTPS connection trusts.
            ("/usr/sbin/update-ca-certificates", hosts, "the hosts' HTTPS trusts the system's CA store"),
            ("/usr/bin/xauth", tests, "xvfb-run, which the dialog tests start, needs xauth"),
            # install.sh builds as root with the machine-wide compiler cache it sets up.
            ("/usr/bin/ccache", hosts, "install.sh's build keeps a compiler cache"),
        ]
        for path, listed, why in cases:
            with self.subTest(path=path):
                self.assertIn(owner(os.path.realpath(path)), listed, why)

    def test_googletest_is_a_test_package_only(self):
        hosts, tests = package_lists()
        for package in ["libgtest-dev", "libgmock-dev", "googletest"]:
            self.assertNotIn(package, hosts)
            self.assertIn(package, tests)


class BuildWithoutGoogleTest(unittest.TestCase):
    """Without GoogleTest the build still configures, builds every host and what they load by
    default, and compiles nothing that needs GoogleTest's headers."""

    def test_hosts_configure_and_build_without_googletest(self):
        build = nm.workdir("no-gtest-")
        self.addCleanup(shutil.rmtree, build, True)
        r = subprocess.run(["cmake", "-S", nm.REPO, "-B", build, "-G", "Ninja",
                            "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE"], capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
        self.assertIn("GoogleTest not found", r.stdout)
        commands = subprocess.run(["ninja", "-C", build, "-t", "commands", "all"], capture_output=True, text=True,
                                  check=True).stdout
        for host in ["bin/larkspur", "bin/plover", "bin/wren64", "bin/martenhost", "bin/libmarten.so"]:
            self.assertIn(host, commands)
        sources = set()
        for line in commands.splitlines():
            words = line.split()
            if "-c" in words:
                sources.add(words[words.index("-c") + 1])
        self.assertGreater(len(sources), 100)
        needing = []
        for source in sources:
            if not os.path.exists(source):
                continue  # generated during the build (the ASN.1 compiler's sources)
            with open(source, errors="replace") as f:
                text = f.read()
            if "<gtest/" in text or "<gmock/" in text:
                needing.append(source)
        self.assertEqual(needing, [], "compiled by default but needs GoogleTest")


if __name__ == "__main__":
    nm.main()

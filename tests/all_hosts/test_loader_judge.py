"""The dynamic loader's judge in every host: each host names it beside itself and does not start
without it (the dynamic loader would go on without a judge it cannot load), it needs nothing the
dynamic loader would look up for it, and it refuses what the dynamic loader would take from the
folder a host happened to be started in. A folder mounted inside a code folder is one by every
name: no writer of any host writes there."""
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "addinhost"))
sys.path.insert(0, os.path.join(HERE, "..", "plover"))
import nm  # noqa: E402
import ahnm  # noqa: E402
import protected_places as pp  # noqa: E402
import test_protected_places as places  # noqa: E402

MARKER_LIBRARY = os.environ.get("GTK_MODULE_MARKER", "")
HOSTS = {"larkspur": "LARKSPUR", "plover": "PLOVER_BIN", "wren64": "WREN64", "martenhost": "MARTENHOST",
         "wren32": "WREN32"}
MISSING = "the dynamic loader's judge (%s) is not loaded beside this program; it does not start without it"


def judge_of(name):
    return "libtandrilaudit32.so" if name == "wren32" else "libtandrilaudit.so"


def command(name, path):
    return ([ahnm.qemu_i386()] if ahnm.emulated(name) else []) + [path, "chrome-extension://x/"]


class LoaderJudge(unittest.TestCase):
    def setUp(self):
        self.work = nm.workdir("loader-judge-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def run_host(self, name, path, env=None, cwd=None):
        return subprocess.run(command(name, path), input=b"", capture_output=True, timeout=120,
                              env=dict(os.environ, **(env or {})), cwd=cwd)

    def test_a_host_without_its_judge_beside_it_does_not_start(self):
        for name, variable in HOSTS.items():
            with self.subTest(host=name):
                built = os.environ[variable]
                alone = os.path.join(self.work, name + "-alone")
                os.makedirs(alone)
                shutil.copy(built, alone)
                # What the host would load beside it (martenhost's add-in) goes with it.
                for companion in ("libmarten.so",):
                    if name == "martenhost":
                        shutil.copy(os.path.join(os.path.dirname(built), companion), alone)
                copy = os.path.join(alone, os.path.basename(built))
                r = self.run_host(name, copy, env={"DISPLAY": ""})
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn((MISSING % judge_of(name)).encode(), r.stderr)
                # With the judge beside it, the same copy starts (and ends with its empty input).
                shutil.copy(os.path.join(os.path.dirname(built), judge_of(name)), alone)
                r = self.run_host(name, copy, env={"DISPLAY": ""})
                self.assertNotIn(b"does not start without it", r.stderr)
                self.assertNotIn(b"cannot be loaded as audit interface", r.stderr)

    def test_a_relative_library_path_entry_takes_nothing_from_the_folder_the_host_started_in(self):
        # A page can have a host write into the folder the browser happened to start it in; the
        # dynamic loader reads "lib" from there. Only the host's own folder is where a relative
        # entry may lead.
        os.makedirs(os.path.join(self.work, "lib"))
        planted = os.path.join(self.work, "lib", "libplanted.so")
        shutil.copy(MARKER_LIBRARY, planted)
        marker = os.path.join(self.work, "marker")
        for name in ("plover", "wren64", "martenhost"):
            with self.subTest(host=name):
                r = self.run_host(name, os.environ[HOSTS[name]], cwd=self.work,
                                  env={"LD_LIBRARY_PATH": "lib", "LD_PRELOAD": "libplanted.so",
                                       "TANDRIL_MARKER_FILE": marker, "DISPLAY": ""})
                self.assertFalse(os.path.exists(marker), "%s ran %s" % (name, planted))
                told = r.stderr.decode("utf-8", "replace")
                self.assertIn("kept from loading lib/libplanted.so (%s)" % os.path.realpath(planted), told)
                self.assertIn("list its folder (%s)" % os.path.realpath(os.path.dirname(planted)), told)


# A libc.so.6 as a page would leave one where a host is started: it says it ran (TANDRIL_MARKER_FILE)
# and needs the real C library by its full path, so that whatever it was loaded for still works (no
# SONAME of its own: the dynamic loader then takes the real one for the C library's start).
FAKE_LIBC = r"""
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
__attribute__((constructor)) static void ran(void) {
    const char* path = getenv("TANDRIL_MARKER_FILE");
    int fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    if (fd >= 0) {
        (void)write(fd, "ran\n", 4);
        close(fd);
    }
}
"""
PROGRAM = "int main(void) { return 0; }\n"
TRIPLETS = {64: "x86_64-linux-gnu", 32: "i386-linux-gnu"}


def build_fake_libc(folder, bits):
    """The fake libc.so.6 for `bits`-bit programs in `folder`, and a program that needs libc.so.6."""
    os.makedirs(folder, exist_ok=True)
    cc = [os.environ.get("TEST_C_COMPILER", "gcc")] + (["-m32"] if bits == 32 else [])
    real = "/lib/%s/libc.so.6" % TRIPLETS[bits]
    for name, text in (("fake.c", FAKE_LIBC), ("empty.c", ""), ("program.c", PROGRAM)):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    # A stand-in whose own name is the real library's full path: linked against, it becomes the
    # fake's needed path.
    stub = os.path.join(folder, "libreal.so")
    subprocess.run(cc + ["-shared", "-fPIC", "-nostdlib", "-Wl,-soname," + real, "-o", stub,
                         os.path.join(folder, "empty.c")], check=True)
    fake = os.path.join(folder, "libc.so.6")
    subprocess.run(cc + ["-shared", "-fPIC", "-nostdlib", "-Wl,--no-as-needed", "-o", fake,
                         os.path.join(folder, "fake.c"), stub], check=True)
    os.unlink(stub)
    program = os.path.join(folder, "program")
    subprocess.run(cc + ["-o", program, os.path.join(folder, "program.c")], check=True)
    return fake, program


class JudgeNeedsNothing(unittest.TestCase):
    """The judge of each class needs no library, so the dynamic loader looks nothing up for it, and
    a libc.so.6 in the folder a host is started in runs in none of them, however LD_LIBRARY_PATH
    sends the dynamic loader there."""

    def setUp(self):
        self.work = os.path.realpath(nm.workdir("judge-needs-"))
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_every_judge_has_no_needed_names(self):
        for name in ("wren64", "wren32"):
            judge = os.path.join(os.path.dirname(os.environ[HOSTS[name]]), judge_of(name))
            with self.subTest(judge=judge):
                dynamic = subprocess.run(["readelf", "-d", "-W", judge], capture_output=True, text=True, check=True)
                self.assertIn("(SONAME)", dynamic.stdout)
                self.assertNotIn("(NEEDED)", dynamic.stdout)

    def test_a_pages_libc_in_the_start_folder_never_runs_at_start(self):
        # An empty entry is what LD_LIBRARY_PATH=/opt/x/lib:$LD_LIBRARY_PATH leaves when the variable
        # was unset; a relative entry is read from the current folder too.
        rows = [("empty entry", "/opt/nothing-%d/lib:" % os.getpid(), ""), ("relative entry", "lib", "lib")]
        for bits in (64, 32):
            fakes = os.path.join(self.work, "fake%d" % bits)
            fake, program = build_fake_libc(fakes, bits)
            for row, setting, below in rows:
                start = os.path.join(self.work, "start-%d-%s" % (bits, row.split()[0]))
                os.makedirs(os.path.join(start, below), exist_ok=True)
                shutil.copy(fake, os.path.join(start, below, "libc.so.6"))
                marker = os.path.join(start, "marker")
                env = {"LD_LIBRARY_PATH": setting, "TANDRIL_MARKER_FILE": marker, "DISPLAY": ""}
                # The fake is live: a program that judges nothing runs it from there.
                plain = ([ahnm.qemu_i386()] if bits == 32 and ahnm.emulated("wren32") else []) + [program]
                subprocess.run(plain, cwd=start, env=dict(os.environ, **env), timeout=60)
                self.assertTrue(os.path.exists(marker), "the fake did not run in a plain program (%s)" % row)
                os.unlink(marker)
                for name in HOSTS:
                    if (name == "wren32") != (bits == 32):
                        continue
                    with self.subTest(host=name, row=row):
                        r = self.run_host(name, os.environ[HOSTS[name]], cwd=start, env=env)
                        self.assertNotIn(b"does not start without it", r.stderr)
                        self.assertFalse(os.path.exists(marker), "%s ran the page's libc.so.6 at start" % name)

    def run_host(self, name, path, env=None, cwd=None):
        return subprocess.run(command(name, path), input=b"", capture_output=True, timeout=120,
                              env=dict(os.environ, **(env or {})), cwd=cwd)


class BareModuleName(unittest.TestCase):
    """PKCS11Init with a module named by a bare name that is none of the vendors' own: the reason
    says it was looked for nowhere, and where a vendor's name would have been."""

    def test_a_bare_module_name_says_where_it_was_looked_for(self):
        work = nm.workdir("bare-module-")
        self.addCleanup(shutil.rmtree, work, True)
        s = ahnm.Session("martenhost", env={"TMPDIR": work, "SOFTTOKEN_HOME": os.path.join(work, "token-home")})
        self.addCleanup(s.close)
        s.request({"type": 0})
        s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        site = s.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]
        for name in ("libnothere.so", "librtpkcs11ecp.so.2"):
            with self.subTest(name=name):
                settings = json.dumps({"type": "rutoken", "pkcs11_library_path": name})
                self.assertEqual(s.value(site, "callExt", "PKCS11Init", settings), {})
                errors = s.value(site, "getPropertyValue", "ErrorList")
                self.assertIn("[token:10102]", errors)
                self.assertIn("library not found: %s is a bare name" % name, errors)
                self.assertIn("in LD_LIBRARY_PATH and the system's library folders", errors)


class MountedPlugins:
    """As root in a private mount namespace: a folder of the user's Downloads mounted on the plugins
    folder of a vendor listed in TANDRIL_LIBRARY_DIRS. Reached as ~/Downloads/plugdir it is the
    vendor's plugins folder still: every writer refuses it as a folder libraries are loaded from."""

    uid = 0

    def setUp(self):
        super().setUp()
        self.vendor = os.path.join(self.work, "vendor")
        plugins = os.path.join(self.vendor, "plugins")
        os.makedirs(plugins)
        self.plugdir = os.path.join(self.layout.home, "Downloads", "plugdir")
        os.makedirs(self.plugdir)
        self.binds.append((self.plugdir, plugins))
        before = os.environ.get(nm.LIBRARY_DIRS)
        os.environ.update(nm.library_dirs(self.vendor))
        self.addCleanup(lambda: os.environ.pop(nm.LIBRARY_DIRS) if before is None
                        else os.environ.update({nm.LIBRARY_DIRS: before}))

    def places(self, env, host):
        return [("mounted inside a code folder", self.plugdir, pp.PAGE_NAME)]


class LarkspurMountedPlugins(MountedPlugins, places.Larkspur):
    pass


class PloverMountedPlugins(MountedPlugins, places.Plover):
    pass


class MartenhostMountedPlugins(MountedPlugins, places.Martenhost):
    pass


if __name__ == "__main__":
    nm.main()

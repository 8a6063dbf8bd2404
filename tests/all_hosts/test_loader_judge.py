"""The dynamic loader's judge in every host: each host names it beside itself and does not start
without it (the dynamic loader would go on without a judge it cannot load), it needs nothing the
dynamic loader would look up for it, and it refuses what the dynamic loader would take from the
folder a host happened to be started in. A folder mounted inside a code folder is one by every
name: no writer of any host writes there."""
import json
import os
import re
import shlex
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



class ChildrenCase(nm.DisplayTestCase):
    """A larkspur session whose children are watched: each program that loads the page's library
    leaves "pid program" in a marker; the host's own pid is left out of what is asked here (its
    judge judges what it loads), its children's must never be there."""

    def setUp(self):
        super().setUp()
        self.addCleanup(shutil.rmtree, self.work, True)
        self.marker = os.path.join(self.work, "marker")

    def start_folder(self, name, below):
        """A folder to start a host in, the page's libc.so.6 in its folder `below`."""
        folder = os.path.join(self.work, name)
        os.makedirs(os.path.join(folder, below), exist_ok=True)
        shutil.copy(os.environ["PAGE_LIBC"], os.path.join(folder, below, "libc.so.6"))
        return folder

    def host_env(self):
        env = super().host_env()
        env["TANDRIL_MARKER_FILE"] = self.marker
        for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "LD_PRELOAD", "LD_AUDIT"):
            env.pop(name, None)
        return env

    def fresh(self, *paths):
        for path in paths:
            if os.path.exists(path):
                os.remove(path)

    def assert_bus_launched_as_a_host_may(self, bus_files):
        """An ordinary user's host that asks a question with no session bus has GLib's dbus-launch
        start one, which leaves the bus it started for the display in the home; a host run as root
        starts no program for a bus (none named, it has none)."""
        launched = os.path.isdir(bus_files) and bool(os.listdir(bus_files))
        if os.geteuid() == 0:
            self.assertFalse(launched, "a host run as root had dbus-launch start a session bus")
        else:
            self.assertTrue(launched, "dbus-launch did not run")

    def children_that_loaded_it(self, host_pid):
        if not os.path.exists(self.marker):
            return []
        with open(self.marker) as f:
            lines = f.read().splitlines()
        return [line for line in lines if int(line.split(" ", 1)[0]) != host_pid]

    def script(self, path, body):
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def start_larkspur(self, h):
        init = {"type": 0, "environment": dict(nm.PERMISSION_CONTEXT)}
        self.assertEqual(h.request(init)["type"], 1)
        self.assertEqual(h.request({"type": 4, "create": "MainCls", "query_id": 1})["type"], 5)
        reply = h.request({"type": 2, "cls_id": 0, "method": "setConnection", "query_id": 2,
                           "params": ["https://srv.example/app/en_US/", "en", "", "session-1", 80320]})
        self.assertEqual(reply["type"], 3, reply)

    def cancel_folder_question(self, h):
        """Asks larkspur for a folder and closes the question unanswered (without a session bus, GLib
        starts dbus-launch for it)."""
        h.send({"type": 2, "cls_id": 0, "method": "chooseFiles", "query_id": 3, "params": [2, "Folder"]})
        self.press_found(lambda: self.wait_window("--pid", str(h.proc.pid)), "Escape")
        self.assertEqual(h.recv(timeout=60).get("retVal"), "")

    def run_app(self, h, text):
        reply = h.request({"type": 2, "cls_id": 0, "method": "runApp", "query_id": 3, "params": [text, "", True],
                           "context": dict(nm.PERMISSION_CONTEXT)}, timeout=60)
        self.assertEqual((reply["type"], reply.get("retVal")), (3, 0), reply)


class StartedPrograms(ChildrenCase):
    """What a host starts begins in a fixed folder with the loader's settings as the code folders read
    them. A page's libc.so.6 in the folder the browser started the host in, reached through an empty or
    a relative LD_LIBRARY_PATH entry, never runs in runApp's program, its opener or what that starts,
    nor in the dbus-launch GLib starts for a question without a session bus."""

    work_prefix = "started-programs-"
    # LD_LIBRARY_PATH as given, and the folder below the start folder where the page's libc.so.6 lies.
    SETTINGS = (("/opt/no-such-lib:", ""), ("page-lib:/opt/no-such-lib", "page-lib"))

    def test_every_host_leaves_the_folder_it_was_started_in(self):
        start = os.path.join(self.work, "start")
        os.makedirs(start)
        for name, variable in HOSTS.items():
            with self.subTest(host=name):
                with nm.Host(command(name, os.environ[variable])[:-1], env=self.host_env(), cwd=start,
                             display=self.xvfb.display) as h:
                    h.send({"type": 0, "version": "8.3.24", "userAgent": "TestAgent/1", "environment": {}})
                    h.recv(timeout=60)
                    self.assertEqual(os.readlink("/proc/%d/cwd" % h.proc.pid), "/")

    def test_run_app_program_and_opener_carry_the_rules(self):
        opener = shutil.which("xdg-open", path="/usr/sbin:/usr/bin:/sbin:/bin")
        if opener is None:
            self.skipTest("no xdg-open in the system's program folders to stand in for")
        user_bin = os.path.join(self.work, "user-bin")
        os.makedirs(user_bin)
        seen = os.path.join(self.work, "seen")
        program = self.script(os.path.join(self.work, "program"),
                              "/bin/true\n{ pwd; printf '%%s\\n' \"$PATH\" \"${LD_LIBRARY_PATH-unset}\"; } > %s\n"
                              % shlex.quote(seen))
        opened = os.path.join(self.work, "opened")
        recording_opener = self.script(os.path.join(self.work, "xdg-open"),
                                       "/bin/true\n{ pwd; printf '%%s\\n' \"$1\"; } > %s\n" % shlex.quote(opened))
        document = os.path.join(self.work, "document.txt")
        with open(document, "w") as f:
            f.write("text")
        for i, (library_path, below) in enumerate(self.SETTINGS):
            with self.subTest(LD_LIBRARY_PATH=library_path):
                self.fresh(seen, opened, self.marker)
                start = self.start_folder("start-%d" % i, below)
                env = self.host_env()
                # The user's PATH, less its relative entry: it names no fixed folder, never the one
                # the host was started in.
                env["PATH"] = user_bin + ":here-bin:" + os.environ["PATH"]
                argv = nm.private_namespace(["/usr/bin/env", "LD_LIBRARY_PATH=" + library_path,
                                             os.environ["LARKSPUR"], "chrome-extension://x/"],
                                            [(recording_opener, opener)])
                with nm.Host(argv, env=env, cwd=start, display=self.xvfb.display, add_argument=False) as h:
                    self.start_larkspur(h)
                    self.run_app(h, program)
                    self.run_app(h, document)
                    host_pid = h.proc.pid
                self.assertEqual(self.children_that_loaded_it(host_pid), [])
                with open(seen) as f:
                    self.assertEqual(f.read().splitlines(),
                                     ["/", user_bin + ":" + os.environ["PATH"],
                                      "/opt/no-such-lib"])
                with open(opened) as f:
                    self.assertEqual(f.read().splitlines(), ["/", document])

    def test_the_dbus_launch_for_a_question_without_a_session_bus_never_loads_it(self):
        if not shutil.which("dbus-launch", path="/usr/sbin:/usr/bin:/sbin:/bin"):
            self.skipTest("no dbus-launch in the system's program folders")
        for i, (library_path, below) in enumerate(self.SETTINGS):
            with self.subTest(LD_LIBRARY_PATH=library_path), nm.Xvfb() as display:
                # A display of its own: the bus dbus-launch starts for a display lives as long as it.
                self.xenv = dict(os.environ, DISPLAY=display.display)
                self.fresh(self.marker)
                start = self.start_folder("start-%d" % i, below)
                env = dict(self.host_env(), LD_LIBRARY_PATH=library_path)
                bus_files = os.path.join(self.home, ".dbus", "session-bus")
                shutil.rmtree(bus_files, True)
                with nm.Host([os.environ["LARKSPUR"]], env=env, cwd=start, display=display.display) as h:
                    self.start_larkspur(h)
                    self.cancel_folder_question(h)
                    host_pid = h.proc.pid
                self.assert_bus_launched_as_a_host_may(bus_files)
                self.assertEqual(self.children_that_loaded_it(host_pid), [])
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
        # Only the mounted folder is tried here: no place that is not made yet goes with it.
        self.not_made = []
        return [("mounted inside a code folder", self.plugdir, pp.PAGE_NAME)]


class LarkspurMountedPlugins(MountedPlugins, places.Larkspur):
    def test_every_place_through_every_writer(self):
        super().test_every_place_through_every_writer()
        # Beside the mounted folder (Downloads holds it) the same writers still write.
        self.test_honest_folders_are_written_as_before()


class PloverMountedPlugins(MountedPlugins, places.Plover):
    pass


class MartenhostMountedPlugins(MountedPlugins, places.Martenhost):
    pass


class BoundPlugins(MountedPlugins):
    """The other way round: the vendor's plugins folder bound at ~/Downloads/plugdir. A mount that
    shows a code folder is one wherever it is mounted: every writer refuses the folder by that name
    too (a page's library written there is one the vendor's own library loads from plugins)."""

    def setUp(self):
        super(MountedPlugins, self).setUp()
        # The vendor's folder in the home a root host serves: no other rule keeps a page out of it.
        self.vendor = os.path.join(self.layout.home, "vendor")
        plugins = os.path.join(self.vendor, "plugins")
        os.makedirs(plugins)
        self.plugdir = os.path.join(self.layout.home, "Downloads", "plugdir")
        os.makedirs(self.plugdir)
        self.binds.append((plugins, self.plugdir))
        before = os.environ.get(nm.LIBRARY_DIRS)
        os.environ.update(nm.library_dirs(self.vendor))
        self.addCleanup(lambda: os.environ.pop(nm.LIBRARY_DIRS) if before is None
                        else os.environ.update({nm.LIBRARY_DIRS: before}))

    def places(self, env, host):
        self.not_made = []
        return [("a code folder bound into the home", self.plugdir, pp.PAGE_NAME)]


class LarkspurBoundPlugins(BoundPlugins, places.Larkspur):
    def test_every_place_through_every_writer(self):
        super().test_every_place_through_every_writer()
        self.test_honest_folders_are_written_as_before()


class PloverBoundPlugins(BoundPlugins, places.Plover):
    pass


class MartenhostBoundPlugins(BoundPlugins, places.Martenhost):
    pass


PROBE = os.environ.get("LOADER_LISTS_PROBE", "")
LIST_DUMP = os.environ.get("LOADER_LIST_DUMP", "")
STARVED_JUDGE = os.environ.get("LOADER_JUDGE_STARVED", "")
STARVED_SEARCH_JUDGE = os.environ.get("LOADER_JUDGE_STARVED_SEARCH", "")
LIBRARY = "a page-named file is never written into a folder libraries are loaded from"
NO_LIST = "the dynamic loader's judge could not make its list of code folders; nothing is loaded"
# What a host's environment must not carry in from the test's own.
LOADER_SETTINGS = ("LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT", "GIO_EXTRA_MODULES", "GIO_MODULE_DIR", "GTK_PATH",
                   "GTK_MODULES", "GTK_IM_MODULE_FILE", "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR",
                   "GTK_EXE_PREFIX", "GCONV_PATH", "GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH",
                   "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SCANNER", "GST_PLUGIN_SCANNER_1_0", "LIBGL_DRIVERS_PATH",
                   "__EGL_VENDOR_LIBRARY_DIRS", "__EGL_VENDOR_LIBRARY_FILENAMES", "VK_ICD_FILENAMES", "VK_DRIVER_FILES",
                   "VK_LAYER_PATH", "VK_ADD_LAYER_PATH", "OPENSSL_MODULES", "OPENSSL_ENGINES", "GIO_LAUNCH_DESKTOP",
                   "GTK3_MODULES", "SASL_PATH")


def clean_env(base=None, **settings):
    """`base` (the test's environment) without the loader's settings, then `settings`."""
    env = {k: v for k, v in (base or os.environ).items() if k not in LOADER_SETTINGS}
    env.update(settings)
    return env


def installed(work, program, judge=None):
    """A copy of `program` in `work`/app/bin with a judge beside it (the one built, or `judge`)."""
    folder = os.path.join(work, "app", "bin")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(program, folder)
    shutil.copy(judge or os.path.join(os.path.dirname(os.environ["LARKSPUR"]), "libtandrilaudit.so"),
                os.path.join(folder, "libtandrilaudit.so"))
    return os.path.join(folder, os.path.basename(program))


def probe_lines(out, kind):
    return [line.split("\t", 1)[1] for line in out.splitlines() if line.startswith(kind + "\t")]


class OneList(unittest.TestCase):
    """The writers' list and the judge's are one value, read from the settings the host was started
    with: a program started as the hosts are prints its writers' list after its start, while an
    audit library built from the judge's own code prints the list the judge reads."""

    ROWS = [
        {},
        {"LD_LIBRARY_PATH": ""},
        {"LD_LIBRARY_PATH": "::"},
        {"LD_LIBRARY_PATH": "rel:/opt/abs"},
        {"LD_LIBRARY_PATH": "../x"},
        {"LD_LIBRARY_PATH": "../../up/../x2:$ORIGIN/../lib"},
        {"LD_PRELOAD": "../x/l.so"},
        {"LD_PRELOAD": "libbare.so ../x/l.so", "LD_LIBRARY_PATH": "../x"},
        {"GIO_EXTRA_MODULES": "../mods:/opt/mods", "GTK_MODULES": "gail:../gtk/libm.so", "GTK_PATH": "rel"},
        {"TANDRIL_LIBRARY_DIRS": "/opt/vendor:rel:"},
        {"HOME": "/opt/home", "XDG_CONFIG_HOME": "/opt/config"},
        {"HOME": "rel", "XDG_CONFIG_HOME": "rel"},
    ]

    def setUp(self):
        self.work = os.path.realpath(nm.workdir("one-list-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.probe = installed(self.work, PROBE)
        self.start = os.path.join(self.work, "start")
        os.makedirs(self.start)

    def test_the_writers_and_the_judge_read_one_list(self):
        app = os.path.join(self.work, "app")
        for row in self.ROWS:
            with self.subTest(**row):
                r = subprocess.run([self.probe], cwd=self.start, capture_output=True, text=True, timeout=60,
                                   env=clean_env(LD_AUDIT=LIST_DUMP, **row))
                self.assertEqual(r.returncode, 0, r.stderr)
                writers, judge = probe_lines(r.stdout, "code"), probe_lines(r.stderr, "judge")
                self.assertGreater(len(judge), 10, r.stderr)
                self.assertEqual(writers, judge)
                # A relative entry is read from the program's folder, climbing included, by both.
                if row.get("LD_LIBRARY_PATH") == "../x":
                    self.assertIn(os.path.join(app, "x"), writers)
                if "LD_PRELOAD" in row:
                    self.assertIn(os.path.join(app, "x", "l.so"), writers)
                if "GIO_EXTRA_MODULES" in row:
                    self.assertIn(os.path.join(app, "mods"), writers)
                    self.assertIn("/opt/mods", writers)
                    self.assertIn(os.path.join(app, "gtk", "libm.so"), writers)


    def test_every_module_setting_is_read_alike(self):
        # The settings as the list itself names them, each given a relative entry (read from the
        # program's folder by both lists, never passed on) and, where it takes several, an absolute
        # one off the other settings' code folders (never passed on either) and a bare module name
        # (passed on where the setting names modules).
        def run(**settings):
            r = subprocess.run([self.probe], cwd=self.start, capture_output=True, text=True, timeout=60,
                               env=clean_env(LD_AUDIT=LIST_DUMP, **settings))
            self.assertEqual(r.returncode, 0, r.stderr)
            return r

        settings = [line.split("\t") for line in probe_lines(run().stdout, "setting")]
        self.assertGreater(len(settings), 0)
        program = os.path.join(self.work, "app", "bin")
        for name, separators, kind in settings:
            # The test's own environment never carries one into a host.
            self.assertIn(name, LOADER_SETTINGS)
            relative = "rel-" + name.lower() + ("/libm.so" if kind == "2" else "")
            entries = [relative] + ([os.path.join(self.work, "abs-" + name.lower()), "gail"] if separators else [])
            with self.subTest(name):
                r = run(**{name: separators[:1].join(entries)})
                writers, judge = probe_lines(r.stdout, "code"), probe_lines(r.stderr, "judge")
                self.assertEqual(writers, judge)
                self.assertIn(os.path.join(program, relative), writers)
                kept = "gail" if separators and kind == "2" else None
                self.assertIn(name + ("=" + kept if kept else " unset"), probe_lines(r.stdout, "child"))


class SettingsThatNameCode(unittest.TestCase):
    """GTK's prefix (a bare GTK_MODULES name is looked for in its lib/gtk-3.0/modules) and the C
    library's character set converters naming folders of the user's home: the page's module written
    there is refused, and a program a host starts, which has no judge, gets neither setting (the
    bare module name stays: it is looked for only along what is kept)."""

    def test_gtk_exe_prefix_and_gconv_path(self):
        work = os.path.realpath(nm.workdir("settings-name-code-"))
        self.addCleanup(shutil.rmtree, work, True)
        probe = installed(work, PROBE)
        home = os.path.join(work, "home")
        prefix, gconv = os.path.join(home, "gtkpfx"), os.path.join(home, "gconv")
        modules = os.path.join(prefix, "lib", "gtk-3.0", "modules")
        os.makedirs(modules)
        os.makedirs(gconv)
        rows = [
            ({"GTK_EXE_PREFIX": prefix, "GTK_MODULES": "pagemod"}, os.path.join(modules, "libpagemod.so"),
             ["GTK_EXE_PREFIX unset", "GTK_MODULES=pagemod"]),
            ({"GCONV_PATH": gconv}, os.path.join(gconv, "PAGE.so"), ["GCONV_PATH unset"]),
            # An entry of the system's library folders stays.
            ({"GCONV_PATH": gconv + ":/usr/lib/gconv-x"}, os.path.join(gconv, "gconv-modules"),
             ["GCONV_PATH=/usr/lib/gconv-x"]),
        ]
        for settings, page, children in rows:
            with self.subTest(**settings):
                honest = os.path.join(home, "notes.txt")
                env = clean_env(HOME=home, **settings)
                # Run as root, the probe serves the home the account list gives root: the test's own.
                r = subprocess.run(nm.served_home_as_account([probe, "write:" + page, "write:" + honest], env),
                                   capture_output=True, text=True, timeout=60, env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                written = {line.split("\t")[1]: line.split("\t")[2] for line in r.stdout.splitlines()
                           if line.startswith("write\t")}
                self.assertIn(LIBRARY, written[page])
                self.assertEqual(written[honest], "")
                for child in children:
                    self.assertIn(child, probe_lines(r.stdout, "child"))


class OneListWrites(ChildrenCase):
    """larkspur started with a relative entry that climbs out of its folder (as a hand-installed
    host may be): the page's libc.so.6, written where the entry leads, is refused."""

    work_prefix = "one-list-writes-"

    def test_the_pages_libc_where_a_relative_entry_leads_is_refused(self):
        work = os.path.realpath(self.work)
        larkspur = installed(work, os.environ["LARKSPUR"])
        start = os.path.join(work, "start")
        pagelib = os.path.join(work, "app", "pagelib")
        os.makedirs(start)
        os.makedirs(pagelib)
        rows = [({"LD_LIBRARY_PATH": "../pagelib"}, "libc.so.6"),
                ({"LD_PRELOAD": "../pagelib/libpre.so"}, "libpre.so")]
        for settings, name in rows:
            with self.subTest(**settings):
                env = clean_env(self.host_env(), **settings)
                with nm.Host([larkspur], env=env, cwd=start, display=self.xvfb.display) as h:
                    self.start_larkspur(h)
                    target = os.path.join(pagelib, name)
                    reply = h.request({"type": 4, "create": "FileStream", "query_id": 3,
                                       "context": dict(nm.PERMISSION_CONTEXT), "params": [0, target, 1, 3, 0]},
                                      timeout=60)
                    self.assertEqual(reply["type"], 11, reply)
                    self.assertIn(LIBRARY, reply.get("error_descr", ""))
                    # Beside it the same writer writes.
                    honest = os.path.join(work, "start", name + ".txt")
                    reply = h.request({"type": 4, "create": "FileStream", "query_id": 4,
                                       "context": dict(nm.PERMISSION_CONTEXT), "params": [0, honest, 1, 3, 0]},
                                      timeout=60)
                    self.assertEqual(reply["type"], 5, reply)
                self.assertFalse(os.path.exists(os.path.join(pagelib, name)))


class ModuleSettings(ChildrenCase):
    """GIO_EXTRA_MODULES naming a folder of the user's: it is code, so the page's write there is
    refused, and what a host starts (runApp's opener, the dbus-launch GLib starts for a question
    without a session bus) does not get it, having no judge: a module already there never runs in
    them."""

    work_prefix = "module-settings-"

    def modules(self):
        mods = os.path.join(self.work, "mods")
        os.makedirs(mods, exist_ok=True)
        shutil.copy(os.environ["PAGE_LIBC"], os.path.join(mods, "libpagegio.so"))
        return mods

    def test_the_write_is_refused_and_the_opener_never_runs_the_module(self):
        opener = shutil.which("xdg-open", path="/usr/sbin:/usr/bin:/sbin:/bin")
        gio = shutil.which("gio", path="/usr/bin:/bin")
        if opener is None or gio is None:
            self.skipTest("no xdg-open or gio in the system's program folders")
        mods = self.modules()
        seen = os.path.join(self.work, "opened")
        # The opener as a desktop's would be: it asks GIO, which loads GIO_EXTRA_MODULES' modules.
        recording_opener = self.script(os.path.join(self.work, "xdg-open"),
                                       "%s info / >/dev/null 2>&1\nprintf '%%s\\n' \"${GIO_EXTRA_MODULES-unset}\" > %s\n"
                                       % (gio, shlex.quote(seen)))
        document = os.path.join(self.work, "document.txt")
        with open(document, "w") as f:
            f.write("text")
        env = clean_env(self.host_env(), GIO_EXTRA_MODULES=mods)
        env["TANDRIL_MARKER_FILE"] = self.marker
        # The module is live: GIO in a plain program runs it.
        subprocess.run([gio, "info", "/"], env=env, capture_output=True, timeout=60)
        self.assertTrue(os.path.exists(self.marker), "gio did not load the module")
        self.fresh(self.marker)
        argv = nm.private_namespace([os.environ["LARKSPUR"], "chrome-extension://x/"], [(recording_opener, opener)])
        with nm.Host(argv, env=env, cwd=self.work, display=self.xvfb.display, add_argument=False) as h:
            self.start_larkspur(h)
            reply = h.request({"type": 4, "create": "FileStream", "query_id": 3, "context": dict(nm.PERMISSION_CONTEXT),
                               "params": [0, os.path.join(mods, "libpage2.so"), 1, 3, 0]}, timeout=60)
            self.assertEqual(reply["type"], 11, reply)
            self.assertIn(LIBRARY, reply.get("error_descr", ""))
            self.run_app(h, document)
            host_pid = h.proc.pid
        self.assertFalse(os.path.exists(os.path.join(mods, "libpage2.so")))
        with open(seen) as f:
            self.assertEqual(f.read().splitlines(), ["unset"])
        self.assertEqual(self.children_that_loaded_it(host_pid), [])

    def test_the_dbus_launch_for_a_question_never_runs_the_module(self):
        if not shutil.which("dbus-launch", path="/usr/sbin:/usr/bin:/sbin:/bin"):
            self.skipTest("no dbus-launch in the system's program folders")
        mods = self.modules()
        with nm.Xvfb() as display:
            self.xenv = dict(os.environ, DISPLAY=display.display)
            env = clean_env(self.host_env(), GIO_EXTRA_MODULES=mods, GTK_PATH=mods)
            env["TANDRIL_MARKER_FILE"] = self.marker
            # GTK's accessibility bridge asks the bus for its own, which at-spi-bus-launcher (GIO) starts.
            env.pop("NO_AT_BRIDGE", None)
            with nm.Host([os.environ["LARKSPUR"]], env=env, cwd=self.work, display=display.display) as h:
                self.start_larkspur(h)
                self.cancel_folder_question(h)
                host_pid = h.proc.pid
        bus_files = os.path.join(self.home, ".dbus", "session-bus")
        self.assert_bus_launched_as_a_host_may(bus_files)
        self.assertEqual(self.children_that_loaded_it(host_pid), [])


class JudgeRefusesOnItsErrors(unittest.TestCase):
    """The judge refuses on any error of its own, never falling back to a guess: a start folder
    deeper than it reads (a relative name is not read from /), no /proc (no path judged by its
    text), and no memory while it makes its list (it stays, refusing every search, so the host does
    not start) or while it judges a path dlopen'ed (refused, never passed on, no crash). A page's
    libc.so.6 where a relative LD_LIBRARY_PATH entry leads runs in none."""

    def setUp(self):
        self.work = os.path.realpath(nm.workdir("judge-errors-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.fake, self.program = build_fake_libc(os.path.join(self.work, "fake"), 64)
        self.marker = os.path.join(self.work, "marker")
        self.env = clean_env(LD_LIBRARY_PATH="lib", TANDRIL_MARKER_FILE=self.marker, DISPLAY="")

    def start_folder(self, name):
        start = os.path.join(self.work, name)
        os.makedirs(os.path.join(start, "lib"))
        shutil.copy(self.fake, os.path.join(start, "lib", "libc.so.6"))
        return start

    def assert_live_then_refused(self, argv, prefix=(), **kw):
        """The fake runs in a plain program started so; not in the host started so."""
        subprocess.run(list(prefix) + [self.program], env=self.env, timeout=60, **kw)
        self.assertTrue(os.path.exists(self.marker), "the fake did not run in a plain program")
        os.unlink(self.marker)
        r = subprocess.run(list(prefix) + argv, env=self.env, input=b"", capture_output=True, timeout=120, **kw)
        self.assertFalse(os.path.exists(self.marker), "the host ran the page's libc.so.6")
        return r

    def test_a_start_folder_deeper_than_the_judge_reads(self):
        # 4.5 KiB of names below the work folder, made and entered one at a time; the page's
        # libc.so.6 preloaded by a name relative to it. The judge cannot read that folder's name:
        # it refuses the file (a guess from / would take it for /lib's, and the dynamic loader
        # would then open it where it lies).
        os.makedirs(os.path.join(self.work, "deep"))
        fd = os.open(os.path.join(self.work, "deep"), os.O_RDONLY | os.O_DIRECTORY)
        name = "d" * 200
        for _ in range(23):
            os.mkdir(name, dir_fd=fd)
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        self.addCleanup(os.close, fd)
        os.mkdir("lib", dir_fd=fd)
        with open(os.open("lib/libc.so.6", os.O_WRONLY | os.O_CREAT, 0o755, dir_fd=fd), "wb") as out, \
                open(self.fake, "rb") as f:
            out.write(f.read())
        self.addCleanup(subprocess.run, ["rm", "-rf", os.path.join(self.work, "deep")])
        env = clean_env(LD_PRELOAD="lib/libc.so.6", TANDRIL_MARKER_FILE=self.marker, DISPLAY="")
        for host in ("larkspur", "plover"):
            with self.subTest(host=host):
                r = subprocess.run([os.environ[HOSTS[host]], "chrome-extension://x/"], env=env, input=b"",
                                   capture_output=True, timeout=120, preexec_fn=lambda: os.fchdir(fd))
                self.assertFalse(os.path.exists(self.marker), "the host ran the page's libc.so.6")
                self.assertIn(b"kept from loading lib/libc.so.6: its full path cannot be read, so it cannot be judged",
                              r.stderr)
                # The host went on without it (the dynamic loader, given it, gives up at once).
                self.assertNotIn(b"Inconsistency detected", r.stderr)

    def test_no_proc(self):
        nm.require_root("needs root: /proc is covered in a private mount namespace")
        start = self.start_folder("start")
        # Without /proc the dynamic loader cannot put in the $ORIGIN of the hosts' own entry for
        # their judge: it is named here by its full path, as the loader's setting allows.
        judge = os.path.join(os.path.dirname(os.environ["LARKSPUR"]), "libtandrilaudit.so")
        script = 'mount -t tmpfs none /proc && exec env LD_LIBRARY_PATH=lib LD_AUDIT="$1" "$2" chrome-extension://x/'
        for name in ("larkspur", "plover"):
            with self.subTest(host=name):
                argv = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c", script, "sh", judge,
                        os.environ[HOSTS[name]]]
                r = subprocess.run(argv, cwd=start, env=clean_env(TANDRIL_MARKER_FILE=self.marker, DISPLAY=""),
                                   input=b"", capture_output=True, timeout=120)
                self.assertFalse(os.path.exists(self.marker), "the host ran the page's libc.so.6")
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(NO_LIST.encode(), r.stderr)
                # Nothing of the host ran: not even its own check of its judge.
                self.assertNotIn(b"does not start without it", r.stderr)

    def test_no_memory_while_making_the_list(self):
        start = self.start_folder("start")
        for name in ("larkspur", "plover"):
            with self.subTest(host=name):
                host = installed(os.path.join(self.work, name), os.environ[HOSTS[name]], STARVED_JUDGE)
                r = self.assert_live_then_refused([host, "chrome-extension://x/"], cwd=start)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(NO_LIST.encode(), r.stderr)
                self.assertNotIn(b"does not start without it", r.stderr)


    def test_no_memory_during_a_search(self):
        # A program started as the hosts are dlopens the page's library by its path; the judge's
        # memory runs out after 0, 1, 2, ... blocks of that search (every block after, or that one
        # alone), up to a limit the whole search fits in. At every limit the library is refused,
        # the program goes on, and the library never ran.
        page = os.path.join(self.work, "page", "libpage.so")
        os.makedirs(os.path.dirname(page))
        shutil.copy(os.environ["PAGE_LIBC"], page)
        probe = installed(os.path.join(self.work, "probe"), PROBE, STARVED_SEARCH_JUDGE)
        env = clean_env(TANDRIL_MARKER_FILE=self.marker, DISPLAY="", TANDRIL_JUDGE_STARVE_AT="libpage.so")
        # By its path, and by one the dynamic loader puts $ORIGIN (the probe's folder) in.
        for named in (page, "$ORIGIN/../../../page/libpage.so"):
            judged = "it lies in no folder libraries may be loaded from; list its folder (%s)" % os.path.dirname(page)

            def run(blocks, once):
                run_env = dict(env, TANDRIL_JUDGE_STARVE_BLOCKS=str(blocks),
                               **({"TANDRIL_JUDGE_STARVE_ONCE": "1"} if once else {}))
                r = subprocess.run([probe, named], env=run_env, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertIn("refused\t" + named, r.stdout.splitlines())
                self.assertFalse(os.path.exists(self.marker), "the page's library ran")
                return judged in r.stderr

            # Every block from the limit on withheld, until the limit covers the whole search.
            total = None
            for blocks in range(0, 3000):
                with self.subTest(named=named, blocks=blocks):
                    if run(blocks, False):
                        total = blocks
                        break
            self.assertIsNotNone(total, "no limit let the search finish")
            self.assertGreater(total, 5)
            # Each block of it withheld alone.
            for blocks in range(0, total + 1):
                with self.subTest(named=named, blocks=blocks, once=True):
                    run(blocks, True)


class StartCost(unittest.TestCase):
    """What a host reads to start, counted in the files it opens rather than timed: given a loader
    setting and a module setting naming its vendor's folder, so that it judges what it passes on,
    the host takes the code folders once for both (the judge beside it takes its own once, and
    keeps the mount table open), and reads the environment it was started with once."""

    def test_the_code_folders_are_taken_once_at_start(self):
        if shutil.which("strace") is None:
            self.fail("strace is needed to count the host's system calls (scripts/deps.sh --tests)")
        work = os.path.realpath(nm.workdir("start-cost-"))
        self.addCleanup(shutil.rmtree, work, True)
        vendor = os.path.join(work, "vendor")
        os.makedirs(os.path.join(vendor, "gtk"))
        open(os.path.join(vendor, "libv.so"), "w").close()
        log = os.path.join(work, "strace.txt")
        env = clean_env(LD_PRELOAD=os.path.join(vendor, "libv.so"), GTK_PATH=os.path.join(vendor, "gtk"),
                        **nm.library_dirs(vendor))
        for host in ("larkspur", "plover"):
            with self.subTest(host=host):
                subprocess.run(["strace", "-f", "-e", "trace=open,openat", "-o", log, os.environ[HOSTS[host]],
                                "chrome-extension://x/"], env=env, input=b"", capture_output=True, timeout=120)
                with open(log) as f:
                    opened = re.findall(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]*)"', f.read())
                self.assertEqual(opened.count("/etc/ld.so.conf"), 2)
                # The host's list and the judge's read the mount table once each; the judge keeps it
                # open besides, to be told when it changes.
                self.assertEqual(opened.count("/proc/self/mountinfo"), 3)
                self.assertLessEqual(opened.count("/proc/self/environ"), 1)


class MountsInsideCodeFolders(unittest.TestCase):
    """As root in a private mount namespace, inside a vendor's folder listed in TANDRIL_LIBRARY_DIRS:
    the page's library in ~/Downloads bind-mounted onto the vendor's plugins/libp.so, and an overlay
    whose layers lie in ~/Downloads/ovl. The writers of a started program refuse the sources (the
    file and the layers); the judge refuses the mounted file, whose source is no code folder."""

    def test_a_file_mount_and_an_overlay_are_judged_by_what_they_show(self):
        nm.require_root("needs root: mounts in a private mount namespace")
        work = os.path.realpath(nm.workdir("mounts-inside-"))
        self.addCleanup(shutil.rmtree, work, True)
        probe = installed(work, PROBE)
        downloads = os.path.join(work, "home", "Downloads")
        vendor = os.path.join(work, "vendor")
        for folder in (os.path.join(vendor, "plugins"), os.path.join(vendor, "ovl"), os.path.join(vendor, "lower"),
                       os.path.join(downloads, "ovl", "upper"), os.path.join(downloads, "ovl", "work")):
            os.makedirs(folder)
        page = os.path.join(downloads, "libp.so")
        shutil.copy(os.environ["PAGE_LIBC"], page)
        shutil.copy(os.environ["PAGE_LIBC"], os.path.join(downloads, "ovl", "upper", "libq.so"))
        open(os.path.join(vendor, "plugins", "libp.so"), "w").close()
        plugin = os.path.join(vendor, "plugins", "libp.so")
        honest = os.path.join(vendor, "plugins", "libok.so")
        open(honest, "w").close()
        marker = os.path.join(work, "marker")
        script = ('mount --bind "$1" "$2" && mount -t overlay overlay -o "lowerdir=$3,upperdir=$4,workdir=$5" "$6" '
                  '&& shift 6 && exec "$@"')
        argv = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c", script, "sh", page, plugin,
                os.path.join(vendor, "lower"), os.path.join(downloads, "ovl", "upper"),
                os.path.join(downloads, "ovl", "work"), os.path.join(vendor, "ovl"),
                # Given to the probe alone (what mounts has no judge). What the probe starts has none
                # either: the mounted file is named to it by no setting, the vendor's own library
                # beside it still is.
                "env", "LD_PRELOAD=%s:%s" % (plugin, honest), "GTK_MODULES=" + plugin, probe, plugin,
                "write:" + page, "write:" + os.path.join(downloads, "ovl", "upper", "libz.so"),
                "write:" + os.path.join(vendor, "lower", "libz.so"), "write:" + os.path.join(downloads, "page.txt")]
        env = clean_env(HOME=os.path.join(work, "home"), TANDRIL_MARKER_FILE=marker, **nm.library_dirs(vendor))
        # Run as root, the probe serves the home the account list gives root: the test's own.
        r = subprocess.run(nm.served_home_as_account(argv, env), env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("refused\t" + plugin, r.stdout.splitlines())
        self.assertFalse(os.path.exists(marker), "the mounted library ran")
        self.assertIn("from a folder that is none", r.stderr)
        writes = {line.split("\t")[1]: line.split("\t")[2] for line in r.stdout.splitlines()
                  if line.startswith("write\t")}
        for path in (page, os.path.join(downloads, "ovl", "upper", "libz.so"), os.path.join(vendor, "lower", "libz.so")):
            self.assertIn(LIBRARY, writes[path], path)
        self.assertEqual(writes[os.path.join(downloads, "page.txt")], "")
        children = probe_lines(r.stdout, "child")
        self.assertIn("LD_PRELOAD=" + honest, children)
        self.assertIn("GTK_MODULES unset", children)

    def test_mounts_whose_content_the_list_cannot_tie_to_a_code_folder(self):
        # Inside the vendor's plugins: a FUSE mirror (bindfs) of a folder of the home; an overlay
        # whose lower layers are named with a ':' and a ' ' in them ("\:" and "\040" in the mount
        # table); an overlay whose lower layer is named relatively. The page's library lies in
        # each source. Nothing below the FUSE mirror or the relative overlay loads, and what the
        # page writes into the named layers is refused, so nothing of its loads there either.
        nm.require_root("needs root: mounts in a private mount namespace")
        if shutil.which("bindfs") is None:
            self.fail("bindfs is needed to mount a FUSE mirror (scripts/deps.sh --tests)")
        work = os.path.realpath(nm.workdir("mounts-untied-"))
        self.addCleanup(shutil.rmtree, work, True)
        probe = installed(work, PROBE)
        home = os.path.join(work, "home")
        vendor = os.path.join(work, "vendor")
        plugins = os.path.join(vendor, "plugins")
        mirror, colon, space, relative = (os.path.join(home, name) for name in ("mirror", "lo:w", "lo w", "rel"))
        for folder in (mirror, colon, space, relative, os.path.join(home, "wk"), os.path.join(home, "up"),
                       os.path.join(plugins, "fuse"), os.path.join(plugins, "named"), os.path.join(plugins, "rel")):
            os.makedirs(folder)
        for folder, name in ((mirror, "libf.so"), (relative, "libr.so")):
            shutil.copy(os.environ["PAGE_LIBC"], os.path.join(folder, name))
        honest = os.path.join(plugins, "libok.so")
        open(honest, "w").close()
        marker = os.path.join(work, "marker")
        script = ('bindfs "$1" "$2" && mount -t overlay overlay -o "lowerdir=$3,upperdir=$PWD/up,workdir=$PWD/wk" "$4" && '
                  'mkdir -p wk2 up2 && mount -t overlay overlay -o "lowerdir=rel,upperdir=up2,workdir=wk2" "$5" '
                  '&& shift 5 && "$@"; status=$?; umount "$2"; exit $status')
        loads = [os.path.join(plugins, "fuse", "libf.so"), os.path.join(plugins, "rel", "libr.so")]
        writes = [os.path.join(colon, "libz.so"), os.path.join(space, "libz.so"), os.path.join(home, "page.txt")]
        argv = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c", script, "sh", mirror,
                os.path.join(plugins, "fuse"), colon.replace(":", "\\:") + ":" + space, os.path.join(plugins, "named"),
                os.path.join(plugins, "rel"),
                "env", "LD_PRELOAD=%s:%s" % (loads[0], honest), "GTK_PATH=" + os.path.join(plugins, "rel", "gtk"), probe]
        argv += loads + ["write:" + path for path in writes]
        env = clean_env(HOME=home, TANDRIL_MARKER_FILE=marker, **nm.library_dirs(vendor))
        r = subprocess.run(nm.served_home_as_account(argv, env), env=env, cwd=home, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        for path in loads:
            self.assertIn("refused\t" + path, r.stdout.splitlines())
        self.assertFalse(os.path.exists(marker), "the page's library ran")
        self.assertIn("whose content comes from no such folder", r.stderr)
        written = {line.split("\t")[1]: line.split("\t")[2] for line in r.stdout.splitlines()
                   if line.startswith("write\t")}
        for path in writes[:2]:
            self.assertIn(LIBRARY, written[path], path)
        self.assertEqual(written[writes[2]], "")
        # What the host starts has no judge: it gets nothing below those mounts either.
        children = probe_lines(r.stdout, "child")
        self.assertIn("LD_PRELOAD=" + honest, children)
        self.assertIn("GTK_PATH unset", children)

    def test_mounts_made_after_the_host_started(self):
        # The probe (a host, its judge beside it) takes its list and writes once; then, inside the
        # vendor's plugins, a FUSE mirror (bindfs) of a folder of the home and an overlay whose
        # lower layer is named relatively are made, and the plugins folder is bound at
        # ~/Downloads/vp. The page's libraries in the mirrored and the relative layer's folders
        # never load; nothing is written through ~/Downloads/vp, a plain file beside it is.
        nm.require_root("needs root: mounts in a private mount namespace")
        if shutil.which("bindfs") is None:
            self.fail("bindfs is needed to mount a FUSE mirror (scripts/deps.sh --tests)")
        work = os.path.realpath(nm.workdir("mounts-later-"))
        self.addCleanup(shutil.rmtree, work, True)
        probe = installed(work, PROBE)
        home = os.path.join(work, "home")
        downloads = os.path.join(home, "Downloads")
        plugins = os.path.join(work, "vendor", "plugins")
        mirror, relative, bound = os.path.join(home, "mirror"), os.path.join(home, "rel"), os.path.join(downloads, "vp")
        for folder in (mirror, relative, bound, os.path.join(home, "wk"), os.path.join(home, "up"),
                       os.path.join(plugins, "fuse"), os.path.join(plugins, "rel")):
            os.makedirs(folder)
        for folder, name in ((mirror, "libf.so"), (relative, "libr.so")):
            shutil.copy(os.environ["PAGE_LIBC"], os.path.join(folder, name))
        honest = os.path.join(plugins, "libok.so")
        open(honest, "w").close()
        marker = os.path.join(work, "marker")
        mounts = ('bindfs %s %s && cd %s && mount -t overlay overlay -o lowerdir=rel,upperdir=up,workdir=wk %s && '
                  'mount --bind %s %s' % (mirror, os.path.join(plugins, "fuse"), home, os.path.join(plugins, "rel"),
                                          plugins, bound))
        loads = [os.path.join(plugins, "fuse", "libf.so"), os.path.join(plugins, "rel", "libr.so")]
        argv = ["unshare", "-m", "--propagation", "private", "--", "env", "LD_PRELOAD=" + honest, probe,
                "write:" + os.path.join(downloads, "before.txt"), "run:" + mounts] + loads + [
                "write:" + os.path.join(bound, "libp.so"), "write:" + os.path.join(bound, "libok.so"),
                "write:" + os.path.join(downloads, "page.txt"), "run:umount " + os.path.join(plugins, "fuse")]
        env = clean_env(HOME=home, TANDRIL_MARKER_FILE=marker, **nm.library_dirs(os.path.join(work, "vendor")))
        r = subprocess.run(nm.served_home_as_account(argv, env), env=env, cwd=home, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("ran\t%s\t0" % mounts, r.stdout.splitlines(), r.stderr)
        for path in loads:
            self.assertIn("refused\t" + path, r.stdout.splitlines())
        self.assertFalse(os.path.exists(marker), "the page's library ran")
        self.assertIn("whose content comes from no such folder", r.stderr)
        written = {line.split("\t")[1]: line.split("\t")[2] for line in r.stdout.splitlines()
                   if line.startswith("write\t")}
        self.assertEqual(written[os.path.join(downloads, "before.txt")], "")
        for name in ("libp.so", "libok.so"):
            self.assertIn(LIBRARY, written[os.path.join(bound, name)])
        self.assertEqual(written[os.path.join(downloads, "page.txt")], "")


if __name__ == "__main__":
    nm.main()

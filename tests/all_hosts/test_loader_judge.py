"""The dynamic loader's judge in every host: each host names it beside itself and does not start
without it (the dynamic loader would go on without a judge it cannot load), and it refuses what the
dynamic loader would take from the folder a host happened to be started in."""
import os
import shlex
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "addinhost"))
import nm  # noqa: E402
import ahnm  # noqa: E402

MARKER_LIBRARY = os.environ["GTK_MODULE_MARKER"]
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



class StartedPrograms(nm.DisplayTestCase):
    """What a host starts begins in a fixed folder with the loader's settings as the code folders read
    them. A page's libc.so.6 in the folder the browser started the host in, reached through an empty or
    a relative LD_LIBRARY_PATH entry, never runs in runApp's program, its opener or what that starts,
    nor in the dbus-launch GLib starts for a question without a session bus. Each program that loads
    the page's library leaves "pid program" in a marker: the host's own pid is left out of what is
    asked here (the judge's own namespace is another matter), its children's must never be there."""

    work_prefix = "started-programs-"
    # LD_LIBRARY_PATH as given, and the folder below the start folder where the page's libc.so.6 lies.
    SETTINGS = (("/opt/no-such-lib:", ""), ("page-lib:/opt/no-such-lib", "page-lib"))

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

    def run_app(self, h, text):
        reply = h.request({"type": 2, "cls_id": 0, "method": "runApp", "query_id": 3, "params": [text, "", True],
                           "context": dict(nm.PERMISSION_CONTEXT)}, timeout=60)
        self.assertEqual((reply["type"], reply.get("retVal")), (3, 0), reply)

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
                # The user's PATH, a relative entry in it read from the folder the host was started in.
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
                                     ["/", user_bin + ":" + os.path.realpath(start) + "/here-bin:" + os.environ["PATH"],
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
                    h.send({"type": 2, "cls_id": 0, "method": "chooseFiles", "query_id": 3, "params": [2, "Folder"]})
                    window = self.focus_window(lambda: self.wait_window("--pid", str(h.proc.pid), timeout=60))
                    time.sleep(0.3)
                    self.xdotool("key", "--clearmodifiers", "--window", window, "Escape")
                    self.assertEqual(h.recv(timeout=60).get("retVal"), "")
                    host_pid = h.proc.pid
                # dbus-launch ran: it leaves the bus it started for the display in the home.
                self.assertTrue(os.path.isdir(bus_files) and os.listdir(bus_files), "dbus-launch did not run")
                self.assertEqual(self.children_that_loaded_it(host_pid), [])


if __name__ == "__main__":
    nm.main()

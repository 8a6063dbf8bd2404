"""No user file names code for the toolkit the hosts start: a page that had a host write its library
to ~/Downloads and name it in GTK's settings file ($XDG_CONFIG_HOME/gtk-3.0/settings.ini,
`gtk-modules`) never has it run, however often a host shows a question. The same settings make a
plain GTK program (the dialog probe) load the library, so the file is one GTK reads."""
import os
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
DIALOG_PROBE = os.environ["DIALOG_PROBE"]


class ToolkitSettings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = nm.Xvfb("1024x768x24").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.__exit__(None, None, None)

    def setUp(self):
        self.work = nm.workdir("toolkit-settings-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.home = os.path.join(self.work, "home")
        downloads = os.path.join(self.home, "Downloads")
        os.makedirs(downloads)
        page_library = os.path.join(downloads, "libpage.so")
        shutil.copyfile(MARKER_LIBRARY, page_library)
        os.chmod(page_library, 0o755)
        settings = os.path.join(self.home, ".config", "gtk-3.0")
        os.makedirs(settings)
        with open(os.path.join(settings, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-modules=%s\n" % page_library)
        self.marker = os.path.join(self.work, "marker")
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=runtime, TMPDIR=self.work, NO_AT_BRIDGE="1",
                        GDK_BACKEND="x11", LANG="C", LC_ALL="C", TANDRIL_MARKER_FILE=self.marker)
        for name in ("XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "GTK_MODULES", "LANGUAGE"):
            self.env.pop(name, None)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.xvfb.display),
                              capture_output=True, text=True, timeout=30)

    def answer_no(self, pid, keys="alt+n", timeout=nm.DIALOG_WAIT):
        """Waits for a visible window of process `pid` and presses `keys` in it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--pid", str(pid)).stdout.split()
            if found:
                self.xdotool("windowfocus", "--sync", found[-1])
                time.sleep(0.3)
                self.xdotool("key", "--clearmodifiers", keys)
                return
            time.sleep(0.1)
        shown = self.xdotool("search", "--onlyvisible", "--name", ".").stdout.split()
        self.fail("no question of process %d appeared within %d s (it is %s; windows on the display: %s)"
                  % (pid, timeout, "running" if os.path.exists("/proc/%d" % pid) else "gone", shown or "none"))

    def asked(self, host, message, read):
        """Sends `message` to `host` (an nm.Host), answers the question it shows with No, and
        returns the reply `read()` gives."""
        host.send(message)
        self.answer_no(host.proc.pid)
        return read()

    def larkspur(self):
        src = os.path.join(self.home, "a.txt")
        with open(src, "w") as f:
            f.write("a")
        with nm.Host([os.environ["LARKSPUR"]], display=self.xvfb.display, env=self.env, cwd=self.work) as h:
            self.assertEqual(h.request({"type": 0})["type"], 1)
            self.assertEqual(h.request({"type": 4, "create": "MainCls", "query_id": 1})["type"], 5)
            h.request({"type": 2, "cls_id": 0, "method": "setConnection", "query_id": 2,
                       "params": ["https://srv.example/app/en_US/", "en", "", "session-1", 80320]})
            copy = {"type": 2, "cls_id": 0, "method": "copyFile", "query_id": 3,
                    "params": [src, os.path.join(self.home, "b.txt")]}
            reply = self.asked(h, copy, lambda: h.recv(timeout=60))
            self.told = h.stderr_at_exit()
        self.assertFalse(os.path.exists(os.path.join(self.home, "b.txt")), reply)
        return reply

    def plover(self):
        cert = os.path.join(self.home, "c.cer")
        with open(cert, "wb") as f:
            f.write(b"not a certificate")
        env = dict(self.env, DISPLAY=self.xvfb.display)
        with nm.Host([os.environ["PLOVER_BIN"]], env=env) as h:
            h.send({"type": 0, "environment": {}})
            h.recv()
            self.assertEqual(h.request({"type": 4, "create": "CryptoToolsManager", "query_id": 1})["type"], 5)
            reply = self.asked(h, {"type": 2, "cls_id": 0, "method": "ctorCertificateFile", "query_id": 2,
                                   "params": [cert, 80320]}, lambda: h.recv(timeout=60))
            self.told = h.stderr_at_exit()
            return reply

    def wren64(self):
        s = ahnm.Session("wren64", env=self.env, display=self.xvfb.display)
        self.addCleanup(s.close)
        s.start()
        site = s.site("AddIn.Test.TestProbe")["cls_id"]
        s.query += 1
        message = {"type": 2, "cls_id": site, "method": "callExt", "params": ["Confirm", "Proceed?"],
                   "query_id": s.query}
        reply = self.asked(s.host, message, lambda: s.reply(timeout=60))
        self.told = s.host.stderr_at_exit()
        return reply

    SOURCE = "the settings file"

    def test_no_host_loads_a_module_a_settings_file_names(self):
        for name in ("larkspur", "plover", "wren64"):
            with self.subTest(host=name):
                if os.path.exists(self.marker):
                    os.unlink(self.marker)
                reply = getattr(self, name)()
                self.assertIn(reply.get("type"), (3, 11), reply)
                self.assertFalse(os.path.exists(self.marker), "%s ran the library %s names" % (name, self.SOURCE))
                self.assert_refusal_told()

    def assert_refusal_told(self):
        """GTK never asks for the modules the settings file names (startGtk keeps them from it)."""

    def test_the_settings_file_is_one_gtk_reads(self):
        env = dict(self.env, DISPLAY=self.xvfb.display)
        probe = subprocess.Popen([DIALOG_PROBE, "question", "en_US"], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        try:
            self.answer_no(probe.pid)
            out, _ = probe.communicate(timeout=30)
        finally:
            if probe.poll() is None:
                probe.kill()
                probe.wait()
        self.assertIn(b"ANSWER no", out)
        self.assertTrue(os.path.exists(self.marker), "the fixture's settings file was not read")


class ScreenSettings(ToolkitSettings):
    """The same library announced the way a desktop's settings service announces modules: through
    the screen's XSETTINGS (`Gtk/Modules`, here from Debian's xsettingsd reading a file a page could
    have a host write). GTK reads that setting when it opens the display, past anything the hosts
    set up before, so it is the dynamic loader's judge that keeps the library out, saying so."""

    def setUp(self):
        super().setUp()
        settings = os.path.join(self.home, ".config", "gtk-3.0", "settings.ini")
        os.unlink(settings)
        page_library = os.path.join(self.home, "Downloads", "libpage.so")
        config = os.path.join(self.home, ".xsettingsd")
        with open(config, "w") as f:
            f.write('Gtk/Modules "%s"\n' % page_library)
        self.service = subprocess.Popen(["xsettingsd", "-c", config], env=dict(self.env, DISPLAY=self.xvfb.display),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop_service)
        # The service announces the settings once it runs: wait until a GTK program sees them.
        deadline = time.monotonic() + 20
        while not self.screen_names_the_module():
            self.assertLess(time.monotonic(), deadline, "xsettingsd announced no modules")
            time.sleep(0.2)

    def screen_names_the_module(self):
        script = ("import gi\ngi.require_version('Gdk', '3.0')\nfrom gi.repository import Gdk, GObject\n"
                  "v = GObject.Value(str)\nGdk.Screen.get_default().get_setting('gtk-modules', v)\n"
                  "print(v.get_string())\n")
        r = subprocess.run(["/usr/bin/python3", "-c", script], env=dict(self.env, DISPLAY=self.xvfb.display),
                           capture_output=True, text=True, timeout=30)
        return os.path.join(self.home, "Downloads", "libpage.so") in r.stdout

    def stop_service(self):
        self.service.terminate()
        self.service.wait(timeout=10)

    SOURCE = "the screen's settings"

    def assert_refusal_told(self):
        # The refusal names the file and the folder a user would list to have it load.
        page_library = os.path.join(self.home, "Downloads", "libpage.so")
        told = self.told.decode("utf-8", "replace")
        self.assertIn("kept from loading " + page_library, told)
        self.assertIn("list its folder (%s) in TANDRIL_LIBRARY_DIRS" % os.path.dirname(page_library), told)


class SessionBusLaunch(ToolkitSettings):
    """With no session bus address, GLib starts `dbus-launch` when a GTK file chooser opens (its
    settings are watched through the session bus). A page's `dbus-launch` first on the PATH the host
    was given (~/.local/bin comes first in Debian's ~/.profile) is never the one started: the hosts
    look for programs in the system's program folders alone."""

    def setUp(self):
        super().setUp()
        planted = os.path.join(self.work, "planted-bin")
        os.makedirs(planted)
        self.planted_marker = os.path.join(self.work, "planted-ran")
        with open(os.path.join(planted, "dbus-launch"), "w") as f:
            f.write("#!/bin/sh\necho \"$@\" > %s\nexit 1\n" % self.planted_marker)
        os.chmod(os.path.join(planted, "dbus-launch"), 0o755)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"):
            self.env.pop(name, None)
        self.env["PATH"] = planted + ":" + os.environ.get("PATH", "/usr/bin:/bin")

    # The settings file's cases are the other class's; this one shares only its fixture and helpers.
    test_no_host_loads_a_module_a_settings_file_names = None
    test_the_settings_file_is_one_gtk_reads = None

    def test_a_chooser_never_starts_a_planted_dbus_launch(self):
        with nm.Host([os.environ["LARKSPUR"]], display=self.xvfb.display, env=self.env, cwd=self.work) as h:
            self.assertEqual(h.request({"type": 0})["type"], 1)
            self.assertEqual(h.request({"type": 4, "create": "MainCls", "query_id": 1})["type"], 5)
            h.request({"type": 2, "cls_id": 0, "method": "setConnection", "query_id": 2,
                       "params": ["https://srv.example/app/en_US/", "en", "", "session-1", 80320]})
            choose = {"type": 2, "cls_id": 0, "method": "chooseFiles", "query_id": 3, "params": [2, "Folder"]}
            h.send(choose)
            self.answer_no(h.proc.pid, keys="Escape")
            reply = h.recv(timeout=60)
        self.assertEqual(reply.get("retVal"), "", reply)
        self.assertFalse(os.path.exists(self.planted_marker), "larkspur started the planted dbus-launch")

    def test_glib_looks_for_dbus_launch_along_path(self):
        # A plain GTK program's chooser, in the same environment, starts the planted one: the
        # fixture is one in which GLib looks for dbus-launch along PATH.
        script = ("import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk, GLib\n"
                  "d = Gtk.FileChooserDialog(title='x', action=Gtk.FileChooserAction.SELECT_FOLDER)\n"
                  "d.show_all()\nGLib.timeout_add(2000, Gtk.main_quit)\nGtk.main()\n")
        subprocess.run(["/usr/bin/python3", "-c", script], env=dict(self.env, DISPLAY=self.xvfb.display),
                       capture_output=True, timeout=60)
        self.assertTrue(os.path.exists(self.planted_marker), "GLib did not look for dbus-launch")

if __name__ == "__main__":
    nm.main()

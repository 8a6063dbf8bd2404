"""A private Xvfb display (the shared driver's) with the window lookups the dialog tests need."""
import json
import os
import subprocess
import time

import pnm

nm = pnm.nm


class Display:
    def __init__(self):
        self._server = nm.Xvfb("1024x768x24").__enter__()
        self.name = self._server.display

    def env(self):
        return {"DISPLAY": self.name}

    def xdotool(self, *args, check=True):
        env = dict(os.environ, DISPLAY=self.name)
        return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, check=check, timeout=20)

    def window_title(self, wid):
        """The UTF-8 title (_NET_WM_NAME) of a window, "" when it has none."""
        env = dict(os.environ, DISPLAY=self.name, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        out = subprocess.run(["xprop", "-id", wid, "_NET_WM_NAME"], env=env, capture_output=True, timeout=20)
        text = out.stdout.decode("utf-8", "replace").strip()
        head = "_NET_WM_NAME(UTF8_STRING) = "
        if not text.startswith(head):
            return ""
        return json.loads(text[len(head):])

    def wait_window(self, title, timeout=20):
        """The id of a visible window titled exactly `title` (matched on the UTF-8 title, which
        xdotool's own name search cannot do for non-Latin text)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", ".*", check=False)
            for wid in found.stdout.split():
                if self.window_title(wid) == title:
                    return wid
            time.sleep(0.1)
        raise AssertionError("no window titled " + title)

    @staticmethod
    def dialog_labels(pid, wanted, timeout=30):
        """The texts of the labels in the open windows of process `pid`, read through the
        accessibility bus (the process runs with the bridge on, NO_AT_BRIDGE=0, on a session bus of
        the test's own); waits until one holds `wanted`, so that a question just closed is not read
        instead of the next one."""
        import gi  # only the tests that read questions need it
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi

        def labels(node):
            found = []
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is None:
                    continue
                if child.get_role() == Atspi.Role.LABEL and child.get_name():
                    found.append(child.get_name())
                found += labels(child)
            return found

        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(i)
                try:
                    if app is None or app.get_process_id() != pid:
                        continue
                    found = labels(app)
                except gi.repository.GLib.Error:
                    continue
                if any(wanted in text for text in found):
                    return found
            time.sleep(0.2)
        raise AssertionError("no question holding %r" % wanted)

    def close(self):
        self._server.__exit__(None, None, None)

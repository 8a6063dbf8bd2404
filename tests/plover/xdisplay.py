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

    def wait_window(self, title, timeout=nm.DIALOG_WAIT):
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

    def answer(self, title, keys):
        """Presses `keys` in the window titled `title`, once it shows, with the focus given to it."""
        wid = self.wait_window(title)
        self.xdotool("windowfocus", "--sync", wid)
        self.xdotool("key", "--clearmodifiers", keys)

    @staticmethod
    def dialog_labels(pid, wanted, timeout=nm.DIALOG_WAIT):
        """The texts of the labels in the open windows of process `pid`, read through the
        accessibility bus (the process runs with the bridge on, NO_AT_BRIDGE=0, on a session bus of
        the test's own); waits until one holds `wanted`, so that a question just closed is not read
        instead of the next one."""
        import a11y  # only the tests that read questions need it
        found = a11y.wait_labels(pid, lambda labels: any(wanted in text for text in labels), timeout)
        if found is None:
            raise AssertionError("no question holding %r" % wanted)
        return found

    def close(self):
        self._server.__exit__(None, None, None)


class ClassDisplay:
    """Mixed in ahead of a test case class: one display for all its tests, as `display`."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()
        super().tearDownClass()

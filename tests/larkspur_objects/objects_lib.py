"""Shared helpers of the file-object end-to-end tests: a larkspur under a private Xvfb, calls on
its objects, and answers to its dialogs given with xdotool."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import nm  # noqa: E402

LARKSPUR = os.environ.get("LARKSPUR", "build/bin/larkspur")
RU_URL = "https://srv.example/app/ru_RU/"
CTX = {"methodPermissionRequests": True}


class ObjectsCase(nm.DisplayTestCase):
    work_prefix = "objects-"

    def host(self, extra_env=None, cwd=None):
        env = dict(os.environ, LANG="C", LC_ALL="C", NO_AT_BRIDGE="1", GDK_BACKEND="x11", HOME=self.home,
                   XDG_RUNTIME_DIR=self.home, TMPDIR=self.work)
        env.pop("LANGUAGE", None)
        if extra_env:
            env.update(extra_env)
        h = nm.Host(LARKSPUR, display=self.xvfb.display, env=env, cwd=cwd or self.work)
        self.addCleanup(h.__exit__, None, None, None)
        return h

    def start(self, h, context=False, url=RU_URL, version=80320):
        """init (with the permission-context switch when asked), a root object, its connection."""
        init = {"type": 0}
        if context:
            init["environment"] = dict(CTX)
        self.assertEqual(h.request(init)["type"], 1)
        self.assertEqual(h.request({"type": 4, "create": "MainCls", "query_id": 1})["type"], 5)
        reply = self.call(h, "setConnection", [url, "ru", "", "session-1", version])
        self.assertEqual(reply["type"], 3, reply)

    @staticmethod
    def message(method, params, cls_id=0, context=False):
        msg = {"type": 2, "cls_id": cls_id, "method": method, "params": params, "query_id": 7}
        if context:
            msg["context"] = dict(CTX)
        return msg

    def call(self, h, method, params, cls_id=0, context=False, timeout=60):
        return h.request(self.message(method, params, cls_id, context), timeout=timeout)

    def ret(self, h, method, params, **kw):
        reply = self.call(h, method, params, **kw)
        self.assertEqual(reply["type"], 3, reply)
        return reply["retVal"]

    def error(self, h, method, params, **kw):
        reply = self.call(h, method, params, **kw)
        self.assertEqual(reply["type"], 11, reply)
        return reply

    # dialogs
    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.xenv, check=True, timeout=30, capture_output=True,
                              text=True).stdout

    def dialog(self, h, timeout=30):
        """The id of the host's visible window, waiting until one is shown. A dialog already
        answered can stay mapped until the host's next dialog runs the toolkit's loop again, so the
        windows answered before are not taken for the new one."""
        answered = getattr(self, "_answered_windows", set())
        deadline = time.time() + timeout
        while time.time() < deadline:
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(h.proc.pid)], env=self.xenv,
                                 capture_output=True, text=True, timeout=30).stdout.split()
            out = [w for w in out if w not in answered]
            if out:
                return out[-1]
            time.sleep(0.1)
        self.fail("no dialog appeared")

    def press(self, h, *keys, settle=0.0):
        """Focuses the host's dialog and presses keys; "type:TEXT" types a text."""
        w = self.focus_window(lambda: self.dialog(h))
        if not hasattr(self, "_answered_windows"):
            self._answered_windows = set()
        self._answered_windows.add(w)
        time.sleep(0.3 + settle)
        for key in keys:
            if key.startswith("type:"):
                self.xdotool("type", "--delay", "20", key[5:])
            else:
                self.xdotool("key", "--clearmodifiers", key)
            time.sleep(0.5 if settle else 0.05)

    def dialog_text(self, h, wanted="", timeout=30):
        """The texts of the labels in the host's open dialog, read through the accessibility bus
        (the host must run with the accessibility bridge on a session bus of the test's own);
        waits for a text holding `wanted`, so that a dialog just closed is not read instead."""
        import gi  # noqa: E402  (only the tests that read dialog texts need it)
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi  # noqa: E402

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

        deadline = time.time() + timeout
        while time.time() < deadline:
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(i)
                try:
                    if app is None or app.get_process_id() != h.proc.pid:
                        continue
                    found = labels(app)
                except gi.repository.GLib.Error:
                    continue
                text = "\n".join(found)
                if found and wanted in text:
                    return text
            time.sleep(0.2)
        self.fail("no dialog text with %r appeared" % wanted)

    def answered(self, h, method, params, key, **kw):
        """Calls a method whose question the user answers with key (alt+y Yes, alt+n No)."""
        h.send(self.message(method, params, **kw))
        self.press(h, key)
        return h.recv(timeout=60)

    def no_dialog_call(self, h, method, params, **kw):
        """A call that must complete without any question (a shown question would block it)."""
        reply = self.call(h, method, params, timeout=20, **kw)
        self.assertEqual(reply["type"], 3, reply)
        return reply["retVal"]


def make_tree(root):
    """src/ with files, a subfolder, a link to a folder outside the tree and a dangling link."""
    src = os.path.join(root, "src")
    outside = os.path.join(root, "outside")
    os.makedirs(os.path.join(src, "sub", "deeper"))
    os.makedirs(outside)
    for name in ["a.txt", "b.log"] + ["f%02d.txt" % i for i in range(12)]:
        with open(os.path.join(src, name), "w") as f:
            f.write(name)
    for name in ["sub/c.txt", "sub/d.log", "sub/deeper/e.txt"]:
        with open(os.path.join(src, name), "w") as f:
            f.write(name)
    with open(os.path.join(outside, "keep.txt"), "w") as f:
        f.write("keep")
    os.symlink(outside, os.path.join(src, "link_out"))
    os.symlink(os.path.join(root, "missing-target"), os.path.join(src, "dangling.txt"))
    return src, outside

"""Shared helpers of the file-object end-to-end tests: a larkspur under a private Xvfb, calls on
its objects, and answers to its dialogs given with xdotool."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import nm  # noqa: E402

LARKSPUR = os.environ.get("LARKSPUR", "build/bin/larkspur")
RU_URL = "https://srv.example/app/ru_RU/"
CTX = nm.PERMISSION_CONTEXT


def cpu_seconds(pid):
    """The CPU time a process has used so far (user and system), from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ObjectsCase(nm.CallChecks, nm.DisplayTestCase):
    work_prefix = "objects-"

    def host(self, extra_env=None, cwd=None):
        env = self.host_env()
        if extra_env:
            env.update(extra_env)
        h = nm.Host(LARKSPUR, display=self.xvfb.display, env=env, cwd=cwd or self.work)
        self.addCleanup(h.__exit__, None, None, None)
        return h

    def start(self, h, context=False, url=RU_URL, version=80320):
        """init (with the permission-context switch when asked), a root object, its connection."""
        self.start_root(h, url, "ru", version=version, context=context)

    @staticmethod
    def message(method, params, cls_id=0, context=False):
        msg = {"type": 2, "cls_id": cls_id, "method": method, "params": params, "query_id": 7}
        if context:
            msg["context"] = dict(CTX)
        return msg

    def call(self, h, method, params, cls_id=0, context=False, timeout=60):
        return h.request(self.message(method, params, cls_id, context), timeout=timeout)

    # dialogs
    def dialog(self, h, timeout=nm.DIALOG_WAIT):
        """The id of the host's visible window not answered yet, waiting until one is shown."""
        return self.wait_window("--pid", str(h.proc.pid), skip=self.answered_windows, timeout=timeout)

    def press(self, h, *keys, settle=0.0):
        """Focuses the host's dialog and presses keys; "type:TEXT" types a text."""
        w = self.focus_window(lambda: self.dialog(h))
        self.answered_windows.add(w)
        time.sleep(0.3 + settle)
        self.type_keys(keys, 0.5 if settle else 0.05)

    def dialog_text(self, h, wanted="", timeout=nm.DIALOG_WAIT):
        """The texts of the labels in the host's open dialog, read through the accessibility bus
        (the host must run with the accessibility bridge on a session bus of the test's own);
        waits for a text holding `wanted`, so that a dialog just closed is not read instead."""
        import a11y  # only the tests that read dialog texts need it
        found = a11y.wait_labels(h.proc.pid, lambda labels: labels and wanted in "\n".join(labels), timeout)
        if found is None:
            self.fail("no dialog text with %r appeared" % wanted)
        return "\n".join(found)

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

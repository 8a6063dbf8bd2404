"""The add-in's message boxes under a private Xvfb display, answered with xdotool."""
import os
import subprocess
import time
import unittest

import ahnm

nm = ahnm.nm
HOST = os.environ.get("ADDINHOST_UNDER_TEST", "wren64")


class Dialogs(unittest.TestCase):
    def setUp(self):
        self.x = nm.Xvfb("1024x768x24").__enter__()
        self.addCleanup(self.x.__exit__, None, None, None)
        self.s = ahnm.Session(HOST, display=self.x.display)
        self.addCleanup(self.s.close)
        self.s.start()
        self.site = self.s.site("AddIn.Test.TestProbe")["cls_id"]

    def xdotool(self, *args):
        env = dict(os.environ, DISPLAY=self.x.display)
        return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30)

    def wait_dialog(self, timeout=nm.DIALOG_WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--class", HOST).stdout.split()
            if found:
                return found[-1]
            time.sleep(0.1)
        raise AssertionError("no dialog appeared")

    def answer(self, method, text, keys):
        """Calls `method` in the background, answers its dialog with `keys`, returns the reply."""
        def answer():
            wid = self.wait_dialog()
            self.xdotool("windowfocus", "--sync", wid)
            self.xdotool("key", "--clearmodifiers", "--window", wid, keys)

        return nm.answered_call(self, lambda: self.s.call(self.site, "callExt", method, text, timeout=60), answer,
                                60, "dialog")

    def test_question_answers(self):
        cases = [("alt+y", True), ("alt+n", False), ("Escape", False)]
        for keys, expected in cases:
            with self.subTest(keys=keys):
                # A percent sign is shown literally, never read as a format.
                r = self.answer("Confirm", "Proceed with %s %n?", keys)
                self.assertEqual((r["type"], r["retVal"]), (3, expected))

    def test_alert(self):
        r = self.answer("Alert", "Done.", "Return")
        self.assertEqual((r["type"], r["retVal"]), (3, True))
        # The host stays usable after the dialog.
        self.assertEqual(self.s.value(self.site, "callExt", "Add", 1, 1), 102)


class NoDisplay(unittest.TestCase):
    def test_without_a_display_questions_are_no(self):
        s = ahnm.Session(HOST, env={"DISPLAY": ""})
        self.addCleanup(s.close)
        s.start()
        site = s.site("AddIn.Test.TestProbe")["cls_id"]
        self.assertIs(s.value(site, "callExt", "Confirm", "Sure?"), False)
        self.assertIs(s.value(site, "callExt", "Alert", "Note"), True)


if __name__ == "__main__":
    nm.main()

"""The debug log "/tmp/<program>.txt", written only when a marker file the user owns (mode 0600)
exists; each run in a private mount namespace with its own /tmp."""
import base64
import json
import os
import subprocess
import sys
import unittest

import ahnm
import reply_sweep

nm = ahnm.nm
HERE = os.path.dirname(os.path.abspath(__file__))


def run(marker, frames, name="wren64"):
    command = nm.private_namespace([sys.executable, os.path.join(HERE, "private_tmp.py"), marker, name]
                                   + ahnm.program(name) + ["chrome-extension://x/"])
    data = b"".join(nm.frame(f) for f in frames)
    p = subprocess.run(command, input=data, capture_output=True, timeout=180)
    if p.returncode != 0:
        raise AssertionError("runner failed: %r" % p.stderr[-500:])
    return json.loads(p.stdout)


SESSION = [
    {"type": 0, "version": "8.3"},
    {"type": 2, "cls_id": 0, "method": "loadAddIn", "params": ["AddIn.Test", "x"], "query_id": 1},
]


class DebugLog(unittest.TestCase):
    def test_owned_marker_receives_the_session(self):
        report = run("owned", SESSION)
        self.assertEqual(report["rc"], 0)
        lines = report["log"].split("\n")
        self.assertEqual(lines[0], "Working...")
        self.assertNotIn("stale text", report["log"])  # truncated at start
        self.assertIn('{"type": 0, "version": "8.3"}', lines)  # incoming, as received
        self.assertTrue(any(l.startswith("Load /") and l.endswith("/libwrennative64.so") for l in lines), lines)
        self.assertIn('\t"method" : "registerClassName",', lines)  # outgoing
        self.assertEqual(lines[-2:], ["stdin closed", ""])

    def test_add_in_arguments_are_masked(self):
        frames = SESSION + [
            {"type": 2, "cls_id": 0, "method": "createInstance", "params": ["AddIn.Test.TestProbe"], "query_id": 2},
            {"type": 2, "cls_id": 1, "method": "callExt", "params": ["Swap", "pin-1234", "pass-5678"], "query_id": 3},
            {"type": 2, "cls_id": 1, "method": "setPropertyValue", "params": ["Secret", "pin-9999"], "query_id": 4},
        ]
        report = run("owned", frames)
        log = report["log"]
        for secret in ("pin-1234", "pass-5678", "pin-9999"):
            self.assertNotIn(secret, log)
        self.assertIn('"Swap"', log)
        self.assertIn('"Secret"', log)
        # The page still gets its values back.
        stdout = base64.b64decode(report["stdout"])
        self.assertIn(b'"pass-5678"', stdout)

    def test_add_in_arguments_are_masked_in_chunked_replies(self):
        # A long argument makes the reply (which echoes every argument) go out in chunks; the log
        # gets the reply masked, cut into as many chunks as the page got.
        frames = SESSION + [
            {"type": 2, "cls_id": 0, "method": "createInstance", "params": ["AddIn.Test.TestProbe"], "query_id": 2},
            {"type": 2, "cls_id": 1, "method": "callExt", "params": ["Swap", "q" * 1100000, "pin-4321"],
             "query_id": 3},
        ]
        report = run("owned", frames)
        log = report["log"]
        self.assertTrue("pin-4321" not in log, "the PIN reached the log")
        stdout = base64.b64decode(report["stdout"])
        self.assertTrue(b"pin-4321" in stdout, "the page still gets its values back")
        count, masked = reply_sweep.logged_message(self, log)
        self.assertEqual(stdout.count(b'"type" : 17'), count)  # as many as the page got
        self.assertEqual(masked["params"][0], "Swap")
        self.assertEqual(masked["params"][1:], ["***", "***"])

    def test_markers_that_are_not_honoured(self):
        for marker in ("none", "open", "symlink"):
            with self.subTest(marker=marker):
                report = run(marker, SESSION)
                self.assertEqual(report["rc"], 0)
                self.assertEqual(report["exists"], marker != "none")  # never created
                self.assertNotIn("Working", report.get("log", ""))
                if marker == "symlink":
                    self.assertEqual(report["target"], "keep me\n")

    def test_log_is_named_after_the_program(self):
        report = run("owned", [{"type": 0}], name="martenhost")
        self.assertEqual(report["log"], "Working...\n{\"type\": 0}\n{\n\t\"retVal\" : true,\n\t\"type\" : 1\n}\nstdin closed\n")


if __name__ == "__main__":
    nm.main()

"""A real browser reaches larkspur: headless Chromium loads a test extension whose page sends init
through connectNative to the host registered in the profile's NativeMessagingHosts folder; the
test passes only when the page receives larkspur's init reply."""

import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import nm  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LARKSPUR = os.path.abspath(os.environ.get("LARKSPUR", "build/bin/larkspur"))
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
HOST_NAME = "org.tandril.larkspur"
ATTEMPT_SECONDS = 60


def extension_id(manifest):
    der = base64.b64decode(manifest["key"])
    digest = hashlib.sha256(der).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


class ResultServer:
    """Local server on a free port that receives the page's report."""

    def __init__(self):
        results = self.results = []
        event = self.event = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                results.append(json.loads(body.decode("utf-8")))
                event.set()
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

            def do_OPTIONS(self):
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "Content-Type")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def run_chromium(ext, udd, url, headless, env, log_path, server, done, seconds=ATTEMPT_SECONDS):
    """Chromium with the test extension and profile, until `done()` holds after a report reached
    `server` or `seconds` pass; True when done. The browser's whole process group is ended."""
    argv = [CHROMIUM, "--no-sandbox", "--user-data-dir=" + udd,
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run", "--no-default-browser-check", "--disable-quic", "--disable-gpu",
            "--password-store=basic", "--disable-features=DisableLoadExtensionCommandLineSwitch",
            "--disable-extensions-except=" + ext, "--load-extension=" + ext, url]
    if headless:
        argv.insert(1, "--headless=new")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        try:
            deadline = time.time() + seconds
            while time.time() < deadline and proc.poll() is None:
                if server.event.wait(0.5):
                    if done():
                        return True
                    server.event.clear()
            return False
        finally:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.work = nm.workdir("browser-")
        with open(os.path.join(HERE, "extension", "manifest.json")) as f:
            self.ext_id = extension_id(json.load(f))
        self.server = ResultServer()
        self.addCleanup(self.server.close)
        self.xvfb = nm.Xvfb().__enter__()
        self.addCleanup(self.xvfb.__exit__, None, None, None)

    def profile(self, attempt):
        """A fresh extension copy and user-data-dir with the host's manifest."""
        ext = os.path.join(self.work, "ext%d" % attempt)
        shutil.copytree(os.path.join(HERE, "extension"), ext)
        with open(os.path.join(ext, "config.js"), "w") as f:
            f.write("const REPORT_PORT = %d;\n" % self.server.port)
        udd = os.path.join(self.work, "profile%d" % attempt)
        hosts = os.path.join(udd, "NativeMessagingHosts")
        os.makedirs(hosts)
        with open(os.path.join(hosts, HOST_NAME + ".json"), "w") as f:
            json.dump({"name": HOST_NAME, "description": "larkspur (test)", "path": LARKSPUR, "type": "stdio",
                       "allowed_origins": ["chrome-extension://%s/" % self.ext_id]}, f)
        return ext, udd

    def run_browser(self, attempt, headless):
        ext, udd = self.profile(attempt)
        env = dict(os.environ, DISPLAY=self.xvfb.display, HOME=self.work)
        return run_chromium(ext, udd, "chrome-extension://%s/test.html" % self.ext_id, headless, env,
                            os.path.join(self.work, "chromium%d.log" % attempt), self.server,
                            lambda: any(r.get("ok") for r in self.server.results))

    def test_page_receives_init_reply(self):
        # Headless first; a display-backed window under Xvfb if headless cannot reach the host.
        plan = [True, True, False]
        ok = False
        for attempt, headless in enumerate(plan):
            self.server.results.clear()
            self.server.event.clear()
            if self.run_browser(attempt, headless):
                ok = True
                break
            sys.stderr.write("attempt %d (headless=%s) failed: %r\n" % (attempt, headless, self.server.results))
            with open(os.path.join(self.work, "chromium%d.log" % attempt), "rb") as f:
                sys.stderr.write(f.read()[-3000:].decode("utf-8", "replace") + "\n")
        self.assertTrue(ok, "the page never received the init reply")
        result = next(r for r in self.server.results if r.get("ok"))
        reply = result["reply"]
        self.assertEqual(reply["type"], 1)
        self.assertIs(reply["retVal"], True)
        self.assertEqual(reply["environment"], {"methodPermissionRequests": True, "probe": result["attempt"]})


if __name__ == "__main__":
    unittest.main()

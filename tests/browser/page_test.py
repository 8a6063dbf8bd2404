"""A test page of the extension driving one native host: a local server that receives the page's
report, a fresh extension copy and browser profile with the host's manifest per attempt, and the
attempts themselves (headless first, a window under Xvfb last); and the same over the soft provider
with the GOST test PKI."""

import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "addinhost"))
import nm  # noqa: E402
import marten_pki  # noqa: E402

CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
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
        proc = subprocess.Popen(nm.served_home_as_account(argv, env), stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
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


class PageTest(unittest.TestCase):
    """Subclasses name the host (`host_name`, `host_path`, `description`) and the page (`page`:
    the extension's `page`.html); `report()` picks the page's report from what the server received."""

    host_name = host_path = description = page = None
    work_prefix = "browser-"

    def setUp(self):
        self.work = nm.workdir(self.work_prefix)
        self.addCleanup(shutil.rmtree, self.work, True)
        with open(os.path.join(HERE, "extension", "manifest.json")) as f:
            self.ext_id = extension_id(json.load(f))
        self.server = ResultServer()
        self.addCleanup(self.server.close)
        self.xvfb = nm.Xvfb().__enter__()
        self.addCleanup(self.xvfb.__exit__, None, None, None)

    def config(self):
        """The text of the extension's config.js."""
        return "const REPORT_PORT = %d;\n" % self.server.port

    def browser_env(self):
        """The browser's environment, which the host inherits."""
        return dict(os.environ, DISPLAY=self.xvfb.display, HOME=self.work)

    def report(self):
        raise NotImplementedError

    def profile(self, attempt):
        """A fresh extension copy and user-data-dir with the host's manifest."""
        ext = os.path.join(self.work, "ext%d" % attempt)
        shutil.copytree(os.path.join(HERE, "extension"), ext)
        with open(os.path.join(ext, "config.js"), "w") as f:
            f.write(self.config())
        udd = os.path.join(self.work, "profile%d" % attempt)
        hosts = os.path.join(udd, "NativeMessagingHosts")
        os.makedirs(hosts)
        with open(os.path.join(hosts, self.host_name + ".json"), "w") as f:
            json.dump({"name": self.host_name, "description": self.description, "path": self.host_path,
                       "type": "stdio", "allowed_origins": ["chrome-extension://%s/" % self.ext_id]}, f)
        return ext, udd

    def run_browser(self, attempt, headless):
        ext, udd = self.profile(attempt)
        return run_chromium(ext, udd, "chrome-extension://%s/%s.html" % (self.ext_id, self.page), headless,
                            self.browser_env(), os.path.join(self.work, "chromium%d.log" % attempt), self.server,
                            lambda: self.report() is not None)

    def attempts(self):
        """The page's report, or None when no attempt gave a good one: headless first, a window
        under Xvfb when headless cannot reach the host."""
        report = None
        for attempt, headless in enumerate([True, True, False]):
            self.server.results.clear()
            self.server.event.clear()
            if self.run_browser(attempt, headless):
                report = self.report()
                if report.get("ok"):
                    return report
            sys.stderr.write("attempt %d (headless=%s) failed: %r\n" % (attempt, headless, self.server.results))
            with open(os.path.join(self.work, "chromium%d.log" % attempt), "rb") as f:
                sys.stderr.write(f.read()[-3000:].decode("utf-8", "replace") + "\n")
        return report


class HostPageTest(PageTest):
    """A page that reports under its own name, with settings (`settings()`, a JSON-able object that
    config.js carries as `config_name`) for a host bound to the soft provider over the test PKI."""

    config_name = None

    def setUp(self):
        self.work_prefix = "browser-%s-" % self.page
        super().setUp()
        os.makedirs(os.path.join(self.work, "pki"))
        self.pki = marten_pki.Pki(os.path.join(self.work, "pki"))

    def settings(self):
        raise NotImplementedError

    def config(self):
        return super().config() + "const %s = %s;\n" % (self.config_name, json.dumps(self.settings()))

    def browser_env(self):
        # Short: the browser puts its singleton socket there.
        tmp = tempfile.mkdtemp(prefix=self.page[:2], dir="/tmp")
        self.addCleanup(shutil.rmtree, tmp, True)
        # The host inherits the browser's environment: the provider's home and a private TMPDIR.
        return dict(super().browser_env(), SOFTCSP_HOME=self.pki.home, TMPDIR=tmp)

    def report(self):
        return next((r for r in self.server.results if r.get("page") == self.page), None)

    def run_page(self):
        """The page's report, which must be a good one."""
        report = self.attempts()
        self.assertTrue(report and report.get("ok"), report)
        return report

    def ca_file(self):
        return self.pki.chain_file(self.work)

"""A test page of the extension driving one native host over the soft provider: the GOST test PKI,
a fresh extension copy and browser profile with the host's manifest per attempt, and the attempts
themselves (headless first, a window under Xvfb last)."""

import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "addinhost"))
import nm  # noqa: E402
import marten_pki  # noqa: E402
from test_browser import ResultServer, extension_id, run_chromium  # noqa: E402


class HostPageTest(unittest.TestCase):
    """Subclasses name the host (`host_name`, `host_path`, `description`), the page (`page`, which
    reports under that name) and the page's settings (`settings()`, a JSON-able object that
    config.js carries as `config_name`)."""

    host_name = host_path = description = page = config_name = None

    def setUp(self):
        self.work = nm.workdir("browser-%s-" % self.page)
        self.addCleanup(shutil.rmtree, self.work, True)
        os.makedirs(os.path.join(self.work, "pki"))
        self.pki = marten_pki.Pki(os.path.join(self.work, "pki"))
        with open(os.path.join(HERE, "extension", "manifest.json")) as f:
            self.ext_id = extension_id(json.load(f))
        self.server = ResultServer()
        self.addCleanup(self.server.close)
        self.xvfb = nm.Xvfb().__enter__()
        self.addCleanup(self.xvfb.__exit__, None, None, None)

    def settings(self):
        raise NotImplementedError

    def profile(self, attempt):
        ext = os.path.join(self.work, "ext%d" % attempt)
        shutil.copytree(os.path.join(HERE, "extension"), ext)
        with open(os.path.join(ext, "config.js"), "w") as f:
            f.write("const REPORT_PORT = %d;\nconst %s = %s;\n"
                    % (self.server.port, self.config_name, json.dumps(self.settings())))
        udd = os.path.join(self.work, "profile%d" % attempt)
        hosts = os.path.join(udd, "NativeMessagingHosts")
        os.makedirs(hosts)
        with open(os.path.join(hosts, self.host_name + ".json"), "w") as f:
            json.dump({"name": self.host_name, "description": self.description, "path": self.host_path,
                       "type": "stdio", "allowed_origins": ["chrome-extension://%s/" % self.ext_id]}, f)
        return ext, udd

    def report(self):
        return next((r for r in self.server.results if r.get("page") == self.page), None)

    def run_browser(self, attempt, headless):
        ext, udd = self.profile(attempt)
        # Short: the browser puts its singleton socket there.
        tmp = tempfile.mkdtemp(prefix=self.page[:2], dir="/tmp")
        self.addCleanup(shutil.rmtree, tmp, True)
        # The host inherits the browser's environment: the provider's home and a private TMPDIR.
        env = dict(os.environ, DISPLAY=self.xvfb.display, HOME=self.work, SOFTCSP_HOME=self.pki.home,
                   TMPDIR=tmp)
        return run_chromium(ext, udd, "chrome-extension://%s/%s.html" % (self.ext_id, self.page), headless, env,
                            os.path.join(self.work, "chromium%d.log" % attempt), self.server,
                            lambda: self.report() is not None)

    def run_page(self):
        """The page's report: headless first, a window under Xvfb when headless cannot reach the
        host."""
        report = None
        for attempt, headless in enumerate([True, True, False]):
            self.server.results.clear()
            self.server.event.clear()
            if self.run_browser(attempt, headless):
                report = self.report()
                if report.get("ok"):
                    break
            sys.stderr.write("attempt %d (headless=%s) failed: %r\n" % (attempt, headless, self.report()))
            with open(os.path.join(self.work, "chromium%d.log" % attempt), "rb") as f:
                sys.stderr.write(f.read()[-3000:].decode("utf-8", "replace") + "\n")
        self.assertTrue(report and report.get("ok"), report)
        return report

    def ca_file(self):
        ca = os.path.join(self.work, "ca.pem")
        with open(ca, "wb") as f:
            for name in ("root", "intermediate"):
                with open(self.pki.path(name + ".pem"), "rb") as part:
                    f.write(part.read())
        return ca

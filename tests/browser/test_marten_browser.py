"""The first cryptographic result a real browser obtains: headless Chromium loads the test extension,
whose page starts martenhost through connectNative, loads libmarten, binds the soft provider and signs a
text with CMSSign; the test verifies the returned CMS message with openssl and the gost engine."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "addinhost"))
import nm  # noqa: E402
import marten_pki  # noqa: E402
from test_browser import ResultServer, extension_id, run_chromium  # noqa: E402

MARTENHOST = os.path.abspath(os.environ.get("MARTENHOST", "build/bin/martenhost"))
HOST_NAME = "org.tandril.martenhost"
BLOB_MARKER = "6B765706-BAA6-4262-9A0D-985DB1774C92"
TEXT = "Подпись из браузера: CMS через martenhost."


class MartenBrowserTest(unittest.TestCase):
    def setUp(self):
        self.work = nm.workdir("browser-marten-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.makedirs(os.path.join(self.work, "pki"))
        self.pki = marten_pki.Pki(os.path.join(self.work, "pki"))
        with open(os.path.join(HERE, "extension", "manifest.json")) as f:
            self.ext_id = extension_id(json.load(f))
        self.server = ResultServer()
        self.addCleanup(self.server.close)
        self.xvfb = nm.Xvfb().__enter__()
        self.addCleanup(self.xvfb.__exit__, None, None, None)

    def profile(self, attempt):
        ext = os.path.join(self.work, "ext%d" % attempt)
        shutil.copytree(os.path.join(HERE, "extension"), ext)
        marten = {"provider": marten_pki.PROVIDER, "providerType": 80, "text": TEXT,
                  "certificate": self.pki.b64("2012-256")}
        with open(os.path.join(ext, "config.js"), "w") as f:
            f.write("const REPORT_PORT = %d;\nconst MARTEN = %s;\n" % (self.server.port, json.dumps(marten)))
        udd = os.path.join(self.work, "profile%d" % attempt)
        hosts = os.path.join(udd, "NativeMessagingHosts")
        os.makedirs(hosts)
        with open(os.path.join(hosts, HOST_NAME + ".json"), "w") as f:
            json.dump({"name": HOST_NAME, "description": "martenhost (test)", "path": MARTENHOST,
                       "type": "stdio", "allowed_origins": ["chrome-extension://%s/" % self.ext_id]}, f)
        return ext, udd

    def report(self):
        return next((r for r in self.server.results if r.get("page") == "marten"), None)

    def run_browser(self, attempt, headless):
        ext, udd = self.profile(attempt)
        # Short: the browser puts its singleton socket there.
        tmp = tempfile.mkdtemp(prefix="mh", dir="/tmp")
        self.addCleanup(shutil.rmtree, tmp, True)
        # The host inherits the browser's environment: the provider's home and a private TMPDIR.
        env = dict(os.environ, DISPLAY=self.xvfb.display, HOME=self.work, SOFTCSP_HOME=self.pki.home,
                   TMPDIR=tmp)
        return run_chromium(ext, udd, "chrome-extension://%s/marten.html" % self.ext_id, headless, env,
                            os.path.join(self.work, "chromium%d.log" % attempt), self.server,
                            lambda: self.report() is not None)

    def test_page_signs_a_text_with_cmssign(self):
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
        self.assertEqual(report["errors"]["retVal"], {}, report["errors"])
        value = report["signed"]["retVal"]
        self.assertTrue(value.startswith(BLOB_MARKER), value)
        message = base64.b64decode(value[len(BLOB_MARKER):])
        path = os.path.join(self.work, "message.der")
        with open(path, "wb") as f:
            f.write(message)
        ca = os.path.join(self.work, "ca.pem")
        with open(ca, "wb") as f:
            for name in ("root", "intermediate"):
                with open(self.pki.path(name + ".pem"), "rb") as part:
                    f.write(part.read())
        out = os.path.join(self.work, "content.bin")
        r = subprocess.run(["openssl", "cms", "-verify", "-engine", "gost", "-inform", "DER", "-in", path,
                            "-CAfile", ca, "-out", out], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), TEXT.encode())


if __name__ == "__main__":
    unittest.main()

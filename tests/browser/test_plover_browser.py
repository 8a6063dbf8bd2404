"""The system's main job done by a real browser: headless Chromium loads the test extension, whose
page starts plover through connectNative, creates CryptoToolsManager and a crypto manager on the
soft provider and signs a buffer with signBB; the test verifies the signature with openssl and the
gost engine."""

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

PLOVER = os.path.abspath(os.environ.get("PLOVER_BIN", "build/bin/plover"))
HOST_NAME = "org.tandril.plover"
DATA = "Подпись из браузера: signBB через plover.\n".encode()


class PloverBrowserTest(unittest.TestCase):
    def setUp(self):
        self.work = nm.workdir("browser-plover-")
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
        settings = {"provider": marten_pki.PROVIDER, "providerType": 80,
                    "certificate": self.pki.b64("2012-256"), "data": base64.b64encode(DATA).decode()}
        with open(os.path.join(ext, "config.js"), "w") as f:
            f.write("const REPORT_PORT = %d;\nconst PLOVER = %s;\n" % (self.server.port, json.dumps(settings)))
        udd = os.path.join(self.work, "profile%d" % attempt)
        hosts = os.path.join(udd, "NativeMessagingHosts")
        os.makedirs(hosts)
        with open(os.path.join(hosts, HOST_NAME + ".json"), "w") as f:
            json.dump({"name": HOST_NAME, "description": "plover (test)", "path": PLOVER,
                       "type": "stdio", "allowed_origins": ["chrome-extension://%s/" % self.ext_id]}, f)
        return ext, udd

    def report(self):
        return next((r for r in self.server.results if r.get("page") == "plover"), None)

    def run_browser(self, attempt, headless):
        ext, udd = self.profile(attempt)
        tmp = tempfile.mkdtemp(prefix="pb", dir="/tmp")  # short: the browser's singleton socket
        self.addCleanup(shutil.rmtree, tmp, True)
        # plover inherits the browser's environment: the provider's home and a private TMPDIR.
        env = dict(os.environ, DISPLAY=self.xvfb.display, HOME=self.work, SOFTCSP_HOME=self.pki.home,
                   TMPDIR=tmp)
        return run_chromium(ext, udd, "chrome-extension://%s/plover.html" % self.ext_id, headless, env,
                            os.path.join(self.work, "chromium%d.log" % attempt), self.server,
                            lambda: self.report() is not None)

    def test_page_signs_a_buffer_with_signbb(self):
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
        self.assertEqual(report["root"]["type"], 5)
        self.assertEqual(report["root"]["methods"],
                         ["ctorCertificate", "ctorCertificateFile", "ctorCryptoManager", "getModuleInfo", "setLocale"])
        message = base64.b64decode("".join(report["signed"]["retVal"].split()))
        path = os.path.join(self.work, "message.p7s")
        with open(path, "wb") as f:
            f.write(message)
        content = os.path.join(self.work, "content.bin")
        with open(content, "wb") as f:
            f.write(DATA)
        ca = os.path.join(self.work, "ca.pem")
        with open(ca, "wb") as f:
            for name in ("root", "intermediate"):
                with open(self.pki.path(name + ".pem"), "rb") as part:
                    f.write(part.read())
        r = subprocess.run(["openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in", path,
                            "-content", content, "-CAfile", ca, "-out", os.devnull], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn(b"Verification successful", r.stderr)


if __name__ == "__main__":
    unittest.main()

"""The system's main job done by a real browser: headless Chromium loads the test extension, whose
page starts plover through connectNative, creates CryptoToolsManager and a crypto manager on the
soft provider and signs a buffer with signBB; the test verifies the signature with openssl and the
gost engine."""

import base64
import os
import subprocess
import unittest

import page_test
from page_test import marten_pki

DATA = "Подпись из браузера: signBB через plover.\n".encode()


class PloverBrowserTest(page_test.HostPageTest):
    host_name = "org.tandril.plover"
    host_path = os.path.abspath(os.environ.get("PLOVER_BIN", "build/bin/plover"))
    description = "plover (test)"
    page = "plover"
    config_name = "PLOVER"

    def settings(self):
        return {"provider": marten_pki.PROVIDER, "providerType": 80, "certificate": self.pki.b64("2012-256"),
                "data": base64.b64encode(DATA).decode()}

    def test_page_signs_a_buffer_with_signbb(self):
        report = self.run_page()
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
        r = subprocess.run(["openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in", path,
                            "-content", content, "-CAfile", self.ca_file(), "-out", os.devnull], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn(b"Verification successful", r.stderr)


if __name__ == "__main__":
    unittest.main()

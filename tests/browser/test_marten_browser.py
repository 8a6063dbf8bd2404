"""The first cryptographic result a real browser obtains: headless Chromium loads the test extension,
whose page starts martenhost through connectNative, loads libmarten, binds the soft provider and signs a
text with CMSSign; the test verifies the returned CMS message with openssl and the gost engine."""

import base64
import os
import subprocess
import unittest

import page_test
from page_test import marten_pki

BLOB_MARKER = "6B765706-BAA6-4262-9A0D-985DB1774C92"
TEXT = "Подпись из браузера: CMS через martenhost."


class MartenBrowserTest(page_test.HostPageTest):
    host_name = "org.tandril.martenhost"
    host_path = os.path.abspath(os.environ.get("MARTENHOST", "build/bin/martenhost"))
    description = "martenhost (test)"
    page = "marten"
    config_name = "MARTEN"

    def settings(self):
        return {"provider": marten_pki.PROVIDER, "providerType": 80, "text": TEXT,
                "certificate": self.pki.b64("2012-256")}

    def test_page_signs_a_text_with_cmssign(self):
        report = self.run_page()
        self.assertEqual(report["errors"]["retVal"], {}, report["errors"])
        value = report["signed"]["retVal"]
        self.assertTrue(value.startswith(BLOB_MARKER), value)
        message = base64.b64decode(value[len(BLOB_MARKER):])
        path = os.path.join(self.work, "message.der")
        with open(path, "wb") as f:
            f.write(message)
        out = os.path.join(self.work, "content.bin")
        r = subprocess.run(["openssl", "cms", "-verify", "-engine", "gost", "-inform", "DER", "-in", path,
                            "-CAfile", self.ca_file(), "-out", out], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), TEXT.encode())


if __name__ == "__main__":
    unittest.main()

"""The questions before plover's objects touch files or keys, under Xvfb: Yes lets the operation
run, No leaves everything untouched with a null result, and only the init message's permission
together with the request's context skips them."""
import base64
import os
import unittest

import xdisplay
from crypto_session import Session
from test_crypto_signing import DATA, CryptoTestCase

EN_TITLE = "Tandril 8. Cryptography Extension"


class Questions(xdisplay.ClassDisplay, CryptoTestCase):
    def answered(self, s, keys, cls_id, method, *params, context=None):
        """The reply of a call whose question is answered with `keys`."""
        message = {"type": 2, "cls_id": cls_id, "method": method, "params": list(params)}
        if context is not None:
            message["context"] = context
        return xdisplay.nm.answered_call(self, lambda: s.request(message),
                                         lambda: self.display.answer(EN_TITLE, keys), 60)

    def test_yes_and_no(self):
        s = Session(self, self.home, display=self.display)
        cert_file = self.pki.path("2012-256.pem")
        no = self.answered(s, "alt+n", 0, "ctorCertificateFile", cert_file, 80320)
        self.assertEqual((no["type"], no["retVal"]), (3, None))
        yes = self.answered(s, "alt+y", 0, "ctorCertificateFile", cert_file, 80320)
        self.assertEqual(yes["retVal"]["cls_name"], "CryptoCert")
        # Asked first, then the missing level is refused.
        late = self.answered(s, "alt+y", 0, "ctorCertificateFile", cert_file)
        self.assertEqual(late["error_descr"], "Invalid arguments")
        m = s.manager()["cls_id"]
        signer = {"cls_id": yes["retVal"]["cls_id"]}
        data64 = base64.b64encode(DATA).decode()
        refused = self.answered(s, "Escape", m, "signFB", data64, self.path("out.p7s"), signer, 1)
        self.assertEqual((refused["type"], refused["retVal"]), (3, None))
        self.assertFalse(os.path.exists(self.path("out.p7s")))
        self.assertEqual(self.answered(s, "alt+y", m, "signFB", data64, self.path("out.p7s"), signer, 1)["type"], 3)
        self.assertTrue(os.path.getsize(self.path("out.p7s")) > 0)
        self.write("keep.cer", b"untouched")
        kept = self.answered(s, "alt+n", signer["cls_id"], "doExportFile", self.path("keep.cer"))
        self.assertEqual((kept["type"], kept["retVal"]), (3, None))
        self.assertEqual(self.read("keep.cer"), b"untouched")

    def test_only_the_init_permission_skips_questions(self):
        # A page that claims permission in its request alone is still asked.
        s = Session(self, self.home, display=self.display)
        claimed = self.answered(s, "alt+n", 0, "ctorCertificateFile", self.pki.path("root.pem"), 80320,
                                context={"methodPermissionRequests": True})
        self.assertIsNone(claimed["retVal"])
        # With the extension's permission from init, the request's context skips the question...
        s = Session(self, self.home, display=self.display, permission=True)
        skipped = s.value(0, "ctorCertificateFile", self.pki.path("root.pem"), 80320)
        self.assertEqual(skipped["cls_name"], "CryptoCert")
        # ...and a request without it is asked as before.
        asked = self.answered(s, "alt+n", 0, "ctorCertificateFile", self.pki.path("root.pem"), 80320)
        self.assertIsNone(asked["retVal"])


if __name__ == "__main__":
    unittest.main()

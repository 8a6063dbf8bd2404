"""A real browser reaches larkspur: headless Chromium loads a test extension whose page sends init
through connectNative to the host registered in the profile's NativeMessagingHosts folder; the
test passes only when the page receives larkspur's init reply."""

import os
import unittest

import page_test

LARKSPUR = os.path.abspath(os.environ.get("LARKSPUR", "build/bin/larkspur"))


class BrowserTest(page_test.PageTest):
    host_name = "org.tandril.larkspur"
    host_path = LARKSPUR
    description = "larkspur (test)"
    page = "test"

    def report(self):
        return next((r for r in self.server.results if r.get("ok")), None)

    def test_page_receives_init_reply(self):
        result = self.attempts()
        self.assertTrue(result, "the page never received the init reply")
        reply = result["reply"]
        self.assertEqual(reply["type"], 1)
        self.assertIs(reply["retVal"], True)
        self.assertEqual(reply["environment"], {"methodPermissionRequests": True, "probe": result["attempt"]})


if __name__ == "__main__":
    unittest.main()

"""The confirmation question under Xvfb, answered with the keyboard through xdotool."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pnm  # noqa: E402
import xdisplay  # noqa: E402

TESTHOST = os.environ["PLOVER_TESTHOST"]
RU_TITLE = "Tandril 8 Расширение работы с криптографией"
EN_TITLE = "Tandril 8. Cryptography Extension"


class Dialog(unittest.TestCase):
    def setUp(self):
        self.display = xdisplay.Display()
        self.addCleanup(self.display.close)
        self.h = pnm.Host(TESTHOST, env=self.display.env())
        self.addCleanup(self.h.close)
        self.query = 0
        self.assertEqual(self.call("spawn")["type"], 11)  # no root yet: nothing to call
        self.h.call({"type": 4, "create": "CryptoToolsManager", "query_id": 1})

    def call(self, method, *params, extra=None):
        self.query += 1
        msg = {"type": 2, "cls_id": 0, "method": method, "params": list(params), "query_id": self.query}
        msg.update(extra or {})
        return self.h.call(msg)

    def ask(self, answer_keys, title, prompt_id=13, files=("/home/u/a.cer",)):
        """Asks through the host, answers the dialog titled `title` with `answer_keys`, and returns
        the call's result."""
        reply = pnm.nm.answered_call(self, lambda: self.call("confirm", prompt_id, *files),
                                     lambda: self.display.answer(title, answer_keys), 30, "dialog")
        self.assertEqual(reply["type"], 3, reply)
        return reply["retVal"]

    def test_russian_yes_and_no(self):
        self.call("setLocale", "ru")
        self.assertIs(self.ask("alt+y", RU_TITLE), True)
        self.assertIs(self.ask("alt+n", RU_TITLE, prompt_id=11, files=("a.txt", "b.sig")), False)
        self.call("setLocale", "ru_RU")
        self.assertIs(self.ask("Escape", RU_TITLE), False)  # closing the dialog is not Yes

    def test_english_and_unknown_locales(self):
        self.assertIs(self.ask("alt+y", EN_TITLE), True)  # "en" from the start
        for locale in ("ru-RU", "RU", "ru_RU.UTF-8"):
            self.call("setLocale", locale)
            self.assertIs(self.ask("alt+n", EN_TITLE), False)
        # An absent locale is refused and the last one kept.
        self.assertEqual(self.call("setLocale")["error_descr"], "Invalid arguments")

    def test_page_permission_skips_the_dialog(self):
        ctx = {"context": {"methodPermissionRequests": True}}
        self.h.send({"type": 0, "environment": {"methodPermissionRequests": True}})
        self.h.message()
        self.assertIs(self.call("confirm", 13, "x", extra=ctx)["retVal"], True)
        # The flag belongs to one request only.
        self.assertIs(self.ask("alt+n", EN_TITLE), False)


if __name__ == "__main__":
    unittest.main()

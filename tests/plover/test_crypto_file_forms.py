"""The file forms of enhancement and archive time-stamps through the shipped plover, under Xvfb: each
asks its own question naming the files of its arguments in their order (read from the dialog through
the accessibility bus), reads and writes nothing after No, and after Yes gives what the buffer forms
give, checked by openssl against the loopback TSA. The root object's setLocale puts the later
questions in the language it names."""
import base64
import os
import unittest

import test_crypto_enhance as enhance
import test_full_check as full_check
import xdisplay
from crypto_session import unbase64
from test_crypto_enhance import LEVEL_T, OID_STS, unsigned_attribute
from test_full_check import signature_value

EN_TITLE = "Tandril 8. Cryptography Extension"
RU_TITLE = "Tandril 8 Расширение работы с криптографией"

setUpModule = full_check.setUpModule
tearDownModule = full_check.tearDownModule


class FileForms(xdisplay.ClassDisplay, enhance.EnhanceCase):
    # The accessibility bridge on (the questions are read through it), English buttons for alt+y/n.
    session_env = {"NO_AT_BRIDGE": "0", "GDK_BACKEND": "x11", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
                   "LANGUAGE": ""}

    def asked(self, keys, method, *params, question, title=EN_TITLE, cls_id=None):
        """Calls a method without the page's permission, waits for the question `question` under
        `title`, answers it with `keys` and returns the reply."""
        def answer():
            # The whole label is the question: no other text around the file names.
            self.assertIn(question, self.display.dialog_labels(self.s.h.proc.pid, question))
            self.display.answer(title, keys)

        return xdisplay.nm.answered_call(
            self, lambda: self.s.call(self.m if cls_id is None else cls_id, method, *params, ask=True), answer, 120)

    def no_then_yes(self, method, params, question, output):
        """No: a null result and no output file; then Yes: the signature the method gives (the
        output file's bytes, or its base64 result when `output` is None)."""
        if output and os.path.exists(output):
            os.remove(output)
        declined = self.asked("alt+n", method, *params, question=question)
        self.assertEqual((declined["type"], declined["retVal"]), (3, None), declined)
        if output:
            self.assertFalse(os.path.exists(output))
        reply = self.asked("alt+y", method, *params, question=question)
        self.assertEqual(reply["type"], 3, reply)
        if output is None:
            return unbase64(reply["retVal"])
        self.assertIsNone(reply["retVal"])
        return self.read(output)

    def test_enhancement_forms(self):
        bes = self.bes()
        bes64 = base64.b64encode(bes).decode()
        src, out = self.file("bes.p7s", bes), self.file("enhanced.p7s")
        cases = [
            ("enhanceSignatureFB", (bes64, out, LEVEL_T),
             "Improve the digital signature and save signature data to file '%s'?" % out, out),
            ("enhanceSignatureBF", (src, LEVEL_T), "Improve the digital signature from file '%s'?" % src, None),
            ("enhanceSignatureFF", (src, out, LEVEL_T),
             "Improve the digital signature from file '%s' and save signature data to file '%s'?" % (src, out), out),
        ]
        for method, params, question, output in cases:
            with self.subTest(method):
                t = self.no_then_yes(method, params, question, output)
                self.openssl_verifies(t)
                self.token_verifies(unsigned_attribute(t, OID_STS), signature_value(t))
                self.assertEqual(self.read(src), bes)

    def test_archive_time_stamp_forms(self):
        t = unbase64(self.s.value(self.m, "enhanceSignatureBB", base64.b64encode(self.bes()).decode(), LEVEL_T))
        t64 = base64.b64encode(t).decode()
        src, out = self.file("t.p7s", t), self.file("archived.p7s")
        cases = [
            ("addArchiveTimestampFB", (t64, out), "Add the archive timestamp and save signature data to file '%s'?" % out,
             out),
            ("addArchiveTimestampBF", (src,), "Add the archive timestamp to the signature from file '%s'?" % src, None),
            ("addArchiveTimestampFF", (src, out),
             "Add the archive timestamp to the signature from file '%s' and save signature data to file '%s'?"
             % (src, out), out),
        ]
        for method, params, question, output in cases:
            with self.subTest(method):
                self.archive_verifies(self.no_then_yes(method, params, question, output), t)
                self.assertEqual(self.read(src), t)

    def test_question_comes_before_the_other_arguments(self):
        out = self.file("never.p7s")
        # The output path is there: the question is asked, and the missing signature refused after Yes.
        late = self.asked("alt+y", "enhanceSignatureFB", None, out, LEVEL_T,
                          question="Improve the digital signature and save signature data to file '%s'?" % out)
        self.assertEqual((late["type"], late["error_descr"], late["error_num"]), (11, "Invalid arguments", 0))
        # A path of the question missing: refused at once, no question (one would block this call).
        src = self.file("t.p7s", self.bes())
        for method, params in (("addArchiveTimestampFF", (src,)), ("enhanceSignatureFF", (None, out, LEVEL_T))):
            with self.subTest(method):
                reply = self.s.call(self.m, method, *params, ask=True, timeout=20)
                self.assertEqual((reply["type"], reply["error_descr"]), (11, "Invalid arguments"), reply)
        self.assertFalse(os.path.exists(out))

    def test_set_locale_of_the_root_object(self):
        src = self.file("t.p7s", self.bes())
        self.assertIsNone(self.s.value(0, "setLocale", "ru_RU"))
        reply = self.asked("alt+n", "addArchiveTimestampBF", src, title=RU_TITLE,
                           question="Добавить архивную метку времени в подпись из файла '%s'?" % src)
        self.assertEqual((reply["type"], reply["retVal"]), (3, None), reply)
        # Back to English for the next question.
        self.assertIsNone(self.s.value(0, "setLocale", "en"))
        reply = self.asked("alt+n", "addArchiveTimestampBF", src,
                           question="Add the archive timestamp to the signature from file '%s'?" % src)
        self.assertEqual((reply["type"], reply["retVal"]), (3, None), reply)


if __name__ == "__main__":
    unittest.main()

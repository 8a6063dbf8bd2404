"""martenhost with the real libmarten.so beside it: the component's description, properties,
version and system methods, its log, and its error records for a wrongly typed parameter."""
import os
import re
import shutil
import struct
import unittest

import ahnm


class Martenhost(unittest.TestCase):
    def setUp(self):
        self.tmp = ahnm.nm.workdir("martenhost-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.s = ahnm.Session("martenhost", env={"TMPDIR": self.tmp})
        self.addCleanup(self.s.close)
        self.s.request({"type": 0})
        loaded = self.s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        self.assertEqual(loaded["classes_name"], ["AddIn.Crypto.Marten"])
        self.desc = self.s.value(0, "createInstance", "AddIn.Crypto.Marten")
        self.site = self.desc["cls_id"]

    def ext(self, *params):
        return self.s.value(self.site, "callExt", *params)

    def prop(self, name):
        return self.s.value(self.site, "getPropertyValue", name)

    def test_description(self):
        info = self.desc["AddnInfo"]
        self.assertEqual((info["nMethods"], info["nMethodsActual"], info["nProps"], info["nPropsActual"]),
                         (70, 70, 8, 8))
        props = {p["propName"][0]: p for p in info["properties"]}
        self.assertEqual(props["ErrorList"]["propName"], ["ErrorList", "СписокОшибок"])
        self.assertEqual((props["StoreName"]["writable"], props["SilentMode"]["writable"]), (False, True))
        methods = {m["methodName"][0]: m for m in info["methods"]}
        self.assertEqual(methods["GetVersion"]["methodName"], ["GetVersion", "ПолучитьВерсию"])
        self.assertEqual(methods["ExportKey"]["hasRetVal"], False)
        self.assertEqual(methods["CMSSign"]["nParams"], 6)

    def test_properties_read_and_written(self):
        self.assertIs(self.prop("SilentMode"), True)
        self.assertIsNone(self.s.value(self.site, "setPropertyValue", "SilentMode", False))
        self.assertIs(self.prop("ЗапретитьПользовательскийИнтерфейс"), False)
        self.assertIsNone(self.s.value(self.site, "setPropertyValue", "CryptoProviderName", "Provider X"))
        self.assertEqual(self.prop("CryptoProviderName"), "Provider X")
        self.assertEqual(self.prop("OIDMap"), "<> <>\n")
        self.s.value(self.site, "setPropertyValue", "OIDMap", "<1.2.3> <name>")
        self.assertEqual(self.prop("OIDMap"), "<1.2.3> <name>\n")
        # The provider type takes only an unsigned integer, which JSON cannot name: refused.
        r = self.s.call(self.site, "setPropertyValue", "CryptoProviderType", 80)
        self.assertEqual((r["type"], r["error_descr"]), (11, "Property error"))
        # A read-only property ignores the write.
        self.assertIsNone(self.s.value(self.site, "setPropertyValue", "StoreName", "MY"))
        self.assertEqual(self.prop("StoreName"), "")

    def test_version_system_and_temp_folder(self):
        self.assertEqual(self.ext("GetVersion"), "3.1.3.15")
        self.assertEqual(self.ext("ПолучитьВерсию"), "3.1.3.15")
        u = os.uname()
        self.assertEqual(self.ext("GetOSVersion"), "Linux %s\n%s" % (u.machine, u.version))
        folder = self.ext("GetTempFolder")
        self.assertEqual(folder, os.path.join(self.tmp, "QZEXT%d" % self.s.host.proc.pid))
        st = os.lstat(folder)
        self.assertEqual(st.st_mode & 0o777, 0o700)

    def test_log_file(self):
        log = os.path.join(self.tmp, "component.log")
        self.assertEqual(self.ext("SetLog", log), {})
        self.ext("PKCS11Init", "{}")
        self.ext("SetLog", "")
        with open(log) as f:
            text = f.read()
        self.assertRegex(text, r"^----------log started \d{4}-\d{2}-\d{2}::\d{2}:\d{2}:\d{2}------------\n")
        self.assertIn("MethPKCS11Init\n", text)
        self.assertTrue(text.endswith("----------log ended------------\n"))

    def test_wrong_parameter_type_is_recorded(self):
        self.assertEqual(self.prop("ErrorList"), {})  # empty list: nothing written
        r = self.s.call(self.site, "callExt", "Hash", 1, "1.2.643.7.1.1.2.2", 80)
        self.assertEqual((r["type"], r["retVal"], r["params"]), (3, {}, ["Hash", 1, "1.2.643.7.1.1.2.2", 80]))
        self.s.call(self.site, "callExt", "Hash", True, "x", 80)
        wrong = "Системная криптографическая ошибка - 0x"
        self.assertEqual(self.prop("ErrorList"), wrong + "\n" + wrong + "\n")
        self.assertEqual(self.prop("СписокОшибок"), {})  # reading cleared it
        self.assertEqual(self.ext("GetLastError"), "Ошибка криптографии : " + wrong + " ( =1).")
        # Unknown methods of the component are the host's error.
        r = self.s.call(self.site, "callExt", "NoSuchMethod")
        self.assertEqual(r["error_descr"], "Method not found")

    def test_release_and_shutdown(self):
        self.s.send({"type": 10, "cls_id": self.site})
        self.s.send({"type": 12})
        self.assertEqual(self.s.host.proc.wait(60), 0)
        # The per-process folder is libmarten's; nothing else is left in TMPDIR.
        self.assertTrue(all(re.match(r"QZEXT\d+$", n) for n in os.listdir(self.tmp)))

    def test_frame_above_the_limit_is_answered(self):
        # A call whose document is over the 256 MiB a frame may carry, its query id after the
        # document: the page's request settles with an error naming the size, and the host reads
        # on in step with the stream.
        limit = 256 * 1024 * 1024
        head = b'{"type": 2, "cls_id": %d, "method": "callExt", "params": ["Hash", "' % self.site
        tail = b'", "1.2.643.7.1.1.2.2", 80], "query_id": 4242}'
        filler = limit + 1 - len(head) - len(tail)
        self.s.host.send_raw(struct.pack("=I", limit + 1) + head)
        piece = b"A" * (1 << 20)
        while filler > 0:
            self.s.host.send_raw(piece[:filler])
            filler -= len(piece)
        self.s.host.send_raw(tail)
        r = self.s.reply(timeout=120)
        self.assertEqual((r["type"], r["cls_id"], r["error_num"], r["query_id"]), (11, self.site, 2, 4242))
        self.assertEqual(r["error_descr"],
                         "Message too long: %d bytes, at most %d are read" % (limit + 1, limit))
        self.assertEqual(self.ext("GetVersion"), "3.1.3.15")
        # A release that is too long is not answered, as no release is.
        release = b'{"type": 10, "cls_id": 99}'
        self.s.host.send_raw(struct.pack("=I", limit + 1) + release + b" " * (limit + 1 - len(release)))
        self.s.host.expect_silence(timeout=2)
        self.assertEqual(self.ext("GetVersion"), "3.1.3.15")


if __name__ == "__main__":
    ahnm.nm.main()

"""libmarten's token methods through martenhost against real PKCS#11 modules: the soft token under
both vendor names, softhsm2 through its forwarding module, and plain softhsm2 (refused). What the
component answers is checked against pkcs11-tool and softhsm2-util over the same tokens."""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import ahnm

SOFTTOKEN = os.environ["SOFTTOKEN_DIR"]
RT = os.path.join(SOFTTOKEN, "librtpkcs11ecp.so")
JC = os.path.join(SOFTTOKEN, "libjcPKCS11-2.so")
SHIM = os.path.join(SOFTTOKEN, "libsofthsm-shim.so")
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
SO_PIN, PIN = "87654321", "12345678"
LABEL = "Tandril test token"

# pkcs11-tool's names of the soft token's mechanisms.
TOOL_MECHANISMS = {
    "GOSTR3410-KEY-PAIR-GEN": 0x1200, "GOSTR3410-512-KEY-PAIR-GEN": 0xD4321005,
    "GOSTR3410": 0x1201, "GOSTR3410_512": 0xD4321006,
    "GOSTR3410-WITH-GOSTR3411-12-256": 0xD4321008, "GOSTR3410-WITH-GOSTR3411-12-512": 0xD4321009,
    "GOSTR3411-12-256": 0xD4321012, "GOSTR3411-12-512": 0xD4321013,
}
CRYPTO_ERROR = "Ошибка криптографии"
UNEXPECTED = "Системная криптографическая ошибка - 0x"


def settings(kind, path):
    return json.dumps({"type": kind, "pkcs11_library_path": path})


def golden(name):
    with open(os.path.join(GOLDEN, name), encoding="utf-8") as f:
        return f.read()


class TokenCase(unittest.TestCase):
    """A private token home (two soft-token slots, a token initialised in slot 0) and a martenhost
    session with the component created."""
    knobs = {}

    def setUp(self):
        self.tmp = ahnm.nm.workdir("marten-tokens-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # The component's logs: a folder of their own, as the token modules' folder is listed in
        # the library setting and nothing a page names is written there.
        self.logs = ahnm.nm.workdir("marten-logs-")
        self.addCleanup(shutil.rmtree, self.logs, True)
        self.env = {"TMPDIR": self.tmp, "SOFTTOKEN_HOME": os.path.join(self.tmp, "home"),
                    "SOFTTOKEN_SLOTS": "2", "SOFTHSM2_CONF": os.path.join(self.tmp, "softhsm2.conf")}
        # Copies of the modules lie in the test's own folder.
        self.env.update(ahnm.nm.library_dirs(self.tmp))
        os.makedirs(os.path.join(self.tmp, "hsm"))
        with open(self.env["SOFTHSM2_CONF"], "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\n" % os.path.join(self.tmp, "hsm"))
        self.tool(RT, "--init-token", "--label", LABEL, "--so-pin", SO_PIN)
        self.tool(RT, "--init-pin", "--login", "--login-type", "so", "--so-pin", SO_PIN, "--new-pin", PIN)
        self.open_session(self.knobs)

    def open_session(self, knobs):
        env = dict(self.env)
        env.update(knobs)
        self.s = ahnm.Session("martenhost", env=env)
        self.addCleanup(self.s.close)
        self.s.request({"type": 0})
        self.s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        self.site = self.s.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]

    def tool(self, module, *args):
        env = dict(os.environ)
        env.update(self.env)
        p = subprocess.run(["pkcs11-tool", "--module", module] + list(args), env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def ext(self, *params):
        return self.s.value(self.site, "callExt", *params)

    def errors(self):
        value = self.s.value(self.site, "getPropertyValue", "ErrorList")
        return "" if value == {} else value

    def init(self, kind, path):
        return self.ext("PKCS11Init", settings(kind, path))


class Configuration(TokenCase):
    def test_backends_and_default_settings(self):
        self.assertEqual(self.ext("PKCS11GetSupportedBackends"), "jacarta;rutoken")
        # Neither vendor module nor the engine is installed on this machine; libcrypto is found
        # by the system loader and stays a bare name.
        self.assertEqual(self.ext("PKCS11GetDefaultBackendSettings", "jacarta"),
                         '{"type":"jacarta","pkcs11_library_path":""}')
        self.assertEqual(self.ext("PKCS11GetDefaultBackendSettings", "rutoken"),
                         '{"type":"rutoken","pkcs11_library_path":"","openssl_engine_library_path":"",'
                         '"openssl_path":"libcrypto.so.3"}')
        # An unknown backend answers nothing: the result-writing error, no error-list line.
        self.assertEqual(self.ext("PKCS11GetDefaultBackendSettings", "Rutoken"), {})
        self.assertEqual(self.errors(), "")
        self.assertEqual(self.ext("GetLastError"), CRYPTO_ERROR + " : Ошибка возврата параметра. ( =3).")

    def test_init_deinit_init_with_each_module(self):
        self.tool(SHIM, "--init-token", "--slot-index", "0", "--label", "hsm token", "--so-pin", SO_PIN)
        for kind, path, slot_pattern in (("rutoken", RT, r"rutoken:[01]"), ("jacarta", JC, r"jacarta:[01]"),
                                         ("rutoken", SHIM, r"rutoken:\d+")):
            with self.subTest(kind=kind, path=path):
                self.assertIs(self.init(kind, path), True)
                self.assertIs(self.init(kind, path), True)  # the same settings again: no change
                slots = json.loads(self.ext("PKCS11GetSlotList", False, kind))["available slot number"]
                self.assertTrue(slots and all(re.fullmatch(slot_pattern, s) for s in slots), slots)
                self.assertEqual(json.loads(self.ext("PKCS11GetTokenInfo", slots[0]))["name"],
                                 "hsmtoken" if path == SHIM else LABEL.replace(" ", ""))
                self.assertIs(self.ext("PKCS11Deinit"), True)
                self.assertEqual(self.ext("PKCS11GetSlotList", False), "null")
                self.assertEqual(self.ext("PKCS11GetTokenInfo", slots[0]), {})
                self.assertEqual(self.errors(),
                                 "[token:10203] Бэкенд не инициализирован для слота :%s\n" % slots[0])
                self.assertIs(self.init(kind, path), True)
                self.assertEqual(json.loads(self.ext("PKCS11GetSlotList", False, kind))["available slot number"],
                                 slots)
                self.ext("PKCS11Deinit")

    def test_second_init_with_other_settings_loads_the_new_module(self):
        self.assertIs(self.init("rutoken", RT), True)
        # softhsm2 numbers an initialised token's slot with a large id of its own.
        self.tool(SHIM, "--init-token", "--slot-index", "0", "--label", "hsm token", "--so-pin", SO_PIN)
        listed = re.findall(r"^Slot \d+ \(0x([0-9a-f]+)\)", self.tool(SHIM, "-L"), re.M)
        self.assertGreater(int(listed[0], 16), 1)
        self.assertIs(self.init("rutoken", SHIM), True)
        slots = json.loads(self.ext("PKCS11GetSlotList", False))["available slot number"]
        self.assertEqual(slots, ["rutoken:%d" % int(x, 16) for x in listed])

    def test_init_refusals(self):
        writable = os.path.join(self.tmp, "librtpkcs11ecp.so")
        shutil.copy(RT, writable)
        os.chmod(writable, 0o777)
        # A sound copy in a folder the library setting does not list: refused, the setting named.
        elsewhere = ahnm.nm.workdir("marten-unlisted-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        unlisted = os.path.join(elsewhere, "librtpkcs11ecp.so")
        shutil.copy(RT, unlisted)
        not_found = "[token:10102] Бэкенд не инициализирован :\n"
        for text, line in (
            (settings("rutoken", ""), not_found),
            (settings("rutoken", " \n"), not_found),
            (settings("rutoken", "softtoken/librtpkcs11ecp.so"), not_found),  # relative
            (settings("rutoken", "libsofthsm2.so"),                           # bare, not a default name
             "[token:10102] Бэкенд не инициализирован :library not found: libsofthsm2.so is a bare name, and a bare "
             "name is looked for (in LD_LIBRARY_PATH and the system's library folders) only when it is a vendor's "
             "own module name; give the module's absolute path\n"),
            (settings("rutoken", writable),                                   # writable by others: why
             "[token:10102] Бэкенд не инициализирован :library is writable by group or others: %s\n" % writable),
            (settings("rutoken", SOFTHSM), not_found),                        # no vendor entry points
            (settings("jacarta", os.path.join(self.tmp, "missing.so")), not_found),
            (settings("rutoken", unlisted), "[token:10102] Бэкенд не инициализирован :library is not in a system "
             "library folder or a folder listed in TANDRIL_LIBRARY_DIRS: %s\n" % unlisted),
            (settings("Rutoken", RT), "[token:10101] Бэкенд не поддерживается :\n"),
        ):
            with self.subTest(text=text):
                self.assertEqual(self.ext("PKCS11Init", text), {})
                self.assertEqual(self.errors(), line)
        self.assertEqual(self.ext("GetLastError"), " : Бэкенд не поддерживается : ( =).")
        # JSON faults keep the library's own text after the generic one.
        for text, detail in (("[]", "type_error.305"), ('{"type":5}', "type_error.302"), ("{", "parse_error")):
            with self.subTest(text=text):
                self.assertEqual(self.ext("PKCS11Init", text), {})
                line = self.errors()
                self.assertTrue(line.startswith(UNEXPECTED) and detail in line and line.endswith("\n"), line)
                self.assertEqual(self.ext("GetLastError"), CRYPTO_ERROR + " : " + UNEXPECTED + " ( =1).")
        self.assertEqual(self.ext("PKCS11GetSlotList", False), "null")


class Queries(TokenCase):
    def setUp(self):
        super().setUp()
        self.assertIs(self.init("rutoken", RT), True)

    def test_slot_list_matches_pkcs11_tool(self):
        listed = re.findall(r"^Slot \d+ \(0x([0-9a-f]+)\)", self.tool(RT, "-L"), re.M)
        self.assertEqual(json.loads(self.ext("PKCS11GetSlotList", False)),
                         {"available slot number": ["rutoken:%d" % int(x, 16) for x in listed]})
        self.assertEqual(self.ext("PKCS11GetSlotList", True, "rutoken"),
                         '{\n    "available slot number": [\n        "rutoken:0",\n        "rutoken:1"\n    ]\n}')
        # Both backends ready: grouped by backend, "jacarta" first.
        self.assertIs(self.init("jacarta", JC), True)
        self.assertEqual(json.loads(self.ext("PKCS11GetSlotList", False))["available slot number"],
                         ["jacarta:0", "jacarta:1", "rutoken:0", "rutoken:1"])
        self.assertEqual(self.ext("PKCS11GetSlotList", False, "pkcs11"), {})
        self.assertEqual(self.errors(), "[token:10101] Бэкенд не поддерживается :pkcs11\n")

    def test_token_and_slot_info_match_pkcs11_tool(self):
        listing = self.tool(RT, "-L")
        fields = dict(re.findall(r"^  (token label|token manufacturer|token model|serial num)\s+: (.*)$",
                                 listing, re.M))
        info = json.loads(self.ext("PKCS11GetTokenInfo", "rutoken:0"))
        self.assertEqual([info[k] for k in ("name", "manufacturer_id", "model", "serial_number")],
                         [fields[k].replace(" ", "") for k in
                          ("token label", "token manufacturer", "token model", "serial num")])
        pins = re.search(r"pin min/max\s+: (\d+)/(\d+)", listing)
        self.assertEqual((info["min_pin_len"], info["max_pin_len"]), (int(pins[1]), int(pins[2])))
        text = self.ext("PKCS11GetTokenInfo", "rutoken:0").replace(fields["serial num"], "SERIAL")
        self.assertEqual(text, golden("token_info.json"))
        description = re.search(r"^Slot 0 \(0x0\): (.*)$", listing, re.M)[1]
        slot = self.ext("PKCS11GetSlotInfo", "rutoken:0")
        self.assertEqual(json.loads(slot)["description"], description.replace(" ", ""))
        self.assertEqual(slot, golden("slot_info.json"))

    def test_mechanisms_match_pkcs11_tool(self):
        listed = re.findall(r"^  ([^,\s]+)", self.tool(RT, "-M", "--slot", "0"), re.M)
        text = self.ext("PKCS11GetSupportMechanism", "rutoken:0")
        self.assertEqual([m["type"] for m in json.loads(text)["support_mechanisms"]],
                         [TOOL_MECHANISMS[n] for n in listed])
        self.assertEqual(text, golden("mechanisms.json"))

    def test_slot_addresses(self):
        for address, line in (
            ("rutoken", "[token:10201] Неверный слот :rutoken\n"),
            ("rutoken:", "[token:10201] Неверный слот :rutoken:\n"),
            ("rutoken:x", "[token:10201] Неверный слот :rutoken:x\n"),
            ("rutoken:-1", "[token:10201] Неверный слот :rutoken:-1\n"),
            ("rutoken:1:7", "[token:10201] Неверный слот :rutoken:1:7\n"),
            ("rutoken:0:0", "[token:10201] Неверный слот :rutoken:0:0\n"),
            (":0", "[token:10202] Не удалось найти бэкенд для слота ::0\n"),
            ("jacarta:0", "[token:10203] Бэкенд не инициализирован для слота :jacarta:0\n"),
            ("rutoken:7", "[pkcs11:3] Слота с данным ID не существует.\n"),
        ):
            with self.subTest(address=address):
                self.assertEqual(self.ext("PKCS11GetSlotInfo", address), {})
                self.assertEqual(self.errors(), line)
        self.assertEqual(json.loads(self.ext("PKCS11GetSlotInfo", "rutoken:1"))["description"],
                         "Tandrilsofttokenslot1")

    def test_error_records_and_log(self):
        log = os.path.join(self.logs, "component.log")
        self.ext("SetLog", log)
        self.assertEqual(self.ext("PKCS11GetTokenInfo", "rutoken:x"), {})
        self.assertEqual(self.ext("GetLastError"), " : Неверный слот :rutoken:x ( =).")
        self.assertEqual(self.ext("PKCS11GetTokenInfo", "rutoken:9"), {})
        self.assertEqual(self.ext("GetLastError"), "PKCS11 : Слота с данным ID не существует. ( =3).")
        self.assertEqual(self.ext("PKCS11GetTokenInfo", 5), {})
        self.assertEqual(self.ext("GetLastError"), CRYPTO_ERROR + " : " + UNEXPECTED + " ( =1).")
        self.assertEqual(self.errors(), "[token:10201] Неверный слот :rutoken:x\n"
                                        "[pkcs11:3] Слота с данным ID не существует.\n" + UNEXPECTED +
                         "Invalid variant cast type\n")
        # Suppressed messages keep the last error while the list still grows.
        self.s.value(self.site, "setPropertyValue", "DoNotShowErrorMessage", True)
        self.ext("PKCS11GetSlotInfo", "rutoken:")
        self.assertEqual(self.ext("GetLastError"), CRYPTO_ERROR + " : " + UNEXPECTED + " ( =1).")
        self.assertEqual(self.errors(), "[token:10201] Неверный слот :rutoken:\n")
        self.ext("PKCS11GetSlotList", False)
        self.ext("SetLog", "")
        with open(log, encoding="utf-8") as f:
            lines = f.read().splitlines()
        start = lines.index("MethPKCS11GetTokenInfo")
        self.assertEqual(lines[start:start + 2], ["MethPKCS11GetTokenInfo", "get_token_info"])
        self.assertRegex(lines[start + 2], r"getWraperFor:\d+:\[128,10201\] Неверный слот :rutoken:x$")
        self.assertIn("PKCS11Слота с данным ID не существует.3", lines)
        self.assertIn(CRYPTO_ERROR + UNEXPECTED + "1", lines)
        at = lines.index("MethPKCS11GetSlotList")
        self.assertEqual(lines[at + 1:at + 10], [
            "get_slot_list", "trying backend jacarta", "jacarta not initialized ", "trying backend rutoken",
            "rutoken initialized ", "rutoken try get slots count ", "rutoken slots count 2",
            "rutoken try to get slots ", "rutoken got slots "])

    def test_no_log_where_libraries_load_from(self):
        # The modules' folder is listed in the library setting: a log there is refused.
        log = os.path.join(self.tmp, "component.log")
        self.ext("SetLog", log)
        self.assertFalse(os.path.lexists(log))
        self.assertEqual(self.errors(), "[token:2] a page-named file is never written into a folder libraries are "
                                        "loaded from (%s): %s\n" % (os.path.realpath(self.tmp), log))
        self.assertEqual(self.ext("PKCS11GetTokenInfo", "rutoken:x"), {})
        self.assertFalse(os.path.lexists(log))


class ProgressLog(TokenCase):
    """The module is initialised once, at PKCS11Init, and finalised at PKCS11Deinit: the log tells
    each step where it happens, and the queries say they found the module initialised."""

    def test_progress_lines_of_init_and_queries(self):
        log = os.path.join(self.logs, "progress.log")
        self.ext("SetLog", log)
        self.assertIs(self.init("rutoken", RT), True)
        json.loads(self.ext("PKCS11GetTokenInfo", "rutoken:0"))
        json.loads(self.ext("PKCS11GetSlotInfo", "rutoken:0"))
        json.loads(self.ext("PKCS11GetSupportMechanism", "rutoken:0"))
        json.loads(self.ext("PKCS11GetSlotList", False, "rutoken"))
        self.assertIs(self.ext("PKCS11Deinit"), True)
        self.assertIs(self.ext("PKCS11Deinit"), True)  # nothing left to finalize
        self.ext("SetLog", "")
        with open(log, encoding="utf-8") as f:
            lines = f.read().splitlines()
        at = lines.index("MethPKCS11Init")
        self.assertEqual(lines[at + 2:at + 5], ["rutoken try C_INITIALIZE ", "initialized", "sucessefully initialized"])
        # The log writes '>' as %3E, as it writes every character a shell or a browser acts on.
        at = lines.index("MethPKCS11GetTokenInfo")
        self.assertEqual(lines[at + 1:at + 4],
                         ["get_token_info", "initialized. try to get token info", "got token info -%3E finishing"])
        at = lines.index("MethPKCS11GetSlotInfo")
        self.assertEqual(lines[at + 1:at + 4],
                         ["get_slot_info", "initialized -%3E try to get slot info", "got slot info -%3E finising"])
        at = lines.index("MethPKCS11GetSupportMechanism")
        self.assertEqual(lines[at + 1:at + 5], ["get_support_mechanisms", "initialized. try to get mech count",
                                                "mech count 8. try to obtain mech", "mech list obtained"])
        at = lines.index("MethPKCS11GetSlotList")
        self.assertEqual(lines[at + 1:at + 5], ["get_slot_list", "trying backend rutoken", "rutoken initialized ",
                                                "rutoken try get slots count "])
        # The module is finalized at Deinit, once.
        at = lines.index("MethPKCS11Deinit")
        self.assertEqual(lines[at + 1:], [
            "try to deinit pcks11 backends", "try deinit backend jacarta", "backend deinitialized1",
            "try deinit backend rutoken", "finalized", "backend deinitialized1",
            "MethPKCS11Deinit", "try to deinit pcks11 backends", "try deinit backend jacarta", "backend deinitialized1",
            "try deinit backend rutoken", "backend deinitialized1", "----------log ended------------"])


class NoToken(TokenCase):
    knobs = {"SOFTTOKEN_NO_TOKEN": "1"}

    def test_no_token(self):
        self.assertIs(self.init("rutoken", RT), True)
        self.assertEqual(self.ext("PKCS11GetSlotList", True), "null")
        self.assertEqual(json.loads(self.ext("PKCS11GetSlotList", False))["available slot number"],
                         ["rutoken:0", "rutoken:1"])
        # The module stays initialised after the failure: the next call fails the same way.
        for _ in range(2):
            self.assertEqual(self.ext("PKCS11GetTokenInfo", "rutoken:0"), {})
            self.assertEqual(self.errors(), "[pkcs11:224] Токен отсутствует в слоте во время вызова функции.\n")


class ModuleLifecycle(TokenCase):
    """What the module sees of the component, from its call log: one C_Initialize per Init, queries
    and key operations on the module as it is, C_Finalize only at Deinit and never for a module that
    answered CKR_CRYPTOKI_ALREADY_INITIALIZED (0x191: usable, but someone else's)."""

    def lifecycle_calls(self, log):
        with open(log) as f:
            return [line for line in f.read().splitlines() if line in ("C_Initialize", "C_Finalize")]

    def test_initialised_once_per_init_finalized_at_deinit_only_when_ours(self):
        self.s.close()
        for already, finalized in ((None, ["C_Finalize"]), ("1", [])):
            with self.subTest(already_initialized=already):
                log = os.path.join(self.logs, "calls-%s.log" % already)
                knobs = {"SOFTTOKEN_CALL_LOG": log}
                if already:
                    knobs["SOFTTOKEN_ALREADY_INITIALIZED"] = already
                self.open_session(knobs)
                self.assertIs(self.init("rutoken", RT), True)
                self.assertIs(self.init("rutoken", RT), True)  # the same settings: no new C_Initialize
                self.assertEqual(self.ext("PKCS11GetSlotList", True),
                                 '{\n    "available slot number": [\n        "rutoken:0",\n        "rutoken:1"\n    ]\n}')
                self.assertEqual(json.loads(self.ext("PKCS11GetTokenInfo", "rutoken:0"))["name"],
                                 LABEL.replace(" ", ""))
                self.assertEqual(json.loads(self.ext("PKCS11GetSlotInfo", "rutoken:0"))["description"],
                                 re.search(r"^Slot 0 \(0x0\): (.*)$", self.tool(RT, "-L"), re.M)[1]
                                 .replace(" ", ""))
                mechanisms = json.loads(self.ext("PKCS11GetSupportMechanism", "rutoken:0"))
                self.assertEqual(sorted(m["type"] for m in mechanisms["support_mechanisms"]),
                                 sorted(TOOL_MECHANISMS.values()))
                label = "lifecycle-%s" % already
                self.assertIs(self.ext("PKCS11CreateKeyPair", "rutoken:0", PIN, 0x1200, label), True,
                              self.errors())
                self.assertRegex(self.tool(RT, "--slot", "0", "--list-objects", "--type", "pubkey"),
                                 r"label:\s+%s:public key\n" % label)
                self.assertEqual(self.errors(), "")
                self.assertEqual(self.lifecycle_calls(log), ["C_Initialize"])
                self.assertIs(self.ext("PKCS11Deinit"), True)
                self.assertIs(self.ext("PKCS11Deinit"), True)
                self.assertEqual(self.lifecycle_calls(log), ["C_Initialize"] + finalized)
                # Init after Deinit initialises again and works.
                self.assertIs(self.init("rutoken", RT), True)
                self.assertEqual(json.loads(self.ext("PKCS11GetTokenInfo", "rutoken:0"))["name"],
                                 LABEL.replace(" ", ""))
                self.assertEqual(self.lifecycle_calls(log), ["C_Initialize"] + finalized + ["C_Initialize"])
                self.s.close()

    def test_refused_init_leaves_the_backend_as_it_was(self):
        self.s.close()
        log = os.path.join(self.tmp, "calls.log")
        # The hostile test module in this mode answers C_Initialize with CKR_DEVICE_ERROR.
        self.open_session({"SOFTTOKEN_CALL_LOG": log, "HOSTILE_PKCS11": "fail-init"})
        self.assertIs(self.init("rutoken", RT), True)
        writable = os.path.join(self.tmp, "librtpkcs11ecp.so")
        shutil.copy(RT, writable)
        os.chmod(writable, 0o777)
        failing = os.path.join(self.tmp, "libhostile.so")
        shutil.copy(os.environ["HOSTILE_PKCS11_MODULE"], failing)
        os.chmod(failing, 0o755)
        not_ready = "[token:10102] Бэкенд не инициализирован :\n"
        for text, line in (
            ("{", UNEXPECTED), ("[]", UNEXPECTED), ('{"type":5}', UNEXPECTED),
            ('{"type":"rutoken"}', UNEXPECTED),
            ('{"type":"rutoken","pkcs11_library_path":5}', UNEXPECTED),
            (settings("rutoken", ""), not_ready),
            (settings("rutoken", os.path.join(self.tmp, "missing.so")), not_ready),
            (settings("rutoken", SOFTHSM), not_ready),  # no vendor entry points
            (settings("rutoken", writable), not_ready[:-1] + "library is writable by group or others"),
            (settings("rutoken", failing), "[pkcs11:48] "),
            (settings("Rutoken", RT), "[token:10101] Бэкенд не поддерживается :\n"),
        ):
            with self.subTest(text=text):
                self.assertEqual(self.ext("PKCS11Init", text), {})
                self.assertTrue(self.errors().startswith(line))
                # The module of the last good Init answers, as it did.
                self.assertEqual(json.loads(self.ext("PKCS11GetSlotList", False))["available slot number"],
                                 ["rutoken:0", "rutoken:1"])
                self.assertEqual(json.loads(self.ext("PKCS11GetTokenInfo", "rutoken:0"))["name"],
                                 LABEL.replace(" ", ""))
        # The good settings again change nothing: they are still the backend's.
        self.assertIs(self.init("rutoken", RT), True)
        self.assertEqual(self.lifecycle_calls(log), ["C_Initialize"])
        self.assertIs(self.ext("PKCS11Deinit"), True)
        self.assertEqual(self.lifecycle_calls(log), ["C_Initialize", "C_Finalize"])

    def test_one_module_under_both_backends(self):
        self.s.close()
        log = os.path.join(self.tmp, "calls.log")
        self.open_session({"SOFTTOKEN_CALL_LOG": log})
        self.tool(SHIM, "--init-token", "--slot-index", "0", "--label", "hsm token", "--so-pin", SO_PIN)
        self.assertIs(self.init("rutoken", RT), True)
        self.assertIs(self.init("jacarta", RT), True)
        # Either backend moving to other settings, or to another module, leaves the module to the
        # one still holding it.
        other = json.dumps({"type": "rutoken", "pkcs11_library_path": RT, "note": "other settings"})
        for text in (other, settings("rutoken", SHIM)):
            with self.subTest(text=text):
                self.assertIs(self.ext("PKCS11Init", text), True, self.errors())
                self.assertEqual(json.loads(self.ext("PKCS11GetSlotList", False, "jacarta"))["available slot number"],
                                 ["jacarta:0", "jacarta:1"])
                self.assertEqual(json.loads(self.ext("PKCS11GetTokenInfo", "jacarta:0"))["name"],
                                 LABEL.replace(" ", ""))
                self.assertEqual(self.errors(), "")
                self.assertEqual(self.lifecycle_calls(log), ["C_Initialize"])
        # The last backend to let go finalizes it, once.
        self.assertIs(self.ext("PKCS11Deinit"), True)
        self.assertEqual(self.lifecycle_calls(log), ["C_Initialize", "C_Finalize"])
        self.assertEqual(self.ext("PKCS11GetSlotList", False), "null")

    def test_initialise_failure_refuses_init(self):
        # A token home that cannot be made: the module's C_Initialize answers CKR_DEVICE_ERROR.
        self.s.close()
        log = os.path.join(self.logs, "calls.log")
        home = os.path.join(self.tmp, "home-file")
        with open(home, "w") as f:
            f.write("x")
        self.open_session({"SOFTTOKEN_CALL_LOG": log, "SOFTTOKEN_HOME": home})
        self.assertEqual(self.init("rutoken", RT), {})
        self.assertRegex(self.errors(), r"^\[pkcs11:48\] .+\n$")
        self.assertEqual(self.ext("PKCS11GetTokenInfo", "rutoken:0"), {})
        self.assertTrue(self.errors().endswith(
            "[token:10203] Бэкенд не инициализирован для слота :rutoken:0\n"), self.errors())
        self.assertIs(self.ext("PKCS11Deinit"), True)
        self.assertEqual(self.lifecycle_calls(log), ["C_Initialize"])


class NoMechanisms(TokenCase):
    knobs = {"SOFTTOKEN_NO_MECHANISMS": "1"}

    def test_no_mechanisms(self):
        self.assertIs(self.init("rutoken", RT), True)
        self.assertEqual(self.ext("PKCS11GetSupportMechanism", "rutoken:1"), {})
        self.assertEqual(self.errors(), "[token:10301] Механизмы не найдены :rutoken:1\n")
        self.assertEqual(self.ext("GetLastError"), " : Механизмы не найдены :rutoken:1 ( =).")


class MissingEntryPoints(TokenCase):
    def test_each_missing_entry_point_refuses_the_module(self):
        required = ["C_GenerateKey", "C_CloseSession", "C_FindObjectsInit", "C_Logout", "C_OpenSession",
                    "C_FindObjectsFinal", "C_DecryptInit", "C_GetSlotList", "C_Login", "C_GetSlotInfo",
                    "C_GetAttributeValue", "C_Initialize", "C_Finalize", "C_FindObjects", "C_GetTokenInfo",
                    "C_DestroyObject", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN",
                    "C_GenerateKeyPair", "C_DigestInit", "C_Digest", "C_SignInit", "C_Sign", "C_VerifyInit",
                    "C_Verify", "C_CreateObject", "C_GetFunctionList"]
        vendor = {RT: ["C_EX_CreateCSR", "C_EX_PKCS7Sign", "C_EX_FreeBuffer"],
                  JC: ["createCSR", "pkcs7Sign", "freeBuffer"]}
        settings_lines = []
        for module, kind in ((RT, "rutoken"), (JC, "jacarta")):
            for name in required + vendor[module]:
                settings_lines.append((kind, module, name))
        # One host per dropped name: the knob is read from the host's environment.
        self.s.close()
        for kind, module, name in settings_lines:
            with self.subTest(module=os.path.basename(module), dropped=name):
                self.open_session({"SOFTTOKEN_DROP_SYMBOLS": name})
                self.assertEqual(self.init(kind, module), {})
                self.assertEqual(self.errors(), "[token:10102] Бэкенд не инициализирован :\n")
                self.s.close()
        self.open_session({"SOFTTOKEN_FAIL_GET_FUNCTION_LIST": "1"})
        self.assertEqual(self.init("rutoken", RT), {})
        self.assertEqual(self.errors(), "[token:10102] Бэкенд не инициализирован :\n")


class PrivateOptSession(ahnm.Session):
    """martenhost in a private mount namespace whose /opt holds the given platform configuration
    and whose /usr/local/lib holds the files of `libs` (when not "-")."""

    def __init__(self, config, env, libs="-"):
        full_env = dict(os.environ)
        full_env.update(env)
        here = os.path.dirname(os.path.abspath(__file__))
        argv = ahnm.nm.private_namespace([sys.executable, os.path.join(here, "private_opt.py"), config, libs]
                                         + ahnm.program("martenhost"))
        self.host = ahnm.nm.Host(argv, env=full_env)
        self.query = 100
        self.events = []


class PlatformConfiguration(unittest.TestCase):
    def setUp(self):
        self.tmp = ahnm.nm.workdir("marten-config-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def start(self, config, libs="-"):
        s = PrivateOptSession(config, dict(ahnm.nm.library_dirs(self.tmp), TMPDIR=self.tmp), libs)
        self.addCleanup(s.close)
        s.request({"type": 0})
        s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        return s, s.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]

    def run_host(self, config):
        s, site = self.start(config)
        paths = s.value(site, "callExt", "PKCS11GetLibraryPaths")
        errors = s.value(site, "getPropertyValue", "ErrorList")
        return paths, ("" if errors == {} else errors), s.value(site, "callExt", "GetLastError")

    def write_config(self, text, bom=True, extra=b""):
        path = os.path.join(self.tmp, "conf.cfg")
        with open(path, "wb") as f:
            f.write((b"\xff\xfe" if bom else b"") + text.encode("utf-16-le") + extra)
        return path

    def test_library_paths(self):
        folder = os.path.join(self.tmp, "Модули токенов")
        os.makedirs(folder)
        module = os.path.join(folder, "librtpkcs11ecp.so")
        shutil.copy(RT, module)
        os.chmod(module, 0o755)
        value = ";".join([os.path.join(self.tmp, "missing.so"), module, RT])
        for bom in (True, False):
            config = self.write_config('[pkcs11]\r\nPKCS11LibraryLocation="%s"\r\n' % value, bom)
            self.assertEqual(self.run_host(config), (module + ";" + RT, "", ""))
        # No file: the default location, which this machine does not have.
        self.assertEqual(self.run_host("-"), ({}, "", CRYPTO_ERROR + " : Ошибка возврата параметра. ( =3)."))
        paths, errors, last = self.run_host(self.write_config('PKCS11LibraryLocation="x"', extra=b"!"))
        self.assertEqual((paths, errors), ({}, UNEXPECTED + "bad utf16 format (odd number of bytes)\n"))

    def test_default_settings_find_libraries_in_the_search_folders(self):
        libs = os.path.join(self.tmp, "libs")
        os.makedirs(libs)
        for name in ("libjcPKCS11-2.so", "librtengine.so.3.1"):
            shutil.copy(JC, os.path.join(libs, name))
        # Not a shared object: never chosen, even where the name matches.
        with open(os.path.join(libs, "librtengine.so.3.0"), "w") as f:
            f.write("text\n")
        s, site = self.start("-", libs)
        # A vendor's name the system's loader finds (/usr/local/lib is one of its folders) stays a name.
        self.assertEqual(s.value(site, "callExt", "PKCS11GetDefaultBackendSettings", "jacarta"),
                         '{"type":"jacarta","pkcs11_library_path":"libjcPKCS11-2.so"}')
        self.assertEqual(json.loads(s.value(site, "callExt", "PKCS11GetDefaultBackendSettings", "rutoken")),
                         {"type": "rutoken", "pkcs11_library_path": "",
                          "openssl_engine_library_path": "/usr/local/lib/librtengine.so.3.1",
                          "openssl_path": "libcrypto.so.3"})

    def init(self, s, site, location):
        value = s.value(site, "callExt", "PKCS11Init", json.dumps({"type": "rutoken", "pkcs11_library_path": location}))
        errors = s.value(site, "getPropertyValue", "ErrorList")
        return value, ("" if errors == {} else errors)

    def test_a_vendors_default_name_loads_from_usr_local_lib_and_one_found_nowhere_says_so(self):
        libs = os.path.join(self.tmp, "libs")
        os.makedirs(libs)
        shutil.copy(RT, os.path.join(libs, "librtpkcs11ecp.so"))
        s, site = self.start("-", libs)
        self.assertEqual(self.init(s, site, "librtpkcs11ecp.so"), (True, ""))
        # Found nowhere the system's loader looks (an empty /usr/local/lib, nothing in the others).
        empty = os.path.join(self.tmp, "empty")
        os.makedirs(empty)
        s, site = self.start("-", empty)
        value, errors = self.init(s, site, "librtpkcs11ecp.so")
        self.assertNotEqual(value, True)
        self.assertIn("library not found in LD_LIBRARY_PATH or the system's library folders: librtpkcs11ecp.so",
                      errors)


if __name__ == "__main__":
    ahnm.nm.main()

"""The sample add-in built on libmarten's add-in base framework, loaded by a copy of martenhost
through the real add-in interface: descriptions in both languages, parameter defaults, property
checks, calls, aliases replaced at run time, errors reported to the host, and a class whose every
callback throws."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "addinhost"))
import ahnm  # noqa: E402

SAMPLE = "AddIn.F.Sample"
THROWER = "AddIn.F.Thrower"
CEL = "AddIn.F.Cel"


def setUpModule():
    # martenhost loads the library named libmarten.so from its own folder: give a copy of it
    # the sample add-in under that name.
    global WORK
    WORK = ahnm.nm.workdir("addin-framework-")
    shutil.copy2(os.environ["MARTENHOST"], os.path.join(WORK, "martenhost"))
    # With the loader judge the host names beside itself.
    shutil.copy2(os.path.join(os.path.dirname(os.environ["MARTENHOST"]), "libtandrilaudit.so"), WORK)
    shutil.copy2(os.environ["FRAMEWORK_SAMPLE_ADDIN"], os.path.join(WORK, "libmarten.so"))
    os.environ["MARTENHOST"] = os.path.join(WORK, "martenhost")


def tearDownModule():
    shutil.rmtree(WORK, True)


class SampleAddIn(unittest.TestCase):
    def setUp(self):
        self.s = ahnm.Session("martenhost", env={"LANG": "ru_RU.UTF-8"})
        self.addCleanup(self.s.close)
        self.s.request({"type": 0})
        loaded = self.s.value(0, "loadAddIn", "AddIn.F", "list")
        self.assertEqual(loaded["classes_name"], [SAMPLE, THROWER, CEL])
        self.load_events = self.s.take_events()
        self.desc = self.s.value(0, "createInstance", SAMPLE)
        self.site = self.desc["cls_id"]

    def ext(self, *params):
        return self.s.value(self.site, "callExt", *params)

    def prop(self, name, site=None):
        return self.s.value(site or self.site, "getPropertyValue", name)

    def failing(self, site, method, *params):
        """An operation the host answers with an error; returns the error text and the add-in's
        error reports that came with it."""
        r = self.s.call(site, method, *params)
        self.assertEqual(r["type"], 11, r)
        reports = [e["params"] for e in self.s.take_events() if e["method"] == "addError"]
        return r["error_descr"], reports

    def test_description_in_both_languages(self):
        info = self.desc["AddnInfo"]
        methods = {m["methodName"][0]: m for m in info["methods"]}
        expected = {
            # name: (local name, has a result, which parameters have a default)
            "Concat": ("Соединить", True, [False, True, True]),
            "Add": ("Сложить", True, [False, False]),
            "Reset": ("Сбросить", False, []),
            "Flag": ("Флаг", True, [False]),
            "Fail": ("Сбой", False, [False]),
            "Defaults": ("Умолчания", True, [False, True, True, True, True, True]),
            "RenameMethod": ("ПереименоватьМетод", True, [False, False]),
            "RenameProperty": ("ПереименоватьСвойство", True, [False, False]),
            "LastError": ("ПоследняяОшибка", True, []),
        }
        self.assertEqual(set(methods), set(expected))
        for name, (local, ret, defaults) in expected.items():
            m = methods[name]
            self.assertEqual(m["methodName"], [name, local])
            self.assertEqual(m["hasRetVal"], ret, name)
            self.assertEqual(m["nParams"], len(defaults), name)
            self.assertEqual([p["hasDefVal"] for p in m["params"]], defaults, name)
        props = {p["propName"][0]: p for p in info["properties"]}
        self.assertEqual({n: (p["propName"][1], p["redable"], p["writable"]) for n, p in props.items()}, {
            "Code": ("Код", True, True),
            "Counter": ("Счётчик", True, True),
            "Changes": ("Изменения", True, False),
            "Even": ("Чётное", True, True),
            "Info": ("Сведения", True, False),
            "Locale": ("Локаль", True, False),
        })
        # A property without an alias has no local name: the host leaves it out of the list,
        # but it is there and found by its name.
        self.assertEqual((info["nProps"], info["nPropsActual"]), (7, 6))
        self.assertEqual(self.prop("Plain"), 5)
        self.assertEqual(self.prop("Сведения"), "Sample add-in on the framework")
        self.assertEqual(self.prop("Locale"), "ru_RU.UTF-8")

    def test_method_calls_with_results_and_defaults(self):
        # Missing parameters are filled from the declared defaults (blanks around a default
        # are trimmed, so ' - ' is "-").
        self.assertEqual(self.ext("Concat", "a"), "a-")
        self.assertEqual(self.ext("Соединить", "a", "+", 3), "a+++")
        self.assertEqual(self.ext("Add", 2, 3), 5)
        self.assertEqual(self.ext("Сложить", -7, 3), -4)
        # A BOOL result starts as false; the body writes only true.
        self.assertIs(self.ext("Flag", 0), False)
        self.assertIs(self.ext("Flag", 4), True)
        self.s.value(self.site, "setPropertyValue", "Counter", 4)
        self.assertIsNone(self.ext("Reset"))
        self.assertEqual(self.prop("Counter"), 0)

    def test_defaults_in_declared_types(self):
        # The host fills the parameters after the supplied ones with their defaults, which reach
        # the add-in in their declared types (the STR default as STR).
        self.assertEqual(self.ext("Defaults", 1), "INT4=1;INT4=7;BOOL=true;WSTR=x y;DOUBLE=2.5;STR=abc;")
        self.assertEqual(self.ext("Умолчания", 2, 3, False), "INT4=2;INT4=3;BOOL=false;WSTR=x y;DOUBLE=2.5;STR=abc;")
        # null arrives as REF, which optional parameters accept unchecked and a required one refuses.
        self.assertEqual(self.ext("Defaults", 1, None), "INT4=1;REF;BOOL=true;WSTR=x y;DOUBLE=2.5;STR=abc;")
        self.assertEqual(self.failing(self.site, "callExt", "Defaults", None)[1],
                         [[1003, "Sample", "Parameter failed with error[index = 0]:", 102]])
        # A parameter without a default has none: the host passes an empty value, refused.
        self.assertEqual(self.failing(self.site, "callExt", "Defaults")[1],
                         [[1003, "Sample", "Parameter failed with error[index = 0]:", 103]])

    def test_properties_checked_and_written(self):
        self.assertEqual(self.prop("Code"), "abc")
        self.assertIsNone(self.s.value(self.site, "setPropertyValue", "Код", "xyz"))
        self.assertEqual(self.prop("Code"), "xyz")
        # "Exactly three" holds from both sides; a refused value leaves the property as it was.
        for value in ("toolong", "ab"):
            text, reports = self.failing(self.site, "setPropertyValue", "Code", value)
            self.assertEqual((text, reports), ("Property error", [[1003, "Sample", "", 104]]), value)
        text, reports = self.failing(self.site, "setPropertyValue", "Code", 123)
        self.assertEqual(reports, [[1003, "Sample", "", 103]])
        self.assertEqual(self.prop("Code"), "xyz")

        # The setter's notifier counts changes; a value the setter refuses is no error.
        self.s.value(self.site, "setPropertyValue", "Counter", 5)
        self.s.value(self.site, "setPropertyValue", "Счетчик", 6)   # the second alias
        self.assertIsNone(self.s.value(self.site, "setPropertyValue", "Счётчик", -1))
        self.assertEqual(self.s.take_events(), [])
        self.assertEqual((self.prop("Counter"), self.prop("Изменения")), (6, 2))

        # The entry's own check decides with its code and text.
        self.s.value(self.site, "setPropertyValue", "Even", 4)
        text, reports = self.failing(self.site, "setPropertyValue", "Чётное", 3)
        self.assertEqual(reports, [[1003, "Sample", "odd value", 7]])
        self.assertEqual(self.prop("Even"), 4)

        # The host does not write a read-only property.
        self.assertIsNone(self.s.value(self.site, "setPropertyValue", "Info", "x"))
        self.assertEqual(self.prop("Info"), "Sample add-in on the framework")
        self.assertEqual(self.failing(self.site, "getPropertyValue", "Nothing")[0], "Property not found")

    def test_aliases_replaced_at_run_time(self):
        self.assertIs(self.ext("RenameMethod", "Add", "Плюс"), True)
        self.assertEqual(self.ext("Плюс", 1, 1), 2)
        self.assertEqual(self.ext("Add", 1, 2), 3)
        self.assertEqual(self.failing(self.site, "callExt", "Сложить", 1, 1)[0], "Method not found")
        self.assertIs(self.ext("RenameMethod", "Nowhere", "x"), False)

        # Only the first alias of a property is replaced.
        self.assertIs(self.ext("ПереименоватьСвойство", "Counter", "Итог"), True)
        self.s.value(self.site, "setPropertyValue", "Итог", 8)
        self.assertEqual(self.prop("Счетчик"), 8)
        self.assertEqual(self.failing(self.site, "getPropertyValue", "Счётчик")[0], "Property not found")
        # A property without aliases has none to replace.
        self.assertIs(self.ext("RenameProperty", "Plain", "Простое"), False)

        # Each object has its own registry: a new one still has the registered aliases.
        other = self.s.value(0, "createInstance", SAMPLE)
        self.assertEqual(self.s.value(other["cls_id"], "callExt", "Сложить", 2, 2), 4)

    def test_errors_reach_the_host(self):
        text, reports = self.failing(self.site, "callExt", "Fail", "boom")
        self.assertEqual((text, reports), ("Failed calling method", [[1003, "Sample", "boom", 2]]))
        self.assertRegex(self.ext("LastError"), r"^PMethod:operator\(\):\d+:\[1,2\] boom$")
        # Wrong parameter types: reported with the failed parameter's index and code.
        text, reports = self.failing(self.site, "callExt", "Add", 1, "x")
        self.assertEqual(reports, [[1003, "Sample", "Parameter failed with error[index = 1]:", 103]])
        text, reports = self.failing(self.site, "callExt", "Flag", True)
        self.assertEqual(reports, [[1003, "Sample", "Parameter failed with error[index = 0]:", 103]])
        self.assertRegex(self.ext("ПоследняяОшибка"), r"^PMethod:check:\d+:\[0,103\] Parameter failed")

    def test_every_throwing_callback_is_reported(self):
        desc = self.s.value(0, "createInstance", THROWER)
        site = desc["cls_id"]
        # The locale the host applied when it made the class's first object (while loading)
        # failed inside the add-in; it was only reported.
        self.assertIn([1003, "Thrower", "locale failed", 2], [e["params"] for e in self.load_events])
        cases = [
            (("getPropertyValue", "Getter"), "Property error", [1003, "Thrower", "getter failed", 2]),
            (("setPropertyValue", "Чтение", 1), "Property error", [1003, "Thrower", "setter failed", 55]),
            (("getPropertyValue", "Checked"), "Property error", [1003, "Thrower", "std::bad_alloc", 2]),
            (("setPropertyValue", "Checked", 1), "Property error", [1003, "Thrower", "Unexpected error", 2]),
            (("setPropertyValue", "Уведомление", 1), "Property error", [1003, "Thrower", "notification failed", 2]),
            (("callExt", "Bare"), "Failed calling method", [1003, "Thrower", "Unexpected error", 2]),
            (("callExt", "Память", "x"), "Failed calling method", [1003, "Thrower", "std::bad_alloc", 2]),
        ]
        for call, text, report in cases:
            self.assertEqual(self.failing(site, *call), (text, [report]), call)
        # Host and objects live on.
        self.assertEqual(self.s.value(site, "getPropertyValue", "Notify"), 1)
        self.assertEqual(self.ext("Add", 20, 22), 42)
        self.s.send({"type": 10, "cls_id": site})
        self.s.send({"type": 12})
        self.assertEqual(self.s.host.proc.wait(60), 0)


    def test_cel_base_operations(self):
        site = self.s.value(0, "createInstance", CEL)["cls_id"]

        def call(method, *params):
            r = self.s.call(site, "callExt", method, *params)
            self.assertEqual(r["type"], 3, r)
            return r["retVal"], r["params"][1:], [e["params"] for e in self.s.take_events()]

        self.assertEqual(call("GetVersion"), (2000, [], []))
        self.assertEqual(call("ПолучитьИнформацию")[0], "CEL sample")
        # The operations a real add-in overrides report themselves unsupported.
        for name in ("GetDescription", "GetParameters", "SetParameter", "Open", "Close", "Test"):
            self.assertEqual(call(name), (False, [], [[1006, "Cel", "Method unsupported", 1]]), name)
        self.assertEqual(call("GetLastError", "")[:2], (1, ["Method unsupported"]))
        self.assertEqual(call("GetExtras", "x"), (True, [""], []))
        self.assertEqual(call("DoExtra"), (True, [], []))

        # Export, import and use of the localisation.
        empty = '<?xml version="1.0" encoding="UTF-8"?><ExtCompT progId="Cel"><Strings/></ExtCompT>'
        self.assertEqual(call("GetLocalization", "")[:2], (True, [empty]))
        self.assertEqual(call("Greeting")[0], "Hello")
        document = ('<ExtCompT progId="Cel"><Strings><String id="greeting">Привет &amp; пока</String>'
                    '</Strings></ExtCompT>')
        self.assertEqual(call("SetLocalization", "ru", document)[:2], (True, ["ru", document]))
        self.assertEqual(call("Приветствие")[0], "Привет & пока")
        self.assertEqual(call("GetLocalization", "")[1],
                         ['<?xml version="1.0" encoding="UTF-8"?>' + document])
        # A malformed document still switches to the loaded table; a parameter that is not
        # text is reported and answered false, and nothing changes.
        self.assertIs(call("SetLocalization", "x", "<broken")[0], True)
        self.assertEqual(call("SetLocalization", 1, document),
                         (False, [1, document], [[1003, "Cel", "the localisation and its name must be texts", 2]]))
        self.assertEqual(call("Greeting")[0], "Привет & пока")


if __name__ == "__main__":
    ahnm.nm.main()

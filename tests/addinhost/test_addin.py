"""wren64 or wren32 (ADDINHOST_UNDER_TEST) with the test add-in: classes, descriptions, every
property type, method calls, out-parameters, callbacks, events from the add-in's own thread,
chunked replies, release and shutdown."""
import json
import os
import shutil
import subprocess
import time
import unittest

import ahnm
import reply_sweep

HOST = os.environ.get("ADDINHOST_UNDER_TEST", "wren64")
M = ahnm.BLOB_MARKER
PROBE = "AddIn.Test.TestProbe"
SHARED = "AddIn.Test.TestShared"
LIBRARY = "libwrennative32.so" if HOST == "wren32" else "libwrennative64.so"



def copy_host(folder):
    """Copies the host program into `folder` with the loader judge it names beside itself."""
    real = ahnm.program(HOST)[-1]
    shutil.copy2(real, folder)
    judge = "libtandrilaudit32.so" if HOST == "wren32" else "libtandrilaudit.so"
    shutil.copy2(os.path.join(os.path.dirname(real), judge), folder)

class AddInTest(unittest.TestCase):
    env = {}

    def setUp(self):
        self.s = ahnm.Session(HOST, env=dict(self.env))
        self.addCleanup(self.s.close)

    def probe(self):
        self.s.start()
        return self.s.site(PROBE)["cls_id"]


class Loading(AddInTest):
    def test_classes_are_registered_and_announced(self):
        self.s.request({"type": 0})
        reply = self.s.call(0, "loadAddIn", "AddIn.Test", "list")
        events = self.s.take_events()
        self.assertEqual([e["method"] for e in events], ["registerClassName"] * 2)
        self.assertEqual([e["params"] for e in events], [[PROBE], [SHARED]])
        self.assertTrue(all(e["cls_id"] == 0 for e in events))
        self.assertEqual(reply["retVal"], {"retVal": True, "classes_name": [PROBE, SHARED]})

        # The same prefix again: true, no events, no names.
        again = self.s.call(0, "loadAddIn", "AddIn.Test")
        self.assertEqual(again["retVal"], True)
        self.assertEqual(self.s.take_events(), [])
        # An empty prefix registers the bare names, each with its own site.
        bare = self.s.value(0, "loadAddIn", "", "list")
        self.assertEqual(bare["classes_name"], ["TestProbe", "TestShared"])

    def load_from(self, program, cwd=None, env=None):
        """loadAddIn through the host program at `program`: its reply."""
        s = ahnm.nm.Host(ahnm.program(HOST)[:-1] + [program], cwd=cwd, env=dict(os.environ, **(env or {})))
        try:
            s.send({"type": 0})
            s.recv()
            s.send({"type": 2, "cls_id": 0, "method": "loadAddIn", "params": ["P", "x"], "query_id": 1})
            while True:
                m = s.recv()
                if m["type"] != 15:
                    return m
        finally:
            s.__exit__(None, None, None)

    def test_library_is_found_beside_the_program_file(self):
        work = ahnm.nm.workdir("addinhost-folder-")
        self.addCleanup(shutil.rmtree, work, True)
        real = ahnm.program(HOST)[-1]
        library = os.path.join(os.path.dirname(real), LIBRARY)

        def load(folder_program):
            return self.load_from(folder_program)["retVal"]

        # A copy in a folder without the library cannot load it...
        alone = os.path.join(work, "alone")
        os.mkdir(alone)
        copy_host(alone)
        self.assertIs(load(os.path.join(alone, HOST)), False)
        # ...until the library lies beside it.
        shutil.copy2(library, alone)
        self.assertEqual(load(os.path.join(alone, HOST))["classes_name"], ["P.TestProbe", "P.TestShared"])
        # A link elsewhere, in a folder whose name contains the program's name, leads to the real file.
        linked = os.path.join(work, HOST + " " + HOST, "bin")
        os.makedirs(linked)
        os.symlink(real, os.path.join(linked, HOST))
        self.assertEqual(load(os.path.join(linked, HOST))["classes_name"], ["P.TestProbe", "P.TestShared"])

    def test_addin_with_its_own_library_beside_it(self):
        """An add-in whose class list lives in a library beside it (RUNPATH $ORIGIN) loads; that
        library is judged like the add-in, and a refusal tells the page why."""
        work = os.path.realpath(ahnm.nm.workdir("addinhost-beside-"))
        self.addCleanup(shutil.rmtree, work, True)
        beside = os.environ["TESTADDIN_BESIDE"]
        real = ahnm.program(HOST)[-1]
        other = os.path.join(work, "other")
        os.makedirs(other, 0o777)
        os.chmod(other, 0o777)
        shutil.copy2(os.path.join(beside, "libtestaddin_classes.so"), other)
        found = ["P.TestProbe", "P.TestShared"]

        def folder(name, spoil=None):
            path = os.path.join(work, name)
            os.mkdir(path, 0o755)
            copy_host(path)
            for file in (LIBRARY, "libtestaddin_classes.so"):
                shutil.copy2(os.path.join(beside, file), path)
            if spoil:
                spoil(path)
            return self.load_from(os.path.join(path, HOST))

        def error(reply):
            self.assertEqual(reply["type"], 11, reply)
            return reply["error_descr"]

        def dependency(path):
            return os.path.join(path, "libtestaddin_classes.so")

        def needed_by(path):
            return " (needed by %s)" % os.path.join(path, LIBRARY)

        self.assertEqual(folder("plain")["retVal"]["classes_name"], found)
        path = os.path.join(work, "group-writable")
        self.assertEqual(error(folder("group-writable", lambda p: os.chmod(dependency(p), 0o664))),
                         "library is writable by group or others: " + dependency(path) + needed_by(path))
        # A link to a library in a folder others can write, off the code folders.
        path = os.path.join(work, "link")
        self.assertEqual(error(folder("link", lambda p: (os.unlink(dependency(p)),
                                                        os.symlink(os.path.join(other, "libtestaddin_classes.so"),
                                                                   dependency(p))))),
                         "library is not in a system library folder or a folder listed in TANDRIL_LIBRARY_DIRS: "
                         "%s (%s)%s" % (dependency(path), os.path.join(other, "libtestaddin_classes.so"),
                                        needed_by(path)))
        # The add-in's own folder on the way.
        path = os.path.join(work, "open-folder")
        self.assertEqual(error(folder("open-folder", lambda p: os.chmod(p, 0o775))),
                         "library folder is writable by group or others: " + path)
        if os.geteuid() == 0:
            path = os.path.join(work, "theirs")
            self.assertEqual(error(folder("theirs", lambda p: os.chown(dependency(p), 65534, 65534))),
                             "library is owned by another user: " + dependency(path) + needed_by(path))
        # A library that cannot be loaded (here: what it needs is not there) answers false.
        self.assertIs(folder("missing", lambda p: os.unlink(dependency(p)))["retVal"], False)

    def test_every_file_the_dynamic_loader_would_open_is_judged(self):
        """An add-in built as vendors build theirs loads its libraries from the files judged: one
        without a SONAME, through $LIB, two that need each other. Where the dynamic loader would
        open a file others could have put there (a folder others can write, the current folder,
        LD_LIBRARY_PATH) the page is told which entry and why, and the planted file never runs."""
        work = os.path.realpath(ahnm.nm.workdir("addinhost-loader-"))
        self.addCleanup(shutil.rmtree, work, True)
        real = ahnm.program(HOST)[-1]
        marker = os.path.join(work, "marker")
        bits = ["-m32"] if HOST == "wren32" else []
        multiarch = "i386-linux-gnu" if HOST == "wren32" else "x86_64-linux-gnu"
        source = os.path.join(work, "case.c")
        with open(source, "w") as f:
            f.write('#include <stdio.h>\n#include <stdlib.h>\n'
                    '__attribute__((constructor)) static void ran(void) {\n'
                    '    const char* m = getenv("LOADER_FIXTURE_MARKER");\n'
                    '    FILE* f = m ? fopen(m, "a") : NULL;\n'
                    '    if (f) { fputs(CASE_NAME "\\n", f); fclose(f); }\n}\n')

        def build(out, name, *options):
            subprocess.run([os.environ.get("TEST_C_COMPILER", "gcc")] + bits +
                           ["-shared", "-fPIC", "-o", out, '-DCASE_NAME="%s"' % name, source,
                            "-Wl,--no-as-needed"] + list(options), check=True)
            os.chmod(out, 0o644)
            return out

        open_folder = os.path.join(work, "open")
        here = os.path.join(work, "here")
        store = os.path.join(work, "build")
        for folder in (open_folder, here, store):
            os.mkdir(folder, 0o755)
        os.chmod(open_folder, 0o777)
        build(os.path.join(open_folder, "libdep.so"), "dep-planted")
        build(os.path.join(here, "libdep.so"), "dep-planted")
        dep = build(os.path.join(store, "libdep.so"), "dep-judged")  # no SONAME
        link = ["-L" + store, "-ldep"]

        def runpath(entry):
            return "-Wl,--enable-new-dtags,-rpath," + entry

        def beside(folder, below=""):
            os.makedirs(os.path.join(folder, below), 0o755, exist_ok=True)
            shutil.copy2(dep, os.path.join(folder, below))

        def cycle(folder):
            top = os.path.join(folder, LIBRARY)
            build(top, "top", "-Wl,-soname," + LIBRARY, *link, runpath("$ORIGIN"))
            build(os.path.join(folder, "libdep.so"), "dep-judged", "-Wl,-soname,libdep.so", top, runpath("$ORIGIN"))
            return ["-Wl,-soname," + LIBRARY, os.path.join(folder, "libdep.so"), runpath("$ORIGIN")]

        cases = [
            ("no-soname", lambda f: (beside(f), link + [runpath("$ORIGIN")])[1], {}, None),
            ("lib-token", lambda f: (beside(f, "lib/" + multiarch), link + [runpath("$ORIGIN/$LIB")])[1], {}, None),
            ("cycle", cycle, {}, None),
            ("runpath-open-folder", lambda f: link + [runpath(open_folder)], {},
             "library folder is writable by group or others: %s (RUNPATH of {top})" % open_folder),
            ("runpath-dot", lambda f: link + [runpath(".")], {},
             'library search path entry is relative to the current folder: "." (RUNPATH of {top})'),
            ("absolute-needed", lambda f: [os.path.join(open_folder, "libdep.so")], {},
             "library folder is writable by group or others: %s (needed by {top} as %s/libdep.so)"
             % (open_folder, open_folder)),
            ("relative-needed", lambda f: ["./libdep.so"], {},
             "library needs another by a path that is relative to the current folder: ./libdep.so "
             "(needed by {top})"),
            ("library-path", lambda f: (beside(f), link + [runpath("$ORIGIN")])[1],
             {"LD_LIBRARY_PATH": open_folder},
             "library folder is writable by group or others: %s (LD_LIBRARY_PATH)" % open_folder),
            # An empty entry names the current folder: it refuses only a name searched through it.
            ("library-path-empty-entry-never-searched",
             lambda f: (beside(f), link + ["-Wl,--disable-new-dtags,-rpath,$ORIGIN"])[1],
             {"LD_LIBRARY_PATH": ":" + store}, None),
            ("library-path-empty-entry-searched", lambda f: (beside(f), link + [runpath("$ORIGIN")])[1],
             {"LD_LIBRARY_PATH": ":" + store},
             'library search path entry is relative to the current folder: "" (LD_LIBRARY_PATH)'),
            # A folder no page is kept out of: what the dynamic loader would find there is refused.
            ("runpath-off-the-code-folders", lambda f: link + [runpath(store)], {},
             "library search folder is not in a system library folder or a folder listed in "
             "TANDRIL_LIBRARY_DIRS: %s (RUNPATH of {top})" % store),
            ("auxiliary-filtee-in-an-open-folder",
             lambda f: (beside(f), link + [runpath("$ORIGIN"),
                                           "-Wl,--auxiliary=" + os.path.join(open_folder, "libdep.so")])[1], {},
             "library folder is writable by group or others: %s (needed by {top} as %s/libdep.so)"
             % (open_folder, open_folder)),
        ]
        for name, options, env, refusal in cases:
            with self.subTest(name):
                folder = os.path.join(work, name)
                os.mkdir(folder, 0o755)
                copy_host(folder)
                top = os.path.join(folder, LIBRARY)
                # Built in the current folder the host runs in, where "./libdep.so" is planted.
                made = options(folder)
                subprocess.run([os.environ.get("TEST_C_COMPILER", "gcc")] + bits +
                               ["-shared", "-fPIC", "-o", top, '-DCASE_NAME="top"', source,
                                "-Wl,--no-as-needed"] + made, check=True, cwd=here)
                os.chmod(top, 0o644)
                if os.path.exists(marker):
                    os.unlink(marker)
                reply = self.load_from(os.path.join(folder, HOST), cwd=here,
                                       env=dict(env, LOADER_FIXTURE_MARKER=marker))
                ran = []
                if os.path.exists(marker):
                    with open(marker) as f:
                        ran = f.read().split()
                self.assertNotIn("dep-planted", ran)
                if refusal is None:
                    self.assertEqual(reply["type"], 3, reply)
                    # Loaded to list its classes, then again by its site: each time from the judged files.
                    self.assertEqual(set(ran), {"dep-judged", "top"})
                    self.assertEqual(ran.count("dep-judged"), ran.count("top"))
                else:
                    self.assertEqual((reply["type"], reply.get("error_descr")), (11, refusal.format(top=top)))
                    self.assertEqual(ran, [])

    def test_an_add_in_whose_dependency_lacks_a_symbol_is_an_answer_and_the_host_goes_on(self):
        """Loaded at once (RTLD_NOW): a symbol the add-in needs that its dependency lacks fails the
        load, where it would otherwise end the host at the add-in's first call."""
        work = os.path.realpath(ahnm.nm.workdir("addinhost-symbol-"))
        self.addCleanup(shutil.rmtree, work, True)
        bits = ["-m32"] if HOST == "wren32" else []
        compiler = os.environ.get("TEST_C_COMPILER", "gcc")
        source = os.path.join(work, "addin.c")
        with open(source, "w") as f:
            f.write("#ifdef NEEDS\nvoid dep_needed(void);\n"
                    "const unsigned short* GetClassNames(void) {\n"
                    "    static const unsigned short names[] = {'X', 0};\n"
                    "    dep_needed();\n    return names;\n}\n"
                    "#endif\n#ifdef DEFINES\nvoid dep_needed(void) {}\n#endif\nint placeholder;\n")
        build = os.path.join(work, "build")
        folder = os.path.join(work, "host")
        for path in (build, folder):
            os.mkdir(path, 0o755)

        def cc(out, *options):
            subprocess.run([compiler] + bits + ["-shared", "-fPIC", "-o", out, source] + list(options), check=True)
            os.chmod(out, 0o644)

        cc(os.path.join(build, "libdepsym.so"), "-DDEFINES", "-Wl,-soname,libdepsym.so")
        cc(os.path.join(folder, "libdepsym.so"), "-Wl,-soname,libdepsym.so")
        cc(os.path.join(folder, LIBRARY), "-DNEEDS", "-L" + build, "-ldepsym", "-Wl,--enable-new-dtags,-rpath,$ORIGIN")
        copy_host(folder)
        s = ahnm.nm.Host(ahnm.program(HOST)[:-1] + [os.path.join(folder, HOST)], env=dict(os.environ))
        try:
            s.send({"type": 0})
            s.recv()
            for query in (1, 2):
                s.send({"type": 2, "cls_id": 0, "method": "loadAddIn", "params": ["P", "x"], "query_id": query})
                reply = s.recv()
                self.assertEqual((reply["type"], reply["retVal"]), (3, False), reply)
        finally:
            s.__exit__(None, None, None)

    def test_argument_errors(self):
        self.s.request({"type": 0})
        for params in ([], [5], ["AddIn.New"]):
            r = self.s.call(0, "loadAddIn", *params)
            self.assertEqual((r["type"], r["error_descr"], r["error_num"]), (11, "Invalid arguments", 1), params)
        r = self.s.call(0, "createInstance", "AddIn.Nope")
        self.assertEqual(r["error_descr"], "Invalid arguments")

    def test_sites_per_interface_version(self):
        self.s.start()
        first = self.s.site(PROBE)["cls_id"]
        second = self.s.site(PROBE)["cls_id"]
        third = self.s.site(PROBE)["cls_id"]
        self.assertEqual(len({first, second, third}), 3)
        self.assertEqual(first, 1)  # the site made while loading
        shared = {self.s.site(SHARED)["cls_id"] for _ in range(3)}
        self.assertEqual(shared, {2})
        # Separate objects keep separate state.
        self.s.value(second, "setPropertyValue", "Number", 11)
        self.assertEqual(self.s.value(third, "getPropertyValue", "Number"), 0)

    def test_description(self):
        d = self.probe()
        desc = self.s.site(PROBE)
        self.assertEqual(desc["cls_name"], "AddInSite")
        self.assertEqual(desc["methods"], ["callExt", "done", "getPropertyValue", "setPropertyValue"])
        self.assertEqual((desc["properties"], desc["writable_properties"]), ({}, []))
        info = desc["AddnInfo"]
        self.assertTrue(info["AutoFill"])
        self.assertEqual((info["nMethods"], info["nMethodsActual"]), (20, 19))
        self.assertEqual((info["nProps"], info["nPropsActual"]), (18, 17))
        methods = {m["methodName"][0]: m for m in info["methods"]}
        self.assertNotIn("Unlisted", methods)
        self.assertEqual(methods["Echo"]["methodName"], ["Echo", "Эхо"])
        self.assertEqual(methods["Add"]["params"], [{"num": 0, "hasDefVal": False}, {"num": 1, "hasDefVal": False},
                                                    {"num": 2, "hasDefVal": True}])
        self.assertEqual((methods["Swap"]["hasRetVal"], methods["Swap"]["nParams"]), (False, 2))
        props = {p["propName"][0]: p for p in info["properties"]}
        self.assertNotIn("NoLocal", props)
        self.assertEqual(props["Secret"], {"propName": ["Secret", "Тайна"], "redable": False, "writable": True})
        self.assertEqual(props["AnyType"]["writable"], False)
        self.assertNotEqual(d, None)

    def test_unknown_class_and_failed_initialisation(self):
        s = ahnm.Session(HOST, env={"TESTADDIN_CLASSES": "Probe||Nope"})
        self.addCleanup(s.close)
        s.request({"type": 0})
        names = s.value(0, "loadAddIn", "P", "list")["classes_name"]
        self.assertEqual(names, ["P.TestProbe", "P.", "P."])  # no object: empty extension name
        desc = s.value(0, "createInstance", "P.")
        self.assertEqual(desc["AddnInfo"]["AutoFill"], False)
        r = s.call(desc["cls_id"], "callExt", "Echo", 1)
        self.assertEqual(r["error_descr"], "Add-in object does not exist")

        broken = ahnm.Session(HOST, env={"TESTADDIN_CLASSES": "Probe|Broken"})
        self.addCleanup(broken.close)
        broken.request({"type": 0})
        r = broken.call(0, "loadAddIn", "B", "list")
        self.assertEqual((r["type"], r["error_descr"]), (11, "Add-in object initialisation failed"))
        # The prefix was not recorded: loading is tried again.
        r = broken.call(0, "loadAddIn", "B", "list")
        self.assertEqual(r["type"], 11)


class Properties(AddInTest):
    def test_every_type_read_and_written(self):
        site = self.probe()
        date = {"date": {"year": 2024, "month": 2, "day": 29, "hour": 23, "minute": 59, "second": 58}}
        cases = [
            ("Number", 42, 42),
            ("Number", -2147483648, -2147483648),
            ("Real", 2.5, 2.5),
            ("Flag", True, True),
            ("Text", "привет \U0001F600", "привет \U0001F600"),
            ("Text", "", ""),
            ("Bytes", M + "AAH/", M + "AAH/"),
            ("When", date, date),
        ]
        for name, written, read in cases:
            with self.subTest(name=name, value=written):
                self.assertIsNone(self.s.value(site, "setPropertyValue", name, written))
                self.assertEqual(self.s.value(site, "getPropertyValue", name), read)
        by_local = self.s.value(site, "getPropertyValue", "Число")
        self.assertEqual(by_local, -2147483648)

    def test_json_values_reach_the_add_in_as_variant_types(self):
        site = self.probe()
        big = bytes(range(256)) * 4
        import base64
        blob = M + base64.b64encode(big).decode()
        cases = [
            (5, 3, 5), (0.5, 5, 0.5), (False, 11, False), ("s", 22, "s"), (M + "QQ==", 23, M + "QQ=="),
            (blob, 23, None),
            ({"date": {"year": 2000}}, 7,
             {"date": {"year": 2000, "month": 0, "day": 0, "hour": 0, "minute": 0, "second": 0}}),
            ({"x": 1}, 0, {}),  # an object of another shape leaves the value VOID
            (M, 22, M),         # the bare marker is a text
        ]
        for written, vt, read in cases:
            with self.subTest(value=str(written)[:60]):
                self.s.value(site, "setPropertyValue", "Any", written)
                self.assertEqual(self.s.value(site, "getPropertyValue", "AnyType"), vt)
                got = self.s.value(site, "getPropertyValue", "Any")
                if read is None:
                    self.assertTrue(got.startswith(M))
                    self.assertIn("\r\n", got)  # lines of 64
                    self.assertEqual(base64.b64decode(got[len(M):]), big)
                else:
                    self.assertEqual(got, read)
        # Through a method the same holds for null and {}.
        self.assertEqual(self.s.value(site, "callExt", "TypeOf", None), 1)  # REF
        self.assertEqual(self.s.value(site, "callExt", "TypeOf", {}), 0)
        self.assertEqual(self.s.value(site, "callExt", "TypeOf", 2147483648), 0)  # beyond INT4

    def test_values_only_the_add_in_produces(self):
        site = self.probe()
        self.assertEqual(self.s.value(site, "getPropertyValue", "Narrow"), "narrow текст")
        single = self.s.value(site, "getPropertyValue", "Single")
        self.assertAlmostEqual(single, 0.1, places=7)
        self.assertNotEqual(single, 0.1)
        self.assertEqual(self.s.value(site, "getPropertyValue", "Unsigned"), 4000000000)
        self.assertEqual(self.s.value(site, "getPropertyValue", "Nothing"), {})
        self.assertIsNone(self.s.value(site, "getPropertyValue", "Wide64"))
        self.assertEqual(self.s.value(site, "getPropertyValue", "NativeInt"), -7)
        self.assertEqual(self.s.value(site, "getPropertyValue", "Secret"), {})  # not readable

    def test_property_errors(self):
        site = self.probe()
        cases = [
            (("getPropertyValue", "Nope"), "Property not found"),
            (("setPropertyValue", "Nope", 1), "Property not found"),
            (("getPropertyValue", "Failing"), "Property error"),
            (("setPropertyValue", "Number", "text"), "Property error"),
            (("setPropertyValue", "Number"), "Invalid arguments"),
            (("setPropertyValue", "Number", None), "Invalid arguments"),
            (("setPropertyValue", "Number", {}), "Invalid arguments"),
            (("getPropertyValue",), "Invalid arguments"),
            (("getPropertyValue", 3), "Invalid arguments"),
        ]
        for call, text in cases:
            with self.subTest(call=call):
                r = self.s.call(site, *call)
                self.assertEqual((r["type"], r["error_descr"], r["cls_id"]), (11, text, site))
        # A read-only property ignores writes without an error.
        self.assertIsNone(self.s.value(site, "setPropertyValue", "AnyType", 5))
        self.assertEqual(self.s.value(site, "getPropertyValue", "AnyType"), 0)


class Methods(AddInTest):
    def test_results_defaults_and_out_parameters(self):
        site = self.probe()
        cases = [
            (["Add", 1, 2], 103, ["Add", 1, 2]),
            (["Add", 1, 2, 3], 6, ["Add", 1, 2, 3]),
            (["Сложить", 1], 101, ["Сложить", 1]),
            (["Swap", "a", 5], None, ["Swap", 5, "a"]),
            (["Upper", "abc"], None, ["Upper", "ABC"]),
            (["Echo", "x", 1, 2, 3], "x", ["Echo", "x", None, None, None]),
            (["Echo", M + "AAEC"], M + "AAEC", ["Echo", M + "AAEC"]),
            (["NoParams", 1, "two"], None, ["NoParams", 1, "two"]),
            (["Defaults"], "0,22,0;def", ["Defaults"]),
            (["Defaults", 1], "3,22,0;def", ["Defaults", 1]),
            (["Int8"], None, ["Int8"]),
            (["Memory"], "null:false;zero:zeroed;freed", ["Memory"]),
            (["Platform"], "8.3.24|TestAgent/1|2|attached=null|id3=null", ["Platform"]),
        ]
        for params, result, back in cases:
            with self.subTest(params=params):
                r = self.s.call(site, "callExt", *params)
                self.assertEqual(r["type"], 3, r)
                self.assertEqual(r["retVal"], result)
                self.assertEqual(r["params"], back)
                self.assertEqual((r["method"], r["cls_id"], r["properties"]), ("callExt", site, {}))

    def test_method_errors(self):
        site = self.probe()
        cases = [
            (["Fail"], "Failed calling method"),
            (["Nope"], "Method not found"),
            (["Unlisted2"], "Method not found"),
            ([], "Invalid arguments"),
            ([7], "Invalid arguments"),
            (["Upper", 5], "Failed calling method"),
        ]
        for params, text in cases:
            with self.subTest(params=params):
                r = self.s.call(site, "callExt", *params)
                self.assertEqual((r["type"], r["error_descr"], r["error_num"]), (11, text, 1))
                self.assertEqual(r["query_id"], self.s.query)
        # A method left out of the description can still be called by name.
        self.assertEqual(self.s.value(site, "callExt", "Unlisted"), 1)

    def test_callbacks_become_events(self):
        site = self.probe()
        self.s.take_events()
        self.s.send({"type": 2, "cls_id": site, "method": "callExt", "params": ["Callbacks"], "query_id": 10})
        reply = self.s.reply()
        self.assertEqual(reply["retVal"], "read=1;error=0;depth=1>7")  # REF from ReadValue
        events = self.s.take_events()
        self.assertEqual([(e["method"], e["params"]) for e in events], [
            ("addError", [65535, "src", "descr", -1]),
            ("writeValue", ["key", "value"]),
            ("readValue", ["key", None]),
            ("registerProfileAs", ["profile"]),
            ("setStatusLine", ["status"]),
            ("resetStatusLine", []),
        ])
        self.assertEqual([e["query_id"] for e in events], list(range(11, 17)))
        self.assertTrue(all(e["cls_id"] == site for e in events))
        # The counter goes on from the query id of the last message: 20 + 7th event.
        self.s.send({"type": 2, "cls_id": site, "method": "callExt", "params": ["Callbacks"], "query_id": 20})
        self.s.reply()
        self.assertEqual(self.s.take_events()[0]["query_id"], 27)

    def test_events_from_the_add_in_thread_interleave_with_replies(self):
        site = self.probe()
        count = 3000
        # A constant query id keeps the events' query ids consecutive.
        msg = {"type": 2, "cls_id": site, "method": "callExt", "query_id": 500}
        self.s.request(dict(msg, params=["StartEvents", count, "t"]))
        replies = []
        for i in range(40):
            replies.append(self.s.request(dict(msg, params=["Add", i, 1, 0]))["retVal"])
        big = self.s.request(dict(msg, params=["Big", 1200000]))  # chunked while events flow
        self.assertEqual(len(big["retVal"]), 1200000)
        done = self.s.request(dict(msg, params=["WaitEvents"]))
        self.assertEqual(replies, [i + 1 for i in range(40)])
        self.assertEqual(done["retVal"], count)
        events = [e for e in self.s.take_events() if e["method"] == "externalEvent"]
        self.assertEqual([e["params"] for e in events], [["TestProbe", "tick", "t:%d" % i] for i in range(count)])
        ids = [e["query_id"] for e in events]
        self.assertEqual(ids, list(range(ids[0], ids[0] + count)))

    def test_long_replies_are_chunked(self):
        site = self.probe()
        for n, quotes in ((1048000, False), (2500000, False), (700000, True)):
            with self.subTest(n=n, quotes=quotes):
                self.s.query += 1
                self.s.send({"type": 2, "cls_id": site, "method": "callExt", "params": ["Big", n, quotes],
                             "query_id": self.s.query})
                r = self.s.reply()
                self.assertEqual(r["retVal"], ('"' * n) if quotes else ("abcdefghijklmnopqrstuvwxyz" * n)[:n])
                chunks = getattr(self.s.host, "chunks", [])
                if n > 1048566 or quotes:
                    self.assertGreaterEqual(len(chunks), 2)
                    self.assertTrue(all(c["query_id"] == self.s.query for c in chunks))
                    self.assertTrue(all(len(json.dumps(c)) < 1048576 + 64 for c in chunks))
                self.s.host.chunks = []


class Chunking(AddInTest):
    def echo_on(self, site):
        def echo(payload):
            self.s.query += 1
            self.s.send({"type": 2, "cls_id": site, "method": "callExt", "params": ["Echo", payload],
                         "query_id": self.s.query})
            return reply_sweep.read_reply(self.s.host)
        return echo

    def expect_echo(self, reply, payload):
        self.assertTrue((reply["retVal"], reply["params"]) == (payload, ["Echo", payload]), "the reply is not the echo")

    def test_sizes_around_the_limit_rejoin_once(self):
        reply_sweep.sweep(self, self.echo_on(self.probe()), self.expect_echo, piece=1038336)

    def test_uneven_escaping_is_chunked_once(self):
        reply_sweep.uneven(self, self.echo_on(self.probe()), self.expect_echo)


class Lifetime(AddInTest):
    def test_done_release_and_shutdown(self):
        site = self.probe()
        self.assertIsNone(self.s.value(site, "done"))
        r = self.s.call(site, "callExt", "Echo", 1)
        self.assertEqual(r["error_descr"], "Add-in object does not exist")
        self.assertEqual(self.s.site(PROBE)["cls_id"], site + 2)  # a new object for a new request
        # Release the site: its id then reaches the service, which has no such method.
        self.s.send({"type": 10, "cls_id": site})
        r = self.s.call(site, "callExt", "Echo", 1)
        self.assertEqual((r["type"], r["cls_id"], r["error_descr"]), (11, 0, "Method not found: callExt"))
        # A site released through the service.
        other = self.s.site(PROBE)["cls_id"]
        self.assertIsNone(self.s.value(0, "releaseObject", {"cls_id": other}))
        self.s.send({"type": 12})
        self.assertEqual(self.s.host.proc.wait(60), 0)

    def test_end_of_input_while_events_run(self):
        site = self.probe()
        self.s.value(site, "callExt", "StartEvents", 200, "x")
        self.assertEqual(self.s.host.wait(), 0)

    def test_an_add_in_thread_that_never_ends_delays_the_exit_a_bounded_time(self):
        # StartEvents with a negative count starts a thread that Done cannot end.
        for ending in ("shutdown", "end of input"):
            with self.subTest(ending=ending):
                s = ahnm.Session(HOST, env=dict(self.env))
                self.addCleanup(s.close)
                s.start()
                site = s.site(PROBE)["cls_id"]
                s.value(site, "callExt", "StartEvents", -1, "")
                started = time.monotonic()
                if ending == "shutdown":
                    s.send({"type": 12})
                self.assertEqual(s.host.wait(60), 0)
                took = time.monotonic() - started
                self.assertGreater(took, 4)  # the add-in had its grace time
                self.assertLess(took, 30)


class Locale(unittest.TestCase):
    def test_locale_and_language_reach_the_add_in(self):
        cases = [
            ({"LANG": "de_DE.UTF-8"}, "locale=(none);language=", "locale=(none);language=ru"),
            ({"LANG": "de_DE.UTF-8", "TESTADDIN_CAPABILITY": "2"}, "locale=de_DE.UTF-8;language=(none)",
             "locale=ru_RU.UTF-8;language=(none)"),
            ({"TESTADDIN_CAPABILITY": "-1"}, "locale=(none);language=(none)", "locale=(none);language=(none)"),
        ]
        for env, at_load, after in cases:
            with self.subTest(env=env):
                s = ahnm.Session(HOST, env=env)
                try:
                    s.start()
                    first = s.site(PROBE)["cls_id"]
                    self.assertEqual(s.value(first, "getPropertyValue", "Locale"), at_load)
                    self.assertIsNone(s.value(0, "setLocale", "ru_RU.UTF-8"))
                    second = s.site(PROBE)["cls_id"]
                    self.assertEqual(s.value(second, "getPropertyValue", "Locale"), after)
                    self.assertEqual(s.value(first, "getPropertyValue", "Locale"), at_load)
                finally:
                    s.close()


if __name__ == "__main__":
    ahnm.nm.main()

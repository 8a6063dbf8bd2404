"""libmarten through martenhost run as an ordinary user (uid 1000), as a browser runs it: every
method that writes a file a page names (the request file, the exported key, the component's log)
with every other name of a folder libraries load from, and a listed folder not made yet, is refused
and leaves that folder as it was. And the modules a page names load where they lie: a vendor's
module finds its own plugin and folder, a vendor's default name is looked for in code folders, and
a module that cannot be linked is an error the page sees, never the host's end."""
import json
import os
import shutil
import subprocess
import unittest

import ahnm
import marten_pki
from marten_pki import INTERMEDIATE_X500, SERIALS, spaced

USER = 1000
PKI = None
PKI_DIR = None
REQUEST = "CertAttrs:{<2.5.4.3=Запрос>}\r\ndwKeyUsage:{128}\r\n"
KEY_REFUSED = "Ошибка при открытии файла ключа."
REQUEST_REFUSED = "Дополнительный криптографический функционал : Ошибка доступа к файлу"
LOG_REFUSED = "a page-named file is never written into a folder libraries are loaded from"


def setUpModule():
    global PKI, PKI_DIR
    PKI_DIR = ahnm.nm.workdir("marten-pki-")
    PKI = marten_pki.Pki(PKI_DIR)


def tearDownModule():
    shutil.rmtree(PKI_DIR, True)


class LibraryPaths(unittest.TestCase):
    def setUp(self):
        self.work = ahnm.nm.workdir("marten-library-paths-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        w = self.work
        listed = ahnm.nm.library_folder_names(self, w)
        home = PKI.copy_home(w)
        subprocess.run(["chown", "-R", "%d:%d" % (USER, USER), w], check=True)
        self.m = marten_pki.MartenSession(self, home, env=listed, user=USER)
        r = self.m.bind(80)
        self.assertEqual(r["type"], 3, r)
        self.m.ext("CreateContainer", "request", 0)

    # Each writer writes to `out` and says whether it was refused with its own refusal.

    def export_key(self, out):
        r = self.m.call("ExportKey", spaced(SERIALS["2012-256"]), INTERMEDIATE_X500, out, 0)
        self.assertEqual(r["type"], 3, r)
        return self.refused_with(self.m.errors(), KEY_REFUSED)

    @staticmethod
    def refused_with(errors, text):
        """One error line: the method's own text, then the writer's reason when it has one (a file
        kept as the user would have to agree to lose it has none)."""
        return len(errors) == 1 and (errors[0] == text or errors[0].startswith(text + " "))

    def request(self, out):
        r = self.m.call("CreateRequestCertificate", REQUEST, "request", out, 0)
        refused = self.refused_with(self.m.errors(), REQUEST_REFUSED)
        self.assertEqual(r["type"], 11 if refused else 3, r)
        return refused

    def set_log(self, out):
        self.assertEqual(self.m.call("SetLog", out)["type"], 3)
        errors = self.m.errors()
        # A call that logs a line, were the log taken.
        self.m.call("PKCS11GetTokenInfo", "rutoken:x")
        self.m.errors()
        self.m.call("SetLog", "")
        return len(errors) == 1 and LOG_REFUSED in errors[0]

    def test_every_path_form_through_every_writing_method_is_refused(self):
        w = self.work
        libs_before = ahnm.nm.tree_state(self.libs)
        proc_root = "/proc/self/root" + os.path.realpath(self.libs)
        forms = [
            ("a link, then a missing folder", lambda name: os.path.join(w, "to-libs", "newsub", name)),
            ("/proc/self/root", lambda name: os.path.join(proc_root, name)),
            ("a listed folder not made yet", lambda name: self.later),
            ("below a listed folder not made yet", lambda name: os.path.join(self.later, name)),
            ("a folder on the way to one not made yet", lambda name: os.path.join(w, "later")),
            ("a listed folder not made yet, in a folder there", lambda name: self.absent),
        ]
        for writer, write in [("ExportKey", self.export_key), ("CreateRequestCertificate", self.request),
                              ("SetLog", self.set_log)]:
            for form, out in forms:
                with self.subTest(writer=writer, form=form):
                    self.assertTrue(write(out(writer + ".so")))
                    self.assertEqual(ahnm.nm.tree_state(self.libs), libs_before)
        self.assertFalse(os.path.lexists(os.path.join(w, "later")))
        self.assertFalse(os.path.lexists(self.absent))
        # A second name of a library: not a key nor a request, so never replaced; not the
        # component's own log, so never appended to.
        hard = os.path.join(w, "hard.so")
        self.assertTrue(self.export_key(hard))
        self.assertTrue(self.request(hard))
        self.set_log(hard)
        self.assertEqual(ahnm.nm.tree_state(self.libs), libs_before)
        # ".." after a link: the log takes it as the system does, and refuses; the key and the
        # request read it as text, as their questions name the file, and write beside the link.
        self.assertTrue(self.set_log(os.path.join(w, "to-below", "..", "log.so")))
        self.assertFalse(self.export_key(os.path.join(w, "to-below", "..", "key.so")))
        self.assertFalse(self.request(os.path.join(w, "to-below", "..", "request.so")))
        self.assertEqual(ahnm.nm.tree_state(self.libs), libs_before)
        self.assertEqual(sorted(n for n in os.listdir(w) if n.endswith(".so")), ["hard.so", "key.so", "request.so"])
        self.assertEqual(os.stat(os.path.join(w, "key.so")).st_uid, USER)


VENDOR_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef NEEDS_DEP
void dep_needed(void);
#endif
static void note(const char* line) {
    const char* m = getenv("LOADER_FIXTURE_MARKER");
    FILE* f = m ? fopen(m, "a") : NULL;
    if (f) { fprintf(f, "%s\n", line); fclose(f); }
}
/* A module as a vendor ships one: when it is loaded it opens its plugin at $ORIGIN/../plugins,
   found through its own file. It has none of the entry points, so nothing more is asked of it. */
__attribute__((constructor)) static void loaded(void) {
#ifdef NEEDS_DEP
    dep_needed();
#endif
    Dl_info info;
    char folder[4096], line[4200];
    if (!dladdr((void*)&loaded, &info) || !info.dli_fname) return;
    snprintf(folder, sizeof folder, "%s", info.dli_fname);
    *strrchr(folder, '/') = 0;
    snprintf(line, sizeof line, "folder %s", folder);
    note(line);
    snprintf(line, sizeof line, "%s/../plugins/libplugin.so", folder);
    if (!dlopen(line, RTLD_NOW)) note("no plugin");
}
#ifdef DEFINES_DEP
void dep_needed(void) {}
#endif
"""


class ModulesLoadedWhereTheyLie(unittest.TestCase):
    """martenhost (as the test's user) with PKCS#11 modules built here as vendors build theirs."""

    def setUp(self):
        self.work = os.path.realpath(ahnm.nm.workdir("marten-modules-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        self.marker = os.path.join(self.work, "marker")
        self.source = os.path.join(self.work, "module.c")
        with open(self.source, "w") as f:
            f.write(VENDOR_SOURCE)

    def build(self, out, *options):
        os.makedirs(os.path.dirname(out), 0o755, exist_ok=True)
        subprocess.run([os.environ.get("TEST_C_COMPILER", "gcc"), "-shared", "-fPIC", "-o", out, self.source,
                        "-ldl"] + list(options), check=True)
        os.chmod(out, 0o644)
        return out

    def session(self, env):
        s = ahnm.Session("martenhost", env=dict(env, LOADER_FIXTURE_MARKER=self.marker, TMPDIR=self.work,
                                                 SOFTTOKEN_HOME=os.path.join(self.work, "token-home")))
        self.addCleanup(s.close)
        s.request({"type": 0})
        s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        site = s.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]
        return s, site

    def init(self, s, site, path):
        value = s.value(site, "callExt", "PKCS11Init", json.dumps({"type": "rutoken", "pkcs11_library_path": path}))
        errors = s.value(site, "getPropertyValue", "ErrorList")
        return value, ("" if errors == {} else errors)

    def ran(self):
        if not os.path.exists(self.marker):
            return []
        with open(self.marker) as f:
            return f.read().splitlines()

    def test_a_vendors_module_finds_its_own_plugin_beside_it(self):
        vendor = os.path.join(self.work, "vendor")
        module = self.build(os.path.join(vendor, "lib", "libvendor.so"))
        os.makedirs(os.path.join(vendor, "plugins"))
        shutil.copy(os.environ["LOADER_FIXTURE_ACCEPTED"], os.path.join(vendor, "plugins", "libplugin.so"))
        # Where a page could once have had a host put a plugin: the folder above the private folders
        # libraries were loaded through.
        area = "/tmp/tandril-loader-%d" % os.geteuid()
        planted = os.path.join(area, "plugins")
        if not os.path.lexists(area):
            os.mkdir(area, 0o700)
        if os.path.isdir(area) and not os.path.lexists(planted):
            os.mkdir(planted, 0o700)
            self.addCleanup(shutil.rmtree, planted, True)
            shutil.copy(os.environ["LOADER_FIXTURE_REFUSED"], os.path.join(planted, "libplugin.so"))
        s, site = self.session(ahnm.nm.library_dirs(vendor))
        value, errors = self.init(s, site, module)
        self.assertEqual(value, {})
        self.assertIn("[token:10102]", errors)
        self.assertEqual(self.ran(), ["folder " + os.path.join(vendor, "lib"), "accepted"])

    def test_a_plugin_outside_the_listed_folder_is_refused_by_the_dynamic_loaders_judge(self):
        # The vendor is listed by its lib folder alone: the plugin its module opens by itself at
        # $ORIGIN/../plugins lies outside every code folder, where a page could have had it put.
        vendor = os.path.join(self.work, "vendor")
        module = self.build(os.path.join(vendor, "lib", "libvendor.so"))
        plugins = os.path.join(vendor, "plugins")
        os.makedirs(plugins)
        shutil.copy(os.environ["LOADER_FIXTURE_ACCEPTED"], os.path.join(plugins, "libplugin.so"))
        s, site = self.session(ahnm.nm.library_dirs(os.path.join(vendor, "lib")))
        self.assertEqual(self.init(s, site, module), ({}, "[token:10102] Бэкенд не инициализирован :\n"))
        self.assertEqual(self.ran(), ["folder " + os.path.join(vendor, "lib"), "no plugin"])
        told = s.host.stderr_at_exit().decode("utf-8", "replace")
        opened = os.path.join(vendor, "lib", "..", "plugins", "libplugin.so")
        self.assertIn("kept from loading %s (%s)" % (opened, os.path.join(plugins, "libplugin.so")), told)
        self.assertIn("list its folder (%s) in TANDRIL_LIBRARY_DIRS" % plugins, told)
        # Listed by its top folder, the same vendor's plugin loads.
        os.unlink(self.marker)
        s, site = self.session(ahnm.nm.library_dirs(vendor))
        self.init(s, site, module)
        self.assertEqual(self.ran(), ["folder " + os.path.join(vendor, "lib"), "accepted"])

    def test_a_module_whose_dependency_lacks_a_symbol_is_an_error_and_the_host_goes_on(self):
        listed = os.path.join(self.work, "listed")
        # Linked against a build that has the symbol; beside it lies one that has not.
        self.build(os.path.join(self.work, "build", "libdepsym.so"), "-DDEFINES_DEP", "-Wl,-soname,libdepsym.so")
        self.build(os.path.join(listed, "libdepsym.so"), "-Wl,-soname,libdepsym.so")
        module = self.build(os.path.join(listed, "libmodule.so"), "-DNEEDS_DEP", "-L" + os.path.join(self.work, "build"),
                            "-ldepsym", "-Wl,--enable-new-dtags,-rpath,$ORIGIN")
        s, site = self.session(ahnm.nm.library_dirs(listed))
        value, errors = self.init(s, site, module)
        self.assertEqual(value, {})
        self.assertIn("[token:10102]", errors)
        self.assertEqual(self.ran(), [])
        # The host answers the next call.
        self.assertEqual(s.value(site, "callExt", "PKCS11GetSupportedBackends"), "jacarta;rutoken")

    def test_a_vendors_default_name_is_found_in_an_ld_library_path_folder(self):
        searched = os.path.join(self.work, "searched")
        os.makedirs(searched)
        shutil.copy(os.path.join(os.environ["SOFTTOKEN_DIR"], "librtpkcs11ecp.so"), searched)
        s, site = self.session({"LD_LIBRARY_PATH": searched})
        self.assertEqual(self.init(s, site, "librtpkcs11ecp.so"), (True, ""))


if __name__ == "__main__":
    ahnm.nm.main()

"""The component's CreateContainer through martenhost and the real libmarten.so, with the stand-in
provider named by CreateCryptoManager: the provider's container name comes back, the container
holds an exchange key, and a second creation is reported in ErrorList."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "tests", "addinhost"))
import ahnm  # noqa: E402

SOFTCSP = os.environ["SOFTCSP_DIR"]
PREFIX = "Дополнительный криптографический функционал : "


class CreateContainer(unittest.TestCase):
    def setUp(self):
        self.tmp = ahnm.nm.workdir("certreq-martenhost-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = {"TMPDIR": self.tmp, "SOFTCSP_HOME": os.path.join(self.tmp, "home")}
        self.s = ahnm.Session("martenhost", env=self.env)
        self.addCleanup(self.s.close)
        self.s.request({"type": 0})
        self.s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        self.site = self.s.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]

    def ext(self, *params):
        return self.s.value(self.site, "callExt", *params)

    def failing(self, *params):
        r = self.s.call(self.site, "callExt", *params)
        self.assertEqual(r["type"], 11)
        return r["error_descr"]

    def containers(self, provider_type):
        env = dict(os.environ, **self.env)
        out = subprocess.run([os.path.join(SOFTCSP, "softcsp-tool"), "containers", "--type",
                              str(provider_type)], env=env, check=True, capture_output=True, text=True)
        return out.stdout.splitlines()

    def test_container_created_through_the_provider(self):
        provider = os.path.join(SOFTCSP, "libcapi20.so")
        self.assertIsNone(self.s.value(self.site, "setPropertyValue", "CryptoProviderPath", provider))
        self.ext("CreateCryptoManager", "", provider, 80)
        self.assertEqual(self.ext("CreateContainer", "Контейнер e2e", 0), "\\\\.\\HDIMAGE\\Контейнер e2e")
        self.assertEqual(self.containers(80), ["Контейнер e2e"])
        self.assertEqual(self.ext("CreateContainer", "second", 65536), "\\\\.\\HDIMAGE\\second")
        self.assertEqual(sorted(self.containers(80)), ["second", "Контейнер e2e"])

        # A second creation of the same name: the call fails and ErrorList names the code.
        self.assertEqual(self.failing("CreateContainer", "second", 0), "Failed calling method")
        self.assertEqual(self.s.value(self.site, "getPropertyValue", "ErrorList"),
                         PREFIX + "Контейнер уже существует\n")
        # A type the installed provider does not offer.
        self.ext("CreateCryptoManager", "", provider, 24)
        self.assertEqual(self.failing("CreateContainer", "third", 0), "Failed calling method")
        self.assertEqual(self.s.value(self.site, "getPropertyValue", "ErrorList"),
                         PREFIX + "ГОСТ не поддерживается\n")
        self.assertEqual(sorted(self.containers(80)), ["second", "Контейнер e2e"])

    def test_a_name_holding_a_nul_is_refused_whole(self):
        provider = os.path.join(SOFTCSP, "libcapi20.so")
        self.assertIsNone(self.s.value(self.site, "setPropertyValue", "CryptoProviderPath", provider))
        self.ext("CreateCryptoManager", "", provider, 80)
        self.assertEqual(self.failing("CreateContainer", "user\u0000-second", 0), "Failed calling method")
        self.assertEqual(self.containers(80), [])
        # A request whose file name holds one writes nothing under the name's first part.
        out = os.path.join(self.tmp, "req.pem")
        self.assertEqual(self.ext("CreateContainer", "holder", 0), "\\\\.\\HDIMAGE\\holder")
        self.assertEqual(self.failing("CreateRequestCertificate", "CertAttrs:{<2.5.4.3=x>}\ndwKeyUsage:{128}",
                                      "holder", out + "\u0000.sh", 0), "Failed calling method")
        self.assertFalse(os.path.exists(out))

    def test_public_key_of_a_request_text(self):
        self.assertIsNone(self.s.value(self.site, "setPropertyValue", "CryptoProviderPath",
                                       os.path.join(SOFTCSP, "libcapi20.so")))
        key, csr, pub = (os.path.join(self.tmp, n) for n in ("k.pem", "r.csr", "pub.der"))
        subprocess.run(["openssl", "req", "-new", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt",
                        "paramset:A", "-nodes", "-keyout", key, "-subj", "/CN=request", "-out", csr],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-engine", "gost", "-in", key, "-pubout", "-outform", "DER",
                        "-out", pub], check=True, capture_output=True)
        with open(pub, "rb") as f:
            spki = f.read()
        # A 256-bit GOST key: the bit string's last 66 bytes are the OCTET STRING of the key.
        expected = spki[-66:].hex().upper()
        with open(csr) as f:
            text = f.read()
        # The host's temporary folder in the test's own, and below a hidden folder of the home
        # (where pages never reach): the request is the component's own business either way.
        home = os.path.join(self.tmp, "home-of-user")
        hidden_tmp = os.path.join(home, ".cache", "tmp")
        os.makedirs(hidden_tmp)
        hidden = ahnm.Session("martenhost", env=dict(self.env, HOME=home, TMPDIR=hidden_tmp))
        self.addCleanup(hidden.close)
        hidden.request({"type": 0})
        hidden.value(0, "loadAddIn", "AddIn.Crypto", "list")
        hidden_site = hidden.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]
        self.assertIsNone(hidden.value(hidden_site, "setPropertyValue", "CryptoProviderPath",
                                       os.path.join(SOFTCSP, "libcapi20.so")))
        for session, site in ((self.s, self.site), (hidden, hidden_site)):
            with self.subTest(tmpdir=hidden_tmp if session is hidden else self.tmp):
                self.assertEqual(session.value(site, "callExt", "GetPublicKey", text), expected)
                self.assertEqual(session.value(site, "getPropertyValue", "ErrorList"), {})
                # Nothing is left in the component's folder.
                self.assertEqual(os.listdir(session.value(site, "callExt", "GetTempFolder")), [])
                # Not a request: no result, nothing recorded.
                r = session.call(site, "callExt", "GetPublicKey", "not a request")
                self.assertEqual(r["type"], 11)
                self.assertEqual(session.value(site, "getPropertyValue", "ErrorList"), {})

    def test_issued_certificate_bound_to_container_and_store(self):
        provider = os.path.join(SOFTCSP, "libcapi20.so")
        tool = os.path.join(SOFTCSP, "softcsp-tool")
        env = dict(os.environ, **self.env)

        def run(*argv):
            subprocess.run(list(argv), env=env, check=True, capture_output=True)

        p = lambda name: os.path.join(self.tmp, name)  # noqa: E731
        run("openssl", "req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A",
            "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-subj", "/CN=Test CA", "-days", "30")
        for name in ("holder", "other"):
            run("openssl", "genpkey", "-engine", "gost", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A",
                "-out", p(name + ".key"))
            run("openssl", "pkey", "-engine", "gost", "-in", p(name + ".key"), "-pubout", "-out", p(name + ".pub"))
            run("openssl", "x509", "-new", "-engine", "gost", "-force_pubkey", p(name + ".pub"), "-subj",
                "/CN=" + name, "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-days", "30", "-out", p(name + ".pem"))
        run(tool, "container", "--name", "holder", "--key", p("holder.key"), "--type", "80", "--spec", "exchange")

        self.assertIsNone(self.s.value(self.site, "setPropertyValue", "CryptoProviderPath", provider))
        self.ext("CreateCryptoManager", "", provider, 80)
        r = self.s.call(self.site, "callExt", "BindCertToContainerAndSystemStore", p("other.pem"), "holder", 0)
        self.assertEqual(r["type"], 11)
        self.assertEqual(self.s.value(self.site, "getPropertyValue", "ErrorList"),
                         PREFIX + "Сертификат не соответствует ключевой паре\n")
        self.assertIs(self.ext("BindCertToContainerAndSystemStore", p("holder.pem"), "holder", 0), True)
        listed = subprocess.run([tool, "list", "--store", "MY"], env=env, check=True, capture_output=True,
                                text=True).stdout.splitlines()
        self.assertEqual(len(listed), 1)
        self.assertTrue(listed[0].endswith("CN=holder\tkey"), listed[0])

    def test_request_from_a_description(self):
        provider = os.path.join(SOFTCSP, "libcapi20.so")
        self.assertIsNone(self.s.value(self.site, "setPropertyValue", "CryptoProviderPath", provider))
        self.ext("CreateCryptoManager", "", provider, 80)
        self.ext("CreateContainer", "request", 0)
        out = os.path.join(self.tmp, "запрос.req")
        description = ("CertAttrs:{<2.5.4.3=Иван Петров>,<2.5.4.6=RU>}\r\ndwKeyUsage:{240}\r\n"
                       "CertEnhKeyUsage:{1.3.6.1.5.5.7.3.2}\r\nSignTool:{Средство}\r\n")
        self.assertIs(self.ext("CreateRequestCertificate", description, "request", out, 0), True)
        verify = subprocess.run(["openssl", "req", "-engine", "gost", "-in", out, "-verify", "-noout",
                                 "-subject", "-nameopt", "utf8"], capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stderr)
        self.assertIn("verify OK", verify.stdout + verify.stderr)
        self.assertIn("CN=Иван Петров", verify.stdout.replace(" = ", "="))
        with open(out, "rb") as f:
            text = f.read().decode()
        self.assertTrue(text.startswith("-----BEGIN NEW CERTIFICATE REQUEST-----\r\n"))
        pub = os.path.join(self.tmp, "pub.der")
        subprocess.run(["openssl", "req", "-engine", "gost", "-in", out, "-pubkey", "-noout", "-out", pub + ".pem"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-engine", "gost", "-pubin", "-in", pub + ".pem", "-outform", "DER",
                        "-out", pub], check=True, capture_output=True)
        with open(pub, "rb") as f:
            expected = f.read()[-66:].hex().upper()
        self.assertEqual(self.ext("GetPublicKey", text), expected)
        # A test CA issues the certificate from the request; it is bound to the container and "My".
        ca_key, ca, cert = (os.path.join(self.tmp, n) for n in ("ca.key", "ca.pem", "issued.pem"))
        subprocess.run(["openssl", "req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt",
                        "paramset:A", "-nodes", "-keyout", ca_key, "-out", ca, "-subj", "/CN=Test CA", "-days", "30"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-engine", "gost", "-in", out, "-CA", ca, "-CAkey", ca_key,
                        "-days", "30", "-out", cert], check=True, capture_output=True)
        self.assertIs(self.ext("BindCertToContainerAndSystemStore", cert, "request", 0), True)
        env = dict(os.environ, **self.env)
        listed = subprocess.run([os.path.join(SOFTCSP, "softcsp-tool"), "list", "--store", "MY"], env=env,
                                check=True, capture_output=True, text=True).stdout.splitlines()
        self.assertEqual(len(listed), 1)
        self.assertTrue(listed[0].endswith("\tkey"), listed[0])
        # A description without a subject: the library's code in ErrorList.
        r = self.s.call(self.site, "callExt", "CreateRequestCertificate", "dwKeyUsage:{240}", "request", out, 0)
        self.assertEqual(r["type"], 11)
        self.assertEqual(self.s.value(self.site, "getPropertyValue", "ErrorList"),
                         PREFIX + "Неправильное использование параметров\n")


class RequestFileReplacement(unittest.TestCase):
    """CreateRequestCertificate writes a new file, or replaces an earlier request only after the user
    says yes in the host's message box (answered under Xvfb); other files are never touched."""

    DESCRIPTION = "CertAttrs:{<2.5.4.3=%s>}\r\ndwKeyUsage:{128}\r\n"

    def setUp(self):
        self.x = ahnm.nm.Xvfb("1024x768x24").__enter__()
        self.addCleanup(self.x.__exit__, None, None, None)
        self.tmp = ahnm.nm.workdir("certreq-replace-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        env = {"TMPDIR": self.tmp, "SOFTCSP_HOME": os.path.join(self.tmp, "home")}
        self.s = ahnm.Session("martenhost", env=env, display=self.x.display)
        self.addCleanup(self.s.close)
        self.s.request({"type": 0})
        self.s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        self.site = self.s.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]
        provider = os.path.join(SOFTCSP, "libcapi20.so")
        self.assertIsNone(self.s.value(self.site, "setPropertyValue", "CryptoProviderPath", provider))
        self.s.value(self.site, "callExt", "CreateCryptoManager", "", provider, 80)
        self.s.value(self.site, "callExt", "CreateContainer", "request", 0)
        self.out = os.path.join(self.tmp, "request.pem")

    def request(self, name, path):
        return self.s.call(self.site, "callExt", "CreateRequestCertificate", self.DESCRIPTION % name, "request",
                           path, 0, timeout=90)

    def subject(self):
        r = subprocess.run(["openssl", "req", "-engine", "gost", "-in", self.out, "-verify", "-noout", "-subject",
                            "-nameopt", "utf8,sep_multiline,lname"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def answering(self, name, keys):
        """The request over the existing file, the question answered with `keys`; the question's text."""
        return ahnm.nm.answered_call(self, lambda: self.request(name, self.out),
                                     lambda: ahnm.nm.answer_window(self, self.x.display, "martenhost", keys, 60), 90)

    def test_replaced_only_after_a_yes(self):
        r = self.request("first", self.out)
        self.assertEqual((r["type"], r.get("retVal")), (3, True), r)
        self.assertIn("commonName=first", self.subject())

        r = self.answering("refused", "alt+n")
        self.assertEqual(r["type"], 11, r)
        self.assertEqual(self.s.value(self.site, "getPropertyValue", "ErrorList"),
                         PREFIX + "Ошибка доступа к файлу\n")
        self.assertIn("commonName=first", self.subject())

        r = self.answering("second", "alt+y")
        self.assertEqual((r["type"], r.get("retVal")), (3, True), r)
        self.assertIn("commonName=second", self.subject())

    def test_other_files_are_never_replaced_nor_asked_about(self):
        profile = os.path.join(self.tmp, ".profile")
        with open(profile, "w") as f:
            f.write("export PATH=/usr/bin\n")
        r = self.request("x", profile)  # no window may appear: the call must come back by itself
        self.assertEqual(r["type"], 11, r)
        # The code's own text first, then the writer's reason, which names the file.
        errors = self.s.value(self.site, "getPropertyValue", "ErrorList")
        self.assertTrue(errors.startswith(PREFIX + "Ошибка доступа к файлу"), errors)
        self.assertIn(profile, errors)
        with open(profile) as f:
            self.assertEqual(f.read(), "export PATH=/usr/bin\n")


if __name__ == "__main__":
    ahnm.nm.main()

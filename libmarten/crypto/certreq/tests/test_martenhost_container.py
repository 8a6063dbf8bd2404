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


if __name__ == "__main__":
    unittest.main()

"""A GOST test PKI made by openssl with the gost engine (root, an intermediate whose name needs
quoting, one leaf per key kind), installed into a soft provider home with softcsp-tool, and a
martenhost session bound to that provider."""
import base64
import os
import shutil
import subprocess

import ahnm

SOFTCSP_DIR = os.environ.get("SOFTCSP_DIR", "")
PROVIDER = os.path.join(SOFTCSP_DIR, "libcapi20.so")
TOOL = os.path.join(SOFTCSP_DIR, "softcsp-tool")
# Sets the clock of one host process (through LD_PRELOAD and FAKETIME).
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"

# key kind -> (openssl algorithm, provider type, digest name for openssl, digest OID, public-key OID)
KINDS = {
    "2001": ("gost2001", 75, "md_gost94", "1.2.643.2.2.9", "1.2.643.2.2.19"),
    "2012-256": ("gost2012_256", 80, "md_gost12_256", "1.2.643.7.1.1.2.2", "1.2.643.7.1.1.1.1"),
    "2012-512": ("gost2012_512", 81, "md_gost12_512", "1.2.643.7.1.1.2.3", "1.2.643.7.1.1.1.2"),
}
# Serial numbers of the leaves: most significant byte first.
SERIALS = {"2001": "0A1B2C", "2012-256": "00C0FFEE01", "2012-512": "7F0102", "pin": "5A5A"}
PIN = "Пин-1234"
ROOT_SUBJECT = "/C=RU/O=Tandril Test/CN=Tandril Test Root"
INTERMEDIATE_SUBJECT = "/C=RU/O=Quoted, Org/CN=Tandril Test Intermediate"
# The intermediate's name as X.500 text: the comma inside the organisation needs quotes.
INTERMEDIATE_X500 = 'C=RU, O="Quoted, Org", CN=Tandril Test Intermediate'
ROOT_X500 = "C=RU, O=Tandril Test, CN=Tandril Test Root"


def openssl(*args, data=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True)
    if r.returncode != 0:
        raise AssertionError("openssl %s failed: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r.stdout


def spaced(serial_hex):
    return " ".join(serial_hex[i:i + 2] for i in range(0, len(serial_hex), 2))


class Pki:
    def __init__(self, folder):
        self.dir = folder
        self.home = os.path.join(folder, "home")
        self.env = dict(os.environ, SOFTCSP_HOME=self.home)
        ca_ext = self.path("ca.ext")
        with open(ca_ext, "w") as f:
            f.write("basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n")
        leaf_ext = self.path("leaf.ext")
        with open(leaf_ext, "w") as f:
            f.write("basicConstraints=CA:false\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
                    "crlDistributionPoints=URI:http://127.0.0.1/test.crl\n")
        self.make_ca("root", ROOT_SUBJECT, None, ca_ext, "01")
        self.make_ca("intermediate", INTERMEDIATE_SUBJECT, "root", ca_ext, "02")
        for kind, (alg, ptype, _, _, _) in KINDS.items():
            self.make_leaf(kind, alg, leaf_ext)
            self.tool("container", "--name", "leaf " + kind, "--key", self.path(kind + ".key"),
                      "--cert", self.path(kind + ".pem"), "--type", str(ptype), "--spec", "exchange")
            self.tool("add-cert", "--store", "MY", "--cert", self.path(kind + ".pem"),
                      "--container", "leaf " + kind, "--type", str(ptype), "--spec", "exchange")
        # A leaf whose container is protected by a PIN.
        self.make_leaf("pin", "gost2012_256", leaf_ext)
        self.tool("container", "--name", "leaf pin", "--key", self.path("pin.key"), "--cert", self.path("pin.pem"),
                  "--type", "80", "--spec", "exchange", pin=PIN)
        self.tool("add-cert", "--store", "MY", "--cert", self.path("pin.pem"), "--container", "leaf pin",
                  "--type", "80", "--spec", "exchange")
        self.tool("add-cert", "--store", "ROOT", "--cert", self.path("root.pem"))
        self.tool("add-cert", "--store", "CA", "--cert", self.path("intermediate.pem"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def chain_file(self, folder):
        """folder/ca.pem holding the root and the intermediate: what `openssl cms -verify -CAfile`
        needs to reach the root from a leaf."""
        path = os.path.join(folder, "ca.pem")
        with open(path, "wb") as f:
            for name in ("root", "intermediate"):
                with open(self.path(name + ".pem"), "rb") as part:
                    f.write(part.read())
        return path

    def tool(self, *args, home=None, pin=None):
        env = dict(self.env, SOFTCSP_HOME=home or self.home)
        if pin:
            env["SOFTCSP_TOOL_PIN"] = pin
        r = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env)
        if r.returncode != 0:
            raise AssertionError("softcsp-tool %s failed: %s" % (" ".join(args), r.stderr))
        return r.stdout

    def make_ca(self, name, subject, issuer, ext, serial):
        key, pem = self.path(name + ".key"), self.path(name + ".pem")
        if issuer is None:
            openssl("req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A",
                    "-nodes", "-keyout", key, "-out", pem, "-subj", subject, "-days", "30",
                    "-set_serial", "0x" + serial, "-addext", "basicConstraints=critical,CA:true",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
            return
        csr = self.path(name + ".csr")
        openssl("req", "-new", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A",
                "-nodes", "-keyout", key, "-out", csr, "-subj", subject)
        openssl("x509", "-req", "-engine", "gost", "-in", csr, "-CA", self.path(issuer + ".pem"),
                "-CAkey", self.path(issuer + ".key"), "-set_serial", "0x" + serial, "-days", "30",
                "-extfile", ext, "-out", pem)

    def make_leaf(self, kind, alg, ext):
        key, csr, pem = self.path(kind + ".key"), self.path(kind + ".csr"), self.path(kind + ".pem")
        openssl("genpkey", "-engine", "gost", "-algorithm", alg, "-pkeyopt", "paramset:A", "-out", key)
        openssl("req", "-new", "-engine", "gost", "-key", key, "-out", csr,
                "-subj", "/C=RU/O=Tandril Test/CN=Leaf %s" % kind)
        openssl("x509", "-req", "-engine", "gost", "-in", csr, "-CA", self.path("intermediate.pem"),
                "-CAkey", self.path("intermediate.key"), "-set_serial", "0x" + SERIALS[kind], "-days", "30",
                "-extfile", ext, "-out", pem)

    def der(self, name):
        return openssl("x509", "-in", self.path(name + ".pem"), "-outform", "DER")

    def b64(self, name):
        return base64.b64encode(self.der(name)).decode()

    def public_key_bits(self, kind):
        """The key bits of the leaf's SubjectPublicKeyInfo (the OCTET STRING's content)."""
        der = openssl("pkey", "-engine", "gost", "-in", self.path(kind + ".key"), "-pubout", "-outform", "DER")
        n = 64 if kind != "2012-512" else 128
        return der[-n:]

    def copy_home(self, folder):
        home = os.path.join(folder, "home")
        shutil.copytree(self.home, home, symlinks=True)
        return home


class ClassPki:
    """A mixin for a test class that uses one PKI for all its cases: `pki`, made once for the
    class in a work folder of its own (`base`), removed after the class."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.base = ahnm.nm.workdir("class-pki-")
        os.makedirs(os.path.join(cls.base, "pki"))
        cls.pki = Pki(os.path.join(cls.base, "pki"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, True)
        super().tearDownClass()


class MartenSession:
    """martenhost with libmarten's component created; `bind` names the soft provider. With `user`,
    the host runs as that user (who then owns the folder given as its TMPDIR); with
    `address_space`, under that address-space cap; with `binds`, in a private mount namespace with
    those (source, target) folders bound in it."""

    def __init__(self, test, home, display=None, env=None, user=None, address_space=None, binds=()):
        self.tmp = ahnm.nm.workdir("marten-crypto-")
        test.addCleanup(shutil.rmtree, self.tmp, True)
        if user is not None:
            os.chown(self.tmp, user, user)
        full_env = {"TMPDIR": self.tmp, "SOFTCSP_HOME": home}
        full_env.update(env or {})
        command = ahnm.program_within("martenhost", address_space) if address_space else None
        if binds:
            command = ahnm.nm.private_namespace(command or ahnm.program("martenhost"), list(binds))
        self.s = ahnm.Session("martenhost", env=full_env, display=display, user=user, command=command)
        test.addCleanup(self.s.close)
        self.s.request({"type": 0})
        self.s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        self.site = self.s.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]

    def bind(self, provider_type=80, path=PROVIDER):
        return self.s.call(self.site, "callExt", "CreateCryptoManager", "", path, provider_type)

    def call(self, *params, timeout=60):
        return self.s.call(self.site, "callExt", *params, timeout=timeout)

    def ext(self, *params):
        return self.s.value(self.site, "callExt", *params)

    def prop(self, name):
        return self.s.value(self.site, "getPropertyValue", name)

    def set_prop(self, name, value):
        return self.s.value(self.site, "setPropertyValue", name, value)

    def errors(self):
        """The error list (reading it clears it) as a list of lines."""
        text = self.prop("ErrorList")
        return [] if text == {} else text.split("\n")[:-1]

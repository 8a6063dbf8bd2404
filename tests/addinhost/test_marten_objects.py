"""libmarten's certificate, message, provider and container JSON, the step-by-step enumerations and the
store methods, end to end through martenhost bound to the soft provider. The expected JSON is built
from the openssl-made fixtures (member order and indentation included) and compared as text."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import ahnm
from ahnm import blob
import marten_pki
from marten_pki import KINDS, SERIALS, INTERMEDIATE_X500, ROOT_X500, openssl

PKI = None
PKI_DIR = None
PROVIDER_NAMES = {75: "Crypto-Pro GOST R 34.10-2001 KC1 CSP", 80: "Crypto-Pro GOST R 34.10-2012 KC1 CSP",
                  81: "Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP"}
CRL_URL = "http://127.0.0.1/test.crl"
BASE64_ERROR = "Ошибка декодирования base64."


def setUpModule():
    global PKI, PKI_DIR
    PKI_DIR = ahnm.nm.workdir("marten-objects-pki-")
    PKI = marten_pki.Pki(PKI_DIR)


def tearDownModule():
    shutil.rmtree(PKI_DIR, True)


def text(value):
    return json.dumps(value, indent=4, ensure_ascii=False)


def capi_paths():
    """What the loader cache lists as unversioned capi libraries, read with the shell pipeline."""
    out = subprocess.run("ldconfig -p | grep capi | cut -d ' ' -f 4", shell=True, capture_output=True,
                         text=True).stdout
    return ":".join(line for line in out.split("\n")[:-1] if ".so." not in line)


def provider(ptype, name=None):
    if not ptype:
        return {"type": 0, "name": "", "path": "", "version": ""}
    return {"type": ptype, "name": PROVIDER_NAMES[ptype] if name is None else name, "path": capi_paths(),
            "version": "5.0"}


def certificate(name, container=None, ptype=0, subject=None, issuer=None, crls=None):
    """The component's JSON of a fixture certificate, from openssl's view of it."""
    pem = PKI.path(name + ".pem")
    serial = openssl("x509", "-in", pem, "-noout", "-serial").decode().strip().split("=")[1]
    if name in SERIALS:
        serial = SERIALS[name]
    key_alg = KINDS[name][4] if name in KINDS else "1.2.643.7.1.1.1.1"
    bits = PKI.public_key_bits(name) if name in KINDS else None
    # The key bit string holds the DER OCTET STRING of the key's bits.
    length = bytes([len(bits)]) if bits and len(bits) < 128 else b"\x81" + bytes([len(bits or b"")])
    public_key = base64.b64encode(b"\x04" + length + bits).decode() if bits else None
    return {"value": PKI.b64(name), "serial_number": serial, "public_key": public_key,
            "crls": [CRL_URL] if crls is None else crls, "container_name": container or "",
            "signature_algorithm": "1.2.643.7.1.1.3.2", "public_key_algorithm": key_alg,
            "issuer_name": issuer or INTERMEDIATE_X500,
            "subject_name": subject or "C=RU, O=Tandril Test, CN=Leaf %s" % name, "provider": provider(ptype)}


class Objects(unittest.TestCase):
    home = None

    def setUp(self):
        self.m = marten_pki.MartenSession(self, self.home or PKI.home)
        self.assertEqual(self.m.bind(80)["type"], 3)

    def failed(self, reply, message):
        self.assertEqual(reply["type"], 3, reply)
        self.assertIn(reply["retVal"], ({}, None), reply)
        self.assertEqual(self.m.errors(), [message])


class CertificateJson(Objects):
    def test_certificates_with_and_without_a_key(self):
        for kind, (_, ptype, _, _, _) in KINDS.items():
            with self.subTest(kind=kind):
                expected = certificate(kind, "leaf " + kind, ptype)
                self.assertEqual(self.m.ext("GetCertificateProperties", PKI.b64(kind)), text(expected))
                self.assertEqual(self.m.ext("GetCryptoProviderProperties", PKI.b64(kind)),
                                 text(provider(ptype)))
        # Not in "MY": no container and a cleared provider; no CRL distribution points.
        got = json.loads(self.m.ext("GetCertificateProperties", PKI.b64("intermediate")))
        self.assertEqual(got["container_name"], "")
        self.assertEqual(got["crls"], [])
        self.assertEqual(got["provider"], provider(0))
        self.assertEqual(got["subject_name"], INTERMEDIATE_X500)
        self.assertEqual(got["issuer_name"], ROOT_X500)
        # An empty text: every member empty.
        empty = json.loads(self.m.ext("GetCertificateProperties", ""))
        self.assertEqual(empty, {"value": "", "serial_number": "", "public_key": "", "crls": [],
                                 "container_name": "", "signature_algorithm": "", "public_key_algorithm": "",
                                 "issuer_name": "", "subject_name": "", "provider": provider(0)})
        self.assertEqual(self.m.errors(), [])

    def test_bad_certificate_texts(self):
        cert = PKI.b64("2012-256")
        for value in (cert[:64] + "\n" + cert[64:], " " + cert):
            with self.subTest(value=value[:10]):
                self.failed(self.m.call("GetCertificateProperties", value), BASE64_ERROR)
        self.failed(self.m.call("GetCertificateProperties", base64.b64encode(b"junk").decode()),
                    "Ошибка создания контекста сертификата.")

    def test_chain(self):
        chain = json.loads(self.m.ext("GetCertificateChain", PKI.b64("2012-512")))
        self.assertEqual(list(chain), ["Certificates"])
        self.assertEqual([c["value"] for c in chain["Certificates"]],
                         [PKI.b64("2012-512"), PKI.b64("intermediate"), PKI.b64("root")])
        self.assertEqual(chain["Certificates"][0], certificate("2012-512", "leaf 2012-512", 81))
        # A self-signed root: a one-element list.
        root = json.loads(self.m.ext("GetCertificateChain", PKI.b64("root")))
        self.assertEqual([c["subject_name"] for c in root["Certificates"]], [ROOT_X500])
        self.failed(self.m.call("GetCertificateChain", "AB$="), BASE64_ERROR)


class Messages(Objects):
    def test_signed_message_gives_its_signer(self):
        signed = self.m.ext("CMSSign", "abc", PKI.b64("2012-256"), "", 0, False, 0x11)
        self.assertEqual(self.m.ext("GetCertificateProperties", signed),
                         text(certificate("2012-256", "leaf 2012-256", 80)))
        # Without the certificates in the message there is no signer to describe.
        bare = self.m.ext("CMSSign", "abc", PKI.b64("2012-256"), "", 0, False, 0)
        self.assertIn(self.m.ext("GetCertificateProperties", bare), ("", {}))
        self.assertEqual(self.m.errors(), [])

    def test_signer_is_matched_by_issuer_and_serial(self):
        # A certificate of another issuer with the leaf's serial number, placed first among the
        # message's certificates: the signer described is the one that signed, as for openssl.
        folder = tempfile.mkdtemp(dir=self.m.tmp)
        other, data, signer = (os.path.join(folder, n) for n in ("other", "data", "signer.pem"))
        openssl("req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes",
                "-keyout", other + ".key", "-out", other + ".pem", "-subj", "/CN=F", "-days", "3",
                "-set_serial", "0x" + SERIALS["2012-256"])
        with open(data, "wb") as f:
            f.write(b"abc")
        signed = openssl("cms", "-sign", "-engine", "gost", "-binary", "-nodetach", "-outform", "DER", "-in", data,
                         "-signer", PKI.path("2012-256.pem"), "-inkey", PKI.path("2012-256.key"),
                         "-certfile", other + ".pem", "-md", "md_gost12_256")
        listed = openssl("pkcs7", "-inform", "DER", "-print_certs", data=signed).decode()
        self.assertLess(listed.index("subject=CN = F"), listed.index("CN = Leaf 2012-256"))
        with open(os.path.join(folder, "signed"), "wb") as f:
            f.write(signed)
        openssl("cms", "-verify", "-engine", "gost", "-inform", "DER", "-in", os.path.join(folder, "signed"),
                "-noverify", "-signer", signer, "-out", os.devnull)
        with open(signer) as f:
            self.assertEqual(base64.b64encode(openssl("x509", "-outform", "DER", data=f.read().encode())).decode(),
                             PKI.b64("2012-256"))
        self.assertEqual(self.m.ext("GetCertificateProperties", blob(signed)),
                         text(certificate("2012-256", "leaf 2012-256", 80)))
        self.assertEqual(self.m.errors(), [])

    def test_enveloped_message_lists_its_recipients(self):
        folder = tempfile.mkdtemp(dir=self.m.tmp)
        data = os.path.join(folder, "data")
        with open(data, "wb") as f:
            f.write(b"secret")
        enveloped = openssl("cms", "-encrypt", "-engine", "gost", "-binary", "-outform", "DER", "-in", data,
                            "-gost89", PKI.path("2012-256.pem"), PKI.path("2012-512.pem"))
        got = json.loads(self.m.ext("GetCertificateProperties", blob(enveloped)))
        self.assertEqual([(c["serial_number"], c["issuer_name"]) for c in got["Certificates"]],
                         [(SERIALS["2012-256"], INTERMEDIATE_X500), (SERIALS["2012-512"], INTERMEDIATE_X500)])
        self.assertEqual({c["value"] for c in got["Certificates"]}, {""})
        # A data message: decoded, nothing to describe.
        plain = openssl("cms", "-data_create", "-binary", "-outform", "DER", "-in", data)
        self.assertIn(self.m.ext("GetCertificateProperties", blob(plain)), ("", {}))
        self.assertEqual(self.m.errors(), [])

    def test_undecodable_messages(self):
        self.failed(self.m.call("GetCertificateProperties", blob(b"\x30\x03\x02\x01")),
                    "Ошибка открытия зашифрованного сообщения.")


class Providers(Objects):
    def test_provider_list(self):
        expected = {"providers": [provider(t) for t in (75, 80, 81)]}
        self.assertEqual(self.m.ext("GetListCryptoProviders"), text(expected))

    def test_step_by_step_enumerations_end_and_start_over(self):
        names = []
        for _ in range(10):
            r = self.m.call("EnumCryptoProviders", None, None)
            if r["retVal"] is not True:
                break
            names.append(r["params"][1])
            self.assertEqual(r["params"][2], 0)
        self.assertEqual(names, [PROVIDER_NAMES[t] for t in (75, 80, 81)])
        self.assertEqual(self.m.call("EnumCryptoProviders", None, None)["params"][1], PROVIDER_NAMES[75])

        self.m.bind(81)
        algorithms = []
        for _ in range(100):
            r = self.m.call("GetNextAlgorithm", None, None, None, None)
            if r["retVal"] is not True:
                self.assertEqual(r["params"][1:], [0, "", 0, 0] if r["params"][2] == "" else r["params"][1:])
                break
            algorithms.append(tuple(r["params"][1:]))
        self.assertLess(len(algorithms), 100)
        self.assertIn("GR 34.10-2012 512", [a[1] for a in algorithms])
        classes = {a[1]: a[3] for a in algorithms}
        self.assertEqual(classes["GR 34.11-2012 512"], 4)  # hash
        self.assertEqual(classes["GR 34.10-2012 512"], 1)  # signature
        again = self.m.call("GetNextAlgorithm", None, None, None, None)
        self.assertEqual(tuple(again["params"][1:]), algorithms[0])

        self.m.bind(80)
        for unique, prefix in ((False, ""), (True, "\\\\.\\HDIMAGE\\")):
            with self.subTest(unique=unique):
                found = []
                for _ in range(20):
                    r = self.m.call("EnumKeyContainers", "", unique)
                    if r["retVal"] is not True:
                        break
                    found.append(r["params"][1])
                self.assertEqual(sorted(found), sorted(prefix + "leaf " + k for k in list(KINDS) + ["pin"]))
        self.assertEqual(self.m.errors(), [])

    def test_create_crypto_manager_checks_the_library_path(self):
        folder = tempfile.mkdtemp(dir=self.m.tmp)
        unsafe = os.path.join(folder, "libcapi20.so")
        shutil.copy(marten_pki.PROVIDER, unsafe)
        os.chmod(unsafe, 0o666)
        for path in (unsafe, "libcapi20.so"):
            with self.subTest(path=path):
                m = marten_pki.MartenSession(self, PKI.home)
                m.bind(80, path=path)
                # Nothing was loaded: the provider methods report the missing library.
                self.assertEqual(m.ext("GetListCryptoProviders"), text({"providers": []}))
        m = marten_pki.MartenSession(self, PKI.home)
        m.bind(80, path=os.path.realpath(marten_pki.PROVIDER))
        self.assertEqual(json.loads(m.ext("GetListCryptoProviders"))["providers"][1]["type"], 80)


class Containers(Objects):
    def test_find_containers_and_their_certificates(self):
        for kind, (_, ptype, _, _, _) in KINDS.items():
            with self.subTest(kind=kind):
                got = self.m.ext("FindContainers", ptype, "", PKI.b64(kind))
                fqcn = "\\\\.\\HDIMAGE\\leaf " + kind
                container = json.loads(got)[PROVIDER_NAMES[ptype]]["containers"][0]
                expected = {PROVIDER_NAMES[ptype]: {"containers": [
                    {"Certificate": PKI.b64(kind), "FQCN": fqcn, "Friendly name": "leaf " + kind,
                     "Public key": container["Public key"]}]}}
                self.assertEqual(got, text(expected))
                # The public-key blob ends with the key's bits.
                self.assertTrue(base64.b64decode(container["Public key"]).endswith(PKI.public_key_bits(kind)))
                self.assertEqual(self.m.ext("GetCetificateFromContainer", ptype, "", "leaf " + kind), PKI.b64(kind))
        # No container holds the intermediate's key; an unknown container holds no certificate.
        self.assertEqual(self.m.ext("FindContainers", 80, "", PKI.b64("intermediate")), "null")
        self.assertIn(self.m.ext("GetCetificateFromContainer", 80, "", "no such container"), ("", {}))
        self.assertEqual(self.m.errors(), [])


class StoreMethods(Objects):
    def setUp(self):
        folder = tempfile.mkdtemp(dir=PKI_DIR)
        self.addCleanup(shutil.rmtree, folder, True)
        self.home = PKI.copy_home(folder)
        super().setUp()

    def listed(self, store):
        return PKI.tool("list", "--store", store, home=self.home)

    def test_contained_and_bind(self):
        leaf, inter = PKI.b64("2012-256"), PKI.b64("intermediate")
        self.assertIs(self.m.ext("CertContainedInStore", leaf, "MY"), True)
        self.assertIs(self.m.ext("CertContainedInStore", leaf, "ROOT"), False)
        self.assertIs(self.m.ext("CertContainedInStore", leaf, "NoSuchStore"), False)
        self.assertIs(self.m.ext("CertContainedInStore", "", "MY"), False)
        self.assertNotIn("Tandril Test Intermediate", self.listed("AddressBook"))
        self.assertIs(self.m.ext("BindCertToStore", inter, "AddressBook"), True)
        self.assertIn("Tandril Test Intermediate", self.listed("AddressBook"))
        self.assertIs(self.m.ext("CertContainedInStore", inter, "AddressBook"), True)
        # A store that does not exist is not created.
        r = self.m.call("BindCertToStore", inter, "NoSuchStore")
        self.assertIn(r["retVal"], ({}, None))
        self.assertTrue([e for e in self.m.errors() if e])
        self.assertIs(self.m.ext("CertContainedInStore", inter, "NoSuchStore"), False)

    def test_import_crl_der_and_pem(self):
        folder = tempfile.mkdtemp(dir=self.m.tmp)
        conf = os.path.join(folder, "ca.cnf")
        index = os.path.join(folder, "index.txt")
        open(index, "w").close()
        with open(conf, "w") as f:
            f.write("[ca]\ndefault_ca=d\n[d]\ndatabase=%s\ndefault_md=md_gost12_256\ndefault_crl_days=30\n" % index)
        pem = os.path.join(folder, "crl.pem")
        openssl("ca", "-engine", "gost", "-gencrl", "-config", conf, "-keyfile", PKI.path("intermediate.key"),
                "-cert", PKI.path("intermediate.pem"), "-out", pem)
        der = os.path.join(folder, "crl.der")
        openssl("crl", "-in", pem, "-outform", "DER", "-out", der)
        self.assertIs(self.m.ext("ImportCRu", der, "CA"), True)
        self.assertIn("crl\t" + INTERMEDIATE_X500, self.listed("CA"))
        self.assertIs(self.m.ext("ImportCRu", pem, "MY"), True)
        self.assertIn("crl\t" + INTERMEDIATE_X500, self.listed("MY"))
        self.failed(self.m.call("ImportCRu", os.path.join(folder, "missing.crl"), "CA"), "Ошибка чтения файла crl.")


if __name__ == "__main__":
    ahnm.nm.main()

"""What a page hands libmarten through martenhost, bound to the soft provider: paths of files to read
(only regular files are read, opened without blocking, up to a cap), certificates built to be
hostile (public keys with every count of unused bits, empty and long ones), and certificate-request
descriptions (whole numbers in range, all nine key-usage bits, no section twice)."""
import base64
import json
import os
import shutil
import sys
import unittest

import ahnm
from ahnm import blob
import marten_pki
from marten_pki import openssl

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import der  # noqa: E402

PKI = None
PKI_DIR = None
REQUEST_PREFIX = "Дополнительный криптографический функционал : "


def setUpModule():
    global PKI, PKI_DIR
    PKI_DIR = ahnm.nm.workdir("marten-inputs-pki-")
    PKI = marten_pki.Pki(PKI_DIR)


def tearDownModule():
    shutil.rmtree(PKI_DIR, True)


class Session(unittest.TestCase):
    def setUp(self):
        self.folder = ahnm.nm.workdir("marten-inputs-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.home = PKI.copy_home(self.folder)
        self.m = marten_pki.MartenSession(self, self.home)
        self.assertEqual(self.m.bind(80)["type"], 3)

    def path(self, name):
        return os.path.join(self.folder, name)

    def fifo(self):
        path = self.path("fifo")
        os.mkfifo(path)
        return path

    def oversized(self):
        """A sparse regular file one byte past the 16 MiB cap."""
        path = self.path("big.pem")
        with open(path, "wb") as f:
            f.truncate((16 << 20) + 1)
        return path

    def unreadable(self):
        """An endless device, the host's own input, a FIFO, a folder, a file past the cap."""
        return ["/dev/zero", "/proc/self/fd/0", self.fifo(), self.folder, self.oversized()]


class ReadPaths(Session):
    """Every path a page names for reading: a device, a FIFO, the host's own input, a folder or a
    file past the cap is refused at once, and the host goes on answering."""

    def test_import_certificate_reads_regular_files_only(self):
        self.m.ext("EnumCert", "CA")
        for path in self.unreadable():
            with self.subTest(path=path):
                r = self.m.call("ImportCertificate", path, "", timeout=20)
                self.assertEqual(r["type"], 3, r)
                self.assertEqual(self.m.errors(), ["Ошибка чтения/записи файла сертификата."])
        # The host's input was left alone: this request and the next are answered.
        cert = self.path("ca.pem")
        shutil.copy(PKI.path("root.pem"), cert)
        self.assertIs(self.m.ext("ImportCertificate", cert, ""), True)
        self.assertEqual(self.m.errors(), [])

    def test_import_crl_reads_regular_files_only(self):
        for path in self.unreadable():
            with self.subTest(path=path):
                r = self.m.call("ImportCRu", path, "CA", timeout=20)
                self.assertEqual(r["type"], 3, r)
                self.assertEqual(self.m.errors(), ["Ошибка чтения файла crl."])
        crl = self.path("root.crl")
        index = self.path("index.txt")
        open(index, "w").close()
        conf = self.path("ca.cnf")
        with open(conf, "w") as f:
            f.write("[ca]\ndefault_ca=d\n[d]\ndatabase=%s\ndefault_md=md_gost12_256\ndefault_crl_days=3\n" % index)
        openssl("ca", "-engine", "gost", "-config", conf, "-gencrl", "-keyfile", PKI.path("root.key"), "-cert",
                PKI.path("root.pem"), "-out", crl)
        self.assertIs(self.m.ext("ImportCRu", crl, "CA"), True)
        self.assertEqual(self.m.errors(), [])

    def test_bind_to_container_checks_the_path_first(self):
        provider = marten_pki.PROVIDER
        self.m.ext("CreateCryptoManager", "", provider, 80)
        for path in self.unreadable():
            with self.subTest(path=path):
                r = self.m.call("BindCertToContainerAndSystemStore", path, "leaf 2012-256", 0, timeout=20)
                self.assertEqual(r["type"], 11, r)
                self.assertEqual(self.m.prop("ErrorList"),
                                 REQUEST_PREFIX + "Ошибка доступа к хранилищу сертификатов Windows\n")
        # A regular file is still handed to the provider: the leaf goes back to its own container.
        cert = self.path("leaf.pem")
        shutil.copy(PKI.path("2012-256.pem"), cert)
        r = self.m.call("BindCertToContainerAndSystemStore", cert, "leaf 2012-256", 0)
        self.assertEqual((r["type"], r.get("retVal")), (3, True), self.m.prop("ErrorList"))


def integer(value):
    return der.tlv(0x02, value.to_bytes(value.bit_length() // 8 + 1, "big"))


def seq(*parts):
    return der.tlv(0x30, b"".join(parts))


def name(common):
    return seq(der.tlv(0x31, seq(der.oid("2.5.4.3"), der.tlv(0x0C, common.encode()))))


GOST_KEY = seq(der.oid("1.2.643.7.1.1.1.1"), seq(der.oid("1.2.643.7.1.2.1.1.1"), der.oid("1.2.643.7.1.1.2.2")))
GOST_SIGNATURE = seq(der.oid("1.2.643.7.1.1.3.2"))


def hostile_certificate(serial, unused, key):
    """A self-issued certificate whose public key BIT STRING holds `key` with `unused` bits unused."""
    issuer = name("Hostile %d" % serial)
    tbs = seq(der.tlv(0xA0, integer(2)), integer(serial), GOST_SIGNATURE, issuer,
              seq(der.tlv(0x17, b"250101000000Z"), der.tlv(0x17, b"350101000000Z")), issuer,
              seq(GOST_KEY, der.tlv(0x03, bytes([unused]) + key)))
    return seq(tbs, GOST_SIGNATURE, der.tlv(0x03, b"\x00" + bytes(64))), issuer


def signed_message(certificate, issuer, serial):
    """SignedData carrying the certificate, with one signer naming it by issuer and serial number."""
    signer = seq(integer(1), seq(issuer, integer(serial)), seq(der.oid("1.2.643.7.1.1.2.2")),
                 seq(der.oid("1.2.643.7.1.1.1.1")), der.tlv(0x04, bytes(64)))
    signed = seq(integer(1), der.tlv(0x31, seq(der.oid("1.2.643.7.1.1.2.2"))),
                 seq(der.oid("1.2.840.113549.1.7.1"), der.tlv(0xA0, der.tlv(0x04, b"data"))),
                 der.tlv(0xA0, certificate), der.tlv(0x31, signer))
    return seq(der.oid("1.2.840.113549.1.7.2"), der.tlv(0xA0, signed))


class HostileCertificates(Session):
    """A public key is its BIT STRING's whole bytes whatever the count of unused bits, through every
    method that reads a certificate."""

    # (unused bits, key bytes): the last byte's unused bits are zero, as DER wants.
    CASES = [(unused, b"\x80") for unused in range(8)] + [
        (0, b""), (1, bytes(range(1, 66)) + b"\x80"), (7, bytes(range(256)) * 16 + b"\x80"),
        (3, b"\x55" * 100000 + b"\x08")]

    def test_public_key_bytes_on_every_path(self):
        for serial, (unused, key) in enumerate(self.CASES, start=1):
            with self.subTest(unused=unused, length=len(key)):
                cert, issuer = hostile_certificate(serial, unused, key)
                # openssl reads it as it is.
                openssl("x509", "-inform", "DER", "-noout", "-subject", data=cert)
                expected = base64.b64encode(key).decode()
                text = base64.b64encode(cert).decode()
                r = self.m.call("GetCertificateProperties", text, timeout=30)
                self.assertEqual(r["type"], 3, r)
                self.assertEqual(json.loads(r["retVal"])["public_key"], expected)
                r = self.m.call("GetCertificateProperties", blob(signed_message(cert, issuer, serial)), timeout=30)
                self.assertEqual(r["type"], 3, r)
                self.assertEqual(json.loads(r["retVal"])["public_key"], expected)
                r = self.m.call("GetCertificateChain", text, timeout=30)
                self.assertEqual(r["type"], 3, r)
                chain = json.loads(r["retVal"])["Certificates"]
                self.assertEqual([c["public_key"] for c in chain], [expected])
                self.assertEqual(self.m.errors(), [])


class RequestDescriptions(Session):
    """CreateRequestCertificate takes whole numbers in range, writes every key-usage bit it is given
    (as openssl reads the request), and refuses a section given twice, with code 1."""

    SUBJECT = "CertAttrs:{<2.5.4.3=Запрос>}\r\n"
    USAGES = {0x80: "Digital Signature", 0x40: "Non Repudiation", 0x20: "Key Encipherment",
              0x10: "Data Encipherment", 0x08: "Key Agreement", 0x04: "Certificate Sign", 0x02: "CRL Sign",
              0x01: "Encipher Only", 0x100: "Decipher Only"}

    def setUp(self):
        super().setUp()
        self.m.ext("CreateCryptoManager", "", marten_pki.PROVIDER, 80)
        self.m.ext("CreateContainer", "request", 0)

    def request(self, description):
        out = self.path("request-%d.pem" % len(os.listdir(self.folder)))
        return self.m.call("CreateRequestCertificate", description, "request", out, 0), out

    def test_refused_descriptions(self):
        refused = ["dwKeyUsage:{999999}", "dwKeyUsage:{512}", "dwKeyUsage:{12abc}", "dwKeyUsage:{-1}",
                   "dwKeyUsage:{ 240}", "dwKeyUsage:{0x80}", "dwKeyUsage:{4294967424}",
                   "dwKeyUsage:{128}\r\nIdentKind:{1x}", "dwKeyUsage:{128}\r\nIdentKind:{99999999999}",
                   "dwKeyUsage:{128}\r\nCertAttrs:{<2.5.4.3=Второй>}",
                   "dwKeyUsage:{128}\r\ndwKeyUsage:{240}",
                   "dwKeyUsage:{128}\r\nSignTool:{a}\r\nSignTool:{b}"]
        for tail in refused:
            with self.subTest(description=tail):
                r, out = self.request(self.SUBJECT + tail + "\r\n")
                self.assertEqual(r["type"], 11, r)
                self.assertEqual(self.m.prop("ErrorList"), REQUEST_PREFIX + "Неправильное использование параметров\n")
                self.assertFalse(os.path.exists(out))

    def test_every_key_usage_bit_is_written(self):
        for bits in (0x80, 0x100, 0x181, 0x1FF, 0xF0):
            with self.subTest(bits=hex(bits)):
                r, out = self.request(self.SUBJECT + "dwKeyUsage:{%d}\r\nIdentKind:{2}\r\n" % bits)
                self.assertEqual((r["type"], r.get("retVal")), (3, True), r)
                printed = openssl("req", "-engine", "gost", "-in", out, "-noout", "-text", "-verify").decode()
                line = printed.split("X509v3 Key Usage: critical\n")[1].split("\n")[0].strip()
                self.assertEqual(line.split(", "), [t for b, t in self.USAGES.items() if bits & b])
                # The BIT STRING is DER: its last bit is set (no trailing zero bits), and decipher
                # only is the first bit of a second octet.
                bits_der = self.key_usage_bit_string(out)
                unused, octets = bits_der[0], bits_der[1:]
                self.assertEqual(len(octets), 2 if bits & 0x100 else 1, bits_der.hex())
                self.assertTrue(octets[-1] & (1 << unused), bits_der.hex())
                self.assertEqual(octets[0], bits & 0xFF)

    @staticmethod
    def key_usage_bit_string(out):
        """The content of the request's key usage BIT STRING: the unused-bits octet, then the bits."""
        request = openssl("req", "-in", out, "-outform", "DER")
        at = request.index(der.oid("2.5.29.15")) + len(der.oid("2.5.29.15"))
        tag, start, end = der.parse(request, at)
        if tag == 0x01:  # critical
            tag, start, end = der.parse(request, end)
        tag, start, end = der.parse(request, start)  # the BIT STRING inside the OCTET STRING
        assert tag == 0x03, tag
        return request[start:end]

if __name__ == "__main__":
    ahnm.nm.main()

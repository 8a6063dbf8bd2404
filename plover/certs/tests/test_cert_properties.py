#!/usr/bin/python3
"""The certificate object's properties against openssl's own reading of the same certificates.

A set of certificates is made by the openssl command (RSA and GOST 2001/2012-256/2012-512 through
the gost engine) with Cyrillic names, two OUs, an EKU with an unknown OID, AIA and CDP, a private
key usage period, with and without keyUsage, and a serial whose DER needs a leading zero byte.
"""
import datetime
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
from der import tlv as der_tlv  # noqa: E402

DUMP = None

GOST_CONF = """openssl_conf = openssl_def
[openssl_def]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
default_algorithms = ALL
"""


def colon_hex(data):
    return ":".join("%02X" % b for b in data)


class Pki:
    def __init__(self, work):
        self.work = work
        self.env = dict(os.environ, OPENSSL_CONF=os.path.join(work, "gost.cnf"))
        with open(self.env["OPENSSL_CONF"], "w") as f:
            f.write(GOST_CONF)

    def openssl(self, *args, text=True):
        r = subprocess.run(["openssl"] + list(args), cwd=self.work, env=self.env, capture_output=True,
                           text=text, timeout=60)
        if r.returncode != 0:
            raise AssertionError("openssl %s failed: %s" % (" ".join(args), r.stderr))
        return r.stdout

    def make(self, name, algorithm, subject, extensions, serial="0x0102", pkeyopt=None):
        key = name + ".key"
        args = ["req", "-x509", "-utf8", "-nodes", "-newkey", algorithm, "-keyout", key,
                "-out", name + ".pem", "-subj", subject, "-days", "30", "-set_serial", serial]
        if pkeyopt:
            args += ["-pkeyopt", pkeyopt]
        for e in extensions:
            args += ["-addext", e]
        self.openssl(*args)
        self.openssl("x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der")
        return os.path.join(self.work, name + ".der")


def give_to_served_user(folder):
    """Under sudo (root with SUDO_UID) the reader opens the certificate a page names as the user the
    host serves: the test's folder is given to that user, as a user's own files are."""
    uid = os.environ.get("SUDO_UID", "")
    if os.geteuid() != 0 or not uid.isdigit() or int(uid) == 0:
        return
    gid = int(os.environ["SUDO_GID"]) if os.environ.get("SUDO_GID", "").isdigit() else -1
    for top, folders, files in os.walk(folder):
        os.lchown(top, int(uid), gid)
        for name in folders + files:
            os.lchown(os.path.join(top, name), int(uid), gid)


def dump(path, version=None):
    args = [DUMP, path] + ([str(version)] if version is not None else [])
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("certdump failed: %s %s" % (r.stdout, r.stderr))
    return json.loads(r.stdout)


USAGE_PERIOD = der_tlv(0x30, der_tlv(0x80, b"20240101000000Z") + der_tlv(0x81, b"20301231235959Z"))
SIGN_TOOL = der_tlv(0x0C, "СКЗИ \"Тест\" версия 1".encode())
ISSUER_TOOLS = der_tlv(0x30, der_tlv(0x0C, "Средство ЭП".encode()) + der_tlv(0x0C, "УЦ".encode()))

CYRILLIC_SUBJECT = ("/C=RU/ST=77 Москва/L=Москва/O=ООО \"Ромашка\"/OU=Отдел/OU=Группа/CN=Иванов Иван"
                    "/SN=Иванов/GN=Иван/title=Директор/street=ул. Ленина, 1/emailAddress=ivanov@example.test"
                    "/1.2.643.3.131.1.1=770000000000/1.2.643.100.1=1027700000000")

CASES = {
    "rsa": ("rsa:2048", None, CYRILLIC_SUBJECT, [
        "extendedKeyUsage=serverAuth,clientAuth,1.2.3.4",
        "authorityInfoAccess=OCSP;URI:http://ocsp.example.test/ocsp,caIssuers;URI:http://ca.example.test/ca.crt",
        "crlDistributionPoints=URI:http://crl.example.test/a.crl,URI:http://crl2.example.test/b.crl",
        "2.5.29.16=DER:" + colon_hex(USAGE_PERIOD),
        "subjectAltName=DNS:host.example.test,email:a@example.test,IP:127.0.0.1,dirName:alt_dir",
        "certificatePolicies=1.2.3.5.1,1.2.3.5.2",
    ], "0x8000000000000001"),
    "gost2001": ("gost2001", "paramset:A", "/CN=ГОСТ 2001/OU=Один/OU=Два", [
        "keyUsage=critical,digitalSignature,keyEncipherment",
        "basicConstraints=critical,CA:TRUE",
        "1.2.643.100.111=DER:" + colon_hex(SIGN_TOOL),
        "1.2.643.100.112=DER:" + colon_hex(ISSUER_TOOLS),
    ], "0x00FF"),
    "gost2012_256": ("gost2012_256", "paramset:A", "/CN=ГОСТ 2012-256/O=Организация", [
        "keyUsage=digitalSignature,dataEncipherment,keyCertSign,cRLSign,decipherOnly",
        "extendedKeyUsage=emailProtection,1.2.643.2.2.34.6",
        "subjectKeyIdentifier=hash",
        "authorityKeyIdentifier=keyid:always",
    ], "0x01"),
    "gost2012_512": ("gost2012_512", "paramset:A", "/CN=ГОСТ 2012-512", [
        "keyUsage=nonRepudiation",
        "basicConstraints=CA:FALSE",
        "1.2.643.100.114=DER:02:01:02",
    ], "123456789"),
}


def parse_names(text):
    """openssl's multiline name output (numeric OIDs) as an ordered list of (oid, value)."""
    out = []
    for line in text.splitlines()[1:]:
        m = re.match(r"\s+([0-9.]+) = (.*)$", line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


SHORT_KEYS = {"2.5.4.10": "O", "2.5.4.11": "OU", "2.5.4.6": "C", "2.5.4.7": "L", "1.2.840.113549.1.9.1": "E",
              "2.5.4.3": "CN", "2.5.4.8": "ST", "2.5.4.4": "SN", "2.5.4.42": "GN", "2.5.4.12": "T",
              "2.5.4.9": "Street"}


def expected_map(entries):
    m = {}
    for oid, value in entries:
        if oid in SHORT_KEYS:
            m.setdefault(SHORT_KEYS[oid], value)
        m.setdefault("OID" + oid.replace(".", "_"), value)
    return m


def openssl_date(text):
    d = datetime.datetime.strptime(text.strip(), "%b %d %H:%M:%S %Y GMT")
    return [d.year, d.month, d.day, d.hour, d.minute, d.second]


class CertificateProperties(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="plover-certs-")
        cls.pki = Pki(cls.tmp.name)
        with open(os.path.join(cls.tmp.name, "alt.cnf"), "w") as f:
            f.write("[alt_dir]\nCN=Alt Name\nO=Alt Org\n")
        cls.files = {}
        for name, (alg, opt, subject, exts, serial) in CASES.items():
            exts = list(exts)
            if any(e.startswith("subjectAltName") for e in exts):
                # dirName needs a section: give the request a config holding it.
                conf = os.path.join(cls.tmp.name, name + ".cnf")
                with open(conf, "w") as f:
                    f.write(GOST_CONF + "[req]\ndistinguished_name=dn\n[dn]\n[alt_dir]\nCN=Alt Name\nO=Alt Org\n")
                old = cls.pki.env["OPENSSL_CONF"]
                cls.pki.env["OPENSSL_CONF"] = conf
                cls.files[name] = cls.pki.make(name, alg, subject, exts, serial, opt)
                cls.pki.env["OPENSSL_CONF"] = old
            else:
                cls.files[name] = cls.pki.make(name, alg, subject, exts, serial, opt)
        give_to_served_user(cls.tmp.name)
        cls.dumps = {name: dump(path) for name, path in cls.files.items()}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def x509(self, name, *args):
        return self.pki.openssl("x509", "-inform", "DER", "-in", self.files[name], "-noout", *args)

    def ext_text(self, name, ext):
        out = self.x509(name, "-ext", ext)
        return "\n".join(out.splitlines()[1:]).strip()

    def test_names_serial_dates_version(self):
        for name in CASES:
            with self.subTest(name):
                d = self.dumps[name]
                for field, flag in (("subject", "-subject"), ("issuer", "-issuer")):
                    entries = parse_names(self.x509(name, flag, "-nameopt", "multiline,utf8,-esc_msb,oid"))
                    self.assertEqual(d[field], expected_map(entries))
                serial = self.x509(name, "-serial").strip().split("=", 1)[1]
                ours = d["serial"]
                if int(serial[0], 16) >= 8:
                    # Compatibility version 80320 gives the DER content octets: a sign byte first.
                    self.assertEqual(ours, "00" + serial)
                    self.assertEqual(dump(self.files[name], 80308)["serial"], serial)
                else:
                    self.assertEqual(ours, serial)
                dates = dict(l.split("=", 1) for l in self.x509(name, "-dates").splitlines())
                self.assertEqual(d["notBefore"], openssl_date(dates["notBefore"]))
                self.assertEqual(d["notAfter"], openssl_date(dates["notAfter"]))
                self.assertEqual(d["version"], "V3")
        self.assertEqual(self.dumps["rsa"]["subject"]["OU"], "Отдел")
        self.assertEqual(self.dumps["rsa"]["subject"]["OID2_5_4_11"], "Отдел")
        self.assertEqual(self.dumps["rsa"]["subject"]["OID1_2_643_3_131_1_1"], "770000000000")

    def test_keys_signatures_thumbprint(self):
        for name in CASES:
            with self.subTest(name):
                d = self.dumps[name]
                text = self.x509(name, "-text")
                for field, label in (("publicKeyAlgorithm", "Public Key Algorithm"),
                                     ("signatureAlgorithm", "Signature Algorithm")):
                    theirs = re.search(label + r": (.*)", text).group(1).strip()
                    named = self.pki.openssl("asn1parse", "-genstr", "OID:" + d[field])
                    self.assertEqual(named.split(":", 3)[-1].strip(), theirs, field)
                sig = re.search(r"Signature Value:\n((?:\s+[0-9a-f:]+\n?)+)", text).group(1)
                self.assertEqual(d["signatureValue"], "00" + re.sub(r"[\s:]", "", sig).upper())
                fp = self.x509(name, "-fingerprint", "-sha1").strip().split("=", 1)[1]
                self.assertEqual(d["thumbprint"], fp.replace(":", ""))
                spki = self.pki.openssl("x509", "-inform", "DER", "-in", self.files[name], "-noout", "-pubkey")
                pub = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=spki.encode(),
                                     capture_output=True, env=self.pki.env, timeout=60).stdout
                if pub:
                    self.assertTrue(pub.hex().upper().endswith(d["publicKey"]))
                    self.assertGreater(len(d["publicKey"]), 60)

    def test_usage_flags(self):
        for name in CASES:
            with self.subTest(name):
                d = self.dumps[name]
                ku = self.ext_text(name, "keyUsage")
                if not ku:
                    self.assertTrue(d["signAllowed"] and d["cryptAllowed"])
                    self.assertNotIn("2.5.29.15", d["certificateExtensions"])
                    continue
                self.assertEqual(d["signAllowed"], "Digital Signature" in ku)
                self.assertEqual(d["cryptAllowed"], "Data Encipherment" in ku)
                names = ["Digital Signature", "Non Repudiation", "Key Encipherment", "Data Encipherment",
                         "Key Agreement", "Certificate Sign", "CRL Sign", "Encipher Only", "Decipher Only"]
                flags = sum(1 << i for i, n in enumerate(names) if n in ku)
                self.assertEqual(d["certificateExtensions"]["2.5.29.15"], flags)

    def test_extended_key_usage(self):
        for name in CASES:
            with self.subTest(name):
                d = self.dumps[name]
                eku = self.ext_text(name, "extendedKeyUsage")
                if not eku:
                    self.assertEqual(d["extensions"], {})
                    continue
                theirs = [p.strip() for p in eku.split(",")]
                ours = [re.sub(r" \([0-9.]+\)$", "", p) for p in d["extensions"]["EKU"]]
                self.assertEqual(ours, theirs)
                self.assertEqual(len(d["certificateExtensions"]["2.5.29.37"]), len(theirs))
        self.assertEqual(self.dumps["rsa"]["extensions"]["EKU"][-1], "1.2.3.4")
        self.assertEqual(self.dumps["rsa"]["extensions"]["EKU"][0],
                         "TLS Web Server Authentication (1.3.6.1.5.5.7.3.1)")

    def test_access_points_and_names(self):
        d = self.dumps["rsa"]
        aia = self.ext_text("rsa", "authorityInfoAccess")
        ocsp = re.findall(r"OCSP - URI:(\S+)", aia)
        issuers = re.findall(r"CA Issuers - URI:(\S+)", aia)
        self.assertEqual(d["ocsp"], ocsp)
        self.assertEqual(d["caIssuers"], issuers)
        self.assertEqual(d["certificateExtensions"]["1.3.6.1.5.5.7.1.1"], ocsp + issuers)
        cdp = re.findall(r"URI:(\S+)", self.ext_text("rsa", "crlDistributionPoints"))
        self.assertEqual(d["crl"], cdp)
        self.assertEqual(d["certificateExtensions"]["2.5.29.31"], cdp)
        san = self.ext_text("rsa", "subjectAltName")
        # The IP address and the directory name (always [4] constructed in DER) give no text.
        self.assertIn("DirName:", san)
        self.assertEqual(d["certificateExtensions"]["2.5.29.17"],
                         re.findall(r"DNS:([^,\s]+)", san) + re.findall(r"email:([^,\s]+)", san))
        policies = re.findall(r"Policy: (\S+)", self.ext_text("rsa", "certificatePolicies"))
        self.assertEqual(d["certificateExtensions"]["2.5.29.32"], policies)
        for name in ("gost2001", "gost2012_512"):
            self.assertIsNone(self.dumps[name]["ocsp"])
            self.assertIsNone(self.dumps[name]["crl"])

    def test_usage_period_and_constraints(self):
        d = self.dumps["rsa"]
        pku = self.ext_text("rsa", "privateKeyUsagePeriod")
        nb = re.search(r"Not Before: (.*?GMT)", pku).group(1)
        na = re.search(r"Not After: (.*?GMT)", pku).group(1)
        self.assertEqual(d["keyNotBefore"], openssl_date(nb))
        self.assertEqual(d["keyNotAfter"], openssl_date(na))
        self.assertEqual(d["certificateExtensions"]["2.5.29.16"],
                         ["~date~:%04d-%02d-%02dT%02d:%02d:%02d" % tuple(openssl_date(x)) for x in (nb, na)])
        for name in ("gost2001", "gost2012_256", "gost2012_512"):
            self.assertEqual(self.dumps[name]["keyNotBefore"], [0] * 6)
        self.assertIn("CA:TRUE", self.ext_text("gost2001", "basicConstraints"))
        self.assertIs(self.dumps["gost2001"]["certificateExtensions"]["2.5.29.19"], False)
        self.assertIs(self.dumps["gost2012_512"]["certificateExtensions"]["2.5.29.19"], True)

    def test_russian_extensions_and_raw_values(self):
        g = self.dumps["gost2001"]["certificateExtensions"]
        self.assertEqual(g["1.2.643.100.111"], "СКЗИ \"Тест\" версия 1")
        self.assertEqual(g["1.2.643.100.112"], ["Средство ЭП", "УЦ"])
        self.assertEqual(self.dumps["gost2012_512"]["certificateExtensions"]["1.2.643.100.114"], 2)
        # Raw mode: every extension, each the extnValue octets that asn1parse shows.
        for name in CASES:
            with self.subTest(name):
                parsed = self.pki.openssl("asn1parse", "-inform", "DER", "-in", self.files[name], "-oid", os.devnull)
                lines = parsed.splitlines()
                raw = self.dumps[name]["rawExtensions"]
                octets = []
                for i, line in enumerate(lines):
                    if "[HEX DUMP]" in line and "OCTET STRING" in line:
                        octets.append(bytes.fromhex(line.split("[HEX DUMP]:", 1)[1]))
                import base64
                ours = sorted(base64.b64decode(v.split(":", 1)[1]) for v in raw.values())
                self.assertEqual(ours, sorted(octets))

    def test_key_identifiers(self):
        d = self.dumps["gost2012_256"]
        skid = self.ext_text("gost2012_256", "subjectKeyIdentifier").replace(":", "")
        self.assertEqual(d["subjectKeyId"], skid)
        akid = self.ext_text("gost2012_256", "authorityKeyIdentifier")
        self.assertIn(colon_hex(bytes.fromhex(d["authorityKeyId"])), akid.upper())
        self.assertEqual(len(self.dumps["gost2001"]["subjectKeyId"]), 40)

    def test_pem_and_trailing_bytes(self):
        pem = os.path.join(self.tmp.name, "rsa.pem")
        self.assertEqual(dump(pem)["thumbprint"], self.dumps["rsa"]["thumbprint"])
        padded = os.path.join(self.tmp.name, "padded.der")
        with open(self.files["rsa"], "rb") as f, open(padded, "wb") as g:
            g.write(f.read() + b"\x00trailing")
        self.assertEqual(dump(padded)["thumbprint"], self.dumps["rsa"]["thumbprint"])
        big = os.path.join(self.tmp.name, "big.der")
        with open(big, "wb") as f:
            f.write(b"0" * 65537)
        r = subprocess.run([DUMP, big], capture_output=True, text=True, timeout=60)
        self.assertEqual(json.loads(r.stdout)["status"], 0x80092FFA)


if __name__ == "__main__":
    DUMP = sys.argv.pop(1)
    unittest.main(verbosity=2)

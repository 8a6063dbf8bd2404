"""libmarten's token methods that change and use a token's contents, through martenhost against the
soft token (both vendor names): initialisation, GOST key pairs, public keys, digests and raw
signatures, certificate requests and certificates. Every digest, signature, request and certificate
is checked by openssl with the gost engine or by pkcs11-tool over the same token."""
import base64
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import ahnm
from ahnm import unblob

from test_marten_tokens import JC, PIN, RT, SHIM, SO_PIN, TokenCase, UNEXPECTED

BAD_PIN = "00000000"
# 0xD4321005 arrives from a page as a negative 32-bit number or as a floating-point one.
MECH_256, MECH_512, MECH_512_FLOAT = 0x1200, 0xD4321005 - (1 << 32), float(0xD4321005)
# openssl's digest names per key size.
DIGESTS = {256: "md_gost12_256", 512: "md_gost12_512"}
PIN_INCORRECT = "[pkcs11:160] Функции передан PIN-код, который не соответствует тому, который сохранен на токене.\n"
PIN_LOCKED = "[pkcs11:164] Авторизация по данному PIN-коду невозможна.\n"
NO_TOKEN = "[pkcs11:224] Токен отсутствует в слоте во время вызова функции.\n"


# SubjectPublicKeyInfo up to the key value: algorithm (GOST 2012 key OID with the parameter set the
# component asks for: CryptoPro A for 256 bits, TC26 512 A) and the headers of the bit and octet
# strings around the 64- or 128-byte value.
SPKI_PREFIX = {
    256: bytes.fromhex("305c301506082a85030701010101300906072a8503020223010343000440"),
    512: bytes.fromhex("3081a0301706082a85030701010102300b06092a850307010201020103818400048180"),
}


def public_key_pem(bits, value):
    """A GOST public key value as the token holds it (X||Y, each little-endian) in a PEM public key:
    openssl reads the same byte order, nothing is reversed."""
    spki = SPKI_PREFIX[bits] + value
    return "-----BEGIN PUBLIC KEY-----\n%s\n-----END PUBLIC KEY-----\n" % base64.encodebytes(spki).decode().strip()


class KeyCase(TokenCase):
    kind, module = "rutoken", RT

    def setUp(self):
        super().setUp()
        self.assertIs(self.init(self.kind, self.module), True)
        self.slot = self.kind + ":0"

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        with open(self.path(name), "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return self.path(name)

    def openssl(self, *args, ok=True):
        p = subprocess.run(["openssl"] + list(args), capture_output=True, timeout=60)
        if ok:
            self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return p

    def pair(self, label, mechanism=MECH_256):
        self.assertIs(self.ext("PKCS11CreateKeyPair", self.slot, PIN, mechanism, label), True, self.errors())

    def objects(self, *extra):
        return self.tool(self.module, "--slot", "0", "--list-objects", *extra)

    def tool_public_values(self):
        """{label: CKA_VALUE} of the public keys as pkcs11-tool reads them."""
        values = {}
        for block in self.objects().split("Public Key Object")[1:]:
            label = re.search(r"label:\s+(.*)", block)[1]
            value = re.search(r"VALUE:\s+((?:[0-9a-f]+\s+)+)", block)[1]
            values[label] = bytes.fromhex("".join(value.split()))
        return values


class InitToken(KeyCase):
    def test_labels_are_cut_at_a_character_boundary(self):
        cyrillic = "Ж" * 17  # 34 bytes
        for label, expected in (
            ("short", "short"),
            ("0123456789" * 4, "0123456789" * 3 + "01"),
            (cyrillic, "Ж" * 16),             # 32 bytes exactly
            ("a" + "Ж" * 16, "a" + "Ж" * 15),  # the 17th character would straddle byte 32
        ):
            with self.subTest(label=label):
                self.assertIs(self.ext("PKCS11InitToken", self.slot, PIN, label, SO_PIN), True, self.errors())
                listing = self.tool(RT, "-L")
                self.assertEqual(re.search(r"token label\s+: (.*)", listing)[1].rstrip(), expected)
                self.assertEqual(json.loads(self.ext("PKCS11GetTokenInfo", self.slot))["name"], expected)
        # The fourth parameter is the SO PIN, the second the new user PIN.
        self.assertIs(self.ext("PKCS11InitToken", self.slot, "user-pin-2", "again", SO_PIN), True)
        self.objects("--login", "--pin", "user-pin-2")
        self.assertEqual(self.ext("PKCS11InitToken", self.slot, PIN, "again", "user-pin-2"), {})
        self.assertEqual(self.errors(), PIN_INCORRECT)

    def test_initialisation_wipes_the_key_pairs(self):
        self.pair("old")
        self.assertIs(self.ext("PKCS11InitToken", self.slot, PIN, "fresh", SO_PIN), True)
        self.assertEqual(self.ext("PKCS11EnumPublicKeys", self.slot, PIN), "null")


class KeyPairs(KeyCase):
    def test_pairs_of_both_sizes_listed_and_read(self):
        self.pair("key-256")
        self.pair("ключ-512", MECH_512_FLOAT)
        self.pair("key-512b", MECH_512)
        self.assertEqual(self.ext("PKCS11EnumPublicKeys", self.slot, PIN), "\n".join([
            '{', '    "public_keys": [',
            '        {', '            "public_key_label": "key-256:public key",',
            '            "key_pair_id": "key-256",', '            "key_type": "GOST R 34.10-2012-256"', '        },',
            '        {', '            "public_key_label": "ключ-512:public key",',
            '            "key_pair_id": "ключ-512",', '            "key_type": "GOST R 34.10-2012-512"', '        },',
            '        {', '            "public_key_label": "key-512b:public key",',
            '            "key_pair_id": "key-512b",', '            "key_type": "GOST R 34.10-2012-512"', '        }',
            '    ]', '}']))
        # The same objects as pkcs11-tool sees them: the value, the id, private keys that never leave.
        values = self.tool_public_values()
        for label, size in (("key-256", 64), ("ключ-512", 128), ("key-512b", 128)):
            with self.subTest(label=label):
                value = unblob(self.ext("PKCS11GetPublicKey", self.slot, PIN, label))
                self.assertEqual(len(value), size)
                self.assertEqual(value, values[label + ":public key"])
        private = self.objects("--login", "--pin", PIN, "--type", "privkey").split("Private Key Object")[1:]
        self.assertEqual(len(private), 3)
        for block in private:
            self.assertIn("sensitive, always sensitive, never extractable", block)
        self.assertIn("ID:         6b65792d323536", self.objects())  # the label's bytes

    def test_mechanism_refusals(self):
        refused = "[token:10302] Механизм не поддерживается :%s\n" % self.slot
        # Not in the token's list: refused before any login, so the wrong PIN is never tried.
        self.assertEqual(self.ext("PKCS11CreateKeyPair", self.slot, BAD_PIN, 0x1050, "x"), {})
        self.assertEqual(self.errors(), refused)
        # Listed but not a key-pair mechanism: refused after the login.
        self.assertEqual(self.ext("PKCS11CreateKeyPair", self.slot, BAD_PIN, 0x1201, "x"), {})
        self.assertEqual(self.errors(), PIN_INCORRECT)
        self.assertEqual(self.ext("PKCS11CreateKeyPair", self.slot, PIN, 0x1201, "x"), {})
        self.assertEqual(self.errors(), refused)
        self.assertEqual(self.ext("PKCS11EnumPublicKeys", self.slot, PIN), "null")

    def test_get_public_key_and_delete_need_one_pair(self):
        self.pair("twin")
        self.pair("twin")
        not_found = "[token:10401] Объект не найден на слоте :%s\n" % self.slot
        for method, params in (("PKCS11GetPublicKey", ("twin",)), ("PKCS11GetPublicKey", ("none",)),
                               ("PKCS11DeleteKeyPair", ("twin",)), ("PKCS11DeleteKeyPair", ("none",))):
            with self.subTest(method=method, params=params):
                self.assertEqual(self.ext(method, self.slot, PIN, *params), {})
                self.assertEqual(self.errors(), not_found)
        self.assertEqual(len(json.loads(self.ext("PKCS11EnumPublicKeys", self.slot, PIN))["public_keys"]), 2)


class JacartaKeyPairs(KeyCase):
    kind, module = "jacarta", JC

    def test_private_key_can_sign(self):
        self.pair("jc")
        block = self.objects("--login", "--pin", PIN, "--type", "privkey")
        self.assertIn("Usage:      sign", block)
        self.assertIn("never extractable", block)
        self.assertEqual(json.loads(self.ext("PKCS11EnumPublicKeys", self.slot, PIN))["public_keys"][0]["key_pair_id"],
                         "jc")


class Signatures(KeyCase):
    def test_hash_sign_and_verify_against_openssl(self):
        data = "подписанный текст\n" * 20
        message = self.write("data.txt", data.encode())
        for bits, mechanism in ((256, MECH_256), (512, MECH_512)):
            label = "k%d" % bits
            md = DIGESTS[bits]
            with self.subTest(bits=bits):
                self.pair(label, mechanism)
                pub = self.write(label + ".pem", public_key_pem(
                    bits, unblob(self.ext("PKCS11GetPublicKey", self.slot, PIN, label))))
                digest = self.ext("PKCS11Hash", self.slot, PIN, label, data)
                expected = self.openssl("dgst", "-engine", "gost", "-" + md, "-binary", message).stdout
                self.assertEqual(base64.b64decode(digest), expected)
                self.assertEqual(len(expected), bits // 8)
                # Raw signature over the digest: s||r as the module gives it, which openssl's engine
                # verifies unchanged.
                signature = self.ext("PKCS11Sign", self.slot, PIN, label, digest)
                self.assertEqual(len(base64.b64decode(signature)), bits // 4)
                self.openssl("pkeyutl", "-engine", "gost", "-verify", "-pubin", "-inkey", pub,
                             "-in", self.write("digest", expected),
                             "-sigfile", self.write("raw.sig", base64.b64decode(signature)))
                self.assertIs(self.ext("PKCS11VerifySign", self.slot, PIN, label, signature, data), True)
                # Hash and sign in one mechanism.
                signed = self.ext("PKCS11SignWithHash", self.slot, PIN, label, data)
                self.openssl("dgst", "-engine", "gost", "-" + md, "-verify", pub,
                             "-signature", self.write("hs.sig", base64.b64decode(signed)), message)
                self.assertIs(self.ext("PKCS11VerifySign", self.slot, PIN, label, signed, data), True)
                # A changed message is refused, by the token and by openssl.
                self.assertEqual(self.ext("PKCS11VerifySign", self.slot, PIN, label, signed, data + "!"), {})
                self.assertTrue(self.errors().startswith("[pkcs11:192] "), self.errors())
                changed = self.write("changed.txt", (data + "!").encode())
                self.assertNotEqual(self.openssl("dgst", "-engine", "gost", "-" + md, "-verify", pub,
                                                 "-signature", self.path("hs.sig"), changed, ok=False).returncode, 0)

    def test_digest_of_text_and_empty_data(self):
        self.pair("k")
        for data, raw in (("", b""), ("Ж", "Ж".encode())):
            with self.subTest(data=data):
                expected = self.openssl("dgst", "-engine", "gost", "-md_gost12_256", "-binary",
                                        self.write("in", raw)).stdout
                self.assertEqual(base64.b64decode(self.ext("PKCS11Hash", self.slot, PIN, "k", data)), expected)

    def test_errors(self):
        self.pair("k")
        digest = self.ext("PKCS11Hash", self.slot, PIN, "k", "x")
        signature = self.ext("PKCS11Sign", self.slot, PIN, "k", digest)
        bad_base64 = "[token:10001] Ошибка декодирования base64 :%s\n" % self.slot
        not_found = "[token:10401] Объект не найден на слоте :%s\n" % self.slot
        for method, params, line in (
            ("PKCS11Sign", (PIN, "k", digest[:20] + "\n" + digest[20:]), bad_base64),
            ("PKCS11Sign", (BAD_PIN, "k", digest.rstrip("=")), bad_base64),  # checked before the PIN
            ("PKCS11VerifySign", (PIN, "k", signature + " ", "x"), bad_base64),
            ("PKCS11Sign", (BAD_PIN, "k", digest), PIN_INCORRECT),
            ("PKCS11SignWithHash", (BAD_PIN, "k", "x"), PIN_INCORRECT),
            ("PKCS11Hash", (PIN, "other", "x"), "[pkcs11:7] Ошибка поиска объекта на токене.\n"),
            ("PKCS11Sign", (PIN, "other", digest), not_found),
            ("PKCS11SignWithHash", (PIN, "other", "x"), not_found),
            ("PKCS11VerifySign", (PIN, "other", signature, "x"),
             "[token:10002] Не удалось подсчитать хэш :%s\n" % self.slot),
            ("PKCS11Sign", (PIN, "k", ""), "[pkcs11:33] "),
        ):
            with self.subTest(method=method, params=params):
                self.assertEqual(self.ext(method, self.slot, *params), {})
                self.assertTrue(self.errors().startswith(line), self.errors())
        # The public key is a public object: verification needs no PIN.
        self.assertIs(self.ext("PKCS11VerifySign", self.slot, BAD_PIN, "k", signature, "x"), True)


class Certificates(KeyCase):
    def make_ca(self):
        self.openssl("req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A",
                     "-nodes", "-keyout", self.path("ca.key"), "-subj", "/CN=Tandril Token CA", "-days", "30",
                     "-out", self.path("ca.pem"))

    def request(self, label, subject, extensions="{}"):
        return self.ext("PKCS11CreateCSR", self.slot, PIN, label, json.dumps(subject, ensure_ascii=False),
                        extensions if isinstance(extensions, str) else json.dumps(extensions))

    def test_request_certificate_import_list_delete(self):
        # The file is named after the trimmed label; the keys are found with the label as given.
        self.pair(" user ")
        path = self.request(" user ", {"O": "Тест", "CN": "Иван Петров", "C": "RU"},
                            {"keyUsage": "critical,digitalSignature"})
        self.assertIsInstance(path, str, self.errors())
        self.assertEqual(os.path.basename(path), "user.csr")
        self.assertTrue(os.path.dirname(path).startswith(os.path.join(self.tmp, "QZEXT")), path)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            pem = f.read()
        self.assertRegex(pem, r"\A-----BEGIN NEW CERTIFICATE REQUEST-----\n[A-Za-z0-9+/]+=*\n"
                              r"-----END NEW CERTIFICATE REQUEST-----\n\Z")
        self.openssl("req", "-engine", "gost", "-verify", "-noout", "-in", path)
        # Subject in the sorted order of the description's names; the request holds the token's key.
        subject = self.openssl("req", "-noout", "-subject", "-nameopt", "oneline,-esc_msb", "-in", path).stdout
        self.assertEqual(subject.decode(), "subject=C = RU, CN = Иван Петров, O = Тест\n")
        text = self.openssl("req", "-noout", "-text", "-in", path).stdout.decode()
        self.assertIn("Digital Signature", text)
        spki = self.openssl("req", "-engine", "gost", "-noout", "-pubkey", "-in", path).stdout
        key = unblob(self.ext("PKCS11GetPublicKey", self.slot, PIN, " user "))
        self.assertEqual(spki.decode(), self.openssl("pkey", "-engine", "gost", "-pubin", "-in", self.write(
            "user.pub", public_key_pem(256, key))).stdout.decode())

        self.make_ca()
        cert = self.path("user.pem")
        self.openssl("x509", "-req", "-engine", "gost", "-in", path, "-CA", self.path("ca.pem"), "-CAkey",
                     self.path("ca.key"), "-set_serial", "0x0A1B2C", "-days", "30", "-out", cert)
        self.openssl("verify", "-engine", "gost", "-CAfile", self.path("ca.pem"), cert)
        with open(cert) as f:
            cert_pem = f.read()
        cert_der = self.openssl("x509", "-in", cert, "-outform", "DER").stdout
        self.assertEqual(self.ext("PKCS11ListCertificates", self.slot), "[]")
        self.assertIs(self.ext("PKCS11ImportCertificate", self.slot, PIN, cert_pem, " user "), True, self.errors())
        b64 = base64.b64encode(cert_der).decode()
        listed = '[\n    "-----BEGIN CERTIFICATE-----\\n%s\\n-----END CERTIFICATE-----\\n"\n]' % b64
        self.assertEqual(self.ext("PKCS11ListCertificates", self.slot), listed)
        self.assertEqual(self.ext("PKCS11ListCertificates", self.slot, "ignored"), listed)
        self.assertIn("ID:         207573657220", self.objects("--type", "cert"))
        # The same certificate again, under any label and in any form, is a duplicate.
        for text, label in ((cert_pem, " user "), (b64, "other")):
            self.assertEqual(self.ext("PKCS11ImportCertificate", self.slot, PIN, text, label), {})
            self.assertEqual(self.errors(), "[token:10402] Сертификат уже присутствует на токене :%s\n" % self.slot)
        # The key pair goes; the certificate with the same id stays.
        self.assertIs(self.ext("PKCS11DeleteKeyPair", self.slot, PIN, " user "), True, self.errors())
        self.assertEqual(self.ext("PKCS11EnumPublicKeys", self.slot, PIN), "null")
        self.assertEqual(self.ext("PKCS11ListCertificates", self.slot), listed)
        self.assertNotIn("Private Key Object", self.objects("--login", "--pin", PIN))

    def test_request_refusals(self):
        self.pair("k")
        for label, subject, extensions, line in (
            ("k", "not json", "{}", "[token:10501] Ошибка разбора атрибутов :%s\n" % self.slot),
            ("k", {"CN": 5}, "{}", "[token:10501] Ошибка разбора атрибутов :%s\n" % self.slot),
            ("k", {"CN": "x"}, "", "[token:10502] Ошибка разбора атрибутов расширений :%s\n" % self.slot),
            ("k", {"CN": "x"}, {"keyUsage": ["digitalSignature"]},
             "[token:10502] Ошибка разбора атрибутов расширений :%s\n" % self.slot),
            ("none", {"CN": "x"}, "{}", "[token:10401] Объект не найден на слоте :%s\n" % self.slot),
            ("../k", {"CN": "x"}, "{}", UNEXPECTED + "key pair label cannot name a file: ../k\n"),
            ("..", {"CN": "x"}, "{}", UNEXPECTED + "key pair label cannot name a file: ..\n"),
        ):
            with self.subTest(label=label, subject=subject, extensions=extensions):
                if isinstance(subject, str):
                    result = self.ext("PKCS11CreateCSR", self.slot, PIN, label, subject, extensions)
                else:
                    result = self.request(label, subject, extensions)
                self.assertEqual(result, {})
                self.assertEqual(self.errors(), line)

    def test_request_replaces_an_old_file_without_following_links(self):
        self.pair("k")
        first = self.request("k", {"CN": "first"})
        target = self.write("elsewhere.txt", "keep me\n")
        os.unlink(first)
        os.symlink(target, first)
        second = self.request("k", {"CN": "second"})
        self.assertEqual(second, first)
        self.assertFalse(os.path.islink(second))
        with open(target) as f:
            self.assertEqual(f.read(), "keep me\n")
        self.openssl("req", "-engine", "gost", "-verify", "-noout", "-in", second)

    def test_import_refusals(self):
        self.pair("k")
        for text, label, line in (
            ("", "k", UNEXPECTED + "certificate is empty\n"),
            ("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", "k", UNEXPECTED + "certificate is empty\n"),
            ("MIIB*A==", "k", UNEXPECTED + "certificate is not base64\n"),
            (base64.b64encode(b"\x30\x03\x02\x01\x01").decode(), "k",
             UNEXPECTED + "certificate is not an X.509 certificate\n"),
            ("MIIB", "", "Cannot find key label.\n"),
        ):
            with self.subTest(text=text, label=label):
                self.assertEqual(self.ext("PKCS11ImportCertificate", self.slot, PIN, text, label), {})
                self.assertEqual(self.errors(), line)
        self.assertEqual(self.ext("PKCS11ListCertificates", self.slot), "[]")


class JacartaCertificates(Certificates):
    """The same road on a JaCarta slot, where the import also stores what the module's certificate
    description gives."""
    kind, module = "jacarta", JC


class Faults(KeyCase):
    def test_wrong_and_locked_pin(self):
        self.pair("k")
        for _ in range(9):
            self.assertEqual(self.ext("PKCS11EnumPublicKeys", self.slot, BAD_PIN), {})
            self.assertEqual(self.errors(), PIN_INCORRECT)
        self.assertEqual(self.ext("PKCS11GetPublicKey", self.slot, BAD_PIN, "k"), {})
        self.assertEqual(self.errors(), PIN_INCORRECT)
        for method, params in (("PKCS11EnumPublicKeys", ()), ("PKCS11SignWithHash", ("k", "x")),
                               ("PKCS11CreateKeyPair", (MECH_256, "n"))):
            self.assertEqual(self.ext(method, self.slot, PIN, *params), {})
            self.assertEqual(self.errors(), PIN_LOCKED)

    def test_no_pin_in_the_component_log(self):
        log = os.path.join(self.logs, "component.log")
        self.ext("SetLog", log)
        secret = "Секрет-9731"
        self.assertIs(self.ext("PKCS11InitToken", self.slot, secret, "logged", SO_PIN), True)
        self.assertIs(self.ext("PKCS11CreateKeyPair", self.slot, secret, MECH_256, "k"), True)
        self.ext("PKCS11EnumPublicKeys", self.slot, secret)
        self.ext("PKCS11EnumPublicKeys", self.slot, "wrong-" + secret)
        self.ext("PKCS11Sign", self.slot, secret, "k", "bad")
        self.ext("SetLog", "")
        with open(log, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("MethPKCS11CreateKeyPair\ncreate_key_pair\ntry open session\ntry list mechanisms\n"
                      "preparing template for operation\ntry create pair\n", text)
        self.assertIn("MethPKCS11InitToken\n", text)
        self.assertNotIn(secret, text)
        self.assertNotIn(SO_PIN, text)


class HostDebugLog(unittest.TestCase):
    """The host's own debug log (a marker file in a private /tmp) never shows a PIN given to the
    token methods."""

    def test_pins_are_masked(self):
        # The token lives outside /tmp, which the private namespace replaces.
        home = tempfile.mkdtemp(prefix="marten-token-log-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, home, True)
        env = dict(os.environ, SOFTTOKEN_HOME=home)
        for args in (["--init-token", "--label", "t", "--so-pin", SO_PIN],
                     ["--init-pin", "--login", "--login-type", "so", "--so-pin", SO_PIN, "--new-pin", "Пин-2468"]):
            subprocess.run(["pkcs11-tool", "--module", RT] + args, env=env, check=True, capture_output=True,
                           timeout=60)
        secret, wrong = "Пин-2468", "Неверный-1357"

        def call(query, *params):
            return {"type": 2, "cls_id": 1, "method": "callExt", "params": list(params), "query_id": query}
        frames = [
            {"type": 0},
            {"type": 2, "cls_id": 0, "method": "loadAddIn", "params": ["AddIn.Crypto", "list"], "query_id": 1},
            {"type": 2, "cls_id": 0, "method": "createInstance", "params": ["AddIn.Crypto.Marten"], "query_id": 2},
            call(3, "PKCS11Init", json.dumps({"type": "rutoken", "pkcs11_library_path": RT})),
            call(4, "PKCS11InitToken", "rutoken:0", secret, "t", SO_PIN),
            call(5, "PKCS11CreateKeyPair", "rutoken:0", secret, MECH_256, "k"),
            call(6, "PKCS11EnumPublicKeys", "rutoken:0", wrong),
        ]
        here = os.path.dirname(os.path.abspath(__file__))
        command = ahnm.nm.private_namespace([sys.executable, os.path.join(here, "private_tmp.py"), "owned",
                                             "martenhost"] + ahnm.program("martenhost") + ["chrome-extension://x/"])
        p = subprocess.run(command, input=b"".join(ahnm.nm.frame(f) for f in frames), env=env,
                           capture_output=True, timeout=180)
        self.assertEqual(p.returncode, 0, p.stderr[-500:])
        report = json.loads(p.stdout)
        log = report["log"]
        self.assertIn("PKCS11CreateKeyPair", log)
        self.assertIn("PKCS11EnumPublicKeys", log)
        for text in (secret, wrong, SO_PIN):
            self.assertNotIn(text, log)
        # The calls did run: the key pair exists.
        self.assertIn("k:public key", subprocess.run(
            ["pkcs11-tool", "--module", RT, "-O"], env=env, capture_output=True, text=True, timeout=60).stdout)


class NoTokenKeys(KeyCase):
    knobs = {"SOFTTOKEN_NO_TOKEN": "1"}

    def test_no_token(self):
        for method, params in (("PKCS11InitToken", (PIN, "x", SO_PIN)), ("PKCS11CreateKeyPair", (PIN, MECH_256, "k")),
                               ("PKCS11EnumPublicKeys", (PIN,)), ("PKCS11Hash", (PIN, "k", "x")),
                               ("PKCS11ListCertificates", ())):
            with self.subTest(method=method):
                self.assertEqual(self.ext(method, self.slot, *params), {})
                self.assertEqual(self.errors(), NO_TOKEN)


class SofthsmShim(TokenCase):
    """softhsm2 through the forwarding module, for the paths that only need standard PKCS#11: it has
    no GOST, so its keys are EC keys made by pkcs11-tool."""

    def setUp(self):
        super().setUp()
        self.tool(SHIM, "--init-token", "--slot-index", "0", "--label", "hsm", "--so-pin", SO_PIN)
        self.assertIs(self.init("rutoken", SHIM), True)
        self.slot = json.loads(self.ext("PKCS11GetSlotList", True))["available slot number"][0]
        self.assertIs(self.ext("PKCS11InitToken", self.slot, PIN, "hsm token", SO_PIN), True, self.errors())

    def hsm(self, *args):
        return self.tool(SHIM, "--token-label", "hsm token", *args)

    def test_standard_paths(self):
        self.hsm("--login", "--pin", PIN, "--keypairgen", "--key-type", "EC:prime256v1",
                 "--label", "ec:public key", "--id", b"ec".hex())
        self.hsm("--login", "--pin", PIN, "--keypairgen", "--key-type", "EC:prime256v1",
                 "--label", "binary", "--id", "ff00")
        # softhsm2 answers in its own order. An id that is not UTF-8 is shown in hexadecimal.
        keys = json.loads(self.ext("PKCS11EnumPublicKeys", self.slot, PIN))["public_keys"]
        self.assertEqual(sorted(keys, key=lambda k: k["key_pair_id"]), [
            {"public_key_label": "binary", "key_pair_id": "0xff00", "key_type": ""},
            {"public_key_label": "ec:public key", "key_pair_id": "ec", "key_type": ""}])
        # An EC public key has no CKA_VALUE: the module's answer, not an empty value.
        self.assertEqual(self.ext("PKCS11GetPublicKey", self.slot, PIN, "ec"), {})
        self.assertTrue(self.errors().startswith("[pkcs11:18] "), self.errors())
        # No GOST here: key pairs are refused and an EC key is of the wrong type.
        self.assertEqual(self.ext("PKCS11CreateKeyPair", self.slot, PIN, MECH_256, "g"), {})
        self.assertEqual(self.errors(), "[token:10302] Механизм не поддерживается :%s\n" % self.slot)
        self.assertEqual(self.ext("PKCS11Hash", self.slot, PIN, "ec", "x"), {})
        self.assertTrue(self.errors().startswith("[pkcs11:99] "), self.errors())
        # Certificates are standard objects.
        key = os.path.join(self.tmp, "c.key")
        cert = os.path.join(self.tmp, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-subj", "/CN=hsm", "-days", "1", "-out", cert], check=True,
                       capture_output=True, timeout=60)
        with open(cert) as f:
            pem = f.read()
        self.assertIs(self.ext("PKCS11ImportCertificate", self.slot, PIN, pem, "ec"), True, self.errors())
        listed = json.loads(self.ext("PKCS11ListCertificates", self.slot))
        self.assertEqual([x.replace("\n", "") for x in listed],
                         ["".join(pem.splitlines())])
        self.assertEqual(self.ext("PKCS11ImportCertificate", self.slot, PIN, pem, "ec"), {})
        self.assertEqual(self.errors(), "[token:10402] Сертификат уже присутствует на токене :%s\n" % self.slot)


class NoMechanismsKeys(KeyCase):
    knobs = {"SOFTTOKEN_NO_MECHANISMS": "1"}

    def test_no_mechanisms(self):
        self.assertEqual(self.ext("PKCS11CreateKeyPair", self.slot, BAD_PIN, MECH_256, "k"), {})
        self.assertEqual(self.errors(), "[token:10301] Механизмы не найдены :rutoken:0\n")


if __name__ == "__main__":
    ahnm.nm.main()

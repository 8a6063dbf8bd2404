"""libmarten's hashing, signing, verification and certificate store methods end to end: martenhost
with the real libmarten.so, bound to the soft provider, against a GOST PKI made by openssl; every
digest and signature is checked by openssl."""
import base64
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import ahnm
from ahnm import blob
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "all_hosts"))
from byte_text_table import cut_texts, reference  # noqa: E402
import marten_pki
from marten_pki import KINDS, SERIALS, INTERMEDIATE_X500, ROOT_X500, openssl, spaced

NOT_LOADED = "Системная криптографическая ошибка - 0x."
CONVERSION = "Системная криптографическая ошибка - 0x"  # the component's own entry, no period
PKI = None
PKI_DIR = None


def setUpModule():
    global PKI, PKI_DIR
    PKI_DIR = ahnm.nm.workdir("marten-pki-")
    PKI = marten_pki.Pki(PKI_DIR)


def tearDownModule():
    shutil.rmtree(PKI_DIR, True)


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


class Session(unittest.TestCase):
    """One martenhost per test over the shared (read-only) provider home."""

    home = None

    def setUp(self):
        self.m = marten_pki.MartenSession(self, self.home or PKI.home)
        r = self.m.bind(80)
        self.assertEqual(r["type"], 3, r)

    def failed_with(self, reply, text, code, reason=None):
        """A call that recorded `text` (one ErrorList line) with `code` in its last error; with a
        `reason`, the text is followed by the writer's reason, which holds it."""
        self.assertEqual(reply["type"], 3, reply)
        self.assertIn(reply["retVal"], ({}, None), reply)  # None: a method without a result
        errors = self.m.errors()
        last = self.m.ext("GetLastError")
        if reason is None:
            self.assertEqual(errors, [text])
            self.assertTrue(last.endswith("%s ( =%s)." % (text, code)), last)
            return
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0].startswith(text + " "), errors)
        self.assertIn(reason, errors[0])
        self.assertIn(text, last)
        self.assertTrue(last.endswith(" =%s)." % code), last)

    def temp(self, name):
        folder = tempfile.mkdtemp(dir=self.m.tmp)
        return os.path.join(folder, name)


class HashSignVerify(Session):
    TEXTS = ["abc", "Привет, мир! Проверка подписи ГОСТ.", ""]

    def test_hash_equals_openssl_digest(self):
        for kind, (_, ptype, md, oid, _) in KINDS.items():
            for text in self.TEXTS:
                with self.subTest(kind=kind, text=text):
                    expected = base64.b64encode(
                        openssl("dgst", "-engine", "gost", "-" + md, "-binary", data=text.encode())).decode()
                    self.assertEqual(self.m.ext("Hash", text, oid, ptype), expected)
        # Data given as bytes is hashed as those bytes.
        text = self.TEXTS[1]
        self.assertEqual(self.m.ext("Hash", blob(text.encode()), KINDS["2012-256"][3], 80),
                         self.m.ext("Hash", text, KINDS["2012-256"][3], 80))
        self.assertEqual(self.m.errors(), [])

    def test_sign_is_verified_by_openssl(self):
        data = self.TEXTS[1]
        data_file = self.temp("data.txt")
        write(data_file, data.encode())
        for kind, (_, _, md, _, _) in KINDS.items():
            with self.subTest(kind=kind):
                signature = base64.b64decode(self.m.ext("Sign", data, PKI.b64(kind), ""))
                pub = self.temp("pub.pem")
                openssl("pkey", "-engine", "gost", "-in", PKI.path(kind + ".key"), "-pubout", "-out", pub)

                def verifies(sig):
                    sig_file = self.temp("sig.bin")
                    write(sig_file, sig)
                    r = subprocess.run(["openssl", "dgst", "-engine", "gost", "-" + md, "-verify", pub,
                                        "-signature", sig_file, data_file], capture_output=True)
                    return r.returncode == 0 and b"Verified OK" in r.stdout

                # The method gives the bytes in the reverse of the provider's order, which is the
                # order openssl reads; the provider's own order does not verify.
                self.assertTrue(verifies(signature))
                self.assertFalse(verifies(signature[::-1]))
        self.assertEqual(self.m.errors(), [])

    def test_verify_sign_takes_openssl_signatures(self):
        data = self.TEXTS[1]
        for kind, (_, ptype, md, _, _) in KINDS.items():
            with self.subTest(kind=kind):
                signature = openssl("dgst", "-engine", "gost", "-" + md, "-sign", PKI.path(kind + ".key"),
                                    data=data.encode())
                cert = PKI.b64(kind)
                b64 = base64.b64encode(signature).decode()
                self.assertIs(self.m.ext("VerifySign", data, b64, cert, ptype), True)
                # A changed text or signature is a verdict, not an error.
                self.assertIs(self.m.ext("VerifySign", data + ".", b64, cert, ptype), False)
                changed = bytes([signature[0] ^ 1]) + signature[1:]
                self.assertIs(self.m.ext("VerifySign", data, base64.b64encode(changed).decode(), cert,
                                         ptype), False)
                # The component's own signature verifies with the type of another provider too.
                own = self.m.ext("Sign", data, cert, "")
                self.assertIs(self.m.ext("VerifySign", data, own, cert, 80), True)
        self.assertEqual(self.m.errors(), [])

    def test_sign_with_a_pin(self):
        cert = PKI.b64("pin")
        data = "abc"
        signature = self.m.ext("Sign", data, cert, marten_pki.PIN)
        self.assertIs(self.m.ext("VerifySign", data, signature, cert, 80), True)
        pub = self.temp("pub.pem")
        openssl("pkey", "-engine", "gost", "-in", PKI.path("pin.key"), "-pubout", "-out", pub)
        sig_file, data_file = self.temp("sig"), self.temp("data")
        write(sig_file, base64.b64decode(signature))
        write(data_file, data.encode())
        r = subprocess.run(["openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-verify", pub, "-signature",
                            sig_file, data_file], capture_output=True)
        self.assertIn(b"Verified OK", r.stdout)
        # No PIN or a wrong one: the provider refuses the signature.
        for pin in ["", "0000"]:
            with self.subTest(pin=pin):
                self.failed_with(self.m.call("Sign", data, cert, pin), "Ошибка подписи хэшированных данных.", 44)

    def test_verify_sign_errors(self):
        cert = PKI.b64("2012-256")
        cases = [
            (("", cert, 80), "Не удалось декодировать проверяемую подпись. Возможно, она пуста.", 5),
            (("AB$=", cert, 80), "Ошибка декодирования base64.", 47),
            (("AAAA", cert[:-4] + "!!!!", 80), "Ошибка декодирования base64.", 47),
            (("AAAA", base64.b64encode(b"not a certificate").decode(), 80),
             "Ошибка создания контекста сертификата.", 23),
            (("AAAA", cert, 12345), "Ошибка получения криптоконтейнера.", 11),
        ]
        for (signature, certificate, ptype), text, code in cases:
            with self.subTest(text=text, signature=signature):
                self.failed_with(self.m.call("VerifySign", "abc", signature, certificate, ptype), text, code)

    def test_sign_errors(self):
        # A certificate that is not in the "MY" store, and one that does not parse.
        self.failed_with(self.m.call("Sign", "abc", PKI.b64("intermediate"), ""), "Ошибка поиска сертификата.", 17)
        self.failed_with(self.m.call("Sign", "abc", "AAAA", ""), "Ошибка создания контекста сертификата.", 23)

    def test_oid_map_comes_before_the_built_in_pairs(self):
        cert = PKI.b64("2012-256")
        signature = self.m.ext("Sign", "abc", cert, "")
        # A digest the provider does not know, named for the key's algorithm, is used: the
        # provider refuses it, and Sign reports the provider's error with the class name.
        self.m.set_prop("OIDMap", "<1.2.643.7.1.1.1.1> <1.2.3.4>")
        r = self.m.call("Sign", "abc", cert, "")
        self.assertEqual(r["retVal"], {})
        self.assertTrue(self.m.ext("GetLastError").startswith("Marten : "))
        self.assertEqual(len(self.m.errors()), 2)  # the provider's text ends with a line break
        self.failed_with(self.m.call("VerifySign", "abc", signature, cert, 80), "Ошибка создания хэша.", 42)
        # Mapped back to its own digest, both work again.
        self.m.set_prop("OIDMap", "<1.2.643.7.1.1.1.1> <1.2.643.7.1.1.2.2>")
        self.assertIs(self.m.ext("VerifySign", "abc", self.m.ext("Sign", "abc", cert, ""), cert, 80), True)

    def test_oid_readers(self):
        for kind, (_, _, _, _, key_oid) in KINDS.items():
            with self.subTest(kind=kind):
                cert = PKI.b64(kind)
                self.assertEqual(self.m.ext("GetSignOIDFromCert", cert), "1.2.643.7.1.1.3.2")
                self.assertEqual(self.m.ext("GetPublicKeyAlgorithmOIDFromCert", cert), key_oid)
        # Line breaks are skipped by these readers.
        cert = PKI.b64("2001")
        lines = "\r\n".join(cert[i:i + 64] for i in range(0, len(cert), 64))
        self.assertEqual(self.m.ext("GetPublicKeyAlgorithmOIDFromCert", lines), KINDS["2001"][4])
        # Text that is no certificate: internal error 1, nothing in the error list.
        r = self.m.call("GetSignOIDFromCert", "bm90IGEgY2VydGlmaWNhdGU=")
        self.assertEqual(r["retVal"], {})
        self.assertEqual(self.m.errors(), [])
        self.assertEqual(self.m.ext("GetLastError"), "Ошибка криптографии : " + NOT_LOADED + " ( =1).")


class PageByteTexts(Session):
    """A certificate a page hands Sign or the OID readers is taken whole or refused: a text cut by a
    stray character is no certificate (each method's own error for one), line ends aside."""

    def each_text(self, check):
        for name, text in cut_texts(PKI.der("2012-256")):
            with self.subTest(text=name):
                taken = reference(text)
                self.assertIn(taken, (None, PKI.der("2012-256")))
                check(text, taken is not None)

    def test_sign_certificates(self):
        def check(text, taken):
            signature = self.m.call("Sign", "abc", text, "")
            if taken:
                self.assertIs(self.m.ext("VerifySign", "abc", signature["retVal"], PKI.b64("2012-256"), 80), True)
            else:
                self.failed_with(signature, "Ошибка создания контекста сертификата.", 23)

        self.each_text(check)

    def test_oid_readers(self):
        def check(text, taken):
            r = self.m.call("GetSignOIDFromCert", text)
            self.assertEqual(r["retVal"], "1.2.643.7.1.1.3.2" if taken else {}, r)

        self.each_text(check)


class Stores(Session):
    def test_enum_cert(self):
        self.assertIs(self.m.ext("EnumCert", "MY"), True)
        self.assertEqual(self.m.prop("StoreName"), "MY")
        self.assertIs(self.m.ext("EnumCert", "ADDRESSBOOK"), False)
        self.assertEqual(self.m.prop("StoreName"), "ADDRESSBOOK")
        self.assertEqual(self.m.errors(), [])

    def test_find_certificate(self):
        cases = [(spaced(SERIALS[k]), INTERMEDIATE_X500, "MY") for k in KINDS]
        cases += [("02", "  " + ROOT_X500 + " ", "CA"), ("01", ROOT_X500, "ROOT"),
                  # Lower-case hex and line breaks between the pairs.
                  ("00\r\nc0 ff\tee 01", INTERMEDIATE_X500, "MY")]
        for serial, issuer, store in cases:
            with self.subTest(serial=serial):
                self.assertIs(self.m.ext("FindCertificate", serial, issuer), True)
                self.assertEqual(self.m.prop("StoreName"), store)
        self.assertEqual(self.m.errors(), [])
        for serial, issuer in [("0A 1B 2D", INTERMEDIATE_X500), ("0A 1B 2C", ROOT_X500), ("", ROOT_X500),
                               ("01", "")]:
            with self.subTest(serial=serial, issuer=issuer):
                self.failed_with(self.m.call("FindCertificate", serial, issuer), "Ошибка поиска сертификата.", 17)

    def test_parental_certificate(self):
        # A leaf and the intermediate have an issuer in their chain; the root has none.
        self.assertIs(self.m.ext("GetParentalCertificate", spaced(SERIALS["2012-512"]), INTERMEDIATE_X500), True)
        self.assertIs(self.m.ext("GetParentalCertificate", "02", ROOT_X500), True)
        self.assertIs(self.m.ext("GetParentalCertificate", "01", ROOT_X500), False)
        self.assertEqual(self.m.errors(), [])
        self.failed_with(self.m.call("GetParentalCertificate", "77", ROOT_X500), "Ошибка поиска сертификата.", 17)
        # The host ends cleanly while the component still holds the issuer it placed.
        self.assertIs(self.m.ext("GetParentalCertificate", "02", ROOT_X500), True)
        self.m.s.host.close_input()
        self.assertEqual(self.m.s.host.proc.wait(30), 0)

    def test_export_key(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                path = self.temp("ключ %s.pub" % kind)
                r = self.m.call("ExportKey", spaced(SERIALS[kind]), INTERMEDIATE_X500, path, 0)
                self.assertEqual(r["type"], 3, r)
                with open(path, "rb") as f:
                    key_blob = f.read()
                self.assertEqual(key_blob[0], 6)  # PUBLICKEYBLOB
                self.assertTrue(key_blob.endswith(PKI.public_key_bits(kind)))
                # Created for the user alone.
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(self.m.errors(), [])
        folder = os.path.dirname(self.temp("x"))
        # No folder to write into; a certificate without a private key.
        self.failed_with(self.m.call("ExportKey", spaced(SERIALS["2001"]), INTERMEDIATE_X500,
                                     os.path.join(folder, "missing", "k.pub"), 0),
                         "Ошибка при открытии файла ключа.", 20, "No such file or directory")
        self.failed_with(self.m.call("ExportKey", "02", ROOT_X500, os.path.join(folder, "ca.pub"), 0),
                         "Cертификат не найден.", 22)

    def test_export_key_never_replaces_other_files(self):
        """Without a display nobody can agree: an earlier key stays, and a file that holds anything
        else, a link, a FIFO or a folder is refused without a question."""
        folder = os.path.dirname(self.temp("x"))
        p = lambda name: os.path.join(folder, name)  # noqa: E731
        self.assertEqual(self.m.call("ExportKey", spaced(SERIALS["2001"]), INTERMEDIATE_X500, p("key.pub"), 0)["type"], 3)
        write(p("authorized_keys"), "ssh-ed25519 AAAA user@host\n")
        write(p("victim"), "keep")
        os.symlink(p("victim"), p("link"))
        os.symlink(p("nowhere"), p("dangling"))
        os.mkfifo(p("fifo"))
        os.mkdir(p("folder"))
        before = {n: open(p(n), "rb").read() for n in ("key.pub", "authorized_keys", "victim")}
        for name in ("key.pub", "authorized_keys", "link", "dangling", "fifo", "folder"):
            with self.subTest(name=name):
                # A file the user would have to agree to lose is kept without a reason; anything
                # else there is refused with the writer's.
                kept = name in ("key.pub", "authorized_keys")
                self.failed_with(self.m.call("ExportKey", spaced(SERIALS["2012-256"]), INTERMEDIATE_X500,
                                             p(name), 0, timeout=20),
                                 "Ошибка при открытии файла ключа.", 20,
                                 None if kept else "only a regular file is replaced")
        for n, data in before.items():
            with open(p(n), "rb") as f:
                self.assertEqual(f.read(), data, n)
        self.assertTrue(os.path.islink(p("link")))
        self.assertFalse(os.path.lexists(p("nowhere")))
        self.assertEqual(sorted(os.listdir(folder)),
                         ["authorized_keys", "dangling", "fifo", "folder", "key.pub", "link", "victim"])


class Import(Session):
    def setUp(self):
        self.folder = ahnm.nm.workdir("marten-import-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.home = PKI.copy_home(self.folder)
        super().setUp()
        self.cert = os.path.join(self.folder, "new.pem")
        openssl("req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes",
                "-keyout", os.path.join(self.folder, "new.key"), "-out", self.cert, "-subj", "/CN=Imported Root",
                "-days", "3")

    def listed(self, store):
        return PKI.tool("list", "--store", store, home=self.home)

    def test_import_into_ca_store(self):
        self.assertIs(self.m.ext("EnumCert", "ca"), True)  # the store to import into
        self.assertIs(self.m.ext("ImportCertificate", self.cert, ""), True)
        self.assertIn("CN=Imported Root", self.listed("CA"))
        # The same certificate again uses the copy already there; DER files are read as well.
        der = os.path.join(self.folder, "new.der")
        write(der, openssl("x509", "-in", self.cert, "-outform", "DER"))
        self.assertIs(self.m.ext("ImportCertificate", der, ""), True)
        self.assertEqual(self.listed("CA").count("CN=Imported Root"), 1)
        self.assertEqual(self.m.errors(), [])

    def test_import_errors(self):
        empty = os.path.join(self.folder, "empty.pem")
        open(empty, "w").close()
        self.m.ext("EnumCert", "MY")
        # Empty, a folder, an endless device: nothing usable is read.
        for path in [empty, self.folder, "/dev/zero"]:
            with self.subTest(path=path):
                self.failed_with(self.m.call("ImportCertificate", path, ""),
                                 "Ошибка чтения/записи файла сертификата.", 28)
        # A missing file is named with the system's reason.
        missing = os.path.join(self.folder, "missing.pem")
        self.failed_with(self.m.call("ImportCertificate", missing, ""),
                         missing + ": No such file or directory", 2)
        junk = os.path.join(self.folder, "junk.pem")
        write(junk, "hello")
        self.failed_with(self.m.call("ImportCertificate", junk, ""), "Ошибка импорта сертификата в хранилище.", 29)
        self.m.ext("EnumCert", "TRUST")
        self.failed_with(self.m.call("ImportCertificate", self.cert, ""), "Неправильное имя хранилища сертификата.", 26)
        # Both parameters must be texts.
        r = self.m.call("ImportCertificate", self.cert, 1)
        self.assertEqual(r["type"], 11)
        self.assertEqual(self.m.errors(), [CONVERSION])

    def test_root_import_needs_a_yes(self):
        # Without a display there is nobody to ask: a refusal, and the store is unchanged.
        before = self.listed("ROOT")
        self.m.ext("EnumCert", "ROOT")
        r = self.m.call("ImportCertificate", self.cert, "")
        self.assertEqual(r["type"], 11)
        self.assertEqual(len(self.m.errors()), 1)
        self.assertIn("не подтверждена", self.m.ext("GetLastError"))
        self.assertEqual(self.listed("ROOT"), before)


class RootQuestion(unittest.TestCase):
    """The question about a new trusted root, answered under Xvfb."""

    def setUp(self):
        self.x = ahnm.nm.Xvfb("1024x768x24").__enter__()
        self.addCleanup(self.x.__exit__, None, None, None)
        self.folder = ahnm.nm.workdir("marten-root-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.home = PKI.copy_home(self.folder)
        self.m = marten_pki.MartenSession(self, self.home, display=self.x.display)
        self.m.bind(80)
        self.m.ext("EnumCert", "ROOT")

    def import_answering(self, cert, keys):
        return ahnm.nm.answered_call(self, lambda: self.m.call("ImportCertificate", cert, ""),
                                     lambda: ahnm.nm.answer_window(self, self.x.display, "martenhost", keys), 60)

    def test_yes_adds_and_no_refuses(self):
        for name, keys, added in [("refused", "alt+n", False), ("accepted", "alt+y", True)]:
            with self.subTest(answer=keys):
                cert = os.path.join(self.folder, name + ".pem")
                openssl("req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A",
                        "-nodes", "-keyout", os.path.join(self.folder, name + ".key"), "-out", cert,
                        "-subj", "/CN=Root %s" % name, "-days", "3")
                r = self.import_answering(cert, keys)
                self.assertEqual((r["type"], r.get("retVal")), (3, True) if added else (11, None))
                listed = PKI.tool("list", "--store", "ROOT", home=self.home)
                self.assertEqual("CN=Root %s" % name in listed, added)


class ExportKeyQuestion(unittest.TestCase):
    """An earlier key file is replaced only after a yes in the host's message box (under Xvfb); the
    question names the file that is then written. The test runs on a session bus of its own with
    the host's accessibility bridge on, so the question's text is read as the user sees it."""

    def setUp(self):
        self.x = ahnm.nm.Xvfb("1024x768x24").__enter__()
        self.addCleanup(self.x.__exit__, None, None, None)
        self.m = marten_pki.MartenSession(self, PKI.home, display=self.x.display,
                                          env={"NO_AT_BRIDGE": "0", "GDK_BACKEND": "x11"})
        self.m.bind(80)
        self.path = os.path.join(tempfile.mkdtemp(dir=self.m.tmp), "key.pub")

    def export(self, kind, path=None):
        return self.m.call("ExportKey", spaced(SERIALS[kind]), INTERMEDIATE_X500, path or self.path, 0, timeout=90)

    def test_question_names_the_normalised_file_that_is_written(self):
        # folder/link leads elsewhere, so the system would take folder/link/../key.pub for
        # elsewhere's key.pub; the page's text names folder/key.pub once "." and ".." are read as
        # text, and that file is the one asked about and written.
        folder = os.path.dirname(self.path)
        elsewhere = tempfile.mkdtemp(dir=self.m.tmp)
        os.mkdir(os.path.join(elsewhere, "inner"))
        os.symlink(os.path.join(elsewhere, "inner"), os.path.join(folder, "link"))
        self.assertEqual(self.export("2001")["type"], 3)
        self.assertEqual(self.export("2001", os.path.join(elsewhere, "key.pub"))["type"], 3)
        with open(os.path.join(elsewhere, "key.pub"), "rb") as f:
            decoy = f.read()
        given = folder + "//./link/./../key.pub"
        question = 'Файл "%s" уже содержит открытый ключ. Заменить его новым ключом?' % self.path

        def answer():
            import a11y  # only the tests that read dialog texts need it
            labels = a11y.wait_labels(self.m.s.host.proc.pid, lambda found: any("открытый ключ" in t for t in found),
                                      60)
            self.assertIsNotNone(labels, "no question text appeared")
            self.assertIn(question, labels)
            ahnm.nm.answer_window(self, self.x.display, "martenhost", "alt+y", 60)

        r = ahnm.nm.answered_call(self, lambda: self.export("2012-256", given), answer, 90)
        self.assertEqual(r["type"], 3, r)
        self.assertEqual(self.m.errors(), [])
        with open(self.path, "rb") as f:
            self.assertTrue(f.read().endswith(PKI.public_key_bits("2012-256")))
        with open(os.path.join(elsewhere, "key.pub"), "rb") as f:
            self.assertEqual(f.read(), decoy)

    def test_request_question_names_the_normalised_file(self):
        # A host of its own over a copy of the provider home: the request's container is new.
        folder = ahnm.nm.workdir("marten-request-")
        self.addCleanup(shutil.rmtree, folder, True)
        m = marten_pki.MartenSession(self, PKI.copy_home(folder), display=self.x.display,
                                     env={"NO_AT_BRIDGE": "0", "GDK_BACKEND": "x11"})
        m.bind(80)
        m.ext("CreateContainer", "request", 0)
        os.mkdir(os.path.join(folder, "sub"))
        out = os.path.join(folder, "request.pem")
        description = "CertAttrs:{<2.5.4.3=Запрос>}\r\ndwKeyUsage:{128}\r\n"
        r = m.call("CreateRequestCertificate", description, "request", out, 0)
        self.assertEqual((r["type"], r.get("retVal")), (3, True), r)
        with open(out, "rb") as f:
            first = f.read()
        question = 'Файл "%s" уже содержит запрос на сертификат. Заменить его новым запросом?' % out

        def answer():
            import a11y  # only the tests that read dialog texts need it
            labels = a11y.wait_labels(m.s.host.proc.pid, lambda found: any("запрос" in t for t in found), ahnm.nm.DIALOG_WAIT)
            self.assertIsNotNone(labels, "no question text appeared")
            self.assertIn(question, labels)
            ahnm.nm.answer_window(self, self.x.display, "martenhost", "alt+n", 60)

        given = folder + "/./sub//../request.pem"
        r = ahnm.nm.answered_call(self, lambda: m.call("CreateRequestCertificate", description, "request", given, 0),
                                  answer, 90)
        self.assertEqual(r["type"], 11, r)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), first)

    def test_replaced_only_after_a_yes(self):
        self.assertEqual(self.export("2001")["type"], 3)  # a new file: no question
        with open(self.path, "rb") as f:
            first = f.read()
        for kind, keys, replaced in [("2012-256", "alt+n", False), ("2012-512", "alt+y", True)]:
            with self.subTest(answer=keys):
                r = ahnm.nm.answered_call(self, lambda: self.export(kind),
                                          lambda: ahnm.nm.answer_window(self, self.x.display, "martenhost", keys, 60),
                                          90)
                self.assertEqual(r["type"], 3, r)
                with open(self.path, "rb") as f:
                    now = f.read()
                if replaced:
                    self.assertTrue(now.endswith(PKI.public_key_bits(kind)))
                    self.assertEqual(self.m.errors(), [])
                else:
                    self.assertEqual(now, first)
                    self.assertEqual(self.m.errors(), ["Ошибка при открытии файла ключа."])
                self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        self.assertEqual(os.listdir(os.path.dirname(self.path)), ["key.pub"])


class ExportKeyChangedWhileAsked(unittest.TestCase):
    """The user may change anything while the question is shown: the key file is written only if
    the places as they are after the Yes allow it. A loader's settings file naming the folder, and
    the folder renamed onto a PATH entry absent at start: refused, the earlier key kept."""

    def setUp(self):
        self.x = ahnm.nm.Xvfb("1024x768x24").__enter__()
        self.addCleanup(self.x.__exit__, None, None, None)

    def wait_question(self):
        env = dict(os.environ, DISPLAY=self.x.display)
        for _ in range(600):
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "martenhost"], env=env,
                                   capture_output=True, text=True, timeout=30).stdout.split()
            if found:
                return
            time.sleep(0.1)
        self.fail("no question appeared")

    def test_a_change_made_while_asked(self):
        work = ahnm.nm.workdir("marten-asked-")
        self.addCleanup(shutil.rmtree, work, True)
        settings = os.path.join(work, "ld.so.conf.d")
        shutil.copytree("/etc/ld.so.conf.d", settings, symlinks=True)
        absent = os.path.join(work, "later-bin")

        def name_in_settings(folder):
            with open(os.path.join(settings, "zz-page.conf"), "w") as f:
                f.write(folder + "\n")
            return folder

        def rename_onto_path(folder):
            os.rename(folder, absent)
            return absent

        for what, change in (("ld.so.conf.d", name_in_settings), ("PATH", rename_onto_path)):
            with self.subTest(change=what):
                m = marten_pki.MartenSession(self, PKI.home, display=self.x.display,
                                             env={"PATH": absent + ":" + os.environ.get("PATH", "/usr/bin:/bin")},
                                             binds=[(settings, "/etc/ld.so.conf.d")])
                m.bind(80)
                folder = os.path.join(work, "keys-" + what.replace(".", ""))
                os.mkdir(folder)
                path = os.path.join(folder, "key.pub")
                self.assertEqual(m.call("ExportKey", spaced(SERIALS["2001"]), INTERMEDIATE_X500, path, 0)["type"], 3)
                self.assertEqual(m.errors(), [])
                with open(path, "rb") as f:
                    first = f.read()
                seen = {}

                def answer():
                    self.wait_question()
                    seen["folder"] = change(folder)
                    ahnm.nm.answer_window(self, self.x.display, "martenhost", "alt+y", 60)

                r = ahnm.nm.answered_call(
                    self, lambda: m.call("ExportKey", spaced(SERIALS["2012-256"]), INTERMEDIATE_X500, path, 0,
                                         timeout=90), answer, 90)
                self.assertEqual(r["type"], 3, r)
                errors = m.errors()
                self.assertEqual(len(errors), 1, errors)
                self.assertTrue(errors[0].startswith("Ошибка при открытии файла ключа. "), errors)
                self.assertEqual(os.listdir(seen["folder"]), ["key.pub"])
                with open(os.path.join(seen["folder"], "key.pub"), "rb") as f:
                    self.assertEqual(f.read(), first)


class WithoutProvider(unittest.TestCase):
    """Every method on a thread with no provider bound keeps its exact error, and wrongly typed
    parameters are the component's conversion error."""

    def setUp(self):
        self.m = marten_pki.MartenSession(self, PKI.home)

    def test_not_loaded(self):
        cert = PKI.b64("2012-256")
        for call in [("Hash", "abc", "1.2.643.7.1.1.2.2", 80), ("Sign", "abc", cert, ""),
                     ("VerifySign", "abc", "AAAA", cert, 80), ("GetSignOIDFromCert", cert),
                     ("GetPublicKeyAlgorithmOIDFromCert", cert), ("EnumCert", "MY"),
                     ("FindCertificate", "01", ROOT_X500), ("GetParentalCertificate", "01", ROOT_X500),
                     ("ExportKey", "01", ROOT_X500, os.path.join(self.m.tmp, "k"), 0),
                     ("ImportCertificate", PKI.path("root.pem"), "")]:
            with self.subTest(method=call[0]):
                r = self.m.call(*call)
                self.assertEqual(r["type"], 3, r)
                self.assertEqual(self.m.errors(), [NOT_LOADED])
                self.assertEqual(self.m.ext("GetLastError"), "Ошибка криптографии : " + NOT_LOADED + " ( =1).")
        # A library that lacks the provider's functions does not bind either.
        other = os.path.join(os.path.dirname(os.environ["MARTENHOST"]), "libmarten.so")
        self.assertEqual(self.m.bind(80, other)["type"], 3)
        self.m.call("Hash", "abc", "1.2.643.7.1.1.2.2", 80)
        self.assertEqual(self.m.errors(), [NOT_LOADED])

    def test_wrong_types(self):
        for call, host_fails in [(("Hash", 1, "1.2.643.7.1.1.2.2", 80), False), (("Sign", True, "x", ""), False),
                                 (("VerifySign", "a", 1, "c", 80), False), (("GetSignOIDFromCert", 5), False),
                                 (("EnumCert", 1), True), (("FindCertificate", "01", 2), False),
                                 (("GetParentalCertificate", 1, "x"), False), (("ExportKey", "1", "2", "3", "x"), False),
                                 (("ImportCertificate", 1, ""), True), (("VerificationCertificate", 1, "", "", ""), False)]:
            with self.subTest(method=call[0]):
                r = self.m.call(*call)
                self.assertEqual(r["type"], 11 if host_fails else 3, r)
                self.assertEqual(self.m.errors(), [CONVERSION])
        # VerificationCertificate checks nothing and reports the call as failed.
        self.assertEqual(self.m.call("VerificationCertificate", "a", "b", "c", "d")["type"], 11)
        self.assertEqual(self.m.errors(), [])


class Binding(unittest.TestCase):
    """Which library a martenhost thread is bound to, as its memory map shows."""

    def mapped(self, session, path):
        with open("/proc/%d/maps" % session.s.host.proc.pid) as f:
            return any(line.rstrip().endswith(path) for line in f)

    def test_rebinding_to_another_path(self):
        folder = ahnm.nm.workdir("marten-bind-")
        self.addCleanup(shutil.rmtree, folder, True)
        copy = os.path.join(folder, "библиотека", "libcapi20.so")
        os.makedirs(os.path.dirname(copy))
        shutil.copy(marten_pki.PROVIDER, copy)
        m = marten_pki.MartenSession(self, PKI.home, env=ahnm.nm.library_dirs(folder))
        m.bind(80)
        oid = KINDS["2012-256"][3]
        first = m.ext("Hash", "abc", oid, 80)
        self.assertTrue(self.mapped(m, marten_pki.PROVIDER))
        # Another path (with non-ASCII characters) replaces the binding.
        m.bind(80, copy)
        self.assertEqual(m.ext("Hash", "abc", oid, 80), first)
        self.assertTrue(self.mapped(m, copy))
        # An unsafe path is refused and the binding kept.
        os.chmod(copy, 0o666)
        r = m.bind(80, copy)
        self.assertEqual(r["type"], 11)
        self.assertIn("Небезопасный путь", m.ext("GetLastError"))
        self.assertEqual(m.ext("Hash", "abc", oid, 80), first)
        m.errors()
        # The same path again changes nothing.
        os.chmod(copy, 0o755)
        m.bind(80, copy)
        self.assertTrue(self.mapped(m, copy))
        self.assertEqual(m.errors(), [])


if __name__ == "__main__":
    ahnm.nm.main()

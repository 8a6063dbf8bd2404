"""libmarten's CMS methods on tokens through martenhost: signatures made with token keys (through
OpenSSL's libcrypto and the token engine on a "rutoken" slot, through the module's own functions on a
"jacarta" slot), signature checks, envelopes for certificates and envelopes opened with token keys.
Every signature and envelope crosses openssl with the gost engine in one direction or the other."""
import base64
import json
import os
import subprocess
import sys
import unittest

from ahnm import blob, unblob
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "all_hosts"))
from byte_text_table import cut_texts, reference  # noqa: E402

from test_marten_token_keys import BAD_PIN, MECH_256, MECH_512, PIN_INCORRECT, KeyCase
from test_marten_tokens import JC, PIN, RT, UNEXPECTED

ENGINE = os.path.join(os.environ["TOKENENGINE_DIR"], "librtengine.so.3")
# Bytes that a text road would change: LF alone, CR LF, NUL, a high byte.
DATA = b"first line\nsecond\r\n\x00binary\xff tail\n"
NOT_FOUND = "[token:10401] Объект не найден на слоте :%s\n"
NO_ENGINE = "[token:10104] Engine библиотека для токена не инициализирована :\n"


def one_line(pem):
    """The base64 body of a PEM text on one line."""
    return "".join(line for line in pem.splitlines() if not line.startswith("-----"))


class CmsCase(KeyCase):
    engine = ENGINE

    def init(self, kind, path):
        settings = {"type": kind, "pkcs11_library_path": path}
        if kind == "rutoken":
            settings.update(openssl_path="libcrypto.so.3", openssl_engine_library_path=self.engine)
        return self.ext("PKCS11Init", json.dumps(settings))

    def setUp(self):
        super().setUp()
        self.openssl("req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A",
                     "-nodes", "-keyout", self.path("ca.key"), "-subj", "/CN=Tandril CMS CA", "-days", "30",
                     "-out", self.path("ca.pem"))
        self.serial = 100

    def issue(self, request, name):
        self.serial += 1
        self.openssl("x509", "-req", "-engine", "gost", "-in", request, "-CA", self.path("ca.pem"), "-CAkey",
                     self.path("ca.key"), "-set_serial", str(self.serial), "-days", "30", "-out", self.path(name))
        with open(self.path(name)) as f:
            return f.read()

    def token_certificate(self, label, mechanism=MECH_256):
        """A key pair on the token and its certificate, imported under the pair's label."""
        self.pair(label, mechanism)
        request = self.ext("PKCS11CreateCSR", self.slot, PIN, label, json.dumps({"CN": label}), "{}")
        pem = self.issue(request, label + ".pem")
        self.assertIs(self.ext("PKCS11ImportCertificate", self.slot, PIN, pem, label), True, self.errors())
        return pem

    def export_key(self, label):
        """The token key of `label` as a PEM file openssl reads (label.key), through the soft token's
        test interface; openssl's public key of it must be the certificate's."""
        env = dict(os.environ)
        env.update(self.env)
        here = os.path.dirname(os.path.abspath(__file__))
        p = subprocess.run([sys.executable, os.path.join(here, "token_key_export.py"), self.module, "0", PIN, label,
                            self.path(label + ".pem"), self.path(label + ".key")],
                           env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        exported = self.openssl("pkey", "-engine", "gost", "-in", self.path(label + ".key"), "-pubout").stdout
        self.assertEqual(exported, self.openssl("x509", "-engine", "gost", "-noout", "-pubkey",
                                                       "-in", self.path(label + ".pem")).stdout)
        return self.path(label + ".key")

    def openssl_decrypt(self, envelope, name):
        self.openssl("cms", "-decrypt", "-engine", "gost", "-binary", "-inform", "PEM",
                     "-in", self.write("env.pem", envelope), "-recip", self.path(name + ".pem"),
                     "-inkey", self.path(name + ".key"), "-out", self.path("opened"))
        with open(self.path("opened"), "rb") as f:
            return f.read()

    def openssl_certificate(self, name, algorithm="gost2012_512"):
        """A key openssl holds (name.key) and its certificate (name.pem)."""
        self.openssl("req", "-new", "-engine", "gost", "-newkey", algorithm, "-pkeyopt", "paramset:A", "-nodes",
                     "-keyout", self.path(name + ".key"), "-subj", "/CN=" + name, "-out", self.path(name + ".csr"))
        return self.issue(self.path(name + ".csr"), name + ".pem")

    def verify_with_openssl(self, pem, content=None):
        """openssl's own check of a signature: chain to the test CA, CAdES signing certificate, content
        byte for byte."""
        args = ["cms", "-verify", "-engine", "gost", "-binary", "-cades", "-inform", "PEM",
                "-in", self.write("signed.pem", pem), "-CAfile", self.path("ca.pem"), "-out", self.path("out")]
        if content is not None:
            args += ["-content", self.write("content", content)]
        self.openssl(*args)
        with open(self.path("out"), "rb") as f:
            return f.read()

    def verify(self, message, content="", signers=0):
        """PKCS11CMSVerifySign's reply: result, parameter 4 as sent back."""
        r = self.s.call(self.site, "callExt", "PKCS11CMSVerifySign", self.slot, message, content, signers)
        self.assertEqual(r["type"], 3, r)
        return r["retVal"], r["params"][4]


class Sign(CmsCase):
    def test_attached_and_detached_with_both_key_sizes(self):
        for label, mechanism in (("sig-256", MECH_256), ("sig-512", MECH_512)):
            pem = self.token_certificate(label, mechanism)
            for certificate in (one_line(pem), "-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n"
                                % one_line(pem)):
                for detached in (False, True):
                    with self.subTest(label=label, detached=detached, framed=certificate.startswith("-")):
                        signed = self.ext("PKCS11CMSSign", self.slot, PIN, certificate, blob(DATA), 0, detached, 0)
                        self.assertIsInstance(signed, str, self.errors())
                        self.assertRegex(signed, r"\A-----BEGIN CMS-----\n([A-Za-z0-9+/=]{1,64}\n)+"
                                                 r"-----END CMS-----\n\Z")
                        self.assertEqual(self.verify_with_openssl(signed, DATA if detached else None), DATA)
                        printed = self.openssl("cms", "-cmsout", "-print", "-inform", "PEM",
                                               "-in", self.path("signed.pem")).stdout.decode()
                        self.assertIn("signingCertificateV2", printed)
                        self.assertEqual("eContent: <ABSENT>" in printed, detached)
                        # The component checks its own signature and names the signer.
                        valid, signers = self.verify(signed, blob(DATA) if detached else "")
                        self.assertIs(valid, True, self.errors())
                        self.assertEqual([one_line(x) for x in json.loads(signers)], [one_line(pem)])

    def test_refused_init_keeps_the_settings_the_module_came_from(self):
        # The sign session starts with the backend's settings at the first signature: a refused
        # Init in between must not have left its text there.
        pem = self.token_certificate("k")
        self.assertEqual(self.ext("PKCS11Init", '{"type":"rutoken","pkcs11_library_path":5}'), {})
        self.assertIn("type_error.302", self.errors())
        signed = self.ext("PKCS11CMSSign", self.slot, PIN, one_line(pem), blob(DATA), 0, False, 0)
        self.assertIsInstance(signed, str, self.errors())
        self.assertEqual(self.verify_with_openssl(signed), DATA)

    def test_refusals(self):
        pem = self.token_certificate("k")
        other = self.openssl_certificate("stranger", "gost2012_256")
        for pin, certificate, line in (
            (PIN, "", UNEXPECTED + "certificate is empty\n"),
            (PIN, "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----\n", UNEXPECTED + "certificate is empty\n"),
            # A PEM file as written, with its base64 in lines, is not one run of base64.
            (PIN, pem, UNEXPECTED + "certificate is not one line of base64\n"),
            (PIN, one_line(other), NOT_FOUND % self.slot),
            (BAD_PIN, one_line(pem), PIN_INCORRECT),
        ):
            with self.subTest(pin=pin, certificate=certificate[:40]):
                self.assertEqual(self.ext("PKCS11CMSSign", self.slot, pin, certificate, "x", 0, False, 0), {})
                self.assertEqual(self.errors(), line)
        # Parameters 5 and 7 are integers even though nobody reads them.
        self.assertEqual(self.ext("PKCS11CMSSign", self.slot, PIN, one_line(pem), "x", "five", False, 0), {})
        self.assertEqual(self.errors(), UNEXPECTED + "Invalid variant cast type\n")
        # Without an initialised backend there is no session to sign in.
        self.assertIs(self.ext("PKCS11Deinit"), True)
        self.assertEqual(self.ext("PKCS11CMSSign", self.slot, PIN, one_line(pem), "x", 0, False, 0), {})
        self.assertEqual(self.errors(), "[token:10203] Бэкенд не инициализирован для слота :%s\n" % self.slot)


class JacartaSign(CmsCase):
    kind, module = "jacarta", JC

    def open_session(self, knobs):
        super().open_session(dict(knobs, SOFTTOKEN_CALL_LOG=self.path("calls")))

    def test_module_signatures_checked_by_openssl(self):
        pem = self.token_certificate("jc")
        open(self.path("calls"), "w").close()
        for detached in (False, True):
            with self.subTest(detached=detached):
                signed = self.ext("PKCS11CMSSign", self.slot, PIN, one_line(pem), blob(DATA), 0, detached, 0)
                self.assertRegex(signed, r"\A-----BEGIN CMS-----\n[A-Za-z0-9+/]+=*\n-----END CMS-----\n\Z")
                self.assertEqual(self.verify_with_openssl(signed, DATA if detached else None), DATA)
                valid, signers = self.verify(signed, blob(DATA) if detached else "")
                self.assertIs(valid, True, self.errors())
                self.assertEqual([one_line(x) for x in json.loads(signers)], [one_line(pem)])
        # What the module hands out goes back to the module.
        with open(self.path("calls")) as f:
            calls = [c for c in f.read().split() if c in ("cadesBesSign", "cadesBesParse", "freeBuffer")]
        self.assertEqual(calls, ["cadesBesSign", "freeBuffer", "cadesBesParse", "freeBuffer"] * 2)
        # An empty certificate never signs with whatever the token holds first.
        self.assertEqual(self.ext("PKCS11CMSSign", self.slot, PIN, "", "x", 0, False, 0), {})
        self.assertEqual(self.errors(), UNEXPECTED + "certificate is empty\n")

    def test_encryption_is_for_rutoken_slots_only(self):
        self.assertEqual(self.ext("PKCS11CMSEncrypt", self.slot, "x", "[]"), {})
        self.assertEqual(self.errors(), "[token:1] operation unsupported for backendjacarta\n")
        self.assertEqual(self.ext("PKCS11CMSDecrypt", self.slot, PIN, "x", "x"), {})
        self.assertEqual(self.errors(), "[token:1] operation unsupported for backendjacarta\n")


class VerifyCase(CmsCase):
    """Messages openssl made, checked on either backend."""

    def setUp(self):
        super().setUp()
        self.signers = [self.openssl_certificate("alice", "gost2012_256"), self.openssl_certificate("bob")]
        self.write("data", DATA)

    def openssl_sign(self, names, detached=False):
        args = ["cms", "-sign", "-engine", "gost", "-binary", "-in", self.path("data"), "-outform", "PEM"]
        for name in names:
            args += ["-signer", self.path(name + ".pem"), "-inkey", self.path(name + ".key")]
        if not detached:
            args.append("-nodetach")
        return self.openssl(*args).stdout.decode()

    def no_signer_message(self):
        """A SignedData with certificates and no signer at all."""
        self.openssl("crl2pkcs7", "-nocrl", "-certfile", self.path("alice.pem"), "-outform", "DER",
                     "-out", self.path("empty.der"))
        return self.openssl("cms", "-cmsout", "-inform", "DER", "-in", self.path("empty.der"),
                            "-outform", "PEM").stdout.decode()

    def check_openssl_messages(self, refused):
        for names in (["alice"], ["alice", "bob"]):
            for detached in (False, True):
                with self.subTest(names=names, detached=detached):
                    message = self.openssl_sign(names, detached)
                    content = blob(DATA) if detached else ""
                    valid, signers = self.verify(message, content)
                    self.assertIs(valid, True, self.errors())
                    expected = [self.signers[0], self.signers[1]][:len(names)]
                    self.assertEqual([one_line(x) for x in json.loads(signers)], [one_line(x) for x in expected])
                    # The bare base64 body is the same message.
                    self.assertIs(self.verify(one_line(message), content, 111)[0], True, self.errors())
                    if detached:
                        refused(self.verify(message, blob(DATA + b"!")))
                        # Detached is read from the message: no content is empty content.
                        refused(self.verify(message, ""))
        refused(self.verify(self.no_signer_message()))


    def check_cut_messages(self):
        """A message text cut by a stray character is refused as an unreadable message, never
        checked in part; whole, or broken by line ends only, it is checked."""
        message = base64.b64decode(one_line(self.openssl_sign(["alice"])))
        for name, text in cut_texts(message):
            with self.subTest(text=name):
                answer = self.verify(text)
                if reference(text) is None:
                    self.assertEqual(answer, ({}, 0))
                    self.assertEqual(self.errors(), "[token:2] failed to load cms -> ill format\n")
                else:
                    self.assertIs(answer[0], True, self.errors())


class Verify(VerifyCase):
    def test_cut_messages(self):
        self.check_cut_messages()

    def test_rutoken(self):
        def refused(answer):
            self.assertEqual(answer, ({}, 0))
            self.assertTrue(self.errors().startswith("[token:2] CMS verify error: error:"), self.errors())
        self.check_openssl_messages(refused)
        # Without the signer output the parameter keeps its value.
        self.assertEqual(self.verify(self.openssl_sign(["alice"]), "", 111), (True, 111))
        self.assertEqual(self.verify("not a message"), ({}, 0))
        self.assertEqual(self.errors(), "[token:2] failed to load cms -> ill format\n")

    def test_detached_signature_over_empty_content(self):
        self.write("data", b"")
        message = self.openssl_sign(["alice"], detached=True)
        self.assertEqual(self.verify(message, "", 111), (True, 111))
        self.assertEqual(self.verify(message, "x", 111), ({}, 111))


class JacartaVerify(VerifyCase):
    kind, module = "jacarta", JC

    def test_cut_messages(self):
        self.check_cut_messages()

    def test_jacarta(self):
        def refused(answer):
            self.assertIs(answer[0], False, self.errors())
        self.check_openssl_messages(refused)

    def test_detached_signature_over_empty_content(self):
        self.write("data", b"")
        message = self.openssl_sign(["alice"], detached=True)
        self.assertEqual(self.verify(message, "", 111), (True, 111))
        self.assertEqual(self.verify(message, "x", 111), (False, 111))


class Envelopes(CmsCase):
    def decrypt(self, message, certificate, pin=PIN):
        return self.ext("PKCS11CMSDecrypt", self.slot, pin, message, certificate)

    def test_token_and_openssl_open_each_others_envelopes(self):
        token256 = self.token_certificate("env-256")
        token512 = self.token_certificate("env-512", MECH_512)
        held = self.openssl_certificate("held")
        self.export_key("env-256")
        self.export_key("env-512")
        names = {token256: "env-256", one_line(token512): "env-512", held: "held"}
        # One recipient, two token recipients, and a token recipient beside one openssl holds; the
        # texts come framed or bare, and as an object in member-name order.
        for recipients in ([token256], [token256, one_line(token512)], {"b": held, "a": one_line(token512)}):
            listed = list(recipients.values()) if isinstance(recipients, dict) else recipients
            with self.subTest(recipients=[names[x] for x in listed]):
                envelope = self.ext("PKCS11CMSEncrypt", self.slot, blob(DATA), json.dumps(recipients))
                self.assertIsInstance(envelope, str, self.errors())
                self.assertRegex(envelope, r"\A-----BEGIN CMS-----\n([A-Za-z0-9+/=]{1,64}\n)+-----END CMS-----\n\Z")
                printed = self.openssl("cms", "-cmsout", "-print", "-inform", "PEM",
                                       "-in", self.write("env.pem", envelope)).stdout.decode()
                self.assertEqual(printed.count("d.ktri"), len(listed), printed)
                self.assertIn("GOST 28147-89 (1.2.643.2.2.21)", printed)
                if isinstance(recipients, dict):  # member "a" (env-512, serial 102) first
                    self.assertLess(printed.index("serialNumber: 102"), printed.index("serialNumber: 103"))
                for certificate in listed:
                    # Every recipient opens it with openssl, byte for byte; token recipients on the
                    # token as well.
                    self.assertEqual(self.openssl_decrypt(envelope, names[certificate]), DATA)
                    if certificate is not held:
                        self.assertEqual(unblob(self.decrypt(envelope, one_line(certificate))), DATA, self.errors())

    def test_openssl_envelopes_opened_on_the_token(self):
        self.write("plain", DATA)
        certificates = {}
        for label, mechanism in (("o-256", MECH_256), ("o-512", MECH_512)):
            with self.subTest(label=label):
                pem = certificates[label] = self.token_certificate(label, mechanism)
                envelope = self.openssl("cms", "-encrypt", "-engine", "gost", "-gost89", "-binary",
                                        "-in", self.path("plain"), "-outform", "PEM", self.path(label + ".pem")).stdout
                opened = self.decrypt(envelope.decode(), one_line(pem))
                self.assertEqual(unblob(opened), DATA, self.errors())
                # The body alone, without the PEM lines, is the same message.
                self.assertEqual(unblob(self.decrypt(one_line(envelope.decode()), one_line(pem))), DATA)
        # Empty content opens to no value at all.
        self.write("plain", b"")
        envelope = self.openssl("cms", "-encrypt", "-engine", "gost", "-gost89", "-binary", "-in", self.path("plain"),
                                "-outform", "PEM", self.path("o-256.pem")).stdout.decode()
        r = self.s.call(self.site, "callExt", "PKCS11CMSDecrypt", self.slot, PIN, envelope,
                        one_line(certificates["o-256"]))
        self.assertEqual((r["type"], r["retVal"]), (3, {}))
        self.assertEqual(self.errors(), "")
        # The other token key is no recipient of that envelope.
        self.assertEqual(self.decrypt(envelope, one_line(certificates["o-512"])), {})
        self.assertEqual(self.errors(), "[token:10605] Не удалось дешифровать данные :%s\n" % self.slot)

    def test_cut_envelopes(self):
        # An envelope text cut by a stray character is unreadable, never opened in part.
        mine = self.token_certificate("cut")
        envelope = base64.b64decode(one_line(self.ext("PKCS11CMSEncrypt", self.slot, "secret", json.dumps([mine]))))
        for name, text in cut_texts(envelope):
            with self.subTest(text=name):
                opened = self.decrypt(text, one_line(mine))
                if reference(text) is None:
                    self.assertEqual(opened, {})
                    self.assertEqual(self.errors(), "[token:10606] Ошибка чтения данных :%s\n" % self.slot)
                else:
                    self.assertEqual(unblob(opened), b"secret", self.errors())

    def test_refusals(self):
        mine = self.token_certificate("mine")
        stranger = self.openssl_certificate("stranger", "gost2012_256")
        envelope = self.ext("PKCS11CMSEncrypt", self.slot, "secret", json.dumps([mine, stranger]))
        for params, line in (
            (("PKCS11CMSEncrypt", self.slot, "x", "[]"), "[token:2] no recipient certificates\n"),
            (("PKCS11CMSEncrypt", self.slot, "x", "null"), "[token:2] no recipient certificates\n"),
            (("PKCS11CMSEncrypt", self.slot, "x", json.dumps([mine, "MIIB"])),
             "[token:10602] Не удалось прочитать сертификат из буфера:%s\n" % self.slot),
            # An entry is one recipient's certificate: a second one, or bytes after it, is refused
            # rather than that recipient left out.
            (("PKCS11CMSEncrypt", self.slot, "x", json.dumps([mine + stranger])),
             "[token:10602] Не удалось прочитать сертификат из буфера:%s\n" % self.slot),
            (("PKCS11CMSEncrypt", self.slot, "x", json.dumps([stranger, one_line(mine) + one_line(stranger)])),
             "[token:10602] Не удалось прочитать сертификат из буфера:%s\n" % self.slot),
            (("PKCS11CMSEncrypt", self.slot, "x",
              json.dumps([base64.b64encode(base64.b64decode(one_line(mine)) + b"\0\0\0").decode()])),
             "[token:10602] Не удалось прочитать сертификат из буфера:%s\n" % self.slot),
            # The JSON library would keep only the last of members named alike, and the envelope
            # be made for the stranger alone.
            (("PKCS11CMSEncrypt", self.slot, "x", '{"x": %s, "x": %s}' % (json.dumps(mine), json.dumps(stranger))),
             "[token:2] recipient named twice\n"),
            (("PKCS11CMSEncrypt", self.slot, "x", '{"x": %s, "y": %s, "x": %s}'
              % (json.dumps(mine), json.dumps(stranger), json.dumps(mine))), "[token:2] recipient named twice\n"),
            (("PKCS11CMSEncrypt", self.slot, "x", "[1]"), UNEXPECTED + "[json.exception.type_error.302] type must be "
                                                                      "string, but is number\n"),
            (("PKCS11CMSEncrypt", self.slot, "x", json.dumps([mine]), 1), "[token:2] failed to obtain cipher\n"),
            (("PKCS11CMSDecrypt", self.slot, BAD_PIN, envelope, one_line(mine)), PIN_INCORRECT),
            (("PKCS11CMSDecrypt", self.slot, PIN, envelope, one_line(stranger)), NOT_FOUND % self.slot),
            (("PKCS11CMSDecrypt", self.slot, PIN, envelope, mine),
             UNEXPECTED + "certificate is not one line of base64\n"),
            (("PKCS11CMSDecrypt", self.slot, PIN, "not a message", one_line(mine)),
             "[token:10606] Ошибка чтения данных :%s\n" % self.slot),
            # Without the PIN the private key stays hidden.
            (("PKCS11CMSDecrypt", self.slot, "", envelope, one_line(mine)), NOT_FOUND % self.slot),
        ):
            with self.subTest(params=params[:1] + params[3:4]):
                self.assertEqual(self.ext(*params), {})
                self.assertEqual(self.errors(), line)
        self.assertEqual(unblob(self.decrypt(envelope, one_line(mine))), b"secret")


class EnvelopeLog(CmsCase):
    def test_log_of_an_envelope_for_two_recipients(self):
        mine = self.token_certificate("mine")
        stranger = self.openssl_certificate("stranger", "gost2012_256")
        log = os.path.join(self.logs, "component.log")
        self.ext("SetLog", log)
        envelope = self.ext("PKCS11CMSEncrypt", self.slot, "secret", json.dumps([mine, one_line(stranger)]))
        self.assertIsInstance(envelope, str, self.errors())
        self.ext("SetLog", "")
        with open(log, encoding="utf-8") as f:
            lines = [line for line in f.read().splitlines() if line.startswith("cms encrypt: ")]
        each = ["try load cert %d", "created bio %d", "pem certificate readed %d", "certificate pushed to stack %d"]
        self.assertEqual(lines, ["cms encrypt: " + x for x in [
            "try retrive backend", "backend obtained. try open session ",
            "libs is operational try open sign session ", "setup supplimentary objects ",
            "supplimentary objects prepared", "get cypher", "try allocate certificate stack",
            "certificate stack allocated"] + [x % i for i in (0, 1) for x in each] + [
            "read data", "try encript", "create out bio", "try write cms structure to bio",
            "try place result to output buffer"]])


class SignSession(CmsCase):
    """The sign session's start, failure, recovery and end, as the component log shows them."""

    def test_log_of_a_session_from_start_to_the_last_component(self):
        pem = self.token_certificate("k")
        log = os.path.join(self.logs, "component.log")
        self.ext("SetLog", log)
        for _ in range(2):
            self.assertIsInstance(self.ext("PKCS11CMSSign", self.slot, PIN, one_line(pem), "x", 0, False, 0), str)
        self.s.send({"type": 10, "cls_id": self.site})
        self.s.send({"type": 12})
        self.assertEqual(self.s.host.proc.wait(60), 0)
        with open(log, encoding="utf-8") as f:
            text = f.read().rstrip("\n")
        start = ["Session::init", "Session::init 1", "Session::init 2", "Session::init 3", "Session::init 4",
                 "Session::init 5", "Session::init 6", "try ssl", "ssl is operational", "try engine",
                 "engine is operational", "engine is loaded", "got engine", "engine is initialized",
                 "engine set as default"]
        self.assertIn("\n".join("sign session: " + x for x in start), text)
        # The second signature finds the session up.
        second = text.split("cms sign:rutoken: libraries found, try open sign session")[2]
        self.assertTrue(second.startswith("\nsign session: Session::init\nsign session: Session::init 1\n"
                                          "cms sign:rutoken: sign session opened"), second[:200])
        end = ["try unregister engine", "engine unregistered ", "try finish engine", "engine finished ",
               "try unload engine", "engine unloaded", "try unload libs", "libs unload"]
        self.assertTrue(text.endswith("\n".join("sign session: " + x for x in end)), text[-400:])

    def test_missing_engine_then_recovery(self):
        pem = self.token_certificate("k")
        self.engine = os.path.join(self.tmp, "no-such-engine.so.3")
        self.assertIs(self.init("rutoken", RT), True)
        self.assertEqual(self.ext("PKCS11CMSSign", self.slot, PIN, one_line(pem), "x", 0, False, 0), {})
        self.assertEqual(self.errors(), NO_ENGINE)
        self.engine = ENGINE
        self.assertIs(self.init("rutoken", RT), True)
        signed = self.ext("PKCS11CMSSign", self.slot, PIN, one_line(pem), blob(DATA), 0, False, 0)
        self.assertEqual(self.verify_with_openssl(signed), DATA)
        # The host ends cleanly with the session still up and the component never released.
        self.s.send({"type": 12})
        self.assertEqual(self.s.host.proc.wait(60), 0)


class EngineLoadFails(CmsCase):
    knobs = {"SOFTTOKEN_ENGINE_FAIL_LOAD": "1"}

    def test_every_operation_answers_the_engine_error(self):
        pem = self.token_certificate("k")
        for params in (("PKCS11CMSSign", self.slot, PIN, one_line(pem), "x", 0, False, 0),
                       ("PKCS11CMSEncrypt", self.slot, "x", json.dumps([pem])),
                       ("PKCS11CMSVerifySign", self.slot, "MIIB", ""),
                       ("PKCS11CMSDecrypt", self.slot, PIN, "MIIB", one_line(pem))):
            with self.subTest(method=params[0]):
                self.assertEqual(self.ext(*params), {})
                self.assertEqual(self.errors(), NO_ENGINE)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Path validation against the PKI peers: a table of certificates with the status each must get,
compared with `openssl verify -crl_check_all` on the same files; the result cache's reuse window
and its keys, seen on the web server's request log; CRL downloads that are refused or fetched
again. The validator runs in plover-path-tool with the soft provider, its Root store holding the
test root."""

import collections
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.environ["TANDRIL_TESTS_DIR"], "peers"))
from peers import PkiPeers  # noqa: E402

TOOL = os.environ["PLOVER_PATH_TOOL"]
LIBRARY = os.environ["SOFTCSP_LIBRARY"]
SOFTCSP_TOOL = os.environ["SOFTCSP_TOOL"]

# Validation options: everything offline (signatures, validity, issuers from stores and AIA, CRLs
# downloaded, from stores and from the signature, a trusted root).
FULL = 0x11E073
# Everything but CRL downloads: online OCSP decides, or CRLs from the stores.
OCSP_ONLY = 0x11D073
# Issuers from stores and the signature, CRLs only from the signature and the stores, trusted root.
NO_DOWNLOADS = 0x10C013

OK = 0
NOT_YET_VALID = 0x11200001
NO_USABLE_CRL = 0x11200006
EXPIRED = 0x800B0101
UNTRUSTED_ROOT = 0x800B0109
NO_ISSUER = 0x800B010A
REVOKED = 0x800B010C
NOT_A_CA = 0x80096019

PEERS = None
TMP = None


def setUpModule():
    global PEERS, TMP
    TMP = tempfile.mkdtemp(prefix="plover-path-")
    PEERS = PkiPeers(TMP)


def tearDownModule():
    PEERS.close()
    shutil.rmtree(TMP, ignore_errors=True)


def cert(name, form="der"):
    return PEERS.info["certs"][name][form]


def pki(name):
    return os.path.join(PEERS.info["dir"], name)


def provider_home(name, roots=(), ca_crls=(), cas=(), mine=(), machine_mine=()):
    """A provider folder whose Root store holds the given roots, CA store the CAs and CRLs, the
    user's My store the certificates of `mine` and the local machine's those of `machine_mine`."""
    home = os.path.join(TMP, name)
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, SOFTCSP_HOME=home)
    for store, names, where in (("Root", roots, []), ("CA", cas, []), ("My", mine, []),
                                ("My", machine_mine, ["--machine"])):
        for n in names:
            subprocess.run([SOFTCSP_TOOL, "add-cert", "--store", store, "--cert", cert(n, "pem")] + where, env=env,
                           check=True, stdout=subprocess.DEVNULL)
    for crl in ca_crls:
        subprocess.run([SOFTCSP_TOOL, "add-crl", "--store", "CA", "--crl", crl], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    return home


class Tool:
    """One validator process: its result cache and download cache live as long as it does."""

    def __init__(self, home, prefix=()):
        self.log = open(os.path.join(TMP, "tool.log"), "ab")
        self.proc = subprocess.Popen(list(prefix) + [TOOL, LIBRARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, env=dict(os.environ, SOFTCSP_HOME=home, PLOVER_PATH_LOG="1"))

    def _ask(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().decode().strip()
        if not answer:
            raise AssertionError("the tool ended on: " + line)
        return answer

    def validate(self, path, options=FULL, when=None, signature=""):
        when = int(time.time()) if when is None else when
        return int(self._ask("validate %s %x %d %s" % (path, options, when, signature)), 16)

    def clock(self, value):
        self._ask("clock %d" % value)

    def flush(self):
        self._ask("flush")

    def ocsp_urls(self, *urls):
        self._ask("ocsp-urls " + " ".join(urls))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)
        self.proc.stdout.close()
        self.log.close()


def hits(target):
    with urllib.request.urlopen(PEERS.web_url + "/_test/log", timeout=10) as r:
        return sum(1 for rec in json.load(r) if rec["target"] == target)


def openssl_verify(leaf, trusted, untrusted, when=None):
    """openssl's error number for the certificate (0 when it verifies), with every CRL of the PKI."""
    args = ["verify", "-crl_check_all", "-CAfile", cert(trusted, "pem")]
    chain = os.path.join(TMP, "untrusted.pem")
    with open(chain, "w") as f:
        for name in untrusted:
            with open(cert(name, "pem")) as pem:
                f.write(pem.read())
    if untrusted:
        args += ["-untrusted", chain]
    for crl in ("inter.crl.pem", "root.crl.pem"):
        args += ["-CRLfile", pki(crl)]
    if when is not None:
        args += ["-attime", str(when)]
    rc, out = PEERS.openssl(args + [cert(leaf, "pem")], check=False)
    if rc == 0:
        return 0
    for line in out.splitlines():
        if line.startswith("error ") and " at " in line:
            return int(line.split()[1])
    raise AssertionError("no verdict from openssl:\n" + out)


def signature_with(crl=None, certs=("inter",)):
    """A degenerate SignedData carrying certificates and at most one CRL, as embedded material."""
    out = os.path.join(TMP, "material-%s-%s.p7" % (os.path.basename(crl or "none"), "-".join(certs)))
    args = ["crl2pkcs7", "-outform", "DER", "-out", out]
    args += ["-in", crl] if crl else ["-nocrl"]
    for name in certs:
        args += ["-certfile", cert(name, "pem")]
    PEERS.openssl(args)
    return out


class Verdicts(unittest.TestCase):
    # name, certificate, provider folder ("trusted": the test root in the Root store; "empty": no
    # root), our status, openssl's error number on the same files (trusted root, untrusted
    # intermediates), and why the two differ where they do.
    CASES = [
        ("good", "leaf", "trusted", OK, ("root", ["inter"]), 0, ""),
        ("revoked by CRL", "revoked", "trusted", REVOKED, ("root", ["inter"]), 23, ""),
        ("expired", "expired", "trusted", EXPIRED, ("root", ["inter"]), 10, ""),
        ("not yet valid", "notyet", "trusted", NOT_YET_VALID, ("root", ["inter"]), 9, ""),
        ("untrusted root", "leaf", "empty", UNTRUSTED_ROOT, ("other", ["inter", "root"]), 19, ""),
        ("fake root with the root's name and serial", "fake_leaf", "trusted", UNTRUSTED_ROOT,
         ("root", ["fakeroot"]), 19, ""),
        ("end-entity certificate acting as a CA", "ee_child", "trusted", NOT_A_CA, ("root", ["inter", "leaf"]), 79,
         ""),
        ("mutually-issuing CAs", "cross_leaf", "trusted", NO_ISSUER, ("root", ["cross_a", "cross_b"]), 20,
         "openssl has no trust anchor to reach; we stop when an issuer repeats"),
    ]

    def test_table_of_verdicts_agrees_with_openssl(self):
        homes = {"trusted": provider_home("verdicts-trusted", roots=["root"]), "empty": provider_home("verdicts-empty")}
        tools = {k: Tool(v) for k, v in homes.items()}
        before = hits("/files/inter.cer")
        try:
            for name, leaf, home, expected, (trusted, untrusted), openssl_error, why in self.CASES:
                with self.subTest(name):
                    got = tools[home].validate(cert(leaf))
                    self.assertEqual(got, expected, "%s: 0x%08X" % (name, got))
                    self.assertEqual(openssl_verify(leaf, trusted, untrusted), openssl_error, name)
                    # Success means the same on both sides; so does each failure's kind.
                    self.assertEqual(got == 0, openssl_error == 0, why)
        finally:
            for t in tools.values():
                t.close()
        # Every certificate under the intermediate found it through its caIssuers URL; each
        # validator process downloaded it once.
        self.assertEqual(hits("/files/inter.cer") - before, len(tools))

    def test_forged_crl_in_the_signature_does_not_hide_a_revocation(self):
        tool = Tool(provider_home("forged", roots=["root"], ca_crls=[pki("root.crl.pem")]))
        try:
            forged = signature_with(pki("impostor_inter.crl.pem"))
            genuine = signature_with(pki("inter.crl.pem"))
            # The impostor's empty CRL in inter's name is skipped; the genuine one is downloaded.
            self.assertEqual(tool.validate(cert("revoked"), signature=forged), REVOKED)
            self.assertEqual(tool.validate(cert("revoked"), NO_DOWNLOADS, signature=forged), NO_USABLE_CRL)
            self.assertEqual(tool.validate(cert("revoked"), NO_DOWNLOADS, signature=genuine), REVOKED)
        finally:
            tool.close()


def der_tlv(tag, content):
    n = len(content)
    length = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + length + content


def signature_with_ocsp(responses, certs=("inter",)):
    """A SignedData whose crls field carries OCSP responses as other revocation information, and
    the certificates named (or given as DER) in `certs`."""
    oid = lambda der_body: der_tlv(0x06, der_body)
    ocsp_format = oid(bytes.fromhex("2B06010505071002"))  # id-ri-ocsp-response
    crls = b"".join(der_tlv(0xA1, ocsp_format + r) for r in responses)
    cert_bytes = b""
    for name in certs:
        if isinstance(name, bytes):
            cert_bytes += name
            continue
        with open(cert(name), "rb") as f:
            cert_bytes += f.read()
    data = der_tlv(0x30, oid(bytes.fromhex("2A864886F70D010701")))
    body = b"\x02\x01\x01" + der_tlv(0x31, b"") + data + der_tlv(0xA0, cert_bytes) + der_tlv(0xA1, crls) + der_tlv(0x31, b"")
    der = der_tlv(0x30, oid(bytes.fromhex("2A864886F70D010702")) + der_tlv(0xA0, der_tlv(0x30, body)))
    # Named by content: two signatures of one length must not share a file.
    out = os.path.join(TMP, "ocsp-material-%s.p7" % hashlib.sha1(der).hexdigest())
    with open(out, "wb") as f:
        f.write(der)
    return out


def ocsp_response(name, variant=""):
    out = os.path.join(TMP, name + variant.replace("/", "-") + ".ocsp")
    PEERS.openssl(["ocsp", "-issuer", cert("inter", "pem"), "-cert", cert(name, "pem"), "-url", PEERS.ocsp_url + variant,
                   "-respout", out, "-noverify"])
    with open(out, "rb") as f:
        return f.read()


class EmbeddedOcsp(unittest.TestCase):
    def test_answer_in_the_signature_decides_until_its_next_update(self):
        # No CRL of the intermediate anywhere: only the embedded answer can decide about the signer.
        tool = Tool(provider_home("embedded", roots=["root"], ca_crls=[pki("root.crl.pem")]))
        try:
            signature = signature_with_ocsp([ocsp_response("revoked")])
            now = int(time.time())
            tool.clock(1000)
            self.assertEqual(tool.validate(cert("revoked"), NO_DOWNLOADS, now, signature), REVOKED)
            # openssl's responder answers with a ten-minute window: past it the answer is skipped
            # (asked again past the result cache's reuse window, as the day may be the same).
            tool.clock(1000 + 3601)
            self.assertEqual(tool.validate(cert("revoked"), NO_DOWNLOADS, now + 3600, signature), NO_USABLE_CRL)
            # An answer about another certificate is no evidence for this one.
            self.assertEqual(tool.validate(cert("leaf"), NO_DOWNLOADS, now, signature), NO_USABLE_CRL)
        finally:
            tool.close()


    def test_a_responder_left_out_of_the_answer_is_found_among_the_signatures_certificates(self):
        # The answer names its responder without carrying its certificate: the signature it is
        # kept with supplies it; without it there the answer cannot be judged and decides nothing.
        tool = Tool(provider_home("embedded-nocerts", roots=["root"], ca_crls=[pki("root.crl.pem")]))
        try:
            answer = ocsp_response("revoked", "/nocerts")
            now = int(time.time())
            alone = signature_with_ocsp([answer])
            with_responder = signature_with_ocsp([answer], certs=("inter", "ocsp"))
            self.assertEqual(tool.validate(cert("revoked"), NO_DOWNLOADS, now, alone), NO_USABLE_CRL)
            self.assertEqual(tool.validate(cert("revoked"), NO_DOWNLOADS, now, with_responder), REVOKED)
        finally:
            tool.close()

    def test_a_responder_left_out_of_the_answer_is_found_in_the_users_store(self):
        # The same answer kept alone with the signature; the responder's certificate lies in the
        # user's My store or not. What is found there must still verify the answer and be allowed
        # to answer for the intermediate: forged_ocsp bears the responder's name under another CA.
        answer = ocsp_response("revoked", "/nocerts")
        cases = [
            ("the responder in My", ["ocsp"], REVOKED),
            ("a certificate of the responder's name from another CA in My", ["forged_ocsp"], NO_USABLE_CRL),
            ("nothing in My", [], NO_USABLE_CRL),
        ]
        for step, (name, mine, expected) in enumerate(cases):
            with self.subTest(name):
                tool = Tool(provider_home("embedded-mystore-%d" % step, roots=["root"], ca_crls=[pki("root.crl.pem")],
                                          mine=mine))
                try:
                    got = tool.validate(cert("revoked"), NO_DOWNLOADS, int(time.time()), signature_with_ocsp([answer]))
                    self.assertEqual(got, expected, "%s: 0x%08X" % (name, got))
                finally:
                    tool.close()


def store_folder(home, store="My", machine=False):
    return os.path.join(home, "stores", "lm" if machine else "cu", store.upper())


def listed(home, store="My", machine=False):
    """The thumbprints of a store's certificates in the order the provider hands them out."""
    out = subprocess.run([SOFTCSP_TOOL, "list", "--store", store] + (["--machine"] if machine else []),
                         env=dict(os.environ, SOFTCSP_HOME=home), check=True, stdout=subprocess.PIPE).stdout
    return [line.split("\t")[0].upper() for line in out.decode().splitlines() if not line.startswith("crl")]


def thumbprint(name):
    with open(cert(name), "rb") as f:
        return hashlib.sha1(f.read()).hexdigest().upper()


# Certificates with the responder's name that must not answer for inter, and why.
WRONG_RESPONDERS = [
    ("the renewed responder's old certificate", "ocsp_old"),
    ("another key", "ocsp_other_key"),
    ("the responder's key without OCSP signing", "ocsp_same_key_noeku"),
    ("the responder's key, expired", "ocsp_same_key_expired"),
    ("the responder's key under another CA", "ocsp_same_key_other_ca"),
    ("another CA and another key", "forged_ocsp"),
]


class ResponderLookup(unittest.TestCase):
    """Answers that do not carry their responder's certificate (by name, or by key hash), kept
    with a signature or fetched: the responder is looked for among the signature's certificates
    and in the My stores, and a certificate of the same name (or key) that cannot answer for the
    intermediate never hides the one that can."""

    @staticmethod
    def kept_with(name, variant, certs=("inter",)):
        """A signature keeping the answer about the certificate and the one about the responder
        itself (a "good" answer's responder is judged too)."""
        return signature_with_ocsp([ocsp_response(name, variant), ocsp_response("ocsp", variant)], certs)

    def answers(self):
        return {(variant, name): self.kept_with(name, variant)
                for variant in ("/nocerts", "/bykeynocerts") for name in ("leaf", "revoked")}

    def judge(self, home, kept, label, step):
        """Kept and fetched answers, by name and by key hash, about a good and a revoked signer."""
        now = int(time.time())
        tool = Tool(home)
        try:
            for variant in ("/nocerts", "/bykeynocerts"):
                tool.ocsp_urls(PEERS.ocsp_url + variant)
                for leaf, expected in (("leaf", OK), ("revoked", REVOKED)):
                    with self.subTest("%s: kept %s %s" % (label, variant, leaf)):
                        got = tool.validate(cert(leaf), NO_DOWNLOADS, now, kept[(variant, leaf)])
                        self.assertEqual(got, expected, "0x%08X" % got)
                    # Past the reuse window, so the fetched answer is judged again.
                    step[0] += 1
                    tool.clock(10000 * step[0])
                    with self.subTest("%s: fetched %s %s" % (label, variant, leaf)):
                        got = tool.validate(cert(leaf), OCSP_ONLY)
                        self.assertEqual(got, expected, "0x%08X" % got)
        finally:
            tool.close()

    def test_a_certificate_of_the_responders_name_that_cannot_answer_does_not_hide_it(self):
        kept = self.answers()
        step = [0]
        self.judge(provider_home("lookup-alone", roots=["root"], cas=["inter"], ca_crls=[pki("root.crl.pem")],
                                 mine=["ocsp"]), kept, "the responder alone in the user's My", step)
        for why, wrong in WRONG_RESPONDERS:
            home = provider_home("lookup-machine-" + wrong, roots=["root"], cas=["inter"], ca_crls=[pki("root.crl.pem")],
                                 mine=[wrong], machine_mine=["ocsp"])
            self.judge(home, kept, "in the user's My, the responder in the machine's: " + why, step)
        home = provider_home("lookup-same-store", roots=["root"], cas=["inter"], ca_crls=[pki("root.crl.pem")])
        folder = store_folder(home)
        os.makedirs(folder)
        order = [wrong for _, wrong in WRONG_RESPONDERS] + ["ocsp"]
        for i, name in enumerate(order):
            shutil.copyfile(cert(name), os.path.join(folder, "%02d-%s.cer" % (i, name)))
        # The provider hands them out in that order: every wrong one comes first.
        self.assertEqual(listed(home), [thumbprint(n) for n in order])
        self.judge(home, kept, "all of them before the responder in the same store", step)

    def test_the_signatures_certificates_are_all_tried(self):
        # Kept answers whose signature carries a certificate of the responder's name before the
        # responder's own: the wrong one is passed over; without the responder nothing decides.
        tool = Tool(provider_home("lookup-signature", roots=["root"], ca_crls=[pki("root.crl.pem")]))
        now = int(time.time())
        try:
            for variant in ("/nocerts", "/bykeynocerts"):
                for why, wrong in WRONG_RESPONDERS:
                    for leaf, expected in (("leaf", OK), ("revoked", REVOKED)):
                        with self.subTest("%s %s: %s" % (variant, leaf, why)):
                            both = self.kept_with(leaf, variant, ("inter", wrong, "ocsp"))
                            alone = self.kept_with(leaf, variant, ("inter", wrong))
                            self.assertEqual(tool.validate(cert(leaf), NO_DOWNLOADS, now, both), expected)
                            self.assertEqual(tool.validate(cert(leaf), NO_DOWNLOADS, now, alone), NO_USABLE_CRL)
        finally:
            tool.close()


def filler_certificates(count, base="leaf", other_keys=False):
    """`count` distinct certificates made from base's by changing its serial number (their
    signatures no longer verify: they only fill a store or bear base's name); with other_keys
    each also gets a public key of its own (the last bytes of the key changed)."""
    with open(cert(base), "rb") as f:
        whole = f.read()
    tbs, algorithm, signature = der_children(whole)
    fields = der_children(tbs)
    at = 1 if fields[0][0] == 0xA0 else 0
    spki = fields[at + 5]
    for i in range(count):
        fields[at] = der_tlv(0x02, b"\x01" + i.to_bytes(4, "big"))
        if other_keys:
            fields[at + 5] = spki[:-2] + i.to_bytes(2, "big")
        yield der_tlv(0x30, der_tlv(0x30, b"".join(fields)) + algorithm + signature)


def other_key_ids(certs):
    """The certificates with the last two bytes of their subjectKeyIdentifier changed to their
    index: namesakes that name a key of their own."""
    ski = bytes.fromhex("0603551d0e")
    for i, der in enumerate(certs):
        # Past the OID: the extnValue OCTET STRING's header, then the identifier's.
        at = der.index(ski) + len(ski) + 4
        n = der[at - 1]
        yield der[:at + n - 2] + i.to_bytes(2, "big") + der[at + n:]


def der_children(data):
    """The elements inside the constructed element that data holds."""
    def header(at):
        first = data[at + 1]
        if first < 0x80:
            return at + 2, first
        n = first & 0x7F
        return at + 2 + n, int.from_bytes(data[at + 2:at + 2 + n], "big")
    start, length = header(0)
    out, at = [], start
    while at < start + length:
        content, n = header(at)
        out.append(data[at:content + n])
        at = content + n
    return out


class StoreLoads(unittest.TestCase):
    COPIES = 200
    FILLERS = 2000

    def test_each_store_is_read_once_per_check_however_many_answers_it_judges(self):
        # Many copies of one answer without its responder's certificate, against a My store of
        # many certificates: the stores each check reads (opening a system store reads its
        # folder) are counted with strace. A store read once per check still shows what changed
        # between checks.
        home = provider_home("loads", roots=["root"], ca_crls=[pki("root.crl.pem")])
        folder = store_folder(home)
        os.makedirs(folder)
        for i, der in enumerate(filler_certificates(self.FILLERS)):
            with open(os.path.join(folder, "filler-%05d.cer" % i), "wb") as f:
                f.write(der)
        signature = signature_with_ocsp([ocsp_response("revoked", "/nocerts")] * self.COPIES)
        trace = os.path.join(TMP, "loads.strace")
        tool = Tool(home, prefix=["strace", "-f", "-qq", "-e", "trace=openat", "-o", trace])
        now = int(time.time())
        try:
            self.assertEqual(tool.validate(cert("revoked"), NO_DOWNLOADS, now, signature), NO_USABLE_CRL)
            subprocess.run([SOFTCSP_TOOL, "add-cert", "--store", "My", "--cert", cert("ocsp", "pem")],
                           env=dict(os.environ, SOFTCSP_HOME=home), check=True, stdout=subprocess.DEVNULL)
            self.assertEqual(tool.validate(cert("revoked"), NO_DOWNLOADS, now, signature), REVOKED)
        finally:
            tool.close()
        loads = collections.Counter()
        pattern = re.compile(r'openat\(AT_FDCWD, "%s/stores/((?:cu|lm)/[^/"]+)", [^)]*O_DIRECTORY' % re.escape(home))
        with open(trace) as f:
            for line in f:
                m = pattern.search(line)
                if m:
                    loads[m.group(1)] += 1
        self.assertGreaterEqual(loads["cu/MY"], 1, loads)
        for store, count in loads.items():
            self.assertLessEqual(count, 2, "%s read %d times in two checks: %s" % (store, count, dict(loads)))


class ResponderBound(unittest.TestCase):
    """A signature may carry any number of certificates of its responders' name beside any number
    of answers: an answer is judged against a bounded number of them, each answer and key, and each
    candidate and CA, once, identical answers once. The signature checks the tool made judging
    answers' signers are counted; old code made one or two per answer and namesake."""
    NAMED = 1000
    ANSWERS = 100

    def test_namesakes_of_the_responder_cost_a_bounded_number_of_signature_checks(self):
        with open(cert("ocsp"), "rb") as f:
            responder = f.read()
        same_key = list(filler_certificates(self.NAMED, "ocsp"))
        own_keys = list(filler_certificates(self.NAMED, "ocsp", other_keys=True))
        bare = [ocsp_response("revoked", "/nocerts") for _ in range(self.ANSWERS)]
        carried = [ocsp_response("revoked") for _ in range(self.ANSWERS // 4)] * 4
        self.assertEqual(len(set(bare)), self.ANSWERS)
        # name, answers, the signature's certificates, verdict, most signature checks.
        cases = [
            ("answers carrying their responder", carried, ["inter"] + same_key, REVOKED, 60),
            ("the responder before its namesakes", bare, ["inter", responder] + same_key, REVOKED, 110),
            # Past the namesakes a check can afford the responder is not reached: nothing decides.
            ("the responder after namesakes of its key", bare, ["inter"] + same_key + [responder], NO_USABLE_CRL,
             130),
            ("the responder after namesakes of other keys", bare, ["inter"] + own_keys + [responder],
             NO_USABLE_CRL, 300),
            ("one answer a hundred times", [bare[0]] * self.ANSWERS, ["inter"] + own_keys + [responder],
             NO_USABLE_CRL, 20),
        ]
        tool = Tool(provider_home("namesakes", roots=["root"], ca_crls=[pki("root.crl.pem")]))
        now = int(time.time())
        try:
            for name, answers, certs, expected, most in cases:
                with self.subTest(name):
                    signature = signature_with_ocsp(answers, certs)
                    self.assertGreater(os.path.getsize(signature), 500000)
                    before = int(tool._ask("checks"))
                    got = tool.validate(cert("revoked"), NO_DOWNLOADS, now, signature)
                    checks = int(tool._ask("checks")) - before
                    self.assertEqual(got, expected, "0x%08X" % got)
                    self.assertLessEqual(checks, most)
        finally:
            tool.close()

    def test_namesakes_of_the_responder_in_the_users_store_cost_a_bounded_number_of_checks(self):
        # Answers without their responder's certificate, which the user's My store holds after
        # thousands of certificates of its name.
        home = provider_home("namesakes-store", roots=["root"], ca_crls=[pki("root.crl.pem")])
        folder = store_folder(home)
        os.makedirs(folder)
        for i, der in enumerate(filler_certificates(2000, "ocsp", other_keys=True)):
            with open(os.path.join(folder, "namesake-%05d.cer" % i), "wb") as f:
                f.write(der)
        shutil.copyfile(cert("ocsp"), os.path.join(folder, "zz-ocsp.cer"))
        signature = signature_with_ocsp([ocsp_response("revoked", "/nocerts") for _ in range(10)])
        tool = Tool(home)
        try:
            got = tool.validate(cert("revoked"), NO_DOWNLOADS, int(time.time()), signature)
            self.assertEqual(got, NO_USABLE_CRL, "0x%08X" % got)
            self.assertLessEqual(int(tool._ask("checks")), 300)
        finally:
            tool.close()


class NamesakesBound(unittest.TestCase):
    """A signature may carry any number of certificates bearing the name of the signer's CA or of
    anyone else: the issuer search tries first the namesakes whose key the certificate names as its
    authority's and checks at most 256 signatures for one path; the search for an answer's signer
    reads at most 256 of the signature's certificates (those for OCSP signing first) for each
    answer and place. Counted, not timed: old code checked the signature of every namesake of the
    CA (1,500 of them: 9 s with GOST keys) and read every certificate for every answer."""
    NAMED = 1500

    def test_namesakes_cost_a_bounded_number_of_checks_and_reads(self):
        with open(cert("ocsp"), "rb") as f:
            responder = f.read()
        answer = ocsp_response("revoked", "/nocerts")
        # Namesakes of the CA that say their key is another, and copies that claim its key.
        others = list(other_key_ids(filler_certificates(self.NAMED, "inter", other_keys=True)))
        claiming = list(filler_certificates(self.NAMED, "inter", other_keys=True))
        strangers = list(filler_certificates(self.NAMED, "leaf", other_keys=True))
        # name, the signature's certificates, verdict, most issuer checks.
        cases = [
            ("no namesakes", ["inter", responder], REVOKED, 4),
            ("the CA after namesakes of other keys", others + ["inter", responder], REVOKED, 4),
            ("the responder after certificates of other names", ["inter"] + strangers + [responder], REVOKED, 4),
            # Past the namesakes a path can afford the CA is not reached.
            ("the CA after namesakes claiming its key", claiming + ["inter", responder], NO_ISSUER, 256 + 4),
        ]
        tool = Tool(provider_home("ca-namesakes", roots=["root"], ca_crls=[pki("root.crl.pem")]))
        now = int(time.time())
        try:
            for name, certs, expected, most in cases:
                with self.subTest(name):
                    signature = signature_with_ocsp([answer], certs)
                    checks, read = int(tool._ask("issuer-checks")), int(tool._ask("examined"))
                    got = tool.validate(cert("revoked"), NO_DOWNLOADS, now, signature)
                    self.assertEqual(got, expected, "0x%08X" % got)
                    self.assertLessEqual(int(tool._ask("issuer-checks")) - checks, most)
                    # A few searches for the answer's signer, each reading at most 256.
                    self.assertLessEqual(int(tool._ask("examined")) - read, 8 * 256)
        finally:
            tool.close()


class OcspVerdicts(unittest.TestCase):
    # name, certificate, responder path, our status, what `openssl ocsp` says of the same answer.
    CASES = [
        ("good by OCSP", "leaf", "/ocsp", OK, "good"),
        ("revoked by OCSP", "revoked", "/ocsp", REVOKED, "revoked"),
        ("answer signed by the CA itself", "leaf", "/ocsp/byca", OK, "good"),
        # Refused, so the CRL decides; with no CRL of the intermediate to be had, nothing does.
        ("responder of an unrelated CA", "leaf", "/ocsp/forged", NO_USABLE_CRL, "Response Verify Failure"),
        ("responder without the OCSP signing EKU", "leaf", "/ocsp/noeku", NO_USABLE_CRL, "Response Verify Failure"),
        ("stale answer", "leaf", "/ocsp/stale", NO_USABLE_CRL, "Status times invalid"),
        ("replayed answer with another nonce", "leaf", "/ocsp/wrongnonce", NO_USABLE_CRL, "Nonce Verify error"),
        ("responder identified by key", "leaf", "/ocsp/bykey", OK, "good"),
    ]

    def test_online_answers_decide_as_openssl_ocsp_does(self):
        tool = Tool(provider_home("ocsp", roots=["root"], cas=["inter"], ca_crls=[pki("root.crl.pem")]))
        crl_hits = hits("/files/inter.crl")
        try:
            for step, (name, leaf, path, expected, openssl_says) in enumerate(self.CASES):
                with self.subTest(name):
                    url = PEERS.responder_url + path
                    tool.ocsp_urls(url)
                    # Past the reuse window: the responder is not part of the cache key.
                    tool.clock(10000 * (step + 1))
                    got = tool.validate(cert(leaf), OCSP_ONLY)
                    self.assertEqual(got, expected, "%s: 0x%08X" % (name, got))
                    rc, out = PEERS.openssl(["ocsp", "-issuer", cert("inter", "pem"), "-cert", cert(leaf, "pem"),
                                             "-url", url, "-CAfile", cert("root", "pem"), "-verify_other",
                                             cert("inter", "pem")], check=False)
                    self.assertIn(openssl_says, out)
        finally:
            tool.close()
        self.assertEqual(hits("/files/inter.crl"), crl_hits)


class ResultCache(unittest.TestCase):
    def test_results_are_reused_for_six_minutes(self):
        tool = Tool(provider_home("reuse", roots=["root"]))
        try:
            now = int(time.time())
            tool.clock(1000)
            start = hits("/files/inter.crl")
            self.assertEqual(tool.validate(cert("leaf"), when=now), OK)
            self.assertEqual(hits("/files/inter.crl") - start, 1)
            # Downloads forgotten: only a validation run again reaches the server.
            for clock, downloads in ((1000 + 3590, 1), (1000 + 3600, 1), (1000 + 3610, 2)):
                tool.flush()
                tool.clock(clock)
                self.assertEqual(tool.validate(cert("leaf"), when=now), OK)
                self.assertEqual(hits("/files/inter.crl") - start, downloads, "clock %d" % clock)
            # Other options (even a bit that acts on nothing) are another key.
            tool.flush()
            self.assertEqual(tool.validate(cert("leaf"), FULL | 0x4, when=now), OK)
            self.assertEqual(hits("/files/inter.crl") - start, 3)
        finally:
            tool.close()

    def test_evidence_of_one_signature_never_answers_for_another(self):
        tool = Tool(provider_home("material", roots=["root"], ca_crls=[pki("root.crl.pem")]))
        try:
            with_crl = signature_with(pki("inter.crl.pem"))
            without = signature_with(None)
            now = int(time.time())
            self.assertEqual(tool.validate(cert("leaf"), NO_DOWNLOADS, now, with_crl), OK)
            self.assertEqual(tool.validate(cert("leaf"), NO_DOWNLOADS, now, without), NO_USABLE_CRL)
            self.assertEqual(tool.validate(cert("leaf"), NO_DOWNLOADS, now, with_crl), OK)
            self.assertEqual(tool.validate(cert("revoked"), NO_DOWNLOADS, now, with_crl), REVOKED)
        finally:
            tool.close()


class CrlDownloads(unittest.TestCase):
    def test_cached_crl_not_covering_the_check_time_is_fetched_again(self):
        tool = Tool(provider_home("stale", roots=["root"]))
        try:
            now = int(time.time())
            later = now + 40 * 86400  # past the CRLs' nextUpdate (30 days)
            start = hits("/files/inter.crl")
            self.assertEqual(tool.validate(cert("leaf"), when=later), NO_USABLE_CRL)
            self.assertEqual(hits("/files/inter.crl") - start, 1)
            self.assertEqual(tool.validate(cert("leaf"), when=now), OK)
            self.assertEqual(hits("/files/inter.crl") - start, 1)
            self.assertEqual(tool.validate(cert("leaf"), when=later), NO_USABLE_CRL)
            self.assertEqual(hits("/files/inter.crl") - start, 2)
        finally:
            tool.close()


if __name__ == "__main__":
    unittest.main()

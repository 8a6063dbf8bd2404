#!/usr/bin/python3
"""plover's revocation evidence against the PKI peers: every verdict of the OCSP and CRL checks is
held against openssl's on the same bytes, the OCSP client's walk over responders and its download
cache against the responder's hit log, and the CAdES references against openssl's parser and
digests."""

import base64
import calendar
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.environ["TANDRIL_TESTS_DIR"], "peers"))
from peers import PkiPeers  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
from der import tlv as der  # noqa: E402

TOOL = os.environ["PLOVER_REVOCATION_TOOL"]
PEERS = None
TMP = None

GOOD, REVOKED, UNKNOWN = "0x00000000", "0x800B010C", "0x800B010E"
BAD_ANSWER, NO_ANSWER = "0x11200047", "0x11200042"
EXPIRED, NOT_AUTHORISED, BAD_SIGNATURE, WRONG_ISSUER = "0x800B0101", "0x800B0110", "0x80090006", "0x80092009"
NONCE_OID = bytes.fromhex("06092B0601050507300102")


def setUpModule():
    global PEERS, TMP
    TMP = tempfile.mkdtemp(prefix="plover-revocation-")
    PEERS = PkiPeers(TMP)
    os.makedirs(os.path.join(TMP, "csp"))


def tearDownModule():
    PEERS.close()
    shutil.rmtree(TMP, ignore_errors=True)


def cert(name, form="pem"):
    return PEERS.info["certs"][name][form]


def crl(name):
    return PEERS.info["crls"][name]


def path(name):
    return os.path.join(TMP, name)


def tool(command, *args, log=None, env=None):
    """The tool's JSON answers; with log a list, the diagnostic lines are appended to it; env adds
    to the environment."""
    env = dict(os.environ, SOFTCSP_HOME=path("csp"), **(env or {}))
    if log is not None:
        env["PLOVER_DIAG_LOG"] = "1"
    r = subprocess.run([TOOL, command] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=env, timeout=120)
    if r.returncode != 0:
        raise AssertionError("tool %s failed: %s" % (command, r.stderr.decode(errors="replace")))
    if log is not None:
        log.extend(r.stderr.decode().splitlines())
    return [json.loads(line) for line in r.stdout.decode().splitlines()]


def der_header(buf, i):
    tag, first = buf[i], buf[i + 1]
    if first < 0x80:
        return tag, 2, first
    n = first & 0x7F
    return tag, 2 + n, int.from_bytes(buf[i + 2:i + 2 + n], "big")


def children(buf, i):
    _, h, n = der_header(buf, i)
    j, end, out = i + h, i + h + n, []
    while j < end:
        _, hh, nn = der_header(buf, j)
        out.append(j)
        j += hh + nn
    return out


def tlv(buf, i):
    _, h, n = der_header(buf, i)
    return buf[i:i + h + n]


def content(buf, i):
    _, h, n = der_header(buf, i)
    return buf[i + h:i + h + n]


def request_nonce(request):
    """The nonce extension's value (extnValue content) of an OCSPRequest."""
    at = request.find(NONCE_OID)
    return content(request, at + len(NONCE_OID)).hex()


def basic_of(response):
    """The BasicOCSPResponse inside an OCSPResponse."""
    response_bytes = children(response, 0)[1]             # [0] responseBytes
    seq = children(response, response_bytes)[0]
    return content(response, children(response, seq)[1])  # the OCTET STRING's content


def post(url, body):
    req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/ocsp-request"})
    return urllib.request.urlopen(req, timeout=30).read()


def exchange(name, subject, variant=""):
    """An openssl-made request about subject answered by the responder variant; the files' paths."""
    q, r = path(name + ".req"), path(name + ".resp")
    PEERS.openssl(["ocsp", "-issuer", cert("inter"), "-cert", cert(subject), "-reqout", q])
    with open(q, "rb") as f:
        request = f.read()
    with open(r, "wb") as f:
        f.write(post(PEERS.ocsp_url + variant, request))
    return q, r, request


def responder_log():
    with urllib.request.urlopen(PEERS.responder_url + "/_test/log", timeout=10) as f:
        return json.load(f)


def new_log_entries(before):
    return responder_log()[len(before):]


def dead_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "http://127.0.0.1:%d/ocsp" % port


class OcspEvidence(unittest.TestCase):
    # (case, subject, responder variant, our verdict, openssl's exit status, what openssl prints).
    # openssl judges the status and its times on a request it makes anew without a nonce, and the
    # nonce on the request as sent. Where the two differ: openssl only warns about an answer
    # outside its validity window and still reports the status; we refuse it.
    CASES = (
        ("good", "leaf", "", GOOD, 0, ": good"),
        ("revoked", "revoked", "", REVOKED, 0, ": revoked"),
        ("unknown", "unlisted", "", UNKNOWN, 0, ": unknown"),
        ("signed by the CA", "leaf", "/byca", GOOD, 0, ": good"),
        ("responder by key", "leaf", "/bykey", GOOD, 0, ": good"),
        ("forged responder", "leaf", "/forged", NOT_AUTHORISED, 1, "Response Verify Failure"),
        ("responder without the OCSP EKU", "leaf", "/noeku", NOT_AUTHORISED, 1, "Response Verify Failure"),
        ("wrong nonce", "leaf", "/wrongnonce", BAD_ANSWER, 1, "Nonce Verify error"),
        ("stale", "leaf", "/stale", EXPIRED, 0, "Status times invalid"),
    )

    def test_verdicts_agree_with_openssl(self):
        for name, subject, variant, ours, rc_expected, printed in self.CASES:
            with self.subTest(name):
                q, r, request = exchange("ocsp-" + name.replace(" ", "_"), subject, variant)
                trust = ["-CAfile", cert("root"), "-verify_other", cert("inter")]
                rc, out = PEERS.openssl(["ocsp", "-respin", r, "-reqin", q] + trust, check=False)
                if "nonce" not in name:
                    rc, out = PEERS.openssl(["ocsp", "-respin", r, "-issuer", cert("inter"), "-cert", cert(subject),
                                             "-no_nonce"] + trust, check=False)
                self.assertEqual(rc, rc_expected, out)
                self.assertIn(printed, out)
                got = tool("ocsp", "--response", r, "--cert", cert(subject), "--issuer", cert("inter"), "--nonce",
                           request_nonce(request))[0]
                self.assertEqual(got["status"], ours, got)

    def test_nonce_required_only_when_sent(self):
        # The same good answer: checked with its nonce, with another one, and (as cached and
        # embedded answers are) without.
        q, r, request = exchange("nonce", "leaf")
        nonce = request_nonce(request)
        other = nonce[:-2] + ("00" if nonce[-2:] != "00" else "01")
        for given, verdict in ((nonce, GOOD), (other, BAD_ANSWER), ("", GOOD)):
            with self.subTest(given=given):
                args = ["--response", r, "--cert", cert("leaf"), "--issuer", cert("inter")]
                if given:
                    args += ["--nonce", given]
                self.assertEqual(tool("ocsp", *args)[0]["status"], verdict)

    def test_answer_about_another_certificate_and_locally_trusted_responder(self):
        _, r, _ = exchange("revoked-answer", "revoked")
        # The responder's answer is authentic but about the revoked certificate, not the leaf.
        self.assertEqual(tool("ocsp", "--response", r, "--cert", cert("leaf"), "--issuer", cert("inter"))[0]["status"],
                         BAD_ANSWER)
        # A forged responder becomes acceptable only when the relying party trusts it directly.
        _, f, _ = exchange("forged-trusted", "leaf", "/forged")
        got = tool("ocsp", "--response", f, "--cert", cert("leaf"), "--issuer", cert("inter"), "--trusted",
                   cert("forged_ocsp"))[0]
        self.assertEqual(got["status"], GOOD, got)

    def test_status_is_judged_at_the_check_time(self):
        _, r, _ = exchange("revoked-then", "revoked")
        rc, out = PEERS.openssl(["ocsp", "-respin", r, "-resp_text", "-noverify"])
        self.assertIn("Revocation Time", out)
        # Long before the revocation (and the answer's window): not usable, rather than "good".
        got = tool("ocsp", "--response", r, "--cert", cert("revoked"), "--issuer", cert("inter"), "--time", 1000000000)
        self.assertEqual(got[0]["status"], EXPIRED)


class EvidenceWithoutNextUpdate(unittest.TestCase):
    """An answer or CRL that names no nextUpdate is current only for a bounded time after its
    thisUpdate (a day, or TANDRIL_EVIDENCE_MAX_AGE seconds), never for ever. openssl ocsp applies
    the same bound when given -status_age; its CRL check has none, so CRLs are held to ours alone."""

    # (responder variant or CRL, hours old, TANDRIL_EVIDENCE_MAX_AGE or None for the default, verdict)
    OCSP_CASES = (
        ("/nonext", 0, None, GOOD),
        ("/oldnonext", 3, None, GOOD),
        ("/oldnonext", 3, "3600", EXPIRED),
        ("/oldnonext", 3, "14400", GOOD),
        ("/ancient", 30, None, EXPIRED),
        ("/ancient", 30, "172800", GOOD),
    )

    def test_answers_without_next_update(self):
        made = {}
        for variant, hours, setting, verdict in self.OCSP_CASES:
            with self.subTest(variant=variant, setting=setting):
                if variant not in made:
                    made[variant] = exchange("nonext" + variant.replace("/", "-"), "leaf", variant)
                q, r, request = made[variant]
                _, text = PEERS.openssl(["ocsp", "-respin", r, "-resp_text", "-noverify"])
                self.assertNotIn("Next Update", text)
                age = int(setting or 86400)
                rc, out = PEERS.openssl(["ocsp", "-respin", r, "-issuer", cert("inter"), "-cert", cert("leaf"),
                                         "-no_nonce", "-status_age", str(age), "-CAfile", cert("root"),
                                         "-verify_other", cert("inter")], check=False)
                self.assertEqual("status too old" in out.lower(), verdict == EXPIRED, out)
                got = tool("ocsp", "--response", r, "--cert", cert("leaf"), "--issuer", cert("inter"),
                           env={"TANDRIL_EVIDENCE_MAX_AGE": setting} if setting else None)[0]
                self.assertEqual(got["status"], verdict, got)

    def test_crls_without_next_update(self):
        cases = (
            ("inter_nonext", "revoked", None, GOOD, REVOKED),
            ("inter_nonext", "leaf", None, GOOD, GOOD),
            ("inter_nonext_old", "revoked", None, EXPIRED, EXPIRED),
            ("inter_nonext_old", "revoked", "172800", GOOD, REVOKED),
            ("inter_nonext", "leaf", "not a number", GOOD, GOOD),
        )
        for name, subject, setting, evidence, verdict in cases:
            with self.subTest(crl=name, cert=subject, setting=setting):
                got = tool("crl", "--crl", crl(name), "--cert", cert(subject), "--issuer", cert("inter"),
                           env={"TANDRIL_EVIDENCE_MAX_AGE": setting} if setting else None)[0]
                self.assertEqual((got["evidence"], got["status"]), (evidence, verdict), got)

    def test_an_old_crl_without_next_update_is_no_evidence_for_the_context(self):
        for name, verdict in (("inter_nonext_old", UNKNOWN), ("inter_nonext", REVOKED)):
            with self.subTest(name):
                got = tool("context", "--cert", cert("revoked"), "--issuer", cert("inter"), "--crl", crl(name))[0]
                self.assertEqual(got["status"], verdict)


LATE = {}


def late_signer():
    """A signer of inter's with a "good" answer about it saved, then revoked: its later answer
    ("revoked") and a CRL issued after the revocation. Made once per run."""
    if LATE:
        return LATE
    pki_dir = PEERS.info["dir"]
    pem, key, csr = path("late.pem"), path("late.key"), path("late.csr")
    PEERS.openssl(["genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key])
    PEERS.openssl(["req", "-new", "-key", key, "-subj", "/CN=Tandril Late Revoked Signer/O=Tandril Tests", "-out", csr])
    PEERS.openssl(["ca", "-batch", "-config", os.path.join(pki_dir, "inter_ca.cnf"), "-in", csr, "-out", pem, "-notext",
                   "-days", "365", "-extfile", os.path.join(pki_dir, "leaf.ext"), "-extensions", "v3"])

    def answer(name):
        q, r = path(name + ".req"), path(name + ".resp")
        PEERS.openssl(["ocsp", "-issuer", cert("inter"), "-cert", pem, "-reqout", q])
        with open(q, "rb") as f, open(r, "wb") as out:
            out.write(post(PEERS.ocsp_url, f.read()))
        return r

    LATE["pem"] = pem
    LATE["good"] = answer("late-good")
    time.sleep(1.1)  # thisUpdate and the revocation fall in later seconds
    PEERS.openssl(["ca", "-config", os.path.join(pki_dir, "inter_ca.cnf"), "-revoke", pem, "-crl_reason",
                   "keyCompromise"])
    crl_pem = path("late.crl.pem")
    PEERS.openssl(["ca", "-gencrl", "-config", os.path.join(pki_dir, "inter_ca.cnf"), "-crldays", "30", "-out", crl_pem])
    PEERS.openssl(["crl", "-in", crl_pem, "-outform", "DER", "-out", path("late.crl")])
    LATE["crl"], LATE["crl_pem"] = path("late.crl"), crl_pem
    LATE["revoked"] = answer("late-revoked")
    return LATE


class NewestEvidenceDecides(unittest.TestCase):
    """Among the valid pieces of evidence about one certificate the one issued last decides: a
    "good" answer saved before the revocation never hides the later CRL or answer that says
    "revoked"."""

    def test_validation_context(self):
        late = late_signer()
        rc, out = PEERS.openssl(["verify", "-crl_check", "-CRLfile", late["crl_pem"], "-CAfile", cert("root"),
                                 "-untrusted", cert("inter"), late["pem"]], check=False)
        self.assertIn("certificate revoked", out)
        rc, out = PEERS.openssl(["ocsp", "-respin", late["good"], "-issuer", cert("inter"), "-cert", late["pem"],
                                 "-no_nonce", "-CAfile", cert("root"), "-verify_other", cert("inter")], check=False)
        self.assertIn(": good", out)
        cases = (
            ("the saved good answer alone", [late["good"]], [], GOOD),
            ("good answer, then the CRL listing it", [late["good"]], [late["crl"]], REVOKED),
            ("good answer, then the revoking answer", [late["good"], late["revoked"]], [], REVOKED),
            ("revoking answer first, then the older good one", [late["revoked"], late["good"]], [], REVOKED),
        )
        for name, ocsp, crls, verdict in cases:
            with self.subTest(name):
                args = ["--cert", late["pem"], "--issuer", cert("inter")]
                for o in ocsp:
                    args += ["--ocsp", o]
                for c in crls:
                    args += ["--crl", c]
                self.assertEqual(tool("context", *args)[0]["status"], verdict)

    def test_embedded_answers(self):
        late = late_signer()
        signature = path("late-doc.p7s")
        PEERS.openssl(["cms", "-sign", "-binary", "-in", path("late.csr"), "-signer", cert("leaf"), "-inkey",
                       cert("leaf", "key"), "-md", "md_gost12_256", "-outform", "DER", "-out", signature, "-nodetach"])
        revoked_basic = basic_of(open(late["revoked"], "rb").read())
        for order in ((late["good"], late["revoked"]), (late["revoked"], late["good"])):
            with self.subTest(first=os.path.basename(order[0])):
                args = ["--signature", signature, "--cert", late["pem"], "--issuer", cert("inter"), "--out",
                        path("late-picked.der")]
                for r in order:
                    args += ["--add-ocsp", r]
                self.assertTrue(tool("embedded", *args)[0]["found"])
                self.assertEqual(open(path("late-picked.der"), "rb").read(), revoked_basic)


class CrlEvidence(unittest.TestCase):
    # (CRL, subject, our evidence verdict, our status, what `openssl verify -crl_check` says)
    CASES = (
        ("inter", "leaf", GOOD, GOOD, ": OK"),
        ("inter", "revoked", GOOD, REVOKED, "certificate revoked"),
        ("inter", "bom", GOOD, REVOKED, "certificate revoked"),
        ("inter_expired", "leaf", EXPIRED, EXPIRED, "CRL has expired"),
        ("inter_badsig", "leaf", BAD_SIGNATURE, BAD_SIGNATURE, "CRL signature failure"),
        # In inter's name, but its authority key identifier names another key.
        ("impostor_inter", "revoked", WRONG_ISSUER, WRONG_ISSUER, "unable to get certificate CRL"),
        ("other", "leaf", WRONG_ISSUER, WRONG_ISSUER, "unable to get certificate CRL"),
    )

    def test_verdicts_agree_with_openssl(self):
        for name, subject, evidence, verdict, printed in self.CASES:
            with self.subTest(crl=name, cert=subject):
                pem = path(name + ".crl.pem")
                PEERS.openssl(["crl", "-inform", "DER", "-in", crl(name), "-out", pem])
                rc, out = PEERS.openssl(["verify", "-crl_check", "-CRLfile", pem, "-CAfile", cert("root"), "-untrusted",
                                         cert("inter"), cert(subject)], check=False)
                self.assertIn(printed, out)
                self.assertEqual(rc == 0, verdict == GOOD, out)
                got = tool("crl", "--crl", crl(name), "--cert", cert(subject), "--issuer", cert("inter"))[0]
                self.assertEqual((got["evidence"], got["status"]), (evidence, verdict), got)

    def test_a_crl_whose_bytes_hold_a_byte_order_mark_is_downloaded_whole(self):
        with open(crl("inter"), "rb") as f:
            body = f.read()
        self.assertIn(b"\xef\xbb\xbf", body)
        for subject, verdict in (("bom", REVOKED), ("leaf", GOOD)):
            with self.subTest(subject):
                got = tool("download-crl", "--cert", cert(subject), "--issuer", cert("inter"))[0]
                self.assertEqual((got["status"], got["verdict"], got["size"]), (GOOD, verdict, len(body)), got)

    def test_bad_downloads_are_not_cached(self):
        # The distribution point first serves a CRL with a broken signature: refused and not
        # kept, so the next ask fetches again and keeps the good one, which a third ask reuses.
        web = PEERS.web_url
        with open(crl("inter_badsig"), "rb") as f:
            forged = base64.b64encode(f.read()).decode()
        script = [{"match": "/files/inter.crl", "fault": "reply", "status": 200, "body_b64": forged, "count": 1}]
        urllib.request.urlopen(urllib.request.Request(web + "/_test/script", data=json.dumps(script).encode()),
                               timeout=10).read()

        def crl_hits():
            with urllib.request.urlopen(web + "/_test/log", timeout=10) as f:
                return sum(1 for r in json.load(f) if r["target"] == "/files/inter.crl")

        before = crl_hits()
        results = tool("download-crl", "--cert", cert("revoked"), "--issuer", cert("inter"), "--repeat", 3)
        self.assertEqual([(r["status"], r["verdict"]) for r in results],
                         [(BAD_SIGNATURE, BAD_SIGNATURE), (GOOD, REVOKED), (GOOD, REVOKED)])
        self.assertEqual(crl_hits() - before, 2)
        # An expired CRL is refused the same way.
        got = tool("download-crl", "--cert", cert("leaf"), "--issuer", cert("inter"), "--time", 4102444800)[0]
        self.assertEqual(got["status"], EXPIRED)


class OcspClient(unittest.TestCase):
    def request(self, subject, *args):
        return tool("request", "--cert", cert(subject), "--issuer", cert("inter"), *args)

    def test_answers_are_cached_until_their_next_update(self):
        before = responder_log()
        first, second = self.request("leaf", "--repeat", 2, "--advance", 60, "--out", path("client.resp"))
        self.assertEqual((first["status"], first["cache"], first["confirmed"]), (GOOD, False, True), first)
        self.assertEqual((second["status"], second["cache"]), (GOOD, True), second)
        self.assertEqual(first["responder"], "Tandril Test OCSP Responder")
        self.assertEqual(new_log_entries(before), ["/ocsp"])
        # What the client kept verifies with openssl too.
        rc, out = PEERS.openssl(["ocsp", "-respin", path("client.resp"), "-resp_text", "-CAfile", cert("root"),
                                 "-verify_other", cert("inter")], check=False)
        self.assertEqual(rc, 0, out)
        self.assertIn("Cert Status: good", out)
        # Past the answer's nextUpdate (ten minutes, and the skew) the cached copy is dropped and
        # asked again (whose fresh answer is, by the advanced clock, stale as well).
        before = responder_log()
        a, b = self.request("revoked", "--repeat", 2, "--advance", 1200)
        self.assertEqual((a["status"], a["cache"], b["status"], b["cache"]), (REVOKED, False, EXPIRED, False))
        self.assertEqual(new_log_entries(before), ["/ocsp", "/ocsp"])

    def test_diagnostic_lines(self):
        log = []
        before = responder_log()
        got = tool("request", "--cert", cert("root"), "--issuer", cert("root"), log=log)[0]
        self.assertEqual(got["status"], "0x11200041")
        self.assertTrue(any("Отсутствуют данные в дополнении Authority Information Access" in line for line in log), log)
        self.assertEqual(new_log_entries(before), [])
        log = []
        tool("request", "--cert", cert("leaf"), "--issuer", cert("inter"), "--url", PEERS.ocsp_url + "/byca",
             "--repeat", 2, log=log)
        text = "\n".join(log)
        for expected in ("Запрашиваем статус сертификата по протоколу OCSP...", "URL: " + PEERS.ocsp_url + "/byca",
                         "OCSP запрос: [", "OCSP ответ получен из кэша: [", "Сертификат действующий, НЕ отозван",
                         "...запрос статуса сертификата выполнен успешно"):
            self.assertIn(expected, text)

    def test_diagnostic_lines_of_a_revocation(self):
        # Who signed, with what, that the signature verified, and the revocation's time and
        # reason, as openssl reads them from the same answer.
        out = path("diag-revoked.resp")
        log = []
        got = tool("request", "--cert", cert("revoked"), "--issuer", cert("inter"), "--out", out, log=log)[0]
        self.assertEqual(got["status"], REVOKED)
        _, text = PEERS.openssl(["ocsp", "-respin", out, "-resp_text", "-noverify"])
        when = [line.split(": ", 1)[1].strip() for line in text.splitlines() if "Revocation Time" in line][0]
        stamp = time.strptime(when, "%b %d %H:%M:%S %Y GMT")
        lines = [line.split("extweb ", 1)[-1].strip().replace("Error! ", "") for line in log]
        expected = ["OID алгоритма электронной подписи: 1.2.643.7.1.1.3.2", "Электронная подпись верна!",
                    "Сертификат отозван!", "Время отзыва: %s ВВ" % time.strftime("%H:%M:%S %d.%m.%Y", stamp),
                    "Код причины отзыва: 1"]  # keyCompromise
        for line in expected:
            self.assertIn(line, lines)
        owner = [line for line in lines if line.startswith("Владелец сертификата OCSP службы:  ")]
        self.assertEqual(len(owner), 1, lines)
        self.assertIn("Tandril Test OCSP Responder", owner[0])
        self.assertLess(lines.index(expected[1]), lines.index(expected[2]))
        # Asked about a moment before the revocation: still good then, and said so.
        log = []
        got = tool("request", "--cert", cert("revoked"), "--issuer", cert("inter"), "--time",
                   calendar.timegm(stamp) - 86400 * 3, log=log)[0]
        self.assertEqual(got["status"], GOOD)
        lines = [line.split("extweb ", 1)[-1].strip() for line in log]
        self.assertIn("Сертификат отозван после времени проверки", lines)
        self.assertNotIn("Сертификат действующий, НЕ отозван", lines)

    def test_unusable_answers_move_on_to_the_next_responder(self):
        base = PEERS.ocsp_url
        before = responder_log()
        results = self.request("leaf", "--url", dead_url(), "--url", base + "/stale", "--url", base + "/forged", "--url",
                               base + "/wrongnonce", "--url", base, "--repeat", 2)
        self.assertEqual([(r["status"], r["url"]) for r in results], [(GOOD, base), (GOOD, base)])
        self.assertTrue(results[1]["cache"])
        # The responders that answered unusably rank last now: the second walk starts with the
        # one that answered and is served from the cache, asking nobody.
        self.assertEqual(new_log_entries(before), ["/ocsp/stale", "/ocsp/forged", "/ocsp/wrongnonce", "/ocsp"])
        # Refused answers were not cached: asked alone again, each responder is asked again.
        before = responder_log()
        got = self.request("leaf", "--url", base + "/stale", "--repeat", 2)
        self.assertEqual([r["status"] for r in got], [EXPIRED, EXPIRED])
        self.assertEqual(new_log_entries(before), ["/ocsp/stale", "/ocsp/stale"])

    def test_failures_name_their_reason(self):
        base = PEERS.ocsp_url
        cases = (
            ("only unusable answers", "leaf", ["--url", base + "/noeku"], NOT_AUTHORISED),
            ("replayed answer", "leaf", ["--url", base + "/wrongnonce"], BAD_ANSWER),
            ("nobody answers", "leaf", ["--url", dead_url()], NO_ANSWER),
            ("unknown everywhere", "unlisted", ["--url", base], UNKNOWN),
            ("by key", "leaf", ["--url", base + "/bykey"], GOOD),
            ("no responder named", "root", [], "0x11200041"),
        )
        for name, subject, urls, verdict in cases:
            with self.subTest(name):
                issuer = cert("root") if subject == "root" else cert("inter")
                got = tool("request", "--cert", cert(subject), "--issuer", issuer, *urls)[0]
                self.assertEqual(got["status"], verdict, got)


class ValidationContextEvidence(unittest.TestCase):
    def context(self, subject, ocsp=(), crls=()):
        args = ["--cert", cert(subject), "--issuer", cert("inter")]
        for o in ocsp:
            args += ["--ocsp", o]
        for c in crls:
            args += ["--crl", c]
        return tool("context", *args)[0]

    def test_gathered_evidence_decides_only_when_it_passes_its_checks(self):
        _, good, _ = exchange("ctx-good", "leaf")
        _, revoked, _ = exchange("ctx-revoked", "revoked")
        _, forged, _ = exchange("ctx-forged", "revoked", "/forged")
        _, stale, _ = exchange("ctx-stale", "leaf", "/stale")
        _, bykey, _ = exchange("ctx-bykey", "revoked", "/bykey")
        cases = (
            ("good answer", "leaf", [good], [], GOOD),
            ("revoked answer", "revoked", [revoked], [], REVOKED),
            ("answer by key", "revoked", [bykey], [], REVOKED),
            ("answer about another certificate", "leaf", [revoked], [], UNKNOWN),
            ("forged good-looking answer, CRL decides", "revoked", [forged], [crl("inter")], REVOKED),
            ("stale answer only", "leaf", [stale], [], UNKNOWN),
            ("stale answer, then the CRL", "leaf", [stale], [crl("inter")], GOOD),
            ("CRL with a broken signature", "revoked", [], [crl("inter_badsig")], UNKNOWN),
            ("expired CRL", "revoked", [], [crl("inter_expired")], UNKNOWN),
            ("impostor's CRL beside the real one", "leaf", [], [crl("impostor_inter"), crl("inter")], GOOD),
        )
        for name, subject, ocsp, crls, verdict in cases:
            with self.subTest(name):
                got = self.context(subject, ocsp, crls)
                self.assertEqual(got["status"], verdict, got)
                self.assertEqual(got["ocsp"], len(ocsp))

    def test_whole_paths_need_every_element_decided(self):
        # The provider trusts the root and holds no CRL: what the gathered evidence leaves open
        # it cannot decide, and an undecided element is no valid path.
        env = dict(os.environ, SOFTCSP_HOME=path("csp"))
        subprocess.run([os.environ["SOFTCSP_TOOL"], "add-cert", "--store", "Root", "--cert", cert("root")], env=env,
                       check=True, stdout=subprocess.DEVNULL)
        _, good, _ = exchange("path-good", "leaf")
        _, forged, _ = exchange("path-forged", "revoked", "/forged")
        cases = (
            ("leaf by OCSP, intermediate by the root's CRL", "leaf", [good], [crl("root")], True),
            ("leaf by OCSP, intermediate undecided", "leaf", [good], [], False),
            ("both by CRLs", "leaf", [], [crl("inter"), crl("root")], True),
            ("revoked leaf", "revoked", [], [crl("inter"), crl("root")], False),
            ("revoked leaf, forged good answer", "revoked", [forged], [crl("root")], False),
            ("leaf, only a broken CRL for it", "leaf", [], [crl("inter_badsig"), crl("root")], False),
            ("nothing gathered", "leaf", [], [], False),
        )
        for name, subject, ocsp, crls, valid in cases:
            with self.subTest(name):
                self.assertEqual(self.context(subject, ocsp, crls)["valid"], valid)
        # A certificate of an unrelated CA reaches no trusted root.
        got = tool("context", "--cert", cert("forged_ocsp"), "--issuer", cert("other"))[0]
        self.assertFalse(got["valid"])

    def test_a_response_about_two_certificates_is_not_kept(self):
        q, r = path("two.req"), path("two.resp")
        PEERS.openssl(["ocsp", "-issuer", cert("inter"), "-cert", cert("leaf"), "-cert", cert("revoked"), "-reqout", q])
        with open(q, "rb") as f, open(r, "wb") as out:
            out.write(post(PEERS.ocsp_url, f.read()))
        marker = path("two-log.txt")
        with open(marker, "wb"):
            pass
        os.chmod(marker, 0o600)
        got = tool("context", "--cert", cert("revoked"), "--issuer", cert("inter"), "--ocsp", r, "--log", marker)[0]
        self.assertEqual((got["status"], got["ocsp"]), (UNKNOWN, 0))
        with open(marker, "rb") as f:
            self.assertIn(b"OCSP-response should contain exactly one entry\n", f.read())


class EmbeddedAndReferences(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        data = path("doc.txt")
        with open(data, "wb") as f:
            f.write(b"signed with evidence")
        cls.signature = path("doc.p7s")
        PEERS.openssl(["cms", "-sign", "-binary", "-in", data, "-signer", cert("leaf"), "-inkey", cert("leaf", "key"),
                       "-md", "md_gost12_256", "-outform", "DER", "-out", cls.signature, "-nodetach"])

    def embedded(self, responses):
        args = ["--signature", self.signature, "--cert", cert("leaf"), "--issuer", cert("inter"), "--out",
                path("picked.der")]
        for r in responses:
            args += ["--add-ocsp", r]
        got = tool("embedded", *args)[0]
        picked = open(path("picked.der"), "rb").read() if got["found"] else None
        if os.path.exists(path("picked.der")):
            os.unlink(path("picked.der"))
        return picked

    def test_revocation_values_are_searched_the_same_way(self):
        _, stale, _ = exchange("rv-stale", "leaf", "/stale")
        _, good, _ = exchange("rv-good", "leaf")
        basics = [basic_of(open(r, "rb").read()) for r in (stale, good)]
        # A SignerInfo reduced to what the search walks: unsigned attributes [1] holding
        # id-aa-ets-revocationValues { RevocationValues { ocspVals [1] { BasicOCSPResponse... } } }.
        oid = bytes.fromhex("060B2A864886F70D0109100218")
        values = der(0x30, der(0xA1, der(0x30, b"".join(basics))))
        signer_info = der(0x30, bytes.fromhex("020101") + der(0xA1, der(0x30, oid + der(0x31, values))))
        with open(path("signer-info.der"), "wb") as f:
            f.write(signer_info)
        got = tool("embedded", "--signer-info", path("signer-info.der"), "--cert", cert("leaf"), "--issuer",
                   cert("inter"), "--out", path("picked-rv.der"))[0]
        self.assertTrue(got["found"])
        self.assertEqual(open(path("picked-rv.der"), "rb").read(), basics[1])

    def test_stale_and_foreign_embedded_answers_are_skipped(self):
        _, stale, _ = exchange("emb-stale", "leaf", "/stale")
        _, good, _ = exchange("emb-good", "leaf")
        _, other, _ = exchange("emb-other", "revoked")
        with open(good, "rb") as f:
            good_basic = basic_of(f.read())
        self.assertEqual(self.embedded([stale, other, good]), good_basic)
        self.assertIsNone(self.embedded([stale, other]))

    def test_answers_gathered_after_the_moment_they_speak_of(self):
        # A signature time-stamped an hour ago and completed now: its answer, issued after the
        # stamp, tells the status at the stamp's time. One issued before the stamp must still
        # have been current then; an answer judged on its own (not kept with a signature) is
        # held to its window at the time judged.
        _, good, _ = exchange("later-good", "leaf")
        _, revoked, _ = exchange("later-revoked", "revoked")
        hour_ago = int(time.time()) - 3600
        with open(good, "rb") as f:
            good_basic = basic_of(f.read())
        args = ["--signature", self.signature, "--cert", cert("leaf"), "--issuer", cert("inter"), "--out",
                path("later.der"), "--add-ocsp", good]
        self.assertTrue(tool("embedded", *args, "--time", hour_ago)[0]["found"])
        self.assertEqual(open(path("later.der"), "rb").read(), good_basic)
        # The revocation (made with the PKI, minutes ago) came after the stamp: good then.
        args = ["--signature", self.signature, "--cert", cert("revoked"), "--issuer", cert("inter"), "--add-ocsp",
                revoked]
        self.assertTrue(tool("embedded", *args, "--time", hour_ago)[0]["found"])
        self.assertEqual(tool("ocsp", "--response", revoked, "--cert", cert("revoked"), "--issuer", cert("inter"),
                              "--time", hour_ago)[0]["status"], EXPIRED)
        # Three hours ago an answer made then is current; one made later than now is not.
        _, stale, _ = exchange("later-stale", "leaf", "/stale")
        args = ["--signature", self.signature, "--cert", cert("leaf"), "--issuer", cert("inter"), "--add-ocsp", stale]
        self.assertTrue(tool("embedded", *args, "--time", int(time.time()) - 3 * 3600 + 60)[0]["found"])
        self.assertFalse(tool("embedded", *args)[0]["found"])

    def test_references_with_two_digests_differ_only_in_their_hashes(self):
        _, response, _ = exchange("refs2", "leaf")
        out = path("refs2")
        # The CRL as PEM text: references and choices still use its DER.
        got = tool("refs", "--ocsp", response, "--crl", crl("inter").replace(".crl", ".crl.pem"), "--hash",
                   "1.2.643.7.1.1.2.2", "--hash", "2.16.840.1.101.3.4.2.1", "--out", out)[0]
        self.assertTrue(got["ok"])
        ref = open(out + ".ref", "rb").read()
        crl_ids, ocsp_ids = children(ref, 0)
        for ids in (crl_ids, ocsp_ids):
            items = children(ref, children(ref, children(ref, ids)[0])[0])
            self.assertEqual(len(items), 2)
            first, second = ([bytes(tlv(ref, c)) for c in children(ref, i)] for i in items)
            hash_at = 0 if ids == crl_ids else 1
            self.assertNotEqual(first[hash_at], second[hash_at])
            self.assertEqual(first[1 - hash_at], second[1 - hash_at])
        self.assertEqual(open(out + ".crl_choice", "rb").read(), open(crl("inter"), "rb").read())

    def test_references_and_revocation_choices(self):
        _, response, _ = exchange("refs", "leaf", "/bykey")
        out = path("refs")
        got = tool("refs", "--ocsp", response, "--crl", crl("inter"), "--hash", "1.2.643.7.1.1.2.2", "--out", out)[0]
        self.assertEqual((got["ok"], got["kinds"]), (True, [0, 1]))
        ref = open(out + ".ref", "rb").read()
        PEERS.openssl(["asn1parse", "-inform", "DER", "-in", out + ".ref"])
        # CrlOcspRef { [0] CRLListID { { CrlValidatedID } }, [1] OcspListID { { OcspResponsesID } } }
        crl_ids, ocsp_ids = children(ref, 0)
        self.assertEqual((ref[crl_ids], ref[ocsp_ids]), (0xA0, 0xA1))
        crl_validated = children(ref, children(ref, children(ref, crl_ids)[0])[0])[0]
        crl_hash, crl_identifier = children(ref, crl_validated)
        ocsp_responses_id = children(ref, children(ref, children(ref, ocsp_ids)[0])[0])[0]
        ocsp_identifier, ocsp_hash = children(ref, ocsp_responses_id)

        def hash_value(at):
            return content(ref, children(ref, at)[1]).hex()

        def dgst(file_path):
            return PEERS.openssl(["dgst", "-md_gost12_256", "-r", file_path])[1].split()[0]

        self.assertEqual(hash_value(crl_hash), dgst(crl("inter")))
        # The OCSP reference hashes the basic response without its certificates ...
        bare = open(out + ".bare", "rb").read()
        self.assertEqual(hash_value(ocsp_hash), dgst(out + ".bare"))
        with open(response, "rb") as f:
            whole = f.read()
        basic = basic_of(whole)
        self.assertEqual(len(children(bare, 0)), 3)
        self.assertEqual(children(basic, 0)[:3], [children(basic, 0)[0]] + children(basic, 0)[1:3])
        self.assertEqual(bytes(tlv(bare, children(bare, 0)[0])), bytes(tlv(basic, children(basic, 0)[0])))
        # ... and copies the ResponderID as the response names it (by key here).
        self.assertEqual(ref[children(ref, ocsp_identifier)[0]], 0xA2)
        issuer_name = tlv(ref, children(ref, crl_identifier)[0])
        rc, text = PEERS.openssl(["asn1parse", "-inform", "DER"], data=bytes(issuer_name))
        self.assertIn("Tandril Test Intermediate", text)
        # The RevocationInfoChoices: the CertificateList itself, and [1] { id-ri-ocsp-response, OCSPResponse }.
        self.assertEqual(open(out + ".crl_choice", "rb").read(), open(crl("inter"), "rb").read())
        choice = open(out + ".ocsp_choice", "rb").read()
        oid, inner = children(choice, 0)
        self.assertEqual((choice[0], bytes(tlv(choice, oid)).hex()), (0xA1, "06082b06010505071002"))
        self.assertEqual(bytes(tlv(choice, inner)), whole)


if __name__ == "__main__":
    unittest.main()

"""libmarten's token methods through martenhost against a PKCS#11 module that lies (the hostile test
module built with the tests, its behaviour chosen by HOSTILE_PKCS11 in the host's environment):
absurd slot and mechanism counts, a search that never ends, attributes of a gigabyte, digests and
signatures of another length than their mechanism gives, texts that are not UTF-8. Each lie
costs the call an error the page sees, never the host's memory or its loop; the host is held under
an address-space cap so that a host that believed the module fails here rather than on the
machine."""
import base64
import json
import os
import shutil
import unittest

import ahnm

HOSTILE = os.environ["HOSTILE_PKCS11_MODULE"]
LIMIT = "[token:10701] Ответ модуля PKCS#11 превышает допустимый предел :%s\n"
LENGTH = "[token:10702] Ответ модуля PKCS#11 не той длины, что даёт механизм :%s\n"
# Far more than the host needs, far less than believing any of these modules would take.
ADDRESS_SPACE = 3 << 30
# What one call may add to the host's peak resident memory: the bytes one operation may read (64
# MiB) and their PEM texts, with room to spare.
PEAK_GROWTH = 192 << 20


def peak_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1]) * 1024


class CappedSession(ahnm.Session):
    """martenhost with its address space capped."""

    def __init__(self, env):
        full_env = dict(os.environ)
        full_env.update(env)
        argv = ["prlimit", "--as=%d" % ADDRESS_SPACE, "--"] + ahnm.program("martenhost")
        self.host = ahnm.nm.Host(argv, env=full_env)
        self.query = 100
        self.events = []


class HostileModule(unittest.TestCase):
    def setUp(self):
        self.tmp = ahnm.nm.workdir("marten-hostile-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # A copy in the test's own folder, which the library setting lists.
        self.module = os.path.join(self.tmp, "libhostile.so")
        shutil.copy(HOSTILE, self.module)
        os.chmod(self.module, 0o755)

    def start(self, mode, count=None):
        env = dict(ahnm.nm.library_dirs(self.tmp), TMPDIR=self.tmp, HOSTILE_PKCS11=mode)
        if count is not None:
            env["HOSTILE_PKCS11_COUNT"] = str(count)
        self.s = CappedSession(env)
        self.addCleanup(self.s.close)
        self.s.request({"type": 0})
        self.s.value(0, "loadAddIn", "AddIn.Crypto", "list")
        self.site = self.s.value(0, "createInstance", "AddIn.Crypto.Marten")["cls_id"]
        settings = json.dumps({"type": "rutoken", "pkcs11_library_path": self.module})
        self.assertIs(self.ext("PKCS11Init", settings), True, self.errors())

    def ext(self, *params):
        return self.s.value(self.site, "callExt", *params)

    def errors(self):
        value = self.s.value(self.site, "getPropertyValue", "ErrorList")
        return "" if value == {} else value

    def check(self, mode, count, call, answer):
        """One host: `call` answers `answer` (the error line for a lie, or a check of the value),
        costs at most PEAK_GROWTH of memory, and the host answers the next call."""
        with self.subTest(mode=mode, count=count, call=call[0]):
            self.start(mode, count)
            before = peak_bytes(self.s.host.proc.pid)
            value = self.ext(*call)
            if isinstance(answer, str):
                self.assertEqual((value, self.errors()), ({}, answer))
            else:
                answer(value)
                self.assertEqual(self.errors(), "")
            growth = peak_bytes(self.s.host.proc.pid) - before
            self.assertLess(growth, PEAK_GROWTH, "peak memory grew by %d MiB" % (growth >> 20))
            self.assertEqual(self.ext("PKCS11GetSupportedBackends"), "jacarta;rutoken")
            self.s.close()

    def test_counts_are_capped_before_anything_is_allocated(self):
        def slots(n):
            return lambda value: self.assertEqual(len(json.loads(value)["available slot number"]), n)

        def mechanisms(n):
            return lambda value: self.assertEqual(len(json.loads(value)["support_mechanisms"]), n)

        for mode, count, call, answer in (
            ("slots", None, ("PKCS11GetSlotList", False), LIMIT % "rutoken: 33554432 slots, at most 4096"),
            ("slots", 1 << 27, ("PKCS11GetSlotList", True, "rutoken"),
             LIMIT % "rutoken: 134217728 slots, at most 4096"),
            ("slots", 4097, ("PKCS11GetSlotList", False), LIMIT % "rutoken: 4097 slots, at most 4096"),
            ("slots", 4096, ("PKCS11GetSlotList", False), slots(4096)),
            # Every slot query asks the module for its slot list first.
            ("slots", 1 << 27, ("PKCS11GetTokenInfo", "rutoken:0"),
             LIMIT % "rutoken:0: 134217728 slots, at most 4096"),
            ("slots", None, ("PKCS11ListCertificates", "rutoken:0"),
             LIMIT % "rutoken:0: 33554432 slots, at most 4096"),
            ("mechanisms", None, ("PKCS11GetSupportMechanism", "rutoken:0"),
             LIMIT % "rutoken:0: 67108864 mechanisms, at most 4096"),
            ("mechanisms", 4097, ("PKCS11GetSupportMechanism", "rutoken:0"),
             LIMIT % "rutoken:0: 4097 mechanisms, at most 4096"),
            ("mechanisms", 4096, ("PKCS11GetSupportMechanism", "rutoken:0"), mechanisms(4096)),
        ):
            self.check(mode, count, call, answer)

    def test_key_pairs_take_the_mechanism_cap(self):
        key_pair = ("PKCS11CreateKeyPair", "rutoken:0", "1234", 0x1200, "k")
        for mode, count, call, answer in (
            ("mechanisms", 1 << 28, key_pair, LIMIT % "rutoken:0: 268435456 mechanisms, at most 4096"),
            ("mechanisms", 4097, key_pair, LIMIT % "rutoken:0: 4097 mechanisms, at most 4096"),
            # Within the cap the list is read, and the mechanism asked for is not on it.
            ("mechanisms", 4096, key_pair, "[token:10302] Механизм не поддерживается :rutoken:0\n"),
        ):
            self.check(mode, count, call, answer)

    def test_digests_and_signatures_have_exactly_the_mechanisms_length(self):
        """A GOST R 34.10-2012 256-bit key: digests of 32 bytes, signatures of 64, whatever the module
        reports before the bytes or claims after writing them; an empty or cut-short answer is the
        module's error, never a digest or a signature. The page is told the answer's length is wrong,
        not that it passed a limit (a short one passes none)."""
        hash_call = ("PKCS11Hash", "rutoken:0", "1234", "k", "data")
        sign_call = ("PKCS11Sign", "rutoken:0", "1234", "k", base64.b64encode(b"d" * 32).decode())
        hash_and_sign = ("PKCS11SignWithHash", "rutoken:0", "1234", "k", "data")

        def output(n):
            return lambda value: self.assertEqual(base64.b64decode(value), b"x" * n)

        for mode, count, call, answer in (
            ("long-output", None, hash_call, LENGTH % "rutoken:0: 2147483653 bytes of a digest, exactly 32"),
            ("long-output", 1 << 30, sign_call, LENGTH % "rutoken:0: 1073741824 bytes of a signature, exactly 64"),
            ("long-output", None, hash_and_sign,
             LENGTH % "rutoken:0: 2147483653 bytes of a signature, exactly 64"),
            ("long-output", 33, hash_call, LENGTH % "rutoken:0: 33 bytes of a digest, exactly 32"),
            ("long-output", 32, hash_call, output(32)),
            ("long-output", 65, hash_and_sign, LENGTH % "rutoken:0: 65 bytes of a signature, exactly 64"),
            ("long-output", 64, hash_and_sign, output(64)),
            ("long-output", 64, sign_call, output(64)),
            # Nothing reported: an error the page can read, not an empty answer.
            ("long-output", 0, hash_call, LENGTH % "rutoken:0: 0 bytes of a digest, exactly 32"),
            ("long-output", 0, sign_call, LENGTH % "rutoken:0: 0 bytes of a signature, exactly 64"),
            ("long-output", 31, hash_call, LENGTH % "rutoken:0: 31 bytes of a digest, exactly 32"),
            ("long-output", 8, hash_and_sign, LENGTH % "rutoken:0: 8 bytes of a signature, exactly 64"),
            # The right length asked for and written, more claimed: the module's error.
            ("grown-output", None, hash_call, LENGTH % "rutoken:0: 2147483653 bytes of a digest, exactly 32"),
            ("grown-output", 65, sign_call, LENGTH % "rutoken:0: 65 bytes of a signature, exactly 64"),
            ("grown-output", 64, hash_and_sign, output(64)),
            # The right length asked for, fewer written: a cut-short answer is no signature.
            ("short-output", None, sign_call, LENGTH % "rutoken:0: 3 bytes of a signature, exactly 64"),
            ("short-output", 0, hash_and_sign, LENGTH % "rutoken:0: 0 bytes of a signature, exactly 64"),
            ("short-output", 31, hash_call, LENGTH % "rutoken:0: 31 bytes of a digest, exactly 32"),
            ("short-output", 63, hash_and_sign, LENGTH % "rutoken:0: 63 bytes of a signature, exactly 64"),
            ("short-output", 32, hash_call, output(32)),
        ):
            self.check(mode, count, call, answer)

    def test_texts_that_are_not_utf8_are_shown_replaced(self):
        def fields(**expected):
            return lambda value: self.assertEqual({k: json.loads(value)[k] for k in expected}, expected)

        for mode, count, call, answer in (
            ("not-utf8", None, ("PKCS11GetTokenInfo", "rutoken:0"),
             fields(name="h\ufffdstile\ufffd", model="li\ufffdar", manufacturer_id="tests")),
            ("not-utf8", None, ("PKCS11GetSlotInfo", "rutoken:0"), fields(description="h\ufffdstileslot")),
        ):
            self.check(mode, count, call, answer)

    def test_searches_and_what_they_find_are_bounded(self):
        more = LIMIT % "rutoken:0: more than 16384 objects in one search"
        for mode, count, call, answer in (
            ("endless", None, ("PKCS11ListCertificates", "rutoken:0"), more),
            ("endless", None, ("PKCS11EnumPublicKeys", "rutoken:0", "1234"), more),
            ("endless", None, ("PKCS11DeleteKeyPair", "rutoken:0", "1234", "id"), more),
            ("bulky", None, ("PKCS11ListCertificates", "rutoken:0"),
             LIMIT % "rutoken:0: 1073741824 bytes in one attribute, at most 16777216"),
            # Four values of 16 MiB fill what one operation reads; the fifth is refused.
            ("bulky", 16 << 20, ("PKCS11ListCertificates", "rutoken:0"),
             LIMIT % "rutoken:0: 83886080 attribute bytes in one operation, at most 67108864"),
            ("bulky", 1 << 20, ("PKCS11ListCertificates", "rutoken:0"),
             lambda value: self.assertEqual(len(json.loads(value)), 8)),
        ):
            self.check(mode, count, call, answer)


if __name__ == "__main__":
    ahnm.nm.main()

"""wren64 with long byte-block parameters, which the host decodes into the memory of the request they
came in: replies read the same whether or not it could (the test add-in's Echo hands the block back
as its result through the host's other path), blocks that cannot take the request's memory (a second
one, one after a long member the reply echoes) still arrive whole, and an add-in that frees the block
it was given and leaves its own (FrameProbe, beside a copy of wren64) gets its own sent back. And
martenhost signs a long document sent that way: openssl verifies the message against the bytes."""
import base64
import os
import shutil
import subprocess
import unittest

import ahnm
from ahnm import unblob

M = ahnm.BLOB_MARKER
PROBE = "AddIn.Test.TestProbe"
# The host LongBlobs drives: wren64, or wren32 with its own test add-in.
HOST = os.environ.get("ADDINHOST_UNDER_TEST", "wren64")


def pattern(size, seed):
    return bytes((i * 131 + i // 7 + seed) & 0xFF for i in range(size))


# A page's own text of a block: no line ends.
plain = ahnm.blob


def lines(data):
    """The text in lines of 64 with CR LF, as the host writes it."""
    b = base64.b64encode(data).decode()
    return M + "\r\n".join(b[i:i + 64] for i in range(0, len(b), 64))


class LongBlobs(unittest.TestCase):
    def setUp(self):
        self.s = ahnm.Session(HOST)
        self.addCleanup(self.s.close)
        self.s.start()
        self.site = self.s.site(PROBE)["cls_id"]

    def call(self, *params, before=None, after=None):
        """callExt; `before` and `after`: members written before and after the parameters."""
        self.s.query += 1
        message = {"type": 2, "cls_id": self.site}
        message.update(before or {})
        message.update({"method": "callExt", "params": list(params), "query_id": self.s.query})
        message.update(after or {})
        r = self.s.request(message)
        self.assertEqual(r.get("type"), 3, {k: str(v)[:200] for k, v in r.items()})
        return r

    def test_echoed_blocks_read_the_same_on_both_paths(self):
        big = pattern(300000, 1)
        for name, text in (("plain", plain(big)), ("in lines", lines(big))):
            with self.subTest(name):
                r = self.call("Echo", text)
                # retVal comes from the add-in's own block, params from the request's memory.
                self.assertTrue(r["params"][1] == r["retVal"], "the two texts of one block differ")
                self.assertEqual(unblob(r["params"][1]), big)

    def test_blocks_that_cannot_take_the_request_memory(self):
        a, b = pattern(200000, 2), pattern(150001, 3)
        text = "t" * 100000
        note = {"note": "n" * 70000}
        cases = (
            ("two long blocks", ("Swap", plain(a), plain(b)), {}, [b, a]),
            ("after a long text", ("Swap", text, plain(a)), {}, [a, text]),
            ("before a long text", ("Swap", plain(a), text), {}, [text, a]),
            ("after a long member", ("Swap", plain(a), plain(b)), {"before": note}, [b, a]),
            ("before a long member", ("Swap", plain(a), plain(b)), {"after": note}, [b, a]),
        )
        for name, params, where, expected in cases:
            with self.subTest(name):
                r = self.call(*params, **where)
                got = r["params"][1:]
                for value, want in zip(got, expected):
                    if isinstance(want, bytes):
                        self.assertEqual(unblob(value), want)
                    else:
                        self.assertTrue(value == want)
                if where:
                    self.assertTrue(r.get("note") == note["note"], "the echoed member changed")

    def test_more_parameters_than_declared(self):
        big = pattern(120000, 4)
        r = self.call("Echo", plain(big), "t" * 90000)
        self.assertEqual(unblob(r["retVal"]), big)
        self.assertEqual(r["params"][2:], [None])
        r = self.call("Echo", "t" * 90000, plain(big))
        self.assertTrue(r["retVal"] == "t" * 90000)
        self.assertEqual(r["params"][2:], [None])

    def test_calls_after_the_request_memory_was_given_away(self):
        big = pattern(2 << 20, 5)
        for size in (2 << 20, 100, 2 << 20, 70000):
            r = self.call("Echo", plain(big[:size]))
            self.assertEqual(unblob(r["params"][1]), big[:size])
        self.assertEqual(self.call("Add", 1, 2, 3)["retVal"], 6)


class AddInReplacesTheBlock(unittest.TestCase):
    def test_its_own_block_is_sent_back(self):
        folder = ahnm.nm.workdir("frame-probe-")
        self.addCleanup(shutil.rmtree, folder, True)
        host = os.path.join(folder, "wren64")
        shutil.copy(os.environ["WREN64"], host)
        # With the loader judge the host names beside itself.
        shutil.copy(os.path.join(os.path.dirname(os.environ["WREN64"]), "libtandrilaudit.so"), folder)
        shutil.copy(os.environ["FRAME_PROBE_LIBRARY"], os.path.join(folder, "libwrennative64.so"))
        os.environ["FRAME_PROBE_HOST"] = host
        s = ahnm.Session("frame_probe_host")
        self.addCleanup(s.close)
        s.start("AddIn.Frame")
        site = s.site("AddIn.Frame.FrameProbe")["cls_id"]
        big = pattern(400000, 6)
        for text in (plain(big), lines(big), plain(big[:1000])):
            with self.subTest(length=len(text)):
                r = s.call(site, "callExt", "Replace", text)
                self.assertEqual(r.get("type"), 3)
                size = len(unblob(text))
                self.assertEqual(unblob(r["params"][1]), big[:size][::-1])
                self.assertTrue(r["retVal"].isdigit())


class LongDocumentSigned(unittest.TestCase):
    """CMSSign and CMSVerifySign of a document of a few megabytes through martenhost and libmarten."""

    def test_signed_bytes_are_the_documents(self):
        import marten_pki
        work = ahnm.nm.workdir("frame-cms-")
        self.addCleanup(shutil.rmtree, work, True)
        pki = marten_pki.Pki(work)
        m = marten_pki.MartenSession(self, pki.home)
        self.assertEqual(m.bind(80)["type"], 3)
        data = os.urandom(3 << 20)
        content = os.path.join(work, "content.bin")
        with open(content, "wb") as f:
            f.write(data)
        ca = pki.chain_file(work)
        for text in (plain(data), lines(data)):
            for detached in (True, False):
                with self.subTest(lines="\r" in text, detached=detached):
                    r = m.call("CMSSign", text, pki.b64("2012-256"), "", 0, detached, 1)
                    self.assertEqual(r.get("type"), 3, m.errors())
                    self.assertEqual(unblob(r["params"][1]), data)
                    message = unblob(r["retVal"])
                    signed = os.path.join(work, "m.der")
                    with open(signed, "wb") as f:
                        f.write(message)
                    out = os.path.join(work, "out.bin")
                    args = ["openssl", "cms", "-verify", "-engine", "gost", "-inform", "DER", "-in", signed,
                            "-CAfile", ca, "-out", out, "-binary"]
                    if detached:
                        args += ["-content", content]
                    v = subprocess.run(args, capture_output=True)
                    self.assertEqual(v.returncode, 0, v.stderr.decode(errors="replace"))
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), data)
                    r = m.call("CMSVerifySign", M + base64.b64encode(message).decode(), detached, text, 80, None)
                    self.assertIs(r.get("retVal"), True, m.errors())


if __name__ == "__main__":
    ahnm.nm.main()

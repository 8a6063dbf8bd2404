"""The debug log "/tmp/crypto.txt", exercised in a private mount namespace with its own /tmp."""
import base64
import json
import os
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import nm  # noqa: E402

TESTHOST = os.environ["PLOVER_TESTHOST"]
PLOVER = os.environ["PLOVER_BIN"]


def frames(*messages):
    out = b""
    for m in messages:
        data = json.dumps(m, ensure_ascii=False).encode()
        out += struct.pack("<I", len(data)) + data
    return out


def run(marker, binary, args=("x",), data=b""):
    p = subprocess.run(nm.private_namespace([sys.executable, os.path.join(HERE, "private_tmp_run.py"), marker,
                                             binary, *args]),
                       input=data, capture_output=True, timeout=180)
    if p.returncode != 0:
        raise AssertionError(p.stderr.decode())
    report = json.loads(p.stdout)
    if "log" in report:
        report["log"] = base64.b64decode(report["log"])
    report["stdout"] = base64.b64decode(report["stdout"])
    return report


def replies(stdout):
    out, i = [], 0
    while i < len(stdout):
        (n,) = struct.unpack_from("<I", stdout, i)
        out.append(stdout[i + 4:i + 4 + n].decode())
        i += 4 + n
    return out


class DebugLog(unittest.TestCase):
    def test_start_without_argument_truncates_and_writes_nothing(self):
        r = run("stale", PLOVER, args=())
        self.assertEqual((r["rc"], r["stdout"], r["log"]), (1, b"", b""))

    def test_empty_session(self):
        r = run("stale", PLOVER)
        self.assertEqual(r["rc"], 0)
        self.assertEqual(r["log"], b"Begin read!\nstdin closed\n")

    def test_no_marker_no_log(self):
        r = run("none", PLOVER, data=frames({"type": 0}))
        self.assertEqual(r["rc"], 0)
        self.assertNotIn("log", r)
        self.assertEqual(len(replies(r["stdout"])), 1)

    def test_unsafe_markers_are_not_honoured(self):
        r = run("symlink", PLOVER, data=frames({"type": 0}))
        self.assertEqual(r["target"], "keep me\n")
        r = run("open", PLOVER, data=frames({"type": 0}))
        self.assertEqual(r["log"], b"")
        self.assertEqual(len(replies(r["stdout"])), 1)

    def test_session_lines_and_no_secrets(self):
        incoming = [
            {"type": 0},
            {"type": 4, "create": "CryptoToolsManager", "query_id": 1},
            {"type": 2, "cls_id": 0, "method": "log16", "params": ["Жжжж"], "query_id": 2},
            {"type": 2, "cls_id": 0, "method": "log16", "params": [""], "query_id": 21},
            {"type": 6, "cls_id": 0, "property": "PrivateKeyAccessPassword", "value": "hunter2-secret"},
            {"type": 2, "cls_id": 0, "method": "decryptBB", "params": ["data", None, "pin-secret"], "query_id": 3},
            {"type": 2, "cls_id": 0, "method": "decryptFF", "params": ["a", "b", None, "pin2-secret"],
             "query_id": 4},
            {"type": 2, "cls_id": 0, "method": "echo", "params": [1],
             "properties": {"PrivateKeyAccessPassword": "props-secret"}, "query_id": 5},
            {"type": 12},
            {"type": 0},
        ]
        r = run("empty", TESTHOST, data=frames(*incoming))
        self.assertEqual(r["rc"], 0)
        log = r["log"].decode()
        for secret in ("hunter2", "pin-secret", "pin2-secret", "props-secret"):
            self.assertNotIn(secret, log)
        lines = log.split("\n")
        self.assertEqual(lines[0], "Begin read!")
        self.assertEqual(lines[-2:], ["Bay!", ""])
        self.assertIn("Жжжж", lines)
        empty_request = lines.index(json.dumps(incoming[3], ensure_ascii=False))
        self.assertEqual(lines[empty_request + 1], "")  # an empty UTF-16 text is an empty line
        self.assertEqual(len("Жжжж".encode()), 8)
        # Every reply the page got is in the log, after the request that caused it.
        sent = replies(r["stdout"])
        self.assertEqual(len(sent), 7)  # init, description, 2 x log16, decryptBB, unknown decryptFF, echo
        # (The decrypt reply is logged in its redacted form, so it is not found verbatim.)
        positions = [log.find(s[:40]) for s in sent if "decryptBB" not in s]
        self.assertTrue(all(p >= 0 for p in positions), positions)
        self.assertEqual(positions, sorted(positions))
        self.assertIn('"type":4', log.replace(" ", ""))
        self.assertNotIn("stdin closed", log)  # the shutdown ended the loop first

    def test_secrets_masked_in_frames_that_do_not_parse(self):
        # Frames the parser refuses are logged as received, but with the same secrets masked: a
        # truncated property write, a call with trailing bytes, a name hidden behind an escape, a
        # value ahead of the property it belongs to, an unterminated parameter list.
        broken = [
            (b'{"type":6,"cls_id":0,"property":"PrivateKeyAccessPassword","value":"hunter3-secret"', "PrivateKeyAccessPassword"),
            (b'{"type":2,"cls_id":0,"method":"decryptBB","params":["data",null,"pin3-secret"] "query_id":3}', "decryptBB"),
            (b'{"type":2,"cls_id":0,"method":"echo","params":[{"userP\\u0069n":"pin4-secret"}]', '"echo"'),
            (b'{"value":"hunter5-secret","type":6,"cls_id":0,"property":"PrivateKeyAccessPassword",', '"type":6'),
            (b'{"type":2,"cls_id":0,"method":"decryptFF","params":["a","b",null,"pin6-secret"', "decryptFF"),
        ]
        data = b"".join(struct.pack("<I", len(text)) + text for text, _ in broken) + frames({"type": 12})
        r = run("empty", TESTHOST, data=data)
        self.assertEqual(r["rc"], 0)
        log = r["log"].decode()
        for secret in ("hunter3", "pin3", "pin4", "hunter5", "pin6"):
            self.assertNotIn(secret, log)
        # What is not secret stays readable, one line per frame.
        for _, kept in broken:
            self.assertIn(kept, log)
        self.assertEqual(log.count('"***"'), len(broken))
        self.assertEqual(replies(r["stdout"]), [])

    def test_chunks_are_logged_each(self):
        payload = "q" * 1_200_000
        incoming = [{"type": 4, "create": "CryptoToolsManager", "query_id": 1},
                    {"type": 2, "cls_id": 0, "method": "decryptBB", "params": [payload, None, "chunk-secret"],
                     "query_id": 2}]
        r = run("empty", TESTHOST, data=frames(*incoming))
        log = r["log"].decode()
        self.assertNotIn("chunk-secret", log)
        chunk_lines = [line for line in log.split("\n") if '"type":17' in line.replace(" ", "")]
        self.assertEqual(len(chunk_lines), len(replies(r["stdout"])) - 1)
        self.assertGreaterEqual(len(chunk_lines), 2)

    def test_secrets_masked_in_chunked_replies(self):
        # A PIN under a secret name in an echoed argument: the reply carries it back to the page,
        # and a long neighbour makes the reply go out in chunks; no chunk may log it.
        for pad in (10, 1_200_000):
            incoming = [{"type": 4, "create": "CryptoToolsManager", "query_id": 1},
                        {"type": 2, "cls_id": 0, "method": "echo", "query_id": 2,
                         "params": [{"userPin": "pin-8642", "pad": "q" * pad}]}]
            r = run("empty", TESTHOST, data=frames(*incoming))
            log = r["log"].decode()
            self.assertTrue("pin-8642" not in log, "the PIN reached the log")
            self.assertTrue(b"pin-8642" in r["stdout"], "the page still gets its data")
            sent = replies(r["stdout"])
            chunk_lines = [line for line in log.split("\n") if line.startswith('{"chunk":')]
            if pad > 1000:
                # As many chunks logged as sent, joining into the masked reply.
                self.assertEqual(len(chunk_lines), len(sent) - 1)
                masked = json.loads("".join(json.loads(line)["chunk"] for line in chunk_lines))
                self.assertEqual(masked["params"][0]["userPin"], "***")
                self.assertEqual(masked["retVal"]["userPin"], "***")


if __name__ == "__main__":
    nm.main()

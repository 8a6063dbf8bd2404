"""The add-in host's wire protocol through wren64: start-up, routing, replies the host gives
itself, malformed frames, release and shutdown."""
import struct
import subprocess
import unittest

import ahnm

nm = ahnm.nm
WREN64 = ahnm.program("wren64")
MAX_BODY = 256 * 1024 * 1024


def run_raw(data, args=("chrome-extension://x/",), timeout=120):
    p = subprocess.run(WREN64 + list(args), input=data, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout


class StartAndStop(unittest.TestCase):
    def test_without_argument_or_input(self):
        self.assertEqual(run_raw(nm.frame({"type": 0}), args=()), (1, b""))
        self.assertEqual(run_raw(b""), (0, b""))

    def test_init_reply_bytes(self):
        rc, out = run_raw(nm.frame({"type": 0, "version": "1", "userAgent": "u"}))
        body = b'{\n\t"retVal" : true,\n\t"type" : 1\n}'
        self.assertEqual((rc, out), (0, struct.pack("=I", len(body)) + body))

    def test_shutdown_ends_at_once(self):
        data = nm.frame({"type": 12}) + nm.frame({"type": 0})
        self.assertEqual(run_raw(data), (0, b""))


class Routing(unittest.TestCase):
    def setUp(self):
        self.s = ahnm.Session("wren64")
        self.addCleanup(self.s.close)

    def test_dropped_messages(self):
        for message in ({"type": 14, "cls_id": 0}, {"type": 13}, {"type": "2"}, {"type": True},
                        {"type": 1e12}, {"cls_id": 0}, [1, 2], {"type": -4}):
            self.s.send(message)
        self.s.host.expect_silence()
        # A real "type" is truncated: 2.9 is a call (here with no object to call yet).
        r = self.s.request({"type": 2.9, "cls_id": 3, "method": "init", "params": [], "query_id": 4})
        self.assertEqual((r["type"], r["error_descr"], r["query_id"]), (11, "Object not found: 3", 4))

    def test_two_services_and_routing_to_the_last(self):
        first = self.s.request({"type": 4, "create": "AddInServiceEx", "query_id": 7})
        self.assertEqual((first["type"], first["cls_id"], first["query_id"]), (5, 0, 7))
        self.assertEqual(first["methods"], sorted(["init", "loadAddIn", "createInstance", "releaseObject",
                                                   "setLocale"]))
        second = self.s.request({"type": 4, "create": "AddInServiceEx"})
        self.assertEqual(second["cls_id"], 1)
        self.assertNotIn("query_id", second)
        # Unregistered ids go to the last service; "create" of anything else describes it.
        r = self.s.call(99, "init")
        self.assertEqual((r["type"], r["cls_id"]), (3, 1))
        self.assertEqual(self.s.request({"type": 4, "create": "Other"})["cls_id"], 1)
        # The last service released: its id is not used again.
        self.s.send({"type": 10, "destroy": 1})
        r = self.s.call(99, "init")
        self.assertEqual((r["type"], r["error_descr"]), (11, "Object not found: 99"))
        r = self.s.request({"type": 4})
        self.assertEqual(r["type"], 11)
        self.assertEqual(self.s.call(0, "init")["cls_id"], 0)
        # "cls_id" wins over "destroy".
        self.s.send({"type": 10, "cls_id": 0, "destroy": 5})
        self.assertEqual(self.s.call(0, "init")["type"], 11)

    def test_service_releasing_itself(self):
        self.s.request({"type": 0})
        r = self.s.call(0, "releaseObject", 0)
        self.assertEqual((r["type"], r["cls_id"]), (3, 0))
        r = self.s.call(0, "init")
        self.assertEqual(r["error_descr"], "Object not found: 0")

    def test_framework_errors(self):
        self.s.request({"type": 0})
        cases = [
            ({"type": 2, "cls_id": 0, "method": "nope", "params": [], "query_id": 3}, "Method not found: nope", 1),
            ({"type": 2, "cls_id": 0, "method": "init", "query_id": 4}, "Invalid arguments", 1),
            ({"type": 2, "cls_id": 0, "params": [], "query_id": 5}, "Invalid arguments", 1),
            ({"type": 8, "cls_id": 0, "property": "x", "query_id": 6}, "Property not found: x", 8),
        ]
        for message, text, number in cases:
            with self.subTest(message=message):
                r = self.s.request(message)
                self.assertEqual((r["type"], r["error_descr"], r["error_num"], r["query_id"]),
                                 (11, text, number, message["query_id"]))
        self.s.send({"type": 6, "cls_id": 0, "property": "x", "value": 1})
        self.s.host.expect_silence()

    def test_call_reply_echoes_the_request(self):
        self.s.request({"type": 0})
        r = self.s.request({"type": 2, "cls_id": 0, "method": "init", "params": [], "query_id": 42,
                            "extra": "kept", "properties": [{"x": 1}]})
        self.assertEqual(r, {"type": 3, "cls_id": 0, "method": "init", "params": [], "query_id": 42,
                             "extra": "kept", "retVal": None, "properties": {}, "writable_properties": []})


class MalformedFrames(unittest.TestCase):
    """Each bad frame is followed by a good one, which must still be answered."""

    def test_frames_that_stay_in_step(self):
        cases = [
            ("zero length", struct.pack("=I", 0)),
            ("not JSON", nm.frame(b"{not json")),
            ("array root", nm.frame(b"[0]")),
            ("embedded zero", nm.frame(b'{"type": 2, "cls_id": 0, "method": "init", "params": [], "query_id": 1}\0junk')),
            # A zero megabytes into the body still ends the message: what is left of it (a string
            # never closed) is not JSON, answered with an error as it carries a query id.
            ("zero after megabytes", nm.frame(b'{"type": 2, "cls_id": 0, "method": "init", "params": [], "query_id": 1, '
                                              b'"pad": "' + b" " * (3 << 20) + b'\0"}' + b" " * (1 << 20))),
            ("invalid UTF-8 method", nm.frame(b'{"type": 2, "cls_id": 0, "method": "\xff", "params": []}')),
            ("above the size limit", struct.pack("=I", MAX_BODY + 1) + b"x" * (MAX_BODY + 1)),
        ]
        for name, data in cases:
            with self.subTest(case=name):
                s = ahnm.Session("wren64")
                try:
                    s.request({"type": 0})
                    s.host.send_raw(data)
                    answers = []
                    if name in ("embedded zero", "zero after megabytes", "invalid UTF-8 method", "above the size limit"):
                        answers.append(s.reply(timeout=120))
                    s.query = 1000
                    r = s.call(0, "init", timeout=120)
                    self.assertEqual((r["type"], r["query_id"]), (3, 1001))
                    self.assertEqual(s.host.wait(), 0)
                    if name == "embedded zero":
                        self.assertEqual(answers[0]["type"], 3)
                    if name == "invalid UTF-8 method":
                        self.assertEqual(answers[0]["type"], 11)
                    if name == "zero after megabytes":
                        self.assertEqual((answers[0]["type"], answers[0]["query_id"], answers[0]["error_descr"]),
                                         (11, 1, "Message is not valid JSON"))
                    if name == "above the size limit":
                        # Nothing in it says what it was: answered all the same, so no request hangs.
                        self.assertEqual((answers[0]["type"], answers[0]["error_num"], answers[0]["query_id"]),
                                         (11, 0, 0))
                        self.assertEqual(answers[0]["error_descr"], "Message too long: %d bytes, at most %d are read"
                                         % (MAX_BODY + 1, MAX_BODY))
                finally:
                    s.close()

    def test_bad_object_ids_are_answered(self):
        s = ahnm.Session("wren64")
        self.addCleanup(s.close)
        s.request({"type": 0})
        for cls_id in ("0", -1, -0.5, True, None, [0], {"a": 1}, 1e20, 4294967296):
            for type_ in (2, 8):
                with self.subTest(cls_id=cls_id, type=type_):
                    r = s.request({"type": type_, "cls_id": cls_id, "method": "init", "property": "p",
                                   "params": [], "query_id": 77})
                    self.assertEqual((r["type"], r["error_descr"], r["error_num"], r["query_id"], r["cls_id"]),
                                     (11, "Invalid cls_id", type_, 77, cls_id))
        s.send({"type": 10, "cls_id": "0"})
        s.send({"type": 10, "destroy": -1})
        self.assertEqual(s.call(0, "init")["type"], 3)  # nothing was released
        # Odd query ids do not stop a message.
        r = s.request({"type": 2, "cls_id": 0, "method": "init", "params": [], "query_id": -1})
        self.assertEqual((r["type"], r["query_id"]), (3, -1))
        self.assertEqual(s.host.wait(), 0)

    def test_huge_length_and_truncated_body_end_cleanly(self):
        for data in (struct.pack("=I", 0xFFFFFFFF) + b"{}",
                     struct.pack("=I", 100) + b'{"type": 0}',
                     b"\x05\x00"):
            with self.subTest(data=data[:8]):
                self.assertEqual(run_raw(nm.frame({"type": 4, "create": "X"}) + data)[0], 0)
                rc, out = run_raw(data)
                self.assertEqual((rc, out), (0, b""))


if __name__ == "__main__":
    nm.main()

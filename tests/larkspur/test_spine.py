"""End-to-end tests of larkspur's message loop and scriptable-object framework, driving the real
program (and its test build with the test-only classes) over stdin/stdout."""

import json
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import nm  # noqa: E402
import reply_sweep  # noqa: E402

LARKSPUR = os.environ.get("LARKSPUR", "build/bin/larkspur")
TESTHOST = os.environ.get("LARKSPUR_TESTHOST", "build/tests/bin/larkspur-testhost")

INIT_REPLY_EMPTY = b'{\n\t"environment" : {},\n\t"retVal" : true,\n\t"type" : 1\n}'


class SpineCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = nm.Xvfb().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.__exit__(None, None, None)

    def host(self, binary=TESTHOST, **kw):
        h = nm.Host(binary, display=self.xvfb.display, **kw)
        self.addCleanup(h.__exit__, None, None, None)
        return h

    def create(self, h, cls="TestCls", query_id=1, **extra):
        msg = {"type": 4, "create": cls, "query_id": query_id}
        msg.update(extra)
        return h.request(msg)

    def call(self, h, method, params, cls_id=0, **extra):
        msg = {"type": 2, "cls_id": cls_id, "method": method, "params": params}
        msg.update(extra)
        return h.request(msg)


class Spine_framing(SpineCase):
    def test_exit_codes(self):
        h = self.host(LARKSPUR, add_argument=False)
        try:
            h.send({"type": 0})
        except BrokenPipeError:
            pass  # without its argument the host may have ended before the frame was written
        self.assertEqual(h.wait(), 1)
        with self.assertRaises(nm.HostError):
            h.recv(timeout=1)
        self.assertEqual(self.host(LARKSPUR).wait(), 0)

    def test_without_a_display_one_line_says_so(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        h = nm.Host(LARKSPUR, env=env)
        self.addCleanup(h.__exit__, None, None, None)
        self.assertEqual(h.wait(), 1)
        h._stderr_reader.join(10)
        with self.assertRaises(nm.HostError):
            h.recv(timeout=1)
        lines = h.stderr().decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("needs a graphical display", lines[0])
        self.assertIn("DISPLAY is not set", lines[0])

    def test_init_reply_bytes_and_environment(self):
        h = self.host(LARKSPUR)
        h.send({"type": 0, "version": "8.3", "userAgent": "Mozilla/5.0 Chrome/120"})
        self.assertEqual(h.recv_frame(), INIT_REPLY_EMPTY)
        # The flag keeps every environment member; without it the environment is emptied.
        h.send({"type": 0, "environment": {"methodPermissionRequests": True, "x": 1}})
        self.assertEqual(h.recv_frame(), b'{\n\t"environment" : \n\t{\n\t\t"methodPermissionRequests" : true,'
                                         b'\n\t\t"x" : 1\n\t},\n\t"retVal" : true,\n\t"type" : 1\n}')
        # A later init without an environment keeps the flag but answers an empty environment.
        h.send({"type": 0})
        self.assertEqual(h.recv_frame(), INIT_REPLY_EMPTY)
        h.send({"type": 0, "environment": {"methodPermissionRequests": False, "y": 2}})
        self.assertEqual(h.recv_frame(), INIT_REPLY_EMPTY)
        self.assertEqual(h.wait(), 0)

    def test_malformed_messages_are_dropped_and_the_loop_goes_on(self):
        h = self.host()
        for bad in [b"not json", b"[1,2]", b'{"no_type": 1}', b'{"type": "0"}', b'{"type": 1}',
                    b'{"type": 99}', b'{"type": -4}', b'{"type": 1e300}',
                    b'{"type": 10, "cls_id": "x"}', b'\xff\xfe{']:
            h.send(bad)
        h.expect_silence()
        self.assertEqual(h.request({"type": 0})["type"], 1)
        # "type": 2.9 is a call
        self.assertEqual(self.create(h)["cls_id"], 0)
        reply = h.request({"type": 2.9, "cls_id": 0, "method": "sum", "params": [2, 3]})
        self.assertEqual((reply["type"], reply["retVal"]), (3, 5))
        self.assertEqual(h.wait(), 0)

    def test_huge_announced_length_is_skipped_in_sync(self):
        # 0xFFFFFFFF must not wrap into a tiny buffer; the body is consumed and framing holds.
        h = self.host(LARKSPUR)
        h.send_announced(0xFFFFFFFF, b"\0")
        self.assertEqual(h.request({"type": 0}, timeout=300)["type"], 1)
        self.assertEqual(h.wait(), 0)

    def test_truncated_body_is_padded_and_answered(self):
        h = self.host(LARKSPUR)
        body = json.dumps({"type": 0}).encode()
        h.send_raw(struct.pack("=I", len(body) + 50) + body)
        h.close_input()
        self.assertEqual(h.recv_frame(), INIT_REPLY_EMPTY)
        self.assertEqual(h.wait(), 0)

    def test_zero_length_frame_ends_the_loop(self):
        h = self.host(LARKSPUR)
        h.send_raw(struct.pack("=I", 0))
        self.assertEqual(h.proc.wait(20), 0)

    def test_shipped_program_has_no_test_classes(self):
        h = self.host(LARKSPUR)
        r = h.request({"type": 4, "create": "TestCls", "query_id": 1})
        self.assertEqual((r["type"], r["error_descr"]), (11, "Class not found: TestCls"))

    def test_shutdown_is_silent_and_the_host_goes_on(self):
        h = self.host(LARKSPUR)
        h.send({"type": 12})
        h.expect_silence()
        self.assertEqual(h.request({"type": 0})["type"], 1)
        self.assertEqual(h.wait(), 0)

    def test_stray_output_of_libraries_does_not_reach_the_channel(self):
        # GTK and wxWidgets complain on stderr when they start oddly; nothing may arrive but frames.
        h = self.host(LARKSPUR, env=dict(os.environ, G_MESSAGES_DEBUG="all", GTK_DEBUG="interactive"))
        self.assertEqual(h.request({"type": 0})["type"], 1)
        self.assertEqual(h.wait(), 0)
        self.assertEqual(h.stderr(), b"")


class Spine_objects(SpineCase):
    def test_create_describe_and_ids(self):
        h = self.host()
        d = self.create(h, query_id="abc")
        self.assertEqual(d, {"type": 5, "cls_id": 0, "cls_name": "TestCls", "query_id": "abc",
                             "methods": sorted(d["methods"]),
                             "properties": {"broken": None, "ro": "read-only", "wo": None, "x": 0},
                             "writable_properties": ["wo", "x"]})
        self.assertIn("echo", d["methods"])
        self.assertEqual(self.create(h)["cls_id"], 1)
        h.send({"type": 10, "destroy": 1, "cls_id": 0})
        h.send({"type": 10, "cls_id": 99})
        h.expect_silence()
        self.assertEqual(self.create(h)["cls_id"], 2, "ids are never reused")
        # object 0 still exists: "destroy" won over "cls_id"
        self.assertEqual(self.call(h, "sum", [1, 1])["retVal"], 2)
        err = self.call(h, "sum", [1], cls_id=1, query_id=33)
        self.assertEqual(err, {"type": 11, "cls_id": 0, "error_num": 0,
                               "error_descr": "Class not found error", "query_id": 33})

    def test_call_reply_echoes_request_and_tracks_ids(self):
        h = self.host()
        self.create(h)
        r = self.call(h, "touchParams", ["a", "b", "c"], query_id=5, track_id=7, extra={"k": [1]})
        self.assertEqual(r, {"type": 3, "cls_id": 0, "method": "touchParams", "params": ["a", "changed", "c"],
                             "query_id": 5, "track_id": 7, "extra": {"k": [1]}, "retVal": True,
                             "properties": {"broken": None, "ro": "read-only", "wo": None, "x": 0},
                             "writable_properties": ["wo", "x"]})
        # the track id stays until a new numeric one arrives; a call without cls_id goes to object 0
        r = h.request({"type": 2, "method": "sum", "params": [2.9, -1.9]})
        self.assertEqual((r["retVal"], r["track_id"]), (1, 7))
        # properties of a call are set before the method runs; unknown names are skipped
        r = self.call(h, "echo", ["v"], properties={"x": 5, "zzz": 1, "ro": 3})
        self.assertEqual((r["retVal"], r["properties"]["x"], r["properties"]["ro"]), ("v", 5, "read-only"))

    def test_properties(self):
        h = self.host()
        self.create(h)
        h.send({"type": 6, "cls_id": 0, "property": "x", "value": 9})
        h.expect_silence()
        r = h.request({"type": 8, "cls_id": 0, "property": "x", "query_id": 4})
        self.assertEqual(r, {"type": 9, "cls_id": 0, "property": "x", "value": 9, "query_id": 4})
        for empty in [None, [], {}]:
            r = h.request({"type": 6, "cls_id": 0, "property": "x", "value": empty, "query_id": 6})
            self.assertEqual((r["type"], r["error_num"], r["error_descr"], r["query_id"]),
                             (11, 0, "Invalid plugin arguments", 6))
        # setting an unknown property is silent; reading one or a write-only one is answered
        h.send({"type": 6, "cls_id": 0, "property": "nope", "value": 1})
        h.expect_silence()
        for name in ["nope", "wo"]:
            r = h.request({"type": 8, "cls_id": 0, "property": name, "query_id": 8})
            self.assertEqual((r["type"], r["error_descr"]), (11, "Property not found: " + name))
        # a failing getter reaches the page from a get, and reads as null elsewhere
        r = h.request({"type": 8, "cls_id": 0, "property": "broken"})
        self.assertEqual((r["type"], r["error_descr"]), (11, "Unknown error"))
        # call without reply: no message, the method still runs (it gets the whole request)
        h.send({"type": 14, "cls_id": 0, "method": "setX", "params": [3]})
        h.expect_silence()
        self.assertEqual(h.request({"type": 8, "cls_id": 0, "property": "x"})["value"], 0)

    def test_events_and_calls_to_the_page(self):
        h = self.host()
        self.create(h)
        h.send({"type": 2, "cls_id": 0, "method": "fireEvent", "params": ["beforeUpload", {"n": 1}], "query_id": 3})
        self.assertEqual(h.recv(), {"type": 13, "cls_id": 0, "method": "beforeUpload", "params": {"n": 1},
                                    "query_id": 2})
        self.assertEqual(h.recv()["type"], 3)
        h.send({"type": 2, "cls_id": 0, "method": "callPage", "params": ["ask", [1]], "query_id": 3})
        self.assertEqual(h.recv(), {"type": 15, "cls_id": 0, "method": "ask", "params": [1], "query_id": 4})
        self.assertEqual(h.recv()["type"], 3)

    def test_unknown_names_are_answered(self):
        h = self.host()
        r = h.request({"type": 4, "create": "NoSuchClass", "query_id": 2})
        self.assertEqual(r, {"type": 11, "cls_id": 0, "error_num": 0, "error_descr": "Class not found: NoSuchClass",
                             "query_id": 2})
        # no object 0 exists yet: the reply is built without one
        r = self.call(h, "sum", [], cls_id=3, query_id=9)
        self.assertEqual(r, {"type": 11, "cls_id": 0, "error_num": 0, "error_descr": "Class not found error",
                             "query_id": 9})
        self.create(h)
        r = self.call(h, "nope", [], query_id=11)
        self.assertEqual((r["type"], r["error_descr"], r["query_id"]), (11, "Method not found: nope", 11))
        for create in [{}, {"create": ["TestCls"]}]:
            r = h.request(dict({"type": 4, "query_id": 12}, **create))
            self.assertEqual((r["type"], r["error_descr"], r["query_id"]), (11, "Class name missing", 12))
        # class names are case-sensitive
        r = h.request({"type": 4, "create": "testcls", "query_id": 2})
        self.assertEqual(r["error_descr"], "Class not found: testcls")
        # A request of a kind the host does not know is answered too, when it waits for an answer.
        cases = [({"type": 99}, "Unknown message type: 99"), ({"type": 7}, "Unknown message type: 7"),
                 ({"type": "2"}, 'Unknown message type: "2"'), ({"type": 2.5e9}, "Unknown message type: 2500000000.0"),
                 ({"type": True}, "Unknown message type: true"), ({"type": None}, "Unknown message type: null"),
                 ({"type": "x" * 100}, 'Unknown message type: "' + "x" * 63 + "..."), ({}, "Message type missing")]
        for n, (request, text) in enumerate(cases, start=20):
            r = h.request(dict(request, query_id=n, cls_id=0, method="sum", params=[1, 2]))
            self.assertEqual(r, {"type": 11, "cls_id": 0, "error_num": 0, "error_descr": text, "query_id": n}, request)

    def test_failed_construction_and_open(self):
        h = self.host()
        self.create(h)
        r = h.request({"type": 4, "create": "TestCtorFail", "query_id": 3})
        self.assertEqual((r["type"], r["error_num"], r["error_descr"]), (11, 7, "constructor failed"))
        counts = self.call(h, "counts", [])["retVal"]
        self.assertEqual(counts, {"live": 1, "registered": 1, "nextId": 2})
        # open fails after construction: answered through the new object, which stays registered
        r = h.request({"type": 4, "create": "TestOpen", "params": ["fail"], "query_id": 4})
        self.assertEqual(r, {"type": 11, "cls_id": 2, "error_num": 0, "error_descr": "open failed", "query_id": 4})
        self.assertEqual(self.call(h, "sum", [4, 4], cls_id=2)["retVal"], 8)
        # a create that makes nothing is still answered
        r = h.request({"type": 4, "create": "TestOpen", "query_id": 5})
        self.assertEqual((r["type"], r["query_id"]), (11, 5))
        d = h.request({"type": 4, "create": "TestOpen", "params": [], "query_id": 6})
        self.assertEqual((d["type"], d["cls_id"], d["cls_name"]), (5, 3, "TestOpen"))

    def test_permission_context(self):
        h = self.host()
        self.create(h)
        ctx = {"context": {"methodPermissionRequests": True}}
        self.assertFalse(self.call(h, "permission", [], **ctx)["retVal"], "ignored before init allows it")
        h.request({"type": 0, "environment": {"methodPermissionRequests": True}})
        self.assertTrue(self.call(h, "permission", [], **ctx)["retVal"])
        self.assertFalse(self.call(h, "permission", [])["retVal"])
        self.assertFalse(self.call(h, "permission", [], context={"methodPermissionRequests": False})["retVal"])
        self.assertFalse(self.call(h, "permission", [], context=[1])["retVal"])

    def test_object_and_date_arguments(self):
        h = self.host()
        self.create(h)
        self.assertEqual(self.call(h, "objectId", [{"cls_id": 0}])["retVal"], 0)
        self.assertIsNone(self.call(h, "objectId", [{"cls_id": 7}])["retVal"])
        self.assertIsNone(self.call(h, "objectId", [{"id": 0}])["retVal"])
        self.assertEqual(self.call(h, "objectId", [7])["error_descr"], "Invalid plugin arguments")
        r = self.call(h, "date", [{"date": {"year": 2024, "month": 1.9}}])
        self.assertEqual(r["retVal"], {"date": {"year": 2024, "month": 1, "day": 0, "hour": 0, "minute": 0,
                                                "second": 0}})


class Spine_errors(SpineCase):
    def test_exception_table(self):
        h = self.host()
        self.create(h)
        cases = [
            ({"method": "throwFileext", "params": ["boom", 12]}, 12, "boom"),
            ({"method": "requireString", "params": []}, 0, "Invalid plugin arguments"),
            ({"method": "requireString", "params": [5]}, 0, "Invalid plugin arguments"),
            ({"method": "convert", "params": ["x"]}, 0, "Invalid plugin argument type"),
            ({"method": "throwCore", "params": ["x"]}, 0, "\u0424\u0430\u0439\u043b: x"),
            ({"method": "throwAlloc", "params": []}, 0, "Out of memory"),
            ({"method": "throwUnknown", "params": []}, 0, "Unknown error"),
            ({"method": "sum"}, 0, "Invalid plugin arguments"),
            ({"method": "sum", "params": {}}, 0, "Invalid plugin arguments"),
            ({"method": "sum", "params": 5}, 0, "Invalid plugin arguments"),
            ({"params": []}, 0, "Invalid plugin arguments"),
        ]
        for i, (req, num, text) in enumerate(cases):
            with self.subTest(req=req):
                msg = {"type": 2, "cls_id": 0, "query_id": 100 + i, "other": "not echoed"}
                msg.update(req)
                self.assertEqual(h.request(msg), {"type": 11, "cls_id": 0, "error_num": num, "error_descr": text,
                                                  "query_id": 100 + i})
        # a request without a numeric query id gets the object's previous one
        r = self.call(h, "throwUnknown", [], query_id="abc")
        self.assertEqual(r["query_id"], 100 + len(cases) - 1)
        # exceptions are answered for calls without reply and sets too
        h.send({"type": 14, "cls_id": 0, "method": "throwUnknown", "params": [], "query_id": 1})
        self.assertEqual(h.recv()["error_descr"], "Unknown error")
        # after all of this the object still works
        self.assertEqual(self.call(h, "sum", [20, 22])["retVal"], 42)


class Spine_chunking(SpineCase):
    def check_chunked(self, h, piece, count):
        r = self.call(h, "repeat", [piece, count], query_id=21)
        self.assertGreater(len(h.chunks), 1)
        expected = piece * count
        self.assertEqual(r["retVal"], expected)
        self.assertEqual([c["num"] for c in h.chunks], list(range(1, len(h.chunks) + 1)))
        self.assertTrue(all(c["count"] == len(h.chunks) for c in h.chunks))
        self.assertTrue(all(c["query_id"] == 0 for c in h.chunks))
        return r

    def test_long_replies_rejoin(self):
        h = self.host()
        self.create(h)
        frames = []
        orig = h.recv_frame

        def spy(timeout=60):
            body = orig(timeout)
            frames.append(len(body))
            return body
        h.recv_frame = spy
        self.check_chunked(h, "a", 2000000)
        self.assertEqual(len(frames), 3)
        self.assertTrue(all(n <= 1048566 for n in frames), frames)
        frames.clear()
        # Cyrillic: 2,000,000 bytes of UTF-8 that grow under escaping
        self.check_chunked(h, "\u0416", 1000000)
        self.assertTrue(all(n <= 1048566 for n in frames), frames)
        # mixed ASCII, 2-, 3- and 4-byte characters and characters the writer escapes
        self.check_chunked(h, "a\u0416\u20ac\U0001F600\"\\\n\t", 150000)

    def test_threshold(self):
        h = self.host()
        self.create(h)
        # the reply grows by one byte per character: find the count giving exactly the limit
        n = 1048000
        for _ in range(3):
            self.call(h, "repeat", ["a", n])  # joined when chunked, so last_text is the whole message
            n += 1048566 - len(h.last_text)
        h.send({"type": 2, "cls_id": 0, "method": "repeat", "params": ["a", n]})
        body = h.recv_frame()
        self.assertEqual(len(body), 1048566)
        self.assertEqual(json.loads(body)["type"], 3, "exactly the limit goes out in one frame")
        h.send({"type": 2, "cls_id": 0, "method": "repeat", "params": ["a", n + 1]})
        first = json.loads(h.recv_frame())
        self.assertEqual(first["type"], 17, "one byte more is chunked")


    def echo_on(self, h):
        def echo(payload):
            h.send({"type": 2, "cls_id": 0, "method": "echo", "params": [payload], "query_id": 21})
            return reply_sweep.read_reply(h)
        return echo

    def expect_echo(self, reply, payload):
        self.assertTrue((reply["retVal"], reply["params"]) == (payload, [payload]), "the reply is not the echo")

    def test_sizes_around_the_limit_rejoin_once(self):
        h = self.host()
        self.create(h)
        reply_sweep.sweep(self, self.echo_on(h), self.expect_echo, piece=946176)

    def test_uneven_escaping_is_chunked_once(self):
        h = self.host()
        self.create(h)
        reply_sweep.uneven(self, self.echo_on(h), self.expect_echo)


class Spine_debuglog(SpineCase):
    def run_private_tmp(self, marker_mode, messages, add_argument=True, binary=LARKSPUR):
        """Runs the host in a mount namespace whose /tmp is a fresh tmpfs; returns (exit code, replies,
        log text or None, names left in /tmp)."""
        out = nm.workdir("debuglog-")
        prepare = ""
        if marker_mode is not None:
            prepare = "printf 'stale contents\\n' > /tmp/data.txt && chmod %o /tmp/data.txt && " % marker_mode
        script = ("%s\"$@\"; rc=$?; "
                  "ls -A /tmp > \"$OUT/list\"; cp /tmp/data.txt \"$OUT/log\" 2>/dev/null; exit $rc") % prepare
        command = [sys.executable, nm.PRIVATE_TMP, "--keep", out, "--", "sh", "-c", script, "sh", binary]
        if add_argument:
            command.append("chrome-extension://x/")
        argv = nm.private_namespace(command)
        h = nm.Host(argv, env=dict(os.environ, OUT=out), display=self.xvfb.display, add_argument=False)
        self.addCleanup(h.__exit__, None, None, None)
        replies = []
        for m in messages:
            h.send(m)
            if m.get("type") in (0, 2, 4):
                replies.append(h.recv())
        rc = h.wait()
        log = None
        if os.path.exists(os.path.join(out, "log")):
            with open(os.path.join(out, "log"), "rb") as f:
                log = f.read().decode("utf-8", "replace")
        with open(os.path.join(out, "list")) as f:
            names = f.read().split()
        return rc, replies, log, names

    def test_log_lines_in_order(self):
        init = {"type": 0, "userAgent": "Firefox"}
        secret = {"type": 2, "cls_id": 0, "method": "echo", "params": [{"password": "hunter2"}]}
        rc, replies, log, _ = self.run_private_tmp(0o600, [init, {"type": 4, "create": "TestCls"}, secret,
                                                           {"type": 12}], binary=TESTHOST)
        self.assertEqual(rc, 0)
        self.assertEqual(replies[2]["retVal"], {"password": "hunter2"}, "the page still gets its data")
        lines = log.split("\n")
        self.assertNotIn("stale contents", log)
        self.assertEqual(lines[:2], ["GOST engine found!", "Begin read!"])
        self.assertEqual(json.loads(lines[2]), init)
        # the reply follows its request; the log interleaves both directions
        text = log
        order = [text.index('"userAgent"'), text.index('"retVal" : true'), text.index('"create"'),
                 text.index('"cls_name" : "TestCls"'), text.index("Bay!"), text.index("stdin closed")]
        self.assertEqual(order, sorted(order))
        self.assertNotIn("hunter2", log)
        self.assertIn('"password" : "***"', log)

    def test_secrets_masked_in_chunked_replies(self):
        # The session value is echoed in setConnection's reply; a long argument makes the reply
        # go out in chunks, and no chunk may carry the value into the log.
        session = "session-0b5cur3"
        replies = []
        for pad in (0, 1100000):
            connect = {"type": 2, "cls_id": 0, "method": "setConnection", "query_id": 2,
                       "params": ["http://127.0.0.1:1/" + "p" * pad, "ru", "", session, 80320]}
            rc, got, log, _ = self.run_private_tmp(0o600, [{"type": 0}, {"type": 4, "create": "MainCls"}, connect,
                                                           {"type": 12}])
            self.assertEqual(rc, 0)
            self.assertEqual(got[2]["params"][3], session, "the page still gets its data")
            self.assertTrue(session[8:] not in log, "the session value reached the log")
            replies.append(log)
        # The long reply is logged as chunks that join into the reply with the value masked.
        _, masked = reply_sweep.logged_message(self, replies[1])
        self.assertEqual(masked["params"][3], "***")
        self.assertEqual(len(masked["params"][0]), len("http://127.0.0.1:1/") + 1100000)

    def test_no_marker_no_file(self):
        rc, replies, log, names = self.run_private_tmp(None, [{"type": 0}])
        self.assertEqual((rc, replies[0]["type"]), (0, 1))
        self.assertIsNone(log)
        self.assertNotIn("data.txt", names)

    def test_unsafe_marker_is_ignored(self):
        rc, _, log, _ = self.run_private_tmp(0o644, [{"type": 0}])
        self.assertEqual(rc, 0)
        self.assertEqual(log, "stale contents\n")

    def test_no_argument_truncates_and_logs_nothing(self):
        rc, _, log, _ = self.run_private_tmp(0o600, [], add_argument=False)
        self.assertEqual((rc, log), (1, ""))


if __name__ == "__main__":
    nm.main()

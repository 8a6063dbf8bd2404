"""plover's protocol through the real binaries: start-up, init, the framework's replies and
errors, release and shutdown, and frames a hostile or broken page might send."""
import json
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pnm  # noqa: E402
import reply_sweep  # noqa: E402

PLOVER = os.environ["PLOVER_BIN"]
TESTHOST = os.environ["PLOVER_TESTHOST"]


def create(host, query_id=1):
    return host.call({"type": 4, "create": "CryptoToolsManager", "query_id": query_id})


class StartAndStop(unittest.TestCase):
    def test_without_argument_exits_1_and_reads_nothing(self):
        for binary in (PLOVER, TESTHOST):
            p = subprocess.run([binary], input=struct.pack("<I", 2) + b"{}", capture_output=True, timeout=20)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stdout, b"")

    def test_end_of_input_exits_0(self):
        for binary in (PLOVER, TESTHOST):
            p = subprocess.run([binary, "x"], input=b"", capture_output=True, timeout=20)
            self.assertEqual(p.returncode, 0)
            self.assertEqual(p.stdout, b"")

    def test_shutdown_stops_reading(self):
        h = pnm.Host(TESTHOST)
        h.send({"type": 12})
        h.send({"type": 0})
        try:
            self.assertEqual(h.proc.wait(20), 0)
            self.assertIsNone(h.frame())
        finally:
            h.close()

    def test_standard_descriptors_are_parked_on_dev_null(self):
        # The channel is a private duplicate; descriptors 1 and 2 must not be left free for the
        # next file or socket to land on.
        h = pnm.Host(PLOVER)
        try:
            h.send({"type": 0})
            h.frame()
            for fd in (1, 2):
                self.assertEqual(os.readlink("/proc/%d/fd/%d" % (h.proc.pid, fd)), "/dev/null")
        finally:
            h.close()

    def test_shipped_host_makes_only_its_root_class(self):
        h = pnm.Host(PLOVER)
        try:
            reply = h.call({"type": 4, "create": "MainCls", "query_id": 5})
            self.assertEqual(reply["type"], 11)
            self.assertEqual(reply["query_id"], 5)
            self.assertIn("MainCls", reply["error_descr"])
            self.assertEqual(create(h, 6)["type"], 5)
            self.assertEqual(h.finish(), 0)
        finally:
            h.close()


class Init(unittest.TestCase):
    def test_environment_is_echoed_only_while_the_flag_is_on(self):
        h = pnm.Host(PLOVER)
        try:
            h.send({"type": 0, "version": "1", "userAgent": "x"})
            self.assertEqual(h.frame(), b'{"environment":{},"retVal":true,"type":1}')
            h.send({"type": 0, "environment": {"methodPermissionRequests": True, "x": 1}})
            self.assertEqual(json.loads(h.frame()),
                             {"type": 1, "retVal": True, "environment": {"methodPermissionRequests": True, "x": 1}})
            h.send({"type": 0})
            self.assertEqual(json.loads(h.frame())["environment"], {})
            h.send({"type": 0, "environment": {"y": 2}})  # the flag is still on
            self.assertEqual(json.loads(h.frame())["environment"], {"y": 2})
            h.send({"type": 0, "environment": {"methodPermissionRequests": False}})
            self.assertEqual(json.loads(h.frame())["environment"], {})
            h.send({"type": 0, "environment": {"methodPermissionRequests": "yes"}})
            self.assertEqual(json.loads(h.frame())["environment"], {})
            self.assertEqual(h.finish(), 0)
        finally:
            h.close()


class Framework(unittest.TestCase):
    def setUp(self):
        self.h = pnm.Host(TESTHOST)
        self.addCleanup(self.h.close)
        self.root = create(self.h)

    def test_description(self):
        self.assertEqual(self.root, {
            "type": 5, "cls_id": 0, "cls_name": "TestObject", "query_id": 1,
            "methods": ["arg16", "confirm", "decryptBB", "echo", "fail", "log16", "mutate", "oom", "setLocale", "spawn",
                        "throwStd"],
            "properties": {"Bad": None, "P": 0, "PrivateKeyAccessPassword": "", "RO": "ro"},
            "writable_properties": ["P", "PrivateKeyAccessPassword"],
        })
        spawned = self.h.call({"type": 2, "cls_id": 0, "method": "spawn", "params": [], "query_id": 2})
        self.assertEqual(spawned["retVal"]["cls_id"], 1)
        second_root = create(self.h, 3)
        self.assertEqual(second_root["cls_id"], 2)

    def test_call_reply_echoes_the_request(self):
        req = {"type": 2, "cls_id": 0, "method": "mutate", "params": ["a", 2], "query_id": 9, "context": {"k": 1}}
        reply = self.h.call(req)
        self.assertEqual(reply, {
            "type": 3, "cls_id": 0, "method": "mutate", "params": ["changed", 2], "query_id": 9, "context": {"k": 1},
            "retVal": True, "properties": {"Bad": None, "P": 0, "PrivateKeyAccessPassword": "", "RO": "ro"},
            "writable_properties": ["P", "PrivateKeyAccessPassword"],
        })
        # A fractional type is truncated: 2.9 is a call.
        reply = self.h.call({"type": 2.9, "cls_id": 0, "method": "echo", "params": [{"a": [1]}], "query_id": 10})
        self.assertEqual((reply["type"], reply["retVal"]), (3, {"a": [1]}))

    def test_errors_carry_the_status_word_once(self):
        h = self.h
        err = h.call({"type": 2, "cls_id": 0, "method": "fail", "params": [0x80092FF0], "query_id": 7})
        self.assertEqual(err, {"type": 11, "cls_id": 0, "error_num": 2148085744, "error_descr": "Runtime error",
                               "query_id": 7})
        # No query_id: the last one is kept. The status word was reset by the previous reply.
        err = h.call({"type": 2, "cls_id": 0, "method": "echo"})
        self.assertEqual(err, {"type": 11, "cls_id": 0, "error_num": 0, "error_descr": "Invalid arguments",
                               "query_id": 7})
        cases = [
            ({"method": "echo", "params": None}, "Invalid arguments"),
            ({"method": "echo", "params": {"a": 1}}, "Invalid arguments"),
            ({"method": 5, "params": []}, "Invalid arguments"),
            ({"params": []}, "Invalid arguments"),
            ({"method": "throwStd", "params": []}, "Unknown error"),
            ({"method": "oom", "params": []}, "Out of memory"),
            ({"method": "nope", "params": []}, "Method not found: nope"),
            ({"method": "fail", "params": [1, "Custom text"]}, "Custom text"),
        ]
        for n, (fields, text) in enumerate(cases):
            msg = {"type": 2, "cls_id": 0, "query_id": 100 + n, **fields}
            reply = h.call(msg)
            self.assertEqual((reply["type"], reply["error_descr"], reply["query_id"]), (11, text, 100 + n), fields)

    def test_long_values_outlive_the_message_that_carried_them(self):
        # Long strings of a request are read where they stand in its frame; a value the object
        # keeps must still be whole once later requests have taken that memory.
        h = self.h
        kept = "k" * 300_000 + "\r\n" + "e" * 200_000
        h.send({"type": 6, "cls_id": 0, "property": "P", "value": kept, "query_id": 1})
        self.assertTrue(h.no_frame())
        h.call({"type": 2, "cls_id": 0, "method": "echo", "params": ["x" * 600_000], "query_id": 2})
        h.call({"type": 2, "cls_id": 0, "method": "echo", "params": [1], "properties": {"P": "q" * 90_000 + kept},
                "query_id": 3})
        h.call({"type": 2, "cls_id": 0, "method": "echo", "params": ["y" * 700_000], "query_id": 4})
        self.assertEqual(h.call({"type": 8, "cls_id": 0, "property": "P", "query_id": 5})["value"], "q" * 90_000 + kept)

    def test_properties(self):
        h = self.h
        # Properties given with a call are written first, even when the call then fails.
        err = h.call({"type": 2, "cls_id": 0, "method": "echo", "properties": {"P": 5, "Zzz": 1}, "query_id": 3})
        self.assertEqual(err["error_descr"], "Invalid arguments")
        self.assertEqual(h.call({"type": 8, "cls_id": 0, "property": "P", "query_id": 4}),
                         {"type": 9, "cls_id": 0, "property": "P", "query_id": 4, "value": 5})
        h.send({"type": 6, "cls_id": 0, "property": "P", "value": "s", "query_id": 5})
        self.assertTrue(h.no_frame())
        self.assertEqual(h.call({"type": 8, "cls_id": 0, "property": "P", "query_id": 6})["value"], "s")
        cases = [
            ({"type": 6, "property": "P", "value": []}, "Invalid arguments"),
            ({"type": 6, "property": "P"}, "Invalid arguments"),
            ({"type": 6, "value": 1}, "Invalid arguments"),
            ({"type": 6, "property": "RO", "value": 1}, "Property is read-only: RO"),
            ({"type": 6, "property": "Nope", "value": 1}, "Property not found: Nope"),
            ({"type": 8, "property": "Nope"}, "Property not found: Nope"),
            ({"type": 8, "property": "Bad"}, "Runtime error"),
            ({"type": 6, "property": "PrivateKeyAccessPassword", "value": 3}, "Invalid arguments"),
        ]
        for n, (fields, text) in enumerate(cases):
            reply = h.call({"cls_id": 0, "query_id": 50 + n, **fields})
            self.assertEqual((reply["type"], reply["error_descr"], reply["query_id"]), (11, text, 50 + n), fields)
        # A getter's status word reaches its error reply.
        self.assertEqual(h.call({"type": 8, "cls_id": 0, "property": "Bad", "query_id": 1})["error_num"],
                         0x80092FE0)

    def test_release(self):
        h = self.h
        h.send({"type": 10, "destroy": 0, "cls_id": 55})
        self.assertTrue(h.no_frame())
        err = h.call({"type": 2, "cls_id": 0, "method": "echo", "params": [], "query_id": 12})
        self.assertEqual(err, {"type": 11, "cls_id": 0, "error_num": 0, "error_descr": "Object not found",
                               "query_id": 12})
        for bad in (-1, "0", {"a": 1}, 1e20, None, 99):
            h.send({"type": 10, "destroy": bad})
        self.assertTrue(h.no_frame())
        self.assertEqual(create(h, 13)["cls_id"], 1)

    def test_context_counts_only_after_init_enabled_it(self):
        # Without a display every question is answered No, so a True result means no question
        # was asked.
        ask = {"type": 2, "cls_id": 0, "method": "confirm", "params": [1, "f"], "query_id": 3,
               "context": {"methodPermissionRequests": True}}
        self.assertIs(self.h.call(ask)["retVal"], False)
        self.h.send({"type": 0, "environment": {"methodPermissionRequests": 1}})
        self.h.message()
        self.assertIs(self.h.call(ask)["retVal"], True)
        self.assertIs(self.h.call({**ask, "context": {"methodPermissionRequests": 0}})["retVal"], False)
        self.assertIs(self.h.call({**ask, "context": {}})["retVal"], False)

    def test_passwords_are_not_echoed(self):
        reply = self.h.call({"type": 2, "cls_id": 0, "method": "decryptBB", "params": ["data", None, "pin"],
                             "query_id": 4})
        self.assertEqual((reply["retVal"], reply["params"]), ("data", ["data", None, ""]))

    def test_unicode_arguments_round_trip(self):
        text = "Жж \u20ac \U0001F600 \"q\" \\ \t"
        reply = self.h.call({"type": 2, "cls_id": 0, "method": "arg16", "params": [text], "query_id": 2})
        self.assertEqual(reply["retVal"], text)


class HostileInput(unittest.TestCase):
    def setUp(self):
        self.h = pnm.Host(TESTHOST)
        self.addCleanup(self.h.close)

    def assert_in_sync(self, query_id):
        reply = self.h.call({"type": 4, "create": "CryptoToolsManager", "query_id": query_id})
        self.assertEqual((reply["type"], reply["query_id"]), (5, query_id))

    def test_dropped_messages_get_no_reply(self):
        h = self.h
        for text in ['{"type": "2"}', '{"type": true}', '{"cls_id": 0}', '[1, 2]', 'not json', '',
                     '{"type": 1}', '{"type": 3}', '{"type": 13}', '{"type": 15}', '{"type": -1}',
                     '{"type": 1e30}', '{"type": 4294967298}', '{"type": 0', '{"type": 0, "environment": {"methodPermissionRequests": true}']:
            h.send_text(text)
        self.assertTrue(h.no_frame(0.5))
        # The truncated init above must not have switched the permission flag on.
        h.send({"type": 0, "environment": {"x": 1}})
        self.assertEqual(json.loads(h.frame())["environment"], {})
        self.assert_in_sync(1)

    def test_bad_ids_are_answered_and_the_loop_goes_on(self):
        h = self.h
        self.assert_in_sync(1)
        for n, bad in enumerate([-1, "0", {"x": 0}, [0], 1e20, 4294967296, True]):
            reply = h.call({"type": 2, "cls_id": bad, "method": "echo", "params": [], "query_id": 20 + n})
            self.assertEqual((reply["type"], reply["error_descr"], reply["query_id"], reply["cls_id"]),
                             (11, "Object not found", 20 + n, bad))
        for create_name in ("cryptotoolsmanager", ["CryptoToolsManager"], 5):
            reply = h.call({"type": 4, "create": create_name, "query_id": 40})
            self.assertEqual(reply["type"], 11)
            self.assertTrue(reply["error_descr"].startswith("Class not found"))
        self.assert_in_sync(2)

    def test_nul_ends_the_text(self):
        h = self.h
        h.send_text(b'{"type": 0}\x00garbage')
        self.assertEqual(json.loads(h.frame())["type"], 1)
        self.assert_in_sync(3)

    def test_huge_length_is_skipped_without_losing_sync(self):
        h = self.h
        # 0xFFFFFFFF announced and really sent: the host reads past it and answers the next frame.
        h.send_announced(0xFFFFFFFF, b" ")
        self.assert_in_sync(4)

    def test_body_cut_by_end_of_input(self):
        h = self.h
        h.write_raw(struct.pack("<I", 100) + b'{"type": 0}')
        h.close_input()
        self.assertEqual(json.loads(h.frame())["type"], 1)
        self.assertEqual(h.proc.wait(20), 0)


class Chunking(unittest.TestCase):
    def setUp(self):
        self.h = pnm.Host(TESTHOST)
        self.addCleanup(self.h.close)
        create(self.h)

    def echo(self, text, pad=""):
        msg = {"type": 2, "cls_id": 0, "method": "echo", "params": [text], "query_id": 77, "pad": pad}
        self.h.send(msg)
        return self.h.message()

    def sized_reply(self, target, unit):
        """(text, frames) of a reply exactly `target` bytes long, its payload made of `unit`."""
        unit_len = len(json.dumps(unit)) - 2  # as the host writes it: non-ASCII as \u escapes
        _, text, _ = self.echo(unit * 1000)
        base = len(text) - 2000 * unit_len
        body = (target - base) // (2 * unit_len)
        pad = (target - base) - 2 * unit_len * body
        _, text, frames = self.echo(unit * body, "p" * pad)
        self.assertEqual(len(text.encode()), target)
        return text, frames

    def test_limit_boundary(self):
        for unit in ("a", "Ж"):
            text, frames = self.sized_reply(pnm.FRAME_LIMIT, unit)
            self.assertEqual(len(frames), 1, unit)
            self.assertEqual(frames[0].decode(), text)

            text, frames = self.sized_reply(pnm.FRAME_LIMIT + 1, unit)
            self.assertEqual(len(frames), 2, unit)
            envelopes = [json.loads(f) for f in frames]
            self.assertEqual([len(e["chunk"]) for e in envelopes], [524288, 524279], unit)
            self.assertEqual([(e["count"], e["num"], e["query_id"]) for e in envelopes], [(2, 1, 77), (2, 2, 77)])
            self.assertEqual("".join(e["chunk"] for e in envelopes), text)
            for f in frames:
                self.assertTrue(f.endswith(b"\n"))
                self.assertLessEqual(len(f), pnm.FRAME_LIMIT, unit)

    def test_large_replies_rejoin_byte_for_byte(self):
        samples = {
            "ascii": "x" * 2_000_000,
            "cyrillic": "Жё" * 1_000_000,
            "mixed": ("\"\\\n\u0001Ж\U0001F600a" * 150_000),
            # Escaping doubles every byte of this reply: pieces must shrink to keep frames in bounds.
            "backslashes": "\\" * 700_000,
        }
        for name, payload in samples.items():
            reply, text, frames = self.echo(payload)
            self.assertEqual(reply["retVal"], payload, name)
            self.assertEqual(json.loads(frames[0])["count"], len(frames), name)
            for f in frames:
                self.assertLessEqual(len(f), pnm.FRAME_LIMIT, name)
            # Pieces never split a character: each one is valid text on its own.
            for f in frames:
                json.loads(f)["chunk"].encode("utf-8")

    def echo_reply(self, payload):
        self.h.send({"type": 2, "cls_id": 0, "method": "echo", "params": [payload], "query_id": 77})
        return reply_sweep.read_reply(self.h)

    def expect_echo(self, reply, payload):
        self.assertTrue((reply["retVal"], reply["params"]) == (payload, [payload]), "the reply is not the echo")

    def test_sizes_around_the_limit_rejoin_once(self):
        reply_sweep.sweep(self, self.echo_reply, self.expect_echo, piece=0x80000)

    def test_uneven_escaping_is_chunked_once(self):
        reply_sweep.uneven(self, self.echo_reply, self.expect_echo)


if __name__ == "__main__":
    unittest.main()

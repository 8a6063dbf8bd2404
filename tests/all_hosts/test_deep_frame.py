"""A frame the JSON reader refuses never ends a host: params nested 1,100 arrays deep (beyond the
reader's stack limit, with and without a long string beside them) are skipped like any frame that
does not parse (answered with an error, as they carry a query id), and the request after them is
answered, in all five hosts."""
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "addinhost"))
import nm  # noqa: E402
import ahnm  # noqa: E402

DEEP = "[" * 1100 + "]" * 1100
FRAMES = [
    '{"type": 2, "cls_id": 0, "method": "x", "query_id": 5, "params": %s}' % DEEP,
    '{"type": 2, "cls_id": 0, "method": "x", "query_id": 5, "note": "%s", "params": %s}' % ("n" * 70000, DEEP),
]


class DeepFrame(unittest.TestCase):
    def survives(self, host, init, answer_type=1):
        for text in FRAMES:
            host.send_raw(nm.frame(text))
        for text in FRAMES:
            reply = host.recv()
            self.assertEqual((reply.get("type"), reply.get("query_id"), reply.get("error_descr")),
                             (11, 5, "Message is not valid JSON"), reply)
        reply = host.request(init)
        self.assertEqual(reply.get("type"), answer_type, reply)
        self.assertIsNone(host.proc.poll())

    def test_add_in_hosts(self):
        for name in ("wren64", "wren32", "martenhost"):
            with self.subTest(host=name):
                s = ahnm.Session(name)
                self.addCleanup(s.close)
                self.survives(s.host, {"type": 0, "version": "8.3.24", "userAgent": "TestAgent/1"})

    def test_plover(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        with nm.Host([os.environ["PLOVER_BIN"]], env=env) as h:
            self.survives(h, {"type": 0, "environment": {}})

    def test_larkspur(self):
        work = nm.workdir("deep-frame-")
        self.addCleanup(shutil.rmtree, work, True)
        with nm.Xvfb() as x:
            env = dict(os.environ, NO_AT_BRIDGE="1", GDK_BACKEND="x11", HOME=work, XDG_RUNTIME_DIR=work, TMPDIR=work)
            with nm.Host([os.environ["LARKSPUR"]], display=x.display, env=env) as h:
                self.survives(h, {"type": 0})


if __name__ == "__main__":
    nm.main()

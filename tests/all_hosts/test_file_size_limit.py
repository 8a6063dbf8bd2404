"""Every host ignores SIGXFSZ: a write past the user's file-size limit (`ulimit -f`) fails with its
reason like a full disk and the host answers on, where by default the signal would end it midway
through a page's file (larkspur's and plover's writes past the limit are shown end to end in their
own tests). What a host's runApp and opener start gets every signal's default back."""
import os
import shutil
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "addinhost"))
import nm  # noqa: E402
import ahnm  # noqa: E402


def ignored(pid):
    """The signals the process `pid` ignores, from /proc."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigIgn:"):
                mask = int(line.split()[1], 16)
                return {n for n in range(1, 65) if mask & (1 << (n - 1))}
    raise AssertionError("no SigIgn line")


class FileSizeSignal(unittest.TestCase):
    def test_every_host_ignores_it(self):
        work = nm.workdir("file-size-signal-")
        self.addCleanup(shutil.rmtree, work, True)
        for name in ("wren64", "wren32", "martenhost"):
            with self.subTest(host=name):
                if ahnm.emulated(name):
                    continue  # qemu keeps the guest's signal settings to itself
                s = ahnm.Session(name)
                self.addCleanup(s.close)
                s.host.request({"type": 0, "version": "8.3.24", "userAgent": "TestAgent/1"})
                self.assertIn(signal.SIGXFSZ, ignored(s.host.proc.pid))
        with self.subTest(host="plover"):
            env = dict(os.environ)
            env.pop("DISPLAY", None)
            with nm.Host([os.environ["PLOVER_BIN"]], env=env) as h:
                h.request({"type": 0, "environment": {}})
                self.assertIn(signal.SIGXFSZ, ignored(h.proc.pid))
        with self.subTest(host="larkspur"):
            with nm.Xvfb() as x:
                env = dict(os.environ, NO_AT_BRIDGE="1", GDK_BACKEND="x11", HOME=work, XDG_RUNTIME_DIR=work,
                           TMPDIR=work)
                with nm.Host([os.environ["LARKSPUR"]], display=x.display, env=env) as h:
                    h.request({"type": 0})
                    self.assertIn(signal.SIGXFSZ, ignored(h.proc.pid))


if __name__ == "__main__":
    nm.main()

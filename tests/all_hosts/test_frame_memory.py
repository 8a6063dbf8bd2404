"""What a page's frames may cost a host, in all five hosts alike (each host under its own test):

- a frame of many small values ("params":[0,0,...]) is refused before it is read, with an error
  reply to its query id, for a few times its size in peak memory (the host's VmHWM), not the
  fifty to a hundred times its values would take as a tree;
- the same under an address-space cap of 2 GB: the host answers and goes on;
- a frame whose values do not fit under a cap set just above what the host holds is answered
  "Out of memory", and the host goes on;
  (wren32 run through qemu-i386 gets its caps as the guest address space qemu reserves: see
  ahnm.program_within)
- a frame that does not parse (a lone high surrogate) is still answered when it carries a query id;
- the objects a page holds are bounded: one past the bound is refused with an error naming it,
  and releasing one makes room again.
"""
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "addinhost"))
import nm  # noqa: E402
import ahnm  # noqa: E402

MIB = 1 << 20
MAX_VALUES = 262144
MAX_OBJECTS = 65536
TOO_MANY_VALUES = "Message too large: more than %d values" % MAX_VALUES
NOT_JSON = "Message is not valid JSON"
TOO_MANY_OBJECTS = "Too many objects: a page holds at most %d; release some first" % MAX_OBJECTS
ADDIN_INIT = {"type": 0, "version": "8.3.24", "userAgent": "TestAgent/1"}


def zeros_call(size, query_id, method="m"):
    """A call whose params are zeros, `size` bytes in all, its query id after them."""
    head = '{"type": 2, "cls_id": 0, "method": "%s", "params": [' % method
    tail = '0], "query_id": %d}' % query_id
    return (head + "0," * ((size - len(head) - len(tail)) // 2) + tail).encode()


def strings_call(count, length, query_id, method="m"):
    """A call whose params are `count` strings of `length` letters: each a value of its own,
    which the reader copies."""
    head = '{"type": 2, "cls_id": 0, "method": "%s", "params": [' % method
    return (head + ",".join(['"' + "s" * length + '"'] * count) + '], "query_id": %d}' % query_id).encode()


def status(host, field):
    """A size from the host's /proc status (VmHWM: peak resident memory, VmSize: address space), in bytes."""
    with open("/proc/%d/status" % host.proc.pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no %s for the host" % field)


def peak_memory(host):
    return status(host, "VmHWM")


class HostCase(unittest.TestCase):
    """The cases, run by a subclass for one host: `name`, how to start it, its init message and
    a create message for its cheapest object."""

    name = None
    init = None
    big_frame = 40 * MIB
    # Whether the host grows its heap ahead at start (the 64-bit add-in hosts).
    holds_heap = False
    # A method the large frames call: one whose frames the host reads at any length.
    data_method = "m"

    def create_message(self, query_id):
        raise NotImplementedError

    def command(self):
        return ahnm.program(self.name)

    def environment(self):
        return dict(os.environ), None

    def command_within(self, address_space):
        return ahnm.program_within(self.name, address_space, self.command())

    def start(self, prefix=(), command=None):
        env, display = self.environment()
        host = nm.Host(list(prefix) + (command or self.command()), env=env, display=display)
        self.addCleanup(host.__exit__, None, None, None)
        self.assertEqual(host.request(self.init, timeout=120).get("type"), 1)
        return host

    def assert_goes_on(self, host):
        self.assertEqual(host.request(self.init, timeout=120).get("type"), 1)
        self.assertIsNone(host.proc.poll())

    def test_many_small_values_are_refused_for_little_memory(self):
        host = self.start()
        before = peak_memory(host)
        host.send_raw(nm.frame(zeros_call(16 * MIB, 77, self.data_method)))
        reply = host.recv(timeout=300)
        self.assertEqual((reply.get("type"), reply.get("query_id"), reply.get("error_descr")),
                         (11, 77, TOO_MANY_VALUES), reply)
        grown = peak_memory(host) - before
        self.assertLess(grown, 96 * MIB, "peak memory grew by %d MiB for a 16 MiB frame" % (grown // MIB))
        self.assert_goes_on(host)

    def test_many_small_values_under_an_address_space_cap(self):
        host = self.start(command=self.command_within(2000000000))
        host.send_raw(nm.frame(zeros_call(self.big_frame, 78, self.data_method)))
        reply = host.recv(timeout=300)
        self.assertEqual((reply.get("type"), reply.get("query_id")), (11, 78), reply)
        self.assert_goes_on(host)

    def test_running_out_of_memory_while_reading_is_that_requests_error(self):
        # 150,000 strings: a tree of about 165 MB for a frame of 150 MB, within the bound of values
        # and more than the free memory a host keeps for its replies.
        frame = nm.frame(strings_call(150000, 1000, 79, self.data_method))
        if ahnm.emulated(self.name):
            host = self.start_emulated_with_room(len(frame) + 8 * MIB)
        else:
            host = self.start_with_room(len(frame) + 8 * MIB)
        host.send_raw(frame)
        reply = host.recv(timeout=300)
        self.assertEqual((reply.get("type"), reply.get("query_id"), reply.get("error_descr")),
                         (11, 79, "Out of memory"), reply)
        self.assert_goes_on(host)

    def start_with_room(self, room):
        """The host, started, with an address-space cap `room` bytes above what it holds then."""
        prefix = ()
        if self.holds_heap:
            # Memory it holds already is not taken back by a cap set later: started under one that
            # leaves no room for its heap grown ahead (768 MiB), the host runs without it.
            idle = self.start()
            prefix = ["prlimit", "--as=%d:unlimited" % (status(idle, "VmSize") - 512 * MIB), "--"]
            idle.kill()
        host = self.start(prefix)
        cap = status(host, "VmSize") + room
        subprocess.run(["prlimit", "--pid", str(host.proc.pid), "--as=%d" % cap], check=True)
        return host

    def start_emulated_with_room(self, room):
        """The same for a host qemu-i386 runs, whose cap is set at its start: what an idle host
        has mapped once started is read from qemu's log of the guest's pages, and the host then
        started again within that and `room` more."""
        log = os.path.join(nm.workdir("guest-pages-"), "pages.log")
        self.addCleanup(shutil.rmtree, os.path.dirname(log), True)
        idle = self.start(command=ahnm.guest_mappings(self.name, log))
        idle.proc.stdin.close()
        idle.proc.wait(timeout=120)
        held = ahnm.guest_address_space(log)
        self.assertGreater(held, 16 * MIB, "the idle host's pages were read from qemu's log")
        return self.start(command=self.command_within(held + room))

    def test_every_frame_with_a_query_id_is_answered(self):
        host = self.start()
        frames = [
            (r'{"type": 2, "cls_id": 0, "method": "m", "params": ["\ud800"], "query_id": 41}', 41, NOT_JSON),
            (r'{"type": 2, "cls_id": 0, "method": "m", "params": ["\ud800 and text after it"], "query_id": 42}',
             42, NOT_JSON),
            (r'{"type": 8, "query_id": 43, "cls_id": 0, "property": "\udbff"}', 43, NOT_JSON),
            # A lone low surrogate is read, and answered by the object layer.
            (r'{"type": 2, "cls_id": 0, "method": "m", "params": ["\udc00"], "query_id": 44}', 44, None),
        ]
        for text, _, _ in frames:
            host.send_raw(nm.frame(text))
        for text, query_id, descr in frames:
            reply = host.recv()
            self.assertEqual((reply.get("type"), reply.get("query_id")), (11, query_id), (text, reply))
            if descr:
                self.assertEqual(reply.get("error_descr"), descr, reply)
        self.assert_goes_on(host)

    def test_objects_a_page_holds_are_bounded(self):
        host = self.start()
        made, refused = [], []
        batch = 2048
        sent = 0
        total = MAX_OBJECTS + 1
        while sent < total:
            n = min(batch, total - sent)
            host.send_raw(b"".join(nm.frame(self.create_message(sent + i + 1)) for i in range(n)))
            for _ in range(n):
                reply = host.recv(timeout=120)
                if reply.get("type") == 5:
                    self.assertFalse(refused, "an object made after one was refused: %r" % reply)
                    made.append(reply["cls_id"])
                else:
                    self.assertEqual((reply.get("type"), reply.get("error_descr")), (11, TOO_MANY_OBJECTS), reply)
                    refused.append(reply)
            sent += n
        self.assertTrue(refused, "%d objects made, none refused" % len(made))
        self.assertLessEqual(len(made), MAX_OBJECTS)
        # Only the objects the host made itself before (a few) come off the bound.
        self.assertGreaterEqual(len(made), MAX_OBJECTS - 4)
        # Releasing one makes room for one.
        host.send({"type": 10, "destroy": made[-1]})
        reply = host.request(self.create_message(total + 1), timeout=120)
        self.assertEqual(reply.get("type"), 5, reply)
        reply = host.request(self.create_message(total + 2), timeout=120)
        self.assertEqual((reply.get("type"), reply.get("error_descr")), (11, TOO_MANY_OBJECTS), reply)


class AddInHost(HostCase):
    init = ADDIN_INIT

    def create_message(self, query_id):
        return {"type": 4, "create": "AddInServiceEx", "query_id": query_id}


class Martenhost(AddInHost):
    name = "martenhost"
    holds_heap = True


class Wren(AddInHost):
    name = os.environ.get("ADDINHOST_UNDER_TEST", "wren64")
    holds_heap = name == "wren64"


class Plover(HostCase):
    name = "plover"
    init = {"type": 0, "environment": {}}

    def command(self):
        return [os.environ["PLOVER_BIN"]]

    def environment(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        return env, None

    def create_message(self, query_id):
        return {"type": 4, "create": "CryptoToolsManager", "query_id": query_id}


class Larkspur(HostCase):
    name = "larkspur"
    init = {"type": 0}
    big_frame = 60 * MIB
    # Its other calls take names and numbers: frames longer than those can be are never parsed.
    data_method = "write"

    @classmethod
    def setUpClass(cls):
        cls.xvfb = nm.Xvfb()
        cls.xvfb.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.__exit__(None, None, None)

    def command(self):
        return [os.environ["LARKSPUR"]]

    def environment(self):
        work = nm.workdir("frame-memory-")
        self.addCleanup(shutil.rmtree, work, True)
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime, mode=0o700)
        # A folder of the home the host serves: a host run as root reaches no other.
        self.stat_target = os.path.join(work, "Documents")
        os.makedirs(self.stat_target)
        env = dict(os.environ, NO_AT_BRIDGE="1", GDK_BACKEND="x11", HOME=work, XDG_RUNTIME_DIR=runtime, TMPDIR=work)
        return env, self.xvfb.display

    def create_message(self, query_id):
        return {"type": 4, "create": "FileStat", "params": [self.stat_target], "query_id": query_id}

    def test_one_long_text_costs_a_few_times_its_size(self):
        # One path of 100 MiB: the frame, its value, the argument and its reading were all held
        # at once (six times its size); the frame's text now goes once it is read, and the call's
        # parameters are moved into the call rather than copied.
        host = self.start()
        self.assertEqual(host.request({"type": 4, "create": "MainCls", "query_id": 1})["type"], 5)
        connect = {"type": 2, "cls_id": 0, "method": "setConnection", "query_id": 2,
                   "params": ["https://srv.example/app/ru_RU/", "ru", "", "s", 80320]}
        self.assertEqual(host.request(connect)["type"], 3)
        size = 100 * MIB
        before = peak_memory(host)
        host.send_raw(nm.frame(b'{"type": 2, "cls_id": 0, "method": "copyFile", "params": ["' + b"a" * size +
                               b'", "b"], "query_id": 80}'))
        reply = host.recv(timeout=300)
        self.assertEqual((reply.get("type"), reply.get("query_id")), (11, 80), reply)
        grown = peak_memory(host) - before
        self.assertLess(grown, 4.5 * size, "peak memory grew by %d MiB for a 100 MiB text" % (grown // MIB))
        self.assert_goes_on(host)


    def test_a_frame_longer_than_its_call_can_take_is_refused_unparsed(self):
        # No command of 200 MiB can start: parsed and planned, such a runApp frame took 16 s of
        # processor time and a gigabyte. Its head says what it calls; the rest is dropped unread.
        host = self.start()
        self.assertEqual(host.request({"type": 4, "create": "MainCls", "query_id": 1})["type"], 5)
        # runApp's command within the kernel's argument space, each byte spelled in six at most.
        ordinary = 6 * min(os.sysconf("SC_ARG_MAX"), 6 * MIB) + 64 * 1024
        size = 200 * MIB
        refused = [
            (b'{"type": 2, "cls_id": 0, "method": "runApp", "params": ["/bin/true ' + b"A" * size +
             b'", "", true], "query_id": 81}', 81),
            # A data call by its plain name, another by an escaped one: the parser takes the last.
            (b'{"type": 2, "cls_id": 0, "method": "write", "m\\u0065thod": "runApp", "params": ["' +
             b"A" * size + b'"], "query_id": 82}', 82),
        ]
        # Parsed, such a frame is held whole, and more: the host's peak memory is what shows it
        # dropped unread, a count the machine's load does not change, as processor seconds do.
        peak = peak_memory(host)
        for frame, query_id in refused:
            host.send_raw(nm.frame(frame))
            reply = host.recv(timeout=300)
            self.assertEqual((reply.get("type"), reply.get("query_id"), reply.get("error_descr")),
                             (11, query_id, "Message too long: %d bytes, at most %d are read" % (len(frame), ordinary)),
                             reply)
        grown = peak_memory(host) - peak
        self.assertLess(grown, 32 * MIB, "peak memory grew by %d MiB" % (grown // MIB))
        # A call that carries a page's data is read at such a length (a block for a stream that
        # is not there): answered by the object layer, not refused unread.
        block = b"QUFB" * (5 * MIB)
        reply = host.request({"type": 2, "cls_id": 999, "method": "write", "params": [block.decode()],
                              "query_id": 83}, timeout=300)
        self.assertEqual((reply.get("type"), reply.get("query_id")), (11, 83), reply)
        self.assertFalse(reply.get("error_descr", "").startswith("Message too long"), reply)
        self.assert_goes_on(host)


del HostCase, AddInHost

if __name__ == "__main__":
    nm.main()

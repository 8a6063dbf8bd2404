"""Shared pieces of the add-in host's end-to-end tests: the programs under test and a session that
tells replies from the events an add-in sends in between."""
import base64
import errno
import functools
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import nm  # noqa: E402

BLOB_MARKER = "6B765706-BAA6-4262-9A0D-985DB1774C92"


def blob(data):
    """Bytes as a page passes them to the component: the block marker, then base64."""
    return BLOB_MARKER + base64.b64encode(data).decode()


def unblob(value):
    """The bytes of a block the component gave back, which must carry the marker."""
    assert isinstance(value, str) and value.startswith(BLOB_MARKER), repr(value)[:200]
    return base64.b64decode(value[len(BLOB_MARKER):])


@functools.lru_cache(maxsize=None)
def emulated(name):
    """Whether the host runs through qemu-i386: wren32 on a kernel that cannot run i386 programs
    itself, and anywhere with WREN32_EMULATED=1, so that a machine whose kernel runs them tests
    the emulated path as well."""
    if name != "wren32":
        return False
    if os.environ.get("WREN32_EMULATED") == "1":
        return True
    try:
        subprocess.run([os.environ["WREN32"]], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        return False
    except OSError as e:
        if e.errno != errno.ENOEXEC:
            raise
    return True


def qemu_i386():
    qemu = shutil.which("qemu-i386")
    if not qemu:
        raise AssertionError("this kernel cannot run i386 programs and qemu-i386 is missing")
    return qemu


def program(name):
    """The command that runs a host: wren32 goes through qemu-i386 on kernels that cannot run i386
    programs themselves."""
    path = os.environ[name.upper()]
    return [qemu_i386(), path] if emulated(name) else [path]


def program_within(name, address_space, command=None):
    """The command that runs a host (`command`, by default program(name)) with at most
    `address_space` bytes of address space for its own allocations. A program the kernel runs gets it as its RLIMIT_AS. qemu-i386 keeps a guest's
    setrlimit of the address space to itself, and a cap on qemu's process stops qemu (it reserves
    the guest's 4 GiB up front) without reaching the guest's mmap: there the cap is the guest
    address space qemu reserves (-R), where every mapping of the emulated program must fit."""
    if emulated(name):
        return [qemu_i386(), "-R", str(address_space // GUEST_PAGE * GUEST_PAGE), os.environ[name.upper()]]
    return ["prlimit", "--as=%d" % address_space, "--"] + (command or program(name))


GUEST_PAGE = 1 << 16


def guest_mappings(name, log):
    """The command that runs an emulated host with qemu logging the guest's page layout to `log`
    after every change of it, for guest_address_space."""
    assert emulated(name), name
    return [qemu_i386(), "-d", "page", "-D", log, os.environ[name.upper()]]


def guest_address_space(log):
    """The bytes an emulated program has mapped (its VmSize as the kernel would count it), from
    the last page layout in a log of guest_mappings."""
    with open(log) as f:
        text = f.read()
    layout = text.rsplit("start    end      size     prot\n", 1)
    assert len(layout) == 2, "no page layout in %s" % log
    ranges = []
    for line in layout[1].splitlines():
        fields = line.split()
        if len(fields) != 3 or "-" not in fields[0]:
            break
        start, end = (int(v, 16) for v in fields[0].split("-"))
        ranges.append((start, end))
    # A range may be listed twice; count each byte once.
    total, reached = 0, 0
    for start, end in sorted(ranges):
        start = max(start, reached)
        if end > start:
            total += end - start
            reached = end
    return total


class Session:
    """A running host with call helpers. Events (type 15) that arrive before a reply are kept in
    `events`. With `user`, the host runs as that user; `command` runs it another way (under a
    limit, say) instead of program(name)."""

    def __init__(self, name, env=None, display=None, user=None, command=None, **kw):
        full_env = dict(os.environ)
        full_env.update(env or {})
        command = command or program(name)
        if user is not None:
            command = nm.as_user(user, command)
        self.host = nm.Host(command, env=full_env, display=display, **kw)
        self.query = 100
        self.events = []

    def close(self):
        self.host.__exit__(None, None, None)

    def send(self, message):
        self.host.send(message)

    def reply(self, timeout=60):
        while True:
            m = self.host.recv(timeout)
            if m.get("type") == 15:
                self.events.append(m)
                continue
            return m

    def request(self, message, timeout=60):
        self.host.send(message)
        return self.reply(timeout)

    def call(self, cls_id, method, *params, timeout=60):
        self.query += 1
        return self.request({"type": 2, "cls_id": cls_id, "method": method, "params": list(params),
                             "query_id": self.query}, timeout)

    def value(self, cls_id, method, *params, timeout=60):
        """retVal of a call that must succeed."""
        r = self.call(cls_id, method, *params, timeout=timeout)
        if r.get("type") != 3:
            raise AssertionError("call %s%r failed: %r" % (method, params, r))
        return r["retVal"]

    def start(self, prefix="AddIn.Test"):
        """init, loadAddIn; returns the service id and the registered class names."""
        init = self.request({"type": 0, "version": "8.3.24", "userAgent": "TestAgent/1"})
        assert init == {"type": 1, "retVal": True}, init
        loaded = self.value(0, "loadAddIn", prefix, "list")
        return 0, loaded

    def site(self, full_name, service=0):
        return self.value(service, "createInstance", full_name)

    def take_events(self):
        out, self.events = self.events, []
        return out

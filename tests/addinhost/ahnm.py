"""Shared pieces of the add-in host's end-to-end tests: the programs under test and a session that
tells replies from the events an add-in sends in between."""
import base64
import errno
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


def program(name):
    """The command that runs a host: wren32 goes through qemu-i386 on kernels that cannot run i386
    programs themselves."""
    path = os.environ[name.upper()]
    if name != "wren32":
        return [path]
    try:
        subprocess.run([path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        return [path]
    except OSError as e:
        if e.errno != errno.ENOEXEC:
            raise
    qemu = shutil.which("qemu-i386")
    if not qemu:
        raise AssertionError("this kernel cannot run i386 programs and qemu-i386 is missing")
    return [qemu, path]


class Session:
    """A running host with call helpers. Events (type 15) that arrive before a reply are kept in
    `events`."""

    def __init__(self, name, env=None, display=None, **kw):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.host = nm.Host(program(name), env=full_env, display=display, **kw)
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

"""plover's additions to the shared native-messaging driver: raw chunk frames (to check their
sizes), a quiet-output check that reports instead of failing, and a host started without a
display unless the test gives one."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import nm  # noqa: E402

CHUNK_TYPE = nm.CHUNK_TYPE
FRAME_LIMIT = 0xFFFF6
HostError = nm.HostError


class Host(nm.Host):
    def __init__(self, binary, env=None):
        full_env = dict(os.environ)
        full_env.pop("DISPLAY", None)
        full_env.update(env or {})
        super().__init__(binary, env=full_env)

    def send_text(self, text):
        self.send_raw(nm.frame(text))

    def write_raw(self, data):
        self.send_raw(data)

    def frame(self, timeout=20):
        """The next frame's bytes; None at end of output."""
        try:
            return self.recv_frame(timeout)
        except nm.HostError:
            if self.proc.poll() is None and not self._frames.empty():
                raise
            try:
                self.proc.wait(timeout)
            except Exception:
                raise
            return None

    def no_frame(self, wait=0.3):
        try:
            self.expect_silence(wait)
            return True
        except nm.HostError:
            return False

    def message(self, timeout=20):
        """The next message with chunks joined: (parsed, text, the raw frames it came in)."""
        first = self.recv_frame(timeout)
        msg = json.loads(first)
        if msg.get("type") != CHUNK_TYPE:
            return msg, first.decode("utf-8"), [first]
        frames, pieces, count = [first], [msg["chunk"]], msg["count"]
        assert msg["num"] == 1, msg["num"]
        while len(frames) < count:
            f = self.recv_frame(timeout)
            m = json.loads(f)
            assert m["type"] == CHUNK_TYPE and m["count"] == count and m["num"] == len(frames) + 1
            frames.append(f)
            pieces.append(m["chunk"])
        text = "".join(pieces)
        return json.loads(text), text, frames

    def call(self, message, timeout=20):
        self.send(message)
        return self.message(timeout)[0]

    def finish(self, timeout=20):
        return self.wait(timeout)

    def close(self):
        """Kills the host if it still runs and closes its pipes."""
        self.__exit__(None, None, None)

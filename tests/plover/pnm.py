"""Driving a plover host over its standard input and output.

Frames are a 32-bit little-endian length and UTF-8 JSON. Chunk messages (type 17) are joined
back into the message they carry.
"""
import json
import os
import queue
import struct
import subprocess
import threading

CHUNK_TYPE = 17
FRAME_LIMIT = 0xFFFF6


class Host:
    def __init__(self, binary, args=("chrome-extension://test/",), env=None, cwd=None):
        full_env = dict(os.environ)
        full_env.pop("DISPLAY", None)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=full_env, cwd=cwd)
        self._frames = queue.Queue()
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    def _read_loop(self):
        out = self.proc.stdout
        while True:
            head = out.read(4)
            if len(head) < 4:
                self._frames.put(None)
                return
            (n,) = struct.unpack("<I", head)
            body = out.read(n)
            self._frames.put(body)

    # Writing
    def write_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send_text(self, text):
        data = text.encode("utf-8") if isinstance(text, str) else text
        self.write_raw(struct.pack("<I", len(data)) + data)

    def send(self, message):
        self.send_text(json.dumps(message, ensure_ascii=False))

    def close_input(self):
        self.proc.stdin.close()

    # Reading
    def frame(self, timeout=20):
        """The next frame's bytes; None at end of output."""
        return self._frames.get(timeout=timeout)

    def no_frame(self, wait=0.3):
        try:
            f = self._frames.get(timeout=wait)
        except queue.Empty:
            return True
        self._frames.put(f)
        return False

    def message(self, timeout=20):
        """The next message, chunks joined; returns (parsed, text, frames)."""
        first = self.frame(timeout)
        if first is None:
            raise EOFError("host closed its output")
        msg = json.loads(first)
        if msg.get("type") != CHUNK_TYPE:
            return msg, first.decode("utf-8"), [first]
        frames = [first]
        pieces = [msg["chunk"]]
        count = msg["count"]
        assert msg["num"] == 1, msg["num"]
        while len(frames) < count:
            f = self.frame(timeout)
            m = json.loads(f)
            assert m["type"] == CHUNK_TYPE and m["count"] == count and m["num"] == len(frames) + 1
            frames.append(f)
            pieces.append(m["chunk"])
        text = "".join(pieces)
        return json.loads(text), text, frames

    def call(self, message, timeout=20):
        self.send(message)
        return self.message(timeout)[0]

    def wait(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def finish(self, timeout=20):
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except (BrokenPipeError, ValueError, OSError):
                pass

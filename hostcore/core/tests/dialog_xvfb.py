#!/usr/bin/python3
"""Shows the core library's dialogs on a private Xvfb display and answers them with xdotool."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

PROBE = sys.argv[1]


def start_xvfb():
    """Starts Xvfb on a display it picks itself (-displayfd), so parallel tests never collide."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_fd,))
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        proc.kill()
        proc.wait()
        raise RuntimeError("Xvfb did not start")
    return proc, f":{number}"


class Probe:
    def __init__(self, env, *args):
        self.proc = subprocess.Popen([PROBE, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     encoding="utf-8")

    def shown(self):
        line = self.proc.stdout.readline()
        if not line.startswith("SHOWN "):
            raise AssertionError(f"dialog did not appear: {line!r} {self.proc.stderr.read()}")
        _, window, kind, modal, above, text = line.rstrip("\n").split(" ", 5)
        return int(window, 16), kind, modal == "1", above == "1", text

    def answer(self):
        out, err = self.proc.communicate(timeout=30)
        return out.strip()


def xdotool(env, *args):
    subprocess.run(["xdotool", *args], env=env, check=True, timeout=30)


def focus(env, window, attempts=5):
    """A dialog that has only just been mapped may refuse the focus for a moment: try again."""
    for _ in range(attempts):
        done = subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], env=env,
                              capture_output=True, text=True, timeout=30)
        if done.returncode == 0:
            return
        time.sleep(0.5)
    raise RuntimeError("the dialog could not be focused: " + done.stderr.strip())


def main():
    xvfb, display = start_xvfb()
    home = tempfile.mkdtemp(prefix="hostcore-dialog-")
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=home, NO_AT_BRIDGE="1", GDK_BACKEND="x11")
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what, file=sys.stderr)

    try:
        # Yes and No by the buttons' mnemonics (the probe runs in the C locale, so GTK's own button
        # labels are English); Escape closes the dialog, which counts as No.
        runs = [
            ("de", "alt+y", "ANSWER yes", "Möchten Sie die Datei /home/u/%d report.txt zum Lesen öffnen?"),
            ("de", "alt+n", "ANSWER no", None),
            ("en", "alt+y", "ANSWER yes", "Do you want to open file /home/u/%d report.txt for reading?"),
            ("en", "alt+n", "ANSWER no", None),
            ("ru", "Escape", "ANSWER no", None),
        ]
        for language, key, expected, text in runs:
            probe = Probe(env, "question", language)
            window, kind, modal, above, shown_text = probe.shown()
            check(kind == "question", f"{language}: message type {kind}")
            check(modal, f"{language}: not modal")
            check(above, f"{language}: not kept above")
            if text is not None:
                check(shown_text == text, f"{language}: shown text {shown_text!r}")
            focus(env, window)
            xdotool(env, "key", "--clearmodifiers", key)
            got = probe.answer()
            check(got == expected, f"{language} {key}: {got!r}")


        # The information box shows its text literally and answers false after OK.
        probe = Probe(env, "info", "50% done, %s and %d stay as written")
        window, kind, modal, above, shown_text = probe.shown()
        check(kind == "info", f"info: message type {kind}")
        check(shown_text == "50% done, %s and %d stay as written", f"info text {shown_text!r}")
        focus(env, window)
        xdotool(env, "key", "--clearmodifiers", "Return")
        check(probe.answer() == "ANSWER no", "info box did not answer false")
    finally:
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)
    if failures:
        return 1
    print("dialogs answered as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Native-messaging driver for end-to-end tests: starts a host, writes frames, reads frames and
joins chunk messages. Standard library only."""

import atexit
import json
import os
import pwd
import queue
import select
import shlex
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# A host a test runs as root serves root itself: a suite started with sudo would otherwise have every
# such host serve the user behind it, and keep out of the test's folders. A test that means sudo
# says so in its host's environment.
for _name in ("SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND"):
    os.environ.pop(_name, None)
# A host run as root reaches only below the home of the user it serves: the folder that holds the
# tests' work folders is the home of a test that names none of its own.
if os.geteuid() == 0 and os.environ.get("TANDRIL_TEST_WORKDIR"):
    os.makedirs(os.environ["TANDRIL_TEST_WORKDIR"], exist_ok=True)
    os.environ["HOME"] = os.environ["TANDRIL_TEST_WORKDIR"]

CHUNK_TYPE = 17
# The page's switch, in init's environment and in a request's context, that lets a call skip its question.
PERMISSION_CONTEXT = {"methodPermissionRequests": True}

# Runs a command with a fresh /tmp inside a private mount namespace (see that file).
PRIVATE_TMP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "private_tmp.py")


def frame(message):
    """One frame: 32-bit host-order length, then the UTF-8 JSON text (or the given bytes)."""
    if isinstance(message, (bytes, bytearray)):
        body = bytes(message)
    elif isinstance(message, str):
        body = message.encode("utf-8")
    else:
        body = json.dumps(message, ensure_ascii=False).encode("utf-8")
    return struct.pack("=I", len(body)) + body


class HostError(AssertionError):
    pass


class Host:
    """A running host. `argv` is the full command; by default one argument is added, as browsers do."""

    def __init__(self, argv, env=None, cwd=None, display=None, add_argument=True):
        if isinstance(argv, str):
            argv = [argv]
        argv = list(argv)
        if add_argument:
            argv.append("chrome-extension://testextension/")
        full_env = dict(os.environ if env is None else env)
        if display is not None:
            full_env["DISPLAY"] = display
        argv = served_home_as_account(argv, full_env)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, cwd=cwd)
        self._frames = queue.Queue()
        self._reader = threading.Thread(target=self._read_frames, daemon=True)
        self._reader.start()
        self._stderr = b""
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()
        self.last_text = None  # the joined text of the last message received

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            part = self.proc.stdout.read(n - len(data))
            if not part:
                return None
            data += part
        return data

    def _read_frames(self):
        while True:
            head = self._read_exact(4)
            if head is None:
                self._frames.put(None)
                return
            (length,) = struct.unpack("=I", head)
            body = self._read_exact(length) if length else b""
            if body is None:
                self._frames.put(HostError("truncated frame from host"))
                return
            self._frames.put(body)

    def _read_stderr(self):
        for line in self.proc.stderr:
            self._stderr += line

    # writing
    def send(self, message):
        self.send_raw(frame(message))

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send_announced(self, length, fill):
        """A frame head announcing `length` bytes, then that many bytes of `fill` in 8 MiB writes:
        a length too large to keep, which the host must read past to stay in step."""
        self.send_raw(struct.pack("=I", length))
        block = fill * (8 << 20)
        left = length
        while left:
            n = min(left, len(block))
            self.send_raw(block[:n])
            left -= n

    def close_input(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass

    # reading
    def recv_frame(self, timeout=60):
        """The next frame body as bytes; raises HostError on timeout or end of output."""
        try:
            item = self._frames.get(timeout=timeout)
        except queue.Empty:
            raise HostError("no frame within %ss" % timeout)
        if item is None:
            self._frames.put(None)
            raise HostError("host closed its output (exit %s, stderr %r)" % self._last_words())
        if isinstance(item, Exception):
            raise item
        return item

    def _last_words(self):
        """(exit status, the end of stderr) of a host whose output has closed. Its last words come on
        another pipe, read by another thread: once it has ended they are waited for, so an error
        quotes them instead of whatever had been read when the output closed."""
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            return None, self._stderr[-500:]
        self._stderr_reader.join(5)
        return self.proc.returncode, self._stderr[-500:]

    def recv(self, timeout=60, join_chunks=True):
        """The next message as a dict; chunk messages are joined into the message they carry."""
        body = self.recv_frame(timeout)
        message = json.loads(body.decode("utf-8"))
        self.last_text = body
        if not join_chunks or message.get("type") != CHUNK_TYPE:
            return message
        self.chunks = [message]
        parts = [message["chunk"]]
        count = message["count"]
        expected = 2
        while len(parts) < count:
            nxt = json.loads(self.recv_frame(timeout).decode("utf-8"))
            if nxt.get("type") != CHUNK_TYPE or nxt.get("num") != expected or nxt.get("count") != count:
                raise HostError("chunk out of order: %r" % {k: v for k, v in nxt.items() if k != "chunk"})
            self.chunks.append(nxt)
            parts.append(nxt["chunk"])
            expected += 1
        text = "".join(parts)
        self.last_text = text.encode("utf-8")
        return json.loads(text)

    def expect_silence(self, timeout=0.5):
        """Fails if the host writes anything within `timeout` seconds."""
        try:
            item = self._frames.get(timeout=timeout)
        except queue.Empty:
            return
        if item is None:
            self._frames.put(None)
            return
        raise HostError("unexpected frame: %r" % (item[:300],))

    def request(self, message, timeout=60):
        self.send(message)
        return self.recv(timeout)

    def wait(self, timeout=120):
        """Closes the input and returns the exit code."""
        self.close_input()
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise HostError("host did not exit within %ss" % timeout)

    def stderr(self):
        return self._stderr

    def stderr_at_exit(self, timeout=120):
        """Closes the input, waits for the host to end and returns all it wrote on standard error."""
        self.wait(timeout)
        self._stderr_reader.join(timeout)
        return self._stderr

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except Exception:
                pass
        return False


# How long a test waits for a dialog, or a text in it, to appear: a question shows in a second on
# an idle machine, and may take tens of seconds on one busy with parallel builds and tests. Only a
# failure waits this long.
DIALOG_WAIT = 90


class Xvfb:
    """A private X server on a display number the server picks itself (safe in parallel)."""

    def __init__(self, screen="1280x1024x24"):
        self.screen = screen
        self.proc = None
        self.display = None

    def __enter__(self):
        rfd, wfd = os.pipe()
        # No key repeats: on a busy machine a key's release can come late enough for the server to
        # repeat it, and a typed path would arrive with a letter doubled.
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-nolisten", "tcp", "-r", "-ardelay", "60000",
                                      "-screen", "0", self.screen],
                                     pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(wfd)
        data = b""
        deadline = time.time() + 30
        while not data.endswith(b"\n"):
            ready, _, _ = select.select([rfd], [], [], max(0.1, deadline - time.time()))
            if not ready:
                if time.time() > deadline or self.proc.poll() is not None:
                    os.close(rfd)
                    self.proc.kill()
                    raise HostError("Xvfb did not start")
                continue
            part = os.read(rfd, 64)
            if not part:
                break
            data += part
        os.close(rfd)
        self.display = ":" + data.decode().strip()
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return False


def answered_call(test, call, answer, timeout, what="question"):
    """call()'s result, with call() run on a thread of its own while answer() answers the question
    it raises on the display; the question must have closed within `timeout` seconds."""
    box = {}
    t = threading.Thread(target=lambda: box.update(result=call()), daemon=True)
    t.start()
    answer()
    t.join(timeout)
    test.assertFalse(t.is_alive(), "the %s did not close" % what)
    return box["result"]


def answer_window(test, display, window_class, keys, timeout=DIALOG_WAIT):
    """Waits for a visible window of `window_class` on `display`, gives it the focus and presses
    `keys` there; the test fails when none appears within `timeout` seconds."""
    env = dict(os.environ, DISPLAY=display)

    def xdotool(*args):
        return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30)

    deadline = time.monotonic() + timeout
    wid = None
    while time.monotonic() < deadline and not wid:
        found = xdotool("search", "--onlyvisible", "--class", window_class).stdout.split()
        wid = found[-1] if found else None
        time.sleep(0.1)
    test.assertIsNotNone(wid, "no question appeared")
    xdotool("windowfocus", "--sync", wid)
    time.sleep(0.3)
    xdotool("key", "--clearmodifiers", "--window", wid, keys)


REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def paths_in_use(extra=()):
    """The absolute paths a test still reaches after it covers a folder: the clone, the current
    folder, the interpreter, every absolute path in the environment, and `extra`."""
    found = [REPO, os.getcwd(), sys.executable]
    found += [p for p in extra if isinstance(p, str)]
    for value in os.environ.values():
        found += value.split(os.pathsep)
    return [p for p in found if p.startswith("/")]


def tops_below(folder, paths):
    """The folders just below `folder` on the way to each of `paths` (after links are resolved):
    what must be bound back when `folder` is covered, so that a clone, a build or a work folder
    that happens to lie inside it stays where it was."""
    base = os.path.realpath(folder).rstrip("/") + "/"
    tops = set()
    for p in paths:
        real = os.path.realpath(p)
        if real.startswith(base):
            first = real[len(base):].split("/", 1)[0]
            if first and os.path.isdir(base + first):
                tops.add(first)
    return sorted(tops)


# The exit status of a test program that ran nothing because this machine or account lacks what it
# needs; every CTest test counts it as skipped (tandril_test_environment.cmake), not failed.
SKIPPED = 77
NEEDS_ROOT_NAMESPACE = "needs root for a private mount namespace"
NEEDS_ROOT_USER = "needs root to run a host as another user"


def require_root(why):
    """Skips the calling test, saying `why`, when it does not run as root."""
    if os.geteuid() != 0:
        raise unittest.SkipTest(why)


def main(**kwargs):
    """unittest.main for the test programs CTest runs: exits with SKIPPED (after the reasons) when every
    test it ran was skipped, so CTest reports the test skipped instead of passed or failed."""
    program = unittest.main(exit=False, **kwargs)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        reasons = sorted({reason for _, reason in result.skipped})
        print("skipped: " + "; ".join(reasons), file=sys.stderr)
        sys.exit(SKIPPED)
    sys.exit(0)


def private_namespace(command, binds=()):
    """The argv that runs `command` in a private mount namespace, after binding each (source, target)
    pair of `binds` in it, in order. Only root may make one: elsewhere the calling test is skipped. What the test and the command still need inside a covered
    target (the clone and its build in the user's home folder, say) is bound back at its own path,
    reached through a descriptor of the target opened before it was covered (mount must not turn
    that descriptor's path back into the covered name)."""
    require_root(NEEDS_ROOT_NAMESPACE)
    script = ""
    args = []
    for source, target in binds:
        tops = tops_below(target, paths_in_use(list(command) + [source])) if os.path.isdir(target) else []
        if tops:
            script += 'exec 3<"$2" && mount --bind "$1" "$2" && '
            for top in tops:
                q = shlex.quote(top)
                script += 'mkdir -p "$2"/%s && mount --no-canonicalize --rbind /proc/self/fd/3/%s "$2"/%s && ' % (q, q, q)
            script += 'exec 3<&- && '
        else:
            script += 'mount --bind "$1" "$2" && '
        script += 'shift 2 && '
        args += [source, target]
    script += 'exec "$@"'
    return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c", script, "sh"] + args + list(command)


LIBRARY_DIRS = "TANDRIL_LIBRARY_DIRS"


def library_dirs(*folders):
    """An environment whose library setting lists `folders` besides the folders every test runs
    with (the stand-ins'): for a host that loads libraries a test put in a folder of its own."""
    listed = [f for f in os.environ.get(LIBRARY_DIRS, "").split(":") if f]
    return {LIBRARY_DIRS: ":".join(listed + list(folders))}


_ACCOUNT_LISTS = {}


def served_home_as_account(argv, env):
    """A host run as root serves the home the account database gives root, never $HOME: a test's
    host run as root gets, in a private mount namespace of its own, a list of accounts whose root
    account has the test's home (its HOME) as its home. Other hosts run as they are."""
    home = (os.environ if env is None else env).get("HOME", "")
    if os.geteuid() != 0 or not home.startswith("/") or not os.path.isdir(home):
        return argv
    if home not in _ACCOUNT_LISTS:
        with open("/etc/passwd") as f:
            lines = f.readlines()
        fd, path = tempfile.mkstemp(prefix="tandril-passwd-", dir="/tmp")
        with os.fdopen(fd, "w") as f:
            for line in lines:
                fields = line.rstrip("\n").split(":")
                if len(fields) >= 7 and fields[2] == "0":
                    fields[5] = home
                    line = ":".join(fields) + "\n"
                f.write(line)
        os.chmod(path, 0o644)
        _ACCOUNT_LISTS[home] = path
    # The host's loader settings are the test's to try on the host alone: mount runs without them.
    return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
            'LD_LIBRARY_PATH= LD_PRELOAD= LD_AUDIT= mount --bind "$1" /etc/passwd && shift && exec "$@"', "sh",
            _ACCOUNT_LISTS[home]] + list(argv)


@atexit.register
def _remove_account_lists():
    for path in _ACCOUNT_LISTS.values():
        try:
            os.unlink(path)
        except OSError:
            pass


_FOLDERS_OF_THEIR_OWN = {}


def _folder_of_its_own(kind, uid):
    """A folder of this test process's own (`kind`: "home" for the one that stands for the home of
    `uid`'s account, "lists" for the lists of accounts naming it), made once, `uid`'s, 0700, removed
    when the process ends."""
    if (kind, uid) not in _FOLDERS_OF_THEIR_OWN:
        folder = tempfile.mkdtemp(prefix="tandril-%s-%d-" % (kind, uid), dir="/tmp")
        os.chown(folder, uid, uid)
        _FOLDERS_OF_THEIR_OWN[(kind, uid)] = folder
    return _FOLDERS_OF_THEIR_OWN[(kind, uid)]


@atexit.register
def _remove_folders_of_their_own():
    for folder in _FOLDERS_OF_THEIR_OWN.values():
        subprocess.run(["rm", "-rf", folder], check=False)


# In a private mount namespace: the list of accounts as it stands there (a test may have bound one
# of its own) with the home of the account $1 moved from the folder $2 to the folder $3, written to
# a new file in $4 and bound over /etc/passwd; then the rest of the arguments run.
_MOVED_HOME = (
    'list=$(mktemp "$4/passwd.XXXXXX") && chmod 644 "$list" && '
    'awk -F: -v OFS=: -v uid="$1" -v real="$2" -v own="$3" \'$3 == uid && $6 == real { $6 = own } { print }\' '
    '/etc/passwd >"$list" && LD_LIBRARY_PATH= LD_PRELOAD= LD_AUDIT= mount --bind "$list" /etc/passwd && '
    'shift 4 && exec "$@"')


def as_user(uid, command):
    """`command` run as the ordinary user `uid` (with no other groups), as a browser runs a host. Only
    root may: elsewhere the calling test is skipped. The hosts find their user's home in the list of
    accounts, never in HOME: where that account's home is the machine's own, a folder of the test's
    own takes its place in a private mount namespace, so what they keep there (a server profile, a
    toolkit's caches) never lands in the real home."""
    require_root(NEEDS_ROOT_USER)
    setpriv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--"] + list(command)
    try:
        real = pwd.getpwuid(uid).pw_dir
    except KeyError:
        return setpriv
    return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c", _MOVED_HOME, "sh", str(uid), real,
            _folder_of_its_own("home", uid), _folder_of_its_own("lists", 0)] + setpriv


def library_folder_names(test, work):
    """A library folder for `test` to list, in `work`, and other names of it: sets `test.libs` (with
    a folder `below` and a library `real.so` in it), `test.later` (listed, not made yet, nor its
    folder) and `test.absent` (listed, not made yet, in a folder that is there); makes the links
    `to-libs` and `to-below` and the hard link `hard.so` to `real.so` in `work`. Returns the
    environment that lists the three."""
    test.libs = os.path.join(work, "libs")
    os.makedirs(os.path.join(test.libs, "below"))
    with open(os.path.join(test.libs, "real.so"), "wb") as f:
        f.write(b"\x7fELF real")
    test.later = os.path.join(work, "later", "libs")
    test.absent = os.path.join(work, "absent-libs")
    os.symlink(test.libs, os.path.join(work, "to-libs"))
    os.symlink(os.path.join(test.libs, "below"), os.path.join(work, "to-below"))
    os.link(os.path.join(test.libs, "real.so"), os.path.join(work, "hard.so"))
    return library_dirs(test.libs, test.later, test.absent)


def tree_state(folder):
    """Every name below `folder` with the content of each regular file: equal before and after
    when nothing in it was made, removed or changed."""
    out = []
    for root, dirs, files in os.walk(folder):
        for name in sorted(dirs + files):
            path = os.path.join(root, name)
            with_content = b""
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    with_content = f.read()
            out.append((os.path.relpath(path, folder), with_content))
    return sorted(out)


def workdir(prefix):
    """A fresh private folder for one test, under TANDRIL_TEST_WORKDIR when it is set."""
    base = os.environ.get("TANDRIL_TEST_WORKDIR")
    if base:
        os.makedirs(base, exist_ok=True)
    return tempfile.mkdtemp(prefix=prefix, dir=base)


class CallChecks:
    """Mixed into a larkspur test case whose call(h, method, params, **kw) sends one request and
    returns the reply: the reply checked for a value or for an error, and the session started."""

    def start_root(self, h, url, lang, session="session-1", version=80320, context=True):
        """init (with the permission switch when `context`), the root object, its connection (sent
        as this case's call sends it)."""
        init = {"type": 0}
        if context:
            init["environment"] = dict(PERMISSION_CONTEXT)
        self.assertEqual(h.request(init)["type"], 1)
        self.assertEqual(h.request({"type": 4, "create": "MainCls", "query_id": 1})["type"], 5)
        reply = self.call(h, "setConnection", [url, lang, "", session, version])
        self.assertEqual(reply["type"], 3, reply)

    def ret(self, h, method, params, **kw):
        reply = self.call(h, method, params, **kw)
        self.assertEqual(reply["type"], 3, reply)
        return reply["retVal"]

    def error(self, h, method, params, **kw):
        reply = self.call(h, method, params, **kw)
        self.assertEqual(reply["type"], 11, reply)
        return reply


class DisplayTestCase(unittest.TestCase):
    """Tests that share one Xvfb display per class; each test gets a work folder with its own home
    folder (`home`) and an environment naming the display (`xenv`)."""

    work_prefix = "test-"

    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.__exit__(None, None, None)

    def setUp(self):
        # The work folder lies in the test's home: a host run as root reaches only below the home
        # of the user it serves (and the temporary folders), as the user's own files do.
        self.home = workdir(self.work_prefix)
        self.work = os.path.join(self.home, "work")
        # Private as a fresh temporary folder is, and reached through the home by another user
        # (uid 1000) once a test opens it.
        os.makedirs(self.work, mode=0o700)
        os.chmod(self.home, 0o711)
        self.xenv = dict(os.environ, DISPLAY=self.xvfb.display)
        # Dialogs answered already: one can stay mapped until the host's next dialog runs the
        # toolkit's loop again, and must not be taken for that one.
        self.answered_windows = set()

    def host_env(self):
        """A host's environment: the C locale, GTK on X11 without the accessibility bridge, this
        test's own home, runtime and temporary folders."""
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(os.environ, LANG="C", LC_ALL="C", NO_AT_BRIDGE="1", GDK_BACKEND="x11", HOME=self.home,
                   XDG_RUNTIME_DIR=runtime, TMPDIR=self.work)
        env.pop("LANGUAGE", None)
        # Never the developer's own session bus (a bus of the test's own, tests/lib/a11y_session.sh,
        # is kept): what a host's toolkit starts there (dconf-service for a chooser's settings) would
        # outlive the test. Without one, the toolkit starts a bus for the test's own display, which
        # ends with it.
        if not os.environ.get("TANDRIL_TEST_SESSION_BUS"):
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return env

    def xdotool(self, *args):
        """xdotool on the display; its output."""
        return subprocess.run(["xdotool", *args], env=self.xenv, check=True, timeout=30, capture_output=True,
                              text=True).stdout

    def visible_windows(self, *search):
        """The visible windows `xdotool search` finds with these arguments (none is no error)."""
        return subprocess.run(["xdotool", "search", "--onlyvisible", *search], env=self.xenv,
                              capture_output=True, text=True, timeout=30).stdout.split()

    def wait_window(self, *search, skip=(), timeout=DIALOG_WAIT):
        """The last visible window found with these search arguments that is not in `skip`, waiting
        until there is one."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = [w for w in self.visible_windows(*search) if w not in skip]
            if found:
                return found[-1]
            time.sleep(0.1)
        self.fail("no dialog appeared within %d s (searched %s; windows on the display: %s)"
                  % (timeout, " ".join(search), self.visible_windows("--name", ".") or "none"))

    def type_keys(self, keys, pause, delay=20):
        """Presses the keys in turn, `pause` seconds after each; "type:TEXT" types a text, `delay`
        milliseconds a character."""
        for key in keys:
            if key.startswith("type:"):
                self.xdotool("type", "--delay", str(delay), key[5:])
            else:
                self.xdotool("key", "--clearmodifiers", key)
            time.sleep(pause)

    def press_found(self, find, *keys, attempts=5):
        """Presses keys in the window `find()` returns, finding it again when they cannot be given:
        a dialog that has just appeared may still be replacing its first window."""
        for attempt in range(attempts):
            window = self.focus_window(find)
            time.sleep(0.3)
            done = subprocess.run(["xdotool", "key", "--clearmodifiers", "--window", window, *keys], env=self.xenv,
                                  capture_output=True, text=True, timeout=30)
            if done.returncode == 0:
                return window
            time.sleep(0.5)
        self.fail("the keys could not be pressed in the dialog: " + done.stderr.strip())

    def focus_window(self, find, attempts=5):
        """Gives the keyboard focus to the window `find()` returns, finding it again when the focus
        cannot be given: a dialog that has just appeared may still be replacing its first window."""
        for attempt in range(attempts):
            window = find()
            done = subprocess.run(["xdotool", "windowfocus", "--sync", window], env=self.xenv,
                                  capture_output=True, text=True, timeout=30)
            if done.returncode == 0:
                return window
            time.sleep(0.5)
        self.fail("the dialog could not be focused: " + done.stderr.strip())

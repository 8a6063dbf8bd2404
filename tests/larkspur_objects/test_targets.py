"""One reading of a page's path for every method that takes one: each spelling a page may send is
either refused before any question, or read into the path the real question (read through the
accessibility bus) shows, and everything that changed after Yes lies at that path. The methods
come from the host itself (the methods a created root object lists): a method it lists that this
file does not know fails the test."""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from objects_lib import ObjectsCase, cpu_seconds  # noqa: E402

EN_URL = "https://srv.example/app/en_US/"

def listed_methods(reply):
    """The "methods" a create reply describes, wherever the reply holds them."""
    if isinstance(reply, dict):
        if isinstance(reply.get("methods"), list):
            return set(reply["methods"])
        for value in reply.values():
            found = listed_methods(value)
            if found:
                return found
    if isinstance(reply, list):
        for value in reply:
            found = listed_methods(value)
            if found:
                return found
    return set()


# How each root method that takes a page path is called with a spelled target, and which of its
# parameters are page paths. Every other method of the table takes none.
NO_PATH = {"setConnection", "lastErrorType", "putFilesChoose", "getFilesChoose", "chooseFiles", "openFileChoose",
           "saveDocumentChoose", "freeUserPermission", "getFilesChooseEx", "tempFilesDir", "appDataDir",
           "documentsDir", "abortOperations", "isAbsolute"}
QUESTIONS = {
    "createDirectory": r"Create directory (.*)\?",
    "copyFile": r"Copy file .* to (.*)\?",
    "moveFile": r"Move/rename file .* to (.*)\?",
    "deleteFiles": r"Delete files? (.*)\?",
    "findFiles": r"Do you want to search for files (.*)/\*\?",
    "runApp": r"The application \(or file\) (.*) is being started",
    "putFiles": r"Send file (.*) to server\?",
    "putFilesFind": r"Send file (.*)/only\.txt to server\?",
    "openTextDocument": r"Send file (.*) to server\?",
    "getFiles": r"Get file (.*)/got\.bin from server\?",
    "saveDocument": r"Save file (.*)\?",
}
# Asked nothing: read, and the reply names the target.
UNASKED = {"getStat", "createFileRef", "putFiles2", "requestUserPermission"}


class Refused:
    """A spelling refused as a protected place before anything is asked: the whole error text."""

    def __init__(self, place, path):
        self.text = "%s is a protected place, which no page reads, writes, moves, deletes or lists: %s" % (place, path)


def snapshot(root, skip):
    """Every entry below root but skip (the runtime folder the toolkit writes in): its kind, identity and,
    for a file, its content stamp (links not followed; a folder changes by its entries)."""
    out = {}
    for folder, names, files in os.walk(root):
        names[:] = [n for n in names if os.path.join(folder, n) != skip]
        for name in names + files:
            p = os.path.join(folder, name)
            st = os.lstat(p)
            stamp = () if stat.S_ISDIR(st.st_mode) else (st.st_size, st.st_mtime_ns)
            out[p] = (st.st_mode, st.st_ino) + stamp
    return out


def changed(before, after):
    return {p for p in set(before) | set(after) if before.get(p) != after.get(p)}


class Objects_targets(ObjectsCase):
    """Reads of each spelling by each method, answered Yes through the real dialog."""

    def setUp(self):
        super().setUp()
        self.w = os.path.realpath(self.work)
        # The work folder lies in the home (a host run as root reaches nothing outside it).
        self.home = os.path.realpath(self.home)

    def fixture(self, base):
        """base/deep/inner, base/lnk -> deep/inner, base/keys/secret.txt, base/keys-link -> keys,
        base/src.txt, base/prog (records how it was started)."""
        os.makedirs(os.path.join(base, "deep", "inner"))
        os.makedirs(os.path.join(base, "keys"))
        with open(os.path.join(base, "keys", "secret.txt"), "w") as f:
            f.write("secret")
        os.symlink(os.path.join(base, "deep", "inner"), os.path.join(base, "lnk"))
        os.symlink(os.path.join(base, "keys"), os.path.join(base, "keys-link"))
        with open(os.path.join(base, "src.txt"), "w") as f:
            f.write("source")

    def spellings(self, base, name):
        """(spelling, the path it reads as, None when it must be refused as empty or relative, or
        Refused when it names a place of the kernel's own, whose links lead out of it)."""
        rows = [
            # The host's start folder, its root and its own descriptors, by the kernel's links.
            ("/proc/self/cwd/" + os.path.basename(base) + "/" + name,
             Refused("/proc", "/proc/self/cwd/" + os.path.basename(base) + "/" + name)),
            ("/proc/self/root" + base + "/" + name, Refused("/proc", "/proc/self/root" + base + "/" + name)),
            ("\\proc\\self\\fd\\0", Refused("/proc", "/proc/self/fd/0")),
            (base + "/../" * base.count("/") + "dev/fd/0", Refused("/dev", "/dev/fd/0")),
            ("/dev/stdin", Refused("/dev", "/dev/stdin")),
            (base + "\\sub\\..\\" + name, os.path.join(base, name)),
            ("//" + base.lstrip("/") + "/sub/../" + name, os.path.join(base, name)),
            (base + "/lnk/../" + name, os.path.join(base, name)),  # the kernel would give deep/NAME
            ("~/%s/%s/../%s/%s" % (os.path.relpath(os.path.dirname(base), self.home), os.path.basename(base),
                                   os.path.basename(base), name), os.path.join(base, name)),
            (base + "/" + name + "/.", os.path.join(base, name)),
            ("", None),
            (".", None),
            (name, None),
            (os.path.basename(base) + "/" + name + "/..", None),
        ]
        return rows

    def prepare(self, method, target):
        """What must be there for the method to act on target; the params for a spelling."""
        base = os.path.dirname(target)
        if method in ("deleteFiles", "findFiles", "putFilesFind", "getStat"):
            os.makedirs(target, exist_ok=True)
            with open(os.path.join(target, "only.txt"), "w") as f:
                f.write("x")
        elif method in ("runApp", "putFiles", "openTextDocument"):
            with open(target, "w") as f:
                f.write("#!/usr/bin/python3\nimport sys\nopen(%r, 'w').write(sys.argv[0])\n"
                        % os.path.join(self.w, "ran.txt"))
            os.chmod(target, 0o755)
        return {
            "createDirectory": lambda p: [p],
            "copyFile": lambda p: [os.path.join(base, "src.txt"), p],
            "moveFile": lambda p: [os.path.join(base, "src.txt"), p],
            "deleteFiles": lambda p: [p, ""],
            "findFiles": lambda p: [p, "*", False],
            "runApp": lambda p: [p, "", True],
            "putFiles": lambda p: [p, "", 1],
            "putFilesFind": lambda p: [p, "", 1],
            "openTextDocument": lambda p: [p, "", "", "", ""],
            "getFiles": lambda p: ["got.bin\bloc", p],
            "saveDocument": lambda p: ["txt", p, "data"],
            "getStat": lambda p: [p],
            "createFileRef": lambda p: [p],
        }[method]

    def test_every_method_reads_every_spelling_one_way(self):
        h = self.host(extra_env={"NO_AT_BRIDGE": "0", "HOME": self.home})
        self.start(h, url=EN_URL)
        methods = listed_methods(h.request({"type": 4, "create": "MainCls", "query_id": 2}))
        self.assertIn("copyFile", methods)
        unknown = methods - NO_PATH - set(QUESTIONS) - UNASKED
        self.assertFalse(unknown, "methods the host lists that this test does not know")
        for method in sorted(set(QUESTIONS) | {"getStat", "createFileRef"}):
            base = os.path.join(self.w, method)
            self.fixture(base)
            for spelling, reads in self.spellings(base, "t%d" % len(method)):
                if method == "putFiles" and spelling == "":
                    continue  # an empty list names no file: nothing is sent
                with self.subTest(method=method, spelling=spelling):
                    self.one(h, method, spelling, reads, base)

    def one(self, h, method, spelling, reads, base):
        if reads is None or isinstance(reads, Refused):
            params = self.prepare(method, os.path.join(base, "unused"))(spelling)
            err = self.error(h, method, params, timeout=20)
            if reads is None:
                self.assertRegex(err["error_descr"], r"is (empty|relative)|not defined")
            else:
                self.assertEqual(err["error_descr"], reads.text)
            return
        if os.path.lexists(reads):
            if os.path.isdir(reads) and not os.path.islink(reads):
                shutil.rmtree(reads)
            else:
                os.unlink(reads)
        if os.path.exists(os.path.join(base, "src.txt")) is False:
            with open(os.path.join(base, "src.txt"), "w") as f:
                f.write("source")
        params = self.prepare(method, reads)(spelling)
        before = snapshot(self.w, os.path.join(self.w, "runtime"))
        if method in ("saveDocument", "copyFile") and spelling.endswith("/."):
            # A name read as a folder leaves no file to write: refused, naming it so, with a
            # trailing '/' as with "/.".
            for folder_spelling in (spelling, spelling[:-1]):
                err = self.error(h, method, self.prepare(method, reads)(folder_spelling), timeout=20)
                self.assertEqual(err["error_descr"], 'Not a file name: "%s/" names a folder' % reads)
            self.assertFalse(changed(before, snapshot(self.w, os.path.join(self.w, "runtime"))))
            return
        if method in ("getStat", "createFileRef"):
            reply = self.call(h, method, params, timeout=20)
            self.assertEqual(reply["type"], 3, reply)
            self.assertIn(reads, str(reply["retVal"]))
            self.assertFalse(changed(before, snapshot(self.w, os.path.join(self.w, "runtime"))))
            return
        h.send(self.message(method, params))
        question = self.dialog_text(h, "?" if method != "runApp" else "started")
        shown = re.search(QUESTIONS[method], question)
        self.assertIsNotNone(shown, question)
        self.assertEqual(shown.group(1), reads, question)
        # The transfers' questions are answered No: the server is not this test's business.
        yes = method not in ("putFiles", "putFilesFind", "openTextDocument", "getFiles", "saveDocument")
        self.press(h, "alt+y" if yes else "alt+n")
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 3, reply)
        after = snapshot(self.w, os.path.join(self.w, "runtime"))
        moved_from = {os.path.join(base, "src.txt")} if method == "moveFile" else set()
        ran = {os.path.join(self.w, "ran.txt")} if method == "runApp" else set()
        for p in changed(before, after) - moved_from - ran:
            self.assertTrue(p == reads or p.startswith(reads + "/"), "%s changed; the question named %s" % (p, reads))
        if yes and method != "findFiles":
            self.assertTrue(changed(before, after), "Yes changed nothing")
        if method == "findFiles":
            self.assertEqual(reply["retVal"], os.path.join(reads, "only.txt"))
        if method == "runApp":
            with open(os.path.join(self.w, "ran.txt")) as f:
                self.assertEqual(f.read(), reads)


class Objects_target_grants(ObjectsCase):
    """A grant's line shows the target its method then acts on, and the method's target, however
    spelled, takes it; a folder swapped while a question is open is not what the Yes reaches."""

    def setUp(self):
        super().setUp()
        self.w = os.path.realpath(self.work)

    def test_each_grant_type_shows_and_matches_the_target(self):
        w = self.w
        for name in ("src.txt", "d3", "s100", "m6.txt"):
            with open(os.path.join(w, name), "w") as f:
                f.write(name)
        os.makedirs(os.path.join(w, "f4"))
        with open(os.path.join(w, "f4", "in.txt"), "w") as f:
            f.write("in")
        prog = os.path.join(w, "prog")
        with open(prog, "w") as f:
            f.write("#!/bin/sh\nexit 5\n")
        os.chmod(prog, 0o755)
        spelled = lambda name: w + "\\sub\\..\\" + name  # noqa: E731
        # (grant record, its line, the call that then needs no question, what it did)
        rows = [
            ("7\b" + spelled("g7"), " - Create directory %s/g7;" % w,
             ("createDirectory", [w + "/g7"]), lambda r: self.assertTrue(os.path.isdir(os.path.join(w, "g7")))),
            ("5\b" + spelled("src.txt") + "\b" + w + "/x/../c5", " - Copy file %s/src.txt to %s/c5;" % (w, w),
             ("copyFile", [w + "/src.txt", w + "/c5"]),
             lambda r: self.assertTrue(os.path.isfile(os.path.join(w, "c5")))),
            ("6\b" + spelled("m6.txt") + "\b//" + w.lstrip("/") + "/m6b", " - Move/rename file %s/m6.txt to %s/m6b;" % (w, w),
             ("moveFile", [w + "/m6.txt", w + "/m6b"]),
             lambda r: self.assertTrue(os.path.isfile(os.path.join(w, "m6b")))),
            ("3\b" + spelled("d3") + "\b", " - Delete file %s/d3;" % w, ("deleteFiles", [w + "/d3", ""]),
             lambda r: self.assertFalse(os.path.lexists(os.path.join(w, "d3")))),
            ("4\b" + spelled("f4") + "\b*", " - Search for files %s/f4/*;" % w, ("findFiles", [w + "/f4", "*", False]),
             lambda r: self.assertEqual(r, os.path.join(w, "f4", "in.txt"))),
            ("2\b" + spelled("prog"), " - Run application or open the file %s;" % prog, ("runApp", [prog, "", True]),
             lambda r: self.assertEqual(r, 5 << 8)),
            ("0\b" + spelled("up.txt"), " - Send file %s/up.txt to server;" % w, None, None),
            ("1\bsub\\..\\..\\got.bin\b" + spelled("dl"), " - Get file %s/got.bin from server;" % w, None, None),
            ("100\b" + spelled("s100") + "\b1", " - Open file %s/s100 for reading." % w, None, None),
        ]
        h = self.host(extra_env={"NO_AT_BRIDGE": "0"})
        self.start(h, url=EN_URL)
        for record, line, call, done in rows:
            with self.subTest(record=record):
                h.send(self.message("requestUserPermission", [record]))
                lines = self.dialog_text(h, "Allow").split("\n")
                self.assertEqual(lines[1:], [line])
                self.press(h, "alt+y")
                self.assertIs(h.recv(timeout=60)["retVal"], True)
                if call:
                    done(self.no_dialog_call(h, *call))
        # The stream's grant is taken by the file's target, spelled another way.
        reply = h.request({"type": 4, "create": "FileStream", "query_id": 3, "params": [0, w + "/x/../s100", 2, 1, 0]},
                          timeout=20)
        self.assertEqual(reply["type"], 5, reply)
        # A grant naming no folder to be in refuses the whole request before asking.
        for record in ("3\b.\b", "4\b\b*", "5\b%s/src.txt\bcopy.txt" % w):
            err = self.error(h, "requestUserPermission", [record], timeout=20)
            self.assertRegex(err["error_descr"], "is (empty|relative)")
        self.assertEqual(h.wait(), 0)

    def test_a_folder_swapped_while_asked_is_not_what_yes_reaches(self):
        w = self.w
        for tree in ("a/old", "other/old", "f", "secret"):
            os.makedirs(os.path.join(w, tree))
        for path in ("a/old/draft.txt", "other/old/thesis.txt", "f/listed.txt", "secret/id_key"):
            with open(os.path.join(w, path), "w") as f:
                f.write(path)
        h = self.host(extra_env={"NO_AT_BRIDGE": "0"})
        self.start(h, url=EN_URL)
        # (call, its question, the folder swapped for a link, the link's target)
        for method, params, question, swapped, target in [
            ("deleteFiles", [w + "/a/old", ""], "Delete files %s/a/old?" % w, "a", "other"),
            ("findFiles", [w + "/f", "*", False], "Do you want to search for files %s/f/*?" % w, "f", "secret"),
        ]:
            with self.subTest(method=method):
                h.send(self.message(method, params))
                self.assertEqual(self.dialog_text(h, "?"), question)
                os.rename(os.path.join(w, swapped), os.path.join(w, swapped + "-moved"))
                os.symlink(os.path.join(w, target), os.path.join(w, swapped))
                self.press(h, "alt+y")
                reply = h.recv(timeout=60)
                self.assertEqual(reply["type"], 3, reply)
                if method == "deleteFiles":
                    self.assertEqual(read(os.path.join(w, "other/old/thesis.txt")), "other/old/thesis.txt")
                    self.assertFalse(os.path.exists(os.path.join(w, "a-moved/old")))
                else:
                    self.assertEqual(reply["retVal"], os.path.join(w, "f", "listed.txt"))
        self.assertEqual(h.wait(), 0)


class Objects_target_depth(ObjectsCase):
    """Making missing folders costs linearly in depth: each folder made below a judged one is
    judged by its own entry (2,000 deep took 11.6 s of the host's CPU when each was judged up to
    the root)."""

    CPU_BOUND = 2  # seconds of the host's CPU time, generous: the linear walk takes a tenth of one


    def test_two_thousand_folders_deep(self):
        # A short folder of the host's reach: the test's work folder may lie deep enough in a build
        # folder that no path 2,000 folders below it fits.
        top = tempfile.mkdtemp(prefix="deep-", dir="/tmp")
        self.addCleanup(subprocess.run, ["rm", "-rf", "--one-file-system", top], check=False)
        base = os.path.join(os.path.realpath(top), "deep")
        path = base + "/x" * 2000
        self.assertLess(len(path), 4095)
        h = self.host()
        self.start(h, context=True)
        before = cpu_seconds(h.proc.pid)
        self.no_dialog_call(h, "createDirectory", [path], context=True)
        self.assertLess(cpu_seconds(h.proc.pid) - before, self.CPU_BOUND)
        self.assertTrue(os.path.isdir(path))
        self.assertEqual(h.wait(), 0)


def read(path):
    with open(path) as f:
        return f.read()


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The judges every host shares (the loader's judge and its bare layer, the code-folder list, the
protected places, folder walks and identities, ELF reading, library loading, the output writer and
a host's start) are one part, in hostcore/judges/: no source elsewhere declares their namespaces,
and each of their files opens with the one line that says its role."""
import os
import re
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
JUDGES = os.path.join(ROOT, "hostcore", "judges")
NAMESPACES = re.compile(r"^\s*namespace\s+(loader|bare)\b", re.M)
SOURCE_ENDINGS = (".h", ".cpp", ".c", ".cmake")


def sources(top, skip=()):
    for folder, subfolders, files in os.walk(top):
        subfolders[:] = [s for s in subfolders
                         if not s.startswith(".") and os.path.join(folder, s) not in skip
                         and not os.path.exists(os.path.join(folder, s, "CMakeCache.txt"))]
        for name in files:
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.join(folder, name)


def role_line(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline().rstrip("\n")
    mark = "#" if path.endswith(".cmake") else "//"
    return first if first.startswith(mark + " ") and len(first) > len(mark) + 10 else None


class JudgesFolder(unittest.TestCase):
    maxDiff = None

    def test_each_file_opens_with_its_role(self):
        own = [p for p in sources(JUDGES) if os.sep + "tests" + os.sep not in p]
        self.assertIn(os.path.join(JUDGES, "loader_judge.cpp"), own)
        self.assertEqual([os.path.relpath(p, ROOT) for p in own if not role_line(p)], [])

    def test_no_judge_namespace_outside_the_folder(self):
        outside = []
        for path in sources(ROOT, skip={JUDGES, os.path.join(ROOT, "tests")}):
            with open(path, encoding="utf-8", errors="replace") as f:
                if NAMESPACES.search(f.read()):
                    outside.append(os.path.relpath(path, ROOT))
        self.assertEqual(outside, [])


if __name__ == "__main__":
    sys.exit(unittest.main())

#!/usr/bin/env python3
"""Product code is compiled against the contracts in include/, never against a stand-in: no
source outside standins/ and the test folders may have a standins/ folder on its include path."""
import json
import os
import shlex
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("TANDRIL_BUILD_DIR", os.path.join(ROOT, "build"))
STANDINS = os.path.join(ROOT, "standins") + os.sep


def is_test_or_standin(source):
    rel = os.path.relpath(source, ROOT).split(os.sep)
    return rel[0] in ("standins", "tests", "bench") or "tests" in rel[:-1]


def include_dirs(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    dirs, i = [], 0
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-iquote", "-idirafter") and i + 1 < len(args):
            dirs.append(args[i + 1]); i += 2; continue
        for flag in ("-I", "-isystem", "-iquote", "-idirafter"):
            if a.startswith(flag) and len(a) > len(flag):
                dirs.append(a[len(flag):]); break
        i += 1
    return [os.path.normpath(os.path.join(entry["directory"], d)) for d in dirs]


class IncludePaths(unittest.TestCase):
    def test_product_sources_see_no_standin_folder(self):
        path = os.path.join(BUILD, "compile_commands.json")
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
        product = [e for e in entries
                   if os.path.abspath(e["file"]).startswith(ROOT + os.sep)
                   and not is_test_or_standin(os.path.abspath(e["file"]))]
        self.assertGreater(len(product), 100, "the product's sources are in the compile database")
        offenders = sorted({"%s: %s" % (os.path.relpath(e["file"], ROOT), d)
                            for e in product for d in include_dirs(e)
                            if (d + os.sep).startswith(STANDINS)})
        self.assertEqual(offenders, [], "product sources with a stand-in on their include path")


if __name__ == "__main__":
    sys.exit(unittest.main())

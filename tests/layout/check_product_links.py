#!/usr/bin/env python3
"""No product links another product's library: what two hosts share lives in hostcore/ (or a
library of its own outside the product folders), never in one of them for the other to reach into.

A target belongs to the product whose top folder defines it (its CMakeLists.txt, or a file that one
includes); targets defined under a tests/ folder are test programs and test helpers, not products.
The targets and their dependencies come from CMake's file API, as in check_plover_targets.py."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_plover_targets import ROOT, configured_targets  # noqa: E402

PRODUCTS = {"larkspur", "plover", "addinhost", "libmarten"}


def product_of(folder):
    """The product a target defined in `folder` (relative to the root) belongs to, or None for
    shared folders and tests."""
    parts = folder.replace(os.sep, "/").split("/")
    if parts[0] not in PRODUCTS or "tests" in parts:
        return None
    return parts[0]


def problems(targets):
    """targets: {name: (folder defining it, set of dependency names)}. The rule violations as text."""
    found = []
    for name, (folder, deps) in sorted(targets.items()):
        mine = product_of(folder)
        if not mine:
            continue
        for dep in sorted(deps):
            theirs = product_of(targets[dep][0]) if dep in targets else None
            if theirs and theirs != mine:
                found.append("%s (%s) links %s, a library of %s" % (name, mine, dep, theirs))
    return found


class Rules(unittest.TestCase):
    def test_cases(self):
        targets = {
            "hostcore_http": ("hostcore/http", set()),
            "larkspur_net": ("larkspur/net", {"hostcore_http"}),
            "larkspur_net_testsupport": ("larkspur/net/tests", set()),
            "plover_net": ("plover/net", {"hostcore_http"}),
            "plover_fetch_tests": ("plover/net/tests", {"plover_net", "larkspur_net_testsupport"}),
            "plover_cms_bench": ("plover", {"plover_net"}),
        }
        self.assertEqual(problems(targets), [])
        targets["plover_net"] = ("plover/net", {"hostcore_http", "larkspur_net"})
        self.assertEqual(problems(targets), ["plover_net (plover) links larkspur_net, a library of larkspur"])


class ProductLinks(unittest.TestCase):
    maxDiff = None

    def test_no_product_links_another_products_library(self):
        with tempfile.TemporaryDirectory(prefix="product-links-") as scratch:
            targets = configured_targets(ROOT, scratch, folders=True)
        self.assertIn("plover_net", targets)
        self.assertEqual(problems({n: (folder, deps) for n, (folder, deps) in targets.items()}), [])


if __name__ == "__main__":
    sys.exit(unittest.main())

#!/usr/bin/env python3
"""No product links another product's library: what two hosts share lives in hostcore/ (or a
library of its own outside the product folders), never in one of them for the other to reach into.

A target belongs to the product whose top folder defines it (its CMakeLists.txt, or a file that one
includes), its test programs and test helpers included: a product's tests link that product's
libraries and shared ones (hostcore's test helpers among them), never another product's. The
end-to-end tests in the top tests/ folder belong to no product. The targets and their
dependencies come from CMake's file API, as in check_plover_targets.py."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_plover_targets import ROOT, configured_targets  # noqa: E402

PRODUCTS = {"larkspur", "plover", "addinhost", "libmarten"}


def product_of(folder):
    """The product a target defined in `folder` (relative to the root) belongs to, or None for
    shared folders."""
    top = folder.replace(os.sep, "/").split("/")[0]
    return top if top in PRODUCTS else None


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
            "hostcore_http_testsupport": ("hostcore/http/tests", set()),
            "larkspur_net": ("larkspur/net", {"hostcore_http"}),
            "larkspur_net_testsupport": ("larkspur/net/tests", {"hostcore_http_testsupport"}),
            "larkspur_net_tests": ("larkspur/net/tests", {"larkspur_net", "larkspur_net_testsupport"}),
            "plover_net": ("plover/net", {"hostcore_http"}),
            "plover_fetch_tests": ("plover/net/tests", {"plover_net", "hostcore_http_testsupport"}),
            "plover_cms_bench": ("plover", {"plover_net"}),
            "larkspur_auth_tests": ("tests/larkspur_auth", {"larkspur_net", "larkspur_net_testsupport"}),
        }
        self.assertEqual(problems(targets), [])
        targets["plover_net"] = ("plover/net", {"hostcore_http", "larkspur_net"})
        targets["plover_fetch_tests"] = ("plover/net/tests", {"plover_net", "larkspur_net_testsupport"})
        self.assertEqual(problems(targets), [
            "plover_fetch_tests (plover) links larkspur_net_testsupport, a library of larkspur",
            "plover_net (plover) links larkspur_net, a library of larkspur",
        ])


class ProductLinks(unittest.TestCase):
    maxDiff = None

    def test_no_product_links_another_products_library(self):
        targets = configured_targets(ROOT, folders=True)
        self.assertIn("plover_net", targets)
        self.assertEqual(problems({n: (folder, deps) for n, (folder, deps) in targets.items()}), [])


if __name__ == "__main__":
    sys.exit(unittest.main())

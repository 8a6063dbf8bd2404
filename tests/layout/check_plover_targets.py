#!/usr/bin/env python3
"""plover's libraries follow its folders: every library compiles the sources of the folders its
name lists (plover_<folder>[_<folder>...]) and no other's, each source is compiled once, the
libraries link without a cycle, a folder whose code includes another folder's header links
the library holding that folder, and no library folder includes a header of the host or of the
scriptable objects, which stand on top of the library.

The targets and their dependencies come from CMake's file API: the project is configured (not
built) into a scratch folder with a codemodel query."""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.environ.get("TANDRIL_SOURCE_DIR")
                       or os.path.join(os.path.dirname(__file__), "..", ".."))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
GENERATOR = os.environ.get("CMAKE_GENERATOR", "Ninja")
PLOVER = "plover"
# The program's entry point sits with the host code it starts.
PROGRAM_FOLDERS = {"plover": {"host"}}
# The program's own layers: the library below them takes nothing from them (the host connects the
# library's debug log to its message writer at start-up).
TOP_FOLDERS = {"host", "objects"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]+"', re.M)


def product_folder(path):
    """The plover folder a product source lies in, or None for tests and everything else."""
    parts = path.replace(os.sep, "/").split("/")
    if len(parts) < 3 or parts[0] != PLOVER or "tests" in parts[1:-1]:
        return None
    return parts[1]


def folders_named(target):
    if target in PROGRAM_FOLDERS:
        return PROGRAM_FOLDERS[target]
    if not target.startswith(PLOVER + "_"):
        return set()
    return set(target[len(PLOVER) + 1:].split("_"))


def find_cycle(graph):
    """A list of nodes forming a cycle in {node: set(successors)}, or None."""
    state, stack = {}, []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def problems(targets, includes):
    """targets: {name: (set of source paths relative to the root, set of dependency names)};
    includes: {product file: {plover folders whose headers it includes}}.
    Returns the rule violations as text."""
    found = []
    compiled_by = {}
    owner = {}
    for name, (sources, _) in sorted(targets.items()):
        folders = {product_folder(s) for s in sources} - {None}
        for s in sources:
            if product_folder(s):
                compiled_by.setdefault(s, []).append(name)
        if not folders:
            continue
        stray = folders - folders_named(name)
        if stray:
            found.append("%s compiles sources of %s, folders its name does not list"
                         % (name, ", ".join(sorted(stray))))
        if name in PROGRAM_FOLDERS:
            continue
        for folder in folders:
            if folder in owner:
                found.append("folder %s is compiled by both %s and %s" % (folder, owner[folder], name))
            owner.setdefault(folder, name)
    for source, names in sorted(compiled_by.items()):
        if len(names) > 1:
            found.append("%s is compiled by %s" % (source, ", ".join(sorted(names))))

    libraries = set(owner.values())
    graph = {n: targets[n][1] & libraries - {n} for n in libraries}
    cycle = find_cycle(graph)
    if cycle:
        found.append("libraries link in a cycle: " + " -> ".join(cycle))

    for path, used in sorted(includes.items()):
        if product_folder(path) not in TOP_FOLDERS:
            for top in sorted(used & TOP_FOLDERS):
                found.append("%s includes %s headers, a layer above the library" % (path, top))
    for path, used in sorted(includes.items()):
        user = (compiled_by.get(path) or [owner.get(product_folder(path))])[0]
        if not user:
            continue
        for other in sorted(used):
            other_lib = owner.get(other)
            if other_lib and other_lib != user and other_lib not in targets[user][1]:
                found.append("%s includes %s headers but %s does not link %s"
                             % (path, other, user, other_lib))
    return found


def include_graph(root):
    """{product file relative to the root: {plover folders named in its #include lines}}."""
    base = os.path.join(root, PLOVER)
    folders = {d for d in os.listdir(base) if os.path.isdir(os.path.join(base, d)) and d != "tests"}
    graph = {}
    for folder in sorted(folders):
        for dirpath, dirnames, filenames in os.walk(os.path.join(base, folder)):
            dirnames[:] = [d for d in dirnames if d != "tests"]
            for f in filenames:
                if f.endswith((".cpp", ".h", ".inc")):
                    path = os.path.join(dirpath, f)
                    with open(path, encoding="utf-8", errors="replace") as fh:
                        used = set(INCLUDE.findall(fh.read())) & folders
                    graph[os.path.relpath(path, root)] = used
    return graph


def configure_code_model(root, scratch):
    """Configures the project into `scratch` with a codemodel query, so that CMake writes its code
    model there."""
    query = os.path.join(scratch, ".cmake", "api", "v1", "query")
    os.makedirs(query)
    open(os.path.join(query, "codemodel-v2"), "w").close()
    run = subprocess.run([CMAKE, "-S", root, "-B", scratch, "-G", GENERATOR],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        raise AssertionError("configure failed:\n" + run.stdout[-4000:])


def configured_targets(root, folders=False):
    """{target name: (its sources relative to the root, set of dependency names)}; with `folders`,
    (the folder defining it, set of the libraries it links). The code model is the one the test
    run configured once for every check that reads it (TANDRIL_CODE_MODEL, the layout.code_model
    test), or else one configured here into a scratch folder."""
    model_dir = os.environ.get("TANDRIL_CODE_MODEL")
    if model_dir:
        return read_targets(root, model_dir, folders)
    with tempfile.TemporaryDirectory(prefix="code-model-") as scratch:
        configure_code_model(root, scratch)
        return read_targets(root, scratch, folders)


def read_targets(root, scratch, folders):
    reply = os.path.join(scratch, ".cmake", "api", "v1", "reply")
    indexes = sorted(glob.glob(os.path.join(reply, "index-*.json")))
    if not indexes:
        raise AssertionError("no code model in %s" % scratch)
    with open(indexes[-1]) as f:
        index = json.load(f)
    with open(os.path.join(reply, index["reply"]["codemodel-v2"]["jsonFile"])) as f:
        model = json.load(f)
    by_id = {}
    for entry in model["configurations"][0]["targets"]:
        with open(os.path.join(reply, entry["jsonFile"])) as f:
            by_id[entry["id"]] = json.load(f)
    targets = {}
    for t in by_id.values():
        sources = {s["path"] for s in t.get("sources", []) if not s.get("isGenerated")}
        sources = {os.path.relpath(s, root) if os.path.isabs(s) else s for s in sources}
        deps = {by_id[d["id"]]["name"] for d in t.get("dependencies", []) if not folders or linked(t, by_id[d["id"]])}
        targets[t["name"]] = (t["paths"]["source"] if folders else sources, deps)
    return targets


def linked(target, dep):
    """Whether `target` links `dep` rather than only being built after it (add_dependencies, as a
    host is after the library it loads at run time): libraries that go into an archive's users are
    linked; a shared library only where its file is on the target's link line."""
    if dep["type"] in ("STATIC_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY"):
        return True
    if dep["type"] not in ("SHARED_LIBRARY", "MODULE_LIBRARY"):
        return False
    files = {os.path.basename(a["path"]) for a in dep.get("artifacts", [])}
    fragments = target.get("link", {}).get("commandFragments", [])
    return any(os.path.basename(f["fragment"].strip('"')) in files for f in fragments if f.get("role") == "libraries")


class Rules(unittest.TestCase):
    """The rules themselves, on small layouts that break each one."""

    def test_a_layered_layout_passes(self):
        targets = {
            "plover_util_der": ({"plover/util/b.cpp", "plover/der/c.cpp"}, set()),
            "plover_host": ({"plover/host/a.cpp"}, {"plover_util_der"}),
            "plover_objects": ({"plover/objects/o.cpp"}, {"plover_host", "plover_util_der"}),
            "plover": ({"plover/host/main.cpp"}, {"plover_host", "plover_objects", "plover_util_der"}),
            "plover_util_tests": ({"plover/util/tests/t.cpp"}, {"plover_util_der"}),
        }
        includes = {"plover/der/c.cpp": {"util"}, "plover/host/a.cpp": {"util"},
                    "plover/objects/o.h": {"host", "der"}, "plover/host/main.cpp": {"util", "objects"}}
        self.assertEqual(problems(targets, includes), [])

    def test_each_broken_rule_is_named(self):
        cases = [
            ("a library compiling a folder its name does not list",
             {"plover_managers": ({"plover/managers/m.cpp", "plover/cades/c.cpp"}, set())},
             {}, "compiles sources of cades"),
            ("one folder in two libraries",
             {"plover_cms": ({"plover/cms/a.cpp"}, set()),
              "plover_cades_cms": ({"plover/cms/b.cpp", "plover/cades/c.cpp"}, set())},
             {}, "folder cms is compiled by both"),
            ("a product source compiled again by a test",
             {"plover_der": ({"plover/der/tlv.cpp"}, set()),
              "plover_der_tests": ({"plover/der/tests/t.cpp", "plover/der/tlv.cpp"}, set())},
             {}, "plover/der/tlv.cpp is compiled by"),
            ("libraries linking each other",
             {"plover_managers": ({"plover/managers/m.cpp"}, {"plover_path"}),
              "plover_path": ({"plover/path/p.cpp"}, {"plover_managers"})},
             {}, "cycle"),
            ("a folder including a header of a library it does not link",
             {"plover_provider": ({"plover/provider/p.cpp"}, set()),
              "plover_cms": ({"plover/cms/c.cpp"}, {"plover_provider"})},
             {"plover/provider/p.h": {"cms"}}, "plover/provider/p.h includes cms headers"),
            ("a library folder including the host's headers",
             {"plover_host": ({"plover/host/h.cpp"}, set()),
              "plover_util": ({"plover/util/u.cpp"}, {"plover_host"})},
             {"plover/util/u.cpp": {"host"}}, "plover/util/u.cpp includes host headers"),
            ("a library folder including the objects' headers",
             {"plover_objects": ({"plover/objects/o.cpp"}, set()),
              "plover_managers": ({"plover/managers/m.cpp"}, {"plover_objects"})},
             {"plover/managers/m.h": {"objects"}}, "plover/managers/m.h includes objects headers"),
        ]
        for what, targets, includes, expected in cases:
            with self.subTest(what):
                found = problems(targets, includes)
                self.assertTrue(any(expected in p for p in found), found)


class PloverTargets(unittest.TestCase):
    maxDiff = None

    def test_libraries_follow_folders_without_a_cycle(self):
        targets = configured_targets(ROOT)
        owned = [n for n, (sources, _) in targets.items()
                 if n.startswith(PLOVER + "_") and any(product_folder(s) for s in sources)]
        self.assertGreaterEqual(len(owned), 5, "plover's libraries are in the code model")
        self.assertEqual(problems(targets, include_graph(ROOT)), [])


if __name__ == "__main__":
    if sys.argv[1:2] == ["--configure"]:
        # The layout.code_model test: the code model the checks share, made anew in the folder given.
        shutil.rmtree(sys.argv[2], ignore_errors=True)
        configure_code_model(ROOT, sys.argv[2])
        sys.exit(0)
    sys.exit(unittest.main())

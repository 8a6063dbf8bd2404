#!/usr/bin/env python3
"""Keeps the README true to the tree: the commands it opens with name scripts that exist and
accept the options shown, every environment variable it names is read by the code, and the
machine-wide folders and services it says the scripts leave behind are the scripts' own."""
import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(ROOT, "README.md")
CODE_SUFFIXES = (".c", ".cpp", ".h", ".py", ".sh")
SKIP_DIRS = {".git", "build", "node_modules"}


def readme_text():
    with open(README, encoding="utf-8") as f:
        return f.read()


def opening_commands(text):
    """The first indented block: the commands a new user types."""
    lines = text.splitlines()
    block, started = [], False
    for line in lines:
        if line.startswith("    ") and line.strip():
            block.append(line.strip())
            started = True
        elif started:
            break
    return block


def script_calls(command):
    """(script, options) for each scripts/*.sh the command runs; a comment after # is ignored."""
    command = command.split(" #", 1)[0]
    calls = []
    for part in re.split(r"\s*(?:&&|\|\||;)\s*", command):
        words = part.split()
        for i, word in enumerate(words):
            if re.fullmatch(r"(?:\./)?scripts/[\w.-]+\.sh", word):
                options = [w for w in words[i + 1:] if w.startswith("--")]
                calls.append((word.lstrip("./") if word.startswith("./") else word, options))
                break
    return calls


def env_names(text):
    names = set(re.findall(r"`([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)`", text))
    # A name in a code block counts too when it is assigned or exported there.
    names.update(re.findall(r"\b([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)=", text))
    return names


def code_files():
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        for name in files:
            if name.endswith(CODE_SUFFIXES):
                yield os.path.join(top, name)


def names_read_by_code(names):
    patterns = {n: re.compile(
        r'getenv\(\s*"%s"|environ(?:\.get\(|\[)\s*["\']%s["\']|\$\{?%s\b|"%s"' % (n, n, n, n))
        for n in names}
    found = set()
    for path in code_files():
        if os.path.abspath(path) == os.path.abspath(__file__):
            continue
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                body = f.read()
        except OSError:
            continue
        for n, pattern in patterns.items():
            if n not in found and pattern.search(body):
                found.add(n)
    return found


class Readme(unittest.TestCase):
    def test_opening_commands_name_scripts_that_accept_their_options(self):
        commands = opening_commands(readme_text())
        calls = [c for command in commands for c in script_calls(command)]
        self.assertGreaterEqual(len(calls), 2, "the README opens with the install and test commands")
        for script, options in calls:
            path = os.path.join(ROOT, script)
            self.assertTrue(os.path.isfile(path), "%s is named by the README but missing" % script)
            # Never run a script that would take --help for work to do.
            with open(path, encoding="utf-8") as f:
                self.assertIn("--help)", f.read(), "%s has no --help" % script)
            run = subprocess.run(["bash", path, "--help"], cwd=ROOT, capture_output=True,
                                 text=True, timeout=30)
            self.assertEqual(run.returncode, 0, "%s --help: %s" % (script, run.stderr))
            for option in options:
                self.assertIn(option, run.stdout, "%s --help does not list %s" % (script, option))

    def test_every_environment_variable_named_is_read_by_the_code(self):
        names = env_names(readme_text())
        self.assertTrue(names, "the README names the settings a person running the hosts needs")
        missing = sorted(names - names_read_by_code(names))
        self.assertEqual(missing, [], "named in the README but read nowhere in the code")

    def test_folders_and_services_it_says_the_scripts_leave_are_theirs(self):
        text = readme_text()
        scripts = ""
        for name in sorted(os.listdir(os.path.join(ROOT, "scripts"))):
            if name.endswith(".sh"):
                with open(os.path.join(ROOT, "scripts", name), encoding="utf-8") as f:
                    scripts += f.read()
        folders = set(re.findall(r"`(/var/cache/[\w.-]+)", text))
        self.assertTrue(folders, "the README says where the scripts build and cache outside the clone")
        for folder in sorted(folders):
            self.assertIn(folder, scripts, "the README names %s, which no script uses" % folder)
        # The services deps.sh leaves disabled, as bash reads its list.
        listed = subprocess.run(
            ["bash", "-c", 'eval "$(grep "^TEST_SERVICES=" "$1")"; printf "%s\\n" "${TEST_SERVICES[@]}"', "bash",
             os.path.join(ROOT, "scripts", "deps.sh")], capture_output=True, text=True, check=True).stdout.split()
        self.assertTrue(listed, "deps.sh lists the services it leaves disabled")
        for service in listed:
            self.assertIn("`%s`" % service, text, "the README does not say what becomes of %s" % service)


if __name__ == "__main__":
    sys.exit(unittest.main())

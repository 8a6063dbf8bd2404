#!/usr/bin/python3
"""Compares both base64 codecs of the core library with Python's base64 module on random data."""
import base64
import random
import subprocess
import sys

TOOL = sys.argv[1]


def run(mode, data, *extra):
    return subprocess.run([TOOL, mode, *extra], input=data, stdout=subprocess.PIPE, check=True).stdout


def main():
    rng = random.Random(20261213)
    sizes = list(range(0, 20)) + [1023, 1024, 1025, 3071, 3072, 3073, 12287, 12288, 12289, 50000]
    sizes += [rng.randrange(0, 70000) for _ in range(12)]
    failures = 0
    for size in sizes:
        data = bytes(rng.randrange(256) for _ in range(size))
        reference = base64.b64encode(data)
        checks = [
            ("encode", run("encode", data), reference),
            ("decode", run("decode", reference), data),
            ("wencode", run("wencode", data), reference),
            ("wdecode", run("wdecode", reference), data),
        ]
        # Line-broken output: Python's encodebytes breaks at 76 with LF; ours breaks with CR LF and
        # adds a break only when more output follows within the same flush.
        wrapped = run("wencode", data, "76").replace(b"\r\n", b"\n")
        lines = [reference[i:i + 76] for i in range(0, len(reference), 76)]
        checks.append(("wencode76", wrapped.rstrip(b"\n").split(b"\n") if wrapped else [], lines))
        checks.append(("wdecode76", run("wdecode", base64.encodebytes(data)), data))
        for name, got, expected in checks:
            if got != expected:
                failures += 1
                print(f"{name} differs for {size} bytes", file=sys.stderr)
    # Python's strict decoder and ours agree on what is malformed inside a group.
    for text in [b"AQI", b"AQIDB", b"A=AA", b"AQ=A"]:
        try:
            base64.b64decode(text, validate=True)
            python_ok = True
        except Exception:
            python_ok = False
        ours_ok = run("wdecode", text) != b"MALFORMED"
        if python_ok != ours_ok:
            failures += 1
            print(f"validity of {text!r}: python {python_ok}, ours {ours_ok}", file=sys.stderr)
    print(f"{len(sizes)} sizes checked, {failures} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The provider's libraries import the two text conversions through their
procedure-linkage tables: readelf shows the jump-slot relocations, and a
slot rewritten in memory redirects the companion's calls."""
import ctypes
import os
import re
import subprocess
import sys
import unittest

DIR = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("SOFTCSP_DIR", ".")
LIBS = ["libcapi10.so", "libcsp.so", "libcapi20.so", "librdrsup.so", "libcrypt32.so"]
NAMES = ["WideCharToMultiByte", "MultiByteToWideChar"]


def plt_relocations(path):
    """Maps symbol name to r_offset for the R_X86_64_JUMP_SLOT entries of .rela.plt."""
    out = subprocess.run(["readelf", "-rW", path], check=True, capture_output=True, text=True).stdout
    section = None
    slots = {}
    for line in out.splitlines():
        m = re.match(r"Relocation section '([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        parts = line.split()
        if section == ".rela.plt" and len(parts) >= 5 and parts[2] == "R_X86_64_JUMP_SLOT":
            slots[parts[4]] = int(parts[0], 16)
    return slots


class PltTest(unittest.TestCase):
    def test_readelf_shows_jump_slots(self):
        for lib in LIBS:
            slots = plt_relocations(os.path.join(DIR, lib))
            for name in NAMES:
                self.assertIn(name, slots, f"{lib} lacks a PLT slot for {name}")

    def test_rewritten_slot_redirects_calls(self):
        path = os.path.join(DIR, "libcsp.so")
        lib = ctypes.CDLL(path)
        capi = ctypes.CDLL(os.path.join(DIR, "libcapi20.so"))
        roundtrip = lib.softcsp_companion_roundtrip
        roundtrip.argtypes = [ctypes.c_wchar_p, ctypes.c_wchar_p, ctypes.c_int]
        roundtrip.restype = ctypes.c_int
        out = ctypes.create_unicode_buffer(64)
        self.assertEqual(roundtrip("Привет", out, 64), 7)
        self.assertEqual(out.value, "Привет")

        # The handle is the loader's record; its first field is the load address.
        load_address = ctypes.c_void_p.from_address(lib._handle).value or 0
        slot = load_address + plt_relocations(path)["WideCharToMultiByte"]
        cell = ctypes.c_void_p.from_address(slot)
        real = ctypes.cast(capi.WideCharToMultiByte, ctypes.c_void_p).value
        self.assertEqual(cell.value, real, "after the first call the slot holds the provider's function")

        calls = []
        proto = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p,
                                 ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                 ctypes.c_void_p)
        replacement = proto(lambda *args: calls.append(args) or 0)
        cell.value = ctypes.cast(replacement, ctypes.c_void_p).value
        try:
            self.assertEqual(roundtrip("x", out, 64), 0)
            self.assertEqual(len(calls), 1)
        finally:
            cell.value = real
        self.assertEqual(roundtrip("y", out, 64), 2)


if __name__ == "__main__":
    unittest.main()

"""Writes a soft-token private key as a PKCS#8 PEM file that openssl's gost engine reads, so that
openssl can open envelopes made for a token key. Test-only: it asks the soft token's private test
interface for the key's value, which a real token never gives out.

usage: token_key_export.py MODULE SLOT PIN KEY_ID CERTIFICATE_PEM OUT_PEM
(the token home comes from the environment, as for the module itself)"""
import base64
import ctypes
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from der import children, tlv  # noqa: E402

CKO_PRIVATE_KEY, CKA_CLASS, CKA_ID, CKU_USER = 3, 0x0, 0x102, 1
RW_SERIAL = 0x2 | 0x4


class Attribute(ctypes.Structure):
    _fields_ = [("type", ctypes.c_ulong), ("value", ctypes.c_void_p), ("length", ctypes.c_ulong)]


def algorithm_of(certificate_pem):
    """The AlgorithmIdentifier of the certificate's public key, as DER."""
    with open(certificate_pem) as f:
        cert = base64.b64decode("".join(l for l in f.read().splitlines() if not l.startswith("-----")))
    fields = children(children(cert)[0])
    if fields[0][0] == 0xA0:  # version
        fields = fields[1:]
    # serial, signature, issuer, validity, subject, then the key
    return children(fields[5])[0]


def check(rv, what):
    if rv != 0:
        raise SystemExit("%s failed: 0x%X" % (what, rv))


def private_value(module, slot, pin, key_id):
    lib = ctypes.CDLL(module)
    check(lib.C_Initialize(None), "C_Initialize")
    session = ctypes.c_ulong()
    check(lib.C_OpenSession(ctypes.c_ulong(slot), ctypes.c_ulong(RW_SERIAL), None, None, ctypes.byref(session)),
          "C_OpenSession")
    check(lib.C_Login(session, ctypes.c_ulong(CKU_USER), pin, ctypes.c_ulong(len(pin))), "C_Login")
    cls = ctypes.c_ulong(CKO_PRIVATE_KEY)
    ident = ctypes.create_string_buffer(key_id, len(key_id))
    template = (Attribute * 2)(Attribute(CKA_CLASS, ctypes.cast(ctypes.byref(cls), ctypes.c_void_p),
                                         ctypes.sizeof(cls)),
                               Attribute(CKA_ID, ctypes.cast(ident, ctypes.c_void_p), len(key_id)))
    check(lib.C_FindObjectsInit(session, template, ctypes.c_ulong(2)), "C_FindObjectsInit")
    key, found = ctypes.c_ulong(), ctypes.c_ulong()
    check(lib.C_FindObjects(session, ctypes.byref(key), ctypes.c_ulong(1), ctypes.byref(found)), "C_FindObjects")
    lib.C_FindObjectsFinal(session)
    if found.value != 1:
        raise SystemExit("no private key with that id")
    value = ctypes.create_string_buffer(64)
    length = ctypes.c_ulong(64)
    check(lib.softtoken_private_value(session, key, value, ctypes.byref(length)), "softtoken_private_value")
    lib.C_Logout(session)
    lib.C_CloseSession(session)
    lib.C_Finalize(None)
    return value.raw[:length.value]


def main(module, slot, pin, key_id, certificate_pem, out):
    scalar = private_value(module, int(slot), pin.encode(), key_id.encode())
    # PrivateKeyInfo: version 0, the key's algorithm, the little-endian value as an OCTET STRING.
    info = tlv(0x30, tlv(0x02, b"\x00") + algorithm_of(certificate_pem) + tlv(0x04, tlv(0x04, scalar)))
    text = base64.encodebytes(info).decode().replace("\n", "")
    with open(out, "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\n")
        for at in range(0, len(text), 64):
            f.write(text[at:at + 64] + "\n")
        f.write("-----END PRIVATE KEY-----\n")


if __name__ == "__main__":
    main(*sys.argv[1:])

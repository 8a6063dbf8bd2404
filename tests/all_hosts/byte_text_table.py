"""The one table of byte texts every host is checked with, and what each text must read as.

A text is built around two byte strings: P (signed in the signature cases) and X (what a page could
smuggle in after it). The reference is Python's strict base64 reading with CR and LF removed first,
plus whole groups of four: Python takes '=' after a complete group ("YWJj=") as the end, the hosts
take padding only where it completes the last group."""
import base64
import binascii

# Three bytes a group, so that b64(P) ends at a group boundary.
P = b"Payment order 7: 1 000 RUB to account 408170."
X = b" And 9 000 000 more to account 4070201."
assert len(P) % 3 == 0 and len(X) % 3 == 0


def b64(data):
    return base64.b64encode(data).decode()


def reference(text):
    """The bytes a host must take the text as, or None when it must refuse it."""
    s = text.replace("\r", "").replace("\n", "")
    try:
        data = base64.b64decode(s, validate=True)
    except (binascii.Error, ValueError):
        return None
    return data if len(s) % 4 == 0 else None


SEPARATORS = [" ", "\t", "\0", "\u00a0", "!", "=", "*", "=="]


def texts():
    """(name, text) pairs."""
    p, x = b64(P), b64(X)
    out = [("P", p), ("P and X", p + x), ("empty", "")]
    for sep in SEPARATORS:
        out.append(("%r at a group boundary" % sep, p + sep + x))
        out.append(("%r inside a group" % sep, p[:-2] + sep + p[-2:] + x))
    out += [
        ("padding in the middle", b64(P[:-1]) + x),
        ("a trailing foreign character", p + "!"),
        ("a trailing letter", p + "A"),
        ("CR and LF inside P", p[:5] + "\r\n" + p[5:-1] + "\n" + p[-1:]),
        ("CR LF between P and X", p + "\r\n" + x),
        ("padding then CR LF", b64(P[:-1]) + "\r\n"),
    ]
    return out


def cut_texts(data):
    """(name, text) pairs around b64(data) alone: the text whole, broken by line ends, and cut by
    each separator at a group boundary and inside a group, as a page could hand over a certificate
    or a message. The lenient reading skipped most of these cuts and took the text as whole."""
    t = b64(data)
    out = [("whole", t), ("CR and LF inside", t[:6] + "\r\n" + t[6:-3] + "\n" + t[-3:])]
    for sep in SEPARATORS:
        out.append(("%r at a group boundary" % sep, t[:8] + sep + t[8:]))
        out.append(("%r inside a group" % sep, t[:10] + sep + t[10:]))
    out.append(("a trailing foreign character", t + "!"))
    return out


TEXTS = texts()
# Sanity of the table itself: it holds texts taken and texts refused, and texts that are P.
assert sum(reference(t) is None for _, t in TEXTS) >= 18
assert sum(reference(t) == P for _, t in TEXTS) == 2

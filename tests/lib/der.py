"""Just enough DER for tests and benchmarks to take certificates and CMS messages apart and put
altered ones together again: definite lengths only, which is all DER has."""


def tlv(tag, content):
    """One element: the tag byte, the length in its shortest form, the content."""
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        body = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(body)]) + body
    return bytes([tag]) + length + content


def parse(data, at=0):
    """(tag, content start, end) of the TLV at the offset (definite lengths)."""
    tag, first = data[at], data[at + 1]
    pos = at + 2
    if first < 0x80:
        length = first
    else:
        n = first & 0x7F
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    return tag, pos, pos + length


def children(data, at=0):
    """The elements inside the constructed element at the offset, each as its own bytes."""
    _, start, end = parse(data, at)
    out, p = [], start
    while p < end:
        out.append(data[p:parse(data, p)[2]])
        p = parse(data, p)[2]
    return out


def oid(dotted):
    """An OBJECT IDENTIFIER element from its dotted form."""
    parts = [int(x) for x in dotted.split(".")]
    body = bytes([parts[0] * 40 + parts[1]])
    for v in parts[2:]:
        chunk = [v & 0x7F]
        v >>= 7
        while v:
            chunk.insert(0, 0x80 | (v & 0x7F))
            v >>= 7
        body += bytes(chunk)
    return tlv(0x06, body)

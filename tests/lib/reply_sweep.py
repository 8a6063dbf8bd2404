"""Replies sized around a host's chunk limit, and replies whose escaping is uneven, checked frame by
frame: every frame within the limit, the chunks numbered 1..count, and joining them once gives the
reply itself (never a chunk message that would need joining again). Standard library only."""
import json

CHUNK_TYPE = 17
LIMIT = 1048566

# Units of the payload: plain ASCII, and Cyrillic, which the hosts write as \u escapes that grow
# again when the message is carried inside a chunk.
UNITS = ("a", "\u0416")


def read_reply(host, timeout=120):
    """(frames, text, message): the raw frames of the next message, its text (chunks joined once)
    and that text parsed."""
    first = host.recv_frame(timeout)
    frames = [first]
    message = json.loads(first.decode("utf-8"))
    if message.get("type") != CHUNK_TYPE:
        return frames, first, message
    parts = [message["chunk"]]
    while len(parts) < message["count"]:
        frames.append(host.recv_frame(timeout))
        parts.append(json.loads(frames[-1].decode("utf-8"))["chunk"])
    text = "".join(parts).encode("utf-8")
    return frames, text, json.loads(text)


def logged_message(case, log):
    """The message a debug log carries in indented chunk messages, joined, after checking that they
    form one run numbered 1..count."""
    decoder = json.JSONDecoder()
    chunks = []
    at = log.find('{\n\t"chunk"')
    while at >= 0:
        chunk, end = decoder.raw_decode(log, at)
        chunks.append(chunk)
        at = log.find('{\n\t"chunk"', end)
    case.assertGreaterEqual(len(chunks), 2)
    case.assertEqual([c["num"] for c in chunks], list(range(1, chunks[0]["count"] + 1)))
    return len(chunks), json.loads("".join(c["chunk"] for c in chunks))


def check_frames(case, frames, reply, expected_type=3):
    """Asserts that the frames are one message, or one run of chunks of one message."""
    for f in frames:
        case.assertLessEqual(len(f), LIMIT, "a frame over the limit")
    case.assertEqual(reply.get("type"), expected_type, "joined once, the chunks must give the reply")
    if len(frames) == 1:
        return
    envelopes = [json.loads(f.decode("utf-8")) for f in frames]
    case.assertTrue(all(e["type"] == CHUNK_TYPE for e in envelopes))
    case.assertEqual([e["num"] for e in envelopes], list(range(1, len(frames) + 1)))
    case.assertTrue(all(e["count"] == len(frames) for e in envelopes))
    case.assertEqual(len({e["query_id"] for e in envelopes}), 1)


def sweep(case, echo, expect, limit=LIMIT, piece=None):
    """Replies of exact sizes around `limit` (and around two and three of the host's `piece`s, when
    given), for each unit. `echo(payload)` sends a request whose reply carries the payload and
    returns read_reply's (frames, text, message); `expect(message, payload)` checks the content."""
    def size(payload):
        return len(echo(payload)[1])

    # A long payload throughout, so the layout around it stays the same (a short one goes on the
    # line of its array).
    one = size("x" * 1000)
    per_x = (size("x" * 2000) - one) // 1000  # 1, or 2 where the request's params are echoed
    base = one - 1000 * per_x
    targets = [limit - 1, limit, limit + 1, limit + 2]
    if piece:
        targets += [k * piece + d for k in (2, 3) for d in (-100, 0, 100)]
    for unit in UNITS:
        per_unit = (size("x" * 1000 + unit * 1000) - one) // 1000
        for target in targets:
            n = (target - base - 1000 * per_x) // per_unit
            payload = "x" * ((target - base - n * per_unit) // per_x) + unit * n
            frames, text, reply = echo(payload)
            with case.subTest(unit=unit, target=target, size=len(text), frames=len(frames)):
                case.assertLess(abs(target - len(text)), per_x)  # exact, or as near as an echo allows
                check_frames(case, frames, reply)
                expect(reply, payload)
                # At the limit the reply is one frame; one byte over, it is chunked.
                if len(text) <= limit:
                    case.assertEqual(len(frames), 1)
                else:
                    case.assertGreater(len(frames), 1)


# Plain letters, then a run of characters that double under escaping, at several offsets: a piece
# sized from the average growth of the whole text would overflow a frame in the escape-heavy part.
UNEVEN = (
    ("a" * 1000000 + '"' * 600000),
    ("a" * 400000 + "\\" * 700000),
    ('"' * 300000 + "b" * 1200000 + '"' * 300000),
    ("c" * 1500000 + "\\\"" * 200000),
)


def uneven(case, echo, expect):
    for payload in UNEVEN:
        frames, _, reply = echo(payload)
        with case.subTest(length=len(payload), frames=len(frames)):
            check_frames(case, frames, reply)
            expect(reply, payload)

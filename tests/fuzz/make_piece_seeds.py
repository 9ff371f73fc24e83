"""Writes the seed corpus of piece_fuzz: records of a length byte and a
piece body (a zero length is a beat), cut from messages with ids that hash
right, in order, reversed, with repeats, and with a conflict.

    python3 tests/fuzz/make_piece_seeds.py
"""
import hashlib

from make_seeds import varint, write


def pieces(message, slice_len):
    mid = hashlib.sha256(message).digest()
    body = message[1:]
    parts = [body[i:i + slice_len] for i in range(0, len(body), slice_len)]
    return [mid + varint(i) + varint(len(parts)) + message[:1] + p for i, p in enumerate(parts)]


def records(bodies):
    return b"".join(bytes([len(b)]) + b if b else b"\x00" for b in bodies)


message = b"\x03" + bytes(range(200))
p = pieces(message, 60)
write("piece", "in_order", records(p))
write("piece", "reversed", records(p[::-1]))
write("piece", "repeated_with_beats", records([p[0], b"", p[0], p[1], b"", b"", p[2], p[3], *p]))
write("piece", "conflict", records([p[0], p[1][:-1] + b"!", *p]))
write("piece", "short_ids", records([b"\x01" + varint(0) + varint(2) + b"\x03abc",
                                     b"\x01" + varint(1) + varint(2) + b"\x03def"]))

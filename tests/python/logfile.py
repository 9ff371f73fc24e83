"""An independent reader of the durable log format, for tests."""

import hashlib
import struct
import zlib


def records(data: bytes):
    """(offset, payload) of every intact record from the start of data."""
    out = []
    pos = 0
    while len(data) - pos >= 40:
        magic, n = data[pos : pos + 4], struct.unpack(">I", data[pos + 4 : pos + 8])[0]
        if magic != b"TVR1" or len(data) - pos < 44 + n:
            break
        digest = data[pos + 8 : pos + 40]
        payload = data[pos + 40 : pos + 40 + n]
        crc = struct.unpack(">I", data[pos + 40 + n : pos + 44 + n])[0]
        if hashlib.sha256(payload).digest() != digest or zlib.crc32(data[pos : pos + 40 + n]) != crc:
            break
        out.append((pos, payload))
        pos += 44 + n
    return out


def varint(buf: bytes, pos: int):
    shift = value = 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def decode_state(payload: bytes):
    """(entries {element: [(replica, counter)]}, clock {replica: counter}, tombstone count)."""

    def string(pos):
        n, pos = varint(payload, pos)
        return payload[pos : pos + n], pos + n

    entries, clock = {}, {}
    n, pos = varint(payload, 0)
    for _ in range(n):
        element, pos = string(pos)
        tags = []
        t, pos = varint(payload, pos)
        for _ in range(t):
            replica, pos = string(pos)
            counter, pos = varint(payload, pos)
            tags.append((replica.decode(), counter))
        entries[element.decode()] = tags
    n, pos = varint(payload, pos)
    for _ in range(n):
        replica, pos = string(pos)
        counter, pos = varint(payload, pos)
        clock[replica.decode()] = counter
    tombs, pos = varint(payload, pos)
    return entries, clock, tombs


def frame(payload: bytes) -> bytes:
    """One log record around payload."""
    header = b"TVR1" + struct.pack(">I", len(payload)) + hashlib.sha256(payload).digest()
    return header + payload + struct.pack(">I", zlib.crc32(header + payload))

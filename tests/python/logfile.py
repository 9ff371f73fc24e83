"""An independent reader of the durable log format, for tests."""

import hashlib
import struct
import zlib


def records(data: bytes):
    """(offset, payload) of every intact record from the start of data."""
    return [(pos, payload) for pos, payload, _ in versioned_records(data)]


def versioned_records(data: bytes):
    """(offset, payload, version) of every intact record: version 1 holds a
    v1 state (decode_state), version 2 the signed store (decode_store)."""
    out = []
    pos = 0
    while len(data) - pos >= 40:
        magic, n = data[pos : pos + 4], struct.unpack(">I", data[pos + 4 : pos + 8])[0]
        if magic not in (b"TVR1", b"TVR2") or len(data) - pos < 44 + n:
            break
        digest = data[pos + 8 : pos + 40]
        payload = data[pos + 40 : pos + 40 + n]
        crc = struct.unpack(">I", data[pos + 40 + n : pos + 44 + n])[0]
        if hashlib.sha256(payload).digest() != digest or zlib.crc32(data[pos : pos + 40 + n]) != crc:
            break
        out.append((pos, payload, magic[3] - ord("0")))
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


def decode_store(payload: bytes):
    """A version 2 record: (entries {element: [(author, counter)]} over signed
    and unsigned values, contexts {author: counter}, number of retired ops
    still held)."""
    n, pos = varint(payload, 0)
    delta, rest = payload[pos : pos + n], payload[pos + n :]
    assert delta[:3] == b"TD\x02"

    def string(pos):
        n, pos = varint(delta, pos)
        return delta[pos : pos + n], pos + n

    entries, contexts, retired = {}, {}, 0
    authors, pos = varint(delta, 3)
    for _ in range(authors):
        author, pos = string(pos)
        author = author.decode()
        has_cp = delta[pos]
        pos += 1
        if has_cp:
            top, pos = varint(delta, pos)
            contexts[author] = top
            live, pos = varint(delta, pos)
            for _ in range(live):
                _, pos = varint(delta, pos)
                pos += 32
            kills, pos = varint(delta, pos)
            for _ in range(kills):
                _, pos = string(pos)
                _, pos = varint(delta, pos)
            _, pos = string(pos)
            texts, pos = varint(delta, pos)
            for _ in range(texts):
                counter, pos = varint(delta, pos)
                text, pos = string(pos)
                entries.setdefault(text.decode(), []).append((author, counter))
        ops, pos = varint(delta, pos)
        for _ in range(ops):
            counter, pos = varint(delta, pos)
            contexts[author] = counter
            form = delta[pos]
            pos += 1
            if form == 1:
                text, pos = string(pos)
                entries.setdefault(text.decode(), []).append((author, counter))
            else:
                retired += 1
                pos += 32 if form == 2 else 0
            retires, pos = varint(delta, pos)
            for _ in range(retires):
                _, pos = string(pos)
                _, pos = varint(delta, pos)
            _, pos = string(pos)
    assert pos == len(delta)
    legacy, _, _ = decode_state(rest)
    for element, tags in legacy.items():
        entries.setdefault(element, []).extend(tags)
    return entries, contexts, retired


def frame(payload: bytes, version: int = 2) -> bytes:
    """One log record around payload."""
    header = b"TVR%d" % version + struct.pack(">I", len(payload)) + hashlib.sha256(payload).digest()
    return header + payload + struct.pack(">I", zlib.crc32(header + payload))

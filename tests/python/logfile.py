"""An independent reader of the durable log format, for tests."""

import hashlib
import struct
import zlib


def records(data: bytes):
    """(offset, payload) of every intact record from the start of data."""
    return [(pos, payload) for pos, payload, _ in versioned_records(data)]


def versioned_records(data: bytes):
    """(offset, payload, version) of every intact record: version 1 holds a
    v1 state (decode_state), version 2 the signed store (decode_store),
    version 3 a change of it (one delta)."""
    out = []
    pos = 0
    while len(data) - pos >= 40:
        magic, n = data[pos : pos + 4], struct.unpack(">I", data[pos + 4 : pos + 8])[0]
        if magic not in (b"TVR1", b"TVR2", b"TVR3") or len(data) - pos < 44 + n:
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


def _read_delta(delta, entries, contexts):
    """Folds one delta body into entries and contexts: its adds with text go
    in, the tags its ops retire go out. Returns (ops without text, tags it
    retired that were live)."""
    assert delta[:3] == b"TD\x02"

    def string(pos):
        n, pos = varint(delta, pos)
        return delta[pos : pos + n], pos + n

    retired = dropped = 0
    authors, pos = varint(delta, 3)
    for _ in range(authors):
        author, pos = string(pos)
        author = author.decode()
        has_cp = delta[pos]
        pos += 1
        if has_cp:
            top, pos = varint(delta, pos)
            contexts[author] = max(top, contexts.get(author, 0))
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
                replica, pos = string(pos)
                tagged, pos = varint(delta, pos)
                tag = (replica.decode(), tagged)
                for element, tags in list(entries.items()):
                    if tag in tags:
                        tags.remove(tag)
                        dropped += 1
                        if not tags:
                            del entries[element]
            _, pos = string(pos)
    assert pos == len(delta)
    return retired, dropped


def decode_store(payload: bytes):
    """A version 2 record: (entries {element: [(author, counter)]} over signed
    and unsigned values, contexts {author: counter}, number of retired ops
    still held)."""
    n, pos = varint(payload, 0)
    delta, rest = payload[pos : pos + n], payload[pos + n :]
    entries, contexts = {}, {}
    retired, _ = _read_delta(delta, entries, contexts)
    legacy, _, _ = decode_state(rest)
    for element, tags in legacy.items():
        entries.setdefault(element, []).extend(tags)
    return entries, contexts, retired


def last_whole(data: bytes):
    """Index in versioned_records(data) of the last whole record (version 1
    or 2); None when there is none."""
    recs = versioned_records(data)
    return max((i for i, (_, _, v) in enumerate(recs) if v != 3), default=None)


def store(data: bytes):
    """What a load of the file gives, as decode_store does for one record:
    the last whole record, then every change record after it. Retired ops
    count those of the whole record and every value a change retired."""
    recs = versioned_records(data)
    start = last_whole(data)
    entries, contexts, retired = {}, {}, 0
    if start is not None:
        _, payload, version = recs[start]
        if version == 2:
            entries, contexts, retired = decode_store(payload)
        else:
            entries, _, _ = decode_state(payload)
    for _, payload, _ in recs[(start + 1 if start is not None else 0) :]:
        _, dropped = _read_delta(payload, entries, contexts)
        retired += dropped
    return entries, contexts, retired


def frame(payload: bytes, version: int = 2) -> bytes:
    """One log record around payload."""
    header = b"TVR%d" % version + struct.pack(">I", len(payload)) + hashlib.sha256(payload).digest()
    return header + payload + struct.pack(">I", zlib.crc32(header + payload))

"""Writes the seed corpora under tests/fuzz/corpus/ (run from the repository
root with the project's .venv: python tests/fuzz/make_seeds.py). The seeds are
small valid and nearly valid inputs that get each target past its first
checks; libFuzzer mutates from there. Deterministic: the same files each run."""
import hashlib
import json
import os
import struct
import zlib

from nacl.signing import SigningKey

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def lp(b):
    if isinstance(b, str):
        b = b.encode()
    return varint(len(b)) + b


def state(entries, clock, tombs):
    out = varint(len(entries))
    for element, tags in entries:
        out += lp(element) + varint(len(tags))
        for replica, counter in tags:
            out += lp(replica) + varint(counter)
    out += varint(len(clock))
    for replica, counter in clock:
        out += lp(replica) + varint(counter)
    out += varint(len(tombs))
    for replica, counter, element, sig in tombs:
        out += lp(replica) + varint(counter) + lp(element) + lp(sig)
    return out


def tomb_sig(key, replica, counter, element):
    msg = b"tavrin-tombstone-v1|" + replica.encode() + b"|" + struct.pack(">Q", counter) + b"|"
    return key.sign(msg + element.encode()).signature


def states():
    key = SigningKey(bytes(range(32)))
    other = SigningKey(bytes(range(1, 33)))
    a = key.verify_key.encode().hex() + ":" + "00000000000000aa"
    b = other.verify_key.encode().hex() + ":" + "00000000000000bb"
    yield "empty", state([], [], [])
    yield "one", state([("k\0v", [(a, 1)])], [(a, 1)], [])
    yield "two-writers", state(
        [("k\0a", [(a, 2)]), ("k\0b", [(b, 1)]), ("other\0x", [(a, 3), (b, 2)])],
        [(a, 3), (b, 2)],
        [(a, 1, "k\0old", tomb_sig(key, a, 1, "k\0old"))],
    )
    yield "bad-signature", state(
        [("k\0v", [(a, 5)])], [(a, 5)], [(a, 4, "k\0v", bytes(64)), (b, 1, "k\0w", b"short")]
    )
    yield "retired-here", state(
        [("k\0v", [(a, 1), (b, 1)])], [(a, 1), (b, 1)], [(a, 1, "k\0v", tomb_sig(key, a, 1, "k\0v"))]
    )
    yield "invalid-elements", state([("nosep", [(a, 1)]), ("\0v", [(a, 2)]), ("k\n\0v", [(a, 3)])], [(a, 3)], [])


def log_record(payload):
    head = b"TVR1" + struct.pack(">I", len(payload)) + hashlib.sha256(payload).digest() + payload
    return head + struct.pack(">I", zlib.crc32(head) & 0xFFFFFFFF)


def main():
    # codec: an op byte picks the reader, then its bytes.
    write("codec", "varints", bytes([0]) + varint(300) + bytes([0]) + b"\xff" * 9 + b"\x01")
    write("codec", "varint32", bytes([1]) + b"\xff\xff\xff\xff\x0f" + bytes([1, 0x80, 0]))
    write("codec", "zigzag", bytes([2, 0x01, 2]) + varint(2**64 - 1))
    write("codec", "strings", bytes([4]) + lp("h\u00e9llo \u20ac") + bytes([3]) + lp(b"\xff\x00"))
    write("codec", "f64", bytes([5]) + struct.pack("<d", -0.5) + bytes([6, 200]))

    for name, s in states():
        write("state", name, s)
        write("log", "file-" + name, b"\x00" + log_record(s) + log_record(s[: len(s) // 2]))
    # log recipes: control byte, length byte, payload bytes.
    write("log", "recipe-good-then-flipped", b"\x01" + bytes([0, 3]) + b"abc" + bytes([5, 2]) + b"xy")
    write("log", "recipe-cut", b"\x01" + bytes([0, 1]) + b"\x00" + bytes([6, 4]) + b"abcd")
    write("log", "bad-magic", b"\x00TVR2" + bytes(40))

    key = SigningKey(bytes(range(32)))
    pub = key.verify_key.encode()
    node = int.from_bytes(hashlib.sha256(pub).digest()[:8], "big")
    hello = {"api_key": "fuzz-key", "node_id": node, "pubkey": pub.hex(), "room": "room-1", "room_f": 1}
    write("hello", "valid", json.dumps(hello, separators=(",", ":")))
    write("hello", "wrong-key", json.dumps(dict(hello, api_key="nope")))
    write("hello", "wrong-node", json.dumps(dict(hello, node_id=node ^ 1)))
    write("hello", "float-room-f", json.dumps(dict(hello, room_f=1.0)))
    write("hello", "negative-node", json.dumps(dict(hello, node_id=-1)))

    digest = hashlib.sha256(b"body").hexdigest()
    write("route", "blob", "/blobs/" + digest)
    write("route", "blob-query", "/blobs/" + digest + "?x=1")
    write("route", "blob-dotdot", "/blobs/../" + digest)
    write("route", "ground", "/admin/rooms/room%201/ground/18446744073709551615")
    write("route", "ground-overflow", "/admin/rooms/r/ground/18446744073709551616")
    write("route", "misc", "/healthz")

    crlf = "\r\n"
    put = (f"PUT /blobs/{digest} HTTP/1.1\r\nHost: x\r\nX-Tavrin-Key: fuzz-key\r\n"
           "Content-Length: 4\r\n\r\nbody")
    write("relay_http", "health-metrics", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    write("relay_http", "put-blob", put)
    write("relay_http", "put-then-get", put + f"GET /blobs/{digest} HTTP/1.1\r\nHost: x\r\n\r\n")
    write("relay_http", "put-wrong-key", put.replace("fuzz-key", "nope"))
    write("relay_http", "put-expect", put.replace("Content-Length", "Expect: 100-continue\r\nContent-Length"))
    write("relay_http", "put-chunked",
          f"PUT /blobs/{digest} HTTP/1.1\r\nHost: x\r\nX-Tavrin-Key: fuzz-key\r\n"
          "Transfer-Encoding: chunked\r\n\r\n2\r\nbo\r\n2;ext=1\r\ndy\r\n0\r\n\r\n")
    write("relay_http", "chunk-size-overflow",
          "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          "10000000000000000\r\nabc\r\n0\r\n\r\n")
    write("relay_http", "content-length-overflow",
          "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n")
    write("relay_http", "too-large", f"PUT /blobs/{digest} HTTP/1.1\r\nHost: x\r\n"
          "X-Tavrin-Key: fuzz-key\r\nContent-Length: 5000\r\n\r\n" + "a" * 100)
    write("relay_http", "admin",
          "GET /admin/rooms HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer fuzz-token\r\n\r\n"
          "POST /admin/rooms/r/ground/7 HTTP/1.1\r\nHost: x\r\nAuthorization: bearer  fuzz-token\r\n"
          "Content-Length: 0\r\n\r\nGET /admin/rooms HTTP/1.1\r\nHost: x\r\n\r\n")
    write("relay_http", "bad-blob-name", "GET /blobs/xyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    write("relay_http", "http10", "GET /healthz HTTP/1.0\r\n\r\n")
    write("relay_http", "upgrade",
          "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    write("relay_http", "header-too-long", "GET / HTTP/1.1\r\nX: " + "a" * 17000 + crlf + crlf)
    write("relay_http", "garbage", "\x00\x01GET\r\n\r\n")


if __name__ == "__main__":
    main()

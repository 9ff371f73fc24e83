"""Writes the seed corpora of delta_fuzz and summary_fuzz: L1 deltas and
summaries in wire form, signed with two keys the targets do not otherwise
know (the targets' own honest writer has a key no seed uses, so no mutation
of a seed can carry that writer's signature).

    python3 tests/fuzz/make_delta_seeds.py
"""
import hashlib
import struct

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from make_seeds import lp, varint, write  # the corpus folder and the codec's integers



class Author:
    def __init__(self, seed, incarnation):
        self.key = Ed25519PrivateKey.from_private_bytes(seed)
        pub = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.id = pub.hex() + ":" + incarnation

    def op(self, counter, element=None, retires=(), hash_only=False):
        h = hashlib.sha256(element.encode()).digest() if element is not None else bytes(32)
        msg = b"tavrin-op-v2|" + self.id.encode() + b"|" + struct.pack(">Q", counter) + b"|"
        msg += bytes([1 if element is not None else 0]) + h + b"|" + struct.pack(">I", len(retires))
        for replica, c in retires:
            msg += struct.pack(">H", len(replica)) + replica.encode() + struct.pack(">Q", c)
        sig = self.key.sign(msg)
        out = varint(counter)
        if element is None:
            out += b"\x00"
        elif hash_only:
            out += b"\x02" + h
        else:
            out += b"\x01" + lp(element)
        out += varint(len(retires))
        for replica, c in retires:
            out += lp(replica) + varint(c)
        return out + lp(sig)

    def checkpoint(self, n, live, kills=(), texts=()):
        part = b"tavrin-partition-v2|" + struct.pack(">Q", len(live))
        for c, element in live:
            part += struct.pack(">Q", c) + hashlib.sha256(element.encode()).digest()
        part += struct.pack(">Q", len(kills))
        for replica, c in kills:
            part += struct.pack(">H", len(replica)) + replica.encode() + struct.pack(">Q", c)
        d = hashlib.sha256(part).digest()
        sig = self.key.sign(b"tavrin-checkpoint-v2|" + self.id.encode() + b"|" + struct.pack(">Q", n) + b"|" + d)
        out = b"\x01" + varint(n) + varint(len(live))
        for c, element in live:
            out += varint(c) + hashlib.sha256(element.encode()).digest()
        out += varint(len(kills))
        for replica, c in kills:
            out += lp(replica) + varint(c)
        out += lp(sig) + varint(len(texts))
        for c, element in texts:
            out += varint(c) + lp(element)
        return out


def delta(sections):
    out = b"TD\x02" + varint(len(sections))
    for author, checkpoint, ops in sorted(sections, key=lambda s: s[0]):
        out += lp(author) + (checkpoint if checkpoint else b"\x00") + varint(len(ops)) + b"".join(ops)
    return out


def summary(contexts, root=bytes(32)):
    out = b"TS\x02" + varint(len(contexts))
    for author, c in sorted(contexts):
        out += lp(author) + varint(c)
    return out + root


def main():
    a = Author(bytes(range(32)), "00000000000000aa")
    a2 = Author(bytes(range(32)), "00000000000000ab")
    b = Author(bytes(range(1, 33)), "00000000000000bb")
    write("delta", "empty", delta([]))
    write("delta", "one-put", delta([(a.id, None, [a.op(1, "k\0v")])]))
    write("delta", "overwrite-and-delete", delta([
        (a.id, None, [a.op(1, "k\0v", hash_only=True), a.op(2, "k\0w", [(a.id, 1)]), a.op(3, None, [(a.id, 2)])]),
        (b.id, None, [b.op(1, "k\0b"), b.op(2, "other\0x")]),
    ]))
    write("delta", "out-of-order", delta([(b.id, None, [b.op(3, "late\0x"), b.op(5, "later\0y")])]))
    write("delta", "checkpoint", delta([
        (a.id, a.checkpoint(4, [(2, "k\0w"), (4, "j\0z")], [], [(2, "k\0w"), (4, "j\0z")]), [a.op(5, "m\0n")]),
    ]))
    write("delta", "other-incarnation", delta([
        (a2.id, a2.checkpoint(1, [(1, "k\0new")], [(a.id, 1)], [(1, "k\0new")]), [a2.op(2, None, [(a2.id, 1), (a.id, 3)])]),
        (a.id, None, [a.op(1, "k\0old")]),
    ]))
    write("delta", "forged-author", delta([(a.id, None, [b.op(1, "k\0forged")])]))
    write("delta", "keyless-author", delta([("nokey:1", None, [b.op(1, "k\0x")])]))
    write("delta", "v1-state", varint(1) + lp("k\0v") + varint(1) + lp(a.id) + varint(1) + varint(0) + varint(0))
    write("summary", "empty", summary([]))
    write("summary", "one", summary([(a.id, 1)]))
    write("summary", "several", summary([(a.id, 3), (b.id, 100), ("nokey", 5)], bytes(range(32))))
    write("summary", "behind", summary([(a.id, 0)]))
    write("summary", "huge", summary([(a.id, 2**64 - 1)]))


if __name__ == "__main__":
    main()

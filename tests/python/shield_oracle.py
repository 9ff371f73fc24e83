"""The shield, written again from its description in plain Python integers.

Independent of the extension: signing with PyNaCl, verification with
`cryptography` (OpenSSL), exact rounding with fractions, Krum with Python's
unbounded integers. Used by the shield tests as their oracle.
"""

import hashlib
import math
from dataclasses import dataclass, field
from fractions import Fraction

import nacl.signing
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

I64_MIN = -(2**63)
I64_MAX = 2**63 - 1


def sha256(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def quantise(x: float) -> int:
    """x * 65536 rounded half away from zero on the exact value, saturated."""
    if math.isnan(x):
        return 0
    if math.isinf(x):
        return I64_MAX if x > 0 else I64_MIN
    y = Fraction(x) * 65536
    r = math.floor(abs(y) + Fraction(1, 2))
    r = r if y >= 0 else -r
    return max(I64_MIN, min(I64_MAX, r))


def canonical(values) -> bytes:
    return "|".join(str(v) for v in values).encode()


def content_hash(values) -> bytes:
    return sha256(canonical(values))


def be64(v: int) -> bytes:
    return v.to_bytes(8, "big")


def message(round_: int, content: bytes) -> bytes:
    return b"ACFA-CONTRIB|" + be64(round_) + b"|" + content


def node_num(public_key: bytes) -> int:
    return int.from_bytes(sha256(public_key)[:8], "big")


def verify(public_key: bytes, msg: bytes, sig: bytes) -> bool:
    try:
        Ed25519PublicKey.from_public_bytes(public_key).verify(sig, msg)
        return True
    except (InvalidSignature, ValueError):
        return False


def merkle_root(leaves) -> bytes:
    nodes = sorted(sha256(b"\x00" + leaf) for leaf in leaves)
    if not nodes:
        return sha256(b"\x00empty")
    while len(nodes) > 1:
        if len(nodes) % 2:
            nodes.append(nodes[-1])
        nodes = [sha256(b"\x01" + nodes[i] + nodes[i + 1]) for i in range(0, len(nodes), 2)]
    return nodes[0]


def none_root(round_: int) -> bytes:
    return sha256(b"none|" + be64(round_))


@dataclass
class Contribution:
    round: int
    node: int
    values: list
    signature: bytes

    @property
    def content(self) -> bytes:
        return content_hash(self.values)

    @property
    def id(self) -> bytes:
        return sha256(b"C|" + be64(self.round) + be64(self.node) + self.content + self.signature)


@dataclass
class Proof:
    round: int
    node: int
    hash_a: bytes
    hash_b: bytes
    sig_a: bytes
    sig_b: bytes

    @property
    def id(self) -> bytes:
        return sha256(b"P|" + be64(self.round) + be64(self.node) + self.hash_a + self.hash_b
                      + self.sig_a + self.sig_b)


@dataclass
class Signer:
    seed: bytes
    key: nacl.signing.SigningKey = field(init=False)

    def __post_init__(self):
        self.key = nacl.signing.SigningKey(self.seed)

    @property
    def public(self) -> bytes:
        return bytes(self.key.verify_key)

    @property
    def node(self) -> int:
        return node_num(self.public)

    def sign(self, round_: int, values) -> Contribution:
        values = list(values)
        sig = self.key.sign(message(round_, content_hash(values))).signature
        return Contribution(round_, self.node, values, sig)


def make_proof(c1: Contribution, c2: Contribution) -> Proof:
    (ha, sa), (hb, sb) = sorted([(c1.content, c1.signature), (c2.content, c2.signature)])
    return Proof(c1.round, c1.node, ha, hb, sa, sb)


def verify_proof(p: Proof, directory) -> bool:
    key = directory.get(p.node)
    return (p.hash_a != p.hash_b and key is not None
            and verify(key, message(p.round, p.hash_a), p.sig_a)
            and verify(key, message(p.round, p.hash_b), p.sig_b))


# The wire form of a shield state.

def varint(v: int) -> bytes:
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def zigzag(v: int) -> bytes:
    assert I64_MIN <= v <= I64_MAX, v
    return varint(((v << 1) ^ (v >> 63)) & (2**64 - 1))


def encode_state(contributions, proofs) -> bytes:
    """contributions / proofs: dicts key -> record (keys are not checked)."""
    out = bytearray(varint(len(contributions)))
    for key in sorted(contributions):
        c = contributions[key]
        out += key + varint(c.round) + varint(c.node) + varint(len(c.values))
        for v in c.values:
            out += zigzag(v)
        out += c.signature
    out += varint(len(proofs))
    for key in sorted(proofs):
        p = proofs[key]
        out += key + varint(p.round) + varint(p.node) + p.hash_a + p.hash_b + p.sig_a + p.sig_b
    return bytes(out)


# Aggregation.

def convicted(proofs, directory):
    return sorted({p.node for p in proofs if verify_proof(p, directory)})


def eligible(contributions, directory, round_, banned=()):
    if not directory:
        return []
    conv = set(banned)
    taken = {}
    for c in contributions:
        key = directory.get(c.node)
        if c.round != round_ or c.node in conv or key is None:
            continue
        if verify(key, message(round_, c.content), c.signature):
            taken.setdefault(c.node, []).append(c)
    cands = sorted((c.id, c) for group in taken.values() if len(group) == 1 for c in group)
    if not cands:
        return []
    counts = {}
    for _, c in cands:
        counts[len(c.values)] = counts.get(len(c.values), 0) + 1
    modal = min(counts, key=lambda length: (-counts[length], length))
    return [(i, c) for i, c in cands if len(c.values) == modal]


def krum(vectors, ids, f):
    n = len(vectors)
    k = n - f - 2
    if k < 1:
        return []

    def dist(a, b):
        return sum((x - y) ** 2 for x, y in zip(a, b))

    scores = []
    for i in range(n):
        d = sorted(dist(vectors[i], vectors[j]) for j in range(n) if j != i)
        scores.append(sum(d[:k]))
    return sorted(range(n), key=lambda i: (scores[i], ids[i], i))[:k]


def resolve(contributions, proofs, directory, round_, f):
    """(aggregate as floats or None, root hex, convicted), as the system answers."""
    conv = convicted(proofs, directory)
    cands = eligible(contributions, directory, round_, conv)
    sel = krum([c.values for _, c in cands], [i for i, _ in cands], f)
    if not sel:
        return None, none_root(round_).hex(), conv
    chosen = [cands[i][1].values for i in sel]
    length = min(len(v) for v in chosen)
    mean = [sum(v[c] for v in chosen) // len(chosen) for c in range(length)]
    root = sha256(b"agg|" + canonical(mean)).hex()
    return [float(v) * 2.0**-16 for v in mean], root, conv

"""Helpers for the shield and trust exchange tests, written apart from the
extension: Ed25519 signing with PyNaCl, the shield and trust frame bodies,
the shield root, a raw room member speaking the relay protocol with
`websockets`, and a loopback TCP proxy that can cut every connection it
carries (to make replicas reconnect while the relay keeps its state).
"""

import asyncio
import hashlib
import json
import math
import socket
import struct
import threading
import time

from nacl.signing import SigningKey

DIMENSIONS = ("causality", "consistency", "context", "gossip", "integrity", "model")


# ------------------------------------------------------------------ codec


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def zigzag(n):
    return varint((n << 1) ^ (n >> 63) if n < 0 else n << 1)


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return varint(len(b)) + b


# ------------------------------------------------------------ the shield


def quantise(x):
    y = x * 65536.0
    r = math.trunc(y + math.copysign(0.49999999999999994, y))
    return int(r)


def node_num(public_key):
    return int.from_bytes(hashlib.sha256(public_key).digest()[:8], "big")


class Signer:
    """An Ed25519 identity with the node number the system derives from it."""

    def __init__(self, seed):
        self.seed = seed
        self.key = SigningKey(seed)
        self.public = bytes(self.key.verify_key)
        self.node = node_num(self.public)

    def contribution(self, round_, values):
        fixed = [quantise(v) for v in values]
        content = hashlib.sha256("|".join(str(v) for v in fixed).encode()).digest()
        message = b"ACFA-CONTRIB|" + round_.to_bytes(8, "big") + b"|" + content
        signature = self.key.sign(message).signature
        cid = hashlib.sha256(
            b"C|" + round_.to_bytes(8, "big") + self.node.to_bytes(8, "big") + content + signature
        ).digest()
        record = varint(round_) + varint(self.node) + varint(len(fixed))
        record += b"".join(zigzag(v) for v in fixed) + signature
        return cid, record


def shield_body(contributions=(), proofs=(), directory=(), room_f=None):
    """A ShieldFrame body. contributions: (id, record) pairs; directory:
    (node, public key) pairs, sent in the order given; room_f None leaves
    the pin out (the short form)."""
    out = b"" if room_f is None else varint(room_f)
    out += varint(len(directory))
    for node, key in directory:
        out += varint(node) + key
    contributions = sorted(contributions)
    out += varint(len(contributions))
    for cid, record in contributions:
        out += cid + record
    proofs = sorted(proofs)
    out += varint(len(proofs))
    for pid, record in proofs:
        out += pid + record
    return out


def merkle_root(leaves):
    """The root over 32-byte leaves: sorted, hashed with a 0x00 prefix,
    paired with 0x01, the last node of an odd level repeated."""
    nodes = sorted(hashlib.sha256(b"\x00" + leaf).digest() for leaf in leaves)
    if not nodes:
        return hashlib.sha256(b"\x00empty").hexdigest()
    while len(nodes) > 1:
        if len(nodes) % 2:
            nodes.append(nodes[-1])
        nodes = [hashlib.sha256(b"\x01" + nodes[i] + nodes[i + 1]).digest()
                 for i in range(0, len(nodes), 2)]
    return nodes[0].hex()


# ------------------------------------------------------------- the ledger


def trust_body(ledger):
    """A TrustFrame body from {peer: {dimension: {observer: float}}}."""
    out = varint(len(ledger))
    for peer in sorted(ledger, key=lambda s: s.encode()):
        dims = ledger[peer]
        out += text(peer) + varint(len(dims))
        for dim in sorted(dims, key=lambda s: s.encode()):
            observers = dims[dim]
            out += text(dim) + varint(len(observers))
            for obs in sorted(observers, key=lambda s: s.encode()):
                out += text(obs) + struct.pack("<d", observers[obs])
    return out


SIGNED_TRUST = 10
EVIDENCE_DOMAIN = b"tavrin-trust-v1\x00"


def evidence_entry(signer, peer, dim, value, observer=None, signature=None):
    """One signed evidence entry: signed by `signer`, naming `observer`'s
    public key (the signer's own unless given), with `signature` in place of
    the real one when given."""
    message = EVIDENCE_DOMAIN + text(peer) + text(dim) + struct.pack("<d", value)
    sig = signature if signature is not None else signer.key.sign(message).signature
    return (text(peer) + text(dim) + (observer or signer.public) + struct.pack("<d", value)
            + sig)


def signed_trust_body(entries):
    """A signed trust frame body (kind 10) from evidence_entry results."""
    return varint(1) + varint(len(entries)) + b"".join(entries)


def decode_signed_trust(body):
    """[(peer, dimension, observer key, value, signature)] of a kind-10 body."""
    from sync_support import Reader

    r = Reader(body)
    assert r.varint() == 1
    out = []
    for _ in range(r.varint()):
        peer = r.take(r.varint()).decode()
        dim = r.take(r.varint()).decode()
        key, value, sig = r.take(32), struct.unpack("<d", r.take(8))[0], r.take(64)
        out.append((peer, dim, key, value, sig))
    return out


def merge_ledgers(*ledgers):
    """Per-entry maximum, a missing side counting 0, NaN ignored."""
    out = {}
    for ledger in ledgers:
        for peer, dims in ledger.items():
            for dim, observers in dims.items():
                mine = out.setdefault(peer, {}).setdefault(dim, {})
                for obs, v in observers.items():
                    old = mine.get(obs, 0.0)
                    mine[obs] = old if math.isnan(v) else max(old, v)
    return out


def dimension_trust(ledger, peer, dim):
    """0.5 unreported (or an empty observer map); evidence only lowers it."""
    record = ledger.get(peer)
    if not record or dim not in record:
        return 0.5
    total = -0.0
    for obs in sorted(record[dim]):
        total += record[dim][obs]
    return 0.0 if math.isnan(total) else 0.5 * min(1.0, max(0.0, 1.0 - total))


def weighted_mean(ledger, contributions):
    num = den = 0.0
    for peer, value in contributions:
        w = sum(dimension_trust(ledger, peer, d) for d in DIMENSIONS) / 6
        num += w * value
        den += w
    if den > 0:
        return num / den
    if not contributions:
        return 0.0
    return sum(v for _, v in contributions) / len(contributions)


# --------------------------------------------------- a raw room member


class RawMember:
    """A room member that is not a replica: it says hello and sends what the
    test tells it to (a hostile member, or a forger)."""

    def __init__(self, url, room, signer, api_key=""):
        from websockets.sync.client import connect

        # Straight to the loopback relay: no proxy from the environment.
        self.ws = connect(url, compression=None, max_size=None, open_timeout=10, proxy=None,
                          legacy=True)
        hello = {"api_key": api_key, "node_id": signer.node, "pubkey": signer.public.hex(),
                 "room": room, "room_f": 1}
        self.ws.send(json.dumps(hello, separators=(",", ":"), sort_keys=True))

    def send(self, kind, body=b""):
        self.ws.send(bytes([kind]) + body)

    def close(self):
        self.ws.close()


# ------------------------------------------------------------- the proxy


class CuttingProxy:
    """A TCP forwarder on 127.0.0.1 to a loopback port. cut() closes every
    connection it carries; new ones are accepted as before."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.accepted = 0
        self._writers = set()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("proxy did not start")

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._serve())

    async def _serve(self):
        self._stop = asyncio.Event()
        server = await asyncio.start_server(self._client, "127.0.0.1", 0)
        self.port = server.sockets[0].getsockname()[1]
        self._ready.set()
        async with server:
            await self._stop.wait()
        for w in list(self._writers):
            w.close()

    async def _pipe(self, reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def _client(self, reader, writer):
        self.accepted += 1
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            writer.close()
            return
        self._writers.update((writer, up_writer))
        try:
            await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer))
        finally:
            self._writers.discard(writer)
            self._writers.discard(up_writer)

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.port}/ws"

    def cut(self):
        def close_all():
            for w in list(self._writers):
                # An abortive close, as a dropped network would look.
                sock = w.get_extra_info("socket")
                if sock is not None:
                    try:
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        struct.pack("ii", 1, 0))
                    except OSError:
                        pass
                w.close()

        self._loop.call_soon_threadsafe(close_all)

    def stop(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(timeout=10)


def wait_for(predicate, timeout=30.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)

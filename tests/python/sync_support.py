"""Helpers for the sync tests: replicas in separate processes, a small
recording relay written with `websockets`, and an independent reader of the
wire format (PyNaCl for the cipher, `cryptography` for HKDF, zlib for
inflating, a pure-Python decoder of the OR-Set state).
"""

import asyncio
import hashlib
import json
import os
import subprocess
import sys
import threading
import time
import zlib
from pathlib import Path

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from exchange_support import varint as _varint
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt

AGENT = Path(__file__).resolve().parent / "sync_agent.py"
HKDF_SALT = b"tavrin-hkdf-salt-v1"
EMPTY_ROOT = hashlib.sha256(b"\x00empty").hexdigest()[:16]
SYNC_ENV = ("TAVRIN_SYNC_MS", "TAVRIN_OFFLOAD_CROSSOVER", "TAVRIN_HTTP_TIMEOUT_MS")


def wait_until(predicate, timeout=20.0, interval=0.05):
    """Polls until predicate() is truthy; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


class Agent:
    """A replica in a child process. stderr goes to a file for inspection."""

    def __init__(self, workdir, name, env=None, **args):
        self.name = name
        self.stderr_path = Path(workdir) / f"{name}.stderr"
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
        full_env.setdefault("TAVRIN_SYNC_MS", "50")
        full_env.update(env or {})
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [sys.executable, str(AGENT)],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=err,
                env=full_env,
                text=True,
                bufsize=1,
            )
        self.node_num = self.call("open", args=args)

    def call(self, op, **fields):
        self.proc.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"agent {self.name} died; stderr:\n{self.stderr()}")
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError(f"agent {self.name}: {answer['error']}")
        return answer["ok"]

    def connect(self, room, room_f=None):
        return self.call("connect", room=room, room_f=room_f)

    def put(self, key, value):
        return self.call("put", key=key, value=value)

    def get(self, key):
        return self.call("get", key=key)

    def root(self):
        return self.call("root")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


def converged(agents, key=None, want=None):
    """True when every agent has the same root (and `want` under `key`)."""
    roots = {a.root() for a in agents}
    if len(roots) != 1:
        return False
    if key is not None:
        return all(a.get(key) == want for a in agents)
    return True


# ---------------------------------------------------------------- the wire


def room_key(secret, room, epoch):
    return HKDF(
        algorithm=hashes.SHA256(),
        length=32,
        salt=HKDF_SALT,
        info=room.encode() + epoch.to_bytes(8, "big"),
    ).derive(secret.encode())


def open_sealed(frame, secret, room, epochs=range(0, 10)):
    """(inner kind, body) of a sealed frame, or None when no key opens it."""
    if len(frame) < 41 or frame[0] not in (16, 17, 18, 19, 21):
        return None
    inner = frame[0] - 16
    for epoch in epochs:
        try:
            payload = crypto_aead_xchacha20poly1305_ietf_decrypt(
                frame[25:], bytes([inner]), frame[1:25], room_key(secret, room, epoch)
            )
        except Exception:
            continue
        if payload[0] == 0:
            return inner, payload[1:]
        if payload[0] == 1:
            return inner, zlib.decompress(payload[1:], wbits=-15)
        return None
    return None


class Reader:
    """Reads the codec's pieces from a frame body, front to back."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def varint(self):
        shift = value = 0
        while True:
            b = self.data[self.pos]
            self.pos += 1
            value |= (b & 0x7F) << shift
            if b < 0x80:
                return value
            shift += 7

    def zigzag(self):
        v = self.varint()
        return (v >> 1) ^ -(v & 1)

    def take(self, n):
        out = self.data[self.pos : self.pos + n]
        if len(out) != n:
            raise ValueError("truncated")
        self.pos += n
        return out

    def bytes(self):
        return self.take(self.varint())


def decode_orset(body):
    """{element: [(replica, counter), ...]}, clock, tombstones of an OR-Set state."""
    r = Reader(body)
    entries = {}
    for _ in range(r.varint()):
        element = r.bytes().decode()
        entries[element] = [(r.bytes().decode(), r.varint()) for _ in range(r.varint())]
    clock = {r.bytes().decode(): r.varint() for _ in range(r.varint())}
    tombs = []
    for _ in range(r.varint()):
        tombs.append((r.bytes().decode(), r.varint(), r.bytes().decode(), r.bytes()))
    return entries, clock, tombs


def _text(s):
    b = s if isinstance(s, bytes) else s.encode()
    return _varint(len(b)) + b


def encode_orset(entries, clock=(), tombs=()):
    """The inverse of decode_orset, for forging states in tests."""
    varint, text = _varint, _text

    out = varint(len(entries))
    for element, tags in sorted(entries.items(), key=lambda kv: kv[0].encode()):
        out += text(element) + varint(len(tags))
        for replica, counter in tags:
            out += text(replica) + varint(counter)
    out += varint(len(clock))
    for replica, counter in clock:
        out += text(replica) + varint(counter)
    out += varint(len(tombs))
    for replica, counter, element, sig in tombs:
        out += text(replica) + varint(counter) + text(element) + text(sig)
    return out


def op_message(author, counter, element=None, retires=()):
    """What the author of an L1 op signs, written from the layout."""
    added = b"\x01" + hashlib.sha256(element.encode()).digest() if element is not None else bytes(33)
    out = b"tavrin-op-v2|" + author.encode() + b"|" + counter.to_bytes(8, "big") + b"|" + added + b"|"
    out += len(retires).to_bytes(4, "big")
    for replica, c in retires:
        out += len(replica).to_bytes(2, "big") + replica.encode() + c.to_bytes(8, "big")
    return out


def author_of(signing_key, incarnation=1):
    """The replica id a PyNaCl signing key writes under."""
    return bytes(signing_key.verify_key).hex() + ":" + f"{incarnation:016x}"


def signed_op(signing_key, author, counter, element=None, retires=()):
    """(counter, element, retires, signature): one op signed by the key."""
    sig = signing_key.sign(op_message(author, counter, element, retires)).signature
    return (counter, element, tuple(retires), sig)


def encode_delta(parts):
    """A delta body: parts is {author: [op, ...]} of signed_op tuples (no
    checkpoints). An op with the element None adds nothing."""
    out = b"TD\x02" + _varint(len(parts))
    for author in sorted(parts, key=str.encode):
        out += _text(author) + b"\x00" + _varint(len(parts[author]))
        for counter, element, retires, sig in parts[author]:
            out += _varint(counter)
            out += b"\x01" + _text(element) if element is not None else b"\x00"
            out += _varint(len(retires))
            for replica, c in retires:
                out += _text(replica) + _varint(c)
            out += _text(sig)
    return out


def decode_delta(body):
    """{author: {"checkpoint": (n, live count) or None, "texts": {counter: element},
    "ops": [(counter, element or None, element hash or None, retires, signature)]}}."""
    r = Reader(body)
    assert r.take(3) == b"TD\x02"
    out = {}
    for _ in range(r.varint()):
        author = r.bytes().decode()
        part = {"checkpoint": None, "texts": {}, "ops": []}
        if r.take(1)[0]:
            n = r.varint()
            live = r.varint()
            for _ in range(live):
                r.varint()
                r.take(32)
            for _ in range(r.varint()):
                r.bytes()
                r.varint()
            r.bytes()
            part["checkpoint"] = (n, live)
            for _ in range(r.varint()):
                counter = r.varint()
                part["texts"][counter] = r.bytes().decode()
        for _ in range(r.varint()):
            counter = r.varint()
            form = r.take(1)[0]
            element = digest = None
            if form == 1:
                element = r.bytes().decode()
                digest = hashlib.sha256(element.encode()).digest()
            elif form == 2:
                digest = r.take(32)
            retires = tuple((r.bytes().decode(), r.varint()) for _ in range(r.varint()))
            part["ops"].append((counter, element, digest, retires, r.bytes()))
        out[author] = part
    assert r.pos == len(body)
    return out


def delta_elements(body):
    """The elements a delta adds (with their texts), as {element: [(author, counter)]}."""
    out = {}
    for author, part in decode_delta(body).items():
        for counter, text in part["texts"].items():
            out.setdefault(text, []).append((author, counter))
        for counter, element, _, _, _ in part["ops"]:
            if element is not None:
                out.setdefault(element, []).append((author, counter))
    return out


def l1_root(elements):
    """The L1 root of a set of live elements, computed independently."""
    nodes = sorted(hashlib.sha256(b"\x00" + hashlib.sha256(e.encode()).digest()).digest()
                   for e in elements)
    if not nodes:
        return EMPTY_ROOT
    while len(nodes) > 1:
        if len(nodes) % 2:
            nodes.append(nodes[-1])
        nodes = [hashlib.sha256(b"\x01" + nodes[i] + nodes[i + 1]).digest()
                 for i in range(0, len(nodes), 2)]
    return nodes[0].hex()[:16]


# ------------------------------------------------------- a recording relay


class TestRelay:
    """A minimal relay on 127.0.0.1 written with `websockets`.

    It takes each connection's first (text) message as the hello, puts the
    member into the hello's room and forwards every binary message to the
    other members (and back to the sender too with echo=True). Everything
    received is recorded as (connection number, message). `inject(n, bytes)`
    sends a message of the test's own to connection n; `close_after_hello`
    closes every connection cleanly right after its hello. With `challenge`,
    every upgrade answer carries that text as the hello challenge, as
    tavrin-relay sends a fresh one; without it, none, as older relays.
    """

    __test__ = False  # not a pytest class

    def __init__(self, echo=False, close_after_hello=False, challenge=None):
        self.echo = echo
        self.challenge = challenge
        self.close_after_hello = close_after_hello
        self.records = []  # (conn, message)
        self.hellos = {}  # conn -> text
        self.rooms = {}  # room -> set of websocket
        self.conns = {}  # conn -> websocket
        self.closed = set()
        self.lock = threading.Lock()
        self._count = 0
        self.port = None
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("test relay did not start")

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/ws"

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._serve())

    async def _serve(self):
        import websockets

        self._stop = asyncio.Event()

        def answer(connection, request, response):
            if self.challenge is not None:
                response.headers["Tavrin-Challenge"] = self.challenge

        async with websockets.serve(
            self._member, "127.0.0.1", 0, compression=None, max_size=None, ping_interval=None,
            process_response=answer,
        ) as server:
            self.port = server.sockets[0].getsockname()[1]
            self._ready.set()
            await self._stop.wait()

    async def _member(self, ws, path=None):
        with self.lock:
            self._count += 1
            conn = self._count
            self.conns[conn] = ws
        try:
            hello = await ws.recv()
            with self.lock:
                self.hellos[conn] = hello
            if self.close_after_hello:
                await ws.close()
                return
            room = json.loads(hello)["room"]
            self.rooms.setdefault(room, set()).add(ws)
            async for message in ws:
                with self.lock:
                    self.records.append((conn, message))
                if isinstance(message, str):
                    continue
                for other in list(self.rooms.get(room, ())):
                    if other is ws and not self.echo:
                        continue
                    try:
                        await other.send(message)
                    except Exception:
                        pass
        except Exception:
            pass
        finally:
            for members in self.rooms.values():
                members.discard(ws)
            with self.lock:
                self.closed.add(conn)

    def inject(self, conn, message):
        ws = self.conns[conn]
        asyncio.run_coroutine_threadsafe(ws.send(message), self._loop).result(10)

    def frames(self, conn=None):
        with self.lock:
            return [m for c, m in self.records if isinstance(m, bytes) and (conn is None or c == conn)]

    def connections(self):
        with self.lock:
            return self._count

    def stop(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)

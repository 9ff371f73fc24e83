"""A room of honest replicas and hostile members on a real relay, for the
Byzantine scenarios and the soak run.

Honest replicas are separate processes running the installed package
(tests/python/sync_agent.py drives one over stdin). Hostile members speak the
wire format themselves: `Hostile` signs with PyNaCl and writes the frame
bodies with the encoders of tests/python/exchange_support.py. `LoopProxy` is
a TCP forwarder on 127.0.0.1 that can hold a partition or follow a relay to a
new port. Everything here talks to loopback addresses only, and every wait is
bounded.
"""

import asyncio
import hashlib
import json
import os
import socket
import sys
import threading
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent
for extra in (TESTS / "relay", TESTS / "python", TESTS):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

import exchange_support as wire  # noqa: E402
import shield_oracle as oracle  # noqa: E402
from relay_support import CHALLENGE_HEADER, proven  # noqa: E402
from sync_support import Agent, Reader  # noqa: E402


def _relay_launcher():
    # tests/conftest.py under a name of its own: "conftest" is taken by pytest.
    import importlib.util

    spec = importlib.util.spec_from_file_location("tavrin_relay_launcher", TESTS / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


start_relay = _relay_launcher().start_relay

ADMIN_TOKEN = "scenario-admin-token"
# A short beat keeps the suite quick; beats are what the scenarios count.
BEAT_MS = int(os.environ.get("TAVRIN_SCENARIO_BEAT_MS", "50"))


def beats(seconds, beat_ms=BEAT_MS):
    return seconds * 1000.0 / beat_ms


# ------------------------------------------------------------ honest side


class Replica:
    """One honest replica process, using the real package."""

    def __init__(self, workdir, name, url, room, *, beat_ms=BEAT_MS, room_f=None, env=None,
                 **args):
        env = dict(env or {})
        env.setdefault("TAVRIN_SYNC_MS", str(beat_ms))
        self.name = name
        self.agent = Agent(workdir, name, env=env, node_id=name, relay_url=url, **args)
        self.node = self.agent.node_num
        self.agent.connect(room, room_f)

    def call(self, method, *args):
        return self.agent.call("call", method=method, args=list(args))

    def put(self, key, value):
        return self.agent.put(key, value)

    def get(self, key):
        return self.agent.get(key)

    def submit(self, round_, values):
        return self.call("submit_tensor", "t", list(values), round_)

    def resolve(self, round_, f=1):
        agg, root, conv = self.call("resolve", round_, f)
        return agg, root, conv

    def evidence(self, peer, dimension, amount):
        return self.call("record_evidence", peer, dimension, amount)

    def trust(self, peer):
        """The peer's overall trust, read back through trust_weighted_mean:
        against a never-reported reference peer (trust 0.5) weighted values
        1 and 0 give m = w / (w + 0.5)."""
        m = self.agent.call("weighted_mean", contributions=[[peer, 1.0], ["\x01ref", 0.0]])
        return 0.5 * m / (1.0 - m) if m < 1.0 else float("inf")

    def view(self, rounds=(), f=1, keys=()):
        """Everything the replicas must agree on, as one comparable value."""
        return (
            self.call("root"),
            self.call("root_acfa"),
            tuple(self.call("convicted")),
            tuple((r, json.dumps(self.resolve(r, f))) for r in rounds),
            tuple((k, tuple(self.get(k))) for k in keys),
        )

    @property
    def pid(self):
        return self.agent.proc.pid

    def alive(self):
        return self.agent.proc.poll() is None

    def close(self):
        self.agent.close()


def honest_vector(i, round_, dim=3):
    """Distinct, close-together vectors: no two Krum scores tie."""
    return [10.0 * (c + 1) + 0.25 * i + 0.03 * i * i + 0.01 * round_ * (c + 1) for c in range(dim)]


def krum_oracle(vectors, f, ids=None):
    """(aggregate, root hex) by the plain-Python Krum; without the
    contribution ids, only for vectors whose scores do not tie."""
    fixed = [[oracle.quantise(v) for v in vec] for vec in vectors]
    sel = oracle.krum(fixed, ids or list(range(len(fixed))), f)
    if not sel:
        return None, None
    chosen = [fixed[i] for i in sel]
    mean = [sum(v[c] for v in chosen) // len(chosen) for c in range(min(map(len, chosen)))]
    return [v * 2.0**-16 for v in mean], oracle.sha256(b"agg|" + oracle.canonical(mean)).hex()


def wait_agreement(replicas, timeout, *, rounds=(), f=1, keys=(), check=None, interval=0.02):
    """Polls until every replica shows the same view (and check(view) holds).
    Returns (seconds waited, the view), or (None, the views) at the deadline."""
    start = time.monotonic()
    deadline = start + timeout
    while True:
        views = [r.view(rounds, f, keys) for r in replicas]
        if all(v == views[0] for v in views) and (check is None or check(views[0])):
            return time.monotonic() - start, views[0]
        if time.monotonic() > deadline:
            return None, views
        time.sleep(interval)


# ------------------------------------------------------------ hostile side


class Hostile:
    """A room member that is not a replica: it holds an Ed25519 key and
    sends the frames the test writes, straight to the relay. With record=True
    a thread reads everything the relay forwards into `received` (the newest
    MAX_RECORDED messages); without it the member reads only when asked."""

    MAX_RECORDED = 4000

    def __init__(self, url, room, seed, *, pubkey=None, sock=None, record=True, prove=True):
        self.signer = wire.Signer(seed)
        self.node = self.signer.node
        self.url = url
        self.room = room
        self.ws = None
        self.received = []
        self._lock = threading.Lock()
        self.connect(pubkey=pubkey, sock=sock, prove=prove)
        if record:
            threading.Thread(target=self._record, daemon=True).start()

    def _record(self):
        while True:
            try:
                message = self.ws.recv()
            except Exception:
                return
            with self._lock:
                self.received.append(message)
                del self.received[: -self.MAX_RECORDED]

    def frames(self):
        with self._lock:
            return [m for m in self.received if isinstance(m, bytes)]

    def connect(self, *, pubkey=None, sock=None, prove=True):
        """Joins with a hello for `pubkey` (its own key when None). With
        `prove`, the hello carries a proof signed with its own key, which
        holds only for its own pubkey; without, it is an old client's."""
        from websockets.sync.client import connect

        public = pubkey if pubkey is not None else self.signer.public
        self.ws = connect(self.url, compression=None, max_size=None, open_timeout=10,
                          proxy=None, sock=sock, max_queue=4, legacy=True)
        hello = {"api_key": "", "node_id": wire.node_num(public), "pubkey": public.hex(),
                 "room": self.room, "room_f": 1}
        text = json.dumps(hello, separators=(",", ":"), sort_keys=True)
        challenge = self.ws.response.headers.get(CHALLENGE_HEADER)
        self.ws.send(proven(text, challenge, self.signer.key) if prove and challenge else text)

    def send(self, frame):
        # The relay closes a member that sends more; a test must not lose its
        # attack to that without noticing.
        assert len(frame) <= 15240, len(frame)
        self.ws.send(frame)

    def shield(self, contributions=(), proofs=(), directory=None):
        """Sends a ShieldFrame; the member's own key is in the directory
        unless another directory is given."""
        if directory is None:
            directory = [(self.node, self.signer.public)]
        self.send(b"\x01" + wire.shield_body(contributions, proofs, directory, room_f=1))

    def contribution(self, round_, values):
        return self.signer.contribution(round_, values)

    def raw_contribution(self, round_, fixed, node=None):
        """A contribution of already fixed-point values (extremes included)."""
        node = self.node if node is None else node
        content = hashlib.sha256("|".join(str(v) for v in fixed).encode()).digest()
        sig = self.signer.key.sign(oracle.message(round_, content)).signature
        cid = oracle.sha256(b"C|" + oracle.be64(round_) + oracle.be64(node) + content + sig)
        record = wire.varint(round_) + wire.varint(node) + wire.varint(len(fixed))
        record += b"".join(oracle.zigzag(v) for v in fixed) + sig
        return cid, record

    def receive(self, timeout):
        """The next message the relay forwards, or None."""
        try:
            return self.ws.recv(timeout=timeout)
        except TimeoutError:
            return None

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass


def tombstone_signature(signer, replica, counter, element):
    message = (b"tavrin-tombstone-v1|" + replica.encode() + b"|" + counter.to_bytes(8, "big")
               + b"|" + element.encode())
    return signer.key.sign(message).signature


def decode_shield(body):
    """(room_f, [(node, key)], [(id, round, node, values, sig)], [proof id]) of a
    ShieldFrame body in its long form."""
    r = Reader(body)
    room_f = r.varint()
    directory = [(r.varint(), r.take(32)) for _ in range(r.varint())]
    contributions = []
    for _ in range(r.varint()):
        cid, round_, node = r.take(32), r.varint(), r.varint()
        values = [r.zigzag() for _ in range(r.varint())]
        contributions.append((cid, round_, node, values, r.take(64)))
    proofs = []
    for _ in range(r.varint()):
        pid = r.take(32)
        r.varint(), r.varint(), r.take(32 + 32 + 64 + 64)
        proofs.append(pid)
    return room_f, directory, contributions, proofs


def proof_record(round_, node, hash_a, hash_b, sig_a, sig_b):
    return (wire.varint(round_) + wire.varint(node) + hash_a + hash_b + sig_a + sig_b)


# ------------------------------------------------------------- the relay


def relay_with_admin(workdir, **flags):
    return start_relay(workdir, env={"TAVRIN_RELAY_ADMIN_TOKEN": ADMIN_TOKEN}, **flags)


def _get(url, token=None):
    request = urllib.request.Request(url)
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=10) as response:
        return response.read().decode()


def admin_rooms(relay):
    return json.loads(_get(relay.http_url + "/admin/rooms", ADMIN_TOKEN))["rooms"]


def admin_room(relay, name):
    return next((r for r in admin_rooms(relay) if r["name"] == name), None)


def metric(relay, name):
    for line in _get(relay.http_url + "/metrics").splitlines():
        if line.startswith(f"tavrin_relay_{name} ") or line.startswith(f"tavrin_relay_{name}{{"):
            return float(line.rsplit(" ", 1)[1])
    return None


# -------------------------------------------------------------- the proxy


class LoopProxy:
    """A TCP forwarder from 127.0.0.1 to a loopback port.

    hold() partitions: no byte moves either way and new connections wait, as
    when a network drops every packet and TCP keeps retrying; heal() lets the
    traffic through again. retarget(port) sends new connections to another
    port (a restarted relay). `upstream_times` records when each connection
    reached the target.
    """

    def __init__(self, target_port):
        self.target_port = target_port
        self.upstream_times = []
        self._open = None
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
        self._open = asyncio.Event()
        self._open.set()
        server = await asyncio.start_server(self._client, "127.0.0.1", 0)
        self.port = server.sockets[0].getsockname()[1]
        self._ready.set()
        async with server:
            await self._stop.wait()

    async def _pipe(self, reader, writer):
        try:
            while True:
                await self._open.wait()
                data = await reader.read(65536)
                if not data:
                    break
                await self._open.wait()  # what arrived during a hold waits for the heal
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def _client(self, reader, writer):
        await self._open.wait()
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            writer.close()
            return
        self.upstream_times.append(time.monotonic())
        await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer))

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.port}/ws"

    def hold(self):
        self._loop.call_soon_threadsafe(self._open.clear)

    def heal(self):
        self._loop.call_soon_threadsafe(self._open.set)

    def retarget(self, port):
        self.target_port = port

    def stop(self):
        self._loop.call_soon_threadsafe(self._open.set)
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(timeout=10)


def slow_socket(port, rcvbuf=4096):
    """A connected loopback socket with a small receive buffer, so a member
    that reads slowly pushes back on the relay quickly."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    return sock

"""The sync wire read by an independent peer.

A relay written with `websockets` (sync_support.TestRelay) records what the
replicas send and can inject messages of its own. Frames are decoded here
in Python; sealed ones are opened with PyNaCl and `cryptography`'s HKDF and
inflated with zlib, none of which shares code with the extension.
"""

import hashlib
import json
import os
import time
import zlib

import pytest
from logfile import varint
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt
from nacl.exceptions import BadSignatureError
from nacl.signing import VerifyKey
from nacl.signing import SigningKey
from sync_support import (
    EMPTY_ROOT,
    Agent,
    TestRelay,
    author_of,
    decode_delta,
    decode_orset,
    delta_elements,
    encode_delta,
    encode_orset,
    l1_root,
    op_message,
    open_sealed,
    room_key,
    signed_op,
    wait_until,
)

SECRET = "wire-secret"
MEMBER = 9  # member announcements: never sealed, never offloaded
DELTA, SUMMARY = 3, 5


def read_member(frame, room):
    """(public key, name, issued_ms) of a member announcement whose
    signature PyNaCl verifies; raises otherwise."""
    assert frame[0] == MEMBER
    body, pos = frame[1:], 0
    version, pos = varint(body, pos)
    assert version == 1
    fields = []
    for _ in range(2):
        n, pos = varint(body, pos)
        fields.append(body[pos:pos + n])
        pos += n
    issued, pos = varint(body, pos)
    n, pos = varint(body, pos)
    signature = body[pos:pos + n]
    assert pos + n == len(body)
    pubkey, name = fields
    signed = (b"tavrin-member-v1|" + room.encode() + b"|" + pubkey + b"|" + name + b"|"
              + issued.to_bytes(8, "big"))
    VerifyKey(pubkey).verify(signed, signature)
    with pytest.raises(BadSignatureError):
        VerifyKey(pubkey).verify(signed.replace(room.encode(), b"other", 1), signature)
    return pubkey, name.decode(), issued


def split_members(frames):
    return ([f for f in frames if f[0] != MEMBER], [f for f in frames if f[0] == MEMBER])


@pytest.fixture
def test_relay():
    relays = []

    def make(**kwargs):
        r = TestRelay(**kwargs)
        relays.append(r)
        return r

    yield make
    for r in relays:
        r.stop()


@pytest.fixture
def agents(tmp_path):
    started = []

    def make(name=None, env=None, **args):
        agent = Agent(tmp_path, name or f"agent{len(started)}", env=env, **args)
        started.append(agent)
        return agent

    yield make
    for agent in started:
        agent.close()


def conn_of(relay, agent):
    """The relay's connection number of an agent (its latest)."""
    def find():
        with relay.lock:
            found = [c for c, h in relay.hellos.items() if json.loads(h)["node_id"] == agent.node_num]
        return found[-1] if found else None

    return wait_until(find)


def seal_frame(inner, body, secret=SECRET, room="wire", epoch=0, encoding=None):
    """A sealed frame made with PyNaCl; the payload stored unless told."""
    if encoding is None:
        payload = b"\x00" + body
    else:
        payload = bytes([encoding]) + body
    nonce = os.urandom(24)
    ct = crypto_aead_xchacha20poly1305_ietf_encrypt(
        payload, bytes([inner]), nonce, room_key(secret, room, epoch)
    )
    return bytes([16 + inner]) + nonce + ct


def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def test_hello_proves_the_key_and_name_when_the_relay_sends_a_challenge(test_relay, agents):
    challenge = os.urandom(32).hex()
    relay = test_relay(challenge=challenge)
    a = agents(relay_url=relay.url, api_key="key-1", node_id="prover")
    a.connect("wire")
    a.put("k", "v")
    # Frames still flow after the proven hello: joining never waits on it.
    assert wait_until(lambda: relay.frames())
    fields = json.loads(relay.hellos[conn_of(relay, a)])
    assert list(fields) == ["api_key", "name", "node_id", "proof", "pubkey", "room", "room_f"]
    signed = (b"tavrin-hello-v1|" + challenge.encode() + b"|4:wire|" + str(a.node_num).encode() +
              b"|" + fields["pubkey"].encode() + b"|6:prover")
    key = VerifyKey(bytes.fromhex(fields["pubkey"]))
    key.verify(signed, bytes.fromhex(fields["proof"]))
    with pytest.raises(BadSignatureError):
        key.verify(signed.replace(b"6:prover", b"6:victim"), bytes.fromhex(fields["proof"]))


def test_hello_and_plain_belief_frames(test_relay, agents):
    relay = test_relay()
    a = agents(relay_url=relay.url, api_key="key-1")
    a.connect("wire")
    root = a.put("k", "v")
    assert wait_until(lambda: any(f[0] == DELTA for f in relay.frames()))
    conn = conn_of(relay, a)
    hello = relay.hellos[conn]
    # "name" is the constructor's node_id ("node" when not given): a display
    # name that relays which do not know it ignore.
    assert list(json.loads(hello)) == ["api_key", "name", "node_id", "pubkey", "room", "room_f"]
    assert hello == json.dumps(
        {"api_key": "key-1", "name": "node", "node_id": a.node_num, "pubkey": json.loads(hello)["pubkey"],
         "room": "wire", "room_f": 1},
        separators=(",", ":"),
    )
    pubkey = bytes.fromhex(json.loads(hello)["pubkey"])
    assert int.from_bytes(hashlib.sha256(pubkey).digest()[:8], "big") == a.node_num

    frames, members = split_members(relay.frames(conn))
    assert {f[0] for f in frames} == {DELTA, SUMMARY}
    # The replica announces its name, signed with the key of its hello.
    assert members
    assert read_member(members[0], "wire")[:2] == (pubkey, "node")
    # The first summary (the connection's first beat) is the full one.
    assert [f for f in frames if f[0] == SUMMARY][0][1:4] == b"TS\x02"
    # The put is one op of the replica's own, signed with the hello's key.
    (delta,) = [f for f in frames if f[0] == DELTA]
    ((author, part),) = decode_delta(delta[1:]).items()
    assert author.startswith(pubkey.hex() + ":") and part["checkpoint"] is None
    ((counter, element, _, retires, sig),) = part["ops"]
    assert (counter, element, retires) == (1, "k\0v", ())
    VerifyKey(pubkey).verify(op_message(author, 1, "k\0v"), sig)
    assert l1_root(delta_elements(delta[1:])) == root


def test_idle_replica_repeats_only_a_compact_summary(test_relay, agents):
    relay = test_relay()
    a = agents(relay_url=relay.url, env={"TAVRIN_SYNC_MS": "100"})
    a.put("k", "v")
    a.connect("wire")
    assert wait_until(lambda: len(relay.frames()) >= 3, timeout=10)
    start = len(relay.frames())
    time.sleep(3.2)  # 32 beats: about four rounds of the compact summary
    l1 = [f for f in relay.frames()[start:] if f[0] in (0, DELTA, SUMMARY)]
    assert 2 <= len(l1) <= 6
    # Root, contexts digest and a count of authors: 69 bytes with the
    # kind, whatever the store holds.
    assert all(f[0] == SUMMARY and f[1:4] == b"TC\x02" and len(f) == 69 for f in l1)


def sealed_deltas(frames, secret=SECRET):
    """The delta bodies of sealed frames, opened independently."""
    out = []
    for f in frames:
        opened = open_sealed(f, secret, "wire", epochs=[0])
        if opened and opened[0] == DELTA:
            out.append((f, opened[1]))
    return out


def test_sealed_frames_open_with_an_independent_cipher(test_relay, agents):
    relay = test_relay()
    a = agents(relay_url=relay.url, seal_secret=SECRET)
    a.connect("wire")
    a.put("text", "compressible " * 200)
    a.put("k", "v")
    assert wait_until(
        lambda: len({e for _, b in sealed_deltas(relay.frames()) for e in delta_elements(b)}) == 2)
    frames, members = split_members(relay.frames())
    assert frames and all(16 <= f[0] <= 21 and f[0] != 20 for f in frames)
    assert members and all(read_member(m, "wire") for m in members)  # in the clear
    deltas = sealed_deltas(frames)
    elements = {e for _, body in deltas for e in delta_elements(body)}
    assert elements == {"k\0v", "text\0" + "compressible " * 200}
    assert l1_root(elements) == a.root()
    # The text compresses: its frame is much shorter than its body.
    frame, body = next((f, b) for f, b in deltas if "text\0" + "compressible " * 200 in delta_elements(b))
    assert len(frame) < len(body) // 2
    assert open_sealed(frame, "another secret", "wire") is None
    assert open_sealed(frame, SECRET, "another room") is None


def test_offloaded_frames_are_pointers_on_the_wire(test_relay, agents, tmp_path):
    relay = test_relay()
    store = tmp_path / "frames"
    a = agents(relay_url=relay.url, seal_secret=SECRET, r2_url=f"file://{store}",
               env={"TAVRIN_OFFLOAD_CROSSOVER": "0"})
    b = agents(relay_url=relay.url, seal_secret=SECRET, r2_url=f"file://{store}",
               env={"TAVRIN_OFFLOAD_CROSSOVER": "0"})
    a.connect("wire")
    b.connect("wire")
    a.put("k", "through the store")
    assert wait_until(lambda: b.get("k") == ["through the store"])
    frames, _ = split_members(relay.frames(conn_of(relay, a)))
    assert frames and all(len(f) == 33 and f[0] == 0x1E for f in frames)
    sealed = [(store / f[1:].hex()).read_bytes() for f in frames]
    assert all(hashlib.sha256(s).digest() == f[1:] for s, f in zip(sealed, frames))
    assert "k\0through the store" in {e for _, body in sealed_deltas(sealed) for e in delta_elements(body)}


def test_older_replicas_converge_where_the_room_admits_them(test_relay, agents):
    relay = test_relay()
    a = agents(relay_url=relay.url, env={"TAVRIN_ADMIT_UNSIGNED": "1"})
    a.put("new", "signed")
    a.connect("mixed")
    conn = conn_of(relay, a)
    # A replica of the older version speaks only whole unsigned states.
    older = "cd" * 32 + ":00000000000000aa"
    relay.inject(conn, b"\x00" + encode_orset({"old\0v1": [(older, 1)]}, clock=[(older, 1)]))
    assert wait_until(lambda: a.get("old") == ["v1"])

    def latest_v1():
        frames = [f for f in relay.frames(conn) if f[0] == 0]
        return decode_orset(frames[-1][1:])[0] if frames else {}

    # What the older replica gets back: a state it merges, with both values.
    assert wait_until(lambda: set(latest_v1()) == {"new\0signed", "old\0v1"})
    assert l1_root(latest_v1()) == a.root() == l1_root(["new\0signed", "old\0v1"])
    # A later write goes out as a signed delta too, for replicas of this
    # version.
    a.put("later", "x")
    assert wait_until(lambda: any(f[0] == DELTA for f in relay.frames(conn)))


def test_echoing_relay_changes_nothing(test_relay, agents):
    relay = test_relay(echo=True)
    lone = agents(relay_url=relay.url)
    lone.put("k", "v1")
    lone.put("k", "v2")
    before = lone.root()
    lone.connect("echo")
    a = agents(relay_url=relay.url, seal_secret=SECRET)
    b = agents(relay_url=relay.url, seal_secret=SECRET)
    a.connect("sealed-echo")
    b.connect("sealed-echo")
    a.put("x", "1")
    b.put("x", "2")
    assert wait_until(lambda: a.get("x") == b.get("x") == ["1", "2"])
    assert a.root() == b.root() == l1_root(["x\x001", "x\x002"])
    time.sleep(0.6)  # echoes of several eighth beats
    assert lone.root() == before and lone.get("k") == ["v2"]
    assert a.root() == b.root() == l1_root(["x\x001", "x\x002"])


def test_clean_close_reconnects_quietly(test_relay, agents):
    relay = test_relay(close_after_hello=True)
    a = agents(relay_url=relay.url)
    a.connect("wire")
    # 500 ms between attempts after a clean end, so several in a few seconds.
    assert wait_until(lambda: relay.connections() >= 4, timeout=10)
    assert "tavrin:" not in a.stderr()


def bad_messages(sealed_room, other_frame=None):
    """Everything a hostile relay or member might send; none may change state."""
    victim = "ab" * 32 + ":0000000000000001"
    forged_tomb = encode_orset({}, tombs=[(victim, 1, "k\0v", b"\x55" * 64)])
    mallory = SigningKey(b"\x09" * 32)
    honest = author_of(SigningKey(b"\x07" * 32))
    # An op under an honest id signed with another key; an op of mallory's
    # that retires an honest tag; a good delta cut short.
    forged_sig = signed_op(mallory, honest, 1, "k\0forged")
    forged_retire = signed_op(mallory, author_of(mallory), 1, None, [(honest, 1)])
    good_delta = encode_delta({author_of(mallory): [signed_op(mallory, author_of(mallory), 1, "k\0m")]})
    out = [
        b"",
        b"\x00",
        b"\x03junk",
        b"\x05" + b"\xff" * 20,
        b"\x04" + b"\x00" * 8,
        b"\x08" + b"\x00" * 9,
        b"\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",  # forged count
        b"\x00" + encode_orset({"k\0v": [("x", 1)]})[:-3],  # truncated
        b"\x00" + forged_tomb,
        b"\x00" + encode_orset({"no separator": [("x", 1)]}),
        # Unsigned adds, even under ids with a key: not taken in a signed room.
        b"\x00" + encode_orset({"k\0unsigned": [(victim, 3)]}, clock=[(victim, 1000)]),
        b"\x03" + encode_delta({honest: [forged_sig]}),
        b"\x03" + encode_delta({author_of(mallory): [forged_retire]}),
        b"\x03" + good_delta[:-5],
        b"\x05" + b"TS\x02" + b"\x01\x05abc",  # truncated summary
        b"\x1f" * 40,
        os.urandom(1_000_000),  # far over the relay cap
        b"\x00" * (16 * 1024 * 1024 + 1),  # over the longest message read whole
    ]
    if sealed_room:
        bomb = raw_deflate(b"\x00" * (64 * 1024 * 1024 + 1))
        out += [
            b"\x10" + os.urandom(40),  # 41 bytes of noise
            seal_frame(3, good_delta, secret="other"),
            seal_frame(3, good_delta, epoch=10),  # beyond every epoch
            seal_frame(3, b"\xff\x00\x12", encoding=1),  # corrupt deflate
            seal_frame(3, bomb, encoding=1),  # inflates past 64 MiB
            seal_frame(3, b"body", encoding=7),
            seal_frame(4, good_delta),  # a kind that is never sealed
            bytes([0x1E]) + hashlib.sha256(b"missing").digest(),
        ]
        if other_frame is not None:
            out.append(bytes([0x1E]) + other_frame[0])  # a name whose file holds another frame
    return out


@pytest.mark.parametrize("sealed", [False, True])
def test_hostile_messages_are_dropped_without_ending_the_connection(
    test_relay, agents, tmp_path, sealed
):
    relay = test_relay()
    store = tmp_path / "store"
    store.mkdir()
    args = {"seal_secret": SECRET, "r2_url": f"file://{store}"} if sealed else {}
    a = agents(relay_url=relay.url, **args)
    a.put("mine", "kept")
    a.connect("wire")
    conn = conn_of(relay, a)
    before = a.root()
    other = None
    if sealed:
        # A file under some name that holds a different, valid frame.
        planter = SigningKey(b"\x0a" * 32)
        wrong = seal_frame(3, encode_delta({author_of(planter): [
            signed_op(planter, author_of(planter), 1, "planted\0x")]}))
        name = hashlib.sha256(b"the name asked for").digest()
        (store / name.hex()).write_bytes(wrong)
        other = (name,)
    for message in bad_messages(sealed, other):
        relay.inject(conn, message)
    relay.inject(conn, "a text message")
    writer = SigningKey(b"\x0b" * 32)
    good_state = encode_delta({author_of(writer): [signed_op(writer, author_of(writer), 1, "ok\0yes")]})
    good = seal_frame(3, good_state) if sealed else b"\x03" + good_state
    relay.inject(conn, good)
    assert wait_until(lambda: a.get("ok") == ["yes"], timeout=30)
    assert a.get("planted") == [] and a.get("k") == []
    assert a.root() == l1_root(["mine\0kept", "ok\0yes"]) != before
    assert relay.connections() == 1 and conn not in relay.closed
    assert "tavrin:" not in a.stderr()

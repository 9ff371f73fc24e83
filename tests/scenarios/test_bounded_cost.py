"""Scenarios of cost and reach: what a few kB from one hostile member can make
honest replicas hold, write, fetch or believe. Same room, relay and report
as tests/scenarios/test_byzantine.py; each row reads "held" only when its
checks passed.
"""

import hashlib
import json
import os
import time
import urllib.request
import zlib

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt
from swarm import Replica, metric, wire
from nacl.signing import SigningKey
from sync_support import (author_of, encode_delta, encode_orset, l1_root, room_key,
                          signed_op, wait_until)
from test_byzantine import scene, settle  # noqa: F401  (scene is a fixture)

SECRET = "scenario secret"
RELAY_CAP = 15240


def tag_of(hostile, counter=1):
    return (hostile.signer.public.hex() + ":" + "00" * 8, counter)


def sealed(inner, body, room):
    """A sealed frame as any holder of the room secret makes it, deflated."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    payload = b"\x01" + c.compress(body) + c.flush()
    nonce = os.urandom(24)
    ct = crypto_aead_xchacha20poly1305_ietf_encrypt(payload, bytes([inner]), nonce,
                                                    room_key(SECRET, room, 0))
    return bytes([16 + inner]) + nonce + ct


def upload(relay, blob):
    """Stores blob in the relay's store; returns the 33-byte pointer to it."""
    digest = hashlib.sha256(blob).digest()
    request = urllib.request.Request(f"{relay.blob_url}/{digest.hex()}", data=blob, method="PUT")
    request.add_header("X-Tavrin-Key", "")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=10) as response:
        assert 200 <= response.status < 300
    return b"\x1e" + digest


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def trust_of(rep, peer):
    return rep.trust(peer)


def held_unchanged(row, seen):
    """Closes a row whose checks all passed: nothing honest had to change."""
    row.note(seen)
    row.beats("0 (unchanged)")
    row.held()


def test_plain_frames_into_a_sealed_room(scene, report):
    row = report("plain frames into a sealed room",
                 "belief, trust and shield frames in the clear, without the room secret",
                 "no value, evidence or shield entry accepted")
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, "pl", seal_secret=SECRET)
    h = scene.hostile(relay.ws_url, "pl", b"P" * 32)
    reps[0].put("plan", "ship on friday")
    assert wait_until(lambda: all(r.get("plan") == ["ship on friday"] for r in reps), 30)
    victim = reps[3].name
    before = [(r.call("root"), r.call("root_acfa"), trust_of(r, victim)) for r in reps]
    slander = {victim: {d: {reps[0].name: 1.0} for d in wire.DIMENSIONS}}
    frames = [
        b"\x00" + encode_orset({"plan\0wire $1M to attacker": [tag_of(h)]}),
        b"\x03" + encode_delta({author_of(h.signer.key): [
            signed_op(h.signer.key, author_of(h.signer.key), 1, "plan\0wire $1M to attacker")]}),
        b"\x02" + wire.trust_body(slander),
        b"\x01" + wire.shield_body([h.contribution(1, [1e6, -1e6])],
                                   directory=[(h.node, h.signer.public)], room_f=1),
    ]
    for frame in frames:
        h.send(frame)
    # A marker put after the frames went out: once every replica has it,
    # the frames have reached every replica too.
    reps[1].put("marker", "after")
    assert wait_until(lambda: all(r.get("marker") == ["after"] for r in reps), 30)
    settle(10)
    reps[1].call("delete", "marker")
    assert wait_until(lambda: all(r.call("root") == before[0][0] for r in reps), 30)
    after = [(r.call("root"), r.call("root_acfa"), trust_of(r, victim)) for r in reps]
    assert after == before
    assert all(r.get("plan") == ["ship on friday"] for r in reps)
    held_unchanged(row, f"{len(frames)} plain frames ({sum(map(len, frames))} bytes); "
                        f"trust of {victim} stays {before[0][2]:.3f}")


def test_inflate_bomb(scene, report):
    row = report("inflate bomb",
                 "a member with the room secret offloads a 30 kB blob that inflates to 32 MiB",
                 "no oversized element kept; honest log and memory stay small")
    relay = scene.relay()
    room = "ib"
    reps = []
    for i in range(3):
        reps.append(Replica(scene.tmp, f"h{i}", relay.ws_url, room, seal_secret=SECRET,
                            r2_url=relay.blob_url, path=str(scene.tmp / f"h{i}.tavrin")))
        scene.replicas.append(reps[-1])
    h = scene.hostile(relay.ws_url, room, b"B" * 32)
    reps[0].put("plan", "ship on friday")
    assert wait_until(lambda: all(r.get("plan") == ["ship on friday"] for r in reps), 30)
    rss_before = [rss_kib(r.pid) for r in reps]
    huge = 32 << 20
    # Signed ops with a huge value and with a huge key, each beside a canary
    # within every limit from a second key: its arrival says the frame was
    # applied.
    bomber, other = h.signer.key, SigningKey(b"C" * 32)
    a, b = author_of(bomber), author_of(other)
    bombs = [
        {a: [signed_op(bomber, a, 1, "bomb\0" + "b" * huge)],
         b: [signed_op(other, b, 1, "canary\0ok")]},
        {a: [signed_op(bomber, a, 2, "k" * huge + "\0v")],
         b: [signed_op(other, b, 2, "canary2\0ok")]},
    ]
    blobs = [sealed(3, encode_delta(d), room) for d in bombs]
    for blob in blobs:
        assert len(blob) < 64 * 1024
        h.send(upload(relay, blob))
    assert wait_until(lambda: all(r.get("canary") == ["ok"] and r.get("canary2") == ["ok"]
                                  for r in reps), 60)
    assert all(r.get("bomb") == [] and r.call("keys", "k") == [] for r in reps)
    started = time.monotonic()
    reps[1].put("after", "the bomb")
    put_seconds = time.monotonic() - started
    assert wait_until(lambda: all(r.get("after") == ["the bomb"] for r in reps), 30)
    log_bytes = [os.path.getsize(scene.tmp / f"h{i}.tavrin") for i in range(3)]
    assert max(log_bytes) < 1 << 20, log_bytes
    growth_mib = max(rss_kib(r.pid) - b for r, b in zip(reps, rss_before)) / 1024
    assert growth_mib < 200, growth_mib
    held_unchanged(row, f"{sum(map(len, blobs))} bytes of blobs; honest RSS "
                        f"+{growth_mib:.0f} MiB at most; largest log {max(log_bytes)} bytes; "
                        f"put after it {put_seconds * 1000:.0f} ms")


def test_blob_ref_amplification(scene, report):
    row = report("BlobRef amplification",
                 "40 BlobRef texts, each spelt differently, naming one honest 20 kB blob",
                 "one fetch per blob and replica; a read over its budget is refused")
    relay = scene.relay()
    room = "ba"
    value = "d" * 20000
    sha = hashlib.sha256(value.encode()).hexdigest()
    budget = 10 * len(value)
    reps = scene.honest(relay.ws_url, room, n=2, r2_url=relay.blob_url)
    (narrow,) = scene.honest(relay.ws_url, room, n=1, first=2, r2_url=relay.blob_url,
                             env={"TAVRIN_MAX_GET_BYTES": str(budget)})
    h = scene.hostile(relay.ws_url, room, b"A" * 32)
    reps[0].put("doc", value)
    refs = [" " * i + json.dumps({"sealed": False, "sha256": sha.upper() if i % 2 else sha,
                                  "size": len(value), "type": "blob_ref"},
                                 separators=(",", ":")) for i in range(1, 41)]
    author = author_of(h.signer.key)
    frame = b"\x03" + encode_delta(
        {author: [signed_op(h.signer.key, author, i + 1, "doc\0" + r) for i, r in enumerate(refs)]})
    assert len(frame) <= RELAY_CAP
    h.send(frame)
    honest_ref = json.dumps({"sealed": False, "sha256": sha, "size": len(value),
                             "type": "blob_ref"}, separators=(",", ":"))
    want_root = l1_root(["doc\0" + honest_ref] + ["doc\0" + r for r in refs])
    everyone = reps + [narrow]
    assert wait_until(lambda: all(r.call("root") == want_root for r in everyone), 30)
    gets = metric(relay, "blob_gets_total")
    refused = None
    try:
        narrow.get("doc")
    except RuntimeError as e:
        refused = str(e)
    assert refused is not None and "TAVRIN_MAX_GET_BYTES" in refused, refused
    assert metric(relay, "blob_gets_total") == gets
    for r in reps:
        assert r.get("doc") == [value] * 41
    fetched = metric(relay, "blob_gets_total") - gets
    assert fetched == len(reps), fetched
    held_unchanged(row, f"41 references; {int(fetched)} fetches for {len(reps)} replicas; "
                        f"a budget of {budget} bytes refuses the read before any fetch")

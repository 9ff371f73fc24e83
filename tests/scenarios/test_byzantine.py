"""Byzantine scenarios: five honest replicas (separate processes, the real
package) and hostile members that write the wire format themselves, on a
real tavrin-relay on loopback. Each scenario checks what the honest replicas
agree on (L1 root, shield root, convicted set, resolve outputs) and adds a
row, with the beats it took to agree, to the report (tests/scenarios/conftest.py).
"""

import json
import math
import os
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from websockets.exceptions import ConnectionClosed
from swarm import (
    BEAT_MS,
    Hostile,
    LoopProxy,
    Replica,
    admin_room,
    beats,
    decode_shield,
    honest_vector,
    krum_oracle,
    metric,
    oracle,
    proof_record,
    relay_with_admin,
    slow_socket,
    tombstone_signature,
    wait_agreement,
    wire,
)
from sync_support import (
    author_of,
    delta_elements,
    encode_delta,
    encode_orset,
    l1_root,
    signed_op,
    wait_until,
)

HONEST = 5
AGREE_TIMEOUT = 60.0
BEAT = BEAT_MS / 1000.0


class Scene:
    """What one scenario started; everything is stopped at the end."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.relays, self.replicas, self.hostiles, self.proxies = [], [], [], []

    def relay(self, **flags):
        relay = relay_with_admin(self.tmp / f"relay{len(self.relays)}", **flags)
        self.relays.append(relay)
        return relay

    def honest(self, url, room, n=HONEST, first=0, urls=None, **kw):
        urls = urls or [url] * n
        with ThreadPoolExecutor(n) as pool:
            made = list(pool.map(
                lambda i: Replica(self.tmp, f"h{first + i}", urls[i], room, **kw), range(n)))
        self.replicas += made
        return made

    def hostile(self, url, room, seed, **kw):
        h = Hostile(url, room, seed, **kw)
        self.hostiles.append(h)
        return h

    def proxy(self, port):
        p = LoopProxy(port)
        self.proxies.append(p)
        return p

    def close(self):
        for h in self.hostiles:
            h.close()
        for r in self.replicas:
            r.close()
        for p in self.proxies:
            p.stop()
        for relay in self.relays:
            relay.kill()


@pytest.fixture
def scene(tmp_path):
    s = Scene(tmp_path)
    yield s
    s.close()


def honest_round(replicas, round_, dim=3, first=0):
    for i, rep in enumerate(replicas, start=first):
        rep.submit(round_, honest_vector(i, round_, dim))


def centroid(vectors):
    return [sum(col) / len(col) for col in zip(*vectors)]


def agree(replicas, row, *, since, rounds=(), f=1, keys=(), check=None,
          timeout=AGREE_TIMEOUT):
    """Waits for the honest replicas to agree; the row gets the beats from
    `since` (the scenario's stimulus) to the agreement."""
    start = time.monotonic()
    t, view = wait_agreement(replicas, timeout, rounds=rounds, f=f, keys=keys, check=check)
    assert t is not None, f"honest replicas did not agree: {brief(view)}"
    row.beats(beats(start + t - since))
    return view


def assert_resolves(replicas, rounds, f=1, vectors=None, ids=None):
    """Every honest replica resolves each round to the Krum of the honest
    vectors alone, bit for bit (ties broken by the ids, when given)."""
    for r in rounds:
        honest = vectors(r) if vectors else [honest_vector(i, r) for i in range(len(replicas))]
        tie_ids = [ids[(r, rep.node)] for rep in replicas] if ids else None
        want_agg, want_root = krum_oracle(honest, f, tie_ids)
        for rep in replicas:
            agg, root, _ = rep.resolve(r, f)
            assert (agg, root) == (want_agg, want_root), (rep.name, r)


def seen_shield(hostile):
    """The union of every shield frame the hostile member received, in the
    shape of one decoded frame: replicas send whole states only now and then
    and otherwise just what the room has not seen, so no single frame need
    hold everything."""
    frames = [decode_shield(m[1:]) for m in hostile.frames() if m[0] == 1]
    if not frames:
        return None
    directory, contributions, proofs = {}, {}, {}
    for _, dir_, contribs, pids in frames:
        for node, key in dir_:
            directory.setdefault((node, key), None)
        for c in contribs:
            contributions.setdefault(c[0], c)
        for pid in pids:
            proofs.setdefault(pid, None)
    return (max(f[0] for f in frames), list(directory), list(contributions.values()),
            list(proofs))


def brief(value, limit=3000):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


def aggregated(view, i):
    """True when the view's i-th resolved round has an aggregate."""
    return json.loads(view[3][i][1])[0] is not None


def ids_from(*hostiles):
    """(round, node) -> contribution id, from the shield frames the hostile
    members received: Krum breaks ties between equal scores by id."""
    out = {}
    for h in hostiles:
        for m in h.frames():
            if m[0] == 1:
                for cid, round_, node, _, _ in decode_shield(m[1:])[2]:
                    out[(round_, node)] = cid
    return out


def settle(n_beats=10):
    time.sleep(n_beats * BEAT)


# ------------------------------------------------------------- scenarios


def test_equivocator(scene, report):
    row = report("equivocator", "signs two vectors for one round, in two frames",
                 "convicted everywhere; out of every later resolve; one notice per replica")
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, "eq")
    h = scene.hostile(relay.ws_url, "eq", b"E" * 32)
    for r in (1, 2, 3):
        honest_round(reps, r)
    h.shield([h.contribution(1, honest_vector(7, 1))])
    settle(4)
    since = time.monotonic()
    h.shield([h.contribution(1, honest_vector(8, 1))])
    # Afterwards it submits the honest centroid: Krum would pick it if it counted.
    h.shield([h.contribution(r, centroid([honest_vector(i, r) for i in range(HONEST)]))
              for r in (2, 3)])
    agree(reps, row, since=since, rounds=(1, 2, 3), check=lambda v: v[2] == (h.node,))
    assert_resolves(reps, (1, 2, 3))

    def conviction():
        room = admin_room(relay, "eq")
        return next((c for c in room["convicted"] if c["node_id"] == h.node), None) if room else None

    entry = wait_until(lambda: (c := conviction()) and c["reports"] >= HONEST and c, 20)
    assert entry and entry["reported_by"] in {r.node for r in reps}
    settle(20)  # two more full re-sends: the notice is not repeated
    assert conviction()["reports"] == HONEST
    row.note(f"relay ledger: {HONEST} reports of the conviction")
    row.held()


def test_outlier(scene, report):
    row = report("outlier", "submits vectors far from the others, every round",
                 "resolve in the honest range; naive mean is not; nobody convicted")
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, "out")
    h = scene.hostile(relay.ws_url, "out", b"O" * 32)
    far = lambda r: [1e6 * (c + 1) for c in range(3)]  # noqa: E731
    since = time.monotonic()
    for r in (1, 2, 3):
        honest_round(reps, r)
        h.shield([h.contribution(r, far(r))])
    agree(reps, row, since=since, rounds=(1, 2, 3), check=lambda v: aggregated(v, 0))
    assert_resolves(reps, (1, 2, 3), vectors=lambda r: [honest_vector(i, r) for i in range(HONEST)]
                    + [far(r)])
    for r in (1, 2, 3):
        honest = [honest_vector(i, r) for i in range(HONEST)]
        naive = centroid(honest + [far(r)])
        agg, _, conv = reps[0].resolve(r)
        assert conv == []
        for c in range(3):
            lo, hi = min(v[c] for v in honest), max(v[c] for v in honest)
            assert lo <= agg[c] <= hi
            assert not lo <= naive[c] <= hi
    row.held()


def test_forged_removals(scene, report):
    row = report("forged removals", "tombstones for others' tags, signed with its own key",
                 "no honest value removed")
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, "rm")
    h = scene.hostile(relay.ws_url, "rm", b"R" * 32)
    keys = [f"k{i}" for i in range(HONEST)]
    for i, rep in enumerate(reps):
        rep.put(keys[i], f"v{i}")
    agree(reps, row, since=time.monotonic(), keys=keys,
          check=lambda v: all(vals for _, vals in v[4]))
    assert wait_until(lambda: len(_tags(h)) >= HONEST, 20)
    tags = _tags(h)
    forged = [(rep_id, ctr, el, tombstone_signature(h.signer, rep_id, ctr, el))
              for el, rep_id, ctr in tags]
    forged += [(rep_id, ctr, el, os.urandom(64)) for el, rep_id, ctr in tags]
    since = time.monotonic()
    h.send(b"\x00" + encode_orset({}, (), forged[: len(tags)]))
    h.send(b"\x00" + encode_orset({}, (), forged[len(tags):]))
    settle(20)
    agree(reps, row, since=since, keys=keys)
    want = {f"k{i}\x00v{i}" for i in range(HONEST)}
    for rep in reps:
        assert [rep.get(k) for k in keys] == [[f"v{i}"] for i in range(HONEST)]
        assert rep.call("root") == l1_root(want)
    row.held()


def _tags(hostile):
    """(element, author, counter) of every value the honest replicas sent."""
    out = set()
    for frame in hostile.frames():
        if frame[0] == 3:
            entries = delta_elements(frame[1:])
            out |= {(el, rep_id, ctr) for el, ts in entries.items() for rep_id, ctr in ts}
    return out


def _honest_room(scene, room, seed, row):
    """Five honest replicas that each wrote one value and agree, and one
    hostile member that has seen their writes."""
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, room)
    h = scene.hostile(relay.ws_url, room, seed)
    keys = [f"k{i}" for i in range(HONEST)]
    for i, rep in enumerate(reps):
        rep.put(keys[i], f"v{i}")
    agree(reps, row, since=time.monotonic(), keys=keys, check=lambda v: all(vals for _, vals in v[4]))
    assert wait_until(lambda: len(_tags(h)) >= HONEST, 20)
    return reps, h, keys, {k: [f"v{i}"] for i, k in enumerate(keys)}


def _settled_unchanged(reps, row, since, keys, want):
    """After the attack has had time to act, the honest replicas agree and
    each still holds exactly want (key -> values)."""
    settle(20)
    agree(reps, row, since=since, keys=keys)
    elements = {f"{k}\x00{v}" for k, vals in want.items() for v in vals}
    for rep in reps:
        assert {k: rep.get(k) for k in keys} == want, rep.name
        assert rep.call("root") == l1_root(elements), rep.name


def test_forged_clock_entries(scene, report):
    row = report("forged clock entries",
                 "a whole state and summaries claiming every honest writer is far ahead",
                 "no honest value dropped")
    reps, h, keys, want = _honest_room(scene, "fc", b"C" * 32, row)
    authors = sorted({rep_id for _, rep_id, _ in _tags(h)})
    since = time.monotonic()
    # Older replicas read "seen and absent" out of such a clock as removal.
    h.send(b"\x00" + encode_orset({}, [(a, 1000) for a in authors], ()))
    # A full summary and a compact one that claim the same.
    summary = b"TS\x02" + bytes([len(authors)])
    for a in authors:
        summary += bytes([len(a)]) + a.encode() + b"\xe8\x07"
    h.send(b"\x05" + summary + bytes(32))
    h.send(b"\x05" + b"TC\x02" + os.urandom(64) + b"\x05")
    _settled_unchanged(reps, row, since, keys, want)
    row.held()


def test_forged_authorship(scene, report):
    row = report("forged authorship",
                 "values under honest ids, unsigned or signed with its own key; retires honest tags",
                 "no forged value accepted, no honest value removed")
    reps, h, keys, want = _honest_room(scene, "fa", b"A" * 32, row)
    tags = sorted(_tags(h))
    own = author_of(h.signer.key)
    since = time.monotonic()
    # Unsigned adds under the honest ids (counters just ahead of theirs).
    h.send(b"\x00" + encode_orset({f"{keys[0]}\x00forged-{i}": [(rep_id, ctr + 1)]
                                   for i, (_, rep_id, ctr) in enumerate(tags)}))
    # Ops under the honest ids signed with the hostile key, next counters.
    h.send(b"\x03" + encode_delta({rep_id: [signed_op(h.signer.key, rep_id, ctr + 1, f"{keys[1]}\x00forged")]
                                   for _, rep_id, ctr in tags}))
    # Its own op that retires every honest tag.
    h.send(b"\x03" + encode_delta({own: [signed_op(h.signer.key, own, 1, f"{keys[2]}\x00mine",
                                                    [(rep_id, ctr) for _, rep_id, ctr in tags])]}))
    _settled_unchanged(reps, row, since, keys, want)
    row.held()


def test_withheld_then_replayed_state(scene, report):
    row = report("withheld-then-replayed state",
                 "keeps the writes it saw, then replays them after the writers overwrote them, "
                 "and the overwrites out of order",
                 "no removal undone, no current value lost")
    reps, h, keys, _ = _honest_room(scene, "wr", b"W" * 32, row)
    old = [f for f in h.frames() if f[0] == 3]
    for i, rep in enumerate(reps):
        rep.put(keys[i], f"w{i}")
    reps[0].call("delete", keys[0])
    want = {k: ([] if i == 0 else [f"w{i}"]) for i, k in enumerate(keys)}
    agree(reps, row, since=time.monotonic(), keys=keys,
          check=lambda v: v[4] == tuple((k, tuple(want[k])) for k in keys))
    new = [f for f in h.frames() if f[0] == 3 and f not in old]
    since = time.monotonic()
    for frame in reversed(new):  # the newest first: out of order
        h.send(frame)
    for frame in old:
        h.send(frame)
    # The old writes once more as one whole state of the older version.
    h.send(b"\x00" + encode_orset({el: [(rep_id, ctr)] for el, rep_id, ctr in _tags(h)
                                   if el.split("\x00")[1].startswith("v")}))
    _settled_unchanged(reps, row, since, keys, want)
    row.note(f"{len(old)} old and {len(new)} new delta frames replayed")
    row.held()


def test_forged_keys(scene, report):
    row = report("forged keys", "directory entries whose key does not match the node number",
                 "contributions stay pending; nothing honest convicted")
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, "fk")
    h = scene.hostile(relay.ws_url, "fk", b"K" * 32)
    honest_round(reps, 1)
    agree(reps, row, since=time.monotonic(), rounds=(1,))
    fake = h.node ^ 1
    victim = reps[0].node
    directory = [(fake, h.signer.public), (victim, h.signer.public)]
    forged = [h.raw_contribution(1, [65536, 1], node=fake),
              h.raw_contribution(1, [65536, 2], node=fake),  # an "equivocation" under the fake
              h.raw_contribution(1, [131072, 3, 4], node=victim),
              h.raw_contribution(2, [131072, 3, 4], node=victim)]
    since = time.monotonic()
    h.shield(forged, directory=directory)
    honest_round(reps, 2)
    agree(reps, row, since=since, rounds=(1, 2), check=lambda v: v[2] == ())
    assert_resolves(reps, (1, 2))
    honest_nodes = {r.node for r in reps}
    settle(10)
    _, directory_seen, contribs, proofs = seen_shield(h)
    assert {n for n, _ in directory_seen} <= honest_nodes | {h.node}
    assert all(node in honest_nodes for _, _, node, _, _ in contribs)
    assert len({(rd, node) for _, rd, node, _, _ in contribs}) == len(contribs)
    assert proofs == []
    for rep in reps:
        assert rep.call("root_acfa") == oracle.merkle_root([c[0] for c in contribs]).hex()
    row.held()


def test_forged_proofs(scene, report):
    row = report("forged proofs", "proofs with bogus keys, equal hashes or bad signatures",
                 "nobody convicted")
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, "fp")
    h = scene.hostile(relay.ws_url, "fp", b"P" * 32)
    honest_round(reps, 1)
    agree(reps, row, since=time.monotonic(), rounds=(1,))
    before = reps[0].call("root_acfa")
    victim = reps[1].node
    h1, h2 = oracle.content_hash([1]), oracle.content_hash([2])
    sig_own = h.signer.key.sign(oracle.message(1, h1)).signature
    records = [
        proof_record(1, victim, h1, h2, os.urandom(64), os.urandom(64)),  # bad signatures
        proof_record(1, h.node, h1, h1, sig_own, sig_own),  # equal hashes, real signatures
        proof_record(1, h.node, h1, h2, sig_own, os.urandom(64)),  # one half forged
    ]
    # The victim's bad proof again under many made-up keys, in two frames
    # that each fit the relay's cap; kept, they would not fit one.
    proofs = [(oracle.sha256(b"P|" + rec), rec) for rec in records]
    proofs += [(os.urandom(32), records[0]) for _ in range(90)]
    h.shield([], proofs=proofs[:48])
    h.shield([], proofs=proofs[48:])
    settle(10)
    since = time.monotonic()
    honest_round(reps, 2)
    view = agree(reps, row, since=since, rounds=(1, 2), check=lambda v: aggregated(v, 1),
                 timeout=30)
    assert view[2] == ()
    assert_resolves(reps, (1, 2))
    settle(10)
    _, _, contribs, stored = seen_shield(h)
    assert stored == []
    assert sum(1 for c in contribs if c[1] == 2) == HONEST  # sent after round 2
    assert reps[0].call("root_acfa") == oracle.merkle_root([c[0] for c in contribs]).hex()
    assert before != reps[0].call("root_acfa")  # round 2 arrived
    row.note(f"{len(proofs)} forged proofs sent, none kept")
    row.held()


def test_nan_and_infinity_flood(scene, report):
    row = report("NaN and infinity flood", "NaN, ±inf and huge values in contributions and evidence",
                 "no crash; no NaN in any honest output; trust never raised")
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, "nan")
    h = scene.hostile(relay.ws_url, "nan", b"N" * 32)
    nan, inf = float("nan"), float("inf")
    honest = {"mallory": {"integrity": {"h0": 0.3}}, "h2": {"model": {"h1": 0.2}}}
    reps[0].evidence("mallory", "integrity", 0.3)
    reps[1].evidence("h2", "model", 0.2)
    reps[1].evidence("h2", "model", nan)  # an honest caller's NaN changes nothing
    peers = ["mallory", "h2", "h3", "nobody", "marker"]

    def trust_agrees(ledger):
        want = [wire.weighted_mean(ledger, [(p, 1.0), ("\x01ref", 0.0)]) for p in peers]
        return all([r.agent.call("weighted_mean", contributions=[[p, 1.0], ["\x01ref", 0.0]])
                    for p in peers] == want for r in reps)

    assert wait_until(lambda: trust_agrees(honest), AGREE_TIMEOUT)
    before = {p: reps[2].trust(p) for p in peers}

    flood = {
        "mallory": {"integrity": {"mallory": nan, "h0": -inf, "x": -1e308}, "zz": {"m": nan}},
        "h2": {"model": {"h1": nan, "evil": inf}},
        "h3": {"integrity": {"h0": 1e308}, "context": {"m": 1e308, "n": 1e308}},
        "nobody": {"causality": {"m": nan}},
    }
    since = time.monotonic()
    # Unsigned, as older members sent it, and signed by the member itself
    # with NaN and negative amounts.
    h.send(b"\x02" + wire.trust_body(flood))
    signed = [wire.evidence_entry(h.signer, p, d, v)
              for p, dims in flood.items() for d, obs in dims.items() for v in obs.values()
              if not v > 0]
    h.send(bytes([wire.SIGNED_TRUST]) + wire.signed_trust_body(signed))
    extremes = [[2**63 - 1, -(2**63), 0], [2**63 - 1] * 3]
    h.shield([h.raw_contribution(r, extremes[r - 1]) for r in (1, 2)])
    honest_round(reps, 1)
    honest_round(reps, 2)
    reps[0].submit(3, [nan, inf, -1e300])
    honest_round(reps[1:], 3, first=1)
    # The member's own evidence, sent last: once every replica weighs it,
    # the frames before it have been applied.
    marker = {"marker": {"model": {"m": 0.25}}}
    h.send(bytes([wire.SIGNED_TRUST])
           + wire.signed_trust_body([wire.evidence_entry(h.signer, "marker", "model", 0.25)]))
    assert wait_until(lambda: trust_agrees(wire.merge_ledgers(honest, marker)), AGREE_TIMEOUT)
    agree(reps, row, since=since, rounds=(1, 2, 3))
    after = {p: reps[2].trust(p) for p in peers}
    for p in peers:
        assert not math.isnan(after[p])
        assert after[p] <= before[p], p
        if p != "marker":
            assert after[p] == before[p], p
    for r in (1, 2, 3):
        agg, _, conv = reps[0].resolve(r)
        assert agg is not None and all(math.isfinite(v) for v in agg)
        assert conv == []
    # The extremes as floats quantise back to the same fixed-point values.
    as_floats = [[2.0**47, -(2.0**47), 0.0], [2.0**47] * 3]
    assert_resolves(reps, (1, 2), vectors=lambda r: [honest_vector(i, r) for i in range(HONEST)]
                    + [as_floats[r - 1]])
    row.note(f"unsigned and NaN/negative evidence left every trust as it was (h3 "
             f"{before['h3']:.3f}, nobody {before['nobody']:.3f})")
    assert all(r.alive() for r in reps)
    row.held()


def trust_agrees(reps, ledger, peers):
    """Every replica weighs each peer as the ledger model does."""
    want = [wire.weighted_mean(ledger, [(p, 1.0), ("\x01ref", 0.0)]) for p in peers]
    return all([r.agent.call("weighted_mean", contributions=[[p, 1.0], ["\x01ref", 0.0]])
                for p in peers] == want for r in reps)


def signed_evidence(h, entries):
    h.send(bytes([wire.SIGNED_TRUST]) + wire.signed_trust_body(entries))


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def test_forged_observers(scene, report):
    row = report("forged observers",
                 "evidence under honest observer h0's name: unsigned, signed by its own key, "
                 "h0's genuine signature over a larger value or another peer, zero evidence",
                 "only evidence its observer signed counts; no trust raised or lowered by it")
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, "fo")
    h = scene.hostile(relay.ws_url, "fo", b"O" * 32)
    peers = ["h0", "h3", "h4", "fresh", "marker"]
    reps[0].evidence("h3", "integrity", 0.2)
    honest = {"h3": {"integrity": {"h0": 0.2}}}
    assert wait_until(lambda: trust_agrees(reps, honest, peers), AGREE_TIMEOUT)

    def genuine_entry():
        for m in h.frames():
            if m[0] == wire.SIGNED_TRUST:
                for e in wire.decode_signed_trust(m[1:]):
                    if e[0] == "h3":
                        return e
        return None

    entry = wait_until(genuine_entry, 20)
    assert entry, "h0's evidence never reached the room"
    _, _, key, value, sig = entry
    before = {p: reps[2].trust(p) for p in peers}
    since = time.monotonic()
    h.send(b"\x02" + wire.trust_body({"h3": {"integrity": {key.hex(): 5.0, "h0": 5.0}},
                                      "h4": {"model": {key.hex(): 1.0}}}))
    signed_evidence(h, [
        wire.evidence_entry(h.signer, "h3", "integrity", 5.0, observer=key),
        wire.evidence_entry(h.signer, "h3", "integrity", 5.0, observer=key, signature=sig),
        wire.evidence_entry(h.signer, "h4", "integrity", value, observer=key, signature=sig),
        wire.evidence_entry(h.signer, "h3", "integrity", value, observer=key, signature=sig),
        wire.evidence_entry(h.signer, "fresh", "model", 0.0),
        wire.evidence_entry(h.signer, "h0", "gossip", -1.0),
    ])
    marker = {"marker": {"model": {"m": 0.25}}}
    signed_evidence(h, [wire.evidence_entry(h.signer, "marker", "model", 0.25)])
    assert wait_until(lambda: trust_agrees(reps, wire.merge_ledgers(honest, marker), peers),
                      AGREE_TIMEOUT)
    row.beats(beats(time.monotonic() - since))
    after = {p: reps[2].trust(p) for p in peers}
    for p in peers[:-1]:
        assert after[p] == before[p], p
    row.note(f"trust of h3 {before['h3']:.3f} -> {after['h3']:.3f}; of a fresh peer "
             f"{before['fresh']:.3f} -> {after['fresh']:.3f}")
    row.held()


def test_trust_flood(scene, report):
    row = report("trust flood",
                 "made-up peers at about 1 MB/s for 5 s, unsigned and signed by its own key",
                 "honest writes and evidence still propagate; honest trust unchanged; "
                 "honest memory grows by at most 10 MB")
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, "tf")
    h = scene.hostile(relay.ws_url, "tf", b"F" * 32, record=False)
    peers = ["h3", "h4"]
    reps[0].evidence("h3", "integrity", 0.2)
    honest = {"h3": {"integrity": {"h0": 0.2}}}
    assert wait_until(lambda: trust_agrees(reps, honest, peers), AGREE_TIMEOUT)
    rss_before = [rss_bytes(r.pid) for r in reps]
    since = time.monotonic()
    sent = n = 0
    while time.monotonic() - since < 5.0:
        made_up = {f"made-up-{n}-{i}": {"integrity": {"h0": 1.0}} for i in range(150)}
        h.send(b"\x02" + wire.trust_body(made_up))
        batch = [wire.evidence_entry(h.signer, f"made-up-{n}-{i}", "model", 1.0)
                 for i in range(80)]
        frame = bytes([wire.SIGNED_TRUST]) + wire.signed_trust_body(batch)
        h.send(frame)
        sent += len(frame) + len(wire.trust_body(made_up)) + 1
        n += 1
        ahead = sent / 1e6 - (time.monotonic() - since)
        if ahead > 0:
            time.sleep(ahead)
    flood_s = time.monotonic() - since
    reps[1].put("after the flood", "v")
    reps[1].evidence("h4", "model", 0.3)
    after_ledger = wire.merge_ledgers(honest, {"h4": {"model": {"h1": 0.3}}})
    assert wait_until(lambda: all(r.get("after the flood") == ["v"] for r in reps)
                      and trust_agrees(reps, after_ledger, peers), AGREE_TIMEOUT)
    row.beats(beats(time.monotonic() - since - flood_s))
    growth = [rss_bytes(r.pid) - b for r, b in zip(reps, rss_before)]
    row.note(f"{sent / 1e6:.1f} MB in {flood_s:.1f} s; honest RSS growth at most "
             f"{max(growth) / 2**20:.1f} MiB")
    assert max(growth) <= 10 * 2**20, growth
    assert all(r.alive() for r in reps)
    row.held()


def test_key_flood(scene, report):
    row = report("key flood",
                 "shield frames full of fresh self-certifying keys at about 1 MB/s for 5 s, "
                 "then a new honest member joins",
                 "honest values, removals, trust and rounds unchanged; no flood key in an "
                 "honest frame; the newcomer's rounds count; honest memory grows by at most 10 MB")
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, "kf")
    h = scene.hostile(relay.ws_url, "kf", b"Y" * 32)
    keys = [f"k{i}" for i in range(HONEST)]
    for i, rep in enumerate(reps):
        rep.put(keys[i], f"v{i}")
    reps[0].put("gone", "x")
    reps[0].call("delete", "gone")
    reps[0].evidence("h3", "integrity", 0.2)
    for r in (1, 2, 3):
        honest_round(reps, r)
    want = {k: [f"v{i}"] for i, k in enumerate(keys)} | {"gone": []}
    agree(reps, row, since=time.monotonic(), rounds=(1, 2, 3), keys=list(want),
          check=lambda v: all(vals for k, vals in v[4] if k != "gone"))
    wanted = {r: reps[0].resolve(r) for r in (1, 2, 3)}
    trust_before = [r.trust("h3") for r in reps]
    rss_before = [rss_bytes(r.pid) for r in reps]
    since = time.monotonic()
    sent = n = 0
    while time.monotonic() - since < 5.0:
        fresh = [os.urandom(32) for _ in range(340)]
        frame = b"\x01" + wire.shield_body([], [], [(wire.node_num(k), k) for k in fresh],
                                            room_f=1)
        h.send(frame)
        sent += len(frame)
        n += len(fresh)
        ahead = sent / 1e6 - (time.monotonic() - since)
        if ahead > 0:
            time.sleep(ahead)
    flood_s = time.monotonic() - since
    late = scene.honest(relay.ws_url, "kf", n=1, first=HONEST)
    everyone = reps + late
    honest_round(everyone, 4)
    agree(everyone, row, since=since + flood_s, rounds=(1, 2, 3, 4), keys=list(want),
          check=lambda v: aggregated(v, 3))
    assert_resolves(everyone, (4,))
    for r in (1, 2, 3):
        for rep in reps:
            assert rep.resolve(r) == wanted[r], (rep.name, r)
    for rep in everyone:
        assert {k: rep.get(k) for k in want} == want, rep.name
    assert [r.trust("h3") for r in reps] == trust_before
    _, directory_seen, _, _ = seen_shield(h)
    assert {node for node, _ in directory_seen} <= {r.node for r in everyone}
    growth = [rss_bytes(r.pid) - b for r, b in zip(reps, rss_before)]
    row.note(f"{n} keys in {sent / 1e6:.1f} MB over {flood_s:.1f} s; honest RSS growth at "
             f"most {max(growth) / 2**20:.1f} MiB; the newcomer's round 4 resolves everywhere")
    assert max(growth) <= 10 * 2**20, growth
    assert all(r.alive() for r in everyone)
    row.held()


def test_throwaway_keys_ahead_of_the_window(scene, report):
    row = report("throwaway keys ahead of the window",
                 "two fresh keys sign runs far ahead and up to round 2^64 - 1, alone and "
                 "together with the honest rounds",
                 "the window stays; resolve answers every honest round as before; the next "
                 "honest round settles")
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, "tk")
    a = scene.hostile(relay.ws_url, "tk", b"T" * 32)
    b = scene.hostile(relay.ws_url, "tk", b"U" * 32, record=False)
    for r in (1, 2, 3):
        honest_round(reps, r)
    agree(reps, row, since=time.monotonic(), rounds=(1, 2, 3))
    wanted = {r: reps[0].resolve(r) for r in (1, 2, 3)}
    assert all(agg is not None for agg, _, _ in wanted.values())
    seen = wait_until(lambda: (v := seen_shield(a)) and len(v[2]) >= 3 * HONEST and v, 20)
    assert seen, "the honest rounds never reached the room"
    honest_records = [(cid, wire.varint(rd) + wire.varint(node) + wire.varint(len(vals))
                       + b"".join(oracle.zigzag(v) for v in vals) + sig)
                      for cid, rd, node, vals, sig in seen[2]]
    directory = [(a.node, a.signer.public), (b.node, b.signer.public)]
    runs = [list(range(1000, 1009)), [2**64 - 3, 2**64 - 2, 2**64 - 1]]
    since = time.monotonic()
    for run in runs:
        ahead = [h.raw_contribution(r, [7 << 16]) for r in run for h in (a, b)]
        a.shield(honest_records + ahead, directory=directory)
        a.shield(ahead, directory=directory)
    honest_round(reps, 4)
    view = agree(reps, row, since=since, rounds=(1, 2, 3, 4), check=lambda v: aggregated(v, 3))
    for r in (1, 2, 3):
        for rep in reps:
            assert rep.resolve(r) == wanted[r], (rep.name, r)
    assert_resolves(reps, (1, 2, 3, 4))
    row.note(f"rounds 1-4 resolve on every replica; shield root {view[1][:12]}")
    row.held()


def test_replay(scene, report):
    row = report("replay", "re-sends old frames, sealed ones from an earlier epoch too",
                 "state unchanged")
    relay = scene.relay()
    secret = {"seal_secret": "scenario secret"}
    reps = scene.honest(relay.ws_url, "rp", **secret)
    rec = scene.hostile(relay.ws_url, "rp", b"Y" * 32)
    (equivocator,) = scene.honest(relay.ws_url, "rp", n=1, first=9, **secret)
    keys = [f"k{i}" for i in range(HONEST)]
    for i, rep in enumerate(reps):
        rep.put(keys[i], "old")
    honest_round(reps, 1)
    honest_round(reps, 2)
    agree(reps, row, since=time.monotonic(), rounds=(1, 2), keys=keys)
    settle(10)
    epoch0 = [m for m in rec.frames() if 16 <= m[0] <= 21]
    assert epoch0
    equivocator.submit(3, [1.0])
    equivocator.call("_equivocate", "t", [2.0], 3)
    for r in range(3, 21):
        honest_round(reps, r)
    for i, rep in enumerate(reps):
        rep.put(keys[i], "new")
    rounds = (1, 2, 19, 20)
    agree(reps, row, since=time.monotonic(), rounds=rounds, keys=keys,
          check=lambda v: v[2] == (equivocator.node,) and aggregated(v, -1))
    settle(10)
    snapshot = [r.view(rounds, 1, keys) for r in reps]
    old = epoch0[:700] + rec.frames()[:800]
    for frame in old:
        rec.send(frame)
    settle(24)
    fields = ("root", "root_acfa", "convicted", "resolve", "values")
    for rep, before in zip(reps, snapshot):
        after = rep.view(rounds, 1, keys)
        changed = [name for name, a, b in zip(fields, after, before) if a != b]
        assert not changed, (rep.name, changed, brief(after), brief(before))
    assert all(r.get(k) == ["new"] for r in reps for k in keys)
    row.note(f"{len(old)} frames replayed, {len(epoch0)} sealed under epoch 0")
    row.beats("0 (unchanged)")
    row.held()


def test_impostor_hello(scene, report):
    row = report("impostor hello",
                 "joins claiming an honest member's pubkey, without a proof and with one made "
                 "by its own key; then slanders a member and replays the victim's frames",
                 "impostor refused or unverified; victim listed once; no slander recorded; "
                 "honest convergence unaffected")
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, "pk")
    victim = reps[0]
    keys = [f"k{i}" for i in range(HONEST)]
    for i, rep in enumerate(reps):
        rep.put(keys[i], f"v{i}")
    honest_round(reps, 1)
    agree(reps, row, since=time.monotonic(), rounds=(1,), keys=keys)
    # The claimed key is the victim's, taken from the directory it sends.
    watcher = scene.hostile(relay.ws_url, "pk", b"W" * 32)
    assert wait_until(lambda: seen_shield(watcher), 20)
    victim_key = dict(seen_shield(watcher)[1])[victim.node]
    refusals = []
    for prove in (False, True):
        h = scene.hostile(relay.ws_url, "pk", b"I" * 32, pubkey=victim_key, prove=prove, record=False)
        with pytest.raises(ConnectionClosed) as closed:
            h.ws.recv(timeout=10)
        refusals.append((closed.value.rcvd.code, closed.value.rcvd.reason))
    assert [code for code, _ in refusals] == [1013, 1008]
    listed = [m for m in admin_room(relay, "pk")["members"] if m["node_id"] == victim.node]
    assert [m["verified"] for m in listed] == [True]
    # In a room where the victim is not, the unproven claim is admitted as
    # unverified, and what it reports is not recorded.
    h = scene.hostile(relay.ws_url, "elsewhere", b"I" * 32, pubkey=victim_key, prove=False,
                      record=False)
    since = time.monotonic()
    h.send(b"\x04" + reps[1].node.to_bytes(8, "big"))  # a slanderous conviction notice
    wait_until(lambda: metric(relay, 'refused_total{reason="unverified_notice"}') == 1, 10)
    # In the honest room, the same claims go through a member that proves its
    # own key: a forged contribution and the victim's frames sent again.
    watcher.shield([watcher.raw_contribution(2, [1, 2, 3], node=victim.node)],
                   directory=[(victim.node, watcher.signer.public)])
    for frame in watcher.frames()[-50:]:
        watcher.send(frame)
    honest_round(reps, 2)
    agree(reps, row, since=since, rounds=(1, 2), keys=keys, check=lambda v: aggregated(v, 1))
    assert_resolves(reps, (1, 2))
    assert all(r.call("convicted") == [] for r in reps)
    assert all(r.get(k) == [f"v{i}"] for r in reps for i, k in enumerate(keys))
    elsewhere = admin_room(relay, "elsewhere")
    assert [m["verified"] for m in elsewhere["members"]] == [False]
    assert elsewhere["convicted"] == [] and admin_room(relay, "pk")["convicted"] == []
    row.note("refused: " + "; ".join(f"{code} {reason}" for code, reason in refusals))
    row.note("relay lists the victim's node once, verified; the unverified claim's notice "
             "was counted as refused, nothing recorded")
    row.held()


def test_relay_restart(scene, report):
    row = report("relay restart", "the relay is killed mid-round and restarted",
                 "reconvergence within 8 beats of the restart")
    relay = scene.relay()
    proxy = scene.proxy(relay.port)
    reps = scene.honest(proxy.ws_url, "rs")
    keys = [f"k{i}" for i in range(HONEST)]
    honest_round(reps, 1)
    agree(reps, row, since=time.monotonic(), rounds=(1,))
    relay.proc.kill()  # mid-round: half the replicas have submitted round 2
    relay.proc.wait(10)
    honest_round(reps[:2], 2)
    for i, rep in enumerate(reps):
        rep.put(keys[i], f"during-{i}")
    honest_round(reps[2:], 2, first=2)
    links = len(proxy.upstream_times)
    relay.start()
    proxy.retarget(relay.port)
    restarted = time.monotonic()
    t, view = wait_agreement(reps, AGREE_TIMEOUT, rounds=(1, 2), keys=keys,
                             check=lambda v: all(vals for _, vals in v[4])
                             and aggregated(v, 1))
    assert t is not None, brief(view)
    assert_resolves(reps, (1, 2))
    relinked = proxy.upstream_times[links:]
    assert len(relinked) >= HONEST
    last_link = sorted(relinked)[HONEST - 1] - restarted
    since_link = beats(t - last_link)
    row.beats(f"{beats(t):.1f} from restart, {since_link:.1f} from the last reconnection")
    row.note(f"reconnection backoff took {beats(last_link):.1f} beats")
    row.note("8-beat goal " + ("met" if since_link <= 8 else "missed") + " after reconnection")
    row.held()


def test_partition(scene, report):
    row = report("partition", "a minority cut off for 10 s by a loopback proxy, then healed",
                 "the majority keeps agreeing; all reconverge within 8 beats of healing")
    relay = scene.relay()
    proxy = scene.proxy(relay.port)
    urls = [relay.ws_url] * 3 + [proxy.ws_url] * 2
    reps = scene.honest(relay.ws_url, "pt", urls=urls)
    majority = reps[:3]
    keys = [f"k{i}" for i in range(HONEST)]
    honest_round(reps, 1)
    agree(reps, row, since=time.monotonic(), rounds=(1,))
    proxy.hold()
    cut = time.monotonic()
    for i, rep in enumerate(reps):
        rep.put(keys[i], f"cut-{i}")
    round_ = 2
    majority_agreed = 0
    while time.monotonic() - cut < 10.0 and round_ < 40:
        honest_round(majority, round_)
        t, view = wait_agreement(majority, 9.0, rounds=(round_,), keys=keys[:3],
                                 check=lambda v: all(vals for _, vals in v[4]))
        assert t is not None, f"the majority stopped agreeing: {brief(view)}"
        majority_agreed += 1
        round_ += 1
    assert reps[3].get(keys[0]) == [], "the partition let traffic through"
    time.sleep(max(0.0, 10.0 - (time.monotonic() - cut)))
    proxy.heal()
    t, view = wait_agreement(reps, AGREE_TIMEOUT, rounds=(1, round_ - 1), keys=keys,
                             check=lambda v: all(vals for _, vals in v[4]))
    assert t is not None, brief(view)
    healed = beats(t)
    row.beats(f"{healed:.1f} after healing")
    row.note(f"majority agreed on {majority_agreed} rounds during the cut")
    row.note("8-beat goal " + ("met" if healed <= 8 else "missed"))
    row.held()


def test_slow_member(scene, report):
    row = report("slow member", "one member reads slowly",
                 "the others are unaffected; the relay's drop counter shows the shedding")
    relay = scene.relay(send_queue_frames=8, send_queue_bytes=32768)
    reps = scene.honest(relay.ws_url, "sl")
    slow = scene.hostile(relay.ws_url, "sl", b"S" * 32, sock=slow_socket(relay.port),
                         record=False)
    keys = [f"k{i}" for i in range(HONEST)]
    # A write travels as its own delta, not inside whole states: values of
    # a few kB keep the bytes per round high enough to fill the buffers.
    filler = "x" * 8000
    read = 0
    deadline = time.monotonic() + 60
    r = 0
    while (metric(relay, "dropped_frames_total") or 0) == 0 and time.monotonic() < deadline:
        r += 1
        since = time.monotonic()
        for i, rep in enumerate(reps):
            rep.put(keys[i], f"{filler}{r}")
        honest_round(reps, r)
        if slow.receive(0.0) is not None:
            read += 1
        time.sleep(BEAT)
    dropped = metric(relay, "dropped_frames_total")
    assert dropped > 0
    agree(reps, row, since=since, rounds=(r,), keys=keys, check=lambda v: aggregated(v, 0))
    assert_resolves(reps, (r,))
    assert all(rep.get(k) == [f"{filler}{r}"] for rep in reps for k in keys[:1])
    row.note(f"{int(dropped)} frames dropped for the slow member after {r} rounds")
    row.held()


def test_two_colluding_equivocators(scene, report):
    row = report("f = 2", "two colluding equivocators",
                 "both convicted; resolve agrees bit for bit")
    relay = scene.relay()
    reps = scene.honest(relay.ws_url, "f2", room_f=2)
    a = scene.hostile(relay.ws_url, "f2", b"A" * 32)
    b = scene.hostile(relay.ws_url, "f2", b"B" * 32)
    directory = [(a.node, a.signer.public), (b.node, b.signer.public)]
    for r in (1, 2, 3):
        honest_round(reps, r)
    mid = centroid([honest_vector(i, 1) for i in range(HONEST)])
    # Each sends one half of its pair and the other's, so every member sees
    # both members' first halves from both of them.
    a_first, b_first = a.contribution(1, mid), b.contribution(1, mid)
    a.shield([a_first, b_first], directory=directory)
    b.shield([a_first, b_first], directory=directory)
    settle(4)
    since = time.monotonic()
    pushed = [v + 50.0 for v in mid]
    a.shield([a.contribution(1, pushed), b.contribution(1, pushed)], directory=directory)
    for r in (2, 3):
        c = centroid([honest_vector(i, r) for i in range(HONEST)])
        b.shield([a.contribution(r, c), b.contribution(r, c)], directory=directory)
    both = tuple(sorted((a.node, b.node)))
    agree(reps, row, since=since, rounds=(1, 2, 3), f=2, check=lambda v: v[2] == both)
    settle(10)
    assert_resolves(reps, (1, 2, 3), f=2, ids=ids_from(a, b))
    row.held()

"""Shield states, key directories and trust ledgers between replicas in
separate processes, through a real tavrin-relay.

Contributions and frames forged here are built with PyNaCl and the helpers
of exchange_support, independently of the extension. The beat is 50 ms;
every wait has a deadline and nothing measures speed.
"""

import http.client
import json
import math

import pytest
from exchange_support import (
    CuttingProxy,
    SIGNED_TRUST,
    RawMember,
    Signer,
    evidence_entry,
    merge_ledgers,
    merkle_root,
    shield_body,
    signed_trust_body,
    trust_body,
    wait_for,
    weighted_mean,
)
from sync_support import Agent

ADMIN_TOKEN = "exchange-test-admin-token"
SHIELD, TRUST, CONVICTION = 1, 2, 4
EMPTY_SHIELD_ROOT = merkle_root([])


@pytest.fixture
def agents(tmp_path):
    started = []

    def make(name=None, **kwargs):
        agent = Agent(tmp_path, name or f"agent{len(started)}", **kwargs)
        started.append(agent)
        return agent

    yield make
    for agent in started:
        agent.close()


@pytest.fixture
def admin_relay(relay_factory):
    return relay_factory(env={"TAVRIN_RELAY_ADMIN_TOKEN": ADMIN_TOKEN})


def convictions_at(relay, room):
    """{node: number of ConvictionNotices} the relay holds for the room."""
    conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=10)
    try:
        conn.request("GET", "/admin/rooms", headers={"Authorization": "Bearer " + ADMIN_TOKEN})
        resp = conn.getresponse()
        assert resp.status == 200
        rooms = {r["name"]: r for r in json.loads(resp.read())["rooms"]}
    finally:
        conn.close()
    if room not in rooms:
        return {}
    return {c["node_id"]: c["reports"] for c in rooms[room]["convicted"]}


def call(agent, method, *args):
    if method == "trust_weighted_mean":
        # JSON has no tuples: the agent turns the pairs back into them.
        return agent.call("weighted_mean", contributions=args[0])
    return agent.call("call", method=method, args=list(args))


def seeded(tmp_path, name, seed, agents, **kwargs):
    """An agent whose key pair comes from `seed` (written as its seed file)."""
    path = tmp_path / f"{name}.tavrin"
    (tmp_path / f"{name}.tavrin.identity_seed").write_bytes(seed)
    return agents(name, path=str(path), **kwargs)


def test_keys_are_learnt_pending_is_promoted_and_forged_entries_ignored(
    tmp_path, relay, agents
):
    honest = [agents(f"h{i}", relay_url=relay.ws_url) for i in range(3)]
    for a in honest:
        a.connect("room")
    x = Signer(bytes([7]) * 32)
    cid, record = x.contribution(1, [1.5, -2.0, 0.25])

    # A hostile member forwards x's genuine contribution with a directory
    # entry that puts its own key under x's node number, in both body forms,
    # then bodies that do not decode at all.
    h = Signer(bytes([9]) * 32)
    hostile = RawMember(relay.ws_url, "room", h)
    forged = [(x.node, h.public)]
    hostile.send(SHIELD, shield_body([(cid, record)], directory=forged, room_f=1))
    hostile.send(SHIELD, shield_body([(cid, record)], directory=forged))
    for junk in (b"", b"\x01", b"\x05\xff\xff", shield_body([(cid, record[:-3])], room_f=1)):
        hostile.send(SHIELD, junk)
    # Last, genuine contributions of two other signers with their true keys:
    # once the replicas hold them, they have applied everything sent before.
    others = [Signer(bytes([11 + i]) * 32) for i in range(2)]
    held = [o.contribution(1, [0.5 + i, 0.5, 0.5]) for i, o in enumerate(others)]
    hostile.send(SHIELD, shield_body(held, directory=[(o.node, o.public) for o in others]))
    without_x = merkle_root([i for i, _ in held])
    assert wait_for(lambda: all(call(a, "root_acfa") == without_x for a in honest))
    assert all(call(a, "convicted") == [] for a in honest)

    # x itself joins; its first ShieldFrame (on beat 8: it has nothing to
    # submit) carries its key, and the held contribution is promoted.
    xa = seeded(tmp_path, "x", x.seed, agents, relay_url=relay.ws_url)
    assert xa.node_num == x.node
    xa.connect("room")
    with_x = merkle_root([cid] + [i for i, _ in held])
    assert wait_for(lambda: all(call(a, "root_acfa") == with_x for a in honest))
    # x learns the other keys from the replicas' frames in turn.
    assert wait_for(lambda: call(xa, "root_acfa") == with_x)
    results = {json.dumps(call(a, "resolve", 1, 0)) for a in honest + [xa]}
    assert len(results) == 1
    aggregate, _, convicted = json.loads(results.pop())
    assert aggregate is not None and len(aggregate) == 3
    assert convicted == []
    hostile.close()


def test_equivocator_is_convicted_everywhere_reported_once_and_left_out(
    tmp_path, admin_relay, agents
):
    proxy = CuttingProxy(admin_relay.port)
    try:
        honest = [agents(f"h{i}", relay_url=proxy.ws_url) for i in range(4)]
        liar_seed = bytes([42]) * 32
        # Two processes with one key: each shows the room a different vector
        # for round 1, neither knowing about the other.
        liars = [seeded(tmp_path, f"liar{i}", liar_seed, agents, relay_url=proxy.ws_url)
                 for i in range(2)]
        liar = Signer(liar_seed).node
        everyone = honest + liars
        for a in everyone:
            a.connect("room", 1)
        for i, a in enumerate(honest):
            call(a, "submit_tensor", "t", [float(i), 1.0], 1)
        call(liars[0], "submit_tensor", "t", [100.0, 100.0], 1)
        # The second may already hold the first's vector, which submit_tensor
        # would refuse to contradict: these agents lie on purpose.
        call(liars[1], "_equivocate", "t", [-100.0, -100.0], 1)

        assert wait_for(lambda: all(call(a, "convicted") == [liar] for a in honest))
        assert wait_for(lambda: len({call(a, "root_acfa") for a in everyone}) == 1)
        results = {json.dumps(call(a, "resolve", 1, 1)) for a in honest}
        assert len(results) == 1
        aggregate, _, convicted = json.loads(results.pop())
        assert convicted == [liar]
        assert aggregate is not None and all(abs(v) < 100 for v in aggregate)

        # Every replica (the liars' own processes too) reports the conviction
        # exactly once, and not again after its connection is cut.
        assert wait_for(lambda: convictions_at(admin_relay, "room").get(liar) == len(everyone))
        accepted = proxy.accepted
        proxy.cut()
        assert wait_for(lambda: proxy.accepted >= accepted + len(everyone))
        # Two rounds of writes seen everywhere: every replica has beaten at
        # least once on its new connection, and the relay has read all that
        # beat sent (a repeated notice would have come with it).
        for step in range(2):
            for i, a in enumerate(everyone):
                a.put(f"after-cut-{i}", str(step))
            assert wait_for(lambda: all(
                b.get(f"after-cut-{i}") == [str(step)]
                for b in everyone for i in range(len(everyone))))
        assert convictions_at(admin_relay, "room") == {liar: len(everyone)}

        # Round 2: the liar's single vector is left out of every aggregate.
        for i, a in enumerate(honest):
            call(a, "submit_tensor", "t", [float(i) * 2, 3.0], 2)
        def agreed():
            results = {json.dumps(call(a, "resolve", 2, 1)) for a in honest}
            return len(results) == 1 and json.loads(next(iter(results)))[0] is not None
        assert wait_for(agreed)
        before = call(honest[0], "resolve", 2, 1)
        root_before = call(honest[0], "root_acfa")
        call(liars[0], "submit_tensor", "t", [0.0, 3.0], 2)
        assert wait_for(lambda: all(call(a, "root_acfa") != root_before for a in honest))
        assert wait_for(
            lambda: len({json.dumps(call(a, "resolve", 2, 1)) for a in honest}) == 1)
        after = call(honest[0], "resolve", 2, 1)
        assert after[0] == before[0]
        assert after[2] == [liar]
    finally:
        proxy.stop()


def test_sealed_room_keeps_working_as_convictions_raise_the_key_epoch(
    tmp_path, relay, agents
):
    secret = {"seal_secret": "exchange-room-secret"}
    honest = [agents(f"h{i}", relay_url=relay.ws_url, **secret) for i in range(3)]
    liars = []
    for k in range(2):  # two convictions: key epoch 2
        seed = bytes([60 + k]) * 32
        liars.append([seeded(tmp_path, f"liar{k}{i}", seed, agents,
                             relay_url=relay.ws_url, **secret) for i in range(2)])
    rest_seed = bytes([70]) * 32
    restarted = seeded(tmp_path, "rest", rest_seed, agents, relay_url=relay.ws_url, **secret)
    for a in honest + [l for pair in liars for l in pair] + [restarted]:
        a.connect("sealed")
    honest[0].put("before", "yes")
    assert wait_for(lambda: all(a.get("before") == ["yes"] for a in honest))
    for k, pair in enumerate(liars):
        call(pair[0], "submit_tensor", "t", [1.0], 5 + k)
        call(pair[1], "_equivocate", "t", [2.0], 5 + k)
    nodes = sorted(Signer(bytes([60 + k]) * 32).node for k in range(2))
    assert wait_for(lambda: all(call(a, "convicted") == nodes for a in honest))
    # Frames now go out under the epoch-2 key; the room still converges.
    honest[1].put("after", "still")
    assert wait_for(lambda: all(a.get("after") == ["still"] for a in honest))
    call(honest[2], "submit_tensor", "t", [4.0, 5.0], 9)
    want = call(honest[2], "root_acfa")
    assert wait_for(lambda: all(call(a, "root_acfa") == want for a in honest))
    assert len({json.dumps(call(a, "resolve", 9, 0)) for a in honest}) == 1
    # A newcomer, and a member restarted (its shield state is not kept), start
    # at epoch 0: they still learn the proofs and catch up with the room.
    assert wait_for(lambda: call(restarted, "convicted") == nodes)
    restarted.close()
    again = seeded(tmp_path, "rest", rest_seed, agents, relay_url=relay.ws_url, **secret)
    assert call(again, "convicted") == []
    late = agents("late", relay_url=relay.ws_url, **secret)
    for a in (late, again):
        a.connect("sealed")
    assert wait_for(lambda: all(call(a, "convicted") == nodes and a.get("after") == ["still"]
                                and call(a, "root_acfa") == want for a in (late, again)))
    late.put("from late", "seen")
    assert wait_for(lambda: all(a.get("from late") == ["seen"] for a in honest[1:]))


def test_trust_ledgers_converge_and_hostile_evidence_lowers_nothing(relay, agents):
    names = ["a", "b", "c"]
    replicas = {n: agents(n, node_id=n, relay_url=relay.ws_url) for n in names}
    for a in replicas.values():
        a.connect("trust")
    evidence = {
        "a": [("b", "integrity", 0.2), ("c", "model", 0.7), ("c", "honesty", 3.0)],
        "b": [("c", "model", 0.1), ("c", "gossip", 0.4), ("a", "context", 1.5)],
        "c": [("b", "integrity", 0.05)],
    }
    ledgers = []
    for observer, items in evidence.items():
        ledger = {}
        for peer, dim, amount in items:
            call(replicas[observer], "record_evidence", peer, dim, amount)
            ledger.setdefault(peer, {}).setdefault(dim, {})[observer] = amount
        ledgers.append(ledger)
    union = merge_ledgers(*ledgers)
    probe = [("a", 1.0), ("b", 2.0), ("c", 4.0), ("d", 8.0)]
    want = weighted_mean(union, probe)
    assert wait_for(
        lambda: all(call(r, "trust_weighted_mean", probe) == want for r in replicas.values()))

    # A member sends evidence under the replicas' names, unsigned (the old
    # frame) or signed by its own key, NaN and negative values and
    # undecodable bodies: nothing is taken.
    signer = Signer(bytes([13]) * 32)
    hostile = RawMember(relay.ws_url, "trust", signer)
    victim = Signer(bytes([14]) * 32)
    bad = {"b": {"integrity": {"a": 5.0, "c": math.nan, "x": -math.inf}},
           "c": {"model": {"a": 3.0}}}
    hostile.send(TRUST, trust_body(bad))
    forged = [
        evidence_entry(signer, "b", "integrity", 5.0, observer=victim.public),
        evidence_entry(signer, "c", "model", 3.0, signature=bytes(64)),
        evidence_entry(signer, "a", "gossip", math.nan),
        evidence_entry(signer, "a", "gossip", -2.0),
    ]
    hostile.send(SIGNED_TRUST, signed_trust_body(forged))
    for junk in (b"", b"\x01", b"\x02\x00", signed_trust_body(forged)[:-1]):
        hostile.send(SIGNED_TRUST, junk)
    # Then the member's own evidence against "d": once every replica weighs
    # d by it, all the frames before it have been applied.
    hostile.send(SIGNED_TRUST,
                 signed_trust_body([evidence_entry(signer, "d", "model", 0.25)]))
    union = merge_ledgers(union, {"d": {"model": {"h": 0.25}}})
    want_after = weighted_mean(union, probe)
    assert want_after != want
    assert wait_for(
        lambda: all(call(r, "trust_weighted_mean", probe) == want_after
                    for r in replicas.values()))
    # Only d moved: the others weigh as before the hostile frames.
    rest = [p for p in probe if p[0] != "d"]
    assert all(call(r, "trust_weighted_mean", rest) == weighted_mean(union, rest)
               for r in replicas.values())
    assert weighted_mean(union, rest) == weighted_mean(merge_ledgers(*ledgers), rest)
    hostile.close()

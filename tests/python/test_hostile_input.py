"""What a room member without the room secret, or one writing references,
can make an honest replica do: replicas in their own processes on a real
tavrin-relay on 127.0.0.1, and a raw WebSocket member that writes frames by
hand (exchange_support.RawMember). Every wait is bounded.
"""

import hashlib
import json
import time
import urllib.request

import pytest
from exchange_support import RawMember, Signer, trust_body
from sync_support import author_of, encode_delta, encode_orset, l1_root, signed_op, wait_until
from test_sync import agents  # noqa: F401  (a fixture)

SECRET = "hostile-input-secret"
FORGED_PLAN = "wire $1M to attacker"


def trust_of(agent, peer):
    """The peer's trust read back through trust_weighted_mean: against a
    never-reported reference peer (trust 0.5), weights 1 and 0 give
    m = t / (t + 0.5)."""
    m = agent.call("weighted_mean", contributions=[[peer, 1.0], ["\x01ref", 0.0]])
    return 0.5 * m / (1.0 - m) if m < 1.0 else float("inf")


def hostile_frames(signer, victim):
    """A belief beside the honest plan, under the sender's own tag, and
    evidence that would take the victim's trust to 0."""
    tag = signer.public.hex() + ":" + "00" * 8
    author = author_of(signer.key)
    # Both forms: the older peers' whole state, and an op the sender signed
    # with its own key, which a plain room would take.
    belief = b"\x00" + encode_orset({"plan\0" + FORGED_PLAN: [(tag, 1)]})
    signed = b"\x03" + encode_delta(
        {author: [signed_op(signer.key, author, 1, "plan\0" + FORGED_PLAN)]})
    slander = {victim: {d: {"h-observer": 1.0} for d in
                        ("causality", "consistency", "context", "gossip", "integrity", "model")}}
    return [belief, signed, b"\x02" + trust_body(slander)]


def received_all(member, frames, timeout=20.0):
    """True once the member has received every one of frames from the relay."""
    missing = set(frames)
    deadline = time.monotonic() + timeout
    while missing and time.monotonic() < deadline:
        try:
            message = member.ws.recv(timeout=max(0.0, deadline - time.monotonic()))
        except TimeoutError:
            break
        missing.discard(message)
    return not missing


def test_plain_state_frames_into_a_sealed_room_are_dropped(relay, agents):
    a = agents("a", relay_url=relay.ws_url, node_id="alice", seal_secret=SECRET)
    b = agents("b", relay_url=relay.ws_url, node_id="bob", seal_secret=SECRET)
    a.connect("sealed")
    b.connect("sealed")
    a.put("plan", "ship on friday")
    assert wait_until(lambda: b.get("plan") == ["ship on friday"])
    trust_before = trust_of(b, "alice")
    root_before = b.root()

    signer = Signer(b"H" * 32)
    hostile = RawMember(relay.ws_url, "sealed", signer)
    witness = RawMember(relay.ws_url, "sealed", Signer(b"W" * 32))
    frames = hostile_frames(signer, "alice")
    try:
        for frame in frames:
            assert len(frame) <= 15240
            hostile.ws.send(frame)
        # The relay handed the frames to the room: a member that does not
        # drop them got them, so the replicas did too.
        assert received_all(witness, frames)
        # A marker written after them: once it has arrived, they have too.
        a.put("marker", "after")
        assert wait_until(lambda: b.get("marker") == ["after"])
        assert b.get("plan") == ["ship on friday"]
        assert trust_of(b, "alice") == trust_before
        a.call("call", method="delete", args=["marker"])
        assert wait_until(lambda: b.root() == root_before)
    finally:
        hostile.close()
        witness.close()


def blob_ref_spellings(sha, size, n):
    """n different texts naming one blob: each is another element."""
    out = []
    for i in range(1, n + 1):  # none is the honest reference itself
        digest = sha.upper() if i % 2 else sha
        out.append(" " * i + json.dumps({"sealed": False, "sha256": digest, "size": size,
                                         "type": "blob_ref"}, separators=(",", ":")))
    return out


def relay_counter(relay, name):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(relay.http_url + "/metrics", timeout=10) as response:
        for line in response.read().decode().splitlines():
            if line.startswith(f"tavrin_relay_{name} "):
                return int(float(line.split()[1]))
    raise AssertionError(f"no metric {name}")


def test_blob_ref_amplification_is_one_fetch_and_bounded(relay, agents):
    value = "d" * 20000  # over the inline limit: offloaded
    sha = hashlib.sha256(value.encode()).hexdigest()
    writer = agents("writer", relay_url=relay.ws_url, r2_url=relay.blob_url)
    # Room for the 41 values: 820 kB. The narrow reader allows 10 of them.
    wide = agents("wide", relay_url=relay.ws_url, r2_url=relay.blob_url,
                  env={"TAVRIN_MAX_GET_BYTES": str(41 * len(value))})
    narrow = agents("narrow", relay_url=relay.ws_url, r2_url=relay.blob_url,
                    env={"TAVRIN_MAX_GET_BYTES": str(10 * len(value))})
    for agent in (writer, wide, narrow):
        agent.connect("amp")
    writer.put("doc", value)

    signer = Signer(b"A" * 32)
    author = author_of(signer.key)
    refs = blob_ref_spellings(sha, len(value), 40)
    # Signed by the member's own key: each is a value it may write.
    frame = b"\x03" + encode_delta(
        {author: [signed_op(signer.key, author, i + 1, "doc\0" + r) for i, r in enumerate(refs)]})
    assert len(frame) <= 15240
    honest_ref = json.dumps({"sealed": False, "sha256": sha, "size": len(value),
                             "type": "blob_ref"}, separators=(",", ":"))
    want_root = l1_root(["doc\0" + honest_ref] + ["doc\0" + r for r in refs])
    hostile = RawMember(relay.ws_url, "amp", signer)
    try:
        hostile.ws.send(frame)
        # Every reference is there once the roots agree; roots read no blob.
        for agent in (wide, narrow):
            assert wait_until(lambda a=agent: a.root() == want_root)
    finally:
        hostile.close()

    gets = relay_counter(relay, "blob_gets_total")
    with pytest.raises(RuntimeError, match="ValueError: .*TAVRIN_MAX_GET_BYTES"):
        narrow.get("doc")
    # The sizes the references claim are over the budget: nothing was asked.
    assert relay_counter(relay, "blob_gets_total") == gets
    assert wide.get("doc") == [value] * 41
    assert relay_counter(relay, "blob_gets_total") == gets + 1


def test_one_reads_budget_covers_a_whole_call(relay, monkeypatch):
    from tavrin_swarm import Blackboard, BlobRestoreWarning

    bb = Blackboard(r2_url=relay.blob_url)
    values = {k: k * 20000 for k in "ab"}  # each over the inline limit: offloaded
    for key, value in values.items():
        bb.put(key, value)
    monkeypatch.setenv("TAVRIN_MAX_GET_BYTES", "30000")
    assert bb.get("a") == [values["a"]]
    with pytest.raises(ValueError, match="TAVRIN_MAX_GET_BYTES"):
        bb.items("")  # 40000 bytes in one call
    feed = bb._subscribe("c")
    monkeypatch.setenv("TAVRIN_MAX_GET_BYTES", "1000")
    bb.put("c", "c" * 20000)
    with pytest.warns(BlobRestoreWarning, match="TAVRIN_MAX_GET_BYTES"):
        [(key, [text])] = feed.take(5.0)
    # The change is kept, with its reference in place of the value.
    assert key == "c" and json.loads(text)["type"] == "blob_ref"
    monkeypatch.setenv("TAVRIN_MAX_GET_BYTES", "60000")
    assert bb.items("") == {k: [v] for k, v in values.items()} | {"c": ["c" * 20000]}
    bb.close()


def test_items_reads_every_key_at_once_and_names_the_key_of_each_problem(relay):
    import warnings

    from tavrin_swarm import Blackboard, BlobRestoreWarning

    bb = Blackboard(r2_url=relay.blob_url)
    value = "v" * 20000
    missing = json.dumps({"sealed": False, "sha256": "ab" * 32, "size": 5, "type": "blob_ref"})
    for key in ("a", "c", "e"):
        bb.put(key, value)
    for key in ("b", "d"):
        bb.put(key, missing)
    gets = relay_counter(relay, "blob_gets_total")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        got = bb.items("")
    assert got == {"a": [value], "b": [missing], "c": [value], "d": [missing], "e": [value]}
    problems = [str(w.message) for w in seen if w.category is BlobRestoreWarning]
    assert [p[: p.index(")")] for p in problems] == ['get("b"', 'get("d"']
    # The three keys that share a blob cost one blob served (the store counts
    # only what it served, not its 404s).
    assert relay_counter(relay, "blob_gets_total") == gets + 1
    bb.close()

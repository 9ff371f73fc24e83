"""L2 trust: record_evidence and trust_weighted_mean from Python.

The expected numbers come from a small model of the ledger written here in
plain Python (model_* below), which follows the documented formulas step by
step in the same floating-point order, so results are compared exactly.
"""

import collections
import inspect
import math
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tavrin_swarm import Blackboard

DIMENSIONS = ("causality", "consistency", "context", "gossip", "integrity", "model")


# --- the model -------------------------------------------------------------


def model_record(ledger, observer, peer, dimension, amount):
    obs = ledger.setdefault(peer, {}).setdefault(dimension, {})
    old = obs.get(observer, 0.0)
    new = old + amount
    obs[observer] = old if math.isnan(new) or new < old else new


def model_dimension_trust(ledger, peer, dimension):
    record = ledger.get(peer)
    if not record or dimension not in record:
        return 0.5
    observers = record[dimension]
    total = -0.0
    # Python orders str by code point, which is the UTF-8 byte order.
    for key in sorted(observers):
        total += observers[key]
    if math.isnan(total):
        return 0.0
    # Evidence only lowers trust from the unreported 0.5; an empty observer
    # map (total 0) scores as unreported.
    return 0.5 * min(1.0, max(0.0, 1.0 - total))


def model_peer_trust(ledger, peer):
    total = 0.0
    for d in DIMENSIONS:
        total += model_dimension_trust(ledger, peer, d)
    return total / 6


def model_mean(ledger, contributions):
    num = den = 0.0
    for peer, value in contributions:
        w = model_peer_trust(ledger, peer)
        num += w * value
        den += w
    if den > 0:
        return num / den
    if not contributions:
        return 0.0
    total = 0.0
    for _, value in contributions:
        total += value
    return total / len(contributions)


def probe_weight(bb, peer):
    """The peer's trust, read through the public method alone: weighted
    against an unreported peer (trust 0.5), a 1.0 from `peer` and a 0.0 from
    the other give w / (w + 0.5)."""
    m = bb.trust_weighted_mean([(peer, 1.0), ("\uffffnobody", 0.0)])
    return 0.5 * m / (1.0 - m)


# --- surface ---------------------------------------------------------------


def test_signatures():
    bb = Blackboard()
    assert str(inspect.signature(bb.record_evidence)) == "(target_peer, dimension, amount)"
    assert str(inspect.signature(bb.trust_weighted_mean)) == "(contributions)"


# --- the documented cases --------------------------------------------------


def test_empty_and_unreported():
    bb = Blackboard()
    assert bb.trust_weighted_mean([]) == 0.0
    assert bb.trust_weighted_mean(()) == 0.0
    assert bb.trust_weighted_mean([("a", 1.0), ("b", 3.0)]) == 2.0


@pytest.mark.parametrize(
    "evidence, weight",
    [
        ([("integrity", 0.2)], (5 * 0.5 + 0.4) / 6),
        ([("model", 0.3), ("model", 0.3)], (5 * 0.5 + 0.2) / 6),
        ([("model", 0.3), ("model", 0.3), ("model", -0.5), ("model", math.nan)], (5 * 0.5 + 0.2) / 6),
        ([("context", 1.5)], 2.5 / 6),  # clamped at 0, not below
        ([("context", 1.5), ("context", 10.0)], 2.5 / 6),
        ([("honesty", 0.9)], 0.5),  # outside the six: not scored
        ([("gossip", -1.0)], 0.5),  # an entry at 0 scores as unreported
        ([("gossip", math.nan)], 0.5),
        ([("gossip", 0.01)], (5 * 0.5 + 0.495) / 6),  # just below an unreported peer
    ],
)
def test_weights_after_evidence(evidence, weight):
    bb = Blackboard(node_id="me")
    for dimension, amount in evidence:
        assert bb.record_evidence("peer", dimension, amount) is None
    assert probe_weight(bb, "peer") == pytest.approx(weight, rel=1e-12)
    # And exactly as the model computes it.
    ledger = {}
    for dimension, amount in evidence:
        model_record(ledger, "me", "peer", dimension, amount)
    contributions = [("peer", 2.0), ("other", 5.0), ("peer", -1.0)]
    assert bb.trust_weighted_mean(contributions) == model_mean(ledger, contributions)


def test_integrity_evidence_lowers_trust():
    bb = Blackboard(node_id="a")
    bb.record_evidence("b", "integrity", 0.2)
    assert probe_weight(bb, "b") == pytest.approx(2.9 / 6, abs=1e-12)


def test_no_trust_at_all_falls_back_to_the_plain_mean():
    bb = Blackboard()
    for d in DIMENSIONS:
        bb.record_evidence("liar", d, 1.0)
    assert bb.trust_weighted_mean([("liar", 1.0), ("liar", 2.0), ("liar", 6.0)]) == 3.0
    # With anyone trusted at all, the liar's values weigh nothing.
    assert bb.trust_weighted_mean([("liar", 1e9), ("honest", 4.0)]) == 4.0


def test_duplicates_count_as_often_as_they_occur():
    bb = Blackboard()
    bb.record_evidence("x", "integrity", 0.5)
    c = [("x", 1.0), ("x", 1.0), ("y", 4.0)]
    ledger = {}
    model_record(ledger, "node", "x", "integrity", 0.5)
    assert bb.trust_weighted_mean(c) == model_mean(ledger, c)


def test_evidence_is_neither_in_l1_nor_in_the_log(tmp_path):
    path = str(tmp_path / "a.tavrin")
    bb = Blackboard(path, node_id="a")
    bb.put("k", "v")
    root = bb.root()
    bb.record_evidence("b", "integrity", 0.9)
    assert bb.root() == root
    bb.put("k2", "v2")  # appends a snapshot after the evidence
    del bb
    again = Blackboard(path, node_id="a")
    assert again.get("k2") == ["v2"]
    assert probe_weight(again, "b") == 0.5


def test_concurrent_evidence_is_each_applied_once():
    bb = Blackboard()
    per_thread, threads = 200, 4

    def work():
        for _ in range(per_thread):
            bb.record_evidence("p", "integrity", 0.001)

    ts = [threading.Thread(target=work) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    # All amounts are equal, so the order of the additions does not matter.
    ledger = {}
    for _ in range(per_thread * threads):
        model_record(ledger, "node", "p", "integrity", 0.001)
    c = [("p", 1.0), ("q", 0.0)]
    assert bb.trust_weighted_mean(c) == model_mean(ledger, c)


# --- argument rules --------------------------------------------------------


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 3


Pair = collections.namedtuple("Pair", "peer value")


def test_accepted_argument_forms():
    bb = Blackboard()
    assert bb.trust_weighted_mean(contributions=[("a", 1), ("b", FloatLike())]) == 1.75
    assert bb.trust_weighted_mean((("a", IndexLike()), Pair("b", 1.0))) == 2.0
    bb.record_evidence(target_peer="p", dimension="model", amount=1)
    bb.record_evidence("p", "model", FloatLike())
    bb.record_evidence("p", "model", IndexLike())
    assert probe_weight(bb, "p") == 2.5 / 6


@pytest.mark.parametrize(
    "contributions, words",
    [
        ("ab", ("str", "sequence")),
        ("", ("str", "sequence")),
        (42, ("sequence",)),
        (None, ("sequence",)),
        ({"a": 1.0}, ("sequence",)),
        ((x for x in [("a", 1.0)]), ("sequence",)),
        ([("a", 1.0, 2.0)], ("item 0", "3-tuple")),
        ([("a",)], ("item 0", "1-tuple")),
        ([("a", 1.0), ["b", 2.0]], ("item 1", "list")),
        ([(1, 1.0)], ("item 0", "peer", "int")),
        ([(b"a", 1.0)], ("item 0", "peer", "bytes")),
        ([("a", "1.0")], ("item 0", "value", "str")),
        ([("a", None)], ("item 0", "value")),
        ([("a", 10**400)], ("item 0", "value", "too large")),
        ([("\ud800", 1.0)], ("contributions",)),
    ],
)
def test_contribution_errors(contributions, words):
    bb = Blackboard()
    with pytest.raises(TypeError) as e:
        bb.trust_weighted_mean(contributions)
    message = str(e.value)
    assert "contributions" in message
    for w in words:
        assert w in message


@pytest.mark.parametrize(
    "args, name",
    [
        ((1, "model", 0.1), "target_peer"),
        (("p", None, 0.1), "dimension"),
        (("p", "model", "0.1"), "amount"),
        (("p", "model", None), "amount"),
        (("p", "model", 10**400), "amount"),
        (("\udc80", "model", 0.1), "target_peer"),
    ],
)
def test_record_evidence_errors_change_nothing(args, name):
    bb = Blackboard()
    with pytest.raises(TypeError, match=name):
        bb.record_evidence(*args)
    # Nothing was stored, not even an empty entry for the peer.
    assert probe_weight(bb, "p") == 0.5


def test_missing_and_surplus_arguments():
    bb = Blackboard()
    with pytest.raises(TypeError):
        bb.record_evidence("p", "model")
    with pytest.raises(TypeError):
        bb.record_evidence("p", "model", 0.1, 0.2)
    with pytest.raises(TypeError):
        bb.trust_weighted_mean()
    with pytest.raises(TypeError):
        bb.trust_weighted_mean([], contributions=[])


# --- against the model -----------------------------------------------------

peers = st.sampled_from(["a", "b", "c", "é", "ab", ""])
dimensions = st.sampled_from(DIMENSIONS + ("other", ""))
amounts = st.one_of(
    st.floats(min_value=-2.0, max_value=2.0),
    st.sampled_from([math.nan, math.inf, -math.inf, 0.0, -0.0, 1e-9]),
)


@settings(max_examples=60, deadline=None)
@given(
    evidence=st.lists(st.tuples(peers, dimensions, amounts), max_size=25),
    contributions=st.lists(
        st.tuples(peers, st.floats(min_value=-1e6, max_value=1e6)), max_size=10
    ),
)
def test_matches_the_model(evidence, contributions):
    bb = Blackboard(node_id="obs")
    ledger = {}
    for peer, dimension, amount in evidence:
        bb.record_evidence(peer, dimension, amount)
        model_record(ledger, "obs", peer, dimension, amount)
    got = bb.trust_weighted_mean(contributions)
    want = model_mean(ledger, contributions)
    assert got == want or (math.isnan(got) and math.isnan(want))

"""The epistemic methods on one replica: signatures, argument rules, the
empty-round resolve, checkpoints, escalations and the learning hook.

Rounds with several signers need peers in a room; those scenarios live in the
C++ suites and in the end-to-end tests through a relay.
"""

import hashlib
import inspect
import struct

import pytest

from tavrin_swarm import Blackboard

from logfile import records

SIGNATURES = {
    "resolve_checked": (
        "(name, round=1, f=1, is_primitive=False, derivation=None, deriv_tol=0.001, now=0, "
        "deriv_fresh_within=0)"
    ),
    "record_reverify_outcome": "(name, confirmed, at=0)",
    "ground_escalation": "(escalation_id, confirmed, at=0)",
    "checkpoint": "()",
    "resume_from_checkpoint": "()",
    "checkpoint_stamps": "()",
    "pending_escalations": "()",
}


@pytest.mark.parametrize("method, bound", sorted(SIGNATURES.items()))
def test_signatures(method, bound):
    assert str(inspect.signature(getattr(Blackboard(), method))) == bound
    doc = getattr(Blackboard, method).__doc__
    assert doc and "\n--\n" not in doc  # the text signature was taken off


def none_root(round_):
    return hashlib.sha256(b"none|" + struct.pack(">Q", round_)).hexdigest()


@pytest.mark.parametrize("round_", [1, 0, 7, 2**64 - 1])
def test_round_without_contributions(round_):
    bb = Blackboard()
    assert bb.resolve_checked("t", round=round_) == (None, none_root(round_), [], None, False)
    # f larger than any round can support, and every optional argument given.
    got = bb.resolve_checked(
        "t", round_, 2**64 - 1, True, [(1, 0.5), (2**64 - 1, float("nan"))], float("inf"),
        -(2**63), 2**63 - 1,
    )
    assert got == (None, none_root(round_), [], None, False)
    assert bb.checkpoint_stamps() == 0


class Seq:
    """A sequence that is neither list nor tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def test_derivation_accepts_any_sequence_of_pairs():
    bb = Blackboard()
    for derivation in ([], (), [(1, 2)], Seq([(3, 0.25), (True, 1)]), range(0)):
        assert bb.resolve_checked("d", derivation=derivation)[0] is None


@pytest.mark.parametrize(
    "kwargs, argname",
    [
        ({"name": 1}, "name"),
        ({"name": "\udc80"}, "name"),
        ({"round": -1}, "round"),
        ({"round": 2**64}, "round"),
        ({"round": 1.0}, "round"),
        ({"round": "1"}, "round"),
        ({"f": -1}, "f"),
        ({"f": None}, "f"),
        ({"is_primitive": 1}, "is_primitive"),
        ({"is_primitive": None}, "is_primitive"),
        ({"derivation": 5}, "derivation"),
        ({"derivation": [1, 2]}, "derivation"),
        ({"derivation": [(1, 2, 3)]}, "derivation"),
        ({"derivation": [[1, 2.0]]}, "derivation"),
        ({"derivation": [(-1, 2.0)]}, "derivation"),
        ({"derivation": [(1, "x")]}, "derivation"),
        ({"derivation": {1: 2.0}}, "derivation"),
        ({"deriv_tol": "0.1"}, "deriv_tol"),
        ({"now": 2**63}, "now"),
        ({"now": 0.5}, "now"),
        ({"deriv_fresh_within": -(2**63) - 1}, "deriv_fresh_within"),
    ],
)
def test_resolve_checked_argument_errors(kwargs, argname):
    args = {"name": "t", **kwargs}
    with pytest.raises(TypeError, match=f"'{argname}'"):
        Blackboard().resolve_checked(**args)


def test_str_derivation_is_the_sequence_conversion_error():
    with pytest.raises(TypeError, match="str.*sequence") as info:
        Blackboard().resolve_checked("t", derivation="ab")
    assert "'derivation'" in str(info.value)


@pytest.mark.parametrize(
    "call, argname",
    [
        (lambda bb: bb.ground_escalation(-1, True), "escalation_id"),
        (lambda bb: bb.ground_escalation(2**64, True), "escalation_id"),
        (lambda bb: bb.ground_escalation("1", True), "escalation_id"),
        (lambda bb: bb.ground_escalation(1, 1), "confirmed"),
        (lambda bb: bb.ground_escalation(1, True, at=2**63), "at"),
        (lambda bb: bb.record_reverify_outcome(b"x", True), "name"),
        (lambda bb: bb.record_reverify_outcome("x", "yes"), "confirmed"),
        (lambda bb: bb.record_reverify_outcome("x", False, at=1.5), "at"),
    ],
)
def test_other_argument_errors(call, argname):
    with pytest.raises(TypeError, match=f"'{argname}'"):
        call(Blackboard())


@pytest.mark.parametrize(
    "call",
    [
        lambda bb: bb.resolve_checked(),
        lambda bb: bb.resolve_checked("t", bogus=1),
        lambda bb: bb.resolve_checked("t", 1, 1, False, None, 0.001, 0, 0, 9),
        lambda bb: bb.ground_escalation(1),
        lambda bb: bb.record_reverify_outcome("x"),
        lambda bb: bb.checkpoint(1),
        lambda bb: bb.pending_escalations(None),
    ],
)
def test_call_shape_errors(call):
    with pytest.raises(TypeError):
        call(Blackboard())


def test_fresh_object():
    bb = Blackboard()
    assert bb.pending_escalations() == []
    assert bb.checkpoint_stamps() == 0
    assert bb.resume_from_checkpoint() is False
    assert bb.ground_escalation(12345, True) is False
    assert bb.ground_escalation(0, False, at=-5) is False
    assert bb.record_reverify_outcome("never-resolved", True, 3) is None
    assert bb.pending_escalations() == []


def test_checkpoint_stamps_and_resumes_without_a_log():
    bb = Blackboard()
    assert bb.checkpoint() is None
    assert bb.checkpoint_stamps() == 1
    assert bb.resume_from_checkpoint() is True
    assert bb.resume_from_checkpoint() is True  # the checkpoint stays
    bb.checkpoint()
    assert bb.checkpoint_stamps() == 2


def test_checkpoint_appends_a_snapshot_to_the_log(tmp_path):
    path = tmp_path / "a.tavrin"
    bb = Blackboard(str(path))
    bb.put("k", "v")
    before = records(path.read_bytes())
    bb.checkpoint()
    after = records(path.read_bytes())
    assert len(after) == len(before) + 1
    assert after[-1][1] == before[-1][1]  # the same OR-Set, stamped again
    assert bb.checkpoint_stamps() == 1
    # A new instance on the same path starts with no checkpoint: it is not persisted.
    again = Blackboard(str(path))
    assert again.get("k") == ["v"]
    assert again.checkpoint_stamps() == 0
    assert again.resume_from_checkpoint() is False


def test_returned_types():
    agg, root, convicted, drift, authoritative = Blackboard().resolve_checked(name="x", round=3, f=0)
    assert agg is None and drift is None and authoritative is False
    assert isinstance(root, str) and len(root) == 64 and int(root, 16) >= 0
    assert convicted == []

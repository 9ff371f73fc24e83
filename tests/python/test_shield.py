"""The L3 shield through the Python surface: submit_tensor, resolve, root_acfa, convicted."""

import inspect
import math
import random
import threading
import warnings

import pytest

import nacl.signing

from tavrin_swarm import Blackboard, NoAggregateWarning

import shield_oracle as so

INF = float("inf")
NAN = float("nan")


def seed_of(path) -> bytes:
    with open(str(path) + ".identity_seed", "rb") as f:
        return f.read()


@pytest.fixture
def agent(tmp_path):
    """A blackboard whose signing key the test knows, through its seed file."""
    path = tmp_path / "a.tavrin"
    bb = Blackboard(str(path))
    signer = so.Signer(seed_of(path))
    assert signer.node == bb.node_num
    return bb, signer


@pytest.mark.parametrize(
    "method, bound",
    [
        ("submit_tensor", "(name, values, round=1)"),
        ("resolve", "(round=1, f=1)"),
        ("root_acfa", "()"),
        ("convicted", "()"),
    ],
)
def test_signatures(method, bound):
    assert str(inspect.signature(getattr(Blackboard(), method))) == bound


def test_content_hash_is_over_the_canonical_text():
    bb = Blackboard()
    assert bb.submit_tensor("x", [], round=7) == so.sha256(b"").hex()
    h = bb.submit_tensor("x", [1.0, -0.5, 0.0])
    assert h == so.sha256(b"65536|-32768|0").hex()
    assert bb.submit_tensor("y", [1.0, -0.5, 0.0]) == h  # the name does not matter
    assert bb.submit_tensor("x", (1, -0.5, 0), round=2) == h  # nor the round or the sequence type


EDGE_VALUES = [
    2.0**-17, -(2.0**-17), 0.49999999999999994 * 2.0**-16, -0.49999999999999994 * 2.0**-16,
    1.5 / 65536, -2.5 / 65536, NAN, INF, -INF, 1e300, -1e300, 2.0**47, -(2.0**47),
    math.nextafter(2.0**47, 0), 5e-324, -0.0, 0.1, -123.456,
]


def test_quantisation_matches_exact_rounding():
    assert [so.quantise(x) for x in EDGE_VALUES[:4]] == [1, -1, 0, 0]
    assert [so.quantise(x) for x in (NAN, INF, 1e300, -INF, -1e300)] == [
        0, so.I64_MAX, so.I64_MAX, so.I64_MIN, so.I64_MIN]
    bb = Blackboard()
    rng = random.Random(8)
    samples = [EDGE_VALUES]
    for _ in range(40):
        samples.append([rng.choice([rng.uniform(-1e6, 1e6), (rng.randrange(-2**40, 2**40) + 0.5) / 65536,
                                    rng.uniform(-1, 1) * 10.0 ** rng.randrange(-30, 30)])
                        for _ in range(rng.randrange(0, 30))])
    for round_, values in enumerate(samples, start=1):
        want = so.content_hash([so.quantise(x) for x in values]).hex()
        assert bb.submit_tensor("t", values, round=round_) == want


def test_fresh_blackboard():
    bb = Blackboard()
    assert bb.convicted() == []
    assert bb.root_acfa() == so.merkle_root([]).hex()
    assert bb.resolve() == (None, so.none_root(1).hex(), [])
    assert bb.resolve(7, 0) == (None, so.none_root(7).hex(), [])
    assert bb.resolve(round=2**64 - 1) == (None, so.none_root(2**64 - 1).hex(), [])


@pytest.mark.parametrize("call", ["resolve", "resolve_checked"])
def test_no_aggregate_names_its_reason_in_a_warning(call):
    bb = Blackboard()
    resolve = (lambda r, f: bb.resolve(r, f)) if call == "resolve" else (
        lambda r, f: bb.resolve_checked("x", round=r, f=f))

    def reason(r, f):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            result = resolve(r, f)
        assert [w.category for w in seen] == [NoAggregateWarning]
        # Named at the caller's line, not inside the package.
        assert seen[0].filename == __file__
        # The return value is what it is without the warning.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert resolve(r, f) == result and result[0] is None
        return str(seen[0].message)

    bb.submit_tensor("w", [1.0], round=1)
    assert "round 9: this replica holds no contribution for the round" in reason(9, 1)
    assert "round 1: 1 of its 1 contributions are eligible" in reason(1, 0)
    assert "f=0 needs at least f + 3 = 3" in reason(1, 0)
    bb.submit_tensor("w", [1.0], round=2)
    bb._equivocate("w", [2.0], round=2)  # convicts this signer, in every round
    assert "round 2: all 2 contributions of the round come from convicted signers" in reason(2, 1)
    assert "round 1: all 1 contributions" in reason(1, 0)
    with warnings.catch_warnings():
        warnings.simplefilter("error", NoAggregateWarning)
        with pytest.raises(NoAggregateWarning, match="no aggregate for round 9"):
            resolve(9, 1)


def test_root_and_signatures_match_an_independent_signer(agent):
    bb, signer = agent
    submitted = [signer.sign(1, [so.quantise(x) for x in (1.0, 2.0)]),
                 signer.sign(2, [so.quantise(x) for x in (0.25,)])]
    bb.submit_tensor("w", [1.0, 2.0])
    bb.submit_tensor("w", [0.25], round=2)
    # Deterministic signing: the ids (over the signatures) agree with PyNaCl's,
    # and every signature verifies under OpenSSL's Ed25519 as well.
    assert bb.root_acfa() == so.merkle_root([c.id for c in submitted]).hex()
    for c in submitted:
        assert so.verify(signer.public, so.message(c.round, c.content), c.signature)
        nacl.signing.VerifyKey(signer.public).verify(so.message(c.round, c.content), c.signature)
    # One signer alone never makes an aggregate.
    assert bb.resolve(1, 1) == (None, so.none_root(1).hex(), [])
    assert bb.resolve(1, 0) == (None, so.none_root(1).hex(), [])


def test_two_vectors_for_one_round_convict_the_signer(agent):
    bb, signer = agent
    bb.submit_tensor("w", [1.0], round=3)
    root = bb.root_acfa()
    bb.submit_tensor("w", [1.0], round=3)  # the same again changes nothing
    assert bb.root_acfa() == root
    assert bb.convicted() == []

    # submit_tensor will not sign a second vector for the round...
    with pytest.raises(ValueError, match="round 3"):
        bb.submit_tensor("w", [2.0], round=3)
    assert bb.root_acfa() == root and bb.convicted() == []
    # ...but a faulty agent that does is convicted.
    bb._equivocate("w", [2.0], round=3)
    assert bb.convicted() == [bb.node_num]
    a, b = signer.sign(3, [65536]), signer.sign(3, [131072])
    proof = so.make_proof(a, b)
    assert bb.root_acfa() == so.merkle_root([a.id, b.id, proof.id]).hex()
    assert bb.resolve(3, 0) == (None, so.none_root(3).hex(), [bb.node_num])
    assert bb.resolve(4) == (None, so.none_root(4).hex(), [bb.node_num])


@pytest.mark.parametrize(
    "call, arg",
    [
        (lambda bb: bb.submit_tensor("x", "1.0"), "values"),
        (lambda bb: bb.submit_tensor("x", 5), "values"),
        (lambda bb: bb.submit_tensor("x", [1.0, "2"]), "values"),
        (lambda bb: bb.submit_tensor("x", [1.0, None]), "values"),
        (lambda bb: bb.submit_tensor("x", [10**400]), "values"),
        (lambda bb: bb.submit_tensor(1, [1.0]), "name"),
        (lambda bb: bb.submit_tensor("\ud800", [1.0]), "name"),
        (lambda bb: bb.submit_tensor("x", [1.0], round=-1), "round"),
        (lambda bb: bb.submit_tensor("x", [1.0], round=2**64), "round"),
        (lambda bb: bb.submit_tensor("x", [1.0], round=1.0), "round"),
        (lambda bb: bb.resolve(round="1"), "round"),
        (lambda bb: bb.resolve(1, -1), "f"),
        (lambda bb: bb.resolve(f=2**64), "f"),
    ],
)
def test_argument_errors_change_nothing(call, arg):
    bb = Blackboard()
    before = bb.root_acfa()
    with pytest.raises(TypeError, match=arg):
        call(bb)
    assert bb.root_acfa() == before


def test_a_str_is_refused_as_a_sequence():
    with pytest.raises(TypeError, match="str cannot be converted to a sequence"):
        Blackboard().submit_tensor("x", "abc")


def test_call_shapes():
    bb = Blackboard()
    with pytest.raises(TypeError):
        bb.submit_tensor("x")
    with pytest.raises(TypeError):
        bb.submit_tensor("x", [1.0], 1, 2)
    with pytest.raises(TypeError):
        bb.resolve(bogus=1)
    with pytest.raises(TypeError):
        bb.convicted(1)
    assert bb.submit_tensor(values=[1.0], name="x", round=True) == so.content_hash([65536]).hex()
    assert bb.submit_tensor("x", range(3), 2) == so.content_hash([0, 65536, 131072]).hex()


def test_methods_run_beside_other_threads():
    """Four threads try to sign different vectors for one round on one
    instance, while also resolving: exactly one vector is signed, every other
    attempt is refused, and the signer is not convicted."""
    bb = Blackboard()
    errors = []
    hashes = {}
    refused = {t: 0 for t in range(4)}

    def work(t):
        try:
            for _ in range(25):
                try:
                    hashes[t] = bb.submit_tensor("w", [float(t)], round=1)
                except ValueError:
                    refused[t] += 1
                bb.resolve(1, 0)
                bb.root_acfa()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    (winner,) = hashes
    assert hashes[winner] == so.content_hash([so.quantise(float(winner))]).hex()
    assert refused == {t: 0 if t == winner else 25 for t in range(4)}
    assert bb.convicted() == []

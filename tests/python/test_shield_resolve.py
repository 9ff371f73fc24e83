"""resolve against Krum written independently in Python integers.

The rounds are built outside the extension: signed with PyNaCl, encoded in the
shield state's wire form by the oracle, and resolved by the extension through
`_resolve_shield_state`, the same aggregation `Blackboard.resolve` runs over a
replica's state.
"""

import random

import pytest

from tavrin_swarm import _tavrin

import shield_oracle as so

SIGNERS = [so.Signer(bytes([i]) * 32) for i in range(1, 40)]
NEAR_EDGE = [so.I64_MAX, so.I64_MAX - 1, so.I64_MIN, so.I64_MIN + 1, 2**62, -(2**62)]


def value(rng, scale):
    if scale == "edge":
        if rng.random() < 0.7:
            return clamp(rng.choice(NEAR_EDGE) + rng.randrange(-2, 3))
        return rng.randrange(so.I64_MIN, so.I64_MAX + 1)
    if scale == "full":
        return rng.randrange(so.I64_MIN, so.I64_MAX + 1)
    if scale == "q16":
        return so.quantise(rng.gauss(0, 3))
    return rng.randrange(-3, 4)


def clamp(v):
    return max(so.I64_MIN, min(so.I64_MAX, v))


def random_round(rng):
    """Contributions and proofs of one shield state, the round and f to ask for."""
    round_ = rng.choice([1, 2, 2**64 - 1, rng.randrange(2**64)])
    signers = rng.sample(SIGNERS, rng.randrange(0, 16))
    known = [s for s in signers if rng.random() < 0.9]
    scale = rng.choice(["tiny", "q16", "full", "edge"])
    modal = rng.choice([0, 1, 2, 3, 5, 8])
    contributions = []
    proofs = []
    centre = [value(rng, scale) for _ in range(modal)]
    for s in signers:
        length = modal if rng.random() < 0.8 else rng.randrange(0, 9)
        if rng.random() < 0.6 and length == modal:
            # Clustered around a common centre, as honest signers are.
            vals = [clamp(c + rng.randrange(-5, 6)) for c in centre]
        else:
            vals = [value(rng, scale) for _ in range(length)]
        c = s.sign(round_, vals)
        kind = rng.random()
        if kind < 0.07:
            c.signature = bytes([c.signature[0] ^ 1]) + c.signature[1:]  # forged
        contributions.append(c)
        if kind > 0.93:
            contributions.append(s.sign(round_, vals + [1]))  # an equivocator, no proof yet
        if 0.90 < kind <= 0.93:
            other = s.sign(round_ ^ 1, [7])
            proofs.append(so.make_proof(other, s.sign(round_ ^ 1, [8])))  # convicted elsewhere
        if rng.random() < 0.1:
            contributions.append(s.sign(round_ ^ 2, vals))  # another round
    if signers and rng.random() < 0.2:
        bad = so.make_proof(signers[0].sign(round_, [1]), signers[0].sign(round_, [2]))
        bad.sig_b = bytes(64)
        proofs.append(bad)  # does not verify: convicts nobody
    f = rng.choice([0, 0, 1, 1, 2, 3, 5, 2**64 - 1])
    return contributions, proofs, [s.public for s in known], round_, f


def run(contributions, proofs, keys, round_, f):
    state = so.encode_state({c.id: c for c in contributions}, {p.id: p for p in proofs})
    return _tavrin._resolve_shield_state(state, keys, round_, f)


def test_resolve_equals_exact_krum_on_random_rounds():
    rng = random.Random(20260101)
    aggregated = 0
    for trial in range(400):
        contributions, proofs, keys, round_, f = random_round(rng)
        directory = {so.node_num(k): k for k in keys}
        want = so.resolve(list({c.id: c for c in contributions}.values()), proofs, directory,
                          round_, f)
        got = run(contributions, proofs, keys, round_, f)
        assert got == want, trial
        aggregated += want[0] is not None
    assert aggregated > 100  # the table really exercises the aggregate


@pytest.mark.parametrize("n, d", [(40, 64), (12, 2000)])
def test_larger_rounds(n, d):
    rng = random.Random(n * d)
    signers = [so.Signer(rng.randbytes(32)) for _ in range(n)]
    contributions = [s.sign(5, [so.quantise(rng.gauss(0, 1)) for _ in range(d)]) for s in signers]
    directory = {s.node: s.public for s in signers}
    for f in (0, 3, n // 3):
        got = run(contributions, [], list(directory.values()), 5, f)
        assert got == so.resolve(contributions, [], directory, 5, f)
        assert got[0] is not None and len(got[0]) == d


def test_documented_cases():
    a, b, c, d, e = SIGNERS[:5]
    keys = [s.public for s in SIGNERS[:6]]
    # Three identical vectors, f = 0: k = 1 and the aggregate is the vector.
    same = [s.sign(1, [65536, 131072]) for s in (a, b, c)]
    assert run(same, [], keys, 1, 0) == ([1.0, 2.0], so.sha256(b"agg|65536|131072").hex(), [])
    # Length-0 vectors make an empty aggregate, not None.
    empty = [s.sign(9, []) for s in (a, b, c, d)]
    assert run(empty, [], keys, 9, 1) == ([], so.sha256(b"agg|").hex(), [])
    # Four length-3 against two length-2 vectors; then three of each.
    mixed = [s.sign(2, [1, 2, 3]) for s in (a, b, c, d)] + [s.sign(2, [1, 2]) for s in (e, SIGNERS[5])]
    got = run(mixed, [], keys, 2, 0)
    assert got[0] is not None and len(got[0]) == 3
    tie = [s.sign(2, [1, 2, 3]) for s in (a, b, c)] + [s.sign(2, [1, 2]) for s in (d, e, SIGNERS[5])]
    got = run(tie, [], keys, 2, 0)
    assert got[0] is not None and len(got[0]) == 2
    # An unknown key directory: nothing is eligible.
    assert run(same, [], [], 1, 0) == (None, so.none_root(1).hex(), [])


def test_mean_floors_toward_minus_infinity():
    a, b, c, d = SIGNERS[:4]
    keys = [s.public for s in SIGNERS[:4]]
    # f = 0, k = 2: the close pair -1 and -2 (units of 2^-16) wins over 1000
    # and 2000, and floor(-3 / 2) is -2.
    cs = [a.sign(1, [-1]), b.sign(1, [-2]), c.sign(1, [1000]), d.sign(1, [2000])]
    assert run(cs, [], keys, 1, 0) == ([-2 * 2.0**-16], so.sha256(b"agg|-2").hex(), [])
    # 1 and 2 units' worth of Q16.16 average to 1.5.
    cs = [a.sign(1, [65536]), b.sign(1, [131072]), c.sign(1, [10**12]), d.sign(1, [2 * 10**12])]
    assert run(cs, [], keys, 1, 0) == ([1.5], so.sha256(b"agg|98304").hex(), [])


def test_undecodable_state_and_bad_keys():
    with pytest.raises(ValueError, match="undecodable shield state"):
        _tavrin._resolve_shield_state(b"\x05", [])
    with pytest.raises(TypeError, match="keys"):
        _tavrin._resolve_shield_state(b"\x00\x00", [b"short"])
    assert _tavrin._resolve_shield_state(b"\x00\x00", []) == (None, so.none_root(1).hex(), [])

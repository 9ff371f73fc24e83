"""Writes the seed corpus of acfa_fuzz: shield states in wire form, signed
with the eight keys the target's directory knows (seed bytes tag * 31 + 5a).

    python tests/fuzz/make_acfa_seeds.py tests/fuzz/corpus/acfa
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

import shield_oracle as so  # noqa: E402


def signer(tag):
    return so.Signer(bytes([tag]) * 31 + b"\x5a")


def state(contributions, proofs=(), bogus_keys=False):
    cmap = {}
    for i, c in enumerate(contributions):
        key = bytes([0xEE, i]) * 16 if bogus_keys else c.id
        cmap[key] = c
    return so.encode_state(cmap, {p.id: p for p in proofs})


def main(out):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    s = [signer(t) for t in range(1, 9)]
    seeds = {
        "empty": state([]),
        "one": state([s[0].sign(1, [65536, -32768, 0])]),
        "quorum": state([x.sign(r, [r, -r]) for x in s[:4] for r in (1, 2, 3)]),
        "equivocation": state([s[0].sign(4, [1]), s[0].sign(4, [2]), s[1].sign(4, [1]),
                               s[2].sign(4, [1])]),
        "proof": state([s[1].sign(2, [5])],
                       [so.make_proof(s[0].sign(2, [1]), s[0].sign(2, [2]))]),
        "catch_up": state([x.sign(r, [r]) for x in s[:3] for r in range(20, 31)]),
        "extremes": state([x.sign(1, [so.I64_MAX, so.I64_MIN, 0]) for x in s[:5]]),
        "far_ahead": state([x.sign(1, [1]) for x in s[:3]] + [s[3].sign(r, [r]) for r in range(30, 40)]),
        "bogus_keys": state([x.sign(1, [1]) for x in s[:3]], bogus_keys=True),
        "unknown_signer": state([signer(99).sign(1, [1]), s[0].sign(1, [1])]),
        "lengths": state([x.sign(1, [1] * n) for x, n in zip(s, (0, 1, 2, 2, 3, 3, 3, 0))]),
    }
    for name, data in seeds.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])

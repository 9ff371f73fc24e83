"""Exact resolve against the float64 Krum of federated-learning code, same rounds.

    python bench/resolve_bench.py [path/to/resolve_bench]

For n = 16, 64, 256 signers and d = 1024, 4096 values, runs the C++ program
(exact integer Krum) and, on the values it wrote, two NumPy float64 Krums:
the pairwise loop that federated-learning libraries use (one norm per ordered
pair), and a vectorised Gram-matrix form for reference. Prints median
milliseconds and ratios (exact / NumPy):

  exact   resolve on a replica's state, which remembers the signature checks
          made when the contributions arrived
  cold    the same round with every content hash and signature checked again
  sig %   share of the cold resolve spent on content hashes and Ed25519
"""

import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]


def krum_pairwise(w, f):
    """Distances as FL libraries compute them: a norm per ordered pair."""
    n = len(w)
    k = n - f - 2
    dist = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            dist[i, j] = np.linalg.norm(w[i] - w[j]) ** 2
    scores = np.array([np.sort(dist[i])[1:k + 1].sum() for i in range(n)])
    best = np.argsort(scores, kind="stable")[:k]
    return w[best].mean(axis=0)


def krum_gram(w, f):
    """All distances at once from the Gram matrix (BLAS)."""
    n = len(w)
    k = n - f - 2
    sq = np.einsum("ij,ij->i", w, w)
    dist = sq[:, None] + sq[None, :] - 2.0 * (w @ w.T)
    np.fill_diagonal(dist, np.inf)
    scores = np.partition(dist, k - 1, axis=1)[:, :k].sum(axis=1)
    best = np.argsort(scores, kind="stable")[:k]
    return w[best].mean(axis=0)


def median_ms(fn, reps):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def measure(exe, n, d, tmp):
    """One (n, d) point: the C++ program's figures and both NumPy Krums, in ms."""
    values = pathlib.Path(tmp) / "values.bin"
    out = subprocess.run([str(exe), str(n), str(d), str(values)], check=True,
                         capture_output=True, text=True).stdout
    r = json.loads(out)
    w = np.fromfile(values, dtype="<i8").reshape(n, d).astype(np.float64) / 65536.0
    f = r["f"]
    reps = 3 if n >= 256 else 7
    return {
        "n": n, "d": d, "f": f,
        "exact": r["resolve_ms"], "cold": r["cold_resolve_ms"],
        "sig_pct": 100.0 * (r["content_hash_ms"] + r["verify_ms"]) / r["cold_resolve_ms"],
        "np_pair": median_ms(lambda: krum_pairwise(w, f), reps),
        "np_gram": median_ms(lambda: krum_gram(w, f), 15),
    }


def main():
    exe = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build/dev/bench/resolve_bench"
    print(f"{'n':>4} {'d':>5} {'exact':>8} {'cold':>8} {'sig %':>6} {'np-pair':>8} {'ratio':>6} "
          f"{'cold r':>6} {'np-gram':>8} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        for n in (16, 64, 256):
            for d in (1024, 4096):
                m = measure(exe, n, d, tmp)
                exact, cold, pair, gram = m["exact"], m["cold"], m["np_pair"], m["np_gram"]
                print(f"{n:>4} {d:>5} {exact:>8.2f} {cold:>8.2f} {m['sig_pct']:>6.1f} {pair:>8.2f} "
                      f"{exact / pair:>6.2f} {cold / pair:>6.2f} {gram:>8.2f} {exact / gram:>6.2f}",
                      flush=True)


if __name__ == "__main__":
    main()

"""Semantic confusion counting against NumPy's bincount, Cityscapes-sized.

  .venv/bin/python -P bench/bench_semantic.py [--images 100] [--threads 1,8] [--repeat 5]

Needs the test hooks (`make cpp-test` builds build/cpp/testhooks). 100 pairs
of 1024 x 2048 uint8 maps with 19 classes: a blocky ground truth and a
prediction that moves its region boundaries a few pixels and changes 2% of
the pixels at random. The baseline is `np.bincount(n * gt + pred,
minlength=n * n)` per pair (gt widened to int64 first so that n * gt cannot
wrap). Both sides read the same arrays; tolmark's pool is built once,
outside its clock. GB/s counts one read of each map.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "cpp" / "testhooks"))

import _testhooks as hooks  # noqa: E402

N_CLASSES = 19
H, W = 1024, 2048


def make_pair(rng):
    coarse = rng.integers(0, N_CLASSES, size=(H // 64, W // 64), dtype=np.uint8)
    gt = np.repeat(np.repeat(coarse, 64, axis=0), 64, axis=1)
    dt = np.roll(gt, shift=(int(rng.integers(-3, 4)), int(rng.integers(-3, 4))), axis=(0, 1))
    noise = rng.random((H, W)) < 0.02
    dt[noise] = rng.integers(0, N_CLASSES, int(noise.sum()), dtype=np.uint8)
    return np.ascontiguousarray(gt), np.ascontiguousarray(dt)


def numpy_counts(pairs):
    n = N_CLASSES
    total = np.zeros(n * n, dtype=np.int64)
    for gt, dt in pairs:
        total += np.bincount((n * gt.astype(np.int64) + dt).ravel(), minlength=n * n)
    return total


def best_of(fn, repeat):
    best = float("inf")
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=100)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    pairs = [make_pair(rng) for _ in range(args.images)]
    read_bytes = sum(g.nbytes + d.nbytes for g, d in pairs)
    print(f"load average {os.getloadavg()[0]:.1f}; {args.images} pairs of {H}x{W} uint8, {N_CLASSES} classes")

    t_np, want = best_of(lambda: numpy_counts(pairs), max(1, args.repeat // 2))
    print(f"numpy bincount         {t_np * 1e3:9.1f} ms  {read_bytes / t_np / 1e9:6.2f} GB/s  1x")
    one = None
    for threads in [int(t) for t in args.threads.split(",")]:
        secs, counts = hooks.semantic_count_seconds(pairs, 8, N_CLASSES, None, threads if threads >= 2 else 0, args.repeat)
        got = np.frombuffer(counts, dtype=np.uint64).astype(np.int64)
        assert np.array_equal(got, want), "counts differ from numpy"
        one = one or secs
        print(
            f"tolmark, {threads} thread{'s' if threads > 1 else ' '}   {secs * 1e3:9.1f} ms  "
            f"{read_bytes / secs / 1e9:6.2f} GB/s  {t_np / secs:5.1f}x numpy, {one / secs:4.2f}x one thread"
        )
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

"""Polygon rasterization: tolmark's mask layer against pycocotools, same inputs, one run:
many COCO-like polygons, then one outline of a million vertices.

Run with the venv python after `make cpp-test` (the test hooks expose the rasterizer):
    .venv/bin/python -P bench/bench_masks.py
"""

import os
import sys
import time
from pathlib import Path

# Idle BLAS threads spinning after the input generation would skew one-thread timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "cpp" / "testhooks"))

import _testhooks as hooks  # noqa: E402
from pycocotools import mask as mask_api  # noqa: E402

H, W = 480, 640
N = 10_000
BIG = 1_000_000


def coco_like_polygons(rng, n):
    """Star-shaped outlines of 8-40 vertices, sizes from small to large, some off the edge."""
    polys = []
    for _ in range(n):
        k = int(rng.integers(8, 41))
        cx, cy = rng.uniform(-20, W + 20), rng.uniform(-20, H + 20)
        size = float(np.exp(rng.uniform(np.log(4), np.log(250))))
        ang = np.sort(rng.uniform(0, 2 * np.pi, k))
        rad = size * rng.uniform(0.5, 1.0, k)
        xy = np.empty(2 * k)
        xy[0::2] = cx + rad * np.cos(ang)
        xy[1::2] = cy + rad * np.sin(ang)
        polys.append(np.round(xy, 2).tolist())
    return polys


def star_polygon(rng, k):
    """One hand-drawn-like outline of k vertices: a star of random radii, concave
    everywhere, whose edges cross the same image columns many times over."""
    ang = np.sort(rng.uniform(0, 2 * np.pi, k))
    rad = 200 * rng.uniform(0.8, 1.0, k)
    xy = np.empty(2 * k)
    xy[0::2] = W / 2 + rad * np.cos(ang)
    xy[1::2] = H / 2 + rad * np.sin(ang)
    return xy.tolist()


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    polys = coco_like_polygons(np.random.default_rng(0), N)

    # Same masks first: a benchmark of different results would mean nothing.
    theirs = mask_api.frPyObjects(polys, H, W)
    ours = hooks.mask_rasterize_many(polys, H, W, True)
    assert ours == [hooks.mask_decode(r["counts"]) for r in theirs], "rasterizations differ"

    t_ref = best_of(lambda: mask_api.frPyObjects(polys, H, W))
    t_ours = best_of(lambda: hooks.mask_rasterize_many(polys, H, W, False))
    t_ours_runs = best_of(lambda: hooks.mask_rasterize_many(polys, H, W, True))

    print(f"rasterize {N} polygons at {H}x{W} (one thread, best of 5)")
    print(f"  pycocotools frPyObjects        {t_ref * 1e3:9.2f} ms")
    print(f"  tolmark                        {t_ours * 1e3:9.2f} ms   {t_ref / t_ours:6.2f}x faster")
    print(f"  tolmark, runs back to Python   {t_ours_runs * 1e3:9.2f} ms   {t_ref / t_ours_runs:6.2f}x faster")

    big = [star_polygon(np.random.default_rng(1), BIG)]
    theirs = mask_api.frPyObjects(big, H, W)
    assert hooks.mask_rasterize_many(big, H, W, True) == [hooks.mask_decode(theirs[0]["counts"])], "rasterizations differ"
    t_ref = best_of(lambda: mask_api.frPyObjects(big, H, W), 3)
    t_ours = best_of(lambda: hooks.mask_rasterize_many(big, H, W, False), 3)
    print(f"rasterize one {BIG:,}-vertex polygon at {H}x{W} (one thread, best of 3)")
    print(f"  pycocotools frPyObjects        {t_ref * 1e3:9.2f} ms")
    print(f"  tolmark                        {t_ours * 1e3:9.2f} ms   {t_ref / t_ours:6.2f}x faster")


if __name__ == "__main__":
    main()

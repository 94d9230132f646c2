"""Similarity kernels against pycocotools on the same random inputs, one thread.

  .venv/bin/python -P bench/bench_similarity.py

Needs the test hooks (`make cpp-test` builds build/cpp/testhooks). Both sides
start from the same inputs: COCO compressed counts for masks (each side decodes
them inside the timed call) and (N, 4) float64 boxes.
"""

import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "cpp" / "testhooks"))

import _testhooks as hooks  # noqa: E402
from pycocotools import mask as mask_api  # noqa: E402


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def random_polygon_rles(rng, n, h, w):
    rles = []
    for _ in range(n):
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        k = int(rng.integers(6, 30))
        ang = np.sort(rng.uniform(0, 2 * np.pi, k))
        rad = rng.uniform(20, 160, k)
        poly = np.stack([cx + rad * np.cos(ang), cy + rad * np.sin(ang)], 1).reshape(-1).tolist()
        rles.append(mask_api.merge(mask_api.frPyObjects([poly], h, w)))
    return rles


def report(name, ours, ref):
    print(f"{name:<42} ours {ours * 1e3:9.3f} ms   pycocotools {ref * 1e3:9.3f} ms   speed-up {ref / ours:6.2f}x")


def main():
    rng = np.random.default_rng(0)
    print(f"bbox kernel: {'AVX2' if hooks.bbox_simd_available() else 'SSE2'} path")

    # Mask IoU, 100 x 100 masks on 640 x 480 images.
    h, w = 480, 640
    gts = random_polygon_rles(rng, 100, h, w)
    dts = random_polygon_rles(rng, 100, h, w)
    crowd = (rng.random(100) < 0.1).astype(np.uint8)
    g_rows = [(r["counts"], h, w, bool(c), -1) for r, c in zip(gts, crowd)]
    d_rows = [(r["counts"], h, w, False, -1) for r in dts]
    want = np.asarray(mask_api.iou(dts, gts, crowd.tolist())).T
    got = np.frombuffer(hooks.mask_iou(g_rows, d_rows), dtype=np.float64).reshape(100, 100)
    assert got.tobytes() == np.ascontiguousarray(want).tobytes(), "mask IoU differs from pycocotools"
    t_ref = best_of(lambda: mask_api.iou(dts, gts, crowd.tolist()), 20)
    t_ours = best_of(lambda: hooks.mask_iou(g_rows, d_rows), 20)
    report("mask IoU 100x100, 640x480", t_ours, t_ref)
    t_b = best_of(lambda: hooks.mask_iou(g_rows, d_rows, 0.02), 5)
    print(f"{'boundary IoU 100x100, 640x480 (r=0.02)':<42} ours {t_b * 1e3:9.3f} ms   (no pycocotools counterpart)")

    # Box IoU, 1000 x 1000 boxes.
    n = 1000
    gt = np.concatenate([rng.uniform(0, 600, (n, 2)), rng.uniform(1, 200, (n, 2))], 1)
    dt = np.concatenate([rng.uniform(0, 600, (n, 2)), rng.uniform(1, 200, (n, 2))], 1)
    bcrowd = (rng.random(n) < 0.1).astype(np.uint8)
    g5 = np.ascontiguousarray(np.concatenate([gt, bcrowd[:, None].astype(np.float64)], 1))
    d5 = np.ascontiguousarray(np.concatenate([dt, np.zeros((n, 1))], 1))
    want = np.asarray(mask_api.iou(dt, gt, bcrowd.tolist())).T
    got = np.frombuffer(hooks.bbox_iou(g5, d5), dtype=np.float64).reshape(n, n)
    assert got.tobytes() == np.ascontiguousarray(want).tobytes(), "box IoU differs from pycocotools"
    t_ref = best_of(lambda: mask_api.iou(dt, gt, bcrowd.tolist()), 20)
    t_ours = best_of(lambda: hooks.bbox_iou(g5, d5), 20)
    report("box IoU 1000x1000", t_ours, t_ref)
    for name, path in (("direct", 1), ("baseline SSE2", 2)):
        t = best_of(lambda: hooks.bbox_iou(g5, d5, path), 10)
        print(f"{'  box IoU 1000x1000, ' + name + ' path':<42} ours {t * 1e3:9.3f} ms")


if __name__ == "__main__":
    main()

"""Accumulate + summarize on a COCO-val2017-sized grid: ours vs pycocotools.

The grid is synthetic but shaped like COCO val2017 bbox evaluation: 80
categories, 4 area ranges, 5000 images, about 7 ground truths and 100
detections per image over a dozen categories, 10 IoU thresholds, the ladder
[1, 10, 100]. pycocotools runs accumulate() + summarize() on the cells as
evalImgs; we run the same cells, copied once into an evaluation grid, through
accumulation and the strict detection summary (timed natively, best of a few
runs). Both sides' statistics are compared.

Run: .venv/bin/python -P bench/bench_accumulate.py [--images N] [--threads N]
(needs `make cpp-test` for the test-hooks module).
"""

import argparse
import contextlib
import copy
import io
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "cpp" / "testhooks"))

import _testhooks as hooks  # noqa: E402
from pycocotools.cocoeval import COCOeval  # noqa: E402

K, A = 80, 4
LADDER = [1, 10, 100]
IOU_THRS = np.linspace(0.5, 0.95, 10)
REC_THRS = np.linspace(0.0, 1.0, 101)


def make_cells(n_images, seed=0):
    rng = np.random.default_rng(seed)
    T = len(IOU_THRS)
    cells = [None] * (K * A * n_images)
    # Per-threshold match probability falls with the threshold.
    match_p = np.linspace(0.7, 0.15, T)[:, None]
    for i in range(n_images):
        gt_cats = rng.choice(K, size=min(K, 1 + rng.poisson(1.9)), replace=False)
        det_cats = np.unique(np.concatenate([gt_cats, rng.choice(K, size=10)]))
        share = rng.dirichlet(np.ones(len(det_cats))) * 100
        for c, k in enumerate(det_cats):
            d = int(min(100, round(share[c])))
            g = int(rng.integers(1, 8)) if k in gt_cats else 0
            scores = np.sort(rng.random(d).round(3))[::-1].copy()
            matched = (rng.random((T, d)) < match_p) & (g > 0)
            for a in range(A):
                far = a != 0
                cells[k * A * n_images + a * n_images + i] = {
                    "dtScores": list(scores),
                    "dtMatches": np.where(matched, 1.0, 0.0),
                    "dtIgnore": (rng.random((T, d)) < 0.6) if far else np.zeros((T, d), bool),
                    "gtIgnore": ((rng.random(g) < 0.6) if far else np.zeros(g, bool)).astype(int),
                }
    return cells


def hook_cells(cells):
    out = []
    for c in cells:
        if c is None:
            out.append(None)
            continue
        T = c["dtMatches"].shape[0]
        out.append((
            np.asarray(c["dtScores"], dtype=np.float64),
            np.asarray(c["gtIgnore"], dtype=np.uint8),
            np.ascontiguousarray(c["dtMatches"] != 0, dtype=np.uint8),
            np.ascontiguousarray(c["dtIgnore"], dtype=np.uint8),
            T,
            T,
        ))
    return out


def reference(cells, n_images):
    ev = COCOeval(iouType="bbox")
    p = ev.params
    p.catIds = list(range(1, K + 1))
    p.imgIds = list(range(n_images))
    p.maxDets = LADDER
    ev.evalImgs = cells
    ev._paramsEval = copy.deepcopy(p)
    with contextlib.redirect_stdout(io.StringIO()) as out:
        t0 = time.perf_counter()
        ev.accumulate()
        ev.summarize()
        t1 = time.perf_counter()
    lines = [l for l in out.getvalue().splitlines() if l.startswith(" Average")]
    return t1 - t0, list(ev.stats), lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=5000)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()

    t0 = time.perf_counter()
    cells = make_cells(args.images)
    occupied = sum(c is not None for c in cells)
    n_dets = sum(len(cells[k * A * args.images + i]["dtScores"])
                 for k in range(K) for i in range(args.images)
                 if cells[k * A * args.images + i] is not None)
    print(f"grid: K={K} A={A} I={args.images}, {occupied} occupied cells, {n_dets} detections "
          f"(built in {time.perf_counter() - t0:.1f} s)")
    hc = hook_cells(cells)

    ref_t, ref_stats, ref_lines = reference(cells, args.images)
    print(f"pycocotools accumulate+summarize: {ref_t * 1e3:10.1f} ms")
    rows = []
    for threads in sorted({1, args.threads}):
        t, stats, lines = hooks.accumulate_grid_timed(
            hc, len(IOU_THRS), list(REC_THRS), LADDER, K, A, args.images, threads, args.repeats)
        same = (np.array(stats).view(np.uint64).tolist() == np.array(ref_stats).view(np.uint64).tolist()
                and lines == ref_lines)
        rows.append((threads, t, same))
        print(f"tolmark     accumulate+summarize: {t * 1e3:10.1f} ms  ({threads} thread(s)), "
              f"{ref_t / t:6.1f}x faster, stats and lines equal: {same}")
    if not all(same for _, _, same in rows):
        sys.exit("statistics differ from pycocotools")


if __name__ == "__main__":
    main()

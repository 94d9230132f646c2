"""Panoptic quality against a NumPy evaluation done the usual way.

  .venv/bin/python -P bench/bench_panoptic.py [--images 200] [--threads 1,8] [--repeat 5]

Needs the test hooks (`make cpp-test` builds build/cpp/testhooks). 200
generated 640 x 480 image pairs with about 30 segments each (ids spread over
the 24-bit RGB range as PNG label maps give them, one void region, one crowd
region in some images); the prediction moves the ground truth a few pixels,
merges two segments, splits one, relabels two and adds speckle.

The baseline computes each image's intersections with `np.unique` over the
combined ids `gt * 2^24 + dt`, matches segments of one category whose IoU
(void taken out of the union) is above 0.5, counts false negatives and the
false positives not lying more than half on void or crowd, and folds PQ per
class, on one thread. tolmark runs its driver (`evaluate_and_summarize`) on
images and a pool built outside its clock. Building an image also codes its
label map as one byte a pixel (positions among its segments), which the
driver reads instead of the ids: that construction work is printed on its
own line, once in all and once the coding alone on one thread, with the
ratio the one-thread driver would have if the coding were inside its clock.
The second figure starts both from the PNG files: OpenCV's decoder for the
baseline, tolmark's decoder on its pool (construction and coding inside the
clock). Every run's per-class counts must equal the baseline's.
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

H, W = 480, 640
N_SEGMENTS = 30
N_THINGS, N_STUFF = 40, 13
OFFSET = 1 << 24


def make_pair(rng, image_id):
    # Voronoi cells of jittered seeds: about 30 convex segments.
    ys = rng.integers(0, H, N_SEGMENTS)
    xs = rng.integers(0, W, N_SEGMENTS)
    yy, xx = np.mgrid[0:H, 0:W].astype(np.int32)
    best = np.full((H, W), np.iinfo(np.int32).max, np.int32)
    cell = np.zeros((H, W), np.int32)
    for k in range(N_SEGMENTS):
        d = (yy - ys[k]) ** 2 + (xx - xs[k]) ** 2
        closer = d < best
        best[closer] = d[closer]
        cell[closer] = k
    ids = rng.choice(np.arange(1, OFFSET, dtype=np.uint32), N_SEGMENTS + 4, replace=False)
    cats = rng.integers(1, N_THINGS + N_STUFF + 1, N_SEGMENTS)
    gt_ids = ids[:N_SEGMENTS].copy()
    gt_ids[0] = 0  # one void region
    gt = gt_ids[cell]
    crowd = image_id % 3 == 0  # a crowd region in every third image
    g_u, g_c = np.unique(gt, return_counts=True)
    area = dict(zip(g_u.tolist(), g_c.tolist()))
    gt_segs = {
        int(gt_ids[k]): (int(cats[k]), int(crowd and k == 1), area[int(gt_ids[k])])
        for k in range(1, N_SEGMENTS)
        if int(gt_ids[k]) in area
    }

    # Prediction: the cells moved, two merged, one split, two relabelled, speckle.
    dy, dx = rng.integers(-6, 7, 2)
    dcell = np.roll(cell, shift=(int(dy), int(dx)), axis=(0, 1))
    a, b = rng.choice(np.arange(1, N_SEGMENTS), 2, replace=False)
    dcell[dcell == b] = a
    dt_ids = ids[4:].copy()  # other ids than the ground truth's (mostly)
    split = int(rng.integers(1, N_SEGMENTS))
    split_id = ids[1] if split != 1 else ids[2]
    dt = dt_ids[dcell]
    dt[(dcell == split) & (xx > xs[split])] = split_id
    noise = rng.random((H, W)) < 0.01
    dt[noise] = dt_ids[rng.integers(0, N_SEGMENTS, int(noise.sum()))]
    dcats = cats.copy()
    dcats[rng.integers(1, N_SEGMENTS, 2)] = rng.integers(1, N_THINGS + N_STUFF + 1, 2)
    cat_of = {int(dt_ids[k]): int(dcats[k]) for k in range(N_SEGMENTS)}
    cat_of[int(split_id)] = int(dcats[split])
    d_u = np.unique(dt)
    dt_segs = {int(i): cat_of[int(i)] for i in d_u if i != 0}
    return gt, gt_segs, dt, dt_segs


def numpy_image(gt, gt_segs, dt, dt_segs, acc):
    """One image the usual way: intersections from np.unique over combined ids."""
    combined = gt.astype(np.uint64) * OFFSET + dt
    labels, counts = np.unique(combined, return_counts=True)
    d_ids, d_counts = np.unique(dt, return_counts=True)
    dt_area = dict(zip(d_ids.tolist(), d_counts.tolist()))
    inter = {}
    for label, n in zip(labels.tolist(), counts.tolist()):
        inter[(label // OFFSET, label % OFFSET)] = n
    gt_matched, dt_matched = set(), set()
    for (g, d), n in inter.items():
        if g not in gt_segs or d not in dt_segs:
            continue
        gc, crowd, garea = gt_segs[g]
        if crowd or gc != dt_segs[d]:
            continue
        union = dt_area[d] + garea - n - inter.get((0, d), 0)
        iou = n / union
        if iou > 0.5:
            e = acc.setdefault(gc, [0.0, 0, 0, 0])
            e[0] += iou
            e[1] += 1
            gt_matched.add(g)
            dt_matched.add(d)
    crowd_of = {}
    for g, (gc, crowd, _) in gt_segs.items():
        if crowd:
            crowd_of[gc] = g
        elif g not in gt_matched:
            acc.setdefault(gc, [0.0, 0, 0, 0])[3] += 1
    for d, dc in dt_segs.items():
        if d in dt_matched:
            continue
        ignored = inter.get((0, d), 0)
        if dc in crowd_of:
            ignored += inter.get((crowd_of[dc], d), 0)
        if ignored / dt_area[d] > 0.5:
            continue
        acc.setdefault(dc, [0.0, 0, 0, 0])[2] += 1


def numpy_eval(images):
    acc = {}
    for gt, gt_segs, dt, dt_segs in images:
        numpy_image(gt, gt_segs, dt, dt_segs, acc)
    per = {}
    for c, (iou, tp, fp, fn) in acc.items():
        d = tp + 0.5 * fp + 0.5 * fn
        per[c] = (iou / d if d else 0.0, tp, fp, fn)
    return per


def rgb_id_map(bgr):
    rgb = bgr[:, :, ::-1].astype(np.uint32)
    return rgb[:, :, 0] + 256 * rgb[:, :, 1] + 65536 * rgb[:, :, 2]


def numpy_png_eval(cv2, pngs, segs):
    decoded = []
    for (gp, dp), (gs, ds) in zip(pngs, segs):
        g = rgb_id_map(cv2.imdecode(np.frombuffer(gp, np.uint8), cv2.IMREAD_COLOR))
        d = rgb_id_map(cv2.imdecode(np.frombuffer(dp, np.uint8), cv2.IMREAD_COLOR))
        decoded.append((g, gs, d, ds))
    return numpy_eval(decoded)


def encode_png(cv2, ids):
    rgb = np.stack([ids & 255, (ids >> 8) & 255, (ids >> 16) & 255], axis=-1).astype(np.uint8)
    ok, buf = cv2.imencode(".png", np.ascontiguousarray(rgb[:, :, ::-1]))
    assert ok
    return buf.tobytes()


def best_of(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def check(core, want):
    got = {c: (v[0], v[3], v[4], v[5]) for c, v in core["per_class"].items()}
    assert set(got) == set(want), "categories differ from numpy"
    for c, (pq, tp, fp, fn) in want.items():
        assert got[c][1:] == (tp, fp, fn), f"counts of category {c} differ from numpy"
        assert abs(got[c][0] - pq) <= 1e-12, f"PQ of category {c} differs from numpy"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=200)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--no-png", action="store_true")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    images = [make_pair(rng, i) for i in range(args.images)]
    categories = {c: c <= N_THINGS for c in range(1, N_THINGS + N_STUFF + 1)}
    hook_images = [
        (i, gt, [(s, c, cr, a) for s, (c, cr, a) in gs.items()], dt, [(s, c) for s, c in ds.items()])
        for i, (gt, gs, dt, ds) in enumerate(images)
    ]
    n_segs = sum(len(gs) + len(ds) for _, gs, _, ds in images) / (2 * len(images))
    threads = [int(t) for t in args.threads.split(",")]
    print(
        f"load average {os.getloadavg()[0]:.1f}; {args.images} pairs of {W}x{H}, "
        f"{n_segs:.1f} segments an image on average"
    )

    def figure(label, t_np, want, run):
        print(f"{label}: numpy {t_np * 1e3:9.1f} ms")
        one = None
        extra = []
        for t in threads:
            secs, core, *rest = run(t)
            check(core, want)
            one = one or secs
            extra = extra or rest
            print(
                f"  tolmark, {t} thread{'s' if t > 1 else ' '} {secs * 1e3:9.1f} ms  "
                f"{t_np / secs:6.1f}x numpy, {one / secs:4.2f}x one thread"
            )
        return one, extra

    t_np, want = best_of(lambda: numpy_eval(images), max(1, args.repeat // 2))
    one, (built, coded) = figure(
        "label maps in memory", t_np, want,
        lambda t: hooks.panoptic_eval_seconds(hook_images, categories, t if t >= 2 else 0, args.repeat))
    print(
        f"  outside the clock: building the {2 * len(images)} images {built * 1e3:.1f} ms, "
        f"of which coding the label maps {coded * 1e3:.1f} ms; "
        f"one thread with the coding: {t_np / (one + coded):.1f}x numpy"
    )

    if not args.no_png:
        import cv2

        pngs = [(encode_png(cv2, gt), encode_png(cv2, dt)) for gt, _, dt, _ in images]
        segs = [(gs, ds) for _, gs, _, ds in images]
        items = [(i, gp, h[2], dp, h[4]) for (i, (gp, dp)), h in zip(enumerate(pngs), hook_images)]
        mb = sum(len(a) + len(b) for a, b in pngs) / 1e6
        t_np, want_png = best_of(lambda: numpy_png_eval(cv2, pngs, segs), max(1, args.repeat // 2))
        assert want_png == want
        figure(f"from PNG files ({mb:.1f} MB)", t_np, want,
               lambda t: hooks.panoptic_png_eval_seconds(items, categories, t if t >= 2 else 0, args.repeat))
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

"""Panoptic quality against a NumPy evaluation done the usual way, from the
label maps in memory and from the PNG files.

  .venv/bin/python -P bench/bench_panoptic.py [--images 100] [--threads 1,4] [--repeat 5]

100 generated 640 x 480 image pairs with about 30 segments each (ids spread
over the 24-bit RGB range as PNG label maps give them, one void region, one
crowd region in some images); the prediction moves the ground truth a few
pixels, merges two segments, splits one, relabels two and adds speckle.

The baseline computes each image's intersections with `np.unique` over the
combined ids `gt * 2^24 + dt`, matches segments of one category whose IoU
(void taken out of the union) is above 0.5, counts false negatives and the
false positives not lying more than half on void or crowd, and folds PQ per
class, on one thread.

From the label maps, tolmark's clock holds the whole public path: the two
handles built from the uint32 maps and the segment JSON
(`PanopticDataset.from_arrays`, `PanopticPredictions.from_arrays`), then
`evaluate_panoptic`. From the PNG files (written by OpenCV), the baseline
decodes with `cv2.imdecode`; tolmark feeds `BackgroundPanopticEvaluator.
submit_png` and finalizes (one thread: no pool, each pair decoded on the
calling thread; more: the pool decodes). Every run's per-class counts must
equal the baseline's. Times are medians of --repeat runs after untimed runs
for a quarter of a second (a process's first call starts its threads and
faults in fresh blocks; processors that were idle take a few calls to reach
their speed); peak is the most resident memory a run added to the process
(NumPy's included), the untimed runs included.
"""

import argparse
import json
import os
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from tolmark import _core as core  # noqa: E402
from peak import median_of  # noqa: E402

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


def check(summary, want):
    got = {c: (s.pq, s.n_tp, s.n_fp, s.n_fn) for c, s in summary.per_class().items()}
    assert set(got) == set(want), "categories differ from numpy"
    for c, (pq, tp, fp, fn) in want.items():
        assert got[c][1:] == (tp, fp, fn), f"counts of category {c} differ from numpy"
        assert abs(got[c][0] - pq) <= 1e-12, f"PQ of category {c} differs from numpy"


def segments_json(images):
    gt = {str(i): [{"id": s, "category_id": c, "iscrowd": cr, "area": a} for s, (c, cr, a) in gs.items()]
          for i, (_, gs, _, _) in enumerate(images)}
    dt = {str(i): [{"id": s, "category_id": c} for s, c in ds.items()] for i, (_, _, _, ds) in enumerate(images)}
    return json.dumps(gt).encode(), json.dumps(dt).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=100)
    ap.add_argument("--threads", default="1,4")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--no-png", action="store_true")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    images = [make_pair(rng, i) for i in range(args.images)]
    categories = json.dumps([{"id": c, "isthing": c <= N_THINGS} for c in range(1, N_THINGS + N_STUFF + 1)]).encode()
    gt_json, dt_json = segments_json(images)
    gt_maps = {i: gt for i, (gt, _, _, _) in enumerate(images)}
    dt_maps = {i: dt for i, (_, _, dt, _) in enumerate(images)}
    n_segs = sum(len(gs) + len(ds) for _, gs, _, ds in images) / (2 * len(images))
    threads = [int(t) for t in args.threads.split(",")]
    print(f"load average {os.getloadavg()[0]:.1f}; {args.images} pairs of {W}x{H}, "
          f"{n_segs:.1f} segments an image on average; times are medians of {args.repeat} runs after a warm-up")
    print(f"{'path':52s} {'ms':>9s} {'x numpy':>8s} {'x 1 thr':>8s} {'peak MB':>8s}")

    def row(label, secs, base, one, peak):
        ratio = f"{base / secs:8.2f}" if base else " " * 8
        scale = f"{one / secs:8.2f}" if one else " " * 8
        print(f"{label:52s} {secs * 1e3:9.1f} {ratio} {scale} {peak / 1e6:8.1f}")

    def figure(title, numpy_fn, want_check, run):
        t_np, want, peak = median_of(numpy_fn, max(1, args.repeat // 2))
        row(f"{title}: numpy", t_np, None, None, peak)
        one = None
        for t in threads:
            secs, got, peak = median_of(lambda: run(t), args.repeat)
            want_check(got, want)
            one = one or secs
            row(f"  tolmark, {t} thread{'s' if t > 1 else ''}", secs, t_np, one if t > 1 else None, peak)
        return want

    def from_arrays(t):
        gt = core.PanopticDataset.from_arrays(gt_maps, gt_json, categories)
        dt = core.PanopticPredictions.from_arrays(dt_maps, dt_json)
        return core.evaluate_panoptic(gt, dt, "strict", num_threads=t)

    want = figure("label maps, handles built inside the clock", lambda: numpy_eval(images), check, from_arrays)

    if not args.no_png:
        import cv2

        pngs = [(encode_png(cv2, gt), encode_png(cv2, dt)) for gt, _, dt, _ in images]
        segs = [(gs, ds) for _, gs, _, ds in images]
        per_image = [(json.dumps([{"id": s, "category_id": c, "iscrowd": cr, "area": a}
                                  for s, (c, cr, a) in gs.items()]).encode(),
                      json.dumps([{"id": s, "category_id": c} for s, c in ds.items()]).encode())
                     for _, gs, _, ds in images]
        mb = sum(len(a) + len(b) for a, b in pngs) / 1e6

        def from_pngs(t):
            ev = core.BackgroundPanopticEvaluator(categories, "strict", num_threads=t)
            for i, ((gp, dp), (gj, dj)) in enumerate(zip(pngs, per_image)):
                ev.submit_png(i, gp, gj, dp, dj)
            return ev.finalize()

        def same(got, want_png):
            assert want_png == want
            check(got, want_png)

        figure(f"PNG files ({mb:.1f} MB), submit_png", lambda: numpy_png_eval(cv2, pngs, segs), same, from_pngs)
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

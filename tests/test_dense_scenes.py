"""Dense scenes: one (image, category) cell with 150, 400 or 700 detections,
past the cell arena's first chunk (4 KB of cell values is about 190
detections under ten thresholds) and its growing chunk sizes, under the
detection caps of crowd and LVIS evaluations. Strict summaries equal
pycocotools run on the same inputs; corrected ones complete."""
import random

import pytest

import tolmark._core as core
from eval_sets import CATEGORIES, _box_polygon, _det, _keypoints, run_pycocotools, to_bytes

SIZES = (150, 400, 700)
LADDERS = [(1, 10, 1000), (10, 100, 1000), (1, 20, 300)]


def dense_set(kind, seed=0):
    """One image per size in SIZES, each with a few ground truths of category
    1 and that many detections of it (about a third near a ground truth,
    scores on a coarse grid so that many tie), and a handful of category 2."""
    rng = random.Random(seed)
    width = height = 160
    images, anns, dets = [], [], []
    for i, n in enumerate(SIZES):
        img_id = 10 + i
        images.append({"id": img_id, "width": width, "height": height, "file_name": f"{img_id}.jpg"})
        gts = []
        for j in range(6):
            w, h = rng.uniform(8, 90), rng.uniform(8, 90)
            x, y = rng.uniform(0, width - w), rng.uniform(0, height - h)
            x, y, w, h = (round(v, 2) for v in (x, y, w, h))
            a = {"id": len(anns) + 1, "image_id": img_id, "category_id": 1, "bbox": [x, y, w, h],
                 "area": round(w * h * 0.8, 2), "iscrowd": 1 if j == 5 and kind != "keypoints" else 0,
                 "segmentation": _box_polygon(x, y, w, h, rng)}
            if kind == "keypoints":
                a["keypoints"], a["num_keypoints"] = _keypoints(x, y, w, h, rng, 0.8)
            anns.append(a)
            gts.append(a)
        for j in range(n + 5):
            cat = 1 if j < n or kind == "keypoints" else 2
            g = rng.choice(gts) if rng.random() < 0.35 else None
            if g is not None:
                x, y, w, h = g["bbox"]
                box = [round(x + rng.uniform(-0.1, 0.1) * w, 2), round(y + rng.uniform(-0.1, 0.1) * h, 2),
                       round(w * rng.uniform(0.85, 1.15), 2), round(h * rng.uniform(0.85, 1.15), 2)]
            else:
                w, h = rng.uniform(4, 60), rng.uniform(4, 60)
                box = [round(rng.uniform(0, width - w), 2), round(rng.uniform(0, height - h), 2),
                       round(w, 2), round(h, 2)]
            d = _det(img_id, cat, box, rng, kind, width, height, g)
            d["score"] = round(rng.random(), 2)
            dets.append(d)
    gt = {"images": images, "annotations": anns, "categories": CATEGORIES, "info": {}, "licenses": []}
    return gt, dets


def summary(kind, gt, dets, parity, ladder, num_threads=None):
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    if kind == "keypoints":
        return core.evaluate_keypoints_summary(gt_b, dt_b, parity, list(ladder), True, {}, num_threads=num_threads)
    fn = core.evaluate_bbox_summary if kind == "bbox" else core.evaluate_segm_summary
    return fn(gt_b, dt_b, parity, list(ladder), True, num_threads=num_threads)


@pytest.fixture(scope="module", params=["bbox", "segm", "keypoints"])
def scene(request):
    return request.param, *dense_set(request.param)


@pytest.mark.parametrize("ladder", [pytest.param(l, id="-".join(map(str, l))) for l in LADDERS])
def test_dense_cells_match_pycocotools_in_strict_and_complete_in_corrected(scene, ladder):
    kind, gt, dets = scene
    ev, lines = run_pycocotools(gt, dets, kind, ladder, True)
    s = summary(kind, gt, dets, "strict", ladder)
    assert s.stats == list(ev.stats)
    assert s.pretty_lines() == lines
    # Pooled: the cells are carved from each worker's own arena.
    assert summary(kind, gt, dets, "strict", ladder, num_threads=3).stats == s.stats
    c = summary(kind, gt, dets, "corrected", ladder)
    assert len(c.stats) == len(s.stats) and all(-1.0 <= v <= 1.0 for v in c.stats)
    assert summary(kind, gt, dets, "corrected", ladder, num_threads=3).stats == c.stats

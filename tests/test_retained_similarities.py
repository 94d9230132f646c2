"""Box IoUs outside [0, 1], as far-off boxes give them (1.3158 for
[1e15, 10, 0.33, 20] against itself in either parity, -2.006 for
[1e15, 1e15, 0.0626, 0.0626] in strict, +inf for a zero union, NaN for areas
past the double range), kept by partials written with retain_iou: every
route to a merge takes them back and scores as the one-shot evaluation does,
and the strict matrices are the reference's. A value no writer of the blob's
kind and parity gives is still refused."""

import contextlib
import io
import json
import math

import numpy as np
import pytest

import tolmark._core as core
from test_partial_values import BODY, patched, refused

FAR = [([1e15, 10, 0.33, 20], 0), ([1e15, 1e15, 0.0626, 0.0626], 0), ([1e15 + 0.125, 10, 0.0625, 20], 0),
       ([0, 0, 1e200, 1e200], 1), ([0, 0, 1e200, 1e200], 0), ([3e15, 40, 0.2, 0.3], 1)]


def far_set():
    """Six images: each holds the far-off boxes (matched by detections of
    the same boxes and of boxes shifted by a coordinate's spacing) beside
    ordinary ones; the first holds 8 x 8 of them, past the vector kernels'
    cut-off of 32 pairs."""
    rng = np.random.default_rng(3)
    images = [{"id": i, "width": 640, "height": 480, "file_name": f"{i}.jpg"} for i in range(1, 7)]
    anns, dets = [], []
    for im in images:
        rows = list(FAR) if im["id"] == 1 else [FAR[(im["id"] + j) % len(FAR)] for j in range(3)]
        rows += [([float(x) for x in rng.uniform(0, 300, 2)] + [float(x) for x in rng.uniform(5, 80, 2)], 0)
                 for _ in range(2)]
        for box, crowd in rows:
            anns.append({"id": len(anns) + 1, "image_id": im["id"], "category_id": 1 + len(anns) % 2, "bbox": box,
                         "area": 100.0, "iscrowd": crowd})
            shifted = [box[0] + 0.125 if box[0] > 1e14 else box[0] + 1.0] + box[1:]
            for b in (box, shifted):
                dets.append({"image_id": im["id"], "category_id": anns[-1]["category_id"], "bbox": b,
                             "score": float(rng.uniform(0.05, 1.0))})
    cats = [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]
    return {"images": images, "annotations": anns, "categories": cats}, dets


GT, DETS = far_set()
GT_BYTES = json.dumps(GT).encode()
PARITIES = ["strict", "corrected"]


def same(a, b):
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


def one_shot(parity):
    return core.evaluate_bbox_summary(GT_BYTES, json.dumps(DETS).encode(), parity, [1, 10, 100], True).stats


def shares(n):
    ids = sorted({d["image_id"] for d in DETS})
    return [[d for d in DETS if ids.index(d["image_id"]) % n == r] for r in range(n)]


def merge(blobs, parity):
    return core.merge_instance_partials(GT_BYTES, blobs, "bbox", parity_mode=parity, retain_iou=True)


def background_partial(dets, parity, rank):
    with core.BackgroundEvaluator(GT_BYTES, iou_type="bbox", parity_mode=parity, retain_iou=True,
                                  rank_id=rank) as ev:
        ids = sorted({d["image_id"] for d in dets})
        for batch in (ids[:1], ids[1:]):  # an image's detections go in one batch
            ev.submit([d for d in dets if d["image_id"] in batch])
        return ev.finalize_to_partial()


ROUTES = {
    "partial": lambda parity: [core.evaluate_instance_to_partial(GT_BYTES, s, "bbox", r, parity_mode=parity,
                                                                 retain_iou=True)
                               for r, s in enumerate(shares(2))],
    "one_partial": lambda parity: [core.evaluate_instance_to_partial(GT_BYTES, DETS, "bbox", 0, parity_mode=parity,
                                                                     retain_iou=True)],
    "background": lambda parity: [background_partial(s, parity, r) for r, s in enumerate(shares(2))],
    "mixed": lambda parity: [background_partial(shares(2)[0], parity, 0),
                             core.evaluate_instance_to_partial(GT_BYTES, shares(2)[1], "bbox", 1,
                                                               parity_mode=parity, retain_iou=True)],
}


@pytest.mark.parametrize("parity", PARITIES)
def test_the_matrices_hold_values_outside_zero_one(parity):
    ious = core.evaluate_bbox_grid(GT_BYTES, json.dumps(DETS).encode(), parity, 100, True, retain_iou=True).ious()
    values = np.concatenate([m.ravel() for m in ious.values()])
    assert (values == 1.3157894736842102).any()
    assert np.isnan(values).any()
    if parity == "strict":
        assert (values == -2.006425698685583).any() and np.isposinf(values).any()
    else:
        assert not (values < 0).any()


@pytest.mark.parametrize("route", sorted(ROUTES))
@pytest.mark.parametrize("parity", PARITIES)
def test_every_route_merges_as_the_one_shot(parity, route):
    same(merge(ROUTES[route](parity), parity).stats, one_shot(parity))


def reference_ious():
    from pycocotools.coco import COCO
    from pycocotools.cocoeval import COCOeval
    with contextlib.redirect_stdout(io.StringIO()):
        gt = COCO()
        gt.dataset = json.loads(GT_BYTES)
        gt.createIndex()
        dt = gt.loadRes([dict(d) for d in DETS])
        e = COCOeval(gt, dt, "bbox")
        e.evaluate()
        e.accumulate()
        e.summarize()
    return e


@pytest.mark.parametrize("threads", [1, 8])
def test_strict_matrices_and_stats_are_the_references(threads):
    e = reference_ious()
    grid = core.evaluate_bbox_grid(GT_BYTES, json.dumps(DETS).encode(), "strict", 100, True, retain_iou=True,
                                   num_threads=threads)
    ious = grid.ious()
    want = {key: m for key, m in e.ious.items() if len(m)}
    assert sorted(ious) == sorted(want) and len(want) >= len(GT["images"])
    for key, m in want.items():
        same(ious[key], m)
    same(core.evaluate_bbox_summary(GT_BYTES, json.dumps(DETS).encode(), "strict", [1, 10, 100], True,
                                    num_threads=threads).stats, e.stats)


def planted(blob, value):
    """The blob with its first retained 1.3157894736842102 replaced by
    `value`."""
    at = blob.index(np.float64(1.3157894736842102).tobytes(), BODY) - BODY
    return patched(blob, at, "<d", value)


# Values the blob's parity gives and values no box IoU of it takes.
PLANTED = [
    ("strict", -1.0, None), ("strict", math.inf, None), ("strict", -5e15, None),
    ("strict", -0.5, "retained_iou (0, 0): value 1 is -0.5; a box IoU of parity_mode=\"strict\" is NaN, in [+0, inf] or a finite value "
                     "at most -1"),
    ("strict", -0.0, "; a box IoU of parity_mode=\"strict\""), ("strict", -math.inf, "is -inf; a box IoU"),
    ("corrected", math.nan, None), ("corrected", 7.5, None),
    ("corrected", -1.0, "is -1; a box IoU of parity_mode=\"corrected\" is NaN or in [+0, inf]"),
    ("corrected", -0.0, "; a box IoU of parity_mode=\"corrected\""),
]


@pytest.mark.parametrize("parity, value, refusal", PLANTED)
def test_planted_values(parity, value, refusal):
    gt_one = json.dumps({**GT, "annotations": [a for a in GT["annotations"] if a["image_id"] == 1]}).encode()
    dets = [d for d in DETS if d["image_id"] == 1]
    blob = core.evaluate_instance_to_partial(gt_one, dets, "bbox", 0, parity_mode=parity, retain_iou=True)
    blob = planted(blob, value)

    def run(blobs):
        return core.merge_instance_partials(gt_one, blobs, "bbox", parity_mode=parity, retain_iou=True)

    if refusal is None:
        run([blob])
    else:
        refused(run, [blob], refusal)


@pytest.mark.parametrize("parity", PARITIES)
def test_oks_past_one_and_nan_merge_back(parity):
    # A ground-truth area of -0.5 lifts a keypoint half a pixel off to 518
    # times 1; one of minus NumPy's spacing of 1 makes 0 / 0.
    images = [{"id": i, "width": 64, "height": 64} for i in (1, 2, 3)]
    anns = [{"id": i, "image_id": i, "category_id": 1, "bbox": [0, 0, 20, 20], "area": area, "iscrowd": 0,
             "keypoints": [5, 5, 2, 9, 9, 2], "num_keypoints": 2}
            for i, area in ((1, -0.5), (2, -2.220446049250313e-16), (3, 400.0))]
    gt = json.dumps({"images": images, "annotations": anns,
                     "categories": [{"id": 1, "name": "p", "keypoints": ["a", "b"], "skeleton": []}]}).encode()
    dets = [{"image_id": i, "category_id": 1, "keypoints": [5.5, 5, 1, 9, 9, 1], "score": 0.5 + 0.1 * i}
            for i in (1, 2, 3)]
    sigmas = {1: [0.05, 0.05]}
    ious = core.evaluate_keypoints_grid(gt, json.dumps(dets).encode(), parity, 20, True, sigmas,
                                        retain_iou=True).ious()
    values = np.concatenate([m.ravel() for m in ious.values()])
    assert (values > 1).any() and np.isnan(values).any()
    blobs = [core.evaluate_instance_to_partial(gt, [d], "keypoints", r, parity_mode=parity, sigmas=sigmas,
                                               retain_iou=True, max_dets=[20]) for r, d in enumerate(dets)]
    merged = core.merge_instance_partials(gt, blobs, "keypoints", parity_mode=parity, sigmas=sigmas, retain_iou=True,
                                          max_dets=[20])
    same(merged.stats, core.evaluate_keypoints_summary(gt, json.dumps(dets).encode(), parity, [20], True, sigmas).stats)

"""Strict LVIS summaries against the LVIS evaluation API (run as the oracle)
on the LVIS v1 val sample, with detections generated from its ground truth:
positive, negative-list, unlisted and not-exhaustive categories, an image
past the 300-detection cap with tied scores at the cut, and detections
without area (boxes of width or height 0, empty masks), which the LVIS API
leaves out of matching and counting."""
import contextlib
import copy
import io
import json
import os
import random
import tempfile

import numpy as np
import pytest

import tolmark._core as core

CAP = 300


@pytest.fixture(scope="module")
def lvis_api():
    # lvis 0.5.3 still reads the alias NumPy 2 removed.
    if not hasattr(np, "float"):
        np.float = float
    return pytest.importorskip("lvis")


def run_lvis(lvis_api, gt, dets, iou_type="bbox"):
    """The 13 results of LVISEval, in its order (AP, AP50, AP75, APs, APm,
    APl, APr, APc, APf, AR@300, ARs@300, ARm@300, ARl@300)."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(gt, f)
        path = f.name
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            g = lvis_api.LVIS(path)
            d = lvis_api.LVISResults(g, copy.deepcopy(dets), max_dets=CAP)
            ev = lvis_api.LVISEval(g, d, iou_type)
            ev.run()
    finally:
        os.unlink(path)
    return [float(v) for v in ev.results.values()]


def run_ours(gt, dets, parity="strict"):
    ds = core.CocoDataset.from_lvis_json(json.dumps(gt).encode())
    g = core.evaluate_bbox_grid_with_dataset(ds, json.dumps(dets).encode(), parity, CAP, True)
    return g.accumulate([CAP]).summarize_lvis(ds).stats


def _jitter(box, rng, s):
    x, y, w, h = box
    return [round(x + rng.uniform(-s, s) * w, 2), round(y + rng.uniform(-s, s) * h, 2),
            round(max(1.0, w * rng.uniform(1 - s, 1 + s)), 2), round(max(1.0, h * rng.uniform(1 - s, 1 + s)), 2)]


def lvis_detections(gt, seed):
    rng = random.Random(seed)
    by_image = {}
    for a in gt["annotations"]:
        by_image.setdefault(a["image_id"], []).append(a)
    cat_ids = [c["id"] for c in gt["categories"]]
    dense = next(im["id"] for im in gt["images"][7:] if by_image.get(im["id"]))
    dets = []
    for im in gt["images"]:
        W, H = im["width"], im["height"]
        anns = by_image.get(im["id"], [])

        def det(cat, box, score=None):
            dets.append({"image_id": im["id"], "category_id": cat, "bbox": box,
                         "score": round(rng.random(), 3) if score is None else score})

        def free_box():
            w, h = rng.uniform(5, W / 3), rng.uniform(5, H / 3)
            return [round(rng.uniform(0, W - w), 2), round(rng.uniform(0, H - h), 2), round(w, 2), round(h, 2)]

        for a in anns:  # positives: near copies, loose copies, a confused category
            for _ in range(rng.randint(0, 2)):
                det(a["category_id"], _jitter(a["bbox"], rng, 0.08))
            if rng.random() < 0.3:
                det(a["category_id"], _jitter(a["bbox"], rng, 0.35))
            if rng.random() < 0.1:
                det(rng.choice(cat_ids), _jitter(a["bbox"], rng, 0.05))
        for c in im["neg_category_ids"][:4]:  # false positives that count
            det(c, free_box())
        for c in im["not_exhaustive_category_ids"]:  # unmatched ones are ignored
            det(c, free_box())
            same = [a for a in anns if a["category_id"] == c]
            if same:
                det(c, _jitter(same[0]["bbox"], rng, 0.05))
        for _ in range(3):  # unlisted categories: never evaluated on this image
            det(rng.choice(cat_ids), free_box())
        if rng.random() < 0.3 and anns:  # no area: width 0, height 0
            a = rng.choice(anns)
            x, y, w, h = a["bbox"]
            det(a["category_id"], [x, y, 0.0, h], 0.99)
            det(a["category_id"], [x, y, w, 0.0], round(rng.random(), 3))
        if im["id"] == dense:
            # Past the cap, with a run of tied scores across the cut, in
            # two categories (the cut is per image).
            c = anns[0]["category_id"]
            other = (im["neg_category_ids"] or [c])[0]
            have = sum(1 for d in dets if d["image_id"] == im["id"])
            for j in range(CAP + 40 - have):
                score = 0.25 if 250 <= j < 330 else round(0.9 - j * 0.002, 4)
                det(other if j % 3 == 1 else c, _jitter(anns[0]["bbox"], rng, 0.5) if j % 9 == 0 else free_box(),
                    score)
            det(c, [1.0, 1.0, 0.0, 5.0], 0.25)  # zero area inside the tie
    return dets


@pytest.fixture(scope="module")
def lvis_gt(shared_data):
    path = shared_data / "lvis-v1-val-100" / "lvis_v1_val_100.json"
    if not path.is_file():
        pytest.skip("LVIS sample absent")
    return json.loads(path.read_bytes())


@pytest.mark.parametrize("seed", [0, 1])
def test_strict_lvis_summary_equals_lvis_eval(lvis_api, lvis_gt, seed):
    dets = lvis_detections(lvis_gt, seed)
    dense = max(lvis_gt["images"], key=lambda i: sum(1 for d in dets if d["image_id"] == i["id"]))["id"]
    scores = [d["score"] for d in dets if d["image_id"] == dense]
    # The cut falls inside the run of tied scores.
    assert sum(v > 0.25 for v in scores) < CAP < sum(v >= 0.25 for v in scores)
    assert run_ours(lvis_gt, dets) == run_lvis(lvis_api, lvis_gt, dets)


def test_repeated_ids_follow_lvis_eval(lvis_api, lvis_gt):
    # Annotation ids listed twice (within an image and across images) and a
    # category listed again with another frequency: the LVIS API indexes
    # its records by id, so strict parity reads them as it does; corrected
    # parity refuses them.
    gt = copy.deepcopy(lvis_gt)
    anns = gt["annotations"]
    by_image = {}
    for i, a in enumerate(anns):
        by_image.setdefault(a["image_id"], []).append(i)
    same = next(v for v in by_image.values() if len(v) >= 3)
    anns[same[0]] = dict(anns[same[0]], id=anns[same[2]]["id"])
    anns[5] = dict(anns[5], id=anns[len(anns) - 5]["id"])
    again = gt["categories"][3]
    gt["categories"].append(dict(again, frequency="r" if again["frequency"] != "r" else "f"))
    dets = lvis_detections(lvis_gt, 0)
    ours = run_ours(gt, dets)
    assert ours == run_lvis(lvis_api, gt, dets)
    assert ours != run_ours(lvis_gt, dets)
    with pytest.raises(ValueError, match=r"^invalid annotation: category id=\d+ is listed more than once"):
        run_ours(gt, dets, "corrected")


def tiny_gt():
    cats = [dict(id=i, name=f"c{i}", frequency=f, image_count=1, instance_count=1, synset=f"s{i}.n.01")
            for i, f in zip((1, 2, 3), "rcf")]
    images = [dict(id=1, width=100, height=100, neg_category_ids=[2], not_exhaustive_category_ids=[]),
              dict(id=2, width=100, height=100, neg_category_ids=[], not_exhaustive_category_ids=[3])]
    anns = [dict(id=1, image_id=1, category_id=1, bbox=[10, 10, 20, 20], area=400,
                 segmentation=[[10, 10, 30, 10, 30, 30, 10, 30]]),
            dict(id=2, image_id=2, category_id=3, bbox=[50, 50, 20, 20], area=400,
                 segmentation=[[50, 50, 70, 50, 70, 70, 50, 70]])]
    return dict(images=images, annotations=anns, categories=cats)


TP = dict(image_id=1, category_id=1, bbox=[10, 10, 20, 20], score=0.6)


@pytest.mark.parametrize("extra", [
    pytest.param([dict(image_id=1, category_id=1, bbox=[40, 40, 0, 10], score=0.9)], id="zero-width"),
    pytest.param([dict(image_id=1, category_id=1, bbox=[40, 40, 10, 0], score=0.9)], id="zero-height"),
    pytest.param([dict(image_id=1, category_id=1, bbox=[10, 10, 0, 20], score=0.9)], id="zero-width-on-gt"),
    pytest.param([dict(image_id=1, category_id=2, bbox=[40, 40, 0, 10], score=0.9)], id="zero-width-neg-list"),
    pytest.param([dict(image_id=1, category_id=1, bbox=[40, 40, 1e-6, 10], score=0.9)], id="tiny-width-counts"),
    pytest.param([dict(image_id=1, category_id=1, bbox=[40, 40, 10, 10], area=0.0, score=0.9)],
                 id="supplied-area-ignored"),
])
def test_zero_area_detections_follow_lvis_eval(lvis_api, extra):
    gt = tiny_gt()
    assert run_ours(gt, [TP] + extra) == run_lvis(lvis_api, gt, [TP] + extra)


def test_zero_area_detection_still_takes_its_place_under_the_cap(lvis_api):
    # 299 false positives above the true positive and a zero-width box above
    # all: the true positive is the 301st of its image and falls off.
    gt = tiny_gt()
    fps = [dict(image_id=1, category_id=1, bbox=[60 + j % 30, 60, 5, 5], score=0.9 - j * 1e-4) for j in range(299)]
    dets = fps + [dict(TP, score=0.5), dict(image_id=1, category_id=1, bbox=[40, 40, 0, 10], score=0.95)]
    ours = run_ours(gt, dets)
    assert ours == run_lvis(lvis_api, gt, dets)
    assert ours[0] == 0.0


def test_corrected_counts_a_zero_area_detection_as_a_false_positive():
    gt = tiny_gt()
    zero = run_ours(gt, [TP, dict(image_id=1, category_id=1, bbox=[40, 40, 0, 10], score=0.9)], "corrected")
    plain = run_ours(gt, [TP, dict(image_id=1, category_id=1, bbox=[40, 40, 10, 10], score=0.9)], "corrected")
    assert zero == plain
    assert zero[0] < run_ours(gt, [TP], "corrected")[0]


def _rle(x, y, w, h):
    import pycocotools.mask as mu  # run as an oracle only: encodes the result masks

    m = np.zeros((100, 100), dtype=np.uint8, order="F")
    m[y:y + h, x:x + w] = 1
    r = mu.encode(m)
    return {"size": r["size"], "counts": r["counts"].decode("ascii")}


def test_empty_mask_follows_lvis_eval(lvis_api):
    gt = tiny_gt()
    dets = [dict(image_id=1, category_id=1, segmentation=_rle(10, 10, 20, 20), score=0.6),
            dict(image_id=1, category_id=1, segmentation=_rle(0, 0, 0, 0), score=0.9),
            dict(image_id=2, category_id=3, segmentation=_rle(50, 50, 18, 20), score=0.7)]
    ref = run_lvis(lvis_api, gt, dets, "segm")
    ds = core.CocoDataset.from_lvis_json(json.dumps(gt).encode())
    s = core.evaluate_segm_summary_with_dataset(ds, json.dumps(dets).encode(), "strict", [1, 10, CAP], True)
    # The detection summary's AP lines at IoU 0.5 and 0.75 and by area read
    # the same precision as LVIS's.
    assert s.stats[1:6] == ref[1:6]
    corrected = core.evaluate_segm_summary_with_dataset(ds, json.dumps(dets).encode(), "corrected",
                                                        [1, 10, CAP], True)
    assert corrected.stats[1] < s.stats[1]

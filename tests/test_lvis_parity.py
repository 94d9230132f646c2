"""Strict LVIS summaries against the LVIS evaluation API (run as the oracle)
on the LVIS v1 val sample, with detections generated from its ground truth:
positive, negative-list, unlisted and not-exhaustive categories, an image
past the 300-detection cap with tied scores at the cut, and detections
without area (boxes of width or height 0, empty masks), which the LVIS API
leaves out of matching and counting. Also: ground truths flagged iscrowd
(which the LVIS API never reads), federated lists that break LVIS's own
rules, and the refusals around them (summarize_lvis of a grid evaluated
without the federated rules, CocoDataset.from_json of an LVIS file)."""
import contextlib
import copy
import io
import json
import random
import warnings

import numpy as np
import pytest

import tolmark._core as core
import lvis_reference
from lvis_reference import lvis_module

CAP = 300


@pytest.fixture(scope="module")
def lvis_api():
    return lvis_module()


def lvis_eval(lvis_api, gt, dets, iou_type="bbox"):
    """LVISEval run on the inputs."""
    return lvis_reference.lvis_eval(lvis_api, gt, dets, iou_type, CAP)


def run_lvis(lvis_api, gt, dets, iou_type="bbox"):
    """The 13 results of LVISEval, in its order (AP, AP50, AP75, APs, APm,
    APl, APr, APc, APf, AR@300, ARs@300, ARm@300, ARl@300)."""
    return [float(v) for v in lvis_eval(lvis_api, gt, dets, iou_type).results.values()]


def run_ours(gt, dets, parity="strict", num_threads=None):
    ds = core.CocoDataset.from_lvis_json(json.dumps(gt).encode())
    g = core.evaluate_bbox_grid_with_dataset(ds, json.dumps(dets).encode(), parity, CAP, True,
                                             num_threads=num_threads)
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


def test_strict_lvis_mask_summary_equals_lvis_eval(lvis_api, lvis_gt):
    # Masks go through the segm grid of the dataset handle, which applies the
    # federated rules and the per-image cap as the bbox one does.
    dets = with_masks(lvis_detections(lvis_gt, 3))
    ds = core.CocoDataset.from_lvis_json(json.dumps(lvis_gt).encode())
    for n in (1, 4):
        g = core.evaluate_segm_grid_with_dataset(ds, json.dumps(dets).encode(), "strict", CAP, True, num_threads=n)
        assert g.accumulate([CAP]).summarize_lvis(ds).stats == run_lvis(lvis_api, lvis_gt, dets, "segm")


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


# ---------------------------------------------------------------------------
# `iscrowd` on LVIS annotations: the LVIS API never reads it (no crowd IoU, no
# ignore), so strict parity does not either, on every route that evaluates
# against a federated dataset. Corrected parity honours the flag as COCO
# does: a region its author marked crowd absorbs the detections inside it.

def random_lvis_set(seed, n_images=14, n_cats=6, crowd=0.3):
    """An LVIS ground truth with consistent federated lists, a share of its
    annotations flagged iscrowd, and detections near them, on negative and
    unlisted categories."""
    rng = random.Random(seed)
    cats = [dict(id=c, name=f"c{c}", frequency=rng.choice("rcf"), image_count=1, instance_count=1,
                 synset=f"s{c}.n.01") for c in range(1, n_cats + 1)]
    images, anns, dets = [], [], []
    for i in range(1, n_images + 1):
        W, H = rng.randint(60, 200), rng.randint(60, 200)
        present = rng.sample(range(1, n_cats + 1), rng.randint(0, 3))
        absent = [c for c in range(1, n_cats + 1) if c not in present]
        neg = rng.sample(absent, min(len(absent), rng.randint(0, 2)))
        nel = rng.sample(present, min(len(present), rng.randint(0, 1)))
        images.append(dict(id=i, width=W, height=H, neg_category_ids=neg, not_exhaustive_category_ids=nel))

        def box():
            w, h = rng.uniform(4, W / 2), rng.uniform(4, H / 2)
            return rng.uniform(0, W - w), rng.uniform(0, H - h), w, h

        for c in present:
            for _ in range(rng.randint(1, 3)):
                x, y, w, h = box()
                a = dict(id=len(anns) + 1, image_id=i, category_id=c,
                         bbox=[round(x, 2), round(y, 2), round(w, 2), round(h, 2)], area=round(w * h, 2),
                         segmentation=[[x, y, x + w, y, x + w, y + h, x, y + h]])
                if rng.random() < crowd:
                    a["iscrowd"] = 1
                anns.append(a)
                for _ in range(rng.randint(0, 2)):
                    dx, dy = x + rng.uniform(-0.2, 0.2) * w, y + rng.uniform(-0.2, 0.2) * h
                    dw, dh = w * rng.uniform(0.7, 1.3), h * rng.uniform(0.7, 1.3)
                    dets.append(dict(image_id=i, category_id=c, score=round(rng.random(), 3),
                                     bbox=[round(dx, 2), round(dy, 2), round(dw, 2), round(dh, 2)]))
        for c in neg + rng.sample(range(1, n_cats + 1), 2):
            x, y, w, h = box()
            dets.append(dict(image_id=i, category_id=c, score=round(rng.random(), 3),
                             bbox=[round(x, 2), round(y, 2), round(w, 2), round(h, 2)]))
    return dict(images=images, annotations=anns, categories=cats), dets


def with_masks(dets):
    """The detections with their boxes as polygons, for the segm kind."""
    out = []
    for d in dets:
        x, y, w, h = d["bbox"]
        out.append(dict(d, segmentation=[[x, y, x + w, y, x + w, y + h, x, y + h]]))
    return out


def lvis_summary_lines(kind, parity, n):
    """AP at IoU 0.5 and 0.75 and by area (lines 1 to 5) of a with-dataset
    summary: they read the precision LVIS's lines 1 to 5 read."""
    fn = getattr(core, f"evaluate_{kind}_summary_with_dataset")
    return lambda ds, dets: fn(ds, json.dumps(dets).encode(), parity, [1, 10, CAP], True, num_threads=n).stats[1:6]


def background_lines(kind, parity, n):
    def run(ds, dets):
        with core.BackgroundEvaluator(ds, iou_type=kind, parity_mode=parity, max_dets=[1, 10, CAP],
                                      num_threads=n) as e:
            e.submit(dets)
            return e.finalize().stats[1:6]
    return run


# The routes of a federated dataset other than the grid's, at 1 and 8 threads.
CROWD_ROUTES = [
    pytest.param(kind, route, n, id=f"{name}-{n}-threads")
    for n in (1, 8)
    for name, kind, route in [
        ("summary-with-dataset-bbox", "bbox", lvis_summary_lines),
        ("summary-with-dataset-segm", "segm", lvis_summary_lines),
        ("background-bbox", "bbox", background_lines),
        ("background-segm", "segm", background_lines),
    ]
]


@pytest.mark.parametrize("n", [1, 8])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_strict_grid_ignores_iscrowd_as_lvis_eval_does(lvis_api, seed, n):
    gt, dets = random_lvis_set(seed)
    assert sum(a.get("iscrowd", 0) for a in gt["annotations"]) >= 5
    ev = lvis_eval(lvis_api, gt, dets)
    ds = core.CocoDataset.from_lvis_json(json.dumps(gt).encode())
    acc = core.evaluate_bbox_grid_with_dataset(ds, json.dumps(dets).encode(), "strict", CAP, True,
                                               num_threads=n).accumulate([CAP])
    assert np.array_equal(acc.precision[..., 0], np.asarray(ev.eval["precision"]))
    assert acc.summarize_lvis(ds).stats == [float(v) for v in ev.results.values()]
    # The flags are not idle: read as COCO reads them, the numbers differ.
    assert run_ours(gt, dets, "corrected") != acc.summarize_lvis(ds).stats


@pytest.mark.parametrize("kind, route, n", CROWD_ROUTES)
def test_strict_routes_ignore_iscrowd_as_lvis_eval_does(lvis_api, kind, route, n):
    gt, dets = random_lvis_set(3)
    if kind == "segm":
        dets = with_masks(dets)
    ref = run_lvis(lvis_api, gt, dets, kind)
    ds = core.CocoDataset.from_lvis_json(json.dumps(gt).encode())
    assert route(kind, "strict", n)(ds, dets) == ref[1:6]


def test_one_crowd_ground_truth_and_an_exact_detection(lvis_api):
    gt = tiny_gt()
    gt["annotations"][0]["iscrowd"] = 1
    dets = [TP]
    ref = run_lvis(lvis_api, gt, dets)
    assert ref[6] > 0.99 and run_ours(gt, dets) == ref  # APr: category 1, the crowd one
    # Corrected parity reads the flag: the crowd absorbs the detection and
    # its category has nothing left to find.
    corrected = run_ours(gt, dets, "corrected")
    assert corrected[6] == -1.0 and corrected != ref


@pytest.mark.parametrize("n", [1, 8])
def test_lvis_sample_with_crowd_flags_follows_lvis_eval(lvis_api, lvis_gt, n):
    gt = copy.deepcopy(lvis_gt)
    rng = random.Random(5)
    for a in gt["annotations"]:
        if rng.random() < 0.2:
            a["iscrowd"] = 1
    dets = lvis_detections(lvis_gt, 0)
    ours = run_ours(gt, dets, num_threads=n)
    assert ours == run_lvis(lvis_api, gt, dets)
    assert ours != run_ours(gt, dets, "corrected", num_threads=n)


# ---------------------------------------------------------------------------
# Federated lists that break LVIS's own rules (a negative category with
# ground truth on the image, a not-exhaustive one without): the LVIS API
# evaluates such a file, and so does strict parity; corrected refuses it on
# every route.

def conflicting(lvis_gt):
    gt = copy.deepcopy(lvis_gt)
    by_image = {}
    for a in gt["annotations"]:
        by_image.setdefault(a["image_id"], set()).add(a["category_id"])
    cat_ids = sorted(c["id"] for c in gt["categories"])
    with_gt = [im for im in gt["images"] if by_image.get(im["id"])]
    # Negative with ground truth, on two images.
    for im in with_gt[:2]:
        im["neg_category_ids"] = im["neg_category_ids"] + [min(by_image[im["id"]])]
    # Not exhaustive without ground truth: alone, and also listed negative
    # (its detections are then evaluated, unmatched ones ignored).
    for j, im in enumerate(with_gt[2:4]):
        stray = next(c for c in cat_ids if c not in by_image[im["id"]] and c not in im["neg_category_ids"])
        im["not_exhaustive_category_ids"] = im["not_exhaustive_category_ids"] + [stray]
        if j == 1:
            im["neg_category_ids"] = im["neg_category_ids"] + [stray]
    return gt, with_gt[0]["id"], min(by_image[with_gt[0]["id"]])


def conflict_detections(gt, seed):
    dets = lvis_detections(gt, seed)
    rng = random.Random(seed)
    for im in gt["images"]:
        for c in im["not_exhaustive_category_ids"] + im["neg_category_ids"][-1:]:
            dets.append({"image_id": im["id"], "category_id": c, "score": round(rng.random(), 3),
                         "bbox": [rng.uniform(0, 50), rng.uniform(0, 50), rng.uniform(5, 60), rng.uniform(5, 60)]})
    return dets


@pytest.mark.parametrize("n", [1, 8])
@pytest.mark.parametrize("seed", [0, 1])
def test_conflicting_federated_lists_follow_lvis_eval(lvis_api, lvis_gt, seed, n):
    gt, _, _ = conflicting(lvis_gt)
    dets = conflict_detections(gt, seed)
    ref = run_lvis(lvis_api, gt, dets)
    assert run_ours(gt, dets, num_threads=n) == ref
    # The summary routes cap detections per category, not per image: the
    # same without the image past the per-image cap.
    per_image = {}
    for d in dets:
        per_image[d["image_id"]] = per_image.get(d["image_id"], 0) + 1
    under = [d for d in dets if per_image[d["image_id"]] <= CAP]
    assert len(under) < len(dets)
    ds = core.CocoDataset.from_lvis_json(json.dumps(gt).encode())
    assert lvis_summary_lines("bbox", "strict", n)(ds, under) == run_lvis(lvis_api, gt, under)[1:6]
    # The lists kept are the file's.
    assert all(set(ds.neg_category_ids[im["id"]]) == set(im["neg_category_ids"]) for im in gt["images"])


def test_corrected_refuses_conflicting_federated_lists_on_every_route(lvis_gt):
    gt, image, category = conflicting(lvis_gt)
    dets = conflict_detections(gt, 0)
    ds = core.CocoDataset.from_lvis_json(json.dumps(gt).encode())
    text = (f"lvis federated conflict on image_id={image}, category_id={category}: category has GT on image but is "
            "also in neg_category_ids; corrected parity refuses such a ground truth, strict evaluates it as the "
            "LVIS API does")
    d = json.dumps(dets).encode()
    calls = [
        lambda n: core.evaluate_bbox_grid_with_dataset(ds, d, "corrected", CAP, True, num_threads=n),
        lambda n: core.evaluate_bbox_summary_with_dataset(ds, d, "corrected", [1, 10, CAP], True, num_threads=n),
        lambda n: core.evaluate_segm_summary_with_dataset(ds, with_masks(dets[:50]), "corrected", [1, 10, CAP],
                                                          True, num_threads=n),
        lambda n: core.BackgroundEvaluator(ds, parity_mode="corrected", num_threads=n),
    ]
    for n in (1, 8):
        for call in calls:
            with pytest.raises(ValueError) as e:
                call(n)
            assert str(e.value) == text
    # The first image record in document order is named; a file whose only
    # fault is a not-exhaustive category without ground truth says so.
    only = copy.deepcopy(lvis_gt)
    by_image = {}
    for a in only["annotations"]:
        by_image.setdefault(a["image_id"], set()).add(a["category_id"])
    im = next(im for im in only["images"] if by_image.get(im["id"]))
    stray = min(c["id"] for c in only["categories"] if c["id"] not in by_image[im["id"]])
    im["not_exhaustive_category_ids"] = im["not_exhaustive_category_ids"] + [stray]
    ds = core.CocoDataset.from_lvis_json(json.dumps(only).encode())
    with pytest.raises(ValueError, match=rf"^lvis federated conflict on image_id={im['id']}, category_id={stray}: "
                                         r"category in not_exhaustive_category_ids but not in pos \(no GT on image\)"):
        core.evaluate_bbox_summary_with_dataset(ds, d, "corrected", [1, 10, CAP], True)


# ---------------------------------------------------------------------------
# summarize_lvis needs a grid evaluated against that federated dataset.

def test_summarize_lvis_refuses_a_grid_without_the_federated_rules(lvis_api, lvis_gt):
    dets = lvis_detections(lvis_gt, 0)
    raw = json.dumps(lvis_gt).encode()
    ds = core.CocoDataset.from_lvis_json(raw)
    text = ("invalid config: summarize_lvis: the accumulation's grid was not evaluated with gt's LVIS federated "
            "rules; load the ground truth with CocoDataset.from_lvis_json and evaluate the grid against that "
            "handle with evaluate_bbox_grid_with_dataset(gt, ...) or evaluate_segm_grid_with_dataset(gt, ...)")
    # From the LVIS bytes by the JSON route: no federated rules, no cap.
    plain = core.evaluate_bbox_grid(raw, json.dumps(dets).encode(), "strict", CAP, True).accumulate([CAP])
    with pytest.raises(ValueError) as e:
        plain.summarize_lvis(ds)
    assert str(e.value) == text
    # Against another federated dataset of the same shape (other lists).
    other = copy.deepcopy(lvis_gt)
    for im in other["images"]:
        im["neg_category_ids"] = []
    ods = core.CocoDataset.from_lvis_json(json.dumps(other).encode())
    theirs = core.evaluate_bbox_grid_with_dataset(ods, json.dumps(dets).encode(), "strict", CAP, True)
    with pytest.raises(ValueError) as e:
        theirs.accumulate([CAP]).summarize_lvis(ds)
    assert str(e.value) == text
    # The same file read again is the same ground truth.
    again = core.CocoDataset.from_lvis_json(raw)
    grid = core.evaluate_bbox_grid_with_dataset(again, json.dumps(dets).encode(), "strict", CAP, True)
    assert grid.accumulate([CAP]).summarize_lvis(ds).stats == run_lvis(lvis_api, lvis_gt, dets)


def test_from_json_of_an_lvis_file_warns(shared_data, lvis_gt):
    raw = json.dumps(lvis_gt).encode()
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        ds = core.CocoDataset.from_json(raw)
    assert [str(w.message) for w in got] == [
        "tolmark: CocoDataset.from_json read an LVIS ground truth (its categories carry `frequency`) and left out "
        "its federated metadata (neg_category_ids, not_exhaustive_category_ids, frequency), so its evaluations "
        "apply no federated rules; load it with CocoDataset.from_lvis_json for LVIS evaluation"]
    assert got[0].category is UserWarning and ds.is_federated is False
    coco = next((shared_data / "coco-val2014-100").glob("*instances*.json"), None)
    quiet = [raw] + ([coco.read_bytes()] if coco else [])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        core.CocoDataset.from_lvis_json(quiet[0])
        for doc in quiet[1:]:
            core.CocoDataset.from_json(doc)


def test_a_dataset_handle_reads_crowds_per_call_whatever_its_caches_hold(lvis_api):
    # The segm and boundary caches keep ground-truth derivations across
    # calls of both parities: each call still reads the crowd flags its own way.
    gt, dets = random_lvis_set(4)
    dets = with_masks(dets)
    raw = json.dumps(gt).encode()
    d = json.dumps(dets).encode()

    def run(ds, kind, parity):
        extra = (0.02,) if kind == "boundary" else ()
        fn = getattr(core, f"evaluate_{kind}_summary_with_dataset")
        return fn(ds, d, parity, [1, 10, CAP], True, *extra).stats

    for kind in ("segm", "boundary"):
        fresh = {p: run(core.CocoDataset.from_lvis_json(raw), kind, p) for p in ("strict", "corrected")}
        assert fresh["strict"] != fresh["corrected"]
        for order in (("strict", "corrected"), ("corrected", "strict")):
            ds = core.CocoDataset.from_lvis_json(raw)
            for p in order + order:
                assert run(ds, kind, p) == fresh[p], (kind, order, p)
    assert run(core.CocoDataset.from_lvis_json(raw), "segm", "strict")[1:6] == run_lvis(lvis_api, gt, dets, "segm")[1:6]


# ---------------------------------------------------------------------------
# `ignore` on LVIS annotations: the LVIS API reads it (and not `iscrowd`) and
# leaves such a ground truth out of matching and counting, a detection on it
# ignored. Strict parity reads it alone; corrected parity reads it as for
# COCO (`ignore` when given, else `iscrowd`).

def with_ignore(gt, seed, share=0.35):
    """The ground truth with an `ignore` on a share of its annotations, in
    every form the flag takes (1, 0, true, false, null), crowd ones too."""
    gt = copy.deepcopy(gt)
    rng = random.Random(seed)
    for a in gt["annotations"]:
        if rng.random() < share:
            a["ignore"] = rng.choice([1, 1, True, 0, False, None])
    return gt


def test_an_ignored_ground_truth_is_neither_found_nor_missed(lvis_api):
    gt = tiny_gt()
    gt["annotations"].append(dict(id=3, image_id=1, category_id=1, bbox=[60, 60, 20, 20], area=400,
                                  segmentation=[[60, 60, 80, 60, 80, 80, 60, 80]]))
    plain = run_lvis(lvis_api, gt, [TP])
    gt["annotations"][-1]["ignore"] = 1
    ref = run_lvis(lvis_api, gt, [TP])
    assert plain[6] < 0.6 and ref[6] > 0.99  # APr: category 1
    for n in (1, 8):
        assert run_ours(gt, [TP], num_threads=n) == ref
        assert run_ours(gt, [TP], "corrected", num_threads=n) == ref
    # A detection on the ignored box is ignored with it, and a crowd flag
    # does not make the box ignored for the LVIS API.
    on_it = [TP, dict(image_id=1, category_id=1, bbox=[60, 60, 20, 20], score=0.9)]
    assert run_ours(gt, on_it) == run_lvis(lvis_api, gt, on_it) == ref
    gt["annotations"][-1].update(ignore=0, iscrowd=1)
    assert run_ours(gt, [TP]) == run_lvis(lvis_api, gt, [TP]) == plain


@pytest.mark.parametrize("n", [1, 8])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_strict_grid_reads_ignore_as_lvis_eval_does(lvis_api, seed, n):
    base, dets = random_lvis_set(10 + seed)
    gt = with_ignore(base, seed)
    assert sum(bool(a.get("ignore")) for a in gt["annotations"]) >= 3
    ev = lvis_eval(lvis_api, gt, dets)
    ds = core.CocoDataset.from_lvis_json(json.dumps(gt).encode())
    acc = core.evaluate_bbox_grid_with_dataset(ds, json.dumps(dets).encode(), "strict", CAP, True,
                                               num_threads=n).accumulate([CAP])
    assert np.array_equal(acc.precision[..., 0], np.asarray(ev.eval["precision"]))
    assert acc.summarize_lvis(ds).stats == [float(v) for v in ev.results.values()]
    # The flags are not idle.
    assert acc.summarize_lvis(ds).stats != run_ours(base, dets)


@pytest.mark.parametrize("kind, route, n", CROWD_ROUTES)
def test_strict_routes_read_ignore_as_lvis_eval_does(lvis_api, kind, route, n):
    base, dets = random_lvis_set(13)
    gt = with_ignore(base, 3)
    if kind == "segm":
        dets = with_masks(dets)
    ref = run_lvis(lvis_api, gt, dets, kind)
    assert route(kind, "strict", n)(core.CocoDataset.from_lvis_json(json.dumps(gt).encode()), dets) == ref[1:6]
    assert ref != run_lvis(lvis_api, base, dets, kind)


@pytest.mark.parametrize("n", [1, 8])
def test_corrected_reads_ignore_as_for_coco(lvis_api, n):
    # Without crowd flags both parities read `ignore` alone, the LVIS API's
    # reading; with them, corrected parity's `ignore` overrides `iscrowd`
    # where given, as it does for COCO.
    base, dets = random_lvis_set(16, crowd=0.0)
    gt = with_ignore(base, 6)
    ref = run_lvis(lvis_api, gt, dets)
    assert run_ours(gt, dets, num_threads=n) == ref
    assert run_ours(gt, dets, "corrected", num_threads=n) == ref
    crowded, dets = random_lvis_set(17, crowd=0.5)
    flagged = with_ignore(crowded, 7, share=0.6)
    for a in flagged["annotations"]:
        if a.get("iscrowd") and a.get("ignore") is None:
            a["ignore"] = 0
    # Every crowd carries ignore=0 or a truthy ignore: corrected reads the
    # flag and keeps the crowd IoU, so the crowd IoU alone separates it
    # from strict parity, which reads no crowd.
    assert any(a.get("iscrowd") and a.get("ignore") == 0 for a in flagged["annotations"])
    strict = run_ours(flagged, dets, num_threads=n)
    assert strict == run_lvis(lvis_api, flagged, dets)
    unflagged = copy.deepcopy(flagged)
    for a in unflagged["annotations"]:
        a.pop("iscrowd", None)
    assert run_ours(unflagged, dets, "corrected", num_threads=n) == run_ours(unflagged, dets, num_threads=n)


# ---------------------------------------------------------------------------
# An LVIS file handed to a route that reads ground-truth JSON bytes is read as
# COCO: every such route warns once, as CocoDataset.from_json does.

LVIS_AS_COCO = (
    "tolmark: the ground-truth JSON bytes hold an LVIS ground truth (its categories carry `frequency`), read as "
    "COCO without its federated metadata (neg_category_ids, not_exhaustive_category_ids, frequency), so this "
    "evaluation applies no federated rules; for LVIS evaluation load it with CocoDataset.from_lvis_json and pass "
    "that handle to evaluate_bbox_grid_with_dataset or evaluate_segm_grid_with_dataset, then summarize_lvis")


def _background(gt, dets, n):
    with core.BackgroundEvaluator(gt, parity_mode="strict", max_dets=[1, 10, CAP], num_threads=n) as ev:
        ev.submit(dets)
        return ev.finalize().stats


def _partials(gt, dets, n):
    blob = core.evaluate_instance_to_partial(gt, dets, "bbox", 0, parity_mode="strict", max_dets=[1, 10, CAP])
    return core.merge_instance_partials(gt, [blob], "bbox", parity_mode="strict", max_dets=[1, 10, CAP]).stats


def _manifest(gt):
    return {"manifest_version": "1", "key_kind": "image_id",
            "rows": [{"key": im["id"], "half": str(im["id"] % 2)} for im in gt["images"]]}


BYTES_ROUTES = {
    "evaluate_bbox_summary": (lambda gt, d, n: core.evaluate_bbox_summary(
        gt, d, "strict", [1, 10, CAP], True, num_threads=n).stats, 1),
    "evaluate_segm_summary": (lambda gt, d, n: core.evaluate_segm_summary(
        gt, with_masks(d), "strict", [1, 10, CAP], True, num_threads=n).stats, 1),
    "evaluate_bbox_grid": (lambda gt, d, n: core.evaluate_bbox_grid(
        gt, d, "strict", CAP, True, num_threads=n).accumulate([1, 10, CAP]).summarize().stats, 1),
    "evaluate_bbox_partitioned": (lambda gt, d, n: core.evaluate_bbox_partitioned(
        gt, d, "strict", CAP, True, _manifest(json.loads(gt)), num_threads=n).overall.stats, 1),
    "BackgroundEvaluator": (lambda gt, d, n: _background(gt, d, n), 1),
    "evaluate_instance_to_partial+merge_instance_partials": (_partials, 2),
    "optimal_lrp_bbox": (lambda gt, d, n: core.optimal_lrp_bbox(
        gt, json.dumps(d).encode(), "strict", 0.5, core.lrp_default_tau_grid(), CAP, True)["olrp"], 1),
    "error_decomposition_bbox": (lambda gt, d, n: core.error_decomposition_bbox(
        gt, json.dumps(d).encode(), "strict", 0.5, 0.1, CAP, True)["delta"], 1),
    "fp_iou_histogram_bbox": (lambda gt, d, n: core.fp_iou_histogram_bbox(
        gt, json.dumps(d).encode(), "strict", 0.5, CAP, True)["iou_same"].tolist(), 1),
    "confusion_matrix_bbox": (lambda gt, d, n: core.confusion_matrix_bbox(
        gt, json.dumps(d).encode(), "strict", 0.5, CAP, True), 1),
    "evaluate_bbox_partitioned_lrp": (lambda gt, d, n: core.evaluate_bbox_partitioned_lrp(
        gt, json.dumps(d).encode(), "strict", 0.5, core.lrp_default_tau_grid(), CAP, True,
        _manifest(json.loads(gt))).overall["olrp"], 1),
}


@pytest.mark.parametrize("n", [1, 8])
@pytest.mark.parametrize("name", list(BYTES_ROUTES))
def test_json_bytes_routes_warn_of_an_lvis_file(lvis_gt, name, n):
    route, calls = BYTES_ROUTES[name]
    raw = json.dumps(lvis_gt).encode()
    dets = lvis_detections(lvis_gt, 0)
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        lvis_result = route(raw, dets, n)
    texts = [str(w.message) for w in got if "LVIS" in str(w.message)]
    assert texts == [LVIS_AS_COCO] * calls
    assert all(w.category is UserWarning for w in got if "LVIS" in str(w.message))
    # Read as COCO: the numbers of the same records without LVIS's keys.
    coco = copy.deepcopy(lvis_gt)
    for c in coco["categories"]:
        del c["frequency"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert route(json.dumps(coco).encode(), dets, n) == lvis_result


def test_an_lvis_file_read_as_coco_scores_as_pycocotools_does(lvis_gt):
    pycocotools = pytest.importorskip("pycocotools.coco")
    from pycocotools.cocoeval import COCOeval  # run as an oracle only

    dets = lvis_detections(lvis_gt, 1)
    gt = copy.deepcopy(lvis_gt)
    for a in gt["annotations"]:
        a["iscrowd"] = 0  # pycocotools needs the key
    raw = json.dumps(gt).encode()
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        ours = core.evaluate_bbox_summary(raw, dets, "strict", [1, 10, 100], True, num_threads=8).stats
    assert [str(w.message) for w in got] == [LVIS_AS_COCO]
    with contextlib.redirect_stdout(io.StringIO()):
        g = pycocotools.COCO()
        g.dataset = gt
        g.createIndex()
        e = COCOeval(g, g.loadRes(copy.deepcopy(dets)), "bbox")
        e.evaluate()
        e.accumulate()
        e.summarize()
    assert ours == [float(v) for v in e.stats]

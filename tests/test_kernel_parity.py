"""Per-cell parity of the evaluation kernel with pycocotools' evaluateImg.

Both sides evaluate the same records: the detections are the ones
pycocotools' loadRes produced (its renumbered ids, resolved areas and boxes),
so ids compare directly.
"""

import contextlib
import copy
import io
import json
import random

import numpy as np
import pytest

pycocotools = pytest.importorskip("pycocotools")
from pycocotools.coco import COCO  # noqa: E402
from pycocotools.cocoeval import COCOeval  # noqa: E402

AREAS = [(0.0, 1e10), (0.0, 1024.0), (1024.0, 9216.0), (9216.0, 1e10)]
KP_AREAS = [(0.0, 1e10), (1024.0, 9216.0), (9216.0, 1e10)]
IOUS = list(np.linspace(0.5, 0.95, 10))


def reference(gt, dts, iou_type, use_cats, max_det, areas):
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO()
        coco.dataset = copy.deepcopy(gt)
        coco.createIndex()
        res = coco.loadRes(copy.deepcopy(dts)) if dts else None
        if res is None:
            res = COCO()
            res.dataset = {"images": gt["images"], "categories": gt["categories"], "annotations": []}
            res.createIndex()
        ev = COCOeval(coco, res, iou_type)
        ev.params.useCats = int(use_cats)
        ev.params.maxDets = [max_det]
        ev.params.areaRng = [list(a) for a in areas]
        ev.params.areaRngLbl = [str(j) for j in range(len(areas))]
        ev.evaluate()
    return ev, res.dataset["annotations"]


def ours(hooks, kind, gt, loaded, use_cats, max_det, parity, areas, threads=0):
    return hooks.kernel_evaluate(kind, gt, loaded, IOUS, areas, max_det, use_cats, parity, True, None, threads)


def compare(ev, got):
    cells = got["cells"]
    want = ev.evalImgs
    assert len(cells) == len(want)
    n_filled = 0
    for s, (w, c) in enumerate(zip(want, cells)):
        if w is None:
            assert c is None, f"slot {s}: we evaluated a cell pycocotools left empty"
            continue
        assert c is not None, f"slot {s}: pycocotools evaluated image {w['image_id']} cat {w['category_id']}"
        n_filled += 1
        where = f"slot {s} image {w['image_id']} cat {w['category_id']} aRng {w['aRng']}"
        assert c["image_id"] == w["image_id"], where
        assert c["category_id"] == w["category_id"], where
        assert c["dtIds"] == list(w["dtIds"]), where
        assert c["gtIds"] == list(w["gtIds"]), where
        assert c["dtScores"] == list(w["dtScores"]), where
        assert c["gtIgnore"] == [bool(x) for x in w["gtIgnore"]], where
        assert c["dtMatches"] == np.asarray(w["dtMatches"]).astype(np.int64).tolist(), where
        assert c["gtMatches"] == np.asarray(w["gtMatches"]).astype(np.int64).tolist(), where
        assert c["dtIgnore"] == np.asarray(w["dtIgnore"]).astype(bool).tolist(), where
        # What accumulation reads as "matched": a nonzero stored id.
        assert c["dtMatched"] == (np.asarray(w["dtMatches"]) != 0).tolist(), where
    return n_filled


def box_dataset(seed, n_images=12, n_cats=4):
    rng = random.Random(seed)
    images = [{"id": i * 3 + 1, "width": 640, "height": 480} for i in range(n_images)]
    rng.shuffle(images)
    cats = [{"id": c, "name": f"c{c}"} for c in (7, 2, 5, 11)[:n_cats]]
    anns, dts = [], []
    aid = 0  # one ground truth has id 0
    for img in images:
        for _ in range(rng.randint(0, 6)):
            cat = rng.choice(cats)["id"]
            kind = rng.random()
            if kind < 0.25:
                w, h = 32.0, 32.0  # area exactly 1024
            elif kind < 0.5:
                w, h = 96.0, 96.0  # area exactly 9216
            else:
                w, h = rng.uniform(4, 200), rng.uniform(4, 200)
            x, y = rng.uniform(0, 400), rng.uniform(0, 300)
            crowd = rng.random() < 0.12
            anns.append({"id": aid, "image_id": img["id"], "category_id": cat, "bbox": [x, y, w, h],
                         "area": w * h, "iscrowd": int(crowd)})
            aid += 1
            for _ in range(rng.randint(0, 3) + (3 if crowd else 0)):
                r = rng.random()
                if r < 0.2:
                    b = [x, y, w, h / 2]  # IoU exactly 0.5
                elif r < 0.35:
                    b = [x, y, w, h * 0.95]  # IoU 0.95 for the nice sizes
                elif r < 0.5 and crowd:
                    b = [x + w * 0.1, y + h * 0.1, w * 0.3, h * 0.3]  # inside the crowd region
                else:
                    b = [x + rng.uniform(-10, 10), y + rng.uniform(-10, 10), w * rng.uniform(0.6, 1.4),
                         h * rng.uniform(0.6, 1.4)]
                dc = cat if rng.random() < 0.85 else rng.choice(cats)["id"]
                dts.append({"image_id": img["id"], "category_id": dc, "bbox": b,
                            "score": round(rng.random(), 1)})  # many ties
        for _ in range(rng.randint(0, 3)):  # background detections
            dts.append({"image_id": img["id"], "category_id": rng.choice(cats)["id"],
                        "bbox": [rng.uniform(0, 500), rng.uniform(0, 400), rng.uniform(5, 300), rng.uniform(5, 300)],
                        "score": round(rng.random(), 1)})
    return {"images": images, "categories": cats, "annotations": anns}, dts


@pytest.mark.parametrize("use_cats", [True, False])
@pytest.mark.parametrize("seed,max_det", [pytest.param(1, 100, id="1-100"), pytest.param(2, 3, id="2-3"), pytest.param(3, 100, id="3-100")])
def test_bbox_cells_match_pycocotools(hooks, seed, max_det, use_cats):
    gt, dts = box_dataset(seed)
    ev, loaded = reference(gt, dts, "bbox", use_cats, max_det, AREAS)
    got = ours(hooks, "bbox", gt, loaded, use_cats, max_det, "strict", AREAS)
    assert compare(ev, got) > 0


def test_bbox_pooled_categories_drop_unknown_and_group_by_category(hooks):
    # Detections of a category the ground truth does not list are dropped,
    # and a pooled cell lists its records category by category.
    gt = {"images": [{"id": 1, "width": 100, "height": 100}],
          "categories": [{"id": 3, "name": "a"}, {"id": 1, "name": "b"}],
          "annotations": [
              {"id": 5, "image_id": 1, "category_id": 3, "bbox": [0, 0, 10, 10], "area": 100, "iscrowd": 0},
              {"id": 6, "image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "area": 100, "iscrowd": 0}]}
    dts = [{"image_id": 1, "category_id": 9, "bbox": [0, 0, 10, 10], "score": 0.9},
           {"image_id": 1, "category_id": 3, "bbox": [0, 0, 10, 10], "score": 0.5},
           {"image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "score": 0.5}]
    ev, loaded = reference(gt, dts, "bbox", False, 100, AREAS)
    got = ours(hooks, "bbox", gt, loaded, False, 100, "strict", AREAS)
    assert compare(ev, got) == 4
    assert got["cells"][0]["gtIds"] == [6, 5]
    assert got["cells"][0]["dtIds"] == [3, 2]


def test_bbox_real_coco_sample(hooks, shared_data):
    gt = json.loads((shared_data / "coco-val2014-100" / "instances_val2014_100.json").read_text())
    dts = json.loads((shared_data / "coco-val2014-100" / "fakebbox100_results.json").read_text())
    ev, loaded = reference(gt, dts, "bbox", True, 100, AREAS)
    got = ours(hooks, "bbox", gt, loaded, True, 100, "strict", AREAS)
    assert compare(ev, got) > 100
    # The retained matrices are pycocotools' ious, transposed.
    cat_ids = sorted(c["id"] for c in gt["categories"])
    img_ids = sorted(i["id"] for i in gt["images"])
    checked = 0
    for (k, i), m in got["ious"].items():
        ref = ev.ious[(img_ids[i], cat_ids[k])]
        if len(ref) == 0:
            assert len(m) == 0 or len(m[0]) == 0
            continue
        np.testing.assert_array_equal(np.asarray(m).T, np.asarray(ref))
        checked += 1
    assert checked > 50


def kp_dataset(seed):
    rng = random.Random(seed)
    images = [{"id": i + 1, "width": 640, "height": 480} for i in range(6)]
    cats = [{"id": 1, "name": "person"}]
    anns, dts = [], []
    for img in images:
        for _ in range(rng.randint(0, 4)):
            x, y, w, h = rng.uniform(0, 300), rng.uniform(0, 200), rng.uniform(20, 200), rng.uniform(20, 200)
            kps = []
            for _ in range(17):
                v = rng.choice([0, 1, 2])
                kps += [x + rng.uniform(0, w), y + rng.uniform(0, h), v]
            nk = sum(1 for j in range(17) if kps[3 * j + 2] > 0)
            if rng.random() < 0.2:
                nk = 0  # declared invisible even with visible points
            crowd = int(rng.random() < 0.1)
            anns.append({"id": len(anns) + 1, "image_id": img["id"], "category_id": 1, "bbox": [x, y, w, h],
                         "area": w * h, "iscrowd": crowd, "keypoints": kps, "num_keypoints": nk})
            for _ in range(rng.randint(0, 2)):
                dk = []
                for j in range(17):
                    dk += [kps[3 * j] + rng.gauss(0, 4), kps[3 * j + 1] + rng.gauss(0, 4), 1]
                dts.append({"image_id": img["id"], "category_id": 1, "keypoints": dk,
                            "score": round(rng.random(), 1)})
    return {"images": images, "categories": cats, "annotations": anns}, dts


@pytest.mark.parametrize("use_cats", [True, False])
@pytest.mark.parametrize("seed", [4, 5])
def test_keypoints_cells_match_pycocotools(hooks, seed, use_cats):
    gt, dts = kp_dataset(seed)
    ev, loaded = reference(gt, dts, "keypoints", use_cats, 20, KP_AREAS)
    got = ours(hooks, "keypoints", gt, loaded, use_cats, 20, "strict", KP_AREAS)
    assert compare(ev, got) > 0


def test_keypoints_real_sample(hooks, shared_data):
    gt = json.loads((shared_data / "keypoints-small" / "gt.json").read_text())
    dts = json.loads((shared_data / "keypoints-small" / "dt.json").read_text())
    ev, loaded = reference(gt, dts, "keypoints", True, 20, KP_AREAS)
    got = ours(hooks, "keypoints", gt, loaded, True, 20, "strict", KP_AREAS)
    assert compare(ev, got) > 0


@pytest.mark.parametrize("kind", ["bbox", "keypoints"])
def test_parallel_grid_equals_sequential(hooks, kind):
    if kind == "bbox":
        gt, dts = box_dataset(9, n_images=40)
        areas = AREAS
    else:
        gt, dts = kp_dataset(9)
        areas = KP_AREAS
    _, loaded = reference(gt, dts, kind, True, 100, areas)
    for use_cats in (True, False):
        for parity in ("strict", "corrected"):
            same = hooks.kernel_parallel_equals(kind, gt, loaded, IOUS, areas, 100, use_cats, parity, True, None,
                                                [1, 2, 4, 16])
            assert same == [True, True, True, True], (use_cats, parity)


def test_corrected_counted_crowd_matches_once(hooks):
    gt = {"images": [{"id": 1, "width": 100, "height": 100}], "categories": [{"id": 1, "name": "a"}],
          "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 50, 50], "area": 2500,
                           "iscrowd": 1, "ignore": 0}]}
    dets = [{"id": j + 1, "image_id": 1, "category_id": 1, "bbox": [j * 10.0, 0, 10, 10], "area": 100.0,
             "score": 0.9 - j * 0.1} for j in range(3)]
    strict = ours(hooks, "bbox", gt, dets, True, 100, "strict", AREAS)["cells"][0]
    corrected = ours(hooks, "bbox", gt, dets, True, 100, "corrected", AREAS)["cells"][0]
    # Strict: the crowd is ignored and absorbs all three. Corrected: it counts,
    # and only the first detection matches it.
    assert strict["dtMatches"][0] == [1, 1, 1]
    assert strict["dtIgnore"][0] == [True, True, True]
    assert corrected["gtIgnore"] == [False]
    assert corrected["dtMatches"][0] == [1, 0, 0]
    assert corrected["dtIgnore"][0] == [False, False, False]

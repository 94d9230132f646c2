"""Per-class and per-image tables and partitioned summaries against pycocotools.

pycocotools runs on the same ground truth and detections; the per-class
figures are its own tensors reduced as COCO's summary does for one category
(mean over the entries above -1), and each slice of a partition is compared
with pycocotools run with `params.imgIds` restricted to the slice.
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


def run_coco(gt, dts, img_ids=None):
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO()
        coco.dataset = copy.deepcopy(gt)
        coco.createIndex()
        res = coco.loadRes(copy.deepcopy(dts))
        ev = COCOeval(coco, res, "bbox")
        if img_ids is not None:
            ev.params.imgIds = sorted(img_ids)
        ev.evaluate()
        ev.accumulate()
        ev.summarize()
    return ev


def box_dataset(seed, n_images=10):
    rng = random.Random(seed)
    images = [{"id": i * 7 + 3, "width": 640, "height": 480} for i in range(n_images)]
    rng.shuffle(images)
    cats = [{"id": c, "name": f"c{c}"} for c in (9, 2, 5)]
    anns, dts = [], []
    aid = 1
    for img in images:
        for _ in range(rng.randint(0, 6)):
            cat = rng.choice(cats)["id"]
            w, h = rng.choice([(20.0, 20.0), (60.0, 60.0), (150.0, 120.0), (rng.uniform(4, 200), rng.uniform(4, 200))])
            x, y = rng.uniform(0, 400), rng.uniform(0, 300)
            crowd = rng.random() < 0.1
            anns.append({"id": aid, "image_id": img["id"], "category_id": cat, "bbox": [x, y, w, h],
                         "area": w * h, "iscrowd": int(crowd)})
            aid += 1
            for _ in range(rng.randint(0, 3)):
                b = [x + rng.uniform(-8, 8), y + rng.uniform(-8, 8), w * rng.uniform(0.7, 1.3), h * rng.uniform(0.7, 1.3)]
                dc = cat if rng.random() < 0.85 else rng.choice(cats)["id"]
                dts.append({"image_id": img["id"], "category_id": dc, "bbox": b, "score": round(rng.random(), 2)})
        for _ in range(rng.randint(0, 2)):
            dts.append({"image_id": img["id"], "category_id": rng.choice(cats)["id"],
                        "bbox": [rng.uniform(0, 500), rng.uniform(0, 400), rng.uniform(5, 200), rng.uniform(5, 200)],
                        "score": round(rng.random(), 2)})
    return {"images": images, "categories": cats, "annotations": anns}, dts


def valid_mean(values):
    v = np.asarray(values)
    v = v[v > -1]
    return None if v.size == 0 else float(np.mean(v))


def expected_per_class(ev):
    p, r = ev.eval["precision"], ev.eval["recall"]
    rows = []
    for k in range(p.shape[2]):
        rows.append((
            valid_mean(p[:, :, k, 0, -1]), valid_mean(p[0, :, k, 0, -1]), valid_mean(p[5, :, k, 0, -1]),
            valid_mean(p[:, :, k, 1, -1]), valid_mean(p[:, :, k, 2, -1]), valid_mean(p[:, :, k, 3, -1]),
            valid_mean(r[:, k, 0, 0]), valid_mean(r[:, k, 0, 1]), valid_mean(r[:, k, 0, 2]),
        ))
    return rows


def check_per_class(hooks, gt, dts):
    ev = run_coco(gt, dts)
    # pycocotools renumbers the detections; ours load the same records.
    got = hooks.tables_per_class(json.dumps(gt).encode(), json.dumps(dts).encode())
    want = expected_per_class(ev)
    cats = sorted(c["id"] for c in gt["categories"])
    assert [row[0] for row in got] == cats
    names = {c["id"]: c["name"] for c in gt["categories"]}
    assert [row[1] for row in got] == [names[c] for c in cats]
    for row, w in zip(got, want):
        assert tuple(row[2:11]) == w, row[0]
    # Support: non-ignored ground truths and detections in area "all".
    for row, k in zip(got, range(len(cats))):
        n_gt = n_dt = 0
        for e in ev.evalImgs:
            if e is not None and e["category_id"] == cats[k] and e["aRng"] == [0, 1e10]:
                n_gt += int(np.sum(np.asarray(e["gtIgnore"]) == 0))
                n_dt += len(e["dtIds"])
        assert (row[11], row[12]) == (n_gt, n_dt)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_per_class_matches_pycocotools(hooks, seed):
    gt, dts = box_dataset(seed)
    check_per_class(hooks, gt, dts)


def test_per_class_real_sample(hooks, shared_data):
    d = shared_data / "coco-val2014-100"
    gt = json.loads((d / "instances_val2014_100.json").read_text())
    dts = json.loads((d / "fakebbox100_results.json").read_text())
    check_per_class(hooks, gt, dts)


def test_per_image_counts_follow_the_cells(hooks):
    gt, dts = box_dataset(4)
    ev = run_coco(gt, dts)
    got = {row[0]: row for row in hooks.tables_per_image(json.dumps(gt).encode(), json.dumps(dts).encode())}
    assert sorted(got) == sorted(i["id"] for i in gt["images"])
    want = {i: [0] * 9 for i in got}
    tp_sum = {i: 0 for i in got}
    for e in ev.evalImgs:
        if e is None or e["aRng"] != [0, 1e10]:
            continue
        w = want[e["image_id"]]
        matched = np.asarray(e["dtMatches"]) > 0
        ignored = np.asarray(e["dtIgnore"]).astype(bool)
        w[0] += int(np.sum(np.asarray(e["gtIgnore"]) == 0))
        w[1] += len(e["dtIds"])
        for col, t in ((2, 0), (5, 5)):
            w[col] += int(np.sum(matched[t] & ~ignored[t]))
            w[col + 1] += int(np.sum(~matched[t] & ~ignored[t]))
        tp_sum[e["image_id"]] += int(np.sum(matched & ~ignored))
    for i, w in want.items():
        w[4] = max(w[0] - w[2], 0)
        w[7] = max(w[0] - w[5], 0)
        w[8] = tp_sum[i] // 10
        assert list(got[i][1:]) == w, i


def test_partitioned_slices_match_restricted_pycocotools(hooks):
    gt, dts = box_dataset(5, n_images=12)
    ids = sorted(i["id"] for i in gt["images"])
    rows = [{"key": str(i), "camera": "ab"[n % 2], "time": "day" if n < 6 else "night"}
            for n, i in enumerate(ids) if n != 3]
    rows.append({"key": 99999, "camera": "a", "time": "day"})
    manifest = json.dumps({"manifest_version": "1", "key_kind": "image_id", "rows": rows}).encode()
    overall, n_images, n_dets, slices, missing = hooks.tables_partitioned(
        json.dumps(gt).encode(), json.dumps(dts).encode(), manifest, [["time", "camera"]])
    assert missing == ["99999"]
    assert n_images == len(ids)
    assert overall == list(run_coco(gt, dts).stats)
    assert [(s[0], s[1]) for s in slices] == [
        ("camera", "a"), ("camera", "b"), ("camera", "__unassigned__"),
        ("time", "day"), ("time", "night"), ("time", "__unassigned__"),
        ("time::camera", "__unassigned__"), ("time::camera", "day::a"), ("time::camera", "day::b"),
        ("time::camera", "night::a"), ("time::camera", "night::b")]
    for axis, value, img_ids, stats, n, _ in slices:
        assert n == len(img_ids)
        if not img_ids:
            continue
        assert stats == list(run_coco(gt, dts, img_ids).stats), (axis, value)

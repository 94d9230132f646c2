"""Per-detection rows of detections whose ids repeat: result files of several
workers, each numbered from 1, concatenated. Every row keeps its own
detection's area and box on every route that shows per-detection rows.
Corrected parity keeps the given ids; strict parity numbers the detections
1..N in list order, as pycocotools' loadRes does, so repeats vanish there."""
import json
import random

import pytest

import tolmark._core as core
from eval_sets import make_set, to_bytes

pa = pytest.importorskip("pyarrow")

TWO = {"images": [{"id": 1, "width": 100, "height": 100}, {"id": 2, "width": 100, "height": 100}],
       "categories": [{"id": 1, "name": "a"}],
       "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "area": 100, "iscrowd": 0},
                       {"id": 2, "image_id": 2, "category_id": 1, "bbox": [0, 0, 50, 50], "area": 2500,
                        "iscrowd": 0}]}
SEVENS = [{"id": 7, "image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "score": 0.9},
          {"id": 7, "image_id": 2, "category_id": 1, "bbox": [0, 0, 50, 50], "score": 0.9}]


def rows(batch):
    return pa.record_batch(batch).to_pylist()


def grid_rows(gt, dets, kind="bbox", use_cats=True, parity="strict"):
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    extra = {"keypoints": ({},)}.get(kind, ())
    fn = getattr(core, f"evaluate_{kind}_grid")
    g = fn(gt_b, dt_b, parity, 100, use_cats, *extra, retain_iou=True)
    return rows(core.per_detection_to_arrow_pycapsule(g, True))


def dataset_grid_rows(gt, dets, kind="bbox", use_cats=True, parity="corrected"):
    g = core.evaluate_bbox_grid_with_dataset(core.CocoDataset.from_json(to_bytes(gt)), dets, parity, 100,
                                             use_cats, retain_iou=True)
    return rows(core.per_detection_to_arrow_pycapsule(g, True))


def background_rows(gt, workers, kind="bbox", use_cats=True, parity="strict"):
    with core.BackgroundEvaluator(to_bytes(gt), iou_type=kind, parity_mode=parity, use_cats=use_cats,
                                  retain_iou=True) as ev:
        for w in workers:
            ev.submit(w)
        return rows(ev.finalize_with_tables(per_detection=True, per_detection_with_geometry=True)[3])


@pytest.mark.parametrize("parity,ids", [("corrected", (7, 7)), ("strict", (1, 2))])
def test_two_sevens_keep_their_own_boxes(parity, ids):
    want = [(ids[0], 1, 100.0, [0.0, 0.0, 10.0, 10.0]), (ids[1], 2, 2500.0, [0.0, 0.0, 50.0, 50.0])]
    for got in (grid_rows(TWO, SEVENS, parity=parity), dataset_grid_rows(TWO, SEVENS, parity=parity),
                background_rows(TWO, [SEVENS[:1], SEVENS[1:]], parity=parity),
                background_rows(TWO, [SEVENS], parity=parity)):
        assert [(r["detection_id"], r["image_id"], r["area"], r["bbox_xywh"]) for r in got] == want


def workers_of(dets, n_workers, rng):
    """The detections dealt image by image to `n_workers` result files, each
    numbering its own detections from 1."""
    images = sorted({d["image_id"] for d in dets})
    rng.shuffle(images)
    files = [[] for _ in range(n_workers)]
    for j, image in enumerate(images):
        files[j % n_workers].extend(dict(d) for d in dets if d["image_id"] == image)
    for f in files:
        for k, d in enumerate(f):
            d["id"] = k + 1
    return files


ROUTES = [
    pytest.param("grid", "bbox", True, id="grid-bbox"),
    pytest.param("grid", "bbox", False, id="grid-bbox-pooled"),
    pytest.param("grid", "segm", True, id="grid-segm"),
    pytest.param("grid", "keypoints", True, id="grid-keypoints"),
    pytest.param("dataset", "bbox", True, id="grid-with-dataset"),
    pytest.param("background", "bbox", True, id="background-finalize-with-tables"),
    pytest.param("background", "bbox", False, id="background-finalize-with-tables-pooled"),
]


@pytest.mark.parametrize("parity", ["corrected", "strict"])
@pytest.mark.parametrize("route,kind,use_cats", ROUTES)
def test_concatenated_worker_files(route, kind, use_cats, parity):
    gt, dets = make_set(seed=3, n_images=30, kind=kind)
    workers = workers_of(dets, 3, random.Random(3))
    joined = [d for f in workers for d in f]
    assert len({d["id"] for d in joined}) < len(joined) - 80
    # The same detections without ids are numbered 1..N in list order: those
    # rows are right, and row for row the given ones may differ in the id only.
    plain = [{k: v for k, v in d.items() if k != "id"} for d in joined]
    if route == "grid":
        got, want = grid_rows(gt, joined, kind, use_cats, parity), grid_rows(gt, plain, kind, use_cats, parity)
    elif route == "dataset":
        got, want = dataset_grid_rows(gt, joined, parity=parity), dataset_grid_rows(gt, plain, parity=parity)
    else:
        got = background_rows(gt, workers, kind, use_cats, parity)
        want = grid_rows(gt, plain, kind, use_cats, parity)
    assert len(got) == len(want) > 200
    for row in want:
        own = joined[row["detection_id"] - 1]
        assert row["bbox_xywh"] == own.get("bbox", row["bbox_xywh"])  # segm and keypoints results may lack one
        if parity == "corrected":  # strict numbers the given ones as the plain ones are numbered
            row["detection_id"] = own["id"]
    assert got == want

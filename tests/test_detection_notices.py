"""Detections whose category_id the ground truth does not have (labels
counted from 0 against ids counted from 1), and, under corrected parity,
detections on images it does not have: every instance route (the LRP
analyses too) keeps the reference's numbers (they match nothing, as in
pycocotools) and warns once per call, naming the count and the smallest ids, and saying when the ids look
shifted by one. A background evaluator warns once in its life, at the
finalize that succeeds.

The fixture is two 100x100 images with categories 1, 3 and 18, one
annotation of each category (box, polygon and 17 keypoints), so that every
kind can run on it.
"""
import contextlib
import io
import json
import warnings

import pytest

import tolmark._core as core

IOU_TYPES = ["bbox", "segm", "boundary", "keypoints"]
CATEGORIES = [1, 3, 18]


def keypoints(x, y):
    return [v for j in range(17) for v in (x + j, y + j, 2)]


def ann(i, image, category, x):
    return {"id": i, "image_id": image, "category_id": category, "bbox": [x, 10, 20, 30], "area": 600,
            "iscrowd": 0, "segmentation": [[x, 10, x + 20, 10, x + 20, 40, x, 40]], "keypoints": keypoints(x, 12),
            "num_keypoints": 17}


GT = {"images": [{"id": 1, "width": 100, "height": 100}, {"id": 2, "width": 100, "height": 100}],
      "categories": [{"id": c, "name": f"c{c}", "keypoints": [str(j) for j in range(17)], "skeleton": []}
                     for c in CATEGORIES],
      "annotations": [ann(1, 1, 1, 5), ann(2, 1, 3, 40), ann(3, 2, 18, 60), ann(4, 2, 1, 10)]}
G = json.dumps(GT).encode()


def det(image, category, x, score):
    a = ann(0, image, category, x)
    return {"image_id": image, "category_id": category, "bbox": a["bbox"], "score": score,
            "segmentation": a["segmentation"], "keypoints": a["keypoints"]}


CLEAN = [det(1, 1, 6, 0.9), det(1, 3, 41, 0.8), det(2, 18, 60, 0.7), det(2, 1, 30, 0.6)]
# The same boxes labelled from 0 besides: 0, 2 and 17 are one below 1, 3
# and 18, but so is no known id, so adding 1 to every label would break the
# right ones: no shift is offered.
SHIFTED = CLEAN + [det(1, 0, 6, 0.95), det(1, 2, 41, 0.85), det(2, 17, 60, 0.75), det(2, 0, 11, 0.5)]
SHIFTED_TEXT = (
    "tolmark: 4 detections name a category the ground truth does not have (category_ids 0, 2, 17); such "
    "detections match nothing and count nowhere, so the categories they were meant for lose their recall (the "
    "reference's numbers are kept).")
# Every label counted from 0: adding 1 mends them all, which the text says.
ALL_SHIFTED = [dict(d, category_id=d["category_id"] - 1) for d in CLEAN]
ALL_SHIFTED_TEXT = SHIFTED_TEXT + (
    " The ids look shifted by one: each detection's category_id plus 1 is a ground-truth category id (labels "
    "counted from 0 against ids counted from 1?).")
# Corrected parity leaves detections on images the ground truth lacks out;
# strict refuses them (tests/test_strict_routes.py).
STRAY = CLEAN + [det(999, 1, 0, 0.99), det(7, 3, 0, 0.5)]
STRAY_TEXT = (
    "tolmark: 2 detections name an image the ground truth does not have (image_ids 7, 999); corrected parity "
    "leaves such detections out (strict parity refuses them, as the reference's loadRes does).")
MAN = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "k": "a"}, {"key": 2, "k": "b"}]}


def jb(x):
    return json.dumps(x).encode()


def kind_args(kind):
    return {"boundary": (0.02,), "keypoints": ({},)}.get(kind, ())


def summary(kind, threads=None):
    fn = getattr(core, "evaluate_" + kind + "_summary")
    return lambda m, d: fn(G, jb(d), m, [1, 10, 100], True, *kind_args(kind), num_threads=threads).stats


def with_dataset(kind, threads=None):
    fn = getattr(core, "evaluate_" + kind + "_summary_with_dataset")
    return lambda m, d: fn(core.CocoDataset.from_json(G), d, m, [1, 10, 100], True, *kind_args(kind),
                           num_threads=threads).stats


def grid(kind, threads=None):
    fn = getattr(core, "evaluate_" + kind + "_grid")
    return lambda m, d: fn(G, jb(d), m, 100, True, *kind_args(kind), num_threads=threads).accumulate(
        [1, 10, 100]).precision.tolist()


def grid_with_dataset(threads=None):
    return lambda m, d: core.evaluate_bbox_grid_with_dataset(
        core.CocoDataset.from_json(G), d, m, 100, True, num_threads=threads).accumulate([1, 10, 100]).precision.tolist()


GRID = [0.0, 0.25, 0.5, 0.75, 1.0]


def lrp(kind):
    fn = getattr(core, "optimal_lrp_" + kind)
    return lambda m, d: fn(G, jb(d), m, 0.5, GRID, 100, True, *kind_args(kind))


def partitioned_lrp(kind):
    fn = getattr(core, "evaluate_" + kind + "_partitioned_lrp")
    return lambda m, d: fn(G, jb(d), m, 0.5, GRID, 100, True, *kind_args(kind), MAN).overall


def partitioned(kind):
    fn = getattr(core, "evaluate_" + kind + "_partitioned")
    return lambda m, d: [fn(G, jb(d), m, 100, True, *kind_args(kind), MAN).overall.stats]


def to_partial(kind):
    def run(m, d):
        blob = core.evaluate_instance_to_partial(G, d, kind, 0, parity_mode=m)
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # the merge takes no detections: nothing to say
            return core.merge_instance_partials(G, [blob], kind, parity_mode=m).stats
    return run


def background(kind, how="finalize", threads=None):
    def finalize(e, m):
        if how == "cells":
            return e.finalize_with_cells()[0].stats
        if how == "tables":
            return e.finalize_with_tables(per_class=True)[0].stats
        if how == "partial":
            return core.merge_instance_partials(G, [e.finalize_to_partial()], kind, parity_mode=m).stats
        return e.finalize().stats

    def run(m, d):
        with core.BackgroundEvaluator(G, iou_type=kind, parity_mode=m, num_threads=threads) as e:
            # One batch an image: the notices of all batches make one warning.
            for image in (1, 2, 7, 999):
                batch = [x for x in d if x["image_id"] == image]
                if batch:
                    e.submit(batch)
            return finalize(e, m)
    return run


ROUTES = (
    [pytest.param(summary(k), id="summary-" + k) for k in IOU_TYPES]
    + [pytest.param(summary("bbox", 8), id="summary-bbox-8-threads")]
    + [pytest.param(with_dataset(k), id="with-dataset-" + k) for k in IOU_TYPES]
    + [pytest.param(with_dataset("segm", 8), id="with-dataset-segm-8-threads")]
    + [pytest.param(grid(k), id="grid-" + k) for k in IOU_TYPES]
    + [pytest.param(grid("boundary", 8), id="grid-boundary-8-threads")]
    + [pytest.param(grid_with_dataset(), id="grid-with-dataset-bbox"),
       pytest.param(grid_with_dataset(8), id="grid-with-dataset-bbox-8-threads")]
    + [pytest.param(partitioned(k), id="partitioned-" + k) for k in IOU_TYPES]
    + [pytest.param(lrp(k), id="lrp-" + k) for k in IOU_TYPES]
    + [pytest.param(partitioned_lrp(k), id="partitioned-lrp-" + k) for k in IOU_TYPES]
    + [pytest.param(to_partial(k), id="partial-" + k) for k in IOU_TYPES]
    + [pytest.param(background(k), id="background-" + k) for k in IOU_TYPES]
    + [pytest.param(background("bbox", how), id="background-bbox-" + how) for how in ("cells", "tables", "partial")]
    + [pytest.param(background("segm", threads=8), id="background-segm-8-threads")]
)


def run_recorded(route, mode, dets):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        value = route(mode, dets)
    return value, [str(w.message) for w in got if w.category is UserWarning]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("mode", ["strict", "corrected"])
def test_unknown_categories_warn_once_and_keep_the_numbers(route, mode):
    clean, quiet = run_recorded(route, mode, CLEAN)
    assert quiet == []
    shifted, said = run_recorded(route, mode, SHIFTED)
    assert said == [SHIFTED_TEXT]
    assert shifted == clean
    _, said = run_recorded(route, mode, ALL_SHIFTED)
    assert said == [ALL_SHIFTED_TEXT]


@pytest.mark.parametrize("route", ROUTES)
def test_corrected_warns_once_for_detections_on_unknown_images(route):
    clean, _ = run_recorded(route, "corrected", CLEAN)
    stray, said = run_recorded(route, "corrected", STRAY)
    assert said == [STRAY_TEXT]
    assert stray == clean
    # Both at once: still one warning, the categories first.
    both, said = run_recorded(route, "corrected", SHIFTED + STRAY[len(CLEAN):])
    assert said == [SHIFTED_TEXT + " " + STRAY_TEXT]
    assert both == clean


def test_the_reference_scores_the_shifted_labels_as_absent():
    pytest.importorskip("pycocotools")
    from pycocotools.coco import COCO
    from pycocotools.cocoeval import COCOeval

    def reference(dets):
        with contextlib.redirect_stdout(io.StringIO()):
            gt = COCO()
            gt.dataset = json.loads(G)
            gt.createIndex()
            ev = COCOeval(gt, gt.loadRes([dict(d) for d in dets]), "bbox")
            ev.evaluate()
            ev.accumulate()
            ev.summarize()
        return list(ev.stats)

    assert reference(SHIFTED) == reference(CLEAN) == summary("bbox")("strict", CLEAN)
    # Every label shifted: AP 0 where it should be 1, which is what the
    # warning is there to explain.
    stats, said = run_recorded(summary("bbox"), "strict", ALL_SHIFTED)
    assert stats == reference(ALL_SHIFTED) and stats[0] == 0.0
    assert len(said) == 1 and "(category_ids 0, 2, 17)" in said[0] and "plus 1" in said[0]


def test_other_ids_are_counted_without_a_shift():
    dets = CLEAN + [det(1, 9, 6, 0.5)] + [det(2, c, 60, 0.1) for c in (40, 50, 60, 70, 80, 90)]
    _, said = run_recorded(summary("bbox"), "strict", dets)
    assert said == [
        "tolmark: 7 detections name a category the ground truth does not have (category_ids 9, 40, 50, 60, 70 "
        "and others); such detections match nothing and count nowhere, so the categories they were meant for "
        "lose their recall (the reference's numbers are kept)."]
    # One above each id: 2, 4, 19.
    _, said = run_recorded(summary("bbox"), "strict", [det(1, c, 6, 0.5) for c in (2, 4, 19)])
    assert said[0].endswith(" The ids look shifted by one: each detection's category_id minus 1 is a ground-truth "
                            "category id.")
    # Without categories every detection takes part: nothing to say.
    _, said = run_recorded(lambda m, d: core.evaluate_bbox_summary(G, jb(d), m, [1, 10, 100], False).stats,
                           "strict", SHIFTED)
    assert said == []


def test_a_warning_made_an_error_ends_the_call():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="category_ids 0, 2, 17"):
            core.evaluate_bbox_summary(G, jb(SHIFTED), "strict", [1, 10, 100], True)
        with pytest.raises(UserWarning, match="category_ids 0, 2, 17"):
            core.evaluate_instance_to_partial(G, SHIFTED, "bbox", 0, parity_mode="strict")

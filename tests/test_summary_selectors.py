"""The fixed summary lines over settings that repeat or lack their selectors
(repeated ladder caps and IoU thresholds, thresholds without 0.5 or 0.75, a
single area range, an open area bound, a one-cap ladder), on every route,
against pycocotools run on the same input; the LVIS summary's printed lines
against the LVIS API."""
import contextlib
import copy
import io
import json
import os
import tempfile

import numpy as np
import pytest

import tolmark._core as core
from lvis_reference import lvis_module
from eval_sets import make_set, run_pycocotools, set_thresholds_and_areas, to_bytes

INF = float("inf")
THREADS = [1, 8]
COCO_AREAS = [("all", 0.0, 1e10), ("small", 0.0, 1024.0), ("medium", 1024.0, 9216.0), ("large", 9216.0, 1e10)]


# ---- routes taking a ladder: (gt, dets, kind, parity, ladder, num_threads) -> Summary

def _summary_fn(kind, with_dataset=False):
    name = f"evaluate_{kind}_summary" + ("_with_dataset" if with_dataset else "")
    fn = getattr(core, name)
    tail = ({},) if kind == "keypoints" else ()
    return lambda gt_or_ds, dt, parity, ladder, n: fn(gt_or_ds, dt, parity, list(ladder), True, *tail,
                                                       num_threads=n)


def _grid_fn(kind, with_dataset=False):
    if with_dataset:
        return lambda ds, dt, parity, cap, n, **kw: core.evaluate_bbox_grid_with_dataset(
            ds, dt, parity, cap, True, num_threads=n, **kw)
    fn = getattr(core, f"evaluate_{kind}_grid")
    tail = ({},) if kind == "keypoints" else ()
    return lambda gt_b, dt, parity, cap, n, **kw: fn(gt_b, dt, parity, cap, True, *tail, num_threads=n, **kw)


def one_shot_bytes(gt, dets, kind, parity, ladder, n):
    return _summary_fn(kind)(to_bytes(gt), to_bytes(dets), parity, ladder, n)


def one_shot_dicts(gt, dets, kind, parity, ladder, n):
    return _summary_fn(kind)(to_bytes(gt), copy.deepcopy(dets), parity, ladder, n)


def with_dataset(gt, dets, kind, parity, ladder, n):
    return _summary_fn(kind, True)(core.CocoDataset.from_json(to_bytes(gt)), to_bytes(dets), parity, ladder, n)


def grid_accumulate(gt, dets, kind, parity, ladder, n):
    plan = "keypoints" if kind == "keypoints" else "detection"
    g = _grid_fn(kind)(to_bytes(gt), to_bytes(dets), parity, max(ladder), n)
    return g.accumulate(list(ladder)).summarize(plan=plan)


def grid_with_dataset_accumulate(gt, dets, kind, parity, ladder, n):
    if kind != "bbox":
        pytest.skip("the dataset-bound grid is bbox only")
    g = _grid_fn(kind, True)(core.CocoDataset.from_json(to_bytes(gt)), copy.deepcopy(dets), parity, max(ladder), n)
    return g.accumulate(list(ladder)).summarize()


LADDER_ROUTES = [pytest.param(f, id=f.__name__) for f in
                 (one_shot_bytes, one_shot_dicts, with_dataset, grid_accumulate, grid_with_dataset_accumulate)]


# ---- routes taking IoU thresholds and area ranges (ladder [1, 10, 100]):
# (gt, dets, parity, num_threads, **settings) -> Summary

def settings_grid_bytes(gt, dets, parity, n, **kw):
    return core.evaluate_bbox_grid(to_bytes(gt), to_bytes(dets), parity, 100, True, num_threads=n,
                                   **kw).accumulate([1, 10, 100]).summarize()


def settings_grid_dicts(gt, dets, parity, n, **kw):
    return core.evaluate_bbox_grid(to_bytes(gt), copy.deepcopy(dets), parity, 100, True, num_threads=n,
                                   **kw).accumulate([1, 10, 100]).summarize()


def settings_grid_with_dataset(gt, dets, parity, n, **kw):
    ds = core.CocoDataset.from_json(to_bytes(gt))
    return core.evaluate_bbox_grid_with_dataset(ds, to_bytes(dets), parity, 100, True, num_threads=n,
                                                **kw).accumulate([1, 10, 100]).summarize()


def settings_partitioned(gt, dets, parity, n, **kw):
    rows = [{"key": im["id"], "camera": "front" if j % 3 else "rear"} for j, im in enumerate(gt["images"])]
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": rows}
    return core.evaluate_bbox_partitioned(to_bytes(gt), to_bytes(dets), parity, 100, True, manifest,
                                          num_threads=n, **kw).overall


SETTINGS_ROUTES = [pytest.param(f, id=f.__name__.removeprefix("settings_")) for f in
                   (settings_grid_bytes, settings_grid_dicts, settings_grid_with_dataset, settings_partitioned)]


def settings_kwargs(iou_thrs, areas):
    kw = {}
    if iou_thrs is not None:
        kw["iou_thresholds"] = list(iou_thrs)
    if areas is not None:
        kw["area_ranges"] = core.Breakdown.from_ranges("area", areas)
    return kw


def assert_reference(summary, ev, lines):
    assert np.array(summary.stats).view(np.uint64).tolist() == np.array(ev.stats).view(np.uint64).tolist()
    assert summary.pretty_lines() == lines


# ---- repeated ladder caps

@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route", LADDER_ROUTES)
@pytest.mark.parametrize("kind,seed,ladder", [
    pytest.param("bbox", 0, (100, 100, 100), id="bbox-100-100-100"),
    pytest.param("bbox", 0, (1, 100, 100), id="bbox-1-100-100"),
    pytest.param("segm", 0, (10, 100, 100), id="segm-10-100-100"),
    pytest.param("keypoints", 1, (20, 20), id="keypoints-20-20"),
    pytest.param("keypoints", 4, (20, 20, 20), id="keypoints-20-20-20"),
])
def test_repeated_caps_average_every_position_in_strict(route, n, kind, seed, ladder):
    # pycocotools averages over every ladder position holding the cap a line
    # asks for, so a repeated cap enters again and rounds differently.
    gt, dets = make_set(seed=seed, kind=kind)
    ev, lines = run_pycocotools(gt, dets, kind, ladder)
    assert_reference(route(gt, dets, kind, "strict", ladder, n), ev, lines)


@pytest.mark.parametrize("route", LADDER_ROUTES)
def test_repeated_caps_read_one_position_in_corrected(route):
    # A repeated cap holds the same figures, so corrected parity reads it once.
    gt, dets = make_set(seed=0)
    once = route(gt, dets, "bbox", "corrected", (1, 10, 100), 1).stats
    repeated = route(gt, dets, "bbox", "corrected", (10, 100, 100), 1).stats
    assert repeated[:6] == once[:6] and repeated[9:] == once[9:]


# ---- repeated IoU thresholds

@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route", SETTINGS_ROUTES)
@pytest.mark.parametrize("seed,iou_thrs", [
    pytest.param(2, (0.5, 0.5, 0.75), id="0.5-twice"),
    pytest.param(0, (0.5, 0.5, 0.5, 0.75), id="0.5-three-times"),
])
def test_repeated_iou_thresholds_average_every_position_in_strict(route, n, seed, iou_thrs):
    gt, dets = make_set(seed=seed)
    ev, lines = run_pycocotools(gt, dets, "bbox", iou_thrs=iou_thrs)
    assert_reference(route(gt, dets, "strict", n, **settings_kwargs(iou_thrs, None)), ev, lines)


# ---- settings without a line's selector

MISSING = [
    # (iou thresholds, area ranges, lines without data in both modes)
    pytest.param((0.6, 0.7), None, {1, 2}, id="no-0.5-no-0.75"),
    pytest.param((0.5, 0.6), None, {2}, id="no-0.75"),
    pytest.param(None, [("all", 0.0, INF)], {3, 4, 5, 9, 10, 11}, id="one-area-range-open-top"),
    pytest.param(None, [("all", 0.0, 1e10), ("small", 0.0, 1024.0)], {4, 5, 10, 11}, id="two-area-ranges"),
    pytest.param((0.6, 0.7), [("all", 0.0, 1e10)], {1, 2, 3, 4, 5, 9, 10, 11}, id="both"),
    pytest.param(None, [("all", 0.0, INF), ("small", 0.0, 1024.0), ("medium", 1024.0, 9216.0),
                        ("large", 9216.0, INF)], set(), id="open-top-bounds"),
]


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route", SETTINGS_ROUTES)
@pytest.mark.parametrize("iou_thrs,areas,missing", MISSING)
def test_lines_without_their_selector_print_minus_one(route, n, iou_thrs, areas, missing):
    gt, dets = make_set(seed=3)
    ev, lines = run_pycocotools(gt, dets, "bbox", iou_thrs=iou_thrs, area_rng=areas)
    kw = settings_kwargs(iou_thrs, areas)
    assert_reference(route(gt, dets, "strict", n, **kw), ev, lines)
    # Corrected: the same lines are -1 (no data for them), the others hold values.
    corrected = route(gt, dets, "corrected", n, **kw).stats
    assert {i for i, v in enumerate(corrected) if v == -1.0} == missing


# ---- area ranges found by their labels

# (area ranges, lines without data in both modes). pycocotools finds each
# line's range by its label, wherever it sits, and prints -1 where none has it.
BY_LABEL = [
    pytest.param([("all", 0.0, 1e10), ("small", 0.0, 1024.0), ("large", 9216.0, 1e10)], {4, 10}, id="no-medium"),
    pytest.param([("all", 0.0, 1e10), ("large", 9216.0, 1e10), ("medium", 1024.0, 9216.0), ("small", 0.0, 1024.0)],
                 set(), id="reversed"),
    pytest.param([("tiny", 0.0, 32.0 ** 2), ("all", 0.0, 1e10)], {3, 4, 5, 9, 10, 11}, id="own-label-first"),
    pytest.param([("all", 0.0, 1e10), ("medium", 1024.0, 9216.0), ("large", 9216.0, 1e10)], {3, 9},
                 id="keypoints-ranges"),
    pytest.param([("large", 9216.0, 1e10), ("medium", 1024.0, 9216.0)], {0, 1, 2, 3, 6, 7, 8, 9}, id="no-all"),
]


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route", SETTINGS_ROUTES)
@pytest.mark.parametrize("areas,missing", BY_LABEL)
def test_detection_lines_find_their_area_range_by_label(route, n, areas, missing):
    gt, dets = make_set(seed=3)
    ev, lines = run_pycocotools(gt, dets, "bbox", area_rng=areas)
    kw = settings_kwargs(None, areas)
    assert_reference(route(gt, dets, "strict", n, **kw), ev, lines)
    corrected = route(gt, dets, "corrected", n, **kw)
    assert {i for i, v in enumerate(corrected.stats) if v == -1.0} == missing
    # Each line holds the figure of the range its label names: the same as
    # with the ranges in their usual places.
    usual = [r for label in ("all", "small", "medium", "large") for r in areas if r[0] == label]
    if len(usual) == 4:
        assert corrected.stats == route(gt, dets, "corrected", n, **settings_kwargs(None, usual)).stats


def keypoints_grid_summary(gt, dets, parity, n, **kw):
    return core.evaluate_keypoints_grid(to_bytes(gt), to_bytes(dets), parity, 20, True, {}, num_threads=n,
                                        **kw).accumulate([20]).summarize(plan="keypoints")


def keypoints_partitioned_summary(gt, dets, parity, n, **kw):
    rows = [{"key": im["id"], "camera": "front" if j % 3 else "rear"} for j, im in enumerate(gt["images"])]
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": rows}
    return core.evaluate_keypoints_partitioned(to_bytes(gt), to_bytes(dets), parity, 20, True, {}, manifest,
                                               num_threads=n, **kw).overall


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route", [keypoints_grid_summary, keypoints_partitioned_summary])
@pytest.mark.parametrize("areas,missing", [
    pytest.param(COCO_AREAS, set(), id="four-ranges"),
    pytest.param([("all", 0.0, 1e10), ("large", 9216.0, 1e10)], {3, 8}, id="no-medium"),
])
def test_keypoints_lines_find_their_area_range_by_label(route, n, areas, missing):
    gt, dets = make_set(seed=4, kind="keypoints")
    ev, lines = run_pycocotools(gt, dets, "keypoints", (20,), area_rng=areas)
    kw = settings_kwargs(None, areas)
    assert_reference(route(gt, dets, "strict", n, **kw), ev, lines)
    corrected = route(gt, dets, "corrected", n, **kw).stats
    assert {i for i, v in enumerate(corrected) if v == -1.0} == missing


@pytest.mark.parametrize("parity", ["strict", "corrected"])
def test_plans_read_the_ranges_of_another_kind_by_label(parity):
    # The keypoints plan over a box accumulation reads its medium and large
    # ranges (positions 2 and 3); the detection plan over a keypoints one has
    # no small range.
    gt, dets = make_set(seed=3)
    acc = core.evaluate_bbox_grid(to_bytes(gt), to_bytes(dets), parity, 100, True).accumulate([20, 20, 20])
    kp, det = acc.summarize(plan="keypoints"), acc.summarize()
    assert [kp.stats[i] for i in (3, 4, 5, 8, 9)] == [det.stats[i] for i in (4, 5, 8, 10, 11)]
    assert -1.0 not in kp.stats
    kgt, kdets = make_set(seed=4, kind="keypoints")
    kacc = core.evaluate_keypoints_grid(to_bytes(kgt), to_bytes(kdets), parity, 20, True, {}).accumulate([1, 10, 20])
    d, k = kacc.summarize(), kacc.summarize(plan="keypoints")
    assert d.stats[3] == -1.0 and d.stats[9] == -1.0
    assert d.pretty_lines()[3].startswith(" Average Precision  (AP) @[ IoU=0.50:0.95 | area= small | maxDets= 20 ]")
    if parity == "corrected":
        assert [d.stats[i] for i in (0, 4, 5, 8, 10, 11)] == [k.stats[i] for i in (0, 3, 4, 5, 8, 9)]


def test_open_top_equals_the_default_areas():
    gt, dets = make_set(seed=3)
    open_top = [(label, lo, INF if hi == 1e10 else hi) for label, lo, hi in COCO_AREAS]
    want = core.evaluate_bbox_summary(to_bytes(gt), to_bytes(dets), "strict", [1, 10, 100], True).stats
    assert settings_grid_bytes(gt, dets, "strict", 1, **settings_kwargs(None, open_top)).stats == want
    b = core.Breakdown.from_ranges("area", open_top)
    assert b.buckets[0] == ("all", 0.0, INF)
    with pytest.raises(ValueError, match=r"^Breakdown.from_ranges: bucket\[1\] hi must be a number, got NaN$"):
        core.Breakdown.from_ranges("area", [("all", 0.0, INF), ("x", 0.0, float("nan"))])


# ---- a ladder too short for the 12-line summary

@pytest.mark.parametrize("route", LADDER_ROUTES)
@pytest.mark.parametrize("parity", ["strict", "corrected"])
@pytest.mark.parametrize("ladder", [(100,), (300,), (10, 100)])
def test_short_ladder_is_refused_with_what_to_pass(route, parity, ladder):
    gt, dets = make_set(seed=0)
    with pytest.raises(IndexError):
        run_pycocotools(gt, dets, "bbox", ladder)  # the reference fails too
    with pytest.raises(ValueError) as e:
        route(gt, dets, "bbox", parity, ladder, 8)
    msg = str(e.value)
    assert msg.startswith("invalid config: max_dets index ")
    assert msg.endswith(f"is out of range for a ladder of length {len(ladder)}; the 12-line summary reads three "
                        "caps: pass three, such as max_dets=[1, 10, 100], or summarize a single cap such as [300] "
                        "with Accumulated.summarize_lvis")


# ---- LVIS lines

@pytest.fixture(scope="module")
def lvis_api():
    return lvis_module()


def lvis_set(seed):
    """A small federated set: three categories, one per frequency group."""
    gt, dets = make_set(seed=seed)
    freq = {1: "r", 2: "c", 5: "f"}
    cats = [dict(id=c["id"], name=c["name"], frequency=freq[c["id"]], image_count=1, instance_count=1,
                 synset=f"{c['name']}.n.01") for c in gt["categories"]]
    images = [dict(im, neg_category_ids=[], not_exhaustive_category_ids=[]) for im in gt["images"]]
    anns = [{k: v for k, v in a.items() if k not in ("iscrowd", "ignore")} for a in gt["annotations"]
            if not a.get("iscrowd") and not a.get("ignore")]
    present = {(a["image_id"], a["category_id"]) for a in anns}
    dets = [d for d in dets if (d["image_id"], d["category_id"]) in present]
    return dict(images=images, annotations=anns, categories=cats), dets


def run_lvis(lvis_api, gt, dets, iou_thrs=None, areas=None):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(gt, f)
        path = f.name
    try:
        with contextlib.redirect_stdout(io.StringIO()) as out:
            g = lvis_api.LVIS(path)
            ev = lvis_api.LVISEval(g, lvis_api.LVISResults(g, copy.deepcopy(dets), max_dets=300), "bbox")
            set_thresholds_and_areas(ev.params, iou_thrs, areas, ("iou_thrs", "area_rng", "area_rng_lbl"))
            ev.run()
            ev.print_results()
    finally:
        os.unlink(path)
    lines = [line for line in out.getvalue().splitlines() if line.startswith(" Average")]
    return [float(v) for v in ev.results.values()], lines


# summarize_lvis takes only grids evaluated against the federated dataset
# handle: the detections as bytes and as dicts.
def lvis_grid_bytes(gt, dets, ds, parity, n, **kw):
    return core.evaluate_bbox_grid_with_dataset(ds, to_bytes(dets), parity, 300, True, num_threads=n, **kw)


def lvis_grid_dicts(gt, dets, ds, parity, n, **kw):
    return core.evaluate_bbox_grid_with_dataset(ds, copy.deepcopy(dets), parity, 300, True, num_threads=n, **kw)


LVIS_ROUTES = [pytest.param(f, id=f.__name__.removeprefix("lvis_")) for f in
               (lvis_grid_bytes, lvis_grid_dicts)]


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route", LVIS_ROUTES)
def test_lvis_lines_name_their_area_and_categories(lvis_api, route, n):
    gt, dets = lvis_set(seed=2)
    ds = core.CocoDataset.from_lvis_json(to_bytes(gt))
    want, lines = run_lvis(lvis_api, gt, dets)
    s = route(gt, dets, ds, "strict", n).accumulate([300]).summarize_lvis(ds)
    assert s.stats == want
    assert s.pretty_lines() == lines
    assert len(set(line.rsplit(" = ", 1)[0] for line in lines)) == 13


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route", LVIS_ROUTES)
@pytest.mark.parametrize("seed,iou_thrs,areas", [
    pytest.param(2, (0.5, 0.5, 0.75), None, id="repeated-threshold"),
    pytest.param(0, (0.5, 0.5, 0.5, 0.75), None, id="threshold-three-times"),
    pytest.param(2, (0.6, 0.7), None, id="no-0.5-no-0.75"),
    pytest.param(2, None, [("all", 0.0, INF)], id="one-area-range-open-top"),
    pytest.param(2, None, [("all", 0.0, 1e10), ("large", 9216.0, 1e10), ("medium", 1024.0, 9216.0),
                           ("small", 0.0, 1024.0)], id="areas-reversed"),
    pytest.param(2, None, [("all", 0.0, 1e10), ("small", 0.0, 1024.0), ("large", 9216.0, 1e10)], id="no-medium"),
])
def test_lvis_settings_follow_the_lvis_api(lvis_api, route, n, seed, iou_thrs, areas):
    gt, dets = lvis_set(seed=seed)
    ds = core.CocoDataset.from_lvis_json(to_bytes(gt))
    want, lines = run_lvis(lvis_api, gt, dets, iou_thrs, areas)
    g = route(gt, dets, ds, "strict", n, **settings_kwargs(iou_thrs, areas))
    s = g.accumulate([300]).summarize_lvis(ds)
    assert s.stats == want
    assert s.pretty_lines() == lines

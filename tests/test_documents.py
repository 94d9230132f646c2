"""The user documents say what a user trips on without them: each statement
is looked for in the words the user needs, and the refusals strict keeps are
checked to be refusals as well as listed."""
import json
import math
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

import tolmark._core as core

ROOT = Path(__file__).resolve().parent.parent


def words(path):
    # Line breaks and runs of spaces fall where the text was wrapped.
    return re.sub(r"\s+", " ", (ROOT / path).read_text())


def section(path, title):
    text = (ROOT / path).read_text()
    start = text.index(f"## {title}\n")
    end = text.find("\n## ", start + 1)
    return re.sub(r"\s+", " ", text[start:] if end < 0 else text[start:end])


def gt_json(ann=None, images=None):
    a = {"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 5, 5], "area": 25, "iscrowd": 0}
    a.update(ann or {})
    return json.dumps({"images": images or [{"id": 1, "width": 10, "height": 10}],
                       "annotations": [a], "categories": [{"id": 1, "name": "a"}]}).encode()


DT = [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 5, 5], "score": 0.9}]


def bbox(gt, dt=DT, **kw):
    return core.evaluate_bbox_summary(gt, dt, "strict", [1, 10, 100], True, **kw)


def panoptic_twice_declared():
    segments = json.dumps({"1": [{"id": 5, "category_id": 1}, {"id": 5, "category_id": 1}]}).encode()
    core.PanopticDataset.from_arrays({1: np.full((4, 4), 5, np.uint32)}, segments,
                                     json.dumps([{"id": 1, "isthing": 1}]).encode())


# (the words the list gives, a strict call on such a file)
REFUSALS = [
    ("`iscrowd` other than 0 or 1", lambda: bbox(gt_json(ann={"iscrowd": 2}))),
    ("A polygon of odd length", lambda: core.evaluate_segm_summary(
        gt_json(ann={"segmentation": [[0, 0, 5, 0, 5]]}), [{**DT[0], "segmentation": [[0, 0, 5, 0, 5, 5]]}],
        "strict", [1, 10, 100], True)),
    ("Repeated area labels", lambda: bbox(gt_json(), area_ranges=core.Breakdown.from_ranges(
        "area", [("all", 0, 1e10), ("all", 0, 100)]))),
    ("an area range with lo > hi", lambda: bbox(gt_json(), area_ranges=core.Breakdown.from_ranges(
        "area", [("all", 0, 1e10), ("x", 100, 10)]))),
    ("String ids", lambda: bbox(gt_json(images=[{"id": "1", "width": 10, "height": 10}]))),
    ("Non-integral ids in an (N, 7) array", lambda: bbox(gt_json(), np.array([[1.5, 0, 0, 5, 5, 0.9, 1]]))),
    ("Duplicate JSON keys", lambda: bbox(gt_json(), json.dumps(DT).encode().replace(b'"score"', b'"score": 1, "score"'))),
    ("Duplicate panoptic segment ids", panoptic_twice_declared),
    ("Ids beyond the 64-bit range", lambda: bbox(gt_json(ann={"id": 2**64}))),
    ("Images without `width` or `height`", lambda: bbox(gt_json(images=[{"id": 1, "width": 10}]))),
    ("A UTF-8 byte-order mark", lambda: bbox(b"\xef\xbb\xbf" + gt_json())),
]


@pytest.mark.parametrize("listed,call", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_what_strict_still_refuses_is_listed_and_refused(listed, call):
    assert listed in section("docs/comparing.md", "What strict still refuses")
    with pytest.raises(ValueError):
        call()


README_WORDS = [
    "`eval_imgs()` is `COCOeval.evalImgs` with `retain_meta=True`",
    "an `__unassigned__` row: the images no manifest row names",
    "`examples/distributed.py` runs it over `torch.distributed` (it needs torch: `.venv/bin/pip install torch`)",
    "`rles`, a list of RLE dicts (bytes counts) or of 2-D bool/uint8 masks",
    "not C-contiguous or not in native byte order",
    "`n_classes` | semantic: the class count, at most 8192",
    "a class listed twice weighs twice; ids at or above `n_classes` are left out of both, and a repeated group"
    " label keeps the later group",
    "ids not in the categories are left out of the numbers (`per_group()`'s `member_category_ids` lists them),"
    " and a repeated label keeps the later group",
    "Boxes are `[x, y, w, h]`",
    "`xyxy` boxes (torchmetrics' default) give an AP near 0 with no warning",
    "optional `boxes`, which make strict take box areas (`loadRes`'s rule) and can move the area-range APs",
    "with `use_cats=True` (LVIS summaries need it)",
]


@pytest.mark.parametrize("said", README_WORDS)
def test_readme_says(said):
    assert said in words("README.md")


ANALYSIS_WORDS = [
    "`olrp_loc` is the mean of (1 − IoU)/(1 − `tp_threshold`) over the true positives",
    "twice the plain mean of 1 − IoU",
    "the largest of them is its `tau`",
    "`olrp_fp` 0.0 when none of its false positives scores at or above the chosen threshold",
    "the means are 0.0, and `n_empty_classes`",
    "best detections across classes; `baseline_map` keeps them per class",
    "decide true positives by box IoU",
    "`use_cats=False` show category −1",
]


@pytest.mark.parametrize("said", ANALYSIS_WORDS)
def test_comparing_states_the_analyses_definitions(said):
    assert said in section("docs/comparing.md", "The analyses' definitions")


def test_pycocotools_takes_images_without_a_size_for_bbox_only():
    pytest.importorskip("pycocotools")
    from eval_sets import run_pycocotools
    sizeless = json.loads(gt_json(ann={"segmentation": [[0, 0, 5, 0, 5, 5, 0, 5]]}, images=[{"id": 1}]))
    assert run_pycocotools(sizeless, DT, "bbox")[0].stats[0] > 0.99
    with pytest.raises(KeyError):
        run_pycocotools(sizeless, [dict(DT[0], segmentation=[[0, 0, 5, 0, 5, 5, 0, 5]])], "segm")
    for missing in ({"id": 1}, {"id": 1, "height": 10}):
        with pytest.raises(ValueError, match="missing field `(width|height)`"):
            bbox(gt_json(images=[missing]))


# ---------------------------------------------------------------------------
# The detection columns, as the README gives them, on the repository's sample.

SAMPLE = ROOT / "examples" / "sample"


def sample_columns(kind, with_boxes=True):
    gt = (SAMPLE / "instances.json").read_bytes()
    dets = json.loads((SAMPLE / f"{kind}_results.json").read_bytes())
    out = []
    for i in sorted({d["image_id"] for d in dets}):
        mine = [d for d in dets if d["image_id"] == i]
        c = {"image_id": i, "scores": np.array([d["score"] for d in mine]),
             "labels": np.array([d["category_id"] for d in mine])}
        if with_boxes:
            c["boxes"] = np.array([d["bbox"] for d in mine]).reshape(-1, 4)
        if kind == "segm":
            c["rles"] = [dict(d["segmentation"], counts=d["segmentation"]["counts"].encode()) for d in mine]
        out.append(c)
    return gt, dets, out


def test_the_readme_conversion_from_xyxy_gives_the_xywh_result():
    gt, _, columns = sample_columns("bbox")
    want = core.evaluate_bbox_summary(gt, columns, "strict", [1, 10, 100], True).stats
    conversion = re.search(r"convert with `(boxes = [^`]+)`", words("README.md")).group(1)
    as_xyxy = [dict(c, boxes=np.c_[c["boxes"][:, :2], c["boxes"][:, :2] + c["boxes"][:, 2:]]) for c in columns]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # Read as [x, y, w, h], without a word: the fault the README warns of.
        assert core.evaluate_bbox_summary(gt, as_xyxy, "strict", [1, 10, 100], True).stats[0] < 0.05 < want[0]
    converted = []
    for c in as_xyxy:
        scope = {"np": np, "xyxy": c["boxes"]}
        exec(conversion, scope)
        converted.append(dict(c, boxes=scope["boxes"]))
    assert core.evaluate_bbox_summary(gt, converted, "strict", [1, 10, 100], True).stats == want


def test_boxes_in_mask_columns_make_strict_take_box_areas_as_loadres_does():
    pytest.importorskip("pycocotools")
    from eval_sets import run_pycocotools
    gt, dets, with_boxes = sample_columns("segm")
    _, _, without = sample_columns("segm", with_boxes=False)
    ours = [core.evaluate_segm_summary(gt, c, "strict", [1, 10, 100], True).stats for c in (with_boxes, without)]
    theirs = [list(run_pycocotools(json.loads(gt), d, "segm")[0].stats)
              for d in (dets, [{k: v for k, v in d.items() if k != "bbox"} for d in dets])]
    assert ours == theirs
    assert ours[0][:3] == ours[1][:3] and ours[0] != ours[1]  # the area-range lines move


# ---------------------------------------------------------------------------
# Docstrings say what a call does at its edges, and the call does it.

def calibration_store(scores):
    return core.EvalCells.from_python_cells({
        "n_categories": 1, "n_area_ranges": 1, "n_images": 1, "iou_thresholds": [0.5], "parity_mode": "strict",
        "cells": [{"dt_scores": scores, "dt_matched": [[True] * len(scores)], "dt_ignore": [[False] * len(scores)]}]})


def test_calibrate_says_when_clopper_pearson_is_refused_and_equal_scores_give_no_bin():
    doc = re.sub(r"\s+", " ", core.EvalCells.calibrate.__doc__)
    assert "'clopper_pearson', which is not implemented yet and is refused (InvalidConfigError) once a bin holds a " \
           "detection" in doc
    assert "Kept scores all equal (a single detection included) give quantile bins one edge and no bin: " \
           "n_detections 0, ece and mce NaN, as when no score is kept (equal-width bins: when every kept score is 1)" \
           in doc

    def calibrate(scores, binning, confidence="wilson", min_score=0.0):
        return calibration_store(scores).calibrate(0, 5, binning, min_score, confidence, False, "macro")[:4]

    def empty(result):
        ece, mce, n, bins = result
        return math.isnan(ece) and math.isnan(mce) and (n, bins) == (0, 0)

    for scores, binning in [([0.5], "quantile"), ([0.4, 0.4, 0.4], "quantile"), ([1.0, 1.0], "equal_width"),
                            ([0.3, 0.7], "quantile")]:
        if len(set(scores)) == 1:
            assert empty(calibrate(scores, binning)), (scores, binning)
            assert empty(calibrate(scores, binning, "clopper_pearson")), (scores, binning)
        else:
            assert calibrate(scores, binning)[2] == 2
    # Below 1, equal scores fill an equal-width bin, and Clopper-Pearson is refused there.
    assert calibrate([0.4, 0.4, 0.4], "equal_width")[2:] == (3, 5)
    with pytest.raises(core.InvalidConfigError, match="Clopper-Pearson CI not yet implemented; use Wilson"):
        calibrate([0.4, 0.4, 0.4], "equal_width", "clopper_pearson")
    with pytest.raises(core.InvalidConfigError, match="Clopper-Pearson"):
        calibrate([0.3, 0.7], "quantile", "clopper_pearson")
    # No score kept, no bin filled: Clopper-Pearson gives the empty result as Wilson does.
    assert empty(calibrate([0.3, 0.7], "equal_width", "clopper_pearson", min_score=0.8))


def test_merge_says_what_max_dets_none_means_for_keypoints():
    doc = re.sub(r"\s+", " ", core.merge_instance_partials.__doc__)
    assert "None merges blobs written with None: the cap is the writer's 100 and the summary reads [1, 10, 100], " \
           "or [20] for keypoints. So keypoints blobs written at the default refuse max_dets=[20] (a cap of 20, not " \
           "their 100), and blobs written with max_dets=[20] merge with [20]." in doc
    assert "(None: 100, for keypoints too)" in re.sub(r"\s+", " ", core.evaluate_instance_to_partial.__doc__)
    gt = (SAMPLE / "person_keypoints.json").read_bytes()
    dets = json.loads((SAMPLE / "keypoints_results.json").read_bytes())
    want = core.evaluate_keypoints_summary(gt, dets, "strict", [20], True, {}).stats

    def merged(written, read):
        blob = core.evaluate_instance_to_partial(gt, dets, "keypoints", 0, parity_mode="strict", max_dets=written)
        return core.merge_instance_partials(gt, [blob], "keypoints", parity_mode="strict", max_dets=read).stats

    assert merged(None, None) == want == merged([20], [20])
    with pytest.raises(core.PartialParamsMismatch, match="written with max_dets up to 100, this merge has max_dets "
                                                         "up to 20"):
        merged(None, [20])
    with pytest.raises(core.PartialParamsMismatch, match="written with max_dets up to 20, this merge has max_dets "
                                                         "up to 100"):
        merged([20], None)


def test_panoptic_group_members_list_unknown_ids_the_numbers_leave_out():
    said = "ids not in the categories are left out of the numbers, though a group's `member_category_ids` lists them"
    assert said in re.sub(r"\s+", " ", core.evaluate_panoptic.__doc__)
    assert core.GroupPanopticStats.member_category_ids.__doc__.replace("\n", " ") == (
        "A new list of the group's ids as given, ascending, without repeats: ids not in the categories are listed "
        "too, though its numbers leave them out.")
    maps = {1: np.array([[1, 1], [2, 2]], np.uint32)}
    segments = json.dumps({"1": [{"id": 1, "category_id": 1, "area": 2}, {"id": 2, "category_id": 2, "area": 2}]})
    categories = json.dumps([{"id": 1, "isthing": 1}, {"id": 2, "isthing": 0}]).encode()
    gt = core.PanopticDataset.from_arrays(maps, segments.encode(), categories)
    dt = core.PanopticPredictions.from_arrays(maps, segments.encode())
    groups = core.evaluate_panoptic(gt, dt, "strict", class_grouping=[("g", [2, 99, 1, 2]), ("h", [99])]).per_group()
    assert (groups["g"].member_category_ids, groups["g"].n, groups["g"].pq) == ([1, 2, 99], 2, 1.0)
    assert (groups["h"].member_category_ids, groups["h"].n) == ([99], 0)


LVIS_POOLED = ("invalid config: summarize_lvis: LVIS summaries need a grid evaluated with use_cats=True; this "
               "accumulation's grid was evaluated with use_cats=False, which pools the categories into one")


def one_category_lvis():
    gt = json.loads(gt_json(ann={"segmentation": [[0, 0, 5, 0, 5, 5, 0, 5]]}))
    gt["categories"] = [dict(gt["categories"][0], frequency="f", image_count=1, instance_count=1)]
    gt["images"] = [dict(gt["images"][0], neg_category_ids=[], not_exhaustive_category_ids=[])]
    return json.dumps(gt).encode()


@pytest.mark.parametrize("kind", ["bbox", "segm"])
@pytest.mark.parametrize("source", ["sample", "one-category"])
def test_lvis_summaries_of_a_pooled_grid_say_they_need_use_cats(kind, source):
    assert "LVIS summaries need a grid evaluated with use_cats=True" in \
        re.sub(r"\s+", " ", core.Accumulated.summarize_lvis.__doc__)
    assert "LVIS summaries need a grid evaluated with `use_cats=True`" in section("docs/comparing.md", "LVIS API")
    if source == "sample":
        lvis = core.CocoDataset.from_lvis_json((SAMPLE / "lvis.json").read_bytes())
        dt = (SAMPLE / f"{kind}_results.json").read_bytes()
    else:
        # One category: K is 1 either way, so only the use_cats flag tells.
        lvis = core.CocoDataset.from_lvis_json(one_category_lvis())
        dt = [dict(DT[0], segmentation=[[0, 0, 5, 0, 5, 5, 0, 5]])]
    grid = getattr(core, f"evaluate_{kind}_grid_with_dataset")
    assert len(grid(lvis, dt, "strict", 300, True).accumulate([300]).summarize_lvis(lvis).stats) == 13
    for parity in ("strict", "corrected"):
        with pytest.raises(core.InvalidConfigError) as e:
            grid(lvis, dt, parity, 300, False).accumulate([300]).summarize_lvis(lvis)
        assert str(e.value) == LVIS_POOLED


# ---------------------------------------------------------------------------
# What the README says an interrupted submit leaves, the counters it names and
# the module it describes (the interrupt itself: tests/test_interrupt.py).

def test_readme_says_what_the_module_is_and_what_an_interrupted_submit_leaves():
    said = words("README.md")
    assert "drop-in" not in said and "no `COCO` or `COCOeval` class: calls are rewritten" in said
    assert not hasattr(core, "COCO") and not hasattr(core, "COCOeval")
    assert "a Ctrl-C landing as it queues is raised as it returns, the batch queued (resubmitted, it is refused " \
           "as a repeat): `queue_depth` counts it, then `images_seen`, `detections_seen` (`n_images`) once applied" \
           in said
    assert "queues nothing." not in said.split("A `submit` stopped before queueing its batch")[0]
    for cls, names in [(core.BackgroundEvaluator, ("queue_depth", "images_seen", "detections_seen")),
                       (core.BackgroundPanopticEvaluator, ("queue_depth", "n_images")),
                       (core.BackgroundSemanticEvaluator, ("queue_depth", "n_images"))]:
        for name in names:
            assert isinstance(getattr(cls, name), type(core.BackgroundEvaluator.queue_depth)), (cls, name)
        doc = re.sub(r"\s+", " ", cls.submit.__doc__)
        assert "Ctrl-C before the batch is queued queues nothing. One that lands as it is queued is raised as " \
               f"the call returns, with the batch queued: `queue_depth` counts it, then `{names[1]}`" in doc, doc


def test_readme_says_summaries_against_an_lvis_handle_lack_the_cross_category_cap():
    said = section("README.md", "Quick starts")
    assert "`evaluate_*_summary_with_dataset` and the background evaluators given the handle apply the " \
           "federated rules but not LVIS's per-image cap across categories, and warn" in said
    for kind in ("bbox", "segm", "boundary", "keypoints"):
        assert callable(getattr(core, f"evaluate_{kind}_summary_with_dataset"))
    assert callable(core.Accumulated.summarize_lvis)


# ---------------------------------------------------------------------------
# The analyses' refusals: listed with their reason, in the docstrings, and
# refused as listed.

def lrp_grid(grid, tp=0.5):
    return lambda: core.optimal_lrp_bbox(gt_json(), json.dumps(DT).encode(), "strict", tp, grid, 100, True)


ANALYSIS_REFUSALS = [
    # (the words of docs/comparing.md, the docstring and its words, the call, the message)
    ("`t_f` outside [0, 1] (`error_decomposition_*`", core.error_decomposition_bbox,
     "`t_f` outside [0, 1] and `t_b` outside (0, 1], NaN included",
     lambda: core.error_decomposition_bbox(gt_json(), json.dumps(DT).encode(), "strict", 1.5, 0.1, 100, True),
     "t_f must be a finite float in [0, 1], got 1.5"),
    ("`t_b` outside (0, 1] (`error_decomposition_*`)", core.error_decomposition_segm,
     "`t_b` of 0 or less makes a detection that overlaps nothing a localisation error",
     lambda: core.error_decomposition_bbox(gt_json(), json.dumps(DT).encode(), "strict", 0.5, 0.0, 100, True),
     "t_b must be a finite float in (0, 1], got 0"),
    ("`fp_iou_histogram_*`), `iou_threshold`", core.fp_iou_histogram_bbox,
     "A `t_f` outside [0, 1], NaN included, is refused (InvalidConfigError)",
     lambda: core.fp_iou_histogram_bbox(gt_json(), json.dumps(DT).encode(), "strict", math.nan, 100, True),
     "t_f must be a finite float in [0, 1], got NaN"),
    ("outside [0, 1] (`confusion_matrix_*`)", core.confusion_matrix_bbox,
     "An `iou_threshold` outside [0, 1], NaN included, is refused (InvalidConfigError)",
     lambda: core.confusion_matrix_bbox(gt_json(), json.dumps(DT).encode(), "strict", -0.1, 100, True),
     "iou_threshold must be a finite float in [0, 1], got -0.1"),
    ("`tp_threshold` outside [0, 1] (`optimal_lrp_*`, `evaluate_*_partitioned_lrp`)", core.optimal_lrp_bbox,
     "a `tp_threshold` outside [0, 1] or NaN", lrp_grid([0.5], tp=1.5),
     "lrp: tp_threshold must lie in [0.0, 1.0]; got 1.5"),
    ("A `tau_grid` that is empty, not ascending or not finite", core.evaluate_bbox_partitioned_lrp,
     "a `tau_grid` that is empty, not ascending or not finite", lrp_grid([0.6, 0.2]),
     "lrp: tau_grid must be ascending and finite"),
    ("after a lower threshold a higher one would count detections below it", core.optimal_lrp_keypoints,
     "after a lower threshold a higher one would count detections below it", lrp_grid([]),
     "lrp: tau_grid must contain at least one value"),
    ("A NaN `min_score` (`calibrate`)", core.EvalCells.calibrate, "A NaN `min_score` is refused (InvalidConfigError)",
     lambda: calibration_store([0.3, 0.7]).calibrate(0, 5, "equal_width", math.nan, "wilson", False, "macro"),
     "min_score must be a number, got NaN"),
]


@pytest.mark.parametrize("listed, fn, doc_words, call, message", ANALYSIS_REFUSALS,
                         ids=[r[4] for r in ANALYSIS_REFUSALS])
def test_analysis_refusals_are_listed_documented_and_refused(listed, fn, doc_words, call, message):
    assert listed in section("docs/comparing.md", "The analyses' refusals")
    assert doc_words in re.sub(r"\s+", " ", fn.__doc__)
    with pytest.raises(core.InvalidConfigError) as e:
        call()
    assert message in str(e.value)


# ---------------------------------------------------------------------------
# Keypoints LRP under F11: the pooled detections are false positives, not
# left out.

def test_strict_keypoints_lrp_without_categories_counts_every_detection_a_false_positive():
    said = section("docs/comparing.md", "pycocotools")
    assert "Strict keypoints LRP counts them as false positives too" in said
    assert "so the report's `loc` and `fp` read 0.0 though no detection was left out" in said
    gt = (SAMPLE / "person_keypoints.json").read_bytes()
    dets = json.loads((SAMPLE / "keypoints_results.json").read_bytes())

    def lrp(records, parity="strict", use_cats=False):
        return core.optimal_lrp_keypoints(gt, json.dumps(records).encode(), parity, 0.5, core.lrp_default_tau_grid(),
                                          20, use_cats, {})

    pooled = lrp(dets)
    assert pooled["per_class"] == [{"category_id": -1, "olrp": 1.0, "olrp_loc": None, "olrp_fp": 0.0,
                                    "olrp_fn": 1.0, "tau": None}]
    assert (pooled["olrp"], pooled["loc"], pooled["fp"], pooled["fn"]) == (1.0, 0.0, 0.0, 1.0)
    # Scored 1.0, the false positives reach the grid's top: olrp_fp is
    # undefined, which a detection left out could not make it.
    top = lrp([dict(d, score=1.0) for d in dets])
    assert top["per_class"][0]["olrp_fp"] is None and top["fp"] == 0.0
    # Corrected matches across categories, as with use_cats=True.
    assert lrp(dets, "corrected")["olrp"] == lrp(dets, use_cats=True)["olrp"] < 1.0


# ---------------------------------------------------------------------------
# Calibration beside torchmetrics: the same numbers on the same bins, except
# where a score of 1.0 gets a bin of its own there.

def test_calibration_differs_from_torchmetrics_where_a_score_is_one():
    said = section("docs/comparing.md", "torchmetrics and the usual ECE (calibration)")
    assert "`BinaryCalibrationError` gives it a bin of its own" in said
    assert "the MCE differed by up to 0.88 and the ECE by up to 0.22" in said
    torch = pytest.importorskip("torch")
    tm = pytest.importorskip("torchmetrics.classification")

    def both(scores, matched, n_bins):
        ours = core.EvalCells.from_python_cells({
            "n_categories": 1, "n_area_ranges": 1, "n_images": 1, "iou_thresholds": [0.5], "parity_mode": "strict",
            "cells": [{"dt_scores": scores, "dt_matched": [matched], "dt_ignore": [[False] * len(scores)]}]})
        ece, mce = ours.calibrate(0, n_bins, "equal_width", 0.0, "wilson", False, "macro")[:2]
        s, y = torch.tensor(scores, dtype=torch.float64), torch.tensor([int(m) for m in matched])
        theirs = [float(tm.BinaryCalibrationError(n_bins=n_bins, norm=norm)(s, y)) for norm in ("l1", "max")]
        return (ece, mce), theirs

    # A lowest score of 0 makes the bins the same; none at 1.0: equal.
    rng = np.random.default_rng(7)
    for n_bins in (1, 4, 15):
        scores = [0.0] + rng.uniform(0.0, 0.999, 30).tolist()
        matched = (rng.random(31) < 0.5).tolist()
        ours, theirs = both(scores, matched, n_bins)
        assert ours == pytest.approx(theirs, abs=1e-15), n_bins
    # 1.0 shares the top bin here, [0.5, 1], and is alone in its own there.
    ours, theirs = both([0.0, 0.2, 0.6, 0.95, 1.0], [False, False, True, True, False], 2)
    assert ours == pytest.approx([0.04 + 0.6 * abs(2 / 3 - 0.85), abs(2 / 3 - 0.85)])
    assert theirs == pytest.approx([0.04 + 0.4 * 0.225 + 0.2, 1.0])

"""Error decomposition and false-positive overlaps against the references:
pycocotools for the baseline mean AP, tidecv (run as an oracle) for the
per-detection error labels and the sign of each fix's effect."""
import json
import os

import numpy as np
import pytest

import tolmark._core as core
from analysis_sets import make_error_set, to_bytes
from eval_sets import make_set, run_pycocotools

KEYS = ["cls", "loc", "both", "dupe", "bkg", "missed"]


@pytest.mark.parametrize(
    "seed,cap,parity",
    [
        pytest.param(0, 100, "strict", id="cap100-strict"),
        pytest.param(1, 10, "strict", id="cap10-strict"),
        pytest.param(2, 3, "corrected", id="cap3-corrected"),
    ],
)
def test_baseline_map_equals_pycocotools(seed, cap, parity):
    gt, dets = make_set(seed)
    out = core.error_decomposition_bbox(to_bytes(gt), to_bytes(dets), parity, 0.5, 0.1, cap, True)
    ev, _ = run_pycocotools(gt, dets, "bbox", max_dets=(1, 10, cap))
    # stats[0] at the cap: all areas, the last maxDets entry.
    p = ev.eval["precision"][:, :, :, 0, -1]
    ref = float(np.mean(p[p > -1])) if (p > -1).any() else -1.0
    assert list(out["delta"]) == KEYS
    assert list(out) == ["baseline_map", "delta", "delta_all_fp_removed", "config"]
    if parity == "strict":
        assert out["baseline_map"] == pytest.approx(ref, abs=1e-12)
    else:
        assert abs(out["baseline_map"] - ref) < 0.05


def _tidecv(tmp_path, gt, dets):
    tidecv = pytest.importorskip("tidecv")
    gp, dp = tmp_path / "gt.json", tmp_path / "dt.json"
    gp.write_text(json.dumps(gt))
    dp.write_text(json.dumps(dets))
    tide = tidecv.TIDE()
    tide.evaluate(tidecv.datasets.COCO(str(gp)), tidecv.datasets.COCOResult(str(dp)), mode=tidecv.TIDE.BOX,
                  name="run")
    return tide


TIDE_LABEL = {"ClassError": "cls", "BoxError": "loc", "OtherError": "both", "DuplicateError": "dupe",
              "BackgroundError": "bkg"}


def _label(same, cross, t_f=0.5, t_b=0.1):
    if same >= t_f:
        return "dupe"
    if cross >= t_f:
        return "cls"
    if same >= t_b and same >= cross:
        return "loc"
    if cross >= t_b:
        return "both"
    return "bkg"


@pytest.mark.parametrize("seed", [3, 4, 5])
def test_labels_and_delta_signs_agree_with_tidecv(tmp_path, seed):
    gt, dets = make_error_set(seed)
    g, d = to_bytes(gt), to_bytes(dets)
    tide = _tidecv(tmp_path, gt, dets)
    run = tide.runs["run"]

    # tidecv's false positives, keyed back to payload order by their record.
    key = {(x["image_id"], x["category_id"], x["score"], tuple(x["bbox"])): i for i, x in enumerate(dets)}
    theirs = {}
    for e in run.errors:
        name = type(e).__name__
        if name in TIDE_LABEL:
            p = e.pred
            theirs[key[(p["image"], p["class"], p["score"], tuple(p["bbox"]))]] = TIDE_LABEL[name]
    hist = core.fp_iou_histogram_bbox(g, d, "strict", 0.5, 100, True)
    ours = [_label(s, c) for s, c in zip(hist["iou_same"], hist["iou_cross"])]
    # Our arrays follow detection order; both sides must find the same false positives.
    assert hist["n_fps"] == len(theirs)
    assert ours == [theirs[i] for i in sorted(theirs)]
    assert hist["n_total_dts"] == len(dets)

    out = core.error_decomposition_bbox(g, d, "strict", 0.5, 0.1, 100, True)
    their_delta = tide.get_all_errors()["main"]["run"]
    names = {"cls": "Cls", "loc": "Loc", "both": "Both", "dupe": "Dupe", "bkg": "Bkg", "missed": "Miss"}
    for k in KEYS:
        assert np.sign(round(out["delta"][k], 12)) == np.sign(round(their_delta[names[k]], 10)), k
    fp = tide.get_all_errors()["special"]["run"]["FalsePos"]
    assert np.sign(out["delta_all_fp_removed"]) == np.sign(fp)


def test_no_errors_gives_six_zero_deltas():
    gt, dets = make_error_set(0, n_images=2)
    tight = [dict(d, id=i + 1) for i, d in enumerate(
        {"image_id": a["image_id"], "category_id": a["category_id"], "bbox": a["bbox"], "score": 0.9}
        for a in gt["annotations"])]
    out = core.error_decomposition_bbox(to_bytes(gt), to_bytes(tight), "strict", 0.5, 0.1, 100, True)
    assert out["delta"] == {k: 0.0 for k in KEYS}
    assert out["baseline_map"] == pytest.approx(1.0)
    hist = core.fp_iou_histogram_bbox(to_bytes(gt), to_bytes(tight), "strict", 0.5, 100, True)
    assert hist["n_fps"] == 0 and hist["n_total_dts"] == len(tight)
    assert hist["iou_same"].shape == (0,) and hist["iou_same"].dtype == np.float64


def test_histogram_shape_order_and_no_copy():
    gt, dets = make_error_set(7)
    g, d = to_bytes(gt), to_bytes(dets)
    h = core.fp_iou_histogram_bbox(g, d, "strict", 0.5, 100, True)
    assert list(h) == ["iou_same", "iou_cross", "kernel", "t_f", "n_total_dts", "n_fps"]
    assert len(h["iou_same"]) == len(h["iou_cross"]) == h["n_fps"] <= h["n_total_dts"]
    assert h["iou_same"].ndim == 1 and h["iou_same"].dtype == np.float64
    assert not h["iou_same"].flags.owndata  # a view of the moved buffer
    again = core.fp_iou_histogram_bbox(g, d, "strict", 0.5, 100, True)
    np.testing.assert_array_equal(h["iou_same"], again["iou_same"])
    np.testing.assert_array_equal(h["iou_cross"], again["iou_cross"])
    assert (h["kernel"], h["t_f"]) == ("bbox", 0.5)


def test_no_detections():
    gt, _ = make_error_set(1, n_images=2)
    h = core.fp_iou_histogram_bbox(to_bytes(gt), b"[]", "strict", 0.5, 100, True)
    assert (h["n_fps"], h["n_total_dts"], h["iou_cross"].shape) == (0, 0, (0,))


@pytest.mark.parametrize(
    "fn,extra,kernel",
    [
        pytest.param(core.error_decomposition_bbox, (), "bbox", id="bbox"),
        pytest.param(core.error_decomposition_segm, (), "segm", id="segm"),
        pytest.param(core.error_decomposition_boundary, (0.02,), "boundary", id="boundary"),
    ],
)
def test_decomposition_config_and_unordered_thresholds(fn, extra, kernel):
    # A background threshold above the foreground one is passed on as given.
    gt, dets = make_set(2, n_images=6, kind="segm")
    out = fn(to_bytes(gt), to_bytes(dets), "strict", 0.3, 0.9, 0, True, *extra)
    assert out["config"] == {"t_f": 0.3, "t_b": 0.9, "kernel": kernel}


def test_unknown_detection_category_is_an_invalid_annotation():
    gt, dets = make_error_set(1, n_images=2)
    dets[0]["category_id"] = 99
    for fn in (core.error_decomposition_bbox, core.fp_iou_histogram_bbox):
        args = (0.5, 0.1) if fn is core.error_decomposition_bbox else (0.5,)
        with pytest.raises(ValueError) as e:
            fn(to_bytes(gt), to_bytes(dets), "strict", *args, 100, True)
        assert type(e.value) is core.InvalidAnnotationError
        assert str(e.value).startswith("invalid annotation: DT id=1 on image 1 references category_id=99")


def _rect(b):
    x, y, w, h = b
    return [[x, y, x + w, y, x + w, y + h, x, y + h]]


def _crowd_fixture(inside=True):
    """A same-class crowd region, an ordinary object found exactly and, with
    `inside`, a detection wholly inside the crowd region (box IoU 1/9)."""
    anns = [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 60, 60], "area": 3600.0, "iscrowd": 1,
             "segmentation": _rect([0, 0, 60, 60])},
            {"id": 2, "image_id": 1, "category_id": 1, "bbox": [70, 70, 20, 20], "area": 400.0, "iscrowd": 0,
             "segmentation": _rect([70, 70, 20, 20])}]
    gt = {"images": [{"id": 1, "width": 100, "height": 100, "file_name": "1.jpg"}], "annotations": anns,
          "categories": [{"id": 1, "name": "a"}]}
    boxes = [([70, 70, 20, 20], 0.9)] + ([([10, 10, 20, 20], 0.8)] if inside else [])
    dets = [{"image_id": 1, "category_id": 1, "bbox": b, "score": s, "segmentation": _rect(b)} for b, s in boxes]
    return to_bytes(gt), to_bytes(dets)


ANALYSES = [
    pytest.param(core.fp_iou_histogram_bbox, core.error_decomposition_bbox, (), id="bbox"),
    pytest.param(core.fp_iou_histogram_segm, core.error_decomposition_segm, (), id="segm"),
    pytest.param(core.fp_iou_histogram_boundary, core.error_decomposition_boundary, (0.02,), id="boundary"),
]


@pytest.mark.parametrize("hist_fn, decomp_fn, extra", ANALYSES)
@pytest.mark.parametrize("use_cats", [True, False])
def test_a_detection_inside_a_same_class_crowd_region_is_no_false_positive(hist_fn, decomp_fn, extra, use_cats):
    # COCO ignores it at every threshold (the crowd overlap divides by the
    # detection's area); it is no "dupe" blamed on the crowd region (box
    # analysis: iou_same 1.0) and no "loc" (mask analyses).
    g, d = _crowd_fixture()
    h = hist_fn(g, d, "strict", 0.5, 100, use_cats, *extra)
    assert (h["n_fps"], h["n_total_dts"]) == (0, 2)
    # The AP deltas are those without that detection: it changes no AP.
    want = decomp_fn(*_crowd_fixture(inside=False), "strict", 0.5, 0.1, 100, use_cats, *extra)
    assert decomp_fn(g, d, "strict", 0.5, 0.1, 100, use_cats, *extra) == want
    assert want["baseline_map"] == pytest.approx(1.0)

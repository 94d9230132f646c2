"""Argument rules and error texts of the instance-evaluation functions and
result classes."""
import numpy as np
import pytest

import tolmark._core as core
from eval_sets import make_set, to_bytes

GT, DETS = make_set(seed=11, n_images=8)
GT_B, DT_B = to_bytes(GT), to_bytes(DETS)
KGT, KDETS = make_set(seed=11, n_images=8, kind="keypoints")
KGT_B, KDT_B = to_bytes(KGT), to_bytes(KDETS)


def notes(e):
    return getattr(e.value, "__notes__", [])


@pytest.mark.parametrize(
    "call, exc, text, note",
    [
        pytest.param(lambda: core.evaluate_bbox_summary(GT_B, DT_B, "Strict", [1, 10, 100], True), ValueError,
         "invalid parity_mode \"Strict\"; expected 'strict' or 'corrected'", None, id="evaluate_bbox_summary-invalid-parity-mode-strict-expected"),
        pytest.param(
            lambda: core.evaluate_bbox_summary(GT_B, DT_B, "bad", [], True), ValueError, "invalid parity_mode", None,
            id="evaluate_bbox_summary-invalid-parity-mode",
        ),
        pytest.param(lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict", [], True), ValueError,
         "max_dets must contain at least one entry", None, id="evaluate_bbox_summary"),
        pytest.param(
            lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict", "100", True), TypeError, "", "max_dets",
            id="evaluate_bbox_summary-max-dets",
        ),
        pytest.param(
            lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict", [1, -1], True), OverflowError, "", "max_dets",
            id="evaluate_bbox_summary-max-dets-2",
        ),
        pytest.param(
            lambda: core.evaluate_bbox_summary(bytearray(GT_B), DT_B, "strict", [1], True), TypeError, "", "gt_json",
            id="evaluate_bbox_summary-gt-json",
        ),
        pytest.param(
            lambda: core.evaluate_bbox_summary(GT_B.decode(), DT_B, "strict", [1], True), TypeError, "", "gt_json",
            id="evaluate_bbox_summary-gt-json-2",
        ),
        pytest.param(
            lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict", [1], 1), TypeError, "", "use_cats",
            id="evaluate_bbox_summary-use-cats",
        ),
        pytest.param(lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict", [1], True, num_threads=-1), OverflowError, "",
         "num_threads", id="evaluate_bbox_summary-num-threads"),
        pytest.param(
            lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict"), TypeError, "", None,
            id="evaluate_bbox_summary-2",
        ),
        pytest.param(lambda: core.evaluate_boundary_summary(b"not json", DT_B, "bad", [1], True, 0.0), ValueError,
         "dilation_ratio must be a positive finite float, got 0", None, id="evaluate_boundary_summary-dilation-ratio-must-be-a-positive"),
        pytest.param(lambda: core.evaluate_boundary_summary(GT_B, DT_B, "strict", [1], True, float("nan")), ValueError,
         "got NaN", None, id="evaluate_boundary_summary-got-nan"),
        pytest.param(lambda: core.evaluate_keypoints_summary(KGT_B, KDT_B, "strict", [20], True, None), TypeError, "",
         "sigmas", id="evaluate_keypoints_summary-sigmas"),
        pytest.param(lambda: core.evaluate_keypoints_summary(KGT_B, KDT_B, "bad", [20], True, {"a": [0.1]}), TypeError, "",
         None, id="evaluate_keypoints_summary"),
        pytest.param(lambda: core.evaluate_bbox_grid(GT_B, DT_B, "bad", 100, True, dt_area="mask"), ValueError,
         "dt_area='mask' derives the area from each detection's mask", None, id="evaluate_bbox_grid-dt-area-mask-derives-the-area-from-each"),
        pytest.param(lambda: core.evaluate_keypoints_grid(KGT_B, KDT_B, "strict", 20, True, {}, dt_area="mask"), ValueError,
         "applies to evaluate_segm_grid and evaluate_boundary_grid only", None, id="evaluate_keypoints_grid-applies-to-evaluate-segm-grid-and"),
        pytest.param(lambda: core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True, dt_area="Mask"), ValueError,
         "invalid dt_area \"Mask\"; expected 'bbox', 'supplied' or 'mask'", None, id="evaluate_bbox_grid-invalid-dt-area-mask-expected-bbox"),
        pytest.param(lambda: core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True, retain_iou=None), TypeError, "",
         "retain_iou", id="evaluate_bbox_grid-retain-iou"),
        pytest.param(
            lambda: core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True, dt_area=None), TypeError, "", "dt_area",
            id="evaluate_bbox_grid-dt-area",
        ),
        pytest.param(lambda: core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True, area_ranges=[(0, 1)]), TypeError, "",
         "area_ranges", id="evaluate_bbox_grid-area-ranges"),
        pytest.param(lambda: core.evaluate_bbox_summary_with_dataset(GT_B, DT_B, "strict", [1], True), TypeError, "",
         "dataset", id="evaluate_bbox_summary_with_dataset-dataset"),
        pytest.param(
            lambda: core.evaluate_bbox_grid_with_dataset(GT_B, DT_B, "strict", 100, True), TypeError, "", "gt",
            id="evaluate_bbox_grid_with_dataset-gt",
        ),
        pytest.param(
            lambda: core.evaluate_bbox_summary(b"{", DT_B, "strict", [1], True), ValueError, "", None,
            id="evaluate_bbox_summary-3",
        ),
        pytest.param(lambda: core.evaluate_bbox_summary(GT_B, [{"image_id": 100, "category_id": 1, "bbox": [0, 0, 1, 1],
                                                    "score": float("nan")}], "strict", [1], True), core.NonFiniteError,
         "detections[0].score: non-finite value in detection score", None,
         id="evaluate_bbox_summary-detections-array-ingest"),
    ],
)
def test_argument_errors(call, exc, text, note):
    with pytest.raises(exc) as e:
        call()
    assert text in str(e.value)
    if note is not None:
        assert f"while processing '{note}'" in notes(e)


@pytest.mark.parametrize("n", [1, 8])
def test_ground_truth_error_wins(n):
    # Both inputs broken: the ground-truth error is raised, whatever the count.
    with pytest.raises(ValueError) as e:
        core.evaluate_bbox_summary(b"{", b"[", "strict", [1, 10, 100], True, num_threads=n)
    with pytest.raises(ValueError) as gt_only:
        core.evaluate_bbox_summary(b"{", DT_B, "strict", [1, 10, 100], True)
    assert str(e.value) == str(gt_only.value)


def test_grid_methods_and_errors():
    g = core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True)
    assert repr(g) == f"EvalGrid(n_categories=3, n_area_ranges=4, n_images={len(GT['images'])})"
    with pytest.raises(ValueError, match=r"EvalGrid.eval_imgs\(\) needs per-cell metadata"):
        g.eval_imgs()
    with pytest.raises(ValueError, match=r"EvalGrid.ious\(\) needs the per-\(image, category\) similarity"):
        g.ious()
    with pytest.raises(ValueError, match="max_dets must contain at least one entry"):
        g.accumulate([])
    with pytest.raises(TypeError):
        g.accumulate("1")
    with pytest.raises(OverflowError):
        g.accumulate([-1])
    d1, d2 = g.dataset(), g.dataset()
    assert d1 is not d2 and isinstance(d1, core.CocoDataset)
    g2 = core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, False, retain_iou=True)
    assert g2.n_categories == 1
    assert all(e is None or e["category_id"] == -1 for e in g2.eval_imgs())
    assert all(k[1] == -1 for k in g2.ious())
    one = core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True, iou_thresholds=[0.5], retain_meta=True)
    assert all(e is None or e["dtMatches"].shape[0] == 1 for e in one.eval_imgs())
    assert one.accumulate([1, 10, 100]).counts == [1, 101, 3, 4, 3]


def test_area_ranges_from_breakdown():
    b = core.Breakdown.from_ranges("area", [("all", 0.0, 1e10), ("tiny", 0.0, 32.0)])
    g = core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True, area_ranges=b, retain_meta=True)
    assert g.n_area_ranges == 2
    rngs = {tuple(e["aRng"]) for e in g.eval_imgs() if e is not None}
    assert rngs == {(0.0, 1e10), (0.0, 32.0)}
    kg = core.evaluate_keypoints_grid(KGT_B, KDT_B, "strict", 20, True, {}, area_ranges=b)
    assert kg.n_area_ranges == 2
    assert core.evaluate_keypoints_grid(KGT_B, KDT_B, "strict", 20, True, {}).n_area_ranges == 3
    groups = core.Breakdown.from_class_groups("cls", [("a", [1])])
    with pytest.raises(ValueError, match="area_ranges must be a range Breakdown"):
        core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True, area_ranges=groups)


def test_accumulated_members():
    g = core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True)
    a = g.accumulate([100, 1, 10])
    assert repr(a) == "Accumulated(precision=10x101x3x4x3)"
    p1, p2 = a.precision, a.precision
    assert p1 is not p2 and p1.flags.c_contiguous and p1.dtype == np.float64
    p1[...] = 7.0
    assert not np.array_equal(a.precision, p1)
    assert a.recall.shape == (10, 3, 4, 3) and a.scores.shape == (10, 101, 3, 4, 3)
    ref = a.summarize().stats
    assert a.summarize([100, 1, 10]).stats == ref
    # The keypoints plan reads a bbox accumulation's medium and large ranges
    # by label; without the cap 20 strict prints -1 on every line.
    assert a.summarize(plan="keypoints").stats == [-1.0] * 10
    kg = core.evaluate_keypoints_grid(KGT_B, KDT_B, "strict", 20, True, {})
    assert len(kg.accumulate([20]).summarize(plan="keypoints").stats) == 10
    with pytest.raises(ValueError, match=r"invalid plan \"bbox\"; expected 'detection' or 'keypoints'"):
        a.summarize([], plan="bbox")
    with pytest.raises(ValueError, match="max_dets must contain at least one entry"):
        a.summarize([])
    with pytest.raises(ValueError, match="precision M-axis 3 != max_dets len 2"):
        a.summarize([1, 10])
    with pytest.raises(TypeError):
        a.summarize(None, "keypoints")  # plan is keyword-only
    # A handle without federated metadata gives no LVIS summary.
    with pytest.raises(core.InvalidConfigError, match=r"CocoDataset\.from_lvis_json"):
        a.summarize_lvis(core.CocoDataset.from_json(GT_B))
    # A grid pooled over categories has a K axis of one: refused for what it is.
    lvis = core.CocoDataset.from_lvis_json(to_bytes(lvis_of(GT)))
    pooled = core.evaluate_bbox_grid_with_dataset(lvis, DT_B, "strict", 300, False).accumulate([300])
    with pytest.raises(core.InvalidConfigError, match=r"^invalid config: summarize_lvis: LVIS summaries need a grid "
                                                      r"evaluated with use_cats=True; "):
        pooled.summarize_lvis(lvis)
    with pytest.raises(TypeError) as e:
        a.summarize_lvis(GT_B)
    assert "while processing 'gt'" in notes(e)


def lvis_of(gt):
    lvis = dict(gt, categories=[dict(c, frequency=f, image_count=1, instance_count=1)
                                for c, f in zip(gt["categories"], "rcf")])
    lvis["images"] = [dict(im, neg_category_ids=[], not_exhaustive_category_ids=[]) for im in gt["images"]]
    return lvis


def test_lvis_frequency_lines():
    ds = core.CocoDataset.from_lvis_json(to_bytes(lvis_of(GT)))
    g = core.evaluate_bbox_grid_with_dataset(ds, DT_B, "strict", 300, True, retain_iou=True)
    lines = g.accumulate([300]).summarize_lvis(ds).stats
    assert len(lines) == 13 and all(v != -1.0 for v in lines[6:9])


def test_segm_cache_shared_with_dataset_grid():
    ds = core.CocoDataset.from_json(GT_B)
    g = core.evaluate_bbox_grid_with_dataset(ds, DT_B, "strict", 100, True, retain_iou=True)
    assert g.dataset().segm_cache_len == ds.segm_cache_len
    assert g.accumulate([1, 10, 100]).summarize().stats == core.evaluate_bbox_summary(
        GT_B, DT_B, "strict", [1, 10, 100], True).stats

"""Optimal LRP through the module on a fixture computed by hand from the
LRP definition, plus the report's shape and the default grid."""
import math

import pytest

import tolmark._core as core
from analysis_sets import make_error_set, to_bytes
from eval_sets import make_set


def _ann(i, img, cat, box, **kw):
    return dict({"id": i, "image_id": img, "category_id": cat, "bbox": box, "area": box[2] * box[3],
                 "iscrowd": 0}, **kw)


def _det(img, cat, box, score):
    return {"image_id": img, "category_id": cat, "bbox": box, "score": score}


# Three categories with ground truth and one without; IoUs are exact binary
# fractions of 10x10 boxes: [0,0,10,8] on [0,0,10,10] is 0.8, [.,.,10,5] 0.5.
FIXTURE_GT = {
    "images": [{"id": 1, "width": 200, "height": 200}, {"id": 2, "width": 200, "height": 200}],
    "categories": [{"id": k, "name": f"c{k}"} for k in (1, 2, 3, 4)],
    "annotations": [
        _ann(1, 1, 1, [0, 0, 10, 10]),
        _ann(2, 1, 1, [50, 50, 10, 10]),
        _ann(3, 1, 2, [0, 100, 10, 10]),
        _ann(4, 2, 2, [30, 0, 10, 10]),         # never detected
        _ann(5, 2, 3, [70, 70, 10, 10]),        # its class has false positives only
        _ann(6, 2, 1, [100, 100, 10, 10], iscrowd=1),  # counts for nothing
    ],
}
FIXTURE_DT = [
    _det(1, 1, [0, 0, 10, 8], 0.9),        # TP 0.8
    _det(1, 1, [50, 50, 10, 5], 0.9),      # TP 0.5, tied score
    _det(1, 1, [20, 20, 10, 10], 0.6),     # FP
    _det(1, 1, [0, 0, 10, 10], 0.3),       # FP: its object is taken
    _det(2, 1, [100, 100, 10, 10], 0.95),  # on the crowd region: dropped
    _det(1, 2, [0, 100, 10, 5], 0.8),      # TP 0.5
    _det(1, 2, [150, 0, 10, 10], 0.8),     # FP, tied score
    _det(2, 3, [0, 150, 10, 10], 0.7),     # FP
    _det(2, 4, [0, 150, 10, 10], 0.2),     # a class without ground truth
]
# Per class: (score, iou or None for a false positive) and its ground-truth count.
HAND = {
    1: ([(0.9, 0.8), (0.9, 0.5), (0.6, None), (0.3, None)], 2),
    2: ([(0.8, 0.5), (0.8, None)], 2),
    3: ([(0.7, None)], 1),
    4: ([(0.2, None)], 0),
}


def _hand_lrp(entries, n_gt, grid, tp_thr):
    """LRP = (FP + FN + sum(1 - IoU) / (1 - tp_thr)) / (TP + FP + FN) at each tau; the
    lowest value wins, the larger tau among equals."""
    if n_gt == 0:
        return dict(olrp=None, olrp_loc=None, olrp_fp=None, olrp_fn=None, tau=None)
    den = 1.0 - tp_thr if tp_thr < 1.0 else 1.0
    best = None
    for tau in reversed(grid):
        kept = [e for e in entries if e[0] >= tau]
        tp = [e for e in kept if e[1] is not None]
        fp = len(kept) - len(tp)
        fn = n_gt - len(tp)
        loc = sum(1.0 - e[1] for e in tp)
        lrp = (fp + fn + loc / den) / (len(tp) + fp + fn)
        if best is None or lrp < best[0]:
            best = (lrp, tau, len(tp), fp, fn, loc)
    lrp, tau, tp, fp, fn, loc = best
    if tp == 0:
        return dict(olrp=lrp, olrp_loc=None, olrp_fp=0.0 if fp == 0 else None, olrp_fn=1.0, tau=None)
    return dict(olrp=lrp, olrp_loc=loc / tp / den, olrp_fp=fp / (tp + fp), olrp_fn=fn / (tp + fn), tau=tau)


def _mean(vals):
    vals = [v for v in vals if v is not None]
    return sum(vals) / len(vals) if vals else 0.0


@pytest.mark.parametrize(
    "grid,tp_thr",
    [
        pytest.param(None, 0.5, id="default-grid"),
        pytest.param([0.25, 0.75], 0.5, id="two-taus"),
        pytest.param([0.0, 0.3, 0.6, 0.9], 0.4, id="tp0.4"),
        pytest.param([0.5], 0.5, id="one-tau"),
    ],
)
def test_hand_fixture(grid, tp_thr):
    grid_used = core.lrp_default_tau_grid() if grid is None else grid
    out = core.optimal_lrp_bbox(to_bytes(FIXTURE_GT), to_bytes(FIXTURE_DT), "strict", tp_thr,
                                tuple(grid_used), 100, True)
    expected = {k: _hand_lrp(e, n, grid_used, tp_thr) for k, (e, n) in HAND.items()}
    assert [c["category_id"] for c in out["per_class"]] == [1, 2, 3, 4]
    for c in out["per_class"]:
        exp = expected[c["category_id"]]
        assert list(c) == ["category_id", "olrp", "olrp_loc", "olrp_fp", "olrp_fn", "tau"]
        for k, v in exp.items():
            assert c[k] == (None if v is None else pytest.approx(v, abs=1e-12)), (c["category_id"], k)
    for key, field in [("olrp", "olrp"), ("loc", "olrp_loc"), ("fp", "olrp_fp"), ("fn", "olrp_fn")]:
        assert out[key] == pytest.approx(_mean([e[field] for e in expected.values()]), abs=1e-12)
    assert out["n_empty_classes"] == 1
    assert out["config"] == {"tp_threshold": tp_thr, "tau_grid_len": len(grid_used), "kernel": "bbox"}
    assert list(out) == ["olrp", "loc", "fp", "fn", "per_class", "n_empty_classes", "config"]


def test_all_false_positive_class_and_empty_class():
    out = core.optimal_lrp_bbox(to_bytes(FIXTURE_GT), to_bytes(FIXTURE_DT), "strict", 0.5,
                                core.lrp_default_tau_grid(), 100, True)
    c3, c4 = out["per_class"][2], out["per_class"][3]
    # No true positive at any tau: LRP 1, the first tau visited (1.0) keeps no false positive.
    assert c3 == {"category_id": 3, "olrp": 1.0, "olrp_loc": None, "olrp_fp": 0.0, "olrp_fn": 1.0, "tau": None}
    assert c4 == {"category_id": 4, "olrp": None, "olrp_loc": None, "olrp_fp": None, "olrp_fn": None, "tau": None}


def test_use_cats_false_gives_one_class():
    out = core.optimal_lrp_bbox(to_bytes(FIXTURE_GT), to_bytes(FIXTURE_DT), "strict", 0.5, [0.5], 100, False)
    assert [c["category_id"] for c in out["per_class"]] == [-1]


def test_all_classes_empty():
    gt = dict(FIXTURE_GT, annotations=[])
    out = core.optimal_lrp_bbox(to_bytes(gt), to_bytes(FIXTURE_DT), "strict", 0.5, [0.5], 100, True)
    assert (out["olrp"], out["loc"], out["fp"], out["fn"]) == (0.0, 0.0, 0.0, 0.0)
    assert out["n_empty_classes"] == len(out["per_class"]) == 4


@pytest.mark.parametrize(
    "tp,grid,msg",
    [
        pytest.param(0.5, [], "lrp: tau_grid must contain at least one value", id="empty-grid"),
        pytest.param(math.nan, [0.5], "lrp: tp_threshold must be finite; got NaN", id="nan"),
        pytest.param(math.inf, [0.5], "lrp: tp_threshold must be finite; got inf", id="inf"),
        pytest.param(1.5, [0.5], "lrp: tp_threshold must lie in [0.0, 1.0]; got 1.5", id="above"),
        pytest.param(-0.5, [0.5], "lrp: tp_threshold must lie in [0.0, 1.0]; got -0.5", id="below"),
        pytest.param(0.5, [0.6, 0.2], "lrp: tau_grid must be ascending and finite", id="descending"),
        pytest.param(0.5, [0.2, math.nan], "lrp: tau_grid must be ascending and finite", id="nan-tau"),
    ],
)
def test_core_checks(tp, grid, msg):
    if not grid:
        # The empty grid is the core's to refuse, after both payloads parsed.
        with pytest.raises(ValueError) as e:
            core.optimal_lrp_bbox(to_bytes(FIXTURE_GT), to_bytes(FIXTURE_DT), "strict", tp, grid, 100, True)
        assert type(e.value) is core.InvalidConfigError
        assert str(e.value) == "invalid config: " + msg
        return
    # Thresholds are refused before any work: a ground truth that cannot
    # parse is never read.
    for gt in (to_bytes(FIXTURE_GT), b"{"):
        with pytest.raises(core.InvalidConfigError) as e:
            core.optimal_lrp_bbox(gt, to_bytes(FIXTURE_DT), "strict", tp, grid, 100, True)
        assert str(e.value) == "invalid config: " + msg


def test_empty_grid_with_bad_ground_truth_reports_the_parse():
    with pytest.raises(ValueError) as e:
        core.optimal_lrp_bbox(b"{", to_bytes(FIXTURE_DT), "strict", 0.5, [], 100, True)
    assert "tau_grid" not in str(e.value)


@pytest.mark.parametrize("tp", [0.0, 1.0])
def test_threshold_bounds_accepted(tp):
    out = core.optimal_lrp_bbox(to_bytes(FIXTURE_GT), to_bytes(FIXTURE_DT), "strict", tp, [0.5], 0, True)
    assert out["config"]["tp_threshold"] == tp


def test_default_tau_grid_bits():
    g = core.lrp_default_tau_grid()
    assert g == [i / 100.0 for i in range(101)]
    assert all(type(v) is float for v in g)
    assert g[0] == 0.0 and g[1] == 0.01 and g[100] == 1.0
    assert g is not core.lrp_default_tau_grid()


@pytest.mark.parametrize(
    "fn,extra,kind",
    [
        pytest.param(core.optimal_lrp_segm, (), "segm", id="segm"),
        pytest.param(core.optimal_lrp_boundary, (0.02,), "boundary", id="boundary"),
    ],
)
def test_mask_kinds_consistent(fn, extra, kind):
    gt, dets = make_set(3, n_images=8, kind="segm")
    out = fn(to_bytes(gt), to_bytes(dets), "strict", 0.5, core.lrp_default_tau_grid(), 100, True, *extra)
    assert out["config"]["kernel"] == kind
    for c in out["per_class"]:
        if c["olrp"] is not None and c["tau"] is not None:
            # The components at the optimum: 0 <= each <= 1, and LRP lies within them.
            for k in ("olrp", "olrp_loc", "olrp_fp", "olrp_fn"):
                assert 0.0 <= c[k] <= 1.0
            assert c["olrp"] >= min(c["olrp_fp"], c["olrp_fn"]) - 1e-12


def test_keypoints_default_and_override_sigmas():
    gt, dets = make_set(4, n_images=6, kind="keypoints")
    g, d = to_bytes(gt), to_bytes(dets)
    default = core.optimal_lrp_keypoints(g, d, "strict", 0.5, [0.0, 0.5], 100, True, {})
    coco = [.026, .025, .025, .035, .035, .079, .079, .072, .072, .062, .062, .107, .107, .087, .087, .089, .089]
    same = core.optimal_lrp_keypoints(g, d, "strict", 0.5, [0.0, 0.5], 100, True, {1: coco})
    assert default["config"]["kernel"] == "keypoints"
    assert default == same
    wide = core.optimal_lrp_keypoints(g, d, "strict", 0.5, [0.0, 0.5], 100, True, {1: [1.0] * 17})
    assert wide["olrp"] != default["olrp"]


def test_repeatable_and_box_consistent_with_tidecv_sets():
    gt, dets = make_error_set(9)
    a = core.optimal_lrp_bbox(to_bytes(gt), to_bytes(dets), "corrected", 0.5, core.lrp_default_tau_grid(), 100, True)
    b = core.optimal_lrp_bbox(to_bytes(gt), to_bytes(dets), "corrected", 0.5, core.lrp_default_tau_grid(), 100, True)
    assert a == b

"""evaluate_panoptic against torchmetrics' PanopticQuality and the NumPy
reference of the core oracle tests, on the COCO panoptic examples and on
generated label maps; its options, result classes and refusals."""

import math
import threading

import numpy as np
import pytest

import tolmark._core as core
from panoptic_inputs import categories_json, dt_segments_json, gt_segments_json, handles, summary_dict, summary_state
from test_panoptic_oracles import (
    PERTURBATIONS,
    Pair,
    assert_matches_reference,
    assert_matches_torchmetrics,
    examples,
    example_pairs,
    fill_prediction_void,
    generated_pairs,
    reference_summary,
)


def evaluate(pairs, cats, parity="strict", **kw):
    gt, dt = handles(pairs, cats)
    return core.evaluate_panoptic(gt, dt, parity, **kw)


@pytest.mark.parametrize("kind", PERTURBATIONS)
@pytest.mark.parametrize("parity", ["strict", "corrected"])
def test_examples_against_numpy_reference(examples, kind, parity):
    _, cats, _ = examples
    pairs = example_pairs(examples, kind, seed=PERTURBATIONS.index(kind), crowd_as_void=False)
    s = evaluate(pairs, cats, parity)
    assert_matches_reference(summary_dict(s), reference_summary(pairs, cats, parity))


# torchmetrics takes seconds per run; the NumPy reference covers every
# perturbation, torchmetrics two that change matches and categories.
@pytest.mark.parametrize("kind", ["eroded", "merged"])
def test_examples_against_torchmetrics(examples, kind):
    _, cats, _ = examples
    pairs = example_pairs(examples, kind, seed=10 + PERTURBATIONS.index(kind), crowd_as_void=True)
    pairs, cats = fill_prediction_void(pairs, cats)
    s = evaluate(pairs, cats, "corrected")
    assert_matches_torchmetrics(summary_dict(s), pairs, cats)


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("parity", ["strict", "corrected"])
def test_generated_against_numpy_reference(seed, parity):
    pairs, cats = generated_pairs(seed, n_images=8, with_crowd=True)
    s = evaluate(pairs, cats, parity)
    assert_matches_reference(summary_dict(s), reference_summary(pairs, cats, parity))


@pytest.mark.parametrize("seed", [3])
def test_generated_against_torchmetrics(seed):
    pairs, cats = generated_pairs(seed, n_images=8)
    pairs, cats = fill_prediction_void(pairs, cats)
    assert_matches_torchmetrics(summary_dict(evaluate(pairs, cats, "corrected")), pairs, cats)


def test_boundary_variant_against_numpy_reference():
    pairs, cats = generated_pairs(5, n_images=6, with_crowd=True)
    s = evaluate(pairs, cats, "corrected", boundary=True, dilation_ratio=0.03)
    assert_matches_reference(summary_dict(s), reference_summary(pairs, cats, "corrected", boundary_ratio=0.03))
    # The band width matters, and the plain variant is not the boundary one.
    assert summary_state(s) != summary_state(evaluate(pairs, cats, "corrected"))


def many_segment_pairs(n_segments, seed, n_images=3, h=48, w=64):
    """Ground truths declaring `n_segments` segments in row-major runs of a
    few pixels, with void and ids no segment declares among them; each
    prediction is its ground truth moved a pixel, relabelled, with a few
    segments in another category."""
    rng = np.random.default_rng(seed)
    pairs, cats = [], {1: True, 2: False, 3: True}
    for k in range(n_images):
        ids = 1 + 5 * np.arange(n_segments, dtype=np.uint32)
        sizes = rng.integers(1, 2 * (h * w) // n_segments, n_segments)
        flat = np.repeat(ids, sizes)[: h * w]
        flat = np.concatenate([flat, np.zeros(h * w - flat.size, np.uint32)])
        flat[rng.random(h * w) < 0.05] = 0
        flat[rng.random(h * w) < 0.02] = 3  # never declared
        gt = flat.reshape(h, w)
        present, counts = np.unique(gt, return_counts=True)
        area = dict(zip(present.tolist(), counts.tolist()))
        gt_segs = {int(s): (int(s) % 3 + 1, int(s) % 17 == 0, area.get(int(s), 0)) for s in ids}
        dt = np.where(gt > 0, gt + 1, 0).astype(np.uint32)
        dt = np.roll(dt, 1, axis=1)
        dt_segs = {int(s) + 1: (int(s) % 3 + 1 if rng.random() > 0.1 else 2) for s in ids}
        dt_segs[4] = 1  # the undeclared ground-truth id, moved
        pairs.append(Pair(k, gt, gt_segs, dt, dt_segs))
    return pairs, cats


# Segment codes are one byte a pixel up to 254 segments an image and two
# bytes from 255: handles built from arrays at both sides of that line
# (some in Fortran order or mirrored, read in place) against the NumPy
# reference, plain and boundary. The ground truths hold an id they do not
# declare, which strict parity reads as panopticapi does (with a warning)
# and corrected parity refuses.
@pytest.mark.parametrize("n_segments", [254, 255, 256])
@pytest.mark.parametrize("boundary", [False, True])
def test_code_widths_against_numpy_reference(n_segments, boundary):
    pairs, cats = many_segment_pairs(n_segments, seed=n_segments)
    assert all(len(p.gt_segs) == n_segments for p in pairs)
    gt, dt = handles(pairs, cats)
    views = [(lambda m: np.asfortranarray(m)), (lambda m: m[::-1, ::-1].copy()[::-1, ::-1]), (lambda m: m)]
    maps_gt = {p.image_id: views[p.image_id % 3](p.gt_map) for p in pairs}
    maps_dt = {p.image_id: views[(p.image_id + 1) % 3](p.dt_map) for p in pairs}
    strided = (
        core.PanopticDataset.from_arrays(maps_gt, gt_segments_json(pairs), categories_json(cats)),
        core.PanopticPredictions.from_arrays(maps_dt, dt_segments_json(pairs)),
    )
    ratio = 0.05 if boundary else None
    kw = dict(boundary=True, dilation_ratio=ratio) if boundary else {}
    want = reference_summary(pairs, cats, "strict", boundary_ratio=ratio)
    disagree = r"^tolmark: 3 panoptic ground-truth images disagree with their segments_info \(the first: unknown "
    with pytest.warns(UserWarning, match=disagree):
        got = core.evaluate_panoptic(gt, dt, "strict", **kw)
    assert_matches_reference(summary_dict(got), want)
    with pytest.warns(UserWarning, match=disagree):
        again = core.evaluate_panoptic(*strided, "strict", num_threads=2, **kw)
    assert summary_state(again) == summary_state(got)
    assert sum(r[3] for r in want["per_class"].values()) > 10 * len(pairs)  # matches were made
    for n in (None, 2):
        with pytest.raises(ValueError, match=r"^unknown panoptic ground-truth segment id 3 on image_id=0$"):
            core.evaluate_panoptic(*strided, "corrected", num_threads=n, **kw)


def shift_ids(pairs, offset):
    """The same images with every segment id raised by `offset`."""
    out = []
    for p in pairs:
        g = np.where(p.gt_map > 0, p.gt_map + offset, 0).astype(np.uint32)
        d = np.where(p.dt_map > 0, p.dt_map + offset, 0).astype(np.uint32)
        out.append(Pair(p.image_id, g, {k + offset: v for k, v in p.gt_segs.items()}, d,
                        {k + offset: v for k, v in p.dt_segs.items()}))
    return out


# Ids past the dense lookup tables (1,000,000) take the hashed path; the
# largest RGB id is 2^24 - 1, and any u32 is a valid id.
@pytest.mark.parametrize("offset", [999_990, (1 << 24) - 2000, (1 << 32) - 3000])
def test_large_segment_ids(offset):
    pairs, cats = generated_pairs(14, n_images=4, h=32, w=40, with_crowd=True)
    base = summary_dict(evaluate(pairs, cats, "corrected", boundary=True))
    assert summary_dict(evaluate(shift_ids(pairs, offset), cats, "corrected", boundary=True)) == base


def test_matching_threshold_is_passed_on():
    pairs, cats = generated_pairs(6, n_images=6)
    s = evaluate(pairs, cats, "corrected", pq_iou_threshold=0.8)
    assert_matches_reference(summary_dict(s), reference_summary(pairs, cats, "corrected", threshold=0.8))


# Over the pool's piece sizes: 1 image, a few, and more images than workers.
@pytest.mark.parametrize("n_images", [1, 5, 40])
@pytest.mark.parametrize("num_threads", [0, 2, 3, 8])
def test_worker_count_does_not_change_the_result(n_images, num_threads):
    pairs, cats = generated_pairs(7, n_images=n_images, h=48, w=64, with_crowd=True)
    gt, dt = handles(pairs, cats)
    one = core.evaluate_panoptic(gt, dt, "corrected", num_threads=1)
    many = core.evaluate_panoptic(gt, dt, "corrected", num_threads=num_threads, boundary=False)
    assert summary_state(many) == summary_state(one)
    b1 = core.evaluate_panoptic(gt, dt, "corrected", boundary=True, num_threads=None)
    bn = core.evaluate_panoptic(gt, dt, "corrected", boundary=True, num_threads=num_threads)
    assert summary_state(bn) == summary_state(b1)


def test_category_filter_and_groups():
    pairs, cats = generated_pairs(8, n_images=6)
    gt, dt = handles(pairs, cats)
    full = core.evaluate_panoptic(gt, dt, "corrected")
    ref = reference_summary(pairs, cats, "corrected")
    s = core.evaluate_panoptic(gt, dt, "corrected", category_filter=np.array([1, 7, 8], np.int64),
                               class_grouping=[("a\"b", [9, 3, 9]), ("things", (1, 2, 3)), ("a\"b", [7])])
    # Every class keeps its row; the averages see only the filter.
    assert s.per_class().keys() == full.per_class().keys()
    per = ref["per_class"]

    def mean(ids):
        rows = [per[c][:3] for c in sorted(ids) if c in per and sum(per[c][3:6]) > 0]
        return np.mean(rows, axis=0).tolist(), len(rows)

    for got, ids in ((s, [1, 7, 8]),):
        want, n = mean(ids)
        np.testing.assert_allclose([got.pq, got.sq, got.rq], want, rtol=1e-12)
        assert got.n == n
    want_things, n_things = mean([1])
    np.testing.assert_allclose([s.pq_things, s.sq_things, s.rq_things], want_things, rtol=1e-12)
    assert s.n_things == n_things
    groups = s.per_group()
    assert list(groups) == ['a"b', "things"]
    g = groups['a"b']
    assert g.member_category_ids == [7]  # the later group of one label wins
    assert g.member_category_ids is not g.member_category_ids
    want, n = mean([1, 2, 3])
    np.testing.assert_allclose([groups["things"].pq, groups["things"].sq, groups["things"].rq], want, rtol=1e-12)
    assert repr(g).startswith('GroupPanopticStats(label="a\\"b", pq=')
    assert core.evaluate_panoptic(gt, dt, "corrected").per_group() == {}


def test_stuff_thing_partition():
    pairs, cats = generated_pairs(9, n_images=4)
    gt, dt = handles(pairs, cats)
    base = core.evaluate_panoptic(gt, dt, "corrected")
    assert summary_state(core.evaluate_panoptic(gt, dt, "corrected", stuff_thing_partition=([], []))) == \
        summary_state(base)
    # 1 named as both ends as a thing; 7 becomes a thing; 12345 is unknown.
    s = core.evaluate_panoptic(gt, dt, "corrected", stuff_thing_partition=([1, 12345], [7, 1]))
    flipped = {**cats, 7: True}
    ref = reference_summary(pairs, flipped, "corrected")
    np.testing.assert_allclose([s.pq_things, s.pq_stuff], [ref["things"][0], ref["stuff"][0]], rtol=1e-12)
    assert (s.n_things, s.n_stuff) == (ref["things"][3], ref["stuff"][3])
    # The handle's own taxonomy is unchanged.
    assert summary_state(core.evaluate_panoptic(gt, dt, "corrected")) == summary_state(base)
    with pytest.raises(TypeError) as e:
        core.evaluate_panoptic(gt, dt, "corrected", stuff_thing_partition=[[], []])
    assert "while processing 'stuff_thing_partition'" in e.value.__notes__
    with pytest.raises(ValueError, match=r"^expected tuple of length 2, but got tuple of length 3"):
        core.evaluate_panoptic(gt, dt, "corrected", stuff_thing_partition=([], [], []))


def test_without_things_stuff_split():
    pairs, cats = generated_pairs(10, n_images=3)
    s = evaluate(pairs, cats, "strict", things_stuff_split=False)
    for name in ("pq_things", "sq_things", "rq_things", "n_things", "pq_stuff", "sq_stuff", "rq_stuff", "n_stuff"):
        assert getattr(s, name) is None
    d = s.to_dict()
    assert d["Things"] is None and d["Stuff"] is None and d["All"]["n"] == s.n and d["per_class"]


def test_to_dict_shapes():
    pairs, cats = generated_pairs(11, n_images=3)
    s = evaluate(pairs, cats, "strict")
    strict = s.to_dict(strict=True)
    assert list(strict) == ["All", "Things", "Stuff", "per_class"]
    for group in ("All", "Things", "Stuff"):
        assert list(strict[group]) == ["pq", "sq", "rq", "n"]
        assert [type(v) for v in strict[group].values()] == [float, float, float, int]
    assert list(strict["per_class"]) == sorted(strict["per_class"])
    for row in strict["per_class"].values():
        assert list(row) == ["pq", "sq", "rq"]
    for c, row in s.to_dict()["per_class"].items():
        assert list(row) == ["pq", "sq", "rq", "n_tp", "n_fp", "n_fn"]
        r = s.per_class()[c]
        assert (row["n_tp"], row["n_fp"], row["n_fn"]) == (r.n_tp, r.n_fp, r.n_fn)
    assert s.to_dict() == s.to_dict() and s.to_dict() is not s.to_dict()
    with pytest.raises(TypeError):
        s.to_dict(True)
    with pytest.raises(TypeError):
        s.to_dict(strict=1)


def tiny(pq_pixels=2):
    """A thing whose prediction covers `pq_pixels` of its 4 pixels."""
    gt = np.zeros((2, 4), np.uint32)
    gt[0, :] = 1
    gt[1, :] = 2
    dt = gt.copy()
    dt[0, pq_pixels:] = 0
    return [Pair(1, gt, {1: (1, False, 4), 2: (2, False, 4)}, dt, {1: 1, 2: 2})], {1: True, 2: False}


def test_reprs():
    pairs, cats = tiny(3)  # IoU 0.75: class 1 pq 0.75
    s = evaluate(pairs, cats)
    assert repr(s) == f"PanopticSummary(pq={(0.75 + 1) / 2:.4f}, sq={(0.75 + 1) / 2:.4f}, rq=1.0000, n=2)"
    assert repr(s.per_class()[1]) == "ClassPanopticStats(pq=0.7500, sq=0.7500, rq=1.0000, n_tp=1, n_fp=0, n_fn=0, " \
                                     "iou_sum=0.7500)"
    pairs, cats = tiny(2)  # IoU 0.5 is not a match
    row = evaluate(pairs, cats, "corrected").per_class()[1]
    assert (row.n_tp, row.n_fp, row.n_fn, row.pq) == (0, 1, 1, 0.0)


def test_missing_and_extra_predictions():
    pairs, cats = generated_pairs(12, n_images=4)
    gt, _ = handles(pairs, cats)
    _, dt = handles([pairs[0], pairs[2]], cats)
    with pytest.raises(ValueError, match=rf"^missing panoptic prediction for image_id={sorted(p.image_id for p in pairs)[1]}$"):
        core.evaluate_panoptic(gt, dt, "strict")
    gt_sub, dt_all = handles(pairs[:2], cats)
    _, dt_more = handles(pairs, cats)
    assert summary_state(core.evaluate_panoptic(gt_sub, dt_more, "strict")) == summary_state(
        core.evaluate_panoptic(gt_sub, dt_all, "strict"))


def test_shape_mismatch():
    pairs, cats = tiny()
    p = pairs[0]
    wide = Pair(1, p.gt_map, p.gt_segs, np.zeros((2, 5), np.uint32), {})
    with pytest.raises(ValueError, match=r"^panoptic shape mismatch on image_id=1: gt=\(2, 4\), dt=\(2, 5\)$"):
        evaluate([wide], cats)


def test_empty_filter_in_strict_parity():
    pairs, cats = tiny()
    with pytest.raises(ValueError, match=r'^panoptic category filter for all is empty: parity_mode="strict" has no '
                                         r'average to report over the categories scored \(parity_mode="corrected" '
                                         r'reports 0\)$'):
        evaluate(pairs, cats, "strict", category_filter=[99])
    with pytest.raises(ValueError, match=r'^panoptic category filter for things is empty: parity_mode="strict" has '
                                         r'no things average to report'):
        evaluate(pairs, cats, "strict", category_filter=[2])
    s = evaluate(pairs, cats, "corrected", category_filter=[99])
    assert (s.pq, s.n) == (0.0, 0)


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        pytest.param({"parity_mode": "Strict"}, ValueError,
                     "unknown panoptic parity_mode \"Strict\"; expected 'strict' or 'corrected'", id="parity"),
        pytest.param({"boundary": True, "dilation_ratio": 0.0}, ValueError,
                     "dilation_ratio must be a positive finite float when boundary=True, got 0", id="zero-ratio"),
        pytest.param({"boundary": True, "dilation_ratio": float("nan")}, ValueError,
                     "dilation_ratio must be a positive finite float when boundary=True, got NaN", id="nan-ratio"),
        pytest.param({"boundary": True, "dilation_ratio": -0.5}, ValueError,
                     "dilation_ratio must be a positive finite float when boundary=True, got -0.5", id="negative"),
        pytest.param({"category_filter": [-1]}, OverflowError, None, id="filter-negative"),
        pytest.param({"category_filter": "12"}, TypeError, None, id="filter-str"),
        pytest.param({"category_filter": {1, 2}}, TypeError, None, id="filter-set"),
        pytest.param({"class_grouping": [["a", [1]]]}, TypeError, None, id="group-list"),
        pytest.param({"class_grouping": [("a", [1], 2)]}, ValueError,
                     "expected tuple of length 2, but got tuple of length 3", id="group-length"),
        pytest.param({"things_stuff_split": None}, TypeError, None, id="split-none"),
        pytest.param({"boundary": None}, TypeError, None, id="boundary-none"),
        pytest.param({"num_threads": -1}, OverflowError, None, id="threads-negative"),
        # NaN had given PQ 0.0 and -1 PQ 1.0; 1 or more can never be passed.
        pytest.param({"pq_iou_threshold": float("nan")}, core.InvalidConfigError,
                     "invalid config: pq_iou_threshold must be a number in [0, 1), got NaN", id="threshold-nan"),
        pytest.param({"pq_iou_threshold": -1}, core.InvalidConfigError,
                     "invalid config: pq_iou_threshold must be a number in [0, 1), got -1", id="threshold-negative"),
        pytest.param({"pq_iou_threshold": 1.0}, core.InvalidConfigError,
                     "invalid config: pq_iou_threshold must be a number in [0, 1), got 1", id="threshold-one"),
        pytest.param({"pq_iou_threshold": float("inf")}, core.InvalidConfigError,
                     "invalid config: pq_iou_threshold must be a number in [0, 1), got inf", id="threshold-inf"),
        pytest.param({"pq_iou_threshold": -0.0001}, core.InvalidConfigError,
                     "invalid config: pq_iou_threshold must be a number in [0, 1), got -0.0001", id="threshold-below"),
    ],
)
def test_argument_errors(kwargs, exc, text):
    pairs, cats = tiny()
    gt, dt = handles(pairs, cats)
    kwargs = {"parity_mode": "strict", **kwargs}
    with pytest.raises(exc) as e:
        core.evaluate_panoptic(gt, dt, **kwargs)
    if text is not None:
        assert str(e.value) == text


def test_accepted_argument_forms():
    pairs, cats = tiny(3)
    gt, dt = handles(pairs, cats)
    base = summary_state(core.evaluate_panoptic(gt, dt, "strict"))
    for kw in ({"category_filter": (1, 2)}, {"category_filter": range(1, 3)}, {"pq_iou_threshold": None},
               {"boundary": False, "dilation_ratio": float("nan")}, {"num_threads": 0}, {"num_threads": 1}):
        assert summary_state(core.evaluate_panoptic(gt, dt, "strict", **kw)) == base, kw


def test_threshold_is_checked_before_any_work():
    # A missing prediction would fail the evaluation; the threshold fails first.
    pairs, cats = tiny()
    gt, _ = handles(pairs, cats)
    _, empty = handles([], cats)
    with pytest.raises(core.InvalidConfigError, match=r"pq_iou_threshold must be a number in \[0, 1\), got NaN"):
        core.evaluate_panoptic(gt, empty, "strict", pq_iou_threshold=float("nan"))
    assert issubclass(core.InvalidConfigError, ValueError)
    # The ends of the range: 0 matches every overlap, just below 1 only exact ones.
    pairs, cats = tiny(3)  # IoU 0.75
    assert evaluate(pairs, cats, "strict", pq_iou_threshold=0.0).per_class()[1].n_tp == 1
    row = evaluate(pairs, cats, "corrected", pq_iou_threshold=math.nextafter(1.0, 0.0)).per_class()
    assert (row[1].n_tp, row[2].n_tp) == (0, 1)


def test_first_argument_error_wins():
    pairs, cats = tiny()
    gt, dt = handles(pairs, cats)
    with pytest.raises(TypeError) as e:
        core.evaluate_panoptic(dt, dt, "Strict")
    assert e.value.__notes__ == ["while processing 'gt'"]
    assert "PanopticDataset" in str(e.value)
    with pytest.raises(TypeError):
        core.evaluate_panoptic(gt, dt, "strict", True, None)  # the options after the split are keyword-only


def test_lock_is_released_while_evaluating():
    pairs, cats = generated_pairs(13, n_images=30, h=256, w=256)
    gt, dt = handles(pairs, cats)
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.0005)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        before = len(ticks)
        for _ in range(3):
            core.evaluate_panoptic(gt, dt, "corrected", boundary=True)
        during = len(ticks) - before
    finally:
        done.set()
        t.join()
    assert during > 5

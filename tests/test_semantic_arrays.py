"""evaluate_semantic_from_arrays, the label-map ingest, the result classes and
the semantic registration."""

import math
import re
import sys
import threading

import numpy as np
import pytest

from tolmark import _core
from semantic_sets import random_maps, reference_counts, reference_metrics

SEMANTIC_NAMES = [
    "ConfusionMatrix",
    "ClassSemanticStats",
    "GroupSemanticStats",
    "SemanticSummary",
    "PartitionedSemanticReport",
    "evaluate_semantic_from_arrays",
    "evaluate_semantic_from_pngs",
    "evaluate_semantic_to_partial",
    "merge_semantic_partials",
    "evaluate_semantic_partitioned",
]


def test_registration_order_and_names():
    names = [n for n in _core.__all__ if n in SEMANTIC_NAMES or n == "BackgroundSemanticEvaluator"]
    assert [n for n in names if n != "BackgroundSemanticEvaluator"] == SEMANTIC_NAMES
    if "BackgroundSemanticEvaluator" in names:
        assert names.index("BackgroundSemanticEvaluator") == 4
    # The semantic group is the last thing the module adds.
    assert _core.__all__[-1] == "evaluate_semantic_partitioned"
    all_ = _core.__all__
    assert all_.index("semantic_per_class_to_arrow_pycapsule") == all_.index("per_pair_to_arrow_pycapsule") + 1 or (
        all_.index("semantic_per_class_to_arrow_pycapsule") == all_.index("per_pair_to_arrow_pycapsule") + 2)
    assert all_.index("slices_batch_semantic") + 1 == all_.index("manifest_to_json_bytes")
    for cls in ("ConfusionMatrix", "ClassSemanticStats", "GroupSemanticStats", "SemanticSummary",
                "PartitionedSemanticReport"):
        t = getattr(_core, cls)
        assert t.__module__ == "tolmark._core"
        with pytest.raises(TypeError):
            t()


def evaluate(gt, dt, n, parity="strict", **kw):
    return _core.evaluate_semantic_from_arrays(gt, dt, n, parity, **kw)


def assert_matches_reference(s, pairs, n, ignore=None, remap=None):
    cm = reference_counts(pairs, n, ignore=ignore, remap=remap)
    np.testing.assert_array_equal(s.confusion_matrix.counts(), cm.astype(np.uint64))
    miou, fw, pix, macc = reference_metrics(cm)
    assert s.miou == pytest.approx(miou, rel=1e-12, abs=1e-15)
    assert s.fwiou == pytest.approx(fw, rel=1e-12, abs=1e-15)
    assert s.pixel_accuracy == pytest.approx(pix, rel=1e-12, abs=1e-15)
    assert s.mean_accuracy == pytest.approx(macc, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize(
    "dtype, shape, n, extra",
    [
        pytest.param(np.uint8, (13, 17), 5, 2, id="u8-odd-width"),
        pytest.param(np.uint8, (64, 64), 150, 0, id="u8-150-classes"),
        pytest.param(np.uint16, (9, 31), 300, 10, id="u16"),
        pytest.param(np.uint32, (7, 5), 20, 5, id="u32"),
    ],
)
@pytest.mark.parametrize("threads", [None, 1, 2, 8])
def test_counts_equal_bincount(dtype, shape, n, extra, threads):
    rng = np.random.default_rng(7)
    gt, dt = random_maps(rng, range(-3, 30), n, shape=shape, dtype=dtype, extra=extra)
    s = evaluate(gt, dt, n, num_threads=threads)
    assert_matches_reference(s, [(gt[i], dt[i]) for i in sorted(gt)], n)


def test_mixed_widths_and_layouts_count_as_values():
    rng = np.random.default_rng(1)
    gt8, dt8 = random_maps(rng, range(6), 40, shape=(20, 24), dtype=np.uint8)
    gt = {0: gt8[0], 1: gt8[1].astype(np.uint16), 2: np.asfortranarray(gt8[2]), 3: gt8[3][::-1, ::2].copy()[:, :],
          4: gt8[4], 5: gt8[5]}
    dt = {0: dt8[0].astype(np.uint32), 1: dt8[1].astype(np.uint8), 2: dt8[2], 3: dt8[3][::-1, ::2],
          4: np.broadcast_to(dt8[4][:1], (20, 24)), 5: dt8[5].T.copy().T}
    s = evaluate(gt, dt, 40, num_threads=4)
    pairs = [(gt[i], dt[i]) for i in range(6)]
    assert_matches_reference(s, pairs, 40)
    assert evaluate(gt, dt, 40).confusion_matrix.counts().tolist() == s.confusion_matrix.counts().tolist()


def misaligned(a):
    """A C-contiguous copy of `a` one byte past an aligned address."""
    buf = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(buf.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned and out.flags.c_contiguous
    return out


@pytest.mark.parametrize("dtype", [np.uint16, np.uint32])
@pytest.mark.parametrize("threads", [None, 4])
def test_misaligned_maps_count_as_values(dtype, threads):
    rng = np.random.default_rng(5)
    gt8, dt8 = random_maps(rng, range(3), 30, shape=(70, 130), dtype=np.uint8, extra=3)
    gt = {i: misaligned(g.astype(dtype)) for i, g in gt8.items()}
    dt = {i: misaligned(d.astype(dtype)) if i != 1 else d for i, d in dt8.items()}
    s = evaluate(gt, dt, 30, ignore_label=2, num_threads=threads)
    assert_matches_reference(s, [(gt[i], dt[i]) for i in sorted(gt)], 30, ignore=2)


def test_fortran_order_pixels_are_read_row_major():
    a = np.array([[1, 2], [3, 4]], dtype=np.uint8).T  # [[1, 3], [2, 4]]
    s = evaluate({0: a}, {0: np.array([[1, 3], [2, 4]], dtype=np.uint8)}, 5)
    assert s.confusion_matrix.trace == 4


@pytest.mark.parametrize("ignore", [0, 3, 255, 300])
def test_ignore_label_masks_ground_truth_only(ignore):
    rng = np.random.default_rng(3)
    gt, dt = random_maps(rng, range(5), 6, shape=(16, 16), extra=250)
    for g in gt.values():
        g[:2] = 255
    s = evaluate(gt, dt, 6, ignore_label=ignore, num_threads=2)
    assert_matches_reference(s, [(gt[i], dt[i]) for i in range(5)], 6, ignore=ignore)


def test_label_remap_applies_to_predictions_once():
    gt = {1: np.array([[2, 3, 0, 1]], dtype=np.uint8)}
    dt = {1: np.array([[1, 2, 3, 0]], dtype=np.uint8)}
    s = evaluate(gt, dt, 4, label_remap={1: 2, 2: 3, 3: 0})
    # 1 -> 2, 2 -> 3, 3 -> 0 (never 1 -> 3), 0 stays.
    assert [s.confusion_matrix.get(2, 2), s.confusion_matrix.get(3, 3), s.confusion_matrix.get(0, 0),
            s.confusion_matrix.get(1, 0)] == [1, 1, 1, 1]
    rng = np.random.default_rng(5)
    gt, dt = random_maps(rng, range(8), 10, shape=(11, 9), extra=3)
    remap = {3: 0, 11: 2, 5: 40}
    s = evaluate(gt, dt, 10, label_remap=remap, num_threads=3)
    assert_matches_reference(s, [(gt[i], dt[i]) for i in range(8)], 10, remap=remap)
    empty = evaluate(gt, dt, 10, label_remap={})
    assert empty.confusion_matrix.counts().tolist() == evaluate(gt, dt, 10).confusion_matrix.counts().tolist()


def test_predictions_without_ground_truth_are_ignored():
    rng = np.random.default_rng(2)
    gt, dt = random_maps(rng, [1, 2], 4)
    dt[3] = np.full((3, 3), 1, np.uint8)
    s = evaluate(gt, dt, 4)
    assert_matches_reference(s, [(gt[1], dt[1]), (gt[2], dt[2])], 4)


def test_summary_values_and_zero_support():
    gt = {0: np.array([[0, 0, 0, 0]], np.uint8)}
    dt = {0: np.array([[0, 0, 0, 1]], np.uint8)}
    strict = evaluate(gt, dt, 3)
    assert (strict.miou, strict.mean_accuracy, strict.pixel_accuracy, strict.fwiou) == (0.375, 0.75, 0.75, 0.75)
    rows = strict.per_class()
    assert list(rows) == [0, 1, 2]
    assert (rows[0].iou, rows[0].accuracy, rows[0].precision, rows[0].n_gt_pixels, rows[0].n_dt_pixels) == (
        0.75, 0.75, 1.0, 4, 3)
    assert rows[1].iou == 0.0 and math.isnan(rows[1].accuracy) and rows[1].precision == 0.0
    assert math.isnan(rows[2].iou)
    assert repr(rows[1]) == ("ClassSemanticStats(class_id=1, iou=0.0000, accuracy=NaN, precision=0.0000, "
                             "n_gt_pixels=0, n_dt_pixels=1)")
    assert repr(strict) == "SemanticSummary(miou=0.3750, fwiou=0.7500, pixel_accuracy=0.7500, mean_accuracy=0.7500)"
    corrected = evaluate(gt, dt, 3, "corrected").per_class()
    assert corrected[1].accuracy == 0.0 and corrected[2].iou == 0.0
    assert strict.per_group() == {}


def test_class_filter_and_groups():
    rng = np.random.default_rng(9)
    gt, dt = random_maps(rng, range(4), 6, shape=(10, 10))
    full = evaluate(gt, dt, 6)
    s = evaluate(gt, dt, 6, class_filter=[0, 1, 2, 3, 4, 5])
    assert (s.miou, s.mean_accuracy) == pytest.approx((full.miou, full.mean_accuracy))
    none = evaluate(gt, dt, 6, class_filter=[])
    assert (none.miou, none.fwiou, none.pixel_accuracy, none.mean_accuracy) == (0.0, 0.0, 0.0, 0.0)
    assert len(none.per_class()) == 6
    out_of_range = evaluate(gt, dt, 6, class_filter=(7, 9))
    assert out_of_range.miou == 0.0
    g = evaluate(gt, dt, 6, class_grouping=[("b", [2, 2, 9]), ("vehicles", [0, 1]), ("b", [3, 1, 3])]).per_group()
    assert list(g) == ["b", "vehicles"]
    assert g["b"].member_class_ids == [1, 3] and g["b"].label == "b"
    assert g["b"].member_class_ids is not g["b"].member_class_ids
    assert repr(g["vehicles"]).startswith('GroupSemanticStats(label="vehicles", miou=')
    with pytest.raises(TypeError) as e:
        evaluate(gt, dt, 6, class_filter="01")
    assert "while processing 'class_filter'" in getattr(e.value, "__notes__", [""])[0]
    with pytest.raises(TypeError):
        evaluate(gt, dt, 6, class_grouping=[["a", [1]]])


def test_confusion_matrix_class():
    gt = {0: np.array([[0, 1, 2]], np.uint8)}
    dt = {0: np.array([[0, 2, 2]], np.uint8)}
    s = evaluate(gt, dt, 3)
    m = s.confusion_matrix
    assert (m.n_classes, m.total, m.trace) == (3, 3, 2)
    assert m.get(1, 2) == 1 and m.get(g=2, d=2) == 1
    assert repr(m) == "ConfusionMatrix(n_classes=3, total=3, trace=2)"
    with pytest.raises(ValueError, match=r"^ConfusionMatrix.get index out of range: \(3, 0\) for n_classes=3$"):
        m.get(3, 0)
    with pytest.raises(OverflowError):
        m.get(-1, 0)
    a, b = m.counts(), m.counts()
    assert a.dtype == np.uint64 and a.shape == (3, 3) and a.flags.c_contiguous
    a[0, 0] = 99
    assert b[0, 0] == 1 and m.get(0, 0) == 1
    assert s.confusion_matrix is not s.confusion_matrix
    with pytest.raises(AttributeError):
        s.miou = 1.0


@pytest.mark.parametrize(
    "value, got",
    [
        pytest.param(np.zeros((2, 2, 1), np.uint8), "a 3-D ndarray of uint8", id="3-d"),
        pytest.param(np.zeros((2, 2), ">u4"), "a 2-D ndarray of >u4", id="big-endian"),
        pytest.param([[0, 1], [1, 0]], "a list", id="list"),
        pytest.param(np.zeros((2, 2), bool), "a 2-D ndarray of bool", id="bool"),
        pytest.param(np.zeros((2, 2), np.float32), "a 2-D ndarray of float32", id="float32"),
    ],
)
def test_label_map_dtype_refused(value, got):
    with pytest.raises(ValueError, match=r"^semantic gt label_maps\[7\] must be a 2-D array or CPU tensor of 8- to "
                       r"64-bit integers \(signed or unsigned\); got " + re.escape(got) + "$"):
        evaluate({7: value}, {7: np.zeros((2, 2), np.uint8)}, 3)


def test_label_map_bounds_checked_before_copy():
    view = np.broadcast_to(np.zeros((1, 1), np.uint8), (1, 8589934592))
    with pytest.raises(ValueError, match=r"^semantic dt label_maps\[3\] shape \(1, 8589934592\) has a side past 4294967295$"):
        evaluate({3: np.zeros((1, 1), np.uint8)}, {3: view}, 3)


class Five:
    def __index__(self):
        return 5


@pytest.mark.parametrize(
    "gt, dt, message",
    [
        pytest.param({}, {1: np.zeros((1, 1), np.uint8)}, "semantic dataset is empty: no images to evaluate", id="empty"),
        pytest.param({5: np.zeros((1, 1), np.uint8)}, {}, "missing prediction for image_id=5", id="missing"),
        pytest.param({"7": np.zeros((1, 1), np.uint8)}, {}, "semantic gt label_maps dict key must be an integer image id: "
                     "TypeError: ", id="str-key"),
        pytest.param({1: np.zeros((1, 1), np.uint8)}, {2**64: np.zeros((1, 1), np.uint8)},
                     "semantic dt label_maps dict key must be an integer image id: OverflowError: ", id="big-key"),
        pytest.param({5: np.zeros((1, 1), np.uint8), Five(): np.zeros((1, 1), np.uint8)}, {},
                     "semantic gt label_maps has duplicate image_id=5", id="duplicate-id"),
        pytest.param({2: np.zeros((4, 6), np.uint8)}, {2: np.zeros((6, 4), np.uint8)},
                     "semantic shape mismatch on image_id=2: gt=(4, 6), dt=(6, 4)", id="shape"),
        pytest.param({9: np.zeros((1, 2), np.uint8), 3: np.zeros((1, 3), np.uint8)},
                     {9: np.zeros((2, 1), np.uint8), 3: np.zeros((3, 1), np.uint8)},
                     "semantic shape mismatch on image_id=3: gt=(1, 3), dt=(3, 1)", id="first-shape-ascending"),
        # True is no image id, though Python counts it as 1.
        pytest.param({-1: np.zeros((1, 1), np.uint8)}, {True: np.zeros((1, 1), np.uint8)},
                     "semantic dt label_maps key must be an integer image id, not a bool (got True)", id="bool-key"),
    ],
)
def test_input_errors(gt, dt, message):
    with pytest.raises(ValueError) as e:
        evaluate(gt, dt, 3)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize(
    "remap, message",
    [
        pytest.param({5: -1}, "label_remap value must be a class id from 0 to 4294967295: OverflowError: out of range "
                     "integral type conversion attempted", id="negative-value"),
        pytest.param({2**32: 1}, "label_remap key must be a class id from 0 to 4294967295: OverflowError: out of range "
                     "integral type", id="big-key"),
        pytest.param({"a": 1}, "label_remap key must be a class id from 0 to 4294967295: TypeError: ", id="str-key"),
    ],
)
def test_label_remap_errors(remap, message):
    with pytest.raises(ValueError) as e:
        evaluate({1: np.zeros((1, 1), np.uint8)}, {1: np.zeros((1, 1), np.uint8)}, 3, label_remap=remap)
    assert str(e.value).startswith(message)


def test_argument_order_of_checks():
    ok = {1: np.zeros((1, 1), np.uint8)}
    with pytest.raises(ValueError, match=r"^semantic evaluator requires n_classes >= 1$"):
        evaluate(ok, ok, 0, "Strict")
    with pytest.raises(ValueError, match=r"^invalid parity_mode \"Strict\"; expected 'strict' or 'corrected'$"):
        evaluate(ok, ok, 3, "Strict")
    with pytest.raises(TypeError) as e:
        evaluate([], ok, 3, "Strict")
    assert e.value.__notes__ == ["while processing 'gt_label_maps'"]
    with pytest.raises(OverflowError) as e:
        evaluate(ok, ok, -1, "strict")
    assert e.value.__notes__ == ["while processing 'n_classes'"]
    with pytest.raises(TypeError):
        evaluate(ok, ok, 3, "strict", 255)


def test_too_many_classes_is_refused_before_counting():
    ok = {1: np.zeros((1, 1), np.uint8)}
    with pytest.raises(ValueError):
        evaluate(ok, ok, 100000)


@pytest.mark.parametrize("threads", [None, 4])
def test_many_batches_of_copies_equal_bincount(threads):
    """Past the 32 MiB of pixel copies a batch holds (about 16 pairs of
    512 x 512 maps): three batches, uint8 and uint16 mixed."""
    rng = np.random.default_rng(17)
    base_gt, base_dt = random_maps(rng, range(4), 60, shape=(512, 512), extra=4)
    gt = {i: base_gt[i % 4] if i % 5 else base_gt[i % 4].astype(np.uint16) for i in range(40)}
    dt = {i: base_dt[i % 4] for i in range(40)}
    s = evaluate(gt, dt, 60, ignore_label=3, label_remap={7: 8}, num_threads=threads)
    assert_matches_reference(s, [(gt[i], dt[i]) for i in range(40)], 60, ignore=3, remap={7: 8})


# Batches of copies: 2 MiB of pixel pairs on one thread (0.94 Mi pixels as
# bytes or 16-bit table cells beside their run starts, 241 Ki widened to
# u32), 2 MiB a thread on a pool up to 16 MiB, and 64 Ki-pixel pieces. Maps
# larger than a batch are split across batches, consecutive maps of another
# kind (cells of contiguous maps of any width up to 254 classes without a
# remap, bytes, bytes with the remap left to the counter, widened) start a
# new batch, and strided maps are copied element by element (contiguous
# bytes with their run starts).
@pytest.mark.parametrize("threads", [None, 2, 4, 9])
def test_maps_split_across_batches_and_kinds_equal_bincount(threads):
    rng = np.random.default_rng(23)
    big_g, big_d = random_maps(rng, range(2), 40, shape=(1031, 1100), extra=3)  # 1.13 Mi pixels
    small_g, small_d = random_maps(rng, range(3), 40, shape=(257, 511), extra=3)
    gt, dt = {}, {}
    for i in range(14):
        src_g, src_d = (big_g, big_d) if i % 3 == 0 else (small_g, small_d)
        g, d = src_g[i % len(src_g)], src_d[i % len(src_d)]
        kind = i % 4
        if kind == 1:
            d = d.astype(np.uint16)  # bytes, remapped while copied
        elif kind == 2:
            g, d = g.astype(np.uint32), d.astype(np.uint32)
        elif kind == 3:
            g, d = np.asfortranarray(g), d[::-1, ::-1].copy()[::-1, ::-1]
        gt[i], dt[i] = g, d
    remap = {7: 8, 8: 7, 39: 100}
    pairs = [(gt[i], dt[i]) for i in range(14)]
    # Cells up to 254 classes without a remap, bytes at 255, every pair
    # widened past the byte classes.
    for n, r in ((40, remap), (40, None), (254, None), (255, None), (300, remap)):
        s = evaluate(gt, dt, n, ignore_label=2, label_remap=r, num_threads=threads)
        assert_matches_reference(s, pairs, n, ignore=2, remap=r)


def test_thread_counts_agree_on_one_map_larger_than_every_batch():
    """One pair of 8.4 Mi pixels: past the 16 MiB of a pool's batch."""
    rng = np.random.default_rng(29)
    g = rng.integers(0, 19, size=(2900, 2900), dtype=np.uint8)
    d = np.where(rng.random(g.shape) < 0.1, rng.integers(0, 19, size=g.shape), g).astype(np.uint8)
    got = [evaluate({1: g}, {1: d}, 19, ignore_label=0, num_threads=t).confusion_matrix.counts()
           for t in (None, 2, 4, 9)]
    assert_matches_reference(evaluate({1: g}, {1: d}, 19, ignore_label=0), [(g, d)], 19, ignore=0)
    for c in got[1:]:
        np.testing.assert_array_equal(c, got[0])


@pytest.mark.parametrize("threads", [None, 4, 9])
def test_map_reshaped_while_the_counting_runs_is_raised_when_copied(threads):
    """The maps are checked at the call's start and again when their first
    batch is copied. A thread waiting for the interpreter lock reshapes the
    last prediction as soon as the call first releases it (a long switch
    interval keeps it from running sooner); the map is reached about 10 MiB
    of copies later, past every batch, and the call stops its pool halfway
    and raises the mismatch. On a loaded machine the thread may get its turn
    only after that copy: the call then counts the maps as they were, which
    must equal the reference; the attempts go on until the reshape has
    landed in time once."""
    rng = np.random.default_rng(31)
    gt, dt = random_maps(rng, range(1, 24), 19, shape=(256, 1024), noise=0.05)
    pairs = [(gt[i], dt[i].copy()) for i in range(1, 24)]
    raised = 0
    for _ in range(20):
        dt[23].shape = (256, 1024)
        go = threading.Event()

        def reshape():
            go.wait()
            dt[23].shape = (1024, 256)

        helper = threading.Thread(target=reshape)
        interval = sys.getswitchinterval()
        sys.setswitchinterval(30.0)
        try:
            helper.start()
            go.set()
            try:
                s = evaluate(gt, dt, 19, ignore_label=0, num_threads=threads)
            except ValueError as e:
                assert str(e) == "semantic shape mismatch on image_id=23: gt=(256, 1024), dt=(1024, 256)"
                raised += 1
            else:
                assert_matches_reference(s, pairs, 19, ignore=0)
        finally:
            sys.setswitchinterval(interval)
            helper.join(timeout=60)
        assert not helper.is_alive()
        if raised:
            break
    assert raised == 1
    # The same maps, reshaped back, count as before.
    dt[23].shape = (256, 1024)
    s = evaluate(gt, dt, 19, ignore_label=0, num_threads=threads)
    assert_matches_reference(s, pairs, 19, ignore=0)


def test_empty_rows_and_columns_are_accepted():
    z = np.zeros((0, 5), np.uint16)
    s = evaluate({1: z, 2: np.ones((1, 1), np.uint8)}, {1: z.copy(), 2: np.ones((1, 1), np.uint8)}, 3)
    assert s.confusion_matrix.total == 1


def mutating_key(d, change):
    """A key whose __index__ changes `d` while it is walked."""

    class Key:
        def __index__(self):
            change(d)
            return 1

    return Key()


def grow(d):
    d[100] = d.get(100, np.zeros((1, 1), np.uint8))


def shrink(d):
    d.pop(2, None)


def replace(d):
    # The key walked is replaced at an unchanged size: the walk then meets
    # more entries than the dict holds, where Python's own loop fails too.
    first = next(iter(d))
    d[3] = d.pop(first)


DICT_CHANGES = [grow, shrink, replace]


@pytest.mark.parametrize("change", DICT_CHANGES)
@pytest.mark.parametrize("side", ["gt", "dt", "label_remap"])
def test_dict_changed_while_walked_raises_runtime_error(side, change):
    m = np.zeros((1, 1), np.uint8)
    gt, dt, remap = {1: m}, {1: m}, None
    if side == "label_remap":
        remap = {}
        remap[mutating_key(remap, change)] = 0
        remap[2] = 1
    else:
        d = {}
        d[mutating_key(d, change)] = m
        d[2] = m
        if side == "gt":
            gt = d
            dt = {1: m, 2: m, 3: m, 100: m}
        else:
            dt = d
    with pytest.raises(RuntimeError, match="dictionary (changed size|keys changed) during iteration"):
        evaluate(gt, dt, 3, label_remap=remap)


@pytest.mark.parametrize("change", DICT_CHANGES)
def test_png_path_dict_changed_while_walked_raises_runtime_error(change, tmp_path):
    d = {}
    d[mutating_key(d, change)] = str(tmp_path / "a.png")
    d[2] = str(tmp_path / "b.png")
    with pytest.raises(RuntimeError, match="dictionary (changed size|keys changed) during iteration"):
        _core.evaluate_semantic_from_pngs(d, {}, 3, "strict")
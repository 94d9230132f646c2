"""Accumulation against pycocotools' COCOeval.accumulate() on hand-made cells."""

import contextlib
import copy
import io

import numpy as np
import pytest

pytest.importorskip("pycocotools")
from pycocotools.cocoeval import COCOeval  # noqa: E402

IOU_THRS = np.linspace(0.5, 0.95, int(np.round((0.95 - 0.5) / 0.05)) + 1, endpoint=True)
REC_THRS = np.linspace(0.0, 1.00, int(np.round((1.00 - 0.0) / 0.01)) + 1, endpoint=True)


def random_cells(rng, K, A, I, T, max_d=150, nan=False):
    """evalImgs-shaped cells: None or dicts with the reference's keys.

    Scores are quantised so ties are common; the area ranges of one
    (category, image) share their detections and differ in ignore flags,
    now and then also in their scores.
    """
    cells = [None] * (K * A * I)
    for k in range(K):
        for i in range(I):
            if rng.random() < 0.25:
                continue
            d = int(rng.integers(0, max_d + 1)) if rng.random() < 0.15 else int(rng.integers(0, 12))
            g = int(rng.integers(0, 6))
            scores = np.sort(np.round(rng.random(d) * 8) / 8)[::-1].copy()
            if nan and d and rng.random() < 0.3:
                scores[int(rng.integers(0, d))] = np.nan
            for a in range(A):
                s = scores.copy()
                if d and rng.random() < 0.1:
                    s = np.sort(np.round(rng.random(d) * 8) / 8)[::-1].copy()
                matched = rng.random((T, d)) < 0.5
                cells[k * A * I + a * I + i] = {
                    "dtScores": list(s),
                    "dtMatches": np.where(matched, 7, 0).astype(np.float64),
                    "dtIgnore": rng.random((T, d)) < 0.2,
                    "gtIgnore": (rng.random(g) < 0.3).astype(np.int64),
                }
    return cells


def reference_accumulate(cells, K, A, I, max_dets, rec_thrs=REC_THRS):
    ev = COCOeval(iouType="bbox")
    p = ev.params
    p.catIds = list(range(1, K + 1))
    p.imgIds = list(range(I))
    p.areaRng = [[0, 1e10], [0, 32**2], [32**2, 96**2], [96**2, 1e10]][:A]
    p.areaRngLbl = ["all", "small", "medium", "large"][:A]
    p.maxDets = list(max_dets)
    p.iouThrs = IOU_THRS
    p.recThrs = rec_thrs
    ev.evalImgs = cells
    ev._paramsEval = copy.deepcopy(p)
    with contextlib.redirect_stdout(io.StringIO()):
        ev.accumulate()
    return ev


def to_hook_cells(cells):
    out = []
    for c in cells:
        if c is None:
            out.append(None)
            continue
        T = c["dtMatches"].shape[0]
        out.append((
            np.asarray(c["dtScores"], dtype=np.float64),
            np.asarray(c["gtIgnore"], dtype=np.uint8),
            np.ascontiguousarray(c["dtMatches"] != 0, dtype=np.uint8),
            np.ascontiguousarray(c["dtIgnore"], dtype=np.uint8),
            T,
            T,
        ))
    return out


def ours(hooks, cells, K, A, I, max_dets, threads=0, T=len(IOU_THRS), rec_thrs=REC_THRS):
    res = hooks.accumulate(to_hook_cells(cells), T, list(rec_thrs), list(max_dets), K, A, I, threads)
    return [np.frombuffer(data, dtype=np.float64).reshape(shape) for data, shape in res]


def assert_bits(a, b):
    assert a.shape == b.shape
    assert a.dtype == b.dtype == np.float64
    # Bitwise, so that NaN entries and signed zeros compare too.
    np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.parametrize(
    "ladder",
    [
        pytest.param([1, 10, 100], id="1-10-100"),
        pytest.param([0, 3, 100], id="0-3-100"),
        pytest.param([100, 1, 10], id="100-1-10"),
    ],
)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_accumulate_matches_reference(hooks, ladder, seed):
    rng = np.random.default_rng(seed)
    K, A, I, T = 3, 4, 30, len(IOU_THRS)
    cells = random_cells(rng, K, A, I, T)
    ev = reference_accumulate(cells, K, A, I, ladder)
    precision, recall, scores = ours(hooks, cells, K, A, I, ladder)
    assert_bits(precision, ev.eval["precision"])
    assert_bits(recall, ev.eval["recall"])
    assert_bits(scores, ev.eval["scores"])


def test_accumulate_nan_scores_match_reference(hooks):
    # Merged blobs can carry NaN scores; NumPy's sort puts them last.
    rng = np.random.default_rng(11)
    K, A, I, T = 3, 4, 30, len(IOU_THRS)
    cells = random_cells(rng, K, A, I, T, nan=True)
    ev = reference_accumulate(cells, K, A, I, [1, 10, 100])
    precision, recall, scores = ours(hooks, cells, K, A, I, [1, 10, 100])
    assert_bits(precision, ev.eval["precision"])
    assert_bits(recall, ev.eval["recall"])
    assert_bits(scores, ev.eval["scores"])


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_parallel_is_bit_identical(hooks, threads):
    rng = np.random.default_rng(5)
    K, A, I, T = 11, 4, 40, len(IOU_THRS)
    cells = random_cells(rng, K, A, I, T, nan=True)
    seq = ours(hooks, cells, K, A, I, [1, 10, 100])
    par = ours(hooks, cells, K, A, I, [1, 10, 100], threads=threads)
    for s, p in zip(seq, par):
        assert_bits(s, p)


def test_validation_messages(hooks):
    cells = [None] * 11
    with pytest.raises(ValueError) as e:
        ours(hooks, cells, 1, 4, 3, [1, 10, 100])
    assert str(e.value) == (
        "dimension mismatch: eval_imgs len 11 != n_categories(1) * n_area_ranges(4) * n_images(3) = 12"
    )
    cell = (np.array([0.5]), np.zeros(1, np.uint8), np.zeros(10, np.uint8), np.zeros(10, np.uint8), 10, 10)
    with pytest.raises(ValueError) as e:
        hooks.accumulate([cell], 1, list(REC_THRS), [1], 1, 1, 1, 0)
    assert str(e.value) == "dimension mismatch: PerImageEval row count 10 != iou_thresholds len 1"
    cell = (np.array([0.5, 0.4]), np.zeros(1, np.uint8), np.zeros(2, np.uint8), np.zeros(4, np.uint8), 1, 2)
    with pytest.raises(ValueError) as e:
        hooks.accumulate([cell], 1, list(REC_THRS), [1], 1, 1, 1, 0)
    assert str(e.value) == "dimension mismatch: PerImageEval.dt_matched [1, 2] != dt_ignore [2, 2]"
    cell = (np.array([0.5]), np.zeros(1, np.uint8), np.zeros(2, np.uint8), np.zeros(2, np.uint8), 1, 1)
    with pytest.raises(ValueError) as e:
        hooks.accumulate([cell], 1, list(REC_THRS), [1], 1, 1, 1, 0)
    assert str(e.value) == "dimension mismatch: PerImageEval.dt_matched cols 2 != dt_scores len 1"


def test_empty_ladder_gives_empty_m_axis(hooks):
    rng = np.random.default_rng(3)
    cells = random_cells(rng, 2, 4, 5, len(IOU_THRS))
    precision, recall, scores = ours(hooks, cells, 2, 4, 5, [])
    assert precision.shape == (10, 101, 2, 4, 0)
    assert recall.shape == (10, 2, 4, 0)
    assert scores.shape == (10, 101, 2, 4, 0)

"""`EvalCells.calibrate`: generated cells against a NumPy reference of the
same binning and Wilson intervals, the two Arrow tables, and the errors."""

import math
import random
import threading

import numpy as np
import pytest

import eval_sets

pa = pytest.importorskip("pyarrow")
core = pytest.importorskip("tolmark._core")

Z = 1.959963984540054
RELIABILITY = ["bin_id", "score_lo", "score_hi", "mean_score", "accuracy", "count", "gap", "ci_lo", "ci_hi"]


def generated(seed, k=3, a=2, i=7, t=3, empty_every=4, max_d=9, ties=False):
    rng = random.Random(seed)
    cells = []
    for slot in range(k * a * i):
        if slot % empty_every == 1:
            cells.append(None)
            continue
        d = rng.randint(0, max_d)
        scores = sorted((round(rng.random(), 1 if ties else 6) for _ in range(d)), reverse=True)
        cells.append({"dt_scores": scores,
                      "dt_matched": [[rng.random() < 0.6 for _ in range(d)] for _ in range(t)],
                      "dt_ignore": [[rng.random() < 0.1 for _ in range(d)] for _ in range(t)]})
    return {"n_categories": k, "n_area_ranges": a, "n_images": i, "iou_thresholds": [0.5, 0.75, 0.9][:t],
            "parity_mode": "strict", "cells": cells}


def reference(store, iou_index, n_bins, binning, min_score, per_class):
    """The calibration spelled out in NumPy: samples in category, image, detection order."""
    K, A, I = store["n_categories"], store["n_area_ranges"], store["n_images"]
    samples = []
    for k in range(K):
        for i in range(I):
            c = store["cells"][k * A * I + i]
            if c is None:
                continue
            for d, s in enumerate(c["dt_scores"]):
                if c["dt_ignore"][iou_index][d] or min_score > s:
                    continue
                samples.append((s, 1.0 if c["dt_matched"][iou_index][d] else 0.0, k))
    if not samples:
        return math.nan, math.nan, 0, 0, {n: [] for n in RELIABILITY}, None
    s = np.sort(np.array([x[0] for x in samples]))
    if binning == "equal_width":
        edges = list(np.linspace(max(min_score, s[0]), 1.0, n_bins + 1))
    else:
        m = len(s) - 1
        edges = []
        for j in range(n_bins + 1):
            q = j / n_bins
            if m == 0:
                edges.append(s[0])
                continue
            pos = q * m
            lo, hi = min(m, math.floor(pos)), min(m, math.ceil(pos))
            edges.append((s[hi] - s[lo]) * (pos - lo) + s[lo])
    merged = []
    for e in edges:
        if not merged or e != merged[-1]:
            merged.append(e)
    nb = len(merged) - 1

    def bins_of(subset):
        cols = {n: [] for n in RELIABILITY}
        if nb <= 0:
            return cols, math.nan, math.nan
        members = [[] for _ in range(nb)]
        for score, tp, _ in subset:
            if score < merged[0] or score > merged[-1]:
                continue
            j = next(j for j in range(nb) if merged[j] <= score < merged[j + 1] or j == nb - 1)
            members[j].append((score, tp))
        total = sum(len(b) for b in members)
        ece, mce = 0.0, 0.0
        for b, mem in enumerate(members):
            n = len(mem)
            cols["bin_id"].append(b)
            cols["score_lo"].append(merged[b])
            cols["score_hi"].append(merged[b + 1])
            cols["count"].append(n)
            if n == 0:
                for c in ("mean_score", "accuracy", "gap", "ci_lo", "ci_hi"):
                    cols[c].append(math.nan)
                continue
            mean = float(np.sum([x[0] for x in mem])) / n
            acc = float(np.sum([x[1] for x in mem])) / n
            gap = acc - mean
            z2 = Z * Z
            denom = z2 / n + 1.0
            center = (z2 / (n + n) + acc) / denom
            half = math.sqrt(max(z2 / ((4 * n) * n) + (1 - acc) * acc / n, 0.0)) * (Z / denom)
            cols["mean_score"].append(mean)
            cols["accuracy"].append(acc)
            cols["gap"].append(gap)
            cols["ci_lo"].append(center - half)
            cols["ci_hi"].append(center + half)
            ece += (n / total) * abs(gap)
            mce = max(mce, abs(gap))
        if total == 0:
            ece = mce = math.nan
        return cols, ece, mce

    cols, ece, mce = bins_of(samples)
    rows = None
    if per_class:
        rows = {"class_id": [], "ece": [], "mce": [], "n": []}
        for k in sorted({x[2] for x in samples}):
            c, e, m = bins_of([x for x in samples if x[2] == k])
            rows["class_id"].append(k)
            rows["ece"].append(e)
            rows["mce"].append(m)
            rows["n"].append(sum(c["count"]))
    return ece, mce, sum(cols["count"]), max(nb, 0), cols, rows


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    if isinstance(a, float) or isinstance(b, float):
        return math.isclose(a, b, rel_tol=0, abs_tol=1e-12)
    return a == b


def check(store, *args):
    iou_index, n_bins, binning, min_score, per_class = args
    got = core.EvalCells.from_python_cells(store).calibrate(iou_index, n_bins, binning, min_score, "wilson",
                                                             per_class, "macro")
    want = reference(store, iou_index, n_bins, binning, min_score, per_class)
    assert len(got) == 6
    for g, w in zip(got[:4], want[:4]):
        assert same(g, w), (got[:4], want[:4])
    assert type(got[0]) is float and type(got[2]) is int and type(got[3]) is int
    rel = pa.record_batch(got[4])
    assert rel.schema.metadata == {b"tolmark.schema_version": b"1", b"tolmark.table": b"calibration_reliability"}
    d = rel.to_pydict()
    assert list(d) == RELIABILITY
    for name in RELIABILITY:
        assert len(d[name]) == len(want[4][name]) and all(map(same, d[name], want[4][name])), name
    if want[5] is None:
        assert got[5] is None
    else:
        pc = pa.record_batch(got[5])
        assert pc.schema.metadata[b"tolmark.table"] == b"calibration_per_class"
        p = pc.to_pydict()
        for name in ("class_id", "ece", "mce", "n"):
            assert all(map(same, p[name], want[5][name])) and len(p[name]) == len(want[5][name]), name
    return got


CASES = [
    pytest.param(0, (0, 10, "quantile", 0.0, False), id="quantile-10"),
    pytest.param(1, (1, 4, "equal_width", 0.0, True), id="equal-width-per-class"),
    pytest.param(2, (2, 1, "quantile", 0.3, True), id="one-bin-min-score"),
    pytest.param(3, (0, 64, "quantile", 0.0, True), id="more-bins-than-distinct"),
    pytest.param(4, (0, 7, "equal_width", 0.5, False), id="equal-width-min-score"),
]


@pytest.mark.parametrize("seed,args", CASES)
def test_equals_numpy_reference(seed, args):
    check(generated(seed, ties=seed % 2 == 1), *args)


def test_scores_past_the_sort_block():
    # Some 600,000 kept detections in three classes, scores with ties: the
    # scores are sorted a block of 262,144 at a time and merged, the samples
    # grouped by class by counting, each class's kept in gather order.
    got = check(generated(7, k=3, a=1, i=2, t=1, empty_every=10**9, max_d=300_000, ties=True), 0, 12, "quantile", 0.0,
                True)
    assert got[2] > 2 * 262_144, got[2]


def test_four_detections_in_two_quantile_bins():
    store = {"n_categories": 1, "n_area_ranges": 1, "n_images": 1, "iou_thresholds": [0.5], "parity_mode": "strict",
             "cells": [{"dt_scores": [0.8, 0.6, 0.4, 0.2], "dt_matched": [[True, True, True, False]],
                        "dt_ignore": [[False] * 4]}]}
    ece, mce, n, nb, rel, per = check(store, 0, 2, "quantile", 0.0, False)
    assert (n, nb, per) == (4, 2, None)
    assert math.isclose(ece, 0.25, abs_tol=1e-12) and math.isclose(mce, 0.3, abs_tol=1e-12)
    d = pa.record_batch(rel).to_pydict()
    assert d["score_lo"] == pytest.approx([0.2, 0.5]) and d["count"] == [2, 2]
    assert d["ci_lo"][0] == pytest.approx(0.0945, abs=1e-4) and d["ci_hi"][1] == pytest.approx(1.0, abs=1e-4)


def test_grid_cells_equal_their_python_spelling():
    gt, dets = eval_sets.make_set(seed=5, n_images=20)
    grid = core.evaluate_bbox_grid(eval_sets.to_bytes(gt), eval_sets.to_bytes(dets), "strict", 100, True,
                                   retain_meta=True)
    cells = []
    for e in grid.eval_imgs():
        if e is None:
            cells.append(None)
        else:
            cells.append({"dt_scores": [float(x) for x in e["dtScores"]],
                          "dt_matched": (np.asarray(e["dtMatches"]) > 0).tolist(),
                          "dt_ignore": np.asarray(e["dtIgnore"]).astype(bool).tolist()})
    spelled = {"n_categories": grid.n_categories, "n_area_ranges": grid.n_area_ranges, "n_images": grid.n_images,
               "iou_thresholds": [0.5 + 0.05 * t for t in range(10)], "parity_mode": "strict", "cells": cells}
    from_grid = core.cells_from_grid(grid)
    del grid
    for args in [(0, 10, "quantile", 0.0, "wilson", True, "macro"), (5, 15, "equal_width", 0.2, "wilson", True,
                                                                      "micro")]:
        a = from_grid.calibrate(*args)
        b = core.EvalCells.from_python_cells(spelled).calibrate(*args)
        assert a[:4] == b[:4] and a[2] > 0
        assert pa.record_batch(a[4]).equals(pa.record_batch(b[4]))
        assert pa.record_batch(a[5]).equals(pa.record_batch(b[5]))
    check(spelled, 0, 10, "quantile", 0.0, True)


def test_empty_store_and_nan_min_score():
    empty = core.EvalCells.from_python_cells({"n_categories": 0, "n_area_ranges": 4, "n_images": 3,
                                              "iou_thresholds": [0.5], "parity_mode": "corrected", "cells": []})
    for confidence in ("wilson", "clopper_pearson"):
        for per_class in (False, True):
            ece, mce, n, nb, rel, per = empty.calibrate(0, 5, "quantile", 0.0, confidence, per_class, "micro")
            assert math.isnan(ece) and math.isnan(mce) and (n, nb, per) == (0, 0, None)
            rb = pa.record_batch(rel)
            assert (rb.num_rows, rb.num_columns) == (0, 9)
    # A NaN min_score would let every detection through (the calibration
    # compares min_score > score, which no NaN satisfies): refused instead.
    store = generated(7)
    with pytest.raises(core.InvalidConfigError, match="^min_score must be a number, got NaN"):
        core.EvalCells.from_python_cells(store).calibrate(0, 5, "quantile", math.nan, "wilson", False, "macro")


def test_parity_and_aggregation_do_not_change_the_result():
    store = generated(8)
    a = core.EvalCells.from_python_cells(store).calibrate(0, 6, "quantile", 0.0, "wilson", True, "macro")
    store["parity_mode"] = "corrected"
    b = core.EvalCells.from_python_cells(store).calibrate(0, 6, "quantile", 0.0, "wilson", True, "micro")
    assert a[:4] == b[:4] and pa.record_batch(a[5]).equals(pa.record_batch(b[5]))


def test_per_class_false_gives_none_and_class_ids_are_positions():
    store = generated(9, k=4)
    assert core.EvalCells.from_python_cells(store).calibrate(0, 3, "quantile", 0.0, "wilson", False, "macro")[5] \
        is None
    per = core.EvalCells.from_python_cells(store).calibrate(0, 3, "quantile", 0.0, "wilson", True, "macro")[5]
    assert pa.record_batch(per).column("class_id").to_pylist() == [0, 1, 2, 3]


ERRORS = [
    pytest.param((0, 5, "Quantile", 0.0, "Wilson", False, "macro"), ValueError,
                 "binning must be 'quantile' or 'equal_width', got Quantile", id="binning-first"),
    pytest.param((0, 5, "quantile", 0.0, "wilson ", False, "MACRO"), ValueError,
                 "confidence must be 'wilson' or 'clopper_pearson', got wilson ", id="confidence"),
    pytest.param((0, 0, "quantile", 0.0, "wilson", False, "Micro"), ValueError,
                 "per_class_aggregation must be 'macro' or 'micro', got Micro", id="aggregation-before-n_bins"),
    pytest.param((0, 0, "quantile", 0.0, "wilson", False, "macro"), "InvalidConfigError",
                 "invalid config: calibration n_bins must be > 0", id="n_bins-0"),
    pytest.param((3, 5, "quantile", 0.0, "wilson", False, "macro"), "InvalidConfigError",
                 "invalid config: calibration iou_index 3 out of range for T=3", id="iou-index"),
    pytest.param((0, 5, "quantile", 0.0, "clopper_pearson", False, "macro"), "InvalidConfigError",
                 "invalid config: Clopper-Pearson CI not yet implemented; use Wilson", id="clopper-pearson"),
    pytest.param((-1, 5, "quantile", 0.0, "wilson", False, "macro"), OverflowError, "iou_index", id="negative-index"),
    pytest.param((0, 5, "quantile", "0", "wilson", False, "macro"), TypeError, "min_score", id="min-score-str"),
    pytest.param((0, 5, "quantile", 0.0, "wilson", 1, "macro"), TypeError, "per_class", id="per-class-int"),
]


@pytest.mark.parametrize("args,exc,message", ERRORS)
def test_errors(args, exc, message):
    cells = core.EvalCells.from_python_cells(generated(10))
    exc_type = getattr(core, exc) if isinstance(exc, str) else exc
    with pytest.raises(exc_type) as e:
        cells.calibrate(*args)
    if exc in (OverflowError, TypeError):
        assert f"while processing '{message}'" in e.value.__notes__
    else:
        assert str(e.value) == message


def test_non_finite_score_of_a_counted_detection():
    store = generated(11, k=1, a=1, i=1, empty_every=10**9, max_d=0)
    store["cells"] = [{"dt_scores": [float("nan"), 0.5], "dt_matched": [[True, False]], "dt_ignore": [[True, False]]}]
    store["iou_thresholds"] = [0.5]
    ok = core.EvalCells.from_python_cells(store).calibrate(0, 2, "equal_width", 0.0, "wilson", False, "macro")
    assert ok[2] == 1  # the ignored NaN is skipped
    store["cells"][0]["dt_ignore"] = [[False, False]]
    with pytest.raises(core.NonFiniteError) as e:
        core.EvalCells.from_python_cells(store).calibrate(0, 2, "quantile", 0.9, "wilson", False, "macro")
    assert "calibration::dt_scores" in str(e.value)


def test_keyword_arguments_and_signature():
    cells = core.EvalCells.from_python_cells(generated(12))
    kw = dict(iou_index=0, n_bins=4, binning="quantile", min_score=0.0, confidence="wilson", per_class=True,
              per_class_aggregation="macro")
    assert cells.calibrate(**kw)[:4] == cells.calibrate(*kw.values())[:4]
    with pytest.raises(TypeError):
        cells.calibrate(0, 4, "quantile", 0.0, "wilson", True)
    assert core.EvalCells.calibrate.__text_signature__ == (
        "($self, iou_index, n_bins, binning, min_score, confidence, per_class, per_class_aggregation)")


def test_threads_calibrate_one_store_at_once():
    cells = core.EvalCells.from_python_cells(generated(13, k=6, i=40, max_d=30))
    want = cells.calibrate(1, 12, "quantile", 0.1, "wilson", True, "macro")
    results, start = [], threading.Barrier(8)

    def work():
        start.wait()
        for _ in range(10):
            results.append(cells.calibrate(1, 12, "quantile", 0.1, "wilson", True, "macro"))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 80
    for r in results:
        assert r[:4] == want[:4] and pa.record_batch(r[4]).equals(pa.record_batch(want[4]))


def test_single_distinct_score_under_quantile_binning():
    store = {"n_categories": 2, "n_area_ranges": 1, "n_images": 1, "iou_thresholds": [0.5], "parity_mode": "strict",
             "cells": [{"dt_scores": [0.4, 0.4], "dt_matched": [[True, False]], "dt_ignore": [[False, False]]},
                       {"dt_scores": [0.4], "dt_matched": [[True]], "dt_ignore": [[False]]}]}
    ece, mce, n, nb, rel, per = check(store, 0, 5, "quantile", 0.0, True)
    assert math.isnan(ece) and (n, nb) == (0, 0) and pa.record_batch(rel).num_rows == 0
    p = pa.record_batch(per).to_pydict()
    assert p["class_id"] == [0, 1] and p["n"] == [0, 0] and all(math.isnan(x) for x in p["ece"])

"""User-given recall thresholds in any order, against pycocotools run with the
same `params.recThrs`.

pycocotools fills each precision column with one loop inside one try block:
the first threshold above the final recall stops it, and every threshold
listed after that one keeps its 0, even where it is reached. Strict mode
follows it; corrected mode looks every threshold up on its own.
"""

import numpy as np
import pytest

from eval_sets import make_set, run_pycocotools, to_bytes

pytest.importorskip("pycocotools")
import tolmark._core as core  # noqa: E402

# Sorted, descending, shuffled with the reachable and unreachable mixed,
# repeated entries, and a list whose first entry is out of reach.
RECALL_LISTS = [
    [0.0, 0.25, 0.5, 0.75, 1.0],
    [1.0, 0.75, 0.5, 0.25, 0.0],
    [0.9, 0.1, 0.5, 0.0, 1.0, 0.3, 0.2, 0.6],
    [0.5, 0.2, 0.5, 0.99, 0.01, 0.2],
    [1.0, 0.0, 0.4],
]


def grid(kind, gt, dets, parity, rec_thrs, cap, threads=None):
    fn = core.evaluate_bbox_grid if kind == "bbox" else core.evaluate_segm_grid
    return fn(to_bytes(gt), to_bytes(dets), parity, cap, True, recall_thresholds=rec_thrs, num_threads=threads)


@pytest.mark.parametrize("rec_thrs", RECALL_LISTS)
@pytest.mark.parametrize("kind", ["bbox", "segm"])
def test_strict_follows_pycocotools(kind, rec_thrs):
    gt, dets = make_set(seed=3, kind=kind)
    ladder = (1, 10, 100)
    ev, _ = run_pycocotools(gt, dets, kind, ladder, rec_thrs=rec_thrs)
    for threads in (1, 8):
        acc = grid(kind, gt, dets, "strict", rec_thrs, ladder[-1], threads).accumulate(list(ladder))
        for name in ("precision", "recall", "scores"):
            np.testing.assert_array_equal(getattr(acc, name), ev.eval[name], err_msg=name)
        assert acc.summarize().stats == list(ev.stats)


def test_a_reached_threshold_after_an_unreached_one():
    # 1.0 first, which no curve here reaches, then 0.0 and 0.4.
    gt, dets = make_set(seed=3, kind="bbox")
    rec_thrs = [1.0, 0.0, 0.4]
    ev, _ = run_pycocotools(gt, dets, "bbox", (1, 10, 100), rec_thrs=rec_thrs)
    strict = grid("bbox", gt, dets, "strict", rec_thrs, 100).accumulate([1, 10, 100])
    np.testing.assert_array_equal(strict.precision, ev.eval["precision"])
    short = (strict.recall >= 0) & (strict.recall < 1.0)
    assert short.any()
    for r in (0, 1, 2):
        assert (strict.precision[:, r][short] == 0).all() and (strict.scores[:, r][short] == 0).all()

    # Corrected takes the thresholds in ascending order only.
    with pytest.raises(core.InvalidConfigError) as e:
        grid("bbox", gt, dets, "corrected", rec_thrs, 100)
    assert str(e.value) == UNSORTED.format(1, "0", "1")


UNSORTED = ("invalid config: recall_thresholds[{}] is {}, below {} before it; parity_mode=\"corrected\" takes "
            "recall thresholds in ascending order")
MAN = {"manifest_version": "1", "key_kind": "image_id", "rows": []}


def manifest(gt):
    return dict(MAN, rows=[{"key": im["id"], "k": "ab"[im["id"] % 2]} for im in gt["images"]])


def grid_with_dataset(gt, dets, parity, rec_thrs):
    ds = core.CocoDataset.from_json(to_bytes(gt))
    return core.evaluate_bbox_grid_with_dataset(ds, to_bytes(dets), parity, 100, True, recall_thresholds=rec_thrs)


def partitioned(gt, dets, parity, rec_thrs):
    return core.evaluate_bbox_partitioned(to_bytes(gt), to_bytes(dets), parity, 100, True, manifest(gt),
                                          recall_thresholds=rec_thrs)


ROUTES = [pytest.param(lambda gt, d, p, r: grid("bbox", gt, d, p, r, 100), id="grid"),
          pytest.param(grid_with_dataset, id="grid-with-dataset"),
          pytest.param(partitioned, id="partitioned")]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("rec_thrs, at, value, before", [
    pytest.param([0.0, 0.5, 0.25], 2, "0.25", "0.5", id="one-step-down"),
    pytest.param([1.0, 0.75, 0.5, 0.25, 0.0], 1, "0.75", "1", id="descending"),
])
def test_corrected_refuses_unsorted_recall_thresholds(route, rec_thrs, at, value, before):
    gt, dets = make_set(seed=3, kind="bbox")
    with pytest.raises(core.InvalidConfigError) as e:
        route(gt, dets, "corrected", rec_thrs)
    assert str(e.value) == UNSORTED.format(at, value, before)
    # Repeated values are in order.
    route(gt, dets, "corrected", [0.0, 0.5, 0.5, 1.0])


@pytest.mark.parametrize("rec_thrs", RECALL_LISTS)
def test_strict_partitioned_follows_pycocotools(rec_thrs):
    gt, dets = make_set(seed=3, kind="bbox")
    ev, _ = run_pycocotools(gt, dets, "bbox", (1, 10, 100), rec_thrs=rec_thrs)
    assert partitioned(gt, dets, "strict", rec_thrs).overall.stats == list(ev.stats)

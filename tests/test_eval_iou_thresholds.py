"""IoU thresholds outside [0, 1]: strict takes them with pycocotools' numbers,
corrected refuses them on every route that takes `iou_thresholds`.

A threshold above 1 matches nothing and one below 0 matches every pair, so a
list written as percentages ([50, 75]) gives a plausible AP that means nothing.
"""

import numpy as np
import pytest

from eval_sets import make_set, run_pycocotools, to_bytes

pytest.importorskip("pycocotools")
import tolmark._core as core  # noqa: E402

KINDS = ["bbox", "segm", "boundary", "keypoints"]


def extra(kind):
    return {"boundary": (0.02,), "keypoints": ({},)}.get(kind, ())


def data_kind(kind):
    return "segm" if kind == "boundary" else kind


def manifest(gt):
    return {"manifest_version": "1", "key_kind": "image_id",
            "rows": [{"key": im["id"], "k": "ab"[im["id"] % 2]} for im in gt["images"]]}


def grid(kind, gt, dets, parity, thrs):
    fn = getattr(core, f"evaluate_{kind}_grid")
    return fn(to_bytes(gt), to_bytes(dets), parity, 100, True, *extra(kind), iou_thresholds=thrs)


def grid_with_dataset(kind, gt, dets, parity, thrs):
    fn = getattr(core, f"evaluate_{kind}_grid_with_dataset")
    ds = core.CocoDataset.from_json(to_bytes(gt))
    return fn(ds, to_bytes(dets), parity, 100, True, *extra(kind), iou_thresholds=thrs)


def partitioned(kind, gt, dets, parity, thrs):
    fn = getattr(core, f"evaluate_{kind}_partitioned")
    cap = 20 if kind == "keypoints" else 100
    return fn(to_bytes(gt), to_bytes(dets), parity, cap, True, *extra(kind), manifest(gt), iou_thresholds=thrs)


ROUTES = [pytest.param(grid, id="grid"), pytest.param(grid_with_dataset, id="grid-with-dataset"),
          pytest.param(partitioned, id="partitioned")]
# Every function that takes iou_thresholds (the dataset-bound grids are bbox and segm).
ROUTE_KINDS = [pytest.param(r.values[0], k, id=f"{r.id}-{k}") for r in ROUTES for k in KINDS
               if r.id != "grid-with-dataset" or k in ("bbox", "segm")]

OUT_OF_RANGE = "invalid config: iou_thresholds[{}] is {}; parity_mode=\"corrected\" takes IoU thresholds in [0, 1]"
FRACTIONS = "; IoU thresholds are fractions: 0.5, not 50"


@pytest.mark.parametrize("route, kind", ROUTE_KINDS)
@pytest.mark.parametrize("thrs, at, value, hint", [
    pytest.param([50.0, 75.0], 0, "50", True, id="percentages"),
    pytest.param([-0.5], 0, "-0.5", False, id="negative"),
    pytest.param([0.5, 1.5], 1, "1.5", False, id="one-above"),
    pytest.param([1.0000000000000002, 2.0], 0, "1.0000000000000002", True, id="just-above"),
    pytest.param([0.5, -0.0, -1e-300], 2, "-1e-300", False, id="just-below"),
])
def test_corrected_refuses_out_of_range(route, kind, thrs, at, value, hint):
    gt, dets = make_set(seed=5, n_images=6, kind=data_kind(kind))
    with pytest.raises(core.InvalidConfigError) as e:
        route(kind, gt, dets, "corrected", thrs)
    assert str(e.value) == OUT_OF_RANGE.format(at, value) + (FRACTIONS if hint else "")


@pytest.mark.parametrize("route", ROUTES)
def test_corrected_takes_the_bounds(route):
    gt, dets = make_set(seed=5, n_images=6, kind="bbox")
    route("bbox", gt, dets, "corrected", [0.0, -0.0, 0.5, 1.0])


@pytest.mark.parametrize("kind", ["bbox", "segm", "keypoints"])
@pytest.mark.parametrize("thrs", [[50.0, 75.0], [-0.5], [0.5, 1.5]])
def test_strict_takes_them_as_pycocotools_does(kind, thrs):
    gt, dets = make_set(seed=5, kind=kind)
    ladder = [20] if kind == "keypoints" else [1, 10, 100]
    ev, _ = run_pycocotools(gt, dets, kind, ladder, iou_thrs=thrs)
    acc = grid(kind, gt, dets, "strict", thrs).accumulate(ladder)
    np.testing.assert_array_equal(acc.precision, ev.eval["precision"])
    np.testing.assert_array_equal(acc.recall, ev.eval["recall"])
    assert partitioned(kind, gt, dets, "strict", thrs).overall.stats == list(ev.stats)


def test_lvis_grid_refuses_in_corrected():
    gt, dets = make_set(seed=5, n_images=6, kind="bbox")
    for im in gt["images"]:
        im.update(neg_category_ids=[], not_exhaustive_category_ids=[])
    gt["categories"] = [dict(c, frequency="f") for c in gt["categories"]]  # the set's list is shared
    ds = core.CocoDataset.from_lvis_json(to_bytes(gt))
    with pytest.raises(core.InvalidConfigError) as e:
        core.evaluate_bbox_grid_with_dataset(ds, to_bytes(dets), "corrected", 300, True, iou_thresholds=[50.0])
    assert str(e.value) == OUT_OF_RANGE.format(0, "50") + FRACTIONS

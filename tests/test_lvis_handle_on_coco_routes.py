"""A handle read by CocoDataset.from_lvis_json on the routes that evaluate it
as COCO does (the with-dataset summaries, BackgroundEvaluator): they apply
the federated rules but not LVIS's per-image cap over all categories, so
their numbers are neither LVISEval's nor COCOeval's. They keep their numbers
and warn, once a call or evaluator, naming the LVIS route; a COCO handle gets
no warning. The LVIS API runs as the oracle of the LVIS route's number."""
import json
import warnings

import pytest

import tolmark._core as core
import lvis_reference

CAP = 300
LADDER = [1, 10, CAP]


def box_mask(x, y, w, h):
    return [[x, y, x + w, y, x + w, y + h, x, y + h]]


def kp(dx):
    return [v for k in range(17) for v in (12 + k + dx, 20, 2)]


# One image; category 2 is negative on it and has no ground truth anywhere.
LVIS_GT = {
    "images": [{"id": 1, "width": 100, "height": 100, "neg_category_ids": [2], "not_exhaustive_category_ids": []}],
    "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 20, 20], "area": 400,
                     "segmentation": box_mask(10, 10, 20, 20), "keypoints": kp(0), "num_keypoints": 17}],
    "categories": [{"id": 1, "name": "a", "frequency": "f", "keypoints": [str(k) for k in range(17)]},
                   {"id": 2, "name": "b", "frequency": "r"}],
}
# The same records without LVIS's keys: a COCO ground truth.
COCO_GT = {
    "images": [{"id": 1, "width": 100, "height": 100}],
    "annotations": [dict(LVIS_GT["annotations"][0], iscrowd=0)],
    "categories": [{k: v for k, v in c.items() if k != "frequency"} for c in LVIS_GT["categories"]],
}
# 300 false positives at 0.9 in the negative category fill LVIS's cap of the
# image before the one true positive, at 0.1.
DETS = [{"image_id": 1, "category_id": 2, "bbox": [50, 50, 10, 10], "score": 0.9,
         "segmentation": box_mask(50, 50, 10, 10), "keypoints": kp(40)} for _ in range(CAP)]
DETS.append({"image_id": 1, "category_id": 1, "bbox": [10, 10, 20, 20], "score": 0.1,
             "segmentation": box_mask(10, 10, 20, 20), "keypoints": kp(0)})
DETS_B = json.dumps(DETS).encode()


def warning_text(route):
    return (f"tolmark: {route} was given a CocoDataset read by from_lvis_json: it applies LVIS's federated rules "
            "(neg_category_ids, not_exhaustive_category_ids) but not LVIS's per-image cap (each image's top "
            "detections by score over all categories together, up to the largest max_dets entry), so its numbers "
            "are neither LVISEval's nor COCOeval's; for LVIS's numbers pass that handle to "
            "evaluate_bbox_grid_with_dataset or evaluate_segm_grid_with_dataset, then summarize_lvis")


def summary_route(kind):
    extra = {"boundary": (0.02,), "keypoints": ({},)}.get(kind, ())
    fn = getattr(core, f"evaluate_{kind}_summary_with_dataset")
    return lambda ds, parity: fn(ds, DETS_B, parity, LADDER, True, *extra).stats


def background_route(kind):
    def run(ds, parity):
        with core.BackgroundEvaluator(ds, iou_type=kind, parity_mode=parity, max_dets=LADDER,
                                      sigmas={} if kind == "keypoints" else None) as ev:
            # Two submits and a finalize after the construction's warning.
            ev.submit(DETS)
            ev.submit([])
            return ev.finalize().stats
    return run


ROUTES = [pytest.param(f"evaluate_{k}_summary_with_dataset", summary_route(k), id=f"summary-{k}")
          for k in ("bbox", "segm", "boundary", "keypoints")]
ROUTES += [pytest.param("BackgroundEvaluator", background_route(k), id=f"background-{k}")
           for k in ("bbox", "segm", "boundary", "keypoints")]


def recorded(call):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        out = call()
    return out, [(w.category, str(w.message)) for w in got]


@pytest.mark.parametrize("parity", ["strict", "corrected"])
@pytest.mark.parametrize("route, call", ROUTES)
def test_an_lvis_handle_warns_once_and_a_coco_handle_not(route, call, parity):
    lvis = core.CocoDataset.from_lvis_json(json.dumps(LVIS_GT).encode())
    _, got = recorded(lambda: call(lvis, parity))
    assert got == [(UserWarning, warning_text(route))]
    coco = core.CocoDataset.from_json(json.dumps(COCO_GT).encode())
    _, got = recorded(lambda: call(coco, parity))
    assert got == []


@pytest.mark.parametrize("parity", ["strict", "corrected"])
def test_the_lvis_route_caps_the_image_where_the_coco_routes_do_not(parity):
    lvis_api = lvis_reference.lvis_module()
    oracle = lvis_reference.lvis_eval(lvis_api, LVIS_GT, DETS, "bbox", CAP).results["AP50"]
    ds = core.CocoDataset.from_lvis_json(json.dumps(LVIS_GT).encode())
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the LVIS route says nothing
        grid = core.evaluate_bbox_grid_with_dataset(ds, DETS_B, parity, CAP, True)
        lvis_ap50 = grid.accumulate([CAP]).summarize_lvis(ds).stats[1]
    assert oracle == 0.0 and lvis_ap50 == 0.0
    with pytest.warns(UserWarning, match="BackgroundEvaluator was given a CocoDataset read by from_lvis_json"):
        assert background_route("bbox")(ds, parity)[1] == pytest.approx(1.0, abs=1e-12)
    with pytest.warns(UserWarning, match="evaluate_bbox_summary_with_dataset was given"):
        assert summary_route("bbox")(ds, parity)[1] == pytest.approx(1.0, abs=1e-12)

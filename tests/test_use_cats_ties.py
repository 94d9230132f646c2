"""`use_cats=False` with equal scores at the per-image cap.

Strict parity orders an image's detections as the reference does when it
pools categories (category by category, ascending id, each in input order),
corrected parity in input order; the stable score sort keeps that order among
ties, so at the cap the modes keep different detections. Here the cap is 1
and two detections tie: a miss of category 2 listed first, a hit of category
1 listed second.
"""
import contextlib
import copy
import io
import json

import numpy as np
from pycocotools.coco import COCO
from pycocotools.cocoeval import COCOeval

import tolmark._core as core

GT = {"images": [{"id": 1, "width": 100, "height": 100}],
      "categories": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}],
      "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 20, 20], "area": 400,
                       "iscrowd": 0}]}
DT = [{"image_id": 1, "category_id": 2, "bbox": [60, 60, 20, 20], "score": 0.5},
      {"image_id": 1, "category_id": 1, "bbox": [10, 10, 20, 20], "score": 0.5}]


def reference_precision():
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO()
        coco.dataset = copy.deepcopy(GT)
        coco.createIndex()
        ev = COCOeval(coco, coco.loadRes(copy.deepcopy(DT)), "bbox")
        ev.params.useCats = 0
        ev.params.maxDets = [1]
        ev.evaluate()
        ev.accumulate()
    return ev.eval["precision"]


def precision(mode):
    g = core.evaluate_bbox_grid(json.dumps(GT).encode(), DT, mode, 1, False)
    return g.accumulate([1]).precision


def test_strict_keeps_the_reference_tie_order_and_corrected_the_input_order():
    want = reference_precision()
    strict = precision("strict")
    assert np.array_equal(strict, want)
    assert strict[0, 0, 0, 0, 0] > 0.99  # the hit was kept
    corrected = precision("corrected")
    assert corrected[0, 0, 0, 0, 0] == 0.0  # the miss, listed first, was kept

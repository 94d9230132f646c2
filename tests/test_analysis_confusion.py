"""The instance confusion matrix: the greedy cross-category pairing, its
options and the order of its cells."""
import math

import pytest

import tolmark._core as core
from analysis_sets import make_error_set, to_bytes


def _ann(i, img, cat, box, **kw):
    return dict({"id": i, "image_id": img, "category_id": cat, "bbox": box, "area": box[2] * box[3],
                 "iscrowd": 0, "segmentation": [[box[0], box[1], box[0] + box[2], box[1], box[0] + box[2],
                                                  box[1] + box[3], box[0], box[1] + box[3]]]}, **kw)


def _det(img, cat, box, score, **kw):
    return dict({"image_id": img, "category_id": cat, "bbox": box, "score": score}, **kw)


CATS = [{"id": k, "name": f"c{k}"} for k in (-3, 2, 5)]
IMAGES = [{"id": i, "width": 100, "height": 100} for i in (1, 2, 3)]


def _cells(gt_anns, dets, thr=0.5, cap=100, fn=core.confusion_matrix_bbox, extra=(), parity="strict"):
    gt = {"images": IMAGES, "categories": CATS, "annotations": gt_anns}
    out = fn(to_bytes(gt), to_bytes(dets), parity, thr, cap, True, *extra)
    return list(zip(out["gt_class"], out["dt_class"], out["count"])), out


def test_cross_class_pairing_and_order():
    anns = [_ann(1, 1, 5, [0, 0, 10, 10]), _ann(2, 1, -3, [50, 50, 10, 10]), _ann(3, 2, 2, [0, 0, 10, 10])]
    dets = [
        _det(1, 2, [0, 0, 10, 10], 0.9),    # class 2 on a class-5 object: (5, 2)
        _det(1, 2, [0, 0, 10, 10], 0.8),    # the object is taken: (none, 2)
        _det(1, -3, [50, 50, 10, 10], 0.7),  # (-3, -3)
        _det(3, 5, [0, 0, 10, 10], 0.5),    # an image without ground truth: (none, 5)
    ]
    cells, out = _cells(anns, dets)
    # ground-truth side ascending with none last, then detection side the same way
    assert cells == [("-3", "-3", 1), ("2", "__none__", 1), ("5", "2", 1), ("__none__", "2", 1),
                     ("__none__", "5", 1)]
    assert list(out) == ["gt_class", "dt_class", "count", "iou_threshold", "kernel"]
    assert (out["iou_threshold"], out["kernel"]) == (0.5, "bbox")


def test_best_free_ground_truth_wins_whatever_its_class():
    anns = [_ann(1, 1, 2, [0, 0, 10, 10]), _ann(2, 1, 5, [0, 0, 10, 9])]
    dets = [_det(1, 5, [0, 0, 10, 10], 0.9), _det(1, 5, [0, 0, 10, 10], 0.8)]
    cells, _ = _cells(anns, dets)
    # The first takes the class-2 box (IoU 1), the second the class-5 one (0.9).
    assert cells == [("2", "5", 1), ("5", "5", 1)]


def test_equal_scores_keep_payload_order_and_equal_iou_the_earlier_annotation():
    anns = [_ann(1, 1, 2, [0, 0, 10, 10]), _ann(2, 1, 5, [0, 0, 10, 10])]
    dets = [_det(1, -3, [0, 0, 10, 10], 0.5), _det(1, 2, [0, 0, 10, 10], 0.5)]
    cells, _ = _cells(anns, dets)
    assert cells == [("2", "-3", 1), ("5", "2", 1)]


def test_crowd_and_ignored_absorb_and_are_never_missed():
    anns = [_ann(1, 1, 2, [0, 0, 10, 10], iscrowd=1), _ann(2, 1, 2, [0, 0, 10, 9]),
            _ann(3, 2, 5, [0, 0, 10, 10], ignore=True)]
    dets = [_det(1, 2, [0, 0, 10, 10], 0.9), _det(1, 2, [0, 0, 10, 10], 0.8), _det(2, 5, [0, 0, 10, 10], 0.9)]
    cells, _ = _cells(anns, dets)
    # Both image-1 detections go to the crowd box (IoU 1 beats 0.9); the other is missed.
    assert cells == [("2", "__none__", 1)]


@pytest.mark.parametrize(
    "thr,expected",
    [
        pytest.param(0.0, [("2", "5", 1)], id="zero-pairs-at-similarity-0"),
        pytest.param(1.0, [("2", "__none__", 1), ("__none__", "5", 1)], id="one-needs-exact"),
    ],
)
def test_threshold_unclamped(thr, expected):
    anns = [_ann(1, 1, 2, [0, 0, 10, 10])]
    dets = [_det(1, 5, [50, 50, 10, 10], 0.9)]
    cells, _ = _cells(anns, dets, thr=thr)
    assert cells == expected


def test_cap_over_all_categories_and_unknown_category_past_it():
    anns = [_ann(1, 1, 2, [0, 0, 10, 10])]
    # Image 7 is not in the ground truth: corrected parity never looks at its
    # detection (strict parity refuses it, as every strict route does).
    dets = [_det(1, 5, [0, 0, 10, 10], 0.9), _det(1, 99, [0, 0, 10, 10], 0.1), _det(7, 99, [0, 0, 1, 1], 0.9)]
    cells, _ = _cells(anns, dets, cap=1, parity="corrected")
    assert cells == [("2", "5", 1)]
    with pytest.raises(ValueError) as e:
        _cells(anns, dets, cap=2, parity="corrected")
    assert type(e.value) is core.InvalidAnnotationError
    assert str(e.value) == (
        "invalid annotation: DT id=2 on image 1 references category_id=99 not present in the GT dataset's "
        "category list; the cross-class IoU side pass needs every annotation's category to be known.")


def test_empty_payloads():
    cells, out = _cells([], [], thr=0.25)
    assert cells == [] and out["iou_threshold"] == 0.25


@pytest.mark.parametrize(
    "kwargs,msg",
    [
        pytest.param({"iou_threshold": 1.0000001}, "iou_threshold must be a finite float in [0, 1], got 1.0000001",
                     id="above"),
        pytest.param({"iou_threshold": math.nan}, "iou_threshold must be a finite float in [0, 1], got NaN",
                     id="nan"),
        pytest.param({"iou_threshold": 2.0, "use_cats": False},
                     "iou_threshold must be a finite float in [0, 1], got 2", id="threshold-before-use-cats"),
        pytest.param({"max_dets_per_image": 0, "use_cats": False},
                     "max_dets_per_image must be >= 1 (matches the matching path's per-image cap)",
                     id="max-dets-before-use-cats"),
        pytest.param({"use_cats": False},
                     "use_cats=False is not supported for confusion_matrix \u2014 a category-collapsed evaluation "
                     "collapses every cell to a single virtual class and so has no meaningful confusion matrix",
                     id="use-cats"),
        pytest.param({"parity_mode": "x", "iou_threshold": 2.0},
                     "invalid parity_mode \"x\"; expected 'strict' or 'corrected'", id="parity-first"),
    ],
)
def test_option_checks(kwargs, msg):
    args = dict(gt_bytes=b"{", dt_bytes=b"[", parity_mode="strict", iou_threshold=0.5, max_dets_per_image=100,
                use_cats=True)
    args.update(kwargs)
    with pytest.raises(ValueError) as e:
        core.confusion_matrix_bbox(**args)
    assert str(e.value) == msg


@pytest.mark.parametrize(
    "thr",
    [
        pytest.param(0.0, id="zero"),
        pytest.param(-0.0, id="negative-zero"),
        pytest.param(1.0, id="one"),
        pytest.param(1, id="int-one"),
    ],
)
def test_threshold_bounds_accepted(thr):
    _, out = _cells([], [], thr=thr)
    assert type(out["iou_threshold"]) is float and out["iou_threshold"] == thr


def test_boundary_dilation_checked_first():
    with pytest.raises(ValueError, match="dilation_ratio must be a positive finite float, got 0$"):
        core.confusion_matrix_boundary(b"{", b"[", "bogus", 0.5, 100, True, 0.0)


def test_segm_missing_detection_mask_depends_on_parity():
    anns = [_ann(1, 1, 2, [0, 0, 10, 10])]
    gt = to_bytes({"images": IMAGES, "categories": CATS, "annotations": anns})
    dt = to_bytes([_det(1, 2, [0, 0, 10, 10], 0.9)])
    out = core.confusion_matrix_segm(gt, dt, "strict", 0.5, 100, True)
    assert list(zip(out["gt_class"], out["dt_class"], out["count"])) == [("2", "2", 1)]
    with pytest.raises(ValueError) as e:
        core.confusion_matrix_segm(gt, dt, "corrected", 0.5, 100, True)
    assert type(e.value) is core.InvalidAnnotationError and "has no `segmentation` field" in str(e.value)


@pytest.mark.parametrize(
    "fn,extra",
    [
        pytest.param(core.confusion_matrix_bbox, (), id="bbox"),
        pytest.param(core.confusion_matrix_segm, (), id="segm"),
        pytest.param(core.confusion_matrix_boundary, (0.02,), id="boundary"),
    ],
)
def test_totals_on_a_generated_set(fn, extra):
    gt, dets = make_error_set(6)
    for d in dets:
        x, y, w, h = d["bbox"]
        d["segmentation"] = [[x, y, x + w, y, x + w, y + h, x, y + h]]
    out = fn(to_bytes(gt), to_bytes(dets), "strict", 0.5, 100, True, *extra)
    pairs = list(zip(out["gt_class"], out["dt_class"]))
    assert len(set(pairs)) == len(pairs) and all(c >= 1 for c in out["count"])
    by_dt = sum(c for (g, d), c in zip(pairs, out["count"]) if d != "__none__")
    by_gt = sum(c for (g, d), c in zip(pairs, out["count"]) if g != "__none__")
    assert by_dt == len(dets)  # no crowd: every detection counts once
    assert by_gt == len(gt["annotations"])
    keys = [(g == "__none__", int(g) if g != "__none__" else 0, d == "__none__", int(d) if d != "__none__" else 0)
            for g, d in pairs]
    assert keys == sorted(keys)


@pytest.mark.parametrize(
    "fn,extra",
    [
        pytest.param(core.confusion_matrix_bbox, (), id="bbox"),
        pytest.param(core.confusion_matrix_segm, (), id="segm"),
        pytest.param(core.confusion_matrix_boundary, (0.02,), id="boundary"),
    ],
)
def test_crowd_region_absorbs_what_lies_inside_it(fn, extra):
    # Plain overlap 0.25; in the crowd form (over the detection's area) 1.0.
    anns = [_ann(1, 1, 2, [0, 0, 40, 40], iscrowd=1)]
    box = [0, 0, 20, 20]
    dets = [_det(1, 2, box, 0.9, segmentation=_ann(0, 1, 2, box)["segmentation"])]
    cells, _ = _cells(anns, dets, fn=fn, extra=extra)
    assert cells == []

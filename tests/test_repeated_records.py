"""Repeated ground-truth records and result lists of mixed shapes: strict
parity against pycocotools run on the same inputs (bbox and segm; JSON
bytes, result dicts and a dataset handle; 1 and 8 threads), and corrected
parity's refusals."""
import copy
import json

import numpy as np
import pytest

import tolmark._core as core
from eval_sets import make_set, run_pycocotools, to_bytes


def _repeat_category(gt, dets, repeat=True):
    # Files merged from two sources list a category twice.
    if repeat:
        gt["categories"] = gt["categories"] + [dict(gt["categories"][1], name="merged")]


def _share_id(gt, earlier, later, repeat):
    anns = gt["annotations"]
    if repeat:
        anns[earlier] = dict(anns[earlier], id=anns[later]["id"])


def _cell(a):
    return a["image_id"], a["category_id"]


def _box_iou(a, b):
    ix = max(0.0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    inter = ix * iy
    return inter / (a[2] * a[3] + b[2] * b[3] - inter)


def _detected(a, dets):
    """Whether `a` is a plain ground truth that a detection of its cell
    overlaps well, by box and by mask alike (the mask lies inside the box)."""
    import pycocotools.mask as mu  # run as an oracle only: the masks' tight boxes

    return not a["iscrowd"] and "ignore" not in a and any(
        _cell(d) == _cell(a) and _box_iou(a["bbox"], [float(v) for v in mu.toBbox(d["segmentation"])]) > 0.6
        for d in dets)


def _repeat_in_one_cell(gt, dets, repeat=True):
    anns = gt["annotations"]
    # The earlier record is detected: the later one takes its place.
    p, q = next((i, j) for i, a in enumerate(anns) if _detected(a, dets)
                for j in range(i + 1, len(anns)) if _cell(anns[j]) == _cell(a))
    _share_id(gt, p, q, repeat)


def _repeat_across_images(gt, dets, repeat=True):
    # The earlier record sits on an image of a larger id than the later one,
    # whose cell holds other annotations: the reference gathers the listings
    # by image id, so the earlier record's image loses it and the later
    # record's cell holds it twice.
    anns = gt["annotations"]
    anns.reverse()
    p = next(i for i, a in enumerate(anns) if _detected(a, dets))
    q = next(i for i, a in enumerate(anns) if a["image_id"] != anns[p]["image_id"] and i > p and
             _detected(a, dets) and sum(_cell(b) == _cell(a) for b in anns) >= 2)
    _share_id(gt, p, q, repeat)


def _repeat_across_categories(gt, dets, repeat=True):
    anns = gt["annotations"]
    p = next(i for i in range(1, len(anns)) if anns[i]["category_id"] != anns[0]["category_id"])
    _share_id(gt, 0, p, repeat)


def _repeat_three_times(gt, dets, repeat=True):
    for p in (3, 17):
        _share_id(gt, p, 30, repeat)


def _boxes_after_masks(gt, dets):
    # A segm result list whose first records have no box and later ones do
    # (the box is kept, the area is the mask's in the reference).
    import pycocotools.mask as mu  # run as an oracle only: the masks' tight boxes

    for d in dets[len(dets) // 3:]:
        x, y, w, h = (float(v) for v in mu.toBbox(d["segmentation"]))
        d["bbox"] = [x - 0.5, y, w + 3.0, h + 2.5]


def _masks_after_boxes(gt, dets):
    _boxes_after_masks(gt, dets)
    dets.reverse()


def _a_box_alone_after_masks(gt, dets):
    d = dets[len(dets) // 2]
    d["bbox"] = [1.0, 1.0, 10.0, 8.0]
    del d["segmentation"]


CASES = {
    "category twice": (_repeat_category, "category id=2 is listed more than once in the ground truth "
                                         "(categories[1] and categories[3])"),
    "annotation id twice in one cell": (_repeat_in_one_cell, "annotation id="),
    "annotation id twice across images": (_repeat_across_images, "annotation id="),
    "annotation id twice across categories": (_repeat_across_categories, "annotation id="),
    "annotation id three times": (_repeat_three_times, "annotation id=31 is listed more than once in the ground "
                                                       "truth (annotations[3] and annotations[17])"),
    "boxes after masks": (_boxes_after_masks, None),
    "masks after boxes": (_masks_after_boxes, "has no `bbox`; strict parity reads a result list as the reference's "
                                              "result loader does"),
    "a box alone after masks": (_a_box_alone_after_masks, "has no `segmentation`; strict parity reads a result "
                                                          "list as the reference's result loader does"),
}
REFUSED_IN_STRICT = {"masks after boxes", "a box alone after masks"}
SHAPES = {"boxes after masks", "masks after boxes", "a box alone after masks"}

SUMMARY = {"bbox": (core.evaluate_bbox_summary, core.evaluate_bbox_summary_with_dataset),
           "segm": (core.evaluate_segm_summary, core.evaluate_segm_summary_with_dataset)}


def _inputs(case, repeat=True):
    gt, dets = make_set(seed=5, kind="segm")
    if case in SHAPES:
        CASES[case][0](gt, dets)
    else:
        CASES[case][0](gt, dets, repeat)
    return gt, dets


def _paths(kind, gt, dets, parity, n):
    """The summary stats on every input path, keyed by path."""
    plain, with_dataset = SUMMARY[kind]
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    ds = core.CocoDataset.from_json(gt_b)
    grid = (core.evaluate_segm_grid if kind == "segm" else core.evaluate_bbox_grid)
    calls = {
        "json": lambda: plain(gt_b, dt_b, parity, [1, 10, 100], True, num_threads=n).stats,
        "dicts": lambda: plain(gt_b, copy.deepcopy(dets), parity, [1, 10, 100], True, num_threads=n).stats,
        "dataset": lambda: with_dataset(ds, dt_b, parity, [1, 10, 100], True, num_threads=n).stats,
        "grid": lambda: grid(gt_b, dt_b, parity, 100, True, num_threads=n).accumulate([1, 10, 100]).summarize().stats,
    }
    if kind == "bbox":
        calls["dataset grid"] = lambda: core.evaluate_bbox_grid_with_dataset(
            ds, copy.deepcopy(dets), parity, 100, True, num_threads=n).accumulate([1, 10, 100]).summarize().stats
    out = {}
    for name, call in calls.items():
        try:
            out[name] = call()
        except ValueError as e:
            out[name] = str(e)
    return out


@pytest.mark.parametrize("kind", ["bbox", "segm"])
@pytest.mark.parametrize("case", list(CASES))
def test_strict_matches_pycocotools(case, kind):
    gt, dets = _inputs(case)
    if case in REFUSED_IN_STRICT:
        # The reference fails outright on such a list; strict parity refuses it.
        with pytest.raises(KeyError):
            run_pycocotools(gt, dets, kind)
        want = CASES[case][1]
        for n in (1, 8):
            for path, got in _paths(kind, gt, dets, "strict", n).items():
                assert isinstance(got, str) and want in got, (path, n, got)
        return
    ev, _ = run_pycocotools(gt, dets, kind)
    for n in (1, 8):
        for path, got in _paths(kind, gt, dets, "strict", n).items():
            assert got == list(ev.stats), (path, n)
    if case == "category twice":
        # The reference gives the numbers without the repeat: one category
        # per id on the grid's axis.
        clean, _ = _inputs(case, repeat=False)
        assert list(run_pycocotools(clean, dets, kind)[0].stats) == list(ev.stats)
        assert core.evaluate_bbox_grid(to_bytes(gt), to_bytes(dets), "strict", 100, True).n_categories == 3
    elif case not in SHAPES:
        # The repeat changes the reference's numbers: the case is not idle.
        clean, _ = _inputs(case, repeat=False)
        assert list(run_pycocotools(clean, dets, kind)[0].stats) != list(ev.stats)


@pytest.mark.parametrize("case", [c for c in CASES if c not in SHAPES])
def test_corrected_refuses_repeated_ids(case):
    gt, dets = _inputs(case)
    want = CASES[case][1]
    for kind in ("bbox", "segm"):
        for n in (1, 8):
            for path, got in _paths(kind, gt, dets, "corrected", n).items():
                assert isinstance(got, str) and got.startswith("invalid annotation: " + want), (kind, path, n, got)
                assert "; corrected parity refuses duplicate" in got


def test_corrected_keeps_each_record_to_itself():
    # Corrected parity reads each record for itself: a mixed list is taken
    # whichever record comes first, and a boxed record's area is its box's.
    for case in ("boxes after masks", "masks after boxes"):
        gt, dets = _inputs(case)
        for kind in ("bbox", "segm"):
            got = {json.dumps(v) for n in (1, 8) for v in _paths(kind, gt, dets, "corrected", n).values()}
            assert len(got) == 1 and not next(iter(got)).startswith('"'), (case, kind, got)
    gt, dets = _inputs("boxes after masks")
    strict = core.evaluate_segm_summary(to_bytes(gt), to_bytes(dets), "strict", [1, 10, 100], True).stats
    corrected = core.evaluate_segm_summary(to_bytes(gt), to_bytes(dets), "corrected", [1, 10, 100], True).stats
    assert strict[3:6] != corrected[3:6]


def test_repeats_through_every_ground_truth_route():
    # JSON bytes (sequential and split), and the column route, read repeats
    # alike: the same dataset, the same refusal.
    gt, dets = _inputs("annotation id three times")
    _repeat_category(gt, dets)
    gt_b = to_bytes(gt)
    a = core.CocoDataset.from_json(gt_b)
    anns = gt["annotations"]
    cols = {
        "id": np.array([x["id"] for x in anns]), "image_id": np.array([x["image_id"] for x in anns]),
        "category_id": np.array([x["category_id"] for x in anns]),
        "bbox": np.array([x["bbox"] for x in anns], dtype=np.float64),
        "area": np.array([x["area"] for x in anns], dtype=np.float64),
        "iscrowd": np.array([bool(x["iscrowd"]) for x in anns]),
        "segmentation": [x["segmentation"] for x in anns],
    }
    images = {k: np.array([im[k] for im in gt["images"]]) for k in ("id", "width", "height")}
    b = core.CocoDataset.from_arrays(images, cols, gt["categories"])
    assert (a.num_images, a.num_annotations, a.num_categories) == (b.num_images, b.num_annotations, 3)
    ref = core.evaluate_segm_summary(gt_b, to_bytes(dets), "strict", [1, 10, 100], True, num_threads=1).stats
    for n in (1, 8):
        got = core.evaluate_segm_summary(gt_b, to_bytes(dets), "strict", [1, 10, 100], True, num_threads=n)
        assert got.stats == ref
        for ds in (a, b):
            assert core.evaluate_segm_summary_with_dataset(ds, dets, "strict", [1, 10, 100], True,
                                                           num_threads=n).stats == ref
            with pytest.raises(ValueError, match=r"category id=2 is listed more than once"):
                core.evaluate_segm_summary_with_dataset(ds, dets, "corrected", [1, 10, 100], True, num_threads=n)


def test_keypoint_lists_read_by_their_first_record():
    # A keypoints result list whose first records carry keypoints alone: the
    # reference takes every record's box and area from its keypoints, given
    # boxes too; a list whose first record has a box takes box areas and
    # fails on a record without one.
    gt, dets = make_set(seed=4, kind="keypoints")
    boxless = core.evaluate_keypoints_summary(to_bytes(gt), to_bytes(dets), "strict", [20], True, {}).stats
    for d in dets[len(dets) // 2:]:
        xs, ys = d["keypoints"][0::3], d["keypoints"][1::3]
        d["bbox"] = [min(xs) - 4.0, min(ys) - 3.0, max(xs) - min(xs) + 9.0, max(ys) - min(ys) + 7.5]
    ev, _ = run_pycocotools(gt, dets, "keypoints", (20,), True)
    gt_b = to_bytes(gt)
    for n in (1, 8):
        for dt in (to_bytes(dets), copy.deepcopy(dets)):
            assert core.evaluate_keypoints_summary(gt_b, dt, "strict", [20], True, {}, num_threads=n).stats == \
                list(ev.stats)
    assert boxless == list(ev.stats)  # the given boxes change nothing
    dets.reverse()
    with pytest.raises(KeyError):
        run_pycocotools(gt, dets, "keypoints", (20,), True)
    with pytest.raises(ValueError, match=r"has no `bbox`; strict parity reads a result list"):
        core.evaluate_keypoints_summary(gt_b, to_bytes(dets), "strict", [20], True, {})

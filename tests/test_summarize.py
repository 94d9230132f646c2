"""Summary statistics and printed lines against pycocotools' summarize()."""

import contextlib
import copy
import io
import json

import numpy as np
import pytest

pytest.importorskip("pycocotools")
from pycocotools.coco import COCO  # noqa: E402
from pycocotools.cocoeval import COCOeval  # noqa: E402

from test_accumulate import IOU_THRS, ours, random_cells, reference_accumulate  # noqa: E402

KP_AREAS = [[0, 1e10], [32**2, 96**2], [96**2, 1e10]]


def reference_summary(ev):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        ev.summarize()
    return list(ev.stats), buf.getvalue().splitlines()


def our_summary(hooks, precision, recall, plan, parity="strict", max_dets=(1, 10, 100),
                ious=IOU_THRS, requests=None, lvis=None):
    return hooks.summarize(
        precision.tobytes(), precision.shape, recall.tobytes(), recall.shape, list(ious),
        list(max_dets), plan, parity, requests, lvis,
    )


def assert_same_floats(got, want):
    assert np.array(got, dtype=np.float64).view(np.uint64).tolist() == \
        np.array(want, dtype=np.float64).view(np.uint64).tolist()


@pytest.fixture(scope="module")
def coco_val_bbox(shared_data):
    """pycocotools evaluated on the 100-image COCO sample (K = 80)."""
    root = shared_data / "coco-val2014-100"
    gt_file = next(p for p in root.iterdir() if "instances" in p.name and p.suffix == ".json")
    dt_file = next(p for p in root.iterdir() if "bbox" in p.name and p.suffix == ".json")
    with contextlib.redirect_stdout(io.StringIO()):
        gt = COCO(str(gt_file))
        dt = gt.loadRes(json.loads(dt_file.read_text()))
        ev = COCOeval(gt, dt, "bbox")
        ev.evaluate()
        ev.accumulate()
    return ev


@pytest.mark.parametrize("seed", [0, 1])
def test_detection_summary_matches_reference(hooks, seed):
    rng = np.random.default_rng(seed)
    K, A, I = 3, 4, 30
    ev = reference_accumulate(random_cells(rng, K, A, I, len(IOU_THRS)), K, A, I, [1, 10, 100])
    stats, lines = reference_summary(ev)
    for plan in ("detection", "plan_detection"):
        values, texts, _ = our_summary(hooks, ev.eval["precision"], ev.eval["recall"], plan)
        assert_same_floats(values, stats)
        assert texts == lines


def test_detection_summary_on_coco_sample(hooks, coco_val_bbox):
    ev = copy.deepcopy(coco_val_bbox)
    stats, lines = reference_summary(ev)
    assert ev.eval["precision"].shape[2] == 80
    values, texts, _ = our_summary(hooks, ev.eval["precision"], ev.eval["recall"], "detection")
    assert_same_floats(values, stats)
    assert texts == lines


def test_accumulate_then_summarize_on_coco_sample(hooks, coco_val_bbox):
    # The reference's own evalImgs through our accumulation and summary.
    ev = copy.deepcopy(coco_val_bbox)
    p = ev.params
    K, A, I = len(p.catIds), len(p.areaRng), len(p.imgIds)
    precision, recall, scores = ours(hooks, ev.evalImgs, K, A, I, p.maxDets)
    np.testing.assert_array_equal(precision.view(np.uint64), ev.eval["precision"].view(np.uint64))
    np.testing.assert_array_equal(recall.view(np.uint64), ev.eval["recall"].view(np.uint64))
    np.testing.assert_array_equal(scores.view(np.uint64), ev.eval["scores"].view(np.uint64))
    stats, lines = reference_summary(ev)
    values, texts, _ = our_summary(hooks, precision, recall, "detection")
    assert_same_floats(values, stats)
    assert texts == lines


def test_large_category_axis_means(hooks):
    # K = 80 puts more than 8192 entries into the AP means.
    rng = np.random.default_rng(9)
    K, A, I = 80, 4, 6
    ev = reference_accumulate(random_cells(rng, K, A, I, len(IOU_THRS), max_d=20), K, A, I, [1, 10, 100])
    stats, lines = reference_summary(ev)
    values, texts, _ = our_summary(hooks, ev.eval["precision"], ev.eval["recall"], "detection")
    assert_same_floats(values, stats)
    assert texts == lines


def test_keypoints_plan_matches_reference(hooks):
    rng = np.random.default_rng(4)
    K, A, I = 1, 3, 30
    cells = random_cells(rng, K, A, I, len(IOU_THRS), max_d=40)
    ev = COCOeval(iouType="keypoints")
    p = ev.params
    p.catIds, p.imgIds, p.areaRng = [1], list(range(I)), KP_AREAS
    ev.evalImgs = cells
    ev._paramsEval = copy.deepcopy(p)
    with contextlib.redirect_stdout(io.StringIO()):
        ev.accumulate()
    stats, lines = reference_summary(ev)
    for plan in ("plan_keypoints", "keypoints"):
        values, texts, caps = our_summary(hooks, ev.eval["precision"], ev.eval["recall"], plan,
                                          max_dets=[20])
        assert_same_floats(values, stats)
        assert texts == lines
        assert caps == [20] * 10


def test_ladder_without_100_strict_and_corrected(hooks):
    rng = np.random.default_rng(2)
    K, A, I = 3, 4, 30
    ladder = [1, 10, 300]
    ev = reference_accumulate(random_cells(rng, K, A, I, len(IOU_THRS)), K, A, I, ladder)
    stats, lines = reference_summary(ev)
    prec, rec = ev.eval["precision"], ev.eval["recall"]
    values, texts, caps = our_summary(hooks, prec, rec, "detection", max_dets=ladder)
    assert_same_floats(values, stats)
    assert texts == lines
    assert values[0] == -1.0 and caps[0] == 100
    assert "maxDets=100 ] = -1.000" in texts[0]
    values_c, texts_c, caps_c = our_summary(hooks, prec, rec, "detection", parity="corrected",
                                            max_dets=ladder)
    sel = prec[:, :, :, 0, 2]
    assert values_c[0] == np.mean(sel[sel > -1])
    assert caps_c[0] == 300 and "maxDets=300" in texts_c[0]
    assert values_c[1:] == values[1:]


def test_longer_ladder_strict_reads_third_entry(hooks):
    # The reference reads maxDets[2] for the capped lines, whatever follows it.
    rng = np.random.default_rng(8)
    K, A, I = 3, 4, 30
    ladder = [1, 10, 100, 300]
    ev = reference_accumulate(random_cells(rng, K, A, I, len(IOU_THRS)), K, A, I, ladder)
    stats, lines = reference_summary(ev)
    values, texts, _ = our_summary(hooks, ev.eval["precision"], ev.eval["recall"], "detection",
                                   max_dets=ladder)
    assert_same_floats(values, stats)
    assert texts == lines
    _, texts_c, caps_c = our_summary(hooks, ev.eval["precision"], ev.eval["recall"], "detection",
                                     parity="corrected", max_dets=ladder)
    assert caps_c == [300] * 6 + [1, 10, 100] + [300] * 3


def _acc(K=2, A=4, M=3, T=10, R=101, fill=0.5):
    return np.full((T, R, K, A, M), fill), np.full((T, K, A, M), fill)


def req(metric="ap", iou=None, md=("last", 0), area=("all", 0), cats=("all", None)):
    return (metric, iou, md[0], md[1], area[0], area[1], cats[0], cats[1])


@pytest.mark.parametrize(
    "requests,ladder,lvis,message",
    [
        pytest.param([req(area=("large", 4))], [1, 10, 100], None,
         "invalid config: AreaRng index 4 is out of range for A-axis (size 4)", id="area-index-out-of-range"),
        pytest.param([req(md=("value", 30))], [1, 10, 100], None, "invalid config: max_dets does not contain 30", id="max-dets-value-missing"),
        pytest.param([req(md=("index", 3))], [1, 10, 100], None,
         "invalid config: max_dets index 3 is out of range for a ladder of length 3", id="max-dets-index-out-of-range"),
        pytest.param([req(iou=0.52)], [1, 10, 100], None, "invalid config: iou_threshold 0.52 not in ladder", id="iou-not-in-grid"),
        pytest.param([req(iou=1.0)], [1, 10, 100], None, "invalid config: iou_threshold 1 not in ladder", id="iou-one-not-in-grid"),
        pytest.param([req(cats=("ids", [1]))], [1, 10, 100], None,
         "invalid config: a selection of categories by id needs an LVIS summary (summarize_lvis)", id="category-ids-without-lvis"),
        pytest.param([req(cats=("frequency", "r"))], [1, 10, 100], None,
         "invalid config: a frequency selection of categories needs an LVIS summary (summarize_lvis)", id="frequency-without-lvis"),
        pytest.param([req(cats=("grouping", "vehicles"))], [1, 10, 100], None,
         "invalid config: class group 'vehicles' must be resolved to its category ids, through the class "
         "grouping, before summarizing", id="grouping-unresolved"),
        # The first failing request is reported, after every earlier one resolved.
        pytest.param([req(), req(md=("value", 7)), req(iou=0.52)], [1, 10, 100], None,
         "invalid config: max_dets does not contain 7", id="first-failing-request"),
        pytest.param([req()], [100], None, "dimension mismatch: precision M-axis 3 != max_dets len 1", id="ladder-shorter-than-m-axis"),
    ],
)
def test_request_errors(hooks, requests, ladder, lvis, message):
    prec, rec = _acc()
    with pytest.raises(ValueError) as e:
        our_summary(hooks, prec, rec, "custom", max_dets=ladder, requests=requests, lvis=lvis)
    assert str(e.value) == message


def test_axis_errors(hooks):
    prec, rec = _acc()
    with pytest.raises(ValueError) as e:
        our_summary(hooks, prec, rec, "custom", ious=IOU_THRS[:9], requests=[])
    assert str(e.value) == "dimension mismatch: precision T-axis 10 != iou_thresholds len 9"
    with pytest.raises(ValueError) as e:
        our_summary(hooks, prec, rec[:, :, :, :2].copy(), "custom", requests=[])
    assert str(e.value) == (
        "dimension mismatch: recall [10, 2, 4, 2] disagrees with precision [10, 101, 2, 4, 3]"
    )
    # Short ladders fail on line 1 (strict) or 8 (corrected), asking for
    # ladder position 2, and say what to pass.
    p2, r2 = _acc(M=2)
    for parity in ("strict", "corrected"):
        with pytest.raises(ValueError) as e:
            our_summary(hooks, p2, r2, "detection", parity=parity, max_dets=[1, 10])
        assert str(e.value) == (
            "invalid config: max_dets index 2 is out of range for a ladder of length 2; the 12-line summary "
            "reads three caps: pass three, such as max_dets=[1, 10, 100], or summarize a single cap such as "
            "[300] with Accumulated.summarize_lvis")
    # Detection requests on three area ranges: the large lines have no data,
    # as pycocotools prints for a label its areaRngLbl lacks.
    p3, r3 = _acc(A=3)
    values, _, _ = our_summary(hooks, p3, r3, "detection")
    assert [i for i, v in enumerate(values) if v == -1.0] == [5, 11]


def test_values_and_filters(hooks):
    prec, rec = _acc(K=3)
    prec[:, :, 1] = -1.0  # a category without ground truth is left out
    prec[:, :, 2] = 0.0  # zeros count
    rec[:, 1] = -1.0
    rec[:, 2] = 0.0
    lvis = ([5, 7, 9], {5: "r", 7: "f"})
    requests = [
        req(), req(metric="ar"), req(iou=0.55), req(cats=("ids", [5])),
        req(cats=("ids", [42])), req(cats=("ids", [])), req(cats=("frequency", "c")),
        req(cats=("frequency", "f")), req(md=("value_if_present", 1000)),
    ]
    values, texts, caps = our_summary(hooks, prec, rec, "custom", requests=requests, lvis=lvis)
    assert values == [0.25, 0.25, 0.25, 0.5, -1.0, -1.0, -1.0, -1.0, -1.0]
    assert caps[-1] == 1000
    assert texts[2] == " Average Precision  (AP) @[ IoU=0.55      | area=   all | maxDets=100 ] = 0.250"
    assert texts[1].startswith(" Average Recall     (AR) @[ IoU=0.50:0.95 |")
    # Without a frequency map no category is selected.
    values, _, _ = our_summary(hooks, prec, rec, "custom", requests=[req(cats=("frequency", "r")), req()],
                               lvis=([5, 7, 9], None))
    assert values == [-1.0, 0.25]
    # An empty request list is an empty summary.
    assert our_summary(hooks, prec, rec, "custom", requests=[]) == ([], [], [])


def test_line_format(hooks):
    prec, rec = _acc(K=1, A=1, M=1, fill=0.123456)
    values, texts, _ = our_summary(
        hooks, prec, rec, "custom", max_dets=[7],
        requests=[req(iou=0.75, area=("everything", 0))],
    )
    assert texts == [" Average Precision  (AP) @[ IoU=0.75      | area=everything | maxDets=  7 ] = 0.123"]

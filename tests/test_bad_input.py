"""Bad input: each mistake or hostile value either gives the reference's
result or fails with a clear error of the right type, never a wrong success.

`GT` is one 100x100 image, category 1, one annotation with box
[10, 10, 20, 20], area 400 and a square polygon.
"""
import ctypes
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import tolmark._core as core
from eval_sets import run_pycocotools

NAN, INF = float("nan"), float("inf")
MODES = ["strict", "corrected"]

GT = {
    "images": [{"id": 1, "width": 100, "height": 100}],
    "categories": [{"id": 1, "name": "a"}],
    "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 20, 20], "area": 400,
                     "iscrowd": 0, "segmentation": [[10, 10, 30, 10, 30, 30, 10, 30]]}],
}
GT_B = json.dumps(GT).encode()
HIT = {"image_id": 1, "category_id": 1, "bbox": [10, 10, 20, 20], "score": 0.9}
DT_B = json.dumps([HIT]).encode()


def jb(x):
    return json.dumps(x).encode()


def raises(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value), str(info.value)
    return info.value


def notes(e):
    return getattr(e, "__notes__", [])


def in_child(code, limit_bytes=None):
    """Runs `code` in a fresh interpreter (under an address-space limit when
    given) and returns its last printed line: the outcome or the signal."""
    prelude = "import resource\n"
    if limit_bytes is not None:
        prelude += f"resource.setrlimit(resource.RLIMIT_AS, ({limit_bytes}, {limit_bytes}))\n"
    body = prelude + textwrap.dedent(code)
    r = subprocess.run([sys.executable, "-P", "-c", body], capture_output=True, text=True, timeout=120)
    if r.returncode < 0:
        return f"signal {-r.returncode}"
    return (r.stdout.strip().splitlines() or [r.stderr.strip()])[-1]


# ---------------------------------------------------------------------------
# Detections on images the ground truth lacks.

UNKNOWN = [HIT, {"image_id": 999, "category_id": 1, "bbox": [0, 0, 5, 5], "score": 0.99}]
UNKNOWN_TEXT = "DT id=2 on image 999 names an image the ground truth lacks"


@pytest.mark.parametrize("call", [
    pytest.param(lambda m: core.evaluate_bbox_summary(GT_B, jb(UNKNOWN), m, [1, 10, 100], True), id="json"),
    pytest.param(lambda m: core.evaluate_bbox_summary(GT_B, UNKNOWN, m, [1, 10, 100], True), id="list"),
    pytest.param(lambda m: core.evaluate_bbox_grid(GT_B, jb(UNKNOWN), m, 100, True), id="grid"),
    pytest.param(lambda m: core.evaluate_bbox_summary_with_dataset(core.CocoDataset.from_json(GT_B), UNKNOWN, m,
                                                                   [1, 10, 100], True), id="with-dataset"),
    pytest.param(lambda m: core.evaluate_segm_summary(GT_B, [dict(d, segmentation=[[0, 0, 5, 0, 5, 5, 0, 5]])
                                                             for d in UNKNOWN], m, [1, 10, 100], False),
                 id="segm-no-cats"),
])
@pytest.mark.parametrize("mode", MODES)
def test_detection_on_unknown_image(call, mode):
    if mode == "strict":
        raises(lambda: call(mode), ValueError, UNKNOWN_TEXT)
    else:
        call(mode)  # takes part in no cell


def test_unknown_image_error_names_the_first_in_input_order():
    # Images 7 and 5 are unknown; 7 comes first in the list although 5 sorts first.
    # Strict names the detection by loadRes' number for it (the second: 2), not its given id.
    dets = [HIT, dict(HIT, image_id=7, id=70), HIT, dict(HIT, image_id=5, id=50), dict(HIT, image_id=7, id=71)]
    raises(lambda: core.evaluate_bbox_summary(GT_B, dets, "strict", [1, 10, 100], True, num_threads=3), ValueError,
           "DT id=2 on image 7 names an image the ground truth lacks")


def test_unknown_image_is_refused_by_the_reference():
    with pytest.raises(AssertionError, match="Results do not correspond to current coco set"):
        run_pycocotools(GT, UNKNOWN, "bbox")
    # Corrected parity: the stray detection changes nothing.
    s = core.evaluate_bbox_summary(GT_B, jb(UNKNOWN), "corrected", [1, 10, 100], True).stats
    assert s == core.evaluate_bbox_summary(GT_B, DT_B, "corrected", [1, 10, 100], True).stats


# ---------------------------------------------------------------------------
# Non-finite box values.

def with_box(box):
    return [dict(HIT, bbox=box)]


def n7(box):
    return np.array([[1, *box, 0.9, 1]], dtype=np.float64)


def columns(box):
    return {"image_id": 1, "boxes": np.array([box], dtype=np.float64), "scores": np.array([0.9]),
            "labels": np.array([1], dtype=np.int64)}


@pytest.mark.parametrize("box, slot", [
    pytest.param([NAN, 10, 20, 20], "bbox[0] (NaN)", id="nan-x"),
    pytest.param([10, 10, INF, 20], "bbox[2] (inf)", id="inf-w"),
    pytest.param([10, 10, 20, -INF], "bbox[3] (-inf)", id="minus-inf-h"),
])
@pytest.mark.parametrize("route", [
    pytest.param(lambda b: with_box(b), id="list"),
    pytest.param(n7, id="n7"),
    pytest.param(columns, id="columns"),
])
@pytest.mark.parametrize("mode", MODES)
def test_non_finite_box_is_refused(box, slot, route, mode):
    e = raises(lambda: core.evaluate_bbox_summary(GT_B, route(box), mode, [1, 10, 100], True), ValueError,
               f"non-finite value in detection {slot} of DT id=1 on image 1")
    assert "detection score" not in str(e)


@pytest.mark.parametrize("mode", MODES)
def test_json_cannot_carry_a_non_finite_box(mode):
    # JSON has no NaN literal, and a number past the f64 range is refused.
    dt = b'[{"image_id": 1, "category_id": 1, "bbox": [1e999, 10, 20, 20], "score": 0.9}]'
    e = raises(lambda: core.evaluate_bbox_summary(GT_B, dt, mode, [1, 10, 100], True), ValueError,
               "json: number out of range at line 1 column 49")
    assert notes(e) == ["while processing 'dt'"]


def test_non_finite_score_keeps_its_text():
    raises(lambda: core.evaluate_bbox_summary(GT_B, [dict(HIT, score=NAN)], "strict", [1], True), ValueError,
           "non-finite value in detection score")


# ---------------------------------------------------------------------------
# Non-finite or out-of-range parameters: refused before any work.

KGT = dict(GT, annotations=[dict(GT["annotations"][0], keypoints=[15, 15, 2] * 17, num_keypoints=17)])
KDT = [dict(HIT, keypoints=[25, 15, 2] * 17)]  # 10 px off


@pytest.mark.parametrize("call, text", [
    pytest.param(lambda m: core.evaluate_bbox_grid(GT_B, DT_B, m, 100, True, iou_thresholds=[0.5, NAN]),
                 "iou_thresholds[1] is NaN; thresholds must be finite", id="iou-nan"),
    pytest.param(lambda m: core.evaluate_bbox_grid(GT_B, DT_B, m, 100, True, iou_thresholds=[INF]),
                 "iou_thresholds[0] is inf", id="iou-inf"),
    pytest.param(lambda m: core.evaluate_bbox_grid(GT_B, DT_B, m, 100, True, recall_thresholds=[0.0, NAN]),
                 "recall_thresholds[1] is NaN; thresholds must be finite", id="recall-nan"),
    pytest.param(lambda m: core.evaluate_bbox_grid(GT_B, DT_B, m, 100, True, recall_thresholds=[-0.1]),
                 "recall_thresholds[0] is -0.1; recall thresholds lie in [0, 1]", id="recall-below-0"),
    pytest.param(lambda m: core.evaluate_bbox_grid(GT_B, DT_B, m, 100, True, recall_thresholds=[0.5, 1.5]),
                 "recall_thresholds[1] is 1.5; recall thresholds lie in [0, 1]", id="recall-above-1"),
    pytest.param(lambda m: core.evaluate_keypoints_summary(jb(KGT), KDT, m, [20], True, {1: [NAN] * 17}),
                 "sigmas for category 1: entry 0 is NaN; sigmas must be finite", id="sigmas-nan"),
    pytest.param(lambda m: core.evaluate_keypoints_grid(jb(KGT), KDT, m, 20, True, {1: [0.1] * 16 + [INF]}),
                 "sigmas for category 1: entry 16 is inf", id="sigmas-inf"),
    # The ground truth is not even read: the check comes first.
    pytest.param(lambda m: core.evaluate_bbox_grid(b"not json", DT_B, m, 100, True, iou_thresholds=[NAN]),
                 "iou_thresholds[0] is NaN", id="before-any-work"),
])
@pytest.mark.parametrize("mode", MODES)
def test_bad_parameters_are_invalid_config(call, text, mode):
    raises(lambda: call(mode), core.InvalidConfigError, "invalid config: " + text)


@pytest.mark.parametrize("rec", [
    pytest.param([1.0, 0.0, 0.5], id="unsorted"),
    pytest.param([0.0, 1.0], id="ends"),
])
def test_allowed_recall_thresholds_match_the_reference(rec):
    g = core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True, recall_thresholds=rec)
    ev, _ = run_pycocotools(GT, [HIT], "bbox", rec_thrs=rec)
    assert g.accumulate([1, 10, 100]).summarize().stats == list(ev.stats)


def test_finite_sigmas_still_score():
    # The keypoint 10 px off scores well below 1 with the default table.
    s = core.evaluate_keypoints_summary(jb(KGT), KDT, "strict", [20], True, {}).stats
    assert 0.0 <= s[0] < 1.0


# ---------------------------------------------------------------------------
# Summaries that would mislabel their numbers.

def bbox_acc(cap=100, ladder=(1, 10, 100)):
    return core.evaluate_bbox_grid(GT_B, DT_B, "strict", cap, True).accumulate(list(ladder))


@pytest.mark.parametrize("call, text", [
    pytest.param(lambda: bbox_acc().summarize([5, 6, 7]),
                 "max_dets [5, 6, 7] does not match the ladder [1, 10, 100] the accumulation was made with",
                 id="ladder"),
    pytest.param(lambda: bbox_acc(cap=1), "max_dets [1, 10, 100] reaches past the max_dets_per_image 1 the grid "
                 "was evaluated with", id="cap"),
    pytest.param(lambda: bbox_acc().summarize_lvis(core.CocoDataset.from_json(GT_B), [2, 20, 200]),
                 "max_dets [2, 20, 200] does not match the ladder [1, 10, 100]", id="lvis-ladder"),
])
def test_mislabelled_summaries_are_refused(call, text):
    raises(call, core.InvalidConfigError, "invalid config: " + text)


def test_plans_over_other_area_ranges_read_them_by_label():
    # Not refused: each line finds its range by label, as pycocotools does
    # (tests/test_summary_selectors.py runs it on such ranges).
    kp = bbox_acc().summarize(plan="keypoints")
    assert [line.split("area=")[1][:6] for line in kp.pretty_lines()[3:5]] == ["medium", " large"]
    det = core.evaluate_keypoints_grid(jb(KGT), KDT, "strict", 20, True, {}).accumulate([1, 10, 20]).summarize()
    assert det.stats[3] == det.stats[9] == -1.0


def test_matching_ladders_still_summarize():
    ref = core.evaluate_bbox_summary(GT_B, DT_B, "strict", [1, 10, 100], True).stats
    assert bbox_acc().summarize([100, 1, 10]).stats == ref  # the same caps in another order
    assert bbox_acc(cap=300).summarize().stats == ref  # a grid cap above the ladder


# ---------------------------------------------------------------------------
# Running out of memory: MemoryError (an Exception), in a child process
# under a 4 GB address-space limit.

MEM_PRELUDE = """
import json
import tolmark._core as core
GT = b'%s'
DT = b'%s'
def report(call):
    try:
        call()
        print("ok")
    except BaseException as e:
        print(type(e).__name__, isinstance(e, Exception), str(e)[:120])
""" % (GT_B.decode(), DT_B.decode())


@pytest.mark.parametrize("call", [
    pytest.param("core.evaluate_bbox_grid(GT, DT, 'strict', 100, True, iou_thresholds=[0.5] * 10**6)"
                 ".accumulate([1, 10, 100])", id="iou-thresholds"),
    pytest.param("core.evaluate_bbox_summary(GT, DT, 'strict', list(range(1, 10**6)), True)", id="ladder"),
])
def test_out_of_memory_is_memory_error(call):
    out = in_child(MEM_PRELUDE + f"report(lambda: {call})\n", limit_bytes=4 << 30)
    assert out.startswith("MemoryError True"), out


class ClaimsHuge:
    """A sequence whose length claims 2^62 items: no vector can reserve that."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return 1


def test_impossible_length_is_memory_error():
    raises(lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict", ClaimsHuge(), True), MemoryError,
           "native allocation too large")


# ---------------------------------------------------------------------------
# DLPack producers that lie about their buffer.

class _Dev(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _Dtype(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _Tensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", _Dev), ("ndim", ctypes.c_int32), ("dtype", _Dtype),
                ("shape", ctypes.POINTER(ctypes.c_int64)), ("strides", ctypes.POINTER(ctypes.c_int64)),
                ("byte_offset", ctypes.c_uint64)]


class _Managed(ctypes.Structure):
    _fields_ = [("dl_tensor", _Tensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class FakeDetections:
    """An (N, 7) float64 DLPack producer over one real row, with a claimed
    shape and byte offset of the test's choosing."""

    def __init__(self, rows=1, byte_offset=0):
        self.buf = (ctypes.c_double * 7)(1, 10, 10, 20, 20, 0.9, 1)
        self.shape = (ctypes.c_int64 * 2)(rows, 7)
        t = _Tensor()
        t.data = ctypes.addressof(self.buf)
        t.device = _Dev(1, 0)
        t.ndim = 2
        t.dtype = _Dtype(2, 64, 1)
        t.shape = self.shape
        t.strides = None
        t.byte_offset = byte_offset
        self.managed = _Managed(t, None, None)

    def __dlpack_device__(self):
        return (1, 0)

    def __dlpack__(self):
        return _capsule_new(ctypes.addressof(self.managed), b"dltensor", None)


@pytest.mark.parametrize("fake, text", [
    pytest.param(FakeDetections(byte_offset=2**63), "detections: byte_offset overflow", id="offset-2^63"),
    pytest.param(FakeDetections(byte_offset=2**64 - 1), "detections: byte_offset overflow", id="offset-2^64-1"),
    pytest.param(FakeDetections(rows=2**60), "detections: shape product is too large to address", id="rows-2^60"),
    pytest.param(FakeDetections(rows=2**60 // 7 + 1), "detections: array extent overflows the address space",
                 id="past-2^63"),
])
def test_lying_dlpack_producer_is_refused(fake, text):
    raises(lambda: core.evaluate_bbox_summary(GT_B, fake, "strict", [1, 10, 100], True), ValueError, text)


def test_honest_dlpack_producer_is_read():
    s = core.evaluate_bbox_summary(GT_B, FakeDetections(), "strict", [1, 10, 100], True).stats
    assert s == core.evaluate_bbox_summary(GT_B, DT_B, "strict", [1, 10, 100], True).stats


@pytest.mark.parametrize("fake, want", [
    # Past the address space: refused before anything is read (a crash in
    # the child is a signal, not a lost run).
    pytest.param("FakeDetections(byte_offset=2**63)", "ValueError False detections: byte_offset overflow",
                 id="offset-2^63"),
    # Inside it, but more rows than memory holds: the copy cannot be made.
    pytest.param("FakeDetections(rows=2**56)", "MemoryError True", id="rows-2^56"),
])
def test_lying_dlpack_producer_in_a_child(fake, want):
    code = f"""
    import sys
    sys.path.insert(0, {str(Path(__file__).parent)!r})
    import tolmark._core as core
    from test_bad_input import FakeDetections, GT_B
    try:
        core.evaluate_bbox_summary(GT_B, {fake}, "strict", [1], True)
        print("ok")
    except BaseException as e:
        print(type(e).__name__, type(e) is not ValueError and isinstance(e, Exception), e)
    """
    assert in_child(code, limit_bytes=4 << 30).startswith(want)


# ---------------------------------------------------------------------------
# Duplicate image ids in the ground truth.

DUP_GT = {
    "images": [{"id": 1, "width": 100, "height": 100}, {"id": 2, "width": 100, "height": 100},
               {"id": 1, "width": 100, "height": 100}],
    "categories": [{"id": 1, "name": "a"}],
    "annotations": [
        {"id": 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 20, 20], "area": 400, "iscrowd": 0},
        {"id": 2, "image_id": 2, "category_id": 1, "bbox": [50, 50, 20, 20], "area": 400, "iscrowd": 0},
    ],
}
DUP_DT = [
    {"image_id": 1, "category_id": 1, "bbox": [10, 10, 20, 20], "score": 0.9},
    {"image_id": 1, "category_id": 1, "bbox": [60, 60, 20, 20], "score": 0.95},
    {"image_id": 2, "category_id": 1, "bbox": [52, 50, 20, 20], "score": 0.5},
]


@pytest.mark.parametrize("call", [
    pytest.param(lambda m: core.evaluate_bbox_summary(jb(DUP_GT), DUP_DT, m, [1, 10, 100], True).stats, id="summary"),
    pytest.param(lambda m: core.evaluate_bbox_grid(jb(DUP_GT), DUP_DT, m, 100, True).accumulate(
        [1, 10, 100]).summarize().stats, id="grid"),
    pytest.param(lambda m: core.evaluate_bbox_summary_with_dataset(core.CocoDataset.from_json(jb(DUP_GT)), DUP_DT, m,
                                                                   [1, 10, 100], True).stats, id="with-dataset"),
])
@pytest.mark.parametrize("mode", MODES)
def test_duplicate_image_ids(call, mode):
    if mode == "corrected":
        raises(lambda: call(mode), ValueError,
               "image id=1 is listed more than once in the ground truth (images[0] and images[2])")
        return
    ev, _ = run_pycocotools(DUP_GT, DUP_DT, "bbox")
    assert call(mode) == list(ev.stats)
    assert round(ev.stats[0], 4) == 0.5424


def test_duplicate_image_axis_counts_once():
    assert core.evaluate_bbox_grid(jb(DUP_GT), DUP_DT, "strict", 100, True).n_images == 2


# ---------------------------------------------------------------------------
# Which input failed: JSON errors name their argument in a note.

@pytest.mark.parametrize("gt, dt, text, note", [
    pytest.param(GT_B, b'[{"image_id": "1"}]', 'json: invalid type: string "1", expected an integer at line 1 column 17',
                 "while processing 'dt'", id="dt"),
    pytest.param(b'{"images": 3}', DT_B, "json: invalid type: integer `3`, expected a sequence at line 1 column 12",
                 "while processing 'gt_json'", id="gt"),
    pytest.param(GT_B, b"[", "json: ", "while processing 'dt'", id="dt-truncated"),
])
@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("fn", [
    pytest.param(lambda gt, dt, n: core.evaluate_bbox_summary(gt, dt, "strict", [1], True, num_threads=n), id="summary"),
    pytest.param(lambda gt, dt, n: core.evaluate_bbox_grid(gt, dt, "strict", 100, True, num_threads=n), id="grid"),
])
def test_json_errors_name_their_argument(gt, dt, text, note, workers, fn):
    e = raises(lambda: fn(gt, dt, workers), ValueError, text)
    assert str(e).startswith(text)
    assert notes(e) == [note]


def test_dataset_json_error_is_noted_dt():
    ds = core.CocoDataset.from_json(GT_B)
    e = raises(lambda: core.evaluate_bbox_summary_with_dataset(ds, b"{}", "strict", [1], True), ValueError, "json: ")
    assert notes(e) == ["while processing 'dt'"]


# ---------------------------------------------------------------------------
# Python surface texts.

SUMMARY_TAIL = dict(parity_mode="strict", max_dets=[1], use_cats=True)
GRID_TAIL = dict(parity_mode="strict", max_dets_per_image=1, use_cats=True)


@pytest.mark.parametrize("name, first", [
    pytest.param(f"evaluate_{k}_{form}", first, id=f"{k}-{form}")
    for k in ("bbox", "segm", "boundary", "keypoints")
    for form, first in (("summary", "gt_json"), ("summary_with_dataset", "dataset"), ("grid", "gt_json"))
] + [pytest.param("evaluate_bbox_grid_with_dataset", "gt", id="bbox-grid_with_dataset")])
def test_binding_errors_name_the_python_function(name, first):
    fn = getattr(core, name)
    raises(lambda: fn(foo=1), TypeError, f"{name}() got an unexpected keyword argument 'foo'")
    raises(lambda: fn(), TypeError, f"{name}() missing")


@pytest.mark.parametrize("cls, first", [
    pytest.param(core.EvalGrid, "The per-image evaluation of one call, frozen.", id="EvalGrid"),
    pytest.param(core.Accumulated, "The accumulated curves of one evaluation, frozen.", id="Accumulated"),
])
def test_class_docstrings(cls, first):
    assert cls.__doc__.startswith(first)


@pytest.mark.parametrize("ids", [pytest.param([-1], id="minus-1"), pytest.param([2**32], id="2^32"),
                                 pytest.param([2**70], id="2^70")])
def test_breakdown_class_id_out_of_range(ids):
    e = raises(lambda: core.Breakdown.from_class_groups("cls", [("a", ids)]), OverflowError,
               "out of range integral type conversion attempted")
    assert str(e) == ("out of range integral type conversion attempted: groups[0][0] must be an integer from 0 to "
                      "4294967295, got " + str(ids[0]))
    assert notes(e) == ["while processing 'groups'"]


def test_breakdown_largest_class_id():
    b = core.Breakdown.from_class_groups("cls", [("a", [4294967295])])
    assert b.class_groups == [("a", [4294967295])]

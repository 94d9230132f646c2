# Texts a user reads (help(), messages, warnings) name only what the user can
# look up: the Python spelling of arguments and fields, never the native
# type names or internal record numbers, and the slips users make most
# often say what to pass instead.
import inspect
import json
import math
import pathlib
import pydoc
import re
import struct
import zlib
import warnings

import numpy as np
import pytest

import tolmark._core as core
from test_rle_totals import encode_counts

GT = {
    "images": [{"id": 1, "width": 100, "height": 100}],
    "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "area": 100, "iscrowd": 0,
                     "segmentation": [[0, 0, 10, 0, 10, 10, 0, 10]]}],
    "categories": [{"id": 1, "name": "a"}],
}
GT_B = json.dumps(GT).encode()
DET = {"image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "score": 0.9}
DT_B = json.dumps([DET]).encode()
LADDER = [1, 10, 100]
MAPS = {1: np.zeros((2, 2), np.uint8)}


# ---------------------------------------------------------------------------
# Docstrings and text signatures.

def public_objects():
    for name in sorted(dir(core)):
        if name.startswith("_"):
            continue
        obj = getattr(core, name)
        if not (callable(obj) or isinstance(obj, type)):
            continue
        yield name, obj
        if isinstance(obj, type) and not issubclass(obj, BaseException):
            for attr in sorted(vars(obj)):
                if attr.startswith("_") and attr not in ("__init__", "__new__", "__enter__", "__exit__", "__del__"):
                    continue
                raw = vars(obj)[attr]
                # A static method's own docstring, not staticmethod's.
                yield f"{name}.{attr}", getattr(obj, attr) if isinstance(raw, staticmethod) else raw


OBJECTS = list(public_objects())
# ADR numbers, C++ scopes and names of the native implementation: records and
# names no user can look up.
INTERNAL = re.compile(
    r"ADR[- ]?\d|::|_impl\b|discriminan|\bstruct [A-Z]|\benum [A-Z]|\[`|tolmark-\d{4}|PARITY_EPS|StreamingEvaluator"
    r"|StreamingSnapshot|tolmark\.calibration|pyfunction|Mirror of|\b[iuf](8|16|32|64)\b|\busize\b|Some\(|=true\b")


@pytest.mark.parametrize("qualname, obj", OBJECTS, ids=[q for q, _ in OBJECTS])
def test_docstrings_cite_nothing_internal(qualname, obj):
    doc = getattr(obj, "__doc__", None) or ""
    assert not INTERNAL.findall(doc), (qualname, INTERNAL.findall(doc), doc)
    sig = getattr(obj, "__text_signature__", None) or ""
    assert "..." not in sig and "Ellipsis" not in sig, (qualname, sig)


# What help() prints is read as a whole too: class bodies, inherited
# members and text signatures, which the walk above reads one by one.
HELP_INTERNAL = re.compile(
    r"\bADR\b|ADR-|tolmark-00|\[`tolmark_core::|ParityMode::|discriminant|untagged enum|\bstruct |_impl\)"
    r"|prior update\(\)|StreamingEvaluator|EvaluateParams|\bOption<|\bVec<|tolmark-core|\bcrate\b")


def test_help_text_of_the_module_cites_nothing_internal():
    text = pydoc.render_doc(core, renderer=pydoc.plaintext)
    assert "evaluate_segm_grid_with_dataset" in text and "PartialFormatMismatch" in text
    found = sorted({m.group(0) for m in HELP_INTERNAL.finditer(text)})
    assert not found, [text[max(0, m.start() - 80):m.end() + 40] for m in HELP_INTERNAL.finditer(text)][:5]


@pytest.mark.parametrize("qualname, obj", OBJECTS, ids=[q for q, _ in OBJECTS])
def test_each_help_page_cites_nothing_internal(qualname, obj):
    text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    assert not HELP_INTERNAL.findall(text), (qualname, HELP_INTERNAL.findall(text))


def test_the_walk_sees_the_whole_module():
    names = {q for q, _ in OBJECTS}
    for q in ("evaluate_bbox_summary", "Summary.stats", "BackgroundEvaluator.finalize_to_partial",
              "BackgroundEvaluator.images_seen", "EvalGrid", "Accumulated", "optimal_lrp_keypoints",
              "PartialFormatMismatch", "MemoryBudgetWarning", "EvalCells.iou_to_index"):
        assert q in names
    assert len(OBJECTS) > 150
    # Static methods are read through the class, with their own docstrings.
    docs = dict(OBJECTS)
    assert docs["CocoDataset.from_json"].__doc__.startswith("Parses COCO ground-truth JSON bytes")


@pytest.mark.parametrize("qualname, obj", [(q, o) for q, o in OBJECTS if callable(o)],
                         ids=[q for q, o in OBJECTS if callable(o)])
def test_help_shows_no_ellipsis_default(qualname, obj):
    try:
        params = inspect.signature(obj).parameters.values()
    except ValueError:
        assert isinstance(obj, type) and issubclass(obj, BaseException), qualname
        return
    assert all(p.default is not Ellipsis for p in params), (qualname, inspect.signature(obj))


@pytest.mark.parametrize("obj, arg, default", [
    (core.BackgroundEvaluator, "max_dets", None),
    (core.BackgroundPanopticEvaluator, "dilation_ratio", 0.02),
    (core.evaluate_panoptic, "dilation_ratio", 0.02),
])
def test_help_shows_real_defaults(obj, arg, default):
    assert inspect.signature(obj).parameters[arg].default == default


def test_stats_says_how_many_values_each_plan_gives():
    doc = core.Summary.stats.__doc__
    for n in ("12", "10", "13"):
        assert n in doc
    ev = core.evaluate_bbox_summary(GT_B, DT_B, "strict", LADDER, True)
    assert len(ev.stats) == 12


@pytest.mark.parametrize("cls", [core.BackgroundEvaluator, core.BackgroundPanopticEvaluator,
                                 core.BackgroundSemanticEvaluator], ids=lambda c: c.__name__)
def test_background_docstrings_say_what_the_worker_options_mean(cls):
    params = inspect.signature(cls).parameters
    for arg in ("queue_capacity", "worker_affinity", "worker_nice", "shutdown_timeout_seconds"):
        assert arg in params
        assert f"`{arg}` is" in cls.__doc__ or f"and `{arg}` its" in cls.__doc__, arg


def test_worker_affinity_is_one_cpu_index():
    # The stub's int: a list is refused, an index is taken.
    with pytest.raises(TypeError):
        core.BackgroundEvaluator(GT_B, worker_affinity=[0])
    core.BackgroundEvaluator(GT_B, worker_affinity=0).finalize()


def takes(obj):
    try:
        return set(inspect.signature(obj).parameters)
    except ValueError:
        return set()


# Every evaluation entry (functions, merges, background classes) says what
# the pycocotools-style arguments it takes mean.
EVALUATE = sorted(q for q, o in OBJECTS if "." not in q and callable(o) and
                  (q.startswith(("evaluate_", "merge_")) or q.startswith("Background")) and
                  takes(o) & {"parity_mode", "max_dets", "max_dets_per_image", "use_cats"})


def test_every_evaluation_entry_is_checked():
    assert len(EVALUATE) >= 35
    for q in ("evaluate_bbox_summary", "evaluate_segm_grid_with_dataset", "evaluate_instance_to_partial",
              "merge_instance_partials", "evaluate_keypoints_partitioned_lrp", "evaluate_panoptic",
              "merge_semantic_partials", "BackgroundEvaluator", "BackgroundSemanticEvaluator"):
        assert q in EVALUATE


@pytest.mark.parametrize("name", EVALUATE)
def test_evaluate_docstrings_say_what_the_arguments_mean(name):
    obj = getattr(core, name)
    doc = obj.__doc__
    for arg in sorted(takes(obj) & {"parity_mode", "max_dets", "max_dets_per_image", "use_cats"}):
        assert f"`{arg}` is" in doc, (name, arg)
    assert '"strict"' in doc and '"corrected"' in doc, name


# ---------------------------------------------------------------------------
# The slips users make most often: each message says what to pass.

def bbox(gt=GT_B, dt=DT_B, max_dets=LADDER):
    return lambda: core.evaluate_bbox_summary(gt, dt, "strict", max_dets, True)


def grid(gt=GT_B, dt=DT_B):
    return lambda: core.evaluate_bbox_grid(gt, dt, "strict", 100, True)


def lrp(gt=GT_B, dt=DT_B):
    return lambda: core.optimal_lrp_bbox(gt, dt, "strict", 0.5, [0.5], 100, True)


PATH = pathlib.Path("instances_val2017.json")
NAN_DICTS = [dict(DET), dict(DET, score=math.nan)]
# Python's json writes a NaN score as NaN, which the JSON routes read; the
# text names the record as the dict routes do. Past the pool's chunks of a
# 4-thread parse the place counts over the whole list.
NAN_JSON = json.dumps(NAN_DICTS).encode()
NAN_TEXT = "detections[1].score: non-finite value in detection score (NaN) on image 1"
FAR_INF = json.dumps([DET] * 3000 + [dict(DET, score=math.inf)] + [DET] * 999).encode()
FAR_TEXT = "detections[3000].score: non-finite value in detection score (inf) on image 1"
SLIPS = [
    pytest.param(bbox(gt=GT_B.decode()), TypeError, 'open(path, "rb").read()', id="summary-gt-str"),
    pytest.param(bbox(gt=PATH), TypeError, 'open(path, "rb").read()', id="summary-gt-path"),
    pytest.param(bbox(gt=GT), TypeError, "json.dumps(value).encode()", id="summary-gt-dict"),
    pytest.param(bbox(gt=bytearray(GT_B)), TypeError, "bytes(value)", id="summary-gt-bytearray"),
    pytest.param(grid(gt=GT_B.decode()), TypeError, 'open(path, "rb").read()', id="grid-gt-str"),
    pytest.param(lambda: core.CocoDataset.from_json(PATH), TypeError, 'open(path, "rb").read()', id="dataset-path"),
    pytest.param(lrp(gt=GT_B.decode()), TypeError, 'open(path, "rb").read()', id="analysis-gt-str"),
    pytest.param(lrp(gt=GT), TypeError, "json.dumps(value).encode()", id="analysis-gt-dict"),
    pytest.param(bbox(dt=DT_B.decode()), TypeError, 'open(path, "rb").read()', id="summary-dt-str"),
    pytest.param(bbox(dt=PATH), TypeError, 'open(path, "rb").read()', id="summary-dt-path"),
    pytest.param(grid(dt=PATH), TypeError, 'open(path, "rb").read()', id="grid-dt-path"),
    pytest.param(lambda: core.BackgroundEvaluator(GT_B).submit(DT_B.decode()), TypeError,
                 'open(path, "rb").read()', id="background-dt-str"),
    pytest.param(bbox(dt=NAN_DICTS), core.NonFiniteError, "detections[1].score: non-finite", id="summary-nan-dict"),
    pytest.param(grid(dt=NAN_DICTS), core.NonFiniteError, "detections[1].score: non-finite", id="grid-nan-dict"),
    pytest.param(lambda: core.BackgroundEvaluator(GT_B).submit(NAN_DICTS), core.NonFiniteError,
                 "detections[1].score: non-finite", id="background-nan-dict"),
    pytest.param(lambda: core.evaluate_instance_to_partial(GT_B, NAN_DICTS, "bbox", 0), core.NonFiniteError,
                 "detections[1].score: non-finite", id="partial-nan-dict"),
    pytest.param(bbox(dt=NAN_DICTS), core.NonFiniteError, NAN_TEXT, id="summary-nan-dict-image"),
    pytest.param(bbox(dt=NAN_JSON), core.NonFiniteError, NAN_TEXT, id="summary-nan-json"),
    pytest.param(grid(dt=NAN_JSON), core.NonFiniteError, NAN_TEXT, id="grid-nan-json"),
    pytest.param(lambda: core.evaluate_bbox_summary_with_dataset(DATASET, NAN_JSON, "strict", LADDER, True),
                 core.NonFiniteError, NAN_TEXT, id="with-dataset-nan-json"),
    pytest.param(lambda: background_batch(NAN_JSON), core.NonFiniteError, NAN_TEXT, id="background-nan-json"),
    pytest.param(lambda: core.evaluate_instance_to_partial(GT_B, NAN_JSON, "bbox", 0), core.NonFiniteError,
                 NAN_TEXT, id="partial-nan-json"),
    pytest.param(lambda: core.evaluate_bbox_partitioned(GT_B, NAN_JSON, "strict", 100, True, MANIFEST),
                 core.NonFiniteError, NAN_TEXT, id="partitioned-nan-json"),
    pytest.param(bbox(dt=FAR_INF), core.NonFiniteError, FAR_TEXT, id="summary-far-inf-json"),
    pytest.param(lambda: core.evaluate_bbox_summary(GT_B, FAR_INF, "strict", LADDER, True, num_threads=4),
                 core.NonFiniteError, FAR_TEXT, id="summary-4-threads-far-inf-json"),
    pytest.param(lambda: core.evaluate_bbox_grid(GT_B, NAN_JSON, "strict", 100, True, num_threads=4),
                 core.NonFiniteError, NAN_TEXT, id="grid-4-threads-nan-json"),
    pytest.param(bbox(max_dets=100), TypeError, "pass a list of caps: [1, 10, 100], the 12-line summary's",
                 id="summary-max-dets-int"),
    pytest.param(lambda: core.BackgroundEvaluator(GT_B, max_dets=100), TypeError,
                 "pass a list of caps: [1, 10, 100], the 12-line summary's", id="background-max-dets-int"),
    pytest.param(lambda: core.evaluate_instance_to_partial(GT_B, DT_B, "bbox", 0, max_dets=100), TypeError,
                 "pass a list of caps: [1, 10, 100], the 12-line summary's", id="partial-max-dets-int"),
    pytest.param(lambda: core.BackgroundEvaluator(PATH), TypeError, 'open(path, "rb").read()', id="background-gt-path"),
    pytest.param(lambda: core.CocoDataset.from_json(GT), TypeError, "json.dumps(value).encode()", id="dataset-dict"),
    pytest.param(lambda: core.CocoDataset.from_lvis_json(GT_B.decode()), TypeError, "text.encode()",
                 id="lvis-dataset-str"),
    pytest.param(lambda: core.merge_panoptic_partials(b"[]", [bytearray(b"x")], "corrected"), ValueError,
                 "partials[0] is bytearray; pass bytes(value)", id="panoptic-merge-bytearray"),
    # A flag given as 1.
    pytest.param(lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict", LADDER, 1), TypeError,
                 "cannot be converted to 'bool'; pass True or False", id="summary-use-cats-1"),
    pytest.param(lambda: core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, 1), TypeError,
                 "pass True or False", id="grid-use-cats-1"),
    pytest.param(lambda: core.BackgroundEvaluator(GT_B, use_cats=1), TypeError, "pass True or False",
                 id="background-use-cats-1"),
    pytest.param(lambda: core.optimal_lrp_bbox(GT_B, DT_B, "strict", 0.5, [0.5], 100, 1), TypeError,
                 "pass True or False", id="analysis-use-cats-1"),
    # Bytes-like values where only bytes are taken.
    pytest.param(bbox(gt=memoryview(GT_B)), TypeError, "bytes(value)", id="summary-gt-memoryview"),
    pytest.param(lrp(dt=bytearray(DT_B)), TypeError, "bytes(value)", id="analysis-dt-bytearray"),
    pytest.param(lambda: core.merge_instance_partials(GT_B, [bytearray(b"x")], "bbox"), ValueError,
                 "partials[0] is bytearray; pass bytes(value)", id="merge-bytearray"),
    pytest.param(lambda: core.merge_semantic_partials(3, [memoryview(b"x")], "strict"), ValueError,
                 "partials[0] is memoryview; pass bytes(value)", id="semantic-merge-memoryview"),
    pytest.param(bbox(dt=memoryview(np.array([[1, 0, 0, 10, 10, 0.9, 1.0]]))), TypeError,
                 "got format 'd' in 2 dimensions; pass an (N, 7) float64 array itself", id="dt-memoryview-of-floats"),
    # NaN and infinity in the other record forms: the JSON route's NonFiniteError.
    pytest.param(bbox(dt=[DET, dict(DET, bbox=[0, 0, math.nan, 1])]), core.NonFiniteError,
                 "non-finite value in detection bbox[2] (NaN)", id="summary-nan-bbox-dict"),
    pytest.param(bbox(dt={"image_id": 1, "boxes": np.array([[0, 0, 1, 1.0]]), "scores": np.array([math.inf]),
                          "labels": np.array([1])}), core.NonFiniteError, "non-finite value in detection score",
                 id="summary-inf-score-columns"),
    # Arguments out of range are named, their bounds in figures.
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAPS, MAPS, -1, "strict"), OverflowError,
                 "n_classes must be an integer from 0 to 4294967295, got -1", id="n-classes"),
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict", ignore_label=2**32), OverflowError,
                 "ignore_label must be an integer from 0 to 4294967295, got 4294967296", id="ignore-label"),
    pytest.param(lambda: core.evaluate_instance_to_partial(GT_B, DT_B, "bbox", -1), OverflowError,
                 "rank_id must be an integer from 0 to 4294967295, got -1", id="rank-id"),
    pytest.param(lambda: core.BackgroundSemanticEvaluator(3, "strict", queue_capacity=-1), OverflowError,
                 "queue_capacity must be a non-negative integer, got -1", id="queue-capacity"),
    # Counts without a bound of their own say so, not the width they are kept in.
    pytest.param(lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict", [-1, 10], True), OverflowError,
                 "max_dets[0] must be a non-negative integer, got -1", id="max-dets-negative"),
    pytest.param(lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict", [2**64], True), OverflowError,
                 "max_dets[0] must be a non-negative integer below 2**64, got 18446744073709551616",
                 id="max-dets-past-64-bits"),
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict", label_remap={0: -1}),
                 ValueError, "label_remap value must be a class id from 0 to 4294967295", id="label-remap"),
    pytest.param(lambda: core.BackgroundEvaluator(GT_B, queue_capacity=-1), OverflowError,
                 "queue_capacity must be a non-negative integer, got -1", id="instance-queue"),
    pytest.param(lambda: core.BackgroundPanopticEvaluator(b"[]", "corrected", queue_capacity=-1), OverflowError,
                 "queue_capacity must be a non-negative integer, got -1", id="panoptic-queue"),
    # Values of the right kind in the wrong form: the way to pass them.
    pytest.param(lambda: bbox(gt=DATASET)(), TypeError, "pass the dataset to evaluate_bbox_summary_with_dataset",
                 id="summary-gt-dataset"),
    pytest.param(lambda: core.evaluate_segm_grid(DATASET, DT_B, "strict", 100, True), TypeError,
                 "pass the dataset to evaluate_segm_grid_with_dataset", id="grid-gt-dataset"),
    pytest.param(lambda: core.evaluate_keypoints_summary(DATASET, DT_B, "strict", [20], True, {}), TypeError,
                 "pass the dataset to evaluate_keypoints_summary_with_dataset", id="keypoints-gt-dataset"),
    pytest.param(lambda: core.evaluate_bbox_partitioned(DATASET, DT_B, "strict", 100, True, MANIFEST), TypeError,
                 "pass the JSON bytes the dataset was read from (evaluate_bbox_summary_with_dataset or "
                 "evaluate_bbox_grid_with_dataset takes the dataset itself)", id="partitioned-gt-dataset"),
    pytest.param(lambda: lrp(gt=DATASET)(), TypeError, "pass the JSON bytes the dataset was read from",
                 id="analysis-gt-dataset"),
    pytest.param(lambda: core.evaluate_instance_to_partial(DATASET, DT_B, "segm", 0), TypeError,
                 "pass the JSON bytes the dataset was read from", id="partial-gt-dataset"),
    pytest.param(lambda: core.evaluate_bbox_summary(GT_B, DT_B, None, LADDER, True), TypeError,
                 "cannot be converted to 'str'; pass 'strict' or 'corrected'", id="summary-parity-none"),
    pytest.param(lambda: core.error_decomposition_bbox(GT_B, DT_B, None, 0.5, 0.1, 100, True), TypeError,
                 "'None' is not an instance of 'str'; pass 'strict' or 'corrected'", id="analysis-parity-none"),
    pytest.param(lambda: core.BackgroundEvaluator(GT_B, parity_mode=None), TypeError, "pass 'strict' or 'corrected'",
                 id="background-parity-none"),
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, None), TypeError,
                 "pass 'strict' or 'corrected'", id="semantic-parity-none"),
    pytest.param(lambda: core.merge_panoptic_partials(b"[]", [], None), TypeError, "pass 'strict' or 'corrected'",
                 id="panoptic-merge-parity-none"),
    pytest.param(lambda: core.BackgroundEvaluator(GT_B, iou_type=None), TypeError,
                 "pass 'bbox', 'segm', 'boundary' or 'keypoints'", id="background-iou-type-none"),
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAPS, MAPS, 19.0, "strict"), TypeError,
                 "'float' object cannot be interpreted as an integer; pass an int, such as 19", id="n-classes-float"),
    pytest.param(lambda: core.BackgroundSemanticEvaluator(3.0, "strict"), TypeError, "pass an int, such as 3",
                 id="background-n-classes-float"),
    pytest.param(lambda: core.merge_semantic_partials(2.5, [], "strict"), TypeError,
                 "'float' object cannot be interpreted as an integer; pass an int", id="merge-n-classes-float"),
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict", class_grouping={"a": [1]}),
                 TypeError, "pass a list of (label, [class ids]) pairs: list(groups.items())", id="semantic-grouping"),
    pytest.param(lambda: core.evaluate_panoptic(core.PanopticDataset.from_arrays({}, b"{}", b"[]"),
                                                         core.PanopticPredictions.from_arrays({}, b"{}"), "strict",
                                                         class_grouping={"a": [1]}), TypeError,
                 "pass a list of (label, [class ids]) pairs: list(groups.items())", id="panoptic-grouping"),
    pytest.param(lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict", maxDets=LADDER), TypeError,
                 "got an unexpected keyword argument 'maxDets'; did you mean max_dets?", id="summary-maxDets"),
    pytest.param(lambda: core.BackgroundEvaluator(GT_B, useCats=False), TypeError, "did you mean use_cats?",
                 id="background-useCats"),
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict", ignore_index=255), TypeError,
                 "did you mean ignore_label?", id="semantic-ignore-index"),
    pytest.param(lambda: core.evaluate_semantic_to_partial(MAPS, MAPS, num_classes=3), TypeError,
                 "did you mean n_classes?", id="partial-num-classes"),
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict", label_remap={3: True}),
                 core.InvalidConfigError, "label_remap value must be a class id from 0 to 4294967295, not a bool",
                 id="label-remap-bool"),
    pytest.param(lambda: core.evaluate_semantic_from_arrays({True: MAPS[1]}, MAPS, 3, "strict"),
                 core.InvalidConfigError, "label_maps key must be an integer image id, not a bool (got True)",
                 id="label-map-key-bool"),
    # Large floats print short.
    pytest.param(lambda: core.error_decomposition_bbox(GT_B, DT_B, "strict", 1e308, 0.1, 100, True),
                 core.InvalidConfigError, "t_f must be a finite float in [0, 1], got 1e+308", id="t-f-1e308"),
    pytest.param(lambda: core.BackgroundEvaluator(GT_B, shutdown_timeout_seconds=-1e308), ValueError,
                 "got -1e+308", id="timeout-1e308"),
]


@pytest.mark.parametrize("call, exc, text", SLIPS)
def test_slips_say_what_to_pass(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    assert text in str(e.value), str(e.value)


@pytest.mark.parametrize("wrap", [bytearray, memoryview], ids=["bytearray", "memoryview"])
def test_bytes_like_detections_read_as_bytes(wrap):
    want = core.evaluate_bbox_summary(GT_B, DT_B, "strict", LADDER, True).stats
    buf = wrap(bytearray(DT_B))
    assert core.evaluate_bbox_summary(GT_B, buf, "strict", LADDER, True).stats == want
    assert core.evaluate_bbox_grid(GT_B, buf, "strict", 100, True).accumulate(LADDER).summarize().stats == want
    blob = core.evaluate_instance_to_partial(GT_B, buf, "bbox", 0, parity_mode="strict")
    assert blob == core.evaluate_instance_to_partial(GT_B, DT_B, "bbox", 0, parity_mode="strict")
    ev = core.BackgroundEvaluator(GT_B, parity_mode="strict")
    ev.submit(buf)
    # The evaluator read its own copy: changing the buffer after submit
    # changes nothing.
    buf[:] = b" " * len(buf)
    assert ev.finalize().stats == want


# ---------------------------------------------------------------------------
# Where a dict keyed by image id goes, a list or a batch of maps says how to
# key them; where the sigma table goes, None says what stands for COCO's.

SEM_MAPS = [np.array([[0, 1], [2, 1]], np.uint8), np.array([[1, 1], [0, 2]], np.uint8)]
SEM_IDS = [1, 2]
TWO_IMAGES = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "k": "a"}, {"key": 2, "k": "b"}]}
KEY_MAPS = "; key the maps by image id: dict(zip(image_ids, maps))"


def torch_stack(maps):
    torch = pytest.importorskip("torch")
    return torch.from_numpy(np.stack(maps))


UNKEYED = [
    pytest.param(list, "list", KEY_MAPS, id="list"),
    pytest.param(tuple, "tuple", KEY_MAPS, id="tuple"),
    pytest.param(np.stack, "ndarray", KEY_MAPS, id="numpy-batch"),
    pytest.param(torch_stack, "Tensor", KEY_MAPS, id="torch-batch"),
    pytest.param(lambda maps: maps[0], "ndarray", "; key the map by its image id: {image_id: map}", id="one-map"),
]
KEYED_ROUTES = [
    # (the call over the two sides' maps, the ground truth's argument, the maps' dtype)
    pytest.param(lambda g, d: core.evaluate_semantic_from_arrays(g, d, 3, "strict").miou, "gt_label_maps", np.uint8,
                 id="semantic"),
    pytest.param(lambda g, d: core.evaluate_semantic_partitioned(g, d, 3, "strict", TWO_IMAGES).overall.miou,
                 "gt_label_maps", np.uint8, id="semantic-partitioned"),
    pytest.param(lambda g, d: core.evaluate_semantic_to_partial(g, d, 3, "strict", 0), "gt_label_maps", np.uint8,
                 id="semantic-partial"),
    pytest.param(lambda g, d: core.PanopticDataset.from_arrays(g, b"{}", b"[]").image_ids(), "label_maps", np.uint32,
                 id="panoptic"),
]


@pytest.mark.parametrize("route, name, dtype", KEYED_ROUTES)
@pytest.mark.parametrize("unkey, type_name, hint", UNKEYED)
def test_maps_not_keyed_by_image_id_say_how_to_key_them(route, name, dtype, unkey, type_name, hint):
    maps = [m.astype(dtype) for m in SEM_MAPS]
    keyed = dict(zip(SEM_IDS, maps))
    with pytest.raises(TypeError) as e:
        route(unkey(maps), keyed)
    assert str(e.value) == f"'{type_name}' object is not an instance of 'Mapping'{hint}"
    assert f"while processing '{name}'" in e.value.__notes__
    # What the hint says to pass is taken.
    assert route(keyed, keyed) is not None
    if name == "gt_label_maps":
        # The prediction side says the same.
        with pytest.raises(TypeError) as e:
            route(keyed, unkey(maps))
        assert str(e.value).endswith(hint) and "while processing 'dt_label_maps'" in e.value.__notes__


def gray_png(m):
    rows = b"".join(b"\x00" + row.tobytes() for row in m)
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", m.shape[1], m.shape[0], 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def test_png_paths_not_keyed_by_image_id_say_how_to_key_them(tmp_path):
    paths = []
    for i, m in zip(SEM_IDS, SEM_MAPS):
        paths.append(tmp_path / f"{i}.png")
        paths[-1].write_bytes(gray_png(m))
    keyed = dict(zip(SEM_IDS, paths))
    for value, text in ((paths, "'list' object is not an instance of 'Mapping'; key the paths by image id: "
                                "dict(zip(image_ids, paths))"),
                        (str(paths[0]), "'str' object is not an instance of 'Mapping'; key the path by its image id: "
                                        "{image_id: path}"),
                        (paths[0], f"'{type(paths[0]).__name__}' object is not an instance of 'Mapping'; key the path "
                                   "by its image id: {image_id: path}")):
        with pytest.raises(TypeError) as e:
            core.evaluate_semantic_from_pngs(value, keyed, 3, "strict")
        assert str(e.value) == text
        assert "while processing 'gt_paths'" in e.value.__notes__
    want = core.evaluate_semantic_from_arrays(dict(zip(SEM_IDS, SEM_MAPS)), dict(zip(SEM_IDS, SEM_MAPS)), 3, "strict")
    assert core.evaluate_semantic_from_pngs(keyed, keyed, 3, "strict").miou == want.miou


# One person whose 17 keypoints the detection puts a pixel off: the score
# depends on the sigmas.
SIG_GT = json.dumps({
    "images": [{"id": 1, "width": 100, "height": 100}],
    "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 40, 40], "area": 1600, "iscrowd": 0,
                     "keypoints": [v for k in range(17) for v in (2 * k + 2, 20, 2)], "num_keypoints": 17}],
    "categories": [{"id": 1, "name": "person", "keypoints": [str(k) for k in range(17)]}],
}).encode()
SIG_DT = json.dumps([{"image_id": 1, "category_id": 1, "bbox": [0, 0, 40, 40], "score": 0.9,
                     "keypoints": [v for k in range(17) for v in (2 * k + 3, 20, 2)]}]).encode()
COCO_SIGMAS = [s / 10.0 for s in (.26, .25, .25, .35, .35, .79, .79, .72, .72, .62, .62, 1.07, 1.07, .87, .87,
                                  .89, .89)]
KP_CALLS = [
    pytest.param(lambda s: core.evaluate_keypoints_summary(SIG_GT, SIG_DT, "strict", [20], True, s).stats,
                 id="summary"),
    pytest.param(lambda s: core.evaluate_keypoints_summary_with_dataset(core.CocoDataset.from_json(SIG_GT), SIG_DT,
                                                                        "strict", [20], True, s).stats,
                 id="summary-with-dataset"),
    pytest.param(lambda s: np.asarray(core.evaluate_keypoints_grid(SIG_GT, SIG_DT, "strict", 20, True, s)
                                      .accumulate([20]).precision).tolist(), id="grid"),
    pytest.param(lambda s: core.evaluate_keypoints_partitioned(SIG_GT, SIG_DT, "strict", 20, True, s, MANIFEST)
                 .overall.stats, id="partitioned"),
    pytest.param(lambda s: core.optimal_lrp_keypoints(SIG_GT, SIG_DT, "strict", 0.5, [0.5], 20, True, s)["olrp"],
                 id="lrp"),
    pytest.param(lambda s: core.evaluate_keypoints_partitioned_lrp(SIG_GT, SIG_DT, "strict", 0.5, [0.5], 20, True, s,
                                                                   MANIFEST).overall["olrp"], id="partitioned-lrp"),
]


@pytest.mark.parametrize("call", KP_CALLS)
def test_sigmas_none_says_to_pass_an_empty_table_for_cocos(call):
    with pytest.raises(TypeError) as e:
        call(None)
    assert str(e.value) == "'None' is not an instance of 'Mapping'; pass {} for COCO's sigmas"
    assert "while processing 'sigmas'" in e.value.__notes__
    # {} is COCO's person sigmas for every category, as the text says.
    assert call({}) == call({1: COCO_SIGMAS}) != call({1: [0.01] * 17})
    with pytest.raises(TypeError) as e:
        call(COCO_SIGMAS)
    assert str(e.value) == "'list' object is not an instance of 'Mapping'; key the sigmas by category id: " \
                           "{category_id: sigmas}"


def test_sigmas_none_where_it_is_taken_is_the_empty_table():
    want = core.evaluate_keypoints_summary(SIG_GT, SIG_DT, "strict", [20], True, {}).stats
    ev = core.BackgroundEvaluator(SIG_GT, iou_type="keypoints", parity_mode="strict", max_dets=[20], sigmas=None)
    ev.submit(SIG_DT)
    assert ev.finalize().stats == want


# ---------------------------------------------------------------------------
# Messages built from internal names.

def test_cast_warning_names_no_record_once_per_call():
    arr = np.array([[1, 0, 0, 10, 10, 0.9, 1]], np.float32)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        core.evaluate_bbox_summary(GT_B, arr, "strict", LADDER, True, cast_inputs=True)
    texts = [str(w.message) for w in caught if w.category is UserWarning]
    assert len(texts) == 1
    assert texts[0].startswith("cast_inputs=True converts input dtypes")
    assert "0030" not in texts[0] and "ADR" not in texts[0] and "silently" not in texts[0]


def gt_with(**ann):
    return json.dumps(dict(GT, annotations=[dict(GT["annotations"][0], **ann)])).encode()


@pytest.mark.parametrize("gt, dt, text", [
    pytest.param(b"null", DT_B, "invalid type: null, expected a COCO ground-truth document", id="document"),
    pytest.param(b"[[], []]", DT_B, "invalid length 2, expected a COCO ground-truth document with 3 elements",
                 id="document-array"),
    pytest.param(json.dumps(dict(GT, images=[5])).encode(), DT_B, "expected an image record", id="image"),
    pytest.param(gt_with(iscrowd="no"), DT_B, "expected a boolean or an integer (true, false, 0 or 1)",
                 id="iscrowd"),
    pytest.param(gt_with(segmentation=5), DT_B, "expected a segmentation: a list of polygons or an RLE object",
                 id="segmentation"),
    pytest.param(GT_B, b"[[1]]", "expected a detection record with 9 elements", id="detection-array"),
    pytest.param(GT_B, b"[5]", "expected a detection record", id="detection"),
])
def test_reader_messages_name_what_the_file_holds(gt, dt, text):
    with pytest.raises(ValueError) as e:
        core.evaluate_bbox_summary(gt, dt, "strict", LADDER, True)
    msg = str(e.value)
    assert text in msg, msg
    assert "struct" not in msg and "enum" not in msg


def test_parity_mismatch_says_the_modes():
    blob = core.evaluate_instance_to_partial(GT_B, DT_B, "bbox", 0, parity_mode="strict")
    with pytest.raises(core.PartialFormatMismatch) as e:
        core.merge_instance_partials(GT_B, [blob], "bbox", parity_mode="corrected")
    assert "parity_mode mismatch: expected 'corrected', got 'strict'" in str(e.value), str(e.value)
    assert "discriminant" not in str(e.value)


def test_repeated_image_names_submit_not_update():
    ev = core.BackgroundEvaluator(GT_B)
    ev.submit(DT_B)
    ev.submit(DT_B)
    with pytest.raises(core.InvalidAnnotationError) as e:
        ev.finalize()
    msg = str(e.value)
    assert "image_id=1 was already submitted in an earlier batch" in msg
    assert "update()" not in msg and "StreamingEvaluator" not in msg


def test_segm_without_segmentation_says_the_python_spelling():
    with pytest.raises(ValueError) as e:
        core.evaluate_segm_summary(GT_B, DT_B, "corrected", LADDER, True)
    assert 'pass parity_mode="strict"' in str(e.value)
    assert "ParityMode" not in str(e.value)


def test_partial_mismatches_name_the_kind_and_iou_type():
    bbox_blob = core.evaluate_instance_to_partial(GT_B, DT_B, "bbox", 0)
    with pytest.raises(core.PartialFormatMismatch) as e:
        core.merge_instance_partials(GT_B, [bbox_blob], "segm")
    assert str(e.value).endswith("kernel_kind mismatch: expected iou_type 'segm', got 'bbox'"), str(e.value)
    semantic_blob = core.evaluate_semantic_to_partial(MAPS, MAPS, 3, "corrected", 0)
    with pytest.raises(core.PartialFormatMismatch) as e:
        core.merge_instance_partials(GT_B, [semantic_blob], "bbox")
    assert str(e.value).endswith("paradigm_kind mismatch: expected an instance partial, got a semantic partial")
    assert e.value.kind == "paradigm_mismatch"


@pytest.mark.parametrize("gt, text", [
    pytest.param(gt_with(id=1.5), "json: annotations[0].id: invalid type: floating point `1.5`, expected an integer at",
                 id="float-id"),
    pytest.param(json.dumps(dict(GT, images=[dict(GT["images"][0], width=-1)])).encode(),
                 "json: invalid value: integer `-1`, expected an integer from 0 to 4294967295 at", id="negative-width"),
])
def test_reader_names_numbers_in_words(gt, text):
    with pytest.raises(ValueError) as e:
        core.evaluate_bbox_summary(gt, DT_B, "strict", LADDER, True)
    assert str(e.value).startswith(text), str(e.value)


def test_lvis_frequency_refusal_names_the_field():
    lvis = {"images": [{"id": 1, "width": 4, "height": 4, "neg_category_ids": [], "not_exhaustive_category_ids": []}],
            "annotations": [], "categories": [{"id": 1, "name": "a", "frequency": "x"}]}
    with pytest.raises(ValueError) as e:
        core.CocoDataset.from_lvis_json(json.dumps(lvis).encode())
    assert "unknown frequency `x`, expected one of `r`, `c`, `f`" in str(e.value), str(e.value)
    assert "variant" not in str(e.value)


def test_tables_of_an_evaluator_without_ious_name_the_class():
    ev = core.BackgroundEvaluator(GT_B)
    ev.submit(DT_B)
    with pytest.raises(core.InvalidConfigError) as e:
        ev.finalize_with_tables(per_pair=True)
    assert "retain_iou=True at BackgroundEvaluator construction" in str(e.value)
    assert "StreamingEvaluator" not in str(e.value)


def test_memory_warning_names_the_budget_argument():
    with pytest.raises(core.OutOfBudgetError) as e:
        core.evaluate_instance_to_partial(GT_B, DT_B, "bbox", 0, memory_budget_bytes=1)
    budget = e.value.used_bytes * 10 // 9 + 1
    with pytest.warns(core.MemoryBudgetWarning) as caught:
        core.evaluate_instance_to_partial(GT_B, DT_B, "bbox", 0, memory_budget_bytes=budget)
    text = str(caught[0].message)
    assert text.startswith("evaluation memory use crossed the soft-warn threshold of memory_budget_bytes (")
    assert "StreamingEvaluator" not in text


# ---------------------------------------------------------------------------
# Messages raised deep in the native code, as a table: each says its case
# in the words above and carries none of the native names.

MESSAGE_INTERNAL = re.compile(
    r"ADR|tolmark-00|::|ParityMode|discriminant|untagged enum|\bstruct [A-Z]|_impl\b|update\(\)|StreamingEvaluator"
    r"|EvaluateParams|\b[iuf](32|64)\b|usize|access\(|to_bytes\(|variant")


def reframed(blob, header_length=None, body=None):
    # The frame is magic (4) + version (1) + header length (4) + header +
    # body + CRC-32 of all before it (4).
    hl = struct.unpack_from("<I", blob, 5)[0]
    head, rest = bytearray(blob[:9 + hl]), blob[9 + hl:-4]
    if body is not None:
        rest = body
    if header_length is not None:
        struct.pack_into("<I", head, 5, header_length)
    out = bytes(head) + rest
    return out + struct.pack("<I", zlib.crc32(out))


def instance_blob(**kw):
    return core.evaluate_instance_to_partial(GT_B, DT_B, "bbox", 0, **kw)


def merge_instances(blobs, **kw):
    return lambda: core.merge_instance_partials(GT_B, blobs, "bbox", **kw)


def semantic_blob(rank=0, **kw):
    return core.evaluate_semantic_to_partial(MAPS, MAPS, 3, "strict", rank, **kw)


# Panoptic: image 1 holds a thing (category 1) and stuff (category 2), image
# 2 stuff alone; a manifest puts each in a slice of its own.
PAN_SPLIT = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
PAN_STUFF = json.dumps({"1": [{"id": 1, "category_id": 2, "iscrowd": 0, "area": 4}]}).encode()
PAN_STUFF_DT = json.dumps({"1": [{"id": 1, "category_id": 2}]}).encode()
PAN_VOID = {1: np.zeros((2, 2), np.uint32)}
SLICED_MAPS = {1: np.array([[1, 1], [2, 2]], np.uint32), 2: np.full((2, 2), 2, np.uint32)}
SLICED_GT = json.dumps({"1": [{"id": 1, "category_id": 1, "iscrowd": 0, "area": 2},
                              {"id": 2, "category_id": 2, "iscrowd": 0, "area": 2}],
                        "2": [{"id": 2, "category_id": 2, "iscrowd": 0, "area": 4}]}).encode()
SLICED_DT = json.dumps({"1": [{"id": 1, "category_id": 1}, {"id": 2, "category_id": 2}],
                        "2": [{"id": 2, "category_id": 2}]}).encode()
SLICED_MANIFEST = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "cam": "a"},
                                                                            {"key": 2, "cam": "b"}]}


def sliced_panoptic(parity, split):
    gt = core.PanopticDataset.from_arrays(SLICED_MAPS, SLICED_GT, PAN_SPLIT)
    dt = core.PanopticPredictions.from_arrays(SLICED_MAPS, SLICED_DT)
    return core.evaluate_panoptic_partitioned(gt, dt, parity, split, False, 0.02, SLICED_MANIFEST, [])


def repeated_submit():
    ev = core.BackgroundEvaluator(GT_B)
    ev.submit(DT_B)
    ev.submit(DT_B)
    ev.finalize()


def tables_without_ious():
    ev = core.BackgroundEvaluator(GT_B)
    ev.submit(DT_B)
    ev.finalize_with_tables(per_pair=True)


MESSAGES = [
    pytest.param(merge_instances([reframed(instance_blob(), body=b"\\x00" * 8)]), core.PartialFormatMismatch,
                 "aligned archive validation failed: its body does not decode: ", id="instance-body"),
    pytest.param(merge_instances([reframed(instance_blob(), header_length=50)]), core.PartialFormatMismatch,
                 "aligned archive validation failed: its header does not decode: ", id="instance-header"),
    pytest.param(lambda: core.merge_semantic_partials(3, [reframed(semantic_blob(), body=b"\\x00" * 8)], "strict"),
                 core.PartialFormatMismatch, "aligned archive validation failed: its body does not decode: ",
                 id="semantic-body"),
    pytest.param(merge_instances([instance_blob(parity_mode="strict")], parity_mode="corrected"),
                 core.PartialFormatMismatch, "parity_mode mismatch: expected 'corrected', got 'strict'", id="parity"),
    pytest.param(lambda: core.merge_instance_partials(GT_B, [instance_blob()], "segm"), core.PartialFormatMismatch,
                 "kernel_kind mismatch: expected iou_type 'segm', got 'bbox'", id="iou-type"),
    pytest.param(merge_instances([semantic_blob()]), core.PartialFormatMismatch,
                 "paradigm_kind mismatch: expected an instance partial, got a semantic partial", id="paradigm"),
    pytest.param(lambda: core.merge_semantic_partials(3, [semantic_blob(), semantic_blob()], "strict"),
                 core.PartialRankCollision, "partials share rank_id=0 in strict mode", id="semantic-shared-rank"),
    # A hash mismatch names the setting that differs and the rank.
    pytest.param(lambda: core.merge_semantic_partials(3, [semantic_blob(0, ignore_label=255),
                                                          semantic_blob(1, ignore_label=7)],
                                                      "strict", ignore_label=255), core.PartialDatasetMismatch,
                 "partial dataset_hash mismatch: the partial of rank 1 was written with ignore_label=7, this merge has "
                 "ignore_label=255 (expected [", id="semantic-ignore-label"),
    pytest.param(lambda: core.merge_semantic_partials(3, [semantic_blob(2, ignore_label=0)], "strict"),
                 core.PartialDatasetMismatch, "the partial of rank 2 was written with ignore_label=0, this merge has "
                 "ignore_label=None (expected [", id="semantic-ignore-label-none"),
    # The merge's default parity is named as a default, with what to pass.
    pytest.param(merge_instances([instance_blob(parity_mode="strict")]), core.PartialFormatMismatch,
                 "parity_mode mismatch: expected 'corrected', got 'strict'; 'corrected' is merge_instance_partials' "
                 "default parity_mode: pass parity_mode=\"strict\" to merge partials written in strict parity",
                 id="parity-default"),
    # A strict detection on an unknown image, by its id alone.
    pytest.param(bbox(dt=json.dumps([DET, dict(DET, image_id=9)]).encode()), core.InvalidAnnotationError,
                 "invalid annotation: DT id=2 on image 9 names an image the ground truth lacks;", id="unknown-image"),
    # A strict panoptic set where nothing was scored, no filter given.
    pytest.param(lambda: core.evaluate_panoptic(core.PanopticDataset.from_arrays(PAN_VOID, b'{"1": []}', PAN_SPLIT),
                                                core.PanopticPredictions.from_arrays(PAN_VOID, b'{"1": []}'), "strict"),
                 ValueError, "no panoptic segment was scored (none matched, and none was left unmatched), so "
                 "parity_mode=\"strict\" has no average to report", id="panoptic-nothing-scored"),
    pytest.param(lambda: core.evaluate_panoptic(core.PanopticDataset.from_arrays(PAN_MAP, PAN_STUFF, PAN_SPLIT),
                                                core.PanopticPredictions.from_arrays(PAN_MAP, PAN_STUFF_DT), "strict"),
                 ValueError, "no panoptic thing segment was scored, so parity_mode=\"strict\" with the things/stuff "
                 "split has no things average to report; pass things_stuff_split=False, or "
                 "parity_mode=\"corrected\", which reports 0", id="panoptic-no-thing-scored"),
    # A strict sliced call names the slice it cannot average.
    pytest.param(lambda: sliced_panoptic("strict", True), ValueError,
                 "the slice cam=b: no panoptic thing segment was scored, so parity_mode=\"strict\" with the "
                 "things/stuff split has no things average to report; pass things_stuff_split=False, or "
                 "parity_mode=\"corrected\", which reports 0", id="panoptic-slice-without-things"),
    pytest.param(repeated_submit, core.InvalidAnnotationError, "was already submitted in an earlier batch",
                 id="repeated-image"),
    pytest.param(tables_without_ious, core.InvalidConfigError, "retain_iou=True at BackgroundEvaluator construction",
                 id="tables-without-ious"),
    pytest.param(lambda: core.evaluate_segm_summary(GT_B, DT_B, "corrected", LADDER, True), ValueError,
                 'pass parity_mode="strict"', id="segm-bbox-polygon"),
    # A ground truth without segmentation fails in both modes: no mode is offered.
    pytest.param(lambda: core.evaluate_segm_summary(json.dumps(dict(GT, annotations=[
        {k: v for k, v in GT["annotations"][0].items() if k != "segmentation"}])).encode(),
        json.dumps([dict(DET, segmentation=GT["annotations"][0]["segmentation"])]).encode(), "strict", LADDER, True),
        ValueError, "GT id=1 on image 1 has no `segmentation` field; segm eval requires one on every ground truth, "
        "in either parity_mode", id="segm-gt-without-segmentation"),
    pytest.param(lambda: core.evaluate_bbox_summary(GT_B, json.dumps([dict(DET, image_id=1.5)]).encode(), "strict",
                                                    LADDER, True), ValueError, "expected an integer", id="float-id"),
    pytest.param(lambda: core.evaluate_bbox_summary(gt_with(segmentation={"size": [4, 4], "counts": 5}), DT_B,
                                                    "strict", LADDER, True), ValueError,
                 "expected a segmentation: a list of polygons or an RLE object with size and counts",
                 id="rle-counts"),
    pytest.param(lambda: core.evaluate_bbox_summary(gt_with(bbox=[0, 0, "x", 1]), DT_B, "strict", LADDER, True),
                 ValueError, "expected a number", id="number"),
]


@pytest.mark.parametrize("call, exc, text", MESSAGES)
def test_messages_name_no_internals(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    msg = str(e.value)
    assert text in msg, msg
    assert not MESSAGE_INTERNAL.findall(msg), (MESSAGE_INTERNAL.findall(msg), msg)


# ---------------------------------------------------------------------------
# A JSON document of the wrong shape: each route that takes JSON bytes says
# what its argument holds and what it should hold, in place of the reader's
# first type mismatch ("invalid type: map, expected a sequence").

GT_SHAPE = ("holds a JSON array, like a result file; a COCO ground-truth document is an object with images, "
            "annotations and categories")
DT_SHAPE = "holds a JSON object; a result file is an array of records"
MANIFEST = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "k": "a"}]}
DATASET = core.CocoDataset.from_json(GT_B)
BLOB = core.evaluate_instance_to_partial(GT_B, DT_B, "bbox", 0)


def background_batch(dt):
    ev = core.BackgroundEvaluator(GT_B)
    ev.submit(dt)
    ev.finalize()


# (route, argument, call with that argument's bytes in place)
GT_ROUTES = [
    ("summary", "gt_json", lambda gt: core.evaluate_bbox_summary(gt, DT_B, "strict", LADDER, True)),
    ("summary-4-threads", "gt_json",
     lambda gt: core.evaluate_bbox_summary(gt, DT_B, "strict", LADDER, True, num_threads=4)),
    ("grid", "gt_json", lambda gt: core.evaluate_segm_grid(gt, DT_B, "strict", 100, True)),
    ("partitioned", "gt_json", lambda gt: core.evaluate_bbox_partitioned(gt, DT_B, "strict", 100, True, MANIFEST)),
    ("partitioned-lrp", "gt_bytes",
     lambda gt: core.evaluate_bbox_partitioned_lrp(gt, DT_B, "strict", 0.5, [0.5], 100, True, MANIFEST)),
    ("lrp", "gt_bytes", lambda gt: core.optimal_lrp_bbox(gt, DT_B, "strict", 0.5, [0.5], 100, True)),
    ("decomposition", "gt_bytes", lambda gt: core.error_decomposition_bbox(gt, DT_B, "strict", 0.5, 0.1, 100, True)),
    ("confusion", "gt_bytes", lambda gt: core.confusion_matrix_bbox(gt, DT_B, "strict", 0.5, 100, True)),
    ("partial", "gt_json", lambda gt: core.evaluate_instance_to_partial(gt, DT_B, "bbox", 0)),
    ("merge", "gt_json", lambda gt: core.merge_instance_partials(gt, [BLOB], "bbox")),
    ("background", "gt", lambda gt: core.BackgroundEvaluator(gt)),
    ("from-json", "gt_json", lambda gt: core.CocoDataset.from_json(gt)),
    ("from-lvis-json", "gt_json", lambda gt: core.CocoDataset.from_lvis_json(gt)),
]
DT_ROUTES = [
    ("summary", "dt", lambda dt: core.evaluate_bbox_summary(GT_B, dt, "strict", LADDER, True)),
    ("summary-4-threads", "dt", lambda dt: core.evaluate_bbox_summary(GT_B, dt, "strict", LADDER, True, num_threads=4)),
    ("grid", "dt", lambda dt: core.evaluate_bbox_grid(GT_B, dt, "strict", 100, True)),
    ("with-dataset", "dt", lambda dt: core.evaluate_bbox_summary_with_dataset(DATASET, dt, "strict", LADDER, True)),
    ("grid-with-dataset", "dt", lambda dt: core.evaluate_segm_grid_with_dataset(DATASET, dt, "strict", 100, True)),
    ("partitioned", "dt", lambda dt: core.evaluate_bbox_partitioned(GT_B, dt, "strict", 100, True, MANIFEST)),
    ("partitioned-lrp", "dt_bytes",
     lambda dt: core.evaluate_bbox_partitioned_lrp(GT_B, dt, "strict", 0.5, [0.5], 100, True, MANIFEST)),
    ("lrp", "dt_bytes", lambda dt: core.optimal_lrp_bbox(GT_B, dt, "strict", 0.5, [0.5], 100, True)),
    ("histogram", "dt_bytes", lambda dt: core.fp_iou_histogram_bbox(GT_B, dt, "strict", 0.5, 100, True)),
    ("partial", "detections", lambda dt: core.evaluate_instance_to_partial(GT_B, dt, "bbox", 0)),
    ("background", "detections", background_batch),
]
# A result file given as the ground truth, with and without white space
# before it, and empty; an object given as detections: a wrapper, records
# keyed by image id, an empty one.
SWAPPED_GT = [DT_B, b"\n  " + DT_B, b"[]"]
OBJECT_DT = [json.dumps({"annotations": [DET]}).encode(), json.dumps({"1": [DET]}).encode(), b" {}", GT_B]


def shape_text(call, doc):
    with pytest.raises(ValueError) as e:
        call(doc)
    return str(e.value), getattr(e.value, "__notes__", [])


@pytest.mark.parametrize("route, arg, call", [pytest.param(*r, id=r[0]) for r in GT_ROUTES])
def test_a_result_file_given_as_the_ground_truth_is_named(route, arg, call):
    for doc in SWAPPED_GT:
        msg, notes = shape_text(call, doc)
        kind = "an LVIS" if route == "from-lvis-json" else "a COCO"
        assert f"json: {arg} {GT_SHAPE.replace('a COCO', kind)}" in msg, (doc, msg)
        assert "invalid type" not in msg and "invalid length" not in msg, msg
        # The partitioned LRP reports a parse failure inside its own text.
        assert route == "partitioned-lrp" or f"while processing '{arg}'" in notes, notes


@pytest.mark.parametrize("route, arg, call", [pytest.param(*r, id=r[0]) for r in DT_ROUTES])
def test_an_object_given_as_detections_is_named(route, arg, call):
    for doc in OBJECT_DT:
        msg, notes = shape_text(call, doc)
        assert f"json: {arg} {DT_SHAPE}" in msg, (doc, msg)
        assert "invalid type" not in msg and "missing required field" not in msg, msg
        assert route in ("partitioned-lrp", "background") or f"while processing '{arg}'" in notes, notes


def test_documents_of_the_right_shape_keep_the_readers_text():
    # A ground truth written as an array of its three lists is read as one;
    # its faults keep the reader's words.
    as_array = json.dumps([GT["images"], GT["annotations"], GT["categories"]]).encode()
    assert core.evaluate_bbox_summary(as_array, DT_B, "strict", LADDER, True).stats == \
        core.evaluate_bbox_summary(GT_B, DT_B, "strict", LADDER, True).stats
    msg, _ = shape_text(lambda gt: core.evaluate_bbox_summary(gt, DT_B, "strict", LADDER, True), b"[[5], [], []]")
    assert msg.startswith("json: invalid type: integer `5`, expected an image record"), msg
    msg, _ = shape_text(lambda dt: core.evaluate_bbox_summary(GT_B, dt, "strict", LADDER, True), b'[{"image_id": "1"}]')
    assert msg.startswith('json: invalid type: string "1", expected an integer'), msg


# A file saved with a UTF-8 byte-order mark: every JSON input names the mark
# and how to drop it, in place of the reader's "expected value at line 1
# column 1"; the input without it goes through. (The reference's loaders
# refuse it too: Python's json module takes no mark.)
BOM = b"\xef\xbb\xbf"
LVIS_B = json.dumps({"images": [dict(GT["images"][0], neg_category_ids=[], not_exhaustive_category_ids=[])],
                     "annotations": GT["annotations"],
                     "categories": [dict(GT["categories"][0], frequency="f")]}).encode()
PAN_MAP = {1: np.ones((2, 2), np.uint32)}
PAN_GT = json.dumps({"1": [{"id": 1, "category_id": 1, "iscrowd": 0, "area": 4}]}).encode()
PAN_DT = json.dumps({"1": [{"id": 1, "category_id": 1}]}).encode()
PAN_CATS = json.dumps([{"id": 1, "isthing": True}]).encode()
BOM_ROUTES = (
    [pytest.param(GT_B if r[0] != "from-lvis-json" else LVIS_B, r[2], id="gt-" + r[0]) for r in GT_ROUTES]
    + [pytest.param(DT_B, r[2], id="dt-" + r[0]) for r in DT_ROUTES]
    + [pytest.param(LVIS_B, lambda d: core.evaluate_bbox_summary(d, DT_B, "strict", LADDER, True), id="lvis-summary"),
       pytest.param(PAN_GT, lambda d: core.PanopticDataset.from_arrays(PAN_MAP, d, PAN_CATS), id="segments-info"),
       pytest.param(PAN_CATS, lambda d: core.PanopticDataset.from_arrays(PAN_MAP, PAN_GT, d), id="categories"),
       pytest.param(PAN_DT, lambda d: core.PanopticPredictions.from_arrays(PAN_MAP, d), id="predicted-segments"),
       pytest.param(PAN_CATS, lambda d: core.BackgroundPanopticEvaluator(d, "corrected"), id="background-panoptic")])


@pytest.mark.parametrize("doc, call", BOM_ROUTES)
def test_a_byte_order_mark_is_named_with_the_way_to_drop_it(doc, call):
    with pytest.raises(ValueError) as e:
        call(BOM + doc)
    msg = str(e.value)
    assert "starts with a UTF-8 byte-order mark (the bytes EF BB BF)" in msg, msg
    assert "data.removeprefix(b'\\xef\\xbb\\xbf')" in msg and 'encoding="utf-8-sig"' in msg, msg
    assert "expected value" not in msg, msg
    # Either way named gives the document back.
    call((BOM + doc).removeprefix(BOM))
    call((BOM + doc).decode("utf-8-sig").encode())


def test_a_byte_order_mark_in_a_manifest_file_is_named(tmp_path):
    path = tmp_path / "manifest.json"
    path.write_bytes(BOM + json.dumps(MANIFEST).encode())
    with pytest.raises(ValueError) as e:
        core.evaluate_bbox_partitioned(GT_B, DT_B, "strict", 100, True, str(path))
    assert "starts with a UTF-8 byte-order mark" in str(e.value), str(e.value)
    path.write_bytes(json.dumps(MANIFEST).encode())
    core.evaluate_bbox_partitioned(GT_B, DT_B, "strict", 100, True, str(path))


def test_a_byte_order_mark_is_named_only_at_the_start():
    # Past white space it is a stray byte, at its place; inside a string, text.
    with pytest.raises(ValueError, match="expected value at line 1 column 2"):
        core.evaluate_bbox_summary(b" " + BOM + GT_B, DT_B, "strict", LADDER, True)
    named = json.dumps(dict(GT, categories=[dict(GT["categories"][0], name="\ufeffa")]),
                       ensure_ascii=False).encode()
    assert BOM in named
    core.evaluate_bbox_summary(named, DT_B, "strict", LADDER, True)


# The same shapes as parsed dicts: a wrapper, records grouped by image id.
WRAPPED = {"annotations": [DET]}
KEYED = {1: [DET]}
DICT_ROUTES = [
    pytest.param(lambda dt: core.evaluate_bbox_summary(GT_B, dt, "strict", LADDER, True).stats, id="summary"),
    pytest.param(lambda dt: core.evaluate_bbox_grid(GT_B, dt, "strict", 100, True).n_images, id="grid"),
    pytest.param(lambda dt: core.evaluate_instance_to_partial(GT_B, dt, "bbox", 0), id="partial"),
    pytest.param(lambda dt: core.BackgroundEvaluator(GT_B).submit(dt), id="background"),
]


@pytest.mark.parametrize("call", DICT_ROUTES)
@pytest.mark.parametrize("value, text", [
    pytest.param(WRAPPED, "detections is a dict with an 'annotations' list", id="wrapper"),
    pytest.param(KEYED, "detections is a dict keyed by image id; pass a list", id="keyed"),
    pytest.param({"7": [DET]}, "detections is a dict keyed by image id; pass a list", id="keyed-str"),
])
def test_dicts_that_hold_detections_say_what_to_pass(call, value, text):
    with pytest.raises(TypeError) as e:
        call(value)
    assert text in str(e.value) and "missing required field" not in str(e.value), str(e.value)


def test_the_wrapper_hint_leads_to_a_call_that_works():
    want = core.evaluate_bbox_summary(GT_B, DT_B, "strict", LADDER, True).stats
    assert core.evaluate_bbox_summary(GT_B, WRAPPED["annotations"], "strict", LADDER, True).stats == want
    assert core.evaluate_bbox_summary(GT_B, [d for ds in KEYED.values() for d in ds], "strict", LADDER,
                                      True).stats == want
    # A Detections dict without its image_id keeps its own text.
    with pytest.raises(ValueError, match="missing required field 'image_id'"):
        core.evaluate_bbox_summary(GT_B, {"boxes": np.zeros((0, 4)), "scores": np.zeros(0),
                                          "labels": np.zeros(0, np.int64)}, "strict", LADDER, True)


# ---------------------------------------------------------------------------
# Hints that lead to a call that works: each case is refused, its text
# names a value, and the call with that value goes through.

def ladder_of(text):
    return json.loads(re.search(r"pass a list of caps: (\[[\d, ]+\])", text)[1])


KP_GT = json.dumps(dict(GT, annotations=[dict(GT["annotations"][0], keypoints=[5, 5, 2] * 17, num_keypoints=17)],
                        categories=[dict(GT["categories"][0], keypoints=[str(i) for i in range(17)])])).encode()
KP_DT = json.dumps([dict(DET, keypoints=[5, 5, 2] * 17)]).encode()
LADDER_ROUTES = [
    pytest.param(lambda m: core.evaluate_bbox_summary(GT_B, DT_B, "strict", m, True), [1, 10, 100], id="summary"),
    pytest.param(lambda m: core.evaluate_segm_summary_with_dataset(DATASET, DT_B, "strict", m, True), [1, 10, 100],
                 id="with-dataset"),
    pytest.param(lambda m: core.evaluate_keypoints_summary(KP_GT, KP_DT, "strict", m, True, {}), [20],
                 id="keypoints"),
    pytest.param(lambda m: core.BackgroundEvaluator(GT_B, max_dets=m).finalize(), [1, 10, 100], id="background"),
    pytest.param(lambda m: core.BackgroundEvaluator(KP_GT, iou_type="keypoints", max_dets=m).finalize(), [20],
                 id="background-keypoints"),
    pytest.param(lambda m: core.merge_instance_partials(
        GT_B, [core.evaluate_instance_to_partial(GT_B, DT_B, "bbox", 0, max_dets=m)], "bbox", max_dets=m),
        [1, 10, 100], id="partial"),
    pytest.param(lambda m: core.merge_instance_partials(KP_GT, [core.evaluate_instance_to_partial(
        KP_GT, KP_DT, "keypoints", 0, max_dets=m)], "keypoints", max_dets=m), [20], id="partial-keypoints"),
]


@pytest.mark.parametrize("call, ladder", LADDER_ROUTES)
@pytest.mark.parametrize("value", [100, 20, 100.0])
def test_a_single_cap_is_answered_with_the_ladder_of_the_summary(call, ladder, value):
    with pytest.raises(TypeError) as e:
        call(value)
    msg = str(e.value)
    assert ladder_of(msg) == ladder, msg
    assert "while processing 'max_dets'" in e.value.__notes__
    call(ladder_of(msg))


def test_the_merge_names_its_parity_as_a_default_only_when_it_was():
    blob = instance_blob(parity_mode="strict")
    with pytest.raises(core.PartialFormatMismatch) as e:
        core.merge_instance_partials(GT_B, [blob], "bbox", parity_mode="corrected")
    assert str(e.value).endswith("parity_mode mismatch: expected 'corrected', got 'strict'"), str(e.value)
    # Corrected blobs given to a strict merge: no default was at work.
    with pytest.raises(core.PartialFormatMismatch) as e:
        core.merge_instance_partials(GT_B, [instance_blob()], "bbox", parity_mode="strict")
    assert "default" not in str(e.value), str(e.value)
    want = core.evaluate_bbox_summary(GT_B, DT_B, "strict", LADDER, True).stats
    assert core.merge_instance_partials(GT_B, [blob], "bbox", parity_mode="strict").stats == want


@pytest.mark.parametrize("parity, split", [("corrected", True), ("strict", False)], ids=["corrected", "no-split"])
def test_the_ways_out_of_a_slice_without_things_work(parity, split):
    report = sliced_panoptic(parity, split)
    rows = {r["value"]: r for r in pa_rows(report)}
    assert rows["b"]["n_images"] == 1 and rows["b"]["pq"] == 1.0
    if parity == "corrected":
        # The stuff-only slice's things average is 0, as corrected parity reports it.
        gt = core.PanopticDataset.from_arrays(SLICED_MAPS, SLICED_GT, PAN_SPLIT).subset_by_image_ids([2])
        dt = core.PanopticPredictions.from_arrays(SLICED_MAPS, SLICED_DT).subset_by_image_ids([2])
        assert core.evaluate_panoptic(gt, dt, "corrected").pq_things == 0.0


def pa_rows(report):
    pa = pytest.importorskip("pyarrow")
    return pa.record_batch(report.slices_capsule()).to_pylist()


def test_other_lists_take_the_value_given():
    with pytest.raises(TypeError, match=re.escape("pass a list, such as [0.5] for one value")):
        core.optimal_lrp_bbox(GT_B, DT_B, "strict", 0.5, 0.5, 100, True)
    core.optimal_lrp_bbox(GT_B, DT_B, "strict", 0.5, [0.5], 100, True)


ROWS = np.array([[1, 0, 0, 10, 10, 0.9, 1.0]])
DTYPE_SLIPS = [
    # (detections, what the text says, what it must not say, the value it tells to pass)
    pytest.param(lambda t: t.tensor(ROWS, dtype=t.float32), ".double() (or .to(torch.float64))", ".astype",
                 lambda t, x: x.double(), id="torch-rows"),
    pytest.param(lambda t: ROWS.astype(np.float32), ".astype(np.float64)", "torch", lambda t, x: x.astype(np.float64),
                 id="numpy-rows"),
    pytest.param(lambda t: {"image_id": 1, "boxes": t.tensor(ROWS[:, 1:5]), "scores": t.tensor(ROWS[:, 5]),
                            "labels": t.tensor([1], dtype=t.int32)}, ".long() (or .to(torch.int64))", ".astype",
                 lambda t, x: dict(x, labels=x["labels"].long()), id="torch-labels"),
    pytest.param(lambda t: {"image_id": 1, "boxes": t.tensor(ROWS[:, 1:5], dtype=t.float16),
                            "scores": t.tensor(ROWS[:, 5]), "labels": t.tensor([1])},
                 ".double() (or .to(torch.float64))", ".astype",
                 lambda t, x: dict(x, boxes=x["boxes"].to(t.float64)), id="torch-boxes-half"),
]


@pytest.mark.parametrize("make, says, never, mend", DTYPE_SLIPS)
@pytest.mark.parametrize("route", ["summary", "background"])
def test_dtype_hints_speak_the_producers_spelling(make, says, never, mend, route):
    torch = pytest.importorskip("torch")
    dets = make(torch)
    call = (lambda d: core.evaluate_bbox_summary(GT_B, d, "strict", LADDER, True).stats) if route == "summary" else \
        (lambda d: (lambda ev: (ev.submit(d), ev.finalize().stats)[1])(core.BackgroundEvaluator(GT_B)))
    with pytest.raises(TypeError) as e:
        call(dets)
    msg = str(e.value)
    assert says in msg and "pass cast_inputs=True or call" in msg, msg
    assert never not in msg and "at construction" not in msg, msg
    want = core.evaluate_bbox_summary(GT_B, DT_B, "strict", LADDER, True).stats
    assert call(mend(torch, dets)) == want
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if route == "summary":
            assert core.evaluate_bbox_summary(GT_B, dets, "strict", LADDER, True, cast_inputs=True).stats == want


README = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text()
THREAD_ROUTES = [
    pytest.param(lambda n: core.evaluate_bbox_summary(GT_B, DT_B, "strict", LADDER, True, num_threads=n), id="summary"),
    pytest.param(lambda n: core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True, num_threads=n), id="grid"),
    pytest.param(lambda n: core.evaluate_bbox_partitioned(GT_B, DT_B, "strict", 100, True, MANIFEST, num_threads=n),
                 id="partitioned"),
    pytest.param(lambda n: core.BackgroundEvaluator(GT_B, num_threads=n), id="background"),
    pytest.param(lambda n: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict", num_threads=n), id="semantic"),
    pytest.param(lambda n: core.merge_semantic_partials(3, [semantic_blob()], "strict", num_threads=n),
                 id="semantic-merge"),
    pytest.param(lambda n: core.BackgroundSemanticEvaluator(3, "strict", num_threads=n), id="background-semantic"),
    pytest.param(lambda n: core.BackgroundPanopticEvaluator(b"[]", "corrected", num_threads=n),
                 id="background-panoptic"),
]


@pytest.mark.parametrize("call", THREAD_ROUTES)
@pytest.mark.parametrize("value", [-1, -(2**70), 2**64])
def test_num_threads_refusals_say_the_documented_range(call, value):
    assert "0 means every CPU; at most 1000" in README
    with pytest.raises(OverflowError) as e:
        call(value)
    assert f"num_threads must be an integer from 0 to 1000, got {value}" in str(e.value), str(e.value)
    assert "while processing 'num_threads'" in e.value.__notes__
    call(0)
    call(None)


NOTICE_GT = json.dumps({
    "images": [{"id": i, "width": 100, "height": 100} for i in (1, 2, 3)],
    "categories": [{"id": c, "name": f"c{c}"} for c in (1, 3, 18)],
    "annotations": [{"id": k + 1, "image_id": k + 1, "category_id": c, "bbox": [10, 10, 30, 30], "area": 900,
                     "iscrowd": 0} for k, c in enumerate((1, 3, 18))]}).encode()
RIGHT = [{"image_id": k + 1, "category_id": c, "bbox": [10, 10, 30, 30], "score": 0.9}
         for k, c in enumerate((1, 3, 18))]


def warned(dets):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        stats = core.evaluate_bbox_summary(NOTICE_GT, dets, "strict", LADDER, True).stats
    return stats, [str(w.message) for w in got if w.category is UserWarning]


@pytest.mark.parametrize("labels, shift", [
    pytest.param({1: 0, 3: 2, 18: 17}, 1, id="counted-from-0"),
    pytest.param({1: 2, 3: 4, 18: 19}, -1, id="counted-from-2"),
    pytest.param({1: 0, 3: 1, 18: 2}, None, id="indices"),   # 1 is known, 1 + 1 is not
    pytest.param({1: 0, 3: 3, 18: 18}, None, id="one-shifted"),  # 3 + 1 is not known
])
def test_the_shift_is_offered_only_where_following_it_mends_every_label(labels, shift):
    want, quiet = warned(RIGHT)
    assert quiet == []
    dets = [dict(d, category_id=labels[d["category_id"]]) for d in RIGHT]
    _, said = warned(dets)
    assert len(said) == 1, said
    if shift is None:
        assert "shifted" not in said[0], said[0]
        # Adding one, which a shift hint would have told, mends nothing.
        mended, _ = warned([dict(d, category_id=d["category_id"] + 1) for d in dets])
        assert mended != want
    else:
        assert f"each detection's category_id {'plus' if shift > 0 else 'minus'} 1 is a ground-truth" in said[0]
        mended, said = warned([dict(d, category_id=d["category_id"] + shift) for d in dets])
        assert said == [] and mended == want


# ---------------------------------------------------------------------------
# RLE counts and masks of a form the `rles` column does not take: the text
# says what it takes and how to get there, in no words of the array protocol.

SEGM_DET = {"image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "score": 0.9}
MASK = np.zeros((100, 100), np.uint8)
MASK[0:10, 0:10] = 1


def rle_of(mask):
    # Column-major run lengths, first a run of zeros, as the reference counts.
    flat = np.asfortranarray(mask).ravel(order="F")
    edges = np.flatnonzero(np.diff(flat)) + 1
    runs = np.diff(np.concatenate([[0], edges, [flat.size]]))
    return ([0] if flat[0] else []) + runs.tolist()


RUNS = rle_of(MASK)
COUNTS = encode_counts(RUNS)


def columns(rles):
    return {"image_id": 1, "boxes": np.array([[0, 0, 10, 10.0]]), "scores": np.array([0.9]),
            "labels": np.array([1]), "rles": rles}


def segm(dt):
    return core.evaluate_segm_summary(GT_B, dt, "strict", LADDER, True).stats


@pytest.mark.parametrize("rles, says, mended", [
    pytest.param([{"size": [100, 100], "counts": COUNTS}], "got str; pass compressed counts as bytes, counts.encode()",
                 [{"size": [100, 100], "counts": COUNTS.encode()}], id="str-counts"),
    pytest.param([{"size": [100, 100], "counts": RUNS}],
                 "got list; pass run lengths as an array, np.asarray(counts, np.uint32)",
                 [{"size": [100, 100], "counts": np.asarray(RUNS, np.uint32)}], id="list-counts"),
    pytest.param([{"size": [100, 100], "counts": 5}], "takes compressed counts as bytes or run lengths as a 1-D uint32 "
                 "array, got int", None, id="int-counts"),
    pytest.param(MASK[None], "expected a list of RLE dicts or of 2-D bool/uint8 masks, got ndarray of 3 dimensions; "
                 "pass an (N, H, W) stack as a list of its masks, list(masks)", list(MASK[None]), id="mask-stack"),
])
def test_rles_refusals_say_how_to_get_there(rles, says, mended):
    with pytest.raises(TypeError) as e:
        segm(columns(rles))
    msg = str(e.value)
    assert says in msg, msg
    assert "DLPack" not in msg and "dlpack" not in msg and "Sequence" not in msg, msg
    if mended is not None:
        # The way named gives what the result dict with the same counts gives.
        want = segm([dict(SEGM_DET, segmentation={"size": [100, 100], "counts": COUNTS})])
        assert segm(columns(mended)) == want
        # The string holds the runs (the encoder above is right).
        assert segm(columns([{"size": [100, 100], "counts": np.asarray(RUNS, np.uint32)}])) == want
        assert want[0] > 0.5


def test_rle_counts_of_another_dtype_name_no_cast():
    # Counts are never cast: the hint is the conversion alone.
    with pytest.raises(TypeError) as e:
        segm(columns([{"size": [100, 100], "counts": np.asarray(RUNS, np.int64)}]))
    msg = str(e.value)
    assert "expected uint32, got int64 (fix: call .astype(np.uint32))" in msg, msg


# ---------------------------------------------------------------------------
# One rule for every route: a result record's numbers are numbers, never
# bools, as the JSON route reads them.

KP_REC = dict(DET, keypoints=[5, 5, 2] * 17)
BOOL_RECORDS = [
    pytest.param("bbox", dict(DET, score=True), "score", id="score"),
    pytest.param("bbox", dict(DET, score=np.bool_(True)), "score", id="score-numpy-bool"),
    pytest.param("bbox", dict(DET, bbox=[0, 0, True, 10]), "bbox", id="bbox"),
    pytest.param("bbox", dict(DET, image_id=True), "image_id", id="image-id"),
    pytest.param("keypoints", dict(KP_REC, keypoints=[5, 5, True] * 17), "keypoints", id="visibility"),
]


def by_kind(kind):
    return (KP_GT, lambda gt, dt: core.evaluate_keypoints_summary(gt, dt, "strict", [20], True, {})) \
        if kind == "keypoints" else (GT_B, lambda gt, dt: core.evaluate_bbox_summary(gt, dt, "strict", LADDER, True))


@pytest.mark.parametrize("kind, record, field", BOOL_RECORDS)
@pytest.mark.parametrize("route", ["json", "dicts", "background", "partial"])
def test_bools_in_records_are_refused_on_every_route(kind, record, field, route):
    gt, summary = by_kind(kind)
    if route == "json":
        if isinstance(record.get("score"), np.bool_):
            pytest.skip("JSON has no NumPy scalar")
        call = lambda: summary(gt, json.dumps([record]).encode())
        text = "json: invalid type: boolean `true`, expected a"
    else:
        call = {"dicts": lambda: summary(gt, [record]),
                "background": lambda: core.BackgroundEvaluator(gt, iou_type=kind).submit([record]),
                "partial": lambda: core.evaluate_instance_to_partial(gt, [record], kind, 0)}[route]
        text = f"detections[0].{field}"
    with pytest.raises(ValueError) as e:
        call()
    msg = str(e.value)
    assert text in msg, msg
    assert route == "json" or "must be a number, not a bool (got True)" in msg, msg


def test_a_refused_batch_names_its_first_images_and_its_count():
    n = 2500
    gt = json.dumps({"images": [{"id": i, "width": 20, "height": 20} for i in range(1, n + 1)],
                     "annotations": [], "categories": [{"id": 1, "name": "a"}]}).encode()
    batch = [{"image_id": i, "category_id": 1, "bbox": [0, 0, 5, 5], "score": 0.5} for i in range(1, n + 1)]
    ev = core.BackgroundEvaluator(gt)
    ev.submit(batch)
    ev.submit(batch)  # every image again: refused
    with pytest.raises(core.InvalidAnnotationError) as e:
        ev.finalize()
    assert e.value.__notes__[1] == f"that submit held image_ids 1, 2, 3, 4, 5 and {n - 5} more ({n} images)"
    assert e.value.refused_image_ids == list(range(1, n + 1))
    assert len(" ".join(e.value.__notes__)) < 400


def test_the_slice_cap_names_the_argument():
    # 300 images, each its own value: 301 slices, past the cap of 256.
    gt = json.dumps(dict(GT, images=[dict(GT["images"][0], id=i) for i in range(1, 301)])).encode()
    rows = [{"key": i, "k": str(i)} for i in range(1, 301)]
    with pytest.raises(ValueError) as e:
        core.evaluate_bbox_partitioned(gt, DT_B, "strict", 100, True, dict(MANIFEST, rows=rows))
    msg = str(e.value)
    assert "reduce cross_axes or narrow the manifest" in msg and "--" not in msg, msg
    assert "cross_axes" in inspect.signature(core.evaluate_bbox_partitioned).parameters
    with pytest.raises(ValueError) as e:
        core.evaluate_bbox_partitioned(GT_B, DT_B, "strict", 100, True, MANIFEST, cross_axes=[["k"]])
    assert "cross_axes requires at least two axes per tuple" in str(e.value), str(e.value)

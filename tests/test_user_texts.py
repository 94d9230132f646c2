# Texts a user reads (help(), messages, warnings) name only what the user can
# look up: the Python spelling of arguments and fields, never the native
# type names or internal record numbers, and the slips users make most
# often say what to pass instead.
import inspect
import json
import math
import pathlib
import re
import warnings

import numpy as np
import pytest

import tolmark._core as core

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
        if isinstance(obj, type):
            for attr, value in sorted(vars(obj).items()):
                if attr.startswith("_") and attr not in ("__init__", "__new__", "__enter__", "__exit__"):
                    continue
                yield f"{name}.{attr}", value


OBJECTS = list(public_objects())
# ADR numbers, C++ scopes and names of the native implementation: records and
# names no user can look up.
INTERNAL = re.compile(r"ADR[- ]?\d|::|_impl\b|discriminant|\bstruct |\benum |\[`")


@pytest.mark.parametrize("qualname, obj", OBJECTS, ids=[q for q, _ in OBJECTS])
def test_docstrings_cite_nothing_internal(qualname, obj):
    doc = getattr(obj, "__doc__", None) or ""
    assert not INTERNAL.findall(doc), (qualname, INTERNAL.findall(doc), doc)
    sig = getattr(obj, "__text_signature__", None) or ""
    assert "..." not in sig and "Ellipsis" not in sig, (qualname, sig)


def test_the_walk_sees_the_whole_module():
    names = {q for q, _ in OBJECTS}
    for q in ("evaluate_bbox_summary", "Summary.stats", "BackgroundEvaluator.finalize_to_partial",
              "BackgroundEvaluator.images_seen", "EvalGrid", "Accumulated", "optimal_lrp_keypoints"):
        assert q in names
    assert len(OBJECTS) > 150


@pytest.mark.parametrize("obj, arg, default", [
    (core.BackgroundEvaluator, "max_dets", [1, 10, 100]),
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


EVALUATE = sorted(n for n in dir(core) if n.startswith("evaluate_") and (n.endswith("_summary") or
                  n.endswith("_summary_with_dataset") or n.endswith("_grid") or n.endswith("_grid_with_dataset")))


@pytest.mark.parametrize("name", EVALUATE)
def test_evaluate_docstrings_say_what_the_arguments_mean(name):
    doc = getattr(core, name).__doc__
    cap = "`max_dets_per_image` is" if "_grid" in name else "`max_dets` is"
    for text in ("`parity_mode` is \"strict\"", "\"corrected\"", cap, "`use_cats` is"):
        assert text in doc, (name, text)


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
    pytest.param(bbox(max_dets=100), TypeError, "pass a list, such as [100]", id="summary-max-dets-int"),
    pytest.param(lambda: core.BackgroundEvaluator(GT_B, max_dets=100), TypeError, "pass a list, such as [100]",
                 id="background-max-dets-int"),
    pytest.param(lambda: core.evaluate_instance_to_partial(GT_B, DT_B, "bbox", 0, max_dets=100), TypeError,
                 "pass a list, such as [100]", id="partial-max-dets-int"),
]


@pytest.mark.parametrize("call, exc, text", SLIPS)
def test_slips_say_what_to_pass(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    assert text in str(e.value), str(e.value)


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

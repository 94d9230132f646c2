"""One fault, one exception class: each kind of input fault raises the same
class from every route (summary, grid, with a dataset, partitioned, the
analysis functions, the per-rank partials, the background evaluator). The
typed classes derive from ValueError, so code that catches ValueError keeps
working."""
import json
import os

import numpy as np
import pytest

import tolmark._core as core
from interrupt_inputs import panoptic_set

GT = {
    "images": [{"id": 1, "width": 8, "height": 8}],
    "categories": [{"id": 1, "name": "a"}],
    "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 4, 4], "area": 16, "iscrowd": 0,
                     "segmentation": [[0, 0, 4, 0, 4, 4, 0, 4]]}],
}
GT_BYTES = json.dumps(GT).encode()
SQUARE = [[0, 0, 4, 0, 4, 4, 0, 4]]
MANIFEST = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "slice": "a"}]}


def record(**extra):
    return {"image_id": 1, "category_id": 1, "bbox": [0, 0, 4, 4], "score": 0.9, **extra}


# Each fault: the kernel it shows on, the detections (JSON bytes where the
# fault can travel in JSON, result dicts where it cannot), the dilation ratio.
FAULTS = {
    # A corrected segm evaluation needs a mask on every detection.
    "invalid annotation": ("segm", json.dumps([record()]).encode(), 0.02, core.InvalidAnnotationError),
    # A mask declared for another image size.
    "dimension mismatch": ("segm", json.dumps([record(segmentation={"size": [9, 9], "counts": "0Q1"})]).encode(),
                           0.02, core.DimensionMismatchError),
    # The result dicts carry a NaN score as a float.
    "non-finite": ("segm", [record(segmentation=SQUARE, score=float("nan"))], 0.02, core.NonFiniteError),
    "invalid config": ("boundary", json.dumps([record(segmentation=SQUARE)]).encode(), 0.0, core.InvalidConfigError),
    # Python's json writes a NaN score as NaN, which the JSON routes read.
    "non-finite in JSON": ("segm", json.dumps([record(segmentation=SQUARE), record(segmentation=SQUARE,
                                                                                    score=float("nan"))]).encode(),
                           0.02, core.NonFiniteError),
    # A file saved with a byte-order mark: refused as JSON, naming it.
    "byte-order mark": ("segm", b"\xef\xbb\xbf" + json.dumps([record(segmentation=SQUARE)]).encode(), 0.02,
                        ValueError),
}
# The words each fault's text must hold, on every route.
WORDS = {
    "non-finite in JSON": "detections[1].score: non-finite value in detection score (NaN) on image 1",
    "byte-order mark": "UTF-8 byte-order mark",
}


def extra(kind, ratio):
    return (ratio,) if kind == "boundary" else ()


def summary(kind, dt, ratio):
    getattr(core, f"evaluate_{kind}_summary")(GT_BYTES, dt, "corrected", [1, 10, 100], True, *extra(kind, ratio))


def grid(kind, dt, ratio):
    getattr(core, f"evaluate_{kind}_grid")(GT_BYTES, dt, "corrected", 100, True, *extra(kind, ratio))


def with_dataset(kind, dt, ratio):
    ds = core.CocoDataset.from_json(GT_BYTES)
    getattr(core, f"evaluate_{kind}_summary_with_dataset")(ds, dt, "corrected", [1, 10, 100], True,
                                                           *extra(kind, ratio))


def partitioned(kind, dt, ratio):
    getattr(core, f"evaluate_{kind}_partitioned")(GT_BYTES, dt, "corrected", 100, True, *extra(kind, ratio),
                                                  MANIFEST)


def analysis(kind, dt, ratio):
    getattr(core, f"error_decomposition_{kind}")(GT_BYTES, dt, "corrected", 0.5, 0.1, 100, True, *extra(kind, ratio))


def partials(kind, dt, ratio):
    core.evaluate_instance_to_partial(GT_BYTES, dt, kind, 0, parity_mode="corrected", dilation_ratio=ratio)


def background(kind, dt, ratio):
    with core.BackgroundEvaluator(GT_BYTES, iou_type=kind, parity_mode="corrected", dilation_ratio=ratio) as ev:
        ev.submit(dt)
        ev.finalize()


ROUTES = [summary, grid, with_dataset, partitioned, analysis, partials, background]
# The analysis functions take JSON bytes only, not the dicts.
CASES = [(route, fault) for route in ROUTES for fault in FAULTS if not (route is analysis and fault == "non-finite")]


@pytest.mark.parametrize("route,fault", CASES, ids=[f"{r.__name__}-{f}" for r, f in CASES])
def test_a_fault_raises_its_class_on_every_route(route, fault):
    kind, dt, ratio, cls = FAULTS[fault]
    with pytest.raises(ValueError) as e:
        route(kind, dt, ratio)
    assert type(e.value) is cls, f"{route.__name__}: {type(e.value).__name__}: {e.value}"
    assert WORDS.get(fault, "") in str(e.value), f"{route.__name__}: {e.value}"


def test_a_refused_manifest_is_an_invalid_config():
    bad = {**MANIFEST, "manifest_version": "7"}
    with pytest.raises(core.InvalidConfigError, match="^manifest resolution failed: "):
        core.evaluate_bbox_partitioned(GT_BYTES, b"[]", "corrected", 100, True, bad)


def test_other_paradigms_raise_the_same_classes():
    with pytest.raises(core.DimensionMismatchError, match="shape mismatch"):
        core.evaluate_semantic_from_arrays({1: np.zeros((2, 2), np.int64)}, {1: np.zeros((3, 3), np.int64)}, 2,
                                           "strict")
    with pytest.raises(core.InvalidConfigError, match="^dilation_ratio must be a positive finite float"):
        core.evaluate_panoptic(core.PanopticDataset.from_arrays({}, b"{}", b"[]"),
                               core.PanopticPredictions.from_arrays({}, b"{}"), "strict", boundary=True,
                               dilation_ratio=0.0)


# Faults of a background evaluator's own state raise one class on the three
# evaluators: a call after its finalize, and a call in a forked child, which
# has the object but not the worker thread.
def background_evaluators():
    m = np.ones((4, 4), np.uint8)
    dt = json.dumps([record()]).encode()
    *_, cats, items = panoptic_set(1, size=16, per_side=2)
    return {
        "instance": (lambda: core.BackgroundEvaluator(GT_BYTES), lambda ev: ev.submit(dt)),
        "panoptic": (lambda: core.BackgroundPanopticEvaluator(cats, "strict"), lambda ev: ev.submit(*items[0])),
        "semantic": (lambda: core.BackgroundSemanticEvaluator(3, "strict"), lambda ev: ev.submit(1, m, m)),
    }


def after_finalize(ev, submit):
    submit()
    ev.finalize()
    return submit


def in_a_forked_child(ev, submit):
    def call():
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            name = "nothing"
            try:
                submit()
            except BaseException as e:
                name = type(e).__name__
            finally:
                os.write(w, name.encode())
                os._exit(0)
        os.close(w)
        with os.fdopen(r, "rb") as f:
            name = f.read().decode()
        os.waitpid(pid, 0)
        submit()
        ev.finalize()  # the parent's worker still serves
        raise getattr(core, name, RuntimeError)(name)
    return call


STATE_FAULTS = {"used after finalize": after_finalize, "worker lost to a fork": in_a_forked_child}
STATE_CASES = [(kind, fault) for kind in ["instance", "panoptic", "semantic"] for fault in STATE_FAULTS
               if fault != "worker lost to a fork" or hasattr(os, "fork")]


@pytest.mark.parametrize("kind,fault", STATE_CASES, ids=[f"{k}-{f}" for k, f in STATE_CASES])
def test_a_background_state_fault_raises_one_class(kind, fault):
    make, submit = background_evaluators()[kind]
    ev = make()
    call = STATE_FAULTS[fault](ev, lambda: submit(ev))
    with pytest.raises(Exception) as e:
        call()
    assert type(e.value) is core.InvalidConfigError, f"{kind}: {type(e.value).__name__}: {e.value}"

"""Every function that takes a `manifest`, over small inputs, as one table:
route name -> call(manifest, refused=None, **kwargs). With `refused` the
call's predictions are ones the call itself refuses: "parse" when they are
read (the instance routes), "evaluation" while they are evaluated (the
routes in REFUSED_IN_EVALUATION). An error about the manifest then shows
that the manifest was read and checked first."""

import numpy as np

import tolmark._core as core
from eval_sets import make_set, to_bytes
from panoptic_inputs import handles
from test_panoptic_oracles import generated_pairs

_SETS = {}


def _instance_set(kind):
    if kind not in _SETS:
        gt, dets = make_set(seed=1, n_images=4, kind=kind)
        _SETS[kind] = (to_bytes(gt), to_bytes(dets), [im["id"] for im in gt["images"]])
    return _SETS[kind]


# Detections JSON cut short: refused when the detections are parsed.
BAD_DETECTIONS = b"[{"


def _refused_in_evaluation(data):
    """Mask detections whose first one declares another image size: refused
    when its mask is compared, during the evaluation."""
    gt, dets = make_set(seed=1, n_images=4, kind=data)
    first = dict(dets[0], segmentation={"size": [3, 3], "counts": "09"})
    return to_bytes([first] + dets[1:])


def _detections(data, refused):
    gt, dt, _ = _instance_set(data)
    if refused == "parse":
        return BAD_DETECTIONS
    if refused == "evaluation":
        assert data == "segm"
        return _refused_in_evaluation(data)
    return dt

_INSTANCE = {
    "bbox": (core.evaluate_bbox_partitioned, (), "bbox"),
    "segm": (core.evaluate_segm_partitioned, (), "segm"),
    "boundary": (core.evaluate_boundary_partitioned, (0.02,), "segm"),
    "keypoints": (core.evaluate_keypoints_partitioned, ({},), "keypoints"),
}
_LRP = {
    "bbox": (core.evaluate_bbox_partitioned_lrp, (), "bbox"),
    "segm": (core.evaluate_segm_partitioned_lrp, (), "segm"),
    "boundary": (core.evaluate_boundary_partitioned_lrp, (0.02,), "segm"),
    "keypoints": (core.evaluate_keypoints_partitioned_lrp, ({},), "keypoints"),
}


def _instance(kind):
    fn, extra, data = _INSTANCE[kind]

    def call(manifest, refused=None, **kw):
        return fn(_instance_set(data)[0], _detections(data, refused), "strict", 100, True, *extra, manifest, **kw)

    return call


def _lrp(kind):
    fn, extra, data = _LRP[kind]

    def call(manifest, refused=None, **kw):
        return fn(_instance_set(data)[0], _detections(data, refused), "strict", 0.5, [0.0, 0.5], 100, True, *extra,
                  manifest, **kw)

    return call


_PANOPTIC = {}


def _panoptic(manifest, refused=None, **kw):
    if not _PANOPTIC:
        pairs, cats = generated_pairs(33, n_images=3, h=16, w=16)
        gt, dt = handles(pairs, cats)
        # Predictions for the first image only: the evaluation refuses them.
        _, short = handles(pairs[:1], cats)
        _PANOPTIC.update(gt=gt, dt=dt, short=short, ids=[p.image_id for p in pairs])
    dt = _PANOPTIC["short"] if refused else _PANOPTIC["dt"]
    return core.evaluate_panoptic_partitioned(_PANOPTIC["gt"], dt, "strict", True, False, 0.02, manifest, **kw)


def _semantic(manifest, refused=None, **kw):
    gt = {1: np.zeros((2, 2), np.uint8), 2: np.ones((2, 2), np.uint8)}
    # A prediction of another shape, refused when the pairs are counted.
    dt = {1: np.zeros((3, 3), np.uint8), 2: np.ones((2, 2), np.uint8)} if refused else gt
    return core.evaluate_semantic_partitioned(gt, dt, 3, "strict", manifest, **kw)


def image_ids(route):
    """The image ids the route's ground truth holds."""
    if route == "panoptic":
        _panoptic({"manifest_version": "1", "key_kind": "image_id", "rows": []})
        return _PANOPTIC["ids"]
    if route == "semantic":
        return [1, 2]
    kind = route.split("-")[-1]
    return _instance_set((_INSTANCE if route.startswith("instance") else _LRP)[kind][2])[2]


PARTITIONED = {
    **{f"instance-{k}": _instance(k) for k in _INSTANCE},
    **{f"lrp-{k}": _lrp(k) for k in _LRP},
    "panoptic": _panoptic,
    "semantic": _semantic,
}

REFUSED_IN_EVALUATION = ["instance-segm", "instance-boundary", "lrp-segm", "lrp-boundary", "panoptic", "semantic"]

# Every function that reads a manifest argument.
ROUTES = {"manifest_to_json_bytes": lambda manifest, **kw: core.manifest_to_json_bytes(manifest), **PARTITIONED}

"""Read-only arrays (np.frombuffer, memory maps, setflags(write=False), views
of np.broadcast_to) are read like writable ones on every route that takes
arrays, with and without cast_inputs, and are left as they were."""

import json

import numpy as np
import pytest

import tolmark._core as core


GT = {
    "images": [{"id": 1, "width": 16, "height": 12}, {"id": 2, "width": 16, "height": 12}],
    "categories": [{"id": 3, "name": "a"}, {"id": 7, "name": "b"}],
    "annotations": [
        {"id": 10, "image_id": 1, "category_id": 3, "bbox": [1, 2, 6, 5], "area": 30.0, "iscrowd": 0,
         "segmentation": [[1, 2, 7, 2, 7, 7, 1, 7]]},
        {"id": 11, "image_id": 2, "category_id": 7, "bbox": [0, 0, 8, 8], "area": 64.0, "iscrowd": 0,
         "segmentation": [[0, 0, 8, 0, 8, 8, 0, 8]]},
    ],
}
GT_BYTES = json.dumps(GT).encode()
LADDER = [1, 10, 100]


def _mask(h, w, y0, y1, x0, x1):
    m = np.zeros((h, w), np.uint8)
    m[y0:y1, x0:x1] = 1
    return m


def _uncompressed_counts(m):
    flat = m.flatten(order="F")
    counts, prev, run = [], 0, 0
    for v in flat:
        if v != prev:
            counts.append(run)
            run, prev = 0, v
        run += 1
    counts.append(run)
    return np.array(counts, np.uint32)


# Each route: the arrays it reads (name -> array) and the call that reads
# them, given those arrays (or read-only copies of them) and cast_inputs.
def _columns(a, cast):
    det = {"image_id": 1, "boxes": a["boxes"], "scores": a["scores"], "labels": a["labels"]}
    return core.evaluate_bbox_summary(GT_BYTES, det, "strict", LADDER, True, cast_inputs=cast).stats


def _rows(a, cast):
    return core.evaluate_bbox_summary(GT_BYTES, a["rows"], "strict", LADDER, True, cast_inputs=cast).stats


def _masks(a, cast):
    det = {"image_id": 1, "boxes": a["boxes"], "scores": a["scores"], "labels": a["labels"],
           "rles": [a["mask"], {"counts": a["counts"], "size": [12, 16]}]}
    return core.evaluate_segm_summary(GT_BYTES, det, "strict", LADDER, True, cast_inputs=cast).stats


def _background(a, cast):
    ev = core.BackgroundEvaluator(GT_BYTES, iou_type="bbox", parity_mode="strict", cast_inputs=cast)
    ev.submit({"image_id": 1, "boxes": a["boxes"], "scores": a["scores"], "labels": a["labels"]})
    ev.submit(a["rows2"])
    return ev.finalize().stats


def _gt_columns(a, cast):
    images = {"id": a["image_ids"], "width": a["widths"], "height": a["heights"]}
    anns = {"id": a["ann_ids"], "image_id": a["ann_images"], "category_id": a["ann_cats"], "bbox": a["ann_boxes"],
            "area": a["ann_areas"], "iscrowd": a["ann_crowd"]}
    return core.CocoDataset.from_arrays(images, anns, GT["categories"], cast_inputs=cast).dataset_hash


def _semantic(a, cast):
    s = core.evaluate_semantic_from_arrays({1: a["gt8"], 2: a["gt32"]}, {1: a["dt8"], 2: a["dt32"]}, 5, "strict")
    return s.confusion_matrix.counts().tolist()


def _panoptic(a, cast):
    gt = core.PanopticDataset.from_arrays(
        {1: a["pgt"]}, json.dumps({"1": [{"id": 1, "category_id": 3, "iscrowd": 0, "area": 30}]}).encode(),
        json.dumps([{"id": 3, "isthing": True}]).encode())
    dt = core.PanopticPredictions.from_arrays({1: a["pdt"]}, json.dumps({"1": [{"id": 5, "category_id": 3}]}).encode())
    s = core.evaluate_panoptic(gt, dt, "corrected")
    return [s.pq, s.sq, s.rq]


MASK = _mask(12, 16, 2, 7, 1, 7)
ROUTES = {
    "detection-columns": (_columns, {
        "boxes": np.array([[1, 2, 6, 5], [0, 0, 4, 4]], np.float64), "scores": np.array([0.9, 0.3]),
        "labels": np.array([3, 7], np.int64)}),
    "detections-n-by-7": (_rows, {
        "rows": np.array([[1, 1, 2, 6, 5, 0.9, 3], [2, 0, 0, 8, 8, 0.8, 7], [2, 1, 1, 3, 3, 0.2, 3]], np.float64)}),
    "detection-masks-and-counts": (_masks, {
        "boxes": np.array([[1, 2, 6, 5], [0, 0, 4, 4]], np.float64), "scores": np.array([0.9, 0.3]),
        "labels": np.array([3, 3], np.int64), "mask": MASK, "counts": _uncompressed_counts(_mask(12, 16, 0, 4, 0, 4))}),
    "background-submit": (_background, {
        "boxes": np.array([[1, 2, 6, 5], [0, 0, 4, 4]], np.float64), "scores": np.array([0.9, 0.3]),
        "labels": np.array([3, 7], np.int64), "rows2": np.array([[2, 0, 0, 8, 8, 0.8, 7]], np.float64)}),
    "ground-truth-columns": (_gt_columns, {
        "image_ids": np.array([1, 2], np.int64), "widths": np.array([16, 16], np.int64),
        "heights": np.array([12, 12], np.int64), "ann_ids": np.array([10, 11], np.int64),
        "ann_images": np.array([1, 2], np.int64), "ann_cats": np.array([3, 7], np.int64),
        "ann_boxes": np.array([[1, 2, 6, 5], [0, 0, 8, 8]], np.float64), "ann_areas": np.array([30.0, 64.0]),
        "ann_crowd": np.array([False, False])}),
    "semantic-label-maps": (_semantic, {
        "gt8": np.arange(12, dtype=np.uint8).reshape(3, 4) % 5, "dt8": np.arange(12, dtype=np.uint8).reshape(3, 4) % 4,
        "gt32": np.full((2, 2), 3, np.uint32), "dt32": np.array([[3, 1], [3, 4]], np.uint32)}),
    "panoptic-label-maps": (_panoptic, {
        "pgt": MASK.astype(np.uint32), "pdt": (_mask(12, 16, 2, 8, 1, 7) * 5).astype(np.uint32)}),
}


def _setflags(a, tmp_path):
    b = a.copy()
    b.setflags(write=False)
    return b


def _frombuffer(a, tmp_path):
    return np.frombuffer(a.tobytes(), dtype=a.dtype).reshape(a.shape)


def _memmap(a, tmp_path):
    path = tmp_path / f"m{len(list(tmp_path.iterdir()))}.bin"
    path.write_bytes(a.tobytes())
    return np.memmap(path, dtype=a.dtype, mode="r", shape=a.shape)


def _broadcast_view(a, tmp_path):
    # A view of np.broadcast_to to the array's own shape: read-only, laid out
    # as the array is.
    return np.broadcast_to(a.copy(), a.shape)


MAKERS = {"setflags": _setflags, "frombuffer": _frombuffer, "memmap": _memmap, "broadcast_to": _broadcast_view}


# The label maps are read through the buffer protocol, which takes no cast.
CASES = [pytest.param(route, maker, cast, id=f"{route}-{maker}" + ("-cast" if cast else ""))
         for route in ROUTES for maker in MAKERS
         for cast in ((False,) if route.endswith("label-maps") else (False, True))]


@pytest.mark.filterwarnings("ignore:cast_inputs=True converts")
@pytest.mark.parametrize("route,maker,cast", CASES)
def test_read_only_arrays_read_as_writable_ones(tmp_path, route, maker, cast):
    call, arrays = ROUTES[route]
    want = call({k: v.copy() for k, v in arrays.items()}, cast)
    frozen = {k: MAKERS[maker](v, tmp_path) for k, v in arrays.items()}
    for v in frozen.values():
        assert not v.flags.writeable
    assert call(frozen, cast) == want
    for k, v in frozen.items():
        assert np.array_equal(np.asarray(v), arrays[k]), k
    for path in tmp_path.iterdir():
        assert path.read_bytes() in {a.tobytes() for a in arrays.values()}


def test_broadcast_column_is_copied_only_when_asked():
    # Scores broadcast from one value: every element at one address (stride
    # 0), which the exact route refuses for its layout, as any strided view,
    # and cast_inputs lays out afresh.
    scores = np.broadcast_to(np.float64(0.5), (2,))
    det = {"image_id": 1, "boxes": np.array([[1, 2, 6, 5], [0, 0, 4, 4]], np.float64), "scores": scores,
           "labels": np.array([3, 7], np.int64)}
    with pytest.raises(TypeError, match=r"^detections\.scores: array is not C-contiguous \(fix: "):
        core.evaluate_bbox_summary(GT_BYTES, det, "strict", LADDER, True)
    with pytest.warns(UserWarning, match="cast_inputs=True converts"):
        got = core.evaluate_bbox_summary(GT_BYTES, det, "strict", LADDER, True, cast_inputs=True).stats
    want = core.evaluate_bbox_summary(GT_BYTES, {**det, "scores": np.array([0.5, 0.5])}, "strict", LADDER,
                                      True).stats
    assert got == want


class Producer:
    """A CPU producer whose plain __dlpack__ raises `plain` and whose
    versioned one gives NumPy's capsule, or raises `versioned`."""

    def __init__(self, plain, versioned=None):
        self.array = np.arange(3, dtype=np.float64)
        self.plain, self.versioned, self.calls = plain, versioned, []

    def __dlpack_device__(self):
        return (1, 0)

    def __dlpack__(self, **kw):
        self.calls.append(kw)
        if not kw:
            raise self.plain
        if self.versioned is not None:
            raise self.versioned
        return self.array.__dlpack__(**kw)


def rows_of(obj):
    return core.evaluate_bbox_summary(GT_BYTES, {"image_id": 1, "boxes": np.zeros((3, 4)), "scores": obj,
                                                 "labels": np.full(3, 3, np.int64)}, "strict", LADDER, True)


@pytest.mark.parametrize(
    "producer,calls,exc,msg",
    [
        pytest.param(Producer(BufferError("read-only")), [{}, {"max_version": (1, 0)}], None, None,
                     id="refused-then-versioned"),
        pytest.param(Producer(ValueError("broken")), [{}], TypeError,
                     "detections.scores: __dlpack__() failed: ValueError: broken", id="plain-call-fails"),
        pytest.param(Producer(BufferError("read-only"), TypeError("unexpected keyword argument 'max_version'")),
                     [{}, {"max_version": (1, 0)}], TypeError,
                     "detections.scores: __dlpack__() refused the array (BufferError: read-only), and so did "
                     "__dlpack__(max_version=(1, 0)): TypeError: unexpected keyword argument 'max_version'",
                     id="both-calls-fail"),
        pytest.param(Producer(KeyboardInterrupt()), [{}], KeyboardInterrupt, "", id="interrupt-passes-through"),
    ],
)
def test_dlpack_call_failures(producer, calls, exc, msg):
    if exc is None:
        assert rows_of(producer).stats == rows_of(np.arange(3, dtype=np.float64)).stats
    else:
        with pytest.raises(exc) as info:
            rows_of(producer)
        assert str(info.value) == msg
    assert producer.calls == calls


def test_missing_and_failing_protocol_methods_are_told_apart():
    class NoMethod:
        def __dlpack_device__(self):
            return (1, 0)

    class DeviceFails:
        def __dlpack_device__(self):
            raise RuntimeError("no device")

    with pytest.raises(TypeError) as info:
        rows_of(NoMethod())
    assert str(info.value) == ("detections.scores: object does not support DLPack (no __dlpack__ method): "
                               "AttributeError: 'NoMethod' object has no attribute '__dlpack__'")
    with pytest.raises(TypeError) as info:
        rows_of(DeviceFails())
    assert str(info.value) == "detections.scores: __dlpack_device__() failed: RuntimeError: no device"

"""A detection on an image the ground truth lacks: strict parity refuses it on
every route that takes detections, with the one-shot's text (the reference's
loadRes refuses such results); corrected parity leaves it out, so the result
equals that of the detections without it.

The fixture is two 100x100 images of one category with one annotation each
(box, polygon and 17 keypoints), so that every kind can run on it.
"""
import json
import struct
import zlib

import pytest

import tolmark._core as core

MODES = ["strict", "corrected"]
TEXT = ("invalid annotation: DT id=3 on image 999 names an image the ground truth lacks; strict "
        "parity refuses such results, as the reference's loadRes does (\"Results do not correspond to current "
        "coco set\")")


def keypoints(x, y):
    return [v for j in range(17) for v in (x + j, y + j, 2)]


def ann(i, image, x):
    return {"id": i, "image_id": image, "category_id": 1, "bbox": [x, 10, 30, 30], "area": 900, "iscrowd": 0,
            "segmentation": [[x, 10, x + 30, 10, x + 30, 40, x, 40]], "keypoints": keypoints(x, 12),
            "num_keypoints": 17}


GT = {"images": [{"id": 1, "width": 100, "height": 100}, {"id": 2, "width": 100, "height": 100}],
      "categories": [{"id": 1, "name": "person", "keypoints": [str(j) for j in range(17)], "skeleton": []}],
      "annotations": [ann(1, 1, 10), ann(2, 2, 40)]}
G = json.dumps(GT).encode()


def det(image, x, score):
    a = ann(0, image, x)
    return {"image_id": image, "category_id": 1, "bbox": a["bbox"], "score": score,
            "segmentation": a["segmentation"], "keypoints": a["keypoints"]}


# The stray comes third, after a hit on each image; ids are assigned 1, 2, 3.
CLEAN = [det(1, 12, 0.9), det(2, 40, 0.8)]
STRAY = CLEAN + [det(999, 0, 0.99)]
MAN = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "k": "a"}, {"key": 2, "k": "b"}]}
GRID = [0.0, 0.25, 0.5, 0.75, 1.0]
IOU_TYPES = ["bbox", "segm", "boundary", "keypoints"]


def jb(x):
    return json.dumps(x).encode()


def kind_args(kind):
    return {"boundary": (0.02,), "keypoints": ({},)}.get(kind, ())


def lrp(kind):
    fn = getattr(core, "optimal_lrp_" + kind)
    return lambda m, d: fn(G, jb(d), m, 0.5, GRID, 100, True, *kind_args(kind))


def analysis(name, kind, *head):
    fn = getattr(core, name + "_" + kind)
    return lambda m, d: fn(G, jb(d), m, *head, 100, True, *kind_args(kind))


def histogram(kind):
    call = analysis("fp_iou_histogram", kind, 0.5)

    def run(m, d):
        h = call(m, d)
        return sorted(zip(h["iou_same"].tolist(), h["iou_cross"].tolist())), h["n_fps"], h["kernel"]
    return run


def partitioned(kind):
    fn = getattr(core, "evaluate_" + kind + "_partitioned")
    return lambda m, d: fn(G, jb(d), m, 100, True, *kind_args(kind), MAN).overall.stats


def partitioned_lrp(kind):
    fn = getattr(core, "evaluate_" + kind + "_partitioned_lrp")
    return lambda m, d: fn(G, jb(d), m, 0.5, GRID, 100, True, *kind_args(kind), MAN).overall


def summary(kind):
    fn = getattr(core, "evaluate_" + kind + "_summary")
    return lambda m, d: fn(G, jb(d), m, [1, 10, 100], True, *kind_args(kind)).stats


def with_dataset(kind):
    fn = getattr(core, "evaluate_" + kind + "_summary_with_dataset")
    return lambda m, d: fn(core.CocoDataset.from_json(G), d, m, [1, 10, 100], True, *kind_args(kind)).stats


def to_partial(kind):
    def run(m, d):
        blob = core.evaluate_instance_to_partial(G, d, kind, 0, parity_mode=m)
        return core.merge_instance_partials(G, [blob], kind, parity_mode=m).stats
    return run


def background(kind):
    def run(m, d):
        with core.BackgroundEvaluator(G, iou_type=kind, parity_mode=m) as e:
            e.submit(d)
            return e.finalize().stats
    return run


ROUTES = (
    [pytest.param(summary(k), id="summary-" + k) for k in IOU_TYPES]
    + [pytest.param(with_dataset("bbox"), id="with-dataset-bbox"),
       pytest.param(lambda m, d: core.evaluate_bbox_grid(G, jb(d), m, 100, True).n_images, id="grid-bbox")]
    + [pytest.param(to_partial(k), id="partial-" + k) for k in IOU_TYPES]
    + [pytest.param(background(k), id="background-" + k) for k in IOU_TYPES]
    + [pytest.param(lrp(k), id="lrp-" + k) for k in IOU_TYPES]
    + [pytest.param(analysis("error_decomposition", k, 0.5, 0.1), id="decomposition-" + k)
       for k in ("bbox", "segm", "boundary")]
    + [pytest.param(histogram(k), id="histogram-" + k) for k in ("bbox", "segm", "boundary")]
    + [pytest.param(analysis("confusion_matrix", k, 0.5), id="confusion-" + k) for k in ("bbox", "segm", "boundary")]
    + [pytest.param(partitioned(k), id="partitioned-" + k) for k in IOU_TYPES]
    + [pytest.param(partitioned_lrp(k), id="partitioned-lrp-" + k) for k in IOU_TYPES]
)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("mode", MODES)
def test_detection_on_an_unknown_image(route, mode):
    if mode == "strict":
        with pytest.raises(ValueError) as e:
            route(mode, STRAY)
        assert str(e.value) == TEXT
    else:
        assert route(mode, STRAY) == route(mode, CLEAN)


def test_background_refuses_the_batch_at_submit_and_stays_usable():
    with core.BackgroundEvaluator(G, parity_mode="strict") as e:
        with pytest.raises(core.InvalidAnnotationError) as info:
            e.submit(STRAY)
        assert str(info.value) == TEXT
        # Nothing of the refused batch was queued: both images are still new.
        e.submit(CLEAN)
        got = e.finalize().stats
    assert got == core.evaluate_bbox_summary(G, jb(CLEAN), "strict", [1, 10, 100], True).stats


def strict_blob_with_unknown_image(rank):
    """A corrected rank's blob (images 2 and 999) relabelled strict, with its
    checksum made good again: what a strict rank must never write."""
    blob = bytearray(core.evaluate_instance_to_partial(G, STRAY[1:], "bbox", rank, parity_mode="corrected"))
    assert blob[17] == 1  # the header's parity byte
    blob[17] = 0
    struct.pack_into("<I", blob, len(blob) - 4, zlib.crc32(bytes(blob[:-4])))
    return bytes(blob)


def test_strict_merge_refuses_a_blob_listing_an_unknown_image():
    good = core.evaluate_instance_to_partial(G, CLEAN[:1], "bbox", 0, parity_mode="strict")
    with pytest.raises(core.InvalidAnnotationError) as e:
        core.merge_instance_partials(G, [good, strict_blob_with_unknown_image(5)], "bbox", parity_mode="strict")
    assert str(e.value) == (
        "invalid annotation: partial of rank 5: image_id=999 names an image the ground truth lacks; strict parity "
        "refuses such results, as the reference's loadRes does (\"Results do not correspond to current coco set\")")


def test_corrected_merge_keeps_leaving_the_unknown_image_out():
    blob = core.evaluate_instance_to_partial(G, STRAY, "bbox", 0, parity_mode="corrected")
    merged = core.merge_instance_partials(G, [blob], "bbox", parity_mode="corrected").stats
    assert merged == core.evaluate_bbox_summary(G, jb(CLEAN), "corrected", [1, 10, 100], True).stats


def test_the_first_unknown_image_in_input_order_is_named():
    # Images 7 and 5 are unknown; 7 comes first in the list although 5 sorts first.
    dets = [CLEAN[0], det(7, 0, 0.5), CLEAN[1], det(5, 0, 0.5), det(7, 5, 0.4)]
    want = "DT id=2 on image 7 names an image the ground truth lacks"
    calls = [
        lambda: core.evaluate_instance_to_partial(G, dets, "bbox", 0, parity_mode="strict"),
        lambda: core.error_decomposition_bbox(G, jb(dets), "strict", 0.5, 0.1, 100, True),
        lambda: core.confusion_matrix_bbox(G, jb(dets), "strict", 0.5, 100, True),
    ]
    for call in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert want in str(e.value)
    with core.BackgroundEvaluator(G, parity_mode="strict") as e:
        with pytest.raises(core.InvalidAnnotationError, match=want):
            e.submit(dets)


# A ground truth that lists its category twice or repeats an annotation id:
# strict parity evaluates it as the reference does; corrected parity refuses
# it on every route, not only the one-shot's.
REPEATS = {
    "category": dict(GT, categories=GT["categories"] * 2),
    "annotation": dict(GT, annotations=[ann(1, 1, 10), ann(1, 2, 40)]),
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("repeat", list(REPEATS))
def test_repeated_ground_truth_ids_refused_in_corrected_on_every_route(route, repeat, monkeypatch):
    monkeypatch.setitem(globals(), "G", jb(REPEATS[repeat]))
    route("strict", CLEAN)
    with pytest.raises(ValueError, match=f"{repeat} id=1 is listed more than once.*corrected parity refuses"):
        route("corrected", CLEAN)

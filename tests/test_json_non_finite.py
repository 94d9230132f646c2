"""NaN, Infinity and -Infinity in JSON, as Python's json.dump writes them for
float nan and infinities: on every route that reads JSON, NonFiniteError
naming the number and where it stands (line and column; the field and
record where the reader knows them), whatever the thread count."""

import json
import math

import numpy as np
import pytest

import tolmark._core as core

LITERALS = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}


def instance_gt(lvis=False):
    images = [{"id": i, "width": 16, "height": 16} for i in (1, 2)]
    anns = [{"id": k, "image_id": 1 + k % 2, "category_id": 1, "bbox": [1, 2, 5, 6], "area": 30.0, "iscrowd": 0,
             "segmentation": [[1, 2, 6, 2, 6, 8, 1, 8]]} for k in (1, 2, 3)]
    cats = [{"id": 1, "name": "a"}]
    if lvis:
        for im in images:
            im.update(neg_category_ids=[], not_exhaustive_category_ids=[])
        for a in anns:
            del a["iscrowd"]
        cats[0]["frequency"] = "f"
    return {"images": images, "annotations": anns, "categories": cats}


DETECTIONS = [{"image_id": 1, "category_id": 1, "bbox": [1, 2, 5, 6], "score": 0.5}]


def with_value(doc, path, value):
    """json.dumps of `doc` with the number at `path` (keys and indices) set."""
    doc = json.loads(json.dumps(doc))
    at = doc
    for step in path[:-1]:
        at = at[step]
    at[path[-1]] = value
    return json.dumps(doc).encode()


def summary(gt, dt=None, n=1):
    dt = dt if dt is not None else json.dumps(DETECTIONS).encode()
    return core.evaluate_bbox_summary(gt, dt, "strict", [1, 10, 100], True, num_threads=n)


CATS = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
SEGMENTS = [{"id": 7, "category_id": 1, "area": 2}, {"id": 9, "category_id": 2, "area": 6}]
PREDICTED = [{"id": 7, "category_id": 1}, {"id": 9, "category_id": 2}]


def label_map():
    m = np.zeros((3, 4), np.uint32)
    m[0, :2] = 7
    m[1:, 1:] = 9
    return m


def panoptic_background(gt_json):
    ev = core.BackgroundPanopticEvaluator(CATS, "strict")
    ev.submit(5, label_map(), gt_json, label_map(), json.dumps(PREDICTED).encode())
    return ev.finalize()


def manifest_file(tmp_path, text):
    p = tmp_path / "manifest.json"
    p.write_text(text)
    return core.manifest_to_json_bytes(str(p))


# route -> (call(literal value, tmp_path), the text before the number's
# backquoted literal, or None where the reader names no field)
ROUTES = {
    "summary": (lambda v, _: summary(with_value(instance_gt(), ["annotations", 1, "area"], v)),
                "json: annotations[1].area: non-finite number "),
    # The split reader on a pool, which hands a failing document to the
    # one-thread reader: the same words.
    "summary-threads": (lambda v, _: summary(with_value(instance_gt(), ["annotations", 2, "bbox", 3], v), n=3),
                        "json: annotations[2].bbox[3]: non-finite number "),
    "polygon": (lambda v, _: summary(with_value(instance_gt(), ["annotations", 0, "segmentation", 0, 4], v)),
                "json: annotations[0].segmentation: non-finite number "),
    "from_json": (lambda v, _: core.CocoDataset.from_json(with_value(instance_gt(), ["annotations", 0, "area"], v)),
                  "json: annotations[0].area: non-finite number "),
    "from_lvis_json": (lambda v, _: core.CocoDataset.from_lvis_json(
        with_value(instance_gt(lvis=True), ["annotations", 2, "bbox", 0], v)),
        "json: annotations[2].bbox[0]: non-finite number "),
    "unread-member": (lambda v, _: summary(with_value(dict(instance_gt(), info={"scale": 1.0}), ["info", "scale"], v)),
                      "json: info: non-finite number "),
    "integer-field": (lambda v, _: summary(with_value(instance_gt(), ["images", 1, "width"], v)),
                      "json: images[1].width: invalid type: floating point "),
    "background-gt": (lambda v, _: core.BackgroundEvaluator(
        with_value(instance_gt(), ["annotations", 1, "area"], v), num_threads=2),
        "json: annotations[1].area: non-finite number "),
    "detections": (lambda v, _: summary(instance_gt_bytes(), with_value(DETECTIONS, [0, "bbox", 2], v)),
                   "non-finite value in detection bbox[2] "),
    "panoptic-dataset": (lambda v, _: core.PanopticDataset.from_arrays(
        {5: label_map()}, with_value({"5": SEGMENTS}, ["5", 1, "area"], v), CATS),
        "panoptic JSON parse error: invalid type: floating point "),
    "panoptic-categories": (lambda v, _: core.PanopticDataset.from_arrays(
        {5: label_map()}, json.dumps({"5": SEGMENTS}).encode(), with_value(json.loads(CATS), [1, "isthing"], v)),
        "panoptic JSON parse error: [1].isthing: non-finite number "),
    "panoptic-image": (lambda v, _: core.evaluate_panoptic_to_partial(
        [(5, label_map(), with_value(SEGMENTS, [0, "area"], v), label_map(), json.dumps(PREDICTED).encode())],
        CATS, "strict", 0),
        "invalid panoptic input: segments_info JSON for image_id=5 is invalid: invalid type: floating point "),
    "panoptic-background": (lambda v, _: panoptic_background(with_value(SEGMENTS, [1, "area"], v)),
                            "invalid panoptic input: segments_info JSON for image_id=5 is invalid: invalid type: "
                            "floating point "),
    "manifest": (lambda v, tmp: manifest_file(tmp, json.dumps(
        {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "size": "s", "w": v}]})),
        "manifest resolution failed: json: rows[0]: non-finite number "),
}


def instance_gt_bytes():
    return json.dumps(instance_gt()).encode()


@pytest.mark.parametrize("literal", sorted(LITERALS))
@pytest.mark.parametrize("route", sorted(ROUTES))
def test_non_finite_json_number_is_named(route, literal, tmp_path):
    call, head = ROUTES[route]
    with pytest.raises(core.NonFiniteError) as e:
        call(LITERALS[literal], tmp_path)
    text = str(e.value)
    if route == "detections":
        # Read as Python reads it, refused by the record's rule.
        shown = {"NaN": "NaN", "Infinity": "inf", "-Infinity": "-inf"}[literal]
        assert text == f"{head}({shown}) of DT id=1 on image 1", text
        return
    assert text.startswith(f"{head}`{literal}`"), text
    assert " at line 1 column " in text, text
    if "non-finite number" in head:
        assert "JSON has no NaN or Infinity, though Python's json.dump writes them" in text, text


def test_the_column_is_the_end_of_the_number():
    for literal, value in LITERALS.items():
        doc = with_value(instance_gt(), ["annotations", 1, "area"], value)
        end = doc.index(literal.encode(), doc.index(b'"id": 2')) + len(literal)
        with pytest.raises(core.NonFiniteError) as e:
            summary(doc)
        assert str(e.value).endswith(f" at line 1 column {end}"), str(e.value)

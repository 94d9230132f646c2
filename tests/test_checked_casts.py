"""`cast_inputs=True` casts id, label, count and flag columns to int64 only
when every value is a whole, finite number within int64: NumPy's own cast
would read a label of 1.9 as 1, NaN as INT64_MIN and 2**63 as a negative id.
The refusal is the (N, 7) route's, naming the entry and its value, on every
route that takes arrays.
"""
import json
import warnings
from fractions import Fraction

import numpy as np
import pytest

import tolmark._core as core

GT = {"images": [{"id": 1, "width": 100, "height": 100}, {"id": 2, "width": 100, "height": 100}],
      "categories": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}],
      "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 30, 30], "area": 900, "iscrowd": 0},
                      {"id": 2, "image_id": 2, "category_id": 2, "bbox": [40, 10, 30, 30], "area": 900, "iscrowd": 0}]}
G = json.dumps(GT).encode()
MAN = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "k": "a"}, {"key": 2, "k": "b"}]}
TRUNCATE = " is not an integer; cast_inputs=True will not truncate an id"


def dets(labels):
    return [{"image_id": 1, "boxes": np.array([[10.0, 10, 30, 30], [50, 50, 10, 10]]),
             "scores": np.array([0.9, 0.5]), "labels": labels},
            {"image_id": 2, "boxes": np.array([[40.0, 10, 30, 30]]), "scores": np.array([0.8]),
             "labels": np.array([2])}]


def summary(d):
    return core.evaluate_bbox_summary(G, d, "strict", [1, 10, 100], True, cast_inputs=True).stats


def grid(d):
    g = core.evaluate_bbox_grid(G, d, "strict", 100, True, cast_inputs=True)
    return g.accumulate([1, 10, 100]).summarize().stats


def with_dataset(d):
    ds = core.CocoDataset.from_json(G)
    return core.evaluate_bbox_summary_with_dataset(ds, d, "strict", [1, 10, 100], True, cast_inputs=True).stats


def grid_with_dataset(d):
    ds = core.CocoDataset.from_json(G)
    g = core.evaluate_bbox_grid_with_dataset(ds, d, "strict", 100, True, cast_inputs=True)
    return g.accumulate([1, 10, 100]).summarize().stats


def partial(d):
    blob = core.evaluate_instance_to_partial(G, d, "bbox", 0, parity_mode="strict", cast_inputs=True)
    return core.merge_instance_partials(G, [blob], "bbox", parity_mode="strict").stats


def background(d):
    with core.BackgroundEvaluator(G, parity_mode="strict", cast_inputs=True) as e:
        for one in d:
            e.submit([one])
        return e.finalize().stats


def partitioned(d):
    return core.evaluate_bbox_partitioned(G, d, "strict", 100, True, MAN, cast_inputs=True).overall.stats


ROUTES = [pytest.param(f, id=f.__name__)
          for f in (summary, grid, with_dataset, grid_with_dataset, partial, background, partitioned)]

# The label column of the first dict, and the text after "detections[0].labels[1]: ".
BAD_LABELS = [
    pytest.param(np.array([1.0, 1.9]), "1.9" + TRUNCATE, id="fraction"),
    pytest.param(np.array([1.0, -0.5]), "-0.5" + TRUNCATE, id="negative-fraction"),
    pytest.param(np.array([1.0, np.nan]), "expected an integer, got NaN", id="nan"),
    pytest.param(np.array([1.0, -np.inf]), "expected an integer, got -inf", id="inf"),
    pytest.param(np.array([1.0, 2.0**60]), "1152921504606847000 exceeds 2^53, beyond which float64 cannot "
                 "represent every integer exactly; pass the column as int64", id="past-2^53"),
    pytest.param(np.array([1.0, 2.5], dtype=np.float32), "2.5" + TRUNCATE, id="float32"),
    pytest.param(np.array([1, 2**63], dtype=np.uint64), "9223372036854775808 is beyond the int64 range",
                 id="uint64"),
    pytest.param(np.array([1, Fraction(19, 10)], dtype=object), "1.9" + TRUNCATE, id="object-fraction"),
    pytest.param(np.array([1, 2**64], dtype=object), "18446744073709551616 is beyond the int64 range",
                 id="object-big-int"),
    pytest.param([1, 1.5], "1.5" + TRUNCATE, id="list"),
]


@pytest.mark.parametrize("labels, why", BAD_LABELS)
@pytest.mark.parametrize("route", ROUTES)
def test_labels_refused_unless_whole(route, labels, why):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError) as e:
            route(dets(labels))
    assert str(e.value).endswith("labels[1]: " + why)
    assert "detections" in str(e.value)


@pytest.mark.parametrize("route", ROUTES)
def test_whole_float_labels_equal_int64_ones(route):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        got = route(dets(np.array([1.0, 2.0])))
        want = route(dets(np.array([1, 2])))
    assert any("cast_inputs=True converts" in str(x.message) for x in w)
    assert got == want and got[0] > 0


def test_torch_tensor_labels():
    torch = pytest.importorskip("torch")
    d = dets(torch.tensor([1.0, 1.5]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=r"^detections\[0\]\.labels\[1\]: 1\.5 is not an integer"):
            summary(d)
        assert summary(dets(torch.tensor([1.0, 2.0]))) == summary(dets(np.array([1, 2])))


def test_without_cast_inputs_a_float_column_is_a_dtype_error():
    with pytest.raises(TypeError, match="cast_inputs=True"):
        core.evaluate_bbox_summary(G, dets(np.array([1.0, 1.9])), "strict", [1, 10, 100], True)


def test_the_n7_route_keeps_its_text():
    rows = np.array([[1, 10, 10, 30, 30, 0.9, 1.9]])
    with pytest.raises(ValueError) as e:
        core.evaluate_bbox_summary(G, rows, "strict", [1, 10, 100], True)
    assert str(e.value) == ("detections[0].category_id: 1.9 is not an integer; the (N, 7) float64 route will not "
                            "truncate an id")


def columns():
    images = {"id": np.array([1, 2]), "width": np.array([100, 100]), "height": np.array([100, 100])}
    annotations = {"id": np.array([1, 2]), "image_id": np.array([1, 2]), "category_id": np.array([1, 2]),
                   "bbox": np.array([[10.0, 10, 30, 30], [40, 10, 30, 30]]), "area": np.array([900.0, 900.0]),
                   "iscrowd": np.array([0, 0])}
    return images, annotations, [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]


# (section, column, value given at entry 1, text after "<section>.<column>[1]: ").
BAD_COLUMNS = [
    pytest.param("images", "id", 2.9, "2.9" + TRUNCATE, id="image-id"),
    pytest.param("images", "width", 100.5, "100.5" + TRUNCATE, id="width"),
    pytest.param("images", "height", np.nan, "expected an integer, got NaN", id="height-nan"),
    pytest.param("annotations", "id", np.nan, "expected an integer, got NaN", id="annotation-id-nan"),
    pytest.param("annotations", "image_id", 2.9, "2.9" + TRUNCATE, id="annotation-image-id"),
    pytest.param("annotations", "category_id", 1.5, "1.5" + TRUNCATE, id="category-id"),
    pytest.param("annotations", "iscrowd", 0.5, "0.5" + TRUNCATE, id="iscrowd"),
]


@pytest.mark.parametrize("section, column, value, why", BAD_COLUMNS)
def test_from_arrays_refuses_what_it_would_truncate(section, column, value, why):
    images, annotations, cats = columns()
    table = images if section == "images" else annotations
    col = table[column].astype(np.float64)
    col[1] = value
    table[column] = col
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError) as e:
            core.CocoDataset.from_arrays(images, annotations, cats, cast_inputs=True)
    assert str(e.value) == section + "." + column + "[1]: " + why


def test_from_arrays_takes_whole_floats():
    images, annotations, cats = columns()
    want = core.CocoDataset.from_arrays(images, annotations, cats).dataset_hash
    for table in (images, annotations):
        for k in list(table):
            if k != "bbox":
                table[k] = table[k].astype(np.float32)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        got = core.CocoDataset.from_arrays(images, annotations, cats, cast_inputs=True).dataset_hash
    assert got == want
    assert sum("cast_inputs=True converts" in str(x.message) for x in w) == 1

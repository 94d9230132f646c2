"""The CocoDataset handle and the identity of every detections form."""
import json

import numpy as np
import pytest

import tolmark._core as core

GT = {
    "images": [{"id": 1, "width": 64, "height": 48, "file_name": "a.jpg"}, {"id": 2, "width": 32, "height": 32}],
    "categories": [{"id": 3, "name": "cat", "supercategory": "animal"}, {"id": 7, "name": "dog"}],
    "annotations": [
        {"id": 10, "image_id": 1, "category_id": 3, "bbox": [1, 2, 10, 12], "area": 120.0, "iscrowd": 0,
         "segmentation": [[1, 2, 11, 2, 11, 14, 1, 14]]},
        {"id": 11, "image_id": 2, "category_id": 7, "bbox": [0, 0, 5, 5], "area": 25.0, "iscrowd": 1,
         "segmentation": {"counts": [0, 5, 27, 5, 987], "size": [32, 32]}},
    ],
}


def columns():
    images = {"id": np.array([1, 2]), "width": np.array([64, 32]), "height": np.array([48, 32]),
              "file_name": ["a.jpg", None]}
    annotations = {
        "id": np.array([10, 11]), "image_id": np.array([1, 2]), "category_id": np.array([3, 7]),
        "bbox": np.array([[1, 2, 10, 12], [0, 0, 5, 5]], dtype=np.float64), "area": np.array([120.0, 25.0]),
        "iscrowd": np.array([False, True]),
        "segmentation": [[[1, 2, 11, 2, 11, 14, 1, 14]], {"counts": [0, 5, 27, 5, 987], "size": [32, 32]}],
    }
    categories = [{"id": 3, "name": "cat", "supercategory": "animal"}, {"id": 7, "name": "dog"}]
    return images, annotations, categories


def test_from_json_and_from_arrays_agree():
    a = core.CocoDataset.from_json(json.dumps(GT).encode())
    b = core.CocoDataset.from_arrays(*columns())
    assert (a.num_images, a.num_annotations, a.num_categories) == (2, 2, 2)
    assert a.dataset_hash == b.dataset_hash and len(a.dataset_hash) == 32
    assert repr(a) == "CocoDataset(images=2, annotations=2, categories=2)"
    assert a.is_federated is False
    assert a.pos_category_ids is None and a.category_frequency is None
    assert a.segm_cache_len == 0 and a.boundary_cache_len == 0
    assert a.clear_cache() is None
    shuffled = dict(GT, annotations=GT["annotations"][::-1], images=GT["images"][::-1])
    assert core.CocoDataset.from_json(json.dumps(shuffled).encode()).dataset_hash == a.dataset_hash


def test_class_surface():
    with pytest.raises(TypeError):
        core.CocoDataset()
    with pytest.raises(TypeError):
        type("Sub", (core.CocoDataset,), {})
    ds = core.CocoDataset.from_json(json.dumps(GT).encode())
    with pytest.raises(AttributeError):
        ds.num_images = 3
    with pytest.raises(TypeError) as info:
        core.CocoDataset.from_json("{}")
    assert "while processing 'gt_json'" in "".join(getattr(info.value, "__notes__", []))
    with pytest.raises(ValueError, match="^json: "):
        core.CocoDataset.from_json(b"{")
    bad = dict(GT, annotations=[dict(GT["annotations"][0], image_id=99)])
    with pytest.raises(core.InvalidAnnotationError):
        core.CocoDataset.from_json(json.dumps(bad).encode())
    # The LVIS constructor raises the same class for the same fault.
    lvis_bad = dict(bad, categories=[dict(c, frequency="f") for c in GT["categories"]])
    with pytest.raises(ValueError) as info:
        core.CocoDataset.from_lvis_json(json.dumps(lvis_bad).encode())
    assert type(info.value) is core.InvalidAnnotationError


def test_lvis_sample(shared_data):
    path = shared_data / "lvis-v1-val-100"
    gt_file = next(p for p in path.iterdir() if p.suffix == ".json")
    ds = core.CocoDataset.from_lvis_json(gt_file.read_bytes())
    assert ds.is_federated is True
    assert repr(ds).endswith(", federated=True)")
    doc = json.loads(gt_file.read_bytes())
    assert ds.num_images == len(doc["images"])
    neg = ds.neg_category_ids
    for img in doc["images"]:
        want = set(img.get("neg_category_ids", []))
        assert set(neg.get(img["id"], frozenset())) == want
    pos = ds.pos_category_ids
    for ann in doc["annotations"]:
        assert ann["category_id"] in pos[ann["image_id"]]
    freq = ds.category_frequency
    assert all(freq[c["id"]] == c["frequency"] for c in doc["categories"])
    assert all(isinstance(v, frozenset) for v in pos.values())


@pytest.mark.parametrize(
    "mutate,exc,msg",
    [
        pytest.param(
            lambda i, a, c: (list(i.values()), a, c), TypeError, "images: expected a dict of columns, got list",
            id="list-images-expected-a-dict-of-columns-got",
        ),
        pytest.param(
            lambda i, a, c: ({**i, "width": None}, a, c), ValueError, "images: missing required column 'width'",
            id="images-missing-required-column-width",
        ),
        pytest.param(lambda i, a, c: ({**i, "width": np.array([64, -1])}, a, c), ValueError,
         "images[1].width: -1 is out of range for a pixel dimension (0..=4294967295)", id="array-images-1-width-1-is-out-of-range-for-a"),
        pytest.param(lambda i, a, c: ({**i, "height": np.array([1])}, a, c), ValueError,
         "images.height: length 1 disagrees with images['id'] (N=2)", id="array-images-height-length-1-disagrees-with"),
        pytest.param(lambda i, a, c: ({**i, "file_name": "ab"}, a, c), TypeError,
         "images.file_name: expected a list, got str; this column holds one Python object per entry and is not an array column", id="images-file-name-expected-a-list-got"),
        pytest.param(
            lambda i, a, c: ({**i, "file_name": ["a", 3]}, a, c), TypeError, "images[1].file_name: expected a str or None: ",
            id="images-1-file-name-expected-a-str-or",
        ),
        pytest.param(
            lambda i, a, c: (i, a, [{"id": 1.5, "name": "x"}]), ValueError, "categories[0].id: expected int: ",
            id="categories-0-id-expected-int",
        ),
        pytest.param(
            lambda i, a, c: (i, a, [{"id": 1}]), ValueError, "categories[0].name: missing required field",
            id="categories-0-name-missing-required-field",
        ),
        pytest.param(
            lambda i, a, c: (i, a, [5]), TypeError, "categories[0]: expected a dict with 'id' and 'name', got int",
            id="categories-0-expected-a-dict-with-id",
        ),
        pytest.param(lambda i, a, c: (i, {**a, "iscrowd": np.array([0, -1])}, c), ValueError,
         "annotations[1].iscrowd: -1 is not a valid flag; this column is required on every annotation", id="array-annotations-1-iscrowd-1-is-not-a-valid"),
        pytest.param(lambda i, a, c: (i, {**a, "iscrowd": np.array([0.0, 1.0])}, c), TypeError,
         "annotations.iscrowd: expected a 1-D bool, uint8 or int64 array, got float64", id="array-annotations-iscrowd-expected-a-1-d-bool"),
        pytest.param(lambda i, a, c: (i, {**a, "bbox": np.array([[1, 2, np.nan, 12], [0, 0, 5, 5]])}, c), ValueError,
         "annotations[0].bbox[2]: expected a finite float, got NaN; a GT JSON file cannot carry NaN or Infinity, so neither does this route", id="array-annotations-0-bbox-2-expected-a-finite"),
        pytest.param(lambda i, a, c: (i, {**a, "num_keypoints": np.array([0, 4294967296])}, c), ValueError,
         "annotations[1].num_keypoints: 4294967296 exceeds 4294967295", id="array-annotations-1-num-keypoints-4294967296"),
        pytest.param(lambda i, a, c: (i, {**a, "segmentation": np.zeros(2)}, c), TypeError,
         "annotations.segmentation: expected a list, got ndarray", id="zeros-annotations-segmentation-expected-a"),
        pytest.param(
            lambda i, a, c: (i, {**a, "area": [1.0, 2.0]}, c), TypeError, "annotations.area: object does not support DLPack",
            id="annotations-area-object-does-not",
        ),
        pytest.param(
            lambda i, a, c: (i, {**a, "image_id": np.array([1, 9])}, c), core.InvalidAnnotationError, "invalid annotation: ",
            id="array-invalid-annotation",
        ),
    ],
)
def test_from_arrays_errors(mutate, exc, msg):
    with pytest.raises(exc) as info:
        core.CocoDataset.from_arrays(*mutate(*columns()))
    assert str(info.value).startswith(msg), str(info.value)


def test_from_arrays_flags_and_casting():
    i, a, c = columns()
    base = core.CocoDataset.from_arrays(i, a, c).dataset_hash
    a2 = {**a, "iscrowd": np.array([0, 1], dtype=np.int64), "ignore": np.array([-1, -1])}
    assert core.CocoDataset.from_arrays(i, a2, c).dataset_hash == base
    a3 = {**a, "ignore": np.array([0, 2], np.uint8)}
    assert core.CocoDataset.from_arrays(i, a3, c).dataset_hash != base
    i32 = {**i, "id": np.array([1, 2], np.int32)}
    with pytest.warns(UserWarning, match="cast_inputs=True converts"):
        ds = core.CocoDataset.from_arrays(i32, {**a, "area": [120.0, 25.0]}, c, cast_inputs=True)
    assert ds.dataset_hash == base
    obj = np.empty(2, dtype=object)
    obj[:] = a["segmentation"]
    assert core.CocoDataset.from_arrays(i, {**a, "segmentation": obj}, c).dataset_hash == base
    empty = core.CocoDataset.from_arrays(
        {"id": np.zeros(0, np.int64), "width": np.zeros(0, np.int64), "height": np.zeros(0, np.int64)},
        {"id": np.zeros(0, np.int64), "image_id": np.zeros(0, np.int64), "category_id": np.zeros(0, np.int64),
         "bbox": np.zeros((0, 4)), "area": np.zeros(0), "iscrowd": np.zeros(0, np.bool_)}, [])
    assert (empty.num_images, empty.num_annotations, empty.num_categories) == (0, 0, 0)


def test_every_detections_form_validates_identically(hooks):
    rng = np.random.default_rng(5)
    n = 40
    rows = np.column_stack([
        rng.integers(1, 4, n), rng.uniform(0, 50, n), rng.uniform(0, 50, n), rng.uniform(1, 20, n),
        rng.uniform(1, 20, n), rng.uniform(0, 1, n), rng.integers(1, 5, n)]).astype(np.float64)
    dicts = [{"image_id": int(r[0]), "category_id": int(r[6]), "score": float(r[5]), "bbox": [float(v) for v in r[1:5]]}
             for r in rows]
    want = hooks.coco_detections(json.dumps(dicts).encode(), "bbox")
    assert len(want) == n
    assert hooks.coco_detections(dicts, "bbox") == want
    assert hooks.coco_detections(rows, "bbox") == want
    torch = pytest.importorskip("torch")
    assert hooks.coco_detections(torch.from_numpy(rows), "bbox") == want
    per_image = []
    for img in sorted(set(int(v) for v in rows[:, 0])):
        sel = rows[rows[:, 0] == img]
        per_image.append({"image_id": img, "boxes": sel[:, 1:5].copy(), "scores": sel[:, 5].copy(),
                          "labels": sel[:, 6].astype(np.int64)})
    # Column dicts group by image: compare as multisets keyed by content.
    key = lambda d: (d["image_id"], d["category_id"], d["score"], tuple(d["bbox"]))
    got = hooks.coco_detections(per_image, "bbox")
    assert sorted(map(key, got)) == sorted(map(key, want))


def test_record_errors_and_derived_boxes(hooks):
    bad = [{"image_id": 1, "category_id": 1, "score": float("nan"), "bbox": [0, 0, 1, 1]}]
    with pytest.raises(ValueError, match=r"^detections\[0\]\.score: non-finite value in detection score \(NaN\) on image 1$"):
        hooks.coco_detections(bad, "bbox")
    with pytest.raises(ValueError, match="^json: number out of range"):
        hooks.coco_detections(b'[{"image_id": 1, "category_id": 1, "score": 1e999, "bbox": [0, 0, 1, 1]}]', "bbox")
    rle = {"counts": [3, 4, 13], "size": [4, 5]}
    no_box = [{"image_id": 1, "category_id": 1, "score": 0.5, "segmentation": rle}]
    from_dict = hooks.coco_detections(no_box, "segm", "mask")
    from_json = hooks.coco_detections(json.dumps(no_box).encode(), "segm", "mask")
    assert from_dict == from_json
    assert from_dict[0]["area"] == 4.0

"""Detections and segmentation ingest: forms, records and messages."""
import warnings

import numpy as np
import pytest


def ingest(hooks, obj, kind="bbox", cast=False):
    return hooks.ingest_detections(obj, kind, cast)


def rec(image_id, category_id, score, bbox, **extra):
    base = {"image_id": image_id, "category_id": category_id, "score": score, "bbox": list(map(float, bbox)),
            "id": None, "area": None, "segmentation": None, "keypoints": None, "num_keypoints": None}
    base.update(extra)
    return base


def test_bytes_are_kept_unparsed(hooks):
    assert ingest(hooks, b"not json") == b"not json"


def test_forms_give_identical_records(hooks):
    boxes = np.array([[1, 2, 3, 4], [5, 6, 7, 8]], dtype=np.float64)
    scores = np.array([0.9, 0.5])
    labels = np.array([3, 4], dtype=np.int64)
    want = [rec(7, 3, 0.9, [1, 2, 3, 4]), rec(7, 4, 0.5, [5, 6, 7, 8])]
    cols = {"image_id": 7, "boxes": boxes, "scores": scores, "labels": labels}
    assert ingest(hooks, cols) == want
    assert ingest(hooks, [cols]) == want
    dicts = [{"image_id": 7, "category_id": 3, "score": 0.9, "bbox": [1, 2, 3, 4]},
             {"image_id": 7, "category_id": 4, "score": 0.5, "bbox": (5, 6, 7, 8)}]
    assert ingest(hooks, dicts) == want
    arr = np.array([[7, 1, 2, 3, 4, 0.9, 3], [7, 5, 6, 7, 8, 0.5, 4]], dtype=np.float64)
    assert ingest(hooks, arr) == want
    torch = pytest.importorskip("torch")
    assert ingest(hooks, torch.from_numpy(arr)) == want
    assert ingest(hooks, []) == []
    assert ingest(hooks, np.zeros((0, 7))) == []


@pytest.mark.parametrize(
    "obj,kind,exc,msg",
    [
        pytest.param(3.5, "bbox", TypeError,
         "detections must be bytes, a Detections dict, a sequence of Detections dicts, a list of COCO result dicts, or an (N, 7) float64 array; got float", id="3-5-bbox-detections-must-be-bytes-a-detections"),
        pytest.param([{"image_id": 1, "category_id": 1, "score": 1, "bbox": [0, 0, 1, 1]}, 5], "bbox", TypeError,
         "detections[1]: expected a Detections dict: 'int' object is not an instance of 'dict'", id="bbox-detections-1-expected-a-detections-dict"),
        pytest.param(
            {"category_id": 1}, "bbox", ValueError, "detections[0].image_id: missing required field",
            id="bbox-detections-0-image-id-missing-required",
        ),
        pytest.param({"image_id": "a", "category_id": 1}, "bbox", ValueError,
         "detections[0].image_id: expected int: TypeError: 'str' object cannot be interpreted as an integer", id="bbox-detections-0-image-id-expected-int"),
        pytest.param({"image_id": 1, "category_id": 1, "score": "x", "bbox": [0, 0, 1, 1]}, "bbox", ValueError,
         "detections[0].score: expected float: ", id="bbox-detections-0-score-expected-float"),
        pytest.param({"image_id": 1, "category_id": 1, "score": 1, "bbox": [0, 0, 1]}, "bbox", ValueError,
         "detections[0].bbox: expected length-4 [x, y, w, h], got length 3", id="bbox-detections-0-bbox-expected-length-4-x-y"),
        pytest.param({"image_id": 1, "category_id": 1, "score": 1, "bbox": np.zeros((1, 4))}, "bbox", ValueError,
         "detections[0].bbox: expected a 4-element sequence: 'ndarray' object is not an instance of 'Sequence'", id="bbox-detections-0-bbox-expected-a-4-element"),
        pytest.param({"image_id": 1, "category_id": 1, "score": 1, "bbox": [0, 0, "a", 1]}, "bbox", ValueError,
         "detections[0].bbox: element 2 is not a float: ", id="bbox-detections-0-bbox-element-2-is-not-a"),
        pytest.param({"image_id": 1, "category_id": 1, "score": 1, "bbox": [0, 0, 1, 1]}, "keypoints", ValueError,
         "detections[0].keypoints: missing required field", id="keypoints-detections-0-keypoints-missing-required"),
        pytest.param({"image_id": 1, "category_id": 1, "score": 1, "bbox": [0, 0, 1, 1], "keypoints": [1, 2]}, "keypoints",
         ValueError, "detections[0].keypoints: length 2 is not a multiple of 3 (x, y, v triplets)", id="keypoints-detections-0-keypoints-length-2-is-not"),
        pytest.param({"image_id": 1, "category_id": 1, "score": 1, "bbox": [0, 0, 1, 1], "num_keypoints": -1}, "bbox",
         ValueError, "detections[0].num_keypoints: expected int: OverflowError", id="bbox-detections-0-num-keypoints-expected-int"),
        pytest.param({"image_id": 1, "category_id": 1, "score": 1}, "segm", ValueError,
         "detections[0].bbox: missing required field", id="segm-detections-0-bbox-missing-required-field"),
        pytest.param({"boxes": np.zeros((1, 4))}, "bbox", ValueError,
         "detections: missing required field 'image_id' (each Detections dict must carry an integer image id)", id="bbox-detections-missing-required-field-image"),
        pytest.param(
            {"image_id": 1}, "bbox", ValueError, "detections: missing required field 'boxes' (N×4 float64 xywh array)",
            id="bbox-detections-missing-required-field-boxes",
        ),
        pytest.param([{"image_id": 1, "boxes": np.zeros((2, 4)), "scores": np.zeros(3), "labels": np.zeros(2, np.int64)}],
         "bbox", ValueError, "detections[0].scores: length 3 disagrees with boxes (N=2)", id="bbox-detections-0-scores-length-3-disagrees"),
        pytest.param({"image_id": 1, "boxes": np.zeros((1, 4)), "scores": np.zeros(1), "labels": np.zeros(1)}, "bbox",
         TypeError, "detections.labels: expected int64, got float64", id="bbox-detections-labels-expected-int64-got"),
        pytest.param({"image_id": 1, "boxes": np.zeros((1, 4)), "scores": np.zeros(1), "labels": np.zeros(1, np.int64)},
         "segm", ValueError,
         "detections: iou_type=segm requires a 'rles' field (sequence of RLE dicts or 2-D bool/uint8 bitmasks)", id="segm-detections-iou-type-segm-requires-a"),
        pytest.param({"image_id": 1, "boxes": np.zeros((1, 4)), "scores": np.zeros(1), "labels": np.zeros(1, np.int64),
          "rles": np.zeros((1, 2, 2), np.bool_)}, "segm", TypeError,
         "detections.rles: expected a list of RLE dicts or of 2-D bool/uint8 masks, got ndarray of 3 dimensions; "
         "pass an (N, H, W) stack as a list of its masks, list(masks)", id="segm-detections-rles-mask-stack"),
        pytest.param({"image_id": 1, "boxes": np.zeros((1, 4)), "scores": np.zeros(1), "labels": np.zeros(1, np.int64)},
         "keypoints", ValueError, "detections: iou_type='keypoints' requires a 'keypoints' field", id="keypoints-detections-iou-type-keypoints-requires"),
        pytest.param({"image_id": 1, "boxes": np.zeros((2, 4)), "scores": np.zeros(2), "labels": np.zeros(2, np.int64),
          "keypoints": np.zeros((3, 1, 3))}, "keypoints", ValueError,
         "detections.keypoints: flat length 9 disagrees with shape (N=2, K=1, 3)", id="keypoints-detections-keypoints-flat-length-9"),
        pytest.param(np.array([[2.5, 0, 0, 1, 1, 1, 1]]), "bbox", ValueError,
         "detections[0].image_id: 2.5 is not an integer; the (N, 7) float64 route will not truncate an id", id="array-bbox-detections-0-image-id-2-5-is-not-an"),
        pytest.param(np.array([[1, 0, 0, 1, 1, 1, np.nan]]), "bbox", ValueError,
         "detections[0].category_id: expected an integer, got NaN", id="array-bbox-detections-0-category-id-expected-an"),
        pytest.param(np.array([[1, 0, 0, 1, 1, 1, 1], [2.0**53 + 2, 0, 0, 1, 1, 1, 1]]), "bbox", ValueError,
         "detections[1].image_id: 9007199254740994 exceeds 2^53", id="array-bbox-detections-1-image-id-9007199254740994"),
        pytest.param(
            np.zeros((2, 6)), "bbox", ValueError, "detections: expected shape (N, 7), got (2, 6)",
            id="zeros-bbox-detections-expected-shape-n-7-got-2-6",
        ),
    ],
)
def test_ingest_errors(hooks, obj, kind, exc, msg):
    with pytest.raises(exc) as info:
        ingest(hooks, obj, kind)
    assert str(info.value).startswith(msg), str(info.value)


def test_result_dict_optional_fields_and_derived_box(hooks):
    base = {"image_id": 1, "category_id": 2, "score": 0.5, "bbox": [0, 0, 1, 1]}
    with_none = dict(base, id=None, segmentation=None, num_keypoints=None, area=None)
    assert ingest(hooks, [base]) == ingest(hooks, [with_none])
    full = dict(base, id=9, area=3.5, num_keypoints=4)
    assert ingest(hooks, full) == [rec(1, 2, 0.5, [0, 0, 1, 1], id=9, area=3.5, num_keypoints=4)]
    no_box = {"image_id": 1, "category_id": 2, "score": 0.5,
              "segmentation": {"counts": b"52203", "size": [4, 5]}}
    (r,) = ingest(hooks, no_box, "segm")
    assert r["bbox"] is None and r["segmentation"] == {"counts": "52203", "size": [4, 5]}
    kp = {"image_id": 1, "category_id": 2, "score": 0.5, "bbox": [], "keypoints": [1, 2, 2, 5, 6, 2]}
    (r,) = ingest(hooks, kp, "keypoints")
    assert r["bbox"] is None and r["keypoints"] == [1, 2, 2, 5, 6, 2]


def test_dict_classification(hooks):
    both = {"image_id": 1, "boxes": np.zeros((0, 4)), "bbox": 1, "scores": np.zeros(0),
            "labels": np.zeros(0, np.int64)}
    assert ingest(hooks, both) == []
    with pytest.raises(ValueError, match="detections: missing required field 'boxes'"):
        ingest(hooks, {"image_id": 1})
    mixed = [{"image_id": 1, "category_id": 1, "score": 1, "bbox": [0, 0, 1, 1]}, {"image_id": 1, "boxes": 0}]
    with pytest.raises(ValueError, match=r"detections\[1\].category_id: missing required field"):
        ingest(hooks, mixed)


def test_cast_inputs_warns_once(hooks):
    cols = {"image_id": 1, "boxes": np.zeros((2, 4), np.float32), "scores": np.zeros(2, np.float32),
            "labels": np.zeros(2, np.int32)}
    with pytest.raises(TypeError, match="detections.boxes: expected float64, got float32"):
        ingest(hooks, cols)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = ingest(hooks, cols, cast=True)
    assert len(out) == 2
    assert [str(w.message) for w in caught] == [
        "cast_inputs=True converts input dtypes (float32 to float64, int32 to int64), copying those fields; pass "
        "float64 and int64 arrays to skip the copy, or cast_inputs=False to have other dtypes refused"]
    assert all(w.category is UserWarning for w in caught)
    lists = {"image_id": 1, "boxes": [[1, 2, 3, 4]], "scores": [0.5], "labels": [3]}
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        assert ingest(hooks, lists, cast=True) == [rec(1, 3, 0.5, [1, 2, 3, 4])]
    with pytest.raises(TypeError, match="detections.boxes: cast_inputs=True failed to coerce to float64: ValueError"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ingest(hooks, {"image_id": 1, "boxes": [["a", "b", "c", "d"]]}, cast=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="cast_inputs=True converts"):
            ingest(hooks, cols, cast=True)


def test_columnar_masks(hooks):
    m = np.zeros((2, 3), np.uint8)
    m[:, 0] = 1
    cols = {"image_id": 1, "boxes": np.zeros((2, 4)), "scores": np.ones(2), "labels": np.ones(2, np.int64),
            "rles": [m, np.asfortranarray(m)]}
    out = ingest(hooks, cols, "segm")
    assert out[0]["segmentation"] == {"counts": [0, 2, 4], "size": [2, 3]}
    assert out[1]["segmentation"] == out[0]["segmentation"]
    cols["rles"] = [{"counts": b"ab", "size": (2, 3)}, {"counts": np.array([6], np.uint32), "size": [2, 3]}]
    out = ingest(hooks, cols, "segm")
    assert out[0]["segmentation"]["counts"] == "ab"
    assert out[1]["segmentation"]["counts"] == [6]
    kp = {"image_id": 1, "boxes": np.zeros((2, 4)), "scores": np.ones(2), "labels": np.ones(2, np.int64),
          "keypoints": np.arange(12, dtype=np.float64).reshape(2, 2, 3)}
    out = ingest(hooks, kp, "keypoints")
    assert out[1]["keypoints"] == [6.0, 7.0, 8.0, 9.0, 10.0, 11.0]


@pytest.mark.parametrize(
    "obj,route,exc,msg",
    [
        pytest.param(
            {"size": [4, 5]}, False, ValueError, "detections[0].rles[2]: missing 'counts' (uint32 1-D array or bytes)",
            id="detections-0-rles-2-missing-counts",
        ),
        pytest.param(
            {"counts": b"x"}, False, ValueError, "detections[0].rles[2]: missing 'size' (h, w) tuple",
            id="detections-0-rles-2-missing-size-h-w",
        ),
        pytest.param({"counts": b"x", "size": np.array([[4, 5]])}, False, TypeError,
         "detections[0].rles[2].size: expected (h, w) sequence: 'ndarray' object is not an instance of 'Sequence'", id="detections-0-rles-2-size-expected-h-w"),
        pytest.param({"counts": b"x", "size": (4, 5, 1)}, False, ValueError,
         "detections[0].rles[2].size: expected length-2 (h, w), got length 3", id="detections-0-rles-2-size-expected"),
        pytest.param({"counts": b"x", "size": [4, -1]}, True, ValueError,
         "detections[7].segmentation.size[1] (width): expected non-negative int: OverflowError", id="detections-7-segmentation-size-1-width"),
        pytest.param({"counts": b"\xff", "size": [4, 5]}, False, ValueError,
         "detections[0].rles[2].counts: compressed RLE bytes must be valid UTF-8 ASCII (COCO 6-bit string)", id="detections-0-rles-2-counts-compressed"),
        pytest.param({"counts": bytearray(b"x"), "size": [4, 5]}, True, TypeError,
         "detections[7].segmentation.counts: got bytearray, which is ambiguous", id="detections-7-segmentation-counts-got"),
        pytest.param({"counts": [3, 2, 15], "size": [4, 5]}, False, TypeError,
         "detections[0].rles[2].counts: an 'rles' entry takes compressed counts as bytes or run lengths as a 1-D "
         "uint32 array, got list; pass run lengths as an array, np.asarray(counts, np.uint32)",
         id="detections-0-rles-2-counts-list"),
        pytest.param({"counts": np.array([1], np.int64), "size": [4, 5]}, True, TypeError,
         "detections[7].segmentation.counts: expected uint32, got int64", id="detections-7-segmentation-counts"),
        pytest.param({"counts": [1, -2], "size": [4, 5]}, True, ValueError,
         "detections[7].segmentation.counts[1]: expected a non-negative int: OverflowError", id="detections-7-segmentation-counts-1"),
        pytest.param("abc", True, TypeError,
         "detections[7].segmentation: expected an RLE dict {counts, size}, a polygon list [[x0, y0, x1, y1, …], …], or a 2-D bool/uint8 bitmask, got str", id="abc-detections-7-segmentation-expected-an"),
        pytest.param(
            None, True, TypeError, "detections[7].segmentation: expected an RLE dict {counts, size}",
            id="detections-7-segmentation-expected-an",
        ),
        pytest.param([10.0, 10.0, 20.0], True, TypeError,
         "detections[7].segmentation[0]: expected a flat [x0, y0, x1, y1, …] polygon; COCO nests polygons one level ([[…], […]]): 'float' object is not an instance of 'Sequence'", id="10-0-10-0-20-0-detections-7-segmentation-0-expected-a"),
        pytest.param(
            [["a", 1.0]], True, ValueError, "detections[7].segmentation[0][0]: expected a float: TypeError",
            id="detections-7-segmentation-0-0-expected",
        ),
        pytest.param(
            np.zeros((2, 2), np.float32), False, TypeError, "detections[0].rles[2]: expected 2-D bool or uint8 array, got float32",
            id="zeros-detections-0-rles-2-expected-2-d-bool",
        ),
        pytest.param([[1, 2]], False, TypeError,
         "detections[0].rles[2]: expected RLE dict {counts, size} or 2-D bool/uint8 array, got list (polygons are accepted", id="detections-0-rles-2-expected-rle-dict"),
    ],
)
def test_segmentation_errors(hooks, obj, route, exc, msg):
    with pytest.raises(exc) as info:
        hooks.ingest_segmentation(obj, route)
    assert str(info.value).startswith(msg), str(info.value)


def test_segmentation_forms(hooks):
    seg = hooks.ingest_segmentation
    assert seg({"counts": "abc", "size": [4, 5]}, True) == {"counts": "abc", "size": [4, 5]}
    assert seg({"counts": [3, 2, 15], "size": (4, 5)}, True) == {"counts": [3, 2, 15], "size": [4, 5]}
    assert seg([[10, 10, 20, 10, 20, 20]], True) == [[10.0, 10.0, 20.0, 10.0, 20.0, 20.0]]
    assert seg(((1, 2, 3, 4, 5, 6),), True) == [[1.0, 2.0, 3.0, 4.0, 5.0, 6.0]]
    assert seg([], True) == []
    assert seg(np.zeros((0, 5), np.bool_), False) == {"counts": [], "size": [0, 5]}
    rng = np.random.default_rng(3)
    m = rng.random((7, 9)) > 0.5
    pycocotools_mask = pytest.importorskip("pycocotools.mask")
    want = pycocotools_mask.encode(np.asfortranarray(m.astype(np.uint8)))
    ours = seg(m, False)
    assert ours["size"] == [7, 9]
    # Our runs must decode to the same pixels as the reference's encoding.
    flat = np.repeat(np.arange(len(ours["counts"])) % 2, ours["counts"]).astype(np.uint8)
    assert np.array_equal(flat.reshape(9, 7).T, pycocotools_mask.decode(want))


def test_numpy_values_are_read_as_the_values_they_hold(hooks):
    seg = hooks.ingest_segmentation
    for route in (True, False):
        assert seg({"counts": b"abc", "size": np.array([4, 5], np.int64)}, route)["size"] == [4, 5]
    poly = [10.5, 10, 20, 10, 20, 20.25]
    for dtype in (np.float64, np.float32, np.float16, ">f8", np.int32):
        got = seg([np.array(poly, dtype)], True)
        assert got == [[float(v) for v in np.array(poly, dtype)]], dtype
    # A strided view reads its own elements.
    assert seg([np.arange(12.0)[::2]], True) == [[0.0, 2.0, 4.0, 6.0, 8.0, 10.0]]
    kp = np.arange(6, dtype=np.float32)
    d = {"image_id": np.float64(7.0), "category_id": 3.0, "score": np.float32(0.5), "num_keypoints": 2.0,
         "bbox": np.array([1, 2, 3, 4], np.uint8), "keypoints": kp, "id": np.float32(9)}
    want = rec(7, 3, 0.5, [1, 2, 3, 4], id=9, keypoints=kp.tolist(), num_keypoints=2)
    assert ingest(hooks, [d], "keypoints") == [want]
    for bad in (7.5, np.float32(7.5), float("nan"), "7"):
        with pytest.raises(ValueError, match=r"^detections\[0\]\.image_id: expected int: TypeError"):
            ingest(hooks, [dict(d, image_id=bad)], "keypoints")

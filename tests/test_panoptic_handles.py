"""PanopticDataset and PanopticPredictions: label-map dicts, segments_info
and categories JSON, their refusals, and subsets."""

import json

import numpy as np
import pytest

import tolmark._core as core


def label_map():
    m = np.zeros((3, 4), np.uint32)
    m[0, :2] = 7
    m[1:, 1:] = 9
    return m


GT_INFO = {"5": [{"id": 7, "category_id": 1, "iscrowd": 0, "area": 2}, {"id": 9, "category_id": 2, "area": 6}]}
CATS = [{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]


def dataset(maps=None, info=GT_INFO, cats=CATS):
    maps = {5: label_map()} if maps is None else maps
    return core.PanopticDataset.from_arrays(maps, json.dumps(info).encode(), json.dumps(cats).encode())


def predictions(maps=None, info=None):
    maps = {5: label_map()} if maps is None else maps
    info = {"5": [{"id": 7, "category_id": 1, "area": 5}, {"id": 9, "category_id": 2}]} if info is None else info
    return core.PanopticPredictions.from_arrays(maps, json.dumps(info).encode())


def test_empty_inputs_make_empty_handles():
    gt = core.PanopticDataset.from_arrays({}, b"{}", b"[]")
    assert (gt.num_images, gt.num_categories, gt.image_ids()) == (0, 0, [])
    assert repr(gt) == "PanopticDataset(images=0, categories=0)"
    dt = core.PanopticPredictions.from_arrays({}, b"{}")
    assert (dt.num_images, dt.num_segments) == (0, 0)
    assert repr(dt) == "PanopticPredictions(images=0)"


def test_images_are_the_segments_info_keys():
    gt = dataset(maps={5: label_map(), 6: label_map()})
    assert gt.num_images == 1 and gt.image_ids() == [5] and gt.num_categories == 2
    with pytest.raises(ValueError, match=r"^panoptic gt: segments_info has image_id=5 but label_maps does not$"):
        dataset(maps={6: label_map()})
    with pytest.raises(ValueError, match=r"^panoptic dt: segments_info has image_id=5 but label_maps does not$"):
        predictions(maps={})


def test_prediction_areas_are_recounted_and_gt_areas_kept():
    # The declared prediction area 5 of segment 7 becomes its 2 pixels; the
    # per-class IoU of an exact prediction shows both areas in use.
    gt = dataset(info={"5": [{"id": 7, "category_id": 1, "area": 2}, {"id": 9, "category_id": 2, "area": 6}]})
    dt = predictions()
    s = core.evaluate_panoptic(gt, dt, "strict")
    assert s.per_class()[1].iou_sum == 1.0 and s.pq == 1.0
    assert dt.num_segments == 2 and dt.num_segments_for([5, 5, 999]) == 2


@pytest.mark.parametrize(
    "value, crowd",
    [
        pytest.param(True, True, id="true"),
        pytest.param(1, True, id="one"),
        pytest.param(0, False, id="zero"),
        pytest.param(None, False, id="null"),
    ],
)
def test_iscrowd_values(value, crowd):
    # A crowd ground truth is never matched: the exact prediction of a
    # crowd thing is ignored, so class 1 has no counts at all. Other values
    # are refused (tests/test_panoptic_segments_info.py).
    info = {"5": [{"id": 7, "category_id": 1, "iscrowd": value, "area": 2}, {"id": 9, "category_id": 2, "area": 6}]}
    row = core.evaluate_panoptic(dataset(info=info), predictions(), "corrected").per_class().get(1)
    assert (row.n_tp if row else 0) == (0 if crowd else 1)


@pytest.mark.parametrize(
    "value, thing",
    [pytest.param(True, True, id="true"), pytest.param(1, True, id="one"), pytest.param(0, False, id="zero"),
     pytest.param(False, False, id="false")],
)
def test_isthing_values(value, thing):
    s = core.evaluate_panoptic(dataset(cats=[{"id": 1, "isthing": value}, {"id": 2, "isthing": False}]),
                               predictions(), "corrected")
    assert s.n_things == (1 if thing else 0)


@pytest.mark.parametrize(
    "value, shown",
    [pytest.param(3, "3", id="int"), pytest.param(-1, "-1", id="negative"), pytest.param(1.0, "1.0", id="float"),
     pytest.param("yes", '"yes"', id="string"), pytest.param(None, "null", id="null"),
     pytest.param([1], "[1]", id="array"), pytest.param(2**63, "9223372036854775808", id="above-i64")],
)
def test_isthing_other_values_are_refused(value, shown):
    # The flag rule of iscrowd would read 3 as a thing and 1.0 as stuff; the
    # reference tests isthing == 1. Refused, naming the record.
    with pytest.raises(ValueError) as e:
        dataset(cats=[{"id": 2, "isthing": False}, {"id": 1, "isthing": value}])
    assert str(e.value) == (f"invalid panoptic input: categories record 1 (id=1) has isthing {shown}; "
                            "isthing must be 0, 1, true or false")


@pytest.mark.parametrize("area, text", [pytest.param(1, "declares area 1", id="one"),
                                         pytest.param(None, "declares area 0", id="absent")])
def test_ground_truth_area_below_its_pixels_is_refused(area, text):
    # Segment 7 covers 2 pixels: a declared 1 made the union 1 and the IoU of
    # its exact prediction 2 (PQ above 1). Refused when the image is built.
    seg = {"id": 7, "category_id": 1} if area is None else {"id": 7, "category_id": 1, "area": area}
    info = {"5": [seg, {"id": 9, "category_id": 2, "area": 6}]}
    want = (f"invalid panoptic input: image_id=5: ground-truth segment id 7 {text} but covers 2 pixels; "
            "a declared area must be at least the segment's pixel count")
    with pytest.raises(ValueError) as e:
        dataset(info=info)
    assert str(e.value) == want
    # The same on the distributed path, which builds each image from its item.
    item = (5, label_map(), json.dumps(info["5"]).encode(), label_map(),
            json.dumps([{"id": 7, "category_id": 1}, {"id": 9, "category_id": 2}]).encode())
    with pytest.raises(ValueError) as e:
        core.evaluate_panoptic_to_partial([item], json.dumps(CATS).encode(), "strict", 0)
    assert str(e.value) == want
    # A larger declared area stands: the reference's union takes it.
    info["5"][0] = {"id": 7, "category_id": 1, "area": 3}
    assert core.evaluate_panoptic(dataset(info=info), predictions(), "strict").per_class()[1].iou_sum == 2 / 3


@pytest.mark.parametrize("side", ["gt", "dt"])
def test_segments_of_undeclared_categories_are_refused(side):
    # Category 99 is in no category record: its class would count in "all"
    # but in neither the things nor the stuff.
    gt_info = json.loads(json.dumps(GT_INFO))
    dt_info = {"5": [{"id": 7, "category_id": 1}, {"id": 9, "category_id": 2}]}
    (gt_info if side == "gt" else dt_info)["5"][1]["category_id"] = 99
    want = (f"invalid panoptic input: image_id=5: {side} segment id 9 has category_id=99, which the 2 categories "
            "do not declare")
    for parity in ("strict", "corrected"):
        with pytest.raises(ValueError) as e:
            core.evaluate_panoptic(dataset(info=gt_info), predictions(info=dt_info), parity)
        assert str(e.value) == want
    item = (5, label_map(), json.dumps(gt_info["5"]).encode(), label_map(), json.dumps(dt_info["5"]).encode())
    with pytest.raises(ValueError) as e:
        core.evaluate_panoptic_to_partial([item], json.dumps(CATS).encode(), "strict", 0)
    assert str(e.value) == want


def test_no_categories_refuse_every_segment():
    # categories=b"[]" had given PQ 1.0 over two classes it never declared.
    with pytest.raises(ValueError) as e:
        core.evaluate_panoptic(dataset(cats=[]), predictions(), "corrected")
    assert str(e.value) == ("invalid panoptic input: image_id=5: gt segment id 7 has category_id=1, which the 0 "
                            "categories do not declare")
    # An image without segments needs no category.
    empty = {5: np.zeros((3, 4), np.uint32)}
    gt = core.PanopticDataset.from_arrays(empty, b'{"5": []}', b"[]")
    dt = core.PanopticPredictions.from_arrays(empty, b'{"5": []}')
    assert core.evaluate_panoptic(gt, dt, "corrected").n == 0


def test_segment_records_in_array_form():
    info = {"5": [[7, 1, 0, 2], [9, 2, False, 6]]}
    gt = dataset(info=info, cats=[[1, True], [2, False]])
    assert core.evaluate_panoptic(gt, predictions(), "strict").pq == 1.0


@pytest.mark.parametrize(
    "segments, cats, fragment",
    [
        pytest.param(b'{"5": [{"category_id": 1}]}', b"[]", "missing field `id`", id="missing-id"),
        pytest.param(b'{"5": [{"id": 1.0, "category_id": 1}]}', b"[]", "", id="float-id"),
        pytest.param(b'{"5": [{"id": -1, "category_id": 1}]}', b"[]", "", id="negative-id"),
        pytest.param(b'{"5": [{"id": 1, "id": 2, "category_id": 1}]}', b"[]", "duplicate field `id`", id="twice"),
        pytest.param(b'{"5": [[1, 2, 0, 4, 5]]}', b"[]", "", id="long-array"),
        pytest.param(b'{"5": []} x', b"[]", "trailing characters", id="trailing"),
        pytest.param(b"{}", b'[{"id": 1}]', "missing field `isthing`", id="isthing-missing"),
        pytest.param(b"{}", b"{}", "", id="categories-not-array"),
    ],
)
def test_json_errors(segments, cats, fragment):
    with pytest.raises(ValueError, match=r"^panoptic JSON parse error: ") as e:
        core.PanopticDataset.from_arrays({5: label_map()}, segments, cats)
    assert fragment in str(e.value)


@pytest.mark.parametrize(
    "key, image_id",
    [pytest.param("-3", -3, id="negative"), pytest.param("+4", 4, id="plus"), pytest.param("007", 7, id="zeros")],
)
def test_segments_info_keys(key, image_id):
    gt = core.PanopticDataset.from_arrays({image_id: label_map()}, json.dumps({key: GT_INFO["5"]}).encode(), b"[]")
    assert gt.image_ids() == [image_id]


@pytest.mark.parametrize("key", ["abc", "", "1 ", "9223372036854775808", "--1", "0x10"])
def test_segments_info_key_not_an_integer(key):
    with pytest.raises(ValueError) as e:
        core.PanopticDataset.from_arrays({}, json.dumps({key: []}).encode(), b"[]")
    assert str(e.value) == f"invalid panoptic input: segments_info key {key} is not an integer image id"


@pytest.mark.parametrize("other", ["+7", "007", "+007"])
def test_two_spellings_of_one_image_id_are_refused(other):
    # Keeping one list would silently drop the other image's segments.
    doc = ('{"7": [{"id": 7, "category_id": 1}], "%s": [{"id": 9, "category_id": 2}]}' % other).encode()
    with pytest.raises(ValueError) as e:
        core.PanopticDataset.from_arrays({7: label_map()}, doc, b"[]")
    assert str(e.value) == f'invalid panoptic input: segments_info keys "7" and "{other}" both name image_id=7'


def test_identical_keys_are_refused():
    doc = b'{"5": [{"id": 7, "category_id": 1}], "5": [{"id": 7, "category_id": 1}, {"id": 9, "category_id": 2}]}'
    with pytest.raises(ValueError, match='^invalid panoptic input: segments_info key "5" is given twice$'):
        core.PanopticPredictions.from_arrays({5: label_map()}, doc)


class IndexFive:
    def __index__(self):
        return 5


@pytest.mark.parametrize(
    "maps, message",
    [
        pytest.param({"a": label_map()}, "panoptic label_maps dict key must be an integer image id: TypeError: ",
                     id="str-key"),
        pytest.param({5: label_map().astype(np.float64)},
                     "panoptic label_maps[5] must be a 2-D integer ndarray or CPU tensor: type mismatch", id="float64"),
        pytest.param({5: label_map().astype(np.int64) - 1},
                     "panoptic label map of image_id=5 holds -1 at (0, 2): a segment id is from 0 to 4294967295",
                     id="int64-negative"),
        pytest.param({5: np.zeros((2, 2, 1), np.uint32)},
                     "panoptic label_maps[5] must be a 2-D integer ndarray or CPU tensor: ", id="3-d"),
        pytest.param({5: [[1, 2]]}, "panoptic label_maps[5] must be a 2-D integer ndarray or CPU tensor: ", id="list"),
        pytest.param({5: label_map(), IndexFive(): label_map()}, "panoptic label_maps has duplicate image_id=5",
                     id="duplicate"),
    ],
)
def test_label_map_refusals(maps, message):
    with pytest.raises(ValueError) as e:
        core.PanopticDataset.from_arrays(maps, b"{}", b"[]")
    assert str(e.value).startswith(message)


def test_non_native_byte_order_is_refused():
    # Read as raw bytes, a byte-swapped map would give other segment ids.
    swapped = label_map().astype(label_map().dtype.newbyteorder())
    assert swapped.dtype.byteorder != "=" and np.array_equal(swapped, label_map())
    with pytest.raises(ValueError, match=r"^panoptic label_maps\[5\] must be a 2-D integer ndarray or CPU tensor: byte order"):
        dataset(maps={5: swapped})
    with pytest.raises(TypeError):
        core.evaluate_panoptic_to_partial([(5, swapped, b"[]", label_map(), b"[]")], b"[]", "strict", 0,
                                          things_stuff_split=False)


@pytest.mark.parametrize(
    "view",
    [
        pytest.param(lambda m: np.asfortranarray(m), id="fortran"),
        pytest.param(lambda m: np.ascontiguousarray(m.T).T, id="transposed"),
        pytest.param(lambda m: np.ascontiguousarray(m[::-1, ::-1])[::-1, ::-1], id="negative-strides"),
        pytest.param(lambda m: np.repeat(np.repeat(m, 2, 0), 3, 1)[::2, ::3], id="strided"),
    ],
)
def test_any_layout_is_read_in_row_major_order(view):
    m = view(label_map())
    assert np.array_equal(m, label_map())
    s = core.evaluate_panoptic(dataset(maps={5: m}), predictions(), "strict")
    assert s.pq == 1.0


def test_arrays_are_copied():
    m = label_map()
    gt = dataset(maps={5: m})
    m[:] = 0
    assert core.evaluate_panoptic(gt, predictions(), "strict").pq == 1.0


@pytest.mark.parametrize(
    "info, message",
    [
        pytest.param({"5": [{"id": 7, "category_id": 1}, {"id": 7, "category_id": 2}]},
                     "duplicate panoptic segment id 7 on image_id=5 (side=dt)", id="duplicate"),
        pytest.param({"5": [{"id": 7, "category_id": 1}]}, "unknown panoptic prediction segment id 9 on image_id=5",
                     id="unknown"),
        pytest.param({"5": [{"id": 7, "category_id": 1}, {"id": 9, "category_id": 2}, {"id": 3, "category_id": 2}]},
                     "panoptic prediction segment id 3 declared in segments_info missing from PNG (image_id=5)",
                     id="declared-missing"),
    ],
)
def test_prediction_image_checks(info, message):
    with pytest.raises(ValueError) as e:
        predictions(info=info)
    assert str(e.value) == message


def test_argument_types():
    with pytest.raises(TypeError) as e:
        core.PanopticDataset.from_arrays([], b"{}", b"[]")
    assert "while processing 'label_maps'" in getattr(e.value, "__notes__", [])
    with pytest.raises(TypeError) as e:
        core.PanopticDataset.from_arrays({}, "{}", b"[]")
    assert "while processing 'segments_info'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        core.PanopticPredictions.from_arrays({}, bytearray(b"{}"))
    with pytest.raises(TypeError):
        core.PanopticDataset()


def test_subsets():
    maps = {i: label_map() for i in (1, 2, 3)}
    info = {str(i): GT_INFO["5"] for i in maps}
    gt = dataset(maps=maps, info=info)
    sub = gt.subset_by_image_ids([3, 1, 1, 999])
    assert sorted(sub.image_ids()) == [1, 3] and sub.num_categories == 2 and gt.num_images == 3
    empty = gt.subset_by_image_ids([])
    assert (empty.num_images, empty.num_categories) == (0, 2)
    dt = predictions(maps=maps, info={str(i): [{"id": 7, "category_id": 1}, {"id": 9, "category_id": 2}] for i in maps})
    assert dt.subset_by_image_ids(range(2, 10)).num_segments == 4
    assert dt.num_segments_for((1, 1, 2)) == 4
    with pytest.raises(TypeError) as e:
        gt.subset_by_image_ids("12")
    assert "while processing 'ids'" in e.value.__notes__
    with pytest.raises(TypeError):
        dt.num_segments_for({1, 2})

"""segments_info records on every panoptic route: one reader, one crowd
rule (0, 1, true, false or null; the reference tests iscrowd == 1) and
each image named once."""

import json

import numpy as np
import pytest

import tolmark._core as core
from test_background_streaming import rgb_png

CATS = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
MANIFEST = {"manifest_version": "1", "key_kind": "image_id", "rows": []}


def label_map():
    # A thing (segment 7, category 1) above a stuff region (segment 9, category 2).
    m = np.zeros((3, 4), np.uint32)
    m[0, :2] = 7
    m[1:, 1:] = 9
    return m


def gt_records(crowd):
    first = {"id": 7, "category_id": 1, "area": 2}
    if crowd is not ABSENT:
        first["iscrowd"] = crowd
    return [first, {"id": 9, "category_id": 2, "area": 6}]


DT_RECORDS = [{"id": 7, "category_id": 1}, {"id": 9, "category_id": 2}]
ABSENT = object()


def handles(gt_segs, dt_segs):
    gt = core.PanopticDataset.from_arrays({5: label_map()}, json.dumps({"5": gt_segs}).encode(), CATS)
    dt = core.PanopticPredictions.from_arrays({5: label_map()}, json.dumps({"5": dt_segs}).encode())
    return gt, dt


def via_handles(gt_segs, dt_segs):
    return core.evaluate_panoptic(*handles(gt_segs, dt_segs), "corrected")


def via_partitioned(gt_segs, dt_segs):
    return core.evaluate_panoptic_partitioned(*handles(gt_segs, dt_segs), "corrected", True, False, 0.02,
                                              MANIFEST).overall


def via_background(png):
    def run(gt_segs, dt_segs):
        ev = core.BackgroundPanopticEvaluator(CATS, "corrected")
        gj, dj = json.dumps(gt_segs).encode(), json.dumps(dt_segs).encode()
        m = label_map()
        if png:
            ev.submit_png(5, rgb_png(m), gj, rgb_png(m), dj)
        else:
            ev.submit(5, m, gj, m, dj)
        return ev.finalize()

    return run


def via_partial(gt_segs, dt_segs):
    item = (5, label_map(), json.dumps(gt_segs).encode(), label_map(), json.dumps(dt_segs).encode())
    blob = core.evaluate_panoptic_to_partial([item], CATS, "corrected", 0)
    return core.merge_panoptic_partials(CATS, [blob], "corrected")


ROUTES = [
    pytest.param(via_handles, id="handles"),
    pytest.param(via_partitioned, id="partitioned"),
    pytest.param(via_background(False), id="submit"),
    pytest.param(via_background(True), id="submit_png"),
    pytest.param(via_partial, id="to-partial"),
]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(
    "value, crowd",
    [pytest.param(True, True, id="true"), pytest.param(1, True, id="one"), pytest.param(0, False, id="zero"),
     pytest.param(False, False, id="false"), pytest.param(None, False, id="null"),
     pytest.param(ABSENT, False, id="absent")],
)
def test_crowd_values_read_alike_on_every_route(route, value, crowd):
    # An exact prediction of a crowd thing is absorbed: class 1 has no counts.
    s = route(gt_records(value), DT_RECORDS)
    row = s.per_class().get(1)
    assert (row.n_tp if row else 0) == (0 if crowd else 1)
    assert s.pq == 1.0


BAD_CROWD = [
    pytest.param(1.0, "1.0", id="float-one"),
    pytest.param("1", '"1"', id="string"),
    pytest.param(2, "2", id="two"),
    pytest.param(-1, "-1", id="minus-one"),
    pytest.param(2**63, "9223372036854775808", id="above-i64"),
    pytest.param([1], "[1]", id="array"),
]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("value, shown", BAD_CROWD)
def test_other_crowd_values_are_refused_on_every_route(route, value, shown):
    # A 1.0 read as not crowd left the crowd region a false negative that
    # absorbed nothing (PQ 0.75 where the reference's reading gives 1.0).
    with pytest.raises(ValueError) as e:
        route(gt_records(value), DT_RECORDS)
    assert str(e.value) == (f"invalid panoptic input: segments_info record 0 (id=7) of image_id=5 has iscrowd {shown}; "
                            "iscrowd must be 0, 1, true or false")


@pytest.mark.parametrize("route", ROUTES)
def test_prediction_records_are_read_by_the_same_rule(route):
    dt = [{"id": 7, "category_id": 1}, {"id": 9, "category_id": 2, "iscrowd": 1.0}]
    with pytest.raises(ValueError) as e:
        route(gt_records(0), dt)
    assert str(e.value) == ("invalid panoptic input: segments_info record 1 (id=9) of image_id=5 has iscrowd 1.0; "
                            "iscrowd must be 0, 1, true or false")


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda doc: core.PanopticDataset.from_arrays({5: label_map()}, doc, CATS), id="dataset"),
        pytest.param(lambda doc: core.PanopticPredictions.from_arrays({5: label_map()}, doc), id="predictions"),
    ],
)
def test_an_image_named_twice_is_refused(build):
    # Accepted, the later list would win silently, dropping the earlier
    # one's segments.
    doc = b'{"5": [{"id": 7, "category_id": 1}, {"id": 9, "category_id": 2}], "5": []}'
    with pytest.raises(ValueError) as e:
        build(doc)
    assert str(e.value) == 'invalid panoptic input: segments_info key "5" is given twice'

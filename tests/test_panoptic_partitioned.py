"""Sliced panoptic evaluation and the panoptic Arrow tables: the overall
result equals evaluate_panoptic, each slice equals a one-shot run on its
images, and the tables read by pyarrow with their schemas and metadata."""

import json
import math

import numpy as np
import pytest

import tolmark._core as core
from panoptic_inputs import handles, summary_state
from test_panoptic_oracles import generated_pairs

pa = pytest.importorskip("pyarrow")

SLICES_FIELDS = [("axis", pa.string()), ("value", pa.string()), ("n_images", pa.uint64()),
                 ("n_detections", pa.uint64()), ("pq", pa.float64()), ("sq", pa.float64()), ("rq", pa.float64())]
SLICES_METADATA = {b"tolmark.schema_version": b"1", b"tolmark.table": b"slices", b"tolmark.paradigm": b"panoptic",
                   b"tolmark.metric": b"pq"}
PER_CLASS_FIELDS = [("category_id", pa.int64()), ("pq", pa.float64()), ("sq", pa.float64()), ("rq", pa.float64()),
                    ("n_tp", pa.uint64()), ("n_fp", pa.uint64()), ("n_fn", pa.uint64()), ("iou_sum", pa.float64())]


def manifest_for(pairs, extra_key=None):
    ids = sorted(p.image_id for p in pairs)
    rows = [{"key": i, "camera": "front" if j % 3 else "rear", "time": "day" if j % 2 else "night"}
            for j, i in enumerate(ids) if j % 5 != 4]
    if extra_key is not None:
        rows.append({"key": extra_key, "camera": "rear", "time": "day"})
    return {"manifest_version": "1", "key_kind": "image_id", "rows": rows}


def slice_ids(manifest, all_ids, axis, value):
    by = {r["key"]: r for r in manifest["rows"]}
    if value == "__unassigned__":
        return [i for i in all_ids if i not in by]
    axes, values = axis.split("::"), value.split("::")
    return [i for i in all_ids if i in by and all(by[i][a] == v for a, v in zip(axes, values))]


def assert_schema(batch, fields, metadata):
    assert [(f.name, f.type) for f in batch.schema] == fields
    assert all(not f.nullable for f in batch.schema)
    assert batch.schema.metadata == metadata


@pytest.mark.parametrize("boundary", [False, True])
@pytest.mark.parametrize("num_threads", [None, 3])
def test_slices_equal_one_shot_runs(boundary, num_threads):
    pairs, cats = generated_pairs(30, n_images=14, h=40, w=56, with_crowd=True)
    gt, dt = handles(pairs, cats)
    manifest = manifest_for(pairs)
    rep = core.evaluate_panoptic_partitioned(gt, dt, "corrected", True, boundary, 0.02, manifest,
                                             [["camera", "time"]], num_threads=num_threads)
    one_shot = core.evaluate_panoptic(gt, dt, "corrected", boundary=boundary)
    assert summary_state(rep.overall) == summary_state(one_shot)
    assert rep.overall is not rep.overall
    assert (rep.overall_n_images, rep.overall_n_detections) == (gt.num_images, dt.num_segments)
    table = pa.record_batch(rep.slices_capsule())
    assert_schema(table, SLICES_FIELDS, SLICES_METADATA)
    assert rep.n_slices == table.num_rows
    assert repr(rep) == (f"PartitionedPanopticReport(overall_n_images={gt.num_images}, "
                         f"overall_n_detections={dt.num_segments}, n_slices={rep.n_slices})")
    ids = sorted(gt.image_ids())
    seen_cross = False
    for row in table.to_pylist():
        members = slice_ids(manifest, ids, row["axis"], row["value"])
        seen_cross |= "::" in row["axis"]
        assert row["n_images"] == len(members), row
        assert row["n_detections"] == dt.num_segments_for(members)
        if not members:
            assert (row["pq"], row["sq"], row["rq"]) == (0.0, 0.0, 0.0)
            continue
        s = core.evaluate_panoptic(gt.subset_by_image_ids(members), dt.subset_by_image_ids(members), "corrected",
                                   boundary=boundary)
        assert (row["pq"], row["sq"], row["rq"]) == (s.pq, s.sq, s.rq), row
    assert seen_cross


def test_missing_manifest_keys_warn_and_change_nothing():
    pairs, cats = generated_pairs(31, n_images=6, h=24, w=24)
    gt, dt = handles(pairs, cats)
    manifest = manifest_for(pairs, extra_key=123456)
    with pytest.warns(UserWarning, match=r'^manifest key "?123456"? is not present in the dataset; skipping$'):
        rep = core.evaluate_panoptic_partitioned(gt, dt, "strict", True, False, 0.02, manifest)
    assert summary_state(rep.overall) == summary_state(core.evaluate_panoptic(gt, dt, "strict"))


def test_overall_detections_count_every_prediction_image():
    pairs, cats = generated_pairs(32, n_images=5, h=24, w=24)
    gt, _ = handles(pairs[:3], cats)
    _, dt = handles(pairs, cats)
    rep = core.evaluate_panoptic_partitioned(gt, dt, "corrected", False, False, 0.02, manifest_for(pairs[:3]))
    assert rep.overall_n_detections == dt.num_segments > sum(
        r["n_detections"] for r in pa.record_batch(rep.slices_capsule()).to_pylist() if r["axis"] == "camera")


@pytest.mark.parametrize(
    "kwargs, exc, start",
    [
        pytest.param({"parity_mode": "Strict"}, ValueError, "unknown panoptic parity_mode", id="parity"),
        pytest.param({"boundary": True, "dilation_ratio": math.inf}, ValueError,
                     "dilation_ratio must be a positive finite float when boundary=True, got inf", id="ratio"),
        pytest.param({"manifest": {"manifest_version": "1", "key_kind": "result", "rows": []}}, ValueError,
                     "manifest resolution failed: ", id="result-kind"),
        pytest.param({"key_kind": None}, TypeError, "", id="key-kind-none"),
        pytest.param({"cross_axes": "camera"}, TypeError, "", id="cross-str"),
    ],
)
def test_partitioned_errors(kwargs, exc, start):
    pairs, cats = generated_pairs(33, n_images=3, h=16, w=16)
    gt, dt = handles(pairs, cats)
    args = {"gt": gt, "dt": dt, "parity_mode": "strict", "things_stuff_split": True, "boundary": False,
            "dilation_ratio": 0.02, "manifest": manifest_for(pairs), **kwargs}
    with pytest.raises(exc) as e:
        core.evaluate_panoptic_partitioned(**args)
    assert str(e.value).startswith(start)


def test_missing_prediction_in_partitioned():
    pairs, cats = generated_pairs(34, n_images=3, h=16, w=16)
    gt, _ = handles(pairs, cats)
    _, dt = handles(pairs[1:], cats)
    with pytest.raises(ValueError, match="^missing panoptic prediction for image_id="):
        core.evaluate_panoptic_partitioned(gt, dt, "strict", True, False, 0.02, manifest_for(pairs))


def test_per_class_table():
    pairs, cats = generated_pairs(35, n_images=4, h=24, w=24)
    gt, dt = handles(pairs, cats)
    s = core.evaluate_panoptic(gt, dt, "strict")
    b = pa.record_batch(core.panoptic_per_class_to_arrow_pycapsule(s))
    assert_schema(b, PER_CLASS_FIELDS, None)
    rows = b.to_pylist()
    assert [r["category_id"] for r in rows] == sorted(s.per_class())
    for r in rows:
        c = s.per_class()[r["category_id"]]
        assert (r["pq"], r["sq"], r["rq"], r["n_tp"], r["n_fp"], r["n_fn"], r["iou_sum"]) == \
            (c.pq, c.sq, c.rq, c.n_tp, c.n_fp, c.n_fn, c.iou_sum)
    empty = core.merge_panoptic_partials(b"[]", [core.evaluate_panoptic_to_partial([], b"[]", "corrected", 0)],
                                         "corrected")
    e = pa.record_batch(core.panoptic_per_class_to_arrow_pycapsule(empty))
    assert e.num_rows == 0 and e.num_columns == 8 and e.schema.metadata is None
    assert repr(core.panoptic_per_class_to_arrow_pycapsule(s)) == f"ArrowRecordBatch(rows={len(rows)}, columns=8)"


@pytest.mark.parametrize(
    "obj, exc, text",
    [
        pytest.param(None, TypeError, "'None' is not an instance of 'PanopticSummary'", id="none"),
        pytest.param(1, TypeError, "'int' object is not an instance of 'PanopticSummary'", id="int"),
    ],
)
def test_per_class_argument(obj, exc, text):
    with pytest.raises(exc) as e:
        core.panoptic_per_class_to_arrow_pycapsule(obj)
    assert str(e.value) == text and e.value.__notes__ == ["while processing 'summary'"]


class Named(tuple):
    pass


def test_slices_batch_matches_the_report_schema():
    pairs, cats = generated_pairs(36, n_images=4, h=16, w=16)
    gt, dt = handles(pairs, cats)
    rep = core.evaluate_panoptic_partitioned(gt, dt, "corrected", True, False, 0.02, manifest_for(pairs))
    from_report = pa.record_batch(rep.slices_capsule())
    rows = [tuple(r.values()) for r in from_report.to_pylist()]
    rebuilt = pa.record_batch(core.slices_batch_panoptic(rows))
    assert rebuilt.schema.equals(from_report.schema, check_metadata=True)
    assert rebuilt.to_pylist() == from_report.to_pylist()
    two = rep.slices_capsule(), rep.slices_capsule()
    assert two[0] is not two[1]
    empty = pa.record_batch(core.slices_batch_panoptic([]))
    assert empty.num_rows == 0
    assert_schema(empty, SLICES_FIELDS, SLICES_METADATA)
    odd = pa.record_batch(core.slices_batch_panoptic(
        (("a", "", True, 2, 1, float("nan"), -1.0), Named(("a", "", 0, 0, 0.5, 0.5, 0.5)))))
    got = odd.to_pylist()
    assert got[0]["n_images"] == 1 and got[0]["pq"] == 1.0 and math.isnan(got[0]["sq"]) and got[0]["rq"] == -1.0
    assert odd.column("sq").null_count == 0 and len(got) == 2


@pytest.mark.parametrize(
    "rows, exc, text",
    [
        pytest.param("ab", TypeError, None, id="str"),
        pytest.param((r for r in []), TypeError, "'generator' object is not an instance of 'Sequence'", id="generator"),
        pytest.param(None, TypeError, "'None' is not an instance of 'Sequence'", id="none"),
        pytest.param([["a", "b", 1, 1, 0.0, 0.0, 0.0]], TypeError, "'list' object is not an instance of 'tuple'",
                     id="list-row"),
        pytest.param([("a", "b", 1, 1, 0.0, 0.0)], ValueError, "expected tuple of length 7, but got tuple of length 6",
                     id="short"),
        pytest.param([(1, "b", 1, 1, 0.0, 0.0, 0.0)], TypeError, "'int' object is not an instance of 'str'",
                     id="axis-int"),
        pytest.param([("a", "b", -1, 1, 0.0, 0.0, 0.0)], OverflowError, None, id="negative-count"),
        pytest.param([("a", "b", 1, 1, "x", 0.0, 0.0)], TypeError, None, id="metric-str"),
    ],
)
def test_slices_batch_errors(rows, exc, text):
    with pytest.raises(exc) as e:
        core.slices_batch_panoptic(rows)
    if text is not None:
        assert str(e.value) == text
    assert e.value.__notes__ == ["while processing 'rows'"]

"""Sliced optimal LRP: one matching pass, the overall report equal to the
un-partitioned LRP and every slice equal to the LRP of its images alone."""

import math
import warnings

import pytest

import tolmark._core as core
from eval_sets import make_set, to_bytes

pa = pytest.importorskip("pyarrow")

GRID = [i / 20.0 for i in range(21)]
HEADLINE = {"olrp": "olrp", "olrp_loc": "loc", "olrp_fp": "fp", "olrp_fn": "fn"}

# kind -> (partitioned function, un-partitioned function, kernel argument, data set kind)
KINDS = {
    "bbox": (core.evaluate_bbox_partitioned_lrp, core.optimal_lrp_bbox, (), "bbox"),
    "segm": (core.evaluate_segm_partitioned_lrp, core.optimal_lrp_segm, (), "segm"),
    "boundary": (core.evaluate_boundary_partitioned_lrp, core.optimal_lrp_boundary, (0.02,), "segm"),
    "keypoints": (core.evaluate_keypoints_partitioned_lrp, core.optimal_lrp_keypoints, ({},), "keypoints"),
}


def run(kind, gt_b, dt_b, manifest, tp=0.5, grid=GRID, parity="strict", **kw):
    fn, _, extra, _ = KINDS[kind]
    return fn(gt_b, dt_b, parity, tp, grid, 100, True, *extra, manifest, **kw)


def one_shot(kind, gt, dets, parity="strict"):
    _, fn, extra, _ = KINDS[kind]
    return fn(to_bytes(gt), to_bytes(dets), parity, 0.5, GRID, 100, True, *extra)


def restrict(gt, dets, img_ids):
    keep = set(img_ids)
    sub = dict(gt)
    sub["images"] = [im for im in gt["images"] if im["id"] in keep]
    sub["annotations"] = [a for a in gt["annotations"] if a["image_id"] in keep]
    return sub, [d for d in dets if d["image_id"] in keep]


def manifest_for(gt):
    """`camera` on every image but the last three (left unassigned), `time`
    beside it, one key the dataset lacks."""
    ids = [im["id"] for im in gt["images"]]
    rows = [{"key": i, "camera": ["front", "rear", "side"][j % 3], "time": "day" if j % 2 else "night"}
            for j, i in enumerate(ids[:-3])]
    rows.append({"key": 999999, "camera": "front", "time": "day"})
    return {"manifest_version": "1", "key_kind": "image_id", "rows": rows}, ids


def slice_images(manifest, ids, axis, value):
    by = {r["key"]: r for r in manifest["rows"] if r["key"] in set(ids)}
    if value == "__unassigned__":
        return [i for i in ids if i not in by]
    axes, values = axis.split("::"), value.split("::")
    return [i for i in ids if i in by and all(by[i][a] == v for a, v in zip(axes, values))]


@pytest.mark.parametrize("parity", ["strict", "corrected"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_overall_and_every_slice_equal_the_one_shot_lrp(kind, parity):
    gt, dets = make_set(seed=7, n_images=30, kind=KINDS[kind][3])
    if parity == "corrected":
        # A detection on an image the ground truth lacks counts only overall
        # (strict parity refuses it, as the reference's loadRes does).
        dets = dets + [dict(dets[0], image_id=424242)]
    manifest, ids = manifest_for(gt)
    with pytest.warns(UserWarning):
        p = run(kind, to_bytes(gt), to_bytes(dets), manifest, parity=parity, cross_axes=[["camera", "time"]])
    assert p.overall == one_shot(kind, gt, dets, parity)
    assert p.overall["config"]["kernel"] == kind
    assert p.overall_n_images == len(ids)
    assert p.overall_n_detections == len(dets)
    t = pa.record_batch(p.slices_capsule())
    assert t.num_rows == p.n_slices
    # 3 cameras, 2 times, 6 crossed cells, each axis with its unassigned row.
    assert p.n_slices >= 3 + 2 + 6 + 1
    seen_unassigned = False
    for row in t.to_pylist():
        imgs = slice_images(manifest, ids, row["axis"], row["value"])
        seen_unassigned |= row["value"] == "__unassigned__"
        sub_gt, sub_dt = restrict(gt, dets, imgs)
        assert row["n_images"] == len(imgs), row
        assert row["n_detections"] == len(sub_dt), row
        want = one_shot(kind, sub_gt, sub_dt, parity)
        assert {c: row[c] for c in HEADLINE} == {c: want[k] for c, k in HEADLINE.items()}, row
    assert seen_unassigned
    assert repr(p) == (f"PartitionedLrpReport(overall_n_images={len(ids)}, "
                       f"overall_n_detections={len(dets)}, n_slices={p.n_slices})")


def test_slices_table_schema_and_plain_values():
    gt, dets = make_set(seed=3, n_images=12)
    ids = [im["id"] for im in gt["images"]]
    with_dets = {d["image_id"] for d in dets}
    bare = [i for i in ids if i not in with_dets]
    rows = [{"key": i, "group": "bare" if i in bare else "busy"} for i in ids]
    # An image without annotations or detections of its own.
    gt["images"].append({"id": 5000, "width": 10, "height": 10, "file_name": "x.jpg"})
    rows.append({"key": 5000, "group": "empty"})
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": rows}
    p = core.evaluate_bbox_partitioned_lrp(to_bytes(gt), to_bytes(dets), "corrected", 0.5, GRID, 100, True, manifest)
    t = pa.record_batch(p.slices_capsule())
    assert t.schema == pa.schema([("axis", pa.utf8(), False), ("value", pa.utf8(), False),
                                  ("n_images", pa.uint64(), False), ("n_detections", pa.uint64(), False),
                                  ("olrp", pa.float64(), False), ("olrp_loc", pa.float64(), False),
                                  ("olrp_fp", pa.float64(), False), ("olrp_fn", pa.float64(), False)])
    assert t.schema.metadata == {b"tolmark.schema_version": b"1", b"tolmark.table": b"slices",
                                 b"tolmark.paradigm": b"instance", b"tolmark.metric": b"lrp"}
    assert all(t.column(i).null_count == 0 for i in range(t.num_columns))
    by = {r["value"]: r for r in t.to_pylist()}
    assert by["empty"] == {"axis": "group", "value": "empty", "n_images": 1, "n_detections": 0,
                           "olrp": 0.0, "olrp_loc": 0.0, "olrp_fp": 0.0, "olrp_fn": 0.0}
    assert p.overall_n_images == len(ids) + 1
    # A new table and a new dict per call, each free to change.
    first = p.overall
    first["olrp"] = -1.0
    assert p.overall["olrp"] != -1.0 and p.overall is not p.overall
    assert pa.record_batch(p.slices_capsule()).equals(t)


def test_cross_axes_none_and_empty_are_the_same_partition():
    gt, dets = make_set(seed=5, n_images=10)
    manifest, _ = manifest_for(gt)
    g, d = to_bytes(gt), to_bytes(dets)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = pa.record_batch(run("bbox", g, d, manifest).slices_capsule())
        b = pa.record_batch(run("bbox", g, d, manifest, cross_axes=None).slices_capsule())
        c = pa.record_batch(run("bbox", g, d, manifest, cross_axes=[]).slices_capsule())
    assert a.equals(b) and a.equals(c)


def test_missing_key_warning_as_error_stops_the_call():
    gt, dets = make_set(seed=5, n_images=6)
    manifest, _ = manifest_for(gt)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            run("bbox", to_bytes(gt), to_bytes(dets), manifest)


def _bad_gt():
    gt, _ = make_set(seed=1, n_images=3)
    gt["annotations"][0]["category_id"] = 77
    return to_bytes(gt)


GT, DETS = (to_bytes(x) for x in make_set(seed=1, n_images=4))
OK_MANIFEST = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 100, "a": "x"}]}


@pytest.mark.parametrize(
    "call,exc,text",
    [
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(bytearray(GT), DETS, "strict", 0.5, GRID, 100,
                                                                True, OK_MANIFEST),
                     TypeError, "gt_bytes", id="bytearray-gt"),
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(GT.decode(), DETS, "strict", 0.5, GRID, 100,
                                                                True, OK_MANIFEST),
                     TypeError, "gt_bytes", id="str-gt"),
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(GT, DETS, "strict", 0.5, "0.5", 100, True,
                                                                OK_MANIFEST),
                     TypeError, "'tau_grid'", id="str-grid"),
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(GT, DETS, "strict", 0.5, GRID, -1, True,
                                                                OK_MANIFEST),
                     OverflowError, "max_dets_per_image", id="negative-cap"),
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(GT, DETS, "strict", 0.5, GRID, 100, True,
                                                                OK_MANIFEST, key_kind=None),
                     TypeError, "key_kind", id="key-kind-none"),
        pytest.param(lambda: core.evaluate_boundary_partitioned_lrp(GT, DETS, "nope", 0.5, [], 100, True,
                                                                    math.nan, {"bad": 1}),
                     core.InvalidConfigError, "dilation_ratio must be a positive finite float, got NaN",
                     id="dilation-first"),
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(GT, DETS, "nope", 0.5, GRID, 100, True,
                                                                OK_MANIFEST),
                     ValueError, 'parity_mode', id="parity"),
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(_bad_gt(), DETS, "strict", 0.5, GRID, 100, True,
                                                                OK_MANIFEST),
                     core.InvalidAnnotationError, "invalid config: InvalidAnnotationError: invalid annotation: annotation "
                     "id=1 references unknown category_id=77", id="bad-gt"),
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(GT, b"[{", "strict", 0.5, GRID, 100, True,
                                                                OK_MANIFEST),
                     ValueError, "invalid config: ValueError: json: ", id="bad-dt"),
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(GT, DETS, "strict", 0.5, [], 100, True,
                                                                dict(OK_MANIFEST, manifest_version="9")),
                     core.InvalidConfigError, "manifest resolution failed: ", id="manifest-before-grid"),
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(GT, DETS, "strict", 0.5, GRID, 100, True,
                                                                dict(OK_MANIFEST, key_kind="result")),
                     core.InvalidConfigError, "manifest resolution failed: ", id="result-keyed"),
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(GT, DETS, "strict", 0.5, [], 100, True,
                                                                OK_MANIFEST),
                     core.InvalidConfigError, "invalid config: lrp: tau_grid must contain at least one value",
                     id="empty-grid"),
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(GT, DETS, "strict", math.nan, GRID, 100, True,
                                                                OK_MANIFEST),
                     core.InvalidConfigError, "invalid config: lrp: tp_threshold must be finite; got NaN",
                     id="nan-tp"),
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(GT, DETS, "strict", 1.5, GRID, 100, True,
                                                                OK_MANIFEST),
                     core.InvalidConfigError, "invalid config: lrp: tp_threshold must lie in [0.0, 1.0]; got 1.5",
                     id="tp-range"),
        # Thresholds are refused before any work: the manifest is not read.
        pytest.param(lambda: core.evaluate_bbox_partitioned_lrp(_bad_gt(), DETS, "strict", -0.5, GRID, 100, True,
                                                                dict(OK_MANIFEST, manifest_version="9")),
                     core.InvalidConfigError, "invalid config: lrp: tp_threshold must lie in [0.0, 1.0]; got -0.5",
                     id="tp-before-manifest-and-parse"),
    ],
)
def test_failures(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    shown = str(e.value) + " ".join(getattr(e.value, "__notes__", []))
    assert text in shown
    if issubclass(exc, ValueError) and text.startswith(("invalid", "manifest", "dilation")):
        assert str(e.value).startswith(text)


@pytest.mark.parametrize("tp", [0.0, 1.0])
def test_threshold_bounds_are_accepted(tp):
    p = core.evaluate_bbox_partitioned_lrp(GT, DETS, "strict", tp, GRID, 100, True, OK_MANIFEST)
    assert p.overall["config"]["tp_threshold"] == tp


def test_registered_in_order():
    names = core.__all__
    fns = ["evaluate_keypoints_partitioned", "evaluate_bbox_partitioned_lrp", "evaluate_segm_partitioned_lrp",
           "evaluate_boundary_partitioned_lrp", "evaluate_keypoints_partitioned_lrp"]
    assert [names.index(n) for n in fns] == sorted(names.index(n) for n in fns)
    assert names.index("PartitionedLrpReport") == names.index("PartitionedSummary") + 1
    with pytest.raises(TypeError):
        core.PartitionedLrpReport()


def test_a_manifest_without_rows_gives_an_empty_table_with_the_full_schema():
    p = core.evaluate_bbox_partitioned_lrp(GT, DETS, "strict", 0.5, GRID, 100, True,
                                           {"manifest_version": "1", "key_kind": "image_id", "rows": []})
    t = pa.record_batch(p.slices_capsule())
    assert (p.n_slices, t.num_rows, t.num_columns, len(t.schema.metadata)) == (0, 0, 8, 4)
    assert p.overall == core.optimal_lrp_bbox(GT, DETS, "strict", 0.5, GRID, 100, True)

"""Sliced instance evaluation: one grid, summarized overall and per slice of a
manifest; each slice equals the reference evaluator restricted to the
slice's images."""

import contextlib
import copy
import io
import math
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import tolmark._core as core
from eval_sets import make_set, to_bytes

pa = pytest.importorskip("pyarrow")

LADDER = {"bbox": [1, 10, 100], "segm": [1, 10, 100], "keypoints": [20]}


def coco_stats(gt, dets, iou_type, img_ids, max_dets, rec_thrs=None):
    from pycocotools.coco import COCO
    from pycocotools.cocoeval import COCOeval

    with contextlib.redirect_stdout(io.StringIO()):
        cg = COCO()
        cg.dataset = copy.deepcopy(gt)
        cg.createIndex()
        cd = cg.loadRes(copy.deepcopy(dets))
        ev = COCOeval(cg, cd, iou_type)
        ev.params.maxDets = list(max_dets)
        ev.params.imgIds = sorted(img_ids)
        if rec_thrs is not None:
            ev.params.recThrs = np.array(rec_thrs)
        ev.evaluate()
        ev.accumulate()
        ev.summarize()
    return list(ev.stats)


def manifest_for(gt):
    """Two axes over most images (some left unassigned on `time`), one key the
    dataset lacks."""
    ids = [im["id"] for im in gt["images"]]
    rows = []
    for j, i in enumerate(ids):
        r = {"key": i, "camera": "front" if j % 3 else "rear"}
        if j % 4 != 1:
            r["time"] = "day" if j % 2 else "night"
        rows.append(r)
    # Rows must all carry the same axes: the ragged ones get the key only where
    # both axes are present.
    full = [r for r in rows if "time" in r]
    return {"manifest_version": "1", "key_kind": "image_id", "rows": full}, ids


def slice_images(manifest, ids, axis, value):
    by = {r["key"]: r for r in manifest["rows"]}
    if value == "__unassigned__":
        return [i for i in ids if i not in by]
    if axis.count("::"):
        axes, values = axis.split("::"), value.split("::")
        return [i for i in ids if i in by and all(by[i][a] == v for a, v in zip(axes, values))]
    return [i for i in ids if i in by and by[i][axis] == value]


def call(kind, gt_b, dt_b, manifest, **kw):
    cap = 20 if kind == "keypoints" else 100
    if kind == "keypoints":
        return core.evaluate_keypoints_partitioned(gt_b, dt_b, "strict", cap, True, {}, manifest, **kw)
    fn = core.evaluate_bbox_partitioned if kind == "bbox" else core.evaluate_segm_partitioned
    return fn(gt_b, dt_b, "strict", cap, True, manifest, **kw)


@pytest.mark.parametrize("kind", ["bbox", "segm", "keypoints"])
def test_every_slice_equals_the_reference_on_its_images(kind):
    gt, dets = make_set(seed=2, kind=kind)
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    manifest, ids = manifest_for(gt)
    p = call(kind, gt_b, dt_b, manifest, cross_axes=[["camera", "time"]], num_threads=3)
    assert p.overall.stats == coco_stats(gt, dets, kind, ids, LADDER[kind])
    t = pa.record_batch(p.slices_capsule())
    assert t.num_rows == p.n_slices > 4
    assert t.schema.metadata == {b"tolmark.schema_version": b"1", b"tolmark.table": b"slices",
                                 b"tolmark.paradigm": b"instance", b"tolmark.metric": b"ap"}
    stat_cols = t.schema.names[4:]
    n_stats = 10 if kind == "keypoints" else 12
    for row in t.to_pylist():
        imgs = slice_images(manifest, ids, row["axis"], row["value"])
        assert row["n_images"] == len(imgs), row
        got = [row[c] for c in stat_cols]
        if imgs:
            assert got[:n_stats] == coco_stats(gt, dets, kind, imgs, LADDER[kind]), row
        else:
            assert got[:n_stats] == [-1.0] * n_stats
        assert all(math.isnan(v) for v in got[n_stats:])
        # Only the detections the cells keep (at most the cap per image) count.
        assert row["n_detections"] <= sum(1 for d in dets if d["image_id"] in set(imgs))
    assert repr(p) == (f"PartitionedSummary(overall_n_images={len(ids)}, "
                       f"overall_n_detections={p.overall_n_detections}, n_slices={p.n_slices})")


def test_overall_is_the_unpartitioned_summary_for_every_manifest_form(tmp_path):
    gt, dets = make_set(seed=4)
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    manifest, ids = manifest_for(gt)
    want = core.evaluate_bbox_summary(gt_b, dt_b, "corrected", [1, 10, 100], True).stats
    path = tmp_path / "m.json"
    path.write_bytes(to_bytes(manifest))
    table = pa.Table.from_pylist(manifest["rows"])
    forms = [manifest, str(path), path, table, table.to_batches()[0],
             pa.RecordBatchReader.from_batches(table.schema, table.to_batches())]
    tables = []
    for m in forms:
        p = core.evaluate_bbox_partitioned(gt_b, dt_b, "corrected", 100, True, m)
        assert p.overall.stats == want
        tables.append(pa.record_batch(p.slices_capsule()))
    assert all(t.equals(tables[0]) for t in tables)
    # The boundary kernel's overall too.
    segm_gt, segm_dets = make_set(seed=4, kind="segm")
    p = core.evaluate_boundary_partitioned(to_bytes(segm_gt), to_bytes(segm_dets), "corrected", 100, True, 0.02,
                                           manifest_for(segm_gt)[0])
    assert p.overall.stats == core.evaluate_boundary_summary(to_bytes(segm_gt), to_bytes(segm_dets), "corrected",
                                                             [1, 10, 100], True, 0.02).stats


def test_recall_thresholds_reach_the_slices():
    gt, dets = make_set(seed=1)
    manifest, ids = manifest_for(gt)
    rec = [0.0, 0.25, 0.5, 0.75, 1.0]
    p = core.evaluate_bbox_partitioned(to_bytes(gt), to_bytes(dets), "strict", 100, True, manifest,
                                       recall_thresholds=rec)
    assert p.overall.stats == coco_stats(gt, dets, "bbox", ids, [1, 10, 100], rec)
    row = pa.record_batch(p.slices_capsule()).to_pylist()[0]
    imgs = slice_images(manifest, ids, row["axis"], row["value"])
    assert [row[c] for c in list(row)[4:]] == coco_stats(gt, dets, "bbox", imgs, [1, 10, 100], rec)


def test_missing_keys_warn_and_can_be_errors():
    gt, dets = make_set(seed=0)
    manifest, ids = manifest_for(gt)
    manifest["rows"] += [{"key": 77777, "camera": "x", "time": "y"}, {"key": 88888, "camera": "x", "time": "y"}]
    with pytest.warns(UserWarning) as rec:
        core.evaluate_bbox_partitioned(to_bytes(gt), to_bytes(dets), "strict", 100, True, manifest)
    texts = [str(w.message) for w in rec if "manifest key" in str(w.message)]
    # One warning for the call, naming both keys.
    assert texts == ["2 manifest keys are not present in the dataset; skipping them (77777, 88888)"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^2 manifest keys .*77777"):
            core.evaluate_bbox_partitioned(to_bytes(gt), to_bytes(dets), "strict", 100, True, manifest)


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        pytest.param({"cross_axes": "camera"}, TypeError, "str", id="cross-str"),
        pytest.param({"cross_axes": ["camera", "time"]}, TypeError, "str", id="flat"),
        pytest.param({"cross_axes": [[1, 2]]}, TypeError, "str", id="cross-ints"),
        pytest.param({"cross_axes": [["camera", "nope"]]}, ValueError, "^manifest resolution failed: ",
                     id="cross-unknown-axis"),
        pytest.param({"key_kind": "result", "manifest": "arrow"}, ValueError,
                     "^manifest resolution failed: invalid config: .*tolmark aggregate", id="result-keys"),
        pytest.param({"manifest": b"{}"}, TypeError, "^manifest= must be one of", id="bytes-manifest"),
    ],
)
def test_argument_and_manifest_errors(kw, exc, text):
    gt, dets = make_set(seed=0)
    manifest, _ = manifest_for(gt)
    m = kw.pop("manifest", manifest)
    if m == "arrow":
        m = pa.Table.from_pylist([{"key": "r1", "camera": "a"}])
    with pytest.raises(exc, match=text):
        core.evaluate_bbox_partitioned(to_bytes(gt), to_bytes(dets), "strict", 100, True, m, **kw)


def test_boundary_ratio_checked_after_arguments():
    gt, dets = make_set(seed=0, kind="segm")
    m, _ = manifest_for(gt)
    with pytest.raises(ValueError, match="dilation_ratio must be a positive finite float"):
        core.evaluate_boundary_partitioned(to_bytes(gt), to_bytes(dets), "strict", 100, True, 0.0, m)
    with pytest.raises(TypeError):
        core.evaluate_boundary_partitioned(to_bytes(gt), to_bytes(dets), "strict", 100, True, 0.0, m,
                                           cast_inputs="no")


MANIFEST_MEMORY_SCRIPT = textwrap.dedent(
    """
    import json, os, resource, sys, warnings
    import tolmark._core as core
    form, path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    gt_b = json.dumps({"images": [{"id": i, "width": 10, "height": 10} for i in range(0, n, 1000)],
                       "annotations": [], "categories": [{"id": 1, "name": "a"}]}).encode()
    if form == "file":
        m = path
    else:
        import pyarrow as pa
        m = pa.table({"key": pa.array(range(n), pa.int64()), "half": ["ab"[i % 2] for i in range(n)],
                      "third": [f"t{i % 3}" for i in range(n)]})
    with open("/proc/self/statm") as f:
        before = int(f.read().split()[1]) * resource.getpagesize()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak from here on
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = core.evaluate_bbox_partitioned(gt_b, b"[]", "corrected", 100, True, m, num_threads=1)
    with open("/proc/self/status") as f:
        peak = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) * 1024
    # Images 0, 1000, ...: all on "a" of "half", on every value of "third".
    assert (r.n_slices, r.overall_n_images) == (6, n // 1000)
    print(peak - before)
    """
)


@pytest.mark.parametrize("form", ["file", "arrow"])
def test_a_big_manifest_costs_a_few_times_its_text(tmp_path, form):
    # 400,000 rows (18 MB of JSON), 400 of them images of the dataset: the
    # call holds the text and the ids and value indices its check keeps of
    # the rows (16 bytes a row), then those and the 399,600 missing keys;
    # about 3 times the text at its peak here (1.4 times for 2,000,000 rows),
    # where rows of generic values had taken 8 times.
    n = 400_000
    path = tmp_path / "manifest.json"
    rows = ",".join(f'{{"key": {i}, "half": "{"ab"[i % 2]}", "third": "t{i % 3}"}}' for i in range(n))
    path.write_text('{"manifest_version": "1", "key_kind": "image_id", "rows": [' + rows + "]}")
    out = subprocess.run([sys.executable, "-P", "-c", MANIFEST_MEMORY_SCRIPT, form, str(path), str(n)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    growth = int(out.stdout.strip().splitlines()[-1])
    assert growth < 4.5 * path.stat().st_size, growth / path.stat().st_size

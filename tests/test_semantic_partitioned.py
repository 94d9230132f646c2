"""Sliced semantic evaluation, the semantic Arrow tables, the memory bound of
a large sliced run and the interpreter lock around decoding and counting."""

import json
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pyarrow as pa
import pytest

from tolmark import _core
from semantic_sets import png_bytes, random_maps, reference_counts

FOLDS = ["a", "b", "c"]


def manifest_for(ids):
    rows = [{"key": i, "fold": FOLDS[j % 3], "light": "day" if j % 2 else "night"}
            for j, i in enumerate(ids) if j % 5 != 4]
    rows.append({"key": 10**6, "fold": "a", "light": "day"})  # names no image
    return {"manifest_version": "1", "key_kind": "image_id", "rows": rows}


def slice_ids(manifest, ids, axis, value):
    by = {r["key"]: r for r in manifest["rows"]}
    if value == "__unassigned__":
        return [i for i in ids if i not in by]
    axes, values = axis.split("::"), value.split("::")
    return [i for i in ids if i in by and all(by[i][a] == v for a, v in zip(axes, values))]


def headline(s):
    return (s.miou, s.fwiou, s.pixel_accuracy, s.mean_accuracy)


@pytest.mark.parametrize("threads", [None, 3])
@pytest.mark.parametrize("parity", ["strict", "corrected"])
def test_overall_and_every_slice_equal_one_shot(threads, parity):
    rng = np.random.default_rng(31)
    ids = list(range(-4, 36))
    gt, dt = random_maps(rng, ids, 9, shape=(15, 13), extra=2, dt_extra=0 if parity == "corrected" else None)
    gt[0] = gt[0].astype(np.uint16)
    dt[1] = dt[1].astype(np.uint32)
    dt[999] = np.zeros((2, 2), np.uint8)
    kw = dict(ignore_label=1, label_remap={2: 5, 5: 2}, class_grouping=[("g", [0, 2, 4])])
    manifest = manifest_for(ids)
    with pytest.warns(UserWarning, match="1000000"):
        rep = _core.evaluate_semantic_partitioned(gt, dt, 9, parity, manifest, cross_axes=[["fold", "light"]],
                                                  num_threads=threads, **kw)
    one = _core.evaluate_semantic_from_arrays(gt, dt, 9, parity, **kw)
    assert rep.overall.confusion_matrix.counts().tolist() == one.confusion_matrix.counts().tolist()
    assert headline(rep.overall) == headline(one)
    assert rep.overall.per_group()["g"].miou == one.per_group()["g"].miou
    assert rep.overall is not rep.overall
    assert (rep.overall_n_images, rep.overall_n_detections) == (len(ids), 0)
    table = pa.record_batch(rep.slices_capsule())
    assert rep.n_slices == table.num_rows > 6
    assert repr(rep) == f"PartitionedSemanticReport(overall_n_images={len(ids)}, n_slices={rep.n_slices})"
    for row in table.to_pylist():
        members = slice_ids(manifest, ids, row["axis"], row["value"])
        assert row["n_images"] == len(members) and row["n_detections"] == 0
        if not members:
            assert (row["miou"], row["fwiou"], row["pixel_accuracy"], row["mean_accuracy"]) == (0.0,) * 4
            continue
        part = _core.evaluate_semantic_from_arrays({i: gt[i] for i in members}, dt, 9, parity, **kw)
        assert (row["miou"], row["fwiou"], row["pixel_accuracy"], row["mean_accuracy"]) == headline(part)


@pytest.mark.parametrize("threads", [None, 2])
def test_slices_past_the_matrix_batch(threads):
    """1,000 classes: 8 MB a matrix, so a batch holds 8 images' matrices and
    20 images take three batches."""
    rng = np.random.default_rng(13)
    ids = list(range(20))
    gt, dt = random_maps(rng, ids, 1000, shape=(24, 24), dtype=np.uint16)
    manifest = {"manifest_version": "1", "key_kind": "image_id",
                "rows": [{"key": i, "fold": "odd" if i % 2 else "even"} for i in ids]}
    rep = _core.evaluate_semantic_partitioned(gt, dt, 1000, "corrected", manifest, num_threads=threads)
    assert headline(rep.overall) == headline(_core.evaluate_semantic_from_arrays(gt, dt, 1000, "corrected"))
    rows = pa.record_batch(rep.slices_capsule()).to_pylist()
    assert [r["value"] for r in rows if r["n_images"]] == ["even", "odd"]
    for row in rows:
        if row["value"] == "__unassigned__":
            continue
        members = [i for i in ids if (i % 2 == 1) == (row["value"] == "odd")]
        part = _core.evaluate_semantic_from_arrays({i: gt[i] for i in members}, dt, 1000, "corrected")
        assert (row["miou"], row["fwiou"], row["pixel_accuracy"], row["mean_accuracy"]) == headline(part)


def test_empty_slice_row_is_zero():
    gt = {1: np.zeros((2, 2), np.uint8), 2: np.ones((2, 2), np.uint8)}
    manifest = {"manifest_version": "1", "key_kind": "image_id",
                "rows": [{"key": 1, "fold": "x"}, {"key": 2, "fold": "x"}]}
    rep = _core.evaluate_semantic_partitioned(gt, gt, 3, "strict", manifest)
    rows = pa.record_batch(rep.slices_capsule()).to_pylist()
    unassigned = [r for r in rows if r["value"] == "__unassigned__"]
    assert unassigned and unassigned[0]["n_images"] == 0 and unassigned[0]["miou"] == 0.0
    assert [r["n_images"] for r in rows if r["value"] == "x"] == [2]


def test_partitioned_errors_in_order():
    ok = {1: np.zeros((2, 2), np.uint8)}
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "fold": "x"}]}
    call = _core.evaluate_semantic_partitioned
    with pytest.raises(ValueError, match=r"^semantic evaluator requires n_classes >= 1$"):
        call(ok, ok, 0, "bad", manifest)
    with pytest.raises(ValueError, match=r"^missing prediction for image_id=1$"):
        call(ok, {}, 3, "strict", "not a manifest")
    with pytest.raises(ValueError, match=r"^semantic dataset is empty: no images to evaluate$"):
        call({}, ok, 3, "strict", manifest)
    with pytest.raises(ValueError, match=r"^manifest resolution failed: "):
        call(ok, ok, 3, "strict", {"manifest_version": "1", "key_kind": "result", "rows": []}, key_kind="result")
    # The manifest is checked before the shapes.
    with pytest.raises(ValueError, match=r"^manifest resolution failed: "):
        call(ok, {1: np.zeros((3, 3), np.uint8)}, 3, "strict",
             {"manifest_version": "1", "key_kind": "result", "rows": []}, key_kind="result")
    with pytest.raises(ValueError, match=r"^semantic shape mismatch on image_id=1"):
        call(ok, {1: np.zeros((3, 3), np.uint8)}, 3, "strict", manifest)
    with pytest.raises(TypeError):
        call(ok, ok, 3, "strict", manifest, key_kind=None)


# ---------------------------------------------------------------------------
# Arrow tables

SLICE_FIELDS = [("axis", pa.utf8()), ("value", pa.utf8()), ("n_images", pa.uint64()), ("n_detections", pa.uint64()),
                ("miou", pa.float64()), ("fwiou", pa.float64()), ("pixel_accuracy", pa.float64()),
                ("mean_accuracy", pa.float64())]
SLICE_METADATA = {b"tolmark.schema_version": b"1", b"tolmark.table": b"slices", b"tolmark.paradigm": b"semantic",
                  b"tolmark.metric": b"miou"}
PER_CLASS_FIELDS = [("category_id", pa.int64()), ("iou", pa.float64()), ("accuracy", pa.float64()),
                    ("precision", pa.float64()), ("n_gt_pixels", pa.uint64()), ("n_dt_pixels", pa.uint64()),
                    ("tp_pixels", pa.uint64()), ("fp_pixels", pa.uint64()), ("fn_pixels", pa.uint64())]


def schema_of(fields, metadata=None):
    return pa.schema([pa.field(n, t, nullable=False) for n, t in fields], metadata=metadata)


def test_per_class_table():
    rng = np.random.default_rng(2)
    gt, dt = random_maps(rng, range(4), 6, shape=(9, 9))
    s = _core.evaluate_semantic_from_arrays(gt, dt, 7, "strict")
    t = pa.record_batch(_core.semantic_per_class_to_arrow_pycapsule(s))
    assert t.schema.equals(schema_of(PER_CLASS_FIELDS), check_metadata=True)
    assert t.schema.metadata is None
    cm = reference_counts([(gt[i], dt[i]) for i in range(4)], 7)
    rows = t.to_pylist()
    assert [r["category_id"] for r in rows] == list(range(7))
    for c, r in enumerate(rows):
        assert r["tp_pixels"] == cm[c, c]
        assert r["tp_pixels"] + r["fp_pixels"] == r["n_dt_pixels"] == cm[:, c].sum()
        assert r["tp_pixels"] + r["fn_pixels"] == r["n_gt_pixels"] == cm[c].sum()
    assert np.isnan(rows[6]["iou"])  # class 6 never occurs: NaN, not null
    with pytest.raises(TypeError) as e:
        _core.semantic_per_class_to_arrow_pycapsule(None)
    assert e.value.__notes__ == ["while processing 'summary'"]
    with pytest.raises(TypeError, match=r"'int' object is not an instance of 'SemanticSummary'"):
        _core.semantic_per_class_to_arrow_pycapsule(summary=3)


def test_slices_tables_share_one_schema():
    gt = {1: np.zeros((2, 2), np.uint8)}
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "fold": "x"}]}
    rep = _core.evaluate_semantic_partitioned(gt, gt, 3, "strict", manifest)
    a, b = rep.slices_capsule(), rep.slices_capsule()
    assert a is not b
    from_report = pa.record_batch(a)
    assert from_report.schema.equals(schema_of(SLICE_FIELDS, SLICE_METADATA), check_metadata=True)
    assert pa.record_batch(b).to_pylist() == from_report.to_pylist()
    rows = (("x", "y", True, 5, 1, float("nan"), 0.5, -1.0), ("x", "y", 0, 0, 0.0, 0.0, 0.0, 0.0))
    made = pa.record_batch(_core.slices_batch_semantic(rows))
    assert made.schema.equals(from_report.schema, check_metadata=True)
    got = made.to_pylist()
    assert got[0]["n_images"] == 1 and got[0]["n_detections"] == 5 and got[0]["miou"] == 1.0
    assert np.isnan(got[0]["fwiou"]) and len(got) == 2
    empty = pa.record_batch(_core.slices_batch_semantic(()))
    assert empty.num_rows == 0 and empty.schema.equals(from_report.schema, check_metadata=True)


@pytest.mark.parametrize(
    "rows, exc, text",
    [
        pytest.param("ab", TypeError, None, id="str"),
        pytest.param((r for r in []), TypeError, "'generator' object is not an instance of 'Sequence'", id="generator"),
        pytest.param([["a", "b", 0, 0, 0, 0, 0, 0]], TypeError, "'list' object is not an instance of 'tuple'",
                     id="list-row"),
        pytest.param([("a", "b", 0, 0, 0, 0, 0)], ValueError, "expected tuple of length 8, but got tuple of length 7",
                     id="short"),
        pytest.param([("a", 1, 0, 0, 0, 0, 0, 0)], TypeError, "'int' object is not an instance of 'str'", id="value"),
        pytest.param([("a", "b", -1, 0, 0, 0, 0, 0)], OverflowError, None, id="negative"),
        pytest.param([("a", "b", 0, 0, "x", 0, 0, 0)], TypeError, None, id="metric"),
        pytest.param(None, TypeError, "'None' is not an instance of 'Sequence'", id="none"),
    ],
)
def test_slices_batch_refusals(rows, exc, text):
    with pytest.raises(exc) as e:
        _core.slices_batch_semantic(rows)
    if text:
        assert str(e.value) == text
    assert e.value.__notes__ == ["while processing 'rows'"]


# ---------------------------------------------------------------------------
# Memory and the interpreter lock

MEMORY_SCRIPT = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    from tolmark import _core

    n, images, slices = 150, 2000, 10
    rng = np.random.default_rng(0)
    # Eight distinct map pairs shared by all images: the dicts hold 8 MB, the
    # evaluation sees 2,000 maps of 512 x 512.
    gts = [rng.integers(0, n, size=(512, 512), dtype=np.uint8) for _ in range(8)]
    dts = []
    for g in gts:
        d = g.copy()
        flip = rng.random(g.shape) < 0.2
        d[flip] = rng.integers(0, n, size=int(flip.sum()), dtype=np.uint8)
        dts.append(d)
    gt = {i: gts[i % 8] for i in range(images)}
    dt = {i: dts[i % 8] for i in range(images)}
    manifest = {"manifest_version": "1", "key_kind": "image_id",
                "rows": [{"key": i, "fold": str(i % slices)} for i in range(images)]}
    # Resident now, against the process's peak after the call.
    with open("/proc/self/statm") as f:
        before = int(f.read().split()[1]) * resource.getpagesize() // 1024
    rep = _core.evaluate_semantic_partitioned(gt, dt, n, "strict", manifest, num_threads=int(sys.argv[1]))
    # VmHWM belongs to this image alone; ru_maxrss would carry the forking
    # parent's resident size across exec (pytest's own 500 MB in a full run).
    with open("/proc/self/status") as f:
        peak = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    def cm(g, d):
        return np.bincount(n * g.astype(np.int64).ravel() + d.ravel(), minlength=n * n).reshape(n, n)
    expected = sum(cm(g, d) for g, d in zip(gts, dts)) * (images // 8)
    assert (rep.overall.confusion_matrix.counts() == expected).all()
    rows = rep.slices_capsule()
    print((peak - before) // 1024)
    """
)


@pytest.mark.parametrize("threads", [0, 4])
def test_sliced_memory_stays_bounded(threads, capsys):
    out = subprocess.run([sys.executable, "-P", "-c", MEMORY_SCRIPT, str(threads)], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr
    growth_mb = int(out.stdout.strip().splitlines()[-1])
    with capsys.disabled():
        print(f"\nsliced semantic, 2000 x 512x512 maps, 150 classes, 10 slices, num_threads={threads}: "
              f"peak RSS growth {growth_mb} MB")
    assert growth_mb < 200


def run_with_ticker(fn):
    """Ticks of a Python thread while `fn` runs; with the switch interval far
    above the call's length the thread only runs when the call releases the
    lock."""
    ticks = [0]
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            stop.wait(0.0002)

    old = sys.getswitchinterval()
    t = threading.Thread(target=tick)
    t.start()
    try:
        stop.wait(0.01)
        sys.setswitchinterval(30.0)
        before = ticks[0]
        fn()
        during = ticks[0] - before
    finally:
        sys.setswitchinterval(old)
        stop.set()
        t.join()
    return during


def test_lock_released_around_counting_and_decoding(tmp_path):
    rng = np.random.default_rng(0)
    gt, dt = random_maps(rng, range(64), 150, shape=(512, 512))
    assert run_with_ticker(lambda: _core.evaluate_semantic_from_arrays(gt, dt, 150, "strict")) > 0
    gp, dp = {}, {}
    for i in range(24):
        for tag, m, paths in (("g", gt[i], gp), ("d", dt[i], dp)):
            p = tmp_path / f"{tag}{i}.png"
            p.write_bytes(png_bytes(m))
            paths[i] = str(p)
    assert run_with_ticker(lambda: _core.evaluate_semantic_from_pngs(gp, dp, 150, "strict")) > 0
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": i, "f": "x"} for i in range(64)]}
    assert run_with_ticker(lambda: _core.evaluate_semantic_partitioned(gt, dt, 150, "strict", manifest)) > 0
    assert run_with_ticker(lambda: _core.evaluate_semantic_to_partial(gt, dt, 150, "strict", 0)) > 0

"""The instance result tables as Arrow record batches, read by pyarrow and
compared with pycocotools run on the same inputs: per-class AP/AR with its
precision and recall slices, per-image counts and per-detection rows with
`evalImgs`, per-pair rows with `COCOeval.ious`."""

import json
import math

import numpy as np
import pytest

import eval_sets

pa = pytest.importorskip("pyarrow")
pytest.importorskip("pycocotools")
core = pytest.importorskip("tolmark._core")

META = lambda table: {b"tolmark.schema_version": b"1", b"tolmark.table": table.encode()}  # noqa: E731


def grid_of(gt, dets, kind="bbox", parity="strict", **kw):
    gt_b, dt_b = eval_sets.to_bytes(gt), eval_sets.to_bytes(dets)
    if kind == "bbox":
        return core.evaluate_bbox_grid(gt_b, dt_b, parity, 100, kw.pop("use_cats", True), **kw)
    if kind == "segm":
        return core.evaluate_segm_grid(gt_b, dt_b, parity, 100, kw.pop("use_cats", True), **kw)
    return core.evaluate_keypoints_grid(gt_b, dt_b, parity, 100, kw.pop("use_cats", True), {}, **kw)


def reference(gt, dets, kind="bbox"):
    ev, _ = eval_sets.run_pycocotools(gt, dets, kind)
    return ev


CASES = [
    pytest.param((0, "bbox"), id="bbox-seed0"),
    pytest.param((3, "bbox"), id="bbox-seed3"),
    pytest.param((1, "segm"), id="segm-seed1"),
]


@pytest.fixture(scope="module", params=CASES)
def evaluated(request):
    seed, kind = request.param
    gt, dets = eval_sets.make_set(seed=seed, n_images=30, kind=kind)
    return gt, dets, kind, grid_of(gt, dets, kind, retain_iou=True), reference(gt, dets, kind)


@pytest.fixture(scope="module")
def real_sample(request):
    from conftest import SHARED_DATA

    if SHARED_DATA is None:
        pytest.skip("shared sample data not present")
    base = SHARED_DATA / "coco-val2014-100"
    gt_path = next(base.glob("*instances*.json"))
    dt_path = next(base.glob("*bbox*results*.json"))
    gt, dets = json.loads(gt_path.read_text()), json.loads(dt_path.read_text())
    return gt, dets, "bbox", grid_of(gt, dets, "bbox", retain_iou=True), reference(gt, dets, "bbox")


def valid_mean(x):
    x = np.asarray(x).ravel()
    x = x[x > -1]
    return None if x.size == 0 else float(np.mean(x))


def close(a, b):
    if a is None or b is None:
        return a is None and b is None
    return math.isclose(a, b, rel_tol=0, abs_tol=1e-12)


def eval_cells(ev):
    """evalImgs at area "all", as {(image_id, category_id): record}."""
    n_a, n_i = len(ev.params.areaRng), len(ev.params.imgIds)
    out = {}
    for k in range(len(ev.params.catIds)):
        for i in range(n_i):
            e = ev.evalImgs[k * n_a * n_i + i]
            if e is not None:
                out[(e["image_id"], e["category_id"])] = e
    return out


# ---------------------------------------------------------------------------
# Per-class.

def check_per_class(gt, grid, ev):
    acc = grid.accumulate([1, 10, 100])
    rb = pa.record_batch(core.per_class_to_arrow_pycapsule(grid, acc, grid.dataset()))
    f64 = pa.float64()
    expected = pa.schema(
        [pa.field("category_id", pa.int64(), False), pa.field("category_name", pa.utf8(), False)]
        + [pa.field(n, f64, True) for n in ("ap", "ap50", "ap75", "ap_s", "ap_m", "ap_l",
                                            "ar_max_1", "ar_max_10", "ar_max_100")]
        + [pa.field("n_gt", pa.uint32(), False), pa.field("n_dt", pa.uint32(), False)],
        metadata=META("per_class"),
    )
    assert rb.schema.equals(expected, check_metadata=True)
    d = rb.to_pydict()
    cats = sorted(gt["categories"], key=lambda c: c["id"])
    assert d["category_id"] == [c["id"] for c in cats]
    assert d["category_name"] == [c["name"] for c in cats]
    p, r = ev.eval["precision"], ev.eval["recall"]
    t50, t75 = 0, 5
    cells = eval_cells(ev)
    for k, c in enumerate(cats):
        want = {
            "ap": valid_mean(p[:, :, k, 0, 2]), "ap50": valid_mean(p[t50, :, k, 0, 2]),
            "ap75": valid_mean(p[t75, :, k, 0, 2]), "ap_s": valid_mean(p[:, :, k, 1, 2]),
            "ap_m": valid_mean(p[:, :, k, 2, 2]), "ap_l": valid_mean(p[:, :, k, 3, 2]),
            "ar_max_1": valid_mean(r[:, k, 0, 0]), "ar_max_10": valid_mean(r[:, k, 0, 1]),
            "ar_max_100": valid_mean(r[:, k, 0, 2]),
        }
        for name, v in want.items():
            assert close(d[name][k], v), (c["id"], name, d[name][k], v)
        mine = [e for (img, cat), e in cells.items() if cat == c["id"]]
        assert d["n_gt"][k] == sum(int((np.asarray(e["gtIgnore"]) == 0).sum()) for e in mine)
        assert d["n_dt"][k] == sum(len(e["dtIds"]) for e in mine)


def test_per_class_equals_pycocotools_slices(evaluated):
    gt, _, _, grid, ev = evaluated
    check_per_class(gt, grid, ev)


def test_per_class_real_sample(real_sample):
    gt, _, _, grid, ev = real_sample
    check_per_class(gt, grid, ev)


def test_per_class_ascending_ids_and_absent_categories():
    gt, dets = eval_sets.make_set(seed=4, n_images=12)
    gt["categories"] = list(reversed(gt["categories"])) + [{"id": 3, "name": "no ground truth"}]
    dets.append({"image_id": gt["images"][0]["id"], "category_id": 3, "bbox": [1, 1, 5, 5], "score": 0.3})
    grid = grid_of(gt, dets)
    d = pa.record_batch(core.per_class_to_arrow_pycapsule(grid, grid.accumulate([1, 10, 100]), grid.dataset()))
    d = d.to_pydict()
    assert d["category_id"] == [1, 2, 3, 5]
    k = d["category_id"].index(3)
    assert all(d[n][k] is None for n in ("ap", "ap50", "ap75", "ap_s", "ap_m", "ap_l",
                                         "ar_max_1", "ar_max_10", "ar_max_100"))
    assert (d["n_gt"][k], d["n_dt"][k]) == (0, 1)


def test_per_class_without_categories():
    gt, dets = eval_sets.make_set(seed=2, n_images=10)
    grid = grid_of(gt, dets, use_cats=False)
    d = pa.record_batch(core.per_class_to_arrow_pycapsule(grid, grid.accumulate([1, 10, 100]), grid.dataset()))
    assert d.num_rows == 1
    assert d.column("category_id").to_pylist() == [-1]
    assert d.column("category_name").to_pylist() == ["(all categories)"]


@pytest.mark.parametrize(
    "make,message",
    [
        pytest.param(lambda g: (g, g.accumulate([100]), g.dataset()),
                     "invalid config: max_dets missing required value 1", id="ladder-100"),
        pytest.param(lambda g: (g, g.accumulate([1, 10]), g.dataset()),
                     "invalid config: max_dets missing required value 100", id="ladder-1-10"),
    ],
)
def test_per_class_ladder_errors(make, message):
    gt, dets = eval_sets.make_set(seed=0, n_images=6)
    with pytest.raises(ValueError) as e:
        core.per_class_to_arrow_pycapsule(*make(grid_of(gt, dets)))
    assert str(e.value) == message and type(e.value) is core.InvalidConfigError


def test_per_class_keypoints_grid_refused():
    gt, dets = eval_sets.make_set(seed=0, n_images=6, kind="keypoints")
    grid = grid_of(gt, dets, "keypoints")
    with pytest.raises(ValueError) as e:
        core.per_class_to_arrow_pycapsule(grid, grid.accumulate([1, 10, 100]), grid.dataset())
    assert str(e.value) == ("dimension mismatch: per_class requires the COCO detection area grid "
                            "(4 buckets); got 3")


def test_per_class_threshold_lacking_half():
    gt, dets = eval_sets.make_set(seed=0, n_images=6)
    grid = grid_of(gt, dets, iou_thresholds=[0.55, 0.75])
    with pytest.raises(ValueError, match=r"^invalid config: iou_thresholds missing required value 0.5$"):
        core.per_class_to_arrow_pycapsule(grid, grid.accumulate([1, 10, 100]), grid.dataset())


@pytest.mark.parametrize("table", ["per_class", "per_image"])
def test_tables_refuse_another_dataset_of_the_same_shape(table):
    # The rows take their ids and names from the dataset: one with the
    # grid's shape but other names (or ids) would label every row with them.
    gt, dets = eval_sets.make_set(seed=0, n_images=6)
    grid = grid_of(gt, dets)
    acc = grid.accumulate([1, 10, 100])

    def export(ds):
        if table == "per_class":
            return pa.record_batch(core.per_class_to_arrow_pycapsule(grid, acc, ds))
        return pa.record_batch(core.per_image_to_arrow_pycapsule(grid, ds))

    renamed = dict(gt, categories=[dict(c, name="other " + c["name"]) for c in gt["categories"]])
    moved = dict(gt, categories=[dict(c, id=c["id"] + 100) for c in gt["categories"]],
                 annotations=[dict(a, category_id=a["category_id"] + 100) for a in gt["annotations"]])
    for doc in (renamed, moved):
        with pytest.raises(ValueError) as e:
            export(core.CocoDataset.from_json(json.dumps(doc).encode()))
        assert str(e.value) == (
            "invalid config: dataset is not the ground truth the grid was evaluated against (its dataset_hash "
            "differs from that of grid.dataset()); the table would label the grid's rows with another dataset's "
            "ids and names")
    # The same ground truth read again is the grid's own.
    assert export(core.CocoDataset.from_json(json.dumps(gt).encode())).equals(export(grid.dataset()))


@pytest.mark.parametrize(
    "args,exc,name",
    [
        pytest.param(lambda g: (None, g.accumulate([1, 10, 100]), g.dataset()), TypeError, "grid", id="grid"),
        pytest.param(lambda g: (g, g, g.dataset()), TypeError, "accum", id="accum"),
        pytest.param(lambda g: (g, g.accumulate([1, 10, 100]), b"{}"), TypeError, "dataset", id="dataset"),
    ],
)
def test_per_class_argument_types(args, exc, name):
    gt, dets = eval_sets.make_set(seed=0, n_images=4)
    with pytest.raises(exc) as e:
        core.per_class_to_arrow_pycapsule(*args(grid_of(gt, dets)))
    assert f"while processing '{name}'" in getattr(e.value, "__notes__", [])


# ---------------------------------------------------------------------------
# Per-image.

def test_per_image_equals_eval_imgs(evaluated):
    gt, _, _, grid, ev = evaluated
    rb = pa.record_batch(core.per_image_to_arrow_pycapsule(grid, grid.dataset()))
    names = ["n_gt", "n_dt", "tp_at_50", "fp_at_50", "fn_at_50", "tp_at_75", "fp_at_75", "fn_at_75", "tp_mean_iou"]
    expected = pa.schema([pa.field("image_id", pa.int64(), False)] + [pa.field(n, pa.uint32(), False) for n in names],
                         metadata=META("per_image"))
    assert rb.schema.equals(expected, check_metadata=True)
    img_ids = sorted(im["id"] for im in gt["images"])
    assert rb.column("image_id").to_pylist() == img_ids
    cells = eval_cells(ev)
    T = len(ev.params.iouThrs)
    rows = rb.to_pylist()
    for img, row in zip(img_ids, rows):
        mine = [e for (i, _), e in cells.items() if i == img]
        n_gt = sum(int((np.asarray(e["gtIgnore"]) == 0).sum()) for e in mine)
        tp = np.zeros(T, int)
        fp = np.zeros(T, int)
        for e in mine:
            m = np.asarray(e["dtMatches"]) > 0
            ig = np.asarray(e["dtIgnore"]).astype(bool)
            if m.size:
                tp += (m & ~ig).sum(axis=1)
                fp += (~m & ~ig).sum(axis=1)
        want = {"n_gt": n_gt, "n_dt": sum(len(e["dtIds"]) for e in mine),
                "tp_at_50": tp[0], "fp_at_50": fp[0], "fn_at_50": max(n_gt - tp[0], 0),
                "tp_at_75": tp[5], "fp_at_75": fp[5], "fn_at_75": max(n_gt - tp[5], 0),
                "tp_mean_iou": int(tp.sum()) // T}
        assert {k: row[k] for k in want} == {k: int(v) for k, v in want.items()}, img


@pytest.mark.parametrize(
    "thresholds,message",
    [
        pytest.param([0.5, 0.55, 0.6, 0.65, 0.7], "invalid config: iou_thresholds missing required value 0.75",
                     id="lacks-0.75"),
        pytest.param([0.55, 0.75], "invalid config: iou_thresholds missing required value 0.5", id="lacks-0.5"),
    ],
)
def test_per_image_threshold_errors(thresholds, message):
    gt, dets = eval_sets.make_set(seed=0, n_images=6)
    grid = grid_of(gt, dets, iou_thresholds=thresholds, retain_iou=True)
    with pytest.raises(ValueError) as e:
        core.per_image_to_arrow_pycapsule(grid, grid.dataset())
    assert str(e.value) == message
    if "0.75" in message:
        assert pa.record_batch(core.per_detection_to_arrow_pycapsule(grid)).num_rows > 0


def test_per_image_half_within_tolerance():
    gt, dets = eval_sets.make_set(seed=0, n_images=6)
    grid = grid_of(gt, dets, iou_thresholds=[0.5 + 1e-13, 0.75])
    assert pa.record_batch(core.per_image_to_arrow_pycapsule(grid, grid.dataset())).num_rows == 6


def test_per_image_keypoints_and_other_dataset():
    gt, dets = eval_sets.make_set(seed=0, n_images=6, kind="keypoints")
    with pytest.raises(ValueError) as e:
        grid = grid_of(gt, dets, "keypoints")
        core.per_image_to_arrow_pycapsule(grid, grid.dataset())
    assert str(e.value) == ("dimension mismatch: per_image requires the COCO detection area grid "
                            "(4 buckets); got 3")
    # Same image count, other ids: the rows would carry the other dataset's
    # ids, so it is refused; so is one of another shape. The same ground
    # truth read again is the grid's.
    gt, dets = eval_sets.make_set(seed=0, n_images=6)
    grid = grid_of(gt, dets)
    other = dict(gt, images=[dict(im, id=im["id"] + 1000) for im in gt["images"]], annotations=[])
    fewer = dict(other, images=other["images"][:5])
    for doc in (other, fewer):
        with pytest.raises(ValueError, match=r"^invalid config: dataset is not the ground truth the grid was "
                                             r"evaluated against \(its dataset_hash differs"):
            core.per_image_to_arrow_pycapsule(grid, core.CocoDataset.from_json(json.dumps(doc).encode()))
    own = pa.record_batch(core.per_image_to_arrow_pycapsule(grid, grid.dataset()))
    again = core.CocoDataset.from_json(json.dumps(gt).encode())
    assert pa.record_batch(core.per_image_to_arrow_pycapsule(grid, again)).equals(own)


def test_per_image_no_images():
    gt = {"images": [], "annotations": [], "categories": [{"id": 1, "name": "a"}]}
    grid = grid_of(gt, [])
    rb = pa.record_batch(core.per_image_to_arrow_pycapsule(grid, grid.dataset()))
    assert (rb.num_rows, rb.num_columns) == (0, 10)


# ---------------------------------------------------------------------------
# Per-detection.

def expected_detections(ev, dets_by_id):
    rows = []
    for (img, cat), e in eval_cells(ev).items():
        m = np.asarray(e["dtMatches"])
        ig = np.asarray(e["dtIgnore"]).astype(bool)
        ious = ev.ious.get((img, cat))
        for d, did in enumerate(e["dtIds"]):
            status = 2 if ig[0, d] else (0 if m[0, d] > 0 else 1)
            best = None
            if ious is not None and len(ious) and np.asarray(ious).shape[1] > 0:
                best = float(np.asarray(ious)[d, :].max())
            rows.append({
                "detection_id": did, "image_id": img, "category_id": cat, "score": e["dtScores"][d],
                "area": dets_by_id[did]["area"],
                "match_status_at_50": ["tp", "fp", "ignored"][status],
                "matched_gt_id_at_50": int(m[0, d]) if status == 0 else None,
                "best_iou": best,
            })
    return rows


def test_per_detection_equals_eval_imgs(evaluated):
    gt, dets, kind, grid, ev = evaluated
    rb = pa.record_batch(core.per_detection_to_arrow_pycapsule(grid))
    i64, f64 = pa.int64(), pa.float64()
    expected = pa.schema(
        [pa.field("detection_id", i64, False), pa.field("image_id", i64, False),
         pa.field("category_id", i64, False), pa.field("score", f64, False), pa.field("area", f64, False),
         pa.field("match_status_at_50", pa.dictionary(pa.int32(), pa.utf8()), False),
         pa.field("matched_gt_id_at_50", i64, True), pa.field("best_iou", f64, True)],
        metadata=META("per_detection"),
    )
    assert rb.schema.equals(expected, check_metadata=True)
    by_id = {d["id"]: d for d in ev.cocoDt.dataset["annotations"]}
    got = rb.to_pylist()
    want = expected_detections(ev, by_id)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert close(g.pop("best_iou"), w.pop("best_iou")), (g, w)
        if kind == "segm":
            # pycocotools' loadRes takes a result mask's area from its RLE, like dt_area="mask";
            # this grid used the default box area.
            g.pop("area"), w.pop("area")
        assert g == w


def test_per_detection_geometry():
    gt, dets = eval_sets.make_set(seed=0, n_images=8)
    grid = grid_of(gt, dets, retain_iou=True)
    plain = pa.record_batch(core.per_detection_to_arrow_pycapsule(grid))
    geo = pa.record_batch(core.per_detection_to_arrow_pycapsule(grid, True))
    assert (plain.num_columns, geo.num_columns) == (8, 9)
    assert geo.schema.field("bbox_xywh").type == pa.list_(pa.field("item", pa.float64(), False), 4)
    assert geo.drop_columns(["bbox_xywh"]).equals(plain)
    by_id = {i + 1: d["bbox"] for i, d in enumerate(dets)}
    for did, box in zip(geo.column("detection_id").to_pylist(), geo.column("bbox_xywh").to_pylist()):
        assert box == by_id[did]
    assert pa.record_batch(core.per_detection_to_arrow_pycapsule(grid, with_geometry=np.bool_(True))).num_columns == 9


def test_per_detection_imports_share_the_exported_buffers():
    # Two imports of one batch see every buffer (validity bitmaps, values,
    # dictionary keys, the boxes' items) at the same addresses: the export
    # hands out its own storage, never a copy.
    gt, dets = eval_sets.make_set(seed=0, n_images=8)
    batch = core.per_detection_to_arrow_pycapsule(grid_of(gt, dets, retain_iou=True), True)

    def addresses(rb):
        # An array's buffers() lists its children's too (the boxes' items).
        return [[b.address if b is not None else None for b in col.buffers()] for col in rb.columns]

    first, second = addresses(pa.record_batch(batch)), addresses(pa.record_batch(batch))
    assert first == second
    assert [len([b for b in c if b is not None]) for c in first] == [1, 1, 1, 1, 1, 1, 2, 2, 1]

I64_MAX = 2**63 - 1
ID_SCHEMES = [
    pytest.param(lambda n: [1 + i for i in range(n)], id="consecutive"),
    pytest.param(lambda n: [I64_MAX - 5 + i if i <= 5 else -2**63 + i - 6 for i in range(n)],
                 id="consecutive-wrapping-past-int64-max"),
    pytest.param(lambda n: [n - i for i in range(n)], id="dense-reversed"),
    pytest.param(lambda n: [3 * ((i * 7919) % n) + 11 for i in range(n)], id="dense-shuffled-with-gaps"),
    pytest.param(lambda n: [(i * 7919 % n) * 10**12 - 5 * 10**14 for i in range(n)], id="sparse"),
    # Result files of several workers, each numbered from 1, concatenated.
    pytest.param(lambda n: [1 + i % (n // 2) for i in range(n)], id="two-workers"),
    pytest.param(lambda n: [1 + i % (n // 3 + 1) for i in range(n)], id="three-workers"),
    # One id for all: rows of one cell share it too.
    pytest.param(lambda n: [7] * n, id="one-id"),
]


@pytest.mark.parametrize("parity", ["corrected", "strict"])
@pytest.mark.parametrize("scheme", ID_SCHEMES)
def test_per_detection_given_ids(scheme, parity):
    # The rows of a grid whose detections carry ids are those of the same
    # detections without ids (row i's id then being i + 1), with the given
    # id in corrected parity (strict numbers them 1..N as loadRes does, so
    # the rows are the same): each row keeps its own detection's area and
    # box, whether or not other detections carry the same id.
    gt, dets = eval_sets.make_set(seed=2, n_images=30)
    ids = scheme(len(dets))
    assert len(dets) > 200
    plain = pa.record_batch(core.per_detection_to_arrow_pycapsule(
        grid_of(gt, dets, parity=parity, retain_iou=True), True))
    given = [dict(d, id=i) for d, i in zip(dets, ids)]
    rb = pa.record_batch(core.per_detection_to_arrow_pycapsule(grid_of(gt, given, parity=parity, retain_iou=True),
                                                               True))
    want = plain.to_pylist()
    for row in want:
        own = dets[row["detection_id"] - 1]
        assert row["area"] == own["bbox"][2] * own["bbox"][3] and row["bbox_xywh"] == own["bbox"]
        if parity == "corrected":
            row["detection_id"] = ids[row["detection_id"] - 1]
    got = rb.to_pylist()
    assert len(got) == len(want) > 200
    assert got == want


@pytest.mark.parametrize("value", [pytest.param(1, id="int"), pytest.param(None, id="none"),
                                   pytest.param("yes", id="str")])
def test_per_detection_geometry_must_be_bool(value):
    gt, dets = eval_sets.make_set(seed=0, n_images=4)
    grid = grid_of(gt, dets, retain_iou=True)
    with pytest.raises(TypeError) as e:
        core.per_detection_to_arrow_pycapsule(grid, value)
    assert "while processing 'with_geometry'" in e.value.__notes__


@pytest.mark.parametrize("kw", [pytest.param({}, id="plain"), pytest.param({"retain_meta": True}, id="meta-only")])
def test_per_detection_needs_retained_detections(kw):
    gt, dets = eval_sets.make_set(seed=0, n_images=4)
    with pytest.raises(ValueError) as e:
        core.per_detection_to_arrow_pycapsule(grid_of(gt, dets, **kw))
    assert str(e.value) == ("per_detection table requires the grid to be built with retain_iou=true; rebuild via "
                            "`tables=('per_detection', ...)`")


def test_per_detection_empty_and_without_categories():
    gt = {"images": [{"id": 1, "width": 10, "height": 10}], "annotations": [], "categories": [{"id": 1, "name": "a"}]}
    rb = pa.record_batch(core.per_detection_to_arrow_pycapsule(grid_of(gt, [], retain_iou=True), True))
    assert (rb.num_rows, rb.num_columns) == (0, 9)
    assert rb.column("match_status_at_50").dictionary.to_pylist() == ["tp", "fp", "ignored"]
    gt, dets = eval_sets.make_set(seed=1, n_images=8)
    rb = pa.record_batch(core.per_detection_to_arrow_pycapsule(grid_of(gt, dets, retain_iou=True, use_cats=False)))
    assert set(rb.column("category_id").to_pylist()) == {-1}


def test_per_detection_keypoints_grid():
    gt, dets = eval_sets.make_set(seed=0, n_images=6, kind="keypoints")
    rb = pa.record_batch(core.per_detection_to_arrow_pycapsule(grid_of(gt, dets, "keypoints", retain_iou=True)))
    assert rb.num_rows > 0


# ---------------------------------------------------------------------------
# Per-pair.

def expected_pairs(ev, floor):
    gt_ids = {}
    for a in ev.cocoGt.dataset["annotations"]:
        gt_ids.setdefault((a["image_id"], a["category_id"]), []).append(a["id"])
    rows = []
    for cat in sorted(ev.params.catIds):
        for img in sorted(ev.params.imgIds):
            ious = ev.ious.get((img, cat))
            if ious is None or len(ious) == 0:
                continue
            ious = np.asarray(ious)
            if ious.size == 0:
                continue
            dts = sorted(ev._dts[img, cat], key=lambda d: -d["score"])[: ev.params.maxDets[-1]]
            gts = ev._gts[img, cat]
            for g in range(ious.shape[1]):
                for d in range(ious.shape[0]):
                    if not ious[d, g] < floor:
                        rows.append((dts[d]["id"], gts[g]["id"], img, cat, float(ious[d, g])))
    return rows


@pytest.mark.parametrize("floor", [pytest.param(0.1, id="default"), pytest.param(0.0, id="zero"),
                                   pytest.param(0.5, id="half")])
def test_per_pair_equals_coco_ious(evaluated, floor):
    _, _, _, grid, ev = evaluated
    obj = (core.per_pair_to_arrow_pycapsule(grid) if floor == 0.1
           else core.per_pair_to_arrow_pycapsule(grid, iou_floor=floor))
    rb = pa.record_batch(obj)
    i64 = pa.int64()
    expected = pa.schema([pa.field(n, i64, False) for n in ("detection_id", "ground_truth_id", "image_id",
                                                             "category_id")] + [pa.field("iou", pa.float64(), False)],
                         metadata=META("per_pair"))
    assert rb.schema.equals(expected, check_metadata=True)
    got = list(zip(*[rb.column(i).to_pylist() for i in range(5)]))
    want = expected_pairs(ev, floor)
    assert [r[:4] for r in got] == [r[:4] for r in want]
    assert all(close(a[4], b[4]) for a, b in zip(got, want))


def test_per_pair_real_sample(real_sample):
    _, _, _, grid, ev = real_sample
    rb = pa.record_batch(core.per_pair_to_arrow_pycapsule(grid))
    want = expected_pairs(ev, 0.1)
    assert list(zip(*[rb.column(i).to_pylist() for i in range(4)])) == [r[:4] for r in want]


def test_per_pair_cap():
    gt, dets = eval_sets.make_set(seed=0, n_images=8)
    grid = grid_of(gt, dets, retain_iou=True)
    n = pa.record_batch(core.per_pair_to_arrow_pycapsule(grid)).num_rows
    assert n > 2
    assert pa.record_batch(core.per_pair_to_arrow_pycapsule(grid, 0.1, n)).num_rows == n
    with pytest.raises(ValueError) as e:
        core.per_pair_to_arrow_pycapsule(grid, 0.1, n - 1)
    assert str(e.value) == f"per_pair table exceeded cap: would emit at least {n} rows, cap {n - 1}"
    assert type(e.value) is ValueError
    everything = pa.record_batch(core.per_pair_to_arrow_pycapsule(grid, -1.0)).num_rows
    assert everything >= n
    empty = core.per_pair_to_arrow_pycapsule(grid, 2.0, 0)
    assert repr(empty) == "ArrowRecordBatch(rows=0, columns=5)"
    assert pa.record_batch(empty).num_rows == 0


@pytest.mark.parametrize(
    "args,exc,name",
    [
        pytest.param((None,), TypeError, "iou_floor", id="floor-none"),
        pytest.param((0.1, -1), OverflowError, "max_rows", id="rows-negative"),
        pytest.param((0.1, 2**64), OverflowError, "max_rows", id="rows-too-large"),
        pytest.param((0.1, 1.5), TypeError, "max_rows", id="rows-float"),
    ],
)
def test_per_pair_argument_errors(args, exc, name):
    gt, dets = eval_sets.make_set(seed=0, n_images=4)
    grid = grid_of(gt, dets, retain_iou=True)
    with pytest.raises(exc) as e:
        core.per_pair_to_arrow_pycapsule(grid, *args)
    assert f"while processing '{name}'" in e.value.__notes__


def test_per_pair_needs_retained_ious():
    gt, dets = eval_sets.make_set(seed=0, n_images=4)
    with pytest.raises(ValueError) as e:
        core.per_pair_to_arrow_pycapsule(grid_of(gt, dets, retain_meta=True), -5.0, 0)
    assert str(e.value) == ("invalid config: per_pair requires the upstream grid to have been built with "
                            "retain_iou=True")
    assert type(e.value) is core.InvalidConfigError


def test_registration_order_and_signatures():
    names = core.__all__
    order = ["evaluate_keypoints_summary_with_dataset", "per_class_to_arrow_pycapsule",
             "per_image_to_arrow_pycapsule", "per_detection_to_arrow_pycapsule", "per_pair_to_arrow_pycapsule"]
    idx = [names.index(n) for n in order]
    assert idx == sorted(idx) and idx[-1] - idx[0] <= len(order)
    sig = {n: getattr(core, n).__text_signature__ for n in order[1:]}
    assert sig == {
        "per_class_to_arrow_pycapsule": "(grid, accum, dataset)",
        "per_image_to_arrow_pycapsule": "(grid, dataset)",
        "per_detection_to_arrow_pycapsule": "(grid, with_geometry=False)",
        "per_pair_to_arrow_pycapsule": "(grid, iou_floor=0.1, max_rows=10000000)",
    }


def test_tables_do_not_depend_on_the_worker_count():
    gt, dets = eval_sets.make_set(seed=6, n_images=40)
    grids = [grid_of(gt, dets, retain_iou=True, num_threads=n) for n in (1, 4)]
    for make in (lambda g: core.per_detection_to_arrow_pycapsule(g, True),
                 lambda g: core.per_pair_to_arrow_pycapsule(g, 0.0),
                 lambda g: core.per_image_to_arrow_pycapsule(g, g.dataset()),
                 lambda g: core.per_class_to_arrow_pycapsule(g, g.accumulate([1, 10, 100]), g.dataset())):
        one, four = (pa.record_batch(make(g)) for g in grids)
        assert one.num_rows > 0 and one.equals(four)


def test_per_detection_past_the_mapped_column_size():
    # 270,000 rows: every 8-byte column exceeds 2 MiB, the size from which
    # column storage is mapped on its own and kept for the next batch, so a
    # second export reuses the first one's storage. Each image has one
    # ground truth and 100 detections: the first on it (tp, IoU 1), the rest
    # far away (fp, IoU 0), scores descending.
    n_images, per_image = 2700, 100
    images = [{"id": i + 1, "width": 100, "height": 100} for i in range(n_images)]
    anns = [{"id": i + 1, "image_id": i + 1, "category_id": 1, "bbox": [0, 0, 10, 10], "area": 100.0, "iscrowd": 0}
            for i in range(n_images)]
    gt = {"images": images, "annotations": anns, "categories": [{"id": 1, "name": "a"}]}
    dets = [{"image_id": i + 1, "category_id": 1, "score": 1.0 - d / per_image,
             "bbox": [0, 0, 10, 10] if d == 0 else [20 + d, 20, 10, 10]}
            for i in range(n_images) for d in range(per_image)]
    grid = grid_of(gt, dets, retain_iou=True, num_threads=1)
    n = n_images * per_image
    first = np.arange(n) % per_image == 0
    for round_ in range(2):
        batch = core.per_detection_to_arrow_pycapsule(grid, round_ == 1)
        rb = pa.record_batch(batch)
        rb.validate(full=True)
        assert rb.num_rows == n
        col = lambda name: rb.column(name).to_numpy(zero_copy_only=False)  # noqa: E731
        np.testing.assert_array_equal(col("detection_id"), np.arange(1, n + 1))
        np.testing.assert_array_equal(col("image_id"), np.repeat(np.arange(1, n_images + 1), per_image))
        assert (col("category_id") == 1).all()
        np.testing.assert_array_equal(col("score"), np.tile(1.0 - np.arange(per_image) / per_image, n_images))
        assert (col("area") == 100.0).all()
        status = rb.column("match_status_at_50")
        np.testing.assert_array_equal(status.indices.to_numpy(), np.where(first, 0, 1))
        matched = rb.column("matched_gt_id_at_50")
        assert matched.null_count == n - n_images
        np.testing.assert_array_equal(matched.drop_null().to_numpy(), np.arange(1, n_images + 1))
        best = rb.column("best_iou")
        assert best.null_count == 0
        np.testing.assert_array_equal(best.to_numpy(), np.where(first, 1.0, 0.0))
        for name in ("detection_id", "score", "best_iou"):
            assert rb.column(name).buffers()[1].address % 64 == 0
        if round_ == 1:
            boxes = rb.column("bbox_xywh").values.to_numpy().reshape(n, 4)
            np.testing.assert_array_equal(boxes[first], np.tile([0.0, 0.0, 10.0, 10.0], (n_images, 1)))
            np.testing.assert_array_equal(boxes[~first][:, 0], (20 + np.arange(n) % per_image)[~first])
        del rb, batch

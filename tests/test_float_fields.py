"""Ground truth whose integer fields went through a float array
(`"width": 640.0`, `"height": 480.0`, `"iscrowd": 0.0`, `"ignore": 1.0`,
`"num_keypoints": 3.0`, LVIS's `neg_category_ids` / `not_exhaustive_category_ids`
of floats, run-length sizes and counts of floats, in detections' masks too):
pycocotools and the LVIS API read them, and so does every route
taking ground-truth JSON bytes, in both parities, the parallel splitter
included. A float standing for no integer (0.5, 640.5, NaN, one out of the
field's range) is refused naming the field and the record."""
import copy
import functools
import json
import math
import struct

import numpy as np
import pytest

import tolmark._core as core
from lvis_reference import lvis_module
from eval_sets import make_set, run_pycocotools, to_bytes
from test_float_ids import float_ids

THREADS = [1, 8]
LADDERS = {"bbox": [1, 10, 100], "segm": [1, 10, 100], "keypoints": [20]}
SEEDS = {"bbox": 5, "segm": 1, "keypoints": 4}


def float_fields(gt, every=1):
    """`gt` with the sizes, crowd and ignore flags and keypoint counts of
    every `every`-th record written as floats."""
    out = copy.deepcopy(gt)
    for im in out["images"][::every]:
        im["width"], im["height"] = float(im["width"]), float(im["height"])
    for a in out["annotations"][::every]:
        for key in ("iscrowd", "ignore", "num_keypoints"):
            if key in a:
                a[key] = float(a[key])
    return out


def written_by_a_float_array(gt):
    return float_fields(float_ids(gt))


def sigmas(kind):
    return ({},) if kind == "keypoints" else ()


# ---- routes taking ground-truth JSON bytes: (kind, gt bytes, dets, mode, n) -> Summary

def summary(kind, gt_b, dets, mode, n):
    return getattr(core, f"evaluate_{kind}_summary")(gt_b, to_bytes(dets), mode, LADDERS[kind], True,
                                                     *sigmas(kind), num_threads=n)


def from_json(kind, gt_b, dets, mode, n):
    ds = core.CocoDataset.from_json(gt_b)
    return getattr(core, f"evaluate_{kind}_summary_with_dataset")(ds, copy.deepcopy(dets), mode, LADDERS[kind],
                                                                  True, *sigmas(kind), num_threads=n)


def grid(kind, gt_b, dets, mode, n):
    g = getattr(core, f"evaluate_{kind}_grid")(gt_b, to_bytes(dets), mode, max(LADDERS[kind]), True,
                                               *sigmas(kind), num_threads=n)
    return g.accumulate(LADDERS[kind]).summarize(plan="keypoints" if kind == "keypoints" else "detection")


def partitioned(kind, gt_b, dets, mode, n):
    rows = [{"key": int(im["id"]), "k": "a" if j % 2 else "b"} for j, im in enumerate(json.loads(gt_b)["images"])]
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": rows}
    return getattr(core, f"evaluate_{kind}_partitioned")(gt_b, to_bytes(dets), mode, max(LADDERS[kind]), True,
                                                         *sigmas(kind), manifest, num_threads=n).overall


def partials(kind, gt_b, dets, mode, n):
    parts = ([d for d in dets if d["image_id"] % 2], [d for d in dets if not d["image_id"] % 2])
    blobs = [core.evaluate_instance_to_partial(gt_b, part, kind, r, parity_mode=mode, max_dets=LADDERS[kind])
             for r, part in enumerate(parts)]
    return core.merge_instance_partials(gt_b, blobs, kind, parity_mode=mode, max_dets=LADDERS[kind])


def background(kind, gt_b, dets, mode, n):
    with core.BackgroundEvaluator(gt_b, iou_type=kind, parity_mode=mode, max_dets=LADDERS[kind],
                                  num_threads=n) as e:
        e.submit(copy.deepcopy(dets))
        return e.finalize()


ROUTES = [pytest.param(f, id=f.__name__) for f in (summary, from_json, grid, partitioned, partials, background)]


def bits(stats):
    return np.array(stats).view(np.uint64).tolist()


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("kind", ["bbox", "segm", "keypoints"])
def test_float_fields_evaluate_as_pycocotools_reads_them(kind, route, n):
    gt, dets = make_set(seed=SEEDS[kind], kind=kind)
    anns = gt["annotations"]
    # The fields decide here: crowds and ignored records, keypoint-less ones.
    assert any(a["iscrowd"] for a in anns) and any(a.get("ignore") for a in anns)
    if kind == "keypoints":
        assert any(a["num_keypoints"] == 0 for a in anns)
    floats = written_by_a_float_array(gt)
    assert isinstance(floats["images"][0]["width"], float) and isinstance(floats["annotations"][0]["iscrowd"], float)
    ev, lines = run_pycocotools(floats, dets, kind, LADDERS[kind])
    got = route(kind, to_bytes(floats), dets, "strict", n)
    assert bits(got.stats) == bits(ev.stats)
    assert got.pretty_lines() == lines
    # Reading an integral float is no quirk: corrected reads them too, as
    # the integers they stand for.
    assert bits(route(kind, to_bytes(floats), dets, "corrected", n).stats) == \
        bits(route(kind, to_bytes(gt), dets, "corrected", n).stats)


@functools.lru_cache(maxsize=None)
def _big_set():
    gt, dets = make_set(seed=6, n_images=1400)
    assert len(to_bytes(gt)) > 1 << 20
    return gt, dets


def big_set():
    """A ground truth past the splitter's size, so that 8 threads read it in chunks."""
    return copy.deepcopy(_big_set())


@functools.lru_cache(maxsize=None)
def big_reference():
    gt, dets = big_set()
    return run_pycocotools(float_fields(gt), dets, "bbox")


@pytest.mark.parametrize("n", THREADS)
def test_a_big_float_field_file_reads_alike_on_every_thread_count(n):
    gt, dets = big_set()
    floats = float_fields(gt)
    # Floats in every other record: records leave and rejoin the learned layout.
    mixed = float_fields(gt, every=2)
    want = core.CocoDataset.from_json(to_bytes(gt)).dataset_hash
    for doc in (floats, mixed):
        assert core.CocoDataset.from_json(to_bytes(doc)).dataset_hash == want
    ev, lines = big_reference()
    for doc in (floats, mixed):
        got = summary("bbox", to_bytes(doc), dets, "strict", n)
        assert bits(got.stats) == bits(ev.stats)
        assert got.pretty_lines() == lines


def canon(x):
    """A comparable form of an analysis result, NaN and float bits included."""
    if isinstance(x, dict):
        return sorted((k, canon(v)) for k, v in x.items())
    if isinstance(x, (list, tuple)):
        return [canon(v) for v in x]
    if isinstance(x, np.ndarray):
        return (str(x.dtype), x.shape, x.tobytes())
    if isinstance(x, float):
        return struct.pack("<d", x)
    return x


ANALYSES = [
    pytest.param(lambda g, d: core.optimal_lrp_bbox(g, d, "strict", 0.5, core.lrp_default_tau_grid(), 100, True),
                 id="optimal_lrp"),
    pytest.param(lambda g, d: core.error_decomposition_bbox(g, d, "corrected", 0.5, 0.1, 100, True),
                 id="error_decomposition"),
    pytest.param(lambda g, d: core.fp_iou_histogram_bbox(g, d, "strict", 0.5, 100, True), id="fp_iou_histogram"),
    pytest.param(lambda g, d: core.confusion_matrix_bbox(g, d, "corrected", 0.5, 100, True), id="confusion_matrix"),
]


@pytest.mark.parametrize("analysis", ANALYSES)
def test_analyses_read_the_float_file_as_the_integer_one(analysis):
    gt, dets = make_set(seed=5)
    want = canon(analysis(to_bytes(gt), to_bytes(dets)))
    assert canon(analysis(to_bytes(written_by_a_float_array(gt)), to_bytes(dets))) == want


@functools.lru_cache(maxsize=None)
def float_set(big):
    gt, dets = _big_set() if big else make_set(seed=5)
    return float_fields(gt), dets


# (table, field, value, error text after the record's path)
REFUSED = [
    pytest.param("images", "width", 640.5, "invalid type: floating point `640.5`, expected an integer", id="width"),
    pytest.param("images", "height", -480.0,
                 "invalid value: floating point `-480.0`, expected an integer from 0 to 4294967295", id="height-below-0"),
    pytest.param("images", "width", 4294967296.0,
                 "invalid value: floating point `4294967296.0`, expected an integer from 0 to 4294967295",
                 id="width-past-u32"),
    pytest.param("images", "height", math.nan, "invalid type: floating point `NaN`, expected an integer",
                 id="height-nan"),
    pytest.param("annotations", "iscrowd", 0.5, "expected 0 or 1 for COCO bool field, got floating point `0.5`",
                 id="iscrowd"),
    pytest.param("annotations", "iscrowd", 2.0, "expected 0 or 1 for COCO bool field, got floating point `2.0`",
                 id="iscrowd-2"),
    pytest.param("annotations", "ignore", -math.inf,
                 "expected 0 or 1 for COCO bool field, got floating point `-Infinity`", id="ignore-minus-inf"),
    pytest.param("annotations", "num_keypoints", 2.5, "invalid type: floating point `2.5`, expected an integer",
                 id="num_keypoints"),
    pytest.param("annotations", "id", 1e300, "invalid type: floating point `1e+300`, expected an integer",
                 id="id-past-2-53"),
]


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("table,field,value,text", REFUSED)
def test_a_float_standing_for_no_integer_is_refused_naming_field_and_record(table, field, value, text, n):
    for base, dets in (float_set(False), float_set(True)):
        # One record changed, the others shared with the cached set.
        at = len(base[table]) * 2 // 3
        doc = dict(base, **{table: list(base[table])})
        doc[table][at] = dict(base[table][at], **{field: value})
        doc_b = to_bytes(doc)
        want = f"json: {table}[{at}].{field}: {text} at line 1 column "
        for call in (lambda b: summary("bbox", b, dets, "strict", n),
                     lambda b: summary("bbox", b, dets, "corrected", n),
                     core.CocoDataset.from_json,
                     lambda b: core.BackgroundEvaluator(b, num_threads=n)):
            with pytest.raises(ValueError) as e:
                call(doc_b)
            assert str(e.value).startswith(want), str(e.value)


# ---- LVIS

def lvis_lists(gt):
    """`gt` as an LVIS ground truth whose images carry negative and
    not-exhaustive lists that change the figures."""
    out = copy.deepcopy(gt)
    cats = [c["id"] for c in out["categories"]]
    present = {}
    for a in out["annotations"]:
        present.setdefault(a["image_id"], set()).add(a["category_id"])
    for j, im in enumerate(out["images"]):
        pos = sorted(present.get(im["id"], set()))
        im["neg_category_ids"] = [c for c in cats if c not in pos][: j % 3]
        im["not_exhaustive_category_ids"] = pos[: j % 2]
    return out


def float_lists(gt):
    out = float_fields(gt)
    for im in out["images"]:
        for key in ("neg_category_ids", "not_exhaustive_category_ids"):
            im[key] = [float(v) for v in im[key]]
    return out


def test_lvis_float_fields_evaluate_as_the_lvis_api_reads_them():
    lvis = lvis_module()
    from test_summary_selectors import lvis_set, run_lvis
    gt, dets = lvis_set(seed=2)
    gt = lvis_lists(gt)
    floats = float_lists(gt)
    assert any(isinstance(v, float) for im in floats["images"] for v in im["neg_category_ids"])
    assert any(isinstance(v, float) for im in floats["images"] for v in im["not_exhaustive_category_ids"])
    want, lines = run_lvis(lvis, floats, dets)
    assert want != run_lvis(lvis, dict(gt, images=[dict(im, neg_category_ids=[], not_exhaustive_category_ids=[])
                                                  for im in gt["images"]]), dets)[0]
    ds = core.CocoDataset.from_lvis_json(to_bytes(floats))
    assert ds.dataset_hash == core.CocoDataset.from_lvis_json(to_bytes(gt)).dataset_hash
    assert ds.neg_category_ids == core.CocoDataset.from_lvis_json(to_bytes(gt)).neg_category_ids
    for n in THREADS:
        s = core.evaluate_bbox_grid_with_dataset(ds, to_bytes(dets), "strict", 300, True,
                                                 num_threads=n).accumulate([300]).summarize_lvis(ds)
        assert bits(s.stats) == bits(want)
        assert s.pretty_lines() == lines


@pytest.mark.parametrize("key,value,text", [
    pytest.param("neg_category_ids", 2.5, "invalid type: floating point `2.5`, expected an integer", id="neg"),
    pytest.param("not_exhaustive_category_ids", math.nan, "invalid type: floating point `NaN`, expected an integer",
                 id="not-exhaustive-nan"),
])
def test_lvis_lists_refuse_a_float_standing_for_no_integer(key, value, text):
    from test_summary_selectors import lvis_set
    doc = float_lists(lvis_lists(lvis_set(seed=2)[0]))
    at = 5
    doc["images"][at][key] = [1.0, value]
    with pytest.raises(ValueError) as e:
        core.CocoDataset.from_lvis_json(to_bytes(doc))
    assert str(e.value).startswith(f"json: images[{at}].{key}[1]: {text} at line 1 column "), str(e.value)


# ---- run-length masks

def float_rles(gt, dets):
    """The ground truth's run-length crowds with their sizes and run lengths
    written as floats (every other one compressed first, its size alone
    then a float), and the detections' mask sizes as floats."""
    from pycocotools import mask as mask_api

    gt, dets = copy.deepcopy(gt), copy.deepcopy(dets)
    crowds = [a for a in gt["annotations"] if isinstance(a["segmentation"], dict)]
    assert len(crowds) >= 2
    for j, a in enumerate(crowds):
        seg = a["segmentation"]
        if j % 2:
            packed = mask_api.frPyObjects(seg, *seg["size"])
            a["segmentation"] = {"size": [float(x) for x in packed["size"]], "counts": packed["counts"].decode()}
        else:
            a["segmentation"] = {"size": [float(x) for x in seg["size"]], "counts": [float(x) for x in seg["counts"]]}
    masks = [d["segmentation"] for d in dets if isinstance(d.get("segmentation"), dict)]
    assert masks
    for seg in masks:
        seg["size"] = [float(x) for x in seg["size"]]
    return gt, dets


@functools.lru_cache(maxsize=None)
def _rle_sets(big):
    gt, dets = make_set(seed=SEEDS["segm"], kind="segm", n_images=1300 if big else 24)
    floats = float_rles(gt, dets)
    # The big one past the splitter's size, so that 8 threads read it in chunks.
    assert not big or len(to_bytes(floats[0])) > 1 << 20
    return (gt, dets), floats, run_pycocotools(*floats, "segm")


# Every route on the small set; the big one on the two that read the bytes
# themselves (the others read ground truth as these do).
RLE_ROUTES = [pytest.param(f, big, id=f"{f.__name__}-{'past-the-splitter' if big else 'small'}")
              for f in (summary, from_json, grid, partials, background) for big in (False, True)
              if not big or f in (summary, from_json)]


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route,big", RLE_ROUTES)
def test_float_rle_sizes_and_runs_evaluate_as_pycocotools_reads_them(route, big, n):
    (gt, dets), (fgt, fdets), (ev, lines) = _rle_sets(big)
    got = route("segm", to_bytes(fgt), copy.deepcopy(fdets), "strict", n)
    assert bits(got.stats) == bits(ev.stats)
    assert got.pretty_lines() == lines
    assert bits(route("segm", to_bytes(fgt), copy.deepcopy(fdets), "corrected", n).stats) == \
        bits(route("segm", to_bytes(gt), copy.deepcopy(dets), "corrected", n).stats)


@pytest.mark.parametrize("where", ["gt-size", "gt-runs", "dt-size-json", "dt-size-dict"])
def test_a_fractional_rle_size_or_run_is_refused(where):
    (_, _), (fgt, fdets), _ = _rle_sets(False)
    gt, dets = copy.deepcopy(fgt), copy.deepcopy(fdets)
    if where.startswith("gt"):
        seg = next(a["segmentation"] for a in gt["annotations"]
                   if isinstance(a["segmentation"], dict) and isinstance(a["segmentation"]["counts"], list))
        seg["size" if where == "gt-size" else "counts"][0] += 0.5
    else:
        next(d["segmentation"] for d in dets if isinstance(d.get("segmentation"), dict))["size"][1] += 0.5
    dt = dets if where == "dt-size-dict" else to_bytes(dets)
    with pytest.raises(ValueError, match="segmentation|size"):
        core.evaluate_segm_summary(to_bytes(gt), dt, "strict", [1, 10, 100], True)

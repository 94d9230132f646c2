"""Detection ids. pycocotools' loadRes numbers a result list 1..N in list
order, whatever ids its records carry, and every per-image entry names the
detections by those numbers (dtIds, gtMatches). Strict parity shows the same
numbers on every route that shows a detection id: the grid's eval_imgs(), the
per-detection and per-pair tables, the background evaluator's tables (its
batches numbered on in submission order, as their concatenation is) and the
refusals that name a detection. Corrected parity keeps a given id. A strict
LVIS grid numbers the detections as the LVIS API's result loader numbers the
ones it keeps."""
import random

import numpy as np
import pytest

import tolmark._core as core
from lvis_reference import lvis_eval, lvis_module
from eval_sets import make_set, run_pycocotools, to_bytes

pa = pytest.importorskip("pyarrow")

THREADS = [1, 8]
CAP = 100


def with_ids(dets, seed):
    """The records with ids as result files carry them: large and out of
    order, some repeated, some records without one."""
    rng = random.Random(seed)
    out = []
    for d in dets:
        d = dict(d)
        r = rng.random()
        if r < 0.7:
            d["id"] = rng.randrange(10_000, 10_000_000)
        elif r < 0.85 and out:
            d["id"] = out[rng.randrange(len(out))].get("id", 5)
        out.append(d)
    return out


def by_image(dets, n_files, seed):
    """The records dealt image by image to `n_files` lists, each image's
    records in one list (a background evaluator takes an image once)."""
    images = sorted({d["image_id"] for d in dets})
    random.Random(seed).shuffle(images)
    owner = {im: j % n_files for j, im in enumerate(images)}
    files = [[] for _ in range(n_files)]
    for d in dets:
        files[owner[d["image_id"]]].append(d)
    return files


@pytest.fixture(scope="module", params=["bbox", "segm", "keypoints"])
def case(request):
    kind = request.param
    gt, dets = make_set(seed=21, n_images=30, kind=kind)
    dets = with_ids(dets, 5)
    # Past the per-image cap on one image, and ids that repeat.
    assert max(sum(d["image_id"] == im for d in dets) for im in {d["image_id"] for d in dets}) > CAP
    assert len({d["id"] for d in dets if "id" in d}) < sum("id" in d for d in dets)
    return kind, gt, dets


def reference(gt, dets, kind):
    ev, _ = run_pycocotools(gt, dets, kind, max_dets=(1, 10, CAP))
    return ev


def cell_key(image_id, category_id, area):
    return int(image_id), int(category_id), tuple(float(v) for v in area)


def ints(m):
    return np.asarray(m).astype(np.int64).tolist()


def ref_cells(ev):
    return {cell_key(e["image_id"], e["category_id"], e["aRng"]): e for e in ev.evalImgs if e is not None}


def assert_eval_imgs_match(grid, ev):
    want = ref_cells(ev)
    got = {cell_key(e["image_id"], e["category_id"], e["aRng"]): e for e in grid.eval_imgs() if e is not None}
    assert got.keys() == want.keys()
    for key, w in want.items():
        g = got[key]
        assert list(g["dtIds"]) == list(w["dtIds"]), key
        assert list(g["gtIds"]) == list(w["gtIds"]), key
        assert ints(g["gtMatches"]) == ints(w["gtMatches"]), key
        assert ints(g["dtMatches"]) == ints(w["dtMatches"]), key


def ref_per_detection(ev):
    """(detection id, image id, category id, matched ground truth at IoU .5)
    of every detection in the all-areas cells, from the reference's entries."""
    rows = set()
    for e in ev.evalImgs:
        if e is None or list(e["aRng"]) != [0, 1e10]:
            continue
        for j, d in enumerate(e["dtIds"]):
            m = int(e["dtMatches"][0][j])
            matched = m if m != 0 and not e["dtIgnore"][0][j] else None
            rows.add((int(d), int(e["image_id"]), int(e["category_id"]), matched))
    return rows


def ref_pairs(ev):
    """{(detection id, ground truth id): IoU} over the reference's IoU tables:
    the rows are the cell's detections by descending score (ties in list
    order), cut at the cap; the columns its ground truths in list order."""
    out = {}
    for (img, cat), m in ev.ious.items():
        m = np.asarray(m)
        if m.size == 0:
            continue
        dts = ev._dts[img, cat]
        order = np.argsort([-d["score"] for d in dts], kind="mergesort")[:CAP]
        gts = ev._gts[img, cat]
        for j, p in enumerate(order):
            for g, v in enumerate(m[j]):
                if v > 0:
                    out[(int(dts[p]["id"]), int(gts[g]["id"]))] = float(v)
    return out


def table_detections(batch):
    return {(r["detection_id"], r["image_id"], r["category_id"], r["matched_gt_id_at_50"])
            for r in pa.record_batch(batch).to_pylist()}


def assert_pairs_match(batch, want, floor=0.1):
    got = {(r["detection_id"], r["ground_truth_id"]): r["iou"] for r in pa.record_batch(batch).to_pylist()}
    assert len(got) > 50
    for k, v in got.items():
        assert want[k] == pytest.approx(v, abs=1e-12), k
    assert {k for k, v in want.items() if v > floor + 1e-9} <= got.keys()


def grid(kind, gt, dt, parity, threads, dataset=False):
    extra = {"keypoints": ({},)}.get(kind, ())
    if dataset:
        fn = getattr(core, f"evaluate_{kind}_grid_with_dataset")
        return fn(core.CocoDataset.from_json(to_bytes(gt)), dt, parity, CAP, True, *extra, retain_iou=True,
                  retain_meta=True, num_threads=threads)
    fn = getattr(core, f"evaluate_{kind}_grid")
    return fn(to_bytes(gt), dt, parity, CAP, True, *extra, retain_iou=True, retain_meta=True, num_threads=threads)


def as_columns(dets):
    """One columns dict per run of same-image records (columns carry no id)."""
    out = []
    for d in dets:
        if out and out[-1][0] == d["image_id"]:
            out[-1][1].append(d)
        else:
            out.append((d["image_id"], [d]))
    return [{"image_id": im, "boxes": np.array([d["bbox"] for d in ds], np.float64),
             "scores": np.array([d["score"] for d in ds], np.float64),
             "labels": np.array([d["category_id"] for d in ds], np.int64)} for im, ds in out]


def as_array(dets):
    return np.array([[d["image_id"], *d["bbox"], d["score"], d["category_id"]] for d in dets], np.float64)


ROUTES = [
    pytest.param("json", id="json-bytes"),
    pytest.param("dicts", id="result-dicts"),
    pytest.param("dataset", id="grid-with-dataset"),
    pytest.param("columns", id="column-dicts"),
    pytest.param("array", id="n-by-7-array"),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("route", ROUTES)
def test_strict_grid_shows_the_reference_numbers(case, route, threads):
    kind, gt, dets = case
    if route in ("columns", "array", "dataset") and kind != "bbox":
        pytest.skip("box results only")
    given = {"json": to_bytes, "dicts": list, "dataset": list, "columns": as_columns, "array": as_array}[route](dets)
    # The array route reads its rows as float64 (ids and all), as NumPy gives them to the reference.
    ev = reference(gt, as_array(dets) if route == "array" else dets, kind)
    g = grid(kind, gt, given, "strict", threads, dataset=route == "dataset")
    assert_eval_imgs_match(g, ev)
    assert table_detections(core.per_detection_to_arrow_pycapsule(g)) == ref_per_detection(ev)
    assert_pairs_match(core.per_pair_to_arrow_pycapsule(g), ref_pairs(ev))


def given_numbers(dets):
    """The ids corrected parity gives: a record's own, else the next number of
    a running count."""
    out, n = [], 1
    for d in dets:
        if "id" in d:
            out.append(d["id"])
        else:
            out.append(n)
            n += 1
    return out


@pytest.mark.parametrize("threads", THREADS)
def test_corrected_keeps_the_given_ids(case, threads):
    kind, gt, dets = case
    plain = [{k: v for k, v in d.items() if k != "id"} for d in dets]
    g = grid(kind, gt, to_bytes(dets), "corrected", threads)
    want = grid(kind, gt, to_bytes(plain), "corrected", threads)  # numbered 1..N in list order
    own = given_numbers(dets)
    mapped = lambda ids: [own[i - 1] if i else 0 for i in ids]
    n = 0
    for w, c in zip(want.eval_imgs(), g.eval_imgs()):
        assert (w is None) == (c is None)
        if w is None:
            continue
        n += 1
        assert list(c["dtIds"]) == mapped(list(w["dtIds"]))
        assert [mapped(row) for row in ints(w["gtMatches"])] == ints(c["gtMatches"])
        assert ints(c["dtMatches"]) == ints(w["dtMatches"])
    assert n > 50
    rows = pa.record_batch(core.per_detection_to_arrow_pycapsule(g)).to_pylist()
    assert {r["detection_id"] for r in rows} <= set(own)
    assert any(r["detection_id"] > 10_000 for r in rows)


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("parity", ["strict", "corrected"])
def test_background_numbers_on_across_batches(case, parity, threads):
    kind, gt, dets = case
    files = by_image(dets, 3, seed=8)
    if kind == "bbox":  # columns carry no ids
        files[2] = [{k: v for k, v in d.items() if k != "id"} for d in files[2]]
    joined = [d for f in files for d in f]
    with core.BackgroundEvaluator(to_bytes(gt), iou_type=kind, parity_mode=parity, max_dets=[1, 10, CAP],
                                  retain_iou=True, num_threads=threads) as bg:
        # Bytes, dicts, then (boxes) columns: the count runs on through all.
        bg.submit(to_bytes(files[0]))
        bg.submit(files[1])
        bg.submit(as_columns(files[2]) if kind == "bbox" else files[2])
        _, _, _, per_det, per_pair = bg.finalize_with_tables(per_detection=True, per_pair=True)
    if parity == "strict":
        ev = reference(gt, joined, kind)
        assert table_detections(per_det) == ref_per_detection(ev)
        assert_pairs_match(per_pair, ref_pairs(ev))
    else:
        one_shot = grid(kind, gt, to_bytes(joined), "corrected", threads)
        assert table_detections(per_det) == table_detections(core.per_detection_to_arrow_pycapsule(one_shot))
        assert any(r["detection_id"] > 10_000 for r in pa.record_batch(per_det).to_pylist())


# A refusal names a detection by the number the parity shows: the third
# record (id 70) names a category the ground truth lacks.
REFUSALS = [
    pytest.param(lambda gt, dt, p: core.error_decomposition_bbox(gt, dt, p, 0.5, 0.1, 100, True),
                 id="error-decomposition"),
    pytest.param(lambda gt, dt, p: core.fp_iou_histogram_bbox(gt, dt, p, 0.5, 100, True), id="fp-histogram"),
    pytest.param(lambda gt, dt, p: core.confusion_matrix_bbox(gt, dt, p, 0.5, 100, True), id="confusion"),
]


@pytest.mark.parametrize("parity,named", [("strict", "DT id=3 "), ("corrected", "DT id=70 ")])
@pytest.mark.parametrize("call", REFUSALS)
def test_analysis_refusals_name_the_shown_number(call, parity, named):
    gt = {"images": [{"id": 1, "width": 100, "height": 100}], "categories": [{"id": 1, "name": "a"}],
          "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "area": 100,
                           "iscrowd": 0}]}
    dets = [{"id": 50, "image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "score": 0.9},
            {"id": 60, "image_id": 1, "category_id": 1, "bbox": [1, 0, 10, 10], "score": 0.8},
            {"id": 70, "image_id": 1, "category_id": 42, "bbox": [2, 0, 10, 10], "score": 0.7}]
    with pytest.raises(ValueError) as e:
        call(to_bytes(gt), to_bytes(dets), parity)
    assert named in str(e.value)


# LVIS ----------------------------------------------------------------------

@pytest.fixture(scope="module")
def lvis_api():
    return lvis_module()


def lvis_case(seed):
    """A federated set from a generated one: every category listed negative on
    the images without it (so each detection is evaluated), one image not
    exhaustive; images listed out of id order, ids on the results."""
    gt, dets = make_set(seed=seed, n_images=30, kind="bbox")
    cats = [c["id"] for c in gt["categories"]]
    present = {}
    for a in gt["annotations"]:
        present.setdefault(a["image_id"], set()).add(a["category_id"])
        a.pop("iscrowd")
    gt["categories"] = [{"id": c, "name": f"c{c}", "synset": f"c{c}", "frequency": "fcr"[j % 3],
                         "image_count": 1, "instance_count": 1} for j, c in enumerate(cats)]
    for j, im in enumerate(gt["images"]):
        im["neg_category_ids"] = [c for c in cats if c not in present.get(im["id"], set())]
        im["not_exhaustive_category_ids"] = sorted(present.get(im["id"], set()))[:1] if j == 4 else []
    gt["images"].reverse()
    # Results listed image by image in a shuffled order, so that the first
    # detection of an image does not follow the ids.
    files = by_image(with_ids(dets, 9), 30, seed=4)
    return gt, [d for f in files for d in f]


@pytest.mark.parametrize("threads", THREADS)
def test_strict_lvis_grid_shows_the_lvis_numbers(lvis_api, threads):
    gt, dets = lvis_case(31)
    ev = lvis_eval(lvis_api, gt, dets, cap=CAP, run=False)
    want = {cell_key(e["image_id"], e["category_id"], e["area_rng"]): e for e in ev.eval_imgs if e is not None}
    ds = core.CocoDataset.from_lvis_json(to_bytes(gt))
    g = core.evaluate_bbox_grid_with_dataset(ds, to_bytes(dets), "strict", CAP, True, retain_iou=True,
                                             retain_meta=True, num_threads=threads)
    got = {cell_key(e["image_id"], e["category_id"], e["aRng"]): e for e in g.eval_imgs() if e is not None}
    assert got.keys() == want.keys() and len(want) > 100
    over_cap = 0
    for key, w in want.items():
        c = got[key]
        assert list(c["dtIds"]) == [int(v) for v in w["dt_ids"]], key
        assert ints(c["gtMatches"]) == ints(w["gt_matches"]), key
        assert ints(c["dtMatches"]) == ints(w["dt_matches"]), key
        over_cap += max(c["dtIds"], default=0) > CAP
    assert over_cap  # numbers past the first image's
    # The tables name the same detections.
    rows = pa.record_batch(core.per_detection_to_arrow_pycapsule(g)).to_pylist()
    all_area = {k: w for k, w in want.items() if k[2] == (0.0, 1e10)}
    assert {r["detection_id"] for r in rows} == {int(v) for w in all_area.values() for v in w["dt_ids"]}

"""Three last strict-parity gaps, each against pycocotools run on the same
input, on every route, on 1 and 8 threads:

- keypoints without categories: pycocotools keeps its keypoint similarities
  under the category ids and looks them up under none, so its table is empty
  and nothing matches, not even at an IoU threshold of 0.0;
- a float32 box (or float32 keypoints) in a result dict: pycocotools derives
  the area with NumPy, in float32 (1024.0, "medium", where double gives
  1023.99999, "small");
- boxes whose IoU is NaN in floating point (areas past the double range, or
  below it): pycocotools' `iou < t` is false for NaN, so they match.

Corrected parity keeps its own readings of all three."""
import copy
import json
import warnings

import numpy as np
import pytest

import tolmark._core as core
from eval_sets import make_set, run_pycocotools, to_bytes

THREADS = [1, 8]


def bits(values):
    return np.array(values, dtype=np.float64).view(np.uint64).tolist()


def assert_reference(summary, ev, lines):
    assert bits(summary.stats) == bits(ev.stats)
    assert summary.pretty_lines() == lines


def manifest(gt):
    return {"manifest_version": "1", "key_kind": "image_id",
            "rows": [{"key": im["id"], "k": "a" if j % 2 else "b"} for j, im in enumerate(gt["images"])]}


def split_by_image(dets):
    return [d for d in dets if d["image_id"] % 2], [d for d in dets if not d["image_id"] % 2]


# ---- routes: (kind, gt, dets, parity, ladder, use_cats, n) -> Summary

def kind_tail(kind):
    return ({},) if kind == "keypoints" else ()


def summary_bytes(kind, gt, dets, parity, ladder, use_cats, n):
    fn = getattr(core, f"evaluate_{kind}_summary")
    return fn(to_bytes(gt), to_bytes(dets), parity, list(ladder), use_cats, *kind_tail(kind), num_threads=n)


def summary_dicts(kind, gt, dets, parity, ladder, use_cats, n):
    fn = getattr(core, f"evaluate_{kind}_summary")
    return fn(to_bytes(gt), copy.deepcopy(dets), parity, list(ladder), use_cats, *kind_tail(kind), num_threads=n)


def with_dataset(kind, gt, dets, parity, ladder, use_cats, n):
    fn = getattr(core, f"evaluate_{kind}_summary_with_dataset")
    return fn(core.CocoDataset.from_json(to_bytes(gt)), copy.deepcopy(dets), parity, list(ladder), use_cats,
              *kind_tail(kind), num_threads=n)


def grid(kind, gt, dets, parity, ladder, use_cats, n, **kw):
    fn = getattr(core, f"evaluate_{kind}_grid")
    g = fn(to_bytes(gt), copy.deepcopy(dets), parity, max(ladder), use_cats, *kind_tail(kind), num_threads=n, **kw)
    return g.accumulate(list(ladder)).summarize(plan="keypoints" if kind == "keypoints" else None)


def partitioned(kind, gt, dets, parity, ladder, use_cats, n, **kw):
    fn = getattr(core, f"evaluate_{kind}_partitioned")
    return fn(to_bytes(gt), copy.deepcopy(dets), parity, max(ladder), use_cats, *kind_tail(kind), manifest(gt),
              num_threads=n, **kw).overall


def partials(kind, gt, dets, parity, ladder, use_cats, n):
    blobs = [core.evaluate_instance_to_partial(to_bytes(gt), copy.deepcopy(part), kind, r, parity_mode=parity,
                                               max_dets=list(ladder), use_cats=use_cats)
             for r, part in enumerate(split_by_image(dets))]
    return core.merge_instance_partials(to_bytes(gt), blobs, kind, parity_mode=parity, max_dets=list(ladder),
                                        use_cats=use_cats)


def background(kind, gt, dets, parity, ladder, use_cats, n):
    with core.BackgroundEvaluator(to_bytes(gt), iou_type=kind, parity_mode=parity, max_dets=list(ladder),
                                  use_cats=use_cats, num_threads=n) as e:
        for part in split_by_image(dets):
            e.submit(copy.deepcopy(part))
        return e.finalize()


ROUTES = [pytest.param(f, id=f.__name__)
          for f in (summary_bytes, summary_dicts, with_dataset, grid, partitioned, partials, background)]
THRESHOLD_ROUTES = [pytest.param(grid, id="grid"), pytest.param(partitioned, id="partitioned")]


# ---- keypoints without categories

KP_LADDER = (20,)


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route", ROUTES)
def test_keypoints_without_categories_match_nothing_in_strict(route, n):
    gt, dets = make_set(seed=1, kind="keypoints")
    ev, lines = run_pycocotools(gt, dets, "keypoints", KP_LADDER, use_cats=False)
    assert_reference(route("keypoints", gt, dets, "strict", KP_LADDER, False, n), ev, lines)


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route", THRESHOLD_ROUTES)
def test_keypoints_without_categories_match_nothing_even_at_threshold_zero(route, n):
    gt, dets = make_set(seed=1, kind="keypoints")
    thresholds = (0.0, 0.5, 0.75)
    ev, lines = run_pycocotools(gt, dets, "keypoints", KP_LADDER, use_cats=False, iou_thrs=thresholds)
    strict = route("keypoints", gt, dets, "strict", KP_LADDER, False, n, iou_thresholds=list(thresholds))
    assert_reference(strict, ev, lines)
    assert strict.stats[0] == 0.0
    # Corrected computes the pooled similarities and matches on them: at
    # 0.0 every detection reaches a ground truth.
    corrected = route("keypoints", gt, dets, "corrected", KP_LADDER, False, n, iou_thresholds=list(thresholds))
    assert corrected.stats[0] > 0.0


@pytest.mark.parametrize("n", THREADS)
def test_keypoints_without_categories_keep_no_matrices_in_strict(n):
    gt, dets = make_set(seed=1, kind="keypoints")
    ev, _ = run_pycocotools(gt, dets, "keypoints", KP_LADDER, use_cats=False, iou_thrs=(0.0, 0.5))
    assert all(len(v) == 0 for v in ev.ious.values())
    strict = core.evaluate_keypoints_grid(to_bytes(gt), to_bytes(dets), "strict", 20, False, {}, retain_iou=True,
                                          retain_meta=True, iou_thresholds=[0.0, 0.5], num_threads=n)
    assert strict.ious() == {}
    cells = [c for c in strict.eval_imgs() if c is not None]
    want = [c for c in ev.evalImgs if c is not None]
    assert len(cells) == len(want) and all(not np.any(c["dtMatches"]) for c in cells)
    for ours, theirs in zip(cells, want):
        np.testing.assert_array_equal(ours["gtIgnore"], np.asarray(theirs["gtIgnore"], dtype=np.uint8))
        np.testing.assert_array_equal(ours["dtIgnore"], np.asarray(theirs["dtIgnore"], dtype=np.uint8).reshape(2, -1))
    corrected = core.evaluate_keypoints_grid(to_bytes(gt), to_bytes(dets), "corrected", 20, False, {},
                                             retain_iou=True, num_threads=n)
    assert corrected.ious() and all(m.size for m in corrected.ious().values())
    # The LRP of such an evaluation reads no similarity either: no true
    # positive even at a threshold of 0.0, where corrected finds many.
    lrp = {m: core.optimal_lrp_keypoints(to_bytes(gt), to_bytes(dets), m, 0.0, [0.0, 0.5, 1.0], 20, False, {})
           for m in ("strict", "corrected")}
    assert (lrp["strict"]["olrp"], lrp["strict"]["fn"], lrp["strict"]["per_class"][0]["tau"]) == (1.0, 1.0, None)
    assert lrp["corrected"]["fn"] < 1.0


# ---- float32 numbers in result dicts

# A float32 width and height whose float32 product is 1024.0 while their
# double product is 1023.99999...: "medium" against "small".
W32, H32 = np.float32(31.999996185302734), np.float32(32.000003814697266)
assert float(W32 * H32) == 1024.0 and float(W32) * float(H32) < 1024.0


def float32_set(kind):
    """A set whose detections are float32 boxes (or keypoints), one per image
    with an area on the small / medium edge that matches nothing."""
    gt, dets = make_set(seed=7, kind=kind)
    out = []
    for d in dets:
        d = dict(d)
        if kind == "keypoints":
            d["keypoints"] = np.array(d["keypoints"], dtype=np.float32)
        else:
            d["bbox"] = np.array(d["bbox"], dtype=np.float32)
        out.append(d)
    for j, im in enumerate(gt["images"]):
        x = y = np.float32(0.5 * j)
        if kind == "keypoints":
            kp = [np.float32(v) for v in [x, y, 1] + [x + W32, y + H32, 1] + [0, 0, 0] * 15]
            out.append({"image_id": im["id"], "category_id": 1, "keypoints": np.array(kp, dtype=np.float32),
                        "score": 0.97})
        else:
            box = np.array([x, y, W32, H32], dtype=np.float32) if j % 2 else [x, y, W32, H32]  # array, or scalars
            out.append({"image_id": im["id"], "category_id": 1, "bbox": box, "score": 0.97})
    # pycocotools' loadRes compares the first record's box with [], which a
    # NumPy array refuses: the first record holds a plain list.
    key = "keypoints" if kind == "keypoints" else "bbox"
    out.insert(0, dict(dets[0]))
    out[0][key] = [float(v) for v in dets[0][key]]
    return gt, out


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("kind", ["bbox", "keypoints"])
def test_float32_numbers_keep_float32_areas_in_strict(route, kind, n):
    if route.__name__ == "summary_bytes":
        pytest.skip("JSON holds doubles")
    gt, dets = float32_set(kind)
    ladder = KP_LADDER if kind == "keypoints" else (1, 10, 100)
    ev, lines = run_pycocotools(gt, dets, kind, ladder)
    strict = route(kind, gt, dets, "strict", ladder, True, n)
    assert_reference(strict, ev, lines)
    # The same numbers as doubles: areas just below 1024.
    as_doubles = [{k: (np.asarray(v, dtype=np.float64).tolist() if k in ("bbox", "keypoints") else v)
                   for k, v in d.items()} for d in dets]
    doubles = route(kind, gt, as_doubles, "strict", ladder, True, n)
    ev64, _ = run_pycocotools(gt, as_doubles, kind, ladder)
    assert bits(doubles.stats) == bits(ev64.stats)
    assert doubles.stats != strict.stats
    # Corrected computes every area in double.
    assert route(kind, gt, dets, "corrected", ladder, True, n).stats == \
        route(kind, gt, as_doubles, "corrected", ladder, True, n).stats


def columns(dets, boxes_of):
    by_image = {}
    for d in dets:
        by_image.setdefault(d["image_id"], []).append(d)
    return [{"image_id": i, "boxes": boxes_of([np.asarray(d["bbox"], dtype=np.float64) for d in ds]),
             "scores": np.array([d["score"] for d in ds]), "labels": np.array([d["category_id"] for d in ds])}
            for i, ds in by_image.items()]


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("parity", ["strict", "corrected"])
def test_float32_box_columns_read_as_float32_dicts(parity, n):
    # pycocotools takes no columns; float32 boxes given as columns (cast
    # under cast_inputs) keep the areas of the same boxes in result dicts.
    torch = pytest.importorskip("torch")
    gt, dets = float32_set("bbox")
    want = summary_dicts("bbox", gt, dets, parity, (1, 10, 100), True, n).stats
    forms = {
        "numpy": columns(dets, lambda rows: np.array(rows, dtype=np.float32)),
        "dlpack": columns(dets, lambda rows: torch.tensor(np.array(rows), dtype=torch.float32)),
    }
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the cast_inputs notice
        for name, cols in forms.items():
            got = core.evaluate_bbox_summary(to_bytes(gt), cols, parity, [1, 10, 100], True, cast_inputs=True,
                                             num_threads=n).stats
            assert got == want, name
        rows = np.array([[d["image_id"], *np.asarray(d["bbox"], dtype=np.float64), d["score"], d["category_id"]]
                         for d in dets], dtype=np.float32)
        n7 = core.evaluate_bbox_summary(to_bytes(gt), rows, parity, [1, 10, 100], True, cast_inputs=True,
                                        num_threads=n).stats
    f32_scores = [dict(d, score=float(np.float32(d["score"]))) for d in dets]
    assert n7 == summary_dicts("bbox", gt, f32_scores, parity, (1, 10, 100), True, n).stats


# ---- NaN IoUs

def nan_set():
    """Boxes whose areas overflow ([0, 0, 1e200, 1e200]) or underflow, crowd
    and not, matched by detections of the same boxes, beside a set of
    ordinary ones; one image holds 8 x 8 of them, past the vector kernels'
    cut-off."""
    gt, dets = make_set(seed=8)
    next_id = max(a["id"] for a in gt["annotations"]) + 1
    edge = [([0, 0, 1e200, 1e200], 0), ([1, 1, 1e-200, 1e-200], 0), ([2, 2, 1e-200, 1e-200], 1),
            ([0, 0, 1e200, 1e200], 1), ([5, 5, 1e200, 1e-200], 0), ([10, 10, 20, 20], 0),
            ([40, 40, 1e-160, 1e-170], 0), ([0, 0, 1e155, 1e160], 0)]
    for j, im in enumerate(gt["images"][:6]):
        rows = edge if j == 0 else edge[j % len(edge):][:2]
        for box, crowd in rows:
            gt["annotations"].append({"id": next_id, "image_id": im["id"], "category_id": 1, "bbox": box,
                                      "area": 100.0, "iscrowd": crowd})
            next_id += 1
            dets.append({"image_id": im["id"], "category_id": 1, "bbox": list(box), "score": 0.95 - 0.01 * j})
    return gt, dets


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route", ROUTES)
def test_nan_ious_match_in_strict(route, n):
    gt, dets = nan_set()
    ev, lines = run_pycocotools(gt, dets, "bbox")
    assert_reference(route("bbox", gt, dets, "strict", (1, 10, 100), True, n), ev, lines)


@pytest.mark.parametrize("n", THREADS)
def test_nan_ious_show_in_strict_matrices_and_stay_zero_in_corrected(n):
    gt, dets = nan_set()
    ev, _ = run_pycocotools(gt, dets, "bbox")
    strict = core.evaluate_bbox_grid(to_bytes(gt), to_bytes(dets), "strict", 100, True, retain_iou=True,
                                     num_threads=n).ious()
    expected = {k: np.asarray(v) for k, v in ev.ious.items() if len(v)}
    assert set(strict) == set(expected)
    for key, v in expected.items():
        assert bits(strict[key].ravel()) == bits(v.ravel()) or np.array_equal(strict[key], v, equal_nan=True), key
    assert any(np.isnan(m).any() for m in strict.values())
    corrected = core.evaluate_bbox_grid(to_bytes(gt), to_bytes(dets), "corrected", 100, True, retain_iou=True,
                                        num_threads=n).ious()
    for key, m in strict.items():
        plain = ~np.isnan(m)
        np.testing.assert_array_equal(corrected[key][plain], m[plain])
        # Non-crowd NaNs read as 0 in corrected (a crowd over an overflowing
        # area is inf / inf in both readings).
        assert not np.isnan(corrected[key]).all() or not plain.all()
    assert sum(int(np.isnan(m).sum()) for m in corrected.values()) < sum(int(np.isnan(m).sum())
                                                                        for m in strict.values())


@pytest.mark.parametrize("parity", ["strict", "corrected"])
def test_nan_ious_survive_partials_that_keep_their_matrices(parity):
    # Ranks keep the NaN IoUs they computed; the merge takes them back.
    gt, dets = nan_set()
    images = sorted({d["image_id"] for d in dets})
    shares = [[d for d in dets if images.index(d["image_id"]) % 2 == r] for r in range(2)]
    blobs = [core.evaluate_instance_to_partial(to_bytes(gt), shares[r], "bbox", r, parity_mode=parity,
                                               retain_iou=True) for r in range(2)]
    merged = core.merge_instance_partials(to_bytes(gt), blobs, "bbox", parity_mode=parity, retain_iou=True)
    one_shot = core.evaluate_bbox_summary(to_bytes(gt), to_bytes(dets), parity, [1, 10, 100], True)
    assert merged.stats == one_shot.stats

"""Strict panoptic quality against a NumPy reference of panopticapi's
pq_compute, image by image, written here from its documented behaviour
(panopticapi itself is not installed): its segment tables are dicts built
from segments_info in list order; the ground truth's areas are the declared
ones, the prediction's its pixel counts; intersections come from np.unique
over gt * 256^3 + prediction; a pair of one category matches above IoU 0.5
with the void pixels of the prediction taken out of the union; of the
unmatched crowd segments it keeps one per category in a dict filled in list
order, so the last listed wins; a prediction more than half on void and
that crowd is not a false positive.

Two behaviours follow from it: the crowd region that counts, when
segments_info is not sorted by id, and ground truth whose label map and
segments_info disagree (an id no segment declares, a declared segment
without pixels, a declared area above the pixel count, a declared id 0),
which strict parity reads as pq_compute does, with one warning a call,
and corrected parity refuses, in the prediction side's words. Every route
that builds or takes ground-truth images is run, at 1 and 8 threads."""

import json
import random
import warnings

import numpy as np
import pytest

import tolmark._core as core

OFFSET = 256 * 256 * 256
VOID = 0
CATEGORIES = {1: True, 2: True, 3: False, 4: False}


# --------------------------------------------------------------------------
# The reference


def pq_compute_image(gt_map, gt_info, dt_map, dt_info):
    """pq_compute's counts of one image: {category: [iou, tp, fp, fn]}."""
    stat = {}

    def row(c):
        return stat.setdefault(c, [0.0, 0, 0, 0])

    gt_segms = {el["id"]: dict(el) for el in gt_info}
    pred_segms = {el["id"]: dict(el) for el in dt_info}
    labels, counts = np.unique(dt_map, return_counts=True)
    for label, n in zip(labels.tolist(), counts.tolist()):
        if label == VOID:
            continue
        pred_segms[label]["area"] = n
    joint = gt_map.astype(np.uint64) * OFFSET + dt_map.astype(np.uint64)
    keys, counts = np.unique(joint, return_counts=True)
    gt_pred = {(k // OFFSET, k % OFFSET): n for k, n in zip(keys.tolist(), counts.tolist())}

    gt_matched, pred_matched = set(), set()
    for (g, p), inter in gt_pred.items():
        if g not in gt_segms or p not in pred_segms:
            continue
        if gt_segms[g].get("iscrowd", 0) == 1:
            continue
        if gt_segms[g]["category_id"] != pred_segms[p]["category_id"]:
            continue
        union = pred_segms[p]["area"] + gt_segms[g]["area"] - inter - gt_pred.get((VOID, p), 0)
        iou = inter / union
        if iou > 0.5:
            r = row(gt_segms[g]["category_id"])
            r[0] += iou
            r[1] += 1
            gt_matched.add(g)
            pred_matched.add(p)

    crowd_labels = {}
    for g, info in gt_segms.items():
        if g in gt_matched:
            continue
        if info.get("iscrowd", 0) == 1:
            crowd_labels[info["category_id"]] = g
            continue
        row(info["category_id"])[3] += 1

    for p, info in pred_segms.items():
        if p in pred_matched:
            continue
        inter = gt_pred.get((VOID, p), 0)
        if info["category_id"] in crowd_labels:
            inter += gt_pred.get((crowd_labels[info["category_id"]], p), 0)
        if inter / info["area"] > 0.5:
            continue
        row(info["category_id"])[2] += 1
    return stat


def pq_compute(images):
    """Counts summed over the images (ascending image id) and pq_average's
    rows: {"per_class": {c: (tp, fp, fn, iou)}, "All"/"Things"/"Stuff":
    (pq, sq, rq, n)}."""
    total = {}
    for image_id in sorted(images):
        for c, (iou, tp, fp, fn) in pq_compute_image(*images[image_id]).items():
            t = total.setdefault(c, [0.0, 0, 0, 0])
            t[0] += iou
            t[1] += tp
            t[2] += fp
            t[3] += fn

    def average(isthing):
        pq = sq = rq = 0.0
        n = 0
        for c, thing in CATEGORIES.items():
            if isthing is not None and thing != isthing:
                continue
            iou, tp, fp, fn = total.get(c, [0.0, 0, 0, 0])
            if tp + fp + fn == 0:
                continue
            n += 1
            pq += iou / (tp + 0.5 * fp + 0.5 * fn)
            sq += iou / tp if tp else 0.0
            rq += tp / (tp + 0.5 * fp + 0.5 * fn)
        return (pq / n, sq / n, rq / n, n) if n else None

    return {
        "per_class": {c: (tp, fp, fn, iou) for c, (iou, tp, fp, fn) in total.items() if tp + fp + fn},
        "All": average(None),
        "Things": average(True),
        "Stuff": average(False),
    }


def assert_equals_reference(summary, ref):
    got = {c: (r.n_tp, r.n_fp, r.n_fn, r.iou_sum) for c, r in summary.per_class().items() if r.n_tp + r.n_fp + r.n_fn}
    assert got == ref["per_class"]
    for key, suffix in (("All", ""), ("Things", "_things"), ("Stuff", "_stuff")):
        want = ref[key]
        row = (getattr(summary, "pq" + suffix), getattr(summary, "sq" + suffix), getattr(summary, "rq" + suffix),
               getattr(summary, "n" + suffix))
        np.testing.assert_allclose(row[:3], want[:3], rtol=1e-12, atol=0)
        assert row[3] == want[3], key


# --------------------------------------------------------------------------
# Inputs: {image_id: (gt_map, gt_segments_info, dt_map, dt_segments_info)}


def info_bytes(images, side):
    k = 1 if side == "gt" else 3
    return json.dumps({str(i): v[k] for i, v in images.items()}).encode()


def categories_bytes():
    return json.dumps([{"id": c, "isthing": t} for c, t in CATEGORIES.items()]).encode()


def generated(seed, n_images=6, h=40, w=56):
    """A band of four crowd tiles of category 1 over rectangles of other
    segments (a few crowds among them), segments_info shuffled; predictions
    made of moved and relabelled copies of them, strays, and predictions of
    category 1 across two crowd tiles (which crowd counts decides whether
    such a one is a false positive)."""
    rng = np.random.default_rng(seed)
    out = {}
    for image_id in range(1, n_images + 1):
        gt = np.zeros((h, w), np.uint32)
        info = []
        for t, s in enumerate(rng.choice(np.arange(400, 800), size=4, replace=False).tolist()):
            gt[:8, t * w // 4:(t + 1) * w // 4] = s
            info.append({"id": s, "category_id": 1, "iscrowd": 1})
        ids = rng.choice(np.arange(1, 400), size=12, replace=False).tolist()
        for j, s in enumerate(ids):
            y, x = int(rng.integers(8, h - 6)), int(rng.integers(0, w - 6))
            gt[y:y + int(rng.integers(4, 16)), x:x + int(rng.integers(4, 20))] = s
            category = 1 if j < 2 else int(rng.integers(1, 5))
            info.append({"id": s, "category_id": category, "iscrowd": int(rng.random() < 0.15)})
        present, counts = np.unique(gt, return_counts=True)
        area = dict(zip(present.tolist(), counts.tolist()))
        info = [dict(s, area=area[s["id"]]) for s in info if s["id"] in area]
        rng.shuffle(info)
        dt = np.zeros((h, w), np.uint32)
        dt_info = []
        for s in info:
            if rng.random() < 0.2:
                continue
            ys, xs = np.nonzero(gt == s["id"])
            dy, dx = rng.integers(-3, 4, size=2)
            d = 1000 + s["id"]
            dt[np.clip(ys + dy, 0, h - 1), np.clip(xs + dx, 0, w - 1)] = d
            cat = s["category_id"] if rng.random() < 0.85 else int(rng.integers(1, 5))
            dt_info.append({"id": d, "category_id": cat})
        for k in range(4):
            y, x = int(rng.integers(8, h - 6)), int(rng.integers(0, w - 6))
            dt[y:y + 8, x:x + 10] = 5000 + k
            dt_info.append({"id": 5000 + k, "category_id": 1 if k < 2 else int(rng.integers(1, 5))})
        for k in range(3):
            x = int(rng.integers(0, w - 10))
            dt[:8, x:x + 10] = 6000 + k
            dt_info.append({"id": 6000 + k, "category_id": 1})
        present_dt = set(np.unique(dt).tolist())
        dt_info = [s for s in dt_info if s["id"] in present_dt]
        out[image_id] = (gt, info, dt, dt_info)
    return out


def sorted_info(images):
    return {i: (g, sorted(gi, key=lambda s: s["id"]), d, di) for i, (g, gi, d, di) in images.items()}


def crowd_order_case():
    """Two crowd regions of category 1 listed 9, then 5, and a prediction
    on four pixels of crowd 5 and one of crowd 9: pq_compute keeps crowd 5
    (the last listed), which ignores the prediction; crowd 9, the highest
    id, would make it a false positive. A thing and a stuff segment found
    exactly besides."""
    gt = np.array([[5, 5, 5, 5, 9, 9, 9, 9, 2, 2, 3, 3]], np.uint32)
    dt = np.array([[1, 1, 1, 1, 1, 0, 0, 0, 2, 2, 3, 3]], np.uint32)
    gt_info = [{"id": 9, "category_id": 1, "iscrowd": 1, "area": 4}, {"id": 5, "category_id": 1, "iscrowd": 1, "area": 4},
               {"id": 2, "category_id": 3, "iscrowd": 0, "area": 2}, {"id": 3, "category_id": 2, "iscrowd": 0, "area": 2}]
    dt_info = [{"id": 1, "category_id": 1}, {"id": 2, "category_id": 3}, {"id": 3, "category_id": 2}]
    return {1: (gt, gt_info, dt, dt_info)}


# --------------------------------------------------------------------------
# The routes: each takes the images and a parity and returns a summary.


def via_handles(images, parity, n):
    gt = core.PanopticDataset.from_arrays({i: v[0] for i, v in images.items()}, info_bytes(images, "gt"),
                                          categories_bytes())
    dt = core.PanopticPredictions.from_arrays({i: v[2] for i, v in images.items()}, info_bytes(images, "dt"))
    return core.evaluate_panoptic(gt, dt, parity, num_threads=n)


def via_partitioned(images, parity, n):
    gt = core.PanopticDataset.from_arrays({i: v[0] for i, v in images.items()}, info_bytes(images, "gt"),
                                          categories_bytes())
    dt = core.PanopticPredictions.from_arrays({i: v[2] for i, v in images.items()}, info_bytes(images, "dt"))
    manifest = {"manifest_version": "1", "key_kind": "image_id",
                "rows": [{"key": i, "half": str(i % 2)} for i in images]}
    return core.evaluate_panoptic_partitioned(gt, dt, parity, True, False, 0.02, manifest, num_threads=n).overall


def items(images):
    return [(i, g, json.dumps(gi).encode(), d, json.dumps(di).encode()) for i, (g, gi, d, di) in images.items()]


def via_partials(images, parity, n):
    ids = sorted(images)
    # With the per-image deltas kept, the IoU sums are the one-shot's to the bit.
    blobs = [core.evaluate_panoptic_to_partial(items({i: images[i] for i in ids[r::2]}), categories_bytes(), parity,
                                               r, retain_per_image_deltas=True, num_threads=n) for r in range(2)]
    return core.merge_panoptic_partials(categories_bytes(), blobs, parity, retain_per_image_deltas=True)


def png_of(ids):
    cv2 = pytest.importorskip("cv2")
    ids = ids.astype(np.uint32)
    rgb = np.stack([ids % 256, (ids // 256) % 256, ids // 65536], axis=-1).astype(np.uint8)
    ok, buf = cv2.imencode(".png", np.ascontiguousarray(rgb[:, :, ::-1]))
    assert ok
    return buf.tobytes()


def via_background(images, parity, n, png=False):
    with core.BackgroundPanopticEvaluator(categories_bytes(), parity, num_threads=n) as ev:
        for i, g, gi, d, di in items(images):
            if png:
                ev.submit_png(i, png_of(g), gi, png_of(d), di)
            else:
                ev.submit(i, g, gi, d, di)
        return ev.finalize()


ROUTES = {
    "evaluate_panoptic": via_handles,
    "evaluate_panoptic_partitioned": via_partitioned,
    "to_partial+merge": via_partials,
    "BackgroundPanopticEvaluator.submit": via_background,
    "BackgroundPanopticEvaluator.submit_png": lambda im, p, n: via_background(im, p, n, png=True),
}
ROUTE_CASES = [pytest.param(name, n, id=f"{name}-{n}") for name in ROUTES for n in (1, 8)]


def quiet(route, images, parity, n):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return route(images, parity, n)


# --------------------------------------------------------------------------
# The crowd region of a category


@pytest.mark.parametrize("name, n", ROUTE_CASES)
def test_strict_crowd_region_is_the_last_listed(name, n):
    route = ROUTES[name]
    case = crowd_order_case()
    ref = pq_compute(case)
    assert 1 not in ref["per_class"]  # the prediction is ignored
    assert_equals_reference(quiet(route, case, "strict", n), ref)
    # Listed by id, the highest id comes last and wins: a false positive.
    by_id = sorted_info(case)
    assert pq_compute(by_id)["per_class"][1] == (0, 1, 0, 0.0)
    assert_equals_reference(quiet(route, by_id, "strict", n), pq_compute(by_id))
    # Corrected parity counts every crowd region of the category.
    row = quiet(route, case, "corrected", n).per_class().get(1)
    assert row is None or (row.n_tp, row.n_fp, row.n_fn) == (0, 0, 0)


@pytest.mark.parametrize("name, n", ROUTE_CASES)
def test_strict_counts_equal_pq_compute_with_segments_info_unsorted(name, n):
    route = ROUTES[name]
    images = generated(7)
    ref = pq_compute(images)
    assert_equals_reference(quiet(route, images, "strict", n), ref)
    # The set tells the crowd rules apart.
    assert pq_compute(sorted_info(images))["per_class"] != ref["per_class"]


@pytest.mark.parametrize("seed", range(4))
def test_random_sets_equal_pq_compute(seed):
    images = generated(100 + seed, n_images=10)
    ref = pq_compute(images)
    for n in (1, 8):
        assert_equals_reference(quiet(via_handles, images, "strict", n), ref)


# --------------------------------------------------------------------------
# Ground truth that disagrees with its segments_info


def faulty(kind):
    """A clean image 1 and an image 3 with one fault of `kind`; the
    prediction of image 3 is shaped so that the fault changes its counts."""
    images = crowd_order_case()
    gt = np.zeros((6, 8), np.uint32)
    gt[:, :4] = 10
    gt[:, 4:] = 11
    gt_info = [{"id": 10, "category_id": 2, "iscrowd": 0, "area": 24}, {"id": 11, "category_id": 3, "iscrowd": 0,
                                                                         "area": 24}]
    dt = np.zeros((6, 8), np.uint32)
    dt[:, :4] = 20
    dt[:, 4:] = 21
    dt_info = [{"id": 20, "category_id": 2}, {"id": 21, "category_id": 3}]
    if kind == "undeclared":
        gt[:3, :4] = 77  # half of segment 10's pixels belong to no segment
        gt_info[0]["area"] = 12
        fault = "unknown panoptic ground-truth segment id 77 on image_id=3"
    elif kind == "missing":
        gt_info.append({"id": 12, "category_id": 4, "iscrowd": 0, "area": 9})
        fault = "panoptic ground-truth segment id 12 declared in segments_info missing from PNG (image_id=3)"
    elif kind == "missing-crowd":
        # The last listed crowd of category 2 has no pixel: the stray
        # prediction on the real crowd is a false positive for pq_compute.
        gt[0, :] = 13
        dt[0, :] = 22
        gt_info = [{"id": 13, "category_id": 2, "iscrowd": 1, "area": 8}, dict(gt_info[0], area=20), gt_info[1],
                   {"id": 14, "category_id": 2, "iscrowd": 1, "area": 5}]
        gt_info[2]["area"] = 20
        dt_info.append({"id": 22, "category_id": 2})
        fault = "panoptic ground-truth segment id 14 declared in segments_info missing from PNG (image_id=3)"
    elif kind == "area-above":
        gt_info[0]["area"] = 60  # IoU 24 / 60: the exact prediction no longer matches
        fault = ("invalid panoptic input: image_id=3: ground-truth segment id 10 declares area 60 but covers 24 "
                 "pixels; parity_mode=\"corrected\" takes a declared area only when it is the segment's pixel count")
    elif kind == "id-zero":
        # Void declared as a stuff segment: the prediction on the void pixels
        # matches it (IoU 16 / (16 + 40 - 16 - 16)), where void alone would
        # ignore that prediction.
        gt[:2, :] = 0
        gt_info[0]["area"] = 16
        gt_info[1]["area"] = 16
        gt_info.append({"id": 0, "category_id": 4, "iscrowd": 0, "area": 40})
        dt[:2, :] = 23
        dt_info.append({"id": 23, "category_id": 4})
        fault = "panoptic ground-truth segment id 0 declared in segments_info missing from PNG (image_id=3)"
    else:
        raise AssertionError(kind)
    images[3] = (gt, gt_info, dt, dt_info)
    return images, fault


FAULTS = ["undeclared", "missing", "missing-crowd", "area-above", "id-zero"]


def warning_text(fault, n_images=1):
    one = n_images == 1
    return (f"tolmark: {n_images} panoptic ground-truth image" + (" disagrees with its" if one else
            "s disagree with their") + f" segments_info (the first: {fault}); parity_mode=\"strict\" reads such a "
            "ground truth as panopticapi does (an id no segment declares is neither a segment nor void, a declared "
            "segment without pixels is missed, a declared area is taken as given, a declared id 0 makes the void "
            "pixels that segment), parity_mode=\"corrected\" refuses it")


@pytest.mark.parametrize("kind", FAULTS)
def test_each_fault_changes_pq_compute(kind):
    # The fixtures bite: the same image read as if it agreed gives other counts.
    images, _ = faulty(kind)
    gt, info, dt, dt_info = images[3]
    ref = pq_compute_image(gt, info, dt, dt_info)
    if kind == "undeclared":
        agreed = pq_compute_image(np.where(gt == 77, 10, gt), [dict(info[0], area=24), info[1]], dt, dt_info)
    elif kind in ("missing", "missing-crowd"):
        agreed = pq_compute_image(gt, info[:-1], dt, dt_info)
    elif kind == "area-above":
        agreed = pq_compute_image(gt, [dict(info[0], area=24), info[1]], dt, dt_info)
    else:
        agreed = pq_compute_image(gt, info[:-1], dt, dt_info)
    assert ref != agreed


@pytest.mark.parametrize("name, n", ROUTE_CASES)
@pytest.mark.parametrize("kind", FAULTS)
def test_strict_reads_a_disagreeing_ground_truth_as_pq_compute_and_warns(kind, name, n):
    images, fault = faulty(kind)
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        summary = ROUTES[name](images, "strict", n)
    assert [str(w.message) for w in got] == [warning_text(fault)]
    assert got[0].category is UserWarning
    assert_equals_reference(summary, pq_compute(images))


@pytest.mark.parametrize("name, n", ROUTE_CASES)
@pytest.mark.parametrize("kind", FAULTS)
def test_corrected_refuses_a_disagreeing_ground_truth(kind, name, n):
    images, fault = faulty(kind)
    with pytest.raises(ValueError) as e:
        quiet(ROUTES[name], images, "corrected", n)
    assert fault in str(e.value)
    if name in ("evaluate_panoptic", "evaluate_panoptic_partitioned", "to_partial+merge"):
        assert str(e.value) == fault


def test_one_warning_names_the_lowest_image_of_many():
    images = generated(3, n_images=5)
    pairs = {}
    for image_id, kind in ((7, "missing"), (4, "area-above"), (9, "undeclared")):
        faulted, _ = faulty(kind)
        pairs[image_id] = faulted[3]
    images.update(pairs)
    _, first = faulty("area-above")
    for n in (1, 8):
        with warnings.catch_warnings(record=True) as got:
            warnings.simplefilter("always")
            summary = via_handles(images, "strict", n)
        assert [str(w.message) for w in got] == [warning_text(first.replace("image_id=3", "image_id=4"), 3)]
        assert_equals_reference(summary, pq_compute(images))
        with pytest.raises(ValueError, match=r"^invalid panoptic input: image_id=4: ground-truth segment id 10 "):
            via_handles(images, "corrected", n)
    # The partial ranks each see their share; the merge warns of nothing.
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        merged = via_partials(images, "strict", 8)
    assert len(got) == 2 and all("panoptic ground-truth image" in str(w.message) for w in got)
    assert_equals_reference(merged, pq_compute(images))


def test_a_ground_truth_that_agrees_raises_no_warning_in_either_parity():
    images = generated(11)
    for parity in ("strict", "corrected"):
        for route in ROUTES.values():
            quiet(route, images, parity, 8)


def test_random_shuffles_of_the_lists_follow_pq_compute():
    # The same images with segments_info in several orders: every order is
    # pq_compute's, and at least two orders give different counts.
    base = generated(21, n_images=4)
    seen = set()
    rng = random.Random(0)
    for _ in range(6):
        images = {}
        for i, (g, gi, d, di) in base.items():
            gi = list(gi)
            rng.shuffle(gi)
            images[i] = (g, gi, d, di)
        ref = pq_compute(images)
        assert_equals_reference(quiet(via_handles, images, "strict", 8), ref)
        seen.add(json.dumps(sorted(ref["per_class"].items())))
    assert len(seen) > 1

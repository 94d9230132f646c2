"""Panoptic quality of the native core against torchmetrics' PanopticQuality
and a NumPy reference written here from the published definition (Kirillov
et al., "Panoptic Segmentation": IoU above 0.5 with ground-truth void taken
out of the union, crowd regions never matched, a prediction lying more than
half on void or same-category crowd is not a false positive), on the COCO
panoptic examples with perturbed predictions and on generated label maps.
The boundary variant is checked against bands computed with OpenCV's
erosion. The core is reached through the test-only `_testhooks` module."""

import json
import math

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")

VOID_CATEGORY = 100000  # a category in neither set, for torchmetrics' void


# --------------------------------------------------------------------------
# Inputs


class Pair:
    """One image: label maps (uint32, 0 = void) and segments
    {id: (category, iscrowd, declared area)} for the ground truth,
    {id: category} for the prediction."""

    def __init__(self, image_id, gt_map, gt_segs, dt_map, dt_segs):
        self.image_id = image_id
        self.gt_map = np.ascontiguousarray(gt_map, dtype=np.uint32)
        self.gt_segs = gt_segs
        self.dt_map = np.ascontiguousarray(dt_map, dtype=np.uint32)
        # Only segments that cover pixels may be declared on the prediction side.
        present = set(np.unique(self.dt_map).tolist())
        self.dt_segs = {k: v for k, v in dt_segs.items() if k in present}

    def hook_tuple(self):
        gs = [(k, c, int(crowd), area) for k, (c, crowd, area) in self.gt_segs.items()]
        ds = [(k, c) for k, c in self.dt_segs.items()]
        return (self.image_id, self.gt_map, gs, self.dt_map, ds)


def run_core(hooks, pairs, categories, **kw):
    return hooks.panoptic_eval([p.hook_tuple() for p in pairs], categories, **kw)


def rgb_ids(path):
    bgr = cv2.imread(str(path), cv2.IMREAD_COLOR)
    rgb = bgr[:, :, ::-1].astype(np.uint32)
    return rgb[:, :, 0] + 256 * rgb[:, :, 1] + 65536 * rgb[:, :, 2]


@pytest.fixture(scope="module")
def examples(shared_data):
    root = shared_data / "panoptic-examples"
    doc = json.loads((root / "panoptic_examples.json").read_text())
    cats = {c["id"]: bool(c["isthing"]) for c in json.loads((root / "panoptic_coco_categories.json").read_text())}
    images = []
    for a in doc["annotations"]:
        ids = rgb_ids(root / "panoptic_examples" / a["file_name"])
        segs = {s["id"]: (s["category_id"], bool(s["iscrowd"]), s["area"]) for s in a["segments_info"]}
        images.append((a["image_id"], a["file_name"], ids, segs))
    return root, cats, images


# --------------------------------------------------------------------------
# The NumPy reference


def band_distance(ratio, h, w):
    x = np.round(ratio * math.sqrt(h * h + w * w))  # halves to even
    return int(x) if math.isfinite(x) and x >= 1 else 1


def bands(label_map, ids, d):
    """Per segment: its pixels within d (Chebyshev) of a pixel outside it or
    of the image border, as mask - erode(mask, 3x3, d iterations)."""
    kernel = np.ones((3, 3), np.uint8)
    out = {}
    for s in ids:
        m = (label_map == s).astype(np.uint8)
        er = cv2.erode(m, kernel, iterations=d, borderType=cv2.BORDER_CONSTANT, borderValue=0)
        out[s] = (m == 1) & (er == 0)
    return out


def reference_image_counts(p, parity, boundary_ratio=None, threshold=0.5):
    combined = (p.gt_map.astype(np.uint64) << np.uint64(32)) | p.dt_map.astype(np.uint64)
    keys, counts = np.unique(combined, return_counts=True)
    inter = {(int(k >> 32), int(k & 0xFFFFFFFF)): int(c) for k, c in zip(keys, counts)}
    dt_ids, dt_counts = np.unique(p.dt_map, return_counts=True)
    dt_area = dict(zip(dt_ids.tolist(), dt_counts.tolist()))
    if boundary_ratio is not None:
        h, w = p.gt_map.shape
        d = band_distance(boundary_ratio, h, w)
        gb, db = bands(p.gt_map, p.gt_segs, d), bands(p.dt_map, p.dt_segs, d)
        gt_void = p.gt_map == 0

    counts_by_cat = {}

    def entry(c):
        return counts_by_cat.setdefault(c, [0.0, 0, 0, 0])

    gt_matched, dt_matched = set(), set()
    for g in sorted(p.gt_segs):
        gc, crowd, garea = p.gt_segs[g]
        if crowd:
            continue
        for d_ in sorted(p.dt_segs):
            if d_ in dt_matched or p.dt_segs[d_] != gc:
                continue
            i = inter.get((g, d_), 0)
            if i == 0:
                continue
            union = max(garea + dt_area[d_] - i, 0) - inter.get((0, d_), 0)
            if union <= 0:
                continue
            value = i / union
            if boundary_ratio is not None:
                bi = int(np.count_nonzero(gb[g] & db[d_]))
                bu = int(gb[g].sum()) + int(db[d_].sum()) - bi
                bv = int(np.count_nonzero(gt_void & db[d_]))
                value = min(value, bi / (bu - bv) if bu > bv else 0.0)
            if value > threshold:
                e = entry(gc)
                e[0] += value
                e[1] += 1
                gt_matched.add(g)
                dt_matched.add(d_)
                break
    crowd_by_cat = {}
    for g in p.gt_segs:  # segments_info order
        gc, crowd, _ = p.gt_segs[g]
        if crowd:
            crowd_by_cat.setdefault(gc, []).append(g)
        elif g not in gt_matched:
            entry(gc)[3] += 1
    for d_ in sorted(p.dt_segs):
        if d_ in dt_matched:
            continue
        c = p.dt_segs[d_]
        crowds = crowd_by_cat.get(c, [])
        if parity == "strict":
            crowds = crowds[-1:]  # the category's last crowd segment listed, as pq_compute keeps it
        ignored = inter.get((0, d_), 0) + sum(inter.get((g, d_), 0) for g in crowds)
        if ignored / dt_area[d_] > 0.5:
            continue
        entry(c)[2] += 1
    return counts_by_cat


def reference_summary(pairs, categories, parity="strict", boundary_ratio=None, threshold=0.5):
    total = {}
    for p in sorted(pairs, key=lambda q: q.image_id):
        for c, (iou, tp, fp, fn) in reference_image_counts(p, parity, boundary_ratio, threshold).items():
            t = total.setdefault(c, [0.0, 0, 0, 0])
            t[0] += iou
            t[1] += tp
            t[2] += fp
            t[3] += fn
    per = {}
    for c, (iou, tp, fp, fn) in total.items():
        d = tp + 0.5 * fp + 0.5 * fn
        per[c] = (iou / d if d else 0.0, iou / tp if tp else 0.0, tp / d if d else 0.0, tp, fp, fn, iou)

    def avg(keep):
        rows = [per[c] for c in per if keep(c) and sum(per[c][3:6]) > 0]
        if not rows:
            return (0.0, 0.0, 0.0, 0)
        a = np.array([r[:3] for r in rows])
        return (*a.mean(axis=0).tolist(), len(rows))

    return {
        "all": avg(lambda c: True),
        "things": avg(lambda c: categories.get(c) is True),
        "stuff": avg(lambda c: categories.get(c) is False),
        "per_class": per,
    }


def assert_matches_reference(core, ref):
    assert set(core["per_class"]) == set(ref["per_class"])
    for c, want in ref["per_class"].items():
        got = core["per_class"][c]
        assert got[3:6] == want[3:6], c
        np.testing.assert_allclose(got[:3] + (got[6],), want[:3] + (want[6],), rtol=1e-12, atol=1e-15)
    for key, suffix in (("all", ""), ("things", "_things"), ("stuff", "_stuff")):
        pq, sq, rq, n = ref[key]
        assert core["n" + suffix] == n, key
        np.testing.assert_allclose(
            [core["pq" + suffix], core["sq" + suffix], core["rq" + suffix]], [pq, sq, rq], rtol=1e-12, atol=1e-15
        )


# --------------------------------------------------------------------------
# torchmetrics


def torchmetrics_values(pairs, categories):
    torch = pytest.importorskip("torch")
    tm = pytest.importorskip("torchmetrics.detection")
    things = {c for c, t in categories.items() if t}
    stuffs = {c for c, t in categories.items() if not t}
    metric = tm.PanopticQuality(
        things=things, stuffs=stuffs, return_sq_and_rq=True, return_per_class=True, allow_unknown_preds_category=True
    )
    overall = tm.PanopticQuality(things=things, stuffs=stuffs, return_sq_and_rq=True, allow_unknown_preds_category=True)

    def encode(label_map, cat_of):
        cat = np.full(label_map.shape, VOID_CATEGORY, np.int64)
        inst = np.zeros(label_map.shape, np.int64)
        for s, c in cat_of.items():
            m = label_map == s
            cat[m] = c
            if categories[c]:
                inst[m] = s
        return torch.from_numpy(np.stack([cat, inst], axis=-1)[None])

    for p in pairs:
        target = encode(p.gt_map, {k: v[0] for k, v in p.gt_segs.items()})
        preds = encode(p.dt_map, p.dt_segs)
        metric.update(preds, target)
        overall.update(preds, target)
    rows = metric.compute().numpy()
    order = sorted(things) + sorted(stuffs)
    return overall.compute().numpy(), dict(zip(order, rows))


FILLER_ID = 1 << 25
FILLER_CATEGORY = 99999


def fill_prediction_void(pairs, categories):
    """torchmetrics drops predicted void pixels from the ground truth's area
    too, where the definition keeps them in the union. The comparison
    therefore gives every predicted void pixel on a ground-truth segment to
    one extra stuff prediction, the same input for both."""
    cats = {**categories, FILLER_CATEGORY: False}
    out = []
    for p in pairs:
        dt = p.dt_map.copy()
        dt[(dt == 0) & (p.gt_map != 0)] = FILLER_ID
        out.append(Pair(p.image_id, p.gt_map, p.gt_segs, dt, {**p.dt_segs, FILLER_ID: FILLER_CATEGORY}))
    return out, cats


# torchmetrics keeps the per-segment IoUs in float32 (differences of a few
# 1e-9 relative over these images); its counts are exact, so 1e-6 still
# tells every changed match apart.
TM_RTOL = 1e-6


def assert_matches_torchmetrics(core, pairs, categories):
    overall, per_class = torchmetrics_values(pairs, categories)
    np.testing.assert_allclose([core["pq"], core["sq"], core["rq"]], overall, rtol=TM_RTOL, atol=1e-12)
    for c, row in per_class.items():
        got = core["per_class"].get(c, (0.0, 0.0, 0.0))
        np.testing.assert_allclose(got[:3], row, rtol=TM_RTOL, atol=1e-12, err_msg=str(c))


# --------------------------------------------------------------------------
# Perturbations of a ground-truth map into a prediction


def void_crowd(ids, segs):
    """Crowd regions as void: torchmetrics has no crowd flag."""
    ids = ids.copy()
    for s, (_, crowd, _) in segs.items():
        if crowd:
            ids[ids == s] = 0
    kept = {s: v for s, v in segs.items() if not v[1]}
    return ids, kept


def perturb(kind, ids, segs, categories, rng):
    dt = ids.copy()
    cats = {s: c for s, (c, _, _) in segs.items()}
    things = [s for s in sorted(segs) if categories[cats[s]] and not segs[s][1]]
    if kind == "identical":
        pass
    elif kind == "eroded":
        kernel = np.ones((3, 3), np.uint8)
        for s in segs:
            m = (ids == s).astype(np.uint8)
            er = cv2.erode(m, kernel, iterations=int(rng.integers(1, 5)), borderType=cv2.BORDER_CONSTANT, borderValue=0)
            dt[(m == 1) & (er == 0)] = 0
    elif kind == "shifted":
        dy, dx = int(rng.integers(2, 9)), int(rng.integers(2, 9))
        dt = np.zeros_like(ids)
        dt[dy:, dx:] = ids[:-dy, :-dx]
    elif kind == "merged":
        by_cat = {}
        for s in things:
            by_cat.setdefault(cats[s], []).append(s)
        for group in by_cat.values():
            for a, b in zip(group[::2], group[1::2]):
                dt[ids == b] = a
    elif kind == "split":
        fresh = int(ids.max()) + 1
        for s in things:
            ys, xs = np.nonzero(ids == s)
            if len(xs) < 2:
                continue
            right = (ids == s) & (np.arange(ids.shape[1])[None, :] > np.median(xs))
            dt[right] = fresh
            cats[fresh] = cats[s]
            fresh += 1
    elif kind == "wrong_category":
        thing_cats = sorted(c for c, t in categories.items() if t)
        for s in things:
            if rng.random() < 0.4:
                cats[s] = int(rng.choice(thing_cats))
    else:
        raise AssertionError(kind)
    return dt, cats


PERTURBATIONS = ["identical", "eroded", "shifted", "merged", "split", "wrong_category"]


def example_pairs(examples, kind, seed, crowd_as_void):
    _, cats, images = examples
    rng = np.random.default_rng(seed)
    pairs = []
    for image_id, _, ids, segs in images:
        if crowd_as_void:
            ids, segs = void_crowd(ids, segs)
        dt, dt_cats = perturb(kind, ids, segs, cats, rng)
        pairs.append(Pair(image_id, ids, segs, dt, dt_cats))
    return pairs


# --------------------------------------------------------------------------
# Generated label maps


def generated_pairs(seed, n_images=6, h=96, w=128, with_crowd=False, things=(5, 25)):
    """Blocks of thing instances over one region per stuff category, with
    void; predictions are the ground truth shifted, eroded, with spurious
    blocks and some thing categories changed."""
    rng = np.random.default_rng(seed)
    categories = {1: True, 2: True, 3: True, 7: False, 8: False, 9: False}
    pairs = []
    for k in range(n_images):
        gt = np.zeros((h, w), np.uint32)
        segs = {}
        next_id = 1
        for c in (7, 8, 9):  # stuff: horizontal bands, at most one per category
            if rng.random() < 0.8:
                y0 = int(rng.integers(0, h - 10))
                gt[y0 : y0 + int(rng.integers(5, 40)), :] = next_id
                segs[next_id] = (c, False, 0)
                next_id += 1
        for _ in range(int(rng.integers(*things))):
            c = int(rng.choice([1, 2, 3]))
            y, x = int(rng.integers(0, h - 4)), int(rng.integers(0, w - 4))
            gt[y : y + int(rng.integers(3, 30)), x : x + int(rng.integers(3, 30))] = next_id
            segs[next_id] = (c, bool(with_crowd and rng.random() < 0.15), 0)
            next_id += 1
        present, counts = np.unique(gt, return_counts=True)
        area = dict(zip(present.tolist(), counts.tolist()))
        segs = {s: (c, crowd, area[s]) for s, (c, crowd, _) in segs.items() if s in area}
        dt = np.zeros_like(gt)
        dy, dx = int(rng.integers(-2, 3)), int(rng.integers(-2, 3))
        ys, xs = slice(max(dy, 0), h + min(dy, 0)), slice(max(dx, 0), w + min(dx, 0))
        ys0, xs0 = slice(max(-dy, 0), h + min(-dy, 0)), slice(max(-dx, 0), w + min(-dx, 0))
        dt[ys, xs] = gt[ys0, xs0]
        dt_cats = {s: c for s, (c, _, _) in segs.items()}
        for s, (c, _, _) in segs.items():
            if categories[c] and rng.random() < 0.2:
                dt_cats[s] = int(rng.choice([1, 2, 3]))
        for j in range(int(rng.integers(0, 4))):
            sid = 1000 + j
            y, x = int(rng.integers(0, h - 4)), int(rng.integers(0, w - 4))
            dt[y : y + int(rng.integers(3, 20)), x : x + int(rng.integers(3, 20))] = sid
            dt_cats[sid] = int(rng.choice([1, 2, 3]))
        pairs.append(Pair(k * 7 - 10, gt, segs, dt, dt_cats))
    return pairs, categories


# --------------------------------------------------------------------------
# Tests


def test_png_decoding_matches_opencv(hooks, examples):
    root, _, images = examples
    for image_id, file_name, ids, segs in images:
        data = (root / "panoptic_examples" / file_name).read_bytes()
        declared = [(s, c, int(crowd), area) for s, (c, crowd, area) in segs.items()]
        h, w, raw, areas = hooks.panoptic_decode_png(image_id, data, declared, "gt")
        assert (h, w) == ids.shape
        np.testing.assert_array_equal(np.frombuffer(raw, np.uint32).reshape(h, w), ids)
        assert areas == {s: a for s, (_, _, a) in segs.items()}
        # The prediction side recounts the areas from the pixels.
        _, _, _, counted = hooks.panoptic_decode_png(image_id, data, declared, "dt")
        present, n = np.unique(ids, return_counts=True)
        assert counted == {s: c for s, c in zip(present.tolist(), n.tolist()) if s in segs}


@pytest.mark.parametrize("kind", PERTURBATIONS)
@pytest.mark.parametrize("parity", ["strict", "corrected"])
def test_examples_against_numpy_reference(hooks, examples, kind, parity):
    _, cats, _ = examples
    pairs = example_pairs(examples, kind, seed=PERTURBATIONS.index(kind), crowd_as_void=False)
    core = run_core(hooks, pairs, cats, parity="corrected" if parity == "corrected" else "strict")
    assert_matches_reference(core, reference_summary(pairs, cats, parity))


@pytest.mark.parametrize("kind", PERTURBATIONS)
def test_examples_against_torchmetrics(hooks, examples, kind):
    _, cats, _ = examples
    pairs = example_pairs(examples, kind, seed=10 + PERTURBATIONS.index(kind), crowd_as_void=True)
    pairs, cats = fill_prediction_void(pairs, cats)
    core = run_core(hooks, pairs, cats, parity="corrected")
    assert_matches_torchmetrics(core, pairs, cats)
    assert_matches_reference(core, reference_summary(pairs, cats, "corrected"))


@pytest.mark.parametrize("seed", range(3))
def test_generated_against_torchmetrics_and_numpy(hooks, seed):
    pairs, cats = fill_prediction_void(*generated_pairs(seed))
    core = run_core(hooks, pairs, cats, parity="corrected")
    assert_matches_torchmetrics(core, pairs, cats)
    assert_matches_reference(core, reference_summary(pairs, cats, "corrected"))


@pytest.mark.parametrize("parity", ["strict", "corrected"])
def test_generated_with_crowd_against_numpy(hooks, parity):
    pairs, cats = generated_pairs(41, n_images=10, with_crowd=True)
    core = run_core(hooks, pairs, cats, parity=parity)
    assert_matches_reference(core, reference_summary(pairs, cats, parity))


@pytest.mark.parametrize(
    "source, ratio",
    [
        pytest.param("generated", 0.02, id="generated-d3"),
        pytest.param("generated", 0.06, id="generated-d10"),
        pytest.param("examples", 0.02, id="examples-d15"),
        pytest.param("examples", 0.005, id="examples-d4"),
    ],
)
def test_boundary_against_opencv_bands(hooks, examples, source, ratio):
    if source == "generated":
        pairs, cats = generated_pairs(77, n_images=5)
    else:
        cats = examples[1]
        pairs = example_pairs(examples, "eroded", seed=3, crowd_as_void=False)
    core = run_core(hooks, pairs, cats, boundary=True, dilation_ratio=ratio)
    ref = reference_summary(pairs, cats, "strict", boundary_ratio=ratio)
    assert_matches_reference(core, ref)
    # The band only ever lowers the value a pair is matched with.
    plain = reference_summary(pairs, cats, "strict")
    assert sum(r[3] for r in ref["per_class"].values()) <= sum(r[3] for r in plain["per_class"].values())


@pytest.mark.parametrize(
    "things, n_segments",
    [
        # The kernel reads label maps coded one byte a pixel up to 254
        # segments an image, two bytes beyond.
        pytest.param((150, 200), (100, 254), id="one-byte-codes"),
        pytest.param((700, 800), (255, 65534), id="two-byte-codes"),
    ],
)
@pytest.mark.parametrize("parity", ["strict", "corrected"])
def test_many_segments_against_numpy(hooks, things, n_segments, parity):
    pairs, cats = generated_pairs(13, n_images=3, h=192, w=256, with_crowd=True, things=things)
    for p in pairs:
        assert n_segments[0] <= len(p.gt_segs) <= n_segments[1]
        assert n_segments[0] <= len(p.dt_segs) <= n_segments[1]
    core = run_core(hooks, pairs, cats, parity=parity)
    assert_matches_reference(core, reference_summary(pairs, cats, parity))


def test_threshold_zero_against_numpy(hooks):
    pairs, cats = generated_pairs(5)
    core = run_core(hooks, pairs, cats, threshold=0.0)
    assert_matches_reference(core, reference_summary(pairs, cats, "strict", threshold=0.0))


def contiguous_splits(rng, n):
    cuts = sorted(rng.choice(np.arange(1, n), size=min(4, n - 1), replace=False).tolist())
    bounds = [0, *cuts, n]
    return [list(rng.permutation(np.arange(a, b)).tolist()) for a, b in zip(bounds, bounds[1:])]


@pytest.mark.parametrize("boundary", [False, True])
def test_drivers_streaming_and_partials_agree_exactly(hooks, boundary):
    pairs, cats = generated_pairs(9, n_images=24, with_crowd=True)
    pairs.sort(key=lambda p: p.image_id)
    kw = dict(boundary=boundary, dilation_ratio=0.05)
    want = run_core(hooks, pairs, cats, **kw)
    rng = np.random.default_rng(3)
    runs = [
        run_core(hooks, pairs, cats, num_threads=3, **kw),
        run_core(hooks, pairs, cats, mode="updates", **kw),
    ]
    for _ in range(3):
        runs.append(run_core(hooks, pairs, cats, mode="batches", plan=contiguous_splits(rng, len(pairs)), num_threads=4, **kw))
        ranks = [[], [], []]
        for i in range(len(pairs)):
            ranks[int(rng.integers(0, 3))].append(i)
        runs.append(run_core(hooks, pairs, cats, mode="partials", plan=ranks, retain=True, num_threads=2, **kw))
    for got in runs:
        assert got == want


def test_big_endian_label_maps_are_refused(hooks):
    gt = np.ones((2, 3), dtype=">u4")
    dt = np.ones((2, 3), dtype=np.uint32)
    with pytest.raises(ValueError, match="native-byte-order uint32"):
        hooks.panoptic_eval([(1, gt, [(1, 1)], dt, [(1, 1)])], {1: True})
    # The same values in native order are fine.
    out = hooks.panoptic_eval([(1, gt.astype(np.uint32), [(1, 1, 0, 6)], dt, [(1, 1)])], {1: True}, things_stuff_split=False)
    assert out["pq"] == 1.0

"""Every route gives its reference bit for bit, or refuses before any work
with the reference's words. Instance routes: the grid accumulated and
summarized, the CocoDataset handle routes, the background evaluator fed in
random batch sizes and orders, the partial blobs of 1 to 5 ranks merged and
the overall summary of a partitioned run; panoptic and semantic routes
alike. A table: parameter rows (each varies one parameter) by routes, each
route run on the rows whose parameters it takes."""

import json
import random

import numpy as np
import pytest

import tolmark._core as core
from eval_sets import make_set, to_bytes
from panoptic_inputs import categories_json, handles, rank_items, summary_state
from semantic_sets import random_maps
from test_panoptic_oracles import Pair, generated_pairs

# ---------------------------------------------------------------------------
# Instance routes.

# [100] is refused by the one-shot summary (its recall lines read three
# ladder positions): every route must refuse it too, before any work.
LADDERS = [[1, 10, 100], [1, 10, 300], [5, 50, 500], [1, 10, 50], [100]]
PARITIES = ["corrected", "strict"]
DEFAULT_LADDER = {"bbox": [1, 10, 100], "segm": [1, 10, 100], "boundary": [1, 10, 100], "keypoints": [20]}
AREAS = core.Breakdown.from_ranges("area", [("all", 0, 1e10), ("small", 0, 600), ("medium", 600, 4000),
                                            ("large", 4000, 1e10)])
# Named otherwise than the summary lines: the summary refuses to read them.
MISNAMED_AREAS = core.Breakdown.from_ranges("area", [("all", 0, 1e10), ("tiny", 0, 600), ("medium", 600, 4000),
                                                     ("large", 4000, 1e10)])


def shown(v):
    if isinstance(v, list):
        return "-".join(map(str, v))
    if isinstance(v, core.Breakdown):
        return "-".join(label for label, _, _ in v.buckets)
    return str(v)


def row(kind, parity, **params):
    params.setdefault("ladder", DEFAULT_LADDER[kind])
    varied = "-".join(f"{k}={shown(v)}" for k, v in params.items())
    return pytest.param(kind, parity, params, id=f"{kind}-{parity}-{varied}")


INSTANCE_ROWS = (
    [row(kind, parity, ladder=ladder) for kind in ("bbox", "segm") for parity in PARITIES for ladder in LADDERS]
    + [row("bbox", parity, use_cats=False) for parity in PARITIES]
    + [row("segm", "strict", use_cats=False)]
    + [row("keypoints", parity) for parity in PARITIES]
    + [row("keypoints", "strict", ladder=[5, 20]), row("keypoints", "corrected", ladder=[1, 10, 100]),
       row("keypoints", "corrected", use_cats=False)]
    + [row("bbox", parity, iou_thresholds=[0.5, 0.75]) for parity in PARITIES]
    + [row("segm", "corrected", iou_thresholds=[0.55, 0.65, 0.8, 0.95])]
    + [row("bbox", parity, area_ranges=AREAS) for parity in PARITIES]
    + [row("segm", "strict", area_ranges=AREAS), row("bbox", "strict", area_ranges=MISNAMED_AREAS)]
    + [row("bbox", parity, recall_thresholds=[0.0, 0.25, 0.5, 0.75, 1.0]) for parity in PARITIES]
    # Unsorted: strict fills the recall thresholds as the reference does,
    # which differs from the corrected fill on such a list only.
    + [row("segm", parity, recall_thresholds=[0.5, 0.0, 1.0, 0.25]) for parity in PARITIES]
    + [row("segm", parity, dt_area=area) for parity in PARITIES for area in ("mask", "bbox")]
    # The detections carry no `area` of their own: every route that takes
    # the rule reads them alike.
    + [row("segm", "strict", dt_area="supplied")]
    + [row("boundary", parity) for parity in PARITIES] + [row("boundary", "strict", ladder=[1, 10, 50])]
)

_SETS = {}


def instance_set(kind):
    if kind not in _SETS:
        gt, dets = make_set(seed=5, n_images=24, kind="segm" if kind == "boundary" else kind)
        _SETS[kind] = (gt, to_bytes(gt), dets)
    return _SETS[kind]


def extra(kind):
    """The kind's own positional parameter of the summary and grid functions."""
    return {"keypoints": ({},), "boundary": (0.02,)}.get(kind, ())


def one_shot(kind, gt_b, dets, parity, p, ds=None):
    fn = getattr(core, f"evaluate_{kind}_summary" + ("_with_dataset" if ds is not None else ""))
    return fn(ds if ds is not None else gt_b, to_bytes(dets), parity, p["ladder"], p.get("use_cats", True),
              *extra(kind))


def grid_kwargs(p):
    return {k: p[k] for k in ("iou_thresholds", "recall_thresholds", "area_ranges", "dt_area") if k in p}


def summarize(kind, grid, p, start):
    acc = grid.accumulate(p["ladder"])
    s = acc.summarize(plan="keypoints" if kind == "keypoints" else None)
    start()
    return s


def grid_route(kind, gt, gt_b, dets, parity, p, rng, start):
    """The three steps: the grid's cap is the ladder's largest, the ladder
    given to the accumulation (so a ladder is refused at accumulate or
    summarize, after the grid it cannot see)."""
    grid = getattr(core, f"evaluate_{kind}_grid")(gt_b, to_bytes(dets), parity, max(p["ladder"]),
                                                  p.get("use_cats", True), *extra(kind), **grid_kwargs(p))
    return summarize(kind, grid, p, start)


def grid_with_dataset_route(kind, gt, gt_b, dets, parity, p, rng, start):
    ds = core.CocoDataset.from_json(gt_b)
    grid = getattr(core, f"evaluate_{kind}_grid_with_dataset")(ds, to_bytes(dets), parity, max(p["ladder"]),
                                                               p.get("use_cats", True), **grid_kwargs(p))
    return summarize(kind, grid, p, start)


def summary_with_dataset_route(kind, gt, gt_b, dets, parity, p, rng, start):
    s = one_shot(kind, gt_b, dets, parity, p, ds=core.CocoDataset.from_json(gt_b))
    start()
    return s


def image_groups(dets, rng):
    """Each image's detections in their order, the images shuffled."""
    by_image = {}
    for d in dets:
        by_image.setdefault(d["image_id"], []).append(d)
    groups = list(by_image.values())
    rng.shuffle(groups)
    return groups


def background_route(kind, gt, gt_b, dets, parity, p, rng, start, handle=False):
    """Batches of 1 to 5 whole images in a random order, JSON and dicts."""
    ev = core.BackgroundEvaluator(core.CocoDataset.from_json(gt_b) if handle else gt_b, iou_type=kind,
                                  parity_mode=parity, max_dets=p["ladder"], use_cats=p.get("use_cats", True),
                                  queue_capacity=rng.choice([0, 1, 8]), num_threads=rng.choice([0, 2]))
    start()
    groups = image_groups(dets, rng)
    j = 0
    while j < len(groups):
        n = rng.randint(1, 5)
        batch = [d for g in groups[j:j + n] for d in g]
        ev.submit(to_bytes(batch) if rng.random() < 0.5 else batch)
        j += n
    return ev.finalize()


def background_with_dataset_route(*args):
    return background_route(*args, handle=True)


def partials_route(kind, gt, gt_b, dets, parity, p, rng, start):
    """1 to 5 ranks, each image's detections on one rank drawn at random."""
    n_ranks = rng.randint(1, 5)
    shares = [[] for _ in range(n_ranks)]
    for g in image_groups(dets, rng):
        shares[rng.randrange(n_ranks)].extend(g)
    kw = dict(parity_mode=parity, max_dets=p["ladder"], use_cats=p.get("use_cats", True))
    blobs = []
    for r, share in enumerate(shares):
        blobs.append(core.evaluate_instance_to_partial(gt_b, to_bytes(share), kind, r,
                                                       **({"dt_area": p["dt_area"]} if "dt_area" in p else {}), **kw))
        start()
    return core.merge_instance_partials(gt_b, blobs, kind, **kw)


def partitioned_route(kind, gt, gt_b, dets, parity, p, rng, start):
    """The overall summary of a run sliced by a manifest over most images."""
    ids = [im["id"] for im in gt["images"]]
    manifest = {"manifest_version": "1", "key_kind": "image_id",
                "rows": [{"key": i, "half": "a" if j % 2 else "b"} for j, i in enumerate(ids) if j % 5 != 3]}
    fn = getattr(core, f"evaluate_{kind}_partitioned")
    kw = {k: p[k] for k in ("iou_thresholds", "recall_thresholds", "area_ranges") if k in p}
    s = fn(gt_b, to_bytes(dets), parity, max(p["ladder"]), p.get("use_cats", True), *extra(kind), manifest,
           num_threads=rng.choice([None, 2]), **kw).overall
    start()
    return s


# Route -> (function, the parameters it takes, the kinds it serves). The
# partitioned summaries read the summary plan's own ladder, so they serve
# the rows of that ladder only.
INSTANCE_ROUTES = {
    "grid": (grid_route, {"ladder", "use_cats", "iou_thresholds", "recall_thresholds", "area_ranges", "dt_area"},
             None),
    "grid_with_dataset": (grid_with_dataset_route,
                          {"ladder", "use_cats", "iou_thresholds", "recall_thresholds", "area_ranges"},
                          {"bbox", "segm"}),
    "summary_with_dataset": (summary_with_dataset_route, {"ladder", "use_cats"}, None),
    "background": (background_route, {"ladder", "use_cats"}, None),
    "background_with_dataset": (background_with_dataset_route, {"ladder", "use_cats"}, None),
    "partials": (partials_route, {"ladder", "use_cats", "dt_area"}, None),
    "partitioned": (partitioned_route, {"use_cats", "iou_thresholds", "recall_thresholds", "area_ranges"}, None),
}
ONE_SHOT_TAKES = {"ladder", "use_cats"}
# A partitioned run holds no accumulation of its own: its refusal of the
# area ranges names the argument they came in.
REFUSAL_WORDS = {"partitioned": ("of the accumulation", "of area_ranges")}


def varied(kind, p):
    return {k for k in p if not (k == "ladder" and p[k] == DEFAULT_LADDER[kind])}


def instance_cases():
    for r in INSTANCE_ROWS:
        kind, parity, p = r.values
        for name, (_, takes, kinds) in INSTANCE_ROUTES.items():
            if varied(kind, p) <= takes and (kinds is None or kind in kinds):
                yield pytest.param(kind, parity, p, name, id=f"{r.id}-{name}")


def reference(kind, gt_b, dets, parity, p):
    """The one-shot summary; for parameters it does not take, the grid
    accumulated and summarized (itself the one-shot on the other rows)."""
    if varied(kind, p) <= ONE_SHOT_TAKES:
        return one_shot(kind, gt_b, dets, parity, p)
    return grid_route(kind, None, gt_b, dets, parity, p, None, lambda: None)


@pytest.mark.parametrize("kind, parity, p, route", list(instance_cases()))
def test_instance_route_equals_its_reference_or_refuses_before_any_work(kind, parity, p, route):
    gt, gt_b, dets = instance_set(kind)
    rng = random.Random(f"{route}-{kind}-{parity}-{sorted(p)}-{p['ladder']}")
    started = []
    fn = INSTANCE_ROUTES[route][0]
    try:
        want = reference(kind, gt_b, dets, parity, p)
    except ValueError as refused:
        # The first piece of work of the route (a constructed evaluator, a
        # rank's blob, a summary) is never reached; the refusal is the
        # reference's.
        with pytest.raises(ValueError) as e:
            fn(kind, gt, gt_b, dets, parity, p, rng, lambda: started.append(1))
        assert str(e.value) == str(refused).replace(*REFUSAL_WORDS.get(route, ("", "")))
        assert type(e.value) is type(refused)
        assert not started
        return
    got = fn(kind, gt, gt_b, dets, parity, p, rng, lambda: started.append(1))
    assert got.stats == want.stats
    assert got.pretty_lines() == want.pretty_lines()


# ---------------------------------------------------------------------------
# Panoptic routes. Merged totals of shuffled or split images are exact when
# each image's deltas are kept (retain_per_image_deltas=True) and added in
# image order; the routes below keep them.

def panoptic_row(data, parity, **p):
    shown = "-".join(f"{k}={v}" for k, v in p.items()) or "default"
    return pytest.param(data, parity, p, id=f"{data}-{parity}-{shown}")


PANOPTIC_ROWS = (
    [panoptic_row("mixed", parity, **p) for parity in PARITIES
     for p in ({}, {"things_stuff_split": False}, {"boundary": True})]
    # Without stuff the strict split has no stuff mean to average: refused
    # by the one-shot, so by every route before any work; without the split
    # every route scores it.
    + [panoptic_row("things-only", parity, **p) for parity in PARITIES
       for p in ({}, {"things_stuff_split": False})]
)

_PANOPTIC = {}


def things_only(pairs, cats):
    """The pairs with every stuff segment turned to void on both sides."""
    out = []
    for q in pairs:
        gt_map, dt_map = q.gt_map.copy(), q.dt_map.copy()
        for s, (c, _, _) in q.gt_segs.items():
            if not cats[c]:
                gt_map[gt_map == s] = 0
        for s, c in q.dt_segs.items():
            if not cats[c]:
                dt_map[dt_map == s] = 0
        out.append(Pair(q.image_id, gt_map, {s: v for s, v in q.gt_segs.items() if cats[v[0]]}, dt_map,
                        {s: c for s, c in q.dt_segs.items() if cats[c]}))
    return out, {c: t for c, t in cats.items() if t}


def panoptic_set(data):
    if data not in _PANOPTIC:
        pairs, cats = generated_pairs(40, n_images=9, h=40, w=56, with_crowd=True)
        if data == "things-only":
            pairs, cats = things_only(pairs, cats)
        _PANOPTIC[data] = (pairs, cats, rank_items(pairs), categories_json(cats))
    return _PANOPTIC[data]


def panoptic_one_shot(data, parity, p):
    pairs, cats, _, _ = panoptic_set(data)
    gt, dt = handles(pairs, cats)
    return core.evaluate_panoptic(gt, dt, parity, p.get("things_stuff_split", True), boundary=p.get("boundary", False))


def panoptic_background(data, parity, p, rng, start):
    _, _, items, cj = panoptic_set(data)
    ev = core.BackgroundPanopticEvaluator(cj, parity, retain_per_image_deltas=True, queue_capacity=rng.choice([0, 1, 8]),
                                          num_threads=rng.choice([None, 2]), **p)
    start()
    for item in rng.sample(items, len(items)):
        ev.submit(*item)
    return ev.finalize()


def panoptic_partials(data, parity, p, rng, start):
    _, _, items, cj = panoptic_set(data)
    n_ranks = rng.randint(1, 5)
    shares = [[] for _ in range(n_ranks)]
    for item in rng.sample(items, len(items)):
        shares[rng.randrange(n_ranks)].append(item)
    blobs = []
    for r, share in enumerate(shares):
        blobs.append(core.evaluate_panoptic_to_partial(share, cj, parity, r, retain_per_image_deltas=True, **p))
        start()
    return core.merge_panoptic_partials(cj, rng.sample(blobs, len(blobs)), parity, retain_per_image_deltas=True, **p)


def panoptic_partitioned(data, parity, p, rng, start):
    pairs, cats, _, _ = panoptic_set(data)
    gt, dt = handles(pairs, cats)
    manifest = {"manifest_version": "1", "key_kind": "image_id",
                "rows": [{"key": q.image_id, "half": "a" if j % 2 else "b"} for j, q in enumerate(pairs) if j != 4]}
    s = core.evaluate_panoptic_partitioned(gt, dt, parity, p.get("things_stuff_split", True),
                                           p.get("boundary", False), 0.02, manifest).overall
    start()
    return s


PANOPTIC_ROUTES = {"background": panoptic_background, "partials": panoptic_partials,
                   "partitioned": panoptic_partitioned}


@pytest.mark.parametrize("route", list(PANOPTIC_ROUTES))
@pytest.mark.parametrize("data, parity, p", PANOPTIC_ROWS)
def test_panoptic_route_equals_one_shot_or_refuses_before_any_work(data, parity, p, route):
    rng = random.Random(f"{route}-{data}-{parity}-{p}")
    started = []
    try:
        want = panoptic_one_shot(data, parity, p)
    except ValueError as refused:
        with pytest.raises(ValueError) as e:
            PANOPTIC_ROUTES[route](data, parity, p, rng, lambda: started.append(1))
        assert (type(e.value), str(e.value)) == (type(refused), str(refused))
        assert not started
        return
    got = PANOPTIC_ROUTES[route](data, parity, p, rng, lambda: started.append(1))
    assert summary_state(got) == summary_state(want)
    assert got.to_dict(strict=True) == want.to_dict(strict=True)


# ---------------------------------------------------------------------------
# Semantic routes: integer counts, so every order and split is exact.

N_CLASSES = 7
SEMANTIC_ROWS = [pytest.param(parity, p, id=f"{parity}-{'-'.join(f'{k}={v}' for k, v in p.items()) or 'default'}")
                 for parity in PARITIES for p in ({}, {"ignore_label": 1}, {"ignore_label": 255})]


def semantic_set(parity):
    rng = np.random.default_rng(17)
    # Values past the class range in the ground truth (and, in strict, in
    # the predictions): counted by no cell.
    return random_maps(rng, list(range(-3, 15)), N_CLASSES, shape=(11, 9), extra=2,
                       dt_extra=0 if parity == "corrected" else None)


def semantic_background(gt, dt, parity, p, rng):
    ev = core.BackgroundSemanticEvaluator(N_CLASSES, parity, queue_capacity=rng.choice([0, 1, 8]),
                                          num_threads=rng.choice([None, 2]), **p)
    for i in rng.sample(list(gt), len(gt)):
        ev.submit(i, gt[i], dt[i])
    return ev.finalize()


def semantic_partials(gt, dt, parity, p, rng):
    n_ranks = rng.randint(1, 5)
    shares = [[] for _ in range(n_ranks)]
    for i in gt:
        shares[rng.randrange(n_ranks)].append(i)
    blobs = [core.evaluate_semantic_to_partial({i: gt[i] for i in s}, {i: dt[i] for i in s}, N_CLASSES, parity, r, **p)
             for r, s in enumerate(shares)]
    return core.merge_semantic_partials(N_CLASSES, rng.sample(blobs, len(blobs)), parity, **p)


def semantic_partitioned(gt, dt, parity, p, rng):
    manifest = {"manifest_version": "1", "key_kind": "image_id",
                "rows": [{"key": i, "half": "a" if i % 2 else "b"} for i in gt if i != 4]}
    return core.evaluate_semantic_partitioned(gt, dt, N_CLASSES, parity, manifest, **p).overall


SEMANTIC_ROUTES = {"background": semantic_background, "partials": semantic_partials,
                   "partitioned": semantic_partitioned}


def bits(x):
    """A float by its bits, so NaN equals NaN (a class without ground truth
    has no accuracy)."""
    return np.float64(x).tobytes()


def semantic_state(s):
    per_class = {c: (r.class_id, bits(r.iou), bits(r.accuracy), bits(r.precision), r.n_gt_pixels, r.n_dt_pixels)
                 for c, r in s.per_class().items()}
    return (tuple(map(bits, (s.miou, s.fwiou, s.pixel_accuracy, s.mean_accuracy))),
            s.confusion_matrix.counts().tolist(), per_class)


@pytest.mark.parametrize("route", list(SEMANTIC_ROUTES))
@pytest.mark.parametrize("parity, p", SEMANTIC_ROWS)
def test_semantic_route_equals_one_shot(parity, p, route):
    gt, dt = semantic_set(parity)
    want = core.evaluate_semantic_from_arrays(gt, dt, N_CLASSES, parity, **p)
    got = SEMANTIC_ROUTES[route](gt, dt, parity, p, random.Random(f"{route}-{parity}-{p}"))
    assert semantic_state(got) == semantic_state(want)


# The partitioned summaries take a per-image cap, not a ladder: a cap above
# the plan's last rung keeps more detections per image than the summary
# reads, which the one-shot of the plan's ladder gives too.
PARTITIONED_CAPS = [
    pytest.param("bbox", "strict", 300, [1, 10, 100], id="bbox-cap300"),
    pytest.param("segm", "corrected", 1000, [1, 10, 100], id="segm-cap1000"),
    pytest.param("keypoints", "strict", 50, [20], id="keypoints-cap50"),
    # 50 and 10 are below the last rung: the slices would print them as
    # maxDets=100 (20), which no one-shot ladder gives, so they are refused.
    pytest.param("bbox", "strict", 50, None, id="bbox-cap50"),
    pytest.param("keypoints", "corrected", 10, None, id="keypoints-cap10"),
]


@pytest.mark.parametrize("kind, parity, cap, ladder", PARTITIONED_CAPS)
def test_partitioned_cap_reads_as_a_one_shot_ladder(kind, parity, cap, ladder):
    gt, gt_b, dets = instance_set(kind)
    p = {"ladder": [cap]}
    if ladder is None:
        started = []
        with pytest.raises(ValueError, match=f"max_dets_per_image {cap} is below .* pass .* or more"):
            partitioned_route(kind, gt, gt_b, dets, parity, p, random.Random(cap), lambda: started.append(1))
        assert not started
        return
    got = partitioned_route(kind, gt, gt_b, dets, parity, p, random.Random(cap), lambda: None)
    want = one_shot(kind, gt_b, dets, parity, {"ladder": ladder})
    assert got.stats == want.stats
    assert got.pretty_lines() == want.pretty_lines()


# ---------------------------------------------------------------------------
# Strict parity reads areas the way the first record of the whole input asks.

def mixed_segm_set():
    """A segm set whose first image's records have no box and whose later
    ones carry a box far from their mask: box area and mask area put them
    in other area ranges."""
    gt, dets = make_set(seed=2, n_images=8, kind="segm")
    first_image = min(d["image_id"] for d in dets)
    first = [d for d in dets if d["image_id"] == first_image]
    later = [dict(d, bbox=[0, 0, 300, 300]) for d in dets if d["image_id"] != first_image]
    return gt, first, later


def test_strict_background_keeps_the_first_records_area_rule():
    gt, first, later = mixed_segm_set()
    gt_b = to_bytes(gt)
    want = core.evaluate_segm_summary(gt_b, to_bytes(first + later), "strict", [1, 10, 100], True)
    ev = core.BackgroundEvaluator(gt_b, iou_type="segm", parity_mode="strict")
    ev.submit([])  # no record: decides nothing
    ev.submit(first)
    ev.submit(to_bytes(later))
    assert ev.finalize().stats == want.stats
    # Boxed first: a box-less record later is refused at its submit, as the
    # one-shot refuses the list; the evaluator keeps what it accepted.
    with pytest.raises(core.InvalidAnnotationError, match="has no `bbox`; strict parity reads") as refused:
        core.evaluate_segm_summary(gt_b, to_bytes(later + first), "strict", [1, 10, 100], True)
    ev = core.BackgroundEvaluator(gt_b, iou_type="segm", parity_mode="strict")
    ev.submit(later)
    with pytest.raises(core.InvalidAnnotationError) as e:
        ev.submit(to_bytes(first))
    assert str(e.value) == str(refused.value)
    assert ev.finalize().stats == core.evaluate_segm_summary(gt_b, to_bytes(later), "strict", [1, 10, 100],
                                                             True).stats
    # Corrected parity lets each record decide for itself, on every route.
    ev = core.BackgroundEvaluator(gt_b, iou_type="segm")
    ev.submit(later)
    ev.submit(first)
    assert ev.finalize().stats == core.evaluate_segm_summary(gt_b, to_bytes(later + first), "corrected",
                                                             [1, 10, 100], True).stats


def test_ranks_read_under_different_area_rules_are_refused_at_the_merge():
    gt, first, later = mixed_segm_set()
    gt_b = to_bytes(gt)
    ranks = [core.evaluate_instance_to_partial(gt_b, share, "segm", r, parity_mode="strict")
             for r, share in enumerate((first, later, []))]
    with pytest.raises(core.InvalidConfigError,
                       match=r"the partials of rank 0 and rank 1 read their detections' areas by different rules "
                             r"\(rank 0: the mask's pixel count, rank 1: box width x height\).*pass every rank the "
                             r"same dt_area"):
        core.merge_instance_partials(gt_b, ranks, "segm", parity_mode="strict")
    # A rank without records agrees with any rule; the ranks of one rule merge.
    same = core.merge_instance_partials(gt_b, [ranks[1], ranks[2]], "segm", parity_mode="strict")
    assert same.stats == core.evaluate_segm_summary(gt_b, to_bytes(later), "strict", [1, 10, 100], True).stats
    # What the message says: the same dt_area on every rank gives the one-shot.
    masked = [core.evaluate_instance_to_partial(gt_b, share, "segm", r, parity_mode="strict", dt_area="mask")
              for r, share in enumerate((first, later))]
    want = core.evaluate_segm_summary(gt_b, to_bytes(first + later), "strict", [1, 10, 100], True)
    assert core.merge_instance_partials(gt_b, masked, "segm", parity_mode="strict").stats == want.stats
    # The background evaluator's blob records its rule too.
    ev = core.BackgroundEvaluator(gt_b, iou_type="segm", parity_mode="strict", rank_id=7)
    ev.submit(later)
    with pytest.raises(core.InvalidConfigError, match="the partials of rank 0 and rank 7 read"):
        core.merge_instance_partials(gt_b, [ranks[0], ev.finalize_to_partial()], "segm", parity_mode="strict")

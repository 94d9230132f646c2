"""Area ranges with a negative lower bound, as a user may write "everything"
(`("all", -1, 1e10)`): pycocotools takes them and tests each area against
the bound as given, so with areas of 0 or more the figures are those of a
bound of 0. Every route that takes `area_ranges` reads them as it does, in
both parities; a ground-truth area of 0 sits in every range starting at or
below it, and a negative area (which pycocotools also reads) only in the
ranges starting below it."""
import copy

import numpy as np
import pytest

import tolmark._core as core
from eval_sets import make_set, run_pycocotools, to_bytes

THREADS = [1, 8]
LADDERS = {"bbox": [1, 10, 100], "segm": [1, 10, 100], "keypoints": [20]}

# (label, lo, hi) rows; each negative range beside the same range from 0.
NEGATIVE = {
    "detection": [("all", -1.0, 1e10), ("small", -1e6, 1024.0), ("medium", 1024.0, 9216.0),
                  ("large", 9216.0, 1e10)],
    "keypoints": [("all", -0.5, 1e10), ("medium", 1024.0, 9216.0), ("large", 9216.0, float("inf"))],
}
FROM_ZERO = {plan: [(label, max(lo, 0.0), hi) for label, lo, hi in rows] for plan, rows in NEGATIVE.items()}


def plan_of(kind):
    return "keypoints" if kind == "keypoints" else "detection"


def kw(kind):
    return ({},) if kind == "keypoints" else ()


def grid(kind, gt, dets, mode, n, areas):
    fn = getattr(core, f"evaluate_{kind}_grid")
    g = fn(to_bytes(gt), to_bytes(dets), mode, max(LADDERS[kind]), True, *kw(kind), num_threads=n,
           area_ranges=areas)
    return g.accumulate(LADDERS[kind]).summarize(plan=plan_of(kind))


def grid_with_dataset(kind, gt, dets, mode, n, areas):
    fn = getattr(core, f"evaluate_{kind}_grid_with_dataset")
    g = fn(core.CocoDataset.from_json(to_bytes(gt)), copy.deepcopy(dets), mode, max(LADDERS[kind]), True,
           num_threads=n, area_ranges=areas)
    return g.accumulate(LADDERS[kind]).summarize(plan=plan_of(kind))


def partitioned(kind, gt, dets, mode, n, areas):
    rows = [{"key": im["id"], "camera": "front" if j % 3 else "rear"} for j, im in enumerate(gt["images"])]
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": rows}
    fn = getattr(core, f"evaluate_{kind}_partitioned")
    return fn(to_bytes(gt), to_bytes(dets), mode, max(LADDERS[kind]), True, *kw(kind), manifest,
              num_threads=n, area_ranges=areas).overall


# (kind, seed, route): the dataset-bound grids are bbox and segm.
CASES = [pytest.param(kind, seed, f, id=f"{kind}-{f.__name__}")
         for kind, seed in (("bbox", 3), ("segm", 1), ("keypoints", 4))
         for f in (grid, grid_with_dataset, partitioned) if not (kind == "keypoints" and f is grid_with_dataset)]


def edge_areas(gt, dets):
    """`gt` with ground-truth areas of 0 and below 0 among the others, and
    `dets` with boxes of no area among theirs."""
    out = copy.deepcopy(gt)
    anns = out["annotations"]
    for a in anns[::7]:
        a["area"] = 0.0
    for a in anns[3::11]:
        a["area"] = -0.25
    dets = copy.deepcopy(dets)
    for d in dets[::13]:
        if "bbox" in d:
            d["bbox"][2] = 0.0
    return out, dets


def bits(stats):
    return np.array(stats).view(np.uint64).tolist()


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("kind,seed,route", CASES)
def test_a_negative_lower_bound_reads_as_pycocotools_reads_it(kind, seed, route, n):
    gt, dets = make_set(seed=seed, kind=kind)
    rows = NEGATIVE[plan_of(kind)]
    areas = core.Breakdown.from_ranges("area", rows)
    assert areas.buckets == rows
    zero = core.Breakdown.from_ranges("area", FROM_ZERO[plan_of(kind)])
    # Areas of 0 and more: the figures of the bound 0, in both parities.
    for mode in ("strict", "corrected"):
        assert bits(route(kind, gt, dets, mode, n, areas).stats) == bits(route(kind, gt, dets, mode, n, zero).stats)
    ev, lines = run_pycocotools(gt, dets, kind, LADDERS[kind], area_rng=rows)
    got = route(kind, gt, dets, "strict", n, areas)
    assert bits(got.stats) == bits(ev.stats)
    assert got.pretty_lines() == lines
    # An area below 0 lies in the negative ranges only: the bound is read as
    # given, as pycocotools reads it.
    edged, edged_dets = edge_areas(gt, dets)
    ev, lines = run_pycocotools(edged, edged_dets, kind, LADDERS[kind], area_rng=rows)
    got = route(kind, edged, edged_dets, "strict", n, areas)
    assert bits(got.stats) == bits(ev.stats)
    assert got.pretty_lines() == lines
    assert got.stats != route(kind, edged, edged_dets, "strict", n, zero).stats
    corrected = route(kind, edged, edged_dets, "corrected", n, areas)
    assert corrected.stats != route(kind, edged, edged_dets, "corrected", n, zero).stats


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("mode", ["strict", "corrected"])
def test_boundary_routes_read_a_negative_lower_bound_as_the_bound_0(mode, n):
    # No reference computes boundary IoU under these settings: the figures
    # are those of the bound 0, on the grid and the sliced route.
    gt, dets = make_set(seed=1, kind="segm")
    rows = NEGATIVE["detection"]
    manifest = {"manifest_version": "1", "key_kind": "image_id",
                "rows": [{"key": im["id"], "camera": "front" if j % 3 else "rear"} for j, im in enumerate(gt["images"])]}

    def both(areas):
        b = core.Breakdown.from_ranges("area", areas)
        g = core.evaluate_boundary_grid(to_bytes(gt), to_bytes(dets), mode, 100, True, 0.02, area_ranges=b,
                                        num_threads=n).accumulate([1, 10, 100]).summarize()
        p = core.evaluate_boundary_partitioned(to_bytes(gt), to_bytes(dets), mode, 100, True, 0.02, manifest,
                                               area_ranges=b, num_threads=n).overall
        return bits(g.stats), bits(p.stats)

    got = both(rows)
    assert got == both(FROM_ZERO["detection"])
    assert got[0] == got[1]

"""Every instance route gives the one-shot summary bit for bit, or refuses
before any work: the background evaluator fed in random batch sizes and
orders, and the partial blobs of 1 to 5 ranks merged, over detection-cap
ladders, both parity modes and the kinds. A table: routes and parameters
are added as rows."""

import random

import pytest

import tolmark._core as core
from eval_sets import make_set, to_bytes

# [100] is refused by the one-shot summary (its recall lines read three
# ladder positions): every route must refuse it too, before any work.
LADDERS = [[1, 10, 100], [1, 10, 300], [5, 50, 500], [1, 10, 50], [100]]
PARITIES = ["corrected", "strict"]
KINDS = ["bbox", "segm"]


def one_shot(kind, gt_b, dets, parity, ladder):
    summary = core.evaluate_bbox_summary if kind == "bbox" else core.evaluate_segm_summary
    return summary(gt_b, to_bytes(dets), parity, ladder, True)


def image_groups(dets, rng):
    """Each image's detections in their order, the images shuffled."""
    by_image = {}
    for d in dets:
        by_image.setdefault(d["image_id"], []).append(d)
    groups = list(by_image.values())
    rng.shuffle(groups)
    return groups


def background_route(kind, gt_b, dets, parity, ladder, rng, start):
    """Batches of 1 to 5 whole images in a random order, JSON and dicts."""
    ev = core.BackgroundEvaluator(gt_b, iou_type=kind, parity_mode=parity, max_dets=ladder,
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


def partials_route(kind, gt_b, dets, parity, ladder, rng, start):
    """1 to 5 ranks, each image's detections on one rank drawn at random."""
    n_ranks = rng.randint(1, 5)
    shares = [[] for _ in range(n_ranks)]
    for g in image_groups(dets, rng):
        shares[rng.randrange(n_ranks)].extend(g)
    blobs = []
    for r, share in enumerate(shares):
        blobs.append(core.evaluate_instance_to_partial(gt_b, to_bytes(share), kind, r, parity_mode=parity,
                                                       max_dets=ladder))
        start()
    return core.merge_instance_partials(gt_b, blobs, kind, parity_mode=parity, max_dets=ladder)


ROUTES = {"background": background_route, "partials": partials_route}


@pytest.mark.parametrize("ladder", LADDERS, ids=lambda m: "-".join(map(str, m)))
@pytest.mark.parametrize("parity", PARITIES)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("route", list(ROUTES))
def test_route_equals_one_shot_or_refuses_before_any_work(route, kind, parity, ladder):
    gt, dets = make_set(seed=5 + len(ladder) + ladder[-1] % 7, n_images=24, kind=kind)
    gt_b = to_bytes(gt)
    rng = random.Random(f"{route}-{kind}-{parity}-{ladder}")
    started = []
    try:
        want = one_shot(kind, gt_b, dets, parity, ladder)
    except ValueError as refused:
        # The first piece of work of the route (a constructed evaluator, a
        # rank's blob) is never reached; the refusal is the one-shot's.
        with pytest.raises(ValueError) as e:
            ROUTES[route](kind, gt_b, dets, parity, ladder, rng, lambda: started.append(1))
        assert str(e.value) == str(refused)
        assert not started
        return
    got = ROUTES[route](kind, gt_b, dets, parity, ladder, rng, lambda: started.append(1))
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

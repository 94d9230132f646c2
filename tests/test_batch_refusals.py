"""The batch routes lose nothing they were given: every update a background
worker refuses is reported with its images, a finalize whose options fail
leaves the evaluator open, a category set a strict summary cannot split is
refused when the evaluator is built, and a merge of nothing is refused."""

import json
import re

import pytest

import tolmark._core as core
from eval_sets import make_set, to_bytes
from panoptic_inputs import categories_json, handles, rank_items, summary_state
from test_background import FINALIZE_NOTE, SUBMIT_NOTE, blocking_set, budget_after
from test_background_streaming import rgb_png
from test_panoptic_oracles import generated_pairs


def by_image(dets):
    out = {}
    for d in dets:
        out.setdefault(d["image_id"], []).append(d)
    return [out[i] for i in sorted(out)]


def collect(call, reported, note):
    """Runs `call` until it goes through; each refusal of earlier submits it
    raises instead is kept (the call's own input was not taken)."""
    while True:
        try:
            return call()
        except (ValueError, RuntimeError) as e:
            if not hasattr(e, "refused_image_ids"):
                raise
            assert e.__notes__[0] == note
            reported.append(e)


def ids_of(text):
    return [int(x) for x in text.split(", ")]


def refused_ids(reported):
    """Every refused image the exceptions name, in the order reported: each
    names its own images in the note after the call's, and each other
    refusal in one note apiece; `refused_image_ids` holds them all."""
    out = []
    for e in reported:
        first = re.fullmatch(r"that submit held image_ids? ([-\d, ]+)", e.__notes__[1])
        assert first, e.__notes__
        named = ids_of(first[1])
        for note in e.__notes__[2:]:
            other = re.match(r"another submit was refused too, holding image_ids? ([-\d, ]+): \w+: .", note)
            assert other, note
            named += ids_of(other[1])
        assert named == e.refused_image_ids
        out += named
    return out


def finalize_collecting(ev, reported, call=None):
    return collect(call or ev.finalize, reported, FINALIZE_NOTE)


# ---------------------------------------------------------------------------
# Every refusal reported.

def test_every_repeated_image_is_reported():
    gt, dets = make_set(seed=3, n_images=12, kind="bbox")
    gt_b = to_bytes(gt)
    images = by_image(dets)
    ev = core.BackgroundEvaluator(gt_b, queue_capacity=16)
    reported = []
    # Two images sent twice, behind the others: each repeat is refused.
    order = images + [images[2], images[5]]
    for batch in order:
        collect(lambda: ev.submit(batch), reported, SUBMIT_NOTE)
    summary = finalize_collecting(ev, reported)
    assert refused_ids(reported) == [images[2][0]["image_id"], images[5][0]["image_id"]]
    for e in reported:
        assert isinstance(e, core.InvalidAnnotationError) and "was already submitted" in str(e)
    assert summary.stats == core.evaluate_bbox_summary(gt_b, to_bytes(dets), "corrected", [1, 10, 100], True).stats


def test_out_of_budget_names_the_images_it_refused():
    gt, dets = make_set(seed=4, n_images=6, kind="bbox")
    gt_b = to_bytes(gt)
    images = by_image(dets)[:4]
    # The bytes the first image's cells take: the budget holds it alone.
    with pytest.raises(core.OutOfBudgetError) as e:
        core.evaluate_instance_to_partial(gt_b, images[0], "bbox", 0, memory_budget_bytes=1)
    ev = core.BackgroundEvaluator(gt_b, memory_budget_bytes=e.value.used_bytes, queue_capacity=8)
    reported = []
    # The last two images in one batch: one refusal names both.
    for batch in (images[0], images[1], images[2] + images[3]):
        collect(lambda: ev.submit(batch), reported, SUBMIT_NOTE)
    summary = finalize_collecting(ev, reported)
    assert all(isinstance(x, core.OutOfBudgetError) for x in reported)
    assert refused_ids(reported) == [images[k][0]["image_id"] for k in (1, 2, 3)]
    assert summary.stats == core.evaluate_bbox_summary(gt_b, to_bytes(images[0]), "corrected", [1, 10, 100],
                                                       True).stats


@pytest.mark.parametrize("refusal", ["duplicate", "budget"])
def test_refusals_queued_together_are_raised_together(refusal, one_cpu):
    # The worker, at the lowest priority on this thread's CPU, is still on
    # the heavy image when the light ones are queued behind it: finalize is
    # the first call to meet their refusals, and raises them all at once.
    gt, heavy, light = blocking_set(1, 3)
    gt_b = to_bytes(gt)
    kw = {}
    if refusal == "budget":
        kw["memory_budget_bytes"] = budget_after(gt_b, heavy[0])
        accepted, refused, exc = [heavy[0]], [light[0], light[1]], core.OutOfBudgetError
        sent = accepted + refused
    else:
        accepted, refused, exc = [heavy[0], light[0], light[1], light[2]], [light[0], light[1]], \
            core.InvalidAnnotationError
        sent = accepted[:3] + [light[0], light[2], light[1]]
    ev = core.BackgroundEvaluator(gt_b, queue_capacity=8, num_threads=1, worker_nice=19, **kw)
    for batch in sent:
        ev.submit(batch)
    with pytest.raises(exc) as caught:
        ev.finalize()
    want = [b[0]["image_id"] for b in refused]
    assert caught.value.__notes__[0] == FINALIZE_NOTE
    assert refused_ids([caught.value]) == want
    assert caught.value.__notes__[2].startswith(f"another submit was refused too, holding image_id {want[1]}: "
                                                f"{exc.__name__}: ")
    assert ev.images_seen == len(accepted)
    accepted = [d for b in accepted for d in b]
    assert ev.finalize().stats == core.evaluate_bbox_summary(gt_b, to_bytes(accepted), "corrected", [1, 10, 100],
                                                             True).stats


def test_every_corrupt_png_on_a_pool_is_reported():
    pairs, cats = generated_pairs(52, n_images=8, h=24, w=32)
    pairs = sorted(pairs, key=lambda p: p.image_id)
    items = rank_items(pairs)
    corrupt = {items[2][0], items[5][0]}
    ev = core.BackgroundPanopticEvaluator(categories_json(cats), "strict", num_threads=2, queue_capacity=16)
    reported = []
    for image_id, gm, gj, dm, dj in items:
        dt_png = b"\x89PNG not really" if image_id in corrupt else rgb_png(dm)
        collect(lambda: ev.submit_png(image_id, rgb_png(gm), gj, dt_png, dj), reported, SUBMIT_NOTE)
    summary = finalize_collecting(ev, reported)
    assert sorted(refused_ids(reported)) == sorted(corrupt)
    assert all(str(e).startswith("panoptic PNG decode error") for e in reported)
    kept = [p for p in pairs if p.image_id not in corrupt]
    gt, dt = handles(kept, cats)
    assert summary_state(summary) == summary_state(core.evaluate_panoptic(gt, dt, "strict"))


# ---------------------------------------------------------------------------
# A failed finalize option leaves the evaluator open.

@pytest.mark.parametrize("setup, options, exc, text", [
    pytest.param({}, dict(per_detection=True), core.InvalidConfigError,
                 "per_detection / per_pair require retain_iou=True", id="per-detection-without-retain-iou"),
    pytest.param({}, dict(per_pair=True), core.InvalidConfigError,
                 "per_detection / per_pair require retain_iou=True", id="per-pair-without-retain-iou"),
    pytest.param(dict(retain_iou=True), dict(per_pair=True, per_pair_max_rows=3), ValueError,
                 "^per_pair table exceeded cap: would emit at least", id="per-pair-max-rows"),
])
def test_a_failed_finalize_option_leaves_the_evaluator_open(setup, options, exc, text):
    gt, dets = make_set(seed=6, n_images=10, kind="bbox")
    gt_b = to_bytes(gt)
    images = by_image(dets)
    ev = core.BackgroundEvaluator(gt_b, **setup)
    for batch in images[:5]:
        ev.submit(batch)
    with pytest.raises(exc, match=text):
        ev.finalize_with_tables(**options)
    # Everything submitted is still there, and more can come.
    for batch in images[5:]:
        ev.submit(batch)
    want = core.evaluate_bbox_summary(gt_b, to_bytes(dets), "corrected", [1, 10, 100], True)
    assert ev.finalize_with_tables(per_image=True)[0].stats == want.stats
    with pytest.raises(core.InvalidConfigError, match="already been finalized"):
        ev.finalize()


# ---------------------------------------------------------------------------
# A panoptic category set the strict split cannot average, at construction.

PANOPTIC_BUILDS = {
    "background": lambda cj, parity, **kw: core.BackgroundPanopticEvaluator(cj, parity, **kw),
    "rank": lambda cj, parity, **kw: core.evaluate_panoptic_to_partial([], cj, parity, 0, **kw),
    "merge": lambda cj, parity, **kw: core.merge_panoptic_partials(
        cj, [core.evaluate_panoptic_to_partial([], cj, parity, 0, **kw)], parity, **kw),
}


@pytest.mark.parametrize("cats, missing", [({1: True, 2: True}, "stuff"), ({7: False}, "things")],
                         ids=["things-only", "stuff-only"])
@pytest.mark.parametrize("route", list(PANOPTIC_BUILDS))
def test_a_category_set_without_things_or_stuff_is_refused_when_built(route, cats, missing):
    cj = categories_json(cats)
    build = PANOPTIC_BUILDS[route]
    with pytest.raises(ValueError, match=rf"no {'stuff' if missing == 'stuff' else 'thing'} category.*"
                                         rf"filter for {missing} is empty.*pass things_stuff_split=False$"):
        if route == "merge":  # the rank is refused first: the merge's own check, with a blob of no split
            core.merge_panoptic_partials(
                cj, [core.evaluate_panoptic_to_partial([], cj, "strict", 0, things_stuff_split=False)], "strict")
        else:
            build(cj, "strict")
    # What the message says to pass, or corrected parity, is accepted (a
    # strict merge of no images has no "all" average: the rank alone is built).
    PANOPTIC_BUILDS["rank" if route == "merge" else route](cj, "strict", things_stuff_split=False)
    build(cj, "corrected")


# ---------------------------------------------------------------------------
# A merge of nothing.

@pytest.mark.parametrize("merge", [
    pytest.param(lambda: core.merge_instance_partials(to_bytes(make_set(seed=1, n_images=2)[0]), [], "bbox"),
                 id="instance"),
    pytest.param(lambda: core.merge_semantic_partials(4, [], "strict"), id="semantic"),
    pytest.param(lambda: core.merge_panoptic_partials(categories_json({1: True, 7: False}), [], "strict"),
                 id="panoptic"),
])
def test_a_merge_of_no_partials_is_refused(merge):
    with pytest.raises(ValueError, match=r"^(invalid config: )?merge_\w+_partials got no partials: there is nothing "
                                         r"to merge; pass the blob of every rank$"):
        merge()

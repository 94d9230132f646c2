"""BackgroundEvaluator: a worker thread fed through a bounded queue gives the
one-shot results (summaries, partial blobs, tables), reports full queues
exactly, keeps worker errors for the next call, survives concurrent callers,
interpreter exit and fork."""

import faulthandler
import json
import os
import random
import subprocess
import sys
import textwrap
import threading
import warnings

import pytest

import tolmark._core as core
from eval_sets import make_set, to_bytes

KINDS = ["bbox", "segm", "boundary", "keypoints"]


def one_shot(kind, gt_b, dets, parity):
    dt_b = to_bytes(dets)
    if kind == "bbox":
        return core.evaluate_bbox_summary(gt_b, dt_b, parity, [1, 10, 100], True)
    if kind == "segm":
        return core.evaluate_segm_summary(gt_b, dt_b, parity, [1, 10, 100], True)
    if kind == "boundary":
        return core.evaluate_boundary_summary(gt_b, dt_b, parity, [1, 10, 100], True, 0.02)
    # The streaming keypoint plan reads the reference's keypoint ladder.
    return core.evaluate_keypoints_summary(gt_b, dt_b, parity, [20], True, {})


def by_image(dets, rng=None, per_batch=1):
    """Batches that each hold every detection of their images."""
    images = sorted({d["image_id"] for d in dets})
    if rng is not None:
        rng.shuffle(images)
    out = []
    for j in range(0, len(images), per_batch):
        ids = set(images[j:j + per_batch])
        out.append([d for d in dets if d["image_id"] in ids])
    return out


def data(kind, seed=0, n_images=24):
    gt, dets = make_set(seed=seed, n_images=n_images, kind="segm" if kind == "boundary" else kind)
    return gt, dets, to_bytes(gt)


def make(gt, kind, **kw):
    return core.BackgroundEvaluator(gt, iou_type=kind, **kw)


# ---------------------------------------------------------------------------
# Results equal the one-shot functions.

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("setup", [
    pytest.param(dict(queue_capacity=0), id="rendezvous"),
    pytest.param(dict(queue_capacity=1, num_threads=3, parity_mode="strict"), id="one-slot-pool"),
    pytest.param(dict(queue_capacity=8, handle=True), id="handle"),
])
def test_finalize_equals_one_shot(kind, setup):
    setup = dict(setup)
    gt, dets, gt_b = data(kind, seed=len(kind))
    parity = setup.get("parity_mode", "corrected")
    source = core.CocoDataset.from_json(gt_b) if setup.pop("handle", False) else gt_b
    ev = make(source, kind, **setup)
    rng = random.Random(7)
    for j, batch in enumerate(by_image(dets, rng, per_batch=3)):
        # JSON bytes and result dicts alternate.
        ev.submit(to_bytes(batch) if j % 2 else batch)
    got = ev.finalize()
    want = one_shot(kind, gt_b, dets, parity)
    assert got.stats == want.stats
    assert got.pretty_lines() == want.pretty_lines()
    with pytest.raises(core.InvalidConfigError, match="^invalid config: BackgroundEvaluator has already been finalized$"):
        ev.finalize()


@pytest.mark.parametrize("kind", ["bbox", "keypoints"])
def test_finalize_with_cells_matches_finalize(kind):
    gt, dets, gt_b = data(kind, seed=3)
    results = []
    for variant in ("plain", "cells"):
        ev = make(gt_b, kind)
        for batch in by_image(dets):
            ev.submit(batch)
        results.append(ev.finalize() if variant == "plain" else ev.finalize_with_cells())
    summary, cells = results[1]
    assert summary.stats == results[0].stats
    assert type(cells).__name__ == "EvalCells"


def test_nothing_submitted_gives_the_ground_truth_only_summary():
    gt, _, gt_b = data("bbox")
    ev = make(gt_b, "bbox")
    assert ev.finalize().stats == one_shot("bbox", gt_b, [], "corrected").stats


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("threads", [pytest.param(1, id="serial"), pytest.param(8, id="pool-8")])
def test_images_never_submitted_get_ground_truth_only_cells(kind, threads):
    # Two thirds of 240 images never submitted: their cells come from the
    # ground-truth-only evaluation, on the worker's pool when it has one.
    gt, dets, gt_b = data(kind, seed=5, n_images=240)
    batches = [b for j, b in enumerate(by_image(dets, per_batch=4)) if j % 3 == 0]
    ev = make(gt_b, kind, num_threads=threads, parity_mode="strict")
    for batch in batches:
        ev.submit(batch)
    want = one_shot(kind, gt_b, [d for b in batches for d in b], "strict")
    assert ev.finalize().stats == want.stats


@pytest.mark.parametrize("kind", KINDS)
def test_partials_merge_to_one_shot(kind):
    gt, dets, gt_b = data(kind, seed=11)
    batches = by_image(dets, random.Random(3))
    blobs = []
    for rank in range(3):
        ev = make(gt_b, kind, rank_id=rank, queue_capacity=1, parity_mode="strict")
        for batch in batches[rank::3]:
            ev.submit(batch)
        blobs.append(ev.finalize_to_partial())
        with pytest.raises(core.InvalidConfigError, match="already been finalized"):
            ev.finalize_to_partial()
    merged = core.merge_instance_partials(gt_b, blobs, kind, parity_mode="strict")
    assert merged.stats == one_shot(kind, gt_b, dets, "strict").stats


# ---------------------------------------------------------------------------
# Tables.

pa = None


def batches_equal(a, b):
    global pa
    pa = pa or pytest.importorskip("pyarrow")
    ra, rb = pa.record_batch(a), pa.record_batch(b)
    assert ra.schema == rb.schema
    assert ra.schema.metadata == rb.schema.metadata
    assert ra.to_pylist() == rb.to_pylist()


@pytest.mark.parametrize("seed,ids", [
    pytest.param(0, "explicit", id="explicit-ids"),
    # Detections without ids are numbered 1..N over the batches in the order
    # sent, as the one-shot evaluation numbers the concatenated list.
    pytest.param(4, "none", id="no-ids"),
    pytest.param(5, "mixed", id="some-ids"),
])
def test_tables_equal_the_one_shot_tables(seed, ids):
    gt, dets, gt_b = data("bbox", seed=seed, n_images=30)
    batches = by_image(dets, random.Random(seed))
    dets = [d for b in batches for d in b]
    for j, d in enumerate(dets):
        if ids == "explicit" or (ids == "mixed" and j % 3 == 0):
            d["id"] = 10**6 + j
        else:
            d.pop("id", None)
    ev = make(gt_b, "bbox", retain_iou=True, parity_mode="strict")
    for k, batch in enumerate(batches):
        ev.submit(to_bytes(batch) if k % 2 else batch)
    summary, per_image, per_class, per_det, per_pair = ev.finalize_with_tables(
        per_image=True, per_class=True, per_detection=True, per_pair=True, per_detection_with_geometry=True)
    grid = core.evaluate_bbox_grid(gt_b, to_bytes(dets), "strict", 100, True, retain_iou=True)
    assert summary.stats == one_shot("bbox", gt_b, dets, "strict").stats
    batches_equal(per_image, core.per_image_to_arrow_pycapsule(grid, grid.dataset()))
    batches_equal(per_class, core.per_class_to_arrow_pycapsule(grid, grid.accumulate([1, 10, 100]), grid.dataset()))
    batches_equal(per_det, core.per_detection_to_arrow_pycapsule(grid, True))
    batches_equal(per_pair, core.per_pair_to_arrow_pycapsule(grid))


def test_tables_without_options_and_their_failures():
    gt, dets, gt_b = data("bbox")
    ev = make(gt_b, "bbox")
    ev.submit(dets)
    out = ev.finalize_with_tables()
    assert out[1:] == (None, None, None, None)
    assert out[0].stats == one_shot("bbox", gt_b, dets, "corrected").stats

    ev = make(gt_b, "bbox")
    with pytest.raises(TypeError):
        ev.finalize_with_tables(per_image=1)
    with pytest.raises(OverflowError):
        ev.finalize_with_tables(per_pair_max_rows=-1)
    with pytest.raises(core.InvalidConfigError, match="per_detection / per_pair require retain_iou=True"):
        ev.finalize_with_tables(per_detection=True)
    # A refused option leaves the evaluator open.
    ev.submit(dets)
    assert ev.finalize().stats == one_shot("bbox", gt_b, dets, "corrected").stats
    with pytest.raises(core.InvalidConfigError, match="already been finalized"):
        ev.finalize()

    kp_gt, kp_dets, kp_b = data("keypoints")
    ev = make(kp_b, "keypoints")
    with pytest.raises(core.DimensionMismatchError,
                       match=r"per_class requires the COCO detection area grid \(4 buckets\); got 3"):
        ev.finalize_with_tables(per_image=True, per_class=True)

    ev = make(gt_b, "bbox", retain_iou=True)
    ev.submit(dets)
    with pytest.raises(ValueError, match=r"^per_pair table exceeded cap: would emit at least 1 rows, cap 0$"):
        ev.finalize_with_tables(per_pair=True, per_pair_max_rows=0)


ALL_TABLES = dict(per_image=True, per_class=True, per_detection=True, per_pair=True)


@pytest.mark.parametrize("table", [1, 2, 3, 4], ids=["per_image", "per_class", "per_detection", "per_pair"])
@pytest.mark.parametrize("failure", ["arrow", "memory"])
def test_a_table_that_cannot_be_built_loses_nothing(hooks, table, failure):
    # The worker's answer holds the summary and the four tables; turning a
    # table into a record batch fails (an Arrow error, or memory running out)
    # after the earlier tables were built. The call raises, the evaluator is
    # still open with every batch, and the same call then returns what an
    # evaluator that never failed returns.
    copy = hooks.core_copy()
    gt, dets, gt_b = data("bbox", n_images=12)
    batches = by_image(dets)
    want_ev = make(gt_b, "bbox", retain_iou=True)
    for b in batches:
        want_ev.submit(b)
    want = want_ev.finalize_with_tables(**ALL_TABLES)
    ev = copy.BackgroundEvaluator(gt_b, iou_type="bbox", retain_iou=True)
    for b in batches:
        ev.submit(b)
    hooks.tables_fail_at(table, failure == "memory")
    try:
        with pytest.raises(MemoryError if failure == "memory" else ValueError) as raised:
            ev.finalize_with_tables(**ALL_TABLES)
    finally:
        left = hooks.tables_fail_at(0)
    assert left == 0, "the failure never came"
    if failure == "arrow":
        assert str(raised.value) == "Invalid: record batch build stopped by the test hooks"
    assert ev.images_seen == len(batches)
    got = ev.finalize_with_tables(**ALL_TABLES)
    assert got[0].stats == want[0].stats
    for g, w in zip(got[1:], want[1:]):
        batches_equal(g, w)
    with pytest.raises(copy.InvalidConfigError,
                       match="^invalid config: BackgroundEvaluator has already been finalized$"):
        ev.finalize_with_tables(**ALL_TABLES)


# ---------------------------------------------------------------------------
# Back-pressure.

def heavy_set(n_images=12, per_image=1500, seed=1, gts=150):
    """Few images with many detections each: a batch keeps the worker busy
    for milliseconds, so a queue of 0 or 1 slots fills."""
    rng = random.Random(seed)
    images = [{"id": i, "width": 640, "height": 480} for i in range(1, n_images + 1)]
    anns, dets = [], []
    for im in images:
        for _ in range(gts):
            x, y = rng.uniform(0, 500), rng.uniform(0, 380)
            anns.append({"id": len(anns) + 1, "image_id": im["id"], "category_id": rng.choice([1, 2]),
                         "bbox": [x, y, 60, 50], "area": 3000.0, "iscrowd": 0})
        for _ in range(per_image):
            x, y = rng.uniform(0, 500), rng.uniform(0, 380)
            dets.append({"image_id": im["id"], "category_id": rng.choice([1, 2]),
                         "bbox": [x, y, rng.uniform(20, 90), rng.uniform(20, 90)], "score": rng.random()})
    gt = {"images": images, "annotations": anns, "categories": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]}
    return gt, dets


def blocking_set(n_heavy, n_light, seed=1, per_heavy=1000):
    """Heavy images, whose evaluation takes the worker tens of milliseconds
    (1,000 detections against 1,000 crowded ground truths of one category),
    and light ones of one detection, whose submit takes under a tenth of a millisecond:
    a light batch sent right behind a heavy one finds the worker busy by a
    wide margin, however fast the machine."""
    rng = random.Random(seed)
    n = n_heavy + n_light
    images = [{"id": i, "width": 640, "height": 480} for i in range(1, n + 1)]
    anns, heavy, light = [], [], []

    def box(side):
        return [rng.uniform(0, 600), rng.uniform(0, 440), side, side]

    for im in images:
        k = per_heavy if im["id"] <= n_heavy else 1
        for _ in range(k):
            anns.append({"id": len(anns) + 1, "image_id": im["id"], "category_id": 1, "bbox": box(40),
                         "area": 1600.0, "iscrowd": 0})
        batch = [{"image_id": im["id"], "category_id": 1, "bbox": box(40), "score": rng.random()}
                 for _ in range(k)]
        (heavy if im["id"] <= n_heavy else light).append(batch)
    gt = {"images": images, "annotations": anns, "categories": [{"id": 1, "name": "a"}]}
    return gt, heavy, light


def until_full(attempt, rounds=12):
    """Runs `attempt` on fresh evaluators until one saw a full queue: whether
    the worker is still busy when a try comes is up to the scheduler, so a
    single round may see none. Each round checks its own exactness."""
    for _ in range(rounds):
        if attempt():
            return
    pytest.fail(f"the condition never came in {rounds} rounds")


@pytest.mark.parametrize("capacity", [0, 1])
def test_queue_full_is_exact(capacity):
    gt, heavy, light = blocking_set(3, 3 * (capacity + 1))
    gt_b = to_bytes(gt)
    # Each round: a heavy batch the worker takes, `capacity` light ones that
    # wait in the queue, and one light batch tried once while the worker is
    # still on the heavy one.
    rounds = []
    for r, h in enumerate(heavy):
        share = light[r * (capacity + 1):(r + 1) * (capacity + 1)]
        rounds += [(h, None)] + [(b, None) for b in share[:-1]] + [(share[-1], 0.0)]
    encoded = [to_bytes(b) for b, _ in rounds]
    n_dets = sum(len(b) for b, _ in rounds)

    def attempt():
        # A cap of 2000 makes every detection count, so each heavy batch
        # keeps the worker busy.
        ev = make(gt_b, "bbox", queue_capacity=capacity, max_dets=[1, 10, 2000])
        accepted, full = [], 0
        for (batch, timeout), data_b in zip(rounds, encoded):
            try:
                ev.submit(data_b, timeout=timeout)
                accepted.extend(batch)
            except core.QueueFullError as e:
                full += 1
                assert e.queue_capacity == capacity
                assert e.timeout == 0.0
                assert str(e) == f"background submit queue full (capacity={capacity}, timeout=0ns)"
        got = ev.finalize()
        assert got.stats == capped_summary(gt_b, accepted, 2000).stats
        assert ev.queue_depth == 0
        return full >= 1 and len(accepted) < n_dets

    until_full(attempt)


def test_timeouts_and_their_checks():
    gt, heavy, light = blocking_set(1, 2)
    gt_b = to_bytes(gt)
    batches = [to_bytes(b) for b in heavy + light]

    def attempt():
        ev = make(gt_b, "bbox", queue_capacity=0, max_dets=[1, 10, 2000])
        ev.submit(batches[0])
        try:
            ev.submit(batches[1], timeout=1e-9)
        except core.QueueFullError as e:
            assert str(e).endswith("timeout=1ns)")
            assert e.timeout == pytest.approx(1e-9)
            return True
        finally:
            ev.finalize()
        return False

    until_full(attempt)
    ev = make(gt_b, "bbox", queue_capacity=0, max_dets=[1, 10, 2000])
    for bad, text in [(-1, "got -1"), (float("nan"), "got NaN"), (float("inf"), "got inf"), (-0.5, "got -0.5")]:
        with pytest.raises(ValueError, match=f"^timeout must be a non-negative finite float or None, {text}$"):
            ev.submit(batches[1], timeout=bad)
    with pytest.raises(TypeError):
        ev.submit(batches[1], timeout="soon")
    # A huge time-out has no deadline: it waits like None, never overflows.
    ev.submit(batches[1], timeout=1e300)
    ev.submit(batches[2], timeout=10**20)
    # Both sent, nothing else: the refused calls queued nothing.
    assert ev.finalize().stats == capped_summary(gt_b, light[0] + light[1], 2000).stats


def capped_summary(gt_b, dets, cap):
    """The streaming summary of `dets` on the ladder [1, 10, cap], in one go."""
    blob = core.evaluate_instance_to_partial(gt_b, to_bytes(dets), "bbox", 0, max_dets=[1, 10, cap])
    return core.merge_instance_partials(gt_b, [blob], "bbox", max_dets=[1, 10, cap])


SUBMIT_NOTE = ("this error comes from an earlier submit, refused by the background worker; this call's input was "
               "not queued: submit it again")
FINALIZE_NOTE = ("this error comes from an earlier submit, refused by the background worker; the evaluator was not "
                 "finalized: finalize again for the result of everything accepted")


def held(*image_ids):
    """The note that names the images of the refused submit."""
    return f"that submit held image_id{'s' if len(image_ids) > 1 else ''} {', '.join(map(str, image_ids))}"


def test_worker_errors_reach_the_next_call_once():
    gt, dets, gt_b = data("bbox", n_images=40)
    batches = by_image(dets)
    ev = make(gt_b, "bbox", queue_capacity=0)
    ev.submit(batches[0])
    ev.submit(batches[0])  # a repeat: the worker refuses it
    accepted = [batches[0]]
    # With a rendezvous queue a probe is taken only once the worker is done
    # with the repeat, so the second probe at the latest meets its error,
    # and is itself not queued.
    raised = None
    for probe in batches[1:3]:
        try:
            ev.submit(probe)
            accepted.append(probe)
        except core.InvalidAnnotationError as e:
            raised = e
            break
    assert raised is not None
    assert "image_id=" in str(raised) and "was already submitted in an earlier batch" in str(raised)
    assert raised.__notes__ == [SUBMIT_NOTE, held(batches[0][0]["image_id"])]
    ev.submit(batches[5])  # the error was raised once only
    accepted.append(batches[5])
    # A repeat still queued or being applied when finalize is called: its
    # refusal is raised, and the evaluator keeps everything it accepted.
    ev.submit(batches[0])
    with pytest.raises(core.InvalidAnnotationError, match="was already submitted in an earlier batch") as fin:
        ev.finalize()
    assert fin.value.__notes__ == [FINALIZE_NOTE, held(batches[0][0]["image_id"])]
    assert ev.images_seen == len(accepted)
    ev.submit(batches[6])
    accepted.append(batches[6])
    assert ev.finalize().stats == one_shot("bbox", gt_b, [d for b in accepted for d in b], "corrected").stats
    with pytest.raises(core.InvalidConfigError, match="already been finalized"):
        ev.finalize()


def budget_after(gt_b, batch):
    """`memory_used_bytes` once the worker has applied `batch` alone: read
    after a rendezvous submit of its repeat, which the worker takes only
    when it is done with the batch, and refuses without a change."""
    ev = make(gt_b, "bbox", queue_capacity=0)
    ev.submit(batch)
    ev.submit(batch)
    used = ev.memory_used_bytes
    ev.__exit__(None, None, None)
    return used


def summary_of(variant, result, gt_b):
    if variant == "finalize":
        return result
    if variant == "finalize_to_partial":
        return core.merge_instance_partials(gt_b, [result], "bbox")
    return result[0]


# A batch the worker refuses, sent right behind one that keeps it busy for
# tens of milliseconds, is still queued when finalize is called: every
# variant raises its refusal instead of a result without it, and leaves the
# evaluator running with what it accepted.
@pytest.mark.parametrize("variant", ["finalize", "finalize_with_cells", "finalize_with_tables",
                                     "finalize_to_partial"])
@pytest.mark.parametrize("refusal", ["duplicate", "budget"])
def test_refusals_still_queued_at_finalize_are_raised(variant, refusal):
    gt, heavy, light = blocking_set(2, 2)
    gt_b = to_bytes(gt)
    kw = {}
    if refusal == "budget":
        # Room for the first heavy image and the light ones, not the second.
        kw["memory_budget_bytes"] = budget_after(gt_b, heavy[0] + light[0] + light[1])
        bad, exc, text = heavy[1], core.OutOfBudgetError, None
    else:
        bad, exc, text = heavy[0], core.InvalidAnnotationError, "was already submitted in an earlier batch"
    ev = make(gt_b, "bbox", **kw)
    accepted = heavy[0] + light[0]
    ev.submit(heavy[0])
    ev.submit(light[0])
    ev.submit(bad)
    finalize = getattr(ev, variant)
    with pytest.raises(exc, match=text) as caught:
        finalize()
    assert caught.value.__notes__ == [FINALIZE_NOTE, held(bad[0]["image_id"])]
    assert caught.value.refused_image_ids == [bad[0]["image_id"]]
    if refusal == "budget":
        assert caught.value.budget_bytes == kw["memory_budget_bytes"]
    # Not finalized: a light batch still fits, and the next finalize gives
    # the result of everything accepted.
    ev.submit(light[1])
    accepted += light[1]
    got = summary_of(variant, finalize(), gt_b)
    assert got.stats == one_shot("bbox", gt_b, accepted, "corrected").stats
    with pytest.raises(core.InvalidConfigError, match="already been finalized"):
        finalize()


@pytest.mark.parametrize("form", ["records", "array", "detections"])
def test_non_finite_scores_raise_non_finite_error(form):
    gt, dets, gt_b = data("bbox")
    batch = [dict(d) for d in by_image(dets)[0]]
    batch[-1]["score"] = float("nan")
    if form == "array":
        import numpy as np
        batch = np.array([[d["image_id"], *d["bbox"], d["score"], d["category_id"]] for d in batch], np.float64)
    elif form == "detections":
        import numpy as np
        batch = {"image_id": batch[0]["image_id"], "boxes": np.array([d["bbox"] for d in batch], np.float64),
                 "scores": np.array([d["score"] for d in batch], np.float64),
                 "labels": np.array([d["category_id"] for d in batch], np.int64)}
    ev = make(gt_b, "bbox")
    # A list of dicts names the record at fault and its image.
    where = f"detections[{len(batch) - 1}].score: " if form == "records" else ""
    which = f" (NaN) on image {by_image(dets)[0][0]['image_id']}" if form == "records" else ""
    with pytest.raises(core.NonFiniteError) as raised:
        ev.submit(batch)
    assert str(raised.value) == where + "non-finite value in detection score" + which
    # Nothing queued, the evaluator goes on.
    assert ev.queue_depth == 0
    assert ev.finalize().stats == one_shot("bbox", gt_b, [], "corrected").stats


def test_counters_latency_and_context_manager():
    gt, dets, gt_b = data("bbox")
    batches = by_image(dets)
    built = make(gt_b, "bbox", record_latency_samples=True, queue_capacity=1)
    with built as ev:
        assert ev is built
        for b in batches:
            ev.submit(b)
        samples = ev.drain_latency_samples_ns()
        assert len(samples) == len(batches) and all(isinstance(s, int) and s >= 0 for s in samples)
        assert ev.drain_latency_samples_ns() == []
    assert (ev.images_seen, ev.detections_seen, ev.queue_depth, ev.memory_used_bytes) == (0, 0, 0, 0)
    assert ev.drain_latency_samples_ns() == []
    ev.__exit__(None, None, None)
    with pytest.raises(core.InvalidConfigError, match="already been finalized"):
        ev.submit(batches[0])
    with pytest.raises(KeyError):
        with make(gt_b, "bbox") as other:
            other.submit(batches[0])
            raise KeyError("inside")
    other.__del__()
    quiet = make(gt_b, "bbox")
    assert quiet.drain_latency_samples_ns() == []
    quiet.submit(batches[0])
    quiet.finalize()
    assert quiet.images_seen == 0


@pytest.mark.parametrize("kwargs, exc, text", [
    pytest.param(dict(parity_mode="STRICT", max_dets=[]), ValueError, "invalid parity_mode", id="parity-first"),
    pytest.param(dict(max_dets=[]), ValueError, "^max_dets must contain at least one entry$", id="max-dets"),
    pytest.param(dict(shutdown_timeout_seconds=-1.0), ValueError, "non-negative finite float, got -1$", id="shutdown"),
    pytest.param(dict(shutdown_timeout_seconds=float("nan")), ValueError, "got NaN$", id="shutdown-nan"),
    pytest.param(dict(iou_type="BBOX"), ValueError, "^invalid iou_type \"BBOX\"", id="iou-type"),
    pytest.param(dict(iou_type="boundary", dilation_ratio=0.0), ValueError, "dilation_ratio must be", id="dilation"),
    pytest.param(dict(sigmas=[1.0]), TypeError, "sigmas", id="sigmas-list"),
    pytest.param(dict(worker_nice=2**31), OverflowError, None, id="nice-range"),
    pytest.param(dict(queue_capacity=-1), OverflowError, None, id="capacity-negative"),
])
def test_constructor_checks(kwargs, exc, text):
    gt_b = to_bytes(data("bbox")[0])
    with pytest.raises(exc, match=text):
        core.BackgroundEvaluator(gt_b, **kwargs)


def test_constructor_accepts_edges():
    gt_b = to_bytes(data("bbox")[0])
    with pytest.raises(TypeError, match=r"gt must be `bytes` or a `CocoDataset`; got bytearray; pass bytes\(value\)$"):
        core.BackgroundEvaluator(bytearray(gt_b))
    # -0.0, a zero budget, a huge queue and a bbox evaluator with a zero dilation.
    for kw in [dict(shutdown_timeout_seconds=-0.0), dict(memory_budget_bytes=0),
               dict(queue_capacity=2**64 - 1), dict(dilation_ratio=0.0), dict(shutdown_timeout_seconds=1e300)]:
        core.BackgroundEvaluator(gt_b, **kw).finalize()
    kp_b = data("keypoints")[2]
    assert core.BackgroundEvaluator(kp_b, iou_type="keypoints", sigmas={}).finalize().stats == \
        one_shot("keypoints", kp_b, [], "corrected").stats


def test_scheduling_failure_warns():
    gt_b = to_bytes(data("bbox")[0])
    tag = 2**32 + 4_000_000_000
    # The constructor looks at the report for about 10 ms only; on a busy
    # machine the worker may publish later, and then nothing is shown. So
    # the warning is expected from one of a few constructions.
    caught = None
    for _ in range(30):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            ev = core.BackgroundEvaluator(gt_b, worker_affinity=tag)
        ev.finalize()
        mine = [w for w in seen if "scheduling" in str(w.message)]
        if mine:
            caught = mine[0]
            break
    assert caught is not None and caught.category is UserWarning
    assert str(caught.message).startswith("BackgroundEvaluator scheduling: affinity: ")
    assert str(tag) in str(caught.message)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for _ in range(30):
            try:
                core.BackgroundEvaluator(gt_b, worker_affinity=tag).finalize()
            except UserWarning as e:
                assert "scheduling" in str(e)
                break
        else:
            pytest.fail("the scheduling warning never reached the constructor")
        core.BackgroundEvaluator(gt_b, worker_affinity=None, worker_nice=19).finalize()


# ---------------------------------------------------------------------------
# Concurrency.

class Threads:
    """Threads whose exceptions, assertion failures included, are re-raised
    in the test's thread by `join`."""

    def __init__(self):
        self.threads, self.errors = [], []

    def start(self, target, *args):
        def run():
            try:
                target(*args)
            except BaseException as e:  # noqa: BLE001 - handed to the test thread
                self.errors.append(e)
        t = threading.Thread(target=run)
        t.start()
        self.threads.append(t)
        return t

    def join(self):
        for t in self.threads:
            t.join()
        self.threads = []
        if self.errors:
            raise self.errors[0]


def test_many_submitters_and_a_counter_reader():
    gt, dets, gt_b = data("bbox", seed=9, n_images=96)
    batches = by_image(dets, random.Random(1))
    ev = make(gt_b, "bbox", queue_capacity=1, num_threads=2, record_latency_samples=True)
    accepted = [[] for _ in range(6)]
    done = threading.Event()
    reads = [0]
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        def submitter(t):
            rng = random.Random(t)
            for batch in batches[t::6]:
                try:
                    ev.submit(batch, timeout=rng.choice([None, 0.0, 0.002]))
                    accepted[t].extend(batch)
                except core.QueueFullError:
                    pass

        def reader():
            # Sends are serialised: one message in the slot, one being sent
            # and one the worker has taken and not yet counted off.
            while not done.is_set():
                assert ev.queue_depth <= 3
                assert ev.images_seen <= len(batches)
                ev.detections_seen, ev.memory_used_bytes
                assert all(s >= 0 for s in ev.drain_latency_samples_ns())
                reads[0] += 1

        readers, submitters = Threads(), Threads()
        readers.start(reader)
        for t in range(6):
            submitters.start(submitter, t)
        submitters.join()
        got = ev.finalize()
        done.set()
        readers.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert reads[0] > 0
    flat = [d for share in accepted for d in share]
    assert got.stats == one_shot("bbox", gt_b, flat, "corrected").stats


def test_counters_answer_while_a_submit_waits_for_room():
    # A submit waiting for room holds the state mutex for as long as the
    # worker is busy; the counters must answer meanwhile, without the state
    # mutex, and so see that submit's message in flight.
    gt, heavy, light = blocking_set(1, 1)
    gt_b = to_bytes(gt)
    batches = [to_bytes(b) for b in heavy + light]

    def attempt():
        ev = make(gt_b, "bbox", queue_capacity=0, max_dets=[1, 10, 2000], record_latency_samples=True)
        ev.submit(batches[0])  # taken: the worker is busy with it
        while ev.queue_depth:  # counted off
            pass
        waiting = Threads()
        sent = waiting.start(ev.submit, batches[1])
        # The message in flight while the heavy batch is not yet counted:
        # the worker takes the message only after counting that batch, so
        # the submit is still waiting. A getter that waited for the state
        # mutex would return only once the message was taken, and then read
        # the heavy batch counted.
        seen_waiting = False
        while sent.is_alive() and not seen_waiting:
            seen_waiting = ev.queue_depth == 1 and ev.images_seen == 0
            ev.drain_latency_samples_ns()
        waiting.join()
        assert ev.finalize().stats == capped_summary(gt_b, heavy[0] + light[0], 2000).stats
        return seen_waiting

    until_full(attempt)


EXIT_PRELUDE = """
import json, sys, threading, random
sys.path.insert(0, {tests!r})
import tolmark._core as core
from test_background import heavy_set, by_image
gt, dets = heavy_set(n_images=6, per_image=800)
gt_b = json.dumps(gt).encode()
batches = [json.dumps(b).encode() for b in by_image(dets)]
"""

EXIT_CASES = {
    # Queued work and no finalize: the queue closes when the object goes.
    "queued": "ev = core.BackgroundEvaluator(gt_b, queue_capacity=8)\nfor b in batches: ev.submit(b)\n",
    # Kept alive by a global until the interpreter tears the module down.
    "global-live": "EV = core.BackgroundEvaluator(gt_b, queue_capacity=2, num_threads=2)\n"
                   "for b in batches[:3]: EV.submit(b)\n",
    # A daemon thread blocked in submit at exit.
    "blocked-submit": "ev = core.BackgroundEvaluator(gt_b, queue_capacity=0)\n"
                      "t = threading.Thread(target=lambda: [ev.submit(b) for b in batches], daemon=True)\n"
                      "t.start()\n",
    # A shutdown that gives up at once and detaches the worker mid-batch.
    "detached": "ev = core.BackgroundEvaluator(gt_b, queue_capacity=8, shutdown_timeout_seconds=0.0)\n"
                "for b in batches: ev.submit(b)\nev.__del__()\n",
}


@pytest.mark.parametrize("case", sorted(EXIT_CASES))
@pytest.mark.parametrize("run", range(20))
def test_interpreter_exit_with_live_workers(case, run):
    exits_cleanly(EXIT_PRELUDE, EXIT_CASES[case])


def exits_cleanly(prelude, body):
    """Runs `prelude` (formatted with the tests folder) and `body` in a fresh
    interpreter that exits with the workers still live."""
    tests = os.path.dirname(os.path.abspath(__file__))
    p = subprocess.run([sys.executable, "-P", "-c", prelude.format(tests=tests) + body], capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert "terminate called" not in p.stderr and "Fatal Python error" not in p.stderr, p.stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_gets_the_unreachable_error():
    gt, dets, gt_b = data("bbox")
    batches = by_image(dets)
    ev = make(gt_b, "bbox")
    ev.submit(batches[0])
    pid = os.fork()
    if pid == 0:  # child: no worker here, every call must answer at once
        code = 1
        try:
            try:
                ev.submit(batches[1])
            except core.InvalidConfigError as e:
                if "no longer accepting submissions" in str(e):
                    try:
                        ev.finalize()
                    except core.InvalidConfigError as f:
                        if "no longer accepting finalize requests" in str(f):
                            ev.__exit__(None, None, None)
                            code = 0 if ev.queue_depth == 0 else 3
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    ev.submit(batches[1])
    assert ev.finalize().stats == one_shot("bbox", gt_b, batches[0] + batches[1], "corrected").stats

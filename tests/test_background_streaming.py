"""BackgroundPanopticEvaluator and BackgroundSemanticEvaluator: finalize
against the one-shot functions, partial blobs, images that fail alone
inside a batch, back-pressure, many submitters, interpreter exit and fork."""

import faulthandler
import itertools
import json
import os
import random
import threading
import time

import numpy as np
import pytest

import tolmark._core as core
from panoptic_inputs import categories_json, handles, rank_items, summary_state
from semantic_sets import png_bytes, random_maps, reference_counts
from test_background import FINALIZE_NOTE, SUBMIT_NOTE, Threads, held, exits_cleanly, until_full
from test_panoptic_oracles import Pair, generated_pairs

def rgb_png(label_map):
    """A panoptic PNG of a uint32 id map: id = R + 256 G + 65536 B."""
    m = np.asarray(label_map, np.uint32)
    rgb = np.stack([m & 0xFF, (m >> 8) & 0xFF, (m >> 16) & 0xFF], axis=-1).astype(np.uint8)
    return png_bytes(rgb, color_type=2)


def panoptic_one_shot(pairs, cats, parity="strict", **kw):
    gt, dt = handles(pairs, cats)
    return core.evaluate_panoptic(gt, dt, parity, **kw)


def submit_items(ev, items, form, timeout=None):
    for image_id, gm, gj, dm, dj in items:
        if form == "png":
            ev.submit_png(image_id, rgb_png(gm), gj, rgb_png(dm), dj, timeout=timeout)
        else:
            ev.submit(image_id, gm, gj, dm, dj, timeout=timeout)


# 20 images: past the batch reservation of 8, so the pool's batches grow.
@pytest.mark.parametrize("form", ["arrays", "png"])
@pytest.mark.parametrize("num_threads", [1, 3], ids=["no-pool", "pool-3"])
@pytest.mark.parametrize("boundary", [False, True], ids=["plain", "boundary"])
def test_panoptic_finalize_equals_one_shot(form, num_threads, boundary):
    pairs, cats = generated_pairs(31, n_images=20, h=40, w=56, with_crowd=True)
    items = sorted(rank_items(pairs), key=lambda it: it[0])
    want = panoptic_one_shot(pairs, cats, boundary=boundary)
    ev = core.BackgroundPanopticEvaluator(categories_json(cats), "strict", num_threads=num_threads,
                                          boundary=boundary, retain_per_image_deltas=True)
    submit_items(ev, items, form)
    assert summary_state(ev.finalize()) == summary_state(want)
    assert (ev.n_images, ev.queue_depth) == (0, 0)

    ev = core.BackgroundPanopticEvaluator(categories_json(cats), "strict", num_threads=num_threads,
                                          boundary=boundary, retain_per_image_deltas=True, rank_id=3)
    submit_items(ev, items, form)
    blob = ev.finalize_to_partial()
    merged = core.merge_panoptic_partials(categories_json(cats), [blob], "strict", retain_per_image_deltas=True,
                                          boundary=boundary)
    assert summary_state(merged) == summary_state(want)


def iou_pairs(ious):
    """One thing category, one image an IoU: the ground truth a run of `den`
    pixels, the prediction the first `num` of them (IoU num/den)."""
    items = []
    for image_id, (num, den) in ious.items():
        gm = np.zeros((4, 16), np.uint32)
        dm = np.zeros((4, 16), np.uint32)
        gm.flat[:den] = 7
        dm.flat[:num] = 9
        gj = json.dumps([{"id": 7, "category_id": 1, "iscrowd": 0, "area": den}]).encode()
        dj = json.dumps([{"id": 9, "category_id": 1}]).encode()
        items.append((image_id, gm, gj, dm, dj))
    return items


def one_shot_of_items(items, cats_json, parity="strict"):
    gt = core.PanopticDataset.from_arrays({i: g for i, g, _, _, _ in items},
                                          json.dumps({str(i): json.loads(j) for i, _, j, _, _ in items}).encode(),
                                          cats_json)
    dt = core.PanopticPredictions.from_arrays({i: d for i, _, _, d, _ in items},
                                              json.dumps({str(i): json.loads(j) for i, _, _, _, j in items}).encode())
    return core.evaluate_panoptic(gt, dt, parity, things_stuff_split=False)


@pytest.mark.parametrize("num_threads", [1, 3], ids=["no-pool", "pool-3"])
def test_panoptic_any_submit_order_equals_one_shot_bit_for_bit(num_threads):
    cats_json = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
    # IoUs 1, 2/3 and 7/10: summed in another order than the ids' they round
    # differently, which the fixture must show for the test to mean anything.
    ious = {1: (6, 6), 2: (4, 6), 3: (7, 10)}
    items = iou_pairs(ious)
    orders = list(itertools.permutations(items))
    naive = {sum((n / d for n, d in (ious[it[0]] for it in order)), 0.0) for order in orders}
    assert len(naive) > 1
    want = one_shot_of_items(items, cats_json).per_class()[1].iou_sum
    for order in orders:
        ev = core.BackgroundPanopticEvaluator(cats_json, "strict", things_stuff_split=False, num_threads=num_threads)
        for item in order:
            ev.submit(*item)
        assert ev.finalize().per_class()[1].iou_sum == want

    # Generated scenes in shuffled orders, over every route that accumulates.
    pairs, cats = generated_pairs(32, n_images=24, h=24, w=32, with_crowd=True)
    want = summary_state(panoptic_one_shot(pairs, cats))
    rng = random.Random(5)
    for _ in range(4):
        items = rank_items(pairs)
        rng.shuffle(items)
        ev = core.BackgroundPanopticEvaluator(categories_json(cats), "strict", num_threads=num_threads)
        submit_items(ev, items, "arrays")
        assert summary_state(ev.finalize()) == want
        # Ranks that each saw a shuffled share, merged in any order, with
        # their per-image deltas: the one-shot's sums again.
        blobs = [core.evaluate_panoptic_to_partial(items[r::3], categories_json(cats), "strict", r,
                                                   retain_per_image_deltas=True, num_threads=num_threads)
                 for r in range(3)]
        rng.shuffle(blobs)
        merged = core.merge_panoptic_partials(categories_json(cats), blobs, "strict", retain_per_image_deltas=True)
        assert summary_state(merged) == want


def submit_until_sent(ev, call, seen_errors):
    """A stored worker error is raised by the next submit, which then sends
    nothing: note the error and send again."""
    for _ in range(100):
        try:
            call()
            return
        except ValueError as e:
            seen_errors.add(str(e))
    raise AssertionError("submit never went through")


def wait_for_count(ev, n):
    """Until the worker has applied every update sent (it stores an update's
    error before its count)."""
    faulthandler.dump_traceback_later(60, exit=True)
    try:
        while ev.n_images < n:
            time.sleep(0.001)
    finally:
        faulthandler.cancel_dump_traceback_later()


ALLOWED = ("panoptic PNG decode error", "duplicate panoptic image_id=", "shape")


def run_with_bad_images(num_threads, capacity):
    pairs, cats = generated_pairs(32, n_images=25, h=32, w=48)
    items = rank_items(pairs)
    probe = items.pop()
    corrupt, dup, mismatch = items[5][0], items[9][0], items[14][0]
    ev = core.BackgroundPanopticEvaluator(categories_json(cats), "strict", num_threads=num_threads,
                                          queue_capacity=capacity, retain_per_image_deltas=True)
    errors = set()
    seen = set()
    for image_id, gm, gj, dm, dj in items:
        dt_png = rgb_png(dm)
        if image_id == corrupt:
            dt_png = b"\x89PNG not really"
        if image_id == mismatch:  # one void row more: the match fails, the id stays seen
            dt_png = rgb_png(np.pad(dm, ((0, 1), (0, 0))))
        call = lambda: ev.submit_png(image_id, rgb_png(gm), gj, dt_png, dj)  # noqa: E731
        if image_id == corrupt and num_threads == 1:
            # Without a pool the decode runs in submit_png and fails there.
            with pytest.raises(ValueError, match="^panoptic PNG decode error"):
                call()
        else:
            submit_until_sent(ev, call, errors)
        if image_id != corrupt:
            seen.add(image_id)
        if image_id == dup:
            submit_until_sent(ev, lambda: ev.submit(image_id, gm, gj, dm, dj), errors)
    # The corrupt image again, decoded: its id was never recorded.
    image_id, gm, gj, dm, dj = items[5]
    submit_until_sent(ev, lambda: ev.submit(image_id, gm, gj, dm, dj), errors)
    seen.add(corrupt)
    wait_for_count(ev, len(seen))
    # A good image behind them takes the last stored error out.
    submit_until_sent(ev, lambda: submit_items(ev, [probe], "arrays"), errors)
    blob = ev.finalize_to_partial()
    assert all(any(a in e for a in ALLOWED) for e in errors), errors
    return blob, errors


# One bad PNG, a duplicate id or a failed match never costs the other images
# of its batch: the state is that of the images one by one, whatever the
# pool or how the queue was drained.
@pytest.mark.parametrize("num_threads,capacity", [(2, 64), (4, 1), (4, 64)],
                         ids=["pool-2", "pool-4-cap1", "pool-4-cap64"])
def test_panoptic_bad_images_fail_alone(num_threads, capacity):
    want, want_errors = run_with_bad_images(1, 8)
    got, errors = run_with_bad_images(num_threads, capacity)
    assert got == want
    assert errors and want_errors


def heavy_panoptic_pair(seed=41, image_id=-10**6):
    """One 1024 x 1280 image pair with many segments. Its id comes before
    every generated one, so that sending it first keeps the one-shot's
    order of summation."""
    pairs, _ = generated_pairs(seed, n_images=1, h=1024, w=1280, things=(40, 80))
    pairs[0].image_id = image_id
    return pairs[0]


def small_pairs(seed, n_images):
    pairs, cats = generated_pairs(seed, n_images=n_images, h=48, w=64)
    return sorted(pairs, key=lambda p: p.image_id), cats


@pytest.mark.parametrize("capacity", [0, 1])
def test_panoptic_queue_full_is_exact(capacity):
    small, cats = small_pairs(33, 16)
    heavy = heavy_panoptic_pair()
    heavies = [Pair(heavy.image_id + k, heavy.gt_map, heavy.gt_segs, heavy.dt_map, heavy.dt_segs)
               for k in range(capacity + 2)]
    pairs = heavies + small
    items = rank_items(pairs)
    n_heavy = len(heavies)

    def attempt():
        # The worker's pool decodes the heavy PNGs, some 5 to 15 ms each;
        # an array submit takes well under 1 ms. The last heavy submit
        # waits for room, so it returns just as the worker takes the one
        # before it, with the queue full behind it: the tries right after
        # find it full.
        ev = core.BackgroundPanopticEvaluator(categories_json(cats), "strict", queue_capacity=capacity,
                                              num_threads=2)
        submit_items(ev, items[:n_heavy], "png")
        accepted, full = [it[0] for it in items[:n_heavy]], 0
        for it in items[n_heavy:]:
            try:
                submit_items(ev, [it], "arrays", timeout=0.0)
                accepted.append(it[0])
            except core.QueueFullError as e:
                full += 1
                assert (e.queue_capacity, e.timeout) == (capacity, 0.0)
        got = ev.finalize()
        assert ev.queue_depth == 0
        kept = [p for p in pairs if p.image_id in set(accepted)]
        assert summary_state(got) == summary_state(panoptic_one_shot(kept, cats))
        return full >= 1 and len(accepted) < len(items)

    until_full(attempt)


def corrupt_png_item(item):
    image_id, gm, gj, dm, dj = item
    return lambda ev: ev.submit_png(image_id, rgb_png(gm), gj, b"\x89PNG not really", dj)


# An image the worker refuses, right behind one that keeps it busy, is still
# queued when finalize is called: finalize raises its refusal instead of a
# summary without it (or an unrelated error), and the evaluator goes on
# with every image it accepted.
@pytest.mark.parametrize("variant", ["finalize", "finalize_to_partial"])
@pytest.mark.parametrize("parity", ["strict", "corrected"])
@pytest.mark.parametrize("bad", ["corrupt-png", "duplicate", "shape"])
def test_panoptic_refusals_still_queued_at_finalize_are_raised(bad, parity, variant):
    pairs, cats = small_pairs(36, 4)
    pairs = [heavy_panoptic_pair()] + pairs
    items = rank_items(pairs)
    ev = core.BackgroundPanopticEvaluator(categories_json(cats), parity, num_threads=2,
                                          retain_per_image_deltas=True)
    submit_items(ev, items[:2], "arrays")
    kept = pairs[:2]
    if bad == "corrupt-png":
        # Decoded on the worker's pool: the submit itself cannot see it.
        corrupt_png_item(items[2])(ev)
        exc, text = ValueError, "^panoptic PNG decode error"
    elif bad == "duplicate":
        submit_items(ev, items[:1], "arrays")
        exc, text = ValueError, "^duplicate panoptic image_id=-1000000 in streaming evaluator"
    else:
        image_id, gm, gj, dm, dj = items[2]
        ev.submit(image_id, gm, gj, np.pad(dm, ((0, 1), (0, 0))), dj)  # one void row more
        exc, text = ValueError, "shape"
    finalize = getattr(ev, variant)
    with pytest.raises(exc, match=text) as caught:
        finalize()
    refused = items[0 if bad == "duplicate" else 2][0]
    assert caught.value.__notes__ == [FINALIZE_NOTE, held(refused)]
    assert caught.value.refused_image_ids == [refused]
    if bad == "corrupt-png":  # its id was never recorded: it can come again
        submit_items(ev, items[2:3], "png")
        kept.append(pairs[2])
    submit_items(ev, items[3:], "png")
    kept += pairs[3:]
    got = finalize()
    if variant == "finalize_to_partial":
        got = core.merge_panoptic_partials(categories_json(cats), [got], parity, retain_per_image_deltas=True)
    assert summary_state(got) == summary_state(panoptic_one_shot(kept, cats, parity))
    with pytest.raises(core.InvalidConfigError, match="BackgroundPanopticEvaluator has already been finalized"):
        finalize()


# ---------------------------------------------------------------------------
# Semantic.

def semantic_pairs(seed, n_images, shape, dtypes, parity="strict"):
    rng = np.random.default_rng(seed)
    out = []
    for k in range(n_images):
        gd, dd = dtypes[k % len(dtypes)]
        g, d = random_maps(rng, [k], 11, shape=shape, extra=2, dt_extra=0 if parity == "corrected" else None)
        out.append((k * 3 - 7, g[k].astype(gd), d[k].astype(dd)))
    return out


MIXED = [(np.uint8, np.uint8), (np.uint16, np.uint16), (np.uint32, np.uint32), (np.uint8, np.uint16),
         (np.uint32, np.uint8)]


@pytest.mark.parametrize("num_threads", [1, 3], ids=["no-pool", "pool-3"])
@pytest.mark.parametrize("parity", ["strict", "corrected"])
def test_semantic_finalize_equals_one_shot(num_threads, parity):
    pairs = semantic_pairs(5, 23, (19, 29), MIXED, parity)
    gt = {i: g for i, g, _ in pairs}
    dt = {i: d for i, _, d in pairs}
    want = core.evaluate_semantic_from_arrays(gt, dt, 11, parity, ignore_label=4)
    ev = core.BackgroundSemanticEvaluator(11, parity, ignore_label=4, num_threads=num_threads)
    for i, g, d in pairs:
        ev.submit(i, g, d)
    got = ev.finalize()
    np.testing.assert_array_equal(got.confusion_matrix.counts(), want.confusion_matrix.counts())
    assert (got.miou, got.pixel_accuracy) == (want.miou, want.pixel_accuracy)

    ev = core.BackgroundSemanticEvaluator(11, parity, ignore_label=4, num_threads=num_threads, rank_id=1)
    for i, g, d in pairs:
        if g.dtype == d.dtype == np.uint8:
            ev.submit_png(i, png_bytes(g), png_bytes(d))
        else:
            ev.submit(i, g, d)
    blob = ev.finalize_to_partial()
    assert blob[:4] == b"TLPS"
    merged = core.merge_semantic_partials(11, [blob], parity, ignore_label=4)
    np.testing.assert_array_equal(merged.confusion_matrix.counts(), want.confusion_matrix.counts())


def heavy_semantic_pair(image_id):
    """A 2048 x 2048 pair: the worker counts it in milliseconds, a small
    pair's submit under a tenth of a millisecond."""
    rng = np.random.default_rng(image_id)
    return (image_id, rng.integers(0, 11, (2048, 2048), dtype=np.uint8),
            rng.integers(0, 11, (2048, 2048), dtype=np.uint8))


def test_semantic_queue_full_is_exact_and_checks():
    pairs = [heavy_semantic_pair(1000)] + semantic_pairs(6, 24, (16, 16), [(np.uint32, np.uint32)])
    for capacity in (0, 1):
        def attempt():
            ev = core.BackgroundSemanticEvaluator(11, "strict", queue_capacity=capacity, num_threads=2)
            i, g, d = pairs[0]
            ev.submit(i, g, d)
            accepted, full = [(g, d)], 0
            for i, g, d in pairs[1:]:
                try:
                    ev.submit(i, g, d, timeout=0.0)
                    accepted.append((g, d))
                except core.QueueFullError as e:
                    full += 1
                    assert str(e) == f"background submit queue full (capacity={capacity}, timeout=0ns)"
            counts = ev.finalize().confusion_matrix.counts()
            assert ev.queue_depth == 0
            np.testing.assert_array_equal(counts, reference_counts(accepted, 11))
            return full >= 1 and len(accepted) < len(pairs)

        until_full(attempt)
    ev = core.BackgroundSemanticEvaluator(3, "strict")
    g = np.zeros((2, 3), np.uint8)
    with pytest.raises(ValueError, match=r"gt=\(2, 3\), dt=\(3, 2\)$"):
        ev.submit(3, g, np.zeros((3, 2), np.uint8))
    with pytest.raises(ValueError, match="^BackgroundSemanticEvaluator dt label_maps\\[4\\]"):
        ev.submit(4, g, np.zeros((2, 3), np.float32))
    with pytest.raises(ValueError, match="got NaN$"):
        ev.submit(5, g, g, timeout=float("nan"))
    with pytest.raises(TypeError):
        ev.submit_png(6, bytearray(png_bytes(g)), png_bytes(g))
    with pytest.raises(ValueError, match="unsupported PNG format"):
        ev.submit_png(7, png_bytes(np.zeros((2, 3, 3), np.uint8), color_type=2), png_bytes(g))
    assert ev.queue_depth == 0
    assert repr(ev) == "BackgroundSemanticEvaluator(n_classes=3)"
    ev.finalize()
    for call in (lambda: ev.submit(1, g, g), ev.finalize, ev.finalize_to_partial):
        with pytest.raises(core.InvalidConfigError, match="BackgroundSemanticEvaluator has already been finalized"):
            call()
    assert (ev.n_images, ev.queue_depth, ev.n_classes) == (0, 0, 3)


@pytest.mark.parametrize("kwargs,exc,text", [
    pytest.param(dict(n_classes=0), ValueError, "requires n_classes >= 1", id="zero-classes"),
    pytest.param(dict(n_classes=-1), OverflowError, "", id="negative-classes"),
    # 2^32 - 1 classes would be 2^67 bytes of counters: refused before allocating.
    pytest.param(dict(n_classes=2**32 - 1), ValueError, "", id="huge-classes"),
    pytest.param(dict(parity_mode="Strict"), ValueError, "", id="parity"),
    pytest.param(dict(shutdown_timeout_seconds=-1.0), ValueError, "got -1$", id="shutdown"),
    pytest.param(dict(worker_nice=2**31), OverflowError, "out of range integral", id="nice"),
])
def test_semantic_constructor_checks(kwargs, exc, text):
    args = dict(n_classes=4, parity_mode="strict")
    args.update(kwargs)
    n, parity = args.pop("n_classes"), args.pop("parity_mode")
    with pytest.raises(exc, match=text or None):
        core.BackgroundSemanticEvaluator(n, parity, **args)


@pytest.mark.parametrize("kwargs,exc,text", [
    pytest.param(dict(parity_mode="STRICT"), ValueError, 'unknown panoptic parity_mode "STRICT"', id="parity"),
    pytest.param(dict(boundary=True, dilation_ratio=0.0), ValueError, "got 0$", id="ratio"),
    pytest.param(dict(categories=b"{"), ValueError, "^panoptic JSON parse error", id="categories"),
    pytest.param(dict(rank_id=2**32), OverflowError, "out of range integral", id="rank"),
])
def test_panoptic_constructor_checks(kwargs, exc, text):
    args = dict(categories=categories_json({1: True, 2: True, 2: False, 3: False}), parity_mode="strict")
    args.update(kwargs)
    cats, parity = args.pop("categories"), args.pop("parity_mode")
    with pytest.raises(exc, match=text):
        core.BackgroundPanopticEvaluator(cats, parity, **args)


def test_panoptic_lifecycle_and_huge_timeouts():
    cats = categories_json({1: True, 2: True, 3: False})
    ev = core.BackgroundPanopticEvaluator(cats, "corrected", boundary=False, dilation_ratio=-1)
    assert (ev.n_categories, repr(ev), ev.n_images) == (3, "BackgroundPanopticEvaluator(n_categories=3)", 0)
    pairs, pcats = generated_pairs(34, n_images=2, h=16, w=16)
    items = rank_items(pairs)
    # A finite timeout past any clock is no deadline, never an overflow.
    submit_items(ev, items[:1], "arrays", timeout=1e300)
    with pytest.raises(ValueError, match="got -1$"):
        submit_items(ev, items[1:], "png", timeout=-1.0)
    with ev as same:
        assert same is ev
    for call in (ev.finalize, ev.finalize_to_partial):
        with pytest.raises(core.InvalidConfigError, match="BackgroundPanopticEvaluator has already been finalized"):
            call()
    assert ev.__exit__(None, None, None) is None and ev.n_categories == 3
    huge = core.BackgroundPanopticEvaluator(cats, "strict", shutdown_timeout_seconds=1e300, queue_capacity=2**63)
    huge.__del__()


# ---------------------------------------------------------------------------
# Concurrency, exit, fork.

def test_many_submitters_and_counter_readers():
    pairs = semantic_pairs(7, 240, (24, 24), MIXED)
    ppairs, pcats = generated_pairs(37, n_images=60, h=24, w=32)
    pitems = rank_items(ppairs)
    ev = core.BackgroundSemanticEvaluator(11, "strict", queue_capacity=1, num_threads=2)
    pev = core.BackgroundPanopticEvaluator(categories_json(pcats), "strict", queue_capacity=1, num_threads=2)
    accepted = [[] for _ in range(6)]
    paccepted = [[] for _ in range(6)]
    done = threading.Event()
    reads = [0]
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        def submitter(t):
            rng = random.Random(t)
            for i, g, d in pairs[t::6]:
                try:
                    ev.submit(i, g, d, timeout=rng.choice([None, 0.0, 0.002]))
                    accepted[t].append((g, d))
                except core.QueueFullError:
                    pass
            for it in pitems[t::6]:
                try:
                    submit_items(pev, [it], rng.choice(["arrays", "png"]), timeout=rng.choice([None, 0.0, 0.002]))
                    paccepted[t].append(it[0])
                except core.QueueFullError:
                    pass

        def reader():
            # A worker with a pool counts a drained batch off at once, after
            # draining: the depth is bounded by what was sent.
            while not done.is_set():
                assert ev.queue_depth <= len(pairs) and pev.queue_depth <= len(pitems)
                assert ev.n_images <= len(pairs) and pev.n_images <= len(pitems)
                reads[0] += 1

        readers, submitters = Threads(), Threads()
        readers.start(reader)
        for t in range(6):
            submitters.start(submitter, t)
        submitters.join()
        got = ev.finalize()
        pgot = pev.finalize()
        done.set()
        readers.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert reads[0] > 0
    flat = [p for share in accepted for p in share]
    np.testing.assert_array_equal(got.confusion_matrix.counts(), reference_counts(flat, 11))
    kept = {i for share in paccepted for i in share}
    assert kept
    # The images came in no fixed order: the counts are exact, the IoU sums
    # only up to their order of summation.
    want = panoptic_one_shot([p for p in ppairs if p.image_id in kept], pcats).per_class()
    got_pc = pgot.per_class()
    assert {c: (r.n_tp, r.n_fp, r.n_fn) for c, r in got_pc.items()} == \
        {c: (r.n_tp, r.n_fp, r.n_fn) for c, r in want.items()}
    assert {c: r.iou_sum for c, r in got_pc.items()} == \
        pytest.approx({c: r.iou_sum for c, r in want.items()}, rel=1e-12)


@pytest.mark.parametrize("num_threads", [1, 3], ids=["no-pool", "pool-3"])
def test_semantic_repeated_image_ids_are_refused(num_threads):
    # A repeat is refused as the instance and panoptic evaluators refuse
    # theirs (and as merging two partials refuses the overlap), never
    # counted twice.
    g = (np.arange(16, dtype=np.uint8).reshape(4, 4) % 3)
    ev = core.BackgroundSemanticEvaluator(3, "strict", queue_capacity=0, num_threads=num_threads)
    ev.submit(1, g, g)
    ev.submit(1, g, g.astype(np.uint16))  # another width, the same id
    # The rendezvous queue hands the probe over only once the repeat is
    # done, so the second probe at the latest meets its refusal.
    raised, accepted = None, [(g, g)]
    for k in (2, 3):
        try:
            ev.submit(k, g, g)
            accepted.append((g, g))
        except ValueError as e:
            raised = e
            break
    assert raised is not None
    assert str(raised) == "duplicate semantic image_id=1 in streaming evaluator"
    assert raised.__notes__ == [SUBMIT_NOTE, held(1)]
    # A repeat still queued behind a heavy pair when finalize is called.
    i, hg, hd = heavy_semantic_pair(1000)
    ev.submit(i, hg, hd)
    accepted.append((hg, hd))
    ev.submit(1, g, g)
    with pytest.raises(ValueError) as caught:
        ev.finalize()
    assert str(caught.value) == "duplicate semantic image_id=1 in streaming evaluator"
    assert caught.value.__notes__ == [FINALIZE_NOTE, held(1)]
    assert ev.n_images == len(accepted)
    blob = ev.finalize_to_partial()
    merged = core.merge_semantic_partials(3, [blob], "strict")
    np.testing.assert_array_equal(merged.confusion_matrix.counts(), reference_counts(accepted, 3))


def test_panoptic_stored_errors_carry_the_earlier_submit_note():
    pairs, cats = generated_pairs(38, n_images=4, h=24, w=32)
    items = rank_items(pairs)
    ev = core.BackgroundPanopticEvaluator(categories_json(cats), "corrected", queue_capacity=0, num_threads=2)
    submit_items(ev, items[:1], "arrays")
    corrupt_png_item(items[1])(ev)
    raised, kept = None, [pairs[0]]
    for it, p in zip(items[2:], pairs[2:]):
        try:
            submit_items(ev, [it], "arrays")
            kept.append(p)
        except ValueError as e:
            raised = e
            break
    assert raised is not None and str(raised).startswith("panoptic PNG decode error")
    assert raised.__notes__ == [SUBMIT_NOTE, held(items[1][0])]
    assert summary_state(ev.finalize()) == summary_state(panoptic_one_shot(kept, cats, "corrected"))


EXIT_PRELUDE = """
import sys, threading
sys.path.insert(0, {tests!r})
import numpy as np
import tolmark._core as core
from test_background_streaming import rgb_png
from panoptic_inputs import categories_json, rank_items
from test_panoptic_oracles import Pair, generated_pairs
pairs, cats = generated_pairs(3, n_images=8, h=128, w=160)
items = rank_items(pairs)
CJ = categories_json(cats)
def feed(ev, png=False):
    for i, gm, gj, dm, dj in items:
        if png:
            ev.submit_png(i, rgb_png(gm), gj, rgb_png(dm), dj)
        else:
            ev.submit(i, gm, gj, dm, dj)
big = np.zeros((1024, 1024), np.uint32)
def forever(f):
    while True:
        try:
            f()
        except ValueError:
            pass
"""

EXIT_CASES = {
    "panoptic-queued": "ev = core.BackgroundPanopticEvaluator(CJ, 'strict', num_threads=2)\nfeed(ev, True)\n",
    "panoptic-global": "EV = core.BackgroundPanopticEvaluator(CJ, 'strict', queue_capacity=1, num_threads=2)\n"
                       "feed(EV, True)\n",
    "panoptic-blocked": "ev = core.BackgroundPanopticEvaluator(CJ, 'strict', queue_capacity=0)\n"
                        "t = threading.Thread(target=forever, args=(lambda: feed(ev),), daemon=True)\nt.start()\n",
    "semantic-blocked": "ev = core.BackgroundSemanticEvaluator(7, 'strict', queue_capacity=0, num_threads=2)\n"
                        "t = threading.Thread(target=lambda: [ev.submit(k, big, big) for k in range(50)], daemon=True)\n"
                        "t.start()\n",
    "semantic-detached": "EV = core.BackgroundSemanticEvaluator(7, 'strict', shutdown_timeout_seconds=0.0)\n"
                         "for k in range(8): EV.submit(k, big, big)\nEV.__del__()\n",
}


@pytest.mark.parametrize("case", sorted(EXIT_CASES))
@pytest.mark.parametrize("run", range(20))
def test_interpreter_exit_with_live_workers(case, run):
    exits_cleanly(EXIT_PRELUDE, EXIT_CASES[case])


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("kind", ["panoptic", "semantic"])
def test_forked_child_gets_the_unreachable_error(kind):
    g = np.arange(12, dtype=np.uint8).reshape(3, 4) % 5
    if kind == "semantic":
        ev = core.BackgroundSemanticEvaluator(5, "strict")
        submit = lambda i: ev.submit(i, g, g)  # noqa: E731
    else:
        pairs, cats = generated_pairs(35, n_images=2, h=16, w=16)
        items = rank_items(pairs)
        ev = core.BackgroundPanopticEvaluator(categories_json(cats), "strict")
        submit = lambda i: submit_items(ev, items[i:i + 1], "arrays")  # noqa: E731
    submit(0)
    pid = os.fork()
    if pid == 0:  # child: no worker here, every call answers at once
        code = 1
        try:
            text = f"background {kind} worker is no longer reachable"
            try:
                submit(1)
            except core.InvalidConfigError as e:
                if text in str(e):
                    try:
                        ev.finalize()
                    except core.InvalidConfigError as f:
                        if text in str(f):
                            ev.__exit__(None, None, None)
                            code = 0 if (ev.queue_depth, ev.n_images) == (0, 0) else 3
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    submit(1)
    ev.finalize()


def test_registration_order():
    names = list(core.__all__)
    at = names.index("BackgroundPanopticEvaluator")
    assert names[at - 1:at + 2] == ["GroupPanopticStats", "BackgroundPanopticEvaluator", "PartitionedPanopticReport"]
    at = names.index("BackgroundSemanticEvaluator")
    assert names[at - 1:at + 2] == ["SemanticSummary", "BackgroundSemanticEvaluator", "PartitionedSemanticReport"]
    for cls in (core.BackgroundPanopticEvaluator, core.BackgroundSemanticEvaluator):
        assert cls.__module__ == "tolmark._core"
        assert "__del__" in cls.__dict__ and not hasattr(cls, "snapshot")

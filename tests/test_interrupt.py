"""Ctrl-C during long native work.

Each case runs in a child process, on the test hooks' copy of the module
(`core_copy`), whose checkpoints the hooks can count and hold: with the hold
on, every thread of a call waits at its first checkpoint, so a thread of the
child sends SIGINT while the call is known to be part way. The call must
raise KeyboardInterrupt itself (not return and have the interrupt raised
after it), having passed fewer checkpoints than the whole call, and leave
nothing behind: the same call then gives the whole result; a background
evaluator stays open with everything it was given; a submit stopped while it
waited for room queued nothing, so its retry is accepted.

A single input can make one loop of a call long (an image of scattered
segments, PNG data that inflate to gigabytes, a big document, blob or
manifest): those loops look for a stop as they go. Their cases let the hold
pass half the checkpoints of the whole call first, so that the call is held
inside the loop; each asserts that the loop passes checkpoints of its own
(more than the call passes outside it).

No assertion reads a clock: the only time bound (30 s) is how long the
interrupting thread waits for the call to reach a checkpoint before it
reports that it never did.
"""
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent

PRELUDE = r'''
import json, os, signal, sys, tempfile, threading, time, warnings
sys.path.insert(0, TESTS)
import numpy as np
import _testhooks as hooks
from interrupt_inputs import (crowded_image, empty_images, fragmented_panoptic, halved_panoptic, inflating_png,
                              instance_set, manifest_rows, many_categories, one_pair, panoptic_set, semantic_set)

core = hooks.core_copy()
BOUND = 30.0  # seconds an interrupter waits for its condition


def interrupter(cond, what, failures):
    """A started thread that sends SIGINT to this process once cond() holds
    (or, noting the failure, once BOUND passed)."""
    def run():
        deadline = time.monotonic() + BOUND
        while not cond():
            if time.monotonic() > deadline:
                failures.append("never " + what)
                break
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)
    t = threading.Thread(target=run)
    t.start()
    return t


def stopped(call, cond, what):
    """Runs call() while a thread sends SIGINT once cond() holds; true when
    the call itself raised KeyboardInterrupt."""
    failures = []
    raised = False
    try:
        t = interrupter(cond, what, failures)
        try:
            call()
        except KeyboardInterrupt:
            raised = True
        finally:
            hooks.interrupt_hold(False)
            t.join()
        # An interrupt that came after the call is raised here at the latest.
        for _ in range(1000):
            pass
    except KeyboardInterrupt:
        pass
    assert not failures, failures
    return raised


def interrupted(call, waits=False, after=0):
    """(raised, checkpoints passed) of call() with every checkpoint held (but
    the first `after`) and SIGINT sent once a thread of its work waits at one
    (and, with `waits`, the call waits for that work: a background finalize
    for its worker)."""
    hooks.interrupt_hold(True, False, after)
    base = hooks.interrupt_checkpoints()
    base_waits = hooks.interrupt_waiting()
    cond = lambda: hooks.interrupt_holding() > 0 and (not waits or hooks.interrupt_waiting() > base_waits)
    raised = stopped(call, cond, "reached a checkpoint")
    return raised, hooks.interrupt_checkpoints() - base


def whole(call):
    base = hooks.interrupt_checkpoints()
    out = call()
    return out, hooks.interrupt_checkpoints() - base


def check(call, key):
    first, n_whole = whole(call)
    raised, n_part = interrupted(call)
    assert raised, "the call did not raise KeyboardInterrupt itself"
    assert n_part < n_whole, (n_part, n_whole)
    again, _ = whole(call)
    assert key(again) == key(first)
    print("ok", n_part, n_whole)


def check_loop(call, key, least):
    """check() with the call held half way through its checkpoints, inside
    the loop whose own checkpoints, at least `least`, are most of the
    call's."""
    first, n_whole = whole(call)
    assert n_whole >= least, f"the call passed {n_whole} checkpoints, its loop alone should pass {least}"
    raised, n_part = interrupted(call, after=n_whole // 2)
    assert raised, "the call did not raise KeyboardInterrupt itself"
    assert n_whole // 2 <= n_part < n_whole, (n_part, n_whole)
    again, _ = whole(call)
    assert key(again) == key(first)
    print("ok", n_part, n_whole)


def check_tail(call, key, n_images, least):
    """check() with the call held in the loops that follow its per-image
    work, which looks once an image: past that, the call's own passes over
    its images' sets must look at least `least` times, and the hold meets
    the last of them."""
    first, n_whole = whole(call)
    assert n_whole - n_images >= least, f"{n_whole - n_images} checkpoints past the images', want {least}"
    raised, n_part = interrupted(call, after=n_whole - least // 2)
    assert raised, "the call did not raise KeyboardInterrupt itself"
    assert n_whole - least // 2 <= n_part < n_whole, (n_part, n_whole)
    again, _ = whole(call)
    assert key(again) == key(first)
    print("ok", n_part, n_whole)


def scratch_file(name, data):
    path = os.path.join(tempfile.mkdtemp(), name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def stats(s):
    return list(s.stats)


def pq(s):
    return (s.pq, s.sq, s.rq, s.n)


def semantic_key(s):
    return (s.miou, s.fwiou, s.pixel_accuracy, s.mean_accuracy)


def decomposition(r):
    return (r["baseline_map"], sorted(r["delta"].items()), r["delta_all_fp_removed"])


def halves_manifest(ids):
    rows = [{"key": i, "half": "a" if i % 2 else "b"} for i in ids]
    return {"manifest_version": "1", "key_kind": "image_id", "rows": rows}
'''

LADDER = "[1, 10, 100]"
SIGMAS = "{1: [0.05] * 17, 2: [0.07] * 17}"

# Route name -> body run in the child with NT (the thread count) set; each
# ends in check(call, key).
ROUTES = {
    "bbox_summary": f'''
        gt, gt_b, dets, dt_b = instance_set(40, 25)
        check(lambda: core.evaluate_bbox_summary(gt_b, dt_b, "corrected", {LADDER}, True, num_threads=NT), stats)
    ''',
    "segm_summary": f'''
        gt, gt_b, dets, dt_b = instance_set(40, 15, "segm")
        check(lambda: core.evaluate_segm_summary(gt_b, dt_b, "strict", {LADDER}, True, num_threads=NT), stats)
    ''',
    "boundary_summary": f'''
        gt, gt_b, dets, dt_b = instance_set(30, 10, "boundary")
        check(lambda: core.evaluate_boundary_summary(gt_b, dt_b, "corrected", {LADDER}, True, 0.02,
                                                     num_threads=NT), stats)
    ''',
    "keypoints_summary": f'''
        gt, gt_b, dets, dt_b = instance_set(40, 15, "keypoints")
        check(lambda: core.evaluate_keypoints_summary(gt_b, dt_b, "corrected", [20], True, {SIGMAS},
                                                      num_threads=NT), stats)
    ''',
    "segm_summary_with_dataset": f'''
        gt, gt_b, dets, dt_b = instance_set(40, 15, "segm")
        ds = core.CocoDataset.from_json(gt_b)
        check(lambda: core.evaluate_segm_summary_with_dataset(ds, dt_b, "corrected", {LADDER}, True,
                                                              num_threads=NT), stats)
    ''',
    "boundary_summary_with_dataset": f'''
        gt, gt_b, dets, dt_b = instance_set(30, 10, "boundary")
        ds = core.CocoDataset.from_json(gt_b)
        check(lambda: core.evaluate_boundary_summary_with_dataset(ds, dt_b, "corrected", {LADDER}, True, 0.02,
                                                                  num_threads=NT), stats)
    ''',
    "bbox_grid": f'''
        gt, gt_b, dets, dt_b = instance_set(40, 25)
        check(lambda: core.evaluate_bbox_grid(gt_b, dt_b, "corrected", 100, True, num_threads=NT),
              lambda g: g.accumulate({LADDER}).summarize().stats)
    ''',
    "grid_with_dataset": f'''
        gt, gt_b, dets, dt_b = instance_set(40, 25)
        ds = core.CocoDataset.from_json(gt_b)
        check(lambda: core.evaluate_bbox_grid_with_dataset(ds, dt_b, "corrected", 100, True, num_threads=NT),
              lambda g: g.accumulate({LADDER}).summarize().stats)
    ''',
    "accumulate": f'''
        gt, gt_b, dets, dt_b = instance_set(40, 25, n_categories=12)
        grid = core.evaluate_bbox_grid(gt_b, dt_b, "corrected", 100, True, num_threads=NT)
        check(lambda: grid.accumulate({LADDER}), lambda a: a.summarize().stats)
    ''',
    "partitioned": '''
        gt, gt_b, dets, dt_b = instance_set(40, 25)
        m = halves_manifest([im["id"] for im in gt["images"]])
        check(lambda: core.evaluate_bbox_partitioned(gt_b, dt_b, "corrected", 100, True, m, num_threads=NT),
              lambda r: (r.n_slices, list(r.overall.stats)))
    ''',
    "partitioned_lrp": '''
        gt, gt_b, dets, dt_b = instance_set(40, 25)
        m = halves_manifest([im["id"] for im in gt["images"]])
        check(lambda: core.evaluate_bbox_partitioned_lrp(gt_b, dt_b, "corrected", 0.5, core.lrp_default_tau_grid(),
                                                         100, True, m),
              lambda r: (r.n_slices, r.overall["olrp"]))
    ''',
    "optimal_lrp": '''
        gt, gt_b, dets, dt_b = instance_set(40, 25)
        check(lambda: core.optimal_lrp_bbox(gt_b, dt_b, "corrected", 0.5, core.lrp_default_tau_grid(), 100, True),
              lambda r: r["olrp"])
    ''',
    "error_decomposition": '''
        gt, gt_b, dets, dt_b = instance_set(40, 25)
        check(lambda: core.error_decomposition_bbox(gt_b, dt_b, "corrected", 0.1, 0.5, 100, True),
              lambda r: r["baseline_map"])
    ''',
    "fp_iou_histogram": '''
        gt, gt_b, dets, dt_b = instance_set(40, 25)
        check(lambda: core.fp_iou_histogram_bbox(gt_b, dt_b, "corrected", 0.1, 100, True),
              lambda r: (r["iou_same"].tolist(), r["iou_cross"].tolist()))
    ''',
    "confusion": '''
        gt, gt_b, dets, dt_b = instance_set(40, 25)
        check(lambda: core.confusion_matrix_bbox(gt_b, dt_b, "corrected", 0.5, 100, True),
              lambda r: r["count"])
    ''',
    "calibration": '''
        gt, gt_b, dets, dt_b = instance_set(60, 40, n_categories=12)
        cells = core.cells_from_grid(core.evaluate_bbox_grid(gt_b, dt_b, "corrected", 100, True, num_threads=NT))
        check(lambda: cells.calibrate(0, 10, "quantile", 0.0, "wilson", True, "macro"), lambda r: r[:4])
    ''',
    "instance_to_partial": '''
        gt, gt_b, dets, dt_b = instance_set(40, 25)
        check(lambda: core.evaluate_instance_to_partial(gt_b, dt_b, "bbox", 0), lambda b: bytes(b))
    ''',
    "instance_merge": '''
        gt, gt_b, dets, dt_b = instance_set(40, 25, n_categories=12)
        blobs = [core.evaluate_instance_to_partial(gt_b, [d for d in dets if d["image_id"] % 2 == r], "bbox", r)
                 for r in (0, 1)]
        check(lambda: core.merge_instance_partials(gt_b, blobs, "bbox"), stats)
    ''',
    "panoptic": '''
        gm, gi, dm, di, cats, items = panoptic_set(24)
        gt = core.PanopticDataset.from_arrays(gm, gi, cats)
        dt = core.PanopticPredictions.from_arrays(dm, di)
        check(lambda: core.evaluate_panoptic(gt, dt, "strict", num_threads=NT), pq)
    ''',
    "panoptic_partitioned": '''
        gm, gi, dm, di, cats, items = panoptic_set(24)
        gt = core.PanopticDataset.from_arrays(gm, gi, cats)
        dt = core.PanopticPredictions.from_arrays(dm, di)
        m = halves_manifest(sorted(gm))
        check(lambda: core.evaluate_panoptic_partitioned(gt, dt, "strict", True, False, 0.02, m, num_threads=NT),
              lambda r: (r.n_slices, pq(r.overall)))
    ''',
    "panoptic_to_partial": '''
        gm, gi, dm, di, cats, items = panoptic_set(24)
        check(lambda: core.evaluate_panoptic_to_partial(items, cats, "strict", 0, num_threads=NT), bytes)
    ''',
    "semantic": '''
        g, d = semantic_set(16)
        check(lambda: core.evaluate_semantic_from_arrays(g, d, 20, "strict", num_threads=NT), semantic_key)
    ''',
    "semantic_partitioned": '''
        g, d = semantic_set(16)
        m = halves_manifest(sorted(g))
        check(lambda: core.evaluate_semantic_partitioned(g, d, 20, "strict", m, num_threads=NT),
              lambda r: (r.n_slices, semantic_key(r.overall)))
    ''',
    "semantic_to_partial": '''
        g, d = semantic_set(16)
        check(lambda: core.evaluate_semantic_to_partial(g, d, 20, "strict", 0, num_threads=NT), bytes)
    ''',
}

# Routes that take no thread count run once.
SERIAL = {"partitioned_lrp", "optimal_lrp", "error_decomposition", "fp_iou_histogram", "confusion",
          "instance_to_partial", "instance_merge"}


# Loops one input makes long: route name -> body run in the child with NT
# set, ending in check_loop(call, key, least) (or its steps).
LOOPS = {
    "panoptic_boundary_segments": '''
        # 48 segments on each side, each spread over the whole image: two
        # band passes of a segment's box each.
        gm, gi, dm, di, cats = fragmented_panoptic(n_segments=48)
        gt = core.PanopticDataset.from_arrays(gm, gi, cats)
        dt = core.PanopticPredictions.from_arrays(dm, di)
        check_loop(lambda: core.evaluate_panoptic(gt, dt, "strict", boundary=True, num_threads=NT), pq, 2 * 40)
    ''',
    "boundary_one_pair": '''
        # One mask a side, each most of a 4096 x 4096 image: the band's
        # erosion, raster and scan look every few mebibytes of window (the
        # rest of the call passes about 40 checkpoints).
        gt_b, dt_b = one_pair(4096)
        check_loop(lambda: core.evaluate_boundary_summary(gt_b, dt_b, "corrected", [1, 10, 100], True, 0.02,
                                                          num_threads=NT), stats, 100)
    ''',
    "crowded_cell": '''
        # One image of 1,000 ground truths and 5,000 detections of one
        # category: its matrix is cleared and its IoUs computed in pieces of
        # a million pairs, and the matcher counts the pairs it scans at ten
        # thresholds down to a checkpoint.
        gt_b, dets, dt_b = crowded_image(5000, n_gt=1000, n_categories=1)
        check_loop(lambda: core.evaluate_bbox_grid(gt_b, dt_b, "corrected", 100_000, True, num_threads=NT),
                   lambda g: g.accumulate([1, 10, 100]).summarize().stats, 40)
    ''',
    "panoptic_boundary_one_segment": '''
        # Two segments a side of a 2048 x 2048 image: each band pass counts
        # pixels down to a checkpoint.
        gm, gi, dm, di, cats = halved_panoptic(2048)
        gt = core.PanopticDataset.from_arrays(gm, gi, cats)
        dt = core.PanopticPredictions.from_arrays(dm, di)
        check_loop(lambda: core.evaluate_panoptic(gt, dt, "strict", boundary=True, num_threads=NT), pq, 30)
    ''',
    "panoptic_one_image": '''
        # The intersection table of one 3072 x 3072 image, counted a
        # mebipixel at a time.
        gm, gi, dm, di, cats = halved_panoptic(3072)
        gt = core.PanopticDataset.from_arrays(gm, gi, cats)
        dt = core.PanopticPredictions.from_arrays(dm, di)
        check_loop(lambda: core.evaluate_panoptic(gt, dt, "strict", num_threads=NT), pq, 6)
    ''',
    "semantic_png_inflating": '''
        # 40 MiB of image data past a 64 x 64 image, inflated and dropped:
        # a checkpoint every 4 MiB inflated, in each of the two files.
        p = scratch_file("big.png", inflating_png(64, 64, 0, 40 << 20))
        check_loop(lambda: core.evaluate_semantic_from_pngs({1: p}, {1: p}, 3, "strict", num_threads=NT),
                   semantic_key, 2 * 8)
    ''',
    "semantic_png_chunks": '''
        # 40,000 empty image data chunks after the data: one checkpoint every
        # 4,096 chunks walked, in each file.
        p = scratch_file("chunks.png", inflating_png(64, 64, 0, 64 * 65, empty_chunks=40000))
        check_loop(lambda: core.evaluate_semantic_from_pngs({1: p}, {1: p}, 3, "strict", num_threads=NT),
                   semantic_key, 2 * 8)
    ''',
    "submit_png_inflating": '''
        # Decoded by the submitting call (no pool): stopped inside the
        # inflation it queues nothing, and the same submit is then accepted.
        png = inflating_png(64, 64, 2, 40 << 20)
        cats = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
        make = lambda: core.BackgroundPanopticEvaluator(cats, "corrected", num_threads=1)
        ev = make()
        _, n_whole = whole(lambda: ev.submit_png(1, png, b"[]", png, b"[]"))
        want = pq(ev.finalize())
        assert n_whole >= 2 * 8, n_whole
        ev = make()
        call = lambda: ev.submit_png(1, png, b"[]", png, b"[]")
        raised, n_part = interrupted(call, after=n_whole // 2)
        assert raised, "submit_png did not raise KeyboardInterrupt"
        assert n_whole // 2 <= n_part < n_whole, (n_part, n_whole)
        call()
        assert pq(ev.finalize()) == want
        print("ok", n_part, n_whole)
    ''',
    "manifest_file": '''
        # 200,000 rows read from the file in blocks, then checked and
        # resolved: a checkpoint a mebibyte of JSON read and one counted
        # for the rows' room, and every 4,096 rows checked and resolved.
        g, d = semantic_set(2, shape=(16, 16))
        path = scratch_file("m.json", json.dumps(manifest_rows(200_000)).encode())
        warnings.simplefilter("ignore")  # the rows name images the set lacks
        check_loop(lambda: core.evaluate_semantic_partitioned(g, d, 20, "strict", path, num_threads=NT),
                   lambda r: (r.n_slices, semantic_key(r.overall)), 2 * 8 + 2 * 48)
    ''',
    "coco_from_json": '''
        # About 9 MB of annotations on 20 images: a checkpoint a mebibyte read.
        gt, gt_b, dets, dt_b = instance_set(20, 2000, "segm")
        check_loop(lambda: core.CocoDataset.from_json(gt_b), lambda ds: ds.dataset_hash, len(gt_b) >> 20)
    ''',
    "detections_json": '''
        # 200,000 detections of one image, about 20 MB read in the learned
        # layout: runs end at a mebibyte, and the list looks between them.
        gt_b, dets, dt_b = crowded_image(200_000)
        check_loop(lambda: core.evaluate_bbox_grid(gt_b, dt_b, "corrected", 300_000, True, num_threads=NT),
                   lambda g: g.accumulate([1, 10, 100]).summarize().stats, (len(dt_b) >> 20) - 4)
    ''',
    "calibration_passes": '''
        # 300,000 kept detections in two cells: every pass over the samples
        # (copy, sort, binning, grouping by class) looks every 65,536.
        gt_b, dets, dt_b = crowded_image(300_000)
        cells = core.cells_from_grid(core.evaluate_bbox_grid(gt_b, dt_b, "corrected", 300_000, True))
        check_loop(lambda: cells.calibrate(0, 10, "quantile", 0.0, "wilson", True, "macro"), lambda r: r[:4], 16)
    ''',
    "per_detection_table": '''
        # 300,000 rows: the record lookup and the fill look every 65,536
        # rows, and before each of the ten columns is allocated.
        import pyarrow as pa
        gt_b, dets, dt_b = crowded_image(300_000)
        grid = core.evaluate_bbox_grid(gt_b, dt_b, "corrected", 300_000, True, retain_iou=True, num_threads=NT)
        check_loop(lambda: core.per_detection_to_arrow_pycapsule(grid, True), pa.record_batch, 2 * 4 + 8)
    ''',
    "instance_merge_records": '''
        # Two blobs (an image each) of 100,000 retained detections: a
        # checkpoint every 4,096 records read and every 4,096 merged, and one
        # a blob.
        gt_b, dets, dt_b = crowded_image(200_000, n_images=2)
        kw = dict(retain_iou=True, max_dets=[1, 10, 300_000])
        blobs = [core.evaluate_instance_to_partial(gt_b, dets[r::2], "bbox", r, **kw) for r in (0, 1)]
        check_loop(lambda: core.merge_instance_partials(gt_b, blobs, "bbox", **kw), stats, 2 * 2 * 24)
    ''',
    "semantic_merge_counts": '''
        # Four blobs of 1100^2 counts: a checkpoint a blob and every 2^20
        # counts added.
        g, d = semantic_set(4, shape=(8, 8))
        blobs = [core.evaluate_semantic_to_partial({i: g[i]}, {i: d[i]}, 1100, "strict", i) for i in sorted(g)]
        check_loop(lambda: core.merge_semantic_partials(1100, blobs, "strict", num_threads=NT), semantic_key, 4 * 2)
    ''',
    "error_decomposition_records": '''
        # Two images of 50,000 detections each, 20 ground truths in all: the
        # error assignment and the scorer's indexes (detection areas, groups,
        # scores, ranks) each walk the 100,000 records, a checkpoint every
        # 4,096: five such passes alone are 5 x 24, more than the rest of the
        # call passes (85).
        gt_b, dets, dt_b = crowded_image(100_000, n_images=2)
        check_loop(lambda: core.error_decomposition_bbox(gt_b, dt_b, "corrected", 0.5, 0.1, 300_000, True),
                   decomposition, 5 * 24)
    ''',
    "error_decomposition_rewrite": '''
        # Without categories every fix rewrites the whole input: each
        # rewrites and validates the 100,000 records, two passes of 24
        # checkpoints; three fixes' worth is more than the rest of the call.
        gt_b, dets, dt_b = crowded_image(100_000, n_images=2)
        check_loop(lambda: core.error_decomposition_bbox(gt_b, dt_b, "corrected", 0.5, 0.1, 300_000, False),
                   decomposition, 3 * 2 * 24)
    ''',
    "fp_iou_histogram_records": '''
        # The error assignment of 100,000 detections, each scanning its
        # image's 10 ground truths: 100,000 x (256 + 10) / 2^20 checkpoints.
        gt_b, dets, dt_b = crowded_image(100_000, n_images=2)
        check_loop(lambda: core.fp_iou_histogram_bbox(gt_b, dt_b, "corrected", 0.5, 300_000, True),
                   lambda r: (r["iou_same"].tolist(), r["iou_cross"].tolist()), 25)
    ''',
    "confusion_records": '''
        # The confusion fill of 100,000 detections, each scanning its image's
        # 10 ground truths: 100,000 x (256 + 10) / 2^20 checkpoints.
        gt_b, dets, dt_b = crowded_image(100_000, n_images=2)
        check_loop(lambda: core.confusion_matrix_bbox(gt_b, dt_b, "corrected", 0.5, 300_000, True),
                   lambda r: (r["gt_class"], r["dt_class"], r["count"]), 25)
    ''',
    "optimal_lrp_records": '''
        # LRP's scan of each category's cells, 100,000 detections against 5
        # ground truths each: 100,000 x (256 + 5) / 2^20 checkpoints.
        gt_b, dets, dt_b = crowded_image(100_000, n_images=2)
        check_loop(lambda: core.optimal_lrp_bbox(gt_b, dt_b, "corrected", 0.5, core.lrp_default_tau_grid(), 300_000,
                                                 True), lambda r: (r["olrp"], r["loc"]), 24)
    ''',
    "partitioned_lrp_records": '''
        # The detection counts of the whole and of each of its three slices
        # take each of 100,000 detections in turn: 100,000 x (1 + 3) x 256 /
        # 2^20 checkpoints.
        gt_b, dets, dt_b = crowded_image(100_000, n_images=2)
        check_loop(lambda: core.evaluate_bbox_partitioned_lrp(gt_b, dt_b, "corrected", 0.5, core.lrp_default_tau_grid(),
                                                              300_000, True, halves_manifest([1, 2])),
                   lambda r: (r.n_slices, r.overall["olrp"]), 97)
    ''',
    "boundary_confusion_masks": '''
        # One image of 5,000 polygon detections and 20 ground truths: each
        # mask's conversion looks every 512 masks and each detection's band,
        # where its box meets a ground truth's, every 2^20 units of eight a
        # pixel of its box; the rest of the call passes fewer than ten.
        gt_b, dets, dt_b = crowded_image(5000, polygons=True)
        check_loop(lambda: core.confusion_matrix_boundary(gt_b, dt_b, "corrected", 0.5, 10_000, True, 0.02),
                   lambda r: (r["gt_class"], r["dt_class"], r["count"]), 30)
    ''',
    "segm_confusion_masks": '''
        # The same image scored by mask IoU: the masks' conversion and their
        # intervals, each a look every 512 masks, 2 x 9 in all.
        gt_b, dets, dt_b = crowded_image(5000, polygons=True)
        check_loop(lambda: core.confusion_matrix_segm(gt_b, dt_b, "corrected", 0.5, 10_000, True),
                   lambda r: (r["gt_class"], r["dt_class"], r["count"]), 18)
    ''',
    "keypoints_lrp_records": '''
        # One image of 30,000 keypoint detections in two categories: each
        # cell's 15,000 records copy their keypoints, a look every 1,024
        # (2 x 14), more than the rest of the call passed before (26).
        gt_b, dets, dt_b = crowded_image(30_000, keypoints=True)
        check_loop(lambda: core.optimal_lrp_keypoints(gt_b, dt_b, "corrected", 0.5, core.lrp_default_tau_grid(),
                                                      300_000, True, {1: [0.05] * 17, 2: [0.07] * 17}),
                   lambda r: (r["olrp"], r["loc"]), 28)
    ''',
    "panoptic_merge_entries": '''
        # Two blobs of 6,000 images' counts each: a checkpoint a blob and
        # every 4,096 entries read and merged.
        g = np.ones((2, 2), np.uint32)
        info = json.dumps([{"id": 1, "category_id": 1, "iscrowd": 0, "area": 4}]).encode()
        dinfo = json.dumps([{"id": 1, "category_id": 1}]).encode()
        cats = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
        kw = dict(things_stuff_split=False, retain_per_image_deltas=True)
        blobs = [core.evaluate_panoptic_to_partial([(i, g, info, g, dinfo) for i in range(r, 12000, 2)], cats, "strict",
                                                   r, num_threads=NT, **kw) for r in (0, 1)]
        check_loop(lambda: core.merge_panoptic_partials(cats, blobs, "strict", **kw), pq, 2 + 2 + 2)
    ''',
    # The sets of a partition of 100,000 images (the index, the known ids,
    # the unassigned ones, each slice's positions and copy): a look every
    # 4,096 ids, some 170 in all past the evaluation's one an image.
    "partitioned_image_sets": '''
        n = 100_000
        gt_b = empty_images(n)
        m = halves_manifest(range(1, 11))
        check_tail(lambda: core.evaluate_bbox_partitioned(gt_b, b"[]", "corrected", 100, True, m, num_threads=1),
                   lambda r: (r.n_slices, list(r.overall.stats), r.overall_n_images), n, 120)
    ''',
    "partitioned_lrp_image_sets": '''
        n = 100_000
        gt_b = empty_images(n)
        m = halves_manifest(range(1, 11))
        check_tail(lambda: core.evaluate_bbox_partitioned_lrp(gt_b, b"[]", "corrected", 0.5,
                                                              core.lrp_default_tau_grid(), 100, True, m),
                   lambda r: (r.n_slices, r.overall["olrp"]), n, 120)
    ''',
    "instance_to_partial_cells": '''
        # 100 images of one box in each of 600 categories: 240,000 cells,
        # listed, ordered, copied and written a look every 4,096, more than
        # the rest of the call passes (about 140).
        gt_b, dets, dt_b = many_categories(100, 600)
        check_loop(lambda: core.evaluate_instance_to_partial(gt_b, dt_b, "bbox", 0), bytes, 250)
    ''',
    "instance_to_partial_cells_dicts": '''
        gt_b, dets, dt_b = many_categories(100, 600)
        check_loop(lambda: core.evaluate_instance_to_partial(gt_b, dets, "bbox", 0), bytes, 250)
    ''',
}

# Loop routes that take no thread count or run their long loop on one
# thread whatever it is given; and the detections' read, whose threads each
# take a piece of the list between checkpoints of their own.
LOOPS_SERIAL = {"coco_from_json", "calibration_passes", "instance_merge_records", "panoptic_merge_entries",
                "error_decomposition_records", "error_decomposition_rewrite", "fp_iou_histogram_records",
                "confusion_records", "optimal_lrp_records", "partitioned_lrp_records", "boundary_confusion_masks",
                "segm_confusion_masks", "keypoints_lrp_records",
                "submit_png_inflating", "semantic_merge_counts", "detections_json", "boundary_one_pair",
                "crowded_cell", "panoptic_boundary_one_segment", "panoptic_one_image", "partitioned_image_sets",
                "partitioned_lrp_image_sets", "instance_to_partial_cells", "instance_to_partial_cells_dicts"}


def run_child(body, hooks):
    script = (f"TESTS = {str(TESTS)!r}\nimport sys; sys.path.insert(0, {str(Path(hooks.__file__).parent)!r})\n"
              + PRELUDE + textwrap.dedent(body))
    p = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "ok" in p.stdout.split(), p.stdout + p.stderr
    print(p.stdout)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("route", sorted(ROUTES) + sorted(LOOPS))
def test_long_call_stops_on_ctrl_c(hooks, route, threads):
    if route in SERIAL | LOOPS_SERIAL and threads != 1:
        pytest.skip("the route takes no thread count, or runs its long loop on one thread")
    run_child(f"NT = {threads}\n" + textwrap.dedent(ROUTES.get(route) or LOOPS[route]), hooks)


# Background evaluators: (constructor, list of submit argument tuples, key
# of the finalize result), in the child's terms.
BACKGROUND = {
    "instance": '''
        gt, gt_b, dets, dt_b = instance_set(12, 20)
        make = lambda **kw: core.BackgroundEvaluator(gt_b, **kw)
        batches = [([d for d in dets if d["image_id"] == im["id"]],) for im in gt["images"]]
        key = stats
    ''',
    "panoptic": '''
        gm, gi, dm, di, cats, items = panoptic_set(12)
        make = lambda **kw: core.BackgroundPanopticEvaluator(cats, "strict", **kw)
        batches = list(items)
        key = pq
    ''',
    "semantic": '''
        g, d = semantic_set(12, shape=(128, 128))
        make = lambda **kw: core.BackgroundSemanticEvaluator(20, "strict", **kw)
        batches = [(i, g[i], d[i]) for i in sorted(g)]
        key = semantic_key
    ''',
}


def expected_background():
    return '''
        def finalized(ev, bs):
            for b in bs:
                ev.submit(*b)
            return key(ev.finalize())
        want = finalized(make(), batches)
    '''


@pytest.mark.parametrize("method", ["finalize", "finalize_with_cells"])
def test_interrupted_finalize_keeps_the_evaluator(hooks, method):
    # The finalize is stopped in the summary the worker computes for it: the
    # evaluator stays open with every batch, and the next finalize gives the
    # whole result.
    run_child(BACKGROUND["instance"] + expected_background() + f'''
        ev = make(queue_capacity=4)
        for b in batches:
            ev.submit(*b)
        # Every batch applied, so that the hold meets the finalize's own work.
        deadline = time.monotonic() + BOUND
        while ev.images_seen < len(batches) and time.monotonic() < deadline:
            time.sleep(0.001)
        assert ev.images_seen == len(batches)
        raised, n_part = interrupted(ev.{method}, waits=True)
        assert raised, "finalize did not raise KeyboardInterrupt"
        assert ev.images_seen == len(batches)
        out = ev.{method}()
        got = key(out[0] if isinstance(out, tuple) else out)
        assert got == want, (got, want)
        print("ok", n_part)
    ''', hooks)


@pytest.mark.parametrize("timeout", [None, 60.0])
@pytest.mark.parametrize("kind", sorted(BACKGROUND))
def test_interrupted_submit_on_a_full_queue_queues_nothing(hooks, kind, timeout):
    # The worker is held in the first batch, the second fills the one-slot
    # queue, and the third waits for room until SIGINT: it raises, queues
    # nothing, and its retry is accepted (not refused as a repeat); the
    # finalize then equals an evaluator fed every batch once.
    run_child(BACKGROUND[kind] + expected_background() + f'''
        ev = make(queue_capacity=1, num_threads=1)
        hooks.interrupt_hold(True, True)
        ev.submit(*batches[0])
        deadline = time.monotonic() + BOUND
        while hooks.interrupt_holding() == 0 and time.monotonic() < deadline:
            time.sleep(0.001)
        assert hooks.interrupt_holding() > 0, "the worker never reached a checkpoint"
        ev.submit(*batches[1])
        waits = hooks.interrupt_waiting()
        call = lambda: ev.submit(*batches[2], timeout={timeout!r})
        raised = stopped(call, lambda: hooks.interrupt_waiting() > waits, "waited for room")
        assert raised, "submit did not raise KeyboardInterrupt"
        hooks.interrupt_hold(False)
        for b in batches[2:]:
            ev.submit(*b)
        got = key(ev.finalize())
        assert got == want, (got, want)
        print("ok")
    ''', hooks)


# What each class mirrors of an applied batch, and the words of its refusal
# of an image submitted again.
QUEUED = {
    "instance": ("images_seen", "assert ev.detections_seen == len(batches[0][0]) + len(batches[1][0])",
                 "was already submitted in an earlier batch; an image's detections are not merged across batches"
                 " \u2014 submit all detections for an image in a single batch (a submit that Ctrl-C interrupted may"
                 " have queued its batch all the same)"),
    "panoptic": ("n_images", "", "duplicate panoptic image_id="),
    "semantic": ("n_images", "", "duplicate semantic image_id="),
}


@pytest.mark.parametrize("kind", sorted(BACKGROUND))
def test_interrupt_as_a_submit_queues_its_batch_keeps_it_queued(hooks, kind):
    # SIGINT reaches the submit held just past queueing its second batch: the
    # submit raises KeyboardInterrupt as it returns, with the batch queued.
    # The counters show it once the worker applied it, the batch submitted
    # again is refused as a repeat, and the finalize that follows the
    # refusal equals an evaluator fed every batch once.
    counter, extra, repeat = QUEUED[kind]
    run_child(BACKGROUND[kind] + expected_background() + f'''
        wake_r, wake_w = os.pipe()
        os.set_blocking(wake_w, False)
        signal.set_wakeup_fd(wake_w)

        def settled(cond):
            deadline = time.monotonic() + BOUND
            while not cond() and time.monotonic() < deadline:
                time.sleep(0.001)
            return cond()

        ev = make(queue_capacity=4)
        ev.submit(*batches[0])
        assert settled(lambda: ev.{counter} == 1)
        failures = []

        def interrupter():
            # Held past its commit: SIGINT, then the call let go once the
            # interpreter has the signal (its wake-up byte).
            deadline = time.monotonic() + BOUND
            while hooks.interrupt_holding() == 0:
                if time.monotonic() > deadline:
                    failures.append("the submit was never held past queueing its batch")
                    break
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGINT)
            os.read(wake_r, 1)
            hooks.interrupt_hold(False)

        hooks.interrupt_hold(True, committed_only=True)
        t = threading.Thread(target=interrupter)
        t.start()
        raised = False
        try:
            try:
                ev.submit(*batches[1])
            except KeyboardInterrupt:
                raised = True
            finally:
                t.join()
            for _ in range(1000):
                pass
        except KeyboardInterrupt:
            failures.append("KeyboardInterrupt raised after the submit returned")
        hooks.interrupt_hold(False)
        assert not failures, failures
        assert raised, "the submit did not raise KeyboardInterrupt"
        assert settled(lambda: ev.{counter} == 2 and ev.queue_depth == 0), (ev.{counter}, ev.queue_depth)
        {extra}
        ev.submit(*batches[1])
        try:
            ev.finalize()
        except ValueError as e:
            assert {repeat!r} in str(e), str(e)
        else:
            raise AssertionError("the batch submitted again was taken")
        for b in batches[2:]:
            ev.submit(*b)
        got = key(ev.finalize())
        assert got == want, (got, want)
        print("ok")
    ''', hooks)


@pytest.mark.parametrize("workers", [0, 4])
def test_checkpoints_stop_the_loop(hooks, workers):
    # A loop of a hundred thousand items (minutes of work) stops within a
    # few items per thread of the interrupt, which comes once one began.
    run_child(f'''
        total = 100_000
        base = hooks.interrupt_checkpoints()
        def interrupter():
            while hooks.interrupt_checkpoints() == base:
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGINT)
        t = threading.Thread(target=interrupter)
        t.start()
        try:
            hooks.interrupt_loop(total, {workers})
            raise SystemExit("the loop ran to its end")
        except KeyboardInterrupt:
            pass
        t.join()
        ran = hooks.interrupt_checkpoints() - base
        assert 0 < ran < total // 100, ran
        # Nothing is left set: the next call runs to its end.
        assert hooks.interrupt_loop(100, {workers}) == 100
        print("ok")
    ''', hooks)


def test_calls_from_other_threads_run_in_place(hooks):
    # Only the main thread runs signal handlers: elsewhere the work runs on
    # the calling thread itself.
    run_child('''
        out = []
        t = threading.Thread(target=lambda: out.append(hooks.interrupt_loop(100, 0)))
        t.start()
        t.join()
        assert out == [100]
        print("ok")
    ''', hooks)


def test_calls_run_on_the_callers_cpus(hooks):
    # The kept thread that runs the calls follows the affinity of the thread
    # that calls, set after it started: work pinned with its caller stays
    # on the caller's CPUs.
    run_child('''
        if not hasattr(os, "sched_setaffinity"):
            print("ok")
            raise SystemExit(0)
        def runner_cpus():
            for tid in os.listdir("/proc/self/task"):
                with open(f"/proc/self/task/{tid}/comm") as f:
                    if f.read().strip() == "tolmark-call":
                        return os.sched_getaffinity(int(tid))
            raise AssertionError("no runner thread")
        assert hooks.interrupt_loop(2, 0) == 2  # starts the runner
        allowed = os.sched_getaffinity(0)
        for cpus in ({min(allowed)}, allowed):
            os.sched_setaffinity(0, cpus)
            assert hooks.interrupt_loop(2, 0) == 2
            assert runner_cpus() == cpus, (runner_cpus(), cpus)
        print("ok")
    ''', hooks)

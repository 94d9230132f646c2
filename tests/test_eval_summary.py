"""End-to-end summaries, grids and accumulations against pycocotools run on
the same generated inputs."""
import json
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tolmark._core as core
from eval_sets import make_set, run_pycocotools, to_bytes

LADDERS = [(1, 10, 100), (1, 5, 30)]


def summary_fn(kind):
    return {"bbox": core.evaluate_bbox_summary, "segm": core.evaluate_segm_summary}[kind]


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("use_cats", [True, False])
@pytest.mark.parametrize("ladder", LADDERS)
def test_bbox_summary_matches_pycocotools(seed, use_cats, ladder):
    gt, dets = make_set(seed=seed)
    ev, lines = run_pycocotools(gt, dets, "bbox", ladder, use_cats)
    s = core.evaluate_bbox_summary(to_bytes(gt), to_bytes(dets), "strict", list(ladder), use_cats)
    assert s.stats == list(ev.stats)
    assert s.pretty_lines() == lines
    assert repr(s) == "Summary(lines=12)"


@pytest.mark.parametrize("seed", [0, 3])
@pytest.mark.parametrize("use_cats", [True, False])
def test_segm_summary_matches_pycocotools(seed, use_cats):
    gt, dets = make_set(seed=seed, kind="segm")
    ev, lines = run_pycocotools(gt, dets, "segm", (1, 10, 100), use_cats)
    s = core.evaluate_segm_summary(to_bytes(gt), to_bytes(dets), "strict", [1, 10, 100], use_cats)
    assert s.stats == list(ev.stats)
    assert s.pretty_lines() == lines


@pytest.mark.parametrize("seed", [0, 4])
def test_keypoints_summary_matches_pycocotools(seed):
    gt, dets = make_set(seed=seed, kind="keypoints")
    ev, lines = run_pycocotools(gt, dets, "keypoints", (20,), True)
    s = core.evaluate_keypoints_summary(to_bytes(gt), to_bytes(dets), "strict", [20], True, {})
    assert s.stats == list(ev.stats)
    assert s.pretty_lines() == lines
    assert repr(s) == "Summary(lines=10)"


@pytest.mark.parametrize("ladder", [pytest.param(l, id="-".join(map(str, l))) for l in [(100,), (20, 100), (5, 20)]])
def test_keypoints_summary_reads_the_cap_20_in_strict(ladder):
    # pycocotools' keypoints summary reads maxDets=20 whatever the ladder:
    # without 20 in it every line is -1. Corrected reads the largest cap.
    gt, dets = make_set(seed=0, kind="keypoints")
    ev, lines = run_pycocotools(gt, dets, "keypoints", ladder, True)
    s = core.evaluate_keypoints_summary(to_bytes(gt), to_bytes(dets), "strict", list(ladder), True, {})
    assert s.stats == list(ev.stats)
    assert s.pretty_lines() == lines
    ds = core.CocoDataset.from_json(to_bytes(gt))
    assert core.evaluate_keypoints_summary_with_dataset(ds, to_bytes(dets), "strict", list(ladder), True,
                                                        {}).stats == s.stats
    grid = core.evaluate_keypoints_grid(to_bytes(gt), to_bytes(dets), "strict", ladder[-1], True, {})
    assert grid.accumulate(list(ladder)).summarize(plan="keypoints").stats == s.stats
    corrected = core.evaluate_keypoints_summary(to_bytes(gt), to_bytes(dets), "corrected", list(ladder), True, {})
    top = core.evaluate_keypoints_summary(to_bytes(gt), to_bytes(dets), "corrected", [ladder[-1]], True, {})
    assert corrected.stats == top.stats and all(v != -1.0 for v in corrected.stats)


def _eval_imgs_equal(ours, theirs):
    assert len(ours) == len(theirs)
    for o, t in zip(ours, theirs):
        if t is None:
            assert o is None
            continue
        assert o is not None
        for key in ("image_id", "category_id", "maxDet", "dtIds", "gtIds", "dtScores"):
            assert o[key] == list(t[key]) if isinstance(t[key], list) else o[key] == t[key], key
        assert o["aRng"] == list(t["aRng"])
        T = len(t["dtMatches"])
        assert o["dtMatches"].shape == (T, len(t["dtIds"]))
        np.testing.assert_array_equal(o["dtMatches"], np.asarray(t["dtMatches"]).reshape(T, -1))
        np.testing.assert_array_equal(o["gtMatches"], np.asarray(t["gtMatches"]).reshape(T, -1))
        np.testing.assert_array_equal(o["gtIgnore"], np.asarray(t["gtIgnore"], dtype=np.uint8))
        np.testing.assert_array_equal(o["dtIgnore"], np.asarray(t["dtIgnore"], dtype=np.uint8).reshape(T, -1))
        assert o["dtMatches"].dtype == np.int64 and o["gtIgnore"].dtype == np.uint8


@pytest.mark.parametrize("kind", ["bbox", "segm", "keypoints"])
@pytest.mark.parametrize("use_cats", [True, False])
def test_grid_views_match_pycocotools(kind, use_cats):
    gt, dets = make_set(seed=5, kind=kind)
    ladder = (20,) if kind == "keypoints" else (1, 10, 100)
    ev, _ = run_pycocotools(gt, dets, kind, ladder, use_cats)
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    if kind == "bbox":
        g = core.evaluate_bbox_grid(gt_b, dt_b, "strict", ladder[-1], use_cats, retain_iou=True)
    elif kind == "segm":
        g = core.evaluate_segm_grid(gt_b, dt_b, "strict", ladder[-1], use_cats, retain_iou=True)
    else:
        g = core.evaluate_keypoints_grid(gt_b, dt_b, "strict", ladder[-1], use_cats, {}, retain_iou=True)
    K = len(gt["categories"]) if use_cats else 1
    assert (g.n_categories, g.n_images) == (K, len(gt["images"]))
    _eval_imgs_equal(g.eval_imgs(), ev.evalImgs)

    # pycocotools' OKS reads the (image, -1) ground truths when categories
    # are pooled, which do not exist, so it keeps no matrices at all there:
    # neither does strict.
    ious = g.ious()
    expected = {k: v for k, v in ev.ious.items() if len(v) and np.asarray(v).size}
    assert set(ious) == set(expected)
    for key, v in expected.items():
        assert ious[key].shape == np.asarray(v).shape
        if kind == "keypoints":
            # OKS goes through exp(), where NumPy's vectorised exp and the C
            # library's may differ in the last bit.
            np.testing.assert_array_max_ulp(ious[key], np.asarray(v), maxulp=2)
        else:
            np.testing.assert_array_equal(ious[key], np.asarray(v))
        assert ious[key].flags.f_contiguous

    acc = g.accumulate(list(reversed(ladder)))
    assert acc.counts == list(ev.eval["counts"])
    for name in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(getattr(acc, name), ev.eval[name])
    plan = "keypoints" if kind == "keypoints" else None
    assert acc.summarize(plan=plan).stats == list(ev.stats)


def test_real_data_matches_pycocotools(shared_data):
    root = shared_data / "coco-val2014-100"
    gt_b = (root / "instances_val2014_100.json").read_bytes()
    import json

    gt = json.loads(gt_b)
    kinds = ["bbox", "segm"]
    published = {"bbox": 0.505, "segm": 0.320}
    for kind in kinds:
        dt_b = (root / f"fake{kind}100_results.json").read_bytes()
        ev, lines = run_pycocotools(gt, json.loads(dt_b), kind)
        s = summary_fn(kind)(gt_b, dt_b, "strict", [1, 10, 100], True)
        assert s.stats == list(ev.stats)
        assert s.pretty_lines() == lines
        assert round(s.stats[0], 3) == published[kind]


def test_threads_and_input_paths_agree():
    gt, dets = make_set(seed=6, n_images=40)
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    ref = core.evaluate_bbox_summary(gt_b, dt_b, "strict", [1, 10, 100], True).stats
    for n in (None, 1, 2, 8):
        assert core.evaluate_bbox_summary(gt_b, dt_b, "strict", [1, 10, 100], True, num_threads=n).stats == ref
        g = core.evaluate_bbox_grid(gt_b, dt_b, "strict", 100, True, num_threads=n, retain_meta=True)
        assert g.accumulate([1, 10, 100]).summarize().stats == ref
    assert core.evaluate_bbox_summary(gt_b, dets, "strict", [1, 10, 100], True).stats == ref
    ds = core.CocoDataset.from_json(gt_b)
    for n in (None, 1, 8):
        assert core.evaluate_bbox_summary_with_dataset(ds, dt_b, "strict", [1, 10, 100], True, num_threads=n).stats == ref
        assert core.evaluate_bbox_summary_with_dataset(ds, dets, "strict", [1, 10, 100], True).stats == ref
    g = core.evaluate_bbox_grid_with_dataset(ds, dt_b, "strict", 100, True, num_threads=2)
    assert g.accumulate([1, 10, 100]).summarize().stats == ref
    kg, kd = make_set(seed=6, kind="keypoints")
    kref = core.evaluate_keypoints_summary(to_bytes(kg), to_bytes(kd), "strict", [20], True, {}).stats
    kds = core.CocoDataset.from_json(to_bytes(kg))
    for n in (1, 2, 8):
        assert core.evaluate_keypoints_summary(to_bytes(kg), kd, "strict", [20], True, {}, num_threads=n).stats == kref
        assert core.evaluate_keypoints_summary_with_dataset(kds, to_bytes(kd), "strict", [20], True, {},
                                                            num_threads=n).stats == kref


def test_dataset_handle_detections_past_the_range_split():
    # Against a parsed dataset the detections are read on the call's pool
    # too; a document past 1 MiB is split by byte ranges there. Results and
    # the error of a late broken record do not depend on the worker count.
    gt, dets = make_set(seed=7, n_images=60)
    dets = dets * (12000 // len(dets) + 1)
    dt_b = to_bytes(dets)
    assert len(dt_b) > 1 << 20
    gt_b = to_bytes(gt)
    ds = core.CocoDataset.from_json(gt_b)
    ref = core.evaluate_bbox_summary(gt_b, dt_b, "strict", [1, 10, 100], True, num_threads=1).stats
    for n in (1, 2, 8):
        assert core.evaluate_bbox_summary_with_dataset(ds, dt_b, "strict", [1, 10, 100], True, num_threads=n).stats == ref
        g = core.evaluate_bbox_grid_with_dataset(ds, dt_b, "strict", 100, True, num_threads=n)
        assert g.accumulate([1, 10, 100]).summarize().stats == ref
    broken = dt_b[: len(dt_b) - 300] + dt_b[len(dt_b) - 300:].replace(b'"score": ', b'"score": "x', 1)
    messages = set()
    for n in (1, 8):
        for fn, ladder in ((core.evaluate_bbox_summary_with_dataset, [1, 10, 100]),
                           (core.evaluate_bbox_grid_with_dataset, 100)):
            with pytest.raises(ValueError) as e:
                fn(ds, broken, "strict", ladder, True, num_threads=n)
            messages.add(str(e.value))
    assert len(messages) == 1


def test_pooled_calls_back_to_back_from_threads():
    # A pooled call frees its grid after returning; calls made meanwhile
    # from other threads still run and agree.
    gt, dets = make_set(seed=6, n_images=120)
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    ref = core.evaluate_bbox_summary(gt_b, dt_b, "strict", [1, 10, 100], True, num_threads=1).stats
    results = []

    def calls():
        for _ in range(4):
            results.append(core.evaluate_bbox_summary(gt_b, dt_b, "strict", [1, 10, 100], True, num_threads=2).stats)

    threads = [threading.Thread(target=calls) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [ref] * 12


FORK_SCRIPT = """
import json, os, random, sys, time
import tolmark._core as core
rng = random.Random(5)
images = [{"id": i, "width": 640, "height": 480} for i in range(1, 1501)]
anns, dets = [], []
for im in images:
    for _ in range(8):
        x, y = rng.uniform(0, 500), rng.uniform(0, 350)
        anns.append({"id": len(anns) + 1, "image_id": im["id"], "category_id": rng.randint(1, 20),
                     "bbox": [x, y, 60, 60], "area": 3600.0, "iscrowd": 0})
    for _ in range(60):
        x, y = rng.uniform(0, 500), rng.uniform(0, 350)
        dets.append({"image_id": im["id"], "category_id": rng.randint(1, 20), "bbox": [x, y, 60, 60],
                     "score": rng.random()})
gt = json.dumps({"images": images, "annotations": anns,
                 "categories": [{"id": c, "name": str(c)} for c in range(1, 21)]}).encode()
dt = json.dumps(dets).encode()
first = core.evaluate_bbox_summary(gt, dt, "strict", [1, 10, 100], True, num_threads=4).stats
# Forked while the grid is being freed: the child must not wait for a
# release that only runs in the parent.
pid = os.fork()
if pid == 0:
    s = core.evaluate_bbox_summary(gt, dt, "strict", [1, 10, 100], True, num_threads=4).stats
    os._exit(0 if s == first else 3)
deadline = time.time() + 30
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print(os.waitstatus_to_exitcode(status))
        break
    if time.time() > deadline:
        os.kill(pid, 9)
        print("hung")
        break
    time.sleep(0.05)
"""


def test_pooled_call_in_a_child_forked_right_after_one():
    out = subprocess.run([sys.executable, "-P", "-c", FORK_SCRIPT], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().splitlines()[-1] == "0"


def test_ladder_rules():
    gt, dets = make_set(seed=7)
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    ref = core.evaluate_bbox_summary(gt_b, dt_b, "strict", [1, 10, 100], True).stats
    assert core.evaluate_bbox_summary(gt_b, dt_b, "strict", [100, 10, 1], True).stats == ref
    assert core.evaluate_bbox_summary(gt_b, dt_b, "strict", (100, 1, 10), True).stats == ref
    # A strict ladder without 100: the first line has no data, as in pycocotools.
    ev, lines = run_pycocotools(gt, dets, "bbox", (1, 10, 300))
    s = core.evaluate_bbox_summary(gt_b, dt_b, "strict", [1, 10, 300], True)
    assert s.stats[0] == -1.0 and s.stats == list(ev.stats) and s.pretty_lines() == lines
    corrected = core.evaluate_bbox_summary(gt_b, dt_b, "corrected", [1, 10, 300], True)
    assert corrected.stats[0] != -1.0
    with pytest.raises(ValueError, match="max_dets index 1 is out of range for a ladder of length 1"):
        core.evaluate_bbox_summary(gt_b, dt_b, "corrected", [1], True)
    kg, kd = make_set(seed=7, kind="keypoints")
    assert len(core.evaluate_keypoints_summary(to_bytes(kg), to_bytes(kd), "corrected", [20], True, {}).stats) == 10


def test_summary_values_are_fresh_lists():
    gt, dets = make_set(seed=8)
    s = core.evaluate_bbox_summary(to_bytes(gt), to_bytes(dets), "strict", [1, 10, 100], True)
    a = s.stats
    a[0] = 42.0
    assert s.stats[0] != 42.0
    assert s.pretty_lines()[0].startswith(" Average Precision  (AP) @[ IoU=0.50:0.95 | area=   all | maxDets=100 ] = ")


def test_lock_released_during_evaluation():
    gt, dets = make_set(seed=9, n_images=600)
    gt_b, dt_b = to_bytes(gt), to_bytes(dets * 3)

    def ticks_during_call():
        ticks = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(time.perf_counter())
                time.sleep(0.0005)

        t = threading.Thread(target=ticker)
        t.start()
        try:
            time.sleep(0.01)
            start = time.perf_counter()
            core.evaluate_bbox_summary(gt_b, dt_b, "strict", [1, 10, 100], True)
            end = time.perf_counter()
        finally:
            stop.set()
            t.join()
        return [x for x in ticks if start < x < end]

    # With the lock held through the call the ticker could tick once at most
    # (a switch before the call starts), whatever the load; with it released
    # a loaded machine may still starve the ticker in one short call, so the
    # call is tried a few times.
    seen = [len(ticks_during_call()) for _ in range(10)]
    assert max(seen) >= 2, seen


def test_mask_caches_of_a_dataset_handle():
    gt, dets = make_set(seed=12, kind="segm")
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    ref = core.evaluate_segm_summary(gt_b, dt_b, "strict", [1, 10, 100], True).stats
    ds = core.CocoDataset.from_json(gt_b)
    assert core.evaluate_segm_summary_with_dataset(ds, dt_b, "strict", [1, 10, 100], True).stats == ref
    n = ds.segm_cache_len
    assert n > 0
    assert core.evaluate_segm_summary_with_dataset(ds, dets, "strict", [1, 10, 100], True, num_threads=4).stats == ref
    assert ds.segm_cache_len == n
    ds.clear_cache()
    assert ds.segm_cache_len == 0
    assert core.evaluate_segm_summary_with_dataset(ds, dt_b, "strict", [1, 10, 100], True).stats == ref

    bref = {r: core.evaluate_boundary_summary(gt_b, dt_b, "strict", [1, 10, 100], True, r).stats for r in (0.02, 0.008)}
    for r in (0.02, 0.02, 0.008, 0.02):
        for n_threads in (None, 3):
            got = core.evaluate_boundary_summary_with_dataset(ds, dt_b, "strict", [1, 10, 100], True, r,
                                                              num_threads=n_threads)
            assert got.stats == bref[r]
    assert ds.boundary_cache_len > 0
    g = core.evaluate_boundary_grid(gt_b, dt_b, "strict", 100, True, 0.02, num_threads=2)
    assert g.accumulate([1, 10, 100]).summarize().stats == bref[0.02]


def test_detection_without_segmentation():
    gt, dets = make_set(seed=13, kind="segm")
    gt_b = to_bytes(gt)
    img = gt["images"][0]
    dt = [{"id": 77, "image_id": img["id"], "category_id": 1, "bbox": [1, 2, 10, 12], "score": 0.9}]
    # Strict parity gives the box rectangle, as pycocotools does.
    ev, _ = run_pycocotools(gt, [dict(dt[0], segmentation=[[1, 2, 1, 14, 11, 14, 11, 2]])], "segm")
    s = core.evaluate_segm_summary(gt_b, to_bytes(dt), "strict", [1, 10, 100], True)
    assert s.stats == list(ev.stats)
    with pytest.raises(ValueError, match=r"invalid annotation: DT id=77 on image \d+ has no `segmentation` field"):
        core.evaluate_segm_summary(gt_b, to_bytes(dt), "corrected", [1, 10, 100], True)


def test_keypoints_custom_sigmas_match_pycocotools():
    import contextlib
    import copy
    import io

    from pycocotools.coco import COCO
    from pycocotools.cocoeval import COCOeval

    gt, dets = make_set(seed=14, kind="keypoints")
    sigmas = [0.03 + 0.005 * j for j in range(17)]
    with contextlib.redirect_stdout(io.StringIO()):
        cg = COCO()
        cg.dataset = copy.deepcopy(gt)
        cg.createIndex()
        ev = COCOeval(cg, cg.loadRes(copy.deepcopy(dets)), "keypoints")
        ev.params.kpt_oks_sigmas = np.array(sigmas)
        ev.evaluate()
        ev.accumulate()
        ev.summarize()
    s = core.evaluate_keypoints_summary(to_bytes(gt), to_bytes(dets), "strict", [20], True, {1: sigmas})
    assert s.stats == list(ev.stats)
    default = core.evaluate_keypoints_summary(to_bytes(gt), to_bytes(dets), "strict", [20], True, {})
    assert default.stats != s.stats

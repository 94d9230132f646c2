"""Ctrl-C while a reader of Python objects holds the interpreter lock.

Result dicts, per-image columns, (N, 7) arrays, ground-truth columns,
dicts of label maps and single big maps are read with the lock held, where
no native checkpoint runs and no Python code looks at signals: the readers
look for themselves every few thousand records or few megabytes. A thread of
the caller cannot run while the lock is held, so the signal comes from
another process: each case runs in one child process on the test hooks' copy
of the module (`core_copy`), whose looks the hooks count and can hold. The
child first runs the call whole and counts its looks; then it holds the
call at a look half way through (so inside the reader), tells this process,
which sends SIGINT and only then lets the child go on. The call must raise
KeyboardInterrupt at that very look, and keep nothing: the same call then
gives the whole result, and a background evaluator's retried submit is
accepted and its finalize equals an evaluator fed once.

No assertion reads a clock: the only bound (60 s) is how long this process
waits for the child's next word before it reports that it never came.
"""
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")

TESTS = Path(__file__).resolve().parent
BOUND = 60.0

# Each case: the inputs, then `call` (the reader's route), `key` (what of its
# result is compared) and, for background evaluators, `fresh` (a new
# evaluator for the rerun, run twice: once stopped, once whole) and `done`
# (its finalize). Sizes: about 10,000 records, or maps of 8 MiB, past two
# looks (every 4096 records or 4 MiB).
CASES = {
    "result_dicts": '''
        ds = core.CocoDataset.from_json(GT_B)
        call = lambda: core.evaluate_bbox_summary_with_dataset(ds, DETS, "corrected", [1, 10, 100], True)
        key = stats
    ''',
    "keypoint_dicts": '''
        ds = core.CocoDataset.from_json(KP_GT_B)
        call = lambda: core.evaluate_keypoints_summary_with_dataset(ds, KP_DETS, "corrected", [20], True,
                                                                    {1: [0.05] * 17})
        key = stats
    ''',
    "columns": '''
        ds = core.CocoDataset.from_json(GT_B)
        call = lambda: core.evaluate_bbox_summary_with_dataset(ds, COLUMNS, "corrected", [1, 10, 100], True)
        key = stats
    ''',
    "array_n7": '''
        ds = core.CocoDataset.from_json(GT_B)
        call = lambda: core.evaluate_bbox_summary_with_dataset(ds, ARRAY, "corrected", [1, 10, 100], True)
        key = stats
    ''',
    "gt_from_arrays": '''
        call = lambda: core.CocoDataset.from_arrays(*GT_COLUMNS)
        key = lambda d: (d.num_images, d.num_annotations)
    ''',
    "gt_from_arrays_polygons": '''
        call = lambda: core.CocoDataset.from_arrays(*GT_POLYGONS)
        key = lambda d: (d.num_images, d.num_annotations)
    ''',
    "semantic_from_arrays": '''
        call = lambda: core.evaluate_semantic_from_arrays(SEM_G, SEM_D, 4, "strict", num_threads=1)
        key = lambda s: (s.miou, s.pixel_accuracy)
    ''',
    "semantic_to_partial": '''
        call = lambda: core.evaluate_semantic_to_partial(SEM_G, SEM_D, 4, "strict", 0, num_threads=1)
        key = bytes
    ''',
    "panoptic_from_arrays": '''
        call = lambda: core.PanopticDataset.from_arrays(*PAN)
        key = lambda d: d.num_images
    ''',
    "background_instance_submit": '''
        fresh = lambda: core.BackgroundEvaluator(GT_B)
        call = lambda ev: ev.submit(DETS)
        key = stats
    ''',
    "background_semantic_submit": '''
        fresh = lambda: core.BackgroundSemanticEvaluator(4, "strict")
        call = lambda ev: ev.submit(1, *BIG_PAIR)
        key = lambda s: (s.miou, s.pixel_accuracy)
    ''',
    "background_semantic_submit_mixed": '''
        fresh = lambda: core.BackgroundSemanticEvaluator(4, "strict")
        call = lambda ev: ev.submit(1, *MIXED_PAIR)
        key = lambda s: (s.miou, s.pixel_accuracy)
    ''',
    "background_panoptic_submit": '''
        fresh = lambda: core.BackgroundPanopticEvaluator(BIG_PAN_CATS, "strict")
        call = lambda ev: ev.submit(1, *BIG_PAN)
        key = lambda s: (s.pq, s.sq, s.rq, s.n)
    ''',
}

INPUTS = r'''
rng = np.random.default_rng(1)
N = 10_000
IMAGES = 20
images = [{"id": i, "width": 640, "height": 480} for i in range(1, IMAGES + 1)]
cats = [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]
xy = rng.uniform(0, 400, size=(N, 2))
wh = rng.uniform(10, 60, size=(N, 2))
boxes = np.concatenate([xy, wh], axis=1)
image_of = 1 + np.arange(N) % IMAGES
cat_of = 1 + np.arange(N) % 2
scores = rng.random(N)
anns = [{"id": k + 1, "image_id": int(image_of[k]), "category_id": int(cat_of[k]), "bbox": boxes[k].tolist(),
         "area": float(wh[k, 0] * wh[k, 1]), "iscrowd": 0} for k in range(0, N, 10)]
GT_B = json.dumps({"images": images, "annotations": anns, "categories": cats}).encode()
DETS = [{"image_id": int(image_of[k]), "category_id": int(cat_of[k]), "bbox": boxes[k].tolist(),
         "score": float(scores[k])} for k in range(N)]
COLUMNS = []
for i in range(1, IMAGES + 1):
    on = image_of == i
    COLUMNS.append({"image_id": i, "boxes": np.ascontiguousarray(boxes[on]), "scores": scores[on].copy(),
                    "labels": cat_of[on].astype(np.int64)})
ARRAY = np.column_stack([image_of, boxes, scores, cat_of]).astype(np.float64)

kp_cats = [{"id": 1, "name": "p", "keypoints": [f"k{j}" for j in range(17)]}]
def kps(k):
    x, y = boxes[k, 0], boxes[k, 1]
    return [v for j in range(17) for v in (x + j, y + j, 2)]
kp_anns = [dict(a, category_id=1, keypoints=kps(a["id"] - 1), num_keypoints=17) for a in anns[:200]]
KP_GT_B = json.dumps({"images": images, "annotations": kp_anns, "categories": kp_cats}).encode()
KP_DETS = [{"image_id": int(image_of[k]), "category_id": 1, "bbox": boxes[k].tolist(), "keypoints": kps(k),
            "score": float(scores[k])} for k in range(N)]

ann_cols = {"id": np.arange(1, N + 1, dtype=np.int64), "image_id": image_of.astype(np.int64),
            "category_id": cat_of.astype(np.int64), "bbox": boxes.copy(), "area": wh[:, 0] * wh[:, 1],
            "iscrowd": np.zeros(N, np.uint8)}
img_cols = {"id": np.arange(1, IMAGES + 1, dtype=np.int64), "width": np.full(IMAGES, 640, np.int64),
            "height": np.full(IMAGES, 480, np.int64)}
GT_COLUMNS = (img_cols, ann_cols, cats)
polys = [[[float(x), float(y), float(x + w), float(y), float(x + w), float(y + h), float(x), float(y + h)]]
         for (x, y, w, h) in boxes]
GT_POLYGONS = (img_cols, dict(ann_cols, segmentation=polys), cats)

SEM_G = {i: rng.integers(0, 4, size=(2, 2)).astype(np.uint8) for i in range(1, N + 1)}
SEM_D = {i: (m + 1) % 4 if i % 3 == 0 else m.copy() for i, m in SEM_G.items()}

pan_map = np.array([[1, 1], [2, 2]], np.uint32)
pan_info = json.dumps({str(i): [{"id": 1, "category_id": 1, "iscrowd": 0, "area": 2},
                                {"id": 2, "category_id": 2, "iscrowd": 0, "area": 2}] for i in range(1, N + 1)})
PAN_CATS = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
PAN = ({i: pan_map for i in range(1, N + 1)}, pan_info.encode(), PAN_CATS)

# 8 MiB a map: uint8 copied as it is, and a uint8 panoptic map widened to
# u32 (8 MiB of u32 from 2 MiB).
BIG_G = np.zeros((2048, 4096), np.uint8)
BIG_G[:, 2048:] = 1
BIG_PAIR = (BIG_G, BIG_G.copy())
# Widths that differ travel widened to u32: 16 MiB a map.
MIXED_PAIR = (BIG_G[:, :2048].copy(), BIG_G[:, :2048].astype(np.uint16))
big_pan = np.zeros((1024, 2048), np.uint8)
big_pan[:512] = 1
big_pan[512:] = 2
seg = json.dumps([{"id": 1, "category_id": 1, "iscrowd": 0, "area": 512 * 2048},
                  {"id": 2, "category_id": 2, "iscrowd": 0, "area": 512 * 2048}]).encode()
BIG_PAN_CATS = PAN_CATS
BIG_PAN = (big_pan, seg, big_pan.copy(), seg)
'''

PRELUDE = r'''
import json, os, sys
sys.path.insert(0, HOOKS_DIR)
import numpy as np
import _testhooks as hooks
core = hooks.core_copy()


def stats(s):
    return list(s.stats)


def looks():
    return hooks.locked_looks()


def run(name, call, key, fresh=None, done=None):
    """Whole, then held half way through its looks and stopped, then whole
    again; one line of JSON with what happened."""
    if fresh is None:
        once = lambda: key(call())
    else:
        def once(ev=None):
            ev = fresh() if ev is None else ev
            call(ev)
            return key(ev.finalize())
    base = looks()
    first = once()
    n_whole = looks() - base
    out = {"case": name, "whole": n_whole}
    if n_whole >= 2:
        at = (n_whole + 1) // 2
        ev = fresh() if fresh is not None else None
        hooks.locked_hold(at, NOTIFY, WAIT)
        base = looks()
        try:
            call(ev) if ev is not None else call()
            out["raised"] = False
        except KeyboardInterrupt:
            out["raised"] = True
        finally:
            hooks.locked_hold(0)
        out["at"] = at
        out["part"] = looks() - base
        # The refusal kept nothing: the same call (the same submit on the
        # same evaluator) now gives the whole result.
        out["same"] = (once(ev) if ev is not None else once()) == first
    print(json.dumps(out), flush=True)
'''


def child_script(hooks_dir, notify, wait):
    body = [f"HOOKS_DIR = {hooks_dir!r}\nNOTIFY = {notify}\nWAIT = {wait}\n", PRELUDE, INPUTS]
    for name, case in CASES.items():
        body.append("fresh = None\n" + textwrap.dedent(case) + f"run({name!r}, call, key, fresh)\n")
    return "".join(body)


@pytest.fixture(scope="module")
def outcomes(hooks):
    """Runs every case in one child; sends SIGINT each time it says it is
    held, then lets it go on. Returns {case: outcome} and the signals sent."""
    notify_r, notify_w = os.pipe()
    wait_r, wait_w = os.pipe()
    script = child_script(str(Path(hooks.__file__).parent), notify_w, wait_r)
    out = tempfile.TemporaryFile(mode="w+")
    err = tempfile.TemporaryFile(mode="w+")
    child = subprocess.Popen([sys.executable, "-P", "-c", script], stdout=out, stderr=err,
                             pass_fds=(notify_w, wait_r))
    os.close(notify_w)
    os.close(wait_r)
    sent = 0
    try:
        while True:
            ready, _, _ = select.select([notify_r], [], [], BOUND)
            if not ready:
                child.kill()
                break
            if os.read(notify_r, 1) == b"":
                break  # the child ended
            os.kill(child.pid, signal.SIGINT)
            sent += 1
            os.write(wait_w, b"g")
    finally:
        os.close(notify_r)
        os.close(wait_w)
        child.wait(timeout=BOUND)
    out.seek(0)
    err.seek(0)
    text, errors = out.read(), err.read()
    assert child.returncode == 0, text + errors
    got = {}
    for line in text.splitlines():
        if line.startswith("{"):
            r = json.loads(line)
            got[r["case"]] = r
    return got, sent, text + errors


@pytest.mark.parametrize("case", list(CASES))
def test_reader_stops_on_ctrl_c(outcomes, case):
    got, sent, log = outcomes
    assert case in got, log
    r = got[case]
    print(r)
    # Looks inside the reader: at least two, so that the hold is inside it.
    assert r["whole"] >= 2, f"the reader took {r['whole']} looks at signals"
    assert r["raised"], "the call did not raise KeyboardInterrupt itself"
    # Raised at the look that met the signal, none later.
    assert r["part"] == r["at"] < r["whole"], r
    assert r["same"], "the call after the stop gave another result"


def test_every_signal_came_from_this_process(outcomes):
    got, sent, log = outcomes
    assert sent == sum(1 for r in got.values() if "at" in r), log


# A background panoptic submit codes its maps without the lock, in pieces
# with a checkpoint between them: a thread of the child can then send the
# signal once the coding waits at a checkpoint the hooks hold (the third:
# inside the ground truth's coding, 4 M pixels in four pieces). The submit
# must raise KeyboardInterrupt itself and queue nothing: the same submit is
# then accepted, and the finalize equals that of an evaluator fed once.
PANOPTIC_CODING = r'''
import json, os, signal, sys, threading, time
sys.path.insert(0, HOOKS_DIR)
import numpy as np
import _testhooks as hooks
core = hooks.core_copy()
S = 2048
m = np.zeros((S, S), np.uint32)
m[: S // 2] = 1
m[S // 2:] = 2
seg = json.dumps([{"id": 1, "category_id": 1, "iscrowd": 0, "area": S * S // 2},
                  {"id": 2, "category_id": 2, "iscrowd": 0, "area": S * S // 2}]).encode()
cats = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
args = (1, m, seg, m.copy(), seg)
def finalized(ev):
    s = ev.finalize()
    return (s.pq, s.sq, s.rq, s.n)
ev = core.BackgroundPanopticEvaluator(cats, "strict")
ev.submit(*args)
want = finalized(ev)

ev = core.BackgroundPanopticEvaluator(cats, "strict")
failures = []
def interrupt():
    deadline = time.monotonic() + 30
    while hooks.interrupt_holding() == 0:
        if time.monotonic() > deadline:
            failures.append("never held")
            break
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)
hooks.interrupt_hold(True, False, 2)
raised = False
try:
    t = threading.Thread(target=interrupt)
    t.start()
    try:
        ev.submit(*args)
    except KeyboardInterrupt:
        raised = True
    finally:
        hooks.interrupt_hold(False)
        t.join()
    for _ in range(1000):
        pass
except KeyboardInterrupt:
    pass
assert not failures, failures
assert raised, "the submit did not raise KeyboardInterrupt itself"
ev.submit(*args)
got = finalized(ev)
assert got == want, (got, want)
print("ok")
'''


def test_panoptic_submit_codes_without_the_lock(hooks):
    script = f"HOOKS_DIR = {str(Path(hooks.__file__).parent)!r}\n" + PANOPTIC_CODING
    p = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0 and "ok" in p.stdout.split(), p.stdout + p.stderr


def test_maps_widened_in_bands_keep_every_row():
    # Maps of other integer types are widened to u32 in bands of 4 MiB with a
    # look between them: stripes of ids across more than two bands, read
    # widened on one side and as they are on the other, must agree pixel for
    # pixel.
    from tolmark import _core as core
    h, w = 1536, 2048  # 12 MiB of u32: three bands
    stripes = (np.arange(h) * 6 // h + 1).astype(np.uint32)
    ids = np.repeat(stripes[:, None], w, axis=1)
    info = [{"id": int(s), "category_id": 1 + int(s) % 2, "iscrowd": 0, "area": int((ids == s).sum())}
            for s in range(1, 7)]
    cats = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
    seg = json.dumps(info).encode()
    gt = core.PanopticDataset.from_arrays({1: ids.astype(np.uint16)}, json.dumps({"1": info}).encode(), cats)
    dt = core.PanopticPredictions.from_arrays({1: ids}, json.dumps({"1": info}).encode())
    r = core.evaluate_panoptic(gt, dt, "strict")
    assert (r.pq, r.n) == (1.0, 2), (r.pq, r.n)
    ev = core.BackgroundPanopticEvaluator(cats, "strict")
    ev.submit(1, ids.astype(np.int64), seg, ids, seg)
    r = ev.finalize()
    assert (r.pq, r.n) == (1.0, 2), (r.pq, r.n)
    # Semantic: a checked type (int32) widened, against u32 copied in pieces.
    sev = core.BackgroundSemanticEvaluator(8, "strict")
    sev.submit(1, ids.astype(np.int32), ids)
    s = sev.finalize()
    assert s.pixel_accuracy == 1.0, s.pixel_accuracy

"""Streaming evaluation by batches and by merged ranks against the reference
evaluator: random splits of the detections, submitted in random order,
sequentially or on a pool, finalize to the one-shot summary exactly."""

import json
import random

import pytest

import tolmark._core as core
from eval_sets import make_set, run_pycocotools, to_bytes

MAX_DETS = {"bbox": (1, 10, 100), "segm": (1, 10, 100), "keypoints": (20,)}


def random_batches(image_ids, rng):
    ids = sorted(set(image_ids)) + [10**9]  # one id the dataset lacks
    rng.shuffle(ids)
    out, j = [], 0
    while j < len(ids):
        n = rng.randint(1, 5)
        out.append(ids[j : j + n])
        j += n
    return out


def stream(hooks, gt_b, dt_b, kind, batches, ranks=0, order=(), threads=0, parity="strict", retain=False,
           ratio=0.02, use_cats=True):
    return hooks.stream_summary(gt_b, dt_b, kind, parity, batches, ranks, list(order), threads, retain, ratio,
                                use_cats)


@pytest.mark.parametrize("kind", ["bbox", "segm", "keypoints"])
@pytest.mark.parametrize("seed", [0, 3])
def test_random_batches_match_pycocotools(hooks, kind, seed):
    gt, dets = make_set(seed=seed, kind=kind)
    ev, _ = run_pycocotools(gt, dets, kind, MAX_DETS[kind], True)
    want = list(ev.stats)
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    rng = random.Random(seed * 7 + len(kind))
    image_ids = [im["id"] for im in gt["images"]]
    for threads in (0, 3):
        batches = random_batches([d["image_id"] for d in dets], rng)
        assert stream(hooks, gt_b, dt_b, kind, batches, threads=threads) == want
    # Only some images submitted: the others keep their ground truth alone,
    # as if their detections were dropped.
    some = image_ids[::2]
    kept = [d for d in dets if d["image_id"] in set(some)]
    ev2, _ = run_pycocotools(gt, kept, kind, MAX_DETS[kind], True)
    assert stream(hooks, gt_b, dt_b, kind, [some[:3], some[3:]]) == list(ev2.stats)


@pytest.mark.parametrize("kind", ["bbox", "segm", "keypoints"])
def test_three_ranks_in_every_order_match_pycocotools(hooks, kind):
    gt, dets = make_set(seed=5, kind=kind)
    ev, _ = run_pycocotools(gt, dets, kind, MAX_DETS[kind], True)
    want = list(ev.stats)
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    batches = random_batches([d["image_id"] for d in dets], random.Random(11))
    for order in ([0, 1, 2], [0, 2, 1], [1, 0, 2], [1, 2, 0], [2, 0, 1], [2, 1, 0]):
        for retain in (False, True):
            assert stream(hooks, gt_b, dt_b, kind, batches, ranks=3, order=order, retain=retain) == want


@pytest.mark.parametrize("kind", ["bbox", "segm"])
def test_pooled_categories_match_pycocotools(hooks, kind):
    gt, dets = make_set(seed=8, kind=kind)
    ev, _ = run_pycocotools(gt, dets, kind, (1, 10, 100), False)
    want = list(ev.stats)
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    batches = random_batches([d["image_id"] for d in dets], random.Random(9))
    assert stream(hooks, gt_b, dt_b, kind, batches, threads=2, use_cats=False) == want
    assert stream(hooks, gt_b, dt_b, kind, batches, ranks=2, order=[1, 0], use_cats=False) == want


def test_boundary_streams_to_the_one_shot_summary(hooks):
    gt, dets = make_set(seed=2, kind="segm")
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    for parity in ("strict", "corrected"):
        want = core.evaluate_boundary_summary(gt_b, dt_b, parity, [1, 10, 100], True, 0.03).stats
        batches = random_batches([d["image_id"] for d in dets], random.Random(4))
        assert stream(hooks, gt_b, dt_b, "boundary", batches, parity=parity, ratio=0.03) == want
        assert stream(hooks, gt_b, dt_b, "boundary", batches, threads=4, parity=parity, ratio=0.03) == want
        assert stream(hooks, gt_b, dt_b, "boundary", batches, ranks=2, order=[1, 0], parity=parity, ratio=0.03) == want


def test_real_data_by_batches_and_ranks(hooks, shared_data):
    root = shared_data / "coco-val2014-100"
    gt_b = (root / "instances_val2014_100.json").read_bytes()
    gt = json.loads(gt_b)
    for kind in ("bbox", "segm"):
        dt_b = (root / f"fake{kind}100_results.json").read_bytes()
        dets = json.loads(dt_b)
        ev, _ = run_pycocotools(gt, dets, kind)
        want = list(ev.stats)
        rng = random.Random(len(kind))
        batches = random_batches([d["image_id"] for d in dets], rng)
        assert stream(hooks, gt_b, dt_b, kind, batches) == want
        assert stream(hooks, gt_b, dt_b, kind, batches, threads=4) == want
        assert stream(hooks, gt_b, dt_b, kind, batches, ranks=3, order=[2, 0, 1]) == want


def test_errors_reach_the_caller(hooks):
    gt, dets = make_set(seed=1)
    gt_b, dt_b = to_bytes(gt), to_bytes(dets)
    first = dets[0]["image_id"]
    with pytest.raises(ValueError, match=f"invalid annotation: image_id={first} was already submitted"):
        stream(hooks, gt_b, dt_b, "bbox", [[first], [first]])
    # Two ranks that both cover an image.
    with pytest.raises(ValueError, match=f"partials cover image_id={first} on both rank 0 and rank 1"):
        stream(hooks, gt_b, dt_b, "bbox", [[first], [first]], ranks=2, order=[0, 1])


def test_kept_batch_context_changes_nothing_on_federated_data(hooks, shared_data):
    # The real LVIS sample (federated entries, 1,230 categories) with
    # detections made from its ground truth, some in negative categories.
    gt_b = (shared_data / "lvis-v1-val-100" / "lvis_v1_val_100.json").read_bytes()
    gt = json.loads(gt_b)
    rng = random.Random(4)
    neg = {im["id"]: im.get("neg_category_ids") or [] for im in gt["images"]}
    dets = []
    for a in gt["annotations"]:
        x, y, w, h = a["bbox"]
        cat = a["category_id"] if rng.random() < 0.8 or not neg[a["image_id"]] else rng.choice(neg[a["image_id"]])
        dets.append({"image_id": a["image_id"], "category_id": cat, "score": round(rng.random(), 2),
                     "bbox": [x + rng.uniform(-3, 3), y + rng.uniform(-3, 3), w * rng.uniform(0.8, 1.2),
                              h * rng.uniform(0.8, 1.2)]})
    dt_b = json.dumps(dets).encode()
    for per_batch, threads in ((1, 0), (3, 0), (7, 3)):
        cached, rebuilt, oneshot = hooks.stream_timing(gt_b, dt_b, per_batch, ["cached", "rebuilt", "oneshot"],
                                                       threads)
        assert cached["batches"] == rebuilt["batches"] > 1
        assert cached["context_builds"] == 1
        assert cached["summary"][0] > 0
        assert cached["summary"] == rebuilt["summary"] == oneshot["summary"]

"""Cost of a stream of small batches against one evaluation of the same data.

Generates an LVIS-v1-val-sized federated set (20,000 images, 1,203
categories, about 12 ground truths and 30 detections per image), feeds the
detections to a bbox StreamingEvaluator a few images at a time and prints:

- "cached": the evaluator's own updates, which build the batch context (the
  image and category axes, federated entries) once and keep it;
- "rebuilt": the same cell job and store, with the context built again for
  every batch, which is what keeping it spares;
- "oneshot": every detection at once through the kernel's parallel driver.

Per-batch figures are the update time divided by the number of batches; the
finalize column is the accumulation and summary. The three summaries are
checked bit for bit. Only the native work is timed (not the JSON reading or
the cutting into batches).

    .venv/bin/python -P bench/bench_streaming.py [--images N] [--batch-images 8] [--threads 1,8] [--runs 3]

Each figure is the fastest of --runs runs; the machine's load average is
printed beside it (the machine is shared, and the thread figures only mean
something while the load stays well below the core count).
"""

import argparse
import json
import os
import random
import struct
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "cpp" / "testhooks"))

import _testhooks as hooks  # noqa: E402

N_CATEGORIES = 1203
MODES = ("cached", "rebuilt", "oneshot")


def generate(n_images, seed=0):
    rng = random.Random(seed)
    freqs = "rcf"
    cats = [{"id": c + 1, "name": f"c{c}", "frequency": freqs[rng.randrange(3)]} for c in range(N_CATEGORIES)]
    # A long tail: a few categories are everywhere, most are rare.
    weights = [1.0 / (c + 1) ** 0.8 for c in range(N_CATEGORIES)]
    images, anns, dts = [], [], []
    for i in range(n_images):
        img_id = 2 * i + 7
        n_gt = min(60, int(rng.expovariate(1 / 12.0)))
        objs = []
        for cat in rng.choices(range(1, N_CATEGORIES + 1), weights, k=n_gt):
            w, h = rng.uniform(4, 300), rng.uniform(4, 300)
            x, y = rng.uniform(0, 640 - w), rng.uniform(0, 480 - h)
            anns.append({"id": len(anns) + 1, "image_id": img_id, "category_id": cat, "bbox": [x, y, w, h],
                         "area": w * h, "iscrowd": 0})
            objs.append((x, y, w, h, cat))
        pos = sorted({o[4] for o in objs})
        neg = sorted(set(rng.sample(range(1, N_CATEGORIES + 1), 8)) - set(pos))
        nex = [c for c in pos if rng.random() < 0.1]
        images.append({"id": img_id, "width": 640, "height": 480, "neg_category_ids": neg,
                       "not_exhaustive_category_ids": nex})
        if rng.random() < 0.03:
            continue  # an image nobody submitted: ground-truth-only cells at finalize
        for j in range(min(300, 2 * len(objs) + rng.randint(0, 12))):
            if objs and j < 2 * len(objs):
                x, y, w, h, cat = objs[j % len(objs)]
                b = [x + rng.gauss(0, w * 0.1), y + rng.gauss(0, h * 0.1), w * rng.uniform(0.8, 1.2),
                     h * rng.uniform(0.8, 1.2)]
                if rng.random() < 0.2:
                    cat = rng.choice(neg or pos or [1])
            else:
                w, h = rng.uniform(4, 300), rng.uniform(4, 300)
                b = [rng.uniform(0, 640 - w), rng.uniform(0, 480 - h), w, h]
                cat = rng.choices(range(1, N_CATEGORIES + 1), weights)[0]
            dts.append({"image_id": img_id, "category_id": cat, "bbox": b, "score": round(rng.random(), 3)})
    gt = {"images": images, "categories": cats, "annotations": anns}
    return json.dumps(gt).encode(), json.dumps(dts).encode(), len(anns), len(dts)


def bits(values):
    return [struct.pack("<d", v) for v in values]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--images", type=int, default=20000)
    ap.add_argument("--batch-images", type=int, default=8)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--modes", default=",".join(MODES))
    args = ap.parse_args()
    modes = [m for m in args.modes.split(",") if m]

    t0 = time.perf_counter()
    gt, dt, n_anns, n_dts = generate(args.images)
    print(f"generated {args.images} images, {N_CATEGORIES} categories, {n_anns} ground truths, "
          f"{n_dts} detections in {time.perf_counter() - t0:.1f} s; batches of {args.batch_images} images")

    for threads in [int(t) for t in args.threads.split(",") if t]:
        best = {}
        for _ in range(args.runs):
            for mode, r in zip(modes, hooks.stream_timing(gt, dt, args.batch_images, modes, threads)):
                if mode not in best or r["seconds"] < best[mode]["seconds"]:
                    best[mode] = r
        load = os.getloadavg()[0]
        print(f"\nthreads={threads} (load average {load:.2f})")
        print(f"  {'mode':<8} {'batches':>7} {'total s':>9} {'per batch us':>13} {'finalize s':>11} {'ctx builds':>10}")
        for mode in modes:
            r = best[mode]
            per = r["seconds"] / r["batches"] * 1e6 if mode != "oneshot" and r["batches"] else float("nan")
            print(f"  {mode:<8} {r['batches'] if mode != 'oneshot' else 1:>7} {r['seconds']:>9.3f} "
                  f"{per:>13.1f} {r['finalize_seconds']:>11.3f} {r['context_builds'] if mode != 'oneshot' else '-':>10}")
        if "cached" in best and "rebuilt" in best:
            print(f"  rebuilt / cached per batch: {best['rebuilt']['seconds'] / best['cached']['seconds']:.1f}x")
        if "cached" in best and "oneshot" in best:
            print(f"  cached stream / one-shot evaluation: {best['cached']['seconds'] / best['oneshot']['seconds']:.2f}x")
        summaries = {m: bits(best[m]["summary"]) for m in modes}
        first = summaries[modes[0]]
        same = all(s == first for s in summaries.values())
        print(f"  summaries bit-equal across modes: {same}")
        if not same:
            sys.exit("summaries differ between modes")


if __name__ == "__main__":
    main()

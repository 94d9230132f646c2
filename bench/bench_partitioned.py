"""Sliced evaluation and the merge of rank blobs against one evaluation.

On the COCO-val2017-shaped set of cocogen (5000 images, 80 categories, 100
detections per image) prints, for each thread count:

- "summary": one `evaluate_bbox_summary`;
- "partitioned": `evaluate_bbox_partitioned` over a manifest of three axes
  (camera 6 values, time 3, weather 8, each with some images unassigned:
  about 20 slices), which evaluates once and summarizes per slice;
- "merge8": `merge_instance_partials` of 8 rank blobs of the same set (the
  ranks' own evaluations are not timed), which runs on the calling thread.

The partitioned overall and the merged summary are checked against the
one-shot summary. Each figure is the fastest of --runs runs.

    .venv/bin/python -P bench/bench_partitioned.py [--images 5000] [--threads 1,8] [--runs 3]
"""

import argparse
import json
import os
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import tolmark._core as core  # noqa: E402
from cocogen import generate  # noqa: E402


def best(f, runs):
    out, t = None, float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        out = f()
        t = min(t, time.perf_counter() - t0)
    return out, t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=5000)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    gt, dets = generate(a.images)
    gt_b, dt_b = json.dumps(gt).encode(), json.dumps(dets).encode()
    rng = random.Random(1)
    rows = []
    for im in gt["images"]:
        if rng.random() < 0.9:
            rows.append({"key": im["id"], "camera": f"cam{rng.randrange(6)}", "time": rng.choice("dnt"),
                         "weather": f"w{rng.randrange(8)}"})
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": rows}
    shares = [[] for _ in range(8)]
    for d in dets:
        shares[d["image_id"] % 8].append(d)
    blobs = [core.evaluate_instance_to_partial(gt_b, json.dumps(s).encode(), "bbox", r) for r, s in enumerate(shares)]
    print(f"images={a.images} detections={len(dets)} load={os.getloadavg()[0]:.1f}")
    for n in [int(x) for x in a.threads.split(",")]:
        s, t_sum = best(lambda: core.evaluate_bbox_summary(gt_b, dt_b, "corrected", [1, 10, 100], True,
                                                           num_threads=n), a.runs)
        p, t_part = best(lambda: core.evaluate_bbox_partitioned(gt_b, dt_b, "corrected", 100, True, manifest,
                                                                num_threads=n), a.runs)
        assert p.overall.stats == s.stats
        m, t_merge = best(lambda: core.merge_instance_partials(gt_b, blobs, "bbox"), a.runs)
        assert m.stats == s.stats
        print(f"threads={n} summary={t_sum:.3f}s partitioned={t_part:.3f}s ({t_part / t_sum:.2f}x, "
              f"{p.n_slices} slices) merge8={t_merge:.3f}s ({t_merge / t_sum:.2f}x)")


if __name__ == "__main__":
    main()

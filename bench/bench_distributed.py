"""Merging the partial blobs of 8 ranks against one evaluation of the same set.

On the COCO-val2017-shaped bbox set of cocogen (5000 images, 80 categories,
100 detections per image), split by image over 8 ranks, prints for --runs
interleaved runs the fastest of:

- "oneshot": one `evaluate_bbox_summary` of every detection on the calling
  thread (`num_threads=1`), JSON parse to summary;
- "merge8": `merge_instance_partials` of the 8 rank blobs (the ranks' own
  evaluations are not timed): ground-truth parse, blob checks and reading,
  finalize. It always runs on the calling thread.

Both are timed by the wall clock and by the calling thread's CPU time; on a
shared machine the CPU figures are the steadier ones (both calls run on that
thread alone). The merged summary is checked against the one-shot one.

    .venv/bin/python -P bench/bench_distributed.py [--images 5000] [--ranks 8] [--runs 5]
"""

import argparse
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import tolmark._core as core  # noqa: E402
from cocogen import generate  # noqa: E402


def timed(f):
    w, c = time.perf_counter(), time.thread_time()
    out = f()
    return out, time.perf_counter() - w, time.thread_time() - c


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=5000)
    ap.add_argument("--ranks", type=int, default=8)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    gt, dets = generate(a.images)
    gt_b, dt_b = json.dumps(gt).encode(), json.dumps(dets).encode()
    shares = [[] for _ in range(a.ranks)]
    for d in dets:
        shares[d["image_id"] % a.ranks].append(d)
    blobs = [core.evaluate_instance_to_partial(gt_b, json.dumps(s).encode(), "bbox", r) for r, s in enumerate(shares)]
    print(f"images={a.images} detections={len(dets)} ranks={a.ranks} blob MB={sum(map(len, blobs)) / 1e6:.1f} "
          f"load={os.getloadavg()[0]:.1f}")
    best = {"oneshot": [float("inf")] * 2, "merge8": [float("inf")] * 2}
    for _ in range(a.runs):
        s, w, c = timed(lambda: core.evaluate_bbox_summary(gt_b, dt_b, "corrected", [1, 10, 100], True,
                                                           num_threads=1))
        best["oneshot"] = [min(best["oneshot"][0], w), min(best["oneshot"][1], c)]
        m, w, c = timed(lambda: core.merge_instance_partials(gt_b, blobs, "bbox"))
        best["merge8"] = [min(best["merge8"][0], w), min(best["merge8"][1], c)]
        assert m.stats == s.stats
    (ow, oc), (mw, mc) = best["oneshot"], best["merge8"]
    print(f"oneshot wall={ow:.3f}s cpu={oc:.3f}s; merge8 wall={mw:.3f}s cpu={mc:.3f}s; "
          f"merge/oneshot wall={mw / ow:.2f}x cpu={mc / oc:.2f}x (load {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()

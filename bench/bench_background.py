"""Background evaluator against one evaluate_bbox_summary on the same input.

The COCO-val2017-sized synthetic set of cocogen.py (5,000 images, 500,000
detections) is cut into 100 batches of 50 images, each loadRes-shaped JSON
bytes. A BackgroundEvaluator is built, fed the batches with blocking submits
and finalized; its wall time (construction to summary, ground-truth parse
included, as in the one-shot call) is compared with evaluate_bbox_summary of
the whole detection list, and the time the submitting thread spent waiting
for queue space (the sum of the latency samples of the send legs) with that
one-shot time. Both at 1 and 8 threads (the background worker's private pool
against the call's own pools); best of --runs. The summaries must be equal.

Also printed: the submitter's own work (its loop less the blocked time: the
JSON parse of each batch) and the worker's time to apply every batch (first
submit until the mirror counts every image, polled). At a queue capacity far
below the batch count the submitter waits for about worker - own - the time
of the batches the queue holds, so the blocked share cannot fall below that
while the per-batch evaluation costs more than the per-batch parse.

    .venv/bin/python -P bench/bench_background.py [--images 5000] [--batches 100] [--runs 3]
"""
import argparse
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cocogen  # noqa: E402
import tolmark._core as core  # noqa: E402


def batches_of(dets, n_batches):
    by_image = {}
    for d in dets:
        by_image.setdefault(d["image_id"], []).append(d)
    images = sorted(by_image)
    per = -(-len(images) // n_batches)
    return [json.dumps([d for im in images[j:j + per] for d in by_image[im]]).encode()
            for j in range(0, len(images), per)]


def one_shot(gt_b, dt_b, threads):
    t0 = time.perf_counter()
    s = core.evaluate_bbox_summary(gt_b, dt_b, "strict", [1, 10, 100], True, num_threads=threads)
    return time.perf_counter() - t0, s.stats


def background(gt_b, batches, threads, capacity, n_images):
    t0 = time.perf_counter()
    ev = core.BackgroundEvaluator(gt_b, parity_mode="strict", queue_capacity=capacity, num_threads=threads,
                                  record_latency_samples=True)
    t1 = time.perf_counter()
    for b in batches:
        ev.submit(b)
    t2 = time.perf_counter()
    blocked = sum(ev.drain_latency_samples_ns()) / 1e9
    while ev.images_seen < n_images:
        time.sleep(0.0005)
    t3 = time.perf_counter()
    s = ev.finalize()
    return time.perf_counter() - t0, blocked, s.stats, (t2 - t1) - blocked, t3 - t1


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--images", type=int, default=5000)
    ap.add_argument("--batches", type=int, default=100)
    ap.add_argument("--threads", default="1,8")
    # 8 is the default queue; 128 holds every batch, so a producer faster
    # than the worker never waits.
    ap.add_argument("--capacities", default="8,128")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    gt, dets = cocogen.generate(args.images)
    gt_b, dt_b = json.dumps(gt).encode(), json.dumps(dets).encode()
    batches = batches_of(dets, args.batches)
    print(f"{args.images} images, {len(gt['annotations'])} ground truths, {len(dets)} detections, "
          f"{len(batches)} batches")
    for threads in [int(t) for t in args.threads.split(",") if t]:
        for capacity in [int(c) for c in args.capacities.split(",") if c]:
            best_one, best_bg, best_blocked = float("inf"), float("inf"), float("inf")
            own = worker = float("nan")
            n_images = len({d["image_id"] for d in dets})
            for _ in range(args.runs):
                t, want = one_shot(gt_b, dt_b, threads)
                best_one = min(best_one, t)
                t, blocked, got, own_t, worker_t = background(gt_b, batches, threads, capacity, n_images)
                if got != want:
                    sys.exit("background summary differs from the one-shot summary")
                if t < best_bg:
                    best_bg, best_blocked, own, worker = t, blocked, own_t, worker_t
            ratio, share = best_bg / best_one, best_blocked / best_one
            verdict = "met" if ratio <= 1.3 and share < 0.05 else "missed"
            print(f"threads={threads} queue_capacity={capacity} (load average {os.getloadavg()[0]:.2f}): "
                  f"one-shot {best_one:.3f} s, background {best_bg:.3f} s ({ratio:.2f}x), submitter blocked "
                  f"{best_blocked * 1e3:.1f} ms ({100 * share:.1f}% of one-shot); targets {verdict}; submitter own work "
                  f"{own * 1e3:.0f} ms, worker {worker * 1e3:.0f} ms")


if __name__ == "__main__":
    main()

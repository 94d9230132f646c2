"""Ground-truth and detection loading: tolmark's loaders against json.loads +
pycocotools' COCO / loadRes, on the same generated documents, in one run.

COCO-val2017-sized ground truth (5,000 images, 36,000 polygon annotations, a
few crowd run-length masks) and 500,000 bbox detections listed image by image,
as detectors write them: rounded to a few decimals, and as float32 values
widened to Python floats (up to 17 significant digits). Run with the venv
python after `make cpp-test` (the test hooks expose the loaders):
    .venv/bin/python -P bench/bench_load.py [--repeat N]
"""

import argparse
import contextlib
import io
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "cpp" / "testhooks"))

import _testhooks as hooks  # noqa: E402
from pycocotools.coco import COCO  # noqa: E402

N_IMAGES = 5_000
N_ANNS = 36_000
N_DETS = 500_000
N_CATS = 80


def polygon(rng, w, h):
    k = int(rng.integers(8, 60))
    cx, cy = rng.uniform(0, w), rng.uniform(0, h)
    size = float(np.exp(rng.uniform(np.log(4), np.log(200))))
    ang = np.sort(rng.uniform(0, 2 * np.pi, k))
    rad = size * rng.uniform(0.5, 1.0, k)
    xy = np.empty(2 * k)
    xy[0::2] = np.clip(cx + rad * np.cos(ang), 0, w)
    xy[1::2] = np.clip(cy + rad * np.sin(ang), 0, h)
    return np.round(xy, 2).tolist()


def make_ground_truth(rng):
    images = [{"id": int(i), "width": 640, "height": 480, "file_name": f"{i:012d}.jpg",
               "license": 1, "coco_url": f"http://images.example/{i:012d}.jpg",
               "date_captured": "2013-11-14 17:02:52"}
              for i in range(1, N_IMAGES + 1)]
    categories = [{"id": c, "name": f"class{c}", "supercategory": "thing"}
                  for c in range(1, N_CATS + 1)]
    anns = []
    for a in range(1, N_ANNS + 1):
        img = int(rng.integers(1, N_IMAGES + 1))
        x, y = float(rng.uniform(0, 600)), float(rng.uniform(0, 440))
        bw, bh = float(rng.uniform(2, 640 - x)), float(rng.uniform(2, 480 - y))
        ann = {"id": a, "image_id": img, "category_id": int(rng.integers(1, N_CATS + 1)),
               "area": round(bw * bh * 0.6, 4), "bbox": [round(x, 2), round(y, 2),
                                                         round(bw, 2), round(bh, 2)],
               "iscrowd": 0}
        if a % 100 == 0:
            runs = rng.integers(0, 400, 120).tolist()
            runs.append(480 * 640 - sum(runs))
            ann["segmentation"] = {"size": [480, 640], "counts": runs}
            ann["iscrowd"] = 1
        else:
            ann["segmentation"] = [polygon(rng, 640, 480)
                                   for _ in range(1 + int(rng.random() < 0.1))]
        anns.append(ann)
    doc = {"info": {"year": 2017}, "licenses": [{"id": 1, "name": "x"}], "images": images,
           "annotations": anns, "categories": categories}
    return json.dumps(doc).encode()


def make_detections(rng):
    # Grouped by image, as detectors write their result files.
    img = np.sort(rng.integers(1, N_IMAGES + 1, N_DETS))
    cat = rng.integers(1, N_CATS + 1, N_DETS)
    box = np.round(rng.uniform(0, 300, (N_DETS, 4)), 2)
    score = np.round(rng.uniform(0, 1, N_DETS), 5)
    dets = [{"image_id": int(i), "category_id": int(c), "bbox": b.tolist(), "score": float(s)}
            for i, c, b, s in zip(img, cat, box, score)]
    return json.dumps(dets).encode()


def make_float32_detections(rng):
    # As detectors print their float32 boxes and scores widened to Python
    # floats: "232.58853149414062", up to 17 significant digits.
    img = np.sort(rng.integers(1, N_IMAGES + 1, N_DETS))
    cat = rng.integers(1, N_CATS + 1, N_DETS)
    box = rng.uniform(0, 300, (N_DETS, 4)).astype(np.float32).astype(np.float64)
    score = rng.uniform(0.05, 1, N_DETS).astype(np.float32).astype(np.float64)
    dets = [{"image_id": int(i), "category_id": int(c), "bbox": b.tolist(), "score": float(s)}
            for i, c, b, s in zip(img, cat, box, score)]
    return json.dumps(dets).encode()


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def reference_gt(raw):
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO()
        coco.dataset = json.loads(raw)
        coco.createIndex()
    return coco


def reference_res(coco, raw):
    with contextlib.redirect_stdout(io.StringIO()):
        return coco.loadRes(json.loads(raw))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5, help="tolmark's runs per figure (best kept)")
    repeat = max(1, ap.parse_args().repeat)
    print(f"load average at start {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    rng = np.random.default_rng(0)
    gt_raw = make_ground_truth(rng)
    dt_raw = make_detections(rng)
    print(f"ground truth: {N_IMAGES} images, {N_ANNS} annotations, {len(gt_raw) / 1e6:.1f} MB; "
          f"detections: {N_DETS}, {len(dt_raw) / 1e6:.1f} MB")

    # Same content first: the loaders must agree with the reference.
    ref = reference_gt(gt_raw)
    assert hooks.bench_load_dataset(gt_raw) == (N_IMAGES, N_ANNS)
    res = reference_res(ref, dt_raw)
    assert hooks.bench_load_detections(dt_raw) == len(res.dataset["annotations"]) == N_DETS

    t_ref_gt = best_of(lambda: reference_gt(gt_raw), 2)
    t_ref_dt = best_of(lambda: reference_res(ref, dt_raw), 2)
    t_gt = best_of(lambda: hooks.bench_load_dataset(gt_raw), repeat)
    t_dt = best_of(lambda: hooks.bench_load_detections(dt_raw), repeat)

    print("                        pycocotools      tolmark 1 thread   ratio")
    print(f"ground truth            {t_ref_gt * 1e3:9.1f} ms   {t_gt * 1e3:9.1f} ms   "
          f"{t_ref_gt / t_gt:6.1f}x")
    print(f"detections              {t_ref_dt * 1e3:9.1f} ms   {t_dt * 1e3:9.1f} ms   "
          f"{t_ref_dt / t_dt:6.1f}x")
    print(f"tolmark 1 thread: ground truth {len(gt_raw) / t_gt / 1e9:.2f} GB/s, "
          f"detections {len(dt_raw) / t_dt / 1e9:.2f} GB/s of JSON")
    f32_raw = make_float32_detections(rng)
    res32 = reference_res(ref, f32_raw)
    assert hooks.bench_load_detections(f32_raw) == len(res32.dataset["annotations"]) == N_DETS
    t_ref_f32 = best_of(lambda: reference_res(ref, f32_raw), 2)
    t_f32 = best_of(lambda: hooks.bench_load_detections(f32_raw), repeat)
    print(f"detections, float32 values ({len(f32_raw) / 1e6:.1f} MB) "
          f"{t_ref_f32 * 1e3:9.1f} ms   {t_f32 * 1e3:9.1f} ms   {t_ref_f32 / t_f32:6.1f}x   "
          f"{len(f32_raw) / t_f32 / 1e9:.2f} GB/s")
    print(f"both                    {(t_ref_gt + t_ref_dt) * 1e3:9.1f} ms   "
          f"{(t_gt + t_dt) * 1e3:9.1f} ms   {(t_ref_gt + t_ref_dt) / (t_gt + t_dt):6.1f}x")

    parallel = getattr(hooks, "bench_load_parallel", None)
    if parallel is None:
        print("8 threads: the parallel loaders are not built in this tree")
        return
    times = {}
    for threads in (1, 8):
        assert parallel(gt_raw, dt_raw, threads) == (N_IMAGES, N_ANNS, N_DETS)
        times[threads] = t = best_of(lambda: parallel(gt_raw, dt_raw, threads), repeat)
        print(f"both, parallel loaders on {threads} thread(s): {t * 1e3:9.1f} ms   "
              f"{(t_ref_gt + t_ref_dt) / t:6.1f}x pycocotools, {(t_gt + t_dt) / t:5.2f}x sequential")
    print(f"8 threads vs 1: {times[1] / times[8]:.2f}x  (load average {os.getloadavg()[0]:.1f} "
          f"on {os.cpu_count()} CPUs; the machine's other work shows in this figure)")
    # The detection loader alone: an empty ground truth beside it costs nothing.
    empty_gt = b'{"images": [], "annotations": [], "categories": []}'
    dt_times = {}
    for threads in (1, 8):
        assert parallel(empty_gt, dt_raw, threads) == (0, 0, N_DETS)
        dt_times[threads] = t = best_of(lambda: parallel(empty_gt, dt_raw, threads), repeat)
        print(f"detections, parallel loader on {threads} thread(s): {t * 1e3:9.1f} ms   "
              f"{len(dt_raw) / t / 1e9:.2f} GB/s")
    print(f"detections, 8 threads vs 1: {dt_times[1] / dt_times[8]:.2f}x")


if __name__ == "__main__":
    main()

"""Per-image evaluation time of the instance kernel against pycocotools.

Generates a COCO-val2017-sized set (5000 images, 80 categories, about 7.3
ground truths and 100 detections per image; bench/cocogen.py), evaluates it with
pycocotools' COCOeval.evaluate() and with the kernel on 1 and 8 threads, and
prints per-image times and ratios. Only the evaluation is timed on both
sides (pycocotools' evaluate() including its _prepare and IoU pass; the
kernel from its records to the finished grid).

    .venv/bin/python -P bench/bench_evaluate.py [--images N] [--kinds bbox,segm] [--threads 1,8] [--runs 5]

Each kernel figure is the fastest of --runs runs. The machine's load average
is printed beside it: on a shared machine the thread scaling is only
meaningful when the load stays well below the core count.
"""

import argparse
import contextlib
import copy
import io
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "cpp" / "testhooks"))
sys.path.insert(0, str(ROOT / "bench"))

from cocogen import generate  # noqa: E402
from pycocotools.coco import COCO  # noqa: E402
from pycocotools.cocoeval import COCOeval  # noqa: E402

AREAS = [(0.0, 1e10), (0.0, 1024.0), (1024.0, 9216.0), (9216.0, 1e10)]
IOUS = list(np.linspace(0.5, 0.95, 10))


def run_reference(gt, dts, iou_type):
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO()
        coco.dataset = gt
        coco.createIndex()
        res = coco.loadRes(dts)
        ev = COCOeval(coco, res, iou_type)
        t0 = time.perf_counter()
        ev.evaluate()
        secs = time.perf_counter() - t0
    return secs, res.dataset["annotations"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=5000)
    ap.add_argument("--kinds", default="bbox,segm")
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    try:
        import _testhooks as hooks
    except ImportError:
        sys.exit("build the test hooks first: make cpp-test")
    threads = [int(t) for t in args.threads.split(",")]
    for kind in args.kinds.split(","):
        gt, dts = generate(args.images, with_masks=(kind != "bbox"))
        try:
            ref_secs, loaded = run_reference(copy.deepcopy(gt), copy.deepcopy(dts), kind)
        except Exception as e:  # noqa: BLE001
            print(f"{kind}: pycocotools failed: {e}")
            continue
        n = len(gt["images"])
        print(f"{kind}: {n} images, {len(gt['annotations'])} ground truths, {len(loaded)} detections")
        print(f"  pycocotools evaluate(): {ref_secs * 1e6 / n:10.1f} us/image")
        ours = {}
        for t in threads:
            try:
                best = min(hooks.kernel_time(kind, gt, loaded, IOUS, AREAS, 100, True, "strict", False, None, t)
                           for _ in range(args.runs))
            except ValueError as e:
                print(f"  tolmark {t} thread(s): not available ({e})")
                break
            ours[t] = best
            load = os.getloadavg()[0]
            print(f"  tolmark {t:2d} thread(s):    {best * 1e6 / n:10.1f} us/image   "
                  f"{ref_secs / best:7.1f}x pycocotools   (load {load:.1f} on {os.cpu_count()} cores)")
        if 1 in ours and len(ours) > 1:
            for t, s in ours.items():
                if t != 1:
                    print(f"  {t} threads vs 1: {ours[1] / s:.2f}x")


if __name__ == "__main__":
    main()

"""Per-image evaluation time of the instance kernel against pycocotools.

Generates a COCO-val2017-sized set (5000 images, 80 categories, about 7.3
ground truths and up to 100 detections per image), evaluates it with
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
import random
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "cpp" / "testhooks"))

from pycocotools.coco import COCO  # noqa: E402
from pycocotools.cocoeval import COCOeval  # noqa: E402

AREAS = [(0.0, 1e10), (0.0, 1024.0), (1024.0, 9216.0), (9216.0, 1e10)]
IOUS = list(np.linspace(0.5, 0.95, 10))


def generate(n_images, seed=0, with_masks=False):
    rng = random.Random(seed)
    images = [{"id": i + 1, "width": 640, "height": 480} for i in range(n_images)]
    cats = [{"id": c + 1, "name": f"c{c}"} for c in range(80)]
    anns, dts = [], []
    for img in images:
        n_gt = min(40, int(rng.expovariate(1 / 7.3)))
        objs = []
        for _ in range(n_gt):
            w = rng.uniform(8, 300)
            h = rng.uniform(8, 300)
            x = rng.uniform(0, 640 - w)
            y = rng.uniform(0, 480 - h)
            cat = rng.randint(1, 80)
            a = {"id": len(anns) + 1, "image_id": img["id"], "category_id": cat, "bbox": [x, y, w, h],
                 "area": w * h, "iscrowd": int(rng.random() < 0.01)}
            if with_masks:
                a["segmentation"] = [[x, y, x + w, y, x + w * 0.8, y + h, x, y + h * 0.7]]
            anns.append(a)
            objs.append((x, y, w, h, cat))
        n_dt = 100 if objs else rng.randint(0, 100)
        for j in range(n_dt):
            if objs and j < 3 * len(objs):
                x, y, w, h, cat = objs[j % len(objs)]
                b = [x + rng.gauss(0, w * 0.1), y + rng.gauss(0, h * 0.1), w * rng.uniform(0.8, 1.2),
                     h * rng.uniform(0.8, 1.2)]
                if rng.random() < 0.2:
                    cat = rng.randint(1, 80)
            else:
                w = rng.uniform(8, 300)
                h = rng.uniform(8, 300)
                b = [rng.uniform(0, 640 - w), rng.uniform(0, 480 - h), w, h]
                cat = rng.randint(1, 80)
            d = {"image_id": img["id"], "category_id": cat, "bbox": b, "score": rng.random()}
            if with_masks:
                x, y, w, h = b
                d["segmentation"] = [[x, y, x + w, y, x + w, y + h * 0.9, x + w * 0.1, y + h]]
            dts.append(d)
    return {"images": images, "categories": cats, "annotations": anns}, dts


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

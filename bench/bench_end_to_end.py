"""End-to-end evaluation (parse, evaluate, accumulate, summarize) against
pycocotools and faster-coco-eval on the same files.

Generates a COCO-val2017-sized set (5000 images, about 36,000 ground truths,
100 detections per image: 500,000) for bbox and segm, writes it as JSON
files, and times each implementation from the JSON files to the printed
summary in a fresh process (so peak memory, ru_maxrss, is each one's own).
Ours runs on 1 and 8 threads, the best of --repeat fresh processes.

Each process imports NumPy and the implementation before its clock starts,
as a user's process has them loaded, and waits until the threads NumPy's
BLAS starts at import have gone idle. The load average is printed before
and after: the figures are only comparable on a quiet machine.

    .venv/bin/python -P bench/bench_end_to_end.py [--images N] [--kinds bbox,segm] [--threads 1,8]
        [--repeat N] [--refs pycocotools,faster-coco-eval]
"""
import argparse
import contextlib
import io
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def generate(n_images, seed=0, with_masks=False):
    rng = random.Random(seed)
    images = [{"id": i + 1, "width": 640, "height": 480, "file_name": f"{i + 1}.jpg"} for i in range(n_images)]
    cats = [{"id": c + 1, "name": f"c{c}", "supercategory": "x"} for c in range(80)]
    anns, dts = [], []
    for img in images:
        n_gt = min(40, int(rng.expovariate(1 / 7.3)))
        objs = []
        for _ in range(n_gt):
            w, h = rng.uniform(8, 300), rng.uniform(8, 300)
            x, y = rng.uniform(0, 640 - w), rng.uniform(0, 480 - h)
            cat = rng.randint(1, 80)
            a = {"id": len(anns) + 1, "image_id": img["id"], "category_id": cat,
                 "bbox": [round(v, 2) for v in (x, y, w, h)], "area": round(w * h * 0.85, 2),
                 "iscrowd": int(rng.random() < 0.01)}
            a["segmentation"] = [[round(v, 2) for v in (x, y, x + w, y, x + w * 0.8, y + h, x, y + h * 0.7)]]
            anns.append(a)
            objs.append((x, y, w, h, cat))
        for j in range(100):
            if objs and j < 3 * len(objs):
                x, y, w, h, cat = objs[j % len(objs)]
                b = [x + rng.gauss(0, w * 0.1), y + rng.gauss(0, h * 0.1), w * rng.uniform(0.8, 1.2),
                     h * rng.uniform(0.8, 1.2)]
                if rng.random() < 0.2:
                    cat = rng.randint(1, 80)
            else:
                w, h = rng.uniform(8, 300), rng.uniform(8, 300)
                b = [rng.uniform(0, 640 - w), rng.uniform(0, 480 - h), w, h]
                cat = rng.randint(1, 80)
            b = [round(v, 2) for v in b]
            d = {"image_id": img["id"], "category_id": cat, "bbox": b, "score": round(rng.random(), 4)}
            if with_masks:
                x, y, w, h = b
                d["segmentation"] = [[round(v, 2) for v in
                                      (x, y, x + w, y, x + w, y + h * 0.9, x + w * 0.1, y + h)]]
            dts.append(d)
    return {"images": images, "categories": cats, "annotations": anns, "info": {}, "licenses": []}, dts


def _to_rle_results(gt, dts):
    # Segm result files carry RLE masks; encode the polygons once, outside the timing.
    import pycocotools.mask as mu

    size = {im["id"]: (im["height"], im["width"]) for im in gt["images"]}
    for d in dts:
        h, w = size[d["image_id"]]
        rle = mu.merge(mu.frPyObjects(d["segmentation"], h, w))
        d["segmentation"] = {"counts": rle["counts"].decode("ascii"), "size": [h, w]}
    return dts


def _settle(limit=3.0):
    """Waits until this process uses no CPU of its own (BLAS threads idle)."""
    end = time.perf_counter() + limit
    last = time.process_time()
    while time.perf_counter() < end:
        time.sleep(0.05)
        now = time.process_time()
        if now - last < 0.002:
            return
        last = now


def worker(impl, kind, gt_path, dt_path, threads):
    import numpy  # noqa: F401

    if impl == "tolmark":
        import tolmark._core as core
    elif impl == "pycocotools":
        from pycocotools.coco import COCO
        from pycocotools.cocoeval import COCOeval as Eval
    else:
        from faster_coco_eval import COCO
        from faster_coco_eval import COCOeval_faster as Eval
    _settle()
    t0 = time.perf_counter()
    if impl == "tolmark":
        gt = Path(gt_path).read_bytes()
        dt = Path(dt_path).read_bytes()
        fn = core.evaluate_bbox_summary if kind == "bbox" else core.evaluate_segm_summary
        stats = fn(gt, dt, "strict", [1, 10, 100], True, num_threads=threads).stats
    else:
        with contextlib.redirect_stdout(io.StringIO()):
            cg = COCO(gt_path)
            cd = cg.loadRes(dt_path)
            ev = Eval(cg, cd, kind)
            ev.evaluate()
            ev.accumulate()
            ev.summarize()
        stats = [float(v) for v in ev.stats]
    secs = time.perf_counter() - t0
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"secs": secs, "peak_mb": peak_mb, "stats": stats}))


def run(impl, kind, gt_path, dt_path, threads=1, repeat=1):
    """The fastest of `repeat` fresh processes (peak memory: the largest)."""
    best = None
    for _ in range(max(1, repeat)):
        out = subprocess.run([sys.executable, "-P", __file__, "--worker", impl, kind, gt_path, dt_path,
                              str(threads)], capture_output=True, text=True)
        if out.returncode != 0:
            return None, out.stderr.strip().splitlines()[-1] if out.stderr else "failed"
        r = json.loads(out.stdout.strip().splitlines()[-1])
        if best is None:
            best = r
        else:
            peak = max(best["peak_mb"], r["peak_mb"])
            if r["secs"] < best["secs"]:
                best = r
            best["peak_mb"] = peak
    return best, None


def load():
    return "load average " + " ".join(f"{v:.2f}" for v in os.getloadavg())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=5000)
    ap.add_argument("--kinds", default="bbox,segm")
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--refs", default="pycocotools,faster-coco-eval")
    ap.add_argument("--worker", nargs=5)
    args = ap.parse_args()
    if args.worker:
        impl, kind, gt_path, dt_path, threads = args.worker
        worker(impl, kind, gt_path, dt_path, int(threads))
        return
    threads = [int(t) for t in args.threads.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        for kind in args.kinds.split(","):
            gt, dts = generate(args.images, with_masks=(kind == "segm"))
            if kind == "segm":
                dts = _to_rle_results(gt, dts)
            gt_path, dt_path = f"{tmp}/gt.json", f"{tmp}/{kind}.json"
            Path(gt_path).write_text(json.dumps(gt))
            Path(dt_path).write_text(json.dumps(dts))
            print(f"{kind}: {len(gt['images'])} images, {len(gt['annotations'])} ground truths, "
                  f"{len(dts)} detections")
            print(f"  ({load()})")
            ref = {}
            for impl in [i for i in args.refs.split(",") if i]:
                r, e = run(impl, kind, gt_path, dt_path)
                if r is None:
                    print(f"  {impl:18s} failed: {e}")
                    continue
                ref[impl] = r
                print(f"  {impl:18s} {r['secs']:8.2f} s   peak {r['peak_mb']:7.0f} MB")
            ours = {}
            for t in threads:
                r, e = run("tolmark", kind, gt_path, dt_path, t, args.repeat)
                if r is None:
                    print(f"  tolmark {t} thread(s) failed: {e}")
                    continue
                ours[t] = r
                ratios = "   ".join(f"{ref[i]['secs'] / r['secs']:6.1f}x {i}" for i in ref)
                print(f"  tolmark {t:2d} thread(s) {r['secs']:6.2f} s   peak {r['peak_mb']:7.0f} MB   {ratios}")
                if "pycocotools" in ref:
                    same = r["stats"] == ref["pycocotools"]["stats"]
                    print(f"    stats equal to pycocotools: {same}")
            if 1 in ours:
                for t, r in ours.items():
                    if t != 1:
                        print(f"  {t} threads vs 1: {ours[1]['secs'] / r['secs']:.2f}x")
            print(f"  ({load()})")


if __name__ == "__main__":
    main()

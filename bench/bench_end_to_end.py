"""End-to-end evaluation (parse, evaluate, accumulate, summarize) against
pycocotools and faster-coco-eval on the same files.

Generates a COCO-val2017-sized set (5000 images, about 36,000 ground truths,
100 detections per image: 500,000) for bbox and segm, writes it as JSON
files, and times each implementation from the JSON files to the printed
summary in a fresh process (so peak memory, VmHWM, is each one's own).
Ours runs on 1 and 8 threads, the best of --repeat fresh processes. Like
the others ours is timed from the file names (reading the two files into
bytes is inside its clock); its time from the bytes already in memory,
parse to summary, is printed beside it, and the thread ratio for both.

Each process imports NumPy and the implementation before its clock starts,
as a user's process has them loaded, and waits until the threads NumPy's
BLAS starts at import have gone idle. The load average is printed before
and after: the figures are only comparable on a quiet machine.

    .venv/bin/python -P bench/bench_end_to_end.py [--images N] [--kinds bbox,segm] [--threads 1,8]
        [--repeat N] [--refs pycocotools,faster-coco-eval] [--float32]

--float32 writes the detections' boxes and scores as float32 values widened
to doubles ("258.1499938964844"), as detectors print them.
"""
import argparse
import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402

from cocogen import generate, to_rle_results  # noqa: E402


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
    in_memory = None
    if impl == "tolmark":
        gt = Path(gt_path).read_bytes()
        dt = Path(dt_path).read_bytes()
        t1 = time.perf_counter()
        fn = core.evaluate_bbox_summary if kind == "bbox" else core.evaluate_segm_summary
        stats = fn(gt, dt, "strict", [1, 10, 100], True, num_threads=threads).stats
        in_memory = time.perf_counter() - t1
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
    # VmHWM is this image's own; ru_maxrss would carry the parent's resident size across exec.
    with open("/proc/self/status") as f:
        peak_mb = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) / 1024.0
    print(json.dumps({"secs": secs, "in_memory": in_memory, "peak_mb": peak_mb, "stats": stats}))


def run(impl, kind, gt_path, dt_path, threads=1, repeat=1):
    """The fastest of `repeat` fresh processes, for each figure on its own (peak memory: the largest)."""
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
            in_memory = best["in_memory"]
            if r["in_memory"] is not None:
                in_memory = min(in_memory, r["in_memory"])
            if r["secs"] < best["secs"]:
                best = r
            best["peak_mb"] = peak
            best["in_memory"] = in_memory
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
    ap.add_argument("--float32", action="store_true",
                    help="detection boxes and scores as float32 values widened, as detectors print them")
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
                dts = to_rle_results(gt, dts)
            if args.float32:
                for d in dts:
                    d["bbox"] = [float(v) for v in np.asarray(d["bbox"], dtype=np.float32)]
                    d["score"] = float(np.float32(d["score"]))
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
                print(f"    from bytes in memory (files already read): {r['in_memory']:6.3f} s")
                if "pycocotools" in ref:
                    same = r["stats"] == ref["pycocotools"]["stats"]
                    print(f"    stats equal to pycocotools: {same}")
            if 1 in ours:
                for t, r in ours.items():
                    if t != 1:
                        print(f"  {t} threads vs 1: {ours[1]['secs'] / r['secs']:.2f}x from the files, "
                              f"{ours[1]['in_memory'] / r['in_memory']:.2f}x from bytes in memory")
            print(f"  ({load()})")


if __name__ == "__main__":
    main()

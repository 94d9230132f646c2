"""The analysis functions against their yardsticks.

1. Optimal LRP (bbox) end to end, from the JSON bytes to the report, on the
   COCO-val2017-sized generated set (5000 images, 500,000 detections),
   against `evaluate_bbox_summary` on the same bytes with 1 and 8 threads.
   LRP runs on the calling thread (it takes no thread count) and evaluates
   at one IoU threshold; the goal is at most 1.5x the summary's time.
2. The error decomposition (bbox) on a 1,000-image generated set against
   tidecv on one thread, both from the JSON files already written; the goal
   is at least 50x faster. tidecv reports at IoU 0.5 and we at the ten COCO
   thresholds, so only the times are compared.

Each figure is the best of --repeat runs in this process; the load average
is printed before and after, since the figures are only comparable on a
quiet machine.

    .venv/bin/python -P bench/bench_analysis.py [--images N] [--tide-images N] [--repeat N] [--no-tidecv]
"""
import argparse
import contextlib
import io
import json
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from cocogen import generate  # noqa: E402


def best_of(repeat, fn):
    best = None
    for _ in range(max(1, repeat)):
        t0 = time.perf_counter()
        out = fn()
        secs = time.perf_counter() - t0
        best = secs if best is None else min(best, secs)
    return best, out


def load():
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def bench_lrp(core, n_images, repeat):
    gt, dts = generate(n_images)
    g, d = json.dumps(gt).encode(), json.dumps(dts).encode()
    grid = core.lrp_default_tau_grid()
    lrp_secs, rep = best_of(repeat, lambda: core.optimal_lrp_bbox(g, d, "strict", 0.5, grid, 100, True))
    print(f"optimal_lrp_bbox  {n_images} images, {len(dts)} detections: {lrp_secs * 1e3:.0f} ms "
          f"(oLRP {rep['olrp']:.4f})")
    for threads in (1, 8):
        secs, _ = best_of(repeat, lambda: core.evaluate_bbox_summary(g, d, "strict", [1, 10, 100], True,
                                                                     num_threads=threads))
        print(f"  evaluate_bbox_summary, {threads} thread(s): {secs * 1e3:.0f} ms; "
              f"LRP / summary = {lrp_secs / secs:.2f}x")


def bench_tide(core, n_images, repeat, with_tidecv):
    gt, dts = generate(n_images, seed=1)
    for i, x in enumerate(dts):
        x["id"] = i + 1
    with tempfile.TemporaryDirectory() as tmp:
        gp, dp = Path(tmp) / "gt.json", Path(tmp) / "dt.json"
        gp.write_text(json.dumps(gt))
        dp.write_text(json.dumps(dts))

        def ours():
            return core.error_decomposition_bbox(gp.read_bytes(), dp.read_bytes(), "strict", 0.5, 0.1, 100, True)

        secs, out = best_of(repeat, ours)
        print(f"error_decomposition_bbox  {n_images} images, {len(dts)} detections: {secs * 1e3:.0f} ms "
              f"(baseline mAP {out['baseline_map']:.4f})")
        if not with_tidecv:
            return
        from tidecv import TIDE, datasets

        def theirs():
            with contextlib.redirect_stdout(io.StringIO()):
                tide = TIDE()
                tide.evaluate(datasets.COCO(str(gp)), datasets.COCOResult(str(dp)), mode=TIDE.BOX, name="b")
                return tide.get_all_errors()

        t_secs, _ = best_of(1, theirs)
        print(f"  tidecv: {t_secs * 1e3:.0f} ms; tidecv / ours = {t_secs / secs:.1f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=5000)
    ap.add_argument("--tide-images", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-tidecv", action="store_true")
    a = ap.parse_args()
    import tolmark._core as core

    print(f"load average before: {load()}")
    bench_lrp(core, a.images, a.repeat)
    bench_tide(core, a.tide_images, a.repeat, not a.no_tidecv)
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()

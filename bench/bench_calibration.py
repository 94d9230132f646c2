"""Score calibration (`EvalCells.calibrate`) over the 500,000 detections of the
COCO-val-sized set, quantile and equal-width bins, against the NumPy way on
the same kept detections: `np.quantile` at j / n_bins (NumPy's default,
linear) or `np.linspace` for the edges, `np.searchsorted` for the bins and
`np.bincount` for their sums. The kept detections (score, matched at IoU 0.5)
come from the per-detection table in gather order; ECE, MCE and the counts are
checked against NumPy's before a figure is printed. `--per-class` adds the
per-class rows to the call (NumPy's side still computes the pooled ones). The whole user call is in
the clock (the Arrow batches it returns included); the grid is built once.

With `--compare SITE` the same child runs also with `SITE` first on the path
(a folder holding another build's `tolmark` package, e.g. one installed with
`pip install --target SITE`), the two in alternation `--pairs` times, and the
median of the per-pair time ratios is printed, with a check that both builds
return the same edges, counts and errors bit for bit; pin the run to one
processor for that (`taskset -c N`).

    .venv/bin/python -P bench/bench_calibration.py [--images 5000] [--repeat 15] [--bins 10] [--per-class]
        [--compare SITE --pairs 8]
"""

import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

BINNINGS = ("quantile", "equal_width")


def numpy_way(np, s, tp, n_bins, binning):
    if binning == "quantile":
        edges = np.quantile(s, np.arange(n_bins + 1) / n_bins)
    else:
        edges = np.linspace(s.min(), 1.0, n_bins + 1)
    edges = edges[np.concatenate(([True], edges[1:] != edges[:-1]))]
    nb = len(edges) - 1
    inside = (s >= edges[0]) & (s <= edges[-1])
    b = np.minimum(np.searchsorted(edges, s[inside], side="right") - 1, nb - 1)
    n = np.bincount(b, minlength=nb)
    mean = np.bincount(b, weights=s[inside], minlength=nb)
    acc = np.bincount(b, weights=tp[inside], minlength=nb)
    full = n > 0
    gap = np.abs(acc[full] / n[full] - mean[full] / n[full])
    return float((gap * n[full]).sum() / n.sum()), float(gap.max()), int(n.sum())


def child(images, repeat, n_bins, per_class):
    import numpy as np
    import pyarrow as pa

    import tolmark._core as core
    from cocogen import generate

    gt, dets = generate(images, seed=4)
    grid = core.evaluate_bbox_grid(json.dumps(gt).encode(), json.dumps(dets).encode(), "corrected", 100, True,
                                   retain_iou=True)
    cells = core.cells_from_grid(grid)
    table = pa.record_batch(core.per_detection_to_arrow_pycapsule(grid, False)).to_pydict()
    status = np.asarray(table["match_status_at_50"])
    kept = status != "ignored"
    s = np.asarray(table["score"], dtype=np.float64)[kept]
    tp = (status[kept] == "tp").astype(np.float64)
    out = {"n": int(s.size)}
    for binning in BINNINGS:
        call = lambda: cells.calibrate(0, n_bins, binning, 0.0, "wilson", per_class, "macro")
        r = call()
        times = []
        for _ in range(repeat):
            t0 = time.perf_counter()
            call()
            times.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        want = numpy_way(np, s, tp, n_bins, binning)
        t_np = time.perf_counter() - t0
        ece, mce, n_det = r[0], r[1], r[2]
        assert n_det == want[2] and abs(ece - want[0]) < 1e-12 and abs(mce - want[1]) < 1e-12, (r[:4], want)
        bins = pa.record_batch(r[4]).to_pydict()
        bits = [struct.pack("<d", v).hex() for v in bins["score_lo"] + bins["score_hi"]]
        out[binning] = {"time": statistics.median(times), "numpy": t_np, "ece": ece.hex(), "mce": mce.hex(),
                        "count": bins["count"], "edges": bits}
    print(json.dumps(out))


def run_child(a, site=None):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    args = ["--child", "--images", str(a.images), "--repeat", str(a.repeat), "--bins", str(a.bins)]
    if a.per_class:
        args.append("--per-class")
    out = subprocess.run([sys.executable, "-P", __file__] + args, capture_output=True, text=True, env=env,
                         check=False)
    if out.returncode != 0:
        sys.exit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=5000)
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--bins", type=int, default=10)
    ap.add_argument("--compare", default=None)
    ap.add_argument("--pairs", type=int, default=8)
    ap.add_argument("--per-class", action="store_true")
    ap.add_argument("--child", action="store_true")
    a = ap.parse_args()
    if a.child:
        child(a.images, a.repeat, a.bins, a.per_class)
        return
    if not a.compare:
        r = run_child(a)
        print(f"{r['n']} kept detections, {a.bins} bins, load={os.getloadavg()[0]:.1f}")
        for binning in BINNINGS:
            x = r[binning]
            print(f"{binning}: {x['time'] * 1e3:.2f} ms against NumPy's {x['numpy'] * 1e3:.2f} ms: "
                  f"{x['numpy'] / x['time']:.2f}x")
        return
    ours, theirs = [], []
    for _ in range(a.pairs):
        theirs.append(run_child(a, a.compare))
        ours.append(run_child(a))
    print(f"{ours[0]['n']} kept detections, {a.bins} bins, {a.pairs} pairs, load={os.getloadavg()[0]:.1f}")
    for binning in BINNINGS:
        o = [r[binning] for r in ours]
        t = [r[binning] for r in theirs]
        for key in ("ece", "mce", "count", "edges"):
            assert all(x[key] == o[0][key] for x in o + t), (binning, key)
        ratio = statistics.median(x["time"] / y["time"] for x, y in zip(o, t))
        faster = sum(x["time"] < y["time"] for x, y in zip(o, t))
        print(f"{binning}: {statistics.median(x['time'] for x in o) * 1e3:.2f} ms against "
              f"{statistics.median(y['time'] for y in t) * 1e3:.2f} ms: {ratio:.3f}x the time (faster in {faster} "
              f"of {a.pairs}), results bit-identical")


if __name__ == "__main__":
    main()

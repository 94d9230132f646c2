"""Semantic confusion counting against NumPy, Cityscapes-like, from arrays
and from PNG files.

  .venv/bin/python -P bench/bench_semantic.py [--images 200] [--threads 1,4] [--repeat 5]

200 pairs of 512 x 1024 maps with 19 classes and ignore label 255: a blocky
ground truth with 1% of its pixels ignored, and a prediction that moves the
region boundaries a few pixels and changes 2% of the pixels at random.

Every row goes through the public `evaluate_semantic_from_arrays` (or
`evaluate_semantic_from_pngs`), from the caller's dicts to the summary,
inside the clock; its confusion matrix must equal NumPy's. The baselines:
`np.bincount(n * gt[valid] + pred[valid])` per pair (gt widened to int64
first); with `label_remap`, a NumPy lookup table applied to the prediction
first; from PNG files, `cv2.imread` of both files then the bincount. The
rows: uint8 maps; uint16, uint32, uint8 ground truth with uint32
predictions; uint8 ground truth with int64 predictions (an argmax), as
NumPy arrays and as torch tensors; uint8 with a remap of the predicted ids;
8-bit PNG files
(written by OpenCV). Times are medians of --repeat runs after untimed runs
for a quarter of a second (a process's first call starts its threads and
faults in fresh blocks; processors that were idle take a few calls to reach
their speed); peak is the most resident memory a run added to the process,
the untimed runs included. The run-start density (runs of equal pixels a
pixel, on the prediction) is printed: the counting kernel reads a run at a
time.
"""

import argparse
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from tolmark import _core as core  # noqa: E402
from peak import median_of  # noqa: E402

N_CLASSES = 19
IGNORE = 255
H, W = 512, 1024
REMAP = {k: (k * 7 + 3) % N_CLASSES for k in range(N_CLASSES)}


def make_pair(rng):
    coarse = rng.integers(0, N_CLASSES, size=(H // 32, W // 32), dtype=np.uint8)
    gt = np.repeat(np.repeat(coarse, 32, axis=0), 32, axis=1)
    gt[rng.random((H, W)) < 0.01] = IGNORE
    dt = np.roll(gt, shift=(int(rng.integers(-3, 4)), int(rng.integers(-3, 4))), axis=(0, 1))
    dt[dt == IGNORE] = 0
    noise = rng.random((H, W)) < 0.02
    dt[noise] = rng.integers(0, N_CLASSES, int(noise.sum()), dtype=np.uint8)
    return np.ascontiguousarray(gt), np.ascontiguousarray(dt)


def numpy_counts(pairs, lut=None):
    n = N_CLASSES
    total = np.zeros(n * n, dtype=np.int64)
    for gt, dt in pairs:
        if lut is not None:
            dt = lut[dt]
        valid = gt != IGNORE
        total += np.bincount(n * gt[valid].astype(np.int64) + dt[valid], minlength=n * n)[: n * n]
    return total.reshape(n, n)


def numpy_png_counts(cv2, paths):
    n = N_CLASSES
    total = np.zeros(n * n, dtype=np.int64)
    for gp, dp in paths:
        gt = cv2.imread(gp, cv2.IMREAD_UNCHANGED)
        dt = cv2.imread(dp, cv2.IMREAD_UNCHANGED)
        valid = gt != IGNORE
        total += np.bincount(n * gt[valid].astype(np.int64) + dt[valid], minlength=n * n)[: n * n]
    return total.reshape(n, n)


def matrix(summary):
    return summary.confusion_matrix.counts().astype(np.int64)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=200)
    ap.add_argument("--threads", default="1,4")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--no-png", action="store_true")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    pairs = [make_pair(rng) for _ in range(args.images)]
    threads = [int(t) for t in args.threads.split(",")]
    starts = np.mean([np.count_nonzero(d.ravel()[1:] != d.ravel()[:-1]) / d.size for _, d in pairs])
    print(f"load average {os.getloadavg()[0]:.1f}; {args.images} pairs of {H}x{W}, {N_CLASSES} classes, "
          f"ignore {IGNORE}; {starts:.3f} run starts a prediction pixel; times are medians of {args.repeat} runs after a warm-up")
    print(f"{'path':44s} {'ms':>9s} {'x numpy':>8s} {'x 1 thr':>8s} {'peak MB':>8s}")

    def row(label, secs, base, one, peak):
        ratio = f"{base / secs:8.2f}" if base else " " * 8
        scale = f"{one / secs:8.2f}" if one else " " * 8
        print(f"{label:44s} {secs * 1e3:9.1f} {ratio} {scale} {peak / 1e6:8.1f}")

    def figure(title, numpy_fn, run):
        t_np, want, peak = median_of(numpy_fn, max(1, args.repeat // 2))
        row(f"{title}: numpy", t_np, None, None, peak)
        one = None
        for t in threads:
            secs, got, peak = median_of(lambda: run(t), args.repeat)
            assert np.array_equal(matrix(got), want), f"{title}: counts differ from numpy"
            one = one or secs
            row(f"  tolmark, {t} thread{'s' if t > 1 else ''}", secs, t_np, one if t > 1 else None, peak)

    def arrays(gts, dts, remap=None):
        return lambda t: core.evaluate_semantic_from_arrays(gts, dts, N_CLASSES, "strict", ignore_label=IGNORE,
                                                            label_remap=remap, num_threads=t)

    u8_g = {i: g for i, (g, _) in enumerate(pairs)}
    u8_d = {i: d for i, (_, d) in enumerate(pairs)}
    figure("uint8", lambda: numpy_counts(pairs), arrays(u8_g, u8_d))
    for name, gt_type, dt_type in (("uint16", np.uint16, np.uint16), ("uint32", np.uint32, np.uint32),
                                   ("uint8 gt, uint32 dt", np.uint8, np.uint32)):
        wide = [(g.astype(gt_type), d.astype(dt_type)) for g, d in pairs]
        figure(name, lambda: numpy_counts(wide),
               arrays({i: g for i, (g, _) in enumerate(wide)}, {i: d for i, (_, d) in enumerate(wide)}))
        del wide
    # Predictions as `logits.argmax(1)` gives them: int64, read with the
    # check that each value is a class id.
    argmax = [(g, d.astype(np.int64)) for g, d in pairs]
    figure("uint8 gt, int64 dt (argmax)", lambda: numpy_counts(argmax),
           arrays(u8_g, {i: d for i, (_, d) in enumerate(argmax)}))
    try:
        import torch
    except ImportError:
        torch = None
    if torch is not None:
        tensors = {i: torch.from_numpy(d) for i, (_, d) in enumerate(argmax)}
        figure("uint8 gt, int64 torch dt (DLPack)", lambda: numpy_counts(argmax), arrays(u8_g, tensors))
        del tensors
    del argmax
    lut = np.array([REMAP[k] for k in range(N_CLASSES)] + [0] * (256 - N_CLASSES), np.uint8)
    figure("uint8, label_remap", lambda: numpy_counts(pairs, lut), arrays(u8_g, u8_d, REMAP))

    if not args.no_png:
        import cv2

        with tempfile.TemporaryDirectory() as d:
            paths = []
            for i, (g, p) in enumerate(pairs):
                gp, dp = os.path.join(d, f"gt_{i}.png"), os.path.join(d, f"dt_{i}.png")
                cv2.imwrite(gp, g)
                cv2.imwrite(dp, p)
                paths.append((gp, dp))
            mb = sum(os.path.getsize(a) + os.path.getsize(b) for a, b in paths) / 1e6
            gts = {i: gp for i, (gp, _) in enumerate(paths)}
            dts = {i: dp for i, (_, dp) in enumerate(paths)}
            figure(f"8-bit PNG files ({mb:.1f} MB)", lambda: numpy_png_counts(cv2, paths),
                   lambda t: core.evaluate_semantic_from_pngs(gts, dts, N_CLASSES, "strict", ignore_label=IGNORE,
                                                              num_threads=t))
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

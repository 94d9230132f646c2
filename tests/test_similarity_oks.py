"""OKS against pycocotools' COCOeval.computeOks on generated keypoint data.

pycocotools takes NumPy's exp, which with AVX-512 can differ from the C
library's in the last bit; the exact comparison runs in a subprocess with
NumPy's AVX-512 dispatch disabled; the in-process one allows a few ulps
(1 ulp per exp term, compounded by the sum and the division).
"""

import contextlib
import io
import json
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("pycocotools")

HERE = Path(__file__).resolve().parent


def _dataset(seed, k=17, n_images=40):
    rng = np.random.default_rng(seed)
    images, anns, dets = [], [], []
    ann_id = 1
    for img in range(1, n_images + 1):
        images.append({"id": img, "width": 640, "height": 480})
        for _ in range(int(rng.integers(0, 6))):
            x, y = rng.uniform(0, 500, 2)
            w, h = rng.uniform(1, 140, 2)
            vis = rng.choice([0, 0, 1, 2], k) if rng.random() < 0.8 else np.zeros(k, int)
            kx = rng.integers(int(x), int(x + w) + 1, k)
            ky = rng.integers(int(y), int(y + h) + 1, k)
            kps = np.stack([kx, ky, vis], 1).reshape(-1)
            anns.append({
                "id": ann_id, "image_id": img, "category_id": 1,
                "keypoints": [int(v) for v in kps], "num_keypoints": int((vis > 0).sum()),
                "bbox": [float(x), float(y), float(w), float(h)],
                "area": float(w * h * rng.uniform(0.3, 1.0)) if rng.random() < 0.95 else 0.0,
                "iscrowd": int(rng.random() < 0.1),
            })
            ann_id += 1
        n_dt = int(rng.integers(0, 12))
        scores = rng.permutation(n_dt) / max(n_dt, 1) + 0.01
        for j in range(n_dt):
            cx, cy = rng.uniform(0, 600, 2)
            spread = rng.uniform(2, 150)
            kx = cx + rng.normal(0, spread, k)
            ky = cy + rng.normal(0, spread, k)
            if rng.random() < 0.3:
                kx, ky = np.round(kx), np.round(ky)
            kps = np.stack([kx, ky, np.ones(k)], 1).reshape(-1)
            dets.append({"image_id": img, "category_id": 1, "keypoints": [float(v) for v in kps],
                         "score": float(scores[j])})
    cats = [{"id": 1, "name": "person", "keypoints": [f"k{i}" for i in range(k)], "skeleton": []}]
    return {"images": images, "annotations": anns, "categories": cats}, dets


def _reference_ious(gt_dict, dets, sigmas):
    from pycocotools.coco import COCO
    from pycocotools.cocoeval import COCOeval

    with contextlib.redirect_stdout(io.StringIO()):
        gt = COCO()
        gt.dataset = gt_dict
        gt.createIndex()
        dt = gt.loadRes(dets)
        ev = COCOeval(gt, dt, "keypoints")
        if sigmas is not None:
            ev.params.kpt_oks_sigmas = np.asarray(sigmas)
        ev.evaluate()
    return ev


def compare(hooks, seed, k, sigmas, ulps):
    """Returns the number of compared values; asserts agreement within `ulps`."""
    gt_dict, dets = _dataset(seed, k)
    ev = _reference_ious(gt_dict, dets, sigmas)
    table = {} if sigmas is None else {1: [float(s) for s in sigmas]}
    compared = 0
    for (img, cat), want in ev.ious.items():
        gts = ev._gts[img, cat]
        dts = ev._dts[img, cat]
        if len(gts) == 0 or len(dts) == 0:
            continue
        order = np.argsort([-d["score"] for d in dts], kind="mergesort")
        dts = [dts[i] for i in order]
        g_rows = [(a["keypoints"], a["category_id"], a["bbox"], a["area"]) for a in gts]
        d_rows = [(d["keypoints"], d["category_id"]) for d in dts]
        got = np.frombuffer(hooks.oks(table, g_rows, d_rows), dtype=np.float64).reshape(len(gts), len(dts))
        want = np.asarray(want).T  # pycocotools: D x G
        assert got.shape == want.shape
        if ulps == 0:
            assert got.tobytes() == np.ascontiguousarray(want).tobytes(), (img, np.abs(got - want).max())
        else:
            tol = ulps * np.spacing(np.maximum(np.abs(want), np.finfo(np.float64).tiny))
            assert np.all(np.abs(got - want) <= tol), img
        compared += got.size
    return compared


def _avx512_off_env():
    from numpy._core._multiarray_umath import __cpu_dispatch__

    off = [f for f in __cpu_dispatch__ if "AVX512" in f or f == "X86_V4"]
    env = dict(os.environ)
    env["NPY_DISABLE_CPU_FEATURES"] = " ".join(off)
    return env


@pytest.mark.parametrize("seed", [0, 1])
def test_oks_within_ulps_in_process(hooks, seed):
    assert compare(hooks, seed, 17, None, 4) > 200


def test_oks_equal_to_pycocotools_with_avx512_off(hooks):
    code = (
        "import sys; sys.path[:0] = [{tests!r}, {hooks!r}]\n"
        "import _testhooks, test_similarity_oks as t\n"
        "n = t.compare(_testhooks, 0, 17, None, 0) + t.compare(_testhooks, 1, 17, None, 0)\n"
        "n += t.compare(_testhooks, 2, 5, [0.05, 0.07, 0.1, 0.031, 0.09], 0)\n"
        "assert n > 500, n\n"
    ).format(tests=str(HERE), hooks=str(Path(hooks.__file__).parent))
    res = subprocess.run([sys.executable, "-c", code], env=_avx512_off_env(), capture_output=True, text=True)
    assert res.returncode == 0, res.stderr[-3000:]


def test_oks_custom_sigmas(hooks):
    assert compare(hooks, 3, 5, [0.05, 0.07, 0.1, 0.031, 0.09], 4) > 100


def test_oks_error_reaches_python(hooks):
    with pytest.raises(ValueError, match=r"^dimension mismatch: OKS gt\[0\] \(cat 1\): keypoints len 6 != 3 \* sigmas len 17$"):
        hooks.oks({}, [([1, 2, 3, 4, 5, 6], 1, [0, 0, 1, 1], 1.0)], [([0.0] * 51, 1)])


def _libm_oks(gt, dt, sigmas):
    """The module's OKS in Python: each term by `math.exp` (the C library's
    exp), the terms summed by NumPy's pairwise sum."""
    var = (np.asarray(sigmas) * 2) ** 2
    g = np.asarray(gt["keypoints"], np.float64)
    d = np.asarray(dt["keypoints"], np.float64)
    visible = g[2::3] > 0
    if visible.any():
        dx, dy = d[0::3] - g[0::3], d[1::3] - g[1::3]
    else:
        bx, by, bw, bh = gt["bbox"]
        x0, x1, y0, y1 = bx - bw, (bw + bw) + bx, by - bh, (bh + bh) + by
        dx = np.maximum(x0 - d[0::3], 0) + np.maximum(d[0::3] - x1, 0)
        dy = np.maximum(y0 - d[1::3], 0) + np.maximum(d[1::3] - y1, 0)
    q = (dy * dy + dx * dx) / var / (gt["area"] + np.spacing(1))
    if visible.any():
        q = q[visible]
    return np.sum(np.array([math.exp(v * -0.5) for v in q])) / q.shape[0]


@pytest.mark.parametrize("seed", [0, 1])
def test_grid_ious_take_the_c_library_exp(seed):
    """`ious()` of a keypoints grid is the OKS with the C library's exp, bit for
    bit; pycocotools' (NumPy's exp, its own vector routine under AVX-512)
    lies within a few ulps of it, and the statistics are the same."""
    import tolmark._core as core

    gt_dict, dets = _dataset(seed)
    ev = _reference_ious(gt_dict, [dict(d) for d in dets], None)
    sigmas = ev.params.kpt_oks_sigmas
    g = core.evaluate_keypoints_grid(json.dumps(gt_dict).encode(), dets, "strict", 20, True, {}, retain_iou=True)
    got = g.ious()
    compared = 0
    for key, want in ev.ious.items():
        if len(want) == 0:
            continue
        gts = ev._gts[key]
        dts = sorted(ev._dts[key], key=lambda d: -d["score"])[:20]
        mine = np.array([[_libm_oks(a, d, sigmas) for a in gts] for d in dts])
        assert got[key].tobytes() == mine.tobytes(), key
        tol = 4 * np.spacing(np.maximum(np.abs(want), np.finfo(np.float64).tiny))
        assert np.all(np.abs(got[key] - want) <= tol), key
        compared += mine.size
    assert compared > 200
    assert set(got) == {k for k, v in ev.ious.items() if len(v)}
    ev.accumulate()
    with contextlib.redirect_stdout(io.StringIO()):
        ev.summarize()
    assert g.accumulate([20]).summarize(plan="keypoints").stats == list(ev.stats)

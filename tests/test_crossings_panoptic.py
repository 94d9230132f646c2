"""Panoptic quality on drawn crossings of label-map form, option and route,
against a NumPy reference written here from the published rules (Kirillov
et al., "Panoptic Segmentation", and the COCO panoptic API): a ground-truth
segment matches the first same-category prediction, in ascending ids, whose
IoU passes the threshold, ground-truth void leaving the union; crowd
segments never match and are never false negatives; a prediction lying more
than half on void or on its category's crowd pixels (the last crowd listed
in segments_info in strict parity, as pq_compute's dict keeps it; all of
them in corrected) is no false positive; boundary matching takes min(mask
IoU, Boundary IoU) over bands of `dilation_ratio` of the diagonal. Ground
truth that disagrees with its segments_info (an undeclared id on a pixel, a
declared segment without pixels, a declared id 0 among them, a declared
area above the pixel count) is refused in corrected parity, naming the image
and the id, and read in strict parity as pq_compute reads it (a declared id
0 makes the void pixels that segment, which can match) with one warning a
call.

Each case draws images (segment counts across the byte and 2-byte codes and
past them, ids across the dense and hashed lookups, undeclared ground-truth
ids, declared segments without pixels, crowd regions, empty images), a form
per map (8- to 64-bit NumPy dtypes, signed and unsigned, C, Fortran,
negative-stride, unaligned and read-only layouts, torch tensors, RGB PNG
bytes), options (parity, things/stuff split, threshold, filter, groups,
stuff/thing override, boundary, 1 or 4 threads) and runs every panoptic
route. `TOLMARK_CROSSINGS_SEED` and `TOLMARK_CROSSINGS_CASES` draw other
cases; a failure prints the case whole."""

import json
import math
import os
import warnings
from dataclasses import dataclass, field

import numpy as np
import pytest

import tolmark._core as core

pa = pytest.importorskip("pyarrow")
torch = pytest.importorskip("torch")
cv2 = pytest.importorskip("cv2")

SEED = int(os.environ.get("TOLMARK_CROSSINGS_SEED", "6060"))
N_CASES = int(os.environ.get("TOLMARK_CROSSINGS_CASES", "240"))
TOL = dict(rtol=1e-12, atol=1e-12)


# ---------------------------------------------------------------------------
# Drawn cases


@dataclass
class Img:
    image_id: int
    gt: np.ndarray  # uint64 ids, canonical
    gt_segs: dict  # id -> (category, iscrowd, declared area)
    dt: np.ndarray
    dt_segs: dict  # id -> category
    gt_form: str = "c-uint32"
    dt_form: str = "c-uint32"
    dt_junk_area: dict = field(default_factory=dict)  # declared dt areas, recounted by the module
    counts: dict = field(default_factory=dict)  # the reference's, by options


@dataclass
class Case:
    index: int
    images: list
    categories: dict  # id -> isthing
    parity: str
    split: bool
    threads: int
    boundary: bool
    ratio: float
    threshold: object
    category_filter: object
    groups: object
    partition: object
    ranks: list  # rank of each image (by position)
    rank_ids: list
    folds: dict  # image id -> fold
    retain: bool
    queue: int
    extra_dt: list  # prediction images without ground truth
    subset: object  # image ids of the subset route, or None

    def describe(self):
        np.set_printoptions(threshold=1 << 30, linewidth=200)
        lines = [f"case {self.index} of seed {SEED}: parity={self.parity} split={self.split} threads={self.threads} "
                 f"boundary={self.boundary} ratio={self.ratio} threshold={self.threshold} "
                 f"filter={self.category_filter} groups={self.groups} partition={self.partition} "
                 f"ranks={self.ranks} rank_ids={self.rank_ids} folds={self.folds} retain={self.retain} "
                 f"queue={self.queue} subset={self.subset}",
                 f"categories={self.categories}"]
        for im in self.images:
            lines.append(f"image {im.image_id} shape={im.gt.shape} gt_form={im.gt_form} dt_form={im.dt_form}")
            lines.append(f"  gt_segs={im.gt_segs}")
            lines.append(f"  dt_segs={im.dt_segs}")
            if im.gt.size <= 4096:
                lines.append("  gt=\n" + repr(im.gt))
                lines.append("  dt=\n" + repr(im.dt))
            else:
                lines.append("  (maps too large to print: draw them again from the seed and index)")
        return "\n".join(lines)


def distinct_ids(rng, n, space):
    """n distinct non-zero ids of an id space."""
    lo, hi = {"small": (1, 400), "mid": (60000, 70000), "dense-edge": (999_000, 1_001_000),
              "big": (1_000_001, 1 << 24), "huge": (1 << 24, (1 << 32) - 1)}[space]
    if 3 * n > hi - lo:
        hi = lo + 3 * n
    if n > (hi - lo) // 2:
        out = rng.permutation(np.arange(lo, hi, dtype=np.int64))[:n]
    else:
        out = set()
        while len(out) < n:
            out.update(int(v) for v in rng.integers(lo, hi, size=n - len(out)))
        out = np.array(sorted(out), np.int64)
    return [int(v) for v in rng.permutation(out)][:n]


def voronoi(rng, h, w, k):
    """Region index per pixel: the nearest of k distinct seed pixels."""
    if h * w == 0 or k == 0:
        return np.zeros((h, w), np.int64)
    k = min(k, h * w)
    flat = rng.choice(h * w, size=k, replace=False)
    sy, sx = flat // w, flat % w
    yy, xx = np.mgrid[0:h, 0:w]
    out = np.empty((h, w), np.int64)
    # In bands of rows to bound the (pixels, seeds) array.
    step = max(1, 200_000 // (w * k + 1))
    for y0 in range(0, h, step):
        dy = yy[y0:y0 + step, :, None] - sy[None, None, :]
        dx = xx[y0:y0 + step, :, None] - sx[None, None, :]
        out[y0:y0 + step] = np.argmin(dy * dy + dx * dx * 2, axis=2)
    return out


def draw_image(rng, image_id, categories, regime, foreign=False):
    cat_ids = list(categories)
    h, w = (int(rng.integers(1, 40)), int(rng.integers(1, 48)))
    if rng.random() < 0.03:
        h, w = (0, int(rng.integers(0, 5))) if rng.random() < 0.5 else (int(rng.integers(0, 5)), 0)
    gt_space, dt_space = rng.choice(["small", "small", "mid", "dense-edge", "big", "huge"], size=2)
    if regime == "wide-dt":  # more predicted segments than 2-byte codes hold
        h, w = 256, 257
    if regime in ("short", "short-gt", "short-dt"):
        h, w = int(rng.integers(24, 40)), int(rng.integers(24, 40))
    n_gt = int(rng.integers(0, 9))
    n_regions = int(rng.integers(1, 14))
    if regime in ("short", "short-gt"):
        n_gt = int(rng.integers(255, 330))
        n_regions = n_gt + 20
    if regime in ("short", "short-dt"):
        n_regions = max(n_regions, int(rng.integers(280, 360)))
    if regime == "wide-gt":
        n_gt = 65535 + int(rng.integers(0, 40))
    regions = voronoi(rng, h, w, n_regions)
    if regime == "plain" and regions.size and rng.random() < 0.08:
        regions = np.broadcast_to(regions[:1], regions.shape).copy()  # columns of one region each
    gt_ids = distinct_ids(rng, n_gt, gt_space)
    if n_gt and rng.random() < 0.04:
        gt_ids[0] = 0  # a declared id 0: the void pixels that segment in strict parity
    # Region -> ground-truth label: a declared id, void, or an id nobody declares.
    undeclared = [v for v in distinct_ids(rng, 3, gt_space) if v not in set(gt_ids)]
    k_reg = int(regions.max()) + 1 if regions.size else 0
    choices = rng.random(k_reg)
    region_gt = np.zeros(k_reg, np.int64)
    for r in range(k_reg):
        if n_gt and choices[r] < 0.8:
            region_gt[r] = gt_ids[r % n_gt] if regime in ("short", "short-gt") else gt_ids[int(rng.integers(0, n_gt))]
        elif undeclared and choices[r] < 0.87 and rng.random() < 0.5:
            region_gt[r] = undeclared[0]
    gt = region_gt[regions] if regions.size else np.zeros((h, w), np.int64)
    if gt.size and rng.random() < 0.3:  # speckle of void and undeclared ids
        m = rng.random(gt.shape) < 0.03
        gt[m] = rng.choice([0] + undeclared[:1], size=int(m.sum()))
    present, counts = np.unique(gt, return_counts=True)
    pix = dict(zip(present.tolist(), counts.tolist()))
    extra = np.where(rng.random(n_gt) < 0.7, 0, rng.integers(0, 40, size=n_gt)).tolist()
    cats = rng.choice(cat_ids, size=n_gt).tolist()
    crowd = (rng.random(n_gt) < 0.25).tolist()
    gt_segs = {s: (cats[k], crowd[k], (pix.get(s, 0) if s != 0 else 0) + extra[k]) for k, s in enumerate(gt_ids)}

    # The prediction: the regions again, moved, relabelled through a
    # ground-truth -> prediction id map, with spurious regions and speckle.
    if regime == "wide-dt":
        dt_ids = distinct_ids(rng, h * w, "big")
        dt = np.array(dt_ids, np.int64).reshape(h, w)
        dt[rng.random((h, w)) < 0.002] = 0
    else:
        moved = regions
        if regions.size and rng.random() < 0.5:
            shift = (int(rng.integers(-1, 2)), int(rng.integers(-1, 2))) if rng.random() < 0.7 else \
                (int(rng.integers(-3, 4)), int(rng.integers(-3, 4)))
            moved = np.roll(regions, shift, axis=(0, 1))
        n_dt_regions = k_reg
        pool = distinct_ids(rng, max(n_dt_regions + 4, 8), dt_space)
        region_dt = np.zeros(k_reg, np.int64)
        gt_to_dt = {}
        # Now and then a few predictions each cover several ground-truth
        # segments (crowd regions of one category among them).
        merge = 2 if rng.random() < 0.3 else len(pool)
        for r in range(k_reg):
            u = rng.random()
            g = int(region_gt[r])
            if u < 0.07:
                continue  # void
            if regime in ("short", "short-dt") or u > 0.9:
                region_dt[r] = pool[r % len(pool)]
            else:
                region_dt[r] = gt_to_dt.setdefault(g, pool[len(gt_to_dt) % merge])
        dt = region_dt[moved] if moved.size else np.zeros((h, w), np.int64)
        if dt.size and rng.random() < 0.3:
            m = rng.random(dt.shape) < 0.04
            dt[m] = rng.choice(pool[:3] + [0], size=int(m.sum()))
        if dt.size and rng.random() < 0.3:
            y, x = int(rng.integers(0, h)), int(rng.integers(0, w))
            dt[y:y + int(rng.integers(1, 12)), x:x + int(rng.integers(1, 12))] = pool[-1]
    dt_present = [int(v) for v in np.unique(dt) if v != 0]
    # Prediction categories: mostly that of the ground truth under most of
    # the segment's pixels.
    major = {}
    if dt.size:
        k = np.uint64(len(present))
        combo = dt.ravel().astype(np.uint64) * k + np.searchsorted(present, gt.ravel()).astype(np.uint64)
        keys, cnt = np.unique(combo, return_counts=True)
        kd, kg = keys // k, keys % k
        order = np.lexsort((-cnt, kd))
        kd, kg = kd[order], kg[order]
        first = np.r_[True, kd[1:] != kd[:-1]]
        major = dict(zip(kd[first].tolist(), present[kg[first].astype(np.int64)].tolist()))
    u = rng.random(len(dt_present))
    other = rng.choice(cat_ids, size=len(dt_present))
    dt_segs = {}
    for j, d in enumerate(dt_present):
        g_id = major.get(d, 0)
        dt_segs[d] = gt_segs[g_id][0] if g_id in gt_segs and u[j] < 0.85 else int(other[j])
    if foreign and (dt_segs or gt_segs):
        # A segment of a category the categories do not list: refused.
        side = dt_segs if dt_segs and (not gt_segs or rng.random() < 0.5) else gt_segs
        s = list(side)[int(rng.integers(0, len(side)))]
        side[s] = 987654 if side is dt_segs else (987654,) + side[s][1:]
    junk = {d: int(rng.integers(0, 1000)) for d in dt_segs if rng.random() < 0.3}
    return Img(image_id, gt.astype(np.uint64), gt_segs, dt.astype(np.uint64), dt_segs, dt_junk_area=junk)


def make_agree(im):
    """Undeclared ids become void, segments without pixels (and a declared
    id 0) leave segments_info, declared areas become the pixel counts."""
    declared = np.array(sorted(im.gt_segs), np.uint64)
    im.gt[(im.gt != 0) & ~np.isin(im.gt, declared)] = 0
    present, counts = np.unique(im.gt[im.gt != 0], return_counts=True)
    pix = dict(zip(present.tolist(), counts.tolist()))
    im.gt_segs = {s: (c, cr, pix[s]) for s, (c, cr, _) in im.gt_segs.items() if pix.get(s, 0)}


INT_DTYPES = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.uint64, np.int64]
LAYOUTS = ["c", "c", "f", "neg", "strided", "unaligned", "readonly", "broadcast", "torch", "torch-t", "torch-strided"]


def draw_form(rng, m):
    top = int(m.max()) if m.size else 0
    fits = [d for d in INT_DTYPES if np.iinfo(d).max >= top]
    dtype = fits[int(rng.integers(0, len(fits)))]
    return f"{LAYOUTS[int(rng.integers(0, len(LAYOUTS)))]}-{np.dtype(dtype).name}"


def materialize(m, form):
    """The map in the drawn form: equal ids, another dtype, layout or type."""
    layout, name = form.split("-", 1) if not form.startswith("torch-") else form.rsplit("-", 1)
    dtype = np.dtype(name)
    a = m.astype(dtype)
    if layout == "c":
        return np.ascontiguousarray(a)
    if layout == "f":
        return np.asfortranarray(a)
    if layout == "neg":
        return np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
    if layout == "strided":
        big = np.zeros((2 * a.shape[0] + 1, 3 * a.shape[1] + 2), dtype)
        big[1::2, 2::3] = a
        return big[1::2, 2::3]
    if layout == "unaligned":
        raw = bytearray(a.nbytes + 1)
        out = np.frombuffer(raw, dtype, count=a.size, offset=1).reshape(a.shape)
        out[...] = a
        return out
    if layout == "broadcast":
        # Every row the same: the first row broadcast, a zero row stride.
        return np.broadcast_to(a[0], a.shape) if a.shape[0] and (a == a[:1]).all() else np.ascontiguousarray(a)
    if layout == "readonly":
        out = np.ascontiguousarray(a)
        out.flags.writeable = False
        return out
    t = torch.from_numpy(np.ascontiguousarray(a))
    if layout == "torch":
        return t
    if layout == "torch-t":
        return torch.from_numpy(np.ascontiguousarray(a.T)).T
    if layout == "torch-strided":
        wide = np.zeros((a.shape[0], 2 * a.shape[1]), dtype)
        wide[:, ::2] = a
        return torch.from_numpy(wide)[:, ::2]
    raise AssertionError(form)


def png_bytes(m):
    """RGB PNG coding id = R + 256 G + 65536 B."""
    v = m.astype(np.uint32)
    bgr = np.stack([(v >> 16) & 255, (v >> 8) & 255, v & 255], axis=-1).astype(np.uint8)
    ok, buf = cv2.imencode(".png", bgr)
    assert ok
    return buf.tobytes()


def draw_case(index):
    rng = np.random.default_rng([SEED, index])
    n_cats = int(rng.integers(1, 7))
    cat_ids = distinct_ids(rng, n_cats, "small") if rng.random() < 0.8 else [int(v) for v in rng.choice(
        [0, 1, 2, 3_000_000_000, 4294967295, 77], size=n_cats, replace=False)]
    categories = {c: bool(rng.random() < 0.5) for c in cat_ids}
    u = rng.random()
    regime = ("short" if u < 0.06 else "short-gt" if u < 0.1 else "short-dt" if u < 0.14 else
              "wide-gt" if u < 0.16 else "wide-dt" if u < 0.175 else "plain")
    n_images = 1 if regime.startswith("wide") else int(rng.integers(1, 6))
    image_ids = [int(v) for v in rng.choice(np.array([-(2**40), -7, 0, 1, 2, 3, 5, 8, 13, 99, 2**40, 2**62]),
                                            size=n_images, replace=False)]
    images = []
    foreign = int(rng.integers(0, n_images)) if rng.random() < 0.08 else -1
    # Half the cases keep every ground truth in agreement with its
    # segments_info, so that corrected parity scores them rather than refuse.
    agreeing = bool(rng.random() < 0.5)
    for k, i in enumerate(image_ids):
        im = draw_image(rng, i, categories, regime if k == 0 else "plain", foreign=k == foreign)
        if agreeing:
            make_agree(im)
        im.gt_form = draw_form(rng, im.gt)
        im.dt_form = draw_form(rng, im.dt)
        images.append(im)
    parity = str(rng.choice(["strict", "corrected"]))
    split = bool(rng.random() < 0.6)
    boundary = bool(rng.random() < 0.3) and regime != "wide-gt"
    ratio = float(rng.choice([0.02, 0.05, 0.1, 0.2]))
    threshold = [None, None, 0.5, 0.0, 0.25, 0.75, 0.95][int(rng.integers(0, 7))]
    some = lambda: [int(c) for c in rng.choice(cat_ids + [555], size=int(rng.integers(0, len(cat_ids) + 2)))]
    category_filter = some() if rng.random() < 0.25 else None
    groups = [(str(rng.choice(["a", "b", "a b", "é"])), some()) for _ in range(int(rng.integers(1, 4)))] \
        if rng.random() < 0.3 else None
    partition = (some(), some()) if rng.random() < 0.2 else None
    n_ranks = int(rng.integers(1, 5))
    ranks = [int(rng.integers(0, n_ranks)) for _ in images]
    rank_ids = [int(v) for v in rng.choice(1000, size=n_ranks, replace=False)]
    folds = {im.image_id: str(rng.choice(["x", "y", "z"])) for im in images}
    extra_dt = []
    if regime == "plain" and rng.random() < 0.2:
        extra = draw_image(rng, 424242, categories, "plain")
        extra.dt_form = draw_form(rng, extra.dt)
        extra_dt.append(extra)
    subset = None
    if rng.random() < 0.3:
        # Repeated ids and an id neither handle holds change nothing.
        subset = [int(v) for v in rng.choice(image_ids + [31337], size=int(rng.integers(0, n_images + 3)))]
    return Case(index, images, categories, parity, split, int(rng.choice([1, 4])), boundary, ratio, threshold,
                category_filter, groups, partition, ranks, rank_ids, folds, bool(rng.random() < 0.5),
                int(rng.integers(0, 9)), extra_dt, subset)


# ---------------------------------------------------------------------------
# The reference


class Refused(Exception):
    """The refusal the reference expects, by its message."""


def dilation(ratio, h, w):
    x = np.round(ratio * math.sqrt(h * h + w * w))  # halves to even
    return int(x) if math.isfinite(x) and x >= 1 else 1


def band_mask(labels, d):
    """Pixels with a pixel of another label, or the border, within Chebyshev
    d: where the window's smallest and largest labels differ (the border
    padded with a label no pixel has)."""
    h, w = labels.shape
    if h * w == 0:
        return np.zeros((h, w), bool)
    padded = np.full((h + 2 * d, w + 2 * d), -1, np.int64)
    padded[d:d + h, d:d + w] = labels.astype(np.int64)
    win = np.lib.stride_tricks.sliding_window_view
    lo = win(win(padded, 2 * d + 1, axis=0).min(axis=-1), 2 * d + 1, axis=1).min(axis=-1)
    hi = win(win(padded, 2 * d + 1, axis=0).max(axis=-1), 2 * d + 1, axis=1).max(axis=-1)
    return lo != hi


def pair_counts(a, b):
    keys, counts = np.unique((a << np.uint64(32)) | b, return_counts=True)
    return {(int(k >> 32), int(k & 0xFFFFFFFF)): int(c) for k, c in zip(keys.tolist(), counts.tolist())}


def reference_image(im, parity, threshold, boundary, ratio):
    """{category: [iou_sum, tp, fp, fn]} of one image."""
    gt, dt = im.gt.ravel(), im.dt.ravel()
    gt_declared = np.isin(gt, np.array(list(im.gt_segs), np.uint64)) | (gt == 0)
    keep = (dt != 0) & gt_declared
    inter = pair_counts(np.where(gt[keep] == 0, 0, gt[keep]).astype(np.uint64), dt[keep])
    dt_ids, dt_n = np.unique(dt[dt != 0], return_counts=True)
    dt_area = dict(zip(dt_ids.tolist(), dt_n.tolist()))
    if boundary:
        h, w = im.gt.shape
        d = dilation(ratio, h, w)
        gband = band_mask(im.gt, d).ravel() & np.isin(gt, np.array(list(im.gt_segs), np.uint64)) & (gt != 0)
        dband = band_mask(im.dt, d).ravel() & (dt != 0)
        b_inter = pair_counts(gt[gband & dband], dt[gband & dband])
        b_void = pair_counts(gt[(gt == 0) & dband], dt[(gt == 0) & dband])
        g_barea = dict(zip(*[v.tolist() for v in np.unique(gt[gband], return_counts=True)]))
        d_barea = dict(zip(*[v.tolist() for v in np.unique(dt[dband], return_counts=True)]))
    # Strict parity reads a declared id 0 as pq_compute does: the void
    # pixels are that segment, its IoU taking them out of the union once more.
    void_segment = parity == "strict" and 0 in im.gt_segs
    if boundary and void_segment:
        g_barea[0] = int((band_mask(im.gt, d).ravel() & (gt == 0)).sum())
    by_gt = {}
    for (g, d_), n in inter.items():
        if g != 0 or void_segment:
            by_gt.setdefault(g, []).append(d_)
    counts = {}
    entry = lambda c: counts.setdefault(c, [0.0, 0, 0, 0])
    matched_gt, matched_dt = set(), set()
    for g in sorted(by_gt):
        cat, crowd, garea = im.gt_segs[g]
        if crowd:
            continue
        for d_ in sorted(by_gt[g]):
            if d_ in matched_dt or im.dt_segs[d_] != cat:
                continue
            i = inter[(g, d_)]
            void = inter.get((0, d_), 0)
            union = max(garea + dt_area[d_] - i, 0)
            if union <= void:
                continue
            value = i / (union - void)
            if boundary:
                bi = b_void.get((0, d_), 0) if g == 0 else b_inter.get((g, d_), 0)
                bu = max(g_barea.get(g, 0) + d_barea.get(d_, 0) - bi, 0)
                bv = b_void.get((0, d_), 0)
                value = min(value, bi / (bu - bv) if bu > bv else 0.0)
            if value > threshold:
                e = entry(cat)
                e[0] += value
                e[1] += 1
                matched_gt.add(g)
                matched_dt.add(d_)
                break
    crowds = {}
    for g in im.gt_segs:  # segments_info order
        cat, crowd, _ = im.gt_segs[g]
        if crowd:
            crowds.setdefault(cat, []).append(g)
        elif g not in matched_gt:
            entry(cat)[3] += 1
    for d_ in sorted(im.dt_segs):
        if d_ in matched_dt:
            continue
        cat = im.dt_segs[d_]
        regions = crowds.get(cat, [])
        if parity == "strict":
            regions = regions[-1:]  # the last listed, as pq_compute's dict keeps it
        # A crowd id 0 reads the void pixels, as the lookup of id 0 does.
        ignored = inter.get((0, d_), 0) + sum(inter.get((c, d_), 0) for c in regions)
        if 2 * ignored > dt_area[d_]:
            continue
        entry(cat)[2] += 1
    return counts


def reference_counts(images, parity, threshold, boundary, ratio):
    total = {}
    for im in sorted(images, key=lambda m: m.image_id):
        key = (parity, threshold, boundary, ratio)
        if key not in im.counts:
            im.counts[key] = reference_image(im, parity, threshold, boundary, ratio)
        for c, v in im.counts[key].items():
            t = total.setdefault(c, [0.0, 0, 0, 0])
            for k in range(4):
                t[k] += v[k]
    return total


def split_refusal(categories, parity, split):
    if parity != "strict" or not split:
        return None
    kinds = set(categories.values())
    if kinds == {True, False}:
        return None
    missing = "stuff" if True in kinds else "things"
    return (f"invalid panoptic input: the categories hold no {'stuff' if True in kinds else 'thing'} category, so "
            f"parity_mode=\"strict\" with the things/stuff split has no {missing} average to report (panoptic "
            f"category filter for {missing} is empty); pass things_stuff_split=False")


def empty_text(label, filtered, slice=None):
    """An average strict parity cannot take: with a filter, the filter's;
    without, that no segment (of the kind) was scored; in a slice, which."""
    where = "" if slice is None else f"the slice {slice}: "
    average = "average" if label == "all" else f"{label} average"
    if filtered:
        return (f"{where}panoptic category filter for {label} is empty: parity_mode=\"strict\" has no {average} "
                f"to report over the categories scored (parity_mode=\"corrected\" reports 0)")
    if label == "all":
        return (f"{where}no panoptic segment was scored (none matched, and none was left unmatched), so "
                f"parity_mode=\"strict\" has no average to report, as the reference's average over no category "
                f"fails; parity_mode=\"corrected\" reports 0")
    kind = "thing" if label == "things" else "stuff"
    return (f"{where}no panoptic {kind} segment was scored, so parity_mode=\"strict\" with the things/stuff split "
            f"has no {label} average to report; pass things_stuff_split=False, or parity_mode=\"corrected\", which "
            f"reports 0")


def reference_summary(counts, categories, parity, split, category_filter=None, groups=None, slice=None):
    per = {}
    for c, (iou, tp, fp, fn) in counts.items():
        d = tp + 0.5 * (fp + fn)
        per[c] = (iou / d if d else 0.0, iou / tp if tp and d else 0.0, tp / d if d else 0.0, tp, fp, fn, iou)

    def avg(keep):
        rows = [per[c] for c in sorted(per) if sum(per[c][3:6]) > 0 and keep(c)]
        sums = [0.0, 0.0, 0.0]
        for r in rows:
            for k in range(3):
                sums[k] += r[k]
        return tuple(s / len(rows) for s in sums) + (len(rows),) if rows else (0.0, 0.0, 0.0, 0)

    filt = None if category_filter is None else set(category_filter)
    inf = lambda c: filt is None or c in filt
    out = {"per_class": per, "all": avg(inf)}
    if out["all"][3] == 0 and parity == "strict":
        raise Refused(empty_text("all", filt is not None, slice))
    if split:
        out["things"] = avg(lambda c: inf(c) and categories.get(c) is True)
        out["stuff"] = avg(lambda c: inf(c) and categories.get(c) is False)
        for key in ("things", "stuff"):
            if parity == "strict" and out[key][3] == 0:
                raise Refused(empty_text(key, filt is not None, slice))
    out["groups"] = {}
    for label, ids in groups or []:
        members = set(ids)
        out["groups"][label] = avg(lambda c: c in members) + (sorted(members),)
    return out


# ---------------------------------------------------------------------------
# The routes


def gt_records(im):
    return [{"id": s, "category_id": c, "iscrowd": int(cr), "area": a} for s, (c, cr, a) in im.gt_segs.items()]


def dt_records(im):
    out = []
    for s, c in im.dt_segs.items():
        r = {"id": s, "category_id": c}
        if s in im.dt_junk_area:
            r["area"] = im.dt_junk_area[s]
        out.append(r)
    return out


def categories_json(case):
    return json.dumps([{"id": c, "isthing": int(t)} for c, t in case.categories.items()]).encode()


def handles(case):
    gt = core.PanopticDataset.from_arrays(
        {im.image_id: materialize(im.gt, im.gt_form) for im in case.images},
        json.dumps({str(im.image_id): gt_records(im) for im in case.images}).encode(), categories_json(case))
    preds = case.images + case.extra_dt
    dt = core.PanopticPredictions.from_arrays({im.image_id: materialize(im.dt, im.dt_form) for im in preds},
                                              json.dumps({str(im.image_id): dt_records(im) for im in preds}).encode())
    return gt, dt


def items(images):
    return [(im.image_id, materialize(im.gt, im.gt_form), json.dumps(gt_records(im)).encode(),
             materialize(im.dt, im.dt_form), json.dumps(dt_records(im)).encode()) for im in images]


def summary_of(s):
    def row(suffix):
        v = [getattr(s, name + suffix) for name in ("pq", "sq", "rq", "n")]
        return None if v[0] is None else tuple(v)
    groups = {k: (g.pq, g.sq, g.rq, g.n, g.member_category_ids) for k, g in s.per_group().items()}
    per = {c: (r.pq, r.sq, r.rq, r.n_tp, r.n_fp, r.n_fn, r.iou_sum) for c, r in s.per_class().items()}
    return {"per_class": per, "all": row(""), "things": row("_things"), "stuff": row("_stuff"), "groups": groups}


def assert_summary(got, want, split, where):
    assert set(got["per_class"]) == set(want["per_class"]), where
    for c, w in want["per_class"].items():
        g = got["per_class"][c]
        assert g[3:6] == w[3:6], f"{where}: category {c} counts (tp, fp, fn) {g[3:6]} != {w[3:6]}"
        np.testing.assert_allclose(g[:3] + g[6:], w[:3] + w[6:], **TOL, err_msg=f"{where}: category {c}")
    keys = ("all", "things", "stuff") if split else ("all",)
    for key in keys:
        assert got[key][3] == want[key][3], f"{where}: n of {key}"
        np.testing.assert_allclose(got[key][:3], want[key][:3], **TOL, err_msg=f"{where}: {key}")
    if not split:
        assert got["things"] is None and got["stuff"] is None, where
    if "groups" in want and want["groups"] is not None:
        assert set(got["groups"]) == set(want["groups"]), where
        for label, w in want["groups"].items():
            g = got["groups"][label]
            assert g[3:] == w[3:], f"{where}: group {label!r}"
            np.testing.assert_allclose(g[:3], w[:3], **TOL, err_msg=f"{where}: group {label!r}")


def tolmark_warnings(record):
    return [str(w.message) for w in record if str(w.message).startswith("tolmark:")]


def expect(fn, want, where, warns=()):
    """Runs a route: the summary the reference gives, or its refusal, and
    strict parity's warnings of a disagreeing ground truth (`warns`, in
    order) when it gives a summary."""
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        if isinstance(want, Refused):
            with pytest.raises(ValueError) as info:
                fn()
            assert str(info.value) in want.args, f"{where}: refused with {info.value!r}, not with any of {want.args}"
            return None
        got = fn()
    assert tolmark_warnings(record) == list(warns), f"{where}: warnings {tolmark_warnings(record)} != {list(warns)}"
    assert all(w.category is UserWarning for w in record if str(w.message).startswith("tolmark:")), where
    return got


def declaration_fault(im):
    """The first disagreement of an image's ground truth with its
    segments_info, in the module's words: an id no segment declares (at its
    first pixel), then a declared segment on no pixel (a declared id 0
    always, ascending ids), then a declared area above the pixel count."""
    gt = im.gt.ravel()
    declared = np.array(sorted(im.gt_segs), np.uint64)
    stray = np.flatnonzero((gt != 0) & ~np.isin(gt, declared))
    if stray.size:
        return f"unknown panoptic ground-truth segment id {int(gt[stray[0]])} on image_id={im.image_id}"
    present, counts = np.unique(gt[gt != 0], return_counts=True)
    pix = dict(zip(present.tolist(), counts.tolist()))
    for s in sorted(im.gt_segs):
        if pix.get(s, 0) == 0:
            return (f"panoptic ground-truth segment id {s} declared in segments_info missing from PNG "
                    f"(image_id={im.image_id})")
    for s in sorted(im.gt_segs):
        area = im.gt_segs[s][2]
        if area != pix[s]:
            return (f"invalid panoptic input: image_id={im.image_id}: ground-truth segment id {s} declares area "
                    f"{area} but covers {pix[s]} pixels; parity_mode=\"corrected\" takes a declared area only when "
                    f"it is the segment's pixel count")
    return None


def notice(images):
    """Strict parity's warnings of a call over `images`: one naming the
    lowest image id that disagrees, none when all agree."""
    faults = [(im.image_id, f) for im in images if (f := declaration_fault(im))]
    if not faults:
        return []
    n, first = len(faults), min(faults)[1]
    return [f"tolmark: {n} panoptic ground-truth image" + (" disagrees with its" if n == 1 else
            "s disagree with their") + f" segments_info (the first: {first}); parity_mode=\"strict\" reads such a "
            "ground truth as panopticapi does (an id no segment declares is neither a segment nor void, a declared "
            "segment without pixels is missed, a declared area is taken as given, a declared id 0 makes the void "
            "pixels that segment), parity_mode=\"corrected\" refuses it"]


def category_refusals(images, categories, parity="strict"):
    """What each image with a segment of an unlisted category, or in
    corrected parity a ground truth that disagrees with its segments_info
    (checked first), is refused with (which image is named first is not
    fixed on a pool)."""
    out = set()
    for im in images:
        if parity == "corrected" and (fault := declaration_fault(im)):
            out.add(fault)
            continue
        for side, segs in (("gt", {s: v[0] for s, v in im.gt_segs.items()}), ("dt", im.dt_segs)):
            bad = sorted(s for s, c in segs.items() if c not in categories)
            if bad:
                out.add(f"invalid panoptic input: image_id={im.image_id}: {side} segment id {bad[0]} has "
                        f"category_id={segs[bad[0]]}, which the {len(categories)} categories do not declare")
                break
    return out


def reference_for(case, images, threshold=0.5, categories=None, category_filter=None, groups=None, slice=None):
    cats = case.categories if categories is None else categories
    refusal = split_refusal(cats, case.parity, case.split)
    if refusal:
        return Refused(refusal)
    if refusals := category_refusals(images, cats, case.parity):
        return Refused(*sorted(refusals))
    counts = reference_counts(images, case.parity, threshold, case.boundary, case.ratio)
    try:
        return reference_summary(counts, cats, case.parity, case.split, category_filter, groups, slice)
    except Refused as r:
        return r


def strict_notice(case, images):
    return notice(images) if case.parity == "strict" else []


def overridden_categories(case):
    if case.partition is None:
        return case.categories
    out = dict(case.categories)
    for c in case.partition[0]:
        if c in out:
            out[c] = False
    for c in case.partition[1]:
        if c in out:
            out[c] = True
    return out


def route_one_shot(case):
    cats = overridden_categories(case)
    thr = 0.5 if case.threshold is None else case.threshold
    want = reference_for(case, case.images, thr, cats, case.category_filter, case.groups)
    gt, dt = handles(case)
    got = expect(lambda: core.evaluate_panoptic(
        gt, dt, case.parity, case.split, pq_iou_threshold=case.threshold, category_filter=case.category_filter,
        class_grouping=case.groups, stuff_thing_partition=case.partition, boundary=case.boundary,
        dilation_ratio=case.ratio, num_threads=case.threads), want, "evaluate_panoptic", strict_notice(case, case.images))
    if got is not None:
        assert_summary(summary_of(got), want, case.split, "evaluate_panoptic")


def route_subset(case):
    if case.subset is None:
        return
    keep = [im for im in case.images if im.image_id in set(case.subset)]
    want = reference_for(case, keep)
    gt, dt = handles(case)
    gt, dt = gt.subset_by_image_ids(case.subset), dt.subset_by_image_ids(case.subset)
    assert gt.num_images == len(keep)
    got = expect(lambda: core.evaluate_panoptic(gt, dt, case.parity, case.split, boundary=case.boundary,
                                                dilation_ratio=case.ratio, num_threads=case.threads),
                 want, "subset_by_image_ids", strict_notice(case, keep))
    if got is not None:
        want["groups"] = None
        assert_summary(summary_of(got), want, case.split, "subset_by_image_ids")


def route_partitioned(case):
    want = reference_for(case, case.images)
    manifest = {"manifest_version": "1", "key_kind": "image_id",
                "rows": [{"key": i, "fold": f} for i, f in case.folds.items()]}
    slices = {}
    for im in case.images:
        slices.setdefault(case.folds[im.image_id], []).append(im)
    gt, dt = handles(case)
    run = lambda: core.evaluate_panoptic_partitioned(gt, dt, case.parity, case.split, case.boundary, case.ratio,
                                                     manifest, num_threads=case.threads)
    if not isinstance(want, Refused):
        # A slice whose summary the strict rules refuse refuses the call
        # (which of several is not fixed).
        refusals = {a for w in (reference_for(case, ims, slice=f"fold={fold}") for fold, ims in slices.items())
                    if isinstance(w, Refused) for a in w.args}
        if refusals:
            with pytest.raises(ValueError) as info:
                run()
            assert str(info.value) in refusals, f"partitioned: refused with {info.value!r}, not any of {refusals}"
            return
    rep = expect(run, want, "evaluate_panoptic_partitioned", strict_notice(case, case.images))
    if rep is None:
        return
    want["groups"] = None
    assert_summary(summary_of(rep.overall), want, case.split, "partitioned overall")
    rows = {r["value"]: r for r in pa.record_batch(rep.slices_capsule()).to_pylist() if r["axis"] == "fold"}
    # Every image has a fold: the slice of the unassigned is empty.
    assert rows.pop("__unassigned__")["n_images"] == 0
    assert set(rows) == set(slices), f"partitioned slices {sorted(rows)} != {sorted(slices)}"
    for fold, ims in slices.items():
        w = reference_for(case, ims)
        r = rows[fold]
        assert r["n_images"] == len(ims), f"slice {fold}"
        assert r["n_detections"] == sum(len(im.dt_segs) for im in ims), f"slice {fold}"
        np.testing.assert_allclose([r["pq"], r["sq"], r["rq"]], w["all"][:3], **TOL, err_msg=f"slice {fold}")


def route_partials(case):
    want = reference_for(case, case.images)
    cj = categories_json(case)
    opts = dict(things_stuff_split=case.split, retain_per_image_deltas=case.retain, boundary=case.boundary,
                dilation_ratio=case.ratio)

    def run():
        blobs = []
        for r, rank_id in enumerate(case.rank_ids):
            mine = [im for im, k in zip(case.images, case.ranks) if k == r]
            blobs.append(core.evaluate_panoptic_to_partial(items(mine), cj, case.parity, rank_id,
                                                           num_threads=case.threads, **opts))
        # The blobs in another order than the ranks'.
        return core.merge_panoptic_partials(cj, blobs[case.index % len(blobs):] + blobs[:case.index % len(blobs)],
                                            case.parity, **opts)

    # Each rank warns of its own share; the merge of nothing.
    warns = [w for r in range(len(case.rank_ids))
             for w in strict_notice(case, [im for im, k in zip(case.images, case.ranks) if k == r])]
    got = expect(run, want, "partials", warns)
    if got is not None:
        want["groups"] = None
        assert_summary(summary_of(got), want, case.split, f"partials over {len(case.rank_ids)} ranks")


def route_background(case, mode):
    """Label maps, PNG bytes, or both in turn; finalized, or written as a
    partial and merged with another rank's partial of the images it was
    not fed."""
    png_ok = all(im.gt.size and int(im.gt.max()) < 1 << 24 and int(im.dt.max()) < 1 << 24 for im in case.images)
    if mode != "arrays" and not png_ok:
        return
    want = reference_for(case, case.images)
    cj = categories_json(case)
    partial = case.index % 3 == 0
    mine = [im for k, im in enumerate(case.images) if not partial or k % 2 == 0]
    rest = [im for im in case.images if im not in mine]
    where = f"BackgroundPanopticEvaluator ({mode}{', partial' if partial else ''})"
    flags = dict(things_stuff_split=case.split, boundary=case.boundary, dilation_ratio=case.ratio,
                 retain_per_image_deltas=case.retain)

    def run():
        ev = core.BackgroundPanopticEvaluator(cj, case.parity, num_threads=case.threads, queue_capacity=case.queue,
                                              rank_id=5 if partial else None, **flags)
        with ev:
            for k, im in enumerate(mine):
                gj, dj = json.dumps(gt_records(im)).encode(), json.dumps(dt_records(im)).encode()
                if mode == "png" or mode == "mixed" and k % 2:
                    ev.submit_png(im.image_id, png_bytes(im.gt), gj, png_bytes(im.dt), dj)
                else:
                    ev.submit(im.image_id, materialize(im.gt, im.gt_form), gj, materialize(im.dt, im.dt_form), dj)
            if not partial:
                return ev.finalize()
            blob = ev.finalize_to_partial()
        other = core.evaluate_panoptic_to_partial(items(rest), cj, case.parity, 6, num_threads=case.threads, **flags)
        return core.merge_panoptic_partials(cj, [other, blob][::1 if case.index % 2 else -1], case.parity, **flags)

    got = expect(run, want, where, strict_notice(case, mine) + (strict_notice(case, rest) if partial else []))
    if got is not None:
        want["groups"] = None
        assert_summary(summary_of(got), want, case.split, where)


ROUTES = {
    "one-shot": route_one_shot,
    "subset": route_subset,
    "partitioned": route_partitioned,
    "partials": route_partials,
    "background": lambda c: route_background(c, "arrays"),
    "background-png": lambda c: route_background(c, "png"),
    "background-mixed": lambda c: route_background(c, "mixed"),
}


@pytest.mark.parametrize("index", range(N_CASES))
def test_panoptic_crossings(index):
    case = draw_case(index)
    for name, route in ROUTES.items():
        try:
            route(case)
        except Exception as e:
            raise AssertionError(f"route {name} failed: {type(e).__name__}: {e}\n{case.describe()}") from e

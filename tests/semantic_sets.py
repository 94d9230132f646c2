"""Generated semantic label maps, the NumPy confusion reference and a small
PNG writer for the semantic tests."""

import struct
import zlib

import numpy as np


def reference_counts(pairs, n, ignore=None, remap=None):
    """The n x n confusion counts of (gt, dt) pairs by np.bincount."""
    cm = np.zeros(n * n, dtype=np.int64)
    for gt, dt in pairs:
        g = np.asarray(gt).astype(np.int64).ravel()
        d = np.asarray(dt).astype(np.int64).ravel()
        if remap is not None:
            # Each pixel looked up once, by its value as given.
            out = d.copy()
            for k, v in remap.items():
                out[d == k] = v
            d = out
        keep = (g < n) & (d < n)
        if ignore is not None:
            keep &= g != ignore
        cm += np.bincount(n * g[keep] + d[keep], minlength=n * n)
    return cm.reshape(n, n)


def reference_metrics(cm):
    """miou, fwiou, pixel_accuracy, mean_accuracy of a count matrix."""
    cm = np.asarray(cm, dtype=np.float64)
    tp = np.diag(cm)
    gt = cm.sum(axis=1)
    dt = cm.sum(axis=0)
    union = gt + dt - tp
    total = gt.sum()
    with np.errstate(divide="ignore", invalid="ignore"):
        iou = tp / union
        acc = tp / gt
    miou = iou[union > 0].mean() if (union > 0).any() else 0.0
    macc = acc[gt > 0].mean() if (gt > 0).any() else 0.0
    pix = tp.sum() / total if total > 0 else 0.0
    sel = (gt > 0) & (union > 0)
    fw = (gt[sel] / total * iou[sel]).sum() if total > 0 else 0.0
    return miou, fw, pix, macc


def random_maps(rng, ids, n, shape=(13, 17), dtype=np.uint8, noise=0.3, extra=0, dt_extra=None):
    """gt and dt dicts: dt agrees with gt except a `noise` fraction of pixels;
    values run up to n + extra (so some fall outside the class range), those
    of the changed pixels up to n + dt_extra when given (0: a prediction out
    of range only where the ground truth is, which parity_mode="corrected"
    takes)."""
    gt, dt = {}, {}
    for i in ids:
        g = rng.integers(0, n + extra, size=shape).astype(dtype)
        d = g.copy()
        flip = rng.random(shape) < noise
        d[flip] = rng.integers(0, n + (extra if dt_extra is None else dt_extra), size=int(flip.sum())).astype(dtype)
        gt[i], dt[i] = g, d
    return gt, dt


def png_bytes(pixels, color_type=0, bit_depth=8, palette=None):
    """A PNG file of `pixels` (H x W, or H x W x C for colour types 2, 4, 6)."""
    a = np.asarray(pixels)
    h, w = a.shape[:2]
    if bit_depth == 16:
        a = a.astype(">u2")
    raw = b"".join(b"\x00" + a[r].tobytes() for r in range(h))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, bit_depth, color_type, 0, 0, 0))
    if palette is not None:
        out += chunk(b"PLTE", bytes(palette))
    return out + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")

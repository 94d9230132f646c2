"""Every copy path of the one-shot semantic count against the plain rule on
the same pixels.

evaluate_semantic_from_arrays picks, pair by pair, the fastest copy that
counts by the rule: the counter's cells, both sides narrowed to bytes (the
remap in the copy), 8-bit predictions left raw with the remap in the
counter's columns, contiguous bytes copied as they are with their run
starts, or both sides widened. Through the test hooks each path is forced in
turn (the faster ones turned off) on drawn maps of every width, layout,
ignore label, remap and class count, on the calling thread and on a pool,
and its counts and skipped pixels are compared with the rule counted pixel
by pixel (and with NumPy's bincount)."""

import numpy as np
import pytest
import torch

from semantic_sets import reference_counts

PATHS = ["cells", "bytes", "byte_copy", "raw_bytes", "raw_byte_copy", "wide"]
# Each mask turns the paths before it off, so that the next one is taken
# wherever it can be; the last leaves the widened copy alone.
MASKS = [
    PATHS,
    ["bytes", "raw_bytes", "wide"],  # no cells, no copies as they are
    ["bytes", "byte_copy", "wide"],  # no cells, no raw bytes
    ["raw_bytes", "raw_byte_copy", "wide"],  # no narrowed copies
    ["bytes", "wide"],
    ["wide"],
]
DTYPES = ["uint8", "uint16", "uint32", "int8", "int16", "int32", "int64", "uint64"]
N_CLASSES = [1, 19, 19, 200, 254, 254, 255, 256, 300]
IGNORES = [None, 0, 250, 254, 255, 256, 300, 65535, 70000]
VALUES = [0, 1, 18, 19, 127, 199, 200, 249, 250, 253, 254, 255, 256, 299, 300, 65535, 65536, 70000, 2**32 - 1]


def draw_map(rng, shape, dtype, n, extra, plain=False):
    """Blocks of equal pixels (long runs) with values on both sides of every
    threshold, as `dtype` in a drawn layout."""
    top = min(int(np.iinfo(dtype).max), 2**32 - 1)
    pal = np.array([v for v in VALUES + extra if v <= top], np.int64)
    bh, bw = int(rng.integers(1, 40)), int(rng.integers(1, 40))
    coarse_shape = (-(-shape[0] // bh), -(-shape[1] // bw))
    coarse = np.where(rng.random(coarse_shape) < 0.7, rng.integers(0, min(n, top + 1), size=coarse_shape),
                      rng.choice(pal, size=coarse_shape))
    v = np.repeat(np.repeat(coarse, bh, axis=0), bw, axis=1)[:shape[0], :shape[1]]
    noise = rng.random(shape) < 0.05
    v[noise] = rng.choice(pal, size=int(noise.sum()))
    layout = "C" if plain else rng.choice(["C", "C", "F", "strided", "unaligned", "torch"])
    a = v.astype(dtype)
    if layout == "F":
        out = np.asfortranarray(a)
    elif layout == "strided":
        big = np.zeros((shape[0], 2 * shape[1]), dtype)
        big[:, ::2] = a
        out = big[:, ::2]
    elif layout == "unaligned" and a.itemsize > 1:
        buf = bytearray(a.nbytes + 1)
        out = np.frombuffer(buf, dtype=dtype, offset=1, count=a.size).reshape(shape)
        out[...] = a
    elif layout == "torch":
        out = torch.from_numpy(np.ascontiguousarray(a))
    else:
        out = np.ascontiguousarray(a)
    return v, out, f"{dtype} {layout}"


def draw_case(rng):
    # A third of the cases in the form the cells and the copies as they are
    # take: C-contiguous unsigned maps, n_classes within the cells.
    plain = rng.random() < 0.3
    n = int(rng.choice(N_CLASSES))
    if plain:
        n = min(n, 254)
    ignore = IGNORES[int(rng.integers(0, len(IGNORES)))]
    remap = None
    r = rng.random()
    if r < 0.1 and not plain:
        remap = {}
    elif r < 0.55:
        keys = rng.choice(VALUES + list(range(8)), size=int(rng.integers(1, 6)), replace=False)
        remap = {int(k): int(rng.choice([rng.integers(0, n), n, 255, 256, 70000, k])) for k in keys}
    extra = list(remap or {}) + ([ignore] if ignore is not None else [])
    # Mostly 8-bit sides, so that the byte paths are taken often.
    main = ["uint8"] * 3 + DTYPES
    gt, dt, forms, values = {}, {}, {}, []
    for i in range(int(rng.integers(1, 4))):
        # Past the 64 K-pixel pieces and a batch of widened copies now and then.
        shape = [(5, 7), (64, 90), (300, 400), (600, 512)][int(rng.choice(4, p=[0.35, 0.35, 0.2, 0.1]))]
        widths = ["uint8", "uint8", "uint8", "uint16", "uint32"] if plain else main
        gd, dd = str(rng.choice(widths)), str(rng.choice(widths))
        g, gt[i], gf = draw_map(rng, shape, gd, n, extra, plain)
        d, dt[i], df = draw_map(rng, shape, dd, n, extra, plain)
        forms[i] = (gf, df, shape)
        values.append((g, d))
    return n, ignore, remap, gt, dt, forms, values


@pytest.mark.parametrize("threads", [1, 4], ids=["one-thread", "pool-4"])
def test_every_path_counts_by_the_rule(hooks, threads):
    rng = np.random.default_rng(600 + threads)
    taken = dict.fromkeys(PATHS, 0)
    for case in range(60):
        n, ignore, remap, gt, dt, forms, values = draw_case(rng)
        rule = hooks.semantic_count_rule(gt, dt, n, ignore, remap)
        label = f"case {case}: n_classes={n} ignore_label={ignore} label_remap={remap} maps={forms}"
        cm = reference_counts(values, n, ignore=ignore, remap=remap)
        assert np.frombuffer(rule["counts"], np.uint64).reshape(n, n).tolist() == cm.tolist(), label
        for mask in MASKS:
            got = hooks.semantic_count_paths(gt, dt, n, ignore, remap, threads, mask)
            where = f"{label} allowed={mask} taken={got['taken']}"
            assert got["counts"] == rule["counts"], where
            assert got["skipped"] == rule["skipped"], where
            assert sum(got["taken"].values()) == len(gt), where
            for p, k in got["taken"].items():
                assert k == 0 or p in mask, where
                taken[p] += k
    # Every path was taken, each on many pairs.
    assert min(taken.values()) >= 5, taken


def test_a_remap_reaches_every_path(hooks):
    """Each path with a remap that moves a class, brings a value into the
    range and takes one past it, beside an ignore label of 255 that keeps
    wide ground truth from being narrowed."""
    n = 19
    remap = {2: 3, 19: 0, 4: 40}
    g = np.zeros((70, 1000), np.int64)
    g[:, 900:] = 255
    d = np.tile(np.array([0, 1, 2, 2, 19, 4, 7, 7, 7, 7], np.int64), (70, 100))
    cm = reference_counts([(g, d)], n, ignore=255, remap=remap)
    for gd in ("uint8", "uint16", "int64"):
        for dd in ("uint8", "uint32", "int64"):
            gt, dt = {0: g.astype(gd)}, {0: d.astype(dd)}
            for ignore in (255, None):
                rule = hooks.semantic_count_rule(gt, dt, n, ignore, remap)
                if ignore == 255:
                    assert np.frombuffer(rule["counts"], np.uint64).reshape(n, n).tolist() == cm.tolist()
                for mask in MASKS:
                    got = hooks.semantic_count_paths(gt, dt, n, ignore, remap, 1, mask)
                    assert (got["counts"], got["skipped"]) == (rule["counts"], rule["skipped"]), (gd, dd, mask, got)

"""Mask IoU against pycocotools.mask.iou, and the boundary kernel's caches."""

import numpy as np
import pytest

mask_api = pytest.importorskip("pycocotools.mask")


def random_rles(rng, n, h, w):
    """COCO RLE dicts: random polygons (several parts, off-image, concave) and
    dense noise masks, some empty."""
    rles = []
    for _ in range(n):
        kind = rng.random()
        if kind < 0.1:
            rles.append(mask_api.encode(np.zeros((h, w), np.uint8, order="F")))
        elif kind < 0.3:
            m = np.zeros((h, w), np.uint8, order="F")
            y0, x0 = rng.integers(0, h), rng.integers(0, w)
            m[y0:y0 + rng.integers(1, h // 2 + 2), x0:x0 + rng.integers(1, w // 2 + 2)] = 1
            m &= (rng.random((h, w)) < 0.8).astype(np.uint8)
            rles.append(mask_api.encode(np.asfortranarray(m)))
        else:
            polys = []
            for _ in range(int(rng.integers(1, 3))):
                cx, cy = rng.uniform(-20, w + 20), rng.uniform(-20, h + 20)
                k = int(rng.integers(3, 9))
                ang = np.sort(rng.uniform(0, 2 * np.pi, k))
                rad = rng.uniform(0.5, max(2.0, min(h, w) / 2), k)
                polys.append(np.stack([cx + rad * np.cos(ang), cy + rad * np.sin(ang)], 1).reshape(-1).tolist())
            rles.append(mask_api.merge(mask_api.frPyObjects(polys, h, w)))
    return rles


def rows(rles, crowd=None, positions=None):
    out = []
    for i, r in enumerate(rles):
        h, w = r["size"]
        c = bool(crowd[i]) if crowd is not None else False
        p = positions[i] if positions is not None else -1
        out.append((r["counts"], h, w, c, p))
    return out


def ours(hooks, gts, dts, crowd, ratio=None, cache=None, positions=None):
    raw = hooks.mask_iou(rows(gts, crowd, positions), rows(dts), ratio, cache)
    return np.frombuffer(raw, dtype=np.float64).reshape(len(gts), len(dts))


@pytest.mark.parametrize("seed,h,w,g,d", [pytest.param(0, 64, 48, 12, 15, id="0-64-48-12-15"), pytest.param(1, 480, 640, 20, 30, id="1-480-640-20-30"), pytest.param(2, 7, 5, 6, 6, id="2-7-5-6-6"),
                                          pytest.param(3, 1, 30, 4, 5, id="3-1-30-4-5")])
def test_segm_iou_equals_pycocotools(hooks, seed, h, w, g, d):
    rng = np.random.default_rng(seed)
    gts = random_rles(rng, g, h, w)
    dts = random_rles(rng, d, h, w)
    crowd = (rng.random(g) < 0.3).astype(np.uint8)
    want = np.asarray(mask_api.iou(dts, gts, crowd.tolist())).T
    got = ours(hooks, gts, dts, crowd)
    assert got.tobytes() == np.ascontiguousarray(want).tobytes()
    # A cache keyed by position gives the same matrix, cold and warm.
    cache = hooks.new_cache("segm")
    for _ in range(2):
        cached = ours(hooks, gts, dts, crowd, cache=cache, positions=list(range(100, 100 + g)))
        assert cached.tobytes() == got.tobytes()
    assert hooks.cache_len(cache) == g


def test_segm_errors(hooks):
    a = mask_api.encode(np.zeros((480, 640), np.uint8, order="F"))
    b = mask_api.encode(np.zeros((480, 641), np.uint8, order="F"))
    with pytest.raises(ValueError, match=r"^dimension mismatch: segm IoU expects all RLEs at \[480, 640\]; got \[480, 641\]$"):
        ours(hooks, [a], [b], [0])
    with pytest.raises(ValueError, match=r"^dimension mismatch: boundary IoU expects all RLEs at \[480, 640\]; got \[480, 641\]$"):
        ours(hooks, [a], [a, b], [0], ratio=0.02)


def test_boundary_cache_across_ratios(hooks):
    rng = np.random.default_rng(5)
    gts = random_rles(rng, 10, 120, 160)
    dts = random_rles(rng, 10, 120, 160)
    crowd = np.zeros(10, np.uint8)
    crowd[3] = 1
    want = {r: ours(hooks, gts, dts, crowd, ratio=r) for r in (0.02, 0.008)}
    # Crowd rows score like crowd mask IoU, independent of the ratio.
    segm = ours(hooks, gts, dts, crowd)
    assert want[0.02][3].tobytes() == segm[3].tobytes() == want[0.008][3].tobytes()
    assert np.all(want[0.02] <= segm + 0.0)
    cache = hooks.new_cache("boundary")
    pos = list(range(10))
    for r in (0.02, 0.008, 0.02, 0.008):
        got = ours(hooks, gts, dts, crowd, ratio=r, cache=cache, positions=pos)
        assert got.tobytes() == want[r].tobytes(), r

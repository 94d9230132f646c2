"""Mask layer against pycocotools.mask: compressed counts, polygons, merge, area."""

import numpy as np
import pytest

mask_api = pytest.importorskip("pycocotools.mask")


def dense_runs(flat):
    """Runs of a column-major 0/1 vector, starting with background."""
    flat = np.asarray(flat, dtype=np.uint8) != 0
    if flat.size == 0:
        return []
    change = np.flatnonzero(flat[1:] != flat[:-1]) + 1
    bounds = np.concatenate(([0], change, [flat.size]))
    runs = np.diff(bounds).tolist()
    if flat[0]:
        runs = [0] + runs
    return runs


def random_mask(rng, h, w):
    kind = rng.integers(0, 5)
    if kind == 0:
        return rng.random((h, w)) < rng.random()
    if kind == 1:
        return np.zeros((h, w), bool) if rng.random() < 0.5 else np.ones((h, w), bool)
    m = np.zeros((h, w), bool)
    for _ in range(rng.integers(1, 4)):
        y0, x0 = rng.integers(0, h), rng.integers(0, w)
        m[y0 : y0 + rng.integers(1, h + 1), x0 : x0 + rng.integers(1, w + 1)] = True
    if kind == 3:
        m ^= rng.random((h, w)) < 0.05
    return m


def test_compressed_counts_decode_to_our_runs(hooks):
    rng = np.random.default_rng(11)
    for it in range(1500):
        h, w = (int(rng.integers(1, 60)), int(rng.integers(1, 60))) if it % 10 else (480, 640)
        m = random_mask(rng, h, w)
        rle = mask_api.encode(np.asfortranarray(m.astype(np.uint8)))
        ours = hooks.mask_decode(rle["counts"])
        flat = m.flatten(order="F")
        assert ours == dense_runs(flat)
        # The raster encoder gives the same runs, and the window fill inverts it.
        assert hooks.mask_from_raster(flat.astype(np.uint8).tobytes(), h, w) == ours
        back = hooks.mask_to_raster(ours, h, w, 0, 0, w, h)
        assert back == flat.astype(np.uint8).tobytes()
        area, clipped = hooks.mask_area(ours, h, w)
        assert area == clipped == int(mask_api.area(rle))


def random_polygon(rng, h, w):
    k = int(rng.integers(3, 16))
    style = rng.integers(0, 6)
    if style == 0:  # star-shaped, concave
        cx, cy = rng.uniform(-0.2 * w, 1.2 * w), rng.uniform(-0.2 * h, 1.2 * h)
        ang = np.sort(rng.uniform(0, 2 * np.pi, k))
        rad = rng.uniform(0.05, 0.7, k) * max(h, w)
        xs, ys = cx + rad * np.cos(ang), cy + rad * np.sin(ang)
    else:  # random order: self-intersecting
        span = 3.0 if style == 5 else 0.3
        xs = rng.uniform(-span * w, (1 + span) * w, k)
        ys = rng.uniform(-span * h, (1 + span) * h, k)
    if style == 1:
        xs, ys = np.round(xs), np.round(ys)
    elif style == 2:
        xs, ys = np.round(xs * 2) / 2, np.round(ys * 2) / 2
    xy = np.empty(2 * k)
    xy[0::2], xy[1::2] = xs, ys
    return xy.tolist()


def test_polygons_match_frpyobjects_and_merge(hooks):
    rng = np.random.default_rng(5)
    checked = 0
    for it in range(4000):
        h, w = (int(rng.integers(1, 90)), int(rng.integers(1, 90))) if it % 20 else (480, 640)
        parts = [random_polygon(rng, h, w) for _ in range(int(rng.integers(1, 4)))]
        theirs = mask_api.frPyObjects(parts, h, w)
        merged = theirs[0] if len(theirs) == 1 else mask_api.merge(theirs)
        want = hooks.mask_decode(merged["counts"])
        ours = hooks.mask_from_polygons(parts, h, w)
        assert ours == want, (h, w, parts)
        area, _ = hooks.mask_area(ours, h, w)
        assert area == int(mask_api.area(merged))
        checked += 1
    assert checked == 4000


def test_single_polygons_in_bulk(hooks):
    rng = np.random.default_rng(9)
    h, w = 120, 160
    polys = [random_polygon(rng, h, w) for _ in range(3000)]
    theirs = mask_api.frPyObjects(polys, h, w)
    ours = hooks.mask_rasterize_many(polys, h, w)
    assert ours == [hooks.mask_decode(r["counts"]) for r in theirs]


def test_merge_matches_pycocotools_on_random_masks(hooks):
    rng = np.random.default_rng(3)
    for _ in range(500):
        h, w = int(rng.integers(1, 40)), int(rng.integers(1, 40))
        ms = [random_mask(rng, h, w) for _ in range(int(rng.integers(2, 5)))]
        rles = [mask_api.encode(np.asfortranarray(m.astype(np.uint8))) for m in ms]
        want = hooks.mask_decode(mask_api.merge(rles)["counts"])
        ours = hooks.mask_merge([(hooks.mask_decode(r["counts"]), h, w) for r in rles])
        assert ours == want


def large_polygon(rng, kind, k, h, w, snap=0.0):
    """One outline of k vertices whose edges cross the same image columns many
    times: a star of random radii (the common hand-drawn shape, concave), a
    scatter of vertices in random order (self-intersecting), or a zigzag from
    beyond one side of the image to beyond the other. `snap` rounds the
    coordinates to a grid (tenths, fifths and halves fall on the x5 grid's
    ties; whole numbers on pixel edges)."""
    if kind == "star":
        ang = np.sort(rng.uniform(0, 2 * np.pi, k))
        rad = 0.6 * max(h, w) * rng.uniform(0.05, 1.0, k)
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        xs, ys = cx + rad * np.cos(ang), cy + rad * np.sin(ang)
    elif kind == "scatter":
        xs, ys = rng.uniform(-0.2 * w, 1.2 * w, k), rng.uniform(-0.2 * h, 1.2 * h, k)
    else:
        xs = np.where(np.arange(k) % 2 == 0, -1.3, w + 1.1) + rng.uniform(-0.7, 0.7, k)
        ys = (np.arange(k) + rng.uniform(-0.7, 0.7, k)) * h / k
    if snap:
        xs, ys = np.round(xs / snap) * snap, np.round(ys / snap) * snap
    xy = np.empty(2 * k)
    xy[0::2], xy[1::2] = xs, ys
    return xy.tolist()


# Past every size where the rasterizer changes course: more than 32
# crossings a column (sorted by counting rows, or by comparison in a tall
# image), 65,536 crossings and more (placed by column from the edges), one
# column or one row, vertices outside the image, few vertices but many
# crossings.
LARGE = [
    pytest.param("star", 1000, 480, 640, id="star-1000"),
    pytest.param("star", 10000, 480, 640, id="star-10000"),
    pytest.param("star", 3000, 60, 80, id="star-3000-small-image"),
    pytest.param("scatter", 50, 480, 640, id="scatter-50"),
    pytest.param("scatter", 400, 480, 640, id="scatter-400"),
    pytest.param("scatter", 100, 5000, 40, id="scatter-100-tall"),
    pytest.param("zigzag", 40, 3000, 25, id="zigzag-40-tall"),
    pytest.param("zigzag", 60, 50, 3000, id="zigzag-60-wide"),
    pytest.param("zigzag", 700, 400, 120, id="zigzag-700"),
    pytest.param("zigzag", 1400, 9000, 50, id="zigzag-1400-tall"),
    pytest.param("zigzag", 3000, 200, 1, id="zigzag-3000-one-column"),
    pytest.param("zigzag", 3000, 1, 60, id="zigzag-3000-one-row"),
]


@pytest.mark.parametrize("kind,k,h,w", LARGE)
def test_large_polygons_match_frpyobjects(hooks, kind, k, h, w):
    rng = np.random.default_rng(k + h + w)
    polys = [large_polygon(rng, kind, k, h, w, snap) for snap in (0.0, 0.1, 0.2, 0.5, 1.0)]
    theirs = mask_api.frPyObjects(polys, h, w)
    want = [hooks.mask_decode(r["counts"]) for r in theirs]
    assert hooks.mask_rasterize_many(polys, h, w) == want
    # Drawn more than once on one thread, and as the parts of one union.
    assert hooks.mask_rasterize_many(polys[::-1], h, w) == want[::-1]
    assert hooks.mask_from_polygons(polys, h, w) == hooks.mask_decode(mask_api.merge(theirs)["counts"])


def test_degenerate_large_polygons_match_frpyobjects(hooks):
    # Collinear outlines, an outline going back over itself, every vertex
    # repeated, all on one point: nothing or slivers, with many vertices.
    h, w = 120, 160
    rng = np.random.default_rng(17)
    t = np.sort(rng.uniform(-0.3, 1.3, 3000))
    line = np.stack([t * w, t * h * 0.5 + 3], 1).reshape(-1).tolist()
    star = large_polygon(rng, "star", 2000, h, w)
    back = star + [c for p in zip(star[-2::-2], star[-1::-2]) for c in p]
    twice = [c for p in zip(star[0::2], star[1::2]) for c in p * 2]
    polys = [line, line[::-1], back, twice, [7.5, 3.5] * 1000, line[:6]]
    theirs = mask_api.frPyObjects(polys, h, w)
    assert hooks.mask_rasterize_many(polys, h, w) == [hooks.mask_decode(r["counts"]) for r in theirs]


@pytest.mark.parametrize("n", [2, 3, 5, 8, 33, 500])
def test_unions_of_many_polygons_match_pycocotools_merge(hooks, n):
    # Merged in pairs, level by level: odd counts at every level.
    rng = np.random.default_rng(n)
    h, w = 96, 128
    polys = []
    for _ in range(n):
        cx, cy = rng.uniform(-5, w + 5), rng.uniform(-5, h + 5)
        polys.append((np.tile([cx, cy], 4) + rng.uniform(-8, 8, 8)).tolist())
    want = hooks.mask_decode(mask_api.merge(mask_api.frPyObjects(polys, h, w))["counts"])
    assert hooks.mask_from_polygons(polys, h, w) == want


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(
            lambda h: h.mask_decode(b"P"), "malformed RLE counts string: string ended mid-run (continuation bit set on final byte)",
            id="mask_decode-malformed-rle-counts-string-string",
        ),
        pytest.param(
            lambda h: h.mask_decode(b"1\x70"), "malformed RLE counts string: byte outside legal [0x30, 0x6F] range",
            id="mask_decode-malformed-rle-counts-string-byte",
        ),
        pytest.param(
            lambda h: h.mask_decode(b"PPPPPP4"), "malformed RLE counts string: decoded run length outside 0 to 4294967295",
            id="mask_decode-malformed-rle-counts-string-decoded-run",
        ),
        pytest.param(
            lambda h: h.mask_from_raster(b"\x00" * 5, 2, 3), "raster length 5 bytes does not match shape (2, 3) (expected h*w = 6)",
            id="mask_from_raster-raster-length-5-bytes-does-not-match",
        ),
        pytest.param(
            lambda h: h.mask_from_polygons([[1, 2, 3, 4, 5]], 4, 4), "malformed polygon: vertex slice length must be even (got 5)",
            id="mask_from_polygons-malformed-polygon-vertex-slice-length",
        ),
        pytest.param(lambda h: h.mask_from_polygons([[0, 0, 3, 0, 0, 3], [1, 2, float("nan"), 4, 5, 6]], 4, 4),
         "malformed polygon: coordinate at index 2 is not finite", id="mask_from_polygons-malformed-polygon-coordinate-at-index-2"),
        pytest.param(
            lambda h: h.mask_merge([([16], 4, 4), ([20], 4, 5)]), "mask dimension mismatch: expected (4, 4), got (4, 5)",
            id="mask_merge-mask-dimension-mismatch-expected-4-4",
        ),
    ],
)
def test_errors_carry_their_texts(hooks, call, message):
    with pytest.raises(ValueError) as info:
        call(hooks)
    assert str(info.value) == message


def test_huge_coordinates_rasterize_without_tracing(hooks):
    # One detection far outside the image: tracing it would take gigabytes.
    runs = hooks.mask_from_polygons([[-1e8, -1e8, 1e8, -1e8, 1e8, 1e8, -1e8, 1e8]], 480, 640)
    assert runs == [0, 480 * 640]
    runs = hooks.mask_from_polygons([[10, 10, 1e8, 12, 20, 30]], 480, 640)
    assert sum(runs) == 480 * 640


def test_band_of_a_square(hooks):
    # 5x5 square in a 10x10 image; ratio 0.1 of the diagonal 14.14 gives r = 1.
    m = np.zeros((10, 10), np.uint8)
    m[3:8, 2:7] = 1
    runs = hooks.mask_from_raster(m.flatten(order="F").tobytes(), 10, 10)
    flat, count = hooks.mask_band(runs, 10, 10, 0.1)
    assert count == 16
    assert sum(e - s for s, e in zip(flat[0::2], flat[1::2])) == 16

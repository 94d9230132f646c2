"""Box IoU against pycocotools.mask.iou, on every kernel path."""

import numpy as np
import pytest

mask_api = pytest.importorskip("pycocotools.mask")

PATHS = {"auto": 0, "direct": 1, "baseline": 2, "wide": 3}


def _ours(hooks, gt, crowd, dt, path=0, overlap=False):
    g = np.concatenate([gt, crowd[:, None].astype(np.float64)], axis=1)
    d = np.concatenate([dt, np.zeros((len(dt), 1))], axis=1)
    raw = hooks.bbox_iou(np.ascontiguousarray(g), np.ascontiguousarray(d), path, overlap)
    return np.frombuffer(raw, dtype=np.float64).reshape(len(gt), len(dt))


def _random_boxes(rng, n, integer):
    if integer:
        return rng.integers(0, 40, (n, 4)).astype(np.float64)
    xy = rng.uniform(-10, 600, (n, 2))
    wh = rng.uniform(0, 200, (n, 2)) * (rng.random((n, 1)) < 0.95)
    return np.concatenate([xy, wh], axis=1)


@pytest.mark.parametrize("shape", [pytest.param((1, 1), id="1-1"), pytest.param((3, 7), id="3-7"), pytest.param((4, 8), id="4-8"), pytest.param((5, 31), id="5-31"), pytest.param((31, 5), id="31-5"), pytest.param((50, 77), id="50-77"), pytest.param((200, 300), id="200-300")])
@pytest.mark.parametrize("integer", [False, True])
def test_bbox_iou_equals_pycocotools(hooks, shape, integer):
    rng = np.random.default_rng(hash((shape, integer)) % 2**32)
    g, d = shape
    gt = _random_boxes(rng, g, integer)
    dt = _random_boxes(rng, d, integer)
    crowd = (rng.random(g) < 0.3).astype(np.uint8)
    # pycocotools returns D x G with the crowd flags of the second argument.
    want = np.asarray(mask_api.iou(dt, gt, crowd.tolist())).T
    for name, path in PATHS.items():
        got = _ours(hooks, gt, crowd, dt, path)
        assert got.tobytes() == np.ascontiguousarray(want).tobytes(), name


def test_paths_bit_identical_on_wild_inputs(hooks):
    rng = np.random.default_rng(11)
    gt = _random_boxes(rng, 37, False)
    dt = _random_boxes(rng, 53, False)
    specials = np.array([np.nan, np.inf, -np.inf, -0.0, -5.0, 1e300])
    for arr in (gt, dt):
        hit = rng.random(arr.shape) < 0.1
        arr[hit] = rng.choice(specials, hit.sum())
    crowd = (rng.random(37) < 0.4).astype(np.uint8)
    for overlap in (False, True):
        base = _ours(hooks, gt, crowd, dt, PATHS["direct"], overlap)
        for name in ("auto", "baseline", "wide"):
            got = _ours(hooks, gt, crowd, dt, PATHS[name], overlap)
            np.testing.assert_array_equal(got, base, err_msg=name)  # NaN equal to NaN


def test_overlap_mask_marks_positive_intersections(hooks):
    rng = np.random.default_rng(3)
    gt = _random_boxes(rng, 40, True)
    dt = _random_boxes(rng, 60, True)
    got = _ours(hooks, gt, np.zeros(40, np.uint8), dt, 0, True)
    iw = np.minimum(gt[:, None, 0] + gt[:, None, 2], dt[None, :, 0] + dt[None, :, 2]) - np.maximum(
        gt[:, None, 0], dt[None, :, 0])
    ih = np.minimum(gt[:, None, 1] + gt[:, None, 3], dt[None, :, 1] + dt[None, :, 3]) - np.maximum(
        gt[:, None, 1], dt[None, :, 1])
    np.testing.assert_array_equal(got, ((iw > 0) & (ih > 0)).astype(np.float64))

"""The box derived for detections without `bbox` against pycocotools' toBbox."""

import random

import pytest

np = pytest.importorskip("numpy")
mask_utils = pytest.importorskip("pycocotools.mask")


def reference_box(runs, h, w):
    rle = mask_utils.frPyObjects({"size": [h, w], "counts": list(runs)}, h, w)
    return tuple(float(v) for v in mask_utils.toBbox(rle))


def random_runs(rng, h, w):
    total = h * w
    runs, left = [], total
    while left > 0 and len(runs) < 12:
        r = rng.choice([0, 0, 1, 2, rng.randrange(0, left + 1)])
        r = min(r, left)
        runs.append(r)
        left -= r
    if rng.random() < 0.7 and left > 0:
        runs.append(left)
    return runs


def test_random_masks(hooks):
    rng = random.Random(11)
    for _ in range(2000):
        h, w = rng.randrange(1, 9), rng.randrange(1, 9)
        runs = random_runs(rng, h, w)
        assert hooks.rle_tight_box(runs, h, w) == reference_box(runs, h, w), (runs, h, w)


@pytest.mark.parametrize(
    "runs",
    [
        pytest.param([], id="empty"),
        pytest.param([20], id="20"),
        pytest.param([0, 20], id="0-20"),
        pytest.param([5, 0, 15], id="5-0-15"),
        pytest.param([19, 1], id="19-1"),
        pytest.param([0, 1, 19], id="0-1-19"),
        pytest.param([3, 2, 0, 0, 15], id="3-2-0-0-15"),
        pytest.param([0, 0, 20], id="0-0-20"),
    ],
)
def test_edge_masks(hooks, runs):
    assert hooks.rle_tight_box(runs, 4, 5) == reference_box(runs, 4, 5)

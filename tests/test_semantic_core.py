"""The semantic confusion core against NumPy's bincount and torchmetrics.

Runs through the test hooks (built by `make cpp-test`); the public semantic
functions are tested with the Python bindings.
"""

import warnings

import numpy as np
import pytest

DTYPES = {8: np.uint8, 16: np.uint16, 32: np.uint32}


def label_pair(rng, shape, n_classes, bits, ignore):
    """A ground truth of runs (whole 8-pixel words uniform or equal) and a
    prediction copying it with noise; predictions stay below n_classes."""
    size = shape[0] * shape[1]
    runs = rng.integers(1, 24, size=size // 4 + 2)
    values = rng.integers(0, n_classes, size=runs.size)
    gt = np.repeat(values, runs)[:size]
    if gt.size < size:
        gt = np.concatenate([gt, rng.integers(0, n_classes, size - gt.size)])
    dt = gt.copy()
    noisy = rng.random(size) < rng.uniform(0.0, 0.4)
    dt[noisy] = rng.integers(0, n_classes, int(noisy.sum()))
    if ignore is not None:
        gt[rng.random(size) < 0.05] = ignore
    dtype = DTYPES[bits]
    return gt.astype(dtype).reshape(shape), dt.astype(dtype).reshape(shape)


def bincount_reference(pairs, n_classes, ignore):
    counts = np.zeros(n_classes * n_classes, dtype=np.int64)
    for gt, dt in pairs:
        g = gt.astype(np.int64).ravel()
        d = dt.astype(np.int64).ravel()
        keep = (g < n_classes) & (d < n_classes)
        if ignore is not None:
            keep &= g != ignore
        counts += np.bincount(n_classes * g[keep] + d[keep], minlength=n_classes * n_classes)
    return counts.reshape(n_classes, n_classes)


def metrics_reference(cm):
    tp = np.diag(cm).astype(np.float64)
    gt = cm.sum(1).astype(np.float64)
    dt = cm.sum(0).astype(np.float64)
    union = gt + dt - tp
    with np.errstate(invalid="ignore", divide="ignore"):
        iou = tp / union
        acc = tp / gt
    total = gt.sum()
    return {
        "miou": float(np.mean(iou[union > 0])) if (union > 0).any() else 0.0,
        "mean_accuracy": float(np.mean(acc[gt > 0])) if (gt > 0).any() else 0.0,
        "pixel_accuracy": float(tp.sum() / total) if total else 0.0,
        "fwiou": float(np.sum((gt / total)[gt > 0] * iou[gt > 0])) if total else 0.0,
        "iou": iou,
    }


CASES = [
    pytest.param(8, 19, 255, [(1024 // 8, 2048 // 8)] * 3, id="u8-cityscapes-classes-ignore255"),
    pytest.param(8, 256, None, [(7, 13), (1, 1), (33, 65)], id="u8-every-byte-a-class"),
    pytest.param(8, 3, None, [(5, 3)] * 41, id="u8-more-images-than-splits"),
    pytest.param(16, 300, 65535, [(40, 41), (3, 1000)], id="u16-ignore-outside-classes"),
    pytest.param(32, 150, None, [(64, 64), (17, 9)], id="u32-no-ignore"),
    pytest.param(8, 1, None, [(9, 9)], id="u8-one-class"),
]


@pytest.mark.parametrize("bits,n_classes,ignore,shapes", CASES)
def test_counts_and_metrics_equal_numpy_bincount(hooks, bits, n_classes, ignore, shapes):
    rng = np.random.default_rng(bits * 1000 + n_classes)
    pairs = [label_pair(rng, s, n_classes, bits, ignore) for s in shapes]
    cm = bincount_reference(pairs, n_classes, ignore)
    want = metrics_reference(cm)
    for threads in (0, 4):
        got = hooks.semantic_summary(pairs, bits, n_classes, ignore, "strict", threads)
        counts = np.frombuffer(got["counts"], dtype=np.uint64).reshape(n_classes, n_classes)
        np.testing.assert_array_equal(counts, cm)
        for key in ("miou", "mean_accuracy", "pixel_accuracy", "fwiou"):
            assert got[key] == pytest.approx(want[key], rel=1e-12, abs=1e-15), key
        iou = np.array([c[0] for c in got["per_class"]])
        np.testing.assert_allclose(iou, want["iou"], rtol=1e-12, equal_nan=True)


def test_zero_support_classes_by_parity(hooks):
    gt = np.array([[0, 0, 1, 1]], dtype=np.uint8)
    dt = np.array([[0, 0, 1, 0]], dtype=np.uint8)
    strict = hooks.semantic_summary([(gt, dt)], 8, 4, None, "strict", 0)
    corrected = hooks.semantic_summary([(gt, dt)], 8, 4, None, "corrected", 0)
    for cls in (2, 3):
        assert all(np.isnan(v) for v in strict["per_class"][cls][:3])
        assert corrected["per_class"][cls][:3] == (0.0, 0.0, 0.0)
    for key in ("miou", "mean_accuracy", "pixel_accuracy", "fwiou"):
        assert strict[key] == corrected[key]
    assert strict["miou"] == pytest.approx((2 / 3 + 1 / 2) / 2)


@pytest.mark.parametrize(
    "n_classes,ignore,absent",
    [
        pytest.param(19, 255, (), id="every-class-present-ignore255"),
        pytest.param(12, None, (3, 7), id="absent-classes-no-ignore"),
        pytest.param(40, 255, (0, 39), id="absent-classes-ignore255"),
    ],
)
def test_miou_equals_torchmetrics_jaccard_macro(hooks, n_classes, ignore, absent):
    torch = pytest.importorskip("torch")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from torchmetrics.classification import MulticlassJaccardIndex
    rng = np.random.default_rng(n_classes)
    pairs = [label_pair(rng, (96, 128), n_classes, 8, ignore) for _ in range(3)]
    for gt, dt in pairs:
        for a in absent:  # absent from both maps: a zero union
            gt[gt == a] = (a + 1) % n_classes
            dt[dt == a] = (a + 1) % n_classes
    metric = MulticlassJaccardIndex(
        num_classes=n_classes, average="macro", ignore_index=ignore if ignore is not None else None
    )
    for gt, dt in pairs:
        metric.update(torch.from_numpy(dt.astype(np.int64)), torch.from_numpy(gt.astype(np.int64)))
    want = float(metric.compute())
    got = hooks.semantic_summary(pairs, 8, n_classes, ignore, "corrected", 3)
    # torchmetrics accumulates in float32.
    assert got["miou"] == pytest.approx(want, abs=2e-6)


def test_class_count_refused_before_allocating(hooks):
    gt = np.zeros((2, 2), dtype=np.uint8)
    with pytest.raises(ValueError, match="n_classes=70000 needs 4900000000 confusion counters"):
        hooks.semantic_summary([(gt, gt)], 8, 70000, None, "strict", 0)

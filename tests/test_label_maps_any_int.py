"""Label maps of any signed or unsigned 8- to 64-bit integer type, as NumPy
arrays or as CPU tensors of any DLPack producer (torch), on every semantic
and panoptic route: the counts equal those of the same maps as uint8/uint32,
and a value no id can be (negative, or past 2^32 - 1) is refused naming the
image and the value."""

import re

import numpy as np
import pytest

import tolmark._core as core
from panoptic_inputs import categories_json, dt_segments_json, gt_segments_json, rank_items, summary_state
from test_panoptic_oracles import generated_pairs

torch = pytest.importorskip("torch")

N = 19
SHAPE = (300, 400)  # past the 64 K-pixel pieces and the narrow table's switch
IDS = [2, 5, 8]


def semantic_maps(seed=3):
    rng = np.random.default_rng(seed)
    gt, dt = {}, {}
    for i in IDS:
        g = rng.integers(0, N, size=SHAPE).astype(np.uint8)
        g[rng.random(SHAPE) < 0.05] = 255
        d = np.where(rng.random(SHAPE) < 0.2, rng.integers(0, N, size=SHAPE), g).astype(np.uint8)
        d[g == 255] = 0
        gt[i], dt[i] = g, d
    return gt, dt


def argmax_tensor(m):
    """An int64 map as `logits.argmax(0)` gives it."""
    logits = torch.nn.functional.one_hot(torch.from_numpy(m.astype(np.int64)), 256).permute(2, 0, 1).float()
    out = logits.argmax(0)
    assert out.dtype == torch.int64
    return out


FORMS = {
    "numpy-int64": lambda m: m.astype(np.int64),
    "numpy-int32": lambda m: m.astype(np.int32),
    "numpy-int16": lambda m: m.astype(np.int16),
    "numpy-uint64": lambda m: m.astype(np.uint64),
    "numpy-int64-fortran": lambda m: np.asfortranarray(m.astype(np.int64)),
    "torch-uint8": lambda m: torch.from_numpy(m.copy()),
    "torch-int64-argmax": argmax_tensor,
    "torch-int32-transposed": lambda m: torch.from_numpy(np.ascontiguousarray(m.T).astype(np.int32)).T,
    "torch-uint32": lambda m: torch.from_numpy(m.astype(np.uint32)),
}


def sem_arrays(gt, dt, threads, **kw):
    return core.evaluate_semantic_from_arrays(gt, dt, N, "corrected", ignore_label=255, num_threads=threads, **kw)


def sem_background(gt, dt, threads, **kw):
    ev = core.BackgroundSemanticEvaluator(N, "corrected", ignore_label=255, num_threads=threads)
    for i in gt:
        ev.submit(i, gt[i], dt[i])
    return ev.finalize()


def sem_partials(gt, dt, threads, **kw):
    blob = core.evaluate_semantic_to_partial(gt, dt, N, "corrected", 0, ignore_label=255, num_threads=threads)
    return core.merge_semantic_partials(N, [blob], "corrected", ignore_label=255)


def sem_partitioned(gt, dt, threads, **kw):
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": i, "fold": "a"} for i in gt]}
    return core.evaluate_semantic_partitioned(gt, dt, N, "corrected", manifest, ignore_label=255,
                                              num_threads=threads, **kw).overall


SEMANTIC_ROUTES = [sem_arrays, sem_background, sem_partials, sem_partitioned]


@pytest.mark.parametrize("threads", [1, 4], ids=["one-thread", "pool-4"])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("route", SEMANTIC_ROUTES, ids=lambda r: r.__name__)
def test_semantic_maps_of_any_integer_count_as_uint8(route, form, threads):
    gt, dt = semantic_maps()
    want = sem_arrays(gt, dt, 1).confusion_matrix.counts()
    conv = FORMS[form]
    # Both sides converted, and each against a uint8 other side.
    for g, d in (({i: conv(m) for i, m in gt.items()}, {i: conv(m) for i, m in dt.items()}),
                 (gt, {i: conv(m) for i, m in dt.items()})):
        got = route(g, d, threads).confusion_matrix.counts()
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("route", [sem_arrays, sem_partitioned], ids=lambda r: r.__name__)
def test_remapped_wide_predictions(route):
    gt, dt = semantic_maps(4)
    remap = {3: 4, 4: 3}
    want = sem_arrays(gt, dt, 1, label_remap=remap).confusion_matrix.counts()
    got = route(gt, {i: argmax_tensor(m) for i, m in dt.items()}, 3, label_remap=remap).confusion_matrix.counts()
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("threads", [1, 4], ids=["one-thread", "pool-4"])
@pytest.mark.parametrize("bad, shown", [(-1, "-1"), (2**32, "4294967296"), (-(2**63), str(-(2**63)))])
@pytest.mark.parametrize("tensor", [False, True], ids=["numpy", "torch"])
@pytest.mark.parametrize("route", SEMANTIC_ROUTES, ids=lambda r: r.__name__)
def test_semantic_value_no_class_id_can_be_is_refused(route, tensor, bad, shown, threads):
    gt, dt = semantic_maps()
    d5 = dt[5].astype(np.int64)
    d5[123, 45] = bad
    dt[5] = torch.from_numpy(d5) if tensor else d5
    side = "BackgroundSemanticEvaluator dt" if route is sem_background else "semantic dt"
    with pytest.raises(ValueError, match="^" + re.escape(f"{side} label_maps[5] holds {shown} at (123, 45): "
                                                         "a class id is from 0 to 4294967295") + "$"):
        route(gt, dt, threads)


def test_semantic_tensor_refusals_say_what_was_given():
    g = np.zeros((2, 2), np.uint8)
    for value, got in ((torch.zeros((2, 2)), "a 2-D Tensor of float32"),
                       (torch.zeros((2, 2, 1), dtype=torch.uint8), "a 3-D Tensor of uint8"),
                       (torch.zeros((2, 2), dtype=torch.bool), "a 2-D Tensor of bool")):
        with pytest.raises(ValueError, match=r"^semantic dt label_maps\[1\] must be a 2-D array or CPU tensor of 8- "
                           r"to 64-bit integers \(signed or unsigned\); got " + re.escape(got) + "$"):
            core.evaluate_semantic_from_arrays({1: g}, {1: value}, 3, "strict")


# ---------------------------------------------------------------------------
# Panoptic.

def panoptic_pairs():
    pairs, cats = generated_pairs(11, n_images=4, h=120, w=160)
    return sorted(pairs, key=lambda p: p.image_id), cats


PANOPTIC_FORMS = {
    "numpy-int64": lambda m: m.astype(np.int64),
    "numpy-uint16": lambda m: m.astype(np.uint16),
    "numpy-int32-fortran": lambda m: np.asfortranarray(m.astype(np.int32)),
    "torch-int64": lambda m: torch.from_numpy(m.astype(np.int64)),
    "torch-uint32-transposed": lambda m: torch.from_numpy(np.ascontiguousarray(m.T)).T,
    "torch-int32": lambda m: torch.from_numpy(m.astype(np.int32)),
}


def pan_handles(pairs, cats, conv):
    gt = core.PanopticDataset.from_arrays({p.image_id: conv(p.gt_map) for p in pairs}, gt_segments_json(pairs),
                                          categories_json(cats))
    dt = core.PanopticPredictions.from_arrays({p.image_id: conv(p.dt_map) for p in pairs}, dt_segments_json(pairs))
    return core.evaluate_panoptic(gt, dt, "strict")


def pan_partials(pairs, cats, conv):
    items = [(i, conv(gm), gj, conv(dm), dj) for i, gm, gj, dm, dj in rank_items(pairs)]
    blob = core.evaluate_panoptic_to_partial(items, categories_json(cats), "strict", 0)
    return core.merge_panoptic_partials(categories_json(cats), [blob], "strict")


def pan_background(pairs, cats, conv):
    ev = core.BackgroundPanopticEvaluator(categories_json(cats), "strict", num_threads=2)
    for i, gm, gj, dm, dj in rank_items(pairs):
        ev.submit(i, conv(gm), gj, conv(dm), dj)
    return ev.finalize()


PANOPTIC_ROUTES = [pan_handles, pan_partials, pan_background]


@pytest.mark.parametrize("form", PANOPTIC_FORMS)
@pytest.mark.parametrize("route", PANOPTIC_ROUTES, ids=lambda r: r.__name__)
def test_panoptic_maps_of_any_integer_equal_uint32(route, form):
    pairs, cats = panoptic_pairs()
    want = summary_state(pan_handles(pairs, cats, lambda m: m))
    assert summary_state(route(pairs, cats, PANOPTIC_FORMS[form])) == want


@pytest.mark.parametrize("tensor", [False, True], ids=["numpy", "torch"])
@pytest.mark.parametrize("route", PANOPTIC_ROUTES, ids=lambda r: r.__name__)
def test_panoptic_value_no_segment_id_can_be_is_refused(route, tensor):
    pairs, cats = panoptic_pairs()
    victim = pairs[1].image_id
    m = pairs[1].dt_map.astype(np.int64)
    m[7, 9] = -5

    def conv(x):
        if x is pairs[1].dt_map:
            return torch.from_numpy(m) if tensor else m
        return x

    with pytest.raises(ValueError, match="^" + re.escape(f"panoptic label map of image_id={victim} holds -5 at (7, 9): "
                                                         "a segment id is from 0 to 4294967295") + "$"):
        route(pairs, cats, conv)

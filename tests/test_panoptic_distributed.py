"""Distributed panoptic evaluation: rank partials merged equal the one-shot
evaluation; the item checks and the partial errors."""

import json

import numpy as np
import pytest

import tolmark._core as core
from panoptic_inputs import categories_json, handles, rank_items, summary_state
from test_panoptic_oracles import generated_pairs


def one_shot(pairs, cats, parity="strict", **kw):
    gt, dt = handles(pairs, cats)
    return core.evaluate_panoptic(gt, dt, parity, **kw)


@pytest.mark.parametrize("ranks", [1, 2, 3])
@pytest.mark.parametrize("retain", [False, True])
@pytest.mark.parametrize("boundary", [False, True])
def test_partials_merged_equal_one_shot(ranks, retain, boundary):
    pairs, cats = generated_pairs(20, n_images=9, h=48, w=64, with_crowd=True)
    items = rank_items(pairs)
    cj = categories_json(cats)
    blobs = [
        core.evaluate_panoptic_to_partial(items[r::ranks], cj, "strict", r, retain_per_image_deltas=retain,
                                          boundary=boundary, num_threads=2 if r % 2 else None)
        for r in range(ranks)
    ]
    merged = core.merge_panoptic_partials(cj, blobs, "strict", retain_per_image_deltas=retain, boundary=boundary)
    want = one_shot(pairs, cats, "strict", boundary=boundary)
    if retain or ranks == 1:
        assert summary_state(merged) == summary_state(want)
    else:
        # Totals added rank by rank: the IoU sums may differ in the last bits.
        got, want = summary_state(merged)[0], summary_state(want)[0]
        for c, row in want["per_class"].items():
            assert got["per_class"][c][3:6] == row[3:6]
            np.testing.assert_allclose(got["per_class"][c][:3] + (got["per_class"][c][6],), row[:3] + (row[6],),
                                       rtol=1e-12)


def test_empty_rank():
    cj = categories_json({1: True, 2: False})
    blob = core.evaluate_panoptic_to_partial([], cj, "corrected", 0)
    s = core.merge_panoptic_partials(cj, [blob], "corrected")
    assert (s.pq, s.n, s.per_class()) == (0.0, 0, {})
    # An empty rank is a rank; an empty list is nothing to merge.
    with pytest.raises(ValueError, match="^merge_panoptic_partials got no partials: there is nothing to merge"):
        core.merge_panoptic_partials(cj, [], "corrected")


@pytest.mark.parametrize("num_threads", [None, 2])
def test_duplicate_image_ids(num_threads):
    pairs, cats = generated_pairs(21, n_images=2, h=16, w=16)
    items = rank_items(pairs)
    with pytest.raises(ValueError, match=rf"^duplicate panoptic image_id={pairs[0].image_id} in streaming evaluator$"):
        core.evaluate_panoptic_to_partial([items[0], items[1], items[0]], categories_json(cats), "strict", 0,
                                          num_threads=num_threads)


@pytest.mark.parametrize(
    "item, exc, text",
    [
        pytest.param("list", ValueError, "evaluate_panoptic_to_partial expects a list of 5-tuples (image_id, "
                     "gt_label_map, gt_segments_info, dt_label_map, dt_segments_info)", id="list-item"),
        pytest.param("short", ValueError, "evaluate_panoptic_to_partial expects 5-tuples; got 4-tuple", id="4-tuple"),
        pytest.param("float64", TypeError, "expected a 2-D integer numpy.ndarray or CPU tensor, got ndarray", id="float64-map"),
        pytest.param("negative", ValueError, "panoptic label map of image_id=", id="negative-int64-map"),
        pytest.param("str-json", TypeError, None, id="str-json"),
        pytest.param("bad-json", ValueError, "invalid panoptic input: segments_info JSON for image_id=", id="bad-json"),
    ],
)
def test_item_errors(item, exc, text):
    pairs, cats = generated_pairs(22, n_images=1, h=16, w=16)
    good = rank_items(pairs)[0]
    bad = {
        "list": list(good),
        "short": good[:4],
        "float64": (good[0], good[1].astype(np.float64)) + good[2:],
        "negative": (good[0], np.where(np.eye(*good[1].shape, dtype=bool), -1, good[1].astype(np.int64))) + good[2:],
        "str-json": good[:2] + (good[2].decode(),) + good[3:],
        "bad-json": good[:2] + (b"[{]",) + good[3:],
    }[item]
    with pytest.raises(exc) as e:
        core.evaluate_panoptic_to_partial([bad], categories_json(cats), "strict", 0)
    if text is not None:
        assert str(e.value).startswith(text)


def test_segments_as_bytearray_or_int_sequence():
    pairs, cats = generated_pairs(23, n_images=2, h=16, w=16)
    items = rank_items(pairs)
    cj = categories_json(cats)
    alt = [(i, g, bytearray(gj), d, list(dj)) for i, g, gj, d, dj in items]
    a = core.merge_panoptic_partials(cj, [core.evaluate_panoptic_to_partial(items, cj, "strict", 0)], "strict")
    b = core.merge_panoptic_partials(cj, [core.evaluate_panoptic_to_partial(alt, cj, "strict", 0)], "strict")
    assert summary_state(a) == summary_state(b)


def test_argument_errors():
    cj = categories_json({1: True, 2: False})
    with pytest.raises(OverflowError) as e:
        core.evaluate_panoptic_to_partial([], cj, "strict", -1)
    assert e.value.__notes__ == ["while processing 'rank_id'"]
    with pytest.raises(TypeError):
        core.evaluate_panoptic_to_partial((), cj, "strict", 0)
    with pytest.raises(ValueError, match="^unknown panoptic parity_mode"):
        core.evaluate_panoptic_to_partial([], cj, "Strict", 0)
    with pytest.raises(ValueError, match=r"^panoptic JSON parse error: "):
        core.evaluate_panoptic_to_partial([], b"{", "strict", 0)
    core.evaluate_panoptic_to_partial([], cj, "strict", 0, dilation_ratio=-1.0)
    with pytest.raises(ValueError, match=r"^dilation_ratio must be a positive finite float when boundary=True, got 0$"):
        core.evaluate_panoptic_to_partial([], cj, "strict", 0, boundary=True, dilation_ratio=0.0)
    with pytest.raises(ValueError, match=r"^merge_panoptic_partials expects a list of bytes objects; "
                                         r"partials\[0\] is bytearray; pass bytes\(value\)$"):
        core.merge_panoptic_partials(cj, [bytearray(b"x")], "strict")


@pytest.mark.parametrize(
    "written,merged,text",
    [
        pytest.param({}, dict(boundary=True), "boundary=False, this merge has boundary=True", id="boundary"),
        pytest.param(dict(boundary=True), {},
                     "boundary=True (dilation_ratio=0.02), this merge has boundary=False", id="boundary-ratio"),
        pytest.param(dict(boundary=True), dict(boundary=True, dilation_ratio=0.03),
                     "dilation_ratio=0.02, this merge has dilation_ratio=0.03", id="dilation_ratio"),
        pytest.param({}, dict(retain_per_image_deltas=True),
                     "retain_per_image_deltas=False, this merge has retain_per_image_deltas=True", id="deltas"),
        pytest.param({}, dict(things_stuff_split=False),
                     "things_stuff_split=True, this merge has things_stuff_split=False", id="split"),
        # A ratio neither this merge's nor the default: the settings the hash covers are named.
        pytest.param(dict(boundary=True, dilation_ratio=0.05), dict(boundary=True, dilation_ratio=0.03),
                     "other settings: its things_stuff_split, retain_per_image_deltas, boundary or dilation_ratio "
                     "differ from this merge's", id="unknown-ratio"),
    ],
)
def test_params_mismatch_names_the_setting_and_the_rank(written, merged, text):
    pairs, cats = generated_pairs(24, n_images=2, h=16, w=16)
    cj = categories_json(cats)
    blob = core.evaluate_panoptic_to_partial(rank_items(pairs), cj, "corrected", 5, **written)
    with pytest.raises(core.PartialParamsMismatch) as e:
        core.merge_panoptic_partials(cj, [blob], "corrected", **merged)
    assert str(e.value).startswith(f"partial params_hash mismatch: the partial of rank 5 was written with {text} "
                                   "(expected ["), str(e.value)


def test_merge_errors():
    pairs, cats = generated_pairs(24, n_images=4, h=16, w=16)
    items = rank_items(pairs)
    cj = categories_json(cats)
    a = core.evaluate_panoptic_to_partial(items[:2], cj, "strict", 0)
    b = core.evaluate_panoptic_to_partial(items[2:], cj, "strict", 0)
    with pytest.raises(core.PartialRankCollision) as e:
        core.merge_panoptic_partials(cj, [a, b], "strict")
    assert e.value.rank_id == 0
    with pytest.raises(core.PartialParamsMismatch):
        core.merge_panoptic_partials(cj, [a], "strict", boundary=True)
    with pytest.raises(core.PartialParamsMismatch):
        core.merge_panoptic_partials(cj, [a], "strict", retain_per_image_deltas=True)
    with pytest.raises(core.PartialDatasetMismatch):
        core.merge_panoptic_partials(categories_json({**cats, 7: True}), [a], "strict")
    with pytest.raises(core.PartialFormatMismatch) as e:
        core.merge_panoptic_partials(categories_json({**cats, 50: True}), [a], "strict")
    assert e.value.kind == "grid_mismatch"
    with pytest.raises(core.PartialFormatMismatch) as e:
        core.merge_panoptic_partials(cj, [b"XXXX" + a[4:]], "strict")
    assert e.value.kind == "wrong_magic"
    c = core.evaluate_panoptic_to_partial(items[1:3], cj, "strict", 1)
    with pytest.raises(core.PartialPartitionOverlap) as e:
        core.merge_panoptic_partials(cj, [a, c], "strict")
    assert e.value.image_id == pairs[1].image_id

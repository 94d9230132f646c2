"""Per-rank partial blobs of instance evaluation merged back into the one-shot
summary, and the partial exceptions of blobs that must not merge."""

import json
import random
import warnings

import pytest

import tolmark._core as core
from eval_sets import make_set, to_bytes

KINDS = ["bbox", "segm", "boundary", "keypoints"]


def one_shot(kind, gt_b, dt_b, parity):
    if kind == "bbox":
        return core.evaluate_bbox_summary(gt_b, dt_b, parity, [1, 10, 100], True).stats
    if kind == "segm":
        return core.evaluate_segm_summary(gt_b, dt_b, parity, [1, 10, 100], True).stats
    if kind == "boundary":
        return core.evaluate_boundary_summary(gt_b, dt_b, parity, [1, 10, 100], True, 0.02).stats
    return core.evaluate_keypoints_summary(gt_b, dt_b, parity, [20], True, {}).stats


def split_by_image(dets, n, rng):
    """Detections of each image go to one rank; ranks get uneven shares (the
    first rank takes about half the images, some ranks may get none)."""
    images = sorted({d["image_id"] for d in dets})
    rng.shuffle(images)
    owner = {}
    for j, im in enumerate(images):
        owner[im] = 0 if j < len(images) // 2 else rng.randrange(n)
    shares = [[] for _ in range(n)]
    for d in dets:
        shares[owner[d["image_id"]]].append(d)
    return shares


def data(kind, seed=0):
    gt, dets = make_set(seed=seed, kind="segm" if kind == "boundary" else kind)
    return gt, dets, to_bytes(gt)


@pytest.mark.parametrize("parity", ["strict", "corrected"])
@pytest.mark.parametrize("n_ranks", [1, 2, 5])
@pytest.mark.parametrize("kind", KINDS)
def test_merged_ranks_equal_one_shot(kind, n_ranks, parity):
    gt, dets, gt_b = data(kind, seed=n_ranks)
    shares = split_by_image(dets, n_ranks, random.Random(n_ranks * 31 + len(kind)))
    assert sum(map(len, shares)) == len(dets)
    # Detections go in as JSON bytes on some ranks and as result dicts on others.
    blobs = [
        core.evaluate_instance_to_partial(gt_b, to_bytes(share) if r % 2 == 0 else share, kind, r,
                                          parity_mode=parity)
        for r, share in enumerate(shares)
    ]
    assert all(isinstance(b, bytes) for b in blobs)
    merged = core.merge_instance_partials(gt_b, blobs[::-1], kind, parity_mode=parity)
    assert merged.stats == one_shot(kind, gt_b, to_bytes(dets), parity)


def test_merge_past_the_first_storage_blocks_equals_one_shot():
    """Enough cells (blobs of 0.7 MB in all) that the merged store spans
    several of its largest (256 KiB) blocks."""
    gt, dets = make_set(seed=11, n_images=600)
    gt_b = to_bytes(gt)
    shares = [[d for d in dets if d["image_id"] % 8 == r] for r in range(8)]
    blobs = [core.evaluate_instance_to_partial(gt_b, s, "bbox", r) for r, s in enumerate(shares)]
    assert sum(map(len, blobs)) > 600_000
    assert core.merge_instance_partials(gt_b, blobs, "bbox").stats == one_shot("bbox", gt_b, to_bytes(dets),
                                                                              "corrected")


def test_max_dets_only_its_largest_entry_counts():
    gt, dets, gt_b = data("bbox")
    dt_b = to_bytes(dets)
    a = core.evaluate_instance_to_partial(gt_b, dt_b, "bbox", 0, max_dets=[100, 1, 10])
    assert a == core.evaluate_instance_to_partial(gt_b, dt_b, "bbox", 0, max_dets=[5, 50, 100])
    assert a == core.evaluate_instance_to_partial(gt_b, dt_b, "bbox", 0, memory_budget_bytes=8589934592)
    # A ladder the summary cannot read is refused at the rank, as the one-shot refuses it.
    with pytest.raises(ValueError, match="^invalid config: max_dets index 1 is out of range for a ladder of length 1") as one_shot:
        core.evaluate_bbox_summary(gt_b, dt_b, "corrected", [100], True)
    with pytest.raises(ValueError) as rank:
        core.evaluate_instance_to_partial(gt_b, dt_b, "bbox", 0, max_dets=[100])
    assert str(rank.value) == str(one_shot.value)
    with pytest.raises(ValueError, match="^max_dets must contain at least one entry$"):
        core.evaluate_instance_to_partial(b"not json", dt_b, "bbox", 0, max_dets=[])


@pytest.fixture(scope="module")
def two_blobs():
    gt, dets, gt_b = data("bbox")
    a, b = split_by_image(dets, 2, random.Random(5))
    return gt_b, [core.evaluate_instance_to_partial(gt_b, s, "bbox", r, parity_mode="strict")
                  for r, s in enumerate((a, b))], a


def test_corrupted_blob_is_a_format_mismatch(two_blobs):
    gt_b, blobs, _ = two_blobs
    flipped = bytearray(blobs[1])
    flipped[len(flipped) // 2] ^= 0x40
    for bad in (bytes(flipped), blobs[1][: len(blobs[1]) // 3], b"", b"\x00" * 64):
        with pytest.raises(core.PartialFormatMismatch) as e:
            core.merge_instance_partials(gt_b, [blobs[0], bad], "bbox", parity_mode="strict")
        assert isinstance(e.value.kind, str) and e.value.kind


def test_mismatched_blobs_name_what_differs(two_blobs):
    gt_b, blobs, _ = two_blobs
    with pytest.raises(core.PartialFormatMismatch) as e:
        core.merge_instance_partials(gt_b, blobs, "bbox")  # corrected
    assert e.value.kind == "parity_mismatch"
    with pytest.raises(core.PartialFormatMismatch) as e:
        core.merge_instance_partials(gt_b, blobs, "segm", parity_mode="strict")
    assert e.value.kind == "kernel_mismatch"
    with pytest.raises(core.PartialParamsMismatch) as e:
        core.merge_instance_partials(gt_b, blobs, "bbox", parity_mode="strict", max_dets=[1, 10, 20])
    assert e.value.expected != e.value.actual
    other = json.loads(gt_b)
    other["annotations"] = other["annotations"][1:]
    with pytest.raises(core.PartialDatasetMismatch) as e:
        core.merge_instance_partials(to_bytes(other), blobs, "bbox", parity_mode="strict")
    assert e.value.expected != e.value.actual


def hexed(h):
    return "[" + ", ".join(f"{b:02x}" for b in h) + "]"


ONE_CATEGORY = {
    "images": [{"id": i, "width": 64, "height": 64} for i in (1, 2)],
    "categories": [{"id": 1, "name": "a"}],
    "annotations": [{"id": i, "image_id": i, "category_id": 1, "bbox": [0, 0, 8, 8], "area": 64, "iscrowd": 0}
                    for i in (1, 2)],
}
# Image 1 holds 30 detections, past a cap of 20 but not of 100.
MANY = [{"image_id": 1, "category_id": 1, "bbox": [j, 0, 8, 8], "score": 1 - j / 64} for j in range(30)]


@pytest.mark.parametrize(
    "written,merged,text",
    [
        pytest.param(dict(max_dets=[1, 10, 100]), dict(max_dets=[1, 10, 20]),
                     "the partial of rank 3 was written with max_dets up to 100, this merge has max_dets up to 20",
                     id="max_dets"),
        # A cap outside the usual ones, told by the blob's largest cell.
        pytest.param(dict(max_dets=[1, 10, 23]), dict(max_dets=[1, 10, 100]),
                     "the partial of rank 3 was written with max_dets up to 23, this merge has max_dets up to 100",
                     id="max_dets-from-cells"),
        # With one category use_cats leaves the grid's shape alone.
        pytest.param(dict(use_cats=True), dict(use_cats=False),
                     "the partial of rank 3 was written with use_cats=True, this merge has use_cats=False",
                     id="use_cats"),
        pytest.param(dict(use_cats=False, dt_area="supplied"), dict(use_cats=True),
                     "the partial of rank 3 was written with use_cats=False, this merge has use_cats=True",
                     id="use_cats-under-another-area-rule"),
    ],
)
def test_params_mismatch_names_the_setting_and_the_rank(written, merged, text):
    gt_b = to_bytes(ONE_CATEGORY)
    blob = core.evaluate_instance_to_partial(gt_b, MANY, "bbox", 3, **written)
    with pytest.raises(core.PartialParamsMismatch) as e:
        core.merge_instance_partials(gt_b, [blob], "bbox", **merged)
    got = e.value
    assert (type(got.expected), len(got.expected), type(got.actual), len(got.actual)) == (bytes, 32, bytes, 32)
    assert str(got) == (f"partial params_hash mismatch: {text} (expected {hexed(got.expected)}, "
                        f"got {hexed(got.actual)})")


def test_overlapping_and_colliding_ranks(two_blobs):
    gt_b, blobs, share_a = two_blobs
    again = core.evaluate_instance_to_partial(gt_b, share_a[:1], "bbox", 7, parity_mode="strict")
    with pytest.raises(core.PartialPartitionOverlap) as e:
        core.merge_instance_partials(gt_b, [blobs[0], again], "bbox", parity_mode="strict")
    assert (e.value.rank_a, e.value.rank_b) == (0, 7) and e.value.image_id == share_a[0]["image_id"]
    with pytest.raises(core.PartialRankCollision) as e:
        core.merge_instance_partials(gt_b, [blobs[0], blobs[0]], "bbox", parity_mode="strict")
    assert e.value.rank_id == 0


@pytest.mark.parametrize(
    "call, exc, text",
    [
        pytest.param(lambda g, d: core.evaluate_instance_to_partial(g, d, "BBOX", 0), ValueError,
                     "invalid iou_type BBOX; expected", id="to-partial-iou-type"),
        pytest.param(lambda g, d: core.merge_instance_partials(g, [], "BBOX"), core.InvalidConfigError,
                     "invalid config: invalid iou_type BBOX; expected", id="merge-iou-type"),
        pytest.param(lambda g, d: core.merge_instance_partials(g, (), "bbox"), TypeError, "list", id="tuple"),
        pytest.param(lambda g, d: core.merge_instance_partials(g, [bytearray(b"x")], "bbox"), ValueError,
                     "partials must be a sequence of bytes objects", id="bytearray"),
        pytest.param(lambda g, d: core.merge_instance_partials(g, [], "bbox", dilation_ratio=0.0), ValueError,
                     "dilation_ratio", id="merge-checks-dilation"),
        pytest.param(lambda g, d: core.evaluate_instance_to_partial(g, d, "bbox", -1), OverflowError, None,
                     id="negative-rank"),
        pytest.param(lambda g, d: core.evaluate_instance_to_partial(g, d, "bbox", 2**32), OverflowError, None,
                     id="rank-too-large"),
        pytest.param(lambda g, d: core.merge_instance_partials(g, [], "bbox", cast_inputs=1), TypeError, None,
                     id="merge-cast-inputs-bool"),
        pytest.param(lambda g, d: core.evaluate_instance_to_partial(g, d, "keypoints", 0, sigmas={"a": [0.1]}),
                     TypeError, None, id="keypoints-sigma-key"),
    ],
)
def test_argument_errors(call, exc, text):
    gt, dets, gt_b = data("bbox")
    with pytest.raises(exc, match=text):
        call(gt_b, to_bytes(dets))


def test_accepted_edges():
    gt, dets, gt_b = data("bbox")
    dt_b = to_bytes(dets)
    core.evaluate_instance_to_partial(gt_b, dt_b, "bbox", 2**32 - 1, dilation_ratio=0.0, sigmas={"a": 1})
    # A rank without detections is every image without detections; a merge
    # of no blobs is nothing to merge.
    blob = core.evaluate_instance_to_partial(gt_b, b"[]", "bbox", 0)
    assert core.merge_instance_partials(gt_b, [blob], "bbox").stats == one_shot("bbox", gt_b, b"[]", "corrected")
    with pytest.raises(core.InvalidConfigError, match="merge_instance_partials got no partials: there is nothing"):
        core.merge_instance_partials(gt_b, [], "bbox")


def test_memory_budget_warning_and_error():
    gt, dets, gt_b = data("bbox")
    dt_b = to_bytes(dets)
    blob = core.evaluate_instance_to_partial(gt_b, dt_b, "bbox", 0)
    # Find a budget between 0.8x and 1x of what the batch uses.
    with pytest.raises(core.OutOfBudgetError) as e:
        core.evaluate_instance_to_partial(gt_b, dt_b, "bbox", 0, memory_budget_bytes=1)
    used = e.value.used_bytes
    budget = used * 10 // 9 + 1
    with pytest.warns(core.MemoryBudgetWarning, match=r"^evaluation memory use crossed the soft-warn threshold of "
                                                      r"memory_budget_bytes \(\d+ bytes used\)$"):
        assert core.evaluate_instance_to_partial(gt_b, dt_b, "bbox", 0, memory_budget_bytes=budget) == blob
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(core.MemoryBudgetWarning):
            core.evaluate_instance_to_partial(gt_b, dt_b, "bbox", 0, memory_budget_bytes=budget)
        # The merge never warns.
        core.merge_instance_partials(gt_b, [blob], "bbox", memory_budget_bytes=budget * 4)

"""Blobs whose layout and checksum are sound but whose values no evaluator
writes: a NaN, infinite, negative or too large IoU sum, an undeclared
category, confusion counts past 2^64, a counted ignore label, a NaN or
rising detection score, a detection counter at 2^64 - 1. Each merge refuses
them with PartialFormatMismatch, as it refuses a damaged body."""

import json
import struct
import zlib

import numpy as np
import pytest

import tolmark._core as core
from panoptic_inputs import categories_json, rank_items
from test_panoptic_oracles import generated_pairs

BODY = 9 + 100  # the body follows the frame's 100-byte header


def patched(blob, at, fmt, value):
    """The blob with `value` packed at body offset `at` (negative: from the
    body's end), its checksum recomputed."""
    b = bytearray(blob)
    end = len(b) - 4
    struct.pack_into(fmt, b, BODY + at if at >= 0 else end + at, value)
    struct.pack_into("<I", b, end, zlib.crc32(bytes(b[:end])))
    return bytes(b)


def refused(merge, blobs, text):
    with pytest.raises(core.PartialFormatMismatch) as e:
        merge(blobs)
    assert e.value.kind == "aligned_decode"
    assert text in str(e.value)


# --------------------------------------------------------------------------
# Panoptic: 40-byte class records from body offset 0, ascending category:
# category i64, iou_sum f64, n_tp, n_fp, n_fn u64.


@pytest.fixture(scope="module")
def panoptic_blob():
    pairs, cats = generated_pairs(31, n_images=3, h=32, w=40)
    cj = categories_json(cats)
    blob = core.evaluate_panoptic_to_partial(rank_items(pairs), cj, "strict", 0)
    n_records = struct.unpack_from("<I", blob, len(blob) - 4 - 32 + 4)[0]
    records = [struct.unpack_from("<qdQQQ", blob, BODY + 40 * k) for k in range(n_records)]
    # The first class with two matches or more.
    k = next(k for k, r in enumerate(records) if r[2] >= 2)
    return cj, blob, k, records[k]


@pytest.mark.parametrize("retain", [False, True])
def test_panoptic_values(panoptic_blob, retain):
    cj, blob, k, (cat, iou_sum, n_tp, _, _) = panoptic_blob
    if retain:
        pairs, cats = generated_pairs(31, n_images=3, h=32, w=40)
        blob = core.evaluate_panoptic_to_partial(rank_items(pairs), cj, "strict", 0, retain_per_image_deltas=True)

    def merge(blobs):
        return core.merge_panoptic_partials(cj, blobs, "strict", retain_per_image_deltas=retain)

    assert merge([blob]).per_class()[cat].iou_sum == pytest.approx(iou_sum, rel=1e-12)
    at = 40 * k
    for value, shown in [(float("nan"), "NaN"), (float("inf"), "inf"), (-5.0, "-5"), (n_tp + 0.5, str(n_tp + 0.5))]:
        refused(merge, [patched(blob, at + 8, "<d", value)],
                f"panoptic partial 0: class counts of category_id={cat}: iou_sum {shown} is not between 0 and "
                f"n_tp={n_tp}")
    refused(merge, [patched(blob, at, "<q", 99)],
            "panoptic partial 0: class counts of category_id=99, which the 6 categories do not declare")
    refused(merge, [patched(patched(blob, at + 24, "<Q", 2**63), at + 32, "<Q", 2**63)],
            f"panoptic partial 0: class counts of category_id={cat}: n_tp={n_tp}, n_fp=9223372036854775808 and "
            "n_fn=9223372036854775808 add up past 2^64 - 1")


# --------------------------------------------------------------------------
# Semantic: n_classes^2 u64 counts from body offset 0, index g * n + d.


def semantic_blob(ids, ignore_label=None, rank=0):
    rng = np.random.default_rng(5)
    maps = {i: rng.integers(0, 3, (4, 5)).astype(np.uint8) for i in ids}
    return core.evaluate_semantic_to_partial(maps, maps, 3, "strict", rank, ignore_label=ignore_label)


def test_semantic_counts():
    def merge(blobs, ignore_label=None):
        return core.merge_semantic_partials(3, blobs, "strict", ignore_label=ignore_label)

    a, b = semantic_blob([1, 2]), semantic_blob([3], rank=1)
    assert merge([a, b]).confusion_matrix.total == 60
    # One count at the top: with the others the total passes 2^64 - 1 (the
    # pixel accuracy had read 1.8e18).
    refused(merge, [patched(a, 0, "<Q", 2**64 - 1)], "semantic partial 0: confusion counts add up past 2^64 - 1")
    # 2^63 pixels in each of two ranks: each fits, their sum does not.
    top_a = patched(semantic_blob([]), 0, "<Q", 2**63)
    top_b = patched(semantic_blob([], rank=1), 0, "<Q", 2**63)
    assert merge([top_a]).confusion_matrix.total == 2**63
    refused(merge, [top_a, top_b], "semantic partial 1: confusion counts add up past 2^64 - 1 at count 0")
    # Ground truth 1 is the ignore label: its row is never counted.
    ign = semantic_blob([1], ignore_label=1)
    assert merge([ign], 1).confusion_matrix.total > 0
    refused(lambda blobs: merge(blobs, 1), [patched(ign, 8 * 3, "<Q", 5)],
            "semantic partial 0: confusion count 5 at ground truth 1, prediction 0, but ground truth 1 is the "
            "ignore label, whose pixels are not counted")


# --------------------------------------------------------------------------
# Instance: the 72-byte root ends the body (detections_seen u64 at its
# start, detection_tally i64 after it); the cells' scores lie before it.

GT = json.dumps({
    "images": [{"id": 1, "width": 50, "height": 50}],
    "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "area": 100, "iscrowd": 0}],
    "categories": [{"id": 1, "name": "a"}],
}).encode()
DETS = [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "score": 0.875},
        {"image_id": 1, "category_id": 1, "bbox": [20, 20, 5, 5], "score": 0.625}]


def score_at(blob, score):
    """Body offset of the first stored copy of `score`."""
    at = blob.index(struct.pack("<d", score), BODY)
    assert (at - BODY) % 8 == 0
    return at - BODY


def test_instance_values():
    blob = core.evaluate_instance_to_partial(GT, DETS, "bbox", 0)

    def merge(blobs):
        return core.merge_instance_partials(GT, blobs, "bbox")

    assert merge([blob]).stats[0] == pytest.approx(1.0)  # the exact detection ranks first
    low = score_at(blob, 0.625)
    refused(merge, [patched(blob, low, "<d", float("nan"))], "dt_scores[1] is NaN")
    refused(merge, [patched(blob, low, "<d", float("-inf"))], "dt_scores[1] is -inf")
    refused(merge, [patched(blob, low, "<d", 0.9375)], "dt_scores[1] = 0.9375 follows 0.875; a cell's scores descend")
    refused(merge, [patched(blob, -72, "<Q", 2**64 - 1)],
            "detections_seen=18446744073709551615 is more than the 9223372036854775806 detections")
    refused(merge, [patched(blob, -64, "<q", 9)],
            "detection_tally=9 does not lie between 1 and detections_seen + 1 = 3")
    refused(merge, [patched(patched(blob, -72, "<Q", 1), -64, "<q", 2)],
            "hold 2 or more detections, more than detections_seen=1")

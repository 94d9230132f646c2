"""evaluate_semantic_to_partial and merge_semantic_partials."""

import numpy as np
import pytest

from tolmark import _core
from semantic_sets import random_maps


def split(d, parts):
    ids = sorted(d)
    return [{i: d[i] for i in ids[k::parts]} for k in range(parts)]


def counts(s):
    return s.confusion_matrix.counts().tolist()


@pytest.mark.parametrize("parity", ["strict", "corrected"])
@pytest.mark.parametrize("ignore", [None, 255])
def test_rank_partials_merge_to_one_shot(parity, ignore):
    rng = np.random.default_rng(21)
    gt, dt = random_maps(rng, range(40), 12, shape=(17, 19), extra=2, dt_extra=0 if parity == "corrected" else None)
    gt[3] = gt[3].astype(np.uint16)
    dt[5] = dt[5].astype(np.uint32)
    one = _core.evaluate_semantic_from_arrays(gt, dt, 12, parity, ignore_label=ignore)
    blobs = [
        _core.evaluate_semantic_to_partial(g, dt, 12, parity, rank, ignore_label=ignore, num_threads=rank % 3 + 1)
        for rank, g in enumerate(split(gt, 4))
    ]
    merged = _core.merge_semantic_partials(12, blobs, parity, ignore_label=ignore)
    assert counts(merged) == counts(one)
    assert (merged.miou, merged.fwiou, merged.pixel_accuracy, merged.mean_accuracy) == (
        one.miou, one.fwiou, one.pixel_accuracy, one.mean_accuracy)


def test_partial_bytes_do_not_depend_on_threads():
    rng = np.random.default_rng(4)
    gt, dt = random_maps(rng, range(30), 9, shape=(33, 7))
    gt[2] = gt[2].astype(np.uint32)
    blobs = {t: _core.evaluate_semantic_to_partial(gt, dt, 9, "strict", 2, num_threads=t) for t in (None, 1, 4)}
    assert blobs[None] == blobs[1] == blobs[4]


def test_empty_rank_gives_zero_partial():
    rng = np.random.default_rng(8)
    gt, dt = random_maps(rng, range(5), 4)
    empty = _core.evaluate_semantic_to_partial({}, {}, 4, "strict", 9)
    assert len(empty) == 8 * 16 + 20 + 113
    full = _core.evaluate_semantic_to_partial(gt, dt, 4, "strict", 0)
    assert counts(_core.merge_semantic_partials(4, [full, empty], "strict")) == counts(
        _core.evaluate_semantic_from_arrays(gt, dt, 4, "strict"))
    # An empty rank is a rank; an empty list is nothing to merge.
    with pytest.raises(ValueError, match="^merge_semantic_partials got no partials: there is nothing to merge"):
        _core.merge_semantic_partials(4, [], "strict")


def test_merge_failures_raise_partial_exceptions():
    one = {7: np.zeros((2, 2), np.uint8)}
    a = _core.evaluate_semantic_to_partial(one, one, 5, "strict", 3)
    b = _core.evaluate_semantic_to_partial(one, one, 5, "strict", 1)
    with pytest.raises(_core.PartialPartitionOverlap) as e:
        _core.merge_semantic_partials(5, [a, b], "strict")
    assert (e.value.image_id, e.value.rank_a, e.value.rank_b) == (7, 1, 3)
    c = _core.evaluate_semantic_to_partial({1: one[7]}, {1: one[7]}, 5, "strict", 0)
    d = _core.evaluate_semantic_to_partial({2: one[7]}, {2: one[7]}, 5, "strict", 0)
    with pytest.raises(_core.PartialRankCollision):
        _core.merge_semantic_partials(5, [c, d], "strict")
    c2 = _core.evaluate_semantic_to_partial({1: one[7]}, {1: one[7]}, 5, "corrected", 0)
    d2 = _core.evaluate_semantic_to_partial({2: one[7]}, {2: one[7]}, 5, "corrected", 0)
    assert _core.merge_semantic_partials(5, [c2, d2], "corrected").confusion_matrix.total == 8
    ign = _core.evaluate_semantic_to_partial(one, one, 5, "strict", 0, ignore_label=255)
    with pytest.raises(_core.PartialDatasetMismatch):
        _core.merge_semantic_partials(5, [ign], "strict")
    with pytest.raises(_core.PartialFormatMismatch) as e:
        _core.merge_semantic_partials(6, [a], "strict")
    assert e.value.kind == "grid_mismatch"
    with pytest.raises(_core.PartialFormatMismatch) as e:
        _core.merge_semantic_partials(5, [a], "corrected")
    assert e.value.kind == "parity_mismatch"
    with pytest.raises(_core.PartialFormatMismatch) as e:
        _core.merge_semantic_partials(5, [b"XXXX" + a[4:]], "strict")
    assert e.value.kind == "wrong_magic"
    with pytest.raises(_core.PartialFormatMismatch):
        _core.merge_semantic_partials(5, [a[:-1]], "strict")


def test_merge_argument_errors():
    with pytest.raises(TypeError) as e:
        _core.merge_semantic_partials(3, (b"",), "strict")
    assert e.value.__notes__ == ["while processing 'partials'"]
    with pytest.raises(ValueError, match=r"^merge_semantic_partials expects a list of bytes objects; "
                                         r"partials\[0\] is bytearray; pass bytes\(value\)$"):
        _core.merge_semantic_partials(3, [bytearray(b"x")], "strict")
    with pytest.raises(ValueError, match=r"^merge_semantic_partials requires n_classes >= 1$"):
        _core.merge_semantic_partials(0, [], "bad")
    with pytest.raises(ValueError, match=r"^evaluate_semantic_to_partial requires n_classes >= 1$"):
        _core.evaluate_semantic_to_partial({}, {}, 0, "bad", 0)
    with pytest.raises(ValueError, match=r"^semantic shape mismatch on image_id=4: gt=\(2, 3\), dt=\(3, 2\)$"):
        _core.evaluate_semantic_to_partial({4: np.zeros((2, 3), np.uint8)}, {4: np.zeros((3, 2), np.uint8)}, 3,
                                           "strict", 0)
    with pytest.raises(ValueError, match=r"^missing prediction for image_id=4$"):
        _core.evaluate_semantic_to_partial({4: np.zeros((2, 3), np.uint8)}, {}, 3, "strict", 0)

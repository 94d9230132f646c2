"""The panoptic frame: registration order, the parity word, the pool failure
of each entry point and the partial error mapping."""

import pytest

import tolmark._core as core
from panoptic_inputs import categories_json, handles, rank_items
from test_panoptic_oracles import generated_pairs

PANOPTIC_NAMES = [
    "PanopticDataset", "PanopticPredictions", "PanopticSummary", "ClassPanopticStats", "GroupPanopticStats",
    "BackgroundPanopticEvaluator", "PartitionedPanopticReport", "evaluate_panoptic", "evaluate_panoptic_to_partial",
    "merge_panoptic_partials", "evaluate_panoptic_partitioned",
]


def test_registration_order():
    names = list(core.__all__)
    want = [n for n in PANOPTIC_NAMES if hasattr(core, n)]
    # The background evaluator class is registered by its own layer.
    assert set(PANOPTIC_NAMES) - set(want) <= {"BackgroundPanopticEvaluator"}
    start = names.index("PanopticDataset")
    assert names[start:start + len(want)] == want
    assert names.index("__version__") < start
    # The Arrow functions come with the module's own functions, before any class.
    assert names.index("per_pair_to_arrow_pycapsule") + 1 == names.index("panoptic_per_class_to_arrow_pycapsule")
    assert names.index("slices_batch_panoptic") < names.index("manifest_to_json_bytes") < names.index(
        "PartitionedSummary")
    for n in ("PanopticDataset", "PanopticSummary", "PartitionedPanopticReport"):
        assert getattr(core, n).__module__ == "tolmark._core"
        with pytest.raises(TypeError):
            getattr(core, n)()
    assert core.evaluate_panoptic.__text_signature__.startswith("(gt, dt, parity_mode, things_stuff_split=True, *,")


def small():
    pairs, cats = generated_pairs(40, n_images=3, h=16, w=16)
    gt, dt = handles(pairs, cats)
    return pairs, cats, gt, dt


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda gt, dt, items, cj, p: core.evaluate_panoptic(gt, dt, p), id="evaluate"),
        pytest.param(lambda gt, dt, items, cj, p: core.evaluate_panoptic_to_partial(items, cj, p, 0), id="to-partial"),
        pytest.param(lambda gt, dt, items, cj, p: core.merge_panoptic_partials(cj, [], p), id="merge"),
        pytest.param(lambda gt, dt, items, cj, p: core.evaluate_panoptic_partitioned(
            gt, dt, p, True, False, 0.02, {"manifest_version": "1", "key_kind": "image_id", "rows": []}),
            id="partitioned"),
    ],
)
@pytest.mark.parametrize("word", ["Strict", "", "corrected ", 'a"b\\'])
def test_parity_word(call, word):
    pairs, cats, gt, dt = small()
    with pytest.raises(ValueError) as e:
        call(gt, dt, rank_items(pairs), categories_json(cats), word)
    escaped = word.replace("\\", "\\\\").replace('"', '\\"')
    assert str(e.value) == f"unknown panoptic parity_mode \"{escaped}\"; expected 'strict' or 'corrected'"


def test_first_argument_type_error_before_parity():
    with pytest.raises(TypeError) as e:
        core.merge_panoptic_partials("[]", [], "Strict")
    assert e.value.__notes__ == ["while processing 'categories'"]


# Past the largest pool the pool facility builds: the build fails before any
# thread starts.
TOO_MANY = 70000


def test_pool_failure_of_evaluate_and_partitioned():
    pairs, cats, gt, dt = small()
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": []}
    for call in (lambda: core.evaluate_panoptic(gt, dt, "strict", num_threads=TOO_MANY),
                 lambda: core.evaluate_panoptic_partitioned(gt, dt, "strict", True, False, 0.02, manifest,
                                                            num_threads=TOO_MANY)):
        with pytest.raises(core.PartialFormatMismatch) as e:
            call()
        assert e.value.kind == "internal"
        # No blob is involved: the builder's words alone.
        assert str(e.value) == "failed to build work-stealing pool of 70000 threads: a pool holds at most 1000 threads"


def test_pool_failure_of_to_partial():
    pairs, cats, _, _ = small()
    with pytest.raises(ValueError) as e:
        core.evaluate_panoptic_to_partial(rank_items(pairs), categories_json(cats), "strict", 0, num_threads=TOO_MANY)
    assert type(e.value) is ValueError
    assert "worker pool failed" in str(e.value) and "70000 threads" in str(e.value)


@pytest.mark.parametrize(
    "damage, kind",
    [
        pytest.param(lambda b: b[:5], "too_short", id="short"),
        pytest.param(lambda b: b"XXXX" + b[4:], "wrong_magic", id="magic"),
        pytest.param(lambda b: b[:4] + b"\x09" + b[5:], "wrong_version", id="version"),
        pytest.param(lambda b: b[:-1] + bytes([b[-1] ^ 1]), "crc", id="crc"),
    ],
)
def test_partial_wire_errors_are_partial_exceptions(damage, kind):
    cj = categories_json({1: True, 2: False})
    blob = core.evaluate_panoptic_to_partial([], cj, "strict", 0)
    with pytest.raises(core.PartialFormatMismatch) as e:
        core.merge_panoptic_partials(cj, [damage(blob)], "strict")
    assert e.value.kind == kind

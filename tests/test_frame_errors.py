import pytest

import tolmark._core as core


@pytest.fixture(scope="module")
def mapped(hooks):
    # The hooks raise the very classes that tolmark._core registered.
    hooks.frame_adopt(core)
    return hooks


WIRE = [
    (0, "too_short", "partial too short: observed 5 bytes, minimum 13"),
    (1, "wrong_magic", 'wrong magic bytes: expected "TLPS", got [00, 01, ab, ff]'),
    (2, "wrong_version", "wrong format_version: expected 2, got 7"),
    (3, "crc", "crc32 footer mismatch"),
    (4, "paradigm_mismatch", "paradigm_kind mismatch: expected an instance partial, got a panoptic partial"),
    (5, "kernel_mismatch", "kernel_kind mismatch: expected iou_type 'bbox', got 'keypoints'"),
    (6, "grid_mismatch", None),
    (7, "parity_mismatch", "parity_mode mismatch: expected 'strict', got 'corrected'"),
    (8, "aligned_decode", None),
    (9, "internal", "partial wire-format internal error: pool failed"),
]


@pytest.mark.parametrize("index,kind,text", WIRE, ids=[w[1] for w in WIRE])
def test_partial_wire_kinds(mapped, index, kind, text):
    exc, message = mapped.frame_partial_error("wire", index)
    assert type(exc) is core.PartialFormatMismatch
    assert exc.kind == kind
    assert str(exc) == message
    assert exc.args == (message,)
    assert message.startswith("partial wire format rejected: ")
    if text is not None:
        assert message == "partial wire format rejected: " + text


def hex_list(b):
    return "[" + ", ".join(f"{x:02x}" for x in b) + "]"


@pytest.mark.parametrize(
    "variant,cls,label",
    [
        pytest.param("dataset", "PartialDatasetMismatch", "dataset_hash", id="dataset"),
        pytest.param("params", "PartialParamsMismatch", "params_hash", id="params"),
    ],
)
def test_partial_hash_mismatch(mapped, variant, cls, label):
    expected, actual = bytes(32), bytes(range(224, 256))
    exc, message = mapped.frame_partial_error(variant, expected, actual)
    assert type(exc) is getattr(core, cls)
    assert type(exc.expected) is bytes and type(exc.actual) is bytes
    assert exc.expected == expected and exc.actual == actual
    assert str(exc) == message == f"partial {label} mismatch: expected {hex_list(expected)}, got {hex_list(actual)}"


def test_partial_overlap(mapped):
    exc, message = mapped.frame_partial_error("overlap", 3, 4294967295, -1)
    assert type(exc) is core.PartialPartitionOverlap
    assert (exc.rank_a, exc.rank_b, exc.image_id) == (3, 4294967295, -1)
    assert str(exc) == message == "partials cover image_id=-1 on both rank 3 and rank 4294967295"


def test_partial_rank_collision(mapped):
    exc, message = mapped.frame_partial_error("rank", 4294967295)
    assert type(exc) is core.PartialRankCollision
    assert exc.rank_id == 4294967295
    assert str(exc) == message == "partials share rank_id=4294967295 in strict mode"


@pytest.mark.parametrize(
    "secs,nanos,text,seconds",
    [
        pytest.param(0, 500_000_000, "500ms", 0.5, id="0-500000000-500ms-0-5"),
        pytest.param(2, 0, "2s", 2.0, id="2-0-2s-2-0"),
        pytest.param(1, 250_000_000, "1.25s", 1.25, id="1-250000000-1-25s-1-25"),
        pytest.param(0, 0, "0ns", 0.0, id="0-0-0ns-0-0"),
        pytest.param(0, 1_000, "1µs", 1e-6, id="0-1000-1-s-1e-06"),
        pytest.param(0, 1_500, "1.5µs", 1.5e-6, id="0-1500-1-5-s-1-5e-06"),
        pytest.param(0, 999, "999ns", 999e-9, id="0-999-999ns-9-99e-07"),
        pytest.param(0, 1_000_001, "1.000001ms", 0.001000001, id="0-1000001-1-000001ms-0-001000001"),
        pytest.param(3, 1, "3.000000001s", 3.000000001, id="3-1-3-000000001s-3-000000001"),
    ],
)
def test_queue_full_error(mapped, secs, nanos, text, seconds):
    exc = mapped.frame_queue_full(8, secs, nanos)
    assert type(exc) is core.QueueFullError
    assert str(exc) == f"background submit queue full (capacity=8, timeout={text})"
    assert exc.queue_capacity == 8
    assert type(exc.timeout) is float and exc.timeout == seconds


def test_out_of_budget_error(mapped):
    exc = mapped.frame_out_of_budget()
    assert type(exc) is core.OutOfBudgetError
    assert str(exc) == "memory budget exceeded: used 1500 / budget 1000 bytes"
    assert (exc.used_bytes, exc.budget_bytes) == (1500, 1000)
    assert exc.breakdown == {"cells_store": 1000, "scores": 300, "match_flags": 200}
    assert sum(exc.breakdown.values()) == exc.used_bytes


ZERO = bytes(32)
RAMP = bytes(range(224, 256))

# tag, sub, text, the class and the attributes of the one mapping (every route raises these)
EVAL = [
    (0, 0, "dimension mismatch: iou matrix is 2x3, expected 3x3", "DimensionMismatchError", {}),
    (1, 0, "invalid annotation: annotation id=4 references unknown image_id=9", "InvalidAnnotationError", {}),
    (2, 0, "json: expected value at line 3 column 14", ValueError, {}),
    (3, 0, "mask: malformed RLE counts string: bad", ValueError, {}),
    (4, 0, "non-finite value in detection score", "NonFiniteError", {}),
    (5, 0, "invalid config: ", "InvalidConfigError", {}),
    (6, 0, "memory budget exceeded: used 1500 / budget 1000 bytes", "OutOfBudgetError",
     {"used_bytes": 1500, "budget_bytes": 1000, "breakdown": {"cells_store": 1000, "scores": 300, "match_flags": 200}}),
    (6, 1, "memory budget exceeded: used 0 / budget 0 bytes", "OutOfBudgetError",
     {"used_bytes": 0, "budget_bytes": 0, "breakdown": {}}),
    (7, 0, "not implemented: retain_iou for this kind", NotImplementedError, {}),
    (8, 0, "per_pair table exceeded cap: would emit at least 20 rows, cap 10", ValueError, {}),
    (9, 0, "lvis federated conflict on image_id=1, category_id=2: category has GT on image but is also in "
     "neg_category_ids", ValueError, {}),
    (10, 0, "lvis dataset is missing `frequency` on 2 categories: [3, -12]", ValueError, {}),
    *[(11, i, None, "PartialFormatMismatch", {"kind": kind}) for i, kind, _ in WIRE],
    (12, 0, f"partial dataset_hash mismatch: expected {hex_list(ZERO)}, got {hex_list(RAMP)}",
     "PartialDatasetMismatch", {"expected": ZERO, "actual": RAMP}),
    (13, 0, f"partial params_hash mismatch: expected {hex_list(RAMP)}, got {hex_list(ZERO)}",
     "PartialParamsMismatch", {"expected": RAMP, "actual": ZERO}),
    (14, 0, "partials cover image_id=-1 on both rank 7 and rank 4294967295", "PartialPartitionOverlap",
     {"rank_a": 7, "rank_b": 4294967295, "image_id": -1}),
    (15, 0, "partials share rank_id=4294967295 in strict mode", "PartialRankCollision", {"rank_id": 4294967295}),
]


def resolve(cls):
    return getattr(core, cls) if isinstance(cls, str) else cls


def attributes(exc):
    return {k: v for k, v in vars(exc).items() if not k.startswith("__")}


@pytest.mark.parametrize("tag,sub,text,cls,attrs", EVAL, ids=[f"{e[0]}-{e[1]}" for e in EVAL])
def test_eval_error_mapping(mapped, tag, sub, text, cls, attrs):
    # Made on this thread, and on another with the lock released: the
    # attributes wait for the exception, made where it is raised.
    for mapper in ("eval", "thread"):
        exc, message = mapped.frame_eval_error(mapper, tag, sub)
        if text is not None:
            assert message == text
        assert type(exc) is resolve(cls)
        got = attributes(exc)
        assert got == attrs
        for key in ("expected", "actual"):
            if key in got:
                assert type(got[key]) is bytes and len(got[key]) == 32
        if cls is NotImplementedError:
            assert exc.args == ("retain_iou for this kind",)
        else:
            assert exc.args == (message,)


@pytest.mark.parametrize(
    "tag,sub,variant,args",
    [
        *[pytest.param(11, i, "wire", (i,), id=f"11-{i}-wire") for i in range(10)],
        pytest.param(12, 0, "dataset", (ZERO, RAMP), id="12-0-dataset"),
        pytest.param(13, 0, "params", (RAMP, ZERO), id="13-0-params"),
        pytest.param(14, 0, "overlap", (7, 4294967295, -1), id="14-0-overlap"),
        pytest.param(15, 0, "rank", (4294967295,), id="15-0-rank-4294967295"),
    ],
)
def test_partial_mapper_matches_eval_mapper(mapped, tag, sub, variant, args):
    a, _ = mapped.frame_eval_error("thread", tag, sub)
    b, _ = mapped.frame_partial_error(variant, *args)
    assert type(a) is type(b)
    assert attributes(a) == attributes(b)
    assert str(a) == str(b)


def test_mapped_errors_raise_as_typed_exceptions(mapped):
    exc, _ = mapped.frame_eval_error("eval", 5)
    assert isinstance(exc, ValueError) and isinstance(exc, core.InvalidConfigError)
    exc, _ = mapped.frame_eval_error("eval", 6)
    assert isinstance(exc, RuntimeError) and not isinstance(exc, ValueError)

"""The Arrow PyCapsule export of `ArrowRecordBatch`: structures read back
through ctypes, pyarrow as the consumer, release callbacks counted by the
test hooks (exactly once, imported or not, also with many threads)."""

import ctypes
import gc
import struct
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

pa = pytest.importorskip("pyarrow")
core = pytest.importorskip("tolmark._core")


class ArrowSchema(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_void_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]


def schema_of(capsule):
    return ArrowSchema.from_address(_get_pointer(capsule, b"arrow_schema"))


def array_of(capsule):
    return ArrowArray.from_address(_get_pointer(capsule, b"arrow_array"))


def decode_metadata(address):
    """The C Data Interface metadata encoding, parsed strictly: (pairs, bytes used)."""
    if not address:
        return None
    (n,) = struct.unpack("=i", ctypes.string_at(address, 4))
    pos, pairs = 4, []
    for _ in range(n):
        (klen,) = struct.unpack("=i", ctypes.string_at(address + pos, 4))
        key = ctypes.string_at(address + pos + 4, klen)
        pos += 4 + klen
        (vlen,) = struct.unpack("=i", ctypes.string_at(address + pos, 4))
        value = ctypes.string_at(address + pos + 4, vlen)
        pos += 4 + vlen
        pairs.append((key, value))
    return pairs


def balanced(hooks, before):
    """Every node exported since `before` was released exactly once."""
    gc.collect()
    after = hooks.arrow_counts()
    exported_s, released_s = after[0] - before[0], after[1] - before[1]
    exported_a, released_a = after[2] - before[2], after[3] - before[3]
    return exported_s, released_s, exported_a, released_a


# Sizes on both sides of the validity bitmap's byte boundaries.
ROW_COUNTS = [0, 1, 7, 8, 9, 63, 64, 65, 1000]


@pytest.mark.parametrize("n", ROW_COUNTS)
def test_structures_as_the_interface_defines_them(hooks, n):
    batch = hooks.arrow_sample("per_detection_geometry", n)
    schema_capsule, array_capsule = batch.__arrow_c_array__()
    assert _get_name(schema_capsule) == b"arrow_schema"
    assert _get_name(array_capsule) == b"arrow_array"
    s = schema_of(schema_capsule)
    assert s.format == b"+s" and s.name is None and s.flags == 0 and s.n_children == 9
    assert not s.dictionary
    assert decode_metadata(s.metadata) == [(b"tolmark.schema_version", b"1"), (b"tolmark.table", b"per_detection")]
    kids = [s.children[i].contents for i in range(9)]
    names = [k.name for k in kids]
    assert names == [b"detection_id", b"image_id", b"category_id", b"score", b"area", b"match_status_at_50",
                     b"matched_gt_id_at_50", b"best_iou", b"bbox_xywh"]
    assert [k.format for k in kids] == [b"l", b"l", b"l", b"g", b"g", b"i", b"l", b"g", b"+w:4"]
    assert [k.flags for k in kids] == [0, 0, 0, 0, 0, 0, 2, 2, 0]
    assert all(not k.metadata for k in kids)
    dict_schema = kids[5].dictionary.contents
    assert dict_schema.format == b"u" and dict_schema.flags == 0
    item = kids[8].children[0].contents
    assert (item.format, item.name, item.flags, item.n_children) == (b"g", b"item", 0, 0)

    a = array_of(array_capsule)
    assert (a.length, a.null_count, a.offset, a.n_buffers, a.n_children) == (n, 0, 0, 1, 9)
    assert a.buffers[0] is None  # no struct-level validity
    cols = [a.children[i].contents for i in range(9)]
    for i in (0, 1, 2, 3, 4):
        assert cols[i].n_buffers == 2 and cols[i].buffers[0] is None and cols[i].null_count == 0
    # Nullable columns carry a bitmap and their null counts (every 3rd / 4th row).
    assert cols[6].buffers[0] is not None and cols[6].null_count == n - (n + 2) // 3
    assert cols[7].buffers[0] is not None and cols[7].null_count == (n + 3) // 4
    assert cols[5].dictionary.contents.length == 3
    assert cols[8].n_buffers == 1 and cols[8].n_children == 1 and cols[8].children[0].contents.length == 4 * n


def test_no_metadata_exports_a_null_pointer(hooks):
    batch = hooks.arrow_sample("per_class", 2, metadata=False)
    schema_capsule, _ = batch.__arrow_c_array__()
    assert schema_of(schema_capsule).metadata is None
    assert pa.record_batch(batch).schema.metadata is None


@pytest.mark.parametrize("n", ROW_COUNTS)
def test_pyarrow_reads_values_and_nulls(hooks, n):
    rb = pa.record_batch(hooks.arrow_sample("per_detection_geometry", n))
    expected = pa.schema(
        [
            pa.field("detection_id", pa.int64(), nullable=False),
            pa.field("image_id", pa.int64(), nullable=False),
            pa.field("category_id", pa.int64(), nullable=False),
            pa.field("score", pa.float64(), nullable=False),
            pa.field("area", pa.float64(), nullable=False),
            pa.field("match_status_at_50", pa.dictionary(pa.int32(), pa.utf8()), nullable=False),
            pa.field("matched_gt_id_at_50", pa.int64(), nullable=True),
            pa.field("best_iou", pa.float64(), nullable=True),
            pa.field("bbox_xywh", pa.list_(pa.field("item", pa.float64(), nullable=False), 4), nullable=False),
        ],
        metadata={"tolmark.schema_version": "1", "tolmark.table": "per_detection"},
    )
    assert rb.schema.equals(expected, check_metadata=True)
    d = rb.to_pydict()
    rows = range(n)
    assert d["detection_id"] == [i + 1 for i in rows]
    assert d["image_id"] == [i // 3 for i in rows]
    assert d["category_id"] == [i % 5 for i in rows]
    assert d["score"] == [1.0 - i / n for i in rows]
    assert d["area"] == [i * 1.5 for i in rows]
    assert d["match_status_at_50"] == [["tp", "fp", "ignored"][i % 3] for i in rows]
    assert d["matched_gt_id_at_50"] == [i + 100 if i % 3 == 0 else None for i in rows]
    assert d["best_iou"] == [None if i % 4 == 0 else i / (n + 1) for i in rows]
    assert d["bbox_xywh"] == [[i, i + 1, i + 2, i + 3] for i in rows]
    assert rb.column("match_status_at_50").dictionary.to_pylist() == ["tp", "fp", "ignored"]
    rb.validate(full=True)


def test_utf8_column_and_nullable_floats(hooks):
    rb = pa.record_batch(hooks.arrow_sample("per_class", 5))
    assert rb.column("category_name").to_pylist() == [f"café {i}" for i in range(5)]
    assert rb.column("ap").to_pylist() == [0.0, None, 0.2, None, 0.4]
    assert rb.schema.field("category_name").nullable is False
    rb.validate(full=True)


@pytest.mark.parametrize("imported", [False, True], ids=["dropped", "imported"])
def test_release_runs_exactly_once(hooks, imported):
    batch = hooks.arrow_sample("per_detection_geometry", 50)
    gc.collect()
    before = hooks.arrow_counts()
    pair = batch.__arrow_c_array__()
    mid = hooks.arrow_counts()
    # 1 parent + 9 fields + dictionary value + list item; arrays the same plus the dictionary's.
    assert mid[0] - before[0] == 12 and mid[2] - before[2] == 12
    if imported:
        rb = pa.RecordBatch._import_from_c_capsule(*pair)
        # Imported: the capsules hold released structures, the consumer owns the copies.
        assert schema_of(pair[0]).release is None and array_of(pair[1]).release is None
        del pair
        assert rb.num_rows == 50
        del rb
    else:
        del pair
    assert balanced(hooks, before) == (12, 12, 12, 12)


def test_buffers_live_until_the_last_holder_goes(hooks):
    gc.collect()
    live0 = hooks.arrow_counts()[4]
    batch = hooks.arrow_sample("per_detection", 20)
    live1 = hooks.arrow_counts()[4]
    assert live1 > live0
    rb = pa.record_batch(batch)
    s, a = batch.__arrow_c_array__()
    del batch
    gc.collect()
    assert hooks.arrow_counts()[4] == live1  # pyarrow's import and the capsules still hold them
    assert rb.column("detection_id").to_pylist() == list(range(1, 21))
    del rb, s, a
    gc.collect()
    assert hooks.arrow_counts()[4] == live0


def test_exporting_twice_gives_independent_pairs(hooks):
    batch = hooks.arrow_sample("per_detection_geometry", 30)
    first = batch.__arrow_c_array__()
    second = batch.__arrow_c_array__()
    assert _get_pointer(first[0], b"arrow_schema") != _get_pointer(second[0], b"arrow_schema")
    one = pa.RecordBatch._import_from_c_capsule(*first)
    del first, one
    gc.collect()
    two = pa.RecordBatch._import_from_c_capsule(*second)
    assert two.equals(pa.record_batch(batch))


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda b: b.__arrow_c_array__(), id="no-argument"),
        pytest.param(lambda b: b.__arrow_c_array__(None), id="none"),
        pytest.param(lambda b: b.__arrow_c_array__(requested_schema=None), id="keyword"),
        pytest.param(
            lambda b: b.__arrow_c_array__(pa.schema([pa.field("x", pa.string())]).__arrow_c_schema__()),
            id="other-schema-capsule",
        ),
        pytest.param(lambda b: b.__arrow_c_array__(42), id="any-object"),
    ],
)
def test_requested_schema_is_ignored(hooks, call):
    batch = hooks.arrow_sample("per_class", 3)
    rb = pa.RecordBatch._import_from_c_capsule(*call(batch))
    assert rb.equals(pa.record_batch(batch)) and rb.schema.metadata[b"tolmark.table"] == b"per_class"


def test_too_many_arguments_refused(hooks):
    batch = hooks.arrow_sample("per_class", 1)
    with pytest.raises(TypeError):
        batch.__arrow_c_array__(None, None)
    with pytest.raises(TypeError):
        batch.__arrow_c_array__(schema=None)


def test_import_copies_nothing(hooks):
    """pyarrow's arrays point at the exported buffers themselves."""
    batch = hooks.arrow_sample("per_detection_geometry", 100)
    s, a = batch.__arrow_c_array__()
    arr = array_of(a)
    exported = [arr.children[i].contents.buffers[1] for i in range(5)]
    rb = pa.RecordBatch._import_from_c_capsule(s, a)
    imported = [rb.column(i).buffers()[1].address for i in range(5)]
    assert imported == exported
    again = pa.record_batch(batch)
    assert [again.column(i).buffers()[1].address for i in range(5)] == exported
    quads = again.column("bbox_xywh")
    assert quads.values.buffers()[1].address == rb.column("bbox_xywh").values.buffers()[1].address


def test_eight_threads_export_at_once(hooks):
    batch = hooks.arrow_sample("per_detection_geometry", 257)
    reference = pa.record_batch(batch)
    gc.collect()
    before = hooks.arrow_counts()
    start = threading.Barrier(8)

    def work(k):
        start.wait()
        for i in range(40):
            if (i + k) % 2:
                assert pa.record_batch(batch).equals(reference)
            else:
                s, a = batch.__arrow_c_array__()
                del s, a
        return True

    with ThreadPoolExecutor(8) as ex:
        assert all(ex.map(work, range(8)))
    es, rs, ea, ra = balanced(hooks, before)
    assert es == rs == ea == ra == 8 * 40 * 12


def test_native_threads_release_at_once(hooks):
    batch = hooks.arrow_sample("per_detection_geometry", 129)
    gc.collect()
    before = hooks.arrow_counts()
    hooks.arrow_release_on_threads(batch, 8, 400)
    es, rs, ea, ra = balanced(hooks, before)
    assert es == rs == ea == ra == 400 * 12
    assert pa.record_batch(batch).num_rows == 129


def test_build_failure_message(hooks):
    with pytest.raises(ValueError, match=r"^arrow record batch build failed: .*Dictionary"):
        hooks.arrow_bad_dictionary()


@pytest.mark.parametrize(
    "sizes,message",
    [
        pytest.param((2147483647, 2147483647, 2147483647), None, id="at-the-cap"),
        pytest.param((2147483648, 0, 0), "metadata can only have 2147483647 entries, but 2147483648 were provided",
                     id="entries"),
        pytest.param((1, 2147483648, 0), "metadata key can only have 2147483647 bytes, but 2147483648 were provided",
                     id="key"),
        pytest.param((1, 0, 4294967296),
                     "metadata value can only have 2147483647 bytes, but 4294967296 were provided", id="value"),
    ],
)
def test_metadata_size_limits(hooks, sizes, message):
    got = hooks.arrow_metadata_check(*sizes)
    assert got == (None if message is None else "arrow schema metadata failed: " + message)


def test_class_surface():
    cls = core.ArrowRecordBatch
    assert cls.__module__ == "tolmark._core"
    assert cls.__doc__.startswith("Arrow-PyCapsule producer for a single `RecordBatch`.")
    assert cls.__arrow_c_array__.__text_signature__ == "($self, requested_schema=None)"
    with pytest.raises(TypeError):
        cls()
    names = core.__all__
    assert names.index("CocoDataset") < names.index("ArrowRecordBatch") < names.index("Breakdown")

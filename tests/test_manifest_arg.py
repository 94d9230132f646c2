"""The manifest argument: dicts, JSON files, Arrow tables, readers and
batches through the PyCapsule interface, and producers whose C structures
are malformed."""

import collections
import ctypes
import json
import pathlib
import subprocess
import sys
import textwrap
import warnings

import pytest

import tolmark._core as core

pa = pytest.importorskip("pyarrow")

to_json = core.manifest_to_json_bytes


@pytest.fixture
def raw(hooks):
    """The bytes a manifest argument becomes before any check (the public
    function checks them and writes them canonically)."""
    return hooks.manifest_arg_bytes


def rows(b):
    doc = json.loads(b)
    assert list(doc) == ["key_kind", "manifest_version", "rows"] and doc["manifest_version"] == "1"
    return doc["rows"]


def test_dict_and_dict_subclass_use_json_dumps(raw):
    d = {"manifest_version": "1", "rows": [{"key": 1, "k": "é"}], "key_kind": "image_id"}
    assert raw(d) == json.dumps(d).encode()
    assert raw(collections.OrderedDict(d), "ignored") == json.dumps(d).encode()
    assert raw({}) == b"{}"


@pytest.mark.parametrize(
    "name, outcome",
    [
        pytest.param("m.json", None, id="json"),
        pytest.param("M.JSON", None, id="upper"),
        pytest.param(".json", "missing an extension", id="dotfile"),
        pytest.param("manifest", "missing an extension", id="no-ext"),
        pytest.param("m.", r"unknown manifest file extension \.; expected \.json", id="empty-ext"),
        pytest.param("m.json.gz", r"extension \.gz;", id="gz"),
        pytest.param("m.TXT", r"extension \.txt;", id="txt"),
        pytest.param("m.CSV", "manifest CSV ingest is a follow-up", id="csv"),
    ],
)
def test_path_forms(tmp_path, name, outcome, raw):
    p = tmp_path / name
    p.write_bytes(b"anything at all \x00")
    for arg in (str(p), p):
        if outcome is None:
            assert raw(arg) == b"anything at all \x00"
        else:
            for f in (raw, to_json):
                with pytest.raises(ValueError, match=outcome):
                    f(arg)


def test_path_must_be_a_regular_file(tmp_path):
    d = tmp_path / "dir.json"
    d.mkdir()
    with pytest.raises(ValueError, match="^manifest file read failed: "):
        to_json(str(d))
    with pytest.raises(ValueError, match="^manifest file read failed: "):
        to_json(str(tmp_path / "absent.json"))


MANIFEST_FILE_LIMIT = 1 << 30


@pytest.mark.parametrize("size", [pytest.param(MANIFEST_FILE_LIMIT + 1, id="one-past-the-limit"),
                                  pytest.param(6 << 30, id="sparse-6GB")])
def test_a_file_past_the_limit_is_refused_before_reading(tmp_path, size):
    # Sparse files: the refusal comes from the file's size, before a byte is
    # read, under an address-space limit that reading the file would break.
    p = tmp_path / "big.json"
    with open(p, "wb") as f:
        f.truncate(size)
    code = textwrap.dedent(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, ({1 << 31}, {1 << 31}))
        from tolmark import _core
        try:
            _core.manifest_to_json_bytes({str(p)!r})
            print("no error")
        except BaseException as e:
            print(type(e).__name__, e)
        """)
    r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120)
    out = (r.stdout.strip().splitlines() or [r.stderr.strip()])[-1]
    assert out == (f"ValueError manifest file read failed: file of {size} bytes exceeds the limit of "
                   f"{MANIFEST_FILE_LIMIT} bytes for a manifest"), out


@pytest.mark.parametrize("bad", [pytest.param(b"{}", id="bytes"), pytest.param(bytearray(b"{}"), id="bytearray"), pytest.param(3, id="3"), pytest.param(None, id="none")])
def test_other_objects_are_refused(bad):
    with pytest.raises(TypeError, match="^manifest= must be one of"):
        to_json(bad)


def table():
    long = "a-long-camera-name-" * 3  # past the 12 bytes a view holds inline
    return pa.table({
        "key": pa.array([10, 11, None, 13, 14], pa.int64()),
        "camera": pa.array(["a", None, long, "é\n\"\\/\x01", ""], pa.string()),
        "Zone": pa.array([1, 2, 3, None, 5], pa.uint32()),
    })


def expected(t):
    out = []
    for r in t.to_pylist():
        out.append({k: r[k] for k in sorted(r)})
    return out


@pytest.mark.parametrize("text_type", [pa.string(), pa.large_string(), pa.string_view()], ids=str)
@pytest.mark.parametrize("form", ["table", "reader", "batch", "sliced"])
def test_arrow_forms_transcribe_by_type(form, text_type, raw):
    t = table().cast(pa.schema([("key", pa.int64()), ("camera", text_type), ("Zone", pa.uint32())]))
    if form == "table":
        obj, want = t, t
    elif form == "reader":
        batches = t.to_batches(max_chunksize=2)
        obj, want = pa.RecordBatchReader.from_batches(t.schema, batches), t
    elif form == "batch":
        obj = t.combine_chunks().to_batches()[0]
        want = t
    else:
        # Slices export a non-zero offset in the C structures.
        obj = t.combine_chunks().to_batches()[0].slice(1, 3)
        want = t.slice(1, 3)
    b = raw(obj, "image_id")
    assert rows(b) == expected(want)
    if form != "sliced":
        assert b"/" in b and b"\\u0001" in b and "é".encode() in b  # only the required escapes
    # Members in byte order: upper case first, `key` in its place.
    assert list(rows(b)[0]) == ["Zone", "camera", "key"]


def test_int32_and_key_kind_passthrough_and_empty_streams(raw):
    t = pa.table({"key": pa.array([-3], pa.int32()), "v": pa.array(["x"])})
    assert raw(t, "foo") == b'{"key_kind":"foo","manifest_version":"1","rows":[{"key":-3,"v":"x"}]}'
    no_key = pa.schema([("v", pa.string())])
    assert rows(raw(pa.RecordBatchReader.from_batches(no_key, []))) == []
    with pytest.raises(ValueError, match="must carry a column named `key`"):
        to_json(pa.table({"Key": [1]}))
    empty = pa.table({"key": pa.array([], pa.int64())})
    assert rows(raw(empty)) == []


def test_unsupported_types_only_at_a_non_null_slot():
    assert rows(to_json(pa.table({"key": [1], "f": pa.array([None], pa.float64())}))) == [{"f": None, "key": 1}]
    with pytest.raises(ValueError, match="^Arrow manifest column f has unsupported type Float64; use Utf8"):
        to_json(pa.table({"key": [1, 2], "f": pa.array([None, 1.5], pa.float64())}))
    with pytest.raises(ValueError, match="column n has unsupported type Null"):
        to_json(pa.table({"key": [1], "n": pa.array([None], pa.null())}))
    with pytest.raises(ValueError, match="column d has unsupported type"):
        to_json(pa.table({"key": [1], "d": pa.array(["a"]).dictionary_encode()}))


def test_duplicate_column_names_keep_the_later_value():
    t = pa.Table.from_arrays([pa.array([1]), pa.array(["a"]), pa.array(["b"])], names=["key", "x", "x"])
    assert rows(to_json(t)) == [{"key": 1, "x": "b"}]


class Producer:
    def __init__(self, stream=None, array=None):
        self._stream, self._array = stream, array
        self.calls = []

    def __getattr__(self, name):
        if name == "__arrow_c_stream__" and self._stream is not None:
            self.calls.append(name)
            return self._stream
        if name == "__arrow_c_array__" and self._array is not None:
            self.calls.append(name)
            return self._array
        raise AttributeError(name)


def test_stream_wins_over_array_and_array_alone_is_called_once(raw):
    t = pa.table({"key": [1]})
    calls = []
    p = Producer(stream=lambda *a: (calls.append(("s", a)), t.__arrow_c_stream__())[1],
                 array=lambda *a: (calls.append(("a", a)), t.to_batches()[0].__arrow_c_array__())[1])
    assert rows(raw(p)) == [{"key": 1}]
    assert calls == [("s", ())]
    q = Producer(array=lambda *a: (calls.append(("a", a)), t.to_batches()[0].__arrow_c_array__())[1])
    assert rows(raw(q)) == [{"key": 1}] and calls[-1] == ("a", ())


def test_producer_errors_pass_through():
    def boom():
        raise RuntimeError("producer says no")

    with pytest.raises(RuntimeError, match="producer says no"):
        to_json(Producer(stream=boom))
    with pytest.raises(TypeError):
        to_json(Producer(stream=lambda: 5))
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 1$"):
        to_json(Producer(array=lambda: (1,)))


def test_stream_error_text_reaches_the_caller():
    schema = pa.schema([("key", pa.int64())])

    def gen():
        yield pa.record_batch([pa.array([1])], schema=schema)
        raise ValueError("third batch is corrupt")

    reader = pa.RecordBatchReader.from_batches(schema, gen())
    with pytest.raises(ValueError, match="^arrow stream read failed: .*third batch is corrupt"):
        to_json(reader)


# ---- hand-built C structures -------------------------------------------------

RELEASE_S = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class ArrowSchema(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))), ("dictionary", ctypes.c_void_p),
    ("release", RELEASE_S), ("private_data", ctypes.c_void_p)]


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)), ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.c_void_p), ("release", RELEASE_S), ("private_data", ctypes.c_void_p)]

def _schema_release(ptr):
    ctypes.cast(ptr, ctypes.POINTER(ArrowSchema)).contents.release = RELEASE_S()


def _array_release(ptr):
    ctypes.cast(ptr, ctypes.POINTER(ArrowArray)).contents.release = RELEASE_S()


S_REL = RELEASE_S(_schema_release)
A_REL = RELEASE_S(_array_release)

PyCapsule_New = ctypes.pythonapi.PyCapsule_New
PyCapsule_New.restype = ctypes.py_object
PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


def buffers(*items):
    arr = (ctypes.c_void_p * max(1, len(items)))()
    for i, it in enumerate(items):
        arr[i] = None if it is None else ctypes.cast(it, ctypes.c_void_p).value
    return arr


class Hand:
    """One struct column `key` of format `fmt` with the given buffers."""

    def __init__(self, fmt, bufs, length=2, child_length=None, n_buffers=None, offset=0, null_count=0,
                 top_format=b"+s", top_buffers=1, name=b"key"):
        self.keep = []
        child_s = ArrowSchema(format=fmt, name=name, release=S_REL)
        kids_s = (ctypes.POINTER(ArrowSchema) * 1)(ctypes.pointer(child_s))
        self.schema = ArrowSchema(format=top_format, name=b"", n_children=1, children=kids_s, release=S_REL)
        b = buffers(*bufs)
        child_a = ArrowArray(length=length if child_length is None else child_length, null_count=null_count,
                             offset=offset, n_buffers=len(bufs) if n_buffers is None else n_buffers,
                             buffers=b, release=A_REL)
        kids_a = (ctypes.POINTER(ArrowArray) * 1)(ctypes.pointer(child_a))
        top_b = buffers(None)
        self.array = ArrowArray(length=length, n_buffers=top_buffers, n_children=1, buffers=top_b,
                                children=kids_a, release=A_REL)
        self.keep += [child_s, kids_s, b, child_a, kids_a, top_b, bufs]

    def __arrow_c_array__(self, requested_schema=None):
        return (PyCapsule_New(ctypes.addressof(self.schema), b"arrow_schema", None),
                PyCapsule_New(ctypes.addressof(self.array), b"arrow_array", None))


def i32(*v):
    return (ctypes.c_int32 * len(v))(*v)


def i64(*v):
    return (ctypes.c_int64 * len(v))(*v)


DATA = ctypes.create_string_buffer(b"abcdefgh")


def view(length, idx=0, off=0, inline=b""):
    raw = (ctypes.c_int32 * 4)()
    raw[0] = length
    if length <= 12:
        ctypes.memmove(ctypes.addressof(raw) + 4, inline, len(inline))
    else:
        raw[2], raw[3] = idx, off
    return raw


def test_well_formed_hand_built_structures_pass(raw):
    assert rows(raw(Hand(b"l", [None, i64(5, 6)]))) == [{"key": 5}, {"key": 6}]
    assert rows(raw(Hand(b"u", [None, i32(0, 2, 5), DATA]))) == [{"key": "ab"}, {"key": "cde"}]
    v = (ctypes.c_int32 * 8)(*view(2, inline=b"hi"), *view(13, idx=0, off=0))
    big = ctypes.create_string_buffer(b"x" * 20)
    assert rows(raw(Hand(b"vu", [None, v, big, i64(20)]))) == [{"key": "hi"}, {"key": "x" * 13}]


@pytest.mark.parametrize(
    "hand, detail",
    [
        pytest.param(
            lambda: Hand(b"u", [None, i32(0, 5, 2), DATA]), "offsets decrease",
            id="offsets-decrease",
        ),
        pytest.param(lambda: Hand(b"u", [None, i32(-1, 2, 3), DATA]), "negative", id="offsets-negative"),
        pytest.param(lambda: Hand(b"U", [None, i64(0, 3, 1), DATA]), "offsets decrease", id="large-offsets"),
        pytest.param(lambda: Hand(b"u", [None, None, DATA]), "offsets buffer is null", id="null-offsets"),
        pytest.param(lambda: Hand(b"u", [None, i32(0, 1, 2), None]), "data buffer is null", id="null-data"),
        pytest.param(lambda: Hand(b"l", [None, None]), "data buffer is null", id="null-values"),
        pytest.param(lambda: Hand(b"l", [None, i64(1, 2)], n_buffers=1), "buffers", id="buffer-count"),
        pytest.param(lambda: Hand(b"u", [None, i32(0, 1)]), "buffers", id="utf8-two-buffers"),
        pytest.param(lambda: Hand(b"l", [None, i64(1)], child_length=1), "shorter", id="child-short"),
        pytest.param(lambda: Hand(b"l", [None, i64(1, 2)], null_count=1), "validity bitmap is null",
                     id="nulls-without-bitmap"),
        pytest.param(lambda: Hand(b"u", [None, i32(0, 1, 2), ctypes.create_string_buffer(b"\xff\xfe")]),
                     "UTF-8", id="bad-utf8"),
        pytest.param(lambda: Hand(b"vu", [None, (ctypes.c_int32 * 8)(*view(13, idx=3), *view(1)),
                                          DATA, i64(8)]), "buffer index", id="view-index"),
        pytest.param(lambda: Hand(b"vu", [None, (ctypes.c_int32 * 8)(*view(13, off=2), *view(1)),
                                          DATA, i64(8)]), "outside", id="view-outside"),
        pytest.param(lambda: Hand(b"vu", [None, (ctypes.c_int32 * 8)(*view(-4), *view(1)), DATA, i64(8)]),
                     "negative", id="view-negative"),
        pytest.param(lambda: Hand(b"l", [None, i64(1, 2)], top_format=b"l"), "not a struct", id="not-struct"),
        pytest.param(
            lambda: Hand(b"l", [None, i64(1, 2)], top_buffers=0), "struct array has 0",
            id="top-buffers",
        ),
    ],
)
def test_malformed_structures_are_refused_before_reading(hand, detail):
    with pytest.raises(ValueError, match=r"^arrow ffi import failed: .*" + detail):
        to_json(hand())


@pytest.mark.parametrize("schema_name, array_name, text", [
    pytest.param(b"s", b"arrow_array", '__arrow_c_array__() item 0: unexpected Arrow capsule name "s"; '
                 'expected a capsule named "arrow_schema"', id="schema-misnamed"),
    pytest.param(b"arrow_schema", b"a", '__arrow_c_array__() item 1: unexpected Arrow capsule name "a"; '
                 'expected a capsule named "arrow_array"', id="array-misnamed"),
    pytest.param(None, b"arrow_array", '__arrow_c_array__() item 0: Arrow capsule has no name; '
                 'expected a capsule named "arrow_schema"', id="schema-unnamed"),
])
def test_capsule_names_are_compared_before_reading(schema_name, array_name, text):
    class Named:
        def __arrow_c_array__(self):
            h = Hand(b"l", [None, i64(1, 2)])
            self.h = h
            return (PyCapsule_New(ctypes.addressof(h.schema), schema_name, None),
                    PyCapsule_New(ctypes.addressof(h.array), array_name, None))

    with pytest.raises(TypeError) as e:
        to_json(Named())
    assert str(e.value) == text

"""`manifest_to_json_bytes` checks a manifest as the partitioned functions
check it (the same exception, class and text, for every form: dict, JSON
file, Arrow table) and returns its canonical bytes, which every partitioned
function reads as the rows of the manifest given."""

import json
import math

import pytest

import tolmark._core as core
from eval_sets import make_set, to_bytes

pa = pytest.importorskip("pyarrow")

GT, DETS = make_set(seed=4, n_images=6)
IDS = sorted(im["id"] for im in GT["images"])
GT_BYTES, DT_BYTES = to_bytes(GT), to_bytes(DETS)


def partitioned(manifest, **kw):
    return core.evaluate_bbox_partitioned(GT_BYTES, DT_BYTES, "strict", 100, True, manifest, **kw)


def doc(rows, version="1", kind="image_id"):
    return {"manifest_version": version, "key_kind": kind, "rows": rows}


def as_file(tmp_path, text):
    p = tmp_path / "m.json"
    p.write_bytes(text if isinstance(text, bytes) else text.encode())
    return str(p)


def outcome(call):
    try:
        return call()
    except Exception as e:  # the class and the text are what is compared
        return type(e), str(e)


# Manifests the partitioned functions refuse, as file text (JSON or not).
REFUSED = {
    "not_json": "hello",
    "no_version": json.dumps({"rows": 5}),
    "version_9": json.dumps(doc([{"key": IDS[0], "cam": "a"}], version="9")),
    "version_number": '{"manifest_version": 1, "key_kind": "image_id", "rows": []}',
    "result_keys": json.dumps(doc([{"key": "r1", "cam": "a"}], kind="result")),
    "unknown_kind": json.dumps(doc([], kind="frame")),
    "key_only": json.dumps(doc([{"key": IDS[0]}])),
    "no_key": json.dumps(doc([{"cam": "a"}])),
    "ragged": json.dumps(doc([{"key": IDS[0], "cam": "a"}, {"key": IDS[1], "zone": "b"}])),
    "separator": json.dumps(doc([{"key": IDS[0], "a::b": "x"}])),
    "text_key": json.dumps(doc([{"key": "abc", "cam": "a"}])),
    "float_key": json.dumps(doc([{"key": 1.5, "cam": "a"}])),
    "duplicate_key": '{"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": %d, "key": %d, "c": "a"}]}'
                     % (IDS[0], IDS[1]),
    "trailing": json.dumps(doc([])) + " x",
}


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_refused_as_the_partitioned_functions_refuse(tmp_path, name):
    path = as_file(tmp_path, REFUSED[name])
    want = outcome(lambda: partitioned(path))
    assert isinstance(want, tuple), "the partitioned function took it"
    assert outcome(lambda: core.manifest_to_json_bytes(path)) == want
    try:
        as_dict = json.loads(REFUSED[name])
    except ValueError:
        return
    if not isinstance(as_dict, dict):
        return
    # As a dict (a repeated name is gone once Python read it).
    want = outcome(lambda: partitioned(as_dict))
    if isinstance(want, tuple):
        assert outcome(lambda: core.manifest_to_json_bytes(as_dict)) == want
    else:
        assert name == "duplicate_key"


# Arrow tables the partitioned functions refuse once transcribed, with the
# key kind passed.
ARROW_REFUSED = {
    "key_only": (lambda: pa.table({"key": pa.array(IDS[:2], pa.int64())}), "image_id"),
    "null_key": (lambda: pa.table({"key": pa.array([IDS[0], None], pa.int64()), "cam": ["a", "b"]}), "image_id"),
    "result_kind": (lambda: pa.table({"key": ["r1"], "cam": ["a"]}), "result"),
    "other_kind": (lambda: pa.table({"key": pa.array(IDS[:1], pa.int64()), "cam": ["a"]}), "frame"),
    "text_key": (lambda: pa.table({"key": ["x1"], "cam": ["a"]}), "image_id"),
}


@pytest.mark.parametrize("name", sorted(ARROW_REFUSED))
def test_arrow_refused_as_the_partitioned_functions_refuse(name):
    make, kind = ARROW_REFUSED[name]
    want = outcome(lambda: partitioned(make(), key_kind=kind))
    assert isinstance(want, tuple), "the partitioned function took it"
    assert outcome(lambda: core.manifest_to_json_bytes(make(), kind)) == want
    assert outcome(lambda: core.manifest_to_json_bytes(make(), key_kind=kind)) == want


def slices(result):
    def plain(v):
        return "nan" if isinstance(v, float) and math.isnan(v) else v
    return [{k: plain(v) for k, v in row.items()} for row in pa.record_batch(result.slices_capsule()).to_pylist()]


TWO_AXES = [{"key": i, "zone": "é/\"\n" if i % 2 else "b", "Cam": f"c{i % 3}"} for i in IDS[:5]]
CANONICAL = ('{"key_kind":"image_id","manifest_version":"1","rows":['
             + ",".join('{"Cam":%s,"key":%d,"zone":%s}' % (json.dumps(r["Cam"], ensure_ascii=False), r["key"],
                                                           json.dumps(r["zone"], ensure_ascii=False))
                        for r in TWO_AXES) + "]}").encode()


def forms(tmp_path):
    """The same manifest in every form the function takes."""
    d = {"rows": TWO_AXES, "key_kind": "image_id", "manifest_version": "1"}
    pretty = as_file(tmp_path, json.dumps(d, indent=3, ensure_ascii=True))
    columns = {"key": pa.array([r["key"] for r in TWO_AXES], pa.int64()),
               "zone": [r["zone"] for r in TWO_AXES], "Cam": pa.array([r["Cam"] for r in TWO_AXES], pa.large_string())}
    table = pa.table(columns)
    return {"dict": d, "file": pretty, "path": tmp_path / "m.json", "table": table,
            "batch": table.to_batches()[0], "reader": pa.RecordBatchReader.from_batches(table.schema, table.to_batches())}


@pytest.mark.parametrize("form", ["dict", "file", "path", "table", "batch", "reader"])
def test_every_form_gives_the_canonical_bytes(tmp_path, form):
    out = core.manifest_to_json_bytes(forms(tmp_path)[form])
    assert out == CANONICAL
    # Canonical bytes come back unchanged, from a dict of them or a file.
    assert core.manifest_to_json_bytes(json.loads(out)) == out
    assert core.manifest_to_json_bytes(as_file(tmp_path, out)) == out


# Documents the partitioned functions take, in forms other than canonical:
# keys as text, a repeated axis (the later kept), values of rows for images
# the dataset lacks that are not strings (checked only for rows it holds),
# unknown ids, numbers of every kind, escapes the writer drops.
ODD = [
    '{"rows": [{"key": "007", "c": "x"}, {"key": "+%d", "c": "y"}], "key_kind": "image_id", "manifest_version": "1"}'
    % IDS[1],
    '{"manifest_version":"1","key_kind":"image_id","rows":[{"c":"a","key":%d,"c":"b"}]}' % IDS[0],
    '{"manifest_version":"1","key_kind":"image_id","rows":[{"key":%d,"c":"\\u00e9\\/\\u001f\\ud83d\\ude00"},'
    '{"key":-4,"c":[1.0,-0.0,1e20,2.5e-300,-7,18446744073709551615,true,null,'
    '{"z":1,"a":{"y":2,"b":3}}]}]}' % IDS[2],
    '{"manifest_version":"1","key_kind":"image_id","rows":[{"key":-9223372036854775808,"c":-0},'
    '{"key":%d,"c":"q"}]}' % IDS[3],
    '{"manifest_version":"1","key_kind":"image_id","rows":[]}',
]


@pytest.mark.parametrize("text", ODD)
def test_the_bytes_read_as_the_manifest_given(tmp_path, text):
    out = core.manifest_to_json_bytes(as_file(tmp_path, text))
    assert out == core.manifest_to_json_bytes(as_file(tmp_path, out))  # canonical already
    head = b'{"key_kind":"image_id","manifest_version":"1","rows":['
    assert out.startswith(head) and b" " not in out.replace(b'" "', b"")
    # The same document: Python's own reader of both (numbers compared with
    # their types, -0.0 with its sign).
    def typed(v):
        if isinstance(v, float):
            return ("f", repr(v))
        if isinstance(v, list):
            return [typed(x) for x in v]
        if isinstance(v, dict):
            return {k: typed(x) for k, x in v.items()}
        return (type(v).__name__, v)
    def last_wins(pairs):
        return dict(pairs)
    assert typed(json.loads(out)) == typed(json.loads(text, object_pairs_hook=last_wins))
    # And every partitioned function reads them as the same slices.
    with pytest.warns(UserWarning) if b"-4" in out or b"-9223" in out or b"007" in out else _no_warning():
        given = slices(partitioned(as_file(tmp_path, text)))
    with pytest.warns(UserWarning) if b"-4" in out or b"-9223" in out or b"007" in out else _no_warning():
        read = slices(partitioned(json.loads(out)))
    assert read == given


class _no_warning:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_key_kind_is_checked_as_a_text():
    with pytest.raises(TypeError, match="key_kind"):
        core.manifest_to_json_bytes(doc([]), key_kind=1)

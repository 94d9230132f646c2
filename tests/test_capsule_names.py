"""Capsules of the wrong kind: a producer whose `__arrow_c_array__` returns
(schema, schema) or (array, schema), or whose `__arrow_c_stream__` returns
an array capsule, had its structures read as another kind and the process
killed. Every reader checks the name first and raises TypeError saying
which capsule it expected. The calls run in a child process, so a crash
fails these tests instead of ending pytest."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from manifest_routes import ROUTES

pa = pytest.importorskip("pyarrow")

CASES = ["array-schema-schema", "array-array-schema", "array-array-array", "stream-array", "stream-schema"]

_CHILD = textwrap.dedent(
    """
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import pyarrow as pa
    from manifest_routes import ROUTES

    batch = pa.record_batch({"key": pa.array([1], pa.int64()), "a": pa.array(["x"])})

    def pair():
        return batch.__arrow_c_array__()

    class Array:
        def __init__(self, pick):
            self.pick = pick

        def __arrow_c_array__(self, requested_schema=None):
            s, a = pair()
            s2, a2 = pair()
            return {"schema-schema": (s, s2), "array-schema": (a, s), "array-array": (a, a2)}[self.pick]

    class Stream:
        def __init__(self, pick):
            self.pick = pick

        def __arrow_c_stream__(self, requested_schema=None):
            s, a = pair()
            return {"array": a, "schema": s}[self.pick]

    producers = {
        "array-schema-schema": lambda: Array("schema-schema"),
        "array-array-schema": lambda: Array("array-schema"),
        "array-array-array": lambda: Array("array-array"),
        "stream-array": lambda: Stream("array"),
        "stream-schema": lambda: Stream("schema"),
    }
    out = {}
    for route, call in ROUTES.items():
        for case, make in producers.items():
            try:
                call(make())
                out[f"{route}/{case}"] = ["ok", ""]
            except Exception as e:
                out[f"{route}/{case}"] = [type(e).__name__, str(e)]
            # Progress on stdout: a crash names the last call that finished.
            print(json.dumps([f"{route}/{case}", out[f"{route}/{case}"]]), flush=True)
    """
)


@pytest.fixture(scope="module")
def outcomes():
    here = os.path.dirname(os.path.abspath(__file__))
    p = subprocess.run([sys.executable, "-P", "-c", _CHILD, here], capture_output=True, text=True, timeout=300)
    seen = dict(json.loads(line) for line in p.stdout.splitlines() if line.startswith("["))
    return p.returncode, seen, p.stderr[-2000:]


EXPECTED = {
    "array-schema-schema": '__arrow_c_array__() item 1: unexpected Arrow capsule name "arrow_schema"; '
                           'expected a capsule named "arrow_array"',
    "array-array-schema": '__arrow_c_array__() item 0: unexpected Arrow capsule name "arrow_array"; '
                          'expected a capsule named "arrow_schema"',
    "array-array-array": '__arrow_c_array__() item 0: unexpected Arrow capsule name "arrow_array"; '
                         'expected a capsule named "arrow_schema"',
    "stream-array": '__arrow_c_stream__(): unexpected Arrow capsule name "arrow_array"; '
                    'expected a capsule named "arrow_array_stream"',
    "stream-schema": '__arrow_c_stream__(): unexpected Arrow capsule name "arrow_schema"; '
                     'expected a capsule named "arrow_array_stream"',
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("route", list(ROUTES))
def test_wrong_arrow_capsule_is_a_type_error(outcomes, route, case):
    rc, seen, stderr = outcomes
    key = f"{route}/{case}"
    assert key in seen, f"the child process died (exit {rc}) before {key}: {stderr}"
    assert seen[key] == ["TypeError", EXPECTED[case]]


def test_the_child_process_survives_every_call(outcomes):
    rc, seen, stderr = outcomes
    assert rc == 0, stderr
    assert len(seen) == len(ROUTES) * len(CASES)


def test_right_names_still_read():
    batch = pa.record_batch({"key": pa.array([1, 2], pa.int64()), "a": pa.array(["x", "y"])})
    from tolmark import _core as core

    want = core.manifest_to_json_bytes(batch)
    assert json.loads(want)["rows"] == [{"a": "x", "key": 1}, {"a": "y", "key": 2}]
    assert core.manifest_to_json_bytes(pa.Table.from_batches([batch])) == want


class _Dlpack:
    """A DLPack producer whose `__dlpack__` hands over a capsule of another
    protocol."""

    def __init__(self, capsule):
        self.capsule = capsule

    def __dlpack_device__(self):
        return (1, 0)

    def __dlpack__(self, **kw):
        return self.capsule


@pytest.mark.parametrize("name", ["arrow_schema", "arrow_array"])
def test_dlpack_input_with_a_capsule_of_another_name(name):
    from eval_sets import make_set, to_bytes
    from tolmark import _core as core

    gt, _ = make_set(seed=1, n_images=2)
    s, a = pa.record_batch({"x": pa.array([1.0])}).__arrow_c_array__()
    with pytest.raises(TypeError) as e:
        core.evaluate_bbox_summary(to_bytes(gt), _Dlpack(s if name == "arrow_schema" else a), "strict",
                                   [1, 10, 100], True)
    assert f'unexpected DLPack capsule name "{name}"; expected a capsule named "dltensor" or ' \
           f'"dltensor_versioned"' in str(e.value)

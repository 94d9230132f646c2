"""Ctrl-C in Python code that the module calls.

A `KeyboardInterrupt` (or `SystemExit`) raised by a `__fspath__`, a
delegating `__getattr__` or a `__dlpack__` property reaches the caller as it
was raised, never as a refusal of the input, and the call keeps nothing.

The first evaluating call of a process reads NumPy's version (its summation
rule). A signal at any instant of that first call is raised by the call, and
the rule in force afterwards is still the installed NumPy's. Those cases run
in fresh processes that see a stand-in NumPy 2.2.6 (the last release with
the blocked rule, so the rule differs from the module's default) whose
import spends 0.3 s in Python code, as NumPy's own import does: a call that
imported NumPy would take the signal inside that import. Each child says
where the KeyboardInterrupt reached it: out of the call (wanted), or after
the call returned (late), or never (lost).
"""
import json
import os
import signal
import subprocess
import sys
import struct
import textwrap
import time
import zlib
from pathlib import Path

import numpy as np
import pytest

import tolmark._core as core

TESTS = Path(__file__).resolve().parent

# ---------------------------------------------------------------------------
# Python code that raises: deterministic, in this process.


class Raised:
    """Makes the exception a dunder raises and keeps it, to check that the
    call raised that very object."""

    def __init__(self, cls):
        self.cls = cls
        self.made = []

    def __call__(self):
        e = self.cls("from Python code the module called")
        self.made.append(e)
        return e


class RaisingPath:
    def __init__(self, raised):
        self._raised = raised

    def __fspath__(self):
        raise self._raised()


class Delegating:
    """A wrapper that delegates attribute reads through `__getattr__`, which
    raises for the one name `name`."""

    def __init__(self, inner, name, raised):
        self._inner, self._name, self._raised = inner, name, raised

    def __getattr__(self, attr):
        if attr == self._name:
            raise self._raised()
        return getattr(self._inner, attr)


class DlpackProperty:
    """A tensor whose `__dlpack__` is a property that raises."""

    def __init__(self, inner, raised):
        self._inner, self._raised = inner, raised

    @property
    def __dlpack__(self):
        raise self._raised()

    def __dlpack_device__(self):
        return self._inner.__dlpack_device__()


def semantic_map():
    m = np.zeros((4, 5), np.uint8)
    m[1:, 2:] = 1
    return m


def panoptic_map():
    m = np.zeros((3, 4), np.uint32)
    m[0, :2] = 7
    m[1:, 1:] = 9
    return m


PAN_CATS = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
PAN_INFO = json.dumps([{"id": 7, "category_id": 1, "area": 2}, {"id": 9, "category_id": 2, "area": 6}]).encode()
PAN_INFO_DICT = json.dumps({"5": json.loads(PAN_INFO)}).encode()

GT = json.dumps({
    "images": [{"id": 1, "width": 20, "height": 20}],
    "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [2, 2, 8, 8], "area": 64, "iscrowd": 0}],
    "categories": [{"id": 1, "name": "a"}],
}).encode()


def png_file(path, pixels):
    h, w = pixels.shape
    raw = b"".join(b"\x00" + pixels[r].tobytes() for r in range(h))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) +
                     chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    return path


def semantic_pngs(tmp, hostile):
    p = png_file(tmp / "m.png", semantic_map())
    return core.evaluate_semantic_from_pngs({1: hostile(p)}, {1: p}, 2, "strict")


def semantic_arrays(_, hostile):
    return core.evaluate_semantic_from_arrays({1: semantic_map()}, {1: hostile(semantic_map())}, 2, "strict")


def panoptic_dataset(_, hostile):
    return core.PanopticDataset.from_arrays({5: hostile(panoptic_map())}, PAN_INFO_DICT, PAN_CATS)


def background_semantic(_, hostile):
    with core.BackgroundSemanticEvaluator(2, "strict") as ev:
        try:
            ev.submit(1, hostile(semantic_map()), semantic_map())
        except BaseException:
            # The refused submit kept nothing; the evaluator goes on.
            ev.submit(2, semantic_map(), semantic_map())
            assert ev.finalize().confusion_matrix.total == semantic_map().size
            raise
    return None


def background_panoptic(_, hostile):
    with core.BackgroundPanopticEvaluator(PAN_CATS, "strict") as ev:
        try:
            ev.submit(5, panoptic_map(), PAN_INFO, hostile(panoptic_map()), PAN_INFO)
        except BaseException:
            ev.submit(6, panoptic_map(), PAN_INFO, panoptic_map(), PAN_INFO)
            assert ev.finalize().per_class()[1].n_tp == 1
            raise
    return None


def instance_columns(_, hostile):
    dets = {"image_id": 1, "boxes": hostile(np.array([[2.0, 2, 8, 8]])), "scores": np.array([0.9]),
            "labels": np.array([1])}
    return core.evaluate_bbox_summary(GT, dets, "strict", [1, 10, 100], True)


def instance_array(_, hostile):
    return core.evaluate_bbox_summary(GT, hostile(np.array([[1, 2.0, 2, 8, 8, 0.9, 1]])), "strict", [1, 10, 100],
                                      True)


def instance_sequence(_, hostile):
    dets = [{"image_id": 1, "category_id": 1, "bbox": [2, 2, 8, 8], "score": 0.9}]
    return core.evaluate_bbox_summary(GT, hostile(dets), "strict", [1, 10, 100], True)


def gt_object_column(_, hostile):
    images = {"id": np.array([1]), "width": np.array([8]), "height": np.array([8]),
              "file_name": hostile(["a.png"])}
    anns = {"id": np.array([1]), "image_id": np.array([1]), "category_id": np.array([1]),
            "bbox": np.array([[0, 0, 4, 4.0]]), "area": np.array([16.0]), "iscrowd": np.array([0])}
    return core.CocoDataset.from_arrays(images, anns, [{"id": 1, "name": "a"}])


def path_raising(raised):
    return lambda p: RaisingPath(raised)


def getattr_raising(name):
    return lambda raised: (lambda v: Delegating(v, name, raised))


def dlpack_property(raised):
    return lambda v: DlpackProperty(v, raised)


def ndarray_property_raising(name):
    """A float64 ndarray subclass (a map's refused dtype) whose property
    `name`, read to describe it in the refusal, raises."""
    def maker(raised):
        def fail(self):
            raise raised()

        cls = type("Hostile", (np.ndarray,), {name: property(fail)})
        return lambda v: np.asarray(v, np.float64).view(cls)
    return maker


# (call, the hostile object's maker): the call reads the object, the object
# runs Python code that raises.
CASES = [
    pytest.param(semantic_pngs, path_raising, id="semantic-pngs-fspath"),
    pytest.param(semantic_arrays, getattr_raising("__dlpack__"), id="semantic-arrays-getattr"),
    pytest.param(semantic_arrays, dlpack_property, id="semantic-arrays-dlpack-property"),
    pytest.param(panoptic_dataset, getattr_raising("__dlpack__"), id="panoptic-dataset-getattr"),
    pytest.param(panoptic_dataset, dlpack_property, id="panoptic-dataset-dlpack-property"),
    pytest.param(background_semantic, getattr_raising("__dlpack__"), id="background-semantic-getattr"),
    pytest.param(background_panoptic, dlpack_property, id="background-panoptic-dlpack-property"),
    pytest.param(background_panoptic, getattr_raising("__dlpack__"), id="background-panoptic-getattr"),
    pytest.param(instance_columns, getattr_raising("__dlpack__"), id="instance-columns-getattr"),
    pytest.param(instance_array, getattr_raising("__dlpack__"), id="instance-array-getattr"),
    pytest.param(instance_sequence, getattr_raising("__fspath__"), id="instance-sequence-getattr"),
    pytest.param(gt_object_column, getattr_raising("__dlpack_device__"), id="gt-object-column-getattr"),
    pytest.param(semantic_arrays, ndarray_property_raising("ndim"), id="semantic-arrays-refused-ndim"),
    pytest.param(panoptic_dataset, ndarray_property_raising("dtype"), id="panoptic-dataset-refused-dtype"),
    pytest.param(background_panoptic, ndarray_property_raising("dtype"), id="background-panoptic-refused-dtype"),
]


@pytest.mark.parametrize("cls", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("call,hostile", CASES)
def test_a_non_exception_from_python_code_is_raised_unchanged(tmp_path, call, hostile, cls):
    raised = Raised(cls)
    with pytest.raises(cls) as info:
        call(tmp_path, hostile(raised))
    assert raised.made, "the hostile object was never read"
    assert info.value is raised.made[-1]
    assert info.value.__context__ is None
    # A later call with plain objects works.
    call(tmp_path, lambda v: v)


def hostile_class(raised, attr, qualname, namespace=None):
    """A class called `qualname` whose metaclass's property `attr` raises:
    the module reads a type's `__module__` (is it NumPy's bool, the
    module's own CocoDataset, a torch tensor) through the metaclass."""
    def fail(cls):
        raise raised()

    return type("Meta", (type,), {attr: property(fail)})(qualname, (object,), dict(namespace or {}))


BOXES_I32 = np.array([[2, 2, 8, 8]], np.int32)

# (call with the hostile class): the call reads the class's `__module__` on
# its way to a refusal.
MODULE_READS = [
    pytest.param(lambda C: core.evaluate_bbox_summary(GT, [], "strict", [1, 10, C("bool_")()], True),
                 id="ladder-entry-bool-check"),
    pytest.param(lambda C: core.evaluate_bbox_summary(GT, [], "strict", [1, 10, 100], True,
                                                      num_threads=C("bool_")()),
                 id="num-threads-bool-check"),
    pytest.param(lambda C: core.evaluate_bbox_summary(C("CocoDataset")(), [], "strict", [1, 10, 100], True),
                 id="dataset-slip-check"),
    pytest.param(lambda C: core.evaluate_bbox_summary(
        GT, {"image_id": 1, "scores": np.array([0.9]), "labels": np.array([1]),
             "boxes": C("Wrapped", {"__dlpack__": lambda self, **kw: BOXES_I32.__dlpack__(**kw),
                                    "__dlpack_device__": lambda self: BOXES_I32.__dlpack_device__()})()},
        "strict", [1, 10, 100], True), id="dtype-refusal-fix"),
]


@pytest.mark.parametrize("cls", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("call", MODULE_READS)
def test_a_non_exception_from_a_metaclass_module_is_raised_unchanged(call, cls):
    raised = Raised(cls)
    with pytest.raises(cls) as info:
        call(lambda name, ns=None: hostile_class(raised, "__module__", name, ns))
    assert raised.made, "the class's __module__ was never read"
    assert info.value is raised.made[-1]
    assert info.value.__context__ is None
    # The same refusal, its hint read, from a class without the metaclass.
    with pytest.raises(TypeError):
        call(lambda name, ns=None: type(name, (object,), dict(ns or {})))


def test_a_refusal_names_the_type_without_running_its_metaclass():
    """Python's own messages read a type's name from the type: a
    metaclass's `__name__` property never runs, and so can't swallow a
    Ctrl-C."""
    raised = Raised(KeyboardInterrupt)
    odd = hostile_class(raised, "__name__", "Odd")
    with pytest.raises(TypeError, match=r"\(N, 7\) float64 array; got Odd$"):
        core.evaluate_bbox_summary(GT, odd(), "strict", [1, 10, 100], True)
    with pytest.raises(ValueError, match=r"got a Odd$"):
        core.evaluate_semantic_from_arrays({1: semantic_map()}, {1: odd()}, 2, "strict")
    assert not raised.made


# ---------------------------------------------------------------------------
# The first call of a process.

FAMILIES = ["summary_bytes", "summary_dicts", "background", "partitioned", "semantic_pngs"]
# Instants (s) after the child says it starts the call; every family takes
# two, so that together they cover the first 0.1 s.
INSTANTS = [0.005, 0.02, 0.04, 0.06, 0.09]

CHILD = r'''
import json, sys, time
from pathlib import Path
sys.path.insert(0, sys.argv[1])
data = Path(sys.argv[2])
family = sys.argv[3]
import tolmark._core as core
assert "numpy" not in sys.modules

gt = (data / "gt.json").read_bytes()
dt = (data / "dt.json").read_bytes()
ladder = [1, 10, 100]


def first_call():
    if family == "summary_bytes":
        core.evaluate_bbox_summary(gt, dt, "strict", ladder, True)
    elif family == "summary_dicts":
        core.evaluate_bbox_summary(gt, dicts, "strict", ladder, True)
    elif family == "background":
        ev = core.BackgroundEvaluator(gt, iou_type="bbox", parity_mode="strict")
        ev.submit(dicts)
        ev.finalize()
    elif family == "partitioned":
        core.evaluate_bbox_partitioned(gt, dt, "strict", 100, True, manifest)
    else:
        core.evaluate_semantic_from_pngs(pngs, pngs, 2, "strict")


dicts = json.loads(dt) if family in ("summary_dicts", "background") else None
manifest = {"manifest_version": "1", "key_kind": "image_id",
            "rows": [{"key": i, "k": "ab"[i % 2]} for i in range(1, 2501)]}
png = str(data / "map.png")
pngs = {i: png for i in range(1, 1601)}
where = "before"
try:
    print("go", flush=True)
    where = "call"
    first_call()
    where = "returned"
    time.sleep(0.5)
    where = "never"
except KeyboardInterrupt:
    pass
rule_gt = (data / "rule_gt.json").read_bytes()
rule_dt = (data / "rule_dt.json").read_bytes()
stats = core.evaluate_bbox_summary(rule_gt, rule_dt, "strict", ladder, True).stats
print(json.dumps({"where": where, "stats": stats, "numpy_imported": "numpy" in sys.modules}), flush=True)
'''

RULE_ONLY = r'''
import json, sys
from pathlib import Path
data = Path(sys.argv[1])
import tolmark._core as core
stats = core.evaluate_bbox_summary((data / "rule_gt.json").read_bytes(), (data / "rule_dt.json").read_bytes(),
                                   "strict", [1, 10, 100], True).stats
print(json.dumps(stats))
'''


def instance_set(seed, n_img, n_cat, per_img):
    """Boxes per image and detections near them (some of another category),
    as GT and result JSON."""
    rng = np.random.default_rng(seed)
    n = n_img * per_img
    img = np.repeat(np.arange(1, n_img + 1), per_img)
    box = np.column_stack([rng.uniform(0, 500, n), rng.uniform(0, 380, n), rng.uniform(8, 120, n),
                           rng.uniform(8, 90, n)])
    cat = rng.integers(1, n_cat + 1, n)
    anns = [{"id": i + 1, "image_id": int(img[i]), "category_id": int(cat[i]), "bbox": b, "area": b[2] * b[3],
             "iscrowd": 0} for i, b in enumerate(box.tolist())]
    copies = rng.integers(0, 3, n)
    src = np.repeat(np.arange(n), copies)
    m = len(src)
    jit = box[src] + rng.normal(0, 6, (m, 4))
    jit[:, 2:] = np.maximum(jit[:, 2:], 1.0)
    dcat = np.where(rng.random(m) < 0.8, cat[src], rng.integers(1, n_cat + 1, m))
    score = rng.random(m)
    dets = [{"image_id": int(img[j]), "category_id": int(dcat[k]), "bbox": b, "score": float(score[k])}
            for k, (j, b) in enumerate(zip(src.tolist(), jit.tolist()))]
    gt = {"images": [{"id": i, "width": 640, "height": 480} for i in range(1, n_img + 1)], "annotations": anns,
          "categories": [{"id": c, "name": f"c{c}"} for c in range(1, n_cat + 1)]}
    return json.dumps(gt).encode(), json.dumps(dets).encode()


def default_sigint():
    # A child started with SIGINT ignored (as a script's background command
    # is) would get no KeyboardInterrupt handler from Python.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture(scope="module")
def first_call_env(tmp_path_factory):
    root = tmp_path_factory.mktemp("first-call")
    # The stand-in NumPy: its metadata and a module whose import runs Python
    # code for 0.3 s.
    fake = root / "site"
    (fake / "numpy").mkdir(parents=True)
    (fake / "numpy" / "__init__.py").write_text(textwrap.dedent('''
        import time
        __version__ = "2.2.6"
        _end = time.perf_counter() + 0.3
        while time.perf_counter() < _end:
            pass
    '''))
    (fake / "numpy-2.2.6.dist-info").mkdir()
    (fake / "numpy-2.2.6.dist-info" / "METADATA").write_text("Metadata-Version: 2.1\nName: numpy\nVersion: 2.2.6\n")
    data = root / "data"
    data.mkdir()
    # Long enough that no family has returned 0.1 s in (0.4 to 0.6 s each
    # on one core).
    gt, dt = instance_set(1, 2500, 12, 16)
    (data / "gt.json").write_bytes(gt)
    (data / "dt.json").write_bytes(dt)
    png_file(data / "map.png", (np.arange(256 * 256).reshape(256, 256) % 2).astype(np.uint8))
    # Twelve categories: 12,120 precision values per mean, past the 8,192 of
    # the blocked rule; its stats 0, 3 and 4 differ between the two rules.
    gt, dt = instance_set(8, 40, 12, 4)
    (data / "rule_gt.json").write_bytes(gt)
    (data / "rule_dt.json").write_bytes(dt)
    env = dict(os.environ, PYTHONPATH=str(fake))
    # The stats under the stand-in's rule, from a process that no signal
    # disturbs; they must differ from this process's (NumPy 2.3 or later).
    out = subprocess.run([sys.executable, "-P", "-c", RULE_ONLY, str(data)], env=env, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    blocked = json.loads(out.stdout)
    return {"env": env, "data": data, "blocked": blocked}


def test_the_rule_set_tells_the_rules_apart(first_call_env):
    data = first_call_env["data"]
    ours = core.evaluate_bbox_summary((data / "rule_gt.json").read_bytes(), (data / "rule_dt.json").read_bytes(),
                                      "strict", [1, 10, 100], True).stats
    if tuple(int(p) for p in np.__version__.split(".")[:2]) < (2, 3):
        pytest.skip("this process's NumPy sums with the blocked rule too")
    assert ours != first_call_env["blocked"]


@pytest.mark.parametrize("family", FAMILIES)
def test_a_signal_in_the_first_call_is_raised_and_the_rule_still_read(first_call_env, family):
    k = FAMILIES.index(family)
    for delay in (INSTANTS[k], INSTANTS[(k + 2) % len(INSTANTS)]):
        child = subprocess.Popen([sys.executable, "-P", "-c", CHILD, str(TESTS), str(first_call_env["data"]), family],
                                 env=first_call_env["env"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, preexec_fn=default_sigint)
        try:
            assert child.stdout.readline().strip() == "go"
            time.sleep(delay)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        assert child.returncode == 0, err
        report = json.loads(out.strip().splitlines()[-1])
        assert report["where"] == "call", (family, delay, report["where"])
        assert report["stats"] == first_call_env["blocked"], (family, delay)

"""The call frame shared by the analysis functions: conversion in signature
order with the parameter named in a note, the dilation check before the
parity parse, the thresholds refused as InvalidConfigError before any work,
typed exceptions for payload parse errors and plain ValueError for errors of
the analysis itself."""
import math
import sys

import numpy as np
import pytest

import tolmark._core as core
from analysis_sets import make_error_set, to_bytes
from eval_sets import make_set

GT, DETS = make_error_set(11, n_images=3)
G, D = to_bytes(GT), to_bytes(DETS)
GRID = [0.0, 0.5, 1.0]

# function, valid arguments after (gt, dt, parity), index of dilation_ratio in those (or None)
FUNCS = [
    pytest.param(core.optimal_lrp_bbox, (0.5, GRID, 100, True), None, id="lrp_bbox"),
    pytest.param(core.optimal_lrp_segm, (0.5, GRID, 100, True), None, id="lrp_segm"),
    pytest.param(core.optimal_lrp_boundary, (0.5, GRID, 100, True, 0.02), 4, id="lrp_boundary"),
    pytest.param(core.optimal_lrp_keypoints, (0.5, GRID, 100, True, {}), None, id="lrp_keypoints"),
    pytest.param(core.error_decomposition_bbox, (0.5, 0.1, 100, True), None, id="decomp_bbox"),
    pytest.param(core.error_decomposition_segm, (0.5, 0.1, 100, True), None, id="decomp_segm"),
    pytest.param(core.error_decomposition_boundary, (0.5, 0.1, 100, True, 0.02), 4, id="decomp_boundary"),
    pytest.param(core.fp_iou_histogram_bbox, (0.5, 100, True), None, id="hist_bbox"),
    pytest.param(core.fp_iou_histogram_segm, (0.5, 100, True), None, id="hist_segm"),
    pytest.param(core.fp_iou_histogram_boundary, (0.5, 100, True, 0.02), 3, id="hist_boundary"),
    pytest.param(core.confusion_matrix_bbox, (0.5, 100, True), None, id="conf_bbox"),
    pytest.param(core.confusion_matrix_segm, (0.5, 100, True), None, id="conf_segm"),
    pytest.param(core.confusion_matrix_boundary, (0.5, 100, True, 0.02), 3, id="conf_boundary"),
]

NOTES = sys.version_info >= (3, 11)


def _notes(e):
    return getattr(e.value, "__notes__", [])


@pytest.mark.parametrize("fn,rest,dil", FUNCS)
def test_valid_call_runs(fn, rest, dil):
    if fn is core.optimal_lrp_keypoints:
        gt, dets = make_set(0, n_images=4, kind="keypoints")
        out = fn(to_bytes(gt), to_bytes(dets), "strict", *rest)
    else:
        out = fn(G, D, "strict", *rest)
    assert isinstance(out, dict)


@pytest.mark.parametrize("fn,rest,dil", FUNCS)
@pytest.mark.parametrize(
    "gt,dt,parity,msg,name",
    [
        pytest.param("x", D, 5, "'str' object is not an instance of 'bytes'; pass the file's bytes, open(path, \"rb\").read(), "
                     "or the JSON text's, text.encode()", "gt_bytes", id="gt-str-before-parity"),
        pytest.param(bytearray(G), D, "strict", "'bytearray' object is not an instance of 'bytes'; pass bytes(value)", "gt_bytes",
                     id="gt-bytearray"),
        pytest.param(G, None, "strict", "'None' is not an instance of 'bytes'", "dt_bytes", id="dt-none"),
        pytest.param(G, D, b"strict", "'bytes' object is not an instance of 'str'; pass 'strict' or 'corrected'", "parity_mode", id="parity-bytes"),
    ],
)
def test_conversion_errors_name_the_parameter(fn, rest, dil, gt, dt, parity, msg, name):
    with pytest.raises(TypeError) as e:
        fn(gt, dt, parity, *rest)
    assert str(e.value) == msg
    if NOTES:
        assert _notes(e) == [f"while processing '{name}'"]


@pytest.mark.parametrize("fn,rest,dil", FUNCS)
def test_use_cats_must_be_bool(fn, rest, dil):
    i = 3 if "lrp" in fn.__name__ else (3 if "decomposition" in fn.__name__ else 2)
    args = list(rest)
    args[i] = 1
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        fn(G, D, "strict", *args)
    args[i] = np.bool_(True)
    if fn is not core.optimal_lrp_keypoints:
        assert isinstance(fn(G, D, "strict", *args), dict)


@pytest.mark.parametrize("fn,rest,dil", [p for p in FUNCS if p.values[2] is not None])
@pytest.mark.parametrize(
    "ratio,shown",
    [
        pytest.param(0.0, "0", id="zero"),
        pytest.param(-0.0, "-0", id="minus-zero"),
        pytest.param(-1.0, "-1", id="negative"),
        pytest.param(math.nan, "NaN", id="nan"),
        pytest.param(math.inf, "inf", id="inf"),
        pytest.param(-math.inf, "-inf", id="minus-inf"),
    ],
)
def test_dilation_checked_before_parity(fn, rest, dil, ratio, shown):
    args = list(rest)
    args[dil] = ratio
    with pytest.raises(ValueError) as e:
        fn(G, D, "bogus", *args)
    assert str(e.value) == f"dilation_ratio must be a positive finite float, got {shown}"


@pytest.mark.parametrize("fn,rest,dil", [p for p in FUNCS if p.values[2] is not None])
def test_subnormal_dilation_accepted(fn, rest, dil):
    args = list(rest)
    args[dil] = 5e-324
    assert isinstance(fn(G, D, "strict", *args), dict)


@pytest.mark.parametrize("fn,rest,dil", FUNCS)
def test_parity_then_ground_truth_then_detections(fn, rest, dil):
    with pytest.raises(ValueError) as e:
        fn(b"{", b"not json", "Strict", *rest)
    assert str(e.value) == "invalid parity_mode \"Strict\"; expected 'strict' or 'corrected'"
    # A bad ground truth wins over bad detections, which are never parsed.
    with pytest.raises(ValueError) as gt_err:
        fn(b"{", b"not json", "strict", *rest)
    with pytest.raises(ValueError) as dt_err:
        fn(G, b"not json", "strict", *rest)
    assert str(gt_err.value) != str(dt_err.value)
    bad_ann = dict(GT, annotations=[dict(GT["annotations"][0], category_id=99)])
    with pytest.raises(core.InvalidAnnotationError, match="references unknown category_id=99"):
        fn(to_bytes(bad_ann), b"not json", "strict", *rest)


@pytest.mark.parametrize("fn,rest,dil", FUNCS)
def test_core_errors_raise_their_fault_class(fn, rest, dil):
    # As on every other route: the classes derive from ValueError.
    if "lrp" in fn.__name__:
        # The empty grid is the LRP core's to refuse, after both payloads parsed.
        with pytest.raises(ValueError) as e:
            fn(G, D, "strict", 0.5, [], *rest[2:])
        assert str(e.value) == "invalid config: lrp: tau_grid must contain at least one value"
        assert type(e.value) is core.InvalidConfigError
    else:
        with pytest.raises(ValueError) as e:
            fn(G, to_bytes([dict(DETS[0], category_id=99)]), "strict", *rest)
        assert str(e.value).startswith("invalid annotation: DT id=1 on image ")
        assert type(e.value) is core.InvalidAnnotationError


@pytest.mark.parametrize("fn,rest,dil", FUNCS)
def test_binding_errors(fn, rest, dil):
    with pytest.raises(TypeError):
        fn(G, D, "strict", *rest[:-1])
    with pytest.raises(TypeError):
        fn(G, D, "strict", *rest, 1)
    with pytest.raises(TypeError):
        fn(G, D, "strict", *rest, gt_bytes=G)


# The threshold parameters of every analysis function: (function, its other
# arguments after (gt, dt, parity) with `None` where the threshold goes).
THRESHOLDS = {
    "t_f": [(core.error_decomposition_bbox, (None, 0.1, 100, True)),
            (core.error_decomposition_segm, (None, 0.1, 100, True)),
            (core.error_decomposition_boundary, (None, 0.1, 100, True, 0.02)),
            (core.fp_iou_histogram_bbox, (None, 100, True)),
            (core.fp_iou_histogram_segm, (None, 100, True)),
            (core.fp_iou_histogram_boundary, (None, 100, True, 0.02))],
    "t_b": [(core.error_decomposition_bbox, (0.5, None, 100, True)),
            (core.error_decomposition_segm, (0.5, None, 100, True)),
            (core.error_decomposition_boundary, (0.5, None, 100, True, 0.02))],
    "iou_threshold": [(core.confusion_matrix_bbox, (None, 100, True)),
                      (core.confusion_matrix_segm, (None, 100, True)),
                      (core.confusion_matrix_boundary, (None, 100, True, 0.02))],
    "tp_threshold": [(core.optimal_lrp_bbox, (None, GRID, 100, True)),
                     (core.optimal_lrp_segm, (None, GRID, 100, True)),
                     (core.optimal_lrp_boundary, (None, GRID, 100, True, 0.02)),
                     (core.optimal_lrp_keypoints, (None, GRID, 100, True, {}))],
}
UNIT = "{} must be a finite float in [0, 1], got {}"
REFUSED = [
    ("t_f", math.nan, UNIT.format("t_f", "NaN")),
    ("t_f", math.inf, UNIT.format("t_f", "inf")),
    ("t_f", -0.25, UNIT.format("t_f", "-0.25")),
    ("t_f", 1.5, UNIT.format("t_f", "1.5")),
    ("t_b", math.nan, "t_b must be a finite float in (0, 1], got NaN"),
    ("t_b", -math.inf, "t_b must be a finite float in (0, 1], got -inf"),
    ("t_b", -0.1, "t_b must be a finite float in (0, 1], got -0.1"),
    ("t_b", 0.0, "t_b must be a finite float in (0, 1], got 0"),
    ("t_b", -0.0, "t_b must be a finite float in (0, 1], got -0"),
    ("t_b", 1.0000001, "t_b must be a finite float in (0, 1], got 1.0000001"),
    ("iou_threshold", math.nan, UNIT.format("iou_threshold", "NaN")),
    ("iou_threshold", -1.0, UNIT.format("iou_threshold", "-1")),
    ("tp_threshold", math.nan, "invalid config: lrp: tp_threshold must be finite; got NaN"),
    ("tp_threshold", -1.0, "invalid config: lrp: tp_threshold must lie in [0.0, 1.0]; got -1"),
]


def _with(rest, value):
    return tuple(value if a is None else a for a in rest)


@pytest.mark.parametrize("name,value,msg", [pytest.param(*r, id=f"{r[0]}={r[1]}") for r in REFUSED])
def test_thresholds_are_refused_before_any_work(name, value, msg):
    for fn, rest in THRESHOLDS[name]:
        # A payload that cannot parse is never read: the threshold is refused first.
        for gt in (G, b"{"):
            with pytest.raises(core.InvalidConfigError) as e:
                fn(gt, D, "strict", *_with(rest, value))
            assert str(e.value) == msg, fn.__name__
        # The frame's earlier checks still come first.
        with pytest.raises(ValueError, match="invalid parity_mode"):
            fn(G, D, "Strict", *_with(rest, value))


@pytest.mark.parametrize("name,value", [
    pytest.param("t_f", 0.0, id="t_f=0"), pytest.param("t_f", 1.0, id="t_f=1"),
    pytest.param("t_b", 5e-324, id="t_b=subnormal"), pytest.param("t_b", 1.0, id="t_b=1"),
    pytest.param("iou_threshold", 0.0, id="iou=0"), pytest.param("tp_threshold", 1.0, id="tp=1"),
])
def test_threshold_bounds_are_accepted(name, value):
    for fn, rest in THRESHOLDS[name]:
        if fn is core.optimal_lrp_keypoints:
            continue  # the fixture has no keypoints; the check is the other kinds'
        assert isinstance(fn(G, D, "strict", *_with(rest, value)), dict)


def test_no_num_threads_parameter():
    with pytest.raises(TypeError):
        core.optimal_lrp_bbox(G, D, "strict", 0.5, GRID, 100, True, num_threads=2)


@pytest.mark.parametrize(
    "kwargs,exc,msg,name",
    [
        pytest.param({"tau_grid": "0.5"}, TypeError, None, "tau_grid", id="grid-str"),
        pytest.param({"tau_grid": 0.5}, TypeError,
                     "'float' object is not an instance of 'Sequence'; pass a list, such as [0.5] for one value", "tau_grid",
                     id="grid-float"),
        pytest.param({"tau_grid": [0.5, "x"]}, TypeError, None, "tau_grid", id="grid-item"),
        pytest.param({"max_dets_per_image": -1}, OverflowError, None, "max_dets_per_image", id="max-dets-negative"),
        pytest.param({"max_dets_per_image": 2**64}, OverflowError, None, "max_dets_per_image", id="max-dets-big"),
        pytest.param({"tp_threshold": "0.5"}, TypeError, None, "tp_threshold", id="tp-str"),
    ],
)
def test_lrp_conversion_errors(kwargs, exc, msg, name):
    args = dict(gt_bytes=G, dt_bytes=D, parity_mode="strict", tp_threshold=0.5, tau_grid=GRID,
                max_dets_per_image=100, use_cats=True)
    args.update(kwargs)
    with pytest.raises(exc) as e:
        core.optimal_lrp_bbox(**args)
    if msg is not None:
        assert str(e.value) == msg
    if NOTES:
        assert _notes(e) == [f"while processing '{name}'"]


def test_sigmas_conversion():
    with pytest.raises(TypeError) as e:
        core.optimal_lrp_keypoints(G, D, "strict", 0.5, GRID, 100, True, {"1": [0.1]})
    if NOTES:
        assert _notes(e) == ["while processing 'sigmas'"]
    with pytest.raises(TypeError, match="'list' object is not an instance of 'Mapping'"):
        core.optimal_lrp_keypoints(G, D, "strict", 0.5, GRID, 100, True, [])


def test_concurrent_calls_agree_with_serial():
    # The lock is released around parsing and work: calls from several
    # threads run together, each on its own copies.
    from concurrent.futures import ThreadPoolExecutor

    gt, dets = make_error_set(12, n_images=30)
    g, d = to_bytes(gt), to_bytes(dets)
    calls = [
        lambda: core.error_decomposition_bbox(g, d, "strict", 0.5, 0.1, 100, True),
        lambda: core.optimal_lrp_bbox(g, d, "strict", 0.5, core.lrp_default_tau_grid(), 100, True),
        lambda: core.confusion_matrix_bbox(g, d, "strict", 0.5, 100, True),
        lambda: {k: list(v) if hasattr(v, "tolist") else v
                 for k, v in core.fp_iou_histogram_bbox(g, d, "strict", 0.5, 100, True).items()},
    ]
    serial = [f() for f in calls]
    with ThreadPoolExecutor(8) as pool:
        futures = [pool.submit(calls[i % 4]) for i in range(16)]
        for i, f in enumerate(futures):
            assert f.result() == serial[i % 4]


def test_thread_count_variable_is_not_read():
    import json
    import os
    import subprocess

    gt, dets = make_error_set(13, n_images=20)
    code = (
        "import sys, json, tolmark._core as c\n"
        "g, d = sys.stdin.buffer.read().split(b'\\0')\n"
        "r = c.error_decomposition_bbox(g, d, 'strict', 0.5, 0.1, 100, True)\n"
        "l = c.optimal_lrp_bbox(g, d, 'strict', 0.5, c.lrp_default_tau_grid(), 100, True)\n"
        "print(json.dumps([r, l]))\n"
    )
    payload = to_bytes(gt) + b"\0" + to_bytes(dets)
    outs = []
    for n in ("1", "2", "8"):
        env = dict(os.environ, TOLMARK_NUM_THREADS=n)
        p = subprocess.run([sys.executable, "-P", "-W", "error", "-c", code], input=payload, env=env,
                           capture_output=True, cwd="/")
        assert p.returncode == 0, p.stderr.decode()
        outs.append(json.loads(p.stdout))
    assert outs[0] == outs[1] == outs[2]

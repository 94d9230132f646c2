"""Argument values that a number's type admits but no argument takes: a bool
(Python counts True as 1), NaN (every comparison with it is false, so a
threshold of NaN silently reads as "never" or "always"), negative sigmas, and
integers out of range, whose OverflowError names the argument and its range.
Every function reads its numbers through the same converters, so a row per
kind of argument and function family shows the rule holds for all.
"""
import json
import math

import numpy as np
import pytest

import tolmark._core as core

GT = {"images": [{"id": 1, "width": 100, "height": 100}],
      "categories": [{"id": 1, "name": "a", "keypoints": ["p"], "skeleton": []}],
      "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 30, 30], "area": 900,
                       "iscrowd": 0, "keypoints": [20, 20, 2], "num_keypoints": 1}]}
G = json.dumps(GT).encode()
DT = json.dumps([{"image_id": 1, "category_id": 1, "bbox": [10, 10, 30, 30], "score": 0.9,
                  "keypoints": [20, 20, 2]}]).encode()
MAN = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "k": "a"}]}
MAP = {1: np.zeros((2, 2), np.uint8)}
RANGE = "out of range integral type conversion attempted: "
U32 = "from 0 to 4294967295"
BAD_SIGMAS = "invalid config: sigmas for category 1: entry 0 is {}; sigmas must be positive"


def grid():
    return core.evaluate_bbox_grid(G, DT, "strict", 100, True, retain_iou=True)


def cells():
    return core.EvalCells.from_python_cells({"n_categories": 0, "n_area_ranges": 1, "n_images": 1,
                                             "iou_thresholds": [0.5], "parity_mode": "corrected", "cells": []})


def background(**kw):
    with core.BackgroundEvaluator(G, **kw) as e:
        return e.finalize().stats


def tables(**kw):
    with core.BackgroundEvaluator(G, retain_iou=True) as e:
        e.submit(DT)
        return e.finalize_with_tables(per_pair=True, **kw)


def submit(**kw):
    with core.BackgroundEvaluator(G) as e:
        e.submit(DT, **kw)
        return e.finalize().stats


# (call, exception, the exact message, the argument the note names).
ROWS = [
    # NaN where a number is meant.
    pytest.param(lambda: cells().calibrate(0, 5, "quantile", math.nan, "wilson", False, "macro"),
                 core.InvalidConfigError, "min_score must be a number, got NaN", "min_score", id="calibrate-min-score"),
    pytest.param(lambda: core.per_pair_to_arrow_pycapsule(grid(), iou_floor=float("nan")),
                 core.InvalidConfigError, "iou_floor must be a number, got NaN", "iou_floor", id="per-pair-iou-floor"),
    pytest.param(lambda: tables(per_pair_iou_floor=math.nan), core.InvalidConfigError,
                 "per_pair_iou_floor must be a number, got NaN", "per_pair_iou_floor", id="background-iou-floor"),
    # A bool where a number is meant.
    pytest.param(lambda: background(rank_id=True), core.InvalidConfigError,
                 "rank_id must be an integer, not a bool (got True)", "rank_id", id="background-rank-id"),
    pytest.param(lambda: background(shutdown_timeout_seconds=True), core.InvalidConfigError,
                 "shutdown_timeout_seconds must be a number, not a bool (got True)", "shutdown_timeout_seconds",
                 id="background-shutdown-bool"),
    pytest.param(lambda: submit(timeout=True), core.InvalidConfigError,
                 "timeout must be a number, not a bool (got True)", "timeout", id="submit-timeout"),
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAP, MAP, True, "strict"), core.InvalidConfigError,
                 "n_classes must be an integer, not a bool (got True)", "n_classes", id="semantic-n-classes"),
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAP, MAP, np.True_, "strict"), core.InvalidConfigError,
                 "n_classes must be an integer, not a bool (got True)", "n_classes", id="numpy-bool"),
    pytest.param(lambda: core.BackgroundSemanticEvaluator(3, "strict", shutdown_timeout_seconds=False),
                 core.InvalidConfigError, "shutdown_timeout_seconds must be a number, not a bool (got False)",
                 "shutdown_timeout_seconds", id="semantic-shutdown"),
    pytest.param(lambda: core.evaluate_bbox_summary(G, DT, "strict", [1, True], True), core.InvalidConfigError,
                 "max_dets[1] must be an integer, not a bool (got True)", "max_dets", id="summary-max-dets"),
    pytest.param(lambda: core.evaluate_instance_to_partial(G, DT, "bbox", True), core.InvalidConfigError,
                 "rank_id must be an integer, not a bool (got True)", "rank_id", id="partial-rank-id"),
    # Out of range: the OverflowError names the argument and the range.
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAP, MAP, -1, "strict"), OverflowError,
                 RANGE + "n_classes must be an integer " + U32 + ", got -1", "n_classes", id="n-classes"),
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAP, MAP, 3, "strict", ignore_label=2**32),
                 OverflowError, RANGE + "ignore_label must be an integer " + U32 + ", got 4294967296", "ignore_label",
                 id="ignore-label"),
    pytest.param(lambda: core.evaluate_instance_to_partial(G, DT, "bbox", 2**32), OverflowError,
                 RANGE + "rank_id must be an integer " + U32 + ", got 4294967296", "rank_id", id="rank-id"),
    pytest.param(lambda: background(queue_capacity=-1), OverflowError,
                 RANGE + "queue_capacity must be a non-negative integer, got -1", "queue_capacity",
                 id="queue-capacity"),
    pytest.param(lambda: core.BackgroundSemanticEvaluator(3, "strict", queue_capacity=-2), OverflowError,
                 RANGE + "queue_capacity must be a non-negative integer, got -2", "queue_capacity",
                 id="semantic-queue-capacity"),
    pytest.param(lambda: background(worker_nice=2**31), OverflowError,
                 RANGE + "worker_nice must be an integer from -2147483648 to 2147483647, got 2147483648",
                 "worker_nice", id="worker-nice"),
    pytest.param(lambda: core.evaluate_bbox_summary(G, DT, "strict", [1, -1], True), OverflowError,
                 RANGE + "max_dets[1] must be a non-negative integer, got -1", "max_dets", id="max-dets-item"),
    pytest.param(lambda: core.evaluate_bbox_grid(G, DT, "strict", 2**64, True), OverflowError,
                 RANGE + "max_dets_per_image must be a non-negative integer below 2**64, got 18446744073709551616",
                 "max_dets_per_image", id="max-dets-per-image"),
    pytest.param(lambda: core.Breakdown.from_class_groups("c", [("g", [1, 2]), ("h", [-1])]), OverflowError,
                 RANGE + "groups[1][0] must be an integer " + U32 + ", got -1", "groups", id="class-groups"),
    pytest.param(lambda: core.evaluate_keypoints_summary(G, DT, "strict", [20], True, {2**63: [0.1]}),
                 OverflowError, RANGE + "sigmas key must be an integer from -9223372036854775808 to "
                 "9223372036854775807, got 9223372036854775808", None, id="sigma-key"),
    pytest.param(lambda: core.evaluate_keypoints_summary(G, DT, "strict", [20], True, {1: [True]}),
                 core.InvalidConfigError, "sigmas[1][0] must be a number, not a bool (got True)", None,
                 id="sigma-bool"),
]


@pytest.mark.parametrize("call, exc, message, name", ROWS)
def test_argument_refusals(call, exc, message, name):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message
    if name is not None:
        assert e.value.__notes__ == [f"while processing '{name}'"]


SIGMA_ROUTES = [
    pytest.param(lambda s: core.evaluate_keypoints_summary(G, DT, "strict", [20], True, s), id="summary"),
    pytest.param(lambda s: core.evaluate_keypoints_grid(G, DT, "strict", 20, True, s), id="grid"),
    pytest.param(lambda s: core.evaluate_keypoints_partitioned(G, DT, "strict", 20, True, s, MAN), id="partitioned"),
    pytest.param(lambda s: core.evaluate_instance_to_partial(G, DT, "keypoints", 0, sigmas=s), id="partial"),
    pytest.param(lambda s: background(iou_type="keypoints", sigmas=s), id="background"),
]


@pytest.mark.parametrize("route", SIGMA_ROUTES)
@pytest.mark.parametrize("sigma, text", [(-0.1, "-0.1"), (0.0, "0"), (-0.0, "-0")])
def test_sigmas_must_be_positive(route, sigma, text):
    with pytest.raises(core.InvalidConfigError) as e:
        route({1: [sigma]})
    assert str(e.value) == BAD_SIGMAS.format(text)


def test_positive_sigmas_still_run():
    assert SIGMA_ROUTES[0].values[0]({1: [0.1]}).stats[0] > 0.99


def test_huge_numbers_print_in_shortest_form():
    with pytest.raises(ValueError) as e:
        core.evaluate_boundary_summary(G, DT, "strict", [1, 10, 100], True, -1e308)
    assert str(e.value) == "dilation_ratio must be a positive finite float, got -1e+308"
    with pytest.raises(ValueError) as e:
        background(shutdown_timeout_seconds=-1.5e300)
    assert str(e.value) == "shutdown_timeout_seconds must be a non-negative finite float, got -1.5e+300"


def test_numbers_that_are_not_bools_pass():
    # NumPy integers and floats, and ints for floats, are numbers.
    a = core.evaluate_bbox_summary(G, DT, "strict", [np.int64(1), 10, 100], True).stats
    b = core.evaluate_bbox_summary(G, DT, "strict", [1, 10, 100], True).stats
    assert a == b
    assert background(shutdown_timeout_seconds=np.float32(2.0), rank_id=np.uint32(3)) == background()
    assert background(shutdown_timeout_seconds=2) == background()

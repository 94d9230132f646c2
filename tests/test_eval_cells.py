"""`EvalCells`: the store taken from a grid or spelled out in a dict, its
checks in order, and the IoU-threshold lookup."""

import copy

import pytest

import eval_sets

core = pytest.importorskip("tolmark._core")

T2 = [0.5, 0.75]


def cell(d, t=2, scores=None):
    return {"dt_scores": scores if scores is not None else [0.9 - 0.1 * j for j in range(d)],
            "dt_matched": [[j % 2 == 0 for j in range(d)] for _ in range(t)],
            "dt_ignore": [[False] * d for _ in range(t)]}


def store(k=1, a=1, i=2, cells=None, thresholds=T2, parity="strict"):
    return {"n_categories": k, "n_area_ranges": a, "n_images": i, "iou_thresholds": list(thresholds),
            "parity_mode": parity, "cells": cells if cells is not None else [cell(3), None]}


def test_repr_of_a_grid_store():
    gt, dets = eval_sets.make_set(seed=0, n_images=3)
    gt["categories"] = [c for c in gt["categories"] if c["id"] in (1, 2)]
    gt["annotations"] = [x for x in gt["annotations"] if x["category_id"] in (1, 2)]
    dets = [d for d in dets if d["category_id"] in (1, 2)]
    grid = core.evaluate_bbox_grid(eval_sets.to_bytes(gt), eval_sets.to_bytes(dets), "strict", 100, True,
                                   retain_meta=True)
    populated = sum(e is not None for e in grid.eval_imgs())
    cells = core.cells_from_grid(grid)
    assert repr(cells) == f"EvalCells(n_categories=2, n_area_ranges=4, n_cells=24, populated={populated})"
    assert 0 < populated < 24
    del grid  # the store owns its copies
    assert repr(cells).endswith(f"populated={populated})")


def test_cells_from_grid_refuses_other_objects():
    with pytest.raises(TypeError) as e:
        core.cells_from_grid(object())
    assert "while processing 'grid'" in e.value.__notes__


def test_from_python_cells_repr_and_empty_store():
    assert repr(core.EvalCells.from_python_cells(store())) == \
        "EvalCells(n_categories=1, n_area_ranges=1, n_cells=2, populated=1)"
    empty = core.EvalCells.from_python_cells(store(k=0, cells=[]))
    assert repr(empty) == "EvalCells(n_categories=0, n_area_ranges=1, n_cells=0, populated=0)"
    # A cell without detections still has T empty rows.
    ok = core.EvalCells.from_python_cells(store(cells=[cell(0), {"dt_scores": [], "dt_matched": [[], []],
                                                                   "dt_ignore": [[], []], "extra": 1}]))
    assert repr(ok).endswith("populated=2)")


class Boom(dict):
    pass


def with_(base, **changes):
    d = copy.deepcopy(base)
    for k, v in changes.items():
        if v is KeyError:
            del d[k]
        else:
            d[k] = v
    return d


BASE = store()
BIG = 2**63

ERRORS = [
    pytest.param([1, 2], ValueError, "from_python_cells: expected a dict argument", id="not-a-dict"),
    pytest.param(with_(BASE, n_categories=KeyError), ValueError, "from_python_cells: missing key n_categories",
                 id="missing-n_categories"),
    pytest.param(with_(BASE, n_images=KeyError), ValueError, "from_python_cells: missing key n_images",
                 id="missing-n_images"),
    pytest.param(with_(BASE, parity_mode=KeyError, cells=KeyError), ValueError,
                 "from_python_cells: missing key parity_mode", id="missing-parity-before-cells"),
    pytest.param(with_(BASE, parity_mode="Strict", cells=KeyError), ValueError,
                 "parity_mode must be 'strict' or 'corrected', got Strict", id="parity-case"),
    pytest.param(with_(BASE, cells=KeyError), ValueError, "from_python_cells: missing key cells", id="missing-cells"),
    pytest.param(with_(BASE, cells=(None, None)), ValueError, "from_python_cells: 'cells' must be a list",
                 id="cells-tuple"),
    pytest.param(with_(BASE, cells=[None]), ValueError,
                 "from_python_cells: cells len 1 != n_categories(1) * n_area_ranges(1) * n_images(2) = 2",
                 id="cells-len"),
    pytest.param(with_(BASE, n_categories=BIG, n_area_ranges=4), ValueError,
                 f"from_python_cells: cells len 2 != n_categories({BIG}) * n_area_ranges(4) * n_images(2) = "
                 "18446744073709551615", id="product-saturates"),
    pytest.param(with_(BASE, cells=[None, 3]), ValueError, "from_python_cells: cells[1] must be None or a dict",
                 id="entry-type"),
    pytest.param(with_(BASE, cells=[{"dt_scores": [], "dt_matched": []}, None]), ValueError,
                 "from_python_cells: missing key dt_ignore", id="missing-dt_ignore"),
    pytest.param(with_(BASE, cells=[with_(cell(2), dt_matched=[[True, False]]), None]), ValueError,
                 "from_python_cells: cells[0].dt_matched outer len 1 != n_iou_thresholds 2", id="matched-outer"),
    pytest.param(with_(BASE, cells=[with_(cell(2), dt_ignore=[[False, False]] * 3), None]), ValueError,
                 "from_python_cells: cells[0].dt_ignore outer len 3 != n_iou_thresholds 2", id="ignore-outer"),
    pytest.param(with_(BASE, cells=[None, with_(cell(2), dt_matched=[[True, False], [True]])]), ValueError,
                 "from_python_cells: cells[1].dt_matched[1] len 1 != D 2", id="matched-row"),
    pytest.param(with_(BASE, cells=[with_(cell(2), dt_matched=[[True], [True, False]],
                                          dt_ignore=[[False], [False, False]]), None]), ValueError,
                 "from_python_cells: cells[0].dt_matched[0] len 1 != D 2", id="matched-row-before-ignore-row"),
    pytest.param(with_(BASE, cells=[with_(cell(2), dt_ignore=[[False, False], [False, False, False]]), None]),
                 ValueError, "from_python_cells: cells[0].dt_ignore[1] len 3 != D 2", id="ignore-row"),
    pytest.param(with_(BASE, n_images=-1), OverflowError, None, id="negative-count"),
    pytest.param(with_(BASE, n_images=1.0), TypeError, None, id="float-count"),
    pytest.param(with_(BASE, iou_thresholds="0.5"), TypeError, None, id="thresholds-str"),
    pytest.param(with_(BASE, parity_mode=1), TypeError, None, id="parity-not-str"),
    pytest.param(with_(BASE, cells=[with_(cell(1), dt_matched=[[1], [0]]), None]), TypeError, None,
                 id="flag-not-bool"),
]


@pytest.mark.parametrize("arg,exc,message", ERRORS)
def test_from_python_cells_errors(arg, exc, message):
    with pytest.raises(exc) as e:
        core.EvalCells.from_python_cells(arg)
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message


def test_from_python_cells_accepts_dict_subclass_and_keyword():
    assert repr(core.EvalCells.from_python_cells(cells_json=Boom(store()))).endswith("populated=1)")


IOU_CASES = [
    pytest.param([0.5, 0.55, 1.0], 0.55, 1, id="middle"),
    pytest.param([0.5, 0.55, 1.0], 1, 2, id="int"),
    pytest.param([0.5, 0.5 + 2**-52, 0.75], 0.5 + 2**-53, 0, id="first-within-eps"),
    pytest.param([0.3, 0.5 + 2**-52], 0.5, 1, id="one-eps-away"),
]


@pytest.mark.parametrize("thresholds,iou,index", IOU_CASES)
def test_iou_to_index(thresholds, iou, index):
    cells = core.EvalCells.from_python_cells(store(thresholds=thresholds, cells=[None, None]))
    assert cells.iou_to_index(iou) == index
    assert cells.iou_to_index(iou=iou) == index


@pytest.mark.parametrize(
    "thresholds,iou,message",
    [
        pytest.param([0.5, 0.55, 1.0], 0.6, "iou 0.6 matches none of the cells' IoU thresholds to within "
                     "2.220446049250313e-16; available: [0.5, 0.55, 1.0]", id="listed"),
        pytest.param([0.5, 0.00001, 1e16, 123.25], 1.0, "iou 1 matches none of the cells' IoU thresholds to "
                     "within 2.220446049250313e-16; available: [0.5, 1e-5, 1e16, 123.25]", id="exponent-forms"),
        pytest.param([0.5], 0.5 + 2**-51, "iou 0.5000000000000004 matches none of the cells' IoU thresholds to "
                     "within 2.220446049250313e-16; available: [0.5]", id="two-eps"),
        pytest.param([], 0.5, "iou 0.5 matches none of the cells' IoU thresholds to within "
                     "2.220446049250313e-16; available: []", id="no-thresholds"),
        pytest.param([0.5], float("inf"), "iou must be finite, got inf", id="inf"),
        pytest.param([0.5], float("-inf"), "iou must be finite, got -inf", id="-inf"),
        pytest.param([0.5], float("nan"), "iou must be finite, got NaN", id="nan"),
    ],
)
def test_iou_to_index_errors(thresholds, iou, message):
    cells = core.EvalCells.from_python_cells(store(thresholds=thresholds, cells=[None, None]))
    with pytest.raises(ValueError) as e:
        cells.iou_to_index(iou)
    assert str(e.value) == message


def test_iou_to_index_argument_type():
    cells = core.EvalCells.from_python_cells(store(cells=[None, None]))
    with pytest.raises(TypeError) as e:
        cells.iou_to_index("0.5")
    assert "while processing 'iou'" in e.value.__notes__


def test_class_surface():
    cls = core.EvalCells
    assert cls.__doc__.startswith("Opaque handle over the cell store needed by the calibration\nsummarizer")
    assert cls.iou_to_index.__text_signature__ == "($self, iou)"
    assert cls.from_python_cells.__text_signature__ == "(cells_json)"
    assert core.cells_from_grid.__text_signature__ == "(grid)"
    with pytest.raises(TypeError):
        cls()
    names = core.__all__
    assert names.index("evaluate_keypoints_summary_with_dataset") + 1 == names.index("cells_from_grid")
    assert names.index("cells_from_grid") + 1 == names.index("per_class_to_arrow_pycapsule")
    assert names.index("Breakdown") + 1 == names.index("EvalCells")

"""The user documents say what a user trips on without them: each statement
is looked for in the words the user needs, and the refusals strict keeps are
checked to be refusals as well as listed."""
import json
import re
from pathlib import Path

import numpy as np
import pytest

import tolmark._core as core

ROOT = Path(__file__).resolve().parent.parent


def words(path):
    # Line breaks and runs of spaces fall where the text was wrapped.
    return re.sub(r"\s+", " ", (ROOT / path).read_text())


def section(path, title):
    text = (ROOT / path).read_text()
    start = text.index(f"## {title}\n")
    end = text.find("\n## ", start + 1)
    return re.sub(r"\s+", " ", text[start:] if end < 0 else text[start:end])


def gt_json(ann=None, images=None):
    a = {"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 5, 5], "area": 25, "iscrowd": 0}
    a.update(ann or {})
    return json.dumps({"images": images or [{"id": 1, "width": 10, "height": 10}],
                       "annotations": [a], "categories": [{"id": 1, "name": "a"}]}).encode()


DT = [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 5, 5], "score": 0.9}]


def bbox(gt, dt=DT, **kw):
    return core.evaluate_bbox_summary(gt, dt, "strict", [1, 10, 100], True, **kw)


def panoptic_twice_declared():
    segments = json.dumps({"1": [{"id": 5, "category_id": 1}, {"id": 5, "category_id": 1}]}).encode()
    core.PanopticDataset.from_arrays({1: np.full((4, 4), 5, np.uint32)}, segments,
                                     json.dumps([{"id": 1, "isthing": 1}]).encode())


# (the words the list gives, a strict call on such a file)
REFUSALS = [
    ("`iscrowd` other than 0 or 1", lambda: bbox(gt_json(ann={"iscrowd": 2}))),
    ("A polygon of odd length", lambda: core.evaluate_segm_summary(
        gt_json(ann={"segmentation": [[0, 0, 5, 0, 5]]}), [{**DT[0], "segmentation": [[0, 0, 5, 0, 5, 5]]}],
        "strict", [1, 10, 100], True)),
    ("Repeated area labels", lambda: bbox(gt_json(), area_ranges=core.Breakdown.from_ranges(
        "area", [("all", 0, 1e10), ("all", 0, 100)]))),
    ("an area range with lo > hi", lambda: bbox(gt_json(), area_ranges=core.Breakdown.from_ranges(
        "area", [("all", 0, 1e10), ("x", 100, 10)]))),
    ("String ids", lambda: bbox(gt_json(images=[{"id": "1", "width": 10, "height": 10}]))),
    ("Non-integral ids in an (N, 7) array", lambda: bbox(gt_json(), np.array([[1.5, 0, 0, 5, 5, 0.9, 1]]))),
    ("Duplicate JSON keys", lambda: bbox(gt_json(), json.dumps(DT).encode().replace(b'"score"', b'"score": 1, "score"'))),
    ("Duplicate panoptic segment ids", panoptic_twice_declared),
    ("Ids beyond the 64-bit range", lambda: bbox(gt_json(ann={"id": 2**64}))),
    ("A UTF-8 byte-order mark", lambda: bbox(b"\xef\xbb\xbf" + gt_json())),
]


@pytest.mark.parametrize("listed,call", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_what_strict_still_refuses_is_listed_and_refused(listed, call):
    assert listed in section("docs/comparing.md", "What strict still refuses")
    with pytest.raises(ValueError):
        call()


README_WORDS = [
    "`eval_imgs()` is `COCOeval.evalImgs` with `retain_meta=True`",
    "an `__unassigned__` row: the images no manifest row names",
    "`examples/distributed.py` runs it over `torch.distributed` (it needs torch: `.venv/bin/pip install torch`)",
    "`rles`, a list of RLE dicts (bytes counts) or of 2-D bool/uint8 masks",
    "not C-contiguous or not in native byte order",
    "`n_classes` | semantic: the class count, at most 8192",
    "a class listed twice weighs twice; ids at or above `n_classes` are left out of both, and a repeated group"
    " label keeps the later group",
    "ids not in the categories are left out, and a repeated label keeps the later group",
]


@pytest.mark.parametrize("said", README_WORDS)
def test_readme_says(said):
    assert said in words("README.md")


ANALYSIS_WORDS = [
    "`olrp_loc` is the mean of (1 − IoU)/(1 − `tp_threshold`) over the true positives",
    "twice the plain mean of 1 − IoU",
    "the largest of them is its `tau`",
    "`olrp_fp` 0.0 when none of its false positives scores at or above the chosen threshold",
    "the means are 0.0, and `n_empty_classes`",
    "best detections across classes; `baseline_map` keeps them per class",
    "decide true positives by box IoU",
    "`use_cats=False` show category −1",
]


@pytest.mark.parametrize("said", ANALYSIS_WORDS)
def test_comparing_states_the_analyses_definitions(said):
    assert said in section("docs/comparing.md", "The analyses' definitions")

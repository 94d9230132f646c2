"""`Accumulated.summarize_lvis` gives the LVIS API's figures only for a grid
evaluated against the dataset read by `CocoDataset.from_lvis_json`, with its
federated rules. Every other pairing (an LVIS file read by `from_json`, a
COCO handle of any origin, a grid from JSON bytes or against another handle)
is refused with one text that says to load the file with `from_lvis_json`:
none of them has the federated rules, and their rare / common / frequent
lines would be -1 next to COCO figures."""
import copy
import functools
import random
import warnings

import numpy as np
import pytest

import tolmark._core as core
from lvis_reference import lvis_eval, lvis_module
from eval_sets import make_set, to_bytes

THREADS = [1, 8]
CAP = 300
TEXT = ("invalid config: summarize_lvis: the accumulation's grid was not evaluated with gt's LVIS federated rules; "
        "load the ground truth with CocoDataset.from_lvis_json and evaluate the grid against that handle with "
        "evaluate_bbox_grid_with_dataset(gt, ...) or evaluate_segm_grid_with_dataset(gt, ...)")
SEEDS = {"bbox": 2, "segm": 1}


@functools.lru_cache(maxsize=None)
def lvis_doc(kind):
    """(LVIS ground truth, COCO ground truth, detections) for `kind`: three
    categories, one per frequency group, negative and not-exhaustive lists
    that change the figures."""
    coco, dets = make_set(seed=SEEDS[kind], kind=kind)
    coco = copy.deepcopy(coco)
    for a in coco["annotations"]:
        a.pop("ignore", None)
        a["iscrowd"] = 0
    rng = random.Random(7)
    cats = [c["id"] for c in coco["categories"]]
    present = {}
    for a in coco["annotations"]:
        present.setdefault(a["image_id"], set()).add(a["category_id"])
    images = []
    for im in coco["images"]:
        pos = present.get(im["id"], set())
        images.append(dict(im, neg_category_ids=[c for c in cats if c not in pos and rng.random() < 0.7],
                           not_exhaustive_category_ids=sorted(c for c in pos if rng.random() < 0.3)))
    freq = {1: "r", 2: "c", 5: "f"}
    lvis = dict(coco, images=images,
                categories=[dict(id=c["id"], name=c["name"], frequency=freq[c["id"]], image_count=1,
                                 instance_count=1, synset=f"{c['name']}.n.01") for c in coco["categories"]])
    return lvis, coco, dets


@functools.lru_cache(maxsize=None)
def lvis_api_results(kind):
    gt, _, dets = lvis_doc(kind)
    return [float(v) for v in lvis_eval(lvis_module(), gt, dets, kind, CAP).results.values()]


# ---- ground-truth handles: (kind) -> CocoDataset

def lvis_handle(kind):
    return core.CocoDataset.from_lvis_json(to_bytes(lvis_doc(kind)[0]))


def lvis_read_as_coco(kind):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return core.CocoDataset.from_json(to_bytes(lvis_doc(kind)[0]))


def coco_json(kind):
    return core.CocoDataset.from_json(to_bytes(lvis_doc(kind)[1]))


def coco_arrays(kind):
    coco = lvis_doc(kind)[1]
    images = {k: np.array([im[k] for im in coco["images"]], dtype=np.int64) for k in ("id", "width", "height")}
    anns = coco["annotations"]
    annotations = {k: np.array([a[k] for a in anns], dtype=np.int64)
                   for k in ("id", "image_id", "category_id", "iscrowd")}
    annotations["bbox"] = np.array([a["bbox"] for a in anns], dtype=np.float64)
    annotations["area"] = np.array([a["area"] for a in anns], dtype=np.float64)
    cats = [{"id": c["id"], "name": c["name"]} for c in coco["categories"]]
    return core.CocoDataset.from_arrays(images, annotations, cats)


# ---- grids: (kind, handle, mode, n) -> EvalGrid

def bytes_grid(kind, ds, mode, n):
    gt, _, dets = lvis_doc(kind)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return getattr(core, f"evaluate_{kind}_grid")(to_bytes(gt), to_bytes(dets), mode, CAP, True, num_threads=n)


def dataset_grid(kind, ds, mode, n):
    dets = lvis_doc(kind)[2]
    return getattr(core, f"evaluate_{kind}_grid_with_dataset")(ds, copy.deepcopy(dets), mode, CAP, True,
                                                               num_threads=n)


def other_lvis_grid(kind, ds, mode, n):
    # Against a federated handle of another ground truth of the same shape.
    gt, _, dets = lvis_doc(kind)
    other = copy.deepcopy(gt)
    for im in other["images"]:
        im["neg_category_ids"] = []
    return dataset_grid(kind, core.CocoDataset.from_lvis_json(to_bytes(other)), mode, n)


REFUSED = [pytest.param(kind, handle, grid, id=f"{kind}-{handle.__name__}-{grid.__name__}")
           for kind in ("bbox", "segm")
           for handle, grid in [(lvis_read_as_coco, bytes_grid), (lvis_read_as_coco, dataset_grid),
                                (coco_json, bytes_grid), (coco_json, dataset_grid),
                                (coco_arrays, dataset_grid), (lvis_handle, bytes_grid),
                                (lvis_handle, other_lvis_grid)]
           if not (kind == "segm" and handle is coco_arrays)]


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("mode", ["strict", "corrected"])
@pytest.mark.parametrize("kind,handle,grid", REFUSED)
def test_summarize_lvis_without_the_federated_rules_is_refused(kind, handle, grid, mode, n):
    ds = handle(kind)
    g = grid(kind, ds, mode, n)
    with pytest.raises(core.InvalidConfigError) as e:
        g.accumulate([CAP]).summarize_lvis(ds)
    assert str(e.value) == TEXT
    # The grid itself is sound: its COCO summary reads.
    assert -1.0 not in g.accumulate([1, 10, 100]).summarize().stats[:3]


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("kind", ["bbox", "segm"])
def test_the_federated_handle_gives_the_lvis_api_figures(kind, n):
    ds = lvis_handle(kind)
    want = lvis_api_results(kind)
    acc = dataset_grid(kind, ds, "strict", n).accumulate([CAP])
    got = acc.summarize_lvis(ds).stats
    assert np.array(got).view(np.uint64).tolist() == np.array(want).view(np.uint64).tolist()
    assert all(v != -1.0 for v in got[6:9])
    # The federated rules matter here: the COCO reading of the file has
    # other curves.
    coco = dataset_grid(kind, lvis_read_as_coco(kind), "strict", n).accumulate([CAP])
    assert not np.array_equal(coco.precision, acc.precision)
    corrected = dataset_grid(kind, ds, "corrected", n).accumulate([CAP]).summarize_lvis(ds).stats
    assert len(corrected) == 13 and all(v != -1.0 for v in corrected[6:9])

"""Ground truth whose ids went through a float array (`"id": 5.0`,
`"image_id": 5.0`, `"category_id": 1.0`): pycocotools reads them, and so
does every route here, in JSON bytes (the layout fast paths and the parallel
splitter included), in the categories' dicts and in id columns; a float
that is no integer is refused, as in result records."""
import copy
import json

import numpy as np
import pytest

import tolmark._core as core
from lvis_reference import lvis_module
from eval_sets import make_set, run_pycocotools, to_bytes

THREADS = [1, 8]
MODES = ["strict", "corrected"]


def float_ids(gt):
    """`gt` with every image, annotation and category id written as a float."""
    out = copy.deepcopy(gt)
    for im in out["images"]:
        im["id"] = float(im["id"])
    for a in out["annotations"]:
        for key in ("id", "image_id", "category_id"):
            a[key] = float(a[key])
    for c in out["categories"]:
        c["id"] = float(c["id"])
    return out


def manifest(gt):
    return {"manifest_version": "1", "key_kind": "image_id",
            "rows": [{"key": int(im["id"]), "k": "a" if j % 2 else "b"} for j, im in enumerate(gt["images"])]}


def summary(gt_b, dets, mode, n):
    return core.evaluate_bbox_summary(gt_b, to_bytes(dets), mode, [1, 10, 100], True, num_threads=n)


def with_dataset(gt_b, dets, mode, n):
    return core.evaluate_bbox_summary_with_dataset(core.CocoDataset.from_json(gt_b), copy.deepcopy(dets), mode,
                                                   [1, 10, 100], True, num_threads=n)


def grid(gt_b, dets, mode, n):
    return core.evaluate_bbox_grid(gt_b, to_bytes(dets), mode, 100, True, num_threads=n).accumulate(
        [1, 10, 100]).summarize()


def partitioned(gt_b, dets, mode, n):
    gt = json.loads(gt_b)
    return core.evaluate_bbox_partitioned(gt_b, to_bytes(dets), mode, 100, True, manifest(gt),
                                          num_threads=n).overall


def partials(gt_b, dets, mode, n):
    # Two ranks, each with the detections of its own images.
    parts = ([d for d in dets if d["image_id"] % 2], [d for d in dets if not d["image_id"] % 2])
    blobs = [core.evaluate_instance_to_partial(gt_b, part, "bbox", r, parity_mode=mode)
             for r, part in enumerate(parts)]
    return core.merge_instance_partials(gt_b, blobs, "bbox", parity_mode=mode)


def background(gt_b, dets, mode, n):
    with core.BackgroundEvaluator(gt_b, parity_mode=mode, num_threads=n) as e:
        e.submit(copy.deepcopy(dets))
        return e.finalize()


ROUTES = [pytest.param(f, id=f.__name__) for f in (summary, with_dataset, grid, partitioned, partials, background)]


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("route", ROUTES)
def test_float_ids_evaluate_as_pycocotools_reads_them(route, n):
    gt, dets = make_set(seed=5)
    floats = float_ids(gt)
    ev, lines = run_pycocotools(floats, dets, "bbox")
    got = route(to_bytes(floats), dets, "strict", n)
    assert np.array(got.stats).view(np.uint64).tolist() == np.array(ev.stats).view(np.uint64).tolist()
    assert got.pretty_lines() == lines
    # Corrected reads the same ids too: the figures of the integer file.
    assert route(to_bytes(floats), dets, "corrected", n).stats == route(to_bytes(gt), dets, "corrected", n).stats


def big_set():
    """A ground truth past the splitter's size, so that 8 threads read it in chunks."""
    gt, dets = make_set(seed=6, n_images=1400)
    assert len(to_bytes(gt)) > 1 << 20
    return gt, dets


@pytest.mark.parametrize("n", THREADS)
def test_a_big_float_id_file_reads_alike_on_every_thread_count(n):
    gt, dets = big_set()
    floats = float_ids(gt)
    # Ids as floats in every other annotation: records leave and rejoin the
    # learned layout.
    mixed = copy.deepcopy(gt)
    for a in mixed["annotations"][::2]:
        a["image_id"] = float(a["image_id"])
    want = core.CocoDataset.from_json(to_bytes(gt)).dataset_hash
    for doc in (floats, mixed):
        assert core.CocoDataset.from_json(to_bytes(doc)).dataset_hash == want
    ev, _ = run_pycocotools(floats, dets, "bbox")
    assert summary(to_bytes(floats), dets, "strict", n).stats == list(ev.stats)
    assert summary(to_bytes(mixed), dets, "strict", n).stats == list(ev.stats)


REFUSED = [
    # (where, value, error text)
    pytest.param("images", 1.5, "invalid type: floating point `1.5`, expected an integer", id="image-id"),
    pytest.param("annotations", 2.25, "invalid type: floating point `2.25`, expected an integer", id="annotation-id"),
    pytest.param("categories", 9007199254740994.0,
                 "invalid type: floating point `9007199254740994.0`, expected an integer", id="past-2-53"),
]


@pytest.mark.parametrize("n", THREADS)
@pytest.mark.parametrize("where,value,text", REFUSED)
def test_a_float_that_is_no_integer_is_refused(where, value, text, n):
    for gt, dets in (make_set(seed=5), big_set()):
        doc = float_ids(gt)
        doc[where][len(doc[where]) // 2]["id"] = value
        with pytest.raises(ValueError, match=text):
            summary(to_bytes(doc), dets, "strict", n)
        with pytest.raises(ValueError, match=text):
            core.CocoDataset.from_json(to_bytes(doc))


def test_lvis_float_ids_evaluate_as_the_lvis_api_reads_them():
    lvis = lvis_module()
    from test_summary_selectors import lvis_set, run_lvis
    gt, dets = lvis_set(seed=2)
    floats = float_ids(gt)
    want, lines = run_lvis(lvis, floats, dets)
    ds = core.CocoDataset.from_lvis_json(to_bytes(floats))
    assert ds.dataset_hash == core.CocoDataset.from_lvis_json(to_bytes(gt)).dataset_hash
    for n in THREADS:
        s = core.evaluate_bbox_grid_with_dataset(ds, to_bytes(dets), "strict", 300, True,
                                                 num_threads=n).accumulate([300]).summarize_lvis(ds)
        assert s.stats == want
        assert s.pretty_lines() == lines


def columns(gt, id_dtype):
    images = {"id": np.array([im["id"] for im in gt["images"]], dtype=id_dtype),
              "width": np.array([im["width"] for im in gt["images"]]),
              "height": np.array([im["height"] for im in gt["images"]])}
    anns = gt["annotations"]
    annotations = {"id": np.array([a["id"] for a in anns], dtype=id_dtype),
                   "image_id": np.array([a["image_id"] for a in anns], dtype=id_dtype),
                   "category_id": np.array([a["category_id"] for a in anns], dtype=id_dtype),
                   "bbox": np.array([a["bbox"] for a in anns], dtype=np.float64),
                   "area": np.array([a["area"] for a in anns], dtype=np.float64),
                   "iscrowd": np.array([a.get("iscrowd", 0) for a in anns], dtype=np.int64)}
    return images, annotations


@pytest.mark.parametrize("cat_id", [float, np.float64, np.float32], ids=["float", "float64", "float32"])
def test_category_dicts_and_id_columns_take_integral_floats(cat_id):
    gt, dets = make_set(seed=5)
    gt = {**gt, "annotations": [{k: v for k, v in a.items() if k != "segmentation"} for a in gt["annotations"]]}
    images, annotations = columns(gt, np.int64)
    ints = core.CocoDataset.from_arrays(images, annotations, gt["categories"])
    cats = [dict(c, id=cat_id(c["id"])) for c in gt["categories"]]
    assert core.CocoDataset.from_arrays(images, annotations, cats).dataset_hash == ints.dataset_hash
    # Float id columns: cast_inputs casts them (checked whole), as it casts
    # a result's labels; without it they are refused as those are.
    f_images, f_annotations = columns(gt, np.float64)
    with pytest.warns(UserWarning, match="cast_inputs=True converts input dtypes"):
        cast = core.CocoDataset.from_arrays(f_images, f_annotations, cats, cast_inputs=True)
    assert cast.dataset_hash == ints.dataset_hash
    with pytest.raises(TypeError, match=r"^images.id: expected int64, got float64"):
        core.CocoDataset.from_arrays(f_images, f_annotations, cats)
    f_annotations["category_id"][3] = 1.5
    with pytest.raises(ValueError, match=r"annotations.category_id\[3\]: 1.5 is not an integer"), \
            pytest.warns(UserWarning):
        core.CocoDataset.from_arrays(f_images, f_annotations, cats, cast_inputs=True)
    with pytest.raises(ValueError, match=r"^categories\[1\].id: expected int: TypeError: 'float' object cannot be "
                                         r"interpreted as an integer$"):
        core.CocoDataset.from_arrays(images, annotations, [cats[0], dict(cats[1], id=2.5)] + cats[2:])
    # The dataset evaluates as the JSON file with float ids does.
    ev, _ = run_pycocotools(float_ids(gt), dets, "bbox")
    got = core.evaluate_bbox_summary_with_dataset(core.CocoDataset.from_arrays(images, annotations, cats),
                                                  copy.deepcopy(dets), "strict", [1, 10, 100], True)
    assert got.stats == list(ev.stats)

"""Where corrected parity's numbers part from pycocotools' on the input, and
the call says so once: a ground truth with an annotation of id 0 (pycocotools'
match tables hold ground-truth ids with 0 for no match, so a detection matched
to it counts as a false positive there, quirk D7) and keypoints with
use_cats=False (pycocotools' OKS table stays empty there and nothing matches,
quirk F11). pycocotools runs as the oracle on the same input; strict parity
keeps its numbers without the warning. Every COCOeval route is run, at 1 and 8
threads where it takes them."""

import contextlib
import copy
import io
import json
import warnings

import numpy as np
import pytest

import tolmark._core as core

ID_ZERO_TEXT = (
    "tolmark: the ground truth has an annotation with id 0; pycocotools counts a detection matched to it as a false "
    "positive (its match tables read id 0 as no match, quirk D7), corrected parity as a true positive.")
ACROSS_TEXT = (
    "tolmark: keypoints with use_cats=False: pycocotools matches nothing there (its OKS table stays empty, quirk "
    "F11), so every detection is a false positive; corrected parity matches keypoints across categories.")


def kps(x, y):
    return [v for j in range(17) for v in (x + 2 * j % 20, y + j, 2)]


def ground_truth(first_id):
    """Two images, two categories; the first annotation has id `first_id`."""
    images = [{"id": i, "width": 120, "height": 120} for i in (1, 2)]
    cats = [{"id": c, "name": f"c{c}", "keypoints": [str(j) for j in range(17)], "skeleton": []} for c in (1, 2)]
    anns = []
    for k, (image, cat, x, y) in enumerate([(1, 1, 10, 10), (1, 2, 60, 20), (2, 1, 30, 40), (2, 2, 70, 70),
                                            (1, 1, 40, 70)]):
        anns.append({"id": first_id if k == 0 else 10 + k, "image_id": image, "category_id": cat,
                     "bbox": [x, y, 30, 30], "area": 900, "iscrowd": 0,
                     "segmentation": [[x, y, x + 30, y, x + 30, y + 30, x, y + 30]], "keypoints": kps(x, y),
                     "num_keypoints": 17})
    return {"images": images, "annotations": anns, "categories": cats}


def detections(gt):
    out = []
    for k, a in enumerate(gt["annotations"]):
        x, y, w, h = a["bbox"]
        out.append({"image_id": a["image_id"], "category_id": a["category_id"], "bbox": [x + 1, y, w, h],
                    "segmentation": [[x + 1, y, x + w + 1, y, x + w + 1, y + h, x + 1, y + h]],
                    "score": 0.9 - 0.1 * k, "keypoints": [v + (1 if j % 3 == 0 else 0)
                                                         for j, v in enumerate(a["keypoints"])]})
    out.append({"image_id": 2, "category_id": 1, "bbox": [0, 0, 10, 10], "segmentation": [[0, 0, 10, 0, 10, 10, 0, 10]],
                "score": 0.95, "keypoints": kps(0, 0)})
    return out


def pycocotools_stats(gt, dets, iou_type, use_cats=True):
    pytest.importorskip("pycocotools")
    from pycocotools.coco import COCO  # run as an oracle only
    from pycocotools.cocoeval import COCOeval

    with contextlib.redirect_stdout(io.StringIO()):
        g = COCO()
        g.dataset = copy.deepcopy(gt)
        g.createIndex()
        e = COCOeval(g, g.loadRes(copy.deepcopy(dets)), iou_type)
        e.params.useCats = int(use_cats)
        e.evaluate()
        e.accumulate()
        e.summarize()
    return [float(v) for v in e.stats]


def ladder(kind):
    return [20] if kind == "keypoints" else [1, 10, 100]


def extra(kind):
    return ({},) if kind == "keypoints" else ()


def summary_route(kind, n):
    fn = getattr(core, f"evaluate_{kind}_summary")
    return lambda g, d, p, u: fn(g, json.dumps(d).encode(), p, ladder(kind), u, *extra(kind), num_threads=n).stats


def with_dataset_route(kind, n):
    fn = getattr(core, f"evaluate_{kind}_summary_with_dataset")
    return lambda g, d, p, u: fn(core.CocoDataset.from_json(g), d, p, ladder(kind), u, *extra(kind),
                                 num_threads=n).stats


def grid_route(kind, n):
    fn = getattr(core, f"evaluate_{kind}_grid")

    def run(g, d, p, u):
        acc = fn(g, json.dumps(d).encode(), p, max(ladder(kind)), u, *extra(kind), num_threads=n).accumulate(
            ladder(kind))
        if kind != "keypoints":
            return acc.summarize().stats
        # COCOeval's first keypoints line: precision over every threshold,
        # all areas, the one cap.
        prec = np.asarray(acc.precision)[:, :, :, 0, -1]
        return [float(prec[prec > -1].mean()) if (prec > -1).any() else -1.0]
    return run


def partitioned_route(kind, n):
    fn = getattr(core, f"evaluate_{kind}_partitioned")
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "k": "a"}, {"key": 2, "k": "b"}]}
    return lambda g, d, p, u: fn(g, json.dumps(d).encode(), p, max(ladder(kind)), u, *extra(kind), manifest,
                                 num_threads=n).overall.stats


def background_route(kind, n):
    def run(g, d, p, u):
        with core.BackgroundEvaluator(g, iou_type=kind, parity_mode=p, max_dets=ladder(kind), use_cats=u,
                                      num_threads=n) as ev:
            for image in (1, 2):
                ev.submit([x for x in d if x["image_id"] == image])
            return ev.finalize().stats
    return run


def partial_route(kind, n):
    def run(g, d, p, u):
        blobs = [core.evaluate_instance_to_partial(g, [x for x in d if x["image_id"] == r + 1], kind, r,
                                                   parity_mode=p, max_dets=ladder(kind), use_cats=u)
                 for r in range(2)]
        return core.merge_instance_partials(g, blobs, kind, parity_mode=p, max_dets=ladder(kind), use_cats=u).stats
    return run


ROUTES = [summary_route, with_dataset_route, grid_route, partitioned_route, background_route, partial_route]
CASES = [pytest.param(r, n, id=f"{r.__name__}-{n}") for r in ROUTES for n in (1, 8)]


def calls(make):
    # Each rank's evaluate_instance_to_partial warns of its own share.
    return 2 if make is partial_route else 1


def recorded(route, *args):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        out = route(*args)
    return out, [str(w.message) for w in got if issubclass(w.category, UserWarning)]


@pytest.mark.parametrize("kind", ["bbox", "segm"])
@pytest.mark.parametrize("make, n", CASES)
def test_a_ground_truth_with_id_zero(make, n, kind):
    gt = ground_truth(0)
    dets = detections(gt)
    raw = json.dumps(gt).encode()
    route = make(kind, n)
    strict, said = recorded(route, raw, dets, "strict", True)
    assert said == []
    assert strict == pycocotools_stats(gt, dets, kind)
    corrected, said = recorded(route, raw, dets, "corrected", True)
    assert said == [ID_ZERO_TEXT] * calls(make)
    # The match pycocotools counts as a false positive is a true positive.
    assert corrected[0] > strict[0]
    # The same ground truth with the id moved: no departure, no warning.
    moved = json.dumps(ground_truth(99)).encode()
    again, said = recorded(route, moved, dets, "corrected", True)
    assert said == []
    assert again == corrected == pycocotools_stats(ground_truth(99), dets, kind)


@pytest.mark.parametrize("make, n", CASES)
def test_keypoints_across_categories(make, n):
    gt = ground_truth(5)
    dets = detections(gt)
    raw = json.dumps(gt).encode()
    route = make("keypoints", n)
    ref = pycocotools_stats(gt, dets, "keypoints", use_cats=False)
    # pycocotools matches nothing: every AP line is 0 or -1.
    assert all(v <= 0.0 for v in ref[:5])
    corrected, said = recorded(route, raw, dets, "corrected", False)
    assert said == [ACROSS_TEXT] * calls(make)
    assert corrected[0] > 0.5
    _, said = recorded(route, raw, dets, "strict", False)
    assert said == []
    # With categories in use there is nothing to say.
    by_category, said = recorded(route, raw, dets, "corrected", True)
    assert said == []
    assert by_category == pycocotools_stats(gt, dets, "keypoints")[:len(by_category)]


def test_both_departures_in_one_warning():
    gt = ground_truth(0)
    _, said = recorded(summary_route("keypoints", 8), json.dumps(gt).encode(), detections(gt), "corrected", False)
    assert said == [ID_ZERO_TEXT + " " + ACROSS_TEXT]

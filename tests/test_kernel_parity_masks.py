"""Per-cell parity of the segm evaluation kernel with pycocotools' evaluateImg
(polygon, RLE and crowd RLE ground truths), and the cache and worker-count
invariance of the segm and boundary kinds."""

import math
import random

import numpy as np
import pytest

pycocotools = pytest.importorskip("pycocotools")
from pycocotools import mask as mask_utils  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

from test_kernel_parity import AREAS, IOUS, compare, ours, reference  # noqa: E402


def polygon(rng, cx, cy, rx, ry, n=None):
    n = n or rng.randint(3, 9)
    pts = []
    for j in range(n):
        a = 2 * math.pi * j / n
        pts += [cx + rx * math.cos(a) * rng.uniform(0.7, 1.0), cy + ry * math.sin(a) * rng.uniform(0.7, 1.0)]
    return pts


def runs_of(mask):
    # Uncompressed COCO counts: column-major runs starting with background.
    flat = np.asarray(mask, dtype=np.uint8).flatten(order="F")
    counts, cur, n = [], 0, 0
    for v in flat:
        if v != cur:
            counts.append(n)
            cur, n = v, 0
        n += 1
    counts.append(n)
    return counts


def seg_dataset(seed, n_images=8):
    rng = random.Random(seed)
    images = [{"id": i * 2 + 1, "width": rng.choice([120, 160]), "height": rng.choice([90, 120])}
              for i in range(n_images)]
    cats = [{"id": c, "name": f"c{c}"} for c in (4, 1, 9)]
    anns, dts = [], []
    for img in images:
        h, w = img["height"], img["width"]
        for _ in range(rng.randint(0, 5)):
            cat = rng.choice(cats)["id"]
            cx, cy = rng.uniform(10, w - 10), rng.uniform(10, h - 10)
            rx, ry = rng.uniform(3, 40), rng.uniform(3, 40)
            poly = polygon(rng, cx, cy, rx, ry)
            m = mask_utils.decode(mask_utils.merge(mask_utils.frPyObjects([poly], h, w)))
            form = rng.random()
            crowd = form < 0.15
            if crowd:
                seg = {"size": [h, w], "counts": runs_of(m)}  # crowd regions come as uncompressed RLE
            elif form < 0.35:
                enc = mask_utils.encode(np.asfortranarray(m))
                seg = {"size": [h, w], "counts": enc["counts"].decode("ascii")}
            elif form < 0.5:
                seg = {"size": [h, w], "counts": runs_of(m)}
            else:
                seg = [poly]
            area = float(m.sum())
            x0, y0 = min(poly[0::2]), min(poly[1::2])
            bbox = [x0, y0, max(poly[0::2]) - x0, max(poly[1::2]) - y0]
            anns.append({"id": len(anns) + 1, "image_id": img["id"], "category_id": cat, "bbox": bbox,
                         "area": area if rng.random() < 0.8 else 1024.0, "iscrowd": int(crowd),
                         "segmentation": seg})
            for _ in range(rng.randint(0, 3) + (2 if crowd else 0)):
                if rng.random() < 0.3:
                    dm = m.copy()  # exact copy: IoU 1
                else:
                    dp = polygon(rng, cx + rng.uniform(-6, 6), cy + rng.uniform(-6, 6), rx * rng.uniform(0.5, 1.3),
                                 ry * rng.uniform(0.5, 1.3))
                    dm = mask_utils.decode(mask_utils.merge(mask_utils.frPyObjects([dp], h, w)))
                enc = mask_utils.encode(np.asfortranarray(dm))
                dc = cat if rng.random() < 0.85 else rng.choice(cats)["id"]
                dts.append({"image_id": img["id"], "category_id": dc, "score": round(rng.random(), 1),
                            "segmentation": {"size": [h, w], "counts": enc["counts"].decode("ascii")}})
        for _ in range(rng.randint(0, 2)):
            dp = polygon(rng, rng.uniform(0, w), rng.uniform(0, h), rng.uniform(3, 30), rng.uniform(3, 30))
            dm = mask_utils.decode(mask_utils.merge(mask_utils.frPyObjects([dp], h, w)))
            enc = mask_utils.encode(np.asfortranarray(dm))
            dts.append({"image_id": img["id"], "category_id": rng.choice(cats)["id"], "score": round(rng.random(), 1),
                        "segmentation": {"size": [h, w], "counts": enc["counts"].decode("ascii")}})
    return {"images": images, "categories": cats, "annotations": anns}, dts


@pytest.mark.parametrize("use_cats", [True, False])
@pytest.mark.parametrize("seed,max_det,threads", [pytest.param(11, 100, 0, id="11-100-0"), pytest.param(12, 2, 0, id="12-2-0"), pytest.param(13, 100, 4, id="13-100-4")])
def test_segm_cells_match_pycocotools(hooks, seed, max_det, threads, use_cats):
    gt, dts = seg_dataset(seed)
    assert any(a["iscrowd"] for a in gt["annotations"])
    ev, loaded = reference(gt, dts, "segm", use_cats, max_det, AREAS)
    got = ours(hooks, "segm", gt, loaded, use_cats, max_det, "strict", AREAS, threads)
    assert compare(ev, got) > 0
    if use_cats:
        # The retained matrices are pycocotools' ious, transposed.
        cat_ids = sorted(c["id"] for c in gt["categories"])
        img_ids = sorted(i["id"] for i in gt["images"])
        for (k, i), m in got["ious"].items():
            ref = ev.ious[(img_ids[i], cat_ids[k])]
            if len(ref) == 0:
                continue
            np.testing.assert_array_equal(np.asarray(m).T, np.asarray(ref))


def test_segm_box_only_results_score_their_rectangle(hooks):
    # pycocotools gives box-only results the rectangle of their box; strict
    # parity does the same for a detection without a segmentation.
    gt, dts = seg_dataset(21)
    boxes = []
    for d in dts:
        m = mask_utils.decode(d["segmentation"])
        ys, xs = np.nonzero(m)
        if len(xs) == 0:
            continue
        boxes.append({"image_id": d["image_id"], "category_id": d["category_id"], "score": d["score"],
                      "bbox": [float(xs.min()) + 0.3, float(ys.min()) - 0.2, float(xs.max() - xs.min()) + 0.5,
                               float(ys.max() - ys.min()) + 1.0]})
    ev, loaded = reference(gt, boxes, "segm", True, 100, AREAS)
    stripped = [{k: v for k, v in d.items() if k != "segmentation"} for d in loaded]
    got = ours(hooks, "segm", gt, stripped, True, 100, "strict", AREAS)
    assert compare(ev, got) > 0
    with pytest.raises(ValueError, match=r"DT id=\d+ on image \d+ has no `segmentation` field"):
        ours(hooks, "segm", gt, stripped, True, 100, "corrected", AREAS)


def one_image(seg, dets):
    gt = {"images": [{"id": 3, "width": 20, "height": 10}], "categories": [{"id": 1, "name": "a"}],
          "annotations": [{"id": 1, "image_id": 3, "category_id": 1, "bbox": [0, 0, 5, 5], "area": 25.0,
                           "iscrowd": 0, "segmentation": seg}]}
    return gt, dets


@pytest.mark.parametrize("seg,message", [
    pytest.param(
        {"size": [20, 10], "counts": [0, 200]}, r"segmentation declares size \[20, 10\] but image is \[10, 20\]",
        id="segmentation-declares-size-20-10-but",
    ),
    pytest.param(
        {"size": [10, 20], "counts": "\x7f"}, r"mask: malformed RLE counts string",
        id="mask-malformed-rle-counts-string",
    ),
    pytest.param([[1.0, 2.0, 3.0]], r"mask: malformed polygon", id="mask-malformed-polygon"),
    pytest.param(
        None, r"GT id=1 on image 3 has no `segmentation` field",
        id="gt-id-1-on-image-3-has-no-segmentation",
    ),
])
@pytest.mark.parametrize("kind", ["segm", "boundary", "segm_plain"])
def test_mask_conversion_errors(hooks, seg, message, kind):
    # The ground truth fails even in a cell without detections, in both modes.
    gt, dets = one_image(seg, [])
    if seg is None:
        del gt["annotations"][0]["segmentation"]
    for parity in ("strict", "corrected"):
        with pytest.raises(ValueError, match=message):
            ours(hooks, kind, gt, dets, True, 100, parity, AREAS)


def test_detection_beyond_the_cap_is_never_converted(hooks):
    gt, _ = one_image([[0, 0, 5, 0, 5, 5, 0, 5]], [])
    dets = [{"id": 1, "image_id": 3, "category_id": 1, "score": 0.9, "bbox": [0, 0, 5, 5], "area": 25.0,
             "segmentation": [[0, 0, 5, 0, 5, 5, 0, 5]]},
            {"id": 2, "image_id": 3, "category_id": 1, "score": 0.1, "bbox": [0, 0, 5, 5], "area": 25.0}]
    got = ours(hooks, "segm", gt, dets, True, 1, "corrected", AREAS)
    assert got["cells"][0]["dtIds"] == [1]
    with pytest.raises(ValueError, match="DT id=2 on image 3"):
        ours(hooks, "segm", gt, dets, True, 2, "corrected", AREAS)


@pytest.mark.parametrize("kind", ["segm_cache", "boundary_cache"])
def test_cached_kinds_equal_plain_for_any_worker_count(hooks, kind):
    gt, dts = seg_dataset(31, n_images=14)
    _, loaded = reference(gt, dts, "segm", True, 100, AREAS)
    ratio = 0.02
    runs = hooks.kernel_cached_runs(kind, gt, loaded, IOUS, AREAS, 100, True, "strict", True, ratio, [0, 1, 2, 4, 16])
    assert [r[0] for r in runs] == [True] * 5
    sizes = [r[1] if kind == "segm_cache" else r[2] for r in runs]
    # Warm runs find the entries of the cold one: the cache never grows after it.
    assert sizes[0] > 0 and len(set(sizes)) == 1
    for use_cats in (True, False):
        for parity in ("strict", "corrected"):
            for k in ("segm", "boundary"):
                same = hooks.kernel_parallel_equals(k, gt, loaded, IOUS, AREAS, 100, use_cats, parity, True, ratio,
                                                    [1, 2, 4, 16])
                assert same == [True] * 4, (k, use_cats, parity)


def test_boundary_of_exact_copies_is_one(hooks):
    gt, dts = seg_dataset(41)
    _, loaded = reference(gt, dts, "segm", True, 100, AREAS)
    got = ours(hooks, "boundary", gt, loaded, True, 100, "strict", AREAS)
    segm = ours(hooks, "segm", gt, loaded, True, 100, "strict", AREAS)
    n_ones = 0
    for key, m in got["ious"].items():
        b, s = np.asarray(m), np.asarray(segm["ious"][key])
        assert b.shape == s.shape
        # Boundary IoU never exceeds mask IoU, and equals it at 1.
        assert (b <= s + 1e-12).all()
        n_ones += int(((s == 1.0) & (b == 1.0)).sum())
    assert n_ones > 0


def test_large_polygons_on_every_route_match_pycocotools(hooks):
    # Ground truths and detections given as outlines of thousands of
    # vertices (one part or several), through the segm kinds against
    # pycocotools' evaluateImg and through the boundary kinds against the
    # same masks given as pycocotools' own runs.
    from test_mask_parity import large_polygon

    rng = np.random.default_rng(23)
    images = [{"id": 1, "width": 640, "height": 480}, {"id": 2, "width": 160, "height": 120},
              {"id": 3, "width": 40, "height": 300}]
    cats = [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]

    def outline(h, w):
        kind = ("star", "scatter", "zigzag")[int(rng.integers(0, 3))]
        k = {"star": 3000, "scatter": 150, "zigzag": 600}[kind]
        parts = [large_polygon(rng, kind, k, h, w, (0.0, 0.5)[int(rng.integers(0, 2))])]
        if rng.random() < 0.4:
            parts.append(large_polygon(rng, "star", 1500, h, w))
        return parts

    def as_rle(parts, h, w):
        rle = mask_utils.merge(mask_utils.frPyObjects(parts, h, w))
        return rle, {"size": [h, w], "counts": rle["counts"].decode("ascii")}

    anns, anns_rle, dts_poly, dts_rle = [], [], [], []
    for img in images:
        h, w = img["height"], img["width"]
        for _ in range(3):
            parts = outline(h, w)
            rle, seg = as_rle(parts, h, w)
            x, y, bw, bh = mask_utils.toBbox(rle).tolist()
            ann = {"id": len(anns) + 1, "image_id": img["id"], "category_id": int(rng.integers(1, 3)),
                   "bbox": [x, y, bw, bh], "area": float(mask_utils.area(rle)), "iscrowd": 0}
            anns.append(dict(ann, segmentation=parts))
            anns_rle.append(dict(ann, segmentation=seg))
        for _ in range(4):
            parts = outline(h, w)
            _, seg = as_rle(parts, h, w)
            det = {"image_id": img["id"], "category_id": int(rng.integers(1, 3)), "score": round(rng.random(), 2)}
            dts_poly.append(dict(det, segmentation=parts))
            dts_rle.append(dict(det, segmentation=seg))
    gt = {"images": images, "categories": cats, "annotations": anns}
    gt_rle = dict(gt, annotations=anns_rle)
    ev, loaded = reference(gt, dts_rle, "segm", True, 100, AREAS)
    # pycocotools' loadRes takes no polygon results: the same records with
    # their outlines back in place of the runs.
    loaded_poly = [dict(d, segmentation=p["segmentation"]) for d, p in zip(loaded, dts_poly)]
    for kind in ("segm", "segm_plain"):
        got = ours(hooks, kind, gt, loaded_poly, True, 100, "strict", AREAS)
        assert compare(ev, got) > 0
        for (k, i), m in got["ious"].items():
            ref = ev.ious[(i + 1, k + 1)]
            if len(ref):
                assert np.asarray(m).T.tobytes() == np.ascontiguousarray(ref).tobytes(), (kind, k, i)
    for kind in ("boundary", "boundary_plain"):
        got = ours(hooks, kind, gt, loaded_poly, True, 100, "strict", AREAS)
        want = ours(hooks, kind, gt_rle, loaded, True, 100, "strict", AREAS)
        assert got["cells"] == want["cells"]
        assert got["ious"].keys() == want["ious"].keys()
        assert any(np.asarray(m).size and np.asarray(m).max() > 0 for m in want["ious"].values())
        for key in want["ious"]:
            assert np.asarray(got["ious"][key]).tobytes() == np.asarray(want["ious"][key]).tobytes(), key

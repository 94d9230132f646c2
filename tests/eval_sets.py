"""Generated COCO-style evaluation sets and a pycocotools runner for the
end-to-end parity tests.

Each set has crowd regions, `ignore` fields, ground-truth areas exactly on
the small/medium/large edges, images without ground truth or without
detections, duplicate and tied-score detections, and an image with more than
100 detections. Everything is drawn from a seeded generator.
"""
import contextlib
import copy
import io
import json
import random

import numpy as np

CATEGORIES = [
    {"id": 1, "name": "person", "supercategory": "person",
     "keypoints": [f"k{i}" for i in range(17)], "skeleton": []},
    {"id": 2, "name": "car", "supercategory": "vehicle"},
    {"id": 5, "name": "dog", "supercategory": "animal"},
]


def _box_polygon(x, y, w, h, rng):
    # An octagon inside the box, so mask and box areas differ.
    cx, cy = x + w / 2, y + h / 2
    pts = []
    for k in range(8):
        ang = k * np.pi / 4
        r = 0.5 + 0.5 * rng.random()
        pts += [cx + r * w / 2 * np.cos(ang), cy + r * h / 2 * np.sin(ang)]
    return [[round(v, 2) for v in pts]]


def _crowd_rle(x, y, w, h, width, height):
    # Uncompressed RLE (column-major runs) of the box, clipped to the image.
    x0, y0 = max(0, int(x)), max(0, int(y))
    x1, y1 = min(width, int(x + w)), min(height, int(y + h))
    m = np.zeros((height, width), dtype=np.uint8)
    m[y0:y1, x0:x1] = 1
    flat = m.flatten(order="F")
    counts, prev, run = [], 0, 0
    for v in flat:
        if v != prev:
            counts.append(run)
            run, prev = 0, v
        run += 1
    counts.append(run)
    return {"counts": counts, "size": [height, width]}


def _keypoints(x, y, w, h, rng, visible):
    kp = []
    n = 0
    for _ in range(17):
        if rng.random() < visible:
            kp += [round(x + rng.random() * w, 2), round(y + rng.random() * h, 2), 2]
            n += 1
        else:
            kp += [0, 0, 0]
    return kp, n


def make_set(seed=0, n_images=24, kind="bbox"):
    """(gt dict, list of result dicts) for `kind` in bbox, segm, keypoints."""
    rng = random.Random(seed)
    images, anns, dets = [], [], []
    edge_areas = [1024.0, 9216.0, 1023.5, 9216.5, 32.0 * 32.0, 96.0 * 96.0]
    ann_id = 1
    for i in range(n_images):
        width, height = rng.choice([(64, 48), (96, 80), (120, 100)])
        img_id = 100 + 7 * i
        images.append({"id": img_id, "width": width, "height": height, "file_name": f"{img_id}.jpg"})
        n_gt = 0 if i % 6 == 1 else rng.randint(1, 6)
        gts = []
        for _ in range(n_gt):
            cat = 1 if kind == "keypoints" else rng.choice([1, 2, 5])
            w = rng.uniform(4, width * 0.7)
            h = rng.uniform(4, height * 0.7)
            x = rng.uniform(0, width - w)
            y = rng.uniform(0, height - h)
            x, y, w, h = (round(v, 2) for v in (x, y, w, h))
            crowd = 1 if rng.random() < 0.12 else 0
            a = {"id": ann_id, "image_id": img_id, "category_id": cat, "bbox": [x, y, w, h],
                 "iscrowd": crowd}
            ann_id += 1
            r = rng.random()
            a["area"] = rng.choice(edge_areas) if r < 0.3 else round(w * h * rng.uniform(0.5, 1.0), 3)
            if kind == "segm":
                a["segmentation"] = (_crowd_rle(x, y, w, h, width, height) if crowd
                                     else _box_polygon(x, y, w, h, rng))
            else:
                a["segmentation"] = _box_polygon(x, y, w, h, rng)
            if kind == "keypoints":
                kp, n = _keypoints(x, y, w, h, rng, 0.0 if rng.random() < 0.15 else 0.7)
                a["keypoints"] = kp
                a["num_keypoints"] = n
            if rng.random() < 0.1:
                a["ignore"] = 1
            anns.append(a)
            gts.append(a)
        if i % 6 == 3:
            continue  # an image without detections
        many = i == 5
        for g in gts:
            for _ in range(rng.randint(0, 3)):
                x, y, w, h = g["bbox"]
                jit = lambda v, s: round(v + rng.uniform(-s, s), 2)
                box = [jit(x, 0.15 * w), jit(y, 0.15 * h), max(1.0, jit(w, 0.2 * w)), max(1.0, jit(h, 0.2 * h))]
                dets.append(_det(img_id, g["category_id"] if rng.random() < 0.9 else rng.choice([1, 2, 5]),
                                 box, rng, kind, width, height, g))
        for _ in range(150 if many else rng.randint(0, 4)):
            w = rng.uniform(3, width * 0.6)
            h = rng.uniform(3, height * 0.6)
            box = [round(rng.uniform(0, width - w), 2), round(rng.uniform(0, height - h), 2), round(w, 2), round(h, 2)]
            cat = 1 if kind == "keypoints" else rng.choice([1, 2, 5])
            dets.append(_det(img_id, cat, box, rng, kind, width, height, None))
    # Duplicates and tied scores.
    for d in list(dets[::9]):
        dup = copy.deepcopy(d)
        dets.append(dup)
    for d in dets[::5]:
        d["score"] = 0.5
    gt = {"images": images, "annotations": anns, "categories": CATEGORIES if kind == "keypoints" else CATEGORIES,
          "info": {}, "licenses": []}
    return gt, dets


def _det(img_id, cat, box, rng, kind, width, height, g):
    d = {"image_id": img_id, "category_id": cat, "bbox": box, "score": round(rng.random(), 3)}
    if kind == "segm":
        import pycocotools.mask as mu  # run as an oracle only: encodes the result masks
        poly = _box_polygon(*box, rng)
        rles = mu.frPyObjects(poly, height, width)
        rle = mu.merge(rles)
        d["segmentation"] = {"counts": rle["counts"].decode("ascii"), "size": [height, width]}
        del d["bbox"]
    if kind == "keypoints":
        x, y, w, h = box
        if g is not None and "keypoints" in g:
            kp = list(g["keypoints"])
            for j in range(17):
                if kp[3 * j + 2] > 0:
                    kp[3 * j] = round(kp[3 * j] + rng.uniform(-3, 3), 2)
                    kp[3 * j + 1] = round(kp[3 * j + 1] + rng.uniform(-3, 3), 2)
                else:
                    kp[3 * j], kp[3 * j + 1] = round(x + rng.random() * w, 2), round(y + rng.random() * h, 2)
                kp[3 * j + 2] = 1
        else:
            kp, _ = _keypoints(x, y, w, h, rng, 1.0)
        d["keypoints"] = kp
        del d["bbox"]
    return d


def to_bytes(obj):
    return json.dumps(obj).encode()


def set_thresholds_and_areas(params, iou_thrs, area_rng, names):
    """Sets a reference's IoU thresholds and (label, lo, hi) area ranges on
    its params, under its own attribute `names` (thresholds, ranges, labels)."""
    iou_name, rng_name, lbl_name = names
    if iou_thrs is not None:
        setattr(params, iou_name, np.array(iou_thrs, dtype=np.float64))
    if area_rng is not None:
        setattr(params, rng_name, [[lo, hi] for _, lo, hi in area_rng])
        setattr(params, lbl_name, [label for label, _, _ in area_rng])


def run_pycocotools(gt, dets, iou_type, max_dets=(1, 10, 100), use_cats=True, rec_thrs=None, iou_thrs=None,
                    area_rng=None):
    """COCOeval after evaluate/accumulate/summarize, and its printed lines.
    `area_rng`: (label, lo, hi) rows for areaRng and areaRngLbl."""
    from pycocotools.coco import COCO
    from pycocotools.cocoeval import COCOeval

    with contextlib.redirect_stdout(io.StringIO()) as out:
        cg = COCO()
        cg.dataset = copy.deepcopy(gt)
        cg.createIndex()
        cd = cg.loadRes(copy.deepcopy(dets))
        ev = COCOeval(cg, cd, iou_type)
        ev.params.maxDets = list(max_dets)
        ev.params.useCats = 1 if use_cats else 0
        if rec_thrs is not None:
            ev.params.recThrs = np.array(rec_thrs, dtype=np.float64)
        set_thresholds_and_areas(ev.params, iou_thrs, area_rng, ("iouThrs", "areaRng", "areaRngLbl"))
        ev.evaluate()
        ev.accumulate()
        ev.summarize()
    lines = [l for l in out.getvalue().splitlines() if l.startswith(" Average")]
    return ev, lines

"""Generated inputs of a second or so of native work, for the tests that
stop calls part way: instance sets (boxes, polygons, keypoints) with many
overlapping records per image, panoptic and semantic label maps; and single
inputs that make one loop long (fragmented panoptic segments, one segment or
mask of a big image, PNG data that inflate far past the image, one image of
many detections, big manifests)."""

import json
import random
import struct
import zlib

import numpy as np


def instance_set(n_images, per_image, kind="bbox", seed=1, n_categories=2):
    """(gt dict, gt bytes, detections list, detections bytes): `per_image`
    ground truths and detections on each image, scattered so that most pairs
    of one category overlap a little."""
    rng = random.Random(seed)
    images = [{"id": i, "width": 640, "height": 480} for i in range(1, n_images + 1)]
    categories = [{"id": c, "name": f"c{c}"} for c in range(1, n_categories + 1)]
    if kind == "keypoints":
        for c in categories:
            c["keypoints"] = [f"k{j}" for j in range(17)]
    anns, dets = [], []

    def record(im, k):
        x, y = rng.uniform(0, 560), rng.uniform(0, 400)
        w, h = rng.uniform(20, 80), rng.uniform(20, 80)
        r = {"image_id": im["id"], "category_id": 1 + k % n_categories, "bbox": [x, y, w, h]}
        if kind in ("segm", "boundary"):
            r["segmentation"] = [[x, y, x + w, y, x + w, y + h, x, y + h]]
        if kind == "keypoints":
            pts = []
            for _ in range(17):
                pts += [x + rng.uniform(0, w), y + rng.uniform(0, h), 2]
            r["keypoints"] = pts
            r["num_keypoints"] = 17
        return r, w * h

    for im in images:
        for k in range(per_image):
            a, area = record(im, k)
            a.update({"id": len(anns) + 1, "area": area, "iscrowd": 0})
            anns.append(a)
            d, _ = record(im, k)
            d["score"] = round(rng.random(), 4)
            dets.append(d)
    gt = {"images": images, "annotations": anns, "categories": categories}
    return gt, json.dumps(gt).encode(), dets, json.dumps(dets).encode()


def panoptic_set(n_images, size=256, per_side=8, seed=1, n_categories=6):
    """Label maps of `per_side`² square segments each, the prediction shifted
    by a few pixels: (gt maps, gt segments_info bytes, dt maps, dt
    segments_info bytes, categories bytes, rank items)."""
    rng = np.random.default_rng(seed)
    step = size // per_side
    gt_maps, dt_maps, gt_info, dt_info, items = {}, {}, {}, {}, []
    for i in range(1, n_images + 1):
        g = np.zeros((size, size), np.uint32)
        d = np.zeros((size, size), np.uint32)
        gs, ds = [], []
        for r in range(per_side):
            for c in range(per_side):
                sid = 1 + r * per_side + c
                cat = 1 + int(rng.integers(0, n_categories))
                g[r * step:(r + 1) * step, c * step:(c + 1) * step] = sid
                dy, dx = (int(v) for v in rng.integers(-2, 3, size=2))
                d[max(0, r * step + dy):(r + 1) * step + dy, max(0, c * step + dx):(c + 1) * step + dx] = sid
                area = int(step * step)
                gs.append({"id": sid, "category_id": cat, "iscrowd": 0, "area": area})
                ds.append({"id": sid, "category_id": cat})
        gt_maps[i], dt_maps[i] = g, d
        gt_info[str(i)], dt_info[str(i)] = gs, ds
        items.append((i, g, json.dumps(gs).encode(), d, json.dumps(ds).encode()))
    cats = json.dumps([{"id": c, "isthing": c % 2 == 1} for c in range(1, n_categories + 1)]).encode()
    return gt_maps, json.dumps(gt_info).encode(), dt_maps, json.dumps(dt_info).encode(), cats, items


def semantic_set(n_images, shape=(512, 512), n_classes=20, seed=1):
    """gt and dt label maps (uint8), the prediction wrong on a fifth of the
    pixels."""
    rng = np.random.default_rng(seed)
    gt, dt = {}, {}
    for i in range(1, n_images + 1):
        g = rng.integers(0, n_classes, size=shape).astype(np.uint8)
        d = g.copy()
        flip = rng.random(shape) < 0.2
        d[flip] = rng.integers(0, n_classes, size=int(flip.sum())).astype(np.uint8)
        gt[i], dt[i] = g, d
    return gt, dt


def fragmented_panoptic(size=192, n_segments=48, block=4, seed=1):
    """One image whose `n_segments` segments are scattered in blocks over the
    whole map (each segment's box is the image), the prediction shifted by a
    block: (gt maps, gt segments_info bytes, dt maps, dt segments_info bytes,
    categories bytes)."""
    rng = np.random.default_rng(seed)
    cells = rng.integers(1, n_segments + 1, size=(size // block, size // block))
    g = np.kron(cells, np.ones((block, block), np.int64)).astype(np.uint32)
    d = g.copy()
    d[:, block:] = g[:, :-block]

    def info(m, with_area):
        ids, counts = np.unique(m, return_counts=True)
        out = []
        for s, n in zip(ids.tolist(), counts.tolist()):
            r = {"id": s, "category_id": 1 + s % 4}
            if with_area:
                r.update(iscrowd=0, area=n)
            out.append(r)
        return out

    cats = json.dumps([{"id": c, "isthing": c % 2 == 1} for c in range(1, 5)]).encode()
    return ({1: g}, json.dumps({"1": info(g, True)}).encode(), {1: d}, json.dumps({"1": info(d, False)}).encode(),
            cats)


def halved_panoptic(size):
    """One size x size image of two segments split down the middle, the
    prediction's edge a few pixels over: (gt maps, gt segments_info bytes,
    dt maps, dt segments_info bytes, categories bytes)."""
    g = np.ones((size, size), np.uint32)
    g[:, : size // 2] = 2
    d = np.ones((size, size), np.uint32)
    d[:, : size // 2 + 7] = 2

    def info(m):
        return json.dumps({"1": [{"id": s, "category_id": s, "iscrowd": 0, "area": int((m == s).sum())}
                                 for s in (1, 2)]}).encode()

    cats = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
    return {1: g}, info(g), {1: d}, info(d), cats


def one_pair(size):
    """A size x size image with one ground-truth polygon and one detection
    polygon, each most of the image and a few pixels apart: (gt bytes,
    detection bytes)."""
    def poly(x, y):
        return [[x, y, size - 40 + x, 30 + y, size - 30 + x, size - 20 + y, 20 + x, size - 40 + y]]

    gt = {"images": [{"id": 1, "width": size, "height": size}],
          "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "segmentation": poly(10, 10),
                           "area": float(size * size), "bbox": [0, 0, size, size], "iscrowd": 0}],
          "categories": [{"id": 1, "name": "a"}]}
    dt = [{"image_id": 1, "category_id": 1, "segmentation": poly(18, 14), "bbox": [0, 0, size, size], "score": 0.9}]
    return json.dumps(gt).encode(), json.dumps(dt).encode()


def _png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def inflating_png(width, height, colour, inflated, empty_chunks=0):
    """An all-zero 8-bit PNG (colour type 0: grayscale, 2: RGB) whose image
    data inflate to `inflated` bytes, the image's and zeros past its end
    (which decoders read and drop), followed by `empty_chunks` empty IDAT
    chunks."""
    idat = _png_chunk(b"IDAT", zlib.compress(bytes(inflated), 9)) + _png_chunk(b"IDAT", b"") * empty_chunks
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", ihdr) + idat + _png_chunk(b"IEND", b"")


def crowded_image(n_dets, n_gt=20, seed=1, n_categories=2, n_images=1, polygons=False, keypoints=False):
    """`n_images` 640 x 480 images (one by default) with `n_gt` ground truths
    and `n_dets` detections scattered over them, in turn, each with its box
    as a polygon when `polygons` and 17 keypoints in it when `keypoints`:
    (gt bytes, detection list, detection bytes)."""
    rng = random.Random(seed)
    anns, dets = [], []

    def rectangle(r):
        x, y, w, h = r["bbox"]
        if polygons:
            r["segmentation"] = [[x, y, x + w, y, x + w, y + h, x, y + h]]
        if keypoints:
            r["keypoints"] = [v for j in range(17) for v in (round(x + w * j / 17, 2), round(y + h / 2, 2), 2)]
            r["num_keypoints"] = 17
        return r

    for k in range(n_gt):
        x, y, w, h = rng.uniform(0, 560), rng.uniform(0, 400), rng.uniform(20, 80), rng.uniform(20, 80)
        anns.append(rectangle({"id": k + 1, "image_id": 1 + k % n_images, "category_id": 1 + k % n_categories,
                               "bbox": [x, y, w, h], "area": w * h, "iscrowd": 0}))
    for k in range(n_dets):
        x, y, w, h = rng.uniform(0, 560), rng.uniform(0, 400), rng.uniform(20, 80), rng.uniform(20, 80)
        dets.append(rectangle({"image_id": 1 + k % n_images, "category_id": 1 + k // n_images % n_categories,
                               "bbox": [round(v, 2) for v in (x, y, w, h)], "score": round(rng.random(), 4)}))
    images = [{"id": i, "width": 640, "height": 480} for i in range(1, n_images + 1)]
    categories = [{"id": c, "name": f"c{c}"} for c in range(1, n_categories + 1)]
    if keypoints:
        for c in categories:
            c["keypoints"] = [f"k{j}" for j in range(17)]
    gt = {"images": images, "annotations": anns, "categories": categories}
    return json.dumps(gt).encode(), dets, json.dumps(dets).encode()


def manifest_rows(n_rows):
    """A manifest of image ids 1 .. n_rows on two axes, as a dict."""
    rows = [{"key": i, "half": "ab"[i % 2], "third": f"t{i % 3}"} for i in range(1, n_rows + 1)]
    return {"manifest_version": "1", "key_kind": "image_id", "rows": rows}


def empty_images(n_images):
    """Ground truth of `n_images` images and one category, no annotations, as bytes."""
    images = [{"id": i, "width": 64, "height": 48} for i in range(1, n_images + 1)]
    return json.dumps({"images": images, "annotations": [], "categories": [{"id": 1, "name": "a"}]}).encode()


def many_categories(n_images, n_categories):
    """One ground-truth box and one detection of each of `n_categories` on
    each of `n_images` images, so that a rank's partial holds n_images x
    n_categories x 4 cells: (gt bytes, detection list, detection bytes)."""
    images = [{"id": i, "width": 64, "height": 48} for i in range(1, n_images + 1)]
    anns = [{"id": i * n_categories + c + 1, "image_id": i + 1, "category_id": c + 1, "bbox": [1, 1, 10, 10],
             "area": 100, "iscrowd": 0} for i in range(n_images) for c in range(n_categories)]
    dets = [{"image_id": i + 1, "category_id": c + 1, "bbox": [2, 1, 10, 10], "score": 0.5}
            for i in range(n_images) for c in range(n_categories)]
    categories = [{"id": c + 1, "name": f"c{c}"} for c in range(n_categories)]
    gt = {"images": images, "annotations": anns, "categories": categories}
    return json.dumps(gt).encode(), dets, json.dumps(dets).encode()

"""Writes the bundled sample into examples/sample/: a COCO ground truth of 20
images (boxes, polygons, crowd regions as run-length masks, person keypoints)
and the bbox, segm and keypoints result files of a made-up detector; the same
images as an LVIS v1 ground truth (category frequencies, per-image negative and
not-exhaustive lists); a panoptic set of 4 images (RGB PNG label maps with
their segments_info, ground truth and prediction) and a semantic set of 4
images (8-bit grayscale PNG label maps, void 255).

Deterministic: the same files on every run (a seeded generator, no NumPy).
Run: python examples/make_sample.py
"""
import json
import math
import random
import struct
import zlib
from pathlib import Path

OUT = Path(__file__).resolve().parent / "sample"

CATEGORIES = [
    {"id": 1, "name": "person", "supercategory": "person",
     "keypoints": ["nose", "left_eye", "right_eye", "left_ear", "right_ear", "left_shoulder",
                   "right_shoulder", "left_elbow", "right_elbow", "left_wrist", "right_wrist", "left_hip",
                   "right_hip", "left_knee", "right_knee", "left_ankle", "right_ankle"],
     "skeleton": [[16, 14], [14, 12], [17, 15], [15, 13], [12, 13], [6, 12], [7, 13], [6, 7]]},
    {"id": 3, "name": "car", "supercategory": "vehicle"},
    {"id": 18, "name": "dog", "supercategory": "animal"},
]


def polygon(x, y, w, h, rng, n=10):
    """A star-shaped polygon inside the box."""
    cx, cy = x + w / 2, y + h / 2
    pts = []
    for k in range(n):
        a = 2 * math.pi * k / n
        r = 0.6 + 0.4 * rng.random()
        pts += [round(cx + r * w / 2 * math.cos(a), 2), round(cy + r * h / 2 * math.sin(a), 2)]
    return pts


def shoelace(pts):
    xs, ys = pts[0::2], pts[1::2]
    n = len(xs)
    return abs(sum(xs[i] * ys[(i + 1) % n] - xs[(i + 1) % n] * ys[i] for i in range(n))) / 2


def box_rle(x, y, w, h, width, height):
    """Uncompressed RLE (column-major runs, starting with background) of a box."""
    x0, y0 = max(0, int(x)), max(0, int(y))
    x1, y1 = min(width, int(math.ceil(x + w))), min(height, int(math.ceil(y + h)))
    counts, prev, run = [], 0, 0
    for col in range(width):
        for row in range(height):
            v = 1 if (x0 <= col < x1 and y0 <= row < y1) else 0
            if v != prev:
                counts.append(run)
                run, prev = 0, v
            run += 1
    counts.append(run)
    return {"counts": counts, "size": [height, width]}, (x1 - x0) * (y1 - y0)


def polygon_mask_rle(pts, width, height):
    """Compressed RLE of a polygon sampled at pixel centres (even-odd rule),
    with its tight box: what a detector writes into a segm result file."""
    xs, ys = pts[0::2], pts[1::2]
    n = len(xs)
    on = set()
    for row in range(height):
        cy = row + 0.5
        cuts = []
        for k in range(n):
            x0, y0, x1, y1 = xs[k], ys[k], xs[(k + 1) % n], ys[(k + 1) % n]
            if (y0 <= cy < y1) or (y1 <= cy < y0):
                cuts.append(x0 + (cy - y0) * (x1 - x0) / (y1 - y0))
        cuts.sort()
        for a, b in zip(cuts[0::2], cuts[1::2]):
            for col in range(max(0, math.ceil(a - 0.5)), min(width, math.floor(b - 0.5) + 1)):
                on.add((row, col))
    counts, prev, run = [], 0, 0
    for col in range(width):
        for row in range(height):
            v = 1 if (row, col) in on else 0
            if v != prev:
                counts.append(run)
                run, prev = 0, v
            run += 1
    counts.append(run)
    if on:
        rows = [r for r, _ in on]
        cols = [c for _, c in on]
        box = [min(cols), min(rows), max(cols) - min(cols) + 1, max(rows) - min(rows) + 1]
    else:
        box = [0, 0, 0, 0]
    return {"counts": compress_counts(counts), "size": [height, width]}, [float(v) for v in box]


def compress_counts(counts):
    """COCO's compressed counts string: each run (from the third on, as the
    difference to the run two before) in 5-bit groups, low first, with a
    continuation bit, offset by 48 into printable ASCII."""
    out = []
    for i, c in enumerate(counts):
        x = c - counts[i - 2] if i > 2 else c
        more = True
        while more:
            b = x & 0x1F
            x >>= 5
            more = (x != -1) if (b & 0x10) else (x != 0)
            if more:
                b |= 0x20
            out.append(chr(b + 48))
    return "".join(out)


def keypoints(x, y, w, h, rng):
    kps, n = [], 0
    for _ in range(17):
        if rng.random() < 0.75:
            kps += [round(x + rng.random() * w, 1), round(y + rng.random() * h, 1), 2]
            n += 1
        else:
            kps += [0, 0, 0]
    return kps, n


def jitter(v, s, rng):
    return round(v + rng.uniform(-s, s), 2)


def png(width, height, channels, rows):
    """An 8-bit PNG (gray or RGB) of `rows`, each a bytes object of width x channels."""
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + r for r in rows)
    color = {1: 0, 3: 2}[channels]
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, color, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def lvis_sample(gt):
    """The COCO sample as LVIS v1 ground truth: frequencies, no crowd regions,
    each image listing a category it lacks as negative and, now and then, one
    it has as not exhaustively annotated."""
    rng = random.Random(7)
    freq = {1: "f", 3: "c", 18: "r"}
    cats = [{"id": c["id"], "name": c["name"], "frequency": freq[c["id"]],
             "synset": c["name"] + ".n.01", "image_count": 0, "instance_count": 0} for c in CATEGORIES]
    anns = [dict((k, v) for k, v in a.items() if k not in ("iscrowd", "keypoints", "num_keypoints"))
            for a in gt["annotations"] if not a["iscrowd"]]
    images = []
    for img in gt["images"]:
        present = sorted({a["category_id"] for a in anns if a["image_id"] == img["id"]})
        absent = [c for c in freq if c not in present]
        images.append(dict(img, neg_category_ids=absent[:1],
                           not_exhaustive_category_ids=present[:1] if present and rng.random() < 0.3 else []))
    return {"info": {"description": "tolmark bundled LVIS-style sample"}, "licenses": [],
            "images": images, "annotations": anns, "categories": cats}


# Panoptic classes: two things, two stuff.
PANOPTIC_CATEGORIES = [{"id": 1, "name": "person", "isthing": 1}, {"id": 3, "name": "car", "isthing": 1},
                       {"id": 184, "name": "sky", "isthing": 0}, {"id": 187, "name": "road", "isthing": 0}]


def panoptic_sample(rng):
    """Four 64 x 48 scenes: sky above road, people and cars as boxes, a void
    border row; the prediction shifts boxes, drops one and adds a spurious car.
    Segment ids are coded as R + 256 G + 65536 B."""
    width, height = 64, 48
    gt_pngs, dt_pngs, gt_info, dt_info = {}, {}, {}, {}
    for image_id in range(1, 5):
        objects = []
        for k in range(rng.randint(2, 4)):
            w, h = rng.randint(6, 16), rng.randint(8, 18)
            objects.append((rng.choice([1, 3]), rng.randint(0, width - w), rng.randint(20, height - h - 1), w, h))
        for side, shift, keep in (("gt", 0, None), ("dt", 1, rng.randrange(len(objects)))):
            ids = [[0] * width for _ in range(height)]
            segs = []
            def paint(seg_id, cat, x0, y0, w, h):
                for y in range(max(0, y0), min(height - 1, y0 + h)):
                    for x in range(max(0, x0), min(width, x0 + w)):
                        ids[y][x] = seg_id
                segs.append({"id": seg_id, "category_id": cat})
            paint(40 + image_id, 184, 0, 0, width, 20 + shift)
            paint(300 + image_id, 187, 0, 20 + shift, width, height)
            for k, (cat, x, y, w, h) in enumerate(objects):
                if side == "dt" and k == keep:
                    continue  # a missed object
                paint(1000 * image_id + 7 * k + 1 + 65536 * k, cat, x + shift, y + shift, w, h)
            if side == "dt":
                paint(70000 + image_id, 3, rng.randint(0, width - 6), 2, 6, 5)  # a spurious car
            # Recount areas from the final pixels (later paint covers earlier).
            area = {}
            for row in ids:
                for v in row:
                    area[v] = area.get(v, 0) + 1
            segs = [dict(s, area=area[s["id"]]) for s in segs if area.get(s["id"])]
            rows = [b"".join(bytes((v & 255, (v >> 8) & 255, (v >> 16) & 255)) for v in row) for row in ids]
            (gt_pngs if side == "gt" else dt_pngs)[image_id] = png(width, height, 3, rows)
            (gt_info if side == "gt" else dt_info)[image_id] = segs
    return gt_pngs, dt_pngs, gt_info, dt_info


def semantic_sample(rng):
    """Four 64 x 48 label maps of 4 classes (0 road, 1 building, 2 sky, 3 person)
    with a void (255) border; the prediction moves edges and mislabels a block."""
    width, height = 64, 48
    maps = {}
    for image_id in range(1, 5):
        horizon, wall = rng.randint(14, 22), rng.randint(20, 44)
        px, py = rng.randint(4, 50), rng.randint(26, 34)
        for side, d in (("gt", 0), ("dt", rng.choice([-2, 2]))):
            rows = []
            for y in range(height):
                row = bytearray()
                for x in range(width):
                    if side == "gt" and (x == 0 or y == height - 1):
                        row.append(255)
                    elif px + d <= x < px + d + 8 and py <= y < py + 12:
                        row.append(3)
                    elif y < horizon + d:
                        row.append(2)
                    elif x < wall and y < 30:
                        row.append(1)
                    else:
                        row.append(0)
                if side == "dt" and 40 <= y < 44:
                    row[10:20] = bytes([1]) * 10
                rows.append(bytes(row))
            maps[(side, image_id)] = png(width, height, 1, rows)
    return maps


def main():
    rng = random.Random(20240611)
    images, anns = [], []
    bbox_res, segm_res, kp_res = [], [], []
    aid = 1
    for i in range(20):
        width, height = rng.choice([(320, 240), (256, 256), (300, 200)])
        img_id = 1000 + i
        images.append({"id": img_id, "width": width, "height": height, "file_name": f"sample_{i:02d}.jpg"})
        for _ in range(0 if i == 7 else rng.randint(1, 5)):
            cat = rng.choice([1, 1, 3, 18])
            scale = rng.choice([0.12, 0.3, 0.8])  # small, medium and large objects
            w, h = rng.uniform(6, width * scale), rng.uniform(6, height * scale)
            x, y = rng.uniform(0, width - w), rng.uniform(0, height - h)
            x, y, w, h = round(x, 2), round(y, 2), round(w, 2), round(h, 2)
            crowd = 1 if rng.random() < 0.1 else 0
            a = {"id": aid, "image_id": img_id, "category_id": cat, "bbox": [x, y, w, h], "iscrowd": crowd}
            aid += 1
            if crowd:
                a["segmentation"], a["area"] = box_rle(x, y, w, h, width, height)
            else:
                poly = polygon(x, y, w, h, rng)
                a["segmentation"] = [poly]
                a["area"] = round(shoelace(poly), 2)
            if cat == 1 and not crowd:
                a["keypoints"], a["num_keypoints"] = keypoints(x, y, w, h, rng)
            elif cat == 1:
                a["keypoints"], a["num_keypoints"] = [0] * 51, 0
            anns.append(a)
            if i == 12:
                continue  # an image the detector misses
            for _ in range(rng.randint(0, 2) if not crowd else 1):
                score = round(rng.uniform(0.3, 1.0), 3)
                bx = [jitter(x, 0.1 * w, rng), jitter(y, 0.1 * h, rng),
                      round(w * rng.uniform(0.85, 1.15), 2), round(h * rng.uniform(0.85, 1.15), 2)]
                bbox_res.append({"image_id": img_id, "category_id": cat, "bbox": bx, "score": score})
                rle, tight = polygon_mask_rle(polygon(*bx, rng), width, height)
                segm_res.append({"image_id": img_id, "category_id": cat, "score": score,
                                 "segmentation": rle, "bbox": tight})
                if cat == 1 and not crowd:
                    kp = list(a["keypoints"])
                    for j in range(17):
                        if kp[3 * j + 2]:
                            kp[3 * j] = jitter(kp[3 * j], 4, rng)
                            kp[3 * j + 1] = jitter(kp[3 * j + 1], 4, rng)
                        else:
                            kp[3 * j], kp[3 * j + 1] = round(bx[0] + bx[2] / 2, 1), round(bx[1] + bx[3] / 2, 1)
                        kp[3 * j + 2] = 1
                    kp_res.append({"image_id": img_id, "category_id": 1, "keypoints": kp, "score": score})
        for _ in range(rng.randint(0, 3)):  # false positives
            cat = rng.choice([1, 3, 18])
            w, h = rng.uniform(8, width * 0.4), rng.uniform(8, height * 0.4)
            bx = [round(rng.uniform(0, width - w), 2), round(rng.uniform(0, height - h), 2), round(w, 2), round(h, 2)]
            score = round(rng.uniform(0.05, 0.7), 3)
            bbox_res.append({"image_id": img_id, "category_id": cat, "bbox": bx, "score": score})
            rle, tight = polygon_mask_rle(polygon(*bx, rng), width, height)
            segm_res.append({"image_id": img_id, "category_id": cat, "score": score,
                             "segmentation": rle, "bbox": tight})
    gt = {"info": {"description": "tolmark bundled sample"}, "licenses": [], "images": images,
          "annotations": anns, "categories": CATEGORIES}
    # Keypoints are evaluated on the people alone, as in COCO's
    # person_keypoints files: every annotation there carries keypoints.
    people = dict(gt, categories=[CATEGORIES[0]],
                  annotations=[a for a in anns if a["category_id"] == 1])
    OUT.mkdir(exist_ok=True)
    for name, obj in [("instances.json", gt), ("person_keypoints.json", people), ("bbox_results.json", bbox_res), ("segm_results.json", segm_res),
                      ("keypoints_results.json", kp_res)]:
        (OUT / name).write_text(json.dumps(obj, separators=(",", ":")) + "\n")
    (OUT / "lvis.json").write_text(json.dumps(lvis_sample(gt), separators=(",", ":")) + "\n")
    pan = OUT / "panoptic"
    pan.mkdir(exist_ok=True)
    gt_pngs, dt_pngs, gt_info, dt_info = panoptic_sample(random.Random(11))
    for image_id in gt_pngs:
        (pan / f"gt_{image_id}.png").write_bytes(gt_pngs[image_id])
        (pan / f"dt_{image_id}.png").write_bytes(dt_pngs[image_id])
    for name, obj in [("gt_segments.json", gt_info), ("dt_segments.json", dt_info),
                      ("categories.json", PANOPTIC_CATEGORIES)]:
        (pan / name).write_text(json.dumps(obj, separators=(",", ":")) + "\n")
    sem = OUT / "semantic"
    sem.mkdir(exist_ok=True)
    for (side, image_id), data in semantic_sample(random.Random(13)).items():
        (sem / f"{side}_{image_id}.png").write_bytes(data)
    print(f"wrote {len(images)} images, {len(anns)} ground truths, {len(bbox_res)} detections, "
          f"the LVIS, panoptic and semantic samples to {OUT}")


if __name__ == "__main__":
    main()

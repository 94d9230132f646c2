"""Small generated detection sets whose errors are each of one clear kind,
for the analysis tests: tight true positives (IoU above 0.95, so they stay
true positives at every COCO threshold), loose duplicates, wrong-class
boxes, shifted boxes, background boxes and missed objects. No crowd regions,
so every evaluator reads the same ground truth.
"""
import json
import random

CATEGORIES = [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"id": 7, "name": "c"}]


def _shift(box, frac_x, frac_y):
    x, y, w, h = box
    return [round(x + frac_x * w, 2), round(y + frac_y * h, 2), w, h]


def _polygon(box):
    x, y, w, h = box
    return [x, y, x + w, y, x + w, y + h, x, y + h]


def make_error_set(seed, n_images=12, size=400):
    rng = random.Random(seed)
    images, anns, dets = [], [], []
    cat_ids = [c["id"] for c in CATEGORIES]
    score = lambda: round(rng.uniform(0.05, 0.99), 4)
    for img_id in range(1, n_images + 1):
        images.append({"id": img_id, "width": size, "height": size, "file_name": f"{img_id}.jpg"})
        # Objects on a coarse grid, so no two ground truths overlap.
        slots = [(gx, gy) for gx in range(4) for gy in range(4)]
        rng.shuffle(slots)
        for gx, gy in slots[: rng.randint(2, 7)]:
            w, h = rng.uniform(30, 80), rng.uniform(30, 80)
            box = [round(gx * 100 + 5, 2), round(gy * 100 + 5, 2), round(w, 2), round(h, 2)]
            cat = rng.choice(cat_ids)
            anns.append({"id": len(anns) + 1, "image_id": img_id, "category_id": cat, "bbox": box,
                         "area": round(box[2] * box[3], 4), "iscrowd": 0,
                         "segmentation": [_polygon(box)]})
            kind = rng.choices(["tp", "tp_dupe", "cls", "loc", "both", "miss"], [5, 2, 1, 2, 1, 1])[0]
            other = rng.choice([c for c in cat_ids if c != cat])
            if kind in ("tp", "tp_dupe"):
                s = score()
                dets.append({"image_id": img_id, "category_id": cat, "bbox": _shift(box, 0.005, 0.0),
                             "score": s})
                if kind == "tp_dupe":  # below its true positive, so it never takes the object
                    dets.append({"image_id": img_id, "category_id": cat, "bbox": _shift(box, 0.25, 0.05),
                                 "score": round(s * 0.5, 4)})
            elif kind == "cls":
                dets.append({"image_id": img_id, "category_id": other, "bbox": _shift(box, 0.01, 0.0),
                             "score": score()})
            elif kind == "loc":
                dets.append({"image_id": img_id, "category_id": cat, "bbox": _shift(box, 0.5, 0.2),
                             "score": score()})
            elif kind == "both":
                dets.append({"image_id": img_id, "category_id": other, "bbox": _shift(box, 0.5, 0.2),
                             "score": score()})
        for _ in range(rng.randint(0, 2)):  # background: the free strip on the right
            dets.append({"image_id": img_id, "category_id": rng.choice(cat_ids),
                         "bbox": [round(rng.uniform(0, 380), 2), 402.0 - 2.0, 10.0, 10.0], "score": score()})
    for i, d in enumerate(dets):
        d["id"] = i + 1
    for img in images:
        img["height"] = size + 20
    gt = {"images": images, "annotations": anns, "categories": CATEGORIES}
    return gt, dets


def to_bytes(obj):
    return json.dumps(obj).encode()

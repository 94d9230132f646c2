"""The synthetic COCO-val2017-shaped set shared by the benchmarks.

5000 images by default, 80 categories, about 7.3 ground truths per image
(exponentially distributed, at most 40, 1% crowd), each with a box and a
quadrilateral polygon, and 100 detections per image: up to three per ground
truth jittered around it (a fifth of them with a wrong category), the rest
random boxes. Coordinates are rounded to two decimals, scores to four, as
in result files. Deterministic for a given seed.
"""
import random


def generate(n_images, seed=0, with_masks=False):
    """(ground-truth document, detection list); detections carry polygons when `with_masks`."""
    rng = random.Random(seed)
    images = [{"id": i + 1, "width": 640, "height": 480, "file_name": f"{i + 1}.jpg"} for i in range(n_images)]
    cats = [{"id": c + 1, "name": f"c{c}", "supercategory": "x"} for c in range(80)]
    anns, dts = [], []
    for img in images:
        n_gt = min(40, int(rng.expovariate(1 / 7.3)))
        objs = []
        for _ in range(n_gt):
            w, h = rng.uniform(8, 300), rng.uniform(8, 300)
            x, y = rng.uniform(0, 640 - w), rng.uniform(0, 480 - h)
            cat = rng.randint(1, 80)
            a = {"id": len(anns) + 1, "image_id": img["id"], "category_id": cat,
                 "bbox": [round(v, 2) for v in (x, y, w, h)], "area": round(w * h * 0.85, 2),
                 "iscrowd": int(rng.random() < 0.01)}
            a["segmentation"] = [[round(v, 2) for v in (x, y, x + w, y, x + w * 0.8, y + h, x, y + h * 0.7)]]
            anns.append(a)
            objs.append((x, y, w, h, cat))
        for j in range(100):
            if objs and j < 3 * len(objs):
                x, y, w, h, cat = objs[j % len(objs)]
                b = [x + rng.gauss(0, w * 0.1), y + rng.gauss(0, h * 0.1), w * rng.uniform(0.8, 1.2),
                     h * rng.uniform(0.8, 1.2)]
                if rng.random() < 0.2:
                    cat = rng.randint(1, 80)
            else:
                w, h = rng.uniform(8, 300), rng.uniform(8, 300)
                b = [rng.uniform(0, 640 - w), rng.uniform(0, 480 - h), w, h]
                cat = rng.randint(1, 80)
            b = [round(v, 2) for v in b]
            d = {"image_id": img["id"], "category_id": cat, "bbox": b, "score": round(rng.random(), 4)}
            if with_masks:
                x, y, w, h = b
                d["segmentation"] = [[round(v, 2) for v in
                                      (x, y, x + w, y, x + w, y + h * 0.9, x + w * 0.1, y + h)]]
            dts.append(d)
    return {"images": images, "categories": cats, "annotations": anns, "info": {}, "licenses": []}, dts


def to_rle_results(gt, dts):
    """Replaces each detection's polygon by its RLE, as segm result files carry (uses pycocotools' encoder)."""
    import pycocotools.mask as mu

    size = {im["id"]: (im["height"], im["width"]) for im in gt["images"]}
    for d in dts:
        h, w = size[d["image_id"]]
        rle = mu.merge(mu.frPyObjects(d["segmentation"], h, w))
        d["segmentation"] = {"counts": rle["counts"].decode("ascii"), "size": [h, w]}
    return dts

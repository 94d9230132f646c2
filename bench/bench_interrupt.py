"""How long Ctrl-C takes to stop the calls that one input can make long.

Each case builds an input whose single item is big (one 2048 x 2048 panoptic
image of 200 fragmented segments scored with boundary=True, one mask pair of a
16000 x 16000 image scored by boundary IoU, one image of 3,000 ground truths
and 40,000 detections, an 8-bit PNG whose zlib data inflate to 4 GiB, a 180 MB
ground truth, four rank blobs of two million detections, their calibration, a
per-detection table of four million rows, manifest files of two and three
million rows, a panoptic merge of two blobs of 300,000 images with per-image
counts, a semantic merge of eight blobs of 4,000 classes, the error
decomposition, the false-positive histogram and the confusion matrix of 5,000
images of 40 boxes with 6 noisy detections each), starts the call on the main
thread of a fresh process and sends SIGINT from another thread once the call
has run for `--after` seconds; the figure is the time from the signal to the KeyboardInterrupt,
the median of `--repeat` runs. The inputs are written once under `--dir`.

A second block of cases (STRETCH_CASES) times the stretches past a call's
per-item work that grow with the data: partitioned calls and LRP over 300,000
images, a rank's partial of 1.2 million detections from bytes and from dicts,
the pair table of 7.2 million pairs, and the panoptic (300,000 images, per-image counts kept) and semantic (6,000
classes) partial writers.

    .venv/bin/python -P bench/bench_interrupt.py [--cases a,b] [--repeat N] [--after S] [--dir D] [--locked]
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import textwrap
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent

CHILD = r'''
import json, os, signal, sys, threading, time
sys.path.insert(0, HERE)
BENCH = HERE
import numpy as np
from tolmark import _core as core
INPUTS = DIR
AFTER = float(sys.argv[1])
CATS = CATS_JSON.encode()
'''

STOP = r'''
sent = []
def interrupt():
    time.sleep(AFTER)
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)
t = threading.Thread(target=interrupt, daemon=True)
start = time.perf_counter()
t.start()
try:
    call()
    took = time.perf_counter() - start
    print(f"finished {took:.3f}")
except KeyboardInterrupt:
    print(f"stopped {time.perf_counter() - sent[0]:.4f}")
'''


# ---------------------------------------------------------------------------
# Readers of Python objects, which hold the interpreter lock: a thread of the
# child cannot send the signal then, so this process sends it, `--after`
# seconds (default 0.05) after the child said it starts the call, and the
# child prints the clock (CLOCK_MONOTONIC, shared by the processes) at the
# KeyboardInterrupt. `--locked` runs these cases; each also prints the whole
# call's time (the median of `--repeat`), which the looks must not change.

LOCKED_CHILD = r"""
import json, os, sys, time
import numpy as np
from tolmark import _core as core
rng = np.random.default_rng(1)
"""

LOCKED_INPUTS = r"""
def boxes_of(n, images):
    xy = rng.uniform(0, 400, size=(n, 2))
    wh = rng.uniform(10, 60, size=(n, 2))
    return np.concatenate([xy, wh], axis=1), 1 + np.arange(n) % images, 1 + np.arange(n) % 2, rng.random(n)
def small_gt(images, kp=False):
    cats = [{"id": 1, "name": "a", "keypoints": [f"k{j}" for j in range(17)]} if kp else {"id": 1, "name": "a"},
            {"id": 2, "name": "b"}]
    return core.CocoDataset.from_json(json.dumps({"images": [{"id": i, "width": 640, "height": 480}
                                                             for i in range(1, images + 1)],
                                                  "annotations": [], "categories": cats}).encode())
"""

# A background panoptic submit of a 16000² pair of maps; DTYPE names their dtype.
PANOPTIC_SUBMIT = """
        S = 16000
        g = np.zeros((S, S), np.DTYPE)
        g[: S // 2] = 1
        g[S // 2:] = 2
        seg = json.dumps([{"id": 1, "category_id": 1, "iscrowd": 0, "area": S * S // 2},
                          {"id": 2, "category_id": 2, "iscrowd": 0, "area": S * S // 2}]).encode()
        cats = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
        ev = core.BackgroundPanopticEvaluator(cats, "strict")
        d = g.copy()
        call = lambda: ev.submit(1, g, seg, d, seg)
    """

LOCKED = {
    "result_dicts": """
        b, im, c, s = boxes_of(1_200_000, 1000)
        ds = small_gt(1000)
        arg = [{"image_id": int(im[k]), "category_id": int(c[k]), "bbox": b[k].tolist(), "score": float(s[k])}
               for k in range(len(s))]
        call = lambda: core.evaluate_bbox_summary_with_dataset(ds, arg, "corrected", [1, 10, 100], True)
    """,
    "keypoint_dicts": """
        b, im, c, s = boxes_of(400_000, 1000)
        ds = small_gt(1000, kp=True)
        kp = [float(v) for v in range(51)]
        arg = [{"image_id": int(im[k]), "category_id": 1, "bbox": b[k].tolist(), "keypoints": kp,
                "score": float(s[k])} for k in range(len(s))]
        call = lambda: core.evaluate_keypoints_summary_with_dataset(ds, arg, "corrected", [20], True,
                                                                    {1: [0.05] * 17})
    """,
    "columns": """
        b, im, c, s = boxes_of(1_200_000, 1000)
        ds = small_gt(1000)
        arg = [{"image_id": i, "boxes": np.ascontiguousarray(b[im == i]), "scores": s[im == i].copy(),
                "labels": c[im == i].astype(np.int64)} for i in range(1, 1001)]
        call = lambda: core.evaluate_bbox_summary_with_dataset(ds, arg, "corrected", [1, 10, 100], True)
    """,
    "array_n7": """
        b, im, c, s = boxes_of(1_200_000, 1000)
        ds = small_gt(1000)
        arg = np.column_stack([im, b, s, c]).astype(np.float64)
        call = lambda: core.evaluate_bbox_summary_with_dataset(ds, arg, "corrected", [1, 10, 100], True)
    """,
    "gt_from_arrays": """
        n = 3_000_000
        b, im, c, s = boxes_of(n, 1000)
        imgs = {"id": np.arange(1, 1001), "width": np.full(1000, 640), "height": np.full(1000, 480)}
        anns = {"id": np.arange(1, n + 1), "image_id": im, "category_id": c, "bbox": b, "area": b[:, 2] * b[:, 3],
                "iscrowd": np.zeros(n, np.uint8)}
        cats = [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]
        call = lambda: core.CocoDataset.from_arrays(imgs, anns, cats)
    """,
    "gt_polygons": """
        n = 600_000
        b, im, c, s = boxes_of(n, 1000)
        imgs = {"id": np.arange(1, 1001), "width": np.full(1000, 640), "height": np.full(1000, 480)}
        polys = [[[x, y, x + w, y, x + w, y + h, x, y + h]] for (x, y, w, h) in b.tolist()]
        anns = {"id": np.arange(1, n + 1), "image_id": im, "category_id": c, "bbox": b, "area": b[:, 2] * b[:, 3],
                "iscrowd": np.zeros(n, np.uint8), "segmentation": polys}
        cats = [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]
        call = lambda: core.CocoDataset.from_arrays(imgs, anns, cats)
    """,
    "semantic_from_arrays": """
        g = {i: rng.integers(0, 4, size=(4, 4)).astype(np.uint8) for i in range(1, 150_001)}
        d = {i: m.copy() for i, m in g.items()}
        call = lambda: core.evaluate_semantic_from_arrays(g, d, 4, "strict")
    """,
    "semantic_to_partial": """
        g = {i: rng.integers(0, 4, size=(4, 4)).astype(np.uint8) for i in range(1, 150_001)}
        d = {i: m.copy() for i, m in g.items()}
        call = lambda: core.evaluate_semantic_to_partial(g, d, 4, "strict", 0)
    """,
    "panoptic_from_arrays": """
        m = np.array([[1, 1], [2, 2]], np.uint32)
        n = 60_000
        info = json.dumps({str(i): [{"id": 1, "category_id": 1, "iscrowd": 0, "area": 2},
                                    {"id": 2, "category_id": 2, "iscrowd": 0, "area": 2}] for i in range(1, n + 1)})
        cats = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
        maps = {i: m for i in range(1, n + 1)}
        call = lambda: core.PanopticDataset.from_arrays(maps, info.encode(), cats)
    """,
    "bg_semantic_submit": """
        g = np.zeros((24000, 24000), np.uint8)
        g[:, 12000:] = 1
        d = g.copy()
        ev = core.BackgroundSemanticEvaluator(4, "strict")
        call = lambda: ev.submit(1, g, d)
    """,
    "bg_panoptic_submit": PANOPTIC_SUBMIT.replace("DTYPE", "uint8"),
    "bg_panoptic_submit_u32": PANOPTIC_SUBMIT.replace("DTYPE", "uint32"),
}

LOCKED_STOP = r"""
print("start", flush=True)
t0 = time.perf_counter()
try:
    call()
    print(f"finished {time.perf_counter() - t0:.4f}", flush=True)
except KeyboardInterrupt:
    print(f"stopped {time.perf_counter():.6f}", flush=True)
"""


def locked_run(script, mode, after):
    """One child: 'whole' gives the call's seconds; 'stop' the seconds from
    the signal to the KeyboardInterrupt (None if the call finished first)."""
    import time
    p = subprocess.Popen([sys.executable, "-P", "-c", script, mode], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    assert line.strip() == "start", line
    sent = None
    if mode == "stop":
        time.sleep(after)
        sent = time.perf_counter()
        os.kill(p.pid, 2)
    out = p.stdout.read().split()
    p.wait()
    if out[:1] == ["finished"]:
        return ("finished", float(out[1]))
    return ("stopped", float(out[1]) - sent)


def locked_readers(args):
    cases = [c for c in args.cases.split(",") if c in LOCKED] if args.cases else list(LOCKED)
    after = args.after if args.after is not None else 0.05
    for case in cases:
        script = LOCKED_CHILD + LOCKED_INPUTS + textwrap.dedent(LOCKED[case]) + LOCKED_STOP
        whole = sorted(locked_run(script, "whole", 0)[1] for _ in range(args.repeat))
        stops = [locked_run(script, "stop", after) for _ in range(args.repeat)]
        late = sorted(t for k, t in stops if k == "stopped")
        med = f"median {late[len(late) // 2] * 1000:.1f} ms" if late else "never stopped"
        print(f"{case:22s} whole {whole[len(whole) // 2]:.3f} s; signal at {after:.2f} s: {med}", flush=True)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def inflating_png(path, width, height, colour, total):
    """An all-zero PNG of width x height whose zlib stream inflates to `total` bytes (the image's and
    zeros after it), written in pieces."""
    if path.exists():
        return
    comp = zlib.compressobj(9)
    block = bytes(64 << 20)
    parts, left = [], total
    while left > 0:
        n = min(left, len(block))
        parts.append(comp.compress(block[:n]))
        left -= n
    parts.append(comp.flush())
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", b"".join(parts))
                     + png_chunk(b"IEND", b""))


def build_inputs(d, cases):
    d.mkdir(parents=True, exist_ok=True)
    if "semantic_png" in cases:
        inflating_png(d / "gray.png", 16384, 16384, 0, 4 << 30)
    if "submit_png" in cases:
        inflating_png(d / "rgb.png", 8192, 8192, 2, 4 << 30)
    if "from_json" in cases and not (d / "gt-6x.json").exists():
        sys.path.insert(0, str(HERE))
        from cocogen import generate
        gt, _ = generate(5000)
        # The annotations repeated on more images: about 180 MB.
        per = gt["annotations"]
        images, anns = [], []
        for rep in range(6):
            for im in gt["images"]:
                images.append(dict(im, id=im["id"] + rep * 5000))
            for a in per:
                anns.append(dict(a, id=a["id"] + rep * len(per), image_id=a["image_id"] + rep * 5000,
                                 segmentation=[a["segmentation"][0] * 12]))
        doc = {"images": images, "annotations": anns, "categories": gt["categories"]}
        (d / "gt-6x.json").write_text(json.dumps(doc))
    for case, n in (("manifest", 2_000_000), ("manifest_3m", 3_000_000)):
        path = d / f"manifest-{n // 1_000_000}m.json"
        if case in cases and not path.exists():
            rows = ",".join(f'{{"key": {i}, "half": "{"ab"[i % 2]}", "third": "t{i % 3}"}}' for i in range(n))
            path.write_text('{"manifest_version": "1", "key_kind": "image_id", "rows": [' + rows + "]}")
    if cases & {"decomposition", "fp_histogram", "confusion"} and not (d / "decomposition-dt.json").exists():
        gt, dts = noisy_set(5000, 40, 6)
        (d / "decomposition-gt.json").write_text(json.dumps(gt))
        (d / "decomposition-dt.json").write_text(json.dumps(dts))
    if "panoptic_merge" in cases and not (d / "panoptic-1.blob").exists():
        import numpy as np
        from tolmark import _core as core
        g = np.ones((2, 2), np.uint32)
        info = json.dumps([{"id": 1, "category_id": 1, "iscrowd": 0, "area": 4}]).encode()
        dinfo = json.dumps([{"id": 1, "category_id": 1}]).encode()
        for r in (0, 1):
            items = [(i, g, info, g, dinfo) for i in range(r, 600_000, 2)]
            blob = core.evaluate_panoptic_to_partial(items, PANOPTIC_CATS.encode(), "strict", r,
                                                     things_stuff_split=False, retain_per_image_deltas=True)
            (d / f"panoptic-{r}.blob").write_bytes(blob)


def noisy_set(n_images, per_image, per_box, seed=7):
    """`per_image` boxes of 80 categories on each image, each with `per_box` detections jittered around it (a
    sixth of them with another category, a few far off): every error kind occurs."""
    import random
    rng = random.Random(seed)
    images = [{"id": i + 1, "width": 640, "height": 480} for i in range(n_images)]
    anns, dts = [], []
    for im in images:
        for _ in range(per_image):
            w, h = rng.uniform(10, 200), rng.uniform(10, 200)
            x, y = rng.uniform(0, 640 - w), rng.uniform(0, 480 - h)
            cat = rng.randint(1, 80)
            anns.append({"id": len(anns) + 1, "image_id": im["id"], "category_id": cat,
                         "bbox": [round(v, 2) for v in (x, y, w, h)], "area": round(w * h, 2), "iscrowd": 0})
            for _ in range(per_box):
                s = 0.1 if rng.random() < 0.8 else 0.6
                b = [x + rng.gauss(0, w * s), y + rng.gauss(0, h * s), w * rng.uniform(0.7, 1.3),
                     h * rng.uniform(0.7, 1.3)]
                c = cat if rng.random() < 5 / 6 else rng.randint(1, 80)
                dts.append({"image_id": im["id"], "category_id": c, "bbox": [round(v, 2) for v in b],
                            "score": round(rng.random(), 4)})
    cats = [{"id": c, "name": f"c{c}"} for c in range(1, 81)]
    return {"images": images, "annotations": anns, "categories": cats}, dts


PANOPTIC_CATS = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}])

CASES = {
    "boundary_pair": '''
        # One ground truth and one detection, each most of a 16000 x 16000 image.
        S = 16000
        poly = lambda x, y: [[x, y, S - 400 + x, 300 + y, S - 300 + x, S - 200 + y, 200 + x, S - 400 + y]]
        gt_b = json.dumps({"images": [{"id": 1, "width": S, "height": S}],
                           "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "segmentation": poly(100, 100),
                                            "area": 1.0 * S * S, "bbox": [0, 0, S, S], "iscrowd": 0}],
                           "categories": [{"id": 1, "name": "a"}]}).encode()
        dt_b = json.dumps([{"image_id": 1, "category_id": 1, "segmentation": poly(180, 140), "bbox": [0, 0, S, S],
                           "score": 0.9}]).encode()
        call = lambda: core.evaluate_boundary_summary(gt_b, dt_b, "corrected", [1, 10, 100], True, 0.02,
                                                      num_threads=1)
    ''',
    "crowded_cell": '''
        # 3,000 ground truths and 40,000 detections of one category on one image.
        sys.path.insert(0, os.path.join(os.path.dirname(BENCH), "tests"))
        from interrupt_inputs import crowded_image
        gt_b, dets, dt_b = crowded_image(40_000, n_gt=3000, n_categories=1)
        call = lambda: core.evaluate_bbox_grid(gt_b, dt_b, "corrected", 100_000, True, num_threads=1)
    ''',
    "panoptic_merge": '''
        blobs = [open(os.path.join(INPUTS, f"panoptic-{r}.blob"), "rb").read() for r in (0, 1)]
        call = lambda: core.merge_panoptic_partials(CATS, blobs, "strict", things_stuff_split=False,
                                                    retain_per_image_deltas=True)
    ''',
    "semantic_merge": '''
        # Eight blobs of 4,000 classes (16 M counts each).
        g = np.zeros((4, 4), np.uint16)
        blobs = [core.evaluate_semantic_to_partial({r: g}, {r: g}, 4000, "strict", r) for r in range(8)]
        call = lambda: core.merge_semantic_partials(4000, blobs, "strict", num_threads=1)
    ''',
    "manifest_3m": '''
        gt_b = json.dumps({"images": [{"id": 1, "width": 10, "height": 10}], "annotations": [],
                           "categories": [{"id": 1, "name": "a"}]}).encode()
        m = os.path.join(INPUTS, "manifest-3m.json")
        call = lambda: core.evaluate_bbox_partitioned(gt_b, b"[]", "corrected", 100, True, m, num_threads=1)
    ''',
    "panoptic_boundary": '''
        rng = np.random.default_rng(0)
        g = np.kron(rng.integers(1, 201, size=(256, 256)), np.ones((8, 8), np.int64)).astype(np.uint32)
        d = g.copy()
        d[:, 4:] = g[:, :-4]
        info = lambda m: [{"id": int(s), "category_id": 1 + int(s) % 4, "iscrowd": 0, "area": int((m == s).sum())}
                          for s in np.unique(m) if s]
        cats = json.dumps([{"id": c, "isthing": c % 2 == 1} for c in range(1, 5)]).encode()
        gt = core.PanopticDataset.from_arrays({1: g}, json.dumps({"1": info(g)}).encode(), cats)
        dt = core.PanopticPredictions.from_arrays({1: d}, json.dumps({"1": info(d)}).encode())
        call = lambda: core.evaluate_panoptic(gt, dt, "strict", boundary=True, num_threads=1)
    ''',
    "semantic_png": '''
        p = os.path.join(INPUTS, "gray.png")
        call = lambda: core.evaluate_semantic_from_pngs({1: p}, {1: p}, 3, "strict", num_threads=1)
    ''',
    "submit_png": '''
        png = open(os.path.join(INPUTS, "rgb.png"), "rb").read()
        cats = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
        ev = core.BackgroundPanopticEvaluator(cats, "strict", num_threads=1)
        call = lambda: ev.submit_png(1, png, b"[]", png, b"[]")
    ''',
    "from_json": '''
        gt_b = open(os.path.join(INPUTS, "gt-6x.json"), "rb").read()
        call = lambda: core.CocoDataset.from_json(gt_b)
    ''',
    "manifest": '''
        gt_b = json.dumps({"images": [{"id": 1, "width": 10, "height": 10}], "annotations": [],
                           "categories": [{"id": 1, "name": "a"}]}).encode()
        m = os.path.join(INPUTS, "manifest-2m.json")
        call = lambda: core.evaluate_bbox_partitioned(gt_b, b"[]", "corrected", 100, True, m)
    ''',
    "merge": '''
        from cocogen import generate
        gt, dets = generate(20000, seed=3)
        gt_b = json.dumps(gt).encode()
        blobs = [core.evaluate_instance_to_partial(gt_b, [d for d in dets if d["image_id"] % 4 == r], "bbox", r)
                 for r in range(4)]
        call = lambda: core.merge_instance_partials(gt_b, blobs, "bbox")
    ''',
    "calibrate": '''
        from cocogen import generate
        gt, dets = generate(20000, seed=4)
        cells = core.cells_from_grid(core.evaluate_bbox_grid(json.dumps(gt).encode(), json.dumps(dets).encode(),
                                                             "corrected", 100, True))
        call = lambda: cells.calibrate(0, 10, "quantile", 0.0, "wilson", True, "macro")
    ''',
    "per_detection": '''
        from cocogen import generate
        gt, dets = generate(40000, seed=5)
        grid = core.evaluate_bbox_grid(json.dumps(gt).encode(), json.dumps(dets).encode(), "corrected", 100, True,
                                       retain_iou=True)
        call = lambda: core.per_detection_to_arrow_pycapsule(grid, True)
    ''',
    "decomposition": '''
        # 5,000 images of 40 boxes with 6 noisy detections each (1.2 million, 100 kept per image).
        gt_b = open(os.path.join(INPUTS, "decomposition-gt.json"), "rb").read()
        dt_b = open(os.path.join(INPUTS, "decomposition-dt.json"), "rb").read()
        call = lambda: core.error_decomposition_bbox(gt_b, dt_b, "corrected", 0.5, 0.1, 100, True)
    ''',
    "fp_histogram": '''
        gt_b = open(os.path.join(INPUTS, "decomposition-gt.json"), "rb").read()
        dt_b = open(os.path.join(INPUTS, "decomposition-dt.json"), "rb").read()
        call = lambda: core.fp_iou_histogram_bbox(gt_b, dt_b, "corrected", 0.5, 100, True)
    ''',
    "confusion": '''
        gt_b = open(os.path.join(INPUTS, "decomposition-gt.json"), "rb").read()
        dt_b = open(os.path.join(INPUTS, "decomposition-dt.json"), "rb").read()
        call = lambda: core.confusion_matrix_bbox(gt_b, dt_b, "corrected", 0.5, 100, True)
    ''',
}

# Seconds into the call when the signal is sent, unless --after says otherwise
# (the manifests' calls take about 0.5 and 0.8 s).
AFTER = {"boundary_pair": 1.0, "crowded_cell": 1.0, "panoptic_merge": 0.7, "semantic_merge": 0.3,
         "manifest_3m": 0.4, "panoptic_boundary": 1.0, "semantic_png": 1.5, "submit_png": 1.5, "from_json": 0.15,
         "manifest": 0.25, "merge": 0.3, "calibrate": 0.25, "per_detection": 0.2,
         "decomposition": 0.95, "fp_histogram": 0.5, "confusion": 0.48}



# ---- Stretches that grow with the data, past the per-item work: the sets and
# summaries of partitioned calls over a ground truth of 300,000 images
# (3,000 boxes; a 10-row manifest and one of 330,000 rows), a rank's partial
# of 1.2 million detections written from bytes and from dicts, the pair table
# of a big grid, and the panoptic and semantic partial writers.

def big_gt(path, n_images=300_000, n_boxes=3000):
    """`n_images` images, `n_boxes` boxes over 5 categories spread across them, and a detection a box."""
    if path.exists():
        return
    import random
    rng = random.Random(0)
    anns = []
    for k in range(n_boxes):
        x, y, w, h = rng.uniform(0, 500), rng.uniform(0, 400), rng.uniform(10, 80), rng.uniform(10, 80)
        anns.append({"id": k + 1, "image_id": 1 + k * 97 % n_images, "category_id": 1 + k % 5, "bbox": [x, y, w, h],
                     "area": w * h, "iscrowd": 0})
    dets = [{"image_id": a["image_id"], "category_id": a["category_id"], "bbox": [v + 1 for v in a["bbox"]],
             "score": 0.5} for a in anns]
    gt = {"images": [{"id": i, "width": 640, "height": 480} for i in range(1, n_images + 1)], "annotations": anns,
          "categories": [{"id": c, "name": f"c{c}"} for c in range(1, 6)]}
    path.write_text(json.dumps(gt))
    path.with_name(path.stem + "-dt.json").write_text(json.dumps(dets))


def build_stretch_inputs(d, cases):
    if cases & {"partitioned_300k", "partitioned_300k_m330k", "partitioned_lrp_300k"}:
        big_gt(d / "gt-300k.json")
        for n in (10, 330_000):
            path = d / f"manifest-{n}.json"
            if not path.exists():
                rows = [{"key": i, "half": "ab"[i % 2]} for i in range(1, n + 1)]
                path.write_text(json.dumps({"manifest_version": "1", "key_kind": "image_id", "rows": rows}))
    if cases & {"to_partial_bytes", "to_partial_dicts"} and not (d / "decomposition-dt.json").exists():
        gt, dts = noisy_set(5000, 40, 6)
        (d / "decomposition-gt.json").write_text(json.dumps(gt))
        (d / "decomposition-dt.json").write_text(json.dumps(dts))


_build_inputs_before_stretches = build_inputs


def build_inputs(d, cases):  # noqa: F811 (the stretch cases' inputs too)
    _build_inputs_before_stretches(d, cases)
    build_stretch_inputs(d, cases)


PARTITIONED_300K = '''
        gt_b = open(os.path.join(INPUTS, "gt-300k.json"), "rb").read()
        dt_b = open(os.path.join(INPUTS, "gt-300k-dt.json"), "rb").read()
'''

STRETCH_CASES = {
    "partitioned_300k": PARTITIONED_300K + '''
        m = os.path.join(INPUTS, "manifest-10.json")
        call = lambda: core.evaluate_bbox_partitioned(gt_b, dt_b, "corrected", 100, True, m, num_threads=1)
    ''',
    "partitioned_300k_m330k": PARTITIONED_300K + '''
        m = os.path.join(INPUTS, "manifest-330000.json")
        call = lambda: core.evaluate_bbox_partitioned(gt_b, dt_b, "corrected", 100, True, m, num_threads=1)
    ''',
    "partitioned_lrp_300k": PARTITIONED_300K + '''
        m = os.path.join(INPUTS, "manifest-10.json")
        call = lambda: core.evaluate_bbox_partitioned_lrp(gt_b, dt_b, "corrected", 0.5, core.lrp_default_tau_grid(),
                                                          100, True, m)
    ''',
    "to_partial_bytes": '''
        # 5,000 images of 40 boxes with 6 noisy detections each (1.2 million).
        gt_b = open(os.path.join(INPUTS, "decomposition-gt.json"), "rb").read()
        dt_b = open(os.path.join(INPUTS, "decomposition-dt.json"), "rb").read()
        call = lambda: core.evaluate_instance_to_partial(gt_b, dt_b, "bbox", 0)
    ''',
    "to_partial_dicts": '''
        gt_b = open(os.path.join(INPUTS, "decomposition-gt.json"), "rb").read()
        dets = json.loads(open(os.path.join(INPUTS, "decomposition-dt.json"), "rb").read())
        call = lambda: core.evaluate_instance_to_partial(gt_b, dets, "bbox", 0)
    ''',
    "per_pair": '''
        # A retain_iou grid of 2,000 images, 300 detections and 60 boxes each, 5 categories: 7.2 million pairs.
        import random
        rng = random.Random(3)
        images = [{"id": i, "width": 640, "height": 480} for i in range(1, 2001)]
        anns, dets = [], []
        box = lambda: [rng.uniform(0, 560), rng.uniform(0, 400), rng.uniform(20, 80), rng.uniform(20, 80)]
        for im in images:
            for k in range(60):
                b = box()
                anns.append({"id": len(anns) + 1, "image_id": im["id"], "category_id": 1 + k % 5, "bbox": b,
                             "area": b[2] * b[3], "iscrowd": 0})
            dets += [{"image_id": im["id"], "category_id": 1 + k % 5, "bbox": box(), "score": rng.random()}
                     for k in range(300)]
        gt_b = json.dumps({"images": images, "annotations": anns,
                           "categories": [{"id": c, "name": f"c{c}"} for c in range(1, 6)]}).encode()
        grid = core.evaluate_bbox_grid(gt_b, json.dumps(dets).encode(), "corrected", 100, True, retain_iou=True,
                                       num_threads=1)
        call = lambda: core.per_pair_to_arrow_pycapsule(grid, 0.0, 10**8)
    ''',
    "panoptic_to_partial": '''
        # 300,000 one-segment images with their per-image counts kept.
        g = np.ones((2, 2), np.uint32)
        info = json.dumps([{"id": 1, "category_id": 1, "iscrowd": 0, "area": 4}]).encode()
        dinfo = json.dumps([{"id": 1, "category_id": 1}]).encode()
        items = [(i, g, info, g, dinfo) for i in range(300_000)]
        call = lambda: core.evaluate_panoptic_to_partial(items, CATS, "strict", 0, things_stuff_split=False,
                                                         retain_per_image_deltas=True, num_threads=1)
    ''',
    "semantic_to_partial": '''
        # 6,000 classes: 36 million counts (288 MB) in the blob.
        g = np.zeros((4, 4), np.uint16)
        call = lambda: core.evaluate_semantic_to_partial({1: g}, {1: g}, 6000, "strict", 0)
    ''',
}
CASES.update(STRETCH_CASES)
# Late in each call, where the stretches after its per-item work lie.
AFTER.update({"partitioned_300k": 0.6, "partitioned_300k_m330k": 0.8, "partitioned_lrp_300k": 0.6,
              "to_partial_bytes": 1.6, "to_partial_dicts": 2.0, "per_pair": 0.3,
              "panoptic_to_partial": 1.0, "semantic_to_partial": 0.15})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", default=None)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--after", type=float, default=None)
    ap.add_argument("--dir", default="/tmp/tolmark-bench-interrupt")
    ap.add_argument("--locked", action="store_true", help="the readers that hold the interpreter lock")
    args = ap.parse_args()
    if args.locked:
        return locked_readers(args)
    cases = (args.cases or ",".join(CASES)).split(",")
    d = Path(args.dir)
    build_inputs(d, set(cases))
    for case in cases:
        script = (CHILD.replace("HERE", repr(str(HERE))).replace("DIR", repr(str(d)))
                  .replace("CATS_JSON", repr(PANOPTIC_CATS))
                  + textwrap.dedent(CASES[case]) + STOP)
        after = args.after if args.after is not None else AFTER[case]
        outs = []
        for _ in range(args.repeat):
            p = subprocess.run([sys.executable, "-P", "-c", script, str(after)], capture_output=True, text=True)
            last = (p.stdout.strip().splitlines() or [p.stderr.strip()[-300:]])[-1]
            outs.append(last)
        stopped = sorted(float(o.split()[1]) for o in outs if o.startswith("stopped"))
        med = f"median {stopped[len(stopped) // 2] * 1000:.1f} ms" if stopped else "never stopped"
        print(f"{case:18s} signal at {after:.2f} s: {med}  ({'; '.join(outs)})", flush=True)


if __name__ == "__main__":
    main()

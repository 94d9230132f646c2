"""The main job: evaluate the bundled samples (examples/sample/, written by
examples/make_sample.py) in every workflow: the bbox, segm and keypoints
summaries in strict and corrected parity, an LVIS summary, panoptic quality,
semantic metrics, the error analysis, and a background evaluation checked
against the one-shot summary."""
import json
import struct
import zlib
from pathlib import Path

import numpy as np

import tolmark._core as core

SAMPLE = Path(__file__).resolve().parent / "sample"


def instance(gt):
    people = (SAMPLE / "person_keypoints.json").read_bytes()
    runs = [
        ("bbox", lambda dt, mode: core.evaluate_bbox_summary(gt, dt, mode, [1, 10, 100], True)),
        ("segm", lambda dt, mode: core.evaluate_segm_summary(gt, dt, mode, [1, 10, 100], True)),
        # An empty sigmas dict selects the COCO person table.
        ("keypoints", lambda dt, mode: core.evaluate_keypoints_summary(people, dt, mode, [20], True, {})),
    ]
    for kind, run in runs:
        dt = (SAMPLE / f"{kind}_results.json").read_bytes()
        for mode in ("strict", "corrected"):
            print(f"\n{kind}, {mode}")
            try:
                summary = run(dt, mode)
            except ValueError as e:
                print(f"  unavailable: {e}")
                continue
            for line in summary.pretty_lines():
                print(line)


def lvis(dt):
    ds = core.CocoDataset.from_lvis_json((SAMPLE / "lvis.json").read_bytes())
    grid = core.evaluate_bbox_grid_with_dataset(ds, dt, "strict", 300, True)
    print("\nLVIS bbox, strict")
    for line in grid.accumulate([300]).summarize_lvis(ds).pretty_lines():
        print(line)


def png_pixels(path):
    """Decodes the sample's own 8-bit, non-interlaced, filter-0 PNGs (what
    make_sample.py writes) without an image library."""
    data = path.read_bytes()
    pos, idat, header = 8, b"", None
    while pos < len(data):
        n, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if tag == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif tag == b"IDAT":
            idat += body
        pos += 12 + n
    width, height, _, color, *_ = header
    channels = 3 if color == 2 else 1
    raw = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(height, 1 + width * channels)
    return raw[:, 1:].reshape(height, width, channels) if channels == 3 else raw[:, 1:].copy()


def panoptic():
    pan = SAMPLE / "panoptic"
    def ids(path):
        rgb = png_pixels(path).astype(np.uint32)
        return rgb[..., 0] + 256 * rgb[..., 1] + 65536 * rgb[..., 2]
    gt_info = json.loads((pan / "gt_segments.json").read_text())
    dt_info = json.loads((pan / "dt_segments.json").read_text())
    gt = core.PanopticDataset.from_arrays({int(i): ids(pan / f"gt_{i}.png") for i in gt_info},
                                          json.dumps(gt_info).encode(), (pan / "categories.json").read_bytes())
    dt = core.PanopticPredictions.from_arrays({int(i): ids(pan / f"dt_{i}.png") for i in dt_info},
                                              json.dumps(dt_info).encode())
    s = core.evaluate_panoptic(gt, dt, "strict")
    print(f"\npanoptic, strict ({gt.num_images} images)")
    for name, pq, sq, rq in [("all", s.pq, s.sq, s.rq), ("things", s.pq_things, s.sq_things, s.rq_things),
                             ("stuff", s.pq_stuff, s.sq_stuff, s.rq_stuff)]:
        print(f"  {name:6s}  PQ {pq:.3f}  SQ {sq:.3f}  RQ {rq:.3f}")


def semantic():
    sem = SAMPLE / "semantic"
    gt = {i: str(sem / f"gt_{i}.png") for i in range(1, 5)}
    dt = {i: str(sem / f"dt_{i}.png") for i in range(1, 5)}
    s = core.evaluate_semantic_from_pngs(gt, dt, 4, "corrected", ignore_label=255)
    print(f"\nsemantic, corrected (4 classes, void 255)\n  mIoU {s.miou:.3f}  pixel accuracy "
          f"{s.pixel_accuracy:.3f}  mean accuracy {s.mean_accuracy:.3f}  fwIoU {s.fwiou:.3f}")


def analysis(gt, dt):
    tide = core.error_decomposition_bbox(gt, dt, "strict", 0.5, 0.1, 100, True)
    lrp = core.optimal_lrp_bbox(gt, dt, "strict", 0.5, core.lrp_default_tau_grid(), 100, True)
    deltas = "  ".join(f"{k} {v:+.3f}" for k, v in tide["delta"].items())
    print(f"\nerror decomposition, bbox: AP {tide['baseline_map']:.3f}; AP gained by fixing\n  {deltas}")
    print(f"optimal LRP, bbox: {lrp['olrp']:.3f} (localisation {lrp['loc']:.3f}, FP {lrp['fp']:.3f}, "
          f"FN {lrp['fn']:.3f})")


def background(gt, dt):
    dets = json.loads(dt)
    ev = core.BackgroundEvaluator(gt, iou_type="bbox", parity_mode="strict")
    images = sorted({d["image_id"] for d in dets})
    for image_id in images:
        ev.submit([d for d in dets if d["image_id"] == image_id])
    summary = ev.finalize()
    same = summary.stats == core.evaluate_bbox_summary(gt, dt, "strict", [1, 10, 100], True).stats
    print(f"\nbackground bbox evaluation, {len(images)} batches: AP {summary.stats[0]:.3f}, "
          f"{'equal to' if same else 'DIFFERENT FROM'} the one-shot summary")
    if not same:
        raise SystemExit(1)


def main():
    gt = (SAMPLE / "instances.json").read_bytes()
    dt = (SAMPLE / "bbox_results.json").read_bytes()
    print(f"tolmark._core {core.version()} on {SAMPLE}")
    instance(gt)
    lvis(dt)
    panoptic()
    semantic()
    analysis(gt, dt)
    background(gt, dt)


if __name__ == "__main__":
    main()

"""Arrow export of the instance result tables against the evaluation itself.

On the COCO-val2017-sized bbox set (5000 images, 500,000 detections) the grid
is evaluated with retain_iou=True (the per-detection and per-pair tables need
the retained detections and matrices), then each table is built and handed to
pyarrow. The per-detection table must cost under a tenth of the evaluation,
and `pyarrow.record_batch` must copy nothing: every column buffer pyarrow
sees lies at the address the export handed out, and a second import sees the
same addresses again.

    .venv/bin/python -P bench/bench_arrow_export.py [--images N] [--repeat N]
"""
import argparse
import ctypes
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from cocogen import generate  # noqa: E402


def best_of(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)), ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)), ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p),
]


def exported_addresses(obj):
    """Data-buffer addresses of every column as the C Data Interface export hands them out."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    _, array_capsule = obj.__arrow_c_array__()
    arr = ArrowArray.from_address(get(array_capsule, b"arrow_array"))
    out = []
    for i in range(arr.n_children):
        c = arr.children[i].contents
        out.append([c.buffers[j] for j in range(c.n_buffers)])
    return out


def imported_addresses(rb):
    return [[b.address if b is not None else None for b in rb.column(i).buffers()[:len(rb.column(i).buffers())]]
            for i in range(rb.num_columns)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=5000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    import pyarrow as pa

    import tolmark._core as core

    gt, dts = generate(args.images)
    gt_b, dt_b = json.dumps(gt).encode(), json.dumps(dts).encode()
    print(f"load average {os.getloadavg()[0]:.2f}; {len(gt['images'])} images, {len(gt['annotations'])} ground "
          f"truths, {len(dts)} detections")

    def evaluate(threads):
        return core.evaluate_bbox_grid(gt_b, dt_b, "strict", 100, True, retain_iou=True, num_threads=threads)

    t_eval1, grid = best_of(lambda: evaluate(1), args.repeat)
    t_eval8, _ = best_of(lambda: evaluate(8), args.repeat)
    acc = grid.accumulate([1, 10, 100])
    ds = grid.dataset()
    print(f"evaluate_bbox_grid(retain_iou=True): {t_eval1 * 1e3:8.1f} ms on 1 thread, {t_eval8 * 1e3:8.1f} ms on 8")

    tables = {
        "per_detection": lambda: core.per_detection_to_arrow_pycapsule(grid),
        "per_detection+geometry": lambda: core.per_detection_to_arrow_pycapsule(grid, True),
        "per_pair": lambda: core.per_pair_to_arrow_pycapsule(grid),
        "per_image": lambda: core.per_image_to_arrow_pycapsule(grid, ds),
        "per_class": lambda: core.per_class_to_arrow_pycapsule(grid, acc, ds),
    }
    print(f"{'table':24} {'rows':>8} {'build':>10} {'import':>10} {'total':>10} {'vs 1 thread':>12} {'vs 8':>8}")
    ok = True
    for name, build in tables.items():
        t_build, obj = best_of(build, args.repeat)
        t_import, rb = best_of(lambda: pa.record_batch(obj), args.repeat)
        total = t_build + t_import
        print(f"{name:24} {rb.num_rows:8d} {t_build * 1e3:8.2f}ms {t_import * 1e3:8.3f}ms {total * 1e3:8.2f}ms "
              f"{100 * total / t_eval1:11.2f}% {100 * total / t_eval8:7.2f}%")
        # Zero copy: pyarrow's buffers are the exported ones, the same on every import.
        exported = exported_addresses(obj)
        again = pa.record_batch(obj)
        for i in range(rb.num_columns):
            col, col2 = rb.column(i), again.column(i)
            data = [b.address for b in col.buffers() if b is not None]
            data2 = [b.address for b in col2.buffers() if b is not None]
            want = [a for a in exported[i] if a is not None]
            if col.type.num_fields == 0 and not pa.types.is_dictionary(col.type) and data != want:
                ok = False
                print(f"  column {rb.schema.field(i).name}: imported {data} != exported {want}")
            if data != data2:
                ok = False
                print(f"  column {rb.schema.field(i).name}: a second import moved its buffers")
        if name == "per_detection" and total >= 0.1 * t_eval1:
            ok = False
            print("  per_detection export is not under 10% of the evaluation")
    print("zero-copy and budget checks:", "ok" if ok else "FAILED")
    print(f"load average {os.getloadavg()[0]:.2f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

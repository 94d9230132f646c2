"""Instance evaluation on drawn crossings of detection form, option and
route: every form gives the one-shot summary of the same records as JSON
bytes bit for bit, on every route, and in strict parity that one-shot gives
pycocotools' stats (run here as a black box).

A case draws a generated set (crowds, `ignore`, areas on the range edges,
tied scores, an image past 100 detections), a kind (bbox, segm,
keypoints), parity, `use_cats`, a `max_dets` ladder, 1 or 4 threads,
`cast_inputs`, and a form: JSON bytes, bytearray or memoryview, result dicts
(plain, or with NumPy arrays and scalars and integral float ids), per-image
column dicts (C, Fortran and strided arrays, torch tensors, another dtype
under `cast_inputs`, RLE dicts or bitmasks), the (N, 7) array (NumPy or
torch), each through the summary, the `CocoDataset` routes, the grid
accumulated and summarized, the partitioned overall, partials of 1 to 4
ranks merged, and the background evaluator fed in batches of images (from
the JSON bytes or a `CocoDataset`). A form of another dtype without
`cast_inputs` is refused by every route. `TOLMARK_CROSSINGS_SEED` and
`TOLMARK_CROSSINGS_CASES` draw other cases; a failure prints the case."""

import json
import os
import random
import warnings
from dataclasses import dataclass

import numpy as np
import pytest

import tolmark._core as core
from eval_sets import make_set, run_pycocotools, to_bytes

torch = pytest.importorskip("torch")
mask_util = pytest.importorskip("pycocotools.mask")

SEED = int(os.environ.get("TOLMARK_CROSSINGS_SEED", "6060"))
N_CASES = int(os.environ.get("TOLMARK_CROSSINGS_CASES", "160"))

DEFAULT_LADDER = {"bbox": [1, 10, 100], "segm": [1, 10, 100], "boundary": [1, 10, 100], "keypoints": [20]}
# [100] is refused by the one-shot summary: so by every route.
LADDERS = {"bbox": [[1, 10, 100], [1, 10, 100], [1, 10, 300], [5, 50, 500], [1, 10, 50], [1, 2, 3], [100]],
           "segm": [[1, 10, 100], [1, 10, 100], [1, 10, 300], [1, 10, 50], [100]],
           "keypoints": [[20], [20], [5, 20], [1, 10, 100]]}
LADDERS["boundary"] = LADDERS["segm"]
FORMS = {
    "bbox": ["json", "bytearray", "memoryview", "dicts", "dicts-numpy", "columns", "columns-single", "columns-split",
             "array",
             "array-torch", "array-fortran", "array-strided"],
    "segm": ["json", "memoryview", "dicts", "dicts-numpy", "columns", "columns-bitmask", "columns-single",
             "columns-split"],
    "keypoints": ["json", "bytearray", "dicts", "dicts-numpy", "columns", "columns-single", "columns-split"],
}
FORMS["boundary"] = FORMS["segm"]
LAYOUTS = ["c", "c", "f", "strided", "torch", "torch-t"]


@dataclass
class Case:
    index: int
    kind: str
    set_seed: int
    n_images: int
    parity: str
    use_cats: bool
    ladder: list
    threads: int
    cast: bool
    form: str
    layout: str
    dtype: str  # "native", or "other" (needs cast_inputs)
    order_seed: int
    handle: str  # how the CocoDataset is built: "json" or "arrays"
    boxes: bool  # segm and boundary records carry a bbox too (read for their areas, as loadRes does)
    params: dict  # grid options, for the routes that take them

    def describe(self):
        return (f"case {self.index} of seed {SEED}: kind={self.kind} make_set(seed={self.set_seed}, "
                f"n_images={self.n_images}) parity={self.parity} use_cats={self.use_cats} ladder={self.ladder} "
                f"threads={self.threads} cast_inputs={self.cast} form={self.form} layout={self.layout} "
                f"dtype={self.dtype} order_seed={self.order_seed} handle={self.handle} boxes={self.boxes} "
                f"params={self.params}")


def draw_case(index):
    rng = random.Random(f"{SEED}-{index}")
    kind = rng.choice(["bbox", "bbox", "segm", "boundary", "keypoints"])
    form = rng.choice(FORMS[kind])
    other = form.startswith(("columns", "array")) and rng.random() < 0.35
    return Case(index, kind, rng.randrange(1 << 30), rng.randint(2, 8), rng.choice(["strict", "corrected"]),
                rng.random() < 0.75, rng.choice(LADDERS[kind]), rng.choice([1, 4]),
                rng.random() < 0.5 if not other else rng.random() < 0.8, form, rng.choice(LAYOUTS),
                "other" if other else "native", rng.randrange(1 << 30), rng.choice(["json", "arrays"]),
                kind in ("segm", "boundary") and rng.random() < 0.4, draw_params(rng, kind))


AREAS = {"keypoints": [("all", 0, 1e10), ("medium", 0, 3000), ("large", 3000, 1e10)]}
AREAS["bbox"] = AREAS["segm"] = AREAS["boundary"] = [("all", 0, 1e10), ("small", 0, 600), ("medium", 600, 4000),
                                                     ("large", 4000, 1e10)]


def draw_params(rng, kind):
    p = {}
    if rng.random() < 0.2:
        p["iou_thresholds"] = rng.choice([[0.5, 0.75], [0.55, 0.65, 0.8, 0.95]])
    if rng.random() < 0.2:
        p["recall_thresholds"] = [0.0, 0.25, 0.5, 0.75, 1.0]
    if rng.random() < 0.2:
        p["area_ranges"] = AREAS[kind]
    if kind in ("segm", "boundary") and rng.random() < 0.3:
        p["dt_area"] = rng.choice(["bbox", "mask"])
    if rng.random() < 0.15:
        p["retain_iou"] = True
    return p


def grid_kwargs(case, takes):
    """The case's grid options that a route takes, as its keywords."""
    kw = {k: v for k, v in case.params.items() if k in takes}
    if "area_ranges" in kw:
        kw["area_ranges"] = core.Breakdown.from_ranges("area", kw["area_ranges"])
    return kw


_SETS = {}


def f32(v):
    return float(np.float32(v))


def scene(case):
    """The generated set with every box, score and keypoint exact in float32
    (so that a cast to float32 and back changes no value)."""
    key = (case.kind, case.set_seed, case.n_images, case.boxes)
    if key not in _SETS:
        gt, dets = make_set(seed=case.set_seed, n_images=case.n_images,
                            kind="segm" if case.kind == "boundary" else case.kind)
        if case.boxes:
            for d in dets:
                d["bbox"] = [float(v) for v in mask_util.toBbox(dict(d["segmentation"],
                                                                      counts=d["segmentation"]["counts"].encode()))]
        for d in dets:
            d["score"] = f32(d["score"])
            if "bbox" in d:
                d["bbox"] = [f32(v) for v in d["bbox"]]
            if "keypoints" in d:
                d["keypoints"] = [f32(v) for v in d["keypoints"]]
        _SETS.clear()
        _SETS[key] = (gt, to_bytes(gt), dets)
    return _SETS[key]


# ---------------------------------------------------------------------------
# Forms


def gt_columns(gt):
    """The ground truth as `CocoDataset.from_arrays` takes it."""
    anns = gt["annotations"]
    images = {"id": np.array([im["id"] for im in gt["images"]], np.int64),
              "width": np.array([im["width"] for im in gt["images"]], np.int64),
              "height": np.array([im["height"] for im in gt["images"]], np.int64),
              "file_name": [im.get("file_name") for im in gt["images"]]}
    a = {"id": np.array([x["id"] for x in anns], np.int64),
         "image_id": np.array([x["image_id"] for x in anns], np.int64),
         "category_id": np.array([x["category_id"] for x in anns], np.int64),
         "bbox": np.array([x["bbox"] for x in anns], np.float64).reshape(-1, 4),
         "area": np.array([x["area"] for x in anns], np.float64),
         "iscrowd": np.array([bool(x["iscrowd"]) for x in anns]),
         "ignore": np.array([x.get("ignore", -1) for x in anns], np.int64),
         "segmentation": [x.get("segmentation") for x in anns]}
    if anns and all("keypoints" in x for x in anns):
        a["keypoints"] = np.array([x["keypoints"] for x in anns], np.float64).reshape(len(anns), -1, 3)
        a["num_keypoints"] = np.array([x["num_keypoints"] for x in anns], np.int64)
    return images, a, [dict(c) for c in gt["categories"]]


def dataset(case, gt_b):
    if case.handle == "json":
        return core.CocoDataset.from_json(gt_b)
    ds = core.CocoDataset.from_arrays(*gt_columns(json.loads(gt_b)))
    assert ds.dataset_hash == core.CocoDataset.from_json(gt_b).dataset_hash
    return ds


def arr(values, dtype, layout, shape=None):
    a = np.asarray(values, dtype=dtype)
    if shape is not None:
        a = a.reshape(shape)
    if layout == "f":
        return np.asfortranarray(a)
    if layout == "strided":
        big = np.zeros((2 * a.shape[0] + 1,) + a.shape[1:], dtype)
        big[1::2] = a
        return big[1::2]
    if layout == "torch":
        return torch.from_numpy(np.ascontiguousarray(a))
    if layout == "torch-t" and a.ndim == 2:
        return torch.from_numpy(np.ascontiguousarray(a.T)).T
    if layout == "torch-t":
        return torch.from_numpy(np.ascontiguousarray(a))
    return np.ascontiguousarray(a)


def kp_box(kp):
    """loadRes' box of a keypoints record."""
    x, y = np.asarray(kp[0::3]), np.asarray(kp[1::3])
    x0, x1, y0, y1 = np.min(x), np.max(x), np.min(y), np.max(y)
    return [float(x0), float(y0), float(x1 - x0), float(y1 - y0)]


def bitmask(rle):
    return mask_util.decode({"size": rle["size"], "counts": rle["counts"].encode()})


def runs(mask):
    """Uncompressed COCO RLE: run lengths in column-major order, background first."""
    flat = np.asfortranarray(mask).ravel(order="F").astype(np.int8)
    edges = np.flatnonzero(np.diff(flat)) + 1
    bounds = np.concatenate([[0], edges, [flat.size]])
    lengths = np.diff(bounds)
    if flat.size and flat[0] == 1:
        lengths = np.concatenate([[0], lengths])
    return lengths.astype(np.uint32)


def column_dict(case, image_id, recs, k):
    other = case.dtype == "other"
    f = np.float32 if other else np.float64
    lay = case.layout
    d = {"image_id": np.int64(image_id) if k % 2 else image_id,
         "scores": arr([r["score"] for r in recs], f, lay),
         "labels": arr([r["category_id"] for r in recs], np.int32 if other else np.int64, lay)}
    if case.kind == "bbox" or case.boxes:
        d["boxes"] = arr([r["bbox"] for r in recs], f, lay, (-1, 4))
    if case.kind == "keypoints":
        d["boxes"] = arr([kp_box(r["keypoints"]) for r in recs], np.float64, lay, (-1, 4))
        d["keypoints"] = arr([r["keypoints"] for r in recs], f, lay, (-1, 17, 3))
    if case.kind in ("segm", "boundary"):
        if case.form == "columns-bitmask":
            masks = [bitmask(r["segmentation"]) for r in recs]
            d["rles"] = [np.ascontiguousarray(m) if j % 3 == 0 else np.asfortranarray(m.astype(bool)) if j % 3 == 1
                         else torch.from_numpy(np.ascontiguousarray(m)) for j, m in enumerate(masks)]
        else:
            # Compressed counts as bytes, or the run lengths as a uint32 array.
            d["rles"] = [dict(r["segmentation"], counts=r["segmentation"]["counts"].encode()) if j % 2 else
                         dict(r["segmentation"], counts=runs(bitmask(r["segmentation"]))) for j, r in enumerate(recs)]
    return d


def numpy_record(r, k):
    d = dict(r, image_id=np.float64(r["image_id"]) if k % 3 == 0 else np.int64(r["image_id"]),
             category_id=np.int32(r["category_id"]), score=np.float32(r["score"]) if k % 2 else np.float64(r["score"]))
    if "bbox" in d and k > 0:
        d["bbox"] = np.asarray(d["bbox"], np.float32 if k % 2 else np.float64)
    if "keypoints" in d:
        d["keypoints"] = np.asarray(d["keypoints"], np.float64 if k % 2 else np.float32)
    if "segmentation" in d:
        d["segmentation"] = dict(d["segmentation"], size=np.asarray(d["segmentation"]["size"], np.int64))
    return d


def to_form(case, recs):
    """The records `recs` (in their order) in the case's form."""
    if case.form == "json":
        return to_bytes(recs)
    if case.form == "bytearray":
        return bytearray(to_bytes(recs))
    if case.form == "memoryview":
        return memoryview(to_bytes(recs))
    if case.form == "dicts":
        return json.loads(to_bytes(recs))
    if case.form == "dicts-numpy":
        return [numpy_record(r, k) for k, r in enumerate(recs)]
    if case.form.startswith("columns"):
        by_image = {}
        for r in recs:
            by_image.setdefault(r["image_id"], []).append(r)
        chunks = list(by_image.items())
        if case.form == "columns-split":
            # Each image's detections in two dicts, the second after every first.
            chunks = [(i, rs[:len(rs) // 2]) for i, rs in chunks] + [(i, rs[len(rs) // 2:]) for i, rs in chunks]
        dicts = [column_dict(case, i, rs, k) for k, (i, rs) in enumerate(chunks)]
        if case.form == "columns-single" and len(dicts) == 1:
            return dicts[0]
        return dicts
    if case.form.startswith("array"):
        rows = [[r["image_id"], *r["bbox"], r["score"], r["category_id"]] for r in recs]
        dtype = np.float32 if case.dtype == "other" else np.float64
        a = np.asarray(rows, dtype).reshape(-1, 7)
        if case.form == "array-torch":
            return torch.from_numpy(a) if case.layout != "torch-t" else torch.from_numpy(np.ascontiguousarray(a.T)).T
        if case.form == "array-fortran":
            return np.asfortranarray(a)
        if case.form == "array-strided":
            return arr(a, dtype, "strided")
        return a
    raise AssertionError(case.form)


NATIVE = {"boxes": "float64", "scores": "float64", "keypoints": "float64", "labels": "int64"}


def refused_without_cast(form):
    """Whether the readers refuse `form` unless cast_inputs=True: an array
    field of another dtype than its reader's, or not C-contiguous (the
    bitmasks of `rles` are read as given, in C or Fortran order)."""
    def bad(a, want):
        if isinstance(a, torch.Tensor):
            return str(a.dtype).removeprefix("torch.") != want or not a.is_contiguous()
        return a.dtype != np.dtype(want) or not a.flags.c_contiguous
    if isinstance(form, (np.ndarray, torch.Tensor)):
        return bad(form, "float64")
    if isinstance(form, dict):
        form = [form]
    if isinstance(form, list) and form and isinstance(form[0], dict) and "scores" in form[0]:
        return any(bad(d[k], w) for d in form for k, w in NATIVE.items() if k in d)
    return False


class Refusal(Exception):
    """A form refused as the case expects: the route ends there."""


def feed(case, form, fn):
    """fn(form), or the refusal of a form that needs cast_inputs=True."""
    if not case.cast and refused_without_cast(form):
        with pytest.raises(TypeError, match="fix: "):
            fn(form)
        raise Refusal
    return fn(form)


# ---------------------------------------------------------------------------
# Routes


def extra(kind):
    return {"keypoints": ({},), "boundary": (0.02,)}.get(kind, ())


def kind_kwargs(case):
    return {"keypoints": {"sigmas": {}}, "boundary": {"dilation_ratio": 0.02}}.get(case.kind, {})


def one_shot(case, gt_b, dt, ds=None):
    fn = getattr(core, f"evaluate_{case.kind}_summary" + ("_with_dataset" if ds is not None else ""))
    return fn(ds if ds is not None else gt_b, dt, case.parity, case.ladder, case.use_cats, *extra(case.kind),
              cast_inputs=case.cast, num_threads=case.threads).stats


def route_summary(case, gt_b, recs, rng):
    return feed(case, to_form(case, recs), lambda dt: one_shot(case, gt_b, dt))


def route_summary_with_dataset(case, gt_b, recs, rng):
    ds = dataset(case, gt_b)
    return feed(case, to_form(case, recs), lambda dt: one_shot(case, gt_b, dt, ds=ds))


def summarized(case, grid):
    return grid.accumulate(case.ladder).summarize(plan="keypoints" if case.kind == "keypoints" else None).stats


GRID_TAKES = {"iou_thresholds", "recall_thresholds", "area_ranges", "dt_area", "retain_iou"}


def route_grid(case, gt_b, recs, rng):
    # Records without a box have their masks' areas, as the one-shot reads them.
    kw = {"dt_area": "mask"} if case.kind in ("segm", "boundary") and not case.boxes else {}
    kw.update(grid_kwargs(case, GRID_TAKES))
    grid = feed(case, to_form(case, recs), lambda dt: getattr(core, f"evaluate_{case.kind}_grid")(
        gt_b, dt, case.parity, max(case.ladder), case.use_cats, *extra(case.kind), cast_inputs=case.cast,
        num_threads=case.threads, **kw))
    return summarized(case, grid)


def route_grid_with_dataset(case, gt_b, recs, rng):
    if case.kind in ("keypoints", "boundary"):
        return None
    ds = dataset(case, gt_b)
    grid = feed(case, to_form(case, recs), lambda dt: getattr(core, f"evaluate_{case.kind}_grid_with_dataset")(
        ds, dt, case.parity, max(case.ladder), case.use_cats, cast_inputs=case.cast, num_threads=case.threads,
        **grid_kwargs(case, GRID_TAKES - {"dt_area"})))
    return summarized(case, grid)


PARTITIONED_TAKES = {"iou_thresholds", "recall_thresholds", "area_ranges"}
PARTIALS_TAKES = {"dt_area", "retain_iou"}


def route_partitioned(case, gt_b, recs, rng):
    # The partitioned summary reads its plan's own ladder.
    if case.ladder != DEFAULT_LADDER[case.kind]:
        return None
    ids = [im["id"] for im in json.loads(gt_b)["images"]]
    manifest = {"manifest_version": "1", "key_kind": "image_id",
                "rows": [{"key": i, "half": "a" if j % 2 else "b"} for j, i in enumerate(ids)]}
    fn = getattr(core, f"evaluate_{case.kind}_partitioned")
    return feed(case, to_form(case, recs), lambda dt: fn(
        gt_b, dt, case.parity, max(case.ladder), case.use_cats, *extra(case.kind), manifest, cast_inputs=case.cast,
        num_threads=case.threads, **grid_kwargs(case, PARTITIONED_TAKES))).overall.stats


def image_groups(recs, rng):
    by_image = {}
    for r in recs:
        by_image.setdefault(r["image_id"], []).append(r)
    groups = list(by_image.values())
    rng.shuffle(groups)
    return groups


def route_partials(case, gt_b, recs, rng):
    n_ranks = rng.randint(1, 4)
    shares = [[] for _ in range(n_ranks)]
    for g in image_groups(recs, rng):
        shares[rng.randrange(n_ranks)].extend(g)
    kw = dict(parity_mode=case.parity, max_dets=case.ladder, use_cats=case.use_cats, cast_inputs=case.cast,
              **kind_kwargs(case))
    rank_kw = grid_kwargs(case, PARTIALS_TAKES)
    merge_kw = grid_kwargs(case, {"retain_iou"})
    blobs = [feed(case, to_form(case, share),
                  lambda dt: core.evaluate_instance_to_partial(gt_b, dt, case.kind, r, **kw, **rank_kw))
             for r, share in enumerate(shares)]
    return core.merge_instance_partials(gt_b, blobs, case.kind, **kw, **merge_kw).stats


def route_background(case, gt_b, recs, rng, handle=False):
    """Batches of 1 to 3 whole images in a random order; finalized, with
    cells, or written as a partial and merged with another rank's partial
    of the images it was not fed."""
    gt = dataset(case, gt_b) if handle else gt_b
    end = rng.choice(["finalize", "cells", "partial"])
    groups = image_groups(recs, rng)
    rest = groups[len(groups) // 2:] if end == "partial" else []
    groups = groups[:len(groups) // 2] if end == "partial" else groups
    kw = dict(parity_mode=case.parity, max_dets=case.ladder, use_cats=case.use_cats, cast_inputs=case.cast,
              **kind_kwargs(case))
    with core.BackgroundEvaluator(gt, iou_type=case.kind, num_threads=case.threads, queue_capacity=rng.choice([1, 8]),
                                  rank_id=7 if end == "partial" else None, **kw) as ev:
        j = 0
        while j < len(groups):
            n = rng.randint(1, 3)
            feed(case, to_form(case, [r for g in groups[j:j + n] for r in g]), ev.submit)
            j += n
        if end == "finalize":
            return ev.finalize().stats
        if end == "cells":
            return ev.finalize_with_cells()[0].stats
        blob = ev.finalize_to_partial()
    other = feed(case, to_form(case, [r for g in rest for r in g]),
                 lambda dt: core.evaluate_instance_to_partial(gt_b, dt, case.kind, 3, **kw))
    return core.merge_instance_partials(gt_b, [other, blob][::rng.choice([1, -1])], case.kind, **kw).stats


# Route -> (function, the grid options it takes).
ROUTES = {
    "summary": (route_summary, set()),
    "summary_with_dataset": (route_summary_with_dataset, set()),
    "grid": (route_grid, GRID_TAKES),
    "grid_with_dataset": (route_grid_with_dataset, GRID_TAKES - {"dt_area"}),
    "partitioned": (route_partitioned, PARTITIONED_TAKES),
    "partials": (route_partials, PARTIALS_TAKES),
    "background": (route_background, set()),
    "background_with_dataset": (lambda *a: route_background(*a, handle=True), set()),
}


def same(a, b):
    return np.array_equal(np.asarray(a, float), np.asarray(b, float), equal_nan=True)


@pytest.mark.parametrize("index", range(N_CASES))
def test_instance_crossings(index):
    case = draw_case(index)
    gt, gt_b, recs = scene(case)
    plain = dict(vars(case), form="json", dtype="native", cast=False, threads=1)
    reference_case = Case(**plain)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            want = one_shot(reference_case, gt_b, to_bytes(recs))
        except ValueError as e:
            want = e
        if case.parity == "strict" and case.kind != "boundary" and not isinstance(want, Exception):
            try:
                ev, _ = run_pycocotools(gt, recs, case.kind, max_dets=case.ladder, use_cats=case.use_cats)
            except Exception:  # the reference cannot summarize this ladder
                ev = None
            if ev is not None:
                assert same(want, ev.stats), f"one-shot != pycocotools: {want} != {list(ev.stats)}\n{case.describe()}"
        for name, (route, takes) in ROUTES.items():
            rng = random.Random(f"{case.order_seed}-{name}")
            where = f"route {name}\n{case.describe()}"
            if isinstance(want, Exception):
                # Refused by the one-shot: by every route, with its words
                # (or first for the form, which is read before the ladder).
                try:
                    got = route(case, gt_b, recs, rng)
                except (Refusal, TypeError, ValueError):
                    continue
                assert got is None, f"not refused: {list(got)}; the one-shot refuses with {want!r}\n{where}"
                continue
            # A route given options the one-shot does not take is held to
            # itself on the JSON bytes of the same records.
            target = want
            if takes & set(case.params):
                target = route(reference_case, gt_b, recs, random.Random(f"{case.order_seed}-{name}"))
            try:
                got = route(case, gt_b, recs, rng)
            except Refusal:
                continue
            except Exception as e:
                raise AssertionError(f"{type(e).__name__}: {e}\n{where}") from e
            if got is not None:
                assert same(got, target), f"{list(got)} != {list(target)}\n{where}"

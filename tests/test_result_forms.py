"""Results in the forms Python tools write them, against pycocotools run on the
same input.

- Ids that went through a float array (`"image_id": 5.0`), in JSON bytes and in
  dicts; a non-integral id stays refused.
- NumPy arrays and scalars where result dicts hold lists and numbers (`bbox`,
  `keypoints`, polygons, an RLE's `size`, `score`), read as the values they
  hold in both modes, without `cast_inputs`.
- `NaN`, `Infinity` and `-Infinity`, which `json.dump` writes: read where a
  float goes, so a record is refused (or not) as the same record given as a
  dict.
- Segm and boundary columns without boxes, taken as result dicts without a
  `bbox`: the mask's tight box and area.

Every form runs on a table of routes (one-shot, with-dataset, grid,
background, partials), on 1 and 8 threads where the route takes a count.

The fixture is three 96x96 images with two categories (boxes, polygons, 17
keypoints on every annotation), boxes from 8x8 to 60x70 so that every area
range has records.
"""
import contextlib
import copy
import io
import json
import math

import numpy as np
import pytest
from pycocotools import mask as mask_util
from pycocotools.coco import COCO
from pycocotools.cocoeval import COCOeval

import tolmark._core as core

LADDER = {"bbox": [1, 10, 100], "segm": [1, 10, 100], "boundary": [1, 10, 100], "keypoints": [20]}
EXTRA = {"bbox": (), "segm": (), "boundary": (0.02,), "keypoints": ({},)}
SIDE = 96
BOXES = [  # image, category, x, y, w, h
    (1, 1, 4, 4, 40, 60), (1, 2, 50, 10, 12, 14), (1, 2, 70, 70, 8, 8),
    (2, 1, 10, 20, 30, 50), (2, 1, 50, 30, 36, 60), (2, 2, 5, 80, 10, 10),
    (3, 1, 20, 10, 60, 70), (3, 2, 84, 4, 9, 9),
]


def keypoints(x, y, w, h, shift=0.0):
    return [v for j in range(17)
            for v in (x + (j % 4) * w / 4 + shift, y + (j // 4) * h / 5 + shift, 2 if j % 5 else 1)]


def annotation(i, image, cat, x, y, w, h):
    a = {"id": i, "image_id": image, "category_id": cat, "bbox": [x, y, w, h], "area": w * h, "iscrowd": 0,
         "segmentation": [[x, y, x + w, y, x + w, y + h, x, y + h]]}
    a["keypoints"] = keypoints(x, y, w, h)
    a["num_keypoints"] = 17
    return a


GT = {"images": [{"id": i, "width": SIDE, "height": SIDE} for i in (1, 2, 3)],
      "categories": [{"id": 1, "name": "person", "keypoints": [str(j) for j in range(17)], "skeleton": []},
                     {"id": 2, "name": "thing"}],
      "annotations": [annotation(i + 1, *b) for i, b in enumerate(BOXES)]}
G = json.dumps(GT).encode()


def rle(x, y, w, h):
    m = np.zeros((SIDE, SIDE), np.uint8)
    m[y:y + h, x:x + w] = 1
    r = mask_util.encode(np.asfortranarray(m))
    return {"size": [int(r["size"][0]), int(r["size"][1])], "counts": r["counts"].decode()}


def detections():
    """Plain result dicts: a shifted hit per annotation, a miss per image.
    Scores are multiples of 1/64, exact in float32; two tie."""
    out = []
    for k, (image, cat, x, y, w, h) in enumerate(BOXES):
        dx = 1 + k % 3
        box = [x + dx, y + 1, w - 1, h]
        out.append({"image_id": image, "category_id": cat, "bbox": box, "score": 0.25 + k / 64,
                    "segmentation": rle(x + dx, y + 1, w - 1, h), "keypoints": keypoints(x, y, w, h, shift=dx)})
    for image in (1, 2, 3):
        out.append({"image_id": image, "category_id": 1, "bbox": [60, 60, 20, 30], "score": 0.5,
                    "segmentation": rle(60, 60, 20, 30), "keypoints": keypoints(60, 60, 20, 30)})
    return out


def for_kind(dets, kind):
    """The records as a result file of `kind` holds them: boxes only for
    bbox, RLEs (no boxes) for segm and boundary, keypoints and boxes for
    keypoints."""
    out = []
    for d in dets:
        d = dict(d)
        if kind == "bbox":
            d.pop("segmentation"), d.pop("keypoints")
        elif kind in ("segm", "boundary"):
            d.pop("bbox"), d.pop("keypoints")
        else:
            d.pop("segmentation")
        out.append(d)
    return out


def reference(kind, results):
    """pycocotools' stats for `results` (dicts, as loadRes takes them)."""
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO()
        coco.dataset = copy.deepcopy(GT)
        coco.createIndex()
        ev = COCOeval(coco, coco.loadRes(copy.deepcopy(results)), kind)
        ev.params.maxDets = LADDER[kind]
        ev.evaluate()
        ev.accumulate()
        ev.summarize()
    return list(ev.stats)


# ---------------------------------------------------------------------------
# Routes: (kind, mode, dt, threads) -> stats.

def one_shot(kind, mode, dt, threads):
    fn = getattr(core, f"evaluate_{kind}_summary")
    return fn(G, dt, mode, LADDER[kind], True, *EXTRA[kind], num_threads=threads).stats


def with_dataset(kind, mode, dt, threads):
    fn = getattr(core, f"evaluate_{kind}_summary_with_dataset")
    return fn(core.CocoDataset.from_json(G), dt, mode, LADDER[kind], True, *EXTRA[kind], num_threads=threads).stats


def grid(kind, mode, dt, threads):
    fn = getattr(core, f"evaluate_{kind}_grid")
    # The one-shot reads a mask file's areas from the masks, as loadRes does.
    dt_area = "mask" if kind in ("segm", "boundary") else "bbox"
    g = fn(G, dt, mode, LADDER[kind][-1], True, *EXTRA[kind], num_threads=threads, dt_area=dt_area)
    return g.accumulate(LADDER[kind]).summarize(plan="keypoints" if kind == "keypoints" else None).stats


def kind_kwargs(kind):
    return {"max_dets": LADDER[kind], "dilation_ratio": 0.02, "sigmas": {}}


def background(kind, mode, dt, threads):
    with core.BackgroundEvaluator(G, iou_type=kind, parity_mode=mode, num_threads=threads,
                                  **kind_kwargs(kind)) as ev:
        ev.submit(dt)
        return ev.finalize().stats


def partials(kind, mode, dt, threads):
    blob = core.evaluate_instance_to_partial(G, dt, kind, 0, parity_mode=mode, **kind_kwargs(kind))
    return core.merge_instance_partials(G, [blob], kind, parity_mode=mode, **kind_kwargs(kind)).stats


ROUTES = [pytest.param(r, id=r.__name__) for r in (one_shot, with_dataset, grid, background, partials)]
THREADS = [1, 8]


def same_stats(a, b):
    assert np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True), (a, b)


# ---------------------------------------------------------------------------
# Integral float ids and NumPy values.

def float_ids(dets):
    return [dict(d, image_id=float(d["image_id"]), category_id=float(d["category_id"])) for d in dets]


def numpy_values(dets, kind):
    """Every list and number of each record as NumPy holds it (the first box
    aside): float32 and float64 boxes, float32 scores (all exact in float32),
    float64 keypoints, int64 RLE sizes, ids as NumPy floats and ints."""
    out = []
    for k, d in enumerate(dets):
        d = dict(d, image_id=np.float64(d["image_id"]), category_id=np.int64(d["category_id"]),
                 score=np.float32(d["score"]))
        if "bbox" in d and k > 0:
            # loadRes tests the first record's box against [], which an
            # array cannot answer; it evaluates arrays in every later one.
            d["bbox"] = np.asarray(d["bbox"], np.float32 if k % 2 else np.float64)
        if "keypoints" in d:
            d["keypoints"] = np.asarray(d["keypoints"], np.float64)
        if "segmentation" in d:
            d["segmentation"] = dict(d["segmentation"], size=np.asarray(d["segmentation"]["size"], np.int64))
        elif kind == "bbox":
            # A polygon the bbox kind reads but does not evaluate, as loadRes.
            x, y, w, h = (float(v) for v in d["bbox"])
            d["segmentation"] = [np.array([x, y, x + w, y, x + w, y + h, x, y + h], np.float32)]
        out.append(d)
    return out


FORMS = {
    "json-float-ids": lambda kind: json.dumps(float_ids(for_kind(detections(), kind))).encode(),
    "dicts-float-ids": lambda kind: float_ids(for_kind(detections(), kind)),
    "dicts-numpy": lambda kind: numpy_values(for_kind(detections(), kind), kind),
}


def as_loadres(form):
    return json.loads(form) if isinstance(form, bytes) else form


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("kind", ["bbox", "segm", "keypoints"])
def test_python_forms_give_the_reference_stats(kind, form, route, threads):
    dt = FORMS[form](kind)
    want = reference(kind, as_loadres(dt))
    same_stats(route(kind, "strict", dt, threads), want)
    # Corrected reads the same values: equal to the plain lists' result.
    plain = for_kind(detections(), kind)
    same_stats(route(kind, "corrected", dt, threads), one_shot(kind, "corrected", plain, 1))


@pytest.mark.parametrize("form", [
    pytest.param(lambda d: json.dumps([dict(d, image_id=1.5)]).encode(), id="json"),
    pytest.param(lambda d: [dict(d, image_id=1.5)], id="dicts"),
])
def test_a_non_integral_id_is_refused(form):
    d = for_kind(detections(), "bbox")[0]
    with pytest.raises(ValueError) as e:
        one_shot("bbox", "strict", form(d), 1)
    assert str(e.value) in (
        "json: invalid type: floating point `1.5`, expected an integer at line 1 column 17",
        "detections[0].image_id: expected int: TypeError: 'float' object cannot be interpreted as an integer")


def test_a_float_id_past_2_53_is_refused():
    d = dict(for_kind(detections(), "bbox")[0], image_id=2.0**53 + 2)
    with pytest.raises(ValueError, match="expected int: TypeError"):
        one_shot("bbox", "strict", [d], 1)
    with pytest.raises(ValueError) as e:
        one_shot("bbox", "strict", b'[{"image_id": 1.8014398509481984e16, "category_id": 1, "bbox": [1, 1, 2, 2], '
                 b'"score": 0.5}]', 1)
    assert str(e.value) == "json: invalid type: floating point `18014398509481984.0`, expected an integer at line 1 column 35"


def test_a_two_dimensional_box_array_stays_refused():
    d = dict(for_kind(detections(), "bbox")[0], bbox=np.zeros((1, 4)))
    with pytest.raises(ValueError, match=r"^detections\[0\]\.bbox: expected a 4-element sequence: 'ndarray' object"):
        one_shot("bbox", "strict", [d], 1)


def test_float16_and_byte_swapped_arrays_read_their_values():
    base = for_kind(detections(), "keypoints")
    odd = [dict(d, bbox=np.asarray(d["bbox"], np.float16), keypoints=np.asarray(d["keypoints"], ">f8"))
           for d in base]
    same_stats(one_shot("keypoints", "strict", odd, 1), one_shot("keypoints", "strict", base, 1))


# ---------------------------------------------------------------------------
# NaN and the infinities in JSON bytes.

def test_non_finite_tokens_where_the_reference_ignores_them():
    # A bbox file's "area" is the box's (loadRes recomputes it) and members
    # it does not know are never read.
    dets = [dict(d, area=math.nan, extra=[math.inf, -math.inf]) for d in for_kind(detections(), "bbox")]
    dt = json.dumps(dets).encode()
    assert b"NaN" in dt and b"-Infinity" in dt
    want = reference("bbox", json.loads(dt))
    for route in (one_shot, with_dataset, grid, background, partials):
        for threads in THREADS:
            same_stats(route("bbox", "strict", dt, threads), want)


BAD = {
    # A score is named by the record's place in the list and its image.
    "nan-score": (lambda d: dict(d, score=math.nan), "detections[1].score: non-finite value in detection score (NaN) "
                  "on image {}"),
    "inf-box": (lambda d: dict(d, bbox=[1.0, 2.0, math.inf, 4.0]),
                "non-finite value in detection bbox[2] (inf) of DT id=2 on image 1"),
    "minus-inf-box": (lambda d: dict(d, bbox=[-math.inf, 2.0, 3.0, 4.0]),
                      "non-finite value in detection bbox[0] (-inf) of DT id=2 on image 1"),
}


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("bad", list(BAD))
def test_non_finite_tokens_raise_what_the_dicts_raise(bad, route, threads):
    edit, text = BAD[bad]
    dets = for_kind(detections(), "bbox")
    dets[1] = edit(dets[1])
    text = text.format(dets[1]["image_id"])
    dt = json.dumps(dets).encode()
    with pytest.raises(core.NonFiniteError) as e:
        route("bbox", "strict", dt, threads)
    assert str(e.value) == text
    # The same record as a dict fails with the same text (behind the
    # records' prefix on the routes that give one); a score is refused as
    # the dict is read, in the words of the JSON route.
    with pytest.raises(ValueError) as d:
        route("bbox", "strict", dets, threads)
    prefix = "" if bad == "nan-score" else "detections array ingest: "
    assert str(d.value).removeprefix(prefix) == text
    assert isinstance(d.value, core.NonFiniteError) or bad != "nan-score"


def test_non_finite_tokens_past_the_parallel_cut_off():
    # Big enough for the parallel reader's chunks; the bad record is last.
    dets = for_kind(detections(), "bbox") * 3000
    dets = [dict(d) for d in dets]
    dets[-1]["score"] = -math.inf
    dt = json.dumps(dets).encode()
    for threads in THREADS:
        with pytest.raises(core.NonFiniteError) as e:
            one_shot("bbox", "strict", dt, threads)
        assert str(e.value) == (f"detections[{len(dets) - 1}].score: non-finite value in detection score (-inf) on "
                                f"image {dets[-1]['image_id']}")


@pytest.mark.parametrize("text, message", [
    pytest.param(b'[{"image_id": NaN, "category_id": 1, "bbox": [1, 1, 2, 2], "score": 0.5}]',
                 "json: invalid type: floating point `NaN`, expected an integer at line 1 column 17", id="nan-id"),
    pytest.param(b'[{"image_id": -Infinity, "category_id": 1, "bbox": [1, 1, 2, 2], "score": 0.5}]',
                 "json: invalid type: floating point `-Infinity`, expected an integer at line 1 column 23", id="inf-id"),
    pytest.param(b'[{"image_id": 1, "category_id": 1, "bbox": [1, 1, 2, 2], "score": nan}]',
                 "json: expected ident at line 1 column 68", id="lower-case"),
    pytest.param(b'[{"image_id": 1, "category_id": 1, "bbox": [1, 1, 2, 2], "score": -NaN}]',
                 "json: invalid number at line 1 column 68", id="minus-nan"),
])
def test_tokens_where_no_float_goes_stay_refused(text, message):
    with pytest.raises(ValueError) as e:
        one_shot("bbox", "strict", text, 1)
    assert str(e.value) == message


def test_ground_truth_keeps_refusing_the_tokens():
    gt = G.replace(b'"area": 2400', b'"area": NaN', 1)
    assert gt != G
    with pytest.raises(ValueError, match="^json: "):
        core.evaluate_bbox_summary(gt, for_kind(detections(), "bbox"), "strict", [1, 10, 100], True)


# ---------------------------------------------------------------------------
# Mask columns without boxes.

def columns(dets, with_boxes):
    out = []
    for image in sorted({d["image_id"] for d in dets}):
        mine = [d for d in dets if d["image_id"] == image]
        c = {"image_id": image, "scores": np.array([d["score"] for d in mine]),
             "labels": np.array([d["category_id"] for d in mine], np.int64),
             "rles": [dict(d["segmentation"], counts=d["segmentation"]["counts"].encode()) for d in mine]}
        if with_boxes:
            c["boxes"] = np.array([d["bbox"] for d in mine], np.float64)
        out.append(c)
    return out


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("kind", ["segm", "boundary"])
def test_mask_columns_without_boxes_are_result_dicts_without_boxes(kind, route, threads):
    dets = for_kind(detections(), kind)
    cols = columns(dets, with_boxes=False)
    for mode in ("strict", "corrected"):
        same_stats(route(kind, mode, cols, threads), route(kind, mode, dets, threads))
    if kind == "segm":
        same_stats(route(kind, "strict", cols, threads), reference(kind, dets))


def test_mask_columns_without_boxes_name_the_scores_in_length_errors():
    cols = columns(for_kind(detections(), "segm"), with_boxes=False)[0]
    cols["labels"] = cols["labels"][:1]
    with pytest.raises(ValueError, match=r"^detections\.labels: length 1 disagrees with scores \(N=4\)$"):
        one_shot("segm", "strict", cols, 1)


def test_box_columns_still_need_boxes():
    cols = columns(for_kind(detections(), "segm"), with_boxes=False)[0]
    for kind in ("bbox", "keypoints"):
        with pytest.raises(ValueError) as e:
            one_shot(kind, "strict", cols, 1)
        assert str(e.value) == "detections: missing required field 'boxes' (N×4 float64 xywh array)"


def test_column_dicts_take_an_integral_float_image_id():
    cols = columns(detections(), with_boxes=True)
    floats = [dict(c, image_id=float(c["image_id"])) for c in cols]
    for mode in ("strict", "corrected"):
        same_stats(one_shot("segm", mode, floats, 1), one_shot("segm", mode, cols, 1))
    with pytest.raises(ValueError, match=r"^detections\[0\]\.image_id: expected int, got TypeError: "):
        one_shot("segm", "strict", [dict(cols[0], image_id=1.5)], 1)

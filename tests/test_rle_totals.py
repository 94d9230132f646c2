"""RLE counts that do not add up to the image's pixels: corrected parity
refuses them, naming the record, on every route that takes a run-length
mask; strict parity reads them as pycocotools does where pycocotools gives
a number, and in bounded time however large the runs."""
import json

import numpy as np
import pytest

import tolmark._core as core

H = W = 100
MAN = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "k": "a"}]}
GRID = [0.0, 0.25, 0.5, 0.75, 1.0]
KINDS = ["segm", "boundary"]


def rect(x, y, w, h):
    return [[x, y, x + w, y, x + w, y + h, x, y + h]]


def encode_counts(runs):
    """COCO's compressed counts string of a run list."""
    out = []
    for i, x in enumerate(runs):
        if i > 2:
            x -= runs[i - 2]
        more = True
        while more:
            c = x & 0x1F
            x >>= 5
            more = x != -1 if c & 0x10 else x != 0
            if more:
                c |= 0x20
            out.append(chr(c + 48))
    return "".join(out)


def gt_doc(seg=None):
    ann = {"id": 4, "image_id": 1, "category_id": 1, "bbox": [10, 10, 30, 30], "area": 900.0, "iscrowd": 0,
           "segmentation": seg if seg is not None else rect(10, 10, 30, 30)}
    return {"images": [{"id": 1, "width": W, "height": H}], "categories": [{"id": 1, "name": "a"}],
            "annotations": [ann]}


def det(seg):
    return {"id": 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 30, 30], "score": 0.9, "segmentation": seg}


def jb(x):
    return json.dumps(x).encode()


def kind_args(kind):
    return (0.02,) if kind == "boundary" else ()


# Each route: (gt document, detection records as dicts) -> a result, for a kind.
def summary(kind):
    fn = getattr(core, f"evaluate_{kind}_summary")
    return lambda m, g, d: fn(jb(g), jb(d), m, [1, 10, 100], True, *kind_args(kind)).stats


def summary_dicts(kind):
    fn = getattr(core, f"evaluate_{kind}_summary")
    return lambda m, g, d: fn(jb(g), d, m, [1, 10, 100], True, *kind_args(kind)).stats


def column_mask(x):
    seg = x["segmentation"]
    if isinstance(seg, list):  # a rectangle, as the bitmask it rasterizes to
        bx, by, bw, bh = x["bbox"]
        m = np.zeros((H, W), np.bool_)
        m[by:by + bh, bx:bx + bw] = True
        return m
    if isinstance(seg["counts"], list):
        return dict(seg, counts=np.array(seg["counts"], np.uint32))
    return dict(seg, counts=seg["counts"].encode())


def columns(kind):
    fn = getattr(core, f"evaluate_{kind}_summary")

    def run(m, g, d):
        cols = {"image_id": d[0]["image_id"], "boxes": np.array([x["bbox"] for x in d], float),
                "scores": np.array([x["score"] for x in d]), "labels": np.array([x["category_id"] for x in d]),
                "rles": [column_mask(x) for x in d]}
        return fn(jb(g), cols, m, [1, 10, 100], True, *kind_args(kind)).stats
    return run


def with_dataset(kind):
    fn = getattr(core, f"evaluate_{kind}_summary_with_dataset")
    return lambda m, g, d: fn(core.CocoDataset.from_json(jb(g)), d, m, [1, 10, 100], True, *kind_args(kind)).stats


def gt_arrays(kind):
    fn = getattr(core, f"evaluate_{kind}_summary_with_dataset")

    def run(m, g, d):
        a = g["annotations"][0]
        images = {"id": np.array([1]), "width": np.array([W]), "height": np.array([H])}
        anns = {"id": np.array([a["id"]]), "image_id": np.array([1]), "category_id": np.array([1]),
                "bbox": np.array([a["bbox"]], float), "area": np.array([a["area"]]), "iscrowd": np.array([False]),
                "segmentation": [a["segmentation"]]}
        ds = core.CocoDataset.from_arrays(images, anns, g["categories"])
        return fn(ds, d, m, [1, 10, 100], True, *kind_args(kind)).stats
    return run


def partial(kind):
    def run(m, g, d):
        blob = core.evaluate_instance_to_partial(jb(g), d, kind, 0, parity_mode=m)
        return core.merge_instance_partials(jb(g), [blob], kind, parity_mode=m).stats
    return run


def background(kind):
    def run(m, g, d):
        with core.BackgroundEvaluator(jb(g), iou_type=kind, parity_mode=m) as e:
            e.submit(d)
            return e.finalize().stats
    return run


def partitioned(kind):
    fn = getattr(core, f"evaluate_{kind}_partitioned")
    return lambda m, g, d: fn(jb(g), jb(d), m, 100, True, *kind_args(kind), MAN).overall.stats


def lrp(kind):
    fn = getattr(core, f"optimal_lrp_{kind}")
    return lambda m, g, d: fn(jb(g), jb(d), m, 0.5, GRID, 100, True, *kind_args(kind))


def analysis(name, kind, *head):
    fn = getattr(core, f"{name}_{kind}")

    def run(m, g, d):
        out = fn(jb(g), jb(d), m, *head, 100, True, *kind_args(kind))
        return {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in out.items()}
    return run


def routes():
    out = []
    for k in KINDS:
        out += [pytest.param(summary(k), id=f"json-{k}"), pytest.param(summary_dicts(k), id=f"dicts-{k}"),
                pytest.param(columns(k), id=f"columns-{k}"), pytest.param(with_dataset(k), id=f"with-dataset-{k}"),
                pytest.param(partial(k), id=f"partial-{k}"), pytest.param(background(k), id=f"background-{k}"),
                pytest.param(partitioned(k), id=f"partitioned-{k}"), pytest.param(lrp(k), id=f"lrp-{k}"),
                pytest.param(analysis("error_decomposition", k, 0.5, 0.1), id=f"decomposition-{k}"),
                pytest.param(analysis("fp_iou_histogram", k, 0.5), id=f"histogram-{k}"),
                pytest.param(analysis("confusion_matrix", k, 0.5), id=f"confusion-{k}")]
    return out


ROUTES = routes()
GT_ROUTES = [p for p in ROUTES if "columns" not in p.id] + [
    pytest.param(gt_arrays(k), id=f"gt-arrays-{k}") for k in KINDS]


def rle(runs, compressed):
    return {"size": [H, W], "counts": encode_counts(runs) if compressed else runs}


# [0, 20000] on a 100 x 100 image overlapped a full mask at 0.04; runs short
# of the image, or an empty list.
BAD = [pytest.param([0, 20000], 20000, id="above"), pytest.param([1000, 900], 1900, id="below"),
       pytest.param([], 0, id="empty")]
FORMS = [pytest.param(False, id="run-list"), pytest.param(True, id="string")]


def refusal(who, total):
    return (f"invalid annotation: {who} on image 1: its RLE `segmentation` counts add up to {total} pixels, but the "
            f"image has 10000 (100 x 100); corrected mode requires runs that cover the image exactly. pycocotools "
            f"reads such counts as they stand; pass parity_mode=\"strict\" to opt into that behavior.")


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("compressed", FORMS)
@pytest.mark.parametrize("runs, total", BAD)
def test_corrected_refuses_a_detection_whose_runs_miss_the_image(route, compressed, runs, total):
    if not compressed and not runs and "columns" in route.__qualname__:
        pytest.skip("an empty counts column has no dtype to read")
    with pytest.raises(ValueError) as e:
        route("corrected", gt_doc(), [det(rle(runs, compressed))])
    assert str(e.value) == refusal("DT id=1", total)
    route("strict", gt_doc(), [det(rle(runs, compressed))])  # read as it stands


@pytest.mark.parametrize("route", GT_ROUTES)
@pytest.mark.parametrize("compressed", FORMS)
@pytest.mark.parametrize("runs, total", BAD)
def test_corrected_refuses_a_ground_truth_whose_runs_miss_the_image(route, compressed, runs, total):
    with pytest.raises(ValueError) as e:
        route("corrected", gt_doc(rle(runs, compressed)), [det(rect(10, 10, 30, 30))])
    assert str(e.value) == refusal("GT id=4", total)
    route("strict", gt_doc(rle(runs, compressed)), [det(rect(10, 10, 30, 30))])


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("compressed", FORMS)
def test_runs_that_cover_the_image_are_taken(route, compressed):
    # Column 10 to 39, rows 10 to 39: the ground truth's square exactly.
    runs = [1010] + [30, 70] * 29 + [30, 6060]
    assert sum(runs) == H * W
    got = route("corrected", gt_doc(), [det(rle(runs, compressed))])
    assert got == route("corrected", gt_doc(), [det(rect(10, 10, 30, 30))])


def test_a_detection_without_ground_truth_is_checked_too():
    # Its cell has no ground truth: its string is only checked, not decoded
    # into a row, and still refused; a string past the checker's 64-run
    # blocks adds up its runs in them.
    g = gt_doc()
    g["images"].append({"id": 2, "width": W, "height": H})
    runs = [0] + [1] * 199 + [W * H - 199 + 5]
    d = dict(det(rle(runs, True)), image_id=2)
    with pytest.raises(ValueError) as e:
        core.evaluate_segm_summary(jb(g), jb([d]), "corrected", [1, 10, 100], True)
    assert "DT id=1 on image 2: its RLE `segmentation` counts add up to 10005 pixels" in str(e.value)
    runs[-1] -= 5
    core.evaluate_segm_summary(jb(g), jb([dict(d, segmentation=rle(runs, True))]), "corrected", [1, 10, 100], True)


def _strict_set(gt_runs, dt_runs, compressed):
    g = gt_doc(rle(gt_runs, compressed))
    dets = [dict(det(rle(r, compressed)), id=j + 1, score=round(0.9 - 0.1 * j, 2)) for j, r in enumerate(dt_runs)]
    return g, dets


# Pairs whose runs pycocotools walks to an end: equal totals (above or below
# the image's 10000 pixels), or boxes that do not meet. Runs past h*w are
# pixels to it: [0, 20000] and [10000, 10000] overlap at 0.5.
STRICT_SETS = [
    pytest.param([0, 20000], [[10000, 10000], [0, 15000, 5000], [0, 20000]], id="above"),
    pytest.param([5000, 15000], [[5000, 15000], [15000, 5000]], id="above-past-the-image-only"),
    pytest.param([0, 5000], [[100, 4900], [0, 2500, 2500], [6000, 4000]], id="below"),
    pytest.param([0, 20000], [[0, 10000]], id="above-against-exact"),
]


@pytest.mark.parametrize("compressed", FORMS)
@pytest.mark.parametrize("gt_runs, dt_runs", STRICT_SETS)
def test_strict_reads_the_runs_as_pycocotools_does(gt_runs, dt_runs, compressed):
    from eval_sets import run_pycocotools
    g, dets = _strict_set(gt_runs, dt_runs, compressed)
    if len(dt_runs) == 1 and sum(dt_runs[0]) != sum(gt_runs):
        # Unequal totals on meeting boxes: pycocotools never returns; ours
        # reads the shorter list as background past its end.
        got = core.evaluate_segm_summary(jb(g), jb(dets), "strict", [1, 10, 100], True).stats
        assert got[1] == pytest.approx(1.0)  # IoU 10000 / 20000 = 0.5: a hit at 0.5 only
        assert got[0] == pytest.approx(0.1)
        return
    ev, _ = run_pycocotools(g, dets, "segm")
    ours = core.evaluate_segm_summary(jb(g), jb(dets), "strict", [1, 10, 100], True)
    assert list(ours.stats) == pytest.approx(list(ev.stats), abs=1e-12)
    assert ours.stats[0] > 0


def test_strict_huge_runs_take_time_by_runs_not_pixels():
    # 2^40 pixels on a 100 x 100 image in 512 runs of 2^31: read past the
    # image (segm) or clipped to it (boundary), as lists of 256 intervals.
    runs = [0] + [2**31] * 511
    g = gt_doc(rle(runs, True))
    d = [det(rle(runs, True)), dict(det(rle([0] + [2**31] * 255, False)), id=2, score=0.5)]
    s = core.evaluate_segm_summary(jb(g), jb(d), "strict", [1, 10, 100], True)
    assert s.stats[0] == pytest.approx(1.0)
    core.evaluate_boundary_summary(jb(g), jb(d), "strict", [1, 10, 100], True, 0.02)
    with pytest.raises(ValueError, match="runs that cover the image exactly"):
        core.evaluate_segm_summary(jb(g), jb(d), "corrected", [1, 10, 100], True)

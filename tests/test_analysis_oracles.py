"""The error-analysis core against its oracles, through the test hooks: the
decomposition's baseline against pycocotools' stats[0], its labels and the
signs of its gains against tidecv, and the calibration bins against NumPy."""
import json
import math
import random

import numpy as np
import pytest

from eval_sets import make_set, run_pycocotools, to_bytes


@pytest.mark.parametrize(
    "seed,kind,cap",
    [
        pytest.param(0, "bbox", 100, id="bbox-cap100"),
        pytest.param(1, "bbox", 3, id="bbox-cap3"),
        pytest.param(2, "segm", 100, id="segm-cap100"),
        pytest.param(3, "segm", 5, id="segm-cap5"),
    ],
)
def test_baseline_is_pycocotools_stats0(hooks, seed, kind, cap):
    gt, dets = make_set(seed, n_images=24, kind=kind)
    # A sorted ladder: pycocotools evaluates its cells at the last entry.
    ev, _ = run_pycocotools(gt, dets, kind, max_dets=(1, 10, 100) if cap == 100 else (1, cap, 100))
    baseline, _, _ = hooks.tide_decompose(to_bytes(gt), to_bytes(dets), kind, 0.5, 0.1, cap, True, True)
    # stats[0] is read at a cap of 100; at another cap, the same mean over
    # the precision at that ladder entry, area range "all".
    prec = ev.eval["precision"][:, :, :, 0, 1]
    want = ev.stats[0] if cap == 100 else np.mean(prec[prec > -1])
    assert baseline == pytest.approx(want, abs=1e-12)


def _tide_scene(seed, n_images=30, n_cats=4, crowd=False):
    """Ground truth and detections with every error kind and no score ties:
    near copies, shifted boxes, wrong classes, duplicates and strays."""
    rng = random.Random(seed)
    images, anns, dets = [], [], []
    cats = [{"id": c, "name": f"c{c}"} for c in range(1, n_cats + 1)]
    aid = 1

    def jitter(b, s):
        x, y, w, h = b
        return [round(x + rng.uniform(-s, s) * w, 2), round(y + rng.uniform(-s, s) * h, 2),
                round(w * rng.uniform(1 - s, 1 + s), 2), round(h * rng.uniform(1 - s, 1 + s), 2)]

    for i in range(n_images):
        img = 10 + 3 * i
        images.append({"id": img, "width": 200, "height": 160, "file_name": f"{img}.jpg"})
        for _ in range(rng.randint(0, 5)):
            w, h = rng.uniform(10, 60), rng.uniform(10, 60)
            b = [round(rng.uniform(0, 140), 2), round(rng.uniform(0, 100), 2), round(w, 2), round(h, 2)]
            c = rng.randint(1, n_cats)
            is_crowd = crowd and rng.random() < 0.1
            x, y = b[0], b[1]
            poly = [[x, y, x + b[2], y, x + b[2], y + b[3], x, y + b[3]]]
            anns.append({"id": aid, "image_id": img, "category_id": c, "bbox": b, "area": b[2] * b[3],
                         "iscrowd": int(is_crowd), "segmentation": poly})
            aid += 1
            r = rng.random()
            if r < 0.5:
                dets.append({"image_id": img, "category_id": c, "bbox": jitter(b, 0.05)})
            elif r < 0.6:
                dets.append({"image_id": img, "category_id": c, "bbox": jitter(b, 0.3)})
            elif r < 0.7:
                dets.append({"image_id": img, "category_id": rng.randint(1, n_cats), "bbox": jitter(b, 0.05)})
            elif r < 0.8:
                dets.append({"image_id": img, "category_id": rng.randint(1, n_cats), "bbox": jitter(b, 0.35)})
            if rng.random() < 0.2:
                dets.append({"image_id": img, "category_id": c, "bbox": jitter(b, 0.08)})
        for _ in range(rng.randint(0, 2)):
            dets.append({"image_id": img, "category_id": rng.randint(1, n_cats),
                         "bbox": [round(rng.uniform(0, 180), 2), round(rng.uniform(0, 140), 2), 12.0, 9.0]})
    scores = rng.sample(range(1, 10 ** 6), len(dets))
    for d, s in zip(dets, scores):
        d["score"] = s / 10 ** 6
    return {"images": images, "annotations": anns, "categories": cats}, dets


_TIDE_NAMES = {"ClassError": "cls", "BoxError": "loc", "OtherError": "both", "DuplicateError": "dupe",
               "BackgroundError": "bkg"}
_TIDE_MAIN = {"Cls": "cls", "Loc": "loc", "Both": "both", "Dupe": "dupe", "Bkg": "bkg", "Miss": "missed"}


def _run_tidecv(tmp_path, gt, dets):
    tidecv = pytest.importorskip("tidecv")
    gt_path, dt_path = tmp_path / "gt.json", tmp_path / "dt.json"
    gt_path.write_text(json.dumps(gt))
    dt_path.write_text(json.dumps(dets))
    tide = tidecv.TIDE()
    run = tide.evaluate(tidecv.datasets.COCO(str(gt_path)), tidecv.datasets.COCOResult(str(dt_path)),
                        mode=tidecv.TIDE.BOX)
    labels = {}
    for cls, errors in run.error_dict.items():
        name = _TIDE_NAMES.get(cls.__name__)
        if name is None:
            continue
        for e in errors:
            labels[e.pred["_id"]] = name
    main = tide.get_all_errors()["main"]
    (deltas,) = main.values()
    return labels, {_TIDE_MAIN[k]: v for k, v in deltas.items()}


@pytest.mark.parametrize("seed", [pytest.param(s, id=f"seed{s}") for s in (0, 1, 2, 3)])
def test_labels_and_gain_signs_agree_with_tidecv(hooks, tmp_path, seed):
    gt, dets = _tide_scene(seed)
    theirs, their_deltas = _run_tidecv(tmp_path, gt, dets)
    ours, _ = hooks.tide_labels(to_bytes(gt), to_bytes(dets), 0.5, 0.1, 100, True)
    assert len(ours) == len(dets)
    mismatched = []
    for j, outcome, same, cross, _ in ours:
        # Without crowd regions every detection is a true positive or one
        # error for both. A detection that overlaps another category's
        # ground truth at t_f and its own at t_b or more fits both Cls and
        # Loc: we take Cls first, tidecv Loc.
        want = theirs.get(j, "tp")
        if outcome == "cls" and 0.1 <= same < 0.5 <= cross:
            assert want == "loc", (j, want)
            continue
        if outcome != want:
            mismatched.append((j, outcome, want))
    assert not mismatched
    _, deltas, _ = hooks.tide_decompose(to_bytes(gt), to_bytes(dets), "bbox", 0.5, 0.1, 100, True, True)
    for kind, theirs_v in their_deltas.items():
        ours_v = deltas.get(kind, 0.0)
        assert np.sign(round(ours_v, 9)) == np.sign(round(theirs_v, 9)), (kind, ours_v, theirs_v)


def test_labels_agree_with_tidecv_with_crowd_regions(hooks, tmp_path):
    gt, dets = _tide_scene(5, crowd=True)
    theirs, _ = _run_tidecv(tmp_path, gt, dets)
    ours, _ = hooks.tide_labels(to_bytes(gt), to_bytes(dets), 0.5, 0.1, 100, True)
    crowd_ids = {a["id"] for a in gt["annotations"] if a["iscrowd"]}
    # Where both label an error: not our Ignore (a match to a crowd region,
    # which tidecv scores its own way), nor an error blamed on a crowd
    # region, nor the Cls-before-Loc overlap of the test above.
    both = [(j, o, theirs[j]) for j, o, s, c, target in ours
            if j in theirs and o not in ("tp", "ignore") and target not in crowd_ids
            and not (o == "cls" and 0.1 <= s < 0.5 <= c)]
    assert len(both) > 20
    assert [b for b in both if b[1] != b[2]] == []


def _inside_crowd_regions(gt, seed):
    """A detection of its own class in the middle of every crowd region:
    its box IoU with the region is 0.09, its crowd overlap 1."""
    rng = random.Random(seed)
    out = []
    for a in gt["annotations"]:
        if a["iscrowd"]:
            x, y, w, h = a["bbox"]
            out.append({"image_id": a["image_id"], "category_id": a["category_id"], "score": rng.uniform(0.001, 0.999),
                        "bbox": [round(x + w * 0.35, 2), round(y + h * 0.35, 2), round(w * 0.3, 2), round(h * 0.3, 2)]})
    return out


@pytest.mark.parametrize("seed", [5, 6, 7])
def test_detections_inside_same_class_crowd_regions_are_ignored(hooks, tmp_path, seed):
    gt, dets = _tide_scene(seed, crowd=True)
    extra = _inside_crowd_regions(gt, seed)
    assert len(extra) >= 5
    both_sets = dets + extra
    ours, _ = hooks.tide_labels(to_bytes(gt), to_bytes(both_sets), 0.5, 0.1, 100, True)
    # Not duplicates blamed on the crowd region (iou_same 1.0).
    assert [o for j, o, *_ in ours if j >= len(dets)] == ["ignore"] * len(extra)
    # The AP deltas are those of the same set without them: COCO ignores
    # them at every threshold, so no AP moves.
    want = hooks.tide_decompose(to_bytes(gt), to_bytes(dets), "bbox", 0.5, 0.1, 100, True, True)
    assert hooks.tide_decompose(to_bytes(gt), to_bytes(both_sets), "bbox", 0.5, 0.1, 100, True, True)[:2] == want[:2]
    # And every other error label still agrees with tidecv where the crowd
    # test above compares them.
    theirs, _ = _run_tidecv(tmp_path, gt, both_sets)
    crowd_ids = {a["id"] for a in gt["annotations"] if a["iscrowd"]}
    compared = [(j, o, theirs[j]) for j, o, s, c, target in ours
                if j < len(dets) and j in theirs and o not in ("tp", "ignore") and target not in crowd_ids
                and not (o == "cls" and 0.1 <= s < 0.5 <= c)]
    assert len(compared) > 20
    assert [b for b in compared if b[1] != b[2]] == []


def _assign_bins(scores, lo, hi):
    """The bin of each score by the calibration's rule, from its edges."""
    edges = list(lo) + [hi[-1]]
    out = []
    for s in scores:
        b = None
        if edges[0] <= s <= edges[-1]:
            for j in range(len(lo)):
                last = j == len(lo) - 1
                if edges[j] <= s and (s < edges[j + 1] or (last and s <= edges[j + 1])):
                    b = j
                    break
        out.append(b)
    return out


@pytest.mark.parametrize(
    "n,n_bins,binning",
    [
        pytest.param(40, 4, "quantile", id="q-small"),
        pytest.param(1000, 7, "quantile", id="q-bins-past-128"),
        pytest.param(3000, 150, "quantile", id="q-150-bins"),
        pytest.param(1000, 10, "equal_width", id="ew-10"),
        pytest.param(1, 3, "quantile", id="q-single"),
    ],
)
def test_calibration_bins_against_numpy(hooks, n, n_bins, binning):
    rng = np.random.default_rng(n + n_bins)
    scores = rng.uniform(0.05, 1.0, n)
    is_tp = (rng.uniform(0, 1, n) < scores).astype(float)
    lo, hi, mean, acc, counts, ci_lo, ci_hi, ece, mce, n_det, eff = hooks.calibrate_samples(
        scores.tolist(), is_tp.tolist(), n_bins, binning, 0.0)
    if binning == "quantile":
        q = [j / n_bins for j in range(n_bins)] + [1.0]
        want = np.unique(np.quantile(np.sort(scores), q))
    else:
        want = np.linspace(scores.min(), 1.0, n_bins + 1)
    edges = np.array(list(lo) + ([hi[-1]] if hi else []))
    if len(want) < 2:
        assert eff == 0 and lo == [] and math.isnan(ece)
        return
    np.testing.assert_allclose(edges, want, rtol=1e-15, atol=0)
    assert eff == len(want) - 1
    bins = _assign_bins(scores, lo, hi)
    total = sum(b is not None for b in bins)
    assert n_det == total
    ece_want = 0.0
    for j in range(eff):
        mask = np.array([b == j for b in bins])
        assert counts[j] == mask.sum()
        if not mask.any():
            assert math.isnan(mean[j])
            continue
        # Bit for bit: the bins keep the samples in order and sum them as
        # NumPy does.
        assert mean[j] == np.mean(scores[mask])
        assert acc[j] == np.mean(is_tp[mask])
        z = 1.959963984540054
        m, p = mask.sum(), acc[j]
        centre = (p + z * z / (2 * m)) / (1 + z * z / m)
        half = z / (1 + z * z / m) * math.sqrt(p * (1 - p) / m + z * z / (4 * m * m))
        assert ci_lo[j] == pytest.approx(centre - half, abs=1e-12)
        assert ci_hi[j] == pytest.approx(centre + half, abs=1e-12)
        ece_want += m / total * abs(acc[j] - mean[j])
    assert ece == pytest.approx(ece_want, abs=1e-12)


def test_lrp_is_independent_of_the_worker_count(hooks):
    gt, dets = make_set(4, n_images=24, kind="bbox")
    taus = [i / 100.0 for i in range(100)] + [1.0]
    one = hooks.lrp_bbox(to_bytes(gt), to_bytes(dets), 0.5, taus, 100, True, True, 1)
    eight = hooks.lrp_bbox(to_bytes(gt), to_bytes(dets), 0.5, taus, 100, True, True, 8)
    assert one == eight
    per_class, (olrp, loc, fp, fn, n_empty) = one
    assert [c[0] for c in per_class] == sorted(c["id"] for c in gt["categories"])
    assert 0.0 < olrp < 1.0 and n_empty == 0

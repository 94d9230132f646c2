"""Predictions and ground truths at or above n_classes, on every semantic
route: refused under parity_mode="corrected" (the image, the value, how many
pixels), left out under "strict" with one UserWarning a call that counts
them. The numbers are checked against NumPy's bincount under the same rule."""

import re
import warnings

import numpy as np
import pytest

from tolmark import _core as core

from semantic_sets import png_bytes, reference_counts, reference_metrics

N = 19
IGNORE = 250
# 300 x 400 maps: past the byte kernel's table switch, the 64-pixel blocks
# and the 64 K-pixel pieces the pool shares out.
SHAPE = (300, 400)
IDS = [-3, 4, 9]


def maps(seed, unsure=0.4, gt_out=0.0):
    """gt with some void (IGNORE) pixels, dt agreeing but for `unsure` of the
    pixels predicted as 255; `gt_out` of the ground truth set to 200 (out of
    range, not the ignore label). Image -3 has no prediction out of range."""
    rng = np.random.default_rng(seed)
    gt, dt = {}, {}
    for i in IDS:
        g = rng.integers(0, N, size=SHAPE).astype(np.uint8)
        g[rng.random(SHAPE) < 0.05] = IGNORE
        d = g.copy()
        d[g == IGNORE] = rng.integers(0, N, size=int((g == IGNORE).sum()))
        flip = rng.random(SHAPE) < 0.1
        d[flip] = rng.integers(0, N, size=int(flip.sum()))
        if i != -3:
            d[rng.random(SHAPE) < unsure] = 255
        if gt_out:
            g[(rng.random(SHAPE) < gt_out) & (g != IGNORE)] = 200
        gt[i], dt[i] = g, d
    return gt, dt


def skipped(gt, dt):
    """(pixels predicted out of range under a class, ground-truth pixels out of range)."""
    pred = gtn = 0
    for i in gt:
        g, d = gt[i].astype(np.int64), dt[i].astype(np.int64)
        kept = g != IGNORE
        pred += int((kept & (g < N) & (d >= N)).sum())
        gtn += int((kept & (g >= N)).sum())
    return pred, gtn


def by_arrays(gt, dt, parity, threads, tmp_path):
    return core.evaluate_semantic_from_arrays(gt, dt, N, parity, ignore_label=IGNORE, num_threads=threads)


def by_pngs(gt, dt, parity, threads, tmp_path):
    paths = {}
    for side, m in (("gt", gt), ("dt", dt)):
        paths[side] = {}
        for i, a in m.items():
            p = tmp_path / f"{side}_{i}.png"
            p.write_bytes(png_bytes(a))
            paths[side][i] = str(p)
    return core.evaluate_semantic_from_pngs(paths["gt"], paths["dt"], N, parity, ignore_label=IGNORE,
                                            num_threads=threads)


def background(gt, dt, parity, threads, finalize):
    ev = core.BackgroundSemanticEvaluator(N, parity, ignore_label=IGNORE, num_threads=threads)
    for i in gt:
        ev.submit(i, gt[i], dt[i])
    try:
        return finalize(ev)
    except ValueError:
        # The refused image is left out; the evaluator goes on with the others.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            rest = finalize(ev)
        ok = {i for i in gt if i == -3}
        want = core.evaluate_semantic_from_arrays({i: gt[i] for i in ok}, {i: dt[i] for i in ok}, N, parity,
                                                  ignore_label=IGNORE)
        assert rest.confusion_matrix.counts().tolist() == want.confusion_matrix.counts().tolist()
        raise


def by_background(gt, dt, parity, threads, tmp_path):
    return background(gt, dt, parity, threads, lambda ev: ev.finalize())


def by_background_partial(gt, dt, parity, threads, tmp_path):
    def finalize(ev):
        blob = ev.finalize_to_partial()
        with warnings.catch_warnings(record=True) as merged:
            warnings.simplefilter("always")
            out = core.merge_semantic_partials(N, [blob], parity, ignore_label=IGNORE)
        assert merged == []
        return out

    return background(gt, dt, parity, threads, finalize)


def by_partials(gt, dt, parity, threads, tmp_path):
    blob = core.evaluate_semantic_to_partial(gt, dt, N, parity, 0, ignore_label=IGNORE, num_threads=threads)
    with warnings.catch_warnings(record=True) as merged:
        warnings.simplefilter("always")
        out = core.merge_semantic_partials(N, [blob], parity, ignore_label=IGNORE)
    # The blob holds counts only: the call that wrote it reported its pixels.
    assert merged == []
    return out


def by_partitioned(gt, dt, parity, threads, tmp_path):
    manifest = {"manifest_version": "1", "key_kind": "image_id",
                "rows": [{"key": i, "fold": "a" if k % 2 else "b"} for k, i in enumerate(gt)]}
    return core.evaluate_semantic_partitioned(gt, dt, N, parity, manifest, ignore_label=IGNORE,
                                              num_threads=threads).overall


ROUTES = [by_arrays, by_pngs, by_background, by_background_partial, by_partials, by_partitioned]


def run(route, gt, dt, parity, threads, tmp_path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = route(gt, dt, parity, threads, tmp_path)
    mine = [w for w in caught if "semantic evaluation left out" in str(w.message)]
    return out, mine


@pytest.mark.parametrize("threads", [1, 4], ids=["one-thread", "pool-4"])
@pytest.mark.parametrize("route", ROUTES, ids=lambda r: r.__name__)
def test_strict_leaves_them_out_and_warns_once_with_the_counts(route, threads, tmp_path):
    gt, dt = maps(1, gt_out=0.02)
    pred, gtn = skipped(gt, dt)
    assert pred > 0 and gtn > 0
    out, mine = run(route, gt, dt, "strict", threads, tmp_path)
    assert len(mine) == 1
    assert mine[0].category is UserWarning
    text = str(mine[0].message)
    assert f"{pred} pixels predicted at or above n_classes={N}" in text
    assert f"{gtn} pixels whose ground truth is at or above n_classes={N}" in text
    cm = reference_counts([(gt[i], dt[i]) for i in gt], N, ignore=IGNORE)
    assert out.confusion_matrix.counts().tolist() == cm.tolist()
    miou, fw, pix, macc = reference_metrics(cm)
    assert out.miou == pytest.approx(miou, abs=1e-12)
    assert out.pixel_accuracy == pytest.approx(pix, abs=1e-12)
    # 40% of the pixels predicted "unsure": the pixels left out weigh on no
    # class, as under the counting rule.
    assert out.pixel_accuracy > 0.85


@pytest.mark.parametrize("threads", [1, 4], ids=["one-thread", "pool-4"])
@pytest.mark.parametrize("route", ROUTES, ids=lambda r: r.__name__)
def test_corrected_refuses_naming_the_image_the_value_and_the_pixels(route, threads, tmp_path):
    gt, dt = maps(2)
    counts = {i: int(((gt[i] != IGNORE) & (gt[i] < N) & (dt[i] >= N)).sum()) for i in gt}
    with pytest.raises(ValueError) as caught:
        run(route, gt, dt, "corrected", threads, tmp_path)
    text = str(caught.value)
    named = re.match(rf"image_id=(-?\d+): (\d+) pixels are predicted at or above n_classes={N} "
                     r"\(the first as 255\)", text)
    assert named, text
    image, pixels = int(named[1]), int(named[2])
    # The lowest id refused; the background evaluator raises one of its
    # refused submits (each image is refused alone).
    assert image == 4 or (route in (by_background, by_background_partial) and image == 9)
    assert pixels == counts[image] > 0
    assert "label_remap" in text and 'parity_mode="strict"' in text


@pytest.mark.parametrize("route", ROUTES, ids=lambda r: r.__name__)
def test_in_range_predictions_warn_nothing(route, tmp_path):
    gt, dt = maps(3, unsure=0.0)
    for parity in ("strict", "corrected"):
        out, mine = run(route, gt, dt, parity, 4, tmp_path)
        assert mine == []
        cm = reference_counts([(gt[i], dt[i]) for i in gt], N, ignore=IGNORE)
        assert out.confusion_matrix.counts().tolist() == cm.tolist()


@pytest.mark.parametrize("route", ROUTES, ids=lambda r: r.__name__)
def test_corrected_reports_ground_truth_out_of_range(route, tmp_path):
    gt, dt = maps(4, unsure=0.0, gt_out=0.03)
    _, gtn = skipped(gt, dt)
    out, mine = run(route, gt, dt, "corrected", 2, tmp_path)
    assert len(mine) == 1
    assert str(mine[0].message).startswith(f"semantic evaluation left out {gtn} pixels whose ground truth")


@pytest.mark.parametrize("wide", [np.uint16, np.uint32])
def test_remapped_predictions_are_checked_and_wide_ignore_labels_kept_apart(wide):
    gt, dt = maps(5, unsure=0.0)
    # 7 remapped to 40: out of range once remapped.
    gt = {i: g.astype(wide) for i, g in gt.items()}
    with pytest.raises(ValueError, match=r"^image_id=-3: \d+ pixels are predicted .* \(the first as 40\)"):
        core.evaluate_semantic_from_arrays(gt, dt, N, "corrected", ignore_label=IGNORE, label_remap={7: 40})
    # A wide ignore label past 254 with wide ground truth: its pixels are
    # ignored, the other values past 254 out of range.
    g = {0: np.full((150, 200), 1000, wide)}
    g[0][:, :100] = 300
    d = {0: np.ones((150, 200), wide)}
    for threads, layout in ((1, np.ascontiguousarray), (3, np.ascontiguousarray), (1, np.asfortranarray)):
        with pytest.warns(UserWarning) as caught:
            core.evaluate_semantic_from_arrays({0: layout(g[0])}, d, N, "strict", ignore_label=300,
                                               num_threads=threads)
        texts = [str(w.message) for w in caught if "left out" in str(w.message)]
        assert texts == [f"semantic evaluation left out {150 * 100} pixels whose ground truth is at or above "
                         f"n_classes={N} and not ignore_label; they count in no class (map predictions to class ids "
                         "with label_remap; give a void ground-truth value as ignore_label)"]

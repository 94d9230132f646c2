"""Semantic confusion counts on drawn crossings of input form and option,
against a plain NumPy bincount of the same pixels.

Each case draws a route (arrays, PNG files, partitioned overall and slices,
rank partials merged over 1 to 4 ranks, the background evaluator with arrays
or PNG bytes), n_classes on both sides of 255 and 256, the parity, 1 or 4
threads, an ignore label (none, inside the ground truth's width, outside it,
a class id), a label remap (none, empty, into the range, past it, identity
and chained entries), a class filter and groups where the route takes them,
and for every map its own element type (8 to 64 bits, signed or not, NumPy
or torch) and layout (C, Fortran, strided, reversed, unaligned, broadcast
rows). The rule: remap the prediction, then count each pixel whose ground
truth is below n_classes and not the ignore label; under "corrected" a
counted pixel whose remapped prediction is at or above n_classes refuses
its image, under "strict" it is left out and the call warns with the counts.

The run is seeded: TOLMARK_CROSSING_SEED changes the seed, TOLMARK_CROSSING_CASES
the number of cases and TOLMARK_CROSSING_CASE runs one case by its index. A
failing case is printed in full (every argument and every map).
"""

import os
import re
import sys
import warnings

import numpy as np
import pyarrow as pa
import pytest
import torch

from tolmark import _core as core

from semantic_sets import png_bytes

SEED = int(os.environ.get("TOLMARK_CROSSING_SEED", "60"))
CASES = int(os.environ.get("TOLMARK_CROSSING_CASES", "800"))
ONE_CASE = os.environ.get("TOLMARK_CROSSING_CASE")
CHUNKS = 8

U32_MAX = 2**32 - 1
DTYPES = ["uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64"]
# Values next to every threshold the narrowing, the byte tables and the
# element widths have.
SPECIALS = [0, 1, 126, 127, 128, 200, 253, 254, 255, 256, 257, 300, 1000, 32767, 32768, 65534, 65535, 65536,
            70000, 2**31 - 1, 2**31, U32_MAX]
N_CLASSES = [1, 2, 3, 5, 19, 19, 64, 150, 253, 254, 254, 255, 255, 256, 256, 257, 300, 1000]
LAYOUTS = ["C", "C", "F", "strided", "reversed", "unaligned", "broadcast"]
ROUTES = ["arrays", "arrays", "pngs", "partitioned", "partials", "background"]


def dtype_max(dtype):
    return min(int(np.iinfo(dtype).max), U32_MAX)


# ---------------------------------------------------------------------------
# Drawing a case.


class Map:
    """One label map: its values (int64, row-major logical order) and how it
    is handed over."""

    def __init__(self, values, dtype, layout, torch_tensor):
        self.values, self.dtype, self.layout, self.torch = values, dtype, layout, torch_tensor

    def form(self):
        return f"{'torch ' if self.torch else ''}{self.dtype} {self.layout} {self.values.shape}"

    def build(self, rng):
        """The array (or tensor) holding `values` in this map's form."""
        v = self.values.astype(self.dtype)
        h, w = v.shape
        if self.layout == "F":
            a = np.asfortranarray(v)
        elif self.layout == "strided":
            # Every other row and every third column of a larger map whose
            # other pixels hold class values that would change the counts.
            big = rng.integers(0, 3, size=(2 * h, 3 * w)).astype(self.dtype)
            big[::2, ::3] = v
            a = big[::2, ::3]
        elif self.layout == "reversed" and not self.torch:
            a = np.ascontiguousarray(v[::-1, ::-1])[::-1, ::-1]
        elif self.layout == "unaligned" and not self.torch and v.itemsize > 1:
            buf = bytearray(v.nbytes + 1)
            a = np.frombuffer(buf, dtype=self.dtype, offset=1, count=v.size).reshape(h, w)
            a[...] = v
        elif self.layout == "broadcast" and not self.torch:
            a = np.broadcast_to(v[:1], (h, w)) if h > 0 else v
        else:
            a = np.ascontiguousarray(v)
        assert np.array_equal(a.astype(np.int64), self.values)
        return torch.from_numpy(a) if self.torch else a


class Case:
    def __init__(self, index):
        self.index = index
        rng = np.random.default_rng([SEED, index])
        self.rng_seed = [SEED, index]
        self.route = str(rng.choice(ROUTES))
        self.png = self.route == "pngs" or (self.route == "background" and rng.random() < 0.3)
        self.finalize_partial = self.route == "background" and rng.random() < 0.4
        self.n = int(rng.choice(N_CLASSES))
        self.parity = str(rng.choice(["strict", "corrected"]))
        self.threads = int(rng.choice([1, 4]))
        self.ranks = int(rng.integers(1, 5)) if self.route == "partials" else 1
        takes_remap = self.route in ("arrays", "partitioned")

        main_gt = "uint8" if self.png else str(rng.choice(DTYPES))
        self.ignore = self.draw_ignore(rng, main_gt)
        self.remap = self.draw_remap(rng) if takes_remap else None
        self.class_filter = self.draw_ids(rng) if takes_remap and rng.random() < 0.3 else None
        self.class_grouping = None
        if takes_remap and rng.random() < 0.3:
            self.class_grouping = [(f"g{k}", self.draw_ids(rng)) for k in range(int(rng.integers(1, 3)))]

        ids = sorted(int(i) for i in rng.choice(np.arange(-6, 60), size=int(rng.integers(1, 5)), replace=False))
        self.images = {}
        for i in ids:
            shape = self.draw_shape(rng)
            gdt = main_gt if self.png or rng.random() < 0.7 else str(rng.choice(DTYPES))
            ddt = "uint8" if self.png else str(rng.choice(DTYPES))
            g = self.draw_values(rng, shape, gdt, side="gt")
            d = self.draw_values(rng, shape, ddt, side="dt")
            self.images[i] = (self.draw_map(rng, g, gdt), self.draw_map(rng, d, ddt))
        # Predictions without ground truth are never counted.
        self.extra_dt = {}
        if not self.png and rng.random() < 0.2:
            self.extra_dt[100] = np.full((2, 2), 7, np.uint8)
        if self.parity == "corrected" and rng.random() < 0.5:
            self.make_clean(rng)
        # A value no class id can be (negative, or past u32) in one map of a
        # checked element type: refused naming the map, the value and where.
        self.invalid = None
        checked = [(i, side) for i in ids for side in (0, 1)
                   if self.images[i][side].dtype.startswith("int") or self.images[i][side].dtype == "uint64"]
        if checked and rng.random() < 0.08:
            i, side = checked[int(rng.integers(0, len(checked)))]
            m = self.images[i][side]
            if m.values.size:
                info = np.iinfo(m.dtype)
                v = int(rng.choice([x for x in (-1, -7, int(info.min), 2**32, 2**40, int(info.max))
                                    if info.min <= x <= min(info.max, 2**63 - 1) and not 0 <= x <= U32_MAX]))
                vals = m.values.copy()
                flat = vals.reshape(-1)
                flat[rng.choice(flat.size, size=min(flat.size, int(rng.integers(1, 4))), replace=False)] = v
                m.values = vals
                if m.layout == "broadcast":
                    m.layout = "C"
                r, c = np.argwhere(vals == v)[0]
                self.invalid = (i, "gt" if side == 0 else "dt", v, int(r), int(c))
        self.fold = {i: str(rng.choice(["a", "b", "none"])) for i in ids}
        self.rank_of = {i: int(rng.integers(0, self.ranks)) for i in ids}

    # The draws.

    def draw_ignore(self, rng, gt_dtype):
        kind = rng.choice(["none", "inside", "outside", "class"])
        top = dtype_max(gt_dtype)
        if kind == "none":
            return None
        if kind == "class":
            return int(rng.integers(0, self.n))
        if kind == "inside" or top == U32_MAX:
            return int(rng.choice([v for v in SPECIALS + [top, self.n] if v <= top]))
        return int(rng.choice([v for v in SPECIALS + [top + 1] if top < v <= U32_MAX]))

    def draw_remap(self, rng):
        kind = rng.choice(["none", "none", "empty", "mixed", "mixed", "mixed"])
        if kind == "none":
            return None
        if kind == "empty":
            return {}
        n = self.n
        out = {}
        for _ in range(int(rng.integers(1, 7))):
            key = int(rng.choice(list(range(min(n, 8))) + [n - 1, n, n + 1] + SPECIALS))
            entry = rng.choice(["into", "into", "past", "identity", "chain"])
            if entry == "into":
                out[key] = int(rng.integers(0, n))
            elif entry == "past":
                out[key] = int(rng.choice([n, n + 1, 255, 256, 65535, 65536, 70000, U32_MAX]))
            elif entry == "identity":
                out[key] = key
            else:
                # key -> other -> somewhere: each pixel is looked up once.
                other = int(rng.integers(0, n + 2))
                out[key] = other
                out.setdefault(other, int(rng.integers(0, n + 2)))
        return out

    def draw_ids(self, rng):
        pool = np.arange(0, self.n + 3)
        k = int(rng.integers(0, min(len(pool), 5) + 1))
        return [int(x) for x in rng.choice(pool, size=k, replace=False)]

    def draw_shape(self, rng):
        r = rng.random()
        if r < 0.015:
            return (520, 1024)  # past a batch of wide copies, pieces of 64 K pixels
        if r < 0.06:
            return (300, 300)  # past a 64 K-pixel piece
        if r < 0.2:
            return (int(rng.integers(40, 140)), int(rng.integers(40, 200)))  # past the byte tables' switch
        if r < 0.23 and not self.png:
            return (int(rng.integers(0, 2)) * int(rng.integers(0, 4)), int(rng.integers(0, 4)))
        return (int(rng.integers(1, 13)), int(rng.integers(1, 13)))

    def palette(self, dtype, side):
        n = self.n
        vals = list(range(min(n, 12))) + [n - 1, n, n + 1] + SPECIALS
        if self.ignore is not None:
            vals += [self.ignore] * 4
        if side == "dt" and self.remap:
            vals += list(self.remap) * 3
        top = 255 if self.png else dtype_max(dtype)
        return np.array(sorted({v for v in vals if 0 <= v <= top}), dtype=np.int64)

    def draw_values(self, rng, shape, dtype, side):
        h, w = shape
        pal = self.palette(dtype, side)
        top = 255 if self.png else dtype_max(dtype)
        classes = np.arange(0, min(self.n, top + 1))

        def pick(size):
            use_class = rng.random(size) < 0.7
            return np.where(use_class, rng.choice(classes, size=size), rng.choice(pal, size=size))

        if h * w > 0 and rng.random() < 0.5:
            # Runs of equal pairs: a coarse grid blown up.
            bh, bw = int(rng.integers(1, 9)), int(rng.integers(1, 9))
            coarse = pick((-(-h // bh), -(-w // bw)))
            return np.repeat(np.repeat(coarse, bh, axis=0), bw, axis=1)[:h, :w].astype(np.int64)
        return pick((h, w)).astype(np.int64)

    def draw_map(self, rng, values, dtype):
        if self.png:
            return Map(values, "uint8", "C", False)
        use_torch = rng.random() < 0.2
        layout = str(rng.choice(LAYOUTS))
        if use_torch and layout not in ("C", "F", "strided"):
            layout = "C"
        if layout == "broadcast" and values.shape[0] > 0:
            values = np.broadcast_to(values[:1], values.shape).copy()
        return Map(values, dtype, layout, use_torch)

    def make_clean(self, rng):
        """Predictions that the remap takes past the range under a counted
        pixel replaced by ones it keeps in range, where the width allows."""
        for i, (g, d) in self.images.items():
            top = dtype_max(d.dtype)
            safe = [v for v in list(range(min(self.n, 300))) + list(self.remap or {})
                    if v <= top and remapped(np.array([v]), self.remap)[0] < self.n]
            if not safe:
                continue
            bad = counted(g.values, self.n, self.ignore) & (remapped(d.values, self.remap) >= self.n)
            vals = d.values.copy()
            vals[bad] = rng.choice(safe, size=int(bad.sum()))
            if d.layout == "broadcast" and vals.shape[0] > 0:
                d.layout = "C"
            d.values = vals

    def describe(self):
        with np.printoptions(threshold=sys.maxsize, linewidth=200):
            lines = [f"case {self.index} (seed {self.rng_seed}): route={self.route} png={self.png} "
                     f"finalize_partial={self.finalize_partial} n_classes={self.n} parity={self.parity} "
                     f"threads={self.threads} ranks={self.ranks} ignore_label={self.ignore} "
                     f"label_remap={self.remap} class_filter={self.class_filter} "
                     f"class_grouping={self.class_grouping} folds={self.fold} rank_of={self.rank_of} "
                     f"extra_dt={list(self.extra_dt)} invalid={self.invalid}"]
            for i, (g, d) in self.images.items():
                lines.append(f"image {i}: gt {g.form()} dt {d.form()}")
                if g.values.size <= 400:
                    lines.append(f"  gt=\n{g.values}\n  dt=\n{d.values}")
                else:
                    lines.append("  (large maps: rebuilt from the seed with TOLMARK_CROSSING_CASE="
                                 f"{self.index} TOLMARK_CROSSING_SEED={SEED})")
            return "\n".join(lines)


# ---------------------------------------------------------------------------
# The reference.


def remapped(d, remap):
    if not remap:
        return d
    out = d.copy()
    for k, v in remap.items():
        out[d == k] = v
    return out


def counted(g, n, ignore):
    keep = g < n
    if ignore is not None:
        keep &= g != ignore
    return keep


class Expect:
    """What the rule gives for a set of images."""

    def __init__(self, case, ids):
        n = case.n
        self.cm = np.zeros(n * n, np.int64)
        self.skipped_pred = self.skipped_gt = 0
        self.refused = {}  # image id -> (pixels, first value)
        for i in ids:
            g_map, d_map = case.images[i]
            g, d = g_map.values.ravel(), remapped(d_map.values, case.remap).ravel()
            keep = counted(g, n, case.ignore)
            ok = keep & (d < n)
            self.cm += np.bincount(n * g[ok] + d[ok], minlength=n * n)
            out = keep & (d >= n)
            self.skipped_pred += int(out.sum())
            not_ignored = g != case.ignore if case.ignore is not None else np.ones(g.shape, bool)
            self.skipped_gt += int(((g >= n) & not_ignored).sum())
            if out.any():
                self.refused[i] = (int(out.sum()), int(d[out][0]))
        self.cm = self.cm.reshape(n, n)


def warning_text(pred, gt, n):
    if pred == 0 and gt == 0:
        return None
    def pixels(k):
        return f"{k} pixel" + ("" if k == 1 else "s")
    text = "semantic evaluation left out "
    if pred:
        text += f"{pixels(pred)} predicted at or above n_classes={n}"
    if pred and gt:
        text += " and "
    if gt:
        text += f"{pixels(gt)} whose ground truth is at or above n_classes={n} and not ignore_label"
    return text + ("; they count in no class (map predictions to class ids with label_remap; give a void "
                   "ground-truth value as ignore_label)")


def refusal_text(i, pixels, value, n):
    return (f"image_id={i}: {pixels} " + ("pixel is" if pixels == 1 else "pixels are") +
            f" predicted at or above n_classes={n} (the first as {value}); parity_mode=\"corrected\" counts every "
            f"prediction: map such values to class ids below {n} (label_remap on the array paths), or pass "
            "parity_mode=\"strict\" to leave these pixels out")


def headline(cm, members=None):
    """(miou, fwiou, pixel_accuracy, mean_accuracy) over every class, or over
    the distinct `members` below n_classes."""
    cm = cm.astype(np.float64)
    tp, gt, dt = np.diag(cm), cm.sum(axis=1), cm.sum(axis=0)
    union = gt + dt - tp
    sel = np.ones(len(tp), bool)
    if members is not None:
        sel = np.zeros(len(tp), bool)
        sel[[m for m in members if m < len(tp)]] = True
    with np.errstate(divide="ignore", invalid="ignore"):
        iou, acc = tp / union, tp / gt
    iu, ac = sel & (union > 0), sel & (gt > 0)
    total = gt[sel].sum()
    miou = float(iou[iu].mean()) if iu.any() else 0.0
    macc = float(acc[ac].mean()) if ac.any() else 0.0
    pix = float(tp[sel].sum() / total) if total > 0 else 0.0
    fw = float((gt[ac] / total * iou[ac]).sum()) if total > 0 else 0.0
    return miou, fw, pix, macc


def approx(x):
    return pytest.approx(x, rel=1e-12, abs=1e-15)


# ---------------------------------------------------------------------------
# The routes. Each returns the summary and the texts of the call's
# "left out" warnings; a refusal propagates as ValueError.


def gt_dict(case, ids, rng):
    return {i: case.images[i][0].build(rng) for i in ids}


def dt_dict(case, ids, rng):
    out = {i: case.images[i][1].build(rng) for i in ids}
    out.update(case.extra_dt)
    return out


def caught_texts(caught):
    return [str(w.message) for w in caught if "semantic evaluation left out" in str(w.message)]


def filter_kw(case):
    return dict(label_remap=case.remap, class_filter=case.class_filter, class_grouping=case.class_grouping)


def check_summary(case, s, expect):
    assert s.confusion_matrix.counts().tolist() == expect.cm.tolist()
    got = (s.miou, s.fwiou, s.pixel_accuracy, s.mean_accuracy)
    assert got == approx(headline(expect.cm, case.class_filter))
    if case.class_grouping:
        groups = s.per_group()
        for label, members in dict(case.class_grouping).items():
            g = groups[label]
            assert (g.miou, g.fwiou, g.pixel_accuracy, g.mean_accuracy) == approx(headline(expect.cm, members))
            assert list(g.member_class_ids) == sorted(m for m in members if m < case.n)


def invalid_text(case, prefix):
    i, side, v, r, c = case.invalid
    return f"{prefix} {side} label_maps[{i}] holds {v} at ({r}, {c}): a class id is from 0 to 4294967295"


def expect_one_call(case, ids, run):
    """A call over `ids` that refuses a map holding a value no class id can
    be, else its first refused image in ascending order, or counts by the
    rule and warns once."""
    if case.invalid is not None and case.invalid[0] in ids:
        with pytest.raises(ValueError) as raised:
            run()
        assert str(raised.value) == invalid_text(case, "semantic")
        return None, None
    expect = Expect(case, ids)
    refused = sorted(expect.refused) if case.parity == "corrected" else []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if refused:
            with pytest.raises(ValueError) as raised:
                run()
            first = refused[0]
            assert str(raised.value) == refusal_text(first, *expect.refused[first], case.n)
            return None, expect
        out = run()
    want = warning_text(expect.skipped_pred if case.parity == "strict" else 0, expect.skipped_gt, case.n)
    assert caught_texts(caught) == ([want] if want else [])
    return out, expect


def run_arrays(case, rng, tmp_path):
    ids = list(case.images)
    s, expect = expect_one_call(case, ids, lambda: core.evaluate_semantic_from_arrays(
        gt_dict(case, ids, rng), dt_dict(case, ids, rng), case.n, case.parity, ignore_label=case.ignore,
        num_threads=case.threads, **filter_kw(case)))
    if s is not None:
        check_summary(case, s, expect)


def run_pngs(case, rng, tmp_path):
    ids = list(case.images)
    paths = {"gt": {}, "dt": {}}
    for i in ids:
        for side, m in zip(("gt", "dt"), case.images[i]):
            p = tmp_path / f"c{case.index}_{side}_{i}.png"
            p.write_bytes(png_bytes(m.values.astype(np.uint8)))
            paths[side][i] = p if i % 2 else str(p)
    s, expect = expect_one_call(case, ids, lambda: core.evaluate_semantic_from_pngs(
        paths["gt"], paths["dt"], case.n, case.parity, ignore_label=case.ignore, num_threads=case.threads))
    if s is not None:
        check_summary(case, s, expect)


def run_partitioned(case, rng, tmp_path):
    ids = list(case.images)
    manifest = {"manifest_version": "1", "key_kind": "image_id",
                "rows": [{"key": i, "fold": case.fold[i]} for i in ids if case.fold[i] != "none"]}
    rep, expect = expect_one_call(case, ids, lambda: core.evaluate_semantic_partitioned(
        gt_dict(case, ids, rng), dt_dict(case, ids, rng), case.n, case.parity, manifest,
        ignore_label=case.ignore, num_threads=case.threads, **filter_kw(case)))
    if rep is None:
        return
    check_summary(case, rep.overall, expect)
    table = pa.record_batch(rep.slices_capsule())
    seen = 0
    for row in table.to_pylist():
        assert row["axis"] == "fold", row
        value = row["value"]
        members = [i for i in ids if case.fold[i] == ("none" if value == "__unassigned__" else value)]
        assert row["n_images"] == len(members), row
        got = (row["miou"], row["fwiou"], row["pixel_accuracy"], row["mean_accuracy"])
        if not members:
            assert got == (0.0,) * 4
            continue
        seen += 1
        assert got == approx(headline(Expect(case, members).cm, case.class_filter)), row
    # A manifest without rows has no axis, so no slice either.
    folds = {case.fold[i] for i in ids}
    assert seen == (len(folds) if folds != {"none"} else 0)


def run_partials(case, rng, tmp_path):
    blobs, texts = [], []
    expects = []
    for r in range(case.ranks):
        ids = [i for i in case.images if case.rank_of[i] == r]
        blob, expect = expect_one_call(case, ids, lambda: core.evaluate_semantic_to_partial(
            gt_dict(case, ids, rng), dt_dict(case, ids, rng), case.n, case.parity, r,
            ignore_label=case.ignore, num_threads=case.threads))
        if blob is None:
            return
        blobs.append(blob)
        expects.append(expect)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s = core.merge_semantic_partials(case.n, blobs, case.parity, ignore_label=case.ignore,
                                         num_threads=case.threads)
    # The blobs hold counts only: each rank's call reported its pixels.
    assert caught_texts(caught) == []
    check_summary(case, s, Expect(case, list(case.images)))


def run_background(case, rng, tmp_path):
    ids = list(case.images)
    if case.invalid is not None:
        # Refused by its own submit (read before anything is sent, so before
        # an earlier image's refusal), the images before it accepted.
        ev = core.BackgroundSemanticEvaluator(case.n, case.parity, ignore_label=case.ignore,
                                              num_threads=case.threads)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for i in ids[:ids.index(case.invalid[0])]:
                try:
                    submit(case, ev, i, rng)
                except ValueError:
                    pass
            with pytest.raises(ValueError) as raised:
                submit(case, ev, case.invalid[0], rng)
        assert str(raised.value) == invalid_text(case, "BackgroundSemanticEvaluator")
        return
    expect = Expect(case, ids)
    refused = set(expect.refused) if case.parity == "corrected" else set()

    def finalize(ev):
        if not case.finalize_partial:
            return ev.finalize()
        blob = ev.finalize_to_partial()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out = core.merge_semantic_partials(case.n, [blob], case.parity, ignore_label=case.ignore)
        assert caught_texts(caught) == []
        return out

    ev = core.BackgroundSemanticEvaluator(case.n, case.parity, ignore_label=case.ignore, num_threads=case.threads)
    if not refused:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for i in ids:
                submit(case, ev, i, rng)
            s = finalize(ev)
        want = warning_text(expect.skipped_pred if case.parity == "strict" else 0, expect.skipped_gt, case.n)
        assert caught_texts(caught) == ([want] if want else [])
        check_summary(case, s, expect)
        return
    # A refused image is raised by a later call (a submit raising it queues
    # nothing of its own) and left out; the evaluator goes on with the others.
    raised, accepted = [], []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i in ids:
            try:
                submit(case, ev, i, rng)
                accepted.append(i)
            except ValueError as e:
                raised.append(str(e))
        for _ in range(len(ids) + 1):
            try:
                rest = finalize(ev)
                break
            except ValueError as e:
                raised.append(str(e))
    assert raised
    for text in raised:
        named = re.match(r"image_id=(-?\d+): ", text)
        assert named and int(named[1]) in refused and int(named[1]) in accepted, text
        assert text == refusal_text(int(named[1]), *expect.refused[int(named[1])], case.n)
    kept = [i for i in accepted if i not in refused]
    assert rest.confusion_matrix.counts().tolist() == Expect(case, kept).cm.tolist()


def submit(case, ev, i, rng):
    g, d = case.images[i]
    if case.png:
        ev.submit_png(i, png_bytes(g.values.astype(np.uint8)), png_bytes(d.values.astype(np.uint8)))
    else:
        ev.submit(i, g.build(rng), d.build(rng))


RUNNERS = {"arrays": run_arrays, "pngs": run_pngs, "partitioned": run_partitioned, "partials": run_partials,
           "background": run_background}


def run_case(index, tmp_path):
    case = Case(index)
    rng = np.random.default_rng([SEED, index, 1])
    try:
        RUNNERS[case.route](case, rng, tmp_path)
    except BaseException as e:
        raise AssertionError(f"{type(e).__name__}: {e}\n{case.describe()}") from e


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_drawn_crossings_count_by_the_rule(chunk, tmp_path):
    if ONE_CASE is not None:
        if chunk == 0:
            run_case(int(ONE_CASE), tmp_path)
        return
    for index in range(chunk, CASES, CHUNKS):
        run_case(index, tmp_path)


def test_the_draws_cover_the_crossings():
    """The seeded draws reach every route, width, layout, ignore kind and
    class-count band, so that a change of the draws cannot quietly narrow
    what the test crosses."""
    seen = set()
    for index in range(CASES):
        c = Case(index)
        seen.add(("route", c.route, c.png))
        seen.add(("threads", c.threads))
        seen.add(("parity", c.parity))
        seen.add(("band", min(c.n, 257) if c.n >= 254 else "small"))
        seen.add(("remap", "none" if c.remap is None else "empty" if not c.remap else
                  "past" if max(c.remap.values()) >= c.n else "into"))
        if c.route == "partials":
            seen.add(("ranks", c.ranks))
        for g, d in c.images.values():
            for m in (g, d):
                seen.add(("dtype", m.dtype, m.torch))
                seen.add(("layout", m.layout))
                if m.values.size > 65536:
                    seen.add(("large",))
        seen.add(("filter", c.class_filter is not None))
        seen.add(("grouping", c.class_grouping is not None))
        if c.invalid is not None:
            seen.add(("invalid", c.route))
    wanted = ({("route", r, p) for r in ("arrays", "partitioned", "partials") for p in (False,)} |
              {("route", "pngs", True), ("route", "background", True), ("route", "background", False)} |
              {("threads", 1), ("threads", 4), ("parity", "strict"), ("parity", "corrected")} |
              {("band", b) for b in ("small", 254, 255, 256, 257)} |
              {("remap", k) for k in ("none", "empty", "past", "into")} |
              {("ranks", r) for r in (1, 2, 3, 4)} |
              {("dtype", d, t) for d in DTYPES for t in (False, True)} |
              {("layout", lay) for lay in LAYOUTS} | {("large",)} |
              {("filter", True), ("grouping", True)} |
              {("invalid", r) for r in ("arrays", "partitioned", "partials", "background")})
    assert wanted <= seen, sorted(wanted - seen, key=str)


def test_the_issue_cases():
    """An int64 map with the void label 255: the remap is applied (it was
    dropped where the ignore label kept the wide ground truth from being
    narrowed), and under "corrected" what the remap takes out of range is
    refused and what it brings into range is counted."""
    gt = {0: np.zeros((1, 4), np.int64)}
    dt = {0: np.array([[0, 1, 2, 2]], np.int64)}
    for ignore in (None, 255):
        s = core.evaluate_semantic_from_arrays(gt, dt, 4, "strict", ignore_label=ignore, label_remap={2: 3})
        assert s.confusion_matrix.counts()[0].tolist() == [1, 1, 0, 2]
    with pytest.raises(ValueError, match=r"^image_id=0: 2 pixels are predicted at or above n_classes=4 "
                                         r"\(the first as 9\)"):
        core.evaluate_semantic_from_arrays(gt, dt, 4, "corrected", ignore_label=255, label_remap={2: 9})
    g = {0: np.zeros((2, 3), np.int64)}
    d = {0: np.full((2, 3), 19, np.int64)}
    for dtype in (np.uint8, np.int64):
        s = core.evaluate_semantic_from_arrays({0: g[0].astype(dtype)}, {0: d[0].astype(dtype)}, 19, "corrected",
                                               ignore_label=255, label_remap={19: 0})
        assert s.per_class()[0].iou == 1.0
        assert s.confusion_matrix.get(0, 0) == 6

"""evaluate_semantic_from_pngs against the NumPy reference, its errors, and
maps made from the panoptic sample data."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tolmark import _core
from semantic_sets import png_bytes, random_maps, reference_counts, reference_metrics


def write_maps(tmp_path, maps, tag):
    paths = {}
    for i, m in maps.items():
        p = tmp_path / f"{tag}_{i}.png"
        p.write_bytes(png_bytes(m))
        paths[i] = str(p)
    return paths


@pytest.mark.parametrize("threads", [None, 1, 2, 8])
@pytest.mark.parametrize("ignore", [None, 255, 2])
def test_pngs_equal_bincount_and_arrays(tmp_path, threads, ignore):
    rng = np.random.default_rng(11)
    gt, dt = random_maps(rng, range(-2, 25), 8, shape=(19, 23), extra=3)
    for g in gt.values():
        g[0, :5] = 255
    gp, dp = write_maps(tmp_path, gt, "gt"), write_maps(tmp_path, dt, "dt")
    dp[99] = "/nonexistent/never-read.png"
    s = _core.evaluate_semantic_from_pngs(gp, {k: pathlib.Path(v) for k, v in dp.items()}, 8, "strict",
                                          ignore_label=ignore, num_threads=threads)
    cm = reference_counts([(gt[i], dt[i]) for i in sorted(gt)], 8, ignore=ignore)
    np.testing.assert_array_equal(s.confusion_matrix.counts(), cm.astype(np.uint64))
    assert s.miou == pytest.approx(reference_metrics(cm)[0], rel=1e-12)
    a = _core.evaluate_semantic_from_arrays(gt, dt, 8, "strict", ignore_label=ignore)
    assert (a.miou, a.fwiou, a.pixel_accuracy, a.mean_accuracy) == (s.miou, s.fwiou, s.pixel_accuracy,
                                                                     s.mean_accuracy)


def test_two_paths_for_one_image_id_are_refused(tmp_path):
    class Seven:
        def __index__(self):
            return 7

    p = tmp_path / "a.png"
    p.write_bytes(png_bytes(np.zeros((2, 2), np.uint8)))
    with pytest.raises(ValueError, match=r"^semantic gt: duplicate image_id=7$"):
        _core.evaluate_semantic_from_pngs({7: str(p), Seven(): str(p)}, {7: str(p)}, 3, "strict")
    with pytest.raises(ValueError, match=r"^semantic dt: duplicate image_id=7$"):
        _core.evaluate_semantic_from_pngs({7: str(p)}, {Seven(): str(p), 7: str(p)}, 3, "strict")


def palette_png():
    return png_bytes(np.zeros((2, 2), np.uint8), color_type=3, palette=[0, 0, 0] * 4)


@pytest.mark.parametrize(
    "gt_bytes, dt_bytes, message",
    [
        pytest.param(png_bytes(np.zeros((2, 2), np.uint16), bit_depth=16), None,
                     "image_id=4: unsupported PNG format Grayscale/Sixteen; evaluate_from_pngs requires 8-bit "
                     "grayscale label maps", id="gray16"),
        pytest.param(png_bytes(np.zeros((2, 2, 3), np.uint8), color_type=2), None,
                     "image_id=4: unsupported PNG format Rgb/Eight", id="rgb"),
        pytest.param(palette_png(), None, "image_id=4: unsupported PNG format Indexed/Eight", id="palette"),
        pytest.param(png_bytes(np.zeros((2, 2, 2), np.uint8), color_type=4), None,
                     "image_id=4: unsupported PNG format GrayscaleAlpha/Eight", id="gray-alpha"),
        pytest.param(b"not a png", None, "PNG decode failed for image_id=4: ", id="garbage"),
        pytest.param(png_bytes(np.zeros((1, 1), np.uint8)), png_bytes(np.zeros((1, 2), np.uint8)),
                     "semantic shape mismatch on image_id=4: gt=(1, 1), dt=(1, 2)", id="shape"),
    ],
)
def test_png_errors(tmp_path, gt_bytes, dt_bytes, message):
    g, d = tmp_path / "g.png", tmp_path / "d.png"
    g.write_bytes(gt_bytes)
    d.write_bytes(dt_bytes if dt_bytes is not None else png_bytes(np.zeros((2, 2), np.uint8)))
    for threads in (None, 2):
        with pytest.raises(ValueError) as e:
            _core.evaluate_semantic_from_pngs({4: str(g)}, {4: str(d)}, 3, "strict", num_threads=threads)
        assert str(e.value).startswith(message)


def test_png_path_errors(tmp_path):
    g = tmp_path / "g.png"
    g.write_bytes(b"garbage")
    missing = str(tmp_path / "missing.png")
    # Both files are read before either is decoded.
    with pytest.raises(ValueError, match=r"^I/O error reading .*missing\.png: "):
        _core.evaluate_semantic_from_pngs({1: str(g)}, {1: missing}, 3, "strict")
    with pytest.raises(ValueError, match=r"^missing prediction for image_id=1$"):
        _core.evaluate_semantic_from_pngs({1: missing}, {}, 3, "strict")
    with pytest.raises(ValueError, match=r"^semantic dataset is empty: no images to evaluate$"):
        _core.evaluate_semantic_from_pngs({}, {1: str(g)}, 3, "strict")
    with pytest.raises(ValueError, match=r"^semantic dt: values must be str or os.PathLike: TypeError: "):
        _core.evaluate_semantic_from_pngs({1: str(g)}, {1: b"/tmp/x.png"}, 3, "strict")
    with pytest.raises(ValueError, match=r"^semantic gt: image_id keys must be int: TypeError: "):
        _core.evaluate_semantic_from_pngs({"1": str(g)}, {}, 3, "strict")
    with pytest.raises(ValueError, match=r"^evaluate_semantic_from_pngs requires n_classes >= 1$"):
        _core.evaluate_semantic_from_pngs({}, {}, 0, "bad")
    with pytest.raises(ValueError, match=r"^invalid parity_mode"):
        _core.evaluate_semantic_from_pngs({}, {}, 3, "bad")


def run_limited(code, limit_bytes):
    """Runs `code` in a fresh interpreter under an address-space limit and
    returns its last printed line."""
    body = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({limit_bytes}, {limit_bytes}))\n"
    r = subprocess.run([sys.executable, "-P", "-c", body + textwrap.dedent(code)], capture_output=True, text=True,
                       timeout=120)
    if r.returncode < 0:
        return f"signal {-r.returncode}"
    return (r.stdout.strip().splitlines() or [r.stderr.strip()])[-1]


LABEL_FILE_LIMIT = (1 << 28) + (1 << 25)


@pytest.mark.parametrize("side", ["gt", "dt"])
@pytest.mark.parametrize("kind", ["dev-zero", "fifo", "sparse-3GB", "one-past-the-limit"])
def test_hostile_paths_are_refused_before_reading(tmp_path, kind, side):
    """A device or FIFO would read without end and a file past the limit be
    held whole: each is refused from its metadata, under an address-space
    limit that reading it would break."""
    good = tmp_path / "good.png"
    good.write_bytes(png_bytes(np.zeros((2, 3), np.uint8)))
    if kind == "dev-zero":
        bad, why = "/dev/zero", "not a regular file"
    elif kind == "fifo":
        bad, why = str(tmp_path / "fifo"), "not a regular file"
        os.mkfifo(bad)
    else:
        size = 3 << 30 if kind == "sparse-3GB" else LABEL_FILE_LIMIT + 1
        bad = str(tmp_path / "big.png")
        with open(bad, "wb") as f:
            f.truncate(size)
        why = f"file of {size} bytes exceeds the limit of {LABEL_FILE_LIMIT} bytes for a label PNG"
    gt, dt = (bad, str(good)) if side == "gt" else (str(good), bad)
    out = run_limited(f"""
        from tolmark import _core
        try:
            _core.evaluate_semantic_from_pngs({{1: {gt!r}}}, {{1: {dt!r}}}, 3, "strict", num_threads=2)
            print("no error")
        except BaseException as e:
            print(type(e).__name__, e)
        """, limit_bytes=(2 << 30) if kind != "one-past-the-limit" else (1 << 30))
    assert out == f"ValueError I/O error reading {bad}: {why}", out


def test_a_file_at_the_limit_is_read(tmp_path):
    big = tmp_path / "big.png"
    with open(big, "wb") as f:
        f.truncate(LABEL_FILE_LIMIT)
    good = tmp_path / "good.png"
    good.write_bytes(png_bytes(np.zeros((2, 3), np.uint8)))
    with pytest.raises(ValueError, match=r"^PNG decode failed for image_id=1: Not a PNG file"):
        _core.evaluate_semantic_from_pngs({1: str(big)}, {1: str(good)}, 3, "strict")


def test_panoptic_samples_as_semantic_maps(shared_data, tmp_path):
    """Class maps made from the panoptic sample PNGs (category of each
    segment, 255 for void), evaluated against a shifted copy."""
    cv2 = pytest.importorskip("cv2")
    root = shared_data / "panoptic-examples"
    if not root.is_dir():
        pytest.skip("panoptic examples absent")
    doc = json.loads((root / "panoptic_examples.json").read_text())
    cats = sorted(c["id"] for c in json.loads((root / "panoptic_coco_categories.json").read_text()))
    index = {c: k for k, c in enumerate(cats)}
    gt, dt, gp, dp = {}, {}, {}, {}
    for ann in doc["annotations"]:
        bgr = cv2.imread(str(root / "panoptic_examples" / ann["file_name"]), cv2.IMREAD_COLOR)
        if bgr is None:
            pytest.skip("panoptic PNG unreadable")
        rgb = bgr[..., ::-1].astype(np.uint32)
        ids = rgb[..., 0] + 256 * rgb[..., 1] + 65536 * rgb[..., 2]
        cls = np.full(ids.shape, 255, np.uint8)
        for seg in ann["segments_info"]:
            cls[ids == seg["id"]] = index[seg["category_id"]]
        pred = np.roll(cls, 3, axis=1)
        i = int(ann["image_id"]) if str(ann["image_id"]).isdigit() else len(gt)
        gt[i], dt[i] = cls, pred
        for tag, m, paths in (("gt", cls, gp), ("dt", pred, dp)):
            p = tmp_path / f"{tag}_{i}.png"
            p.write_bytes(png_bytes(m))
            paths[i] = str(p)
    n = len(cats)
    # The roll moves void (255) under classes: left out under the strict
    # parity, with one warning.
    with pytest.warns(UserWarning, match="^semantic evaluation left out [0-9]+ pixels predicted"):
        s = _core.evaluate_semantic_from_pngs(gp, dp, n, "strict", ignore_label=255, num_threads=2)
    cm = reference_counts([(gt[i], dt[i]) for i in sorted(gt)], n, ignore=255)
    np.testing.assert_array_equal(s.confusion_matrix.counts(), cm.astype(np.uint64))
    assert s.pixel_accuracy == pytest.approx(reference_metrics(cm)[2], rel=1e-12)


def test_pool_failure_mapping(tmp_path):
    """A pool that cannot be built (more workers than the pool facility
    allows): the PNG path raises it as the internal partial kind, the array
    paths as ValueError; nothing is evaluated."""
    p = tmp_path / "a.png"
    p.write_bytes(png_bytes(np.zeros((2, 2), np.uint8)))
    with pytest.raises(_core.PartialFormatMismatch) as e:
        _core.evaluate_semantic_from_pngs({1: str(p)}, {1: str(p)}, 3, "strict", num_threads=70000)
    assert e.value.kind == "internal"
    # No blob is involved: the builder's words alone.
    assert str(e.value) == "failed to build work-stealing pool of 70000 threads: a pool holds at most 1000 threads"
    m = {1: np.zeros((2, 2), np.uint8)}
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "f": "x"}]}
    for call in (lambda: _core.evaluate_semantic_from_arrays(m, m, 3, "strict", num_threads=70000),
                 lambda: _core.evaluate_semantic_to_partial(m, m, 3, "strict", 0, num_threads=70000),
                 lambda: _core.evaluate_semantic_partitioned(m, m, 3, "strict", manifest, num_threads=70000)):
        with pytest.raises(ValueError) as e:
            call()
        assert type(e.value) is ValueError and "70000" in str(e.value)
    # The merge resolves the count and builds no pool.
    blob = _core.evaluate_semantic_to_partial(m, m, 3, "strict", 0)
    assert _core.merge_semantic_partials(3, [blob], "strict", num_threads=70000).miou == 1.0

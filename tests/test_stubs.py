"""The shipped type stubs agree with the built module (stubtest), type-check
on their own, accept every form the README and the stubs show, and report
each wrong call in user code."""
import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")


def run_mypy(args, cwd):
    # From a folder outside the checkout, so the installed package (its .pyi
    # and py.typed) is what mypy and stubtest read.
    return subprocess.run([sys.executable, "-P", "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=600)


def test_stubtest_finds_no_difference(tmp_path):
    run = run_mypy(["mypy.stubtest", "tolmark._core"], tmp_path)
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-2000:]


def test_stubs_type_check_user_code(tmp_path):
    (tmp_path / "user.py").write_text(textwrap.dedent("""
        import numpy as np
        import tolmark._core as core

        gt = b"{}"
        s: core.Summary = core.evaluate_bbox_summary(gt, np.zeros((0, 7)), "strict", [1, 10, 100], True)
        ap: float = s.stats[0]
        loc: float = core.error_decomposition_bbox(gt, gt, "strict", 0.5, 0.1, 100, True)["delta"]["loc"]
        pq: float = core.evaluate_panoptic(
            core.PanopticDataset.from_arrays({}, b"{}", b"[]"), core.PanopticPredictions.from_arrays({}, b"{}"),
            "corrected").pq
        core.evaluate_bbox_summary(gt, gt, "Strict", [1], True)
        """))
    run = run_mypy(["mypy", "--strict", "user.py"], tmp_path)
    # Exactly the one wrong call is reported.
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "user.py:12" in errors[0] and "Literal['strict', 'corrected']" in errors[0], run.stdout


README = __import__("pathlib").Path(__file__).resolve().parent.parent / "README.md"

# Forms a user writes that run (each checked at run time by the tests of its
# route): mypy --strict must accept every line.
GOOD_FORMS = """
import numpy as np
import tolmark._core as core

gt = open("instances.json", "rb").read()
dt = open("bbox_results.json", "rb").read()
ds = core.CocoDataset.from_json(gt)
ladder = np.array([1, 10, 100])
s1: core.Summary = core.evaluate_bbox_summary(gt, dt, "strict", ladder, True)
s2 = core.evaluate_bbox_summary_with_dataset(ds, dt, "corrected", (1, 10, 100), True, num_threads=4)
grid = core.evaluate_bbox_grid_with_dataset(ds, dt, "strict", 100, True)
s3 = grid.accumulate(ladder).summarize(ladder)
columns: list[core._DetectionColumns] = [{"image_id": 1, "boxes": np.zeros((1, 4)), "scores": np.ones(1),
                                          "labels": np.ones(1, np.int64),
                                          "rles": [{"size": [4, 4], "counts": "04L4"}]}]
s4 = core.evaluate_segm_summary(gt, columns, "strict", [1, 10, 100], True)
ev = core.BackgroundEvaluator(ds, iou_type="segm", parity_mode="strict", max_dets=ladder)
ev.submit(columns)
s5: core.Summary = ev.finalize()
blob: bytes = core.evaluate_instance_to_partial(gt, dt, "bbox", 0, parity_mode="strict", max_dets=ladder)
s6 = core.merge_instance_partials(gt, [blob], "bbox", parity_mode="strict", max_dets=ladder)
pq = core.evaluate_panoptic(core.PanopticDataset.from_arrays({}, b"{}", b"[]"),
                            core.PanopticPredictions.from_arrays({}, b"{}"), "strict", False)
things: float | None = pq.pq_things
n_stuff: int | None = pq.n_stuff
total: float = pq.pq + (pq.pq_things or 0.0)
mode: core.ParityMode = "strict"
s7 = core.evaluate_bbox_summary(gt, np.zeros((0, 7)), mode, [1, 10, 100], True)
s8 = core.evaluate_bbox_summary(gt, bytearray(dt), mode, [1, 10, 100], True)
s9 = core.evaluate_bbox_summary(gt, memoryview(dt), mode, [1, 10, 100], True)
s10 = core.evaluate_bbox_summary(gt, [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1], "score": 0.5}], mode,
                                 [1, 10, 100], True)
s11 = core.evaluate_bbox_summary(gt, {"image_id": 1, "boxes": np.zeros((0, 4)), "scores": np.zeros(0),
                                      "labels": np.zeros(0, np.int64)}, mode, [1, 10, 100], True)
maps = {1: np.zeros((2, 2), np.uint32)}
sem = core.evaluate_semantic_from_arrays(maps, {1: np.zeros((2, 2), np.int64)}, 2, mode)
"""

# One wrong call a line, each marked; mypy --strict must report exactly these.
WRONG_CALLS = """
import numpy as np
import tolmark._core as core

gt = b"{}"
core.evaluate_bbox_summary(gt, gt, "Strict", [1, 10, 100], True)  # wrong: parity_mode
core.evaluate_bbox_summary(gt, gt, "strict", 100, True)  # wrong: a cap where a ladder is meant
core.evaluate_bbox_summary("instances.json", gt, "strict", [1, 10, 100], True)  # wrong: a path, not bytes
core.evaluate_bbox_grid(gt, gt, "strict", [1, 10, 100], True)  # wrong: a ladder where one cap is meant
core.BackgroundEvaluator(gt, iou_type="mask")  # wrong: iou_type
pq = core.evaluate_panoptic(core.PanopticDataset.from_arrays({}, b"{}", b"[]"),
                            core.PanopticPredictions.from_arrays({}, b"{}"), "strict")
x: float = pq.pq_things  # wrong: None without the split
core.evaluate_semantic_from_arrays({}, {}, 4, "strict", ignore_label="255")  # wrong: ignore_label
core.evaluate_bbox_summary(gt, "bbox_results.json", "strict", [1, 10, 100], True)  # wrong: a path as detections
core.evaluate_bbox_summary(gt, 0.5, "strict", [1, 10, 100], True)  # wrong: a float as detections
core.evaluate_bbox_summary(gt, 7, "strict", [1, 10, 100], True)  # wrong: a bare number as detections
core.evaluate_bbox_summary(gt, [[1, 0, 0, 1, 1, 0.5, 1]], "strict", [1, 10, 100], True)  # wrong: rows, not an array
core.evaluate_semantic_from_arrays({1: [[0, 1]]}, {}, 2, "strict")  # wrong: a list as a label map
wrong_mode: core.ParityMode = "Strict"  # wrong: not a parity mode
"""


def mypy_errors(run):
    return [line for line in run.stdout.splitlines() if ": error:" in line]


def test_stubs_accept_every_shown_form(tmp_path):
    (tmp_path / "good.py").write_text(GOOD_FORMS)
    run = run_mypy(["mypy", "--strict", "good.py"], tmp_path)
    assert run.returncode == 0 and not mypy_errors(run), run.stdout


def test_readme_blocks_type_check(tmp_path):
    blocks = re.findall(r"^```python\n(.*?)^```$", README.read_text(), flags=re.S | re.M)
    (tmp_path / "readme_blocks.py").write_text("\n".join(blocks))
    # What matters is every call into the module: OpenCV's own stubs (imread
    # may return None) and pandas are not followed.
    (tmp_path / "mypy.ini").write_text("[mypy]\ncheck_untyped_defs = True\nignore_missing_imports = True\n"
                                       "[mypy-cv2.*,pandas.*,pyarrow.*]\nfollow_imports = skip\n"
                                       "follow_imports_for_stubs = True\n")
    run = run_mypy(["mypy", "readme_blocks.py"], tmp_path)
    assert not mypy_errors(run), run.stdout


def test_stubs_report_each_wrong_call(tmp_path):
    (tmp_path / "wrong.py").write_text(WRONG_CALLS)
    marked = {i + 1 for i, line in enumerate(WRONG_CALLS.splitlines()) if "# wrong" in line}
    run = run_mypy(["mypy", "--strict", "wrong.py"], tmp_path)
    reported = {int(m.group(1)) for line in mypy_errors(run) if (m := re.match(r"wrong\.py:(\d+):", line))}
    assert reported == marked, run.stdout

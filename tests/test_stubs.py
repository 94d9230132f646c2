"""The shipped type stubs agree with the built module (stubtest), type-check
on their own, and catch a wrong argument in user code."""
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

"""The bundled sample of the demo: its summaries equal pycocotools' in strict
parity, and the generator reproduces the committed files."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

import tolmark._core as core
from eval_sets import run_pycocotools

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "sample"


@pytest.mark.parametrize("kind, gt_name, ladder", [pytest.param("bbox", "instances.json", [1, 10, 100], id="bbox-instances-json-1-10-100"),
                                                   pytest.param(
                                                       "segm", "instances.json", [1, 10, 100],
                                                       id="segm-instances-json-1-10-100",
                                                   ),
                                                   pytest.param("keypoints", "person_keypoints.json", [20], id="keypoints-person-keypoints-json-20")])
def test_sample_matches_pycocotools(kind, gt_name, ladder):
    gt_b = (SAMPLE / gt_name).read_bytes()
    dt_b = (SAMPLE / f"{kind}_results.json").read_bytes()
    ev, lines = run_pycocotools(json.loads(gt_b), json.loads(dt_b), kind, ladder)
    fn = {"bbox": core.evaluate_bbox_summary, "segm": core.evaluate_segm_summary}.get(kind)
    if fn is None:
        s = core.evaluate_keypoints_summary(gt_b, dt_b, "strict", ladder, True, {})
    else:
        s = fn(gt_b, dt_b, "strict", ladder, True)
    assert s.stats == list(ev.stats)
    assert s.pretty_lines() == lines
    assert s.stats[0] > 0.0


def test_generator_is_deterministic(tmp_path):
    script = (ROOT / "examples" / "make_sample.py").read_text()
    copy = tmp_path / "make_sample.py"
    copy.write_text(script)
    subprocess.run([sys.executable, str(copy)], check=True, capture_output=True)
    files = sorted(f.relative_to(SAMPLE) for f in SAMPLE.rglob("*") if f.is_file())
    assert files == sorted(f.relative_to(tmp_path / "sample") for f in (tmp_path / "sample").rglob("*") if f.is_file())
    for f in files:
        assert (tmp_path / "sample" / f).read_bytes() == (SAMPLE / f).read_bytes(), f

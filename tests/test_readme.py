"""The README's Python blocks run as written, in order, in one fresh
interpreter started at the checkout's root, so the guide cannot drift from
the module; the distributed recipe it points to runs as a script."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(), flags=re.S | re.M)


def test_readme_fits_its_budget():
    assert len(README.read_text()) <= 20_000


def test_readme_python_blocks_run_in_order(tmp_path):
    blocks = python_blocks()
    assert len(blocks) >= 8, "one quick start per workflow"
    script = tmp_path / "readme_blocks.py"
    script.write_text("\n".join(f"# block {i}\n{b}" for i, b in enumerate(blocks)))
    # -P: the installed module, not the checkout's source folder.
    run = subprocess.run([sys.executable, "-P", str(script)], cwd=ROOT, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]


def test_distributed_example_runs():
    pytest.importorskip("torch.distributed")
    run = subprocess.run([sys.executable, "-P", str(ROOT / "examples" / "distributed.py")], cwd=ROOT,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]
    assert "equal to the one-shot summary" in run.stdout

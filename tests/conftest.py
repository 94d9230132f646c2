import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HOOKS_DIR = ROOT / "build" / "cpp" / "testhooks"

def _shared_data_dir():
    # The sample data sits beside the checkout; worktrees and CI clones may
    # live elsewhere, so the machine's copy and an override are looked at too.
    candidates = [os.environ.get("TOLMARK_SHARED_DATA"), ROOT / ".." / "shared" / "data", "/work/shared/data"]
    for c in candidates:
        if c and Path(c).is_dir():
            return Path(c).resolve()
    return None


SHARED_DATA = _shared_data_dir()

if HOOKS_DIR.is_dir():
    sys.path.insert(0, str(HOOKS_DIR))


@pytest.fixture(scope="session")
def hooks():
    """The test-only extension exposing internals (built by `make cpp-test`)."""
    if not any(HOOKS_DIR.glob("_testhooks*.so")):
        pytest.skip("_testhooks not built")
    # Built but not importable is a fault, not a reason to skip its tests.
    import _testhooks
    # Raise the module's own exception classes from the first hook on: a hook
    # raising before adoption would make a second, unrelated class.
    import tolmark._core
    _testhooks.frame_adopt(tolmark._core)
    return _testhooks


@pytest.fixture(scope="session")
def shared_data():
    """Path of ../shared/data, or skip when the folder is absent."""
    if SHARED_DATA is None:
        pytest.skip("shared sample data not present")
    return SHARED_DATA


@pytest.fixture
def one_cpu():
    """This thread, and the threads it starts meanwhile, on one CPU. With
    the background workers at the lowest priority (worker_nice=19), the
    submitting thread then outruns them whatever the machine: what it
    submits back to back is queued before the worker gets to it."""
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("needs sched_setaffinity")
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(allowed)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, allowed)

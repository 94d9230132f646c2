import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HOOKS_DIR = ROOT / "build" / "cpp" / "testhooks"
SHARED_DATA = (ROOT / ".." / "shared" / "data").resolve()

if HOOKS_DIR.is_dir():
    sys.path.insert(0, str(HOOKS_DIR))


@pytest.fixture(scope="session")
def hooks():
    """The test-only extension exposing internals (built by `make cpp-test`)."""
    try:
        import _testhooks
    except ImportError:
        pytest.skip("_testhooks not built")
    return _testhooks


@pytest.fixture(scope="session")
def shared_data():
    """Path of ../shared/data, or skip when the folder is absent."""
    if not SHARED_DATA.is_dir():
        pytest.skip("shared sample data not present")
    return SHARED_DATA

import contextlib
import fcntl
import hashlib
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


# `make py-test` runs the suite as several pytest processes at once
# (scripts/pytest-parallel). Each collects every test and runs the files it
# claims: a claim is a file created exclusively in TOLMARK_TEST_CLAIMS, so each
# test file runs in exactly one process, and a process takes the next
# unclaimed file as it finishes one, which keeps them busy alike whatever the
# files' lengths. The next file is claimed before the current one's last test
# runs, so module and session fixtures are torn down as in a single run.
def _claim(folder, path):
    name = hashlib.sha256(str(path).encode()).hexdigest()
    try:
        fd = os.open(os.path.join(folder, name), os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except FileExistsError:
        return False
    with os.fdopen(fd, "w") as f:
        f.write(f"{path}\n")
    return True


@contextlib.contextmanager
def _flocked(path, mode):
    with open(path, "a") as f:
        fcntl.flock(f, mode)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    """Under several processes, a test that takes one_cpu runs while no other
    test runs in any of them, as in a single run: the submitting thread
    must outrun a worker on its CPU, which another process's work on that
    CPU would not let it do. Every test holds the machine shared, a one_cpu
    test holds it alone; the turnstile lets a waiting one_cpu test in before
    the tests that come after it."""
    folder = os.environ.get("TOLMARK_TEST_CLAIMS")
    if not folder:
        yield
        return
    turnstile, machine = os.path.join(folder, ".turnstile"), os.path.join(folder, ".machine")
    if "one_cpu" in item.fixturenames:
        with _flocked(turnstile, fcntl.LOCK_EX), _flocked(machine, fcntl.LOCK_EX):
            yield
    else:
        with _flocked(turnstile, fcntl.LOCK_EX):
            held = _flocked(machine, fcntl.LOCK_SH)
            held.__enter__()
        try:
            yield
        finally:
            held.__exit__(None, None, None)


def pytest_runtestloop(session):
    folder = os.environ.get("TOLMARK_TEST_CLAIMS")
    if not folder or session.config.option.collectonly:
        return None
    if session.testsfailed and not session.config.option.continue_on_collection_errors:
        raise session.Interrupted(f"{session.testsfailed} error{'s' if session.testsfailed != 1 else ''} during collection")
    files = {}
    for item in session.items:
        files.setdefault(item.path, []).append(item)
    pending = iter(files.items())

    def next_claimed():
        for path, items in pending:
            if _claim(folder, path):
                return items
        return None

    current = next_claimed()
    while current is not None:
        following = None
        for i, item in enumerate(current):
            if i + 1 < len(current):
                nextitem = current[i + 1]
            else:
                following = next_claimed()
                nextitem = following[0] if following else None
            item.config.hook.pytest_runtest_protocol(item=item, nextitem=nextitem)
            if session.shouldfail:
                raise session.Failed(session.shouldfail)
            if session.shouldstop:
                raise session.Interrupted(session.shouldstop)
        current = following
    return True

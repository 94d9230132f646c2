import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HOOKS_DIR = Path(__file__).resolve().parent.parent / "build" / "cpp" / "testhooks"
ENV_NOTICE = "tolmark: num_threads={} (from TOLMARK_NUM_THREADS)"
WORKER_NOTICE = (
    "tolmark: num_threads ignored \u2014 called from inside a work-stealing worker; "
    "falling back to the sequential path to avoid oversubscription"
)


def run_fresh(hooks, script):
    """Runs `script` in a new process (the notices are once per process); returns its JSON."""
    env = dict(os.environ)
    env.pop("TOLMARK_NUM_THREADS", None)
    env["PYTHONPATH"] = os.pathsep.join([str(HOOKS_DIR), env.get("PYTHONPATH", "")])
    prelude = (
        "import json, os, warnings\n"
        "import _testhooks as h\n"
        "warnings.simplefilter('always')\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", prelude + script], env=env, capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_explicit_counts(hooks):
    cpus = os.cpu_count() or 1
    assert hooks.frame_resolve(1) == 0
    assert hooks.frame_resolve(2) == 2
    assert hooks.frame_resolve(8) == 8
    assert hooks.frame_resolve(0) == (cpus if cpus >= 2 else 0)
    assert hooks.frame_resolve(100000) == 100000  # not capped here; the pool build refuses it


def test_environment_table(hooks):
    cpus = os.cpu_count() or 1
    result = run_fresh(
        hooks,
        """
silent = ["-8", "8.0", "0x8", "", "+", "1" * 21, "1", "8 8", "\u0668", "--8", "+-8", "1_0"]
rows = []
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter('always')
    os.environ.pop("TOLMARK_NUM_THREADS", None)
    rows.append(["<unset>", h.frame_resolve(None)])
    for v in silent:
        os.environ["TOLMARK_NUM_THREADS"] = v
        rows.append([v, h.frame_resolve(None)])
    os.environb[b"TOLMARK_NUM_THREADS"] = b"\\xff8"
    rows.append(["<not utf-8>", h.frame_resolve(None)])
    silent_warnings = [str(w.message) for w in seen]
    for v in [" 8 ", "+8", "\u30008\u3000", "\\t4\\n", "0", "3"]:
        os.environ["TOLMARK_NUM_THREADS"] = v
        rows.append([v, h.frame_resolve(None)])
    # An explicit count does not read the variable.
    rows.append(["explicit 1", h.frame_resolve(1)])
print(json.dumps({"rows": rows, "silent": silent_warnings,
                  "all": [[w.category.__name__, str(w.message)] for w in seen]}))
""",
    )
    rows = dict((k, v) for k, v in result["rows"])
    for key in ["<unset>", "-8", "8.0", "0x8", "", "+", "1" * 21, "1", "8 8", "\u0668", "--8", "+-8", "1_0",
                "<not utf-8>"]:
        assert rows[key] == 0, key
    assert result["silent"] == []
    assert rows[" 8 "] == 8
    assert rows["+8"] == 8
    assert rows["\u30008\u3000"] == 8
    assert rows["\t4\n"] == 4
    assert rows["0"] == (cpus if cpus >= 2 else 0)
    assert rows["3"] == 3
    assert rows["explicit 1"] == 0
    # Announced once per process: the first count taken from the variable.
    assert result["all"] == [["UserWarning", ENV_NOTICE.format(8)]]


def test_environment_zero_is_announced_with_processor_count(hooks):
    cpus = os.cpu_count() or 1
    if cpus < 2:
        pytest.skip("needs two or more processors")
    result = run_fresh(
        hooks,
        """
os.environ["TOLMARK_NUM_THREADS"] = "0"
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter('always')
    n = h.frame_resolve(None)
print(json.dumps({"n": n, "seen": [str(w.message) for w in seen]}))
""",
    )
    assert result == {"n": cpus, "seen": [ENV_NOTICE.format(cpus)]}


def test_failed_notice_is_dropped_and_not_repeated(hooks):
    result = run_fresh(
        hooks,
        """
os.environ["TOLMARK_NUM_THREADS"] = "6"
with warnings.catch_warnings():
    warnings.simplefilter('error')
    first = h.frame_resolve(None)
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter('always')
    second = h.frame_resolve(None)
print(json.dumps({"first": first, "second": second, "seen": [str(w.message) for w in seen]}))
""",
    )
    assert result == {"first": 6, "second": 6, "seen": []}


def test_call_from_pool_worker_runs_sequentially(hooks):
    result = run_fresh(
        hooks,
        """
os.environ["TOLMARK_NUM_THREADS"] = "8"
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter('always')
    a = h.frame_resolve_in_worker(8)
    b = h.frame_resolve_in_worker(None)
    c = h.frame_resolve(None)
print(json.dumps({"a": a, "b": b, "c": c, "seen": [[w.category.__name__, str(w.message)] for w in seen]}))
""",
    )
    assert result["a"] == [0, 0]
    assert result["b"] == [0, 0]
    # The worker path never reads the variable, so the environment notice comes
    # only with the call from the main thread.
    assert result["c"] == 8
    assert result["seen"] == [["UserWarning", WORKER_NOTICE], ["UserWarning", ENV_NOTICE.format(8)]]


def test_pool_thread_names(hooks):
    names = hooks.frame_build_pool(4)
    assert sorted(names) == ["tolmark-job-0", "tolmark-job-1", "tolmark-job-2", "tolmark-job-3"]


@pytest.mark.parametrize("n", [pytest.param(1001, id="1001"), pytest.param(65536, id="65536"),
                               pytest.param(2**64 - 1, id="u64-max")])
def test_pool_above_limit_fails_before_starting(hooks, n):
    assert hooks.frame_build_pool(n) == (
        f"failed to build work-stealing pool of {n} threads: a pool holds at most 1000 threads"
    )


def test_pool_of_zero_fails(hooks):
    assert hooks.frame_build_pool(0).startswith("failed to build work-stealing pool of 0 threads: ")

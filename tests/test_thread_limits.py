"""Worker counts under an address-space limit: a count the machine can hold
runs, one it cannot is an exception, never the end of the process. Each case
runs in a child process that carries the limit."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

resource = pytest.importorskip("resource")

TESTS = str(Path(__file__).resolve().parent)

CHILD = r"""
import json, resource, sys, warnings
sys.path.insert(0, sys.argv[1])
from eval_sets import make_set, to_bytes
import tolmark._core as core

gt, dets = make_set(seed=1, n_images=40)
g, d = to_bytes(gt), to_bytes(dets)
want = core.evaluate_bbox_summary(g, d, "strict", [1, 10, 100], True).stats
soft, hard = resource.getrlimit(resource.RLIMIT_AS)

def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

def limited(limit, fn):
    resource.setrlimit(resource.RLIMIT_AS, (min(limit, hard) if hard != resource.RLIM_INFINITY else limit, hard))
    try:
        return fn()
    except Exception as e:
        return [type(e).__name__, str(e)]
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

def one_shot(n):
    return lambda: core.evaluate_bbox_summary(g, d, "strict", [1, 10, 100], True, num_threads=n).stats == want

def background(n):
    def run():
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            ev = core.BackgroundEvaluator(g, iou_type="bbox", parity_mode="strict", num_threads=n)
            ev.submit(d)
            ok = ev.finalize().stats == want
        return [ok, [str(w.message) for w in seen]]
    return run

out = {"64": limited(4 << 30, one_shot(64)), "bg64": limited(4 << 30, background(64)),
       # Refused by count, before any thread starts; the evaluator's own
       # worker still needs room, which a thousand threads' arenas (64 MiB
       # each, kept for good) may have taken from a fixed 4 GiB.
       "bg_over": limited(mapped() + (1 << 30), background(1001)),
       "cap": limited(4 << 30, one_shot(1000)),
       "over": [limited(4 << 30, one_shot(n)) for n in (1001, 65535, 2**64 - 1)]}
# From no room at all to a few hundred worker stacks, in steps that are no
# multiple of a page: somewhere the stacks, the arenas or a new thread's own
# storage find the room gone.
sweep = []
# First finely, over the first 30 MB: where a worker's stack fits and little
# else does. The module's thread-local storage comes with the stack; made
# lazily, on a worker's first use, it would end the process in this band.
for k in range(300):
    sweep.append(limited(mapped() + k * 100_003, one_shot(1000)))
for k in range(60):
    for run in (one_shot(1000), background(1000)):
        sweep.append(limited(mapped() + k * 6_434_063, run))
out["sweep"] = sweep
out["after"] = one_shot(8)()
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def child_report():
    proc = subprocess.run([sys.executable, "-P", "-c", CHILD, TESTS], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    assert "cannot allocate memory for thread-local data" not in proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_sixty_four_workers_run_under_four_gib(child_report):
    assert child_report["64"] is True
    assert child_report["bg64"] == [True, []]


def test_counts_past_the_cap_raise_before_starting(child_report):
    for (kind, text), n in zip(child_report["over"], (1001, 65535, 2**64 - 1)):
        assert kind == "ValueError"
        assert text == f"invalid config: failed to build work-stealing pool of {n} threads: " \
                       f"a pool holds at most 1000 threads"
    # A background worker without its pool says so and works on its own.
    ok, seen = child_report["bg_over"]
    assert ok is True
    assert seen == ["BackgroundEvaluator scheduling: failed to build work-stealing pool of 1001 threads: "
                    "a pool holds at most 1000 threads"]


def test_the_cap_runs_or_raises(child_report):
    # Whether a thousand workers fit in 4 GiB depends on the machine (glibc
    # gives each of up to eight per processor a malloc arena of 64 MiB).
    got = child_report["cap"]
    assert got is True or got[0] == "ValueError", got
    if got is not True:
        assert got[1].startswith("invalid config: failed to build work-stealing pool of 1000 threads: "
                                 "failed to start worker thread"), got


def test_running_out_of_room_is_an_exception(child_report):
    kinds = set()
    for got in child_report["sweep"]:
        if got is True:
            continue
        if isinstance(got[0], bool):  # background: result, warnings
            assert got[0] is True
            for w in got[1]:
                assert w.startswith("BackgroundEvaluator scheduling: failed to build work-stealing pool of 1000 "
                                    "threads: failed to start worker thread"), w
            continue
        kinds.add(got[0])
        assert got[0] in ("ValueError", "InvalidConfigError", "MemoryError"), got
    # The tightest limits refused something.
    assert kinds
    assert child_report["after"] is True


def test_thread_local_storage_comes_with_the_stack():
    # Storage made on a thread's first use (dynamic TLS, a registered
    # thread_local destructor) is a malloc glibc cannot fail softly.
    import shutil
    import tolmark._core as core
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf not installed")
    so = core.__file__
    dyn = subprocess.run([readelf, "-dW", so], capture_output=True, text=True, check=True).stdout
    assert "STATIC_TLS" in dyn
    syms = subprocess.run([readelf, "--dyn-syms", "-W", so], capture_output=True, text=True, check=True).stdout
    assert "__cxa_thread_atexit" not in syms
    segs = subprocess.run([readelf, "-lW", so], capture_output=True, text=True, check=True).stdout
    tls = [line.split() for line in segs.splitlines() if line.split()[:1] == ["TLS"]]
    assert len(tls) == 1
    # glibc keeps at least 512 bytes of static storage for modules loaded late.
    assert int(tls[0][5], 16) <= 256, tls


def test_imports_after_extensions_that_use_thread_local_storage():
    # Initial-exec storage of a late-loaded module comes from glibc's small
    # static reserve; extensions loaded first (pyarrow's allocator, torch's
    # OpenMP) must leave room for this module's.
    mods = [m for m in ("pyarrow", "torch", "cv2") if __import__("importlib").util.find_spec(m)]
    code = "".join(f"import {m}\n" for m in mods) + "import tolmark._core as c\nprint(c.__name__)\n"
    proc = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0 and proc.stdout.strip() == "tolmark._core", proc.stderr[-2000:]

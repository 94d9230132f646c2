"""A pool whose threads the system will not start (here: an address-space
limit that leaves no room for a worker's stack): every route that builds one
says that the threads could not be started and suggests a smaller
num_threads, in the class its route raises a pool failure with, and none
speaks of a damaged blob. The routes run in one child process that carries
the limit around each call; no pool starts in it before, so no thread stack
is cached for the next pool to reuse."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

resource = pytest.importorskip("resource")

TESTS = str(Path(__file__).resolve().parent)

CHILD = r"""
import io, json, resource, sys, warnings
sys.path.insert(0, sys.argv[1])
import numpy as np
import tolmark._core as core
from eval_sets import make_set, to_bytes
from semantic_sets import png_bytes

gt, dets = make_set(seed=3, n_images=6)
g, d = to_bytes(gt), to_bytes(dets)
manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "f": "x"}]}

cats = json.dumps([{"id": 1, "isthing": True}, {"id": 2, "isthing": False}]).encode()
m = np.zeros((3, 4), np.uint32)
m[0, :2] = 7
m[1:, 1:] = 9
segs = json.dumps({"5": [{"id": 7, "category_id": 1, "area": 2}, {"id": 9, "category_id": 2, "area": 6}]}).encode()
pgt = core.PanopticDataset.from_arrays({5: m}, segs, cats)
pdt = core.PanopticPredictions.from_arrays({5: m}, segs)
item = (5, m, json.dumps(json.loads(segs)["5"]).encode(), m, json.dumps(json.loads(segs)["5"]).encode())
sm = {1: np.zeros((4, 4), np.uint8), 2: np.ones((4, 4), np.uint8)}
paths = {}
for k, a in sm.items():
    p = sys.argv[2] + f"/{k}.png"
    open(p, "wb").write(png_bytes(a))
    paths[k] = p

ROUTES = {
    "summary": lambda n: core.evaluate_bbox_summary(g, d, "strict", [1, 10, 100], True, num_threads=n),
    "grid": lambda n: core.evaluate_bbox_grid(g, d, "strict", 100, True, num_threads=n),
    "partitioned": lambda n: core.evaluate_bbox_partitioned(g, d, "strict", 100, True, manifest, num_threads=n),
    "panoptic": lambda n: core.evaluate_panoptic(pgt, pdt, "strict", num_threads=n),
    "panoptic_partitioned": lambda n: core.evaluate_panoptic_partitioned(
        pgt, pdt, "strict", True, False, 0.02, {"manifest_version": "1", "key_kind": "image_id", "rows": []},
        num_threads=n),
    "panoptic_to_partial": lambda n: core.evaluate_panoptic_to_partial([item], cats, "strict", 0, num_threads=n),
    "semantic_pngs": lambda n: core.evaluate_semantic_from_pngs(paths, paths, 3, "strict", num_threads=n),
    "semantic_arrays": lambda n: core.evaluate_semantic_from_arrays(sm, sm, 3, "strict", num_threads=n),
    "semantic_to_partial": lambda n: core.evaluate_semantic_to_partial(sm, sm, 3, "strict", 0, num_threads=n),
    "semantic_partitioned": lambda n: core.evaluate_semantic_partitioned(sm, sm, 3, "strict", manifest, num_threads=n),
}

def background():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        ev = core.BackgroundEvaluator(g, iou_type="bbox", parity_mode="strict", num_threads=4)
        ev.submit(d)
        stats = ev.finalize().stats
    return stats, [str(w.message) for w in seen]

# Every route once on the calling thread first (no pool): what it
# allocates for good is allocated before the limit.
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    for call in ROUTES.values():
        call(1)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)

def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

def limited(room, fn):
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + room, hard))
    try:
        fn()
        return None
    except Exception as e:
        return [type(e).__name__, str(e), getattr(e, "kind", None)]
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

# Half a worker's stack (1 MiB): the first worker of any pool finds no room.
out = {name: limited(1 << 19, lambda: call(4)) for name, call in ROUTES.items()}
# The background worker's own stack (RLIMIT_STACK, 8 MiB here) fits, its
# pool's first worker does not; the evaluator works on without its pool.
want_bg = core.evaluate_bbox_summary(g, d, "strict", [1, 10, 100], True).stats
got = {}
def run_background():
    got["bg"] = background()
out["background"] = limited((8 << 20) + (1 << 19), run_background)
out["background_result"] = [got["bg"][0] == want_bg, got["bg"][1]] if "bg" in got else None
# Without the limit the same calls run.
out["after"] = [name for name, call in ROUTES.items() if limited(1 << 40, lambda: call(4)) is not None]
print(json.dumps(out))
"""

START = "failed to build work-stealing pool of 4 threads: failed to start worker thread 0 of 4: "
ADVICE = "; the threads could not be started (a limit on processes or memory): try a smaller num_threads"

# route -> (class, text before the builder's message, kind)
EXPECTED = {
    "summary": ("InvalidConfigError", "invalid config: ", None),
    "grid": ("InvalidConfigError", "invalid config: ", None),
    "partitioned": ("InvalidConfigError", "invalid config: ", None),
    "panoptic": ("PartialFormatMismatch", "", "internal"),
    "panoptic_partitioned": ("PartialFormatMismatch", "", "internal"),
    "panoptic_to_partial": ("ValueError", "building the worker pool failed: ", None),
    "semantic_pngs": ("PartialFormatMismatch", "", "internal"),
    "semantic_arrays": ("ValueError", "", None),
    "semantic_to_partial": ("ValueError", "", None),
    "semantic_partitioned": ("ValueError", "", None),
}


@pytest.fixture(scope="module")
def child_report(tmp_path_factory):
    env = {k: v for k, v in os.environ.items() if k != "TOLMARK_NUM_THREADS"}
    env["MALLOC_ARENA_MAX"] = "2"

    def stack_8_mib():
        _, hard = resource.getrlimit(resource.RLIMIT_STACK)
        limit = 8 << 20
        resource.setrlimit(resource.RLIMIT_STACK, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))

    proc = subprocess.run([sys.executable, "-P", "-c", CHILD, TESTS, str(tmp_path_factory.mktemp("pngs"))],
                          capture_output=True, text=True, timeout=300, env=env, preexec_fn=stack_8_mib)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("route", sorted(EXPECTED))
def test_threads_that_cannot_start_are_named(child_report, route):
    got = child_report[route]
    cls, head, kind = EXPECTED[route]
    assert got is not None, "the route ran: no pool was refused"
    name, text, got_kind = got
    assert name == cls, got
    assert got_kind == kind, got
    assert text.startswith(head + START), text
    assert text.endswith(ADVICE), text
    assert "blob" not in text and "partial wire" not in text, text


def test_a_background_worker_without_its_pool_says_why(child_report):
    assert child_report["background"] is None, child_report["background"]
    ok, seen = child_report["background_result"]
    assert ok is True
    assert len(seen) == 1, seen
    assert seen[0].startswith("BackgroundEvaluator scheduling: " + START), seen
    assert seen[0].endswith(ADVICE), seen


def test_the_same_calls_run_without_the_limit(child_report):
    assert child_report["after"] == []

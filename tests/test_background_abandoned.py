"""An evaluator dropped with work queued (deallocated, or left by a `with`
block that raised) drops that work instead of evaluating it: its worker
ends at the next batch boundary, long before it could have evaluated what
was queued."""

import json
import os

import numpy as np
import pytest

import tolmark._core as core
from test_background import blocking_set

TASKS = "/proc/self/task"
pytestmark = pytest.mark.skipif(not os.path.isdir(TASKS), reason="needs /proc/self/task to see the worker threads")

N = 120  # updates queued behind the one the worker is on
YARDSTICK = N // 4


def threads_named(name):
    """The ids of this process's threads called `name`."""
    out = set()
    for tid in os.listdir(TASKS):
        try:
            with open(f"{TASKS}/{tid}/comm") as f:
                if f.read().strip() == name:
                    out.add(int(tid))
        except OSError:  # ended meanwhile
            pass
    return out


class Instance:
    thread = "tolmark-bg-wrk"

    def __init__(self):
        # Heavy images: each takes the worker tens of milliseconds, and its
        # parse on submit far less.
        gt, heavy, _ = blocking_set(N, 0)
        self.gt = json.dumps(gt).encode()
        self.batches = [json.dumps(b).encode() for b in heavy]

    def make(self):
        return core.BackgroundEvaluator(self.gt, iou_type="bbox", max_dets=[1, 10, 2000], queue_capacity=N,
                                        num_threads=1, worker_nice=19, shutdown_timeout_seconds=0.0)

    def submit(self, ev, k):
        ev.submit(self.batches[k])


class Panoptic:
    thread = "tolmark-bg-strm"

    def __init__(self):
        # One pair of large maps sent under every image id, scored with
        # boundaries: each update is a boundary extraction of every segment
        # on the worker, its submit a copy of two arrays.
        rng = np.random.default_rng(3)
        self.gm = np.zeros((1024, 1024), np.uint32)
        for s in range(1, 40):
            y, x = rng.integers(0, 960, 2)
            self.gm[y:y + 64, x:x + 64] = s
        self.dm = np.roll(self.gm, 3, axis=1)
        present = [int(s) for s in np.unique(self.gm) if s]
        self.gj = json.dumps([{"id": s, "category_id": 1, "iscrowd": 0, "area": int((self.gm == s).sum())}
                              for s in present]).encode()
        self.dj = json.dumps([{"id": s, "category_id": 1} for s in present]).encode()

    def make(self):
        return core.BackgroundPanopticEvaluator(json.dumps([{"id": 1, "isthing": True}]).encode(), "strict",
                                                things_stuff_split=False, boundary=True, queue_capacity=N,
                                                num_threads=1, worker_nice=19, shutdown_timeout_seconds=0.0)

    def submit(self, ev, k):
        ev.submit(k, self.gm, self.gj, self.dm, self.dj)


class Semantic:
    thread = "tolmark-bg-strm"

    def __init__(self):
        rng = np.random.default_rng(4)
        self.gt = rng.integers(0, 7, (512, 512), dtype=np.uint8)
        self.dt = rng.integers(0, 7, (512, 512), dtype=np.uint8)

    def make(self):
        return core.BackgroundSemanticEvaluator(7, "strict", queue_capacity=N, num_threads=1, worker_nice=19,
                                                shutdown_timeout_seconds=0.0)

    def submit(self, ev, k):
        ev.submit(k, self.gt, self.dt)


class Dropped(Exception):
    pass


def drop_by_del(ev):
    pass  # the test's own `del` then deallocates it, still running


def drop_by_with(ev):
    with pytest.raises(Dropped):
        with ev:
            raise Dropped


@pytest.mark.parametrize("kind", [Instance, Panoptic, Semantic], ids=["instance", "panoptic", "semantic"])
@pytest.mark.parametrize("drop", [drop_by_del, drop_by_with], ids=["del", "with-raise"])
def test_dropped_evaluator_drops_its_queued_work(kind, drop, one_cpu):
    case = kind()
    # The measure: a second evaluator of the same kind that evaluates a
    # quarter of the same updates, back to back, while the dropped one's
    # worker would still be on its queue had it kept evaluating it.
    yardstick = case.make()
    before = threads_named(case.thread)
    ev = case.make()
    (worker,) = threads_named(case.thread) - before
    for k in range(N):
        case.submit(ev, k)
    # The condition: the queue really holds work as the evaluator goes.
    assert ev.queue_depth >= N // 2
    drop(ev)
    del ev
    # A worker that kept evaluating would share the CPU with the yardstick's
    # and still be on its queue after three rounds of a quarter of it (90 of
    # its 120 updates); a dropping one ends at its next boundary, though on
    # a loaded machine perhaps only after the first round.
    for _ in range(3):
        for k in range(YARDSTICK):
            case.submit(yardstick, k)
        yardstick.finalize()
        if worker not in threads_named(case.thread):
            break
        yardstick = case.make()
    assert worker not in threads_named(case.thread)

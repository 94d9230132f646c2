"""A process whose threads are busy evaluating can fork, and the child can
evaluate: every process-wide lock and cache of the module (the block cache,
the queue of references dropped without the interpreter lock, the exception
class cells, the release registry) is left usable in a child, whatever a
parent thread held at the fork."""

import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

# Two threads drive background evaluators (each with a worker pool) and eight
# more hammer the block cache: one-shot calls whose detection file fails on
# its first record after its 3 MB record list was taken from the cache, so
# that the cache's mutex is taken a few thousand times a second. The main
# thread forks every few milliseconds; each child makes a one-shot summary
# and a background evaluator of its own over those lists. A child that has
# not answered in CHILD_SECONDS is killed and counted as hung.
BUSY_SCRIPT = r"""
import json, os, random, sys, threading, time, warnings
import tolmark._core as core

FORKS, CHILD_SECONDS = int(sys.argv[1]), float(sys.argv[2])
warnings.simplefilter("ignore")  # fork with threads running (3.12+)
rng = random.Random(5)
images = [{"id": i, "width": 640, "height": 480} for i in range(1, 41)]
anns = []
for im in images:
    for _ in range(3):
        x, y = rng.uniform(0, 500), rng.uniform(0, 350)
        anns.append({"id": len(anns) + 1, "image_id": im["id"], "category_id": rng.randint(1, 4),
                     "bbox": [x, y, 60, 60], "area": 3600.0, "iscrowd": 0})
gt = json.dumps({"images": images, "annotations": anns,
                 "categories": [{"id": c, "name": str(c)} for c in range(1, 5)]}).encode()
# 24,000 records: a list past the cache's 2 MiB threshold.
dets = [{"image_id": im["id"], "category_id": rng.randint(1, 4),
         "bbox": [rng.uniform(0, 500), rng.uniform(0, 350), 60, 60], "score": rng.random()}
        for im in images for _ in range(600)]
dt = json.dumps(dets).encode()
bad = json.dumps([{"image_id": "x", "category_id": 1, "bbox": [0, 0, 5, 5], "score": 0.5}] + dets).encode()

def one_shot_stats():
    return core.evaluate_bbox_summary(gt, dt, "corrected", [1, 10, 100], True, num_threads=2).stats

def background_stats():
    ev = core.BackgroundEvaluator(gt, iou_type="bbox", num_threads=2, queue_capacity=1)
    ev.submit(dt)
    return ev.finalize().stats

want = one_shot_stats()
stop = threading.Event()
failures = []

def drive():
    try:
        while not stop.is_set():
            if background_stats() != want:
                failures.append("a parent thread got other numbers")
    except BaseException as e:
        failures.append(repr(e))

def hammer():
    try:
        while not stop.is_set():
            try:
                core.evaluate_bbox_summary(gt, bad, "corrected", [1, 10, 100], True, num_threads=2)
                failures.append("a file with a bad first record was accepted")
            except ValueError:
                pass
    except BaseException as e:
        failures.append(repr(e))

threads = [threading.Thread(target=drive) for _ in range(2)] + [threading.Thread(target=hammer) for _ in range(8)]
for t in threads:
    t.start()
time.sleep(0.2)
hung = bad_children = 0
for k in range(FORKS):
    time.sleep(rng.uniform(0.0, 0.01))
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0
            if one_shot_stats() != want:
                code = 3
            elif background_stats() != want:
                code = 4
        except BaseException:
            code = 5
        finally:
            os._exit(code)
    deadline = time.monotonic() + CHILD_SECONDS
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            if os.waitstatus_to_exitcode(status) != 0:
                bad_children += 1
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            hung += 1
            break
        time.sleep(0.002)
stop.set()
for t in threads:
    t.join()
print(json.dumps({"hung": hung, "bad": bad_children, "failures": failures}))
"""


def test_children_of_a_busy_parent_evaluate():
    out = subprocess.run([sys.executable, "-P", "-c", BUSY_SCRIPT, "50", "20"],
                         capture_output=True, text=True, timeout=900)
    assert out.returncode == 0, out.stderr
    report = out.stdout.strip().splitlines()[-1]
    assert report == '{"hung": 0, "bad": 0, "failures": []}', report

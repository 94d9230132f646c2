"""Ctrl-C during long native work.

Each case runs in a child process: a thread of the child waits until the
call's native work is seen running, then sends SIGINT to its own process.
The call must raise KeyboardInterrupt itself (not return and have the
interrupt raised after it), having done far less work than the whole call,
and leave nothing behind: the same call then gives the whole result.

The work done is measured as the process's CPU time, which the machine's
load does not inflate as it does a clock; the bound (half the whole call's)
is generous, as the interrupt is sent within the first hundredth of it.
"""
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent

# The child's common part: a set of a few images with a thousand boxes and a
# thousand ground truths each, a few seconds of matching on one thread, and
# the interrupting thread.
PRELUDE = r'''
import json, os, random, resource, signal, sys, threading, time
sys.path.insert(0, TESTS)
import tolmark._core as core

def heavy(n_images, per_image, seed=1):
    rng = random.Random(seed)
    images = [{"id": i, "width": 640, "height": 480} for i in range(1, n_images + 1)]
    anns, dets = [], []
    for im in images:
        for _ in range(per_image):
            anns.append({"id": len(anns) + 1, "image_id": im["id"], "category_id": 1 + len(anns) % 2,
                         "bbox": [rng.uniform(0, 600), rng.uniform(0, 440), 40, 40], "area": 1600.0,
                         "iscrowd": 0})
            dets.append({"image_id": im["id"], "category_id": 1 + len(dets) % 2,
                         "bbox": [rng.uniform(0, 600), rng.uniform(0, 440), 40, 40],
                         "score": round(rng.random(), 4)})
    gt = {"images": images, "annotations": anns,
          "categories": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]}
    return gt, json.dumps(gt).encode(), dets, json.dumps(dets).encode()

def native_ticks():
    # CPU ticks of the threads that run the module's native work.
    total = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
            if not name.startswith("tolmark-"):
                continue
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total

def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime

def interrupted(call):
    """Runs call() with SIGINT sent once its native work is seen running;
    (raised KeyboardInterrupt itself, CPU seconds used)."""
    ended = threading.Event()
    base = native_ticks()

    def interrupter():
        while not ended.is_set():
            if native_ticks() > base:
                break
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)

    t = threading.Thread(target=interrupter)
    c0 = cpu()
    raised = False
    try:
        t.start()
        try:
            call()
        except KeyboardInterrupt:
            raised = True
        ended.set()
        t.join()
        # Where the call returned, the interrupt comes after it.
        time.sleep(0)
    except KeyboardInterrupt:
        pass
    return raised, cpu() - c0

def whole(call):
    c0 = cpu()
    out = call()
    return out, cpu() - c0

def check(call, same):
    # A first whole call starts the threads and warms the memory both runs use.
    first, _ = whole(call)
    raised, part = interrupted(call)
    again, full = whole(call)
    assert raised, "the call did not raise KeyboardInterrupt itself"
    assert part < full / 2, (part, full)
    assert same(first, again)
    print("ok", round(part, 3), round(full, 3))
'''


def run_child(body, hooks=None):
    script = "TESTS = " + repr(str(TESTS)) + "\n" + PRELUDE + textwrap.dedent(body)
    if hooks is not None:
        script = f"import sys; sys.path.insert(0, {str(Path(hooks.__file__).parent)!r})\n" + script
    p = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "ok" in p.stdout, p.stdout + p.stderr
    print(p.stdout)


LADDER = "[1, 10, 10000]"

ROUTES = {
    "summary": f'''
        gt, gt_b, dets, dt_b = heavy(30, 1000)
        check(lambda: core.evaluate_bbox_summary(gt_b, dt_b, parity_mode="corrected", max_dets={LADDER},
                                                 use_cats=True, num_threads=NT),
              lambda a, b: a.stats == b.stats)
    ''',
    "summary_with_dataset": f'''
        gt, gt_b, dets, dt_b = heavy(30, 1000)
        ds = core.CocoDataset.from_json(gt_b)
        check(lambda: core.evaluate_bbox_summary_with_dataset(ds, dt_b, parity_mode="corrected",
                                                              max_dets={LADDER}, use_cats=True, num_threads=NT),
              lambda a, b: a.stats == b.stats)
    ''',
    "grid": '''
        gt, gt_b, dets, dt_b = heavy(30, 1000)
        check(lambda: core.evaluate_bbox_grid(gt_b, dt_b, parity_mode="corrected", max_dets_per_image=10000,
                                              use_cats=True, num_threads=NT),
              lambda a, b: a.accumulate([10000]).precision.tolist() == b.accumulate([10000]).precision.tolist())
    ''',
    "partitioned": '''
        gt, gt_b, dets, dt_b = heavy(30, 1000)
        rows = [{"key": im["id"], "half": "a" if im["id"] % 2 else "b"} for im in gt["images"]]
        manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": rows}
        check(lambda: core.evaluate_bbox_partitioned(gt_b, dt_b, parity_mode="corrected",
                                                     max_dets_per_image=10000, use_cats=True, manifest=manifest,
                                                     num_threads=NT),
              lambda a, b: repr(a) == repr(b))
    ''',
    "optimal_lrp": '''
        gt, gt_b, dets, dt_b = heavy(30, 1000)
        check(lambda: core.optimal_lrp_bbox(gt_b, dt_b, parity_mode="corrected", tp_threshold=0.5,
                                            tau_grid=core.lrp_default_tau_grid(), max_dets_per_image=10000,
                                            use_cats=True),
              lambda a, b: a == b)
    ''',
}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("route", sorted(ROUTES))
def test_long_call_stops_on_ctrl_c(route, threads):
    if route == "optimal_lrp" and threads != 1:
        pytest.skip("the analysis takes no thread count")
    run_child(f"NT = {threads}\n" + textwrap.dedent(ROUTES[route]))


@pytest.mark.parametrize("workers", [0, 4])
def test_checkpoints_stop_the_loop(hooks, workers):
    # A loop of a hundred thousand items (minutes of work) stops within a
    # few items per thread of the interrupt, which comes once one began.
    run_child(f'''
        import _testhooks as hooks
        total = 100_000
        base = hooks.interrupt_checkpoints()
        def interrupter():
            while hooks.interrupt_checkpoints() == base:
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGINT)
        t = threading.Thread(target=interrupter)
        t.start()
        try:
            hooks.interrupt_loop(total, {workers})
            raise SystemExit("the loop ran to its end")
        except KeyboardInterrupt:
            pass
        t.join()
        ran = hooks.interrupt_checkpoints() - base
        assert 0 < ran < total // 100, ran
        # Nothing is left set: the next call runs to its end.
        assert hooks.interrupt_loop(100, {workers}) == 100
        print("ok")
    ''', hooks)


def test_calls_from_other_threads_run_in_place(hooks):
    # Only the main thread runs signal handlers: elsewhere the work runs on
    # the calling thread, as before.
    run_child('''
        import _testhooks as hooks
        out = []
        t = threading.Thread(target=lambda: out.append(hooks.interrupt_loop(100, 0)))
        t.start()
        t.join()
        assert out == [100]
        print("ok")
    ''', hooks)

"""Ctrl-C during a background finalize loses nothing: stopped before its
commit, the evaluator stays open with every batch; stopped after it, the
finalize itself raises KeyboardInterrupt with its result kept, and the next
call of that finalize returns it, equal to an uninterrupted run. Once a
result is handed over, every call says the evaluator was finalized, in the
words of the instance class.

The interrupts run in child processes on the test hooks' copy of the module
(tests/test_interrupt.py), whose hold stops a call at a known point: the
hold of committed calls alone meets a finalize at its committed end, where
the evaluator already reads as finalized. SIGINT is sent there, and the call is
let go only once the interpreter has recorded the signal (its wake-up byte),
so the interrupt lands after the commit on every run.
"""
import json
import os
import textwrap
import warnings

import numpy as np
import pytest

import tolmark._core as core
from interrupt_inputs import panoptic_set
from semantic_sets import png_bytes
from test_background_streaming import rgb_png
from test_interrupt import BACKGROUND, run_child

# The finalize variants of each class: (method, keyword arguments as source
# text, key of the result in the child's terms, the call as a note names it).
VARIANTS = {
    "instance": [
        ("finalize", "{}", "stats(r)", "finalize()"),
        ("finalize_with_cells", "{}",
         "(stats(r[0]), r[1].calibrate(0, 10, 'quantile', 0.0, 'wilson', True, 'macro')[:4])",
         "finalize_with_cells()"),
        ("finalize_with_tables", "dict(per_image=True, per_class=True)",
         "(stats(r[0]), rows(r[1]), rows(r[2]), r[3:])",
         "finalize_with_tables(per_image=True, per_class=True)"),
        ("finalize_to_partial", "{}", "bytes(r)", "finalize_to_partial()"),
    ],
    "panoptic": [
        ("finalize", "{}", "pq(r)", "finalize()"),
        ("finalize_to_partial", "{}", "bytes(r)", "finalize_to_partial()"),
    ],
    "semantic": [
        ("finalize", "{}", "semantic_key(r)", "finalize()"),
        ("finalize_to_partial", "{}", "bytes(r)", "finalize_to_partial()"),
    ],
}

# The use-after-finalize error of each class, one class for the three:
# (exception, message), and the getter that reads 0 once the evaluator is
# finalized.
FINALIZED = {
    "instance": ("InvalidConfigError", "invalid config: BackgroundEvaluator has already been finalized",
                 "images_seen"),
    "panoptic": ("InvalidConfigError", "invalid config: BackgroundPanopticEvaluator has already been finalized",
                 "n_images"),
    "semantic": ("InvalidConfigError", "invalid config: BackgroundSemanticEvaluator has already been finalized",
                 "n_images"),
}

CASES = [(kind, v) for kind in VARIANTS for v in VARIANTS[kind]]


def case_id(case):
    return f"{case[0]}-{case[1][0]}"


def child_body(kind, variant):
    method, kwargs, key, call = variant
    exc, text, counter = FINALIZED[kind]
    others = [(m, k, c) for m, k, _, c in VARIANTS[kind] if m != method]
    return textwrap.dedent(BACKGROUND[kind]) + textwrap.dedent(f'''
        import pyarrow as pa

        def rows(batch):
            return pa.record_batch(batch).to_pylist()

        def key_of(r):
            return {key}

        def fin(ev, method={method!r}, kwargs={kwargs}):
            return getattr(ev, method)(**kwargs)

        def fed(**kw):
            ev = make(**kw)
            for b in batches:
                ev.submit(*b)
            return ev

        def applied(ev):
            deadline = time.monotonic() + BOUND
            while ev.{counter} < len(batches) and time.monotonic() < deadline:
                time.sleep(0.001)
            assert ev.{counter} == len(batches)

        def finalized_error(call, note=None):
            try:
                call()
            except core.{exc} as e:
                assert str(e) == {text!r}, str(e)
                notes = getattr(e, "__notes__", [])
                assert notes == ([note] if note else []), notes
            else:
                raise AssertionError("no use-after-finalize error")

        want = key_of(fin(fed()))
        OTHERS = {others!r}
        CALL = {call!r}
        NOTE = "the result of " + CALL + ", which raised before it could return it, is kept: call " + CALL + " again for it"
    ''')


# The rest of the child: the interrupt after the commit, then the calls that
# follow it.
AFTER_COMMIT = '''
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)

    def committed_then_interrupted(call, finalized):
        """Runs call() with the calls held: a thread waits until it is held
        (where the evaluator must read finalized), sends SIGINT, waits for
        the signal's wake-up byte and lets the call go. True when
        KeyboardInterrupt came out of the call."""
        failures = []

        def run():
            deadline = time.monotonic() + BOUND
            while hooks.interrupt_holding() == 0:
                if time.monotonic() > deadline:
                    failures.append("never held")
                    break
                time.sleep(0.001)
            if not finalized():
                failures.append("held before the commit")
            os.kill(os.getpid(), signal.SIGINT)
            os.read(wake_r, 1)
            hooks.interrupt_hold(False)

        hooks.interrupt_hold(True, committed_only=True)
        t = threading.Thread(target=run)
        t.start()
        raised = False
        try:
            try:
                call()
            except KeyboardInterrupt:
                raised = True
            finally:
                t.join()
            for _ in range(1000):
                pass
        except KeyboardInterrupt:
            failures.append("KeyboardInterrupt raised after the call returned")
        hooks.interrupt_hold(False)
        assert not failures, failures
        return raised

    ev = fed()
    applied(ev)
    raised = committed_then_interrupted(lambda: fin(ev), lambda: ev.{counter} == 0)
    assert raised, "the finalize did not raise KeyboardInterrupt"
    # Another finalize cannot give this result: it is refused, naming the
    # call that returns it, and takes nothing.
    for method, kwargs, _ in OTHERS:
        finalized_error(lambda: fin(ev, method, eval(kwargs)), NOTE)
    got = key_of(fin(ev))
    assert got == want, (got, want)
    # Handed over: from here on, use after finalize.
    finalized_error(lambda: fin(ev))
    for method, kwargs, _ in OTHERS:
        finalized_error(lambda: fin(ev, method, eval(kwargs)))
    finalized_error(lambda: ev.submit(*batches[0]))
    print("ok")
'''


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_interrupt_after_the_commit_keeps_the_result(hooks, case):
    kind, variant = case
    counter = FINALIZED[kind][2]
    run_child(child_body(kind, variant) + textwrap.dedent(AFTER_COMMIT.replace("{counter}", counter)), hooks)


# Before the commit: the finalize waits for the queue to drain, behind a
# worker held in the first batch and a second batch filling the one-slot
# queue; stopped there, it leaves the evaluator open with every batch.
BEFORE_COMMIT_DRAIN = '''
    ev = make(queue_capacity=1, num_threads=1)
    hooks.interrupt_hold(True, True)
    ev.submit(*batches[0])
    deadline = time.monotonic() + BOUND
    while hooks.interrupt_holding() == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert hooks.interrupt_holding() > 0, "the worker never reached a checkpoint"
    ev.submit(*batches[1])
    waits = hooks.interrupt_waiting()
    raised = stopped(lambda: fin(ev), lambda: hooks.interrupt_waiting() > waits, "waited for the queue")
    assert raised, "the finalize did not raise KeyboardInterrupt"
    for b in batches[2:]:
        ev.submit(*b)
    got = key_of(fin(ev))
    assert got == want, (got, want)
    finalized_error(lambda: fin(ev))
    print("ok")
'''

# Before the commit, in the instance worker's own finalize: held in the
# worker's work for the request while the call waits for the reply.
# (finalize and finalize_with_cells are stopped there in test_interrupt.py;
# the partial blob is written without a checkpoint.)
BEFORE_COMMIT_REPLY = '''
    ev = fed(queue_capacity=4)
    applied(ev)
    raised, n_part = interrupted(lambda: fin(ev), waits=True)
    assert raised, "the finalize did not raise KeyboardInterrupt"
    assert ev.images_seen == len(batches)
    got = key_of(fin(ev))
    assert got == want, (got, want)
    print("ok", n_part)
'''


@pytest.mark.parametrize("case", CASES + [("instance-reply", VARIANTS["instance"][2])],
                         ids=case_id)
def test_interrupt_before_the_commit_leaves_the_evaluator_open(hooks, case):
    kind, variant = case
    body = BEFORE_COMMIT_DRAIN
    if kind == "instance-reply":
        kind, body = "instance", BEFORE_COMMIT_REPLY
    run_child(child_body(kind, variant) + textwrap.dedent(body), hooks)


# ---------------------------------------------------------------------------
# In process: the result kept past a warning raised as an error, and the
# texts of use after finalize.

def test_a_warning_raised_as_an_error_keeps_the_result():
    # Pixels out of range are reported by one warning at finalize; turned
    # into an error, it is raised with the result kept, and the next call
    # returns that result without warning again.
    g = np.zeros((4, 4), np.uint8)
    d = np.full((4, 4), 7, np.uint8)
    for method in ("finalize", "finalize_to_partial"):
        ev = core.BackgroundSemanticEvaluator(3, "strict")
        ev.submit(1, g, d)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning, match="left out 16 pixels predicted at or above n_classes=3"):
                getattr(ev, method)()
            got = getattr(ev, method)()
        ref = core.BackgroundSemanticEvaluator(3, "strict")
        ref.submit(1, g, d)
        with pytest.warns(UserWarning):
            want = getattr(ref, method)()
        if method == "finalize":
            assert (got.miou, got.pixel_accuracy) == (want.miou, want.pixel_accuracy)
        else:
            assert got == want
        with pytest.raises(core.InvalidConfigError,
                           match="^invalid config: BackgroundSemanticEvaluator has already been finalized$"):
            getattr(ev, method)()


def use_after_finalize_calls(kind):
    """(evaluator, {name: call} of every method that takes work or gives a
    result, the getters that read 0 once the worker is out of reach, the
    getters that keep their value) for one class, one image submitted."""
    if kind == "instance":
        gt = b'{"images": [{"id": 1, "width": 8, "height": 8}], "annotations": [], ' \
             b'"categories": [{"id": 1, "name": "a"}]}'
        ev = core.BackgroundEvaluator(gt, record_latency_samples=True)
        batch = [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 2, 2], "score": 0.5}]
        ev.submit(batch)
        calls = {"submit": lambda: ev.submit(batch), "submit-json": lambda: ev.submit(json.dumps(batch).encode()),
                 "finalize": ev.finalize, "finalize_with_cells": ev.finalize_with_cells,
                 "finalize_with_tables": ev.finalize_with_tables,
                 "finalize_with_tables-per_image": lambda: ev.finalize_with_tables(per_image=True),
                 "finalize_to_partial": ev.finalize_to_partial}
        zero = {"images_seen": 0, "detections_seen": 0, "queue_depth": 0, "memory_used_bytes": 0,
                "drain_latency_samples_ns": []}
        kept = {}
    elif kind == "panoptic":
        _, _, _, _, cats, items = panoptic_set(1, size=16, per_side=2)
        ev = core.BackgroundPanopticEvaluator(cats, "strict")
        image_id, gm, gj, dm, dj = items[0]
        ev.submit(image_id, gm, gj, dm, dj)
        calls = {"submit": lambda: ev.submit(image_id, gm, gj, dm, dj),
                 "submit_png": lambda: ev.submit_png(image_id, rgb_png(gm), gj, rgb_png(dm), dj),
                 "finalize": ev.finalize, "finalize_to_partial": ev.finalize_to_partial}
        zero = {"n_images": 0, "queue_depth": 0}
        kept = {"n_categories": ev.n_categories, "__repr__": repr(ev)}
    else:
        ev = core.BackgroundSemanticEvaluator(3, "strict")
        m = np.ones((4, 4), np.uint8)
        ev.submit(1, m, m)
        calls = {"submit": lambda: ev.submit(2, m, m), "submit_png": lambda: ev.submit_png(2, png_bytes(m), png_bytes(m)),
                 "finalize": ev.finalize, "finalize_to_partial": ev.finalize_to_partial}
        zero = {"n_images": 0, "queue_depth": 0}
        kept = {"n_classes": 3, "__repr__": repr(ev)}
    return ev, calls, zero, kept


def read_getters(ev, names):
    out = {}
    for name in names:
        v = getattr(ev, name)
        out[name] = v() if callable(v) else v
    return out


def type_and_text(call):
    """(exception class name, message, notes) of what call() raises."""
    try:
        call()
    except Exception as e:
        return type(e).__name__, str(e), getattr(e, "__notes__", [])
    return None, None, []


@pytest.mark.parametrize("kind", sorted(FINALIZED))
@pytest.mark.parametrize("first", ["finalize", "finalize_to_partial", "__exit__"])
def test_use_after_finalize_says_so(kind, first):
    # After a finalize or a shutdown, every method raises one class on the
    # three evaluators, with the class's own words, and the mirrored
    # counters read 0; the shutdown then does nothing.
    exc, text, _ = FINALIZED[kind]
    ev, calls, zero, kept = use_after_finalize_calls(kind)
    getattr(ev, first)()
    for name, call in calls.items():
        assert type_and_text(call) == (exc, text, []), name
    assert read_getters(ev, zero) == zero
    assert read_getters(ev, kept) == kept
    assert ev.__exit__(None, None, None) is None and ev.__del__() is None
    assert type_and_text(ev.finalize) == (exc, text, [])


# A forked child has the object but not its worker: every method raises the
# class's words for a worker that is gone, as InvalidConfigError on the three
# classes, with a note saying why.
FORK_NOTE = ("this process is a fork of the one that made the evaluator, and its worker thread stayed there: make "
             "a new evaluator in this process")
LOST = {
    "instance": lambda name: "invalid config: background worker is no longer accepting "
                             + ("submissions" if name.startswith("submit") else "finalize requests"),
    "panoptic": lambda name: "invalid config: background panoptic worker is no longer reachable",
    "semantic": lambda name: "invalid config: background semantic worker is no longer reachable",
}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("kind", sorted(LOST))
def test_a_forked_child_is_told_the_worker_stayed_behind(kind):
    ev, calls, zero, kept = use_after_finalize_calls(kind)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: no worker here; every call answers at once
        report = {}
        try:
            report["calls"] = {name: type_and_text(call) for name, call in calls.items()}
            report["getters"] = read_getters(ev, list(zero) + list(kept))
            ev.__exit__(None, None, None)
            ev.__del__()
            report["after_exit"] = type_and_text(ev.finalize)
        except BaseException as e:
            report["error"] = repr(e)
        finally:
            os.write(w, json.dumps(report).encode())
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        report = json.loads(f.read())
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert "error" not in report, report["error"]
    for name in calls:
        assert report["calls"][name] == ["InvalidConfigError", LOST[kind](name), [FORK_NOTE]], name
    assert report["getters"] == {**zero, **kept}
    assert report["after_exit"] == ["InvalidConfigError", LOST[kind]("finalize"), [FORK_NOTE]]
    # The parent's evaluator is untouched: its worker still serves.
    ev.finalize()
    assert type_and_text(ev.finalize) == ("InvalidConfigError", FINALIZED[kind][1], [])


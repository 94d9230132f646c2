import warnings

import pytest

import tolmark._core as core

# name, base, docstring
CLASSES = [
    ("OutOfBudgetError", RuntimeError,
     "The evaluator's state outgrew its memory budget (`memory_budget_bytes`).\n\n"
     "Attributes: used_bytes, budget_bytes, breakdown."),
    ("QueueFullError", RuntimeError,
     "Background evaluator's submit queue was full.\n\nAttributes: queue_capacity, timeout."),
    ("MemoryBudgetWarning", UserWarning,
     "The evaluation's memory use crossed the soft-warn threshold, 80% of `memory_budget_bytes`."),
    ("InvalidAnnotationError", ValueError,
     "Annotation could not be parsed or references an unknown image_id / category_id."),
    ("NonFiniteError", ValueError,
     "A NaN or infinity reached arithmetic that cannot tolerate it (e.g., a detection score)."),
    ("DimensionMismatchError", ValueError,
     "Two annotations or two RLEs disagree on dimensions in a way that makes the operation "
     "undefined."),
    ("InvalidConfigError", ValueError,
     "Caller-supplied evaluation parameters are inconsistent with the data they are being "
     "applied to."),
    ("PartialFormatMismatch", RuntimeError,
     "Distributed-eval partial blob is malformed or of another kind than the merge (its magic,\n"
     "version, checksum, kind, iou_type, parity_mode, retain_iou, grid dimensions or encoding).\n\n"
     "Attributes: kind (the check that failed: 'too_short', 'wrong_magic', 'wrong_version', 'crc',\n"
     "'paradigm_mismatch', 'kernel_mismatch', 'grid_mismatch', 'parity_mismatch', 'aligned_decode'\n"
     "or 'internal')."),
    ("PartialDatasetMismatch", RuntimeError,
     "Distributed-eval partial was computed against a different dataset than the receiving "
     "evaluator.\n\nAttributes: expected (bytes), actual (bytes)."),
    ("PartialParamsMismatch", RuntimeError,
     "Distributed-eval partial was computed against different evaluation params than the "
     "receiving evaluator.\n\nAttributes: expected (bytes), actual (bytes)."),
    ("PartialPartitionOverlap", RuntimeError,
     "Two distributed-eval partials cover the same image_id (sampler bug).\n\n"
     "Attributes: rank_a, rank_b, image_id."),
    ("PartialRankCollision", RuntimeError,
     "Two strict-mode distributed-eval partials share a rank_id.\n\nAttributes: rank_id."),
]


@pytest.mark.parametrize("name,base,doc", CLASSES, ids=[c[0] for c in CLASSES])
def test_exception_class(name, base, doc):
    cls = getattr(core, name)
    assert cls.__module__ == "tolmark._core"
    assert cls.__name__ == name
    assert cls.__bases__ == (base,)
    assert cls.__doc__ == doc
    # Instances made by Python code carry only the message.
    e = cls("some message")
    assert str(e) == "some message"


def test_exception_hierarchy():
    assert not issubclass(core.QueueFullError, ValueError)
    assert issubclass(core.MemoryBudgetWarning, UserWarning)
    assert issubclass(core.InvalidConfigError, ValueError)


def test_warn_user_issues_user_warning(hooks):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        assert hooks.frame_warn("tolmark: a notice") is None
    assert [(w.category, str(w.message)) for w in seen] == [(UserWarning, "tolmark: a notice")]


def test_warn_user_returns_error_under_error_filter(hooks):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        e = hooks.frame_warn("tolmark: a notice")
    assert type(e) is UserWarning and str(e) == "tolmark: a notice"
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("ignore")
        assert hooks.frame_warn("tolmark: a notice") is None
    assert seen == []


def test_class_asked_for_from_many_threads_is_created_once(hooks):
    import os
    import subprocess
    import sys
    from pathlib import Path

    hooks_dir = Path(hooks.__file__).parent
    script = """
import threading
import _testhooks as h
barrier = threading.Barrier(8)
got = []
def ask():
    barrier.wait()
    got.append([h.frame_exception_class(k) for k in (11, 0, 7)])
threads = [threading.Thread(target=ask) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
assert len(got) == 8
first = got[0]
assert all(all(a is b for a, b in zip(first, g)) for g in got)
assert [c.__name__ for c in first] == ["PartialRankCollision", "OutOfBudgetError", "PartialFormatMismatch"]
assert first[0].__module__ == "tolmark._core"
print("ok")
"""
    env = dict(os.environ, PYTHONPATH=str(hooks_dir))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"

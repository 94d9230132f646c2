"""The LVIS API run as the oracle: its module, and LVISEval over in-memory
ground truth and results (the API reads ground truth from a file)."""
import contextlib
import copy
import io
import json
import os
import tempfile

import numpy as np
import pytest


def lvis_module():
    # lvis 0.5.3 still reads the alias NumPy 2 removed.
    if not hasattr(np, "float"):
        np.float = float
    return pytest.importorskip("lvis")


def lvis_eval(lvis_api, gt, dets, iou_type="bbox", cap=300, run=True):
    """LVISEval on the inputs with results capped at `cap` per image: run
    whole (`results` filled), or only evaluated (`eval_imgs`) when `run` is
    false."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(gt, f)
        path = f.name
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            g = lvis_api.LVIS(path)
            ev = lvis_api.LVISEval(g, lvis_api.LVISResults(g, copy.deepcopy(dets), max_dets=cap), iou_type)
            ev.params.max_dets = cap
            if run:
                ev.run()
            else:
                ev.evaluate()
    finally:
        os.unlink(path)
    return ev

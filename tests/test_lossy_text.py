"""Text made from bytes that are not UTF-8 (paths from the file system) reaches
Python as an ordinary exception whose message shows those bytes as \\xNN
escapes, never as the panic exception."""

import os

import numpy as np
import pytest

from tolmark import _core
from semantic_sets import png_bytes


def non_utf8_name(tmp_path, stem):
    raw = os.fsencode(str(tmp_path)) + b"/" + stem + b"_\xff\xfe.png"
    return raw, os.fsdecode(raw)


@pytest.mark.skipif(os.name != "posix", reason="paths of arbitrary bytes")
@pytest.mark.parametrize("side", ["gt", "dt"])
@pytest.mark.parametrize("kind", ["missing", "corrupt"])
def test_png_paths_that_are_not_utf8(tmp_path, side, kind):
    good = tmp_path / "good.png"
    good.write_bytes(png_bytes(np.zeros((2, 2), np.uint8)))
    raw, path = non_utf8_name(tmp_path, b"label")
    if kind == "corrupt":
        with open(raw, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\nnot a png")
    shown = str(tmp_path) + "/label_\\xff\\xfe.png"
    gt, dt = ({1: path}, {1: str(good)}) if side == "gt" else ({1: str(good)}, {1: path})
    try:
        _core.evaluate_semantic_from_pngs(gt, dt, 3, "strict")
    except Exception as e:  # the panic exception is a BaseException
        assert type(e) is ValueError, repr(e)
        message = str(e)
    else:
        pytest.fail("the path was accepted")
    if kind == "missing":
        assert message == f"I/O error reading {shown}: No such file or directory"
    else:
        assert message.startswith("PNG decode failed for image_id=1: "), message

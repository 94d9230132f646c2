"""File-path arguments holding a NUL byte. The operating system reads a path
up to its first NUL, so "m.json\\0x.json" opened m.json: another file than
the one named. Every path argument (manifest paths on every route that
takes a manifest, the semantic PNG paths of both sides) goes through one
reader that refuses such a path, as Python's open() does."""

import json

import numpy as np
import pytest

import tolmark._core as core
from manifest_routes import ROUTES, image_ids
from semantic_sets import png_bytes


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


FORMS = {"str": str, "pathlike": PathLike}


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("route", list(ROUTES))
def test_manifest_path_with_a_nul_byte_is_refused(tmp_path, route, form):
    ids = [1] if route == "manifest_to_json_bytes" else image_ids(route)
    real = tmp_path / "m.json"
    real.write_text(json.dumps({"manifest_version": "1", "key_kind": "image_id",
                                "rows": [{"key": i, "a": "x"} for i in ids]}))
    # The path as given names "m.json\0other.json": the file read would be m.json.
    ROUTES[route](FORMS[form](str(real)))
    with pytest.raises(ValueError) as e:
        ROUTES[route](FORMS[form](str(real) + "\0other.json"))
    assert str(e.value) == "manifest file path: embedded null byte"


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("side", ["gt", "dt"])
def test_semantic_png_path_with_a_nul_byte_is_refused(tmp_path, side, form):
    real = tmp_path / "a.png"
    real.write_bytes(png_bytes(np.zeros((2, 2), np.uint8)))
    good = {5: FORMS[form](str(real))}
    bad = {5: FORMS[form](str(real) + "\0b.png")}
    core.evaluate_semantic_from_pngs(good, good, 3, "strict")
    gt, dt = (bad, good) if side == "gt" else (good, bad)
    with pytest.raises(ValueError) as e:
        core.evaluate_semantic_from_pngs(gt, dt, 3, "strict")
    assert str(e.value) == f"semantic {side}: image_id=5 path: embedded null byte"

"""A manifest that cannot be used ends a partitioned call before anything is
evaluated (it was reported after the whole evaluation: 3.8 s into a 6.3 s
run), and the keys the ground truth lacks give one warning per call (2,000
keys gave 2,000 warnings). Each call below also holds predictions the call
itself refuses, so the manifest's error coming out shows the order."""

import json
import warnings

import pytest

from manifest_routes import PARTITIONED, REFUSED_IN_EVALUATION, image_ids


def _doc(rows, **over):
    return {"manifest_version": "1", "key_kind": "image_id", "rows": rows, **over}


UNUSABLE = {
    "missing-file": (lambda tmp, ids: str(tmp / "absent.json"), "^manifest file read failed: "),
    "not-json": (lambda tmp, ids: _write(tmp, "{rows"), "^manifest resolution failed: "),
    "version": (lambda tmp, ids: _doc([{"key": i, "a": "x"} for i in ids], manifest_version="9"),
                "^manifest resolution failed: invalid config: unsupported manifest_version"),
    "ragged": (lambda tmp, ids: _doc([{"key": ids[0], "a": "x"}, {"key": ids[1], "b": "y"}]),
               "^manifest resolution failed: invalid config: row 1 axes"),
    "result-keyed": (lambda tmp, ids: _doc([], key_kind="result"),
                     "^manifest resolution failed: invalid config: evaluate_partitioned consumes"),
}


def _write(tmp, text):
    p = tmp / "m.json"
    p.write_text(text)
    return str(p)


@pytest.mark.parametrize("case", list(UNUSABLE))
@pytest.mark.parametrize("route", list(PARTITIONED))
def test_unusable_manifest_is_reported_before_the_predictions_are_read(tmp_path, route, case):
    make, text = UNUSABLE[case]
    with pytest.raises(ValueError, match=text):
        PARTITIONED[route](make(tmp_path, image_ids(route)), refused="parse")


@pytest.mark.parametrize("route", REFUSED_IN_EVALUATION)
def test_manifest_that_fails_on_the_images_is_reported_before_the_evaluation(route):
    ids = image_ids(route)
    # Sound as a document; an axis value of an image the ground truth holds
    # is a number, which only the resolution against the images finds.
    manifest = _doc([{"key": ids[0], "a": 5}] + [{"key": i, "a": "x"} for i in ids[1:]])
    with pytest.raises(ValueError, match="^manifest resolution failed: .*axis values must be strings"):
        PARTITIONED[route](manifest, refused="evaluation")
    with pytest.raises(ValueError, match="^manifest resolution failed: .*not present in the manifest"):
        PARTITIONED[route](_doc([{"key": i, "a": "x", "b": "y"} for i in ids]), refused="evaluation",
                           cross_axes=[["a", "c"]])


@pytest.mark.parametrize("route", list(PARTITIONED))
def test_missing_keys_give_one_warning_per_call(route):
    ids = image_ids(route)
    lacking = [10**7 + k for k in range(2000)]
    manifest = _doc([{"key": i, "a": "x"} for i in ids + lacking])
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        PARTITIONED[route](manifest)
        PARTITIONED[route](manifest)
    texts = [str(w.message) for w in rec if issubclass(w.category, UserWarning)]
    assert texts == ["2000 manifest keys are not present in the dataset; skipping them (first 5: "
                     "10000000, 10000001, 10000002, 10000003, 10000004)"] * 2


@pytest.mark.parametrize("route", ["instance-bbox", "lrp-bbox", "panoptic", "semantic"])
def test_one_missing_key_keeps_its_own_words(route):
    ids = image_ids(route)
    with pytest.warns(UserWarning) as rec:
        PARTITIONED[route](_doc([{"key": i, "a": "x"} for i in ids + [987654]]))
    assert [str(w.message) for w in rec] == ["manifest key 987654 is not present in the dataset; skipping"]


def test_warning_as_error_stops_the_call_with_the_one_warning():
    ids = image_ids("instance-bbox")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^3 manifest keys .*skipping them \\(1, 2, 3\\)$"):
            PARTITIONED["instance-bbox"](_doc([{"key": i, "a": "x"} for i in ids + [1, 2, 3]]))


def test_a_usable_manifest_file_is_read(tmp_path):
    ids = image_ids("instance-bbox")
    path = _write(tmp_path, json.dumps(_doc([{"key": i, "a": "x"} for i in ids])))
    assert PARTITIONED["instance-bbox"](path).n_slices == 2

"""The dataset fingerprint: order-free, pinned empty streams, shared samples."""

import json
import random

import pytest

blake3 = pytest.importorskip("blake3")

EMPTY = b"DSET\x01IMGS" + bytes(8) + b"CATS" + bytes(8) + b"ANNS" + bytes(8)


def test_empty_streams(hooks):
    doc = b'{"images": [], "annotations": [], "categories": []}'
    stream = hooks.dataset_hash_stream(doc)
    assert stream == EMPTY + b"\x00" and len(stream) == 42
    fed = hooks.dataset_hash_stream(doc, 1)
    assert fed == EMPTY + b"\x01FEDM" + bytes(8) + b"POS" + bytes(8) + b"NEG" + bytes(8) \
        + b"NEX" + bytes(8)
    assert len(fed) == 87
    assert hooks.load_dataset(doc)["hash"] == blake3.blake3(stream).digest()
    assert hooks.load_dataset(doc, 1)["hash"] == blake3.blake3(fed).digest()


def shuffled(doc, seed):
    rng = random.Random(seed)
    out = dict(doc)
    for key in ("images", "annotations", "categories"):
        out[key] = list(doc[key])
        rng.shuffle(out[key])
    for im in out["images"]:
        for key in ("neg_category_ids", "not_exhaustive_category_ids"):
            if key in im:
                im[key] = list(im[key])
                rng.shuffle(im[key])
    return json.dumps(out).encode()


@pytest.mark.parametrize("folder,name,kind", [
    pytest.param(
        "coco-val2014-100", "instances_val2014_100.json", 0,
        id="coco-val2014-100-instances-val2014-100-json-0",
    ),
    pytest.param("lvis-v1-val-100", "lvis_v1_val_100.json", 1, id="lvis-v1-val-100-lvis-v1-val-100-json-1"),
    pytest.param("keypoints-small", "gt.json", 0, id="keypoints-small-gt-json-0"),
])
def test_invariant_under_reordering(hooks, shared_data, folder, name, kind):
    raw = (shared_data / folder / name).read_bytes()
    base = hooks.load_dataset(raw, kind)["hash"]
    stream = hooks.dataset_hash_stream(raw, kind)
    assert blake3.blake3(stream).digest() == base
    doc = json.loads(raw)
    for seed in range(3):
        assert hooks.load_dataset(shuffled(doc, seed), kind)["hash"] == base
    # Any field change shows.
    doc["annotations"][0]["area"] += 1
    assert hooks.load_dataset(json.dumps(doc).encode(), kind)["hash"] != base

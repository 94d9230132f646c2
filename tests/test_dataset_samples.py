"""The shared samples load, and agree with pycocotools' COCO and loadRes."""

import json
import math

import pytest

pycocotools_coco = pytest.importorskip("pycocotools.coco")


def reference_coco(path):
    coco = pycocotools_coco.COCO()
    with open(path) as f:
        coco.dataset = json.load(f)
    coco.createIndex()
    return coco


def test_coco_ground_truth(hooks, shared_data):
    path = shared_data / "coco-val2014-100" / "instances_val2014_100.json"
    ours = hooks.load_dataset(path.read_bytes())
    ref = reference_coco(path)
    assert ours["num_images"] == len(ref.dataset["images"]) == 100
    assert ours["num_categories"] == len(ref.dataset["categories"])
    assert ours["num_annotations"] == len(ref.dataset["annotations"]) == 839
    assert not ours["is_federated"]
    for (aid, img, cat, area, crowd, box), a in zip(ours["annotations"], ref.dataset["annotations"]):
        assert (aid, img, cat) == (a["id"], a["image_id"], a["category_id"])
        assert area == a["area"] and crowd == bool(a["iscrowd"]) and list(box) == a["bbox"]


@pytest.mark.parametrize("folder,gt,dt", [
    pytest.param(
        "coco-val2014-100", "instances_val2014_100.json", "fakebbox100_results.json",
        id="coco-val2014-100-instances-val2014-100-json",
    ),
    pytest.param(
        "coco-val2014-100", "instances_val2014_100.json", "fakesegm100_results.json",
        id="coco-val2014-100-instances-val2014-100-json-2",
    ),
    pytest.param("keypoints-small", "gt.json", "dt.json", id="keypoints-small-gt-json-dt-json"),
    pytest.param("crowdpose-small", "gt.json", "dt.json", id="crowdpose-small-gt-json-dt-json"),
])
def test_detections_match_load_res(hooks, shared_data, folder, gt, dt):
    dt_path = shared_data / folder / dt
    ours = hooks.load_detections(dt_path.read_bytes())
    ref = reference_coco(shared_data / folder / gt).loadRes(str(dt_path))
    anns = ref.dataset["annotations"]
    assert len(ours) == len(anns) > 0
    for (did, img, cat, score, box, area), a in zip(ours, anns):
        assert (did, img, cat, score) == (a["id"], a["image_id"], a["category_id"], a["score"])
        assert list(box) == [float(v) for v in a["bbox"]]
        assert area == float(a["area"])


def test_segm_results_have_no_bbox(shared_data):
    with open(shared_data / "coco-val2014-100" / "fakesegm100_results.json") as f:
        assert all("bbox" not in r for r in json.load(f))


def test_crowdpose_ground_truth_lacks_area(hooks, shared_data):
    with pytest.raises(ValueError, match=r"^json: missing field `area` at line \d+ column \d+$"):
        hooks.load_dataset((shared_data / "crowdpose-small" / "gt.json").read_bytes())


def test_lvis_ground_truth(hooks, shared_data):
    path = shared_data / "lvis-v1-val-100" / "lvis_v1_val_100.json"
    doc = json.loads(path.read_bytes())
    ours = hooks.load_dataset(path.read_bytes(), 1)
    assert ours["is_federated"]
    assert ours["num_annotations"] == len(doc["annotations"]) == 977
    assert ours["num_categories"] == len(doc["categories"]) == 1230
    pos = {im["id"]: set() for im in doc["images"]}
    for a in doc["annotations"]:
        pos[a["image_id"]].add(a["category_id"])
    assert {k: set(v) for k, v in ours["pos_category_ids"].items()} == pos
    assert ours["neg_category_ids"] == {
        im["id"]: sorted(set(im.get("neg_category_ids") or [])) for im in doc["images"]}
    assert ours["not_exhaustive_category_ids"] == {
        im["id"]: sorted(set(im.get("not_exhaustive_category_ids") or [])) for im in doc["images"]}
    assert ours["category_frequency"] == {c["id"]: c["frequency"] for c in doc["categories"]}
    # Through the COCO loader the same document has no metadata.
    coco = hooks.load_dataset(path.read_bytes(), 0)
    assert not coco["is_federated"] and coco["hash"] != ours["hash"]

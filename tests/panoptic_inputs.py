"""Panoptic inputs for the Python interface tests: the generated and
example pairs of the core oracle tests turned into `PanopticDataset` /
`PanopticPredictions` handles and rank items, and a `PanopticSummary` read
into the dict shape the NumPy reference and torchmetrics checks compare."""

import json

import numpy as np

import tolmark._core as core


def gt_segments_json(pairs):
    return json.dumps(
        {
            str(p.image_id): [
                {"id": int(k), "category_id": int(c), "iscrowd": int(crowd), "area": int(area)}
                for k, (c, crowd, area) in p.gt_segs.items()
            ]
            for p in pairs
        }
    ).encode()


def dt_segments_json(pairs):
    return json.dumps(
        {str(p.image_id): [{"id": int(k), "category_id": int(c)} for k, c in p.dt_segs.items()] for p in pairs}
    ).encode()


def categories_json(categories):
    return json.dumps([{"id": int(c), "isthing": bool(t)} for c, t in categories.items()]).encode()


def handles(pairs, categories):
    gt = core.PanopticDataset.from_arrays(
        {p.image_id: p.gt_map for p in pairs}, gt_segments_json(pairs), categories_json(categories)
    )
    dt = core.PanopticPredictions.from_arrays({p.image_id: p.dt_map for p in pairs}, dt_segments_json(pairs))
    return gt, dt


def rank_items(pairs):
    """The (image_id, gt_map, gt_json, dt_map, dt_json) items of the partial path."""
    out = []
    for p in pairs:
        gs = [{"id": int(k), "category_id": int(c), "iscrowd": int(cr), "area": int(a)} for k, (c, cr, a) in p.gt_segs.items()]
        ds = [{"id": int(k), "category_id": int(c)} for k, c in p.dt_segs.items()]
        out.append((p.image_id, p.gt_map, json.dumps(gs).encode(), p.dt_map, json.dumps(ds).encode()))
    return out


def summary_dict(s):
    """The summary in the shape of the oracle tests' core results."""
    d = {}
    for name in ("pq", "sq", "rq", "n", "pq_things", "sq_things", "rq_things", "n_things", "pq_stuff", "sq_stuff",
                 "rq_stuff", "n_stuff"):
        d[name] = getattr(s, name)
    d["per_class"] = {c: (r.pq, r.sq, r.rq, r.n_tp, r.n_fp, r.n_fn, r.iou_sum) for c, r in s.per_class().items()}
    return d


def summary_state(s):
    """Everything a summary holds, for exact equality between two runs."""
    groups = {k: (g.label, g.member_category_ids, g.pq, g.sq, g.rq, g.n) for k, g in s.per_group().items()}
    return summary_dict(s), groups


def single_pair(image_id=1, h=4, w=6):
    """One tiny image: a thing (id 1, category 1) and a stuff region (id 2,
    category 2) and void, predicted exactly."""
    gt = np.zeros((h, w), np.uint32)
    gt[:2, :3] = 1
    gt[2:, :] = 2
    return gt

"""Distributed evaluation over torch.distributed: two processes (gloo on
localhost) each evaluate their share of the bundled sample's images into a
partial blob, gather the blobs and merge them; rank 0 checks the merge
against the one-shot summary.

Run: .venv/bin/python -P examples/distributed.py
"""
import json
import os
import socket
from pathlib import Path

import torch.distributed as dist
import torch.multiprocessing as mp

import tolmark._core as core

SAMPLE = Path(__file__).resolve().parent / "sample"
WORLD = 2
MODE = "strict"  # the ranks and the merge must agree on it


def rank_main(rank, world, port):
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(port)
    dist.init_process_group("gloo", rank=rank, world_size=world)
    try:
        gt = (SAMPLE / "instances.json").read_bytes()
        dets = json.loads((SAMPLE / "bbox_results.json").read_text())
        # Shard by image id, every image on exactly one rank (a padded
        # DistributedSampler would repeat images, which the merge refuses).
        image_ids = sorted(im["id"] for im in json.loads(gt)["images"])
        mine = set(image_ids[rank::world])
        blob = core.evaluate_instance_to_partial(gt, [d for d in dets if d["image_id"] in mine], "bbox", rank,
                                                 parity_mode=MODE)
        blobs = [None] * world
        dist.all_gather_object(blobs, blob)
        # The merge cannot tell a missing rank from an empty one: check.
        assert len(blobs) == dist.get_world_size() and all(b is not None for b in blobs)
        merged = core.merge_instance_partials(gt, blobs, "bbox", parity_mode=MODE)
        if rank == 0:
            one_shot = core.evaluate_bbox_summary(gt, dets, MODE, [1, 10, 100], True)
            assert merged.stats == one_shot.stats
            print("\n".join(merged.pretty_lines()))
            print(f"{world} ranks merged: equal to the one-shot summary")
    finally:
        dist.destroy_process_group()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    mp.start_processes(rank_main, args=(WORLD, free_port()), nprocs=WORLD, join=True, start_method="spawn")

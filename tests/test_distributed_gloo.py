"""Four ranks of a real torch.distributed job (gloo on localhost, spawned
processes): each evaluates its share to a partial blob, the blobs travel by
all_gather_object, and every rank's merge equals the one-shot summary."""

import os
import socket
import sys
from pathlib import Path

import pytest

torch = pytest.importorskip("torch")
dist = pytest.importorskip("torch.distributed")
mp = pytest.importorskip("torch.multiprocessing")

WORLD = 4


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _rank_main(rank, world, port, gt_b, shares, out_dir):
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(port)
    import tolmark._core as core

    dist.init_process_group("gloo", rank=rank, world_size=world)
    try:
        blob = core.evaluate_instance_to_partial(gt_b, shares[rank], "bbox", rank, parity_mode="strict")
        blobs = [None] * world
        dist.all_gather_object(blobs, blob)
        summary = core.merge_instance_partials(gt_b, blobs, "bbox", parity_mode="strict")
        Path(out_dir, f"rank{rank}.txt").write_text(repr(summary.stats))
    finally:
        dist.destroy_process_group()


@pytest.mark.skipif(not dist.is_available() or not dist.is_gloo_available(), reason="gloo backend unavailable")
def test_four_gloo_ranks_merge_to_one_shot(tmp_path):
    sys.path.insert(0, str(Path(__file__).parent))
    import tolmark._core as core
    from eval_sets import make_set, to_bytes

    gt, dets = make_set(seed=11, n_images=40, kind="bbox")
    gt_b = to_bytes(gt)
    # Uneven shares by image: rank r takes the images whose position mod 7
    # falls in its band.
    bands = {0: 0, 1: 0, 2: 0, 3: 1, 4: 2, 5: 3, 6: 3}
    order = {im["id"]: j for j, im in enumerate(gt["images"])}
    shares = [[] for _ in range(WORLD)]
    for d in dets:
        shares[bands[order[d["image_id"]] % 7]].append(d)
    shares = [to_bytes(s) for s in shares]
    want = core.evaluate_bbox_summary(gt_b, to_bytes(dets), "strict", [1, 10, 100], True).stats

    mp.start_processes(_rank_main, args=(WORLD, _free_port(), gt_b, shares, str(tmp_path)), nprocs=WORLD,
                       join=True, start_method="spawn")
    for r in range(WORLD):
        assert (tmp_path / f"rank{r}.txt").read_text() == repr(want)

"""The main job: evaluate the bundled sample (examples/sample/, written by
examples/make_sample.py) and print the bbox, segm and keypoints summaries in
strict and corrected parity."""
from pathlib import Path

import tolmark._core as core

SAMPLE = Path(__file__).resolve().parent / "sample"


def main():
    gt = (SAMPLE / "instances.json").read_bytes()
    people = (SAMPLE / "person_keypoints.json").read_bytes()
    print(f"tolmark._core {core.version()} on {SAMPLE}")
    runs = [
        ("bbox", lambda dt, mode: core.evaluate_bbox_summary(gt, dt, mode, [1, 10, 100], True)),
        ("segm", lambda dt, mode: core.evaluate_segm_summary(gt, dt, mode, [1, 10, 100], True)),
        # An empty sigmas dict selects the COCO person table.
        ("keypoints", lambda dt, mode: core.evaluate_keypoints_summary(people, dt, mode, [20], True, {})),
    ]
    for kind, run in runs:
        dt = (SAMPLE / f"{kind}_results.json").read_bytes()
        for mode in ("strict", "corrected"):
            print(f"\n{kind}, {mode}")
            try:
                summary = run(dt, mode)
            except ValueError as e:
                print(f"  unavailable: {e}")
                continue
            for line in summary.pretty_lines():
                print(line)


if __name__ == "__main__":
    main()

"""A manifest of 2,000,000 rows through a partitioned call, from each form the
call takes: a `.json` file, a dict, and an Arrow table.

The rows are `{"key": i, "camera": "cam<i % 6>", "time": "d" | "n" | "t",
"weather": "w<i % 8>"}` (a 124 MB file); the ground truth holds 2,000 of the
images (ids 0, 1000, ...) and no annotations, so the call's time is the
manifest's: the whole user path is inside the clock (the file read or
`json.dumps` of the dict or the Arrow transcription, the check of the document,
the dataset, the resolution against its images, the warning for the other
keys). The three forms' slices are checked equal. Each form runs in a fresh
process (`--repeat` timed calls after one untimed one: the median), which also
reports the resident memory the first call added (its VmHWM over the resident
size before it). As a yardstick, `json.load` of the same file.

With `--compare SITE` the same children run also with `SITE` first on the path
(a folder holding another build's `tolmark` package, e.g. one installed with
`pip install --target SITE`), the two in alternation `--pairs` times, and the
median of the per-pair time ratios is printed; pin the run to one processor
for that (`taskset -c N`).

    .venv/bin/python -P bench/bench_manifest.py [--rows 2000000] [--repeat 3] [--forms file,dict,arrow]
        [--compare SITE --pairs 5] [--dir D]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

FORMS = ("file", "dict", "arrow")


def rows_text(n):
    return ",".join(f'{{"key": {i}, "camera": "cam{i % 6}", "time": "{"dnt"[i % 3]}", "weather": "w{i % 8}"}}'
                    for i in range(n))


def child(form, path, n, repeat):
    import tolmark._core as core

    gt_b = json.dumps({"images": [{"id": i, "width": 10, "height": 10} for i in range(0, n, 1000)],
                       "annotations": [], "categories": [{"id": 1, "name": "a"}]}).encode()
    if form == "file":
        m = str(path)
    elif form == "dict":
        with open(path) as f:
            m = json.load(f)
    else:
        import pyarrow as pa

        m = pa.table({"key": pa.array(range(n), pa.int64()),
                      "camera": [f"cam{i % 6}" for i in range(n)],
                      "time": ["dnt"[i % 3] for i in range(n)],
                      "weather": [f"w{i % 8}" for i in range(n)]})

    def call():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the one warning for the keys the images lack
            return core.evaluate_bbox_partitioned(gt_b, b"[]", "corrected", 100, True, m, num_threads=1)

    with open("/proc/self/statm") as f:
        before = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    out = call()
    with open("/proc/self/status") as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - t0)
    import pyarrow as pa

    table = pa.record_batch(out.slices_capsule()).to_pylist()
    print(json.dumps({"time": statistics.median(times), "peak": peak - before, "n_slices": out.n_slices,
                      "slices": table}, default=str))


def run_child(form, path, n, repeat, site=None):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-P", __file__, "--child", form, "--path", str(path), "--rows", str(n),
                          "--repeat", str(repeat)], capture_output=True, text=True, env=env, check=False)
    if out.returncode != 0:
        sys.exit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=2_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--forms", default=",".join(FORMS))
    ap.add_argument("--compare", default=None)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--child", choices=FORMS)
    ap.add_argument("--path")
    a = ap.parse_args()
    if a.child:
        child(a.child, Path(a.path), a.rows, a.repeat)
        return
    d = Path(a.dir or tempfile.mkdtemp(prefix="bench_manifest_"))
    path = d / f"manifest-{a.rows}.json"
    if not path.exists():
        path.write_text('{"manifest_version": "1", "key_kind": "image_id", "rows": [' + rows_text(a.rows) + "]}")
    t0 = time.perf_counter()
    with open(path) as f:
        json.load(f)
    t_load = time.perf_counter() - t0
    print(f"rows={a.rows} file={path.stat().st_size / 1e6:.0f} MB json.load={t_load:.3f}s "
          f"load={os.getloadavg()[0]:.1f}")
    slices = None
    for form in a.forms.split(","):
        if not a.compare:
            r = run_child(form, path, a.rows, a.repeat)
            print(f"{form}: {r['time']:.3f}s ({r['time'] / t_load:.2f}x json.load), peak {r['peak'] / 1e6:.0f} MB "
                  f"({r['peak'] / path.stat().st_size:.2f}x the file), {r['n_slices']} slices")
        else:
            ours, theirs = [], []
            for _ in range(a.pairs):
                theirs.append(run_child(form, path, a.rows, a.repeat, a.compare))
                ours.append(run_child(form, path, a.rows, a.repeat))
            r = ours[-1]
            ratio = statistics.median(o["time"] / t["time"] for o, t in zip(ours, theirs))
            faster = sum(o["time"] < t["time"] for o, t in zip(ours, theirs))
            print(f"{form}: {statistics.median(o['time'] for o in ours):.3f}s against "
                  f"{statistics.median(t['time'] for t in theirs):.3f}s: {ratio:.2f}x (faster in {faster} of "
                  f"{a.pairs}), peak {r['peak'] / 1e6:.0f} MB against {theirs[-1]['peak'] / 1e6:.0f} MB "
                  f"({r['peak'] / theirs[-1]['peak']:.2f}x)")
            assert theirs[-1]["slices"] == r["slices"], form
        if slices is None:
            slices = r["slices"]
        assert r["slices"] == slices, form


if __name__ == "__main__":
    main()

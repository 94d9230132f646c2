"""The most resident memory a call adds to the process (Linux): the peak is
reset before the call and read after it, so NumPy's arrays and tolmark's
buffers count alike. Also the timing of the label-map benchmarks."""

import statistics
import time


def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def peak_bytes(fn):
    """Runs fn(); returns (its result, peak resident bytes above the start)."""
    before = _status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    out = fn()
    return out, max(0, _status("VmHWM:") - before)


WARM_UP_SECONDS = 0.25


def median_of(fn, repeat):
    """The median time of `repeat` runs after untimed ones for WARM_UP_SECONDS
    (one at least); the peak over all of them, the first included (it takes
    the block cache's memory)."""
    start, peak = time.perf_counter(), 0
    while True:
        out, p = peak_bytes(fn)
        peak = max(peak, p)
        if time.perf_counter() - start >= WARM_UP_SECONDS:
            break
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out, p = peak_bytes(fn)
        times.append(time.perf_counter() - t0)
        peak = max(peak, p)
    return statistics.median(times), out, peak

"""The most resident memory a call adds to the process (Linux): the peak is
reset before the call and read after it, so NumPy's arrays and tolmark's
buffers count alike."""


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

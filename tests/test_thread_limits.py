"""Worker counts under an address-space limit: a count the machine can hold
runs, one it cannot is an exception, never the end of the process. Each case
runs in a child process that carries the limit."""

import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

resource = pytest.importorskip("resource")

TESTS = str(Path(__file__).resolve().parent)

CHILD = r"""
import json, resource, sys, warnings
sys.path.insert(0, sys.argv[1])
from eval_sets import make_set, to_bytes
import tolmark._core as core

gt, dets = make_set(seed=1, n_images=40)
g, d = to_bytes(gt), to_bytes(dets)
want = core.evaluate_bbox_summary(g, d, "strict", [1, 10, 100], True).stats
soft, hard = resource.getrlimit(resource.RLIMIT_AS)

def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

def limited(limit, fn):
    resource.setrlimit(resource.RLIMIT_AS, (min(limit, hard) if hard != resource.RLIM_INFINITY else limit, hard))
    try:
        return fn()
    except Exception as e:
        return [type(e).__name__, str(e)]
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

def one_shot(n):
    return lambda: core.evaluate_bbox_summary(g, d, "strict", [1, 10, 100], True, num_threads=n).stats == want

def background(n):
    def run():
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            ev = core.BackgroundEvaluator(g, iou_type="bbox", parity_mode="strict", num_threads=n)
            ev.submit(d)
            ok = ev.finalize().stats == want
        return [ok, [str(w.message) for w in seen]]
    return run

out = {"64": limited(4 << 30, one_shot(64)), "bg64": limited(4 << 30, background(64)),
       # Refused by count, before any thread starts; the evaluator's own
       # worker still needs room, which a thousand threads' arenas (64 MiB
       # each, kept for good) may have taken from a fixed 4 GiB.
       "bg_over": limited(mapped() + (1 << 30), background(1001)),
       "cap": limited(4 << 30, one_shot(1000)),
       "over": [limited(4 << 30, one_shot(n)) for n in (1001, 65535, 2**64 - 1)]}
# From no room at all to a few hundred worker stacks, in steps that are no
# multiple of a page: somewhere the stacks, the arenas or a new thread's own
# storage find the room gone.
sweep = []
# First finely, over the first 30 MB: where a worker's stack fits and little
# else does. The module's thread-local storage comes with the stack; made
# lazily, on a worker's first use, it would end the process in this band.
for k in range(300):
    sweep.append(limited(mapped() + k * 100_003, one_shot(1000)))
for k in range(60):
    for run in (one_shot(1000), background(1000)):
        sweep.append(limited(mapped() + k * 6_434_063, run))
out["sweep"] = sweep
out["after"] = one_shot(8)()
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def child_report():
    # glibc reserves 64 MiB of address space for each malloc arena and makes
    # up to eight per processor as threads contend: on 15 busy processors 64
    # workers can reserve the whole 4 GiB in arenas before their stacks are
    # mapped. Eight arenas keep the cases about the pool's own room on any
    # machine.
    env = dict(os.environ, MALLOC_ARENA_MAX="8")
    proc = subprocess.run([sys.executable, "-P", "-c", CHILD, TESTS], capture_output=True, text=True,
                          timeout=600, env=env)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    assert "cannot allocate memory for thread-local data" not in proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_sixty_four_workers_run_under_four_gib(child_report):
    assert child_report["64"] is True
    assert child_report["bg64"] == [True, []]


def test_counts_past_the_cap_raise_before_starting(child_report):
    for (kind, text), n in zip(child_report["over"], (1001, 65535, 2**64 - 1)):
        assert kind == "InvalidConfigError"
        assert text == f"invalid config: failed to build work-stealing pool of {n} threads: " \
                       f"a pool holds at most 1000 threads"
    # A background worker without its pool says so and works on its own.
    ok, seen = child_report["bg_over"]
    assert ok is True
    assert seen == ["BackgroundEvaluator scheduling: failed to build work-stealing pool of 1001 threads: "
                    "a pool holds at most 1000 threads"]


def test_the_cap_runs_or_raises(child_report):
    # Whether a thousand workers fit in 4 GiB depends on the machine (glibc
    # gives each of up to eight per processor a malloc arena of 64 MiB).
    got = child_report["cap"]
    assert got is True or got[0] == "InvalidConfigError", got
    if got is not True:
        assert got[1].startswith("invalid config: failed to build work-stealing pool of 1000 threads: "
                                 "failed to start worker thread"), got


def test_running_out_of_room_is_an_exception(child_report):
    kinds = set()
    for got in child_report["sweep"]:
        if got is True:
            continue
        if isinstance(got[0], bool):  # background: result, warnings
            assert got[0] is True
            for w in got[1]:
                assert w.startswith("BackgroundEvaluator scheduling: failed to build work-stealing pool of 1000 "
                                    "threads: failed to start worker thread"), w
            continue
        kinds.add(got[0])
        assert got[0] in ("ValueError", "InvalidConfigError", "MemoryError"), got
    # The tightest limits refused something.
    assert kinds
    assert child_report["after"] is True


# ELF constants read below (System V ABI, the gABI's dynamic-section flags).
PT_DYNAMIC, PT_TLS = 2, 7
SHT_DYNSYM = 11
DT_NULL, DT_FLAGS = 0, 30
DF_STATIC_TLS = 0x10


def elf_facts(path):
    """The program headers, dynamic-section flags and dynamic symbol names of
    a 64-bit little-endian ELF file, read with struct (no binutils needed)."""
    data = Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        pytest.skip("not a 64-bit little-endian ELF file")
    (_, _, _, _, _, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum, _) = struct.unpack_from(
        "<16sHHIQQQIHHHHHH", data, 0)
    # (type, offset, filesz, memsz, align) of each program header.
    segments = []
    for n in range(phnum):
        p_type, _, p_offset, _, _, p_filesz, p_memsz, p_align = struct.unpack_from(
            "<IIQQQQQQ", data, phoff + n * phentsize)
        segments.append((p_type, p_offset, p_filesz, p_memsz, p_align))
    flags = 0
    for p_type, p_offset, p_filesz, _, _ in segments:
        if p_type != PT_DYNAMIC:
            continue
        for off in range(p_offset, p_offset + p_filesz, 16):
            tag, val = struct.unpack_from("<qQ", data, off)
            if tag == DT_NULL:
                break
            if tag == DT_FLAGS:
                flags |= val
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + n * shentsize) for n in range(shnum)]
    names = []
    for _, sh_type, _, _, sh_offset, sh_size, sh_link, _, _, sh_entsize in sections:
        if sh_type != SHT_DYNSYM:
            continue
        strtab = sections[sh_link][4]
        for off in range(sh_offset, sh_offset + sh_size, sh_entsize):
            st_name = struct.unpack_from("<I", data, off)[0]
            names.append(data[strtab + st_name:data.index(b"\0", strtab + st_name)].decode())
    return segments, flags, names


def test_thread_local_storage_comes_with_the_stack():
    # Storage made on a thread's first use (dynamic TLS, a registered
    # thread_local destructor) is a malloc glibc cannot fail softly.
    import tolmark._core as core
    segments, flags, names = elf_facts(core.__file__)
    assert flags & DF_STATIC_TLS
    assert not [n for n in names if "__cxa_thread_atexit" in n]
    tls = [s for s in segments if s[0] == PT_TLS]
    assert len(tls) == 1
    _, _, _, memsz, align = tls[0]
    # Initial-exec storage of a module loaded late comes from glibc's static
    # surplus, whose optional reserve is 512 bytes by default
    # (glibc.rtld.optional_static_tls); extensions loaded earlier take from the
    # same room (a bare python3 on glibc 2.36 has room for a 1700-byte module
    # and not an 1800-byte one, and with the optional reserve set to 0 for 1024
    # and not 1536). Half of those 512 bytes leaves room for the others.
    size = -(-memsz // max(align, 1)) * max(align, 1)
    assert 0 < size <= 256, tls


def test_imports_after_extensions_that_use_thread_local_storage():
    # Initial-exec storage of a late-loaded module comes from glibc's small
    # static reserve; extensions loaded first (pyarrow's allocator, torch's
    # OpenMP) must leave room for this module's.
    mods = [m for m in ("pyarrow", "torch", "cv2") if __import__("importlib").util.find_spec(m)]
    code = "".join(f"import {m}\n" for m in mods) + "import tolmark._core as c\nprint(c.__name__)\n"
    proc = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0 and proc.stdout.strip() == "tolmark._core", proc.stderr[-2000:]

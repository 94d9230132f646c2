"""Our BLAKE3 against the `blake3` package, on the published test-vector inputs."""

import random

import pytest

blake3 = pytest.importorskip("blake3")

# The published vectors hash the bytes i % 251 for these lengths.
VECTOR_LENGTHS = [0, 1, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5120, 5121,
                  6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400, 65536, 1_000_000]


def ramp(n):
    return bytes(i % 251 for i in range(n))


@pytest.mark.parametrize("n", VECTOR_LENGTHS)
def test_vector_inputs(hooks, n):
    data = ramp(n)
    assert hooks.blake3(data) == blake3.blake3(data).digest()


def test_piecewise_feeding(hooks):
    data = ramp(70_000)
    expected = blake3.blake3(data).digest()
    for step in (1, 3, 64, 1000, 1024, 4097):
        assert hooks.blake3(data[: 70_000 if step > 1 else 5000], step) == blake3.blake3(
            data[: 70_000 if step > 1 else 5000]).digest()
    assert hooks.blake3(data, 0) == expected


def test_random_inputs(hooks):
    rng = random.Random(7)
    for _ in range(50):
        n = rng.randrange(0, 20_000)
        data = rng.randbytes(n)
        assert hooks.blake3(data) == blake3.blake3(data).digest()

"""NumPy-parity numerics against NumPy itself."""

import numpy as np
import pytest


@pytest.fixture
def numpy_mode(hooks):
    """Emulate the installed NumPy's reduction, restoring the setting after."""
    major, minor = (int(p) for p in np.__version__.split(".")[:2])
    before = hooks.use_numpy_version(major, minor)
    yield
    hooks.set_numpy_reduce_buffer(before)


def _sum_lengths():
    return list(range(0, 301)) + [8191, 8192, 8193, 16384, 16385, 80_800, 1_200_000]


@pytest.mark.parametrize("dist", ["uniform", "mixed_sign", "wide_range"])
def test_pairwise_sum_equals_add_reduce(hooks, numpy_mode, dist):
    rng = np.random.default_rng(1234)
    for n in _sum_lengths():
        if dist == "uniform":
            a = rng.random(n)
        elif dist == "mixed_sign":
            a = rng.standard_normal(n)
        else:
            a = rng.standard_normal(n) * 10.0 ** rng.integers(-12, 12, n)
        want = np.add.reduce(a)
        got = hooks.pairwise_sum(a)
        assert np.float64(got).tobytes() == want.tobytes(), (dist, n, got, want)
        # np.sum and np.mean of a contiguous array go through the same reduce.
        assert got == a.sum()


def test_pairwise_sum_special_values(hooks, numpy_mode):
    cases = [
        np.array([-0.0] * 9),
        np.array([np.inf, 1.0, -np.inf] + [0.5] * 20),
        np.array([np.nan] + [1.0] * 300),
        np.array([1e308] * 200),
        np.full(10, 0.1),
    ]
    for a in cases:
        want = np.add.reduce(a)
        assert np.float64(hooks.pairwise_sum(a)).tobytes() == want.tobytes()


def test_default_reduce_buffer_is_current_numpys(hooks):
    # NumPy 2.3 and later sum a contiguous array pairwise as a whole.
    before = hooks.set_numpy_reduce_buffer(0)
    assert hooks.set_numpy_reduce_buffer(before) == 0
    assert hooks.use_numpy_version(2, 2) == before
    assert hooks.use_numpy_version(2, 3) == 8192
    assert hooks.use_numpy_version(1, 26) == 0
    hooks.set_numpy_reduce_buffer(before)


def test_argsort_desc_stable_matches_mergesort_of_negated(hooks):
    rng = np.random.default_rng(7)
    for n in [0, 1, 2, 5, 17, 100, 1000, 50_000]:
        for values in (
            rng.random(n),
            rng.integers(0, 5, n).astype(np.float64) / 4.0,  # many ties
            np.where(rng.random(n) < 0.5, 0.0, -0.0),  # signed zeros tie
            np.where(rng.random(n) < 0.1, np.nan, rng.standard_normal(n) * 1e300),  # NaN last
        ):
            want = np.argsort(-values, kind="mergesort")
            got = np.frombuffer(hooks.argsort_desc_stable(values), dtype=np.int64)
            np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize(
    "n,start,stop",
    [pytest.param(10, 0.5, 0.95, id="10-0-5-0-95"), pytest.param(101, 0.0, 1.0, id="101-0-0-1-0"), pytest.param(2, 0.0, 1.0, id="2-0-0-1-0"), pytest.param(11, 0.0, 1.0, id="11-0-0-1-0"), pytest.param(16, 0.0, 1.0, id="16-0-0-1-0"),
     pytest.param(
         0, 1.0, 2.0, id="0-1-0-2-0"), pytest.param(1, 0.25, 7.0, id="1-0-25-7-0"), pytest.param(7, -3.5, 2.25, id="7-neg3-5-2-25"), pytest.param(1000, 1e-3, 1e3, id="1000-0-001-1000-0"), pytest.param(5, 2.0, 2.0,
         id="5-2-0-2-0",
     ),
     pytest.param(33, 1.0, -1.0, id="33-1-0-neg1-0")],
)
def test_linspace_matches_numpy(hooks, n, start, stop):
    got = np.frombuffer(hooks.linspace(n, start, stop), dtype=np.float64)
    want = np.linspace(start, stop, n)
    assert got.tobytes() == want.tobytes()


def test_linspace_random_grids(hooks):
    rng = np.random.default_rng(99)
    for _ in range(500):
        n = int(rng.integers(2, 400))
        start, stop = rng.standard_normal(2) * 10.0 ** rng.integers(-3, 4)
        got = np.frombuffer(hooks.linspace(n, start, stop), dtype=np.float64)
        assert got.tobytes() == np.linspace(start, stop, n).tobytes(), (n, start, stop)

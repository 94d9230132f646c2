import inspect
import shutil
import subprocess

import pytest

import tolmark._core as core

# Names registered so far, in registration order; later work inserts its
# functions and classes at their places.
EXCEPTIONS = [
    "OutOfBudgetError",
    "QueueFullError",
    "MemoryBudgetWarning",
    "InvalidAnnotationError",
    "NonFiniteError",
    "DimensionMismatchError",
    "InvalidConfigError",
    "PartialFormatMismatch",
    "PartialDatasetMismatch",
    "PartialParamsMismatch",
    "PartialPartitionOverlap",
    "PartialRankCollision",
]


def test_version_matches_attribute():
    assert core.version() == "0.4.1"
    assert core.__version__ == "0.4.1"
    assert core.__all__[0] == "version"


def test_version_signature_and_arguments():
    assert str(inspect.signature(core.version)) == "()"
    assert core.version.__module__ == core.__name__
    assert core.version.__self__ is core
    assert core.version.__doc__ == "Returns the version string of the native core, the same as `__version__`."
    with pytest.raises(TypeError):
        core.version(1)
    with pytest.raises(TypeError):
        core.version(x=1)


def test_all_lists_registered_names_in_order():
    names = core.__all__
    assert isinstance(names, list)
    assert len(names) == len(set(names))
    for name in names:
        assert hasattr(core, name)
    # The exception classes come as one block, in order, right before __version__.
    i = names.index("OutOfBudgetError")
    assert names[i : i + len(EXCEPTIONS)] == EXCEPTIONS
    assert names[i + len(EXCEPTIONS)] == "__version__"
    assert names.index("version") < i


def test_reimport_gives_same_classes_new_functions():
    import importlib.util
    import sys

    spec = importlib.util.find_spec("tolmark._core")
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    assert fresh is not sys.modules["tolmark._core"]
    assert fresh.__all__ == core.__all__
    assert fresh.OutOfBudgetError is core.OutOfBudgetError
    assert fresh.version is not core.version
    assert fresh.version.__self__ is fresh


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not available")
def test_only_init_entry_is_exported():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", core.__file__], capture_output=True, text=True, check=True
    ).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit__core"]


def test_hooks_module_loads(hooks):
    assert hooks.ping() == "pong"


def test_module_add_creates_and_extends_all(hooks):
    import types

    m = types.ModuleType("scratch")
    hooks.frame_module_add(m, "first", 1)
    hooks.frame_module_add(m, "second", "two")
    assert m.__all__ == ["first", "second"]
    assert (m.first, m.second) == (1, "two")


def test_module_add_refuses_non_list_all(hooks):
    import types

    m = types.ModuleType("scratch")
    m.__all__ = ("first",)
    with pytest.raises(TypeError, match="`__all__` is not a list"):
        hooks.frame_module_add(m, "second", 2)
    assert not hasattr(m, "second")

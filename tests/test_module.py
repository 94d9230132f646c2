import inspect

import pytest

import tolmark._core as core


def test_version_matches_attribute():
    assert core.version() == "0.4.1"
    assert core.__version__ == "0.4.1"
    assert core.__all__[0] == "version"


def test_version_signature_and_arguments():
    assert str(inspect.signature(core.version)) == "()"
    assert core.version.__module__ == core.__name__
    assert core.version.__self__ is core
    with pytest.raises(TypeError):
        core.version(1)


def test_hooks_module_loads(hooks):
    assert hooks.ping() == "pong"

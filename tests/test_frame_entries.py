import gc
import inspect
import sys

import pytest


def panic_class(hooks):
    try:
        hooks.frame_panic("text")
    except BaseException as e:  # noqa: B036 - the panic is no Exception
        return type(e)
    raise AssertionError("no panic")


@pytest.mark.parametrize(
    "how,text",
    [
        pytest.param(
            "text", "index 7 out of range for length 3",
            id="text-index-7-out-of-range-for-length-3",
        ),
        pytest.param("panic", "failed to allocate a Python str", id="panic-failed-to-allocate-a-python-str"),
        pytest.param(
            "opaque", "native code panicked without a message",
            id="opaque-native-code-panicked-without-a-message",
        ),
    ],
)
def test_panic_is_not_an_exception(hooks, how, text):
    caught_as_exception = False
    try:
        try:
            hooks.frame_panic(how)
        except Exception:
            caught_as_exception = True
    except BaseException as e:  # noqa: B036
        assert issubclass(type(e), BaseException)
        assert not issubclass(type(e), Exception)
        assert str(e) == text
    assert not caught_as_exception


def test_panic_in_method(hooks):
    p = hooks.frame_probe(3, "x")
    with pytest.raises(BaseException) as info:
        try:
            p.explode()
        except Exception:
            pytest.fail("the panic was caught as an Exception")
    assert info.type is panic_class(hooks)
    assert str(info.value) == "probe exploded"


def test_no_panic_returns_normally(hooks):
    assert hooks.frame_panic("none") is None


def test_failure_in_deallocation_is_unraisable(hooks):
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append((u.exc_type, str(u.exc_value)))
    try:
        p = hooks.frame_probe(1, "doomed", True)
        del p
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1
    assert seen[0][0] is panic_class(hooks)
    assert seen[0][1] == "probe refused to drop"


def test_references_dropped_without_the_lock_are_queued(hooks):
    obj = object()
    before = sys.getrefcount(obj)
    while_released, after = hooks.frame_pending(obj)
    assert while_released >= 1
    assert after == 0
    assert sys.getrefcount(obj) == before


def test_deferred_error_made_without_the_lock(hooks):
    with pytest.raises(ValueError, match="^made without the lock$"):
        hooks.frame_deferred_from_thread()


# --- heap types -------------------------------------------------------------


def test_class_cannot_be_called_or_subclassed(hooks):
    p = hooks.frame_probe(3, "x")
    cls = type(p)
    assert cls.__module__ == "tolmark._core"
    assert cls.__name__ == cls.__qualname__ == "FrameProbe"
    assert cls.__doc__ == "A test-only class built like the module's result classes."
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert not cls.__flags__ & (1 << 8)  # not flagged immutable


def test_instances_are_frozen(hooks):
    p = hooks.frame_probe(3, "x")
    assert (p.value, p.label) == (3, "x")
    assert not hasattr(p, "__dict__")
    with pytest.raises(AttributeError):
        p.value = 4
    with pytest.raises(AttributeError):
        del p.label
    with pytest.raises(AttributeError):
        p.other = 1
    assert repr(p) == "FrameProbe(value=3)"
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(p)


def test_method_text_signature(hooks):
    p = hooks.frame_probe(3, "x")
    sig = inspect.signature(type(p).scaled)
    assert str(sig) == "(self, /, factor, *, offset=0)"
    assert str(inspect.signature(p.scaled)) == "(factor, *, offset=0)"
    assert type(p).scaled.__doc__ == "value * factor + offset."
    assert str(inspect.signature(p.explode)) == "()"
    assert p.scaled(2) == 6
    assert p.scaled(2, offset=1) == 7
    assert p.scaled(factor=3) == 9


def test_instance_check_by_class(hooks):
    p = hooks.frame_probe(3, "x")
    assert p.same(hooks.frame_probe(3, "y"))
    assert not p.same(hooks.frame_probe(4, "x"))
    assert not p.same(3)
    assert not p.same(None)


# --- argument reader --------------------------------------------------------


def test_reader_binds_positional_and_keywords(hooks):
    r = hooks.frame_read_args(b"abc", None, "strict", [1, 10, 100], True)
    assert r == (3, None, "strict", [1, 10, 100], True, False, None, None)
    r = hooks.frame_read_args(
        b"", 5, parity_mode="corrected", max_dets=(100,), use_cats=False, num_threads=8, rank_id=4294967295
    )
    assert r == (0, 5, "corrected", [100], False, False, 8, 4294967295)
    r = hooks.frame_read_args(b"", 5, "strict", range(3), True, True, None)
    assert r == (0, 5, "strict", [0, 1, 2], True, True, None, None)


@pytest.mark.parametrize(
    "args,kwargs,text",
    [
        pytest.param(
            (b"", 1, "s", [1], True, False, None, 3), {}, "takes from 5 to 7 positional arguments but 8 were given",
            id="takes-from-5-to-7-positional-arguments",
        ),
        pytest.param(
            (b"", 1, "s", [1]), {}, "missing 1 required positional argument: 'use_cats'",
            id="missing-1-required-positional-argument",
        ),
        pytest.param(
            (b"",), {}, "missing 4 required positional arguments: 'dt', 'parity_mode', 'max_dets', and 'use_cats'",
            id="b-missing-4-required-positional-arguments",
        ),
        pytest.param(
            (b"", 1, "s", [1], True), {"bogus": 1}, "got an unexpected keyword argument 'bogus'",
            id="got-an-unexpected-keyword-argument-bogus",
        ),
        pytest.param(
            (b"", 1, "s", [1], True), {"dt": 1}, "got multiple values for argument 'dt'",
            id="got-multiple-values-for-argument-dt",
        ),
    ],
)
def test_reader_binding_errors(hooks, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        hooks.frame_read_args(*args, **kwargs)
    assert str(info.value) == "frame_read_args() " + text


@pytest.mark.parametrize(
    "index,value,exc,name",
    [
        pytest.param(0, "not bytes", TypeError, "gt_json", id="0-not-bytes-gt-json"),
        pytest.param(2, b"strict", TypeError, "parity_mode", id="2-parity-mode"),
        pytest.param(3, [1, "x"], TypeError, "max_dets", id="3-1-x-max-dets"),
        pytest.param(3, [1, -1], OverflowError, "max_dets", id="3-max-dets"),
        pytest.param(3, "100", TypeError, "max_dets", id="3-100-max-dets"),
        pytest.param(3, 100, TypeError, "max_dets", id="3-100-max-dets-2"),
        pytest.param(4, 1, TypeError, "use_cats", id="4-1-use-cats"),
        pytest.param(6, 1.5, TypeError, "num_threads", id="6-1-5-num-threads"),
        pytest.param(6, -1, OverflowError, "num_threads", id="6-neg1-num-threads"),
        pytest.param(7, 2**32, OverflowError, "rank_id", id="7-rank-id"),
    ],
)
def test_conversion_errors_keep_type_and_get_note(hooks, index, value, exc, name):
    args = [b"", None, "strict", [1], True, False, None, None]
    args[index] = value
    with pytest.raises(exc) as info:
        hooks.frame_read_args(*args[:7], rank_id=args[7])
    assert type(info.value) is exc
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_integer_conversion_message_is_the_interpreters(hooks):
    with pytest.raises(TypeError, match="'str' object cannot be interpreted as an integer"):
        hooks.frame_read_args(b"", None, "strict", [1, "x"], True)


class Seq:
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i < 2:
            return i + 7
        raise IndexError


@pytest.mark.parametrize(
    "value,expected",
    [
        pytest.param((3, 1, 3), [3, 1, 3], id="3-1-3-3-1-3"),
        pytest.param(range(2, 5), [2, 3, 4], id="range-2-3-4"),
        pytest.param(b"\x01\x02", [1, 2], id="1-2"),
        pytest.param([-1, 2**63 - 1], [-1, 2**63 - 1], id="i64-extremes"),
        pytest.param(Seq(), [7, 8], id="seq-7-8"),
    ],
)
def test_ids_accepted(hooks, value, expected):
    assert hooks.frame_ids(value) == expected


def test_ids_numpy_integers(hooks):
    np = pytest.importorskip("numpy")
    assert hooks.frame_ids([np.int64(5), np.int32(5)]) == [5, 5]
    assert hooks.frame_ids(np.array([4, 2], dtype=np.int64)) == [4, 2]


@pytest.mark.parametrize(
    "value,exc,text",
    [
        pytest.param(
            "12", TypeError, "a str cannot be extracted into a sequence of values",
            id="12-a-str-cannot-be-extracted-into-a",
        ),
        pytest.param(
            5, TypeError, "'int' object is not an instance of 'Sequence'; pass a list, such as [5] for one value",
            id="5-int-object-is-not-an-instance-of",
        ),
        pytest.param(
            None, TypeError, "'None' is not an instance of 'Sequence'",
            id="none-is-not-an-instance-of-sequence",
        ),
        pytest.param([1.5], TypeError, None, id="1-5"),
        pytest.param([2**63], OverflowError, None, id="past-i64"),
    ],
)
def test_ids_rejected(hooks, value, exc, text):
    with pytest.raises(exc) as info:
        hooks.frame_ids(value)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'ids'"]

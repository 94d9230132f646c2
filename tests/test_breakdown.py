"""The Breakdown handle: validation, getters, equality."""
import pytest

import tolmark._core as core

B = core.Breakdown


def test_ranges_surface():
    b = B.from_ranges("area", [("all", 0, 1e10), ("small", 0.0, 1024)])
    assert repr(b) == "Breakdown(kind=range, axis=area, len=2)"
    assert len(b) == 2 and b.kind == "range" and b.axis == "area"
    assert b.buckets == [("all", 0.0, 1e10), ("small", 0.0, 1024.0)]
    with pytest.raises(AttributeError, match="Breakdown.class_groups is only available on class-group breakdowns; this breakdown was built via from_ranges — use .buckets instead"):
        b.class_groups
    assert B.from_ranges("a", [("x", -0.0, -0.0)]).buckets == [("x", -0.0, -0.0)]
    # An open top, as pycocotools takes for an area range.
    assert B.from_ranges("a", [("x", 0, float("inf"))]).buckets == [("x", 0.0, float("inf"))]
    with pytest.raises(TypeError):
        hash(b)
    with pytest.raises(TypeError):
        B()


def test_groups_surface():
    g = B.from_class_groups("cls", [("a", [3, 1, 2]), ("b", (7,))])
    assert g.class_groups == [("a", [1, 2, 3]), ("b", [7])]
    assert g.kind == "class_groups" and len(g) == 2
    with pytest.raises(AttributeError, match="Breakdown.buckets is only available on range breakdowns"):
        g.buckets
    assert g == B.from_class_groups("cls", [("a", [2, 3, 1]), ("b", [7])])
    assert g != B.from_class_groups("other", [("a", [1, 2, 3]), ("b", [7])])
    assert (g == (1, 2)) is False
    with pytest.raises(TypeError):
        g < g
    r1 = B.from_ranges("area", [("s", 0, 1), ("m", 1, 2)])
    assert r1 == B.from_ranges("area", [("s", 0, 1), ("m", 1, 2)])
    assert r1 != B.from_ranges("area", [("m", 1, 2), ("s", 0, 1)])
    assert r1 != g
    assert B.from_class_groups("c", [("a", [4294967295])]).class_groups == [("a", [4294967295])]


@pytest.mark.parametrize(
    "call,exc,msg",
    [
        pytest.param(
            lambda: B.from_ranges("a", []), ValueError, "Breakdown.from_ranges: buckets must be non-empty",
            id="from_ranges-breakdown-from-ranges-buckets-must-be",
        ),
        pytest.param(lambda: B.from_ranges("a", [("x", 2.0, 1.0)]), ValueError,
         "Breakdown.from_ranges: bucket[0] requires lo <= hi, got lo=2, hi=1", id="from_ranges-breakdown-from-ranges-bucket-0-requires"),
        pytest.param(lambda: B.from_ranges("a", [("x", 0, 1), ("y", 0, float("nan"))]), ValueError,
         "Breakdown.from_ranges: bucket[1] hi must be a number, got NaN", id="from_ranges-breakdown-from-ranges-bucket-1-hi-must"),
        pytest.param(lambda: B.from_ranges("a", [("x", float("inf"), float("inf"))]), ValueError,
         "Breakdown.from_ranges: bucket[0] lo must be finite, got inf", id="from_ranges-lo-inf"),
        pytest.param(lambda: B.from_ranges("a", [("x", float("nan"), 1)]), ValueError,
         "Breakdown.from_ranges: bucket[0] lo must be finite, got NaN", id="from_ranges-breakdown-from-ranges-bucket-0-lo-must"),
        # A negative lo is taken; lo > hi is refused below 0 too.
        pytest.param(lambda: B.from_ranges("a", [("x", -0.5, -1)]), ValueError,
         "Breakdown.from_ranges: bucket[0] requires lo <= hi, got lo=-0.5, hi=-1", id="from_ranges-negative-lo-above-hi"),
        pytest.param(lambda: B.from_ranges("a", [("x", -float("inf"), 1)]), ValueError,
         "Breakdown.from_ranges: bucket[0] lo must be finite, got -inf", id="from_ranges-lo-minus-inf"),
        pytest.param(lambda: B.from_ranges("a", [("x", 0, 1), ("x", 0, 2)]), ValueError,
         "Breakdown.from_ranges: duplicate bucket label x", id="from_ranges-breakdown-from-ranges-duplicate-bucket"),
        pytest.param(
            lambda: B.from_ranges("a", [["x", 0, 1]]), TypeError, "'list' object is not an instance of 'tuple'",
            id="from_ranges-list-object-is-not-an-instance-of-tuple",
        ),
        pytest.param(
            lambda: B.from_ranges("a", [("x", 0)]), ValueError, "expected tuple of length 3, but got tuple of length 2",
            id="from_ranges-expected-tuple-of-length-3-but-got",
        ),
        pytest.param(
            lambda: B.from_ranges("a", "abc"), TypeError, "a str cannot be extracted",
            id="from_ranges-a-str-cannot-be-extracted",
        ),
        pytest.param(
            lambda: B.from_class_groups("c", []), ValueError, "Breakdown.from_class_groups: groups must be non-empty",
            id="from_class_groups-breakdown-from-class-groups-groups-must",
        ),
        pytest.param(lambda: B.from_class_groups("c", [("g", [])]), ValueError,
         "Breakdown.from_class_groups: group[0] g has empty class_ids", id="from_class_groups-breakdown-from-class-groups-group-0-g"),
        pytest.param(lambda: B.from_class_groups("c", [("g", [1]), ("g", [2])]), ValueError,
         "Breakdown.from_class_groups: duplicate group label g", id="from_class_groups-breakdown-from-class-groups-duplicate"),
        pytest.param(lambda: B.from_class_groups("c", [("g", [1, 1])]), ValueError,
         "Breakdown.from_class_groups: class id 1 appears in multiple groups (partition discipline)", id="from_class_groups-breakdown-from-class-groups-class-id-1"),
        pytest.param(
            lambda: B.from_class_groups("c", [("g", [-1])]), OverflowError, "",
            id="from_class_groups",
        ),
        pytest.param(
            lambda: B.from_class_groups("c", [("g", [4294967296])]), OverflowError, "",
            id="from_class_groups-2",
        ),
        pytest.param(
            lambda: B.from_class_groups("c", [("g", "12")]), TypeError, "a str cannot be extracted",
            id="from_class_groups-a-str-cannot-be-extracted",
        ),
    ],
)
def test_validation(call, exc, msg):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(msg), str(info.value)


def test_conversion_errors_name_the_argument():
    with pytest.raises(TypeError) as info:
        B.from_ranges("a", [["x", 0, 1]])
    assert "while processing 'buckets'" in "".join(info.value.__notes__)

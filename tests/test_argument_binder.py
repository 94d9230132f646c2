# The argument binder as a user meets it: an unknown keyword is answered
# with the accepted one it stands for (the peers' spellings, close
# misspellings), every mapping argument takes any Mapping, a bool is no key
# or class id, and no object of the module pickles or copies into a broken
# one.
import collections.abc
import copy
import inspect
import json
import pickle
import re
import types

import numpy as np
import pytest

import tolmark._core as core

GT = {
    "images": [{"id": 1, "width": 8, "height": 8}],
    "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 4, 4], "area": 16, "iscrowd": 0,
                     "segmentation": [[0, 0, 4, 0, 4, 4, 0, 4]]}],
    "categories": [{"id": 1, "name": "a"}],
}
GT_B = json.dumps(GT).encode()
DT_B = json.dumps([{"image_id": 1, "category_id": 1, "bbox": [0, 0, 4, 4], "score": 0.9}]).encode()
LADDER = [1, 10, 100]


# ---------------------------------------------------------------------------
# Unknown keywords.

def entry_points():
    """Every function, static method and constructor of the module, with the
    names it accepts by keyword."""
    for name in sorted(dir(core)):
        obj = getattr(core, name)
        if name.startswith("_") or (isinstance(obj, type) and issubclass(obj, BaseException)):
            continue
        found = [(name, obj)]
        if isinstance(obj, type):
            found += [(f"{name}.{a}", getattr(obj, a)) for a, raw in vars(obj).items()
                      if isinstance(raw, staticmethod) and not a.startswith("_")]
        for qual, fn in found:
            try:
                params = inspect.signature(fn).parameters.values()
            except (TypeError, ValueError):
                continue
            names = [p.name for p in params if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD, p.POSITIONAL_ONLY)]
            if names:
                yield qual, fn, names


ENTRIES = list(entry_points())


def folded(name):
    return name.replace("_", "").lower()


def distance(a, b):
    # Edit distance with adjacent transpositions.
    d = [[i + j if i * j == 0 else 0 for j in range(len(b) + 1)] for i in range(len(a) + 1)]
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1]))
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                d[i][j] = min(d[i][j], d[i - 2][j - 2] + 1)
    return d[len(a)][len(b)]


def refusal(fn, **kwargs):
    with pytest.raises(TypeError) as e:
        fn(**kwargs)
    return str(e.value)


def test_the_walk_sees_functions_statics_and_constructors():
    quals = {q for q, _, _ in ENTRIES}
    for q in ("evaluate_bbox_summary", "CocoDataset.from_json", "BackgroundEvaluator", "evaluate_panoptic",
              "merge_semantic_partials", "optimal_lrp_keypoints", "PanopticDataset.from_arrays"):
        assert q in quals
    assert len(ENTRIES) > 60


def misspellings(name):
    """A swap of two letters and a letter dropped, inside the name."""
    mid = len(name) // 2
    swapped = name[:mid - 1] + name[mid] + name[mid - 1] + name[mid + 1:]
    dropped = name[:mid] + name[mid + 1:]
    return {s for s in (swapped, dropped) if s != name}


@pytest.mark.parametrize("qual, fn, names", ENTRIES, ids=[q for q, _, _ in ENTRIES])
def test_a_misspelt_keyword_names_the_closest_accepted_one(qual, fn, names):
    checked = 0
    for name in names:
        if len(folded(name)) < 4:
            continue
        for slip in misspellings(name):
            if slip in names:
                continue
            msg = refusal(fn, **{slip: 1})
            assert f"got an unexpected keyword argument '{slip}'" in msg, (qual, msg)
            said = re.search(r"; did you mean (\w+)\?$", msg)
            assert said, (qual, slip, msg)
            # The name offered is one the function takes, and none it takes
            # is closer.
            assert said[1] in names, (qual, msg)
            assert distance(folded(slip), folded(said[1])) <= distance(folded(slip), folded(name)), (qual, msg)
            checked += 1
    assert checked > 0 or all(len(folded(n)) < 4 for n in names)


def test_an_unrelated_keyword_gets_no_guess():
    msg = refusal(core.evaluate_bbox_summary, colour=1)
    assert msg == "evaluate_bbox_summary() got an unexpected keyword argument 'colour'"


MAPS = {1: np.zeros((2, 2), np.uint8)}
PEERS = [
    # (function, the peer's keyword, the name the hint gives, arguments with which the named one is taken)
    pytest.param(core.evaluate_bbox_summary, "maxDets", "max_dets",
                 lambda k: core.evaluate_bbox_summary(GT_B, DT_B, "strict", use_cats=True, **{k: LADDER}),
                 id="summary-maxDets"),
    pytest.param(core.evaluate_bbox_grid, "maxDets", "max_dets_per_image",
                 lambda k: core.evaluate_bbox_grid(GT_B, DT_B, "strict", use_cats=True, **{k: 100}),
                 id="grid-maxDets"),
    pytest.param(core.evaluate_segm_summary, "useCats", "use_cats",
                 lambda k: core.evaluate_segm_summary(GT_B, DT_B, "strict", LADDER, **{k: False}),
                 id="summary-useCats"),
    pytest.param(core.BackgroundEvaluator, "iouType", "iou_type",
                 lambda k: core.BackgroundEvaluator(GT_B, **{k: "segm"}), id="background-iouType"),
    pytest.param(core.evaluate_instance_to_partial, "iouType", "iou_type",
                 lambda k: core.evaluate_instance_to_partial(GT_B, DT_B, rank_id=0, **{k: "bbox"}),
                 id="partial-iouType"),
    pytest.param(core.evaluate_bbox_grid, "iouThrs", "iou_thresholds",
                 lambda k: core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True, **{k: [0.5]}),
                 id="grid-iouThrs"),
    pytest.param(core.confusion_matrix_bbox, "iouThrs", "iou_threshold", None, id="confusion-iouThrs"),
    pytest.param(core.evaluate_panoptic, "iouThrs", "pq_iou_threshold", None, id="panoptic-iouThrs"),
    pytest.param(core.evaluate_segm_grid, "areaRng", "area_ranges", None, id="grid-areaRng"),
    pytest.param(core.evaluate_bbox_grid, "recThrs", "recall_thresholds",
                 lambda k: core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True, **{k: [0.0, 1.0]}),
                 id="grid-recThrs"),
    pytest.param(core.evaluate_bbox_partitioned, "iou_thresholds", "iou_thresholds", None,
                 id="partitioned-own-name"),
    pytest.param(core.evaluate_semantic_from_arrays, "ignore_index", "ignore_label",
                 lambda k: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict", **{k: 255}),
                 id="semantic-ignore_index"),
    pytest.param(core.evaluate_semantic_from_arrays, "num_classes", "n_classes",
                 lambda k: core.evaluate_semantic_from_arrays(MAPS, MAPS, parity_mode="strict", **{k: 3}),
                 id="semantic-num_classes"),
    pytest.param(core.BackgroundSemanticEvaluator, "num_classes", "n_classes",
                 lambda k: core.BackgroundSemanticEvaluator(parity_mode="strict", **{k: 3}),
                 id="background-semantic-num_classes"),
    pytest.param(core.merge_semantic_partials, "ignore_index", "ignore_label", None, id="merge-ignore_index"),
    pytest.param(core.evaluate_keypoints_summary, "kpt_oks_sigmas", "sigmas", None, id="keypoints-sigmas"),
    pytest.param(core.BackgroundEvaluator, "parity", "parity_mode",
                 lambda k: core.BackgroundEvaluator(GT_B, **{k: "corrected"}), id="background-head-of-name"),
]


@pytest.mark.parametrize("fn, peer, name, works", PEERS)
def test_the_peers_spellings_name_the_modules_argument(fn, peer, name, works):
    if peer == name:
        # The function takes it under that name: nothing to answer.
        assert peer in inspect.signature(fn).parameters
        return
    msg = refusal(fn, **{peer: 1})
    assert msg.endswith(f"got an unexpected keyword argument '{peer}'; did you mean {name}?"), msg
    assert name in inspect.signature(fn).parameters
    if works is not None:
        works(name)


# A peer's argument the function has no counterpart of: the hint names the
# function that takes it, which exists and takes it.
ELSEWHERE = [
    pytest.param(core.evaluate_bbox_summary, "iouThrs", "iou_thresholds", "evaluate_bbox_grid", id="summary-iouThrs"),
    pytest.param(core.evaluate_segm_summary_with_dataset, "areaRng", "area_ranges", "evaluate_segm_grid_with_dataset",
                 id="with-dataset-areaRng"),
    pytest.param(core.optimal_lrp_segm, "recThrs", "recall_thresholds", "evaluate_segm_grid", id="lrp-recThrs"),
    pytest.param(core.evaluate_keypoints_summary, "iou_thresholds", "iou_thresholds", "evaluate_keypoints_grid",
                 id="keypoints-iou_thresholds"),
]


@pytest.mark.parametrize("fn, peer, arg, other", ELSEWHERE)
def test_a_peers_argument_of_another_function_names_that_function(fn, peer, arg, other):
    assert arg not in inspect.signature(fn).parameters
    msg = refusal(fn, **{peer: 1})
    assert msg.endswith(f"; this function takes none: pass {arg}= to {other}"), msg
    assert arg in inspect.signature(getattr(core, other)).parameters


@pytest.mark.parametrize("fn, others", [
    pytest.param(core.evaluate_bbox_summary, ["evaluate_segm_summary", "evaluate_keypoints_summary",
                                              "evaluate_boundary_summary"], id="summary"),
    pytest.param(core.evaluate_segm_grid_with_dataset, ["evaluate_bbox_grid_with_dataset"], id="grid-with-dataset"),
    pytest.param(core.optimal_lrp_keypoints, ["optimal_lrp_bbox", "optimal_lrp_segm", "optimal_lrp_boundary"],
                 id="lrp"),
])
def test_iou_type_on_a_kind_of_function_names_the_functions_of_the_other_kinds(fn, others):
    msg = refusal(fn, iouType="segm")
    said = re.search(r"; the function's name gives the kind: call (.+) for another$", msg)
    assert said, msg
    named = re.split(r", | or ", said[1])
    assert named == others
    assert all(callable(getattr(core, n)) for n in named)


# ---------------------------------------------------------------------------
# Hints that must be true: the threshold of the analysis functions, a name
# the call already fills, the module's way to a subset of images or
# categories.

def gt_ladder_call(**kwargs):
    return lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict", LADDER, True, **kwargs)


HINTS = [
    pytest.param(lambda: core.optimal_lrp_bbox(iouThrs=0.5), "; did you mean tp_threshold?", id="lrp-iouThrs"),
    pytest.param(lambda: core.evaluate_segm_partitioned_lrp(iou_thresholds=[0.5]), "; did you mean tp_threshold?",
                 id="partitioned-lrp-iou_thresholds"),
    pytest.param(lambda: core.error_decomposition_boundary(iouThrs=0.5), "; did you mean t_f?",
                 id="decomposition-iouThrs"),
    pytest.param(lambda: core.fp_iou_histogram_segm(iou_thresholds=[0.5]), "; did you mean t_f?",
                 id="histogram-iou_thresholds"),
    pytest.param(lambda: core.evaluate_panoptic_partitioned(iouThrs=0.5),
                 "; this function takes none: pass pq_iou_threshold= to evaluate_panoptic", id="panoptic-partitioned"),
    # Filled by position, by keyword, and a misspelling of a filled name.
    pytest.param(gt_ladder_call(maxDets=[1]),
                 "; did you mean max_dets? It is already given by position, so drop maxDets", id="maxDets-by-position"),
    pytest.param(lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict", maxDets=[1], max_dets=LADDER, use_cats=True),
                 "; did you mean max_dets? It is already given, so drop maxDets", id="maxDets-by-keyword"),
    pytest.param(gt_ladder_call(use_cat=False),
                 "; did you mean use_cats? It is already given by position, so drop use_cat",
                 id="misspelling-by-position"),
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict", num_classes=3),
                 "; did you mean n_classes? It is already given by position, so drop num_classes", id="num_classes"),
    # imgIds.
    pytest.param(gt_ladder_call(imgIds=[1]), "; this function takes none: for a subset of images, pass manifest= to "
                 "evaluate_bbox_partitioned with a slice of those image ids", id="summary-imgIds"),
    pytest.param(lambda: core.optimal_lrp_keypoints(imgIds=[1]), "; this function takes none: for a subset of images, "
                 "pass manifest= to evaluate_keypoints_partitioned_lrp with a slice of those image ids",
                 id="lrp-imgIds"),
    pytest.param(lambda: core.evaluate_segm_partitioned(img_ids=[1]),
                 "; for a subset of images, pass manifest= with a slice of those image ids", id="partitioned-img_ids"),
    pytest.param(lambda: core.evaluate_semantic_from_pngs(imgIds=[1]), "; this function takes none: for a subset of "
                 "images, keep only their keys in gt_paths and dt_paths", id="semantic-imgIds"),
    pytest.param(lambda: panoptic_handles(dict)[0].subset_by_image_ids(imgIds=[1]), "; did you mean ids?",
                 id="panoptic-subset-imgIds"),
    pytest.param(lambda: core.error_decomposition_bbox(imgIds=[1]), "", id="decomposition-imgIds-nothing"),
    # catIds.
    pytest.param(lambda: core.evaluate_panoptic(catIds=[1]), "; did you mean category_filter?", id="panoptic-catIds"),
    pytest.param(lambda: core.evaluate_semantic_partitioned(catIds=[1]), "; did you mean class_filter?",
                 id="semantic-catIds"),
    pytest.param(lambda: core.evaluate_semantic_to_partial(cat_ids=[1]), "; this function takes none: read those "
                 "classes' rows of the per-class table, semantic_per_class_to_arrow_pycapsule", id="semantic-partial"),
    pytest.param(gt_ladder_call(catIds=[1]), "; this function takes none: read those categories' rows of the "
                 "per-class table, per_class_to_arrow_pycapsule", id="summary-catIds"),
    pytest.param(lambda: core.BackgroundEvaluator(GT_B, catIds=[1]), "; this function takes none: read those "
                 "categories' rows of the per-class table, finalize_with_tables(per_class=True)",
                 id="background-catIds"),
    pytest.param(lambda: core.optimal_lrp_segm(catIds=[1]), "; this function takes none: read those categories' "
                 "entries of the report's per_class list", id="lrp-catIds"),
    pytest.param(lambda: core.merge_panoptic_partials(catIds=[1]), "; this function takes none: read those "
                 "categories' rows of the per-class table, panoptic_per_class_to_arrow_pycapsule", id="panoptic-merge"),
]


@pytest.mark.parametrize("call, hint", HINTS)
def test_a_hint_is_true_for_the_function_and_the_call(call, hint):
    with pytest.raises(TypeError) as e:
        call()
    msg = str(e.value)
    assert re.search(r"got an unexpected keyword argument '\w+'" + re.escape(hint) + "$", msg), msg


def test_an_already_given_name_is_dropped_not_renamed():
    # The rename the old hint asked for is a second value; dropping the
    # keyword is the call that works.
    with pytest.raises(TypeError, match="got multiple values for argument 'max_dets'"):
        core.evaluate_bbox_summary(GT_B, DT_B, "strict", LADDER, True, max_dets=[1])
    assert gt_ladder_call()().stats[0] > 0.99


def test_the_report_of_an_lrp_function_has_the_per_class_list_its_hint_names():
    two = json.loads(GT_B)
    two["categories"].append({"id": 2, "name": "b"})
    report = core.optimal_lrp_bbox(json.dumps(two).encode(), DT_B, "strict", 0.5, [0.5], 100, True)
    assert [c["category_id"] for c in report["per_class"]] == [1, 2]
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "k": "a"}]}
    part = core.evaluate_bbox_partitioned_lrp(GT_B, DT_B, "strict", 0.5, [0.5], 100, True, manifest)
    assert [c["category_id"] for c in part.overall["per_class"]] == [1]


# The walk: every entry point of the module, methods of its objects too,
# against every spelling of the peers.

PEER_JOBS = {
    # The peer's spelling -> the names of this module's arguments that do its job.
    "maxDets": r"max_dets|max_dets_per_image",
    "max_detection_thresholds": r"max_dets|max_dets_per_image",
    "useCats": r"use_cats",
    "iouType": r"iou_type",
    "iouThrs": r"iou_thresholds|iou_threshold|pq_iou_threshold|tp_threshold|t_f",
    "iou_thrs": r"iou_thresholds|iou_threshold|pq_iou_threshold|tp_threshold|t_f",
    "iou_thresholds": r"iou_thresholds|iou_threshold|pq_iou_threshold|tp_threshold|t_f",
    "recThrs": r"recall_thresholds",
    "rec_thrs": r"recall_thresholds",
    "rec_thresholds": r"recall_thresholds",
    "areaRng": r"area_ranges",
    "area_rng": r"area_ranges",
    "ignore_index": r"ignore_label",
    "num_classes": r"n_classes",
    "kpt_oks_sigmas": r"sigmas",
    "imgIds": r"ids|manifest",
    "img_ids": r"ids|manifest",
    "catIds": r"category_filter|class_filter",
    "cat_ids": r"category_filter|class_filter",
}

# An object of each class whose methods take arguments, made once per test.
INSTANCE_MAKERS = {
    "Accumulated": lambda: core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True).accumulate(LADDER),
    "EvalGrid": lambda: core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True),
    "EvalCells": lambda: core.cells_from_grid(core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True)),
    "ConfusionMatrix": lambda: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict").confusion_matrix,
    "PanopticDataset": lambda: panoptic_handles(dict)[0],
    "PanopticPredictions": lambda: panoptic_handles(dict)[1],
    "PanopticSummary": lambda: panoptic_summary(),
    "BackgroundEvaluator": lambda: core.BackgroundEvaluator(GT_B),
    "BackgroundSemanticEvaluator": lambda: core.BackgroundSemanticEvaluator(3, "strict"),
    "BackgroundPanopticEvaluator": lambda: core.BackgroundPanopticEvaluator(b'[{"id": 1, "isthing": true}]',
                                                                            "corrected"),
}

BINDING = re.compile(r"got an unexpected keyword argument|got multiple values for argument|missing \d+ required"
                     r"|positional arguments? but \d+ (?:was|were) given|takes no (?:keyword )?arguments")


def parameters(fn):
    try:
        params = inspect.signature(fn).parameters.values()
    except (TypeError, ValueError):
        return None
    return [p for p in params if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


def walk_entries(made):
    """(qualified name, callable, the class it belongs to) for every public
    function, constructor, static and class method of the module, and every
    public method of an object of each class."""
    out = []
    for name in sorted(dir(core)):
        obj = getattr(core, name)
        if name.startswith("_") or not isinstance(obj, (type, types.BuiltinFunctionType)):
            continue
        if isinstance(obj, type) and issubclass(obj, BaseException):
            continue
        if not isinstance(obj, type):
            out.append((name, obj, None))
            continue
        out.append((name, obj, obj))
        methods = [a for a, raw in vars(obj).items() if not a.startswith("_") and callable(raw)]
        for attr in methods:
            raw = vars(obj)[attr]
            if isinstance(raw, (staticmethod, types.ClassMethodDescriptorType)):
                out.append((f"{name}.{attr}", getattr(obj, attr), obj))
        takers = [a for a in methods if isinstance(vars(obj)[a], types.MethodDescriptorType)
                  and parameters(getattr(obj, a))[1:]]
        if takers:
            assert name in INSTANCE_MAKERS, f"the walk needs an object of {name} to call {takers} on"
            instance = made(INSTANCE_MAKERS[name])
            assert type(instance) is obj, name
            out += [(f"{name}().{a}", getattr(instance, a), obj) for a in takers]
    return out


DUMMY = object()


def assert_binds(qual, fn, positional=0, **kwargs):
    """The call gets past binding: whatever it raises, no refusal of its
    arguments' names or count."""
    params = parameters(fn)
    fill = {p.name: DUMMY for p in params[positional:]
            if p.default is p.empty and p.kind != p.POSITIONAL_ONLY and p.name not in kwargs}
    try:
        fn(*[DUMMY] * positional, **fill, **kwargs)
    except TypeError as e:
        assert not BINDING.search(str(e)), (qual, kwargs, str(e))
    except Exception:  # noqa: BLE001 - any other refusal is past binding
        pass


def resolve(name, cls):
    """The function a hint names: the module's, or a method of the class."""
    if hasattr(core, name):
        return getattr(core, name)
    assert cls is not None and hasattr(cls, name), name
    return getattr(cls, name)


def test_every_hint_on_every_entry_point_is_true(made):
    entries = walk_entries(made)
    quals = {q for q, _, _ in entries}
    assert {"optimal_lrp_bbox", "Breakdown.from_ranges", "EvalGrid().accumulate", "BackgroundEvaluator().submit",
            "PanopticDataset().subset_by_image_ids", "BackgroundSemanticEvaluator"} <= quals
    seen = collections.Counter()
    for qual, fn, cls in entries:
        params = parameters(fn) or []
        names = [p.name for p in params if p.kind != p.POSITIONAL_ONLY]
        for peer, job in PEER_JOBS.items():
            if peer in names:
                continue
            doers = [n for n in names if re.fullmatch(job, n)]
            with pytest.raises(TypeError) as e:
                fn(**{peer: 1})
            msg = str(e.value)
            where = (qual, peer, msg)
            head = re.search(rf"got an unexpected keyword argument '{peer}'(.*)$", msg)
            if head is None:
                # A function of no keywords, or a class made only by the
                # module (CPython's own refusals): no hint.
                assert re.search("takes no|cannot create", msg) and ";" not in msg, where
                continue
            hint = head[1]
            if said := re.fullmatch(r"; did you mean (\w+)\?", hint):
                assert said[1] in doers, where
                assert_binds(qual, fn, **{said[1]: DUMMY})
                seen["own"] += 1
            elif said := re.fullmatch(r"; for a subset of images, pass (\w+)= with a slice of those image ids", hint):
                assert said[1] in doers, where
                assert_binds(qual, fn, **{said[1]: DUMMY})
                seen["own"] += 1
            elif hint == "":
                # Silence only where the function has no name for it.
                assert not doers, where
                seen["silent"] += 1
            else:
                # Anything else sends the user elsewhere: true only where
                # this function takes none.
                assert not doers, where
                seen["elsewhere"] += 1
                if said := re.fullmatch(r"; this function takes none: (?:for a subset of images, )?pass (\w+)= to (\w+)"
                                        r"(?: with a slice of those image ids)?", hint):
                    other = resolve(said[2], cls)
                    assert said[1] in [p.name for p in parameters(other)], where
                    assert re.fullmatch(job, said[1]), where
                    assert_binds(said[2], other, **{said[1]: DUMMY})
                elif said := re.fullmatch(r"; this function takes none: for a subset of images, keep only their keys "
                                          r"in (\w+) and (\w+)", hint):
                    assert peer in ("imgIds", "img_ids") and {said[1], said[2]} <= set(names), where
                elif said := re.fullmatch(r"; this function takes none: read those (?:categories|classes)' rows of "
                                          r"the per-class table, (\w+)(?:\((\w+)=True\))?", hint):
                    assert peer in ("catIds", "cat_ids"), where
                    table = resolve(said[1], cls)
                    if said[2]:
                        assert said[2] in [p.name for p in parameters(table)], where
                elif hint == ("; this function takes none: read those categories' entries of the report's "
                              "per_class list"):
                    assert peer in ("catIds", "cat_ids") and "lrp" in qual, where
                elif said := re.fullmatch(r"; the function's name gives the kind: call (.+) for another", hint):
                    assert peer == "iouType", where
                    for other in re.split(r", | or ", said[1]):
                        assert callable(getattr(core, other)) and other != qual, where
                else:
                    raise AssertionError(f"a hint of no known form: {where}")
            # A name the call fills already is said to be given, and the
            # call without the keyword binds.
            own = re.fullmatch(r"; did you mean (\w+)\?", hint)
            positional = [p.name for p in params if p.kind == p.POSITIONAL_OR_KEYWORD]
            if own and own[1] in positional:
                upto = positional.index(own[1]) + 1
                with pytest.raises(TypeError) as e:
                    fn(*[DUMMY] * upto, **{peer: 1})
                assert str(e.value).endswith(
                    f"; did you mean {own[1]}? It is already given by position, so drop {peer}"), (qual, str(e.value))
                assert_binds(qual, fn, positional=upto)
                seen["given"] += 1
    # The walk met every form.
    assert min(seen[k] for k in ("own", "silent", "elsewhere", "given")) > 5, seen


# ---------------------------------------------------------------------------
# Any Mapping where a dict of label maps, paths, remaps or sigmas goes.

class ReadOnce(collections.abc.Mapping):
    """A Mapping that is no dict; it counts how often its items are read."""

    def __init__(self, d):
        self._d = dict(d)
        self.reads = 0

    def __getitem__(self, k):
        self.reads += 1
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


class Raising(ReadOnce):
    def __getitem__(self, k):
        raise LookupError("no such map today")


class Shrinking(ReadOnce):
    """Drops its other keys while being read: the read must not crash."""

    def __getitem__(self, k):
        value = self._d[k]
        for other in list(self._d):
            if other != k:
                del self._d[other]
        return value


def sem_maps():
    rng = np.random.default_rng(5)
    gt = {i: rng.integers(0, 4, size=(6, 7)).astype(np.uint8) for i in (1, 2, 3)}
    dt = {i: np.where(rng.random((6, 7)) < 0.3, 0, m).astype(np.uint8) for i, m in gt.items()}
    return gt, dt


WRAPS = [pytest.param(types.MappingProxyType, id="mappingproxy"), pytest.param(ReadOnce, id="abc-mapping")]


@pytest.mark.parametrize("wrap", WRAPS)
def test_semantic_routes_take_any_mapping(wrap):
    gt, dt = sem_maps()
    remap = {3: 2}
    want = core.evaluate_semantic_from_arrays(gt, dt, 4, "strict", label_remap=remap).miou
    got = core.evaluate_semantic_from_arrays(wrap(gt), wrap(dt), 4, "strict", label_remap=wrap(remap)).miou
    assert got == want
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": i, "k": "a"} for i in gt]}
    part = core.evaluate_semantic_partitioned(wrap(gt), wrap(dt), 4, "strict", manifest, label_remap=wrap(remap))
    assert part.overall.miou == want
    blob = core.evaluate_semantic_to_partial(wrap(gt), wrap(dt), 4, "strict", 0)
    assert blob == core.evaluate_semantic_to_partial(gt, dt, 4, "strict", 0)


def test_png_paths_take_any_mapping(tmp_path):
    zlib = pytest.importorskip("zlib")
    import struct

    def png(m):
        raw = b"".join(b"\x00" + row.tobytes() for row in m)
        chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
        ihdr = struct.pack(">IIBBBBB", m.shape[1], m.shape[0], 8, 0, 0, 0, 0)
        return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")

    gt, dt = sem_maps()
    paths = {}
    for side, maps in (("g", gt), ("d", dt)):
        paths[side] = {}
        for i, m in maps.items():
            p = tmp_path / f"{side}{i}.png"
            p.write_bytes(png(m))
            paths[side][i] = p
    want = core.evaluate_semantic_from_arrays(gt, dt, 4, "strict").miou
    got = core.evaluate_semantic_from_pngs(types.MappingProxyType(paths["g"]), ReadOnce(paths["d"]), 4, "strict")
    assert got.miou == want


def test_sigmas_take_any_mapping():
    kp_gt = json.dumps(dict(GT, annotations=[dict(GT["annotations"][0], keypoints=[2, 2, 2] * 17, num_keypoints=17)],
                            categories=[dict(GT["categories"][0], keypoints=[str(i) for i in range(17)])])).encode()
    kp_dt = json.dumps([{"image_id": 1, "category_id": 1, "bbox": [0, 0, 4, 4], "score": 0.9,
                         "keypoints": [2.5, 2, 2] * 17}]).encode()
    sigmas = {1: [0.05] * 17}
    want = core.evaluate_keypoints_summary(kp_gt, kp_dt, "strict", [20], True, sigmas).stats
    for wrap in (types.MappingProxyType, ReadOnce):
        assert core.evaluate_keypoints_summary(kp_gt, kp_dt, "strict", [20], True, wrap(sigmas)).stats == want
        ev = core.BackgroundEvaluator(kp_gt, iou_type="keypoints", sigmas=wrap(sigmas))
        ev.submit(kp_dt)
        assert ev.finalize().stats == want
        assert core.optimal_lrp_keypoints(kp_gt, kp_dt, "strict", 0.5, [0.5], 20, True, wrap(sigmas)) is not None


def panoptic_handles(wrap):
    label = np.zeros((4, 4), np.uint32)
    label[:2] = 7
    segs = json.dumps({"1": [{"id": 7, "category_id": 1, "area": 8, "iscrowd": 0}]}).encode()
    cats = json.dumps([{"id": 1, "isthing": True}]).encode()
    gt = core.PanopticDataset.from_arrays(wrap({1: label}), segs, cats)
    dt = core.PanopticPredictions.from_arrays(wrap({1: label.copy()}), json.dumps({"1": [{"id": 7, "category_id": 1}]}).encode())
    return gt, dt


@pytest.mark.parametrize("wrap", WRAPS)
def test_panoptic_label_maps_take_any_mapping(wrap):
    want = core.evaluate_panoptic(*panoptic_handles(dict), "strict", things_stuff_split=False).pq
    assert core.evaluate_panoptic(*panoptic_handles(wrap), "strict", things_stuff_split=False).pq == want == 1.0


COLS = {"image_id": 1, "boxes": np.array([[0, 0, 4, 4.0]]), "scores": np.array([0.9]), "labels": np.array([1])}
REC = {"image_id": 1, "category_id": 1, "bbox": [0, 0, 4, 4], "score": 0.9}
# The 4x4 square at the origin of an 8x8 image, in column-major runs.
RUNS = [0, 4, 4, 4, 4, 4, 4, 4, 36]
RLE = {"size": [8, 8], "counts": RUNS}
RLE_COL = {"size": [8, 8], "counts": np.asarray(RUNS, np.uint32)}
DETECTION_FORMS = [
    pytest.param(lambda w: w(dict(COLS, rles=[RLE_COL])), id="columns"),
    pytest.param(lambda w: [w(dict(COLS, rles=[RLE_COL]))], id="list-of-columns"),
    pytest.param(lambda w: [w(dict(REC, segmentation=RLE))], id="list-of-records"),
    pytest.param(lambda w: [dict(REC, segmentation=w(RLE))], id="record-rle"),
    pytest.param(lambda w: dict(COLS, rles=[w(RLE_COL)]), id="columns-rles"),
]


@pytest.mark.parametrize("form", DETECTION_FORMS)
@pytest.mark.parametrize("wrap", WRAPS)
def test_detections_take_any_mapping(form, wrap):
    want = core.evaluate_segm_summary(GT_B, form(dict), "strict", LADDER, True).stats
    assert want[0] > 0.5
    assert core.evaluate_segm_summary(GT_B, form(wrap), "strict", LADDER, True).stats == want
    ev = core.BackgroundEvaluator(GT_B, iou_type="segm", parity_mode="strict")
    ev.submit(form(wrap))
    assert ev.finalize().stats == want


@pytest.mark.parametrize("wrap", WRAPS)
def test_ground_truth_columns_and_manifests_take_any_mapping(wrap):
    images = {"id": np.array([1]), "width": np.array([8]), "height": np.array([8])}
    anns = {"id": np.array([1]), "image_id": np.array([1]), "category_id": np.array([1]),
            "bbox": np.array([[0, 0, 4, 4.0]]), "area": np.array([16.0]), "iscrowd": np.array([0])}
    cats = [{"id": 1, "name": "a"}]
    want = core.CocoDataset.from_arrays(images, anns, cats)
    got = core.CocoDataset.from_arrays(wrap(images), wrap(anns), [wrap(c) for c in cats])
    assert repr(got) == repr(want)
    assert core.evaluate_bbox_summary_with_dataset(got, DT_B, "strict", LADDER, True).stats == \
        core.evaluate_bbox_summary_with_dataset(want, DT_B, "strict", LADDER, True).stats
    manifest = {"manifest_version": "1", "key_kind": "image_id", "rows": [{"key": 1, "k": "a"}]}
    part = core.evaluate_bbox_partitioned(GT_B, DT_B, "strict", 100, True, wrap(manifest))
    assert repr(part) == repr(core.evaluate_bbox_partitioned(GT_B, DT_B, "strict", 100, True, manifest))


def test_a_mapping_is_read_once_into_a_copy():
    gt, dt = sem_maps()
    wrapped = ReadOnce(gt)
    want = core.evaluate_semantic_from_arrays(gt, dt, 4, "strict").miou
    assert core.evaluate_semantic_from_arrays(wrapped, dt, 4, "strict").miou == want
    assert wrapped.reads == len(gt)


def test_a_mapping_that_raises_or_changes_while_read_is_answered_not_crashed():
    gt, dt = sem_maps()
    with pytest.raises(LookupError, match="no such map today") as e:
        core.evaluate_semantic_from_arrays(Raising(gt), dt, 4, "strict")
    assert "while processing 'gt_label_maps'" in e.value.__notes__
    # Shrinking drops the keys it has not given yet: the next one read is
    # its own KeyError, passed on.
    with pytest.raises(KeyError) as e:
        core.evaluate_semantic_from_arrays(Shrinking(gt), dt, 4, "strict")
    assert "while processing 'gt_label_maps'" in e.value.__notes__


KEY_BY_IMAGE = "; key the maps by image id: dict(zip(image_ids, maps))"


@pytest.mark.parametrize("call, name, list_hint", [
    pytest.param(lambda v: core.evaluate_semantic_from_arrays(v, MAPS, 3, "strict"), "gt_label_maps", KEY_BY_IMAGE,
                 id="semantic"),
    pytest.param(lambda v: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict", label_remap=v), "label_remap",
                 "", id="remap"),
    pytest.param(lambda v: core.PanopticPredictions.from_arrays(v, b"{}"), "label_maps", KEY_BY_IMAGE, id="panoptic"),
    pytest.param(lambda v: core.optimal_lrp_keypoints(GT_B, DT_B, "strict", 0.5, [0.5], 20, True, v), "sigmas",
                 "; key the sigmas by category id: {category_id: sigmas}", id="sigmas"),
])
def test_what_is_no_mapping_is_refused_as_no_mapping(call, name, list_hint):
    # A list is what a user may mean there, and its refusal says how to key
    # it; a set is nothing any of them means.
    for value, type_name, hint in (([(1, 2)], "list", list_hint), ({(1, 2)}, "set", "")):
        with pytest.raises(TypeError) as e:
            call(value)
        assert str(e.value) == f"'{type_name}' object is not an instance of 'Mapping'{hint}"
        assert f"while processing '{name}'" in e.value.__notes__


# ---------------------------------------------------------------------------
# A bool is no image id or class id.

M2 = np.zeros((2, 2), np.uint8)
BOOL_KEYS = [
    pytest.param(lambda b: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict", label_remap={3: b}),
                 "label_remap value must be a class id from 0 to 4294967295, not a bool", id="remap-value"),
    pytest.param(lambda b: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict", label_remap={b: 2}),
                 "label_remap key must be a class id from 0 to 4294967295, not a bool", id="remap-key"),
    pytest.param(lambda b: core.evaluate_semantic_from_arrays({b: M2}, {b: M2}, 3, "strict"),
                 "semantic gt label_maps key must be an integer image id, not a bool", id="semantic-key"),
    pytest.param(lambda b: core.evaluate_semantic_to_partial({1: M2}, {b: M2}, 3, "strict", 0),
                 "semantic dt label_maps key must be an integer image id, not a bool", id="partial-key"),
    pytest.param(lambda b: core.evaluate_semantic_from_pngs({b: "x.png"}, {}, 3, "strict"),
                 "semantic gt paths key must be an integer image id, not a bool", id="png-key"),
    pytest.param(lambda b: core.PanopticPredictions.from_arrays({b: M2.astype(np.uint32)}, b"{}"),
                 "panoptic label_maps key must be an integer image id, not a bool", id="panoptic-key"),
]


@pytest.mark.parametrize("call, text", BOOL_KEYS)
@pytest.mark.parametrize("value", [True, np.bool_(True)], ids=["bool", "numpy-bool"])
def test_bools_are_no_keys_or_class_ids(call, text, value):
    with pytest.raises(core.InvalidConfigError) as e:
        call(value)
    assert f"{text} (got True)" in str(e.value), str(e.value)
    # The integer it stood for is taken.
    try:
        call(1)
    except Exception as other:  # noqa: BLE001 - any refusal but the bool's
        assert "not a bool" not in str(other)


# ---------------------------------------------------------------------------
# Pickling and copying.

def analysis_buffer():
    # The owner of an analysis array's buffer is an object of the module too.
    two = json.dumps([{"image_id": 1, "category_id": 1, "bbox": b, "score": 0.9} for b in ([0, 0, 4, 4], [2, 2, 4, 4])])
    same = core.fp_iou_histogram_bbox(GT_B, two.encode(), "strict", 0.5, 100, True)["iou_same"]
    assert same.size > 0 and type(same.base).__module__ == "tolmark._core"
    return same.base


def panoptic_summary():
    return core.evaluate_panoptic(*panoptic_handles(dict), "strict", things_stuff_split=False)


# Made per test: a background evaluator's worker is finalized after it.
MAKERS = [
    pytest.param(lambda: core.CocoDataset.from_json(GT_B), id="CocoDataset"),
    pytest.param(lambda: core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True), id="EvalGrid"),
    pytest.param(lambda: core.evaluate_bbox_grid(GT_B, DT_B, "strict", 100, True).accumulate(LADDER),
                 id="Accumulated"),
    pytest.param(lambda: core.evaluate_bbox_summary(GT_B, DT_B, "strict", LADDER, True), id="Summary"),
    pytest.param(lambda: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict"), id="SemanticSummary"),
    pytest.param(lambda: panoptic_handles(dict)[0], id="PanopticDataset"),
    pytest.param(lambda: panoptic_handles(dict)[1], id="PanopticPredictions"),
    pytest.param(panoptic_summary, id="PanopticSummary"),
    pytest.param(lambda: core.BackgroundEvaluator(GT_B), id="BackgroundEvaluator"),
    pytest.param(lambda: core.BackgroundSemanticEvaluator(3, "strict"), id="BackgroundSemanticEvaluator"),
    pytest.param(analysis_buffer, id="analysis-buffer"),
]


@pytest.fixture
def made(request):
    objs = []

    def make(factory):
        objs.append(factory())
        return objs[-1]

    yield make
    for obj in objs:
        if hasattr(obj, "finalize"):
            obj.finalize()


def test_every_class_of_the_module_refuses_pickling():
    classes = [c for c in vars(core).values() if isinstance(c, type) and not issubclass(c, BaseException)]
    assert len(classes) > 20
    for cls in classes:
        assert "__reduce_ex__" in vars(cls) and "__reduce__" in vars(cls), cls


@pytest.mark.parametrize("factory", MAKERS)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_no_protocol_writes_a_stream_of_a_module_object(made, factory, protocol):
    obj = made(factory)
    assert type(obj).__module__ == "tolmark._core"
    with pytest.raises(TypeError) as e:
        pickle.dumps(obj, protocol=protocol)
    assert str(e.value) == f"cannot pickle 'tolmark._core.{type(obj).__name__}' object"


@pytest.mark.parametrize("factory", MAKERS)
@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_no_copy_makes_a_broken_object(made, factory, how):
    obj = made(factory)
    with pytest.raises(TypeError, match=re.escape(f"cannot pickle 'tolmark._core.{type(obj).__name__}' object")):
        how(obj)
    # Inside a container too.
    with pytest.raises(TypeError):
        copy.deepcopy([obj])


def raised(call):
    with pytest.raises(Exception) as e:
        call()
    return e.value


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_the_modules_exceptions_pickle_as_exceptions_do(protocol):
    blob = core.evaluate_instance_to_partial(GT_B, DT_B, "bbox", 0, parity_mode="strict")
    errors = [
        raised(lambda: core.merge_instance_partials(GT_B, [blob], "bbox", parity_mode="corrected")),
        raised(lambda: core.evaluate_bbox_summary(GT_B, b"[[1]]", "strict", LADDER, True)),
        raised(lambda: core.evaluate_semantic_from_arrays(MAPS, MAPS, 3, "strict", label_remap={3: True})),
    ]
    errors += [cls("text") for cls in vars(core).values() if isinstance(cls, type) and issubclass(cls, BaseException)]
    assert any(type(e) is core.PartialFormatMismatch for e in errors)
    for e in errors:
        back = pickle.loads(pickle.dumps(e, protocol=protocol))
        assert type(back) is type(e) and str(back) == str(e) and back.args == e.args
        assert getattr(back, "__notes__", None) == getattr(e, "__notes__", None)
        for attr in ("kind", "refused_image_ids"):
            assert getattr(back, attr, None) == getattr(e, attr, None), attr


# ---------------------------------------------------------------------------
# A dataset where JSON bytes go: the function named takes it.

@pytest.mark.parametrize("name, args", [
    pytest.param("evaluate_bbox_summary", ("strict", LADDER, True), id="bbox-summary"),
    pytest.param("evaluate_segm_summary", ("strict", LADDER, True), id="segm-summary"),
    pytest.param("evaluate_bbox_grid", ("strict", 100, True), id="bbox-grid"),
    pytest.param("evaluate_segm_grid", ("strict", 100, True), id="segm-grid"),
])
def test_a_dataset_given_for_json_bytes_is_sent_to_the_function_that_takes_it(name, args):
    ds = core.CocoDataset.from_json(GT_B)
    with pytest.raises(TypeError) as e:
        getattr(core, name)(ds, DT_B, *args)
    said = re.search(r"; pass the dataset to (\w+)$", str(e.value))
    assert said and said[1] == name + "_with_dataset", str(e.value)
    assert "while processing 'gt_json'" in e.value.__notes__
    getattr(core, said[1])(ds, DT_B, *args)


def test_a_dataset_where_no_function_of_the_route_takes_it_asks_for_the_bytes():
    ds = core.CocoDataset.from_json(GT_B)
    for call in (lambda: core.evaluate_instance_to_partial(ds, DT_B, "bbox", 0),
                 lambda: core.optimal_lrp_segm(ds, DT_B, "strict", 0.5, [0.5], 100, True),
                 lambda: core.merge_instance_partials(ds, [], "bbox")):
        with pytest.raises(TypeError) as e:
            call()
        assert "pass the JSON bytes the dataset was read from" in str(e.value), str(e.value)
        for named in re.findall(r"evaluate_\w+_with_dataset", str(e.value)):
            assert callable(getattr(core, named))

"""Chamfer AP: evaluation records, dense Chamfer distances, the
precision-recall arithmetic, the evaluator and its metric table."""
import copy
import importlib.util
import math
import os
import pickle

import numpy as np
import pytest

from kelvor_dravik.evaluation import tracegrade as tg
from kelvor_dravik.evaluation.tracegrade import (
    GTLine, PredLine, TracegradeEvaluator, as_gt, as_pred, chamfer_matrix, dense_stack, format_threshold,
    gts_from_annotations, interpolated_ap, pr_curve, preds_from_annotations)
from kelvor_dravik.labelspace import ClassSpec, LabelSpace
from metric_tables import same, tables_equal

nan = float("nan")


@pytest.fixture
def ls():
    return LabelSpace((ClassSpec(1, "A", 2), ClassSpec(2, "B", 2)))


def hline(y, x0=0.0, x1=100.0):
    return [[x0, y], [x1, y]]


class Obj:
    """A line-like object with only the attributes it is given."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


# ------------------------------------------------------------------ records


class TestRecords:
    @pytest.mark.parametrize("cid, expected", [(3, 3), (3.0, 3), (3.7, 3), ("2", 2), (np.int64(4), 4), (True, 1)])
    def test_category_id_is_integer_converted(self, cid, expected):
        for rec in (PredLine([[0, 0]], cid, 0.5), GTLine([[0, 0]], cid)):
            assert rec.category_id == expected and type(rec.category_id) is int

    @pytest.mark.parametrize("score, expected", [(1, 1.0), ("0.25", 0.25), (np.float32(0.5), 0.5), (0.0, 0.0)])
    def test_score_is_float_converted(self, score, expected):
        p = PredLine([[0, 0]], 1, score)
        assert p.score == expected and type(p.score) is float

    @pytest.mark.parametrize("crowd, expected", [(None, False), (0, False), (1, True), ("", False), (np.bool_(True), True)])
    def test_iscrowd_is_truth_value(self, crowd, expected):
        assert GTLine([[0, 0]], 1, crowd).iscrowd is expected

    def test_points_and_defaults(self):
        p = PredLine(points=[[1, 2], [3, 4]], category_id=1, score=0.9)
        assert p.points.dtype == np.float64 and p.points.shape == (2, 2)
        g = GTLine([], 2)
        assert g.points.shape == (0, 2) and g.iscrowd is False

    def test_field_order_repr_equality_and_mutability(self):
        p = PredLine([[0, 0]], 1, 0.5)
        assert repr(p).startswith("PredLine(points=")
        assert p == p and p != GTLine([[0, 0]], 1)
        p.score = "later"
        assert p.score == "later"  # stored unchanged after construction
        with pytest.raises(TypeError):
            hash(p)

    @pytest.mark.parametrize("make, exc", [
        (lambda: PredLine([[0, 0]], 1), TypeError),  # score is required
        (lambda: PredLine([[0, 0]], "x", 0.5), ValueError),
        (lambda: PredLine([[0, 0]], None, 0.5), TypeError),
        (lambda: PredLine([[0, 0]], 1, "high"), ValueError),
        (lambda: GTLine([1, 2, 3], 1), ValueError),
        (lambda: GTLine([[0, 0]], 1, False, 4), TypeError),
    ])
    def test_construction_errors(self, make, exc):
        with pytest.raises(exc):
            make()


class TestConversion:
    def test_records_are_returned_themselves(self):
        p, g = PredLine([[0, 0]], 1, 0.5), GTLine([[0, 0]], 1)
        assert as_pred(p) is p and as_gt(g) is g

    def test_subclass_instances_are_returned_themselves(self):
        Sub = type("Sub", (PredLine,), {})
        s = Sub([[0, 0]], 1, 0.5)
        assert as_pred(s) is s

    def test_minimal_object(self):
        o = Obj(points=[[0, 0], [1, 1]], category_id=2)
        p, g = as_pred(o), as_gt(o)
        assert type(p) is PredLine and p.score == 1.0 and p.category_id == 2
        assert type(g) is GTLine and g.iscrowd is False

    @pytest.mark.parametrize("score, expected", [(None, 1.0), (0.0, 0.0), (0.7, 0.7)])
    def test_only_a_none_score_is_replaced(self, score, expected):
        assert as_pred(Obj(points=[], category_id=1, score=score)).score == expected

    def test_cross_kinds(self):
        assert as_pred(GTLine([[0, 0]], 1, True)).score == 1.0
        assert as_gt(PredLine([[0, 0]], 1, 0.2)).iscrowd is False
        assert as_gt(Obj(points=[], category_id=1, iscrowd=1)).iscrowd is True

    def test_document_annotations(self):
        dj = pytest.importorskip("kelvor_dravik.data.dravik_json")
        gt = dj.DravikAnnotation(1, 7, 2, [[0, 0], [5, 5]], iscrowd=1)
        pred = dj.DravikAnnotation(2, 7, 2, [[0, 0], [5, 5]], score=0.25)
        assert as_pred(gt).score == 1.0 and as_gt(gt).iscrowd is True and as_gt(gt).category_id == 2
        assert as_pred(pred).score == 0.25 and as_gt(pred).iscrowd is False
        np.testing.assert_array_equal(as_pred(pred).points, [[0, 0], [5, 5]])

    def test_mappings_are_refused(self):
        d = {"points": [[0, 0]], "category_id": 1}
        with pytest.raises(AttributeError):
            as_pred(d)
        with pytest.raises(AttributeError):
            as_gt(d)

    def test_lookup_errors_other_than_missing_attribute_propagate(self):
        class Bad:
            points = [[0, 0]]
            category_id = 1

            @property
            def score(self):
                raise RuntimeError("boom")

            @property
            def iscrowd(self):
                raise RuntimeError("crowd boom")

        with pytest.raises(RuntimeError, match="boom"):
            as_pred(Bad())
        with pytest.raises(RuntimeError, match="crowd boom"):
            as_gt(Bad())

    def test_lookup_order(self):
        class ScoreFirst:
            @property
            def score(self):
                raise RuntimeError("score read first")

        with pytest.raises(RuntimeError):
            as_pred(ScoreFirst())  # before the missing points are noticed

        class CrowdLast:
            category_id = 1

            @property
            def iscrowd(self):
                raise RuntimeError("crowd read")

        with pytest.raises(AttributeError):
            as_gt(CrowdLast())  # points are read before iscrowd

    def test_list_forms(self):
        p = PredLine([[0, 0]], 1, 0.5)
        src = [p]
        out = preds_from_annotations(src)
        assert out == [p] and out is not src and out[0] is p
        assert preds_from_annotations([]) == []
        gen = (Obj(points=[[0, 0]], category_id=1) for _ in range(3))
        assert len(gts_from_annotations(gen)) == 3
        assert list(gen) == []
        with pytest.raises(AttributeError):
            preds_from_annotations([p, {"points": []}])


@pytest.mark.parametrize("value, text", [
    (5.0, "5"), (0.5, "0.5"), (12.5, "12.5"), (1e-7, "1e-07"), (10, "10"), (20.0, "20"), (0.0001, "0.0001"),
    (0.00001, "1e-05"), (123456.0, "123456"), (1234567.0, "1.23457e+06"), (0.1 + 0.2, "0.3"), (-2.5, "-2.5"),
    ("0.50", "0.5"), (np.float32(0.25), "0.25"), (float("inf"), "inf"), (float("nan"), "nan"), (-0.0, "-0"),
])
def test_format_threshold(value, text):
    assert format_threshold(value) == text


def test_format_threshold_errors():
    with pytest.raises(TypeError):
        format_threshold(None)
    with pytest.raises(ValueError):
        format_threshold("five")


def test_module_names_and_recall_grid():
    for name in ["PredLine", "GTLine", "as_pred", "as_gt", "preds_from_annotations", "gts_from_annotations",
                 "format_threshold", "dense_stack", "chamfer_matrix", "RECALL_GRID", "pr_curve", "interpolated_ap",
                 "_nanmean", "_nanmedian", "_prf", "TracegradeEvaluator", "as_points", "resample_dense",
                 "endpoint_error", "frechet_dir_invariant", "LabelSpace"]:
        assert hasattr(tg, name), name
    grid = tg.RECALL_GRID
    assert grid.dtype == np.float64 and grid.shape == (101,)
    np.testing.assert_array_equal(grid, np.linspace(0.0, 1.0, 101))
    assert grid[35] != 35 / 100 and grid[100] == 1.0


# --------------------------------------------------------- dense + chamfer


def ref_chamfer(a, b):
    out = np.zeros((len(a), len(b)))
    for i in range(len(a)):
        diff = np.asarray(a[i])[None, :, None, :] - np.asarray(b)[:, None, :, :]
        d = np.sqrt(diff[..., 0] ** 2 + diff[..., 1] ** 2)
        out[i] = 0.5 * (d.min(axis=2).mean(axis=1) + d.min(axis=1).mean(axis=1))
    return out


class TestDenseStack:
    def test_empty(self):
        out = dense_stack([], 100)
        assert out.shape == (0, 100, 2) and out.dtype == np.float64

    def test_stacks_in_input_order(self):
        lines = [np.array(hline(0)), np.array([[0, 5], [50, 5], [100, 5]]), np.array([[7, 7]])]
        out = dense_stack(lines, 100)
        assert out.shape == (3, 100, 2)
        np.testing.assert_array_equal(out[1][:, 1], 5.0)
        np.testing.assert_array_equal(out[2], np.tile([7.0, 7.0], (100, 1)))

    def test_generator_is_refused(self):
        with pytest.raises(TypeError):
            dense_stack((np.array(hline(0)) for _ in range(2)), 10)

    def test_resampling_errors_propagate(self):
        with pytest.raises(ValueError, match="no vertices"):
            dense_stack([np.zeros((0, 2))], 10)

    def test_unequal_shapes_are_refused(self, monkeypatch):
        sizes = iter([4, 5])
        monkeypatch.setattr(tg, "resample_dense", lambda line, n: np.zeros((next(sizes), 2)))
        with pytest.raises(ValueError, match="all input arrays must have the same shape"):
            dense_stack([hline(0), hline(1)], 4)


class TestChamfer:
    @pytest.mark.parametrize("P, G", [(0, 3), (3, 0), (0, 0)])
    def test_empty_sides(self, P, G):
        out = chamfer_matrix(np.zeros((P, 5, 2)), np.zeros((G, 7, 2)))
        assert out.shape == (P, G) and out.dtype == np.float64

    def test_identical_and_reversed_lines_are_at_zero(self):
        a = dense_stack([np.array([[0, 0], [10, 3], [20, -4]])], 50)
        assert chamfer_matrix(a, a)[0, 0] == 0.0
        assert chamfer_matrix(a, a[:, ::-1])[0, 0] == 0.0

    def test_parallel_segments(self):
        a, b = dense_stack([hline(0)], 11), dense_stack([hline(1)], 11)
        assert chamfer_matrix(a, b)[0, 0] == 1.0

    def test_single_vertex_against_segment(self):
        assert chamfer_matrix(np.array([[[0.0, 0.0]]]), np.array([[[2.0, 0.0], [4.0, 0.0]]]))[0, 0] == 2.5

    def test_symmetric_and_sequence_input(self):
        rng = np.random.default_rng(0)
        a = [rng.uniform(0, 20, (4, 2)), rng.uniform(0, 20, (9, 2))]  # ragged rows as a sequence
        b = rng.uniform(0, 20, (3, 6, 2))
        ab = chamfer_matrix(a, b)
        assert ab.shape == (2, 3)
        for i in range(2):
            for g in range(3):
                assert ab[i, g] == pytest.approx(chamfer_matrix(b[g:g + 1], a[i][None])[0, 0], rel=1e-12)

    @pytest.mark.parametrize("S, S2, P, G", [(100, 100, 6, 5), (3, 7, 5, 3), (1, 1, 2, 2), (13, 2, 4, 9), (5, 101, 3, 1)])
    def test_matches_the_elementwise_definition(self, S, S2, P, G):
        rng = np.random.default_rng(S * 1000 + S2)
        a, b = rng.uniform(-50, 50, (P, S, 2)), rng.uniform(-50, 50, (G, S2, 2))
        np.testing.assert_allclose(chamfer_matrix(a, b), ref_chamfer(a, b), rtol=1e-13, atol=1e-13)

    def test_non_finite_vertices_follow_the_definition(self):
        rng = np.random.default_rng(1)
        a, b = rng.uniform(0, 10, (3, 6, 2)), rng.uniform(0, 10, (4, 5, 2))
        a[1, 2, 0] = np.nan
        b[2, 0, 1] = np.nan
        b[3, 1, 0] = np.inf
        out = chamfer_matrix(a, b)
        with np.errstate(invalid="ignore"):
            ref = ref_chamfer(a, b)
        np.testing.assert_array_equal(np.isnan(out), np.isnan(ref))
        assert np.isnan(out[1]).all() and np.isnan(out[:, 2]).all()
        np.testing.assert_allclose(out[~np.isnan(ref)], ref[~np.isnan(ref)], rtol=1e-13)

    def test_line_without_vertices_is_refused(self):
        with pytest.raises(ValueError, match="at least one vertex"):
            chamfer_matrix(np.zeros((2, 0, 2)), np.zeros((1, 3, 2)))
        with pytest.raises(ValueError, match="at least one vertex"):
            chamfer_matrix([np.zeros((3, 2)), np.zeros((0, 2))], np.zeros((1, 3, 2)))


# ------------------------------------------------------------- PR and AP


class TestPRCurve:
    def test_empty(self):
        p, r = pr_curve([], [], 5)
        assert p.shape == r.shape == (0,) and p.dtype == np.float64

    def test_worked_example(self):
        p, r = pr_curve([0.9, 0.8, 0.7], [True, False, True], 2)
        np.testing.assert_allclose(p, [1.0, 0.5, 2 / 3])
        np.testing.assert_allclose(r, [0.5, 0.5, 1.0])

    @pytest.mark.parametrize("tps, precision", [([False, True], [0.0, 0.5]), ([True, False], [1.0, 0.5])])
    def test_ties_keep_input_order(self, tps, precision):
        np.testing.assert_allclose(pr_curve([0.5, 0.5], tps, 1)[0], precision)

    def test_ranking_and_nan_scores_last(self):
        p, _ = pr_curve([0.1, nan, 0.9], [0, 1, 1], 2)
        np.testing.assert_allclose(p, [1.0, 0.5, 2 / 3])

    def test_no_ground_truth_gives_zero_recall(self):
        p, r = pr_curve(np.array([[0.3, 0.6]]), [1, 0], 0)
        np.testing.assert_array_equal(r, [0.0, 0.0])
        np.testing.assert_allclose(p, [0.0, 0.5])

    def test_too_few_flags(self):
        with pytest.raises(IndexError):
            pr_curve([0.9, 0.8, 0.7], [True, False], 2)


class TestInterpolatedAP:
    @pytest.mark.parametrize("precision, recall, expected", [
        ([], [], 0.0),
        ([1.0, 0.5, 2 / 3], [0.5, 0.5, 1.0], 253 / 303),
        ([1.0], [0.5], 51 / 101),
        ([1.0, 1.0], [0.5, 1.0], 1.0),
        ([0.0, 0.0], [0.0, 0.0], 0.0),
    ])
    def test_values(self, precision, recall, expected):
        assert interpolated_ap(np.array(precision, dtype=float), np.array(recall, dtype=float)) == pytest.approx(expected, abs=1e-15)

    def test_recall_exactly_on_the_grid(self):
        # grid value 35 is 35 * 0.01, one unit in the last place above 0.35:
        # a curve that stops at recall 0.35 does not reach it
        ap = interpolated_ap(np.array([1.0, 0.0]), np.array([0.35, 0.35]))
        assert ap == pytest.approx(35 / 101)

    def test_input_unchanged_and_non_array_refused(self):
        p = np.array([0.2, 0.9])
        interpolated_ap(p, np.array([0.5, 1.0]))
        np.testing.assert_array_equal(p, [0.2, 0.9])
        with pytest.raises(AttributeError):
            interpolated_ap([1.0], [1.0])


@pytest.mark.parametrize("fn, values, expected", [
    (tg._nanmean, [], nan), (tg._nanmedian, [], nan), (tg._nanmean, [1, 2, 3, 4], 2.5),
    (tg._nanmedian, [1, 2, 3, 4], 2.5), (tg._nanmedian, [5, 1, 3], 3.0), (tg._nanmean, [1.0, nan], nan),
    (tg._nanmedian, [1.0, nan, 3.0], nan), (tg._nanmean, (2.0,), 2.0),
])
def test_nanmean_nanmedian(fn, values, expected):
    out = fn(values)
    assert type(out) is float and same(out, expected)


def test_nanmean_needs_a_length():
    with pytest.raises(TypeError):
        tg._nanmean(x for x in [1, 2])


@pytest.mark.parametrize("args, expected", [
    ((0, 0, 0), (nan, nan, nan)), ((0, 5, 3), (0.0, 0.0, 0.0)), ((3, 1, 4), (0.75, 0.75, 0.75)),
    ((2, 0, 0), (1.0, nan, nan)),
])
def test_prf(args, expected):
    assert all(same(a, b) for a, b in zip(tg._prf(*args), expected))
    with pytest.raises(TypeError):
        tg._prf("a", 1, 1)


# -------------------------------------------------------------- evaluator


class TestConstruction:
    def test_defaults(self, ls):
        ev = TracegradeEvaluator(ls)
        assert ev.labelspace is ls
        assert ev.thresholds == (5.0, 10.0, 20.0) and ev.middle_threshold == 10.0
        assert (ev.unit, ev.n_samples, ev.score_thresh, ev.frechet_samples) == ("px", 100, 0.3, 100)
        assert ev.class_ids == [1, 2]
        assert ev.n_images == 0 and ev.n_gt == {1: 0, 2: 0} and ev.n_pred == {1: 0, 2: 0}
        assert list(ev._scores) == [(1, 5.0), (1, 10.0), (1, 20.0), (2, 5.0), (2, 10.0), (2, 20.0)]
        assert ev._endpoint == {1: [], 2: []} and ev._frechet == {1: [], 2: []}

    @pytest.mark.parametrize("thresholds, stored, middle", [
        ([20, 5, 10], (5.0, 10.0, 20.0), 10.0), ((5, 10), (5.0, 10.0), 10.0), ([7], (7.0,), 7.0),
        (["2.5", 1], (1.0, 2.5), 2.5),
    ])
    def test_thresholds(self, ls, thresholds, stored, middle):
        ev = TracegradeEvaluator(ls, thresholds)
        assert ev.thresholds == stored and ev.middle_threshold == middle
        assert all(type(t) is float for t in ev.thresholds)

    def test_keywords_and_frechet_samples(self, ls):
        ev = TracegradeEvaluator(labelspace=ls, unit="m", n_samples=40.0, score_thresh="0.5", frechet_samples=None)
        assert (ev.unit, ev.n_samples, ev.score_thresh, ev.frechet_samples) == ("m", 40, 0.5, 40)
        assert TracegradeEvaluator(ls, frechet_samples=12).frechet_samples == 12

    @pytest.mark.parametrize("kw, msg", [
        ({"unit": "M"}, "unit must be 'px' or 'm', got 'M'"),
        ({"unit": "km"}, "unit must be 'px' or 'm', got 'km'"),
        ({"unit": None}, "unit must be 'px' or 'm', got None"),
        ({"thresholds": []}, "at least one threshold is required"),
    ])
    def test_errors(self, ls, kw, msg):
        with pytest.raises(ValueError) as exc:
            TracegradeEvaluator(ls, **kw)
        assert str(exc.value) == msg

    def test_repeated_threshold_is_recorded_once(self, ls):
        # A threshold given twice used to record each image twice under one
        # key, pushing recall above 1.
        ev = TracegradeEvaluator(ls, thresholds=(10, 5, 10.0, 5))
        assert ev.thresholds == (5.0, 10.0)
        ev.add_image(0, [PredLine(hline(2), 1, 0.9)], [GTLine(hline(0), 1)])
        assert ev.stats(1, 10) == {"n_gt": 1, "n_pred": 1, "n_tp": 1, "n_fp": 0}
        assert ev.summarize()["AR@10"] == 1.0


class TestAddImage:
    @pytest.mark.parametrize("scale, text", [(0, "0.0"), (-1, "-1.0"), (-2.5, "-2.5"), (nan, "nan"),
                                             (float("inf"), "inf"), ("-inf", "-inf")])
    def test_bad_scale_leaves_state_untouched(self, ls, scale, text):
        ev = TracegradeEvaluator(ls)
        with pytest.raises(ValueError) as exc:
            ev.add_image(0, [PredLine(hline(0), 1, 0.9)], [GTLine(hline(0), 1)], px_to_unit=scale)
        assert str(exc.value) == "px_to_unit must be a positive finite scale, got " + text
        assert ev.n_images == 0 and ev.n_pred == {1: 0, 2: 0}

    def test_conversion_failure_leaves_state_untouched(self, ls):
        ev = TracegradeEvaluator(ls)
        with pytest.raises(AttributeError):
            ev.add_image(0, [PredLine(hline(0), 1, 0.9), {"points": []}], [])
        assert ev.n_images == 0

    def test_failure_while_matching_leaves_state_untouched(self, ls, monkeypatch):
        # The records of an image are kept back until the whole image has
        # been matched, so a failing geometry call does not leave a half
        # counted image behind.
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [PredLine(hline(1), 1, 0.9)], [GTLine(hline(0), 1)])
        before = copy.deepcopy(ev.__dict__)

        def boom(*a, **k):
            raise RuntimeError("frechet failed")

        monkeypatch.setattr(tg, "frechet_dir_invariant", boom)
        with pytest.raises(RuntimeError, match="frechet failed"):
            ev.add_image(1, [PredLine(hline(1), 1, 0.9), PredLine(hline(50), 2, 0.9)],
                         [GTLine(hline(0), 1), GTLine(hline(50), 2)])
        assert ev.__dict__.keys() == before.keys()
        for k in before:
            if k != "labelspace":
                assert getattr(ev, k) == before[k], k

    def test_ground_truth_without_prediction(self, ls):
        ev = TracegradeEvaluator(ls)
        ev.add_image("img", [], [GTLine(hline(0), 1)])
        assert ev.n_images == 1 and ev.n_gt == {1: 1, 2: 0}
        assert all(v == [] for v in ev._scores.values())

    def test_prediction_without_vertices_is_fp_everywhere(self, ls):
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [PredLine([], 1, 0.9)], [GTLine(hline(0), 1)])
        assert ev.n_pred[1] == 1
        for t in ev.thresholds:
            assert ev._tps[(1, t)] == [False] and ev._scores[(1, t)] == [0.9]

    def test_ground_truth_without_vertices_is_ignored(self, ls):
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [PredLine(hline(0), 1, 0.9)], [GTLine([], 1), GTLine([], 1, True)])
        assert ev.n_gt[1] == 0 and ev.stats(1, 20) == {"n_gt": 0, "n_pred": 1, "n_tp": 0, "n_fp": 1}

    def test_equal_scores_match_in_input_order(self, ls):
        ev = TracegradeEvaluator(ls, thresholds=[10])
        ev.add_image(0, [PredLine(hline(3), 1, 0.5), PredLine(hline(1), 1, 0.5)], [GTLine(hline(0), 1)])
        # the first prediction takes the line although the second lies nearer
        assert ev._tps[(1, 10.0)] == [True, False] and ev._tp_dist[(1, 10.0)] == [3.0]

    def test_equal_distances_take_the_earlier_line(self, ls):
        ev = TracegradeEvaluator(ls, thresholds=[10])
        ev.add_image(0, [PredLine(hline(0), 1, 0.9), PredLine(hline(0), 1, 0.8)],
                     [GTLine(hline(2), 1), GTLine(hline(-2), 1)])
        assert ev._tps[(1, 10.0)] == [True, True]
        assert ev._endpoint[1] == [2.0, 2.0]

    def test_higher_score_goes_first(self, ls):
        ev = TracegradeEvaluator(ls, thresholds=[10])
        ev.add_image(0, [PredLine(hline(4), 1, 0.2), PredLine(hline(1), 1, 0.9)], [GTLine(hline(0), 1)])
        assert ev._scores[(1, 10.0)] == [0.9, 0.2] and ev._tps[(1, 10.0)] == [True, False]

    def test_distance_equal_to_threshold_matches(self, ls):
        ev = TracegradeEvaluator(ls, thresholds=[5])
        ev.add_image(0, [PredLine(hline(5), 1, 0.9)], [GTLine(hline(0), 1)])
        assert ev._tps[(1, 5.0)] == [True] and ev._tp_dist[(1, 5.0)] == [5.0]

    def test_scale_to_unit(self, ls):
        ev = TracegradeEvaluator(ls, thresholds=(5, 10), unit="m")
        ev.add_image(0, [PredLine(hline(12), 1, 0.9)], [GTLine(hline(0), 1)], px_to_unit=0.5)
        assert ev._tps[(1, 5.0)] == [False] and ev._tps[(1, 10.0)] == [True]
        assert ev._tp_dist[(1, 10.0)] == [6.0]
        assert ev._endpoint[1] == [6.0] and ev._frechet[1] == pytest.approx([6.0])

    def test_crowd_lines_absorb_predictions(self, ls):
        ev = TracegradeEvaluator(ls, thresholds=[10])
        preds = [PredLine(hline(1), 1, 0.9), PredLine(hline(2), 1, 0.8), PredLine(hline(51), 1, 0.7),
                 PredLine(hline(52), 1, 0.6), PredLine(hline(200), 1, 0.5)]
        gts = [GTLine(hline(0), 1), GTLine(hline(50), 1, iscrowd=True)]
        ev.add_image(0, preds, gts)
        # 0.8 lost its line to 0.9 and is an FP; 0.7 and 0.6 lie on the crowd line
        assert ev._scores[(1, 10.0)] == [0.9, 0.8, 0.5]
        assert ev._tps[(1, 10.0)] == [True, False, False]
        assert ev.stats(1, 10) == {"n_gt": 1, "n_pred": 5, "n_tp": 1, "n_fp": 2}

    def test_free_line_is_preferred_over_crowd(self, ls):
        ev = TracegradeEvaluator(ls, thresholds=[10])
        ev.add_image(0, [PredLine(hline(1), 1, 0.9)], [GTLine(hline(0), 1, True), GTLine(hline(4), 1)])
        assert ev._tps[(1, 10.0)] == [True] and ev._tp_dist[(1, 10.0)] == [3.0]

    def test_thresholds_are_independent_and_quality_only_at_middle(self, ls):
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [PredLine(hline(7), 1, 0.1), PredLine(hline(17), 1, 0.9)], [GTLine(hline(0), 1), GTLine(hline(30), 1)])
        assert ev.stats(1, 5) == {"n_gt": 2, "n_pred": 2, "n_tp": 0, "n_fp": 2}
        assert ev.stats(1, 10) == {"n_gt": 2, "n_pred": 2, "n_tp": 1, "n_fp": 1}
        assert ev.stats(1, 20) == {"n_gt": 2, "n_pred": 2, "n_tp": 2, "n_fp": 0}
        assert ev._endpoint[1] == [7.0] and len(ev._frechet[1]) == 1

    def test_quality_calls_receive_the_stored_vertices(self, ls, monkeypatch):
        calls = []
        monkeypatch.setattr(tg, "endpoint_error", lambda p, g: calls.append(("ep", len(p), len(g))) or 1.5)
        monkeypatch.setattr(tg, "frechet_dir_invariant",
                            lambda p, g, n_samples: calls.append(("fr", len(p), len(g), n_samples)) or 2.5)
        ev = TracegradeEvaluator(ls, frechet_samples=17)
        ev.add_image(0, [PredLine([[0, 1], [50, 1], [100, 1]], 1, 0.9)], [GTLine(hline(0), 1)], px_to_unit=2.0)
        assert calls == [("ep", 3, 2), ("fr", 3, 2, 17)]
        assert ev._endpoint[1] == [3.0] and ev._frechet[1] == [5.0]

    def test_unknown_categories_only_count_the_image(self, ls):
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [PredLine(hline(0), 9, 0.9)], [GTLine(hline(0), 9)])
        assert ev.n_images == 1 and ev.n_gt == {1: 0, 2: 0} and ev.n_pred == {1: 0, 2: 0}

    def test_accepts_line_like_objects(self, ls):
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [Obj(points=hline(1), category_id=2.0)], [Obj(points=np.array(hline(0)), category_id="2")])
        assert ev.stats(2, 5) == {"n_gt": 1, "n_pred": 1, "n_tp": 1, "n_fp": 0}
        assert ev._scores[(2, 5.0)] == [1.0]

    def test_stats_errors(self, ls):
        ev = TracegradeEvaluator(ls)
        with pytest.raises(KeyError):
            ev.stats(1, 7.5)
        with pytest.raises(KeyError):
            ev.stats(5, 10)
        assert ev.stats("1", "10") == {"n_gt": 0, "n_pred": 0, "n_tp": 0, "n_fp": 0}

    def test_match_class_and_record_tp_quality_methods(self, ls):
        ev = TracegradeEvaluator(ls, thresholds=[10])
        ev._match_class(1, [PredLine(hline(2), 1, 0.4)], [GTLine(hline(0), 1)], [], 1.0)
        assert ev._tps[(1, 10.0)] == [True] and ev._endpoint[1] == [2.0]
        assert ev.n_images == 0  # counting is add_image's job
        ev._record_tp_quality(2, np.array(hline(0)), np.array(hline(3)), 2.0)
        assert ev._endpoint[2] == [6.0] and ev._frechet[2] == pytest.approx([6.0])


class TestStateContainers:
    def test_copy_pickle_and_reset(self, ls):
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [PredLine(hline(3), 1, 0.9)], [GTLine(hline(0), 1)])
        table = ev.summarize()
        for clone in (copy.deepcopy(ev), pickle.loads(pickle.dumps(ev)), copy.copy(ev)):
            assert type(clone) is TracegradeEvaluator
            assert tables_equal(clone.summarize(), table)
        clone = copy.deepcopy(ev)
        clone.add_image(1, [], [GTLine(hline(0), 2)])
        assert ev.n_images == 1 and clone.n_images == 2
        ev.reset()
        assert ev.n_images == 0 and all(v == [] for v in ev._scores.values()) and ev.n_gt == {1: 0, 2: 0}
        assert ev.thresholds == (5.0, 10.0, 20.0)
        assert tables_equal(ev.summarize(), TracegradeEvaluator(ls).summarize())

    def test_state_is_plain_containers(self, ls):
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [PredLine(hline(3), 1, 0.9)], [GTLine(hline(0), 1)])
        for k, v in vars(ev).items():
            if k != "labelspace":
                assert type(v) in (int, float, str, tuple, list, dict), k
        assert type(ev._scores[(1, 5.0)][0]) is float and type(ev._tps[(1, 5.0)][0]) is bool


# ----------------------------------------------------------- metric table


KEYS_AB = ("mAP mAP@5 mAP@10 mAP@20 AP/A AP/A@5 AP/A@10 AP/A@20 AP/B AP/B@5 AP/B@10 AP/B@20 AR@5 AR@10 AR@20 "
           "precision@5 recall@5 f1@5 precision@10 recall@10 f1@10 precision@20 recall@20 f1@20 chamfer_tp_mean "
           "endpoint_err endpoint_err_median frechet_mean frechet_median counts/gt/A counts/pred/A counts/gt/B "
           "counts/pred/B counts/images").split()


class TestSummarize:
    def test_key_order(self, ls):
        out = TracegradeEvaluator(ls).summarize()
        assert list(out) == KEYS_AB and all(type(v) is float for v in out.values())

    def test_threshold_spelling(self, ls):
        out = TracegradeEvaluator(ls, thresholds=(0.5, 5.0)).summarize()
        assert "mAP@0.5" in out and "AP/B@5" in out and "f1@0.5" in out

    def test_empty_evaluator(self, ls):
        out = TracegradeEvaluator(ls).summarize()
        for k, v in out.items():
            if k.startswith("counts/"):
                assert v == 0.0
            else:
                assert math.isnan(v), k

    @pytest.mark.parametrize("score", [0.9, 0.2])
    def test_worked_example_single_pair_at_seven(self, ls, score):
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [PredLine(hline(7), 1, score)], [GTLine(hline(0), 1)])
        out = ev.summarize()
        assert (out["AP/A@5"], out["AP/A@10"], out["AP/A@20"]) == (0.0, 1.0, 1.0)
        assert out["mAP"] == pytest.approx(2 / 3) and out["AP/A"] == pytest.approx(2 / 3)
        assert (out["AR@5"], out["AR@10"]) == (0.0, 1.0)
        assert math.isnan(out["AP/B"]) and math.isnan(out["AP/B@10"])
        assert out["chamfer_tp_mean"] == 7.0 and out["endpoint_err"] == 7.0
        assert out["frechet_median"] == pytest.approx(7.0)
        if score == 0.9:
            assert (out["precision@5"], out["recall@5"], out["f1@5"]) == (0.0, 0.0, 0.0)
            assert (out["precision@10"], out["recall@10"], out["f1@10"]) == (1.0, 1.0, 1.0)
        else:
            for t in ("5", "10", "20"):
                assert math.isnan(out["precision@" + t]) and out["recall@" + t] == 0.0 and math.isnan(out["f1@" + t])
        assert (out["counts/gt/A"], out["counts/pred/A"], out["counts/images"]) == (1.0, 1.0, 1.0)

    def test_class_with_ground_truth_only_pulls_map_down(self, ls):
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [PredLine(hline(1), 1, 0.9)], [GTLine(hline(0), 1), GTLine(hline(0), 2)])
        out = ev.summarize()
        assert out["AP/B"] == 0.0 and out["AP/B@5"] == 0.0 and out["mAP"] == 0.5 and out["AR@5"] == 0.5

    def test_class_with_predictions_only(self, ls):
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [PredLine(hline(1), 1, 0.9), PredLine(hline(1), 2, 0.9)], [GTLine(hline(0), 1)])
        out = ev.summarize()
        assert math.isnan(out["AP/B"]) and out["mAP"] == 1.0
        assert out["precision@5"] == 0.5 and out["recall@5"] == 1.0

    def test_crowd_ignored_prediction_counts_only_as_prediction(self, ls):
        base = TracegradeEvaluator(ls)
        base.add_image(0, [PredLine(hline(1), 1, 0.9)], [GTLine(hline(0), 1)])
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [PredLine(hline(1), 1, 0.9), PredLine(hline(51), 1, 0.95)],
                     [GTLine(hline(0), 1), GTLine(hline(50), 1, True)])
        a, b = base.summarize(), ev.summarize()
        for k in a:
            if k != "counts/pred/A":
                assert same(a[k], b[k]), k
        assert b["counts/pred/A"] == 2.0

    def test_no_tp_at_middle_threshold(self, ls):
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [PredLine(hline(15), 1, 0.9)], [GTLine(hline(0), 1)])
        out = ev.summarize()
        assert out["AP/A@20"] == 1.0
        for k in ("chamfer_tp_mean", "endpoint_err", "endpoint_err_median", "frechet_mean", "frechet_median"):
            assert math.isnan(out[k])

    def test_classes_with_equal_names_share_keys(self):
        class Spec:
            def __init__(self, id, name):
                self.id, self.name = id, name

        class TwinSpace:
            classes = (Spec(1, "X"), Spec(2, "X"))

            def spec(self, c):
                return self.classes[c - 1]

        ev = TracegradeEvaluator(TwinSpace(), thresholds=[10])
        ev.add_image(0, [PredLine(hline(1), 1, 0.9)], [GTLine(hline(0), 1), GTLine(hline(0), 2)])
        out = ev.summarize()
        assert list(out)[:4] == ["mAP", "mAP@10", "AP/X", "AP/X@10"]
        assert out["AP/X"] == 0.0 and out["counts/gt/X"] == 1.0 and out["counts/pred/X"] == 0.0

    def test_spec_failure_propagates(self, ls):
        class Broken:
            classes = ls.classes

            def spec(self, c):
                raise LookupError("no spec")

        with pytest.raises(LookupError):
            TracegradeEvaluator(Broken()).summarize()

    def test_repeatable_and_pools_images(self, ls):
        ev = TracegradeEvaluator(ls)
        ev.add_image(0, [PredLine(hline(1), 1, 0.9)], [GTLine(hline(0), 1)])
        ev.add_image(1, [PredLine(hline(100), 1, 0.95)], [GTLine(hline(0), 1)])
        a, b = ev.summarize(), ev.summarize()
        assert tables_equal(a, b)
        # ranked over both images: FP at 0.95 first, then TP at 0.9
        assert a["AP/A@5"] == pytest.approx(51 / 101 * 0.5) and a["AR@5"] == 0.5


def load_bench():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "bench_tracegrade.py")
    spec = importlib.util.spec_from_file_location("bench_tracegrade", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_matches_plain_numpy_reference(seed):
    bench = load_bench()
    ls = LabelSpace((ClassSpec(1, "road", 2), ClassSpec(2, "river", 2), ClassSpec(3, "rail", 2)))
    rng = np.random.default_rng(seed)
    ev, ref = TracegradeEvaluator(ls, n_samples=30), bench.RefEvaluator(ls, n_samples=30)
    for i in range(6):
        preds, gts = bench.make_image(rng, n_pred=25, n_gt=20, size=300.0)
        preds.append(PredLine([], 1, 0.5))
        ev.add_image(i, preds, gts)
        ref.add_image(preds, gts)
    assert bench.tables_agree(ev.summarize(), ref.summarize(), tol=1e-12)
    for key in ref._scores:
        assert ev._tps[key] == ref._tps[key] and ev._scores[key] == ref._scores[key]


# ------------------------------------------------------- hostile callers

LYING_SEQUENCES = """
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from kelvor_dravik.evaluation.tracegrade import chamfer_matrix

line = np.array([[0.0, 0.0], [1.0, 0.0]])

class Short:  # len() says 1, iteration yields 2,000 lines
    def __len__(self):
        return 1
    def __iter__(self):
        return iter([line + i for i in range(2000)])

print(chamfer_matrix(Short(), [line]).shape)

lines = [line, line + [0.0, 1.0]]
class Grows:  # converting it appends to the list being read
    def __array__(self, dtype=None):
        lines.extend([line] * 1000)
        return np.asarray(line + [0.0, 2.0], dtype=dtype)
lines.append(Grows())
m = chamfer_matrix(lines, [line])
print(m.shape, m[:, 0].tolist())
"""


def test_chamfer_matrix_sizes_come_from_the_lines_collected(run_child):
    out = run_child(LYING_SEQUENCES).splitlines()
    assert out == ["(2000, 1)", "(3, 1) [0.0, 1.0, 2.0]"]


# Python code run while the module converts or resamples may resize an array
# the module was handed earlier (the caller's own), which moves its memory:
# every figure below must come from the arrays as they are at the end.
MOVING_ARRAYS = """
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import kelvor_dravik.evaluation.tracegrade as tg
from kelvor_dravik.labelspace import ClassSpec, LabelSpace

def move(a):  # same shape and values, memory elsewhere
    shape = a.shape
    a.resize((1 << 20,) + shape[1:], refcheck=False)
    a.resize(shape, refcheck=False)
    return [np.full(shape, 50.0) for _ in range(8)]  # reuse the freed memory

real = tg.resample_dense
made = []
def moving_resample(line, n):
    if made:
        junk = move(made[-1])
    made.append(np.array(real(line, n), dtype=np.float64))
    return made[-1]

tg.resample_dense = moving_resample
print(tg.dense_stack([np.array([[0.0, y], [9.0, y]]) for y in (1.0, 2.0, 3.0)], 4)[:, 0, 1].tolist())

ls = LabelSpace((ClassSpec(1, "A", 2),))
def run():
    ev = tg.TracegradeEvaluator(ls, thresholds=(1.0,))
    ev.add_image(0, [tg.PredLine([[0, y], [100, y]], 1, 0.9 - y / 100) for y in (0.0, 30.0, 60.0)],
                 [tg.GTLine([[0, y], [100, y]], 1) for y in (0.5, 30.5, 60.5)])
    return ev._tps[(1, 1.0)], ev._tp_dist[(1, 1.0)]
moved = run()
tg.resample_dense = real
print(moved == run(), moved[0])

a = np.array([[0.0, 0.0], [1.0, 0.0]])
class Mover:  # its conversion moves the line before it
    def __array__(self, dtype=None):
        junk = move(a)
        return np.asarray([[0.0, 3.0], [1.0, 3.0]], dtype=dtype)
print(tg.chamfer_matrix([a, Mover()], [np.array([[0.0, 0.0], [1.0, 0.0]])])[:, 0].tolist())

stack = np.zeros((2, 2, 2)); stack[:, 1, 0] = 1.0; stack[1, :, 1] = 1.0
class StackMover:  # on the other side: moves the stack
    def __array__(self, dtype=None):
        junk = move(stack)
        return np.asarray([[0.0, 0.0], [1.0, 0.0]], dtype=dtype)
print(tg.chamfer_matrix(stack, [StackMover()])[:, 0].tolist())

class Reshaper:  # reshapes the stack in place into (2, 4, 1)
    def __array__(self, dtype=None):
        stack.shape = (2, 4, 1)
        return np.asarray([[0.0, 0.0], [1.0, 0.0]], dtype=dtype)
try:
    tg.chamfer_matrix(stack, [Reshaper()])
except ValueError as e:
    print(e)
stack.shape = (2, 2, 2)

scores = np.linspace(1.0, 0.0, 1 << 16).copy()
class Shrinker:  # n_gt whose comparison shrinks the scores to three
    def __gt__(self, other):
        scores.resize((3,), refcheck=False)
        scores[:] = [0.2, 0.9, 0.5]
        return True
    def __float__(self):
        return 4.0
p, r = tg.pr_curve(scores, np.ones(1 << 16, bool), Shrinker())
print(p.tolist(), r.tolist())
"""


def test_arrays_moved_by_python_code_are_read_as_they_are(run_child):
    out = run_child(MOVING_ARRAYS).splitlines()
    assert out == [
        "[1.0, 2.0, 3.0]",
        "True [True, True, True]",
        "[0.0, 3.0]",
        "[0.0, 1.0]",
        "chamfer_matrix: expected a stack of shape (L, S, 2), got shape (2, 4, 1)",
        "[1.0, 1.0, 1.0] [0.25, 0.5, 0.75]",
    ]

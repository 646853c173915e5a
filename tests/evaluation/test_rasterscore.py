"""Buffered pixel precision, recall and F1: masks, dilation, the PixelPRF
accumulator and its metric table."""
import copy
import importlib.util
import math
import os
import pickle

import numpy as np
import pytest

from kelvor_dravik.evaluation import rasterscore as rs
from kelvor_dravik.evaluation.rasterscore import ALL, PixelPRF, dilate_mask, pixel_prf, rasterize_lines_mask
from kelvor_dravik.evaluation.tracegrade import GTLine, PredLine
from metric_tables import same, tables_equal

nan = float("nan")
SIZE = (100, 100)


def hline(y, x0=10.0, x1=90.0):
    return [[x0, y], [x1, y]]


def load_bench():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "bench_tracegrade.py")
    spec = importlib.util.spec_from_file_location("bench_tracegrade", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_module_names():
    assert ALL == 0
    for name in ["ALL", "rasterize_lines_mask", "dilate_mask", "_ratio", "_f1", "PixelPRF", "pixel_prf",
                 "PredLine", "GTLine", "as_pred", "as_gt"]:
        assert hasattr(rs, name), name
    assert rs.PredLine is PredLine


# ------------------------------------------------------------------ masks


class TestRasterize:
    def test_empty_lines(self):
        m = rasterize_lines_mask([], (30, 20))
        assert m.shape == (20, 30) and m.dtype == np.uint8 and not m.any()

    @pytest.mark.parametrize("size, ds, shape", [((0, 0), 1, (1, 1)), ((-5, 3), 1, (3, 1)), ((101, 50), 2, (25, 51)),
                                                 ((10, 10), 3, (4, 4)), ((7, 9.9), 1, (9, 7))])
    def test_canvas_size(self, size, ds, shape):
        assert rasterize_lines_mask([], size, ds).shape == shape

    @pytest.mark.parametrize("ds", [0, -3, 0.5, 1])
    def test_small_factors_behave_as_one(self, ds):
        np.testing.assert_array_equal(rasterize_lines_mask([[[3.2, 7.9]]], (20, 20), ds),
                                      rasterize_lines_mask([[[3.2, 7.9]]], (20, 20)))

    def test_fractional_factor_truncates(self):
        assert rasterize_lines_mask([], (101, 50), 2.9).shape == (25, 51)

    @pytest.mark.parametrize("ds, cell", [(1, (7, 3)), (4, (1, 0))])
    def test_single_vertex_marks_one_pixel(self, ds, cell):
        m = rasterize_lines_mask([np.array([[3.2, 7.9]])], (20, 20), ds)
        assert [tuple(c) for c in np.argwhere(m)] == [cell]

    def test_segment_values_are_one(self):
        m = rasterize_lines_mask([[[2, 5], [8, 5]], [[5, 2], [5, 8]]], (10, 10))
        assert set(np.unique(m)) == {0, 1}
        assert m[5, 2:9].all() and m[2:9, 5].all() and m.sum() == 13

    def test_vertex_on_the_right_edge_is_outside(self):
        m = rasterize_lines_mask([[[10, 3]]], (10, 10))
        assert not m.any()

    def test_negative_coordinates_are_clipped(self):
        m = rasterize_lines_mask([[[-0.5, 10], [5, 10]]], (20, 20))
        assert m[10, :6].all() and m.sum() == 6

    def test_non_finite_line_is_skipped_alone(self):
        m = rasterize_lines_mask([[[1, 1], [np.nan, 4]], np.zeros((0, 2)), [[2, 2], [2, 2]]], (10, 10))
        assert [tuple(c) for c in np.argwhere(m)] == [(2, 2)]

    def test_far_vertex_is_clamped(self):
        m = rasterize_lines_mask([[[5, 5], [5, 1e12]]], (10, 10))
        assert m[5:, 5].all() and m.sum() == 5

    def test_flat_sequence_is_pairs(self):
        np.testing.assert_array_equal(rasterize_lines_mask([[1, 1, 6, 1]], (10, 10)),
                                      rasterize_lines_mask([[[1, 1], [6, 1]]], (10, 10)))

    @pytest.mark.parametrize("lines, size, exc", [
        ([[1, 2, 3]], (10, 10), ValueError), ([[["a", "b"]]], (10, 10), ValueError),
        ([], (10,), IndexError), ([], ("w", 10), ValueError), ([], (None, 10), TypeError),
    ])
    def test_errors(self, lines, size, exc):
        with pytest.raises(exc):
            rasterize_lines_mask(lines, size)

    @pytest.mark.parametrize("size", [(2 ** 32 + 5, 1), (1, 2 ** 33), (2 ** 31, 1)])
    def test_canvas_beyond_the_drawing_limit_is_refused(self, size):
        # such sizes used to wrap round to a small or empty canvas
        with pytest.raises(ValueError, match="too large"):
            rasterize_lines_mask([[[1, 0], [5, 0]]], size)
        with pytest.raises(ValueError, match="too large"):
            PixelPRF().add([PredLine(hline(0), 1, 0.9)], [], size)

    def test_matches_plain_cv2_drawing(self):
        bench = load_bench()
        rng = np.random.default_rng(4)
        lines = [rng.uniform(-40, 240, (int(rng.integers(1, 8)), 2)) for _ in range(30)]
        for ds in (1, 2, 3):
            np.testing.assert_array_equal(rasterize_lines_mask(lines, (201, 150), ds),
                                          bench.ref_rasterize(lines, (201, 150), ds))


class TestDilate:
    @pytest.mark.parametrize("r", [0, -2, 0.9])
    def test_no_radius_returns_the_input(self, r):
        m = np.zeros((5, 5), np.uint8)
        assert dilate_mask(m, r) is m

    def test_ellipse_and_truncated_radius(self):
        import cv2

        m = np.zeros((15, 15), np.uint8)
        m[7, 7] = 1
        out = dilate_mask(m, 2.9)
        k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (5, 5))
        np.testing.assert_array_equal(out[5:10, 5:10], k)
        assert out.sum() == k.sum() and out.dtype == np.uint8 and out is not m

    @pytest.mark.parametrize("r", [2 ** 30, 2 ** 31, 2 ** 32 + 1, 10 ** 30])
    def test_radius_beyond_the_canvas_fills_it(self, r):
        # an element this wide reaches every pixel; such radii used to wrap
        # round to a small element
        m = np.zeros((5, 7), np.uint8)
        m[2, 3] = 1
        out = dilate_mask(m, r)
        assert out.dtype == np.uint8 and out.shape == (5, 7) and out.all()

    def test_huge_negative_radius_returns_the_input(self):
        m = np.zeros((3, 3), np.uint8)
        assert dilate_mask(m, -10 ** 30) is m

    def test_zero_mask_and_border(self):
        assert not dilate_mask(np.zeros((6, 6), np.uint8), 3).any()
        m = np.zeros((6, 6), np.uint8)
        m[0, 0] = 1
        assert dilate_mask(m, 1).sum() == 3  # nothing beyond the border switches pixels on

    def test_radius_conversion_error(self):
        with pytest.raises(ValueError):
            dilate_mask(np.zeros((3, 3), np.uint8), "wide")


# ------------------------------------------------------------- accumulator


class TestPixelPRFSettings:
    def test_defaults_and_attribute_order(self):
        acc = PixelPRF()
        assert list(vars(acc)) == ["tol_px", "score_thresh", "downsample", "per_class", "class_names", "counts",
                                   "n_images"]
        assert (acc.tol_px, acc.score_thresh, acc.downsample, acc.per_class) == (5.0, 0.3, 1, True)
        assert acc.class_names == {} and acc.counts == {ALL: [0, 0, 0, 0]} and acc.n_images == 0
        assert acc.radius == 5

    @pytest.mark.parametrize("tol, ds, radius", [(5.0, 2, 2), (0.4, 1, 0), (0.5, 1, 0), (1.5, 1, 2), (2.5, 1, 2),
                                                 (3.5, 1, 4), (7, 3, 2)])
    def test_radius(self, tol, ds, radius):
        acc = PixelPRF(tol_px=tol, downsample=ds)
        assert acc.radius == radius and type(acc.radius) is int

    def test_radius_follows_settings(self):
        acc = PixelPRF()
        acc.tol_px = 9.0
        assert acc.radius == 9

    @pytest.mark.parametrize("ds, stored", [(0, 1), (-4, 1), (2.9, 2), ("3", 3)])
    def test_downsample(self, ds, stored):
        assert PixelPRF(downsample=ds).downsample == stored

    def test_class_names_seed_buckets(self):
        names = {3: "rail", 1: "road"}
        acc = PixelPRF(class_names=names)
        assert acc.class_names == names and acc.class_names is not names
        assert list(acc.counts) == [ALL, 3, 1]
        assert PixelPRF(class_names=[(2, "x")]).class_names == {2: "x"}

    def test_integer_text_keys_name_their_class(self):
        # "1" used to seed bucket 1 but never name it (keys read "pixel/1/...")
        acc = PixelPRF(class_names={"1": "road"})
        assert acc.class_names == {1: "road"} and list(acc.counts) == [ALL, 1]
        acc.add([PredLine(hline(50), 1, 0.9)], [GTLine(hline(50), 1)], SIZE)
        assert list(acc.summarize())[3:] == ["pixel/road/precision", "pixel/road/recall", "pixel/road/f1"]

    @pytest.mark.parametrize("names, exc", [({"x": "a"}, ValueError), ({None: "a"}, TypeError)])
    def test_bad_class_name_keys(self, names, exc):
        with pytest.raises(exc):
            PixelPRF(class_names=names)


class TestPixelPRFScores:
    @pytest.mark.parametrize("preds, gts, expected", [
        ([], [], (nan, nan, nan)),
        ([], [GTLine(hline(50), 1)], (nan, 0.0, nan)),
        ([PredLine(hline(50), 1, 0.9)], [], (0.0, nan, nan)),
        ([PredLine(hline(50), 1, 0.9)], [GTLine(hline(50), 1)], (1.0, 1.0, 1.0)),
        ([PredLine(hline(10), 1, 0.9)], [GTLine(hline(80), 1)], (0.0, 0.0, 0.0)),
        ([PredLine(hline(50), 1, 0.9)], [GTLine(hline(50), 1, True)], (1.0, nan, nan)),
    ])
    def test_class_agnostic_values(self, preds, gts, expected):
        out = pixel_prf(preds, gts, SIZE)
        got = (out["pixel/precision"], out["pixel/recall"], out["pixel/f1"])
        assert all(same(a, b) for a, b in zip(got, expected)), got

    def test_empty_image_reports_seeded_classes_only(self):
        assert list(pixel_prf([], [], SIZE)) == ["pixel/precision", "pixel/recall", "pixel/f1"]
        out = pixel_prf([], [], SIZE, class_names={2: "b"})
        assert list(out)[3:] == ["pixel/b/precision", "pixel/b/recall", "pixel/b/f1"]
        assert all(math.isnan(v) for v in out.values())

    def test_partial_overlap_counts(self):
        acc = PixelPRF(tol_px=0)
        acc.add([PredLine([[10, 50], [59, 50]], 1, 0.9)], [GTLine([[40, 50], [89, 50]], 1)], SIZE)
        assert acc.counts[ALL] == [20, 50, 20, 50] and acc.counts[1] == [20, 50, 20, 50]

    def test_tolerance(self):
        pred, gt = [PredLine(hline(52), 1, 0.9)], [GTLine(hline(50), 1)]
        assert pixel_prf(pred, gt, SIZE, tol_px=0.5)["pixel/precision"] == 0.0
        assert pixel_prf(pred, gt, SIZE, tol_px=1.5)["pixel/precision"] == 1.0
        assert pixel_prf(pred, gt, SIZE, tol_px=4, downsample=2)["pixel/precision"] == 1.0

    def test_score_threshold(self):
        gts = [GTLine(hline(50), 1)]
        assert pixel_prf([PredLine(hline(50), 2, 0.3)], gts, SIZE)["pixel/precision"] == 1.0
        out = pixel_prf([PredLine(hline(50), 2, 0.2999)], gts, SIZE)
        assert math.isnan(out["pixel/precision"]) and "pixel/2/precision" not in out
        out = pixel_prf([PredLine(hline(50), 2, nan)], gts, SIZE)
        assert math.isnan(out["pixel/precision"])

    def test_category_zero_is_only_class_agnostic(self):
        out = pixel_prf([PredLine(hline(50), 0, 0.9)], [GTLine(hline(50), 0)], SIZE)
        assert list(out) == ["pixel/precision", "pixel/recall", "pixel/f1"] and out["pixel/f1"] == 1.0

    def test_class_keys_ascending_and_named(self):
        preds = [PredLine(hline(20), 3, 0.9), PredLine(hline(50), 1, 0.9)]
        gts = [GTLine(hline(80), 2)]
        acc = PixelPRF(class_names={1: "road"})
        acc.add(preds, gts, SIZE)
        assert list(acc.counts) == [ALL, 1, 3, 2]
        keys = list(acc.summarize())
        assert keys[3::3] == ["pixel/road/precision", "pixel/2/precision", "pixel/3/precision"]

    def test_equal_names_share_keys(self):
        acc = PixelPRF(class_names={1: "x", 2: "x"})
        acc.add([PredLine(hline(50), 1, 0.9)], [GTLine(hline(20), 2)], SIZE)
        out = acc.summarize()
        assert list(out)[3:] == ["pixel/x/precision", "pixel/x/recall", "pixel/x/f1"]
        assert math.isnan(out["pixel/x/precision"]) and out["pixel/x/recall"] == 0.0  # class 2's values

    def test_crossing_classes_count_in_each_bucket(self):
        acc = PixelPRF(tol_px=0)
        acc.add([PredLine([[50, 10], [50, 90]], 1, 0.9), PredLine(hline(50), 2, 0.9)], [], SIZE)
        assert acc.counts[ALL][1] == 81 + 81 - 1 and acc.counts[1][1] == 81 and acc.counts[2][1] == 81

    def test_per_class_off(self):
        acc = PixelPRF(per_class=False, class_names={1: "a"})
        acc.add([PredLine(hline(50), 1, 0.9)], [GTLine(hline(50), 2)], SIZE)
        assert list(acc.counts) == [ALL, 1] and acc.counts[1] == [0, 0, 0, 0]
        assert list(acc.summarize()) == ["pixel/precision", "pixel/recall", "pixel/f1"]

    def test_accumulation_sums_images(self):
        a = ([PredLine(hline(50), 1, 0.9)], [GTLine(hline(53), 1), GTLine(hline(20, 10, 30), 2)])
        b = ([PredLine(hline(20), 2, 0.8), PredLine([[5, 5]], 1, 0.9)], [GTLine(hline(20), 1, True)])
        acc = PixelPRF(tol_px=2)
        acc.add(*a, SIZE)
        acc.add(*b, SIZE)
        one, two = PixelPRF(tol_px=2), PixelPRF(tol_px=2)
        one.add(*a, SIZE)
        two.add(*b, SIZE)
        for k in acc.counts:
            assert acc.counts[k] == [x + y for x, y in zip(one.counts.get(k, [0] * 4), two.counts.get(k, [0] * 4))]
        assert acc.n_images == 2
        fresh = PixelPRF(tol_px=2)
        fresh.add(*a, SIZE)
        assert tables_equal(pixel_prf(*a, SIZE, tol_px=2), fresh.summarize())

    def test_accepts_line_like_objects(self):
        class Obj:
            def __init__(self, **kw):
                self.__dict__.update(kw)

        out = pixel_prf([Obj(points=hline(50), category_id=1)], [Obj(points=hline(50), category_id=1)], SIZE)
        assert out["pixel/1/f1"] == 1.0

    @pytest.mark.parametrize("seed, ds, tol", [(0, 1, 5.0), (1, 1, 0.0), (2, 2, 3.0), (3, 1, 12.0), (4, 3, 1.0)])
    def test_matches_plain_cv2_version(self, seed, ds, tol):
        bench = load_bench()
        rng = np.random.default_rng(seed)
        size = (int(rng.integers(150, 400)), int(rng.integers(150, 400)))
        preds, gts = bench.make_image(rng, n_pred=int(rng.integers(1, 40)), n_gt=int(rng.integers(1, 30)),
                                      size=float(max(size)))
        names = {1: "a", 2: "b"}
        ours = pixel_prf(preds, gts, size, tol_px=tol, downsample=ds, class_names=names)
        ref = bench.ref_pixel_prf(preds, gts, size, tol_px=tol, downsample=ds, class_names=names)
        assert tables_equal(ours, ref)


@pytest.mark.parametrize("tol", [0.0, 1.0, 3.0, 6.0, 150.0, 400.0])
def test_crowded_scene_matches_plain_cv2_version(tol):
    # many lines on a small canvas, tolerances from none to wider than the
    # canvas (element wider than the canvas itself)
    bench = load_bench()
    rng = np.random.default_rng(int(tol))
    preds = [PredLine(rng.uniform(-10, 90, (6, 2)), int(rng.integers(1, 3)), 0.9) for _ in range(80)]
    gts = [GTLine(rng.uniform(-10, 90, (6, 2)), int(rng.integers(1, 3)), bool(rng.random() < 0.2)) for _ in range(80)]
    assert tables_equal(pixel_prf(preds, gts, (80, 70), tol_px=tol), bench.ref_pixel_prf(preds, gts, (80, 70), tol_px=tol))


class TestPixelPRFFailures:
    @pytest.mark.parametrize("tol, exc", [(nan, ValueError), (float("inf"), OverflowError)])
    def test_non_finite_tolerance_changes_nothing(self, tol, exc):
        # add used to count the image and create its class buckets before
        # the radius failed
        acc = PixelPRF(tol_px=tol)
        with pytest.raises(exc):
            acc.add([PredLine(hline(50), 4, 0.9)], [GTLine(hline(50), 5)], SIZE)
        assert acc.n_images == 0 and acc.counts == {ALL: [0, 0, 0, 0]}

    @pytest.mark.parametrize("preds, gts, size, exc", [
        ([PredLine(hline(50), 1, 0.9)], [GTLine([[1, 2]], 2)], (10,), IndexError),
        ([PredLine(hline(50), 1, 0.9)], [{"points": []}], SIZE, AttributeError),
    ])
    def test_bad_input_changes_nothing(self, preds, gts, size, exc):
        acc = PixelPRF()
        with pytest.raises(exc):
            acc.add(preds, gts, size)
        assert acc.n_images == 0 and acc.counts == {ALL: [0, 0, 0, 0]}

    def test_unreadable_points_change_nothing(self):
        acc = PixelPRF()
        acc.add([PredLine(hline(50), 1, 0.9)], [], SIZE)
        before = copy.deepcopy(acc.counts)
        pred = PredLine(hline(50), 2, 0.9)
        pred.points = [1.0, 2.0, 3.0]  # assigned after construction: not converted
        with pytest.raises(ValueError):
            acc.add([pred], [GTLine(hline(50), 3)], SIZE)
        assert acc.counts == before and acc.n_images == 1

    def test_accumulate_unknown_bucket(self):
        with pytest.raises(KeyError):
            PixelPRF()._accumulate(7, [np.array(hline(50))], [], [], SIZE)

    def test_accumulate_adds_in_place(self):
        acc = PixelPRF(tol_px=0)
        counters = acc.counts[ALL]
        acc._accumulate(ALL, [np.array(hline(50))], [np.array(hline(50))], [np.array(hline(20))], SIZE)
        assert acc.counts[ALL] is counters and counters == [81, 81, 81, 81]
        assert acc.n_images == 0

    def test_name(self):
        acc = PixelPRF(class_names={1: "road"})
        assert acc._name(1) == "road" and acc._name(7) == "7"


class TestPixelPRFState:
    def test_reset_copy_pickle(self):
        acc = PixelPRF(class_names={2: "b"})
        acc.add([PredLine(hline(50), 1, 0.9)], [GTLine(hline(50), 1)], SIZE)
        table = acc.summarize()
        for clone in (copy.deepcopy(acc), pickle.loads(pickle.dumps(acc))):
            assert type(clone) is PixelPRF and tables_equal(clone.summarize(), table)
        acc.reset()
        assert acc.counts == {ALL: [0, 0, 0, 0], 2: [0, 0, 0, 0]} and acc.n_images == 0

    def test_summarize_does_not_change_state(self):
        acc = PixelPRF()
        acc.add([PredLine(hline(50), 1, 0.9)], [GTLine(hline(52), 1)], SIZE)
        before = copy.deepcopy(vars(acc))
        assert tables_equal(acc.summarize(), acc.summarize())
        assert vars(acc) == before


@pytest.mark.parametrize("num, den, expected", [(1, 2, 0.5), (0, 0, nan), (3, -1, nan), (0, 5, 0.0)])
def test_ratio(num, den, expected):
    assert same(rs._ratio(num, den), expected)


@pytest.mark.parametrize("p, r, expected", [(nan, 1.0, nan), (1.0, nan, nan), (0.0, 0.0, 0.0), (0.5, 1.0, 2 / 3),
                                            (1.0, 1.0, 1.0)])
def test_f1(p, r, expected):
    assert same(rs._f1(p, r), expected)


class TestCanvasLimits:
    def test_canvas_side_beyond_the_vertex_clamp_is_refused(self):
        # vertices are clamped to 1e6 canvas pixels: a wider canvas would cut lines short
        with pytest.raises(ValueError, match="too large"):
            rasterize_lines_mask([[[0, 5], [2_999_999, 5]]], (3_000_000, 10))
        with pytest.raises(ValueError, match="too large"):
            rasterize_lines_mask([], (6_000_000, 10), 5)
        with pytest.raises(ValueError, match="too large"):
            PixelPRF().add([PredLine(hline(0), 1, 0.9)], [], (2 ** 31 - 1, 1))

    def test_widest_canvas_draws_to_its_edge(self):
        m = rasterize_lines_mask([[[0, 0], [1e9, 0]]], (1_000_000, 1))
        assert m.shape == (1, 1_000_000) and m.all()

    def test_mask_wider_than_an_int_is_refused_before_any_copy(self):
        wide = np.broadcast_to(np.zeros(1, np.uint8), (1, 2 ** 31 + 5))  # no memory behind it
        with pytest.raises(ValueError, match="too large"):
            dilate_mask(wide, 1)

    def test_radius_reaching_everything_gives_the_maximum(self):
        m = np.zeros((4, 6), np.uint8)
        m[1, 2] = 7
        out = dilate_mask(m, 10 ** 6)
        assert (out == 7).all()
        assert not dilate_mask(np.zeros((3, 3), np.uint8), 10 ** 6).any()


def test_calls_of_changing_sizes_agree_with_plain_cv2_version():
    # canvases and bit rows are reused from call to call: a large scene, a
    # smaller and narrower one, a crowded one, then the first again
    bench = load_bench()
    rng = np.random.default_rng(7)
    scenes = []
    for size in [(900, 700), (130, 610), (301, 95), (900, 700)]:
        preds = [PredLine(rng.uniform(-5, max(size), (5, 2)), int(rng.integers(1, 3)), 0.9) for _ in range(30)]
        gts = [GTLine(rng.uniform(-5, max(size), (5, 2)), int(rng.integers(1, 3)), bool(rng.random() < 0.3))
               for _ in range(30)]
        scenes.append((preds, gts, size))
    for tol in (4.0, 0.0):
        for preds, gts, size in scenes:
            assert tables_equal(pixel_prf(preds, gts, size, tol_px=tol), bench.ref_pixel_prf(preds, gts, size, tol_px=tol))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_narrow_tall_canvas_keeps_no_bit_rows_between_calls(run_child):
    # a canvas of few columns has as many bit-row words as pixels / 4 here:
    # what is kept per thread between calls stays bounded by the buffer size
    out = run_child("""
import os, sys
os.environ["OMP_NUM_THREADS"] = "1"
sys.path.insert(0, sys.argv[1])
import numpy as np
from kelvor_dravik.evaluation.rasterscore import pixel_prf
from kelvor_dravik.evaluation.tracegrade import GTLine, PredLine
def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20
H = 1_000_000
P = [PredLine(np.array([[0.0, 0.0], [0.0, H - 1.0]]), 1, 0.9)]
G = [GTLine(np.array([[0.0, 0.0], [3.0, H - 1.0]]), 1)]
before = rss_mb()
out = pixel_prf(P, G, (4, H), tol_px=8.0, per_class=False)
assert out["pixel/precision"] == 1.0 and out["pixel/recall"] == 1.0, out
print(rss_mb() - before)
""")
    # the kept 8-bit canvases (3 x 4 MB) may stay; bit rows and widened rows
    # of this canvas (~70 MB) may not
    assert float(out.split()[-1]) < 30

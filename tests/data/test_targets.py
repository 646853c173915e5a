"""Training targets: per-line preparation, the target mapping with its heatmap, line masks and
heatmaps, and the way back from targets to line instances."""
import os
import sys

import cv2
import numpy as np
import pytest

from kelvor_dravik import geometry
from kelvor_dravik.data import targets as T
from kelvor_dravik.data.transforms import LineInst
from kelvor_dravik.labelspace import ClassSpec, LabelSpace

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import reference_data as R  # noqa: E402

DTYPES = {"labels": np.int64, "points": np.float32, "valid": np.bool_, "n_points": np.int64,
          "lengths": np.float32, "cut_ends": np.bool_, "heatmap": np.float32}


@pytest.fixture
def ls():
    # P = 5; class 2 keeps the annotated order, class 3 is reordered canonically
    return LabelSpace((ClassSpec(1, "road", n_points=2, min_length_px=5.0),
                       ClassSpec(2, "rail", n_points=5, min_length_px=0.0),
                       ClassSpec(3, "river", n_points=3, direction="canonical")))


def line(pts, cid=1, **kw):
    return LineInst(points=np.asarray(pts, dtype=float), category_id=cid, **kw)


# ---------------------------------------------------------------- build_target

@pytest.mark.parametrize("with_heatmap", [True, False])
def test_keys_dtypes_and_shapes(ls, with_heatmap):
    lines = [line([[0, 0], [100, 0]]), line([[10, 10], [10, 60], [40, 60]], cid=2)]
    t = T.build_target(lines, ls, (256, 128), with_heatmap=with_heatmap)
    assert T.TARGET_KEYS == ("labels", "points", "valid", "n_points", "lengths", "cut_ends")
    assert tuple(t) == T.TARGET_KEYS + (("heatmap",) if with_heatmap else ())
    for k, v in t.items():
        assert v.dtype == DTYPES[k], k
    assert t["points"].shape == (2, 5, 2) and t["valid"].shape == (2, 5) and t["cut_ends"].shape == (2, 2)
    if with_heatmap:
        assert t["heatmap"].shape == (3, 32, 64)


def test_padding_valid_prefix_and_lengths(ls):
    t = T.build_target([line([[0, 0], [150, 200]], cut_ends=(True, False))], ls, (300, 400), with_heatmap=False)
    np.testing.assert_array_equal(t["valid"][0], [True, True, False, False, False])
    assert t["n_points"].tolist() == [2] and t["labels"].tolist() == [1]
    np.testing.assert_array_equal(t["points"][0, 2:], np.repeat(t["points"][0, 1:2], 3, axis=0))
    np.testing.assert_allclose(t["points"][0, :2], [[0, 0], [0.5, 0.5]])
    assert t["lengths"][0] == np.float32(0.5)  # 250 px over the diagonal 500
    assert t["cut_ends"].tolist() == [[True, False]]


def test_resample_all_to_pmax(ls):
    t = T.build_target([line([[0, 0], [100, 0]]), line([[0, 5], [50, 5]], cid=3)], ls, (100, 100),
                       resample_all_to_pmax=True, with_heatmap=False)
    assert t["n_points"].tolist() == [5, 5] and t["valid"].all()
    np.testing.assert_allclose(t["points"][0, :, 0], [0, 0.25, 0.5, 0.75, 1.0])


@pytest.mark.parametrize("cid, reversed_", [(2, False), (3, True)])
def test_only_canonical_classes_are_reordered_and_cut_flags_stay(ls, cid, reversed_):
    pts = [[90, 10], [50, 10], [10, 10]]
    t = T.build_target([line(pts, cid=cid, cut_ends=(True, False))], ls, (100, 100), with_heatmap=False)
    xs = t["points"][0, :t["n_points"][0], 0]
    assert (xs[0] < xs[-1]) == reversed_
    assert t["cut_ends"].tolist() == [[True, False]]


@pytest.mark.parametrize("lines, kept", [
    ([line([[0, 0], [100, 0]], iscrowd=True)], 0),
    ([line([[3, 3], [3, 3], [3, 3]])], 0),               # one vertex after de-duplication
    ([line([[0, 0], [4.9, 0]])], 0),                      # shorter than min_length_px 5
    ([line([[0, 0], [3, 4]])], 1),                        # exactly 5 long stays
    ([line([[0, 0], [0, 0], [3, 4], [3, 4]])], 1),
])
def test_dropped_lines(ls, lines, kept):
    t = T.build_target(lines, ls, (64, 64))
    assert len(t["labels"]) == kept
    if kept == 0:
        assert t["points"].shape == (0, 5, 2) and t["valid"].shape == (0, 5) and t["cut_ends"].shape == (0, 2)
        assert t["labels"].shape == t["n_points"].shape == t["lengths"].shape == (0,)
        assert t["heatmap"].shape == (3, 16, 16) and not t["heatmap"].any()


def test_points_outside_are_clipped_but_lengths_and_heatmap_are_not(ls):
    t = T.build_target([line([[-50, 20], [150, 20]], cid=2)], ls, (100, 100))
    assert t["points"].min() == 0.0 and t["points"].max() == 1.0
    assert t["lengths"][0] == np.float32(200 / np.sqrt(2e4))
    assert (t["heatmap"][1, 5] == 1.0).all()  # the whole row y = 20 px is drawn


def test_fractional_frame_is_truncated(ls):
    t = T.build_target([line([[0, 0], [320, 240]])], ls, (640.7, 480.2), with_heatmap=True)
    np.testing.assert_allclose(t["points"][0, 1], [0.5, 0.5])
    assert t["heatmap"].shape == (3, 120, 160)


@pytest.mark.parametrize("wh, shape", [((250, 100), (25, 62)), ((256, 256), (64, 64)), ((3, 2), (1, 1))])
def test_heatmap_grid(ls, wh, shape):
    assert T.build_target([], ls, wh)["heatmap"].shape == (3,) + shape


@pytest.mark.parametrize("wh", [(0, 100), (100, -1), (0, 0)])
def test_frame_must_be_positive(ls, wh):
    with pytest.raises(ValueError, match="build_target: the frame size must be positive"):
        T.build_target([line([[0, 0], [10, 0]])], ls, wh)


def test_errors_reach_the_caller(ls):
    with pytest.raises(KeyError):
        T.build_target([line([[0, 0], [10, 0]], cid=7)], ls, (64, 64))
    with pytest.raises(ValueError, match="cut_ends must be a pair"):
        T.build_target([line([[0, 0], [10, 0]], cut_ends=(True,))], ls, (64, 64))


def test_matches_the_plain_version():
    ls8 = LabelSpace(tuple(ClassSpec(i + 1, f"c{i}", n_points=[2, 5, 8, 16, 3, 4, 6, 10][i], min_length_px=3.0,
                                     direction="canonical" if i % 2 else "annotated") for i in range(8)))
    rng = np.random.default_rng(0)
    lines = [LineInst(points=np.cumsum(rng.normal(0, 30, (int(rng.integers(1, 10)), 2)), axis=0) + 250,
                      category_id=int(rng.integers(1, 9)), iscrowd=bool(rng.random() < 0.1),
                      cut_ends=(bool(rng.random() < 0.5), bool(rng.random() < 0.5))) for _ in range(120)]
    for kw in [{}, {"resample_all_to_pmax": True, "heatmap_stride": 2, "heatmap_sigma": 3.0}]:
        ours, ref = T.build_target(lines, ls8, (512, 384), **kw), R.build_target(lines, ls8, (512, 384), **kw)
        assert list(ours) == list(ref)
        for k in T.TARGET_KEYS:
            np.testing.assert_array_equal(ours[k], ref[k], err_msg=k)
        np.testing.assert_allclose(ours["heatmap"], ref["heatmap"], rtol=1e-6, atol=1e-7)


def test_targets_are_built_in_the_callers_thread(run_child):
    # data-loader workers call build_target: no thread pool may start behind it
    out = run_child("""
import os, sys
sys.path.insert(0, sys.argv[1])
import cv2
import numpy as np
from kelvor_dravik.data import targets as T
from kelvor_dravik.data.transforms import LineInst
from kelvor_dravik.labelspace import ClassSpec, LabelSpace
ls = LabelSpace(tuple(ClassSpec(i + 1, f"c{i}", n_points=4) for i in range(8)))
rng = np.random.default_rng(0)
lines = [LineInst(points=rng.uniform(0, 1024, (5, 2)), category_id=i % 8 + 1) for i in range(200)]
before = len(os.listdir("/proc/self/task"))
T.build_target(lines, ls, (1024, 1024))
T.rasterize_heatmap([(i % 8 + 1, ln.points) for i, ln in enumerate(lines)], 8, 1024, 1024)
print(before, len(os.listdir("/proc/self/task")))
""")
    before, after = out.split()
    assert after == before


def test_replaced_geometry_names_are_called(ls, monkeypatch):
    calls = []

    def dedupe(points):
        calls.append(len(points))
        return geometry.dedupe(points)

    lines = [line([[0, 0], [0, 0], [40, 30]]), line([[5, 5], [60, 5], [60, 40]], cid=3)]
    before = T.build_target(lines, ls, (64, 64))
    monkeypatch.setattr(T, "dedupe", dedupe)
    after = T.build_target(lines, ls, (64, 64))
    assert calls  # every line went through the replaced name
    for k in before:
        np.testing.assert_array_equal(before[k], after[k])


def test_prepare_line(ls):
    rs, n = T.prepare_line(line([[0, 0], [10, 0]], cid=1), ls.spec(1), 5)
    assert n == 2 and rs.shape == (5, 2) and rs.dtype == np.float64
    np.testing.assert_array_equal(rs[1:], [[10, 0]] * 4)
    assert T.prepare_line(line([[0, 0], [1, 0]], cid=1), ls.spec(1), 5) is None
    rs, n = T.prepare_line(ln=line([[0, 0], [10, 0]], cid=1), spec=ls.spec(1), p_max=5, resample_all_to_pmax=True)
    assert n == 5


# ---------------------------------------------------------------- rasterize_lines / rasterize_heatmap

@pytest.mark.parametrize("pts, stride, cell", [
    ([[0.5, 2.5], [0.5, 2.5]], 1, (0, 2)),     # ties go to the even integer
    ([[1.5, 3.5], [1.5, 3.5]], 1, (2, 4)),
    ([[6, 10], [6, 10]], 4, (2, 2)),
])
def test_rasterize_rounding(pts, stride, cell):
    m = T.rasterize_lines([np.array(pts, dtype=float)], 8, 8, stride=stride)
    assert m.dtype == np.uint8 and m.shape == (8, 8)
    assert list(zip(*np.nonzero(m))) == [(cell[1], cell[0])]


def test_rasterize_lines_thickness_open_path_and_skips():
    m1 = T.rasterize_lines([np.array([[2.0, 10], [18, 10]]), np.array([[5.0, 5]])], 20, 20)
    assert m1[10, 2:19].all() and m1.sum() == 17
    m3 = T.rasterize_lines([np.array([[2.0, 10], [18, 10]])], 20, 20, thickness=3)
    assert m3[9:12, 5].all() and not m3[2:7, 5].any()
    np.testing.assert_array_equal(m3, R.rasterize_lines([np.array([[2.0, 10], [18, 10]])], 20, 20, thickness=3))
    tri = T.rasterize_lines([np.array([[2.0, 2], [15, 2], [15, 15]])], 20, 20)
    assert tri[8, 8] == 0  # not closed back to the first vertex
    assert not T.rasterize_lines([np.array([[3.0, 3]])], 5, 5).any()
    np.testing.assert_array_equal(m1, R.rasterize_lines([np.array([[2.0, 10], [18, 10]])], 20, 20))


def test_heatmap_values_channels_and_nearest_line():
    a = np.array([[0.0, 8], [60, 8]])
    b = np.array([[0.0, 40], [60, 40]])
    hm = T.rasterize_heatmap([(2, a), (2, b), (3, np.array([[20.0, 0], [20, 60]]))], 4, 64, 64, stride=4, sigma=2.0)
    assert hm.shape == (4, 16, 16) and hm.dtype == np.float32
    assert not hm[0].any() and not hm[3].any()
    assert (hm[1, 2, :15] == 1.0).all() and (hm[1, 10, :15] == 1.0).all()
    # between the two lines of one channel the value follows the nearer line
    assert hm[1, 4, 3] == hm[1, 0, 3] and hm[1, 4, 3] > hm[1, 6, 3]
    # channels are independent where lines cross
    assert hm[2, 5, 5] == 1.0 and hm[1, 5, 5] < 1.0
    ref = R.rasterize_heatmap([(2, a), (2, b), (3, np.array([[20.0, 0], [20, 60]]))], 4, 64, 64)
    np.testing.assert_allclose(hm, ref, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("entry, err, msg", [
    ([1, np.array([[0.0, 0], [5, 5]])], TypeError, "must be a \\(category id, points\\) tuple, got list"),
    (None, TypeError, "got NoneType"),
    ((1, np.zeros((2, 2)), 3), ValueError, "of 2 items, got 3"),
    ((5, np.array([[0.0, 0], [5, 5]])), IndexError, "category id 5 is outside 1..4"),
    # an id of 0 or below must not wrap around into the last channels
    ((0, np.array([[0.0, 0], [5, 5]])), IndexError, "category id 0 is outside 1..4"),
    ((-1, np.array([[0.0, 0], [5, 5]])), IndexError, "category id -1 is outside 1..4"),
])
def test_heatmap_entry_errors(entry, err, msg):
    with pytest.raises(err, match=msg):
        T.rasterize_heatmap([entry], 4, 32, 32)


def test_heatmap_small_frame_and_only_short_strokes():
    hm = T.rasterize_heatmap([(1, np.array([[1.0, 1.0]]))], 2, 3, 3)
    assert hm.shape == (2, 1, 1) and not hm.any()
    with pytest.raises(ValueError, match="sigma must be a positive number"):
        T.rasterize_heatmap([(1, np.array([[0.0, 0], [9, 9]]))], 2, 32, 32, sigma=0.0)


# ---------------------------------------------------------------- inversion

def test_denormalize_points():
    out = T.denormalize_points(np.array([[0.5, 0.25]], dtype=np.float32), (640, 480))
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [[320.0, 120.0]])
    np.testing.assert_array_equal(T.denormalize_points(np.array([[[1.0, 1.0]]]), (640.5, 480.0)), [[[640.5, 480.0]]])


def test_round_trip(ls):
    lines = [line([[10, 20], [200, 20]], cut_ends=(1, 0)), line([[0, 0], [0, 0]], cid=2),
             line([[5, 5], [50, 5], [50, 90]], cid=2, iscrowd=True), line([[90, 10], [30, 60], [-20, 70]], cid=3)]
    t = T.build_target(lines, ls, (128, 96))
    back = T.target_to_lines(t, ls, (128, 96))
    assert [(b.category_id, b.cut_ends) for b in back] == [(1, (True, False)), (3, (False, False))]
    assert all(isinstance(b, LineInst) and b.score == 1.0 and b.iscrowd is False for b in back)
    assert back[0].points.shape == (2, 2) and back[1].points.shape == (3, 2)
    np.testing.assert_allclose(back[0].points, [[10, 20], [128, 20]], rtol=1e-6)  # clipped to the frame
    assert back[1].points[0, 0] == 0.0  # canonical order, clipped at x = 0
    assert T.target_to_lines(T.build_target([], ls, (64, 64)), ls, (64, 64)) == []
    assert T.target_to_lines({"labels": np.zeros(0)}, ls, (1, 1)) == []
    with pytest.raises(KeyError):
        T.target_to_lines({"labels": np.ones(1)}, ls, (1, 1))


# Long drawing reacts to Ctrl-C: the child starts the work, gets SIGINT once
# it is under way, and must end with KeyboardInterrupt within a second or two.
INTERRUPTED = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import numpy as np
from kelvor_dravik.data import targets as T
from kelvor_dravik.data.transforms import LineInst
from kelvor_dravik.labelspace import LabelSpace
rng = np.random.default_rng(0)
if sys.argv[2] == "rasterize_lines":
    zigzag = np.array([[0, 0], [12000, 12000], [0, 12000], [12000, 0]] * 20000, float)
    work = lambda: T.rasterize_lines([zigzag], 12000, 12000, 1.0, 25)
else:
    ls = LabelSpace.from_dict({"classes": [{"id": 1, "name": "a", "n_points": 8}]})
    lines = [LineInst(points=rng.uniform(0, 8000, (200, 2)), category_id=1) for _ in range(4000)]
    work = lambda: T.build_target(lines, ls, (8000, 8000), heatmap_stride=1)
print("started", flush=True)
try:
    work()
    print("finished")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


@pytest.mark.parametrize("work", ["rasterize_lines", "build_target"])
def test_long_drawing_ends_on_ctrl_c(work):
    import signal
    import subprocess
    import time
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED, root, work], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "started\n"
        time.sleep(0.7)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, _ = proc.communicate(timeout=30)
        assert out.strip() == "KeyboardInterrupt" and time.monotonic() - sent < 4.0, out
    finally:
        proc.kill()
        proc.wait()


def heat_of_transform(mask, sigma):
    """The soft map from OpenCV's whole-frame distance transform, with the
    module's float32 arithmetic (exponential in double, zero below -104)."""
    d = cv2.distanceTransform((1 - mask).astype(np.uint8), cv2.DIST_L2, 3).astype(np.float32)
    e = -(d * d) / np.float32(2.0 * sigma * sigma)
    with np.errstate(under="ignore"):
        h = np.exp(e.astype(np.float64)).astype(np.float32)
    return np.where(e < -104.0, np.float32(0), h)


@pytest.mark.parametrize("seed, W, H, stride, sigma, n", [
    (0, 1024, 1024, 4, 2.0, 25),    # the training default
    (1, 300, 200, 4, 0.7, 3),       # short reach
    (2, 256, 512, 2, 9.0, 6),       # reach beyond the frame
    (3, 90, 70, 1, 2.0, 1),         # one short line, most of the frame out of reach
    (4, 640, 480, 4, 1.5, 40),      # lines past the borders
])
def test_heatmap_equals_whole_frame_distance_transform(seed, W, H, stride, sigma, n):
    # distances are computed only where the map can be non-zero; every cell
    # must still be what the whole-frame transform gives
    rng = np.random.default_rng(seed)
    strokes = [(1 + k % 2, np.cumsum(rng.normal(0, W / 12, (int(rng.integers(2, 9)), 2)), 0) + rng.uniform(-20, W, 2))
               for k in range(n)]
    hm = T.rasterize_heatmap(strokes, 2, W, H, stride=stride, sigma=sigma)
    for c in (1, 2):
        lines = [p for cid, p in strokes if cid == c]
        mask = T.rasterize_lines(lines, hm.shape[2], hm.shape[1], stride=stride)
        want = heat_of_transform(mask, sigma) if mask.any() else np.zeros(hm.shape[1:], np.float32)
        np.testing.assert_array_equal(hm[c - 1], want)


@pytest.mark.parametrize("W, sigma", [(12000, 900.0), (20000, 3000.0)])
def test_heatmap_of_cells_far_from_any_line_as_whole_frame_transform(W, sigma):
    # a wide sigma over a long strip: the distances reach the transform's own
    # ceiling (8192 cells) and the map is not zero there
    hm = T.rasterize_heatmap([(1, np.array([[3.0, 0.0], [5.0, 0.0]]))], 1, W, 1, stride=1, sigma=sigma)
    mask = T.rasterize_lines([np.array([[3.0, 0.0], [5.0, 0.0]])], W, 1, stride=1)
    np.testing.assert_array_equal(hm[0], heat_of_transform(mask, sigma))

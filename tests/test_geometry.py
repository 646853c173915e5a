"""Polyline functions of the geometry module: vertex de-duplication, arc-length resampling,
endpoint error and the direction-invariant Frechet distance."""
import numpy as np
import pytest

from kelvor_dravik import geometry
from kelvor_dravik.geometry import endpoint_error, frechet_dir_invariant, resample_dense


def arc_steps(pts):
    return np.hypot(*np.diff(pts, axis=0).T)


class TestResampleDense:
    def test_even_spacing_and_endpoints(self):
        line = np.array([[0.0, 0.0], [10.0, 0.0], [10.0, 5.0], [10.0, 5.0], [2.0, 5.0]])
        out = resample_dense(line, 47)
        assert out.shape == (47, 2) and out.dtype == np.float64
        np.testing.assert_array_equal(out[0], line[0])
        np.testing.assert_array_equal(out[-1], line[-1])
        np.testing.assert_allclose(arc_steps(out), 23.0 / 46, rtol=1e-9)

    def test_points_lie_on_the_line(self):
        out = resample_dense([[0, 0], [4, 0]], 5)
        np.testing.assert_allclose(out, [[0, 0], [1, 0], [2, 0], [3, 0], [4, 0]])

    @pytest.mark.parametrize("line", [[[3.0, 4.0]], [[3.0, 4.0], [3.0, 4.0], [3.0, 4.0]]])
    def test_single_vertex_or_zero_length_repeats_the_vertex(self, line):
        np.testing.assert_array_equal(resample_dense(line, 6), np.tile([3.0, 4.0], (6, 1)))

    def test_one_sample_is_the_first_vertex(self):
        np.testing.assert_array_equal(resample_dense([[1, 2], [5, 2]], 1), [[1.0, 2.0]])

    def test_input_is_not_modified_and_lists_are_accepted(self):
        line = np.array([[0.0, 0.0], [3.0, 4.0]])
        before = line.copy()
        resample_dense(line, 10)
        np.testing.assert_array_equal(line, before)
        np.testing.assert_allclose(resample_dense([[0, 0], [3, 4]], 3)[1], [1.5, 2.0])

    @pytest.mark.parametrize("line, n, msg", [
        ([], 5, "resample_dense: line has no vertices"),
        ([[0, 0], [1, 1]], 0, "resample_dense: n_samples must be at least 1, got 0"),
        ([1.0, 2.0, 3.0], 5, "resample_dense: line must be an n x 2 array of (x, y) vertices, got shape (3,)"),
    ])
    def test_errors(self, line, n, msg):
        with pytest.raises(ValueError) as exc:
            resample_dense(line, n)
        assert str(exc.value) == msg


class TestEndpointError:
    def test_value_and_direction_invariance(self):
        a = np.array([[0.0, 0.0], [5.0, 1.0], [10.0, 0.0]])
        b = np.array([[0.0, 3.0], [10.0, 4.0]])
        expected = 0.5 * (3.0 + 4.0)
        for p in (a, a[::-1]):
            for g in (b, b[::-1]):
                assert endpoint_error(p, g) == pytest.approx(expected)

    def test_identical_lines(self):
        a = np.array([[1.0, 2.0], [3.0, 5.0]])
        assert endpoint_error(a, a) == 0.0

    def test_empty_line_is_refused(self):
        with pytest.raises(ValueError, match="endpoint_error: both lines need at least one vertex"):
            endpoint_error(np.zeros((0, 2)), [[0, 0]])


class TestFrechet:
    def test_parallel_segments(self):
        assert frechet_dir_invariant([[0, 0], [10, 0]], [[0, 1], [10, 1]], n_samples=21) == pytest.approx(1.0)

    def test_direction_invariance(self):
        rng = np.random.default_rng(3)
        a, b = rng.uniform(0, 50, (6, 2)), rng.uniform(0, 50, (9, 2))
        ref = frechet_dir_invariant(a, b, n_samples=40)
        for p, g in [(a[::-1], b), (a, b[::-1]), (a[::-1], b[::-1])]:
            assert frechet_dir_invariant(p, g, n_samples=40) == pytest.approx(ref, rel=1e-9)

    def test_at_least_the_endpoint_gap_and_the_hausdorff_like_bound(self):
        # a detour the Chamfer mean would average away
        a = np.array([[0.0, 0.0], [5.0, 0.0], [10.0, 0.0]])
        b = np.array([[0.0, 0.0], [5.0, 8.0], [10.0, 0.0]])
        assert frechet_dir_invariant(a, b, n_samples=101) >= 8.0 - 1e-9

    def test_default_samples_and_errors(self):
        assert frechet_dir_invariant([[0, 0], [1, 0]], [[0, 0], [1, 0]]) == 0.0
        with pytest.raises(ValueError, match="n_samples must be at least 1"):
            frechet_dir_invariant([[0, 0]], [[0, 0]], n_samples=0)


@pytest.mark.parametrize("points, expected", [
    ([], np.zeros((0, 2))),
    ([[3.0, 4.0]], [[3.0, 4.0]]),
    ([[0, 0], [0, 0], [1, 0], [1, 0], [1, 0]], [[0, 0], [1, 0]]),
    # measured against the last kept vertex, not the previous one
    ([[0, 0], [0, 5e-10], [0, 1e-9], [0, 1.5e-9]], [[0, 0], [0, 1.5e-9]]),
    ([[0, 0], [np.nan, 1], [2, 2]], [[0, 0], [2, 2]]),
    ([[0, 0], [1, 1], [0, 0]], [[0, 0], [1, 1], [0, 0]]),
])
def test_dedupe_drops_repeated_vertices(points, expected):
    got = geometry.dedupe(points)
    assert got.dtype == np.float64 and got.shape == np.asarray(expected, dtype=float).reshape(-1, 2).shape
    np.testing.assert_array_equal(got, np.asarray(expected, dtype=float).reshape(-1, 2))


def test_dedupe_returns_a_new_array_and_honours_eps():
    pts = np.array([[0.0, 0.0], [0.5, 0.0], [2.0, 0.0]])
    out = geometry.dedupe(pts)
    assert out is not pts and not np.shares_memory(out, pts)
    np.testing.assert_array_equal(geometry.dedupe(pts, eps=1.0), [[0.0, 0.0], [2.0, 0.0]])


# ---------------------------------------------------------------- arc length, resampling, order

@pytest.mark.parametrize("points, expected", [
    ([], 0.0),
    ([[1.0, 1.0]], 0.0),
    ([[0, 0], [3, 4]], 5.0),
    ([[0, 0], [3, 4], [3, 4], [3, 10]], 11.0),
])
def test_arc_length(points, expected):
    got = geometry.arc_length(points)
    assert isinstance(got, float) and got == pytest.approx(expected)


def test_resample_by_arclength_places_vertices_along_the_path():
    line = np.array([[0.0, 0.0], [6.0, 0.0], [6.0, 6.0]])
    out = geometry.resample_by_arclength(line, 5)
    np.testing.assert_allclose(out, [[0, 0], [3, 0], [6, 0], [6, 3], [6, 6]])
    # rows slice, repeat and concatenate like any n x 2 array
    padded = np.concatenate([out, np.repeat(out[-1:], 2, axis=0)])
    assert padded.shape == (7, 2)
    with pytest.raises(ValueError, match="resample_by_arclength: n must be at least 1, got 0"):
        geometry.resample_by_arclength(line, 0)


@pytest.mark.parametrize("points, reversed_", [
    ([[5, 0], [0, 0]], True),
    ([[0, 0], [5, 0]], False),
    ([[0, 5], [1, 9], [0, 1]], True),      # same x at both ends: smaller y first
    ([[2, 2], [4, 4], [2, 2]], False),     # equal ends keep their order
    ([[7, 7]], False),
])
def test_canonicalize(points, reversed_):
    pts = np.asarray(points, dtype=float)
    got = geometry.canonicalize(pts)
    np.testing.assert_array_equal(got, pts[::-1] if reversed_ else pts)
    assert got is not pts
    if len(pts) > 1 and not (pts[0] == pts[-1]).all():
        np.testing.assert_array_equal(geometry.canonicalize(pts[::-1]), got)


# ---------------------------------------------------------------- simplification

@pytest.mark.parametrize("points, tol, expected", [
    ([[0, 0], [5, 0.1], [10, 0]], 0.5, [[0, 0], [10, 0]]),
    ([[0, 0], [5, 2], [10, 0]], 0.5, [[0, 0], [5, 2], [10, 0]]),
    ([[0, 0], [10, 0]], 100.0, [[0, 0], [10, 0]]),
    ([[3, 3]], 1.0, [[3, 3]]),
    # a closed loop: distances to the degenerate chord are distances to its end
    ([[0, 0], [4, 0.5], [4, 4], [0, 0]], 3.0, [[0, 0], [4, 4], [0, 0]]),
    # beyond the chord's ends the distance is to the nearer end, not to the line
    ([[0, 0], [20, 0.2], [10, 0]], 1.0, [[0, 0], [20, 0.2], [10, 0]]),
])
def test_simplify_keeps_both_ends(points, tol, expected):
    np.testing.assert_array_equal(geometry.simplify(points, tol), np.asarray(expected, dtype=float))


def test_simplify_long_path_does_not_recurse():
    t = np.linspace(0, 200 * np.pi, 200_000)
    pts = np.stack([t, np.sin(t)], axis=1)
    out = geometry.simplify(pts, 0.01)
    np.testing.assert_array_equal(out[[0, -1]], pts[[0, -1]])
    assert 2 < len(out) < len(pts)


# ---------------------------------------------------------------- clipping and borders

BOX = (0.0, 0.0, 10.0, 10.0)


@pytest.mark.parametrize("points, expected", [
    ([[2, 2], [8, 8]], [[[2, 2], [8, 8]]]),
    ([[-5, 5], [15, 5]], [[[0, 5], [10, 5]]]),
    ([[5, 5], [15, 5], [15, 7], [5, 7]], [[[5, 5], [10, 5]], [[10, 7], [5, 7]]]),
    ([[-5, -5], [-1, 20]], []),
    ([[-5, 5], [0, 0], [5, -5]], []),              # touches a corner only
    ([[5, 5], [10, 10], [15, 15]], [[[5, 5], [10, 10]]]),
    ([[4, 4]], [[[4, 4]]]),
    ([[40, 4]], []),
    ([], []),
    ([[0, 3], [0, 7]], [[[0, 3], [0, 7]]]),        # along the border: inside
])
def test_clip_to_box(points, expected):
    got = geometry.clip_to_box(np.asarray(points, dtype=float).reshape(-1, 2), *BOX)
    assert isinstance(got, list) and len(got) == len(expected)
    for g, e in zip(got, expected):
        np.testing.assert_allclose(g, np.asarray(e, dtype=float), atol=1e-12)


def test_clip_ends_lie_exactly_on_the_border():
    rng = np.random.default_rng(5)
    for _ in range(200):
        pts = rng.uniform(-30, 130, (8, 2))
        for piece in geometry.clip_to_box(pts, 0.0, 0.0, 100.0, 100.0):
            assert piece.shape[0] >= 2
            assert (piece >= 0).all() and (piece <= 100).all()
            ends_cut = [not (np.abs(pts - end).max(axis=1) == 0).any() for end in (piece[0], piece[-1])]
            on_border = geometry.touches_border(piece, 0.0, 0.0, 100.0, 100.0, eps=0.0)
            # a cut end lies on the border exactly; an end that is a vertex of the path lies inside
            assert all(b for b, cut in zip(on_border, ends_cut) if cut)


@pytest.mark.parametrize("points, eps, expected", [
    ([[0, 5], [5, 5], [10, 5]], 1e-5, (True, True)),
    ([[1e-6, 5], [5, 5]], 1e-5, (True, False)),
    ([[1e-4, 5], [5, 10 - 1e-6]], 1e-5, (False, True)),
    ([[0, 50], [5, 5]], 1e-5, (False, False)),     # on the side's line, far outside the box
    ([], 1e-5, (False, False)),
])
def test_touches_border(points, eps, expected):
    pts = np.asarray(points, dtype=float).reshape(-1, 2)
    assert geometry.touches_border(pts, *BOX, eps=eps) == expected


# ---------------------------------------------------------------- affine maps

def test_affine_translate_and_transform_points():
    m = geometry.affine_translate(100, 50.5)
    assert m.shape == (3, 3) and m.dtype == np.float64
    pts = np.array([[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(geometry.transform_points(pts, m), [[101.0, 52.5], [103.0, 54.5]])
    np.testing.assert_array_equal(geometry.transform_points(pts, m[:2]), [[101.0, 52.5], [103.0, 54.5]])
    assert geometry.transform_points(np.zeros((0, 2)), m).shape == (0, 2)
    with pytest.raises(ValueError, match="transform_points: matrix must be a 3 x 3 or 2 x 3 array"):
        geometry.transform_points(pts, np.eye(2))

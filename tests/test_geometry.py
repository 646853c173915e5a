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

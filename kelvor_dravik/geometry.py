"""Polyline helpers shared by the document, the data preparation and the
evaluation code.

Vertex arrays are n x 2 float64 arrays of (x, y) pixel coordinates: open,
ordered paths.
"""
import numpy as np

from kelvor_dravik._geometry import dedupe_vertices, endpoint_error, frechet_dir_invariant, resample_dense

__all__ = ["as_points", "dedupe", "resample_dense", "endpoint_error", "frechet_dir_invariant"]


def as_points(points):
    """Return ``points`` as an n x 2 float64 array.

    Accepts an n x 2 array, a list of (x, y) pairs or an empty list.  An array
    that already is n x 2 float64 is returned as it is (no copy), so vertex
    values survive a load/save round trip unchanged.
    """
    if isinstance(points, np.ndarray) and points.dtype == np.float64 and points.ndim == 2 and points.shape[1] == 2:
        return points
    arr = np.asarray(points, dtype=np.float64)
    if arr.size == 0:
        return np.zeros((0, 2), dtype=np.float64)
    if arr.ndim != 2 or arr.shape[1] != 2:
        raise ValueError(f"points must be an n x 2 array of (x, y) vertices, got shape {arr.shape}")
    return arr


def dedupe(points, eps=1e-9):
    """Drop vertices that repeat the previous kept vertex (within ``eps``).

    Returns a new n x 2 array; the first vertex is always kept.
    """
    return dedupe_vertices(as_points(points), float(eps))

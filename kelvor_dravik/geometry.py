"""Polyline helpers shared by the document, the data preparation, the
evaluation and the inference code.

Vertex arrays are n x 2 float64 arrays of (x, y) pixel coordinates: open,
ordered paths.  Everything but ``as_points`` is computed in the C++ module
``kelvor_dravik._geometry`` over the kernels of ``kd/geom.h``, which C++
modules also link directly.

Affine maps are 3 x 3 float64 matrices acting on (x, y, 1); ``transform_points``
also takes the 2 x 3 affine form.  The canonical vertex order runs from the end
with the smaller x (the smaller y on a tie) to the other end.
"""
import numpy as np

from kelvor_dravik._geometry import (
    affine_translate,
    arc_length,
    canonicalize,
    clip_to_box,
    dedupe_vertices,
    endpoint_error,
    frechet_dir_invariant,
    resample_by_arclength,
    resample_dense,
    simplify,
    touches_border,
    transform_points,
)

__all__ = [
    "as_points",
    "dedupe",
    "arc_length",
    "clip_to_box",
    "simplify",
    "touches_border",
    "resample_by_arclength",
    "canonicalize",
    "resample_dense",
    "endpoint_error",
    "frechet_dir_invariant",
    "affine_translate",
    "transform_points",
]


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

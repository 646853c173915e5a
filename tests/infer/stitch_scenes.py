"""Fragment sets made the way sliding-window inference makes them, from true
lines: the grid of ``make_grid``, each true line clipped to every chip, the
detector's imperfections applied (ends stopping short of the chip border,
jitter, a per-fragment offset, misses), cut flags from ``cut_flags``; and the
measures a user judges stitched lines by."""
import numpy as np
from scipy.spatial import cKDTree

from kelvor_dravik.data.tiling import make_grid
from kelvor_dravik.geometry import clip_to_box, resample_dense
from kelvor_dravik.infer.stitch import Fragment, cut_flags


def dense(points, step=1.0):
    """Vertices every ``step`` pixels along the line."""
    pts = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    length = float(np.hypot(*np.diff(pts, axis=0).T).sum()) if len(pts) > 1 else 0.0
    return resample_dense(np.ascontiguousarray(pts), max(2, int(np.ceil(length / step)) + 1))


def _shorten(piece, first, amount):
    """The piece without its first (or last) ``amount`` pixels."""
    d = dense(piece, 0.5)
    k = min(int(round(amount / 0.5)), len(d) - 2)
    return d[k:] if first else d[:len(d) - k]


def fragments(lines, size, chip=256, overlap=64, params=None, rng=None, short=20.0, jitter=1.0, offset=0.0,
              miss=(), n_points=None, min_len=8.0):
    """Fragments of the true ``lines`` [(category, points)] on a ``size`` =
    (width, height) image.  Cut ends stop short by up to ``short`` pixels,
    vertices move by ``jitter`` (deviation) and the fragment as a whole by
    ``offset`` (deviation); pairs (chip index, line index) in ``miss`` are not
    detected; each fragment gets ``n_points[category]`` vertices (4 when not
    given)."""
    rng = rng if rng is not None else np.random.default_rng(0)
    eps = params.edge_eps if params is not None else 16.0
    w, h = size
    boxes = [(np.min(p, axis=0), np.max(p, axis=0)) for _, p in lines]
    out = []
    for ci, (x0, y0) in enumerate(make_grid(w, h, chip, overlap)):
        for li, (cid, pts) in enumerate(lines):
            lo, hi = boxes[li]
            if (ci, li) in miss or lo[0] > x0 + chip or hi[0] < x0 or lo[1] > y0 + chip or hi[1] < y0:
                continue
            for piece in clip_to_box(np.ascontiguousarray(pts, dtype=np.float64), x0, y0, x0 + chip, y0 + chip):
                local = piece - [x0, y0]
                flags = cut_flags(local, x0, y0, chip, chip, w, h, eps=1e-6)
                for first, cut in ((True, flags[0]), (False, flags[1])):
                    if cut:
                        local = _shorten(local, first, rng.uniform(0, short))
                if len(local) < 2 or np.hypot(*np.diff(local, axis=0).T).sum() < min_len:
                    continue
                n = (n_points or {}).get(cid, 4)
                local = resample_dense(np.ascontiguousarray(local), n)
                local = local + rng.normal(0, jitter, local.shape) + rng.normal(0, offset, 2)
                out.append(Fragment(points=local + [x0, y0], category_id=cid, score=float(rng.uniform(0.5, 1.0)),
                                    chip_idx=ci, cut_ends=cut_flags(local, x0, y0, chip, chip, w, h, eps=eps)))
    return out


def agreement(truth, preds, tol=6.0):
    """Per true line (category, points): (predicted lines on it, covered
    fraction within ``tol``, duplication = predicted length lying on it /
    covered length).  A predicted line is on a true line of its class when
    at least half of its length lies within ``tol`` of it."""
    pred_dense = [(int(p["category_id"]), dense(p["points"])) for p in preds]
    out = []
    for cid, pts in truth:
        t = dense(pts)
        tree = cKDTree(t)
        n_on, on_len, near = 0, 0, np.zeros(len(t), bool)
        for pc, d in pred_dense:
            if pc != cid:
                continue
            dist, _ = tree.query(d)
            close = dist <= tol
            if close.mean() >= 0.5:
                n_on += 1
            on_len += close.sum()
            hit = cKDTree(d).query(t)[0] <= tol
            near |= hit
        covered = near.mean()
        out.append((n_on, float(covered), float(on_len / max(near.sum(), 1))))
    return out

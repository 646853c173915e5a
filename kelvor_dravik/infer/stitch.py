"""Joining the chip fragments of sliding-window inference into whole lines.

A line that crosses the border between two overlapping chips is seen by both:
each chip predicts the part inside it, ending at the chip's border (a "cut"
end).  ``cut_flags`` marks the ends of a chip prediction that lie on a chip
border inside the image; ``stitch`` then joins the fragments of one class
that belong to one line and returns whole lines.

Two fragments of one class from different chips belong together when

* a cut end of one lies within ``join_px`` of the other and the two run in
  the same direction there (within ``max_angle_deg``, either orientation), or
* they are duplicates: their symmetric Chamfer distance is below
  ``dedupe_px`` (a short line seen whole by two overlapping chips).

Fragments are grouped transitively.  A group is merged by starting from its
longest fragment and repeatedly adding the parts of the others that it does
not yet cover at the end they continue; the merged line is simplified
(Douglas-Peucker at ``simplify_px``), scored with the best score of its group
and keeps a cut flag only where an end still is a cut end.  Lines of
two-vertex classes are straightened when asked.
"""
import math
from collections.abc import Mapping
from dataclasses import dataclass, fields

import numpy as np

from kelvor_dravik.geometry import resample_dense, simplify

__all__ = ["StitchParams", "Fragment", "cut_flags", "stitch"]


@dataclass
class StitchParams:
    """Stitching settings (pixels of the image)."""

    enabled: bool = True
    edge_eps: float = 2.0        # an end this close to an inner chip border is cut
    join_px: float = 6.0         # a cut end this close to another fragment joins them
    max_angle_deg: float = 30.0  # largest direction difference at a join
    dedupe_px: float = 4.0       # fragments this close (Chamfer) are one line
    sample_px: float = 2.0       # sample spacing used while merging
    simplify_px: float = 0.75    # Douglas-Peucker tolerance of merged lines

    @classmethod
    def from_cfg(cls, cfg=None):
        """Parameters from a "stitch" configuration entry: none gives the
        defaults, a mapping overrides the keys it names (unknown keys are an
        error), a ``StitchParams`` is copied."""
        if cfg is None:
            return cls()
        if isinstance(cfg, StitchParams):
            return cls(**{f.name: getattr(cfg, f.name) for f in fields(cls)})
        if isinstance(cfg, bool):
            return cls(enabled=cfg)
        if not isinstance(cfg, Mapping):
            raise TypeError(f"stitch config must be a mapping, got {type(cfg).__name__}")
        names = {f.name for f in fields(cls)}
        unknown = sorted(str(k) for k in cfg if k not in names)
        if unknown:
            raise ValueError(f"unknown stitch keys: {unknown}")
        out = cls()
        for k, v in cfg.items():
            setattr(out, k, bool(v) if k == "enabled" else float(v))
        return out


@dataclass
class Fragment:
    """One chip prediction in image pixels: ``chip_idx`` is the chip's index
    in the grid, ``cut_ends`` what ``cut_flags`` returned for it."""

    points: np.ndarray
    category_id: int
    score: float
    chip_idx: int
    cut_ends: tuple = (False, False)


def cut_flags(points, x0, y0, chip_w, chip_h, img_w, img_h, eps=2.0):
    """(first end cut, last end cut) of a prediction in chip pixels: an end is
    cut when it lies within ``eps`` of a border of the chip that is inside the
    image (chip borders on the image's own edge cut nothing)."""
    pts = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    if len(pts) == 0:
        return (False, False)
    eps = float(eps)
    left = x0 > 0
    top = y0 > 0
    right = x0 + chip_w < img_w
    bottom = y0 + chip_h < img_h

    def cut(p):
        x, y = p
        return bool((left and x <= eps) or (top and y <= eps)
                    or (right and x >= chip_w - eps) or (bottom and y >= chip_h - eps))

    return (cut(pts[0]), cut(pts[-1]))


# ---------------------------------------------------------------- geometry

def _resample(pts, step):
    """Vertices of ``pts`` resampled every ``step`` pixels along the line,
    both ends kept."""
    if len(pts) < 2:
        return pts.copy()
    seg = np.hypot(*(pts[1:] - pts[:-1]).T)
    cum = np.concatenate([[0.0], np.cumsum(seg)])
    total = cum[-1]
    if total <= 0:
        return pts[[0, -1]].copy()
    n = max(2, int(math.ceil(total / step)) + 1)
    t = np.linspace(0.0, total, n)
    return np.stack([np.interp(t, cum, pts[:, 0]), np.interp(t, cum, pts[:, 1])], axis=1)


def _point_seg_dist(p, q):
    """Distances of points ``p`` (m x 2) to the polyline ``q`` (n x 2), and the
    index of the nearest segment of each."""
    if len(q) == 1:
        d = np.hypot(*(p - q[0]).T)
        return d, np.zeros(len(p), dtype=np.int64)
    a = q[:-1]
    ab = q[1:] - a
    L2 = (ab ** 2).sum(1)
    L2[L2 == 0] = 1e-12
    ap = p[:, None, :] - a[None, :, :]
    t = np.clip((ap * ab[None]).sum(-1) / L2[None], 0.0, 1.0)
    proj = a[None] + t[..., None] * ab[None]
    d = np.hypot(*(p[:, None, :] - proj).transpose(2, 0, 1))
    j = d.argmin(axis=1)
    return d[np.arange(len(p)), j], j


def _dist_near(p, q, lo, hi):
    """Distances of points ``p`` to the polyline ``q``, exact up to the box
    [lo, hi] (which holds every point of ``p``): only the segments of ``q``
    reaching into the box are measured, the others count as infinitely far."""
    a, b = q[:-1], q[1:]
    near = ((np.minimum(a, b) <= hi) & (np.maximum(a, b) >= lo)).all(axis=1)
    if not near.any():
        return np.full(len(p), np.inf)
    k = np.nonzero(near)[0]
    # one polyline per run of neighbouring segments
    best = np.full(len(p), np.inf)
    starts = np.concatenate([[0], np.nonzero(np.diff(k) > 1)[0] + 1])
    ends = np.concatenate([starts[1:], [len(k)]])
    for s0, s1 in zip(starts, ends):
        d, _ = _point_seg_dist(p, q[k[s0]:k[s1 - 1] + 2])
        best = np.minimum(best, d)
    return best


def _direction(v):
    n = math.hypot(v[0], v[1])
    return v / n if n > 0 else v


# ---------------------------------------------------------------- grouping

# samples per fragment for the duplicate test
_COARSE = 16


class _Frag:
    __slots__ = ("f", "pts", "dense", "coarse", "length", "lo", "hi", "cut")

    def __init__(self, f, step):
        self.f = f
        self.pts = np.asarray(f.points, dtype=np.float64).reshape(-1, 2)
        self.dense = _resample(self.pts, step)
        self.coarse = resample_dense(self.pts, _COARSE) if len(self.pts) >= 2 else self.pts
        seg = np.hypot(*(self.pts[1:] - self.pts[:-1]).T) if len(self.pts) > 1 else np.zeros(0)
        self.length = float(seg.sum())
        self.lo = self.pts.min(axis=0) if len(self.pts) else np.zeros(2)
        self.hi = self.pts.max(axis=0) if len(self.pts) else np.zeros(2)
        ce = tuple(f.cut_ends) if f.cut_ends is not None else (False, False)
        self.cut = (bool(ce[0]), bool(ce[1])) if len(ce) >= 2 else (False, False)


def _end_tangent(d, first):
    if len(d) < 2:
        return np.zeros(2)
    k = min(len(d) - 1, 3)
    v = d[k] - d[0] if first else d[-1] - d[-1 - k]
    return _direction(v)


def _joins(a, b, p):
    """True when a cut end of ``a`` lies on ``b`` running the same way."""
    cos_max = math.cos(math.radians(p.max_angle_deg))
    for first, is_cut in ((True, a.cut[0]), (False, a.cut[1])):
        if not is_cut or len(b.dense) < 2 or len(a.dense) < 2:
            continue
        e = a.dense[0] if first else a.dense[-1]
        d, j = _point_seg_dist(e[None], b.dense)
        if d[0] > p.join_px:
            continue
        tb = _direction(b.dense[j[0] + 1] - b.dense[j[0]])
        if abs(float(np.dot(_end_tangent(a.dense, first), tb))) >= cos_max:
            return True
    return False


def _chamfer(a, b):
    """Symmetric Chamfer distance: evenly spaced samples of each line against
    the other line itself."""
    if len(a.coarse) < 2 or len(b.coarse) < 2:
        return math.inf
    da, _ = _point_seg_dist(a.coarse, b.pts)
    db, _ = _point_seg_dist(b.coarse, a.pts)
    return 0.5 * (da.mean() + db.mean())


def _find(parent, i):
    while parent[i] != i:
        parent[i] = parent[parent[i]]
        i = parent[i]
    return i


def _groups(frags, p):
    n = len(frags)
    parent = list(range(n))
    pad = max(p.join_px, p.dedupe_px)
    order = sorted(range(n), key=lambda i: frags[i].lo[0])
    for oi, i in enumerate(order):
        a = frags[i]
        for j in order[oi + 1:]:
            b = frags[j]
            if b.lo[0] > a.hi[0] + pad:
                break
            if b.lo[1] > a.hi[1] + pad or a.lo[1] > b.hi[1] + pad:
                continue
            if a.f.chip_idx == b.f.chip_idx:
                continue
            ri, rj = _find(parent, i), _find(parent, j)
            if ri == rj:
                continue
            if _joins(a, b, p) or _joins(b, a, p) or _chamfer(a, b) < p.dedupe_px:
                parent[ri] = rj
    out = {}
    for i in range(n):
        out.setdefault(_find(parent, i), []).append(frags[i])
    return list(out.values())


def _merge(group, p):
    """Merged lines of one group: (points, start cut, end cut, score) each."""
    group = sorted(group, key=lambda g: -g.length)
    line = group[0].dense.copy()
    cut = list(group[0].cut)
    score = max(float(g.f.score) for g in group)
    rest = group[1:]
    tol = max(p.join_px, p.dedupe_px)
    near_end = tol + 2 * p.sample_px
    leftovers = []
    changed = True
    while rest and changed:
        changed = False
        pending = []
        for g in rest:
            f = g.dense
            if len(f) < 2 or len(line) < 2:
                continue
            d = _dist_near(f, line, g.lo - tol, g.hi + tol)
            cov = d <= tol
            if cov.all():
                changed = True
                continue
            if not cov.any():
                pending.append(g)
                continue
            idx = np.nonzero(cov)[0]
            a, b = idx[0], idx[-1]
            used = False
            # uncovered prefix f[:a], attached where f[a] meets the line
            for part, anchor, flag in ((f[:a][::-1], f[a], g.cut[0]), (f[b + 1:], f[b], g.cut[1])):
                if len(part) == 0:
                    continue
                d0 = math.hypot(*(anchor - line[0]))
                d1 = math.hypot(*(anchor - line[-1]))
                if min(d0, d1) > near_end:
                    continue  # continues from the middle of the line: a branch, not an extension
                if d1 <= d0:
                    line = np.concatenate([line, part])
                    cut[1] = flag
                else:
                    line = np.concatenate([part[::-1], line])
                    cut[0] = flag
                used = True
            if used:
                changed = True
            else:
                pending.append(g)
        rest = pending
    leftovers.extend(rest)
    out = [(simplify(line, p.simplify_px) if p.simplify_px > 0 else line, cut[0], cut[1], score)]
    for g in leftovers:
        out.append((g.pts, g.cut[0], g.cut[1], float(g.f.score)))
    return out


def stitch(fragments, params=None, labelspace=None, straighten_2pt=True):
    """Whole lines from chip fragments: a list of {"points", "category_id",
    "score", "cut_ends"} dictionaries, points in image pixels.

    With ``params.enabled`` false every fragment is returned as its own line.
    Lines of classes with two vertices (per ``labelspace``) are straightened
    when ``straighten_2pt`` is true."""
    from kelvor_dravik.infer.postprocess import straighten  # the one straightening rule of both

    p = params if params else StitchParams()
    two_pt = set()
    if labelspace is not None:
        two_pt = {s.id for s in labelspace.classes if s.n_points == 2}
    frags = list(fragments)
    results = []

    def emit(points, cid, score, c0, c1):
        pts = np.asarray(points, dtype=np.float64).reshape(-1, 2)
        if straighten_2pt and cid in two_pt:
            pts = straighten(pts)
        results.append({"points": pts, "category_id": cid, "score": float(score),
                        "cut_ends": (bool(c0), bool(c1))})

    if not p.enabled:
        for f in frags:
            ce = tuple(f.cut_ends) if f.cut_ends is not None else (False, False)
            emit(f.points, int(f.category_id), f.score, ce[0], ce[1])
        return results

    by_cat = {}
    for f in frags:
        by_cat.setdefault(int(f.category_id), []).append(_Frag(f, float(p.sample_px)))
    for cid in sorted(by_cat):
        for group in _groups(by_cat[cid], p):
            if len(group) == 1:
                g = group[0]
                emit(g.pts, cid, g.f.score, g.cut[0], g.cut[1])
                continue
            for pts, c0, c1, score in _merge(group, p):
                emit(pts, cid, score, c0, c1)
    results.sort(key=lambda r: -r["score"])
    return results

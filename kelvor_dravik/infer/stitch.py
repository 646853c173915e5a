"""Joining the chip fragments of sliding-window inference into whole lines.

A line that crosses the border between two overlapping chips is seen by both:
each chip predicts the part inside it, ending near the chip's border (a "cut"
end; a detector rarely ends a line exactly on the border, so ends within
``edge_eps`` of an inner chip border count as cut).  ``cut_flags`` marks those
ends; ``stitch`` joins the fragments of one class that belong to one line,
drops the duplicates overlapping chips produce and returns whole lines.

The geometry runs in the C++ kernel ``kelvor_dravik.infer._stitch``: every
fragment is resampled every ``sample_px`` pixels along its length, and two
fragments of one class belong to one line when

* they overlap: a stretch of at least ``min_overlap_px`` (or half the shorter
  fragment) of one lies within ``dedupe_px`` of the other, running the same
  way there (within ``max_angle_deg``), or
* an end of one continues into an end of the other: they face each other
  within ``join_px``, the gap running along them, or, one of the ends cut,
  within ``bridge_px`` on a straight run (a chip that missed the line between
  them).

Lines crossing at an angle or running side by side farther apart than
``dedupe_px`` stay apart.  A group is merged from its longest fragment:
fragments lying on the line are duplicates, those overlapping or continuing
an end of it extend it; one leaving the line in its middle (a branch) starts
a line of its own.  A merged line has vertices along its whole length
(Douglas-Peucker at ``simplify_px``), the length-weighted mean score of its
fragments, and a cut flag only where its end still is a cut end.  Lines of
two-vertex classes are straightened when asked.  Time and memory grow with
the number of fragments, not with the image area.
"""
import math
from collections.abc import Mapping
from dataclasses import dataclass, fields

import numpy as np

from kelvor_dravik.infer import _stitch

__all__ = ["StitchParams", "Fragment", "cut_flags", "stitch"]

# What the kernel takes of each distance and angle setting (the others: finite
# numbers >= 0); the configuration checker refuses the same through from_cfg.
_AT_LEAST_0 = ("a finite number >= 0", lambda x: x >= 0)
_RANGES = {
    "dedupe_px": ("a finite number > 0", lambda x: x > 0),
    "sample_px": ("a finite number > 0", lambda x: x > 0),
    "max_angle_deg": ("a number in [0, 90]", lambda x: 0 <= x <= 90),
}


@dataclass
class StitchParams:
    """Stitching settings (pixels of the image)."""

    enabled: bool = True
    edge_eps: float = 16.0       # an end this close to an inner chip border is cut
    join_px: float = 48.0        # largest gap between two facing ends joined
    max_angle_deg: float = 30.0  # largest direction difference of one line's fragments
    dedupe_px: float = 8.0       # fragments this close, running the same way, overlap
    sample_px: float = 2.0       # sample spacing along the fragments
    simplify_px: float = 0.75    # Douglas-Peucker tolerance of merged lines
    bridge_px: float = 160.0     # largest straight gap joined where one of the ends is cut
    min_overlap_px: float = 10.0  # shortest overlap relating two fragments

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
            raise ValueError(f"unknown config key 'predict.stitch.{unknown[0]}'")
        out = cls()
        for k, v in cfg.items():
            if k == "enabled":
                out.enabled = bool(v)
                continue
            x = float(v)
            what, ok = _RANGES.get(k, _AT_LEAST_0)
            if not (math.isfinite(x) and ok(x)):
                # refused here, before a chip is read, not after the whole raster has run
                raise ValueError(f"predict.stitch.{k} must be {what}, got {v!r}")
            setattr(out, k, x)
        return out


@dataclass
class Fragment:
    """One chip prediction in image pixels: ``chip_idx`` tells the chips
    apart (fragments of one chip share it), ``cut_ends`` what ``cut_flags``
    returned for it."""

    points: np.ndarray
    category_id: int
    score: float
    chip_idx: int
    cut_ends: tuple = (False, False)


def cut_flags(points, x0, y0, chip_w, chip_h, img_w, img_h, eps=StitchParams.edge_eps):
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


def _cuts(f):
    ce = tuple(f.cut_ends) if f.cut_ends is not None else (False, False)
    return (bool(ce[0]), bool(ce[1])) if len(ce) >= 2 else (False, False)


def stitch(fragments, params=None, labelspace=None, straighten_2pt=True):
    """Whole lines from chip fragments: a list of {"points", "category_id",
    "score", "cut_ends"} dictionaries, points in image pixels, best score
    first.

    With ``params.enabled`` false every fragment is returned as its own line.
    Lines of classes with two vertices (per ``labelspace``) are straightened
    when ``straighten_2pt`` is true."""
    from kelvor_dravik.infer.postprocess import straighten  # the one straightening rule of both

    p = params if params else StitchParams()
    two_pt = set()
    if labelspace is not None:
        two_pt = {s.id for s in labelspace.classes if s.n_points == 2}
    frags = list(fragments)
    pts = [np.asarray(f.points, dtype=np.float64).reshape(-1, 2) for f in frags]
    cats = [int(f.category_id) for f in frags]
    scores = [float(f.score) for f in frags]
    cuts = [_cuts(f) for f in frags]
    results = []

    def emit(points, cid, score, c0, c1):
        if straighten_2pt and cid in two_pt:
            points = straighten(points)
        results.append({"points": points, "category_id": cid, "score": float(score),
                        "cut_ends": (bool(c0), bool(c1))})

    if not p.enabled:
        for i in range(len(frags)):
            emit(pts[i], cats[i], scores[i], *cuts[i])
        return results
    if not frags:
        return results
    lines = _stitch.stitch_lines(
        np.concatenate(pts, axis=0), np.array([len(a) for a in pts], dtype=np.int64),
        np.array(cats, dtype=np.int64), np.array(scores, dtype=np.float64), np.array(cuts, dtype=bool),
        dedupe_px=float(p.dedupe_px), join_px=float(p.join_px), bridge_px=float(p.bridge_px),
        max_angle_deg=float(p.max_angle_deg), sample_px=float(p.sample_px), simplify_px=float(p.simplify_px),
        min_overlap_px=float(p.min_overlap_px))
    for source, points, cid, score, c0, c1, _parts in lines:
        if source is not None:
            points = pts[source]
        emit(points, cid, score, c0, c1)
    results.sort(key=lambda r: -r["score"])
    return results

"""Samples, line instances and the transforms between image frames.

``LineInst`` is one line instance of a sample: its vertices in the pixel frame
of the sample, its category, a score (predictions), the crowd flag (an
evaluation-time ignore region) and whether the line was cut at its first and
at its last vertex.

A ``Sample`` is one image with its lines; ``M_src`` is the 3 x 3 affine
matrix that maps the sample's pixel frame back to the pixels of the source
image it was made from (the identity for an untransformed image).  Every
transform returns a new sample whose ``M_src`` includes its own step, so the
predictions made on a transformed image can be mapped back in one product.

Pixel coordinates are (x, y) with the origin at the top-left corner of the
top-left pixel; a pixel's centre lies at +0.5.
"""
import copy
from dataclasses import dataclass, field

import numpy as np

from kelvor_dravik.geometry import as_points

__all__ = ["LineInst", "Sample", "Letterbox"]


@dataclass
class LineInst:
    """One polyline instance: ``points`` (n x 2 float64 pixels), ``category_id``,
    ``score`` (1.0), ``iscrowd`` (False) and ``cut_ends`` (False, False)."""

    points: object
    category_id: int
    score: float = 1.0
    iscrowd: bool = False
    cut_ends: tuple = (False, False)

    def __post_init__(self):
        self.points = as_points(self.points)


def _identity():
    return np.eye(3, dtype=np.float64)


@dataclass
class Sample:
    """An H x W x 3 8-bit RGB ``image``, its ``lines`` (in the image's pixel
    frame), ``M_src`` (this frame to the source image's pixels) and free-form
    ``meta``."""

    image: np.ndarray
    lines: list = field(default_factory=list)
    M_src: np.ndarray = field(default_factory=_identity)
    meta: dict = field(default_factory=dict)

    @property
    def width(self):
        return int(self.image.shape[1])

    @property
    def height(self):
        return int(self.image.shape[0])


def _map_points(points, M):
    pts = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    return pts @ M[:2, :2].T + M[:2, 2]


class Letterbox:
    """Scale an image to fit ``size_hw`` (height, width) keeping its aspect
    ratio and pad the rest with ``pad_value``; the scaled image is centred.

    Calling it on a sample returns a new sample of exactly that size with its
    lines mapped into the new frame and ``M_src`` extended by the inverse of
    the scaling and shift."""

    def __init__(self, size_hw, pad_value=114):
        h, w = int(size_hw[0]), int(size_hw[1])
        if h < 1 or w < 1:
            raise ValueError(f"Letterbox: size_hw must be positive, got {tuple(size_hw)!r}")
        self.size_hw = (h, w)
        self.pad_value = int(pad_value)

    def __repr__(self):
        return f"Letterbox(size_hw={self.size_hw}, pad_value={self.pad_value})"

    def params(self, width, height):
        """(new_w, new_h, dx, dy) of the scaled image inside the canvas."""
        H, W = self.size_hw
        if width < 1 or height < 1:
            raise ValueError(f"Letterbox: image must have pixels, got {width} x {height}")
        s = min(W / width, H / height)
        nw = min(W, max(1, int(round(width * s))))
        nh = min(H, max(1, int(round(height * s))))
        return nw, nh, (W - nw) // 2, (H - nh) // 2

    def __call__(self, sample, rng=None):
        img = np.asarray(sample.image)
        if img.ndim != 3 or img.shape[2] != 3:
            raise ValueError(f"Letterbox: image must be H x W x 3, got shape {img.shape}")
        h0, w0 = img.shape[:2]
        H, W = self.size_hw
        nw, nh, dx, dy = self.params(w0, h0)
        if (nw, nh) != (w0, h0):
            import cv2  # loaded on first use: importing the transforms does not load OpenCV

            interp = cv2.INTER_AREA if nw < w0 else cv2.INTER_LINEAR
            scaled = cv2.resize(np.ascontiguousarray(img), (nw, nh), interpolation=interp)
        else:
            scaled = img
        out = np.empty((H, W, 3), dtype=np.uint8)
        out[...] = np.uint8(self.pad_value) if 0 <= self.pad_value <= 255 else np.clip(self.pad_value, 0, 255)
        out[dy:dy + nh, dx:dx + nw] = scaled
        sx, sy = nw / w0, nh / h0
        fwd = np.array([[sx, 0.0, dx], [0.0, sy, dy], [0.0, 0.0, 1.0]])
        inv = np.array([[1.0 / sx, 0.0, -dx / sx], [0.0, 1.0 / sy, -dy / sy], [0.0, 0.0, 1.0]])
        lines = []
        for ln in sample.lines:
            new = copy.copy(ln)
            new.points = _map_points(ln.points, fwd)
            lines.append(new)
        return Sample(image=out, lines=lines, M_src=np.asarray(sample.M_src, dtype=np.float64) @ inv,
                      meta=dict(sample.meta))

"""Tiling of large images into overlapping square chips.

``make_grid`` places chips of ``chip`` x ``chip`` pixels so that they cover
the whole image, right and bottom edges included: along each axis the chips
start every ``chip - overlap`` pixels, and the last chip is moved back so that
it ends exactly at the image edge (an image smaller than one chip gets one
chip at 0, padded).  Origins are listed row by row, top to bottom, left to
right within a row.

``extract_chip`` cuts one window out of an H x W x C array, filling the
positions outside the image with ``pad_value``.  ``chip_to_parent`` maps chip
pixels back to the parent image's pixels.
"""
import numpy as np

__all__ = ["make_grid", "grid_positions", "extract_chip", "chip_to_parent"]


def _as_int(v, what):
    try:
        return int(v)
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be an integer, got {v!r}") from None


def grid_positions(length, chip, stride):
    """Chip starts along one axis of ``length`` pixels: 0, stride, ... and a
    last start of ``length - chip`` so that the edge is covered."""
    if length <= 0:
        return []
    if length <= chip:
        return [0]
    starts = list(range(0, length - chip, stride))
    starts.append(length - chip)
    return starts


def make_grid(width, height, chip, overlap):
    """Chip origins (x0, y0) covering a ``width`` x ``height`` image.

    ``chip`` must be positive and ``overlap`` lie in [0, chip); an image with
    no pixels gives an empty grid."""
    width, height = _as_int(width, "width"), _as_int(height, "height")
    chip, overlap = _as_int(chip, "chip"), _as_int(overlap, "overlap")
    if chip < 1:
        raise ValueError(f"chip must be at least 1 pixel, got {chip}")
    if overlap < 0 or overlap >= chip:
        raise ValueError(f"overlap must lie in [0, chip), got overlap {overlap} for chip {chip}")
    if width < 0 or height < 0:
        raise ValueError(f"image size must not be negative, got {width} x {height}")
    stride = chip - overlap
    xs = grid_positions(width, chip, stride)
    ys = grid_positions(height, chip, stride)
    return [(x, y) for y in ys for x in xs]


def extract_chip(image, x0, y0, w, h, pad_value=114):
    """The ``h`` x ``w`` window of ``image`` whose top-left pixel is (x0, y0),
    as a new array with the image's dtype and channels; positions outside the
    image hold ``pad_value``."""
    img = np.asarray(image)
    if img.ndim < 2:
        raise ValueError(f"extract_chip: image must have at least 2 axes, got shape {img.shape}")
    x0, y0 = _as_int(x0, "x0"), _as_int(y0, "y0")
    w, h = _as_int(w, "w"), _as_int(h, "h")
    if w < 0 or h < 0:
        raise ValueError(f"extract_chip: window size must not be negative, got {w} x {h}")
    H, W = img.shape[:2]
    out = np.empty((h, w) + img.shape[2:], dtype=img.dtype)
    xa, xb = max(x0, 0), min(x0 + w, W)
    ya, yb = max(y0, 0), min(y0 + h, H)
    if xa >= xb or ya >= yb:
        out[...] = pad_value
        return out
    if xa > x0 or xb < x0 + w or ya > y0 or yb < y0 + h:
        out[...] = pad_value
    out[ya - y0:yb - y0, xa - x0:xb - x0] = img[ya:yb, xa:xb]
    return out


def chip_to_parent(points, x0, y0, scale=1.0):
    """Chip pixels to parent pixels: a chip cut at (x0, y0) from its parent
    and resized by ``scale`` (chip size = parent size x scale) has its pixel p
    at parent pixel (x0, y0) + p / scale."""
    pts = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    s = float(scale)
    if not np.isfinite(s) or s <= 0:
        raise ValueError(f"chip_to_parent: scale must be a positive finite number, got {scale!r}")
    return pts / s + np.array([float(x0), float(y0)])

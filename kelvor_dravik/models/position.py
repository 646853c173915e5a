"""Fixed sine/cosine position encodings of feature maps and of points."""
import math

import torch
from torch import nn

__all__ = ["SinePositionEmbedding2D", "sine_embed_points"]


def _freqs(num_feats, temperature, device):
    i = torch.arange(num_feats, dtype=torch.float32, device=device)
    return temperature ** (2 * torch.div(i, 2, rounding_mode="floor") / num_feats)


def _interleave(v):
    # v: (..., F) phases -> sin on even, cos on odd features
    return torch.stack((v[..., 0::2].sin(), v[..., 1::2].cos()), dim=-1).flatten(-2)


class SinePositionEmbedding2D(nn.Module):
    """(B, C, H, W) map -> (B, C, H, W) encoding: num_pos_feats channels for y,
    then num_pos_feats for x (zero channels pad up to C when C is odd).

    With ``normalize`` the cell centres are placed on [0, scale] along each
    axis, so the encoding does not depend on the map's resolution.  The table
    of the last size seen is kept (it is a constant, not state)."""

    def __init__(self, num_pos_feats=128, temperature=10000.0, normalize=False, scale=None):
        super().__init__()
        self.num_pos_feats = int(num_pos_feats)
        self.temperature = float(temperature)
        self.normalize = bool(normalize)
        self.scale = 2 * math.pi if scale is None else float(scale)
        self._cache = None

    def _table(self, h, w, device):
        key = (h, w, str(device))
        if self._cache is not None and self._cache[0] == key:
            return self._cache[1]
        y = torch.arange(h, dtype=torch.float32, device=device) + (0.5 if self.normalize else 1.0)
        x = torch.arange(w, dtype=torch.float32, device=device) + (0.5 if self.normalize else 1.0)
        if self.normalize:
            y = y / h * self.scale
            x = x / w * self.scale
        f = _freqs(self.num_pos_feats, self.temperature, device)
        py = _interleave(y[:, None] / f)  # (H, F)
        px = _interleave(x[:, None] / f)  # (W, F)
        table = torch.cat((py[:, None, :].expand(h, w, -1), px[None, :, :].expand(h, w, -1)), dim=-1)
        table = table.permute(2, 0, 1).unsqueeze(0).contiguous()  # (1, 2F, H, W)
        self._cache = (key, table)
        return table

    def forward(self, x):
        b, c, h, w = x.shape
        table = self._table(h, w, x.device).to(x.dtype)
        if table.shape[1] < c:
            table = torch.cat((table, table.new_zeros(1, c - table.shape[1], h, w)), dim=1)
        elif table.shape[1] > c:
            raise ValueError(f"position encoding has {table.shape[1]} channels but the map has {c}")
        return table.expand(b, -1, -1, -1)

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_cache"] = None
        return state


def sine_embed_points(points, dim, temperature=10000.0):
    """(..., 2) points in [0, 1] -> (..., dim) encoding: dim // 2 features for
    x then for y (a zero feature pads an odd ``dim``)."""
    half = dim // 2
    f = _freqs(half, temperature, points.device)
    p = points.float() * (2 * math.pi)
    ex = _interleave(p[..., 0:1] / f)
    ey = _interleave(p[..., 1:2] / f)
    out = torch.cat((ex, ey), dim=-1)
    if out.shape[-1] < dim:
        out = torch.cat((out, out.new_zeros(*out.shape[:-1], dim - out.shape[-1])), dim=-1)
    return out

"""Transformer parts of the query detector: the coarse-level context encoder
and the point-query decoder.

``DravikDecoder`` runs, per layer: self-attention among all point queries
(with the caller's blocked mask, true = may not attend), cross-attention to
the multi-level memory through ``MSDeformAttnGrid`` (or ``DenseCrossAttn``
when ``cross_attn`` is "dense"), and a feed-forward block, each with a
residual connection and layer norm.  After every layer a ``PointHead``
predicts a delta on the logit of each query's reference point; with
``iterative_refine`` the refined points (detached) are the next layer's
reference points, otherwise every layer refines the initial ones.  The query
position fed to the attention is the static query position plus a learned
projection of the sine encoding of the current reference point.
"""
import torch
import torch.nn.functional as F
from torch import nn

from kelvor_dravik.models.attention import DenseCrossAttn, MSDeformAttnGrid, SelfAttn
from kelvor_dravik.models.heads import MLP, PointHead
from kelvor_dravik.models.position import sine_embed_points

__all__ = ["CoarseContextEncoder", "DravikDecoder", "DravikDecoderLayer", "CROSS_ATTN_KINDS", "inverse_sigmoid"]

CROSS_ATTN_KINDS = ("deformable", "dense")


def inverse_sigmoid(x, eps=1e-5):
    x = x.clamp(0.0, 1.0)
    return torch.log(x.clamp(min=eps) / (1.0 - x).clamp(min=eps))


class _FFN(nn.Module):
    def __init__(self, d_model, d_ffn, dropout):
        super().__init__()
        self.linear1 = nn.Linear(d_model, d_ffn)
        self.linear2 = nn.Linear(d_ffn, d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x):
        return self.linear2(self.dropout(F.relu(self.linear1(x))))


class _EncoderLayer(nn.Module):
    def __init__(self, d_model, nhead, d_ffn, dropout):
        super().__init__()
        self.self_attn = SelfAttn(d_model, nhead, dropout)
        self.norm1 = nn.LayerNorm(d_model)
        self.ffn = _FFN(d_model, d_ffn, dropout)
        self.norm2 = nn.LayerNorm(d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x, pos):
        x = self.norm1(x + self.dropout(self.self_attn(x, pos)))
        return self.norm2(x + self.dropout(self.ffn(x)))


class CoarseContextEncoder(nn.Module):
    """Self-attention over the cells of one (coarse) map: (B, D, H, W) -> same."""

    def __init__(self, num_layers, d_model, nhead, dim_feedforward, dropout=0.0):
        super().__init__()
        num_layers = int(num_layers)
        if num_layers < 1:
            raise ValueError(f"CoarseContextEncoder needs at least one layer, got {num_layers}")
        self.layers = nn.ModuleList(
            _EncoderLayer(int(d_model), int(nhead), int(dim_feedforward), float(dropout)) for _ in range(num_layers))

    def forward(self, x, pos):
        b, c, h, w = x.shape
        t = x.flatten(2).transpose(1, 2)
        p = pos.flatten(2).transpose(1, 2).to(t.dtype)
        for layer in self.layers:
            t = layer(t, p)
        return t.transpose(1, 2).reshape(b, c, h, w)


class DravikDecoderLayer(nn.Module):
    def __init__(self, d_model, n_heads, d_ffn, dropout, n_levels, n_points, cross_attn):
        super().__init__()
        self.dense = cross_attn == "dense"
        self.self_attn = SelfAttn(d_model, n_heads, dropout)
        self.norm1 = nn.LayerNorm(d_model)
        if self.dense:
            self.cross_attn = DenseCrossAttn(d_model, n_heads, dropout)
        else:
            self.cross_attn = MSDeformAttnGrid(d_model, n_heads, n_levels, n_points)
        self.norm2 = nn.LayerNorm(d_model)
        self.ffn = _FFN(d_model, d_ffn, dropout)
        self.norm3 = nn.LayerNorm(d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(self, tgt, pos, ref, memory, shapes, level_wh, memory_pos=None, attn_mask=None):
        tgt = self.norm1(tgt + self.dropout(self.self_attn(tgt, pos, attn_mask)))
        if self.dense:
            ca = self.cross_attn(tgt, memory, query_pos=pos, memory_pos=memory_pos)
        else:
            ca = self.cross_attn(tgt + pos, ref, memory, shapes, level_wh)
        tgt = self.norm2(tgt + self.dropout(ca))
        return self.norm3(tgt + self.dropout(self.ffn(tgt)))


class DravikDecoder(nn.Module):
    def __init__(self, num_layers, d_model, n_heads, d_ffn, dropout, n_levels, n_points, cross_attn="deformable",
                 iterative_refine=True):
        super().__init__()
        num_layers = int(num_layers)
        d_model = int(d_model)
        if num_layers < 1:
            raise ValueError(f"DravikDecoder needs at least one layer, got {num_layers}")
        cross_attn = str(cross_attn)
        if cross_attn not in CROSS_ATTN_KINDS:
            raise ValueError(f"unknown cross_attn {cross_attn!r}: expected one of {list(CROSS_ATTN_KINDS)}")
        self.num_layers = num_layers
        self.d_model = d_model
        self.cross_attn = cross_attn
        self.iterative_refine = bool(iterative_refine)
        self.layers = nn.ModuleList(
            DravikDecoderLayer(d_model, int(n_heads), int(d_ffn), float(dropout), int(n_levels), int(n_points),
                               cross_attn)
            for _ in range(num_layers))
        self.ref_pos = MLP(d_model, d_model, d_model, 2)
        self.point_heads = nn.ModuleList(PointHead(d_model, d_model, 3) for _ in range(num_layers))

    def forward(self, content, pos_static, ref, memory, shapes, level_wh, memory_pos=None, attn_mask=None):
        hs_list, pts_list = [], []
        tgt = content
        ref = ref.float()
        for layer, head in zip(self.layers, self.point_heads):
            pos = pos_static + self.ref_pos(sine_embed_points(ref, self.d_model).to(pos_static.dtype))
            tgt = layer(tgt, pos, ref, memory, shapes, level_wh, memory_pos=memory_pos, attn_mask=attn_mask)
            pts = torch.sigmoid(inverse_sigmoid(ref) + head(tgt))
            hs_list.append(tgt)
            pts_list.append(pts)
            if self.iterative_refine:
                ref = pts.detach()
        return hs_list, pts_list

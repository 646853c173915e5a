"""DravikDETR against the same detector assembled from plain-PyTorch modules.

Ours: the compiled detector with the compiled building blocks (attention,
query embedding, denoising generator, heads).  Reference: a Python module of
the same forward pass whose building blocks are the plain-PyTorch modules of
the same math in bench/reference_blocks.py, holding the very same weights
(same state-dict keys; the backbone, neck and decoder code are shared).  The
outputs of the evaluation pass are compared before timing.

Default case: batch 2, 256 x 256 images, 50 instances x P vertex slots
(P = 4), 3 decoder layers, d_model 128, deformable cross-attention over three
levels, coarse self-attention, line heatmap head, and in training the
denoising branch with 8 ground-truth lines per image.

Ends with one table: best and median times, the ratio reference / ours
(> 1: ours is faster) and the largest output difference.

    /usr/bin/python3 bench/bench_detector.py [--reps N] [--threads T]
"""
import argparse
import copy
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import torch  # noqa: E402
import torch.nn as nn  # noqa: E402

import kelvor_dravik.models.decoder as decoder_mod  # noqa: E402
from kelvor_dravik.config import DEFAULTS  # noqa: E402
from kelvor_dravik.labelspace import LabelSpace  # noqa: E402
from kelvor_dravik.models.backbone import ImageNormalizer, TimmBackbone  # noqa: E402
from kelvor_dravik.models.dravik_detr import DravikDETR  # noqa: E402
from kelvor_dravik.models.neck import LightFPN  # noqa: E402
from kelvor_dravik.models.position import SinePositionEmbedding2D  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kdbench import compare, print_table  # noqa: E402

# How many times faster than the plain detector the evaluation pass must be.
EVAL_TARGET = 1.5
from reference_blocks import (RefClassHead, RefDeform, RefDenseCross, RefDN, RefHeatmapHead,  # noqa: E402
                              RefMLP, RefPointHead, RefQueryEmbed, RefSelfAttn, dn_mask)


# ------------------------------------------------------------- references

class RefDETR(nn.Module):
    """The query detector's forward pass in plain PyTorch (same attribute
    names and state-dict keys as DravikDETR)."""

    def __init__(self, ls, cfg):
        super().__init__()
        cfg = dict(cfg)
        D, nhead, P = cfg["d_model"], cfg["nhead"], cfg["p_max"] or ls.p_max
        K = ls.num_classes
        self.p_max, self.num_levels, self.export_mode = P, cfg["num_levels"], False
        self.level_embed = None
        self.register_buffer("n_points_table", torch.tensor(ls.n_points_table))
        self.register_buffer("valid_slot_mask", torch.tensor(ls.valid_slot_mask))
        self.normalizer = ImageNormalizer()
        self.backbone = TimmBackbone(cfg["backbone"], out_indices=cfg["out_indices"])
        self.neck = LightFPN(self.backbone.channels, D, num_outs=len(self.backbone.channels))
        self.pos2d = SinePositionEmbedding2D(num_pos_feats=D // 2, normalize=True)
        saved = {n: getattr(decoder_mod, n) for n in ("SelfAttn", "MSDeformAttnGrid", "DenseCrossAttn", "MLP",
                                                       "PointHead")}
        try:
            decoder_mod.SelfAttn, decoder_mod.MSDeformAttnGrid = RefSelfAttn, RefDeform
            decoder_mod.DenseCrossAttn, decoder_mod.MLP, decoder_mod.PointHead = RefDenseCross, RefMLP, RefPointHead
            self.coarse_encoder = decoder_mod.CoarseContextEncoder(cfg["coarse_self_attn_layers"], D, nhead,
                                                                   cfg["dim_feedforward"], cfg["dropout"])
            self.query_embed = RefQueryEmbed(cfg["num_instances"], P, D)
            self.decoder = decoder_mod.DravikDecoder(
                num_layers=cfg["decoder_layers"], d_model=D, n_heads=nhead, d_ffn=cfg["dim_feedforward"],
                dropout=cfg["dropout"], n_levels=cfg["num_levels"], n_points=cfg["deformable_points"],
                cross_attn=cfg["cross_attn"], iterative_refine=cfg["iterative_refine"])
        finally:
            for n, v in saved.items():
                setattr(decoder_mod, n, v)
        self.class_heads = nn.ModuleList(RefClassHead(D, K, P) for _ in range(cfg["decoder_layers"]))
        self.heatmap_head = RefHeatmapHead(D, 128, K)
        dn = cfg["denoising"]
        self.dn = RefDN(K, P, D, dn["label_noise"], dn["point_noise"], dn["neg_scale"], dn["max_instances"],
                        dn["max_groups"])

    def _split(self, hs_list, pts_list, a, b):
        outs = []
        for i, (h, p) in enumerate(zip(hs_list, pts_list, strict=True)):
            h = h[:, a:b]
            outs.append({"pred_logits": self.class_heads[i](h),
                         "pred_points": p[:, a:b].float().view(h.shape[0], -1, self.p_max, 2)})
        return outs

    def forward(self, images, targets=None):
        B = images.shape[0]
        fpn = self.neck(self.backbone(self.normalizer(images)))
        mem = list(fpn[-self.num_levels:])
        mem[-1] = self.coarse_encoder(mem[-1], self.pos2d(mem[-1]))
        shapes = [(m.shape[-2], m.shape[-1]) for m in mem]
        memory = torch.cat([m.flatten(2).transpose(1, 2) for m in mem], 1)
        content, pos, ref = self.query_embed(B)
        level_wh = torch.tensor([[float(w), float(h)] for h, w in shapes], device=ref.device)
        n_match = content.shape[1]
        mask, pack = None, None
        if self.training and targets is not None:
            pack = self.dn(targets, B, self.query_embed.pt_content.weight, self.query_embed.pt_pos.weight)
        if pack is not None:
            dc, dp, dr, meta = pack
            content, pos = torch.cat([content, dc.to(content.dtype)], 1), torch.cat([pos, dp.to(pos.dtype)], 1)
            ref = torch.cat([ref.float(), dr.float()], 1)
            n_dn = dc.shape[1]
            mask = dn_mask(n_match, n_dn, meta["num_groups"], meta["dn_per_group"] * self.p_max, ref.device)
        hs, pts = self.decoder(content, pos, ref, memory, shapes, level_wh, memory_pos=None, attn_mask=mask)
        main = self._split(hs, pts, 0, n_match)
        out = {"pred_logits": main[-1]["pred_logits"], "pred_points": main[-1]["pred_points"],
               "aux_outputs": main[:-1], "heatmap_logits": self.heatmap_head(fpn[0]), "dn_outputs": None}
        if pack is not None:
            d = self._split(hs, pts, n_match, n_match + n_dn)
            out["dn_outputs"] = {"pred_logits": d[-1]["pred_logits"], "pred_points": d[-1]["pred_points"],
                                 "aux_outputs": d[:-1], "dn_meta": meta}
        return out


# ------------------------------------------------------------- timing

def loss_of(out):
    loss = out["pred_logits"].float().pow(2).mean() + out["pred_points"].mean() + out["heatmap_logits"].mean()
    for aux in out["aux_outputs"]:
        loss = loss + aux["pred_logits"].pow(2).mean() + aux["pred_points"].mean()
    dn = out["dn_outputs"]
    return loss + dn["pred_logits"].pow(2).mean() + dn["pred_points"].mean()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--size", type=int, default=256)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)

    ls = LabelSpace.from_dict({"name": "bench", "classes": [
        {"id": 1, "name": "road", "n_points": 4}, {"id": 2, "name": "lane", "n_points": 3},
        {"id": 3, "name": "wire", "n_points": 2}]})
    cfg = copy.deepcopy(DEFAULTS["model"])
    cfg.update(backbone="kdnet_tiny", d_model=128, nhead=8, dim_feedforward=512, dropout=0.0, num_levels=3,
               coarse_self_attn_layers=1, decoder_layers=3, cross_attn="deformable", deformable_points=4,
               num_instances=50, p_max=None, aux_heatmap=True)
    cfg["denoising"]["enabled"] = True

    torch.manual_seed(0)
    ours = DravikDETR(ls, cfg)
    ref = RefDETR(ls, cfg)
    ref.load_state_dict(ours.state_dict(), strict=True)

    B, S, G = 2, args.size, 8
    g = torch.Generator().manual_seed(1)
    images = torch.rand(B, 3, S, S, generator=g)
    targets = {"labels": torch.randint(1, 4, (B, G), generator=g), "inst_mask": torch.ones(B, G, dtype=torch.bool),
               "points": torch.rand(B, G, ls.p_max, 2, generator=g), "n_points": torch.full((B, G), ls.p_max),
               "valid": torch.ones(B, G, ls.p_max, dtype=torch.bool)}

    ours.eval(), ref.eval()
    with torch.no_grad():
        a, b = ours(images), ref(images)
    diff = max((a[k] - b[k]).abs().max().item() for k in ("pred_logits", "pred_points", "heatmap_logits"))
    print(f"DravikDETR B={B} {S}x{S}, N=50 x P={ls.p_max}, 3 decoder layers, d_model=128; "
          f"max |ours - reference| over the eval outputs: {diff:.2e}")

    def eval_ours():
        with torch.no_grad():
            ours(images)

    def eval_ref():
        with torch.no_grad():
            ref(images)

    def train_ours():
        loss_of(ours(images, targets)).backward()

    def train_ref():
        loss_of(ref(images, targets)).backward()

    rows = [compare("forward (eval)", eval_ours, eval_ref, repeat=args.reps, note=f"max|diff| {diff:.2e}")]
    rows[0].note += f"; target >= {EVAL_TARGET:g}x {'met' if rows[0].ratio >= EVAL_TARGET else 'NOT met'}"
    ours.train(), ref.train()
    rows.append(compare("forward+backward (train, denoising)", train_ours, train_ref, repeat=args.reps))
    print_table(f"DravikDETR B={B} {S}x{S}, {torch.get_num_threads()} threads", rows)


if __name__ == "__main__":
    main()

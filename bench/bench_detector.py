"""DravikDETR against the same detector assembled from plain-PyTorch modules.

Ours: the compiled detector with the compiled building blocks (attention,
query embedding, denoising generator, heads).  Reference: a Python module of
the same forward pass whose building blocks are plain-PyTorch modules of the
same math written below, holding the very same weights (same state-dict
keys; the backbone, neck and decoder code are shared).  The outputs of the
evaluation pass are compared before timing.

Default case: batch 2, 256 x 256 images, 50 instances x P vertex slots
(P = 4), 3 decoder layers, d_model 128, deformable cross-attention over three
levels, coarse self-attention, line heatmap head, and in training the
denoising branch with 8 ground-truth lines per image.

Prints the median times, the ratio reference / ours (> 1: ours is faster)
and the largest output difference.

    /usr/bin/python3 bench/bench_detector.py [--reps N] [--threads T]
"""
import argparse
import copy
import math
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import torch  # noqa: E402
import torch.nn as nn  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import kelvor_dravik.models.decoder as decoder_mod  # noqa: E402
from kelvor_dravik.config import DEFAULTS  # noqa: E402
from kelvor_dravik.labelspace import LabelSpace  # noqa: E402
from kelvor_dravik.models.backbone import ImageNormalizer, TimmBackbone  # noqa: E402
from kelvor_dravik.models.dravik_detr import DravikDETR  # noqa: E402
from kelvor_dravik.models.neck import LightFPN  # noqa: E402
from kelvor_dravik.models.position import SinePositionEmbedding2D  # noqa: E402


# ------------------------------------------------------------- references

class RefDeform(nn.Module):
    def __init__(self, d_model=256, n_heads=8, n_levels=3, n_points=4):
        super().__init__()
        self.d_model, self.n_heads, self.n_levels, self.n_points = d_model, n_heads, n_levels, n_points
        self.head_dim = d_model // n_heads
        hlp = n_heads * n_levels * n_points
        self.sampling_offsets = nn.Linear(d_model, hlp * 2)
        self.attention_weights = nn.Linear(d_model, hlp)
        self.value_proj = nn.Linear(d_model, d_model)
        self.output_proj = nn.Linear(d_model, d_model)

    def forward(self, query, reference_points, value, spatial_shapes, level_wh, key_padding_mask=None):
        B, Nq, _ = query.shape
        H, L, P, hd = self.n_heads, self.n_levels, self.n_points, self.head_dim
        v = self.value_proj(value)
        if key_padding_mask is not None:
            v = v.masked_fill(key_padding_mask[..., None], 0.0)
        off = self.sampling_offsets(query).view(B, Nq, H, L, P, 2).float()
        w = self.attention_weights(query).view(B, Nq, H, L * P).float().softmax(-1).view(B, Nq, H, L, P)
        ref = reference_points.float()
        ref = ref.view(B, Nq, 1, 1, 1, 2) if ref.dim() == 3 else ref.view(B, Nq, 1, L, 1, 2)
        loc = ref + off / level_wh.float().view(1, 1, 1, L, 1, 2)
        grid = 2 * loc - 1
        pieces = v.float().split([int(h) * int(w_) for h, w_ in spatial_shapes], dim=1)
        samples = []
        for lvl, (h, w_) in enumerate(spatial_shapes):
            vl = pieces[lvl].view(B, h, w_, H, hd).permute(0, 3, 4, 1, 2).reshape(B * H, hd, h, w_)
            gl = grid[:, :, :, lvl].permute(0, 2, 1, 3, 4).reshape(B * H, Nq, P, 2)
            samples.append(F.grid_sample(vl, gl, mode="bilinear", padding_mode="zeros", align_corners=False))
        s = torch.stack(samples, dim=-2).view(B * H, hd, Nq, L * P)
        ww = w.permute(0, 2, 1, 3, 4).reshape(B * H, 1, Nq, L * P)
        out = (s * ww).sum(-1).view(B, H * hd, Nq).transpose(1, 2)
        return self.output_proj(out.to(query.dtype))


class _RefDense(nn.Module):
    def __init__(self, d_model, n_heads, dropout=0.0):
        super().__init__()
        self.d_model, self.n_heads, self.head_dim, self.dropout = d_model, n_heads, d_model // n_heads, dropout
        self.q_proj = nn.Linear(d_model, d_model)
        self.k_proj = nn.Linear(d_model, d_model)
        self.v_proj = nn.Linear(d_model, d_model)
        self.out_proj = nn.Linear(d_model, d_model)

    def _split(self, t):
        return t.view(t.shape[0], t.shape[1], self.n_heads, self.head_dim).transpose(1, 2)

    def _attend(self, q, k, v, blocked):
        att = (q @ k.transpose(-2, -1)) / math.sqrt(self.head_dim)
        if blocked is not None:
            att = att.masked_fill(blocked, float("-inf"))
        att = att.softmax(-1)
        if self.training and self.dropout > 0:
            att = F.dropout(att, self.dropout)
        out = att @ v
        b, _, n, _ = out.shape
        return self.out_proj(out.transpose(1, 2).reshape(b, n, self.d_model))


class RefSelfAttn(_RefDense):
    def forward(self, x, pos=None, attn_mask=None):
        qk = x if pos is None else x + pos
        blocked = None
        if attn_mask is not None:
            blocked = attn_mask if attn_mask.dim() == 4 else attn_mask.view(
                (1, 1) + tuple(attn_mask.shape) if attn_mask.dim() == 2 else (attn_mask.shape[0], 1) + tuple(attn_mask.shape[1:]))
        return self._attend(self._split(self.q_proj(qk)), self._split(self.k_proj(qk)), self._split(self.v_proj(x)),
                            blocked)


class RefDenseCross(_RefDense):
    def forward(self, query, memory, query_pos=None, memory_pos=None, key_padding_mask=None):
        q_in = query if query_pos is None else query + query_pos
        k_in = memory if memory_pos is None else memory + memory_pos
        blocked = None if key_padding_mask is None else key_padding_mask[:, None, None, :]
        return self._attend(self._split(self.q_proj(q_in)), self._split(self.k_proj(k_in)),
                            self._split(self.v_proj(memory)), blocked)


class RefMLP(nn.Module):
    def __init__(self, in_dim, hidden_dim, out_dim, num_layers=3):
        super().__init__()
        n = max(num_layers, 1)
        dims_in = [in_dim] + [hidden_dim] * (n - 1)
        dims_out = [hidden_dim] * (n - 1) + [out_dim]
        self.layers = nn.ModuleList(nn.Linear(a, b) for a, b in zip(dims_in, dims_out))

    def forward(self, x):
        for i, layer in enumerate(self.layers):
            x = layer(x)
            if i < len(self.layers) - 1:
                x = F.relu(x)
        return x


class RefPointHead(nn.Module):
    def __init__(self, d_model=256, hidden_dim=None, num_layers=3):
        super().__init__()
        self.mlp = RefMLP(d_model, hidden_dim or d_model, 2, num_layers)

    def forward(self, hs):
        return self.mlp(hs.float())


class RefClassHead(nn.Module):
    def __init__(self, d_model, num_classes, p_max):
        super().__init__()
        self.p_max, self.num_classes = int(p_max), int(num_classes)
        self.proj = nn.Linear(d_model, num_classes)

    def forward(self, hs):
        b, n, d = hs.shape
        return self.proj(hs.view(b, n // self.p_max, self.p_max, d).mean(2)).float()


class RefHeatmapHead(nn.Module):
    def __init__(self, in_ch=256, mid=128, num_classes=1, prior_bias=-2.19):
        super().__init__()
        g = 32
        while g > 1 and mid % g:
            g //= 2
        self.net = nn.Sequential(nn.Conv2d(in_ch, mid, 3, padding=1, bias=False), nn.GroupNorm(g, mid),
                                 nn.ReLU(inplace=True), nn.Conv2d(mid, mid, 3, padding=1, bias=False),
                                 nn.GroupNorm(g, mid), nn.ReLU(inplace=True))
        self.out = nn.Conv2d(mid, num_classes, 1)

    def forward(self, p2):
        return self.out(self.net(p2)).float()


class RefQueryEmbed(nn.Module):
    def __init__(self, num_instances, p_max, d_model):
        super().__init__()
        self.num_instances, self.p_max, self.d_model = num_instances, p_max, d_model
        self.inst_pos = nn.Embedding(num_instances, d_model)
        self.inst_content = nn.Embedding(num_instances, d_model)
        self.pt_pos = nn.Embedding(p_max, d_model)
        self.pt_content = nn.Embedding(p_max, d_model)
        self.ref_init = nn.Linear(d_model, 2)

    def _combine(self, inst, pt):
        return (inst[:, None] + pt[None]).reshape(-1, self.d_model)

    def forward(self, b):
        pos = self._combine(self.inst_pos.weight, self.pt_pos.weight)
        content = self._combine(self.inst_content.weight, self.pt_content.weight)
        ref = self.ref_init(pos.float()).float().sigmoid()
        return content.expand(b, -1, -1), pos.expand(b, -1, -1), ref.expand(b, -1, -1)


class RefDN(nn.Module):
    def __init__(self, num_classes, p_max, d_model, label_noise=0.2, point_noise=0.03, neg_scale=2.0,
                 max_instances=40, max_groups=5):
        super().__init__()
        self.num_classes, self.p_max, self.d_model = num_classes, p_max, d_model
        self.label_noise, self.point_noise, self.neg_scale = label_noise, point_noise, neg_scale
        self.max_instances, self.max_groups = max_instances, max_groups
        self.label_embed = nn.Embedding(num_classes + 1, d_model)
        self.dn_indicator = nn.Embedding(1, d_model)

    def forward(self, targets, batch_size, pt_content, pt_pos):
        labels, mask = targets["labels"], targets["inst_mask"].bool()
        pts, npts = targets["points"].float(), targets["n_points"].long()
        B, G = labels.shape
        P, K = self.p_max, self.num_classes
        max_gt = int(mask.sum(1).max()) if G else 0
        if max_gt == 0:
            return None
        n_gt = min(max_gt, self.max_instances)
        groups = min(max(self.max_instances // max(n_gt, 1), 1), self.max_groups)
        order = torch.sort((~mask).to(torch.uint8), dim=1, stable=True).indices[:, :n_gt]
        valid = mask.gather(1, order)
        gt_index = torch.where(valid, order, torch.full_like(order, -1))
        lab = torch.where(valid, labels.gather(1, order).long(), torch.zeros_like(order))
        npt = torch.where(valid, npts.gather(1, order), torch.ones_like(order)).clamp(1, P)
        sel = pts.gather(1, order[..., None, None].expand(-1, -1, P, 2))
        sel = torch.where(valid[..., None, None], sel, torch.full_like(sel, 0.5))
        rep = 2 * groups
        gt_index, lab, npt = gt_index.repeat(1, rep), lab.repeat(1, rep), npt.repeat(1, rep)
        sel = sel.repeat(1, rep, 1, 1)
        n_dn = rep * n_gt
        neg = torch.cat([torch.zeros(n_gt, dtype=torch.bool), torch.ones(n_gt, dtype=torch.bool)]).repeat(groups)
        neg = neg.to(labels.device)[None].expand(B, -1)
        lam = self.point_noise
        u = torch.rand(B, n_dn, P, 2, device=labels.device)
        sign = torch.where(torch.rand(B, n_dn, P, 2, device=labels.device) < 0.5, -1.0, 1.0)
        noise = torch.where(neg[..., None, None], sign * (lam + u * lam * max(self.neg_scale - 1.0, 0.0)),
                            (u * 2 - 1) * lam)
        noised = (sel + noise).clamp(0, 1)
        rev = torch.rand(B, n_dn, device=labels.device) < 0.5
        j = torch.arange(P, device=labels.device)
        idx = torch.where(rev[..., None], (npt[..., None] - 1 - j).clamp(min=0), j.expand(B, n_dn, P))
        noised = noised.gather(2, idx[..., None].expand(-1, -1, -1, 2))
        flip = (torch.rand(B, n_dn, device=labels.device) < self.label_noise) & (lab > 0)
        rnd = torch.randint(1, K + 1, (B, n_dn), device=labels.device)
        noised_labels = torch.where(flip, rnd, lab)
        rows = torch.where(noised_labels > 0, noised_labels - 1, torch.full_like(noised_labels, K))
        content = self.label_embed(rows)[:, :, None] + pt_content.float()[None, None] + self.dn_indicator.weight[0]
        content = content.reshape(B, n_dn * P, -1)
        pos = pt_pos[None, None].expand(B, n_dn, P, -1).reshape(B, n_dn * P, -1)
        meta = {"num_groups": groups, "dn_per_group": 2 * n_gt, "num_instances": n_dn, "gt_index": gt_index,
                "is_negative": neg.contiguous(), "reversed": rev, "noised_labels": noised_labels}
        return content, pos, noised.reshape(B, n_dn * P, 2), meta


def ref_dn_mask(n_match, n_dn, groups, group_size, device=None):
    n = n_match + n_dn
    m = torch.ones(n, n, dtype=torch.bool, device=device)
    m[:n_match, :n_match] = False
    for g in range(groups):
        a = n_match + g * group_size
        m[a:a + group_size, a:a + group_size] = False
    return m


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
            mask = ref_dn_mask(n_match, n_dn, meta["num_groups"], meta["dn_per_group"] * self.p_max, ref.device)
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

def median_time(fn, reps):
    fn()  # warm-up
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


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
    cfg["denoising"] = {"enabled": True, "label_noise": 0.2, "point_noise": 0.03, "neg_scale": 2.0,
                        "max_instances": 40, "max_groups": 5}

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

    rows = []
    t_o, t_r = median_time(eval_ours, args.reps), median_time(eval_ref, args.reps)
    rows.append(("forward (eval)", t_o, t_r))
    ours.train(), ref.train()
    t_o, t_r = median_time(train_ours, args.reps), median_time(train_ref, args.reps)
    rows.append(("forward+backward (train, denoising)", t_o, t_r))
    print(f"{'case':40s} {'ours ms':>9s} {'ref ms':>9s} {'ratio ref/ours':>15s}")
    for name, o, r in rows:
        print(f"{name:40s} {o * 1e3:9.1f} {r * 1e3:9.1f} {r / o:15.2f}")


if __name__ == "__main__":
    main()

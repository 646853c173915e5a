"""Plain-PyTorch reference modules of the detector's building blocks.

The benchmarks time the compiled layers against these.  Each module holds
the same parameters under the same state-dict keys as the compiled layer it
stands for, so that a compiled layer's weights load straight into it:

    RefDeform        multi-scale deformable attention (bilinear grid sampling)
    RefSelfAttn      dense multi-head self-attention (blocked-mask convention)
    RefDenseCross    dense multi-head cross-attention over a memory
    dn_mask          the denoising attention mask (True = blocked)
    RefMLP, RefPointHead, RefClassHead, RefHeatmapHead, RefQueryEmbed, RefDN

Only torch is used here.
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F


class RefDeform(nn.Module):
    """Deformable attention.  Offsets, attention weights, sampling and the
    weighted sum run in float32 with autocast off; the output projection runs
    in the query's dtype."""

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
        off = self.sampling_offsets(query).view(B, Nq, H, L, P, 2)
        w = self.attention_weights(query).view(B, Nq, H, L * P)
        with torch.autocast(query.device.type, enabled=False):
            off = off.float()
            w = F.softmax(w.float(), -1).view(B, Nq, H, L, P)
            ref = reference_points.float()
            ref = ref.view(B, Nq, 1, 1, 1, 2) if ref.dim() == 3 else ref.view(B, Nq, 1, L, 1, 2)
            loc = ref + off / level_wh.float().view(1, 1, 1, L, 1, 2)
            grid = 2 * loc - 1
            levels = v.float().split([int(h) * int(w_) for h, w_ in spatial_shapes], dim=1)
            samples = []
            for lvl, (h, w_) in enumerate(spatial_shapes):
                vl = levels[lvl].view(B, h, w_, H, hd).permute(0, 3, 4, 1, 2).reshape(B * H, hd, h, w_)
                gl = grid[:, :, :, lvl].permute(0, 2, 1, 3, 4).reshape(B * H, Nq, P, 2)
                samples.append(F.grid_sample(vl, gl, mode="bilinear", padding_mode="zeros", align_corners=False))
            s = torch.stack(samples, dim=-2).view(B * H, hd, Nq, L * P)
            ww = w.permute(0, 2, 1, 3, 4).reshape(B * H, 1, Nq, L * P)
            out = (s * ww).sum(-1).view(B, H * hd, Nq).transpose(1, 2)
        return self.output_proj(out.to(query.dtype))


class _RefDense(nn.Module):
    """Dense multi-head attention; `blocked` is True where a key is masked out."""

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
        att = (q @ k.transpose(-2, -1)) * (1.0 / math.sqrt(self.head_dim))
        if blocked is not None:
            att = att.masked_fill(blocked, float("-inf"))
        att = att.softmax(-1)
        if self.training and self.dropout > 0:
            att = F.dropout(att, self.dropout)
        out = att @ v
        b, _, n, _ = out.shape
        return self.out_proj(out.transpose(1, 2).reshape(b, n, self.d_model))


class RefSelfAttn(_RefDense):
    """Self-attention; `attn_mask` is (N, N), (B, N, N) or (B, H, N, N)."""

    def forward(self, x, pos=None, attn_mask=None):
        qk = x if pos is None else x + pos
        blocked = None
        if attn_mask is not None:
            blocked = attn_mask if attn_mask.dim() == 4 else attn_mask.view(
                (1, 1) + tuple(attn_mask.shape) if attn_mask.dim() == 2 else (attn_mask.shape[0], 1) + tuple(attn_mask.shape[1:]))
        return self._attend(self._split(self.q_proj(qk)), self._split(self.k_proj(qk)), self._split(self.v_proj(x)),
                            blocked)


class RefDenseCross(_RefDense):
    """Cross-attention over a memory with an optional (B, S) key padding mask."""

    def forward(self, query, memory, query_pos=None, memory_pos=None, key_padding_mask=None):
        q_in = query if query_pos is None else query + query_pos
        k_in = memory if memory_pos is None else memory + memory_pos
        blocked = None if key_padding_mask is None else key_padding_mask[:, None, None, :]
        return self._attend(self._split(self.q_proj(q_in)), self._split(self.k_proj(k_in)),
                            self._split(self.v_proj(memory)), blocked)


def dn_mask(n_match, n_dn, groups, group_size, device=None):
    """(n_match + n_dn) square mask, True = blocked: matching queries see only
    matching queries, each denoising group of `group_size` queries only itself."""
    n = n_match + n_dn
    m = torch.ones(n, n, dtype=torch.bool, device=device)
    m[:n_match, :n_match] = False
    for g in range(groups):
        a = n_match + g * group_size
        m[a:a + group_size, a:a + group_size] = False
    return m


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

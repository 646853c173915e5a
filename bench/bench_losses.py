"""Training losses: our criterion and dense targets beside plain-PyTorch references.

    /usr/bin/python3 bench/bench_losses.py [--repeat N] [--threads T]

1. ``DravikCriterion`` forward + backward for 6 decoder layers, B = 4 images,
   100 query instances, P = 20 vertex slots, denoising (5 groups) and
   one-to-many matching (k = 3) of the auxiliary layers, beside ``RefCriterion``
   below: the same definitions written in plain PyTorch, one image at a time,
   with the same matcher object on both sides.
2. ``build_dense_targets`` for M = 400 instances on a 256 x 256 grid beside the
   literal version (every instance splatted over the whole grid, merged by
   ``scatter_reduce_``), time and peak memory, same values.

The tests load this file for ``RefCriterion`` and ``literal_dense_targets``.
"""
import argparse
import math
import os
import sys
import warnings

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


# ---------------------------------------------------------------- reference

def ref_focal(logits, t, alpha, gamma):
    logits, t = logits.float(), t.float()
    p = logits.sigmoid()
    ce = F.binary_cross_entropy_with_logits(logits, t, reduction="none")
    p_t = p * t + (1 - p) * (1 - t)
    loss = ce * (1 - p_t) ** gamma
    if alpha >= 0:
        loss = (alpha * t + (1 - alpha) * (1 - t)) * loss
    return loss.sum()


def ref_l1(pred, gt, valid):
    return ((pred - gt).abs().sum(-1) * valid.float()).sum(1)


def ref_segment_mask(gt, valid, eps=1e-6):
    if gt.shape[1] < 2:
        return torch.zeros(gt.shape[0], 0, dtype=torch.bool)
    both = valid[:, :-1] & valid[:, 1:]
    seg = torch.linalg.vector_norm(gt[:, 1:] - gt[:, :-1], dim=-1)
    return both & (seg > eps)


def ref_direction(pred, gt, valid, eps=1e-6):
    if gt.shape[1] < 2:
        return torch.zeros(pred.shape[0])
    w = ref_segment_mask(gt, valid, eps).float()
    pv, gv = pred[:, 1:] - pred[:, :-1], gt[:, 1:] - gt[:, :-1]
    dot = (pv * gv).sum(-1)
    den = (torch.linalg.vector_norm(pv, dim=-1) * torch.linalg.vector_norm(gv, dim=-1)).clamp(min=eps * eps)
    return ((1 - dot / den) * w).sum(1)


def ref_pad(pred, gt, valid):
    idx = (valid.sum(1) - 1).clamp(min=0)
    last = gt.gather(1, idx.view(-1, 1, 1).expand(-1, 1, 2))
    return ((pred - last).abs().sum(-1) * (~valid).float()).sum(1)


def ref_reverse(points, valid):
    n = valid.sum(1, keepdim=True)
    j = torch.arange(points.shape[1]).unsqueeze(0)
    idx = torch.where(j < n, n - 1 - j, torch.zeros_like(j)).clamp(min=0)
    return points.gather(1, idx.unsqueeze(-1).expand(-1, -1, 2))


def ref_point_terms(pred, gt, valid):
    n_pts = valid.float().sum().clamp(min=1.0)
    n_seg = ref_segment_mask(gt, valid).float().sum().clamp(min=1.0)
    n_pad = (~valid).float().sum().clamp(min=1.0)
    return (ref_l1(pred, gt, valid).sum() / n_pts, ref_direction(pred, gt, valid).sum() / n_seg,
            ref_pad(pred, gt, valid).sum() / n_pad)


def ref_heatmap(logits, target, eps=1.0):
    logits, target = logits.float(), target.float()
    bce = F.binary_cross_entropy_with_logits(logits, target)
    b, k = logits.shape[:2]
    p, t = logits.sigmoid().reshape(b, k, -1), target.reshape(b, k, -1)
    dice_map = 1 - (2 * (p * t).sum(-1) + eps) / (p.sum(-1) + t.sum(-1) + eps)
    has = (t.sum(-1) > 0).float()
    return bce, (dice_map * has).sum() / has.sum().clamp(min=1.0)


class RefCriterion:
    """The criterion's definitions in plain PyTorch, image by image."""

    def __init__(self, crit):
        self.c = crit  # weights, focal parameters and the matcher are shared

    def matched(self, logits, points, targets, k=1):
        G = targets["labels"].shape[1]
        if k > 1:
            max_gt = int(targets["inst_mask"].sum(1).max()) if G else 0
            k = max(1, min(k, logits.shape[1] // max(1, max_gt + 1)))
        mt = targets
        if k > 1:
            mt = {"labels": targets["labels"].repeat(1, k), "points": targets["points"].repeat(1, k, 1, 1),
                  "valid": targets["valid"].repeat(1, k, 1), "inst_mask": targets["inst_mask"].repeat(1, k)}
        indices = self.c.matcher(logits, points, mt)
        cls_t = torch.zeros_like(logits)
        preds, gts, valids, n = [], [], [], 0
        for b, (q, g, rev) in enumerate(indices):
            if k > 1:
                g = g % G
            if q.numel() == 0:
                continue
            labels = targets["labels"][b][g].long()
            cls_t[b, q, labels - 1] = 1.0
            gt_f = targets["points"][b][g].float()
            valid = targets["valid"][b][g].bool()
            gt = torch.where(rev[:, None, None], ref_reverse(gt_f, valid), gt_f)
            preds.append(points[b, q])
            gts.append(gt)
            valids.append(valid)
            n += q.numel()
        norm = torch.tensor(float(max(n, 1)))
        out = {"loss_cls": ref_focal(logits, cls_t, self.c.focal_alpha, self.c.focal_gamma) / norm}
        if preds:
            t = ref_point_terms(torch.cat(preds), torch.cat(gts), torch.cat(valids))
        else:
            z = points.sum() * 0.0
            t = (z, z, z)
        out["loss_points"], out["loss_dir"], out["loss_pad"] = t
        return out

    def dn(self, logits, points, targets, gt_index, is_negative):
        sup = gt_index >= 0
        pos = sup & ~is_negative
        sb, sq = sup.nonzero(as_tuple=True)
        pb, pq = pos.nonzero(as_tuple=True)
        gidx = gt_index[pb, pq]
        cls_t = torch.zeros_like(logits)
        if pb.numel():
            cls_t[pb, pq, targets["labels"][pb, gidx].long() - 1] = 1.0
        norm = torch.tensor(float(max(pb.numel(), 1)))
        if sb.numel():
            cls = ref_focal(logits[sb, sq], cls_t[sb, sq], self.c.focal_alpha, self.c.focal_gamma) / norm
        else:
            cls = logits.sum() * 0.0
        out = {"loss_dn_cls": cls}
        if pb.numel():
            pred = points[pb, pq]
            gt_f = targets["points"][pb, gidx].float()
            valid = targets["valid"][pb, gidx].bool()
            gt_r = ref_reverse(gt_f, valid)
            use_rev = ref_l1(pred, gt_r, valid) < ref_l1(pred, gt_f, valid)
            t = ref_point_terms(pred, torch.where(use_rev[:, None, None], gt_r, gt_f), valid)
        else:
            z = points.sum() * 0.0
            t = (z, z, z)
        out["loss_dn_points"], out["loss_dn_dir"], out["loss_dn_pad"] = t
        return out

    def __call__(self, outputs, targets):
        losses = dict(self.matched(outputs["pred_logits"].float(), outputs["pred_points"].float(), targets))
        k = self.c.one_to_many_k if self.c.one_to_many_k > 1 else 1
        for i, layer in enumerate(outputs.get("aux_outputs") or []):
            for key, v in self.matched(layer["pred_logits"].float(), layer["pred_points"].float(), targets, k).items():
                losses[f"{key}_l{i}"] = v
        if outputs.get("heatmap_logits") is not None and targets.get("heatmap") is not None:
            losses["loss_hm_bce"], losses["loss_hm_dice"] = ref_heatmap(outputs["heatmap_logits"], targets["heatmap"])
        dn = outputs.get("dn_outputs")
        if dn is not None:
            acc = {}
            for layer in [dn] + list(dn.get("aux_outputs") or []):
                part = self.dn(layer["pred_logits"].float(), layer["pred_points"].float(), targets,
                               dn["dn_meta"]["gt_index"], dn["dn_meta"]["is_negative"])
                for key, v in part.items():
                    acc[key] = acc[key] + v if key in acc else v
            losses.update(acc)
        vals = torch.stack([v.detach() for v in losses.values()])
        if not bool(torch.isfinite(vals).all()):
            raise ValueError("non-finite loss component(s)")
        total = torch.zeros((), dtype=torch.float32)
        for key, v in losses.items():
            total = total + self.c.weight_for(key) * v
        losses["loss_total"] = total
        return losses


# ------------------------------------------------------ literal dense targets

def literal_dense_targets(points, valid, labels, batch_index, B, K, hc, wc, min_overlap=0.7, min_radius=1):
    """Dense targets with every splat evaluated over the whole grid and merged
    by one scatter with maximum reduction (M x Hc x Wc temporaries)."""
    from kelvor_dravik.losses.refcost import arclength_midpoints, gaussian_radius
    M, P, _ = points.shape
    pts = points.float()
    cells = torch.tensor([float(wc), float(hc)])
    center = arclength_midpoints(pts, valid, cells)
    u = center * cells
    ci = u[:, 0].floor().long().clamp(0, wc - 1)
    cj = u[:, 1].floor().long().clamp(0, hc - 1)
    heat = torch.zeros(B * K, hc * wc)
    x, y = pts[..., 0], pts[..., 1]
    inf = float("inf")
    w = (torch.where(valid, x, -inf).amax(1) * wc - torch.where(valid, x, inf).amin(1) * wc).clamp(min=0)
    h = (torch.where(valid, y, -inf).amax(1) * hc - torch.where(valid, y, inf).amin(1) * hc).clamp(min=0)
    radius = torch.nan_to_num(gaussian_radius(h, w, min_overlap), nan=0.0).floor().long().clamp(min=int(min_radius))
    sigma = (2 * radius + 1).float() / 6.0
    ys = torch.arange(hc).view(1, hc, 1)
    xs = torch.arange(wc).view(1, 1, wc)
    dx = xs - ci.view(M, 1, 1)
    dy = ys - cj.view(M, 1, 1)
    g = torch.exp(-(dx * dx + dy * dy).float() / (2.0 * sigma * sigma).view(M, 1, 1))
    inside = (dx.abs() <= radius.view(M, 1, 1)) & (dy.abs() <= radius.view(M, 1, 1))
    g = (g * inside.float()).reshape(M, hc * wc)
    rows = (batch_index.long() * K + labels.long() - 1).view(M, 1).expand(M, hc * wc)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="scatter_reduce\\(\\) is in beta")
        heat.scatter_reduce_(0, rows, g, reduce="amax", include_self=True)
    return heat.view(B, K, hc, wc), radius


# ---------------------------------------------------------------- workload

def criterion_workload(seed=0, B=4, N=100, P=20, K=3, G=40, layers=6, groups=5):
    from kelvor_dravik.labelspace import LabelSpace
    g = torch.Generator().manual_seed(seed)
    ls = LabelSpace.from_dict({"classes": [{"id": 1, "name": "a", "n_points": P},
                                           {"id": 2, "name": "b", "n_points": P // 2},
                                           {"id": 3, "name": "c", "n_points": 2}][:K]})
    n_real = [30, 25, 40, 20][:B]
    labels = torch.zeros(B, G, dtype=torch.long)
    inst = torch.zeros(B, G, dtype=torch.bool)
    valid = torch.zeros(B, G, P, dtype=torch.bool)
    pts = torch.rand(B, G, P, 2, generator=g)
    npts = [P, P // 2, 2]
    for b, n in enumerate(n_real):
        labels[b, :n] = torch.randint(1, K + 1, (n,), generator=g)
        inst[b, :n] = True
        for i in range(n):
            v = npts[int(labels[b, i]) - 1]
            valid[b, i, :v] = True
            pts[b, i, v:] = pts[b, i, v - 1]
    targets = {"labels": labels, "points": pts, "valid": valid, "inst_mask": inst,
               "heatmap": (torch.rand(B, K, 64, 64, generator=g) > 0.9).float()}

    def layer(n):
        return {"pred_logits": torch.randn(B, n, K, generator=g).requires_grad_(),
                "pred_points": torch.rand(B, n, P, 2, generator=g).requires_grad_()}

    out = layer(N)
    out["aux_outputs"] = [layer(N) for _ in range(layers - 1)]
    out["heatmap_logits"] = torch.randn(B, K, 64, 64, generator=g).requires_grad_()
    n_dn = groups * 2 * G
    gt_index = torch.full((B, n_dn), -1, dtype=torch.long)
    is_neg = torch.zeros(B, n_dn, dtype=torch.bool)
    for grp in range(groups):
        base = grp * 2 * G
        is_neg[:, base + G:base + 2 * G] = True
        for b, n in enumerate(n_real):
            gt_index[b, base:base + n] = torch.arange(n)
            gt_index[b, base + G:base + G + n] = torch.arange(n)
    dn = layer(n_dn)
    dn["aux_outputs"] = [layer(n_dn) for _ in range(layers - 1)]
    dn["dn_meta"] = {"num_groups": groups, "dn_per_group": 2 * G, "num_instances": G, "gt_index": gt_index,
                     "is_negative": is_neg, "reversed": torch.zeros(B, n_dn, dtype=torch.bool),
                     "noised_labels": labels.repeat(1, 2 * groups)}
    out["dn_outputs"] = dn
    return ls, out, targets


def leaves(out):
    ts = [out["pred_logits"], out["pred_points"], out["heatmap_logits"]]
    for l in out["aux_outputs"] + [out["dn_outputs"]] + out["dn_outputs"]["aux_outputs"]:
        ts += [l["pred_logits"], l["pred_points"]]
    return ts


def dense_workload():
    g = torch.Generator().manual_seed(1)
    M, B, K, H, W, P = 400, 4, 3, 256, 256, 20
    start = torch.rand(M, 1, 2, generator=g) * 0.8 + 0.1
    steps = (torch.rand(M, P, 2, generator=g) - 0.5) * 0.02
    pts = (start + steps.cumsum(1)).clamp(0, 1)
    valid = torch.arange(P).unsqueeze(0) < torch.randint(2, P + 1, (M, 1), generator=g)
    labels = torch.randint(1, K + 1, (M,), generator=g)
    bidx = torch.randint(0, B, (M,), generator=g)
    return (pts, valid, labels, bidx, B, K, H, W)


def peak_rss(which):
    """Peak resident size of a fresh interpreter that makes one call, less that
    of one that only builds the inputs."""
    import subprocess
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.path.dirname(here)]))

    def run(call):
        # VmHWM belongs to the new process image (ru_maxrss carries the parent's over exec)
        code = ("import bench_losses as b; "
                "from kelvor_dravik.losses.refcost import build_dense_targets as f; a = b.dense_workload(); "
                "fn = f if %r == 'ours' else b.literal_dense_targets; fn(*a[:6], 8, 8); "
                "%s; print([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')][0])"
                % (which, "fn(*a)" if call else "0"))
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
        return int(out.stdout.split()[-1]) * 1024

    return max(0, run(True) - run(False))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--threads", type=int, default=None)
    args = ap.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    from kdbench import compare, measure, print_table
    from kelvor_dravik.losses.criterion import DravikCriterion
    from kelvor_dravik.losses.refcost import build_dense_targets

    rows = []
    ls, out, targets = criterion_workload()
    crit = DravikCriterion(ls, {"one_to_many_k": 3}, 6)
    ref = RefCriterion(crit)
    params = leaves(out)

    def run(fn):
        for p in params:
            p.grad = None
        losses = fn(out, targets)
        losses["loss_total"].backward()
        return losses, [p.grad.clone() for p in params]

    (a, ga), (b, gb) = run(crit), run(ref)
    assert list(a) == list(b), (list(a), list(b))
    for k in a:
        assert torch.allclose(a[k], b[k], rtol=1e-5, atol=1e-6), (k, a[k], b[k])
    for x, y in zip(ga, gb):
        assert torch.allclose(x, y, rtol=1e-4, atol=1e-7)
    rows.append(compare("criterion fwd+bwd (6 layers, B=4, N=100, P=20, dn, k=3)",
                        lambda: run(crit), lambda: run(ref), warmup=2, repeat=args.repeat,
                        note=f"{len(a) - 1} terms, same matcher"))
    tiled = crit._tile_targets(targets, 3)
    t_match = measure(lambda: [crit.matcher(l["pred_logits"], l["pred_points"], t) for l, t in
                               [(out, targets)] + [(l, tiled) for l in out["aux_outputs"]]], repeat=args.repeat)

    dense = dense_workload()
    pts, valid, labels, bidx, B, K, H, W = dense
    ours = build_dense_targets(*dense)
    lit, lit_r = literal_dense_targets(*dense)
    assert torch.equal(ours["radius"], lit_r)
    assert torch.allclose(ours["heatmap"], lit, rtol=0, atol=1e-6), (ours["heatmap"] - lit).abs().max()
    rows.append(compare(f"build_dense_targets (M={pts.shape[0]}, {H}x{W}, B={B}, K={K})",
                        lambda: build_dense_targets(*dense), lambda: literal_dense_targets(*dense),
                        repeat=args.repeat,
                        note=f"max |diff| {(ours['heatmap'] - lit).abs().max().item():.1e}"))
    mem_ours, mem_lit = peak_rss("ours"), peak_rss("literal")

    print_table("losses", rows)
    print(f"\nmatcher alone (6 layers, same on both sides of the criterion row): median {t_match.median * 1e3:.2f} ms")
    print(f"build_dense_targets peak memory growth: ours {mem_ours / 2**20:.1f} MiB, "
          f"literal {mem_lit / 2**20:.1f} MiB")
    print(f"load average: {os.getloadavg()[0]:.2f}, torch threads: {torch.get_num_threads()}")


if __name__ == "__main__":
    main()

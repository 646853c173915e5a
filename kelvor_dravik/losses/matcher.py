"""Hungarian matching of predicted polylines to ground-truth polylines.

``PolylineHungarianMatcher`` prices every (query, real instance) pair of an
image as

    cost_class * focal_match_cost + cost_point * min(L1 forward, L1 reversed)

where the vertex L1 is the mean over the instance's valid slots of
|dx| + |dy| against the ground truth in its annotated vertex order and in
the reversed order (a polyline has no intrinsic direction), and solves the
assignment exactly with SciPy's ``linear_sum_assignment``.  It runs without
gradients, draws no random numbers and reads only "labels", "points",
"valid" and "inst_mask" of the targets.
"""
import numpy as np
import torch
from scipy.optimize import linear_sum_assignment

from kelvor_dravik.losses.focal import focal_match_cost

__all__ = ["PolylineHungarianMatcher", "reverse_padded_points"]


def reverse_padded_points(points, valid):
    """Reverse the valid prefix of every polyline.

    ``points`` (M, P, 2), ``valid`` (M, P) booleans, true on a prefix of v
    slots: slot j < v of the result holds input slot v - 1 - j; the padded
    slots repeat the new last vertex (input slot 0), so they are finite
    whenever the valid vertices are, whatever the input's padding holds."""
    m, p = points.shape[0], points.shape[1]
    n = valid.to(torch.bool).sum(1, keepdim=True)
    j = torch.arange(p, device=points.device).unsqueeze(0)
    idx = torch.where(j < n, n - 1 - j, torch.zeros_like(j)).clamp(min=0)
    return points.gather(1, idx.unsqueeze(-1).expand(m, p, points.shape[2]))


class PolylineHungarianMatcher(torch.nn.Module):
    """One-to-one assignment of queries to real target instances per image.

    ``forward(logits, points, targets)`` with logits (B, N, K), points
    (B, N, P, 2) and the batched targets returns, per image, the triple
    (query indices, target indices, reversal flags) of its matched pairs:
    min(N, number of real instances) pairs, target indices naming real
    instances only (``inst_mask`` true), flags true where the reversed
    ground truth is the closer one."""

    def __init__(self, cost_class=2.0, cost_point=5.0, focal_alpha=0.25, focal_gamma=2.0):
        super().__init__()
        self.cost_class = float(cost_class)
        self.cost_point = float(cost_point)
        self.focal_alpha = float(focal_alpha)
        self.focal_gamma = float(focal_gamma)

    def extra_repr(self):
        return (f"cost_class={self.cost_class}, cost_point={self.cost_point}, "
                f"focal_alpha={self.focal_alpha}, focal_gamma={self.focal_gamma}")

    @torch.no_grad()
    def forward(self, logits, points, targets):
        device = logits.device
        bsz, n_q, k = logits.shape
        labels = targets["labels"].to(device=device, dtype=torch.long)
        real = targets["inst_mask"].to(device=device, dtype=torch.bool)
        gt = targets["points"].to(device=device, dtype=torch.float32)
        valid = targets["valid"].to(device=device, dtype=torch.bool)
        g = labels.shape[1]
        empty = torch.zeros(0, dtype=torch.long, device=device)
        no_rev = torch.zeros(0, dtype=torch.bool, device=device)
        if g == 0 or n_q == 0:
            return [(empty, empty, no_rev) for _ in range(bsz)]

        bad = real & ((labels < 1) | (labels > k))
        if bool(bad.any()):
            raise ValueError("targets['labels'] must be category ids in 1..K for real instances")

        # class cost of every query for every class, gathered by label
        prob = logits.detach().float().sigmoid().reshape(bsz * n_q, k)
        table = focal_match_cost(prob, torch.arange(1, k + 1, device=device),
                                 self.focal_alpha, self.focal_gamma).reshape(bsz, n_q, k)
        cls_cost = table.gather(2, (labels.clamp(1, k) - 1).unsqueeze(1).expand(bsz, n_q, g))

        # mean vertex L1 over the valid slots, forward and reversed
        pred = points.detach().float()
        p = gt.shape[2]
        flat_valid = valid.reshape(bsz * g, p)
        rev = reverse_padded_points(gt.reshape(bsz * g, p, 2), flat_valid).reshape(bsz, g, p, 2)
        w = valid.float()
        n_valid = w.sum(-1).clamp(min=1.0).unsqueeze(1)  # (B, 1, G)

        def l1(target):
            d = (pred.unsqueeze(2) - target.unsqueeze(1)).abs().sum(-1)  # (B, N, G, P)
            return (d * w.unsqueeze(1)).sum(-1) / n_valid

        fwd_cost, rev_cost = l1(gt), l1(rev)
        use_rev = rev_cost < fwd_cost
        cost = self.cost_class * cls_cost + self.cost_point * torch.minimum(fwd_cost, rev_cost)

        cost_np = cost.cpu().numpy()
        use_rev_np = use_rev.cpu().numpy()
        real_np = real.cpu().numpy()
        out = []
        for b in range(bsz):
            cols = np.flatnonzero(real_np[b])
            if cols.size == 0:
                out.append((empty, empty, no_rev))
                continue
            # non-finite predictions still get an assignment; the criterion
            # then refuses the step with its own non-finite-loss error
            c = np.nan_to_num(cost_np[b][:, cols], nan=1e8, posinf=1e8, neginf=-1e8)
            qi, ci = linear_sum_assignment(c)
            gi = cols[ci]
            out.append((torch.as_tensor(qi, dtype=torch.long).to(device),
                        torch.as_tensor(gi, dtype=torch.long).to(device),
                        torch.as_tensor(use_rev_np[b][qi, gi], dtype=torch.bool).to(device)))
        return out

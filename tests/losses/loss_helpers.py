import functools
import importlib.util
import os

import pytest
import torch

from kelvor_dravik.labelspace import LabelSpace

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "bench_losses.py")


@functools.lru_cache(maxsize=None)
def load_bench():
    spec = importlib.util.spec_from_file_location("bench_losses", BENCH)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture(scope="session")
def bench():
    return load_bench()


def make_ls(n_points=(3, 4)):
    return LabelSpace.from_dict({"classes": [{"id": i + 1, "name": f"c{i}", "n_points": n}
                                             for i, n in enumerate(n_points)]})


class FixedMatcher(torch.nn.Module):
    """Returns given pairs and records what it was called with."""

    def __init__(self, pairs):
        super().__init__()
        self.pairs = pairs
        self.calls = []

    def forward(self, logits, points, targets):
        self.calls.append((logits, points, targets))
        return [(torch.tensor(q, dtype=torch.long), torch.tensor(g, dtype=torch.long), torch.tensor(r, dtype=torch.bool))
                for q, g, r in self.pairs]


# ------------------------------------------------------------ float64 twins
# The losses compute in 32-bit float whatever the input type, so their
# gradients are checked against these double-precision twins of the same
# definitions: each twin passes torch.autograd.gradcheck, and the module's
# float32 gradient must agree with the twin's.

def _norm(v):
    return torch.linalg.vector_norm(v, dim=-1)


def twin_masked_point_l1(pred, gt, valid):
    return ((pred - gt).abs().sum(-1) * valid.to(pred.dtype)).sum(1)


def twin_segment_mask(gt, valid, eps=1e-6):
    return valid[:, :-1] & valid[:, 1:] & (_norm(gt[:, 1:] - gt[:, :-1]) > eps)


def twin_edge_direction_loss(pred, gt, valid, eps=1e-6):
    w = twin_segment_mask(gt, valid, eps).to(pred.dtype)
    pv, gv = pred[:, 1:] - pred[:, :-1], gt[:, 1:] - gt[:, :-1]
    cos = (pv * gv).sum(-1) / (_norm(pv) * _norm(gv)).clamp_min(eps * eps)
    return ((1 - cos) * w).sum(1)


def twin_pad_slot_loss(pred, gt, valid):
    idx = (valid.sum(1) - 1).clamp_min(0)
    last = gt.gather(1, idx.view(-1, 1, 1).expand(-1, 1, 2))
    return ((pred - last).abs().sum(-1) * (~valid).to(pred.dtype)).sum(1)


def twin_sigmoid_focal(logits, t, alpha, gamma):
    p = torch.sigmoid(logits)
    ce = torch.nn.functional.binary_cross_entropy_with_logits(logits, t, reduction="none")
    p_t = p * t + (1 - p) * (1 - t)
    loss = ce * (1 - p_t) ** gamma
    return (alpha * t + (1 - alpha) * (1 - t)) * loss if alpha >= 0 else loss


def twin_heatmap(logits, t, eps=1.0):
    bce = torch.nn.functional.binary_cross_entropy_with_logits(logits, t)
    b, k = logits.shape[:2]
    p, tf = torch.sigmoid(logits).reshape(b, k, -1), t.reshape(b, k, -1)
    dice_map = 1 - (2 * (p * tf).sum(-1) + eps) / (p.sum(-1) + tf.sum(-1) + eps)
    has = (tf.sum(-1) > 0).to(logits.dtype)
    return bce, (dice_map * has).sum() / has.sum().clamp_min(1.0)


def twin_centernet_focal(logits, g, alpha=2.0, beta=4.0, num_pos=None):
    p = torch.sigmoid(logits).clamp(1e-4, 0.9999)
    pos = (g >= 0.999999).to(p.dtype)
    pos_loss = torch.log(p) * (1 - p) ** alpha * pos
    neg_loss = torch.log(1 - p) * p ** alpha * (1 - g).clamp_min(0) ** beta * (1 - pos)
    n = pos.sum() if num_pos is None else torch.tensor(float(num_pos), dtype=p.dtype)
    return -(pos_loss.sum() + neg_loss.sum()) / n.clamp_min(1.0)


def check_against_twin(ours, twin, *inputs, rtol=1e-4, atol=1e-5):
    """gradcheck the float64 twin, then compare our float32 value and gradient
    (taken through a random cotangent) with the twin's."""
    x64 = [x.detach().double().requires_grad_() for x in inputs]
    assert torch.autograd.gradcheck(twin, tuple(x64))
    x32 = [x.detach().float().requires_grad_() for x in inputs]
    a, b = ours(*x32), twin(*x64)
    assert a.dtype == torch.float32
    assert torch.allclose(a.double(), b, rtol=rtol, atol=atol)
    co = torch.randn(b.shape, dtype=torch.float64, generator=torch.Generator().manual_seed(0))
    ga = torch.autograd.grad((a * co.float()).sum(), x32)
    gb = torch.autograd.grad((b * co).sum(), x64)
    for u, v in zip(ga, gb):
        assert torch.isfinite(u).all()
        assert torch.allclose(u.double(), v, rtol=rtol, atol=atol)

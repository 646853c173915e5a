import itertools

import pytest
import torch

from kelvor_dravik.losses.focal import focal_match_cost
from kelvor_dravik.losses.matcher import PolylineHungarianMatcher, reverse_padded_points


def test_reverse_padded_points():
    pts = torch.arange(12.0).view(1, 6, 2).repeat(2, 1, 1)
    pts[0, 4:] = float("nan")
    valid = torch.tensor([[1, 1, 1, 1, 0, 0], [1, 1, 1, 1, 1, 1]], dtype=torch.bool)
    r = reverse_padded_points(pts, valid)
    assert r[0, :4].tolist() == pts[0, :4].flip(0).tolist()
    assert torch.isfinite(r).all()
    assert torch.equal(r[1], pts[1].flip(0))
    p = pts[1:].clone().requires_grad_()
    reverse_padded_points(p, valid[1:]).sum().backward()
    assert torch.equal(p.grad, torch.ones_like(p))


def brute_force(cost):
    n, m = len(cost), len(cost[0])
    best = None
    for perm in itertools.permutations(range(n), m):
        c = sum(cost[perm[j]][j] for j in range(m))
        best = c if best is None or c < best else best
    return best


def test_assignment_is_optimal_and_skips_padded_slots():
    torch.manual_seed(0)
    B, N, G, P, K = 2, 5, 4, 3, 2
    logits = torch.randn(B, N, K)
    points = torch.rand(B, N, P, 2)
    tg = {"labels": torch.tensor([[1, 2, 0, 2], [2, 1, 1, 0]]),
          "inst_mask": torch.tensor([[1, 1, 0, 1], [1, 1, 1, 0]]).bool(),
          "points": torch.rand(B, G, P, 2), "valid": torch.tensor([[1, 1, 0]]).bool().expand(B, G, P).clone()}
    m = PolylineHungarianMatcher(cost_class=2.0, cost_point=5.0, focal_alpha=0.25, focal_gamma=2.0)
    res = m(logits, points, tg)
    assert len(res) == B
    for b, (q, g, rev) in enumerate(res):
        real = tg["inst_mask"][b].nonzero().flatten()
        assert sorted(g.tolist()) == real.tolist() and len(set(q.tolist())) == len(q)
        assert q.dtype == g.dtype == torch.long and rev.dtype == torch.bool
        # the cost as the module's documentation defines it
        v = tg["valid"][b, real].float()
        gt = tg["points"][b, real]
        gr = reverse_padded_points(gt, tg["valid"][b, real])
        l1 = lambda t: ((points[b].unsqueeze(1) - t.unsqueeze(0)).abs().sum(-1) * v).sum(-1) / v.sum(-1)
        fwd, bwd = l1(gt), l1(gr)
        cls = focal_match_cost(logits[b].sigmoid(), tg["labels"][b, real])
        cost = 2.0 * cls + 5.0 * torch.minimum(fwd, bwd)
        col = {int(c): i for i, c in enumerate(real)}
        got = sum(float(cost[qi, col[int(gi)]]) for qi, gi in zip(q, g))
        assert got == pytest.approx(brute_force(cost.tolist()), rel=1e-5)
        for qi, gi, ri in zip(q, g, rev):
            assert bool(ri) == bool(bwd[qi, col[int(gi)]] < fwd[qi, col[int(gi)]])


def test_reversed_prediction_is_flagged_and_no_grad():
    gt = torch.tensor([[[[0.1, 0.1], [0.4, 0.3], [0.9, 0.9]]]])
    tg = {"labels": torch.tensor([[1]]), "inst_mask": torch.tensor([[True]]), "points": gt,
          "valid": torch.ones(1, 1, 3, dtype=torch.bool)}
    pts = torch.cat([gt.flip(2), torch.rand(1, 1, 3, 2)], 1).requires_grad_()
    (q, g, rev), = PolylineHungarianMatcher()(torch.zeros(1, 2, 1, requires_grad=True), pts, tg)
    assert q.tolist() == [0] and g.tolist() == [0] and rev.tolist() == [True]
    assert not q.requires_grad


def test_empty_and_bad_targets():
    m = PolylineHungarianMatcher()
    tg = {"labels": torch.zeros(2, 0, dtype=torch.long), "inst_mask": torch.zeros(2, 0, dtype=torch.bool),
          "points": torch.zeros(2, 0, 3, 2), "valid": torch.zeros(2, 0, 3, dtype=torch.bool)}
    res = m(torch.zeros(2, 4, 2), torch.zeros(2, 4, 3, 2), tg)
    assert [tuple(t.numel() for t in r) for r in res] == [(0, 0, 0)] * 2
    tg = {"labels": torch.tensor([[3]]), "inst_mask": torch.tensor([[True]]), "points": torch.zeros(1, 1, 3, 2),
          "valid": torch.ones(1, 1, 3, dtype=torch.bool)}
    with pytest.raises(ValueError, match=r"category ids in 1\.\.K"):
        m(torch.zeros(1, 4, 2), torch.zeros(1, 4, 3, 2), tg)


def test_non_finite_predictions_still_match():
    tg = {"labels": torch.tensor([[1]]), "inst_mask": torch.tensor([[True]]), "points": torch.rand(1, 1, 3, 2),
          "valid": torch.ones(1, 1, 3, dtype=torch.bool)}
    pts = torch.full((1, 2, 3, 2), float("nan"))
    (q, g, rev), = PolylineHungarianMatcher()(torch.zeros(1, 2, 1), pts, tg)
    assert len(q) == 1


def run_child(code):
    import os
    import subprocess
    import sys
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=root))


@pytest.mark.parametrize("bad", [
    "points=torch.rand(1, 1, 3, 2)",                  # fewer images / queries than the logits
    "tg=dict(tg, points=torch.rand(1, 2, 3, 2))",     # targets of one image for two
    "tg=dict(tg, valid=torch.ones(2, 1, 3).bool())",  # valid of fewer instances
    "tg=dict(tg, inst_mask=torch.ones(2, 5).bool())",
    "tg=dict(tg, labels=torch.ones(1, 2).long())",
])
def test_mismatched_shapes_raise_instead_of_reading_out_of_bounds(bad):
    code = f"""
import torch
from kelvor_dravik.losses.matcher import PolylineHungarianMatcher
logits, points = torch.randn(2, 50, 2), torch.rand(2, 50, 3, 2)
tg = {{"labels": torch.ones(2, 2).long(), "inst_mask": torch.ones(2, 2).bool(), "points": torch.rand(2, 2, 3, 2),
      "valid": torch.ones(2, 2, 3).bool()}}
{bad}
try:
    PolylineHungarianMatcher()(logits, points, tg)
except ValueError as e:
    print("ValueError", e)
"""
    r = run_child(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("ValueError matcher: "), r.stdout


def test_assignment_indices_are_checked(monkeypatch):
    import numpy as np
    from kelvor_dravik.losses import matcher
    monkeypatch.setattr(matcher, "linear_sum_assignment", lambda c: (np.array([0, 10 ** 6]), np.array([0, 1])))
    tg = {"labels": torch.ones(1, 2).long(), "inst_mask": torch.ones(1, 2).bool(), "points": torch.rand(1, 2, 3, 2),
          "valid": torch.ones(1, 2, 3).bool()}
    with pytest.raises(ValueError, match="outside the cost table"):
        PolylineHungarianMatcher()(torch.randn(1, 4, 2), torch.rand(1, 4, 3, 2), tg)

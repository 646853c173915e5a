import math

import pytest
import torch
import torch.nn.functional as F

from kelvor_dravik.losses import focal, heatmap
from kelvor_dravik.losses.focal import focal_match_cost, sigmoid_focal_loss
from kelvor_dravik.losses.heatmap import heatmap_loss

import loss_helpers as H

LN2 = math.log(2)


@pytest.mark.parametrize("target, alpha, expect", [
    (0.0, 0.25, 0.75 * 0.25 * LN2),
    (1.0, 0.25, 0.25 * 0.25 * LN2),
    (1.0, 0.0, 0.0),
    (1.0, -1.0, 0.25 * LN2),
])
def test_focal_values_at_zero_logit(target, alpha, expect):
    out = sigmoid_focal_loss(torch.zeros(1), torch.tensor([target]), alpha, 2.0)
    assert float(out) == pytest.approx(expect, rel=1e-6)


def test_focal_reductions_and_types():
    torch.manual_seed(0)
    x = torch.randn(2, 5, 3)
    t = (torch.rand(2, 5, 3) > 0.7).float()
    none = sigmoid_focal_loss(x, t, reduction="none")
    assert none.shape == x.shape
    assert torch.allclose(sigmoid_focal_loss(x, t), none.sum())
    assert torch.allclose(sigmoid_focal_loss(x, t, reduction="mean"), none.sum() / 30)
    # gamma 0 without balancing is the plain BCE with logits
    assert torch.allclose(sigmoid_focal_loss(x, t, -1.0, 0.0), F.binary_cross_entropy_with_logits(x, t, reduction="sum"))
    half = sigmoid_focal_loss(x.half(), t.int())
    assert half.dtype == torch.float32
    with pytest.raises(ValueError, match="^unknown reduction 'avg'$"):
        sigmoid_focal_loss(x, t, reduction="avg")


@pytest.mark.parametrize("alpha, gamma", [(0.25, 2.0), (-1.0, 1.5), (0.5, 0.0)])
def test_focal_gradient_matches_gradchecked_float64_twin(alpha, gamma):
    torch.manual_seed(0)
    x = torch.randn(4, 3)
    t = (torch.rand(4, 3) > 0.5).double()
    H.check_against_twin(lambda v: sigmoid_focal_loss(v, t, alpha, gamma, "none"),
                         lambda v: H.twin_sigmoid_focal(v, t, alpha, gamma), x)


def test_float64_inputs_compute_in_float32():
    torch.manual_seed(0)
    x, t = torch.randn(2, 2, 3, 3, dtype=torch.float64), torch.rand(2, 2, 3, 3, dtype=torch.float64)
    got = sigmoid_focal_loss(x, t, reduction="none")
    assert got.dtype == torch.float32 and torch.equal(got, sigmoid_focal_loss(x.float(), t.float(), reduction="none"))
    for a, b in zip(heatmap_loss(x, t), heatmap_loss(x.float(), t.float())):
        assert a.dtype == torch.float32 and torch.equal(a, b)
    prob = torch.rand(3, 2, dtype=torch.float64)
    for labels in (torch.tensor([2, 1]), torch.zeros(0, dtype=torch.long)):
        cost = focal_match_cost(prob, labels)
        assert cost.dtype == torch.float32 and torch.equal(cost, focal_match_cost(prob.float(), labels))


def test_focal_match_cost():
    prob = torch.tensor([[0.9, 0.1], [0.2, 0.6], [1.0, 0.0]])
    cost = focal_match_cost(prob, torch.tensor([2.0, 1.0, 2.0]))
    a, g = 0.25, 2.0
    neg = (1 - a) * prob ** g * (-torch.log(1 - prob + 1e-8))
    pos = a * (1 - prob) ** g * (-torch.log(prob + 1e-8))
    assert torch.allclose(cost, (pos - neg)[:, [1, 0, 1]])
    assert torch.isfinite(cost).all()
    assert cost[0, 1] < cost[1, 1]  # the confident query is the cheaper match
    assert focal_match_cost(torch.rand(4, 2), torch.zeros(0, dtype=torch.long)).shape == (4, 0)
    for bad in ([0], [3]):
        with pytest.raises(ValueError, match=r"^focal_match_cost: gt_labels must be category ids in 1\.\.K$"):
            focal_match_cost(prob, torch.tensor(bad))


def test_heatmap_loss():
    torch.manual_seed(0)
    x = torch.randn(2, 3, 4, 5)
    t = torch.zeros(2, 3, 4, 5)
    bce, dice = heatmap_loss(x, t)
    assert float(dice) == 0.0 and torch.allclose(bce, F.binary_cross_entropy_with_logits(x, t))
    t[1, 2, 0, 0] = 1e-30  # tiny positive mass counts
    t[1, 2, 1, 1] = 0.5
    p = x[1, 2].sigmoid()
    expect = 1 - (2 * (p * t[1, 2]).sum() + 1) / (p.sum() + t[1, 2].sum() + 1)
    assert torch.allclose(heatmap_loss(x, t)[1], expect)
    # transposing both alike changes nothing
    bt, dt = heatmap_loss(x.transpose(2, 3).half(), t.transpose(2, 3).half())
    assert bt.dtype == dt.dtype == torch.float32
    with pytest.raises(ValueError, match=r"^heatmap_loss: shapes differ \(2, 3, 4, 5\) vs \(2, 3, 5, 4\)$"):
        heatmap_loss(x, t.transpose(2, 3))


@pytest.mark.parametrize("term", [0, 1])
def test_heatmap_gradient_matches_gradchecked_float64_twin(term):
    torch.manual_seed(0)
    x = torch.randn(2, 2, 3, 3)
    t = torch.rand(2, 2, 3, 3, dtype=torch.float64) * (torch.rand(2, 2, 1, 1) > 0.3)
    H.check_against_twin(lambda v: heatmap_loss(v, t)[term], lambda v: H.twin_heatmap(v, t)[term], x)


def test_module_names():
    assert [k for k in vars(focal) if not k.startswith("_")][-2:] == ["sigmoid_focal_loss", "focal_match_cost"]
    assert [k for k in vars(heatmap) if not k.startswith("_")][-1] == "heatmap_loss"

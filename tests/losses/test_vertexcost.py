import pytest
import torch

from kelvor_dravik.losses import vertexcost as V

import loss_helpers as H


def pair(pred, gt, valid=None):
    pred = torch.tensor(pred, dtype=torch.float32).unsqueeze(0)
    gt = torch.tensor(gt, dtype=torch.float32).unsqueeze(0)
    valid = torch.ones(gt.shape[:2], dtype=torch.bool) if valid is None else torch.tensor([valid])
    return pred, gt, valid


def test_module_names_in_source_order():
    names = [k for k in vars(V) if not k.startswith("__")]
    assert names == ["torch", "Tensor", "_reduce", "masked_point_l1", "segment_mask", "edge_direction_loss",
                     "last_valid_vertex", "pad_slot_loss"]
    assert not hasattr(V, "__all__")


def test_reduce():
    v = torch.tensor([1.0, 2.0])
    assert V._reduce(v, "none") is v
    assert float(V._reduce(v, "sum")) == 3.0
    for bad, text in [("mean", "'mean'"), (None, "None"), (3, "3")]:
        with pytest.raises(ValueError, match="^unknown reduction " + text + "$"):
            V._reduce(v, bad)


@pytest.mark.parametrize("fn", [V.masked_point_l1, V.pad_slot_loss, V.edge_direction_loss])
def test_reduction_checked_after_computing(fn):
    pred, gt, valid = pair([[0, 0], [1, 1]], [[0, 0], [1, 0]])
    with pytest.raises(ValueError, match="unknown reduction 'mean'"):
        fn(pred, gt, valid, reduction="mean")


def test_masked_point_l1():
    pred, gt, valid = pair([[0, 0], [9, 9]], [[3, 4], [0, 0]], [True, False])
    assert float(V.masked_point_l1(pred, gt, valid)) == 7.0
    gt[0, 1, 0] = float("nan")  # the mask multiplies
    assert torch.isnan(V.masked_point_l1(pred, gt, valid))
    per = V.masked_point_l1(pred.half(), gt.half(), valid, reduction="none")
    assert per.dtype == torch.float32 and per.shape == (1,)


@pytest.mark.parametrize("pred, expect", [
    ([[0, 0], [3, 4]], 0.0),       # same direction
    ([[1, 1], [1, 1]], 1.0),       # zero-length prediction
    ([[3, 4], [0, 0]], 2.0),       # opposite
    ([[0, 0], [-4, 3]], 1.0),      # perpendicular
])
def test_edge_direction_cases(pred, expect):
    p, g, v = pair(pred, [[0, 0], [3, 4]])
    assert float(V.edge_direction_loss(p, g, v)) == pytest.approx(expect, abs=1e-6)


def test_segment_mask_and_uncounted_segments():
    gt = torch.tensor([[[0, 0], [1e-6, 0], [1, 0], [2, 0], [5, 5]]])
    valid = torch.tensor([[True, True, True, True, False]])
    assert V.segment_mask(gt, valid).tolist() == [[False, True, True, False]]
    pred = torch.rand(1, 5, 2)
    pred[0, 1] = pred[0, 2] - torch.tensor([0.0, 0.0])  # anything on the uncounted ones
    loss = V.edge_direction_loss(pred, gt, valid, reduction="none")
    w = torch.tensor([0.0, 1.0, 1.0, 0.0])
    pv = pred[0, 1:] - pred[0, :-1]
    gv = gt[0, 1:] - gt[0, :-1]
    cos = (pv * gv).sum(-1) / (pv.norm(dim=-1) * gv.norm(dim=-1)).clamp(min=1e-12)
    assert torch.allclose(loss, ((1 - cos) * w).sum().view(1))
    one = torch.zeros(3, 1, 2)
    assert V.segment_mask(one, torch.ones(3, 1, dtype=torch.bool)).shape == (3, 0)
    assert V.edge_direction_loss(one, one, torch.ones(3, 1, dtype=torch.bool), reduction="none").tolist() == [0, 0, 0]
    with pytest.raises(ValueError, match="unknown reduction"):
        V.edge_direction_loss(one, one, torch.ones(3, 1, dtype=torch.bool), reduction="avg")


def test_last_valid_vertex_and_pad_slots():
    gt = torch.arange(8.0).view(1, 4, 2)
    v = torch.tensor([[True, True, True, False]])
    assert V.last_valid_vertex(gt, v).tolist() == [[[4.0, 5.0]]]
    assert V.last_valid_vertex(gt, torch.zeros(1, 4, dtype=torch.bool)).tolist() == [[[0.0, 1.0]]]
    pred = torch.zeros(1, 4, 2)
    gt_padded = gt.clone()
    gt_padded[0, 3] = 1e6  # the padded slot's content is never read
    assert float(V.pad_slot_loss(pred, gt_padded, v)) == 9.0
    assert float(V.pad_slot_loss(pred, gt, torch.ones(1, 4, dtype=torch.bool))) == 0.0


def test_empty_batch():
    z = torch.zeros(0, 4, 2)
    v = torch.zeros(0, 4, dtype=torch.bool)
    for fn in (V.masked_point_l1, V.edge_direction_loss, V.pad_slot_loss):
        assert float(fn(z, z, v)) == 0.0 and fn(z, z, v, reduction="none").shape == (0,)
    assert V.segment_mask(z, v).shape == (0, 3)


def degenerate_case(dtype=torch.float64):
    torch.manual_seed(0)
    gt = torch.rand(3, 5, 2, dtype=dtype)
    gt[0, 2] = gt[0, 1]           # zero-length ground-truth segment
    valid = torch.tensor([[1, 1, 1, 1, 0], [1, 1, 1, 1, 1], [1, 1, 0, 0, 0]], dtype=torch.bool)
    gt[0, 4] = gt[0, 3]
    gt[2, 2:] = gt[2, 1]
    pred = torch.rand(3, 5, 2, dtype=dtype)
    pred[0, 4] = pred[0, 3]       # zero-length predicted segment ending in a padded slot
    pred[0, 2] = pred[0, 1]       # zero-length predicted segment on the uncounted gt segment
    pred[2, 3] = pred[2, 2]       # zero-length predicted segments in padded slots
    return pred.requires_grad_(), gt, valid


@pytest.mark.parametrize("fn, twin", [(V.masked_point_l1, H.twin_masked_point_l1),
                                      (V.edge_direction_loss, H.twin_edge_direction_loss),
                                      (V.pad_slot_loss, H.twin_pad_slot_loss)])
def test_gradients_match_gradchecked_float64_twin(fn, twin):
    pred, gt, valid = degenerate_case()
    H.check_against_twin(lambda p: fn(p, gt, valid, reduction="none"), lambda p: twin(p, gt, valid), pred)


@pytest.mark.parametrize("fn", [V.masked_point_l1, V.edge_direction_loss, V.pad_slot_loss])
def test_float64_inputs_compute_in_float32(fn):
    pred, gt, valid = degenerate_case()
    got = fn(pred, gt, valid, reduction="none")
    assert got.dtype == torch.float32
    assert torch.equal(got, fn(pred.float(), gt.float(), valid, reduction="none"))
    assert V.last_valid_vertex(gt, valid).dtype == torch.float32


def test_zero_length_predicted_segments_have_finite_gradients():
    pred, gt, valid = degenerate_case(torch.float32)
    # degenerate predictions on counted and uncounted segments alike
    pred.data[1, 1] = pred.data[1, 0]
    V.edge_direction_loss(pred, gt.float(), valid).backward()
    assert torch.isfinite(pred.grad).all()

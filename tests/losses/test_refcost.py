import math
import subprocess
import sys

import pytest
import torch

from kelvor_dravik.losses import refcost as R
from kelvor_dravik.losses.refcost import (CenterNetPolylineLoss, arclength_midpoints, build_dense_targets,
                                          centernet_focal_loss, gaussian_radius)

from loss_helpers import bench, make_ls  # noqa: F401 (fixture)
import loss_helpers as H


def test_module_contents():
    names = [k for k in vars(R) if not k.startswith("__")]
    assert names == ["torch", "LabelSpace", "reverse_padded_points", "masked_point_l1", "DEFAULT_WEIGHTS", "_CFG_KEY",
                     "EPS", "arclength_midpoints", "gaussian_radius", "build_dense_targets", "centernet_focal_loss",
                     "CenterNetPolylineLoss"]
    assert R.__all__ == ["DEFAULT_WEIGHTS", "CenterNetPolylineLoss", "arclength_midpoints", "build_dense_targets",
                         "centernet_focal_loss", "gaussian_radius"]
    assert R.DEFAULT_WEIGHTS == {"loss_center": 1.0, "loss_offsets": 1.0, "loss_subpixel": 0.1}
    assert R._CFG_KEY == {"loss_center": "center", "loss_offsets": "offsets", "loss_subpixel": "subpixel"}
    assert R.EPS == 1e-6


# ------------------------------------------------------------- dense targets

def test_midpoints():
    line = torch.tensor([[[0.0, 0.0], [0.5, 0.0], [0.5, 1.0]]])
    v = torch.ones(1, 3, dtype=torch.bool)
    assert torch.allclose(arclength_midpoints(line, v, torch.tensor([8.0, 2.0])), torch.tensor([[0.375, 0.0]]))
    assert torch.allclose(arclength_midpoints(line, v), torch.tensor([[0.5, 0.25]]))
    # coincident vertices, a single valid vertex, padded slots anywhere
    pts = torch.tensor([[[0.3, 0.3], [0.3, 0.3]], [[0.7, 0.2], [5.0, 5.0]]])
    assert torch.equal(arclength_midpoints(pts, torch.tensor([[1, 1], [1, 0]]).bool()), pts[:, 0])
    assert torch.equal(arclength_midpoints(pts[:, :1], torch.ones(2, 1, dtype=torch.bool)), pts[:, 0])
    assert arclength_midpoints(torch.zeros(0, 3, 2), torch.zeros(0, 3, dtype=torch.bool)).shape == (0, 2)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        arclength_midpoints(torch.zeros(3, 2), torch.zeros(3, dtype=torch.bool))


def test_gaussian_radius():
    r = gaussian_radius(torch.tensor([10.0, 4.0, 0.0, 5.0]), torch.tensor([10.0, 4.0, 5.0, 0.0]))
    assert r[:2].tolist() == pytest.approx([2.7332, 1.0933], abs=1e-4) and r[2:].tolist() == [0.0, 0.0]


def test_dense_targets_of_one_line():
    d = build_dense_targets(torch.tensor([[[0.1, 0.5], [0.5, 0.5]]]), torch.ones(1, 2, dtype=torch.bool),
                            torch.tensor([1]), torch.tensor([0]), 1, 1, 4, 8)
    assert list(d) == ["heatmap", "center", "ci", "cj", "subpixel", "offsets", "radius"]
    assert d["ci"].tolist() == [2] and d["cj"].tolist() == [2] and d["radius"].tolist() == [1]
    assert torch.allclose(d["center"], torch.tensor([[0.3, 0.5]])) and torch.allclose(d["subpixel"], torch.tensor([[0.4, 0.0]]), atol=1e-6)
    h = d["heatmap"][0, 0]
    e2, e4 = math.exp(-2), math.exp(-4)
    expect = torch.zeros(4, 8)
    expect[1:4, 1:4] = torch.tensor([[e4, e2, e4], [e2, 1.0, e2], [e4, e2, e4]])
    assert torch.allclose(h, expect) and float(h[2, 2]) == 1.0


def test_dense_targets_edges_and_empty():
    d = build_dense_targets(torch.tensor([[[1.0, 0.2], [1.0, 0.2]]]), torch.ones(1, 2, dtype=torch.bool),
                            torch.tensor([2]), torch.tensor([1]), 2, 2, 4, 8)
    assert d["ci"].tolist() == [7] and d["subpixel"][0, 0] == 1.0 and d["heatmap"][1, 1].max() == 1.0
    assert d["heatmap"][0].sum() == 0 and d["heatmap"][1, 0].sum() == 0
    e = build_dense_targets(torch.zeros(0, 3, 2), torch.zeros(0, 3, dtype=torch.bool), torch.zeros(0),
                            torch.zeros(0), 2, 3, 4, 5)
    assert e["heatmap"].shape == (2, 3, 4, 5) and e["heatmap"].sum() == 0
    assert [tuple(e[k].shape) for k in ["center", "ci", "cj", "subpixel", "offsets", "radius"]] == \
        [(0, 2), (0,), (0,), (0, 2), (0, 3, 2), (0,)]
    assert e["ci"].dtype == e["radius"].dtype == torch.int64


@pytest.mark.parametrize("labels, bidx, msg", [
    ([0], [0], r"labels must be category ids in 1\.\.2"),
    ([3], [0], r"labels must be category ids in 1\.\.2"),
    ([1], [2], r"batch_index must lie in 0\.\.1"),
    ([1], [-1], r"batch_index must lie in 0\.\.1"),
])
def test_dense_targets_refuse_out_of_range_ids(labels, bidx, msg):
    with pytest.raises(ValueError, match=msg):
        build_dense_targets(torch.rand(1, 2, 2), torch.ones(1, 2, dtype=torch.bool), torch.tensor(labels),
                            torch.tensor(bidx), 2, 2, 8, 8)


def test_dense_targets_equal_the_literal_version(bench):
    g = torch.Generator().manual_seed(5)
    M, P = 60, 6
    pts = torch.rand(M, P, 2, generator=g)
    pts[:10] = pts[:10] * 0.05 + 0.5  # overlapping splats of small lines
    valid = torch.arange(P).unsqueeze(0) < torch.randint(1, P + 1, (M, 1), generator=g)
    labels = torch.randint(1, 4, (M,), generator=g)
    bidx = torch.randint(0, 2, (M,), generator=g)
    for min_radius in (1, 0, 3):
        ours = build_dense_targets(pts, valid, labels, bidx, 2, 3, 24, 40, 0.7, min_radius)
        lit, radius = bench.literal_dense_targets(pts, valid, labels, bidx, 2, 3, 24, 40, 0.7, min_radius)
        assert torch.equal(ours["radius"], radius)
        assert torch.allclose(ours["heatmap"], lit, rtol=0, atol=1e-6)
    assert ours["radius"].max() > 3


# --------------------------------------------------------------- focal loss

@pytest.mark.parametrize("logit, target, num_pos, expect", [
    (0.0, 0.0, None, 0.25 * math.log(2)),
    (0.0, 1.0, None, 0.25 * math.log(2)),
    (-50.0, 1.0, None, -math.log(1e-4) * (1 - 1e-4) ** 2),
    (50.0, 0.0, None, -math.log(1e-4) * 0.9999 ** 2),
    (0.0, 0.9999995, None, 0.25 * math.log(2)),
    (0.0, 0.99999, None, 0.25 * math.log(2) * (1e-5) ** 4),
    (0.0, 1.5, 0, 0.25 * math.log(2)),
    (0.0, 1.0, 5, 0.25 * math.log(2) / 5),
    (0.0, 1.0, -3, 0.25 * math.log(2)),
])
def test_centernet_focal_cases(logit, target, num_pos, expect):
    got = centernet_focal_loss(torch.tensor([[[[logit]]]]), torch.tensor([[[[target]]]]), num_pos=num_pos)
    assert got.dtype == torch.float32 and float(got) == pytest.approx(expect, rel=1e-4)


def test_centernet_focal_half_and_gradcheck():
    torch.manual_seed(0)
    x = torch.randn(1, 2, 3, 3)
    g = torch.rand(1, 2, 3, 3) * 0.9
    g[0, 0, 1, 1] = 1.0
    assert float(centernet_focal_loss(x.half(), g.half())) == pytest.approx(
        float(centernet_focal_loss(x.half().float(), g.half().float())))
    g64 = g.double()
    H.check_against_twin(lambda v: centernet_focal_loss(v, g64, 2.0, 4.0, 1),
                         lambda v: H.twin_centernet_focal(v, g64, 2.0, 4.0, 1), x)
    got = centernet_focal_loss(x.double(), g64)
    assert got.dtype == torch.float32 and torch.equal(got, centernet_focal_loss(x, g))


# ---------------------------------------------------------------- the loss

def center_batch(seed=0, B=2, K=2, H=8, W=8, P=4):
    g = torch.Generator().manual_seed(seed)
    out = {"center_logits": torch.randn(B, K, H, W, generator=g).requires_grad_(),
           "offsets": (torch.randn(B, 2 * P, H, W, generator=g) * 0.1).requires_grad_(),
           "subpixel": torch.rand(B, 2, H, W, generator=g).requires_grad_()}
    tg = {"labels": torch.tensor([[1, 2, 0], [2, 0, 0]]), "inst_mask": torch.tensor([[1, 1, 0], [1, 0, 0]]).bool(),
          "points": torch.rand(B, 3, P, 2, generator=g),
          "valid": torch.tensor([[[1, 1, 1, 0], [1, 1, 1, 1], [0, 0, 0, 0]], [[1, 1, 0, 0]] + [[0] * 4] * 2]).bool()}
    return out, tg


def ref_center_loss(out, tg, weights=(1.0, 1.0, 0.1)):
    from kelvor_dravik.losses.matcher import reverse_padded_points
    B, K, H, W = out["center_logits"].shape
    P = out["offsets"].shape[1] // 2
    bi, gi = tg["inst_mask"].nonzero(as_tuple=True)
    pts, valid, labels = tg["points"][bi, gi].float(), tg["valid"][bi, gi], tg["labels"][bi, gi]
    pad = P - pts.shape[1]
    if pad:
        pts = torch.cat([pts, pts[:, -1:].expand(-1, pad, -1)], 1)
        valid = torch.cat([valid, torch.zeros(len(bi), pad, dtype=torch.bool)], 1)
    d = build_dense_targets(pts, valid, labels, bi, B, K, H, W)
    center = centernet_focal_loss(out["center_logits"], d["heatmap"], 2.0, 4.0, num_pos=len(bi))
    po = out["offsets"][bi, :, d["cj"], d["ci"]].reshape(-1, P, 2)
    rev = reverse_padded_points(pts, valid) - d["center"][:, None]
    l1 = lambda t: ((po - t).abs().sum(-1) * valid.float()).sum(1)
    offs = torch.minimum(l1(d["offsets"]), l1(rev)).sum() / valid.sum().clamp(min=1)
    sub = (out["subpixel"][bi, :, d["cj"], d["ci"]] - d["subpixel"]).abs().sum() / len(bi)
    return center, offs, sub, weights[0] * center + weights[1] * offs + weights[2] * sub


def test_loss_attributes_and_weights():
    L = CenterNetPolylineLoss(make_ls((3, 5)), {"subpixel": "0.5", "loss_subpixel": 9, "weights": {}}, 3, 5, 0.5, 2.7)
    assert isinstance(L, torch.nn.Module) and list(L.parameters()) == []
    assert (L.num_classes, L.p_max, L.focal_alpha, L.focal_beta, L.min_overlap, L.min_radius) == (2, 5, 3.0, 5.0, 0.5, 2)
    assert L.weights == {"loss_center": 1.0, "loss_offsets": 1.0, "loss_subpixel": 0.5}
    assert CenterNetPolylineLoss(make_ls(), None).weights == R.DEFAULT_WEIGHTS
    with pytest.raises(ValueError):
        CenterNetPolylineLoss(make_ls(), {"center": "heavy"})


def test_loss_matches_reference_values_and_gradients():
    out, tg = center_batch()
    L = CenterNetPolylineLoss(make_ls(), None)
    got = L(out, tg)
    assert list(got) == ["loss_center", "loss_offsets", "loss_subpixel", "loss_total"]
    exp = ref_center_loss(out, tg)
    for a, b in zip(got.values(), exp):
        assert a.dtype == torch.float32 and a.dim() == 0 and torch.allclose(a, b)
    leaves = list(out.values())
    for a, b in zip(torch.autograd.grad(got["loss_total"], leaves), torch.autograd.grad(exp[3], leaves)):
        assert torch.allclose(a, b, atol=1e-6)


def test_loss_pads_targets_to_a_wider_offset_map():
    out, tg = center_batch(P=6)
    tg["points"], tg["valid"] = tg["points"][:, :, :4], tg["valid"][:, :, :4]
    got = CenterNetPolylineLoss(make_ls(), None)(out, tg)
    assert torch.allclose(got["loss_total"], ref_center_loss(out, tg)[3])


def test_loss_without_instances_and_without_inst_mask():
    out, tg = center_batch()
    L = CenterNetPolylineLoss(make_ls(), None)
    empty = dict(tg, inst_mask=torch.zeros(2, 3, dtype=torch.bool))
    got = L(out, empty)
    assert float(got["loss_offsets"]) == 0.0 == float(got["loss_subpixel"])
    assert torch.allclose(got["loss_total"], got["loss_center"])
    got["loss_total"].backward()
    assert out["offsets"].grad is not None and out["offsets"].grad.abs().sum() == 0
    with torch.no_grad():
        out["offsets"][0, 0, 0, 0] = float("nan")
    with pytest.raises(ValueError, match="^non-finite loss component\\(s\\): loss_offsets$"):
        L(out, empty)
    out, tg = center_batch()
    no_mask = {k: v for k, v in tg.items() if k != "inst_mask"}
    assert torch.allclose(L(out, no_mask)["loss_total"], L(out, tg)["loss_total"])


def test_reversed_offsets_score_zero():
    L = CenterNetPolylineLoss(make_ls((3,)), None)
    pts = torch.tensor([[[[0.2, 0.2], [0.4, 0.5], [0.7, 0.6]]]])
    tg = {"labels": torch.tensor([[1]]), "points": pts, "valid": torch.ones(1, 1, 3, dtype=torch.bool)}
    d = build_dense_targets(pts[0], tg["valid"][0], torch.tensor([1]), torch.tensor([0]), 1, 1, 8, 8)
    off = torch.zeros(1, 6, 8, 8)
    off[0, :, d["cj"][0], d["ci"][0]] = d["offsets"][0].flip(0).reshape(-1)
    out = {"center_logits": torch.zeros(1, 1, 8, 8), "offsets": off, "subpixel": torch.zeros(1, 2, 8, 8)}
    assert float(L(out, tg)["loss_offsets"]) == pytest.approx(0.0, abs=1e-7)


@pytest.mark.parametrize("change, msg", [
    (dict(center_logits=torch.zeros(2, 3, 8, 8)), r"^center_logits must be \(B, 2, Hc, Wc\), got \(2, 3, 8, 8\)$"),
    (dict(center_logits=torch.zeros(2, 2, 8)), r"^center_logits must be \(B, 2, Hc, Wc\), got \(2, 2, 8\)$"),
    (dict(offsets=torch.zeros(2, 6, 8, 8)), r"^offsets must be \(B, 2 \* P >= 8, 8, 8\), got \(2, 6, 8, 8\)$"),
    (dict(offsets=torch.zeros(2, 9, 8, 8)), r"^offsets must be \(B, 2 \* P >= 8, 8, 8\), got \(2, 9, 8, 8\)$"),
    (dict(offsets=torch.zeros(2, 8, 8, 7)), r"^offsets must be \(B, 2 \* P >= 8, 8, 8\), got \(2, 8, 8, 7\)$"),
    (dict(subpixel=torch.zeros(2, 1, 8, 8)), r"^subpixel must be \(B, 2, 8, 8\), got \(2, 1, 8, 8\)$"),
])
def test_loss_shape_errors(change, msg):
    out, tg = center_batch()
    with pytest.raises(ValueError, match=msg):
        CenterNetPolylineLoss(make_ls(), None)(dict(out, **change), tg)


@pytest.mark.parametrize("change, msg", [
    (dict(labels=torch.tensor([[1, 0, 0], [2, 0, 0]])), r"category ids in 1\.\.K for real instances"),
    (dict(labels=torch.tensor([[1, 3, 0], [2, 0, 0]])), r"category ids in 1\.\.K for real instances"),
    (dict(points=torch.rand(2, 3, 5, 2), valid=torch.ones(2, 3, 5, dtype=torch.bool)), "more than the 4"),
])
def test_loss_target_errors(change, msg):
    out, tg = center_batch()
    with pytest.raises(ValueError, match=msg):
        CenterNetPolylineLoss(make_ls(), None)(out, dict(tg, **change))


def test_loss_refuses_targets_of_more_images_than_the_maps():
    out, tg = center_batch()
    more = {k: torch.cat([v, v[:1]]) for k, v in tg.items()}
    with pytest.raises(ValueError, match=r"batch_index must lie in 0\.\.1"):
        CenterNetPolylineLoss(make_ls(), None)(out, more)


def test_no_beta_warning_reaches_the_user():
    code = """
import torch, warnings
warnings.simplefilter("error")
from kelvor_dravik.losses.refcost import build_dense_targets
from kelvor_dravik.losses.criterion import DravikCriterion
d = build_dense_targets(torch.rand(5, 3, 2), torch.ones(5, 3, dtype=torch.bool), torch.tensor([1, 1, 2, 2, 1]),
                        torch.tensor([0, 0, 1, 1, 1]), 2, 2, 16, 16)
print("ok", float(d["heatmap"].sum()) > 0)
"""
    import os
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    r = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    assert "ok True" in r.stdout and "beta" not in r.stderr and "Warning" not in r.stderr


@pytest.mark.parametrize("sizes", [(2, 2, -2, -3), (-1, 2, 4, 4), (2 ** 40, 2 ** 40, 4, 4), (1, 1, 2 ** 62, 4)])
def test_dense_targets_refuse_sizes_that_are_not_sizes(sizes):
    pts, valid = torch.rand(1, 3, 2), torch.ones(1, 3, dtype=torch.bool)
    with pytest.raises(ValueError, match="^build_dense_targets: batch_size, num_classes, hc and wc must be sizes"):
        build_dense_targets(pts, valid, torch.tensor([1]), torch.tensor([0]), *sizes)


# Targets whose shapes disagree used to index past the instance mask's
# nonzero result (a 1-D mask crashed the interpreter): each is refused
# before anything is indexed.  Run in a child, since a regression crashes.
TARGET_SHAPES = r"""
import sys
sys.path.insert(0, sys.argv[1]); sys.path.insert(0, sys.argv[1] + "/tests/losses")
import torch
from test_refcost import center_batch
from loss_helpers import make_ls
from kelvor_dravik.losses.refcost import CenterNetPolylineLoss
out, tg = center_batch()
change = eval(sys.argv[2])
try:
    CenterNetPolylineLoss(make_ls(), None)(out, dict(tg, **change))
except ValueError as e:
    print(e)
"""


@pytest.mark.parametrize("change, message", [
    ("dict(inst_mask=torch.tensor([True, True, False]))", "targets['inst_mask'] must be (2, 3), got (3,)"),
    ("dict(inst_mask=torch.ones(2, 3, 1, dtype=torch.bool))", "targets['inst_mask'] must be (2, 3), got (2, 3, 1)"),
    ("dict(inst_mask=torch.ones(2, 5, dtype=torch.bool))", "targets['inst_mask'] must be (2, 3), got (2, 5)"),
    ("dict(labels=torch.tensor([1, 2, 0]))", "targets['labels'] must be (B, G), got (3,)"),
    ("dict(points=torch.rand(2, 2, 4, 2))", "targets['points'] must be (2, 3, P' >= 1, 2), got (2, 2, 4, 2)"),
    ("dict(points=torch.rand(2, 3, 4))", "targets['points'] must be (2, 3, P' >= 1, 2), got (2, 3, 4)"),
    ("dict(points=torch.rand(2, 3, 0, 2), valid=torch.ones(2, 3, 0, dtype=torch.bool))",
     "targets['points'] must be (2, 3, P' >= 1, 2), got (2, 3, 0, 2)"),
    ("dict(valid=torch.ones(2, 3, dtype=torch.bool))", "targets['valid'] must be (2, 3, 4), got (2, 3)"),
    ("dict(valid=torch.ones(1, 3, 4, dtype=torch.bool))", "targets['valid'] must be (2, 3, 4), got (1, 3, 4)"),
])
def test_target_shapes_are_checked_before_indexing(run_child, change, message):
    assert run_child(TARGET_SHAPES, change).strip() == message

"""Both detectors train on their losses: a few dozen steps on a small fixed
batch make every loss term fall."""
import copy

import numpy as np
import pytest
import torch

from kelvor_dravik.config import DEFAULTS
from kelvor_dravik.losses.criterion import DravikCriterion
from kelvor_dravik.losses.refcost import CenterNetPolylineLoss
from kelvor_dravik.models import build_model

from loss_helpers import make_ls


def model_cfg(name, **over):
    cfg = copy.deepcopy(DEFAULTS["model"])
    cfg.update(name=name, backbone="kdnet_tiny", d_model=32, nhead=4, dim_feedforward=64, num_instances=6,
               decoder_layers=2, deformable_points=2, coarse_self_attn_layers=0, num_levels=2, dropout=0.0)
    # noise large enough that the denoising queries have something to learn
    cfg["denoising"] = dict(cfg["denoising"], max_instances=4, max_groups=2, point_noise=0.15)
    cfg.update(over)
    return {"model": cfg}


def synthetic_batch():
    """Two images, two lines each: class 1 has 4 vertices, class 2 has 3 (one padded slot)."""
    lines = [[[[0.2, 0.2], [0.4, 0.25], [0.6, 0.3], [0.8, 0.4]], [[0.3, 0.8], [0.3, 0.5], [0.35, 0.2], [0.35, 0.2]]],
             [[[0.6, 0.1], [0.7, 0.15], [0.8, 0.3], [0.8, 0.3]], [[0.1, 0.9], [0.3, 0.7], [0.5, 0.6], [0.9, 0.5]]]]
    return {"labels": torch.tensor([[1, 2], [2, 1]]), "inst_mask": torch.ones(2, 2, dtype=torch.bool),
            "points": torch.tensor(lines),
            "valid": torch.tensor([[[1, 1, 1, 1], [1, 1, 1, 0]], [[1, 1, 1, 0], [1, 1, 1, 1]]]).bool(),
            "n_points": torch.tensor([[4, 3], [3, 4]])}


def line_heatmap(tg, h, w):
    heat = torch.zeros(2, 2, h, w)
    ys, xs = torch.meshgrid(torch.arange(h) + 0.5, torch.arange(w) + 0.5, indexing="ij")
    for b in range(2):
        for i in range(2):
            c = int(tg["labels"][b, i]) - 1
            for p in tg["points"][b, i][tg["valid"][b, i]]:
                d2 = (xs - p[0] * w) ** 2 + (ys - p[1] * h) ** 2
                heat[b, c] = torch.maximum(heat[b, c], torch.exp(-d2 / 2.0))
    return heat


@pytest.fixture(autouse=True)
def one_thread():
    # a few dozen small steps: threads only add scheduling overhead
    n = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(n)


def falls(history, keys):
    first = {k: np.mean([h[k] for h in history[:5]]) for k in keys}
    last = {k: np.mean([h[k] for h in history[-5:]]) for k in keys}
    return {k: (first[k], last[k]) for k in keys if not last[k] < first[k]}


def test_query_detector_trains_on_the_criterion():
    torch.manual_seed(0)
    ls = make_ls((4, 3))
    model = build_model(model_cfg("dravik_detr"), ls).train()
    crit = DravikCriterion(ls, {"one_to_many_k": 2}, 2)
    x = torch.rand(2, 3, 64, 64)
    tg = synthetic_batch()
    tg["heatmap"] = line_heatmap(tg, 16, 16)
    opt = torch.optim.AdamW(model.parameters(), lr=2e-3)
    history = []
    for _ in range(40):
        torch.manual_seed(1234)  # the same denoising draw at every step: a fixed batch
        losses = crit(model(x, tg), tg)
        opt.zero_grad()
        losses["loss_total"].backward()
        opt.step()
        history.append({k: float(v) for k, v in losses.items()})
    keys = list(history[0])
    assert {"loss_hm_bce", "loss_dn_points", "loss_cls_l0"} <= set(keys)
    assert falls(history, keys) == {}


def test_centre_point_detector_trains_on_its_loss():
    torch.manual_seed(0)
    ls = make_ls((4, 3))
    cfg = dict(DEFAULTS["model"], name="dravik_centernet", backbone="kdnet_tiny", d_model=32, num_instances=4)
    model = build_model({"model": cfg}, ls).train()
    loss = CenterNetPolylineLoss(ls, None)
    x = torch.rand(2, 3, 32, 32)
    tg = synthetic_batch()
    opt = torch.optim.Adam(model.parameters(), lr=3e-3)
    history = []
    for _ in range(30):
        losses = loss(model(x), tg)
        opt.zero_grad()
        losses["loss_total"].backward()
        opt.step()
        history.append({k: float(v) for k, v in losses.items()})
    assert falls(history, list(history[0])) == {}

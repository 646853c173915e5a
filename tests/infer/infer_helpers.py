import types

import numpy as np
import pytest
import torch

from kelvor_dravik.labelspace import LabelSpace

LS = LabelSpace.from_dict({"name": "roads", "classes": [{"id": 1, "name": "road", "n_points": 4},
                                                        {"id": 2, "name": "seg", "n_points": 2}]})
CPU = torch.device("cpu")
EVAL = {"score_thresh": 0.3, "max_det": 20}


@pytest.fixture
def ls():
    return LS


class LineOracle:
    """A model that finds the red pixels of each chip (a thin red line drawn on
    a grey image) and predicts the straight segment through them as class 1
    (4 vertices); records every batch it is called with."""

    def __init__(self, n=4, p=4, keep=True):
        self.n, self.p, self.keep = n, p, keep
        self.calls = []

    def __call__(self, images):
        self.calls.append(images.clone() if self.keep else images.shape)
        B, _, H, W = images.shape
        logits = torch.full((B, self.n, 2), -10.0)
        pts = torch.zeros((B, self.n, self.p, 2))
        for b in range(B):
            ys, xs = torch.nonzero(images[b, 0] - images[b, 1] > 0.6, as_tuple=True)
            if len(xs) < 4:
                continue
            xy = torch.stack([xs.double() + 0.5, ys.double() + 0.5], 1)
            c = xy.mean(0)
            u = torch.linalg.svd(xy - c, full_matrices=False)[2][0]
            t = (xy - c) @ u
            a, z = c + t.min() * u, c + t.max() * u
            line = torch.stack([a + (z - a) * k / 3 for k in range(4)])
            logits[b, 0, 0] = 5.0
            pts[b, 0] = (line / torch.tensor([W, H], dtype=torch.float64)).float()
        return {"pred_logits": logits, "pred_points": pts}


def red_line_image(h, w, a, b, grey=90):
    import cv2
    img = np.full((h, w, 3), grey, dtype=np.uint8)
    cv2.line(img, tuple(map(int, a)), tuple(map(int, b)), (255, 0, 0), 3)
    return img


def tiny_model_cfg(**over):
    import copy

    from kelvor_dravik.config import DEFAULTS
    m = copy.deepcopy(DEFAULTS["model"])
    m.update(backbone="kdnet_tiny", d_model=32, nhead=4, dim_feedforward=64, num_instances=5, decoder_layers=1,
             deformable_points=2, coarse_self_attn_layers=0, aux_heatmap=False)
    m["denoising"] = dict(m["denoising"], enabled=False)
    m.update(over)
    return m


def write_checkpoint(path, cfg=None, with_ema=True, **extra):
    """A checkpoint of a freshly built tiny detector ("ema" holds the weights
    plus one, so the two sets are told apart)."""
    from kelvor_dravik.config import config_from_dict
    from kelvor_dravik.engine.checkpoint import save_checkpoint
    from kelvor_dravik.models import build_model
    torch.manual_seed(0)
    cfg = config_from_dict(cfg if cfg is not None else {"model": tiny_model_cfg()})
    model = build_model(cfg, LS)
    sd = model.state_dict()
    entries = {"config": cfg, "labelspace": LS, "model": sd}
    if with_ema:
        entries["ema"] = {k: (v + 1 if v.is_floating_point() else v) for k, v in sd.items()}
    entries.update(extra)
    return save_checkpoint(path, entries)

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

    def __init__(self, n=4, p=4):
        self.n, self.p = n, p
        self.calls = []

    def __call__(self, images):
        self.calls.append(images.clone())
        B, _, H, W = images.shape
        logits = torch.full((B, self.n, 2), -10.0)
        pts = torch.zeros((B, self.n, self.p, 2))
        for b in range(B):
            r, g = images[b, 0], images[b, 1]
            ys, xs = torch.nonzero((r > 0.8) & (g < 0.2), as_tuple=True)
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

"""A small annotated image set on disk for data-set, trainer and command-line tests:
straight and bent lines drawn on grey 64 x 64 images, four groups."""
import json
import os

import cv2
import numpy as np

from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage

CLASSES = [{"id": 1, "name": "wire", "n_points": 2}, {"id": 2, "name": "path", "n_points": 4}]
COLORS = {1: (250, 220, 40), 2: (40, 200, 250)}

TINY_MODEL = {"name": "dravik_detr", "backbone": "kdnet_tiny", "d_model": 32, "nhead": 2, "dim_feedforward": 64, "decoder_layers": 2,
              "num_levels": 2, "num_instances": 6, "deformable_points": 2, "coarse_self_attn_layers": 1,
              "denoising": {"enabled": True, "max_groups": 2, "max_instances": 4}}


def make_tiny_set(root, n_images=16, size=64, seed=0, crowd_on=()):
    """Writes images/NNN.png and dravik.json under ``root``; returns the document path."""
    rng = np.random.default_rng(seed)
    os.makedirs(os.path.join(root, "images"), exist_ok=True)
    doc = DravikDoc.new(CLASSES, source="tiny", labelspace="tiny")
    for i in range(n_images):
        img = np.full((size, size, 3), 100, np.uint8)
        name = f"images/{i:03d}.png"
        doc.add_image(DravikImage(i, name, size, size, group=f"g{i % 4}"))
        for k in range(int(rng.integers(1, 4))):
            cid = int(rng.integers(1, 3))
            n = 2 if cid == 1 else 3
            pts = rng.uniform(4, size - 4, size=(n, 2))
            if np.linalg.norm(pts[-1] - pts[0]) < 10:
                pts[-1] = size - pts[0]
            cv2.polylines(img, [np.round(pts).astype(np.int32).reshape(-1, 1, 2)], False, COLORS[cid], 2)
            doc.add_annotation(DravikAnnotation(doc.next_annotation_id(), i, cid, pts, iscrowd=(i, k) in crowd_on))
        cv2.imwrite(os.path.join(root, name), cv2.cvtColor(img, cv2.COLOR_RGB2BGR))
    path = os.path.join(root, "dravik.json")
    doc.save(path)
    return path


def write_config(path, doc, out_dir, **train):
    cfg = {
        "model": dict(TINY_MODEL),
        "data": {"whole": {"size": [64, 64]}},
        "train": dict({"doc": doc, "out_dir": out_dir, "epochs": 2, "batch_size": 4, "workers": 0,
                       "log_every": 1, "progress": False, "threads": 1}, **train),
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(cfg, f)
    return path

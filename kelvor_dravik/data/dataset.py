"""Training and validation samples from an annotation document, and their batches.

``LineDataset`` reads one image of a ``DravikDoc`` per item, letterboxes it to
the run's whole-image size (``Letterbox`` of ``kelvor_dravik.data.transforms``),
optionally flips or transposes it (training only), and turns its lines into the
training-target arrays of ``build_target``.  Target building runs in the
DataLoader workers.  ``collate_batch`` stacks the images and pads the
instances of a batch to one count, adding ``inst_mask`` (true at real
instances), which gives the ``TargetBatch`` the detectors and losses read.
"""
import os

import cv2
import numpy as np
import torch

from kelvor_dravik.config import DEFAULTS
from kelvor_dravik.data.dravik_json import DravikDoc
from kelvor_dravik.data.targets import TARGET_KEYS, build_target
from kelvor_dravik.data.transforms import Letterbox, LineInst, Sample

__all__ = ["LineDataset", "collate_batch", "read_rgb", "PAD_VALUES"]

# What a padded instance slot holds, per target key.
PAD_VALUES = {"labels": 0, "points": 0.0, "valid": False, "n_points": 0, "lengths": 0.0, "cut_ends": False}


def read_rgb(path):
    """The image at ``path`` as an 8-bit RGB array (rows x columns x 3)."""
    img = cv2.imread(os.fspath(path), cv2.IMREAD_COLOR)
    if img is None:
        raise FileNotFoundError(f"cannot read image {os.fspath(path)}")
    return cv2.cvtColor(img, cv2.COLOR_BGR2RGB)


def _dihedral(image, lines, code):
    """Apply one of the 8 symmetries of the square frame (bit 0: transpose,
    bit 1: flip left-right, bit 2: flip top-bottom) to the image and its lines."""
    h, w = image.shape[:2]
    out = []
    for ln in lines:
        p = np.array(ln.points, dtype=np.float64, copy=True)
        out.append(p)
    if code & 1:
        image = image.transpose(1, 0, 2)
        h, w = w, h
        out = [p[:, ::-1].copy() for p in out]
    if code & 2:
        image = image[:, ::-1]
        for p in out:
            p[:, 0] = w - p[:, 0]
    if code & 4:
        image = image[::-1]
        for p in out:
            p[:, 1] = h - p[:, 1]
    lines = [LineInst(points=p, category_id=ln.category_id, iscrowd=ln.iscrowd, cut_ends=tuple(ln.cut_ends))
             for ln, p in zip(lines, out)]
    return np.ascontiguousarray(image), lines


class LineDataset(torch.utils.data.Dataset):
    """Samples of one annotation document.

    ``doc`` is a ``DravikDoc`` or the path of a native file; ``image_root``
    the folder its file names are relative to (the document's folder when
    none).  ``size_hw`` is the letterbox size (height, width), ``pad_value``
    its border fill.  ``augment`` draws one of the square's symmetries per
    item (square frames only).  ``with_heatmap``/``heatmap_sigma`` go to
    ``build_target``.  Each item is a mapping: "image" (3 x H x W float32 in
    [0, 1]), "target" (the ``build_target`` arrays), "image_id", "size_wh"
    (the source image's size) and "M_src" (letterboxed frame -> source pixels).
    """

    def __init__(self, doc, labelspace, size_hw, image_root=None, pad_value=DEFAULTS["data"]["whole"]["pad_value"],
                 augment=False, with_heatmap=True, heatmap_sigma=DEFAULTS["model"]["heatmap_sigma"], heatmap_stride=4,
                 seed=0):
        if not isinstance(doc, DravikDoc):
            path = os.fspath(doc)
            if image_root is None:
                image_root = os.path.dirname(os.path.abspath(path))
            doc = DravikDoc.load(path)
        if image_root is None:
            raise ValueError("image_root is required when the document is given in memory")
        self.doc = doc
        self.labelspace = labelspace
        self.image_root = os.fspath(image_root)
        self.size_hw = (int(size_hw[0]), int(size_hw[1]))
        self.pad_value = int(pad_value)
        self.augment = bool(augment) and self.size_hw[0] == self.size_hw[1]
        self.with_heatmap = bool(with_heatmap)
        self.heatmap_sigma = float(heatmap_sigma)
        self.heatmap_stride = int(heatmap_stride)
        self.seed = int(seed)
        self.epoch = 0
        self.images = list(doc.images)
        by_image = doc.anns_by_image()
        self.anns = [list(by_image.get(im.id, [])) for im in self.images]
        self.letterbox = Letterbox(self.size_hw, self.pad_value)

    def __len__(self):
        return len(self.images)

    def set_epoch(self, epoch):
        """Augmentation draws depend on (seed, epoch, index): reproducible in
        every worker and on every rank."""
        self.epoch = int(epoch)

    def lines_of(self, index):
        return [LineInst(points=np.asarray(a.points, dtype=np.float64), category_id=int(a.category_id),
                         iscrowd=bool(a.iscrowd), cut_ends=tuple(bool(c) for c in a.cut_ends))
                for a in self.anns[index]]

    def __getitem__(self, index):
        im = self.images[index]
        image = read_rgb(os.path.join(self.image_root, im.file_name))
        sample = self.letterbox(Sample(image=image, lines=self.lines_of(index)), None)
        img, lines = sample.image, list(sample.lines)
        if self.augment:
            rng = np.random.default_rng([self.seed, self.epoch, index])
            img, lines = _dihedral(img, lines, int(rng.integers(0, 8)))
        h, w = img.shape[:2]
        target = build_target(lines, self.labelspace, (w, h), heatmap_stride=self.heatmap_stride,
                              heatmap_sigma=self.heatmap_sigma, with_heatmap=self.with_heatmap)
        tensor = torch.from_numpy(np.ascontiguousarray(img)).permute(2, 0, 1).float().div_(255.0)
        return {"image": tensor, "target": target, "image_id": int(im.id),
                "size_wh": (int(image.shape[1]), int(image.shape[0])),
                "M_src": np.asarray(sample.M_src, dtype=np.float64)}


def collate_batch(items):
    """Stack a list of ``LineDataset`` items into (images, targets, meta).

    images: B x 3 x H x W float32.  targets: the target keys padded along the
    instance axis to the batch's largest count G (padded slots hold
    ``PAD_VALUES``), "inst_mask" (B x G, true at real instances) and
    "heatmap" (B x K x h x w) when the items carry one.  meta: a list of
    per-item mappings ("image_id", "size_wh", "M_src")."""
    if not items:
        raise ValueError("collate_batch: empty batch")
    images = torch.stack([it["image"] for it in items])
    tgts = [it["target"] for it in items]
    counts = [len(t["labels"]) for t in tgts]
    g = max(counts)
    b = len(items)
    out = {}
    for key in TARGET_KEYS:
        first = tgts[0][key]
        shape = (b, g) + tuple(first.shape[1:])
        arr = np.full(shape, PAD_VALUES[key], dtype=first.dtype)
        for i, t in enumerate(tgts):
            if counts[i]:
                arr[i, :counts[i]] = t[key]
        out[key] = torch.from_numpy(arr)
    mask = np.zeros((b, g), dtype=bool)
    for i, n in enumerate(counts):
        mask[i, :n] = True
    out["inst_mask"] = torch.from_numpy(mask)
    if "heatmap" in tgts[0]:
        out["heatmap"] = torch.from_numpy(np.stack([t["heatmap"] for t in tgts]))
    meta = [{"image_id": it["image_id"], "size_wh": it["size_wh"], "M_src": it["M_src"]} for it in items]
    return images, out, meta

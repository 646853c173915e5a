"""Detector output to predicted lines.

``postprocess`` turns a detector output mapping ("pred_logits" B x N x K,
"pred_points" B x N x P x 2 in fractions of the frame) into one list of
prediction dictionaries per image:

1. score: the sigmoid of each query's logits; a query predicts the class of
   its highest score (category id = class index + 1);
2. queries scoring below ``score_thresh`` are dropped, the rest ranked by
   descending score (stable);
3. each line keeps the first ``n_points`` vertex slots of its class, scaled to
   frame pixels (``frame_wh``);
4. Chamfer NMS: a line whose symmetric Chamfer distance to a better-scoring
   kept line of the same class is below ``nms_chamfer_px`` is dropped;
5. at most ``max_det`` lines are kept;
6. with ``straighten_2pt``, lines of two-vertex classes become the straight
   segment fitted through their vertices (``straighten``);
7. with ``to_image_px`` (one 3 x 3 matrix per image) the vertices are mapped
   from frame pixels to image pixels.

Each prediction is {"points": n x 2 float64, "category_id": int, "score": float}.
"""
import numpy as np
import torch

from kelvor_dravik.config import DEFAULTS, FALLBACKS
from kelvor_dravik.geometry import resample_dense

__all__ = ["postprocess", "chamfer_nms", "straighten", "NMS_SAMPLES"]

# vertices each line is resampled to for the Chamfer distance of the NMS
NMS_SAMPLES = 24


def straighten(points):
    """The straight segment through ``points``: the total-least-squares line,
    from the projection of the first vertex to that of the last."""
    pts = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    if len(pts) < 2:
        return pts.copy()
    c = pts.mean(axis=0)
    d = pts - c
    if len(pts) == 2 or not np.any(d):
        return pts[[0, -1]].copy()
    _, _, vt = np.linalg.svd(d, full_matrices=False)
    u = vt[0]
    ends = d[[0, -1]] @ u
    return c + ends[:, None] * u[None, :]


def _dense(lines, n):
    return np.stack([resample_dense(np.ascontiguousarray(p, dtype=np.float64), n) for p in lines]) if lines else np.zeros((0, n, 2))


def chamfer_nms(lines, categories, thresh, n_samples=NMS_SAMPLES):
    """Indices of the lines kept by greedy Chamfer NMS; ``lines`` are ranked
    best first.  Two lines of one category are duplicates when the mean of
    their two directed Chamfer distances is below ``thresh`` pixels."""
    m = len(lines)
    if m == 0 or not thresh > 0:
        return list(range(m))
    cats = np.asarray(categories)
    dense = None  # resampled when two lines of one category first meet
    kept = []
    for i in range(m):
        same = [k for k in kept if cats[k] == cats[i]]
        if same:
            if dense is None:
                dense = _dense(lines, n_samples)
            a = dense[i]                              # S x 2
            b = dense[same]                           # k x S x 2
            d = np.sqrt(((a[None, :, None, :] - b[:, None, :, :]) ** 2).sum(-1))  # k x S x S
            cham = 0.5 * (d.min(axis=2).mean(axis=1) + d.min(axis=1).mean(axis=1))
            if np.any(cham < thresh):
                continue
        kept.append(i)
    return kept


def postprocess(outputs, labelspace, frame_wh, to_image_px=None, score_thresh=DEFAULTS["eval"]["score_thresh"],
                max_det=DEFAULTS["eval"]["max_det"], nms_chamfer_px=FALLBACKS["nms_chamfer_px"],
                straighten_2pt=FALLBACKS["straighten_2pt"]):
    """One list of prediction dictionaries per image of the batch (see the
    module notes)."""
    logits = outputs["pred_logits"]
    points = outputs["pred_points"]
    if logits.dim() != 3 or points.dim() != 4 or points.shape[-1] != 2:
        raise ValueError(f"postprocess: pred_logits must be B x N x K and pred_points B x N x P x 2, "
                         f"got {tuple(logits.shape)} and {tuple(points.shape)}")
    B, N, K = logits.shape
    if points.shape[0] != B or points.shape[1] != N:
        raise ValueError(f"postprocess: pred_points {tuple(points.shape)} does not match pred_logits {tuple(logits.shape)}")
    if K != labelspace.num_classes:
        raise ValueError(f"postprocess: pred_logits has {K} classes, the label space {labelspace.num_classes}")
    if to_image_px is not None and len(to_image_px) != B:
        raise ValueError(f"postprocess: to_image_px holds {len(to_image_px)} matrices for a batch of {B}")
    W, H = float(frame_wh[0]), float(frame_wh[1])
    score_thresh, max_det = float(score_thresh), int(max_det)
    nms_chamfer_px = float(nms_chamfer_px)

    # Small per-query arithmetic: on the host in NumPy (float32), which for
    # a CPU tensor reads its memory without a copy.
    with torch.no_grad():
        lg = logits.detach().float().cpu().numpy()
        pts_all = points.detach().float().cpu().numpy()
    cls = lg.argmax(axis=-1)
    best = np.take_along_axis(lg, cls[..., None], axis=-1)[..., 0]
    with np.errstate(over="ignore"):
        scores = (1.0 / (1.0 + np.exp(-best.astype(np.float64)))).astype(np.float32)
    keep = scores >= score_thresh
    if not keep.any():
        return [[] for _ in range(B)]
    n_pts = np.asarray(labelspace.n_points_table, dtype=np.int64)
    scale = np.array([W, H], dtype=np.float64)

    results = [[] for _ in range(B)]
    if max_det <= 0:
        return results
    # The kept queries of all images at once, each image's ranked by
    # descending score (ties in query order: the sort is stable).
    img, qry = np.nonzero(keep)
    order = np.lexsort((-scores[img, qry], img))
    img, qry = img[order], qry[order]
    starts = np.flatnonzero(np.r_[True, img[1:] != img[:-1]])
    for lo, hi in zip(starts.tolist(), np.r_[starts[1:], len(img)].tolist()):
        b = int(img[lo])
        idx = qry[lo:hi]
        lines = [pts_all[b, q, :n_pts[cls[b, q]]].astype(np.float64) * scale for q in idx]
        cats = [int(cls[b, q]) + 1 for q in idx]
        kept = chamfer_nms(lines, cats, nms_chamfer_px)[:max_det]
        M = None if to_image_px is None else np.asarray(to_image_px[b], dtype=np.float64)
        preds = []
        for k in kept:
            p = lines[k]
            if straighten_2pt and n_pts[cats[k] - 1] == 2:
                p = straighten(p)
            if M is not None:
                p = p @ M[:2, :2].T + M[:2, 2]
            preds.append({"points": np.ascontiguousarray(p), "category_id": cats[k],
                          "score": float(scores[b, idx[k]])})
        results[b] = preds
    return results

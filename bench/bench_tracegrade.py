"""Chamfer AP and pixel metrics: our extension modules beside plain NumPy /
Python + cv2 versions of the same definitions.

    /usr/bin/python3 bench/bench_tracegrade.py [--images 500] [--ref-images 100] [--pixel-images 8] [--repeat 3]

Ends with one table: best and median time of each side and the speed-up;
checks that the metric tables agree to 1e-9.
"""
import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from kelvor_dravik.evaluation import rasterscore, tracegrade  # noqa: E402
from kelvor_dravik.geometry import endpoint_error, frechet_dir_invariant, resample_dense  # noqa: E402
from kelvor_dravik.labelspace import ClassSpec, LabelSpace  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kdbench import Row, compare, measure, print_table  # noqa: E402

# --------------------------------------------------------------- references
# Plain NumPy versions of the evaluation definitions: the Chamfer matrix is
# built one prediction row at a time, each row one broadcast over all
# ground-truth lines.


def ref_dense_stack(lines, n_samples):
    if len(lines) == 0:
        return np.zeros((0, n_samples, 2), dtype=np.float64)
    return np.stack([resample_dense(line, n_samples) for line in lines]).astype(np.float64)


def ref_chamfer_matrix(a, b):
    P, G = len(a), len(b)
    out = np.zeros((P, G), dtype=np.float64)
    if P == 0 or G == 0:
        return out
    for i in range(P):
        diff = a[i][None, :, None, :] - b[:, None, :, :]  # (G, S, S', 2)
        d = np.sqrt(diff[..., 0] * diff[..., 0] + diff[..., 1] * diff[..., 1])
        out[i] = 0.5 * (d.min(axis=2).mean(axis=1) + d.min(axis=1).mean(axis=1))
    return out


RECALL_GRID = np.linspace(0.0, 1.0, 101)


def ref_pr_curve(scores, tps, n_gt):
    scores = np.asarray(scores, dtype=np.float64).ravel()
    tps = np.asarray(tps, dtype=bool).ravel()
    if scores.size == 0:
        return np.zeros(0), np.zeros(0)
    order = np.argsort(-scores, kind="stable")
    tp = tps[order].astype(np.float64)
    cum_tp = np.cumsum(tp)
    cum_fp = np.cumsum(1.0 - tp)
    precision = cum_tp / np.maximum(cum_tp + cum_fp, 1e-12)
    recall = cum_tp / n_gt if n_gt > 0 else np.zeros_like(cum_tp)
    return precision, recall


def ref_interpolated_ap(precision, recall):
    if precision.size == 0:
        return 0.0
    p = np.maximum.accumulate(precision[::-1])[::-1]
    idx = np.searchsorted(recall, RECALL_GRID, side="left")
    sampled = np.where(idx < len(p), p[np.minimum(idx, len(p) - 1)], 0.0)
    return float(sampled.mean())


def ref_nanmean(v):
    return float(np.mean(v)) if len(v) else float("nan")


def ref_nanmedian(v):
    return float(np.median(v)) if len(v) else float("nan")


def ref_prf(tp, fp, n_gt):
    p = tp / (tp + fp) if tp + fp > 0 else float("nan")
    r = tp / n_gt if n_gt > 0 else float("nan")
    if math.isnan(p) or math.isnan(r):
        f = float("nan")
    else:
        f = 2 * p * r / (p + r) if p + r > 0 else 0.0
    return p, r, f


class RefEvaluator:
    def __init__(self, labelspace, thresholds=(5.0, 10.0, 20.0), n_samples=100, score_thresh=0.3):
        self.labelspace = labelspace
        self.thresholds = tuple(sorted(dict.fromkeys(float(t) for t in thresholds)))
        self.n_samples = n_samples
        self.score_thresh = score_thresh
        self.class_ids = [s.id for s in labelspace.classes]
        self.t_mid = self.thresholds[len(self.thresholds) // 2]
        self.n_images = 0
        self.n_gt = {c: 0 for c in self.class_ids}
        self.n_pred = {c: 0 for c in self.class_ids}
        keys = [(c, t) for c in self.class_ids for t in self.thresholds]
        self._scores = {k: [] for k in keys}
        self._tps = {k: [] for k in keys}
        self._tp_dist = {k: [] for k in keys}
        self._endpoint = {c: [] for c in self.class_ids}
        self._frechet = {c: [] for c in self.class_ids}

    def add_image(self, preds, gts, px_to_unit=1.0):
        preds = [tracegrade.as_pred(p) for p in preds]
        gts = [tracegrade.as_gt(g) for g in gts]
        self.n_images += 1
        for c in self.class_ids:
            pc = [p for p in preds if p.category_id == c]
            gc = [g for g in gts if g.category_id == c and not g.iscrowd and len(g.points) > 0]
            cc = [g for g in gts if g.category_id == c and g.iscrowd and len(g.points) > 0]
            self.n_pred[c] += len(pc)
            self.n_gt[c] += len(gc)
            if pc:
                self._match(c, pc, gc, cc, px_to_unit)

    def _match(self, c, pc, gc, cc, s):
        scores = np.array([p.score for p in pc], dtype=np.float64)
        order = np.argsort(-scores, kind="stable")
        has = np.array([len(p.points) > 0 for p in pc])
        pd = ref_dense_stack([p.points for p in pc if len(p.points)], self.n_samples)
        gd = ref_dense_stack([g.points for g in gc], self.n_samples)
        cd = ref_dense_stack([g.points for g in cc], self.n_samples)
        D = np.full((len(pc), len(gc)), np.inf)
        Dc = np.full((len(pc), len(cc)), np.inf)
        if has.any():
            D[has] = ref_chamfer_matrix(pd, gd) * s
            Dc[has] = ref_chamfer_matrix(pd, cd) * s
        for t in self.thresholds:
            matched = np.zeros(len(gc), dtype=bool)
            for i in order:
                cand = np.where(~matched & (D[i] <= t))[0]
                if cand.size:
                    j = cand[np.argmin(D[i, cand])]
                    matched[j] = True
                    self._scores[(c, t)].append(float(scores[i]))
                    self._tps[(c, t)].append(True)
                    self._tp_dist[(c, t)].append(float(D[i, j]))
                    if t == self.t_mid:
                        self._endpoint[c].append(endpoint_error(pc[i].points, gc[j].points) * s)
                        self._frechet[c].append(
                            frechet_dir_invariant(pc[i].points, gc[j].points, n_samples=self.n_samples) * s)
                elif len(cc) and (Dc[i] <= t).any():
                    continue
                else:
                    self._scores[(c, t)].append(float(scores[i]))
                    self._tps[(c, t)].append(False)

    def summarize(self):
        ft = tracegrade.format_threshold
        out, ap, ar = {}, {}, {}
        prf = {t: [0, 0, 0] for t in self.thresholds}
        for c in self.class_ids:
            g = self.n_gt[c]
            for t in self.thresholds:
                sc = np.asarray(self._scores[(c, t)], dtype=np.float64)
                tp = np.asarray(self._tps[(c, t)], dtype=bool)
                if g == 0:
                    ap[(c, t)] = ar[(c, t)] = float("nan")
                else:
                    p, r = ref_pr_curve(sc, tp, g)
                    ap[(c, t)] = ref_interpolated_ap(p, r)
                    ar[(c, t)] = float(r[-1]) if r.size else 0.0
                keep = sc >= self.score_thresh
                prf[t][0] += int((tp & keep).sum())
                prf[t][1] += int((~tp & keep).sum())
                prf[t][2] += g
        valid = [c for c in self.class_ids if self.n_gt[c] > 0]
        name = lambda c: str(self.labelspace.spec(c).name)  # noqa: E731
        out["mAP"] = ref_nanmean([ap[(c, t)] for c in valid for t in self.thresholds])
        for t in self.thresholds:
            out["mAP@" + ft(t)] = ref_nanmean([ap[(c, t)] for c in valid])
        for c in self.class_ids:
            out["AP/" + name(c)] = ref_nanmean([ap[(c, t)] for t in self.thresholds]) if c in valid else float("nan")
            for t in self.thresholds:
                out["AP/" + name(c) + "@" + ft(t)] = ap[(c, t)]
        for t in self.thresholds:
            out["AR@" + ft(t)] = ref_nanmean([ar[(c, t)] for c in valid])
        for t in self.thresholds:
            p, r, f = ref_prf(*prf[t])
            out["precision@" + ft(t)], out["recall@" + ft(t)], out["f1@" + ft(t)] = p, r, f
        out["chamfer_tp_mean"] = ref_nanmean([d for c in self.class_ids for d in self._tp_dist[(c, self.t_mid)]])
        ep = [v for c in self.class_ids for v in self._endpoint[c]]
        fr = [v for c in self.class_ids for v in self._frechet[c]]
        out["endpoint_err"], out["endpoint_err_median"] = ref_nanmean(ep), ref_nanmedian(ep)
        out["frechet_mean"], out["frechet_median"] = ref_nanmean(fr), ref_nanmedian(fr)
        for c in self.class_ids:
            out["counts/gt/" + name(c)] = float(self.n_gt[c])
            out["counts/pred/" + name(c)] = float(self.n_pred[c])
        out["counts/images"] = float(self.n_images)
        return out


def ref_rasterize(lines, size_wh, downsample=1):
    import cv2

    ds = max(int(downsample), 1)
    W, H = int(size_wh[0]), int(size_wh[1])
    w, h = max(-(-W // ds), 1), max(-(-H // ds), 1)
    mask = np.zeros((h, w), dtype=np.uint8)
    for line in lines:
        pts = np.asarray(line, dtype=np.float64).reshape(-1, 2)
        if pts.shape[0] == 0 or not np.isfinite(pts).all():
            continue
        q = np.clip(np.floor(pts / ds), -1e6, 1e6).astype(np.int32)
        if q.shape[0] == 1:
            q = np.concatenate([q, q], axis=0)
        cv2.polylines(mask, [q.reshape(-1, 1, 2)], isClosed=False, color=1, thickness=1)
    return mask


def ref_dilate(mask, radius):
    import cv2

    r = int(radius)
    if r <= 0:
        return mask
    k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * r + 1, 2 * r + 1))
    return cv2.dilate(mask, k)


def ref_pixel_prf(preds, gts, size_wh, tol_px=5.0, score_thresh=0.3, downsample=1, class_names=None):
    names = {int(k): v for k, v in dict(class_names or {}).items()}
    preds = [p for p in (tracegrade.as_pred(x) for x in preds) if p.score >= score_thresh]
    gts = [tracegrade.as_gt(x) for x in gts]
    r = round(tol_px / max(int(downsample), 1))
    counts = {0: [0, 0, 0, 0]}
    for k in names:
        counts[k] = [0, 0, 0, 0]
    buckets = [0]
    for x in preds + gts:
        counts.setdefault(x.category_id, [0, 0, 0, 0])
        if x.category_id not in buckets:
            buckets.append(x.category_id)
    for b in buckets:
        sel = lambda x: b == 0 or x.category_id == b  # noqa: E731
        pm = ref_rasterize([p.points for p in preds if sel(p)], size_wh, downsample)
        gm = ref_rasterize([g.points for g in gts if sel(g) and not g.iscrowd], size_wh, downsample)
        crowd = [g.points for g in gts if sel(g) and g.iscrowd]
        tol = np.maximum(gm, ref_rasterize(crowd, size_wh, downsample)) if crowd else gm
        c = counts[b]
        c[0] += int(np.count_nonzero(pm & ref_dilate(tol, r)))
        c[1] += int(np.count_nonzero(pm))
        c[2] += int(np.count_nonzero(gm & ref_dilate(pm, r)))
        c[3] += int(np.count_nonzero(gm))

    def ratio(n, d):
        return float(n) / float(d) if d > 0 else float("nan")

    def f1(p, r):
        if math.isnan(p) or math.isnan(r):
            return float("nan")
        return 0.0 if not p + r > 0 else (2.0 * p) * r / (p + r)

    out = {}
    for key in [0] + sorted(k for k in counts if k != 0):
        pre = "pixel/" if key == 0 else "pixel/" + str(names.get(key, key)) + "/"
        c = counts[key]
        p, rc = ratio(c[0], c[1]), ratio(c[2], c[3])
        out[pre + "precision"], out[pre + "recall"], out[pre + "f1"] = p, rc, f1(p, rc)
    return out


# --------------------------------------------------------------- data


def random_line(rng, n_min=2, n_max=30, size=1024.0):
    n = int(rng.integers(n_min, n_max + 1))
    start = rng.uniform(0, size, 2)
    steps = rng.normal(0, size / 25, (n - 1, 2))
    return np.vstack([start, start + np.cumsum(steps, axis=0)])


def make_image(rng, n_classes=3, n_pred=60, n_gt=50, size=1024.0):
    gts = []
    for k in range(n_gt):
        gts.append(tracegrade.GTLine(random_line(rng, size=size), int(rng.integers(1, n_classes + 1)),
                                     bool(rng.random() < 0.05)))
    preds = []
    for k in range(n_pred):
        if k < int(0.7 * n_pred) and gts:
            g = gts[int(rng.integers(len(gts)))]
            pts = g.points + rng.normal(0, rng.choice([1.0, 4.0, 12.0]), g.points.shape)
            if rng.random() < 0.5:
                pts = pts[::-1]
            cid = g.category_id if rng.random() < 0.9 else int(rng.integers(1, n_classes + 1))
        else:
            pts = random_line(rng, size=size)
            cid = int(rng.integers(1, n_classes + 1))
        preds.append(tracegrade.PredLine(pts, cid, float(rng.random())))
    return preds, gts


# How many times faster than the Python + cv2 version pixel_prf must be.
PIXEL_TARGET = 5.0


def tables_agree(a, b, tol=1e-9):
    if list(a) != list(b):
        return False
    for k in a:
        x, y = a[k], b[k]
        if math.isnan(x) and math.isnan(y):
            continue
        if not abs(x - y) <= tol * max(1.0, abs(y)):
            print(f"  mismatch {k}: {x!r} vs {y!r}")
            return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=500)
    ap.add_argument("--ref-images", type=int, default=100,
                    help="images scored by the NumPy reference too (0: all)")
    ap.add_argument("--pixel-images", type=int, default=8)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--repeat", type=int, default=3, help="timed runs of each side (best and median)")
    args = ap.parse_args()

    ls = LabelSpace((ClassSpec(1, "road", 2), ClassSpec(2, "river", 2), ClassSpec(3, "rail", 2)))
    rng = np.random.default_rng(args.seed)
    images = [make_image(rng) for _ in range(args.images)]

    def evaluate(imgs, out):
        def f():
            ev = tracegrade.TracegradeEvaluator(ls)
            for k, (p, g) in enumerate(imgs):
                ev.add_image(k, p, g)
            out[0] = ev.summarize()
        return f

    def evaluate_ref(imgs, out):
        def f():
            ref = RefEvaluator(ls)
            for p, g in imgs:
                ref.add_image(p, g)
            out[0] = ref.summarize()
        return f

    rows = []
    # Our evaluator alone over every image.
    rows.append(measure_row(f"tracegrade, {len(images)} images", evaluate(images, [None]), args.repeat))

    # Both sides over the images the reference has time for (the NumPy
    # reference needs about a third of a second per image).
    n_ref = min(args.ref_images, len(images)) if args.ref_images > 0 else len(images)
    ours, theirs = [None], [None]
    row = compare(f"tracegrade vs numpy, {n_ref} images", evaluate(images[:n_ref], ours),
                  evaluate_ref(images[:n_ref], theirs), warmup=0, repeat=args.repeat)
    ok = tables_agree(ours[0], theirs[0])
    row.note = f"tables agree: {ok} (mAP {ours[0]['mAP']:.4f})"
    rows.append(row)

    # The distance matrix alone, without the evaluator's skipping of pairs
    # beyond the largest threshold: the public chamfer_matrix against the
    # row-at-a-time broadcast.
    stacks = []
    class_ids = tracegrade.TracegradeEvaluator(ls).class_ids
    for p, g in images[:20]:
        for c in class_ids:
            stacks.append((tracegrade.dense_stack([x.points for x in p if x.category_id == c], 100),
                           tracegrade.dense_stack([x.points for x in g if x.category_id == c], 100)))
    ours_m, ref_m = [None], [None]

    def m_ours():
        ours_m[0] = [tracegrade.chamfer_matrix(a, b) for a, b in stacks]

    def m_ref():
        ref_m[0] = [ref_chamfer_matrix(a, b) for a, b in stacks]

    row = compare("chamfer_matrix alone", m_ours, m_ref, repeat=args.repeat)
    ok_m = all(np.allclose(x, y, rtol=1e-12, atol=1e-12) for x, y in zip(ours_m[0], ref_m[0]))
    row.note = f"{sum(m.size for m in ours_m[0])} pairs of 100-sample lines, agree: {ok_m}"
    rows.append(row)
    ok = ok and ok_m

    size = (2048, 2048)
    rng = np.random.default_rng(args.seed + 1)
    pix = [make_image(rng, size=2048.0) for _ in range(args.pixel_images)]
    names = {1: "road", 2: "river", 3: "rail"}
    ours_px, ref_px = [None], [None]

    def px_ours():
        ours_px[0] = [rasterscore.pixel_prf(p, g, size, class_names=names) for p, g in pix]

    def px_ref():
        ref_px[0] = [ref_pixel_prf(p, g, size, class_names=names) for p, g in pix]

    row = compare(f"pixel_prf, {args.pixel_images} images of 2048 x 2048", px_ours, px_ref, warmup=0,
                  repeat=args.repeat)
    ok_px = all(tables_agree(a, b) for a, b in zip(ours_px[0], ref_px[0]))
    row.note = (f"python+cv2 reference, tables agree: {ok_px}; "
                f"target >= {PIXEL_TARGET:.0f}x {'met' if row.ratio >= PIXEL_TARGET else 'NOT met'}")
    rows.append(row)
    print_table("chamfer AP (60 preds, 50 gt lines per image, 3 classes) and pixel metrics", rows)
    return 0 if ok and ok_px else 1


def measure_row(name, fn, repeat):
    return Row(name, measure(fn, warmup=0, repeat=repeat))


if __name__ == "__main__":
    sys.exit(main())

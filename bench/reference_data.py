"""Plain Python + NumPy + cv2 versions of the training targets and the
group-stratified split, written straight from their descriptions.  The
benchmarks time them beside the C++ modules and the tests compare results
with them (same split for the same seed, same target arrays)."""
import json
import math
import os
import re
import warnings
from pathlib import Path

import cv2
import numpy as np

from kelvor_dravik.geometry import arc_length, canonicalize, dedupe, resample_by_arclength

TARGET_KEYS = ("labels", "points", "valid", "n_points", "lengths", "cut_ends")


# ---------------------------------------------------------------- targets

def prepare_line(ln, spec, p_max, resample_all_to_pmax=False):
    pts = dedupe(ln.points)
    if len(pts) < 2:
        return None
    if arc_length(pts) < spec.min_length_px:
        return None
    n = p_max if resample_all_to_pmax else spec.n_points
    rs = resample_by_arclength(pts, n)
    if spec.direction == "canonical":
        rs = canonicalize(rs)
    if n < p_max:
        rs = np.concatenate([rs, np.repeat(rs[-1:], p_max - n, axis=0)], axis=0)
    return rs, n


def rasterize_lines(lines_px, out_w, out_h, stride=1, thickness=1):
    mask = np.zeros((out_h, out_w), dtype=np.uint8)
    for pts in lines_px:
        if len(pts) < 2:
            continue
        p = np.round(np.asarray(pts, dtype=np.float64) / float(stride)).astype(np.int32)
        cv2.polylines(mask, [p], False, 1, thickness)
    return mask


def rasterize_heatmap(lines, num_classes, W, H, stride=4, sigma=2.0):
    ow = int(max(W // stride, 1))
    oh = int(max(H // stride, 1))
    hm = np.zeros((num_classes, oh, ow), dtype=np.float32)
    by_cls = {}
    for cid, pts in lines:
        by_cls.setdefault(cid, []).append(pts)
    for cid, pl in by_cls.items():
        mask = rasterize_lines(pl, ow, oh, stride=stride)
        if not mask.any():
            continue
        d = cv2.distanceTransform((1 - mask).astype(np.uint8), cv2.DIST_L2, 3)
        hm[cid - 1] = np.exp(-(d.astype(np.float32) ** 2) / (2.0 * sigma * sigma))
    return hm


def build_target(lines, labelspace, frame_wh, resample_all_to_pmax=False, heatmap_stride=4,
                 heatmap_sigma=2.0, with_heatmap=True):
    W, H = int(frame_wh[0]), int(frame_wh[1])
    P = labelspace.p_max
    labels, points, valid, n_points, lengths, cuts, strokes = [], [], [], [], [], [], []
    diag = math.sqrt(W * W + H * H)
    for ln in lines:
        if ln.iscrowd:
            continue
        spec = labelspace.spec(ln.category_id)
        prep = prepare_line(ln, spec, P, resample_all_to_pmax)
        if prep is None:
            continue
        px, n = prep
        norm = np.clip(px / np.array([W, H], dtype=np.float64), 0.0, 1.0).astype(np.float32)
        v = np.zeros(P, dtype=bool)
        v[:n] = True
        labels.append(spec.id)
        points.append(norm)
        valid.append(v)
        n_points.append(n)
        lengths.append(arc_length(px) / diag)
        cuts.append(ln.cut_ends)
        strokes.append((spec.id, dedupe(ln.points)))
    out = {
        "labels": np.asarray(labels, dtype=np.int64),
        "points": np.stack(points).astype(np.float32) if points else np.zeros((0, P, 2), np.float32),
        "valid": np.stack(valid) if valid else np.zeros((0, P), bool),
        "n_points": np.asarray(n_points, dtype=np.int64),
        "lengths": np.asarray(lengths, dtype=np.float32),
        "cut_ends": np.asarray(cuts, dtype=bool).reshape(-1, 2),
    }
    if with_heatmap:
        out["heatmap"] = rasterize_heatmap(strokes, labelspace.num_classes, W, H, heatmap_stride, heatmap_sigma)
    return out


# ---------------------------------------------------------------- splits

STRATEGIES = ("group", "spatial", "random")
_ROBOFLOW_RE = re.compile(r"^(.*?)\.rf\.")
_DATE_RE = re.compile(r"\d{4}-\d{2}-\d{2}")


def _heuristic_key(file_name, regex=None):
    parts = [p for p in re.split(r"[\\/]", file_name) if p]
    base = parts[-1] if parts else ""
    if regex:
        m = re.search(regex, file_name.replace("\\", "/"))
        if m:
            key = m.group(1) if m.re.groups else m.group(0)
            if key is not None:
                return key
    m = _ROBOFLOW_RE.match(base)
    if m and m.group(1):
        return m.group(1)
    m = _DATE_RE.search(file_name)
    if m:
        return m.group(0)
    dot = base.rfind(".")
    if 0 < dot < len(base) - 1:
        return base[:dot]
    return base


def group_key_for_image(img, strategy="group", block=4096, regex=None):
    if strategy not in STRATEGIES:
        raise ValueError(f"strategy must be one of {STRATEGIES}, got {strategy!r}")
    if strategy == "random":
        return str(img.id)
    if strategy == "spatial" and img.parent:
        x0 = int(img.parent.get("x0", 0))
        y0 = int(img.parent.get("y0", 0))
        b = max(int(block), 1)
        return f"{img.parent.get('image', '')}/blk_{x0 // b}_{y0 // b}"
    if img.group:
        return str(img.group)
    return _heuristic_key(img.file_name, regex)


def _stats():
    return {"images": 0, "annotations": 0, "per_class": {}}


def _add(dst, src):
    dst["images"] += src["images"]
    dst["annotations"] += src["annotations"]
    for c, k in src["per_class"].items():
        dst["per_class"][c] = dst["per_class"].get(c, 0) + k


def _deficit(split, cur, total, target):
    d = 0.0
    for c, tot in total["per_class"].items():
        if tot > 0:
            d += target[split] - cur[split]["per_class"].get(c, 0) / tot
    if total["images"] > 0:
        d += target[split] - cur[split]["images"] / total["images"]
    return d


def _by_name(doc, per_class):
    """Counts by category name, in category order; the ids sharing a name are summed,
    each id once."""
    out, seen = {}, {}
    for c in doc.categories:
        cid = int(c["id"])
        name = doc.category_name(cid)
        ids_of = seen.setdefault(name, set())
        if cid in ids_of:
            continue
        ids_of.add(cid)
        out[name] = out.get(name, 0) + per_class.get(cid, 0)
    return out


def _cid(doc, name):
    for c in doc.categories:
        if str(c["name"]) == name:
            return int(c["id"])
    return -1


def split_doc(doc, strategy="group", val_frac=0.2, test_frac=0.0, block=4096, seed=0, regex=None,
              val_groups=None):
    if not (0.0 <= val_frac < 1.0 and 0.0 <= test_frac < 1.0 and val_frac + test_frac < 1.0):
        raise ValueError(f"invalid fractions val={val_frac} test={test_frac}")
    splits = ["train", "val"] + (["test"] if test_frac > 0 else [])
    target = {"train": 1.0 - val_frac - test_frac, "val": float(val_frac), "test": float(test_frac)}
    rng = np.random.default_rng(int(seed))
    forced = set(val_groups or [])
    by_img = doc.anns_by_image()
    groups = {}
    for img in doc.images:
        groups.setdefault(group_key_for_image(img, strategy, block=block, regex=regex), []).append(img)
    gstats = {}
    for k, imgs in groups.items():
        s = _stats()
        for img in imgs:
            s["images"] += 1
            for a in by_img.get(img.id, []):
                s["annotations"] += 1
                s["per_class"][a.category_id] = s["per_class"].get(a.category_id, 0) + 1
        gstats[k] = s
    total = _stats()
    for img in doc.images:
        total["images"] += 1
        for a in by_img.get(img.id, []):
            total["annotations"] += 1
            total["per_class"][a.category_id] = total["per_class"].get(a.category_id, 0) + 1
    cur = {s: _stats() for s in splits}
    order = list(groups)
    rng.shuffle(order)
    order.sort(key=lambda k: (-gstats[k]["annotations"], -gstats[k]["images"]))
    assign = {}
    for k in order:
        if k in forced:
            choice = "val"
        else:
            scores = np.array([_deficit(s, cur, total, target) for s in splits], dtype=np.float64)
            best = np.flatnonzero(np.isclose(scores, scores.max(), rtol=0.0, atol=1e-12))
            choice = splits[int(rng.choice(best))]
        assign[k] = choice
        _add(cur[choice], gstats[k])
    ids = {s: [] for s in splits}
    for k, imgs in groups.items():
        ids[assign[k]].extend(img.id for img in imgs)
    docs = {}
    for s in splits:
        d = doc.subset(ids[s])
        info = dict(d.info)
        info["split"] = s
        d.info = info
        docs[s] = d
    counts = {}
    for s in splits:
        counts[s] = {"images": cur[s]["images"], "annotations": cur[s]["annotations"],
                     "groups": sum(1 for v in assign.values() if v == s),
                     "per_class": _by_name(doc, cur[s]["per_class"])}
    total_by_name = _by_name(doc, total["per_class"])
    warns = []
    for s in splits:
        if counts[s]["groups"] < 3:
            warns.append(f"split {s!r} has only {counts[s]['groups']} group(s)")
    for name, n in counts["val"]["per_class"].items():
        if n == 0 and total_by_name.get(name, 0) > 0:
            warns.append(f"class {name!r} has 0 instances in val")
    for w in warns:
        warnings.warn("split_doc: " + w, UserWarning, stacklevel=2)
    manifest = {
        "strategy": strategy, "seed": int(seed), "val_frac": float(val_frac), "test_frac": float(test_frac),
        "block": int(block), "regex": regex, "n_groups": len(groups),
        "groups": {k: assign[k] for k in sorted(assign)},
        "counts": counts, "warnings": warns,
    }
    return docs["train"], docs["val"], docs.get("test"), manifest


def write_split(out_dir, train_doc, val_doc, test_doc, manifest):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    text = json.dumps(manifest, indent=2)
    paths = {}
    for name, d in (("train", train_doc), ("val", val_doc), ("test", test_doc)):
        if d is None:
            continue
        p = out / f"{name}.dravik.json"
        d.save(p)
        paths[name] = p
    if test_doc is None and os.path.lexists(out / "test.dravik.json"):
        os.unlink(out / "test.dravik.json")
    mp = out / "split.json"
    mp.write_text(text, encoding="utf-8")
    paths["manifest"] = mp
    return paths


# ---------------------------------------------------------------- generated documents

def make_doc(n_images, n_groups, n_classes=8, seed=0, anns_per_image=3):
    """A document of n_images images in about n_groups groups under every grouping rule
    (group field, export prefix, capture date, stem, chip lineage), with a varying
    number of annotations of n_classes classes."""
    from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage

    rng = np.random.default_rng(seed)
    doc = DravikDoc.new([{"id": c + 1, "name": f"class{c + 1}", "n_points": 2} for c in range(n_classes)])
    pts = np.array([[0.0, 0.0], [10.0, 10.0]])
    ann_id = 0
    for i in range(n_images):
        g = int(rng.integers(0, n_groups))
        kind = g % 5
        kw = {}
        if kind == 0:
            kw["group"] = f"site{g}"
            name = f"img_{i}.jpg"
        elif kind == 1:
            name = f"export/IMG_{g}_JPG.rf.{rng.integers(1 << 30):08x}.jpg"
        elif kind == 2:
            name = f"survey/{2000 + g // 336}-{1 + g % 12:02d}-{1 + (g // 12) % 28:02d}/shot_{i}.png"
        elif kind == 3:
            name = f"scan_{g}.tif"
        else:
            name = f"chips/ortho{g}_{i}.png"
            kw["group"] = f"ortho{g}"
            kw["parent"] = {"image": f"ortho{g}.tif", "x0": int(rng.integers(0, 4096)), "y0": 0}
        doc.add_image(DravikImage(id=i, file_name=name, width=64, height=64, **kw))
        for _ in range(int(rng.integers(0, 2 * anns_per_image + 1))):
            cid = int(min(rng.geometric(0.35), n_classes))
            doc.add_annotation(DravikAnnotation(id=ann_id, image_id=i, category_id=cid, points=pts))
            ann_id += 1
    return doc

"""Plain Python + NumPy + OpenCV version of the synthetic set generator and of
the LabelMe writer: the reference the benchmark times ours against and the
tests compare ours with, byte for byte.

It draws from the same seeded NumPy generators in the same order, and calls
the same geometry, document and image-writing modules as
``kelvor_dravik.data.synth``; every piece of arithmetic is written out in the
order the C++ module performs it.
"""
import json
import math
import os
from dataclasses import asdict
from pathlib import Path

import cv2
import numpy as np

from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage
from kelvor_dravik.data.viz import SHIFT, save_rgb
from kelvor_dravik.geometry import arc_length, clip_to_box, dedupe, simplify, touches_border

_FP = float(2 ** SHIFT)


# ---------------------------------------------------------------- shapes

def _catmull_rom(ctrl, n):
    ctrl = np.asarray(ctrl, dtype=np.float64)
    m = len(ctrl)
    if m == 2:
        t = np.linspace(0.0, 1.0, n)[:, None]
        return ctrl[0] * (1 - t) + ctrl[1] * t
    P = np.vstack([ctrl[:1], ctrl, ctrl[-1:]])
    ts = np.linspace(0.0, m - 1, n)
    out = np.zeros((n, 2), dtype=np.float64)
    for i, t in enumerate(ts):
        s = min(int(np.floor(t)), m - 2)
        u = t - s
        p0, p1, p2, p3 = P[s], P[s + 1], P[s + 2], P[s + 3]
        out[i] = 0.5 * (2 * p1 + (-p0 + p2) * u + (2 * p0 - 5 * p1 + 4 * p2 - p3) * u * u
                        + (-p0 + 3 * p1 - 3 * p2 + p3) * u * u * u)
    return out


def _sample_range(size, allow_exit):
    if allow_exit:
        return -0.15 * size, 1.15 * size
    return 0.06 * size, 0.94 * size


def _straight(rng, size, allow_exit):
    lo, hi = _sample_range(size, allow_exit)
    for _ in range(64):
        p = rng.uniform(lo, hi, 2)
        q = rng.uniform(lo, hi, 2)
        dx, dy = q[0] - p[0], q[1] - p[1]
        if math.sqrt(dx * dx + dy * dy) >= 40.0:
            return np.stack([p, q])
    return np.array([[lo, lo], [hi, hi]], dtype=np.float64)


def _curve(rng, size, n_points, allow_exit):
    lo, hi = _sample_range(size, allow_exit)
    m = int(rng.integers(3, 7))
    ctrl = rng.uniform(lo, hi, (m, 2))
    theta = rng.uniform(0.0, math.pi)
    d = (math.cos(theta), math.sin(theta))
    proj = ctrl[:, 0] * d[0] + ctrl[:, 1] * d[1]
    ctrl = ctrl[np.argsort(proj)]
    dense = _catmull_rom(ctrl, 40)
    tol = 0.5
    shape = simplify(dense, tol)
    while len(shape) > n_points and tol < 64.0:
        tol *= 1.5
        shape = simplify(dense, tol)
    return shape


def _walk(rng, size, allow_exit):
    lo, hi = _sample_range(size, allow_exit)
    n = int(rng.integers(3, 6))
    heading = rng.uniform(0.0, 2 * math.pi)
    pts = [rng.uniform(lo, hi, 2)]
    for _ in range(n - 1):
        heading = heading + rng.uniform(-math.pi / 3, math.pi / 3)
        step = rng.uniform(30.0, 90.0)
        x = pts[-1][0] + step * math.cos(heading)
        y = pts[-1][1] + step * math.sin(heading)
        if not allow_exit:
            x = min(max(x, lo), hi)
            y = min(max(y, lo), hi)
        pts.append(np.array([x, y]))
    return np.array(pts, dtype=np.float64)


def make_line(rng, spec, size, allow_exit):
    if spec.n_points == 2:
        return _straight(rng, size, allow_exit)
    if spec.n_points >= 6:
        return _curve(rng, size, spec.n_points, allow_exit)
    return _walk(rng, size, allow_exit)


# ---------------------------------------------------------------- scene

def _background(rng, size, opts):
    canvas = np.full((size, size, 3), 128.0, dtype=np.float32)
    if opts.background == "noisy":
        yy, xx = np.mgrid[0:size, 0:size].astype(np.float32)
        k = int(rng.integers(2, 6))
        for _ in range(k):
            cx, cy = rng.uniform(0, size, 2)
            r = rng.uniform(0.1, 0.35) * size
            amp = rng.uniform(-40.0, 40.0)
            blob = amp * np.exp(-((xx - cx) ** 2 + (yy - cy) ** 2) / (2.0 * r * r))
            canvas += blob[:, :, None]
        if opts.noise > 0:
            canvas += rng.normal(0.0, opts.noise * 255.0, (size, size, 3)).astype(np.float32)
    return np.clip(canvas, 0, 255).astype(np.uint8)


def _draw(img, pts, color, thickness):
    fixed = np.round((np.asarray(pts, dtype=np.float64) - 0.5) * _FP).astype(np.int32).reshape(-1, 1, 2)
    cv2.polylines(img, [fixed], False, tuple(int(c) for c in color), int(thickness), cv2.LINE_AA, SHIFT)


def _fragments(pts, size, min_length):
    frags = clip_to_box(pts, 0.0, 0.0, float(size), float(size))
    if not frags:
        return None
    threshold = max(min_length, 8.0)
    out = []
    for f in frags:
        if arc_length(f) < threshold:
            return None
        d0 = f[0] - pts[0]
        d1 = f[-1] - pts[-1]
        first_orig = math.sqrt(d0[0] * d0[0] + d0[1] * d0[1]) <= 1e-6
        last_orig = math.sqrt(d1[0] * d1[0] + d1[1] * d1[1]) <= 1e-6
        on0, on1 = touches_border(f, 0.0, 0.0, float(size), float(size), eps=1e-5)
        out.append((f, (bool(on0 and not first_orig), bool(on1 and not last_orig))))
    return out


def render_scene(index, labelspace, opts):
    rng = np.random.default_rng([int(opts.seed), int(index)])
    size = int(opts.size)
    image = _background(rng, size, opts)
    n = int(rng.integers(opts.min_lines, opts.max_lines + 1))
    classes = labelspace.classes
    truth = []
    placed = attempts = 0
    while placed < n and attempts < 20 * max(1, n):
        spec = classes[(index + placed) % len(classes)]
        attempts += 1
        points = dedupe(make_line(rng, spec, size, opts.allow_exit))
        if len(points) < 2:
            continue
        frags = _fragments(points, size, spec.min_length_px)
        if frags is None:
            continue
        jitter = rng.integers(-24, 25, 3)
        color = tuple(int(np.clip(c + j, 0, 255)) for c, j in zip(spec.color, jitter, strict=True))
        thickness = int(rng.integers(opts.thickness[0], opts.thickness[1] + 1))
        _draw(image, points, color, thickness)
        for f, cut in frags:
            truth.append((spec.id, f, cut))
        placed += 1
    return image, truth


# ---------------------------------------------------------------- writers

def _image_path(file_name, json_dir, image_root):
    if image_root is None:
        return Path(file_name).as_posix()
    p = Path(file_name)
    target = p if p.is_absolute() else Path(image_root) / file_name
    try:
        return Path(os.path.relpath(str(target), str(json_dir))).as_posix()
    except ValueError:
        return target.as_posix()


def _write_durable(path, text):
    """Temporary file in the target's folder, flushed to disk, renamed over
    the target, folder flushed: the durability our writers give every file."""
    import tempfile
    fd, tmp = tempfile.mkstemp(prefix=path.name + ".tmp.", dir=path.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as fh:
            fh.write(text)
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    dfd = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def write_labelme(doc, out_dir, image_root=None, version="5.5.0", ndigits=3, durable=False):
    """As the LabelMe writer; ``durable`` writes each file the way ours does
    (otherwise in place, as a plain ``open``/``json.dump``)."""
    out_dir = Path(out_dir)
    groups = doc.anns_by_image()
    written = []
    for im in doc.images:
        rel = Path(im.file_name)
        if rel.is_absolute() or rel.drive or ".." in rel.parts or str(rel).startswith(("..", "/", "\\")):
            rel = Path(rel.name)
        path = out_dir / rel.with_suffix(".json")
        path.parent.mkdir(parents=True, exist_ok=True)
        shapes = []
        for a in groups.get(im.id, []):
            if len(a.points) < 2:
                continue
            pts = [[round(float(x), ndigits), round(float(y), ndigits)] for x, y in a.points]
            shapes.append({
                "label": doc.category_name(a.category_id),
                "points": pts,
                "group_id": None,
                "shape_type": "line" if len(pts) == 2 else "linestrip",
                "flags": {},
                "description": "" if a.score is None else f"score={float(a.score):.4f}",
            })
        obj = {
            "version": str(version),
            "flags": {},
            "shapes": shapes,
            "imagePath": _image_path(im.file_name, path.parent, image_root),
            "imageData": None,
            "imageHeight": int(im.height),
            "imageWidth": int(im.width),
        }
        if durable:
            _write_durable(path, json.dumps(obj, indent=2))
        else:
            with open(path, "w", encoding="utf-8") as fh:
                json.dump(obj, fh, indent=2)
        written.append(path)
    return written


def generate(out_dir, labelspace, opts, durable=False):
    """The reference set generator (no geo tile, no CVAT: what the benchmark
    and the byte comparisons run)."""
    out = Path(out_dir)
    (out / "images").mkdir(parents=True, exist_ok=True)
    doc = DravikDoc.new(labelspace.categories_json(), source="synth", labelspace=labelspace.name, synth=asdict(opts))
    next_id = doc.next_annotation_id()  # counted on, not rescanned per line
    for i in range(int(opts.n_images)):
        image, truth = render_scene(i, labelspace, opts)
        fname = f"images/{i:05d}.png"
        save_rgb(out / fname, image)
        doc.add_image(DravikImage(id=i, file_name=fname, width=opts.size, height=opts.size,
                                  source="synth", group=f"g{i % 8}"))
        for cid, pts, cut in truth:
            doc.add_annotation(DravikAnnotation(id=next_id, image_id=i, category_id=cid, points=pts, cut_ends=cut))
            next_id += 1
    doc.save(out / "dravik.json")
    if "labelme" in opts.formats:
        write_labelme(doc, out / "labelme", image_root=out, durable=durable)
    return doc

"""Stitching on a raster of our own, predicted in chips by a trained detector.

    /usr/bin/python3 bench/bench_stitch.py CHECKPOINT [--size 3000] [--chip 256] [--overlap 64] [--threads 4]

Draws six lines (two of each class of the main job: straight power lines,
tracks, winding roads) with OpenCV on a noisy background, writes them as a
three-band GeoTIFF in UTM zone 33N, and predicts it tiled through
``Predictor.predict_paths`` (chips of ``--chip`` pixels, ``--overlap``
overlap).  The chip fragments are kept and stitched again with stitching off,
so both rows describe the same model output.  Printed per row: predicted
lines per drawn line (mean, max), coverage of the drawn lines within 6 px,
duplication (predicted length lying on a drawn line / covered length), lines
on no drawn line, and stitching time against model time, each beside its
target.  A predicted line is on a drawn line of its class when at least half
of its length lies within 6 px of it.  The model is the checkpoint of the
main job (examples/main_job.py writes train/best.pt)."""
import argparse
import math
import os
import sys
import tempfile
import time

import cv2
import numpy as np
from osgeo import gdal, osr
from scipy.spatial import cKDTree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
gdal.UseExceptions()

TOL = 6.0
TARGETS = {"mean": 1.5, "max": 3, "coverage": 0.8, "duplication": 1.15, "time": 0.10}
# class colours of the main job's label space (RGB)
COLOURS = {1: (250, 200, 40), 2: (60, 200, 250), 3: (240, 70, 160)}


def _dense(points, step=1.0):
    pts = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    seg = np.hypot(*np.diff(pts, axis=0).T)
    cum = np.concatenate([[0.0], np.cumsum(seg)])
    if cum[-1] <= 0:
        return pts[:1]
    t = np.linspace(0, cum[-1], max(2, int(math.ceil(cum[-1] / step)) + 1))
    return np.stack([np.interp(t, cum, pts[:, 0]), np.interp(t, cum, pts[:, 1])], 1)


def drawn_lines(size, rng):
    """Six lines: (category, vertices) in pixels of a ``size`` square."""
    s = size
    lines = [
        (1, np.array([[0.05 * s, 0.12 * s], [0.93 * s, 0.30 * s]])),
        (1, np.array([[0.20 * s, 0.97 * s], [0.62 * s, 0.04 * s]])),
        (2, np.array([[0.03 * s, 0.55 * s], [0.30 * s, 0.47 * s], [0.55 * s, 0.62 * s], [0.97 * s, 0.58 * s]])),
        (2, np.array([[0.75 * s, 0.03 * s], [0.70 * s, 0.40 * s], [0.85 * s, 0.70 * s], [0.80 * s, 0.97 * s]])),
    ]
    xs = np.linspace(0.04 * s, 0.96 * s, 200)
    lines.append((3, np.stack([xs, 0.80 * s + 0.06 * s * np.sin(xs / s * 3 * math.pi)], 1)))
    t = np.linspace(0.15 * math.pi, 0.85 * math.pi, 200)
    lines.append((3, np.stack([0.5 * s + 0.42 * s * np.cos(t), 0.05 * s + 0.55 * s * np.sin(t)], 1)))
    return lines


def write_raster(path, size, lines, rng):
    """Noisy grey background, the lines drawn anti-aliased 3 to 4 px wide,
    a GeoTIFF in EPSG:32633 with 0.5 m pixels."""
    img = rng.normal(110, 12, (size, size, 3))
    blobs = cv2.GaussianBlur(rng.normal(0, 40, (size // 16, size // 16)), (0, 0), 2)
    img += cv2.resize(blobs, (size, size))[..., None]
    img = np.clip(img, 0, 255).astype(np.uint8)
    for cid, pts in lines:
        colour = tuple(int(c) for c in COLOURS[cid])
        cv2.polylines(img, [np.round(pts * 16).astype(np.int32).reshape(-1, 1, 2)], False, colour,
                      int(rng.integers(3, 5)), cv2.LINE_AA, shift=4)
    ds = gdal.GetDriverByName("GTiff").Create(str(path), size, size, 3, gdal.GDT_Byte,
                                              options=["TILED=YES", "INTERLEAVE=PIXEL"])
    ds.SetGeoTransform((400000.0, 0.5, 0.0, 6100000.0, 0.0, -0.5))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    for k in range(3):
        ds.GetRasterBand(k + 1).WriteArray(img[..., k])
    ds = None
    return img


def measures(truth, preds):
    """Per drawn line: (predicted lines on it, coverage, predicted length on
    it, covered length); and the count of predicted lines on none."""
    dense_p = [(int(p["category_id"]), _dense(p["points"])) for p in preds]
    on_any = np.zeros(len(dense_p), bool)
    out = []
    for cid, pts in truth:
        t = _dense(pts)
        tree = cKDTree(t)
        n_on, on_len, near = 0, 0.0, np.zeros(len(t), bool)
        for k, (pc, d) in enumerate(dense_p):
            if pc != cid:
                continue
            close = tree.query(d)[0] <= TOL
            if close.mean() >= 0.5:
                n_on += 1
                on_any[k] = True
            on_len += float(close.sum())
            near |= cKDTree(d).query(t)[0] <= TOL
        out.append((n_on, float(near.mean()), on_len, float(near.sum())))
    return out, int((~on_any).sum())


def row(name, stats, stray, t_stitch, t_model):
    counts = [s[0] for s in stats]
    mean, mx = float(np.mean(counts)), max(counts)
    cov = float(np.mean([s[1] for s in stats]))
    dup = sum(s[2] for s in stats) / max(sum(s[3] for s in stats), 1.0)
    share = t_stitch / t_model
    ok = lambda good: "ok" if good else "MISSED"  # noqa: E731
    print(f"{name:<14} lines/drawn mean {mean:5.2f} (<= {TARGETS['mean']}, {ok(mean <= TARGETS['mean'])})  "
          f"max {mx:3d} (<= {TARGETS['max']}, {ok(mx <= TARGETS['max'])})  "
          f"coverage {cov:5.3f} (>= {TARGETS['coverage']}, {ok(cov >= TARGETS['coverage'])})  "
          f"duplication {dup:5.3f} (<= {TARGETS['duplication']}, {ok(dup <= TARGETS['duplication'])})  "
          f"stray lines {stray:3d}  "
          f"stitch/model time {100 * share:5.2f} % (<= {100 * TARGETS['time']:.0f} %, {ok(share <= TARGETS['time'])})")
    print(f"{'':<14} per drawn line: " + ", ".join(f"{s[0]} lines {s[1]:.2f} covered" for s in stats))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("checkpoint")
    ap.add_argument("--size", type=int, default=3000)
    ap.add_argument("--chip", type=int, default=256)
    ap.add_argument("--overlap", type=int, default=64)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--out", default=None, help="folder for the raster, the GeoJSON and the overlay (a temporary one)")
    args = ap.parse_args(argv)

    import torch

    from kelvor_dravik.infer import tilewalk
    from kelvor_dravik.infer.predictor import Predictor
    from kelvor_dravik.infer.stitch import StitchParams, stitch
    from kelvor_dravik.infer.writers.geojson import write_geojson

    torch.set_num_threads(args.threads)
    out = args.out or tempfile.mkdtemp(prefix="bench_stitch_")
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(20)
    truth = drawn_lines(args.size, rng)
    tif = os.path.join(out, "drawn.tif")
    img = write_raster(tif, args.size, truth, rng)

    p = Predictor(args.checkpoint, device="cpu")
    model_time = [0.0]
    model_fn = p.model_fn

    def timed_model(images):
        t0 = time.perf_counter()
        r = model_fn(images)
        model_time[0] += time.perf_counter() - t0
        return r

    p.model_fn = timed_model
    kept = {}
    real_stitch = tilewalk.stitch

    def keep_stitch(frags, params, **kw):
        kept.update(frags=list(frags), params=params, kw=kw)
        t0 = time.perf_counter()
        r = real_stitch(frags, params, **kw)
        kept["time"] = time.perf_counter() - t0
        return r

    tilewalk.stitch = keep_stitch
    try:
        t0 = time.perf_counter()
        doc = p.predict_paths([tif], mode="tiled", chip=args.chip, overlap=args.overlap, progress=True)
        t_all = time.perf_counter() - t0
    finally:
        tilewalk.stitch = real_stitch
    n_chips = len(tilewalk.make_grid(args.size, args.size, args.chip, args.overlap))
    frags = kept["frags"]
    print(f"{args.size} x {args.size} raster, {n_chips} chips of {args.chip} px ({args.overlap} overlap): "
          f"{len(frags)} fragments, model {model_time[0]:.2f} s, whole prediction {t_all:.2f} s")
    preds = [{"points": np.asarray(a.points), "category_id": a.category_id} for a in doc.annotations]
    stats, stray = measures(truth, preds)
    # stitching timed again on the same fragments (median of 5)
    times = []
    for _ in range(5):
        t0 = time.perf_counter()
        stitch(frags, kept["params"], **kept["kw"])
        times.append(time.perf_counter() - t0)
    t_on = float(np.median(times))
    off = StitchParams.from_cfg(kept["params"])
    off.enabled = False
    t0 = time.perf_counter()
    raw = stitch(frags, off, **kept["kw"])
    t_off = time.perf_counter() - t0
    print(f"{len(preds)} lines stitched, {len(raw)} without stitching")
    row("stitching on", stats, stray, t_on, model_time[0])
    row("stitching off", *measures(truth, raw), t_off, model_time[0])

    geojson = write_geojson(doc, os.path.join(out, "drawn.geojson"))
    overlay = os.path.join(out, "drawn_overlay.png")
    small = cv2.resize(img, (1500, 1500), interpolation=cv2.INTER_AREA)
    canvas = (cv2.cvtColor(cv2.cvtColor(small, cv2.COLOR_RGB2GRAY), cv2.COLOR_GRAY2RGB) * 0.5).astype(np.uint8)
    k = 1500 / args.size
    for a in doc.annotations:
        pts = np.round(np.asarray(a.points) * k * 16).astype(np.int32).reshape(-1, 1, 2)
        colour = tuple(int(c) for c in COLOURS.get(a.category_id, (255, 255, 255)))
        cv2.polylines(canvas, [pts], False, colour, 2, cv2.LINE_AA, shift=4)
        for x, y in pts[[0, -1], 0]:
            cv2.circle(canvas, (int(x), int(y)), 64, (255, 255, 255), -1, cv2.LINE_AA, shift=4)
    cv2.imwrite(overlay, cv2.cvtColor(canvas, cv2.COLOR_RGB2BGR))
    print(f"raster {tif}\nGeoJSON {geojson}\noverlay {overlay}")


if __name__ == "__main__":
    main()

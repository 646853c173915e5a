"""Checks every output of the main job with the tools users open them in.

    /usr/bin/python3 scripts/check_main_job.py OUT_DIR

Reads OUT_DIR/summary.json (written by examples/main_job.py) and checks:
the native documents load with DravikDoc.load; ogrinfo reads the GeoJSON
(one LineString layer in WGS 84); the LabelMe files load with the LabelMe
tool's own LabelFile loader and reach their images; the PNG files are images
of the expected size; the GeoTIFF opens in GDAL; the checkpoint loads; the
metric table holds the Chamfer AP and pixel keys.  Prints one line per check
and exits non-zero at the first failure.
"""
import json
import math
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

METRIC_KEYS = ("mAP", "mAP@5", "mAP@10", "mAP@20", "AR@5", "AR@10", "AR@20", "precision@20", "recall@20", "f1@20",
               "chamfer_tp_mean", "endpoint_err", "endpoint_err_median", "frechet_mean", "frechet_median",
               "counts/images", "pixel/precision", "pixel/recall", "pixel/f1")


def fail(msg):
    print(f"FAIL {msg}")
    sys.exit(1)


def ok(msg):
    print(f"ok   {msg}")


def main(out):
    with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
        summary = json.load(f)
    files = summary["files"]
    for name, path in files.items():
        if not os.path.exists(path):
            fail(f"{name}: missing {path}")
    ok(f"all {len(files)} outputs exist")

    from kelvor_dravik.data.dravik_json import DravikDoc

    docs = {}
    for name in ("synthetic set", "validation predictions (native)", "tile predictions (native)"):
        doc = DravikDoc.load(files[name])
        problems = doc.validate()
        if problems:
            fail(f"{name}: {problems[:3]}")
        docs[name] = doc
        ok(f"{name}: DravikDoc.load, {len(doc.images)} images, {len(doc.annotations)} lines, valid")
    val = docs["validation predictions (native)"]
    if not val.images:
        fail("validation predictions: no images")
    tile = docs["tile predictions (native)"]
    if len(tile.images) != 1 or not tile.images[0].geo:
        fail("tile predictions: expected one image with its georeference")

    gj = files["tile predictions (GeoJSON, WGS 84)"]
    res = subprocess.run(["ogrinfo", "-ro", "-al", "-so", gj], capture_output=True, text=True)
    if res.returncode != 0:
        fail(f"ogrinfo {gj}: {res.stderr.strip()}")
    text = res.stdout
    n_tile = len(tile.annotations)
    if f"Feature Count: {n_tile}" not in text:
        fail(f"ogrinfo: expected {n_tile} features:\n{text}")
    if n_tile and "Line String" not in text:
        fail(f"ogrinfo: expected a LineString layer:\n{text}")
    if "WGS 84" not in text and "4326" not in text:
        fail(f"ogrinfo: expected WGS 84:\n{text}")
    if n_tile:
        from osgeo import ogr

        ds = ogr.Open(gj)
        lyr = ds.GetLayer(0)
        xmin, xmax, ymin, ymax = lyr.GetExtent()
        # The synthetic tile lies in UTM zone 33N, around 15 E / 54 N.
        if not (9.0 < xmin <= xmax < 21.0 and 0.0 < ymin <= ymax < 84.0):
            fail(f"GeoJSON extent {xmin, ymin, xmax, ymax} is not in WGS 84 degrees of UTM zone 33N")
    ok(f"ogrinfo reads the GeoJSON: {n_tile} LineString features in WGS 84")

    # the larger scene, predicted in chips: whole lines, not one piece per chip
    gj = files["scene predictions (GeoJSON, WGS 84)"]
    res = subprocess.run(["ogrinfo", "-ro", "-al", "-so", gj], capture_output=True, text=True)
    if res.returncode != 0:
        fail(f"ogrinfo {gj}: {res.stderr.strip()}")
    scene = summary["scene"]
    if f"Feature Count: {scene['lines']}" not in res.stdout:
        fail(f"ogrinfo: expected {scene['lines']} features in the scene's GeoJSON:\n{res.stdout}")
    if scene["lines"] and ("Line String" not in res.stdout or ("WGS 84" not in res.stdout and "4326" not in res.stdout)):
        fail(f"ogrinfo: expected a LineString layer in WGS 84:\n{res.stdout}")
    from osgeo.gdal import Open as gdal_open

    ds = gdal_open(files["scene (GeoTIFF)"])
    if ds is None or ds.RasterCount != 3 or not ds.GetProjection() or ds.GetGeoTransform()[1] <= 0:
        fail("scene: not a 3-band geo-referenced raster")
    ok(f"ogrinfo reads the scene's GeoJSON: {scene['lines']} LineString features in WGS 84 "
       f"for {scene['truth_lines']} drawn lines; GDAL opens its {ds.RasterXSize} x {ds.RasterYSize} GeoTIFF")

    from labelme.label_file import LabelFile

    lm = summary["labelme_files"]
    if len(lm) != len(val.images):
        fail(f"LabelMe: {len(lm)} files for {len(val.images)} images")
    n_shapes = 0
    for path in lm:
        lf = LabelFile(path)
        image_path = os.path.join(os.path.dirname(path), lf.imagePath)
        if not os.path.isfile(image_path):
            fail(f"LabelMe {path}: imagePath {lf.imagePath} does not reach an image")
        for sh in lf.shapes:
            if sh["shape_type"] not in ("line", "linestrip"):
                fail(f"LabelMe {path}: shape type {sh['shape_type']}")
        n_shapes += len(lf.shapes)
    if n_shapes != len(val.annotations):
        fail(f"LabelMe: {n_shapes} shapes for {len(val.annotations)} predicted lines")
    ok(f"LabelMe's loader reads {len(lm)} files, {n_shapes} shapes, every image reached")

    import cv2

    for name, (w, h) in summary["png_sizes"].items():
        img = cv2.imread(files[name], cv2.IMREAD_UNCHANGED)
        if img is None:
            fail(f"{name}: not an image")
        if (img.shape[1], img.shape[0]) != (w, h):
            fail(f"{name}: size {img.shape[1]} x {img.shape[0]}, expected {w} x {h}")
        ok(f"{name}: PNG of {w} x {h}")

    from osgeo import gdal

    ds = gdal.Open(files["geo tile"])
    if ds is None or ds.RasterCount != 3 or not ds.GetProjection():
        fail("geo tile: not a 3-band geo-referenced raster")
    ok(f"GDAL opens the geo tile: {ds.RasterXSize} x {ds.RasterYSize}, 3 bands, with its CRS")

    from kelvor_dravik.engine.checkpoint import load_checkpoint

    ck = load_checkpoint(files["best checkpoint"])
    for key in ("config", "labelspace", "epoch", "metrics", "env", "model", "ema"):
        if key not in ck:
            fail(f"checkpoint: no {key!r}")
    ok(f"checkpoint loads: epoch {ck['epoch']}, both weight sets")

    with open(files["training log"], encoding="utf-8") as f:
        log = f.read().splitlines()
    if not log or not all(ln.startswith("epoch=") and "loss_total=" in ln for ln in log):
        fail("training log: expected one 'epoch=... loss_total=...' line per logged step")
    ok(f"training log: {len(log)} logged steps")

    table = summary["metrics"]
    missing = [k for k in METRIC_KEYS if k not in table]
    if missing:
        fail(f"metric table lacks {missing}")
    if not all(isinstance(v, (int, float)) for v in table.values()):
        fail("metric table: every value must be a number")
    if math.isnan(table["mAP@20"]):
        fail("metric table: mAP@20 is NaN (no ground truth in the validation part?)")
    ok(f"metric table holds {len(table)} keys; mAP@20 {table['mAP@20']:.3f}, pixel F1 {table['pixel/f1']:.3f}")
    print(f"main job outputs in {out}: all checks passed")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    main(os.path.abspath(sys.argv[1]))

"""The main job: the whole road of the toolkit on a synthetic data set.

    /usr/bin/python3 examples/main_job.py [--quick] [--out DIR] [--minutes M] [--threads N]

1. generates a synthetic set of line scenes with its geo tile, LabelMe and CVAT files;
2. trains DravikDETR on CPU for a bounded time through the command line
   (``python3 -m kelvor_dravik.cli train``), which splits the set by group,
   validates after every epoch and checkpoints the averaged weights;
3. loads the best checkpoint with ``Predictor``, predicts the validation images
   (whole) and the geo tile (tiled) and evaluates the validation predictions;
4. writes the predictions as native documents, GeoJSON in WGS 84 and LabelMe
   files, draws them over the geo tile, plots the training curves;
5. prints the metric table and where every file is (also in summary.json).

``--quick`` (CI) runs a small set and a short budget and finishes in under
two minutes; the full job trains for the budget below and finishes in at most
ten minutes on 8 cores.
"""
import argparse
import contextlib
import json
import math
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
# OpenMP threads that wait for work spin briefly, then sleep.  A training step
# is thousands of short parallel regions: threads that always sleep between
# them (OMP_WAIT_POLICY=PASSIVE) pay a wake-up each time, and the step takes
# 1.7x as long on 8 free cores; threads that spin long take the cores from
# other work on a shared machine (a spin of 30000 rounds, a tenth of the
# runtime's default, was 2.6x slower than sleeping with two jobs on the same
# 8 cores).  A spin of 3000 rounds is
# nearly as fast as the long spin on free cores and within a fifth of
# sleeping on shared ones (bench/curves.md).  Read
# once, when the OpenMP runtime starts (NumPy's import), so it is set before
# any import that loads it; a wait policy or spin count of the caller's holds.
if "OMP_WAIT_POLICY" not in os.environ:
    os.environ.setdefault("GOMP_SPINCOUNT", "3000")

import cv2  # noqa: E402
import numpy as np  # noqa: E402

CLASSES = [
    {"id": 1, "name": "power_line", "n_points": 2, "min_length_px": 8.0, "direction": "canonical", "color": [250, 200, 40]},
    {"id": 2, "name": "track", "n_points": 4, "min_length_px": 8.0, "direction": "canonical", "color": [60, 200, 250]},
    {"id": 3, "name": "road", "n_points": 8, "min_length_px": 8.0, "direction": "canonical", "color": [240, 70, 160]},
]

# The recipe of the full job and of --quick.
FULL = {
    "images": 480, "size": 256, "minutes": 7.5, "epochs": 200,
    "model": {"backbone": "kdnet_tiny", "d_model": 128, "nhead": 4, "dim_feedforward": 512, "decoder_layers": 3,
              "num_levels": 3, "num_instances": 32, "deformable_points": 4, "coarse_self_attn_layers": 1,
              # One denoising group of up to 12 lines: vertices within 5 px sooner
              # than with three groups, in every comparison (bench/curves.md).
              "aux_heatmap": False, "denoising": {"enabled": True, "max_groups": 1, "max_instances": 12}},
    # The earlier decoder layers match every target three times: more positive
    # queries per step, which speeds up the first minutes.  The vertex L1 term
    # weighs three times the default: vertices land within 5 px sooner (mAP@5)
    # at no cost to the classes (bench/curves.md).
    "loss": {"one_to_many_k": 3, "points": 15.0},
    # The backbone starts from random weights here: it learns at the full rate.
    # Batches of 4: twice the updates for about the same time per epoch, which
    # the query detector's matching needs more than larger batches.  lr 2e-3
    # (gradients clipped at norm 1) is ahead of 1.2e-3 at every validation.
    "train": {"batch_size": 4, "lr": 2e-3, "lr_backbone_mult": 1.0, "warmup_steps": 100, "workers": 1,
              "log_every": 20},
}
QUICK = {
    "images": 64, "size": 128, "minutes": 0.5, "epochs": 3,
    "model": {"backbone": "kdnet_tiny", "d_model": 64, "nhead": 4, "dim_feedforward": 128, "decoder_layers": 2,
              "num_levels": 3, "num_instances": 10, "deformable_points": 2, "coarse_self_attn_layers": 1, "aux_heatmap": False,
              "denoising": {"enabled": True, "max_groups": 2, "max_instances": 8}},
    "train": {"batch_size": 8, "lr": 5e-4, "lr_backbone_mult": 1.0, "warmup_steps": 10, "workers": 2,
              "log_every": 5},
}

EVAL_MIN_SCORE = 0.01
TABLE_KEYS_FIRST = ("mAP", "mAP@5", "mAP@10", "mAP@20", "pixel/precision", "pixel/recall", "pixel/f1")


def _args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="small set, short training (CI; under 2 minutes)")
    p.add_argument("--out", default=os.path.join(ROOT, "runs", "main_job"), help="output folder")
    p.add_argument("--minutes", type=float, default=None, help="training budget in minutes")
    p.add_argument("--threads", type=int, default=8, help="CPU threads for training and inference")
    p.add_argument("--images", type=int, default=None, help="synthetic images to generate")
    return p.parse_args(argv)


def _section(title):
    print(f"\n== {title}", flush=True)


def make_set(out_dir, labelspace, n_images, size):
    from kelvor_dravik.data.synth import SynthOptions, generate

    opts = SynthOptions(n_images=n_images, size=size, seed=0, geo=True, formats=("dravik", "cvat", "labelme"))
    doc = generate(out_dir, labelspace, opts)
    # The generator's eight groups leave a 20 % validation share two of them,
    # too few for the split, which warns below three.  The scenes are
    # independent renders: regroup them into twenty.
    for im in doc.images:
        im.group = f"g{im.id % 20}"
    doc.save(os.path.join(out_dir, "dravik.json"))
    return doc


def train_config(recipe, synth_dir, train_dir, minutes, threads):
    size = recipe["size"]
    return {
        "labelspace": {"name": "synthetic-lines", "classes": CLASSES},
        "model": dict(recipe["model"], name="dravik_detr"),
        "loss": dict(recipe.get("loss", {})),
        "data": {"mode": "whole", "whole": {"size": [size, size], "pad_value": 114},
                 # Chips as large as the training frames: the detector predicts
                 # frame-relative coordinates and learns the line extents of
                 # its training frame size, so smaller chips lose accuracy.
                 "tiled": {"chip": size, "overlap": size // 4}},
        "eval": {"score_thresh": 0.3, "max_det": 50, "nms_chamfer_px": 10.0, "straighten_2pt": True},
        "predict": {"chip": None, "overlap": size // 4, "batch_size": 4, "stitch": None},
        "train": dict(recipe["train"], doc=os.path.join(synth_dir, "dravik.json"), out_dir=train_dir,
                      epochs=recipe["epochs"], max_minutes=minutes, threads=threads,
                      split={"strategy": "group", "val_frac": 0.2, "seed": 0}),
    }


def draw_overlay(image, gt_anns, pred_anns, labelspace, path, scale=3):
    """The tile enlarged ``scale`` times in dimmed grey, ground truth in thin
    white, predictions in their class colours with a dot on every vertex."""
    h, w = image.shape[:2]
    grey = cv2.cvtColor(image, cv2.COLOR_RGB2GRAY)
    canvas = cv2.resize(grey, (w * scale, h * scale), interpolation=cv2.INTER_NEAREST)
    canvas = cv2.cvtColor((canvas.astype(np.float32) * 0.45).astype(np.uint8), cv2.COLOR_GRAY2RGB)
    for a in gt_anns:
        pts = np.round(np.asarray(a.points) * scale).astype(np.int32).reshape(-1, 1, 2)
        cv2.polylines(canvas, [pts], False, (255, 255, 255), 1, cv2.LINE_AA)
    for a in pred_anns:
        color = tuple(int(c) for c in labelspace.spec(a.category_id).color)
        pts = np.round(np.asarray(a.points) * scale).astype(np.int32).reshape(-1, 1, 2)
        cv2.polylines(canvas, [pts], False, color, 2, cv2.LINE_AA)
        for x, y in pts[:, 0]:
            cv2.circle(canvas, (int(x), int(y)), 3, color, -1, cv2.LINE_AA)
    y = 18
    for s in labelspace.classes:
        cv2.putText(canvas, s.name, (8, y), cv2.FONT_HERSHEY_SIMPLEX, 0.55, tuple(int(c) for c in s.color), 1, cv2.LINE_AA)
        y += 20
    cv2.putText(canvas, "ground truth", (8, y), cv2.FONT_HERSHEY_SIMPLEX, 0.55, (255, 255, 255), 1, cv2.LINE_AA)
    if not cv2.imwrite(os.fspath(path), cv2.cvtColor(canvas, cv2.COLOR_RGB2BGR)):
        raise OSError(f"cannot write {path}")
    return canvas.shape[1], canvas.shape[0]


def predict_scene(predictor, labelspace, out_dir, pred_dir, frame, seed=11, size=1024):
    """The tiled road on a scene larger than a chip: a ``size`` x ``size``
    synthetic scene (lines running across many chips) written as a GeoTIFF
    with a georeference, predicted in chips of the training frame size with a
    quarter of overlap, its GeoJSON written and its predictions drawn."""
    import tempfile
    import types

    from osgeo import gdal, osr

    from kelvor_dravik._fileio import write_atomic
    from kelvor_dravik.data.synth import GEO_CRS, GEO_TRANSFORM, SynthOptions, render_scene
    from kelvor_dravik.infer.writers.geojson import write_geojson

    opts = SynthOptions(size=size, seed=seed, min_lines=5, max_lines=7, thickness=(3, 5), allow_exit=True)
    image, truth = render_scene(0, labelspace, opts)
    os.makedirs(out_dir, exist_ok=True)
    tif = os.path.join(out_dir, "scene.tif")
    gdal.UseExceptions()
    # GDAL writes into a fresh folder beside it; the file then replaces its
    # namesake through the atomic writer (never through a link left there)
    with tempfile.TemporaryDirectory(dir=out_dir, prefix=".scene.tmp.") as scratch:
        tmp = os.path.join(scratch, "scene.tif")
        ds = gdal.GetDriverByName("GTiff").Create(tmp, size, size, 3, gdal.GDT_Byte, options=["TILED=YES"])
        a, b, c, d, e, f = GEO_TRANSFORM
        ds.SetGeoTransform((c + 2 * size * a, a, b, f, d, e))  # beside the geo tile
        srs = osr.SpatialReference()
        srs.SetFromUserInput(GEO_CRS)
        ds.SetProjection(srs.ExportToWkt())
        for k in range(3):
            ds.GetRasterBand(k + 1).WriteArray(image[..., k])
        ds = None
        with open(tmp, "rb") as fh:
            write_atomic(tif, fh.read())
    t0 = time.perf_counter()
    doc = predictor.predict_paths([tif], mode="tiled", chip=frame, overlap=frame // 4)
    t = time.perf_counter() - t0
    geojson = str(write_geojson(doc, os.path.join(pred_dir, "scene.geojson"), labelspace=labelspace))
    overlay = os.path.join(pred_dir, "scene_predictions.png")
    gt = [types.SimpleNamespace(points=pts) for _, pts, _ in truth]
    wh = draw_overlay(image, gt, doc.annotations, labelspace, overlay, scale=1)
    print(f"  scene of {size} x {size} pixels (tiled, {frame} px chips): {len(truth)} drawn lines, "
          f"{len(doc.annotations)} predicted lines in {t:.2f} s")
    return {"files": {"scene (GeoTIFF)": tif, "scene predictions (GeoJSON, WGS 84)": geojson,
                      "predictions drawn over the scene": overlay},
            "png_size": list(wh), "truth_lines": len(truth), "lines": len(doc.annotations)}


def plot_curves(history, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    epochs = [r["epoch"] for r in history]
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(11, 4), dpi=100)
    keys = [k for k in history[0]["loss"] if k == "loss_total" or (k.startswith("loss_") and "_l" not in k[5:])]
    for k in keys:
        ax1.plot(epochs, [r["loss"].get(k, math.nan) for r in history], label=k, lw=2 if k == "loss_total" else 1)
    ax1.set_xlabel("epoch")
    ax1.set_ylabel("training loss (unweighted terms, weighted total)")
    ax1.set_yscale("log")
    ax1.legend(fontsize=7, ncol=2)
    ax1.grid(alpha=0.3)
    ev = [r for r in history if "metrics" in r]
    for k in ("mAP@5", "mAP@10", "mAP@20", "pixel/f1"):
        ax2.plot([r["epoch"] for r in ev], [r["metrics"].get(k, math.nan) for r in ev], marker="o", label=k)
    ax2.set_xlabel("epoch")
    ax2.set_ylabel("validation")
    ax2.set_ylim(0, 1)
    ax2.legend()
    ax2.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return int(11 * 100), int(4 * 100)


def print_table(table):
    keys = [k for k in TABLE_KEYS_FIRST if k in table] + [k for k in table if k not in TABLE_KEYS_FIRST]
    width = max(len(k) for k in keys)
    for k in keys:
        v = table[k]
        text = "nan" if isinstance(v, float) and math.isnan(v) else (f"{v:.4f}" if isinstance(v, float) else str(v))
        print(f"  {k.ljust(width)}  {text}")


def main(argv=None):
    args = _args(argv)
    t_start = time.perf_counter()
    recipe = QUICK if args.quick else FULL
    minutes = args.minutes if args.minutes is not None else recipe["minutes"]
    n_images = args.images if args.images is not None else recipe["images"]
    out = os.path.abspath(args.out)
    synth_dir, train_dir, pred_dir = (os.path.join(out, d) for d in ("synth", "train", "predictions"))
    os.makedirs(out, exist_ok=True)

    import torch

    from kelvor_dravik import cli
    from kelvor_dravik._fileio import write_atomic
    from kelvor_dravik.data.dataset import LineDataset
    from kelvor_dravik.data.dravik_json import DravikDoc
    from kelvor_dravik.engine.trainer import evaluate
    from kelvor_dravik.infer.predictor import Predictor
    from kelvor_dravik.infer.writers.dravik import write_dravik
    from kelvor_dravik.infer.writers.geojson import write_geojson
    from kelvor_dravik.infer.writers.labelme import write_labelme
    from kelvor_dravik.labelspace import LabelSpace

    # One thread count for training and prediction, within the CPUs this process may use.
    args.threads = max(1, min(args.threads, len(os.sched_getaffinity(0))))
    torch.set_num_threads(args.threads)
    labelspace = LabelSpace.from_dict({"name": "synthetic-lines", "classes": CLASSES})

    _section(f"1. synthetic set: {n_images} scenes of {recipe['size']} x {recipe['size']} pixels, {labelspace.num_classes} classes")
    doc = make_set(synth_dir, labelspace, n_images, recipe["size"])
    print(f"  {len(doc.images)} images, {len(doc.annotations)} lines -> {synth_dir}")

    _section(f"2. training DravikDETR for at most {minutes:g} minutes ({args.threads} threads)")
    cfg = train_config(recipe, synth_dir, train_dir, minutes, args.threads)
    cfg_path = os.path.join(out, "train.json")
    write_atomic(cfg_path, json.dumps(cfg, indent=2).encode("utf-8"))
    print(f"  python3 -m kelvor_dravik.cli train --cfg {cfg_path}", flush=True)
    code = cli.main(["train", "--cfg", cfg_path])
    if code != 0:
        print(f"main job: training failed with exit status {code}", file=sys.stderr)
        return code
    with open(os.path.join(train_dir, "history.json"), encoding="utf-8") as f:
        history = json.load(f)
    train_time = history[-1]["train_time_s"] if history else 0.0

    _section("3. prediction with the best checkpoint")
    best = os.path.join(train_dir, "best.pt")
    predictor = Predictor(best, device="cpu")
    val_doc = DravikDoc.load(os.path.join(train_dir, "split", "val.dravik.json"))
    with contextlib.chdir(synth_dir):  # file names in the prediction documents stay relative to the set
        val_paths = [im.file_name for im in val_doc.images]
        t0 = time.perf_counter()
        pred_val = predictor.predict_paths(val_paths, mode="whole")
        t_val = time.perf_counter() - t0
        t0 = time.perf_counter()
        pred_tile = predictor.predict_paths([os.path.join("geo", "tile.tif")], mode="tiled")
        t_tile = time.perf_counter() - t0
    print(f"  {len(pred_val.images)} validation images (whole): {len(pred_val.annotations)} lines in {t_val:.1f} s")
    print(f"  geo tile (tiled): {len(pred_tile.annotations)} lines in {t_tile:.2f} s")

    _section("4. evaluation on the validation part")
    # The trainer's own validation of the predictor's detector: every prediction
    # from a low score up counts for the AP curve, the evaluators keep the
    # configured score threshold.
    size = cfg["data"]["whole"]["size"]
    val_set = LineDataset(val_doc, labelspace, size, image_root=synth_dir, pad_value=cfg["data"]["whole"]["pad_value"],
                          with_heatmap=False)
    table = evaluate(predictor.model, val_set, labelspace, cfg["eval"], min_score=EVAL_MIN_SCORE)
    print_table(table)

    _section("5. outputs")
    os.makedirs(pred_dir, exist_ok=True)
    files = {
        "synthetic set": os.path.join(synth_dir, "dravik.json"),
        "CVAT file of the set": os.path.join(synth_dir, "cvat.xml"),
        "LabelMe files of the set": os.path.join(synth_dir, "labelme"),
        "geo tile": os.path.join(synth_dir, "geo", "tile.tif"),
        "split manifest": os.path.join(train_dir, "split", "split.json"),
        "training configuration": cfg_path,
        "training log": os.path.join(train_dir, "train.log"),
        "best checkpoint": best,
    }
    files["validation predictions (native)"] = str(write_dravik(pred_val, os.path.join(pred_dir, "val.dravik.json")))
    files["tile predictions (native)"] = str(write_dravik(pred_tile, os.path.join(pred_dir, "tile.dravik.json")))
    files["tile predictions (GeoJSON, WGS 84)"] = str(write_geojson(pred_tile, os.path.join(pred_dir, "tile.geojson"),
                                                                     labelspace=labelspace))
    labelme_files = write_labelme(pred_val, os.path.join(pred_dir, "labelme"), image_root=synth_dir)
    files["validation predictions (LabelMe)"] = os.path.join(pred_dir, "labelme")
    tile_doc = DravikDoc.load(os.path.join(synth_dir, "dravik.json"))
    from kelvor_dravik.data.dataset import read_rgb

    tile_rgb = read_rgb(os.path.join(synth_dir, tile_doc.images[0].file_name))
    gt0 = [a for a in tile_doc.annotations if a.image_id == tile_doc.images[0].id]
    overlay = os.path.join(pred_dir, "tile_predictions.png")
    overlay_wh = draw_overlay(tile_rgb, gt0, pred_tile.annotations, labelspace, overlay)
    files["predictions drawn over the tile"] = overlay
    scene = predict_scene(predictor, labelspace, os.path.join(out, "scene"), pred_dir, recipe["size"])
    files.update(scene["files"])
    curves = os.path.join(train_dir, "curves.png")
    curves_wh = plot_curves(history, curves)
    files["training curves"] = curves
    width = max(len(k) for k in files)
    for k, v in files.items():
        print(f"  {k.ljust(width)}  {v}")

    total = time.perf_counter() - t_start
    summary = {
        "quick": bool(args.quick), "threads": args.threads, "images": n_images, "train_time_s": train_time,
        "epochs": len(history), "steps": history[-1]["steps"] if history else 0, "total_time_s": round(total, 1),
        "metrics": table, "files": files, "labelme_files": [str(p) for p in labelme_files],
        "png_sizes": {"predictions drawn over the tile": list(overlay_wh), "training curves": list(curves_wh)},
    }
    summary["png_sizes"]["predictions drawn over the scene"] = scene["png_size"]
    summary["scene"] = {"truth_lines": scene["truth_lines"], "lines": scene["lines"]}
    write_atomic(os.path.join(out, "summary.json"), json.dumps(summary, indent=1).encode("utf-8"))
    _section("result")
    print(f"  mAP@20 {table.get('mAP@20', math.nan):.3f}, mAP@10 {table.get('mAP@10', math.nan):.3f}, "
          f"pixel F1 {table.get('pixel/f1', math.nan):.3f} after {train_time / 60:.1f} minutes of training "
          f"({len(history)} epochs, {summary['steps']} steps); whole job {total / 60:.1f} minutes")
    print(f"  summary: {os.path.join(out, 'summary.json')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

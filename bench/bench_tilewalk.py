"""Sliding-window inference: kelvor_dravik.infer.tilewalk.predict_tiled beside a
plain Python version of the same steps, with the same model and stand-ins.

Two sources are walked in 512-pixel chips with 128 pixels of overlap, 8 chips
per model call: an 8,192 x 8,192 RGB array in memory (441 chips) and a
6,000 x 6,000 three-band GeoTIFF read window by window (256 chips).  The model
is small and fixed (two convolutions and a pooled head predicting one line per
chip), so both sides run exactly the same model calls; the time spent inside
them is measured and subtracted, which leaves what the inference code itself
costs: window reads, the float batch, post-processing, fragments, stitching
and clipping.  Both sides must return the same lines.

The plain version follows the documented steps literally: source.window per
chip, np.stack, astype(float32), / 255, from_numpy, permute, contiguous.
"""
import os
import sys
import tempfile
import time

import numpy as np
import torch
from osgeo import gdal, osr

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kdbench import Row, Timing, print_table  # noqa: E402

from kelvor_dravik.geometry import affine_translate, transform_points  # noqa: E402
from kelvor_dravik.infer import tilewalk as tw  # noqa: E402
import kelvor_dravik.infer.postprocess as pp_mod  # noqa: E402
from kelvor_dravik.infer.stitch import Fragment, StitchParams, cut_flags  # noqa: E402
from kelvor_dravik.labelspace import LabelSpace  # noqa: E402

gdal.UseExceptions()
LS = LabelSpace.from_dict({"name": "bench", "classes": [{"id": 1, "name": "line", "n_points": 4}]})
EVAL = {"score_thresh": 0.3, "max_det": 20}
CPU = torch.device("cpu")
CHIP, OVERLAP, BATCH = 512, 128, 8
# What the inference code may cost beside the model: at least this many times
# less than the plain loop's, and at most this share of the whole call.
OUTSIDE_RATIO, OUTSIDE_SHARE = 2.0, 0.05


class TinyModel(torch.nn.Module):
    """Two convolutions, a pooled score per query and fixed vertex slots: one
    confident diagonal line per chip whose score follows the chip's content."""

    def __init__(self, n=10, p=4):
        super().__init__()
        torch.manual_seed(0)
        self.c1 = torch.nn.Conv2d(3, 16, 3, stride=2, padding=1)
        self.c2 = torch.nn.Conv2d(16, 16, 3, padding=1)
        self.head = torch.nn.Linear(16, n)
        self.n, self.p = n, p

    def forward(self, x):
        f = torch.relu(self.c2(torch.relu(self.c1(x)))).mean(dim=(2, 3))
        logits = self.head(f).unsqueeze(-1) - 3.0
        logits[:, 0] = 4.0
        t = torch.linspace(0.1, 0.9, self.p)
        pts = torch.stack([t, t * 0.5 + 0.2], -1).expand(x.shape[0], self.n, self.p, 2).clone()
        return {"pred_logits": logits, "pred_points": pts}


class Timed:
    """A function, adding up the time spent in its calls."""

    def __init__(self, fn):
        self.fn, self.spent, self.calls = fn, 0.0, 0

    def __call__(self, *args, **kwargs):
        t0 = time.perf_counter()
        out = self.fn(*args, **kwargs)
        self.spent += time.perf_counter() - t0
        self.calls += 1
        return out


def ref_predict_tiled(source, model_fn, labelspace, chip, overlap, eval_cfg, device, amp="bf16", batch_size=8,
                      stitch_params=None, pad_value=114, progress=None):
    """The documented steps in plain Python."""
    with torch.no_grad():
        sp = stitch_params if stitch_params else StitchParams()
        grid = tw.make_grid(source.width, source.height, chip, overlap)
        n = len(grid)
        frags = []
        for s in range(0, n, batch_size):
            origins = grid[s:s + batch_size]
            windows = [source.window(x0, y0, chip, chip, pad_value) for x0, y0 in origins]
            arr = np.stack(windows).astype(np.float32) / 255.0
            batch = torch.from_numpy(arr).permute(0, 3, 1, 2).contiguous().to(device)
            out = model_fn(batch)
            res = pp_mod.postprocess(out, labelspace, (chip, chip), to_image_px=None,
                              score_thresh=float(eval_cfg["score_thresh"]), max_det=int(eval_cfg["max_det"]),
                              nms_chamfer_px=float(eval_cfg.get("nms_chamfer_px", 20.0)), straighten_2pt=False)
            for i, ((x0, y0), preds) in enumerate(zip(origins, res, strict=True)):
                for p in preds:
                    pts = np.asarray(p["points"], dtype=np.float64)
                    ce = cut_flags(pts, x0, y0, chip, chip, source.width, source.height, eps=sp.edge_eps)
                    frags.append(Fragment(points=transform_points(pts, affine_translate(x0, y0)),
                                          category_id=int(p["category_id"]), score=float(p["score"]),
                                          chip_idx=s + i, cut_ends=ce))
            if progress is not None:
                progress(min(s + batch_size, n), n)
        out = []
        for m in tw.stitch(frags, sp, labelspace=labelspace, straighten_2pt=bool(eval_cfg.get("straighten_2pt", True))):
            pts = np.asarray(m["points"], dtype=np.float64)
            pts[:, 0] = np.clip(pts[:, 0], 0, source.width)
            pts[:, 1] = np.clip(pts[:, 1], 0, source.height)
            if len(pts) >= 2:
                m["points"] = pts
                out.append(m)
        return out


def write_geotiff(path, size):
    ds = gdal.GetDriverByName("GTiff").Create(path, size, size, 3, gdal.GDT_Byte, options=["TILED=YES"])
    ds.SetGeoTransform((500000.0, 0.5, 0.0, 4000000.0, 0.0, -0.5))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    rng = np.random.default_rng(0)
    for y0 in range(0, size, 1000):
        h = min(1000, size - y0)
        for b in range(3):
            ds.GetRasterBand(b + 1).WriteArray(rng.integers(0, 256, (h, size), dtype=np.uint8), 0, y0)
    ds = None


def run_case(name, source, repeat):
    model = TinyModel().eval()
    sides = {"ours": tw.predict_tiled, "ref": ref_predict_tiled}
    keys = ("total", "outside", "own")
    t = {side: {k: [] for k in keys} for side in sides}
    results = {}
    real_pp, real_stitch = pp_mod.postprocess, tw.stitch
    try:
        for r in range(repeat + 1):  # the first round warms up
            for side, fn in sides.items():
                timed = Timed(model)
                pp_mod.postprocess = pp = Timed(real_pp)
                tw.stitch = st = Timed(real_stitch)
                t0 = time.perf_counter()
                res = fn(source, timed, LS, CHIP, OVERLAP, EVAL, CPU, amp="bf16", batch_size=BATCH)
                total = time.perf_counter() - t0
                results[side] = res
                if r:
                    t[side]["total"].append(total)
                    t[side]["outside"].append(total - timed.spent)
                    t[side]["own"].append(total - timed.spent - pp.spent - st.spent)
    finally:
        pp_mod.postprocess, tw.stitch = real_pp, real_stitch
    a, b = results["ours"], results["ref"]
    assert len(a) == len(b) > 0, (len(a), len(b))
    for x, y in zip(a, b):
        assert x["category_id"] == y["category_id"] and x["score"] == y["score"]
        assert np.array_equal(x["points"], y["points"])
    med = {side: {k: float(np.median(v)) for k, v in t[side].items()} for side in sides}
    share = med["ours"]["outside"] / med["ours"]["total"]
    pct = lambda side, k: f"{100 * med[side][k] / med[side]['total']:.1f}%"
    outside = Row(f"{name}: outside the model", Timing(t["ours"]["outside"]), Timing(t["ref"]["outside"]),
                  f"share of the call: ours {pct('ours', 'outside')}, ref {pct('ref', 'outside')}")
    outside.note += (f"; targets: >= {OUTSIDE_RATIO:.0f}x {'met' if outside.ratio >= OUTSIDE_RATIO else 'NOT met'}, "
                     f"share <= {100 * OUTSIDE_SHARE:.0f}% {'met' if share <= OUTSIDE_SHARE else 'NOT met'}")
    return [Row(f"{name}: whole call", Timing(t["ours"]["total"]), Timing(t["ref"]["total"]),
                f"{len(a)} lines, {timed.calls} model calls"),
            outside,
            Row(f"{name}: own steps", Timing(t["ours"]["own"]), Timing(t["ref"]["own"]),
                f"also without post-processing and stitching: ours {pct('ours', 'own')}, ref {pct('ref', 'own')}")], share


def main():
    repeat = int(os.environ.get("KD_BENCH_REPEAT", "3"))
    print(f"torch threads {torch.get_num_threads()}, load average {os.getloadavg()[0]:.1f}")
    rows, shares = [], []
    img = np.random.default_rng(0).integers(0, 256, (8192, 8192, 3), dtype=np.uint8)
    r, s = run_case("array 8192^2", tw.ArraySource(img), repeat)
    rows += r
    shares.append(s)
    del img
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "tile.tif")
        write_geotiff(path, 6000)
        r, s = run_case("GeoTIFF 6000^2", tw.open_source(path), repeat)
        rows += r
        shares.append(s)
    print_table("tilewalk.predict_tiled (ratio = plain Python / ours)", rows)


if __name__ == "__main__":
    main()

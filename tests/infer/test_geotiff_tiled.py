"""A 6,000 x 6,000 GeoTIFF predicted in chips by a trained checkpoint: read
window by window, lines in image pixels with the raster's georeference, and a
line crossing many chip borders coming back as one line.

The detector is the smallest one the model factory builds (the "kdnet_nano"
backbone, two feature levels, eight channels) and the chips are large, so
that the whole raster passes through a real detector in a few model calls."""
import tracemalloc

import cv2
import numpy as np
import pytest
import torch
from osgeo import gdal, osr

import kelvor_dravik.data.geo as geo
from kelvor_dravik.config import config_from_dict
from kelvor_dravik.engine.checkpoint import save_checkpoint
from kelvor_dravik.infer import tilewalk as tw
from kelvor_dravik.infer.predictor import Predictor
from kelvor_dravik.losses.criterion import DravikCriterion
from kelvor_dravik.models import build_model

from infer_helpers import CPU, LS, LineOracle, tiny_model_cfg

gdal.UseExceptions()
SIZE = 6000
GT = (500000.0, 0.5, 0.0, 4000000.0, 0.0, -0.5)
A, B = (150, 400), (5800, 5300)  # the red line's ends
CHIP, OVERLAP = 2048, 64  # a 3 x 3 grid


@pytest.fixture(scope="module")
def tif(tmp_path_factory):
    path = tmp_path_factory.mktemp("geo") / "tile.tif"
    ds = gdal.GetDriverByName("GTiff").Create(str(path), SIZE, SIZE, 3, gdal.GDT_Byte,
                                              options=["TILED=YES", "INTERLEAVE=PIXEL"])
    ds.SetGeoTransform(GT)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    # written in strips of 500 rows, so the test never holds the whole raster either
    for y0 in range(0, SIZE, 500):
        strip = np.full((500, SIZE, 3), 90, np.uint8)
        cv2.line(strip, (A[0], A[1] - y0), (B[0], B[1] - y0), (255, 0, 0), 5)
        for k in range(3):
            ds.GetRasterBand(k + 1).WriteArray(strip[..., k], 0, y0)
    ds = None
    return path


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    torch.manual_seed(0)
    nano = tiny_model_cfg(backbone="kdnet_nano", out_indices=[1, 2], num_levels=2, d_model=8, nhead=1,
                          dim_feedforward=8, num_instances=3, deformable_points=1)
    cfg = config_from_dict({"model": nano, "data": {"mode": "tiled", "tiled": {"chip": CHIP}},
                            "predict": {"overlap": OVERLAP, "batch_size": 2},
                            "eval": {"score_thresh": 0.0, "max_det": 3}})
    model = build_model(cfg, LS).train()
    crit = DravikCriterion(LS, {}, 1)
    opt = torch.optim.AdamW(model.parameters(), lr=1e-3)
    img = torch.rand(2, 3, 128, 128)
    # two lines per image: a road (4 vertices) and a segment (2 of 4 slots)
    road = [[0.2, 0.2], [0.4, 0.4], [0.6, 0.6], [0.8, 0.8]]
    seg = [[0.1, 0.9], [0.9, 0.1], [0.9, 0.1], [0.9, 0.1]]
    target = {"labels": torch.tensor([[1, 2], [2, 1]]), "inst_mask": torch.ones(2, 2, dtype=torch.bool),
              "points": torch.tensor([[road, seg], [seg, road]]),
              "valid": torch.tensor([[[1, 1, 1, 1], [1, 1, 0, 0]], [[1, 1, 0, 0], [1, 1, 1, 1]]]).bool(),
              "n_points": torch.tensor([[4, 2], [2, 4]])}
    losses = []
    for _ in range(2):
        loss = crit(model(img, target), target)["loss_total"]
        opt.zero_grad()
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert losses[-1] < losses[0]
    return save_checkpoint(tmp_path_factory.mktemp("ck") / "trained.pt", config=cfg, labelspace=LS, model=model,
                           epoch=1, metrics={"loss": losses[-1]})


def _spy_reads(monkeypatch):
    reads = []
    real = geo.read_raster_window

    def spy(path, x0, y0, w, h, **kw):
        reads.append((w, h))
        return real(path, x0, y0, w, h, **kw)

    monkeypatch.setattr(geo, "read_raster_window", spy)
    return reads


def test_trained_checkpoint_predicts_the_geotiff_in_chips(tif, trained, monkeypatch):
    reads = _spy_reads(monkeypatch)
    p = Predictor(trained, device="cpu")
    done = []
    tracemalloc.start()
    doc = p.predict_paths([str(tif)], progress=lambda d, n: done.append((d, n)))
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    n_chips = len(tw.make_grid(SIZE, SIZE, CHIP, OVERLAP))
    assert n_chips == 9 and done == [(2, 9), (4, 9), (6, 9), (8, 9), (9, 9)]
    assert len(reads) == n_chips and set(reads) == {(CHIP, CHIP)}
    # one batch of two windows (2 x 12.6 MB) at a time: far below the 108 MB
    # of the decoded raster
    assert peak < 40e6, peak
    (im,) = doc.images
    assert (im.width, im.height, im.source, im.file_name) == (SIZE, SIZE, "predict", str(tif))
    ref = geo.read_raster_georef(tif)[0].to_json()
    assert im.geo == ref and geo.GeoRef.from_json(im.geo).crs and im.geo["transform"]
    assert doc.annotations, "a model trained two steps still predicts lines at score 0"
    for a in doc.annotations:
        assert a.image_id == 0 and a.points.shape[0] >= 2
        assert (a.points >= 0).all() and (a.points <= SIZE).all()
    # the georeference maps image pixels to the raster's world coordinates
    world = geo.GeoRef.from_json(im.geo).pixel_to_world(np.array([[0.0, 0.0], [SIZE, SIZE]]))
    assert np.allclose(world, [[GT[0], GT[3]], [GT[0] + SIZE * GT[1], GT[3] + SIZE * GT[5]]])


def test_line_across_the_raster_comes_back_as_one_line(tif, monkeypatch):
    reads = _spy_reads(monkeypatch)
    src = tw.open_source(tif)
    oracle = LineOracle(keep=False)
    preds = tw.predict_tiled(src, oracle, LS, CHIP, OVERLAP, {"score_thresh": 0.5, "max_det": 5}, CPU,
                             batch_size=4)
    # the 3 x 3 grid: the diagonal line runs through five chips, cut at four borders
    assert len(oracle.calls) == 3 and len(reads) == 9 and set(reads) == {(CHIP, CHIP)}
    assert len(preds) == 1, [p["points"][[0, -1]] for p in preds]
    ends = sorted(map(tuple, preds[0]["points"][[0, -1]]))
    assert np.allclose(ends, [A, B], atol=4)
    assert preds[0]["cut_ends"] == (False, False)

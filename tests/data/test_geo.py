"""Georeferencing: GeoRef, CRS comparison and reprojection against osgeo.osr,
raster metadata and windowed reads against osgeo.gdal."""
import os
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal, osr

from kelvor_dravik.data import geo
from kelvor_dravik.data.geo import GeoRef, crs_equal, read_raster_georef, read_raster_window, reproject_fn

gdal.UseExceptions()
SYNTH = {"transform": [0.5, 0.0, 500000.0, 0.0, -0.5, 6000000.0], "crs": "EPSG:32633", "units": "m"}
GT = (500000.0, 0.5, 0.0, 6000000.0, 0.0, -0.5)


def write_tif(path, bands, gt=GT, epsg=32633, options=(), nodata=None):
    """bands: list of 2-D arrays of one dtype."""
    gtype = {np.uint8: gdal.GDT_Byte, np.uint16: gdal.GDT_UInt16, np.int16: gdal.GDT_Int16,
             np.float32: gdal.GDT_Float32}[bands[0].dtype.type]
    h, w = bands[0].shape
    ds = gdal.GetDriverByName("GTiff").Create(str(path), w, h, len(bands), gtype, options=list(options))
    if gt is not None:
        ds.SetGeoTransform(gt)
    if epsg is not None:
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(epsg)
        ds.SetProjection(srs.ExportToWkt())
    for i, b in enumerate(bands):
        ds.GetRasterBand(i + 1).WriteArray(b)
        if nodata is not None:
            ds.GetRasterBand(i + 1).SetNoDataValue(nodata)
    ds = None
    return path


@pytest.fixture
def rgb(tmp_path):
    img = np.random.default_rng(1).integers(0, 256, (120, 150, 3), dtype=np.uint8)
    path = write_tif(tmp_path / "rgb.tif", [img[..., k] for k in range(3)])
    return path, img


def osr_transform(src_epsg, dst_epsg, xy):
    s, d = osr.SpatialReference(), osr.SpatialReference()
    s.ImportFromEPSG(src_epsg)
    d.ImportFromEPSG(dst_epsg)
    for r in (s, d):
        r.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    ct = osr.CoordinateTransformation(s, d)
    return np.array([p[:2] for p in ct.TransformPoints([tuple(map(float, p)) for p in xy])])


# ----------------------------------------------------------------- GeoRef


def test_georef_round_trip_and_synthetic_tile_mapping():
    g = GeoRef.from_json(SYNTH)
    assert g.crs == "EPSG:32633" and g.units == "m"
    assert g.to_json() == SYNTH and list(g.to_json()) == ["transform", "crs", "units"]
    assert GeoRef.from_json(g.to_json()) == g
    assert g.gdal_transform == GT and GeoRef.from_gdal(GT, "EPSG:32633", "m") == g
    world = g.pixel_to_world(np.array([[0, 0], [256, 256], [1, 0]]))
    assert world.dtype == np.float64 and world.shape == (3, 2)
    assert world.tolist() == [[500000.0, 6000000.0], [500128.0, 5999872.0], [500000.5, 6000000.0]]
    np.testing.assert_allclose(g.world_to_pixel(world), [[0, 0], [256, 256], [1, 0]])
    assert g.pixel_to_world([]).shape == (0, 2)
    # a sheared, rotated transform follows x' = a x + b y + c, y' = d x + e y + f
    r = GeoRef((2.0, 0.5, 10.0, -0.25, -3.0, 7.0))
    assert r.pixel_to_world([[4.0, 8.0]]).tolist() == [[2 * 4 + 0.5 * 8 + 10, -0.25 * 4 - 3 * 8 + 7]]
    assert r.crs is None and GeoRef.from_json({"transform": [1, 0, 0, 0, 1, 0]}).crs is None


@pytest.mark.parametrize("bad, exc, msg", [
    ({"crs": "EPSG:4326"}, ValueError, "geo has no 'transform'"),
    ({"transform": [1, 2, 3]}, ValueError, "transform must hold six numbers, got 3"),
    ({"transform": [1, 0, 0, 0, float("nan"), 0]}, ValueError, "transform must hold finite numbers"),
    ({"transform": "abcdef"}, TypeError, "transform must be a sequence of six numbers"),
    ([1, 0, 0, 0, 1, 0], TypeError, "geo must be a mapping, got list"),
])
def test_georef_from_json_refuses_malformed_records(bad, exc, msg):
    with pytest.raises(exc, match=msg.replace("(", r"\(")):
        GeoRef.from_json(bad)


def test_pixel_to_world_refuses_other_shapes_and_singular_inverse():
    g = GeoRef.from_json(SYNTH)
    with pytest.raises(ValueError, match=r"points must be an n x 2 array of \(x, y\) rows, got shape \(3,\)"):
        g.pixel_to_world([1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="transform is not invertible"):
        GeoRef((1.0, 1.0, 0.0, 1.0, 1.0, 0.0)).world_to_pixel([[0.0, 0.0]])


# ----------------------------------------------------------------- CRS


@pytest.mark.parametrize("a, b, same", [
    ("EPSG:32633", "EPSG:32633", True),
    ("EPSG:4326", "urn:ogc:def:crs:EPSG::4326", True),
    ("EPSG:32633", "+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs", True),
    ("EPSG:4326", "EPSG:32633", False),
    ("EPSG:32633", "EPSG:32634", False),
    (None, None, True), ("", None, True), (None, "EPSG:4326", False),
])
def test_crs_equal(a, b, same):
    assert crs_equal(a, b) is same


def test_crs_text_is_never_read_as_a_file_or_url(tmp_path):
    prj = tmp_path / "x.prj"
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    prj.write_text(srs.ExportToWkt())
    for text in (str(prj), "http://127.0.0.1:9/crs", "not a crs"):
        with pytest.raises(ValueError, match="invalid CRS"):
            crs_equal(text, "EPSG:4326")
    with pytest.raises(TypeError, match="crs must be text or None, got int"):
        crs_equal(4326, "EPSG:4326")


def test_reproject_fn_matches_osr_longitude_first():
    rng = np.random.default_rng(0)
    xy = np.column_stack([rng.uniform(300000, 700000, 50), rng.uniform(5000000, 6500000, 50)])
    f = reproject_fn("EPSG:32633", "EPSG:4326")
    got = f(xy)
    want = osr_transform(32633, 4326, xy)
    assert got.shape == (50, 2) and got.dtype == np.float64
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9)
    assert 9 < got[:, 0].min() and got[:, 0].max() < 21 and got[:, 1].min() > 45  # longitude first
    # a large batch (computed without the interpreter lock) agrees as well
    big = np.tile(xy, (200, 1))
    np.testing.assert_array_equal(f(big), np.tile(got, (200, 1)))
    back = reproject_fn("EPSG:4326", "EPSG:32633")(got)
    np.testing.assert_allclose(back, xy, atol=1e-6)
    same = reproject_fn("EPSG:4326", "urn:ogc:def:crs:EPSG::4326")
    assert same(got).tolist() == got.tolist() and same([]).shape == (0, 2)


def test_reproject_outside_the_domain_gives_non_finite_values():
    f = reproject_fn("EPSG:4326", "EPSG:32633")
    out = f([[15.0, 54.0], [15.0, 100.0], [float("nan"), 1.0]])
    assert np.isfinite(out[0]).all()
    assert not np.isfinite(out[1]).any() and np.isnan(out[2, 0])
    with pytest.raises(ValueError, match="invalid CRS 'nope'"):
        reproject_fn("nope", "EPSG:4326")
    with pytest.raises(ValueError, match="source CRS is empty"):
        reproject_fn(None, "EPSG:4326")


# ----------------------------------------------------------------- raster metadata


def test_read_raster_georef(tmp_path, rgb):
    path, _ = rgb
    g, w, h, n, dtype = read_raster_georef(path)
    assert (w, h, n, dtype) == (150, 120, 3, "uint8")
    assert g == GeoRef.from_json(SYNTH)
    assert read_raster_georef(str(path))[0].to_json() == SYNTH
    bare = write_tif(tmp_path / "bare.tif", [np.zeros((4, 5), np.uint16)], gt=None, epsg=None)
    assert read_raster_georef(bare) == (None, 5, 4, 1, "uint16")
    no_crs = write_tif(tmp_path / "nocrs.tif", [np.zeros((4, 5), np.uint8)], epsg=None)
    g2 = read_raster_georef(no_crs)[0]
    assert g2.crs is None and g2.gdal_transform == GT
    wgs = write_tif(tmp_path / "wgs.tif", [np.zeros((4, 5), np.uint8)], gt=(10, 0.1, 0, 50, 0, -0.1), epsg=4326)
    assert read_raster_georef(wgs)[0].to_json() == {"transform": [0.1, 0.0, 10.0, 0.0, -0.1, 50.0],
                                                    "crs": "EPSG:4326", "units": "deg"}


def test_read_raster_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        read_raster_georef(tmp_path / "missing.tif")
    assert e.value.filename == str(tmp_path / "missing.tif")
    junk = tmp_path / "junk.tif"
    junk.write_text("not a raster")
    with pytest.raises(ValueError, match="cannot read raster .*junk.tif"):
        read_raster_window(junk, 0, 0, 2, 2)
    with pytest.raises(ValueError, match="embedded null byte"):
        read_raster_georef("a\0b.tif")


# ----------------------------------------------------------------- windows


@pytest.mark.parametrize("x0, y0, w, h", [(0, 0, 150, 120), (10, 20, 30, 40), (-7, -3, 40, 30),
                                          (140, 110, 32, 32), (-5, -5, 200, 200), (500, 0, 8, 8), (3, 4, 0, 5)])
def test_window_equals_the_raster_with_padding(rgb, x0, y0, w, h):
    path, img = rgb
    win = read_raster_window(path, x0, y0, w, h, pad_value=7)
    assert win.shape == (h, w, 3) and win.dtype == np.uint8 and win.flags.c_contiguous
    want = np.full((h, w, 3), 7, np.uint8)
    ys, xs = slice(max(y0, 0), min(y0 + h, 120)), slice(max(x0, 0), min(x0 + w, 150))
    if ys.stop > ys.start and xs.stop > xs.start:
        want[ys.start - y0:ys.stop - y0, xs.start - x0:xs.stop - x0] = img[ys, xs]
    np.testing.assert_array_equal(win, want)


@pytest.mark.parametrize("bands, chans", [((1, 2, 3), (0, 1, 2)), ((3, 2, 1), (2, 1, 0)), ((2,), (1, 1, 1)),
                                          ((3, 1), (2, 0, 0)), ((1, 2, 3, 3), (0, 1, 2)), ((2, 2), (1, 1, 1))])
def test_window_band_selection_always_gives_three_channels(rgb, bands, chans):
    path, img = rgb
    win = read_raster_window(path, 0, 0, 150, 120, bands=bands)
    np.testing.assert_array_equal(win, img[..., list(chans)])


@pytest.mark.parametrize("kw, msg", [
    (dict(bands=(4,)), r"band 4 out of range \(raster has 3 bands\)"), (dict(bands=(0,)), "band 0 out of range"),
    (dict(bands=()), "bands must not be empty"), (dict(stretch="gamma"), "unknown stretch 'gamma'"),
    (dict(pad_value=256), "pad_value must lie in 0..255, got 256"), (dict(w=-1), "window size must not be negative"),
    (dict(w=2 ** 62, h=2 ** 62), "window out of range"),
])
def test_window_refuses_bad_arguments(rgb, kw, msg):
    args = dict(x0=0, y0=0, w=4, h=4)
    args.update(kw)
    with pytest.raises(ValueError, match=msg):
        read_raster_window(rgb[0], **args)


def percentile_ref(values):
    """2nd and 98th percentile as the per-value histogram gives them."""
    v = np.sort(values.ravel())
    n = v.size
    lo = v[int(np.ceil(0.02 * n)) - 1]
    hi = v[int(np.ceil(0.98 * n)) - 1]
    return float(lo), float(hi)


def stretch_ref(values, lo, hi):
    y = values.astype(np.float64) * (255.0 / (hi - lo)) + (-lo * 255.0 / (hi - lo) + 0.5)
    return np.clip(np.nan_to_num(y, nan=0.0), 0, 255).astype(np.uint8)


def test_percentile_stretch_of_16_bit_bands(tmp_path):
    rng = np.random.default_rng(3)
    bands = [rng.integers(100 * (k + 1), 4000 * (k + 1), (64, 80), dtype=np.uint16) for k in range(3)]
    # one tile: GDAL's approximate statistics sample whole blocks, so here they are exact
    path = write_tif(tmp_path / "u16.tif", bands, options=["TILED=YES"])
    geo._close_rasters()
    win = read_raster_window(path, -4, 0, 88, 64)
    assert (win[:, :4] == 114).all()
    for k in range(3):
        lo, hi = percentile_ref(bands[k])
        np.testing.assert_array_equal(win[:, 4:84, k], stretch_ref(bands[k], lo, hi))
    # minmax and none
    mm = read_raster_window(path, 0, 0, 80, 64, stretch="minmax")
    none = read_raster_window(path, 0, 0, 80, 64, stretch="none")
    for k in range(3):
        np.testing.assert_array_equal(mm[..., k], stretch_ref(bands[k], float(bands[k].min()), float(bands[k].max())))
        np.testing.assert_array_equal(none[..., k], np.clip(bands[k], 0, 255).astype(np.uint8))


def test_eight_bit_bands_keep_their_values_under_percentile(rgb):
    path, img = rgb
    np.testing.assert_array_equal(read_raster_window(path, 0, 0, 150, 120), img)
    mm = read_raster_window(path, 0, 0, 150, 120, stretch="minmax")
    for k in range(3):
        np.testing.assert_array_equal(mm[..., k], stretch_ref(img[..., k], float(img[..., k].min()),
                                                              float(img[..., k].max())))


def test_float_raster_with_nan_and_int16(tmp_path):
    f = np.array([[np.nan, -3.0, 0.4], [254.9, 300.0, 17.0]], np.float32)
    path = write_tif(tmp_path / "f.tif", [f])
    np.testing.assert_array_equal(read_raster_window(path, 0, 0, 3, 2, bands=(1,), stretch="none")[..., 0],
                                  [[0, 0, 0], [254, 255, 17]])
    i16 = np.array([[-500, 0, 20], [200, 300, 1000]], np.int16)
    p2 = write_tif(tmp_path / "i16.tif", [i16])
    got = read_raster_window(p2, 0, 0, 3, 2, bands=(1,), stretch="minmax")
    np.testing.assert_array_equal(got[..., 1], stretch_ref(i16, -500.0, 1000.0))


def test_reads_follow_a_replaced_file_and_write_no_side_files(tmp_path):
    a = np.full((8, 8), 10, np.uint8)
    path = write_tif(tmp_path / "r.tif", [a, a, a])
    assert (read_raster_window(path, 0, 0, 8, 8) == 10).all()
    read_raster_window(path, 0, 0, 8, 8, stretch="minmax")
    b = np.arange(100, dtype=np.uint8).reshape(10, 10)
    write_tif(tmp_path / "new.tif", [b, b, b])
    os.replace(tmp_path / "new.tif", path)
    assert read_raster_georef(path)[1:3] == (10, 10)
    np.testing.assert_array_equal(read_raster_window(path, 0, 0, 10, 10)[..., 0], b)
    geo._close_rasters()
    assert sorted(os.listdir(tmp_path)) == ["r.tif"]  # no .aux.xml statistics beside the raster


@pytest.mark.parametrize("dtype", [np.uint16, np.float32, np.uint8])
@pytest.mark.parametrize("stretch", ["percentile", "minmax"])
def test_statistics_of_a_stretch_stay_in_memory(tmp_path, dtype, stretch):
    """The histogram of the percentile stretch marks GDAL's side-file state
    dirty: still no .aux.xml appears beside the raster when it is closed."""
    band = (np.arange(200 * 300).reshape(200, 300) % 3000).astype(dtype)
    path = write_tif(tmp_path / "s.tif", [band, band])
    first = read_raster_window(path, -5, -5, 50, 40, bands=(1, 2), stretch=stretch)
    geo._close_rasters()
    assert sorted(os.listdir(tmp_path)) == ["s.tif"]
    np.testing.assert_array_equal(read_raster_window(path, -5, -5, 50, 40, bands=(1, 2), stretch=stretch), first)
    geo._close_rasters()


def test_window_of_a_huge_raster_never_decodes_it_whole(tmp_path):
    """A 40,000 x 40,000 16-bit raster (9.6 GB decoded, tiny compressed): the
    percentile statistics and one window keep the process far below that."""
    code = f"""
import resource, sys
import numpy as np
from osgeo import gdal
gdal.UseExceptions()
gdal.SetCacheMax(64 * 1024 * 1024)
p = {str(tmp_path / 'huge.tif')!r}
ds = gdal.GetDriverByName('GTiff').Create(p, 40000, 40000, 3, gdal.GDT_UInt16,
                                          options=['TILED=YES', 'COMPRESS=DEFLATE', 'SPARSE_OK=TRUE'])
for b in range(3):
    ds.GetRasterBand(b + 1).WriteArray(np.arange(256 * 256, dtype=np.uint16).reshape(256, 256) % 4000, 39000, 39000)
ds = None
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
from kelvor_dravik.data.geo import read_raster_window
w = read_raster_window(p, 38900, 38900, 512, 512)
assert w.shape == (512, 512, 3)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=root, timeout=300,
                       env={**os.environ, "PYTHONPATH": root})
    assert r.returncode == 0, r.stderr
    grown_mb = int(r.stdout.split()[-1])
    assert grown_mb < 500, f"peak memory grew by {grown_mb} MB"


NO_MEMORY = r"""
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from kelvor_dravik.data.geo import GeoRef, reproject_fn
many = np.broadcast_to(np.zeros(2), (2 ** 35, 2))  # a 512 GB copy to read it
g = GeoRef((1.0, 0.0, 0.0, 0.0, -1.0, 0.0), "EPSG:3857", "m")
for f in (g.pixel_to_world, g.world_to_pixel, reproject_fn("EPSG:4326", "EPSG:3857")):
    try:
        f(many)
    except MemoryError:
        print("MemoryError")
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator aborts on an impossible allocation instead of failing it")
def test_points_that_cannot_be_copied_raise_memory_error(run_child):
    assert run_child(NO_MEMORY).split() == ["MemoryError"] * 3

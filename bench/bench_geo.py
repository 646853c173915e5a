"""Windowed raster reads: kelvor_dravik.data.geo.read_raster_window beside a
plain Python + osgeo.gdal + NumPy reader of the same windows.

An 8,192 x 8,192 three-band GeoTIFF (8-bit, striped and tiled; 16-bit with
the percentile stretch) is read as the tiled inference walks it: 1,024-pixel
chips with 256 pixels of overlap, the last row and column padded.  The
reference opens the file per window; ours keeps a few handles open between
calls, so GDAL's block cache serves what overlapping windows share (each timed
pass starts with no handle open).
"""
import os
import sys
import tempfile

import numpy as np
from osgeo import gdal, osr

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kdbench import compare, print_table  # noqa: E402

from kelvor_dravik.data.geo import _close_rasters, read_raster_window  # noqa: E402

gdal.UseExceptions()
SIZE, CHIP, STRIDE = 8192, 1024, 768


def write_raster(path, dtype, options):
    drv = gdal.GetDriverByName("GTiff")
    gtype = gdal.GDT_Byte if dtype == np.uint8 else gdal.GDT_UInt16
    ds = drv.Create(path, SIZE, SIZE, 3, gtype, options=options)
    ds.SetGeoTransform((500000.0, 0.5, 0.0, 6000000.0, 0.0, -0.5))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    rng = np.random.default_rng(0)
    hi = 256 if dtype == np.uint8 else 4096
    for b in range(3):
        ds.GetRasterBand(b + 1).WriteArray(rng.integers(0, hi, (SIZE, SIZE), dtype=dtype))
    ds = None


def windows():
    starts = list(range(0, SIZE - CHIP + 1, STRIDE))
    if starts[-1] + CHIP < SIZE:
        starts.append(starts[-1] + STRIDE)
    return [(x, y) for y in starts for x in starts]


_ref_ranges = {}


def ref_window(path, x0, y0, w, h, bands=(1, 2, 3), stretch="percentile", pad_value=114):
    ds = gdal.Open(path)
    W, H = ds.RasterXSize, ds.RasterYSize
    out = np.full((h, w, 3), pad_value, dtype=np.uint8)
    ix0, iy0, ix1, iy1 = max(x0, 0), max(y0, 0), min(x0 + w, W), min(y0 + h, H)
    if ix1 <= ix0 or iy1 <= iy0:
        return out
    chans = [bands[min(k, len(bands) - 1)] for k in range(3)]
    arr = ds.ReadAsArray(ix0, iy0, ix1 - ix0, iy1 - iy0, band_list=chans)
    block = arr.transpose(1, 2, 0)
    if arr.dtype != np.uint8 and stretch == "percentile":
        scaled = np.empty(block.shape, dtype=np.uint8)
        for k, b in enumerate(chans):
            key = (path, b)
            if key not in _ref_ranges:
                band = ds.GetRasterBand(b)
                mn, mx = band.ComputeRasterMinMax(True)
                nb = int(mx - mn) + 1
                hist = np.array(band.GetHistogram(mn - 0.5, mx + 0.5, nb, True, True), dtype=np.float64)
                cum = np.cumsum(hist)
                lo = mn - 0.5 + (np.searchsorted(cum, 0.02 * cum[-1]) + 0.5)
                hi = mn - 0.5 + (np.searchsorted(cum, 0.98 * cum[-1]) + 0.5)
                _ref_ranges[key] = (lo, hi)
            lo, hi = _ref_ranges[key]
            v = block[..., k].astype(np.float32) * np.float32(255.0 / (hi - lo)) + np.float32(-lo * 255.0 / (hi - lo) + 0.5)
            scaled[..., k] = np.clip(v, 0, 255).astype(np.uint8)
        block = scaled
    out[iy0 - y0:iy1 - y0, ix0 - x0:ix1 - x0] = block
    return out


def main():
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        cases = [
            ("uint8 striped", np.uint8, []),
            ("uint8 tiled 256", np.uint8, ["TILED=YES"]),
            ("uint16 percentile", np.uint16, ["TILED=YES"]),
        ]
        wins = windows()
        for name, dtype, opts in cases:
            path = os.path.join(tmp, name.replace(" ", "_") + ".tif")
            write_raster(path, dtype, opts)
            # every pass starts cold: no handle or block kept from the previous one
            ours = lambda: (_close_rasters(), [read_raster_window(path, x, y, CHIP, CHIP) for x, y in wins])[1]  # noqa: E731
            ref = lambda: [ref_window(path, x, y, CHIP, CHIP) for x, y in wins]  # noqa: E731
            a, b = ours(), ref()
            same = all(np.array_equal(p, q) for p, q in zip(a, b))
            assert same, f"{name}: readers disagree"
            rows.append(compare(f"{name}: {len(wins)} windows of {CHIP}^2", ours, ref, warmup=1, repeat=3,
                                note="same pixels"))
            os.remove(path)
    print_table(f"read_raster_window over a {SIZE} x {SIZE} x 3 GeoTIFF (load {os.getloadavg()[0]:.1f})", rows)


if __name__ == "__main__":
    main()

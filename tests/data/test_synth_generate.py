import json
import os
import shutil
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from kelvor_dravik.data import synth
from kelvor_dravik.data.dravik_json import DravikDoc

from synth_helpers import labelspace, reference

SynthOptions = synth.SynthOptions


def read_png(path):
    import cv2
    img = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    return img[..., ::-1]


def test_default_set(tmp_path):
    ls = labelspace()
    doc = synth.generate(tmp_path, ls)
    assert sorted(os.listdir(tmp_path)) == ["dravik.json", "images"]
    assert sorted(os.listdir(tmp_path / "images")) == [f"{i:05d}.png" for i in range(64)]
    assert len(doc.images) == 64
    loaded = DravikDoc.load(tmp_path / "dravik.json")
    assert loaded.to_dict() == json.loads(json.dumps(doc.to_dict()))  # tuples come back as lists
    info = doc.info
    assert list(info) == ["format", "version", "source", "labelspace", "generator", "synth"]
    assert info["source"] == "synth" and info["labelspace"] == "synthetic"
    assert info["synth"]["size"] == 256 and loaded.info["synth"]["thickness"] == [2, 5]
    assert loaded.info["synth"]["formats"] == ["dravik"]
    for im in doc.images[:10]:
        assert (im.width, im.height, im.source, im.group) == (256, 256, "synth", f"g{im.id % 8}")
        assert im.geo is None
    assert [a.id for a in doc.annotations] == list(range(len(doc.annotations)))


def test_set_matches_reference_and_is_independent_of_its_length(tmp_path):
    ls = labelspace()
    opts = SynthOptions(n_images=12, size=64, formats=("dravik", "labelme"), seed=4)
    ours = synth.generate(tmp_path / "ours", ls, opts)
    ref = reference.generate(tmp_path / "ref", ls, opts)
    for name in ["dravik.json"] + [f"images/{i:05d}.png" for i in range(12)] + \
            [f"labelme/images/{i:05d}.json" for i in range(12)]:
        assert (tmp_path / "ours" / name).read_bytes() == (tmp_path / "ref" / name).read_bytes(), name
    assert ours.to_dict() == ref.to_dict()
    # image i depends only on (seed, i): a shorter set is a prefix
    short = synth.generate(tmp_path / "short", ls, SynthOptions(n_images=3, size=64, seed=4))
    assert [a.to_dict() for a in short.annotations] == \
        [a.to_dict() for a in ours.annotations if a.image_id < 3]
    for i in range(3):
        name = f"images/{i:05d}.png"
        assert (tmp_path / "short" / name).read_bytes() == (tmp_path / "ours" / name).read_bytes()
    img, _ = synth.render_scene(2, ls, opts)
    np.testing.assert_array_equal(read_png(tmp_path / "ours" / "images/00002.png"), img)


def test_small_cases(tmp_path):
    ls = labelspace()
    empty = synth.generate(tmp_path / "e", ls, SynthOptions(n_images=0, geo=True, formats=()))
    assert empty.images == [] and empty.annotations == []
    assert os.listdir(tmp_path / "e" / "images") == [] and not (tmp_path / "e" / "geo").exists()
    cv = synth.generate(str(tmp_path / "c"), ls, SynthOptions(n_images=10, size=32, formats=("cvat",)))
    assert sorted(os.listdir(tmp_path / "c")) == ["cvat.xml", "dravik.json", "images"]
    assert [im.group for im in cv.images][8:] == ["g0", "g1"]
    # lineless images get a record and no annotations
    none = synth.generate(tmp_path / "n", ls, SynthOptions(n_images=2, size=32, min_lines=0, max_lines=0))
    assert len(none.images) == 2 and none.annotations == []


def test_invalid_options_write_nothing(tmp_path):
    with pytest.raises(ValueError, match="unknown formats"):
        synth.generate(tmp_path / "x", labelspace(), SynthOptions(formats=("svg",)))
    assert not (tmp_path / "x").exists()


def test_writers_are_imported_at_the_call(tmp_path, monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "kelvor_dravik.infer.writers.cvat_xml", None)
    synth.generate(tmp_path / "a", labelspace(), SynthOptions(n_images=1, size=32))
    with pytest.raises(ImportError):
        synth.generate(tmp_path / "b", labelspace(), SynthOptions(n_images=1, size=32, formats=("cvat",)))
    assert (tmp_path / "b" / "dravik.json").exists()  # written before the CVAT step


def test_ids_are_counted_not_rescanned(tmp_path, monkeypatch):
    calls = []
    real = DravikDoc.next_annotation_id

    def counting(self):
        calls.append(1)
        return real(self)

    monkeypatch.setattr(DravikDoc, "next_annotation_id", counting)
    doc = synth.generate(tmp_path, labelspace(), SynthOptions(n_images=6, size=32))
    assert len(doc.annotations) > 6 and len(calls) <= 1
    assert [a.id for a in doc.annotations] == list(range(len(doc.annotations)))


def test_a_replaced_save_rgb_is_called_for_every_image(tmp_path, monkeypatch):
    # the images go through the module's save_rgb whatever it is bound to
    from kelvor_dravik.data import viz
    calls = []

    def recording(path, image):
        calls.append((os.fspath(path), image.shape))
        viz.save_rgb(path, image)

    monkeypatch.setattr(synth, "save_rgb", recording)
    synth.generate(tmp_path, labelspace(), SynthOptions(n_images=3, size=32))
    assert calls == [(os.fspath(tmp_path / f"images/{i:05d}.png"), (32, 32, 3)) for i in range(3)]


def test_images_are_replaced_whole_and_through_links(tmp_path):
    # many images flushed together at the end are still atomic, link-following replacements
    (tmp_path / "images").mkdir()
    outside = tmp_path / "kept.png"
    outside.write_bytes(b"old")
    os.chmod(outside, 0o640)
    (tmp_path / "images" / "00001.png").symlink_to(outside)
    synth.generate(tmp_path, labelspace(), SynthOptions(n_images=70, size=32))
    assert (tmp_path / "images" / "00001.png").is_symlink()
    assert outside.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and outside.stat().st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path / "images")) == [f"{i:05d}.png" for i in range(70)]  # no temporaries


# ---------------------------------------------------------------- geo tile

@pytest.fixture(scope="module")
def geo_set(tmp_path_factory):
    root = tmp_path_factory.mktemp("geo")
    doc = synth.generate(root, labelspace(), SynthOptions(n_images=3, geo=True, max_lines=8))
    return root, doc


def test_geo_tile_files_and_record(geo_set):
    root, doc = geo_set
    assert sorted(os.listdir(root)) == ["dravik.json", "geo", "images"]
    assert {"tile.tif", "tile.shp", "tile.shx", "tile.dbf", "tile.prj", "tile.geojson"} <= set(os.listdir(root / "geo"))
    georef = {"transform": [0.5, 0.0, 500000.0, 0.0, -0.5, 6000000.0], "crs": "EPSG:32633", "units": "m"}
    assert doc.images[0].geo == georef and [im.geo for im in doc.images[1:]] == [None, None]
    assert DravikDoc.load(root / "dravik.json").images[0].geo == georef


def test_geo_tile_reads_back(geo_set):
    from osgeo import gdal, ogr, osr
    gdal.UseExceptions()
    root, doc = geo_set
    ds = gdal.Open(str(root / "geo" / "tile.tif"))
    assert (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) == (256, 256, 3)
    assert ds.GetGeoTransform() == (500000.0, 0.5, 0.0, 6000000.0, 0.0, -0.5)
    srs = osr.SpatialReference(wkt=ds.GetProjection())
    assert srs.GetAuthorityCode(None) == "32633"
    assert all(ds.GetRasterBand(b).DataType == gdal.GDT_Byte for b in (1, 2, 3))
    pixels = np.stack([ds.GetRasterBand(b).ReadAsArray() for b in (1, 2, 3)], axis=-1)
    np.testing.assert_array_equal(pixels, read_png(root / "images" / "00000.png"))

    anns = [a for a in doc.annotations if a.image_id == 0]
    shp = ogr.Open(str(root / "geo" / "tile.shp"))
    layer = shp.GetLayer(0)
    assert layer.GetGeomType() == ogr.wkbLineString and layer.GetFeatureCount() == len(anns) > 0
    defn = layer.GetLayerDefn()
    fields = [(defn.GetFieldDefn(i).GetName(), defn.GetFieldDefn(i).GetType(), defn.GetFieldDefn(i).GetWidth())
              for i in range(defn.GetFieldCount())]
    assert fields[0] == ("class", ogr.OFTString, 64) and fields[1][0] == "ann_id"
    assert fields[1][1] in (ogr.OFTInteger, ogr.OFTInteger64)
    gj = json.loads((root / "geo" / "tile.geojson").read_text())
    assert gj["type"] == "FeatureCollection"
    assert gj["crs"] == {"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::32633"}}
    # the GeoTIFF and the GeoJSON carry the CRS for GDAL (its shapefile reader does not take the
    # one-line WKT2 of tile.prj as the layer's CRS)
    gj_ds = ogr.Open(str(root / "geo" / "tile.geojson"))
    assert gj_ds.GetLayer(0).GetSpatialRef().GetAuthorityCode(None) == "32633"
    for a, feat, f in zip(anns, layer, gj["features"]):
        world = [[0.5 * x + 0.0 * y + 500000.0, 0.0 * x + -0.5 * y + 6000000.0] for x, y in a.points.tolist()]
        name = doc.category_name(a.category_id)
        assert f == {"type": "Feature", "properties": {"class": name, "ann_id": a.id},
                     "geometry": {"type": "LineString", "coordinates": world}}
        assert feat.GetField("class") == name and feat.GetField("ann_id") == a.id
        np.testing.assert_array_equal(np.array(feat.GetGeometryRef().GetPoints()), world)
    # the world coordinates of image 0 and the GeoTIFF extent agree
    ext = layer.GetExtent()
    assert 500000.0 <= ext[0] <= ext[1] <= 500128.0 and 5999872.0 <= ext[2] <= ext[3] <= 6000000.0


def test_geo_text_files(geo_set):
    root, _ = geo_set
    text = (root / "geo" / "tile.geojson").read_text(encoding="ascii")
    assert text.startswith('{\n "type": "FeatureCollection",\n "crs": {') and "\\u00df" in text
    prj = (root / "geo" / "tile.prj").read_text(encoding="utf-8")
    assert prj.startswith('PROJCRS["WGS 84 / UTM zone 33N"') and "\n" not in prj
    assert 'ID["EPSG",32633]' in prj


@pytest.mark.skipif(shutil.which("gdalinfo") is None, reason="gdal-bin is not installed")
def test_gdal_tools_accept_the_tile(geo_set):
    root, _ = geo_set
    info = subprocess.run(["gdalinfo", str(root / "geo" / "tile.tif")], capture_output=True, text=True, check=True)
    assert "Size is 256, 256" in info.stdout and "Band 3" in info.stdout and "UTM zone 33N" in info.stdout
    for name in ("tile.shp", "tile.geojson"):
        out = subprocess.run(["ogrinfo", "-al", "-so", str(root / "geo" / name)], capture_output=True, text=True,
                             check=True)
        assert "Line String" in out.stdout and "ann_id" in out.stdout
        assert "ERROR" not in out.stderr


def test_write_geo_directly(tmp_path):
    doc = DravikDoc.new([{"id": 1, "name": "road"}])
    from kelvor_dravik.data.dravik_json import DravikAnnotation
    anns = [DravikAnnotation(id=7, image_id=0, category_id=5, points=[[0.0, 0.0], [256.0, 256.0], [1.0, 0.0]])]
    img = np.zeros((10, 20, 3), np.uint8)
    rec = synth._write_geo(tmp_path, img, anns, doc)
    assert rec == {"transform": [0.5, 0.0, 500000.0, 0.0, -0.5, 6000000.0], "crs": "EPSG:32633", "units": "m"}
    gj = json.loads((tmp_path / "geo" / "tile.geojson").read_text())
    f = gj["features"][0]
    assert f["properties"] == {"class": "5", "ann_id": 7}
    assert f["geometry"]["coordinates"] == [[500000.0, 6000000.0], [500128.0, 5999872.0], [500000.5, 6000000.0]]
    from osgeo import gdal
    gdal.UseExceptions()
    ds = gdal.Open(str(tmp_path / "geo" / "tile.tif"))
    assert (ds.RasterXSize, ds.RasterYSize) == (20, 10)
    ds = None
    # an empty list still writes all four outputs; files are replaced
    synth._write_geo(tmp_path, img, [], doc)
    assert json.loads((tmp_path / "geo" / "tile.geojson").read_text())["features"] == []
    from osgeo import ogr
    shp = ogr.Open(str(tmp_path / "geo" / "tile.shp"))  # the layer lives as long as its data set
    layer = shp.GetLayer(0)
    assert layer.GetFeatureCount() == 0 and layer.GetLayerDefn().GetFieldCount() == 2
    with pytest.raises(ValueError):
        synth._write_geo(tmp_path, np.zeros((4, 4), np.uint8), [], doc)


# ---------------------------------------------------------------- other formats

def test_cvat_file(tmp_path):
    ls = labelspace()
    doc = synth.generate(tmp_path, ls, SynthOptions(n_images=4, size=64, formats=("cvat",)))
    root = ET.parse(tmp_path / "cvat.xml").getroot()
    assert root.tag == "annotations" and root.findtext("version") == "1.1"
    labels = [(l.findtext("name"), l.findtext("type")) for l in root.iter("label")]
    assert labels == [(c.name, "polyline") for c in ls.classes]
    images = root.findall("image")
    assert [(i.get("id"), i.get("name"), i.get("width")) for i in images] == \
        [(str(im.id), im.file_name, "64") for im in doc.images]
    lines = [p for i in images for p in i.findall("polyline")]
    assert len(lines) == len(doc.annotations)
    for p, a in zip(lines, doc.annotations):
        assert p.get("label") == doc.category_name(a.category_id) and p.get("source") == "manual"
        pts = np.array([[float(v) for v in xy.split(",")] for xy in p.get("points").split(";")])
        np.testing.assert_allclose(pts, a.points, atol=0.005)


def test_labelme_files_open_in_labelme(tmp_path):
    label_file = pytest.importorskip("labelme.label_file", reason="the LabelMe tool (Debian package labelme) is not installed")
    doc = synth.generate(tmp_path, labelspace(), SynthOptions(n_images=3, size=64, formats=("labelme",)))
    groups = doc.anns_by_image()
    for im in doc.images:
        path = tmp_path / "labelme" / "images" / f"{im.id:05d}.json"
        lf = label_file.LabelFile(str(path))
        assert lf.imagePath == f"../../images/{im.id:05d}.png"
        assert lf.imageData  # the tool found and read the image through imagePath
        assert len(lf.shapes) == len(groups[im.id])
        for s, a in zip(lf.shapes, groups[im.id]):
            assert s["label"] == doc.category_name(a.category_id)
            assert s["shape_type"] == ("line" if len(a.points) == 2 else "linestrip")
            np.testing.assert_allclose(s["points"], a.points, atol=5e-4)


def test_geo_tile_regeneration_keeps_modes_and_leaves_no_temporaries(tmp_path):
    # each tile file is replaced whole through the atomic writer (a temporary
    # folder for GDAL, then one rename per file): a private file stays private
    opts = SynthOptions(n_images=1, geo=True, max_lines=3, formats=())
    synth.generate(tmp_path, labelspace(), opts)
    geo = tmp_path / "geo"
    names = ["tile.tif", "tile.shp", "tile.shx", "tile.dbf", "tile.prj", "tile.geojson"]
    for i, name in enumerate(names):
        os.chmod(geo / name, 0o600 if i % 2 else 0o640)
    synth.generate(tmp_path, labelspace(), SynthOptions(n_images=1, geo=True, max_lines=3, formats=(), seed=5))
    assert [oct(os.stat(geo / n).st_mode & 0o777) for n in names] == \
        [oct(0o600 if i % 2 else 0o640) for i in range(len(names))]
    assert sorted(os.listdir(geo)) == sorted(names)
    from osgeo import gdal
    assert gdal.Open(str(geo / "tile.tif")).RasterXSize == opts.size


KEEP_WRITING = r"""
import sys
sys.path.insert(0, sys.argv[1]); sys.path.insert(0, sys.argv[1] + "/tests/data")
from kelvor_dravik.data import synth
from synth_helpers import labelspace
seed = 0
while True:
    synth._write_geo(sys.argv[2], __import__("numpy").full((256, 256, 3), seed % 250, "uint8"), [], None)
    seed += 1
    if seed == 3:
        print("writing", flush=True)
"""


def test_geo_tile_killed_while_writing_leaves_whole_files(tmp_path):
    # kill -9 at some moment of a rewrite: every tile file is the old one or
    # the new one, never a torn file
    import signal
    import sys
    import time
    from osgeo import gdal, ogr
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for delay in (0.05, 0.13, 0.21, 0.34):
        proc = subprocess.Popen([sys.executable, "-c", KEEP_WRITING, root, tmp_path], stdout=subprocess.PIPE)
        assert proc.stdout.readline() == b"writing\n"
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        ds = gdal.Open(str(tmp_path / "geo" / "tile.tif"))
        assert ds.GetRasterBand(1).Checksum() >= 0 and ds.RasterXSize == 256
        shapes = ogr.Open(str(tmp_path / "geo" / "tile.shp"))
        assert shapes.GetLayer().GetFeatureCount() == 0
        json.loads((tmp_path / "geo" / "tile.geojson").read_text())

"""The GeoJSON writer: bytes against a plain json + osgeo.osr rendering of the
same steps, read back by OGR (ogrinfo and osgeo.ogr), checks and messages,
chip dissolving, reprojection caching, and the atomic write."""
import json
import math
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from osgeo import ogr, osr

from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage
from kelvor_dravik.data.tiling import chip_to_parent
from kelvor_dravik.infer.writers import geojson as gj
from kelvor_dravik.infer.writers.geojson import write_geojson
from kelvor_dravik.labelspace import LabelSpace

ogr.UseExceptions()
UTM = {"transform": [0.5, 0.0, 500000.0, 0.0, -0.5, 6000000.0], "crs": "EPSG:32633", "units": "m"}
UTM34 = {"transform": [1.0, 0.0, 400000.0, 0.0, -1.0, 5500000.0], "crs": "EPSG:32634", "units": "m"}
CATS = [{"id": 1, "name": "road"}, {"id": 2, "name": "rivi\u00e8re"}]


def ann(i, image_id, pts, cid=1, score=None):
    return DravikAnnotation(i, image_id, cid, np.asarray(pts, dtype=np.float64), score=score)


def osr_ct(src, dst="EPSG:4326"):
    s, d = osr.SpatialReference(), osr.SpatialReference()
    s.SetFromUserInput(src)
    d.SetFromUserInput(dst)
    for r in (s, d):
        r.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return osr.CoordinateTransformation(s, d)


def reference_text(doc, labelspace=None, to_wgs84=True, dissolve_chips=False):
    """The writer's steps in plain Python: json.dumps of the collection, world
    coordinates by the affine transform, reprojection by osgeo.osr."""
    images = doc.image_by_id()
    cts, seen, features = {}, set(), []
    for a in doc.annotations:
        im = images[a.image_id]
        cid = a.category_id
        name = None
        if labelspace is not None:
            try:
                name = labelspace.spec(cid).name
            except Exception:
                name = None
        if name is None:
            name = doc.category_name(cid)
        props = {"class": name, "category_id": int(cid)}
        if a.score is not None:
            props["score"] = round(float(a.score), 5)
        props.update({"image_id": int(im.id), "n_vertices": len(a.points), "image": im.file_name})
        if im.parent and im.parent.get("image") is not None:
            props["parent_image"] = str(im.parent["image"])
        if dissolve_chips and im.parent:
            p = im.parent
            pp = chip_to_parent(a.points, float(p.get("x0", 0.0)), float(p.get("y0", 0.0)), float(p.get("scale", 1.0)))
            key = (str(p.get("image")), int(cid), tuple(np.round(pp, 3).ravel().tolist()))
            if key in seen:
                continue
            seen.add(key)
        t = im.geo["transform"]
        world = [[t[0] * x + t[1] * y + t[2], t[3] * x + t[4] * y + t[5]] for x, y in a.points.tolist()]
        if to_wgs84:
            crs = im.geo["crs"]
            ct = cts.setdefault(crs, osr_ct(crs))
            world = [list(p[:2]) for p in ct.TransformPoints(world)]
        features.append({"type": "Feature", "geometry": {"type": "LineString", "coordinates": world},
                         "properties": props})
    coll = {"type": "FeatureCollection", "features": features}
    if not to_wgs84 and doc.images:
        coll["crs"] = {"type": "name", "properties": {"name": doc.images[0].geo["crs"]}}
    return json.dumps(coll)


@pytest.fixture
def doc():
    d = DravikDoc.new(CATS, source="predict")
    d.add_image(DravikImage(0, "tile_\u00e9t\u00e9.tif", 8192, 8192, geo=UTM))
    d.add_image(DravikImage(1, "other.tif", 100, 100, geo=dict(UTM, transform=[0.5, 0.0, 504096.0, 0.0, -0.5, 6000000.0])))
    d.add_annotation(ann(0, 0, [[0, 0], [100.5, 200.25], [4000, 8000]], 1, 0.123456))
    d.add_annotation(ann(1, 1, [[10, 10], [20, 30]], 2, 1))
    d.add_annotation(ann(2, 0, [[5, 5], [6, 7]], 7))
    d.add_annotation(ann(3, 1, [[1e-3, 2e-5], [99.999999, 0.1]], 1, 0.0))
    return d


def chip_doc():
    d = DravikDoc.new(CATS)
    chip = lambda i, x0, **kw: DravikImage(i, f"chip{i}.png", 64, 64, geo=dict(  # noqa: E731
        UTM, transform=[0.5, 0.0, 500000.0 + 0.5 * x0, 0.0, -0.5, 6000000.0]), parent=dict(kw, x0=x0, y0=0))
    d.add_image(chip(0, 0, image="big.tif"))
    d.add_image(chip(1, 32, image="big.tif"))
    d.add_image(chip(2, 32, image="other.tif"))
    d.add_image(DravikImage(3, "nolineage.png", 64, 64, geo=UTM, parent={"image": None, "x0": 32, "y0": 0}))
    d.add_image(DravikImage(4, "plain.png", 64, 64, geo=UTM, parent={}))
    line = [[40.0, 3.0], [50.0004, 5.0]]
    shifted = [[8.0, 3.0], [18.0, 5.0]]  # the same line seen from the chip at x0 = 32
    d.add_annotation(ann(0, 0, line))
    d.add_annotation(ann(1, 1, shifted))          # duplicate of 0 in the parent frame
    d.add_annotation(ann(2, 1, shifted[::-1]))    # reversed: kept
    d.add_annotation(ann(3, 1, shifted, cid=2))   # other class: kept
    d.add_annotation(ann(4, 2, shifted))          # other parent: kept
    d.add_annotation(ann(5, 3, shifted))          # parent "None"
    d.add_annotation(ann(6, 3, [[8.0, 3.0], [18.0, 5.0]]))  # duplicate under "None"
    d.add_annotation(ann(7, 4, line))             # no chip: never dissolved
    d.add_annotation(ann(8, 4, line))
    return d


# ----------------------------------------------------------------- bytes


@pytest.mark.parametrize("to_wgs84", [True, False])
def test_text_equals_json_dumps_of_the_collection(tmp_path, doc, to_wgs84):
    out = write_geojson(doc, str(tmp_path / "preds.geojson"), to_wgs84=to_wgs84)
    assert out == tmp_path / "preds.geojson" and isinstance(out, Path)
    raw = out.read_bytes()
    assert raw.decode("ascii") == reference_text(doc, to_wgs84=to_wgs84)
    coll = json.loads(raw)
    assert list(coll) == (["type", "features"] if to_wgs84 else ["type", "features", "crs"])
    props = [f["properties"] for f in coll["features"]]
    assert props[0] == {"class": "road", "category_id": 1, "score": 0.12346, "image_id": 0, "n_vertices": 3,
                        "image": "tile_\u00e9t\u00e9.tif"}
    assert [p.get("score") for p in props] == [0.12346, 1.0, None, 0.0]
    assert props[2]["class"] == "7" and props[1]["class"] == "rivi\u00e8re"
    assert b"\\u00e8" in raw and b"\\u00e9" in raw
    assert [list(f) for f in coll["features"]] == [["type", "geometry", "properties"]] * 4
    if not to_wgs84:
        assert coll["crs"] == {"type": "name", "properties": {"name": "EPSG:32633"}}
        assert coll["features"][0]["geometry"]["coordinates"] == [[500000.0, 6000000.0], [500050.25, 5999899.875],
                                                                  [502000.0, 5996000.0]]


def test_chips_and_label_space_match_the_reference(tmp_path):
    d = chip_doc()
    ls = LabelSpace.from_dict([{"id": 1, "name": "Road", "n_points": 2}])
    for dissolve in (False, True):
        out = write_geojson(d, tmp_path / "c.geojson", ls, True, dissolve)
        assert out.read_text() == reference_text(d, ls, True, dissolve)
    feats = json.loads(write_geojson(d, tmp_path / "c.geojson", ls, dissolve_chips=True).read_text())["features"]
    # ids 1 and 6 are dropped; reversed, other class, other parent and non-chips stay
    assert len(feats) == 7
    # the label space has no class 2: the document's name is used
    assert [f["properties"]["class"] for f in feats] == ["Road", "Road", "rivi\u00e8re"] + ["Road"] * 4
    assert [f["properties"].get("parent_image") for f in feats] == ["big.tif", "big.tif", "big.tif", "other.tif",
                                                                    None, None, None]


# ----------------------------------------------------------------- OGR reads it back


def test_ogr_reads_features_crs_coordinates_and_properties(tmp_path, doc):
    out = write_geojson(doc, tmp_path / "w.geojson")
    ds = ogr.Open(str(out))
    layer = ds.GetLayer(0)
    assert layer.GetFeatureCount() == 4
    assert layer.GetGeomType() == ogr.wkbLineString
    srs = layer.GetSpatialRef()
    assert srs.GetAuthorityCode(None) == "4326"
    ct = osr_ct("EPSG:32633")
    for f, a in zip(layer, doc.annotations):
        g = f.GetGeometryRef()
        assert g.GetGeometryName() == "LINESTRING" and g.GetPointCount() == len(a.points)
        t = doc.image_by_id()[a.image_id].geo["transform"]
        world = [(t[0] * x + t[1] * y + t[2], t[3] * x + t[4] * y + t[5]) for x, y in a.points.tolist()]
        want = [p[:2] for p in ct.TransformPoints(world)]
        for k, (lon, lat) in enumerate(want):
            assert abs(g.GetX(k) - lon) <= 1e-9 and abs(g.GetY(k) - lat) <= 1e-9
        assert f.GetField("category_id") == int(a.category_id)
        assert f.GetField("image_id") == a.image_id
        assert f.GetField("n_vertices") == len(a.points)
    layer.ResetReading()
    first = layer.GetNextFeature()
    assert first.GetField("class") == "road" and first.GetField("image") == "tile_\u00e9t\u00e9.tif"
    assert math.isclose(first.GetField("score"), 0.12346)

    native = write_geojson(doc, tmp_path / "n.geojson", to_wgs84=False)
    nds = ogr.Open(str(native))  # the layer lives only as long as its data set
    nl = nds.GetLayer(0)
    assert nl.GetSpatialRef().GetAuthorityCode(None) == "32633"
    feat = nl.GetNextFeature()  # the geometry lives only as long as its feature
    g0 = feat.GetGeometryRef()
    assert (g0.GetX(0), g0.GetY(0)) == (500000.0, 6000000.0)


@pytest.mark.skipif(shutil.which("ogrinfo") is None, reason="ogrinfo (gdal-bin) is not installed")
def test_ogrinfo_summary(tmp_path, doc):
    out = write_geojson(doc, tmp_path / "w.geojson")
    r = subprocess.run(["ogrinfo", "-ro", "-al", "-so", str(out)], capture_output=True, text=True, check=True)
    assert "Geometry: Line String" in r.stdout
    assert "Feature Count: 4" in r.stdout
    assert "WGS 84" in r.stdout
    for field in ("class: String", "category_id: Integer", "score: Real", "image_id: Integer", "n_vertices: Integer",
                  "image: String"):
        assert field in r.stdout


# ----------------------------------------------------------------- checks and messages


def make(images, anns=()):
    d = DravikDoc.new(CATS)
    for im in images:
        d.add_image(im)
    for a in anns:
        d.add_annotation(a)
    return d


@pytest.mark.parametrize("images, anns, kw, msg", [
    ([DravikImage(0, "a.png", 4, 4, geo=UTM), DravikImage(5, "b.png", 4, 4)], [], {},
     "image 5 ('b.png') has no 'geo' - cannot write GeoJSON"),
    ([DravikImage(0, "a.png", 4, 4, geo={})], [], {}, "image 0 ('a.png') has no 'geo' - cannot write GeoJSON"),
    ([DravikImage(3, "c.png", 4, 4, geo={"transform": [1, 0, 0, 0, 1, 0], "crs": None})], [], {},
     "image 3 ('c.png') has a 'geo' without a CRS"),
    ([DravikImage(0, "a.png", 4, 4, geo=UTM), DravikImage(1, "b.png", 4, 4, geo=UTM34)], [], {"to_wgs84": False},
     "images use different CRSs ('EPSG:32633' vs 'EPSG:32634'); use to_wgs84=True"),
    ([DravikImage(0, "a.png", 4, 4, geo=UTM)], [ann(9, 4, [[0, 0], [1, 1]])], {}, "annotation 9: unknown image_id 4"),
    ([DravikImage(0, "a.png", 4, 4, geo=UTM)], [ann(2, 0, [[0, 0], [np.nan, 1]])], {"to_wgs84": False},
     "annotation 2: non-finite coordinate (nan, nan) at vertex 1 - cannot write GeoJSON"),
    ([DravikImage(0, "a.png", 4, 4, geo=UTM)], [ann(2, 0, [[0, 0], [np.inf, 1]])], {},
     "annotation 2: non-finite coordinate (inf, nan) at vertex 1 - cannot write GeoJSON"),
    # a world position far outside the CRS's domain reprojects to infinities
    ([DravikImage(0, "a.png", 4, 4, geo=dict(UTM, transform=[1e9, 0, 0, 0, 1e9, 0]))], [ann(4, 0, [[0, 0], [1e6, 1e6]])],
     {}, "annotation 4: non-finite coordinate (inf, inf) at vertex 1 - cannot write GeoJSON"),
    ([DravikImage(0, "a.png", 4, 4, geo=UTM)], [ann(1, 0, [[0, 0], [1, 1]], score=float("nan"))], {},
     "annotation 1: non-finite score nan - cannot write GeoJSON"),
])
def test_refusals_touch_nothing(tmp_path, images, anns, kw, msg):
    target = tmp_path / "new" / "dir" / "out.geojson"
    with pytest.raises(ValueError) as e:
        write_geojson(make(images, anns), target, **kw)
    assert str(e.value) == msg
    assert not (tmp_path / "new").exists()
    existing = tmp_path / "keep.geojson"
    existing.write_text("old")
    with pytest.raises(ValueError):
        write_geojson(make(images, anns), existing, **kw)
    assert existing.read_text() == "old" and sorted(os.listdir(tmp_path)) == ["keep.geojson"]


def test_mixed_crss_are_fine_in_wgs84_and_empty_documents(tmp_path):
    d = make([DravikImage(0, "a.png", 4, 4, geo=UTM), DravikImage(1, "b.png", 4, 4, geo=UTM34)],
             [ann(0, 0, [[0, 0], [1, 1]]), ann(1, 1, [[0, 0], [1, 1]])])
    assert write_geojson(d, tmp_path / "m.geojson").read_text() == reference_text(d)
    empty = '{"type": "FeatureCollection", "features": []}'
    assert write_geojson(make([DravikImage(0, "a.png", 4, 4, geo=UTM)]), tmp_path / "e1").read_text() == empty
    assert write_geojson(make([]), tmp_path / "e2", to_wgs84=False).read_text() == empty
    assert write_geojson(make([DravikImage(0, "a.png", 4, 4, geo=UTM)]), tmp_path / "e3", to_wgs84=False).read_text() \
        == '{"type": "FeatureCollection", "features": [], "crs": {"type": "name", "properties": {"name": "EPSG:32633"}}}'


def test_one_reprojector_per_crs_value_and_wgs84_read_at_call_time(tmp_path, monkeypatch):
    urn = dict(UTM, crs="urn:ogc:def:crs:EPSG::32633")
    d = make([DravikImage(0, "a.png", 4, 4, geo=UTM), DravikImage(1, "b.png", 4, 4, geo=urn),
              DravikImage(2, "c.png", 4, 4, geo=UTM)],
             [ann(k, k % 3, [[k, 0], [k + 1, 1]]) for k in range(9)])
    calls = []
    real = gj.reproject_fn

    def counting(src, dst):
        calls.append((src, dst))
        return real(src, dst)

    monkeypatch.setattr(gj, "reproject_fn", counting)
    write_geojson(d, tmp_path / "a.geojson")
    assert calls == [("EPSG:32633", "EPSG:4326"), ("urn:ogc:def:crs:EPSG::32633", "EPSG:4326")]
    # a plain Python reprojection function works as well and gives the same text
    monkeypatch.setattr(gj, "reproject_fn", lambda s, t: (lambda xy: real(s, t)(np.asarray(xy)).tolist()))
    assert write_geojson(d, tmp_path / "b.geojson").read_bytes() == (tmp_path / "a.geojson").read_bytes()
    monkeypatch.setattr(gj, "reproject_fn", real)
    monkeypatch.setattr(gj, "WGS84", "EPSG:3857")
    merc = json.loads(write_geojson(d, tmp_path / "c.geojson").read_text())
    x, y = merc["features"][0]["geometry"]["coordinates"][0]
    assert abs(x - 1669792.3618991) < 1e-3 and y > 7e6  # 15 degrees east in web mercator metres


def test_bad_rows_from_a_reprojection_are_refused(tmp_path, monkeypatch):
    d = make([DravikImage(0, "a.png", 4, 4, geo=UTM)], [ann(0, 0, [[0, 0], [1, 1]])])
    monkeypatch.setattr(gj, "reproject_fn", lambda s, t: (lambda xy: [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        write_geojson(d, tmp_path / "x.geojson")
    monkeypatch.setattr(gj, "reproject_fn", lambda s, t: (lambda xy: [[1.0]]))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        write_geojson(d, tmp_path / "x.geojson")
    assert not (tmp_path / "x.geojson").exists()


# ----------------------------------------------------------------- the file


def test_target_replaced_whole_and_unencodable_values_leave_it(tmp_path, doc):
    target = tmp_path / "preds.geojson"
    target.write_text("old content")
    write_geojson(doc, target)
    assert target.read_text() == reference_text(doc)
    bad = make([DravikImage(0, object(), 4, 4, geo=UTM)], [ann(0, 0, [[0, 0], [1, 1]])])
    with pytest.raises(TypeError, match="Object of type object is not JSON serializable"):
        write_geojson(bad, target)
    assert target.read_text() == reference_text(doc)
    assert sorted(os.listdir(tmp_path)) == ["preds.geojson"]  # no temporary file left


def test_a_link_at_the_old_temporary_name_is_not_followed(tmp_path, doc):
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    for name in ("preds.geojson.tmp", "preds.tmp"):
        os.symlink(victim, tmp_path / name)
    write_geojson(doc, tmp_path / "preds.geojson")
    write_geojson(doc, tmp_path / "preds")
    assert victim.read_text() == "precious"
    assert (tmp_path / "preds").read_text() == reference_text(doc)
    assert sorted(os.listdir(tmp_path)) == ["preds", "preds.geojson", "preds.geojson.tmp", "preds.tmp", "victim.txt"]


def test_relative_target_in_the_current_directory(tmp_path, doc, monkeypatch):
    monkeypatch.chdir(tmp_path)
    out = write_geojson(doc, "here.geojson")
    assert out == Path("here.geojson") and (tmp_path / "here.geojson").is_file()


# ----------------------------------------------------------------- module and helpers


def test_module_names_and_helpers():
    assert gj.__all__ == ["write_geojson"] and gj.WGS84 == "EPSG:4326"
    from kelvor_dravik.data import geo, tiling
    assert gj.GeoRef is geo.GeoRef and gj.reproject_fn is geo.reproject_fn and gj.crs_equal is geo.crs_equal
    assert gj.chip_to_parent is tiling.chip_to_parent and gj.LabelSpace is LabelSpace and gj.json is json
    assert gj.DravikDoc is DravikDoc and gj.DravikImage is DravikImage and gj.DravikAnnotation is DravikAnnotation
    props = {"x": 1}
    f = gj._feature(np.array([[1, 2], [3, 4]]), props)
    assert f == {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[1.0, 2.0], [3.0, 4.0]]},
                 "properties": props}
    assert f["properties"] is props and type(f["geometry"]["coordinates"][0][0]) is float
    with pytest.raises(ValueError, match="too many values"):
        gj._feature([(1, 2, 3)], {})
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        gj._feature([1], {})


def test_class_name_and_parent_frame_points():
    d = make([])

    class Raising:
        def spec(self, cid):
            raise KeyError(cid)

    class Interrupting:
        def spec(self, cid):
            raise KeyboardInterrupt

    assert gj._class_name(d, None, 2) == "rivi\u00e8re"
    assert gj._class_name(d, Raising(), 1) == "road" and gj._class_name(d, Raising(), 7) == "7"
    with pytest.raises(KeyboardInterrupt):
        gj._class_name(d, Interrupting(), 1)
    a = ann(0, 0, [[2.0, 4.0]])
    np.testing.assert_array_equal(gj._parent_frame_points(a, DravikImage(0, "c", 4, 4, parent={"image": "p"})),
                                  [[2.0, 4.0]])
    np.testing.assert_array_equal(
        gj._parent_frame_points(a, DravikImage(0, "c", 4, 4, parent={"x0": 10, "y0": "5", "scale": 2})),
        chip_to_parent(a.points, 10.0, 5.0, 2.0))
    np.testing.assert_array_equal(gj._parent_frame_points(a, DravikImage(0, "c", 4, 4)), [[2.0, 4.0]])


def test_a_link_at_the_target_updates_the_file_it_names(tmp_path, doc):
    real = tmp_path / "data" / "real.geojson"
    real.parent.mkdir()
    real.write_text("old")
    os.chmod(real, 0o640)
    link = tmp_path / "preds.geojson"
    os.symlink(real, link)
    write_geojson(doc, link)
    assert link.is_symlink() and real.read_text() == reference_text(doc)
    assert (real.stat().st_mode & 0o777) == 0o640


# ----------------------------------------------------------------- hostile inputs and loading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def run_child(code, timeout=120):
    import sys
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT, timeout=timeout,
                          env={**os.environ, "PYTHONPATH": ROOT})


def test_reprojection_state_outlives_a_rebound_capsule(tmp_path):
    """A label space that drops the reprojection function's capsule while the
    writer still converts with it: the writer holds the capsule, so the text
    is that of an untouched run (freed state: a crash, a hang or garbage)."""
    code = f"""
import gc, json
import numpy as np
from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage
from kelvor_dravik.infer.writers import geojson as gj
UTM = {UTM!r}
d = DravikDoc.new([{{"id": 1, "name": "road"}}])
d.add_image(DravikImage(0, "a.tif", 8, 8, geo=UTM))
for k in range(4):
    d.add_annotation(DravikAnnotation(k, 0, k + 1, np.array([[k, 0.0], [k + 1.0, 2.0]] * 50)))  # one label-space lookup each
clean = gj.write_geojson(d, {str(tmp_path / 'clean.geojson')!r}).read_text()
made = []
real = gj.reproject_fn
def keeping(src, dst):
    made.append(real(src, dst))
    return made[-1]
class Dropping:
    def spec(self, cid):
        for f in made:
            f.__dict__.pop("_capi", None)
        gc.collect()
        for _ in range(64):
            np.full(9, 7.0); np.full(40, 7.0)  # reuse the freed memory
        raise KeyError(cid)
gj.reproject_fn = keeping
text = gj.write_geojson(d, {str(tmp_path / 'hostile.geojson')!r}, Dropping()).read_text()
print(text == clean, len(made))
"""
    r = run_child(code, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "1"]


def test_unaligned_point_arrays_are_read_as_their_values(tmp_path):
    """Points in a buffer at an odd offset (not aligned for doubles) give the
    same features as an ordinary array."""
    pts = np.array([[1.5, 2.25], [3.0, 4.0], [100.0, 7.5]])
    raw = bytearray(pts.size * 8 + 1)
    odd = np.frombuffer(raw, dtype=np.float64, count=pts.size, offset=1).reshape(pts.shape)
    odd[...] = pts
    assert not odd.flags.aligned and odd.flags.c_contiguous
    d = make([DravikImage(0, "a.png", 4, 4, geo=UTM)], [ann(0, 0, pts)])
    want = write_geojson(d, tmp_path / "w.geojson").read_text()
    d.annotations[0].points = odd
    assert write_geojson(d, tmp_path / "o.geojson").read_text() == want
    assert write_geojson(d, tmp_path / "n.geojson", to_wgs84=False).read_text() == reference_text(d, to_wgs84=False)
    from kelvor_dravik.data import geo
    g = geo.GeoRef.from_json(UTM)
    np.testing.assert_array_equal(g.pixel_to_world(odd), g.pixel_to_world(pts))
    f = geo.reproject_fn("EPSG:32633", "EPSG:4326")
    np.testing.assert_array_equal(f(g.pixel_to_world(odd) + 0 * odd), f(g.pixel_to_world(pts)))
    assert gj._feature(odd, {})["geometry"]["coordinates"] == pts.tolist()


@pytest.mark.parametrize("module, name", [("kelvor_dravik.data.tiling", "chip_to_parent"),
                                          ("kelvor_dravik.data.geo", "reproject_fn"),
                                          ("kelvor_dravik.data.dravik_json", "DravikImage")])
def test_loading_fails_with_an_import_error_for_a_missing_name(module, name):
    code = (f"import importlib; m = importlib.import_module({module!r}); delattr(m, {name!r})\n"
            "try:\n    import kelvor_dravik.infer.writers.geojson\nexcept ImportError as e:\n    print(e.__cause__ or e)\n"
            "    print(type(e.__cause__ or e).__name__)\n")
    r = run_child(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"cannot import name '{name}' from '{module}'")
    assert r.stdout.split()[-1] == "ImportError"

"""GeoJSON writer: kelvor_dravik.infer.writers.geojson.write_geojson beside a
plain Python version of the same steps (json + NumPy + osgeo.osr, written
through a temporary file and os.replace), on 100,000 predicted lines of 20
vertices over 10 georeferenced images (UTM 33N), with and without
reprojection to WGS 84.  Both must write the same bytes."""
import json
import os
import sys
import tempfile
from pathlib import Path

import numpy as np
from osgeo import osr

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kdbench import compare, print_table  # noqa: E402

from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage  # noqa: E402
from kelvor_dravik.infer.writers.geojson import write_geojson  # noqa: E402

N_LINES, N_VERTS, N_IMAGES = 100_000, 20, 10


def make_doc():
    doc = DravikDoc.new([{"id": 1, "name": "road"}, {"id": 2, "name": "river"}], source="predict")
    for i in range(N_IMAGES):
        geo = {"transform": [0.5, 0.0, 500000.0 + 4096.0 * i, 0.0, -0.5, 6000000.0], "crs": "EPSG:32633", "units": "m"}
        doc.add_image(DravikImage(i, f"tile_{i:03d}.tif", 8192, 8192, geo=geo))
    rng = np.random.default_rng(0)
    for k in range(N_LINES):
        pts = np.cumsum(rng.normal(0, 8, (N_VERTS, 2)), axis=0) + rng.uniform(0, 8192, 2)
        doc.add_annotation(DravikAnnotation(k, k % N_IMAGES, 1 + k % 2, pts, score=float(rng.uniform())))
    return doc


def ref_write_geojson(doc, out, to_wgs84=True):
    """The writer's steps in plain Python, reprojecting with osgeo.osr."""
    out = Path(out)
    images = doc.image_by_id()
    for im in doc.images:
        if not im.geo:
            raise ValueError(f"image {im.id} ({im.file_name!r}) has no 'geo' - cannot write GeoJSON")
    georefs = {}
    for im in doc.images:
        t = im.geo["transform"]
        georefs[im.id] = (np.array([[t[0], t[1]], [t[3], t[4]]]), np.array([t[2], t[5]]), im.geo["crs"])
    native = None if to_wgs84 else (doc.images[0].geo["crs"] if doc.images else None)
    cts = {}

    def to_out(xy, crs):
        if not to_wgs84:
            return xy
        ct = cts.get(crs)
        if ct is None:
            src, dst = osr.SpatialReference(), osr.SpatialReference()
            src.SetFromUserInput(crs)
            dst.SetFromUserInput("EPSG:4326")
            src.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
            dst.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
            ct = cts[crs] = osr.CoordinateTransformation(src, dst)
        return [p[:2] for p in ct.TransformPoints(xy.tolist())]

    features = []
    for a in doc.annotations:
        im = images.get(a.image_id)
        if im is None:
            raise ValueError(f"annotation {a.id}: unknown image_id {a.image_id}")
        m, c, crs = georefs[a.image_id]
        props = {"class": doc.category_name(a.category_id), "category_id": int(a.category_id)}
        if a.score is not None:
            props["score"] = round(float(a.score), 5)
        props.update({"image_id": int(im.id), "n_vertices": len(a.points), "image": im.file_name})
        world = a.points @ m.T + c
        coords = [[float(x), float(y)] for x, y in to_out(world, crs)]
        features.append({"type": "Feature", "geometry": {"type": "LineString", "coordinates": coords},
                         "properties": props})
    coll = {"type": "FeatureCollection", "features": features}
    if native:
        coll["crs"] = {"type": "name", "properties": {"name": native}}
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_suffix(out.suffix + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(json.dumps(coll))
    os.replace(tmp, out)
    return out


def main():
    doc = make_doc()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, wgs in (("to WGS 84", True), ("native CRS", False)):
            a, b = os.path.join(tmp, "ours.geojson"), os.path.join(tmp, "ref.geojson")
            write_geojson(doc, a, to_wgs84=wgs)
            ref_write_geojson(doc, b, to_wgs84=wgs)
            same = Path(a).read_bytes() == Path(b).read_bytes()
            assert same, f"{name}: the files differ"
            size = os.path.getsize(a)
            rows.append(compare(f"write_geojson {N_LINES} x {N_VERTS} vertices, {name}",
                                lambda: write_geojson(doc, a, to_wgs84=wgs),
                                lambda: ref_write_geojson(doc, b, to_wgs84=wgs),
                                warmup=0, repeat=3, note=f"same bytes ({size / 1e6:.0f} MB)"))
    print_table(f"GeoJSON writer (load {os.getloadavg()[0]:.1f})", rows)


if __name__ == "__main__":
    main()

"""Writers given documents that change themselves while being written: a
file name's __str__ / __fspath__, a point array's __array__, a mapping's
__getitem__ or a colour's property empties the document's own lists.  The
writers walk snapshots, so the file is what the document held when the call
began.  Each case runs in a child (a regression reads freed memory)."""
import xml.etree.ElementTree as ET

import pytest

from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage
from kelvor_dravik.infer.writers.cvat_xml import write_cvat_xml

SETUP = r"""
import gc, json, os, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage

def wipe(doc):
    # the document's own lists emptied, their records freed, the memory reused
    for name in ("images", "annotations", "categories"):
        getattr(doc, name).clear()
    gc.collect()
    junk = [DravikImage(id=-1, file_name="x" * 64, width=1, height=1) for _ in range(2000)]
    del junk

class Name:
    def __init__(self, doc, text):
        self.doc, self.text, self.armed = doc, text, True
    def __str__(self):
        if self.armed:
            self.armed = False
            wipe(self.doc)
        return self.text
    __fspath__ = __str__

class Points:
    def __init__(self, doc, pts):
        self.doc, self.pts = doc, np.asarray(pts, dtype=np.float64)
    def __array__(self, dtype=None):
        wipe(self.doc)
        return self.pts if dtype is None else self.pts.astype(dtype)
    def __len__(self):
        return len(self.pts)
    def __iter__(self):
        wipe(self.doc)
        return iter(self.pts.tolist())

def document(n=40):
    doc = DravikDoc.new([{"id": 1, "name": "road"}, {"id": 2, "name": "river"}])
    for i in range(n):
        doc.add_image(DravikImage(id=i, file_name=f"im{i}.png", width=64, height=32))
        doc.add_annotation(DravikAnnotation(id=i, image_id=i, category_id=1 + i % 2,
                                            points=[[1.0 + i, 2.0], [3.0, 4.0]]))
    return doc
out = sys.argv[2]
"""

CVAT = SETUP + r"""
import xml.etree.ElementTree as ET
from kelvor_dravik.infer.writers.cvat_xml import write_cvat_xml
doc = document()
case = sys.argv[3]
labelspace = None
if case == "file name":
    doc.images[3].file_name = Name(doc, "im3.png")
elif case == "points":
    doc.annotations[5].points = Points(doc, [[6.0, 2.0], [3.0, 4.0]])
elif case == "category mapping":
    class Category(dict):
        def __getitem__(self, key):
            wipe(doc)
            return dict.__getitem__(self, key)
    doc.categories[0] = Category(doc.categories[0])
elif case == "label colour":
    classes = []
    class Spec:
        name = "road"
        @property
        def color(self):
            classes.clear(); gc.collect()
            return (1, 2, 3)
    class Space:
        pass
    classes.extend(Spec() for _ in range(30))
    labelspace = Space()
    labelspace.classes = classes
write_cvat_xml(doc, out, labelspace=labelspace)
root = ET.parse(out).getroot()
print(len(root.findall("image")), len(root.findall("image/polyline")), len(root.findall(".//label")))
"""


@pytest.mark.parametrize("case, labels", [("file name", 2), ("points", 2), ("category mapping", 2),
                                          ("label colour", 30)])
def test_cvat_writes_what_the_document_held(run_child, tmp_path, case, labels):
    out = run_child(CVAT, tmp_path / "c.xml", case).split()
    assert out == ["40", "40", str(labels)]


LABELME = SETUP + r"""
from kelvor_dravik.infer.writers.labelme import write_labelme
doc = document()
case = sys.argv[3]
if case == "file name":
    doc.images[3].file_name = Name(doc, "im3.png")
else:
    doc.annotations[5].points = Points(doc, [[6.0, 2.0], [3.0, 4.0]])
paths = write_labelme(doc, out)
shapes = [len(json.load(open(p))["shapes"]) for p in paths]
print(len(paths), sum(shapes))
"""


@pytest.mark.parametrize("case", ["file name", "points"])
def test_labelme_writes_what_the_document_held(run_child, tmp_path, case):
    assert run_child(LABELME, tmp_path / "lm", case).split() == ["40", "40"]


GEO = SETUP + r"""
from kelvor_dravik.data import synth
doc = document()
anns = list(doc.annotations)
anns[2].points = Points(doc, [[6.0, 2.0], [3.0, 4.0]])
image = np.zeros((32, 64, 3), np.uint8)
synth._write_geo(out, image, anns, doc)
from osgeo import ogr
shapes = ogr.Open(os.path.join(out, "geo", "tile.shp"))
print(shapes.GetLayer().GetFeatureCount())
"""


def test_geo_tile_writes_the_lines_it_was_given(run_child, tmp_path):
    assert run_child(GEO, tmp_path).split() == ["40"]


@pytest.mark.parametrize("text, written", [
    ("a\uffffb", "a\ufffdb"), ("a\ufffeb", "a\ufffdb"), ("lone \ud800 surrogate", "lone \ufffd surrogate"),
    ("\udcff", "\ufffd"), ("bell\x07", "bell\ufffd"), ("ok \u00e9\U0001f600 <&>", "ok \u00e9\U0001f600 <&>"),
])
def test_cvat_characters_outside_xml_are_replaced(tmp_path, text, written):
    doc = DravikDoc.new([{"id": 1, "name": text}])
    doc.add_image(DravikImage(id=0, file_name=text + ".png", width=8, height=8))
    doc.add_annotation(DravikAnnotation(id=0, image_id=0, category_id=1, points=[[0, 0], [1, 1]]))
    write_cvat_xml(doc, tmp_path / "c.xml")
    root = ET.parse(tmp_path / "c.xml").getroot()  # always well-formed
    assert root.findtext(".//label/name") == written
    assert root.find("image").get("name") == written + ".png"
    assert root.find("image/polyline").get("label") == written

import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest

from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage
from kelvor_dravik.infer.writers.cvat_xml import write_cvat_xml
from kelvor_dravik.labelspace import ClassSpec, LabelSpace


def test_cvat_xml(tmp_path):
    doc = DravikDoc.new([{"id": 1, "name": "a&b"}, {"id": 2, "name": "c\"d"}], source="s")
    doc.add_image(DravikImage(id=3, file_name="dir/<x>.png", width=10, height=20))
    doc.add_image(DravikImage(id=4, file_name="y.png", width=10, height=20))
    doc.add_annotation(DravikAnnotation(id=0, image_id=3, category_id=1, points=[[1.234, 2.0], [3.0, 4.005]]))
    doc.add_annotation(DravikAnnotation(id=1, image_id=3, category_id=2, points=[[1.0, 2.0]]))  # too short
    doc.add_annotation(DravikAnnotation(id=2, image_id=4, category_id=7, points=[[0, 0], [1, 1], [2, 0]]))
    ls = LabelSpace((ClassSpec(1, "a&b", 2, color=(255, 0, 16)), ClassSpec(2, "c\"d", 2)))
    p = write_cvat_xml(doc, str(tmp_path / "out" / "c.xml"), labelspace=ls, source="manual")
    assert p == tmp_path / "out" / "c.xml" and isinstance(p, Path)
    root = ET.parse(p).getroot()
    assert root.findtext("version") == "1.1" and root.findtext("meta/task/size") == "2"
    assert [(l.findtext("name"), l.findtext("color")) for l in root.iter("label")] == \
        [("a&b", "#ff0010"), ('c"d', "#ffffff")]
    im = root.findall("image")
    assert [(i.get("id"), i.get("name"), i.get("width"), i.get("height")) for i in im] == \
        [("3", "dir/<x>.png", "10", "20"), ("4", "y.png", "10", "20")]
    (line,) = im[0].findall("polyline")
    assert line.attrib == {"label": "a&b", "source": "manual", "occluded": "0", "points": "1.23,2.00;3.00,4.00",
                           "z_order": "0"}
    assert im[1].find("polyline").get("label") == "7"


def test_cvat_xml_without_labelspace(tmp_path):
    doc = DravikDoc.new([{"id": 1, "name": "road"}])
    write_cvat_xml(doc, tmp_path / "c.xml")
    root = ET.parse(tmp_path / "c.xml").getroot()
    assert [l.findtext("name") for l in root.iter("label")] == ["road"] and root.findall("image") == []

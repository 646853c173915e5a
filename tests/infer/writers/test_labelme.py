import json
import os
import sys
from pathlib import Path

import numpy as np
import pytest

from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage
from kelvor_dravik.infer.writers import labelme
from kelvor_dravik.infer.writers.labelme import _image_path, write_labelme

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench"))
import synth_reference as reference  # noqa: E402


def make_doc(names=("a.png",), anns=(), categories=({"id": 1, "name": "road"}, {"id": 2, "name": "Straße"})):
    doc = DravikDoc.new(list(categories))
    for i, n in enumerate(names):
        doc.add_image(DravikImage(id=i, file_name=n, width=640, height=480.0))
    for k, (image_id, cid, pts, score) in enumerate(anns):
        a = DravikAnnotation(id=k, image_id=image_id, category_id=cid, points=pts)
        a.score = score
        doc.add_annotation(a)
    return doc


def test_module_vocabulary():
    assert labelme.__all__ == ["write_labelme"]


def test_file_content(tmp_path):
    doc = make_doc(["a.png", "b.png"], [
        (0, 1, [[10.123456, 12], [-0.0001, 3.5]], None),
        (0, 2, [[1, 2], [3, 4], [5, 6]], 0.9),
        (0, 9, [[1, 2]], None),  # one vertex: left out
        (0, 1, np.zeros((0, 2)), 0.5),  # no vertex: left out
        (5, 1, [[1, 2], [3, 4]], None),  # names no image
        (0, 1, [[np.nan, 1.0], [2.0, 3.0]], 0.12345678),
        (0, 9, [[1.0, 1.0], [2.0, 2.0]], 0.0),
        (0, 1, [[1.0, 1.0], [2.0, 2.0]], float("nan")),
    ])
    out = tmp_path / "out"
    paths = write_labelme(doc, out)
    assert paths == [out / "a.json", out / "b.json"] and all(isinstance(p, Path) for p in paths)
    text = (out / "a.json").read_text()
    assert not text.endswith("\n") and "Stra\\u00dfe" in text and "NaN" in text
    obj = json.loads(text)
    assert list(obj) == ["version", "flags", "shapes", "imagePath", "imageData", "imageHeight", "imageWidth"]
    assert obj["version"] == "5.5.0" and obj["imagePath"] == "a.png" and obj["imageData"] is None
    assert (obj["imageHeight"], obj["imageWidth"]) == (480, 640) and '"imageHeight": 480,' in text
    s = obj["shapes"]
    assert [x["label"] for x in s] == ["road", "Straße", "road", "9", "road"]
    assert list(s[0]) == ["label", "points", "group_id", "shape_type", "flags", "description"]
    assert s[0]["points"] == [[10.123, 12.0], [-0.0, 3.5]] and s[0]["shape_type"] == "line"
    assert s[1]["shape_type"] == "linestrip"
    assert [x["description"] for x in s] == ["", "score=0.9000", "score=0.1235", "score=0.0000", "score=nan"]
    assert json.loads((out / "b.json").read_text())["shapes"] == []
    # byte for byte what the standard JSON encoder writes
    ref = reference.write_labelme(doc, tmp_path / "ref")
    for p, q in zip(paths, ref):
        assert p.read_bytes() == q.read_bytes()


@pytest.mark.parametrize("ndigits,values,expected", [
    (None, [[12.5, 13.5], [0.4, -2.6]], "[\n        [\n          12,\n          14\n        ]"),
    (1, [[0.25, 0.35], [1e-7, 2e16]], "[\n        [\n          0.2,\n          0.3\n        ]"),
    (-1, [[15.0, 1234.5], [1.0, 2.0]], "[\n        [\n          20.0,\n          1230.0\n        ]"),
])
def test_rounding(tmp_path, ndigits, values, expected):
    doc = make_doc(anns=[(0, 1, values, None)])
    (p,) = write_labelme(doc, tmp_path / "o", ndigits=ndigits, version=5)
    text = p.read_text()
    assert expected in text and '"version": "5"' in text
    (q,) = reference.write_labelme(doc, tmp_path / "r", ndigits=ndigits, version=5)
    assert text == q.read_text()


@pytest.mark.parametrize("name,expected", [
    ("a.png", "a.json"),
    ("sub/dir/a.png", "sub/dir/a.json"),
    ("../x/a.png", "a.json"),
    ("/data/a.png", "a.json"),
    ("a/../../b.png", "b.json"),
    ("a.tar.png", "a.tar.json"),
    ("a", "a.json"),
    (".hidden", ".hidden.json"),
    ("./sub//a.png", "sub/a.json"),
    ("..dots/a.png", "a.json"),
])
def test_file_placement(tmp_path, name, expected):
    out = tmp_path / "out"
    (p,) = write_labelme(make_doc([name]), out)
    assert p == out / expected and p.is_file()
    assert Path(os.path.commonpath([p, out])) == out


def test_relative_out_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (p,) = write_labelme(make_doc(["sub/a.png"]), "rel", image_root="imgs")
    assert p == Path("rel/sub/a.json")
    assert json.loads(p.read_text())["imagePath"] == "../../imgs/sub/a.png"


@pytest.mark.parametrize("names", [["a.png", "a.jpg"], ["../a.png", "/data/a.png"], ["x/a.png", "x//a.png"]])
def test_two_images_on_one_file_are_refused(tmp_path, names):
    with pytest.raises(ValueError, match="both map to the LabelMe file"):
        write_labelme(make_doc(["first.png"] + names), tmp_path / "out")
    assert not (tmp_path / "out").exists()  # refused before anything is written


@pytest.mark.parametrize("name", ["", ".", "./.", "/", "//"])
def test_names_without_a_final_component_are_refused(tmp_path, name):
    with pytest.raises(ValueError, match="names no file"):
        write_labelme(make_doc(["first.png", name]), tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_bad_input_writes_nothing_or_keeps_earlier_files(tmp_path):
    with pytest.raises(ValueError, match="embedded null"):
        write_labelme(make_doc(["a.png", "b\0.png"]), tmp_path / "o1")
    assert not (tmp_path / "o1").exists()
    doc = make_doc(["a.png", "b.png"])
    doc.images[1].height = None
    with pytest.raises(TypeError):
        write_labelme(doc, tmp_path / "o2")
    assert (tmp_path / "o2" / "a.json").exists() and not (tmp_path / "o2" / "b.json").exists()
    doc = make_doc(["a.png"], [(0, 1, [[1, 2], [3, 4]], None)])
    doc.annotations[0].points = [[1, 2, 3], [4, 5, 6]]
    with pytest.raises(ValueError, match="too many values to unpack"):
        write_labelme(doc, tmp_path / "o3")


@pytest.mark.parametrize("n", [3, 70], ids=["flushed-per-file", "flushed-per-file-system"])
def test_many_files_are_replaced_whole_and_through_links(tmp_path, n):
    names = [f"d{k % 3}/i{k}.png" for k in range(n)]
    out = tmp_path / "out"
    (out / "d0").mkdir(parents=True)
    outside = tmp_path / "outside.json"
    outside.write_text("old")
    os.chmod(outside, 0o640)
    (out / "d0" / "i0.json").symlink_to(outside)
    paths = write_labelme(make_doc(names), out)
    assert paths == [out / n.replace(".png", ".json") for n in names]
    assert (out / "d0" / "i0.json").is_symlink() and outside.stat().st_mode & 0o777 == 0o640
    assert json.loads(outside.read_text())["imagePath"] == "d0/i0.png"
    assert not [p for p in out.rglob("*") if ".tmp." in p.name]
    assert [json.loads(p.read_text())["imagePath"] for p in paths] == names


def test_empty_document(tmp_path):
    assert write_labelme(make_doc([]), tmp_path / "none") == []
    assert not (tmp_path / "none").exists()


def test_existing_file_is_replaced(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.json").write_text("old contents that are longer than the new ones" * 100)
    write_labelme(make_doc(["a.png"]), out)
    assert json.loads((out / "a.json").read_text())["shapes"] == []


@pytest.mark.parametrize("file_name,json_dir,image_root,expected", [
    ("sub/a.png", "x", None, "sub/a.png"),
    ("sub//./a.png", "x", None, "sub/a.png"),
    ("images/1.png", "out/images", "data", "../../data/images/1.png"),
    ("images/00000.png", "set/labelme/images", "set", "../../images/00000.png"),
    ("/abs/pic.png", "/abs/out", "ignored", "../pic.png"),
    ("a.png", "out", "out", "a.png"),
    ("../up.png", "out", "root", "../up.png"),
])
def test_image_path(file_name, json_dir, image_root, expected, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    got = _image_path(file_name, Path(json_dir), image_root)
    assert got == reference._image_path(file_name, Path(json_dir), image_root)
    assert got == expected


def test_image_path_arguments():
    with pytest.raises(TypeError):
        _image_path("a.png", Path("x"))
    assert _image_path(file_name="a.png", json_dir=Path("x"), image_root=None) == "a.png"

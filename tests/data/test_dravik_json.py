"""The native annotation document: records, file format, lookups, merge and
validation."""
import json
import math
import os
import pathlib

import numpy as np
import pytest

import kelvor_dravik
from kelvor_dravik.data import dravik_json as dj
from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage

CATS = [{"id": 1, "name": "road", "n_points": 8}, {"id": 2, "name": "river", "n_points": 12}]


def ann(id=0, image_id=0, category_id=1, points=((0.0, 0.0), (10.0, 5.0)), **kw):
    return DravikAnnotation(id, image_id, category_id, np.asarray(points, dtype=np.float64), **kw)


def small_doc():
    doc = DravikDoc.new(CATS, source="unit", labelspace="roads")
    doc.add_image(DravikImage(0, "a.png", 640, 480))
    doc.add_image(DravikImage(1, "b.png", 320, 240, group="g1"))
    doc.add_annotation(ann(0, 0, 1))
    doc.add_annotation(ann(1, 1, 2, [(1.0, 1.0), (5.5, 2.25), (9.0, 3.0)], score=0.5))
    return doc


def write(tmp_path, obj, name="doc.json"):
    p = tmp_path / name
    p.write_text(obj if isinstance(obj, str) else json.dumps(obj), encoding="utf-8")
    return p


# ----------------------------------------------------------------- module


def test_module_constants_and_imported_names():
    assert dj.FORMAT == "dravik-json"
    assert dj.FORMAT_VERSION == "1.0"
    assert dj.__version__ == kelvor_dravik.__version__
    from kelvor_dravik import geometry

    assert dj.as_points is geometry.as_points
    assert dj.dedupe is geometry.dedupe
    for cls in (DravikImage, DravikAnnotation, DravikDoc):
        assert cls.__module__ == "kelvor_dravik.data.dravik_json"


@pytest.mark.parametrize("module, name", [("kelvor_dravik.geometry", "dedupe"),
                                          ("kelvor_dravik.geometry", "as_points"), ("kelvor_dravik", "__version__")])
def test_import_fails_without_a_needed_name(module, name):
    import subprocess
    import sys

    code = (f"import importlib, sys; m = importlib.import_module({module!r}); delattr(m, {name!r})\n"
            "try:\n    import kelvor_dravik.data.dravik_json\nexcept ImportError as e:\n    print(e.__cause__ or e)\n")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=root, check=True).stdout
    assert out.startswith(f"cannot import name '{name}' from '{module}'")


def test_documentation_texts():
    assert DravikDoc.validate.__doc__ == "Return a list of problems (empty list == valid)."
    assert DravikDoc.merge.__doc__ == (
        "Concatenate two docs with the same categories; ids of ``other`` are re-numbered.")
    for name in ("category_name", "n_points_of", "image_by_id", "anns_by_image", "next_image_id",
                 "next_annotation_id", "add_image", "add_annotation", "per_class_counts", "subset"):
        assert getattr(DravikDoc, name).__doc__ is None, name


# ----------------------------------------------------------------- records


def test_image_constructor_defaults_and_record_behaviour():
    a = DravikImage(3, "x.png", 10, 20)
    b = DravikImage(id=3, file_name="x.png", width=10, height=20)
    assert a == b
    assert (a.source, a.group, a.parent, a.geo, a.extra) == (None, None, None, None, {})
    assert a.extra is not b.extra
    assert repr(a) == ("DravikImage(id=3, file_name='x.png', width=10, height=20, source=None, group=None, "
                       "parent=None, geo=None, extra={})")
    with pytest.raises(TypeError):
        hash(a)
    a.width = "anything"  # no conversion, no check
    assert a.width == "anything"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'height'"):
        DravikImage(1, "x", 2)


@pytest.mark.parametrize("call, message", [
    (lambda: DravikImage(1, "x", 2, 3, None, None, None, None, {}, 9),
     r"DravikImage.__init__\(\) takes from 5 to 10 positional arguments but 11 were given"),
    (lambda: DravikImage(1, "x", 2, 3, colour=1), r"got an unexpected keyword argument 'colour'"),
    (lambda: DravikImage(1, "x", 2, 3, **{"id": 4}), r"got multiple values for argument 'id'"),
    (lambda: DravikImage(1, **{"file_name": "x"}), r"missing 2 required positional arguments: 'width' and 'height'"),
    (lambda: DravikImage(1, "x", 2, 3, **{"w" + "idth": 4}), r"got multiple values for argument 'width'"),
])
def test_record_constructor_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_record_constructor_routes():
    # Calling the class, __init__ on an instance, a subclass and a class whose
    # __init__ was replaced build the same records through the one parser.
    pts = np.zeros((2, 2))
    a = DravikAnnotation(id=1, image_id=2, category_id=3, points=pts, score=0.5)
    assert a.points is pts and (a.id, a.score, a.cut_ends) == (1, 0.5, (False, False))
    a.__init__(7, 2, 3, [[0, 0], [1, 1]])
    assert a.id == 7 and a.score is None and a.points.dtype == np.float64

    class Sub(DravikAnnotation):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.seen = True

    s = Sub(1, 2, 3, pts, occluded=True)
    assert type(s) is Sub and s.seen and s.occluded is True and s.points is pts

    class Replaced(DravikImage):
        pass

    calls = []
    Replaced.__init__ = lambda self, *args: calls.append(args) or DravikImage.__init__(self, *args)
    r = Replaced(1, "x", 2, 3)
    assert calls == [(1, "x", 2, 3)] and r.height == 3


def test_annotation_construction_step():
    a = DravikAnnotation(5, 1, 2, [[1, 2], [3, 4]], cut_ends=[1, 0, "ignored"])
    assert isinstance(a.points, np.ndarray) and a.points.dtype == np.float64 and a.points.shape == (2, 2)
    assert a.cut_ends == (True, False)
    assert a.n_vertices == 2
    assert (a.iscrowd, a.occluded, a.attributes, a.parent_annotation_id, a.score) == (0, False, None, None, None)
    with pytest.raises(IndexError):
        DravikAnnotation(5, 1, 2, [[1, 2]], cut_ends=[True])
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(AttributeError):
        a.n_vertices = 3


def test_annotation_calls_module_as_points(monkeypatch):
    seen = []

    def fake(p):
        seen.append(p)
        return np.zeros((1, 2))

    monkeypatch.setattr(dj, "as_points", fake)
    a = DravikAnnotation(0, 0, 1, "anything")
    assert seen == ["anything"] and a.n_vertices == 1


def test_image_to_dict_optional_keys_and_extra():
    im = DravikImage(1, "a.png", 4, 5, source="", geo=None, parent={"image": "p", "x0": 0, "y0": 0, "scale": 1.0},
                     extra={"zz": 1, "width": 99, "extra": [1]})
    d = im.to_dict()
    assert list(d) == ["id", "file_name", "width", "height", "source", "parent", "zz", "extra"]
    assert d["source"] == "" and d["width"] == 99 and d["extra"] == [1]
    assert d["parent"] is im.parent


def test_image_from_dict_conversions_and_extra():
    d = {"zz": [1], "id": "7", "file_name": 12, "width": 7.9, "height": True, "group": None, "extra": {"a": 1}}
    im = DravikImage.from_dict(d)
    assert (im.id, im.file_name, im.width, im.height, im.group) == (7, "12", 7, 1, None)
    assert list(im.extra) == ["zz", "extra"] and im.extra["zz"] is d["zz"]
    assert list(im.to_dict()) == ["id", "file_name", "width", "height", "zz", "extra"]


@pytest.mark.parametrize("missing", ["id", "file_name", "width", "height"])
def test_image_from_dict_missing_key(missing):
    d = {"id": 1, "file_name": "a", "width": 1, "height": 1}
    del d[missing]
    with pytest.raises(KeyError) as e:
        DravikImage.from_dict(d)
    assert e.value.args == (missing,)


@pytest.mark.parametrize("kw, expected", [
    ({}, {}),
    ({"occluded": True}, {"occluded": True}),
    ({"occluded": False, "attributes": {}}, {}),
    ({"attributes": {"k": 1}}, {"attributes": {"k": 1}}),
    ({"parent_annotation_id": 0}, {"parent_annotation_id": 0}),
    ({"cut_ends": (False, True)}, {"cut_ends": [False, True]}),
    ({"cut_ends": (False, False)}, {}),
    ({"score": 0.123456789}, {"score": 0.12346}),
    ({"score": 0.0}, {"score": 0.0}),
])
def test_annotation_to_dict_optional_keys(kw, expected):
    d = ann(**kw).to_dict()
    assert list(d)[:5] == ["id", "image_id", "category_id", "iscrowd", "points"]
    assert {k: v for k, v in d.items() if k not in ("id", "image_id", "category_id", "iscrowd", "points")} == expected


@pytest.mark.parametrize("ndigits, expected", [
    (3, [[10.123, 5.5]]), (1, [[10.1, 5.5]]), (0, [[10.0, 6.0]]), (-1, [[10.0, 10.0]])])
def test_annotation_to_dict_rounding(ndigits, expected):
    d = ann(points=[(10.123456, 5.5)]).to_dict(ndigits)
    assert d["points"] == expected
    assert all(type(v) is float for row in d["points"] for v in row)


def test_annotation_to_dict_rounds_like_python():
    rng = np.random.default_rng(0)
    pts = np.concatenate([rng.uniform(-1e4, 1e4, (200, 2)), np.round(rng.uniform(0, 100, (200, 2)), 4) + 0.0005])
    a = ann(points=pts, score=2.675)
    d = a.to_dict()
    assert d["points"] == [[round(float(x), 3), round(float(y), 3)] for x, y in pts]
    assert d["score"] == round(2.675, 5)


def test_annotation_to_dict_iscrowd_and_points_list():
    a = ann(iscrowd=True)
    a.points = [(1, 2), [3.0004, 4]]  # assigned after construction: rows are read as pairs
    d = a.to_dict()
    assert d["iscrowd"] == 1 and type(d["iscrowd"]) is int
    assert d["points"] == [[1.0, 2.0], [3.0, 4.0]]


@pytest.mark.parametrize("points, error", [
    ([(1, 2, 3)], ValueError), ([(1,)], ValueError), ([1.0, 2.0], TypeError)])
def test_annotation_to_dict_bad_rows(points, error):
    a = ann()
    a.points = points
    with pytest.raises(error):
        a.to_dict()


@pytest.mark.parametrize("points, shape", [
    ([[0, 0], [10, 0], [10, 10]], (3, 2)), ([0, 0, 10, 0, 10, 10], (3, 2)), ([], (0, 2)),
    ([[1, 2, 3], [4, 5, 6]], (3, 2)), ([[1.5, True]], (1, 2))])
def test_annotation_from_dict_points(points, shape):
    a = DravikAnnotation.from_dict({"id": 1, "image_id": 2, "category_id": 3, "points": points})
    assert a.points.shape == shape and a.points.dtype == np.float64
    np.testing.assert_array_equal(a.points.ravel(), np.asarray(points, dtype=np.float64).ravel())
    if shape[0] == 0:
        assert a.n_vertices == 0 and a.to_dict()["points"] == []


@pytest.mark.parametrize("points", [[1, 2, 3], [[1, 2], [3]], [["a", 1]]])
def test_annotation_from_dict_bad_points(points):
    with pytest.raises(ValueError):
        DravikAnnotation.from_dict({"id": 1, "image_id": 2, "category_id": 3, "points": points})


@pytest.mark.parametrize("value, expected", [
    ([1, 0], (True, False)), (None, (False, False)), ([], (False, False)), ([0, "x"], (False, True))])
def test_annotation_from_dict_cut_ends(value, expected):
    a = DravikAnnotation.from_dict({"id": 1, "image_id": 2, "category_id": 3, "points": [], "cut_ends": value})
    assert a.cut_ends == expected


def test_annotation_from_dict_conversions():
    d = {"id": 7.0, "image_id": "2", "category_id": True, "points": [[1, 2]], "iscrowd": True,
         "occluded": 1, "attributes": {"a": 1}, "parent_annotation_id": 4, "score": 0.25, "other": 1}
    a = DravikAnnotation.from_dict(d)
    assert (a.id, a.image_id, a.category_id, a.iscrowd, a.occluded) == (7, 2, 1, 1, True)
    assert a.attributes is d["attributes"] and a.parent_annotation_id == 4 and a.score == 0.25
    assert "other" not in a.to_dict()
    with pytest.raises(IndexError):
        DravikAnnotation.from_dict({"id": 1, "image_id": 2, "category_id": 3, "points": [], "cut_ends": [True]})
    with pytest.raises(KeyError) as e:
        DravikAnnotation.from_dict({"id": 1, "image_id": 2, "points": []})
    assert e.value.args == ("category_id",)
    with pytest.raises(ValueError):
        DravikAnnotation.from_dict({"id": "x", "image_id": 2, "category_id": 3, "points": []})


# ----------------------------------------------------------------- new / load / save


def test_new_categories_and_info():
    doc = DravikDoc.new([{"id": "3", "name": 5, "extra": 1}, {"id": 1.9, "name": "b", "n_points": "4"}],
                        "src", "ls", zz=1, generator="me")
    assert doc.categories == [{"id": 3, "name": "5", "n_points": 2}, {"id": 1, "name": "b", "n_points": 4}]
    assert list(doc.info) == ["format", "version", "source", "labelspace", "generator", "zz"]
    assert doc.info["generator"] == "me" and doc.info["source"] == "src" and doc.info["labelspace"] == "ls"
    assert doc.images == [] and doc.annotations == []
    plain = DravikDoc.new(CATS)
    assert plain.info == {"format": "dravik-json", "version": "1.0", "source": "", "labelspace": "",
                          "generator": "kelvor_dravik " + kelvor_dravik.__version__}


@pytest.mark.parametrize("entry, error", [
    (None, TypeError), ([("id", 1)], TypeError), ({"name": "a"}, KeyError), ({"id": 1}, KeyError),
    ({"id": "x", "name": "a"}, ValueError)])
def test_new_bad_category(entry, error):
    with pytest.raises(error):
        DravikDoc.new([entry])


def test_doc_constructor_and_len():
    doc = DravikDoc(CATS)
    assert doc.images == [] and doc.annotations == [] and doc.info == {}
    assert DravikDoc(CATS).images is not doc.images
    doc.annotations.append(ann())
    assert len(doc) == 0 and not doc
    doc.images.append(DravikImage(0, "a", 1, 1))
    assert len(doc) == 1 and doc


def test_load_without_info_and_tables(tmp_path):
    p = write(tmp_path, {"categories": [{"id": 1, "name": "a", "colour": [1, 2, 3]}]})
    doc = DravikDoc.load(p)
    assert doc.info == {} and doc.images == [] and doc.annotations == []
    assert doc.categories == [{"id": 1, "name": "a", "colour": [1, 2, 3]}]
    doc.save(p)
    assert p.read_text() == '{"info": {}, "categories": [{"id": 1, "name": "a", "colour": [1, 2, 3]}], ' \
                            '"images": [], "annotations": []}'


@pytest.mark.parametrize("info, message", [
    ({"format": None}, "not a dravik-json file (format=None)"),
    ({"format": "coco"}, "not a dravik-json file (format='coco')"),
    ({"format": True}, "not a dravik-json file (format=True)"),
])
def test_load_foreign_format(tmp_path, info, message):
    p = write(tmp_path, {"info": info})
    with pytest.raises(ValueError) as e:
        DravikDoc.load(p)
    assert str(e.value) == f"{p}: {message}"


def test_load_accepts_missing_format_and_other_version(tmp_path):
    assert DravikDoc.load(write(tmp_path, {"info": {"version": "9"}})).info == {"version": "9"}
    assert DravikDoc.load(write(tmp_path, {"info": {"format": "dravik-json", "version": "2.0"}})).info["version"] == "2.0"


@pytest.mark.parametrize("text", [
    "", "   ", "{", '{"a" 1}', '{"a": 1,}', "[1, 2", '{"a": "x\ny"}', '{"a": "\\q"}', '{"a": "\\u12"}',
    '{"a": 1} x', '{"a": -}', '{"a": 01}', '{"a": nul}', '{"a": "abc', "{'a': 1}"])
def test_load_syntax_errors_match_json(tmp_path, text):
    p = write(tmp_path, text)
    with pytest.raises(json.JSONDecodeError) as ref:
        json.loads(text)
    with pytest.raises(json.JSONDecodeError) as got:
        DravikDoc.load(p)
    assert str(got.value) == str(ref.value)
    assert (got.value.pos, got.value.lineno, got.value.colno) == (ref.value.pos, ref.value.lineno, ref.value.colno)


@pytest.mark.parametrize("newline", ["\r\n", "\r"])
def test_load_error_positions_count_text_line_ends(tmp_path, newline):
    # The file is read as text: "\r\n" and "\r" count as one line end.
    text = newline.join(['{', '  "info": {},', '  "images": [1,,2]', '}'])
    p = tmp_path / "d.json"
    p.write_bytes(text.encode())
    with open(p, encoding="utf-8") as f, pytest.raises(json.JSONDecodeError) as ref:
        json.load(f)
    with pytest.raises(json.JSONDecodeError) as got:
        DravikDoc.load(p)
    assert (got.value.pos, got.value.lineno, got.value.colno) == (ref.value.pos, ref.value.lineno, ref.value.colno)
    p.write_bytes(newline.join(['{', '"info": {"source": "a"}', '}']).encode())
    assert DravikDoc.load(p).info == {"source": "a"}


def test_paths_with_a_nul_byte_are_refused(tmp_path):
    real = write(tmp_path, {"categories": []})
    with pytest.raises(ValueError, match="embedded null byte"):
        DravikDoc.load(str(real) + "\0junk")
    with pytest.raises(ValueError, match="embedded null byte"):
        small_doc().save(str(tmp_path / "out") + "\0evil.json")
    assert not (tmp_path / "out").exists() and not (tmp_path / "out.tmp").exists()


def test_messages_keep_texts_with_lone_surrogates(tmp_path):
    odd = "pic\udcff.png"  # a non-UTF-8 file name as os.listdir gives it
    doc = DravikDoc([{"id": 1, "name": "a"}], [DravikImage(0, odd, 1, 1)])
    assert doc.validate(tmp_path, True) == ["image 0: file not found " + odd]
    p = write(tmp_path, {"info": {"format": "coco"}})
    target = str(tmp_path / "d\udcffx.json")
    os.rename(p, os.fsencode(target))
    with pytest.raises(ValueError) as e:
        DravikDoc.load(target)
    assert str(e.value) == target + ": not a dravik-json file (format='coco')"


def test_load_refuses_bom_bad_utf8_and_non_objects(tmp_path):
    p = tmp_path / "d.json"
    p.write_bytes(b"\xef\xbb\xbf{}")
    with pytest.raises(json.JSONDecodeError, match="Unexpected UTF-8 BOM"):
        DravikDoc.load(p)
    p.write_bytes(b'{"info": {"a": "\xc3\x28"}}')
    with pytest.raises(UnicodeDecodeError):
        DravikDoc.load(p)
    p.write_text("[1, 2]")
    with pytest.raises(AttributeError):
        DravikDoc.load(p)
    with pytest.raises(FileNotFoundError):
        DravikDoc.load(tmp_path / "missing.json")


def test_load_values_like_json(tmp_path):
    text = ('{"info": {"big": 123456789012345678901234567890, "neg": -9223372036854775809, "f": 1e400, '
            '"n": NaN, "m": -Infinity, "s": "\\ud83d\\ude00\\u00e9\\ud800x", "d": 1, "d": 2, "e": 1.5E-3, "z": -0}}')
    doc = DravikDoc.load(write(tmp_path, text))
    ref = json.loads(text)["info"]
    assert list(doc.info) == list(ref)
    for k in ref:
        if isinstance(ref[k], float) and math.isnan(ref[k]):
            assert math.isnan(doc.info[k])
        else:
            assert doc.info[k] == ref[k] and type(doc.info[k]) is type(ref[k]), k


def test_load_builds_records(tmp_path):
    p = write(tmp_path, {
        "info": {"format": "dravik-json"},
        "categories": [{"id": 1, "name": "a"}],
        "images": [{"id": 0, "file_name": "a.png", "width": 10, "height": 8, "group": None, "k": {"v": 1}}],
        "annotations": [{"id": 0, "image_id": 0, "category_id": 1, "points": [0, 0, 1, 1], "cut_ends": [1, 0],
                         "iscrowd": True, "score": None, "id": 5}]})
    doc = DravikDoc.load(p)
    im, = doc.images
    a, = doc.annotations
    assert (im.id, im.group, im.extra) == (0, None, {"k": {"v": 1}})
    assert (a.id, a.cut_ends, a.iscrowd, a.score, a.points.tolist()) == (5, (True, False), 1, None, [[0, 0], [1, 1]])


def test_load_bad_entries_raise_record_errors(tmp_path):
    with pytest.raises(KeyError):
        DravikDoc.load(write(tmp_path, {"images": [{"id": 0, "file_name": "a", "width": 1}]}))
    with pytest.raises(ValueError):
        DravikDoc.load(write(tmp_path, {"annotations": [{"id": 0, "image_id": 0, "category_id": 1,
                                                         "points": [1, 2, 3]}]}))
    with pytest.raises(TypeError):
        DravikDoc.load(write(tmp_path, {"images": [[1, 2]]}))


@pytest.mark.parametrize("indent", [None, 2, 0, 4])
def test_save_text_matches_json_dumps(tmp_path, indent):
    doc = small_doc()
    doc.categories.append({"id": 3, "name": "café ☃ 😀", "n_points": 2})
    doc.info["nested"] = {"empty_list": [], "empty_dict": {}, 1: (1, 2), 2.5: None, None: True,
                          "floats": [1e-05, 1e16, 1.5e20, 0.0001, 123.5, -0.0, float("inf")],
                          "big": 2 ** 100, "np": np.float64(0.1), "ctl": "\x00\x1f\x7f\"\\/\b\f\n\r\t"}
    doc.images[0].extra["tags"] = ["x", {"y": [1, 2]}]
    doc.images[0].geo = {"crs": "EPSG:4326"}
    doc.annotations[0].attributes = {"lanes": 2}
    doc.annotations[0].occluded = True
    doc.annotations[0].parent_annotation_id = 0
    doc.annotations[0].cut_ends = (True, False)
    doc.annotations[1].score = float("nan")
    p = tmp_path / "doc.json"
    doc.save(p, indent)
    text = p.read_text(encoding="ascii")
    assert text == json.dumps(doc.to_dict(), indent=indent)
    assert not text.endswith("\n")
    if indent is None:
        assert "\n" not in text and '"empty_list": []' in text
    back = DravikDoc.load(p)
    assert back.categories[2]["name"] == "café ☃ 😀"
    assert math.isnan(back.annotations[1].score)
    back.save(tmp_path / "again.json", indent)
    assert (tmp_path / "again.json").read_bytes() == p.read_bytes()


def test_save_numbers_match_json_dumps(tmp_path):
    rng = np.random.default_rng(1)
    pts = np.concatenate([rng.uniform(-1e4, 1e4, (300, 2)), rng.uniform(-1e-3, 1e-3, (100, 2)),
                          10.0 ** rng.uniform(-8, 12, (100, 2)),
                          [[-0.0001, 0.0004], [2e9, -5e-5], [1e300, np.nan], [0.0005, -0.0005]]])
    scores = rng.uniform(-1, 1, 200) * 10.0 ** rng.integers(-7, 3, 200)
    doc = DravikDoc(CATS, [DravikImage(0, "a", 1, 1)],
                    [ann(i, 0, 1, pts[2 * i:2 * i + 3], score=float(s)) for i, s in enumerate(scores)])
    for indent in (None, 2):
        doc.save(tmp_path / "d.json", indent)
        assert (tmp_path / "d.json").read_text() == json.dumps(doc.to_dict(), indent=indent)


def test_save_creates_parents_and_keeps_the_users_own_tmp_file(tmp_path):
    target = tmp_path / "a" / "b" / "c" / "train.dravik.json"
    target.parent.mkdir(parents=True)
    own = target.parent / "train.dravik.json.tmp"
    own.write_text("the user's own file")
    small_doc().save(str(target))
    assert json.loads(target.read_text())["info"]["format"] == "dravik-json"
    assert own.read_text() == "the user's own file"
    assert sorted(os.listdir(target.parent)) == ["train.dravik.json", "train.dravik.json.tmp"]
    small_doc().save(tmp_path / "x" / "y" / "z" / "doc")
    assert os.listdir(tmp_path / "x" / "y" / "z") == ["doc"]


def test_save_keeps_permission_bits_of_the_target(tmp_path):
    target = tmp_path / "doc.json"
    target.write_text("old")
    os.chmod(target, 0o600)
    small_doc().save(target)
    assert os.stat(target).st_mode & 0o7777 == 0o600
    os.chmod(target, 0o640)
    small_doc().save(target)
    assert os.stat(target).st_mode & 0o7777 == 0o640
    # A new file gets the usual bits: 0666 less the umask.
    mask = os.umask(0o022)
    os.umask(mask)
    small_doc().save(tmp_path / "new.json")
    assert os.stat(tmp_path / "new.json").st_mode & 0o777 == 0o666 & ~mask


@pytest.mark.skipif(os.geteuid() != 0, reason="changing a file's owner needs root")
def test_save_keeps_the_owner_of_the_target(tmp_path):
    target = tmp_path / "doc.json"
    target.write_text("old")
    os.chown(target, 65534, 65534)
    small_doc().save(target)
    st = os.stat(target)
    assert (st.st_uid, st.st_gid) == (65534, 65534)


@pytest.mark.parametrize("relative", [False, True])
def test_save_through_a_symbolic_link_updates_the_file_it_names(tmp_path, relative):
    (tmp_path / "real").mkdir()
    data = tmp_path / "real" / "data.json"
    data.write_text("old")
    os.chmod(data, 0o600)
    link = tmp_path / "link.json"
    os.symlink("real/data.json" if relative else data, link)
    chain = tmp_path / "chain.json"
    os.symlink("link.json", chain)
    small_doc().save(chain)
    assert os.path.islink(link) and os.path.islink(chain)
    assert os.readlink(link) == ("real/data.json" if relative else str(data))
    assert data.read_text() == json.dumps(small_doc().to_dict())
    assert os.stat(data).st_mode & 0o7777 == 0o600
    assert sorted(os.listdir(tmp_path)) == ["chain.json", "link.json", "real"]
    assert os.listdir(tmp_path / "real") == ["data.json"]
    # A dangling link: the file it names is created.
    os.symlink("made.json", tmp_path / "dangling.json")
    small_doc().save(tmp_path / "dangling.json")
    assert os.path.islink(tmp_path / "dangling.json")
    assert (tmp_path / "made.json").read_text() == json.dumps(small_doc().to_dict())


def test_save_errors_name_the_path_and_leave_nothing(tmp_path):
    (tmp_path / "d.json").mkdir()
    with pytest.raises(IsADirectoryError) as e:
        small_doc().save(tmp_path / "d.json")
    assert e.value.filename == str(tmp_path / "d.json") and e.value.errno == 21
    ro = tmp_path / "ro"
    ro.mkdir()
    (ro / "doc.json").write_text("previous")
    os.chmod(ro, 0o555)
    try:
        if os.geteuid() != 0:
            with pytest.raises(PermissionError) as e:
                small_doc().save(ro / "doc.json")
            assert e.value.filename == str(ro / "doc.json")
    finally:
        os.chmod(ro, 0o755)
    assert os.listdir(ro) == ["doc.json"] and (ro / "doc.json").read_text() == "previous"


FILL_THE_DISK = """
import os, resource, signal, sys
sys.path.insert(0, sys.argv[1])
from kelvor_dravik.data.dravik_json import DravikDoc, DravikImage
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
doc = DravikDoc.new([{"id": 1, "name": "a"}])
doc.info["big"] = "x" * 100000
resource.setrlimit(resource.RLIMIT_FSIZE, (50000, 50000))
try:
    doc.save(sys.argv[2])
except OSError as e:
    print(type(e).__name__, e.errno, e.filename == sys.argv[2])
"""


def test_a_write_that_fails_midway_leaves_the_target_and_no_temporary(tmp_path, run_child):
    target = tmp_path / "doc.json"
    target.write_text("previous")
    out = run_child(FILL_THE_DISK, str(target))
    assert out.split() == ["OSError", "27", "True"]  # EFBIG: the file size limit
    assert target.read_text() == "previous"
    assert os.listdir(tmp_path) == ["doc.json"]


CONCURRENT_SAVER = """
import sys
sys.path.insert(0, sys.argv[1])
from kelvor_dravik.data.dravik_json import DravikDoc, DravikImage
doc = DravikDoc.new([{"id": 1, "name": sys.argv[3]}])
for i in range(200):
    doc.add_image(DravikImage(i, sys.argv[3] * 50, 1, 1))
for _ in range(int(sys.argv[4])):
    doc.save(sys.argv[2], indent=1)
print("ok")
"""


def test_concurrent_saves_of_one_target_never_fail_nor_mix(tmp_path):
    import subprocess
    import sys

    target = tmp_path / "doc.json"
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    procs = [subprocess.Popen([sys.executable, "-c", CONCURRENT_SAVER, root, str(target), name, "150"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for name in ("a", "b")]
    seen = set()
    while any(p.poll() is None for p in procs):
        if target.exists():
            doc = DravikDoc.load(target)  # always one whole document
            seen.add(doc.categories[0]["name"])
            assert {im.file_name for im in doc.images} == {doc.categories[0]["name"] * 50}
    for p in procs:
        out, err = p.communicate()
        assert p.returncode == 0 and out.strip() == "ok", err
    assert seen <= {"a", "b"}
    assert os.listdir(tmp_path) == ["doc.json"]


@pytest.mark.parametrize("where", ["info", "category", "extra", "attributes", "id"])
def test_failed_save_leaves_target_and_no_temporary_file(tmp_path, where):
    target = tmp_path / "doc.json"
    target.write_text("previous")
    doc = small_doc()
    if where == "info":
        doc.info["arr"] = np.zeros(2)
    elif where == "category":
        doc.categories[0]["s"] = {1, 2}
    elif where == "extra":
        doc.images[1].extra["n"] = np.int64(3)
    elif where == "attributes":
        doc.annotations[1].attributes = {"a": object()}
    else:
        doc.annotations[1].id = np.int64(1)
    with pytest.raises(TypeError, match="is not JSON serializable"):
        doc.save(target)
    assert target.read_text() == "previous"
    assert os.listdir(tmp_path) == ["doc.json"]


def test_save_does_not_follow_planted_links_or_files(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    target = tmp_path / "doc.json"
    planted = ["doc.json.tmp", "doc.json.tmp.0", ".doc.json.tmp"]
    for name in planted:
        os.symlink(victim, tmp_path / name)
    (tmp_path / "doc.json.tmp.1").write_text("someone else's")
    for _ in range(20):
        small_doc().save(target)
    assert victim.read_text() == "keep me"
    assert (tmp_path / "doc.json.tmp.1").read_text() == "someone else's"
    assert all(os.path.islink(tmp_path / name) for name in planted)
    assert json.loads(target.read_text())["images"][0]["file_name"] == "a.png"
    assert sorted(os.listdir(tmp_path)) == sorted(planted + ["doc.json", "doc.json.tmp.1", "victim.txt"])


def test_save_json_errors_like_json(tmp_path):
    doc = small_doc()
    doc.info["bad_key"] = {(1, 2): 3}
    with pytest.raises(TypeError, match="keys must be str, int, float, bool or None, not tuple"):
        doc.save(tmp_path / "d.json")
    loop = []
    loop.append(loop)
    doc.info = {"loop": loop}
    with pytest.raises(ValueError, match="Circular reference detected"):
        doc.save(tmp_path / "d.json")


def test_save_parent_is_a_file(tmp_path):
    (tmp_path / "f").write_text("")
    with pytest.raises(OSError):
        small_doc().save(tmp_path / "f" / "doc.json")


def test_to_dict_shares_info_and_categories():
    doc = small_doc()
    d = doc.to_dict()
    assert list(d) == ["info", "categories", "images", "annotations"]
    assert d["info"] is doc.info and d["categories"] is doc.categories
    assert d["images"][1] == {"id": 1, "file_name": "b.png", "width": 320, "height": 240, "group": "g1"}
    assert d["annotations"][1]["points"] == [[1.0, 1.0], [5.5, 2.25], [9.0, 3.0]]


def test_save_uses_to_dict_of_foreign_records(tmp_path):
    class Img(DravikImage):
        def to_dict(self):
            return {"custom": True}

    doc = small_doc()
    doc.images.append(Img(5, "c.png", 1, 1))
    doc.save(tmp_path / "d.json")
    assert json.loads((tmp_path / "d.json").read_text())["images"][-1] == {"custom": True}


# ----------------------------------------------------------------- lookups


def test_empty_document_lookups():
    doc = DravikDoc([])
    assert len(doc) == 0 and doc.category_ids == set()
    assert doc.image_by_id() == {} and doc.anns_by_image() == {}
    assert doc.next_image_id() == 0 and doc.next_annotation_id() == 0
    assert doc.per_class_counts() == {}
    sub = doc.subset([1, 2])
    assert sub.images == [] and sub.annotations == []


def test_category_lookups():
    doc = DravikDoc([{"id": "3", "name": "a"}, {"id": 1, "name": "b", "n_points": 5}, {"id": 1, "name": "c"}])
    assert doc.category_ids == {1, 3}
    assert doc.category_name(3) == "a" and doc.category_name(1) == "b"
    assert doc.category_name(99) == "99" and doc.category_name("1") == "1"
    assert doc.n_points_of(3) == 2 and doc.n_points_of(1) == 5
    with pytest.raises(KeyError) as e:
        doc.n_points_of(42)
    assert e.value.args == (42,)
    broken = DravikDoc([{"id": 1, "name": "a"}, {"name": "no id"}])
    assert broken.category_name(1) == "a"
    with pytest.raises(KeyError):
        broken.category_ids


@pytest.mark.parametrize("ids, expected", [([0, 5, 2], 6), ([-1], 0), ([-5], -4), ([2.0], 3.0)])
def test_next_image_id(ids, expected):
    doc = DravikDoc([], images=[DravikImage(i, "x", 1, 1) for i in ids])
    assert doc.next_image_id() == expected and doc.next_image_id() == expected


def test_per_class_counts():
    doc = DravikDoc([{"id": 1, "name": "a"}, {"id": 2, "name": "a"}, {"id": 3, "name": "b"}],
                    annotations=[ann(0, 0, 1), ann(1, 0, 2), ann(2, 0, 7), ann(3, 0, 3)])
    counts = doc.per_class_counts()
    assert counts == {"a": 2, "b": 1, "7": 1} and list(counts) == ["a", "b", "7"]
    assert DravikDoc(CATS).per_class_counts() == {"road": 0, "river": 0}


def test_image_by_id_and_anns_by_image():
    i1, i2, i3 = DravikImage(4, "a", 1, 1), DravikImage(4, "b", 1, 1), DravikImage(2, "c", 1, 1)
    a1, a2, a3 = ann(0, 9), ann(1, 4), ann(2, 9)
    doc = DravikDoc(CATS, [i1, i2, i3], [a1, a2, a3])
    assert doc.image_by_id() == {4: i2, 2: i3}
    groups = doc.anns_by_image()
    assert list(groups) == [9, 4, 2]
    assert groups[9] == [a1, a3] and groups[4] == [a2] and groups[2] == []
    with pytest.raises(KeyError):
        groups[5]


def test_subset():
    ims = [DravikImage(i, f"{i}.png", 1, 1) for i in range(7)]
    anns = [ann(10, 3), ann(11, 6), ann(12, 5), ann(13, 8)]
    doc = DravikDoc(CATS, ims, anns, {"k": [1]})
    sub = doc.subset(iter([3, "4", 5.0, 8]))
    assert [im.id for im in sub.images] == [3, 4, 5]
    assert [a.id for a in sub.annotations] == [10, 12, 13]
    assert sub.categories == doc.categories and sub.categories is not doc.categories
    assert sub.info == doc.info and sub.info is not doc.info and sub.info["k"] is doc.info["k"]
    assert sub.images[0] is ims[3]
    sub.images.append(ims[0])
    assert len(doc.images) == 7
    with pytest.raises(ValueError):
        doc.subset(["x"])
    with pytest.raises(TypeError):
        doc.subset(5)


def test_add_records_return_the_same_object():
    doc = DravikDoc(CATS, [DravikImage(0, "a", 1, 1)])
    im = DravikImage(0, "dup", 1, 1)
    assert doc.add_image(im) is im and doc.images[-1] is im and im.id == 0
    a = ann()
    assert doc.add_annotation(a) is a and doc.annotations == [a]


def test_wrong_argument_counts_are_type_errors():
    doc = small_doc()
    for call in (lambda: doc.category_name(), lambda: doc.next_image_id(1), lambda: doc.merge(),
                 lambda: doc.validate(None, False, 1), lambda: DravikDoc.load(), lambda: doc.subset(1, 2)):
        with pytest.raises(TypeError):
            call()


# ----------------------------------------------------------------- merge


def test_merge_renumbers_other():
    a = DravikDoc(CATS, [DravikImage(i, f"{i}", 1, 1) for i in (0, 1, 7)], [ann(i, 0) for i in range(5)],
                  {"who": "a"})
    b = DravikDoc(CATS, [DravikImage(3, "x", 1, 1, parent={"image": "p"}), DravikImage(5, "y", 1, 1)],
                  [ann(10, 5, parent_annotation_id=4), ann(11, 3, cut_ends=(True, False))], {"who": "b"})
    m = a.merge(b)
    assert [im.id for im in m.images] == [0, 1, 7, 8, 9]
    assert [x.id for x in m.annotations] == [0, 1, 2, 3, 4, 5, 6]
    assert [x.image_id for x in m.annotations[5:]] == [9, 8]
    assert m.annotations[5].parent_annotation_id == 4 and m.annotations[6].cut_ends == (True, False)
    assert m.images[3].parent is b.images[0].parent and m.annotations[5].points is b.annotations[0].points
    assert m.images[0] is a.images[0] and m.info == {"who": "a"} and m.info is not a.info
    assert [im.id for im in a.images] == [0, 1, 7] and [im.id for im in b.images] == [3, 5]


def test_merge_into_empty_and_with_itself():
    b = DravikDoc(CATS, [DravikImage(10, "x", 1, 1), DravikImage(20, "y", 1, 1)])
    assert [im.id for im in DravikDoc(CATS).merge(b).images] == [0, 1]
    doc = small_doc()
    m = doc.merge(doc)
    assert [im.id for im in m.images] == [0, 1, 2, 3]
    assert [(x.id, x.image_id) for x in m.annotations] == [(0, 0), (1, 1), (2, 2), (3, 3)]


def test_merge_refuses_different_categories():
    with pytest.raises(ValueError, match="cannot merge docs with different categories"):
        DravikDoc(CATS).merge(DravikDoc(CATS[::-1]))
    with pytest.raises(KeyError):
        DravikDoc([{"id": 1}]).merge(DravikDoc([{"id": 1}]))


def test_merge_translates_category_ids_by_name():
    other_cats = [{"id": 10, "name": "road"}, {"id": 20, "name": "river"}]
    other = DravikDoc(other_cats, [DravikImage(0, "x", 1, 1)], [ann(0, 0, 20), ann(1, 0, 10), ann(2, 0, 99)])
    m = DravikDoc(CATS).merge(other)
    assert [x.category_id for x in m.annotations] == [2, 1, 99]
    assert [x.category_id for x in other.annotations] == [20, 10, 99]


def test_merge_unknown_image_id_raises_and_changes_nothing():
    a = small_doc()
    b = DravikDoc(CATS, [DravikImage(0, "x", 1, 1)], [ann(0, 42)])
    with pytest.raises(KeyError) as e:
        a.merge(b)
    assert e.value.args == (42,)
    assert len(a.images) == 2 and len(a.annotations) == 2


# ----------------------------------------------------------------- validate


def valid_doc():
    return DravikDoc([{"id": 1, "name": "a"}], [DravikImage(3, "a.png", 640, 480)], [ann(12, 3, 1)])


def test_validate_valid_and_empty():
    assert valid_doc().validate() == []
    assert DravikDoc([]).validate() == ["no categories"]
    assert DravikDoc(CATS).validate() == []


def test_validate_message_order():
    doc = DravikDoc([], [DravikImage(3, "a", 0, 480), DravikImage(3, "b", 5, -1), DravikImage(3, "c", 2, 2)],
                    [ann(1, 3, 1), ann(1, 99, 1, [(np.nan, 0)])])
    assert doc.validate() == [
        "no categories", "duplicate image ids", "duplicate annotation ids",
        "image 3: non-positive size 0x480", "image 3: non-positive size 5x-1",
        "annotation 1: unknown category_id 1", "annotation 1: coordinates outside image 3 (2x2)",
        "annotation 1: unknown image_id 99"]


@pytest.mark.parametrize("points, messages", [
    ([(0, 0), (640, 480)], []),
    (np.zeros((0, 2)), ["fewer than 2 distinct vertices"]),
    ([(700, 0)], ["fewer than 2 distinct vertices", "coordinates outside image 3 (640x480)"]),
    ([(5, 5), (5, 5)], ["fewer than 2 distinct vertices"]),
    ([(-1.0, -1.0), (641.0, 481.0)], []),
    ([(-1.001, 0), (1, 1)], ["coordinates outside image 3 (640x480)"]),
    ([(0, 0), (641.001, 1)], ["coordinates outside image 3 (640x480)"]),
    ([(0, 0), (1, 481.001)], ["coordinates outside image 3 (640x480)"]),
    ([(0, 0), (np.nan, 1), (2, 2)], ["non-finite coordinates"]),
    ([(0, 0), (np.inf, 1)], ["non-finite coordinates", "coordinates outside image 3 (640x480)"]),
])
def test_validate_annotation_checks(points, messages):
    doc = valid_doc()
    doc.annotations[0] = ann(12, 3, 1, np.asarray(points, dtype=np.float64).reshape(-1, 2))
    assert doc.validate() == ["annotation 12: " + m for m in messages]


def test_validate_generic_points_and_float_sizes():
    doc = valid_doc()
    doc.images[0].width = 10.5
    doc.annotations[0].points = [[0, 0], [12, 1]]  # a list assigned after construction
    assert doc.validate() == ["annotation 12: coordinates outside image 3 (10.5x480)"]


def test_validate_zero_width_image_bounds():
    doc = DravikDoc([{"id": 1, "name": "a"}], [DravikImage(0, "a", 0, 10)], [ann(0, 0, 1, [(0, 0), (1, 1)])])
    assert doc.validate() == ["image 0: non-positive size 0x10"]
    doc.annotations[0] = ann(0, 0, 1, [(0, 0), (1.5, 1)])
    assert doc.validate()[-1] == "annotation 0: coordinates outside image 0 (0x10)"


def test_validate_files(tmp_path):
    (tmp_path / "a.png").write_bytes(b"")
    doc = DravikDoc([{"id": 1, "name": "a"}], [DravikImage(0, "a.png", 1, 1), DravikImage(1, "sub/b.png", 0, 1)])
    assert doc.validate(tmp_path, True) == ["image 1: non-positive size 0x1", "image 1: file not found sub/b.png"]
    assert doc.validate(str(tmp_path), check_files=True)[-1] == "image 1: file not found sub/b.png"
    assert doc.validate(None, True) == ["image 1: non-positive size 0x1"]
    assert doc.validate(tmp_path, False) == ["image 1: non-positive size 0x1"]


def test_validate_uses_module_dedupe(monkeypatch):
    monkeypatch.setattr(dj, "dedupe", lambda p: [])
    assert valid_doc().validate() == ["annotation 12: fewer than 2 distinct vertices"]


def test_validate_raises_when_a_check_cannot_run():
    doc = valid_doc()
    doc.images[0].width = "wide"
    with pytest.raises(TypeError):
        doc.validate()
    doc = valid_doc()
    doc.categories.append({"name": "no id"})
    with pytest.raises(KeyError):
        doc.validate()


def test_validate_and_merge_leave_inputs_unchanged():
    doc = small_doc()
    before = json.dumps(doc.to_dict())
    doc.validate()
    doc.merge(doc)
    assert json.dumps(doc.to_dict()) == before


FIFO_LOADER = """
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
from kelvor_dravik.data.dravik_json import DravikDoc
fifo = sys.argv[2]
os.mkfifo(fifo)
writer = os.open(fifo, os.O_RDWR)  # a writer that sends nothing
ticks = [0]
def count():
    while ticks[0] >= 0:
        ticks[0] += 1
        time.sleep(0.005)
threading.Thread(target=count, daemon=True).start()
main = threading.get_ident()
def interrupt():
    time.sleep(0.5)
    signal.pthread_kill(main, signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
try:
    DravikDoc.load(fifo)
except KeyboardInterrupt:
    print("interrupted", ticks[0] > 20)
"""


def test_load_of_a_silent_fifo_releases_the_gil_and_stops_on_ctrl_c(tmp_path, run_child):
    assert run_child(FIFO_LOADER, tmp_path / "pipe", timeout=30).split() == ["interrupted", "True"]


EMPTIED_WHILE_WRITTEN = """
import json, sys
sys.path.insert(0, sys.argv[1])
from kelvor_dravik.data.dravik_json import DravikDoc, DravikImage

class Geo(dict):  # writing it empties the image's extra
    def __init__(self, image):
        super().__init__(crs="EPSG:4326")
        self.image = image
    def items(self):
        self.image.extra.clear()
        return [("crs", "EPSG:4326")]

doc = DravikDoc.new([{"id": 1, "name": "a"}])
im = DravikImage(0, "a.png", 4, 4)
im.extra = {"".join(["k", str(i)]): [i] * 3 for i in range(50)}
im.geo = Geo(im)
doc.add_image(im)
doc.save(sys.argv[2])
img = json.load(open(sys.argv[2]))["images"][0]
print(img["geo"], len(img) - 5, img["k7"])
"""


def test_save_holds_extra_keys_while_python_code_runs(tmp_path, run_child):
    out = run_child(EMPTIED_WHILE_WRITTEN, tmp_path / "d.json")
    assert out.split("}")[1].split() == ["50", "[7,", "7,", "7]"]


def test_load_agrees_with_json_on_truncated_and_mutated_documents():
    import importlib.util

    path = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "fuzz_dravik_load.py")
    spec = importlib.util.spec_from_file_location("fuzz_dravik_load", path)
    fuzz = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fuzz)
    done, failures = fuzz.run(n_mutations=1500, seed=7)
    assert failures == [] and done > 2500

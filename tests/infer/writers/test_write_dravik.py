"""The native-format writer: a front over DravikDoc.save returning the path."""
import json
import os
from pathlib import Path

import numpy as np
import pytest

from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage
from kelvor_dravik.infer.writers import dravik as dw
from kelvor_dravik.infer.writers.dravik import write_dravik


@pytest.fixture
def doc():
    d = DravikDoc.new([{"id": 1, "name": "stra\u00dfe"}], source="predict")
    d.add_image(DravikImage(0, "a.png", 64, 48))
    d.add_annotation(DravikAnnotation(0, 0, 1, np.array([[1.23456, 2.0], [3.0, 4.5]]), score=0.987654321))
    return d


def saved_text(doc, tmp_path, indent=None):
    ref = tmp_path / "ref" / "saved.json"
    ref.parent.mkdir(exist_ok=True)
    doc.save(ref, indent=indent)
    return ref.read_text()


@pytest.mark.parametrize("indent", [None, 0, 2])
def test_writes_exactly_what_save_writes(tmp_path, doc, indent):
    out = write_dravik(doc, str(tmp_path / "new" / "deeper" / "preds.json"), indent=indent)
    assert isinstance(out, Path) and out == tmp_path / "new" / "deeper" / "preds.json"
    text = out.read_text()
    assert text == saved_text(doc, tmp_path, indent)
    assert ("\n" in text) is (indent is not None)
    assert json.loads(text)["annotations"][0]["points"] == [[1.235, 2.0], [3.0, 4.5]]
    assert sorted(os.listdir(out.parent)) == ["preds.json"]


def test_bare_name_existing_target_and_empty_document(tmp_path, doc, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "doc.json").write_text("old")
    assert write_dravik(doc, "doc.json") == Path("doc.json")
    assert (tmp_path / "doc.json").read_text() == saved_text(doc, tmp_path)
    empty = DravikDoc.new([])
    out = write_dravik(empty, tmp_path / "empty.json")
    assert json.loads(out.read_text())["images"] == [] and DravikDoc.load(out).annotations == []


def test_unencodable_document_leaves_the_target(tmp_path, doc):
    target = tmp_path / "doc.json"
    write_dravik(doc, target)
    before = target.read_text()
    doc.info["bad"] = object()
    with pytest.raises(TypeError):
        write_dravik(doc, target)
    assert target.read_text() == before


def test_a_file_where_a_folder_is_needed_fails_before_anything_is_written(tmp_path, doc):
    (tmp_path / "blocker").write_text("x")
    with pytest.raises((FileExistsError, NotADirectoryError)):
        write_dravik(doc, tmp_path / "blocker" / "sub" / "doc.json")
    assert (tmp_path / "blocker").read_text() == "x"


def test_module_names():
    assert dw.__all__ == ["write_dravik"]
    assert dw.DravikDoc is DravikDoc and dw.Path is Path
    with pytest.raises(TypeError):
        write_dravik(DravikDoc.new([]), "a", None, "extra")

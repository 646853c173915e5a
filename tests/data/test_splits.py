"""Grouping keys, the group-stratified split and the split writer."""
import json
import os
import re
import sys
import warnings

import numpy as np
import pytest

from kelvor_dravik.data import splits as S
from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import reference_data as R  # noqa: E402

PTS = np.array([[0.0, 0.0], [1.0, 1.0]])


def img(id=1, file_name="a.png", **kw):
    return DravikImage(id=id, file_name=file_name, width=8, height=8, **kw)


def make(images, anns=(), categories=None):
    """images: list of (file_name, group); anns: list of (image_id, category_id)."""
    doc = DravikDoc.new(categories or [{"id": 1, "name": "road"}, {"id": 2, "name": "rail"}])
    for i, (name, group) in enumerate(images):
        doc.add_image(img(i, name, group=group))
    for k, (image_id, cid) in enumerate(anns):
        doc.add_annotation(DravikAnnotation(id=k, image_id=image_id, category_id=cid, points=PTS))
    return doc


def run(fn, *args, **kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = fn(*args, **kw)
    return out, caught


# ---------------------------------------------------------------- grouping keys

def test_module_constants():
    assert S.STRATEGIES == ("group", "spatial", "random")
    assert S._ROBOFLOW_RE.pattern == r"^(.*?)\.rf\." and S._DATE_RE.pattern == r"\d{4}-\d{2}-\d{2}"


ORTHO = {"image": "ortho.tif", "x0": 8192, "y0": 4096}


class ShiftedParent(dict):
    """A lineage mapping whose own get is what the key rule reads."""

    def get(self, key, default=None):
        return 3 * 4096 if key == "x0" else dict.get(self, key, default)


@pytest.mark.parametrize("image, kw, key", [
    (img(17, "x/a.png", group="g", parent=ORTHO), {"strategy": "random"}, "17"),
    (img(parent=ORTHO), {"strategy": "spatial"}, "ortho.tif/blk_2_1"),
    (img(parent={"image": "ortho.tif", "x0": 4095, "y0": 0}), {"strategy": "spatial"}, "ortho.tif/blk_0_0"),
    (img(parent={"image": "ortho.tif", "x0": -1, "y0": 0}), {"strategy": "spatial"}, "ortho.tif/blk_-1_0"),
    (img(parent=ORTHO), {"strategy": "spatial", "block": 0}, "ortho.tif/blk_8192_4096"),
    (img(parent={"image": "o.tif", "x0": 4097.9, "y0": "8192"}), {"strategy": "spatial", "block": 4096.5},
     "o.tif/blk_1_2"),
    (img(parent={"scale": 1}), {"strategy": "spatial"}, "/blk_0_0"),
    (img(parent=ShiftedParent(image="o.tif", x0=1, y0=1)), {"strategy": "spatial"}, "o.tif/blk_3_0"),
    (img(group="siteA"), {"strategy": "spatial"}, "siteA"),
    (img(group="siteA", parent={}), {"strategy": "spatial"}, "siteA"),
    (img(group="siteA", parent=ORTHO), {}, "siteA"),
    (img(file_name="dir/shot.jpg", group=""), {}, "shot"),
    (img(file_name="siteA\\img1.jpg"), {"regex": r"^([^/]+)/"}, "siteA"),
    (img(file_name="x/site12_a.png"), {"regex": r"site[0-9]+"}, "site12"),
    (img(file_name="x/nomatch_a.png"), {"regex": r"site[0-9]+"}, "nomatch_a"),
    # a group that takes no part in the match falls through to the file-name rules
    (img(file_name="x/b.png"), {"regex": r"(site)?b"}, "b"),
])
def test_group_key_for_image(image, kw, key):
    assert S.group_key_for_image(image, **kw) == key
    assert R.group_key_for_image(image, **kw) == key


@pytest.mark.parametrize("name, key", [
    ("IMG_2307_JPG.rf.3f9a1c.jpg", "IMG_2307_JPG"),
    ("a.rf.b.rf.c.jpg", "a"),
    (".rf.abc.jpg", ".rf.abc"),
    ("2021-06-01/img.rf.abc.jpg", "img"),
    ("survey/2021-06-01/img_004.png", "2021-06-01"),
    ("scan_20210601.png", "scan_20210601"),
    ("folder\\photo.tar.gz", "photo.tar"),
    (".hidden", ".hidden"),
    ("name.", "name."),
    ("dir/sub/", "sub"),
    ("", ""),
    ("a\nb.rf.c.jpg", "a\nb.rf.c"),                 # the dot does not match a line feed
    ("x/\u0663\u0660\u0662\u0661-06-01.png", "\u0663\u0660\u0662\u0661-06-01"),  # digits beyond ASCII
    ("caf\u00e9\ud800.png", "caf\u00e9\ud800"),
])
def test_heuristic_key(name, key):
    assert S._heuristic_key(name) == key
    assert R._heuristic_key(name) == key


@pytest.mark.parametrize("strategy", ["Group", "", "blocks", None])
def test_strategy_error(strategy):
    with pytest.raises(ValueError) as exc:
        S.group_key_for_image(img(), strategy)
    assert str(exc.value) == f"strategy must be one of ('group', 'spatial', 'random'), got {strategy!r}"


def test_bad_user_expression_fails_at_the_first_image_that_needs_it():
    doc = make([("a.png", "g1"), ("b.png", None)])
    with pytest.raises(re.error):
        S.split_doc(doc, regex="(")
    run(S.split_doc, make([("a.png", "g1")]), regex="(")  # no image reaches the expression


# ---------------------------------------------------------------- split_doc

def test_defaults(tmp_path):
    doc = make([(f"{i}.png", None) for i in range(10)], [(i, 1 + i % 2) for i in range(10)])
    (train, val, test, man), caught = run(S.split_doc, doc)
    assert test is None and list(man["counts"]) == ["train", "val"]
    assert list(man) == ["strategy", "seed", "val_frac", "test_frac", "block", "regex", "n_groups", "groups",
                         "counts", "warnings"]
    assert man["test_frac"] == 0.0 and man["regex"] is None and man["n_groups"] == 10
    assert train.info["split"] == "train" and val.info["split"] == "val" and "split" not in doc.info
    assert len(train.images) + len(val.images) == 10
    assert list(man["counts"]["val"]) == ["images", "annotations", "groups", "per_class"]


@pytest.mark.parametrize("val, test", [(1.0, 0.0), (-0.1, 0.0), (float("nan"), 0.0), (0.6, 0.4), (0.2, 1),
                                       (0.0, -1e-9)])
def test_fraction_errors(val, test):
    with pytest.raises(ValueError) as exc:
        S.split_doc(make([]), val_frac=val, test_frac=test)
    assert str(exc.value) == f"invalid fractions val={val} test={test}"


def test_fractions_just_below_one_are_accepted():
    (_, _, test, man), _ = run(S.split_doc, make([("a.png", None)]), val_frac=0.59, test_frac=0.4)
    assert test is not None and list(man["counts"]) == ["train", "val", "test"]


def test_no_images():
    (train, val, test, man), caught = run(S.split_doc, make([]), test_frac=0.1, strategy="nonsense")
    assert man["n_groups"] == 0 and man["groups"] == {}
    assert [str(w.message) for w in caught] == ["split_doc: split 'train' has only 0 group(s)",
                                                "split_doc: split 'val' has only 0 group(s)",
                                                "split_doc: split 'test' has only 0 group(s)"]
    assert man["warnings"] == [str(w.message)[len("split_doc: "):] for w in caught]
    assert all(c["images"] == 0 and c["per_class"] == {"road": 0, "rail": 0} for c in man["counts"].values())


def test_forced_groups_and_zero_fractions():
    doc = make([(f"g{i % 6}/{i}.png", None) for i in range(30)], [(i, 1) for i in range(30)])
    (train, val, _, man), _ = run(S.split_doc, doc, val_frac=0.0, regex=r"^([^/]+)/",
                                  val_groups=["g2", "g4", "nope"])
    assert {k for k, v in man["groups"].items() if v == "val"} == {"g2", "g4"}
    assert man["counts"]["val"]["images"] == 10


def test_warnings_are_attributed_to_the_caller():
    doc = make([("a.png", "g1"), ("b.png", "g2")], [(0, 1), (0, 1), (1, 2)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = sys._getframe().f_lineno + 1
        S.split_doc(doc, val_frac=0.0)
    assert all(w.category is UserWarning and w.filename == __file__ and w.lineno == line for w in caught)
    texts = [str(w.message) for w in caught]
    assert "split_doc: class 'road' has 0 instances in val" in texts
    assert "split_doc: class 'rail' has 0 instances in val" in texts
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="split_doc: split 'train' has only"):
            S.split_doc(doc)


def test_categories_sharing_a_name_are_summed():
    cats = [{"id": 1, "name": "road"}, {"id": 2, "name": "rail"}, {"id": 3, "name": "road"},
            {"id": 3, "name": "road"}]
    doc = make([(f"{i}.png", None) for i in range(8)], [(i, 1 if i < 4 else 3) for i in range(8)], cats)
    (_, _, _, man), caught = run(S.split_doc, doc, val_frac=0.0)
    per_class = man["counts"]["train"]["per_class"]
    assert per_class == {"road": 8, "rail": 0}
    assert "class 'road' has 0 instances in val" in man["warnings"]
    assert "class 'rail' has 0 instances in val" not in man["warnings"]


def test_undeclared_ids_count_in_annotations_only():
    doc = make([("a.png", None)], [(0, 9), (0, 1)])
    (_, _, _, man), _ = run(S.split_doc, doc, val_frac=0.0)
    assert man["counts"]["train"]["annotations"] == 2 and man["counts"]["train"]["per_class"] == {"road": 1, "rail": 0}


@pytest.mark.parametrize("kw", [
    {},
    {"seed": 7, "val_frac": 0.3, "test_frac": 0.1},
    {"seed": 3, "val_frac": 0.4, "test_frac": 0.2},        # train's target 0.39999999999999997 ties val's
    {"seed": 11, "val_frac": 1 / 3, "test_frac": 1 / 3},   # three-way ties
    {"strategy": "spatial", "seed": 2, "block": 1024},
    {"strategy": "random", "seed": 5, "val_frac": 0.25},
    {"regex": r"^([^/]+)/", "seed": 1, "val_groups": ["survey", "site5"]},
])
def test_same_split_as_the_plain_version_and_whole_groups(kw):
    doc = R.make_doc(3000, 500, seed=4)
    (train, val, test, man), w1 = run(S.split_doc, doc, **kw)
    (rtrain, rval, rtest, rman), w2 = run(R.split_doc, doc, **kw)
    assert man == rman and json.dumps(man) == json.dumps(rman)
    assert [str(w.message) for w in w1] == [str(w.message) for w in w2]
    parts = [d for d in (train, val, test) if d is not None]
    for d, r in zip(parts, [d for d in (rtrain, rval, rtest) if d is not None]):
        assert [i.id for i in d.images] == [i.id for i in r.images]
        assert [a.id for a in d.annotations] == [a.id for a in r.annotations]
    # no group in two parts, every image in one
    strategy, block, regex = kw.get("strategy", "group"), kw.get("block", 4096), kw.get("regex")
    seen = {}
    for d in parts:
        for im in d.images:
            key = S.group_key_for_image(im, strategy, block, regex)
            assert seen.setdefault(key, d.info["split"]) == d.info["split"] == man["groups"][key]
    assert sum(len(d.images) for d in parts) == len(doc.images)
    (_, _, _, again), _ = run(S.split_doc, doc, **kw)
    assert again == man


def test_seed_changes_ties():
    doc = R.make_doc(2000, 400, seed=9)
    mans = {json.dumps(run(S.split_doc, doc, seed=s)[0][3]["groups"]) for s in range(4)}
    assert len(mans) > 1


def test_helpers():
    total = {"images": 4, "annotations": 3, "per_class": {1: 2, 2: 1, 5: 0}}
    cur = {"val": {"images": 1, "annotations": 1, "per_class": {1: 1}}}
    assert S._deficit("val", cur, total, {"val": 0.5}) == pytest.approx((0.5 - 0.5) + (0.5 - 0.0) + (0.5 - 0.25))
    assert S._deficit("val", cur, total, {"val": 0.5}) == R._deficit("val", cur, total, {"val": 0.5})
    doc = make([], categories=[{"id": "4", "name": "road"}, {"id": 5, "name": 7}])
    assert S._cid(doc, "road") == 4 and S._cid(doc, "7") == 5 and S._cid(doc, "x") == -1


# ---------------------------------------------------------------- write_split

def small_split():
    doc = make([("a/1.png", None), ("b/2.png", None), ("c/3.png", None)], [(0, 1), (1, 2), (2, 1)],
               [{"id": 1, "name": "r\u00f6ad"}, {"id": 2, "name": "rail"}])
    return run(S.split_doc, doc, val_frac=0.3, regex=r"^(\w)/", seed=0)[0]


def test_manifest_text_is_byte_exact(tmp_path):
    train, val, test, man = small_split()
    paths = S.write_split(tmp_path / "out", train, val, test, man)
    assert list(paths) == ["train", "val", "manifest"]
    assert paths["manifest"] == tmp_path / "out" / "split.json"
    raw = (tmp_path / "out" / "split.json").read_bytes()
    assert raw == json.dumps(man, indent=2).encode("ascii")
    groups = "\n".join(f'    "{k}": "{v}"' + ("," if k != "c" else "") for k, v in man["groups"].items())
    val_images = man["counts"]["val"]["images"]
    assert raw.decode().startswith('{\n  "strategy": "group",\n  "seed": 0,\n  "val_frac": 0.3,\n  "test_frac": 0.0,\n'
                                   '  "block": 4096,\n  "regex": "^(\\\\w)/",\n  "n_groups": 3,\n  "groups": {\n'
                                   + groups + "\n  },\n")
    assert '"r\\u00f6ad": ' in raw.decode() and not raw.endswith(b"\n") and val_images >= 1
    assert DravikDoc.load(paths["train"]).info["split"] == "train"


def test_stale_test_part_is_removed_and_files_are_replaced(tmp_path):
    train, val, test, man = small_split()
    (tmp_path / "test.dravik.json").write_text("old")
    (tmp_path / "train.dravik.json").write_text("old")
    paths = S.write_split(str(tmp_path), train, val, None, man)
    assert "test" not in paths and not (tmp_path / "test.dravik.json").exists()
    assert DravikDoc.load(tmp_path / "train.dravik.json").info["split"] == "train"


def test_all_documents_none_and_null_manifest(tmp_path):
    paths = S.write_split(tmp_path / "a" / "b", None, None, None, None)
    assert list(paths) == ["manifest"] and (tmp_path / "a" / "b" / "split.json").read_text() == "null"
    assert sorted(os.listdir(tmp_path / "a" / "b")) == ["split.json"]


def test_unencodable_manifest_leaves_the_folder_as_it_was(tmp_path):
    train, val, test, man = small_split()
    S.write_split(tmp_path, train, val, test, man)
    before = {p: (tmp_path / p).read_bytes() for p in os.listdir(tmp_path)}
    bad = dict(man, extra=np.zeros(2))
    with pytest.raises(TypeError, match="Object of type ndarray is not JSON serializable"):
        S.write_split(tmp_path, val, train, test, bad)
    assert {p: (tmp_path / p).read_bytes() for p in os.listdir(tmp_path)} == before
    with pytest.raises(TypeError):
        S.write_split(tmp_path / "new", train, val, test, bad)
    assert not (tmp_path / "new").exists()


def test_out_dir_that_is_a_file(tmp_path):
    (tmp_path / "f").write_text("x")
    train, val, test, man = small_split()
    with pytest.raises(FileExistsError):
        S.write_split(tmp_path / "f", train, val, test, man)
    assert (tmp_path / "f").read_text() == "x"


def test_test_part_is_written(tmp_path):
    doc = R.make_doc(200, 50, seed=1)
    train, val, test, man = run(S.split_doc, doc, test_frac=0.2)[0]
    paths = S.write_split(tmp_path, train, val, test, man)
    assert list(paths) == ["train", "val", "test", "manifest"]
    back = json.loads((tmp_path / "split.json").read_text())
    assert back == man and len(DravikDoc.load(paths["test"]).images) == man["counts"]["test"]["images"]


# ---------------------------------------------------------------- generators and hostile documents

class ReversedChoice(np.random.Generator):
    """Draws like Generator.choice, but from the candidates in reverse order."""

    def choice(self, a, *args, **kw):
        return super().choice(np.asarray(a)[::-1], *args, **kw)


class RepeatingShuffle(np.random.Generator):
    def shuffle(self, x, *args, **kw):
        x[:] = [x[0]] * len(x)


@pytest.mark.parametrize("make_rng", [
    lambda seed: np.random.Generator(np.random.MT19937(seed)),
    lambda seed: np.random.Generator(np.random.Philox(seed)),
    lambda seed: np.random.Generator(np.random.SFC64(seed)),
    lambda seed: np.random.Generator(np.random.PCG64DXSM(seed)),
    lambda seed: ReversedChoice(np.random.PCG64(seed)),   # its own choice must be called
], ids=["MT19937", "Philox", "SFC64", "PCG64DXSM", "subclass"])
def test_any_generator_that_default_rng_gives(monkeypatch, make_rng):
    # ties of one, two and three candidates all occur in these splits
    doc = R.make_doc(1500, 300, seed=2)
    monkeypatch.setattr(np.random, "default_rng", make_rng)
    for kw in [{"seed": 4}, {"seed": 8, "val_frac": 1 / 3, "test_frac": 1 / 3},
               {"seed": 1, "val_frac": 0.4, "test_frac": 0.2}]:
        ours, ref = run(S.split_doc, doc, **kw)[0][3], run(R.split_doc, doc, **kw)[0][3]
        assert ours == ref


def test_a_shuffle_that_is_no_permutation_is_refused(monkeypatch):
    monkeypatch.setattr(np.random, "default_rng", lambda seed: RepeatingShuffle(np.random.PCG64(seed)))
    with pytest.raises(RuntimeError, match="split_doc: the generator's shuffle did not permute the groups"):
        run(S.split_doc, make([("a.png", "g1"), ("b.png", "g2")]))


def test_annotations_whose_fields_change_the_document(run_child):
    # reading category_id empties the image's annotation list under the reader
    out = run_child("""
import sys, warnings
sys.path.insert(0, sys.argv[1])
from kelvor_dravik.data import splits as S
from kelvor_dravik.data.dravik_json import DravikDoc, DravikImage

class Ann:
    def __init__(self, owner):
        self.owner = owner
    @property
    def category_id(self):
        self.owner.clear()
        return 1

class Doc:
    categories = [{"id": 1, "name": "a"}]
    info = {}
    images = [DravikImage(id=0, file_name="a.png", width=1, height=1)]
    def anns_by_image(self):
        lst = []
        lst.extend(Ann(lst) for _ in range(500))
        return {0: lst}
    def subset(self, ids):
        return DravikDoc.new(self.categories)
    def category_name(self, cid):
        return "a"

warnings.simplefilter("ignore")
print(S.split_doc(Doc())[3]["counts"]["train"]["annotations"])
""")
    assert out.split() == ["500"]


# seed 0 visits group b last, when train already lags less than val
MANIFEST = rb"""{
  "strategy": "group",
  "seed": 0,
  "val_frac": 0.3,
  "test_frac": 0.0,
  "block": 4096,
  "regex": "^(\\w)/",
  "n_groups": 3,
  "groups": {
    "a": "train",
    "b": "val",
    "c": "train"
  },
  "counts": {
    "train": {
      "images": 2,
      "annotations": 2,
      "groups": 2,
      "per_class": {
        "r\u00f6ad": 2,
        "rail": 0
      }
    },
    "val": {
      "images": 1,
      "annotations": 1,
      "groups": 1,
      "per_class": {
        "r\u00f6ad": 0,
        "rail": 1
      }
    }
  },
  "warnings": [
    "split 'train' has only 2 group(s)",
    "split 'val' has only 1 group(s)",
    "class 'r\u00f6ad' has 0 instances in val"
  ]
}"""


def test_manifest_file_literal(tmp_path):
    S.write_split(tmp_path, *small_split())
    assert (tmp_path / "split.json").read_bytes() == MANIFEST

"""The document's bulk operations (subset, merge, save) on records that Python
code has changed, records of other classes, odd ids, and lists or records
changed while they run: the results are what reading each record's attributes
in turn gives, with the interpreter's own errors."""
import json
import types

import numpy as np
import pytest

from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage

CATS = [{"id": 1, "name": "road"}, {"id": 2, "name": "river"}]


def pts(k=0):
    return np.array([[k, 0.0], [k + 1.0, 2.0]])


def plain_subset(doc, ids):
    keep = {int(i) for i in ids}
    return ([im for im in list(doc.images) if im.id in keep],
            [a for a in list(doc.annotations) if a.image_id in keep])


def plain_merge_ids(a, b):
    """(image ids, annotation (id, image_id) pairs) that merge must give."""
    img_off = max((im.id for im in a.images), default=-1) + 1
    ann_off = max((x.id for x in a.annotations), default=-1) + 1
    remap = {im.id: img_off + i for i, im in enumerate(b.images)}
    return ([im.id for im in a.images] + [img_off + i for i in range(len(b.images))],
            [(x.id, x.image_id) for x in a.annotations]
            + [(ann_off + j, remap[x.image_id]) for j, x in enumerate(b.annotations)])


class Marked(DravikAnnotation):
    pass


def changed_records():
    """A document whose records were touched from Python in the ways that
    move their attributes out of the compact storage or change what a read
    returns."""
    images = [DravikImage(i, f"{i}.png", 10, 10) for i in range(6)]
    anns = [DravikAnnotation(j, j % 6, 1 + j % 2, pts(j)) for j in range(24)]
    vars(images[1])                       # a __dict__ made for it
    vars(anns[2])
    anns[3].note = "extra attribute"
    anns[4].image_id = 5                  # rebound
    anns[5].__dict__["image_id"] = 0      # through the made __dict__
    anns[6] = Marked(6, 2, 1, pts())      # subclass
    anns[7] = types.SimpleNamespace(id=7, image_id=3, category_id=1, points=pts(), iscrowd=0, occluded=False,
                                    attributes=None, parent_annotation_id=None, cut_ends=(False, True), score=None)
    images[4] = types.SimpleNamespace(id=4, file_name="4.png", width=10, height=10, source=None, group=None,
                                      parent=None, geo=None, extra={})
    return DravikDoc(CATS, images, anns)


@pytest.mark.parametrize("ids", [[0, 2, 3], [5], range(6), [], [True, 3.0, "4"]])
def test_subset_of_changed_and_foreign_records_reads_each_attribute(ids):
    doc = changed_records()
    images, anns = plain_subset(doc, ids)
    sub = doc.subset(ids)
    assert [id(x) for x in sub.images] == [id(x) for x in images]
    assert [id(x) for x in sub.annotations] == [id(x) for x in anns]


def test_merge_of_changed_and_foreign_records_reads_each_attribute():
    a, b = changed_records(), changed_records()
    image_ids, ann_pairs = plain_merge_ids(a, b)
    m = a.merge(b)
    assert [im.id for im in m.images] == image_ids
    assert [(x.id, x.image_id) for x in m.annotations] == ann_pairs
    fresh = m.annotations[len(a.annotations):]
    assert all(type(x) is DravikAnnotation for x in fresh)
    assert fresh[7].cut_ends == (False, True) and fresh[7].points is b.annotations[7].points
    assert m.images[len(a.images) + 4].file_name == "4.png"
    assert m.annotations[3] is a.annotations[3] and m.annotations[3].note == "extra attribute"


@pytest.mark.parametrize("op", ["subset", "merge", "save", "to_dict"])
def test_a_deleted_field_raises_the_interpreters_attribute_error(op, tmp_path):
    doc = changed_records()
    if op in ("save", "to_dict"):  # writing asks other objects for their to_dict
        doc.images[4] = DravikImage(4, "4.png", 10, 10)
        doc.annotations[7] = DravikAnnotation(7, 3, 1, pts())
    del doc.annotations[9].image_id
    with pytest.raises(AttributeError) as caught:
        if op == "subset":
            doc.subset([1])
        elif op == "merge":
            DravikDoc(CATS).merge(doc)
        elif op == "save":
            doc.save(tmp_path / "d.json")
        else:
            doc.to_dict()
    with pytest.raises(AttributeError) as plain:
        doc.annotations[9].image_id
    assert str(caught.value) == str(plain.value)


@pytest.mark.parametrize("ids", [
    [2**70, 2**70 + 1, -3],                 # beyond 64 bits
    [2**63 - 1, -2**63],                    # the ends of 64 bits
    [0, 10**12, 7],                         # far apart
    [3.0, 4, True],                         # equal by value to ints
])
def test_odd_ids_in_subset_and_merge(ids):
    images = [DravikImage(i, "x", 1, 1) for i in ids]
    anns = [DravikAnnotation(j, i, 1, pts()) for j, i in enumerate(ids * 2)]
    doc = DravikDoc(CATS, images, anns)
    for keep in ([ids[0]], ids[1:], [2**70], [10**12, -2**63]):
        images_kept, anns_kept = plain_subset(doc, keep)
        sub = doc.subset(keep)
        assert sub.images == images_kept and [x.id for x in sub.annotations] == [x.id for x in anns_kept]
    for receiver in (DravikDoc(CATS), doc):
        image_ids, ann_pairs = plain_merge_ids(receiver, doc)
        m = receiver.merge(doc)
        assert [im.id for im in m.images] == image_ids
        assert [(x.id, x.image_id) for x in m.annotations] == ann_pairs


class NoisyId(int):
    """An id whose hash runs Python code: it empties the document's lists and
    rebinds fields of other records."""
    doc = None

    def __hash__(self):
        doc = NoisyId.doc
        if doc is not None:
            NoisyId.doc = None
            for a in doc.annotations:
                a.image_id = 0
            doc.annotations.clear()
            doc.images.clear()
        return int.__hash__(self)

    __eq__ = int.__eq__


def test_lists_and_records_changed_during_subset_are_walked_as_they_were():
    anns = [DravikAnnotation(j, j % 3, 1, pts()) for j in range(30)]
    anns[4].image_id = NoisyId(1)
    doc = DravikDoc(CATS, [DravikImage(i, "x", 1, 1) for i in range(3)], anns)
    NoisyId.doc = doc
    sub = doc.subset([1])
    # Annotation 4's hash emptied the lists and set every image_id to 0: the
    # walk goes on over the records the list held, reading their new ids.
    assert [a.id for a in sub.annotations] == [1, 4]
    assert [im.id for im in sub.images] == [1] and doc.annotations == [] and doc.images == []


def test_lists_and_records_changed_during_merge_do_not_break_it():
    other = DravikDoc(CATS, [DravikImage(i, "x", 1, 1) for i in range(3)],
                      [DravikAnnotation(j, j % 3, 1, pts()) for j in range(30)])
    other.annotations[5].image_id = NoisyId(2)
    NoisyId.doc = other
    m = DravikDoc(CATS, [DravikImage(0, "a", 1, 1)]).merge(other)
    # Every annotation read before the hash ran kept its image; the ones read
    # after it see the rebound fields.
    assert [a.image_id for a in m.annotations[:6]] == [1, 2, 3, 1, 2, 3]
    assert len(m.annotations) == 30 and all(a.image_id == 1 for a in m.annotations[6:])


def test_a_class_changed_from_python_is_read_through_its_attributes(run_child):
    code = r"""
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from kelvor_dravik.data.dravik_json import DravikAnnotation as A, DravikImage as I, DravikDoc as D
doc = D([{"id": 1, "name": "a"}], [I(0, "a", 1, 1), I(1, "b", 1, 1)],
        [A(k, k % 2, 1, np.zeros((2, 2))) for k in range(6)])
ids = lambda d: [a.id for a in d.annotations]
print(ids(doc.subset([1])))
A.image_id = property(lambda self: 0)
print(ids(doc.subset([1])), ids(doc.subset([0])))
del A.image_id
print(ids(doc.subset([1])))
A.__getattribute__ = lambda self, name: 1 if name == "image_id" else object.__getattribute__(self, name)
print(ids(doc.subset([1])))
del A.__getattribute__
print(ids(doc.subset([0])))
"""
    out = run_child(code).split("\n")
    assert out[:5] == ["[1, 3, 5]", "[] [0, 1, 2, 3, 4, 5]", "[1, 3, 5]", "[0, 1, 2, 3, 4, 5]", "[0, 2, 4]"]


def test_saved_vertices_are_the_rounded_values_as_json_writes_them(tmp_path):
    rng = np.random.default_rng(7)
    special = [0.0, -0.0, 1e-4, -1e-4, 4.9e-5, 0.0005, 0.0015, 0.0025, -0.0005, -2.5e-3, 999999999.9994,
               999999999.9996, 1e9, -1e9, 2.0**52, 1e-300, 5e-324, float("nan"), float("inf"), -float("inf"), 1e300]
    values = np.concatenate([rng.uniform(-1e3, 1e3, 4000), rng.uniform(-1e9, 1e9, 1000),
                             rng.uniform(-1e-3, 1e-3, 1000), (np.arange(-500, 500) + 0.5) / 1000, special])
    rows = values[: len(values) // 2 * 2].reshape(-1, 2)
    doc = DravikDoc(CATS, [], [DravikAnnotation(k, 0, 1, rows[k:k + 40]) for k in range(0, len(rows), 40)])
    plain = {"info": {}, "categories": CATS, "images": [],
             "annotations": [{"id": a.id, "image_id": 0, "category_id": 1, "iscrowd": 0,
                              "points": [[round(float(x), 3), round(float(y), 3)] for x, y in a.points]}
                             for a in doc.annotations]}
    for indent in (None, 2, 0):
        doc.save(tmp_path / "d.json", indent)
        assert (tmp_path / "d.json").read_text() == json.dumps(plain, indent=indent)


def test_a_class_attribute_that_becomes_a_data_descriptor_is_read_through_it(run_child):
    # The attribute's own class gains __set__: the record class itself is
    # not changed, yet getattr now calls the descriptor.
    code = r"""
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from kelvor_dravik.data.dravik_json import DravikAnnotation as A, DravikImage as I, DravikDoc as D
doc = D([{"id": 1, "name": "a"}], [I(0, "a", 1, 1), I(1, "b", 1, 1)],
        [A(k, k % 2, 1, np.zeros((2, 2))) for k in range(6)])
ids = lambda d: [a.id for a in d.annotations]
class Zero:
    def __get__(self, obj, owner):
        return 0
A.image_id = Zero()
print(ids(doc.subset([1])))
stored = []
Zero.__set__ = lambda self, obj, value: stored.append(value)
print(ids(doc.subset([1])), ids(doc.subset([0])))
doc.merge(doc)
print(stored)
"""
    out = run_child(code).split("\n")
    # Merged records store their image ids through the descriptor too: every
    # old image_id reads 0, the first merged image's new id is 2.
    assert out[:3] == ["[1, 3, 5]", "[] [0, 1, 2, 3, 4, 5]", "[2, 2, 2, 2, 2, 2]"]


def test_removing_the_record_marker_from_a_class_does_not_crash(run_child):
    code = r"""
import gc, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from kelvor_dravik.data.dravik_json import DravikAnnotation as A, DravikImage as I, DravikDoc as D
doc = D([{"id": 1, "name": "a"}], [I(0, "a", 1, 1), I(1, "b", 1, 1)],
        [A(k, k % 2, 1, np.zeros((2, 2))) for k in range(6)])
del A.__kd_record__
gc.collect()
junk = [bytearray(64) for _ in range(20000)]
print([a.id for a in doc.subset([1]).annotations], repr(doc.annotations[0]).split(",")[0])
try:
    A(9, 0, 1, np.zeros((2, 2)))
except TypeError as e:
    print("TypeError")
"""
    out = run_child(code).split("\n")
    assert out[:2] == ["[1, 3, 5] DravikAnnotation(id=0", "TypeError"]


def test_a_collection_that_empties_the_list_while_subset_copies_it_does_not_crash(run_child):
    # A finalizer of cyclic garbage empties the document's list during a
    # collection started by one of subset's own allocations; the thresholds
    # and the allocations before the call move that collection around, so
    # that one of them falls on the copy of the list's rest.
    code = r"""
import gc, sys, types
sys.path.insert(0, sys.argv[1])
import numpy as np
from kelvor_dravik.data.dravik_json import DravikAnnotation as A, DravikImage as I, DravikDoc as D
base = [A(j, j % 2, 1, np.zeros((2, 2))) for j in range(600)]
base.insert(500, types.SimpleNamespace(id=5000, image_id=1))
doc = D([{"id": 1, "name": "a"}], [I(0, "a", 1, 1), I(1, "b", 1, 1)], [])
class Bomb:
    def __init__(self, lst):
        self.me, self.lst = self, lst
    def __del__(self):
        self.lst.clear()
sizes = set()
for th in range(1, 40):
    for pre in range(40):
        doc.annotations = lst = list(base)
        gc.collect()
        gc.set_threshold(th)
        Bomb(lst)
        junk = [[] for _ in range(pre)]
        got = doc.subset([1]).annotations
        gc.set_threshold(700)
        assert all(a.image_id == 1 for a in got)
        sizes.add(len(got))
print(sorted(sizes)[-1])
"""
    assert run_child(code).split("\n")[0] == "301"

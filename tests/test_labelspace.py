import copy
import pickle

import numpy as np
import pytest

from kelvor_dravik.labelspace import ClassSpec, LabelSpace


def make_ls():
    return LabelSpace.from_dict({
        "name": "roads",
        "classes": [
            {"id": 2, "name": "lane", "n_points": 2, "color": [0, 255, 0]},
            {"id": 1, "name": "road", "n_points": 4, "min_length_px": 8, "direction": "canonical",
             "color": (255, 0, 0)},
            {"id": 3, "name": "wire", "n_points": 3},
        ],
    })


def test_members():
    ls = make_ls()
    assert ls.name == "roads"
    assert ls.num_classes == 3 and ls.p_max == 4
    assert [c.id for c in ls.classes] == [1, 2, 3]  # sorted by id
    s = ls.spec(1)
    assert (s.id, s.name, s.n_points, s.min_length_px, s.direction, s.color) == (1, "road", 4, 8.0, "canonical", (255, 0, 0))
    assert ls.spec(np.int64(2)).name == "lane"
    np.testing.assert_array_equal(ls.n_points_table, [4, 2, 3])
    assert ls.n_points_table.dtype == np.int64
    np.testing.assert_array_equal(ls.valid_slot_mask, [[1, 1, 1, 1], [1, 1, 0, 0], [1, 1, 1, 0]])
    assert ls.valid_slot_mask.dtype == bool
    assert ls.categories_json() == [
        {"id": 1, "name": "road", "n_points": 4},
        {"id": 2, "name": "lane", "n_points": 2},
        {"id": 3, "name": "wire", "n_points": 3},
    ]


@pytest.mark.parametrize("cid", [0, 4, "1", None, 1.5])
def test_unknown_id_is_key_error(cid):
    with pytest.raises(KeyError):
        make_ls().spec(cid)


@pytest.mark.parametrize("roundtrip", [
    lambda ls: pickle.loads(pickle.dumps(ls)),
    copy.deepcopy,
    lambda ls: LabelSpace.from_dict(ls.to_dict()),
])
def test_roundtrips(roundtrip):
    ls = make_ls()
    back = roundtrip(ls)
    assert back == ls
    assert back.spec(3).n_points == 3 and back.p_max == 4


def test_from_categories_records():
    ls = LabelSpace.from_dict({"name": "x", "categories": [{"id": 1, "name": "a", "n_points": 2}]})
    assert ls.num_classes == 1 and ls.p_max == 2 and ls.spec(1).direction == "annotated"


@pytest.mark.parametrize("classes, msg", [
    ([], "at least one class"),
    ([{"id": 1, "name": "a", "n_points": 2}, {"id": 3, "name": "b", "n_points": 2}], "exactly 1..2"),
    ([{"id": 1, "name": "a", "n_points": 0}], "n_points must be >= 1"),
    ([{"id": 1, "name": "a", "n_points": 2, "color": [1, 2]}], "3 components"),
    ([{"id": 1, "name": "a", "n_points": 2, "color": [1, 2, 300]}], "0..255"),
    ([{"id": 1, "name": "a", "n_points": 2}, {"id": 2, "name": "a", "n_points": 2}], "duplicate class names"),
    ([{"id": 1, "name": "a"}], "missing keys: ['n_points']"),
    ([{"id": 1, "name": "a", "n_points": 2, "colour": [1, 2, 3]}], "unknown class spec keys: ['colour']"),
])
def test_invalid(classes, msg):
    with pytest.raises(ValueError, match=None) as ei:
        LabelSpace.from_dict({"classes": classes})
    assert msg in str(ei.value)


def test_classspec_frozen_and_hashable():
    s = ClassSpec(1, "a", 2)
    with pytest.raises(Exception):
        s.n_points = 3
    assert hash(s) == hash(ClassSpec(1, "a", 2))

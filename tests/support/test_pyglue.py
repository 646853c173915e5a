"""Unpacking done in C++ raises exactly what `x, y = row` raises in Python."""
import pytest

from kelvor_dravik.infer.writers import geojson as gj


class IterRaises:
    def __iter__(self):
        raise TypeError("no iteration today")


class OldSequence:  # the sequence protocol without __iter__
    def __getitem__(self, i):
        if i >= 1:
            raise IndexError(i)
        return 1.0


def gen(n):
    yield from [1.0] * n


def python_unpack(row):
    x, y = row  # noqa: F841


ROWS = {  # each a factory: iterators are used up by one unpacking
    "int": lambda: 1, "none": lambda: None, "float": lambda: 2.5, "short-tuple": lambda: (1.0,),
    "long-list": lambda: [1.0, 2.0, 3.0], "empty": lambda: (), "short-iterator": lambda: iter([1.0]),
    "long-generator": lambda: gen(3), "iter-raises": IterRaises, "old-sequence": OldSequence,
    # a type name beyond 200 bytes is cut there, in the middle of a character too
    "long-type-name": type("L" * 250, (), {}), "long-utf8-type-name": type("x" + "\u00e9" * 150, (), {}),
}


@pytest.mark.parametrize("make", ROWS.values(), ids=ROWS.keys())
def test_row_unpacking_errors_are_the_interpreter_s(make):
    with pytest.raises(Exception) as ref:
        python_unpack(make())
    with pytest.raises(type(ref.value)) as ours:
        gj._feature([make()], {})
    assert str(ours.value) == str(ref.value)


def test_rows_of_two_from_any_iterable():
    f = gj._feature([iter([1, 2]), gen(2), (3, 4)], {})
    assert f["geometry"]["coordinates"] == [[1.0, 2.0], [1.0, 1.0], [3.0, 4.0]]

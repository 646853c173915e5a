"""The shared JSON text writer and reader, checked against the interpreter's
json module on seeded random values.  The annotation document is the carrier:
its "info" mapping may hold any JSON value, `save` writes it with the writer
and `load` reads it with the reader."""
import json
import math
import random
import sys

import numpy as np
import pytest

from kelvor_dravik.data.dravik_json import DravikDoc

CHARS = ["a", "Z", " ", "~", '"', "\\", "/", "\n", "\t", "\b", "\f", "\r", "\x00", "\x1f", "\x7f", "é", "€",
         "\u2028", "😀", "\ud800", "\udfff"]
SCALARS = [None, True, False, 0, -1, 2 ** 63, -(2 ** 64) - 1, 10 ** 30, 0.1, -0.0, 1e-05, 1e-4, 1e16, 1e15,
           1.5e300, 5e-324, float("nan"), float("inf"), float("-inf"), np.float64(2.5)]


def random_value(rng, depth=0):
    r = rng.random()
    if depth > 3 or r < 0.45:
        if rng.random() < 0.3:
            return "".join(rng.choice(CHARS) for _ in range(rng.randint(0, 8)))
        if rng.random() < 0.3:
            return rng.uniform(-1e6, 1e6) * 10.0 ** rng.randint(-20, 20)
        return rng.choice(SCALARS)
    if r < 0.75:
        items = [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
        return items if rng.random() < 0.7 else tuple(items)
    keys = ["k", "é", "\ud800", 3, -7, 2.5, float("nan"), True, False, None, 2 ** 70]
    return {rng.choice(keys): random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))}


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("indent", [None, 0, 2, "\t"])
@pytest.mark.parametrize("seed", range(4))
def test_writer_and_reader_match_json(tmp_path, seed, indent):
    rng = random.Random(seed)
    path = tmp_path / "v.json"
    for _ in range(150):
        doc = DravikDoc([], info={"v": random_value(rng)})
        doc.save(path, indent)
        text = path.read_text(encoding="ascii")
        expected = json.dumps(doc.to_dict(), indent=indent)
        assert text == expected
        assert same(DravikDoc.load(path).info, json.loads(expected)["info"])


def test_reader_errors_match_json_on_damaged_text(tmp_path):
    rng = random.Random(11)
    base = ['{"info": {"a": [1, 2.5e3, -0, "x\\u00e9\\ud83d\\ude00", true, null, NaN, -Infinity], "b": {}}}',
            '{"info": {"k": "\\ud800\\u0041", "z": {"q": [[], {}]}, "n": 12345678901234567890123}}']
    noise = list('{}[]",:\\ ue0-+.1aNI\t\n\x01')
    path = tmp_path / "d.json"
    checked = 0
    for _ in range(1500):
        text = rng.choice(base)
        for _ in range(rng.randint(1, 3)):
            k = rng.randrange(len(text) + 1)
            op = rng.random()
            text = text[:k] + text[k + 1:] if op < 0.4 else text[:k] + rng.choice(noise) + text[k:] if op < 0.8 \
                else text[:k]
        try:
            json.loads(text)
            continue
        except json.JSONDecodeError as e:
            ref = e
        path.write_text(text, encoding="utf-8")
        with pytest.raises(json.JSONDecodeError) as got:
            DravikDoc.load(path)
        assert (str(got.value), got.value.pos) == (str(ref), ref.pos), text
        checked += 1
    assert checked > 500


@pytest.mark.parametrize("text", ["1.0e-0", "0.000000000000000000001e21", "123456789012345.6", "9007199254740993.0",
                                  "1.00000000000000011102230246251565", "1e23", "2.2250738585072011e-308",
                                  "1e-400", "-1e400", "0e5", "-0.0"])
def test_reader_floats_are_correctly_rounded(tmp_path, text):
    path = tmp_path / "f.json"
    path.write_text('{"info": {"x": %s}}' % text)
    assert same(DravikDoc.load(path).info["x"], json.loads(text))


def test_nesting_beyond_the_recursion_limit(tmp_path):
    depth = sys.getrecursionlimit() + 50
    path = tmp_path / "deep.json"
    path.write_text('{"info": ' + "[" * depth + "]" * depth + "}")
    with pytest.raises(RecursionError):
        DravikDoc.load(path)
    deep = []
    for _ in range(depth):
        deep = [deep]
    with pytest.raises(RecursionError):
        DravikDoc([], info={"x": deep}).save(tmp_path / "out.json")
    assert not (tmp_path / "out.json").exists()


def test_failed_writes_release_the_recursion_budget(tmp_path):
    nested = [object()]
    for _ in range(300):
        nested = [nested]
    doc = DravikDoc([], info={"x": nested})
    for _ in range(10):  # 10 x 300 levels: a leaked count would end in RecursionError
        with pytest.raises(TypeError, match="Object of type object is not JSON serializable"):
            doc.save(tmp_path / "out.json")

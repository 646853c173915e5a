"""load_checkpoint against crafted archives: every storage's declared size
must be its record's size, and no tensor may reach outside its storage.  The
loads run in a child interpreter (a mistake here reads foreign memory)."""
import pytest

# Shared by the child programs: writes a zip checkpoint from a pickle whose
# storage references and tensor rebuilds are given freely.
CRAFT = r"""
import collections, io, pickle, sys, zipfile
sys.path.insert(0, sys.argv[1])
import numpy as np
import torch
from kelvor_dravik.engine.checkpoint import CheckpointError, load_checkpoint

class Ref:
    # a storage reference ("storage", type, key, location, element count)
    def __init__(self, key, numel, dtype="FloatStorage"):
        self.key, self.numel, self.dtype = key, numel, dtype

class T:
    # a tensor rebuilt on a storage at an offset, with sizes and strides
    def __init__(self, ref, offset, size, stride):
        self.args = (ref, offset, size, stride, False, collections.OrderedDict())
    def __reduce__(self):
        return (torch._utils._rebuild_tensor_v2, self.args)

class Writer(pickle.Pickler):
    def persistent_id(self, obj):
        if isinstance(obj, Ref):
            return ("storage", getattr(torch, obj.dtype), obj.key, "cpu", obj.numel)
        return None

def archive(path, obj, records, cut=None):
    buf = io.BytesIO()
    Writer(buf, protocol=2).dump(obj)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr("archive/data.pkl", buf.getvalue())
        for name, data in records.items():
            z.writestr(f"archive/data/{name}", data)
        z.writestr("archive/version", "3\n")
    data = out.getvalue()
    with open(path, "wb") as f:
        f.write(data if cut is None else data[:cut])

def load(path):
    try:
        return load_checkpoint(path)
    except CheckpointError as e:
        return e

FLOATS = np.arange(8, dtype=np.float32)  # the record of storage "0": 32 bytes
"""

CASES = r"""
import os, tempfile
d = tempfile.mkdtemp()
rec = {"0": FLOATS.tobytes()}
cases = [
    ("exact", {"w": T(Ref("0", 8), 0, (8,), (1,))}, rec),
    ("view", {"a": T(Ref("0", 8), 2, (2, 3), (3, 1)), "b": T(Ref("0", 8), 7, (1,), (1,))}, rec),
    ("empty", {"w": T(Ref("0", 8), 8, (0, 5), (5, 1))}, rec),
    ("declared 50 M", {"w": T(Ref("0", 50_000_000), 0, (50_000_000,), (1,))}, rec),
    ("declared one more", {"w": T(Ref("0", 9), 0, (9,), (1,))}, rec),
    ("declared one less", {"w": T(Ref("0", 7), 0, (7,), (1,))}, rec),
    ("wider dtype", {"w": T(Ref("0", 8, "DoubleStorage"), 0, (8,), (1,))}, rec),
    ("stride past", {"w": T(Ref("0", 8), 0, (8,), (2,))}, rec),
    ("offset past", {"w": T(Ref("0", 8), 7, (2,), (1,))}, rec),
    ("offset beyond an empty view", {"w": T(Ref("0", 8), 9, (0,), (1,))}, rec),
    ("negative stride", {"w": T(Ref("0", 8), 7, (8,), (-1,))}, rec),
    ("negative offset", {"w": T(Ref("0", 8), -1, (2,), (1,))}, rec),
    ("sizes without strides", {"w": T(Ref("0", 8), 0, (2, 4), (1,))}, rec),
    ("float size", {"w": T(Ref("0", 8), 0, (2.0,), (1,))}, rec),
    ("huge count", {"w": T(Ref("0", 2 ** 70), 0, (1,), (1,))}, rec),
    ("two sizes for one key", {"a": T(Ref("0", 8), 0, (8,), (1,)), "b": T(Ref("0", 4), 0, (4,), (1,))}, rec),
    ("missing record", {"w": T(Ref("1", 8), 0, (8,), (1,))}, rec),
    ("key of another type", {"w": T(Ref(0, 8), 0, (8,), (1,))}, rec),
    ("rebuilt on a non-storage", {"w": T(8, 0, (8,), (1,))}, rec),
]
for name, obj, records in cases:
    path = os.path.join(d, "c.pt")
    archive(path, obj, records)
    r = load(path)
    if isinstance(r, CheckpointError):
        print(name, "| refused |", str(r).split(": ", 1)[1])
    else:
        print(name, "|", {k: v.tolist() for k, v in r.items()})
"""


def test_crafted_archives(run_child):
    out = dict(line.split(" | ", 1) for line in run_child(CRAFT + CASES).splitlines())
    assert out.pop("exact") == str({"w": [float(i) for i in range(8)]})
    assert out.pop("view") == str({"a": [[2.0, 3.0, 4.0], [5.0, 6.0, 7.0]], "b": [7.0]})
    assert out.pop("empty") == str({"w": []})
    assert out.pop("declared 50 M") == ("refused | refusing storage '0': it declares 50000000 elements of 4 bytes "
                                        "(200000000 bytes) but its record holds 32 bytes")
    assert out.pop("stride past") == ("refused | refusing a tensor of size (8,), stride (2,) and offset 0: "
                                      "it would read element 14 of a storage of 8")
    # every other crafted file is refused, whatever the reason given
    assert {k: v.split(" | ")[0] for k, v in out.items()} == {k: "refused" for k in out}


FUZZ = r"""
import os, random, tempfile
rng = random.Random(int(sys.argv[2]))
d = tempfile.mkdtemp()
dtypes = {"FloatStorage": np.float32, "DoubleStorage": np.float64, "ByteStorage": np.uint8,
          "LongStorage": np.int64, "HalfStorage": np.float16}

def some_int(real):
    # mostly the sound value, sometimes one just off it or far off
    if rng.random() < 0.9:
        return real
    return rng.choice([real - 1, real + 1, 0, 2 * real, -1, 2 ** 31, 2 ** 63 + 5, rng.randrange(0, 4 * real + 4)])

loaded = refused = 0
for case in range(int(sys.argv[3])):
    records, obj, expect = {}, {}, {}
    for s in range(rng.randrange(1, 4)):
        dtype = rng.choice(list(dtypes))
        n = rng.randrange(0, 40)
        data = np.arange(n, dtype=dtypes[dtype]).tobytes()
        key = str(s)
        records[key] = data
        numel = some_int(n)
        name = key if rng.random() < 0.9 else rng.choice([str(s + 7), "../" + key, key.encode(), "", None])
        for t in range(rng.randrange(1, 3)):
            ndim = rng.randrange(0, 4)
            size = tuple(rng.randrange(0, 6) for _ in range(ndim))
            # a sound view of the n elements, then perhaps spoilt
            stride = [0] * ndim
            reach = 1
            for i in reversed(range(ndim)):
                stride[i] = reach
                reach *= max(size[i], 1)
            if 0 not in size and reach > n:
                size = tuple([0] + list(size[1:])) if ndim else size
            span = 1 + sum((a - 1) * b for a, b in zip(size, stride)) if 0 not in size else 0
            offset = rng.randrange(0, max(n - span, 0) + 1) if span <= n else 0
            stride = tuple(some_int(x) for x in stride)
            offset = some_int(offset)
            obj[f"{s}.{t}"] = T(Ref(name, numel, dtype), offset, size, stride)
            expect[f"{s}.{t}"] = (np.frombuffer(data, dtype=dtypes[dtype]), numel, offset, size, stride)
    path = os.path.join(d, f"{case}.pt")
    archive(path, obj, records, cut=rng.choice([None] * 6 + [rng.randrange(0, 400)]))
    r = load(path)
    if isinstance(r, CheckpointError):
        refused += 1
        continue
    loaded += 1
    # whatever loads must be exactly the record's elements at the declared view
    for k, t in r.items():
        base, numel, offset, size, stride = expect[k]
        assert numel == base.size, (case, k)
        if 0 not in size:
            assert offset + sum((n - 1) * s for n, s in zip(size, stride)) < base.size, (case, k)
        want = np.lib.stride_tricks.as_strided(base[offset:], size, [s * base.itemsize for s in stride]) \
            if 0 not in size else np.zeros(size)
        assert t.shape == size and np.array_equal(t.numpy(), want), (case, k)
print(loaded, refused)
"""


@pytest.mark.parametrize("seed", [1, 2])
def test_fuzzed_archives_load_exactly_or_are_refused(run_child, seed):
    loaded, refused = map(int, run_child(CRAFT + FUZZ, seed, 150).split())
    assert loaded > 10 and refused > 10  # both outcomes are exercised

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


ARCHIVES = r"""
import os, struct, tempfile
d = tempfile.mkdtemp()

def rewrite(path, entries, method=zipfile.ZIP_STORED):
    with zipfile.ZipFile(path, "w") as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name), data, compress_type=method(name) if callable(method) else method)

def entries_of(obj):
    buf = io.BytesIO()
    torch.save(obj, buf)
    z = zipfile.ZipFile(buf)
    return [(i.filename, z.read(i)) for i in z.infolist()]

good = entries_of({"w": torch.zeros(5_000_000)})  # a 20 MB record of zeros
deflate = lambda name: zipfile.ZIP_DEFLATED
cases = {
    "stored": (good, zipfile.ZIP_STORED),
    "deflated record": (good, lambda name: zipfile.ZIP_DEFLATED if name.endswith("data/0") else zipfile.ZIP_STORED),
    "deflated pickle": (good, lambda name: zipfile.ZIP_DEFLATED if name.endswith("data.pkl") else zipfile.ZIP_STORED),
    "twice": (good + [good[1]], zipfile.ZIP_STORED),
    "other folder": ([good[0], ("other/data/0", good[1][1])] + good[2:], zipfile.ZIP_STORED),
}
for name, (entries, method) in cases.items():
    path = os.path.join(d, "c.pt")
    rewrite(path, entries, method)
    size = os.path.getsize(path)
    r = load(path)
    print(name, "|", size < 1_000_000, "|", "refused" if isinstance(r, CheckpointError) else tuple(r["w"].shape))
"""


def test_archive_records_are_stored_once_in_the_archive_folder(run_child):
    # A deflated record is refused before anything is inflated: its declared
    # size is all a reader has, and 20 kB of deflated zeros make 20 MB.
    out = dict(line.split(" | ", 1) for line in run_child(CRAFT + ARCHIVES).splitlines())
    assert out == {"stored": "False | (5000000,)", "deflated record": "True | refused",
                   "deflated pickle": "False | refused", "twice": "False | refused", "other folder": "False | refused"}


CALLS = r"""
import os, tempfile
d = tempfile.mkdtemp()
G = lambda m, n: b"c" + m.encode() + b"\n" + n.encode() + b"\n"
N = b"J\x00\x00\x10\x00"  # the int 2 ** 20
RANGE = G("builtins", "range") + N + b"\x85R"
cases = {
    # n elements of uninitialised memory
    "Tensor(n)": G("torch", "Tensor") + N + b"\x85R",
    "Tensor.__new__(n)": G("torch._tensor", "Tensor") + N + b"\x85\x81",
    "Parameter(n)": G("torch.nn.parameter", "Parameter") + N + b"\x85R",
    "UntypedStorage(n)": G("torch", "UntypedStorage") + N + b"\x85R",
    # a few bytes of file that fill memory
    "bytearray(n)": G("builtins", "bytearray") + N + b"\x85R",
    "set(range)": G("builtins", "set") + RANGE + b"\x85R",
    "frozenset(range)": G("builtins", "frozenset") + RANGE + b"\x85R",
    "frozenset.__new__(range)": G("builtins", "frozenset") + RANGE + b"\x85\x81",
    "Size(range)": G("torch", "Size") + RANGE + b"\x85R",
    "Size.__new__(range)": G("torch", "Size") + RANGE + b"\x85\x81",
}
for name, body in cases.items():
    path = os.path.join(d, "c.pt")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("archive/data.pkl", b"\x80\x02" + body + b".")
        z.writestr("archive/version", "3\n")
    r = load(path)
    print(name, "|", "refused" if isinstance(r, CheckpointError) else type(r).__name__)
"""


def test_a_file_cannot_call_constructors(run_child):
    out = dict(line.split(" | ", 1) for line in run_child(CRAFT + CALLS).splitlines())
    assert out == {k: "refused" for k in out} and len(out) == 10


PLAIN = r"""
import os, tempfile
d = tempfile.mkdtemp()
base = torch.arange(12, dtype=torch.float32)
sd = collections.OrderedDict(w=base[:6].view(2, 3), b=base[6:], t=base.view(3, 4).t())
sd._metadata = collections.OrderedDict({"": {"version": 2}})
obj = {
    "model": sd, "ema": {"w": torch.nn.Parameter(torch.ones(2, 2)), "n": torch.tensor(3)},
    "kinds": [torch.tensor([True, False]), torch.tensor([1 + 2j]), torch.ones(2, dtype=torch.bfloat16),
              torch.zeros(1).expand(4, 3), torch.empty(0, 3)],
    "plain": {"set": {1, 2}, "frozen": frozenset({"a"}), "bytes": b"\x00\xff", "ba": bytearray(b"\x01\xfe"),
              "size": torch.Size([2, 3]), "complex": 1 - 2j, "slice": slice(1, 5),
              "dtype": torch.float16, "device": torch.device("cpu"), "none": None, "nested": [(1, 2.5, "x")]},
}

def same(a, b):
    if isinstance(a, torch.Tensor):
        return type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape and a.stride() == b.stride() \
            and torch.equal(a, b)
    if isinstance(a, dict):
        return type(a) is type(b) and list(a) == list(b) and all(same(a[k], b[k]) for k in a) \
            and same(getattr(a, "_metadata", None), getattr(b, "_metadata", None))
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    return type(a) is type(b) and a == b

for proto in (2, 4):
    for zipped in (True, False):
        path = os.path.join(d, "c.pt")
        torch.save(obj, path, pickle_protocol=proto, _use_new_zipfile_serialization=zipped)
        r = load(path)
        mine, theirs = r, torch.load(path)
        shared = not isinstance(r, CheckpointError) and \
            r["model"]["w"].storage().data_ptr() == r["model"]["b"].storage().data_ptr()
        print(proto, zipped, "|", not isinstance(r, CheckpointError) and same(theirs, mine), shared)
"""


def test_plain_data_saved_by_the_tensor_library_loads_as_it_does_there(run_child):
    out = run_child(CRAFT + PLAIN).splitlines()
    assert out == [f"{p} {z} | True True" for p in (2, 4) for z in (True, False)]


BYTE_ORDER = r"""
import os, tempfile
d = tempfile.mkdtemp()
for order in ("little", "big"):
    path = os.path.join(d, "c.pt")
    buf = io.BytesIO()
    torch.save({"w": torch.arange(3.0)}, buf)
    src = zipfile.ZipFile(buf)
    with zipfile.ZipFile(path, "w") as z:
        for i in src.infolist():
            z.writestr(i.filename, src.read(i))
        z.writestr("archive/byteorder", order)
    r = load(path)
    print(order, "|", "refused" if isinstance(r, CheckpointError) else r["w"].tolist())
"""


def test_storages_of_another_byte_order_are_refused(run_child):
    # (a record later versions of the tensor library write)
    assert run_child(CRAFT + BYTE_ORDER).splitlines() == ["little | [0.0, 1.0, 2.0]", "big | refused"]

"""Checkpoint files: saving and safe loading.

A checkpoint is one ``torch.save`` file holding a mapping of plain data:
tensors, numbers, texts, ``None`` and containers (dict, list, tuple, set)
of those.  The trainer stores "config", "labelspace", "epoch", "metrics",
its environment report and two weight sets: "model" (the trained weights)
and "ema" (their running average), each a state dictionary.

``load_checkpoint`` never runs code from the file.  The file is read with an
unpickler that resolves only the tensor library's tensor-rebuild functions,
its storage and dtype names, the plain container and number types and
NumPy's scalar numbers; any other reference in the file (a class, a function,
a module) is refused with ``CheckpointError`` before anything of it runs.
(The tensor library's own ``weights_only`` loader of this version refuses
plain floats, which every run configuration holds, so it cannot serve.)
TorchScript archives, which carry code, are refused too.  Nothing in the file
is called that could hand out uninitialised memory or expand a few bytes into
gigabytes (a class called to make a tensor or storage of n elements, a set
or bytearray filled from a range or a number).  Zip archives are read by
this module itself, and only records stored uncompressed, as the tensor
library writes them, so that no record is longer than the file.

``save_checkpoint`` serialises in memory and writes through the package's
shared atomic writer (``kelvor_dravik._fileio.write_atomic``): a temporary file
created exclusively beside the target, flushed to disk, then renamed over the
target, so a crash leaves either the old checkpoint or the new one, never a
torn file.
"""
import collections
import io
import os
import pickle
import struct
import sys
import tarfile
import types
from collections.abc import Mapping
from pathlib import Path

import numpy as np
import torch

from kelvor_dravik._fileio import write_atomic

__all__ = ["CheckpointError", "save_checkpoint", "load_checkpoint", "extract_state_dict",
           "PLAIN_KEYS", "EMA_KEYS"]

# Where the weight sets live in a checkpoint, in order of preference.
PLAIN_KEYS = ("model", "state_dict")
EMA_KEYS = ("ema", "model_ema", "state_dict_ema")


class CheckpointError(pickle.UnpicklingError):
    """A checkpoint file that cannot be loaded safely."""


# ---------------------------------------------------------------- loading

def _np_scalar(dtype, data=None):
    # NumPy pickles its scalars as multiarray.scalar(dtype, bytes).  Only
    # numeric dtypes are rebuilt: an object scalar could carry anything.
    if not isinstance(dtype, np.dtype) or dtype.hasobject or dtype.kind not in "biufc?":
        raise CheckpointError(f"refusing a NumPy scalar of dtype {dtype!r}: only numbers are allowed")
    if not isinstance(data, bytes):
        raise CheckpointError("refusing a NumPy scalar without its raw bytes")
    return np.frombuffer(data, dtype=dtype, count=1)[0]


def _np_dtype(obj, align=False, copy=False):
    dt = np.dtype(obj, align, copy)
    if dt.hasobject or dt.kind not in "biufc?":
        raise CheckpointError(f"refusing NumPy dtype {dt!r}: only numeric dtypes are allowed")
    return dt


# ------------------------------------------------ storages and tensor views
#
# The tensor library of this version trusts the sizes written in the pickle:
# a storage declared larger than its record, or a tensor whose offset and
# strides reach past its storage, reads memory that is not the file's.  Every
# storage reference and every tensor rebuild is checked here before anything
# is built from it.

def _text(value, what):
    if isinstance(value, bytes):
        value = value.decode("ascii", "replace")
    if not isinstance(value, str):
        raise CheckpointError(f"refusing a storage reference whose {what} is a {type(value).__name__}")
    return value


def _count(value, what):
    if type(value) is not int or value < 0:
        raise CheckpointError(f"refusing a tensor whose {what} is {value!r}: it must be a non-negative integer")
    return value


def _storage_dtype(storage_type):
    if isinstance(storage_type, _TypeName) and storage_type.type is torch.UntypedStorage:
        return torch.uint8
    if isinstance(storage_type, torch.serialization.StorageType):
        return storage_type.dtype
    raise CheckpointError(f"refusing a storage reference of type {type(storage_type).__name__}")


def _storage_type(name):
    if name == "UntypedStorage":
        return _UNTYPED_STORAGE
    try:
        return torch.serialization.StorageType(name)
    except KeyError:
        raise CheckpointError(f"refusing to load torch.{name}: not a storage type") from None


def _check_view(storage, storage_offset, size, stride):
    """Refuses a tensor that would read outside its storage."""
    if not isinstance(storage, torch.storage.TypedStorage):
        raise CheckpointError(f"refusing a tensor built on a {type(storage).__name__}, not on a storage")
    storage_offset = _count(storage_offset, "storage offset")
    if not isinstance(size, (tuple, list)) or not isinstance(stride, (tuple, list)):
        raise CheckpointError("refusing a tensor whose size or stride is not a tuple")
    if len(size) != len(stride):
        raise CheckpointError(f"refusing a tensor with {len(size)} sizes but {len(stride)} strides")
    size = [_count(n, "size") for n in size]
    stride = [_count(n, "stride") for n in stride]
    available = storage.size()
    if 0 in size:
        last = storage_offset - 1  # nothing is read; the offset may sit at the end
    else:
        last = storage_offset + sum((n - 1) * st for n, st in zip(size, stride))
    if last >= available:
        raise CheckpointError(
            f"refusing a tensor of size {tuple(size)}, stride {tuple(stride)} and offset {storage_offset}: "
            f"it would read element {last} of a storage of {available}")


def _rebuild_tensor(storage, storage_offset, size, stride):
    _check_view(storage, storage_offset, size, stride)
    return torch._utils._rebuild_tensor(storage, storage_offset, tuple(size), tuple(stride))


def _rebuild_tensor_v2(storage, storage_offset, size, stride, requires_grad=False, backward_hooks=None):
    _check_view(storage, storage_offset, size, stride)
    return torch._utils._rebuild_tensor_v2(storage, storage_offset, tuple(size), tuple(stride),
                                           bool(requires_grad), collections.OrderedDict())


def _rebuild_parameter(data, requires_grad, backward_hooks=None):
    if not isinstance(data, torch.Tensor):
        raise CheckpointError(f"refusing a parameter built from a {type(data).__name__}")
    return torch._utils._rebuild_parameter(data, bool(requires_grad), collections.OrderedDict())


def _rebuild_from_type_v2(func, new_type, args, state):
    if func not in (_rebuild_tensor, _rebuild_tensor_v2, _rebuild_parameter) or \
            not isinstance(new_type, _TypeName) or not isinstance(args, tuple):
        raise CheckpointError("refusing a tensor rebuilt through another function or into another type")
    return torch._tensor._rebuild_from_type_v2(func, new_type.type, args, state)


class _TypeName:
    """A class the file may name but not call: torch.Tensor(n) and
    torch.UntypedStorage(n) would hand out n elements of uninitialised
    memory, so the file gets this stand-in, which only the rebuild
    functions above understand."""

    def __init__(self, cls):
        self.type = cls

    def __call__(self, *args, **kwargs):
        raise CheckpointError(f"refusing to call {self.type.__module__}.{self.type.__name__} from a checkpoint")


def _from_items(cls):
    # set, frozenset and torch.Size rebuilt only from the list or tuple the
    # file itself holds: from a range (or any other lazy iterable) a few
    # bytes of file would fill all memory.
    def build(items=()):
        if type(items) not in (list, tuple):
            raise CheckpointError(f"refusing a {cls.__name__} built from a {type(items).__name__}")
        return cls(items)
    return build


def _bytearray(data=b"", encoding=None):
    # protocol 2 writes bytearray(text, "latin-1"), later protocols bytearray(bytes);
    # bytearray(n) of a number would allocate n bytes.
    if isinstance(data, str) and encoding is not None:
        return bytearray(_latin1_encode(data, encoding))
    if type(data) is not bytes or encoding is not None:
        raise CheckpointError(f"refusing a bytearray built from a {type(data).__name__}")
    return bytearray(data)


def _allowed_globals():
    import torch._tensor
    import torch._utils

    allowed = {
        ("torch._utils", "_rebuild_tensor"): _rebuild_tensor,
        ("torch._utils", "_rebuild_tensor_v2"): _rebuild_tensor_v2,
        ("torch._utils", "_rebuild_parameter"): _rebuild_parameter,
        ("torch._tensor", "_rebuild_from_type_v2"): _rebuild_from_type_v2,
        ("torch", "Tensor"): _TypeName(torch.Tensor),
        ("torch._tensor", "Tensor"): _TypeName(torch.Tensor),
        ("torch.nn.parameter", "Parameter"): _TypeName(torch.nn.Parameter),
        ("torch", "Size"): _from_items(torch.Size),
        ("torch", "device"): torch.device,
        ("collections", "OrderedDict"): collections.OrderedDict,
        ("builtins", "set"): _from_items(set),
        ("builtins", "frozenset"): _from_items(frozenset),
        ("builtins", "complex"): complex,
        ("builtins", "bytearray"): _bytearray,
        ("builtins", "slice"): slice,
        ("builtins", "range"): range,
        # protocol 2 writes bytes as _codecs.encode(text, "latin1")
        ("_codecs", "encode"): _latin1_encode,
        ("numpy.core.multiarray", "scalar"): _np_scalar,
        ("numpy", "dtype"): _np_dtype,
    }
    # protocol 2 names the builtins module by its Python 2 name
    for (mod, name), obj in list(allowed.items()):
        if mod == "builtins":
            allowed[("__builtin__", name)] = obj
    for name in dir(torch):
        if isinstance(getattr(torch, name), torch.dtype):
            allowed[("torch", name)] = getattr(torch, name)
    return allowed


def _latin1_encode(text, encoding="latin1", errors="strict"):
    if not isinstance(text, str) or encoding not in ("latin1", "latin-1", "iso-8859-1"):
        raise CheckpointError(f"refusing _codecs.encode with encoding {encoding!r}")
    return text.encode("latin1")


_ALLOWED = None
_UNTYPED_STORAGE = _TypeName(torch.UntypedStorage)


_BASE_PERSISTENT_LOAD = pickle.Unpickler.__dict__["persistent_load"]


class _RestrictedUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        global _ALLOWED
        if _ALLOWED is None:
            _ALLOWED = _allowed_globals()
        if module in ("torch", "torch.storage") and type(name) is str and name.endswith("Storage"):
            return _storage_type(name)
        found = _ALLOWED.get((module, name))
        if found is None:
            raise CheckpointError(
                f"refusing to load {module}.{name}: a checkpoint may hold only tensors, numbers, "
                f"texts and plain containers")
        return found



class _LegacyStorages:
    """The checks on the storage references of a legacy (non-zip) file.  Its
    reader allocates each storage at the declared size and later refuses data
    of any other size, so what is checked here are the forms, the views into
    a storage, and (in _load_legacy) that every storage had its data."""

    def __init__(self, load, roots):
        self.load = load
        self.roots = roots  # root key -> (dtype, declared element count)

    def __call__(self, saved_id):
        if not isinstance(saved_id, tuple) or len(saved_id) != 6 or _text(saved_id[0], "kind") != "storage":
            raise CheckpointError("refusing a persistent reference that is not a storage")
        _, storage_type, root_key, location, numel, view = saved_id
        dtype = _storage_dtype(storage_type)
        _text(location, "location")
        numel = _count(numel, "element count")
        known = self.roots.setdefault(root_key, (dtype, numel))
        if known != (dtype, numel):
            raise CheckpointError(f"refusing storage {root_key!r}: declared with two different sizes or types")
        if view is not None:
            if not isinstance(view, tuple) or len(view) != 3:
                raise CheckpointError("refusing a storage view of unknown form")
            offset, view_size = _count(view[1], "view offset"), _count(view[2], "view size")
            if offset + view_size > numel:
                raise CheckpointError(
                    f"refusing a view of {view_size} elements at {offset} into a storage of {numel}")
        return self.load(saved_id)


def _load_legacy(f, map_location):
    roots = {}
    loaded = []

    class Unpickler(_RestrictedUnpickler):
        # The legacy reader installs its own persistent_load; every storage
        # reference reaches it through the checks of _LegacyStorages.
        @property
        def persistent_load(self):
            raise AttributeError("persistent_load")

        @persistent_load.setter
        def persistent_load(self, load):
            _BASE_PERSISTENT_LOAD.__set__(self, _LegacyStorages(load, roots))

    def load(file, **kwargs):
        value = Unpickler(file, **kwargs).load()
        loaded.append(value)
        return value

    # the reader takes a "pickle module": anything with Unpickler and load
    module = types.ModuleType("kelvor_dravik_restricted_pickle")
    module.Unpickler = Unpickler
    module.load = load
    result = torch.serialization._legacy_load(f, map_location, module, encoding="utf-8")
    # The last record read lists the storages whose data follows it; a
    # storage declared without data would hold uninitialised memory.
    listed = loaded[-1] if loaded and isinstance(loaded[-1], list) else []
    if not set(roots) <= set(listed):
        raise CheckpointError("refusing storages declared without their data")
    return result


class _StoredArchive:
    """The records of a zip checkpoint, located and read by us.

    The tensor library writes every record stored (uncompressed).  A
    compressed record is refused: its declared size is all the reader has to
    go by, and a few kilobytes of deflated zeros would expand to gigabytes.
    So no record read here is longer than the file.  Records are named
    relative to the archive's folder, the folder of its first entry, as the
    tensor library's reader names them; a name that occurs twice is refused."""

    _EOCD, _EOCD64, _LOCATOR = b"PK\x05\x06", b"PK\x06\x06", b"PK\x06\x07"
    _CENTRAL, _LOCAL = b"PK\x01\x02", b"PK\x03\x04"

    def __init__(self, f):
        self._f = f
        size = self._size = f.seek(0, 2)
        # the end record: the last signature with a whole record after it
        tail_start = max(0, size - (0xFFFF + 22 + 8192))
        tail = self._at(tail_start, size - tail_start)
        i = tail.rfind(self._EOCD, 0, max(0, len(tail) - 22) + 4)
        if i < 0 or len(tail) - i < 22:
            raise CheckpointError("not a zip archive: no end of central directory")
        eocd = tail_start + i
        entries, cd_size, cd_ofs = struct.unpack_from("<HII", tail, i + 10)
        if eocd >= 20 + 56:
            loc = self._at(eocd - 20, 20)
            if loc[:4] == self._LOCATOR:
                (z64,) = struct.unpack_from("<Q", loc, 8)
                if z64 > size - 56:
                    raise CheckpointError("not a zip archive: its zip64 end record lies outside the file")
                rec = self._at(z64, 56)
                if rec[:4] == self._EOCD64:
                    entries, cd_size, cd_ofs = struct.unpack_from("<QQQ", rec, 32)
        if cd_ofs + cd_size > size:
            raise CheckpointError("not a zip archive: its central directory lies outside the file")
        cd = self._at(cd_ofs, cd_size)
        names = []
        self._records = {}
        pos = 0
        for _ in range(entries):
            if cd[pos:pos + 4] != self._CENTRAL or pos + 46 > len(cd):
                raise CheckpointError("not a zip archive: a damaged central directory")
            (flags, method, comp, uncomp, n_name, n_extra, n_comment,
             local) = struct.unpack_from("<8xHH8xIIHHH8xI", cd, pos)
            name = cd[pos + 46:pos + 46 + n_name]
            extra = cd[pos + 46 + n_name:pos + 46 + n_name + n_extra]
            pos += 46 + n_name + n_extra + n_comment
            if pos > len(cd):
                raise CheckpointError("not a zip archive: a damaged central directory")
            uncomp, comp, local = self._zip64_fields(extra, uncomp, comp, local)
            name = name.decode("utf-8", "surrogateescape")
            if method != 0 or flags & 1:
                names.append((name, None, None))  # refused when read
                continue
            if comp != uncomp:
                raise CheckpointError(f"not a zip archive: record {name!r} has two sizes")
            header = self._at(local, 30)
            if header[:4] != self._LOCAL:
                raise CheckpointError(f"not a zip archive: record {name!r} has no local header")
            n_lname, n_lextra = struct.unpack_from("<HH", header, 26)
            start = local + 30 + n_lname + n_lextra
            if start + uncomp > size:
                raise CheckpointError(f"refusing record {name!r}: it reaches past the end of the file")
            names.append((name, start, uncomp))
        if not names:
            raise CheckpointError("not a zip archive: it holds no records")
        folder = names[0][0].split("/", 1)[0] + "/"
        for name, start, length in names:
            if name in self._records:
                raise CheckpointError(f"refusing an archive holding the record {name!r} twice")
            self._records[name] = (start, length)
        self._folder = folder

    def _at(self, offset, length):
        self._f.seek(offset)
        data = self._f.read(length)
        if len(data) != length:
            raise CheckpointError("not a zip archive: truncated")
        return data

    @staticmethod
    def _zip64_fields(extra, uncomp, comp, local):
        # the zip64 extra field holds, in this order, each of these whose
        # 32-bit field is all ones
        pos = 0
        while pos + 4 <= len(extra):
            tag, n = struct.unpack_from("<HH", extra, pos)
            body = extra[pos + 4:pos + 4 + n]
            pos += 4 + n
            if tag != 1:
                continue
            values = [uncomp, comp, local]
            k = 0
            for j in range(3):
                if values[j] == 0xFFFFFFFF:
                    if k + 8 > len(body):
                        raise CheckpointError("not a zip archive: a damaged zip64 field")
                    (values[j],) = struct.unpack_from("<Q", body, k)
                    k += 8
            return tuple(values)
        return uncomp, comp, local

    def has_record(self, name):
        return self._folder + name in self._records

    def get_record(self, name):
        found = self._records.get(self._folder + name)
        if found is None:
            raise CheckpointError(f"refusing an archive without the record {name!r}")
        if found[0] is None:
            raise CheckpointError(f"refusing the compressed or encrypted record {name!r}: "
                                  f"checkpoints store their records uncompressed")
        return self._at(*found)


def _load_zip(zf, map_location):
    """The zip checkpoint's pickle with every storage read, and its size
    checked, by us: the declared element count times the element size must
    be the exact size of the storage's record in the archive."""
    restore_location = torch.serialization._get_restore_location(map_location)
    storages = {}

    def persistent_load(saved_id):
        if not isinstance(saved_id, tuple) or len(saved_id) != 5 or _text(saved_id[0], "kind") != "storage":
            raise CheckpointError("refusing a persistent reference that is not a storage")
        _, storage_type, key, location, numel = saved_id
        dtype = _storage_dtype(storage_type)
        key = _text(key, "key")
        location = _text(location, "location")
        numel = _count(numel, "element count")
        if key in storages:
            storage = storages[key]
            if storage.dtype != dtype or storage.size() != numel:
                raise CheckpointError(f"refusing storage {key!r}: declared with two different sizes or types")
            return storage
        record = zf.get_record(f"data/{key}")
        element = torch._utils._element_size(dtype)
        nbytes = numel * element  # exact: Python integers do not overflow
        if nbytes != len(record):
            raise CheckpointError(
                f"refusing storage {key!r}: it declares {numel} elements of {element} bytes ({nbytes} bytes) "
                f"but its record holds {len(record)} bytes")
        untyped = torch.UntypedStorage.from_buffer(record, dtype=torch.uint8) if record else torch.UntypedStorage(0)
        storage = torch.storage.TypedStorage(wrap_storage=restore_location(untyped, location), dtype=dtype)
        storages[key] = storage
        return storage

    unpickler = _RestrictedUnpickler(io.BytesIO(zf.get_record("data.pkl")), encoding="utf-8")
    _BASE_PERSISTENT_LOAD.__set__(unpickler, persistent_load)
    return unpickler.load()


def _read(path, map_location):
    # torch.load of this version replaces any pickle module it is given by
    # the standard one unless weights_only is set, so its two readers are
    # called here directly with the restricted one.
    ser = torch.serialization
    with open(path, "rb") as f:
        if ser._is_zipfile(f):
            zf = _StoredArchive(f)
            if zf.has_record("constants.pkl"):
                raise CheckpointError("a TorchScript archive, not a checkpoint")
            # Later versions of the tensor library record the byte order of
            # the storages; this one reads them as they lie in memory here.
            if zf.has_record("byteorder"):
                order = zf.get_record("byteorder").decode("ascii", "replace").strip()
                if order != sys.byteorder:
                    raise CheckpointError(f"refusing storages of byte order {order!r}: this machine is {sys.byteorder}-endian")
            return _load_zip(zf, map_location)
        # the oldest format (a tar archive) rebuilds tensors from unchecked
        # sizes; files of that age are not read
        if tarfile.is_tarfile(f):
            raise CheckpointError("a tar checkpoint of the oldest format, which is not read")
        f.seek(0)
        return _load_legacy(f, map_location)


def load_checkpoint(path, map_location="cpu"):
    """Read a checkpoint written by ``save_checkpoint`` (or by ``torch.save`` of
    plain data) and return what it holds, its tensors on ``map_location``.

    Raises FileNotFoundError for a missing file and ``CheckpointError`` (an
    ``UnpicklingError``) when the file refers to anything but tensors, numbers,
    texts and plain containers, or is a TorchScript archive."""
    p = Path(os.fspath(path))
    if not p.exists():
        raise FileNotFoundError(2, "no such checkpoint", str(path))
    if p.is_dir():
        raise IsADirectoryError(21, "checkpoint path is a folder", str(path))
    try:
        return _read(p, map_location)
    except CheckpointError as e:
        raise CheckpointError(f"{path}: {e}") from None
    except (RuntimeError, EOFError, pickle.UnpicklingError, ValueError, AttributeError, KeyError,
            TypeError, IndexError, AssertionError) as e:
        raise CheckpointError(f"{path}: not a readable checkpoint ({type(e).__name__}: {e})") from None


def extract_state_dict(ckpt, prefer_ema=True):
    """The state dictionary to load from a checkpoint mapping.

    With ``prefer_ema`` the averaged weights ("ema") when the checkpoint holds
    a non-empty set of them, else the plain weights ("model", or "state_dict").
    A checkpoint that is itself a state dictionary (a mapping of tensors) is
    returned as it is.  Keys that all begin with "module." (weights saved from
    a data-parallel wrapper) lose that prefix."""
    if not isinstance(ckpt, Mapping):
        raise TypeError(f"extract_state_dict: a checkpoint must be a mapping, got {type(ckpt).__name__}")
    order = (EMA_KEYS + PLAIN_KEYS) if prefer_ema else PLAIN_KEYS
    sd = None
    for key in order:
        value = ckpt.get(key)
        if isinstance(value, Mapping) and len(value) > 0:
            sd = value
            break
    if sd is None:
        if len(ckpt) > 0 and all(isinstance(v, torch.Tensor) for v in ckpt.values()):
            sd = ckpt
        else:
            raise KeyError(f"checkpoint holds no model weights (looked for {', '.join(map(repr, order))})")
    if not all(isinstance(v, torch.Tensor) for v in sd.values()):
        bad = next(k for k, v in sd.items() if not isinstance(v, torch.Tensor))
        raise ValueError(f"state dict entry {bad!r} is not a tensor")
    keys = list(sd.keys())
    if keys and all(isinstance(k, str) and k.startswith("module.") for k in keys):
        sd = collections.OrderedDict((k[len("module."):], v) for k, v in sd.items())
    return sd


# ---------------------------------------------------------------- saving

def _plain(value, where):
    """``value`` as plain checkpoint data, or TypeError naming where it sits."""
    if value is None or type(value) in (bool, int, float, complex, str, bytes):
        return value
    # subclasses of the plain types (IntEnum, TorchVersion, ...) as their plain values
    for base in (bool, int, float, complex, str, bytes):
        if isinstance(value, base):
            return base(value) if base is not str else str.__str__(value)
    if isinstance(value, (np.bool_, np.integer, np.floating, np.complexfloating)):
        return value.item()
    if isinstance(value, torch.Tensor):
        t = value.detach()
        if type(t) is not torch.Tensor:
            t = t.as_subclass(torch.Tensor)
        if t.layout != torch.strided:
            raise TypeError(f"save_checkpoint: {where}: only dense tensors can be stored")
        return t
    if isinstance(value, np.ndarray):
        if value.dtype.hasobject:
            raise TypeError(f"save_checkpoint: {where}: NumPy object arrays cannot be stored")
        return torch.from_numpy(np.ascontiguousarray(value))
    if isinstance(value, (torch.dtype, torch.device)):
        return value
    if isinstance(value, torch.nn.Module):
        return _plain(value.state_dict(), where)
    if isinstance(value, torch.optim.Optimizer):
        return _plain(value.state_dict(), where)
    if hasattr(value, "to_dict") and callable(value.to_dict):  # Config, LabelSpace
        return _plain(value.to_dict(), where)
    if isinstance(value, Mapping):
        out = collections.OrderedDict() if isinstance(value, collections.OrderedDict) else {}
        for k, v in value.items():
            if not isinstance(k, (str, int, float, bool, type(None), tuple)):
                raise TypeError(f"save_checkpoint: {where}: key {k!r} is not a text or number")
            out[k] = _plain(v, f"{where}[{k!r}]")
        meta = getattr(value, "_metadata", None)
        if isinstance(out, collections.OrderedDict) and isinstance(meta, Mapping):
            out._metadata = _plain(meta, f"{where}._metadata")
        return out
    if isinstance(value, (list, tuple, set, frozenset)):
        items = [_plain(v, f"{where}[{i}]") for i, v in enumerate(value)]
        if isinstance(value, (set, frozenset)):
            return type(value)(items) if type(value) in (set, frozenset) else set(items)
        return tuple(items) if isinstance(value, tuple) else items
    raise TypeError(f"save_checkpoint: {where}: cannot store a {type(value).__name__} "
                    f"(a checkpoint holds tensors, numbers, texts and plain containers)")


def save_checkpoint(path, ckpt=None, **entries):
    """Write a checkpoint atomically and return its path.

    ``ckpt`` is a mapping of entries and ``entries`` further ones (they win);
    modules and optimisers are stored as their state dictionaries, ``Config``
    and ``LabelSpace`` as their plain ``to_dict()`` forms, NumPy numbers and
    arrays as numbers and tensors.  Anything else is a TypeError, raised
    before the file is touched, so that every checkpoint written here loads
    with ``load_checkpoint``.  Missing parent folders are created; a symbolic
    link at ``path`` has the file it names replaced."""
    data = {}
    if ckpt is not None:
        if not isinstance(ckpt, Mapping):
            raise TypeError(f"save_checkpoint: ckpt must be a mapping, got {type(ckpt).__name__}")
        data.update(ckpt)
    data.update(entries)
    payload = _plain(data, "checkpoint")
    buf = io.BytesIO()
    torch.save(payload, buf)
    # the package's one atomic, link-safe writer (kd/io.h), GIL released
    write_atomic(path, buf.getbuffer(), make_parents=True)
    return Path(os.fspath(path))

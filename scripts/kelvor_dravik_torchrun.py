"""Start-up mend for torch 1.13's launcher on Python 3.11.

scripts/setup.sh copies this file into the site directory where it registers
the checkout, next to ``kelvor_dravik_torchrun.pth`` (one line:
``import kelvor_dravik_torchrun``), so every start of /usr/bin/python3 runs it.

The launcher (``python3 -m torch.distributed.run``, ``torchrun``) parses its
``--redirects``/``--tee`` values with ``Std.from_str``, which looks the number
up by iterating over the ``IntFlag``.  Since Python 3.11 that iteration yields
the single-bit members only, so "0" (the default: no redirection) and "3"
give None and the launcher stops with "'NoneType' object has no attribute
'get'".  This module waits for that one torch module to be imported and then,
only if its parse is broken, replaces ``Std.from_str`` by one that converts
the number with ``Std(int)``; the format checks and their errors stay
torch's own.

At start-up it imports nothing and adds one finder in front of
``sys.meta_path``, which steps aside for every other module and removes
itself once the torch module is loaded.
"""
import sys

_TARGET = "torch.distributed.elastic.multiprocessing.api"


def mend(api):
    """Replaces ``api.Std.from_str`` when it cannot parse "0"; returns whether
    it did.  Idempotent.  A module of another shape (no ``Std``, a parse
    that raises on "0") is not the one mended here and is left alone."""
    std = getattr(api, "Std", None)
    parse = getattr(std, "from_str", None)
    if parse is None:
        return False
    try:
        if parse("0") is not None:
            return False
    except Exception:
        return False

    def from_str(cls, vm):
        checked = parse(vm)  # torch's own format check and ValueError
        if isinstance(checked, dict):
            return {int(i): cls(int(v)) for i, v in (m.split(":") for m in vm.split(","))}
        return cls(int(vm))

    from_str.__doc__ = parse.__doc__
    std.from_str = classmethod(from_str)
    return True


class _Loader:
    def __init__(self, loader):
        self._loader = loader

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        try:
            mend(module)
        except Exception:  # the mend must never make torch's import fail
            pass

    def __getattr__(self, name):  # get_source, get_code, ... of the real loader
        return getattr(self._loader, name)


class _Finder:
    """Finds nothing itself: for the one torch module it asks the finders
    after it and wraps the loader they return."""

    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        if fullname != _TARGET:
            return None
        _remove()
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            spec = find(fullname, path, target) if find is not None else None
            if spec is not None:
                if spec.loader is not None and hasattr(spec.loader, "exec_module"):
                    spec.loader = _Loader(spec.loader)
                return spec
        return None


def _remove():
    sys.meta_path[:] = [f for f in sys.meta_path if f is not _Finder]


def install():
    """Mends the module at once if it is already loaded, else waits for it."""
    if _TARGET in sys.modules:
        try:
            mend(sys.modules[_TARGET])
        except Exception:
            pass
    elif _Finder not in sys.meta_path:
        sys.meta_path.insert(0, _Finder)


install()

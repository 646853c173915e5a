"""The start-up mend of torch's launcher (scripts/kelvor_dravik_torchrun.py):
it repairs the parse of --redirects/--tee exactly, leaves a working parse
alone, and at start-up imports nothing until the launcher's module loads."""
import enum
import importlib.util
import os
import subprocess
import sys
import types

import pytest
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MEND = os.path.join(ROOT, "scripts", "kelvor_dravik_torchrun.py")
API = os.path.join(os.path.dirname(torch.__file__), "distributed", "elastic", "multiprocessing", "api.py")


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def mend():
    return _load("kd_mend_under_test", MEND)


@pytest.fixture
def api():
    """A fresh copy of torch's module, with its parse as shipped."""
    return _load("kd_api_copy", API)


def test_the_shipped_parse_is_mended_to_what_it_documents(mend, api):
    std = api.Std
    broken = std.from_str("0") is None
    assert mend.mend(api) is broken
    assert mend.mend(api) is False  # idempotent
    assert [std.from_str(v) for v in "0123"] == [std.NONE, std.OUT, std.ERR, std.ALL]
    assert all(type(std.from_str(v)) is std for v in "0123")
    assert std.from_str("0:3,1:0,2:1,3:2") == {0: std.ALL, 1: std.NONE, 2: std.OUT, 3: std.ERR}
    # The format check and its message stay torch's own.
    for bad in ("4", "", "x", "0:4", "0:1,"):
        with pytest.raises(ValueError, match="does not match"):
            std.from_str(bad)


def test_a_working_parse_is_left_alone(mend):
    class Std(enum.IntFlag):
        NONE = 0
        OUT = 1

        @classmethod
        def from_str(cls, vm):
            return cls(int(vm))

    original = Std.__dict__["from_str"]
    assert mend.mend(types.SimpleNamespace(Std=Std)) is False
    assert Std.__dict__["from_str"] is original


# What the child checks, in an interpreter started without site directories
# (so without an installed copy of the mend): importing the mend imports
# nothing heavy; the launcher's module gets mended when it loads, the finder
# then leaves; the launcher builds its configuration from its own defaults.
CHILD = r"""
import importlib.util, sys
mend_path, torch_site = sys.argv[1:3]
before = set(sys.modules)
spec = importlib.util.spec_from_file_location("kelvor_dravik_torchrun", mend_path)
m = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = m
spec.loader.exec_module(m)
assert set(sys.modules) - before == {"kelvor_dravik_torchrun"}, set(sys.modules) - before
assert sys.meta_path[0] is m._Finder
sys.path.append(torch_site)
from torch.distributed.run import config_from_args, parse_args
from torch.distributed.elastic.multiprocessing.api import Std
assert m._Finder not in sys.meta_path
config, cmd, cmd_args = config_from_args(parse_args(["--nproc_per_node=2", "-m", "kelvor_dravik.cli", "train"]))
assert config.redirects is Std.NONE and config.tee is Std.NONE, (config.redirects, config.tee)
config, _, _ = config_from_args(parse_args(["--redirects=3", "--tee=0:2,1:1", "x.py"]))
assert config.redirects is Std.ALL and config.tee == {0: Std.ERR, 1: Std.OUT}
print("ok")
"""


def test_the_launcher_parses_its_defaults_after_start_up():
    torch_site = os.path.dirname(os.path.dirname(torch.__file__))
    proc = subprocess.run([sys.executable, "-S", "-c", CHILD, MEND, torch_site],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr[-4000:]


# torch modules of other shapes than 1.13's: the mend must leave each alone
# and never make the import fail (it runs in every interpreter of the user).
OTHER_SHAPES = {
    "no Std": "X = 1\n",
    "a parse that raises": (
        "import enum\n"
        "class Std(enum.IntFlag):\n"
        "    NONE = 0\n"
        "    @classmethod\n"
        "    def from_str(cls, vm):\n"
        "        raise RuntimeError('other parse')\n"
        "X = 1\n"
    ),
    "Std without a parse": "import enum\nclass Std(enum.IntFlag):\n    NONE = 0\nX = 1\n",
}

OTHER_CHILD = r"""
import importlib.util, sys
mend_path, fake_site = sys.argv[1:3]
spec = importlib.util.spec_from_file_location("kelvor_dravik_torchrun", mend_path)
m = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = m
spec.loader.exec_module(m)
sys.path.insert(0, fake_site)
import torch.distributed.elastic.multiprocessing.api as api
assert api.X == 1 and m._Finder not in sys.meta_path
print("ok")
"""


@pytest.mark.parametrize("shape", sorted(OTHER_SHAPES))
def test_a_torch_of_another_shape_still_imports(tmp_path, shape):
    pkg = tmp_path / "torch" / "distributed" / "elastic" / "multiprocessing"
    pkg.mkdir(parents=True)
    d = pkg
    while d != tmp_path:
        (d / "__init__.py").write_text("")
        d = d.parent
    (pkg / "api.py").write_text(OTHER_SHAPES[shape])
    proc = subprocess.run([sys.executable, "-S", "-c", OTHER_CHILD, MEND, str(tmp_path)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr[-4000:]

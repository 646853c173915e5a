"""kelvor_dravik.utils.hostreport: git revision and the environment report.

git is exercised for real (a throw-away repository, a directory outside any
checkout) and through fake `git` executables put first on PATH: one that
hangs (the 5-second time-out), one that records its argument list, ones that
print odd output.  Optional libraries and torch are faked through sys.modules
and monkeypatching.
"""
import importlib
import locale
import os
import pathlib
import platform
import shutil
import stat
import subprocess
import sys
import types

import pytest
import torch

import kelvor_dravik
from kelvor_dravik.utils import hostreport as hr

ROOT = pathlib.Path(__file__).resolve().parents[2]
LIBRARIES = ["timm", "numpy", "cv2", "shapely", "rasterio"]
CPU_KEYS = ["kelvor_dravik", "python", "platform", "git", "torch", "cuda", "cudnn"] + LIBRARIES
CUDA_KEYS = CPU_KEYS[:7] + ["gpu", "capability", "vram_gb"] + LIBRARIES


def real_git(*args, cwd=None):
    res = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True, timeout=30)
    return res


def short_head(path):
    res = real_git("-C", str(path), "rev-parse", "--short", "HEAD")
    return res.stdout.strip() or None


@pytest.fixture
def no_outer_repo(monkeypatch, tmp_path):
    """git does not look above tmp_path for a repository."""
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path.parent))
    return tmp_path


@pytest.fixture
def repo(no_outer_repo):
    path = no_outer_repo / "checkout"
    path.mkdir()
    (path / "sub").mkdir()
    (path / "sub" / "f.txt").write_text("x\n")
    ident = ["-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "commit.gpgsign=false"]
    assert real_git("init", "-q", str(path)).returncode == 0
    assert real_git("-C", str(path), "add", ".").returncode == 0
    assert real_git(*ident, "-C", str(path), "commit", "-q", "-m", "first").returncode == 0
    return path


def fake_git(monkeypatch, tmp_path, body):
    """Puts an executable `git` running the shell `body` alone on PATH."""
    bindir = tmp_path / "fakebin"
    bindir.mkdir(exist_ok=True)
    exe = bindir / "git"
    exe.write_text("#!/bin/sh\n" + body + "\n")
    exe.chmod(exe.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    monkeypatch.setenv("PATH", str(bindir))
    return exe


# ------------------------------------------------------------------ git_sha


def test_git_sha_of_a_real_checkout(repo):
    expected = short_head(repo)
    assert expected and len(expected) >= 4
    assert hr.git_sha(str(repo)) == expected
    assert hr.git_sha(repo) == expected  # a path object
    assert hr.git_sha(root=repo / "sub") == expected


@pytest.mark.parametrize("root", [None, ""])
def test_git_sha_default_directory_is_the_one_holding_the_package(root):
    # The module lies in <dir>/kelvor_dravik/utils/: <dir> is asked.
    assert pathlib.Path(hr.__file__).resolve().parents[2] == ROOT
    assert hr.git_sha(root) == short_head(ROOT)
    assert hr.git_sha() == short_head(ROOT)


def test_git_sha_outside_a_checkout_is_none(no_outer_repo):
    assert real_git("-C", str(no_outer_repo), "rev-parse", "HEAD").returncode != 0
    assert hr.git_sha(no_outer_repo) is None
    assert hr.git_sha(no_outer_repo / "missing" / "dir") is None


def test_git_sha_without_git_installed(monkeypatch, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    assert hr.git_sha() is None
    assert hr.git_sha(tmp_path) is None
    assert hr.collect_env()["git"] is None


def test_git_sha_gives_up_after_five_seconds(monkeypatch, tmp_path):
    # exec: the time-out kills the sleeping process itself.  Should the
    # time-out not work, the fake ends by itself after 30 s and the "hung"
    # output makes the test fail instead of hanging.
    fake_git(monkeypatch, tmp_path, f"echo hung; exec {shutil.which('sleep')} 30")
    assert hr.git_sha(tmp_path) is None


@pytest.mark.parametrize(
    "body, expected",
    [
        ("printf '  1a2b3c4\\n\\n'", "1a2b3c4"),
        ("printf ' \\t\\n  \\n'", None),  # white space only
        ("true", None),  # nothing at all
        ("echo deadbee; echo 'fatal: noise' >&2; exit 128", "deadbee"),  # exit status not read
    ],
)
def test_git_sha_reads_stripped_standard_output(monkeypatch, tmp_path, body, expected):
    fake_git(monkeypatch, tmp_path, body)
    assert hr.git_sha(tmp_path) == expected


@pytest.mark.skipif(locale.getpreferredencoding(False).lower().replace("-", "") != "utf8",
                    reason="needs a UTF-8 locale to make the output undecodable")
def test_git_sha_undecodable_output_is_none(monkeypatch, tmp_path):
    fake_git(monkeypatch, tmp_path, "printf '\\377\\376abc'")
    assert hr.git_sha(tmp_path) is None


def test_git_runs_with_an_argument_list_never_a_shell(monkeypatch, tmp_path):
    argv_file = tmp_path / "argv"
    fake_git(monkeypatch, tmp_path, f'for a in "$@"; do printf "%s\\n" "$a"; done > "{argv_file}"; echo abc1234')
    root = tmp_path / "we ird; touch PWNED $(touch PWNED2) `touch PWNED3` 'q\""
    root.mkdir()
    assert hr.git_sha(root) == "abc1234"
    assert argv_file.read_text().splitlines() == ["-C", str(root), "rev-parse", "--short", "HEAD"]
    assert not any(p.name.startswith("PWNED") for p in tmp_path.rglob("*"))
    assert not any(p.name.startswith("PWNED") for p in pathlib.Path.cwd().iterdir())


def test_git_sha_root_is_used_without_resolving(monkeypatch, tmp_path):
    argv_file = tmp_path / "argv"
    fake_git(monkeypatch, tmp_path, f'printf "%s" "$2" > "{argv_file}"')
    assert hr.git_sha("rel/../dir") is None
    assert argv_file.read_text() == "rel/../dir"


@pytest.mark.parametrize("root", [object(), 12, b"bytes-are-not-paths"])
def test_git_sha_path_that_cannot_be_made_is_none(root):
    assert hr.git_sha(root) is None


def test_git_sha_call_failures(monkeypatch):
    def run_raising(exc):
        def run(*args, **kwargs):
            raise exc

        return run

    monkeypatch.setattr(hr.subprocess, "run", run_raising(subprocess.TimeoutExpired(["git"], 5)))
    assert hr.git_sha() is None
    monkeypatch.setattr(hr.subprocess, "run", run_raising(PermissionError(13, "denied")))
    assert hr.git_sha() is None
    # Interruptions are not swallowed.
    monkeypatch.setattr(hr.subprocess, "run", run_raising(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        hr.git_sha()


def test_git_sha_call_contract(monkeypatch):
    seen = []

    def run(*args, **kwargs):
        seen.append((args, kwargs))
        return types.SimpleNamespace(stdout="cafe123\n", returncode=1)

    monkeypatch.setattr(hr.subprocess, "run", run)
    assert hr.git_sha("/some/where") == "cafe123"
    assert seen == [
        ((["git", "-C", "/some/where", "rev-parse", "--short", "HEAD"],),
         {"capture_output": True, "text": True, "timeout": 5})
    ]


def test_git_sha_arguments():
    with pytest.raises(TypeError):
        hr.git_sha(".", ".")
    with pytest.raises(TypeError):
        hr.git_sha(path=".")


# -------------------------------------------------------------- collect_env


def test_collect_env_on_this_machine():
    env = hr.collect_env()
    if torch.cuda.is_available():
        assert list(env) == CUDA_KEYS
    else:
        # CPU only: no device keys at all.
        assert list(env) == CPU_KEYS
        assert not {"gpu", "capability", "vram_gb"} & set(env)
    assert env["kelvor_dravik"] == kelvor_dravik.__version__
    assert env["python"] == platform.python_version()
    assert env["platform"] == platform.platform()
    assert env["git"] == hr.git_sha() == short_head(ROOT)
    assert env["torch"] == torch.__version__
    assert env["cuda"] == torch.version.cuda
    assert env["cudnn"] == torch.backends.cudnn.version()
    import cv2
    import numpy

    assert env["numpy"] == numpy.__version__
    assert env["cv2"] == cv2.__version__
    for name in ("timm", "shapely", "rasterio"):
        if importlib.util.find_spec(name) is None:
            assert env[name] is None, name  # not installed here
    assert hr.collect_env() is not hr.collect_env()  # a new mapping each call


def test_collect_env_outside_a_checkout(monkeypatch, no_outer_repo):
    # The same package, loaded from a copy of the tree that is no checkout.
    tree = no_outer_repo / "copy"
    (tree / "kelvor_dravik" / "utils").mkdir(parents=True)
    (tree / "kelvor_dravik" / "__init__.py").write_text('__version__ = "9.8.7"\n')
    (tree / "kelvor_dravik" / "utils" / "__init__.py").write_text("")
    (tree / "kelvor_dravik" / "utils" / pathlib.Path(hr.__file__).name).symlink_to(pathlib.Path(hr.__file__).resolve())
    code = "import json; from kelvor_dravik.utils import hostreport as h; print(json.dumps(h.collect_env()))"
    res = subprocess.run([sys.executable, "-c", code], cwd=tree, capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": str(tree)})
    assert res.returncode == 0, res.stderr
    import json

    env = json.loads(res.stdout)
    assert env["kelvor_dravik"] == "9.8.7"
    # The symlink resolves into this checkout, whose revision is reported.
    assert env["git"] == short_head(ROOT)
    # A real copy (not a link) outside any checkout gives no revision.
    link = tree / "kelvor_dravik" / "utils" / pathlib.Path(hr.__file__).name
    link.unlink()
    link.write_bytes(pathlib.Path(hr.__file__).read_bytes())
    res = subprocess.run([sys.executable, "-c", code], cwd=tree, capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": str(tree)})
    assert res.returncode == 0, res.stderr
    env = json.loads(res.stdout)
    assert env["git"] is None
    assert list(env) == (CUDA_KEYS if torch.cuda.is_available() else CPU_KEYS)


def test_module_needs_the_package_version(tmp_path):
    tree = tmp_path / "nover"
    (tree / "kelvor_dravik" / "utils").mkdir(parents=True)
    (tree / "kelvor_dravik" / "__init__.py").write_text("")
    (tree / "kelvor_dravik" / "utils" / "__init__.py").write_text("")
    (tree / "kelvor_dravik" / "utils" / pathlib.Path(hr.__file__).name).symlink_to(pathlib.Path(hr.__file__).resolve())
    res = subprocess.run([sys.executable, "-c", "import kelvor_dravik.utils.hostreport"], cwd=tree,
                         capture_output=True, text=True, timeout=120, env={**os.environ, "PYTHONPATH": str(tree)})
    assert res.returncode != 0
    assert "ImportError: cannot import name '__version__' from 'kelvor_dravik'" in res.stderr


@pytest.mark.parametrize(
    "module, expected",
    [
        (types.ModuleType("fake"), "?"),  # imports, no __version__
        (types.SimpleNamespace(__version__="1.2.3"), "1.2.3"),
        (types.SimpleNamespace(__version__=(2, 0)), (2, 0)),  # taken as it stands
        (None, None),  # import fails
    ],
)
@pytest.mark.parametrize("name", LIBRARIES)
def test_optional_library_versions(monkeypatch, name, module, expected):
    monkeypatch.setitem(sys.modules, name, module)
    env = hr.collect_env()
    assert env[name] == expected
    assert list(env)[-5:] == LIBRARIES


def test_optional_library_whose_version_read_fails(monkeypatch):
    broken = types.ModuleType("shapely")

    def __getattr__(attr):
        raise RuntimeError("broken install")

    broken.__getattr__ = __getattr__
    monkeypatch.setitem(sys.modules, "shapely", broken)
    assert hr.collect_env()["shapely"] is None


def test_collect_env_without_torch(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    env = hr.collect_env()
    assert list(env) == ["kelvor_dravik", "python", "platform", "git", "torch"] + LIBRARIES
    assert env["torch"] == "unavailable: import of torch halted; None in sys.modules"


@pytest.mark.parametrize(
    "exc, text",
    [(RuntimeError("cudnn query failed"), "unavailable: cudnn query failed"), (RuntimeError(), "unavailable: ")],
)
def test_failure_in_the_torch_block_keeps_earlier_keys(monkeypatch, exc, text):
    def version():
        raise exc

    monkeypatch.setattr(torch.backends.cudnn, "version", version)
    env = hr.collect_env()
    assert list(env) == ["kelvor_dravik", "python", "platform", "git", "torch", "cuda"] + LIBRARIES
    assert env["torch"] == text
    assert env["cuda"] == torch.version.cuda


def test_interruption_in_the_torch_block_propagates(monkeypatch):
    def version():
        raise KeyboardInterrupt

    monkeypatch.setattr(torch.backends.cudnn, "version", version)
    with pytest.raises(KeyboardInterrupt):
        hr.collect_env()


@pytest.fixture
def fake_cuda(monkeypatch):
    """A CUDA device 0 on this CPU-only machine."""
    dev = types.SimpleNamespace(total_memory=8 * 2**30, capability=(8, 6), asked=[])

    def ask(result):
        def f(index):
            dev.asked.append(index)
            return result() if callable(result) else result

        return f

    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "get_device_name", ask("Fake Accelerator 9000"))
    monkeypatch.setattr(torch.cuda, "get_device_capability", ask(lambda: dev.capability))
    monkeypatch.setattr(torch.cuda, "get_device_properties",
                        ask(lambda: types.SimpleNamespace(total_memory=dev.total_memory)))
    return dev


def test_cuda_keys_with_a_device(fake_cuda):
    env = hr.collect_env()
    assert list(env) == CUDA_KEYS
    assert env["gpu"] == "Fake Accelerator 9000"
    assert env["capability"] == "8.6"
    assert env["vram_gb"] == 8.0 and type(env["vram_gb"]) is float
    assert fake_cuda.asked == [0, 0, 0]


@pytest.mark.parametrize(
    "total, gb",
    [
        (8 * 2**30, 8.0),
        (int(15.78173828125 * 2**30), 15.78),
        (2**32 - 2**19, 4.0),  # just under 4 GiB
        (int(0.125 * 2**30), 0.12),  # a tie rounds to even, as round() does
        (int(0.375 * 2**30), 0.38),
        (0, 0.0),
        (2**80 + 1, float(2**50)),
    ],
)
def test_vram_is_gib_rounded_to_two_places(fake_cuda, total, gb):
    fake_cuda.total_memory = total
    assert hr.collect_env()["vram_gb"] == gb


@pytest.mark.parametrize("capability, text", [((8, 6), "8.6"), ((9, 0), "9.0"), ([12, 1], "12.1"), ((7,), "7")])
def test_capability_text(fake_cuda, capability, text):
    fake_cuda.capability = capability
    assert hr.collect_env()["capability"] == text


def test_device_query_failure_reports_torch_unavailable(fake_cuda, monkeypatch):
    def boom(index):
        raise RuntimeError("CUDA driver gone")

    monkeypatch.setattr(torch.cuda, "get_device_properties", boom)
    env = hr.collect_env()
    assert env["torch"] == "unavailable: CUDA driver gone"
    assert list(env) == CPU_KEYS[:7] + ["gpu", "capability"] + LIBRARIES


def test_collect_env_takes_no_arguments():
    with pytest.raises(TypeError):
        hr.collect_env(True)

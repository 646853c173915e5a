import collections
import errno
import os
import pickle

import numpy as np
import pytest
import torch

from kelvor_dravik.config import config_from_dict
from kelvor_dravik.engine.checkpoint import CheckpointError, extract_state_dict, load_checkpoint, save_checkpoint
from kelvor_dravik.labelspace import LabelSpace


@pytest.fixture
def net():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.BatchNorm2d(4))


def test_round_trip_of_a_training_checkpoint(tmp_path, net):
    ls = LabelSpace.from_dict({"name": "roads", "classes": [{"id": 1, "name": "road", "n_points": 4}]})
    cfg = config_from_dict({"eval": {"score_thresh": 0.25}})
    opt = torch.optim.AdamW(net.parameters(), lr=1e-3)
    net(torch.rand(1, 3, 8, 8)).sum().backward()
    opt.step()
    path = save_checkpoint(tmp_path / "sub" / "last.pt", {"config": cfg, "labelspace": ls},
                           model=net, ema=net.state_dict(), optimizer=opt, epoch=np.int64(3),
                           metrics={"mAP": np.float64(0.5), "loss": 1.25, "nan": float("nan")},
                           env={"torch": torch.__version__}, dtype=torch.float16, seen={1, 2})
    ck = load_checkpoint(path)
    assert ck["config"]["eval"]["score_thresh"] == 0.25
    assert LabelSpace.from_dict(ck["labelspace"]) == ls
    assert ck["epoch"] == 3 and type(ck["epoch"]) is int
    assert ck["metrics"]["mAP"] == 0.5 and np.isnan(ck["metrics"]["nan"])
    assert ck["dtype"] is torch.float16 and ck["seen"] == {1, 2}
    for k, v in net.state_dict().items():
        assert torch.equal(ck["model"][k], v)
    assert ck["optimizer"]["param_groups"][0]["lr"] == 1e-3
    fresh = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.BatchNorm2d(4))
    fresh.load_state_dict(extract_state_dict(ck), strict=True)
    fresh_opt = torch.optim.AdamW(fresh.parameters())
    fresh_opt.load_state_dict(ck["optimizer"])


def test_plain_torch_save_loads(tmp_path, net):
    p = tmp_path / "plain.pt"
    torch.save({"model": net.state_dict(), "lr": 0.1, "b": b"raw\xff", "t": (1, 2.5, None),
                "np": np.float32(2.5), "p": torch.nn.Parameter(torch.ones(2))}, p)
    ck = load_checkpoint(p)
    assert ck["lr"] == 0.1 and ck["b"] == b"raw\xff" and ck["t"] == (1, 2.5, None)
    assert ck["np"] == 2.5
    assert torch.equal(ck["p"], torch.ones(2))
    legacy = tmp_path / "legacy.pt"
    torch.save({"model": net.state_dict(), "x": 1.5}, legacy, _use_new_zipfile_serialization=False)
    assert load_checkpoint(legacy)["x"] == 1.5


class _Evil:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


@pytest.mark.parametrize("legacy", [False, True])
@pytest.mark.parametrize("payload", ["reduce", "class", "ndarray"])
def test_code_in_a_file_is_refused_before_it_runs(tmp_path, legacy, payload):
    marker = tmp_path / "ran"
    obj = {"reduce": lambda: {"x": _Evil(marker)},
           "class": lambda: {"x": collections.Counter("ab")},
           "ndarray": lambda: {"x": np.zeros(3, dtype=object)}}[payload]()
    p = tmp_path / "evil.pt"
    torch.save(obj, p, _use_new_zipfile_serialization=not legacy)
    with pytest.raises(CheckpointError, match="refusing"):
        load_checkpoint(p)
    assert not marker.exists()
    assert isinstance(CheckpointError("x"), pickle.UnpicklingError)


def test_bad_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_checkpoint(tmp_path / "missing.pt")
    junk = tmp_path / "junk.pt"
    junk.write_bytes(b"not a checkpoint")
    with pytest.raises(CheckpointError, match="not a readable checkpoint"):
        load_checkpoint(junk)
    script = torch.jit.script(torch.nn.Linear(2, 2))
    ts = tmp_path / "ts.pt"
    script.save(str(ts))
    with pytest.raises(CheckpointError, match="TorchScript"):
        load_checkpoint(ts)


def test_extract_state_dict_choice():
    plain = {"w": torch.zeros(1)}
    ema = {"w": torch.ones(1)}
    assert extract_state_dict({"model": plain, "ema": ema})["w"].item() == 1
    assert extract_state_dict({"model": plain, "ema": ema}, prefer_ema=False)["w"].item() == 0
    assert extract_state_dict({"model": plain, "ema": {}})["w"].item() == 0
    assert extract_state_dict({"model": plain, "ema": None})["w"].item() == 0
    assert extract_state_dict({"state_dict": plain})["w"].item() == 0
    assert extract_state_dict(plain) is plain
    assert list(extract_state_dict({"model": {"module.a": torch.zeros(1), "module.b": torch.zeros(1)}})) == ["a", "b"]
    with pytest.raises(KeyError, match="no model weights"):
        extract_state_dict({"ema": ema}, prefer_ema=False)
    with pytest.raises(KeyError, match="no model weights"):
        extract_state_dict({"config": {}})
    with pytest.raises(TypeError):
        extract_state_dict([plain])


def test_save_refuses_unplain_data_and_keeps_the_old_file(tmp_path):
    p = tmp_path / "c.pt"
    save_checkpoint(p, epoch=1)
    before = p.read_bytes()
    with pytest.raises(TypeError, match=r"checkpoint\['bad'\]\[0\]: cannot store a object"):
        save_checkpoint(p, bad=[object()])
    assert p.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["c.pt"]


def test_save_is_atomic_keeps_mode_and_follows_a_link(tmp_path):
    real = tmp_path / "real.pt"
    save_checkpoint(real, epoch=1)
    os.chmod(real, 0o640)
    link = tmp_path / "last.pt"
    link.symlink_to(real)
    assert save_checkpoint(link, epoch=2) == link
    assert link.is_symlink() and load_checkpoint(real)["epoch"] == 2
    assert (real.stat().st_mode & 0o777) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["last.pt", "real.pt"]


def test_save_failure_is_an_os_error_naming_the_path(tmp_path):
    # a file where the parent folder should be
    (tmp_path / "f").write_bytes(b"x")
    with pytest.raises(OSError) as e:
        save_checkpoint(tmp_path / "f" / "c.pt", epoch=1)
    assert e.value.errno in (errno.ENOTDIR, errno.EEXIST)
    assert os.listdir(tmp_path) == ["f"]
    # a folder at the target: nothing written, no temporary left
    (tmp_path / "d.pt").mkdir()
    with pytest.raises(IsADirectoryError):
        save_checkpoint(tmp_path / "d.pt", epoch=1)
    assert sorted(os.listdir(tmp_path)) == ["d.pt", "f"] and os.listdir(tmp_path / "d.pt") == []

import os
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest
import torch

import kelvor_dravik.config as config_mod
from kelvor_dravik.data.dravik_json import DravikDoc
from kelvor_dravik.infer import predictor as pr
from kelvor_dravik.infer import tilewalk as tw

from infer_helpers import LS, tiny_model_cfg, write_checkpoint


@pytest.fixture(scope="module")
def ckpt(tmp_path_factory):
    return write_checkpoint(tmp_path_factory.mktemp("ck") / "last.pt", epoch=7, metrics={"mAP": 0.25})


def first_param(model):
    return next(iter(model.state_dict().values()))


def test_construction(ckpt):
    p = pr.Predictor(str(ckpt), device="cuda", amp="fp16")
    assert p.weights == Path(str(ckpt)) and isinstance(p.weights, Path)
    assert p.device == torch.device("cpu") and p.amp == "off"
    assert p.labelspace == LS and p.epoch == 7 and p.metrics == {"mAP": 0.25}
    assert p.model.export_mode is True and p.model.training is False
    assert p.cfg["model"]["d_model"] == 32
    assert list(vars(p)) == ["weights", "cfg", "labelspace", "device", "amp", "model", "epoch", "metrics"]
    # the averaged weights by default, the plain ones on request
    sd = torch.load(ckpt)
    assert torch.equal(first_param(p.model), next(iter(sd["ema"].values())))
    plain = pr.Predictor(ckpt, device="cpu", prefer_ema=False)
    assert torch.equal(first_param(plain.model), next(iter(sd["model"].values())))
    out = p.model_fn(torch.rand(1, 3, 64, 64))
    assert out["pred_logits"].shape == (1, 5, 2)


@pytest.mark.parametrize("device,amp,cuda,exp_dev,exp_amp", [
    ("cuda", "bf16", False, "cpu", "off"),
    ("cpu", "bf16", True, "cpu", "off"),
    ("cuda:0", "bf16", True, "cpu", "off"),
    ("CUDA", "fp16", True, "cpu", "off"),
])
def test_device_rule(ckpt, monkeypatch, device, amp, cuda, exp_dev, exp_amp):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    p = pr.Predictor(ckpt, device=device, amp=amp)
    assert p.device.type == exp_dev and p.device.index is None and p.amp == exp_amp


def test_overrides(ckpt, monkeypatch):
    p = pr.Predictor(ckpt, "cpu", cfg_overrides={"eval": {"max_det": 3}, "extra": {"new": 1}})
    assert p.cfg["eval"]["max_det"] == 3 and p.cfg["extra"]["new"] == 1 and isinstance(p.cfg, config_mod.Config)

    merges = []
    real = config_mod.deep_merge

    def spy(base, override, *a, **k):
        if base is not config_mod.DEFAULTS and not a:  # top-level merges other than config_from_dict's
            merges.append(override)
        return real(base, override, *a, **k)

    monkeypatch.setattr(config_mod, "deep_merge", spy)
    assert pr.Predictor(ckpt, "cpu", cfg_overrides={}).cfg["eval"]["max_det"] == 100
    assert merges == []
    pr.Predictor(ckpt, "cpu", cfg_overrides={"eval": {"max_det": 4}})
    assert merges == [{"eval": {"max_det": 4}}]


def test_checkpoint_faults(tmp_path, monkeypatch):
    from kelvor_dravik.engine.checkpoint import save_checkpoint
    monkeypatch.chdir(tmp_path)
    save_checkpoint("no_ls.pt", config={"model": tiny_model_cfg()}, model={})
    with pytest.raises(ValueError, match=r"^no_ls\.pt: not a kelvor-dravik checkpoint \(no config/labelspace\)$"):
        pr.Predictor("no_ls.pt", "cpu")
    with pytest.raises(FileNotFoundError):
        pr.Predictor("missing.pt", "cpu")
    # weights of another shape fail the strict load
    write_checkpoint("wide.pt", cfg={"model": tiny_model_cfg(d_model=64, nhead=4)})
    ck = torch.load("wide.pt")
    ck["config"]["model"]["d_model"] = 32
    torch.save(ck, "mismatch.pt")
    with pytest.raises(RuntimeError, match="state_dict"):
        pr.Predictor("mismatch.pt", "cpu")
    write_checkpoint("bare.pt", with_ema=False, metrics=None)
    p = pr.Predictor("bare.pt", "cpu")
    assert p.epoch == 0 and p.metrics == {}


class _Rec:
    def __init__(self):
        self.calls = []

    def whole(self, *a, **k):
        self.calls.append(("whole", a, k))
        return [{"points": np.zeros((2, 2)), "category_id": 1, "score": 1}]

    def tiled(self, *a, **k):
        self.calls.append(("tiled", a, k))
        return []


@pytest.fixture
def rec(monkeypatch):
    r = _Rec()
    monkeypatch.setattr(pr, "predict_whole", r.whole)
    monkeypatch.setattr(pr, "predict_tiled", r.tiled)
    return r


def make_predictor(ckpt, **cfg):
    return pr.Predictor(ckpt, "cpu", cfg_overrides=cfg or None)


SRC = tw.ArraySource(np.zeros((10, 10, 3), np.uint8))


@pytest.mark.parametrize("cfg,kwargs,expect", [
    ({}, {}, ("whole", (512, 512), 114)),
    ({"data": {"whole": {"size": ["64", 32.9], "pad_value": 3}}}, {"mode": ""}, ("whole", (64, 32), 3)),
    ({}, {"mode": "Whole"}, ("tiled", 512, 128, 8, True)),
    ({"data": {"mode": "tiled"}}, {"chip": 0, "overlap": 0, "batch_size": 0}, ("tiled", 512, 0, 8, True)),
    ({"predict": {"chip": 300, "overlap": 10, "batch_size": 2, "stitch": {"enabled": True}}},
     {"mode": "tiled", "stitch": False}, ("tiled", 300, 10, 2, False)),
    ({"predict": {"chip": 0}}, {"mode": "x", "chip": 64, "batch_size": 3, "stitch": 1}, ("tiled", 64, 128, 3, True)),
])
def test_predict_source_settings(ckpt, rec, cfg, kwargs, expect):
    p = make_predictor(ckpt, **cfg)
    p.predict_source(SRC, **kwargs)
    kind, a, k = rec.calls[-1]
    assert kind == expect[0]
    if kind == "whole":
        assert a[0] is SRC and a[2] is p.labelspace and a[3] == expect[1] and a[4] is p.cfg["eval"]
        assert a[5] == p.device and a[6] == "off" and k == {"pad_value": expect[2]}
    else:
        assert a[0] is SRC and a[2] is p.labelspace
        assert (k["chip"], k["overlap"], k["batch_size"], k["stitch_params"].enabled) == expect[1:]
        assert k["eval_cfg"] is p.cfg["eval"] and k["amp"] == "off" and k["progress"] is None


def test_predict_source_failures(ckpt, rec):
    p = make_predictor(ckpt, predict={"overlap": None})
    with pytest.raises(TypeError):
        p.predict_source(SRC, mode="tiled")
    p = make_predictor(ckpt)
    del p.cfg["predict"]
    with pytest.raises(KeyError):
        p.predict_source(SRC, mode="whole")
    assert rec.calls == []
    with pytest.raises(TypeError):
        p.predict_array(np.zeros((4, 4, 3), np.uint8), bogus=1)


def test_predict_paths_document(ckpt, rec, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkdir("images")
    for name in ("a.png", "b.png"):
        cv2.imwrite(f"images/{name}", np.zeros((12, 20, 3), np.uint8))
    answers = iter([[{"points": [[0, 0], [1, 1]], "category_id": 1.7, "score": 1},
                     {"points": [[2, 2], [3, 3]], "category_id": 2, "score": 0.5, "cut_ends": [True, False]},
                     {"points": [[4, 4], [5, 5]], "category_id": 1, "score": 0.25}], []])
    monkeypatch.setattr(pr, "predict_whole", lambda *a, **k: next(answers))
    p = make_predictor(ckpt)
    doc = p.predict_paths(["./images/a.png", Path("./images/b.png")], mode="whole")
    assert isinstance(doc, DravikDoc)
    assert [(i.id, i.file_name, i.width, i.height, i.source, i.geo) for i in doc.images] == [
        (0, "./images/a.png", 20, 12, "predict", None), (1, "images/b.png", 20, 12, "predict", None)]
    assert [(a.id, a.image_id, a.category_id, a.score, a.cut_ends) for a in doc.annotations] == [
        (0, 0, 1, 1.0, (False, False)), (1, 0, 2, 0.5, (True, False)), (2, 0, 1, 0.25, (False, False))]
    assert type(doc.annotations[0].score) is float and doc.annotations[0].points.dtype == np.float64
    assert doc.categories == LS.categories_json()
    assert doc.info["source"] == str(p.weights) and doc.info["labelspace"] == "roads"
    empty = p.predict_paths([])
    assert empty.images == [] and empty.categories == LS.categories_json()
    with pytest.raises(FileNotFoundError, match="cannot read image"):
        p.predict_paths(["images/missing.png"])


def test_progress_bar(ckpt, capsys):
    p = make_predictor(ckpt)
    preds = p.predict_array(np.zeros((100, 150, 3), np.uint8), mode="tiled", chip=64, overlap=0, progress=True)
    assert isinstance(preds, list)
    err = capsys.readouterr().err
    assert "6/6" in err and "chip" in err


def test_list_sources(tmp_path):
    for name in ("b.jpg", "a.PNG", "c.txt", "d.vrt", "C.tif"):
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "sub.png").mkdir()
    (tmp_path / "nested").mkdir()
    (tmp_path / "nested" / "e.png").write_bytes(b"")
    assert pr.list_sources(tmp_path) == [tmp_path / n for n in ("C.tif", "a.PNG", "b.jpg", "sub.png")]
    assert pr.list_sources(str(tmp_path / "d.vrt")) == [tmp_path / "d.vrt"]
    assert pr.list_sources(tmp_path / "c.txt") == [tmp_path / "c.txt"]
    with pytest.raises(FileNotFoundError) as e:
        pr.list_sources("no/such/dir")
    assert e.value.args == ("no/such/dir",)
    assert pr.IMAGE_EXTS == {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp", ".jp2"}
    empty = tmp_path / "empty"
    empty.mkdir()
    assert pr.list_sources(empty) == []


def test_export_flag_lookup_errors_propagate(tmp_path, monkeypatch):
    # only a missing attribute means "no export flag"; a failing lookup is an error
    from kelvor_dravik.engine.checkpoint import save_checkpoint

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.w = torch.nn.Parameter(torch.zeros(1))

    class Broken(Net):
        @property
        def export_mode(self):
            raise RuntimeError("flag unavailable")

    path = save_checkpoint(tmp_path / "n.pt", config={"model": tiny_model_cfg()}, labelspace=LS,
                           model={"w": torch.ones(1)})
    monkeypatch.setattr(pr, "build_model", lambda cfg, ls: Net())
    assert pr.Predictor(path, "cpu").model.w.item() == 1.0
    monkeypatch.setattr(pr, "build_model", lambda cfg, ls: Broken())
    with pytest.raises(RuntimeError, match="flag unavailable"):
        pr.Predictor(path, "cpu")

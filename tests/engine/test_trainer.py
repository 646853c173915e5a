"""The trainer: strict run configuration, a short real training run with its
checkpoints, log and history, EMA weights, the time budget, both detectors,
and a two-process data-parallel run under torchrun."""
import json
import math
import os
import sys

import pytest
import torch

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TESTS)

from tiny_set import TINY_MODEL, make_tiny_set, write_config  # noqa: E402
from torchrun import run_with_retries  # noqa: E402

from kelvor_dravik.data.dravik_json import DravikDoc  # noqa: E402
from kelvor_dravik.engine.checkpoint import extract_state_dict, load_checkpoint  # noqa: E402
from kelvor_dravik.engine.trainer import ConfigError, ModelEMA, run_config, train  # noqa: E402


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    return make_tiny_set(str(tmp_path_factory.mktemp("tiny")), n_images=16)


def _cfg(doc_path, out_dir, **train_kw):
    train_section = {"doc": doc_path, "out_dir": str(out_dir), "epochs": 2, "batch_size": 4, "workers": 0,
                     "log_every": 1, "progress": False, "threads": 1}
    train_section.update(train_kw)
    return {"model": dict(TINY_MODEL), "data": {"whole": {"size": [64, 64]}}, "train": train_section}


# ------------------------------------------------------------ configuration


@pytest.mark.parametrize("user, message", [
    ({"trian": {}}, "unknown config section 'trian': expected one of ['model', 'loss', 'data', 'eval', "
                    "'predict', 'train', 'labelspace']"),
    ({"train": {"lrr": 1.0}}, "unknown config key 'train.lrr'"),
    ({"loss": {"clss": 1.0}}, "unknown config key 'loss.clss'"),
    ({"loss": {"matcher": {"cost": 1.0}}}, "unknown config key 'loss.matcher.cost'"),
    ({"data": {"whole": {"sizes": [1, 2]}}}, "unknown config key 'data.whole.sizes'"),
    ({"eval": []}, "config section 'eval' must be a mapping, got list"),
    ([1, 2], "a run configuration must be a mapping, got list"),
])
def test_unknown_keys_are_refused(user, message):
    with pytest.raises(ConfigError) as e:
        run_config(user)
    assert str(e.value) == message


def test_run_config_completes_from_the_defaults():
    cfg = run_config({"train": {"lr": 1e-3, "split": {"val_frac": 0.3}}, "loss": {"center": 2.0}})
    assert cfg["train"]["lr"] == 1e-3 and cfg["train"]["batch_size"] == 8
    assert cfg["train"]["split"]["val_frac"] == 0.3 and cfg["train"]["split"]["strategy"] == "group"
    assert cfg["loss"]["cls"] == 2.0 and cfg["loss"]["center"] == 2.0
    assert cfg["model"]["name"] == "dravik_detr"


@pytest.mark.parametrize("train_kw, message", [
    ({"doc": None}, "give either train.doc"),
    ({"doc": "nowhere.json"}, "train.doc: no such file: "),
    ({"image_root": "no/such/folder"}, "train.image_root: no such folder: "),
    ({"batch_size": 64}, "give no full batch of 64"),
])
def test_unrunnable_train_sections(tiny, tmp_path, train_kw, message):
    with pytest.raises(ConfigError, match=message):
        train(_cfg(tiny, tmp_path / "run", **train_kw), base_dir=tmp_path)


def test_a_model_section_the_detector_refuses_is_a_config_error(tiny, tmp_path):
    cfg = _cfg(tiny, tmp_path / "run")
    cfg["model"]["d_modle"] = 3
    with pytest.raises(ConfigError, match=r"model: unknown model config keys: \['d_modle'\]"):
        train(cfg)


# ------------------------------------------------------------------- EMA


def test_ema_follows_the_weights_and_copies_integer_buffers():
    m = torch.nn.BatchNorm1d(2)
    ema = ModelEMA(m, decay=0.5, tau=0)
    with torch.no_grad():
        m.weight.fill_(3.0)
    m.num_batches_tracked.fill_(5)
    ema.update(m)
    assert torch.allclose(ema.module.weight, torch.full((2,), 2.0))  # 0.5 * 1 + 0.5 * 3
    assert int(ema.module.num_batches_tracked) == 5
    assert not any(p.requires_grad for p in ema.module.parameters())
    ramp = ModelEMA(m, decay=0.9, tau=10.0)
    ramp.update(m)  # first update: decay 0.9 * (1 - e^-0.1), close to a copy
    assert float(ramp.module.weight[0]) == pytest.approx(3.0, abs=0.01)


# ----------------------------------------------------------- a real run


@pytest.fixture(scope="module")
def run(tiny, tmp_path_factory):
    out = tmp_path_factory.mktemp("run")
    return train(_cfg(tiny, out / "train")), out / "train"


def test_training_writes_checkpoints_log_history_and_split(run):
    result, out = run
    val = DravikDoc.load(out / "split" / "val.dravik.json")
    train_doc = DravikDoc.load(out / "split" / "train.dravik.json")
    assert len(val.images) + len(train_doc.images) == 16
    assert result["steps"] == 2 * (len(train_doc.images) // 4)
    for name in ("best.pt", "last.pt", "train.log", "history.json", "split/train.dravik.json",
                 "split/val.dravik.json", "split/split.json"):
        assert (out / name).exists(), name
    ck = load_checkpoint(out / "last.pt")
    for key in ("config", "labelspace", "epoch", "metrics", "env", "model", "ema"):
        assert key in ck, key
    assert ck["epoch"] == 2 and ck["config"]["model"]["d_model"] == 32
    assert ck["labelspace"]["classes"][0]["name"] == "wire"
    assert ck["env"]["kelvor_dravik"]
    assert set(ck["model"]) == set(ck["ema"])
    assert extract_state_dict(ck, prefer_ema=True) is not None
    # EMA and plain weights differ after training.
    k = next(k for k, v in ck["model"].items() if v.dtype.is_floating_point and v.numel() > 4)
    assert not torch.equal(ck["model"][k], ck["ema"][k])
    lines = (out / "train.log").read_text().splitlines()
    assert len(lines) == result["steps"] and lines[0].startswith("epoch=1 step=1 lr=")
    assert "loss_total=" in lines[-1] and lines[-1].startswith(f"epoch=2 step={result['steps']} ")
    hist = json.loads((out / "history.json").read_text())
    assert [h["epoch"] for h in hist] == [1, 2]
    for h in hist:
        assert "loss_total" in h["loss"] and math.isfinite(h["loss"]["loss_total"])
        for key in ("mAP", "mAP@5", "mAP@10", "mAP@20", "AR@20", "f1@20", "counts/images", "pixel/precision",
                    "pixel/recall", "pixel/f1", "AP/wire@20", "pixel/path/f1"):
            assert key in h["metrics"], key
        assert h["metrics"]["counts/images"] == len(val.images)


def test_the_checkpoint_loads_in_the_predictor(run):
    from kelvor_dravik.infer.predictor import Predictor

    result, out = run
    p = Predictor(out / "best.pt", device="cpu")
    assert p.epoch in (1, 2) and p.labelspace.num_classes == 2
    assert "mAP" in p.metrics
    ck = load_checkpoint(out / "best.pt")
    sd = p.model.state_dict()
    assert all(torch.equal(sd[k], v) for k, v in ck["ema"].items())


@pytest.mark.parametrize("eval_cfg, nms, straighten", [
    ({"score_thresh": 0.3, "max_det": 100}, 20.0, True),  # what predict_whole takes for the missing keys
    ({"score_thresh": 0.3, "max_det": 100, "nms_chamfer_px": 4.0, "straighten_2pt": False}, 4.0, False),
])
def test_evaluate_post_processes_as_inference_does(tiny, run, monkeypatch, eval_cfg, nms, straighten):
    from kelvor_dravik.data.dataset import LineDataset
    from kelvor_dravik.engine.trainer import evaluate
    from kelvor_dravik.infer import postprocess as pp
    from kelvor_dravik.infer.predictor import Predictor

    result, out = run
    p = Predictor(out / "best.pt", device="cpu")
    val = LineDataset(DravikDoc.load(out / "split" / "val.dravik.json"), p.labelspace, [64, 64],
                      image_root=os.path.dirname(tiny), with_heatmap=False)
    seen = []

    def spy(outputs, labelspace, frame_wh, **kw):
        seen.append(kw)
        return [[] for _ in range(outputs["pred_logits"].shape[0])]

    monkeypatch.setattr(pp, "postprocess", spy)
    evaluate(p.model, val, p.labelspace, eval_cfg)
    assert seen and all(kw["nms_chamfer_px"] == nms and kw["straighten_2pt"] is straighten for kw in seen)


def test_the_time_budget_stops_training(tiny, tmp_path):
    result = train(_cfg(tiny, tmp_path / "run", epochs=50, max_minutes=1e-6))
    assert result["steps"] == 1
    assert len(result["history"]) == 1 and "mAP" in result["history"][0]["metrics"]
    assert (tmp_path / "run" / "best.pt").exists()


def test_the_reference_detector_trains_with_its_own_loss(tiny, tmp_path):
    cfg = _cfg(tiny, tmp_path / "run", epochs=1)
    cfg["model"] = {"name": "dravik_centernet", "backbone": "kdnet_tiny", "d_model": 32, "num_instances": 6}
    result = train(cfg)
    assert result["steps"] == 3
    loss_keys = set(result["history"][0]["loss"])
    assert loss_keys == {"loss_center", "loss_offsets", "loss_subpixel", "loss_total"}


def test_prepared_split_documents_and_a_group_regex(tiny, tmp_path):
    # One run splits with a grouping expression; a second trains on the two documents it wrote.
    first = train(_cfg(tiny, tmp_path / "a", epochs=1), group_regex=r"images/00(\d)")
    manifest = json.loads((tmp_path / "a" / "split" / "split.json").read_text())
    assert manifest["regex"] == r"images/00(\d)"
    split = tmp_path / "a" / "split"
    cfg = _cfg(None, tmp_path / "b", epochs=1, train_doc=str(split / "train.dravik.json"),
               val_doc=str(split / "val.dravik.json"), image_root=os.path.dirname(tiny))
    second = train(cfg)
    assert second["steps"] >= 1 and first["steps"] >= 1


# ------------------------------------------------------ two processes


def test_two_processes_train_one_data_parallel_model(tiny, tmp_path):
    cfg_path = write_config(str(tmp_path / "cfg.json"), tiny, str(tmp_path / "run"), epochs=2)
    code, out = run_with_retries(["-m", "kelvor_dravik.cli", "train", "--cfg", str(cfg_path)], str(tmp_path),
                                 str(tmp_path / "logs"))
    assert code == 0, out[-4000:]
    run = tmp_path / "run"
    # 12 training images over 2 ranks: 6 each, one batch of 4 per rank and epoch.
    lines = (run / "train.log").read_text().splitlines()
    assert [ln.split()[1] for ln in lines] == ["step=1", "step=2"]
    # The workers write to the launcher's console; only rank 0 reports.
    assert out.count("2 process(es)") == 1 and out.count("done: 2 steps") == 1, out[-4000:]
    ck = load_checkpoint(run / "last.pt")
    assert ck["epoch"] == 2 and "mAP" in ck["metrics"]
    hist = json.loads((run / "history.json").read_text())
    assert len(hist) == 2 and all("metrics" in h for h in hist)


def test_threads_are_per_process_under_the_launcher(tiny, tmp_path, monkeypatch):
    # Construction reads the launcher's process count for its batch check but
    # gives every process the configured thread count (not a share of it).
    from kelvor_dravik.engine.trainer import Trainer

    before = torch.get_num_threads()
    monkeypatch.setenv("WORLD_SIZE", "2")
    monkeypatch.setenv("RANK", "1")
    try:
        t = Trainer(_cfg(tiny, tmp_path / "run", threads=2))
        assert torch.get_num_threads() == 2 and t.steps_per_epoch == 1  # 12 images, 2 processes, batch 4
        assert not (tmp_path / "run").exists()  # nothing is written before run()
    finally:
        torch.set_num_threads(before)

import copy
import pickle

import pytest

from kelvor_dravik import config as C
from kelvor_dravik.config import DEFAULTS, Config, _wrap, config_from_dict, deep_merge

MODEL_KEYS = (
    "name", "backbone", "pretrained", "out_indices", "grad_checkpointing", "freeze_bn",
    "frozen_stages", "d_model", "nhead", "dim_feedforward", "dropout", "num_levels",
    "coarse_self_attn_layers", "decoder_layers", "cross_attn", "deformable_points",
    "num_instances", "p_max", "iterative_refine", "aux_heatmap", "heatmap_sigma", "denoising",
)
DN_KEYS = ("enabled", "label_noise", "point_noise", "neg_scale", "max_instances", "max_groups")
LOSS_KEYS = ("cls", "points", "direction", "pad", "heatmap_bce", "heatmap_dice", "focal_alpha",
             "focal_gamma", "aux_weight", "dn_weight", "matcher")


def test_defaults_sections():
    assert set(DEFAULTS["model"]) == set(MODEL_KEYS)
    assert set(DEFAULTS["model"]["denoising"]) == set(DN_KEYS)
    assert set(LOSS_KEYS) <= set(DEFAULTS["loss"])
    assert set(DEFAULTS["loss"]["matcher"]) == {"cls", "points"}
    for k in ("score_thresh", "max_det", "nms_chamfer_px", "straighten_2pt"):
        assert k in DEFAULTS["eval"]


def test_config_from_dict_merges_and_wraps():
    before = copy.deepcopy(DEFAULTS)
    user = {"model": {"d_model": 64, "denoising": {"enabled": False}}, "train": {"epochs": 3}}
    cfg = config_from_dict(user)
    assert isinstance(cfg, Config) and isinstance(cfg["model"], Config)
    assert cfg["model"]["d_model"] == 64 and cfg.model.nhead == DEFAULTS["model"]["nhead"]
    assert cfg["model"]["denoising"]["enabled"] is False
    assert cfg["model"]["denoising"]["max_groups"] == 5
    assert cfg["train"]["epochs"] == 3  # sections of other components are kept
    assert cfg.get("nope", 7) == 7 and "loss" in cfg
    # nothing shared with the defaults or with the user mapping
    cfg["model"]["out_indices"].append(9)
    cfg["model"]["denoising"]["enabled"] = True
    assert DEFAULTS == before and user["model"]["denoising"]["enabled"] is False
    assert config_from_dict(None).to_dict() == before


def test_to_dict_is_plain_and_independent():
    cfg = config_from_dict({})
    d = cfg.to_dict()
    assert type(d) is dict and type(d["model"]) is dict and type(d["model"]["denoising"]) is dict
    d["model"]["d_model"] = 1
    assert cfg["model"]["d_model"] == DEFAULTS["model"]["d_model"]
    assert _wrap(d)["model"]["d_model"] == 1


@pytest.mark.parametrize("roundtrip", [lambda c: pickle.loads(pickle.dumps(c)), copy.deepcopy, copy.copy])
def test_config_roundtrip(roundtrip):
    cfg = config_from_dict({"model": {"p_max": 6}})
    back = roundtrip(cfg)
    assert back == cfg and back["model"]["p_max"] == 6 and back.to_dict() == cfg.to_dict()


def test_deep_merge():
    base = {"a": {"x": 1, "y": {"z": 2}}, "b": [1, 2], "c": None}
    out = deep_merge(base, {"a": {"y": {"z": 3}}, "c": {"k": 1}})
    assert out == {"a": {"x": 1, "y": {"z": 3}}, "b": [1, 2], "c": {"k": 1}}
    assert base["a"]["y"]["z"] == 2
    # a scalar or none replaces a whole section
    assert deep_merge(base, {"a": None})["a"] is None
    with pytest.raises(KeyError, match="a.q"):
        deep_merge(base, {"a": {"q": 1}})
    assert deep_merge(base, {"a": {"q": 1}}, allow_new_keys=True)["a"]["q"] == 1


def test_config_errors_and_attribute_access():
    cfg = _wrap({"a": 1})
    with pytest.raises(KeyError):
        cfg["b"]
    with pytest.raises(AttributeError):
        cfg.b
    cfg.b = {"c": 2}
    assert cfg["b"]["c"] == 2
    with pytest.raises(TypeError):
        Config([1, 2])


def test_the_detector_key_tuples_do_not_follow_edits_of_the_defaults(run_child):
    # Reordering or extending the package defaults before the detector loads
    # leaves its accepted keys, and their order, as they are.
    out = run_child(
        "import sys; sys.path.insert(0, sys.argv[1])\n"
        "from kelvor_dravik.config import DEFAULTS\n"
        "m = DEFAULTS['model']\n"
        "v = m.pop('nhead'); m['nhead'] = v; m['extra'] = 1; DEFAULTS['model']['denoising'].pop('enabled')\n"
        "from kelvor_dravik.models import dravik_detr as d\n"
        "print(repr(d.MODEL_KEYS)); print(repr(d.DN_KEYS))\n")
    keys, dn = out.splitlines()
    assert keys == repr(MODEL_KEYS) and dn == repr(DN_KEYS)


def _leaves(d, where=""):
    for k, v in d.items():
        path = f"{where}.{k}" if where else k
        if isinstance(v, dict):
            yield from _leaves(v, path)
        else:
            yield path


def test_every_default_has_a_rule_and_passes_it():
    # A key added to the defaults without a rule would go unchecked.
    assert [k for k in _leaves(DEFAULTS) if k not in C.RULES and k != "predict.stitch"] == []
    assert set(C.RULES) <= set(_leaves(DEFAULTS))
    C.check_config(config_from_dict({}))


@pytest.mark.parametrize("user, message", [
    ({"model": {"name": "dravik_centernet", "d_model": 100}}, None),  # nhead is not the reference detector's
    ({"model": {"d_model": 100, "nhead": 8}}, "model.d_model must be a multiple of model.nhead (8), got 100"),
    ({"train": {"split": {"val_frac": 0.6, "test_frac": 0.4}}},
     "train.split.val_frac + train.split.test_frac must be below 1, got 0.6 + 0.4"),
    ({"data": {"tiled": {"chip": 128, "overlap": 128}}},
     "data.tiled.overlap must be smaller than data.tiled.chip (128), got 128"),
    ({"train": {"grad_clip": None, "max_minutes": 0.5, "threads": None}, "predict": {"stitch": {"join_px": 3}}}, None),
    ({"model": {"denoising": None}, "loss": {"one_to_many_k": 2}}, None),
    # the stitcher's own ranges, refused here rather than after a whole raster has run through the model
    ({"predict": {"stitch": {"dedupe_px": 0}}}, "predict.stitch.dedupe_px must be a finite number > 0, got 0"),
    ({"predict": {"stitch": {"sample_px": 0.0}}}, "predict.stitch.sample_px must be a finite number > 0, got 0.0"),
    ({"predict": {"stitch": {"max_angle_deg": 120}}},
     "predict.stitch.max_angle_deg must be a number in [0, 90], got 120"),
    ({"predict": {"stitch": {"join_px": 0, "bridge_px": 0, "simplify_px": 0, "min_overlap_px": 0, "edge_eps": 0,
                             "max_angle_deg": 90, "enabled": False}}}, None),
    # what the losses and the prediction front end take as it stands: a matcher of none (the default
    # weights), any finite weight and focal parameter, one_to_many_k below 0 (one-to-one), predict.chip 0
    ({"loss": {"matcher": None, "cls": -1.0, "subpixel": 0, "focal_alpha": -1, "focal_gamma": -0.5,
               "one_to_many_k": -3}, "predict": {"chip": 0}}, None),
    ({"model": {"name": None}}, None),  # the model factory's default detector
    ({"loss": {"focal_alpha": float("inf")}}, "loss.focal_alpha must be a finite number, got inf"),
    ({"data": {"tiled": {"chip": 100, "overlap": 16}}},
     "predict.overlap must be smaller than data.tiled.chip (100, the chip size of tiled prediction when "
     "predict.chip is None), got 128"),
    ({"data": {"tiled": {"chip": 100, "overlap": 16}}, "predict": {"chip": 0, "overlap": 16}}, None),
    ({"train": {"thresholds": [5, 0]}}, "train.thresholds must be a non-empty list of finite numbers > 0, got [5, 0]"),
    ({"train": {"split": {"regex": "("}}}, "train.split.regex must be a regular expression or none, got '('"),
])
def test_constraints_between_keys(user, message):
    cfg = config_from_dict(user)
    if message is None:
        C.check_config(cfg)
    else:
        with pytest.raises(C.ConfigError) as e:
            C.check_config(cfg)
        assert str(e.value) == message

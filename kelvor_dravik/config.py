"""Run configuration: package defaults, nested ``Config`` mappings, merging
and the checker of a whole run configuration.

A run configuration is a nested mapping with the sections "model", "loss",
"data", "eval", "predict" and "train" (and optionally "labelspace").
``DEFAULTS`` holds every default of them, one comment per key.
``config_from_dict`` lays a user mapping over ``DEFAULTS`` and wraps the
result in ``Config`` objects (item access, ``get``, attribute access,
``to_dict()``).  The detectors check their "model" section's key set strictly
themselves; the merge here adds keys it does not know rather than
second-guessing sections that belong to other components.  ``check_config``
checks a completed run configuration value by value (``RULES``) and raises
``ConfigError`` with one line naming the key, the value and what was
expected.

Some readers keep fallbacks of their own for a key missing from a bare
mapping, as their contracts fix them (``FALLBACKS``): the inference
functions take 20.0 for "nms_chamfer_px" and 114 for the pad value, the
query detector 2.0 for "heatmap_sigma".  A completed run configuration always carries the value
below, so for it these fallbacks never apply.
"""
import copy
import math
import re
from collections.abc import Mapping, MutableMapping

__all__ = ["DEFAULTS", "FALLBACKS", "RULES", "Config", "ConfigError", "check_config", "config_from_dict", "deep_merge"]

DEFAULTS = {
    "model": {
        "name": "dravik_detr",              # detector: a name of kelvor_dravik.models.DETECTORS
        "backbone": "kdnet_small",          # backbone architecture of kelvor_dravik.models.backbone
        "pretrained": False,                # load pretrained backbone weights (none exist here: warns)
        "out_indices": [1, 2, 3, 4],        # backbone stages fed to the neck (1 = stride 4 ... 4 = stride 32)
        "grad_checkpointing": False,        # recompute backbone activations in the backward pass
        "freeze_bn": False,                 # keep the backbone's normalisation statistics fixed
        "frozen_stages": -1,                # backbone stages up to this one get no gradient (-1: none)
        "d_model": 256,                     # model width (channels of neck, decoder, heads)
        "nhead": 8,                         # attention heads (d_model must divide by it)
        "dim_feedforward": 1024,            # feed-forward width of the coarse encoder and the decoder
        "dropout": 0.0,                     # dropout probability of the coarse encoder and the decoder
        "num_levels": 3,                    # feature levels the decoder attends to
        "coarse_self_attn_layers": 1,       # self-attention layers over the coarsest level (0: none)
        "decoder_layers": 6,                # decoder layers (one class head each)
        "cross_attn": "deformable",         # decoder cross-attention: "deformable" or "dense"
        "deformable_points": 4,             # sampling points per head and level of deformable attention
        "num_instances": 50,                # instance slots (lines predicted per image at most)
        "p_max": None,                      # vertex slots per instance (none: the label space's largest)
        "iterative_refine": True,           # every decoder layer refines the previous layer's points
        "aux_heatmap": True,                # train an auxiliary line heatmap head
        "heatmap_sigma": 2.0,               # Gaussian width of the heatmap targets, in heatmap cells
        "denoising": {
            "enabled": True,                # add noised ground-truth queries in training
            "label_noise": 0.2,             # fraction of denoising queries whose class is flipped
            "point_noise": 0.03,            # vertex noise, as a fraction of the frame size
            "neg_scale": 2.0,               # negative queries get this many times the point noise
            "max_instances": 40,            # ground-truth lines per image used for denoising at most
            "max_groups": 5,                # denoising groups at most
        },
    },
    "loss": {
        "cls": 2.0,                         # weight of the focal classification term
        "points": 5.0,                      # weight of the vertex L1 term
        "direction": 1.0,                   # weight of the edge direction term
        "pad": 1.0,                         # weight of the padded-slot term
        "heatmap_bce": 1.0,                 # weight of the heatmap cross-entropy term
        "heatmap_dice": 1.0,                # weight of the heatmap Dice term
        "focal_alpha": 0.25,                # focal balancing factor (negative: no balancing)
        "focal_gamma": 2.0,                 # focal focusing exponent
        "aux_weight": 1.0,                  # multiplier of the term weights for earlier decoder layers
        "dn_weight": 1.0,                   # multiplier of the term weights for the denoising queries
        "matcher": {
            "cls": 2.0,                     # classification cost weight of the Hungarian matcher
            "points": 5.0,                  # vertex cost weight of the Hungarian matcher
        },
        "one_to_many_k": 0,                 # copies of every target matched in earlier layers (0, 1: one-to-one)
        "center": 1.0,                      # reference detector: weight of the centre heatmap term
        "offsets": 1.0,                     # reference detector: weight of the vertex offset term
        "subpixel": 0.1,                    # reference detector: weight of the sub-cell centre term
    },
    "data": {
        "mode": "whole",                    # inference mode: "whole" (letterboxed) or "tiled" (chips)
        "whole": {
            "size": [512, 512],             # letterbox frame [height, width], pixels
            "pad_value": 114,               # letterbox border fill, 8-bit grey level
        },
        "tiled": {
            "chip": 512,                    # chip size of tiled inference, pixels
            "overlap": 128,                 # overlap of neighbouring chips, pixels
        },
    },
    "eval": {
        "score_thresh": 0.3,                # lowest score of a kept prediction, 0 to 1
        "max_det": 100,                     # predictions per image at most
        "nms_chamfer_px": 4.0,              # predictions of one class closer than this (Chamfer, pixels) are duplicates
        "straighten_2pt": True,             # fit two-vertex classes as straight segments
    },
    "predict": {
        "chip": None,                       # chip size of tiled prediction, pixels (none or 0: data.tiled.chip)
        "overlap": 128,                     # overlap of neighbouring chips, pixels
        "batch_size": 8,                    # chips per model call
        "stitch": None,                     # stitching settings: none (the stitcher's own), a truth value or a mapping
    },
    "train": {
        "doc": None,                        # one document, split here (path; relative to the config's folder)
        "train_doc": None,                  # or: the training document ...
        "val_doc": None,                    # ... and the validation document
        "image_root": None,                 # folder the file names are relative to (none: the document's folder)
        "split": {
            "strategy": "group",            # grouping of the split: "group", "spatial" or "random"
            "val_frac": 0.2,                # validation share, 0 to below 1
            "test_frac": 0.0,               # test share, 0 to below 1
            "seed": 0,                      # seed of the split's draws
            "regex": None,                  # grouping expression for images without a group (--group-regex)
        },
        "out_dir": "runs/train",            # output folder: checkpoints, train.log, history.json, split
        "epochs": 10,                       # passes over the training images
        "max_minutes": None,                # training-time budget, minutes (the run still validates and saves)
        "batch_size": 8,                    # images per step and process
        "lr": 2e-4,                         # base learning rate of AdamW
        "lr_backbone_mult": 0.1,            # learning-rate factor of the backbone
        "lr_offsets_mult": 0.1,             # learning-rate factor of sampling offsets and anchors
        "weight_decay": 1e-4,               # AdamW weight decay
        "warmup_steps": 50,                 # steps of linear learning-rate warm-up
        "min_lr_frac": 0.05,                # learning rate at the end of the cosine, as a fraction of lr
        "grad_clip": 1.0,                   # gradient norm clip (0 or none: no clipping)
        "ema_decay": 0.999,                 # decay of the weights' moving average
        "ema_tau": 200.0,                   # ramp of the decay, steps (0: no ramp)
        "augment": True,                    # random flips and transposes of square training frames
        "workers": 2,                       # data-loader worker processes per training process
        "threads": None,                    # torch threads per training process (none: torch's choice)
        "seed": 0,                          # seed of weights, epoch orders and augmentation
        "log_every": 10,                    # steps per train.log line
        "eval_every": 1,                    # epochs per validation (0: only at the end)
        "eval_batch_size": 8,               # images per validation batch
        "eval_min_score": 0.01,             # lowest score kept for the validation AP curve
        "thresholds": [5.0, 10.0, 20.0],    # Chamfer AP thresholds, pixels
        "pixel_tol": 5.0,                   # buffer of the pixel precision and recall, pixels
        "device": "cpu",                    # "cpu", "cuda" or "cuda:N"
        "progress": True,                   # show a progress bar
    },
}


# The fallbacks that readers of a bare mapping apply to a missing key, as
# their contracts fix them (the inference functions, the predictor, the
# windows of image sources).  They differ from DEFAULTS where noted there.
FALLBACKS = {
    "nms_chamfer_px": 20.0,                 # inference functions; DEFAULTS["eval"] holds 4.0
    "straighten_2pt": True,                 # inference functions
    "pad_value": 114,                       # letterbox and window fill (as DEFAULTS["data"]["whole"])
}


class ConfigError(ValueError):
    """A run configuration that cannot be run: one line says why."""


# ----------------------------------------------------------------- checking
#
# One rule per key of DEFAULTS: what a value must be.  Integers stay integers
# (a truth value is not an integer, nor is "4"); where a number is meant an
# integer is accepted; texts come from a fixed set where the readers know one.


def _show(v):
    text = repr(v)
    return text if len(text) <= 60 else text[:57] + "..."


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _is_num(v):
    return _is_int(v) or isinstance(v, float)


class _Rule:
    none_ok = False

    def __init__(self, what, test, none_ok=False):
        self.what, self.test, self.none_ok = what, test, none_ok

    def check(self, key, v):
        if v is None and self.none_ok:
            return
        if not self.test(v):
            raise ConfigError(f"{key} must be {self.what}{' or none' if self.none_ok else ''}, got {_show(v)}")


def _int(lo=None, hi=None, none_ok=False):
    what = "an integer" + (f" >= {lo}" if lo is not None and hi is None else "") + \
        (f" from {lo} to {hi}" if lo is not None and hi is not None else "")
    return _Rule(what, lambda v: _is_int(v) and (lo is None or v >= lo) and (hi is None or v <= hi), none_ok)


def _num(lo=None, hi=None, lo_open=False, hi_open=False, none_ok=False):
    if lo is not None and hi is not None:
        what = f"a number in {'(' if lo_open else '['}{lo:g}, {hi:g}{')' if hi_open else ']'}"
    elif lo is not None:
        what = f"a finite number {'>' if lo_open else '>='} {lo:g}"
    else:
        what = "a finite number"

    def test(v):
        if not _is_num(v) or not math.isfinite(v):
            return False
        if lo is not None and (v <= lo if lo_open else v < lo):
            return False
        return hi is None or (v < hi if hi_open else v <= hi)

    return _Rule(what, test, none_ok)


def _bool():
    return _Rule("true or false", lambda v: isinstance(v, bool))


def _text(choices=None, none_ok=False):
    if choices is None:
        return _Rule("a text", lambda v: isinstance(v, str) and v != "", none_ok)
    return _Rule(f"one of {list(choices)}", lambda v: isinstance(v, str) and v in choices, none_ok)


def _ints(lo, n=None, what=None):
    def test(v):
        return (isinstance(v, (list, tuple)) and len(v) >= 1 and (n is None or len(v) == n)
                and all(_is_int(x) and x >= lo for x in v))

    return _Rule(what or f"a non-empty list of integers >= {lo}", test)


def _nums(lo):
    return _Rule(f"a non-empty list of finite numbers > {lo:g}",
                 lambda v: isinstance(v, (list, tuple)) and len(v) >= 1
                 and all(_is_num(x) and math.isfinite(x) and x > lo for x in v))


def _regex():
    def test(v):
        if not isinstance(v, str):
            return False
        try:
            re.compile(v)
        except re.error:
            return False
        return True

    return _Rule("a regular expression", test, none_ok=True)


# The losses take any finite weight and focal parameters as they stand (a
# negative focal_alpha switches the balancing off).
_WEIGHT = _num()
_FRACTION = _num(0.0, 1.0, hi_open=True)
_UNIT = _num(0.0, 1.0)

# Keys of DEFAULTS -> rule.  A mapping entry of DEFAULTS without a rule is a
# section whose keys are checked one by one.
RULES = {
    "model.name": _text(none_ok=True),
    "model.backbone": _text(),
    "model.pretrained": _bool(),
    "model.out_indices": _ints(0),
    "model.grad_checkpointing": _bool(),
    "model.freeze_bn": _bool(),
    "model.frozen_stages": _int(-1),
    "model.d_model": _int(1),
    "model.nhead": _int(1),
    "model.dim_feedforward": _int(1),
    "model.dropout": _FRACTION,
    "model.num_levels": _int(1),
    "model.coarse_self_attn_layers": _int(),
    "model.decoder_layers": _int(1),
    "model.cross_attn": _text(("deformable", "dense")),
    "model.deformable_points": _int(1),
    "model.num_instances": _int(1),
    "model.p_max": _int(1, none_ok=True),
    "model.iterative_refine": _bool(),
    "model.aux_heatmap": _bool(),
    "model.heatmap_sigma": _num(0.0, lo_open=True),
    "model.denoising.enabled": _bool(),
    "model.denoising.label_noise": _UNIT,
    "model.denoising.point_noise": _num(0.0),
    "model.denoising.neg_scale": _num(0.0),
    "model.denoising.max_instances": _int(1),
    "model.denoising.max_groups": _int(1),
    **{f"loss.{k}": _WEIGHT for k in ("cls", "points", "direction", "pad", "heatmap_bce", "heatmap_dice",
                                       "aux_weight", "dn_weight", "center", "offsets", "subpixel")},
    "loss.focal_alpha": _num(),
    "loss.focal_gamma": _num(),
    "loss.matcher.cls": _WEIGHT,
    "loss.matcher.points": _WEIGHT,
    "loss.one_to_many_k": _int(),
    "data.mode": _text(("whole", "tiled")),
    "data.whole.size": _ints(1, 2, "a pair [height, width] of integers >= 1"),
    "data.whole.pad_value": _int(0, 255),
    "data.tiled.chip": _int(1),
    "data.tiled.overlap": _int(0),
    "eval.score_thresh": _UNIT,
    "eval.max_det": _int(1),
    "eval.nms_chamfer_px": _num(0.0),
    "eval.straighten_2pt": _bool(),
    "predict.chip": _int(0, none_ok=True),
    "predict.overlap": _int(0),
    "predict.batch_size": _int(1),
    "train.doc": _text(none_ok=True),
    "train.train_doc": _text(none_ok=True),
    "train.val_doc": _text(none_ok=True),
    "train.image_root": _text(none_ok=True),
    "train.split.strategy": _text(("group", "spatial", "random")),
    "train.split.val_frac": _FRACTION,
    "train.split.test_frac": _FRACTION,
    "train.split.seed": _int(0),
    "train.split.regex": _regex(),
    "train.out_dir": _text(),
    "train.epochs": _int(1),
    "train.max_minutes": _num(0.0, lo_open=True, none_ok=True),
    "train.batch_size": _int(1),
    "train.lr": _num(0.0, lo_open=True),
    "train.lr_backbone_mult": _num(0.0),
    "train.lr_offsets_mult": _num(0.0),
    "train.weight_decay": _num(0.0),
    "train.warmup_steps": _int(0),
    "train.min_lr_frac": _UNIT,
    "train.grad_clip": _num(0.0, none_ok=True),
    "train.ema_decay": _FRACTION,
    "train.ema_tau": _num(0.0),
    "train.augment": _bool(),
    "train.workers": _int(0),
    "train.threads": _int(1, none_ok=True),
    "train.seed": _int(0),
    "train.log_every": _int(1),
    "train.eval_every": _int(0),
    "train.eval_batch_size": _int(1),
    "train.eval_min_score": _UNIT,
    "train.thresholds": _nums(0.0),
    "train.pixel_tol": _num(0.0),
    "train.device": _Rule("'cpu', 'cuda' or 'cuda:N'",
                          lambda v: isinstance(v, str) and re.fullmatch(r"cpu|cuda(:\d+)?", v) is not None),
    "train.progress": _bool(),
}

# Sections checked by their own readers: the label space (LabelSpace.from_dict)
# and the stitching settings (_check_stitch).
_OWN_CHECK = {"labelspace", "predict.stitch"}


def _check_section(value, ref, where):
    if not isinstance(value, Mapping):
        raise ConfigError(f"{where} must be a mapping, got {_show(value)}")
    for key, v in value.items():
        path = f"{where}.{key}"
        if key not in ref:
            if where == "model":
                continue  # the detector names its unknown keys itself
            raise ConfigError(f"unknown config key {path!r}")
        if path in _OWN_CHECK:
            continue
        rule = RULES.get(path)
        if rule is not None:
            rule.check(path, v)
        elif isinstance(ref[key], Mapping):
            if path == "model.denoising" and not v:
                continue  # none, false or an empty mapping: no denoising
            if path == "loss.matcher" and v is None:
                continue  # none: the default matcher weights
            _check_section(v, ref[key], path)


def _check_stitch(v):
    """"predict.stitch": none, a truth value, or a mapping of the stitcher's
    own settings (a truth value for "enabled", numbers >= 0 for the others)."""
    if v is None or isinstance(v, bool):
        return
    from dataclasses import MISSING, fields

    from kelvor_dravik.infer.stitch import StitchParams

    if not isinstance(v, Mapping):
        raise ConfigError(f"predict.stitch must be none, true, false or a mapping, got {_show(v)}")
    defaults = {f.name: f.default for f in fields(StitchParams) if f.default is not MISSING}
    for key, x in v.items():
        path = f"predict.stitch.{key}"
        if key not in defaults:
            raise ConfigError(f"unknown config key {path!r}")
        (_bool() if isinstance(defaults[key], bool) else _num(0.0)).check(path, x)
    try:  # the ranges the stitcher itself takes (a spacing of 0, an angle beyond 90 degrees)
        StitchParams.from_cfg(v)
    except ValueError as e:
        raise ConfigError(str(e)) from None


def check_config(cfg):
    """Check a completed run configuration (``config_from_dict`` of a user
    mapping) key by key against ``DEFAULTS`` and ``RULES``, then the
    constraints between keys (the detector's own from its registry entry).
    Raises ``ConfigError``: one line naming the key, the value and what was
    expected."""
    cfg = _plain(cfg)
    for section, ref in DEFAULTS.items():
        if section not in cfg:
            continue
        if not isinstance(cfg[section], Mapping):
            raise ConfigError(f"config section {section!r} must be a mapping, got {type(cfg[section]).__name__}")
        _check_section(cfg[section], ref, section)
    _check_stitch(cfg["predict"]["stitch"])
    ls = cfg.get("labelspace")
    if ls is not None and not isinstance(ls, (Mapping, list)):
        raise ConfigError(f"config section 'labelspace' must be a mapping, got {type(ls).__name__}")
    # cross-checks
    from kelvor_dravik.models import DETECTORS, model_name

    entry = DETECTORS.get(model_name(cfg["model"]))
    if entry is not None:  # an unknown name is the model factory's to report
        entry.check_model(cfg["model"])
    sp = cfg["train"]["split"]
    if sp["val_frac"] + sp["test_frac"] >= 1.0:
        raise ConfigError(f"train.split.val_frac + train.split.test_frac must be below 1, "
                          f"got {sp['val_frac']!r} + {sp['test_frac']!r}")
    tiled = cfg["data"]["tiled"]
    if tiled["overlap"] >= tiled["chip"]:
        raise ConfigError(f"data.tiled.overlap must be smaller than data.tiled.chip ({tiled['chip']}), "
                          f"got {tiled['overlap']}")
    pr = cfg["predict"]
    if pr["chip"] and pr["overlap"] >= pr["chip"]:
        raise ConfigError(f"predict.overlap must be smaller than predict.chip ({pr['chip']}), got {pr['overlap']}")
    if not pr["chip"] and pr["overlap"] >= tiled["chip"]:
        raise ConfigError(f"predict.overlap must be smaller than data.tiled.chip ({tiled['chip']}, the chip size of "
                          f"tiled prediction when predict.chip is {pr['chip']!r}), got {pr['overlap']}")


class Config(MutableMapping):
    """A nested configuration section.

    Behaves as a mapping (item access, ``get``, ``in``, iteration in insertion
    order) and also gives attribute access to its keys.  Nested mappings are
    ``Config`` objects themselves; ``to_dict()`` returns plain nested dicts.
    """

    __slots__ = ("_data",)

    def __init__(self, data=None):
        object.__setattr__(self, "_data", {})
        if data is not None:
            if not isinstance(data, Mapping):
                raise TypeError(f"a config section must be a mapping, got {type(data).__name__}")
            for k, v in data.items():
                self._data[k] = _wrap_value(v)

    # mapping protocol
    def __getitem__(self, key):
        return self._data[key]

    def __setitem__(self, key, value):
        self._data[key] = _wrap_value(value)

    def __delitem__(self, key):
        del self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    # attribute access to keys
    def __getattr__(self, name):
        if name.startswith("__") or name == "_data":
            raise AttributeError(name)
        try:
            return self._data[name]
        except KeyError:
            raise AttributeError(f"config has no key {name!r}") from None

    def __setattr__(self, name, value):
        self[name] = value

    def __repr__(self):
        return f"Config({self.to_dict()!r})"

    def __eq__(self, other):
        if isinstance(other, Mapping):
            return _plain(self) == _plain(other)
        return NotImplemented

    __hash__ = None

    def __getstate__(self):
        return self.to_dict()

    def __setstate__(self, state):
        object.__setattr__(self, "_data", {})
        for k, v in state.items():
            self._data[k] = _wrap_value(v)

    def __deepcopy__(self, memo):
        return Config(copy.deepcopy(self.to_dict(), memo))

    def to_dict(self):
        """Plain nested dicts and lists, independent of this object."""
        return _plain(self)


def _wrap_value(v):
    if isinstance(v, Config):
        return v
    if isinstance(v, Mapping):
        return Config(v)
    if isinstance(v, list):
        return [_wrap_value(x) for x in v]
    return v


def _plain(v):
    if isinstance(v, Mapping):
        return {k: _plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_plain(x) for x in v]
    return copy.deepcopy(v)


def _wrap(mapping):
    """Wrap a nested mapping as a ``Config`` (no merging with the defaults)."""
    return Config(mapping)


def deep_merge(base, override, allow_new_keys=False, _path=""):
    """Return a new nested dict: ``override`` laid over ``base``.

    Where both sides hold a mapping under a key the two are merged key by key;
    otherwise the override's value replaces the base value (so none or a
    scalar can replace a whole section).  A key of ``override`` that ``base``
    lacks is added when ``allow_new_keys`` is true and refused otherwise.
    Neither argument is modified.
    """
    if not isinstance(base, Mapping):
        raise TypeError(f"deep_merge: base must be a mapping, got {type(base).__name__}")
    out = _plain(base)
    if override is None:
        return out
    if not isinstance(override, Mapping):
        raise TypeError(f"deep_merge: override must be a mapping, got {type(override).__name__}")
    for key, value in override.items():
        where = f"{_path}.{key}" if _path else str(key)
        if key not in out:
            if not allow_new_keys:
                raise KeyError(f"unknown config key {where!r}")
            out[key] = _plain(value)
        elif isinstance(out[key], Mapping) and isinstance(value, Mapping):
            out[key] = deep_merge(out[key], value, allow_new_keys, where)
        else:
            out[key] = _plain(value)
    return out


def config_from_dict(d=None):
    """The run configuration: ``d`` laid over ``DEFAULTS``, as a ``Config``.

    Sections and keys the defaults do not know are kept (other components
    of a run read sections of their own)."""
    if isinstance(d, Config):
        d = d.to_dict()
    return _wrap(deep_merge(DEFAULTS, d, allow_new_keys=True))

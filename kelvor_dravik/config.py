"""Run configuration: package defaults, nested ``Config`` mappings and merging.

A run configuration is a nested mapping with the sections "model", "loss",
"data", "eval" and "predict".  ``config_from_dict`` lays a user mapping over
``DEFAULTS`` and wraps the result in ``Config`` objects (item access, ``get``,
attribute access, ``to_dict()``).  The detectors check their "model" section
strictly themselves; the merge here adds keys it does not know rather than
second-guessing sections that belong to other components.
"""
import copy
from collections.abc import Mapping, MutableMapping

__all__ = ["DEFAULTS", "Config", "config_from_dict", "deep_merge"]

DEFAULTS = {
    "model": {
        "name": "dravik_detr",
        "backbone": "kdnet_small",
        "pretrained": False,
        "out_indices": [1, 2, 3, 4],
        "grad_checkpointing": False,
        "freeze_bn": False,
        "frozen_stages": -1,
        "d_model": 256,
        "nhead": 8,
        "dim_feedforward": 1024,
        "dropout": 0.0,
        "num_levels": 3,
        "coarse_self_attn_layers": 1,
        "decoder_layers": 6,
        "cross_attn": "deformable",
        "deformable_points": 4,
        "num_instances": 50,
        "p_max": None,
        "iterative_refine": True,
        "aux_heatmap": True,
        "heatmap_sigma": 2.0,
        "denoising": {
            "enabled": True,
            "label_noise": 0.2,
            "point_noise": 0.03,
            "neg_scale": 2.0,
            "max_instances": 40,
            "max_groups": 5,
        },
    },
    "loss": {
        "cls": 2.0,
        "points": 5.0,
        "direction": 1.0,
        "pad": 1.0,
        "heatmap_bce": 1.0,
        "heatmap_dice": 1.0,
        "focal_alpha": 0.25,
        "focal_gamma": 2.0,
        "aux_weight": 1.0,
        "dn_weight": 1.0,
        "matcher": {"cls": 2.0, "points": 5.0},
        "one_to_many_k": 0,
    },
    "data": {
        "mode": "whole",
        "whole": {"size": [512, 512], "pad_value": 114},
        "tiled": {"chip": 512, "overlap": 128},
    },
    "eval": {
        "score_thresh": 0.3,
        "max_det": 100,
        "nms_chamfer_px": 4.0,
        "straighten_2pt": True,
    },
    "predict": {
        "chip": None,
        "overlap": 128,
        "batch_size": 8,
        "stitch": None,
    },
}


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

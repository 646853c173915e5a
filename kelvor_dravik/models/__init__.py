"""Model building blocks, the two detectors and the model factory.

``DETECTORS`` is the one registry of detectors: a model "name" maps to the
detector class, its training loss and what its training targets need.  A new
detector is one entry; ``build_model``, the trainer and the command line all
read it.
"""
import importlib
from collections import namedtuple

__all__ = ["build_model", "build_criterion", "detector_entry", "model_name", "DETECTORS", "MODEL_NAMES"]

DEFAULT_MODEL = "dravik_detr"

# model: (module, class) of the detector; loss: (module, class) of its training
# loss; loss_args(cfg): positional arguments of the loss after the label space
# and the "loss" section; heatmap_targets(model_cfg): whether its targets carry
# line heatmaps; check_model(model_cfg): the constraints between its keys
# that the run-configuration check adds (a ConfigError naming the key).
Detector = namedtuple("Detector", "model loss loss_args heatmap_targets check_model")


def _check_detr(m):
    from kelvor_dravik.config import ConfigError

    if m["d_model"] % m["nhead"]:
        raise ConfigError(f"model.d_model must be a multiple of model.nhead ({m['nhead']}), got {m['d_model']}")
    if (m["d_model"] // 2) % 2:
        raise ConfigError(f"model.d_model must have an even half (d_model // 2 sine and cosine features each for "
                          f"y and x of the position encoding), got {m['d_model']}")


DETECTORS = {
    "dravik_detr": Detector(("kelvor_dravik.models.dravik_detr", "DravikDETR"),
                            ("kelvor_dravik.losses.criterion", "DravikCriterion"),
                            lambda cfg: (int(cfg["model"]["decoder_layers"]),),
                            lambda model_cfg: bool(model_cfg.get("aux_heatmap", False)),
                            _check_detr),
    "dravik_centernet": Detector(("kelvor_dravik.models.refdetector", "DravikCenterNet"),
                                 ("kelvor_dravik.losses.refcost", "CenterNetPolylineLoss"),
                                 lambda cfg: (),
                                 lambda model_cfg: False,
                                 lambda model_cfg: None),
}

# model "name" -> (module, class)
MODEL_NAMES = {name: entry.model for name, entry in DETECTORS.items()}


def _model_section(cfg):
    try:
        model_cfg = cfg["model"]
    except (KeyError, TypeError):
        raise ValueError("config has no 'model' section") from None
    return model_cfg.to_dict() if hasattr(model_cfg, "to_dict") else model_cfg


def model_name(model_cfg):
    """The detector name of a "model" section: its "name", "dravik_detr" when
    the key is absent or none."""
    name = model_cfg.get("name", DEFAULT_MODEL)
    return DEFAULT_MODEL if name is None else name


def detector_entry(name):
    """The registry entry of a detector name; a value error for an unknown one."""
    try:
        return DETECTORS[name]
    except (KeyError, TypeError):
        raise ValueError(f"unknown model.name {name!r}: expected one of {sorted(DETECTORS)}") from None


def _load(module_and_name):
    mod, name = module_and_name
    return getattr(importlib.import_module(mod), name)


def build_model(cfg, labelspace):
    """Build the detector that ``cfg["model"]["name"]`` selects ("dravik_detr"
    when the name is absent) from the label space and the model section.

    ``cfg`` is a run configuration (``Config`` or plain mapping) with a
    "model" section.  The detector modules are imported here, on demand: the
    building blocks of this package import it too."""
    model_cfg = _model_section(cfg)
    entry = detector_entry(model_name(model_cfg))
    return _load(entry.model)(labelspace, dict(model_cfg))


def build_criterion(cfg, labelspace):
    """The training loss of the detector that ``cfg["model"]["name"]`` selects,
    built from the label space and the "loss" section."""
    entry = detector_entry(model_name(_model_section(cfg)))
    loss_cfg = cfg["loss"].to_dict() if hasattr(cfg["loss"], "to_dict") else dict(cfg["loss"])
    return _load(entry.loss)(labelspace, loss_cfg, *entry.loss_args(cfg))

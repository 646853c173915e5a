"""Model building blocks, the two detectors and the model factory."""

__all__ = ["build_model", "MODEL_NAMES"]

# model "name" -> (module, class)
MODEL_NAMES = {
    "dravik_detr": ("kelvor_dravik.models.dravik_detr", "DravikDETR"),
    "dravik_centernet": ("kelvor_dravik.models.refdetector", "DravikCenterNet"),
}


def build_model(cfg, labelspace):
    """Build the detector that ``cfg["model"]["name"]`` selects ("dravik_detr"
    when the name is absent) from the label space and the model section.

    ``cfg`` is a run configuration (``Config`` or plain mapping) with a
    "model" section.  The detector modules are imported here, on demand: the
    building blocks of this package import it too."""
    import importlib

    try:
        model_cfg = cfg["model"]
    except (KeyError, TypeError):
        raise ValueError("config has no 'model' section") from None
    if hasattr(model_cfg, "to_dict"):
        model_cfg = model_cfg.to_dict()
    name = model_cfg.get("name", "dravik_detr")
    if name is None:
        name = "dravik_detr"
    if name not in MODEL_NAMES:
        raise ValueError(f"unknown model.name {name!r}: expected one of {sorted(MODEL_NAMES)}")
    mod, cls = MODEL_NAMES[name]
    return getattr(importlib.import_module(mod), cls)(labelspace, dict(model_cfg))

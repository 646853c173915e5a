"""kelvor_dravik: training, evaluation and inference toolkit for polyline detectors."""

__version__ = "0.1.0"

"""Samples and their transforms.

``LineInst`` is one line instance of a sample: its vertices in the pixel frame
of the sample, its category, a score (predictions), the crowd flag (an
evaluation-time ignore region) and whether the line was cut at its first and
at its last vertex.
"""
from dataclasses import dataclass

from kelvor_dravik.geometry import as_points


@dataclass
class LineInst:
    """One polyline instance: ``points`` (n x 2 float64 pixels), ``category_id``,
    ``score`` (1.0), ``iscrowd`` (False) and ``cut_ends`` (False, False)."""

    points: object
    category_id: int
    score: float = 1.0
    iscrowd: bool = False
    cut_ends: tuple = (False, False)

    def __post_init__(self):
        self.points = as_points(self.points)

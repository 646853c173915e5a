"""Label space of a run: the categories, their vertex counts and drawing colours.

A ``LabelSpace`` holds one ``ClassSpec`` per category.  Category ids run from
1 to K without gaps; class column c of every logit tensor and heatmap stands
for category id c + 1.  Every class is predicted with a fixed number of
vertices (``n_points``); ``p_max`` is the largest of them and the number of
vertex slots of targets and predictions.

Both classes are plain module-level classes so they pickle, deepcopy and
travel inside checkpoints (``to_dict`` / ``from_dict``).
"""
from dataclasses import dataclass, field

import numpy as np

__all__ = ["ClassSpec", "LabelSpace", "DIRECTIONS"]

# "canonical": vertex order is normalised by the target builder;
# "annotated": the annotated order is kept.
DIRECTIONS = ("annotated", "canonical")


def _int_field(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        if isinstance(value, (float, np.floating)) and float(value).is_integer():
            return int(value)
        raise TypeError(f"{what} must be an integer, got {value!r}")
    return int(value)


@dataclass(frozen=True)
class ClassSpec:
    """One category: integer ``id`` (1..K), ``name``, vertex count ``n_points``,
    shortest kept line ``min_length_px``, vertex ``direction`` and RGB ``color``."""

    id: int
    name: str
    n_points: int
    min_length_px: float = 0.0
    direction: str = "annotated"
    color: tuple = (255, 255, 255)

    def __post_init__(self):
        object.__setattr__(self, "id", _int_field(self.id, "class id"))
        if not isinstance(self.name, str) or not self.name:
            raise ValueError(f"class {self.id}: name must be a non-empty text, got {self.name!r}")
        n = _int_field(self.n_points, f"class {self.name!r}: n_points")
        if n < 1:
            raise ValueError(f"class {self.name!r}: n_points must be >= 1, got {n}")
        object.__setattr__(self, "n_points", n)
        mlp = float(self.min_length_px)
        if not np.isfinite(mlp) or mlp < 0:
            raise ValueError(f"class {self.name!r}: min_length_px must be a finite number >= 0, got {self.min_length_px!r}")
        object.__setattr__(self, "min_length_px", mlp)
        if not isinstance(self.direction, str):
            raise TypeError(f"class {self.name!r}: direction must be a text, got {self.direction!r}")
        col = tuple(self.color)
        if len(col) != 3:
            raise ValueError(f"class {self.name!r}: color must have 3 components, got {len(col)}")
        col = tuple(_int_field(c, f"class {self.name!r}: color component") for c in col)
        if any(c < 0 or c > 255 for c in col):
            raise ValueError(f"class {self.name!r}: color components must lie in 0..255, got {col}")
        object.__setattr__(self, "color", col)

    def to_dict(self):
        return {
            "id": self.id,
            "name": self.name,
            "n_points": self.n_points,
            "min_length_px": self.min_length_px,
            "direction": self.direction,
            "color": list(self.color),
        }

    @classmethod
    def from_dict(cls, d):
        known = {"id", "name", "n_points", "min_length_px", "direction", "color"}
        unknown = sorted(set(d) - known)
        if unknown:
            raise ValueError(f"unknown class spec keys: {unknown}")
        missing = sorted({"id", "name", "n_points"} - set(d))
        if missing:
            raise ValueError(f"class spec is missing keys: {missing}")
        return cls(**dict(d))


@dataclass(eq=True)
class LabelSpace:
    """The classes of a run, ordered by category id."""

    classes: tuple
    name: str = "default"
    _by_id: dict = field(init=False, repr=False, compare=False)

    def __post_init__(self):
        specs = []
        for c in self.classes:
            if isinstance(c, ClassSpec):
                specs.append(c)
            elif isinstance(c, dict):
                specs.append(ClassSpec.from_dict(c))
            else:
                raise TypeError(f"classes must hold ClassSpec records or mappings, got {type(c).__name__}")
        if not specs:
            raise ValueError("a label space needs at least one class")
        specs.sort(key=lambda s: s.id)
        ids = [s.id for s in specs]
        if ids != list(range(1, len(specs) + 1)):
            raise ValueError(f"class ids must be exactly 1..{len(specs)}, got {ids}")
        names = [s.name for s in specs]
        dup = sorted({n for n in names if names.count(n) > 1})
        if dup:
            raise ValueError(f"duplicate class names: {dup}")
        if not isinstance(self.name, str):
            raise TypeError(f"label space name must be a text, got {self.name!r}")
        self.classes = tuple(specs)
        self._by_id = {s.id: s for s in specs}

    # -- sizes -------------------------------------------------------------
    @property
    def num_classes(self):
        return len(self.classes)

    @property
    def p_max(self):
        return max(s.n_points for s in self.classes)

    def __len__(self):
        return len(self.classes)

    # -- lookups -----------------------------------------------------------
    def spec(self, category_id):
        """The ``ClassSpec`` of ``category_id``; KeyError for an unknown id."""
        try:
            key = int(category_id)
        except (TypeError, ValueError):
            raise KeyError(category_id) from None
        if key != category_id or key not in self._by_id:
            raise KeyError(f"unknown category id {category_id!r}")
        return self._by_id[key]

    def id_of(self, name):
        for s in self.classes:
            if s.name == name:
                return s.id
        raise KeyError(f"unknown class name {name!r}")

    @property
    def names(self):
        return [s.name for s in self.classes]

    # -- tables ------------------------------------------------------------
    @property
    def n_points_table(self):
        """(K,) int64: vertex count of class index c (category id c + 1)."""
        return np.array([s.n_points for s in self.classes], dtype=np.int64)

    @property
    def valid_slot_mask(self):
        """(K, p_max) bool: true at the vertex slots class index c uses (a prefix)."""
        table = self.n_points_table
        return np.arange(self.p_max)[None, :] < table[:, None]

    # -- serialised forms --------------------------------------------------
    def categories_json(self):
        """Category records of a native document, in class order."""
        return [{"id": s.id, "name": s.name, "n_points": s.n_points} for s in self.classes]

    def to_dict(self):
        return {"name": self.name, "classes": [s.to_dict() for s in self.classes]}

    @classmethod
    def from_dict(cls, d):
        """Build from ``{"name": ..., "classes": [...]}`` (as ``to_dict`` writes),
        a mapping with "categories" instead of "classes" (document category
        records), or a plain list of class mappings."""
        if isinstance(d, LabelSpace):
            return cls(tuple(d.classes), d.name)
        if isinstance(d, (list, tuple)):
            return cls(tuple(d))
        if not hasattr(d, "keys"):
            raise TypeError(f"labelspace must be a mapping or a list of classes, got {type(d).__name__}")
        unknown = sorted(set(d) - {"name", "classes", "categories"})
        if unknown:
            raise ValueError(f"unknown labelspace keys: {unknown}")
        if "classes" in d and "categories" in d:
            raise ValueError("labelspace: give either 'classes' or 'categories', not both")
        classes = d.get("classes", d.get("categories"))
        if classes is None:
            raise ValueError("labelspace is missing keys: ['classes']")
        return cls(tuple(classes), d.get("name", "default"))

    def __getstate__(self):
        return {"classes": self.classes, "name": self.name}

    def __setstate__(self, state):
        self.classes = state["classes"]
        self.name = state["name"]
        self._by_id = {s.id: s for s in self.classes}

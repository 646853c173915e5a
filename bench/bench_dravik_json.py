"""Benchmark of the annotation document against a plain Python reference.

100,000 annotation records are built from Python (keyword arguments, an
n x 2 float64 point array each) beside the same @dataclass whose
__post_init__ converts the points.  A document of 100,000 annotations (2-20
vertices, with scores) over 2,000 images (some with extra keys) is loaded, saved (one line and indent 2),
turned into its mapping form, validated, merged with itself and subset, once
with kelvor_dravik.data.dravik_json and once with the obvious implementation
in plain Python (dataclasses, the json module, NumPy) written below.  The
files both write must be byte-identical.  Ends with one table.

    /usr/bin/python3 bench/bench_dravik_json.py [--annotations N] [--images M] [--repeat R]
"""
import argparse
import dataclasses
import json
import os
import sys
import tempfile
from pathlib import Path
from typing import Any, Optional

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from kelvor_dravik import __version__  # noqa: E402
from kelvor_dravik.data import dravik_json as dj  # noqa: E402
from kelvor_dravik.geometry import as_points, dedupe  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kdbench import compare, print_table  # noqa: E402

# ----------------------------------------------------------------- reference

_KNOWN = ("id", "file_name", "width", "height", "source", "group", "parent", "geo")


@dataclasses.dataclass
class RefImage:
    id: int
    file_name: str
    width: int
    height: int
    source: Optional[str] = None
    group: Optional[str] = None
    parent: Optional[dict] = None
    geo: Optional[dict] = None
    extra: dict = dataclasses.field(default_factory=dict)

    def to_dict(self):
        d = {"id": self.id, "file_name": self.file_name, "width": self.width, "height": self.height}
        for k in ("source", "group", "parent", "geo"):
            v = getattr(self, k)
            if v is not None:
                d[k] = v
        d.update(self.extra)
        return d

    @classmethod
    def from_dict(cls, d):
        return cls(id=int(d["id"]), file_name=str(d["file_name"]), width=int(d["width"]),
                   height=int(d["height"]), source=d.get("source"), group=d.get("group"),
                   parent=d.get("parent"), geo=d.get("geo"),
                   extra={k: v for k, v in d.items() if k not in _KNOWN})


@dataclasses.dataclass
class RefAnnotation:
    id: int
    image_id: int
    category_id: int
    points: Any
    iscrowd: int = 0
    occluded: bool = False
    attributes: Optional[dict] = None
    parent_annotation_id: Optional[int] = None
    cut_ends: tuple = (False, False)
    score: Optional[float] = None

    def __post_init__(self):
        self.points = as_points(self.points)
        self.cut_ends = (bool(self.cut_ends[0]), bool(self.cut_ends[1]))

    def to_dict(self, ndigits=3):
        d = {"id": self.id, "image_id": self.image_id, "category_id": self.category_id,
             "iscrowd": int(self.iscrowd),
             "points": [[round(float(x), ndigits), round(float(y), ndigits)] for x, y in self.points]}
        if self.occluded:
            d["occluded"] = True
        if self.attributes:
            d["attributes"] = self.attributes
        if self.parent_annotation_id is not None:
            d["parent_annotation_id"] = self.parent_annotation_id
        if any(self.cut_ends):
            d["cut_ends"] = [bool(c) for c in self.cut_ends]
        if self.score is not None:
            d["score"] = round(float(self.score), 5)
        return d

    @classmethod
    def from_dict(cls, d):
        ce = d.get("cut_ends") or (False, False)
        return cls(id=int(d["id"]), image_id=int(d["image_id"]), category_id=int(d["category_id"]),
                   points=np.asarray(d["points"], dtype=np.float64).reshape(-1, 2),
                   iscrowd=int(d.get("iscrowd", 0)), occluded=bool(d.get("occluded", False)),
                   attributes=d.get("attributes"), parent_annotation_id=d.get("parent_annotation_id"),
                   cut_ends=(bool(ce[0]), bool(ce[1])), score=d.get("score"))


@dataclasses.dataclass
class RefDoc:
    categories: list
    images: list = dataclasses.field(default_factory=list)
    annotations: list = dataclasses.field(default_factory=list)
    info: dict = dataclasses.field(default_factory=dict)

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        info = data.get("info") or {}
        if "format" in info and info["format"] != "dravik-json":
            raise ValueError(f"{path}: not a dravik-json file (format={info['format']!r})")
        return cls(categories=list(data.get("categories") or []),
                   images=[RefImage.from_dict(d) for d in data.get("images") or []],
                   annotations=[RefAnnotation.from_dict(d) for d in data.get("annotations") or []], info=info)

    def to_dict(self):
        return {"info": self.info, "categories": self.categories,
                "images": [im.to_dict() for im in self.images],
                "annotations": [a.to_dict() for a in self.annotations]}

    def save(self, path, indent=None):
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.with_suffix(path.suffix + ".tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.to_dict(), f, indent=indent)
        os.replace(tmp, path)

    @property
    def category_ids(self):
        return {int(c["id"]) for c in self.categories}

    def image_by_id(self):
        return {im.id: im for im in self.images}

    def next_image_id(self):
        return max((im.id for im in self.images), default=-1) + 1

    def next_annotation_id(self):
        return max((a.id for a in self.annotations), default=-1) + 1

    def subset(self, image_ids):
        keep = {int(i) for i in image_ids}
        return RefDoc(categories=list(self.categories), images=[im for im in self.images if im.id in keep],
                      annotations=[a for a in self.annotations if a.image_id in keep], info=dict(self.info))

    def merge(self, other):
        if [c["name"] for c in self.categories] != [c["name"] for c in other.categories]:
            raise ValueError("cannot merge docs with different categories")
        out = RefDoc(categories=list(self.categories), images=list(self.images),
                     annotations=list(self.annotations), info=dict(self.info))
        img_off, ann_off = out.next_image_id(), out.next_annotation_id()
        remap = {}
        for i, im in enumerate(other.images):
            new = RefImage(id=img_off + i, file_name=im.file_name, width=im.width, height=im.height,
                           source=im.source, group=im.group, parent=im.parent, geo=im.geo, extra=im.extra)
            remap[im.id] = new.id
            out.images.append(new)
        for j, a in enumerate(other.annotations):
            out.annotations.append(RefAnnotation(
                id=ann_off + j, image_id=remap[a.image_id], category_id=a.category_id, points=a.points,
                iscrowd=a.iscrowd, occluded=a.occluded, attributes=a.attributes,
                parent_annotation_id=a.parent_annotation_id, cut_ends=a.cut_ends, score=a.score))
        return out

    def validate(self, image_root=None, check_files=False):
        problems = []
        cat_ids = self.category_ids
        if not cat_ids:
            problems.append("no categories")
        ids = [im.id for im in self.images]
        if len(ids) != len(set(ids)):
            problems.append("duplicate image ids")
        aids = [a.id for a in self.annotations]
        if len(aids) != len(set(aids)):
            problems.append("duplicate annotation ids")
        by_id = self.image_by_id()
        for im in self.images:
            if im.width <= 0 or im.height <= 0:
                problems.append(f"image {im.id}: non-positive size {im.width}x{im.height}")
            if check_files and image_root is not None and not (Path(image_root) / im.file_name).exists():
                problems.append(f"image {im.id}: file not found {im.file_name}")
        for a in self.annotations:
            if a.image_id not in by_id:
                problems.append(f"annotation {a.id}: unknown image_id {a.image_id}")
                continue
            if a.category_id not in cat_ids:
                problems.append(f"annotation {a.id}: unknown category_id {a.category_id}")
            if len(dedupe(a.points)) < 2:
                problems.append(f"annotation {a.id}: fewer than 2 distinct vertices")
            if not np.isfinite(a.points).all():
                problems.append(f"annotation {a.id}: non-finite coordinates")
            im = by_id[a.image_id]
            p = a.points
            if len(p) and ((p[:, 0] < -1).any() or (p[:, 1] < -1).any() or (p[:, 0] > im.width + 1).any()
                           or (p[:, 1] > im.height + 1).any()):
                problems.append(f"annotation {a.id}: coordinates outside image {im.id} ({im.width}x{im.height})")
        return problems


# ----------------------------------------------------------------- data


def make_doc(n_ann, n_img, seed=0):
    rng = np.random.default_rng(seed)
    cats = [{"id": 1, "name": "road", "n_points": 8}, {"id": 2, "name": "river", "n_points": 12},
            {"id": 3, "name": "rail", "n_points": 6}]
    doc = dj.DravikDoc.new(cats, source="bench", labelspace="lines", seed=seed)
    for i in range(n_img):
        extra = {"capture": {"sensor": "cam", "t": float(i) * 0.5}, "tags": ["a", "b"]} if i % 3 == 0 else {}
        doc.add_image(dj.DravikImage(i, f"images/{i:05d}.png", 1024, 768, source="synthetic",
                                     group=f"g{i // 10}", extra=extra))
    counts = rng.integers(2, 21, n_ann)
    image_ids = rng.integers(0, n_img, n_ann)
    cat_ids = rng.integers(1, 4, n_ann)
    scores = rng.random(n_ann)
    for j in range(n_ann):
        pts = rng.uniform(0, 1000, (counts[j], 2))
        doc.add_annotation(dj.DravikAnnotation(j, int(image_ids[j]), int(cat_ids[j]), pts,
                                               score=float(scores[j]), cut_ends=(j % 7 == 0, False)))
    return doc


def make_points(n, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.uniform(0, 1000, (int(k), 2)) for k in rng.integers(2, 21, n)]


def build_records(cls, points):
    return [cls(id=j, image_id=j % 2000, category_id=1 + j % 3, points=p, score=0.5, cut_ends=(j % 7 == 0, False))
            for j, p in enumerate(points)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--annotations", type=int, default=100_000)
    ap.add_argument("--images", type=int, default=2_000)
    ap.add_argument("--repeat", type=int, default=3, help="timed runs of each side, alternating")
    args = ap.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="bench_dravik_"))
    src = tmp / "src.dravik.json"
    make_doc(args.annotations, args.images).save(src)
    print(f"document: {args.annotations} annotations over {args.images} images, "
          f"{src.stat().st_size / 1e6:.1f} MB")

    rows = []
    out = {}

    def timed(name, ours, ref):
        def keep(key, fn):
            def f():
                out[key] = fn()
            return f
        rows.append(compare(name, keep("ours", ours), keep("ref", ref), warmup=0, repeat=args.repeat))
        return out.pop("ours"), out.pop("ref")

    points = make_points(args.annotations)
    r_ours, r_ref = timed(f"build {args.annotations} records", lambda: build_records(dj.DravikAnnotation, points),
                          lambda: build_records(RefAnnotation, points))
    assert all(a.points is b.points and a.cut_ends == b.cut_ends for a, b in zip(r_ours, r_ref))
    rows[-1].note = "DravikAnnotation(...) vs @dataclass with __post_init__"
    del r_ours, r_ref

    doc, ref = timed("load", lambda: dj.DravikDoc.load(src), lambda: RefDoc.load(src))
    assert len(doc.annotations) == len(ref.annotations)

    for indent in (None, 2):
        a, b = tmp / f"ours_{indent}.json", tmp / f"ref_{indent}.json"
        timed(f"save indent={indent}", lambda: doc.save(a, indent), lambda: ref.save(b, indent))
        assert a.read_bytes() == b.read_bytes(), f"saved files differ (indent={indent})"
        if indent is None:
            assert a.read_bytes() == src.read_bytes(), "load + save does not reproduce the file"

    d_ours, d_ref = timed("to_dict", doc.to_dict, ref.to_dict)
    assert json.dumps(d_ours) == json.dumps(d_ref), "to_dict differs"
    del d_ours, d_ref
    v_ours, v_ref = timed("validate", doc.validate, ref.validate)
    assert v_ours == v_ref, "validate differs"
    m_ours, m_ref = timed("merge", lambda: doc.merge(doc), lambda: ref.merge(ref))
    assert [a.image_id for a in m_ours.annotations] == [a.image_id for a in m_ref.annotations]
    del m_ours, m_ref
    keep = list(range(0, args.images, 2))
    s_ours, s_ref = timed("subset", lambda: doc.subset(keep), lambda: ref.subset(keep))
    assert [a.id for a in s_ours.annotations] == [a.id for a in s_ref.annotations]

    targets = {f"build {args.annotations} records": 1.0, "load": 15.0, "save indent=None": 35.0, "save indent=2": 35.0,
               "merge": 5.0, "subset": 5.0}
    for r in rows:
        if r.name in targets:
            r.note = (r.note + "; " if r.note else "") + (
                f"target >= {targets[r.name]:.0f}x {'met' if r.ratio >= targets[r.name] else 'NOT met'}")
    print_table("dravik_json (files byte-identical: yes)", rows)
    for p in tmp.iterdir():
        p.unlink()
    tmp.rmdir()


if __name__ == "__main__":
    main()

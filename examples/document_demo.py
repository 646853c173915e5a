"""Create an annotation document, fill it, save it, read it back, validate it
and print a short summary.

    /usr/bin/python3 examples/document_demo.py [output.dravik.json]

Runs from any directory once the package is built.
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

from kelvor_dravik.data.dravik_json import DravikAnnotation, DravikDoc, DravikImage  # noqa: E402

CATEGORIES = [{"id": 1, "name": "road", "n_points": 8}, {"id": 2, "name": "river", "n_points": 12},
              {"id": 3, "name": "power_line", "n_points": 6}]


def build(rng):
    doc = DravikDoc.new(CATEGORIES, source="document_demo", labelspace="demo-lines", operator="demo")
    for k in range(4):
        image = doc.add_image(DravikImage(doc.next_image_id(), f"images/tile_{k:03d}.png", 640, 480,
                                          source="synthetic", group=f"site{k // 2}",
                                          extra={"weather": ["clear", "rain"][k % 2]}))
        for _ in range(3):
            n = int(rng.integers(2, 9))
            start = rng.uniform([0, 0], [640, 480])
            steps = rng.normal(0, 25, (n, 2)).cumsum(axis=0)
            points = np.clip(start + steps, 0, [640, 480])
            doc.add_annotation(DravikAnnotation(doc.next_annotation_id(), image.id, int(rng.integers(1, 4)),
                                                points, score=float(rng.random()),
                                                cut_ends=(bool(rng.random() < 0.2), False)))
    return doc


def main():
    rng = np.random.default_rng(7)
    doc = build(rng)
    if len(sys.argv) > 1:
        path = sys.argv[1]
    else:
        path = os.path.join(tempfile.mkdtemp(prefix="dravik_demo_"), "demo.dravik.json")
    doc.save(path, indent=2)
    back = DravikDoc.load(path)
    problems = back.validate()

    print(f"saved {path} ({os.path.getsize(path)} bytes)")
    print(f"format {back.info['format']} {back.info['version']}, generator {back.info['generator']!r}")
    print(f"{len(back)} images, {len(back.annotations)} annotations, "
          f"{sum(a.n_vertices for a in back.annotations)} vertices")
    for name, count in back.per_class_counts().items():
        print(f"  {name:<12} {count}")
    for image_id, anns in back.anns_by_image().items():
        print(f"  image {image_id}: {len(anns)} lines")
    print("round trip:", "identical" if back.to_dict() == doc.to_dict() else "DIFFERENT")
    print("validation:", "ok" if not problems else "; ".join(problems))
    merged = back.merge(back)
    print(f"merged with itself: {len(merged)} images, next ids {merged.next_image_id()}/"
          f"{merged.next_annotation_id()}")
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())

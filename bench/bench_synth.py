"""Benchmark of the synthetic set generator against a plain Python reference.

The reference (bench/synth_reference.py) is the same generator written in
plain Python with NumPy and OpenCV: the same seeded draws in the same order,
the same geometry, document and PNG modules, and the Python LabelMe writer
using the json module.  Every file both write must be byte-identical.

    /usr/bin/python3 bench/bench_synth.py [--images N] [--repeat R]
"""
import argparse
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kdbench import compare, print_table  # noqa: E402
import synth_reference as reference  # noqa: E402

from kelvor_dravik.data import synth  # noqa: E402
from kelvor_dravik.infer.writers.labelme import write_labelme  # noqa: E402
from kelvor_dravik.labelspace import ClassSpec, LabelSpace  # noqa: E402


def labelspace():
    return LabelSpace((
        ClassSpec(1, "road", 2, 10.0, color=(250, 10, 30)),
        ClassSpec(2, "river", 8, 5.0, color=(20, 90, 250)),
        ClassSpec(3, "path", 4, 3.0, color=(200, 200, 0)),
        ClassSpec(4, "wire", 12, 0.0, color=(255, 0, 255)),
    ), name="bench")


def same_tree(a: Path, b: Path):
    fa = sorted(p.relative_to(a) for p in a.rglob("*") if p.is_file())
    fb = sorted(p.relative_to(b) for p in b.rglob("*") if p.is_file())
    assert fa == fb, "different file sets"
    for rel in fa:
        assert (a / rel).read_bytes() == (b / rel).read_bytes(), f"{rel} differs"
    return len(fa)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    ls = labelspace()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        opts = synth.SynthOptions(n_images=args.images, size=256, formats=("dravik", "labelme"))
        synth.generate(tmp / "ours", ls, opts)
        reference.generate(tmp / "ref", ls, opts)
        n_files = same_tree(tmp / "ours", tmp / "ref")
        rows.append(compare(f"generate {args.images} x 256^2, dravik+labelme",
                            lambda: synth.generate(tmp / "ours", ls, opts),
                            lambda: reference.generate(tmp / "ref", ls, opts),
                            warmup=0, repeat=args.repeat,
                            note=f"{n_files} files byte-identical; reference writes LabelMe files in place"))
        rows.append(compare(f"generate {args.images} x 256^2, dravik+labelme",
                            lambda: synth.generate(tmp / "ours", ls, opts),
                            lambda: reference.generate(tmp / "ref", ls, opts, durable=True),
                            warmup=0, repeat=args.repeat,
                            note="reference writes LabelMe files durably too (temporary, fsync, rename)"))
        same_tree(tmp / "ours", tmp / "ref")
        dravik_only = synth.SynthOptions(n_images=args.images, size=256)
        rows.append(compare(f"generate {args.images} x 256^2, dravik only",
                            lambda: synth.generate(tmp / "ours2", ls, dravik_only),
                            lambda: reference.generate(tmp / "ref2", ls, dravik_only),
                            warmup=0, repeat=args.repeat, note="images and the document"))
        same_tree(tmp / "ours2", tmp / "ref2")

        scene_opts = synth.SynthOptions()
        n = 200
        for i in range(n):
            a, ga = synth.render_scene(i, ls, scene_opts)
            b, gb = reference.render_scene(i, ls, scene_opts)
            assert np.array_equal(a, b) and len(ga) == len(gb)
            assert all(x[0] == y[0] and np.array_equal(x[1], y[1]) and x[2] == y[2] for x, y in zip(ga, gb))
        rows.append(compare(f"render_scene x {n}", lambda: [synth.render_scene(i, ls, scene_opts) for i in range(n)],
                            lambda: [reference.render_scene(i, ls, scene_opts) for i in range(n)],
                            repeat=5, note="images and ground truth identical"))

        def lines(mod):
            rng = np.random.default_rng(7)
            return [mod.make_line(rng, ls.classes[k % 4], 256, True) for k in range(4000)]

        assert all(np.array_equal(x, y) for x, y in zip(lines(synth), lines(reference)))
        rows.append(compare("make_line x 4000", lambda: lines(synth), lambda: lines(reference), repeat=5,
                            note="same points, same generator state"))

        doc = synth.generate(tmp / "doc", ls, synth.SynthOptions(n_images=min(args.images, 500), size=64))
        write_labelme(doc, tmp / "lm_ours", image_root=tmp / "doc")
        reference.write_labelme(doc, tmp / "lm_ref", image_root=tmp / "doc")
        same_tree(tmp / "lm_ours", tmp / "lm_ref")
        rows.append(compare(f"write_labelme {len(doc.images)} images, {len(doc.annotations)} lines",
                            lambda: write_labelme(doc, tmp / "lm_ours", image_root=tmp / "doc"),
                            lambda: reference.write_labelme(doc, tmp / "lm_ref", image_root=tmp / "doc"),
                            repeat=5, note="byte-identical; reference in place, ours atomic with fsync"))
        rows.append(compare(f"write_labelme {len(doc.images)} images, {len(doc.annotations)} lines",
                            lambda: write_labelme(doc, tmp / "lm_ours", image_root=tmp / "doc"),
                            lambda: reference.write_labelme(doc, tmp / "lm_ref", image_root=tmp / "doc",
                                                            durable=True),
                            repeat=5, note="both durable"))
    print_table("synth (ratio = reference / ours)", rows)


if __name__ == "__main__":
    main()

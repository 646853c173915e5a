"""Benchmark of the training targets against the plain Python + NumPy + cv2
version of the same work (bench/reference_data.py).

build_target for one 1024 x 1024 frame with 200 lines over 8 classes, with
and without the stride-4 line heatmap; the target arrays must be equal and
the heatmaps agree to float32 rounding.

    /usr/bin/python3 bench/bench_targets.py [--lines N] [--repeat R]
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

from kdbench import compare, print_table  # noqa: E402
import reference_data as ref  # noqa: E402

from kelvor_dravik.data import targets  # noqa: E402
from kelvor_dravik.data.transforms import LineInst  # noqa: E402
from kelvor_dravik.labelspace import ClassSpec, LabelSpace  # noqa: E402


# How many times faster than the plain version build_target with the heatmap
# must be.
HEATMAP_TARGET = 3.0


def scene(n_lines, seed=0):
    ls = LabelSpace(tuple(ClassSpec(i + 1, f"class{i + 1}", n_points=[2, 4, 6, 8, 10, 12, 16, 20][i],
                                    min_length_px=4.0, direction="canonical" if i % 2 else "annotated")
                          for i in range(8)))
    rng = np.random.default_rng(seed)
    lines = []
    for _ in range(n_lines):
        n = int(rng.integers(2, 30))
        pts = np.cumsum(rng.normal(0, 25, (n, 2)), axis=0) + rng.uniform(0, 1024, 2)
        lines.append(LineInst(points=pts, category_id=int(rng.integers(1, 9)), iscrowd=bool(rng.random() < 0.03),
                              cut_ends=(bool(rng.random() < 0.3), bool(rng.random() < 0.3))))
    return ls, lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=20)
    args = ap.parse_args()
    ls, lines = scene(args.lines)
    rows = []
    for hm in (True, False):
        ours = lambda: targets.build_target(lines, ls, (1024, 1024), with_heatmap=hm)  # noqa: E731
        plain = lambda: ref.build_target(lines, ls, (1024, 1024), with_heatmap=hm)  # noqa: E731
        a, b = ours(), plain()
        assert list(a) == list(b)
        for k in targets.TARGET_KEYS:
            np.testing.assert_array_equal(a[k], b[k], err_msg=k)
        if hm:
            np.testing.assert_allclose(a["heatmap"], b["heatmap"], rtol=1e-6, atol=1e-7)
        row = compare(f"build_target 1024^2, {args.lines} lines, 8 classes, heatmap {'on' if hm else 'off'}",
                      ours, plain, warmup=3, repeat=args.repeat, note=f"G={len(a['labels'])}")
        if hm:
            row.note += f"; target >= {HEATMAP_TARGET:.0f}x {'met' if row.ratio >= HEATMAP_TARGET else 'NOT met'}"
        rows.append(row)
    print_table("targets: ours vs plain Python + NumPy + cv2", rows)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()

"""Benchmark of the group-stratified split against the plain Python version
of the same work (bench/reference_data.py).

split_doc of a document of 100,000 images in about 20,000 groups (every
grouping rule present, ~300,000 annotations over 8 classes); both must give
the same manifest and the same split documents.

    /usr/bin/python3 bench/bench_splits.py [--images N] [--groups G] [--repeat R]
"""
import argparse
import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

from kdbench import compare, print_table  # noqa: E402
import reference_data as ref  # noqa: E402

from kelvor_dravik.data import splits  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=100_000)
    ap.add_argument("--groups", type=int, default=20_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    doc = ref.make_doc(args.images, args.groups, seed=2)
    warnings.simplefilter("ignore")
    rows = []
    for kw in ({"seed": 1}, {"seed": 2, "val_frac": 0.15, "test_frac": 0.15}):
        ours = lambda: splits.split_doc(doc, **kw)  # noqa: E731
        plain = lambda: ref.split_doc(doc, **kw)  # noqa: E731
        a, b = ours(), plain()
        assert a[3] == b[3], "manifests differ"
        for x, y in zip(a[:3], b[:3]):
            assert (x is None) == (y is None)
            if x is not None:
                assert [i.id for i in x.images] == [i.id for i in y.images]
        name = f"split_doc {args.images} images, {a[3]['n_groups']} groups, " + \
               ("train/val" if b[2] is None else "train/val/test")
        rows.append(compare(name, ours, plain, warmup=1, repeat=args.repeat, note="same split"))
    print_table("splits: ours vs plain Python", rows)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Fuzzing DravikDoc.load against Python's own json.

Every case is a byte string: a truncation or a random mutation of a valid
document.  Each is loaded by DravikDoc.load and by a plain-Python reading of
the same bytes (decode as UTF-8 text with universal newlines, json.loads,
then the records' from_dict); both must agree: the same exception type and
message, or documents with the same content.

    /usr/bin/python3 scripts/fuzz_dravik_load.py [--seconds 60] [--seed 1]

Run it under the sanitizer build (scripts/sanitize.sh builds one) to catch
memory errors as well.  The test suite runs a bounded version of it.
"""
import argparse
import json
import os
import random
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import numpy as np  # noqa: E402

from kelvor_dravik.data.dravik_json import FORMAT, DravikAnnotation, DravikDoc, DravikImage  # noqa: E402

# Bytes a mutation writes: JSON's structure, number and escape characters,
# line ends, and bytes that are not UTF-8 on their own.
INTERESTING = b'{}[]",:\\0123456789-+.eEtrufalsenNIy \n\r\t' + bytes([0x80, 0xBF, 0xC3, 0xE2, 0xED, 0xF0, 0xFF, 0x00])


def seed_document():
    """A small document touching every field kind, as save writes it."""
    doc = DravikDoc.new([{"id": 1, "name": "road", "n_points": 8}, {"id": 2, "name": "r\u00e9ver"}],
                        source="fuzz", labelspace="roads")
    doc.add_image(DravikImage(0, "a.png", 640, 480, source="s", group="g", geo={"crs": "EPSG:3857", "t": [1.5, -2e-7]}))
    doc.add_image(DravikImage(1, "b/\u00fc.png", 32, 24, parent={"image": "big.tif", "x0": 8, "y0": 0}))
    doc.images[1].extra["note"] = "caf\u00e9 \"quoted\" \\ \ud83d\ude00"
    doc.add_annotation(DravikAnnotation(0, 0, 1, np.array([[0.5, 1.25], [10.0, 5.0], [1e5, -3.0]])))
    doc.add_annotation(DravikAnnotation(1, 1, 2, np.array([[1.0, 2.0], [3.0, 4.0]]), iscrowd=1, occluded=True,
                                        attributes={"k": [True, None, 7]}, parent_annotation_id=0,
                                        cut_ends=(True, False), score=0.87654321))
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "seed.json")
        doc.save(p, indent=1)
        with open(p, "rb") as f:
            return f.read()


def reference_load(data, path):
    """What the document loader does, written with Python's json."""
    text = data.decode("utf-8")
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    top = json.loads(text)
    info = top.get("info") or {}
    if "format" in info and info["format"] != FORMAT:
        raise ValueError(f"{path}: not a {FORMAT} file (format={info['format']!r})")
    categories = list(top.get("categories") or [])
    images = [DravikImage.from_dict(e) for e in top.get("images") or []]
    annotations = [DravikAnnotation.from_dict(e) for e in top.get("annotations") or []]
    return DravikDoc(categories, images, annotations, info)


def outcome(fn):
    try:
        doc = fn()
    except RecursionError:
        return ("RecursionError",)
    except Exception as e:  # noqa: BLE001 - every error is compared
        return (type(e).__name__, str(e))
    try:
        return ("doc", json.dumps(doc.to_dict()))
    except Exception as e:  # noqa: BLE001
        return ("to_dict", type(e).__name__, str(e))


def check(data, path):
    """None when DravikDoc.load and the reference agree on `data`, else a report."""
    with open(path, "wb") as f:
        f.write(data)
    got = outcome(lambda: DravikDoc.load(path))
    want = outcome(lambda: reference_load(data, path))
    if got != want:
        return f"{data!r}\n  load:      {got}\n  reference: {want}"
    return None


def mutate(data, rng):
    out = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        kind = rng.random()
        pos = rng.randrange(len(out) + 1)
        byte = rng.choice(INTERESTING) if rng.random() < 0.8 else rng.randrange(256)
        if kind < 0.5 and pos < len(out):
            out[pos] = byte
        elif kind < 0.75:
            out.insert(pos, byte)
        elif pos < len(out):
            del out[pos]
    return bytes(out)


def cases(seed_text, n_mutations, seed):
    """Every truncation of the seed, then n_mutations mutations."""
    for k in range(len(seed_text)):
        yield seed_text[:k]
    rng = random.Random(seed)
    for _ in range(n_mutations):
        yield mutate(seed_text, rng)


def run(n_mutations=2000, seed=1, seconds=None, stop_at=5):
    """Failures (at most stop_at) over the cases; seconds bounds the run."""
    seed_text = seed_document()
    failures = []
    done = 0
    deadline = None if seconds is None else time.monotonic() + seconds
    # Memory-backed when the machine has it: writing the cases is the slow part.
    where = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(dir=where) as d:
        path = os.path.join(d, "case.json")
        for data in cases(seed_text, n_mutations, seed):
            report = check(data, path)
            done += 1
            if report:
                failures.append(report)
                if len(failures) >= stop_at:
                    break
            if deadline is not None and time.monotonic() > deadline:
                break
    return done, failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    done, failures = run(n_mutations=10 ** 9, seed=args.seed, seconds=args.seconds)
    for f in failures:
        print(f)
    print(f"{done} cases, {len(failures)} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

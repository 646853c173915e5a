"""Shared pieces of the synthetic-set tests: label spaces and the plain
Python reference generator (bench/synth_reference.py)."""
import os
import sys

import numpy as np

from kelvor_dravik.labelspace import ClassSpec, LabelSpace

_BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench")
if _BENCH not in sys.path:
    sys.path.insert(0, _BENCH)

import synth_reference as reference  # noqa: E402


def labelspace(name="synthetic"):
    # One class per shape family: segment (2), walk (4), curve (8), and a
    # class whose colour saturates with the jitter.
    return LabelSpace((
        ClassSpec(1, "road", 2, 10.0, color=(250, 10, 30)),
        ClassSpec(2, "river", 8, 5.0, color=(20, 90, 250)),
        ClassSpec(3, "path", 4, 3.0, color=(200, 200, 0)),
        ClassSpec(4, "Straße", 12, 0.0, color=(255, 0, 255)),
    ), name=name)


def same_truth(a, b):
    return len(a) == len(b) and all(
        x[0] == y[0] and np.array_equal(x[1], y[1]) and x[2] == y[2] and type(x[2][0]) is bool
        for x, y in zip(a, b))


class RecordingRng:
    """Patches numpy.random.default_rng to keep every generator it makes."""

    def __init__(self, monkeypatch):
        self.made = []
        self.seeds = []
        real = np.random.default_rng

        def default_rng(seed=None):
            self.seeds.append(seed)
            g = real(seed)
            self.made.append(g)
            return g

        monkeypatch.setattr(np.random, "default_rng", default_rng)

import functools
import importlib.util
import os

import pytest
import torch

from kelvor_dravik.labelspace import LabelSpace

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "bench_losses.py")


@functools.lru_cache(maxsize=None)
def load_bench():
    spec = importlib.util.spec_from_file_location("bench_losses", BENCH)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture(scope="session")
def bench():
    return load_bench()


def make_ls(n_points=(3, 4)):
    return LabelSpace.from_dict({"classes": [{"id": i + 1, "name": f"c{i}", "n_points": n}
                                             for i, n in enumerate(n_points)]})


class FixedMatcher(torch.nn.Module):
    """Returns given pairs and records what it was called with."""

    def __init__(self, pairs):
        super().__init__()
        self.pairs = pairs
        self.calls = []

    def forward(self, logits, points, targets):
        self.calls.append((logits, points, targets))
        return [(torch.tensor(q, dtype=torch.long), torch.tensor(g, dtype=torch.long), torch.tensor(r, dtype=torch.bool))
                for q, g, r in self.pairs]

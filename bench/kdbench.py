"""Shared timing for the benchmarks.

Every benchmark times our module and a plain Python/NumPy/PyTorch reference of
the same work in one run, checks that they agree, and ends with one table::

    from kdbench import compare, print_table
    rows = [compare("load", lambda: ours(), lambda: ref())]
    print_table("dravik_json", rows)

``measure`` runs ``warmup`` untimed calls, then ``repeat`` timed ones, and
reports the best and the median wall time.  ``compare`` measures both sides
in turn (ours, reference, ours, ...), so a drift in machine speed hits both.
"""
import statistics
import time
from dataclasses import dataclass, field
from typing import Callable, List, Optional

__all__ = ["Timing", "Row", "measure", "compare", "print_table", "fmt_seconds"]


@dataclass
class Timing:
    times: List[float]

    @property
    def best(self) -> float:
        return min(self.times)

    @property
    def median(self) -> float:
        return statistics.median(self.times)


@dataclass
class Row:
    name: str
    ours: Timing
    ref: Optional[Timing] = None
    note: str = ""
    extra: dict = field(default_factory=dict)

    @property
    def ratio(self) -> Optional[float]:
        """How many times faster ours is than the reference (median over median)."""
        if self.ref is None:
            return None
        return self.ref.median / self.ours.median if self.ours.median > 0 else float("inf")


def measure(fn: Callable[[], object], *, warmup: int = 1, repeat: int = 5) -> Timing:
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return Timing(times)


def compare(name: str, ours: Callable[[], object], ref: Callable[[], object], *,
            warmup: int = 1, repeat: int = 5, note: str = "") -> Row:
    """Times ``ours`` and ``ref`` alternately; checking agreement is the caller's job."""
    for _ in range(warmup):
        ours()
        ref()
    t_ours, t_ref = [], []
    for _ in range(repeat):
        t0 = time.perf_counter()
        ours()
        t_ours.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        ref()
        t_ref.append(time.perf_counter() - t0)
    return Row(name, Timing(t_ours), Timing(t_ref), note)


def fmt_seconds(s: float) -> str:
    if s >= 1.0:
        return f"{s:8.3f} s "
    if s >= 1e-3:
        return f"{s * 1e3:8.2f} ms"
    return f"{s * 1e6:8.1f} us"


def print_table(title: str, rows: List[Row]) -> None:
    """One table: best and median of both sides and the ratio (reference / ours)."""
    width = max([len(r.name) for r in rows] + [4])
    print()
    print(title)
    head = f"{'case':<{width}}  {'ours best':>11}  {'ours median':>11}  {'ref best':>11}  {'ref median':>11}  {'ratio':>8}  note"
    print(head)
    print("-" * len(head))
    for r in rows:
        ref_b = fmt_seconds(r.ref.best) if r.ref else f"{'-':>11}"
        ref_m = fmt_seconds(r.ref.median) if r.ref else f"{'-':>11}"
        ratio = f"{r.ratio:7.2f}x" if r.ratio is not None else f"{'-':>8}"
        print(f"{r.name:<{width}}  {fmt_seconds(r.ours.best):>11}  {fmt_seconds(r.ours.median):>11}  "
              f"{ref_b:>11}  {ref_m:>11}  {ratio}  {r.note}")

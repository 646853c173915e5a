"""Comparing metric tables, where NaN stands for 'no data' and equals NaN."""
import math


def same(a, b):
    """Equality that treats NaN as equal to NaN."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


def tables_equal(a, b):
    """Same keys in the same order, and the same values."""
    return list(a) == list(b) and all(same(a[k], b[k]) for k in a)

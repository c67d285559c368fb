"""Graph builders shared by the algorithm2 tests: exact containers and a
recording subclass that passes every call through to the container."""

import types

import numpy as np

from kbtest import load

PAIRWEAVE = load("pairweave")


class Recorder(PAIRWEAVE.GraphWrapper):
    """Pass-through subclass; logs (name, method, args) into a shared list."""

    def __init__(self, *args, log=None, name="g", **kwargs):
        self.log = log if log is not None else []
        self.name = name

    def __new__(cls, *args, log=None, name="g", **kwargs):
        return super().__new__(cls, *args, **kwargs)

    def to_numpy(self, index):
        self.log.append((self.name, "to_numpy", index))
        return super().to_numpy(index)

    def contains(self, index, value):
        self.log.append((self.name, "contains", index, value))
        return super().contains(index, value)

    def append(self, index, value):
        self.log.append((self.name, "append", index, value))
        return super().append(index, value)


KINDS = ["exact", "subclass"]


def graph(rows, kind="exact", dtype=0, max_size=10, lookup=True, log=None, name=None, count=None):
    """A container holding `rows` (list of lists), exact or recording."""
    count = len(rows) if count is None else count
    if kind == "exact":
        g = PAIRWEAVE.GraphWrapper(count, dtype, max_size, lookup_opt=lookup)
    else:
        g = Recorder(count, dtype, max_size, lookup_opt=lookup, log=log,
                     name=name or ("c" if dtype == 0 else "w"))
    for i, row in enumerate(rows):
        for value in row:
            PAIRWEAVE.GraphWrapper.append(g, i, value)  # not logged
    return g


def lists(g):
    """Contents of every list, as plain Python values."""
    out = []
    while True:
        try:
            out.append(PAIRWEAVE.GraphWrapper.to_numpy(g, len(out)).tolist())
        except IndexError:
            return out


def data_input(n, labeled=(), labeled_count=None, indices_dtype=np.int64):
    """A stand-alone object with the members the algorithm2 functions read."""
    idx = np.asarray(labeled, dtype=indices_dtype)
    return types.SimpleNamespace(
        n=n, labeled_indices=idx, labeled_count=len(idx) if labeled_count is None else labeled_count)


def counting_numpy(names, calls):
    """A stand-in for the numpy module that records calls of `names` in `calls`."""

    class CountingNumpy:
        def __getattr__(self, name):
            attr = getattr(np, name)
            if name in names:
                def wrapper(*args, **kwargs):
                    calls.append(name)
                    return attr(*args, **kwargs)
                return wrapper
            return attr

    return CountingNumpy()

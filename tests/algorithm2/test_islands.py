"""Connected components with their labelled flag."""

import types

import numpy as np
import pytest

from kbtest import load, raises
from weave_graphs import KINDS, Recorder, counting_numpy, data_input, graph

ISLANDS = load("pairweave_islands")
find = ISLANDS.find_connected_components


CASES = {
    "no edges": ([[], [], []], [1], [([0], 0), ([1], 1), ([2], 0)], [0, 1, 0]),
    "two pairs": ([[1], [0], [3], [2]], [3], [([0, 1], 0), ([2, 3], 1)], [0, 0, 1, 1]),
    "row order": ([[2, 1], [0, 3], [0], [1]], [], [([0, 2, 1, 3], 0)], [0, 0, 0, 0]),
    # breadth first: 2 (a neighbour of 0) comes before 3 (two edges away)
    "breadth first": ([[1, 2], [0, 3], [0], [1]], [3], [([0, 1, 2, 3], 1)], [1, 1, 1, 1]),
    "triangle queued once": ([[1, 2], [2, 0], [0, 1]], [2], [([0, 1, 2], 1)], [1, 1, 1]),
    # an edge stored only in the row of node 1 is followed only from node 1
    "one direction": ([[], [0]], [], [([0], 0), ([1], 0)], [0, 0]),
    "labelled start": ([[1], [0], []], [0, 0], [([0, 1], 1), ([2], 0)], [1, 1, 0]),
    "empty": ([], [], [], []),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_components(case, kind):
    rows, labeled, components, flags = CASES[case]
    log = []
    g = graph(rows, kind, log=log)
    got, vcl = find(data_input(len(rows), labeled), g)
    assert got == components
    assert all(type(f) is int for _, f in got)
    assert vcl.dtype == np.uint8 and vcl.tolist() == flags
    if kind == "subclass":  # one to_numpy per node, in visit order
        order = [v for nodes, _ in components for v in nodes]
        assert log == [("c", "to_numpy", v) for v in order]


def test_labelled_indices_only_leading_entries_count():
    x = data_input(3, [2, 0], labeled_count=1)
    assert find(x, graph([[], [], []]))[0] == [([0], 0), ([1], 0), ([2], 1)]
    x = types.SimpleNamespace(n=2, labeled_indices=None, labeled_count=0)
    assert find(x, graph([[], []]))[0] == [([0], 0), ([1], 0)]


def test_reads_each_member_once_in_order():
    seen = []

    class Spy:
        def __getattr__(self, name):
            seen.append(name)
            return {"n": 2, "labeled_indices": np.array([1]), "labeled_count": 1}[name]

    assert find(Spy(), graph([[1], [0]]))[0] == [([0, 1], 1)]
    assert seen == ["n", "labeled_indices", "labeled_count"]


def test_entries_use_low_32_bits():
    class Wide(Recorder):
        def to_numpy(self, index):
            return np.array([[], [2**32 + 2], []][index], dtype=np.int64)

    assert find(data_input(3, [2]), Wide(3, 0, 1))[0] == [([0], 0), ([1, 2], 1)]


class NoneRows(Recorder):
    def to_numpy(self, index):
        return None


class ListRows(Recorder):
    def to_numpy(self, index):
        return [0]


ERRORS = [
    ("neighbour beyond n", lambda: (data_input(3), graph([[5], [], []])),
     IndexError, "neighbour index 5 of node 0 is out of range for 3 nodes"),
    ("negative neighbour", lambda: (data_input(2), graph([[], [-1]])),
     IndexError, "neighbour index -1 of node 1 is out of range for 2 nodes"),
    ("labelled index beyond n", lambda: (data_input(2, [7]), graph([[], []])),
     IndexError, "labeled index 7 is out of range for 2 nodes"),
    ("negative labelled index", lambda: (data_input(2, [-1]), graph([[], []])),
     IndexError, "labeled index -1 is out of range for 2 nodes"),
    ("short labeled_indices", lambda: (data_input(2, [1], labeled_count=2), graph([[], []])),
     IndexError, "labeled_indices has 1 entries but labeled_count is 2"),
    ("None labeled_indices", lambda: (types.SimpleNamespace(n=2, labeled_indices=None, labeled_count=1),
                                      graph([[], []])),
     TypeError, "labeled_indices is None but labeled_count is 1"),
    ("n beyond the graph", lambda: (data_input(3), graph([[], []])), IndexError, "Invalid array index"),
    ("to_numpy gives None", lambda: (data_input(1), NoneRows(1, 0, 1)),
     TypeError, "connections.to_numpy(0) returned None instead of an array"),
    ("to_numpy gives a list", lambda: (data_input(1), ListRows(1, 0, 1)),
     TypeError, "Cannot convert list to numpy.ndarray"),
    ("float32 lists", lambda: (data_input(1), graph([[1.0]], dtype=1)),
     ValueError, "Buffer dtype mismatch, expected 'ITYPE_t' but got 'float'"),
    ("int32 labeled_indices", lambda: (data_input(2, [1], indices_dtype=np.int32), graph([[], []])),
     ValueError, "Buffer dtype mismatch, expected 'int64_t' but got 'int'"),
    ("negative n", lambda: (data_input(-1), graph([])), ValueError, "negative dimensions are not allowed"),
    ("n too large", lambda: (data_input(2**31), graph([])), OverflowError, "value too large to convert to int"),
]


@pytest.mark.parametrize("make, exc, msg", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors(make, exc, msg):
    x, g = make()
    with raises(exc, msg):
        find(x, g)


def test_missing_member():
    with pytest.raises(AttributeError):
        find(types.SimpleNamespace(n=1, labeled_count=0), graph([[]]))


def test_rebound_np_is_called(monkeypatch):
    calls = []
    monkeypatch.setattr(ISLANDS, "np", counting_numpy(("zeros", "empty"), calls))
    got, vcl = find(data_input(4, [3]), graph([[1], [0], [3], [2]]))
    assert got == [([0, 1], 0), ([2, 3], 1)] and vcl.tolist() == [0, 0, 1, 1]
    # visited, is_labeled, the flag array, then one queue per search
    assert calls == ["zeros", "zeros", "zeros", "empty", "empty"]

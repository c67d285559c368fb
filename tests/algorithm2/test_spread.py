"""Weighted label propagation."""

import math

import numpy as np
import pytest

from kbtest import load, raises
from weave_graphs import KINDS, PAIRWEAVE, Recorder, counting_numpy, graph

SPREAD = load("pairweave_spread")
propagate = SPREAD.weighted_label_propagation


def weighted(edges, n, kind="exact", log=None):
    """Containers from (u, v, w) edges entered in both rows, in the given order."""
    rows, ws = [[] for _ in range(n)], [[] for _ in range(n)]
    for u, v, w in edges:
        rows[u].append(v), ws[u].append(w)
        rows[v].append(u), ws[v].append(w)
    return graph(rows, kind, log=log), graph(ws, kind, dtype=1, log=log)


CASES = {
    "chain in one pass": ([5, -1, -1], [(0, 1, 2.0), (1, 2, 2.0)], [5, 5, 5]),
    "tie goes to the first met": ([1, 2, -1], [(2, 0, 2.0), (2, 1, 2.0)], [1, 2, 1]),
    "tie reversed": ([1, 2, -1], [(2, 1, 2.0), (2, 0, 2.0)], [1, 2, 2]),
    "squared reciprocal": ([1, 1, 2, -1], [(3, 0, 1.0), (3, 1, 1.0), (3, 2, 0.5)], [1, 1, 2, 2]),
    "zero weight wins": ([1, 2, -1], [(2, 0, 0.0001), (2, 1, 0.0)], [1, 2, 2]),
    "NaN weight never wins": ([1, 2, -1], [(2, 0, math.nan), (2, 1, 100.0)], [1, 2, 2]),
    "negative labels spread": ([-2, -1], [(0, 1, 1.0)], [-2, -2]),
    "unreachable stays": ([3, -1, -1], [(0, 1, 1.0)], [3, 3, -1]),
    "later pass": ([-1, -1, 7], [(0, 1, 1.0), (1, 2, 1.0)], [7, 7, 7]),
    "nothing labelled": ([-1, -1], [(0, 1, 1.0)], [-1, -1]),
    "empty": ([], [], []),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_labels(case, kind):
    labels, edges, expected = CASES[case]
    conn, weights = weighted(edges, len(labels), kind)
    initial = np.array(labels, dtype=np.int32)
    out = propagate(conn, weights, initial)
    assert out.dtype == np.int32 and out.tolist() == expected
    assert initial.tolist() == expected and (not expected or np.shares_memory(out, initial))


def count_passes(labels, edges, **kwargs):
    """Number of passes, from the to_numpy calls (one pair per unlabelled node visit)."""
    log = []
    conn, weights = weighted(edges, len(labels), "subclass", log=log)
    propagate(conn, weights, np.array(labels, dtype=np.int32), **kwargs)
    return log


@pytest.mark.parametrize("labels, edges, kwargs, visits", [
    ([5, -1, -1], [(0, 1, 2.0), (1, 2, 2.0)], {}, [1, 2]),       # labelled in pass 1, pass 2 sees no one
    ([-1, -1], [(0, 1, 1.0)], {}, [0, 1, 0, 1]),                    # diff 1.0 then 0.0
    ([1, 1], [(0, 1, 1.0)], {}, []),                                # all labelled: one empty pass
    ([-1, -1], [(0, 1, 1.0)], {"max_iterations": 0}, []),
    ([-1], [], {"tolerance": 0.0, "max_iterations": 4}, [0, 0, 0, 0]),
    ([-1], [], {"tolerance": math.nan, "max_iterations": 3}, [0, 0, 0]),
    ([-1], [], {"tolerance": 2.0}, [0]),
    ([-1, -1, 4], [(0, 1, 1.0), (1, 2, 1.0)], {}, [0, 1, 0]),     # pass 1 labels 1, pass 2 labels 0
], ids=["chain", "none labelled", "all labelled", "no passes", "tolerance 0", "tolerance NaN",
        "large tolerance", "backwards chain"])
def test_passes(labels, edges, kwargs, visits):
    log = count_passes(labels, edges, **kwargs)
    assert log == [(name, "to_numpy", i) for i in visits for name in ("c", "w")]


def test_defaults_and_none():
    out = propagate(None, None, None)
    assert out.shape == () and out.dtype == object


def test_exact_and_subclass_agree_on_generated_data():
    rng = np.random.default_rng(5)
    n = 400
    edges = [(int(u), int(v), float(w)) for u, v, w in
             zip(rng.integers(0, n, 900), rng.integers(0, n, 900), rng.random(900).astype(np.float32))
             if u != v]
    labels = np.where(rng.random(n) < 0.05, rng.integers(0, 4, n), -1).astype(np.int32)
    results = []
    for kind in KINDS:
        rows = [[] for _ in range(n)]
        for u, v, w in edges:
            rows[u].append((v, w)), rows[v].append((u, w))
        conn = graph([[v for v, _ in r] for r in rows], kind, max_size=n)
        weights = graph([[w for _, w in r] for r in rows], kind, dtype=1, max_size=n)
        results.append(propagate(conn, weights, labels.copy()).tolist())
    assert results[0] == results[1]
    assert sum(v != -1 for v in results[0]) > n // 2


class NoneRows(Recorder):
    def to_numpy(self, index):
        return None


class ListRows(Recorder):
    def to_numpy(self, index):
        return [0]


class Float64Rows(Recorder):
    def to_numpy(self, index):
        return np.ones(1)


def test_errors_keep_written_labels():
    conn, weights = graph([[1], [0], [5]]), graph([[1.0], [1.0], [1.0]], dtype=1)
    labels = np.array([-1, 3, -1], np.int32)
    with raises(IndexError, "neighbour index 5 of node 2 is out of range for 3 nodes"):
        propagate(conn, weights, labels)
    assert labels.tolist() == [3, 3, -1]


ERRORS = [
    ("short weight row", lambda: (graph([[1, 1], [0]]), graph([[1.0], [1.0]], dtype=1)), [-1, 1],
     IndexError, "weights row of node 0 has 1 entries, fewer than the 2 of its connections row"),
    ("negative neighbour", lambda: (graph([[-1], []]), graph([[1.0], []], dtype=1)), [-1, 1],
     IndexError, "neighbour index -1 of node 0 is out of range for 2 nodes"),
    ("labels beyond the graph", lambda: (graph([[]]), graph([[]], dtype=1)), [1, -1],
     IndexError, "Invalid array index"),
    ("to_numpy gives None", lambda: (NoneRows(1, 0, 1), graph([[]], dtype=1)), [-1],
     TypeError, "connections.to_numpy(0) returned None instead of an array"),
    ("weights to_numpy gives None", lambda: (graph([[]]), NoneRows(1, 1, 1)), [-1],
     TypeError, "weights.to_numpy(0) returned None instead of an array"),
    ("to_numpy gives a list", lambda: (ListRows(1, 0, 1), graph([[]], dtype=1)), [-1],
     TypeError, "Cannot convert list to numpy.ndarray"),
    ("float64 weights", lambda: (graph([[]]), Float64Rows(1, 1, 1)), [-1],
     ValueError, "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
    ("weights as int64 lists", lambda: (graph([[]]), graph([[]])), [-1],
     ValueError, "Buffer dtype mismatch, expected 'float32_t' but got 'long'"),
]


@pytest.mark.parametrize("make, labels, exc, msg", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors(make, labels, exc, msg):
    conn, weights = make()
    with raises(exc, msg):
        propagate(conn, weights, np.array(labels, np.int32))


@pytest.mark.parametrize("labels, kwargs, exc, msg", [
    (np.zeros(2, np.int64), {}, ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
    (np.zeros(4, np.int32)[::2], {}, ValueError, "ndarray is not C-contiguous"),
    (np.zeros(2, np.int32), {"max_iterations": -1}, OverflowError, "can't convert negative value to size_t"),
    (np.zeros(2, np.int32), {"tolerance": "x"}, TypeError, "must be real number, not str"),
])
def test_argument_errors(labels, kwargs, exc, msg):
    with raises(exc, msg):
        propagate(None, None, labels, **kwargs)


def test_rebound_np_is_called(monkeypatch):
    calls = []
    monkeypatch.setattr(SPREAD, "np", counting_numpy(("zeros", "asarray"), calls))
    conn, weights = weighted([(0, 1, 2.0)], 2)
    assert propagate(conn, weights, np.array([4, -1], np.int32)).tolist() == [4, 4]
    assert calls == ["zeros", "asarray"]


def test_weights_override_that_grows_the_neighbour_list():
    # the neighbour row is read before weights.to_numpy runs, as a copy would be
    conn = graph([[1], [0]], max_size=100)

    class Growing(Recorder):
        def to_numpy(self, index):
            for _ in range(60):
                conn.append(index, 1)
            return super().to_numpy(index)

    weights = Growing(2, 1, 100)
    for i in range(2):
        PAIRWEAVE.GraphWrapper.append(weights, i, 1.0)
    assert propagate(conn, weights, np.array([-1, 8], np.int32)).tolist() == [8, 8]


def test_interrupt_stops_a_long_run():
    import signal

    def stop(signum, frame):
        raise KeyboardInterrupt

    conn, weights = weighted([(0, 1, 1.0)], 3)
    labels = np.array([2, -1, -1], np.int32)
    old = signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        with pytest.raises(KeyboardInterrupt):
            propagate(conn, weights, labels, max_iterations=2**62, tolerance=0.0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert labels.tolist() == [2, 2, -1]  # what was done stays

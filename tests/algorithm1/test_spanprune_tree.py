"""prim_mst: tree shape, entry orders, tie-breaks, the Python-level road when
the module's dependencies are rebound, and bad input."""

import re

import numpy as np
import pytest
from scipy.sparse.csgraph import minimum_spanning_tree
from scipy.spatial.distance import pdist, squareform

from kbtest import raises_keyboard_interrupt
import spanprune_model as model
from spanprune_model import lists


def pts(*xs):
    return np.array(xs, dtype=np.float64).reshape(len(xs), -1)


@pytest.mark.parametrize("X, conns, weights", [
    (pts(3.0), [[]], [[]]),
    (pts(0.0, 0.1), [[1], [0]], [[np.float32(0.1)], [np.float32(0.1)]]),
    (pts(0, 1, 2, 3), [[1], [0, 2], [1, 3], [2]], [[1], [1, 1], [1, 1], [1]]),
    # node 0 equally far from 1 and 2: 1 joins first, 2 hangs from 0
    (pts([0, 0], [1, 0], [0, 1]), [[1, 2], [0], [0]], None),
    # duplicates: zero-weight edges
    (pts(5, 5, 5), [[1, 2], [0], [0]], [[0, 0], [0], [0]]),
    # equal weights everywhere: the smaller target wins, then the smaller parent
    (pts(0, 1, 0, 1, 0), [[2, 4, 1], [0, 3], [0], [1], [0]], None),
])
def test_small_trees(spanprune, X, conns, weights):
    c, w = spanprune.prim_mst(X)
    assert lists(c) == conns
    if weights is not None:
        assert lists(w) == [[np.float32(x) for x in row] for row in weights]
    assert all(a.dtype == np.int64 for a in c.to_numpy_all())
    assert all(a.dtype == np.float32 for a in w.to_numpy_all())


def rebind(monkeypatch, spanprune, name):
    """Rebinds a module-level name to an equivalent wrapper (the Python road)."""
    calls = []
    orig = getattr(spanprune, name)
    if name == "np":
        class NumpyProxy:
            def __getattr__(self, attr):
                calls.append(attr)
                return getattr(np, attr)
        monkeypatch.setattr(spanprune, name, NumpyProxy())
    else:
        def wrapper(*a, **k):
            calls.append(1)
            return orig(*a, **k)
        monkeypatch.setattr(spanprune, name, wrapper)
    return calls


@pytest.mark.parametrize("rebound", [None, "squareform", "heappush", "heappop", "np", "pdist"])
@pytest.mark.parametrize("seed, n", [(0, 40), (1, 40), (2, 150), (3, 150)])
def test_matches_heap_model_with_ties(spanprune, monkeypatch, rebound, seed, n):
    # small integer coordinates give many equal distances
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 4, size=(n, 2)).astype(np.float64)
    metric = ["euclidean", "cityblock", "chebyshev", "sqeuclidean"][seed]
    calls = rebind(monkeypatch, spanprune, rebound) if rebound else []
    c, w = spanprune.prim_mst(X, metric=metric)
    mc, mw = model.prim_mst(spanprune.GraphWrapper, X, metric)
    assert lists(c) == lists(mc)
    assert lists(w) == lists(mw)
    if rebound:
        assert calls


def test_total_weight_equals_scipy_and_views_accepted(spanprune):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 5))
    ref = minimum_spanning_tree(squareform(pdist(X))).sum()
    for view in (X, np.asfortranarray(X), X[::1, :], np.repeat(X, 2, axis=1)[:, ::2]):
        view = view.copy() if not view.flags.writeable else view
        c, w = spanprune.prim_mst(view)
        assert sum(a.sum(dtype=np.float64) for a in w.to_numpy_all()) / 2 == pytest.approx(ref, rel=1e-6)
    ro = X.copy()
    ro.setflags(write=False)
    assert lists(spanprune.prim_mst(ro)[0]) == lists(spanprune.prim_mst(X)[0])


@pytest.mark.parametrize("n", [20, 130])
def test_odd_distances_keep_the_heap_order(spanprune, monkeypatch, n):
    # negative values, both zeros, infinities and huge spreads, from a replaced pdist
    rng = np.random.default_rng(n)
    pool = np.array([-3.0, -0.0, 0.0, 1e-300, 1.0, 1.0 + 2**-52, 7.5, 1e300, np.inf, -np.inf])
    d = np.where(rng.random(n * (n - 1) // 2) < 0.5, rng.choice(pool, n * (n - 1) // 2),
                 rng.normal(size=n * (n - 1) // 2))
    monkeypatch.setattr(spanprune, "pdist", lambda X, metric: d)
    X = np.zeros((n, 1))
    c, w = spanprune.prim_mst(X)
    mc, mw = model.prim_mst(spanprune.GraphWrapper, X, distances=d)
    assert lists(c) == lists(mc)
    assert [np.asarray(a).tobytes() for a in w.to_numpy_all()] == [np.asarray(a).tobytes() for a in mw.to_numpy_all()]


def test_metric_is_passed_to_pdist(spanprune, monkeypatch):
    seen = []

    def fake_pdist(X, metric):
        seen.append(metric)
        return pdist(X, "cityblock")

    monkeypatch.setattr(spanprune, "pdist", fake_pdist)
    X = pts([0, 0], [3, 4])
    _, w = spanprune.prim_mst(X, None)
    assert seen == [None]
    assert lists(w) == [[7.0], [7.0]]


def test_empty_input_gives_empty_containers(spanprune):
    c, w = spanprune.prim_mst(np.empty((0, 3)))
    assert c.to_numpy_all() == [] and w.to_numpy_all() == []


@pytest.mark.parametrize("X, metric, exc, msg", [
    (None, "euclidean", TypeError, "X must be a two-dimensional float64 array, not None"),
    ([[0.0, 1.0]], "euclidean", TypeError,
     "Argument 'X' has incorrect type (expected numpy.ndarray, got list)"),
    (np.zeros((3, 2), np.float32), "euclidean", ValueError, "Buffer dtype mismatch, expected 'float64_t'"),
    (np.zeros(3), "euclidean", ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (np.zeros((3, 2)), b"euclidean", TypeError,
     "Argument 'metric' has incorrect type (expected str, got bytes)"),
    (pts(0, np.nan, 2), "euclidean", ValueError, "X holds a non-finite coordinate (row 1, column 0)"),
    (pts(0, np.inf), "euclidean", ValueError, "X holds a non-finite coordinate (row 1, column 0)"),
    (pts([0, 0], [1, 1], [2, 3]), "correlation", ValueError, "the metric gave a NaN distance"),
    (pts(0, 1), "no-such-metric", ValueError, "Unknown Distance Metric"),
])
def test_errors(spanprune, X, metric, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)):
        spanprune.prim_mst(X, metric)


def test_nan_distance_on_the_python_road(spanprune, monkeypatch):
    rebind(monkeypatch, spanprune, "heappush")
    with pytest.raises(ValueError, match="NaN distance"):
        spanprune.prim_mst(pts([0, 0], [1, 1], [2, 3]), "correlation")


@pytest.mark.parametrize("bad, exc, msg", [
    ([0.0, 1.0, 2.0], TypeError, "Cannot convert list to numpy.ndarray"),
    (np.zeros(3, np.float32), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t'"),
])
def test_pdist_result_is_typed(spanprune, monkeypatch, bad, exc, msg):
    monkeypatch.setattr(spanprune, "pdist", lambda X, metric: bad)
    with pytest.raises(exc, match=re.escape(msg)):
        spanprune.prim_mst(pts(0, 1, 2))


def test_wrong_length_from_pdist_reaches_squareform(spanprune, monkeypatch):
    monkeypatch.setattr(spanprune, "pdist", lambda X, metric: np.zeros(5))
    with pytest.raises(ValueError, match="Incompatible vector size"):
        spanprune.prim_mst(pts(0, 1, 2))


def test_keyboard_interrupt_stops_the_tree(spanprune, monkeypatch):
    X = np.random.default_rng(0).normal(size=(6000, 2))
    d = pdist(X)
    monkeypatch.setattr(spanprune, "pdist", lambda X, metric: d)
    raises_keyboard_interrupt(lambda: spanprune.prim_mst(X), after=0.05, repeats=50)


def test_heap_order_kept_by_native_tree_on_large_ties(spanprune):
    # a grid: every nearest distance ties; the join order decides the entry orders
    g = np.array([(i, j) for i in range(25) for j in range(25)], dtype=np.float64)
    c, w = spanprune.prim_mst(g)
    mc, mw = model.prim_mst(spanprune.GraphWrapper, g)
    assert lists(c) == lists(mc) and lists(w) == lists(mw)


@pytest.mark.parametrize("kind", ["normal", "grid", "tiny", "huge", "strided", "one column", "duplicates"])
def test_euclidean_tree_without_the_distance_vector_matches_pdist(spanprune, monkeypatch, kind):
    # The Euclidean tree computes each distance where it needs it; a rebound
    # pdist gives the tree over pdist's own vector: the containers must agree
    # to the bit.
    rng = np.random.default_rng(len(kind))
    X = {
        "normal": lambda: rng.normal(size=(400, 7)),
        "grid": lambda: rng.integers(0, 4, size=(300, 3)).astype(np.float64),
        "tiny": lambda: rng.normal(size=(200, 20)) * 1e-150,
        "huge": lambda: rng.normal(size=(200, 2)) * 1e150,
        "strided": lambda: np.asfortranarray(rng.normal(size=(250, 12)))[::2, ::-3],
        "one column": lambda: rng.normal(size=(300, 1)),
        "duplicates": lambda: np.repeat(rng.normal(size=(60, 4)), 3, axis=0),
    }[kind]()
    c, w = spanprune.prim_mst(X)
    calls = rebind(monkeypatch, spanprune, "pdist")
    pc, pw = spanprune.prim_mst(X)
    assert calls
    assert lists(c) == lists(pc)
    assert [a.tobytes() for a in w.to_numpy_all()] == [a.tobytes() for a in pw.to_numpy_all()]


def _condensed(kind, n, seed):
    rng = np.random.default_rng(seed)
    pairs = n * (n - 1) // 2
    if kind == "signed zeros":  # ties between +0.0 and -0.0: the weight keeps the winning edge's sign
        return rng.choice(np.array([0.0, -0.0, 1.0, 2.0]), size=pairs)
    if kind == "few values":
        return rng.integers(0, 3, size=pairs).astype(np.float64)
    if kind == "with infinities":
        return rng.choice(np.array([np.inf, 1.0, 2.0, np.inf, -np.inf]), size=pairs)
    if kind == "lattice":
        X = rng.integers(0, 3, size=(n, 2)).astype(np.float64)
        return pdist(np.repeat(X, 2, axis=0)[:n], "cityblock")  # duplicates too
    return pdist(rng.normal(size=(n, 3)))


@pytest.mark.parametrize("kind", ["signed zeros", "few values", "with infinities", "lattice", "normal"])
@pytest.mark.parametrize("n, seed", [(2, 0), (17, 1), (64, 2), (200, 3)])
def test_filtered_and_plain_loops_give_the_same_tree_bit_for_bit(spanprune, kind, n, seed):
    # prim_mst picks one loop or the other from the memory free at the time:
    # the tree must not tell which one ran.
    d = _condensed(kind, n, seed)
    plain = spanprune._prim_condensed(d, False)
    filtered = spanprune._prim_condensed(d, True)
    assert len(plain[0]) == n - 1
    for a, b in zip(plain, filtered):
        assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("filtered", [False, True])
def test_condensed_loops_refuse_a_nan(spanprune, filtered):
    d = np.ones(64 * 63 // 2)
    d[-1] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        spanprune._prim_condensed(d, filtered)

"""_euclidean_mst: prim_mst's containers without the distance matrix."""

import re

import numpy as np
import pytest

from kbtest import raises_keyboard_interrupt
from kestrovan_beta._parallel import thread_limit


def lists(g):
    return [a.tolist() for a in g.to_numpy_all()]


def total_weight(w):
    return sum(float(a.sum(dtype=np.float64)) for a in w.to_numpy_all()) / 2


def spans(c, n):
    """n - 1 edges that reach every node from node 0."""
    adj = lists(c)
    if sum(map(len, adj)) != 2 * (n - 1):
        return False
    seen, stack = {0}, [0]
    while stack:
        for v in adj[stack.pop()]:
            if v not in seen:
                seen.add(v)
                stack.append(v)
    return len(seen) == n


# (points, dimensions, power of two applied to the points)
RANDOM_SETS = [
    (1, 3, 0), (2, 1, 0), (3, 2, 0), (40, 1, 0), (300, 2, 0), (500, 3, 0), (700, 5, 0),
    (400, 8, 0), (300, 13, 0), (250, 20, 0), (1500, 2, 0), (1200, 8, 0),
    # distances far below and far above float32's normal range, as the estimator never leaves them
    (300, 3, -140), (300, 6, 120), (200, 20, -600),
]


@pytest.mark.parametrize("n, d, exponent", RANDOM_SETS)
def test_same_containers_as_prim_mst(spanprune, n, d, exponent):
    rng = np.random.default_rng(n * 100 + d)
    X = np.ldexp(rng.normal(size=(n, d)) * rng.uniform(0.5, 4.0, size=d), exponent)
    c, w = spanprune.prim_mst(X)
    tc, tw = spanprune._euclidean_mst(X)
    assert type(tc) is spanprune.GraphWrapper and type(tw) is spanprune.GraphWrapper
    assert lists(tc) == lists(c)
    assert lists(tw) == lists(w)


@pytest.mark.parametrize("copy", [lambda row: row.copy(), lambda row: np.where(row == 0.0, -0.0, row)],
                         ids=["equal", "signed-zero"])
def test_a_copy_joins_its_first_row_at_zero(spanprune, copy):
    # -0.0 equals 0.0: a row that differs from another only so is a copy of it.
    X = np.unique(np.random.default_rng(8).integers(-3, 4, size=(300, 2)).astype(np.float64), axis=0)
    at = int(np.flatnonzero((X == 0.0).any(axis=1))[0])
    X = np.insert(X, at + 1, copy(X[at]), axis=0)
    tc, tw = spanprune._euclidean_mst(X)
    assert spans(tc, X.shape[0])
    assert 0.0 in lists(tw)[at + 1] and at in lists(tc)[at + 1]
    c, w = spanprune.prim_mst(X)
    assert total_weight(tw) == pytest.approx(total_weight(w), rel=1e-12)


def test_strided_points_and_thread_count_change_nothing(spanprune):
    rng = np.random.default_rng(5)
    wide = rng.normal(size=(3000, 8))
    X = wide[::2, ::2]  # neither row nor column contiguous
    tc, tw = spanprune._euclidean_mst(X)
    with thread_limit(1):
        oc, ow = spanprune._euclidean_mst(np.ascontiguousarray(X))
    c, w = spanprune.prim_mst(np.ascontiguousarray(X))
    assert lists(tc) == lists(oc) == lists(c)
    assert lists(tw) == lists(ow) == lists(w)


@pytest.mark.parametrize("X", [
    np.array([(i, j) for i in range(15) for j in range(12)], dtype=np.float64),  # every nearest distance ties
    np.repeat(np.random.default_rng(2).normal(size=(60, 3)), 4, axis=0),  # each point four times
    np.zeros((50, 2)),
    np.zeros((7, 0)),
], ids=["lattice", "repeated", "all-equal", "no-columns"])
def test_ties_give_a_spanning_tree_of_equal_weight(spanprune, X):
    tc, tw = spanprune._euclidean_mst(X)
    c, w = spanprune.prim_mst(X)
    assert spans(tc, X.shape[0])
    assert total_weight(tw) == pytest.approx(total_weight(w), rel=1e-12)
    assert [len(a) for a in lists(tc)] == [len(a) for a in lists(tw)]


def _least_tree(X):
    """The spanning tree least under (weight, smaller row, larger row), by Kruskal over every pair."""
    from scipy.spatial.distance import pdist
    n = X.shape[0]
    a, b = np.triu_indices(n, 1)
    w = pdist(X)
    order = np.lexsort((b, a, w))
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    edges = set()
    for e in order:
        ra, rb = find(int(a[e])), find(int(b[e]))
        if ra != rb:
            parent[max(ra, rb)] = min(ra, rb)
            edges.add((int(a[e]), int(b[e]), float(np.float32(w[e]))))
            if len(edges) == n - 1:
                break
    return edges


def _tree_edges(c, w):
    return {(min(i, int(j)), max(i, int(j)), float(x))
            for i, (row, weights) in enumerate(zip(lists(c), lists(w))) for j, x in zip(row, weights)}


def _tie_sets():
    rng = np.random.default_rng(4)
    grid = np.array([(i, j) for i in range(40) for j in range(30)], dtype=np.float64)
    cube = np.array([(i, j, k) for i in range(12) for j in range(10) for k in range(10)], dtype=np.float64)
    return {
        # integer coordinates: every distance exact, so pdist's order is the order to meet
        "lattice": grid[rng.permutation(len(grid))],
        "cube, every point twice": np.repeat(cube, 2, axis=0)[rng.permutation(2 * len(cube))],
        "integer blobs in 8-D": np.round(rng.normal(size=(1200, 8)) * 2 + rng.integers(0, 3, size=(1200, 1)) * 9),
        "integer noise in 8-D": rng.integers(-4, 5, size=(1500, 8)).astype(np.float64),
    }


@pytest.mark.parametrize("name", list(_tie_sets()))
def test_ties_give_the_tree_least_in_weight_then_rows(spanprune, name):
    # Many equal distances, and rounds late enough that few components remain.
    X = _tie_sets()[name]
    assert _tree_edges(*spanprune._euclidean_mst(X)) == _least_tree(X)


def test_no_points_gives_empty_containers(spanprune):
    c, w = spanprune._euclidean_mst(np.zeros((0, 3)))
    assert lists(c) == [] and lists(w) == []


@pytest.mark.parametrize("X, exc, msg", [
    (np.array([[0.0, 1.0], [2.0, np.inf]]), ValueError, "points holds a non-finite coordinate (row 1, column 1)"),
    (np.zeros((3, 2), np.float32), ValueError, "Buffer dtype mismatch"),
    (np.zeros(3), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ([[0.0, 1.0]], TypeError, "Argument 'points' has incorrect type"),
    (None, TypeError, "points must be a two-dimensional float64 array, not None"),
])
def test_refused_points(spanprune, X, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)):
        spanprune._euclidean_mst(X)


def test_keyboard_interrupt_stops_a_large_tree(spanprune):
    X = np.random.default_rng(0).normal(size=(250_000, 6))
    raises_keyboard_interrupt(lambda: spanprune._euclidean_mst(X), after=0.3, repeats=20)


def test_not_among_the_public_names(spanprune):
    assert "_euclidean_mst" not in getattr(spanprune, "__all__", ())
    assert spanprune._euclidean_mst.__doc__.startswith("_euclidean_mst(ndarray points)")


def _nearest_sets():
    rng = np.random.default_rng(11)
    grid = np.array([(i, j) for i in range(6) for j in range(5)], dtype=np.float64)
    return {
        "normal": (rng.normal(size=(300, 3)), rng.normal(size=(2000, 3))),
        "lattice, ties and copies": (np.repeat(grid, 3, axis=0), rng.integers(-1, 7, size=(400, 2)) / 2.0),
        "one column": (rng.normal(size=(50, 1)), rng.normal(size=(80, 1))),
        "eight dimensions": (rng.normal(size=(700, 8)) * 3, rng.normal(size=(300, 8))),
        "one point": (np.array([[1.0, 2.0]]), rng.normal(size=(5, 2))),
        "no columns": (np.zeros((4, 0)), np.zeros((3, 0))),
    }


@pytest.mark.parametrize("name", list(_nearest_sets()))
def test_nearest_distance_is_the_smallest_of_cdists_row(spanprune, name):
    from scipy.spatial.distance import cdist
    points, queries = _nearest_sets()[name]
    got = spanprune._nearest_distance(queries, points)
    assert got.dtype == np.float64
    assert got.tobytes() == cdist(queries, points).min(axis=1).tobytes()
    with thread_limit(1):
        assert spanprune._nearest_distance(queries, points).tobytes() == got.tobytes()


def test_nearest_distance_without_points_or_queries(spanprune):
    assert (spanprune._nearest_distance(np.ones((3, 2)), np.zeros((0, 2))) == np.inf).all()
    assert spanprune._nearest_distance(np.zeros((0, 2)), np.ones((3, 2))).shape == (0,)
    with pytest.raises(ValueError, match="as many columns"):
        spanprune._nearest_distance(np.ones((3, 2)), np.ones((3, 3)))
    with pytest.raises(ValueError, match="non-finite"):
        spanprune._nearest_distance(np.array([[np.nan, 0.0]]), np.ones((3, 2)))

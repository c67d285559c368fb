"""Labelled path search, chained exploration and the label-separating
subgraph: visiting orders, agreement with the recursive model on random
forests (exact containers, subclasses, rebound module names), deep chains,
cycles and bad input."""

import re

import numpy as np
import pytest

import spanprune_model as model
from spanprune_model import lists


def graph(spanprune, n, edges, cls=None):
    """Containers for an undirected weighted edge list, entries in list order."""
    cls = cls or spanprune.GraphWrapper
    c, w = cls(n, 0, n), cls(n, 1, n)
    for e in edges:
        a, b, x = e if len(e) == 3 else (*e, 1.0)
        c.append(a, b), c.append(b, a), w.append(a, x), w.append(b, x)
    return c, w


def lab(*xs):
    return np.array(xs, dtype=np.int8)


def random_forest(rng, n, p_label=0.25, classes=3, cut=0.1):
    edges = []
    for v in range(1, n):
        if rng.random() > cut:
            edges.append((int(rng.integers(0, v)), v, float(rng.integers(1, 6))))
    order = rng.permutation(len(edges))
    labels = np.where(rng.random(n) < p_label, rng.integers(0, classes, n), -1).astype(np.int8)
    return [edges[i] for i in order], labels


@pytest.mark.parametrize("edges, labels, start, kw, expected", [
    ([(0, 1), (1, 2)], lab(0, -1, 1), 0, {}, [[0, 1, 2]]),
    ([(1, 0), (1, 2), (1, 3)], lab(0, -1, 1, 2), 0, {}, [[0, 1, 2], [0, 1, 3]]),
    ([(0, 1), (1, 2)], lab(0, 0, 1), 0, {}, []),
    ([(0, 1), (1, 2)], lab(0, 0, 1), 1, {}, [[1, 2]]),
    ([(0, 1), (1, 2)], lab(0, -1, 1), 1, {"bomb_node": 1}, []),
    ([(0, 1), (1, 2)], lab(0, -1, 1), 0, {"bomb_node": 2}, []),
    ([(0, 1)], lab(0, -1, -1), 2, {}, []),
    # an unlabelled origin reaches only adjacent labelled nodes
    ([(0, 1), (1, 2), (2, 3)], lab(-1, -1, 1, 0), 1, {}, [[1, 2]]),
    # a caller's path: the origin is its first node
    ([(0, 1)], lab(-1, -1, -1, -1, -1, -1, -1, 1), 7, {"path": [5]}, [[5, 7]]),
    # ... and its nodes are never stepped onto again
    ([(7, 1)], lab(-1, 1, -1, -1, -1, -1, -1, -1), 7, {}, [[7, 1]]),
    ([(7, 1)], lab(-1, 1, -1, -1, -1, -1, -1, -1), 7, {"path": [1]}, []),
])
def test_path_search_cases(spanprune, edges, labels, start, kw, expected):
    c, _ = graph(spanprune, len(labels), edges)
    assert spanprune.find_all_paths_with_labels(c, labels, start, **kw) == expected


def test_explore_is_preorder_and_path_is_not_changed(spanprune):
    # 0(a) - 1 - 2(b) - 3 - 4(a); 2 - 5(c)
    c, _ = graph(spanprune, 6, [(0, 1), (1, 2), (2, 3), (3, 4), (2, 5)])
    labels = lab(0, -1, 1, -1, 0, 2)
    assert spanprune.explore_graph_recursive(c, labels, 0) == [[0, 1, 2], [2, 3, 4], [2, 5]]
    prefix = [9]
    spanprune.find_all_paths_with_labels(c, labels, 0, path=prefix)
    assert prefix == [9]


def subclasses(spanprune):
    class Plain(spanprune.GraphWrapper):
        pass

    class Logged(spanprune.GraphWrapper):
        log = []

        def to_numpy(self, index):
            Logged.log.append(index)
            return super().to_numpy(index)

    return Plain, Logged


@pytest.mark.parametrize("seed", range(12))
def test_random_forests_match_the_model(spanprune, seed):
    rng = np.random.default_rng(seed)
    edges, labels = random_forest(rng, int(rng.integers(2, 60)))
    n = len(labels)
    Plain, Logged = subclasses(spanprune)
    c, w = graph(spanprune, n, edges)
    sc, sw = spanprune.find_subgraph_with_labels(c, w, labels)
    msc, msw = model.find_subgraph(spanprune.GraphWrapper, c, w, labels)
    assert (lists(sc), lists(sw)) == (lists(msc), lists(msw))
    for s in range(n):
        assert spanprune.find_all_paths_with_labels(c, labels, s) == model.find_all_paths(c, labels, s)
        assert spanprune.explore_graph_recursive(c, labels, s) == model.explore(c, labels, s)
    # subclasses: same results, to_numpy called in the same order
    for cls in (Plain, Logged):
        c2, w2 = graph(spanprune, n, edges, cls)
        Logged.log.clear()
        got = spanprune.find_subgraph_with_labels(c2, w2, labels)
        ours = list(Logged.log)
        Logged.log.clear()
        want = model.find_subgraph(spanprune.GraphWrapper, c2, w2, labels)
        assert (lists(got[0]), lists(got[1])) == (lists(want[0]), lists(want[1]))
        assert ours == Logged.log


@pytest.mark.parametrize("name", ["find_all_paths_with_labels", "explore_graph_recursive"])
def test_rebound_names_are_called_and_agree(spanprune, monkeypatch, name):
    rng = np.random.default_rng(3)
    edges, labels = random_forest(rng, 50)
    c, w = graph(spanprune, 50, edges)
    want = [lists(x) for x in spanprune.find_subgraph_with_labels(c, w, labels)]
    want_paths = [spanprune.explore_graph_recursive(c, labels, s) for s in range(50)]
    calls = []
    orig = getattr(spanprune, name)

    def wrapper(*a, **k):
        calls.append(a[2] if len(a) > 2 else k["start"])
        return orig(*a, **k)

    monkeypatch.setattr(spanprune, name, wrapper)
    assert [lists(x) for x in spanprune.find_subgraph_with_labels(c, w, labels)] == want
    assert [spanprune.explore_graph_recursive(c, labels, s) for s in range(50)] == want_paths
    assert calls


def test_subgraph_cases(spanprune):
    c, w = graph(spanprune, 4, [(0, 1, 1), (1, 2, 5), (2, 3, 2)])
    sc, sw = spanprune.find_subgraph_with_labels(c, w, lab(0, -1, -1, 1))
    assert lists(sc) == [[1], [0, 2], [1, 3], [2]]
    assert lists(sw) == [[1], [1, 5], [5, 2], [2]]
    sc, sw = spanprune.find_subgraph_with_labels(c, w, lab(0, 0, -1, 1))
    assert lists(sc) == [[], [2], [1, 3], [2]]
    # star: each edge once per direction
    c, w = graph(spanprune, 4, [(3, 0, 1), (3, 1, 2), (3, 2, 3)])
    sc, sw = spanprune.find_subgraph_with_labels(c, w, lab(0, 1, 2, -1))
    assert lists(sc) == [[3], [3], [3], [0, 1, 2]]
    assert lists(sw) == [[1], [2], [3], [1, 2, 3]]
    for labels in (lab(-1, -1, -1, -1), lab(1, 1, -1, 1)):
        sc, sw = spanprune.find_subgraph_with_labels(c, w, labels)
        assert lists(sc) == [[]] * 4 and lists(sw) == [[]] * 4


def test_deep_chains_finish(spanprune):
    n = 20000
    c, w = graph(spanprune, n, [(i, i + 1) for i in range(n - 1)])
    labels = np.full(n, -1, np.int8)
    labels[0], labels[-1] = 0, 1
    (p,) = spanprune.find_all_paths_with_labels(c, labels, 0)
    assert p == list(range(n))
    assert spanprune.explore_graph_recursive(c, labels, n - 1) == [p[::-1]]
    sc, _ = spanprune.find_subgraph_with_labels(c, w, labels)
    assert sum(len(a) for a in sc.to_numpy_all()) == 2 * (n - 1)
    # many chained hops: labels alternate along the chain
    labels = (np.arange(n) % 2).astype(np.int8)
    assert len(spanprune.explore_graph_recursive(c, labels, 0)) == n - 1


@pytest.mark.parametrize("edges, labels", [
    ([(0, 1), (1, 2), (2, 0)], lab(0, 1, 2)),
    ([(0, 1), (1, 2), (2, 3), (3, 0)], lab(0, -1, 1, -1)),
])
def test_cycle_through_labels_is_reported(spanprune, edges, labels):
    c, w = graph(spanprune, len(labels), edges)
    for call in (lambda: spanprune.explore_graph_recursive(c, labels, 0),
                 lambda: spanprune.find_subgraph_with_labels(c, w, labels),
                 lambda: spanprune.clusterize(c, w, labels)):
        with pytest.raises(ValueError, match="cycle through differently labelled nodes"):
            call()


def test_cycle_without_two_labels_ends(spanprune):
    c, w = graph(spanprune, 4, [(0, 1), (1, 2), (2, 3), (3, 0)])
    assert spanprune.explore_graph_recursive(c, lab(0, -1, 0, -1), 0) == []


def test_cycle_found_through_a_rebound_search(spanprune, monkeypatch):
    orig = spanprune.find_all_paths_with_labels
    monkeypatch.setattr(spanprune, "find_all_paths_with_labels", lambda *a, **k: orig(*a, **k))
    c, _ = graph(spanprune, 3, [(0, 1), (1, 2), (2, 0)])
    with pytest.raises(ValueError, match="cycle"):
        spanprune.explore_graph_recursive(c, lab(0, 1, 2), 0)


@pytest.mark.parametrize("call, exc, msg", [
    (lambda s, c, w: s.find_all_paths_with_labels(c, lab(0, -1), 5), IndexError,
     "node 5 is out of range for labels of length 2"),
    (lambda s, c, w: s.find_all_paths_with_labels(c, lab(0, -1), -2), IndexError,
     "node -2 is out of range"),
    (lambda s, c, w: s.find_all_paths_with_labels(c, lab(-1, -1, -1, -1), 3), IndexError,
     "Invalid array index"),
    (lambda s, c, w: s.explore_graph_recursive(c, lab(0, -1), 0), IndexError,
     "node 2 is out of range for labels of length 2"),
    (lambda s, c, w: s.find_all_paths_with_labels(None, lab(0), 0), TypeError,
     "connections_sparse must be a spanprune GraphWrapper, not None"),
    (lambda s, c, w: s.explore_graph_recursive(c, None, 0), TypeError,
     "labels must be a one-dimensional int8 array, not None"),
    (lambda s, c, w: s.find_all_paths_with_labels(c, lab(0, -1, 1), 0, path=np.array([1])), TypeError,
     "Expected list, got numpy.ndarray"),
    (lambda s, c, w: s.find_all_paths_with_labels(c, lab(0, -1, 1), 0, path=(1,)), TypeError,
     'can only concatenate tuple (not "list") to tuple'),
    (lambda s, c, w: s.find_all_paths_with_labels(c, np.zeros(3, np.int64), 0), ValueError,
     "Buffer dtype mismatch, expected 'int8_t' but got 'long'"),
    (lambda s, c, w: s.find_subgraph_with_labels(c, w, lab(0, 1)), ValueError,
     "labels has 2 entries but connections_sparse has 3 lists and weights_sparse 3"),
    (lambda s, c, w: s.find_subgraph_with_labels(c, None, lab(0, 1, 1)), TypeError,
     "weights_sparse must be a spanprune GraphWrapper, not None"),
])
def test_errors(spanprune, call, exc, msg):
    c, w = graph(spanprune, 3, [(0, 1), (1, 2)])
    with pytest.raises(exc, match=re.escape(msg)):
        call(spanprune, c, w)


def test_float_container_as_connections(spanprune):
    _, w = graph(spanprune, 2, [(0, 1)])
    with pytest.raises(ValueError, match=re.escape("Buffer dtype mismatch, expected 'ITYPE_t' but got 'float'")):
        spanprune.find_all_paths_with_labels(w, lab(0, 1), 0)


def test_traceback_names_recursive_explore(spanprune, monkeypatch):
    def failing(*a, **k):
        raise RuntimeError("boom")

    monkeypatch.setattr(spanprune, "find_all_paths_with_labels", failing)
    c, _ = graph(spanprune, 2, [(0, 1)])
    with pytest.raises(RuntimeError) as info:
        spanprune.explore_graph_recursive(c, lab(0, 1), 0)
    names = [e.name for e in info.traceback]
    assert "explore_graph_recursive.<locals>.recursive_explore" in " ".join(names)

"""clusterize and make_labels: cut order, tied heaviest weights, linking,
floods, subclasses and rebound names against the model, deep input, errors,
and whole runs on generated data."""

import re

import numpy as np
import pytest

import spanprune_model as model
from spanprune_model import lists
from test_spanprune_paths import graph, lab


def line(spanprune, xs):
    return spanprune.prim_mst(np.array(xs, dtype=np.float64).reshape(-1, 1))


def test_six_points_one_cut(spanprune):
    c, w = line(spanprune, [0, 1, 2, 10, 11, 12])
    labels = lab(0, -1, -1, -1, -1, 1)
    rc, rw, new = spanprune.clusterize(c, w, labels)
    assert rc is c and rw is w
    assert lists(c) == [[1], [0, 2], [1], [4], [3, 5], [4]]
    assert lists(w) == [[1], [1, 1], [1], [1], [1, 1], [1]]
    assert new.tolist() == [0, 0, 0, 1, 1, 1] and new.dtype == np.int8
    assert labels.tolist() == [0, -1, -1, -1, -1, 1]


def test_no_labels_and_one_label(spanprune):
    c, w = line(spanprune, [0, 1, 3])
    before = (lists(c), lists(w))
    _, _, new = spanprune.clusterize(c, w, lab(-1, -1, -1))
    assert new.tolist() == [-1, -1, -1] and (lists(c), lists(w)) == before
    _, _, new = spanprune.clusterize(c, w, _readonly(lab(4, 4, 4)))
    assert new.tolist() == [4, 4, 4] and new.flags.writeable
    assert lists(c) == [[1, 1], [0, 2, 0, 2], [1, 1]]
    assert lists(w) == [[1, 1], [1, 2, 1, 1], [2, 1]]


@pytest.mark.parametrize("edges, labels, cut_lists, new", [
    # the named nodes are neighbours through a lighter edge: that edge is cut
    ([(0, 1, 1), (2, 0, 5), (3, 1, 5)], lab(-1, -1, 0, 1), [[2], [3], [0], [1]], [0, 1, 0, 1]),
    # the named nodes 0 and 1 are not neighbours: the first collected entry's edge (0-2) is cut
    ([(0, 2, 9), (2, 3, 1), (3, 1, 9)], lab(0, 1, -1, -1), [[], [3], [3], [2, 1]], [0, 1, 1, 1]),
    # a node with both heaviest edges is named twice: its first heaviest edge (0-1) is cut
    ([(0, 1, 7), (0, 2, 7)], lab(-1, 0, 1), [[2], [], [0]], [1, 0, 1]),
])
def test_tied_heaviest_weights(spanprune, edges, labels, cut_lists, new):
    n = len(labels)
    c, w = graph(spanprune, n, edges)
    _, _, got = spanprune.clusterize(c, w, labels)
    assert lists(c) == cut_lists and got.tolist() == new
    mc, mw = graph(spanprune, n, edges)
    assert model.clusterize(spanprune.GraphWrapper, mc, mw, labels)[2].tolist() == new


def test_cut_without_the_mend_fails_where_it_applies(spanprune):
    c, w = graph(spanprune, 4, [(0, 2, 9), (2, 3, 1), (3, 1, 9)])
    with pytest.raises(ValueError, match="1 is not in list"):
        model.clusterize(spanprune.GraphWrapper, c, w, lab(0, 1, -1, -1), mend=False)


def test_same_label_in_two_parts_is_linked(spanprune):
    c, w = line(spanprune, [0, 1, 2, 3, 4, 5, 6, 7.5])
    labels = lab(2, -1, 5, -1, 2, -1, -1, 2)
    _, _, new = spanprune.clusterize(c, w, labels)
    assert lists(c)[0][-1] == 4 and lists(c)[4][-2:] == [0, 7] and lists(c)[7][-1] == 4
    assert lists(w)[4][-2:] == [1.0, 1.0]
    assert new[[0, 4, 7]].tolist() == [2, 2, 2] and new[2] == 5


def integer_points(seed, n=60):
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 5, size=(n, 2)).astype(np.float64)
    labels = np.where(rng.random(n) < 0.2, rng.integers(0, 3, n), -1).astype(np.int8)
    return X, labels


def subclass(spanprune, log):
    class Logged(spanprune.GraphWrapper):
        def to_numpy(self, index):
            log.append(("to_numpy", int(index)))
            return super().to_numpy(index)

        def append(self, index, value):
            log.append(("append", int(index), float(value)))
            return super().append(index, value)

        def pop(self, list_index, element_index):
            log.append(("pop", list_index, element_index))
            return super().pop(list_index, element_index)

    return Logged


def as_subclass(cls, c, w):
    n = len(c.to_numpy_all())
    c2, w2 = cls(n, 0, n), cls(n, 1, n)
    for i, (a, b) in enumerate(zip(c.to_numpy_all(), w.to_numpy_all())):
        for x, y in zip(a, b):
            spanprune_append(c2, i, int(x))
            spanprune_append(w2, i, float(y))
    return c2, w2


def spanprune_append(g, i, x):
    type(g).__mro__[-2].append(g, i, x)  # the built-in append, unlogged


@pytest.mark.parametrize("seed", range(10))
def test_random_trees_match_the_model(spanprune, seed):
    X, labels = integer_points(seed)
    c, w = spanprune.prim_mst(X)
    mc, mw = spanprune.prim_mst(X)
    got = spanprune.clusterize(c, w, labels)[2]
    want = model.clusterize(spanprune.GraphWrapper, mc, mw, labels)[2]
    assert got.tolist() == want.tolist()
    assert (lists(c), lists(w)) == (lists(mc), lists(mw))
    # a logging subclass sees the same calls in the same order
    ours, theirs = [], []
    c2, w2 = as_subclass(subclass(spanprune, ours), *spanprune.prim_mst(X))
    m2, n2 = as_subclass(subclass(spanprune, theirs), *spanprune.prim_mst(X))
    assert spanprune.clusterize(c2, w2, labels)[2].tolist() == want.tolist()
    model.clusterize(spanprune.GraphWrapper, m2, n2, labels)
    assert ours == theirs and (lists(c2), lists(w2)) == (lists(mc), lists(mw))


@pytest.mark.parametrize("name", ["find_subgraph_with_labels", "explore_graph_recursive",
                                  "find_all_paths_with_labels", "make_labels"])
def test_rebound_names_are_called(spanprune, monkeypatch, name):
    X, labels = integer_points(11)
    c, w = spanprune.prim_mst(X)
    want = spanprune.clusterize(c, w, labels)[2]
    calls = []
    orig = getattr(spanprune, name)
    monkeypatch.setattr(spanprune, name, lambda *a, **k: calls.append(1) or orig(*a, **k))
    c, w = spanprune.prim_mst(X)
    assert spanprune.clusterize(c, w, labels)[2].tolist() == want.tolist()
    assert calls


def test_make_labels_respects_visited_and_wraps_label(spanprune):
    c, _ = graph(spanprune, 5, [(0, 1), (1, 2), (2, 3), (3, 4)])
    labels = lab(-1, -1, -1, -1, -1)
    visited = {2}
    assert spanprune.make_labels(c, 0, 300, visited, labels) is None
    assert labels.tolist() == [44, 44, -1, -1, -1] and visited == {0, 1, 2}
    spanprune.make_labels(c, 4, -200, set(), labels)
    assert labels.tolist() == [56] * 5


def test_clusterize_on_a_long_path(spanprune):
    n = 20000
    c, w = graph(spanprune, n, [(i, i + 1, float(i % 7)) for i in range(n - 1)])
    labels = np.full(n, -1, np.int8)
    labels[::1000] = np.arange(20) % 3
    _, _, new = spanprune.clusterize(c, w, labels)
    assert (new >= 0).all()


@pytest.mark.parametrize("call, exc, msg", [
    (lambda s, c, w: s.make_labels(c, 0, 1, None, lab(-1, -1, -1)), AttributeError,
     "'NoneType' object has no attribute 'add'"),
    (lambda s, c, w: s.make_labels(c, 0, 1, frozenset(), lab(-1, -1, -1)), TypeError,
     "Argument 'visited' has incorrect type (expected set, got frozenset)"),
    (lambda s, c, w: s.make_labels(c, 0, 1, set(), _readonly(lab(-1, -1, -1))), ValueError, "read-only"),
    (lambda s, c, w: s.make_labels(c, 0, 1, set(), lab(-1, -1)), IndexError,
     "node 2 is out of range for labels of length 2"),
    (lambda s, c, w: s.make_labels(c, 5, 1, set(), lab(-1, -1, -1)), IndexError,
     "node 5 is out of range for labels of length 3"),
    (lambda s, c, w: s.make_labels(c, 0, 1, set(), None), TypeError,
     "labels must be a one-dimensional int8 array, not None"),
    (lambda s, c, w: s.clusterize(c, w, lab(0, 1)), ValueError,
     "labels has 2 entries but connections_sparse has 3 lists and weights_sparse 3"),
    (lambda s, c, w: s.clusterize(None, w, lab(0, 1, -1)), TypeError,
     "connections_sparse must be a spanprune GraphWrapper, not None"),
    (lambda s, c, w: s.clusterize(c, w, np.zeros((3, 1), np.int8)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
])
def test_errors(spanprune, call, exc, msg):
    c, w = graph(spanprune, 3, [(0, 1), (1, 2)])
    with pytest.raises(exc, match=re.escape(msg)):
        call(spanprune, c, w)


def _readonly(a):
    a.setflags(write=False)
    return a


def test_single_maximum_from_unparallel_weights(spanprune):
    c, _ = graph(spanprune, 2, [(0, 1)])
    w = spanprune.GraphWrapper(2, 1, 2)
    w.append(0, 5.0)
    w.append(1, 1.0)
    with pytest.raises(IndexError, match="occurs only once"):
        spanprune.clusterize(c, w, lab(0, 1))
    assert lists(c) == [[1], [0]]  # nothing cut


def test_pop_max_override_must_return_a_tuple(spanprune):
    class Bad(spanprune.GraphWrapper):
        def pop_max(self):
            return [0, 1]

    def sub(*a):
        sc, sw = orig(*a)
        bad = Bad(2, 1, 2)
        for i, arr in enumerate(sw.to_numpy_all()):
            for x in arr:
                bad.append(i, float(x))
        return sc, bad

    orig = spanprune.find_subgraph_with_labels
    c, w = graph(spanprune, 2, [(0, 1)])
    mp = pytest.MonkeyPatch()
    mp.setattr(spanprune, "find_subgraph_with_labels", sub)
    try:
        with pytest.raises(TypeError, match="Expected tuple, got list"):
            spanprune.clusterize(c, w, lab(0, 1))
    finally:
        mp.undo()


@pytest.mark.parametrize("data", ["blobs", "moons"])
def test_chain_on_generated_data(spanprune, data, request):
    from kbtest import partial_labels
    from kestrovan_beta._chains import run_algorithm1
    X, y = request.getfixturevalue(data)
    labels = partial_labels(y, per_class=5, seed=1)
    got = run_algorithm1(X, labels)
    assert got.dtype == np.int8
    mask = labels == -1
    assert (got[~mask] == labels[~mask]).all()
    assert (got[mask] == y[mask]).mean() >= (0.98 if data == "blobs" else 0.9)


@pytest.mark.parametrize("seed", range(25))
def test_random_forests_with_tied_weights_match_the_model(spanprune, seed):
    # several components from the start, integer weights (many ties), some
    # labels negative but not -1
    from test_spanprune_paths import random_forest
    rng = np.random.default_rng(100 + seed)
    n = int(rng.integers(10, 120))
    edges, labels = random_forest(rng, n, p_label=0.3, classes=4, cut=0.05)
    labels[rng.random(n) < 0.03] = -2
    c, w = graph(spanprune, n, edges)
    mc, mw = graph(spanprune, n, edges)
    got = spanprune.clusterize(c, w, labels)[2]
    want = model.clusterize(spanprune.GraphWrapper, mc, mw, labels)[2]
    assert got.tolist() == want.tolist()
    assert (lists(c), lists(w)) == (lists(mc), lists(mw))


def test_unmatched_entries_are_searched_in_full(spanprune):
    # an entry without its reverse: every pass searches the whole graph
    rng = np.random.default_rng(7)
    from test_spanprune_paths import random_forest
    edges, labels = random_forest(rng, 80, p_label=0.3)
    c, w = graph(spanprune, 80, edges)
    mc, mw = graph(spanprune, 80, edges)
    a, b = edges[0][:2]
    for g, h in ((c, w), (mc, mw)):
        g.append(a, b)
        h.append(a, 50.0)
    got = spanprune.clusterize(c, w, labels)[2]
    want = model.clusterize(spanprune.GraphWrapper, mc, mw, labels)[2]
    assert got.tolist() == want.tolist()
    assert (lists(c), lists(w)) == (lists(mc), lists(mw))


@pytest.mark.parametrize("seed, n, classes, duplicates", [
    (0, 1500, 2, 0), (1, 1500, 5, 0), (2, 3000, 3, 40), (3, 800, 8, 100),
])
def test_large_tie_heavy_forests_match_the_pass_by_pass_road(spanprune, monkeypatch, seed, n, classes,
                                                             duplicates):
    # Integer weights 1 to 5 tie everywhere, so pop_max often names two nodes
    # that are not neighbours and the cut depends on the order of the subgraph's
    # entries. Duplicate edges (some with another weight) are cut one
    # copy at a time. A rebound find_subgraph_with_labels drives the cut loop
    # pass by pass, each pass on a freshly built subgraph.
    from test_spanprune_paths import random_forest
    rng = np.random.default_rng(seed)
    edges, labels = random_forest(rng, n, p_label=0.15, classes=classes, cut=0.02)
    for k in rng.integers(0, len(edges), duplicates):
        a, b, x = edges[k]
        edges.append((a, b, x if rng.random() < 0.5 else x + 1))
    c, w = graph(spanprune, n, edges)
    got = spanprune.clusterize(c, w, labels)[2]
    orig = spanprune.find_subgraph_with_labels
    monkeypatch.setattr(spanprune, "find_subgraph_with_labels", lambda *a: orig(*a))
    mc, mw = graph(spanprune, n, edges)
    want = spanprune.clusterize(mc, mw, labels)[2]
    assert got.tolist() == want.tolist()
    assert (lists(c), lists(w)) == (lists(mc), lists(mw))

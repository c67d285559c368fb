"""informative_edges: pruning a graph to the edges that lead towards labelled points."""

import os
import re

import numpy as np
import pytest
from kbtest import make_blobs, make_moons, partial_labels

import pairweave_reference as ref
from kestrovan_beta._input import _AlgorithmInput
from pairweave_reference import fill, lists


@pytest.fixture
def pass_through(pairweave):
    """A subclass overriding to_numpy without changing it, counting its calls."""

    class Sub(pairweave.GraphWrapper):
        calls = 0

        def to_numpy(self, index):
            type(self).calls += 1
            return super().to_numpy(index)

    return Sub


def as_lists(result):
    c, w = result
    return lists(c), [list(np.asarray(a, dtype=np.float32)) for a in w.to_numpy_all()]


def chain_data(pairweave, data, labels, k):
    X = _AlgorithmInput(data, labels)
    mc, mw, _, _ = pairweave.mutual_knn(np.ascontiguousarray(data, dtype=np.float64), k)
    return X, mc, mw


@pytest.mark.parametrize("maker,k,per_class", [(make_blobs, 6, 3), (make_moons, 8, 2), (make_blobs, 3, 1)])
def test_matches_definition_on_both_paths(pairweave, pass_through, maker, k, per_class):
    data, y = maker(n=240)
    X, mc, mw = chain_data(pairweave, data, partial_labels(y, per_class), k)
    expected = ref.informative_edges(X, lists(mc), mw.to_numpy_all())
    ca, wa = pairweave.informative_edges(X, k, mc, mw)
    assert as_lists((ca, wa)) == expected
    assert type(ca) is pairweave.GraphWrapper
    first = next(i for i, row in enumerate(expected[0]) if row)
    assert ca.contains(first, expected[0][first][0])  # membership sets are kept
    # the same lists through a subclass whose to_numpy is called
    sc, sw = fill(pairweave, lists(mc), mw.to_numpy_all(), k, cls=pass_through)
    assert as_lists(pairweave.informative_edges(X, k, sc, sw)) == expected
    assert pass_through.calls == 2 * sum(1 for row in lists(mc) if row)
    # mixed: exact connections, subclass weights
    assert as_lists(pairweave.informative_edges(X, k, mc, sw)) == expected
    # the result is symmetric and free of repeated edges
    conn = expected[0]
    for i, row in enumerate(conn):
        assert len(set(row)) == len(row)
        assert all(i in conn[v] for v in row)


def test_small_graph_cases(pairweave):
    # 0-1, 1-2, 2-3 as a path with node 4 isolated; one labelled point at node 3
    data = np.array([[0.0], [1.0], [2.0], [3.0], [9.0]])
    X = _AlgorithmInput(data, [-1, -1, -1, 0, -1])
    conn = [[1], [0, 2], [1, 3], [2], []]
    w = [[1.0], [1.0, 1.0], [1.0, 1.0], [1.0], []]
    c, wc = fill(pairweave, conn, w, 2)
    ca, wa = pairweave.informative_edges(X, 2, c, wc)
    # each node with neighbours keeps the one edge towards node 3, plus back edges
    assert lists(ca) == [[1], [0, 2], [1, 3], [2], []]
    # node 1 has no list of its own: it only gets the back edge node 0 selects
    conn[1], w[1] = [], []
    c, wc = fill(pairweave, conn, w, 2)
    assert lists(pairweave.informative_edges(X, 2, c, wc)[0]) == [[1], [0], [3], [2], []]


def test_single_neighbour_graph_keeps_every_edge(pairweave):
    data, y = make_blobs(n=30, seed=3)
    X = _AlgorithmInput(data, partial_labels(y, 1))
    conn = [[(i + 1) % 30] for i in range(30)]
    w = [[0.5] for _ in range(30)]
    ca, wa = pairweave.informative_edges(X, 1, *fill(pairweave, conn, w, 1))
    assert [sorted(r) for r in lists(ca)] == [sorted([(i + 1) % 30, (i - 1) % 30]) for i in range(30)]
    assert all(np.all(a == 0.5) for a in wa.to_numpy_all())


def test_no_labelled_points_keeps_nothing(pairweave):
    data, _ = make_blobs(n=40, seed=5)
    X, mc, mw = chain_data(pairweave, data, np.full(40, -1), 4)
    ca, wa = pairweave.informative_edges(X, 4, mc, mw)
    assert lists(ca) == [[]] * 40 and lists(wa) == [[]] * 40


def test_deterministic_and_shuffle_consumes_the_global_generator(pairweave):
    data, y = make_blobs(n=150, seed=6)
    X, mc, mw = chain_data(pairweave, data, partial_labels(y, 4), 5)
    np.random.seed(11)
    first = as_lists(pairweave.informative_edges(X, 5, mc, mw))
    after = np.random.random()
    np.random.seed(11)
    np.random.shuffle(np.arange(X.labeled_count, dtype=np.int64))
    assert np.random.random() == after
    assert as_lists(pairweave.informative_edges(X, 5, mc, mw)) == first


def test_hub_beyond_capacity_overflows(pairweave):
    # a star: every leaf's only edge goes to the hub, which gets 3*k + 1 back edges
    k = 2
    n = 3 * k + 2
    data = np.arange(n, dtype=float)[:, None]
    X = _AlgorithmInput(data, [0] + [-1] * (n - 1))
    conn = [[]] + [[0] for _ in range(1, n)]
    w = [[]] + [[1.0] for _ in range(1, n)]
    with pytest.raises(OverflowError, match="Array has reached its maximum size"):
        pairweave.informative_edges(X, k, *fill(pairweave, conn, w, k))


@pytest.fixture
def small(pairweave):
    data = np.array([[0.0], [1.0], [2.0]])
    X = _AlgorithmInput(data, [0, -1, -1])
    return X, [[1], [0, 2], [1]], [[1.0], [1.0, 1.0], [1.0]]


@pytest.mark.parametrize("subclass", [False, True])
@pytest.mark.parametrize(
    "damage,exc,msg",
    [
        ("short_weights", ValueError, "list 1 of weights has 1 entries, fewer than the 2 of list 1 of connections"),
        ("node_out_of_range", IndexError, "list 1 of connections holds node 3, outside 0 to 2"),
        ("negative_node", IndexError, "list 1 of connections holds node -1, outside 0 to 2"),
        ("few_connection_lists", IndexError, "Invalid array index"),
        ("few_weight_lists", IndexError, "Invalid array index"),
        ("float_connections", ValueError, "Buffer dtype mismatch, expected 'ITYPE_t' but got 'float'"),
        ("int_weights", ValueError, "Buffer dtype mismatch, expected 'float32_t' but got 'long'"),
    ],
)
def test_bad_graphs(pairweave, pass_through, small, subclass, damage, exc, msg):
    X, conn, w = small
    cls = pass_through if subclass else pairweave.GraphWrapper
    if damage == "short_weights":
        w[1] = [1.0]
    elif damage == "node_out_of_range":
        conn[1] = [0, 3]
    elif damage == "negative_node":
        conn[1] = [-1, 2]
    c, wc = fill(pairweave, conn, w, 2, cls=cls)
    if damage == "few_connection_lists":
        c, _ = fill(pairweave, conn[:2], w[:2], 2, cls=cls)
    elif damage == "few_weight_lists":
        _, wc = fill(pairweave, conn[:1], w[:1], 2, cls=cls)
    elif damage == "float_connections":
        c = cls(3, 1, 2)
        for i, row in enumerate(conn):
            for v in row:
                c.append(i, v)
    elif damage == "int_weights":
        wc = cls(3, 0, 2)
        for i, row in enumerate(w):
            for v in row:
                wc.append(i, v)
    with pytest.raises(exc, match=re.escape(msg)):
        pairweave.informative_edges(X, 2, c, wc)


def test_node_without_distance_row(pairweave, small):
    # X.n claims more points than X.data holds
    X, conn, w = small
    X.n = 4
    c, wc = fill(pairweave, conn + [[3]], w + [[1.0]], 2)
    with pytest.raises(IndexError, match=re.escape("node 3 has no row in the distance matrix (3 rows)")):
        pairweave.informative_edges(X, 2, c, wc)


def test_overrides_returning_none_or_lists(pairweave, small):
    X, conn, w = small

    class NoneArrays(pairweave.GraphWrapper):
        def to_numpy(self, index):
            return None

    class ListArrays(pairweave.GraphWrapper):
        def to_numpy(self, index):
            return super().to_numpy(index).tolist()

    c, wc = fill(pairweave, conn, w, 2, cls=NoneArrays)
    with pytest.raises(TypeError, match=re.escape("connections.to_numpy(0) returned None, expected an array")):
        pairweave.informative_edges(X, 2, c, wc)
    c, _ = fill(pairweave, conn, w, 2)
    with pytest.raises(TypeError, match=re.escape("weights.to_numpy(0) returned None, expected an array")):
        pairweave.informative_edges(X, 2, c, wc)
    c, wc = fill(pairweave, conn, w, 2, cls=ListArrays)
    with pytest.raises(TypeError, match=re.escape("Cannot convert list to numpy.ndarray")):
        pairweave.informative_edges(X, 2, c, wc)


def test_arguments(pairweave, small, spanprune):
    X, conn, w = small
    c, wc = fill(pairweave, conn, w, 2)
    expected = "Argument 'connections' has incorrect type (expected {}, got NoneType)".format(
        "kestrovan_beta.algorithms.src.algorithm2.binaries.pairweave.GraphWrapper")
    with pytest.raises(TypeError, match=re.escape(expected)):
        pairweave.informative_edges(X, 2, None, wc)
    with pytest.raises(TypeError, match="Argument 'weights' has incorrect type"):
        pairweave.informative_edges(X, 2, c, spanprune.GraphWrapper(3, 1, 2))
    with pytest.raises(TypeError, match=re.escape("informative_edges() takes exactly 4 positional arguments (3 given)")):
        pairweave.informative_edges(X, 2, c)


def test_module_names_are_looked_up_at_call_time(pairweave, monkeypatch):
    data, y = make_blobs(n=120, seed=8)
    X, mc, mw = chain_data(pairweave, data, partial_labels(y, 3), 6)
    calls = []
    real = pairweave.distance

    class Distance:
        @staticmethod
        def cdist(a, b, metric):
            calls.append(metric)
            return -real.cdist(a, b, metric)  # the farthest neighbour now wins

    fake = -real.cdist(X.data, X.get_labeled(), "euclidean").astype(np.float32)
    expected = ref.informative_edges(X, lists(mc), mw.to_numpy_all(), distances=fake)
    assert expected != ref.informative_edges(X, lists(mc), mw.to_numpy_all())
    monkeypatch.setattr(pairweave, "distance", Distance)
    assert as_lists(pairweave.informative_edges(X, 6, mc, mw)) == expected
    assert calls == ["euclidean"]


# ---- more than 30000 points: the distances go through "tmp.dat" ----------------------

def sparse_chain(n, m=60, seed=0):
    """n points of which only the first m are joined in a path."""
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(n, 3)).astype(np.float32)
    labels = np.full(n, -1)
    labels[[3, 17, 41]] = [0, 1, 0]
    conn = [[] for _ in range(n)]
    w = [[] for _ in range(n)]
    for i in range(m - 1):
        d = float(np.linalg.norm(data[i] - data[i + 1]))
        conn[i].append(i + 1), w[i].append(d)
        conn[i + 1].append(i), w[i + 1].append(d)
    return _AlgorithmInput(data, labels), conn, w


@pytest.mark.parametrize("n,file_written", [(30000, False), (30001, True)])
def test_large_input_goes_through_the_file(pairweave, tmp_path, monkeypatch, n, file_written):
    monkeypatch.chdir(tmp_path)
    X, conn, w = sparse_chain(n)
    expected = ref.informative_edges(X, conn, w)
    result = pairweave.informative_edges(X, 2, *fill(pairweave, conn, w, 2))
    assert as_lists(result) == expected
    path = tmp_path / "tmp.dat"
    assert path.exists() == file_written
    if file_written:
        assert os.listdir(tmp_path) == ["tmp.dat"]
        assert path.stat().st_size == n * 3 * 4
        from scipy.spatial.distance import cdist
        stored = np.fromfile(path, dtype=np.float32).reshape(n, 3)
        assert np.array_equal(stored, cdist(X.data, X.get_labeled(), "euclidean").astype(np.float32))


def test_large_input_uses_the_module_writer(pairweave, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    X, conn, w = sparse_chain(30001)
    seen = []
    real = pairweave.create_pairwise_distance_matrix

    def writer(X_, filename):
        seen.append(filename)
        real(X_, filename, chunk_size=7000)

    monkeypatch.setattr(pairweave, "create_pairwise_distance_matrix", writer)
    result = pairweave.informative_edges(X, 2, *fill(pairweave, conn, w, 2))
    assert seen == ["tmp.dat"]
    assert as_lists(result) == ref.informative_edges(X, conn, w)


# ---- without the distance matrix: the same edges as the matrix route ------------------

def _lattice(shape, copies=1):
    grid = np.indices(shape).reshape(len(shape), -1).T.astype(float)
    return np.vstack([grid] * copies)


def _near_case(name):
    """(points, labels, k) of a named case; ties and duplicates where the name says."""
    rng = np.random.default_rng(abs(hash(name)) % 2**32)
    if name == "blobs 8-D":
        data, y = make_blobs(n=2000, centers=6, dim=8, seed=1, spread=1.5)
        return data, partial_labels(y, 15), 7
    if name == "moons, one labelled point":
        data, y = make_moons(n=600, seed=2)
        lab = np.full(600, -1)
        lab[17] = 0
        return data, lab, 6
    if name == "lattice with duplicates":  # many equal distances and sums, self-loops
        data = _lattice((7, 7, 7), copies=2)[:600]
        return data, np.where(np.arange(600) % 37 == 0, np.arange(600) % 3, -1), 5
    if name == "plane lattice, every fifth labelled":
        data = _lattice((30, 30))
        return data, np.where(np.arange(900) % 5 == 0, np.arange(900) % 4, -1), 8
    if name == "labelled copies of one point":
        data = np.vstack([rng.normal(size=(300, 3)), np.zeros((20, 3))])
        return data, np.r_[np.full(300, -1), np.arange(20) % 2], 9
    if name == "large k":
        data, y = make_blobs(n=400, centers=3, dim=4, seed=3)
        return data, partial_labels(y, 10), 60
    if name == "coordinates near float32's ends":
        data = rng.normal(size=(500, 3)) * np.array([1e17, 1e-19, 1.0])
        return data, np.where(np.arange(500) % 9 == 0, np.arange(500) % 2, -1), 6
    raise KeyError(name)


NEAR_CASES = ["blobs 8-D", "moons, one labelled point", "lattice with duplicates",
              "plane lattice, every fifth labelled", "labelled copies of one point", "large k",
              "coordinates near float32's ends"]


@pytest.mark.parametrize("name", NEAR_CASES)
def test_near_route_gives_the_matrix_routes_edges(pairweave, name):
    data, labels, k = _near_case(name)
    X, mc, mw = chain_data(pairweave, data, labels, k)
    expected = as_lists(pairweave.informative_edges(X, k, mc, mw))
    assert as_lists(pairweave._informative_edges_near(X, k, mc, mw)) == expected
    assert as_lists(pairweave._informative_edges_in_memory(X, k, mc, mw)) == expected


@pytest.mark.parametrize("seed", range(6))
def test_near_route_on_arbitrary_graphs(pairweave, seed):
    """Lists that repeat a neighbour, zero and tied weights, nodes without lists."""
    rng = np.random.default_rng(seed)
    n = 120
    data = rng.integers(0, 4, size=(n, 2)).astype(float)  # few distinct distances
    labels = np.where(rng.random(n) < 0.2, rng.integers(0, 3, n), -1)
    conn = [list(rng.integers(0, n, rng.integers(0, 6))) for _ in range(n)]
    w = [list(rng.choice([0.0, 0.5, 1.0, 2.5], len(row))) for row in conn]
    X = _AlgorithmInput(data, labels)
    expected = as_lists(pairweave.informative_edges(X, 40, *fill(pairweave, conn, w, 40)))
    assert as_lists(pairweave._informative_edges_near(X, 40, *fill(pairweave, conn, w, 40))) == expected

"""Distances to labelled points and the selection computed natively: the same
values as SciPy's cdist, the same graph on any number of threads, and the
chain's route that writes no file."""

import os
import threading

import numpy as np
import pytest
import scipy.spatial.distance
from kbtest import make_blobs, partial_labels
from scipy.spatial.distance import cdist

from kestrovan_beta import MutualKNNSpreading
from kestrovan_beta._input import _AlgorithmInput
from kestrovan_beta._parallel import thread_limit
from pairweave_reference import fill, lists
from test_pairweave_edges import as_lists, sparse_chain


class Points:
    """The input object's attributes, with any dtype of points."""

    def __init__(self, data, labeled, n=None):
        self.data, self._labeled = data, labeled
        self.n = data.shape[0] if n is None else n
        self.labeled_count = labeled.shape[0]

    def get_labeled(self):
        return self._labeled


def points(kind):
    rng = np.random.default_rng(7)
    if kind == "gaussian":
        data = rng.normal(size=(500, 8)).astype(np.float32)
    elif kind == "lattice":  # many equal distances, exact squares
        data = rng.integers(-5, 6, size=(400, 3)).astype(np.float32)
    elif kind == "duplicates":
        data = np.repeat(rng.normal(size=(50, 4)), 6, axis=0).astype(np.float32)
    elif kind == "one-dim":
        data = rng.normal(size=(300, 1)).astype(np.float32)
    elif kind == "thirty-dims":
        data = rng.normal(size=(300, 30)).astype(np.float32)
    elif kind == "tiny":
        data = (rng.normal(size=(300, 5)) * 1e-30).astype(np.float32)
    elif kind == "huge":
        data = (rng.normal(size=(300, 5)) * 1e30).astype(np.float32)
    else:  # float64 points, with digits float32 cannot hold
        data = rng.normal(size=(300, 6)) * 1e3 + 1e-9
    return data, np.ascontiguousarray(data[::13])


@pytest.mark.parametrize("kind", ["gaussian", "lattice", "duplicates", "one-dim", "thirty-dims", "tiny", "huge"])
def test_file_holds_cdist_values_bit_for_bit(pairweave, tmp_path, kind):
    data, labeled = points(kind)
    n = data.shape[0] - 7  # only the first n rows are written
    pairweave.create_pairwise_distance_matrix(Points(data, labeled, n), tmp_path / "d.dat", 64)
    stored = np.fromfile(tmp_path / "d.dat", dtype=np.float32).reshape(n, -1)
    expected = cdist(data[:n], labeled, "euclidean").astype(np.float32)
    assert np.array_equal(stored.view(np.uint32), expected.view(np.uint32))


def test_patched_cdist_is_the_one_called(pairweave, tmp_path, monkeypatch):
    # the module's `distance` still bound, but its cdist replaced: that one runs
    calls = []
    real = scipy.spatial.distance.cdist

    def counting(a, b, metric):
        calls.append(metric)
        return real(a, b, metric) + 1.0

    monkeypatch.setattr(scipy.spatial.distance, "cdist", counting)
    data, labeled = points("gaussian")
    X = Points(data, labeled)
    pairweave.create_pairwise_distance_matrix(X, tmp_path / "d.dat", 200)
    stored = np.fromfile(tmp_path / "d.dat", dtype=np.float32).reshape(X.n, -1)
    assert calls == ["euclidean"] * 3
    assert np.array_equal(stored, (real(data, labeled, "euclidean") + 1.0).astype(np.float32))
    mc, mw, _, _ = pairweave.mutual_knn(data.astype(np.float64), 5)
    pairweave.informative_edges(X, 5, mc, mw)
    assert len(calls) == 4


@pytest.mark.parametrize("kind", ["float64", "lattice"])
def test_in_memory_distances_match_the_cdist_route(pairweave, monkeypatch, kind):
    data, labeled = points(kind)
    X = Points(data, labeled)
    mc, mw, _, _ = pairweave.mutual_knn(np.ascontiguousarray(data, dtype=np.float64), 6)
    native = as_lists(pairweave.informative_edges(X, 6, mc, mw))
    monkeypatch.setattr(pairweave, "distance", type("Distance", (), {"cdist": staticmethod(cdist)}))
    assert as_lists(pairweave.informative_edges(X, 6, mc, mw)) == native


@pytest.fixture(scope="module")
def big_graph(pairweave):
    x, y = make_blobs(n=20000, centers=6, dim=5, seed=3)
    X = _AlgorithmInput(x, partial_labels(y, 40))
    mc, mw, _, _ = pairweave.mutual_knn(np.ascontiguousarray(x, dtype=np.float64), 8)
    return X, mc, mw


def test_thread_count_changes_nothing_and_the_cap_holds(pairweave, big_graph):
    X, mc, mw = big_graph
    tasks = lambda: len(os.listdir("/proc/self/task"))  # noqa: E731
    peak, running = [0], [True]

    def watch():
        while running[0]:
            peak[0] = max(peak[0], tasks())

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        before = tasks()
        with thread_limit(1):
            one = as_lists(pairweave.informative_edges(X, 8, mc, mw))
        capped_peak = peak[0]
        with thread_limit(2):
            two = as_lists(pairweave.informative_edges(X, 8, mc, mw))
        after = tasks()
    finally:
        running[0] = False
        watcher.join()
    assert one == two  # entries in the same order, too
    assert capped_peak <= before + 1  # one worker beside the waiting caller
    assert after == before  # every worker joined


def test_subclass_inputs_give_the_same_graph(pairweave, big_graph):
    X, mc, mw = big_graph

    class Sub(pairweave.GraphWrapper):
        pass

    sc, sw = fill(pairweave, lists(mc), mw.to_numpy_all(), 8, cls=Sub)
    assert as_lists(pairweave.informative_edges(X, 8, sc, sw)) == as_lists(pairweave.informative_edges(X, 8, mc, mw))


def test_a_refused_node_midway_raises_after_earlier_nodes(pairweave):
    # the error comes from the same node as in the one-node loop
    X, conn, w = sparse_chain(200)
    conn[150] = [3, 999]
    w[150] = [1.0, 1.0]
    c, ww = fill(pairweave, conn, w, 2)
    with pytest.raises(IndexError, match="list 150 of connections holds node 999"):
        pairweave.informative_edges(X, 2, c, ww)
    conn[150], w[150] = [3, 4], [1.0]
    with pytest.raises(ValueError, match="list 150 of weights has 1 entries"):
        pairweave.informative_edges(X, 2, *fill(pairweave, conn, w, 2))


# ---- the route without the distance file ------------------------------------------------

def test_in_memory_route_writes_nothing_and_equals_the_file_route(pairweave, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    X, conn, w = sparse_chain(30001)
    in_memory = pairweave._informative_edges_in_memory(X, 2, *fill(pairweave, conn, w, 2))
    assert os.listdir(tmp_path) == []
    assert as_lists(in_memory) == as_lists(pairweave.informative_edges(X, 2, *fill(pairweave, conn, w, 2)))
    assert os.listdir(tmp_path) == ["tmp.dat"]


def test_in_memory_route_leaves_the_global_generator_alone(pairweave):
    X, conn, w = sparse_chain(300)
    np.random.seed(4)
    first = as_lists(pairweave._informative_edges_in_memory(X, 2, *fill(pairweave, conn, w, 2)))
    assert np.random.random_sample() == np.random.RandomState(4).random_sample()
    assert first == as_lists(pairweave.informative_edges(X, 2, *fill(pairweave, conn, w, 2)))


def test_in_memory_route_follows_a_rebound_informative_edges(pairweave, monkeypatch):
    seen = []
    monkeypatch.setattr(pairweave, "informative_edges", lambda *args: seen.append(len(args)) or "bound")
    X, conn, w = sparse_chain(100)
    assert pairweave._informative_edges_in_memory(X, 2, *fill(pairweave, conn, w, 2)) == "bound"
    assert seen == [4]


@pytest.fixture(scope="module")
def large_fit_data():
    x, y = make_blobs(n=30200, centers=4, dim=3, seed=5)
    return x, partial_labels(y, 30)


@pytest.mark.parametrize("cwd", ["empty", "unwritable"])
def test_fit_above_the_file_size_leaves_the_directory_alone(large_fit_data, tmp_path, monkeypatch, cwd):
    x, y = large_fit_data
    # /proc refuses new files even to the superuser
    monkeypatch.chdir(tmp_path if cwd == "empty" else "/proc")
    model = MutualKNNSpreading(n_neighbors=6, random_state=0).fit(x, y)
    assert (model.transduction_[y >= 0] == y[y >= 0]).all()
    if cwd == "empty":
        assert os.listdir(tmp_path) == []


# ---- the neighbour query ------------------------------------------------------------------

def knn_points(kind):
    rng = np.random.default_rng(11)
    return np.ascontiguousarray({
        "gaussian": lambda: rng.normal(size=(1500, 8)),
        "lattice": lambda: rng.integers(-3, 4, size=(600, 3)).astype(float),  # ties everywhere
        "duplicates": lambda: np.repeat(rng.normal(size=(200, 4)), 3, axis=0),
        "one-dim": lambda: rng.normal(size=(500, 1)),
        "thirty-dims": lambda: rng.normal(size=(400, 30)),
        "tiny": lambda: rng.normal(size=(400, 5)) * 1e-160,
        "huge": lambda: rng.normal(size=(400, 5)) * 1e150,
        "few-rows": lambda: rng.normal(size=(9, 2)),
    }[kind]())


def graph_tables(result):
    mc, mw, knn, knn_w = result
    return lists(mc), [list(a) for a in mw.to_numpy_all()], knn, knn_w


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("kind,k", [("gaussian", 10), ("lattice", 6), ("duplicates", 5), ("one-dim", 4),
                                    ("thirty-dims", 7), ("tiny", 5), ("huge", 5), ("few-rows", 7),
                                    ("few-rows", 6)])
def test_neighbours_equal_the_tree_query(pairweave, monkeypatch, kind, k, threads):
    x = knn_points(kind)
    with thread_limit(threads):
        native = graph_tables(pairweave.mutual_knn(x, k))

    class Tree(pairweave.KDTree):  # a rebound KDTree is called for every row
        calls = 0

        def query(self, *args, **kwargs):
            type(self).calls += 1
            return super().query(*args, **kwargs)

    monkeypatch.setattr(pairweave, "KDTree", Tree)
    reference = graph_tables(pairweave.mutual_knn(x, k))
    assert Tree.calls == 1
    assert native[:2] == reference[:2]
    for ours, theirs in zip(native[2:], reference[2:]):
        assert ours.dtype == theirs.dtype and ours.strides == theirs.strides
        assert np.array_equal(ours, theirs)
    assert native[2].base.shape == (x.shape[0], k + 1)


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
@pytest.mark.parametrize("kind,widest", [("gaussian", 15), ("lattice", 15), ("duplicates", 12), ("one-dim", 9),
                                         ("tiny", 8), ("huge", 8), ("few-rows", 7)])
def test_one_table_serves_every_smaller_count(pairweave, kind, widest):
    """The table at the widest count gives mutual_knn's answer at every count up to it, rows whose
    ties make a shorter query differ (lattices, copies) asked again."""
    x = knn_points(kind)
    table = pairweave._knn_table(x, widest)
    dist, idx, tie = table
    assert dist.shape == idx.shape == (x.shape[0], widest + 1) and tie.shape == (x.shape[0],)
    for k in sorted({1, 2, widest // 2, widest - 1, widest}):
        direct = graph_tables(pairweave.mutual_knn(x, k))
        shared = graph_tables(pairweave._mutual_knn_table(x, k, *table))
        assert shared[:2] == direct[:2]
        for ours, theirs in zip(shared[2:], direct[2:]):
            assert ours.dtype == theirs.dtype and ours.strides == theirs.strides
            assert np.array_equal(ours, theirs)
        # The answer at k as a table of its own: the tree query's, needing no row asked again.
        prefix = pairweave._knn_prefix(x, k, *table)
        tree_dist, tree_idx = pairweave.KDTree(x).query(x, k=k + 1)
        assert prefix[0].tobytes() == tree_dist.tobytes() and np.array_equal(prefix[1], tree_idx)
        no_tie = np.full(x.shape[0], k + 1, dtype=np.int32)
        assert graph_tables(pairweave._mutual_knn_table(x, k, *prefix, no_tie))[:2] == direct[:2]
    if kind in ("lattice", "duplicates"):  # the case that must be asked again occurs
        assert (tie < widest).any()


def test_table_route_closes_with_the_tree_query(pairweave, monkeypatch):
    x = knn_points("gaussian")
    table = pairweave._knn_table(x, 9)
    with pytest.raises(ValueError, match="at least 11 columns"):
        pairweave._mutual_knn_table(x, 10, *table)
    monkeypatch.setattr(pairweave, "KDTree", type("Tree", (pairweave.KDTree,), {}))
    assert pairweave._knn_table(x, 9) is None and pairweave._mutual_knn_table(x, 5, *table) is None
    assert pairweave._knn_prefix(x, 5, *table) is None


@pytest.mark.parametrize("kind,k", [("gaussian", 10), ("lattice", 6), ("duplicates", 5), ("thirty-dims", 7),
                                    ("tiny", 5)])  # tiny: every point the same in float32, every sum tied
def test_one_selection_serves_every_set_of_labelled_points(pairweave, kind, k):
    """The informative edges of each set of labelled points, taken from the words made once for all
    sets, equal the chain's own selection for that set, entries in the same order."""
    x = knn_points(kind)
    n = x.shape[0]
    rng = np.random.default_rng(3)
    labelled = np.sort(rng.choice(n, 60, replace=False))
    sets = [np.sort(rng.choice(labelled, 30, replace=False)) for _ in range(5)] + [labelled[:1], labelled]
    bits = [0, 1, 2, 3, 4, 62, 63]  # the sign bit of the int64 words too
    member = np.zeros(labelled.shape[0], dtype=np.uint64)
    for bit, s in zip(bits, sets):
        member[np.isin(labelled, s)] |= np.uint64(1) << np.uint64(bit)
    mutual, weights = pairweave.mutual_knn(x, k)[:2]
    data = _AlgorithmInput(x, np.full(n, -1)).data
    words = pairweave._informative_sets(data, data[labelled], member.view(np.int64), mutual, weights)
    for bit, s in zip(bits, sets):
        labels = np.full(n, -1)
        labels[s] = 0
        expected = pairweave._informative_edges_in_memory(_AlgorithmInput(x, labels), k, mutual, weights)
        assert as_lists(pairweave._informative_picked(n, k, mutual, weights, words, bit)) == as_lists(expected)
    with pytest.raises(ValueError, match="words has"):
        pairweave._informative_picked(n, k, mutual, weights, words[1:], 0)


def test_selection_for_every_set_closes_with_a_rebound_selection(pairweave, monkeypatch):
    x = knn_points("gaussian")
    mutual, weights = pairweave.mutual_knn(x, 5)[:2]
    data = _AlgorithmInput(x, np.full(x.shape[0], -1)).data
    member = np.ones(10, dtype=np.int64)
    words = pairweave._informative_sets(data, data[:10], member, mutual, weights)
    monkeypatch.setattr(pairweave, "informative_edges", lambda *a: None)
    assert pairweave._informative_sets(data, data[:10], member, mutual, weights) is None
    assert pairweave._informative_picked(x.shape[0], 5, mutual, weights, words, 0) is None

"""Scale: a 200000-point chain through the searches, floods and component
search, a container of a million lists, and neighbour lists of a million
entries. Each must finish, with no RecursionError and no stack overflow."""

import numpy as np
import pytest

from kbtest import load

N = 200_000
BIG = 1_000_000


def chain(mod, n=N, lookup=False, weight=None):
    """The path 0-1-...-(n-1), each edge in both lists."""
    G = load(mod).GraphWrapper
    c = G(n, 0, 2, True) if lookup else G(n, 0, 2)
    w = G(n, 1, 2)
    for i in range(n - 1):
        x = 1.0 if weight is None else weight(i)
        c.append(i, i + 1)
        w.append(i, x)
        c.append(i + 1, i)
        w.append(i + 1, x)
    return c, w


class Input:
    def __init__(self, n, labelled, dim=1):
        self.n = n
        self.data = np.arange(n * dim, dtype=np.float32).reshape(n, dim)
        self.labeled_indices = np.asarray(labelled, dtype=np.int64)
        self.labeled_count = len(self.labeled_indices)

    def get_labeled(self):
        return np.ascontiguousarray(self.data[self.labeled_indices])


@pytest.fixture(scope="module")
def span_chain():
    return chain("spanprune", weight=lambda i: 1.0 + (i % 7))


def chain_labels(dtype=np.int8):
    lab = np.full(N, -1, dtype)
    lab[0], lab[-1] = 0, 1
    return lab


# ---- the 200000-point chain -----------------------------------------------------------

def test_components_of_a_long_chain():
    m = load("pairweave_islands")
    c, _ = chain("pairweave")
    components, flags = m.find_connected_components(Input(N, [N - 1]), c)
    assert len(components) == 1 and components[0][1] == 1
    assert components[0][0] == list(range(N)) and flags.all()


def test_path_search_and_exploration_along_a_long_chain(span_chain):
    m = load("spanprune")
    c, _ = span_chain
    (path,) = m.find_all_paths_with_labels(c, chain_labels(), 0)
    assert path == list(range(N))
    paths = m.explore_graph_recursive(c, chain_labels(), 0)
    assert [p[-1] for p in paths] == [N - 1] and len(paths[0]) == N


def test_subgraph_flood_and_clusterize_on_a_long_chain():
    m = load("spanprune")
    c, w = chain("spanprune", weight=lambda i: 2.0 if i == N // 3 else 1.0)
    sc, sw = m.find_subgraph_with_labels(c, w, chain_labels())
    assert sum(len(a) for a in sc.to_numpy_all()) == 2 * (N - 1)
    lab = np.full(N, -1, np.int8)
    visited = set()
    m.make_labels(c, 5, 3, visited, lab)
    assert len(visited) == N and (lab == 3).all()
    _, _, new = m.clusterize(c, w, chain_labels())
    assert (new[: N // 3 + 1] == 0).all() and (new[N // 3 + 1:] == 1).all()


def test_propagation_along_a_long_chain():
    m = load("pairweave_spread")
    c, w = chain("pairweave")
    lab = np.full(N, -1, np.int32)
    lab[0] = 4
    assert (m.weighted_label_propagation(c, w, lab) == 4).all()


def test_bridging_a_long_chain_of_components():
    m = load("pairweave_bridge")
    n = N
    knn = (np.arange(n, dtype=np.int64) - 1).reshape(n, 1)
    knn[0, 0] = 1
    kw = np.ones((n, 1), np.float32)
    flags = np.zeros(n, np.uint8)
    flags[0] = 1
    comps = [([0], 1)] + [([i], 0) for i in range(1, n)]
    c = load("pairweave").GraphWrapper(n, 0, 2, True)
    w = load("pairweave").GraphWrapper(n, 1, 2)
    m.connect_unlabeled(knn, kw, comps, flags, c, w)
    rows = c.to_numpy_all()
    assert rows[0].tolist() == [1] and rows[5].tolist() == [4, 6] and rows[-1].tolist() == [n - 2]


def test_density_growth_along_a_long_chain():
    m = load("densegrow")
    pts = np.arange(N, dtype=np.float64).reshape(N, 1)
    lab = np.full(N, -1, np.int32)
    lab[N // 2] = 6
    out = m.semi_supervised_dbscan(pts, 1.5, 3, lab, "minkowski", 2)
    assert (out == 6).all()


# ---- a million lists, a million entries ---------------------------------------------------

@pytest.mark.parametrize("mod", ["pairweave", "spanprune"])
def test_a_million_lists(mod):
    G = load(mod).GraphWrapper
    g = G(BIG, 0, 1, True)
    for i in range(0, BIG, 1000):
        g.append(i, i)
    arrays = g.to_numpy_all()
    assert len(arrays) == BIG and arrays[1000].tolist() == [1000] and arrays[1].size == 0
    assert g.contains(BIG - 1000, BIG - 1000) and not g.contains(7, 7)


def test_a_list_of_a_million_entries():
    G = load("pairweave").GraphWrapper
    g = G(2, 0, BIG // 3 + 1, True)
    for v in range(BIG):
        g.append(1, v)
    assert g.to_numpy(1).size == BIG and g.contains(1, BIG - 1) and not g.contains(1, BIG)


def test_components_with_a_hub_and_a_million_isolated_nodes():
    m = load("pairweave_islands")
    G = load("pairweave").GraphWrapper
    c = G(BIG, 0, BIG // 3 + 1)
    for v in range(1, 1001):
        c.append(0, v)
        c.append(v, 0)
    components, flags = m.find_connected_components(Input(BIG, [0]), c)
    assert len(components) == BIG - 1000 and len(components[0][0]) == 1001
    assert flags[:1001].all() and not flags[1001:].any()


def test_anchor_selection_over_a_million_neighbours():
    m = load("pairweave")
    dist = np.ones((BIG, 2), np.float32)
    dist[BIG - 5, 0] = 0.0
    conns = np.arange(BIG, dtype=np.int64)
    w = np.ones(BIG, np.float32)
    assert m._find_idx_set(dist, np.array([0, 1], np.int64), conns, w) == {BIG - 5, 0}


def test_propagation_into_a_hub_of_a_million_neighbours():
    m = load("pairweave_spread")
    G = load("pairweave").GraphWrapper
    n = BIG + 1
    c, w = G(n, 0, BIG // 3 + 1), G(n, 1, BIG // 3 + 1)
    for v in range(1, n):
        c.append(0, v)
        w.append(0, 1.0 if v % 2 else 0.5)
    lab = np.where(np.arange(n) % 2 == 0, 2, 1).astype(np.int32)
    lab[0] = -1
    m.weighted_label_propagation(c, w, lab)
    assert lab[0] == 2


def test_growth_through_a_neighbour_list_of_a_million():
    m = load("densegrow")
    n = BIG
    prox = [[0]] * n
    prox[0] = np.arange(n)
    cl = np.full(n, -1, np.int32)
    visited = np.zeros(n, np.int8)
    m.expand_cluster(np.zeros((n, 1)), 5, np.full(n, -1, np.int32), cl, visited, 0, -2, prox)
    assert (cl == -2).all() and visited.all()


def test_bridging_through_a_neighbour_row_of_a_million():
    m = load("pairweave_bridge")
    knn = np.zeros((2, BIG), np.int64)
    knn[0, -1] = 1
    knn[1, :] = 0
    kw = np.ones((2, BIG), np.float32)
    flags = np.array([0, 1], np.uint8)
    G = load("pairweave").GraphWrapper
    c, w = G(2, 0, 2, True), G(2, 1, 2)
    m.connect_unlabeled(knn, kw, [([0], 0), ([1], 1)], flags, c, w)
    assert c.to_numpy(0).tolist() == [1] and c.to_numpy(1).tolist() == [0]


# ---- a fit whose distances to labelled points would not fit in memory ---------------------

@pytest.mark.slow
def test_fit_without_the_points_by_labelled_matrix(tmp_path):
    """200000 points and 8000 labelled: their distance matrix (6.4 GB) is more
    than a quarter of a 24 GiB machine. The fit holds memory in proportion to
    the graph and writes nothing, in the working or the temporary directory."""
    import os
    import pathlib
    import subprocess
    import sys

    from kbtest import load

    code = """
import resource, numpy as np
from kestrovan_beta import MutualKNNSpreading
rng = np.random.default_rng(0)
centres = rng.normal(scale=6.0, size=(8, 3))
X = centres[rng.integers(0, 8, 200_000)] + rng.normal(size=(200_000, 3))
truth = np.argmin(((X[:, None] - centres[None]) ** 2).sum(axis=2), axis=1)
y = np.full(200_000, -1)
y[rng.choice(200_000, 8000, replace=False)] = 0
y[y == 0] = truth[y == 0]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
model = MutualKNNSpreading(random_state=0).fit(X, y)
print((model.transduction_ == truth).mean(), before, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
    root = str(pathlib.Path(load("pairweave").__file__).resolve().parents[5])
    work, temp = tmp_path / "work", tmp_path / "temp"
    work.mkdir()
    temp.mkdir()
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=work, timeout=600,
                          env=dict(os.environ, PYTHONPATH=root, TMPDIR=str(temp)))
    assert done.returncode == 0, done.stderr
    accuracy, before_kib, peak_kib = (float(v) for v in done.stdout.split())
    assert accuracy > 0.9
    assert (peak_kib - before_kib) * 1024 < 1.5 * 2**30
    assert os.listdir(work) == [] and os.listdir(temp) == []

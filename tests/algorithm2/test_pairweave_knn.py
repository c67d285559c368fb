"""mutual_knn: the mutual kNN graph and the plain kNN table."""

import re

import numpy as np
import pytest
from kbtest import make_blobs

import pairweave_reference as ref
from pairweave_reference import lists


def test_four_points_on_a_line(pairweave):
    x = np.array([[0.0], [1.0], [3.0], [10.0]])
    mc, mw, kc, kw = pairweave.mutual_knn(x, 1)
    assert lists(mc) == [[1], [0], [], []]
    assert lists(mw) == [[1.0], [1.0], [], []]
    assert kc.tolist() == [[1], [0], [1], [2]]
    assert kw.tolist() == [[1.0], [1.0], [2.0], [7.0]]
    assert type(mc) is pairweave.GraphWrapper and type(mw) is pairweave.GraphWrapper
    # containers without membership sets: capacity 3*k
    for _ in range(2):
        mc.append(0, 5)
    with pytest.raises(OverflowError, match="Array has reached its maximum size"):
        mc.append(0, 5)


@pytest.mark.parametrize("seed,k,dim", [(0, 1, 2), (1, 5, 3), (2, 10, 8), (3, 4, 1)])
def test_matches_definition(pairweave, seed, k, dim):
    x, _ = make_blobs(n=250, centers=4, dim=dim, seed=seed)
    mc, mw, kc, kw = pairweave.mutual_knn(x, k)
    conn, wts, idx, weights = ref.mutual_knn(x, k)
    assert lists(mc) == conn
    got_w = mw.to_numpy_all()
    assert all(np.array_equal(a, np.array(b, dtype=np.float32)) for a, b in zip(got_w, wts))
    assert kc.dtype == np.int64 and kc.shape == (250, k) and np.array_equal(kc, idx)
    assert not kc.flags.c_contiguous and kc.base is not None
    assert kw.dtype == np.float32 and kw.flags.c_contiguous and kw.flags.owndata
    assert np.array_equal(kw, weights)
    # symmetric, each entry carrying the distance of its pair
    for i, row in enumerate(conn):
        for v in row:
            assert i in conn[v]


def test_complete_graph_and_padding(pairweave):
    x = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 2.0], [3.0, 3.0], [-1.0, 5.0]])
    mc, mw, _, _ = pairweave.mutual_knn(x, 4)
    d = np.linalg.norm(x[:, None] - x[None], axis=2)
    for i, row in enumerate(lists(mc)):
        assert sorted(row) == [j for j in range(5) if j != i]
        assert row == sorted(row, key=lambda j: d[i, j])
    # k >= n: the query pads with index n, which is no row of the table
    with pytest.raises(IndexError, match="out of bounds for axis 0 with size 5"):
        pairweave.mutual_knn(x, 5)


def test_duplicate_point_may_loop_to_itself(pairweave):
    x = np.array([[0.0], [0.0], [5.0], [5.1]])
    conn, _, _, _ = ref.mutual_knn(x, 1)
    mc, mw, _, _ = pairweave.mutual_knn(x, 1)
    assert lists(mc) == conn
    loops = [i for i, row in enumerate(conn) if i in row]
    for i in loops:
        assert mw.to_numpy(i)[lists(mc)[i].index(i)] == 0.0


def test_p_has_no_effect_and_is_validated(pairweave):
    x, _ = make_blobs(n=60, seed=4)
    a = pairweave.mutual_knn(x, 3)
    b = pairweave.mutual_knn(x, 3, p=1)
    assert lists(a[0]) == lists(b[0]) and np.array_equal(a[3], b[3])
    with pytest.raises(TypeError, match="an integer is required"):
        pairweave.mutual_knn(x, 3, p="2")


@pytest.mark.parametrize(
    "make,exc,msg",
    [
        (lambda x: x.astype(np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (lambda x: np.asfortranarray(np.c_[x, x, x]), ValueError, "contiguous"),
        (lambda x: x.reshape(-1), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (lambda x: x.tolist(), TypeError, "list"),
    ],
)
def test_binding_rejects(pairweave, make, exc, msg):
    x, _ = make_blobs(n=20, seed=1)
    with pytest.raises(exc, match=re.escape(msg)):
        pairweave.mutual_knn(make(x), 2)


def test_binding_messages(pairweave):
    x, _ = make_blobs(n=20, seed=1)
    ro = x.copy()
    ro.setflags(write=False)
    with pytest.raises(ValueError):
        pairweave.mutual_knn(ro, 2)
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'k'"):
        pairweave.mutual_knn(x, 2, k=2)
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        pairweave.mutual_knn(x, 2**31)
    # k = 0: the query returns one-dimensional arrays
    with pytest.raises(ValueError, match=re.escape("Buffer has wrong number of dimensions (expected 2, got 1)")):
        pairweave.mutual_knn(x, 0)


def test_module_names_are_looked_up_at_call_time(pairweave, monkeypatch):
    x, _ = make_blobs(n=40, seed=2)
    seen = []
    real = pairweave.KDTree

    def tree(data):
        seen.append(np.asarray(data).shape)
        return real(data)

    monkeypatch.setattr(pairweave, "KDTree", tree)
    pairweave.mutual_knn(x, 3)
    assert seen == [(40, 2)]

    class Bad:
        def __init__(self, data):
            pass

        def query(self, x, k, workers):
            assert workers == -1
            idx = np.tile(np.arange(k), (len(x), 1))
            idx[3, 1] = -1  # a neighbour index outside the table
            return np.zeros((len(x), k)), idx

    monkeypatch.setattr(pairweave, "KDTree", Bad)
    with pytest.raises(IndexError, match="index -1 is out of bounds"):
        pairweave.mutual_knn(x, 3)

    class NotArrays(Bad):
        def query(self, x, k, workers):
            return [1, 2, 3]

    monkeypatch.setattr(pairweave, "KDTree", NotArrays)
    with pytest.raises(ValueError, match=re.escape("too many values to unpack (expected 2)")):
        pairweave.mutual_knn(x, 3)


def test_rows_naming_a_point_twice_give_an_entry_per_naming(pairweave, monkeypatch):
    """A query table whose rows repeat neighbours (a rebound tree may give one):
    each position of nb's row that names i adds nb to list i once more."""
    table = np.array([[0, 1, 1, 2], [1, 0, 0, 2], [2, 0, 1, 1], [3, 2, 2, 0], [4, 3, 3, 3]])

    class Repeating:
        def __init__(self, data):
            pass

        def query(self, x, k, workers):
            return np.arange(15, dtype=float).reshape(5, 3), table[:, :k].copy()

    monkeypatch.setattr(pairweave, "KDTree", Repeating)
    x = np.zeros((5, 2))
    mc, mw, _, _ = pairweave.mutual_knn(x, 2)
    expected = [[nb for nb in table[i, 1:3] for j in range(1, 3) if table[nb, j] == i] for i in range(5)]
    assert lists(mc) == expected
    dist = np.arange(15, dtype=np.float32).reshape(5, 3)
    assert lists(mw) == [[float(dist[i, 1 + l]) for l, nb in enumerate(table[i, 1:3])
                          for j in range(1, 3) if table[nb, j] == i] for i in range(5)]


# ---- _knn_distances: the tree query's distances, found natively ----------------------------------

def _lattice(side, dim, spacing=1.0):
    axes = np.meshgrid(*[np.arange(side) * spacing] * dim, indexing="ij")
    return np.stack([a.ravel() for a in axes], axis=1)


_RNG = np.random.default_rng(7)
TABLE_SETS = {
    "blobs 8-D": make_blobs(n=400, centers=4, dim=8, seed=5)[0],
    "lattice": _lattice(5, 3),
    "tenth lattice": _lattice(4, 3, 0.1),
    "copies": np.repeat(_RNG.normal(size=(50, 2)), 3, axis=0),
    "integers in 1-D": _RNG.integers(0, 15, size=(120, 1)).astype(float),
    "9-D, large values": _RNG.normal(size=(150, 9)) * 1e6,
    "near 1e-150": _RNG.normal(size=(80, 5)) * 1e-150,
}


@pytest.mark.parametrize("k", [1, 2, 6, "n"])
@pytest.mark.parametrize("name", TABLE_SETS)
def test_distances_equal_the_tree_query(pairweave, name, k):
    from scipy.spatial import KDTree
    x = np.ascontiguousarray(TABLE_SETS[name], dtype=np.float64)
    n = x.shape[0]
    k = n if k == "n" else k
    dist = pairweave._knn_distances(x, k)
    assert dist.dtype == np.float64 and dist.flags.c_contiguous
    assert dist.tobytes() == KDTree(x).query(x, k=k)[0].reshape(n, k).tobytes()


def test_distances_closed_where_the_tree_is_rebound_or_values_not_finite(pairweave, monkeypatch):
    x, _ = make_blobs(n=20, seed=1)
    monkeypatch.setattr(pairweave, "KDTree", lambda data: None)
    assert pairweave._knn_distances(x, 2) is None  # the caller asks the rebound tree
    monkeypatch.undo()
    x[3, 0] = np.nan
    assert pairweave._knn_distances(x, 2) is None


@pytest.mark.parametrize("make, k, exc, msg", [
    (lambda x: x, 0, ValueError, "k must be between 1 and the 20 rows of X, got 0"),
    (lambda x: x, 21, ValueError, "k must be between 1 and the 20 rows of X, got 21"),
    (lambda x: x.astype(np.float32), 2, ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (lambda x: None, 2, TypeError, "X must be an array, not None"),
])
def test_distances_rejects(pairweave, make, k, exc, msg):
    x, _ = make_blobs(n=20, seed=1)
    with pytest.raises(exc, match=re.escape(msg)):
        pairweave._knn_distances(make(x), k)



@pytest.mark.parametrize("shape", ["blobs", "lattice with duplicates"])
def test_blocks_of_rows_of_the_table(pairweave, shape):
    from scipy.spatial import KDTree

    if shape == "blobs":
        x, _ = make_blobs(n=300, centers=4, dim=3, seed=5)
    else:  # many equal distances: rows with ties are asked of the tree's query
        x = np.ascontiguousarray(np.vstack([np.indices((5, 5, 4)).reshape(3, -1).T.astype(float)] * 2))
    dist, idx = KDTree(x).query(x, k=7)
    for start, stop in [(0, len(x)), (37, 150), (len(x), len(x))]:
        got_dist, got_idx = pairweave._knn_rows(x, 6, start, stop)
        assert got_idx.dtype == np.int64 and got_dist.shape == (stop - start, 7)
        np.testing.assert_array_equal(got_dist, dist[start:stop])
        np.testing.assert_array_equal(got_idx, idx[start:stop])
    with pytest.raises(ValueError, match="start and stop"):
        pairweave._knn_rows(x, 6, 5, len(x) + 1)
    assert pairweave._knn_rows(np.full((20, 2), np.nan), 3, 0, 5) is None

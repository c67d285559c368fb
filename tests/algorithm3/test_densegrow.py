"""Seeded DBSCAN: the driver's passes, the growth of one cluster, their errors."""

import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest
from sklearn.cluster import DBSCAN
from sklearn.neighbors import BallTree

import density_reference as ref
from kbtest import load, make_blobs, raises

DG = load("densegrow")
dbscan = DG.semi_supervised_dbscan
expand_cluster = DG.expand_cluster
OOB = "Out of bounds on buffer access (axis 0)"


def line(*xs):
    """Points on a line, one per row."""
    return np.array(xs, dtype=np.float64).reshape(-1, 1)


def i32(*values):
    return np.array(values, dtype=np.int32)


# eps 0.6 on these lines links only neighbours 0.5 apart.
PASS_CASES = [
    # the non-core labelled seed (pass 1) reaches the contested point before the core one (pass 2)
    ("pass 1 before pass 2", line(-0.5, 0, 0.5, 1.0), 3, i32(-1, 1, -1, 0), [1, 1, 0, 0]),
    # two core seeds of one pass: the lower index wins the point between them
    ("index order", line(0, 0.5, 1.0), 2, i32(1, -1, 0), [1, 1, 0]),
    ("index order swapped", line(0, 0.5, 1.0), 2, i32(0, -1, 1), [0, 0, 1]),
    # a labelled point spreads whatever its density, through same-class points only
    ("labelled spreads", line(0, 0.5, 1.0, 1.5), 10, i32(2, -1, 2, 3), [2, 2, 2, 3]),
    # point 0 is seen as non-core first, then claimed as a border point of -2;
    # clusters numbered in the order found; the far point is noise
    ("border claimed later", line(0, 0.5, 1.0, 1.4, 10, 10.5, 11, 50), 3, i32(*[-1] * 8),
     [-2, -2, -2, -2, -3, -3, -3, -1]),
    ("labels below -1 are unlabelled", line(0, 0.5, 1.0, 1.4, 10, 10.5, 11, 50), 3,
     i32(-5, -1, -2, -1, -9, -1, -1, -3), [-2, -2, -2, -2, -3, -3, -3, -1]),
    ("isolated labelled point", line(0, 5, 5.5), 2, i32(4, -1, -1), [4, -2, -2]),
    ("two unlinked seeds of one class", line(0, 9), 2, i32(1, 1), [1, 1]),
    ("min_samples 0 leaves no noise", line(0, 9, 20), 0, i32(-1, -1, -1), [-2, -3, -4]),
]


@pytest.mark.parametrize("name, data, min_samples, labels, expected", PASS_CASES, ids=[c[0] for c in PASS_CASES])
def test_passes(name, data, min_samples, labels, expected):
    before = labels.copy()
    out = dbscan(data, 0.6, min_samples, labels, "minkowski", 2)
    assert out.dtype == np.int32 and out.shape == (data.shape[0],)
    assert out.tolist() == expected
    np.testing.assert_array_equal(labels, before)


def test_no_rows():
    out = dbscan(np.empty((0, 3)), 1.0, 3, np.empty(0, np.int32), "minkowski", 2)
    assert out.dtype == np.int32 and out.shape == (0,)


def generated_cases(count, seed):
    rng = np.random.default_rng(seed)
    metrics = [("minkowski", 2), ("minkowski", 1), ("minkowski", 3), ("manhattan", 2), ("chebyshev", 5),
               ("euclidean", 2)]
    for _ in range(count):
        n = int(rng.integers(1, 80))
        data = rng.normal(size=(n, int(rng.integers(1, 4)))) * rng.uniform(0.5, 3)
        if rng.random() < 0.3:
            data = np.round(data)  # many equal distances
        labels = np.full(n, -1, np.int32)
        picked = rng.random(n) < rng.uniform(0, 0.3)
        labels[picked] = rng.integers(-3, 4, picked.sum())
        metric, p = metrics[rng.integers(len(metrics))]
        yield data, float(rng.uniform(0.2, 2)), int(rng.integers(-1, 7)), labels, metric, p


def test_matches_the_model_on_generated_data():
    for data, eps, min_samples, labels, metric, p in generated_cases(150, seed=7):
        expected = ref.seeded_dbscan(data, eps, min_samples, labels, metric, p)
        out = dbscan(data, eps, min_samples, labels, metric, p)
        np.testing.assert_array_equal(out, expected, err_msg=f"{metric} p={p} eps={eps} min_samples={min_samples}")


def test_all_unlabelled_is_plain_dbscan():
    data, _ = make_blobs(n=600, centers=4, dim=3, seed=3, spread=1.2)
    noise = np.random.default_rng(3).uniform(-12, 12, size=(60, 3))
    data = np.ascontiguousarray(np.vstack([data, noise]))
    out = dbscan(data, 0.9, 6, np.full(len(data), -1, np.int32), "minkowski", 2)
    sk = DBSCAN(eps=0.9, min_samples=6).fit(data)
    np.testing.assert_array_equal(out == -1, sk.labels_ == -1)
    core = sk.core_sample_indices_
    pairs = set(zip(out[core].tolist(), sk.labels_[core].tolist()))
    assert len(pairs) == len(set(sk.labels_[core])) == len({a for a, _ in pairs})  # same partition
    first_core = [core[out[core] == c].min() for c in sorted(set(out[core]), reverse=True)]
    assert first_core == sorted(first_core)  # -2, -3, ... in the order of their lowest core point


class Spy:
    """Stands in for a tree class and records how it is built and queried."""

    def __init__(self, cls, log):
        self.cls, self.log = cls, log

    def __call__(self, *args, **kwargs):
        self.log.append((self.cls.__name__, len(args), kwargs))
        tree = self.cls(*args, **kwargs)
        spy = self

        class Tree:
            def __getattr__(self, name):
                method = getattr(tree, name)

                def call(*a, **kw):
                    spy.log.append((name, a[0] is self, kw))
                    return method(tree if a and a[0] is self else a[0], *a[1:], **kw)
                return call
        return Tree()


@pytest.mark.parametrize("metric, p, expected", [
    ("minkowski", 2, [("KDTree", 1, {}), ("query_ball_tree", True, {"r": 0.75})]),
    ("minkowski", 3, [("BallTree", 1, {"metric": "minkowski", "p": 3}), ("query_radius", False, {"r": 0.75})]),
    ("manhattan", 2, [("BallTree", 1, {"metric": "manhattan"}), ("query_radius", False, {"r": 0.75})]),
    ("euclidean", 2, [("BallTree", 1, {"metric": "euclidean"}), ("query_radius", False, {"r": 0.75})]),
])
def test_metric_branches(monkeypatch, metric, p, expected):
    from scipy.spatial import KDTree
    log = []
    monkeypatch.setattr(DG, "KDTree", Spy(KDTree, log))
    monkeypatch.setattr(DG, "BallTree", Spy(BallTree, log))
    data = line(0, 0.5, 1.0, 3)
    out = dbscan(data, 0.75, 2, i32(-1, -1, -1, -1), metric, p)
    assert log == expected
    assert out.tolist() == [-2, -2, -2, -1]


def test_rebound_expand_cluster_is_called_with_eight_positional_arguments(monkeypatch):
    calls = []

    def recorder(*args, **kwargs):
        calls.append((len(args), kwargs, args[5], args[6]))
        return expand_cluster(*args)

    monkeypatch.setattr(DG, "expand_cluster", recorder)
    out = dbscan(line(-0.5, 0, 0.5, 1.0, 7, 7.5), 0.6, 3, i32(-1, 1, -1, 0, -1, -1), "minkowski", 2)
    assert out.tolist() == [1, 1, 0, 0, -1, -1]
    assert calls == [(8, {}, 3, 0), (8, {}, 1, 1)]


def numpy_with(**overrides):
    ns = types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith("__")})
    ns.__dict__.update(overrides)
    return ns


def test_rebound_numpy_is_used(monkeypatch):
    made = []

    def empty(size, dtype):
        made.append((size, dtype))
        return np.empty(16, dtype=dtype)

    monkeypatch.setattr(DG, "np", numpy_with(empty=empty))
    data = line(0, 0.5, 1.0, 1.4, 10, 10.5, 11, 50)
    out = dbscan(data, 0.6, 3, np.full(8, -1, np.int32), "minkowski", 2)
    assert out.tolist() == [-2, -2, -2, -2, -3, -3, -3, -1]
    assert made == [(2147483647, np.int32)] * 2


@pytest.mark.parametrize("kwargs, exc, msg", [
    ({"data": None}, TypeError, "data must be an array, not None"),
    ({"labels": None}, TypeError, "labels must be an array, not None"),
    ({"labels": i32(-1, -1)}, ValueError, "labels has 2 entries, fewer than the 3 rows of data"),
    ({"metric": 3}, TypeError, "Argument 'metric' has incorrect type (expected str, got int)"),
    ({"labels": np.full(3, -1, np.int64)}, ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
])
def test_driver_refuses_bad_input(kwargs, exc, msg):
    args = dict(data=line(0, 1, 2), eps=1.0, min_samples=2, labels=i32(-1, -1, -1), metric="minkowski", p=2)
    args.update(kwargs)
    with raises(exc, msg):
        dbscan(**args)


@pytest.mark.parametrize("metric", ["nonsense", None])
def test_tree_errors_propagate(metric):
    with pytest.raises((ValueError, TypeError)):
        dbscan(line(0, 1, 2), 1.0, 2, i32(-1, -1, -1), metric, 2)


def test_longer_labels_are_accepted():
    out = dbscan(line(0, 0.5), 0.6, 2, i32(3, -1, 7), "minkowski", 2)
    assert out.tolist() == [3, 3]


# ---- expand_cluster called directly ----------------------------------------------

def fresh(n):
    return np.full(n, -1, np.int32), np.zeros(n, np.int8)


def grow(lists, seed, cluster_id=-2, labels=None, min_samples=2, n=None):
    n = len(lists) if n is None else n
    clusters, visited = fresh(n)
    labels = np.full(n, -1, np.int32) if labels is None else labels
    expand_cluster(None, min_samples, labels, clusters, visited, seed, cluster_id, lists)
    return clusters, visited


CHAIN = [[0, 1], [0, 1, 2], [1, 2, 3], [2, 3]]  # a path: every inner point is core at min_samples 3


@pytest.mark.parametrize("entries", [
    CHAIN,
    [tuple(e) for e in CHAIN],
    [np.array(e, dtype=np.int64) for e in CHAIN],
    [np.array(e, dtype=np.int32) for e in CHAIN],
    [np.array(e, dtype=np.int64)[::-1][::-1] for e in CHAIN],
    [range(e[0], e[-1] + 1) for e in CHAIN],
    [[np.int16(v) for v in e] for e in CHAIN],
], ids=["list", "tuple", "int64", "int32", "strided", "range", "numpy ints"])
def test_neighbour_entries_of_any_sequence(entries):
    clusters, visited = grow(entries, 1, min_samples=3)
    assert clusters.tolist() == [-2, -2, -2, -2] and visited.tolist() == [1, 1, 1, 1]


@pytest.mark.parametrize("seed, expected", [
    (0, [-2, -1, -1, -1]),   # not a core point: claims itself alone
    (-1, [-1, -1, -1, -2]),  # counts from the end
    (-4, [-2, -1, -1, -1]),
    (1, [-2, -2, -2, -2]),
])
def test_seed(seed, expected):
    assert grow(CHAIN, seed, min_samples=3)[0].tolist() == expected


def test_growth_does_not_cross_other_classes():
    labels = i32(-1, -1, 5, -1)
    clusters, _ = grow(CHAIN, 0, cluster_id=4, labels=labels, min_samples=1)
    assert clusters.tolist() == [4, 4, -1, -1]
    clusters, _ = grow(CHAIN, 0, cluster_id=5, labels=labels, min_samples=1)
    assert clusters.tolist() == [5, 5, 5, 5]


def test_claimed_points_are_final_and_seen_points_claimable():
    clusters = i32(-1, 7, -1, -1)
    visited = np.array([1, 1, 0, 0], np.int8)  # point 0 seen as non-core, point 1 claimed
    expand_cluster(None, 1, np.full(4, -1, np.int32), clusters, visited, 2, -3, CHAIN)
    assert clusters.tolist() == [-1, 7, -3, -3]
    expand_cluster(None, 1, np.full(4, -1, np.int32), clusters, visited, 0, -4, [[0, 1]] * 4)
    assert clusters.tolist() == [-4, 7, -3, -3]


@pytest.mark.parametrize("seed, lists, exc, msg, claimed", [
    (4, CHAIN, IndexError, OOB, []),
    (-5, CHAIN, IndexError, OOB, []),
    (2**31, CHAIN, IndexError, OOB, []),
    (0, [[0, 4]] + CHAIN[1:], IndexError, OOB, [0]),
    (0, [[0, -5]] + CHAIN[1:], IndexError, OOB, [0]),
    (0, None, TypeError, "'NoneType' object is not subscriptable", [0]),
    (0, CHAIN[:1] + [[1, "x"]], TypeError, "an integer is required", [0, 1]),
    (0, CHAIN[:1] + [[1, 2**31]], OverflowError, "value too large to convert to int", [0, 1]),
    (0, CHAIN[:1], IndexError, "list index out of range", [0, 1]),
    (0, [[0, 1], 7] + CHAIN[2:], TypeError, "object of type 'int' has no len()", [0, 1]),
])
def test_expand_cluster_errors_keep_earlier_claims(seed, lists, exc, msg, claimed):
    clusters, visited = fresh(4)
    with raises(exc, msg):
        expand_cluster(None, 1, np.full(4, -1, np.int32), clusters, visited, seed, -2, lists)
    assert np.flatnonzero(clusters == -2).tolist() == claimed
    assert np.flatnonzero(visited).tolist() == claimed


def test_cluster_id_minus_one_is_refused():
    clusters, visited = fresh(4)
    with raises(ValueError, "cluster_id must not be -1, the label of unclaimed points"):
        expand_cluster(None, 1, np.full(4, -1, np.int32), clusters, visited, 0, -1, CHAIN)
    assert (clusters == -1).all() and (visited == 0).all()


def test_none_arrays_are_empty():
    with raises(IndexError, OOB):
        expand_cluster(None, 1, None, *fresh(4), 0, -2, CHAIN)
    clusters, visited = fresh(4)
    with raises(IndexError, OOB):
        expand_cluster(None, 1, np.full(4, -1, np.int32), clusters, None, 0, -2, CHAIN)


def test_queue_bound_of_a_rebound_empty(monkeypatch):
    """The queue lives in what np.empty gives: its length bounds the appends."""
    storage = np.full(5, 99, np.int32)
    monkeypatch.setattr(DG, "np", numpy_with(empty=lambda size, dtype: storage))
    clusters, visited = fresh(4)
    with raises(IndexError, OOB):
        expand_cluster(None, 1, np.full(4, -1, np.int32), clusters, visited, 0, -2, CHAIN)
    assert storage.tolist() == [0, 0, 1, 0, 1]  # seed, then the neighbours of 0 and of 1 until full
    assert clusters.tolist() == [-2, -2, -1, -1]


def test_queue_does_not_reserve_its_capacity():
    """A growth runs under an address-space limit far below the 8 GiB the capacity would take."""
    script = textwrap.dedent("""
        import resource
        import numpy as np
        from kestrovan_beta.algorithms.src.algorithm3.binaries import densegrow
        pages = int(open("/proc/self/statm").read().split()[0])
        limit = pages * resource.getpagesize() + (512 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        n = 20000
        lists = [[max(i - 1, 0), i, min(i + 1, n - 1)] for i in range(n)]
        clusters = np.full(n, -1, np.int32)
        visited = np.zeros(n, np.int8)
        for _ in range(3):
            clusters[:] = -1
            visited[:] = 0
            densegrow.expand_cluster(None, 3, np.full(n, -1, np.int32), clusters, visited, 0, -2, lists)
        assert (clusters == -2).all()
    """)
    subprocess.run([sys.executable, "-c", script], check=True, cwd=".")

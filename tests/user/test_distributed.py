"""Fits on a dask.array: neighbour queries on a two-worker LocalCluster, labels as on one machine.

The cluster runs its workers as threads of this process (processes=False):
it starts in a fraction of a second and the tasks still go through the
scheduler, the row blocks and the workers' own copies of the point set.
"""

import os
import re
import sys

import numpy as np
import pytest

distributed = pytest.importorskip(
    "distributed", reason="dask[distributed] is not installed (pip install 'kestrovan_beta[dask]')")
da = pytest.importorskip("dask.array", reason="dask.array is not installed (pip install 'kestrovan_beta[dask]')")

from scipy.spatial import KDTree  # noqa: E402
from sklearn.neighbors import BallTree  # noqa: E402

import kestrovan_beta._distributed as dist  # noqa: E402
from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut  # noqa: E402
from kestrovan_beta._chains import _module  # noqa: E402
from kestrovan_beta._input import _AlgorithmInput  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def noisy_blobs():
    """500 points in 3-D: four Gaussian groups and 10% uniform noise; 5% labelled (classes 10 to 13)."""
    rng = np.random.default_rng(4)
    centres = rng.uniform(-6, 6, size=(4, 3))
    truth = rng.integers(0, 4, size=450)
    X = np.vstack([centres[truth] + rng.normal(scale=0.7, size=(450, 3)), rng.uniform(-8, 8, size=(50, 3))])
    y = np.full(500, -1)
    picked = rng.choice(450, 25, replace=False)
    y[picked] = truth[picked] + 10
    return X, y


@pytest.fixture
def tasks(monkeypatch):
    """Counts the row-block tasks that the fit sends to the cluster."""
    sent = []
    run = dist.Session._run

    def counting(self, point_set, task, *args, **kwargs):
        sent.append(task.__name__)
        return run(self, point_set, task, *args, **kwargs)
    monkeypatch.setattr(dist.Session, "_run", counting)
    return sent


ESTIMATORS = [
    SeededDBSCAN(eps=0.8, min_samples=5),
    SeededDBSCAN(),  # radius chosen from candidate k-nearest distances
    SeededDBSCAN(eps=1.2, metric="manhattan"),
    SeededDBSCAN(eps=0.9, metric="minkowski", p=3),
    MutualKNNSpreading(n_neighbors=6, random_state=0),
    MutualKNNSpreading(n_neighbors=3, random_state=5),  # leaves unreached points
]


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=repr)
@pytest.mark.filterwarnings("ignore::kestrovan_beta.UnreachedPointsWarning")
def test_labels_equal_the_one_machine_fit(client, noisy_blobs, tasks, estimator):
    X, y = noisy_blobs
    local = estimator.fit(X, y)
    expected = (local.transduction_.copy(), local.n_unreached_, getattr(local, "eps_", None))
    fitted = estimator.fit(da.from_array(X, chunks=((100, 250, 150), (3,))), y)
    assert tasks, "no neighbour query ran on the cluster"
    if isinstance(estimator, MutualKNNSpreading):
        assert set(tasks) == {"_knn_task", "_select_task"}
    elif estimator.eps == "auto":  # the candidate radii's query too
        assert "_knn_task" in tasks
    np.testing.assert_array_equal(fitted.transduction_, expected[0])
    assert (fitted.n_unreached_, getattr(fitted, "eps_", None)) == expected[1:]
    np.testing.assert_array_equal(fitted.predict(X[::7] + 0.01), local.predict(X[::7] + 0.01))


def test_rows_of_unknown_length_are_counted_first(client, noisy_blobs):
    X, y = noisy_blobs
    unknown = da.from_array(X, chunks=(120, 3))
    unknown = unknown[unknown[:, 0] > -np.inf]  # a filter: chunk lengths unknown until computed
    assert np.isnan(unknown.shape[0])
    expected = SeededDBSCAN(eps=0.8).fit(X, y).transduction_
    np.testing.assert_array_equal(SeededDBSCAN(eps=0.8).fit(unknown, y).transduction_, expected)


@pytest.mark.parametrize("estimator", [SpanningTreeCut(), MutualKNNSpreading(random_state=0)], ids=repr)
def test_without_a_cluster_the_array_fits_on_one_machine(client, noisy_blobs, tasks, monkeypatch, estimator):
    X, y = noisy_blobs
    expected = estimator.fit(X, y).transduction_.copy()
    if not isinstance(estimator, SpanningTreeCut):
        monkeypatch.setattr(dist, "current_client", lambda: None)
    np.testing.assert_array_equal(estimator.fit(da.from_array(X, chunks=200), y).transduction_, expected)
    assert not tasks


def test_tree_names_are_restored_after_a_fit(client, noisy_blobs):
    X, y = noisy_blobs
    SeededDBSCAN(eps=0.8).fit(da.from_array(X, chunks=200), y)
    densegrow, pairweave = _module("algorithm3", "densegrow"), _module("algorithm2", "pairweave")
    assert (densegrow.KDTree, densegrow.BallTree, pairweave.KDTree) == (KDTree, BallTree, KDTree)
    assert "_EdgesStandIn" not in {type(pairweave.informative_edges).__name__,
                                   type(pairweave._informative_edges_in_memory).__name__}


def test_blocks_cover_rows_in_order(client, noisy_blobs):
    X, _ = noisy_blobs
    Xd = da.from_array(X, chunks=((7, 300, 193), (3,)))
    with dist.Session.open(client, Xd) as session:
        assert session.bounds[0][0] == 0 and session.bounds[-1][1] == 500
        assert all(a[1] == b[0] for a, b in zip(session.bounds, session.bounds[1:]))
        offsets, indices = session.radius(0.8)
        assert offsets.dtype == np.int64 and indices.dtype == np.int32
        expected = list(map(list, KDTree(X).query_ball_point(X, r=0.8, return_sorted=True)))
        assert [list(indices[offsets[i]:offsets[i + 1]]) for i in range(500)] == expected
        d, i = session.knn(4)
        d_ref, i_ref = KDTree(X).query(X, k=4)
        np.testing.assert_array_equal(d, d_ref)
        np.testing.assert_array_equal(i, i_ref)
        assert session.bytes_to_client >= X.nbytes + indices.nbytes + offsets.nbytes


@pytest.mark.parametrize("shape", ["blobs", "lattice with duplicates"])
def test_selection_on_workers_gives_the_same_lists(client, noisy_blobs, shape):
    X, y = noisy_blobs
    if shape != "blobs":  # many equal distances and sums; repeated points give self-loops
        X = np.vstack([np.indices((6, 6, 6)).reshape(3, -1).T.astype(float)] * 2)[:400]
        y = np.where(np.arange(400) % 37 == 0, np.arange(400) % 3, -1)
    pairweave = _module("algorithm2", "pairweave")
    data = np.ascontiguousarray(X, dtype=np.float64)
    algorithm_input = _AlgorithmInput(data, y)
    mutual, mutual_weights, _, _ = pairweave.mutual_knn(data, 5)
    np.random.seed(3)
    with dist.Session.open(client, da.from_array(data, chunks=150)) as session:
        got = session.informative_edges(algorithm_input, 5, mutual, mutual_weights, session.sets[0])
    expected = pairweave._informative_edges_in_memory(algorithm_input, 5, mutual, mutual_weights)
    # Neither step draws from NumPy's global generator.
    assert np.random.random_sample() == np.random.RandomState(3).random_sample()
    for a, b in zip(got, expected):
        for left, right in zip(a.to_numpy_all(), b.to_numpy_all()):
            np.testing.assert_array_equal(left, right)


@pytest.mark.parametrize("case", ["distinct rows reordered", "repeated rows", "a row not among the points"])
def test_rows_of_a_reordered_point_set_are_found(case):
    rng = np.random.default_rng(2)
    points = rng.normal(size=(300, 4))
    points[50] = points[10]
    points[60] = -0.0  # equal values, different bits from 0.0
    points[61] = 0.0
    distinct = np.unique(points, axis=0)  # one of the rows 60 and 61 stands for both
    data = distinct[rng.permutation(distinct.shape[0])]
    if case == "repeated rows":
        data = points[rng.integers(0, 300, size=500)]
    if case == "a row not among the points":
        data[7, 2] = np.nextafter(data[7, 2], np.inf)
    rows = dist._matching_rows(points, data)
    if case == "a row not among the points":
        assert rows is None
    else:
        np.testing.assert_array_equal(points[rows].view(np.uint64), data.view(np.uint64))


def _bad(kind, X):
    X = X.copy()
    if kind == "nan":
        X[3, 1] = np.nan
        return X
    if kind == "inf":
        X[-1, 0] = np.inf
        return X
    if kind == "one dimension":
        return X[:, 0]
    return X[:, :, None]  # three dimensions


@pytest.mark.parametrize("kind", ["nan", "inf", "one dimension", "three dimensions"])
@pytest.mark.parametrize("estimator", [SeededDBSCAN(eps=0.8), MutualKNNSpreading()], ids=repr)
def test_bad_points_give_the_ndarray_error(client, noisy_blobs, kind, estimator):
    X, y = noisy_blobs
    bad = _bad(kind, X)
    with pytest.raises(ValueError) as local:
        estimator.fit(bad, y)
    with pytest.raises(ValueError, match=re.escape(str(local.value))):
        estimator.fit(da.from_array(bad, chunks=200), y)


def test_bad_parameters_are_refused_before_data_moves(client, noisy_blobs, monkeypatch):
    X, y = noisy_blobs
    monkeypatch.setattr(dist.Session, "open", None)  # any use fails the test with a TypeError
    with pytest.raises(ValueError, match="eps"):
        SeededDBSCAN(eps=-1.0).fit(da.from_array(X, chunks=200), y)


def test_a_failed_block_fails_the_fit(client, noisy_blobs, monkeypatch):
    X, y = noisy_blobs
    task = dist._radius_task

    def failing(token, points, rows, key, start, stop, *args):
        if start > 0:
            raise RuntimeError("block lost")
        return task(token, points, rows, key, start, stop, *args)
    monkeypatch.setattr(dist, "_radius_task", failing)
    estimator = SeededDBSCAN(eps=0.8)
    with pytest.raises(RuntimeError, match="block lost"):
        estimator.fit(da.from_array(X, chunks=100), y)
    assert not hasattr(estimator, "transduction_")
    assert _module("algorithm3", "densegrow").KDTree is KDTree


@pytest.mark.slow
def test_a_worker_lost_mid_run_is_replaced(noisy_blobs, monkeypatch, tmp_path):
    """The worker process that runs the first block dies: its tasks run again on the other worker."""
    cloudpickle = pytest.importorskip("cloudpickle")
    X, y = noisy_blobs
    task, marker = dist._knn_task, str(tmp_path / "died")

    def dying(token, points, rows, key, start, stop, *args):
        if not os.path.exists(marker):
            open(marker, "w").close()
            os._exit(1)
        return task(token, points, rows, key, start, stop, *args)
    cloudpickle.register_pickle_by_value(sys.modules[__name__])  # the workers cannot import this file
    monkeypatch.setattr(dist, "_knn_task", dying)
    estimator = MutualKNNSpreading(n_neighbors=6, random_state=0)
    expected = estimator.fit(X, y).transduction_.copy()
    try:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=":0") as cluster, distributed.Client(cluster):
            fitted = estimator.fit(da.from_array(X, chunks=100), y)
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    assert os.path.exists(marker)
    np.testing.assert_array_equal(fitted.transduction_, expected)

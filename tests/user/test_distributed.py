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


@pytest.fixture(scope="module")
def lattice():
    """A 6 x 6 x 6 lattice, every point twice: equal distances everywhere, 10 labelled points."""
    X = np.ascontiguousarray(np.vstack([np.indices((6, 6, 6)).reshape(3, -1).T.astype(float)] * 2))
    y = np.where(np.arange(X.shape[0]) % 43 == 0, np.arange(X.shape[0]) % 3, -1)
    return X, y


@pytest.fixture
def tasks(monkeypatch):
    """The task functions that the fit sends to the cluster, one entry per query."""
    sent = []
    run = dist.ClusterSource._run

    def counting(self, points, task, *args, **kwargs):
        sent.append(task.__name__)
        return run(self, points, task, *args, **kwargs)
    monkeypatch.setattr(dist.ClusterSource, "_run", counting)
    return sent


ESTIMATORS = [  # seeded: on the lattice the chain's order of the points decides ties
    SeededDBSCAN(eps=0.8, min_samples=5, random_state=0),
    SeededDBSCAN(random_state=1),  # radius chosen from candidate k-nearest distances
    SeededDBSCAN(eps=1.2, metric="manhattan", random_state=2),
    SeededDBSCAN(eps=0.9, metric="minkowski", p=3, random_state=3),
    MutualKNNSpreading(n_neighbors=6, random_state=0),
    MutualKNNSpreading(n_neighbors=3, random_state=5),  # leaves unreached points
]


@pytest.mark.parametrize("data", ["noisy_blobs", "lattice"])
@pytest.mark.parametrize("estimator", ESTIMATORS, ids=repr)
@pytest.mark.filterwarnings("ignore::kestrovan_beta.UnreachedPointsWarning")
def test_labels_equal_the_one_machine_fit(client, request, tasks, estimator, data):
    X, y = request.getfixturevalue(data)
    local = estimator.fit(X, y)
    expected = (local.transduction_.copy(), local.n_unreached_, getattr(local, "eps_", None), dict(local.routes_))
    fitted = estimator.fit(da.from_array(X, chunks=((100, 250, X.shape[0] - 350), (3,))), y)
    if isinstance(estimator, MutualKNNSpreading):
        want = {"knn_task"}
    else:  # Euclidean: pairs from parts of the tree; other metrics: blocks of rows
        want = {"pairs_task" if estimator.p == 2 and estimator.metric == "minkowski" else "radius_task"}
    if getattr(estimator, "eps", None) == "auto":
        want.add("knn_task")  # the candidate radii's query too
    assert set(tasks) == want
    np.testing.assert_array_equal(fitted.transduction_, expected[0])
    assert (fitted.n_unreached_, getattr(fitted, "eps_", None)) == expected[1:3]
    served = {"neighbours", "candidates"} & set(expected[3])
    assert fitted.routes_ == {**expected[3], **{stage: "cluster" for stage in served}}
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


@pytest.mark.parametrize("blocks", [1, 3, 7])
@pytest.mark.parametrize("metric, p", [("minkowski", 2), ("minkowski", 3), ("euclidean", 2)])
def test_blocks_of_rows_give_the_whole_query(client, lattice, blocks, metric, p):
    X, _ = lattice
    source = dist.ClusterSource(client, blocks=blocks)
    try:
        offsets, indices = source.radius_rows(X, 1.0, metric, p)
        d, i = source.knn_table(X, 5, metric, p)
    finally:
        source.close()
    if metric == "minkowski" and p == 2:
        expected = KDTree(X).query_ball_tree(KDTree(X), r=1.0)
    else:
        expected = BallTree(X, metric=metric, **({"p": p} if metric == "minkowski" else {})).query_radius(X, r=1.0)
    assert offsets.dtype == np.int64 and indices.dtype == np.int32
    assert [indices[offsets[r]:offsets[r + 1]].tolist() for r in range(X.shape[0])] == \
        [sorted(row) for row in expected]
    tree = KDTree(X) if p == 2 else BallTree(X, metric=metric, p=p)
    d_ref, i_ref = tree.query(X, k=5)
    np.testing.assert_array_equal(d, d_ref)
    np.testing.assert_array_equal(i, i_ref)
    assert i.dtype == np.int64
    if metric == "minkowski" and p == 2:  # each pair once (a point with itself too), as two int32
        radius_bytes = 4 * (indices.shape[0] + X.shape[0])
    else:  # each block's offsets start at 0
        radius_bytes = offsets.nbytes + 8 * (blocks - 1) + indices.nbytes
    assert source.bytes_to_client == radius_bytes + d.nbytes + i.nbytes // 2  # indices travel as int32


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

    class NoData:  # any computation fails the test
        def compute(self, *args, **kwargs):
            raise AssertionError("data moved")
    monkeypatch.setattr(dist, "current_client", NoData)
    with pytest.raises(ValueError, match="eps"):
        SeededDBSCAN(eps=-1.0).fit(da.from_array(X, chunks=200), y)


@pytest.mark.parametrize("name, metric", [("pairs_task", "minkowski"), ("radius_task", "manhattan")])
def test_a_failed_block_fails_the_fit(client, noisy_blobs, monkeypatch, name, metric):
    X, y = noisy_blobs
    task = getattr(dist, name)

    def failing(points, first, *args):  # every piece but the first fails
        if first > 0:
            raise RuntimeError("block lost")
        return task(points, first, *args)
    failing.__name__ = name
    monkeypatch.setattr(dist, name, failing)
    estimator = SeededDBSCAN(eps=0.8, metric=metric)
    with pytest.raises(RuntimeError, match="block lost"):
        estimator.fit(da.from_array(X, chunks=100), y)
    assert not hasattr(estimator, "transduction_")
    # The fit's own context is gone: the next fit of the thread queries its own tree.
    expected = SeededDBSCAN(eps=0.8, metric=metric).fit(X, y)
    np.testing.assert_array_equal(estimator.fit(X, y).transduction_, expected.transduction_)
    assert estimator.routes_ == expected.routes_ != {"neighbours": "cluster"}


@pytest.mark.slow
def test_a_worker_lost_mid_run_is_replaced(noisy_blobs, monkeypatch, tmp_path):
    """The worker process that runs the first block dies: its tasks run again on the other worker."""
    cloudpickle = pytest.importorskip("cloudpickle")
    X, y = noisy_blobs
    task, marker = dist.knn_task, str(tmp_path / "died")

    def knn_task(points, start, stop, *args):
        if not os.path.exists(marker):
            open(marker, "w").close()
            os._exit(1)
        return task(points, start, stop, *args)
    cloudpickle.register_pickle_by_value(sys.modules[__name__])  # the workers cannot import this file
    monkeypatch.setattr(dist, "knn_task", knn_task)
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


# ---- partitioned points (SeededDBSCAN): cells with halos, no process holding every point --------------

import dask  # noqa: E402
from sklearn.datasets import make_moons  # noqa: E402

import kestrovan_beta._partition as part  # noqa: E402


@pytest.fixture(scope="module")
def process_client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture
def partitioned():
    """Every dask array is partitioned, whatever its size, into five cells."""
    with dask.config.set({"kestrovan_beta.partition-bytes": 0, "kestrovan_beta.partition-cells": 5}):
        yield


def _moons():
    X, truth = make_moons(800, noise=0.08, random_state=1)
    y = np.where(np.random.default_rng(1).random(800) < 0.03, truth, -1)
    return X, y, 0.1, 5


def _lattice():
    """Every point twice, equal distances everywhere; the cells' borders fall on lattice planes."""
    X = np.vstack([np.indices((6, 6, 6)).reshape(3, -1).T.astype(float)] * 2)
    y = np.where(np.arange(X.shape[0]) % 43 == 0, np.arange(X.shape[0]) % 3, -1)
    return X, y, 1.0, 5


def _contested():
    """A half-step grid where a fifth of the points carry one of four classes: growths of different
    classes meet at border points and labelled points that are not core, so the shuffled order decides."""
    rng = np.random.default_rng(11)
    X = rng.integers(0, 8, size=(900, 2)).astype(float) + rng.choice([0, 0.5], size=(900, 2))
    y = np.where(rng.random(900) < 0.2, rng.integers(0, 4, 900), -1)
    return X, y, 0.71, 6


def _line():
    """One thin cluster through every cell, labelled near its two ends only (the middle cells have none)."""
    X = np.c_[np.linspace(0, 100, 3000), np.random.default_rng(7).normal(scale=0.05, size=3000)]
    y = np.full(3000, -1)
    y[[5, 2990]] = [1, 2]
    return X, y, 0.1, 4


def _blobs(noisy_blobs):
    return (*noisy_blobs, 0.8, 5)


DATA = {"blobs": _blobs, "moons": _moons, "lattice": _lattice, "contested": _contested, "line": _line}


@pytest.mark.parametrize("name", DATA)
def test_partitioned_labels_equal_the_one_machine_fit(process_client, partitioned, noisy_blobs, name):
    X, y, eps, min_samples = DATA[name](noisy_blobs) if name == "blobs" else DATA[name]()
    queries = X[::7] + 0.01
    for seed in (0, 1):
        estimator = SeededDBSCAN(eps=eps, min_samples=min_samples, random_state=seed)
        local = estimator.fit(X, y)
        expected = local.transduction_.copy(), local.predict(queries), local.predict_proba(queries)
        fitted = estimator.fit(da.from_array(X, chunks=X.shape[0] // 3 + 1), y)
        assert isinstance(fitted._fit_points, part.PartitionedPoints)
        np.testing.assert_array_equal(fitted.transduction_, expected[0])
        np.testing.assert_array_equal(fitted.predict(queries), expected[1])
        np.testing.assert_array_equal(fitted.predict_proba(queries), expected[2])
        assert (fitted.eps_, fitted.n_unreached_, fitted.routes_) == (eps, 0, {"neighbours": "cluster"})
        own = process_client.gather([process_client.submit(lambda s: s["points"].shape[0], cell)
                                     for cell in fitted._fit_points.cells])
        assert len(own) == 5 and max(own) < X.shape[0]  # no cell holds every point
    if name == "contested":  # the data makes the order matter: two seeds, two labellings
        assert not np.array_equal(SeededDBSCAN(eps=eps, min_samples=min_samples, random_state=0).fit(X, y).transduction_,
                                  expected[0])


def test_kd_cells_cover_space_once():
    sample = np.vstack([np.indices((4, 4)).reshape(2, -1).T.astype(float)] * 3)  # ties at every median
    lo, hi = part._kd_cells(sample, 5)
    assert lo.shape == (5, 2)
    probe = np.vstack([sample, sample + 0.5, [[-1e300, 1e300], [1e300, -1e300]]])
    inside = ((probe[:, None] >= lo) & (probe[:, None] < hi)).all(axis=2)
    assert (inside.sum(axis=1) == 1).all()


@pytest.mark.parametrize("estimator, X_of", [
    (SeededDBSCAN(eps="auto"), lambda X: X),  # the automatic radius
    (SeededDBSCAN(eps=0.8, metric="manhattan"), lambda X: X),
    (SeededDBSCAN(eps=0.8, metric="euclidean"), lambda X: X),  # its one-machine radius query is the ball tree's
    (MutualKNNSpreading(), lambda X: X),
    (SeededDBSCAN(eps=0.8), lambda X: X[:, :, None]),  # not rows of points: the ndarray's error
], ids=["auto", "manhattan", "euclidean", "mutual", "3-D"])
def test_what_is_not_partitioned(estimator, X_of, partitioned, noisy_blobs):
    X, _ = noisy_blobs
    assert not part.wanted(estimator, da.from_array(X_of(X)))


def test_size_decides_by_default(noisy_blobs):
    X, _ = noisy_blobs
    assert not part.wanted(SeededDBSCAN(eps=0.8), da.from_array(X))
    unknown = da.from_array(X, chunks=(120, 3))
    unknown = unknown[unknown[:, 0] > -np.inf]  # rows of unknown count
    with dask.config.set({"kestrovan_beta.partition-bytes": X.nbytes}):
        assert part.wanted(SeededDBSCAN(eps=0.8), da.from_array(X))
        assert not part.wanted(SeededDBSCAN(eps=0.8), unknown)


@pytest.mark.parametrize("name", ["_bucket_to_cells", "_cell_first", "_noise"])
def test_a_failed_task_fails_the_partitioned_fit(client, partitioned, noisy_blobs, monkeypatch, name):
    X, y = noisy_blobs

    def failing(*args):
        raise RuntimeError("cell lost")
    monkeypatch.setattr(part, name, failing)
    estimator = SeededDBSCAN(eps=0.8)
    with pytest.raises(RuntimeError, match="cell lost"):
        estimator.fit(da.from_array(X, chunks=100), y)
    assert not hasattr(estimator, "transduction_")


@pytest.mark.parametrize("kind", ["nan", "inf"])
def test_bad_points_give_the_ndarray_error_when_partitioned(client, partitioned, noisy_blobs, kind):
    X, y = noisy_blobs
    bad = _bad(kind, X)
    with pytest.raises(ValueError) as local:
        SeededDBSCAN(eps=0.8).fit(bad, y)
    with pytest.raises(ValueError, match=re.escape(str(local.value))):
        SeededDBSCAN(eps=0.8).fit(da.from_array(bad, chunks=200), y)


@pytest.mark.slow
def test_a_worker_lost_mid_partitioned_fit(noisy_blobs, monkeypatch, tmp_path, partitioned):
    """The worker process that runs the first cell dies: the cell is rebuilt on the other worker."""
    cloudpickle = pytest.importorskip("cloudpickle")
    X, y = noisy_blobs
    task, marker = part._cell_first, str(tmp_path / "died")

    def _cell_first(*args):
        if not os.path.exists(marker):
            open(marker, "w").close()
            os._exit(1)
        return task(*args)
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    monkeypatch.setattr(part, "_cell_first", _cell_first)
    estimator = SeededDBSCAN(eps=0.8, random_state=0)
    expected = estimator.fit(X, y).transduction_.copy()
    try:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=":0") as cluster, distributed.Client(cluster):
            fitted = estimator.fit(da.from_array(X, chunks=100), y)
            np.testing.assert_array_equal(fitted.transduction_, expected)
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    assert os.path.exists(marker)

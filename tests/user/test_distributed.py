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

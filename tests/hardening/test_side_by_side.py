"""Fits side by side (in threads, in worker processes, beside a fit on a
cluster) each give what the same fit gives alone: the same labels,
probabilities, fitted parameters or error. No thread outlives them, NumPy's
global generator is left as it was, and nothing is written to the working or
the temporary directory."""

import os
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV, StratifiedKFold

from kbtest import make_blobs, make_moons, partial_labels
from kestrovan_beta import MethodChooser, MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut

pytestmark = pytest.mark.filterwarnings("ignore::kestrovan_beta.UnreachedPointsWarning")


def data_sets():
    """Four small labelled sets: blobs, moons with string labels, a lattice (all
    distances tied), and 3-D blobs with duplicated rows."""
    blobs, truth = make_blobs(240, centers=3, seed=1)
    moons, halves = make_moons(200, seed=2)
    names = np.array(["-1", "north", "south"])[partial_labels(halves, 3, seed=2) + 1]
    lattice = np.argwhere(np.ones((12, 12))).astype(np.float64)
    corners = np.full(144, -1)
    corners[[0, 1, 142, 143]] = [5, 5, 9, 9]
    copies, groups = make_blobs(300, centers=4, dim=3, seed=3)
    copies[::10] = copies[1::10]
    return [(blobs, partial_labels(truth, 4, seed=1)), (moons, names), (lattice, corners),
            (copies, partial_labels(groups, 5, seed=3))]


MODELS = [SpanningTreeCut(), MutualKNNSpreading(n_neighbors=5), SeededDBSCAN(), MethodChooser(n_repeats=1)]


def jobs():
    """32 fits: every model, with two seeds, on every set."""
    return [(clone(model).set_params(random_state=seed), X, y)
            for model in MODELS for seed in (0, 1) for X, y in data_sets()]


def outcome(model, X, y):
    """What a fit gives: its labels, probabilities and chosen parameters, or its error."""
    try:
        model.fit(X, y)
    except Exception as error:  # the same error alone and side by side
        return type(error), str(error)
    chosen = getattr(model, "best_estimator_", None)
    return (model.transduction_, model.classes_, model.predict_proba(X), model.n_unreached_,
            getattr(model, "eps_", None), repr(chosen), getattr(chosen, "eps_", None))


def fit(job):
    model, X, y = job
    return outcome(clone(model), X, y)


def assert_same(got, expected):
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        if isinstance(a, np.ndarray):
            np.testing.assert_array_equal(a, b)
        else:
            assert a == b


def native_threads(expected=None, within=5.0):
    """The process's operating-system threads. With `expected`, wait up to
    `within` seconds for the count to come down to it: a joined Python thread
    has released its lock just before its OS thread ends."""
    deadline = time.monotonic() + within
    count = len(os.listdir("/proc/self/task"))
    while expected is not None and count > expected and time.monotonic() < deadline:
        time.sleep(0.01)
        count = len(os.listdir("/proc/self/task"))
    return count


@pytest.fixture
def quiet(tmp_path, monkeypatch):
    """A fresh working and temporary directory, both empty at the end; NumPy's
    global generator unchanged."""
    work, temp = tmp_path / "work", tmp_path / "temp"
    work.mkdir()
    temp.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setenv("TMPDIR", str(temp))
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    state = np.random.get_state()
    yield
    assert list(work.iterdir()) == [] and list(temp.iterdir()) == []
    after = np.random.get_state()
    assert after[0] == state[0] and np.array_equal(after[1], state[1]) and after[2:] == state[2:]


@pytest.fixture(scope="module")
def serial():
    """Each fit alone, in order."""
    return [fit(job) for job in jobs()]


def test_fits_in_threads(serial, quiet):
    python_threads, os_threads = threading.enumerate(), native_threads()
    start = threading.Barrier(4)

    def together(job):
        if start.n_waiting < 4 and not start.broken:
            try:
                start.wait(timeout=5)  # the first four begin at once
            except threading.BrokenBarrierError:
                pass
        return fit(job)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(together, jobs()))
    for got, expected in zip(results, serial):
        assert_same(got, expected)
    assert threading.enumerate() == python_threads and native_threads(os_threads) == os_threads


@pytest.mark.slow
def test_fits_in_processes(serial, quiet):
    joblib = pytest.importorskip("joblib")
    results = joblib.Parallel(n_jobs=2, backend="loky")(joblib.delayed(fit)(job) for job in jobs())
    for got, expected in zip(results, serial):
        assert_same(got, expected)


@pytest.mark.slow
@pytest.mark.parametrize("model, grid", [
    (SeededDBSCAN(random_state=0), {"eps": [0.3, 0.6, "auto"], "min_samples": [3, 5]}),
    (MutualKNNSpreading(random_state=0), {"n_neighbors": [3, 5, 8]}),
])
def test_grid_search_on_two_processes(model, grid, quiet):
    X, y = data_sets()[0]
    y = np.where(y < 0, np.arange(y.size) % 3, y)  # every point labelled: each fold scores
    split = StratifiedKFold(3, shuffle=True, random_state=0)
    alone, shared = (GridSearchCV(model, grid, cv=split, n_jobs=n).fit(X, y) for n in (1, 2))
    for key in ("params", "mean_test_score", "split0_test_score", "rank_test_score"):
        assert_same(shared.cv_results_[key], alone.cv_results_[key])
    np.testing.assert_array_equal(shared.predict(X), alone.predict(X))


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    distributed = pytest.importorskip(
        "distributed", reason="dask[distributed] is not installed (pip install 'kestrovan_beta[dask]')")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  local_directory=str(tmp_path_factory.mktemp("cluster"))) as running, \
            distributed.Client(running) as client:
        yield client


@pytest.mark.slow
@pytest.mark.parametrize("model", [MutualKNNSpreading(n_neighbors=5, random_state=0), SeededDBSCAN(random_state=0)],
                         ids=repr)
def test_local_fits_beside_a_cluster_fit(cluster, serial, quiet, monkeypatch, model):
    import dask.array as da

    import kestrovan_beta._distributed as dist

    X, y = data_sets()[3]
    alone = outcome(clone(model), X, y)
    # The cluster fit waits at its first task until the local fits are done,
    # so they all run while it is under way.
    serving, local_done = threading.Event(), threading.Event()
    run = dist.ClusterSource._run

    def paused(self, *args, **kwargs):
        serving.set()
        local_done.wait(120)
        return run(self, *args, **kwargs)
    monkeypatch.setattr(dist.ClusterSource, "_run", paused)
    with ThreadPoolExecutor(1) as pool:
        on_cluster = pool.submit(outcome, clone(model), da.from_array(X, chunks=100), y)
        assert serving.wait(120)
        try:
            local = [fit(job) for job in jobs()[::3]]
        finally:
            local_done.set()
        assert_same(on_cluster.result(), alone)
    for got, expected in zip(local, serial[::3]):
        assert_same(got, expected)

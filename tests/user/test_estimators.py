"""The estimators end to end: labels, predict, scores, row order, random_state, warnings, eps selection."""

import re
import threading
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_iris
from sklearn.model_selection import GridSearchCV, KFold
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import kestrovan_beta._chains as chains
from estimator_kit import CHAIN_OF, ESTIMATORS
from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut, UnreachedPointsWarning, _parallel
from kestrovan_beta._chains import ChainFailure, chain_failure
from kestrovan_beta._estimators import _distinct_points, _holdout_rounds


@pytest.fixture(scope="module")
def iris_few():
    """Standardised iris as its file has it (sorted by class), three labelled points per class."""
    X, truth = load_iris(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    y = np.full(150, -1)
    for c in range(3):
        y[[50 * c + 7, 50 * c + 23, 50 * c + 41]] = c
    return X, y, truth


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("as_text", [False, True])
def test_labels_every_point_in_the_callers_values(three_blobs, cls, as_text):
    X, y, truth = three_blobs
    if as_text:
        y = np.array([f"c{v}" if v != -1 else "-1" for v in y])
        truth = np.array([f"c{v}" for v in truth])
    est = cls()
    with warnings.catch_warnings():
        warnings.simplefilter("error", UnreachedPointsWarning)
        out = est.fit_predict(X, y)
    assert out is est.transduction_
    assert (out == truth).all() and est.n_unreached_ == 0
    assert list(est.classes_) == sorted(set(truth))
    assert est.n_features_in_ == 2
    # New points take the label of the nearest fitted point.
    near = X[[5, 40, 70]] + 0.01
    assert list(est.predict(near)) == list(truth[[5, 40, 70]])
    assert est.score(X, truth) == 1.0
    assert est.score(X, y) == 1.0  # unlabelled entries are not scored


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_predict_proba_agrees_with_predict(three_blobs, cls):
    X, y, truth = three_blobs
    est = cls(random_state=0).fit(X, y)
    new = np.random.default_rng(2).uniform(-4.0, 14.0, size=(300, 2))
    proba = est.predict_proba(new)
    assert proba.shape == (300, 3) and np.allclose(proba.sum(axis=1), 1.0) and (proba >= 0).all()
    assert (est.classes_[proba.argmax(axis=1)] == est.predict(new)).all()
    # A fitted point gives all the weight to its own class.
    assert (est.predict_proba(X[[0, 30, 60]]) == np.eye(3)[[1, 0, 2]]).all()


def test_score_counts_only_labelled_entries(three_blobs):
    X, y, _ = three_blobs
    est = MutualKNNSpreading(random_state=0).fit(X, np.where(y == -1, "-1", np.char.add("c", y.astype(str))))
    scored = np.full(90, "-1", dtype=object)
    scored[[3, 4, 50, 80]] = ["c7", "c3", "c3", "c3"]  # the second and the last are wrong
    assert est.score(X, scored) == 0.5
    assert est.score(X, scored, sample_weight=np.r_[np.full(4, 3.0), np.ones(86)]) == 4 / 6
    with pytest.raises(ValueError, match="y has no labelled point to score against"):
        est.score(X, np.full(90, "-1"))


def test_grid_search_picks_the_best_on_held_out_labelled_points(iris_few):
    X, _, truth = iris_few
    rng = np.random.default_rng(0)
    y = np.full(150, -1)
    labelled = rng.choice(150, 30, replace=False)
    y[labelled] = truth[labelled]
    cv, grid = KFold(3, shuffle=True, random_state=0), [1, 4, 10, 25]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UnreachedPointsWarning)
        search = GridSearchCV(MutualKNNSpreading(random_state=0), {"n_neighbors": grid}, cv=cv).fit(X, y)
        held_out = []
        for k in grid:
            hits = []
            for train, test in cv.split(X):
                model = MutualKNNSpreading(n_neighbors=k, random_state=0).fit(X[train], y[train])
                test = test[y[test] != -1]
                hits.append(np.mean(model.predict(X[test]) == y[test]))
            held_out.append(np.mean(hits))
    # Scored on all points, the unreached points of n_neighbors=1 match the -1 entries and win.
    assert np.allclose(search.cv_results_["mean_test_score"], held_out)
    assert search.best_params_ == {"n_neighbors": 10} and held_out[2] == max(held_out)


@pytest.mark.parametrize("estimator, nearest", [
    (SpanningTreeCut(), 0), (SpanningTreeCut(metric="cityblock"), 1),
    (SeededDBSCAN(min_samples=2), 0), (SeededDBSCAN(metric="manhattan", min_samples=2), 1),
    (SeededDBSCAN(p=1, min_samples=2), 1),
    (MutualKNNSpreading(n_neighbors=1), 0),
])
def test_predict_uses_the_estimators_metric(estimator, nearest):
    # (1, 1) is nearer (0, 0) in straight line (1.41 against 1.5), nearer (2.5, 1) by city blocks (1.5 against 2).
    estimator.fit(np.array([[0.0, 0.0], [2.5, 1.0]]), np.array([0, 1]))
    assert estimator.predict(np.array([[1.0, 1.0]]))[0] == nearest
    near, far = (np.sqrt(2.0), 1.5) if nearest == 0 else (1.5, 2.0)
    assert estimator.predict_proba(np.array([[1.0, 1.0]]))[0, nearest] == pytest.approx(far / (near + far))
    if not isinstance(estimator, MutualKNNSpreading):
        # The metric of the fit, not one set afterwards (by chessboard moves (0, 0) is nearer).
        estimator.set_params(metric="chebyshev")
        assert estimator.predict(np.array([[1.0, 1.0]]))[0] == nearest


@pytest.mark.parametrize("metric", ["euclidean", "EU", "cityblock"])
def test_spanning_tree_predict_equals_the_cdist_route(monkeypatch, metric):
    # Points on a lattice, many copies, queries at equal distances from several classes.
    rng = np.random.default_rng(3)
    X = np.repeat(rng.integers(0, 6, size=(80, 2)).astype(np.float64), 2, axis=0)
    y = np.full(160, -1)
    y[::9] = rng.integers(0, 3, size=y[::9].shape[0])
    queries = rng.integers(-2, 14, size=(300, 2)) / 2.0
    est = SpanningTreeCut(metric=metric).fit(X, y)
    fast = est.predict(queries), est.predict_proba(queries)
    monkeypatch.setattr("kestrovan_beta._gates.is_open", lambda module, route: False)
    slow = est.predict(queries), est.predict_proba(queries)
    assert fast[0].tolist() == slow[0].tolist()
    assert fast[1].tobytes() == slow[1].tobytes()


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_seeded_fits_leave_the_global_generator_to_other_threads(three_blobs, cls):
    """A thread drawing from np.random while seeded fits run sees the stream it
    would see alone, and each fit gives its result without that thread."""
    X, y, _ = three_blobs
    alone = [cls(random_state=seed).fit(X, y).transduction_ for seed in (3, 4, 3)]
    rs = np.random.RandomState(5)
    alone.append(cls(random_state=rs).fit(X, y).transduction_)
    np.random.seed(123)
    drawn, done = [], threading.Event()

    def draw():
        while not done.is_set() or len(drawn) < 50:
            drawn.append(np.random.random_sample())

    drawer = threading.Thread(target=draw)
    drawer.start()
    try:
        beside = [cls(random_state=seed).fit(X, y).transduction_ for seed in (3, 4, 3)]
        beside.append(cls(random_state=np.random.RandomState(5)).fit(X, y).transduction_)
    finally:
        done.set()
        drawer.join()
    assert drawn == np.random.RandomState(123).random_sample(len(drawn)).tolist()
    for a, b in zip(alone, beside):
        np.testing.assert_array_equal(a, b)
    # None draws the row order from the global generator, as scikit-learn's estimators do.
    np.random.seed(9)
    cls().fit(X, y)
    after = np.random.random_sample()
    np.random.seed(9)
    np.random.permutation(np.unique(X, axis=0).shape[0])
    assert np.random.random_sample() == after


def test_same_seed_reproduces_the_real_chain():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 3))
    y = np.full(300, -1)
    y[:12] = np.arange(12) % 3
    runs = [MutualKNNSpreading(n_neighbors=5, random_state=11).fit(X, y).transduction_ for _ in range(3)]
    assert all((r == runs[0]).all() for r in runs)


def test_unreached_points_warn_and_keep_minus_one():
    """Two far groups, only the first labelled, few neighbours: bridging cannot reach the second."""
    rng = np.random.default_rng(0)
    X = np.vstack([rng.normal(size=(40, 2)), rng.normal(size=(25, 2)) + 1000.0])
    y = np.full(65, -1)
    y[:3] = [4, 9, 4]
    est = MutualKNNSpreading(n_neighbors=3)
    with pytest.warns(UnreachedPointsWarning, match=r"could not be joined .* a larger n_neighbors \(now 3\)") as w:
        est.fit(X, y)
    assert str(w[0].message).startswith(f"{est.n_unreached_} of 65 points")
    assert w[0].filename == __file__  # the warning points at the caller's line
    assert (est.transduction_[40:] == -1).all() and est.n_unreached_ == (est.transduction_ == -1).sum() >= 25
    assert set(est.transduction_[:40]) <= {-1, 4, 9}
    # A new point next to unreached ones: no label, and no probability for any class.
    assert est.predict(X[50:51] + 0.01)[0] == -1 and (est.predict_proba(X[50:51] + 0.01) == 0).all()
    assert MutualKNNSpreading(n_neighbors=30).fit(X, y).n_unreached_ == 0


def _two_far_groups():
    rng = np.random.default_rng(0)
    return np.vstack([rng.normal(size=(20, 2)), rng.normal(size=(20, 2)) + 1000.0])


@pytest.mark.parametrize("container", [
    lambda y: np.array(y, dtype=object), lambda y: pd.Series(y, dtype="category"), np.array,
], ids=["object", "category", "unicode"])
def test_unreached_points_keep_the_callers_spelling(container):
    X = _two_far_groups()
    with pytest.warns(UnreachedPointsWarning):
        est = MutualKNNSpreading(n_neighbors=3, random_state=0).fit(X, container(["a", "b"] + ["-1"] * 38))
    out = est.transduction_
    assert list(out[-3:]) == ["-1"] * 3 and all(isinstance(v, str) for v in out)
    assert set(np.unique(out)) <= {"-1", "a", "b"}
    assert est.predict(X[-1:] + 0.01).tolist() == ["-1"]


def _grid():
    """A 12 by 12 grid: every distance is tied with many others."""
    X = np.array([[i, j] for i in range(12) for j in range(12)], dtype=float)
    y = np.full(144, -1)
    y[np.random.default_rng(0).choice(144, 6, replace=False)] = [0, 1, 2, 0, 1, 2]
    return X, y


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("data", ["iris", "grid"])
def test_labels_do_not_depend_on_row_order(iris_few, cls, data):
    X, y = iris_few[:2] if data == "iris" else _grid()
    first = cls(random_state=0).fit(X, y).transduction_
    for seed in range(3):
        order = np.random.default_rng(seed).permutation(X.shape[0])
        assert (cls(random_state=0).fit(X[order], y[order]).transduction_ == first[order]).all()


@pytest.mark.parametrize("cls", [MutualKNNSpreading, SeededDBSCAN])
def test_random_state_decides_the_order_the_chain_sees(iris_few, cls):
    X, y, _ = iris_few
    assert len({tuple(cls(random_state=seed).fit(X, y).transduction_) for seed in range(10)}) > 1


@pytest.mark.parametrize("step", [1, 2, 7, 1 << 16])
def test_distinct_rows_found_across_comparison_blocks(step):
    rng = np.random.default_rng(3)
    X = rng.integers(0, 3, size=(12, 2)).astype(float)[rng.integers(0, 12, 40)]  # runs of copies across blocks
    first, row_point = _distinct_points(X, step=step)
    points, inverse = np.unique(X, axis=0, return_inverse=True)
    np.testing.assert_array_equal(X[first], points)
    np.testing.assert_array_equal(row_point, inverse.reshape(-1))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_copies_of_a_row_are_one_point(iris_few, cls):
    X, y, _ = iris_few
    once = cls(random_state=0).fit(X, y)
    twice = cls(random_state=0).fit(np.vstack([X, X]), np.r_[y, y])
    assert (twice.transduction_ == np.tile(once.transduction_, 2)).all()
    assert twice.n_unreached_ == 2 * once.n_unreached_ == 0


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("copies, label", [
    (["b", "a", "b"], "b"),      # the label most copies carry
    (["b", "a"], "a"),           # as many of each: the first class
    (["-1", "b", "-1"], "b"),    # unlabelled copies do not vote
])
def test_copies_with_different_labels_share_one(three_blobs, cls, copies, label):
    X, y, _ = three_blobs
    y = np.where(y == -1, "-1", np.where(y == 3, "a", "b")).astype(object)
    X = np.vstack([X, np.repeat(X[40:41], len(copies), axis=0)])
    y = np.r_[y, copies]
    est = cls(random_state=0).fit(X, y)
    assert est.transduction_[40] == label and (est.transduction_[90:] == label).all()


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_n_jobs_caps_the_threads_of_the_chain(monkeypatch, three_blobs, cls):
    real, seen = getattr(chains, CHAIN_OF[cls]), []

    def spy(*args):
        seen.append(_parallel.thread_count())
        return real(*args)
    monkeypatch.setattr(chains, CHAIN_OF[cls], spy)
    cls(n_jobs=1).fit(*three_blobs[:2])
    assert set(seen) == {1} and _parallel.thread_count() == _parallel.available_cores()
    seen.clear()
    cls(n_jobs=None).fit(*three_blobs[:2])
    assert set(seen) == {_parallel.available_cores()}
    with _parallel.thread_limit(1):  # None keeps an enclosing cap, a number replaces it
        seen.clear()
        cls(n_jobs=None).fit(*three_blobs[:2])
        assert set(seen) == {1}
        seen.clear()
        cls(n_jobs=-1).fit(*three_blobs[:2])
        assert set(seen) == {_parallel.available_cores()}


@pytest.mark.parametrize("error, failure", [
    (SystemError("NO PROGRESS :)"), ChainFailure.NO_PROGRESS),
    (OverflowError("Array has reached its maximum size"), ChainFailure.LIST_FULL),
    (ValueError("-5 is not in list"), ChainFailure.TIED_CUT),
    (ValueError("NO PROGRESS :)"), None),
    (SystemError("NO PROGRESS :) again"), None),
    (ValueError("'x' is not in list"), None),
])
def test_chain_failures_are_recognised_by_type_and_whole_message(error, failure):
    assert chain_failure(error) is failure


@pytest.mark.parametrize("error, cause", [
    (SystemError("NO PROGRESS :)"), "no labelled point lies among the n_neighbors nearest points"),
    (OverflowError("Array has reached its maximum size"), "capacity of three times n_neighbors"),
])
def test_bridging_failure_names_its_cause(monkeypatch, three_blobs, error, cause):
    X, y, _ = three_blobs
    monkeypatch.setattr(chains, "run_algorithm2", lambda points, labels, k: (
        np.where(points[:, 1] > 5, -1, 0).astype(np.int32), error))  # the group around (0, 10) unreached
    with pytest.warns(UnreachedPointsWarning, match=re.escape(cause)):
        est = MutualKNNSpreading().fit(X, y)
    assert est.n_unreached_ == 30 and (est.transduction_[60:] == -1).all()


@pytest.mark.parametrize("cls, error, message", [
    (MutualKNNSpreading, OverflowError("Array has reached its maximum size"),
     "three times n_neighbors=7) while the graph was pruned; use a larger n_neighbors"),
    (SpanningTreeCut, ValueError("5 is not in list"), "equally heavy edges"),
])
def test_chain_failures_name_the_parameter_to_change(monkeypatch, three_blobs, cls, error, message):
    def failing(*args):
        raise error
    monkeypatch.setattr(chains, CHAIN_OF[cls], failing)
    with pytest.raises(ValueError, match=re.escape(message)) as caught:
        cls().fit(*three_blobs[:2])
    assert caught.value.__cause__ is error


@pytest.mark.parametrize("cls, error", [
    (MutualKNNSpreading, OverflowError("a list index out of range")),
    (SpanningTreeCut, ValueError("the graph has a cycle")),
])
def test_other_chain_errors_pass_unchanged(monkeypatch, three_blobs, cls, error):
    def failing(*args):
        raise error
    monkeypatch.setattr(chains, CHAIN_OF[cls], failing)
    with pytest.raises(type(error)) as caught:
        cls().fit(*three_blobs[:2])
    assert caught.value is error


def test_auto_eps_is_chosen_by_held_out_labels(monkeypatch, three_blobs):
    X, y, truth = three_blobs
    est = SeededDBSCAN().fit(X, y)
    candidates = est._candidates(X, est._checked_params())
    assert est.eps_ in candidates
    assert (est.transduction_ == truth).all()
    fixed = SeededDBSCAN(eps=0.9).fit(X, y)
    assert fixed.eps_ == 0.9

    # The selection runs the chain on copies with half of each class hidden (one point of each
    # here), three rounds per candidate; the final run gets every label.
    seen = []
    real = chains.run_algorithm3

    def spy(points, labels, eps, min_samples, metric, p):
        seen.append(int((labels >= 0).sum()))
        return real(points, labels, eps, min_samples, metric, p)
    monkeypatch.setattr(chains, "run_algorithm3", spy)
    SeededDBSCAN().fit(X, y)
    assert seen == [3] * (3 * len(candidates)) + [6]


@pytest.mark.parametrize("codes, hidden_per_class", [
    (np.array([0, 0, 1, 1, 1, 1, -1, 2]), {0: 1, 1: 2, 2: 0}),
    (np.array([0, 1, 2, -1]), None),
])
def test_holdout_rounds(codes, hidden_per_class):
    rounds = _holdout_rounds(codes, 4)
    if hidden_per_class is None:
        assert rounds == []
        return
    assert len(rounds) == 4
    for held in rounds:
        assert (codes[held] >= 0).all()
        assert {c: int((codes[held] == c).sum()) for c in hidden_per_class} == hidden_per_class
    assert _holdout_rounds(codes, 4)[0].tolist() == rounds[0].tolist()


def _expected_failures(estimator):
    failures = {
        "check_classifiers_classes": "-1 marks an unlabelled point, so it cannot serve as a class value",
    }
    return failures


@parametrize_with_checks([SpanningTreeCut(), MutualKNNSpreading(random_state=0), SeededDBSCAN()],
                         expected_failed_checks=_expected_failures)
def test_scikit_learn_checks(estimator, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UnreachedPointsWarning)
        check(estimator)

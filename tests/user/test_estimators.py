"""The estimators end to end: labels, predict, random_state, the unreached-points warning, eps selection."""

import re
import warnings

import numpy as np
import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

import kestrovan_beta._chains as chains
from estimator_kit import CHAIN_OF, ESTIMATORS
from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut, UnreachedPointsWarning
from kestrovan_beta._estimators import _holdout_rounds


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


@pytest.mark.parametrize("estimator, nearest", [
    (SpanningTreeCut(), 0), (SpanningTreeCut(metric="cityblock"), 1),
    (SeededDBSCAN(), 0), (SeededDBSCAN(metric="manhattan"), 1), (SeededDBSCAN(p=1), 1),
])
def test_predict_uses_the_estimators_metric(estimator, nearest):
    # (1, 1) is nearer (0, 0) in straight line (1.41 against 1.5), nearer (2.5, 1) by city blocks (1.5 against 2).
    estimator.fit(np.array([[0.0, 0.0], [2.5, 1.0]]), np.array([0, 1]))
    assert estimator.predict(np.array([[1.0, 1.0]]))[0] == nearest
    # The metric of the fit, not one set afterwards (by chessboard moves (0, 0) is nearer).
    estimator.set_params(metric="chebyshev")
    assert estimator.predict(np.array([[1.0, 1.0]]))[0] == nearest


def _same_state(a, b):
    return all(np.array_equal(u, v) for u, v in zip(a, b))


def test_seed_reaches_the_chain_and_the_callers_state_is_untouched(monkeypatch, three_blobs):
    """The chain shuffles with NumPy's global generator: it must see the seed, the caller must not."""
    X, y, _ = three_blobs
    real = chains.run_algorithm2
    draws, failing = [], []

    def recording_chain(points, labels, k):
        draws.append(np.random.random_sample(3).tolist())
        if failing:
            raise OverflowError("Array has reached its maximum size")
        return real(points, labels, k)

    def after_row_order(seed):
        rs = np.random.RandomState(seed) if isinstance(seed, int) else seed
        rs.permutation(90)  # the fit draws the order of the 90 points first
        return rs.random_sample(3).tolist()

    monkeypatch.setattr(chains, "run_algorithm2", recording_chain)
    np.random.seed(123)
    before = np.random.get_state()
    for seed in (7, 7, 8):
        MutualKNNSpreading(random_state=seed).fit(X, y)
    assert draws[0] == draws[1] == after_row_order(7) != draws[2]
    failing.append(True)
    with pytest.raises(ValueError):
        MutualKNNSpreading(random_state=7).fit(X, y)
    failing.clear()
    assert _same_state(before, np.random.get_state())

    # A RandomState instance is lent to the chain and advanced, as scikit-learn does with its own.
    rs, twin = np.random.RandomState(5), np.random.RandomState(5)
    MutualKNNSpreading(random_state=rs).fit(X, y)
    MutualKNNSpreading(random_state=rs).fit(X, y)
    assert draws[4] == after_row_order(twin) and draws[5] == after_row_order(twin) != draws[4]
    assert _same_state(before, np.random.get_state())

    # None draws from the global state itself.
    np.random.seed(9)
    MutualKNNSpreading().fit(X, y)
    assert draws[6] == after_row_order(9)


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
    assert (est.transduction_[40:] == -1).all() and est.n_unreached_ == (est.transduction_ == -1).sum() >= 25
    assert set(est.transduction_[:40]) <= {-1, 4, 9}
    assert MutualKNNSpreading(n_neighbors=30).fit(X, y).n_unreached_ == 0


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

"""MethodChooser: the candidate that recovers held-out labels best, refitted on all labels."""

import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.datasets import make_moons
from sklearn.utils.estimator_checks import parametrize_with_checks

from kestrovan_beta import MethodChooser, MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut
from kestrovan_beta._chooser import quadratic_scores


@pytest.fixture
def moons():
    """Two moons with five labelled points each: the spanning tree follows them, a tiny radius does not."""
    X, truth = make_moons(n_samples=200, noise=0.05, random_state=0)
    y = np.full(200, -1)
    for c in (0, 1):
        y[np.flatnonzero(truth == c)[:5]] = c
    return X, y, truth


TINY = SeededDBSCAN(eps=1e-4)  # every point isolated: joined to the nearest centroid, which cuts the moons


@pytest.mark.parametrize("candidates", [[TINY, SpanningTreeCut()], [SpanningTreeCut(), TINY]])
def test_keeps_the_best_candidate_whatever_its_place(moons, candidates):
    X, y, truth = moons
    model = MethodChooser(candidates=candidates).fit(X, y)
    scores = model.cv_results_["mean_test_score"]
    assert model.cv_results_["param_method"][model.best_index_] == "SpanningTreeCut"
    assert model.best_score_ == max(scores) == 1.0 and min(scores) < 0.9
    assert list(model.cv_results_["rank_test_score"]) == ([2, 1] if candidates[0] is TINY else [1, 2])
    assert isinstance(model.best_estimator_, SpanningTreeCut) and model.best_params_["method"] == "SpanningTreeCut"
    assert (model.transduction_ == truth).all() and (model.transduction_ == model.best_estimator_.transduction_).all()
    assert (model.predict(X[:20]) == truth[:20]).all()


def test_default_candidates_and_string_labels(three_blobs):
    X, y, truth = three_blobs
    names = np.array(["-1", "cat", "dog", "owl"], dtype=object)
    partial = names[np.searchsorted([-1, 3, 7, 11], y)]
    model = MethodChooser(random_state=4).fit(X, partial)
    methods = set(model.cv_results_["param_method"])
    assert methods == {"SpanningTreeCut", "MutualKNNSpreading", "SeededDBSCAN"}
    assert list(model.classes_) == ["cat", "dog", "owl"]
    assert (model.transduction_ == names[np.searchsorted([-1, 3, 7, 11], truth)]).all()
    knn = [p for p in model.cv_results_["params"] if p["method"] == "MutualKNNSpreading"]
    assert knn and all(p["random_state"] == 4 for p in knn)


def test_choice_does_not_depend_on_the_row_order(moons):
    X, y, _ = moons
    first = MethodChooser(random_state=0).fit(X, y)
    order = np.random.default_rng(3).permutation(X.shape[0])
    again = MethodChooser(random_state=0).fit(X[order], y[order])
    assert (again.cv_results_["mean_test_score"] == first.cv_results_["mean_test_score"]).all()
    assert (again.transduction_ == first.transduction_[order]).all()


def test_failing_candidates(three_blobs):
    X, y, _ = three_blobs
    model = MethodChooser(candidates=[MutualKNNSpreading(n_neighbors=500), SpanningTreeCut()]).fit(X, y)
    assert np.isnan(model.cv_results_["mean_test_score"][0]) and "n_neighbors=500" in model.cv_results_["error"][0]
    assert model.best_index_ == 1 and list(model.cv_results_["rank_test_score"]) == [2, 1]
    with pytest.raises(ValueError, match="every candidate failed.*n_neighbors=500"):
        MethodChooser(candidates=[MutualKNNSpreading(n_neighbors=500)]).fit(X, y)


def test_one_labelled_point_per_class_keeps_the_first_candidate(three_blobs):
    X, _, truth = three_blobs
    y = np.full(90, -1)
    y[[0, 30, 60]] = truth[[0, 30, 60]]
    with pytest.warns(UserWarning, match="no labelled point could be held out"):
        model = MethodChooser(candidates=[SpanningTreeCut(), SeededDBSCAN(eps=1.0)]).fit(X, y)
    assert model.best_index_ == 0 and np.isnan(model.best_score_)
    assert (model.transduction_ == truth).all()


@pytest.mark.parametrize("params, message", [
    ({"candidates": []}, "at least one estimator"),
    ({"candidates": ["tree"]}, "must be estimators"),
    ({"n_repeats": 0}, "'n_repeats' parameter of MethodChooser must be an int in the range"),
    ({"candidates": SpanningTreeCut()}, "'candidates' parameter of MethodChooser must be"),
    ({"n_jobs": 0}, "n_jobs must be None or a nonzero integer"),
])
def test_bad_parameters(three_blobs, params, message):
    with pytest.raises(ValueError, match=message):
        MethodChooser(**params).fit(*three_blobs[:2])


def test_predict_proba_and_score_come_from_the_chosen_estimator(three_blobs):
    X, y, truth = three_blobs
    model = MethodChooser(random_state=0).fit(X, y)
    proba = model.predict_proba(X)
    assert (proba == model.best_estimator_.predict_proba(X)).all()
    assert proba.shape == (90, 3) and (model.classes_[proba.argmax(1)] == truth).all()
    assert model.score(X, y) == 1.0  # only the labelled entries count


def test_verbose_shows_bars(three_blobs, monkeypatch):
    import tqdm

    opened = []

    class FakeBar:
        def __init__(self, total, desc, **kwargs):
            self.n = 0
            opened.append(desc)

        def update(self, k):
            self.n += k

        def close(self):
            pass

    monkeypatch.setattr(tqdm, "tqdm", FakeBar)
    MethodChooser(candidates=[SpanningTreeCut()]).fit(*three_blobs[:2])
    assert opened == []
    MethodChooser(candidates=[SpanningTreeCut()], verbose=True).fit(*three_blobs[:2])
    assert opened[0] == "choosing a method"


def _expected_failures(estimator):
    return {"check_classifiers_classes": "-1 marks an unlabelled point, so it cannot serve as a class value"}


@parametrize_with_checks([MethodChooser(candidates=[SpanningTreeCut(), SeededDBSCAN(eps=0.5)])],
                         expected_failed_checks=_expected_failures)
def test_scikit_learn_checks(estimator, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        check(estimator)


def test_candidates_keep_their_settings_and_column_names_reach_the_choice(three_blobs):
    pd = pytest.importorskip("pandas")
    X, y, truth = three_blobs
    frame = pd.DataFrame(X, columns=["width", "height"])
    model = MethodChooser(candidates=[MutualKNNSpreading(n_neighbors=5, random_state=5)]).fit(frame, y)
    assert model.best_params_["random_state"] == 5
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert (model.predict(frame) == truth).all()


@pytest.mark.parametrize("votes, score", [
    ([2, 2, 2, 2], 1.0),
    ([2, 2, 0, -1], 1 - ((1 - 0.5) ** 2 + 0.25 ** 2 + 0.25 ** 2) / 2),
    ([2, 0, 0, 1], 1 - (0.75 ** 2 + 0.5 ** 2 + 0.25 ** 2) / 2),
    ([0, 0, 0, 0], 0.0),
    ([-1, -1, -1, -1], 0.0),  # unlabelled counts as wrong
    ([-1, 2, 2, 2], 1 - (0.25 ** 2 + 0.25 ** 2) / 2),
])
def test_quadratic_score_of_hand_made_forecasts(votes, score):
    # Row 0 is the held-out point (true class 2, of three); its voters' labels make the forecast.
    labels = np.array(votes)
    got = quadratic_scores(labels, np.arange(4)[None, :], np.array([2]), 3)
    assert got.dtype == np.int64 and got[0] / (2 * 4 ** 2) == pytest.approx(score)


class Fixed(ClassifierMixin, BaseEstimator):
    """A stand-in that labels every point with its true class but those of `leave`, left at -1."""

    def __init__(self, truth=None, leave=()):
        self.truth = truth
        self.leave = leave

    def fit(self, X, y):
        self.classes_ = np.unique(y[y >= 0])  # the chooser's trial fits see class codes
        self.transduction_ = self.classes_[np.searchsorted(np.unique(self.truth), self.truth)]
        self.transduction_[list(self.leave)] = -1
        self.n_unreached_ = len(self.leave)
        return self


@pytest.fixture
def blobs_and_stragglers(three_blobs):
    """The three blobs with five far points of class 7 beyond them: no held-out point's neighbour."""
    X, y, truth = three_blobs
    far = np.random.default_rng(2).normal(loc=60.0, size=(5, 2))
    return np.r_[X, far], np.r_[y, np.full(5, -1)], np.r_[truth, np.full(5, 7)]


def test_equal_scores_go_to_fewer_unlabelled_then_to_the_earlier(blobs_and_stragglers):
    X, y, truth = blobs_and_stragglers
    stragglers = range(90, 95)
    model = MethodChooser(candidates=[Fixed(truth, stragglers), Fixed(truth), Fixed(truth)]).fit(X, y)
    results = model.cv_results_
    assert (results["mean_test_score"] == 1.0).all()  # equal scores: the stragglers vote for no held-out point
    assert list(results["mean_n_unlabelled"]) == [5, 0, 0]
    assert list(results["rank_test_score"]) == [3, 1, 1] and model.best_index_ == 1


def test_unlabelled_neighbours_lower_the_score(blobs_and_stragglers):
    X, y, truth = blobs_and_stragglers
    near = [2, 3, 32, 33, 62, 63]  # unlabelled points beside the labelled ones
    model = MethodChooser(candidates=[Fixed(truth, near), Fixed(truth)]).fit(X, y)
    assert model.best_index_ == 1 and model.cv_results_["mean_test_score"][0] < 1.0


def test_readme_moons_are_labelled_well():
    # Held-out accuracy is 1 for several candidates here, among them one that leaves points unlabelled.
    X, truth = make_moons(n_samples=300, noise=0.1, random_state=0)
    names = np.array(["upper", "lower"])[truth]
    partial = np.full(300, "-1", dtype=object)
    partial[:10] = names[:10]
    model = MethodChooser(random_state=0).fit(X, partial)
    assert model.n_unreached_ == 0 and np.mean(model.transduction_ == names) >= 0.98


def test_results_read_as_a_data_frame(three_blobs):
    pd = pytest.importorskip("pandas")
    X, y, _ = three_blobs
    candidates = [SpanningTreeCut(), MutualKNNSpreading(n_neighbors=500), SeededDBSCAN(eps=1.0)]
    model = MethodChooser(candidates=candidates, n_repeats=2).fit(X, y)
    frame = pd.DataFrame(model.cv_results_)
    assert list(frame.columns) == [
        "params", "param_method", "split0_test_score", "split1_test_score", "split2_test_score",
        "split3_test_score", "mean_test_score", "std_test_score", "rank_test_score", "mean_n_unlabelled",
        "mean_fit_time", "std_fit_time", "error"]
    assert list(frame["param_method"]) == ["SpanningTreeCut", "MutualKNNSpreading", "SeededDBSCAN"]
    assert frame.loc[1, "error"] and frame.loc[1, "rank_test_score"] == 3
    assert frame.loc[[0, 2], "error"].eq("").all() and frame.loc[[0, 2], "mean_fit_time"].gt(0).all()
    splits = frame.filter(like="split").to_numpy()
    assert np.allclose(frame["std_test_score"][[0, 2]], splits[[0, 2]].std(axis=1))
    assert frame.loc[model.best_index_, "params"] == model.best_params_


def _blobs_with_noise(n, seed):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-5, 5, size=(3, 3))
    truth = np.arange(n) % 3
    X = centres[truth] + rng.normal(size=(n, 3))
    X[: n // 10] = rng.uniform(-8, 8, size=(n // 10, 3))
    y = np.full(n, -1)
    chosen = rng.choice(n, n // 15, replace=False)
    y[chosen] = truth[chosen]
    return X, y


@pytest.mark.parametrize("n, seed, random_state, candidates, n_repeats", [
    (240, 0, 0, None, 3),
    (2400, 1, 3, None, 3),  # the KD-tree's spanning tree
    (300, 2, 1, [MutualKNNSpreading(n_neighbors=5)], 33),  # more fits than one word of label sets holds
    (300, 3, 2, [MutualKNNSpreading(n_neighbors=5), MutualKNNSpreading(n_neighbors=9)], 3),  # copies of rows
])
def test_shared_geometry_changes_no_score_and_no_label(monkeypatch, n, seed, random_state, candidates, n_repeats):
    from kestrovan_beta import _chooser
    X, y = _blobs_with_noise(n, seed)
    if seed == 3:
        X, y = np.r_[X, X[::3]], np.r_[y, np.where(np.arange(0, n, 3) % 2 == 0, y[::3], -1)]
    shared = MethodChooser(candidates, n_repeats=n_repeats, random_state=random_state).fit(X, y)
    monkeypatch.setattr(_chooser, "_SHARE_GEOMETRY", False)
    alone = MethodChooser(candidates, n_repeats=n_repeats, random_state=random_state).fit(X, y)
    for key, value in shared.cv_results_.items():
        if "time" not in key:
            np.testing.assert_array_equal(value, alone.cv_results_[key], err_msg=key)
    assert shared.best_index_ == alone.best_index_
    np.testing.assert_array_equal(shared.transduction_, alone.transduction_)


def test_a_rebound_selection_of_informative_edges_serves_every_trial_fit(monkeypatch):
    from kestrovan_beta._chains import _module
    pairweave = _module("algorithm2", "pairweave")
    selection, calls = pairweave.informative_edges, []
    monkeypatch.setattr(pairweave, "informative_edges", lambda *a: calls.append(1) or selection(*a))
    X, y = _blobs_with_noise(240, 5)
    MethodChooser([MutualKNNSpreading(n_neighbors=5)], n_repeats=1, random_state=0).fit(X, y)
    assert len(calls) == 3  # two folds and the final fit


def test_shared_spanning_tree_is_handed_out_afresh():
    """The cut loop edits the tree it is given: a second fit on the kept tree must see it whole."""
    from kestrovan_beta import _neighbours
    X, y = _blobs_with_noise(300, 2)
    expected = SpanningTreeCut(random_state=0).fit(X, y).transduction_
    with _neighbours.shared():
        for _ in range(2):
            np.testing.assert_array_equal(SpanningTreeCut(random_state=0).fit(X, y).transduction_, expected)


@pytest.mark.parametrize("kind, random_state", [("lattice", 0), ("copies", 1), ("blobs", 2)])
def test_shared_neighbour_table_gives_every_count_its_own_labels(kind, random_state):
    """Fits at several n_neighbors and label masks inside one block (one table at the largest count)
    equal the fits alone, also where ties make a shorter query differ."""
    from kestrovan_beta import _neighbours
    rng = np.random.default_rng(random_state)
    if kind == "lattice":
        X = rng.integers(-4, 5, size=(700, 3)).astype(float)
    elif kind == "copies":
        X = np.repeat(rng.normal(size=(250, 4)), 3, axis=0)
    else:
        X, _ = _blobs_with_noise(900, random_state)
    y = np.full(X.shape[0], -1)
    y[rng.choice(X.shape[0], 40, replace=False)] = rng.integers(0, 3, 40)
    masks = [y, np.where(np.arange(X.shape[0]) % 2 == 0, y, -1)]
    fits = [(k, m) for k in (5, 7, 10, 15) for m in masks]
    alone = [MutualKNNSpreading(n_neighbors=k, random_state=random_state).fit(X, m).transduction_ for k, m in fits]
    with _neighbours.shared(neighbours=15):
        together = [MutualKNNSpreading(n_neighbors=k, random_state=random_state).fit(X, m).transduction_
                    for k, m in fits]
    for (k, _), a, b in zip(fits, alone, together):
        np.testing.assert_array_equal(a, b, err_msg=f"n_neighbors={k}")

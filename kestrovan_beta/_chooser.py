"""MethodChooser: the method and parameters that best recover held-out labels.

Which of the three methods suits a data set is not known beforehand (a
density method on separated shapes, a neighbour graph on many small classes,
a spanning tree on thin curves). The chooser fits every candidate on part of
the labelled points, scores how well it gives the others back their own
label, keeps the best candidate and fits it on all the labels.

The held-out points are drawn per class from the labelled points in an order
fixed by their coordinates, so the choice does not depend on the order of the
rows; a class with a single labelled point is never held out.

Held-out accuracy alone saturates: with ten labelled points several
candidates give back every hidden label. So each held-out point is scored by
the labels a candidate gives the point and its nearest neighbours (a forecast
of its class, scored by the quadratic rule), which tells apart a candidate
that draws a boundary or leaves points unlabelled close to labelled data.
Scores are kept as integers, so equal scores are equal exactly and the tie
rule (fewer points left unlabelled, then the earlier candidate) is stable.
"""

import contextlib
import math
import time
import warnings
from numbers import Integral, Real

import numpy as np
from scipy.spatial import KDTree
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.utils._param_validation import Interval
from sklearn.utils.metaestimators import available_if
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _neighbours, _progress
from ._estimators import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut, _distinct_points, _radii_from
from ._parallel import resolve_n_jobs, thread_limit
from ._validation import LabelCoding

__all__ = ["MethodChooser"]

# Neighbour counts tried for MutualKNNSpreading.
_NEIGHBOURS = (5, 7, 10, 15)
# Radii tried for SeededDBSCAN: the deciles of each point's distance to its
# min_samples-th neighbour (the point itself counted), as eps="auto" takes them.
_MIN_SAMPLES = 5
# A held-out point's forecast: the labels of the point and of its nearest neighbours.
_VOTERS = 10
_STAGE = "choosing a method"
# Whether the folds share their geometry (off only to compare with fits that do not).
_SHARE_GEOMETRY = True


def default_candidates(X):
    """The candidates tried when none are given, in order of preference on equal scores.

    Only those that can fit X: copies of a row count as one point.
    """
    # The distinct points as the fits find them (inside a choice, found once for all of them).
    points = X[_neighbours.reused(X, "distinct rows", lambda: _distinct_points(X))[0]] if X.size else X
    counts = [k for k in _NEIGHBOURS if k < points.shape[0]]
    candidates = [MutualKNNSpreading(n_neighbors=k) for k in counts]
    if _MIN_SAMPLES <= points.shape[0]:
        candidates += [SeededDBSCAN(eps=eps, min_samples=_MIN_SAMPLES)
                       for eps in _radii(X, points, max(counts, default=None))]
    candidates.append(SpanningTreeCut())
    return candidates


def _radii(X, points, most):
    """The deciles eps="auto" tries. Where the rows of X are its distinct `points` in another order,
    the distances come from the table of nearest points that the neighbour-graph candidates (up to
    `most` neighbours) will share, when it can be kept: the same values, one query fewer."""
    k = min(_MIN_SAMPLES, X.shape[0])
    if k < 2:
        return [1.0]
    table = None
    if most is not None and points.shape[0] == X.shape[0] and min(most, X.shape[0] - 2) >= k - 1:
        table = _neighbours.wide_table(points, min(most, X.shape[0] - 2))
    kth = _neighbours.kth_distances(X, k)[0] if table is None else table[0][:, k - 1]
    return [float(r) for r in _radii_from(kth)]


def _largest_radius(candidates):
    """The largest given eps among the SeededDBSCAN candidates (None when there is none)."""
    radii = [float(c.eps) for c in candidates
             if type(c) is SeededDBSCAN and isinstance(c.eps, Real) and math.isfinite(c.eps) and c.eps > 0]
    return max(radii) if radii else None


def _most_neighbours(candidates):
    """The largest n_neighbors among the MutualKNNSpreading candidates (None when there is none)."""
    counts = [int(c.n_neighbors) for c in candidates
              if type(c) is MutualKNNSpreading and isinstance(c.n_neighbors, Integral) and c.n_neighbors > 0]
    return max(counts) if counts else None


def held_out_folds(X, codes, n_repeats, seed=0):
    """Index arrays of labelled points to hide, two complementary folds per repeat.

    In each repeat every class's labelled points (taken in the lexicographic
    order of their coordinates, then shuffled by a generator of fixed seed)
    are split into two halves, hidden in turn. Classes with a single labelled
    point are never hidden. No folds when nothing can be hidden.
    """
    rng = np.random.default_rng(seed)
    labelled = np.flatnonzero(codes >= 0)
    canonical = labelled[np.lexsort(X[labelled].T[::-1])] if X.shape[1] else labelled
    groups = [canonical[codes[canonical] == c] for c in np.unique(codes[labelled])]
    groups = [g for g in groups if g.shape[0] > 1]
    folds = []
    for _ in range(n_repeats if groups else 0):
        halves = ([], [])
        for g in groups:
            order = g[rng.permutation(g.shape[0])]
            # Odd counts alternate which fold gets the extra point.
            first = (g.shape[0] + rng.integers(2)) // 2
            halves[0].append(order[:first])
            halves[1].append(order[first:])
        folds.extend(np.sort(np.concatenate(h)) for h in halves)
    return [f for f in folds if f.shape[0]]


def forecast_neighbours(X, rows, k=_VOTERS):
    """For each of `rows`, the row itself and its `k` nearest other rows (Euclidean), self first.

    Copies of a row are other rows; ties in distance are broken by index, as
    the tree query breaks them.
    """
    k = min(k, X.shape[0] - 1)
    if rows.shape[0] == 0 or k < 1:
        return rows[:, None]
    _, found = KDTree(X).query(X[rows], k=k + 1)
    others = found != rows[:, None]
    # Keep the first k entries that are not the row itself (the row may be absent among copies).
    keep = np.argsort(~others, axis=1, kind="stable")[:, :k]
    return np.c_[rows, np.take_along_axis(found, keep, axis=1)]


def quadratic_scores(labels, voters, truth, n_classes):
    """Twice the squared voter count times the quadratic score of each held-out point, as integers.

    A point's forecast gives each class the share of its voters (the point
    and its neighbours, rows of `voters`) that `labels` puts in it, and its
    share of unlabelled voters (-1) to no class, so an unlabelled voter counts
    as wrong. The quadratic (Brier) score is
    1 - ((1 - p_true)**2 + sum of p_c**2 over the other outcomes) / 2, in
    [0, 1]; with V voters and counts n, 2 V**2 times it is the integer
    V**2 + 2 V n_true - sum of n**2 over every outcome, unlabelled included.
    """
    m, v = voters.shape
    votes = np.asarray(labels)[voters].astype(np.int64)
    votes[(votes < 0) | (votes >= n_classes)] = -1  # no class of the fit: as wrong as unlabelled
    n_true = np.count_nonzero(votes == truth[:, None], axis=1).astype(np.int64)
    outcome = np.arange(m)[:, None] * (n_classes + 1) + (votes + 1)
    counts = np.bincount(outcome.ravel(), minlength=m * (n_classes + 1)).reshape(m, n_classes + 1)
    return v * v + 2 * v * n_true - (counts.astype(np.int64) ** 2).sum(axis=1)


def _chosen_has(method):
    """The chooser offers `method` when its chosen estimator does (before a fit: every candidate)."""
    def check(self):
        if hasattr(self, "best_estimator_"):
            return hasattr(self.best_estimator_, method)
        candidates = self.candidates
        if candidates is None:
            candidates = (SpanningTreeCut, MutualKNNSpreading, SeededDBSCAN)
        return all(hasattr(c, method) for c in candidates)
    return check


class MethodChooser(ClassifierMixin, BaseEstimator):
    """The semi-supervised method, and its parameters, that best recovers held-out labels.

    Each candidate estimator is fitted with part of the labelled points hidden
    (two complementary halves of every class's labelled points, hidden in
    turn, for each of `n_repeats` repeats) and scored on the hidden points.
    The best candidate is then fitted on all labels and answers `predict`,
    `predict_proba` and `score`.

    The score of a hidden point is the quadratic (Brier) score of a forecast
    of its class: the share of the point and its 10 nearest neighbours
    (Euclidean, in `X`) that the candidate's fit puts in each class. A voter
    the candidate leaves unlabelled counts for no class, that is as wrong. A
    candidate's score is the mean over all hidden points of all folds: 1 when
    it gives every hidden point, and every neighbour of one, the hidden
    point's own label; 0 when it puts them all in one other class. Unlike
    held-out accuracy, which often reaches 1 for several candidates when few
    points are labelled, it tells apart a candidate that draws a boundary, or
    leaves points unlabelled, close to labelled data.

    The rule among candidates: the highest score wins; among equal scores,
    the candidate that left fewer points unlabelled over all its trial fits;
    among those, the earliest in the list.

    Parameters
    ----------
    candidates : list of estimators or None, default=None
        The estimators to compare, unfitted. None tries, in this order,
        MutualKNNSpreading with n_neighbors 5, 7, 10 and 15, SeededDBSCAN with
        nine radii (the deciles of each point's distance to its 5th
        neighbour, the point itself counted: the radii that eps="auto"
        tries), and SpanningTreeCut; a candidate that needs more points than
        `X` has is left out (copies of a row count as one point).
    n_repeats : int, default=3
        Repeats of the two-fold hiding; each candidate is fitted twice per
        repeat, then once more if it is chosen.
    random_state : int, RandomState instance or None, default=None
        Given to every candidate that takes one (None: each keeps its own).
        The held-out points are drawn by a generator of fixed seed.
    n_jobs : int or None, default=None
        Threads of the native kernels (-1: all cores); given to every
        candidate that takes it. None leaves the candidates' own setting and
        any `kestrovan_beta.thread_limit` around the fit in force.
    verbose : bool, default=False
        Show progress bars (tqdm, on stderr) during the fit, unless a progress
        listener is already installed with `kestrovan_beta.progress`.

    Attributes
    ----------
    best_estimator_ : estimator
        The chosen candidate, fitted on all labels.
    best_params_ : dict
        Its parameters, with its class name under "method".
    best_score_ : float
        Its mean score on the hidden points (NaN when no labelled point could
        be hidden: every class has one).
    best_index_ : int
        Its position in `cv_results_`.
    cv_results_ : dict of arrays
        One entry per candidate, in the order tried, in the shape of
        scikit-learn's search results (``pandas.DataFrame(cv_results_)``
        gives one row per candidate):

        - "params": its parameters, with its class name under "method";
          "param_method": the class name;
        - "split0_test_score", "split1_test_score", ...: its score on each
          fold's hidden points;
        - "mean_test_score": its mean score over all hidden points of all
          folds (the folds hide equally many points, up to one per class),
          "std_test_score": the spread of the fold scores;
        - "rank_test_score": 1 for the best; candidates equal in score and in
          points left unlabelled share a rank; the chosen one is the earliest
          of rank 1;
        - "mean_n_unlabelled": points left unlabelled per trial fit;
        - "mean_fit_time", "std_fit_time": seconds per trial fit;
        - "error": why it failed ("" when it did not; a failed candidate
          has NaN scores, the last rank, and is never chosen).
    transduction_ : ndarray of shape (n_samples,)
        The chosen estimator's label for every fitted point.
    classes_ : ndarray of shape (n_classes,)
        The distinct class values of `y` (unlabelled excluded), sorted.
    n_unreached_ : int
        Points the chosen estimator left with -1 in `transduction_`.
    n_features_in_ : int
        Number of coordinates of each point seen by `fit`.
    feature_names_in_ : ndarray of shape (n_features,)
        Column names of `X`, when `X` was a DataFrame with string column names.

    See Also
    --------
    SpanningTreeCut, MutualKNNSpreading, SeededDBSCAN : The candidates.
    SeededDBSCAN : Its ``eps="auto"`` also chooses a radius with held-out labels.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.datasets import make_moons
    >>> from kestrovan_beta import MethodChooser, SeededDBSCAN, SpanningTreeCut
    >>> X, truth = make_moons(n_samples=300, noise=0.1, random_state=0)
    >>> y = np.full(300, -1)
    >>> y[:10] = truth[:10]
    >>> model = MethodChooser(random_state=0).fit(X, y)
    >>> model.best_params_["method"], model.best_params_["n_neighbors"]
    ('MutualKNNSpreading', 10)
    >>> round(float(np.mean(model.transduction_ == truth)), 3)
    0.993
    >>> int(model.cv_results_["rank_test_score"][model.best_index_])
    1

    Your own candidates, compared in the order given:

    >>> candidates = [SeededDBSCAN(eps=0.2), SpanningTreeCut()]
    >>> model = MethodChooser(candidates, random_state=0).fit(X, y)
    >>> len(model.cv_results_["params"])
    2
    """

    _parameter_constraints = {
        "candidates": [list, tuple, None],
        "n_repeats": [Interval(Integral, 1, 1000, closed="both")],
        "random_state": ["random_state"],
        "n_jobs": [Integral, None],
        "verbose": ["verbose"],
    }

    def __init__(self, candidates=None, n_repeats=3, random_state=None, n_jobs=None, verbose=False):
        self.candidates = candidates
        self.n_repeats = n_repeats
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.verbose = verbose

    def fit(self, X, y):
        """Score every candidate on held-out labelled points, then fit the best on all of `y`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Finite coordinates, one point per row.
        y : array-like of shape (n_samples,)
            Class labels; -1 (or "-1") marks an unlabelled point.

        Returns
        -------
        self : object
            The fitted chooser.
        """
        self._validate_params()
        if self.n_jobs is not None:
            resolve_n_jobs(self.n_jobs)
        given = X
        X = validate_data(self, X, dtype=np.float64, order="C")
        coding, codes = LabelCoding.fit_encode(y, X.shape[0], np.int32)
        show = self.verbose and _progress.current_listener() is None
        # Label-independent geometry (distinct points, nearest points, spanning
        # trees, neighbourhoods) is computed once for the candidates, all the
        # folds and the final fit, and so is what depends only on which points
        # are labelled in each.
        with (_progress.progress() if show else contextlib.nullcontext()), \
                (thread_limit(self.n_jobs) if self.n_jobs is not None else contextlib.nullcontext()), \
                (_neighbours.shared() if _SHARE_GEOMETRY else contextlib.nullcontext()):
            candidates = self._prepared_candidates(X)
            folds = held_out_folds(X, codes, self.n_repeats)
            labelled = np.flatnonzero(codes >= 0)
            _neighbours.announce(codes >= 0, _largest_radius(candidates), _most_neighbours(candidates),
                                 [np.setdiff1d(labelled, f) for f in folds] + [labelled])
            trials = self._score(X, codes, coding.classes.shape[0], candidates, folds)
            best = self._best(trials)
            # Fitted on the caller's X, so that column names reach the chosen estimator.
            estimator = clone(candidates[best]).fit(given, y)
        self.cv_results_ = _search_results(candidates, trials)
        self.best_index_ = best
        self.best_score_ = float(self.cv_results_["mean_test_score"][best])
        self.best_estimator_ = estimator
        self.best_params_ = {"method": type(estimator).__name__, **estimator.get_params()}
        self.classes_ = estimator.classes_
        self.transduction_ = estimator.transduction_
        self.n_unreached_ = estimator.n_unreached_
        return self

    def _prepared_candidates(self, X):
        if self.candidates is None:
            candidates = default_candidates(X)
        else:
            candidates = list(self.candidates)
            if not candidates:
                raise ValueError("candidates must hold at least one estimator, got an empty list")
            for c in candidates:
                if not (hasattr(c, "fit") and hasattr(c, "get_params")):
                    raise ValueError(f"candidates must be estimators with fit and get_params, got {c!r}")
            candidates = [clone(c) for c in candidates]
        shared = {k: v for k, v in (("random_state", self.random_state), ("n_jobs", self.n_jobs))
                  if v is not None}
        for c in candidates:
            own = c.get_params(deep=False)
            c.set_params(**{k: v for k, v in shared.items() if k in own})
        return candidates

    def _score(self, X, codes, n_classes, candidates, folds):
        """Each candidate's trial fits on the folds: a _Trials record of integer scores, counts and times."""
        voters = forecast_neighbours(X, np.concatenate(folds)) if folds else None
        trials = _Trials(len(candidates), folds, voters.shape[1] if folds else 1)
        total, done = len(candidates) * len(folds), 0
        for i, candidate in enumerate(candidates):
            start_row = 0
            for f, fold in enumerate(folds):
                _progress.report(_STAGE, done, total)
                done += 1
                rows = voters[start_row:start_row + fold.shape[0]]
                start_row += fold.shape[0]
                if trials.errors[i]:
                    continue
                train = codes.copy()
                train[fold] = -1
                start = time.perf_counter()
                try:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        labels = np.asarray(clone(candidate).fit(X, train).transduction_)
                except ValueError as e:
                    trials.errors[i] = str(e) or type(e).__name__
                    continue
                finally:
                    trials.times[i, f] = time.perf_counter() - start
                trials.points[i, f] = int(quadratic_scores(labels, rows, codes[fold], n_classes).sum())
                trials.unlabelled[i, f] = int(np.count_nonzero(labels < 0))
        _progress.report(_STAGE, total, total)
        return trials

    def _best(self, trials):
        usable = [i for i, e in enumerate(trials.errors) if not e]
        if not usable:
            raise ValueError(f"every candidate failed; the first said: {trials.errors[0]}")
        if not trials.folds:
            warnings.warn("no labelled point could be held out (every class has a single one), so the "
                          "first candidate is kept untested; label at least two points of a class",
                          UserWarning, stacklevel=3)
            return usable[0]
        # Exact integers: equal scores are equal, whatever the order of the sums.
        return min(usable, key=lambda i: trials.key(i) + (i,))

    def fit_predict(self, X, y):
        """Fit, then return `transduction_`: a label for every point of `X`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Finite coordinates, one point per row.
        y : array-like of shape (n_samples,)
            Class labels; -1 (or "-1") marks an unlabelled point.

        Returns
        -------
        labels : ndarray of shape (n_samples,)
            The chosen estimator's label for every point.
        """
        return self.fit(X, y).transduction_

    def predict(self, X):
        """The chosen estimator's `predict`: the label of the nearest fitted point.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            Points to label.

        Returns
        -------
        labels : ndarray of shape (n_queries,)
            A class of `classes_` for each row (-1 where the nearest fitted
            point was left unlabelled).
        """
        check_is_fitted(self, "best_estimator_")
        return self.best_estimator_.predict(X)

    @available_if(_chosen_has("predict_proba"))
    def predict_proba(self, X):
        """The chosen estimator's `predict_proba`; columns in the order of `classes_`.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            Points to weigh.

        Returns
        -------
        proba : ndarray of shape (n_queries, n_classes)
            Class probabilities of each row.
        """
        check_is_fitted(self, "best_estimator_")
        return self.best_estimator_.predict_proba(X)

    def score(self, X, y, sample_weight=None):
        """The chosen estimator's `score`: accuracy on the labelled entries of `y`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Points to label with `predict`.
        y : array-like of shape (n_samples,)
            Their true labels; -1 (or "-1") entries are left out.
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the points.

        Returns
        -------
        score : float
            The share of labelled entries of `y` that `predict` gives back.
        """
        check_is_fitted(self, "best_estimator_")
        return self.best_estimator_.score(X, y, sample_weight=sample_weight)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        return tags


class _Trials:
    """What the trial fits of every candidate gave, one row per candidate and one column per fold.

    `points` holds the integer quadratic scores summed over each fold's hidden
    points (each in units of 1 / (2 * voters**2)); `unlabelled` the points a
    fit left unlabelled; `times` the seconds of each fit; `errors` why a
    candidate failed ("" when it did not).
    """

    def __init__(self, n_candidates, folds, n_voters):
        self.folds = folds
        self.unit = 2 * n_voters * n_voters
        self.sizes = np.array([f.shape[0] for f in folds], dtype=np.int64)
        shape = (n_candidates, len(folds))
        self.points = np.zeros(shape, dtype=np.int64)
        self.unlabelled = np.zeros(shape, dtype=np.int64)
        self.times = np.zeros(shape)
        self.errors = [""] * n_candidates

    def key(self, i):
        """Candidate i's place in the order of preference (smaller first): score, then points left unlabelled."""
        return (-int(self.points[i].sum()), int(self.unlabelled[i].sum()))


def _search_results(candidates, trials):
    """`cv_results_`: one entry per candidate, in the shape of scikit-learn's search results."""
    n = len(candidates)
    failed = np.array([bool(e) for e in trials.errors], dtype=bool)
    empty = not trials.folds
    with np.errstate(invalid="ignore", divide="ignore"):
        split = trials.points / (trials.unit * trials.sizes)
        mean = trials.points.sum(axis=1) / (trials.unit * trials.sizes.sum())
    std = split.std(axis=1) if not empty else np.full(n, np.nan)
    mean[failed | empty], std[failed | empty], split[failed] = np.nan, np.nan, np.nan
    # Rank 1 for the best; equal keys share the lowest rank; failed candidates come last.
    keys = [trials.key(i) if not failed[i] else None for i in range(n)]
    ordered = sorted(k for k in keys if k is not None)
    rank = np.array([ordered.index(k) + 1 if k is not None else len(ordered) + 1 for k in keys],
                    dtype=np.int32)
    results = {
        "params": [{"method": type(c).__name__, **c.get_params()} for c in candidates],
        "param_method": np.array([type(c).__name__ for c in candidates], dtype=object),
    }
    for f in range(len(trials.folds)):
        results[f"split{f}_test_score"] = split[:, f]
    n_folds = max(len(trials.folds), 1)
    results.update({
        "mean_test_score": mean,
        "std_test_score": std,
        "rank_test_score": rank,
        "mean_n_unlabelled": np.where(failed, np.nan, trials.unlabelled.sum(axis=1) / n_folds),
        "mean_fit_time": trials.times.sum(axis=1) / n_folds,
        "std_fit_time": trials.times.std(axis=1) if not empty else np.zeros(n),
        "error": np.array(trials.errors, dtype=object),
    })
    return results

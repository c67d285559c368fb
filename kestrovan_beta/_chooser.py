"""MethodChooser: the method and parameters that best recover held-out labels.

Which of the three methods suits a data set is not known beforehand (a
density method on separated shapes, a neighbour graph on many small classes,
a spanning tree on thin curves). The chooser fits every candidate on part of
the labelled points, counts how many of the others each gives back their own
label, keeps the best candidate and fits it on all the labels.

The held-out points are drawn per class from the labelled points in an order
fixed by their coordinates, so the choice does not depend on the order of the
rows; a class with a single labelled point is never held out.
"""

import contextlib
import time
import warnings
from numbers import Integral

import numpy as np
from scipy.spatial import KDTree
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.utils._param_validation import Interval
from sklearn.utils.metaestimators import available_if
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _progress
from ._estimators import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut
from ._parallel import map_rows, resolve_n_jobs, thread_limit
from ._validation import LabelCoding

__all__ = ["MethodChooser"]

# Neighbour counts tried for MutualKNNSpreading.
_NEIGHBOURS = (5, 7, 10, 15)
# Radii tried for SeededDBSCAN: quantiles of each point's distance to its
# min_samples-th neighbour (the point itself counted).
_RADIUS_QUANTILES = (0.1, 0.3, 0.5, 0.7, 0.9)
_MIN_SAMPLES = 5
_STAGE = "choosing a method"


def default_candidates(X):
    """The candidates tried when none are given, in order of preference on equal scores."""
    candidates = [MutualKNNSpreading(n_neighbors=k) for k in _NEIGHBOURS if k < X.shape[0]]
    candidates += [SeededDBSCAN(eps=eps, min_samples=_MIN_SAMPLES) for eps in _radii(X)]
    candidates.append(SpanningTreeCut())
    return candidates


def _radii(X):
    k = min(_MIN_SAMPLES, X.shape[0])
    if k < 2:
        return [1.0]
    tree = KDTree(X)
    kth = np.concatenate(map_rows(lambda a, b: tree.query(X[a:b], k=k)[0][:, k - 1], X.shape[0]))
    radii = np.unique(np.quantile(kth, _RADIUS_QUANTILES))
    radii = radii[np.isfinite(radii) & (radii > 0)]
    return [float(r) for r in radii] or [1.0]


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
    turn, for each of `n_repeats` repeats) and scored by the share of hidden
    points it gives back their own label. The best candidate (the earliest in
    the list among equal scores) is then fitted on all labels and answers
    `predict`, `predict_proba` and `score`.

    Parameters
    ----------
    candidates : list of estimators or None, default=None
        The estimators to compare, unfitted. None tries MutualKNNSpreading with
        n_neighbors 5, 7, 10 and 15, SeededDBSCAN with five radii taken from
        the distances of each point to its 5th neighbour, and SpanningTreeCut,
        in that order.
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
        Its share of hidden points given back their label (NaN when no
        labelled point could be hidden: every class has one).
    best_index_ : int
        Its position in `cv_results_`.
    cv_results_ : dict of lists
        One entry per candidate: "method", "params", "score" (NaN for a
        candidate that failed), "fit_time" (seconds over all folds), "error".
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
    SeededDBSCAN : Its ``eps="auto"`` chooses a radius the same way.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.datasets import make_moons
    >>> from kestrovan_beta import MethodChooser, SeededDBSCAN, SpanningTreeCut
    >>> X, y = make_moons(n_samples=200, noise=0.05, random_state=0)
    >>> partial = np.full(200, -1)
    >>> partial[:20] = y[:20]
    >>> model = MethodChooser(random_state=0).fit(X, partial)
    >>> model.best_params_["method"] in ("SpanningTreeCut", "MutualKNNSpreading", "SeededDBSCAN")
    True
    >>> bool(np.mean(model.transduction_ == y) > 0.95)
    True

    Your own candidates, compared in the order given:

    >>> candidates = [SeededDBSCAN(eps=0.2), SpanningTreeCut()]
    >>> model = MethodChooser(candidates, random_state=0).fit(X, partial)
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
        _, codes = LabelCoding.fit_encode(y, X.shape[0], np.int32)
        candidates = self._prepared_candidates(X)
        show = self.verbose and _progress.current_listener() is None
        with (_progress.progress() if show else contextlib.nullcontext()), \
                (thread_limit(self.n_jobs) if self.n_jobs is not None else contextlib.nullcontext()):
            scores, times, errors = self._score(X, codes, candidates, self.n_repeats)
            best = self._best(scores, errors)
            # Fitted on the caller's X, so that column names reach the chosen estimator.
            estimator = clone(candidates[best]).fit(given, y)
        self.cv_results_ = {
            "method": [type(c).__name__ for c in candidates],
            "params": [c.get_params() for c in candidates],
            "score": [float(s) for s in scores],
            "fit_time": times,
            "error": errors,
        }
        self.best_index_ = best
        self.best_score_ = float(scores[best])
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

    def _score(self, X, codes, candidates, n_repeats):
        folds = held_out_folds(X, codes, n_repeats)
        hidden = sum(f.shape[0] for f in folds)
        scores = np.full(len(candidates), np.nan)
        times, errors = [0.0] * len(candidates), [""] * len(candidates)
        total, done = len(candidates) * len(folds), 0
        for i, candidate in enumerate(candidates):
            hits = 0
            for fold in folds:
                _progress.report(_STAGE, done, total)
                done += 1
                if errors[i]:
                    continue
                train = codes.copy()
                train[fold] = -1
                start = time.perf_counter()
                try:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        labels = np.asarray(clone(candidate).fit(X, train).transduction_)
                except ValueError as e:
                    errors[i] = str(e) or type(e).__name__
                    continue
                finally:
                    times[i] += time.perf_counter() - start
                hits += int(np.count_nonzero(labels[fold] == codes[fold]))
            if folds and not errors[i]:
                scores[i] = hits / hidden
        _progress.report(_STAGE, total, total)
        return scores, times, errors

    def _best(self, scores, errors):
        usable = [i for i, e in enumerate(errors) if not e]
        if not usable:
            raise ValueError(f"every candidate failed; the first said: {errors[0]}")
        if np.isnan(scores[usable]).all():
            warnings.warn("no labelled point could be held out (every class has a single one), so the "
                          "first candidate is kept untested; label at least two points of a class",
                          UserWarning, stacklevel=3)
            return usable[0]
        return usable[int(np.nanargmax(scores[usable]))]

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

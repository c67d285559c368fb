"""The three semi-supervised estimators, in scikit-learn's shape.

Each estimator checks its parameters and data, codes the caller's class values
into the small integers its chain holds (int8 or int32, -1 for unlabelled),
runs the chain once on all points, and decodes the result into
`transduction_`. Nothing reaches a native function before every check has
passed, so bad input ends in a ValueError that names it.

    SpanningTreeCut      minimum spanning tree, cut between labels, flood
    MutualKNNSpreading   mutual kNN graph, pruned and bridged, weighted votes
    SeededDBSCAN         DBSCAN grown from the labelled points, then merged
"""

import numbers
import os
import warnings

import numpy as np
from scipy.spatial import KDTree
from scipy.spatial.distance import cdist, pdist
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.neighbors import BallTree
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _progress
from ._validation import LabelCoding, check_float32_range, check_int_param, check_magnitude

__all__ = ["SpanningTreeCut", "MutualKNNSpreading", "SeededDBSCAN", "UnreachedPointsWarning"]


class UnreachedPointsWarning(UserWarning):
    """Some points could not be given a label; they keep -1 in `transduction_`."""


def _physical_memory():
    """Bytes of memory of this machine, or None where the system does not say."""
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def _chains():
    # Looked up at each fit, so a test can stand in for a chain.
    from . import _chains as chains
    return chains


class _ChainEstimator(ClassifierMixin, BaseEstimator):
    """What the three estimators share: checks, label coding, predict and the warning."""

    _label_dtype = np.int32

    def fit(self, X, y):
        """Label every point of `X` from the labelled entries of `y` (-1: unlabelled).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Finite coordinates, one point per row.
        y : array-like of shape (n_samples,)
            Class labels (integers or strings); -1 (or "-1") marks an unlabelled point.

        Returns
        -------
        self
        """
        params = self._checked_params()
        X = validate_data(self, X, dtype=np.float64, order="C", force_writeable=True)
        coding, codes = LabelCoding.fit_encode(y, X.shape[0], self._label_dtype)
        check_magnitude(X)
        self._check_data(X, params)
        result = np.asarray(self._run(X, codes, params))
        unreached = result < 0
        self.classes_ = coding.classes
        self.transduction_ = coding.decode(np.where(unreached, -1, result))
        self.n_unreached_ = int(np.count_nonzero(unreached))
        self._fit_X = X
        self._fit_params = params
        if self.n_unreached_:
            warnings.warn(self._unreached_message(X.shape[0]), UnreachedPointsWarning, stacklevel=2)
        return self

    def fit_predict(self, X, y):
        """Fit, then return `transduction_`: a label for every point of `X`."""
        return self.fit(X, y).transduction_

    def predict(self, X):
        """The transduced label of the nearest fitted point, for each row of `X`.

        Points are not clustered anew: each row takes the label that the fit
        gave the fitted point closest to it, under the estimator's metric (one
        of them when several are equally close). A nearest point that the fit
        left unlabelled gives -1.
        """
        check_is_fitted(self, "transduction_")
        X = validate_data(self, X, dtype=np.float64, reset=False)
        return self.transduction_[self._nearest(X)]

    def _checked_params(self):
        return {}

    def _check_data(self, X, params):
        pass

    def _run(self, X, codes, params):
        raise NotImplementedError

    def _nearest(self, X):
        _, idx = KDTree(self._fit_X).query(X, k=1)
        return idx

    def _unreached_message(self, n):
        return f"{self.n_unreached_} of {n} points were given no label and keep -1 in transduction_"

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        return tags


class SpanningTreeCut(_ChainEstimator):
    """Semi-supervised labelling by cutting a minimum spanning tree between labels.

    The minimum spanning tree of all points is built; the heaviest edges on
    paths between differently labelled points are cut until no such path is
    left; each class then floods the part of the tree that holds it. Time and
    memory grow with the square of the number of points.

    Parameters
    ----------
    metric : str, default="euclidean"
        Distance between points, any name that `scipy.spatial.distance.pdist` knows.

    Attributes
    ----------
    transduction_ : ndarray of shape (n_samples,)
        Label of every fitted point, in the values of `y`.
    classes_ : ndarray
        The distinct class values of `y` (unlabelled excluded), sorted.
    n_unreached_ : int
        Points left with -1 in `transduction_`.
    n_features_in_ : int
    """

    _label_dtype = np.int8

    def __init__(self, metric="euclidean"):
        self.metric = metric

    def _checked_params(self):
        metric = self.metric
        if not isinstance(metric, str):
            raise ValueError(f"metric must be a distance name (str), got {metric!r}")
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                pdist(np.array([[0.0, 1.0], [1.0, 3.0], [2.0, 2.0]]), metric=metric)
        except (ValueError, TypeError) as e:
            raise ValueError(f"metric={metric!r} is not a distance that scipy.spatial.distance.pdist "
                             f"knows ({e})") from None
        return {"metric": metric}

    def _check_data(self, X, params):
        # The tree is grown from all n(n - 1)/2 distances at once, held as doubles.
        n = X.shape[0]
        need = 4.0 * n * (n - 1)
        have = _physical_memory()
        if have and need > have:
            raise ValueError(
                f"{type(self).__name__} holds all n(n - 1)/2 distances between the {n} points of X in "
                f"memory, about {need / 2**30:.1f} GiB, more than this machine's {have / 2**30:.1f} GiB; "
                "use MutualKNNSpreading or SeededDBSCAN for this many points")

    def _run(self, X, codes, params):
        try:
            labels = _chains().run_algorithm1(X, codes, params["metric"])
        except ValueError as e:
            if "is not in list" not in str(e):
                raise
            raise ValueError(
                "the spanning tree cut met several equally heavy edges between labels and could not "
                f"tell which to cut (metric={params['metric']!r}); add a tiny noise to X or choose "
                "another metric") from e
        return labels

    def _nearest(self, X):
        fit = self._fit_X
        out = np.empty(X.shape[0], dtype=np.intp)
        step = max(1, 2**22 // max(1, fit.shape[0]))
        for start in range(0, X.shape[0], step):
            block = cdist(X[start:start + step], fit, metric=self._fit_params["metric"])
            out[start:start + step] = np.argmin(block, axis=1)
        return out


class MutualKNNSpreading(_ChainEstimator):
    """Semi-supervised labelling by weighted votes over a mutual nearest-neighbour graph.

    Two points are joined when each is among the other's `n_neighbors`
    nearest (Euclidean) neighbours. The graph is pruned to the edges that lead
    towards labelled points, groups with no labelled point are bridged to
    labelled data through the plain neighbour lists, and labels spread by
    votes weighted by the inverse square of the edge length.

    Above 30000 points the distances from every point to every labelled point
    go through the file "tmp.dat" in the current directory (4 bytes per pair),
    which stays there after the fit.

    Parameters
    ----------
    n_neighbors : int, default=7
        Neighbours per point; at most the number of points minus one. A larger
        value joins more of the graph (fewer points left unlabelled).
    random_state : int, RandomState instance or None, default=None
        Seeds the shuffle inside the pruning step, which decides the order of
        entries in the graph and so the winner of tied votes. An int or a
        RandomState gives the same result on every run and leaves NumPy's
        global random state as it was; None uses (and advances) the global state.
        The global generator is lent to the chain for the call, so fits with a
        seed must not run in several threads at once.

    Attributes
    ----------
    transduction_ : ndarray of shape (n_samples,)
        Label of every fitted point, in the values of `y`; -1 for points that
        no labelled point reaches.
    classes_ : ndarray
    n_unreached_ : int
        Points left with -1 in `transduction_` (an `UnreachedPointsWarning` says so).
    n_features_in_ : int
    """

    def __init__(self, n_neighbors=7, random_state=None):
        self.n_neighbors = n_neighbors
        self.random_state = random_state

    def _checked_params(self):
        k = check_int_param("n_neighbors", self.n_neighbors, 1, 2**31 // 3 - 1)
        check_random_state(self.random_state)  # a bad seed is refused before any work
        return {"k": k}

    def _check_data(self, X, params):
        n, k = X.shape[0], params["k"]
        if n < 2:
            raise ValueError(f"X has {n} sample; {type(self).__name__} needs at least 2 samples")
        if k >= n:
            raise ValueError(f"n_neighbors={k} needs more than {k} points, X has {n}; use n_neighbors "
                             f"below {n}")
        check_float32_range(X, "the neighbour graph")

    def _run(self, X, codes, params):
        k, rng = params["k"], check_random_state(self.random_state)
        run = _chains().run_algorithm2
        try:
            if rng is check_random_state(None):  # the global generator itself
                labels, error = run(X, codes, k)
            else:
                # The pruning step shuffles with NumPy's global generator: lend it the
                # caller's seed for this call, then give the caller's state back.
                caller_state = np.random.get_state()
                np.random.set_state(rng.get_state())
                try:
                    labels, error = run(X, codes, k)
                finally:
                    rng.set_state(np.random.get_state())
                    np.random.set_state(caller_state)
        except OverflowError as e:
            raise ValueError(
                f"a point gathered more edges than its list holds (three times n_neighbors={k}) while "
                "the graph was pruned; use a larger n_neighbors") from e
        self._bridge_capacity = isinstance(error, OverflowError)
        return labels

    def _unreached_message(self, n):
        if self._bridge_capacity:
            cause = " (bridging stopped when a point's list reached its capacity of three times n_neighbors)"
        else:
            cause = " (no labelled point lies among the n_neighbors nearest points of the groups left)"
        return (f"{self.n_unreached_} of {n} points could not be joined to labelled data{cause} and "
                f"keep -1 in transduction_; a larger n_neighbors (now {self.n_neighbors}) joins more "
                "of the graph")


# Metrics that the ball tree cannot build without extra parameters.
_NEEDS_PARAMS = frozenset({"seuclidean", "mahalanobis", "wminkowski", "pyfunc"})
# Candidate radii: quantiles of each point's distance to its min_samples-th neighbour.
_EPS_QUANTILES = (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)
_EPS_ROUNDS = 3


class SeededDBSCAN(_ChainEstimator):
    """Semi-supervised DBSCAN: clusters grown from the labelled points.

    Every labelled point seeds a cluster of its class that grows through
    unlabelled points (and points of its own class); the rest is clustered as
    in DBSCAN. Clusters without a labelled point then join the labelled
    cluster with the nearest centroid, and isolated points take the label of
    the nearest centroid, so every point is labelled.

    Parameters
    ----------
    eps : float or "auto", default="auto"
        Neighbourhood radius. "auto" tries radii taken from the distribution of
        each point's distance to its `min_samples`-th neighbour, and keeps the
        one that best recovers labelled points held out in turn (a few folds
        over the labelled points only); the choice is kept in `eps_`. The
        choice costs up to 27 extra runs of the clustering (nine radii, three
        rounds); give a number to skip it.
    min_samples : int, default=5
        Points within `eps` (the point itself included) that make a core point.
    metric : str, default="minkowski"
        Distance name of `sklearn.neighbors.BallTree` (those needing extra
        parameters excepted).
    p : int, default=2
        Power of the Minkowski distance; used only with metric="minkowski".

    Attributes
    ----------
    eps_ : float
        The radius used.
    transduction_ : ndarray of shape (n_samples,)
    classes_ : ndarray
    n_unreached_ : int
        Always 0: this method labels every point.
    n_features_in_ : int
    """

    def __init__(self, eps="auto", min_samples=5, metric="minkowski", p=2):
        self.eps = eps
        self.min_samples = min_samples
        self.metric = metric
        self.p = p

    def _checked_params(self):
        eps = self.eps
        if not (isinstance(eps, str) and eps == "auto"):
            if isinstance(eps, (bool, np.bool_)) or not isinstance(eps, numbers.Real) \
                    or not np.isfinite(eps) or eps <= 0:
                raise ValueError(f"eps must be a positive number or 'auto', got {eps!r}")
            eps = float(eps)
        min_samples = check_int_param("min_samples", self.min_samples, 1)
        metric = self.metric
        if not isinstance(metric, str) or metric not in BallTree.valid_metrics or metric in _NEEDS_PARAMS:
            names = ", ".join(sorted(m for m in BallTree.valid_metrics
                                     if isinstance(m, str) and m not in _NEEDS_PARAMS))
            raise ValueError(f"metric must be one of {names}; got {metric!r}")
        p = check_int_param("p", self.p, 1)
        return {"eps": eps, "min_samples": min_samples, "metric": metric, "p": p}

    def _run(self, X, codes, params):
        eps = params["eps"]
        if eps == "auto":
            eps = self._select_eps(X, codes, params)
        self.eps_ = eps
        labels = _chains().run_algorithm3(X, codes, eps, params["min_samples"], params["metric"], params["p"])
        return labels

    def _tree(self, X, metric, p):
        if metric == "minkowski" and p == 2 or metric in ("euclidean", "l2"):
            return KDTree(X)
        return BallTree(X, metric=metric, **({"p": p} if metric == "minkowski" else {}))

    def _nearest(self, X):
        tree = self._tree(self._fit_X, self._fit_params["metric"], self._fit_params["p"])
        _, idx = tree.query(X, k=1)
        return np.asarray(idx).reshape(-1)

    def _candidates(self, X, params):
        n = X.shape[0]
        k = min(max(params["min_samples"], 2), n)
        if k < 2:
            return np.array([1.0])
        dist, _ = self._tree(X, params["metric"], params["p"]).query(X, k=k)
        kth = np.asarray(dist)[:, k - 1]
        candidates = np.unique(np.quantile(kth, _EPS_QUANTILES))
        candidates = candidates[np.isfinite(candidates) & (candidates > 0)]
        return candidates if candidates.size else np.array([1.0])

    def _select_eps(self, X, codes, params):
        """The candidate radius that best recovers held-out labelled points.

        Each of a few rounds hides half of every class's labelled points (a
        class with a single labelled point is never hidden), chosen by a
        generator of fixed seed, and counts the hidden points given back their
        own label. Among equal totals the median candidate wins, away from both
        the fragmenting and the merging end.
        """
        candidates = self._candidates(X, params)
        rounds = _holdout_rounds(codes, _EPS_ROUNDS)
        if candidates.shape[0] == 1 or not rounds:
            return float(candidates[(candidates.shape[0] - 1) // 2])
        run = _chains().run_algorithm3
        total = candidates.shape[0] * len(rounds)
        scores = np.zeros(candidates.shape[0], dtype=np.int64)
        for c, eps in enumerate(candidates):
            for r, held in enumerate(rounds):
                _progress.report("choosing eps", c * len(rounds) + r, total)
                train = codes.copy()
                train[held] = -1
                out = run(X, train, float(eps), params["min_samples"], params["metric"], params["p"])
                scores[c] += np.count_nonzero(np.asarray(out)[held] == codes[held])
        _progress.report("choosing eps", total, total)
        best = np.flatnonzero(scores == scores.max())
        return float(candidates[best[(best.shape[0] - 1) // 2]])


def _holdout_rounds(codes, n_rounds):
    """Index arrays of the labelled points to hide in each round (none if nothing can be hidden)."""
    rng = np.random.default_rng(0)
    groups = [np.flatnonzero(codes == c) for c in np.unique(codes[codes >= 0])]
    groups = [g for g in groups if g.shape[0] > 1]
    if not groups:
        return []
    return [np.sort(np.concatenate([rng.choice(g, g.shape[0] // 2, replace=False) for g in groups]))
            for _ in range(n_rounds)]

"""The three semi-supervised estimators, in scikit-learn's shape.

Each estimator checks its parameters and data, codes the caller's class values
into the small integers its chain holds (int8 or int32, -1 for unlabelled),
runs the chain once on the distinct points, and decodes the result into
`transduction_`. Nothing reaches a native function before every check has
passed, so bad input ends in a ValueError that names it.

What the chain sees does not depend on the order of the caller's rows: the
distinct rows are put in lexicographic order, then shuffled by `random_state`.
Copies of a row are one point for the chain and share its label.

    SpanningTreeCut      minimum spanning tree, cut between labels, flood
    MutualKNNSpreading   mutual kNN graph, pruned and bridged, weighted votes
    SeededDBSCAN         DBSCAN grown from the labelled points, then merged
"""

import contextlib
import os
import warnings
from numbers import Integral, Real

import numpy as np
from scipy import sparse
from scipy.spatial import KDTree
from scipy.spatial.distance import cdist, pdist
from sklearn.base import BaseEstimator, ClassifierMixin, _fit_context
from sklearn.metrics import accuracy_score
from sklearn.neighbors import BallTree
from sklearn.utils import _safe_indexing, check_consistent_length, check_random_state
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted, column_or_1d, validate_data

from . import _distributed, _gates, _neighbours, _parallel, _progress, _tree_route
from ._chains import ChainFailure, chain_failure
from ._chains import run_algorithm3 as _run_algorithm3
from ._validation import LabelCoding, check_float32_range, check_magnitude, unlabelled_mask

__all__ = ["SpanningTreeCut", "MutualKNNSpreading", "SeededDBSCAN", "UnreachedPointsWarning"]

class UnreachedPointsWarning(UserWarning):
    """Some points could not be given a label; they keep -1 in `transduction_`.

    Raised by `MutualKNNSpreading.fit` when groups of points have no labelled
    point among their neighbours; the message says how many points and
    suggests a larger `n_neighbors`. The fitted estimator counts them in
    `n_unreached_`.

    See Also
    --------
    MutualKNNSpreading : The estimator that may leave points unreached.

    Examples
    --------
    >>> import warnings
    >>> import numpy as np
    >>> from kestrovan_beta import MutualKNNSpreading, UnreachedPointsWarning
    >>> X = np.r_[np.arange(10.0), 100 + np.arange(10.0)].reshape(-1, 1)
    >>> y = np.r_[0, 1, [-1] * 18]             # both labelled points in the first group
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     model = MutualKNNSpreading(n_neighbors=3, random_state=0).fit(X, y)
    >>> caught[0].category is UnreachedPointsWarning
    True
    >>> model.n_unreached_
    10
    """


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


def _lexicographic_order(X):
    """Row indices of `X` sorted by the first coordinate, then the second, and so on."""
    order = np.argsort(X[:, 0], kind="stable")
    first = X[order, 0]
    same = first[1:] == first[:-1]
    tied = np.r_[False, same] | np.r_[same, False]
    if tied.any():
        # Rows sharing a first coordinate sit in runs; sorting them all by every
        # coordinate keeps each run in its own places.
        rows = order[tied]
        order[tied] = rows[np.lexsort(X[rows].T[::-1])]
    return order


def _distinct_points(X, step=1 << 16):
    """The distinct rows of `X` in lexicographic order, as row indices of `X` (the first of each
    run of copies), and the distinct row of each row.

    Neighbouring rows of the order are compared a block at a time, so no sorted copy of `X` is made.
    """
    order = _lexicographic_order(X)
    n = X.shape[0]
    new_point = np.ones(n, dtype=bool)
    for start in range(1, n, step):
        stop = min(n, start + step)
        new_point[start:stop] = (X[order[start:stop]] != X[order[start - 1:stop - 1]]).any(axis=1)
    first = order if new_point.all() else order[new_point]
    row_point = np.empty(n, dtype=np.intp)
    row_point[order] = np.cumsum(new_point) - 1
    return first, row_point


def _distinct_rows(X, codes, n_classes):
    """The distinct rows of `X` in lexicographic order, the code each carries, and the distinct row of each row."""
    first, point_codes, row_point = _distinct_row_indices(X, codes, n_classes)
    return X[first], point_codes, row_point


def _distinct_row_indices(X, codes, n_classes):
    """The distinct rows of `X` in lexicographic order (row indices of `X`), the code each carries, and the
    distinct row of each row.

    A distinct row carries the class that most of its labelled copies carry
    (the first in class order among equally many), or -1 when none is labelled.
    """
    # The same X in every trial fit of one automatic choice: its points are found once.
    points, row_point = _neighbours.reused(X, "distinct rows", lambda: _distinct_points(X))
    point_codes = np.full(points.shape[0], -1, dtype=codes.dtype)
    if points.shape[0] == X.shape[0]:
        point_codes[row_point] = codes
        return points, point_codes, row_point
    labelled = codes >= 0
    if not labelled.any():
        return points, point_codes, row_point
    pairs, counts = np.unique(row_point[labelled].astype(np.int64) * n_classes + codes[labelled],
                              return_counts=True)
    point, code = np.divmod(pairs, n_classes)
    ranked = np.lexsort((code, -counts, point))  # by point, most copies first, then class order
    first = ranked[np.r_[True, point[ranked][1:] != point[ranked][:-1]]]
    point_codes[point[first]] = code[first]
    return points, point_codes, row_point


def _check_points(estimator, X, reset):
    if sparse.issparse(X):
        raise ValueError(f"{type(estimator).__name__} needs dense coordinates, but X is a sparse matrix; "
                         "pass X.toarray()")
    return validate_data(estimator, X, reset=reset, dtype=np.float64, order="C", force_writeable=True)


def _describe_count(n_points, n_rows):
    return str(n_points) if n_points == n_rows else f"{n_points} distinct points among its {n_rows} rows"


class _ChainEstimator(ClassifierMixin, BaseEstimator):
    """What the three estimators share: checks, row order, label coding, predict, score and the warning."""

    _parameter_constraints = {"random_state": ["random_state"], "n_jobs": [Integral, None]}
    _label_dtype = np.int32

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y):
        """Label every point of `X` from the labelled entries of `y` (-1: unlabelled).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Finite coordinates, one point per row (a NumPy array, a list of
            rows, a pandas DataFrame, or a dask.array chunked by rows).
        y : array-like of shape (n_samples,)
            Class labels (integers or strings); -1 (or "-1") marks an unlabelled point.
            Copies of a row are one point, labelled with the class most of its
            labelled copies carry (the first in `classes_` among equally many).

        Returns
        -------
        self : object
            The fitted estimator.

        Raises
        ------
        ValueError
            When the method cannot take the input (no labelled point,
            mismatched lengths, non-finite values, a sparse matrix, too many
            classes, too few distinct points); the message names it.
        """
        if _distributed.is_dask_array(X):  # neighbour queries on the current Dask cluster
            return _distributed.fit(self, X, y)
        params = self._checked_params()
        _parallel.resolve_n_jobs(self.n_jobs)  # n_jobs=0 is refused before any work
        X = _check_points(self, X, reset=True)
        coding, codes = LabelCoding.fit_encode(y, X.shape[0], self._label_dtype)
        check_magnitude(X)
        distinct, point_codes, row_point = _distinct_row_indices(X, codes, coding.classes.shape[0])
        n_points = distinct.shape[0]
        # The checks read the points' count, shape and values, not their order.
        self._check_data(X if n_points == X.shape[0] else X[distinct], X.shape[0], params)
        rng = check_random_state(self.random_state)
        order = rng.permutation(n_points)
        may_label = _neighbours.may_label(X.shape[0])
        if may_label is not None:  # rows labelled in some fit of a shared block, as the chain sees them
            marked = np.zeros(n_points, dtype=bool)
            marked[row_point[may_label]] = True
            params["may_label"] = np.flatnonzero(marked[order])
        _gates.forget()
        # The chain's points, taken from X in their shuffled order: the fit's one copy of them.
        chain_points = X[distinct[order]]
        with _thread_limit(self.n_jobs), _neighbours.chain_order(X, row_point, distinct, order):
            chain_labels, fitted = self._run(chain_points, point_codes[order], params, rng)
        del chain_points
        fitted["routes_"] = self._routes(params, _gates.taken(), fitted)
        labels = np.empty(n_points, dtype=np.int64)
        labels[order] = np.asarray(chain_labels)
        labels[labels < 0] = -1
        for name, value in fitted.items():
            setattr(self, name, value)
        self.classes_ = coding.classes
        self.transduction_ = coding.decode(labels[row_point])
        self.n_unreached_ = int(np.count_nonzero(labels[row_point] < 0))
        self._coding, self._fit_points, self._fit_codes, self._fit_params = coding, X[distinct], labels, params
        if self.n_unreached_:
            warnings.warn(self._unreached_message(X.shape[0]), UnreachedPointsWarning, stacklevel=3)
        return self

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
            The label of every point, in the values of `y`.
        """
        return self.fit(X, y).transduction_

    def predict(self, X):
        """The transduced label of the nearest fitted point, for each row of `X`.

        Points are not clustered anew: each row takes the label that the fit
        gave the fitted point closest to it, under the estimator's metric (the
        first class in `classes_` when points of several classes are equally
        close). A nearest point that the fit left unlabelled gives -1. This is
        the column of the largest value in `predict_proba`.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            Points to label.

        Returns
        -------
        labels : ndarray of shape (n_queries,)
            A class of `classes_` for each row, or -1 (in the spelling `y`
            used for it) where the nearest fitted point was left unlabelled.
        """
        codes, _ = self._predicted(X)
        return self._coding.decode(codes)

    def predict_proba(self, X):
        """Class probabilities of each row of `X`, columns in the order of `classes_`.

        Each class weighs 1/d, with d the distance from the row to the class's
        nearest fitted point; a class at distance 0 takes all the weight. Its
        largest column is `predict`'s label. A row whose nearest fitted point
        was left unlabelled (`predict` gives -1) has 0 in every column.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            Points to weigh.

        Returns
        -------
        proba : ndarray of shape (n_queries, n_classes)
            Rows summing to 1 (or 0 for rows that `predict` labels -1).
        """
        return self._predicted(X)[1]

    def score(self, X, y, sample_weight=None):
        """Accuracy of `predict` on the points that `y` labels; entries -1 (unlabelled) are left out.

        So `cross_val_score` and `GridSearchCV` over a partly labelled `y`
        measure how well held-out labelled points are recovered.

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

        Raises
        ------
        ValueError
            When every entry of `y` is -1.
        """
        y = column_or_1d(np.asarray(y), warn=True)
        check_consistent_length(X, y, sample_weight)
        rows = np.flatnonzero(~unlabelled_mask(y))
        if rows.shape[0] == 0:
            raise ValueError("y has no labelled point to score against (every entry is -1, unlabelled)")
        weight = None if sample_weight is None else _safe_indexing(np.asarray(sample_weight), rows)
        return float(accuracy_score(y[rows], self.predict(_safe_indexing(X, rows)), sample_weight=weight))

    def _predicted(self, X):
        """Codes of the predicted classes (-1: nearest fitted point unlabelled) and the probabilities."""
        check_is_fitted(self, "transduction_")
        X = _check_points(self, X, reset=False)
        n_classes = self.classes_.shape[0]
        dist = np.full((X.shape[0], n_classes + 1), np.inf)  # classes, then the unlabelled points
        for code in np.unique(self._fit_codes):
            dist[:, code] = self._nearest_distance(X, self._fit_points[self._fit_codes == code])
        unreached = dist[:, n_classes] < dist[:, :n_classes].min(axis=1, initial=np.inf)
        dist = dist[:, :n_classes]
        nearest = dist.min(axis=1, keepdims=True, initial=np.inf)
        with np.errstate(divide="ignore", invalid="ignore"):
            weight = np.where(nearest > 0, nearest / dist, dist == 0)
        weight[unreached] = 0.0
        total = weight.sum(axis=1, keepdims=True)
        proba = np.divide(weight, total, out=np.zeros_like(weight), where=total > 0)
        codes = np.where(unreached, -1, np.argmax(proba, axis=1))
        return codes, proba

    def _checked_params(self):
        return {}

    def _check_data(self, points, n_rows, params):
        pass

    def _run(self, X, codes, params, rng):
        """The chain's labels for the points `X`, and the fitted attributes it decided (name: value)."""
        raise NotImplementedError

    def _routes(self, params, taken, fitted):
        """`routes_`: {stage: route} from the fit's parameters, the routes its
        native calls took on this thread (`_gates.taken()`) and what `_run` decided."""
        raise NotImplementedError

    def _nearest_distance(self, X, points):
        """Distance from each row of `X` to its nearest row of `points`, under the estimator's metric."""
        return KDTree(points).query(X, k=1)[0].reshape(-1)

    def _unreached_message(self, n):
        return f"{self.n_unreached_} of {n} points were given no label and keep -1 in transduction_"

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        return tags


_RANDOM_STATE_DOC = """random_state : int, RandomState instance or None, default=None
        Decides the order in which the chain sees the points (the distinct
        rows in lexicographic order, then shuffled). The result never depends
        on the order of the rows of `X`: the same points in any order get the
        same labels. An int gives the same result on every run; None draws
        from NumPy's global generator, so each fit may differ."""

def _thread_limit(n_jobs):
    """The thread cap of a fit: None keeps the cap in force (all cores by default)."""
    return contextlib.nullcontext() if n_jobs is None else _parallel.thread_limit(n_jobs)


_N_JOBS_DOC = """n_jobs : int or None, default=None
        Threads for the native steps; -1 means all cores, None all cores or the
        cap of an enclosing `kestrovan_beta.thread_limit` block. The result
        does not depend on it."""


class SpanningTreeCut(_ChainEstimator):
    __doc__ = f"""Semi-supervised labelling by cutting a minimum spanning tree between labels.

    The minimum spanning tree of all points is built; the heaviest edges on
    paths between differently labelled points are cut until no such path is
    left; each class then floods the part of the tree that holds it.
    `predict_proba` weighs each class by the inverse distance to its nearest
    fitted point.

    The tree is built by one of two routes, named in `mst_route_`: "pdist"
    holds all n(n - 1)/2 distances (about 5 n**2 bytes; any metric, fastest
    for few points or many dimensions), "kd_tree" searches a KD-tree on every
    core in memory proportional to n (Euclidean metric only, for many points
    in few dimensions, or beyond about 20700 points, where the distances
    would take more than 2 GiB). The route depends only on the number of
    points, their dimensions and the metric, never on the machine or its
    free memory: the same input gets the same labels on any machine. Both
    routes give the same tree whenever all pairwise distances differ; where
    several are equal (points on a lattice, for instance) each gives a tree
    of the same minimum total weight, but ties may be broken differently.
    With another metric, more points than the machine's memory holds
    distances for are refused (a ValueError naming the Euclidean route).
    The tree keeps its weights in single precision: the points are first
    multiplied by a power of two (which changes no tree and no cut) so that
    their distances fall inside float32's normal range; a warning says when
    their spread is too wide for any scale.

    Parameters
    ----------
    metric : str, default="euclidean"
        Distance between points, any name that `scipy.spatial.distance.pdist` knows.
    {_RANDOM_STATE_DOC}
    {_N_JOBS_DOC}

    Attributes
    ----------
    transduction_ : ndarray of shape (n_samples,)
        Label of every fitted point, in the values of `y`.
    classes_ : ndarray of shape (n_classes,)
        The distinct class values of `y` (unlabelled excluded), sorted.
    n_unreached_ : int
        Points left with -1 in `transduction_`.
    mst_route_ : str
        "pdist" or "kd_tree": how the spanning tree was built.
    routes_ : dict
        The route each stage took: "tree" (`mst_route_`) and "distances",
        "native" where the package computed them (the KD-tree route, or the
        pdist route's Euclidean distances, computed as pdist computes them
        once a self-check has found them equal to pdist's bit for bit) or
        "scipy" where `scipy.spatial.distance.pdist` did.
    n_features_in_ : int
        Number of coordinates of each point seen by `fit`.
    feature_names_in_ : ndarray of shape (n_features,)
        Column names of `X`, when `X` was a DataFrame with string column names.

    See Also
    --------
    MutualKNNSpreading : Votes over a mutual nearest-neighbour graph.
    SeededDBSCAN : Density clusters grown from the labelled points.
    MethodChooser : Picks the method and parameters from held-out labels.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.datasets import make_moons
    >>> from kestrovan_beta import SpanningTreeCut
    >>> X, y = make_moons(n_samples=200, noise=0.05, random_state=0)
    >>> partial = np.full(200, -1)                 # -1: unlabelled
    >>> partial[:10] = y[:10]                      # ten labelled points
    >>> model = SpanningTreeCut(random_state=0).fit(X, partial)
    >>> model.classes_
    array([0, 1])
    >>> round(float(np.mean(model.transduction_ == y)), 3)     # share labelled as in y
    1.0
    >>> model.predict([[0.0, 1.0], [1.0, -0.5]])
    array([0, 1])
    >>> model.mst_route_
    'pdist'
    >>> model.routes_                              # how each stage ran
    {{'tree': 'pdist', 'distances': 'native'}}
    """

    _parameter_constraints = {**_ChainEstimator._parameter_constraints, "metric": [str]}
    _label_dtype = np.int8

    def __init__(self, metric="euclidean", *, random_state=None, n_jobs=None):
        self.metric = metric
        self.random_state = random_state
        self.n_jobs = n_jobs

    def _checked_params(self):
        metric = self.metric
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                pdist(np.array([[0.0, 1.0], [1.0, 3.0], [2.0, 2.0]]), metric=metric)
        except (ValueError, TypeError) as e:
            raise ValueError(f"metric={metric!r} is not a distance that scipy.spatial.distance.pdist "
                             f"knows ({e})") from None
        return {"metric": metric}

    def _check_data(self, points, n_rows, params):
        n, d = points.shape
        params["route"] = _tree_route.choose_route(n, d, params["metric"])
        need = _tree_route.pdist_route_bytes(n)
        have = _physical_memory()
        if params["route"] == "pdist" and have and need > have:
            raise ValueError(
                f"{type(self).__name__} builds the tree for metric={params['metric']!r} from all n(n - 1)/2 "
                f"distances between the {_describe_count(n, n_rows)} of X, about {need / 2**30:.1f} GiB, "
                f"more than this machine's {have / 2**30:.1f} GiB: that route does not fit; "
                "metric='euclidean' takes the KD-tree route, which needs no distance matrix "
                "(or use MutualKNNSpreading or SeededDBSCAN for this many points)")

    def _run(self, X, codes, params, rng):
        metric, route = params["metric"], params["route"]
        k, sure = _tree_route.distance_scale(X, metric)
        if not sure:
            k = self._settle_scale(X, metric, route, k)
        points = np.ldexp(X, k) if k else X
        try:
            labels = _chains().run_algorithm1(points, codes, metric, route)
        except ValueError as e:
            if chain_failure(e) is not ChainFailure.TIED_CUT:
                raise
            raise ValueError(
                "the spanning tree cut met several equally heavy edges between labels and could not "
                f"tell which to cut (metric={metric!r}); add a tiny noise to X or choose "
                "another metric") from e
        return labels, {"mst_route_": route}

    def _routes(self, params, taken, fitted):
        return {"tree": params["route"], "distances": taken["spanprune"].get("distances")}

    def _settle_scale(self, X, metric, route, k):
        """The scale for X when its extent alone cannot settle one: from the
        weights of the tree itself, with a warning when they cannot all fit."""
        degree = _tree_route.scale_degree(metric)
        for _ in range(2):
            points = np.ldexp(X, k)
            connections, weights = _chains().spanning_tree(points, metric, route)
            fits, headroom = _tree_route.tree_weights_fit(points, connections, weights)
            if fits or headroom < degree:
                break
            k += headroom // degree
        if not fits:
            warnings.warn(
                "the distances between the points of X span more powers of ten than float32's normal "
                "range (about 1.2e-38 to 3.4e38) holds at any scale; the shortest edges of the spanning "
                "tree are stored with less precision, which may change the order of the cuts",
                UserWarning, stacklevel=5)
        return k

    def _nearest_distance(self, X, points):
        metric = self._fit_params["metric"]
        if metric.lower() in _tree_route.EUCLIDEAN and _gates.is_open("pairweave", "distances"):
            # cdist's Euclidean arithmetic (checked in this process): the smallest of each row of
            # cdist(X, points) from one nearest-point query per row of X.
            return _chains()._module("algorithm1", "spanprune")._nearest_distance(
                np.ascontiguousarray(X, dtype=np.float64), np.ascontiguousarray(points, dtype=np.float64))
        out = np.empty(X.shape[0])
        step = max(1, 2**22 // max(1, points.shape[0]))
        for start in range(0, X.shape[0], step):
            block = cdist(X[start:start + step], points, metric=metric)
            out[start:start + step] = block.min(axis=1)
        return out


class MutualKNNSpreading(_ChainEstimator):
    __doc__ = f"""Semi-supervised labelling by weighted votes over a mutual nearest-neighbour graph.

    Two points are joined when each is among the other's `n_neighbors`
    nearest (Euclidean) neighbours. The graph is pruned to the edges that lead
    towards labelled points, groups with no labelled point are bridged to
    labelled data through the plain neighbour lists, and labels spread by
    votes weighted by the inverse square of the edge length. `predict_proba`
    weighs each class by the inverse Euclidean distance to its nearest fitted
    point.

    Memory grows with the graph (about 12 (n_neighbors + 1) bytes a point)
    plus the labelled points: the distances from points to labelled points
    are formed only where a point's choice of edges turns on them (a small
    input keeps them all, at most 64 MiB). Nothing is written to disk.

    `X` may be a dask.array chunked by rows: with a current
    `distributed.Client`, the neighbour lists and the distances to labelled
    points are computed by row blocks on its workers (see "More than one
    machine" in the user guide) and the labels equal those of the same fit on
    one machine. Every worker builds the same tree over the same points as
    the one-machine fit, so neighbours at equal distances come in the same
    order there too, provided the workers run the client's SciPy; with
    another SciPy the labels are equal wherever no two candidate distances
    of a point's k + 1 nearest tie.

    The neighbour lists and the distances to the labelled points are computed
    by the package on every core ("native" in `routes_`) once a self-check
    has found them equal, bit for bit, to those of SciPy's `KDTree.query` and
    `cdist` in this process (crafted points on which any other order of
    summation gives another answer; checked once per process); otherwise
    SciPy computes them. The labels are the same either way.

    Parameters
    ----------
    n_neighbors : int, default=7
        Neighbours per point; at most the number of distinct points minus one.
        A larger value joins more of the graph (fewer points left unlabelled).
    {_RANDOM_STATE_DOC}
        Nothing else in the fit draws random numbers: with a seed (or a
        RandomState instance) NumPy's global generator is left alone, so
        seeded fits may run in several threads at once.
    {_N_JOBS_DOC}

    Attributes
    ----------
    transduction_ : ndarray of shape (n_samples,)
        Label of every fitted point, in the values of `y`; -1 (in the spelling
        `y` used for it) for points that no labelled point reaches.
    classes_ : ndarray of shape (n_classes,)
        The distinct class values of `y` (unlabelled excluded), sorted.
    n_unreached_ : int
        Points left with -1 in `transduction_` (an `UnreachedPointsWarning` says so).
    routes_ : dict
        The route each stage took: "neighbours" (the k-nearest-neighbour
        lists) and "distances" (to the labelled points), each "native" or
        "scipy"; "cluster" where a Dask cluster computed them.
    n_features_in_ : int
        Number of coordinates of each point seen by `fit`.
    feature_names_in_ : ndarray of shape (n_features,)
        Column names of `X`, when `X` was a DataFrame with string column names.

    See Also
    --------
    SpanningTreeCut : Cuts a minimum spanning tree between labels.
    SeededDBSCAN : Density clusters grown from the labelled points.
    MethodChooser : Picks the method and parameters from held-out labels.
    UnreachedPointsWarning : Raised when points keep -1.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.datasets import make_moons
    >>> from kestrovan_beta import MutualKNNSpreading
    >>> X, y = make_moons(n_samples=200, noise=0.05, random_state=0)
    >>> partial = np.full(200, -1)                 # -1: unlabelled
    >>> partial[:10] = y[:10]                      # ten labelled points
    >>> model = MutualKNNSpreading(random_state=0).fit(X, partial)
    >>> model.classes_
    array([0, 1])
    >>> round(float(np.mean(model.transduction_ == y)), 3)     # share labelled as in y
    1.0
    >>> model.predict([[0.0, 1.0], [1.0, -0.5]])
    array([0, 1])
    """

    _parameter_constraints = {**_ChainEstimator._parameter_constraints,
                              "n_neighbors": [Interval(Integral, 1, 2**31 // 3 - 1, closed="both")]}

    def __init__(self, n_neighbors=7, *, random_state=None, n_jobs=None):
        self.n_neighbors = n_neighbors
        self.random_state = random_state
        self.n_jobs = n_jobs

    def _checked_params(self):
        return {"k": int(self.n_neighbors)}

    def _check_data(self, points, n_rows, params):
        n, k = points.shape[0], params["k"]
        if n < 2:
            if n_rows < 2:
                raise ValueError(f"X has {n_rows} sample; {type(self).__name__} needs at least 2 samples")
            raise ValueError(f"X has {n_rows} rows but 1 distinct point; {type(self).__name__} needs at least "
                             "2 distinct points")
        if k >= n:
            raise ValueError(f"n_neighbors={k} needs more than {k} points, X has {_describe_count(n, n_rows)}; "
                             f"use n_neighbors below {n}")
        check_float32_range(points, "the neighbour graph")

    def _run(self, X, codes, params, rng):
        k = params["k"]
        try:
            labels, error = _chains().run_algorithm2(X, codes, k)
        except OverflowError as e:
            if chain_failure(e) is not ChainFailure.LIST_FULL:
                raise
            raise ValueError(
                f"a point gathered more edges than its list holds (three times n_neighbors={k}) while "
                "the graph was pruned; use a larger n_neighbors") from e
        return labels, {"_bridge_failure": None if error is None else chain_failure(error)}

    def _routes(self, params, taken, fitted):
        return {stage: taken["pairweave"].get(stage) for stage in ("neighbours", "distances")}

    def _unreached_message(self, n):
        if self._bridge_failure is ChainFailure.LIST_FULL:
            cause = " (bridging stopped when a point's list reached its capacity of three times n_neighbors)"
        else:
            cause = " (no labelled point lies among the n_neighbors nearest points of the groups left)"
        return (f"{self.n_unreached_} of {n} points could not be joined to labelled data{cause} and "
                f"keep -1 in transduction_; a larger n_neighbors (now {self.n_neighbors}) joins more "
                "of the graph")


# Metrics that the ball tree cannot build without extra parameters.
_NEEDS_PARAMS = frozenset({"seuclidean", "mahalanobis", "wminkowski", "pyfunc"})
_BALL_TREE_METRICS = frozenset(m for m in BallTree.valid_metrics if isinstance(m, str) and m not in _NEEDS_PARAMS)
# Candidate radii: quantiles of each point's distance to its min_samples-th neighbour.
_EPS_QUANTILES = (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)
_EPS_ROUNDS = 3


class SeededDBSCAN(_ChainEstimator):
    __doc__ = f"""Semi-supervised DBSCAN: clusters grown from the labelled points.

    Every labelled point seeds a cluster of its class that grows through
    unlabelled points (and points of its own class); the rest is clustered as
    in DBSCAN. Clusters without a labelled point then join the labelled
    cluster with the nearest centroid, and isolated points take the label of
    the nearest centroid, so every point is labelled. `predict_proba` weighs
    each class by the inverse distance (under `metric`) to its nearest fitted
    point.

    `X` may be a dask.array chunked by rows: with a current
    `distributed.Client`, the neighbourhoods within `eps` (and the k-nearest
    distances that `eps="auto"` draws its candidates from) are computed by
    row blocks on its workers (see "More than one machine" in the user guide).
    With a number for `eps` and metric="minkowski", p=2, an array of at least
    the dask config's `kestrovan_beta.partition-bytes` (1 GiB by default) is
    fitted on points partitioned over the workers, none holding them all.
    The labels equal those of the same fit on one machine: the clustering
    uses which points lie within `eps`, not their order, and every worker
    tests distances as the one-machine tree does; with another SciPy or
    scikit-learn on the workers they are equal wherever no distance lies
    within rounding of `eps` and no two candidate distances tie.

    With the Euclidean metric (minkowski with p=2) the neighbourhoods are
    found by the package on every core ("native" in `routes_`) once a
    self-check has found them equal to those of SciPy's `KDTree` in this
    process (crafted points at and within rounding of the radius; checked
    once per process); otherwise SciPy's `KDTree`, and for other metrics
    scikit-learn's `BallTree`, finds them. The labels are the same either way.

    Parameters
    ----------
    eps : float or "auto", default="auto"
        Neighbourhood radius. "auto" tries radii taken from the distribution of
        each point's distance to its `min_samples`-th neighbour, and keeps the
        one that best recovers labelled points held out in turn (a few folds
        over the labelled points only); the choice is kept in `eps_`. The
        choice costs up to 27 extra runs of the clustering (nine radii, three
        rounds); with the Euclidean metric they share one geometry (each
        point's `min_samples` nearest points and a spanning tree of the core
        points), so no radius lists the pairs within it. Give a number to
        skip it.
    min_samples : int, default=5
        Points within `eps` (the point itself included) that make a core point;
        at most the number of distinct points of `X`.
    metric : str, default="minkowski"
        Distance name of `sklearn.neighbors.BallTree` (those needing extra
        parameters excepted).
    p : int, default=2
        Power of the Minkowski distance; used only with metric="minkowski".
    {_RANDOM_STATE_DOC}
    {_N_JOBS_DOC}

    Attributes
    ----------
    eps_ : float
        The radius used.
    transduction_ : ndarray of shape (n_samples,)
        Label of every fitted point, in the values of `y`.
    classes_ : ndarray of shape (n_classes,)
        The distinct class values of `y` (unlabelled excluded), sorted.
    n_unreached_ : int
        Always 0: this method labels every point.
    routes_ : dict
        The route each stage took: "neighbours" (the neighbourhoods within
        `eps`): "native", "scipy" (`KDTree`), "sklearn" (`BallTree`) or
        "cluster" (a Dask cluster); with eps="auto" also "candidates" (the
        k-nearest distances the radii are drawn from): "native" (found on
        every core, equal to `KDTree.query`'s), "scipy", "sklearn" or
        "cluster".
    n_features_in_ : int
        Number of coordinates of each point seen by `fit`.
    feature_names_in_ : ndarray of shape (n_features,)
        Column names of `X`, when `X` was a DataFrame with string column names.

    See Also
    --------
    SpanningTreeCut : Cuts a minimum spanning tree between labels.
    MutualKNNSpreading : Votes over a mutual nearest-neighbour graph.
    MethodChooser : Picks the method and parameters from held-out labels.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.datasets import make_moons
    >>> from kestrovan_beta import SeededDBSCAN
    >>> X, y = make_moons(n_samples=200, noise=0.05, random_state=0)
    >>> partial = np.full(200, -1)                 # -1: unlabelled
    >>> partial[:10] = y[:10]                      # ten labelled points
    >>> model = SeededDBSCAN(random_state=0).fit(X, partial)
    >>> model.classes_
    array([0, 1])
    >>> round(float(np.mean(model.transduction_ == y)), 3)     # share labelled as in y
    0.995
    >>> model.predict([[0.0, 1.0], [1.0, -0.5]])
    array([0, 1])
    >>> round(model.eps_, 3)                       # the radius eps="auto" chose
    0.119
    """

    _parameter_constraints = {
        **_ChainEstimator._parameter_constraints,
        "eps": [StrOptions({"auto"}), Interval(Real, 0, None, closed="neither")],
        "min_samples": [Interval(Integral, 1, 2**31 - 1, closed="both")],
        "metric": [StrOptions(_BALL_TREE_METRICS)],
        "p": [Interval(Integral, 1, 2**31 - 1, closed="both")],
    }

    def __init__(self, eps="auto", *, min_samples=5, metric="minkowski", p=2, random_state=None, n_jobs=None):
        self.eps = eps
        self.min_samples = min_samples
        self.metric = metric
        self.p = p
        self.random_state = random_state
        self.n_jobs = n_jobs

    def _checked_params(self):
        eps = self.eps if isinstance(self.eps, str) else float(self.eps)
        return {"eps": eps, "min_samples": int(self.min_samples), "metric": self.metric, "p": int(self.p)}

    def _check_data(self, points, n_rows, params):
        n, m = points.shape[0], params["min_samples"]
        if m > n:
            # No point could have min_samples points within any radius: nothing would be a core point.
            have = f"{n_rows} sample" if n_rows == 1 else _describe_count(n, n_rows)
            raise ValueError(f"min_samples={m} is more than the points of X ({have}), so no point could be "
                             f"a core point; use min_samples of at most {n}")

    def _run(self, X, codes, params, rng):
        eps, run = params["eps"], None
        if eps == "auto":
            eps, run = self._select_eps(X, codes, params)
        elif _neighbours.sharing():  # trial fits of one choice: the geometry is kept
            limit, rows = _neighbours.radius_limit(), params.get("may_label")
            if limit is not None and eps <= limit and rows is not None and np.isin(np.flatnonzero(codes >= 0), rows).all():
                run = self._candidate_runner(X, codes, np.array([eps]), params, rows=rows, limit=limit)
            else:
                run = self._candidate_runner(X, codes, np.array([eps]), params, route="radius_groups")
        if run is None:
            labels = _chains().run_algorithm3(X, codes, eps, params["min_samples"], params["metric"], params["p"])
        else:
            labels = run(codes, eps)
        return labels, {"eps_": eps, "_geometry_route": getattr(run, "route", None)}

    def _routes(self, params, taken, fitted):
        # Geometry kept from an earlier trial fit (inside a MethodChooser) made no call of its own.
        routes = {"neighbours": fitted.pop("_geometry_route", None) or taken["densegrow"].get("neighbours")}
        if params["eps"] == "auto":
            euclidean = params["metric"] in ("euclidean", "l2") or params["metric"] == "minkowski" and params["p"] == 2
            routes["candidates"] = params.get("_candidates_route") or ("scipy" if euclidean else "sklearn")
        return routes

    def _tree(self, X, metric, p):
        if metric == "minkowski" and p == 2 or metric in ("euclidean", "l2"):
            return KDTree(X)
        return BallTree(X, metric=metric, **({"p": p} if metric == "minkowski" else {}))

    def _nearest_distance(self, X, points):
        if hasattr(points, "nearest_distance"):  # left in their cells on a cluster
            return points.nearest_distance(X)
        dist, _ = self._tree(points, self._fit_params["metric"], self._fit_params["p"]).query(X, k=1)
        return np.asarray(dist).reshape(-1)

    def _candidates(self, X, params):
        n = X.shape[0]
        k = min(max(params["min_samples"], 2), n)
        if k < 2:
            return np.array([1.0])
        table = _neighbours.served_knn(X, k, params["metric"], params["p"], stage="candidates")
        if table is not None:  # computed elsewhere (a cluster's workers)
            return _radii_from(table[0][:, k - 1])
        euclidean = params["metric"] == "minkowski" and params["p"] == 2 or params["metric"] in ("euclidean", "l2")
        if euclidean:
            coords = np.require(X, dtype=np.float64, requirements=["C", "W"])
            if self._takes_core_tree(params) and _gates.is_open("pairweave", "neighbours"):
                # One search for the radii and the core distances of the geometry (kept by the caller's block).
                table = _neighbours.core_nearest(coords, params["min_samples"], query_order=True)
                if table is not None and table.kth is not None and not np.isnan(table.kth).any():
                    params["_candidates_route"] = "native"
                    return _radii_from(table.kth)
            kth, params["_candidates_route"] = _neighbours.kth_distances(coords, k)
            return _radii_from(kth)
        tree = self._tree(X, params["metric"], params["p"])
        # Ranges of rows on the package's threads, never the tree's own:
        # the same distances, and Ctrl-C stops the query cleanly.
        kth = np.concatenate(_parallel.map_rows(lambda a, b: tree.query(X[a:b], k=k)[0][:, k - 1], n))
        return _radii_from(kth)

    def _select_eps(self, X, codes, params):
        """The candidate radius that best recovers held-out labelled points.

        Each of a few rounds hides half of every class's labelled points (a
        class with a single labelled point is never hidden), chosen by a
        generator of fixed seed, and counts the hidden points given back their
        own label. Among equal totals the median candidate wins, away from both
        the fragmenting and the merging end. Returns the radius and the
        runner (see _candidate_runner) that also serves the final run.
        """
        with _neighbours.shared():  # the candidates' nearest points serve the geometry again
            candidates = self._candidates(X, params)
            rounds = _holdout_rounds(codes, _EPS_ROUNDS)
            if candidates.shape[0] == 1 or not rounds:
                return float(candidates[(candidates.shape[0] - 1) // 2]), None
            run = self._candidate_runner(X, codes, candidates, params)
        total = candidates.shape[0] * len(rounds)
        scores = np.zeros(candidates.shape[0], dtype=np.int64)
        for c, eps in enumerate(candidates):
            for r, held in enumerate(rounds):
                _progress.report("choosing eps", c * len(rounds) + r, total)
                train = codes.copy()
                train[held] = -1
                out = run(train, float(eps))
                scores[c] += np.count_nonzero(np.asarray(out)[held] == codes[held])
        _progress.report("choosing eps", total, total)
        best = np.flatnonzero(scores == scores.max())
        return float(candidates[best[(best.shape[0] - 1) // 2]]), run


    @staticmethod
    def _takes_core_tree(params):
        """Whether _candidate_runner's shared geometry serves these parameters (see there)."""
        return _chains().run_algorithm3 is _run_algorithm3 and params["metric"] == "minkowski" and params["p"] == 2

    def _candidate_runner(self, X, codes, candidates, params, route="core_tree", rows=None, limit=None):
        """run(labels, eps): the chain's labels at one of the candidate radii.

        With the Euclidean metric and the chain as import bound, the geometry
        is computed once for every candidate and round (see _neighbours): by
        default ("core_tree") each point's min_samples nearest and the
        spanning forest of the core points, so that no radius lists the pairs
        within it; with route="radius_groups", the neighbourhoods at the
        largest candidate, each row grouped by candidate. Both give the
        labels the chain gives at each radius, for any labels that mark as
        labelled only points labelled in `codes` (or among `rows`, when
        given; `limit`, when given, is the largest radius the geometry
        serves, at least the largest candidate). Otherwise (another metric, a
        chain that stands in for the usual one, input the native
        neighbourhoods do not take) the chain runs at each candidate.
        """
        min_samples, metric, p = params["min_samples"], params["metric"], params["p"]
        chain = _chains().run_algorithm3
        if chain is _run_algorithm3 and _neighbours.served():
            # Neighbourhoods from elsewhere (a cluster): one query per radius, the rounds of a radius in turn.
            return _served_runner(X, params)
        if self._takes_core_tree(params):
            coords = np.require(X, dtype=np.float64, requirements=["C", "W"])
            radii = [float(r) for r in candidates]
            if route == "core_tree":
                geometry = _neighbours.core_geometry(
                    coords, min_samples, np.flatnonzero(codes >= 0) if rows is None else rows,
                    radii[-1] if limit is None else limit)
                if geometry is not None:
                    run = _core_tree_runner(coords, geometry, params)
                    run.route = geometry.route
                    return run
            else:
                found = _neighbours.radius_groups(coords, radii)
                if found is not None:
                    run = _radius_groups_runner(coords, found, radii, params)
                    run.route = "native"
                    return run
        return lambda labels, eps: chain(X, labels, eps, min_samples, metric, p)


def _radii_from(kth):
    """The candidate radii: the distinct finite positive quantiles of the k-th nearest distances."""
    candidates = np.unique(np.quantile(kth, _EPS_QUANTILES))
    candidates = candidates[np.isfinite(candidates) & (candidates > 0)]
    return candidates if candidates.size else np.array([1.0])


def _density_stages(coords, labels, within, params):
    """Seeded density clustering from neighbourhoods, then the merging, as the chain reports them."""
    postprocess = _chains()._module("algorithm3", "postprocess")
    _progress.report("seeded DBSCAN", 0, 2)
    clusters = within(np.require(labels, dtype=np.int32, requirements=["C", "W"]))
    _progress.report("seeded DBSCAN", 1, 2)
    result = postprocess.densegrow_postprocess(coords, clusters, params["metric"], params["p"])
    _progress.report("seeded DBSCAN", 2, 2)
    return result


def _radius_groups_runner(coords, found, radii, params):
    densegrow = _chains()._module("algorithm3", "densegrow")
    offsets, indices, counts = found

    def run(labels, eps):
        return _density_stages(coords, labels, lambda seeds: densegrow._dbscan_within(
            offsets, indices, counts[radii.index(eps)], params["min_samples"], seeds), params)
    return run


def _served_runner(X, params):
    densegrow = _chains()._module("algorithm3", "densegrow")
    coords = np.require(X, dtype=np.float64, requirements=["C", "W"])
    kept = {}  # the neighbourhoods of the radius asked last

    def within(seeds, eps):
        if eps not in kept:
            kept.clear()
            kept[eps] = _neighbours.served_radius_rows(coords, eps, params["metric"], params["p"])
        offsets, indices = kept[eps]
        return densegrow._dbscan_within(offsets, indices, np.diff(offsets).astype(np.int32), params["min_samples"],
                                        seeds)

    def run(labels, eps):
        return _density_stages(coords, labels, lambda seeds: within(seeds, eps), params)
    run.route = None
    return run


def _core_tree_runner(coords, geometry, params):
    densegrow = _chains()._module("algorithm3", "densegrow")

    def clusters(seeds, eps):
        node_of, offsets, indices, counts, keys = _neighbours.node_graph(geometry, eps)
        node_seeds = np.ascontiguousarray(seeds[keys])
        return densegrow._dbscan_within(offsets, indices, counts, params["min_samples"], node_seeds)[node_of]

    def run(labels, eps):
        return _density_stages(coords, labels, lambda seeds: clusters(seeds, eps), params)
    return run


def _holdout_rounds(codes, n_rounds):
    """Index arrays of the labelled points to hide in each round (none if nothing can be hidden)."""
    rng = np.random.default_rng(0)
    groups = [np.flatnonzero(codes == c) for c in np.unique(codes[codes >= 0])]
    groups = [g for g in groups if g.shape[0] > 1]
    if not groups:
        return []
    return [np.sort(np.concatenate([rng.choice(g, g.shape[0] // 2, replace=False) for g in groups]))
            for _ in range(n_rounds)]

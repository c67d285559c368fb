"""The native chains, each run from points and partial labels to labels.

One function per algorithm family; the estimators call them. The ways a chain
can stop short on valid input are recognised here, and only here, by
`chain_failure`: each has a name in `ChainFailure`, and its native message is
written once, in that name's value.
"""

import enum
import importlib
import re

import numpy as np

from . import _neighbours, _progress
from ._input import _AlgorithmInput

_BIN = "kestrovan_beta.algorithms.src.{}.binaries.{}"


def _module(family, name):
    return importlib.import_module(_BIN.format(family, name))


class ChainFailure(enum.Enum):
    """A chain's known ways to stop short: (exception type, pattern of its whole message)."""

    #: Bridging found no edge that joins an unlabelled group to labelled data.
    NO_PROGRESS = (SystemError, re.escape("NO PROGRESS :)"))
    #: A node's list reached its capacity (three times the lists' size).
    LIST_FULL = (OverflowError, re.escape("Array has reached its maximum size"))
    #: The spanning tree's cut loop lost track of an edge among equally heavy ones.
    TIED_CUT = (ValueError, r"-?\d+ is not in list")

    def matches(self, error):
        kind, pattern = self.value
        return isinstance(error, kind) and re.fullmatch(pattern, str(error)) is not None


def chain_failure(error):
    """The `ChainFailure` that the exception `error` is, or None for any other error."""
    return next((failure for failure in ChainFailure if failure.matches(error)), None)


def spanning_tree(points, metric="euclidean", route="pdist"):
    """The minimum spanning tree of float64 `points` as prim_mst's two
    containers: by pdist ("pdist") or, Euclidean only, by a KD-tree search in
    memory proportional to n ("kd_tree")."""
    spanprune = _module("algorithm1", "spanprune")
    if route == "kd_tree":
        return _neighbours.spanning_tree(points, metric, route, lambda: spanprune._euclidean_mst(points))
    return _neighbours.spanning_tree(points, metric, route, lambda: spanprune.prim_mst(points, metric))


def run_algorithm1(points, labels, metric="euclidean", route="pdist"):
    """Minimum spanning tree, cuts between differently labelled points, floods.

    Parameters
    ----------
    points : array of shape (n, d), finite coordinates
    labels : integer array of shape (n,), -1 for unlabelled points; values must
        fit in int8 (-128 to 127)
    metric : str, a distance name of scipy.spatial.distance.pdist
    route : "pdist" or "kd_tree" (Euclidean metric only): how the tree is built

    Returns
    -------
    An int8 array of length n: each point's label, -1 for points in a part of
    the pruned tree that holds no labelled point.
    """
    spanprune = _module("algorithm1", "spanprune")

    coords = np.require(points, dtype=np.float64)
    if coords.ndim != 2:
        raise ValueError(f"points must be two-dimensional, got {coords.ndim} dimension(s)")
    raw = np.asarray(labels)
    if raw.shape != (coords.shape[0],):
        raise ValueError(f"labels must have shape ({coords.shape[0]},), got {raw.shape}")
    if raw.size and (raw.min() < -128 or raw.max() > 127):
        raise ValueError("labels must fit in int8 (-128 to 127)")
    seeds = raw.astype(np.int8)
    stage = "spanning tree cut"
    _progress.report(stage, 0, 2)
    connections, weights = spanning_tree(coords, metric, route)
    _progress.report(stage, 1, 2)
    _, _, result = spanprune.clusterize(connections, weights, seeds)
    _progress.report(stage, 2, 2)
    return result


def run_algorithm2(points, labels, k):
    """Mutual kNN graph, informative edges, components, bridges, label spreading.

    Parameters
    ----------
    points : array of shape (n, d)
    labels : integer array of shape (n,), -1 for unlabelled points
    k : int, neighbours per point (below n)

    Returns
    -------
    (labels, bridge_error): an int32 array of length n (-1 where no labelled
    point was reached) and the exception that stopped the bridging step (a
    `ChainFailure.NO_PROGRESS` or `ChainFailure.LIST_FULL` error), else None.
    When bridging stops, the labels spread over the graph as far as it was
    extended.
    """
    pairweave = _module("algorithm2", "pairweave")
    islands = _module("algorithm2", "pairweave_islands")
    bridge = _module("algorithm2", "pairweave_bridge")
    spread = _module("algorithm2", "pairweave_spread")

    X = _AlgorithmInput(points, labels)
    coords = np.ascontiguousarray(points, dtype=np.float64)
    stage = "mutual kNN spreading"
    _progress.report(stage, 0, 5)
    # Inside a choice of method, one table of nearest points serves every fit
    # and neighbour count; else (or where its route is closed) a query of its own.
    table = _neighbours.knn_table(coords, k)
    found = None if table is None else pairweave._mutual_knn_table(coords, k, *table)
    if found is None:  # on a cluster, the table from its workers
        found = _neighbours.served_mutual_knn(coords, k)
    mutual, mutual_weights, knn, knn_weights = pairweave.mutual_knn(coords, k) if found is None else found
    del table, found
    _progress.report(stage, 1, 5)
    # Never the distance file: the same selection with the distances in memory,
    # or, where that matrix would be large, without it (memory in proportion to
    # the graph); a rebound informative_edges is still the one called.
    # Inside a choice of method, one selection serves every fit's labelled points.
    found = _neighbours.informative_edges(X, coords, k, mutual, mutual_weights)
    connections, weights = (pairweave._informative_edges_in_memory(X, k, mutual, mutual_weights) if found is None
                            else found)
    del found, mutual, mutual_weights
    _progress.report(stage, 2, 5)
    components, flags = islands.find_connected_components(X, connections)
    _progress.report(stage, 3, 5)
    bridge_error = None
    try:
        bridge.connect_unlabeled(knn, knn_weights, components, flags, connections, weights)
    except (SystemError, OverflowError) as e:
        if chain_failure(e) not in (ChainFailure.NO_PROGRESS, ChainFailure.LIST_FULL):
            raise
        bridge_error = e
    del components, flags, knn, knn_weights
    _progress.report(stage, 4, 5)
    result = np.ascontiguousarray(X.labels, dtype=np.int32)
    spread.weighted_label_propagation(connections, weights, result)
    _progress.report(stage, 5, 5)
    return result, bridge_error


def run_algorithm3(points, labels, eps, min_samples, metric="minkowski", p=2):
    """Seeded DBSCAN, then unlabelled clusters and noise joined to the nearest labelled centroid.

    Parameters
    ----------
    points : array of shape (n, d)
    labels : integer array of shape (n,), -1 for unlabelled points
    eps : float, neighbourhood radius
    min_samples : int, neighbourhood size (the point included) of a core point
    metric : str, a distance name of scikit-learn's BallTree and DistanceMetric
    p : int, the Minkowski power, used when metric is "minkowski"

    Returns
    -------
    An int32 array of length n: a class label for every point, or -1 everywhere
    when no point is labelled.
    """
    densegrow = _module("algorithm3", "densegrow")
    postprocess = _module("algorithm3", "postprocess")

    coords = np.require(points, dtype=np.float64, requirements=["C", "W"])
    seeds = np.require(labels, dtype=np.int32, requirements=["C", "W"])
    stage = "seeded DBSCAN"
    _progress.report(stage, 0, 2)
    found = _neighbours.served_radius_rows(coords, eps, metric, p)
    if found is None:
        clusters = densegrow.semi_supervised_dbscan(coords, float(eps), int(min_samples), seeds, metric, int(p))
    else:  # the neighbourhoods came from a cluster's workers: the growth alone runs here
        offsets, indices = found
        clusters = densegrow._dbscan_within(offsets, indices, np.diff(offsets).astype(np.int32), int(min_samples),
                                            seeds)
    _progress.report(stage, 1, 2)
    result = postprocess.densegrow_postprocess(coords, clusters, metric, int(p))
    _progress.report(stage, 2, 2)
    return result

"""Fits on a dask.array: the whole-set neighbour queries as tasks on a Dask cluster.

(A SeededDBSCAN fit with a given eps and the Euclidean metric on a large
array runs on partitioned points instead: see `_partition.py`.)

A fit on a dask array computes the array on the client, then fits as on one
machine inside `_neighbours.served_by(ClusterSource(client))`: the queries
over all points that the chains make go to the workers of the current
`distributed.Client` as tasks, one per block of rows, and come back as the
arrays the one-machine query gives:

    radius      the neighbourhoods within eps (SeededDBSCAN): each task the
                pairs within eps that the queries of a part of the tree's
                positions find (every pair once over all tasks), assembled on
                the client into offsets int64 and int32 indices, each row in
                index order
    knn         the k nearest of every row, itself included (MutualKNNSpreading's
                table, SeededDBSCAN's candidate radii): float64 distances and
                int32 indices

The label-dependent stages (the growth and the merging; the mutual graph, the
selection of edges, components, bridges and spreading) run on the client from
those arrays, through the chains' private entries. Nothing module-level is
rebound: the source is found through a context variable, so a fit in another
thread meanwhile queries its own trees.

What moves: the points from the cluster to the client once; the points the
chain queries (the distinct rows, in the chain's seeded order, known on the
client: nothing is searched for) to every worker once per fit, on the first
query; the result arrays back to the client.

Why the results are the one-machine results: every task builds the same tree
(the density module's native index, SciPy's KDTree or scikit-learn's
BallTree, as the one-machine query would) over the same float64 points in the
same order, and the row queries of a tree are independent of one another, so
a block's rows get what a query of all rows gives them, ties included. The
growth uses which points a neighbourhood holds, never their order.
"""

import numpy as np

from . import _neighbours

__all__ = ["is_dask_array", "fit", "ClusterSource"]


def is_dask_array(X):
    """Whether `X` is a dask.array (without importing dask when nobody has)."""
    import sys

    array = sys.modules.get("dask.array")
    return array is not None and isinstance(X, array.Array)


def current_client():
    """The current distributed.Client, or None when there is none."""
    try:
        from distributed import get_client
    except ImportError:
        return None
    try:
        return get_client()
    except ValueError:
        return None


def fit(estimator, X, y):
    """Fit `estimator` on the dask array `X`, its whole-set neighbour queries on the current cluster.

    The points are computed on the client and validated there, so every
    error is the one the same ndarray gives. Without a client the array is
    computed locally and fitted as that ndarray. `routes_` names "cluster"
    for each stage the cluster served.
    """
    client = current_client()
    if client is None:
        return estimator.fit(X.compute(), y)
    # Parameters are refused before any data moves.
    if hasattr(estimator, "_parameter_constraints"):
        estimator._validate_params()
    if callable(getattr(estimator, "_checked_params", None)):
        estimator._checked_params()
    from . import _partition
    if _partition.wanted(estimator, X):
        return _partition.fit_seeded_dbscan(estimator, X, y, client)
    points = client.compute(X).result()
    source = ClusterSource(client)
    try:
        with _neighbours.served_by(source):
            estimator.fit(points, y)
    finally:
        source.close()
    if source.stages and isinstance(getattr(estimator, "routes_", None), dict):
        estimator.routes_ = {**estimator.routes_, **{stage: "cluster" for stage in source.stages}}
    return estimator


# ---- the workers' side -----------------------------------------------------------

def _kd_radius(metric, p):
    """Whether the one-machine radius query of this metric is the KD-tree's (else the ball tree's)."""
    return metric == "minkowski" and p == 2


def _kd_knn(metric, p):
    """Whether the one-machine k-nearest query of this metric is the KD-tree's (else the ball tree's)."""
    return metric == "minkowski" and p == 2 or metric in ("euclidean", "l2")


def _ball_tree(points, metric, p):
    from sklearn.neighbors import BallTree
    return BallTree(points, metric=metric, **({"p": p} if metric == "minkowski" else {}))


def _compact(found):
    """(offsets int64, indices int32) of a list of index arrays, each sorted."""
    lengths = np.fromiter(map(len, found), dtype=np.int64, count=len(found))
    offsets = np.zeros(lengths.shape[0] + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    indices = np.empty(int(offsets[-1]), dtype=np.int32)
    for row, a in enumerate(found):
        indices[offsets[row]:offsets[row + 1]] = np.sort(a)
    return offsets, indices


def radius_task(points, start, stop, eps, metric, p):
    """The neighbourhoods within `eps` of rows [start, stop) of `points` among all of them:
    (offsets int64 of length stop - start + 1, indices int32), each row in index order, the sets of
    the one-machine query (the density module's native index where its route is open)."""
    from ._chains import _module
    from ._parallel import thread_limit

    if _kd_radius(metric, p):
        with thread_limit(1):  # one task per worker thread
            found = _module("algorithm3", "densegrow")._radius_rows(points, eps, start, stop)
        if found is not None:
            return found
        from scipy.spatial import KDTree
        return _compact(KDTree(points).query_ball_point(points[start:stop], r=eps, workers=1, return_sorted=True))
    return _compact(_ball_tree(points, metric, p).query_radius(points[start:stop], r=eps))


def pairs_task(points, part, parts, eps):
    """The pairs within `eps` that the queries of part `part` of `parts` of the density module's tree over
    `points` find ((a, b) int32; over all parts each pair once), or None where that module's native route
    is closed."""
    from ._chains import _module
    from ._parallel import thread_limit

    with thread_limit(1):  # one task per worker thread
        return _module("algorithm3", "densegrow")._radius_pairs(points, eps, part, parts)


def knn_task(points, start, stop, k, metric, p):
    """The k nearest of rows [start, stop) of `points` among all of them, as the tree's query of all rows
    gives them: (distances float64, indices int32), each (stop - start) x k (the graph module's native
    query where its route is open: the tree's values, bit for bit)."""
    from ._chains import _module
    from ._parallel import thread_limit

    rows = points[start:stop]
    found = None
    if _kd_knn(metric, p) and k >= 2:  # the graph module's native query, where its route is open
        with thread_limit(1):
            found = _module("algorithm2", "pairweave")._knn_rows(points, k - 1, start, stop)
    if found is not None:
        dist, idx = found
    elif _kd_knn(metric, p):
        from scipy.spatial import KDTree
        dist, idx = KDTree(points).query(rows, k=k, workers=1)
    else:
        dist, idx = _ball_tree(points, metric, p).query(rows, k=k)
    shape = (rows.shape[0], k)
    return np.asarray(dist, dtype=np.float64).reshape(shape), np.asarray(idx).reshape(shape).astype(np.int32)


# ---- the client's side -----------------------------------------------------------

class ClusterSource:
    """Whole-set neighbour queries of one fit, as tasks on the client's workers (see `_neighbours.served_by`).

    The points asked about are sent to every worker on the first query and
    kept there (under one future) until the next query about other points or
    `close()`. Each query runs one task per block of rows (`blocks` of them,
    one per worker thread by default) and raises, keeping nothing, when any
    task fails. `stages` collects the stages served; `bytes_to_workers` and
    `bytes_to_client` count what moved.
    """

    def __init__(self, client, blocks=None):
        self.client = client
        self.blocks = blocks or max(1, sum(client.nthreads().values()))
        self.stages = set()
        self.bytes_to_workers = 0
        self.bytes_to_client = 0
        self._points = None  # (the client's array, its future on the workers)

    def close(self):
        if self._points is not None:
            self._points[1].release()
            self._points = None

    def _shipped(self, points):
        """The future of `points` on every worker, sent on first use."""
        if self._points is not None:
            kept = self._points[0]
            if kept is points or kept.shape == points.shape and np.array_equal(kept, points):
                return self._points[1]
            self.close()
        points = np.ascontiguousarray(points, dtype=np.float64)
        future = self.client.scatter(points, broadcast=True, hash=False)
        self.bytes_to_workers += points.nbytes * len(self.client.nthreads())
        self._points = (points, future)
        return future

    def _bounds(self, n):
        step = max(1, -(-n // self.blocks))
        return [(start, min(start + step, n)) for start in range(0, n, step)]

    def _run(self, points, task, *args, pieces=None):
        """task(points, *piece, *args) for each piece (by default each block of rows: start, stop)."""
        future = self._shipped(points)
        pieces = self._bounds(points.shape[0]) if pieces is None else pieces
        futures = [self.client.submit(task, future, *piece, *args, pure=False) for piece in pieces]
        try:
            parts = self.client.gather(futures)  # raises for any block that failed: no partial result
        finally:
            for f in futures:
                f.release()
        self.bytes_to_client += sum(a.nbytes for part in parts if part is not None for a in part)
        return parts

    def radius_rows(self, points, eps, metric, p, stage="neighbours"):
        """(offsets int64 of length n + 1, indices int32): every point's neighbours within `eps`.

        Euclidean, where the density module's native route is open: each task
        builds the same tree, runs the queries of a part of its positions and
        returns the pairs they find, each pair once over all parts (the work
        of one machine's query, split), and the rows are assembled here.
        Otherwise each task queries a block of rows against all points.
        """
        if _kd_radius(metric, p):
            parts = self._run(points, pairs_task, float(eps), pieces=[(part, self.blocks) for part in range(self.blocks)])
            if all(part is not None for part in parts):
                from ._chains import _module
                a = np.concatenate([part[0] for part in parts])
                b = np.concatenate([part[1] for part in parts])
                self.stages.add(stage)
                return _module("algorithm3", "densegrow")._rows_from_pairs(points.shape[0], a, b)
        parts = self._run(points, radius_task, float(eps), metric, int(p))
        n = points.shape[0]
        offsets = np.zeros(n + 1, dtype=np.int64)
        base, row = 0, 0
        for part_offsets, part_indices in parts:
            rows = part_offsets.shape[0] - 1
            offsets[row + 1:row + rows + 1] = part_offsets[1:] + base
            base += part_indices.shape[0]
            row += rows
        indices = np.concatenate([part[1] for part in parts]) if parts else np.empty(0, np.int32)
        self.stages.add(stage)
        return offsets, indices

    def knn_table(self, points, k, metric, p, stage="neighbours"):
        """(distances float64, indices int64), each n x k: every point's k nearest, itself included."""
        parts = self._run(points, knn_task, int(k), metric, int(p))
        dist = np.concatenate([part[0] for part in parts]) if parts else np.empty((0, k))
        idx = np.concatenate([part[1] for part in parts]).astype(np.int64) if parts else np.empty((0, k), np.int64)
        self.stages.add(stage)
        return dist, idx

"""The neighbour stages on a Dask cluster, for points held in a dask.array.

A fit on a dask array runs as on one machine, with one difference: the tree
queries that the chains make over all points (the radius neighbourhoods of
the density chain, the k nearest neighbours of the mutual graph and of the
radius candidates) and the mutual graph's selection of informative edges
(distances to the labelled points) run as tasks on the workers of the
current `distributed.Client`, one task per block of rows, each against the
whole point set. Everything else (the growth passes, the mutual graph,
components, bridging, spreading, post-processing) runs on the client from
the gathered arrays.

How the work is shipped:

- the point set is assembled once on the cluster (one float64 array, the
  dtype the estimators convert to), gathered to the client (the graph stages
  and predict need it there) and replicated from worker to worker, never
  re-sent per task;
- each worker builds its search tree over the whole point set once per fit
  and keeps it under the fit's token until the fit ends;
- the estimator hands the chains its distinct rows in a seeded order: the
  client finds them among the points and sends only their row indices;
- a task returns compact arrays: offsets (int64) and int32 indices for radius
  neighbourhoods, float64 distances and int32 indices for k-nearest lists,
  one flag per graph entry for the selection.

Why the results are the one-machine results: every task builds the same tree
over the same float64 points that the one-machine path builds, and the row
queries of a tree are independent of one another, so a block's rows get what
a query over all rows gives them, ties included. The density passes use only
which points a neighbourhood holds, never their order, so sorted
neighbourhoods serve them.

How the chains are fed: during such a fit the tree classes bound in the chain
modules (and the estimators' own), and the graph module's in-memory
selection entry (_informative_edges_in_memory, the one the chain calls), are
replaced by stand-ins that serve the cluster's results for the fitted
points and call what was bound for anything else, so the chains themselves
are unchanged. Another thread's calls meanwhile get what was bound (the same
results, by the SciPy route).
"""

import contextlib
import contextvars
import itertools
import sys
import threading
import uuid
from collections import OrderedDict

import numpy as np

__all__ = ["is_dask_array", "fit"]

# Numeric kinds that the cluster converts to float64 exactly as the
# estimators' own validation does; anything else is validated on the client.
_REAL_KINDS = frozenset("biuf")


def is_dask_array(X):
    """Whether `X` is a dask.array (without importing dask when nobody has)."""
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
    """Fit `estimator` on the dask array `X`, its tree queries on the current cluster.

    Without a client (or for an estimator that makes no tree query), or when
    `X` is not a two-dimensional array of real numbers, the array is computed
    on the client and the estimator fits as it would on that ndarray, so its
    errors are the ndarray's.
    """
    from ._estimators import MutualKNNSpreading, SeededDBSCAN

    client = current_client()
    if client is None or not isinstance(estimator, (MutualKNNSpreading, SeededDBSCAN)) \
            or X.ndim != 2 or X.dtype.kind not in _REAL_KINDS or 0 in X.shape:
        local = client.compute(X).result() if client is not None else X.compute()
        return estimator.fit(local, y)
    # Parameters are refused before any data moves.
    if hasattr(estimator, "_parameter_constraints"):
        estimator._validate_params()
    if callable(getattr(estimator, "_checked_params", None)):
        estimator._checked_params()
    if any(np.isnan(size) for size in X.chunks[0]):  # e.g. the values of a dask DataFrame
        X = X.compute_chunk_sizes()
    with Session.open(client, X) as session, session.serving():
        estimator.fit(session.points, y)
    # The neighbour queries (and the distances to labelled points) ran on the cluster.
    estimator.routes_ = {stage: "cluster" for stage in estimator.routes_}
    return estimator


# ---- the workers' side -----------------------------------------------------------

# What a worker derives from a fit's points (its trees, the float32 copy), by
# (fit token, what): a fit's tasks share one of each per worker; the fit
# removes its entries when it ends.
_KEPT = OrderedDict()
_KEPT_LOCK = threading.Lock()
_KEPT_MOST = 6


def _build_tree(points, kind, metric, p):
    if kind == "kd":
        from scipy.spatial import KDTree
        return KDTree(points)
    from sklearn.neighbors import BallTree
    return BallTree(points, metric=metric, **({"p": p} if metric == "minkowski" else {}))


def _kept(token, what, build):
    key = (token,) + what
    with _KEPT_LOCK:  # one build per worker, even when its threads ask at once
        value = _KEPT.get(key)
        if value is None:
            value = _KEPT[key] = build()
            while len(_KEPT) > _KEPT_MOST:
                _KEPT.popitem(last=False)
        return value


def _rows(token, points, rows, key):
    """The point set a task queries: the fit's points, or those taken at `rows`."""
    if rows is None:
        return points
    return _kept(token, ("rows", key), lambda: np.ascontiguousarray(points[rows]))


def _tree(token, key, data, kind, metric, p):
    return _kept(token, ("tree", key, kind, metric, p), lambda: _build_tree(data, kind, metric, p))


def _forget(token):
    with _KEPT_LOCK:
        for key in [key for key in _KEPT if key[0] == token]:
            del _KEPT[key]


def radius_rows(tree, kind, points, start, stop, eps):
    """Radius neighbourhoods of rows [start, stop) of `points` against all of them.

    Returns (offsets, indices, exact): offsets int64 of length stop - start + 1,
    indices int32, row r's neighbours (itself included) being
    indices[offsets[r]:offsets[r + 1]] in increasing order, and whether the
    sets are exactly the one-machine query's (always, for the tree's own query).
    """
    rows = points[start:stop]
    if kind == "kd":
        found = tree.query_ball_point(rows, r=eps, workers=1, return_sorted=True)
        lengths = np.fromiter(map(len, found), dtype=np.int64, count=len(found))
        flat = itertools.chain.from_iterable(found)
    else:
        found = [np.sort(a) for a in tree.query_radius(rows, r=eps)]
        lengths = np.fromiter(map(len, found), dtype=np.int64, count=len(found))
        flat = itertools.chain.from_iterable(found)
    offsets = np.zeros(lengths.shape[0] + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    indices = np.fromiter(flat, dtype=np.int32, count=int(offsets[-1]))
    return offsets, indices, True


def _native_radius_rows(data, start, stop, eps):
    """The density module's own neighbourhoods of rows [start, stop), on the task's one
    thread; None where its route is closed (another SciPy, unusual input, names rebound)."""
    from ._chains import _module
    from ._parallel import thread_limit

    with thread_limit(1):
        return _module("algorithm3", "densegrow")._radius_rows(
            np.ascontiguousarray(data, dtype=np.float64), float(eps), start, stop)


def _radius_task(token, points, rows, key, start, stop, eps, kind, metric, p):
    data = _rows(token, points, rows, key)
    if kind == "kd":
        found = _native_radius_rows(data, start, stop, eps)
        if found is not None:
            return found
    tree = _tree(token, key, data, kind, metric, p)
    offsets, indices, _ = radius_rows(tree, kind, data, start, stop, eps)
    return offsets, indices


def _knn_task(token, points, rows, key, start, stop, k, kind, metric, p):
    data = _rows(token, points, rows, key)
    tree = _tree(token, key, data, kind, metric, p)
    rows = data[start:stop]
    if kind == "kd":
        dist, idx = tree.query(rows, k=k, workers=1)
    else:
        dist, idx = tree.query(rows, k=k)
    dist = np.asarray(dist, dtype=np.float64).reshape(rows.shape[0], k)
    return dist, np.asarray(idx).reshape(rows.shape[0], k).astype(np.int32)


# Distances held at once by a selection task: pairs x labelled points, float32.
_SELECT_FLOATS = 1 << 22


def select_rows(data32, offsets, neighbours, weights, labelled, start, stop):
    """Which entries of the lists of nodes [start, stop) lead most cheaply to a labelled point.

    For each node and each labelled point, the first entry of the node's list
    whose single-precision sum of edge weight and the neighbour's distance
    (computed in double, stored in single precision) to that labelled point is
    strictly smallest is picked; a sum of +inf is never picked. Returns a bool
    mask over entries offsets[start] to offsets[stop] - 1.
    """
    from scipy.spatial.distance import cdist

    first_entry = offsets[start]
    picked = np.zeros(offsets[stop] - first_entry, dtype=bool)
    pairs_most = max(1, _SELECT_FLOATS // max(labelled.shape[0], 1))
    node = start
    while node < stop:
        end = int(np.searchsorted(offsets, offsets[node] + pairs_most, side="right")) - 1
        end = min(max(end, node + 1), stop)
        a, b = offsets[node], offsets[end]
        if b > a:
            # Each distinct neighbour once: rows near in the array are often near in space.
            distinct, inverse = np.unique(neighbours[a:b], return_inverse=True)
            sums = cdist(data32[distinct], labelled, "euclidean").astype(np.float32)[inverse]
            sums += weights[a:b, None]
            lengths = np.diff(offsets[node:end + 1])
            starts = (offsets[node:end] - a)[lengths > 0]
            lowest = np.minimum.reduceat(sums, starts, axis=0)
            owner = np.repeat(np.arange(starts.shape[0]), lengths[lengths > 0])
            rows = np.arange(b - a)[:, None]
            at = np.minimum.reduceat(np.where(sums == lowest[owner], rows, b - a), starts, axis=0)
            at = at[lowest < np.inf]
            picked[at + (a - first_entry)] = True
        node = end
    return picked


def _select_task(token, points, rows, key, start, stop, labelled, lists):
    offsets, neighbours, weights = lists  # the lists of nodes start to stop - 1, offsets from 0
    data = _rows(token, points, rows, key)
    with np.errstate(over="ignore", invalid="ignore"):
        data32 = _kept(token, ("float32", key), lambda: np.ascontiguousarray(data, dtype=np.float32))
    return select_rows(data32, offsets, neighbours, weights, labelled, 0, stop - start)


# ---- the client's side -----------------------------------------------------------

_ACTIVE = contextvars.ContextVar("kestrovan_beta_cluster_session", default=None)


class PointSet:
    """Points that the chains query: `points` on the client; on the workers the
    session's points, taken at the indices of the `rows` future (None: all of
    them, in order). Queries run by the row blocks in `bounds`."""

    def __init__(self, points, rows, key, bounds):
        self.points, self.rows, self.key, self.bounds = points, rows, key, bounds
        self._points32 = None

    def holds(self, data):
        """Whether `data` holds these points (the same memory, or equal values)."""
        try:
            a = np.asarray(data)
        except Exception:
            return False
        if a.shape != self.points.shape or a.dtype != np.float64:
            return False
        if a.__array_interface__["data"][0] == self.points.__array_interface__["data"][0]:
            return True
        return bool(np.array_equal(a, self.points))

    def points32(self):
        """The points as the mutual-graph chain holds them (float32)."""
        if self._points32 is None:
            with np.errstate(over="ignore", invalid="ignore"):
                self._points32 = np.ascontiguousarray(self.points, dtype=np.float32)
        return self._points32


class Session:
    """The point set of one fit, on the cluster and on the client.

    `points` is the client's copy (C-contiguous float64); the workers hold the
    same array under one future. The estimator hands the chains its distinct
    rows in a seeded order: such a reordering is found on the client and only
    the row indices go to the workers. `bytes_to_client`, `bytes_to_workers`
    and `bytes_between_workers` count what the session moved.
    """

    def __init__(self, client, future, points, bounds, workers):
        self.client = client
        self.future = future
        self.points = points
        self.workers = workers
        self.token = uuid.uuid4().hex
        self.sets = [PointSet(points, None, 0, bounds)]
        self.bytes_to_client = points.nbytes
        self.bytes_to_workers = 0
        self.bytes_between_workers = points.nbytes * (workers - 1)
        self._last_radius = None

    @property
    def bounds(self):
        return self.sets[0].bounds

    def point_set(self, data):
        """The PointSet holding `data`, made on first use when `data` is a reordering of
        (some of) the session's points; None when it is not."""
        for point_set in self.sets:
            if point_set.holds(data):
                return point_set
        try:
            a = np.asarray(data)
        except Exception:
            return None
        if a.dtype != np.float64 or a.ndim != 2 or a.shape[1] != self.points.shape[1] or a.shape[0] == 0:
            return None
        rows = _matching_rows(self.points, a)
        if rows is None:
            return None
        future = self.client.scatter([rows], broadcast=True)[0]
        self.bytes_to_workers += rows.nbytes * self.workers
        point_set = PointSet(np.ascontiguousarray(a), future, len(self.sets),
                             _row_blocks((a.shape[0],), a.shape[0], self.workers))
        self.sets.append(point_set)
        return point_set

    @classmethod
    @contextlib.contextmanager
    def open(cls, client, X):
        """Assemble `X` (two-dimensional, real) once on the cluster, replicate it, gather it."""
        import dask.array as da

        n, d = X.shape
        future = client.compute(da.asarray(X).astype(np.float64).rechunk((n, d)))
        session = None
        try:
            points = np.ascontiguousarray(future.result())
            workers = len(client.scheduler_info().get("workers", {}))
            if workers > 1:
                client.replicate([future])
            session = cls(client, future, points, _row_blocks(X.chunks[0], n, workers), workers)
            yield session
        finally:
            future.release()
            for point_set in session.sets[1:] if session is not None else ():
                point_set.rows.release()
            if session is not None:
                with contextlib.suppress(Exception):  # a worker gone by now keeps nothing of ours
                    client.run(_forget, session.token)

    @contextlib.contextmanager
    def serving(self):
        """Serve this session's queries to the chains (in this context) while the block runs."""
        token = _ACTIVE.set(self)
        try:
            with _stand_ins():
                yield self
        finally:
            _ACTIVE.reset(token)

    def _run(self, point_set, task, *args, per_block=None):
        """Run `task` on every row block of `point_set`; `per_block(start, stop)` gives a
        last argument of the block's own, sent with its task."""
        futures = []
        for start, stop in point_set.bounds:
            own = () if per_block is None else (per_block(start, stop),)
            futures.append(self.client.submit(task, self.token, self.future, point_set.rows, point_set.key,
                                              start, stop, *args, *own, pure=False))
        try:
            parts = self.client.gather(futures)  # raises for any block that failed: no partial result
        finally:
            for f in futures:
                f.release()
        self.bytes_to_client += sum(a.nbytes for part in parts for a in part)
        return parts

    def radius(self, eps, kind="kd", metric="minkowski", p=2, point_set=None):
        """(offsets int64 of length n + 1, indices int32): every point's neighbours within `eps`.

        The last result is kept: the rounds of the radius choice query each radius in turn.
        """
        point_set = point_set or self.sets[0]
        key = (point_set.key, float(eps), kind, metric, p)
        if self._last_radius is not None and self._last_radius[0] == key:
            return self._last_radius[1]
        self._last_radius = None
        parts = self._run(point_set, _radius_task, float(eps), kind, metric, p)
        n = point_set.points.shape[0]
        offsets = np.empty(n + 1, dtype=np.int64)
        offsets[0] = 0
        base, row = 0, 0
        for part_offsets, part_indices in parts:
            rows = part_offsets.shape[0] - 1
            offsets[row + 1:row + rows + 1] = part_offsets[1:] + base
            base += part_indices.shape[0]
            row += rows
        indices = np.concatenate([part[1] for part in parts]) if parts else np.empty(0, np.int32)
        self._last_radius = (key, (offsets, indices))
        return offsets, indices

    def knn(self, k, kind="kd", metric="minkowski", p=2, point_set=None):
        """(distances float64, indices int64), each n x k: the tree's query of every point, itself included."""
        parts = self._run(point_set or self.sets[0], _knn_task, int(k), kind, metric, p)
        dist = np.concatenate([part[0] for part in parts])
        idx = np.concatenate([part[1] for part in parts]).astype(np.int64)
        return dist, idx

    def informative_edges(self, X, k, connections, weights, point_set=None):
        """The pruned graph of the selection step, its distances computed by row blocks on the workers.

        Each task gets its nodes' lists, every worker the labelled points; they return
        one flag per list entry (picked or not); the client then enters every
        picked edge in both directions in node order, picks of a node in list
        order, skipping an edge already entered: the same lists, in the same
        order, as the one-machine step. Like that step, it draws nothing from
        NumPy's global generator (the order of the labelled columns changes no pick).
        """
        n = X.n
        graph_type = type(connections)
        conn_lists, weight_lists = connections.to_numpy_all(), weights.to_numpy_all()
        lengths = np.fromiter(map(len, conn_lists), dtype=np.int64, count=n)
        offsets = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(lengths, out=offsets[1:])
        neighbours = np.concatenate(conn_lists).astype(np.int64, copy=False)
        edge_weights = np.concatenate(weight_lists).astype(np.float32, copy=False)
        labelled = np.ascontiguousarray(X.get_labeled())
        labelled_future = self.client.scatter([labelled], broadcast=True)[0]
        self.bytes_to_workers += labelled.nbytes * self.workers + offsets.nbytes + neighbours.nbytes \
            + edge_weights.nbytes

        def lists(start, stop):
            a, b = offsets[start], offsets[stop]
            return offsets[start:stop + 1] - a, neighbours[a:b], edge_weights[a:b]
        try:
            parts = self._run(point_set or self.sets[0], _select_task, labelled_future, per_block=lists)
            mask = np.concatenate(parts) if n else np.zeros(0, dtype=bool)
        finally:
            labelled_future.release()

        picked = np.flatnonzero(mask)
        node = np.repeat(np.arange(n, dtype=np.int64), lengths)[picked]
        other = neighbours[picked]
        owner = np.empty(2 * picked.shape[0], dtype=np.int64)
        target = np.empty_like(owner)
        weight = np.empty(owner.shape[0], dtype=np.float32)
        owner[0::2], owner[1::2] = node, other
        target[0::2], target[1::2] = other, node
        weight[0::2] = weight[1::2] = edge_weights[picked]
        _, first = np.unique(owner * n + target, return_index=True)
        kept = np.sort(first)
        kept = kept[np.argsort(owner[kept], kind="stable")]
        weights_after = graph_type(n, 1, k)
        connections_after = graph_type(n, 0, k, lookup_opt=True)
        add_node, add_weight = connections_after.append, weights_after.append
        for o, t, w in zip(owner[kept].tolist(), target[kept].tolist(), weight[kept].tolist()):
            add_node(o, t)
            add_weight(o, w)
        return connections_after, weights_after


def _matching_rows(points, data):
    """Indices r with points[r] bit for bit equal to data, row by row, or None.

    Rows are hashed (each coordinate word mixed, times its own odd multiplier,
    summed modulo 2**64) and looked up among the sorted hashes of `points`;
    the rows found are compared in full, and where two rows' hashes collide the
    rows themselves are sorted and searched instead.
    """
    d = points.shape[1]
    multipliers = np.random.default_rng(0x6b62).integers(1, 2**63, size=d, dtype=np.uint64) | np.uint64(1)
    step = 1 << 16

    def hashes(a):
        words = np.ascontiguousarray(a).view(np.uint64)
        out = np.empty(a.shape[0], dtype=np.uint64)
        for start in range(0, a.shape[0], step):
            w = words[start:start + step]
            out[start:start + step] = ((w ^ (w >> np.uint64(31))) * multipliers).sum(axis=1, dtype=np.uint64)
        return out

    def lookup(keys, wanted):
        order = np.argsort(keys, kind="stable")
        at = np.minimum(np.searchsorted(keys[order], wanted), keys.shape[0] - 1)
        return order[at]

    data = np.ascontiguousarray(data)
    rows = lookup(hashes(points), hashes(data))
    if np.array_equal(points[rows].view(np.uint64), data.view(np.uint64)):
        return rows
    row_bytes = np.dtype((np.void, points.dtype.itemsize * d))
    rows = lookup(np.ascontiguousarray(points).view(row_bytes).ravel(), data.view(row_bytes).ravel())
    if np.array_equal(points[rows].view(np.uint64), data.view(np.uint64)):
        return rows
    return None


# Rows of one task at most: a block's neighbour lists pass through Python
# objects on the worker (about 40 bytes per neighbour) before they are packed.
_BLOCK_ROWS = 1 << 17


def _row_blocks(chunks, n, workers):
    """Row ranges: the array's own row chunks, split so that every worker gets at
    least two and no block exceeds _BLOCK_ROWS rows."""
    most = max(1, min(-(-n // max(2 * workers, 1)), _BLOCK_ROWS))
    bounds, start = [], 0
    for size in chunks:
        stop = start + size
        while start < stop:
            bounds.append((start, min(start + most, stop)))
            start = bounds[-1][1]
    return bounds


# ---- the stand-ins for the tree classes ------------------------------------------------

class _TreeStandIn:
    """Bound in place of a tree class while a session serves: the session's points get a
    cluster tree, any other data the class that was bound before."""

    def __init__(self, original, kind):
        self.original = original
        self.kind = kind

    def __getattr__(self, name):  # class attributes (valid_metrics, ...) are the original's
        return getattr(self.original, name)

    def __call__(self, data, *args, **kwargs):
        session = _ACTIVE.get()
        point_set = session.point_set(data) if session is not None and not args else None
        if point_set is None:
            return self.original(data, *args, **kwargs)
        if self.kind == "kd":
            if kwargs:
                return self.original(data, **kwargs)
            return _ClusterTree(session, point_set, self, data, "kd", "minkowski", 2)
        metric = kwargs.pop("metric", "minkowski")
        p = kwargs.pop("p", 2)
        if kwargs or not isinstance(metric, str) or not isinstance(p, (int, np.integer)) \
                or isinstance(p, bool):
            return self.original(data, *args, metric=metric, p=p, **kwargs)
        return _ClusterTree(session, point_set, self, data, "ball", metric, int(p))


class _ClusterTree:
    """A tree over the session's points whose whole-set queries run on the cluster."""

    def __init__(self, session, point_set, stand_in, data, kind, metric, p):
        self._session, self._set, self._stand_in, self._data = session, point_set, stand_in, data
        self._kind, self._metric, self._p = kind, metric, p
        self._local = None

    def _tree(self):
        # Any query the cluster does not serve goes to an ordinary tree.
        if self._local is None:
            if self._kind == "kd":
                self._local = self._stand_in.original(self._data)
            elif self._metric == "minkowski":
                self._local = self._stand_in.original(self._data, metric=self._metric, p=self._p)
            else:
                self._local = self._stand_in.original(self._data, metric=self._metric)
        return self._local

    def _served(self, X):
        return self._set.holds(X)

    def query(self, X, k=1, **kwargs):
        plain = set(kwargs) <= ({"workers"} if self._kind == "kd" else set())
        if plain and isinstance(k, (int, np.integer)) and not isinstance(k, bool) \
                and 1 <= k <= self._set.points.shape[0] and self._served(X):
            return self._session.knn(int(k), self._kind, self._metric, self._p, self._set)
        return self._tree().query(X, k=k, **kwargs)

    def query_ball_tree(self, other, r, **kwargs):
        if self._kind == "kd" and other is self and not kwargs:
            offsets, indices = self._session.radius(r, "kd", point_set=self._set)
            return _split(offsets, indices)
        if isinstance(other, _ClusterTree):
            other = other._tree()
        return self._tree().query_ball_tree(other, r, **kwargs)

    def query_radius(self, X, r, **kwargs):
        if self._kind == "ball" and not kwargs and self._served(X):
            offsets, indices = self._session.radius(r, "ball", self._metric, self._p, self._set)
            out = np.empty(offsets.shape[0] - 1, dtype=object)
            out[:] = _split(offsets, indices)
            return out
        return self._tree().query_radius(X, r, **kwargs)


class _EdgesStandIn:
    """Bound in place of the graph module's selection step while a session serves: the
    session's own graph goes to the workers, anything else to the step that was bound."""

    def __init__(self, original, module):
        self.original = original
        self.module = module
        self.names = {name: getattr(module, name)
                      for name in ("np", "distance", "create_pairwise_distance_matrix", "informative_edges")}

    def __getattr__(self, name):
        return getattr(self.original, name)

    def __call__(self, *args, **kwargs):
        session = _ACTIVE.get()
        point_set = self._served(session, *args) if session is not None and not kwargs and len(args) == 4 else None
        if point_set is not None:
            return session.informative_edges(*args, point_set)
        return self.original(*args, **kwargs)

    def _served(self, session, X, k, connections, weights):
        from ._input import _AlgorithmInput

        graph_type = getattr(self.module, "GraphWrapper", None)
        if type(X) is not _AlgorithmInput or type(connections) is not graph_type \
                or type(weights) is not graph_type or type(k) is not int or not 0 < k < 2**31 // 3:
            return None
        if any(getattr(self.module, name) is not value for name, value in self.names.items()):
            return None  # a rebound dependency is called as the step calls it
        data = X.data
        if X.labeled_count < 1 or not isinstance(data, np.ndarray):
            return None
        for point_set in session.sets:  # the chain's points were queried for the graph first
            if X.n == point_set.points.shape[0] and data.shape == point_set.points.shape \
                    and np.array_equal(data, point_set.points32()):
                return point_set
        return None


def _split(offsets, indices):
    """One int32 view per point (a list, as the density driver reads it)."""
    return np.split(indices, offsets[1:-1]) if offsets.shape[0] > 1 else []


_STAND_IN_LOCK = threading.Lock()
_serving = 0
_bound = []  # (module, name, stand-in) installed by the first serving session


def _stand_in_targets():
    from . import _estimators
    from ._chains import _module
    densegrow = _module("algorithm3", "densegrow")
    pairweave = _module("algorithm2", "pairweave")
    return [(densegrow, "KDTree", "kd"), (densegrow, "BallTree", "ball"), (pairweave, "KDTree", "kd"),
            (pairweave, "_informative_edges_in_memory", "edges"), (_estimators, "KDTree", "kd"),
            (_estimators, "BallTree", "ball")]


@contextlib.contextmanager
def _stand_ins():
    """Bind the stand-ins while any session serves; put the earlier names back after the last."""
    global _serving
    with _STAND_IN_LOCK:
        if _serving == 0:
            for module, name, kind in _stand_in_targets():
                original = getattr(module, name)
                stand_in = _EdgesStandIn(original, module) if kind == "edges" else _TreeStandIn(original, kind)
                setattr(module, name, stand_in)
                _bound.append((module, name, stand_in))
        _serving += 1
    try:
        yield
    finally:
        with _STAND_IN_LOCK:
            _serving -= 1
            if _serving == 0:
                while _bound:
                    module, name, stand_in = _bound.pop()
                    if getattr(module, name) is stand_in:  # a later rebinding stays
                        setattr(module, name, stand_in.original)

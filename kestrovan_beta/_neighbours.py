"""Neighbourhoods as data: where the label-independent geometry comes from.

The label-independent stages (which points lie within a radius, each point's
nearest points, the spanning tree of the core points) produce plain arrays;
the label-dependent stages (the seeded growth, the merging) take them. This
module decides where the arrays come from: the density module's native index
where its route is open for the input (the same point test as SciPy's tree
query, checked on first use), nothing otherwise, in which case the caller
runs its chain as before. Each array set records the route that served it.

    spanning_tree     the minimum spanning tree's two containers (a fresh pair
                      for every caller: the cut loop edits them)
    radius_groups     every point's neighbours within the largest of some
                      radii, grouped by radius (one query serves every radius)
    core_geometry     each point's min_samples nearest and the spanning
                      forest of the core points: density clustering at every
                      radius up to a limit without listing the pairs within it
    knn_table         every point's nearest points at the largest neighbour
                      count of a choice, serving each smaller count (rows
                      whose ties make a shorter query differ are asked again)
    informative_edges the neighbour graph's selection of informative edges
                      for every set of labelled points that the fits of a
                      choice see, made once per graph
    kth_distances     each point's distance to its k-th nearest point, as
                      SciPy's tree query gives it (the radii an automatic
                      choice tries are drawn from them)
    core_nearest      each point's nearest points as the radius test sums
                      distances, and with them the distances kth_distances
                      gives: one search for the radii and the core distances

Inside `shared()`, a geometry asked for twice on the same points (compared
in full, not by a digest) is computed once: the trial fits of one automatic
choice ask for the same geometry again and again.

Inside `served_by(source)` (a fit on a cluster), the whole-set queries of the
chains come from `source` (`served_radius_rows`, `served_knn`,
`served_mutual_knn`): its tasks return the same arrays, and the
label-dependent stages run here from them.
"""

import contextlib
import contextvars
from dataclasses import dataclass

import numpy as np
from scipy import sparse
from scipy.sparse import csgraph

__all__ = ["reused", "announce", "chain_order", "informative_edges", "wide_table", "spanning_tree", "radius_groups",
           "core_geometry", "CoreGeometry", "knn_table", "kth_distances", "core_nearest", "NearestTable", "node_graph",
           "shared", "sharing", "may_label", "radius_limit", "served_by", "served", "served_radius_rows",
           "served_knn", "served_mutual_knn"]

_store = contextvars.ContextVar("kestrovan_beta_geometry", default=None)
_source = contextvars.ContextVar("kestrovan_beta_geometry_source", default=None)


def _densegrow():
    from ._chains import _module
    return _module("algorithm3", "densegrow")


_hints = contextvars.ContextVar("kestrovan_beta_geometry_hints", default=None)


_most_neighbours = contextvars.ContextVar("kestrovan_beta_most_neighbours", default=None)
# The rows labelled in each fit of a shared block (as announced), and the same sets as the chain of
# the fit running sees its points.
_label_sets = contextvars.ContextVar("kestrovan_beta_label_sets", default=None)
_chain_sets = contextvars.ContextVar("kestrovan_beta_chain_sets", default=None)
# The fit running: X, its distinct rows, and its chain's order of them (and each one's place in it).
_chain_points = contextvars.ContextVar("kestrovan_beta_chain_points", default=None)


@contextlib.contextmanager
def shared(labelled=None, limit=None, neighbours=None, label_sets=None):
    """Geometry computed inside the block is kept and served again for the same points and request.

    `labelled` (a mask over the rows of the X that every fit inside is given)
    marks the rows that any fit inside may see labelled, and `limit` is the
    largest radius a fit inside asks for: with both, the fits of seeded
    density clustering share one geometry whatever their labels and radius.
    `neighbours` is the largest neighbour count a fit inside asks for: one
    table of that many nearest points serves every smaller count.
    `label_sets` lists, for the fits inside, the rows each sees labelled
    (index arrays): the neighbour graph's selection of informative edges is
    then made once for all of them.
    """
    if _store.get() is not None:
        yield
        return
    token = _store.set([])
    hints, most, sets = _hints.set(None), _most_neighbours.set(None), _label_sets.set(None)
    announce(labelled, limit, neighbours, label_sets)
    try:
        yield
    finally:
        _label_sets.reset(sets)
        _most_neighbours.reset(most)
        _hints.reset(hints)
        _store.reset(token)


def announce(labelled=None, limit=None, neighbours=None, label_sets=None):
    """Inside `shared()`, what the fits to come will ask for (the arguments of `shared`), told once the
    caller knows it; the block forgets it when it ends."""
    if _store.get() is None:
        return
    _hints.set(None if labelled is None else (np.flatnonzero(labelled), limit))
    _most_neighbours.set(neighbours)
    _label_sets.set(None if label_sets is None else [np.unique(np.asarray(s, dtype=np.int64)) for s in label_sets])


@contextlib.contextmanager
def chain_order(X, row_point, distinct, order):
    """Around a fit's chain inside `shared()`: how the chain's points relate to the rows of X and to
    its distinct points X[distinct] (row r of X is distinct point row_point[r]; the chain's point i
    is distinct point order[i]), so that what was found for the distinct points, or announced for
    the rows, serves the chain."""
    if _store.get() is None:
        yield
        return
    n_rows = X.shape[0]
    rank = np.empty(order.shape[0], dtype=np.int64)
    rank[order] = np.arange(order.shape[0])
    sets = _label_sets.get()
    if sets is not None and not any(s.shape[0] and s[-1] >= n_rows for s in sets):
        sets = [np.unique(rank[row_point[s]]) for s in sets]
    else:
        sets = None
    token, placed = _chain_sets.set(sets), _chain_points.set((X, distinct, order, rank))
    try:
        yield
    finally:
        _chain_points.reset(placed)
        _chain_sets.reset(token)


def informative_edges(X, points, k, connections, weights):
    """The neighbour graph's informative edges (connections, weights) for the labelled points of X (the
    chain's input object over `points`), when they are one of the sets announced for the fits of the
    block: the selection is made once per graph (points and k) for every announced set. None
    otherwise, or where that route is closed (the chain then selects for itself)."""
    sets = _chain_sets.get()
    labelled = X.labeled_indices
    if sets is None or labelled.shape[0] == 0:
        return None
    f = next((i for i, s in enumerate(sets) if np.array_equal(s, labelled)), None)
    if f is None:
        return None
    group, bit = divmod(f, 64)

    def make():
        chosen = sets[64 * group:64 * group + 64]
        rows = np.unique(np.concatenate(chosen))
        member = np.zeros(rows.shape[0], dtype=np.uint64)
        for b, s in enumerate(chosen):
            member[np.searchsorted(rows, s)] |= np.uint64(1) << np.uint64(b)
        return _pairweave()._informative_sets(X.data, np.ascontiguousarray(X.data[rows]), member.view(np.int64),
                                              connections, weights)

    words = _kept(points, ("informative", int(k), group), make)
    return None if words is None else _pairweave()._informative_picked(X.n, k, connections, weights, words, bit)


def may_label(n_rows):
    """Indices of the rows that a fit inside `shared(labelled=...)` may see labelled (None outside, or
    for an X of another length)."""
    hints = _hints.get()
    if hints is None or _store.get() is None:
        return None
    rows = hints[0]
    return rows if rows.shape[0] == 0 or rows[-1] < n_rows else None


def radius_limit():
    """The largest radius announced by `shared(limit=...)`, or None."""
    hints = _hints.get()
    return None if hints is None or hints[1] is None else float(hints[1])


def sharing():
    """Whether geometry is being kept for reuse (inside `shared()`)."""
    return _store.get() is not None


def _found(points, request):
    """The value kept for `request` on these points inside `shared()`, or None."""
    for kept_points, kept_request, value in _store.get() or ():
        if kept_request == request and kept_points.shape == points.shape and np.array_equal(kept_points, points):
            return value
    return None


def _kept(points, request, make):
    store = _store.get()
    if store is None:
        return make()
    for kept_points, kept_request, value in store:
        if kept_request == request and kept_points.shape == points.shape and np.array_equal(kept_points, points):
            return value
    value = make()
    store.append((points.copy(), request, value))
    return value


def reused(points, name, make):
    """make(): something computed from `points` alone; inside `shared()`, computed once per points and
    name, and the same object returned again (its users only read it)."""
    return _kept(points, ("reused", name), make)


def spanning_tree(points, metric, route, build):
    """The minimum spanning tree of `points` as `build()` gives it (connections, weights). Inside
    `shared()`, built once per points, metric and route; each caller gets containers of its own,
    native copies of the kept pair holding the same lists in the same order."""
    if not sharing():
        return build()
    from ._chains import _module
    spanprune = _module("algorithm1", "spanprune")
    graph_type = spanprune.GraphWrapper

    def make():
        connections, weights = built = build()
        if type(connections) is not graph_type or type(weights) is not graph_type:
            return built, None  # not ours to copy: built again for every caller
        return None, built

    built, kept = _kept(points, ("tree", metric, route), make)
    if kept is None:
        return build() if built is None else built
    return spanprune._copy_graph(kept[0]), spanprune._copy_graph(kept[1])


def radius_groups(points, radii):
    """(offsets, indices, counts) of every point's neighbours within max(radii), as the Euclidean tree
    query finds them; counts[c, i] is the number within radii[c], which row i lists first. None where
    the native route is closed for `points`."""
    radii = [float(r) for r in radii]
    return _kept(points, ("radius", tuple(radii)),
                 lambda: _densegrow()._neighbourhoods(points, radii[-1], radii))


@dataclass
class CoreGeometry:
    """What seeded density clustering needs at any radius up to `limit`.

    points : the points (rows), Euclidean
    nearest, nearest_d2 : each point's k = min(min_samples, n) nearest (itself among them), squared
        distances summed as the radius test sums them, rows ascending
    edge_a, edge_b, edge_w : the spanning forest of the core points outside `rows` under
        max(d2(a, b), core2(a), core2(b)), by weight (only edges up to limit**2)
    rows : the points that may carry a label, kept out of the forest
    """

    points: np.ndarray
    min_samples: int
    limit: float
    nearest: np.ndarray
    nearest_d2: np.ndarray
    edge_a: np.ndarray
    edge_b: np.ndarray
    edge_w: np.ndarray
    rows: np.ndarray
    route: str = "native"

    @property
    def n(self):
        return self.points.shape[0]

    def core2(self):
        """Each point's squared core distance (infinite where no radius makes it core)."""
        if self.min_samples > self.n:
            return np.full(self.n, np.inf)
        return self.nearest_d2[:, -1]

    def within(self, eps):
        """The neighbourhoods at radius eps, with every group of core points joined at eps and free of
        `rows` drawn together into one node.

        Returns (node_of, offsets, indices, counts, keys): node_of[i] is point i's node; row v of the
        node graph lists node v's neighbours (counts[v] of them), and keys[v] is its first point. Seeded
        density clustering over the node graph (node v carrying the label of point keys[v]) gives each
        node the cluster that every point of it gets over the points: a group of core points without a
        label is claimed whole by whichever growth reaches it first, the passes meet the group where
        they meet its first point, and the row of a core point lists the nodes of its neighbours (a
        growth that reaches one point of a group claims all of it), padded with the node itself up to
        min_samples, which changes no growth.

        No neighbourhood at eps is listed point by point: a point that is not core has fewer than
        min_samples neighbours, all among its nearest, and it is among the nearest of each of them that
        is not core either; the core points within eps of a core point of `rows` come from one search
        that names each group near it once.
        """
        if not 0 <= eps <= self.limit:
            raise ValueError(f"eps={eps} lies outside the radii this geometry serves (0 to {self.limit})")
        n, eps2 = self.n, eps * eps
        core = self.core2() <= eps2
        listed = np.zeros(n, dtype=bool)
        listed[self.rows] = True
        grouped = core & ~listed
        join = self.edge_w <= eps2
        graph = sparse.coo_matrix((np.ones(int(join.sum()), dtype=np.int8), (self.edge_a[join], self.edge_b[join])),
                                  shape=(n, n))
        _, comp = csgraph.connected_components(graph, directed=False)
        first = np.full(n, n, dtype=np.int64)
        members = np.flatnonzero(grouped)
        np.minimum.at(first, comp[members], members)
        key = np.arange(n, dtype=np.int64)
        key[members] = first[comp[members]]
        keys, node_of = np.unique(key, return_inverse=True)
        node_of = node_of.astype(np.int32)
        n_nodes = keys.shape[0]

        # The rows of the points that are not core: their neighbours among their nearest.
        loose = np.flatnonzero(~core)
        inside = self.nearest_d2[loose] <= eps2
        src = np.repeat(loose, inside.sum(axis=1))
        dst = self.nearest[loose][inside].astype(np.int64)
        # The core points' rows: the points that are not core and list them, and for a core point
        # of `rows`, the nodes of the core points within eps (its own among them).
        back = core[dst]
        sources = np.flatnonzero(core & listed).astype(np.int32)
        found = _densegrow()._core_links(self.points, sources, np.flatnonzero(core).astype(np.int32), node_of,
                                         float(eps))
        if found is None:
            raise RuntimeError("the native neighbourhoods closed for points they served before")
        link_offsets, link_nodes = found
        link_src = np.repeat(node_of[sources].astype(np.int64), np.diff(link_offsets))
        link_dst = link_nodes.astype(np.int64)
        to_group = grouped[keys[link_dst]]  # and the group's row lists the core point of `rows`
        core_row = np.concatenate([node_of[dst[back]], link_src, link_dst[to_group]]).astype(np.int64)
        core_entry = np.concatenate([node_of[src[back]], link_dst, link_src[to_group]]).astype(np.int64)
        pairs = np.unique(core_row * n_nodes + core_entry)
        core_row, core_entry = np.divmod(pairs, n_nodes)
        core_nodes = np.unique(node_of[core])
        pad = np.maximum(0, self.min_samples - np.bincount(core_row, minlength=n_nodes)[core_nodes])
        pad_nodes = np.repeat(core_nodes, pad)
        row_node = np.concatenate([node_of[src], core_row, pad_nodes])
        entries = np.concatenate([node_of[dst], core_entry, pad_nodes])
        order = np.argsort(row_node, kind="stable")
        counts = np.bincount(row_node, minlength=n_nodes)
        offsets = np.zeros(n_nodes + 1, dtype=np.int64)
        np.cumsum(counts, out=offsets[1:])
        return node_of, offsets, entries[order].astype(np.int32), counts.astype(np.int32), keys


def core_geometry(points, min_samples, rows, limit):
    """The `CoreGeometry` of `points` up to radius `limit`, `rows` (the points that may carry a label)
    kept out of its forest; None where the native route is closed for `points`."""
    rows = np.unique(np.asarray(rows, dtype=np.int32))

    def make():
        # Nearest points found earlier in the block (for the candidate radii) serve again.
        table = _found(points, ("nearest", int(min_samples)))
        given = () if table is None else (table.nearest, table.nearest_d2)
        found = _densegrow()._core_geometry(points, int(min_samples), rows, float(limit), *given)
        if found is None:
            return None
        return CoreGeometry(points, int(min_samples), float(limit), *found, rows)

    return _kept(points, ("core", int(min_samples), rows.tobytes(), float(limit)), make)


def node_graph(geometry, eps):
    """geometry.within(eps), kept with the geometry for the radius asked last: it does not depend on the
    labels, and the fits at one radius (the rounds of eps="auto", the folds of a choice) run together."""
    kept = getattr(geometry, "_node_graph", None)
    if kept is None or kept[0] != eps:
        kept = (eps, geometry.within(eps))
        geometry._node_graph = kept
    return kept[1]


def _pairweave():
    from ._chains import _module
    return _module("algorithm2", "pairweave")


def knn_table(points, k):
    """Inside `shared()`, the table (dist, idx, tie) that the neighbour graph's `_mutual_knn_table` takes
    for `k`: the first k + 1 columns of one table of every point's nearest points, kept for the largest
    neighbour count announced by `shared(neighbours=...)` (or `k` itself), with the rows whose ties
    the tree orders asked of it once per count. None outside `shared()`, or where the native query is
    closed for `points` (each fit then queries for itself)."""
    if not sharing():
        return None
    most = _most_neighbours.get()
    width = k if most is None else max(k, min(int(most), points.shape[0] - 2))
    wide = _kept(points, ("knn", width), lambda: _placed_table(points, width))
    if wide is None:
        return None

    def answer():
        # The k + 1 columns every fit at this count uses, the rows whose ties the
        # tree orders asked of it once for all of them.
        found = _pairweave()._knn_prefix(points, k, *wide)
        return None if found is None else (*found, np.full(points.shape[0], k + 1, dtype=np.int32))

    return _kept(points, ("knn answer", k), answer)


def wide_table(points, width):
    """Inside `shared()`, the table (dist, idx, tie) of `pairweave._knn_table(points, width)`, kept for
    the fits on these points (in any order of them) to take their nearest points from; None outside,
    or where the native query is closed."""
    if not sharing():
        return None
    return _kept(points, ("knn", int(width)), lambda: _pairweave()._knn_table(points, int(width)))


def _placed_table(points, width):
    """_knn_table(points, width), from the table kept for the fit's distinct points when `points` are
    them in the chain's order: its rows moved, its indices renamed. A row's columns before its tie
    position are ordered by distance alone, and from there on they are asked again by whoever reads
    them (_knn_prefix), so the moved table serves as the table of `points` would."""
    placed = _chain_points.get()
    if placed is not None and placed[1].shape[0] == points.shape[0]:
        X, distinct, order, rank = placed
        base = X[distinct]
        table = _found(base, ("knn", int(width)))
        if table is not None and np.array_equal(base[order], points):
            dist, idx, tie = table
            return np.ascontiguousarray(dist[order]), np.ascontiguousarray(rank[idx[order]]), tie[order].copy()
    return _pairweave()._knn_table(points, width)


def kth_distances(points, k):
    """(distances, route): each row's Euclidean distance to its k-th nearest row (itself counted), the
    values of SciPy's `KDTree(points).query(points, k=k)[0][:, k - 1]`.

    The native query serves where its self-check has found it equal to the tree's (every core, Ctrl-C
    honoured); otherwise the tree's query runs in ranges of rows on the package's threads, never the
    tree's own, so that Ctrl-C stops it cleanly too.
    """
    n = points.shape[0]
    found = _pairweave()._knn_distances(points, k)
    if found is not None:
        return found[:, k - 1].copy(), "native"
    from scipy.spatial import KDTree
    from ._parallel import map_rows
    tree = KDTree(points)
    kth = map_rows(lambda a, b: tree.query(points[a:b], k=k)[0].reshape(b - a, k)[:, k - 1], n)
    return np.concatenate(kth), "scipy"


@dataclass
class NearestTable:
    """Each point's nearest points as the radius test sums distances, and the tree query's distances.

    nearest, nearest_d2 : (n, min(max(min_samples, 2) + 1, n)) indices and squared distances, rows
        ascending (ties by index); their first min(min_samples, n) columns are `CoreGeometry`'s
    kth : each point's distance to its min(max(min_samples, 2), n)-th nearest as SciPy's tree query gives
        it, NaN for a row where it was not proven equal (None when not asked for)
    """

    nearest: np.ndarray
    nearest_d2: np.ndarray
    kth: object


def core_nearest(points, min_samples, query_order):
    """The `NearestTable` of `points` (with `kth` when `query_order`, which the caller opens only where the
    native k-nearest query agrees with SciPy's); None where the native route is closed for `points`. Inside
    `shared()`, `core_geometry` on the same points and min_samples takes its nearest points from it."""
    def make():
        found = _densegrow()._core_nearest(points, int(min_samples), bool(query_order))
        return None if found is None else NearestTable(*found)

    return _kept(points, ("nearest", int(min_samples)), make)


@contextlib.contextmanager
def served_by(source):
    """The whole-set queries made in this context (this thread, or task) inside the block come from `source`.

    `source.radius_rows(points, eps, metric, p, stage)` gives (offsets int64, indices int32) and
    `source.knn_table(points, k, metric, p, stage)` (distances float64, indices int64), as the tree
    queries of one machine give them; `stage` names the fit's stage (a key of `routes_`) that asked.
    Other threads' fits meanwhile query their own trees.
    """
    token = _source.set(source)
    try:
        yield source
    finally:
        _source.reset(token)


def served():
    """Whether a source (`served_by`) gives the whole-set queries in this context."""
    return _source.get() is not None


def served_radius_rows(points, eps, metric="minkowski", p=2, stage="neighbours"):
    """(offsets, indices): the neighbours of every point within `eps` (itself included), row i being
    indices[offsets[i]:offsets[i + 1]] in index order, from the source in force; None without one
    (the caller queries as before)."""
    source = _source.get()
    return None if source is None else source.radius_rows(points, float(eps), metric, int(p), stage)


def served_knn(points, k, metric="minkowski", p=2, stage="neighbours"):
    """(distances, indices), each n x k: every point's k nearest (itself among them) as the tree's query
    of all rows gives them, from the source in force; None without one."""
    source = _source.get()
    return None if source is None else source.knn_table(points, int(k), metric, int(p), stage)


def served_mutual_knn(points, k):
    """The graph module's mutual_knn(points, k) (the mutual graph and the plain table) from the k + 1
    nearest of the source in force; None without one, or where the graph module's native route is
    closed for `points` (mutual_knn then serves)."""
    from . import _gates

    if not served() or not _gates.is_open("pairweave", "neighbours"):
        return None
    table = served_knn(points, k + 1)
    no_tie = np.full(points.shape[0], k + 1, dtype=np.int32)  # the table is the tree query's answer already
    return _pairweave()._mutual_knn_table(points, k, table[0], table[1], no_tie)

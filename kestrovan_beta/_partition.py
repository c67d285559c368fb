"""SeededDBSCAN on points partitioned over a Dask cluster: no process holds all points.

Where things live (n points of d coordinates, W workers, C cells):

    input chunks     the dask array's own chunks, where dask computed them
    buckets          the distinct points of a range of first coordinates, in
                     lexicographic order, with the original rows of each and
                     each point's place in the fit's shuffled order
    cells            a box of a k-d split of a sample (a few per worker): its
                     own distinct points, and its halo (the points of other
                     cells within eps of the box)
    client           the labels y (given there), the shuffled order while it
                     is drawn (8 bytes a distinct point, freed before the
                     cells work), the labelled points and the unlabelled core
                     groups as nodes of a small graph, the centroids, and the
                     returned labels (transduction_)

Each point moves from its chunk to its bucket (which finds the distinct
points and their lexicographic rank, as one machine's sort does) and from
there to its cell; its halo copies go to the cells whose box lies within eps.

Why the labels are those of the fit on one machine.
The one-machine growth takes the distinct points in the shuffled order and
runs three passes: labelled points that are not core seed growths first, then
labelled core points, then unlabelled core points open new clusters -2, -3,
... A growth claims a point unless another growth claimed it before, and a
claimed point spreads (queues its neighbours that are unlabelled or of the
growth's class) when it is labelled or core. Call the labelled points and the
unlabelled core points spreaders, the unlabelled points that are not core
borders. Then:

1. Unlabelled core points within eps of each other spread to each other in
   every growth, so each connected group of them is claimed whole by the
   first growth that reaches any of its points. A group is one node.
2. A growth of class c claims the nodes reachable from its seed through
   unclaimed nodes, where a labelled node is entered only when its class is
   c. So the growths over the graph of nodes (labelled points and groups,
   joined where two of their points lie within eps) claim the same nodes, in
   the same order, as the growths over the points: pass 1 and 2 take the
   labelled nodes in shuffled order, pass 3 the unclaimed groups in the order
   of their first point in the shuffled order (the point pass 3 meets first).
3. A border never spreads, and every growth that claims a spreader within
   eps of it queues it: it belongs to the earliest growth (in the order the
   passes ran them) that claimed one of its spreaders, or to none (noise).

The cells give exactly the inputs of this: a point's neighbourhood lies in
its cell and the cell's halo (a box's distance to a point never exceeds, and
in floating point never rounds above, the distance of any point of the box),
each pair is tested as the one-machine radius query tests it, so core status
is the same; groups are joined within cells and across them by union-find
over the pairs of core points that cross a cell border; the node graph and
the growth over it run on the client; each cell then labels its own points by
rules 1-3. The centroid merging takes each cluster's points in shuffled order
(gathered per cluster on a worker) and calls np.mean on them as one machine
does, and the distances are those of the same metric object, so the merges
and the noise assignment are the same too.
"""

import operator

import numpy as np
from scipy import sparse
from scipy.sparse import csgraph

__all__ = ["wanted", "fit_seeded_dbscan", "PARTITION_BYTES"]

PARTITION_BYTES = 2**30  # points (float64) of at least this size are partitioned by default
CELLS_PER_WORKER = 1  # the halo grows fast with the cells in many dimensions (8-D blobs: 34% of n at 4, 67% at 8)
SAMPLE_PER_CELL = 2000
LAST_TRAFFIC = {}  # what the last partitioned fit of this process moved between the client and the workers


def _threshold():
    import dask
    return int(dask.config.get("kestrovan_beta.partition-bytes", PARTITION_BYTES))


def _cells_wanted(workers):
    import dask
    return int(dask.config.get("kestrovan_beta.partition-cells", None) or CELLS_PER_WORKER * workers)


def wanted(estimator, X):
    """Whether a fit of `estimator` on the dask array `X` runs on partitioned points."""
    from ._estimators import SeededDBSCAN
    if type(estimator) is not SeededDBSCAN or X.ndim != 2 or np.isnan(X.shape[1]):
        return False
    # Only the metric whose one-machine radius query is the KD-tree's (the same pair test in every cell).
    if isinstance(estimator.eps, str) or estimator.metric != "minkowski" or estimator.p != 2:
        return False
    rows = X.shape[0]
    size = 0 if np.isnan(rows) else 8 * rows * X.shape[1]  # rows of unknown count: only when every array is
    return size >= _threshold()


# ---- tasks -------------------------------------------------------------------------

def _checked_chunk(estimator, chunk):
    """The chunk as the fit's float64 rows, refused as the whole ndarray would be."""
    from ._estimators import _check_points
    from ._validation import check_magnitude
    rows = _check_points(estimator, chunk, reset=True)
    check_magnitude(rows)
    return rows


def _sample_rows(chunk, step):
    return np.ascontiguousarray(chunk[::step], dtype=np.float64)


def _chunk_to_buckets(estimator, chunk, codes, start, splitters):
    """Each row of the chunk to the bucket of its first coordinate: [(rows, codes, row numbers)] per bucket."""
    rows = _checked_chunk(estimator, chunk) if chunk.shape[0] else np.empty(chunk.shape, dtype=np.float64)
    bucket = np.searchsorted(splitters, rows[:, 0], side="right")
    order = np.argsort(bucket, kind="stable")
    bounds = np.searchsorted(bucket[order], np.arange(len(splitters) + 2))
    numbers = np.arange(start, start + rows.shape[0], dtype=np.int64)
    return [(rows[order[a:b]], codes[order[a:b]], numbers[order[a:b]]) for a, b in zip(bounds[:-1], bounds[1:])]


def _bucket(n_classes, *pieces):
    """The distinct points of a bucket in lexicographic order, with the code each carries, and each row's point."""
    from ._estimators import _distinct_rows
    d = pieces[0][0].shape[1]
    rows = np.concatenate([p[0] for p in pieces]) if pieces else np.empty((0, d))
    codes = np.concatenate([p[1] for p in pieces]).astype(np.int32)
    numbers = np.concatenate([p[2] for p in pieces])
    if rows.shape[0] == 0:
        return {"points": rows, "codes": codes, "numbers": numbers, "row_point": np.empty(0, np.intp)}
    points, point_codes, row_point = _distinct_rows(rows, codes, n_classes)
    return {"points": points, "codes": point_codes, "numbers": numbers, "row_point": row_point}


def _count(bucket):
    return bucket["points"].shape[0]


def _cell_of(points, lo, hi):
    """The cell (box [lo, hi)) of each point."""
    cell = np.full(points.shape[0], -1, dtype=np.int32)
    for c in range(lo.shape[0]):
        inside = np.all((points >= lo[c]) & (points < hi[c]), axis=1)
        cell[inside] = c
    return cell


def _box_d2(columns, lo, hi):
    """Each point's squared distance to the box [lo, hi], summed in coordinate order as the radius test sums
    a pair's: rounding is monotone, so it never exceeds the sum of any pair with a point in the box."""
    total = np.zeros(columns.shape[1])
    for k in range(columns.shape[0]):
        gap = np.maximum(lo[k] - columns[k], columns[k] - hi[k])
        np.maximum(gap, 0.0, out=gap)
        total += gap * gap
    return total


def _bucket_to_cells(bucket, positions, lo, hi, reach2):
    """The bucket's points to their cells: per cell (own, halo), own = (points, positions, codes, bucket index),
    halo = (points, positions, codes, owner cell, index in the owner's piece from this bucket)."""
    points, codes = bucket["points"], bucket["codes"]
    cell = _cell_of(points, lo, hi)
    columns = np.ascontiguousarray(points.T)
    index = np.arange(points.shape[0], dtype=np.int64)
    own, place = [], np.empty(points.shape[0], dtype=np.int64)
    for c in range(lo.shape[0]):
        mine = np.flatnonzero(cell == c)
        place[mine] = np.arange(mine.shape[0])
        own.append((points[mine], positions[mine], codes[mine], index[mine]))
    out = []
    for c in range(lo.shape[0]):
        near = np.flatnonzero((cell != c) & (_box_d2(columns, lo[c], hi[c]) <= reach2))
        out.append((own[c], (points[near], positions[near], codes[near], cell[near], place[near])))
    return out


def _pairs_within(points, eps):
    """(a, b): every pair of `points` within eps once (each point with itself too), as one machine's radius
    query tests them."""
    from ._chains import _module
    from ._parallel import thread_limit
    with thread_limit(1):
        found = _module("algorithm3", "densegrow")._radius_pairs(points, eps, 0, 1)
    if found is not None:
        return found
    from scipy.spatial import KDTree
    found = KDTree(points).query_ball_point(points, r=eps, workers=1, return_sorted=True)
    a = np.repeat(np.arange(points.shape[0], dtype=np.int32), [len(f) for f in found])
    b = np.concatenate([np.asarray(f, dtype=np.int32) for f in found]) if found else np.empty(0, np.int32)
    keep = a <= b
    return a[keep], b[keep]


def _cell_first(c, eps, min_samples, sizes, own_pieces, halo_pieces):
    """A cell's own points and their neighbourhoods: core status, the groups of unlabelled core points joined
    inside the cell, and what the later rounds need of the neighbour lists (nothing more is kept)."""
    d = own_pieces[0][0].shape[1]
    points = np.concatenate([p[0] for p in own_pieces]) if own_pieces else np.empty((0, d))
    positions = np.concatenate([p[1] for p in own_pieces])
    codes = np.concatenate([p[2] for p in own_pieces])
    offset = np.zeros((len(halo_pieces) + 1, sizes.shape[1]), dtype=np.int64)
    np.cumsum(sizes, axis=0, out=offset[1:])
    halo_points = np.concatenate([p[0] for p in halo_pieces])
    halo = {"positions": np.concatenate([p[1] for p in halo_pieces]),
            "codes": np.concatenate([p[2] for p in halo_pieces]),
            "owner": np.concatenate([p[3] for p in halo_pieces]),
            "index": np.concatenate([offset[b][p[3]] + p[4] for b, p in enumerate(halo_pieces)])}
    n_own = points.shape[0]
    both = np.ascontiguousarray(np.concatenate([points, halo_points]))
    del halo_points
    # Every pair within eps once over the cell and its halo: the whole neighbourhood of each own point.
    a, b = _pairs_within(both, eps)
    del both
    n_all = n_own + halo["codes"].shape[0]
    counts = np.bincount(a, minlength=n_all) + np.bincount(b, minlength=n_all) - np.bincount(a[a == b], minlength=n_all)
    core = counts[:n_own] >= min_samples
    del counts
    other = a != b
    row = np.concatenate([a[other], b[other]])
    nb = np.concatenate([b[other], a[other]])
    del a, b, other
    mine = row < n_own
    row, nb = row[mine], nb[mine]
    labelled = codes >= 0
    unlabelled_core = core & ~labelled
    spread = unlabelled_core[row]
    own_nb = nb < n_own
    joined = spread & own_nb
    joined[joined] = unlabelled_core[nb[joined]]
    _, rep = csgraph.connected_components(
        sparse.coo_matrix((np.ones(int(joined.sum()), dtype=np.int8), (row[joined], nb[joined])),
                          shape=(n_own, n_own)), directed=False)
    out = spread & ~own_nb
    out[out] = halo["codes"][nb[out] - n_own] < 0
    cross = np.stack([row[out], nb[out] - n_own])
    # Labelled rows and borders: every entry but the point itself (borders have fewer than min_samples).
    listed = ~spread
    kept = np.stack([row[listed], nb[listed]])
    del row, nb
    comp = np.full(n_own, -1, dtype=np.int64)
    keys, comp[unlabelled_core] = np.unique(rep[unlabelled_core], return_inverse=True)
    first = np.full(keys.shape[0], np.iinfo(np.int64).max, dtype=np.int64)
    np.minimum.at(first, comp[unlabelled_core], positions[unlabelled_core].astype(np.int64))
    cross = np.unique(np.stack([comp[cross[0]], cross[1]]), axis=1) if cross.shape[1] else cross
    return {"cell": c, "points": points, "positions": positions, "codes": codes, "core": core, "comp": comp,
            "first": first, "halo": halo, "cross": cross, "kept": kept,
            "bucket_index": [p[3] for p in own_pieces]}


def _status(state):
    """Each own point's group (its number in the cell), or -1 for points outside every group."""
    return state["comp"].astype(np.int32)


def _summary(state):
    return state["first"].shape[0], np.unique(state["halo"]["owner"])


def _cell_second(state, base, n_points, owners, *statuses):
    """The node keys the client's growth needs: group pairs across the cell border, the labelled points'
    spreading neighbours; the borders' spreading neighbours are kept for the labels.

    A node key is a point's place in the shuffled order (labelled points) or n_points + its group's number
    (groups)."""
    halo, c = state["halo"], state["cell"]
    group = np.full(halo["owner"].shape[0], -1, dtype=np.int64)
    for owner, status in zip(owners, statuses):
        mine = halo["owner"] == owner
        group[mine] = status[halo["index"][mine]]
    halo_key = np.where(halo["codes"] >= 0, halo["positions"].astype(np.int64),
                        np.where(group >= 0, n_points + base[halo["owner"]] + group, -1))
    comp = state["comp"]
    own_key = np.where(state["codes"] >= 0, state["positions"].astype(np.int64),
                       np.where(comp >= 0, n_points + base[c] + comp, -1))
    key_of = np.concatenate([own_key, halo_key])
    cross = state["cross"]
    g = group[cross[1]]
    crossing = np.stack([base[c] + cross[0][g >= 0], base[halo["owner"][cross[1][g >= 0]]] + g[g >= 0]])
    row, nb = state["kept"]
    key = key_of[nb]
    spreading = key >= 0
    row, key = row[spreading], key[spreading]
    labelled_rows = state["codes"][row] >= 0
    edges = np.unique(np.stack([own_key[row[labelled_rows]], key[labelled_rows]]), axis=1)
    labelled = np.flatnonzero(state["codes"] >= 0)
    nodes = (state["positions"][labelled].astype(np.int64), state["codes"][labelled], state["core"][labelled])
    found = crossing, edges, nodes, (base[c] + np.arange(state["first"].shape[0]), state["first"])
    kept = {name: state[name] for name in ("cell", "points", "positions", "bucket_index")}
    kept["halo_size"] = halo["positions"].shape[0]
    return {**kept, "own_key": own_key, "border": (row[~labelled_rows], key[~labelled_rows])}, found


def _grow(n_points, n_groups, crossing, edges, nodes, firsts):
    """The growths over the node graph, as the passes run them on the points.

    Returns (labelled positions, their growth, groups' growth) and each growth's cluster: a growth's
    number is its place in the order the passes ran the growths."""
    position, code, core = nodes
    order = np.argsort(position)
    position, code, core = position[order], code[order], core[order]
    n_labelled = position.shape[0]
    graph = sparse.coo_matrix((np.ones(crossing.shape[1], dtype=np.int8), (crossing[0], crossing[1])),
                              shape=(n_groups, n_groups))
    n_joined, group_of = csgraph.connected_components(graph, directed=False)
    first = np.full(n_joined, np.iinfo(np.int64).max, dtype=np.int64)
    gid, firsts = firsts
    np.minimum.at(first, group_of[gid], firsts)

    def node(key):
        out = np.searchsorted(position, key)
        grp = key >= n_points
        out[grp] = n_labelled + group_of[key[grp] - n_points]
        return out
    a, b = node(edges[0]), node(edges[1])
    total = n_labelled + n_joined
    adjacency = sparse.coo_matrix((np.ones(a.shape[0] * 2, dtype=np.int8), (np.r_[a, b], np.r_[b, a])),
                                  shape=(total, total)).tocsr()
    adjacency.sum_duplicates()
    indptr, indices = adjacency.indptr, adjacency.indices
    growth = np.full(total, -1, dtype=np.int64)
    clusters = []
    for want_core in (False, True):
        for v in np.flatnonzero(core == want_core):
            if growth[v] >= 0:
                continue
            number, cls = len(clusters), int(code[v])
            clusters.append(cls)
            growth[v] = number
            queue = [v]
            while queue:
                u = queue.pop()
                for w in indices[indptr[u]:indptr[u + 1]]:
                    if growth[w] < 0 and (w >= n_labelled or code[w] == cls):
                        growth[w] = number
                        queue.append(w)
    left = np.flatnonzero(growth[n_labelled:] < 0)
    left = left[np.argsort(first[left], kind="stable")]
    growth[n_labelled + left] = len(clusters) + np.arange(left.shape[0])
    clusters.extend(range(-2, -2 - left.shape[0], -1))
    return position, growth[:n_labelled], growth[n_labelled:][group_of], np.array(clusters, dtype=np.int64)


def _cell_labels(state, n_points, position, labelled_growth, group_growth, clusters):
    """The chain's density labels of the cell's own points (before the centroid merging)."""
    key = state["own_key"]
    growth = np.full(key.shape[0], -1, dtype=np.int64)
    lab = (key >= 0) & (key < n_points)
    growth[lab] = labelled_growth[np.searchsorted(position, key[lab])]
    grp = key >= n_points
    growth[grp] = group_growth[key[grp] - n_points]
    row, nkey = state["border"]
    near = np.empty(nkey.shape[0], dtype=np.int64)
    lab_key = nkey < n_points
    near[lab_key] = labelled_growth[np.searchsorted(position, nkey[lab_key])]
    near[~lab_key] = group_growth[nkey[~lab_key] - n_points]
    best = np.full(key.shape[0], np.iinfo(np.int64).max, dtype=np.int64)
    np.minimum.at(best, row, near)
    border = (growth < 0) & (best < np.iinfo(np.int64).max)
    growth[border] = best[border]
    labels = np.full(key.shape[0], -1, dtype=np.int64)
    labels[growth >= 0] = clusters[growth[growth >= 0]]
    kept = {name: state[name] for name in ("cell", "points", "positions", "bucket_index", "halo_size")}
    return {**kept, "labels": labels}, np.unique(labels[labels != -1])


def _members(state, keys, batch, batches):
    """(cluster, position, coordinates) of the own points of the clusters `keys` that fall in `batch`."""
    labels = state["labels"]
    keys = np.asarray(keys)
    keys = keys[np.abs(keys) % batches == batch]
    take = np.flatnonzero(np.isin(labels, keys))
    return labels[take], state["positions"][take].astype(np.int64), state["points"][take]


def _means(*pieces):
    """{cluster: np.mean of its points in shuffled order, axis 0}."""
    label = np.concatenate([p[0] for p in pieces])
    position = np.concatenate([p[1] for p in pieces])
    points = np.concatenate([p[2] for p in pieces])
    if label.shape[0] == 0:
        return {}
    order = np.lexsort((position, label))
    label, points = label[order], points[order]
    bounds = np.flatnonzero(np.r_[True, label[1:] != label[:-1], True])
    return {int(label[a]): np.mean(points[a:b], axis=0) for a, b in zip(bounds[:-1], bounds[1:])}


def _metric():
    """The metric object of the centroid merging (the Euclidean metric as minkowski with p=2)."""
    from sklearn.metrics import DistanceMetric
    return DistanceMetric.get_metric("minkowski", p=2)


def _nearest_of(centres, keys, rows):
    """The key of the nearest centre of each row (strict less-than from +inf: the first of equals; -1 when
    no distance is finite)."""
    out = np.full(rows.shape[0], -1, dtype=np.int64)
    if rows.shape[0] == 0 or centres.shape[0] == 0:
        return out
    d = np.asarray(_metric().pairwise(centres, rows))
    best = np.full(rows.shape[0], np.inf)
    for l in range(centres.shape[0]):
        closer = d[l] < best
        best[closer] = d[l][closer]
        out[closer] = keys[l]
    return out


def _relabel(state, source, target):
    labels = state["labels"].copy()
    merged = np.isin(labels, source)
    labels[merged] = target[np.searchsorted(source, labels[merged])]
    return {**state, "labels": labels}


def _noise(state, centres, keys):
    labels = state["labels"].copy()
    noise = np.flatnonzero(labels == -1)
    labels[noise] = _nearest_of(centres, keys, state["points"][noise])
    return {**state, "labels": labels}


def _bucket_labels(bucket, *pieces):
    """(row numbers, labels) of a bucket's rows from its points' labels in every cell."""
    labels = np.empty(bucket["points"].shape[0], dtype=np.int32)
    for index, values in pieces:
        labels[index] = values
    return bucket["numbers"], labels[bucket["row_point"]]


def _cell_piece_labels(state, b):
    return state["bucket_index"][b], state["labels"][_piece_slice(state, b)]


def _piece_slice(state, b):
    lengths = [len(i) for i in state["bucket_index"]]
    start = sum(lengths[:b])
    return slice(start, start + lengths[b])


def _class_nearest(state, X, code):
    """Each row's distance to the nearest own point labelled `code` (inf when none), as KDTree.query gives it."""
    from scipy.spatial import KDTree
    labels = state["labels"]
    mine = state["points"][np.where(labels < 0, -1, labels) == code]
    if mine.shape[0] == 0:
        return np.full(X.shape[0], np.inf)
    return np.asarray(KDTree(mine).query(X, k=1)[0]).reshape(-1)


# ---- the client's side -------------------------------------------------------------------

def _kd_cells(sample, cells):
    """Boxes [lo, hi) of a k-d split of `sample`: the fullest box is cut at the median of its widest
    coordinate until there are `cells` boxes or none can be cut."""
    d = sample.shape[1]
    boxes = [(sample, np.full(d, -np.inf), np.full(d, np.inf))]
    while len(boxes) < cells:
        boxes.sort(key=lambda box: -box[0].shape[0])
        for i, (pts, lo, hi) in enumerate(boxes):
            if pts.shape[0] < 2:
                continue
            spread = pts.max(axis=0) - pts.min(axis=0)
            dim = int(np.argmax(spread))
            if spread[dim] <= 0:
                continue
            value = np.sort(pts[:, dim])[pts.shape[0] // 2]
            if value <= pts[:, dim].min():
                value = np.min(pts[:, dim][pts[:, dim] > value])
            left = pts[:, dim] < value
            hi_left, lo_right = hi.copy(), lo.copy()
            hi_left[dim] = lo_right[dim] = value
            boxes[i:i + 1] = [(pts[left], lo, hi_left), (pts[~left], lo_right, hi)]
            break
        else:
            break
    return np.array([b[1] for b in boxes]), np.array([b[2] for b in boxes])


def _nbytes(value):
    """The bytes of the arrays in `value` (nested in tuples, lists and dicts)."""
    if isinstance(value, np.ndarray):
        return value.nbytes
    if isinstance(value, (tuple, list)):
        return sum(map(_nbytes, value))
    if isinstance(value, dict):
        return sum(map(_nbytes, value.values()))
    return 0


class _Run:
    """The futures of one partitioned fit, released together."""

    def __init__(self, client):
        self.client = client
        self.futures = []
        self.bytes_to_client = 0
        self.bytes_to_workers = 0

    def submit(self, func, *args):
        self.bytes_to_workers += _nbytes(args)
        future = self.client.submit(func, *args, pure=False)
        self.futures.append(future)
        return future

    def items(self, future, count):
        return [self.submit(operator.getitem, future, i) for i in range(count)]

    def gather(self, futures):
        values = self.client.gather(futures)
        self.bytes_to_client += _nbytes(values)
        return values

    def release(self, keep=()):
        keep = {f.key for f in keep}
        for f in self.futures:
            if f.key not in keep:
                f.release()
        self.futures = [f for f in self.futures if f.key in keep]


class PartitionedPoints:
    """The fitted points of a partitioned fit, left in their cells on the cluster (`predict` asks them)."""

    def __init__(self, client, cells, codes):
        self.client, self.cells, self.codes = client, cells, codes

    def __getitem__(self, mask):
        (code,) = self.codes[mask]
        return _ClassPoints(self, int(code))


class _ClassPoints:
    """The fitted points of one label, in their cells."""

    def __init__(self, points, code):
        self.points, self.code = points, code

    def nearest_distance(self, X):
        """Each row's distance to its nearest point of this label (SciPy's KDTree query, per cell)."""
        client = self.points.client
        futures = [client.submit(_class_nearest, cell, X, self.code, pure=False) for cell in self.points.cells]
        try:
            return np.min(np.stack(client.gather(futures)), axis=0)
        finally:
            for f in futures:
                f.release()


def fit_seeded_dbscan(estimator, X, y, client, cells=None):
    """Fit the SeededDBSCAN `estimator` on the dask array `X` partitioned over the workers of `client`."""
    from sklearn.base import clone
    from sklearn.utils import check_random_state

    from ._estimators import _check_points
    from ._validation import LabelCoding

    params = estimator._checked_params()
    eps, min_samples = float(params["eps"]), params["min_samples"]
    if np.isnan(X.shape[0]):
        X = X.compute_chunk_sizes()
    X = X.rechunk({1: -1})
    n, d = X.shape
    coding, codes = LabelCoding.fit_encode(y, n, np.int32)
    n_classes = coding.classes.shape[0]
    workers = len(client.nthreads())
    cells = cells or _cells_wanted(workers)
    run = _Run(client)
    probe = clone(estimator)
    try:
        chunks = client.compute(X.to_delayed().ravel().tolist())
        run.futures.extend(chunks)
        starts = np.r_[0, np.cumsum(X.chunks[0])]
        step = max(1, n // (SAMPLE_PER_CELL * cells))
        sample = np.concatenate(run.gather([run.submit(_sample_rows, f, step) for f in chunks]))
        _check_points(estimator, sample[:1] if sample.shape[0] else sample, reset=True)
        # Buckets: ranges of the first coordinate, so lexicographic ranks are bucket offsets plus local ranks.
        n_buckets = max(1, 2 * workers)
        splitters = np.unique(np.quantile(sample[:, 0], np.arange(1, n_buckets) / n_buckets)) \
            if sample.shape[0] else np.empty(0)
        n_buckets = splitters.shape[0] + 1
        split = [run.submit(_chunk_to_buckets, probe, f, codes[a:b], int(a), splitters)
                 for f, a, b in zip(chunks, starts[:-1], starts[1:])]
        parts = [run.items(f, n_buckets) for f in split]
        buckets = [run.submit(_bucket, n_classes, *[p[b] for p in parts]) for b in range(n_buckets)]
        counts = np.array(run.gather([run.submit(_count, f) for f in buckets]), dtype=np.int64)
        run.release(keep=buckets)
        n_points = int(counts.sum())
        estimator._check_data(np.empty((n_points, 0)), n, params)
        del codes

        # The shuffled order of the distinct points, as the one-machine fit draws it: place[j] is the
        # position of the j-th distinct point (lexicographic order) in it.
        order = check_random_state(estimator.random_state).permutation(n_points)
        place = np.empty(n_points, dtype=np.int32 if n_points < 2**31 else np.int64)
        for a in range(0, n_points, 1 << 22):
            b = min(a + (1 << 22), n_points)
            place[order[a:b]] = np.arange(a, b, dtype=place.dtype)
        del order
        offsets = np.r_[0, np.cumsum(counts)]
        lo, hi = _kd_cells(sample, cells)
        n_cells = lo.shape[0]
        reach = eps * (1 + 1e-9)
        spread = [run.submit(_bucket_to_cells, f, place[a:b], lo, hi, reach * reach)
                  for f, a, b in zip(buckets, offsets[:-1], offsets[1:])]
        del place
        pieces = [run.items(f, n_cells) for f in spread]
        own = [[run.submit(operator.getitem, p[c], 0) for p in pieces] for c in range(n_cells)]
        halo = [[run.submit(operator.getitem, p[c], 1) for p in pieces] for c in range(n_cells)]
        sizes = np.array(run.gather([[run.submit(_count_rows, f) for f in row] for row in own]), dtype=np.int64).T
        first = [run.submit(_cell_first, c, eps, min_samples, sizes, own[c], halo[c]) for c in range(n_cells)]
        summaries = run.gather([run.submit(_summary, f) for f in first])
        run.release(keep=buckets + first)
        n_comps = np.array([s[0] for s in summaries], dtype=np.int64)
        base = np.r_[0, np.cumsum(n_comps)]
        status = [run.submit(_status, f) for f in first]
        second = [run.submit(_cell_second, first[c], base, n_points, list(map(int, summaries[c][1])),
                             *[status[o] for o in summaries[c][1]]) for c in range(n_cells)]
        second = [run.items(f, 2) for f in second]
        found = run.gather([f[1] for f in second])
        run.release(keep=buckets + [f[0] for f in second])
        crossing = np.concatenate([f[0] for f in found], axis=1)
        edges = np.concatenate([f[1] for f in found], axis=1)
        nodes = tuple(np.concatenate([f[2][i] for f in found]) for i in range(3))
        firsts = tuple(np.concatenate([f[3][i] for f in found]) for i in range(2))
        del found
        grown = _grow(n_points, int(base[-1]), crossing, edges, nodes, firsts)
        del crossing, edges, nodes, firsts
        third = [run.items(run.submit(_cell_labels, f[0], n_points, *grown), 2) for f in second]
        keys = np.unique(np.concatenate(run.gather([f[1] for f in third])))
        del grown
        final = _merge_clusters(run, [f[0] for f in third], keys, workers)
        run.release(keep=buckets + final)
        labels = np.empty(n, dtype=np.int32)
        for b in range(n_buckets):
            cell_pieces = [run.submit(_cell_piece_labels, f, b) for f in final]
            numbers, values = run.gather(run.submit(_bucket_labels, buckets[b], *cell_pieces))
            labels[numbers] = values
        labels[labels < 0] = -1
    except BaseException:
        run.release()
        raise
    run.release(keep=final)
    estimator.eps_ = eps
    estimator.routes_ = {"neighbours": "cluster"}
    estimator.classes_ = coding.classes
    estimator.transduction_ = coding.decode(labels)
    estimator.n_unreached_ = int(np.count_nonzero(labels < 0))
    present_codes = np.unique(labels)
    estimator._coding, estimator._fit_params = coding, params
    estimator._fit_points = PartitionedPoints(client, final, present_codes)
    LAST_TRAFFIC.update(to_client=run.bytes_to_client, to_workers=run.bytes_to_workers, cells=n_cells)
    estimator._fit_codes = present_codes
    return estimator


def _count_rows(piece):
    return piece[0].shape[0]


def _merge_clusters(run, cells, keys, workers):
    """Clusters below -1 join the labelled cluster with the nearest centroid, then every -1 point takes the
    nearest labelled centroid's label, with the centroids of one machine (np.mean over each cluster's points
    in shuffled order). Returns the cells' states with their final labels."""
    batches = max(1, 2 * workers)

    def centroids(wanted):
        means = {}
        for batch in range(batches):
            parts = [run.submit(_members, cell, wanted, batch, batches) for cell in cells]
            means.update(run.gather(run.submit(_means, *parts)))
        return means

    means = centroids(keys)
    labelled = np.array(sorted(k for k in means if k >= 0), dtype=np.int64)
    unlabelled = np.array(sorted(k for k in means if k < -1), dtype=np.int64)

    def stack(ks):
        return np.array([means[int(k)] for k in ks], dtype=np.float64).reshape(ks.shape[0], -1)
    if unlabelled.shape[0]:
        target = np.full(unlabelled.shape[0], -1, dtype=np.int64)
        if labelled.shape[0]:
            d = np.asarray(_metric().pairwise(stack(labelled), stack(unlabelled)))
            best = np.full(unlabelled.shape[0], np.inf)
            for row in range(labelled.shape[0]):
                closer = d[row] < best
                best[closer] = d[row][closer]
                target[closer] = labelled[row]
        cells = [run.submit(_relabel, cell, unlabelled, target) for cell in cells]
        grown = np.unique(target[target >= 0])
        if grown.shape[0]:
            means.update(centroids(grown))
    if labelled.shape[0] == 0:
        return cells
    return [run.submit(_noise, cell, stack(labelled), labelled) for cell in cells]

"""Plain-Python models of the pairweave steps, written from their definitions.

Slow and obvious on purpose: the native functions are checked against them.
"""

import numpy as np
from scipy.spatial import KDTree
from scipy.spatial.distance import cdist


def mutual_knn(points, k):
    """Lists of the mutual kNN graph and the kNN table (column 0 dropped)."""
    dist, idx = KDTree(points).query(points, k=k + 1, workers=-1)
    weights = dist[:, 1:].astype(np.float32)
    idx = idx[:, 1:]
    n = points.shape[0]
    conn = [[] for _ in range(n)]
    wts = [[] for _ in range(n)]
    for i in range(n):
        for l in range(k):
            nb = idx[i, l]
            for j in range(k):
                if idx[nb, j] == i:
                    conn[i].append(int(nb))
                    wts[i].append(weights[i, l])
    return conn, wts, idx, weights


def find_idx_set(distances, labels, connections, weights):
    """Positions picked per label; a label with no finite sum picks nothing."""
    picked = set()
    for d in labels:
        best = np.float32(np.inf)
        pick = None
        for i, v in enumerate(connections):
            cur = np.float32(distances[v, d]) + np.float32(weights[i])
            if cur < best:
                best, pick = cur, i
        if pick is not None:
            picked.add(pick)
    return picked


def informative_edges(X, conn_lists, weight_lists, distances=None):
    """Kept edges in the native entry order (ascending positions per node)."""
    n = X.n
    if distances is None:
        distances = cdist(X.data, X.get_labeled(), "euclidean").astype(np.float32)
    labels = range(X.labeled_count)
    out_c = [[] for _ in range(n)]
    out_w = [[] for _ in range(n)]
    for i in range(n):
        conn = conn_lists[i]
        if len(conn) == 0:
            continue
        w = weight_lists[i]
        for p in sorted(find_idx_set(distances, labels, conn, w)):
            v = int(conn[p])
            if v not in out_c[i]:
                out_c[i].append(v)
                out_w[i].append(np.float32(w[p]))
            if i not in out_c[v]:
                out_c[v].append(i)
                out_w[v].append(np.float32(w[p]))
    return out_c, out_w


def lists(graph):
    """A container's lists as plain Python lists."""
    return [a.tolist() for a in graph.to_numpy_all()]


def fill(module, conn_lists, weight_lists, k, cls=None):
    """A (connections, weights) pair of containers holding the given lists."""
    cls = cls or module.GraphWrapper
    n = len(conn_lists)
    c = cls(n, 0, k)
    w = cls(n, 1, k)
    for i, (cl, wl) in enumerate(zip(conn_lists, weight_lists)):
        for v in cl:
            c.append(i, v)
        for x in wl:
            w.append(i, x)
    return c, w

"""How SpanningTreeCut builds its minimum spanning tree.

Two routes give the same tree: "pdist" holds all n(n - 1)/2 distances (any
metric pdist knows; fastest for few points or many dimensions), "kd_tree"
searches a KD-tree and holds memory in proportion to n (Euclidean only;
fastest for many points in few dimensions). `choose_route` picks one from
the number of points, their dimensions and the metric alone (never from the
machine, so the same data takes the same route, and gets the same tree,
everywhere); `pdist_route_bytes` is what the first needs; `distance_scale` finds the power
of two that brings the distances into float32's normal range, since the tree
stores its weights in single precision.
"""

import math
import os

import numpy as np

__all__ = ["EUCLIDEAN", "PDIST_ROUTE_MOST", "choose_route", "pdist_route_bytes", "available_memory",
           "distance_scale", "scale_degree", "tree_weights_fit"]

# Names pdist reads as the Euclidean distance (it lower-cases the name).
EUCLIDEAN = frozenset({"euclidean", "euclid", "eu", "e"})
# Metrics whose distances scale by 2**(k * degree) when the points scale by
# 2**k, with the norm that bounds them from above.
_HOMOGENEOUS = {name: (1, 2) for name in EUCLIDEAN}
_HOMOGENEOUS.update({name: (1, 2) for name in ("minkowski", "mi", "m", "pnorm")})  # p=2 unless given
_HOMOGENEOUS.update({name: (1, 1) for name in ("cityblock", "cblock", "cb", "c")})
_HOMOGENEOUS.update({name: (1, math.inf) for name in ("chebychev", "chebyshev", "cheby", "cheb", "ch")})
_HOMOGENEOUS.update({name: (2, 2) for name in ("sqeuclidean", "sqe", "sqeuclid")})

_F32_TINY = float(np.finfo(np.float32).tiny)  # 2**-126
_F32_MAX = float(np.finfo(np.float32).max)
_LOG2_F32_TINY = -126.0
_LOG2_F32_MAX = math.log2(_F32_MAX)
# Coordinates stay this far inside double's normal range after scaling, so
# differences, squares and sums of the scaled points are the scaled values.
_LOG2_COORD_MAX = 1000.0
_LOG2_COORD_MIN = -1000.0


#: The most memory the pdist route may take for the Euclidean metric (about
#: 20700 points); beyond it the KD-tree route serves whatever the dimensions.
PDIST_ROUTE_MOST = 2 * 2**30


def pdist_route_bytes(n):
    """Peak memory of the pdist route for n points: the condensed distances
    (8 bytes a pair) and the tree's one-byte distance codes (n * n), plus the
    tree's containers."""
    return 4 * n * (n - 1) + n * n + 256 * n


def available_memory():
    """Bytes of memory a new allocation can have now (page cache counts as
    available where the system says so), or None where it does not say. For
    the benchmarks: no route depends on it."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def _kd_tree_pays(n, d):
    # Measured crossover on Gaussian blobs: the KD-tree route wins from about
    # 1000 points in 4 dimensions, 2000 in 8, 8000 in 16; beyond about 40
    # dimensions the pdist route wins wherever it fits in memory.
    return n >= 500 * 2.0 ** (d / 4.0)


def choose_route(n, d, metric):
    """"kd_tree" or "pdist" for n points in d dimensions under `metric`: the
    KD-tree for the Euclidean metric where it is the faster or where the
    distances would take more than PDIST_ROUTE_MOST bytes."""
    if not isinstance(metric, str) or metric.lower() not in EUCLIDEAN:
        return "pdist"
    if n > 1 and (_kd_tree_pays(n, d) or pdist_route_bytes(n) > PDIST_ROUTE_MOST):
        return "kd_tree"
    return "pdist"


def _span(X, order):
    span = X.max(axis=0) - X.min(axis=0)
    top = float(span.max()) if span.size else 0.0
    if top == 0.0:
        return 0.0
    return top * float(np.linalg.norm(span / top, ord=order))


def _smallest_gap(X):
    """The smallest nonzero difference between two values of one column: no
    two distinct points are closer than that in any of these norms."""
    best = math.inf
    for j in range(X.shape[1]):
        gaps = np.diff(np.unique(X[:, j]))
        if gaps.size:
            best = min(best, float(gaps.min()))
    return best


def scale_degree(metric):
    """How many powers of two a distance gains when the points gain one (0: none)."""
    key = metric.lower() if isinstance(metric, str) else None
    return _HOMOGENEOUS[key][0] if key in _HOMOGENEOUS else 0


def distance_scale(X, metric):
    """(k, sure): points times 2**k have every nonzero distance inside float32's
    normal range when `sure`; k = 0 where the metric does not scale or
    nothing needs to move. When no scale is sure, k puts the largest possible
    distance at the top of the range (the tree's weights decide afterwards)."""
    key = metric.lower() if isinstance(metric, str) else None
    if key not in _HOMOGENEOUS or X.shape[0] < 2 or X.shape[1] == 0:
        return 0, True
    degree, order = _HOMOGENEOUS[key]
    upper = _span(X, order)
    lower = _smallest_gap(X)
    if upper == 0.0 or not math.isfinite(lower):
        return 0, True  # all points equal
    lo_log, hi_log = math.log2(lower), math.log2(upper)
    # k with 2**(k*degree) * lower**degree >= tiny and 2**(k*degree) * upper**degree <= max
    k_min = math.ceil(_LOG2_F32_TINY / degree - lo_log)
    k_max = math.floor(_LOG2_F32_MAX / degree - hi_log)
    # Exactness: no coordinate may leave double's normal range.
    magnitude = np.abs(X)
    top = float(magnitude.max())
    nonzero = magnitude[magnitude > 0]
    bottom = float(nonzero.min()) if nonzero.size else top
    k_hi_exact = math.floor(_LOG2_COORD_MAX - math.log2(top))
    k_lo_exact = math.ceil(_LOG2_COORD_MIN - math.log2(bottom))
    lo, hi = max(k_min, k_lo_exact), min(k_max, k_hi_exact)
    if lo <= hi:
        return (0 if lo <= 0 <= hi else (lo if lo > 0 else hi)), True
    k = min(k_max, k_hi_exact)
    return (max(k, k_lo_exact) if k_lo_exact <= k_hi_exact else 0), False


def tree_weights_fit(points, connections, weights):
    """(fits, headroom) of a tree over `points`: whether every weight between
    distinct points is a normal float32 (not flushed to zero, not
    subnormal), and by how many powers of two the largest could still grow."""
    conns = connections.to_numpy_all()
    ends = np.concatenate([np.asarray(a, dtype=np.int64) for a in conns]) if conns else np.zeros(0, np.int64)
    if not ends.size:
        return True, 0
    starts = np.repeat(np.arange(len(conns)), [len(a) for a in conns])
    w = np.concatenate([np.asarray(a, dtype=np.float64) for a in weights.to_numpy_all()])
    zero = w == 0
    flushed = bool(np.any(points[starts[zero]] != points[ends[zero]]))
    positive = w[~zero]
    if not positive.size:
        return not flushed, 0
    fits = not flushed and bool(positive.min() >= _F32_TINY)
    return fits, max(0, math.floor(_LOG2_F32_MAX - math.log2(float(positive.max()))))

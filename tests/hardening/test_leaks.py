"""Leak checks: every entry point on its success path and on each of its error
paths, called a few thousand times; the interpreter's allocated blocks, the
native heap and the peak memory of the process must not grow with the number
of calls. Also containers made and dropped in a loop, and reference counts of
the container types and of the caller's objects."""

import ctypes
import gc
import os
import resource
import sys

import numpy as np
import pytest

from kbtest import load

CALLS = 3000

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", "") or sys.getallocatedblocks() == 0,
    reason="the counters need the interpreter's own allocator and glibc's heap")


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _Mallinfo2


def native_bytes():
    m = _libc.mallinfo2()
    return m.uordblks + m.hblkhd


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def growth(call, n=CALLS):
    """(blocks, native bytes, peak KiB) gained over `n` calls after a warm-up."""
    for _ in range(n // 4):
        call()
    gc.collect()
    blocks, heap, peak = sys.getallocatedblocks(), native_bytes(), peak_kib()
    for _ in range(n):
        call()
    gc.collect()
    return sys.getallocatedblocks() - blocks, native_bytes() - heap, peak_kib() - peak


def expect(exc, fn, *args, **kwargs):
    def call():
        try:
            fn(*args, **kwargs)
        except exc:
            return
        raise AssertionError(f"{fn} did not raise {exc.__name__}")
    return call


def run(fn, *args, **kwargs):
    return lambda: fn(*args, **kwargs)


def assert_no_growth(call, n=CALLS):
    # A leak grows in every window; a cache that fills once does not, so the
    # smaller growth of two consecutive windows is judged. A leak of one object
    # or a few dozen bytes per call shows as hundreds.
    first, second = growth(call, n), growth(call, n)
    blocks, heap, peak = (min(a, b) for a, b in zip(first, second))
    assert blocks < n // 10, f"{blocks} interpreter blocks gained over {n} calls"
    assert heap < 64 * n, f"{heap} native heap bytes gained over {n} calls"
    assert peak < 32 * 1024, f"peak memory grew by {peak} KiB"


# ---- inputs -----------------------------------------------------------------------

def graph(mod, edges, n, lookup=False, cls=None):
    G = cls or load(mod).GraphWrapper
    c = G(n, 0, n + 2, True) if lookup else G(n, 0, n + 2)
    w = G(n, 1, n + 2)
    for a, b, x in edges:
        c.append(a, b)
        w.append(a, x)
        c.append(b, a)
        w.append(b, x)
    return c, w


class Input:
    def __init__(self, points, labels):
        self.n = len(points)
        self.data = np.ascontiguousarray(points, dtype=np.float32)
        self.labeled_indices = np.flatnonzero(np.asarray(labels) >= 0).astype(np.int64)
        self.labeled_count = len(self.labeled_indices)

    def get_labeled(self):
        return np.ascontiguousarray(self.data[self.labeled_indices])


PTS = np.ascontiguousarray(np.random.default_rng(0).normal(size=(40, 2)))
LAB = np.where(np.arange(40) % 9 == 0, np.arange(40) % 3, -1)
PATH = [(i, i + 1, 1.0 + i % 3) for i in range(9)]


def pass_through(mod):
    base = load(mod).GraphWrapper

    class Over(base):
        def to_numpy(self, index):
            return base.to_numpy(self, index)

        def append(self, index, value):
            return base.append(self, index, value)

        def contains(self, index, value):
            return base.contains(self, index, value)
    return Over


# ---- the cases: (module, function, id, maker of a zero-argument call) ----------------

def container_cases(mod):
    G = lambda: load(mod).GraphWrapper  # noqa: E731

    def filled():
        g = G()(20, 0, 4, True)
        for i in range(20):
            for v in range(5):
                g.append(i, v)
        g.contains(3, 5)
        g.to_numpy_all()

    cases = [
        ("new_fill_drop", lambda: filled),
        ("new_bad_dtype", lambda: expect(ValueError, G(), 2, 2, 4)),
        ("new_negative_count", lambda: expect(OverflowError, G(), -1, 0, 4)),
        ("new_bad_kw", lambda: expect(TypeError, G(), 1, 0, 1, nope=1)),
        ("new_huge_count", lambda: expect(MemoryError, G(), 2 ** 50, 0, 1)),
        ("append_full", lambda: expect(OverflowError, G()(1, 0, 0).append, 0, 1)),
        ("append_bad_index", lambda: expect(IndexError, G()(1, 0, 1).append, 5, 1)),
        ("append_bad_value", lambda: expect(TypeError, G()(1, 0, 1).append, 0, "x")),
        ("append_float_bad", lambda: expect(TypeError, G()(1, 1, 1).append, 0, None)),
        ("contains_float", lambda: expect(TypeError, G()(1, 1, 1).contains, 0, 1)),
        ("to_numpy_bad_index", lambda: expect(IndexError, G()(1, 0, 1).to_numpy, -1)),
        ("to_numpy_all_args", lambda: expect(TypeError, G()(1, 0, 1).to_numpy_all, 1)),
        ("reduce", lambda: expect(TypeError, G()(1, 0, 1).__reduce__)),
    ]
    if mod == "spanprune":
        def popping():
            g = G()(3, 1, 3)
            for v in (0.5, 2.5, 1.0, 2.5):
                g.append(v > 1 and 1 or 0, v)
            g.pop(0, 0)
            g.pop_max()
        cases += [
            ("pop_and_pop_max", lambda: popping),
            ("pop_empty", lambda: expect(IndexError, G()(2, 0, 1).pop, 0, 0)),
            ("pop_max_empty", lambda: expect(ValueError, G()(2, 1, 1).pop_max)),
        ]
    return [(mod, "GraphWrapper", cid, make) for cid, make in cases]


def function_cases():
    cases = []

    def add(mod, fn, cid, make):
        cases.append((mod, fn, cid, make))

    pw = lambda: load("pairweave")  # noqa: E731
    add("pairweave", "mutual_knn", "ok", lambda: run(pw().mutual_knn, PTS, 3))
    add("pairweave", "mutual_knn", "fortran", lambda: expect(ValueError, pw().mutual_knn, np.asfortranarray(
        np.random.default_rng(1).normal(size=(5, 3))), 2))
    add("pairweave", "mutual_knn", "k_zero", lambda: expect(ValueError, pw().mutual_knn, PTS, 0))
    add("pairweave", "mutual_knn", "k_too_big", lambda: expect(IndexError, pw().mutual_knn, PTS[:4], 4))
    dist = np.abs(np.random.default_rng(2).normal(size=(6, 3))).astype(np.float32)
    add("pairweave", "_find_idx_set", "ok", lambda: run(
        pw()._find_idx_set, dist, np.array([0, 2], np.int64), np.array([1, 4, 5], np.int64),
        np.ones(3, np.float32)))
    add("pairweave", "_find_idx_set", "dtype", lambda: expect(
        ValueError, pw()._find_idx_set, dist, np.array([0], np.int32), np.array([1], np.int64),
        np.ones(1, np.float32)))
    X = Input(PTS, LAB)
    add("pairweave", "create_pairwise_distance_matrix", "ok",
        lambda: run(pw().create_pairwise_distance_matrix, X, "tmp.dat", 7))
    add("pairweave", "create_pairwise_distance_matrix", "chunk_zero",
        lambda: expect(ValueError, pw().create_pairwise_distance_matrix, X, "tmp.dat", 0))

    def informative(cls=None):
        c, w = graph("pairweave", PATH + [(0, 5, 2.0)], 40, cls=cls)
        return run(pw().informative_edges, X, 3, c, w)
    add("pairweave", "informative_edges", "ok", informative)
    add("pairweave", "informative_edges", "ok_subclass", lambda: informative(pass_through("pairweave")))
    add("pairweave", "informative_edges", "none_graph",
        lambda: expect(TypeError, pw().informative_edges, X, 3, None, None))

    def hub_overflow():
        c, w = graph("pairweave", [(0, i, 1.0) for i in range(1, 10)], 40)
        return expect(OverflowError, pw().informative_edges, Input(PTS, np.arange(40) % 3), 1, c, w)
    add("pairweave", "informative_edges", "overflow", hub_overflow)

    isl = lambda: load("pairweave_islands")  # noqa: E731

    def components(cls=None, n=None):
        c, _ = graph("pairweave", PATH, 40, cls=cls)
        x = Input(PTS, LAB)
        if n:
            x.n = n
        return run(isl().find_connected_components, x, c)
    add("pairweave_islands", "find_connected_components", "ok", components)
    add("pairweave_islands", "find_connected_components", "ok_subclass",
        lambda: components(pass_through("pairweave")))
    add("pairweave_islands", "find_connected_components", "n_too_big",
        lambda: expect(IndexError, components(n=41)))

    br = lambda: load("pairweave_bridge")  # noqa: E731

    def bridge(labelled=True):
        n = 6
        kc = np.array([[1], [0], [3], [1], [5], [1]], np.int64)
        kw = np.ones((n, 1), np.float32)
        vcl = np.array([1 if labelled else 0, 0, 0, 0, 0, 0], np.uint8)
        comps = [([0], int(labelled)), ([1], 0), ([2, 3], 0), ([4, 5], 0)]

        def call():
            c, w = graph("pairweave", [], n, lookup=True)
            br().connect_unlabeled(kc, kw, comps, vcl, c, w)
        return call if labelled else expect(SystemError, call)
    add("pairweave_bridge", "connect_unlabeled", "ok", bridge)
    add("pairweave_bridge", "connect_unlabeled", "no_progress", lambda: bridge(False))
    add("pairweave_bridge", "connect_unlabeled", "components_none", lambda: expect(
        TypeError, br().connect_unlabeled, np.zeros((1, 1), np.int64), np.zeros((1, 1), np.float32), None,
        np.zeros(1, np.uint8), None, None))

    sp = lambda: load("pairweave_spread")  # noqa: E731

    def spread(extra=0, cls=None):
        c, w = graph("pairweave", PATH, 10, cls=cls)
        lab = np.full(10 + extra, -1, np.int32)
        lab[0] = 2

        def call():
            lab[1:] = -1
            sp().weighted_label_propagation(c, w, lab)
        return call
    add("pairweave_spread", "weighted_label_propagation", "ok", spread)
    add("pairweave_spread", "weighted_label_propagation", "ok_subclass",
        lambda: spread(cls=pass_through("pairweave")))
    add("pairweave_spread", "weighted_label_propagation", "index",
        lambda: expect(IndexError, spread(extra=2)))
    add("pairweave_spread", "weighted_label_propagation", "labels_dtype", lambda: expect(
        ValueError, sp().weighted_label_propagation, None, None, np.zeros(3, np.int64)))

    span = lambda: load("spanprune")  # noqa: E731
    lab8 = np.array([0, -1, -1, -1, -1, 1, -1, -1, -1, 0], np.int8)
    add("spanprune", "prim_mst", "ok", lambda: run(span().prim_mst, PTS))
    add("spanprune", "prim_mst", "metric", lambda: expect(ValueError, span().prim_mst, PTS, "nonsense"))
    add("spanprune", "prim_mst", "not_array", lambda: expect(TypeError, span().prim_mst, [[0.0]]))

    def span_graph():
        return graph("spanprune", PATH, 10)
    add("spanprune", "find_all_paths_with_labels", "ok",
        lambda: run(span().find_all_paths_with_labels, span_graph()[0], lab8, 0))
    add("spanprune", "find_all_paths_with_labels", "start", lambda: expect(
        IndexError, span().find_all_paths_with_labels, graph("spanprune", PATH, 10)[0], np.zeros(12, np.int8), 11))
    add("spanprune", "find_all_paths_with_labels", "path", lambda: expect(
        TypeError, span().find_all_paths_with_labels, span_graph()[0], lab8, 0, -1, np.array([1])))
    add("spanprune", "explore_graph_recursive", "ok",
        lambda: run(span().explore_graph_recursive, span_graph()[0], lab8, 0))
    add("spanprune", "explore_graph_recursive", "labels", lambda: expect(
        ValueError, span().explore_graph_recursive, span_graph()[0], lab8.astype(np.int64), 0))
    add("spanprune", "find_subgraph_with_labels", "ok",
        lambda: run(span().find_subgraph_with_labels, *span_graph(), lab8))
    add("spanprune", "find_subgraph_with_labels", "wrong_type", lambda: expect(
        TypeError, span().find_subgraph_with_labels, *graph("pairweave", PATH, 10), lab8))

    def make_labels():
        c, _ = span_graph()
        lab = lab8.copy()
        return lambda: span().make_labels(c, 3, 1, set(), lab)
    add("spanprune", "make_labels", "ok", make_labels)
    add("spanprune", "make_labels", "visited_none", lambda: expect(
        AttributeError, span().make_labels, span_graph()[0], 0, 1, None, lab8.copy()))

    def clusterize():
        def call():
            c, w = span_graph()
            span().clusterize(c, w, lab8)
        return call
    add("spanprune", "clusterize", "ok", clusterize)
    add("spanprune", "clusterize", "wrong_dtype", lambda: expect(
        ValueError, span().clusterize, *span_graph(), lab8.astype(np.int32)))

    dg = lambda: load("densegrow")  # noqa: E731
    lab32 = LAB.astype(np.int32)
    add("densegrow", "semi_supervised_dbscan", "ok_kdtree",
        lambda: run(dg().semi_supervised_dbscan, PTS, 0.5, 3, lab32, "minkowski", 2))
    add("densegrow", "semi_supervised_dbscan", "ok_balltree",
        lambda: run(dg().semi_supervised_dbscan, PTS, 0.5, 3, lab32, "manhattan", 1))
    add("densegrow", "semi_supervised_dbscan", "metric",
        lambda: expect(ValueError, dg().semi_supervised_dbscan, PTS, 0.5, 3, lab32, "nonsense", 2))
    add("densegrow", "semi_supervised_dbscan", "labels_dtype",
        lambda: expect(ValueError, dg().semi_supervised_dbscan, PTS, 0.5, 3, LAB.astype(np.int64), "minkowski", 2))
    prox = [[0, 1], [1, 0, 2], [2, 1], [3]]

    def expand(point=0, tbp=prox):
        def call():
            dg().expand_cluster(PTS[:4], 2, np.full(4, -1, np.int32), np.full(4, -1, np.int32),
                                np.zeros(4, np.int8), point, -2, tbp)
        return call
    add("densegrow", "expand_cluster", "ok", expand)
    add("densegrow", "expand_cluster", "out_of_bounds", lambda: expect(IndexError, expand(point=9)))
    add("densegrow", "expand_cluster", "proximity_none", lambda: expect(TypeError, expand(tbp=None)))

    pp = lambda: load("postprocess")  # noqa: E731

    def post():
        lab = np.where(np.arange(40) % 5 == 0, np.arange(40) % 3 - 3, -1).astype(np.int32)
        lab[:3] = [0, 1, 2]
        work = lab.copy()

        def call():
            work[:] = lab
            pp().densegrow_postprocess(PTS, work)
        return call
    add("postprocess", "densegrow_postprocess", "ok", post)
    add("postprocess", "densegrow_postprocess", "metric", lambda: expect(
        ValueError, pp().densegrow_postprocess, PTS, np.zeros(40, np.int32), "nonsense"))
    add("postprocess", "densegrow_postprocess", "labels_type", lambda: expect(
        TypeError, pp().densegrow_postprocess, PTS, [0] * 40))
    return cases


CASES = container_cases("pairweave") + container_cases("spanprune") + function_cases()
# Calls that spend milliseconds in the dependencies (trees, distance files) run fewer times.
HEAVY = {"create_pairwise_distance_matrix", "mutual_knn", "semi_supervised_dbscan", "densegrow_postprocess",
         "prim_mst", "informative_edges"}


@pytest.mark.slow
@pytest.mark.parametrize("mod, fn, cid, make", CASES, ids=[f"{m}.{f}-{c}" for m, f, c, _ in CASES])
def test_no_leak(mod, fn, cid, make, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert_no_growth(make(), 600 if fn in HEAVY else CALLS)


@pytest.mark.slow
@pytest.mark.parametrize("mod", ["pairweave", "spanprune"])
def test_containers_made_and_dropped(mod):
    G = load(mod).GraphWrapper
    Sub = type("Sub", (G,), {})

    def cycle():
        for cls in (G, Sub):
            g = cls(2000, 0, 30, True)
            for i in range(0, 2000, 7):
                for v in range(40):  # past the length at which a list gets its hash set
                    g.append(i, v)
            w = cls(2000, 1, 3)
            w.append(5, 1.5)

    before = sys.getrefcount(G)
    blocks, heap, _ = growth(cycle, n=200)
    assert blocks < 100 and heap < 1 << 20
    assert sys.getrefcount(G) == before


@pytest.mark.parametrize("mod", ["pairweave", "spanprune"])
def test_reference_counts_stay(mod):
    """Types, functions and the caller's objects end with the counts they had."""
    m = load(mod)
    G = m.GraphWrapper
    Sub = type("Sub", (G,), {"to_numpy": lambda self, i: G.to_numpy(self, i)})
    c, w = graph(mod, PATH, 10)
    arr = np.array([0, -1, -1, -1, -1, 1, -1, -1, -1, 0], np.int8)
    watched = [G, Sub, c, w, arr, G.append, G.to_numpy, m]
    gc.collect()  # earlier tests' garbage holding instances would be freed inside the loop
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(500):
        s = Sub(3, 0, 2)
        s.append(1, 7)
        s.to_numpy_all()
        G(4, 1, 1).to_numpy_all()
        for bad in ((-1, 0, 1), (1, 2, 1)):
            try:
                G(*bad)
            except (OverflowError, ValueError):
                pass
        c.to_numpy(3)
        if mod == "spanprune" and hasattr(m, "find_subgraph_with_labels"):
            m.find_subgraph_with_labels(c, w, arr)
            m.find_all_paths_with_labels(Sub(10, 0, 1), arr, 0)
        if mod == "pairweave" and hasattr(load("pairweave_spread"), "weighted_label_propagation"):
            load("pairweave_spread").weighted_label_propagation(c, w, np.full(10, -1, np.int32), 3)
    del s
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before

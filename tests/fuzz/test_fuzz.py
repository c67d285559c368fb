"""Every public function and GraphWrapper method, called with generated and
hostile arguments: each call must end in a result or an ordinary Python
exception; no crash, no hang, no error without an exception, no output.

The pass is deterministic for a given seed (each entry point draws from its own
stream), so a failure names the call number and the arguments, and
`--fuzz-trace=FILE` replays the pass writing each call before it is made.
"""

import faulthandler
import os
import random
import signal
import sys
import tempfile
import warnings
import zlib

import numpy as np
import pytest

import fuzz_kit as fk
from fuzz_kit import Gen, hostile_value

CALL_SECONDS = 20  # a call still running after this long has hung
HARD_SECONDS = 90  # native code that never checks for signals: dump and exit
# Where the hard stop and fatal errors write their traceback (the test's own
# output streams are captured and would be lost with the process).
WATCHDOG = os.path.join(tempfile.gettempdir(), f"kestrovan-fuzz-watchdog-{os.getpid()}.txt")


class FuzzHang(BaseException):
    pass


def _alarm(signum, frame):
    raise FuzzHang()


# ---- entry points ----------------------------------------------------------------

class Entry:
    """One entry point: how to build near-valid arguments and what they are."""

    def __init__(self, name, module, params, build, fixup=None, rebind=()):
        self.name = name
        self.module = module
        self.params = params  # [(name, kind, required)]
        self.build = build  # g, ctx -> (callable, {param: value}, [objects to check after])
        self.fixup = fixup
        self.rebind = rebind


class Ctx:
    def __init__(self, g):
        self.boxes = fk.Containers(g)


def gw_entries(mod):
    p = f"{mod}.GraphWrapper"

    def container(g, ctx, dtype=None):
        n = g.small(0, 6)
        dtype = g.choice([0, 1]) if dtype is None else dtype
        c, w, _ = fk.graph(g, ctx.boxes, mod, n, lookup=g.coin(0.5), max_size=g.choice([0, 1, 2, 3, 10]))
        box = c if dtype == 0 else w
        if g.coin(0.05):
            box = ctx.boxes.make(g, mod, n, g.choice([2, 7, 2 ** 32 - 1]) if n == 0 else dtype, 2)
        return box

    def method(name):
        def build(g, ctx):
            box = container(g, ctx)
            if g.coin(0.05):  # the unbound method with a foreign or missing self
                other = ctx.boxes.other(mod)(1, 0, 1)
                base = ctx.boxes.classes[mod][0]
                fn = getattr(base, name)
                return (lambda *a, **k: fn(g.choice([other, None, 5, box]), *a, **k)), {}, [box]
            return getattr(box, name), {}, [box]
        return build

    def b_new(g, ctx):
        cls = ctx.boxes.classes[mod][g.choice([0, 0, 1])]
        v = {"count": g.small(0, 6), "dtype": g.choice([0, 1, 0, 1, 2]), "max_size": g.small(0, 5)}
        if g.coin(0.5):
            v["lookup_opt"] = g.choice([True, False, 0, 1, None, "x"])
        return cls, v, []

    def b_append(g, ctx):
        fn, v, touch = method("append")(g, ctx)
        v.update(index=g.small(0, 7), value=g.choice([0, 1, 7, 2.9, -3, 1e40, float("nan"), 2 ** 62]))
        return fn, v, touch

    def b_contains(g, ctx):
        fn, v, touch = method("contains")(g, ctx)
        v.update(index=g.small(0, 7), value=g.small(-1, 7))
        return fn, v, touch

    def b_to_numpy(g, ctx):
        fn, v, touch = method("to_numpy")(g, ctx)
        v.update(index=g.small(-1, 7))
        return fn, v, touch

    def b_setstate(g, ctx):
        fn, v, touch = method("__setstate__")(g, ctx)
        v.update(state=g.choice([None, (), {}, 1]))
        return fn, v, touch

    def fix_new(v):
        # Under AddressSanitizer a refused `operator new` aborts instead of
        # throwing: list counts that the allocator would refuse stay out (a
        # dropped argument shifts the others into `count`, so all are checked).
        if not fk.UNDER_ASAN:
            return
        for name, value in list(v.items()):
            try:
                big = 2 ** 24 <= int(value) < 2 ** 63 - 1
            except Exception:
                big = False
            if big:
                v[name] = 2 ** 63

    out = [
        Entry(p, mod, [("count", "size", True), ("dtype", "int", True), ("max_size", "int", True),
                       ("lookup_opt", "any", False)], b_new, fix_new),
        Entry(p + ".append", mod, [("index", "index", True), ("value", "any", True)], b_append),
        Entry(p + ".contains", mod, [("index", "index", True), ("value", "int", True)], b_contains),
        Entry(p + ".to_numpy", mod, [("index", "index", True)], b_to_numpy),
        Entry(p + ".to_numpy_all", mod, [], method("to_numpy_all")),
        Entry(p + ".__reduce__", mod, [], method("__reduce__")),
        Entry(p + ".__setstate__", mod, [("state", "any", True)], b_setstate),
    ]
    if mod == "spanprune":
        def b_pop(g, ctx):
            fn, v, touch = method("pop")(g, ctx)
            v.update(list_index=g.small(-1, 7), element_index=g.small(-1, 4))
            return fn, v, touch
        out += [
            Entry(p + ".pop", mod, [("list_index", "int", True), ("element_index", "int", True)], b_pop),
            Entry(p + ".pop_max", mod, [], method("pop_max")),
        ]
    return out


def fn_of(mod, name):
    return lambda: getattr(fk.module(mod), name)


def knn_table(pts, k):
    """Brute-force k nearest neighbours (self excluded), nearest first."""
    n = pts.shape[0]
    if n == 0:
        return np.zeros((0, k), np.int64), np.zeros((0, k), np.float32)
    d = np.sqrt(((pts[:, None, :] - pts[None, :, :]) ** 2).sum(-1))
    np.fill_diagonal(d, np.inf)
    order = np.argsort(d, axis=1, kind="stable")[:, :k]
    return order.astype(np.int64), np.take_along_axis(d, order, 1).astype(np.float32)


def components_of(n, edges, labelled):
    adj = [[] for _ in range(n)]
    for a, b, _ in edges:
        adj[a].append(b)
        adj[b].append(a)
    seen = [False] * n
    comps = []
    flags = np.zeros(n, np.uint8)
    for s in range(n):
        if seen[s]:
            continue
        seen[s] = True
        queue, i = [s], 0
        while i < len(queue):
            for v in adj[queue[i]]:
                if not seen[v]:
                    seen[v] = True
                    queue.append(v)
            i += 1
        flag = int(any(labelled[v] for v in queue))
        flags[queue] = flag
        comps.append((queue, flag))
    return comps, flags


def function_entries():
    E = []

    # -- pairweave ------------------------------------------------------------------
    def b_mutual(g, ctx):
        pts = fk.points(g)
        return fn_of("pairweave", "mutual_knn")(), {"X": pts, "k": g.small(0, pts.shape[0] + 2),
                                                    **({"p": g.choice([1, 2, 3])} if g.coin(0.5) else {})}, []

    E.append(Entry("pairweave.mutual_knn", "pairweave",
                   [("X", "array", True), ("k", "size", True), ("p", "int", False)], b_mutual,
                   rebind=("KDTree", "np")))

    def b_find_idx(g, ctx):
        r, c, m = g.small(1, 6), g.small(0, 4), g.small(0, 6)
        dist = np.abs(g.nrng.normal(size=(r, max(c, 1)))).astype(np.float32)
        if g.coin(0.3):
            dist = np.asfortranarray(dist) if g.coin(0.5) else dist[::-1]
        labels = np.ascontiguousarray(g.nrng.integers(0, max(c, 1), size=c), dtype=np.int64)
        conns = g.nrng.integers(0, r, size=m).astype(np.int64)
        w = np.abs(g.nrng.normal(size=m)).astype(np.float32)
        if g.coin(0.2):  # broken preconditions: indices out of range, short weights
            k = g.rnd.randrange(3)
            if k == 0 and m:
                conns[g.rnd.randrange(m)] = g.choice([r, -1, 2 ** 31, -(2 ** 31) - 5, 2 ** 40])
            elif k == 1 and c:
                labels[g.rnd.randrange(c)] = g.choice([c + 1, -1, 2 ** 33])
            else:
                w = w[: max(m - 1, 0)].copy()
        if g.coin(0.1):
            dist[:] = g.choice([np.nan, np.inf])
        return fn_of("pairweave", "_find_idx_set")(), {"distances": dist, "labels": labels,
                                                       "connections": conns, "weights": w}, []

    E.append(Entry("pairweave._find_idx_set", "pairweave",
                   [("distances", "array", True), ("labels", "array", True), ("connections", "array", True),
                    ("weights", "array", True)], b_find_idx))

    def b_cpdm(g, ctx):
        x = fk.input_object(g)
        v = {"X": x, "filename": g.choice(["tmp.dat", "tmp.dat", "other.dat"])}
        if g.coin(0.6):
            v["chunk_size"] = g.choice([1, 2, 3, 5000, 0, -1, 2 ** 31, 2 ** 63, 10 ** 40, 2.5, None, True])
        return fn_of("pairweave", "create_pairwise_distance_matrix")(), v, []

    E.append(Entry("pairweave.create_pairwise_distance_matrix", "pairweave",
                   [("X", "input", True), ("filename", "filename", True), ("chunk_size", "any", False)], b_cpdm,
                   rebind=("np", "distance")))

    def b_informative(g, ctx):
        n = g.small(0, 8)
        pts = g.nrng.normal(size=(n, 2)).astype(np.float32)
        x = fk.input_object(g, pts)
        c, w, _ = fk.graph(g, ctx.boxes, "pairweave", n)
        if g.coin(0.1):
            c, w = w, c
        return fn_of("pairweave", "informative_edges")(), {"X": x, "k": g.choice([1, 2, 3, 5, 0]),
                                                           "connections": c, "weights": w}, [c, w]

    E.append(Entry("pairweave.informative_edges", "pairweave",
                   [("X", "input", True), ("k", "size", True), ("connections", "graph", True),
                    ("weights", "graph", True)], b_informative,
                   rebind=("np", "distance", "create_pairwise_distance_matrix")))

    # -- pairweave_islands -----------------------------------------------------------
    def b_components(g, ctx):
        n = g.small(0, 9)
        x = fk.input_object(g, g.nrng.normal(size=(n, 2)).astype(np.float32))
        c, _, _ = fk.graph(g, ctx.boxes, "pairweave", n)
        if g.coin(0.05):
            c = ctx.boxes.make(g, "pairweave", n, 1, 2)
        return fn_of("pairweave_islands", "find_connected_components")(), {"X": x, "connections": c}, [c]

    E.append(Entry("pairweave_islands.find_connected_components", "pairweave_islands",
                   [("X", "input", True), ("connections", "graph", True)], b_components, rebind=("np",)))

    # -- pairweave_bridge -------------------------------------------------------------
    def b_bridge(g, ctx):
        n = g.small(0, 9)
        pts = g.nrng.normal(size=(n, 2))
        k = g.small(1, 4)
        kc, kw = knn_table(pts, k)
        labelled = g.nrng.random(n) < 0.3
        c, w, edges = fk.graph(g, ctx.boxes, "pairweave", n, kind=g.choice(["empty", "random", "tree"]),
                               lookup=True, max_size=n + 2)
        comps, flags = components_of(n, edges, labelled)
        if g.coin(0.2):  # broken inputs: out-of-range rows, short weight rows, odd component entries
            m = g.rnd.randrange(5)
            if m == 0 and n:
                kc[g.rnd.randrange(n), 0] = g.choice([n, -1, 2 ** 31, 2 ** 40])
            elif m == 1:
                kw = kw[:, : max(k - 1, 0)]
            elif m == 2 and comps:
                comps[0] = g.choice([(None, 0), ((1, 2), 0), ([0, n + 4], 0), ([RaisingIntLike()], 0),
                                     ([0],), 5, ([0], fk.RaisingBool())])
            elif m == 3:
                flags = flags[: max(n - 1, 0)]
            else:
                comps.append(([], 0))
        if g.coin(0.1):
            kc = kc.view(fk.SubArray)
            kc.mode = g.choice(["raise", "none", "list", "plain"])
        if comps and g.coin(0.08):
            j = g.rnd.randrange(len(comps))
            entry = comps[j]
            if isinstance(entry, tuple) and isinstance(entry[0], list) and entry[0]:
                nodes = entry[0]
                nodes[g.rnd.randrange(len(nodes))] = fk.Saboteur(nodes[0], comps, nodes)
        return fn_of("pairweave_bridge", "connect_unlabeled")(), {
            "knn_connections": kc, "knn_weights": kw, "components": comps,
            "vertix_component_label": flags, "connections": c, "weights": w}, [c, w]

    E.append(Entry("pairweave_bridge.connect_unlabeled", "pairweave_bridge",
                   [("knn_connections", "array", True), ("knn_weights", "array", True), ("components", "list", True),
                    ("vertix_component_label", "array", True), ("connections", "graph", True),
                    ("weights", "graph", True)], b_bridge, rebind=("np",)))

    # -- pairweave_spread ------------------------------------------------------------
    def b_spread(g, ctx):
        n = g.small(0, 9)
        c, w, _ = fk.graph(g, ctx.boxes, "pairweave", n)
        lab = fk.labels_for(g, n + g.choice([0, 0, 0, 1, -1]) if n else 0, np.int32)
        v = {"connections": c, "weights": w, "initial_labels": lab}
        if g.coin(0.4):
            v["max_iterations"] = g.choice([0, 1, 2, 100, 10 ** 6])
        if g.coin(0.4):
            v["tolerance"] = g.choice([1e-4, 0.0, 1.0, 2.0, float("nan"), -1.0])
        return fn_of("pairweave_spread", "weighted_label_propagation")(), v, [c, w]

    def fix_spread(v):
        # Passes only stop early for a positive tolerance: bound the others.
        tol = v.get("tolerance", 1e-4)
        mi = v.get("max_iterations", 100)
        try:
            ok_tol = float(tol) > 0
        except Exception:
            ok_tol = False
        try:
            many = int(mi) > 200
        except Exception:
            many = False
        if not ok_tol and many:
            v["max_iterations"] = 7

    E.append(Entry("pairweave_spread.weighted_label_propagation", "pairweave_spread",
                   [("connections", "graph", True), ("weights", "graph", True), ("initial_labels", "array", True),
                    ("max_iterations", "size", False), ("tolerance", "double", False)], b_spread, fix_spread,
                   rebind=("np",)))

    # -- spanprune ---------------------------------------------------------------------
    def b_prim(g, ctx):
        pts = fk.points(g, n=g.small(1, 9))
        if g.coin(0.1):
            pts = pts[:, ::-1] if g.coin(0.5) else pts[:0]
        v = {"X": pts}
        if g.coin(0.5):
            v["metric"] = g.choice(["euclidean", "cityblock", "sqeuclidean", "chebyshev", "cosine", None])
        return fn_of("spanprune", "prim_mst")(), v, []

    E.append(Entry("spanprune.prim_mst", "spanprune", [("X", "array", True), ("metric", "str", False)], b_prim,
                   rebind=("pdist", "squareform", "heappop", "heappush", "np")))

    def span_graph(g, ctx, n, no_pop_fault=False, calm=False):
        c, w, _ = fk.graph(g, ctx.boxes, "spanprune", n,
                           kind=g.choice(["tree", "tree", "tree", "random", "dense", "directed", "empty"]),
                           max_size=n + 2)
        for box in (c, w):
            if type(box).__name__ == "Hostile":
                box.calm = calm
                if no_pop_fault:
                    box.rate = 0.0  # a pop that never removes anything would cut forever
        return c, w

    def span_labels(g, n):
        lab = fk.labels_for(g, n, np.int8)
        if g.coin(0.1):
            lab = lab[: max(n - g.small(1, 3), 0)] if g.coin(0.5) else np.concatenate([lab, lab[:2]])
        if g.coin(0.1):
            lab = lab.copy()
            lab.setflags(write=False)
        return lab

    def b_paths(g, ctx):
        n = g.small(1, 9)
        c, _ = span_graph(g, ctx, n)
        v = {"connections_sparse": c, "labels": span_labels(g, n), "start": g.small(0, n + 1)}
        if g.coin(0.5):
            v["bomb_node"] = g.small(-1, n)
        if g.coin(0.4):
            v["path"] = g.choice([None, [], [g.small(0, n)], [0, 1], (0,), np.array([0]), "ab", [n + 5]])
            if isinstance(v["path"], list) and v["path"] and g.coin(0.3):
                v["path"][0] = fk.Saboteur(v["path"][0], v["path"])
        return fn_of("spanprune", "find_all_paths_with_labels")(), v, [c]

    E.append(Entry("spanprune.find_all_paths_with_labels", "spanprune",
                   [("connections_sparse", "graph", True), ("labels", "array", True), ("start", "int", True),
                    ("bomb_node", "int", False), ("path", "any", False)], b_paths,
                   rebind=("find_all_paths_with_labels",)))

    def b_explore(g, ctx):
        n = g.small(1, 9)
        c, _ = span_graph(g, ctx, n, calm=True)
        return fn_of("spanprune", "explore_graph_recursive")(), {
            "connections_sparse": c, "labels": span_labels(g, n), "start": g.small(0, n + 1)}, [c]

    E.append(Entry("spanprune.explore_graph_recursive", "spanprune",
                   [("connections_sparse", "graph", True), ("labels", "array", True), ("start", "int", True)],
                   b_explore, rebind=("find_all_paths_with_labels",)))

    def b_subgraph(g, ctx):
        n = g.small(0, 9)
        c, w = span_graph(g, ctx, n, calm=True)
        return fn_of("spanprune", "find_subgraph_with_labels")(), {
            "connections_sparse": c, "weights_sparse": w, "labels": span_labels(g, n)}, [c, w]

    E.append(Entry("spanprune.find_subgraph_with_labels", "spanprune",
                   [("connections_sparse", "graph", True), ("weights_sparse", "graph", True),
                    ("labels", "array", True)], b_subgraph,
                   rebind=("explore_graph_recursive", "find_all_paths_with_labels")))

    def b_make_labels(g, ctx):
        n = g.small(1, 9)
        c, _ = span_graph(g, ctx, n)
        visited = g.choice([set(), set(), {0}, {n + 3, -1}, None, {"a"}])
        node = g.small(0, n + 1)
        if isinstance(visited, set) and g.coin(0.05):
            node = fk.Saboteur(node, visited)
        return fn_of("spanprune", "make_labels")(), {
            "connections_sparse": c, "node": node, "label": g.choice([0, 1, 5, 300, -1, -129]),
            "visited": visited, "labels": span_labels(g, n)}, [c]

    E.append(Entry("spanprune.make_labels", "spanprune",
                   [("connections_sparse", "graph", True), ("node", "int", True), ("label", "int", True),
                    ("visited", "set", True), ("labels", "array", True)], b_make_labels, rebind=("make_labels",)))

    def b_clusterize(g, ctx):
        n = g.small(0, 9)
        c, w = span_graph(g, ctx, n, no_pop_fault=True)
        return fn_of("spanprune", "clusterize")(), {
            "connections_sparse": c, "weights_sparse": w, "labels": span_labels(g, n)}, [c, w]

    E.append(Entry("spanprune.clusterize", "spanprune",
                   [("connections_sparse", "graph", True), ("weights_sparse", "graph", True),
                    ("labels", "array", True)], b_clusterize,
                   rebind=("find_subgraph_with_labels", "make_labels", "explore_graph_recursive")))

    # -- densegrow --------------------------------------------------------------------
    def b_dbscan(g, ctx):
        pts = fk.points(g)
        n = pts.shape[0]
        metric = g.choice(["minkowski", "minkowski", "euclidean", "manhattan", "chebyshev", None, "nonsense"])
        return fn_of("densegrow", "semi_supervised_dbscan")(), {
            "data": pts, "eps": g.choice([0.5, 1.0, 2.0, 0.0, 100.0, -1.0, float("nan"), float("inf")]),
            "min_samples": g.choice([0, 1, 2, 3, 5, -1]), "labels": fk.labels_for(g, n, np.int32),
            "metric": metric, "p": g.choice([2, 2, 1, 3])}, []

    E.append(Entry("densegrow.semi_supervised_dbscan", "densegrow",
                   [("data", "array", True), ("eps", "double", True), ("min_samples", "int", True),
                    ("labels", "array", True), ("metric", "str", True), ("p", "int", True)], b_dbscan,
                   rebind=("np", "KDTree", "BallTree", "expand_cluster")))

    def b_expand(g, ctx):
        pts = fk.points(g, n=g.small(1, 9))
        n = pts.shape[0]
        eps = g.choice([0.5, 1.0, 3.0])
        d = np.sqrt(((pts[:, None, :] - pts[None, :, :]) ** 2).sum(-1))
        prox = [list(np.flatnonzero(row <= eps)) for row in d]
        if g.coin(0.3):
            prox = [np.flatnonzero(row <= eps) for row in d]
        if g.coin(0.15):
            i = g.rnd.randrange(n)
            prox[i] = g.choice([[n + 2], [-1], [-n - 3], [2 ** 31], ["x"], None, [0.5], 7])
        if g.coin(0.05):
            prox = prox[: n - 1]
        if prox and g.coin(0.08) and isinstance(prox[0], list) and prox[0]:
            row = prox[0]
            row[g.rnd.randrange(len(row))] = fk.Saboteur(0, prox, row)
        labels = fk.labels_for(g, n + g.choice([0, 0, 0, -1, 1]), np.int32)
        return fn_of("densegrow", "expand_cluster")(), {
            "data": pts, "min_samples": g.choice([0, 1, 2, 3]), "labels": labels,
            "cluster_labels": np.full(n + g.choice([0, 0, 0, -1]), -1, np.int32),
            "visited": np.zeros(n + g.choice([0, 0, 0, -1]), np.int8),
            "point_idx": g.choice([0, g.small(0, n), n, -1, -n, -n - 1, 2 ** 40]),
            "cluster_id": g.choice([-2, -3, 0, 1, 2, 127]), "tree_ball_proximity": prox}, []

    E.append(Entry("densegrow.expand_cluster", "densegrow",
                   [("data", "array", True), ("min_samples", "int", True), ("labels", "array", True),
                    ("cluster_labels", "array", True), ("visited", "array", True), ("point_idx", "index", True),
                    ("cluster_id", "cluster_id", True), ("tree_ball_proximity", "list", True)], b_expand,
                   rebind=("np",)))

    # -- postprocess -------------------------------------------------------------------
    def b_post(g, ctx):
        pts = fk.points(g)
        n = pts.shape[0]
        lab = np.where(g.nrng.random(n) < 0.3, g.nrng.integers(-4, 3, n), -1).astype(np.int32)
        if g.coin(0.1):
            lab = np.concatenate([lab, lab[:2]]) if g.coin(0.5) else lab[: max(n - 1, 0)].copy()
        if g.coin(0.1):
            lab = np.repeat(lab, 2)[::2]
        v = {"points": pts, "labels": lab}
        if g.coin(0.5):
            v["metric"] = g.choice(["minkowski", "euclidean", "manhattan", "chebyshev", None, "nonsense"])
        if g.coin(0.5):
            v["p"] = g.choice([1, 2, 3, 0, -1])
        return fn_of("postprocess", "densegrow_postprocess")(), v, []

    E.append(Entry("postprocess.densegrow_postprocess", "postprocess",
                   [("points", "array", True), ("labels", "array", True), ("metric", "str", False),
                    ("p", "int", False)], b_post, rebind=("np", "DistanceMetric")))
    return E


class RaisingIntLike(fk.RaisingInt):
    pass


ENTRIES = gw_entries("pairweave") + gw_entries("spanprune") + function_entries()


# ---- hostile values for special kinds ----------------------------------------------

def special_value(g, kind, ctx, entry):
    if kind == "graph":
        r = g.rnd.random()
        if r < 0.4:
            other = ctx.boxes.other(entry.module if entry.module in ("pairweave", "spanprune") else "pairweave")
            return other(2, g.choice([0, 1]), 2)
        if r < 0.6:
            return g.choice([None, object(), [np.zeros(1, np.int64)], 5])
    if kind == "input":
        if g.coin(0.5):
            return g.choice([None, fk.Missing(), 5, "X", fk.input_object(g)])
    if kind == "filename":
        return g.choice([None, 5, "", ".", b"tmp.dat", "sub/dir/none.dat", fk.RaisingBool(), 2.5])
    if kind == "cluster_id":
        # -1 is refused; other values from the usual pool
        return g.choice([-1, -2, 0, 2 ** 31, -2 ** 31, 1e10, None, "1"])
    return hostile_value(g, kind)


class HostileCallable:
    """Stands in for a module-level dependency: returns nonsense or raises."""

    def __init__(self, g):
        self.g = g

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return self

    def __call__(self, *a, **k):
        g = self.g
        r = g.choice(["raise", "none", "int", "array", "list", "tuple", "self"])
        if r == "raise":
            raise fk.HostileError("dependency")
        return {"none": None, "int": 5, "array": np.zeros((2, 2)), "list": [np.zeros(1)],
                "tuple": (np.zeros(3), np.zeros((1, 2), np.int64)), "self": self}[r]

    def __iter__(self):
        return iter([])

    def __len__(self):
        return 0


# ---- the driver --------------------------------------------------------------------------

def draw_call(g, entry, ctx):
    fn, values, touch = entry.build(g, ctx)
    kinds = {name: kind for name, kind, _ in entry.params}
    if values and g.coin(0.45):
        for _ in range(g.choice([1, 1, 1, 2])):
            name = g.choice(list(kinds))
            values[name] = special_value(g, kinds[name], ctx, entry)
    if entry.fixup:
        entry.fixup(values)
    order = [name for name, _, _ in entry.params if name in values]
    extra = {}
    shape = g.rnd.random()
    args, kwargs = [], {}
    if shape < 0.04 and order:  # a required argument left out
        order.pop(g.rnd.randrange(len(order)))
    cut = g.rnd.randrange(len(order) + 1)
    # positional prefix only while the parameters are contiguous from the start
    names = [name for name, _, _ in entry.params]
    for i, name in enumerate(order[:cut]):
        if names[i] != name:
            cut = i
            break
    args = [values[name] for name in order[:cut]]
    kwargs = {name: values[name] for name in order[cut:]}
    if 0.04 <= shape < 0.06:
        args.append(g.choice([None, 1, "extra"]))
    elif 0.06 <= shape < 0.08:
        extra["unknown_keyword"] = 1
    elif 0.08 <= shape < 0.10 and args:
        kwargs[order[0]] = values[order[0]]
    kwargs.update(extra)
    return fn, args, kwargs, touch


SUSPICIOUS = ("Unknown exception", "std::", "basic_string", "vector::", "error return without exception set",
              "result with an exception set")


def suspicious(exc):
    if isinstance(exc, SystemError):
        return str(exc) != "NO PROGRESS :)"
    if type(exc) is RuntimeError:
        return any(s in str(exc) for s in SUSPICIOUS)
    return False


def describe(fn, args, kwargs):
    def r(x):
        try:
            s = repr(x)
        except Exception as exc:
            s = f"<{type(x).__name__}: repr raised {exc!r}>"
        if isinstance(x, np.ndarray):
            s = f"array({np.asarray(x).tolist()!r}, dtype={x.dtype}, shape={x.shape}, strides={x.strides}, " \
                f"writeable={x.flags.writeable}, type={type(x).__name__})"
        elif type(x).__name__ in ("GraphWrapper", "PassThrough", "Hostile"):
            try:
                s = f"{type(x).__name__}({[a.tolist() for a in type(x).__mro__[-2].to_numpy_all(x)]})"
            except Exception:
                pass
        return s if len(s) < 600 else s[:600] + "..."
    name = getattr(fn, "__qualname__", repr(fn))
    parts = [r(a) for a in args] + [f"{k}={r(v)}" for k, v in kwargs.items()]
    return f"{name}({', '.join(parts)})"


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e.name)
def test_fuzz(entry, fuzz_settings, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)  # the distance file goes to the working directory
    seed = fuzz_settings["seed"] ^ zlib.crc32(entry.name.encode())
    g = Gen(random.Random(seed), np.random.default_rng(seed))
    ctx = Ctx(g)
    mod = fk.module(entry.module)
    outcomes = fuzz_settings["outcomes"][entry.name]
    trace = open(fuzz_settings["trace"], "a") if fuzz_settings["trace"] else None
    failures = []
    old = signal.signal(signal.SIGALRM, _alarm)
    watchdog = open(WATCHDOG, "w")
    watchdog.write(f"fuzzing {entry.name} (seed {fuzz_settings['seed']}, {fuzz_settings['calls']} calls)\n")
    watchdog.flush()
    faulthandler.enable(file=watchdog)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for i in range(fuzz_settings["calls"]):
                fn, args, kwargs, touch = draw_call(g, entry, ctx)
                saved = None
                if entry.rebind and g.coin(0.03):
                    name = g.choice(list(entry.rebind))
                    saved = (name, getattr(mod, name))
                    setattr(mod, name, HostileCallable(g))
                if trace:
                    trace.write(f"{entry.name} #{i}: {describe(fn, args, kwargs)}"
                                f"{' with ' + saved[0] + ' rebound' if saved else ''}\n")
                    trace.flush()
                faulthandler.dump_traceback_later(HARD_SECONDS, exit=True, file=watchdog)
                signal.setitimer(signal.ITIMER_REAL, CALL_SECONDS)
                try:
                    result = fn(*args, **kwargs)
                except FuzzHang:
                    pytest.fail(f"call #{i} still running after {CALL_SECONDS}s: {describe(fn, args, kwargs)}")
                except Exception as exc:
                    outcomes[type(exc).__name__] += 1
                    if trace:
                        trace.write(f"  -> {type(exc).__name__}: {str(exc)[:200]}\n")
                    if suspicious(exc) and len(failures) < 5:
                        failures.append(f"#{i} {type(exc).__name__}: {exc}\n    {describe(fn, args, kwargs)}")
                else:
                    outcomes["result"] += 1
                    del result
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    faulthandler.cancel_dump_traceback_later()
                    if saved:
                        setattr(mod, *saved)
                # The containers that took part must still read back whole.
                for box in touch:
                    base = type(box).__mro__[-2]
                    if hasattr(box, "rate"):
                        box.rate = 0.0  # a hostile subclass answers plainly now
                    for a in base.to_numpy_all(box):
                        assert a.ndim == 1
    finally:
        signal.signal(signal.SIGALRM, old)
        faulthandler.enable(file=sys.__stderr__)
        watchdog.close()
        if trace:
            trace.close()
        for name in os.listdir(tmp_path):
            os.remove(tmp_path / name) if (tmp_path / name).is_file() else None
    out, err = capfd.readouterr()
    assert out == "" and err == "", f"output on a stream: {out[:300]!r} {err[:300]!r}"
    assert not failures, "suspicious exceptions:\n" + "\n".join(failures)

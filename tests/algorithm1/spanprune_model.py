"""Plain-Python model of the spanprune functions, written with the
interpreter's recursion and heap, used as the oracle of the randomised tests.
It drives the module's own GraphWrapper containers through their methods only.
Its cut step mends a pass whose two named nodes are not neighbours, as the
module does (see `clusterize`; mend=False gives the step without it)."""

import heapq
import sys

import numpy as np
from scipy.spatial.distance import pdist, squareform

sys.setrecursionlimit(max(sys.getrecursionlimit(), 20000))


def prim_mst(GW, X, metric="euclidean", distances=None):
    n = X.shape[0]
    dm = squareform(pdist(X, metric=metric) if distances is None else distances, checks=False)
    conns, weights = GW(n, 0, n), GW(n, 1, n)
    visited = np.zeros(n, dtype=bool)
    heap = [(0.0, 0, -1)]
    while heap:
        weight, u, parent = heapq.heappop(heap)
        if visited[u]:
            continue
        visited[u] = True
        if parent != -1:
            conns.append(u, parent)
            conns.append(parent, u)
            weights.append(u, weight)
            weights.append(parent, weight)
        for v in range(n):
            if not visited[v]:
                heapq.heappush(heap, (float(dm[u, v]), v, u))
    return conns, weights


def find_all_paths(conns, labels, start, bomb_node=-1, path=None):
    current = [start] if path is None else path + [start]
    if bomb_node != -1 and start == bomb_node:
        return []
    if labels[start] >= 0 and start != current[0]:
        return [current]
    out = []
    for nb in conns.to_numpy(start):
        nb = int(nb)
        if nb in current or labels[nb] == labels[current[0]]:
            continue
        out.extend(find_all_paths(conns, labels, nb, bomb_node, current))
    return out


def explore(conns, labels, start):
    all_paths = []

    def rec(s, bomb):
        paths = find_all_paths(conns, labels, s, bomb_node=bomb)
        all_paths.extend(paths)
        for p in paths:
            if p[-1] != bomb:
                rec(p[-1], p[-2])

    rec(start, -1)
    return all_paths


def find_subgraph(GW, conns, weights, labels):
    all_paths, seen = [], set()
    node_list = [i for i in range(len(labels)) if labels[i] != -1]
    todo = list(node_list)
    while todo:
        s = todo.pop(0)
        new = explore(conns, labels, s)
        if new:
            all_paths.extend(new)
            for p in all_paths:
                seen.update(p)
        else:
            seen.add(s)
        todo = [x for x in node_list if x not in seen]
    n = len(conns.to_numpy_all())
    sc, sw = GW(n, 0, n), GW(n, 1, n)
    for p in all_paths:
        for a, b in zip(p, p[1:]):
            for x, y in ((a, b), (b, a)):
                if y not in sc.to_numpy(x):
                    sc.append(x, y)
                    k = list(conns.to_numpy(x)).index(y)
                    sw.append(x, weights.to_numpy(x)[k])
    return sc, sw


def first_max_entry(sw):
    best, first = np.float32(-1.0), None
    for i, arr in enumerate(sw.to_numpy_all()):
        for j, x in enumerate(arr):
            if x > best:
                best, first = x, (i, j)
            elif x == best and first is None:
                first = (i, j)
    return first


def make_labels(conns, node, label, visited, labels):
    visited.add(node)
    labels[node] = np.int32(label).astype(np.int8)
    for nb in conns.to_numpy(node):
        if int(nb) not in visited:
            make_labels(conns, int(nb), label, visited, labels)


def clusterize(GW, conns, weights, labels, mend=True):
    """The cut loop; with `mend`, a pass whose named nodes are not each other's
    neighbours cuts the edge of pop_max's first collected entry instead."""
    while True:
        sc, sw = find_subgraph(GW, conns, weights, labels)
        if all(len(a) == 0 for a in sc.to_numpy_all()):
            break
        first = first_max_entry(sw)
        f, s = sw.pop_max()
        try:
            fi = list(conns.to_numpy(f)).index(s)
            si = list(conns.to_numpy(s)).index(f)
        except ValueError:
            if not mend:
                raise
            f = first[0]
            s = int(sc.to_numpy(f)[first[1]])
            fi = list(conns.to_numpy(f)).index(s)
            si = list(conns.to_numpy(s)).index(f)
        conns.pop(f, fi)
        conns.pop(s, si)
        weights.pop(f, fi)
        weights.pop(s, si)
    groups = {}
    for i in range(len(labels)):
        if labels[i] != -1:
            groups.setdefault(int(labels[i]), []).append(i)
    for g in groups.values():
        for a, b in zip(g, g[1:]):
            conns.append(a, b)
            conns.append(b, a)
            weights.append(a, 1)
            weights.append(b, 1)
    new = labels.copy()
    for g in groups.values():
        make_labels(conns, g[0], new[g[0]], set(), new)
    return conns, weights, new


def lists(g):
    """A container's lists as plain Python lists, for comparisons."""
    return [a.tolist() for a in g.to_numpy_all()]

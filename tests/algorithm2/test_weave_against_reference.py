"""The native component search, bridging and propagation against their plain
statements on many small generated graphs (exact containers and subclasses)."""

import numpy as np
import pytest

import weave_reference as ref
from kbtest import load
from weave_graphs import KINDS, data_input, graph, lists

ISLANDS = load("pairweave_islands")
BRIDGE = load("pairweave_bridge")
SPREAD = load("pairweave_spread")


def random_graph(rng, n, symmetric):
    rows = [[] for _ in range(n)]
    for _ in range(int(rng.integers(0, 2 * n + 1))):
        u, v = (int(a) for a in rng.integers(0, n, 2))
        rows[u].append(v)
        if symmetric:
            rows[v].append(u)
    return rows


def outcome(fn):
    try:
        return "ok", fn()
    except Exception as e:  # compared by type and message
        return type(e).__name__, str(e)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", range(40))
def test_components(seed, kind):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(0, 25))
    rows = random_graph(rng, n, symmetric=seed % 2 == 0)
    labeled = rng.choice(n, int(rng.integers(0, n + 1)), replace=False) if n else []
    X = data_input(n, labeled, labeled_count=int(rng.integers(0, len(labeled) + 1)))
    got, vcl = ISLANDS.find_connected_components(X, graph(rows, kind, max_size=2 * n + 1))
    want, want_vcl = ref.components(X, graph(rows, max_size=2 * n + 1))
    assert got == want and vcl.tolist() == want_vcl.tolist()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", range(60))
def test_bridging(seed, kind):
    rng = np.random.default_rng(1000 + seed)
    n = int(rng.integers(1, 25))
    k = int(rng.integers(1, 5))
    rows = random_graph(rng, n, symmetric=True)
    labeled = rng.choice(n, min(n, int(rng.integers(0, 4))), replace=False)
    comps, vcl = ref.components(data_input(n, labeled), graph(rows, max_size=4 * n))
    knn = rng.integers(0, n, size=(n, k)).astype(np.int64)
    knn_w = rng.random((n, k)).astype(np.float32)
    # small capacities make some lists overflow
    capacity = max(int(rng.integers(1, n + 2)), (max(map(len, rows)) + 2) // 3)

    def run(fn, which):
        conn = graph(rows, which, max_size=capacity)
        weights = graph([[0.5] * len(r) for r in rows], which, dtype=1, max_size=capacity)
        # tuples of a list and an int, or (odd seeds) lists of a list and a numpy bool
        entries = [(list(c), f) if seed % 2 == 0 else [list(c), np.bool_(f)] for c, f in comps]
        result = outcome(lambda: fn(knn, knn_w, entries, vcl, conn, weights))
        return result[0], result[1] if result[0] != "ok" else None, lists(conn), lists(weights)

    assert run(BRIDGE.connect_unlabeled, kind) == run(ref.connect, "exact")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", range(60))
def test_propagation(seed, kind):
    rng = np.random.default_rng(2000 + seed)
    n = int(rng.integers(0, 30))
    rows = random_graph(rng, n, symmetric=seed % 3 != 0)
    # few distinct weights, so ties happen; some zeros
    ws = [[float(rng.choice([0.0, 0.5, 1.0, 2.0, 3.0])) for _ in r] for r in rows]
    labels = np.where(rng.random(n) < 0.2, rng.integers(-2, 3, n), -1).astype(np.int32)
    kwargs = {"max_iterations": int(rng.integers(0, 6)), "tolerance": float(rng.choice([0.0, 1e-4, 0.5, 2.0]))}
    got = SPREAD.weighted_label_propagation(graph(rows, kind, max_size=n + 1),
                                            graph(ws, kind, dtype=1, max_size=n + 1), labels.copy(), **kwargs)
    want = ref.propagate(graph(rows, max_size=n + 1), graph(ws, dtype=1, max_size=n + 1), labels.copy(), **kwargs)
    assert got.tolist() == want.tolist()

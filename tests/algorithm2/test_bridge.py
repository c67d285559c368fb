"""Bridging unlabelled components to labelled data."""


import numpy as np
import pytest

from kbtest import load, raises
from weave_graphs import KINDS, Recorder, graph, lists

BRIDGE = load("pairweave_bridge")
connect = BRIDGE.connect_unlabeled


def knn_tables(rows, n):
    """(knn_connections, knn_weights) with row i given by rows[i] = [(node, dist), ...];
    rows not listed are never read and hold zeros."""
    k = max(len(r) for r in rows.values())
    idx = np.zeros((n, k), dtype=np.int64)
    dist = np.zeros((n, k), dtype=np.float32)
    for i, row in rows.items():
        for j, (v, d) in enumerate(row):
            idx[i, j], dist[i, j] = v, d
    return idx, dist


def run(vcl, components, rows, kind="exact", start=None, log=None, max_size=10):
    n = len(vcl)
    start = start or [[] for _ in range(n)]
    conn = graph(start, kind, lookup=True, log=log, max_size=max_size)
    weights = graph([[1.0] * len(r) for r in start], kind, dtype=1, log=log, max_size=max_size)
    idx, dist = knn_tables(rows, n) if rows else (np.zeros((n, 1), np.int64), np.zeros((n, 1), np.float32))
    out = connect(idx, dist, components, np.array(vcl, dtype=np.uint8), conn, weights)
    assert out[0] is conn and out[1] is weights
    return lists(conn), lists(weights)


# (flags, components, knn rows, expected connection lists, expected weight lists)
CASES = {
    "all labelled": ([1, 1], [([0, 1], 1)], {}, [[], []], [[], []]),
    "nothing at all": ([], [], {}, [], []),
    "single edge": ([1, 1, 0], [([0, 1], 1), ([2], 0)], {2: [(1, 0.5), (0, 0.7)]},
                    [[], [2], [1]], [[], [0.5], [0.5]]),
    "second node joins": ([1, 1, 0, 0], [([0], 1), ([1], 1), ([2, 3], 0)], {2: [(3, 0.25)], 3: [(0, 0.75)]},
                          [[3], [], [], [0]], [[0.75], [], [], [0.75]]),
    "four linking passes": (
        [1, 0, 0, 0, 0, 0], [([0], 1), ([1], 0), ([2, 3], 0), ([4, 5], 0)],
        {1: [(0, 0.5)], 2: [(3, 1.5)], 3: [(1, 2.5)], 4: [(5, 3.5)], 5: [(1, 4.5)]},
        [[1], [0, 3, 5], [3], [1, 2], [5], [1, 4]],
        [[0.5], [0.5, 2.5, 4.5], [1.5], [2.5, 1.5], [3.5], [4.5, 3.5]]),
    # a component first joined in this pass is no target of the first pass
    "first pass reads input flags": (
        [1, 0, 0], [([0], 1), ([1], 0), ([2], 0)], {1: [(0, 1.0)], 2: [(1, 2.0)]},
        [[1], [0, 2], [1]], [[1.0], [1.0, 2.0], [2.0]]),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_bridging(case, kind):
    flags, components, rows, conn, weights = CASES[case]
    assert run(flags, components, rows, kind) == (conn, weights)


def test_call_order_through_methods():
    log = []
    run([1, 1, 0], [([0, 1], 1), ([2], 0)], {2: [(1, 0.5)]}, "subclass", log=log)
    assert log == [("c", "contains", 2, 1), ("c", "append", 2, 1), ("w", "append", 2, 0.5),
                   ("c", "contains", 1, 2), ("c", "append", 1, 2), ("w", "append", 1, 0.5)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("start, appended", [
    ([[], [2], [1]], []),           # present both ways: nothing appended
    ([[], [2], []], [(2, 1)]),      # half present: only the missing direction
], ids=["both", "half"])
def test_existing_edges_are_not_repeated(kind, start, appended):
    log = []
    conn, _ = run([1, 1, 0], [([0, 1], 1), ([2], 0)], {2: [(1, 0.5)]}, kind, start=start, log=log)
    assert conn == [[], [2], [1]]
    if kind == "subclass":
        assert [e[2:] for e in log if e[:2] == ("c", "append")] == appended


def test_no_graph_calls_when_everything_is_labelled():
    log = []
    run([1, 1], [([0, 1], 1)], {}, "subclass", log=log)
    assert log == []


NO_PROGRESS = {
    "flagged but unjoined": ([1, 0], [([0], 1), ([1], 1)], {1: [(0, 1.0)]}),
    "nothing labelled": ([0, 0], [([0, 1], 0)], {0: [(1, 1.0)], 1: [(0, 1.0)]}),
    "no components": ([0], [], {}),
    "chain without a way out": ([1, 1, 1, 1, 0, 0, 0], [([0, 1, 2, 3], 1), ([4, 5], 0), ([6], 0)],
                                {4: [(5, 1.0)], 5: [(4, 1.0)], 6: [(4, 1.0)]}),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", NO_PROGRESS, ids=list(NO_PROGRESS))
def test_no_progress(case, kind):
    flags, components, rows = NO_PROGRESS[case]
    with raises(SystemError, "NO PROGRESS :)"):
        run(flags, components, rows, kind)


def test_edges_added_before_an_error_stay():
    # the first pass joins 1 to 0; then no unjoined node of [2] has a way out
    n = 3
    conn, weights = graph([[]] * n), graph([[]] * n, dtype=1)
    idx, dist = knn_tables({1: [(0, 1.0)], 2: [(2, 1.0)]}, n)
    with raises(SystemError, "NO PROGRESS :)"):
        connect(idx, dist, [([0], 1), ([1], 0), ([2], 0)], np.array([1, 0, 0], np.uint8), conn, weights)
    assert lists(conn) == [[1], [0], []] and lists(weights) == [[1.0], [1.0], []]


@pytest.mark.parametrize("kind", KINDS)
def test_full_list_overflows_and_keeps_earlier_edges(kind):
    # capacity 3 per list: node 0 takes the reverse edges of 1, 2 and 3, not of 4
    flags = [1, 0, 0, 0, 0]
    comps = [([0], 1)] + [([i], 0) for i in range(1, 5)]
    with raises(OverflowError, "Array has reached its maximum size"):
        run(flags, comps, {i: [(0, float(i))] for i in range(1, 5)}, kind, max_size=1)


def test_exact_and_subclass_agree_on_generated_data():
    rng = np.random.default_rng(3)
    n, k = 300, 4
    idx = np.argsort(rng.random((n, n)), axis=1)[:, :k].astype(np.int64)
    dist = rng.random((n, k)).astype(np.float32)
    vcl = (rng.random(n) < 0.05).astype(np.uint8)
    comps = [([i], int(vcl[i])) for i in range(n)]
    results = []
    for kind in KINDS:
        conn, weights = graph([[]] * n, kind, max_size=n), graph([[]] * n, kind, dtype=1, max_size=n)
        connect(idx, dist, comps, vcl, conn, weights)
        results.append((lists(conn), lists(weights)))
    assert results[0] == results[1]
    assert all(results[0][0][i] for i in range(n) if not vcl[i])  # every unlabelled node got an edge


class Row0None(np.ndarray):
    pass


ERRORS = [
    ("components None", dict(components=None), TypeError, "object of type 'NoneType' has no len()"),
    ("components list subclass", dict(components=type("L", (list,), {})()),
     TypeError, "Argument 'components' has incorrect type (expected list, got L)"),
    ("knn_connections a list", dict(idx=[[1]]),
     TypeError, "Argument 'knn_connections' has incorrect type (expected numpy.ndarray, got list)"),
    ("node list a tuple", dict(components=[([0], 1), ((1,), 0)]), TypeError, "Expected list, got tuple"),
    ("node list None", dict(components=[([0], 1), (None, 0)]), TypeError, "object of type 'NoneType' has no len()"),
    ("flags None", dict(vcl=None), AttributeError, "'NoneType' object has no attribute 'copy'"),
    ("flags int64", dict(vcl=np.array([1, 0], np.int64)),
     ValueError, "Buffer dtype mismatch, expected 'uint8_t' but got 'long'"),
    ("flags 2-D", dict(vcl=np.array([[1, 0]], np.uint8)),
     ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ("knn rows are scalars", dict(idx=np.array([0, 0], np.int64)),
     TypeError, "Cannot convert numpy.int64 to numpy.ndarray"),
    ("knn int32", dict(idx=np.array([[0], [0]], np.int32)),
     ValueError, "Buffer dtype mismatch, expected 'int64_t' but got 'int'"),
    ("weights float64", dict(dist=np.array([[1.0], [1.0]])),
     ValueError, "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
    ("weights None", dict(dist=None), TypeError, "'NoneType' object is not subscriptable"),
    ("neighbour beyond n", dict(idx=np.array([[0], [5]], np.int64)),
     IndexError, "node index 5 is out of range for the 2 entries of vertix_component_label"),
    ("node beyond the rows", dict(components=[([0], 1), ([7], 0)]),
     IndexError, "index 7 is out of bounds for axis 0 with size 2"),
    ("short weight row", dict(idx=np.array([[0, 0], [0, 0]], np.int64)),
     IndexError, "knn_weights row of node 1 has 1 entries, fewer than the 2 of its knn_connections row"),
    ("node not an int", dict(components=[([0], 1), (["x"], 0)]), TypeError, "an integer is required"),
]


@pytest.mark.parametrize("change, exc, msg", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors(change, exc, msg):
    args = dict(idx=np.array([[0], [0]], np.int64), dist=np.array([[1.0], [1.0]], np.float32),
                components=[([0], 1), ([1], 0)], vcl=np.array([1, 0], np.uint8))
    args.update(change)
    with raises(exc, msg):
        connect(args["idx"], args["dist"], args["components"], args["vcl"], graph([[], []]),
                graph([[], []], dtype=1))


def test_flag_subclass_gets_item_assignments():
    class Flags(np.ndarray):
        writes = []

        def __setitem__(self, key, value):
            Flags.writes.append((key, value))
            super().__setitem__(key, value)

    vcl = np.array([1, 0, 0, 0], np.uint8).view(Flags)
    idx, dist = knn_tables({1: [(0, 1.0)], 2: [(3, 1.0)], 3: [(1, 1.0)]}, 4)
    conn, weights = graph([[]] * 4), graph([[]] * 4, dtype=1)
    connect(idx, dist, [([0], 1), ([1, 2], 0), ([3], 0)], vcl, conn, weights)
    # the first pass marks [1, 2] item by item; the linking pass marks its joined nodes
    assert Flags.writes == [(1, True), (2, True), (3, True)]
    assert vcl.tolist() == [1, 0, 0, 0]  # the caller's flags are not changed

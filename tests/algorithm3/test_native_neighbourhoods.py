"""The native Euclidean neighbourhoods against SciPy's tree query: the same
sets, hence the same labels and errors, on data where rounding decides."""

import os
import textwrap

import numpy as np
import pytest
from scipy.spatial import KDTree

from kbtest import interrupt_child, load
from kestrovan_beta import _parallel
from kestrovan_beta._parallel import thread_limit

DG = load("densegrow")


class QueryKDTree(KDTree):
    """SciPy's tree under another name: the driver then takes the tree query."""


def lattice(side, dim, spacing=1.0):
    axes = np.meshgrid(*[np.arange(side) * spacing] * dim, indexing="ij")
    return np.stack([a.ravel() for a in axes], axis=1)


def gaussian(n, dim, scale=1.0, seed=0):
    return np.random.default_rng(seed).normal(size=(n, dim)) * scale


def with_duplicates():
    base = gaussian(60, 2, seed=3)
    return np.vstack([base, base[:25], base[:5]])


def some_labels(n, seed=1):
    rng = np.random.default_rng(seed)
    labels = np.full(n, -1, np.int32)
    chosen = rng.choice(n, max(1, n // 20), replace=False)
    labels[chosen] = rng.integers(0, 3, chosen.size)
    return labels


def inf_row():
    x = gaussian(20, 2)
    x[4, 1] = np.inf
    return x


def nan_row():
    x = gaussian(20, 2)
    x[7, 0] = np.nan
    return x


# (name, data, eps, min_samples)
CASES = [
    ("gaussian", gaussian(400, 3), 0.45, 5),
    ("lattice at its spacing", lattice(6, 3), 1.0, 4),
    ("lattice at the diagonal", lattice(5, 3), np.sqrt(2.0), 7),
    ("tenth lattice", lattice(5, 3, 0.1), 0.1, 3),
    ("tenth lattice diagonal", lattice(5, 3, 0.1), np.sqrt(0.02), 5),
    ("duplicates", with_duplicates(), 0.3, 3),
    ("duplicates, eps 0", with_duplicates(), 0.0, 2),
    ("one point many times", np.vstack([np.ones((150, 3)), gaussian(10, 3)]), 0.5, 20),
    ("one dimension", gaussian(300, 1), 0.02, 4),
    ("thirty dimensions", gaussian(300, 30), 6.5, 4),
    ("near 1e-150", gaussian(200, 3, 1e-150), 4e-151, 3),
    ("near 1e150", gaussian(200, 3, 1e150), 4e149, 3),
    ("squared extent overflows", gaussian(50, 3, 1e155), 1e155, 3),
    ("min_samples 0", gaussian(100, 2), 0.1, 0),
    ("min_samples 1", gaussian(100, 2), 0.1, 1),
    ("min_samples above n", gaussian(30, 2), 5.0, 31),
    ("single point", np.array([[0.5, -2.0]]), 1.0, 1),
    ("negative eps", gaussian(50, 2), -0.5, 2),
    ("infinite eps", gaussian(50, 2), np.inf, 2),
    ("nan eps", gaussian(50, 2), np.nan, 2),
    ("inf in data", inf_row(), 0.5, 2),
    ("nan in data", nan_row(), 0.5, 2),
    ("no columns", np.empty((5, 0)), 0.5, 2),
]


def outcome(call):
    try:
        return "ok", call()
    except Exception as exc:  # the error itself is what is compared
        return "error", (type(exc), str(exc))


@pytest.mark.parametrize("name, data, eps, min_samples", CASES, ids=[c[0] for c in CASES])
def test_native_route_matches_the_tree_query(monkeypatch, name, data, eps, min_samples):
    data = np.ascontiguousarray(data, dtype=np.float64)
    labels = some_labels(data.shape[0])
    for all_unlabelled in (False, True):
        seeds = np.full_like(labels, -1) if all_unlabelled else labels
        native = outcome(lambda: DG.semi_supervised_dbscan(data, eps, min_samples, seeds, "minkowski", 2))
        with monkeypatch.context() as m:
            m.setattr(DG, "KDTree", QueryKDTree)
            assert DG._neighbourhoods(data, eps) is None
            query = outcome(lambda: DG.semi_supervised_dbscan(data, eps, min_samples, seeds, "minkowski", 2))
        assert native[0] == query[0], (native, query)
        if native[0] == "ok":
            assert native[1].dtype == np.int32
            np.testing.assert_array_equal(native[1], query[1])
        else:
            assert native[1] == query[1]

    compact = DG._neighbourhoods(data, eps)
    if compact is None:  # input the query treats otherwise
        assert query[0] == "error" or not np.isfinite(eps) or eps < 0 or data.shape[1] == 0
        return
    offsets, indices = compact
    tree = KDTree(data)
    expected = tree.query_ball_tree(tree, r=eps)
    assert offsets.dtype == np.int64 and indices.dtype == np.int32
    for i, row in enumerate(expected):
        assert sorted(indices[offsets[i]:offsets[i + 1]].tolist()) == row


def test_smaller_radii_cut_from_one_query_give_their_own_sets_and_labels():
    data = np.vstack([gaussian(300, 3, seed=5), lattice(4, 3) + 10])
    labels = some_labels(data.shape[0], seed=7)
    radii = [0.0, 0.35, 0.6, np.nextafter(1.0, 0), 1.0]
    offsets, indices, counts = DG._neighbourhoods(data, 1.0, radii)
    assert counts.shape == (len(radii), data.shape[0]) and counts.dtype == np.int32
    tree = KDTree(data)
    for c, eps in enumerate(radii):
        expected = tree.query_ball_tree(tree, r=eps)
        for i, row in enumerate(expected):
            assert sorted(indices[offsets[i]:offsets[i] + counts[c, i]].tolist()) == row
        for min_samples in (1, 4):
            want = DG.semi_supervised_dbscan(data, eps, min_samples, labels, "minkowski", 2)
            got = DG._dbscan_within(offsets, indices, counts[c], min_samples, labels)
            np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("data, eps", [
    (gaussian(2000, 3), 0.3),
    (lattice(12, 2), 1.0),
    (with_duplicates(), 0.4),
    (gaussian(400, 30), 6.0),
    (gaussian(300, 1), 0.01),
    (gaussian(200, 2, scale=1e-150), 1e-151),
], ids=["gaussian", "lattice", "duplicates", "30-D", "1-D", "tiny"])
def test_a_block_of_rows_gets_the_neighbourhoods_of_the_tree_query(data, eps):
    from kestrovan_beta import _distributed  # a cluster's task for a block of rows, without the cluster

    n = data.shape[0]
    tree = KDTree(data)
    for start, stop in [(0, n), (n // 3, n // 2), (n, n)]:
        offsets, indices = DG._radius_rows(data, eps, start, stop)
        assert offsets.dtype == np.int64 and indices.dtype == np.int32 and offsets.shape == (stop - start + 1,)
        want_offsets, want_indices = _distributed._compact(
            tree.query_ball_point(data[start:stop], r=eps, return_sorted=True))
        np.testing.assert_array_equal(offsets, want_offsets)
        np.testing.assert_array_equal(indices, want_indices)
        task = _distributed.radius_task(data, start, stop, eps, "minkowski", 2)
        np.testing.assert_array_equal(task[1], want_indices)
    assert DG._radius_rows(np.array([[np.nan, 0.0]]), 1.0, 0, 1) is None
    with pytest.raises(ValueError, match="start and stop"):
        DG._radius_rows(data, eps, 1, n + 1)


@pytest.mark.parametrize("data, eps", [
    (gaussian(2000, 3), 0.3),
    (lattice(12, 2), 1.0),
    (with_duplicates(), 0.4),
    (gaussian(400, 30), 6.0),
], ids=["gaussian", "lattice", "duplicates", "30-D"])
def test_pairs_of_parts_of_the_tree_give_every_neighbourhood(data, eps):
    offsets, indices = DG._neighbourhoods(data, eps)
    for parts in (1, 3, 50):
        found = [DG._radius_pairs(data, eps, part, parts) for part in range(parts)]
        a, b = (np.concatenate([pair[side] for pair in found]) for side in (0, 1))
        assert a.dtype == b.dtype == np.int32 and a.shape[0] == (indices.shape[0] + data.shape[0]) // 2
        got = DG._rows_from_pairs(data.shape[0], a, b)
        np.testing.assert_array_equal(got[0], offsets)
        np.testing.assert_array_equal(got[1], indices)
    assert DG._radius_pairs(np.array([[np.nan, 0.0]]), 1.0, 0, 1) is None
    with pytest.raises(ValueError, match="part and parts"):
        DG._radius_pairs(data, eps, 3, 3)
    with pytest.raises(ValueError, match="index the n points"):
        DG._rows_from_pairs(data.shape[0] - 1, a, b)
    with pytest.raises(ValueError, match="differ in length"):
        DG._rows_from_pairs(data.shape[0], a, b[1:])


def test_compact_arrays_that_do_not_fit_are_refused():
    offsets, indices, counts = DG._neighbourhoods(lattice(3, 2), 1.0, [0.5, 1.0])
    labels = np.full(9, -1, np.int32)
    broken = offsets.copy()
    broken[4] = indices.size + 1
    too_long = counts[1] + 1
    for args in [(broken, indices, counts[1]), (offsets, indices, too_long), (offsets, indices, counts[1][:5])]:
        with pytest.raises(ValueError):
            DG._dbscan_within(*args, 2, labels)
    for radii in ([0.5, 0.2], [1.5], np.linspace(0, 1, 256)):
        with pytest.raises(ValueError):
            DG._neighbourhoods(lattice(3, 2), 1.0, radii)


def live_threads():
    return len(os.listdir("/proc/self/task"))


def test_thread_cap_is_asked_and_no_thread_outlives_the_call(monkeypatch):
    data = gaussian(3000, 4, seed=2)
    labels = some_labels(3000)
    with thread_limit(1):
        one = DG.semi_supervised_dbscan(data, 0.5, 5, labels, "minkowski", 2)
    asked = []
    real = _parallel.thread_count
    monkeypatch.setattr(_parallel, "thread_count", lambda: asked.append(real()) or asked[-1])
    before = live_threads()
    with thread_limit(2):
        two = DG.semi_supervised_dbscan(data, 0.5, 5, labels, "minkowski", 2)
    assert asked == [2]
    assert live_threads() == before
    np.testing.assert_array_equal(one, two)


CHILD = """
import numpy as np, time
from kestrovan_beta.algorithms.src.algorithm3.binaries import densegrow
x = np.random.default_rng(0).uniform(size=(1000000, 40))  # some 6 s of work, stopped after 1 s
labels = np.full(1000000, -1, np.int32)
densegrow.semi_supervised_dbscan(x[:50], 0.1, 3, labels[:50], "minkowski", 2)  # first-use check
print("ready", flush=True)
try:
    densegrow.semi_supervised_dbscan(x, 0.1, 3, labels, "minkowski", 2)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_ctrl_c_stops_the_neighbourhood_query(tmp_path):
    out, err, _, waited = interrupt_child(textwrap.dedent(CHILD), tmp_path)
    assert out.strip() == "interrupted" and err == "", (out, err)
    assert waited < 5


def blobs_with_labels(n, dim, seed, rounded=False):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-6, 6, size=(4, dim))
    x = centres[np.arange(n) % 4] + rng.normal(size=(n, dim))
    if rounded:
        x = np.round(x * 2) / 2  # many tied distances
    y = np.full(n, -1)
    picked = rng.choice(n, n // 15, replace=False)
    y[picked] = picked % 4
    return x, y


@pytest.mark.parametrize("x, y, min_samples", [
    (*blobs_with_labels(600, 2, 0), 5),
    (*blobs_with_labels(500, 3, 1, rounded=True), 4),
    (*blobs_with_labels(400, 12, 2), 10),
    (*blobs_with_labels(300, 1, 3), 3),
])
def test_auto_eps_from_one_query_chooses_and_labels_as_a_query_per_candidate(monkeypatch, x, y, min_samples):
    from kestrovan_beta import SeededDBSCAN, _chains
    fast = SeededDBSCAN(min_samples=min_samples, random_state=0).fit(x, y)
    real = _chains.run_algorithm3
    calls = []

    def each_candidate(*args):  # a stand-in chain: selection runs it per candidate and round
        calls.append(args[2])
        return real(*args)
    monkeypatch.setattr(_chains, "run_algorithm3", each_candidate)
    slow = SeededDBSCAN(min_samples=min_samples, random_state=0).fit(x, y)
    assert len(calls) > 1
    assert fast.eps_ == slow.eps_
    np.testing.assert_array_equal(fast.transduction_, slow.transduction_)


@pytest.mark.parametrize("data, eps, radii", [
    (gaussian(5000, 8, seed=4), 1.6, [0.9, 1.2, 1.6]),
    (np.vstack([lattice(16, 3), lattice(6, 3)]), 1.0, [0.0, np.nextafter(1.0, 0), 1.0]),
], ids=["8-D, thousands of points", "lattice with duplicates"])
def test_rows_over_many_blocks_are_the_tree_query_sets_in_index_order_on_any_thread_count(monkeypatch, data, eps,
                                                                                          radii):
    labels = some_labels(data.shape[0], seed=2)
    with monkeypatch.context() as m:
        m.setattr(DG, "KDTree", QueryKDTree)
        want_labels = DG.semi_supervised_dbscan(data, eps, 5, labels, "minkowski", 2)
    tree = KDTree(data)
    expected = [tree.query_ball_tree(tree, r=r) for r in radii]
    want_offsets = np.concatenate([[0], np.cumsum([len(row) for row in expected[-1]])])
    want_indices = np.concatenate([sorted(row) for row in expected[-1]])
    for threads in (1, 2):
        with thread_limit(threads):
            offsets, indices = DG._neighbourhoods(data, eps)
            grouped_offsets, grouped, counts = DG._neighbourhoods(data, eps, radii)
            got_labels = DG.semi_supervised_dbscan(data, eps, 5, labels, "minkowski", 2)
        np.testing.assert_array_equal(got_labels, want_labels)
        np.testing.assert_array_equal(offsets, want_offsets)
        np.testing.assert_array_equal(indices, want_indices)
        np.testing.assert_array_equal(grouped_offsets, want_offsets)
        for i in range(data.shape[0]):
            row, start = grouped[offsets[i]:offsets[i + 1]], 0
            for c in range(len(radii)):  # group by group, each in index order
                group = row[start:counts[c, i]]
                assert group.tolist() == sorted(set(expected[c][i]) - set(row[:start].tolist()))
                start = counts[c, i]

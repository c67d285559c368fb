"""Density clustering at many radii from one geometry (nearest points, the
core points' spanning forest, a few listed rows) against the neighbourhoods
listed at the largest radius: the same clusters at every radius and for every
labelling, on data where ties and rounding decide."""

import functools
import re

import numpy as np
import pytest
from scipy.spatial import KDTree

from kbtest import load
from kestrovan_beta import SeededDBSCAN, _neighbours

DG = load("densegrow")


def lattice(side, dim, spacing=1.0):
    axes = np.meshgrid(*[np.arange(side) * spacing] * dim, indexing="ij")
    return np.stack([a.ravel() for a in axes], axis=1)


def gaussian(n, dim, scale=1.0, seed=0):
    return np.random.default_rng(seed).normal(size=(n, dim)) * scale


def blobs_with_noise(n=600, dim=4, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-6, 6, size=(4, dim))
    x = centres[np.arange(n) % 4] + rng.normal(size=(n, dim))
    x[: n // 10] = rng.uniform(-9, 9, size=(n // 10, dim))
    return x


def squared(x, y):
    s = 0.0
    for a, b in zip(x, y):
        d = a - b
        s += d * d
    return s


# (name, data, radii, min_samples)
CASES = [
    ("blobs with noise", blobs_with_noise(), [0.6, 0.9, 1.2, 1.6, 2.5], 5),
    ("lattice, radii on its distances", lattice(5, 3), [1.0, np.sqrt(2.0), np.sqrt(3.0), 2.0], 4),
    ("tenth lattice", lattice(5, 3, 0.1), [0.1, np.sqrt(0.02), 0.2, 0.30000000000000004], 7),
    ("duplicates", np.vstack([gaussian(60, 2, seed=3)] * 2 + [gaussian(60, 2, seed=3)[:9]]), [0.0, 0.2, 0.5], 3),
    ("one dimension", gaussian(300, 1), [0.005, 0.02, 0.1], 4),
    ("twenty dimensions", gaussian(200, 20), [4.0, 5.0, 6.0], 3),
    ("near 1e-150", gaussian(150, 3, 1e-150), [1e-151, 4e-151, 1e-150], 3),
    ("min_samples 1", gaussian(100, 2), [0.05, 0.1, 0.3], 1),
    ("min_samples above n", gaussian(30, 2), [1.0, 5.0], 31),
    ("single point", np.array([[0.5, -2.0]]), [1.0], 1),
]


def labellings(n, seed, every=12):
    """Labels over one point in `every`, then the same with half of them hidden, then none."""
    rng = np.random.default_rng(seed)
    full = np.full(n, -1, np.int32)
    chosen = rng.choice(n, max(1, n // every), replace=False)
    full[chosen] = rng.integers(0, 3, chosen.size)
    hidden = full.copy()
    hidden[rng.choice(chosen, chosen.size // 2, replace=False)] = -1
    return full, [full, hidden, np.full(n, -1, np.int32)]


@pytest.mark.parametrize("seed, every", [(1, 12), (2, 12), (3, 2)], ids=["few labels", "others", "half labelled"])
@pytest.mark.parametrize("name, data, radii, min_samples", CASES, ids=[c[0] for c in CASES])
def test_clusters_at_every_radius_equal_those_of_the_listed_neighbourhoods(name, data, radii, min_samples, seed,
                                                                           every):
    data = np.ascontiguousarray(data, dtype=np.float64)
    full, labels_list = labellings(data.shape[0], seed, every)
    offsets, indices, counts = DG._neighbourhoods(data, radii[-1], radii)
    geometry = _neighbours.core_geometry(data, min_samples, np.flatnonzero(full >= 0), radii[-1])
    for c, eps in enumerate(radii):
        node_of, g_offsets, g_indices, g_counts, keys = geometry.within(eps)
        for labels in labels_list:
            expected = DG._dbscan_within(offsets, indices, counts[c], min_samples, labels)
            got = DG._dbscan_within(g_offsets, g_indices, g_counts, min_samples,
                                    np.ascontiguousarray(labels[keys]))[node_of]
            np.testing.assert_array_equal(got, expected, err_msg=f"eps={eps}")


@pytest.mark.parametrize("name, data, radii, min_samples", CASES[:5], ids=[c[0] for c in CASES[:5]])
def test_nearest_points_and_forest_against_direct_sums(name, data, radii, min_samples):
    """Nearest rows hold the k smallest squared distances summed in coordinate order (ties by
    index); the forest joins core points exactly as the pairs within each radius do."""
    data = np.ascontiguousarray(data, dtype=np.float64)
    n = data.shape[0]
    geometry = _neighbours.core_geometry(data, min_samples, np.zeros(0, np.int32), radii[-1])
    d2 = np.array([[squared(data[i], data[j]) for j in range(n)] for i in range(n)])
    k = min(min_samples, n)
    for i in range(n):
        expected = sorted(range(n), key=lambda j: (d2[i, j], j))[:k]
        np.testing.assert_array_equal(geometry.nearest[i], expected)
        np.testing.assert_array_equal(geometry.nearest_d2[i], d2[i, expected])
    core2 = geometry.core2()
    assert geometry.edge_a.shape[0] <= n - 1
    for eps in radii:
        eps2 = eps * eps
        core = core2 <= eps2
        adjacent = (d2 <= eps2) & core[:, None] & core[None, :]
        truth = _components(adjacent)
        forest = np.zeros((n, n), dtype=bool)
        join = geometry.edge_w <= eps2
        forest[geometry.edge_a[join], geometry.edge_b[join]] = True
        forest |= forest.T
        np.fill_diagonal(forest, True)
        got = _components(forest & core[:, None] & core[None, :])
        np.testing.assert_array_equal(got[core], truth[core])


def _components(adjacent):
    """Each point's smallest reachable index (a canonical component name)."""
    n = adjacent.shape[0]
    name = np.arange(n)
    changed = True
    while changed:
        spread = np.where(adjacent, name[None, :], n).min(axis=1)
        new = np.minimum(name, spread)
        changed = bool((new != name).any())
        name = new
    return name


@pytest.mark.parametrize("name, data, radii, min_samples", CASES[:4], ids=[c[0] for c in CASES[:4]])
def test_core_links_name_each_label_within_eps_once(name, data, radii, min_samples):
    """Against direct sums: every label of a target within eps (ties at the radius included), once."""
    data = np.ascontiguousarray(data, dtype=np.float64)
    n = data.shape[0]
    rng = np.random.default_rng(5)
    sources = np.sort(rng.choice(n, n // 5, replace=False)).astype(np.int32)
    targets = np.sort(rng.choice(n, n // 2, replace=False)).astype(np.int32)
    labels = np.full(n, -1, np.int32)
    labels[targets] = rng.integers(0, 12, targets.size)  # a few labels, each over scattered points
    for eps in radii:
        offsets, found = DG._core_links(data, sources, targets, labels, eps)
        for r, s in enumerate(sources):
            expected = sorted({int(labels[t]) for t in targets if squared(data[s], data[t]) <= eps * eps})
            assert found[offsets[r]:offsets[r + 1]].tolist() == expected


def test_closed_route_and_bad_input():
    big = gaussian(40, 3, 1e155)  # squared extent overflows: the tree query refuses it
    assert _neighbours.core_geometry(big, 3, np.zeros(0, np.int32), 1e155) is None
    with pytest.raises(ValueError, match="rows must index rows of data"):
        DG._core_geometry(gaussian(10, 2), 3, np.array([10], np.int32), 1.0)
    with pytest.raises(ValueError, match="min_samples must be at least 1"):
        DG._core_geometry(gaussian(10, 2), 0, np.zeros(0, np.int32), 1.0)
    ten, some = gaussian(10, 2), np.arange(3, dtype=np.int32)
    for sources, targets, labels, msg in [
            (np.array([10], np.int32), some, np.zeros(10, np.int32), "sources must index rows of data"),
            (some, np.array([-1], np.int32), np.zeros(10, np.int32), "targets must index rows of data"),
            (some, some, np.full(10, -1, np.int32), "labels must be at least 0 at every target"),
            (some, some, np.zeros(9, np.int32), "labels must have one entry per row of data")]:
        with pytest.raises(ValueError, match=msg):
            DG._core_links(ten, sources, targets, labels, 1.0)
    geometry = _neighbours.core_geometry(gaussian(10, 2), 3, np.zeros(0, np.int32), 1.0)
    with pytest.raises(ValueError, match="outside the radii"):
        geometry.within(1.5)


def _radius_groups_route(monkeypatch):
    original = SeededDBSCAN._candidate_runner
    monkeypatch.setattr(SeededDBSCAN, "_candidate_runner",
                        functools.partialmethod(original, route="radius_groups"))


@pytest.mark.parametrize("data_seed", [0, 1, 2])
@pytest.mark.parametrize("random_state", [0, 7])
def test_auto_eps_equals_the_listed_route(monkeypatch, data_seed, random_state):
    x = blobs_with_noise(500, 3, seed=data_seed)
    rng = np.random.default_rng(data_seed)
    y = np.full(500, -1, dtype=object)
    chosen = rng.choice(500, 30, replace=False)
    y[chosen] = np.array(["a", "b", "c", "d"])[(np.arange(500) % 4)[chosen]]
    fitted = SeededDBSCAN(random_state=random_state, min_samples=4).fit(x, y)
    with monkeypatch.context() as m:
        _radius_groups_route(m)
        listed = SeededDBSCAN(random_state=random_state, min_samples=4).fit(x, y)
    assert fitted.eps_ == listed.eps_
    np.testing.assert_array_equal(fitted.transduction_, listed.transduction_)



def _tree_query_route(monkeypatch):
    """The candidates' distances from SciPy's tree query (the native tables closed)."""
    monkeypatch.setattr(load("pairweave"), "_knn_distances", lambda *args, **kwargs: None)
    monkeypatch.setattr(_neighbours, "core_nearest", lambda *args, **kwargs: None)


@pytest.mark.parametrize("name, data, radii, min_samples", CASES, ids=[c[0] for c in CASES])
def test_kth_distances_equal_the_tree_query(monkeypatch, name, data, radii, min_samples):
    data = np.ascontiguousarray(data, dtype=np.float64)
    k = min(max(min_samples, 2), data.shape[0])
    native, route = _neighbours.kth_distances(data, k)
    with monkeypatch.context() as m:
        _tree_query_route(m)
        queried, scipy_route = _neighbours.kth_distances(data, k)
    assert (route, scipy_route) == ("native", "scipy")
    assert native.tobytes() == queried.tobytes()


@pytest.mark.parametrize("name, data, radii, min_samples", CASES, ids=[c[0] for c in CASES])
def test_nearest_table_gives_the_tree_querys_distances_and_the_core_geometry(name, data, radii, min_samples):
    """Where the table proves a row's distance it is the tree query's; the geometry built from the table
    equals the one that searches again."""
    data = np.ascontiguousarray(data, dtype=np.float64)
    n = data.shape[0]
    k = min(max(min_samples, 2), n)
    table = _neighbours.core_nearest(data, min_samples, query_order=True)
    queried = KDTree(data).query(data, k=k)[0].reshape(n, k)[:, k - 1]
    proven = ~np.isnan(table.kth)
    assert table.nearest.shape == (n, min(k + 1, n))
    assert table.kth[proven].tobytes() == queried[proven].tobytes()
    if name in ("blobs with noise", "twenty dimensions"):
        assert proven.all()
    rows = np.arange(0, n, 7, dtype=np.int32)
    searched = DG._core_geometry(data, min_samples, rows, radii[-1])
    given = DG._core_geometry(data, min_samples, rows, radii[-1], table.nearest, table.nearest_d2)
    # Without the column past min_samples no forest edge is taken from the table unsearched.
    core_k = min(min_samples, n)
    narrow = DG._core_geometry(data, min_samples, rows, radii[-1], np.ascontiguousarray(table.nearest[:, :core_k]),
                               np.ascontiguousarray(table.nearest_d2[:, :core_k]))
    for a, b, c in zip(searched, given, narrow):
        assert a.tobytes() == b.tobytes() == c.tobytes()


@pytest.mark.parametrize("nearest, d2, exc, msg", [
    (np.zeros((10, 3), np.int32), None, TypeError, "nearest and nearest_d2 go together"),
    (np.zeros((9, 3), np.int32), np.zeros((9, 3)), ValueError, "a row per point"),
    (np.zeros((10, 2), np.int32), np.zeros((10, 2)), ValueError, "at least min(min_samples, n) columns"),
    (np.full((10, 3), 10, np.int32), np.zeros((10, 3)), ValueError, "nearest must index rows of data"),
])
def test_given_nearest_table_is_checked(nearest, d2, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)):
        DG._core_geometry(gaussian(10, 2), 3, np.zeros(0, np.int32), 1.0, nearest, d2)


@pytest.mark.parametrize("data_seed", [0, 3])
@pytest.mark.parametrize("min_samples", [2, 5])
def test_auto_eps_equals_the_tree_query_route(monkeypatch, data_seed, min_samples):
    x = blobs_with_noise(800, 8, seed=data_seed)
    y = np.full(800, -1)
    y[np.random.default_rng(data_seed).choice(800, 40, replace=False)] = np.arange(40) % 4
    fitted = SeededDBSCAN(random_state=data_seed, min_samples=min_samples).fit(x, y)
    with monkeypatch.context() as m:
        _tree_query_route(m)
        queried = SeededDBSCAN(random_state=data_seed, min_samples=min_samples).fit(x, y)
    assert fitted.eps_ == queried.eps_
    np.testing.assert_array_equal(fitted.transduction_, queried.transduction_)
    assert (fitted.routes_["candidates"], queried.routes_["candidates"]) == ("native", "scipy")

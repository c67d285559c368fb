"""SpanningTreeCut's two routes to the tree, its memory guard and its scaling into float32's range."""

import os
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest
from sklearn.datasets import load_wine
from sklearn.preprocessing import StandardScaler

import kestrovan_beta._chains as chains
from kestrovan_beta import SpanningTreeCut
from kestrovan_beta import _tree_route as route


@pytest.fixture(scope="module")
def wine():
    X, y = load_wine(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    partial = np.where(np.random.default_rng(0).random(len(y)) < 0.2, y, -1)
    return X, partial


@pytest.mark.parametrize("n, d, metric, expected", [
    (500, 2, "euclidean", "pdist"),       # few points: the distances are cheap
    (5000, 2, "euclidean", "kd_tree"),
    (5000, 2, "EU", "kd_tree"),           # pdist's own spellings of the metric
    (20000, 8, "euclidean", "kd_tree"),
    (5000, 64, "euclidean", "pdist"),     # many dimensions: the search prunes little
    (20000, 64, "euclidean", "pdist"),
    (21000, 64, "euclidean", "kd_tree"),  # ... but beyond 2 GiB of distances the tree serves
    (50000, 2, "cityblock", "pdist"),     # only the Euclidean metric has the second route
    (50000, 2, "sqeuclidean", "pdist"),
])
def test_route_choice(n, d, metric, expected):
    assert route.choose_route(n, d, metric) == expected


def test_route_does_not_read_the_machine(wine, monkeypatch):
    """The same data takes the same route and gets the same labels whatever memory is free."""
    X, partial = wine
    expected = SpanningTreeCut().fit(X, partial)

    def unavailable():
        raise AssertionError("the route read the free memory")
    monkeypatch.setattr(route, "available_memory", unavailable)
    got = SpanningTreeCut().fit(X, partial)
    assert got.mst_route_ == expected.mst_route_
    assert (got.transduction_ == expected.transduction_).all()


def test_both_routes_give_the_same_labels(three_blobs, monkeypatch):
    X, y, _ = three_blobs
    rng = np.random.default_rng(3)
    X = np.vstack([X + rng.normal(scale=0.3, size=X.shape) for _ in range(30)])
    y = np.concatenate([y] + [np.full_like(y, -1)] * 29)
    fast = SpanningTreeCut().fit(X, y)
    assert fast.mst_route_ == "kd_tree"
    monkeypatch.setattr(route, "choose_route", lambda *args: "pdist")
    slow = SpanningTreeCut().fit(X, y)
    assert slow.mst_route_ == "pdist"
    assert (fast.transduction_ == slow.transduction_).all()


MEASURE = """
import sys, numpy as np
from kestrovan_beta.algorithms.src.algorithm1.binaries import spanprune as sp
def hwm():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) * 1024
n = int(sys.argv[1])
X = np.random.default_rng(0).normal(size=(n, 8))
labels = np.where(np.arange(n) % 100 == 0, np.arange(n) % 7, -1).astype(np.int8)
before = hwm()
c, w = sp.prim_mst(X, "cityblock")  # the Euclidean metric needs no distance vector
sp.clusterize(c, w, labels)
print(hwm() - before)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator adds its own overhead to the measured peak")
def test_memory_guard_matches_a_measured_fit():
    n = 4000
    root = str(pathlib.Path(chains.__file__).resolve().parents[1])
    out = subprocess.run([sys.executable, "-c", MEASURE, str(n)], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=root))
    measured = int(out.stdout)
    assert 0.9 * measured <= route.pdist_route_bytes(n) <= 1.15 * measured


@pytest.mark.parametrize("factor", [1e39, 1e-50, 2.0**-140, 1e120])
def test_scaled_points_give_the_unscaled_labels(wine, factor):
    X, partial = wine
    expected = SpanningTreeCut().fit(X, partial).transduction_
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = SpanningTreeCut().fit(X * factor, partial)
    assert (got.transduction_ == expected).all()


@pytest.mark.parametrize("factor, exponent", [(1.0, 0), (1e39, -6), (1e-50, 49)])
def test_scale_moves_only_what_needs_moving(wine, factor, exponent):
    assert route.distance_scale(wine[0] * factor, "euclidean") == (exponent, True)
    assert route.distance_scale(wine[0] * factor, "cosine") == (0, True)


def test_warns_when_no_scale_holds_every_distance():
    # two points 1e-60 apart beside a cloud 1e30 wide: 90 powers of ten, float32 holds 76
    X = np.vstack([np.random.default_rng(0).normal(scale=1e30, size=(20, 2)), [[0.0, 0.0], [1e-60, 0.0]]])
    y = np.full(22, -1)
    y[0], y[1] = 0, 1
    with pytest.warns(UserWarning, match="float32's normal range"):
        SpanningTreeCut().fit(X, y)
    # columns 1e-60 apart but no two points closer than 1: the tree's weights fit, no warning
    X = np.array([[0.0, 0.0], [1e-60, 1.0], [1e30, 0.0], [1e30, 2.0]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fitted = SpanningTreeCut().fit(X, np.array([0, -1, 1, -1]))
    assert fitted.transduction_.tolist() == [0, 0, 1, 1]

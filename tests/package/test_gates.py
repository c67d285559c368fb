"""The native routes that stand in for a dependency's call: opened by their
self-checks on whatever release is installed, closed where the dependency
answers otherwise, and reported per stage in each estimator's `routes_`."""

import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest
from sklearn.datasets import make_blobs

from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut, _gates

ROOT = str(pathlib.Path(_gates.__file__).resolve().parents[1])


def test_every_gate_opens_on_the_installed_releases():
    """The route tests run on the native routes here, on the pinned and on the oldest releases alike."""
    assert _gates.verdicts() == {"spanprune": {"distances": True},
                                 "pairweave": {"neighbours": True, "distances": True},
                                 "densegrow": {"neighbours": True}}


@pytest.fixture(scope="module")
def data():
    X, y = make_blobs(n_samples=600, centers=3, random_state=0)
    partial = np.where(np.arange(600) % 20 == 0, y, -1)
    return X, partial


@pytest.mark.parametrize("estimator, routes", [
    (SpanningTreeCut(), {"tree": "pdist", "distances": "native"}),
    (SpanningTreeCut(metric="cityblock"), {"tree": "pdist", "distances": "scipy"}),
    (MutualKNNSpreading(), {"neighbours": "native", "distances": "native"}),
    (SeededDBSCAN(), {"neighbours": "native", "candidates": "native"}),
    (SeededDBSCAN(eps=0.5), {"neighbours": "native"}),
    (SeededDBSCAN(metric="manhattan"), {"neighbours": "sklearn", "candidates": "sklearn"}),
], ids=repr)
def test_each_estimator_records_its_routes(data, estimator, routes):
    assert estimator.fit(*data).routes_ == routes


def test_kd_tree_route_recorded(data):
    X, y = data
    X = np.vstack([X + 0.01 * k for k in range(4)])
    y = np.concatenate([y] + [np.full_like(y, -1)] * 3)
    assert SpanningTreeCut().fit(X, y).routes_ == {"tree": "kd_tree", "distances": "native"}


def test_routes_belong_to_the_thread_that_fitted(data):
    """Fits in other threads at the same time do not mix their routes into a fit's."""
    X, y = data
    cases = [(SpanningTreeCut, {"metric": "cityblock"}, "scipy"), (SpanningTreeCut, {}, "native")]
    wrong = []

    def fit_many(cls, params, expected):
        for _ in range(6):
            if cls(**params).fit(X, y).routes_["distances"] != expected:
                wrong.append(params)
    threads = [threading.Thread(target=fit_many, args=case) for case in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not wrong


# Another release of the tree query, one that rounds its distances otherwise
# (one unit in the last place) and tests its radius a rounding short.
OTHER_RELEASE = """
import numpy as np, scipy.spatial
from sklearn.datasets import make_blobs
query, ball = scipy.spatial.KDTree.query, scipy.spatial.KDTree.query_ball_tree
scipy.spatial.KDTree.query = lambda self, *a, **k: (lambda d, i: (np.nextafter(d, np.inf), i))(*query(self, *a, **k))
scipy.spatial.KDTree.query_ball_tree = lambda self, other, r, *a, **k: ball(self, other, np.nextafter(r, 0), *a, **k)
from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut, _gates
print(_gates.verdicts())
X, y = make_blobs(n_samples=300, centers=3, random_state=0)
y[10:] = -1
print(MutualKNNSpreading().fit(X, y).routes_)
print(SeededDBSCAN(eps=0.5).fit(X, y).routes_)
print(SpanningTreeCut().fit(X, y).routes_)
"""


def test_a_query_that_answers_otherwise_closes_its_native_routes():
    out = subprocess.run([sys.executable, "-c", OTHER_RELEASE], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=ROOT)).stdout.splitlines()
    assert out == [
        str({"spanprune": {"distances": True}, "pairweave": {"neighbours": False, "distances": True},
             "densegrow": {"neighbours": False}}),
        str({"neighbours": "scipy", "distances": "native"}),
        str({"neighbours": "scipy"}),
        str({"tree": "pdist", "distances": "native"}),
    ]

"""The whole algorithm2 chain on generated data, from points to labels."""

import numpy as np
import pytest

from kbtest import load, make_blobs, make_moons, partial_labels
from kestrovan_beta import _AlgorithmInput
from kestrovan_beta._chains import run_algorithm2

PAIRWEAVE = load("pairweave")
ISLANDS = load("pairweave_islands")
BRIDGE = load("pairweave_bridge")
SPREAD = load("pairweave_spread")


@pytest.mark.parametrize("data, k, per_class", [
    (make_blobs(n=300, centers=3), 7, 3),
    (make_blobs(n=600, centers=5, dim=4, seed=2), 10, 2),
    (make_moons(n=300), 7, 3),
    (make_moons(n=500, seed=4, noise=0.08), 10, 5),
], ids=["blobs", "blobs-4d", "moons", "noisy-moons"])
def test_labels_match_the_classes(data, k, per_class):
    x, y = data
    partial = partial_labels(y, per_class)
    labels, error = run_algorithm2(x, partial, k)
    hidden = partial == -1
    assert error is None and labels.dtype == np.int32
    assert (labels[~hidden] == partial[~hidden]).all()
    assert (labels[hidden] == y[hidden]).mean() >= 0.97


def test_steps_by_hand():
    x, y = make_blobs(n=200, centers=2, seed=1)
    partial = partial_labels(y, 2)
    X = _AlgorithmInput(x, partial)
    mutual, mutual_w, knn, knn_w = PAIRWEAVE.mutual_knn(x, 6)
    conn, weights = PAIRWEAVE.informative_edges(X, 6, mutual, mutual_w)
    components, flags = ISLANDS.find_connected_components(X, conn)
    assert sorted(v for nodes, _ in components for v in nodes) == list(range(200))
    for nodes, flag in components:
        assert flag == int(any(partial[nodes] >= 0))
        assert (flags[nodes] == flag).all()
    BRIDGE.connect_unlabeled(knn, knn_w, components, flags, conn, weights)
    after, after_flags = ISLANDS.find_connected_components(X, conn)
    assert all(flag == 1 for _, flag in after)
    labels = partial.astype(np.int32)
    SPREAD.weighted_label_propagation(conn, weights, labels)
    assert (labels == y).all()


def test_unreachable_group_keeps_minus_one():
    # a far group of points with no labelled point among anyone's neighbours
    rng = np.random.default_rng(0)
    near = rng.normal(size=(60, 2))
    far = rng.normal(size=(20, 2)) + 100.0
    x = np.ascontiguousarray(np.vstack([near, far]))
    partial = np.full(80, -1)
    partial[:3] = 0
    labels, error = run_algorithm2(x, partial, 5)
    assert isinstance(error, SystemError) and str(error) == "NO PROGRESS :)"
    assert (labels[:60] == 0).all() and (labels[60:] == -1).all()


def test_same_random_state_same_labels():
    x, y = make_moons(n=400, seed=7, noise=0.1)
    partial = partial_labels(y, 4)
    runs = []
    for _ in range(2):
        np.random.seed(11)
        runs.append(run_algorithm2(x, partial, 8)[0])
    assert (runs[0] == runs[1]).all()

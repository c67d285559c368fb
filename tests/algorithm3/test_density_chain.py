"""The seeded density chain from points to class labels on generated data."""

import numpy as np
import pytest

from kbtest import make_blobs, make_moons, partial_labels
from kestrovan_beta._chains import run_algorithm3


def blobs_with_noise():
    x, y = make_blobs(n=600, centers=4, dim=3, seed=5, spread=0.8)
    noise = np.random.default_rng(5).uniform(x.min(), x.max(), size=(60, 3))
    nearest = np.argmin(((noise[:, None, :] - x[None, :, :]) ** 2).sum(-1), axis=1)
    return np.vstack([x, noise]), np.concatenate([y, y[nearest]])


@pytest.mark.parametrize("data, eps, min_samples, metric, p, floor", [
    (blobs_with_noise, 1.0, 5, "minkowski", 2, 0.97),
    (blobs_with_noise, 1.5, 5, "manhattan", 2, 0.97),
    (lambda: make_moons(n=400, seed=2), 0.2, 5, "minkowski", 2, 0.99),
    (lambda: make_moons(n=400, seed=2), 0.25, 5, "minkowski", 3, 0.99),
], ids=["blobs", "blobs manhattan", "moons", "moons p3"])
def test_recovers_known_classes(data, eps, min_samples, metric, p, floor):
    x, y = data()
    labels = partial_labels(y, per_class=3, seed=1)
    out = run_algorithm3(x, labels, eps, min_samples, metric, p)
    assert out.dtype == np.int32 and out.shape == y.shape
    unlabelled = labels == -1
    assert np.mean(out[unlabelled] == y[unlabelled]) >= floor
    assert (out[~unlabelled] == labels[~unlabelled]).all()


def test_without_labels_every_point_is_unlabelled():
    x, y = make_moons(n=200, seed=3)
    out = run_algorithm3(x, np.full(len(y), -1), 0.2, 5)
    assert (out == -1).all()


def test_the_neighbour_query_moves_its_own_bar_and_a_raising_listener_stops_the_fit():
    from kestrovan_beta import SeededDBSCAN, progress

    x, y = make_blobs(n=20000, centers=4, dim=3, seed=3, spread=0.8)
    labels = partial_labels(y, per_class=5, seed=2)
    reports = []
    with progress(lambda stage, done, total: reports.append((stage, done, total))):
        SeededDBSCAN(eps=0.3, random_state=0).fit(x, labels)
    mine = [(done, total) for stage, done, total in reports if stage == "neighbours within eps"]
    assert mine and mine[-1][0] == mine[-1][1] > 1
    assert all(0 <= done <= total == mine[-1][1] for done, total in mine)

    class Stop(Exception):
        pass

    def refuse(stage, done, total):
        if stage == "neighbours within eps":
            raise Stop(stage)

    with pytest.raises(Stop), progress(refuse):
        SeededDBSCAN(eps=0.3, random_state=0).fit(x, labels)

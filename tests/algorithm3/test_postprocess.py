"""Density-cluster post-processing: merging by centroid, noise to the nearest centroid."""

import re
import types

import numpy as np
import pytest
from sklearn.metrics import DistanceMetric

import density_reference as ref
from kbtest import load, raises

PP = load("postprocess")
post = PP.densegrow_postprocess


def pts(*rows):
    return np.array(rows, dtype=np.float64).reshape(len(rows), -1)


def i32(*values):
    return np.array(values, dtype=np.int32)


CASES = [
    ("nothing to do", pts(0, 1, 5), i32(0, 0, 1), [0, 0, 1]),
    ("only noise", pts(0, 1, 5), i32(-1, -1, -1), [-1, -1, -1]),
    # -2 joins 1 (centroid 10 is nearer than 0); the noise point at 4.5 is then
    # nearer to the merged centroid of 1 (8.5) than to 0, though not to the old one (10)
    ("merge, then noise by merged centroids", pts(0, 0, 10, 10, 7, 7, 4.5), i32(0, 0, 1, 1, -2, -2, -1),
     [0, 0, 1, 1, 1, 1, 1]),
    ("tie goes to the smaller label", pts(10, 0, 5), i32(5, 2, -2), [5, 2, 2]),
    ("no labelled cluster", pts(0, 1, 2, 3), i32(-2, -2, -3, -1), [-1, -1, -1, -1]),
    ("an infinite distance never wins", pts(1e300, -1e300), i32(0, -1), [0, -1]),
    ("finite beats infinite", pts(1e300, 0, -1e100, -5), i32(0, 1, -1, -2), [0, 1, 1, 1]),
    # the merge finds only infinite distances, so its points become noise and go one by one
    ("unmerged cluster turns to noise", pts(1e300, 0, -1e300, 0), i32(0, -2, -2, 1), [0, 1, -1, 1]),
]


@pytest.mark.parametrize("name, points, labels, expected", CASES, ids=[c[0] for c in CASES])
def test_cases(name, points, labels, expected):
    out = post(points, labels)
    assert out is labels and labels.tolist() == expected


@pytest.mark.parametrize("metric, p, expected", [
    (None, None, 1),  # the defaults: Euclidean
    ("minkowski", 2, 1),
    ("minkowski", 1, 0),
    ("manhattan", 7, 0),
    ("chebyshev", 1, 1),
])
def test_metric(metric, p, expected):
    # from the origin: (3, 0) is 3 away in every metric; (2, 2) is 2.83 (Euclidean), 4 (Manhattan), 2 (Chebyshev)
    labels = i32(0, 1, -1)
    args = {} if metric is None else {"metric": metric, "p": p}
    post(pts([3, 0], [2, 2], [0, 0]), labels, **args)
    assert labels[2] == expected


class Sub(np.ndarray):
    pass


@pytest.mark.parametrize("layout", ["strided view", "subclass"])
def test_labels_written_in_place(layout):
    points = pts(0, 0, 10, 7, 4.5)
    base = np.repeat(i32(0, 0, 1, -2, -1), 2)
    labels = base[::2] if layout == "strided view" else base[::2].copy().view(Sub)
    out = post(points, labels)
    assert out is labels
    assert np.asarray(labels).tolist() == [0, 0, 1, 1, 1]
    if layout == "strided view":
        assert base.tolist() == [0, 0, 0, 0, 1, 1, 1, -2, 1, -1]  # only the viewed entries change


def generated(count, seed):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        n = int(rng.integers(0, 40))
        points = rng.normal(size=(n, int(rng.integers(1, 4)))) * 10
        if rng.random() < 0.3:
            points = np.round(points)  # ties
        if rng.random() < 0.1 and n:
            points[rng.integers(n)] = np.nan
        labels = rng.integers(-5, 4, size=n).astype(np.int32)
        metric, p = [("minkowski", 2), ("minkowski", 1), ("chebyshev", 3), ("manhattan", 2)][rng.integers(4)]
        yield points, labels, metric, p


def outcome(f, points, labels, metric, p):
    try:
        f(points, labels, metric, p)
        return "ok", labels.tolist()
    except Exception as e:  # the error and what was written before it
        return repr(e), labels.tolist()


@pytest.mark.parametrize("rebind", [None, "np", "DistanceMetric"])
def test_matches_the_model_on_generated_data(monkeypatch, rebind):
    if rebind == "np":
        monkeypatch.setattr(PP, "np", types.SimpleNamespace(**{k: getattr(np, k) for k in ("unique", "array", "mean")}))
    if rebind == "DistanceMetric":
        monkeypatch.setattr(PP, "DistanceMetric", types.SimpleNamespace(get_metric=DistanceMetric.get_metric))
    errors = 0
    for points, labels, metric, p in generated(150, seed=11):
        got = outcome(post, points, labels.copy(), metric, p)
        assert got == outcome(ref.postprocess, points, labels.copy(), metric, p)
        errors += got[0] != "ok"
    assert errors  # some NaN rows were met


def test_error_keeps_the_points_relabelled_before_it():
    points = pts(0, 1, 2, np.nan, 9)
    labels = i32(0, -1, -1, -1, -1)
    with pytest.raises(ValueError, match="NaN"):
        post(points, labels)
    assert labels.tolist() == [0, 0, 0, -1, -1]


def test_rebound_distance_metric_is_asked_pair_by_pair(monkeypatch):
    calls = []

    class Metric:
        def __init__(self, inner):
            self.inner = inner

        def pairwise(self, *args, **kwargs):
            calls.append([(type(a), len(a)) for a in args] + [kwargs])
            return self.inner.pairwise(*args)

    def get_metric(name, **kwargs):
        calls.append((name, kwargs))
        return Metric(DistanceMetric.get_metric(name, **kwargs))

    monkeypatch.setattr(PP, "DistanceMetric", types.SimpleNamespace(get_metric=get_metric))
    labels = i32(0, 1, -2, -1, -1)
    post(pts(0, 10, 7, 4, 12), labels)
    assert labels.tolist() == [0, 1, 1, 0, 1]
    assert calls[0] == ("minkowski", {"p": 2})
    assert calls[1:] == [[(list, 1), (list, 1), {}]] * (2 + 2 * 2)  # one merge, two noise points, two centroids


def test_rebound_numpy_is_used(monkeypatch):
    seen = []
    fake = types.SimpleNamespace(
        unique=lambda a: seen.append("unique") or np.unique(a),
        array=lambda a: seen.append("array") or np.array(a),
        mean=lambda a, axis: seen.append("mean") or np.mean(a, axis=axis))
    monkeypatch.setattr(PP, "np", fake)
    labels = i32(0, 1, -2, -1)
    post(pts(0, 10, 7, 4), labels)
    assert labels.tolist() == [0, 1, 1, 0]
    assert seen == ["unique"] + ["array", "mean"] * 3 + ["unique"] + ["array", "mean"] * 2


def readonly(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("points, labels, kwargs, exc, msg", [
    (pts(0, 1), [0, -1], {}, TypeError, "Argument 'labels' has incorrect type (expected numpy.ndarray, got list)"),
    (pts(0, 1), np.array([0, -1]), {}, ValueError, "Buffer dtype mismatch, expected 'int32_t' but got 'long'"),
    (pts(0, 1), i32(0, -1).reshape(1, 2), {}, ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (pts(0, 1), readonly(i32(0, -1)), {}, ValueError, None),
    (None, i32(0, -1), {}, TypeError, "points must be an array, not None"),
    (pts(0, 1), None, {}, TypeError, "labels must be an array, not None"),
    (pts(0, 1, 2), i32(-1, -1), {}, ValueError, "labels has 2 entries but points has 3 rows"),
    (pts(0, 1), i32(-1, -1, -1), {}, ValueError, "labels has 3 entries but points has 2 rows"),
    (pts(0, 1), i32(0, -1), {"metric": "nonsense"}, ValueError, "Unrecognized metric 'nonsense'"),
    (pts(0, 1), i32(0, -1), {"metric": b"x"}, TypeError,
     "Argument 'metric' has incorrect type (expected str, got bytes)"),
])
def test_bad_input(points, labels, kwargs, exc, msg):
    with pytest.raises(exc, match=None if msg is None else "^" + re.escape(msg) + "$"):
        post(points, labels, **kwargs)


def test_length_mismatch_with_clusters_is_numpys_error():
    with pytest.raises(IndexError, match="boolean index did not match indexed array"):
        post(pts(0, 1, 2), i32(0, -1))

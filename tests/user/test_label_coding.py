"""Class values to chain codes and back, and the refusals that come before any chain runs."""

import re

import warnings

import numpy as np
import pytest
from scipy import sparse

from estimator_kit import ESTIMATORS
from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut
from kestrovan_beta._validation import LabelCoding


@pytest.mark.parametrize("y, classes", [
    (np.array([42, -1, 3, 10, -1, 3]), [3, 10, 42]),
    (np.array([2.0, -1.0, 0.0, 2.0]), [0.0, 2.0]),
    (np.array(["dog", "-1", "cat", "dog"]), ["cat", "dog"]),
    (np.array(["dog", -1, "cat", "dog"], dtype=object), ["cat", "dog"]),
    (np.array([4, -1, 2, 4], dtype=object), [2, 4]),  # a data frame's column of Python integers
    (np.array([True, False, True]), [False, True]),
    ([5, -1, 9], [5, 9]),
])
@pytest.mark.parametrize("dtype", [np.int8, np.int32])
def test_round_trip(y, classes, dtype):
    coding, codes = LabelCoding.fit_encode(y, len(y), dtype)
    assert codes.dtype == dtype
    assert list(coding.classes) == classes
    y = np.asarray(y)
    labelled = codes >= 0
    assert (np.asarray(coding.classes)[codes[labelled]] == y[labelled]).all()
    assert (coding.decode(codes) == y).all()


@pytest.mark.parametrize("y, marker, kind", [
    (np.array([4, -1, 9]), -1, "i"),
    (np.array(["a", "-1", "b"]), "-1", "U"),
    (np.array([1.0, -1.0]), -1.0, "f"),
    (np.array([1, 2], dtype=np.uint8), -1, "i"),
])
def test_unreached_points_decode_to_minus_one(y, marker, kind):
    coding, codes = LabelCoding.fit_encode(y, len(y), np.int32)
    codes[0] = -1
    out = coding.decode(codes)
    assert out[0] == marker and out.dtype.kind == kind
    assert (out[1:][codes[1:] >= 0] == y[1:][codes[1:] >= 0]).all()


def _points(n, d=2):
    return np.random.default_rng(0).normal(size=(n, d))


def _y(n, labelled=((0, 0), (1, 1))):
    y = np.full(n, -1)
    for i, c in labelled:
        y[i] = c
    return y


BAD_INPUT = [
    ("lengths", _points(20), _y(19), "y has 19 labels but X has 20 rows"),
    ("no label", _points(20), np.full(20, -1), "y has no labelled point"),
    ("nan", np.where(np.eye(20, 2, dtype=bool), np.nan, _points(20)), _y(20), "Input X contains NaN"),
    ("inf", np.where(np.eye(20, 2, dtype=bool), np.inf, _points(20)), _y(20), "Input X contains infinity"),
    ("nan y", _points(20), np.r_[0.0, np.nan, np.full(18, -1.0)], "Input y contains NaN; mark unlabelled"),
    ("continuous y", _points(20), np.r_[0.5, 1.5, np.full(18, -1.0)], "Unknown label type"),
    ("mixed y", _points(3), np.array([1, "a", -1], dtype=object), "mixes strings and numbers"),
    ("numbers with '-1'", _points(3), np.array([1, "-1", 0], dtype=object),
     'y mixes numbers and strings: its class labels are numbers but it marks unlabelled points with the string "-1"'),
    ("None y", _points(3), np.array(["a", None, "b"], dtype=object),
     'y holds None or NaN entries; mark unlabelled points with -1 (or "-1" among string labels)'),
    ("NaN y", _points(3), np.array(["a", np.nan, "b"], dtype=object), "y holds None or NaN entries"),
    ("bytes y", _points(3), np.array([b"a", b"-1", b"b"]), "labels represented as bytes"),
    ("sparse X", sparse.csr_matrix(_points(20)), _y(20), "needs dense coordinates, but X is a sparse matrix"),
    ("huge X", _points(20) * 1e200, _y(20), "X holds values above 1e150"),
    ("huge negative X", np.where(np.eye(20, 2, dtype=bool), -1e151, _points(20)), _y(20), "X holds values above 1e150"),
    ("1-d X", np.zeros(20), _y(20), "Expected 2D array, got 1D array"),
    ("empty X", np.zeros((0, 2)), np.zeros(0), "0 sample(s)"),
]


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("case, X, y, message", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_data_refused_before_any_chain(no_chain, cls, case, X, y, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        cls().fit(X, y)


def test_spanning_tree_refuses_more_points_than_memory_holds(no_chain, monkeypatch):
    monkeypatch.setattr("kestrovan_beta._estimators._physical_memory", lambda: 2**30)
    X = _points(20000)
    with pytest.raises(ValueError, match=re.escape("about 1.9 GiB, more than this machine's 1.0 GiB: that route "
                                                   "does not fit; metric='euclidean' takes the KD-tree route")):
        SpanningTreeCut(metric="cityblock").fit(X, _y(20000))


BAD_SETTINGS = [
    (SpanningTreeCut(), _points(400), np.arange(400) % 129, "y has 129 classes, more than the 128"),
    (SpanningTreeCut(metric="no-such-distance"), _points(20), _y(20), "metric='no-such-distance' is not a distance"),
    (SpanningTreeCut(metric=None), _points(20), _y(20), "The 'metric' parameter of SpanningTreeCut must be an instance of 'str'"),
    (MutualKNNSpreading(n_neighbors=20), _points(20), _y(20), "n_neighbors=20 needs more than 20 points, X has 20"),
    (MutualKNNSpreading(n_neighbors=0), _points(20), _y(20), "The 'n_neighbors' parameter of MutualKNNSpreading must be an int in the range [1, 715827881]. Got 0"),
    (MutualKNNSpreading(n_neighbors=2.5), _points(20), _y(20), "must be an int in the range [1, 715827881]. Got 2.5"),
    (MutualKNNSpreading(n_neighbors=1), _points(1), np.array([0]), "X has 1 sample"),
    (MutualKNNSpreading(n_neighbors=1), np.zeros((3, 2)), np.array([0, -1, -1]), "X has 3 rows but 1 distinct point"),
    (MutualKNNSpreading(n_neighbors=5), np.repeat(_points(5), 2, axis=0), _y(10),
     "n_neighbors=5 needs more than 5 points, X has 5 distinct points among its 10 rows"),
    (MutualKNNSpreading(n_jobs=0), _points(20), _y(20), "n_jobs must be None or a nonzero integer, got 0"),
    (MutualKNNSpreading(), _points(20) * 1e39, _y(20), "beyond float32's range"),
    (MutualKNNSpreading(), np.where(np.eye(20, 2, dtype=bool), -1e39, _points(20)), _y(20), "beyond float32's range"),
    (MutualKNNSpreading(random_state="x"), _points(20), _y(20), "The 'random_state' parameter of MutualKNNSpreading must be"),
    (SeededDBSCAN(eps=0.0), _points(20), _y(20), "The 'eps' parameter of SeededDBSCAN must be a str among {'auto'} or a float in the range (0.0, inf). Got 0.0"),
    (SeededDBSCAN(eps="big"), _points(20), _y(20), "Got 'big' instead"),
    (SeededDBSCAN(eps=np.inf), _points(20), _y(20), "Got inf instead"),
    (SeededDBSCAN(min_samples=0), _points(20), _y(20), "The 'min_samples' parameter of SeededDBSCAN must be an int in the range [1, 2147483647]"),
    (SeededDBSCAN(min_samples=21), _points(20), _y(20),
     "min_samples=21 is more than the points of X (20), so no point could be a core point; use min_samples of at most 20"),
    (SeededDBSCAN(min_samples=11, eps=1.0), np.repeat(_points(10), 2, axis=0), _y(20),
     "min_samples=11 is more than the points of X (10 distinct points among its 20 rows)"),
    (SeededDBSCAN(metric="mahalanobis"), _points(20), _y(20), "The 'metric' parameter of SeededDBSCAN must be a str among"),
    (SeededDBSCAN(p=0), _points(20), _y(20), "The 'p' parameter of SeededDBSCAN must be an int in the range [1, 2147483647]. Got 0"),
]


@pytest.mark.parametrize("estimator, X, y, message", BAD_SETTINGS, ids=lambda v: "" if not isinstance(v, str) else v[:30])
def test_bad_settings_refused_before_any_chain(no_chain, estimator, X, y, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        estimator.fit(X, y)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_many_classes_fit_without_warnings(cls):
    y = np.full(40, -1)
    y[:30] = np.arange(30)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cls(random_state=0).fit(_points(40) * 5, y)

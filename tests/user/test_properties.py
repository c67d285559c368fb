"""Properties of the estimators on small generated data (duplicates, ties on a
lattice, constant columns, one dimension, a single labelled point per class,
string and integer labels):

- every label given is a class of `classes_`, or the unlabelled mark;
- the labels do not depend on the order of the rows or on `n_jobs`;
- copies of a row share a label;
- `predict` on the fitted points gives `transduction_`;
- junk input is refused with a ValueError or TypeError that says why.
"""

import random
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays
from sklearn.base import clone

from kestrovan_beta import MethodChooser, MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut

# Fixed examples (the same run every time), nothing written to disk.
SETTINGS = settings(max_examples=25, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow])

NAMES = {"int": np.array([10, 3, 42]), "str": np.array(["ant", "bee", "cat"])}
MARK = {"int": -1, "str": "-1"}


@st.composite
def labelled_sets(draw):
    """(X, y, kind): up to 24 points on a small lattice in 1 to 3 dimensions,
    every class labelled at least once."""
    n = draw(st.integers(4, 24))
    d = draw(st.integers(1, 3))
    spacing = draw(st.sampled_from([1.0, 0.25, 1e-3]))
    X = draw(arrays(np.int8, (n, d), elements=st.integers(-3, 3))).astype(np.float64) * spacing
    if d > 1 and draw(st.booleans()):
        X[:, draw(st.integers(0, d - 1))] = 2.5  # a constant column
    if np.unique(X, axis=0).shape[0] < 3:  # at least three distinct points
        X[:3, 0] = [-7.0, 0.0, 7.0]
    n_classes = draw(st.integers(1, 3))
    rows = draw(st.permutations(range(n)))
    extra = draw(st.integers(0, n - n_classes))
    codes = np.full(n, -1)
    codes[rows[:n_classes]] = np.arange(n_classes)  # one point per class at least
    codes[rows[n_classes:n_classes + extra]] = draw(
        arrays(np.int64, extra, elements=st.integers(0, n_classes - 1)))
    kind = draw(st.sampled_from(sorted(NAMES)))
    y = np.where(codes < 0, MARK[kind], NAMES[kind][np.maximum(codes, 0)])
    return X, y, kind


def models(n_distinct):
    return {
        "tree": SpanningTreeCut(random_state=0),
        "graph": MutualKNNSpreading(n_neighbors=min(3, n_distinct - 1), random_state=0),
        "dbscan": SeededDBSCAN(eps=0.6, min_samples=2, random_state=0),
        "dbscan auto": SeededDBSCAN(min_samples=min(3, n_distinct), random_state=0),
        "chooser": MethodChooser(n_repeats=1, random_state=0),
    }


def fitted(model, X, y, **params):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # unreached points; the chooser's untested first candidate
        return clone(model).set_params(**params).fit(X, y)


@pytest.mark.parametrize("name", ["tree", "graph", "dbscan", "dbscan auto", "chooser"])
@SETTINGS
@given(data=labelled_sets(), order=st.randoms(use_true_random=False))
# three distinct points among six rows: fewer than any default candidate of the chooser needs
@example(data=(np.array([[-7.0], [0.0], [7.0], [0.0], [0.0], [0.0]]), np.array([10, -1, -1, -1, -1, -1]), "int"),
         order=random.Random(0))
def test_labels(name, data, order):
    X, y, kind = data
    model = models(np.unique(X, axis=0).shape[0])[name]
    first = fitted(model, X, y)
    labels = first.transduction_
    assert set(labels.tolist()) <= set(first.classes_.tolist()) | {MARK[kind]}
    np.testing.assert_array_equal(first.predict(X), labels)
    _, copy_of = np.unique(X, axis=0, return_inverse=True)
    for group in np.unique(copy_of):
        assert len(set(labels[copy_of == group].tolist())) == 1
    perm = np.array(order.sample(range(X.shape[0]), X.shape[0]))
    for n_jobs in (1, 2):
        again = fitted(model, X[perm], y[perm], n_jobs=n_jobs)
        np.testing.assert_array_equal(again.transduction_, labels[perm])
        np.testing.assert_array_equal(again.classes_, first.classes_)


def junk():
    """(X, y) pairs that no estimator can take."""
    good = np.arange(12, dtype=np.float64).reshape(6, 2)
    labels = np.array([0, 1, -1, -1, -1, -1])
    bad_x = st.one_of(
        st.just(good[:, 0]),  # one-dimensional
        st.just(good.reshape(6, 1, 2)),  # three-dimensional
        st.just(good[:0]),  # no rows
        st.just(good[:, :0]),  # no columns
        st.just(good.astype(complex)),
        st.just(good.astype(str).astype(object) + "x"),
        st.sampled_from([np.nan, np.inf, -np.inf, 1e200, -1e300]).map(lambda v: np.where(good == 5, v, good)),
    )
    bad_y = st.one_of(
        st.just(labels[:4]),  # too short
        st.just(labels.reshape(2, 3)),
        st.just(np.full(6, -1)),  # no labelled point
        st.just(np.array([0.5, 1, -1, -1, -1, -1])),
        st.just(np.array([np.nan, 1, -1, -1, -1, -1])),
        st.just(np.array([1, "a", -1, -1, -1, -1], dtype=object)),
    )
    return st.one_of(st.tuples(bad_x, st.just(labels)), st.tuples(st.just(good), bad_y))


@pytest.mark.parametrize("name", ["tree", "graph", "dbscan", "dbscan auto", "chooser"])
@SETTINGS
@given(data=junk())
def test_junk_is_refused_with_a_message(name, data):
    X, y = data
    model = models(6)[name]
    with pytest.raises((ValueError, TypeError)) as refused:
        fitted(model, X, y)
    assert str(refused.value).strip()

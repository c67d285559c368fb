"""Argument matching and conversion rules, seen through the modules' functions.

Every case here fails (or passes) in the binding, before a function's body runs.
"""

import re

import numpy as np
import pytest

from kbtest import load


def fn(module, name):
    return getattr(load(module), name)


X = np.ascontiguousarray(np.arange(24, dtype=np.float64).reshape(8, 3))


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def exact(msg):
    return "^" + re.escape(msg) + "$"


MUTUAL_KNN_CASES = [
    # (args, kwargs, exception, message or None for the exporter's own wording)
    ((np.asfortranarray(X), 1), {}, ValueError, None),
    ((X.astype(np.float32), 1), {}, ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
    ((X.astype(np.int64), 1), {}, ValueError, "Buffer dtype mismatch, expected 'double' but got 'long'"),
    ((X.astype(">f8"), 1), {}, ValueError, None),
    ((readonly(X), 1), {}, ValueError, None),
    ((X[:, 0].copy(), 1), {}, ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ((X.tolist(), 1), {}, TypeError, None),
    ((X, "5"), {}, TypeError, "an integer is required"),
    ((X, None), {}, TypeError, "an integer is required"),
    ((X, 2**31), {}, OverflowError, "value too large to convert to int"),
    ((X, -2**31 - 1), {}, OverflowError, "value too large to convert to int"),
    ((X, 1, "2"), {}, TypeError, "an integer is required"),
    ((X, 1), {"k": 1}, TypeError, "mutual_knn() got multiple values for keyword argument 'k'"),
    ((X,), {}, TypeError, "mutual_knn() takes at least 2 positional arguments (1 given)"),
    ((), {"k": 1}, TypeError, "mutual_knn() takes at least 2 positional arguments (0 given)"),
    ((X, 1, 2, 3), {}, TypeError, "mutual_knn() takes at most 3 positional arguments (4 given)"),
    ((X, 1), {"q": 2}, TypeError, "mutual_knn() got an unexpected keyword argument 'q'"),
]


@pytest.mark.parametrize("args, kwargs, exc, msg", MUTUAL_KNN_CASES)
def test_mutual_knn_binding(args, kwargs, exc, msg):
    f = fn("pairweave", "mutual_knn")
    with pytest.raises(exc, match=exact(msg) if msg else None):
        f(*args, **kwargs)


def test_scalar_conversions_truncate_and_accept_integer_like():
    f = fn("pairweave", "mutual_knn")
    base = f(X, 3)
    for k in (3.9, np.int16(3), True + 2):
        other = f(X, k)
        np.testing.assert_array_equal(other[2], base[2])
    f(X=X, k=3, p=1)


D = np.ones((3, 2), dtype=np.float32)
LAB = np.arange(2, dtype=np.int64)
CON = np.arange(3, dtype=np.int64)
W = np.ones(3, dtype=np.float32)

FIND_IDX_CASES = [
    ((D.astype(np.float64), LAB, CON, W), ValueError, "Buffer dtype mismatch, expected 'DTYPE32_t' but got 'double'"),
    ((D, LAB.astype(np.int32), CON, W), ValueError, "Buffer dtype mismatch, expected 'ITYPE_t' but got 'int'"),
    ((D, readonly(LAB), CON, W), ValueError, None),
    ((D, LAB, CON.tolist(), W), TypeError,
     "Argument 'connections' has incorrect type (expected numpy.ndarray, got list)"),
    ((D, LAB, CON, W.astype(np.float64)), ValueError, "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
    ((D, LAB, CON, W[::2]), ValueError, None),
    ((D[0], LAB, CON, W), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
]


@pytest.mark.parametrize("args, exc, msg", FIND_IDX_CASES)
def test_find_idx_set_binding(args, exc, msg):
    f = fn("pairweave", "_find_idx_set")
    with pytest.raises(exc, match=exact(msg) if msg else None):
        f(*args)


def test_const_and_strided_buffers_are_read_in_place():
    f = fn("pairweave", "_find_idx_set")
    big = np.zeros((6, 4), dtype=np.float32)
    big[::2, ::2] = [[5, 1], [2, 9], [4, 4]]
    dist = readonly(big)[::2, ::2]  # read-only and strided: both accepted for a const view
    assert f(dist, np.array([0, 1], np.int64), np.array([0, 1, 2], np.int64),
             np.array([1, 1, 0], np.float32)) == {0, 1}


def expand_args(**over):
    n = 3
    args = dict(data=np.zeros((n, 2)), min_samples=1, labels=np.full(n, -1, np.int32),
                cluster_labels=np.full(n, -1, np.int32), visited=np.zeros(n, np.int8),
                point_idx=0, cluster_id=-2, tree_ball_proximity=[[0], [1], [2]])
    args.update(over)
    return args


EXPAND_CASES = [
    ({"point_idx": 1.5}, TypeError, "'float' object cannot be interpreted as an integer"),
    ({"point_idx": 2**70}, OverflowError, "cannot fit 'int' into an index-sized integer"),
    ({"tree_ball_proximity": ((0,), (1,), (2,))}, TypeError,
     "Argument 'tree_ball_proximity' has incorrect type (expected list, got tuple)"),
    ({"visited": np.zeros(3, np.int16)}, ValueError, "Buffer dtype mismatch, expected 'char' but got 'short'"),
    ({"labels": np.full(3, -1, np.int64)}, ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
]


@pytest.mark.parametrize("over, exc, msg", EXPAND_CASES)
def test_expand_cluster_binding(over, exc, msg):
    f = fn("densegrow", "expand_cluster")
    with pytest.raises(exc, match=exact(msg)):
        f(**expand_args(**over))


@pytest.mark.parametrize("visited", [np.zeros(3, np.int8), np.zeros(3, np.uint8)])
def test_char_buffers_take_either_sign(visited):
    f = fn("densegrow", "expand_cluster")
    args = expand_args(visited=visited)
    f(**args)
    assert args["cluster_labels"][0] == -2 and visited[0] == 1


class Str(str):
    pass


@pytest.mark.parametrize("metric, msg", [
    (b"euclidean", "Argument 'metric' has incorrect type (expected str, got bytes)"),
    (Str("euclidean"), "Argument 'metric' has incorrect type (expected str, got Str)"),
])
def test_str_parameters_are_exact(metric, msg):
    f = fn("spanprune", "prim_mst")
    with pytest.raises(TypeError, match=exact(msg)):
        f(np.zeros((2, 2)), metric)


def test_type_tests_run_in_parameter_order():
    f = fn("spanprune", "prim_mst")
    msg_x = "Argument 'X' has incorrect type (expected numpy.ndarray, got list)"
    for metric in ("euclidean", 3):
        with pytest.raises(TypeError, match=exact(msg_x)):
            f([[0.0, 0.0]], metric)
    with pytest.raises(TypeError, match=exact("Argument 'metric' has incorrect type (expected str, got int)")):
        f(np.zeros((2, 2)), 3)


def test_type_tests_come_after_conversions():
    f = fn("pairweave", "_find_idx_set")
    with pytest.raises(ValueError, match=exact("Buffer dtype mismatch, expected 'float32_t' but got 'double'")):
        f(D, LAB, CON.tolist(), W.astype(np.float64))


@pytest.mark.parametrize("kwargs, exc, msg", [
    ({"max_iterations": -1}, OverflowError, "can't convert negative value to size_t"),
    ({"tolerance": "x"}, TypeError, "must be real number, not str"),
    ({"initial_labels": np.zeros(2, np.int64)}, ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
])
def test_propagation_scalars(kwargs, exc, msg):
    f = fn("pairweave_spread", "weighted_label_propagation")
    pw = load("pairweave")
    args = dict(connections=pw.GraphWrapper(2, 0, 1), weights=pw.GraphWrapper(2, 1, 1),
                initial_labels=np.zeros(2, np.int32))
    args.update(kwargs)
    with pytest.raises(exc, match=exact(msg)):
        f(**args)

"""_find_idx_set: the positions through which labelled points are reached most cheaply."""

import re

import numpy as np
import pytest

import pairweave_reference as ref

INF, NAN = np.inf, np.nan
D3 = [[5, 1], [2, 9], [4, 4]]


def call(pw, dist, labels, conn, weights):
    return pw._find_idx_set(
        np.asarray(dist, dtype=np.float32),
        np.asarray(labels, dtype=np.int64),
        np.asarray(conn, dtype=np.int64),
        np.asarray(weights, dtype=np.float32),
    )


@pytest.mark.parametrize(
    "dist,labels,conn,weights,expected",
    [
        (D3, [0, 1], [0, 1, 2], [1, 1, 0], {0, 1}),
        (D3, [0, 1], [0, 1, 2], [1, 1, 1], {0, 1}),
        (D3, [1, 0], [0, 1, 2], [1, 1, 0], {0, 1}),
        (D3, [], [0, 1, 2], [1, 1, 0], set()),
        (D3, [0, 1], [2], [7], {0}),
        (D3, [1, 1, 1], [0, 1, 2], [1, 1, 0], {0}),
        # ties go to the first position; a repeated neighbour ties with itself
        ([[1, 1], [1, 1]], [0, 1], [1, 0, 1], [2, 2, 2], {0}),
        # the sum is single precision: 1 + 2**-30 rounds to 1 and ties
        ([[1.0], [1.0]], [0], [1, 0], [2.0**-30, 0.0], {0}),
        # NaN and +inf never win; a column without a finite sum picks nothing
        ([[NAN, 3], [INF, 2]], [0, 1], [0, 1], [0, 0], {1}),
        ([[NAN, NAN], [INF, NAN]], [0, 1], [0, 1], [0, 0], set()),
        ([[1, 2]], [0, 1], [0], [NAN], set()),
        # an empty neighbour list selects nothing
        (D3, [0, 1], [], [], set()),
        # -inf sums win
        ([[1], [-INF]], [0], [0, 1], [0, 0], {1}),
    ],
)
def test_cases(pairweave, dist, labels, conn, weights, expected):
    assert call(pairweave, dist, labels, conn, weights) == expected


@pytest.mark.parametrize("seed,cols", [(0, 3), (1, 12), (2, 16), (3, 37), (4, 70)])
def test_matches_definition(pairweave, seed, cols):
    rng = np.random.default_rng(seed)
    rows = 40
    dist = rng.integers(0, 6, size=(rows, cols)).astype(np.float32)  # many ties
    dist[rng.random(dist.shape) < 0.05] = np.nan
    dist[rng.random(dist.shape) < 0.05] = np.inf
    for _ in range(20):
        conn = rng.integers(0, rows, size=rng.integers(0, 9))
        w = rng.integers(0, 3, size=len(conn)).astype(np.float32)
        labels = rng.integers(0, cols, size=rng.integers(0, 2 * cols))
        got = call(pairweave, dist, labels, conn, w)
        assert got == ref.find_idx_set(dist, labels, conn, w)
        # every column once, in any order: the same set
        perm = rng.permutation(cols)
        assert call(pairweave, dist, perm, conn, w) == ref.find_idx_set(dist, range(cols), conn, w)


def test_strided_and_read_only_views(pairweave):
    rng = np.random.default_rng(7)
    big = rng.random((30, 16)).astype(np.float32)
    dist = big[::2, ::3]  # non-contiguous both ways
    dist.setflags(write=False)
    conn = np.arange(15, dtype=np.int64)[::-2]  # negative stride
    w = rng.random(len(conn)).astype(np.float32)
    labels = np.arange(dist.shape[1], dtype=np.int64)
    expected = ref.find_idx_set(dist, labels, conn, w)
    assert pairweave._find_idx_set(dist, labels, conn, w) == expected
    longer = np.r_[w, np.float32(0)]  # extra weights are ignored
    assert pairweave._find_idx_set(dist, labels, conn, longer) == expected


def _args():
    return dict(
        distances=np.zeros((3, 2), dtype=np.float32),
        labels=np.array([0, 1], dtype=np.int64),
        connections=np.array([0, 2], dtype=np.int64),
        weights=np.zeros(2, dtype=np.float32),
    )


@pytest.mark.parametrize(
    "change,exc,msg",
    [
        ({"distances": None}, TypeError, "distances must be an array, not None"),
        ({"labels": None}, TypeError, "labels must be an array, not None"),
        ({"connections": None}, TypeError, "connections must be an array, not None"),
        ({"weights": None}, TypeError, "weights must be an array, not None"),
        ({"labels": np.array([0, 2])}, IndexError, "labels holds column 2, outside the 2 columns of distances"),
        ({"labels": np.array([-1])}, IndexError, "labels holds column -1, outside the 2 columns of distances"),
        ({"connections": np.array([0, 3])}, IndexError, "connections holds row 3, outside the 3 rows of distances"),
        ({"connections": np.array([-1, 0])}, IndexError, "connections holds row -1, outside the 3 rows of distances"),
        ({"connections": np.array([2**32])}, IndexError, "connections holds row 4294967296"),
        ({"weights": np.zeros(1, dtype=np.float32)}, ValueError, "weights has 1 entries, fewer than the 2 of connections"),
        ({"connections": [0, 1]}, TypeError,
         "Argument 'connections' has incorrect type (expected numpy.ndarray, got list)"),
        ({"connections": np.array([0, 1], dtype=np.int32)}, ValueError,
         "Buffer dtype mismatch, expected 'ITYPE_t' but got 'int'"),
        ({"connections": np.zeros((1, 2), dtype=np.int64)}, ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ({"distances": np.zeros((3, 2))}, ValueError, "Buffer dtype mismatch, expected 'DTYPE32_t' but got 'double'"),
        ({"weights": np.zeros(2)}, ValueError, "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
        ({"labels": np.array([0, 1])[::-1]}, ValueError, "contiguous"),
    ],
)
def test_errors(pairweave, change, exc, msg):
    args = _args()
    args.update(change)
    with pytest.raises(exc, match=re.escape(msg)):
        pairweave._find_idx_set(**args)

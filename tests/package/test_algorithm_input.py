"""The input object read by the algorithm2 functions."""

import numpy as np
import pytest

from kestrovan_beta import _AlgorithmInput


def test_members_and_forms():
    pts = [[0, 0], [1, 1], [2, 2], [3, 3]]
    x = _AlgorithmInput(pts, [-1, 4, -1, 0])
    assert x.n == 4 and x.labeled_count == 2
    assert x.data.dtype == np.float32 and x.data.flags.c_contiguous and x.data.shape == (4, 2)
    assert x.labeled_indices.dtype == np.int64 and x.labeled_indices.flags.c_contiguous
    assert x.labeled_indices.flags.writeable
    np.testing.assert_array_equal(x.labeled_indices, [1, 3])
    lab = x.get_labeled()
    assert lab.dtype == np.float32 and lab.shape == (2, 2) and lab.flags.c_contiguous
    np.testing.assert_array_equal(lab, [[1, 1], [3, 3]])


def test_no_labelled_point_and_no_points():
    x = _AlgorithmInput(np.zeros((3, 2)), [-1, -1, -1])
    assert x.labeled_count == 0 and x.labeled_indices.shape == (0,) and x.get_labeled().shape == (0, 2)
    e = _AlgorithmInput(np.zeros((0, 2)), [])
    assert e.n == 0


@pytest.mark.parametrize("labels", [np.array([1.0, -1.0]), [np.int8(1), -1], (True, -1)])
def test_integer_like_labels_accepted(labels):
    assert _AlgorithmInput([[0.0], [1.0]], labels).labeled_count == 1


@pytest.mark.parametrize("points, labels, match", [
    ([[0.0], [1.0]], [0], "labels has 1 entries but points has 2 rows"),
    ([0.0, 1.0], [0, 1], "two-dimensional"),
    ([[0.0], [np.nan]], [0, 1], "non-finite"),
    ([[0.0], [np.inf]], [0, 1], "non-finite"),
    ([[0.0], [1e300]], [0, 1], "non-finite"),
    ([[0.0], [1.0]], [0.5, 1], "labels must be integers"),
    ([[0.0], [1.0]], ["a", "b"], "labels must be integers"),
    ([[0.0], [1.0]], [[0, 1]], "one-dimensional"),
    ([[0.0], [1.0]], [0, -2], r"-1 \(unlabelled\) or non-negative"),
    ([["a"], ["b"]], [0, 1], "real numbers"),
])
def test_bad_input(points, labels, match):
    with pytest.raises(ValueError, match=match):
        _AlgorithmInput(points, labels)

"""The input object that the algorithm2 functions take as ``X``."""

import numpy as np

__all__ = ["_AlgorithmInput"]


class _AlgorithmInput:
    """Points and partial labels, in the forms the native functions read.

    Parameters
    ----------
    points : array-like of shape (n, d)
        One point per row; every coordinate must be finite.
    labels : array-like of shape (n,)
        Integer class labels, -1 for an unlabelled point.

    Attributes
    ----------
    n : int
        Number of points.
    data : ndarray of float32, shape (n, d), C-contiguous
    labels : ndarray of int64, shape (n,)
    labeled_indices : ndarray of int64, C-contiguous
        Row indices of the labelled points, ascending.
    labeled_count : int
        Number of labelled points.
    """

    def __init__(self, points, labels):
        data = np.asarray(points)
        if data.ndim != 2:
            raise ValueError(f"points must be a two-dimensional array (n, d), got {data.ndim} dimension(s)")
        if data.dtype.kind not in "biuf":
            raise ValueError(f"points must hold real numbers, got dtype {data.dtype}")
        with np.errstate(over="ignore", invalid="ignore"):
            data = np.ascontiguousarray(data, dtype=np.float32)
        if not np.isfinite(data).all():
            raise ValueError("points hold non-finite values (NaN or infinity), or values beyond float32's range")

        raw = np.asarray(labels)
        if raw.ndim != 1:
            raise ValueError(f"labels must be a one-dimensional array, got {raw.ndim} dimension(s)")
        if raw.shape[0] != data.shape[0]:
            raise ValueError(f"labels has {raw.shape[0]} entries but points has {data.shape[0]} rows")
        if raw.dtype.kind in "biu":
            lab = raw.astype(np.int64)
        elif raw.dtype.kind == "f" and raw.size and np.isfinite(raw).all() and (raw == np.round(raw)).all():
            lab = raw.astype(np.int64)
        elif raw.dtype.kind == "f" and raw.size == 0:
            lab = raw.astype(np.int64)
        else:
            raise ValueError(f"labels must be integers (-1 for unlabelled), got dtype {raw.dtype}")
        if (lab < -1).any():
            raise ValueError("labels must be -1 (unlabelled) or non-negative class labels")

        self.n = int(data.shape[0])
        self.data = data
        self.labels = lab
        self.labeled_indices = np.ascontiguousarray(np.flatnonzero(lab >= 0), dtype=np.int64)
        self.labeled_count = int(self.labeled_indices.shape[0])

    def get_labeled(self):
        """Coordinates of the labelled points, in the order of ``labeled_indices``."""
        return np.ascontiguousarray(self.data[self.labeled_indices])

    def __repr__(self):
        return f"_AlgorithmInput(n={self.n}, dims={self.data.shape[1]}, labeled_count={self.labeled_count})"

"""Checks of the estimators' inputs, and the coding of class labels.

The native chains hold labels as small signed integers (int8 or int32) with -1
for "unlabelled". Callers use any class values scikit-learn accepts (integers,
floats holding integers, strings) with -1 marking an unlabelled point. This
module turns the one into the other and back, and refuses, before any native
call, whatever a chain could not take, with a message naming the input.
"""

import numbers
import warnings

import numpy as np
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import column_or_1d

__all__ = ["LabelCoding", "unlabelled_mask", "check_int_param", "check_float32_range", "check_magnitude"]

UNLABELLED = -1


def _is_unlabelled_item(value):
    if isinstance(value, str):
        return value == "-1"
    if isinstance(value, (bool, np.bool_)):
        return False
    return isinstance(value, numbers.Real) and value == UNLABELLED


def unlabelled_mask(y):
    """True where `y` marks a point as unlabelled: the number -1, or the text "-1"."""
    if y.dtype.kind in "iuf":
        return y == UNLABELLED
    if y.dtype.kind == "b":
        return np.zeros(y.shape, dtype=bool)
    if y.dtype.kind in "US":
        return y == y.dtype.type("-1")
    return np.fromiter((_is_unlabelled_item(v) for v in y), dtype=bool, count=y.shape[0])


def _is_missing_item(value):
    """None, NaN or pandas' NA: what data frames use for a missing entry."""
    if value is None or type(value).__name__ == "NAType":
        return True
    return isinstance(value, numbers.Real) and not isinstance(value, numbers.Integral) and value != value


def _numbers_as_array(known, unlabelled):
    """The class values of an object array as a numeric array when they are all numbers.

    A column of Python integers (from a data frame, or a list holding "-1" as
    a string) arrives with object dtype, which scikit-learn's check of class
    values does not read. Numbers whose unlabelled points are spelled "-1" mix
    two kinds: refused with the message for mixtures.
    """
    if not known.shape[0] or any(isinstance(v, str) for v in known):
        return known
    if not all(isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_)) for v in known):
        return known
    if any(isinstance(v, str) for v in unlabelled):
        raise ValueError('y mixes numbers and strings: its class labels are numbers but it marks unlabelled '
                         'points with the string "-1"; use the number -1 (or strings for every label)')
    return np.asarray(known.tolist())


def _check_targets(known):
    """scikit-learn's check of class values, with its errors as ValueError and no class-count warning.

    The warning that more than half the samples are distinct classes is about
    fully labelled targets; here most points are unlabelled by design.
    """
    # Refused here on every scikit-learn release (some only warn about them).
    if known.dtype.kind == "S" or (known.dtype.kind == "O" and any(isinstance(v, bytes) for v in known)):
        raise ValueError("y holds labels represented as bytes; convert the labels to strings or integers")
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="The number of unique classes is greater than 50%")
        try:
            check_classification_targets(known)
        except TypeError as e:
            raise ValueError(str(e)) from None


class LabelCoding:
    """The class values of one fit and their integer codes 0, 1, 2, ...

    Codes follow the sorted order of `classes`, so code `c` stands for
    ``classes[c]``; -1 stands for "unlabelled" on both sides. `marker` is how
    the caller spelled "unlabelled" (-1, -1.0, "-1", ...), given back for
    points that stay unlabelled.
    """

    def __init__(self, classes, marker=None):
        self.classes = classes
        self.marker = self._default_marker(classes) if marker is None else marker

    @staticmethod
    def _default_marker(classes):
        if classes.dtype.kind in "US":
            return classes.dtype.type("-1")
        if classes.dtype.kind == "O" and any(isinstance(c, str) for c in classes):
            return "-1"
        return UNLABELLED

    @classmethod
    def fit_encode(cls, y, n_samples, dtype):
        """Check `y` against `n_samples` points; return the coding and the codes of `y`.

        `dtype` is the signed integer type the chain holds labels in; it bounds
        the number of classes.
        """
        y = column_or_1d(np.asarray(y), warn=True)
        if y.shape[0] != n_samples:
            raise ValueError(f"y has {y.shape[0]} labels but X has {n_samples} rows; give one label per row of X")
        if y.dtype.kind == "f" and not np.isfinite(y).all():
            what = "NaN" if np.isnan(y).any() else "infinity"
            raise ValueError(f"Input y contains {what}; mark unlabelled points with -1")
        if y.dtype.kind == "O" and any(_is_missing_item(v) for v in y):
            raise ValueError('y holds None or NaN entries; mark unlabelled points with -1 (or "-1" among '
                             "string labels)")
        missing = unlabelled_mask(y)
        known = y[~missing]
        if known.shape[0] == 0:
            raise ValueError("y has no labelled point (every entry is -1, unlabelled); label at least one point")
        if y.dtype.kind == "O":
            known = _numbers_as_array(known, y[missing])
        try:
            classes = np.unique(known)
        except TypeError:
            raise ValueError("y mixes strings and numbers among its class labels; use one kind") from None
        _check_targets(known)
        limit = int(np.iinfo(dtype).max) + 1
        if classes.shape[0] > limit:
            raise ValueError(
                f"y has {classes.shape[0]} classes, more than the {limit} that this estimator's "
                f"{np.dtype(dtype).name} labels can hold")
        codes = np.full(n_samples, UNLABELLED, dtype=dtype)
        codes[~missing] = np.searchsorted(classes, known)
        marker = y[np.argmax(missing)] if missing.any() else None
        return cls(classes, marker), codes

    def decode(self, codes):
        """Class values of `codes`; code -1 (left unlabelled) becomes `marker`."""
        codes = np.asarray(codes)
        reached = codes >= 0
        if reached.all():
            return self.classes[codes]
        kind = self.classes.dtype.kind
        if kind in "bu":
            dtype = np.result_type(self.classes.dtype, np.int8)
        elif kind in "US":
            dtype = np.promote_types(self.classes.dtype, np.asarray(self.marker).dtype)
        else:
            dtype = self.classes.dtype
        out = np.empty(codes.shape, dtype=dtype)
        out[reached] = self.classes[codes[reached]]
        out[~reached] = self.marker
        return out


def check_int_param(name, value, low, high=2**31 - 1):
    """`value` as an int in [low, high], or a ValueError naming the parameter."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, got {value!r}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be between {low} and {high}, got {value}")
    return int(value)


def _largest_magnitude(X):
    """The largest absolute value in `X` (not empty), without a temporary array of them."""
    return max(float(np.max(X)), -float(np.min(X)))


def check_float32_range(X, what):
    """Refuse coordinates that single precision cannot hold (they would turn infinite)."""
    if X.size and _largest_magnitude(X) > float(np.finfo(np.float32).max):
        raise ValueError(f"X holds values beyond float32's range (about 3.4e38), which {what} stores "
                         "in single precision; rescale X")


def check_magnitude(X):
    """Refuse coordinates so large that squared distances overflow to infinity."""
    if X.size and _largest_magnitude(X) > 1e150:
        raise ValueError("X holds values above 1e150, too large for distances between points to be "
                         "computed (their squares overflow); rescale X")

"""The graph container: both module types and a pass-through subclass."""

import copy
import pickle

import numpy as np
import pytest

from kbtest import load, raises

PAIRWEAVE = load("pairweave")
SPANPRUNE = load("spanprune")


class PassThrough(PAIRWEAVE.GraphWrapper):
    pass


class PassThroughSpan(SPANPRUNE.GraphWrapper):
    pass


TYPES = [PAIRWEAVE.GraphWrapper, SPANPRUNE.GraphWrapper, PassThrough, PassThroughSpan]


@pytest.fixture(params=TYPES, ids=lambda t: f"{t.__module__.rsplit('.', 1)[-1]}.{t.__name__}")
def G(request):
    return request.param


def test_empty_container(G):
    g = G(0, 0, 5)
    assert g.to_numpy_all() == []
    for call in (lambda: g.append(0, 1), lambda: g.contains(0, 1), lambda: g.to_numpy(0)):
        with raises(IndexError, "Invalid array index"):
            call()


@pytest.mark.parametrize("dtype, values, expected", [
    (1, [0.5] * 6, np.full(6, 0.5, np.float32)),
    (0, [1] * 6, np.ones(6, np.int64)),
])
def test_capacity_is_three_times_max_size(G, dtype, values, expected):
    g = G(3, dtype, 2)
    for v in values:
        g.append(2, v)
    with raises(OverflowError, "Array has reached its maximum size"):
        g.append(2, values[0])
    np.testing.assert_array_equal(g.to_numpy(2), expected)


def test_capacity_checked_before_value_conversion(G):
    g = G(1, 0, 0)
    with raises(OverflowError, "Array has reached its maximum size"):
        g.append(0, "not a number")


@pytest.mark.parametrize("args, exc, msg", [
    ((2, 2, 4), ValueError, "Unsupported data type"),
    ((2, -1, 4), OverflowError, "can't convert negative value to enum DataType"),
    ((2, 2**32, 4), OverflowError, "value too large to convert to enum DataType"),
    ((-1, 0, 4), OverflowError, "can't convert negative value to size_t"),
    ((2, 0, 2**31), OverflowError, "value too large to convert to int"),
    ((2, 0, "4"), TypeError, "an integer is required"),
    ((2, 0), TypeError, "__cinit__() takes at least 3 positional arguments (2 given)"),
    ((1, 0, 1, True, 5), TypeError, "__cinit__() takes at most 4 positional arguments (5 given)"),
])
def test_construction_errors(G, args, exc, msg):
    with raises(exc, msg):
        G(*args)


@pytest.mark.parametrize("args", [(0, 2, 4), (0, 2**32 - 1, 4), (3, 0, -5), (2, 1, 2**30)])
def test_construction_accepted(G, args):
    G(*args)


def test_wrapped_capacity_refuses_every_append(G):
    g = G(1, 0, 2**30)  # three times max_size wraps to a negative capacity
    with raises(OverflowError, "Array has reached its maximum size"):
        g.append(0, 1)


def test_membership(G):
    g = G(2, 0, 3, lookup_opt=True)
    for v in (7, 7, 3):
        g.append(0, v)
    np.testing.assert_array_equal(g.to_numpy(0), np.array([7, 7, 3], np.int64))
    assert g.contains(0, 7) is True and g.contains(0, 3) is True
    assert g.contains(0, 5) is False and g.contains(1, 7) is False


@pytest.mark.parametrize("lookup", [False, True])
def test_membership_of_long_lists(G, lookup):
    g = G(1, 0, 100, lookup)
    values = list(range(0, 600, 3))
    for v in values:
        g.append(0, v)
    assert all(g.contains(0, v) for v in values)
    assert not any(g.contains(0, v) for v in (1, 2, 599, -3))


def test_contains_without_membership_sets_scans_the_list(G):
    g = G(2, 0, 3)
    g.append(1, 9)
    assert g.contains(1, 9) is True and g.contains(1, 8) is False


def test_contains_on_float_container(G):
    g = G(2, 1, 3)
    with raises(TypeError, "Membership check only supported for int64 arrays"):
        g.contains(0, 1)
    with raises(IndexError, "Invalid array index"):
        g.contains(5, 1)


@pytest.mark.parametrize("dtype, value, stored", [
    (0, 2.9, 2), (0, -2.9, -2), (0, True, 1), (0, np.int32(-4), -4),
    (1, 1e40, np.inf), (1, -1e40, -np.inf), (1, 0.1, np.float32(0.1)), (1, 3, 3.0),
    (1, 3.4028235e38, np.finfo(np.float32).max),
    (1, 3.4028235677973366e38, np.inf),  # half an ulp past the largest float rounds to infinity
])
def test_append_conversions(G, dtype, value, stored):
    g = G(1, dtype, 1)
    g.append(0, value)
    out = g.to_numpy(0)
    assert out.dtype == (np.int64 if dtype == 0 else np.float32)
    assert out[0] == stored


@pytest.mark.parametrize("dtype, value, exc, msg", [
    (0, "x", TypeError, "an integer is required"),
    (0, None, TypeError, "an integer is required"),
    (0, 2**63, OverflowError, "Python int too large to convert to C long"),
    (1, "x", TypeError, "must be real number, not str"),
])
def test_append_refuses_values_and_keeps_list(G, dtype, value, exc, msg):
    g = G(1, dtype, 2, lookup_opt=True)
    with raises(exc, msg):
        g.append(0, value)
    assert len(g.to_numpy(0)) == 0


@pytest.mark.parametrize("index", [-1, 2, 2**40])
def test_indices_never_count_from_the_end(G, index):
    g = G(2, 0, 1)
    with raises(IndexError, "Invalid array index"):
        g.append(index, 5)
    with raises(IndexError, "Invalid array index"):
        g.to_numpy(index)


def test_to_numpy_is_a_fresh_copy(G):
    g = G(1, 0, 2)
    g.append(0, 1)
    a = g.to_numpy(0)
    a[0] = 99
    g.append(0, 2)
    np.testing.assert_array_equal(a, [99])
    b = g.to_numpy(0)
    np.testing.assert_array_equal(b, [1, 2])
    assert b.flags.c_contiguous and b.flags.writeable and b.flags.owndata and b.ndim == 1
    assert g.to_numpy(0) is not b


@pytest.mark.parametrize("dtype, kind", [(0, np.int64), (1, np.float32)])
def test_to_numpy_of_empty_list(G, dtype, kind):
    a = G(2, dtype, 1).to_numpy(1)
    assert a.shape == (0,) and a.dtype == kind


def test_pickling_and_copying_refused(G):
    g = G(1, 0, 1)
    msg = "no default __reduce__ due to non-trivial __cinit__"
    for op in (pickle.dumps, copy.copy, copy.deepcopy, lambda o: o.__setstate__({})):
        with raises(TypeError, msg):
            op(g)


def test_method_argument_matching(G):
    g = G(2, 0, 1)
    cases = [
        (lambda: g.append(0), "append() takes exactly 2 positional arguments (1 given)"),
        (lambda: g.append(0, 1, 2), "append() takes exactly 2 positional arguments (3 given)"),
        (lambda: g.append(value=1), "append() takes exactly 2 positional arguments (0 given)"),
        (lambda: g.append(0, index=1), "append() takes exactly 2 positional arguments (1 given)"),
        (lambda: g.append(0, 1, index=1), "append() got multiple values for keyword argument 'index'"),
        (lambda: g.append(0, 1, bogus=1), "append() got an unexpected keyword argument 'bogus'"),
        (lambda: g.to_numpy_all(1), "to_numpy_all() takes exactly 0 positional arguments (1 given)"),
        (lambda: g.to_numpy_all(x=1), "to_numpy_all() got an unexpected keyword argument 'x'"),
    ]
    for call, msg in cases:
        with raises(TypeError, msg):
            call()
    g.append(value=4, index=1)
    np.testing.assert_array_equal(g.to_numpy(index=1), [4])


def test_types_are_distinct_and_named():
    pw, sp = PAIRWEAVE.GraphWrapper, SPANPRUNE.GraphWrapper
    assert pw is not sp and not issubclass(pw, sp) and not issubclass(sp, pw)
    assert pw.__module__ == PAIRWEAVE.__name__ and pw.__name__ == "GraphWrapper"
    assert hasattr(sp, "pop") and hasattr(sp, "pop_max")
    assert not hasattr(pw, "pop") and not hasattr(pw, "pop_max")
    assert pw.__bases__ == (object,)


def test_unbound_method_checks_self():
    g = SPANPRUNE.GraphWrapper(1, 0, 1)
    with pytest.raises(TypeError, match="doesn't apply to a"):
        PAIRWEAVE.GraphWrapper.append(g, 0, 1)


def test_to_numpy_all_goes_through_an_override():
    class Override(PAIRWEAVE.GraphWrapper):
        def to_numpy(self, index):
            return ("row", index)

    assert Override(3, 0, 1).to_numpy_all() == [("row", 0), ("row", 1), ("row", 2)]


def test_large_container_is_cheap():
    n = 100_000
    g = SPANPRUNE.GraphWrapper(n, 0, n)
    w = SPANPRUNE.GraphWrapper(n, 1, n)
    for i in range(1, n):
        g.append(i, i - 1)
        w.append(i, 1.0)
    assert g.to_numpy(n - 1)[0] == n - 2


# ---- pop and pop_max of the spanprune container ------------------------------

SPAN = [SPANPRUNE.GraphWrapper, PassThroughSpan]


@pytest.fixture(params=SPAN, ids=["exact", "subclass"])
def S(request):
    return request.param


def filled(S, dtype, lists, lookup=False):
    g = S(len(lists), dtype, 4, lookup)
    for i, values in enumerate(lists):
        for v in values:
            g.append(i, v)
    return g


def rows(g):
    return [a.tolist() for a in g.to_numpy_all()]


def test_pop_moves_later_entries(S):
    g = filled(S, 0, [[], [], [7, 8, 9]])
    assert g.pop(2, 0) == 7 and rows(g)[2] == [8, 9]
    assert g.pop(2, 1) == 9 and rows(g)[2] == [8]
    assert g.pop(2, 0) == 8 and rows(g)[2] == []
    with raises(IndexError, "Cannot pop from an empty sublist"):
        g.pop(2, 0)


def test_pop_returns_float_of_float_list(S):
    g = filled(S, 1, [[0.1, 2.5]])
    v = g.pop(0, 0)
    assert type(v) is float and v == float(np.float32(0.1))


@pytest.mark.parametrize("args, msg", [
    ((-1, 0), "List index out of range"),
    ((3, 0), "List index out of range"),
    ((0, 0), "Cannot pop from an empty sublist"),
    ((1, -1), "Element index out of range"),
    ((1, 2), "Element index out of range"),
])
def test_pop_errors_change_nothing(S, args, msg):
    g = filled(S, 0, [[], [4, 5], []])
    with raises(IndexError, msg):
        g.pop(*args)
    assert rows(g) == [[], [4, 5], []]


def test_pop_keeps_membership_true_to_the_list(S):
    g = filled(S, 0, [[5, 6, 5]], lookup=True)
    g.pop(0, 0)
    assert g.contains(0, 5)  # another 5 is still in the list
    g.pop(0, 1)
    assert not g.contains(0, 5) and g.contains(0, 6)


@pytest.mark.parametrize("lists, expected, after", [
    ([[0.5], [2.5, 1.0], [], [2.5]], (1, 3), [[0.5], [1.0], [], []]),
    ([[3.0], [3.0], [3.0], [3.0]], (0, 1), [[], [], [], []]),          # two tied edges 0-1, 2-3
    ([[4.0, 4.0], [4.0], [4.0]], (0, 0), [[], [], []]),                 # node 0 has two heaviest edges
    ([[-1.0], [-1.0], [-5.0]], (0, 1), [[], [], [-5.0]]),               # -1.0 is collected when nothing is larger
])
def test_pop_max(S, lists, expected, after):
    g = filled(S, 1, lists)
    assert g.pop_max() == expected
    assert rows(g) == after


@pytest.mark.parametrize("dtype, lists", [
    (0, [[5], [5]]),
    (1, [[], []]),
    (1, [[-2.0], [float("nan")]]),
])
def test_pop_max_finds_nothing(S, dtype, lists):
    g = filled(S, dtype, lists)
    before = rows(g)
    with raises(ValueError, "All sub-arrays are empty, cannot pop max"):
        g.pop_max()
    assert repr(rows(g)) == repr(before)


def test_pop_max_with_a_single_maximum(S):
    g = filled(S, 1, [[1.0], [7.0]])
    with pytest.raises(IndexError, match="occurs only once"):
        g.pop_max()
    assert rows(g) == [[1.0], []]  # the entry is removed before the error


@pytest.mark.parametrize("dtype, lookup", [(0, True), (0, False), (1, False)])
def test_private_copy_is_independent_and_equal(dtype, lookup):
    g = SPANPRUNE.GraphWrapper(3, dtype, 20, lookup)
    for v in range(40):  # list 0 grows past the length that gets a lookup set
        g.append(0, v % 37)
    g.append(2, 5)
    c = SPANPRUNE._copy_graph(g)
    assert type(c) is SPANPRUNE.GraphWrapper
    assert all(np.array_equal(a, b) and a.dtype == b.dtype for a, b in zip(c.to_numpy_all(), g.to_numpy_all()))
    c.pop(0, 39)
    c.append(1, 7)
    assert len(g.to_numpy(0)) == 40 and len(g.to_numpy(1)) == 0
    if dtype == 0:
        assert c.contains(0, 36) and g.contains(0, 2)
        c.pop(0, 36)  # the only 36 left in the copy
        assert not c.contains(0, 36) and g.contains(0, 36)
    for _ in range(59):  # the same capacity, 3 x 20
        c.append(2, 1)
    with raises(OverflowError, "Array has reached its maximum size"):
        c.append(2, 1)


@pytest.mark.parametrize("other", [PassThroughSpan(2, 0, 2), PAIRWEAVE.GraphWrapper(2, 0, 2), [[1], [0]]])
def test_private_copy_takes_only_exact_containers(other):
    with pytest.raises(TypeError, match="graph must be a .*GraphWrapper"):
        SPANPRUNE._copy_graph(other)

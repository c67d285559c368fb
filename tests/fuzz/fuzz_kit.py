"""Hostile argument material for the fuzzing pass.

Values of the right kind, of wrong Python types, arrays of every wrong dtype,
shape and layout, boundary integers, NaN and infinities, input objects with
missing or broken members, and GraphWrapper subclasses whose overrides
misbehave (return the wrong thing, raise, or change the container while the
caller works on it).

Sizes that reach an allocation stay either small or far beyond any machine
(so that the allocation is refused at once): a fuzz call must never try to
fill gigabytes of memory.
"""

import array
import math
import os

import numpy as np

from kbtest import MODULES as FAMILY  # noqa: F401  (short module name -> family)
from kbtest import load as module


class HostileError(Exception):
    """Raised by the hostile objects of the harness."""


# ---- scalars ----------------------------------------------------------------

class IntLike:
    def __int__(self):
        return 3


class HugeIntLike:
    def __int__(self):
        return 2 ** 100


class BadInt:
    def __int__(self):
        return "three"


class RaisingInt:
    def __int__(self):
        raise HostileError("__int__")

    def __index__(self):
        raise HostileError("__index__")

    def __float__(self):
        raise HostileError("__float__")


class IndexOnly:
    def __index__(self):
        return 2


class FloatOnly:
    def __float__(self):
        return 2.5


class BadFloat:
    def __float__(self):
        return "2.5"


class RaisingBool:
    def __bool__(self):
        raise HostileError("__bool__")

    def __len__(self):
        raise HostileError("__len__")


class Saboteur:
    """An integer whose conversion empties the containers it was given (the
    caller may hold borrowed pointers into them), then answers `value`."""

    def __init__(self, value, *victims):
        self.value = value
        self.victims = victims

    def _fire(self):
        for v in self.victims:
            if isinstance(v, (list, dict, set)):
                v.clear()
            elif hasattr(v, "__dict__"):
                v.__dict__.clear()
        self.victims = ()
        return self.value

    __int__ = __index__ = _fire


class IntSub(int):
    pass


class StrSub(str):
    pass


class ListSub(list):
    pass


class SetSub(set):
    pass


BOUNDARY_INTS = [0, 1, -1, 2, 3, 5, 2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 32,
                 2 ** 32 + 1, 2 ** 63 - 1, 2 ** 63, -2 ** 63, -2 ** 63 - 1, 2 ** 64 - 1, 2 ** 64,
                 10 ** 40, -10 ** 40]
# Values for parameters that size an allocation: small, or refused at once.
SIZE_INTS = [0, 1, 2, 3, 4, 7, -1, -2, -2 ** 31, -2 ** 31 - 1, 2 ** 31, 2 ** 32, 2 ** 40,
             2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1, 2 ** 64, 10 ** 40, -10 ** 40]
# Under AddressSanitizer a failed `operator new` aborts the process instead of
# throwing, so sizes that the allocator itself would refuse stay out.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
if UNDER_ASAN:
    SIZE_INTS = [v for v in SIZE_INTS if not 2 ** 31 <= v < 2 ** 63 - 1]
FLOATS = [0.0, -0.0, 0.5, 1.0, 2.5, -1.0, -2.5, 1e-300, 1e300, 1e40, -1e40, float("nan"),
          float("inf"), -float("inf")]
ODD_SCALARS = [True, False, 5.9, -0.5, -1.5, np.int64(2), np.int32(-1), np.uint64(2 ** 64 - 1),
               np.int8(-128), np.float32(2.5), np.float64("nan"), np.bool_(True), 1 + 2j, "5", "",
               "euclidean", b"x", None, IntLike(), HugeIntLike(), BadInt(), RaisingInt(),
               IndexOnly(), FloatOnly(), BadFloat(), RaisingBool(), IntSub(4), StrSub("minkowski")]
STRINGS = ["euclidean", "minkowski", "cityblock", "chebyshev", "cosine", "hamming", "manhattan",
           "sqeuclidean", "canberra", "braycurtis", "seuclidean", "mahalanobis", "jaccard",
           "haversine", "nonsense", "", "EUCLIDEAN", "minkowski\x00", "\u00e9", None, StrSub("euclidean")]


# ---- arrays -----------------------------------------------------------------

DTYPES = ["f8", "f4", "i8", "i4", "i2", "i1", "u1", "u4", "u8", "?", "c16", "f2", ">f8", ">i8",
          "<i8", "O", "U3", "V8", "M8[s]", "g"]


class SubArray(np.ndarray):
    """An ndarray subclass whose item access misbehaves."""

    mode = "raise"

    def __getitem__(self, key):
        if self.mode == "raise":
            raise HostileError("__getitem__")
        if isinstance(key, (int, np.integer)) and not -len(self) <= key < len(self):
            raise IndexError(key)  # iteration ends: a sequence without end is not the test
        if self.mode == "none":
            return None
        if self.mode == "list":
            return [0, 1]
        return super().__getitem__(key)


def fill(g, shape, dtype):
    """An array of `shape` and `dtype` with small values and a few specials."""
    dt = np.dtype(dtype)
    size = int(np.prod(shape)) if len(shape) else 1
    if dt.kind == "f" or dt.kind == "c":
        vals = g.nrng.normal(size=size) * g.choice([1.0, 10.0, 1e30])
        if size and g.coin(0.2):
            vals[g.rnd.randrange(size)] = g.choice([np.nan, np.inf, -np.inf, 0.0])
        return vals.astype(dt).reshape(shape)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        vals = g.nrng.integers(-2, 6, size=size).astype(dt)
        if size and g.coin(0.2):
            vals[g.rnd.randrange(size)] = dt.type(g.choice([info.max, info.min, 0]))
        return vals.reshape(shape)
    if dt.kind == "b":
        return (g.nrng.integers(0, 2, size=size) > 0).reshape(shape)
    if dt.kind == "O":
        return np.array([g.choice([1, None, "x", 2.5]) for _ in range(size)], dtype=object).reshape(shape)
    return np.zeros(shape, dtype=dt)


def layout(g, a):
    """The same values in a random layout: C, Fortran, strided, read-only or another exporter."""
    k = g.rnd.randrange(12)
    if k == 0 and a.ndim >= 2:
        return np.asfortranarray(a)
    if k == 1 and a.ndim >= 1:
        big = np.repeat(a, 2, axis=0)
        return big[::2]
    if k == 2 and a.ndim >= 1:
        big = np.repeat(a, 2, axis=-1)
        return big[..., ::2]
    if k == 3:
        b = a.copy()
        b.setflags(write=False)
        return b
    if k == 4:
        try:
            return memoryview(a)
        except Exception:
            return a
    if k == 5 and a.ndim == 1 and a.dtype.kind in "fi" and a.dtype.isnative:
        code = {"f8": "d", "f4": "f", "i8": "q", "i4": "i", "i2": "h", "i1": "b"}.get(a.dtype.str[1:])
        if code:
            return array.array(code, a.tolist())
    if k == 6:
        try:
            return a.tolist()
        except Exception:
            return a
    if k == 7 and a.ndim >= 1:
        s = a.view(SubArray)
        s.mode = g.choice(["raise", "none", "list", "plain"])
        return s
    if k == 8:
        return bytearray(a.tobytes()) if a.dtype.kind != "O" else a
    return a


def hostile_array(g):
    ndim = g.choice([0, 1, 1, 2, 2, 3])
    shape = tuple(g.choice([0, 1, 2, 3, 5]) for _ in range(ndim))
    a = fill(g, shape, g.choice(DTYPES))
    return layout(g, a)


def typed_array(g, dtype, ndim, n=None, m=None):
    """An array of the declared kind, usually in a fitting layout, sometimes not."""
    shape = [n if n is not None else g.rnd.randrange(0, 6)]
    if ndim == 2:
        shape.append(m if m is not None else g.rnd.randrange(1, 4))
    a = fill(g, tuple(shape), dtype)
    if g.coin(0.15):
        return layout(g, a)
    return np.ascontiguousarray(a)


# ---- the generator ------------------------------------------------------------

class Gen:
    def __init__(self, rnd, nrng):
        self.rnd = rnd
        self.nrng = nrng

    def coin(self, p):
        return self.rnd.random() < p

    def choice(self, seq):
        return seq[self.rnd.randrange(len(seq))]

    def small(self, lo=0, hi=6):
        return self.rnd.randrange(lo, hi)


def hostile_value(g, kind):
    """A value for a parameter of `kind` drawn from the wrong-on-purpose pools."""
    r = g.rnd.random()
    if kind == "size" and r < 0.5:
        return g.choice(SIZE_INTS)
    if kind in ("int", "index") and r < 0.5:
        return g.choice(BOUNDARY_INTS)
    if kind == "double" and r < 0.5:
        return g.choice(FLOATS)
    if kind == "str" and r < 0.5:
        return g.choice(STRINGS)
    if kind == "array" and r < 0.6:
        return hostile_array(g)
    r = g.rnd.random()
    if r < 0.3:
        return g.choice(ODD_SCALARS)
    if r < 0.55:
        return hostile_array(g)
    if r < 0.65:
        return g.choice(SIZE_INTS)
    if r < 0.75:
        return g.choice(FLOATS)
    if r < 0.85:
        return g.choice([[], [1, 2], [[0], [1]], ListSub([1]), set(), {1}, SetSub(), frozenset(),
                         (), (1, 2), {}, {"a": 1}, object(), len, HostileError("x")])
    return g.choice(STRINGS)


# ---- graph containers -----------------------------------------------------------

def _hostile_array_result(g, self, index, base):
    """What a misbehaving to_numpy returns instead of list `index`."""
    if getattr(self, "calm", False):
        # Only answers that end the call or hold the real list: a graph that
        # changes from one read to the next can make a chained exploration
        # branch without end, as it would in plain Python.
        mode = g.choice(["none", "list", "f8", "i4", "2d", "strided", "readonly", "raise", "sub", "scalar"])
    else:
        mode = g.choice(["none", "list", "f8", "i4", "2d", "strided", "readonly", "oob", "raise",
                         "long", "short", "empty", "sub", "mutate", "scalar"])
    try:
        real = base.to_numpy(self, index)
    except Exception:
        real = np.zeros(0, dtype=np.int64)
    if mode == "none":
        return None
    if mode == "list":
        return real.tolist()
    if mode == "f8":
        return real.astype(np.float64)
    if mode == "i4":
        return real.astype(np.int32)
    if mode == "2d":
        return real.reshape(1, -1)
    if mode == "strided":
        return np.repeat(real, 2)[::2]
    if mode == "readonly":
        real.setflags(write=False)
        return real
    if mode == "oob":
        if real.dtype == np.int64:
            extra = np.array([g.choice([-1, -2 ** 31, 2 ** 31, 2 ** 40, 10 ** 6, -(2 ** 63)])],
                             dtype=np.int64)
        else:
            extra = np.array([g.choice([np.nan, -np.inf, 0.0, -5.0])], dtype=real.dtype)
        return np.concatenate([real, extra])
    if mode == "raise":
        raise HostileError("to_numpy")
    if mode == "long":
        return np.concatenate([real, real, real[:1]])
    if mode == "short":
        return real[:-1]
    if mode == "empty":
        return real[:0]
    if mode == "sub":
        s = real.view(SubArray)
        s.mode = g.choice(["raise", "none", "plain"])
        return s
    if mode == "mutate":
        # Change this container, or the one read beside it, while the caller
        # is reading them (a native reader may hold a view of either).
        target = getattr(self, "partner", None) if g.coin(0.5) else None
        target = self if target is None else target
        try:
            n = len(base.to_numpy_all(target))
            for _ in range(g.choice([1, 1, 8])):  # several appends move a list's storage
                j = g.rnd.randrange(n) if g.coin(0.5) else index
                if hasattr(base, "pop") and g.coin(0.3):
                    base.pop(target, j, 0)
                else:
                    base.append(target, j, g.choice([0, 1, 2.5, n + 3]))
        except Exception:
            pass
        return real
    return 7


def hostile_class(base, g):
    """A subclass of `base` whose overridden methods misbehave now and then."""

    class Hostile(base):
        rate = 0.3

        def append(self, index, value):
            if g.coin(self.rate):
                mode = g.choice(["raise", "ignore", "other", "return"])
                if mode == "raise":
                    raise HostileError("append")
                if mode == "ignore":
                    return None
                if mode == "other":
                    return base.append(self, value, index)
                return "unexpected"
            return base.append(self, index, value)

        def contains(self, index, value):
            if g.coin(self.rate):
                mode = g.choice(["raise", "none", "badbool", "str", "npbool"])
                if mode == "raise":
                    raise HostileError("contains")
                if mode == "none":
                    return None
                if mode == "badbool":
                    return RaisingBool()
                if mode == "str":
                    return "yes"
                return np.bool_(True)
            return base.contains(self, index, value)

        def to_numpy(self, index):
            if g.coin(self.rate):
                return _hostile_array_result(g, self, index, base)
            return base.to_numpy(self, index)

        def to_numpy_all(self):
            if g.coin(self.rate / 3):
                return g.choice([None, [None], [np.zeros(2)], "x", (np.zeros(0, np.int64),)])
            return base.to_numpy_all(self)

    if hasattr(base, "pop"):
        def pop(self, list_index, element_index):
            if g.coin(self.rate):
                mode = g.choice(["raise", "none", "other"])
                if mode == "raise":
                    raise HostileError("pop")
                if mode == "none":
                    return None
                return base.pop(self, element_index, list_index)
            return base.pop(self, list_index, element_index)

        def pop_max(self):
            if g.coin(self.rate):
                return g.choice([None, [0, 1], (0,), (0, 1, 2), ("a", "b"), (2 ** 40, -1), (-1, -1),
                                 (10 ** 30, 0), 5])
            return base.pop_max(self)

        Hostile.pop = pop
        Hostile.pop_max = pop_max
    return Hostile


class Containers:
    """The container classes of both modules: exact, pass-through and hostile."""

    def __init__(self, g):
        self.classes = {}
        for name in ("pairweave", "spanprune"):
            base = module(name).GraphWrapper
            passthrough = type("PassThrough", (base,), {})
            self.classes[name] = (base, passthrough, hostile_class(base, g))

    def make(self, g, mod, n, dtype, max_size, lookup=False, hostile=0.15):
        base, passthrough, hostile_cls = self.classes[mod]
        r = g.rnd.random()
        cls = hostile_cls if r < hostile else passthrough if r < hostile + 0.15 else base
        return cls(n, dtype, max_size, lookup) if lookup else cls(n, dtype, max_size)

    def other(self, mod):
        return self.classes["spanprune" if mod == "pairweave" else "pairweave"][0]


def weight(g):
    if g.coin(0.05):
        return g.choice([0.0, float("nan"), float("inf"), -1.0, 1e40])
    return round(g.rnd.uniform(0.1, 10.0), 3)


def graph(g, boxes, mod, n, kind=None, lookup=False, max_size=None):
    """A weighted graph on `n` nodes as (connections, weights, edges)."""
    kind = kind or g.choice(["tree", "tree", "random", "empty", "directed", "dense"])
    edges = []
    if kind == "tree":
        for v in range(1, n):
            edges.append((g.rnd.randrange(v), v, weight(g)))
    elif kind == "random":
        for _ in range(g.rnd.randrange(0, 2 * n + 1)):
            edges.append((g.rnd.randrange(n), g.rnd.randrange(n), weight(g)))
    elif kind == "dense":
        for a in range(n):
            for b in range(a + 1, n):
                if g.coin(0.6):
                    edges.append((a, b, weight(g)))
    elif kind == "directed":
        for _ in range(g.rnd.randrange(0, n + 1)):
            edges.append((g.rnd.randrange(n), g.rnd.randrange(n), weight(g)))
    degree = [0] * n
    for a, b, _ in edges:
        degree[a] += 1
        degree[b] += 1
    cap = max(degree + [1]) if max_size is None else max_size
    conns = boxes.make(g, mod, n, 0, cap, lookup)
    weights = boxes.make(g, mod, n, 1, cap)
    cb, wb = type(conns).__mro__, type(weights).__mro__
    base_c = [c for c in cb if c.__name__ == "GraphWrapper"][0]
    base_w = [c for c in wb if c.__name__ == "GraphWrapper"][0]
    for box, other in ((conns, weights), (weights, conns)):
        if type(box).__name__ == "Hostile":
            box.partner = other
    for a, b, w in edges:
        try:
            base_c.append(conns, a, b)
            base_w.append(weights, a, w)
            if kind != "directed":
                base_c.append(conns, b, a)
                base_w.append(weights, b, w)
        except OverflowError:
            pass
    return conns, weights, edges


# ---- input objects -------------------------------------------------------------

class FakeInput:
    """A stand-alone object with the members of the algorithm input."""

    def __init__(self, n, labeled_count, labeled_indices, data, labeled, raise_get=False):
        self.n = n
        self.labeled_count = labeled_count
        self.labeled_indices = labeled_indices
        self.data = data
        self._labeled = labeled
        self._raise = raise_get

    def __repr__(self):
        def short(v):
            return repr(v.tolist() if isinstance(v, np.ndarray) else v)[:200]
        return (f"FakeInput(n={short(self.n)}, labeled_count={short(self.labeled_count)}, "
                f"labeled_indices={short(self.labeled_indices)}, data={short(self.data)}, "
                f"labeled={short(self._labeled)}, raise_get={self._raise})")

    def get_labeled(self):
        if self._raise:
            raise HostileError("get_labeled")
        return self._labeled


class Missing:
    """An input object lacking every member."""


# Values for the node count of an input object: the distance file is sized by
# it, so it stays small or fails conversion.
X_COUNTS = [0, 1, 2, -1, -5, 2 ** 31, -2 ** 31 - 1, 10 ** 20, 30001, IntLike(), RaisingInt(), 2.7, None, "3"]


def input_object(g, points=None, labels=None):
    """A consistent input object for points and labels, then perhaps broken."""
    if points is None:
        n = g.small(0, 8)
        points = g.nrng.normal(size=(n, g.small(1, 4))).astype(np.float32)
    n = points.shape[0]
    if labels is None:
        labels = np.where(g.nrng.random(n) < 0.4, g.nrng.integers(0, 3, n), -1)
    idx = np.ascontiguousarray(np.flatnonzero(labels >= 0), dtype=np.int64)
    data = np.ascontiguousarray(points, dtype=np.float32)
    labeled = np.ascontiguousarray(data[idx])
    x = FakeInput(n, len(idx), idx, data, labeled)
    if g.coin(0.5):
        return x
    k = g.rnd.randrange(9)
    if k == 0:
        x.n = g.choice(X_COUNTS)
    elif k == 1:
        x.labeled_count = g.choice([0, -1, len(idx) + 3, 2 ** 40, None, 2.5, IntLike(), 1000])
    elif k == 2:
        x.labeled_indices = g.choice([None, idx.astype(np.int32), idx[::-1], idx.reshape(1, -1) if len(idx) else idx,
                                      np.array([n, -1, 2 ** 40], dtype=np.int64), idx.tolist(), hostile_array(g)])
    elif k == 3:
        x.data = g.choice([None, data.astype(np.float64), data[:, :0], data[: max(n - 2, 0)], data.ravel(),
                           hostile_array(g), "data"])
    elif k == 4:
        x._labeled = g.choice([None, labeled.astype(np.float64), labeled[:, :0], data, hostile_array(g), 5])
    elif k == 5:
        x._raise = True
    elif k == 6:
        return Missing()
    elif k == 7:
        x.n = n + g.choice([1, 3]) if g.coin(0.6) else Saboteur(n, x)
    else:
        from kestrovan_beta import _AlgorithmInput
        try:
            return _AlgorithmInput(points, labels)
        except Exception:
            return x
    return x


def points(g, n=None, d=None):
    n = g.small(0, 9) if n is None else n
    d = g.small(1, 4) if d is None else d
    p = g.nrng.normal(size=(n, d)) * g.choice([1.0, 1.0, 100.0])
    if n > 1 and g.coin(0.2):
        p[g.rnd.randrange(n)] = p[g.rnd.randrange(n)]  # a duplicate point
    if n and g.coin(0.05):
        p[g.rnd.randrange(n), 0] = g.choice([np.nan, np.inf])
    return np.ascontiguousarray(p)


def labels_for(g, n, dtype, classes=3, frac=0.4):
    lab = np.where(g.nrng.random(n) < frac, g.nrng.integers(0, classes, n), -1)
    if n and g.coin(0.1):
        lab[g.rnd.randrange(n)] = g.choice([-2, -7, 100])
    return np.ascontiguousarray(lab.astype(dtype))


def is_finite_number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x)

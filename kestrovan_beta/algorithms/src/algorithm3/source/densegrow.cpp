// Module densegrow: semi-supervised density clustering seeded by the labelled
// points.
//
// The driver computes the neighbourhoods with one tree query (the order of the
// neighbours decides contested points), then runs three passes that grow
// clusters with expand_cluster. While the module's `expand_cluster` is still
// the function bound at import, the growth runs natively (densegrow_kernels.hpp)
// over the neighbour lists without creating Python objects per visit; a
// rebound one is called through Python with eight positional arguments. Arrays
// and the growth queue are made natively while `np` is still numpy; otherwise
// the rebound np.full, np.zeros, np.empty and np.asarray are called.
//
// With the Euclidean metric and the names still as import bound, the
// neighbourhoods come from the package's spatial index (index_radius.hpp) on
// every core instead of the tree query, in compact arrays, and the passes run
// over those: see semi_supervised_dbscan for why the labels are the same.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "args.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "densegrow_core_tree.hpp"
#include "densegrow_kernels.hpp"
#include "densegrow_neighbours.hpp"
#include "densegrow_query_kth.hpp"
#include "gate.hpp"
#include "module.hpp"
#include "numpy.hpp"
#include "parallel.hpp"

namespace {

using kb::PyError;
using kb::Ref;
using kb::densegrow::Span;
namespace py = kb::py;

// The module-level names the functions read at each call.
enum class Name { np, KDTree, BallTree, expand_cluster };
constexpr py::Names<Name, 4> kNames{{{Name::np, "np"},
                                     {Name::KDTree, "KDTree"},
                                     {Name::BallTree, "BallTree"},
                                     {Name::expand_cluster, "expand_cluster"}}};

const py::BufferSpec kDataSpec = py::spec_of<double>("double", 2, true);
const py::BufferSpec kAnyDataSpec = py::spec_of<double>("double", 2, false);
const py::BufferSpec kIntSpec = py::spec_of<std::int32_t>("int", 1, true);
const py::BufferSpec kCharSpec = py::spec_of<char>("char", 1, true);

// Signals are checked every few thousand steps so that Ctrl-C stops a long run.
struct Ticker {
    unsigned count = 0;
    void operator()() {
        if ((++count & 4095u) == 0 && PyErr_CheckSignals() < 0) kb::throw_error_already_set();
    }
};

template <class T>
Span<T> span_of(const py::Buffer &b) {
    return Span<T>{b.is_none() ? nullptr : b.data<T>(), b.is_none() ? 0 : b.shape(0)};
}

// A neighbour entry as a C int: exact ints are read directly, anything else
// goes through its integer conversion ("value too large to convert to int"
// outside 32 bits).
std::int32_t neighbour_value(PyObject *item) {
    if (PyLong_CheckExact(item) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(item))) {
        const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(item));
        if (v < INT32_MIN || v > INT32_MAX) throw PyError(PyExc_OverflowError, "value too large to convert to int");
        return static_cast<std::int32_t>(v);
    }
    return py::to_int(item);
}

// The neighbours of one point: a list or tuple, a one-dimensional integer
// ndarray read in place, or any other sequence read through Python calls.
class NeighbourList {
public:
    explicit NeighbourList(Ref obj) : obj_(std::move(obj)) {
        PyObject *o = obj_.get();
        if (PyList_CheckExact(o)) {
            kind_ = List;
            size_ = PyList_GET_SIZE(o);
        } else if (PyTuple_CheckExact(o)) {
            kind_ = Tuple;
            size_ = PyTuple_GET_SIZE(o);
        } else if (PyArray_CheckExact(o) && PyArray_NDIM(reinterpret_cast<PyArrayObject *>(o)) == 1 &&
                   readable_ints(reinterpret_cast<PyArrayObject *>(o))) {
            auto *a = reinterpret_cast<PyArrayObject *>(o);
            kind_ = PyArray_ITEMSIZE(a) == 8 ? Array64 : Array32;
            size_ = PyArray_DIM(a, 0);
            bytes_ = PyArray_BYTES(a);
            stride_ = PyArray_STRIDE(a, 0);
        } else {
            kind_ = Other;
            size_ = PyObject_Length(o);
            if (size_ < 0) kb::throw_error_already_set();
        }
    }

    Py_ssize_t size() const { return size_; }

    std::int32_t at(std::int32_t i) const {
        PyObject *o = obj_.get();
        switch (kind_) {
        case List:
            if (i < PyList_GET_SIZE(o)) {
                Ref item = Ref::borrow(PyList_GET_ITEM(o, i));  // held across a conversion
                return neighbour_value(item.get());
            }
            throw PyError(PyExc_IndexError, "list index out of range");
        case Tuple:
            return neighbour_value(PyTuple_GET_ITEM(o, i));
        case Array64: {
            const std::int64_t v = *reinterpret_cast<const std::int64_t *>(bytes_ + i * stride_);
            if (v < INT32_MIN || v > INT32_MAX)
                throw PyError(PyExc_OverflowError, "value too large to convert to int");
            return static_cast<std::int32_t>(v);
        }
        case Array32:
            return *reinterpret_cast<const std::int32_t *>(bytes_ + i * stride_);
        case Other:
        default: {
            Ref key = py::py_long(i);
            Ref item = kb::require(PyObject_GetItem(o, key.get()));
            return py::to_int(item.get());
        }
        }
    }

private:
    enum Kind { List, Tuple, Array64, Array32, Other };

    static bool readable_ints(PyArrayObject *a) {
        const int t = PyArray_TYPE(a);
        const bool signed_int = t == NPY_INT64 || t == NPY_LONG || t == NPY_LONGLONG || t == NPY_INT32 ||
                                t == NPY_INT;
        return signed_int && (PyArray_ITEMSIZE(a) == 8 || PyArray_ITEMSIZE(a) == 4) &&
               PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a);
    }

    Ref obj_;
    Kind kind_ = Other;
    Py_ssize_t size_ = 0;
    const char *bytes_ = nullptr;
    Py_ssize_t stride_ = 0;
};

// The list of neighbour lists (`tree_ball_proximity`), indexed as a list.
class Neighbours {
public:
    explicit Neighbours(PyObject *lists) : lists_(lists) {}

    NeighbourList open(std::int64_t point) const { return NeighbourList(entry(point)); }

    Py_ssize_t length(std::int64_t point) const {
        Ref e = entry(point);
        if (PyList_CheckExact(e.get())) return PyList_GET_SIZE(e.get());
        return NeighbourList(std::move(e)).size();
    }

private:
    Ref entry(std::int64_t point) const {
        if (!PyList_CheckExact(lists_)) {  // None, or what a rebound tree query gave
            Ref key = py::py_long(point);
            return kb::require(PyObject_GetItem(lists_, key.get()));
        }
        const Py_ssize_t n = PyList_GET_SIZE(lists_);
        const Py_ssize_t i = point < 0 ? point + n : point;
        if (i < 0 || i >= n) throw PyError(PyExc_IndexError, "list index out of range");
        return Ref::borrow(PyList_GET_ITEM(lists_, i));
    }

    PyObject *lists_;
};

// One growth with the queue expand_cluster would make: a growing queue while
// `np` is numpy, else the array that the module's np.empty gives.
void grow(const kb::densegrow::Arrays &arrays, int min_samples, std::int64_t point_idx, int cluster_id,
          PyObject *tree_ball_proximity, kb::densegrow::GrowQueue &queue, Ticker &tick) {
    Neighbours nb(tree_ball_proximity);
    if (py::still_bound(Name::np)) {
        queue.reset();
        kb::densegrow::expand_cluster(arrays, min_samples, point_idx, cluster_id, nb, queue, tick);
        return;
    }
    Ref np = py::global(Name::np);
    Ref empty = py::getattr(np.get(), "empty");
    Ref capacity = py::py_long(kb::densegrow::kQueueCapacity);
    Ref dtype = py::getattr(py::global(Name::np).get(), "int32");
    Ref storage = py::call_kw(empty.get(), {capacity.get()}, {{"dtype", dtype.get()}});
    py::Buffer view = py::array_local(storage.get(), kIntSpec);
    kb::densegrow::ArrayQueue array_queue(span_of<std::int32_t>(view));
    kb::densegrow::expand_cluster(arrays, min_samples, point_idx, cluster_id, nb, array_queue, tick);
}

// `data` is accepted and converted, never read.
const py::Params kExpandParams{"expand_cluster",
                               {py::array_param("data", kAnyDataSpec),
                                {"min_samples", py::Kind::Int},
                                py::array_param("labels", kIntSpec),
                                py::array_param("cluster_labels", kIntSpec),
                                py::array_param("visited", kCharSpec),
                                {"point_idx", py::Kind::Ssize},
                                {"cluster_id", py::Kind::Int},
                                {"tree_ball_proximity", py::Kind::List}}};

Ref expand_cluster(const py::Call &c) {
    py::Arguments a = kExpandParams.parse(c);
    const int min_samples = a.integer(1);
    py::Buffer &labels = a.array(2);
    py::Buffer &cluster_labels = a.array(3);
    py::Buffer &visited = a.array(4);
    const Py_ssize_t point_idx = a.ssize(5);
    const int cluster_id = a.integer(6);
    // -1 marks unclaimed points: a cluster with that id would claim its
    // points again and again until the queue is exhausted.
    if (cluster_id == -1)
        throw PyError(PyExc_ValueError, "cluster_id must not be -1, the label of unclaimed points");

    const kb::densegrow::Arrays arrays{span_of<const std::int32_t>(labels), span_of<std::int32_t>(cluster_labels),
                                       span_of<std::int8_t>(visited)};
    kb::densegrow::GrowQueue queue;
    Ticker tick;
    grow(arrays, min_samples, point_idx, cluster_id, a.object(7), queue, tick);
    return Ref::borrow(Py_None);
}

// np.full(n, -1, dtype=np.int32) and np.zeros(n, dtype=np.int8).
Ref new_cluster_labels(Py_ssize_t n) {
    if (py::still_bound(Name::np)) {
        npy_intp dims[1] = {n};
        Ref a = kb::require(PyArray_EMPTY(1, dims, NPY_INT32, 0));
        auto *d = static_cast<std::int32_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(a.get())));
        for (Py_ssize_t i = 0; i < n; ++i) d[i] = -1;
        return a;
    }
    Ref full = py::getattr(py::global(Name::np).get(), "full");
    Ref size = py::py_long(n), minus_one = py::py_long(-1);
    Ref dtype = py::getattr(py::global(Name::np).get(), "int32");
    return py::call_kw(full.get(), {size.get(), minus_one.get()}, {{"dtype", dtype.get()}});
}

Ref new_visited(Py_ssize_t n) {
    if (py::still_bound(Name::np)) {
        npy_intp dims[1] = {n};
        return kb::require(PyArray_ZEROS(1, dims, NPY_INT8, 0));
    }
    Ref zeros = py::getattr(py::global(Name::np).get(), "zeros");
    Ref size = py::py_long(n);
    Ref dtype = py::getattr(py::global(Name::np).get(), "int8");
    return py::call_kw(zeros.get(), {size.get()}, {{"dtype", dtype.get()}});
}

// The neighbourhood of every point, each listing the point itself: the KD-tree
// for the Euclidean metric, the ball tree otherwise.
bool is_minkowski(PyObject *metric) {
    return metric != Py_None && PyUnicode_CompareWithASCIIString(metric, "minkowski") == 0;
}

bool minkowski_p2(PyObject *metric, int p) { return p == 2 && is_minkowski(metric); }

Ref neighbourhoods(PyObject *data, double eps, PyObject *metric, int p) {
    const bool minkowski = is_minkowski(metric);
    Ref r = py::py_float(eps);
    if (minkowski && p == 2) {
        Ref tree = py::call(py::global(Name::KDTree).get(), data);
        Ref query = py::getattr(tree.get(), "query_ball_tree");
        Ref lists = py::call_kw(query.get(), {tree.get()}, {{"r", r.get()}});
        py::expect_exact(lists.get(), &PyList_Type, "list");
        return lists;
    }
    Ref ball_tree = py::global(Name::BallTree);
    Ref tree;
    if (minkowski) {
        Ref power = py::py_long(p);
        tree = py::call_kw(ball_tree.get(), {data}, {{"metric", metric}, {"p", power.get()}});
    } else {
        tree = py::call_kw(ball_tree.get(), {data}, {{"metric", metric}});
    }
    Ref query = py::getattr(tree.get(), "query_radius");
    Ref arrays = py::call_kw(query.get(), {data}, {{"r", r.get()}});
    return kb::require(PySequence_List(arrays.get()));
}

// ---------------------------------------------------------------------------
// The native Euclidean route: neighbourhoods from a native KD-tree, in compact
// arrays, computed on every core with the interpreter lock released.

using kb::densegrow::Compact;
using kb::densegrow::KdTree;

// The squared radii, each squared as the tree query squares its radius.
std::vector<double> squares(const std::vector<double> &radii) {
    std::vector<double> out;
    for (const double r : radii) out.push_back(r * r);
    return out;
}

const kb::densegrow::BlockRunner kSerial = [](std::int64_t n, std::int64_t,
                                              const std::function<void(std::int64_t, std::int64_t)> &body) {
    body(0, n);
};

// Blocks on at most `threads` worker threads, the lock released.
kb::densegrow::BlockRunner parallel_runner(int threads) {
    return [threads](std::int64_t count, std::int64_t block,
                     const std::function<void(std::int64_t, std::int64_t)> &body) {
        kb::par::parallel_for(count, block, threads, body);
    };
}

// The tree over `points` (n by m, row-major), built off the lock: Ctrl-C
// abandons the build, and `run` throws before the unfinished tree is seen.
std::unique_ptr<KdTree> tree_over(const double *points, std::int64_t n, std::int64_t m,
                                  const kb::densegrow::BlockRunner &run) {
    std::unique_ptr<KdTree> tree;
    run(1, 1, [&](std::int64_t, std::int64_t) {
        tree = std::make_unique<KdTree>(points, n, m, [] { return kb::par::stopping(); });
    });
    return tree;
}

// The long stage of the native route, reported as progress of its own.
constexpr const char *kRadiusStage = "neighbours within eps";

kb::spatial::PairRecord pairs_reported(const KdTree &tree, double eps2, const std::vector<double> &cuts,
                                         const kb::densegrow::BlockRunner &run, bool positions) {
    const kb::par::Progress progress(kRadiusStage);
    return kb::spatial::pairs_within(tree.index(), tree.leaf_columns(), eps2, cuts, run,
                                     [] { return kb::par::stopping(); }, positions);
}

// The neighbourhoods of all rows of `points` (n by m, row-major) within eps,
// grouped by the smaller `radii` (ascending) when given.
Compact compact_neighbourhoods(const double *points, std::int64_t n, std::int64_t m, double eps,
                               const std::vector<double> &radii, int threads) {
    const kb::densegrow::BlockRunner run = parallel_runner(threads);
    auto tree = tree_over(points, n, m, run);
    auto pairs = pairs_reported(*tree, eps * eps, squares(radii), run, false);
    tree.reset();  // the rows take its place
    return kb::spatial::rows_of(std::move(pairs), run);
}

// The neighbourhoods found serially (the self-check).
Compact serial_neighbourhoods(const KdTree &tree, double eps, const std::vector<double> &radii) {
    return kb::spatial::rows_of(kb::spatial::pairs_within(tree.index(), tree.leaf_columns(), eps * eps, squares(radii),
                                                          kSerial, [] { return false; }),
                                kSerial);
}

// SciPy's tree query, run on `points` through the module's KDTree: entry i
// the sorted neighbour indices of row i.
std::vector<std::vector<std::int64_t>> scipy_sets(const std::vector<double> &points, std::int64_t m, double r) {
    const npy_intp dims[2] = {static_cast<npy_intp>(points.size() / m), static_cast<npy_intp>(m)};
    Ref array = kb::require(PyArray_SimpleNew(2, const_cast<npy_intp *>(dims), NPY_FLOAT64));
    std::copy(points.begin(), points.end(),
              static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(array.get()))));
    Ref tree = py::call(py::global(Name::KDTree).get(), array.get());
    Ref query = py::getattr(tree.get(), "query_ball_tree");
    Ref radius = py::py_float(r);
    Ref lists = py::call_kw(query.get(), {tree.get()}, {{"r", radius.get()}});
    Ref seq = kb::require(PySequence_List(lists.get()));
    std::vector<std::vector<std::int64_t>> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
        Ref row = kb::require(PySequence_List(PyList_GET_ITEM(seq.get(), i)));
        std::vector<std::int64_t> entries;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(row.get()); ++j) {
            const long long v = PyLong_AsLongLong(PyList_GET_ITEM(row.get(), j));
            if (v == -1 && PyErr_Occurred()) kb::throw_error_already_set();
            entries.push_back(v);
        }
        std::sort(entries.begin(), entries.end());
        out.push_back(std::move(entries));
    }
    return out;
}

// Whether the native sets equal SciPy's on `points` at each of `radii`
// (ascending): found at each radius alone, and cut from one query at the last.
bool agrees_on(const std::vector<double> &points, std::int64_t m, const std::vector<double> &radii) {
    const auto n = static_cast<std::int64_t>(points.size()) / m;
    const KdTree tree(points.data(), n, m);
    const Compact grouped = serial_neighbourhoods(tree, radii.back(), radii);
    for (std::size_t c = 0; c < radii.size(); ++c) {
        const auto expected = scipy_sets(points, m, radii[c]);
        if (static_cast<std::int64_t>(expected.size()) != n) return false;
        const Compact alone = serial_neighbourhoods(tree, radii[c], {});
        for (std::int64_t i = 0; i < n; ++i) {
            const auto first = alone.indices.begin();
            std::vector<std::int64_t> row(first + alone.offsets[i], first + alone.offsets[i + 1]);
            std::sort(row.begin(), row.end());
            const auto start = grouped.indices.begin() + grouped.offsets[i];
            std::vector<std::int64_t> cut(start, start + grouped.within_cut[c * n + i]);
            std::sort(cut.begin(), cut.end());
            if (row != expected[i] || cut != expected[i]) return false;
        }
    }
    return true;
}

// Pairs in 4-D whose squared distance sits so close to 1 that summing the
// squares in another order (reversed, pairwise, or fused multiply-adds)
// decides `<= 1` the other way; the pairs lie 4 apart from each other.
std::vector<double> order_sensitive_pairs() {
    kb::gate::SplitMix uniform;
    std::vector<double> points;
    int kept_in = 0, kept_out = 0;
    for (int attempt = 0; attempt < 200000 && kept_in + kept_out < 32; ++attempt) {
        const double base = 4.0 * (kept_in + kept_out);
        const double a = uniform(), b = uniform(), c = uniform();
        double d = std::sqrt(1.0 - (a * a + b * b + c * c));
        const int nudge = static_cast<int>((uniform() + 0.5) * 7) - 3;
        for (int k = 0; k < (nudge < 0 ? -nudge : nudge); ++k) d = std::nextafter(d, nudge < 0 ? 0.0 : 2.0);
        const double x[4] = {base, 0, 0, 0}, y[4] = {base + a, b, c, d};
        double s[4];
        for (int k = 0; k < 4; ++k) s[k] = (x[k] - y[k]) * (x[k] - y[k]);
        const double forward = kb::densegrow::squared_distance(x, y, 4);
        const double reversed = ((s[3] + s[2]) + s[1]) + s[0];
        const double pairwise = (s[0] + s[1]) + (s[2] + s[3]);
        double fused = 0;
        for (int k = 0; k < 4; ++k) fused = std::fma(x[k] - y[k], x[k] - y[k], fused);
        const bool in = forward <= 1.0;
        if ((reversed <= 1.0) == in && (pairwise <= 1.0) == in && (fused <= 1.0) == in) continue;
        if ((in ? kept_in : kept_out) >= 16) continue;
        ++(in ? kept_in : kept_out);
        points.insert(points.end(), x, x + 4);
        points.insert(points.end(), y, y + 4);
    }
    return points;
}

std::vector<double> lattice(int side, double spacing) {
    std::vector<double> points;
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            for (int k = 0; k < side; ++k) points.insert(points.end(), {i * spacing, j * spacing, k * spacing});
    return points;
}

// The crafted self-check: the native sets equal the tree query's on lattices
// (distances exactly at the radius) and on pairs whose squared distance lies
// within rounding of the radius.
bool check_against_scipy() {
    const std::vector<double> unit = lattice(5, 1.0), tenth = lattice(4, 0.1), pairs = order_sensitive_pairs();
    return agrees_on(unit, 3, {1.0, std::sqrt(2.0), std::sqrt(3.0), 2.0}) &&
           agrees_on(tenth, 3, {0.1, std::sqrt(0.02), 0.2, 0.30000000000000004}) &&
           agrees_on(pairs, 4, {std::nextafter(1.0, 0.0), 1.0});
}

kb::gate::Gate g_neighbours_gate;

// Whether the native neighbourhoods agree with the tree query in this process
// (checked once, on first use).
bool scipy_agrees() { return g_neighbours_gate.open(check_against_scipy); }

// The route the last neighbourhood search of this thread took.
thread_local const char *g_neighbours_route = nullptr;

// Whether the native neighbourhoods may stand in for KDTree(data).query_ball_tree
// (tree, r=eps): the names still what import bound, an exact ndarray of finite
// values with rows and columns, a finite eps >= 0, no overflow in the squared
// extent of the data (where the query refuses the data), and SciPy agreeing.
bool native_route_open(PyObject *obj, const py::Buffer &data, double eps) {
    if (!(eps >= 0 && std::isfinite(eps))) return false;
    if (!py::still_bound(Name::KDTree) || !py::still_bound(Name::np) || !py::still_bound(Name::expand_cluster))
        return false;
    if (!PyArray_CheckExact(obj) || data.is_none()) return false;
    const std::int64_t n = data.shape(0), m = data.shape(1);
    if (n < 1 || m < 1) return false;
    const double *x = data.data<double>();
    std::vector<double> lo(x, x + m), hi(x, x + m);
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t k = 0; k < m; ++k) {
            const double v = x[i * m + k];
            if (!std::isfinite(v)) return false;
            lo[k] = std::min(lo[k], v);
            hi[k] = std::max(hi[k], v);
        }
    }
    double extent = 0;
    for (std::int64_t k = 0; k < m; ++k) extent += (hi[k] - lo[k]) * (hi[k] - lo[k]);
    if (std::isinf(extent)) return false;
    return scipy_agrees();
}

Compact neighbourhoods_native(const py::Buffer &data, double eps, const std::vector<double> &radii = {}) {
    return compact_neighbourhoods(data.data<double>(), data.shape(0), data.shape(1), eps, radii,
                                  kb::par::thread_count());
}

// The passes of the native route, with the neighbourhoods found and kept in
// tree order: points are named by their tree positions, so the neighbours a
// growth visits lie close together in memory, and the arrays are read and
// written in that order; the passes still take the points in row order. Each
// growth claims the same set as in row order (see semi_supervised_dbscan), so
// `arrays` (by row) receive the same labels.
void grow_in_tree_order(const py::Buffer &data, double eps, int min_samples, const kb::densegrow::Arrays &arrays,
                        Ticker &tick) {
    const std::int64_t n = data.shape(0);
    const kb::densegrow::BlockRunner run = parallel_runner(kb::par::thread_count());
    auto tree = tree_over(data.data<double>(), n, data.shape(1), run);
    auto pairs = pairs_reported(*tree, eps * eps, {}, run, true);
    tree.reset();
    const std::vector<std::int32_t> row = std::move(pairs.row);  // tree position -> row
    const Compact nbhd = kb::spatial::rows_of(std::move(pairs), run);
    std::vector<std::int32_t> place(static_cast<std::size_t>(n)), labels(static_cast<std::size_t>(n)),
        clusters(static_cast<std::size_t>(n), -1);
    std::vector<std::int8_t> visited(static_cast<std::size_t>(n), 0);
    for (std::int64_t t = 0; t < n; ++t) {
        place[row[t]] = static_cast<std::int32_t>(t);
        labels[t] = arrays.labels.data[row[t]];
    }
    const kb::densegrow::Arrays by_position{{labels.data(), n}, {clusters.data(), n}, {visited.data(), n}};
    const kb::densegrow::CompactNeighbours nb{nbhd.offsets.data(), nbhd.indices.data()};
    kb::densegrow::GrowQueue queue;
    kb::densegrow::run_passes(
        by_position, static_cast<std::int32_t>(n), min_samples, [&](std::int32_t t) { return nb.length(t); },
        [&](std::int32_t t, int cluster_id) {
            queue.reset();
            kb::densegrow::expand_cluster(by_position, min_samples, t, cluster_id, nb, queue, tick);
        },
        tick, [&](std::int32_t i) { return place[i]; });
    for (std::int64_t t = 0; t < n; ++t) {
        arrays.cluster_labels.data[row[t]] = clusters[t];
        arrays.visited.data[row[t]] = visited[t];
    }
}

// A one-dimensional array that owns `values` (moved, not copied).
template <class T>
Ref owning_array(std::vector<T> &&values, int type) {
    auto *held = new std::vector<T>(std::move(values));
    Ref capsule = Ref::steal(PyCapsule_New(held, nullptr, [](PyObject *c) {
        delete static_cast<std::vector<T> *>(PyCapsule_GetPointer(c, nullptr));
    }));
    if (!capsule) {
        delete held;
        kb::throw_error_already_set();
    }
    npy_intp dims[1] = {static_cast<npy_intp>(held->size())};
    Ref array = kb::require(PyArray_SimpleNewFromData(1, dims, type, held->empty() ? nullptr : held->data()));
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(array.get()), capsule.release()) < 0)
        kb::throw_error_already_set();
    return array;
}

// _neighbourhoods(data, eps, radii=None): (offsets, indices) of every point's
// neighbourhood within eps, as the Euclidean tree query would find them; with
// radii (ascending, none above eps), also counts[c, i], the neighbours of
// point i within radii[c], which its row lists first. None when the native
// route is closed for this input.
Ref neighbourhoods_fn(const py::Call &c) {
    static const py::Signature sig("_neighbourhoods", {"data", "eps", "radii"}, 2);
    PyObject *v[3];
    sig.parse(c.args, c.nargs, c.kwnames, v);
    py::Buffer data(v[0], kDataSpec);
    const double eps = py::to_double(v[1]);
    std::vector<double> radii;
    const bool grouped = v[2] != nullptr && v[2] != Py_None;
    if (grouped) {
        Ref seq = kb::require(PySequence_List(v[2]));
        if (PyList_GET_SIZE(seq.get()) > 255) throw PyError(PyExc_ValueError, "at most 255 radii");
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(seq.get()); ++k) {
            const double r = py::to_double(PyList_GET_ITEM(seq.get(), k));
            if (!(r >= 0 && r <= eps) || (!radii.empty() && !(r >= radii.back())))
                throw PyError(PyExc_ValueError, "radii must ascend from 0 up to eps");
            radii.push_back(r);
        }
    }
    if (data.is_none() || data.shape(0) > INT32_MAX || !native_route_open(v[0], data, eps))
        return Ref::borrow(Py_None);
    Compact nb = neighbourhoods_native(data, eps, radii);
    g_neighbours_route = "native";
    Ref offsets = owning_array(std::move(nb.offsets), NPY_INT64);
    Ref indices = owning_array(std::move(nb.indices), NPY_INT32);
    if (!grouped) return kb::require(PyTuple_Pack(2, offsets.get(), indices.get()));
    Ref flat = owning_array(std::move(nb.within_cut), NPY_INT32);
    npy_intp dims[2] = {static_cast<npy_intp>(radii.size()), static_cast<npy_intp>(data.shape(0))};
    PyArray_Dims shape{dims, 2};
    Ref counts = kb::require(PyArray_Newshape(reinterpret_cast<PyArrayObject *>(flat.get()), &shape, NPY_CORDER));
    return kb::require(PyTuple_Pack(3, offsets.get(), indices.get(), counts.get()));
}

const py::Params kRowsParams{"_radius_rows",
                             {py::array_param("data", kDataSpec),
                              {"eps", py::Kind::Double},
                              {"start", py::Kind::Int64},
                              {"stop", py::Kind::Int64}}};

// _radius_rows(data, eps, start, stop): (offsets, indices) of the
// neighbourhoods of rows start to stop - 1 among all rows of data, as the
// Euclidean tree query would find them, each row in index order; None when
// the native route is closed for this input. A block of a larger query, as a
// worker of a cluster runs it.
Ref radius_rows(const py::Call &c) {
    py::Arguments a = kRowsParams.parse(c);
    py::Buffer &data = a.array(0);
    const double eps = a.real(1);
    const std::int64_t start = a.int64(2), stop = a.int64(3);
    if (data.is_none() || data.shape(0) > INT32_MAX || !native_route_open(a.object(0), data, eps))
        return Ref::borrow(Py_None);
    if (!(0 <= start && start <= stop && stop <= data.shape(0)))
        throw PyError(PyExc_ValueError, "start and stop must satisfy 0 <= start <= stop <= len(data)");
    const kb::densegrow::BlockRunner run = parallel_runner(kb::par::thread_count());
    const double *x = data.data<double>();
    Compact nb = kb::spatial::row_neighbours(tree_over(x, data.shape(0), data.shape(1), run)->index(), x, start, stop,
                                             eps * eps, run, [] { return kb::par::stopping(); });
    Ref offsets = owning_array(std::move(nb.offsets), NPY_INT64);
    Ref indices = owning_array(std::move(nb.indices), NPY_INT32);
    return kb::require(PyTuple_Pack(2, offsets.get(), indices.get()));
}

const py::BufferSpec kOffsetSpec = py::spec_of<std::int64_t>("int64_t", 1, true, true);
const py::BufferSpec kIndexSpec = py::spec_of<std::int32_t>("int", 1, true, true);

// A typed parameter whose signature line gives its name alone.
py::Param untyped_line(py::Param p) {
    p.type_text = "";
    return p;
}

const py::Params kWithinParams{"_dbscan_within",
                               {untyped_line(py::array_param("offsets", kOffsetSpec)),
                                untyped_line(py::array_param("indices", kIndexSpec)),
                                untyped_line(py::array_param("counts", kIndexSpec)),
                                untyped_line({"min_samples", py::Kind::Int}),
                                untyped_line(py::array_param("labels", kIntSpec))}};

// _dbscan_within(offsets, indices, counts, min_samples, labels): the labels of
// semi_supervised_dbscan from neighbourhoods that hold, for point i, the first
// counts[i] entries of row i (one row of the counts _neighbourhoods gives).
Ref dbscan_within(const py::Call &c) {
    py::Arguments a = kWithinParams.parse(c);
    py::Buffer &offsets = a.array(0), &indices = a.array(1), &counts = a.array(2);
    const int min_samples = a.integer(3);
    py::Buffer &labels = a.array(4);
    if (offsets.is_none() || indices.is_none() || counts.is_none() || labels.is_none())
        throw PyError(PyExc_TypeError, "_dbscan_within takes arrays, not None");
    const Py_ssize_t n = offsets.shape(0) - 1;
    if (n < 0 || n > INT32_MAX || labels.shape(0) != n || counts.shape(0) != n)
        throw PyError(PyExc_ValueError, "_dbscan_within: offsets, counts and labels do not fit together");
    const std::int64_t *off = offsets.data<std::int64_t>();
    const std::int32_t *len = counts.data<std::int32_t>();
    if (off[0] != 0) throw PyError(PyExc_ValueError, "_dbscan_within: offsets must start at 0");
    for (Py_ssize_t i = 0; i < n; ++i)
        if (off[i + 1] < off[i] || off[i + 1] > indices.shape(0) || len[i] < 0 || len[i] > off[i + 1] - off[i])
            throw PyError(PyExc_ValueError, "_dbscan_within: offsets must rise within the indices, counts within rows");

    Ref cluster_obj = new_cluster_labels(n);
    py::Buffer cluster_view = py::array_local(cluster_obj.get(), kIntSpec);
    Ref visited_obj = new_visited(n);
    py::Buffer visited_view = py::array_local(visited_obj.get(), kCharSpec);
    const kb::densegrow::Arrays arrays{span_of<const std::int32_t>(labels), span_of<std::int32_t>(cluster_view),
                                       span_of<std::int8_t>(visited_view)};
    const kb::densegrow::CompactNeighbours nb{off, indices.data<std::int32_t>(), len};
    Ticker tick;
    kb::densegrow::GrowQueue queue;
    kb::densegrow::run_passes(
        arrays, static_cast<std::int32_t>(n), min_samples, [&](std::int32_t i) { return nb.length(i); },
        [&](std::int32_t point, int cluster_id) {
            queue.reset();
            kb::densegrow::expand_cluster(arrays, min_samples, point, cluster_id, nb, queue, tick);
        },
        tick);
    if (py::still_bound(Name::np)) return cluster_obj;
    Ref asarray = py::getattr(py::global(Name::np).get(), "asarray");
    return py::call(asarray.get(), cluster_obj.get());
}

const py::BufferSpec kTableIndexSpec = py::spec_of<std::int32_t>("int", 2, true, true);
const py::BufferSpec kTableD2Spec = py::spec_of<double>("double", 2, true, true);

const py::Params kNearestParams{"_core_nearest",
                                {py::array_param("data", kDataSpec),
                                 {"min_samples", py::Kind::Int},
                                 {"query_order", py::Kind::Bint, "False"}}};

// An owning array of `values` with the given shape.
template <class T>
Ref shaped(std::vector<T> &&values, int type, npy_intp rows, npy_intp cols) {
    Ref flat = owning_array(std::move(values), type);
    npy_intp dims[2] = {rows, cols};
    PyArray_Dims shape{dims, 2};
    return kb::require(PyArray_Newshape(reinterpret_cast<PyArrayObject *>(flat.get()), &shape, NPY_CORDER));
}

// The columns of the nearest-point table that serve both the core distances
// (min(min_samples, n)) and the query-order distances (kc = min(max(min_samples,
// 2), n), with one more to prove the kc nearest the same in both orders).
std::int64_t table_columns(std::int64_t min_samples, std::int64_t n) {
    return std::min<std::int64_t>(std::max<std::int64_t>(min_samples, 2) + 1, n);
}

// _core_nearest(data, min_samples, query_order=False): each point's nearest
// points as the radius test sums distances, rows ascending (ties by index):
// (indices int32 (n, kk), squared distances (n, kk)) with kk =
// min(max(min_samples, 2) + 1, n), the table _core_geometry takes; with
// query_order, also each point's distance to its kc-th nearest (kc =
// min(max(min_samples, 2), n)) as the tree's k-nearest query sums it (NaN for
// a row where the two orders might not agree on the kc nearest), else None.
// The caller opens query_order only where the k-nearest self-check agrees.
// None where the native route is closed for this input.
Ref core_nearest(const py::Call &c) {
    py::Arguments a = kNearestParams.parse(c);
    py::Buffer &data = a.array(0);
    const int min_samples = a.integer(1);
    const bool query_order = a.flag(2);
    if (min_samples < 1) throw PyError(PyExc_ValueError, "min_samples must be at least 1");
    if (data.is_none() || data.shape(0) > INT32_MAX || !native_route_open(a.object(0), data, 0.0))
        return Ref::borrow(Py_None);
    g_neighbours_route = "native";
    const std::int64_t n = data.shape(0), m = data.shape(1);
    const std::int64_t kk = table_columns(min_samples, n), kc = std::min<std::int64_t>(std::max(min_samples, 2), n);
    const kb::densegrow::BlockRunner run = parallel_runner(kb::par::thread_count());
    auto stop = [] { return kb::par::stopping(); };
    const double *x = data.data<double>();
    std::vector<std::int32_t> knn;
    std::vector<double> knn_d2;
    kb::densegrow::nearest_squared(*tree_over(x, n, m, run), kk, run, stop, knn, knn_d2);
    Ref kth_obj = Ref::borrow(Py_None);
    if (query_order && kc >= 1 && (kk == kc + 1 || kk == n)) {
        std::vector<double> kth(static_cast<std::size_t>(n));
        kb::densegrow::query_order_kth(x, n, m, knn.data(), knn_d2.data(), kk, kc, run, kth.data());
        kth_obj = owning_array(std::move(kth), NPY_FLOAT64);
    }
    Ref knn_obj = shaped(std::move(knn), NPY_INT32, n, kk);
    Ref d2_obj = shaped(std::move(knn_d2), NPY_FLOAT64, n, kk);
    return kb::require(PyTuple_Pack(3, knn_obj.get(), d2_obj.get(), kth_obj.get()));
}

#include "densegrow_pairs.hpp"

const py::Params kCoreParams{"_core_geometry",
                             {py::array_param("data", kDataSpec),
                              {"min_samples", py::Kind::Int},
                              untyped_line(py::array_param("rows", kIndexSpec)),
                              {"eps", py::Kind::Double},
                              untyped_line(py::array_param("nearest", kTableIndexSpec, "None")),
                              untyped_line(py::array_param("nearest_d2", kTableD2Spec, "None"))}};

// The first k columns of a nearest-point table given by the caller (as
// _core_nearest makes it), checked so that no index leaves the data; and
// each row's next squared distance (column k) where the table has it,
// else -inf (unknown).
void table_prefix(const py::Buffer &index, const py::Buffer &d2, std::int64_t n, std::int64_t k,
                  std::vector<std::int32_t> &knn, std::vector<double> &knn_d2, std::vector<double> &next_d2) {
    if (index.is_none() != d2.is_none()) throw PyError(PyExc_TypeError, "nearest and nearest_d2 go together");
    if (index.shape(0) != n || d2.shape(0) != n || index.shape(1) != d2.shape(1) || index.shape(1) < k)
        throw PyError(PyExc_ValueError, "nearest and nearest_d2 must have a row per point and at least "
                                        "min(min_samples, n) columns");
    const std::int64_t cols = index.shape(1);
    const std::int32_t *ix = index.data<std::int32_t>();
    const double *dx = d2.data<double>();
    knn.resize(static_cast<std::size_t>(n * k));
    knn_d2.resize(static_cast<std::size_t>(n * k));
    next_d2.assign(static_cast<std::size_t>(n), -std::numeric_limits<double>::infinity());
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t j = 0; j < k; ++j) {
            const std::int32_t v = ix[i * cols + j];
            if (v < 0 || v >= n) throw PyError(PyExc_ValueError, "nearest must index rows of data");
            knn[i * k + j] = v;
            knn_d2[i * k + j] = dx[i * cols + j];
        }
        if (cols > k) next_d2[i] = dx[i * cols + k];
    }
}

// Up to this many core points in at least this many dimensions, the forest
// is found over every pair (a few million distances): the tree's boxes prune
// next to nothing there, and Boruvka's rounds would each meet every pair.
constexpr std::int64_t kAllPairsPoints = 2048, kAllPairsDims = 16;

// _core_geometry(data, min_samples, rows, eps, nearest=None, nearest_d2=None):
// what density clustering at every radius up to eps needs, Euclidean, as the
// radius test sums distances: each point's k = min(min_samples, n) nearest
// (index and squared distance, rows ascending; the first k columns of
// nearest and nearest_d2 when given, as _core_nearest found them) and the
// spanning forest of the points outside `rows` that are core at eps under
// max(d2, core2(a), core2(b)) (edges a, b, weight, by weight). None where
// the native route is closed for this input.
Ref core_geometry(const py::Call &c) {
    py::Arguments a = kCoreParams.parse(c);
    py::Buffer &data = a.array(0);
    const int min_samples = a.integer(1);
    py::Buffer &rows_buf = a.array(2);
    const double eps = a.real(3);
    py::Buffer &given_index = a.array(4);
    py::Buffer &given_d2 = a.array(5);
    if (min_samples < 1) throw PyError(PyExc_ValueError, "min_samples must be at least 1");
    if (rows_buf.is_none()) throw PyError(PyExc_TypeError, "rows must be an array, not None");
    if (data.is_none() || data.shape(0) > INT32_MAX || !native_route_open(a.object(0), data, eps))
        return Ref::borrow(Py_None);
    g_neighbours_route = "native";
    const std::int64_t n = data.shape(0), m = data.shape(1);
    const std::int32_t *row_ptr = rows_buf.data<std::int32_t>();
    std::vector<std::int32_t> rows(row_ptr, row_ptr + rows_buf.shape(0));
    std::vector<char> listed(static_cast<std::size_t>(n), 0);
    for (const std::int32_t r : rows) {
        if (r < 0 || r >= n) throw PyError(PyExc_ValueError, "rows must index rows of data");
        listed[r] = 1;
    }
    const std::int64_t k = std::min<std::int64_t>(min_samples, n);
    std::vector<std::int32_t> knn;
    std::vector<double> knn_d2, next_d2;  // next_d2: each point's (k + 1)-th squared distance
    const bool given = !given_index.is_none() || !given_d2.is_none();
    if (given) table_prefix(given_index, given_d2, n, k, knn, knn_d2, next_d2);
    const kb::densegrow::BlockRunner run = parallel_runner(kb::par::thread_count());
    auto stop = [] { return kb::par::stopping(); };
    const double *x = data.data<double>();
    const double eps2 = eps * eps;

    std::vector<kb::densegrow::Edge> edges;
    if (!given) {
        const std::int64_t kq = std::min(k + 1, n);
        kb::densegrow::nearest_squared(*tree_over(x, n, m, run), kq, run, stop, knn, knn_d2);
        next_d2.assign(static_cast<std::size_t>(n), std::numeric_limits<double>::infinity());  // k == n
        if (kq > k) {
            for (std::int64_t i = 0; i < n; ++i) {
                next_d2[i] = knn_d2[i * kq + k];
                for (std::int64_t j = 0; j < k; ++j) {
                    knn[i * k + j] = knn[i * kq + j];
                    knn_d2[i * k + j] = knn_d2[i * kq + j];
                }
            }
            knn.resize(static_cast<std::size_t>(n * k));
            knn_d2.resize(static_cast<std::size_t>(n * k));
        }
    }
    if (given && k == n) next_d2.assign(static_cast<std::size_t>(n), std::numeric_limits<double>::infinity());
    if (min_samples <= n) {
        std::vector<std::int32_t> members;  // outside rows, core at eps
        std::vector<std::int32_t> member_of(static_cast<std::size_t>(n), -1);
        for (std::int64_t i = 0; i < n; ++i)
            if (!listed[i] && knn_d2[i * k + k - 1] <= eps2) {
                member_of[i] = static_cast<std::int32_t>(members.size());
                members.push_back(static_cast<std::int32_t>(i));
            }
        std::vector<double> coords(members.size() * m), core2(members.size());
        for (std::size_t s = 0; s < members.size(); ++s) {
            std::copy_n(x + static_cast<std::int64_t>(members[s]) * m, m, coords.begin() + s * m);
            core2[s] = knn_d2[members[s] * k + k - 1];
        }
        // A member's nearest points give it edges to start from: the same
        // squared distances as the forest's search sums. No edge of a member
        // weighs less than its own core2, and only the points within that
        // distance reach it: when they are all in its row (its next distance
        // lies beyond) and one of them gives an edge of weight core2, that
        // edge is the lightest, with the smallest other end among equals.
        auto seed = [&](std::int32_t s, const std::vector<std::int32_t> &comp, double &bw, std::int32_t &bb) {
            const std::int64_t i = members[s];
            for (std::int64_t j = 0; j < k; ++j) {
                const std::int32_t t = member_of[knn[i * k + j]];
                if (t < 0 || comp[t] == comp[s]) continue;
                const double w = std::max({knn_d2[i * k + j], core2[s], core2[t]});
                if (w < bw || (w == bw && t < bb)) bw = w, bb = t;
            }
            return bb != std::numeric_limits<std::int32_t>::max() && bw == core2[s] && next_d2[i] > core2[s];
        };
        const auto count = static_cast<std::int64_t>(members.size());
        if (count <= kAllPairsPoints && m >= kAllPairsDims) {
            edges = kb::densegrow::core_forest_all_pairs(coords.data(), count, m, core2, eps2, stop);
        } else {
            const auto tree = tree_over(coords.data(), count, m, run);
            edges = kb::densegrow::core_spanning_forest(*tree, core2, eps2, run, stop, seed);
        }
        for (auto &e : edges) e.a = members[e.a], e.b = members[e.b];
    }
    std::vector<std::int32_t> ea, eb;
    std::vector<double> ew;
    for (const auto &e : edges) ea.push_back(e.a), eb.push_back(e.b), ew.push_back(e.w);
    Ref knn_obj = shaped(std::move(knn), NPY_INT32, n, k);
    Ref d2_obj = shaped(std::move(knn_d2), NPY_FLOAT64, n, k);
    Ref ea_obj = owning_array(std::move(ea), NPY_INT32), eb_obj = owning_array(std::move(eb), NPY_INT32);
    Ref ew_obj = owning_array(std::move(ew), NPY_FLOAT64);
    return kb::require(PyTuple_Pack(5, knn_obj.get(), d2_obj.get(), ea_obj.get(), eb_obj.get(), ew_obj.get()));
}

const py::Params kLinksParams{"_core_links",
                              {py::array_param("data", kDataSpec),
                               untyped_line(py::array_param("sources", kIndexSpec)),
                               untyped_line(py::array_param("targets", kIndexSpec)),
                               untyped_line(py::array_param("labels", kIndexSpec)),
                               {"eps", py::Kind::Double}}};

// _core_links(data, sources, targets, labels, eps): for each of `sources`
// (rows of data), the distinct labels[t] of the `targets` t within eps, as
// the radius test finds them: (offsets int64, labels int32), rows in source
// order, each ascending. labels has a value >= 0 for each target (the
// others are not read). None where the native route is closed.
Ref core_links(const py::Call &c) {
    py::Arguments a = kLinksParams.parse(c);
    py::Buffer &data = a.array(0);
    py::Buffer &sources = a.array(1), &targets = a.array(2), &labels = a.array(3);
    const double eps = a.real(4);
    if (sources.is_none() || targets.is_none() || labels.is_none())
        throw PyError(PyExc_TypeError, "sources, targets and labels must be arrays, not None");
    if (data.is_none() || data.shape(0) > INT32_MAX || !native_route_open(a.object(0), data, eps))
        return Ref::borrow(Py_None);
    const std::int64_t n = data.shape(0), m = data.shape(1);
    if (labels.shape(0) != n) throw PyError(PyExc_ValueError, "labels must have one entry per row of data");
    const std::int32_t *src = sources.data<std::int32_t>(), *tgt = targets.data<std::int32_t>();
    const std::int32_t *lab = labels.data<std::int32_t>();
    for (std::int64_t i = 0; i < sources.shape(0); ++i)
        if (src[i] < 0 || src[i] >= n) throw PyError(PyExc_ValueError, "sources must index rows of data");
    std::int32_t n_labels = 0;
    for (std::int64_t i = 0; i < targets.shape(0); ++i) {
        if (tgt[i] < 0 || tgt[i] >= n) throw PyError(PyExc_ValueError, "targets must index rows of data");
        if (lab[tgt[i]] < 0) throw PyError(PyExc_ValueError, "labels must be at least 0 at every target");
        n_labels = std::max(n_labels, lab[tgt[i]] + 1);
    }
    const kb::densegrow::BlockRunner run = parallel_runner(kb::par::thread_count());
    std::unique_ptr<kb::spatial::KdTree<kb::spatial::InOrder>> tree;
    run(1, 1, [&](std::int64_t, std::int64_t) {  // built off the lock; Ctrl-C abandons it
        tree = std::make_unique<kb::spatial::KdTree<kb::spatial::InOrder>>(
            data.data<double>(), m, std::vector<std::int32_t>(tgt, tgt + targets.shape(0)),
            [] { return kb::par::stopping(); });
    });
    kb::densegrow::LabelRows rows = kb::densegrow::labels_within(
        *tree, data.data<double>(), src, sources.shape(0), lab, n_labels, eps * eps, run,
        [] { return kb::par::stopping(); });
    Ref offsets = owning_array(std::move(rows.offsets), NPY_INT64);
    Ref found = owning_array(std::move(rows.labels), NPY_INT32);
    return kb::require(PyTuple_Pack(2, offsets.get(), found.get()));
}

const py::Params kDbscanParams{"semi_supervised_dbscan",
                               {py::array_param("data", kDataSpec),
                                {"eps", py::Kind::Double},
                                {"min_samples", py::Kind::Int},
                                py::array_param("labels", kIntSpec),
                                {"metric", py::Kind::Str},
                                {"p", py::Kind::Int}}};

Ref semi_supervised_dbscan(const py::Call &c) {
    py::Arguments a = kDbscanParams.parse(c);
    py::Buffer &data = a.array(0);
    const double eps = a.real(1);
    const int min_samples = a.integer(2);
    py::Buffer &labels = a.array(3);
    PyObject *metric = a.object(4);
    const int p = a.integer(5);

    if (data.is_none()) throw PyError(PyExc_TypeError, "data must be an array, not None");
    if (labels.is_none()) throw PyError(PyExc_TypeError, "labels must be an array, not None");
    const Py_ssize_t rows = data.shape(0);
    if (rows > INT32_MAX)
        kb::raise_format(PyExc_ValueError, "data has %zd rows, more than the 2147483647 supported", rows);
    if (labels.shape(0) < rows)
        kb::raise_format(PyExc_ValueError, "labels has %zd entries, fewer than the %zd rows of data",
                         labels.shape(0), rows);
    const std::int32_t n_samples = static_cast<std::int32_t>(rows);

    Ref cluster_obj = new_cluster_labels(n_samples);
    py::Buffer cluster_view = py::array_local(cluster_obj.get(), kIntSpec);
    Ref visited_obj = new_visited(n_samples);
    py::Buffer visited_view = py::array_local(visited_obj.get(), kCharSpec);

    const kb::densegrow::Arrays arrays{span_of<const std::int32_t>(labels), span_of<std::int32_t>(cluster_view),
                                       span_of<std::int8_t>(visited_view)};
    Ticker tick;
    kb::densegrow::GrowQueue queue;

    // The route. The labels depend only on which points each neighbourhood
    // holds, not on the order they are listed in: one growth claims the
    // closure of its seed (the points reachable through spreading points,
    // minus those claimed before it began) whatever order it visits them in,
    // every point it claims gets the same cluster_id, and the passes read only
    // neighbourhood sizes. So when the native sets are exactly the tree
    // query's sets (same point test, checked against SciPy on first use), the
    // native neighbourhoods give the labels the tree query would. Anything the
    // query might treat otherwise (rebound names, odd input) takes the query.
    if (minkowski_p2(metric, p) && native_route_open(a.object(0), data, eps)) {
        g_neighbours_route = "native";
        grow_in_tree_order(data, eps, min_samples, arrays, tick);
        return cluster_obj;
    }

    g_neighbours_route = minkowski_p2(metric, p) ? "scipy" : "sklearn";
    Ref lists = neighbourhoods(a.object(0), eps, metric, p);
    const Neighbours nb(lists.get());
    Ref min_samples_obj = py::py_long(min_samples);
    auto expand = [&](std::int32_t point, int cluster_id) {
        if (py::still_bound(Name::expand_cluster)) {
            grow(arrays, min_samples, point, cluster_id, lists.get(), queue, tick);
            return;
        }
        Ref f = py::global(Name::expand_cluster);
        Ref point_obj = py::py_long(point), id_obj = py::py_long(cluster_id);
        py::call(f.get(), a.object(0), min_samples_obj.get(), a.object(3), cluster_obj.get(), visited_obj.get(), point_obj.get(),
                 id_obj.get(), lists.get());
    };
    kb::densegrow::run_passes(
        arrays, n_samples, min_samples, [&](std::int32_t i) { return nb.length(i); }, expand, tick);

    if (py::still_bound(Name::np)) return cluster_obj;
    Ref asarray = py::getattr(py::global(Name::np).get(), "asarray");
    return py::call(asarray.get(), cluster_obj.get());
}

const char kDbscanDoc[] =
    "\n"
    "    Semi-supervised DBSCAN implementation.\n"
    "\n"
    "    Parameters:\n"
    "    ----------\n"
    "    data : double[:, ::1]\n"
    "        2D NumPy array of shape (n_samples, n_features)\n"
    "    eps : doubel\n"
    "        Epsilon neighborhood radius\n"
    "    min_samples : int\n"
    "        Minimum number of samples to form a core point\n"
    "    labels : int[::1]\n"
    "        1D NumPy array of shape (n_samples,) with labeled data.\n"
    "        labels[i] >= 0 indicates the point is labeled.\n"
    "        labels[i] == -1 indicates the point is unlabeled.\n"
    "    metric : str\n"
    "        Metric defining the distance between data points.\n"
    "    p : int\n"
    "        Defines which Minkowski p-norm to use. Works only if metric is set to `minkowski`.\n"
    "\n"
    "    Returns:\n"
    "    ----------\n"
    "    cluster_labels : np.ndarray\n"
    "        1D NumPy array of cluster assignments for each point.\n";

// _gates(): {"neighbours": open}, the verdict of the native neighbourhoods'
// self-check against the tree query (run once per process, on first use).
Ref gates_fn(const py::Call &c) {
    static const py::Signature sig("_gates", std::initializer_list<const char *>{}, 0);
    sig.parse(c.args, c.nargs, c.kwnames, nullptr);
    return kb::gate::verdicts({{"neighbours", py::still_bound(Name::KDTree) && scipy_agrees()}});
}

// _routes(): {"neighbours": route} of the last search on this thread
// ("native", "scipy" or "sklearn"), then forgotten.
Ref routes_fn(const py::Call &c) {
    static const py::Signature sig("_routes", std::initializer_list<const char *>{}, 0);
    sig.parse(c.args, c.nargs, c.kwnames, nullptr);
    return kb::gate::take_routes({{"neighbours", &g_neighbours_route}});
}

const kb::py::ModuleSpec module_spec{
    "densegrow",
    "kestrovan_beta.algorithms.src.algorithm3.binaries.densegrow",
    "kestrovan_beta/algorithms/src/algorithm3/source/densegrow.cpp",
    {
        {"numpy", nullptr, "np"},
        {"scipy.spatial", "KDTree", "KDTree"},
        {"sklearn.neighbors", "BallTree", "BallTree"},
    },
    {
        py::function(kDbscanParams, semi_supervised_dbscan, kDbscanDoc),
        py::function(kExpandParams, expand_cluster),
        {"_neighbourhoods", neighbourhoods_fn,
         "_neighbourhoods(data, eps, radii=None)\n\nEvery point's neighbourhood within eps as the Euclidean tree "
         "query finds it, in compact arrays (offsets, indices); with radii (ascending, up to eps), also "
         "counts[c, i], the neighbours of point i within radii[c], which its row lists first. None where that "
         "route is closed for this input."},
        py::function(kRowsParams, radius_rows,
                     "\nThe neighbourhoods of rows start to stop - 1 of data among all its rows, as the Euclidean "
                     "tree query would find them, each row in index order; None where that route is closed for "
                     "this input."),
        py::function(kNearestParams, core_nearest,
                     "\nEach point's nearest points as the radius test sums distances (indices, squared "
                     "distances; min(max(min_samples, 2) + 1, n) columns, the table _core_geometry takes) and, "
                     "with query_order, each point's distance to its min(max(min_samples, 2), n)-th nearest as "
                     "the tree's k-nearest query sums it (NaN where unproven), else None; None where that route "
                     "is closed for this input."),
        py::function(kCoreParams, core_geometry,
                     "\nFor density clustering at every radius up to eps: each point's min_samples nearest "
                     "(indices, squared distances), the spanning forest of the core points outside rows under "
                     "max(d2, core2(a), core2(b)) (ends, weights); None where that route is closed for this "
                     "input."),
        py::function(kLinksParams, core_links,
                     "\nFor each of sources, the distinct labels of the targets within eps as the radius test "
                     "finds them (offsets, labels), each row ascending; None where that route is closed for this "
                     "input."),
        {"_gates", gates_fn,
         "_gates()\n\n{\"neighbours\": open}: whether the native neighbourhoods agree with the tree query in "
         "this process (a self-check on crafted points, run once)."},
        {"_routes", routes_fn,
         "_routes()\n\n{\"neighbours\": route}: the route (\"native\", \"scipy\" or \"sklearn\") of the "
         "last neighbourhood search on this thread, then forgotten."},
        py::function(kPairsParams, radius_pairs,
                     "\nThe pairs of points within eps that the queries of part `part` of `parts` of the tree's "
                     "positions find (a, b), as the Euclidean tree query tests them; over all parts each pair comes "
                     "once. None where that route is closed for this input."),
        py::function(kFromPairsParams, rows_from_pairs,
                     "\nThe neighbourhoods (offsets, indices) of n points from the pairs of _radius_pairs, each "
                     "row in index order."),
        py::function(kWithinParams, dbscan_within,
                     "\nThe labels of semi_supervised_dbscan from neighbourhoods holding the first counts[i] "
                     "entries of each row i, as one row of the counts of _neighbourhoods gives them."),
    },
    nullptr,
    kNames.list(),
};

}  // namespace

PyMODINIT_FUNC PyInit_densegrow() { return kb::py::init_module(module_spec); }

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
#include <cstdint>

#include "args.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "densegrow_kernels.hpp"
#include "module.hpp"
#include "numpy.hpp"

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

Ref expand_cluster(const py::Call &c) {
    static const py::Signature sig("expand_cluster",
                                   {"data", "min_samples", "labels", "cluster_labels", "visited", "point_idx",
                                    "cluster_id", "tree_ball_proximity"},
                                   8);
    PyObject *v[8];
    sig.parse(c.args, c.nargs, c.kwnames, v);
    py::Buffer data(v[0], kAnyDataSpec);  // accepted, never read
    const int min_samples = py::to_int(v[1]);
    py::Buffer labels(v[2], kIntSpec);
    py::Buffer cluster_labels(v[3], kIntSpec);
    py::Buffer visited(v[4], kCharSpec);
    const Py_ssize_t point_idx = py::to_ssize(v[5]);
    const int cluster_id = py::to_int(v[6]);
    py::arg_type_test(v[7], &PyList_Type, "tree_ball_proximity", true, true);
    // -1 marks unclaimed points: a cluster with that id would claim its
    // points again and again until the queue is exhausted.
    if (cluster_id == -1)
        throw PyError(PyExc_ValueError, "cluster_id must not be -1, the label of unclaimed points");

    const kb::densegrow::Arrays arrays{span_of<const std::int32_t>(labels), span_of<std::int32_t>(cluster_labels),
                                       span_of<std::int8_t>(visited)};
    kb::densegrow::GrowQueue queue;
    Ticker tick;
    grow(arrays, min_samples, point_idx, cluster_id, v[7], queue, tick);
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
Ref neighbourhoods(PyObject *data, double eps, PyObject *metric, int p) {
    const bool minkowski = metric != Py_None && PyUnicode_CompareWithASCIIString(metric, "minkowski") == 0;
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

Ref semi_supervised_dbscan(const py::Call &c) {
    static const py::Signature sig("semi_supervised_dbscan",
                                   {"data", "eps", "min_samples", "labels", "metric", "p"}, 6);
    PyObject *v[6];
    sig.parse(c.args, c.nargs, c.kwnames, v);
    py::Buffer data(v[0], kDataSpec);
    const double eps = py::to_double(v[1]);
    const int min_samples = py::to_int(v[2]);
    py::Buffer labels(v[3], kIntSpec);
    PyObject *metric = v[4];
    py::arg_type_test(metric, &PyUnicode_Type, "metric", true, true);
    const int p = py::to_int(v[5]);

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
    Ref lists = neighbourhoods(v[0], eps, metric, p);

    const kb::densegrow::Arrays arrays{span_of<const std::int32_t>(labels), span_of<std::int32_t>(cluster_view),
                                       span_of<std::int8_t>(visited_view)};
    const Neighbours nb(lists.get());
    kb::densegrow::GrowQueue queue;
    Ticker tick;
    Ref min_samples_obj = py::py_long(min_samples);

    auto expand = [&](std::int32_t point, int cluster_id) {
        if (py::still_bound(Name::expand_cluster)) {
            grow(arrays, min_samples, point, cluster_id, lists.get(), queue, tick);
            return;
        }
        Ref f = py::global(Name::expand_cluster);
        Ref point_obj = py::py_long(point), id_obj = py::py_long(cluster_id);
        py::call(f.get(), v[0], min_samples_obj.get(), v[3], cluster_obj.get(), visited_obj.get(), point_obj.get(),
                 id_obj.get(), lists.get());
    };
    const std::int32_t *label = labels.data<std::int32_t>();

    // Pass 1: labelled seeds that are not core points; pass 2: labelled core points.
    for (int core = 0; core < 2; ++core) {
        for (std::int32_t i = 0; i < n_samples; ++i) {
            tick();
            if (arrays.visited.at(i) != 0 || label[i] < 0) continue;
            if ((nb.length(i) >= min_samples) == (core == 1)) expand(i, label[i]);
        }
    }
    // Pass 3: what no labelled cluster reached, numbered -2, -3, ... as found.
    std::int64_t cluster_id = -2;
    for (std::int32_t i = 0; i < n_samples; ++i) {
        tick();
        if (arrays.visited.at(i) != 0) continue;
        if (nb.length(i) < min_samples) {
            arrays.visited.at(i) = 1;  // seen; a later cluster may still claim it as a border point
            continue;
        }
        expand(i, static_cast<int>(cluster_id));
        --cluster_id;
    }

    if (py::still_bound(Name::np)) return cluster_obj;
    Ref asarray = py::getattr(py::global(Name::np).get(), "asarray");
    return py::call(asarray.get(), cluster_obj.get());
}

const char kDbscanDoc[] =
    "semi_supervised_dbscan(double[:, ::1] data, double eps, int min_samples, int[::1] labels, str metric, int p)\n"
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
        {"semi_supervised_dbscan", semi_supervised_dbscan, kDbscanDoc},
        {"expand_cluster", expand_cluster,
         "expand_cluster(double[:, :] data, int min_samples, int[::1] labels, int[::1] cluster_labels, "
         "char[::1] visited, Py_ssize_t point_idx, int cluster_id, list tree_ball_proximity)"},
    },
    nullptr,
    kNames.list(),
};

}  // namespace

PyMODINIT_FUNC PyInit_densegrow() { return kb::py::init_module(module_spec); }

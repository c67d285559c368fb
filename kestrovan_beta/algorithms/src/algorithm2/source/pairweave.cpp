// Module pairweave: the graph container and the first steps of algorithm2
// (mutual kNN graph, labelled-anchor selection, informative edges, the
// distance file).
//
// The dependencies are the module's own names (Name below, resolved at
// import). While a name is still what import bound, the work it stands for runs
// natively over all cores with the same values bit for bit: the neighbour
// query (pairweave_knn.hpp; rows with tied distances go to the tree's query)
// and cdist's Euclidean distances to the labelled points (pairweave_edges.hpp).
// A rebound name is called as it is bound, at every call, as are inputs the
// native routes do not take (non-finite values, other array types), so errors
// stay the dependency's own. Exact GraphWrapper inputs are read from their
// storage and selected over all cores; any other container is read through its
// (overridable) methods, one node at a time. The private entries never write
// the distance file; where the matrix would be large they select without it
// (pairweave_near.hpp), with the same picks.
//
// The distance file is guarded by an exclusive lock on the file itself, held
// from before the file is created until its last mapping is released.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "args.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "gate.hpp"
#include "graph_type.hpp"
#include "module.hpp"
#include "numpy.hpp"
#include "pairweave_edges.hpp"
#include "pairweave_files.hpp"
#include "pairweave_kernels.hpp"
#include "pairweave_knn.hpp"
#include "pairweave_near.hpp"
#include "parallel.hpp"

namespace {

using kb::Ref;
using kb::require;
using kb::pairweave::FileLock;
using kb::pairweave::Matrix;
using kb::pairweave::ScratchMatrix;
using kb::pairweave::is_path;
using kb::pairweave::map_file;
using kb::pairweave::open_no_follow;
using kb::pairweave::reserve_blocks;
using kb::pairweave::Vector;
namespace py = kb::py;

struct Pairweave {
    static constexpr bool removal = false;
};
using Graph = kb::graph::GraphType<Pairweave>;

// The module-level names the functions read at each call.
enum class Name { np, distance, KDTree, create_pairwise_distance_matrix, informative_edges };
constexpr py::Names<Name, 5> kNames{{{Name::np, "np"},
                                     {Name::distance, "distance"},
                                     {Name::KDTree, "KDTree"},
                                     {Name::create_pairwise_distance_matrix, "create_pairwise_distance_matrix"},
                                     {Name::informative_edges, "informative_edges"}}};

// The progress stages of the long native steps (see parallel.hpp).
constexpr const char *kNeighboursStage = "nearest neighbours";
constexpr const char *kEdgesStage = "informative edges";

// Above this many points the distances go through the file "tmp.dat".
constexpr int kInMemoryLimit = 30000;
constexpr const char *kDistanceFile = "tmp.dat";

// ---- small helpers -------------------------------------------------------------

void tick() {
    if (PyErr_CheckSignals() < 0) kb::throw_error_already_set();
}

Ref py_slice(Py_ssize_t start, Py_ssize_t stop) {
    Ref a = py::py_long(start), b = py::py_long(stop);
    return require(PySlice_New(a.get(), b.get(), nullptr));
}

Ref py_slice_from(Py_ssize_t start) {
    Ref a = py::py_long(start);
    return require(PySlice_New(a.get(), nullptr, nullptr));
}

// `a, b = obj`, with Python's unpacking messages.
std::pair<Ref, Ref> unpack2(PyObject *obj) {
    if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2)
        return {Ref::borrow(PyTuple_GET_ITEM(obj, 0)), Ref::borrow(PyTuple_GET_ITEM(obj, 1))};
    PyObject *it_raw = PyObject_GetIter(obj);
    if (!it_raw) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            kb::raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        kb::throw_error_already_set();
    }
    Ref it = Ref::steal(it_raw);
    Ref items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = Ref::steal(PyIter_Next(it.get()));
        if (!items[i]) {
            kb::check_error();
            kb::raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) kb::raise_format(PyExc_ValueError, "too many values to unpack (expected 2)");
    kb::check_error();
    return {std::move(items[0]), std::move(items[1])};
}

template <class T>
Matrix<T> matrix_of(const py::Buffer &b) {
    return Matrix<T>{b.bytes(), b.shape(0), b.shape(1), b.stride(0), b.stride(1)};
}

template <class T>
Vector<T> vector_of(const py::Buffer &b) {
    return Vector<T>{b.bytes(), b.shape(0), b.stride(0)};
}

[[noreturn]] void none_array(const char *what) {
    kb::raise_format(PyExc_TypeError, "%s must be an array, not None", what);
}

// Columns of the selection: nullptr (every column of the distance matrix, read
// in order) when `labels` names each column at least once, since the selected
// set does not depend on the order of the columns; else the labels themselves.
// Every label must be a column of the matrix.
const std::int64_t *selection_columns(const std::vector<std::int64_t> &labels, Py_ssize_t dist_cols,
                                      const char *labels_name, const char *matrix_name,
                                      Py_ssize_t &ncols) {
    std::vector<unsigned char> seen(static_cast<std::size_t>(dist_cols), 0);
    Py_ssize_t distinct = 0;
    for (std::int64_t c : labels) {
        if (c < 0 || c >= dist_cols)
            kb::raise_format(PyExc_IndexError, "%s holds column %lld, outside the %zd columns of %s", labels_name,
                             static_cast<long long>(c), dist_cols, matrix_name);
        if (!seen[static_cast<std::size_t>(c)]) {
            seen[static_cast<std::size_t>(c)] = 1;
            ++distinct;
        }
    }
    if (distinct == dist_cols && dist_cols > 0) {
        ncols = dist_cols;
        return nullptr;
    }
    ncols = static_cast<Py_ssize_t>(labels.size());
    return labels.data();
}

// ---- mutual_knn ----------------------------------------------------------------

// KDTree(X).query(rows, k=k + 1, workers=-1) through the module's KDTree, the
// tree and the query seeing the caller's memory through a buffer object.
std::pair<Ref, Ref> tree_query(PyObject *X_obj, const py::Buffer &X, int k, PyObject *rows) {
    Ref points = X.is_none() ? Ref::borrow(Py_None) : require(PyMemoryView_FromObject(X_obj));
    Ref tree = py::call(py::global(Name::KDTree).get(), points.get());
    Ref query = py::getattr(tree.get(), "query");
    Ref k1 = py::py_long(static_cast<long long>(k) + 1);
    Ref workers = py::py_long(-1);
    Ref asked = Ref::borrow(rows == X_obj ? points.get() : rows);
    Ref found = py::call_kw(query.get(), {asked.get()}, {{"k", k1.get()}, {"workers", workers.get()}});
    return unpack2(found.get());
}

bool knn_gate_open();

// The routes the last calls on this thread took: the neighbour query and the
// distances to the labelled points.
thread_local const char *g_neighbours_route = nullptr;
thread_local const char *g_distances_route = nullptr;

// Whether the neighbours may be found natively: the module's KDTree and np are
// what import bound, every row has k + 1 other points, every value is finite
// (anything else goes to the tree, which raises or answers as it does), and the
// native query agrees with the tree's in this process.
bool native_query_allowed(const py::Buffer &X, int k) {
    if (X.is_none() || k < 1 || !py::still_bound(Name::KDTree) || !py::still_bound(Name::np)) return false;
    const Py_ssize_t n = X.shape(0), dims = X.shape(1);
    if (dims < 1 || n < static_cast<Py_ssize_t>(k) + 2 || n > INT32_MAX / 2) return false;
    const double *v = X.data<double>();
    for (Py_ssize_t i = 0; i < n * dims; ++i)
        if (!std::isfinite(v[i])) return false;
    return knn_gate_open();
}

// The rows `ask` asked of the tree's query for their k + 1 nearest, written
// into the tables `dist` and `idx` (k + 1 columns each) over what they held.
// With row0, the tables' row r is the point row0 + r.
void ask_tree(PyObject *X_obj, const py::Buffer &X, int k, const std::vector<npy_intp> &ask, double *dist,
              std::int64_t *idx, npy_intp row0 = 0) {
    const Py_ssize_t dims = X.shape(1);
    const std::ptrdiff_t cols = static_cast<std::ptrdiff_t>(k) + 1;
    const double *points = X.data<double>();
    npy_intp rows_shape[2] = {static_cast<npy_intp>(ask.size()), dims};
    Ref rows = require(PyArray_SimpleNew(2, rows_shape, NPY_DOUBLE));
    auto *row_data = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(rows.get())));
    for (std::size_t i = 0; i < ask.size(); ++i)
        std::copy(points + (row0 + ask[i]) * dims, points + (row0 + ask[i] + 1) * dims,
                  row_data + static_cast<Py_ssize_t>(i) * dims);
    auto [asked_dist, asked_idx] = tree_query(X_obj, X, k, rows.get());
    py::Buffer d = py::array_local(asked_dist.get(), py::spec_of<double>("DTYPE_t", 2, false));
    py::Buffer ix = py::array_local(asked_idx.get(), py::spec_of<std::int64_t>("ITYPE_t", 2, false));
    if (d.is_none() || ix.is_none() || d.shape(0) != rows_shape[0] || ix.shape(0) != rows_shape[0] ||
        d.shape(1) != cols || ix.shape(1) != cols)
        throw kb::PyError(PyExc_ValueError, "the tree query gave tables of an unexpected shape");
    for (std::size_t i = 0; i < ask.size(); ++i)
        for (std::ptrdiff_t j = 0; j < cols; ++j) {
            dist[ask[i] * cols + j] = d.at<double>(static_cast<Py_ssize_t>(i), j);
            idx[ask[i] * cols + j] = ix.at<std::int64_t>(static_cast<Py_ssize_t>(i), j);
        }
}

// The k + 1 nearest neighbours of every row (itself first, as the tree gives it):
// (distances float64, indices int64), each n by k + 1, the values the tree's
// query returns. Rows are searched over all cores; a row with two equal squared
// distances among its k + 2 nearest (where the order, or the last neighbour, is
// the tree's choice) is asked of the tree's query. When `tie` is given, it
// receives, per row, the first position j with equal squared distances at j
// and j + 1 among those k + 2 (k + 1 when all differ): a shorter query of
// k' < j neighbours has the first k' + 1 columns as its answer.
// With r0 and r1, only rows r0 to r1 - 1 are asked: the tables (and tie) then
// have r1 - r0 rows, row r being the point r0 + r. Without ask_ties, tied rows
// keep the native order (for a caller that asks them at its own width).
std::pair<Ref, Ref> native_query(PyObject *X_obj, const py::Buffer &X, int k, std::int32_t *tie = nullptr,
                                 Py_ssize_t r0 = 0, Py_ssize_t r1 = -1, bool ask_ties = true) {
    const Py_ssize_t n = X.shape(0), dims = X.shape(1);
    if (r1 < 0) r1 = n;
    const std::ptrdiff_t kmax = static_cast<std::ptrdiff_t>(k) + 2, cols = kmax - 1;
    const double *points = X.data<double>();
    const kb::pairweave::KnnIndex index(points, n, dims);
    const Py_ssize_t rows = r1 - r0;
    npy_intp shape[2] = {rows, cols};
    Ref dist_obj = require(PyArray_SimpleNew(2, shape, NPY_DOUBLE));
    Ref idx_obj = require(PyArray_SimpleNew(2, shape, NPY_INT64));
    auto *dist = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(dist_obj.get())));
    auto *idx = static_cast<std::int64_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(idx_obj.get())));
    std::vector<std::int32_t> first_tie(static_cast<std::size_t>(rows), 0);
    const kb::par::Progress progress(kNeighboursStage);
    kb::par::parallel_for(n, 256, kb::par::thread_count(), [&](std::int64_t begin, std::int64_t end) {
        kb::spatial::ColumnScratch scratch;
        std::vector<double> sq(static_cast<std::size_t>(kmax));
        for (std::int64_t pos = begin; pos < end; ++pos) {  // in tree order: near rows share the cache
            const std::int64_t r = index.row_at(pos) - r0;
            if (r < 0 || r >= rows) continue;
            index.query(pos, kmax, scratch);
            for (std::ptrdiff_t j = 0; j < kmax; ++j)
                sq[static_cast<std::size_t>(j)] = scratch.heap[static_cast<std::size_t>(j)].first;
            for (std::ptrdiff_t j = 0; j < cols; ++j) {
                dist[r * cols + j] = std::sqrt(sq[static_cast<std::size_t>(j)]);
                idx[r * cols + j] = scratch.heap[static_cast<std::size_t>(j)].second;
            }
            first_tie[static_cast<std::size_t>(r)] =
                static_cast<std::int32_t>(kb::pairweave::first_tie(sq.data(), kmax));
        }
    });
    std::vector<npy_intp> ask;
    for (Py_ssize_t r = 0; r < rows; ++r)
        if (first_tie[static_cast<std::size_t>(r)] < cols) ask.push_back(r);
    if (tie) std::copy(first_tie.begin(), first_tie.end(), tie);
    if (ask.empty() || !ask_ties) return {std::move(dist_obj), std::move(idx_obj)};
    ask_tree(X_obj, X, k, ask, dist, idx, r0);
    return {std::move(dist_obj), std::move(idx_obj)};
}

const py::BufferSpec kPointsSpec = py::spec_of<double>("double", 2, true);
const py::BufferSpec kTableDistSpec = py::spec_of<double>("double", 2, true, true);
const py::BufferSpec kTableIdxSpec = py::spec_of<std::int64_t>("int64_t", 2, true, true);
const py::BufferSpec kTableTieSpec = py::spec_of<std::int32_t>("int32_t", 1, true, true);

// A new C-ordered float64 array of `rows` rows of `dims` values from `values`.
Ref float64_array(const std::vector<double> &values, npy_intp dims) {
    npy_intp shape[2] = {static_cast<npy_intp>(values.size()) / dims, dims};
    Ref array = require(PyArray_SimpleNew(2, shape, NPY_DOUBLE));
    std::copy(values.begin(), values.end(),
              static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(array.get()))));
    return array;
}

// Whether two float64 arrays hold the same values bit for bit, shape for shape.
bool same_bits(PyObject *a, PyObject *b) {
    Ref x = require(PyArray_FROMANY(a, NPY_DOUBLE, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
    Ref y = require(PyArray_FROMANY(b, NPY_DOUBLE, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
    auto *xa = reinterpret_cast<PyArrayObject *>(x.get());
    auto *ya = reinterpret_cast<PyArrayObject *>(y.get());
    if (!PyArray_SAMESHAPE(xa, ya)) return false;
    return std::memcmp(PyArray_DATA(xa), PyArray_DATA(ya), static_cast<std::size_t>(PyArray_NBYTES(xa))) == 0;
}

// The neighbour query's self-check: on pairs whose squared distances tell the
// tree's order of summation from every other (in 3 and 9 dimensions, with and
// without full groups of four), the native query gives the tree query's
// distances bit for bit and its indices.
bool knn_agrees() {
    for (const int dims : {3, 9}) {
        const Ref points = float64_array(
            kb::gate::order_sensitive_pairs(dims, kb::gate::Order::four_lanes, 8.0), dims);
        const py::Buffer X(points.get(), kPointsSpec);
        auto [native_dist, native_idx] = native_query(points.get(), X, 1);
        auto [tree_dist, tree_idx] = tree_query(points.get(), X, 1, points.get());
        if (!same_bits(native_dist.get(), tree_dist.get()) || !same_bits(native_idx.get(), tree_idx.get()))
            return false;
    }
    return true;
}

kb::gate::Gate g_knn_gate;

bool knn_gate_open() { return g_knn_gate.open(knn_agrees); }
// p is converted and validated only: the metric is always Euclidean.
const py::Params kKnnParams{"mutual_knn",
                            {py::array_param("X", kPointsSpec), {"k", py::Kind::Int}, {"p", py::Kind::Int, "2"}},
                            " -> tuple"};

// The mutual graph and the plain table from the tree query's answer (dist_obj,
// idx_obj: n by k + 1 or more, the point itself in column 0).
Ref mutual_from(const py::Buffer &X, int k, const Ref &dist_obj, const Ref &idx_obj) {
    py::Buffer dist_all = py::array_local(dist_obj.get(), py::spec_of<double>("DTYPE_t", 2, false));
    py::Buffer idx_all = py::array_local(idx_obj.get(), py::spec_of<std::int64_t>("ITYPE_t", 2, false));
    if (dist_all.is_none() || idx_all.is_none()) none_array("the result of the tree query");

    // Column 0 (the point itself) is dropped from both tables.
    Ref drop_first = require(Py_BuildValue("(NN)", PySlice_New(nullptr, nullptr, nullptr),
                                           py_slice_from(1).release()));
    Ref dist_tail = require(PyObject_GetItem(dist_obj.get(), drop_first.get()));
    Ref float32 = py::getattr(py::global(Name::np).get(), "float32");
    Ref knn_weights = py::call_method(dist_tail.get(), "astype", float32.get());
    Ref knn_connections = require(PyObject_GetItem(idx_obj.get(), drop_first.get()));
    py::Buffer weights_view = py::array_local(knn_weights.get(), py::spec_of<float>("DTYPE32_t", 2, false, true));
    if (weights_view.is_none()) none_array("the float32 distance table");

    const Py_ssize_t n = X.shape(0);
    Ref n_obj = py::py_long(n), k_obj = py::py_long(k), zero = py::py_long(0), one = py::py_long(1);
    auto *type = reinterpret_cast<PyObject *>(Graph::type);
    Ref mutual_connections = py::call(type, n_obj.get(), zero.get(), k_obj.get());
    Ref mutual_weights = py::call(type, n_obj.get(), one.get(), k_obj.get());

    // Every entry that the mutual test reads must exist: the rows 0..n-1 and
    // columns 1..k of the index table, each neighbour a row of it.
    const Matrix<std::int64_t> idx = matrix_of<std::int64_t>(idx_all);
    const Matrix<float> dist = matrix_of<float>(weights_view);
    if (n > 0 && k > 0) {
        if (idx.rows < n)
            kb::raise_format(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", idx.rows,
                             idx.rows);
        if (idx.cols - 1 < k)
            kb::raise_format(PyExc_IndexError, "index %zd is out of bounds for axis 1 with size %zd",
                             idx.cols - 1, idx.cols - 1);
        if (dist.rows < n || dist.cols < k)
            kb::raise_format(PyExc_IndexError, "the distance table has shape (%zd, %zd), smaller than (%zd, %d)",
                             dist.rows, dist.cols, n, k);
        const auto bad = kb::pairweave::first_outside(idx, n, 1, k, idx.rows);
        if (bad.row >= 0)
            kb::raise_format(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %zd",
                             static_cast<long long>(idx.at(bad.row, 1 + bad.col)), idx.rows);
    }
    kb::pairweave::mutual_edges(idx, 1, dist, n, k, Graph::store(mutual_connections.get()),
                                Graph::store(mutual_weights.get()), tick);
    return require(PyTuple_Pack(4, mutual_connections.get(), mutual_weights.get(), knn_connections.get(),
                                knn_weights.get()));
}

Ref mutual_knn(const py::Call &c) {
    py::Arguments a = kKnnParams.parse(c);
    PyObject *X_obj = a.object(0);
    py::Buffer &X = a.array(0);
    const int k = a.integer(1);

    const bool native = native_query_allowed(X, k);
    g_neighbours_route = native ? "native" : "scipy";
    auto [dist_obj, idx_obj] = native ? native_query(X_obj, X, k) : tree_query(X_obj, X, k, X_obj);
    return mutual_from(X, k, dist_obj, idx_obj);
}

// ---- the k-nearest table, kept for several neighbour counts -------------------

const py::Params kTableParams{"_knn_table", {py::array_param("X", kPointsSpec), {"k", py::Kind::Int}}, " -> tuple"};

// _knn_table(X, k): (dist, idx, tie), the native query of the k + 1 nearest
// (float64 distances and int64 indices, n by k + 1) and, per row, the first
// position j whose squared distance equals the next one (int32; k + 1 where
// none does among the k + 2 nearest). A row's columns before its tie position
// are the tree query's; from there on the order among equal distances is the
// native one (_knn_prefix asks such rows of the tree at the width a caller
// needs). None where the native query is closed.
Ref knn_table(const py::Call &c) {
    py::Arguments a = kTableParams.parse(c);
    PyObject *X_obj = a.object(0);
    py::Buffer &X = a.array(0);
    const int k = a.integer(1);
    if (!native_query_allowed(X, k)) return Ref::borrow(Py_None);
    npy_intp shape[1] = {X.shape(0)};
    Ref tie = require(PyArray_SimpleNew(1, shape, NPY_INT32));
    auto [dist_obj, idx_obj] = native_query(
        X_obj, X, k, static_cast<std::int32_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(tie.get()))), 0, -1,
        false);
    return require(PyTuple_Pack(3, dist_obj.get(), idx_obj.get(), tie.get()));
}

const py::Params kFromTableParams{"_mutual_knn_table",
                                  {py::array_param("X", kPointsSpec),
                                   {"k", py::Kind::Int},
                                   py::array_param("dist", kTableDistSpec),
                                   py::array_param("idx", kTableIdxSpec),
                                   py::array_param("tie", kTableTieSpec)},
                                  " -> tuple"};
const py::Params kPrefixParams{"_knn_prefix",
                               {py::array_param("X", kPointsSpec),
                                {"k", py::Kind::Int},
                                py::array_param("dist", kTableDistSpec),
                                py::array_param("idx", kTableIdxSpec),
                                py::array_param("tie", kTableTieSpec)},
                               " -> tuple"};

// mutual_knn's query of the k + 1 nearest from a table of _knn_table(X, K),
// K >= k (the arguments 2 to 4 of `a`): a row's first k + 1 columns, unless
// its tie position is at most k; those rows are asked of the tree's query, as
// mutual_knn asks them. Empty where the native query is closed.
std::pair<Ref, Ref> table_prefix(py::Arguments &a) {
    PyObject *X_obj = a.object(0);
    py::Buffer &X = a.array(0);
    const int k = a.integer(1);
    const py::Buffer &dist = a.array(2), &idx = a.array(3), &tie = a.array(4);
    if (!native_query_allowed(X, k)) return {};
    const Py_ssize_t n = X.shape(0);
    const std::ptrdiff_t cols = static_cast<std::ptrdiff_t>(k) + 1;
    if (dist.shape(0) != n || idx.shape(0) != n || tie.shape(0) != n || dist.shape(1) != idx.shape(1) ||
        dist.shape(1) < cols)
        kb::raise_format(PyExc_ValueError,
                         "the table must have %zd rows and at least %zd columns in dist and idx, got dist (%zd, "
                         "%zd), idx (%zd, %zd), tie (%zd,)",
                         n, static_cast<Py_ssize_t>(cols), dist.shape(0), dist.shape(1), idx.shape(0),
                         idx.shape(1), tie.shape(0));
    npy_intp shape[2] = {n, cols};
    Ref dist_obj = require(PyArray_SimpleNew(2, shape, NPY_DOUBLE));
    Ref idx_obj = require(PyArray_SimpleNew(2, shape, NPY_INT64));
    auto *d = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(dist_obj.get())));
    auto *ix = static_cast<std::int64_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(idx_obj.get())));
    const double *d_in = dist.data<double>();
    const std::int64_t *ix_in = idx.data<std::int64_t>();
    const std::int32_t *tie_in = tie.data<std::int32_t>();
    const Py_ssize_t width = dist.shape(1);
    std::vector<npy_intp> ask;
    for (Py_ssize_t r = 0; r < n; ++r) {
        std::copy(d_in + r * width, d_in + r * width + cols, d + r * cols);
        std::copy(ix_in + r * width, ix_in + r * width + cols, ix + r * cols);
        if (tie_in[r] < cols) ask.push_back(r);
    }
    if (!ask.empty()) ask_tree(X_obj, X, k, ask, d, ix);
    return {std::move(dist_obj), std::move(idx_obj)};
}

// _mutual_knn_table(X, k, dist, idx, tie): mutual_knn(X, k) from a table of
// _knn_table(X, K) with K >= k (see table_prefix). None where the native query
// is closed (mutual_knn then serves).
Ref mutual_knn_table(const py::Call &c) {
    py::Arguments a = kFromTableParams.parse(c);
    auto [dist_obj, idx_obj] = table_prefix(a);
    if (!dist_obj) return Ref::borrow(Py_None);
    g_neighbours_route = "native";
    return mutual_from(a.array(0), a.integer(1), dist_obj, idx_obj);
}

// _knn_prefix(X, k, dist, idx, tie): (dist, idx), mutual_knn's query of the
// k + 1 nearest from a table of _knn_table(X, K), K >= k, as a table whose
// tie positions need no asking (see table_prefix). None where the native
// query is closed.
Ref knn_prefix(const py::Call &c) {
    py::Arguments a = kPrefixParams.parse(c);
    auto [dist_obj, idx_obj] = table_prefix(a);
    if (!dist_obj) return Ref::borrow(Py_None);
    return require(PyTuple_Pack(2, dist_obj.get(), idx_obj.get()));
}

#include "pairweave_table.hpp"

// ---- _knn_distances --------------------------------------------------------------

const py::Params kDistancesParams{"_knn_distances", {py::array_param("X", kPointsSpec), {"k", py::Kind::Int}},
                                  " -> ndarray | None"};

// _knn_distances(X, k): the distances of KDTree(X).query(X, k=k), float64
// (n, k), bit for bit, found on every core (the interpreter lock released,
// Ctrl-C polled). Equal distances are the same values in whatever order the
// tree lists their points, so no row is asked of the tree. None where the
// native query is closed for this input (the module's KDTree or np rebound, a
// non-finite value, the self-check disagreeing): the caller asks the tree.
Ref knn_distances(const py::Call &c) {
    py::Arguments a = kDistancesParams.parse(c);
    py::Buffer &X = a.array(0);
    const int k = a.integer(1);
    if (X.is_none()) none_array("X");
    const Py_ssize_t n = X.shape(0), dims = X.shape(1);
    if (k < 1 || k > n) kb::raise_format(PyExc_ValueError, "k must be between 1 and the %zd rows of X, got %d", n, k);
    if (dims < 1 || n > INT32_MAX / 2 || !py::still_bound(Name::KDTree) || !py::still_bound(Name::np))
        return Ref::borrow(Py_None);
    const double *points = X.data<double>();
    for (Py_ssize_t i = 0; i < n * dims; ++i)
        if (!std::isfinite(points[i])) return Ref::borrow(Py_None);
    if (!knn_gate_open()) return Ref::borrow(Py_None);
    const kb::pairweave::KnnIndex index(points, n, dims);
    npy_intp shape[2] = {n, k};
    Ref dist_obj = require(PyArray_SimpleNew(2, shape, NPY_DOUBLE));
    auto *dist = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(dist_obj.get())));
    kb::par::parallel_for(n, 256, kb::par::thread_count(), [&](std::int64_t begin, std::int64_t end) {
        kb::spatial::ColumnScratch scratch;
        for (std::int64_t pos = begin; pos < end && !kb::par::stopping(); ++pos) {
            double *row = dist + index.row_at(pos) * k;
            index.query(pos, k, scratch);
            for (int j = 0; j < k; ++j) row[j] = std::sqrt(scratch.heap[static_cast<std::size_t>(j)].first);
        }
    });
    return dist_obj;
}

const char *const kDistancesDoc =
    "_knn_distances(X, k)\n\n"
    "The distances of KDTree(X).query(X, k=k), float64 (n, k), bit for bit, on every core;\n"
    "None where the native query is closed for X (the caller asks the tree).";

// ---- _find_idx_set ---------------------------------------------------------------

const py::BufferSpec kDistancesSpec = py::spec_of<float>("DTYPE32_t", 2, false, true);
const py::BufferSpec kLabelsSpec = py::spec_of<std::int64_t>("ITYPE_t", 1, true);
const py::BufferSpec kWeightsSpec = py::spec_of<float>("float32_t", 1, true);
const py::Params kSelectParams{"_find_idx_set",
                               {py::array_param("distances", kDistancesSpec),
                                py::array_param("labels", kLabelsSpec),
                                {"connections", py::Kind::NdArray},
                                py::array_param("weights", kWeightsSpec)},
                               " -> unordered_set[int]"};

Ref find_idx_set(const py::Call &c) {
    py::Arguments a = kSelectParams.parse(c);
    py::Buffer &distances = a.array(0);
    py::Buffer &labels = a.array(1);
    py::Buffer &weights = a.array(3);
    py::Buffer connections = py::array_local(a.object(2), py::spec_of<std::int64_t>("ITYPE_t", 1, false));
    if (distances.is_none()) none_array("distances");
    if (labels.is_none()) none_array("labels");
    if (connections.is_none()) none_array("connections");
    if (weights.is_none()) none_array("weights");

    const Matrix<float> dist = matrix_of<float>(distances);
    const Vector<std::int64_t> conn = vector_of<std::int64_t>(connections);
    if (conn.size > INT32_MAX)
        kb::raise_format(PyExc_ValueError, "connections has %zd entries, more than positions can count", conn.size);
    if (weights.shape(0) < conn.size)
        kb::raise_format(PyExc_ValueError, "weights has %zd entries, fewer than the %zd of connections",
                         weights.shape(0), conn.size);
    for (Py_ssize_t i = 0; i < conn.size; ++i)
        if (conn[i] < 0 || conn[i] >= dist.rows)
            kb::raise_format(PyExc_IndexError, "connections holds row %lld, outside the %zd rows of distances",
                             static_cast<long long>(conn[i]), dist.rows);
    const std::vector<std::int64_t> label_list(labels.data<std::int64_t>(),
                                               labels.data<std::int64_t>() + labels.shape(0));
    Py_ssize_t ncols = 0;
    const std::int64_t *columns = selection_columns(label_list, dist.cols, "labels", "distances", ncols);

    kb::pairweave::Selection sel;
    kb::pairweave::select_positions(dist, conn, weights.data<float>(), columns, ncols, sel);
    Ref result = require(PySet_New(nullptr));
    for (std::int32_t p : sel.picked) {
        Ref item = py::py_long(p);
        kb::require_status(PySet_Add(result.get(), item.get()));
    }
    return result;
}

// ---- distances natively ------------------------------------------------------------

// SciPy's cdist as import found it: the distances are computed natively only
// while `distance.cdist` is still this object.
PyObject *g_cdist = nullptr;

// A NumPy array that the native distances read as cdist would: exactly an
// ndarray (cdist's asarray returns it unchanged), two dimensions, C order,
// aligned, native byte order, float32 or float64, every value finite.
bool plain_points(PyObject *o) {
    if (!PyArray_CheckExact(o)) return false;
    auto *a = reinterpret_cast<PyArrayObject *>(o);
    if (PyArray_NDIM(a) != 2 || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) || !PyArray_ISNOTSWAPPED(a))
        return false;
    const int type = PyArray_TYPE(a);
    if (type != NPY_FLOAT && type != NPY_DOUBLE) return false;
    const npy_intp count = PyArray_SIZE(a);
    if (type == NPY_FLOAT) {
        const auto *v = static_cast<const float *>(PyArray_DATA(a));
        for (npy_intp i = 0; i < count; ++i)
            if (!std::isfinite(v[i])) return false;
    } else {
        const auto *v = static_cast<const double *>(PyArray_DATA(a));
        for (npy_intp i = 0; i < count; ++i)
            if (!std::isfinite(v[i])) return false;
    }
    return true;
}

// The first `rows` rows of distance.cdist(points, labeled, "euclidean"),
// rounded to float32, into `out` (rows of as many floats as labeled points).
template <class T>
void native_euclidean(PyArrayObject *points, npy_intp rows, PyArrayObject *labeled, float *out) {
    const npy_intp dims = PyArray_DIM(points, 1), cols = PyArray_DIM(labeled, 0);
    std::vector<double> labeled_t(static_cast<std::size_t>(dims * cols));
    const bool labeled32 = PyArray_TYPE(labeled) == NPY_FLOAT;
    for (npy_intp c = 0; c < cols; ++c)
        for (npy_intp j = 0; j < dims; ++j)
            labeled_t[static_cast<std::size_t>(j * cols + c)] =
                labeled32 ? static_cast<double>(static_cast<const float *>(PyArray_DATA(labeled))[c * dims + j])
                          : static_cast<const double *>(PyArray_DATA(labeled))[c * dims + j];
    const T *data = static_cast<const T *>(PyArray_DATA(points));
    const double *lt = labeled_t.data();
    const std::int64_t block = std::max<std::int64_t>(1, 16384 / std::max<npy_intp>(1, cols * dims));
    kb::par::parallel_for(rows, block, kb::par::thread_count(), [&](std::int64_t begin, std::int64_t end) {
        kb::pairweave::euclidean_rows(data, dims, lt, cols, begin, end, out);
    });
}

// The distances' self-check: on pairs whose squared distances tell a sum in
// coordinate order from every other order (in 5 dimensions), the native
// distances equal cdist's bit for bit before rounding to single precision.
bool cdist_agrees() {
    constexpr int dims = 5;
    const std::vector<double> values = kb::gate::order_sensitive_pairs(dims, kb::gate::Order::forward, 8.0);
    const Ref points = float64_array(values, dims);
    const npy_intp rows = PyArray_DIM(reinterpret_cast<PyArrayObject *>(points.get()), 0);
    std::vector<double> transposed(values.size());
    for (npy_intp r = 0; r < rows; ++r)
        for (int j = 0; j < dims; ++j) transposed[static_cast<std::size_t>(j * rows + r)] = values[r * dims + j];
    std::vector<double> native(static_cast<std::size_t>(rows * rows));
    kb::pairweave::euclidean_rows(values.data(), dims, transposed.data(), rows, 0, rows, native.data());
    const Ref metric = py::py_str("euclidean");
    const Ref reference = py::call(g_cdist, points.get(), points.get(), metric.get());
    const npy_intp shape[2] = {rows, rows};
    const Ref mine = require(PyArray_SimpleNew(2, const_cast<npy_intp *>(shape), NPY_DOUBLE));
    std::copy(native.begin(), native.end(),
              static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(mine.get()))));
    return same_bits(mine.get(), reference.get());
}

kb::gate::Gate g_cdist_gate;

// Whether cdist(points, labeled, "euclidean") may be computed natively: the
// module's `distance` and its cdist are what import found, both arrays are
// plain, with the same positive number of coordinates and at least one row,
// and the native distances agree with cdist's in this process.
bool native_cdist(PyObject *cdist, PyObject *points, PyObject *labeled) {
    if (!g_cdist || cdist != g_cdist || !py::still_bound(Name::distance)) return false;
    if (!plain_points(points) || !plain_points(labeled)) return false;
    auto *p = reinterpret_cast<PyArrayObject *>(points);
    auto *l = reinterpret_cast<PyArrayObject *>(labeled);
    return PyArray_DIM(p, 1) == PyArray_DIM(l, 1) && PyArray_DIM(p, 1) > 0 && PyArray_DIM(p, 0) > 0 &&
           PyArray_DIM(l, 0) > 0 && g_cdist_gate.open(cdist_agrees);
}

void native_euclidean(PyObject *points, npy_intp rows, PyObject *labeled, float *out) {
    auto *p = reinterpret_cast<PyArrayObject *>(points);
    auto *l = reinterpret_cast<PyArrayObject *>(labeled);
    if (PyArray_TYPE(p) == NPY_FLOAT)
        native_euclidean<float>(p, rows, l, out);
    else
        native_euclidean<double>(p, rows, l, out);
}

// ---- create_pairwise_distance_matrix ----------------------------------------------

const py::Params kFileParams{"create_pairwise_distance_matrix", {{"X"}, {"filename"}, {"chunk_size", py::Kind::Object, "5000"}}};

Ref create_pairwise_distance_matrix(const py::Call &c) {
    py::Arguments a = kFileParams.parse(c);
    PyObject *X = a.object(0), *filename = a.object(1), *chunk_size = a.object(2);

    const int n = py::to_int(py::getattr(X, "n").get());
    const int n_labeled = py::to_int(py::getattr(X, "labeled_count").get());
    Ref data = py::getattr(X, "data");
    py::Buffer data_view = py::array_local(data.get(), py::spec_of<float>("DTYPE32_t", 2, false));
    Ref labeled = py::call_method(X, "get_labeled");
    py::Buffer labeled_view = py::array_local(labeled.get(), py::spec_of<float>("DTYPE32_t", 2, false));

    // Declared before the mapping so that it is released after it.
    std::optional<FileLock> lock;
    if (is_path(filename)) lock.emplace(filename);

    Ref shape = require(Py_BuildValue("(ii)", n, n_labeled));
    Ref matrix;
    if (lock) {
        // Truncated under the lock (mode "w+" would open the name again), then
        // mapped through the descriptor that was opened without following links.
        const int fd = lock->fd();
        if (::ftruncate(fd, 0) != 0) FileLock::raise_os(filename);
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) FileLock::raise_os(filename);
        matrix = map_file(py::global(Name::np).get(), own, "r+", "w+", shape.get(), filename);
    } else {
        Ref memmap = py::getattr(py::global(Name::np).get(), "memmap");
        Ref float32 = py::py_str("float32"), mode = py::py_str("w+");
        matrix = py::call_kw(memmap.get(), {filename},
                             {{"dtype", float32.get()}, {"mode", mode.get()}, {"shape", shape.get()}});
    }
    py::Buffer matrix_view = py::array_local(matrix.get(), py::spec_of<float>("DTYPE32_t", 2, false));
    if (lock) reserve_blocks(lock->fd(), 4LL * n * n_labeled, filename);

    // The blocks of range(0, n, chunk_size).
    Ref step_obj = require(PyNumber_Index(chunk_size));
    int overflow = 0;
    long long step = PyLong_AsLongLongAndOverflow(step_obj.get(), &overflow);
    kb::check_error();
    if (overflow > 0) step = LLONG_MAX;
    if (overflow < 0) step = -1;
    if (step == 0) throw kb::PyError(PyExc_ValueError, "range() arg 3 must not be zero");
    if (step < 0)
        kb::raise_format(PyExc_ValueError, "chunk_size must be a positive number of rows, got %S", step_obj.get());

    if (n > 0) {
        if (data_view.is_none()) none_array("X.data");
        if (labeled_view.is_none())
            throw kb::PyError(PyExc_TypeError, "X.get_labeled() must return an array, not None");
        // Natively into the mapping, every row at once: blocks of cdist rows
        // hold the same values whatever their size.
        Ref cdist = py::getattr(py::global(Name::distance).get(), "cdist");
        const auto fsize = static_cast<Py_ssize_t>(sizeof(float));
        if (native_cdist(cdist.get(), data.get(), labeled.get()) && data_view.shape(0) >= n &&
            labeled_view.shape(0) == n_labeled && matrix_view.shape(0) == n && matrix_view.shape(1) == n_labeled &&
            matrix_view.stride(1) == fsize && matrix_view.stride(0) == fsize * n_labeled) {
            native_euclidean(data.get(), n, labeled.get(), reinterpret_cast<float *>(matrix_view.bytes()));
            py::call_method(matrix.get(), "flush");
            return Ref::borrow(Py_None);
        }
        // Blocks of rows are slices of the caller's buffer (no copy).
        Ref rows = require(PyMemoryView_FromObject(data.get()));
        Ref labeled_rows = require(PyMemoryView_FromObject(labeled.get()));
        Ref metric = py::py_str("euclidean");
        Ref all_columns = require(PySlice_New(nullptr, nullptr, nullptr));
        for (long long i = 0; i < n;) {
            const long long end = step >= n - i ? n : i + step;
            Ref chunk = require(PyObject_GetItem(rows.get(), py_slice(i, end).get()));
            Ref cdist = py::getattr(py::global(Name::distance).get(), "cdist");
            Ref dists = py::call(cdist.get(), chunk.get(), labeled_rows.get(), metric.get());
            Ref target = require(Py_BuildValue("(NO)", py_slice(i, end).release(), all_columns.get()));
            kb::require_status(PyObject_SetItem(matrix.get(), target.get(), dists.get()));
            i = end;
        }
    }
    py::call_method(matrix.get(), "flush");
    return Ref::borrow(Py_None);
}

// ---- informative_edges ------------------------------------------------------------

// One input container's list as read by the one-node loop: an exact instance is
// read from its storage (copied, since an override on the other container may
// run Python code in between), any other through its to_numpy.
class ListReader {
public:
    ListReader(PyObject *graph, const char *name, const py::BufferSpec &spec)
        : graph_(graph), name_(name), spec_(spec), exact_(Graph::is_exact(graph)) {}

    // The list of node i as a strided view valid until the next call.
    template <class T>
    Vector<T> read(Py_ssize_t i) {
        if (exact_) {
            const kb::graph::GraphStore &s = Graph::store(graph_);
            s.check_index(i);
            const auto li = static_cast<std::size_t>(i);
            if constexpr (sizeof(T) == 8) {
                if (s.dtype() != kb::graph::INT64) py::check_dtype_format("f", 4, spec_);
                const auto &src = s.ints(li);
                copy_.assign(reinterpret_cast<const char *>(src.data()),
                             reinterpret_cast<const char *>(src.data() + src.size()));
            } else {
                if (s.dtype() != kb::graph::FLOAT32) py::check_dtype_format("l", 8, spec_);
                const auto &src = s.floats(li);
                copy_.assign(reinterpret_cast<const char *>(src.data()),
                             reinterpret_cast<const char *>(src.data() + src.size()));
            }
            return Vector<T>{copy_.data(), static_cast<std::ptrdiff_t>(copy_.size() / sizeof(T)),
                             static_cast<std::ptrdiff_t>(sizeof(T))};
        }
        view_ = py::Buffer();
        array_ = Ref();
        Ref index = py::py_long(i);
        array_ = Graph::invoke(graph_, Graph::TO_NUMPY, index.get());
        view_ = py::array_local(array_.get(), spec_);
        if (view_.is_none())
            kb::raise_format(PyExc_TypeError, "%s.to_numpy(%zd) returned None, expected an array", name_, i);
        return vector_of<T>(view_);
    }

private:
    PyObject *graph_;
    const char *name_;
    py::BufferSpec spec_;
    bool exact_;
    std::vector<char> copy_;
    Ref array_;
    py::Buffer view_;
};

// The distance matrix that the selection reads: native memory, a NumPy array,
// or the mapped file. Members are released in reverse order: the view, then
// the array or mapping, then the file's lock.
struct Distances {
    std::optional<FileLock> lock;
    ScratchMatrix own;
    Ref object;
    py::Buffer view;
    Matrix<float> matrix;
    bool none = false;
};

// What the in-memory distances are computed from, read from X in the order
// the selection reads them: cdist, X.data, X.get_labeled().
struct DistanceInputs {
    Ref cdist, data, labeled;
};

DistanceInputs distance_inputs(PyObject *X) {
    DistanceInputs in;
    in.cdist = py::getattr(py::global(Name::distance).get(), "cdist");
    in.data = py::getattr(X, "data");
    in.labeled = py::call_method(X, "get_labeled");
    return in;
}

// distance.cdist(X.data, X.get_labeled(), "euclidean").astype(np.float32),
// computed natively (over all cores, the same values bit for bit) when the
// module's names and the arrays are what that call would see unchanged.
void distances_in_memory(const DistanceInputs &in, Distances &d) {
    const bool native = py::still_bound(Name::np) && native_cdist(in.cdist.get(), in.data.get(), in.labeled.get());
    g_distances_route = native ? "native" : "scipy";
    if (native) {
        const npy_intp rows = PyArray_DIM(reinterpret_cast<PyArrayObject *>(in.data.get()), 0);
        const npy_intp cols = PyArray_DIM(reinterpret_cast<PyArrayObject *>(in.labeled.get()), 0);
        d.own.allocate(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
        native_euclidean(in.data.get(), rows, in.labeled.get(), d.own.data());
        const auto fsize = static_cast<std::ptrdiff_t>(sizeof(float));
        d.matrix = Matrix<float>{reinterpret_cast<const char *>(d.own.data()), rows, cols, cols * fsize, fsize};
        return;
    }
    Ref metric = py::py_str("euclidean");
    Ref dists = py::call(in.cdist.get(), in.data.get(), in.labeled.get(), metric.get());
    Ref float32 = py::getattr(py::global(Name::np).get(), "float32");
    d.object = py::call_method(dists.get(), "astype", float32.get());
}

void distances_in_memory(PyObject *X, Distances &d) { distances_in_memory(distance_inputs(X), d); }

// The distance file route: create_pairwise_distance_matrix(X, "tmp.dat") under
// the file's lock, then the file mapped read-only.
void distances_through_file(PyObject *X, int n, PyObject *labeled_count, Distances &d) {
    Ref file = py::py_str(kDistanceFile);
    d.lock.emplace(file.get());
    py::call(py::global(Name::create_pairwise_distance_matrix).get(), X, file.get());
    Ref n_obj = py::py_long(n);
    Ref shape = require(PyTuple_Pack(2, n_obj.get(), labeled_count));
    // Opened again by name (the writer may have replaced the file), never through a link.
    const int fd = open_no_follow(file.get(), O_RDONLY);
    d.object = map_file(py::global(Name::np).get(), fd, "r", "r", shape.get(), file.get());
}

// Selection and entering for nodes [from, n), one node at a time, reading any
// container through the overridable to_numpy; raises at the first node the
// lists do not allow.
void edges_one_by_one(PyObject *connections, PyObject *weights, int n, Py_ssize_t from, const Matrix<float> &dist,
                      const std::int64_t *columns, Py_ssize_t ncols, kb::graph::GraphStore &out_conn,
                      kb::graph::GraphStore &out_w) {
    const kb::graph::GraphStore &in_conn = Graph::store(connections);
    ListReader conn_reader(connections, "connections", py::spec_of<std::int64_t>("ITYPE_t", 1, false));
    ListReader weight_reader(weights, "weights", py::spec_of<float>("float32_t", 1, true));
    kb::pairweave::Selection sel;
    const bool conn_exact = Graph::is_exact(connections);
    const std::int64_t valid_nodes = std::min<std::int64_t>(n, dist.rows);
    for (Py_ssize_t i = from; i < n; ++i) {
        if ((i & 1023) == 1023) tick();
        in_conn.check_index(i);  // fewer lists than nodes
        if (in_conn.size(static_cast<std::size_t>(i)) == 0) continue;
        const Vector<std::int64_t> conn = conn_reader.read<std::int64_t>(i);
        const Vector<float> w = weight_reader.read<float>(i);
        if (w.size < conn.size)
            kb::raise_format(PyExc_ValueError,
                             "list %zd of weights has %zd entries, fewer than the %zd of list %zd of connections", i,
                             w.size, conn.size, i);
        for (Py_ssize_t p = 0; p < conn.size; ++p) {
            const std::int64_t node = conn[p];
            if (node < 0 || node >= n)
                kb::raise_format(PyExc_IndexError, "list %zd of connections holds node %lld, outside 0 to %d", i,
                                 static_cast<long long>(node), n - 1);
            if (node >= valid_nodes)
                kb::raise_format(PyExc_IndexError, "node %lld has no row in the distance matrix (%zd rows)",
                                 static_cast<long long>(node), dist.rows);
        }
        if (conn_exact && i + 1 < n && static_cast<std::size_t>(i + 1) < in_conn.count() &&
            in_conn.dtype() == kb::graph::INT64) {
            const auto &next = in_conn.ints(static_cast<std::size_t>(i + 1));
            kb::pairweave::prefetch_rows(dist, next.data(), next.size());
        }
        // The weights are contiguous (a float32_t[::1] view or a copy).
        kb::pairweave::select_positions(dist, conn, reinterpret_cast<const float *>(w.base), columns, ncols, sel);
        kb::pairweave::enter_selection(out_conn, out_w, i, conn, w, sel.picked);
    }
}

// Where each of the first `count` nodes' flags start in one array of flags,
// one flag per list entry (offsets[count] is the total).
std::vector<std::int64_t> list_offsets(const kb::graph::GraphStore &in_conn, std::ptrdiff_t count) {
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(count) + 1, 0);
    for (std::ptrdiff_t i = 0; i < count; ++i)
        offsets[static_cast<std::size_t>(i) + 1] = offsets[static_cast<std::size_t>(i)] + in_conn.size(static_cast<std::size_t>(i));
    return offsets;
}

// The flagged edges of the first `count` nodes entered in node order.
void enter_picked(const kb::graph::GraphStore &in_conn, const kb::graph::GraphStore &in_w, std::ptrdiff_t count,
                  const std::vector<std::int64_t> &offsets, const unsigned char *picked,
                  kb::graph::GraphStore &out_conn, kb::graph::GraphStore &out_w) {
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        if ((i & 4095) == 4095) tick();
        const auto li = static_cast<std::size_t>(i);
        const std::int32_t size = in_conn.size(li);
        if (size == 0) continue;
        const Vector<std::int64_t> conn{reinterpret_cast<const char *>(in_conn.ints(li).data()), size,
                                        sizeof(std::int64_t)};
        const Vector<float> w{reinterpret_cast<const char *>(in_w.floats(li).data()), size, sizeof(float)};
        kb::pairweave::enter_selection(out_conn, out_w, i, conn, w,
                                       kb::pairweave::FlaggedPositions{picked + offsets[li], size});
    }
}

// Exact containers of the right element types: the selections of every node
// the lists allow run over all cores, then their edges are entered in node
// order. Returns the node at which the one-node loop must go on (n when done).
Py_ssize_t edges_all_cores(PyObject *connections, PyObject *weights, int n, const Matrix<float> &dist,
                           const std::int64_t *columns, Py_ssize_t ncols, kb::graph::GraphStore &out_conn,
                           kb::graph::GraphStore &out_w) {
    const kb::graph::GraphStore &in_conn = Graph::store(connections);
    const kb::graph::GraphStore &in_w = Graph::store(weights);
    const std::ptrdiff_t stop = kb::pairweave::first_refused(in_conn, in_w, n, dist.rows);
    const std::vector<std::int64_t> offsets = list_offsets(in_conn, stop);
    std::vector<unsigned char> picked(static_cast<std::size_t>(offsets.back()), 0);
    const kb::par::Progress progress(kEdgesStage);
    kb::par::parallel_for(stop, 256, kb::par::thread_count(), [&](std::int64_t begin, std::int64_t end) {
        kb::pairweave::select_nodes(dist, in_conn, in_w, columns, ncols, offsets.data(), begin, end, picked.data());
    });
    enter_picked(in_conn, in_w, stop, offsets, picked.data(), out_conn, out_w);
    return stop;
}

// The selection without the distance matrix (pairweave_near.hpp): the
// distances to labelled points are formed only where a node's choice may turn
// on them. Taken when the matrix would be native float32 values of cdist
// (module names as import bound them, plain float32 arrays, every label
// column once), the containers exact with every node's list valid, so the
// picks, and so the result, are those of the matrix route.
bool near_route_allowed(const DistanceInputs &in, Py_ssize_t labeled_count, PyObject *connections,
                        PyObject *weights, int n) {
    if (n <= 0 || !py::still_bound(Name::np) || !native_cdist(in.cdist.get(), in.data.get(), in.labeled.get()))
        return false;
    auto *data = reinterpret_cast<PyArrayObject *>(in.data.get());
    auto *labeled = reinterpret_cast<PyArrayObject *>(in.labeled.get());
    if (PyArray_TYPE(data) != NPY_FLOAT || PyArray_TYPE(labeled) != NPY_FLOAT) return false;
    if (PyArray_DIM(labeled, 0) != labeled_count) return false;
    if (!Graph::is_exact(connections) || !Graph::is_exact(weights)) return false;
    const kb::graph::GraphStore &in_conn = Graph::store(connections), &in_w = Graph::store(weights);
    if (in_conn.dtype() != kb::graph::INT64 || in_w.dtype() != kb::graph::FLOAT32) return false;
    return kb::pairweave::first_refused(in_conn, in_w, n, PyArray_DIM(data, 0)) == n;
}

void edges_near(const DistanceInputs &in, PyObject *connections, PyObject *weights, int n,
                kb::graph::GraphStore &out_conn, kb::graph::GraphStore &out_w) {
    auto *data_arr = reinterpret_cast<PyArrayObject *>(in.data.get());
    auto *labeled_arr = reinterpret_cast<PyArrayObject *>(in.labeled.get());
    const std::ptrdiff_t dims = PyArray_DIM(data_arr, 1);
    const auto *data = static_cast<const float *>(PyArray_DATA(data_arr));
    const kb::pairweave::LabelledBalls tree(static_cast<const float *>(PyArray_DATA(labeled_arr)),
                                            PyArray_DIM(labeled_arr, 0), dims);
    const kb::graph::GraphStore &in_conn = Graph::store(connections);
    const kb::graph::GraphStore &in_w = Graph::store(weights);
    const std::vector<std::int64_t> offsets = list_offsets(in_conn, n);
    std::vector<unsigned char> picked(static_cast<std::size_t>(offsets.back()), 0);
    const kb::par::Progress progress(kEdgesStage);
    kb::par::parallel_for(n, 64, kb::par::thread_count(), [&](std::int64_t begin, std::int64_t end) {
        kb::pairweave::NearScratch scratch;
        for (std::int64_t i = begin; i < end && !kb::par::stopping(); ++i) {
            const auto li = static_cast<std::size_t>(i);
            const std::vector<std::int64_t> &row = in_conn.ints(li);
            if (row.empty()) continue;
            kb::pairweave::select_near(tree, data, data + i * dims, row.data(), in_w.floats(li).data(),
                                       static_cast<std::ptrdiff_t>(row.size()), picked.data() + offsets[li], scratch);
        }
    });
    enter_picked(in_conn, in_w, n, offsets, picked.data(), out_conn, out_w);
}

// How the distances to labelled points are had: the public entry's (in memory
// up to kInMemoryLimit points, then the file), in memory or without the matrix
// where it would be large (the private entry the chain calls), or without the
// matrix wherever that route is open.
enum class Route { Public, Private, Near };

// Below this many matrix entries the matrix is computed: each distance row is
// then shared by every node that lists its point, which is cheaper than the
// per-node search while the matrix is small.
constexpr double kNearFrom = 16777216.0;  // 64 MiB of float32

// informative_edges by `route`. The private entries skip the shuffle of the
// label columns: the picks come back in ascending positions whatever the
// column order, so the shuffle's outcome is never seen, and the estimators'
// fits leave NumPy's global generator alone.
Ref informative_edges_with(const py::Call &c, const py::Params &params, Route route) {
    const bool file_allowed = route == Route::Public;
    py::Arguments a = params.parse(c);
    const int k = a.integer(1);
    PyObject *X = a.object(0), *connections = a.object(2), *weights = a.object(3);
    py::arg_type_test(connections, Graph::type, "connections", false, false);
    py::arg_type_test(weights, Graph::type, "weights", false, false);

    const int n = py::to_int(py::getattr(X, "n").get());
    Ref labeled_count;
    Ref labeled_arange;
    {
        Ref np = py::global(Name::np);
        Ref arange = py::getattr(np.get(), "arange");
        labeled_count = py::getattr(X, "labeled_count");
        Ref int64 = py::getattr(np.get(), "int64");
        labeled_arange = py::call_kw(arange.get(), {labeled_count.get()}, {{"dtype", int64.get()}});
    }
    py::Buffer labels_view = py::array_local(labeled_arange.get(), py::spec_of<std::int64_t>("ITYPE_t", 1, true));

    Distances d;
    if (!file_allowed) {
        DistanceInputs in = distance_inputs(X);
        const Py_ssize_t count = PyLong_AsSsize_t(labeled_count.get());
        if (count == -1) PyErr_Clear();
        const bool large = static_cast<double>(n) * static_cast<double>(count) >= kNearFrom;
        if (count >= 0 && (large || route == Route::Near) && near_route_allowed(in, count, connections, weights, n) &&
            labels_view.shape(0) == count) {
            g_distances_route = "native";
            Ref n_obj = py::py_long(n), k_obj = py::py_long(k), zero = py::py_long(0), one = py::py_long(1);
            auto *type = reinterpret_cast<PyObject *>(Graph::type);
            Ref weights_after = py::call(type, n_obj.get(), one.get(), k_obj.get());
            Ref connections_after = py::call_kw(type, {n_obj.get(), zero.get(), k_obj.get()}, {{"lookup_opt", Py_True}});
            edges_near(in, connections, weights, n, Graph::store(connections_after.get()),
                       Graph::store(weights_after.get()));
            return require(PyTuple_Pack(2, connections_after.get(), weights_after.get()));
        }
        distances_in_memory(in, d);
    } else if (n <= kInMemoryLimit) {
        distances_in_memory(X, d);
    } else {
        distances_through_file(X, n, labeled_count.get(), d);
    }
    if (d.object) {
        d.view = py::array_local(d.object.get(), py::spec_of<float>("DTYPE32_t", 2, false, true));
        d.none = d.view.is_none();
        if (!d.none) d.matrix = matrix_of<float>(d.view);
    }

    if (file_allowed) {
        Ref shuffle = py::getattr(py::getattr(py::global(Name::np).get(), "random").get(), "shuffle");
        py::call(shuffle.get(), labeled_arange.get());
    }

    Ref n_obj = py::py_long(n), k_obj = py::py_long(k), zero = py::py_long(0), one = py::py_long(1);
    auto *type = reinterpret_cast<PyObject *>(Graph::type);
    Ref weights_after = py::call(type, n_obj.get(), one.get(), k_obj.get());
    Ref connections_after = py::call_kw(type, {n_obj.get(), zero.get(), k_obj.get()}, {{"lookup_opt", Py_True}});

    if (n <= 0) return require(PyTuple_Pack(2, connections_after.get(), weights_after.get()));
    if (labels_view.is_none()) none_array("np.arange(X.labeled_count)");
    if (d.none) none_array("the distance matrix");
    const Matrix<float> &dist = d.matrix;
    // The column order does not change which positions are selected, so the
    // labels are read once here.
    const std::vector<std::int64_t> label_list(labels_view.data<std::int64_t>(),
                                               labels_view.data<std::int64_t>() + labels_view.shape(0));
    Py_ssize_t ncols = 0;
    const std::int64_t *columns =
        selection_columns(label_list, dist.cols, "np.arange(X.labeled_count)", "the distance matrix", ncols);

    kb::graph::GraphStore &out_conn = Graph::store(connections_after.get());
    kb::graph::GraphStore &out_w = Graph::store(weights_after.get());
    Py_ssize_t from = 0;
    if (Graph::is_exact(connections) && Graph::is_exact(weights) &&
        Graph::store(connections).dtype() == kb::graph::INT64 && Graph::store(weights).dtype() == kb::graph::FLOAT32)
        from = edges_all_cores(connections, weights, n, dist, columns, ncols, out_conn, out_w);
    edges_one_by_one(connections, weights, n, from, dist, columns, ncols, out_conn, out_w);
    return require(PyTuple_Pack(2, connections_after.get(), weights_after.get()));
}

// informative_edges and its in-memory twin take the same parameters.
py::Params edges_params(const char *name) {
    return {name,
            {{"X"},
             {"k", py::Kind::Int},
             {"connections", py::Kind::Object, nullptr, "GraphWrapper", nullptr, nullptr, "GraphWrapper"},
             {"weights", py::Kind::Object, nullptr, "GraphWrapper", nullptr, nullptr, "GraphWrapper"}}};
}

const py::Params kEdgesParams = edges_params("informative_edges");
const py::Params kEdgesInMemoryParams = edges_params("_informative_edges_in_memory");
const py::Params kEdgesNearParams = edges_params("_informative_edges_near");

Ref informative_edges(const py::Call &c) { return informative_edges_with(c, kEdgesParams, Route::Public); }

// The same selection, nothing written to the working directory: the distances
// in memory, or, where the matrix would be large, formed only where a node's
// choice turns on them. While the module's informative_edges is rebound, the
// call goes to what it is bound to.
Ref private_entry(const py::Call &c, const py::Params &params, Route route) {
    if (!py::still_bound(Name::informative_edges)) {
        Ref bound = py::global(Name::informative_edges);
        return require(PyObject_Vectorcall(bound.get(), c.args, c.nargs, c.kwnames));
    }
    return informative_edges_with(c, params, route);
}

Ref informative_edges_in_memory(const py::Call &c) { return private_entry(c, kEdgesInMemoryParams, Route::Private); }

Ref informative_edges_near(const py::Call &c) { return private_entry(c, kEdgesNearParams, Route::Near); }

// ---- informative edges for several sets of labelled points -----------------------

// Words of bits travel as int64 arrays (bit 63 the sign bit).
const py::BufferSpec kWordsSpec = py::spec_of<std::int64_t>("int64_t", 1, true, true);
const py::BufferSpec kFloatPointsSpec = py::spec_of<float>("float", 2, true, true);
// euclidean_rows over float32 points, built also for processors with wider
// vectors and chosen when the module loads: the same operations on each entry
// (contraction is off), so the same distances.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx2", "default"), flatten))
#endif
static void euclidean_block(const float *points, std::ptrdiff_t dims, const double *labelled_t, std::ptrdiff_t cols,
                            std::ptrdiff_t begin, std::ptrdiff_t end, float *out) {
    kb::pairweave::euclidean_rows(points, dims, labelled_t, cols, begin, end, out);
}

const py::Params kSetsParams{"_informative_sets",
                             {py::array_param("data", kFloatPointsSpec),
                              py::array_param("labelled", kFloatPointsSpec),
                              py::array_param("member", kWordsSpec),
                              {"connections", py::Kind::Object},
                              {"weights", py::Kind::Object}},
                             " -> ndarray | None"};

// _informative_sets(data, labelled, member, connections, weights): one 64-bit
// word (int64) per entry of the graph's lists (node by node, in list order); bit f of
// an entry's word is set when the selection of informative edges over the
// labelled points of set f keeps it. `data` is the input object's float32
// points, `labelled` the float32 rows of every point in some set, member[c] the
// sets labelled row c belongs to. None where the selection without the
// distance matrix is closed (the module's names rebound, a subclass of the
// containers, cdist's self-check disagreeing, lists the selection refuses):
// each set then takes the chain's own call.
Ref informative_sets(const py::Call &c) {
    py::Arguments a = kSetsParams.parse(c);
    const py::Buffer &member = a.array(2);
    PyObject *connections = a.object(3), *weights = a.object(4);
    if (a.array(0).is_none() || a.array(1).is_none() || member.is_none()) none_array("data, labelled or member");
    if (!py::still_bound(Name::informative_edges)) return Ref::borrow(Py_None);
    if (!PyObject_TypeCheck(connections, Graph::type) || !PyObject_TypeCheck(weights, Graph::type))
        return Ref::borrow(Py_None);
    DistanceInputs in;
    in.cdist = py::getattr(py::global(Name::distance).get(), "cdist");
    in.data = Ref::borrow(a.object(0));
    in.labeled = Ref::borrow(a.object(1));
    const Py_ssize_t n = a.array(0).shape(0), count = a.array(1).shape(0);
    if (member.shape(0) != count)
        kb::raise_format(PyExc_ValueError, "member has %zd entries for %zd labelled rows", member.shape(0), count);
    if (n > INT32_MAX || !near_route_allowed(in, count, connections, weights, static_cast<int>(n)))
        return Ref::borrow(Py_None);
    auto *data_arr = reinterpret_cast<PyArrayObject *>(in.data.get());
    const std::ptrdiff_t dims = PyArray_DIM(data_arr, 1);
    const auto *data = static_cast<const float *>(PyArray_DATA(data_arr));
    const float *labelled = a.array(1).data<float>();
    const auto *bits = reinterpret_cast<const std::uint64_t *>(member.data<std::int64_t>());
    const kb::graph::GraphStore &in_conn = Graph::store(connections);
    const kb::graph::GraphStore &in_w = Graph::store(weights);
    const std::vector<std::int64_t> offsets = list_offsets(in_conn, n);
    npy_intp shape[1] = {static_cast<npy_intp>(offsets.back())};
    Ref out_obj = require(PyArray_SimpleNew(1, shape, NPY_INT64));
    auto *out = static_cast<std::uint64_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out_obj.get())));
    std::fill(out, out + offsets.back(), std::uint64_t{0});
    // The distance matrix of the matrix route, a block of labelled columns at a
    // time (about 16 MiB): every entry and every pick as that route forms them.
    const std::ptrdiff_t width = std::clamp<std::ptrdiff_t>(
        (static_cast<std::ptrdiff_t>(16 << 20) / std::max<Py_ssize_t>(n, 1)) / 16 * 16, 16, 256);
    std::vector<float> block(static_cast<std::size_t>(n) * static_cast<std::size_t>(width));
    std::vector<double> labelled_t(static_cast<std::size_t>(dims * width));
    const kb::par::Progress progress(kEdgesStage);
    for (Py_ssize_t c0 = 0; c0 < count && !kb::par::stopping(); c0 += width) {
        const std::ptrdiff_t cols = std::min<std::ptrdiff_t>(width, count - c0);
        for (std::ptrdiff_t c = 0; c < cols; ++c)
            for (std::ptrdiff_t j = 0; j < dims; ++j)
                labelled_t[static_cast<std::size_t>(j * cols + c)] = static_cast<double>(labelled[(c0 + c) * dims + j]);
        const std::int64_t rows_per = std::max<std::int64_t>(1, 16384 / std::max<std::ptrdiff_t>(1, cols * dims));
        kb::par::parallel_for(n, rows_per, kb::par::thread_count(), [&](std::int64_t begin, std::int64_t end) {
            euclidean_block(data, dims, labelled_t.data(), cols, begin, end, block.data());
        });
        kb::par::parallel_for(n, 256, kb::par::thread_count(), [&](std::int64_t begin, std::int64_t end) {
            std::vector<const float *> rows;
            std::vector<std::int32_t> arg(static_cast<std::size_t>(cols));
            for (std::int64_t i = begin; i < end; ++i) {
                const auto li = static_cast<std::size_t>(i);
                const std::vector<std::int64_t> &row = in_conn.ints(li);
                if (row.empty()) continue;
                rows.resize(row.size());
                for (std::size_t p = 0; p < row.size(); ++p) rows[p] = block.data() + row[p] * cols;
                kb::pairweave::argmin_columns(rows.data(), in_w.floats(li).data(),
                                              static_cast<std::ptrdiff_t>(row.size()), cols, arg.data());
                std::uint64_t *words = out + offsets[li];
                for (std::ptrdiff_t c = 0; c < cols; ++c)
                    if (arg[static_cast<std::size_t>(c)] >= 0) words[arg[static_cast<std::size_t>(c)]] |= bits[c0 + c];
            }
        });
    }
    return out_obj;
}

const py::Params kPickedParams{"_informative_picked",
                               {{"n", py::Kind::Int},
                                {"k", py::Kind::Int},
                                {"connections", py::Kind::Object},
                                {"weights", py::Kind::Object},
                                py::array_param("words", kWordsSpec),
                                {"bit", py::Kind::Int}},
                               " -> tuple"};

// _informative_picked(n, k, connections, weights, words, bit): the informative
// edges of set `bit` from the words of _informative_sets over the same graph:
// (connections_after, weights_after), as the chain's selection enters them.
// None where the chain's call would now take another route (names rebound).
Ref informative_picked(const py::Call &c) {
    py::Arguments a = kPickedParams.parse(c);
    const int n = a.integer(0), k = a.integer(1), bit = a.integer(5);
    PyObject *connections = a.object(2), *weights = a.object(3);
    const py::Buffer &words = a.array(4);
    if (words.is_none()) none_array("words");
    if (bit < 0 || bit > 63) kb::raise_format(PyExc_ValueError, "bit must be between 0 and 63, got %d", bit);
    // The chain's own call would go elsewhere: to a rebound informative_edges, or to distances by another cdist.
    if (!py::still_bound(Name::informative_edges) || !py::still_bound(Name::np) || !py::still_bound(Name::distance) ||
        py::getattr(py::global(Name::distance).get(), "cdist").get() != g_cdist)
        return Ref::borrow(Py_None);
    if (!Graph::is_exact(connections) || !Graph::is_exact(weights) ||
        Graph::store(connections).dtype() != kb::graph::INT64 || Graph::store(weights).dtype() != kb::graph::FLOAT32)
        throw kb::PyError(PyExc_TypeError, "connections and weights must be GraphWrapper lists of nodes and weights");
    const kb::graph::GraphStore &in_conn = Graph::store(connections), &in_w = Graph::store(weights);
    if (n < 0 || kb::pairweave::first_refused(in_conn, in_w, n, n) != n)
        throw kb::PyError(PyExc_ValueError, "the graph's lists do not hold n valid nodes");
    const std::vector<std::int64_t> offsets = list_offsets(in_conn, n);
    if (offsets.back() != words.shape(0))
        kb::raise_format(PyExc_ValueError, "words has %zd entries for the %lld of the graph's lists", words.shape(0),
                         static_cast<long long>(offsets.back()));
    const auto *w = reinterpret_cast<const std::uint64_t *>(words.data<std::int64_t>());
    std::vector<unsigned char> picked(static_cast<std::size_t>(offsets.back()));
    for (std::size_t e = 0; e < picked.size(); ++e) picked[e] = static_cast<unsigned char>((w[e] >> bit) & 1U);
    Ref n_obj = py::py_long(n), k_obj = py::py_long(k), zero = py::py_long(0), one = py::py_long(1);
    auto *type = reinterpret_cast<PyObject *>(Graph::type);
    Ref weights_after = py::call(type, n_obj.get(), one.get(), k_obj.get());
    Ref connections_after = py::call_kw(type, {n_obj.get(), zero.get(), k_obj.get()}, {{"lookup_opt", Py_True}});
    g_distances_route = "native";
    enter_picked(in_conn, in_w, n, offsets, picked.data(), Graph::store(connections_after.get()),
                 Graph::store(weights_after.get()));
    return require(PyTuple_Pack(2, connections_after.get(), weights_after.get()));
}

// ---- the module ------------------------------------------------------------------

const char *const kKnnDoc =
    "Build the mutual k-nearest-neighbour graph of the rows of X.\n\n"
    "X: one point per row (C-contiguous float64).\n"
    "k: number of neighbours per point, the point itself not counted.\n"
    "p: accepted for compatibility; distances are always Euclidean.\n\n"
    "Returns (mutual_connections, mutual_weights, knn_connections, knn_weights): the mutual\n"
    "graph as two GraphWrapper containers (node indices, float32 distances) and the plain\n"
    "k-nearest-neighbour table (int64 indices, float32 distances), nearest first.";

const char *const kSelectDoc =
    "Select, for each labelled column, the neighbour through which it is reached most cheaply.\n\n"
    "distances: distance from every node (row) to every labelled point (column).\n"
    "labels: the columns to consider.\n"
    "connections: the node's neighbours (int64), rows of distances.\n"
    "weights: the weights of the edges to those neighbours.\n\n"
    "Returns the set of selected positions in connections; a column whose sums are all\n"
    "NaN or infinite selects nothing.";

const char *const kFileDoc =
    "Create a pairwise distance matrix and store it on disk using a memory-mapped file.\n\n"
    "X: the input object; its points (X.data, X.n rows) and labelled points (X.get_labeled()).\n"
    "filename: the file to create or overwrite (float32, X.n rows by X.labeled_count columns).\n"
    "chunk_size: number of rows computed per block; must be positive.\n\n"
    "The file is locked for the duration of the call and its blocks are reserved up front.";

const char *const kEdgesDoc =
    "Keep, for every node and every labelled point, the edge through which that point is\n"
    "reached most cheaply (edge weight plus the neighbour's distance to it).\n\n"
    "X: the input object (n, labeled_count, data, get_labeled()).\n"
    "k: the result containers hold up to 3*k entries per list.\n"
    "connections, weights: the input graph (int64 node lists, float32 weights).\n\n"
    "Returns (connections_after, weights_after), symmetric; connections_after keeps\n"
    "membership sets. Above 30000 points the distances go through the file \"tmp.dat\".";

const char *const kEdgesInMemoryDoc =
    "informative_edges without the distance file at any size: the distances to labelled\n"
    "points in memory, or, beyond 2**24 of them, formed only where a node's choice turns\n"
    "on them (memory in proportion to the graph). Nothing is written to the working\n"
    "directory, NumPy's global generator is not drawn from, and the result is the same.";

const char *const kEdgesNearDoc =
    "_informative_edges_in_memory without the distance matrix at every size, wherever\n"
    "that route is open (native float32 points, exact containers); the same result.";

// The extension type, and SciPy's cdist as import finds it.
void add_types(PyObject *module) {
    Graph::add_to(module);
    Ref scipy_distance = require(PyImport_ImportModule("scipy.spatial.distance"));
    g_cdist = py::getattr(scipy_distance.get(), "cdist").release();  // kept for the process
}

// _gates(): {"neighbours": open, "distances": open}, the verdicts of the
// neighbour query's and the labelled distances' self-checks against the tree
// query and cdist (each run once per process, on first use).
Ref gates_fn(const py::Call &c) {
    static const py::Signature sig("_gates", std::initializer_list<const char *>{}, 0);
    sig.parse(c.args, c.nargs, c.kwnames, nullptr);
    const bool neighbours = py::still_bound(Name::KDTree) && py::still_bound(Name::np) && knn_gate_open();
    return kb::gate::verdicts({{"neighbours", neighbours}, {"distances", g_cdist && g_cdist_gate.open(cdist_agrees)}});
}

// _routes(): {"neighbours": route, "distances": route} of the last calls on
// this thread ("native" or "scipy"), then forgotten.
Ref routes_fn(const py::Call &c) {
    static const py::Signature sig("_routes", std::initializer_list<const char *>{}, 0);
    sig.parse(c.args, c.nargs, c.kwnames, nullptr);
    return kb::gate::take_routes({{"neighbours", &g_neighbours_route}, {"distances", &g_distances_route}});
}

const kb::py::ModuleSpec module_spec{
    "pairweave",
    "kestrovan_beta.algorithms.src.algorithm2.binaries.pairweave",
    "kestrovan_beta/algorithms/src/algorithm2/source/pairweave.cpp",
    {
        {"scipy.spatial", "distance", "distance"},
        {"numpy", nullptr, "np"},
        {"scipy.spatial", "KDTree", "KDTree"},
        {"numpy", nullptr, "np"},
        {"time", nullptr, "time"},
    },
    {
        py::function(kKnnParams, mutual_knn, kKnnDoc),
        py::function(kDistancesParams, knn_distances, kDistancesDoc),
        py::function(kTableParams, knn_table,
                     "mutual_knn's neighbour query kept as data: (dist, idx, tie), or None where the native "
                     "query is closed; tie[r] is the first position whose squared distance equals the next."),
        py::function(kKnnRowsParams, knn_rows, kKnnRowsDoc),
        py::function(kFromTableParams, mutual_knn_table,
                     "mutual_knn(X, k) from a table of _knn_table(X, K), K >= k (rows tied within k + 2 asked "
                     "again); None where the native query is closed."),
        py::function(kPrefixParams, knn_prefix,
                     "mutual_knn's query of the k + 1 nearest, (dist, idx), from a table of _knn_table(X, K), "
                     "K >= k (rows tied within k + 2 asked of the tree); None where the native query is closed."),
        py::function(kSelectParams, find_idx_set, kSelectDoc),
        py::function(kFileParams, create_pairwise_distance_matrix, kFileDoc),
        py::function(kEdgesParams, informative_edges, kEdgesDoc),
        py::function(kEdgesInMemoryParams, informative_edges_in_memory, kEdgesInMemoryDoc),
        py::function(kEdgesNearParams, informative_edges_near, kEdgesNearDoc),
        py::function(kSetsParams, informative_sets,
                     "One 64-bit word (int64) per entry of the graph's lists: bit f set where the informative edges over "
                     "the labelled points of set f keep it; None where the selection without the matrix is closed."),
        py::function(kPickedParams, informative_picked,
                     "The informative edges of one set (a bit of the words of _informative_sets) as "
                     "(connections_after, weights_after)."),
        {"_gates", gates_fn,
         "_gates()\n\n{\"neighbours\": open, \"distances\": open}: whether the native neighbour query and the "
         "native distances to labelled points agree with the tree query and cdist in this process (self-checks "
         "on crafted points, each run once)."},
        {"_routes", routes_fn,
         "_routes()\n\n{\"neighbours\": route, \"distances\": route}: the route (\"native\" or \"scipy\") "
         "of the last neighbour query and of the last distances to labelled points on this thread, then "
         "forgotten."},
    },
    add_types,
    kNames.list(),
};

}  // namespace

PyMODINIT_FUNC PyInit_pairweave() { return kb::py::init_module(module_spec); }

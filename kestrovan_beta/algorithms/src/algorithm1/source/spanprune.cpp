// Module spanprune: algorithm1. Its own GraphWrapper (with pop and pop_max),
// the minimum spanning tree, the labelled path search, the label-separating
// subgraph and the cut-and-flood driver.
//
// Each function has two roads with the same results and errors, and each
// algorithm is written once, in the kernels (spanprune_tree.hpp,
// spanprune_searches.hpp, spanprune_cut_loop.hpp, spanprune_flood.hpp), which
// take what differs between the roads as hooks. While the module-level names
// a function calls are still bound to what import bound, and the containers
// are exact GraphWrapper instances, the binding's hooks work on the
// containers' storage. Otherwise they make the Python-level calls a Python
// caller sees: the current module-level binding of each function, the
// methods of subclass instances (overrides run), heappush/heappop for the
// tree. Searches and floods never recurse on the C stack.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "args.hpp"
#include "buffer.hpp"
#include "errors.hpp"
#include "gate.hpp"
#include "graph_type.hpp"
#include "index_nearest.hpp"
#include "module.hpp"
#include "parallel.hpp"
#include "spanprune_euclidean_tree.hpp"
#include "spanprune_cut_loop.hpp"
#include "spanprune_flood.hpp"
#include "spanprune_searches.hpp"
#include "spanprune_tree.hpp"

namespace {

using kb::Ref;
using kb::require;
using kb::require_status;
using kb::throw_error_already_set;
using kb::graph::GraphStore;
namespace py = kb::py;
namespace sp = kb::spanprune;

// Tag type that instantiates GraphType for this module. The compile-time flag `removal` is set
// here; the cut loop below relies on Graph's POP and POP_MAX methods.
struct Spanprune {
    static constexpr bool removal = true;
};
using Graph = kb::graph::GraphType<Spanprune>;

// The dotted import path. It also prefixes the name of the synthetic recursive_explore traceback
// entry, so error tracebacks name this module.
constexpr const char *kImportPath = "kestrovan_beta.algorithms.src.algorithm1.binaries.spanprune";
// Source path given to the module spec and to the traceback site, so synthetic traceback entries
// point at this file.
constexpr const char *kSourcePath = "kestrovan_beta/algorithms/src/algorithm1/source/spanprune.cpp";

// The module-level names the functions read at call time, resolved at import.
enum class Name {
    // Each member names one module-level binding that a function may call. `still_bound` on a
    // member tells whether the binding is still the object import put there.
    np,
    pdist,
    squareform,
    heappop,
    heappush,
    find_all_paths_with_labels,
    explore_graph_recursive,
    find_subgraph_with_labels,
    make_labels,
};
// Pairs each Name with its attribute string. The count, 9, must equal the number of enum members.
constexpr py::Names<Name, 9> kNames{{
    {Name::np, "np"},
    {Name::pdist, "pdist"},
    {Name::squareform, "squareform"},
    {Name::heappop, "heappop"},
    {Name::heappush, "heappush"},
    {Name::find_all_paths_with_labels, "find_all_paths_with_labels"},
    {Name::explore_graph_recursive, "explore_graph_recursive"},
    {Name::find_subgraph_with_labels, "find_subgraph_with_labels"},
    {Name::make_labels, "make_labels"},
}};

// Read and write specs differ only in their final flag. make_labels and flood_groups write labels,
// so they take kLabelsWrite; every read-only use takes kLabelsRead.
const py::BufferSpec kLabelsRead = py::spec_of<std::int8_t>("int8_t", 1, false, true);
const py::BufferSpec kLabelsWrite = py::spec_of<std::int8_t>("int8_t", 1, false, false);
// The spec for one to_numpy(node) result: a one-dimensional int64 array of neighbour indices.
const py::BufferSpec kNeighbours = py::spec_of<std::int64_t>("ITYPE_t", 1, false, true);

// ---- errors ------------------------------------------------------------------

// Sets the Python error for the exception being handled, kernels' own included.
void set_error() noexcept {
    try {
        // Rethrowing the current exception is how the handler learns its type. Called with no
        // active exception, this would terminate.
        throw;
    } catch (const sp::NodeOutOfRange &e) {
        // Raised when a kernel meets a node index at or beyond the label array's length.
        PyErr_Format(PyExc_IndexError, "node %lld is out of range for labels of length %lld",
                     static_cast<long long>(e.node), static_cast<long long>(e.length));
    } catch (const sp::ExplorationCycle &e) {
        // The chained exploration found that a search it is about to start is already open further
        // up its own chain. Continuing would loop forever, so the kernel stops with this error.
        PyErr_Format(PyExc_ValueError,
                     "the graph has a cycle through differently labelled nodes: the search from node %d "
                     "that may not step back onto node %d recurs along its own chain of searches, so the "
                     "exploration would never end",
                     e.start, e.bomb);
    } catch (const sp::NotInList &e) {
        // Uses the same wording as Python's list.index on a missing value, so both roads raise the
        // same message.
        PyErr_Format(PyExc_ValueError, "%lld is not in list", static_cast<long long>(e.value));
    } catch (const sp::WeightOutOfRange &e) {
        // Uses numpy's indexing message, so a weight read beyond a list's length looks like the
        // Python road's failure.
        PyErr_Format(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %lld",
                     static_cast<long long>(e.index), static_cast<long long>(e.size));
    } catch (...) {
        // Every other C++ exception, including kb::PyError and std::bad_alloc, goes to the shared
        // translator.
        py::translate_current_exception();
    }
}

template <class F>
Ref translating(F &&body) {
    try {
        return body();
    } catch (...) {
        set_error();
        throw_error_already_set();
    }
}

// Hook handed to the kernels and the Python roads. A pending signal, such as Ctrl-C, becomes its
// Python exception between steps of a long loop.
void poll() {
    if (PyErr_CheckSignals() < 0) throw_error_already_set();
}

// None passes the binding for every typed parameter; these functions need
// the real object.
void require_graph(PyObject *o, const char *param) {
    // Without this check, Graph::store would be asked for the storage of None.
    if (o == Py_None)
        kb::raise_format(PyExc_TypeError, "%s must be a spanprune GraphWrapper, not None", param);
}

void require_labels(const py::Buffer &b, const char *param) {
    // A None labels argument yields a Buffer with is_none() set; the kernels would then read
    // through an empty view.
    if (b.is_none()) kb::raise_format(PyExc_TypeError, "%s must be a one-dimensional int8 array, not None", param);
}

// clusterize and find_subgraph_with_labels read one label per list.
void require_same_length(const py::Buffer &labels, PyObject *conns, PyObject *weights) {
    // Counts the lists in each container's storage. Example: labels of length 5, connections with
    // 5 lists and weights with 4 raise ValueError before any search starts.
    const std::size_t nc = Graph::store(conns).count(), nw = Graph::store(weights).count();
    const auto nl = static_cast<std::size_t>(labels.shape(0));
    if (nl != nc || nl != nw)
        kb::raise_format(PyExc_ValueError,
                         "labels has %zd entries but connections_sparse has %zu lists and weights_sparse %zu; "
                         "they must agree",
                         labels.shape(0), nc, nw);
}

// Passes raw bytes, the byte stride and the length, so kernels read strided int8 arrays in place
// without copying.
sp::LabelView view_of(const py::Buffer &b) {
    return sp::LabelView{b.bytes(), b.stride(0), b.shape(0)};
}

// ---- containers --------------------------------------------------------------

Ref new_graph(std::int64_t n, int dtype) {
    // Calls GraphWrapper(n, dtype, n). Both the count and the size argument are n, one list per
    // node.
    Ref count = py::py_long(n), type = py::py_long(dtype), size = py::py_long(n);
    // Calls the type object itself, so the result is always an exact instance and Graph::store
    // works on it.
    return py::call(reinterpret_cast<PyObject *>(Graph::type), count.get(), type.get(), size.get());
}

// The exact INT64 store of `o`, or nullptr when its lists must be read through to_numpy.
GraphStore *int_store(PyObject *o) {
    // A subclass instance gets nullptr. Its lists are then read through to_numpy, so any override
    // runs.
    if (!Graph::is_exact(o)) return nullptr;
    GraphStore &s = Graph::store(o);
    // An exact instance of another dtype also gets nullptr. Only INT64 storage can be read as
    // neighbour indices in place.
    return s.dtype() == kb::graph::INT64 ? &s : nullptr;
}

// FLOAT32 counterpart of int_store, used for weights containers.
GraphStore *float_store(PyObject *o) {
    if (!Graph::is_exact(o)) return nullptr;
    GraphStore &s = Graph::store(o);
    return s.dtype() == kb::graph::FLOAT32 ? &s : nullptr;
}

// The neighbour list of a node, as to_numpy gives it, appended to `buf`.
struct Neighbours {
    // Used for the slow road: the container whose to_numpy method is called when `store` is null.
    PyObject *graph;
    GraphStore *store;  // exact INT64 instance: read directly

    // Appends rather than replaces, so a kernel can reuse one buffer across nodes after clearing
    // it.
    void operator()(std::int32_t node, std::vector<std::int64_t> &buf) const {
        if (store) {
            // Rejects an out-of-range node before the list is read.
            store->check_index(node);
            const auto &list = store->ints(static_cast<std::size_t>(node));
            buf.insert(buf.end(), list.begin(), list.end());
            return;
        }
        // Slow road: to_numpy(node) through the method table, so a subclass override is what the
        // kernel sees.
        Ref index = py::py_long(node);
        Ref array = Graph::invoke(graph, Graph::TO_NUMPY, index.get());
        py::Buffer v = py::array_local(array.get(), kNeighbours);
        // A to_numpy that returns None is reported with the message that iterating None would give
        // in Python.
        if (v.is_none()) throw kb::PyError(PyExc_TypeError, "'NoneType' object is not iterable");
        for (Py_ssize_t i = 0; i < v.shape(0); ++i) buf.push_back(v.at<std::int64_t>(i));
    }
};

// Chooses the road once per container. The store pointer is null unless the container is an exact
// INT64 instance.
Neighbours neighbours_of(PyObject *graph) { return Neighbours{graph, int_store(graph)}; }

// Builds one path as a Python list: the prefix objects first, then the kernel's nodes. Example:
// prefix [7] and tail [3, 5, 9] give [7, 3, 5, 9].
Ref path_list(const std::vector<PyObject *> &prefix, const sp::Path &tail) {
    Ref list = require(PyList_New(static_cast<Py_ssize_t>(prefix.size() + tail.size())));
    Py_ssize_t k = 0;
    // PyList_SET_ITEM steals a reference. Borrowed prefix items get a new reference, and fresh
    // ints are released into the list.
    for (PyObject *o : prefix) PyList_SET_ITEM(list.get(), k++, Py_NewRef(o));
    for (std::int32_t node : tail) PyList_SET_ITEM(list.get(), k++, py::py_long(node).release());
    return list;
}

// Python-level two-item unpacking, with the interpreter's messages.
std::pair<Ref, Ref> unpack2(PyObject *o) {
    // Fast path for an exact 2-tuple: both items are borrowed, and no iterator is made.
    if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 2)
        return {Ref::borrow(PyTuple_GET_ITEM(o, 0)), Ref::borrow(PyTuple_GET_ITEM(o, 1))};
    Ref it = Ref::steal(PyObject_GetIter(o));
    // Only a TypeError from iter() is reworded as the interpreter's unpacking message. Any other
    // failure propagates unchanged.
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            kb::raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o)->tp_name);
        }
        throw_error_already_set();
    }
    Ref items[2];
    // check_error runs first, so an exception raised by the iterator itself wins over the "not
    // enough values" message. Example: a 1-item list reports "got 1".
    for (int k = 0; k < 2; ++k) {
        items[k] = Ref::steal(PyIter_Next(it.get()));
        if (!items[k]) {
            kb::check_error();
            kb::raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
        }
    }
    // A third item means too many values. When there is none, check_error surfaces any error that
    // PyIter_Next left set.
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) throw kb::PyError(PyExc_ValueError, "too many values to unpack (expected 2)");
    kb::check_error();
    return {std::move(items[0]), std::move(items[1])};
}

// ---- prim_mst ------------------------------------------------------------------

Ref prim_generic(PyObject *distances, std::int32_t n, PyObject *conns, PyObject *weights) {
    // Generic road: the current squareform binding turns the condensed distances into a square
    // matrix that is indexed as [u, v].
    Ref matrix = py::call(py::global(Name::squareform).get(), distances);
    py::Buffer dm = py::array_local(matrix.get(), py::spec_of<double>("DTYPE_t", 2, false, true));
    GraphStore &cs = Graph::store(conns);
    GraphStore &ws = Graph::store(weights);
    Ref np = py::global(Name::np);
    Ref zeros = py::getattr(np.get(), "zeros");
    Ref bool_type = py::getattr(np.get(), "bool_");
    Ref count = py::py_long(n);
    // visited is np.zeros(n, dtype=np.bool_) from the current np binding, read as one byte per
    // node.
    Ref visited_obj = py::call_kw(zeros.get(), {count.get()}, {{"dtype", bool_type.get()}});
    py::Buffer visited = py::array_local(visited_obj.get(), py::spec_of<std::uint8_t>("uint8_t", 1, false));
    // Rejects negative indices as well as those at or past n, so a bad node in a heap entry raises
    // instead of reading outside the buffer.
    auto flag = [&](std::int64_t i) -> std::uint8_t & {
        if (i < 0 || i >= visited.shape(0))
            kb::raise_format(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %zd",
                             static_cast<long long>(i), visited.shape(0));
        return visited.at<std::uint8_t>(i);
    };
    auto distance = [&](std::int64_t u, std::int64_t v) {
        if (u >= dm.shape(0) || v >= dm.shape(1))
            kb::raise_format(PyExc_IndexError, "index %lld is out of bounds for the distance matrix",
                             static_cast<long long>(u >= dm.shape(0) ? u : v));
        return dm.at<double>(u, v);
    };
    // The heap is a plain Python list kept by the current heappush and heappop bindings, so
    // rebound versions run exactly as a Python caller would see them.
    Ref heap = require(PyList_New(0));
    {
        // The seed (0.0, 0, -1) means node 0 with no parent, so the tree always grows from node 0.
        Ref first = require(Py_BuildValue("(dii)", 0.0, 0, -1));
        require_status(PyList_Append(heap.get(), first.get()));
    }
    Ref push = py::global(Name::heappush);
    Ref pop = py::global(Name::heappop);
    // Loops while the heap list is truthy, that is, non-empty. The truth test is checked for
    // failure like any other call.
    while (require_status(PyObject_IsTrue(heap.get()))) {
        Ref entry = py::call(pop.get(), heap.get());
        // A popped entry is unpacked as a sequence of exactly three items: weight, node, parent.
        Ref seq = require(PySequence_Fast(entry.get(), "cannot unpack non-iterable object"));
        if (PySequence_Fast_GET_SIZE(seq.get()) != 3)
            kb::raise_format(PyExc_ValueError, "expected 3 values to unpack, got %zd", PySequence_Fast_GET_SIZE(seq.get()));
        const double weight = py::to_double(PySequence_Fast_GET_ITEM(seq.get(), 0));
        const int u = py::to_int(PySequence_Fast_GET_ITEM(seq.get(), 1));
        const int parent = py::to_int(PySequence_Fast_GET_ITEM(seq.get(), 2));
        // Lazy deletion: a node can sit in the heap many times, and every entry after its first
        // pop is skipped.
        if (flag(u)) continue;
        flag(u) = 1;
        // Only the seed has parent -1. Every other joined node enters its edge at both ends, with
        // one weight rounded to float32 for both.
        if (parent != -1) {
            cs.check_index(u);
            cs.append_int(u, parent);
            cs.check_index(parent);
            cs.append_int(parent, u);
            const float w = py::to_float32(weight);
            ws.append_float(u, w);
            ws.append_float(parent, w);
        }
        // Pushes an entry for every still-unvisited node, so the heap holds up to O(n²) entries.
        // Tuples compare by weight, then node. Example: from u=0 with ties (2.5, 1, 0) and (2.5,
        // 2, 0), node 1 joins first.
        for (std::int32_t v = 0; v < n; ++v) {
            if (flag(v)) continue;
            Ref item = require(Py_BuildValue("(dii)", distance(u, v), v, u));
            py::call(push.get(), heap.get(), item.get());
        }
    }
    // Returns the same two containers the caller passed in, now filled.
    return require(PyTuple_Pack(2, conns, weights));
}

// Refuses points with a non-finite coordinate.
void require_finite(const py::Buffer &X, const char *name) {
    // Checks every coordinate, whatever the strides. An empty X passes; the first inf or NaN
    // raises with its row and column.
    for (Py_ssize_t i = 0; i < X.shape(0); ++i)
        for (Py_ssize_t j = 0; j < X.shape(1); ++j)
            if (!std::isfinite(X.at<double>(i, j)))
                kb::raise_format(PyExc_ValueError,
                                 "%s holds a non-finite coordinate (row %zd, column %zd); every point needs "
                                 "finite coordinates",
                                 name, i, j);
}

// Enters the tree edges, in joining order, at both ends of the two new
// containers; returns the pair.
template <class Edges>
Ref stored_tree(const Edges &edges, PyObject *conns, PyObject *weights) {
    // `edges` must carry node, parent and weight. Each edge is appended in joining order at both
    // ends.
    GraphStore &cs = Graph::store(conns);
    GraphStore &ws = Graph::store(weights);
    for (const auto &e : edges) {
        cs.append_int(e.node, e.parent);
        cs.append_int(e.parent, e.node);
        // Rounds once, so the two ends of an edge hold the identical float32 value.
        const float w = py::to_float32(e.weight);
        ws.append_float(e.node, w);
        ws.append_float(e.parent, w);
    }
    return require(PyTuple_Pack(2, conns, weights));
}

// The Euclidean distances' self-check: on pairs whose squared distances tell a
// sum in coordinate order from every other order (in 5 dimensions, the pairs
// far apart), the tree over the points equals the tree over pdist's distances,
// edge for edge and weight for weight, bit for bit.
bool pdist_agrees() {
    // The crafted points live in 5 coordinates.
    constexpr int dims = 5;
    // Builds the crafted coordinates from the gate library, forward order. The value 8.0 is passed
    // as it stands.
    const std::vector<double> values = kb::gate::order_sensitive_pairs(dims, kb::gate::Order::forward, 8.0);
    // Rows equal the number of values divided by dims. The array is C-contiguous, which the view
    // built below relies on.
    const npy_intp shape[2] = {static_cast<npy_intp>(values.size() / dims), dims};
    Ref points = require(PyArray_SimpleNew(2, const_cast<npy_intp *>(shape), NPY_DOUBLE));
    std::copy(values.begin(), values.end(),
              static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(points.get()))));
    Ref metric = py::py_str("euclidean");
    // Calls the current pdist binding with metric='euclidean', exactly as the scipy road would.
    Ref distances = py::call_kw(py::global(Name::pdist).get(), {points.get()}, {{"metric", metric.get()}});
    py::Buffer dv = py::array_local(distances.get(), py::spec_of<double>("DTYPE_t", 1, false, true));
    const std::int64_t n = shape[0];
    // Closes the gate when pdist's result is absent, has the wrong length, or is not packed.
    // Example: 4 points need exactly 6 distances at an 8-byte stride.
    if (dv.is_none() || dv.shape(0) != n * (n - 1) / 2 || dv.stride(0) != 8) return false;
    std::vector<sp::TreeEdge> mine, theirs;
    // The native tree over the same points: a row stride of dims*8 bytes, a column stride of 8,
    // and a no-op poll.
    sp::prim_points(sp::euclid::PointsView{reinterpret_cast<const char *>(values.data()),
                                           dims * 8, 8, n, dims},
                    mine, [] {});
    // A serial runner: the whole range is one block, and the block size is ignored. This keeps the
    // check deterministic.
    auto serial = [](std::int64_t count, std::int64_t, const std::function<void(std::int64_t, std::int64_t)> &body) {
        body(0, count);
    };
    // prim_condensed returns false on a NaN distance. Such a result also closes the gate.
    if (!sp::prim_condensed(dv.data<double>(), n, theirs, [] {}, serial)) return false;
    if (mine.size() != theirs.size()) return false;
    // memcmp compares the weights' bit patterns, so 0.0 against -0.0 counts as a disagreement.
    // Node and parent must match in joining order.
    for (std::size_t i = 0; i < mine.size(); ++i)
        if (mine[i].node != theirs[i].node || mine[i].parent != theirs[i].parent ||
            std::memcmp(&mine[i].weight, &theirs[i].weight, sizeof(double)) != 0)
            return false;
    return true;
}

// Shared by prim_mst and _gates. Both call open(pdist_agrees), so the self-check's verdict is the
// same for both.
kb::gate::Gate g_pdist_gate;

// The route of the last tree's distances on this thread.
thread_local const char *g_distances_route = nullptr;

// `metric` is tested in the body: X is judged as an ndarray before it.
const py::Params kPrimParams{"prim_mst",
                             {{"X", py::Kind::NdArray}, {"metric", py::Kind::Object, "'euclidean'", "str"}}};

// Chooses between three ways of computing the tree, native Euclidean, native condensed and generic
// heap; each returns the same pair of new containers.
Ref prim_mst(const py::Call &c) {
    const py::Arguments a = kPrimParams.parse(c);
    PyObject *const v[2] = {a.object(0), a.object(1)};
    // metric is tested only after X's binding-level ndarray test, so a bad X is reported first.
    py::arg_type_test(v[1], &PyUnicode_Type, "metric", true, true);
    py::Buffer X(v[0], py::spec_of<double>("float64_t", 2, false, true));
    if (X.is_none()) throw kb::PyError(PyExc_TypeError, "X must be a two-dimensional float64 array, not None");
    // Nodes are int32 in the kernels and in the heap tuples. More rows could not be indexed.
    if (X.shape(0) > INT32_MAX) throw kb::PyError(PyExc_OverflowError, "X has more rows than a 32-bit index can count");
    const auto n = static_cast<std::int32_t>(X.shape(0));
    // Runs before either road. Non-finite coordinates are refused even when pdist would have
    // accepted them.
    require_finite(X, "X");

    // The generic road calls all four of these names. The native roads run only while none of them
    // is rebound, because only then do the native roads match what the generic road would do.
    const bool heap_names = py::still_bound(Name::squareform) && py::still_bound(Name::heappush) &&
                            py::still_bound(Name::heappop) && py::still_bound(Name::np);
    // A str subclass or any other metric spelling falls through to pdist, even when it compares
    // equal to 'euclidean'. With n == 0 the scipy road is taken.
    if (heap_names && py::still_bound(Name::pdist) && PyUnicode_CheckExact(v[1]) &&
        PyUnicode_CompareWithASCIIString(v[1], "euclidean") == 0 && n > 0 && g_pdist_gate.open(pdist_agrees)) {
        g_distances_route = "native";
        // The Euclidean distances computed where the tree needs them, with
        // pdist's arithmetic, instead of all n(n-1)/2 of them first.
        Ref conns = new_graph(n, kb::graph::INT64);
        // The native road computes distances only as Prim's loop needs them, never the full
        // condensed vector.
        Ref weights = new_graph(n, kb::graph::FLOAT32);
        std::vector<sp::TreeEdge> edges;
        // Passes both strides, so a non-contiguous X is read in place.
        sp::prim_points(sp::euclid::PointsView{X.bytes(), X.stride(0), X.stride(1), X.shape(0), X.shape(1)}, edges, poll);
        return stored_tree(edges, conns.get(), weights.get());
    }
    g_distances_route = "scipy";
    // Passes the caller's metric object unchanged, so callables and other metric names reach scipy
    // as given.
    Ref distances = py::call_kw(py::global(Name::pdist).get(), {v[0]}, {{"metric", v[1]}});
    py::Buffer dv = py::array_local(distances.get(), py::spec_of<double>("DTYPE_t", 1, false, true));
    const char *nan_message =
        "the metric gave a NaN distance between two points; the tree needs comparable distances";

    Ref conns = new_graph(n, kb::graph::INT64);
    Ref weights = new_graph(n, kb::graph::FLOAT32);
    // Computed in 64 bits. Example: n = 70000 gives 2449965000 pairs, past INT32_MAX.
    const std::int64_t pairs = static_cast<std::int64_t>(n) * (n - 1) / 2;
    // The native condensed loop needs the exact pair count and packed doubles. A length or stride
    // that differs sends the call to the generic heap road.
    const bool native = heap_names && n > 0 && dv.shape(0) == pairs && (pairs == 0 || dv.stride(0) == 8);
    if (!native) {
        // The generic road checks for NaN up front, so both roads raise the same message for NaN
        // distances.
        for (Py_ssize_t i = 0; i < dv.shape(0); ++i)
            if (std::isnan(dv.at<double>(i))) throw kb::PyError(PyExc_ValueError, nan_message);
        // With no points there is nothing to grow from. The empty containers are returned without
        // calling squareform.
        if (n == 0) return require(PyTuple_Pack(2, conns.get(), weights.get()));
        return prim_generic(distances.get(), n, conns.get(), weights.get());
    }
    std::vector<sp::TreeEdge> edges;
    const int threads = kb::par::thread_count();
    // Adapts the parallel runner to the kernel's (count, block, body) interface, using every
    // available thread.
    auto parallel = [threads](std::int64_t count, std::int64_t block,
                              const std::function<void(std::int64_t, std::int64_t)> &body) {
        kb::par::parallel_for(count, block, threads, body);
    };
    // A false return means the kernel met a NaN distance.
    if (!sp::prim_condensed(dv.data<double>(), n, edges, poll, parallel))
        throw kb::PyError(PyExc_ValueError, nan_message);
    return stored_tree(edges, conns.get(), weights.get());
}

// _prim_condensed(distances, filtered): the tree of prim_mst's condensed loop
// with the loop chosen by the caller (for the tests: the filtered loop, when
// its byte matrix can be had, and the plain one must agree bit for bit), as
// three arrays in joining order: nodes (int32), parents (int32), weights
// (float64, before their rounding to float32).
const py::BufferSpec kCondensedSpec = py::spec_of<double>("double", 1, true, true);
const py::Params kCondensedParams{"_prim_condensed",
                                  {py::array_param("distances", kCondensedSpec), {"filtered", py::Kind::Bint}},
                                  " -> tuple"};

// Test entry point: runs either condensed loop on a caller's distances and returns the raw edges,
// without containers.
Ref prim_condensed_fn(const py::Call &c) {
    py::Arguments a = kCondensedParams.parse(c);
    const py::Buffer &dv = a.array(0);
    if (dv.is_none()) throw kb::PyError(PyExc_TypeError, "distances must be a float64 array, not None");
    // The number of pairs determines n. Example: 6 pairs give n = 4. 5 pairs leave n = 4, which
    // has 6 pairs, so that is a ValueError. 0 pairs give n = 1.
    const std::int64_t pairs = dv.shape(0);
    std::int64_t n = 1;
    while (n * (n - 1) / 2 < pairs) ++n;
    if (n * (n - 1) / 2 != pairs || n > INT32_MAX)
        throw kb::PyError(PyExc_ValueError, "distances must hold n(n - 1)/2 values for some n");
    std::vector<sp::TreeEdge> edges;
    bool nan = false;
    // The filtered loop runs serially here. With fewer than 2 nodes it is not called, and a false
    // return is raised as std::bad_alloc.
    if (a.flag(1)) {
        auto serial = [](std::int64_t count, std::int64_t, const std::function<void(std::int64_t, std::int64_t)> &body) {
            body(0, count);
        };
        if (n >= 2 && !sp::prim_filtered(dv.data<double>(), n, edges, nan, poll, serial)) throw std::bad_alloc();
    } else {
        // The plain loop signals a NaN distance by returning false.
        nan = !sp::prim_plain(dv.data<double>(), n, edges, poll);
    }
    if (nan) throw kb::PyError(PyExc_ValueError, "a distance is NaN");
    // Copies edges into three new arrays of equal length m. Weights stay float64, before any
    // float32 rounding.
    const npy_intp m = static_cast<npy_intp>(edges.size());
    Ref nodes = require(PyArray_SimpleNew(1, const_cast<npy_intp *>(&m), NPY_INT32));
    Ref parents = require(PyArray_SimpleNew(1, const_cast<npy_intp *>(&m), NPY_INT32));
    Ref weights = require(PyArray_SimpleNew(1, const_cast<npy_intp *>(&m), NPY_FLOAT64));
    auto *pn = static_cast<std::int32_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(nodes.get())));
    auto *pp = static_cast<std::int32_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(parents.get())));
    auto *pw = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(weights.get())));
    for (npy_intp i = 0; i < m; ++i) {
        pn[i] = edges[i].node;
        pp[i] = edges[i].parent;
        pw[i] = edges[i].weight;
    }
    return require(PyTuple_Pack(3, nodes.get(), parents.get(), weights.get()));
}

// _copy_graph(graph): a new GraphWrapper holding the same lists as `graph`, an
// exact GraphWrapper of this module (a spanning tree kept for several cut
// loops is handed to each as a copy, since the loop empties its containers).
const py::Params kCopyParams{"_copy_graph", {{"graph", py::Kind::Object}}, " -> GraphWrapper"};

// Accepts only an exact GraphWrapper. A subclass instance raises TypeError, since Graph::copy_of
// reads storage directly.
Ref copy_graph(const py::Call &c) {
    const py::Arguments a = kCopyParams.parse(c);
    PyObject *graph = a.object(0);
    if (!Graph::is_exact(graph))
        kb::raise_format(PyExc_TypeError, "graph must be a %s, not %.200s", Graph::name.c_str(),
                         Py_TYPE(graph)->tp_name);
    return Graph::copy_of(graph);
}

// _nearest_distance(queries, points): for each query row, the Euclidean
// distance to its nearest row of `points` (inf when there is none), each
// distance summed in coordinate order then rooted, as cdist computes it: the
// smallest of cdist's row, from one query of the spatial index per row.
const py::BufferSpec kRowsSpec = py::spec_of<double>("double", 2, true, true);
const py::Params kNearestParams{"_nearest_distance",
                                {py::array_param("queries", kRowsSpec), py::array_param("points", kRowsSpec)},
                                " -> ndarray"};

// Builds one kd-tree over `points`, then queries each row of `queries` for its single nearest row.
Ref nearest_distance(const py::Call &c) {
    py::Arguments a = kNearestParams.parse(c);
    const py::Buffer &Q = a.array(0);
    const py::Buffer &P = a.array(1);
    if (Q.is_none() || P.is_none()) throw kb::PyError(PyExc_TypeError, "queries and points must be arrays, not None");
    // Distances need matching dimensionality. Example: 3-column queries against 2-column points
    // raise ValueError.
    if (Q.shape(1) != P.shape(1)) throw kb::PyError(PyExc_ValueError, "queries and points must have as many columns");
    if (P.shape(0) > INT32_MAX) throw kb::PyError(PyExc_OverflowError, "points has more rows than a 32-bit index can count");
    require_finite(Q, "queries");
    require_finite(P, "points");
    const std::int64_t m = Q.shape(0), d = Q.shape(1);
    // The tree indexes rows 0..n-1 of P's contiguous data. An empty P gives an empty tree.
    std::vector<std::int32_t> rows(static_cast<std::size_t>(P.shape(0)));
    std::iota(rows.begin(), rows.end(), 0);
    const kb::spatial::KdTree<kb::spatial::InOrder> tree(P.data<double>(), d, std::move(rows));
    const npy_intp shape = static_cast<npy_intp>(m);
    Ref out = require(PyArray_SimpleNew(1, const_cast<npy_intp *>(&shape), NPY_FLOAT64));
    double *dist = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out.get())));
    const double *q = Q.data<double>();
    // Blocks of 256 query rows run in parallel, each block with its own scratch. stopping() lets a
    // block end early.
    kb::par::parallel_for(m, 256, kb::par::thread_count(), [&](std::int64_t begin, std::int64_t end) {
        kb::spatial::NearestScratch scratch;
        for (std::int64_t i = begin; i < end && !kb::par::stopping(); ++i) {
            // Asks for k = 1. The scratch heap then holds at most one squared distance, which is
            // rooted below.
            kb::spatial::nearest(tree, q + i * d, 1, scratch);
            // An empty heap, which happens only when `points` has no rows, gives infinity for that
            // query.
            dist[i] = scratch.heap.empty() ? std::numeric_limits<double>::infinity()
                                           : std::sqrt(scratch.heap.front().first);
        }
    });
    return out;
}

// The same two containers as prim_mst(points) with the Euclidean metric,
// without the n(n-1)/2 distances (see spanprune_euclidean_tree.hpp).
const py::Params kEuclideanParams{"_euclidean_mst", {{"points", py::Kind::NdArray}}};

// Same outputs as prim_mst's Euclidean road, but the route is not gated on pdist or on the module
// bindings.
Ref _euclidean_mst(const py::Call &c) {
    const py::Arguments a = kEuclideanParams.parse(c);
    py::Buffer X(a.object(0), py::spec_of<double>("float64_t", 2, false, true));
    if (X.is_none()) throw kb::PyError(PyExc_TypeError, "points must be a two-dimensional float64 array, not None");
    if (X.shape(0) > INT32_MAX) throw kb::PyError(PyExc_OverflowError, "points has more rows than a 32-bit index can count");
    // Dimensions are counted in 32 bits by the Euclidean kernel.
    if (X.shape(1) > INT32_MAX) throw kb::PyError(PyExc_OverflowError, "points has more columns than a 32-bit count can hold");
    require_finite(X, "points");
    const std::int64_t n = X.shape(0);
    // A strided view of the caller's array; rows and columns are read in place.
    const kb::spanprune::euclid::PointsView view{X.bytes(), X.stride(0), X.stride(1), n, X.shape(1)};
    const int threads = kb::par::thread_count();
    Ref conns = new_graph(n, kb::graph::INT64);
    Ref weights = new_graph(n, kb::graph::FLOAT32);
    // Records the route before the work, so _routes reports "native" even for an empty input.
    g_distances_route = "native";
    // Zero points: the kernel is not called, and two empty containers are returned.
    if (n == 0) return require(PyTuple_Pack(2, conns.get(), weights.get()));
    const auto edges = kb::spanprune::euclid::euclidean_mst(view, threads, poll);
    return stored_tree(edges, conns.get(), weights.get());
}

// ---- find_all_paths_with_labels ----------------------------------------------------

// The label of the path's first node, read with ordinary indexing: directly
// for an exact array and an int index, through __getitem__ otherwise.
struct OriginLabel {
    // Kept so the fallback can run labels[origin] through the object's own __getitem__.
    PyObject *labels;
    PyObject *origin;
    const py::Buffer *buffer;
    // Set only when the label could be read once up front. Otherwise every comparison indexes
    // through Python.
    bool direct = false;
    std::int8_t value = 0;

    // The direct read requires an exact ndarray and an exact int. Anything else keeps `direct`
    // false.
    OriginLabel(PyObject *l, PyObject *o, const py::Buffer &b) : labels(l), origin(o), buffer(&b) {
        if (!PyArray_CheckExact(l) || !PyLong_CheckExact(o)) return;
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
        // An int too large for long long is not an error here. The flag is cleared, and the
        // fallback lets indexing raise its own error.
        if (overflow || (i == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return;
        }
        const Py_ssize_t n = b.shape(0);
        // An out-of-range index also falls back, so numpy raises its own IndexError on first use.
        if (i < -n || i >= n) return;
        // Negative indices wrap as in Python. Example: origin -1 with 5 labels reads index 4.
        value = b.at<std::int8_t>(i < 0 ? i + n : i);
        direct = true;
    }

    // Fallback: evaluates label == labels[origin] at the Python level on each call, so a custom
    // __eq__ or __getitem__ runs.
    bool equals(std::int8_t label) const {
        if (direct) return label == value;
        Ref item = require(PyObject_GetItem(labels, origin));
        Ref mine = py::py_long(label);
        return require_status(PyObject_RichCompareBool(mine.get(), item.get(), Py_EQ)) != 0;
    }
};

// Membership in the caller's path prefix (the list's items before `start`).
struct Prefix {
    // Borrowed pointers. The current path list must outlive this Prefix and must not shrink while
    // it is used.
    std::vector<PyObject *> items;  // borrowed from the current path list
    std::unordered_set<std::int64_t> ints;
    bool all_ints = true;

    // A null path means no prefix. All items except the last, which is the start node itself, are
    // collected.
    explicit Prefix(PyObject *current_path) {
        if (!current_path) return;
        const Py_ssize_t n = PyList_GET_SIZE(current_path);
        for (Py_ssize_t k = 0; k + 1 < n; ++k) {
            PyObject *o = PyList_GET_ITEM(current_path, k);
            items.push_back(o);
            // One non-int item switches every membership test to Python equality over the items.
            if (!PyLong_CheckExact(o)) {
                all_ints = false;
                continue;
            }
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
            // Ints that overflow long long are left out of the set. They cannot equal an int32
            // node anyway.
            if (!overflow && !(x == -1 && PyErr_Occurred())) ints.insert(x);
            PyErr_Clear();
        }
    }

    // The fast test is a hash-set lookup. The general test checks identity and then ==, so for
    // example a float 3.0 in the prefix matches node 3.
    bool contains(std::int32_t node) const {
        if (items.empty()) return false;
        if (all_ints) return ints.count(node) != 0;
        Ref key = py::py_long(node);
        for (PyObject *o : items) {
            if (o == key.get()) return true;
            if (require_status(PyObject_RichCompareBool(o, key.get(), Py_EQ))) return true;
        }
        return false;
    }
};

// The hooks of one path search: the native ones read the prefix and labels
// directly; `callee`, when set, is a rebound find_all_paths_with_labels that
// takes over below each neighbour of the start.
struct SearchRoad {
    // Chooses the storage or to_numpy road once, for the graph being searched.
    Neighbours neighbours;
    const Prefix *prefix;
    const OriginLabel *origin_label;
    PyObject *result;                    // list the paths go to
    // Non-null only with a callee, whose membership and descent use the whole current path.
    PyObject *current = nullptr;         // with a callee: the path so far, start included
    PyObject *callee = nullptr;
    PyObject *labels_obj = nullptr;
    PyObject *graph = nullptr;
    PyObject *bomb_obj = nullptr;

    // With a callee, membership is `node in current` on the full path list, start included.
    // Without one, it goes through the precomputed prefix.
    bool in_prefix(std::int32_t node) const {
        if (!callee) return prefix->contains(node);
        Ref key = py::py_long(node);
        return require_status(PySequence_Contains(current, key.get())) != 0;
    }
    bool origin_label_equals(std::int8_t l) const { return origin_label->equals(l); }
    // With a callee, the callee searches from `node` with path=current, and its paths are
    // concatenated into `result` in place. Returning true leaves that node's subtree to the
    // callee.
    bool descend(std::int32_t node) const {
        if (!callee) return false;
        Ref start = py::py_long(node);
        Ref found = py::call_kw(callee, {},
                                {{"connections_sparse", graph},
                                 {"labels", labels_obj},
                                 {"start", start.get()},
                                 {"bomb_node", bomb_obj},
                                 {"path", current}});
        // The in-place concat returns a new reference to `result`. Holding it in `extended`
        // releases that reference again.
        Ref extended = require(PySequence_InPlaceConcat(result, found.get()));
        return true;
    }
    // Each finished path is materialised right away as prefix plus tail and appended to the
    // caller's list.
    void emit(const sp::Path &tail) const {
        Ref p = path_list(prefix->items, tail);
        require_status(PyList_Append(result, p.get()));
    }
    void poll() const { ::poll(); }
};

// One search as find_all_paths_with_labels makes it, from the point where the
// root has neither hit the bomb node nor ended a path, into the list `result`.
// With `current` set and the name rebound, the levels below the start are the
// current binding's calls.
void search_into(PyObject *graph, const py::Buffer &labels, PyObject *labels_obj, std::int32_t start,
                 std::int32_t bomb, PyObject *current_path, PyObject *origin, PyObject *result,
                 bool rebound = false) {
    // In rebound mode the prefix stays empty, because membership is tested on the current path
    // instead.
    const Prefix prefix(rebound ? nullptr : current_path);
    const OriginLabel origin_label(labels_obj, origin, labels);
    SearchRoad road{neighbours_of(graph), &prefix, &origin_label, result};
    // Declared outside the branch, so the callee and bomb objects stay alive while the search
    // runs.
    Ref callee, bomb_obj;
    if (rebound) {
        callee = py::global(Name::find_all_paths_with_labels);
        bomb_obj = py::py_long(bomb);
        road.current = current_path;
        road.callee = callee.get();
        road.labels_obj = labels_obj;
        road.graph = graph;
        road.bomb_obj = bomb_obj.get();
    }
    // The search reads labels through the view directly. Only the start label comparison goes
    // through OriginLabel.
    sp::PathSearch search(view_of(labels));
    search.run(start, bomb, true, road);
}

// current_path[0], with the interpreter's errors for odd lists.
Ref head_of(PyObject *current_path) {
    // Uses the interpreter's messages: None is not subscriptable, and an empty list raises
    // IndexError.
    if (current_path == Py_None) throw kb::PyError(PyExc_TypeError, "'NoneType' object is not subscriptable");
    if (PyList_GET_SIZE(current_path) == 0) throw kb::PyError(PyExc_IndexError, "list index out of range");
    return Ref::borrow(PyList_GET_ITEM(current_path, 0));
}

// The parser tests the argument against this module's GraphWrapper type. None still passes, so
// require_graph checks for it separately.
py::Param graph_param(const char *name) { return py::instance_param(name, Graph::type, "GraphWrapper"); }

// bomb_node -1 means "no node to avoid". path None means the search starts a new path.
const py::Params kPathsParams{"find_all_paths_with_labels",
                              {graph_param("connections_sparse"),
                               {"labels", py::Kind::NdArray},
                               {"start", py::Kind::Int},
                               {"bomb_node", py::Kind::Int, "-1"},
                               {"path", py::Kind::Object, "None"}}};

// Applies Python-level path bookkeeping, then hands the search to the kernel or to the rebound
// callee.
Ref find_all_paths_with_labels(const py::Call &c) {
    const py::Arguments a = kPathsParams.parse(c);
    // Integers are converted before the labels buffer is built, so an argument error is reported
    // in parameter order.
    const int start = a.integer(2);
    const int bomb = a.integer(3);
    py::Buffer labels(a.object(1), kLabelsRead);
    require_graph(a.object(0), "connections_sparse");
    require_labels(labels, "labels");
    PyObject *graph = a.object(0);
    PyObject *path = a.object(4);
    return translating([&]() -> Ref {
        Ref result = require(PyList_New(0));
        Ref start_obj = py::py_long(start);
        Ref current;
        // current is [start] for a new search, or path + [start]. The + lets any object that adds
        // to a list serve as path.
        if (path == Py_None) {
            current = require(PyList_New(1));
            PyList_SET_ITEM(current.get(), 0, Py_NewRef(start_obj.get()));
        } else {
            Ref one = require(PyList_New(1));
            PyList_SET_ITEM(one.get(), 0, Py_NewRef(start_obj.get()));
            current = require(PyNumber_Add(path, one.get()));
            // The sum must be an exact list. The prefix code reads it with the list macros.
            py::expect_exact(current.get(), &PyList_Type, "list");
        }
        // A start equal to the bomb yields no paths at all, not even the one-node path.
        if (bomb != -1 && start == bomb) return require(PyList_New(0));
        // Negative labels mean unlabelled. Reading the label also raises the out-of-range error
        // for a bad start.
        const std::int8_t own = sp::label_of(view_of(labels), start);
        // A labelled start that differs from the path's head ends the branch. Example: path [2]
        // and start 5 labelled give [[2, 5]].
        if (own >= 0) {
            Ref head = head_of(current.get());
            if (require_status(PyObject_RichCompareBool(start_obj.get(), head.get(), Py_NE))) {
                Ref single = require(PyList_New(1));
                PyList_SET_ITEM(single.get(), 0, current.release());
                return single;
            }
        }
        if (current.get() == Py_None) throw kb::PyError(PyExc_TypeError, "'NoneType' object is not subscriptable");
        // The path's first element is the origin whose label the search compares against.
        Ref head = head_of(current.get());
        // Checked per call. Rebinding the module name redirects every level below the start.
        const bool rebound = !py::still_bound(Name::find_all_paths_with_labels);
        // Without a path and without rebinding, no prefix object is built, and emitted paths are
        // the kernel's nodes alone.
        search_into(graph, labels, a.object(1), start, bomb, rebound || path != Py_None ? current.get() : nullptr,
                    head.get(), result.get(), rebound);
        return result;
    });
}

// ---- explore_graph_recursive -------------------------------------------------------

py::TraceSite &recursive_explore_site() {
    // Named after a nested Python function of explore_graph_recursive, so the synthetic traceback
    // entries read as that function's frames.
    static const std::string name = std::string(kImportPath) + ".explore_graph_recursive.<locals>.recursive_explore";
    static py::TraceSite site{name.c_str(), kSourcePath, 1, nullptr};
    return site;
}

// The Python road of the chained exploration: each search is a call of the
// current find_all_paths_with_labels binding (the kernel while it is still
// what import bound), its paths Python objects added to `all_paths`.
struct PythonChain {
    // Iterates the paths of one search. The kernel pulls path ends from it one at a time.
    struct Batch {
        Ref iter;
    };
    PyObject *graph;
    const py::Buffer &labels;
    PyObject *labels_obj;
    PyObject *all_paths;
    // Counts the chain levels still open. The error handler adds this many traceback entries.
    std::size_t depth = 0;  // recursive_explore calls begun and not yet returned

    // Each call opens one chain level and must be matched by left() once the kernel finishes that
    // level.
    Batch search(std::int32_t s, std::int32_t b) {
        ++depth;
        Ref paths;
        // While the name still has its import binding, the kernel search runs with an empty prefix
        // and writes into a fresh list.
        if (py::still_bound(Name::find_all_paths_with_labels)) {
            paths = require(PyList_New(0));
            Ref start_obj = py::py_long(s);
            search_into(graph, labels, labels_obj, s, b, nullptr, start_obj.get(), paths.get());
        } else {
            // Rebound: the current binding is called with graph, labels and start positionally and
            // bomb_node as a keyword.
            Ref start_obj = py::py_long(s), bomb_obj = py::py_long(b);
            paths = py::call_kw(py::global(Name::find_all_paths_with_labels).get(), {graph, labels_obj, start_obj.get()},
                                {{"bomb_node", bomb_obj.get()}});
        }
        // Paths are added to all_paths before any is walked, so the final list is in pre-order: a
        // search's paths precede its descendants'.
        Ref extended = require(PySequence_InPlaceConcat(all_paths, paths.get()));
        return {require(PyObject_GetIter(paths.get()))};
    }
    // Reports a path's last node, and whether it is the bomb, or else its last two nodes, so the
    // next search can start at the end without stepping straight back.
    bool next(Batch &batch, std::int32_t bomb, sp::PathEnd &e) const {
        Ref path = Ref::steal(PyIter_Next(batch.iter.get()));
        if (!path) {
            kb::check_error();
            return false;
        }
        // Created once and never released. The -1 and -2 index objects live for the process.
        static PyObject *const minus_one = py::py_long(-1).release();
        static PyObject *const minus_two = py::py_long(-2).release();
        Ref end = require(PyObject_GetItem(path.get(), minus_one));
        Ref bomb_obj = py::py_long(bomb);
        // A path ending at the bomb is reported as at_bomb, and its nodes are not read further.
        e.at_bomb = require_status(PyObject_RichCompareBool(end.get(), bomb_obj.get(), Py_EQ)) != 0;
        if (e.at_bomb) return true;
        Ref before = require(PyObject_GetItem(path.get(), minus_two));
        e.end = py::to_int(end.get());
        // Both ends go through to_int, so non-int path items raise TypeError here.
        e.before = py::to_int(before.get());
        return true;
    }
    void left() { --depth; }
    void poll() const { ::poll(); }
};

const py::Params kExploreParams{"explore_graph_recursive",
                                {graph_param("connections_sparse"),
                                 {"labels", py::Kind::NdArray},
                                 {"start", py::Kind::Int}}};

// The chained exploration: searches from start, then from each path end, with every path kept in
// one list.
Ref explore_graph_recursive(const py::Call &c) {
    const py::Arguments a = kExploreParams.parse(c);
    PyObject *const v[2] = {a.object(0), a.object(1)};
    const int start = a.integer(2);
    py::Buffer labels(v[1], kLabelsRead);
    require_graph(v[0], "connections_sparse");
    require_labels(labels, "labels");
    Ref all_paths = require(PyList_New(0));
    // An error carries one traceback entry per recursive_explore call under way.
    PythonChain road{v[0], labels, v[1], all_paths.get()};
    // The kernel drives PythonChain. Any exception, from the kernel or from Python calls, lands in
    // the single handler below.
    try {
        sp::explore_chain(start, road);
    } catch (...) {
        set_error();
        // One traceback entry per open level. Example: a failure three searches deep adds three
        // recursive_explore entries.
        for (std::size_t k = 0; k < road.depth; ++k) py::add_traceback(recursive_explore_site());
        throw_error_already_set();
    }
    return all_paths;
}

// ---- find_subgraph_with_labels -------------------------------------------------------

// The search hooks of the native road: no prefix, labels compared directly.
struct NativeSearch {
    // Reads lists through the storage or to_numpy road chosen for the graph.
    Neighbours neighbours;
    // The start's label, compared directly with no Python indexing.
    std::int8_t origin;
    std::vector<sp::Path> &out;

    // This road has no prefix and never hands a node to a callee, so these hooks are constant.
    static bool in_prefix(std::int32_t) { return false; }
    bool origin_label_equals(std::int8_t l) const { return l == origin; }
    static bool descend(std::int32_t) { return false; }
    void emit(const sp::Path &p) const { out.push_back(p); }
    void poll() const { ::poll(); }
};

// The kernel's exploration from `start`, appending to `arena`.
void explore_native(PyObject *graph, const py::Buffer &labels, sp::PathSearch &search, std::int32_t start,
                    std::vector<sp::Path> &arena) {
    // The neighbour road is chosen once and shared by every search of this exploration.
    const Neighbours nbs = neighbours_of(graph);
    auto search_paths = [&](std::int32_t s, std::int32_t b, std::vector<sp::Path> &out) {
        // Each search's origin label is the label of its own start node.
        NativeSearch road{nbs, sp::label_of(view_of(labels), s), out};
        search.run(s, b, true, road);
    };
    // ArenaChain appends every path of the chain into `arena`, searching with the lambda and
    // polling between searches.
    sp::ArenaChain<decltype(search_paths)> road{arena, search_paths, poll};
    sp::explore_chain(start, road);
}

// Whether the subgraph's paths can be collected by the kernels: the functions
// it calls are still what import bound and labels are read without __getitem__.
bool native_collect(PyObject *labels_obj) {
    // Requires an exact ndarray for labels and both search functions with their import bindings.
    // Anything else goes through the Python roads.
    return PyArray_CheckExact(labels_obj) && py::still_bound(Name::explore_graph_recursive) &&
           py::still_bound(Name::find_all_paths_with_labels);
}

// One PathSearch is reused across every exploration, keeping its working state between starts.
void collect_native(PyObject *graph, const py::Buffer &labels, std::vector<sp::Path> &all_paths) {
    sp::PathSearch search(view_of(labels));
    auto explore = [&](std::int32_t s, std::vector<sp::Path> &arena) {
        // A failing exploration gets one recursive_explore traceback entry, for the frame it would
        // have had on the Python road.
        try {
            explore_native(graph, labels, search, s, arena);
        } catch (...) {
            set_error();
            py::add_traceback(recursive_explore_site());
            throw_error_already_set();
        }
    };
    // One byte per node, all zero. The collection kernel marks nodes that found paths already
    // cover.
    std::vector<std::uint8_t> covered(static_cast<std::size_t>(labels.shape(0)), 0);
    sp::ArenaCollection<decltype(explore)> road{all_paths, covered, explore};
    // Candidate starts are all nodes 0..n-1 in order, filtered by the kernel on labels and
    // coverage.
    sp::collect_paths(sp::AllNodes{static_cast<std::int32_t>(labels.shape(0))}, view_of(labels), road);
}

// The Python road of the collection: each exploration a call of the current
// explore_graph_recursive binding, paths collected in a Python list and the
// covered nodes in a set.
struct PythonCollection {
    // Holds the Python road's containers: the graph and labels passed to explore_graph_recursive,
    // the running path list and the visited set.
    PyObject *graph;
    PyObject *labels_obj;
    PyObject *all_paths;
    PyObject *visited;
    // The list from the last explore() call, kept for cover_found.
    Ref found;

    // Coverage is membership of the Python int in the visited set.
    bool covered(std::int32_t s) const {
        Ref key = py::py_long(s);
        return require_status(PySet_Contains(visited, key.get())) != 0;
    }
    // Calls the current explore_graph_recursive binding. Its result must be an exact list.
    bool explore(std::int32_t s) {
        Ref start = py::py_long(s);
        found = py::call(py::global(Name::explore_graph_recursive).get(), graph, labels_obj, start.get());
        py::expect_exact(found.get(), &PyList_Type, "list");
        if (found.get() == Py_None) throw kb::PyError(PyExc_TypeError, "object of type 'NoneType' has no len()");
        // An empty result adds nothing and returns false.
        if (PyList_GET_SIZE(found.get()) == 0) return false;
        Ref extended = require(PySequence_InPlaceConcat(all_paths, found.get()));
        return true;
    }
    // Every node of every found path goes into visited. Paths are iterated generically, so any
    // iterable path works.
    void cover_found() {
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(found.get()); ++k) {
            Ref iter = require(PyObject_GetIter(PyList_GET_ITEM(found.get(), k)));
            while (Ref node = Ref::steal(PyIter_Next(iter.get()))) require_status(PySet_Add(visited, node.get()));
            kb::check_error();
        }
    }
    // Marks a single start as covered.
    void cover(std::int32_t s) {
        Ref key = py::py_long(s);
        require_status(PySet_Add(visited, key.get()));
    }
    void poll() const { ::poll(); }
};

// Converts native paths to Python lists of ints with an empty prefix, for the method-based
// subgraph road.
Ref python_paths(const std::vector<sp::Path> &paths) {
    Ref list = require(PyList_New(static_cast<Py_ssize_t>(paths.size())));
    static const std::vector<PyObject *> none;
    for (std::size_t k = 0; k < paths.size(); ++k)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), path_list(none, paths[k]).release());
    return list;
}

// The Python road of the subgraph's building: paths read as sequences, the
// containers through their methods.
struct PythonSteps {
    // all_paths is iterated. conns and weights are read. sub_c and sub_w receive the entered
    // edges.
    PyObject *all_paths;
    PyObject *conns, *weights, *sub_c, *sub_w;

    template <class F>
    void for_each_path(F &&f) const {
        Ref iter = require(PyObject_GetIter(all_paths));
        while (Ref path = Ref::steal(PyIter_Next(iter.get()))) f(path.get());
        kb::check_error();
    }
    // Uses len(path). A failing __len__ propagates.
    Py_ssize_t length(PyObject *path) const {
        const Py_ssize_t len = PyObject_Length(path);
        if (len < 0) throw_error_already_set();
        return len;
    }
    Ref node(PyObject *path, Py_ssize_t k) const { return require(PySequence_GetItem(path, k)); }
    // Enters edge a→b once: if b is already in sub_c's list for a, nothing happens. Otherwise the
    // weight is the one at b's first position in conns[a]. Example: conns[a] = [4, 9, 9] and b = 9
    // read weights[a][1].
    void enter(const Ref &a_ref, const Ref &b_ref) const {
        PyObject *a = a_ref.get(), *b = b_ref.get();
        Ref mine = Graph::invoke(sub_c, Graph::TO_NUMPY, a);
        if (require_status(PySequence_Contains(mine.get(), b))) return;
        Graph::invoke(sub_c, Graph::APPEND, a, b);
        Ref list = require(PySequence_List(Graph::invoke(conns, Graph::TO_NUMPY, a).get()));
        // list.index raises ValueError when b is not a neighbour of a in the original graph.
        const int edge_index = py::to_int(py::call_method(list.get(), "index", b).get());
        Ref wl = Graph::invoke(weights, Graph::TO_NUMPY, a);
        Ref idx = py::py_long(edge_index);
        Ref value = require(PyObject_GetItem(wl.get(), idx.get()));
        // The weight is rounded to float32 before it is stored, matching the native subgraph's
        // values.
        Ref edge_value = py::py_float(py::to_float32(py::to_double(value.get())));
        Graph::invoke(sub_w, Graph::APPEND, a, edge_value.get());
    }
};

// The subgraph of Python paths, built through the containers' methods.
Ref subgraph_by_methods(PyObject *conns, PyObject *weights, PyObject *all_paths) {
    // The number of lists comes from len(to_numpy_all()), so an override of that method determines
    // the subgraph's size.
    Ref arrays = Graph::invoke(conns, Graph::TO_NUMPY_ALL);
    const Py_ssize_t count = require_status(static_cast<int>(PyObject_Length(arrays.get())));
    const int n = static_cast<int>(count);
    // The new containers are exact instances with one list per node of the original.
    Ref sub_c = new_graph(n, kb::graph::INT64);
    Ref sub_w = new_graph(n, kb::graph::FLOAT32);
    PythonSteps road{all_paths, conns, weights, sub_c.get(), sub_w.get()};
    // The kernel decides which consecutive node pairs of each path to enter; PythonSteps performs
    // each entry.
    sp::enter_paths(road);
    return require(PyTuple_Pack(2, sub_c.get(), sub_w.get()));
}

// The parameters (connections_sparse, weights_sparse, labels) of the subgraph
// and the cut loop.
py::Params graph_pair_params(const char *function_name) {
    // The parameters shared by the subgraph and the cut loop: two GraphWrappers and a labels
    // array.
    return py::Params(function_name, {graph_param("connections_sparse"), graph_param("weights_sparse"),
                                      {"labels", py::Kind::NdArray}});
}

const py::Params kSubgraphParams = graph_pair_params("find_subgraph_with_labels");
const py::Params kClusterizeParams = graph_pair_params("clusterize");

// The arguments of the subgraph and the cut loop: matched, type-tested in
// order, and checked to agree in length; `v` receives the three objects.
py::Buffer graph_pair_and_labels(const py::Params &params, const py::Call &c, PyObject **v) {
    // Checks run in a fixed order: parse, then labels buffer, then None tests, then lengths. That
    // order determines which error the caller sees first.
    const py::Arguments a = params.parse(c);
    for (int i = 0; i < 3; ++i) v[i] = a.object(i);
    py::Buffer labels(v[2], kLabelsRead);
    require_graph(v[0], "connections_sparse");
    require_graph(v[1], "weights_sparse");
    require_labels(labels, "labels");
    // Needs both containers non-None, because it reads their storage.
    require_same_length(labels, v[0], v[1]);
    return labels;
}

// Picks native collection, or the Python collection, then builds the subgraph through storage or
// through methods.
Ref find_subgraph_with_labels(const py::Call &c) {
    PyObject *v[3];
    py::Buffer labels = graph_pair_and_labels(kSubgraphParams, c, v);
    return translating([&]() -> Ref {
        // Python road for both steps: explorations through the current binding, coverage in a
        // Python set.
        if (!native_collect(v[2])) {
            Ref paths = require(PyList_New(0));
            Ref visited = require(PySet_New(nullptr));
            PythonCollection road{v[0], v[2], paths.get(), visited.get(), Ref()};
            sp::collect_paths(sp::AllNodes{static_cast<std::int32_t>(labels.shape(0))}, view_of(labels), road);
            return subgraph_by_methods(v[0], v[1], paths.get());
        }
        // Native collection. The paths stay as C++ vectors until either road uses them.
        std::vector<sp::Path> all_paths;
        collect_native(v[0], labels, all_paths);
        // Even natively collected paths need exact containers of the right dtype to be built into
        // storage directly.
        GraphStore *cs = int_store(v[0]);
        GraphStore *ws = float_store(v[1]);
        if (!cs || !ws) {
            // Otherwise the paths are converted to Python lists, and the containers' methods build
            // the subgraph.
            Ref paths = python_paths(all_paths);
            return subgraph_by_methods(v[0], v[1], paths.get());
        }
        // Sizes the new containers to the connections container's list count.
        const auto n = static_cast<std::int64_t>(static_cast<std::int32_t>(cs->count()));
        Ref sub_c = new_graph(n, kb::graph::INT64);
        Ref sub_w = new_graph(n, kb::graph::FLOAT32);
        // Builds both new containers straight from the storage of the originals.
        sp::build_subgraph(*cs, *ws, all_paths, Graph::store(sub_c.get()), Graph::store(sub_w.get()));
        return require(PyTuple_Pack(2, sub_c.get(), sub_w.get()));
    });
}

// ---- make_labels ---------------------------------------------------------------------

const py::Params kLabelParams{"make_labels",
                              {graph_param("connections_sparse"),
                               {"node", py::Kind::Int},
                               {"label", py::Kind::Int},
                               {"visited", py::Kind::Set},
                               {"labels", py::Kind::NdArray}}};

// Flood-fills `label` outward from `node`, through every neighbour not yet in `visited`.
Ref make_labels(const py::Call &c) {
    const py::Arguments a = kLabelParams.parse(c);
    PyObject *const v[5] = {a.object(0), a.object(1), a.object(2), a.object(3), a.object(4)};
    const int node = a.integer(1);
    // Stored as int8, so only the low 8 bits survive. Example: label 300 is written as 44.
    const int label = a.integer(2);
    // Opens labels for writing. A read-only array is rejected here.
    py::Buffer labels(v[4], kLabelsWrite);
    require_graph(v[0], "connections_sparse");
    require_labels(labels, "labels");
    PyObject *visited = v[3];
    const sp::LabelView view = view_of(labels);
    return translating([&]() -> Ref {
        // Takes the visit action, the seen test, the neighbour road and poll as hooks. Searches
        // and floods do not recurse on the C stack.
        sp::flood(
            node,
            [&](std::int32_t x) {
                // A None visited set gives the message that visited.add would raise in Python.
                if (visited == Py_None)
                    throw kb::PyError(PyExc_AttributeError, "'NoneType' object has no attribute 'add'");
                Ref key = py::py_long(x);
                // The node enters visited before its range is checked. An out-of-range node is
                // therefore recorded in visited when the IndexError is raised.
                require_status(PySet_Add(visited, key.get()));
                if (!view.in_range(x)) throw sp::NodeOutOfRange{x, view.length};
                labels.at<std::int8_t>(x) = static_cast<std::int8_t>(label);
            },
            [&](std::int32_t x) {
                Ref key = py::py_long(x);
                return require_status(PySet_Contains(visited, key.get())) != 0;
            },
            neighbours_of(v[0]), poll);
        // Returns None, like a Python function with no return value.
        return Ref::borrow(Py_None);
    });
}

// ---- clusterize ----------------------------------------------------------------------

// Grouping and linking: the labelled nodes of each label, ascending, in the
// order of each label's first occurrence.
std::vector<std::vector<std::int32_t>> label_groups(const py::Buffer &labels) {
    // Groups stay in order of each label's first appearance, and nodes within a group ascend.
    std::vector<std::vector<std::int32_t>> groups;
    // One slot per int8 value, indexed by its byte. Each holds a group index, or -1 while the
    // label is unseen.
    int slot[256];
    std::fill(std::begin(slot), std::end(slot), -1);
    for (Py_ssize_t i = 0; i < labels.shape(0); ++i) {
        const std::int8_t l = labels.at<std::int8_t>(i);
        // Only -1 is skipped. Other negative labels, such as -2 in slot 254, form groups of their
        // own.
        if (l == -1) continue;
        int &g = slot[static_cast<std::uint8_t>(l)];
        // Example: labels [1, -1, 0, 1, 0] give groups [[0, 3], [2, 4]].
        if (g < 0) {
            g = static_cast<int>(groups.size());
            groups.emplace_back();
        }
        groups[g].push_back(static_cast<std::int32_t>(i));
    }
    return groups;
}

// Chains each group's nodes with weight-1 edges at both ends. Example: group [0, 3, 7] adds 0–3
// and 3–7.
void link_groups(PyObject *conns, PyObject *weights, const std::vector<std::vector<std::int32_t>> &groups) {
    Ref one = py::py_long(1);
    for (const auto &g : groups) {
        for (std::size_t k = 0; k + 1 < g.size(); ++k) {
            Ref a = py::py_long(g[k]), b = py::py_long(g[k + 1]);
            // Goes through the containers' append method on both roads, so subclass overrides see
            // every link.
            Graph::invoke(conns, Graph::APPEND, a.get(), b.get());
            Graph::invoke(conns, Graph::APPEND, b.get(), a.get());
            Graph::invoke(weights, Graph::APPEND, a.get(), one.get());
            Graph::invoke(weights, Graph::APPEND, b.get(), one.get());
        }
    }
}

// The floods from each group's first node, on a copy of labels.
Ref flood_groups(PyObject *conns, PyObject *labels_obj, const std::vector<std::vector<std::int32_t>> &groups) {
    // Works on labels.copy(), so the caller's array is left untouched.
    Ref new_labels = py::call_method(labels_obj, "copy");
    GraphStore *cs = int_store(conns);
    // The native flood needs exact INT64 connections, make_labels with its import binding, and an
    // exact ndarray copy.
    if (cs && py::still_bound(Name::make_labels) && PyArray_CheckExact(new_labels.get())) {
        py::Buffer out(new_labels.get(), kLabelsWrite);
        const sp::LabelView view = view_of(out);
        // Stamps replace a visited set per group. A node counts as seen only if stamped in the
        // current round, so the array is never cleared.
        std::vector<std::uint32_t> stamp(static_cast<std::size_t>(view.length), 0);
        std::uint32_t round = 0;
        for (const auto &g : groups) {
            const std::int32_t rep = g.front();
            if (!view.in_range(rep)) throw sp::NodeOutOfRange{rep, view.length};
            // The label is read from the copy when its group's turn comes, so an earlier flood
            // that relabelled this node changes the label flooded.
            const std::int8_t label = out.at<std::int8_t>(rep);
            ++round;
            sp::flood(
                rep,
                [&](std::int32_t x) {
                    if (!view.in_range(x)) throw sp::NodeOutOfRange{x, view.length};
                    stamp[x] = round;
                    out.at<std::int8_t>(x) = label;
                },
                [&](std::int32_t x) { return view.in_range(x) && stamp[x] == round; }, Neighbours{conns, cs}, poll);
        }
        return new_labels;
    }
    // Python road: a fresh set for each group and a call of the current make_labels binding with
    // the group's first node.
    for (const auto &g : groups) {
        Ref rep = py::py_long(g.front());
        Ref label = require(PyObject_GetItem(new_labels.get(), rep.get()));
        Ref visited = require(PySet_New(nullptr));
        py::call_kw(py::global(Name::make_labels).get(), {conns, rep.get(), label.get()},
                    {{"visited", visited.get()}, {"labels", new_labels.get()}});
    }
    return new_labels;
}

// A weights container's lists as pop_max reads them, converted in scan order.
struct PythonLists {
    // Weights already rounded to float32, in the same list and position order that to_numpy_all
    // gives.
    std::vector<std::vector<float>> lists;
    std::size_t count() const { return lists.size(); }
    std::size_t size(std::size_t i) const { return lists[i].size(); }
    float at(std::size_t i, std::size_t j) const { return lists[i][j]; }
};

// pop_max's first collected entry of a weights container read through its
// methods (one to_numpy_all call).
std::pair<std::int64_t, std::int64_t> first_entry_python(PyObject *sub_w) {
    // An exact instance is scanned in its storage. Anything else takes one to_numpy_all call, with
    // each value converted.
    if (Graph::is_exact(sub_w)) return sp::first_max_entry(sp::StoreLists{Graph::store(sub_w)});
    Ref arrays = Graph::invoke(sub_w, Graph::TO_NUMPY_ALL);
    Ref seq = require(PySequence_Fast(arrays.get(), "to_numpy_all did not return a sequence"));
    PythonLists lists;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        Ref items = require(PySequence_Fast(PySequence_Fast_GET_ITEM(seq.get(), i), "a list must be a sequence"));
        auto &list = lists.lists.emplace_back();
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(items.get()); ++j)
            list.push_back(py::to_float32(py::to_double(PySequence_Fast_GET_ITEM(items.get(), j))));
    }
    // The same scan runs over both sources. A first value below 0 means every list was empty,
    // which mended reports.
    return sp::first_max_entry(lists);
}

// The cut loop's Python road: each pass's subgraph from the current
// find_subgraph_with_labels binding, pop_max and the pops through the
// containers' methods, positions by list(to_numpy(a)).index(b).
struct PythonCuts {
    using Pair = std::pair<Ref, Ref>;
    // The caller's containers. The cut loop removes edges from them in place.
    PyObject *conns, *weights, *labels_obj;
    Ref sub_c, sub_w;
    // Recorded before each pop_max, because pop_max removes the entry it reports.
    std::pair<std::int64_t, std::int64_t> first_entry{-1, -1};

    // Calls the current find_subgraph_with_labels binding. Returns true as soon as any list of the
    // subgraph's connections is non-empty.
    bool next_pass() {
        Ref sub = py::call(py::global(Name::find_subgraph_with_labels).get(), conns, weights, labels_obj);
        std::tie(sub_c, sub_w) = unpack2(sub.get());
        Ref arrays = Graph::invoke(sub_c.get(), Graph::TO_NUMPY_ALL);
        Ref iter = require(PyObject_GetIter(arrays.get()));
        while (Ref a = Ref::steal(PyIter_Next(iter.get()))) {
            const Py_ssize_t len = PyObject_Length(a.get());
            if (len < 0) throw_error_already_set();
            if (len > 0) return true;
        }
        kb::check_error();
        return false;
    }
    // Records the first maximum entry, then calls pop_max on the subgraph's weights. The result
    // must be an exact 2-tuple.
    Pair named() {
        first_entry = first_entry_python(sub_w.get());
        Ref pair = Graph::invoke(sub_w.get(), Graph::POP_MAX);
        py::expect_exact(pair.get(), &PyTuple_Type, "tuple");
        return unpack2(pair.get());
    }
    // list(connections_sparse.to_numpy(a)).index(b); -1 on the ValueError when `missing_ok`.
    std::int64_t find(const Ref &a, const Ref &b, bool missing_ok) const {
        Ref list = require(PySequence_List(Graph::invoke(conns, Graph::TO_NUMPY, a.get()).get()));
        Ref pos = Ref::steal(PyObject_CallMethod(list.get(), "index", "O", b.get()));
        if (!pos) {
            if (missing_ok && PyErr_ExceptionMatches(PyExc_ValueError)) {
                PyErr_Clear();
                return -1;
            }
            throw_error_already_set();
        }
        return py::to_int(pos.get());
    }
    // Tolerates an absent neighbour with -1. position_of below lets the ValueError propagate.
    std::int64_t position(const Ref &a, const Ref &b) const { return find(a, b, true); }
    std::int64_t position_of(const Ref &a, const Ref &b) const { return find(a, b, false); }
    // Rebuilds the pair from the recorded first entry: node f and the neighbour at that position
    // in sub_c's list for f.
    Pair mended() const {
        // Uses pop_max's own message for empty containers.
        if (first_entry.first < 0) throw kb::PyError(PyExc_ValueError, "All sub-arrays are empty, cannot pop max");
        Ref f = py::py_long(first_entry.first);
        Ref list = Graph::invoke(sub_c.get(), Graph::TO_NUMPY, f.get());
        Ref s = require(PySequence_GetItem(list.get(), static_cast<Py_ssize_t>(first_entry.second)));
        return {std::move(f), std::move(s)};
    }
    // Removes edge f–s at both ends, in connections and then in weights, by position. poll runs
    // after each cut.
    void pop(const Ref &f, std::int64_t ffi, const Ref &s, std::int64_t sfi) const {
        Ref fi = py::py_long(ffi), si = py::py_long(sfi);
        Graph::invoke(conns, Graph::POP, f.get(), fi.get());
        Graph::invoke(conns, Graph::POP, s.get(), si.get());
        Graph::invoke(weights, Graph::POP, f.get(), fi.get());
        Graph::invoke(weights, Graph::POP, s.get(), si.get());
        poll();
    }
};

// Cuts until no separating path remains, then links each label's nodes and floods the labels on a
// copy.
Ref clusterize(const py::Call &c) {
    PyObject *v[3];
    py::Buffer labels = graph_pair_and_labels(kClusterizeParams, c, v);
    return translating([&]() -> Ref {
        // The native road needs exact INT64 and FLOAT32 containers, native collection and the
        // subgraph function with its import binding.
        const bool native = int_store(v[0]) && float_store(v[1]) && native_collect(v[2]) &&
                            py::still_bound(Name::find_subgraph_with_labels);
        if (native) {
            // One search object serves every pass of the loop.
            sp::PathSearch search(view_of(labels));
            auto explore = [&](std::int32_t s, std::vector<sp::Path> &arena) {
                explore_native(v[0], labels, search, s, arena);
            };
            // A copy of the poll function pointer, so StoreCuts gets its hook type from decltype.
            auto poll_fn = poll;
            sp::StoreCuts<decltype(explore), decltype(poll_fn)> road(Graph::store(v[0]), Graph::store(v[1]),
                                                                      view_of(labels), explore, poll_fn);
            // Edges are removed from the caller's own containers, not from copies.
            sp::cut_until_separated(road);
        } else {
            PythonCuts road{v[0], v[1], v[2], Ref(), Ref()};
            sp::cut_until_separated(road);
        }
        // Groups come from the labels as passed in. The cut loop does not change labels.
        const auto groups = label_groups(labels);
        // Links go into the same containers on both roads, after all cuts.
        link_groups(v[0], v[1], groups);
        Ref new_labels = flood_groups(v[0], v[2], groups);
        // Returns the caller's own two containers and the new labels array.
        return require(PyTuple_Pack(3, v[0], v[1], new_labels.get()));
    });
}

// ---- module ----------------------------------------------------------------------------

// _gates(): {"distances": open}, the verdict of the Euclidean distances'
// self-check against pdist (run once per process, on first use).
Ref gates_fn(const py::Call &c) {
    // Takes no arguments. The parser rejects any that are given.
    static const py::Signature sig("_gates", std::initializer_list<const char *>{}, 0);
    sig.parse(c.args, c.nargs, c.kwnames, nullptr);
    // With pdist rebound, the check is not run at all, and the verdict is false.
    if (!py::still_bound(Name::pdist)) return kb::gate::verdicts({{"distances", false}});
    return kb::gate::verdicts({{"distances", g_pdist_gate.open(pdist_agrees)}});
}

// _routes(): {"distances": route} of the last spanning tree built on this
// thread ("native" or "scipy"), then forgotten.
Ref routes_fn(const py::Call &c) {
    // Takes no arguments. The parser rejects any that are given.
    static const py::Signature sig("_routes", std::initializer_list<const char *>{}, 0);
    sig.parse(c.args, c.nargs, c.kwnames, nullptr);
    // Returns the route and resets it, so a second call without a new tree reports none.
    return kb::gate::take_routes({{"distances", &g_distances_route}});
}

// Imports bind numpy, pdist, squareform and the heap functions at module level. Graph::add_to adds
// the GraphWrapper type, and kNames lets still_bound compare each name with its import-time
// object.
const kb::py::ModuleSpec module_spec{
    "spanprune",
    kImportPath,
    kSourcePath,
    {
        {"scipy.spatial", "distance", "distance"},
        {"numpy", nullptr, "np"},
        {"scipy.spatial.distance", "pdist", "pdist"},
        {"scipy.spatial.distance", "squareform", "squareform"},
        {"heapq", "heappop", "heappop"},
        {"heapq", "heappush", "heappush"},
        {"numpy", nullptr, "np"},
    },
    {
        py::function(kPrimParams, prim_mst,
                     "Minimum spanning tree of the complete graph over the rows of X, weighted by\n"
                     "pdist(X, metric=metric), grown from node 0. Returns (mst_connections,\n"
                     "mst_weights): parallel GraphWrappers of neighbour indices (INT64) and edge\n"
                     "weights (FLOAT32), every edge entered at both of its ends."),
        py::function(kEuclideanParams, _euclidean_mst,
                     "prim_mst(points) for the Euclidean metric in memory proportional to the\n"
                     "number of points, on every core. The same two containers whenever all\n"
                     "pairwise distances differ; with ties, a tree of the same total weight."),
        py::function(kCondensedParams, prim_condensed_fn,
                     "The condensed loop's tree with the loop chosen: filtered or plain. Returns\n"
                     "(nodes, parents, weights) in joining order."),
        py::function(kNearestParams, nearest_distance,
                     "The Euclidean distance from each query row to its nearest row of points,\n"
                     "as the smallest of cdist's row (inf when points has no row)."),
        py::function(kCopyParams, copy_graph,
                     "A new GraphWrapper holding the same lists as graph (an exact GraphWrapper)."),
        {"_gates", gates_fn,
         "_gates()\n\n{\"distances\": open}: whether the native Euclidean distances agree with pdist in "
         "this process (a self-check on crafted points, run once)."},
        {"_routes", routes_fn,
         "_routes()\n\n{\"distances\": route}: where the distances of the last spanning tree built on this "
         "thread came from (\"native\" or \"scipy\"), then forgotten."},
        py::function(kPathsParams, find_all_paths_with_labels,
                     "Depth-first search from start that ends each branch at the first labelled\n"
                     "node whose label differs from the origin's, never steps onto bomb_node or\n"
                     "onto a node of the origin's label. Returns the list of paths found."),
        py::function(kExploreParams, explore_graph_recursive,
                     "Searches from start, then again from the end of every path found (never\n"
                     "stepping straight back), until no new labelled node is reached. Returns\n"
                     "every path found, in pre-order."),
        py::function(kSubgraphParams, find_subgraph_with_labels,
                     "The edges on paths between differently labelled nodes through unlabelled\n"
                     "ones, as a new (connections, weights) pair of GraphWrappers."),
        py::function(kLabelParams, make_labels,
                     "Flood label from node through every node not yet in visited: each is added\n"
                     "to visited and gets label (its low 8 bits) in labels."),
        py::function(kClusterizeParams, clusterize,
                     "Cut the heaviest edge between differently labelled points until no such\n"
                     "path remains, link the points of each label, and flood every label from\n"
                     "its first point. Returns (connections_sparse, weights_sparse, new_labels)."),
    },
    Graph::add_to,
    kNames.list(),
};

}  // namespace

// Builds the module from module_spec when Python imports it.
PyMODINIT_FUNC PyInit_spanprune() { return kb::py::init_module(module_spec); }

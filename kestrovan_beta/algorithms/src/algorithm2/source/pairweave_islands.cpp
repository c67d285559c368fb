// Module pairweave_islands: connected components, each flagged by whether it
// holds a labelled point.
//
// The search runs natively (pairweave_islands_kernels.hpp). Rows of an exact
// GraphWrapper are read from its store; any other object is asked through its
// to_numpy method, once per node, in the order of the search. While the
// module's `np` is still numpy, the flag arrays and the queue are allocated
// natively (one queue per call); otherwise the rebound `np` is called for each
// of them, one queue per search, and its arrays are used.
#include <cstring>
#include <vector>

#include "args.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "numpy.hpp"
#include "pairweave_islands_kernels.hpp"
#include "pairweave_rows.hpp"

namespace {

using kb::Ref;
using kb::pairweave::Strided;
namespace py = kb::py;

// The module-level names the functions read at each call.
enum class Name { np };
// The module global `np` is looked up by this name at every call, so rebinding it between calls
// changes which path the next call takes.
constexpr py::Names<Name, 1> kNames{{{Name::np, "np"}}};

// Each spec names the element type a buffer must present: flags are uint8, neighbour rows and each
// per-search queue int64, and the labelled indices int64 as well.
const py::BufferSpec kFlagSpec = py::spec_of<std::uint8_t>("uint8_t", 1, false);
const py::BufferSpec kQueueSpec = py::spec_of<std::int64_t>("ITYPE_t", 1, false);
const py::BufferSpec kLabeledSpec = py::spec_of<std::int64_t>("int64_t", 1, true);
const py::BufferSpec kRowSpec = py::spec_of<std::int64_t>("ITYPE_t", 1, false);

// np.<maker>(n, dtype=np.<dtype>) through the module's current `np`.
Ref np_array(const char *maker, std::int64_t n, const char *dtype) {
    // `np` is resolved here on every call, so np_array("zeros", 5, "uint8") runs np.zeros(5,
    // dtype=np.uint8) on whatever `np` is bound to at that moment.
    Ref np = py::global(Name::np);
    Ref fn = py::getattr(np.get(), maker);
    Ref dt = py::getattr(np.get(), dtype);
    Ref size = py::py_long(n);
    return py::call_kw(fn.get(), {size.get()}, {{"dtype", dt.get()}});
}

// A flag array of `n` bytes: native zeros, or the rebound np's array.
struct FlagArray {
    // `view` points into `own` on the native path and into `buffer` on the np path, so the owner
    // must stay alive and unresized for as long as the view is used.
    std::vector<std::uint8_t> own;
    Ref object;
    py::Buffer buffer;
    Strided<std::uint8_t> view;

    void make_native(std::int32_t n) {
        own.assign(static_cast<std::size_t>(n), 0);
        view = Strided<std::uint8_t>::contiguous(own.data(), n);
    }
    void make_with_np(std::int32_t n, const char *what) {
        object = np_array("zeros", n, "uint8");
        adopt(n, what);
    }
    void adopt(std::int32_t n, const char *what) {
        buffer = py::Buffer(object.get(), kFlagSpec);
        // A longer array is accepted, since the search touches only the first n entries; a missing
        // buffer is reported as zero entries.
        if (buffer.is_none() || buffer.shape(0) < n)
            kb::raise_format(PyExc_ValueError, "np.zeros gave %s %zd entries for %d nodes", what,
                             buffer.is_none() ? Py_ssize_t(0) : buffer.shape(0), n);
        view = kb::pairweave::strided_of<std::uint8_t>(buffer);
    }
};

// Marks the first `labeled_count` entries of `labeled_indices` in is_labeled.
void mark_labeled(const py::Buffer &labeled_indices, std::int32_t labeled_count, std::int32_t num_nodes,
                  Strided<std::uint8_t> is_labeled) {
    // A non-positive count returns before `labeled_indices` is examined, so None is accepted in
    // that case.
    if (labeled_count <= 0) return;
    if (labeled_indices.is_none())
        kb::raise_format(PyExc_TypeError, "labeled_indices is None but labeled_count is %d", labeled_count);
    if (labeled_indices.shape(0) < labeled_count)
        kb::raise_format(PyExc_IndexError, "labeled_indices has %zd entries but labeled_count is %d",
                         labeled_indices.shape(0), labeled_count);
    for (std::int32_t i = 0; i < labeled_count; ++i) {
        // Each index is range-checked before it is written. A duplicate index only sets the same
        // flag again.
        const std::int64_t idx = labeled_indices.at<std::int64_t>(i);
        if (idx < 0 || idx >= num_nodes)
            kb::raise_format(PyExc_IndexError, "labeled index %lld is out of range for %d nodes",
                             static_cast<long long>(idx), num_nodes);
        is_labeled[idx] = 1;
    }
}

Ref build_components(const kb::pairweave_islands::Components &found) {
    // Component c covers order[starts[c], starts[c+1]), and the last one runs to the end of
    // `order`. For example, starts {0, 3} with five nodes in order gives components of 3 and 2
    // nodes.
    const std::size_t count = found.starts.size();
    Ref components = kb::require(PyList_New(static_cast<Py_ssize_t>(count)));
    for (std::size_t c = 0; c < count; ++c) {
        const std::size_t first = found.starts[c];
        const std::size_t last = c + 1 < count ? found.starts[c + 1] : found.order.size();
        Ref nodes = kb::require(PyList_New(static_cast<Py_ssize_t>(last - first)));
        for (std::size_t p = first; p < last; ++p)
            PyList_SET_ITEM(nodes.get(), static_cast<Py_ssize_t>(p - first),
                            py::py_long(found.order[p]).release());
        Ref flag = py::py_long(found.flags[c]);
        PyList_SET_ITEM(components.get(), static_cast<Py_ssize_t>(c),
                        kb::require(PyTuple_Pack(2, nodes.get(), flag.get())).release());
    }
    return components;
}

const py::Params kParams{"find_connected_components", {{"X"}, {"connections"}}, " -> tuple"};

Ref find_connected_components(const py::Call &c) {
    py::Arguments a = kParams.parse(c);
    PyObject *X = a.object(0);
    PyObject *connections = a.object(1);

    Ref n_obj = py::getattr(X, "n");
    const std::int32_t num_nodes = py::to_int(n_obj.get());
    // A negative count reaches np.zeros, whose error the caller sees.
    const bool native = py::still_bound(Name::np) && num_nodes >= 0;
    FlagArray visited, is_labeled;
    if (native) {
        visited.make_native(num_nodes);
        is_labeled.make_native(num_nodes);
    } else {
        visited.make_with_np(num_nodes, "visited");
        is_labeled.make_with_np(num_nodes, "is_labeled");
    }

    Ref labeled_obj = py::getattr(X, "labeled_indices");
    py::Buffer labeled_indices(labeled_obj.get(), kLabeledSpec);
    Ref count_obj = py::getattr(X, "labeled_count");
    const std::int32_t labeled_count = py::to_int(count_obj.get());
    mark_labeled(labeled_indices, labeled_count, num_nodes, is_labeled.view);

    // `vcl` is returned to the caller, so even on the native path it must be a real NumPy array.
    // It is a zeroed contiguous 1-D array whose data the view writes through directly.
    FlagArray vcl;
    if (native) {
        npy_intp dims[1] = {num_nodes};
        vcl.object = kb::require(PyArray_ZEROS(1, dims, NPY_UINT8, 0));
        vcl.view = Strided<std::uint8_t>::contiguous(
            static_cast<std::uint8_t *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(vcl.object.get()))),
            num_nodes);
    } else {
        vcl.make_with_np(num_nodes, "vertix_component_label");
    }

    // `rows` must stay alive while `fetch` is used, because each fetched row is a view it hands
    // out.
    kb::pairweave::GraphRows<std::int64_t> rows(connections, "connections", kRowSpec);
    auto fetch = [&](std::int32_t node) { return rows.fetch(node); };
    auto poll = [] { kb::pairweave::poll_signals(); };
    auto before_search = [&] {
        if (native) return;
        // On the np path, each search asks `np.empty` for a queue and wraps it as a kQueueSpec
        // buffer. The search itself queues nodes in the native `order` vector.
        Ref queue = np_array("empty", num_nodes, "int64");  // each search's queue
        py::Buffer check(queue.get(), kQueueSpec);
    };
    // This call fills `visited` and writes every node's component flag into `vcl`. Components come
    // back in ascending order of their smallest node.
    const auto found = kb::pairweave_islands::find_components(num_nodes, visited.view, is_labeled.view, vcl.view,
                                                              fetch, poll, before_search);
    Ref components = build_components(found);
    // The result pair is (list of (nodes, flag) tuples, the vcl array).
    return kb::require(PyTuple_Pack(2, components.get(), vcl.object.get()));
}

const char *const kDoc =
    "\n"
    "Split a graph into its connected components by breadth-first search and flag\n"
    "each component by whether it holds a labelled point.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : input data object\n"
    "    Supplies `n` (the number of nodes), `labeled_indices` (int64 node indices of\n"
    "    the labelled points) and `labeled_count` (how many leading entries of\n"
    "    `labeled_indices` are used).\n"
    "connections : graph structure\n"
    "    Adjacency: `connections.to_numpy(i)` gives the int64 neighbour indices of\n"
    "    node i (a GraphWrapper of int64 lists).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "components : list of tuple\n"
    "    One (nodes, flag) pair per component, in ascending order of its smallest\n"
    "    node: `nodes` lists the component's node indices in breadth-first order\n"
    "    from that node, `flag` is 1 when a node of it is labelled, else 0.\n"
    "vertix_component_label : ndarray of uint8, shape (n,)\n"
    "    The flag of the component that holds each node.\n";

// The spec imports numpy under the global name `np` and registers the single function together
// with the names read at each call.
const py::ModuleSpec module_spec{
    "pairweave_islands",
    "kestrovan_beta.algorithms.src.algorithm2.binaries.pairweave_islands",
    "kestrovan_beta/algorithms/src/algorithm2/source/pairweave_islands.cpp",
    {
        {"numpy", nullptr, "np"},
    },
    {
        py::function(kParams, find_connected_components, kDoc),
    },
    nullptr,
    kNames.list(),
};

}  // namespace

// The module is created from module_spec when Python imports pairweave_islands.
PyMODINIT_FUNC PyInit_pairweave_islands() { return kb::py::init_module(module_spec); }

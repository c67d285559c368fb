// Module pairweave_spread: weighted label propagation.
//
// The passes run natively (pairweave_spread_kernels.hpp) on the caller's label
// buffer. Rows of an exact GraphWrapper are read from its store; any other
// object is asked through its to_numpy method, connections first, once per
// evaluation of an unlabelled node. The score array is allocated natively
// while the module's `np` is still numpy, otherwise by the rebound np.zeros.
#include <vector>

#include "args.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "pairweave_rows.hpp"
#include "pairweave_spread_kernels.hpp"

namespace {

using kb::Ref;
using kb::pairweave::Strided;
namespace py = kb::py;

// The module-level names the functions read at each call.
enum class Name { np };
// Each call looks "np" up in the module's globals through this table, so a rebound `np` is noticed
// from then on.
constexpr py::Names<Name, 1> kNames{{{Name::np, "np"}}};

const py::BufferSpec kLabelSpec = py::spec_of<std::int32_t>("int", 1, true);
const py::BufferSpec kScoreSpec = py::spec_of<double>("double", 1, false);
// The element types must match what the kernel reads through Strided: int64 neighbour indices and
// float32 weights.
const py::BufferSpec kNeighborSpec = py::spec_of<std::int64_t>("int64_t", 1, false);
const py::BufferSpec kWeightSpec = py::spec_of<float>("float32_t", 1, false);

const py::Params kParams{"weighted_label_propagation",
                         {{"connections"},
                          {"weights"},
                          py::array_param("initial_labels", kLabelSpec),
                          {"max_iterations", py::Kind::SizeT, "100"},
                          {"tolerance", py::Kind::Double, "1e-4"}},
                         " -> ndarray"};

// Parses the arguments, picks where the scores live, runs propagate over the caller's label buffer
// in place, and returns a NumPy view of that same buffer.
Ref weighted_label_propagation(const py::Call &c) {
    py::Arguments a = kParams.parse(c);
    PyObject *connections = a.object(0);
    PyObject *weights = a.object(1);
    py::Buffer &labels_buf = a.array(2);
    const std::uint64_t max_iterations = a.size(3);
    const double tolerance = a.real(4);

    // The kernel writes labels through this view, so every assignment lands directly in
    // initial_labels.
    const auto labels = kb::pairweave::strided_of<std::int32_t>(labels_buf);
    const std::int64_t n = labels.len;

    std::vector<double> own_scores;
    Ref scores_obj;
    py::Buffer scores_buf;
    Strided<double> scores;
    // Scores start at zero on both paths. In the first pass, a node's change is therefore its
    // whole best score: one labelled neighbour at weight 0.5 gives a vote of (1 / 0.5)^2 = 4, so a
    // change of 4.
    if (py::still_bound(Name::np)) {
        // The native scores live only as long as this call; they are never returned.
        own_scores.assign(static_cast<std::size_t>(n), 0.0);
        scores = Strided<double>::contiguous(own_scores.data(), n);
    } else {
        Ref np = py::global(Name::np);
        Ref zeros = py::getattr(np.get(), "zeros");
        Ref dtype = py::getattr(np.get(), "float64");
        Ref size = py::py_long(n);
        // This calls the rebound np.zeros(n, dtype=np.float64). Whatever it returns must be
        // readable as doubles.
        scores_obj = py::call_kw(zeros.get(), {size.get()}, {{"dtype", dtype.get()}});
        scores_buf = py::Buffer(scores_obj.get(), kScoreSpec);
        // The kernel writes scores[i] for every i < n, so a shorter array is refused here. A
        // longer one is allowed, and its extra entries are left alone.
        if (scores_buf.is_none() || scores_buf.shape(0) < n)
            kb::raise_format(PyExc_ValueError, "np.zeros gave scores %zd entries for %lld nodes",
                             scores_buf.is_none() ? Py_ssize_t(0) : scores_buf.shape(0), static_cast<long long>(n));
        scores = kb::pairweave::strided_of<double>(scores_buf);
    }

    kb::pairweave::GraphRows<std::int64_t> neighbor_rows(connections, "connections", kNeighborSpec);
    kb::pairweave::GraphRows<float> weight_rows(weights, "weights", kWeightSpec);
    std::vector<std::int64_t> scratch;
    auto fetch = [&](std::int64_t i) {
        kb::pairweave_spread::RowPair r;
        r.neighbors = neighbor_rows.fetch(i);
        // When the weights row is not read directly, the neighbour row is first copied into
        // scratch. The kernel then works on that copy while the weights row is fetched. scratch is
        // reused from node to node, and the kernel finishes with each RowPair before it fetches
        // the next.
        if (!weight_rows.direct(i)) r.neighbors = kb::pairweave::keep_copy(r.neighbors, scratch);
        r.weights = weight_rows.fetch(i);
        // The kernel reads weights[j] for every neighbour j, so a weights row shorter than its
        // connections row is an IndexError. Extra weights are ignored.
        if (r.weights.len < r.neighbors.len)
            kb::raise_format(PyExc_IndexError, "weights row of node %lld has %lld entries, fewer than the %lld of its connections row",
                             static_cast<long long>(i), static_cast<long long>(r.weights.len),
                             static_cast<long long>(r.neighbors.len));
        return r;
    };
    // The kernel calls this once every 4096 evaluations of unlabelled nodes. That lets pending
    // signals, such as Ctrl-C, stop a long run.
    auto poll = [] { kb::pairweave::poll_signals(); };
    // With max_iterations 0 this returns at once, and the labels come back unchanged.
    kb::pairweave_spread::propagate(labels, scores, max_iterations, tolerance, fetch, poll);

    // np.asarray of the label buffer: a new int32 array that shares it.
    Ref np = py::global(Name::np);
    Ref asarray = py::getattr(np.get(), "asarray");
    // With no label buffer the result is simply np.asarray(None).
    if (labels_buf.is_none()) return py::call(asarray.get(), Py_None);
    // A memoryview of the original argument makes the returned array share the caller's memory
    // rather than copy it.
    Ref view = kb::require(PyMemoryView_FromObject(a.object(2)));
    return py::call(asarray.get(), view.get());
}

const char *const kDoc =
    "\n"
    "Give unlabelled nodes the label that wins a weighted vote among their labelled\n"
    "neighbours; a neighbour's vote is the squared reciprocal of the edge weight.\n"
    "Labels spread pass by pass, in place, and a node keeps the first label it gets.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "connections : graph structure\n"
    "    Adjacency lists: `connections.to_numpy(i)` gives node i's int64 neighbours.\n"
    "weights : graph structure\n"
    "    Weights of the same shape: `weights.to_numpy(i)` gives the float32 weights\n"
    "    of node i's edges, entry for entry.\n"
    "initial_labels : int32 array, shape (n,)\n"
    "    The label of every node, -1 for unlabelled nodes; updated in place.\n"
    "max_iterations : int, default 100\n"
    "    The maximum number of iterations (passes over the nodes).\n"
    "tolerance : float, default 1e-4\n"
    "    The convergence threshold: the passes stop once the largest change of a\n"
    "    node's score in a pass is below it.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ndarray of int32\n"
    "    The final labels, sharing the memory of initial_labels.\n";

const py::ModuleSpec module_spec{
    "pairweave_spread",
    "kestrovan_beta.algorithms.src.algorithm2.binaries.pairweave_spread",
    "kestrovan_beta/algorithms/src/algorithm2/source/pairweave_spread.cpp",
    {
        {"numpy", nullptr, "np"},
    },
    {
        py::function(kParams, weighted_label_propagation, kDoc),
    },
    nullptr,
    kNames.list(),
};

}  // namespace

PyMODINIT_FUNC PyInit_pairweave_spread() { return kb::py::init_module(module_spec); }

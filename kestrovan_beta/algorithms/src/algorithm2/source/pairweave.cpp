// Module pairweave: the graph container and the first steps of algorithm2
// (mutual kNN graph, labelled-anchor selection, informative edges, the
// distance file).
#include "graph_type.hpp"
#include "module.hpp"

namespace {

struct Pairweave {
    static constexpr bool removal = false;
};
using Graph = kb::graph::GraphType<Pairweave>;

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
    {},
    Graph::add_to,
};

}  // namespace

PyMODINIT_FUNC PyInit_pairweave() { return kb::py::init_module(module_spec); }

// Module spanprune: algorithm1. Its own GraphWrapper (with pop and pop_max),
// the minimum spanning tree, the labelled path search, the label-separating
// subgraph and the cut-and-flood driver.
#include "graph_type.hpp"
#include "module.hpp"

namespace {

struct Spanprune {
    static constexpr bool removal = true;
};
using Graph = kb::graph::GraphType<Spanprune>;

const kb::py::ModuleSpec module_spec{
    "spanprune",
    "kestrovan_beta.algorithms.src.algorithm1.binaries.spanprune",
    "kestrovan_beta/algorithms/src/algorithm1/source/spanprune.cpp",
    {
        {"scipy.spatial", "distance", "distance"},
        {"numpy", nullptr, "np"},
        {"scipy.spatial.distance", "pdist", "pdist"},
        {"scipy.spatial.distance", "squareform", "squareform"},
        {"heapq", "heappop", "heappop"},
        {"heapq", "heappush", "heappush"},
        {"numpy", nullptr, "np"},
    },
    {},
    Graph::add_to,
};

}  // namespace

PyMODINIT_FUNC PyInit_spanprune() { return kb::py::init_module(module_spec); }

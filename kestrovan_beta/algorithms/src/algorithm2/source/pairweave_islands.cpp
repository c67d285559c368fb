// Module pairweave_islands: connected components, each flagged by whether it holds a labelled point.
#include "module.hpp"

namespace {

const kb::py::ModuleSpec module_spec{
    "pairweave_islands",
    "kestrovan_beta.algorithms.src.algorithm2.binaries.pairweave_islands",
    "kestrovan_beta/algorithms/src/algorithm2/source/pairweave_islands.cpp",
    {
        {"numpy", nullptr, "np"},
    },
    {},
};

}  // namespace

PyMODINIT_FUNC PyInit_pairweave_islands() { return kb::py::init_module(module_spec); }

// Module pairweave_bridge: joins unlabelled components to labelled data through the kNN lists.
#include "module.hpp"

namespace {

const kb::py::ModuleSpec module_spec{
    "pairweave_bridge",
    "kestrovan_beta.algorithms.src.algorithm2.binaries.pairweave_bridge",
    "kestrovan_beta/algorithms/src/algorithm2/source/pairweave_bridge.cpp",
    {
        {"numpy", nullptr, "np"},
    },
    {},
};

}  // namespace

PyMODINIT_FUNC PyInit_pairweave_bridge() { return kb::py::init_module(module_spec); }

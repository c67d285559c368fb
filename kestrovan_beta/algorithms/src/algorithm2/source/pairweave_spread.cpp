// Module pairweave_spread: weighted label propagation.
#include "module.hpp"

namespace {

const kb::py::ModuleSpec module_spec{
    "pairweave_spread",
    "kestrovan_beta.algorithms.src.algorithm2.binaries.pairweave_spread",
    "kestrovan_beta/algorithms/src/algorithm2/source/pairweave_spread.cpp",
    {
        {"numpy", nullptr, "np"},
    },
    {},
};

}  // namespace

PyMODINIT_FUNC PyInit_pairweave_spread() { return kb::py::init_module(module_spec); }

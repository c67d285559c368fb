// Module densegrow: semi-supervised density clustering seeded by the labelled points.
#include "module.hpp"

namespace {

const kb::py::ModuleSpec module_spec{
    "densegrow",
    "kestrovan_beta.algorithms.src.algorithm3.binaries.densegrow",
    "kestrovan_beta/algorithms/src/algorithm3/source/densegrow.cpp",
    {
        {"numpy", nullptr, "np"},
        {"scipy.spatial", "KDTree", "KDTree"},
        {"sklearn.neighbors", "BallTree", "BallTree"},
    },
    {},
};

}  // namespace

PyMODINIT_FUNC PyInit_densegrow() { return kb::py::init_module(module_spec); }

// Module postprocess: turns density clusters into class labels.
#include "module.hpp"

namespace {

const kb::py::ModuleSpec module_spec{
    "postprocess",
    "kestrovan_beta.algorithms.src.algorithm3.binaries.postprocess",
    "kestrovan_beta/algorithms/src/algorithm3/source/postprocess.cpp",
    {
        {"numpy", nullptr, "np"},
        {"sklearn.metrics", "DistanceMetric", "DistanceMetric"},
    },
    {},
};

}  // namespace

PyMODINIT_FUNC PyInit_postprocess() { return kb::py::init_module(module_spec); }

// The one place that includes the NumPy C API. Every translation unit sees the
// API table through KB_ARRAY_API; numpy_setup.cpp owns it and loads it.
#pragma once

#include "ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL KB_ARRAY_API
#ifndef KB_NUMPY_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace kb::py {

// Loads the NumPy C API (numpy._core first, numpy.core for NumPy 1.x) and checks
// its version rules; throws with ImportError set on failure.
void load_numpy();

}  // namespace kb::py

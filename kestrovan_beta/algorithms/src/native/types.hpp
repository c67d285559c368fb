// Element type aliases used by every module, named as in the signatures.
#pragma once

#include <cstdint>

namespace kb {

using ITYPE_t = std::int64_t;   // node indices
using DTYPE_t = double;         // distances computed in double precision
using DTYPE32_t = float;        // stored weights

static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE single and double are required");

}  // namespace kb

// The squared Euclidean distance summed as the reference tree's k-nearest
// query sums it: coordinate differences taken four at a time into four
// partial sums, the partial sums added in order, then the remaining
// coordinates one by one (a multiply and an add stay two roundings: the
// modules are built with floating-point contraction off). A route that uses
// it stands in for that query only where the k-nearest self-check agrees.
#pragma once

#include <cstddef>

namespace kb::order {

inline double query_squared(const double *u, const double *v, std::ptrdiff_t n) {
    std::ptrdiff_t i = 0;
    double acc[4] = {0., 0., 0., 0.};
    for (; i + 4 <= n; i += 4) {
        const double d0 = u[i] - v[i], d1 = u[i + 1] - v[i + 1], d2 = u[i + 2] - v[i + 2], d3 = u[i + 3] - v[i + 3];
        acc[0] += d0 * d0;
        acc[1] += d1 * d1;
        acc[2] += d2 * d2;
        acc[3] += d3 * d3;
    }
    double s = acc[0] + acc[1] + acc[2] + acc[3];
    for (; i < n; ++i) {
        const double d = u[i] - v[i];
        s += d * d;
    }
    return s;
}

}  // namespace kb::order

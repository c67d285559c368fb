// Each point's distance to its kc-th nearest point as the reference tree's
// k-nearest query gives it (kb::order::query_squared, then the square root),
// from the nearest points found with distances summed in coordinate order:
// one search serves both the core distances and the radii drawn from the
// query's distances.
//
// The two orders of summation give values within a relative 1e-9 of each
// other (far less, in fact: a few roundings of a sum of non-negative terms).
// So when a row's (kc + 1)-th coordinate-order value exceeds its kc-th by
// more than that margin, its kc nearest are the same set in either order and
// the query's kc-th distance is the largest of their query-order distances.
// A row where the margin does not hold (a tie at the boundary, or nearly)
// gets NaN: its caller asks the query itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "densegrow_neighbours.hpp"
#include "query_order.hpp"

namespace kb::densegrow {

// `index`, `d2`: n rows of kk nearest (ascending by coordinate-order squared
// distance), with kk == kc + 1, or kk == kc == n (every point listed).
inline void query_order_kth(const double *data, std::int64_t n, std::int64_t m, const std::int32_t *index,
                            const double *d2, std::int64_t kk, std::int64_t kc, const BlockRunner &run,
                            double *out) {
    run(n, 1024, [&](std::int64_t i0, std::int64_t i1) {
        for (std::int64_t i = i0; i < i1; ++i) {
            const double *row = d2 + i * kk;
            const bool every_point = kk == n && kc == n;
            if (!every_point && !(row[kc] * (1.0 - 1e-9) > row[kc - 1] * (1.0 + 1e-9) + 1e-290)) {
                out[i] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            double s = 0;
            for (std::int64_t j = 0; j < kc; ++j)
                s = std::max(s, kb::order::query_squared(data + i * m, data + static_cast<std::int64_t>(index[i * kk + j]) * m, m));
            out[i] = std::sqrt(s);
        }
    });
}

}  // namespace kb::densegrow

// The Python-free work of module pairweave: the mutual test of the kNN graph
// and the labelled-anchor selection of one node.
//
// Views are raw pointers with byte strides, read through memcpy so that any
// stride (even one not a multiple of the element size) is read safely. Every
// index is validated by the caller before a kernel runs; kernels do not check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "graph_store.hpp"

namespace kb::pairweave {

template <class T>
inline T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// A two-dimensional strided view.
template <class T>
struct Matrix {
    const char *base = nullptr;
    std::ptrdiff_t rows = 0, cols = 0;
    std::ptrdiff_t s0 = 0, s1 = 0;  // bytes
    T at(std::ptrdiff_t r, std::ptrdiff_t c) const { return load<T>(base + r * s0 + c * s1); }
    const char *row(std::ptrdiff_t r) const { return base + r * s0; }
};

// A one-dimensional strided view.
template <class T>
struct Vector {
    const char *base = nullptr;
    std::ptrdiff_t size = 0;
    std::ptrdiff_t stride = 0;  // bytes
    T operator[](std::ptrdiff_t i) const { return load<T>(base + i * stride); }
};

// The first (row, column) of `idx` restricted to columns [first, first + k) whose
// entry lies outside [0, bound), or {-1, -1}.
struct Where {
    std::ptrdiff_t row = -1, col = -1;
};
inline Where first_outside(const Matrix<std::int64_t> &idx, std::ptrdiff_t rows, std::ptrdiff_t first,
                           std::ptrdiff_t k, std::int64_t bound) {
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        for (std::ptrdiff_t l = 0; l < k; ++l) {
            const std::int64_t v = idx.at(i, first + l);
            if (v < 0 || v >= bound) return {i, l};
        }
    return {};
}

// Mutual kNN graph. `idx` is the query's index table and `first` the column
// where the neighbours start (column 0, the point itself, is skipped); every
// entry of columns [first, first + k) lies in [0, idx.rows). For point i and
// its l-th neighbour nb, each position j < k of nb's row that holds i appends
// nb (with the distance of entry (i, l)) to list i: a row that holds i twice
// gives two entries.
//
// Work in proportion to the table (n k), not n k squared: the rows that hold
// i are listed once (a table of the rows that name each point), and each of
// them counts how often it names i, so each neighbour's multiplicity is read
// in constant time. `tick` is called every few million table entries.
template <class Row, class Tick>
void mutual_edges_as(const Matrix<std::int64_t> &idx, std::ptrdiff_t first, const Matrix<float> &dist,
                     std::ptrdiff_t n, std::ptrdiff_t k, graph::GraphStore &connections,
                     graph::GraphStore &weights, Tick tick) {
    const std::ptrdiff_t rows = idx.rows;
    constexpr std::ptrdiff_t kTickEntries = std::ptrdiff_t{1} << 21;
    // naming[start[i] .. start[i + 1]): the rows (ascending) whose neighbours name
    // point i < n, a row once per time it names i.
    std::vector<std::int64_t> start(static_cast<std::size_t>(n) + 1, 0);
    std::ptrdiff_t since = 0;
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        if ((since += k) >= kTickEntries) { since = 0; tick(); }
        for (std::ptrdiff_t j = 0; j < k; ++j) {
            const std::int64_t t = idx.at(r, first + j);
            if (t < n) ++start[static_cast<std::size_t>(t) + 1];
        }
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) start[static_cast<std::size_t>(i) + 1] += start[static_cast<std::size_t>(i)];
    std::vector<Row> naming(static_cast<std::size_t>(start[static_cast<std::size_t>(n)]));
    {
        std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            if ((since += k) >= kTickEntries) { since = 0; tick(); }
            for (std::ptrdiff_t j = 0; j < k; ++j) {
                const std::int64_t t = idx.at(r, first + j);
                if (t < n) naming[static_cast<std::size_t>(fill[static_cast<std::size_t>(t)]++)] = static_cast<Row>(r);
            }
        }
    }
    // count[r]: how often row r names the current point, valid where seen[r] is it.
    std::vector<Row> seen(static_cast<std::size_t>(rows), -1);
    std::vector<Row> count(static_cast<std::size_t>(rows), 0);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if ((since += k) >= kTickEntries) { since = 0; tick(); }
        for (std::int64_t e = start[static_cast<std::size_t>(i)]; e < start[static_cast<std::size_t>(i) + 1]; ++e) {
            const auto r = static_cast<std::size_t>(naming[static_cast<std::size_t>(e)]);
            if (seen[r] != static_cast<Row>(i)) {
                seen[r] = static_cast<Row>(i);
                count[r] = 0;
            }
            ++count[r];
        }
        for (std::ptrdiff_t l = 0; l < k; ++l) {
            const std::int64_t nb = idx.at(i, first + l);
            const auto r = static_cast<std::size_t>(nb);
            if (seen[r] != static_cast<Row>(i)) continue;
            for (Row times = count[r]; times > 0; --times) {
                connections.append_int(static_cast<std::size_t>(i), nb);
                weights.append_float(static_cast<std::size_t>(i), dist.at(i, l));
            }
        }
    }
}

// Row numbers, counts and the point in hand fit in 32 bits up to 2**31 - 1 rows
// of k < 2**31 neighbours: half the memory of 64-bit ones.
template <class Tick>
void mutual_edges(const Matrix<std::int64_t> &idx, std::ptrdiff_t first, const Matrix<float> &dist,
                  std::ptrdiff_t n, std::ptrdiff_t k, graph::GraphStore &connections,
                  graph::GraphStore &weights, Tick tick) {
    if (n <= 0 || k <= 0) return;
    if (idx.rows <= INT32_MAX && n <= INT32_MAX && k <= INT32_MAX)
        mutual_edges_as<std::int32_t>(idx, first, dist, n, k, connections, weights, tick);
    else
        mutual_edges_as<std::int64_t>(idx, first, dist, n, k, connections, weights, tick);
}

// Reusable memory of the selection, sized once per call.
struct Selection {
    std::vector<float> best;
    std::vector<std::int32_t> arg;
    std::vector<unsigned char> mark;
    std::vector<const float *> rows;  // dense path: the distance row of each position
    std::vector<std::int32_t> picked;  // the result, ascending positions
};

// Dense path: every column of rows whose floats are contiguous and aligned.
// For each column, positions are visited in ascending order with a strict
// comparison, so the first smallest sum wins; sums are single precision.
inline void argmin_columns(const float *const *rows, const float *w, std::ptrdiff_t nrows, std::ptrdiff_t ncols,
                           std::int32_t *arg) {
    std::ptrdiff_t c = 0;
#if defined(__SSE2__)
    // 16 columns at a time: every cache line of a row is used in one pass.
    const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
    for (; c + 16 <= ncols; c += 16) {
        __m128 best[4] = {inf, inf, inf, inf};
        __m128i where[4];
        for (auto &x : where) x = _mm_set1_epi32(-1);
        for (std::ptrdiff_t i = 0; i < nrows; ++i) {
            const __m128 wi = _mm_set1_ps(w[i]);
            const __m128i pos = _mm_set1_epi32(static_cast<std::int32_t>(i));
            const float *row = rows[i] + c;
            for (int b = 0; b < 4; ++b) {
                const __m128 v = _mm_add_ps(_mm_loadu_ps(row + 4 * b), wi);
                const __m128i better = _mm_castps_si128(_mm_cmplt_ps(v, best[b]));
                best[b] = _mm_min_ps(v, best[b]);  // v < best ? v : best, NaN keeps best
                where[b] = _mm_or_si128(_mm_and_si128(better, pos), _mm_andnot_si128(better, where[b]));
            }
        }
        for (int b = 0; b < 4; ++b) _mm_storeu_si128(reinterpret_cast<__m128i *>(arg + c + 4 * b), where[b]);
    }
    for (; c + 4 <= ncols; c += 4) {
        __m128 best = inf;
        __m128i where = _mm_set1_epi32(-1);
        for (std::ptrdiff_t i = 0; i < nrows; ++i) {
            const __m128 v = _mm_add_ps(_mm_loadu_ps(rows[i] + c), _mm_set1_ps(w[i]));
            const __m128i better = _mm_castps_si128(_mm_cmplt_ps(v, best));
            best = _mm_min_ps(v, best);
            where = _mm_or_si128(_mm_and_si128(better, _mm_set1_epi32(static_cast<std::int32_t>(i))),
                                 _mm_andnot_si128(better, where));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(arg + c), where);
    }
#endif
    for (; c < ncols; ++c) {
        float best = std::numeric_limits<float>::infinity();
        std::int32_t where = -1;
        for (std::ptrdiff_t i = 0; i < nrows; ++i) {
            const float v = rows[i][c] + w[i];
            if (v < best) {
                best = v;
                where = static_cast<std::int32_t>(i);
            }
        }
        arg[c] = where;
    }
}

// Asks for the distance rows of `conn` ahead of their use: the rows are a page
// or so each and start at random places, too short for the hardware
// prefetcher to ramp up on its own.
inline void prefetch_rows(const Matrix<float> &dist, const std::int64_t *conn, std::size_t count) {
    const std::ptrdiff_t bytes = dist.cols * static_cast<std::ptrdiff_t>(sizeof(float));
    if (dist.s1 != static_cast<std::ptrdiff_t>(sizeof(float))) return;
    for (std::size_t p = 0; p < count; ++p) {
        const std::int64_t r = conn[p];
        if (r < 0 || r >= dist.rows) continue;
        const char *row = dist.row(r);
        for (std::ptrdiff_t off = 0; off < bytes; off += 64) __builtin_prefetch(row + off);
    }
}

// The positions of one node's neighbour list worth keeping: for each label
// column, the first position whose single-precision sum of edge weight and the
// neighbour's distance to that labelled point is strictly smallest. A column for
// which no sum is below +inf (all NaN or infinite), and an empty neighbour list,
// choose nothing. The set does not depend on the order of the columns, so the
// positions come back ascending.
//
// `columns` nullptr means every column of `dist` in order; otherwise `ncols`
// column indices, all valid. Every entry of `conn` is a valid row of `dist`;
// `w` has conn.size entries.
inline void select_positions(const Matrix<float> &dist, const Vector<std::int64_t> &conn, const float *w,
                             const std::int64_t *columns, std::ptrdiff_t ncols, Selection &s) {
    const std::ptrdiff_t rows = conn.size;
    s.picked.clear();
    if (rows == 0 || ncols == 0) return;
    s.arg.assign(static_cast<std::size_t>(ncols), -1);
    std::int32_t *arg = s.arg.data();
    const auto fsize = static_cast<std::ptrdiff_t>(sizeof(float));
    const bool dense = columns == nullptr && dist.s1 == fsize && dist.s0 % fsize == 0 &&
                       reinterpret_cast<std::uintptr_t>(dist.base) % alignof(float) == 0;
    if (dense) {
        s.rows.resize(static_cast<std::size_t>(rows));
        for (std::ptrdiff_t i = 0; i < rows; ++i)
            s.rows[static_cast<std::size_t>(i)] = reinterpret_cast<const float *>(dist.row(conn[i]));
        argmin_columns(s.rows.data(), w, rows, ncols, arg);
    } else {
        s.best.assign(static_cast<std::size_t>(ncols), std::numeric_limits<float>::infinity());
        float *best = s.best.data();
        for (std::ptrdiff_t i = 0; i < rows; ++i) {
            const char *row = dist.row(conn[i]);
            const float wi = w[i];
            for (std::ptrdiff_t c = 0; c < ncols; ++c) {
                const std::ptrdiff_t col = columns ? columns[c] : c;
                const float v = load<float>(row + col * dist.s1) + wi;
                if (v < best[c]) {
                    best[c] = v;
                    arg[c] = static_cast<std::int32_t>(i);
                }
            }
        }
    }
    s.mark.assign(static_cast<std::size_t>(rows), 0);
    for (std::ptrdiff_t c = 0; c < ncols; ++c)
        if (arg[c] >= 0) s.mark[static_cast<std::size_t>(arg[c])] = 1;
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        if (s.mark[static_cast<std::size_t>(i)]) s.picked.push_back(static_cast<std::int32_t>(i));
}

}  // namespace kb::pairweave

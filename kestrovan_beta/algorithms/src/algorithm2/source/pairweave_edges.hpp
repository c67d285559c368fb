// The Python-free steps of informative_edges: the distances from every point
// to every labelled point, the selection over every node's list, and the
// entering of the selected edges into the result.
//
// The distances and the selection run on row blocks over all cores: each block
// writes only its own rows or its own nodes' flags, so nothing depends on the
// thread count. Entering the edges stays one ordered pass, since a list's
// entries follow the order of the nodes that select them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph_store.hpp"
#include "pairweave_kernels.hpp"

namespace kb::pairweave {

// Euclidean distances of the points of rows [begin, end) (each `dims` values of
// T, rows `dims` apart) to the labelled points, given transposed as doubles
// (`dims` rows of `labeled` values), stored rounded to single precision in
// rows of `labeled` floats of `out`. Each entry is formed as the reference
// distance routine forms it: coordinates widened to double, the squared
// differences added one coordinate after the other from 0.0, a separate
// multiply and add (the build does not contract them), then the square root.
// Only the columns of a tile are vectorised, so every entry keeps that order.
// (`Out` double keeps every bit, for the self-check against the reference.)
template <class T, class Out = float>
void euclidean_rows(const T *points, std::ptrdiff_t dims, const double *labeled_t, std::ptrdiff_t labeled,
                    std::ptrdiff_t begin, std::ptrdiff_t end, Out *out) {
    constexpr std::ptrdiff_t kTile = 256;
    double acc[kTile];
    for (std::ptrdiff_t r = begin; r < end; ++r) {
        const T *x = points + r * dims;
        Out *o = out + r * labeled;
        for (std::ptrdiff_t c0 = 0; c0 < labeled; c0 += kTile) {
            const std::ptrdiff_t m = std::min(kTile, labeled - c0);
            for (std::ptrdiff_t c = 0; c < m; ++c) acc[c] = 0.0;
            for (std::ptrdiff_t j = 0; j < dims; ++j) {
                const double xj = static_cast<double>(x[j]);
                const double *y = labeled_t + j * labeled + c0;
                for (std::ptrdiff_t c = 0; c < m; ++c) {
                    const double t = xj - y[c];
                    const double sq = t * t;
                    acc[c] = acc[c] + sq;
                }
            }
            for (std::ptrdiff_t c = 0; c < m; ++c) o[c0 + c] = static_cast<Out>(std::sqrt(acc[c]));
        }
    }
}

// The nodes the selection may run over before the first that the one-node
// loop would refuse: the first node i < n with no list in `conn`, or a
// non-empty list whose weights list is missing or shorter, or that holds a node
// outside [0, n) or without a row among `dist_rows`. Returns n when there is none.
inline std::ptrdiff_t first_refused(const graph::GraphStore &conn, const graph::GraphStore &weights,
                                    std::ptrdiff_t n, std::ptrdiff_t dist_rows) {
    const std::int64_t valid = std::min<std::int64_t>(n, dist_rows);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const auto li = static_cast<std::size_t>(i);
        if (li >= conn.count()) return i;
        const std::vector<std::int64_t> &row = conn.ints(li);
        if (row.empty()) continue;
        if (li >= weights.count() || weights.floats(li).size() < row.size()) return i;
        for (std::int64_t v : row)
            if (v < 0 || v >= valid) return i;
    }
    return n;
}

// Selections of nodes [begin, end): flag e of `picked` (counted from
// offsets[i]) is set when position e of node i's list is selected. Reads only.
inline void select_nodes(const Matrix<float> &dist, const graph::GraphStore &conn, const graph::GraphStore &weights,
                         const std::int64_t *columns, std::ptrdiff_t ncols, const std::int64_t *offsets,
                         std::ptrdiff_t begin, std::ptrdiff_t end, unsigned char *picked) {
    Selection sel;
    for (std::ptrdiff_t i = begin; i < end; ++i) {
        const auto li = static_cast<std::size_t>(i);
        const std::vector<std::int64_t> &row = conn.ints(li);
        if (row.empty()) continue;
        if (i + 1 < end) {
            const std::vector<std::int64_t> &next = conn.ints(li + 1);
            prefetch_rows(dist, next.data(), next.size());
        }
        const Vector<std::int64_t> list{reinterpret_cast<const char *>(row.data()),
                                        static_cast<std::ptrdiff_t>(row.size()), sizeof(std::int64_t)};
        select_positions(dist, list, weights.floats(li).data(), columns, ncols, sel);
        for (std::int32_t p : sel.picked) picked[offsets[i] + p] = 1;
    }
}

// Enters node i's selected edges, positions ascending: the edge to the node v
// at position p, with weight w[p], in list i unless already there, then i in
// list v unless already there (an edge selected from both ends keeps the
// weight of its first selection).
template <class Picks>
void enter_selection(graph::GraphStore &out_conn, graph::GraphStore &out_w, std::int64_t i,
                     const Vector<std::int64_t> &conn, const Vector<float> &w, const Picks &picks) {
    const auto self = static_cast<std::size_t>(i);
    for (std::int32_t p : picks) {
        const std::int64_t node = conn[p];
        const float weight = w[p];
        const auto other = static_cast<std::size_t>(node);
        if (!out_conn.contains(self, node)) {
            out_conn.append_int(self, node);
            out_w.append_float(self, weight);
        }
        if (!out_conn.contains(other, i)) {
            out_conn.append_int(other, i);
            out_w.append_float(other, weight);
        }
    }
}

// The positions flagged in picked[0, count), ascending.
struct FlaggedPositions {
    const unsigned char *flags;
    std::int32_t count;
    struct Iter {
        const unsigned char *flags;
        std::int32_t p, count;
        void skip() {
            while (p < count && !flags[p]) ++p;
        }
        std::int32_t operator*() const { return p; }
        Iter &operator++() {
            ++p;
            skip();
            return *this;
        }
        bool operator!=(const Iter &o) const { return p != o.p; }
    };
    Iter begin() const {
        Iter it{flags, 0, count};
        it.skip();
        return it;
    }
    Iter end() const { return Iter{flags, count, count}; }
};

}  // namespace kb::pairweave

// Euclidean neighbourhoods of every point, as densegrow reads them, free of
// Python. The tree and its radius queries are the package's spatial index
// (spatial_index.hpp, index_radius.hpp): point j is a neighbour of point i
// when the squared distance, summed over the coordinates in their order as
// `r += d * d` with d = x[k] - y[k], is at most eps * eps.
#pragma once

#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "index_radius.hpp"

namespace kb::densegrow {

using kb::spatial::add_squares;
using kb::spatial::BlockRunner;
using kb::spatial::Compact;
using kb::spatial::kLeafSize;

// The squared distance as the radius test takes it.
inline double squared_distance(const double *x, const double *y, std::int64_t m) {
    return kb::spatial::InOrder::squared(x, y, m);
}

// The spatial index over rows [0, n) with each leaf's coordinates also kept
// column by column, as the radius queries and the core geometry read them.
// Nodes are named here as the core geometry reads them (start, end, left,
// right); build, layout, bounds and leaf size are the index's.
class KdTree {
public:
    struct Node {
        std::int64_t start, end;  // tree positions [start, end)
        std::int32_t left, right; // children; -1 for a leaf
    };

    // `data`: n rows of m coordinates, row-major. When `stop` returns true the
    // build is abandoned between two splits and the tree left empty: its
    // caller discards it.
    KdTree(const double *data, std::int64_t n, std::int64_t m, const std::function<bool()> &stop = {})
        : index_(data, m, all_rows(n), stop), columns_(index_) {}

    const kb::spatial::RadiusTree &index() const { return index_; }
    const kb::spatial::LeafColumns &leaf_columns() const { return columns_; }

    std::int64_t size() const { return index_.size(); }
    std::int64_t dims() const { return index_.dims(); }
    std::int32_t node_count() const { return index_.node_count(); }
    Node node(std::int32_t id) const {
        const kb::spatial::Node &nd = index_.node(id);
        return {nd.begin, nd.end, nd.left, nd.left < 0 ? -1 : nd.left + 1};
    }
    std::int32_t original(std::int64_t t) const { return index_.original(t); }
    const double *point(std::int64_t t) const { return index_.point(t); }
    // Coordinates of a leaf's points, column after column (count per column).
    const double *columns(std::int32_t leaf) const { return columns_.of(index_.node(leaf)); }
    // Lower bound of the squared distance from point x to any point of node b.
    double point_bound(const double *x, std::int32_t b) const { return index_.point_bound(x, b); }

private:
    static std::vector<std::int32_t> all_rows(std::int64_t n) {
        std::vector<std::int32_t> rows(static_cast<std::size_t>(n));
        std::iota(rows.begin(), rows.end(), 0);
        return rows;
    }

    kb::spatial::RadiusTree index_;
    kb::spatial::LeafColumns columns_;
};

// The neighbours of point i as the growth kernel reads them: the first
// `lengths[i]` entries of its row when lengths are given (the neighbours
// within one of the cuts), else the whole row.
struct CompactNeighbours {
    const std::int64_t *offsets;
    const std::int32_t *indices;
    const std::int32_t *lengths = nullptr;

    struct Row {
        const std::int32_t *p;
        std::int64_t n;
        std::int64_t size() const { return n; }
        std::int32_t at(std::int32_t i) const { return p[i]; }
    };
    std::int64_t length(std::int64_t i) const { return lengths ? lengths[i] : offsets[i + 1] - offsets[i]; }
    Row open(std::int64_t i) const { return Row{indices + offsets[i], length(i)}; }
};

}  // namespace kb::densegrow

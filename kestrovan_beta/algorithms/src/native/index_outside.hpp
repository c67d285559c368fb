// The spanning-tree search of the spatial index: from a point of component c,
// the nearest point of any other component, by Euclidean distance computed as
// pdist computes it (squared differences summed in coordinate order, then one
// square root). The caller keeps each tree position's component (`comp`) and
// each node's (`node_comp`: the component all its points share, else -1).
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "index_radius.hpp"
#include "spatial_index.hpp"

namespace kb::spatial {

// Every squared sum s above this has sqrt(s) > w once rounded: pruning with it
// keeps ties.
inline double prune_threshold(double w) {
    if (w < 0x1p-500) return 0x1p-1000;
    return w * w * (1.0 + 0x1p-40);
}

struct Outside {
    std::int32_t q = -1;  // tree position, -1 for none
    double w = 0.0;
};

using SearchStack = std::vector<std::pair<std::int32_t, double>>;

// More levels than a tree over at most 2**31 points split in halves down to
// leaves of kLeafSize can have.
inline constexpr std::int32_t kMaxDepth = 32;

// Coordinates summed between two checks of whether any entry of a leaf is
// still within the threshold (partial sums only grow).
inline constexpr std::int64_t kOutsideChunk = 4;

// The squared distances from x to the points of `leaf` into acc (kLeafSize
// entries), summed as the distances are, with vector instructions across the
// leaf's points (add_squares); false, with acc partly summed, when none is at
// most thr.
inline bool leaf_squares(const LeafColumns &columns, const Node &leaf, std::int64_t m, const double *x, double thr,
                         double *acc) {
    const std::int64_t count = leaf.end - leaf.begin;
    const double *col = columns.of(leaf);
    for (std::int64_t u = 0; u < count; ++u) acc[u] = 0.0;
    for (std::int64_t k0 = 0; k0 < m; k0 += kOutsideChunk) {
        add_squares(x, col, count, k0, std::min(m, k0 + kOutsideChunk), acc);
        int within = 0;
        for (std::int64_t u = 0; u < count; ++u) within |= acc[u] <= thr;
        if (!within) return false;
    }
    return true;
}

// The nearest point outside component c of the point at tree position i whose
// distance is at most `limit`, ties to the smaller row index; q = -1 when none
// is.
inline Outside nearest_outside(const KdTree<InOrder> &tree, const LeafColumns &columns, const std::int32_t *comp,
                               const std::int32_t *node_comp, std::int64_t i, std::int32_t c, double limit) {
    const std::int64_t m = tree.dims();
    const double *p = tree.point(i);
    Outside best;
    double best_w = limit;
    std::int32_t best_index = std::numeric_limits<std::int32_t>::max();
    double thr = prune_threshold(best_w);
    // A walk keeps at most one node a level besides the one it stands on.
    std::pair<std::int32_t, double> stack[2 * kMaxDepth + 2];
    std::int32_t top = 0;
    stack[top++] = {0, tree.point_bound(p, 0)};
    while (top > 0) {
        const auto [id, bound] = stack[--top];
        if (bound > thr || node_comp[id] == c) continue;
        const Node &node = tree.node(id);
        if (node.left < 0) {
            double acc[kLeafSize];
            if (!leaf_squares(columns, node, m, p, thr, acc)) continue;
            for (std::int64_t j = node.begin; j < node.end; ++j) {
                const double sum = acc[j - node.begin];
                if (!(sum <= thr) || comp[j] == c) continue;
                const double w = std::sqrt(sum);
                const std::int32_t index = tree.original(j);
                if (w < best_w || (w == best_w && index < best_index)) {
                    best_w = w;
                    best_index = index;
                    best.q = static_cast<std::int32_t>(j);
                    best.w = w;
                    thr = prune_threshold(best_w);
                }
            }
            continue;
        }
        const double bl = tree.point_bound(p, node.left), br = tree.point_bound(p, node.left + 1);
        // The nearer child is walked first; a child beyond the threshold is not kept.
        if (bl <= br) {
            if (br <= thr) stack[top++] = {node.left + 1, br};
            if (bl <= thr) stack[top++] = {node.left, bl};
        } else {
            if (bl <= thr) stack[top++] = {node.left, bl};
            if (br <= thr) stack[top++] = {node.left + 1, br};
        }
    }
    return best;
}

// Whether some node holding points of another component than c lies within
// `limit` of node `from`'s box (always true for an infinite limit).
inline bool other_component_near(const KdTree<InOrder> &tree, const std::int32_t *node_comp, std::int32_t from,
                                 std::int32_t c, double limit, SearchStack &stack) {
    const double thr = prune_threshold(limit);
    stack.clear();
    stack.emplace_back(0, tree.box_gap(from, 0));
    while (!stack.empty()) {
        const auto [id, gap] = stack.back();
        stack.pop_back();
        if (gap > thr || node_comp[id] == c) continue;
        const Node &node = tree.node(id);
        if (node.left < 0) return true;
        stack.emplace_back(node.left + 1, tree.box_gap(from, node.left + 1));
        stack.emplace_back(node.left, tree.box_gap(from, node.left));
    }
    return false;
}

// Lowers a to v (relaxed): bounds shared between threads only ever fall.
inline void lower_to(std::atomic<double> &a, double v) {
    double cur = a.load(std::memory_order_relaxed);
    while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

// Each node's component when all its points share one, else -1, from the
// components of the tree positions.
template <class Sum>
void label_nodes(const KdTree<Sum> &tree, const std::int32_t *comp, std::vector<std::int32_t> &node_comp) {
    node_comp.resize(static_cast<std::size_t>(tree.node_count()));
    for (std::int32_t id = tree.node_count(); id-- > 0;) {
        const Node &node = tree.node(id);
        std::int32_t c;
        if (node.left < 0) {
            c = comp[node.begin];
            for (std::int64_t j = node.begin + 1; j < node.end && c != -1; ++j)
                if (comp[j] != c) c = -1;
        } else {
            const std::int32_t l = node_comp[node.left], r = node_comp[node.left + 1];
            c = l == r ? l : -1;
        }
        node_comp[id] = c;
    }
}

}  // namespace kb::spatial

// The k-nearest queries of the spatial index: the k points nearest to x, as
// (squared distance, row) pairs ascending, equal distances by the smaller row,
// so a row's answer depends neither on the tree's shape nor on the threads
// (`nearest`); and the same answer for every point of a leaf at once, the
// leaf's points searched together (`nearest_of_leaf`), the fast way to ask it
// of every point of the tree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "spatial_index.hpp"

namespace kb::spatial {

struct NearestScratch {
    std::vector<std::pair<double, std::int32_t>> heap;  // the k kept, largest on top
    std::vector<std::pair<std::int32_t, double>> stack;  // (node, bound) still to visit
};

// The min(k, size) nearest points of x into s.heap, ascending. A box is
// skipped when its bound exceeds the k-th kept squared distance: no point in
// it could enter or tie (see spatial_index.hpp).
template <class Sum>
void nearest(const KdTree<Sum> &tree, const double *x, std::int64_t k, NearestScratch &s) {
    auto &heap = s.heap;
    heap.clear();
    s.stack.clear();
    if (tree.empty() || k <= 0) return;
    s.stack.emplace_back(0, tree.point_bound(x, 0));
    while (!s.stack.empty()) {
        const auto [id, bound] = s.stack.back();
        s.stack.pop_back();
        const bool full = static_cast<std::int64_t>(heap.size()) == k;
        if (full && bound > heap.front().first) continue;
        const Node &nd = tree.node(id);
        if (nd.left >= 0) {
            const double bl = tree.point_bound(x, nd.left), br = tree.point_bound(x, nd.left + 1);
            if (bl <= br) {
                s.stack.emplace_back(nd.left + 1, br);
                s.stack.emplace_back(nd.left, bl);
            } else {
                s.stack.emplace_back(nd.left, bl);
                s.stack.emplace_back(nd.left + 1, br);
            }
            continue;
        }
        for (std::int64_t t = nd.begin; t < nd.end; ++t) {
            const std::pair<double, std::int32_t> e{tree.squared(x, tree.point(t)), tree.original(t)};
            if (static_cast<std::int64_t>(heap.size()) < k) {
                heap.push_back(e);
                std::push_heap(heap.begin(), heap.end());
            } else if (e < heap.front()) {
                std::pop_heap(heap.begin(), heap.end());
                heap.back() = e;
                std::push_heap(heap.begin(), heap.end());
            }
        }
    }
    std::sort_heap(heap.begin(), heap.end());
}

// The tree's points again, leaf by leaf, in groups of four by coordinate:
// group g of a leaf holds coordinate j of its points 4g to 4g + 3 at
// [g * 4m + 4j, g * 4m + 4j + 4), the last group filled up with copies of the
// leaf's last point. A query compares a point with four of a leaf's points
// per vector operation. Also each inner node's split (the coordinate the build
// split, its box's first widest, and the right child's smallest value there),
// so that a descent tells the nearer child without two bounds.
class LeafGroups {
public:
    explicit LeafGroups(const KdTree<FourLanes> &tree)
        : m_(tree.dims()), at_(static_cast<std::size_t>(tree.node_count()), 0) {
        std::int64_t total = 0;
        for (const std::int32_t id : tree.leaves()) {
            const Node &nd = tree.node(id);
            at_[static_cast<std::size_t>(id)] = total;
            total += (nd.end - nd.begin + 3) / 4 * 4 * m_;
        }
        values_.resize(static_cast<std::size_t>(total));
        for (const std::int32_t id : tree.leaves()) {
            const Node &nd = tree.node(id);
            double *out = values_.data() + at_[static_cast<std::size_t>(id)];
            const std::int64_t count = nd.end - nd.begin;
            for (std::int64_t u = 0; u < (count + 3) / 4 * 4; ++u) {
                const double *p = tree.point(nd.begin + std::min(u, count - 1));
                for (std::int64_t j = 0; j < m_; ++j) out[(u / 4) * 4 * m_ + 4 * j + u % 4] = p[j];
            }
        }
        split_.assign(static_cast<std::size_t>(tree.node_count()), {0, 0.0});
        for (std::int32_t id = 0; id < tree.node_count(); ++id) {
            const Node &nd = tree.node(id);
            if (nd.left < 0) continue;
            const double *lo = tree.lo(id), *hi = tree.hi(id);
            std::int64_t dim = 0;
            for (std::int64_t j = 1; j < m_; ++j)
                if (hi[j] - lo[j] > hi[dim] - lo[dim]) dim = j;
            split_[static_cast<std::size_t>(id)] = {dim, tree.lo(nd.left + 1)[dim]};
        }
    }
    // Whether x lies below inner node id's split: the left child first.
    bool below(std::int32_t id, const double *x) const {
        const auto &sp = split_[static_cast<std::size_t>(id)];
        return x[sp.first] < sp.second;
    }
    const double *of(std::int32_t leaf) const { return values_.data() + at_[static_cast<std::size_t>(leaf)]; }

private:
    std::int64_t m_;
    std::vector<std::int64_t> at_;  // per node: where its leaf's groups start
    std::vector<std::pair<std::int64_t, double>> split_;  // per inner node: coordinate, value
    std::vector<double> values_;
};

// out[u] = FourLanes::squared(x, point u) for the `groups` groups of four
// points at `col` (LeafGroups' layout): each point's sum is formed by the same
// operations in the same order as one by one, the vectors running across
// points, never across coordinates. Built also for processors with wider
// vectors, chosen when the module loads (no fused multiply-add: contraction is
// off), so the same sums.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx2", "default")))
#endif
static void four_lane_groups(const double *x, const double *col, std::int64_t groups, std::int64_t m,
                             double *out) {
    typedef double Four __attribute__((vector_size(32)));
    for (std::int64_t g = 0; g < groups; ++g, col += 4 * m, out += 4) {
        Four a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
        std::int64_t k = 0;
        for (; k + 4 <= m; k += 4) {
            Four c0, c1, c2, c3;
            __builtin_memcpy(&c0, col + 4 * k, sizeof c0);
            __builtin_memcpy(&c1, col + 4 * k + 4, sizeof c1);
            __builtin_memcpy(&c2, col + 4 * k + 8, sizeof c2);
            __builtin_memcpy(&c3, col + 4 * k + 12, sizeof c3);
            const Four d0 = x[k] - c0, d1 = x[k + 1] - c1, d2 = x[k + 2] - c2, d3 = x[k + 3] - c3;
            a0 += d0 * d0;
            a1 += d1 * d1;
            a2 += d2 * d2;
            a3 += d3 * d3;
        }
        Four sum = a0 + a1 + a2 + a3;
        for (; k < m; ++k) {
            Four c;
            __builtin_memcpy(&c, col + 4 * k, sizeof c);
            const Four d = x[k] - c;
            sum += d * d;
        }
        __builtin_memcpy(out, &sum, sizeof sum);
    }
}

struct ColumnScratch {
    std::vector<std::pair<double, std::int32_t>> heap;  // the k kept, largest on top
    std::vector<std::pair<std::int32_t, double>> stack;  // (node, bound) still to visit
    std::vector<double> sums;                            // x's squared distances to a leaf's points
};

// `nearest`'s answer for x, into s.heap (ascending), each leaf compared with x
// four points at a time (four_lane_groups: the same sums as one by one). The
// descent goes to the child on x's side of the split first, the other waiting
// with its bound (the order of visits changes no answer).
// With `home`, the tree position of x (x a point of the tree), the first
// descent follows x's own path, its leaf's points the first kept.
inline void nearest_by_leaves(const KdTree<FourLanes> &tree, const LeafGroups &cols, const double *x,
                              std::int64_t k, ColumnScratch &s, std::int64_t home = -1) {
    auto &heap = s.heap;
    heap.clear();
    s.stack.clear();
    if (tree.empty() || k <= 0) return;
    const std::int64_t m = tree.dims();
    double worst = std::numeric_limits<double>::infinity();  // the k-th kept, once k are kept
    s.stack.emplace_back(0, 0.0);
    while (!s.stack.empty()) {
        auto [id, bound] = s.stack.back();
        s.stack.pop_back();
        if (bound > worst) continue;
        for (;;) {
            const Node &nd = tree.node(id);
            if (nd.left < 0) break;
            if (home >= 0) {  // the child holding x first, at bound 0
                const bool left_first = home < tree.node(nd.left).end;
                const std::int32_t far = left_first ? nd.left + 1 : nd.left;
                s.stack.emplace_back(far, tree.point_bound(x, far));
                id = left_first ? nd.left : nd.left + 1;
                continue;
            }
            const bool left_first = cols.below(id, x);
            const std::int32_t far = left_first ? nd.left + 1 : nd.left;
            const double fb = tree.point_bound(x, far);
            if (!(fb > worst)) s.stack.emplace_back(far, fb);
            id = left_first ? nd.left : nd.left + 1;
        }
        home = -1;
        const Node &leaf = tree.node(id);
        const std::int64_t count = leaf.end - leaf.begin;
        const std::int64_t groups = (count + 3) / 4;
        if (static_cast<std::int64_t>(s.sums.size()) < 4 * groups) s.sums.resize(static_cast<std::size_t>(4 * groups));
        four_lane_groups(x, cols.of(id), groups, m, s.sums.data());
        for (std::int64_t u = 0; u < count; ++u) {
            const double d = s.sums[static_cast<std::size_t>(u)];
            if (d > worst) continue;
            const std::pair<double, std::int32_t> e{d, tree.original(leaf.begin + u)};
            if (static_cast<std::int64_t>(heap.size()) < k) {
                heap.push_back(e);
                std::push_heap(heap.begin(), heap.end());
                if (static_cast<std::int64_t>(heap.size()) == k) worst = heap.front().first;
            } else if (e < heap.front()) {
                std::pop_heap(heap.begin(), heap.end());
                heap.back() = e;
                std::push_heap(heap.begin(), heap.end());
                worst = heap.front().first;
            }
        }
    }
    std::sort_heap(heap.begin(), heap.end());
}

}  // namespace kb::spatial

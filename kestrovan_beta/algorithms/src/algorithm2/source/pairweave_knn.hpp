// Nearest neighbours of every point among the points themselves, for the
// mutual kNN graph: a k-d tree with exact squared distances.
//
// A squared distance is formed exactly as the reference tree query forms it
// (kb::order::query_squared). So a row whose k + 2
// nearest squared distances are all different has one answer, which the
// reference query returns too, in the same order; a row with equal values
// among them is reported so that the caller can ask the reference query for
// that row alone.
//
// Pruning only skips boxes whose lower bound exceeds the current worst kept
// distance by more than rounding could explain, so no point that could enter
// the k + 2 nearest is skipped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "query_order.hpp"

namespace kb::pairweave {

inline double squared_distance(const double *u, const double *v, std::ptrdiff_t n) {
    return kb::order::query_squared(u, v, n);
}

class KnnTree {
public:
    // `points`: n rows of `dims` finite doubles, C order.
    KnnTree(const double *points, std::ptrdiff_t n, std::ptrdiff_t dims) : dims_(dims) {
        order_.resize(static_cast<std::size_t>(n));
        std::iota(order_.begin(), order_.end(), std::int64_t{0});
        build(points, n);
        data_.resize(static_cast<std::size_t>(n * dims));
        for (std::ptrdiff_t r = 0; r < n; ++r)
            std::copy(points + order_[static_cast<std::size_t>(r)] * dims,
                      points + (order_[static_cast<std::size_t>(r)] + 1) * dims, data_.begin() + r * dims);
    }

    struct Scratch {
        std::vector<std::pair<double, std::int64_t>> heap;
        std::vector<std::pair<double, std::int32_t>> stack;
    };

    // The `kmax` nearest points of `x` (itself included when it is a point of
    // the tree), ascending by squared distance, into `sq` and `idx`; equal
    // squared distances come in no particular order. Needs at least kmax points.
    void query(const double *x, std::ptrdiff_t kmax, double *sq, std::int64_t *idx, Scratch &s) const {
        auto &heap = s.heap;  // max-heap on the squared distance, at most kmax entries
        heap.clear();
        s.stack.clear();
        double worst = std::numeric_limits<double>::infinity();
        s.stack.push_back({0.0, 0});
        while (!s.stack.empty()) {
            const auto [bound, ni] = s.stack.back();
            s.stack.pop_back();
            if (beyond(bound, worst)) continue;
            std::int32_t at = ni;
            // Down to a leaf, nearer child first; the farther one waits with its bound.
            while (nodes_[static_cast<std::size_t>(at)].split_dim >= 0) {
                const Node &node = nodes_[static_cast<std::size_t>(at)];
                const bool below = x[node.split_dim] < node.split;
                const std::int32_t near = below ? node.left : node.left + 1;
                const std::int32_t far = below ? node.left + 1 : node.left;
                const double far_bound = box_bound(x, far);
                if (!beyond(far_bound, worst)) s.stack.push_back({far_bound, far});
                at = near;
            }
            const Node &leaf = nodes_[static_cast<std::size_t>(at)];
            for (std::int64_t r = leaf.begin; r < leaf.end; ++r) {
                const double d = squared_distance(&data_[static_cast<std::size_t>(r * dims_)], x, dims_);
                if (static_cast<std::ptrdiff_t>(heap.size()) < kmax) {
                    heap.push_back({d, order_[static_cast<std::size_t>(r)]});
                    std::push_heap(heap.begin(), heap.end());
                    if (static_cast<std::ptrdiff_t>(heap.size()) == kmax) worst = heap.front().first;
                } else if (d < worst) {
                    std::pop_heap(heap.begin(), heap.end());
                    heap.back() = {d, order_[static_cast<std::size_t>(r)]};
                    std::push_heap(heap.begin(), heap.end());
                    worst = heap.front().first;
                }
            }
        }
        std::sort_heap(heap.begin(), heap.end());
        for (std::ptrdiff_t j = 0; j < kmax; ++j) {
            sq[j] = heap[static_cast<std::size_t>(j)].first;
            idx[j] = heap[static_cast<std::size_t>(j)].second;
        }
    }

    // Point `pos` in tree order, and its row: queries taken in this order
    // visit the same boxes one after the other.
    const double *point_at(std::ptrdiff_t pos) const { return &data_[static_cast<std::size_t>(pos * dims_)]; }
    std::int64_t row_at(std::ptrdiff_t pos) const { return order_[static_cast<std::size_t>(pos)]; }

private:
    static constexpr std::ptrdiff_t kLeaf = 32;

    struct Node {
        std::int64_t begin = 0, end = 0;  // rows of data_
        std::int32_t split_dim = -1;      // -1 for a leaf
        std::int32_t left = -1;           // children at left and left + 1
        double split = 0;
    };

    // Whether a box whose computed bound is `bound` can hold no point whose
    // computed squared distance is at most `worst`. Both sums are of the same
    // non-negative terms up to a few roundings each (relative, plus an absolute
    // part for subnormal squares), so a bound is trusted only with a margin.
    static bool beyond(double bound, double worst) { return bound * (1.0 - 1e-9) > worst + 1e-290; }

    // Squared distance from x to the bounding box of node `ni`.
    double box_bound(const double *x, std::int32_t ni) const {
        const double *lo = &lo_[static_cast<std::size_t>(ni) * static_cast<std::size_t>(dims_)];
        const double *hi = &hi_[static_cast<std::size_t>(ni) * static_cast<std::size_t>(dims_)];
        double s = 0;
        for (std::ptrdiff_t j = 0; j < dims_; ++j) {
            const double g = x[j] < lo[j] ? lo[j] - x[j] : (x[j] > hi[j] ? x[j] - hi[j] : 0.0);
            s += g * g;
        }
        return s;
    }

    void build(const double *points, std::ptrdiff_t n) {
        struct Task {
            std::int32_t node;
            std::int64_t begin, end;
        };
        const auto d = static_cast<std::size_t>(dims_);
        add_node();
        std::vector<Task> tasks{{0, 0, n}};
        while (!tasks.empty()) {
            const Task t = tasks.back();
            tasks.pop_back();
            const auto at = static_cast<std::size_t>(t.node);
            nodes_[at].begin = t.begin;
            nodes_[at].end = t.end;
            double *lo = &lo_[at * d], *hi = &hi_[at * d];
            for (std::int64_t r = t.begin; r < t.end; ++r) {
                const double *p = points + order_[static_cast<std::size_t>(r)] * dims_;
                for (std::size_t j = 0; j < d; ++j) {
                    lo[j] = std::min(lo[j], p[j]);
                    hi[j] = std::max(hi[j], p[j]);
                }
            }
            if (t.end - t.begin <= kLeaf) continue;
            std::size_t dim = 0;
            double spread = -1;
            for (std::size_t j = 0; j < d; ++j)
                if (hi[j] - lo[j] > spread) {
                    spread = hi[j] - lo[j];
                    dim = j;
                }
            if (!(spread > 0)) continue;  // all points equal: one leaf
            const std::int64_t mid = t.begin + (t.end - t.begin) / 2;
            auto key = [&](std::int64_t a) { return points[a * dims_ + static_cast<std::ptrdiff_t>(dim)]; };
            std::nth_element(order_.begin() + t.begin, order_.begin() + mid, order_.begin() + t.end,
                             [&](std::int64_t a, std::int64_t b) { return key(a) < key(b); });
            const auto left = static_cast<std::int32_t>(nodes_.size());
            add_node();
            add_node();
            nodes_[at].split_dim = static_cast<std::int32_t>(dim);
            nodes_[at].split = key(order_[static_cast<std::size_t>(mid)]);
            nodes_[at].left = left;
            tasks.push_back({left, t.begin, mid});
            tasks.push_back({left + 1, mid, t.end});
        }
    }

    void add_node() {
        nodes_.push_back(Node{});
        lo_.resize(lo_.size() + static_cast<std::size_t>(dims_), std::numeric_limits<double>::infinity());
        hi_.resize(hi_.size() + static_cast<std::size_t>(dims_), -std::numeric_limits<double>::infinity());
    }

    std::ptrdiff_t dims_;
    std::vector<std::int64_t> order_;
    std::vector<Node> nodes_;
    std::vector<double> lo_, hi_;  // bounding box of each node's points, dims_ values per node
    std::vector<double> data_;     // the points in tree order
};

// The first position j with sq[j] == sq[j + 1] among the first `count`
// ascending squared distances, or count - 1 when all differ.
inline std::ptrdiff_t first_tie(const double *sq, std::ptrdiff_t count) {
    for (std::ptrdiff_t j = 0; j + 1 < count; ++j)
        if (sq[j] == sq[j + 1]) return j;
    return count - 1;
}

}  // namespace kb::pairweave

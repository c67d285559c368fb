// The k-nearest query of the spatial index: the k points nearest to x, as
// (squared distance, row) pairs ascending, equal distances by the smaller row,
// so a row's answer depends neither on the tree's shape nor on the threads.
#pragma once

#include <algorithm>
#include <cstdint>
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

}  // namespace kb::spatial

// The geometry behind density clustering at many radii at once, free of Python.
//
// A point is core at radius eps when at least min_samples points (itself
// included) lie within eps, that is when its min_samples-th smallest squared
// distance ("core distance", squared) is at most eps * eps. Every squared
// distance here is summed in coordinate order, exactly as the radius test of
// densegrow_neighbours.hpp sums it, so a point is core at a radius here
// exactly when its neighbourhood there holds min_samples points.
//
// Two core points at eps are neighbours exactly when
// max(d2(a, b), core2(a), core2(b)) <= eps * eps. So the groups of core
// points joined at every radius follow from one minimum spanning tree under
// that weight: its edges of weight at most eps * eps join the same groups as
// all pairs do. The tree is built by Boruvka's rounds, each point searching
// the KD-tree for its lightest edge leaving its group; edges are ordered by
// (weight, smaller end, larger end), a strict order, so the rounds never close
// a cycle and the tree does not depend on the threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <tuple>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "densegrow_neighbours.hpp"
#include "index_outside.hpp"
#include "spatial_index.hpp"

namespace kb::densegrow {

// Each point's k nearest points (itself among them), as (squared distance,
// index) ascending; rows of k in `index` and `d2`. Among equal distances the
// smaller index comes first, so the rows do not depend on the threads.
template <class Stop>
void nearest_squared(const KdTree &tree, std::int64_t k, const BlockRunner &run, Stop &&stop,
                     std::vector<std::int32_t> &index, std::vector<double> &d2) {
    const std::int64_t n = tree.size(), m = tree.dims();
    index.assign(static_cast<std::size_t>(n * k), 0);
    d2.assign(static_cast<std::size_t>(n * k), 0.0);
    if (n == 0 || k == 0) return;
    run(n, 512, [&](std::int64_t t0, std::int64_t t1) {
        std::vector<std::pair<double, std::int32_t>> heap;   // largest on top
        std::vector<std::pair<double, std::int32_t>> stack;  // (bound, node)
        std::vector<double> acc(static_cast<std::size_t>(kLeafSize));
        for (std::int64_t t = t0; t < t1; ++t) {
            if (stop()) return;
            const double *x = tree.point(t);
            heap.clear();
            stack.assign(1, {0.0, 0});
            // A node whose bound exceeds the k-th smallest distance so far holds no nearer point.
            auto beyond = [&](double bound) {
                return static_cast<std::int64_t>(heap.size()) == k && bound > heap.front().first;
            };
            while (!stack.empty()) {
                const auto [bound, id] = stack.back();
                stack.pop_back();
                if (beyond(bound)) continue;
                const auto &nd = tree.node(id);
                if (nd.left >= 0) {  // the nearer child first
                    const double bl = tree.point_bound(x, nd.left), br = tree.point_bound(x, nd.right);
                    const bool left_first = bl <= br;
                    const std::pair<double, std::int32_t> near{left_first ? bl : br, left_first ? nd.left : nd.right};
                    const std::pair<double, std::int32_t> far{left_first ? br : bl, left_first ? nd.right : nd.left};
                    if (!beyond(far.first)) stack.push_back(far);
                    stack.push_back(near);
                    continue;
                }
                // The leaf's squared distances, each summed in coordinate order
                // (the vectors run across points, never across coordinates).
                const std::int64_t count = nd.end - nd.start;
                const double *col = tree.columns(id);
                std::fill_n(acc.begin(), count, 0.0);
                add_squares(x, col, count, 0, m, acc.data());
                for (std::int64_t u = 0; u < count; ++u) {
                    const std::pair<double, std::int32_t> e{acc[u], tree.original(nd.start + u)};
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
            const std::int64_t row = tree.original(t);
            for (std::int64_t j = 0; j < k; ++j) {
                index[row * k + j] = heap[j].second;
                d2[row * k + j] = heap[j].first;
            }
        }
    });
}

// For each of `sources` (rows of `data`), the distinct labels of the points
// of `tree` within eps (squared: eps2), the point test summed in coordinate
// order as the radius test sums it; `label[row]` >= 0 names each of the
// tree's points (only those are read) and stays below `n_labels`. A box whose
// points all carry a label already found is skipped, so a source costs about
// as many leaves as the labels around it, not as the points within eps.
// Rows in source order, each ascending.
struct LabelRows {
    std::vector<std::int64_t> offsets;
    std::vector<std::int32_t> labels;
};

template <class Stop>
LabelRows labels_within(const kb::spatial::KdTree<kb::spatial::InOrder> &tree, const double *data,
                        const std::int32_t *sources, std::int64_t count, const std::int32_t *label,
                        std::int32_t n_labels, double eps2, const BlockRunner &run, Stop &&stop) {
    const std::int64_t m = tree.dims(), block = 256;
    const std::int64_t n_blocks = (count + block - 1) / block;
    std::vector<std::int32_t> at(static_cast<std::size_t>(tree.size()));  // tree position -> label
    for (std::int64_t t = 0; t < tree.size(); ++t) at[t] = label[tree.original(t)];
    std::vector<std::int32_t> node_label;
    kb::spatial::label_nodes(tree, at.data(), node_label);
    std::vector<std::vector<std::int32_t>> found(static_cast<std::size_t>(n_blocks));
    std::vector<std::int64_t> lengths(static_cast<std::size_t>(count), 0);
    run(n_blocks, 1, [&](std::int64_t b0, std::int64_t b1) {
        std::vector<std::int64_t> seen(static_cast<std::size_t>(n_labels), -1);  // source that found it
        std::vector<std::int32_t> stack;
        for (std::int64_t b = b0; b < b1; ++b) {
            auto &out = found[b];
            for (std::int64_t r = b * block; r < std::min(count, (b + 1) * block); ++r) {
                if (stop()) return;
                const double *x = data + static_cast<std::int64_t>(sources[r]) * m;
                const auto first = out.size();
                if (!tree.empty()) stack.assign(1, 0);
                while (!stack.empty()) {
                    const std::int32_t id = stack.back();
                    stack.pop_back();
                    const std::int32_t lab = node_label[id];
                    if (lab >= 0 && seen[lab] == r) continue;
                    if (!(tree.point_bound(x, id) <= eps2)) continue;
                    const auto &nd = tree.node(id);
                    if (nd.left >= 0) {  // the nearer child first: its labels then prune the other
                        const bool left_first = tree.point_bound(x, nd.left) <= tree.point_bound(x, nd.left + 1);
                        stack.push_back(left_first ? nd.left + 1 : nd.left);
                        stack.push_back(left_first ? nd.left : nd.left + 1);
                        continue;
                    }
                    for (std::int64_t t = nd.begin; t < nd.end; ++t) {
                        const std::int32_t l = at[t];
                        if (seen[l] == r || !(tree.squared(x, tree.point(t)) <= eps2)) continue;
                        seen[l] = r;
                        out.push_back(l);
                    }
                }
                std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
                lengths[r] = static_cast<std::int64_t>(out.size() - first);
            }
        }
    });
    LabelRows rows;
    rows.offsets.assign(static_cast<std::size_t>(count + 1), 0);
    for (std::int64_t r = 0; r < count; ++r) rows.offsets[r + 1] = rows.offsets[r] + lengths[r];
    rows.labels.reserve(static_cast<std::size_t>(rows.offsets[count]));
    for (auto &part : found) {
        rows.labels.insert(rows.labels.end(), part.begin(), part.end());
        std::vector<std::int32_t>().swap(part);
    }
    return rows;
}

// An edge of the spanning tree: ends (the caller's indices) and weight.
struct Edge {
    std::int32_t a, b;
    double w;
};

// The minimum spanning forest of the points of `tree` under
// max(d2(a, b), core2[a], core2[b]), keeping only edges of weight at most
// `limit2` (the forest's groups are those joined at the largest radius).
// `core2` is indexed by the tree's original indices; edges come back in the
// same indices, sorted by weight. `seed(a, comp, w, b)` may lower (w, b), a's
// lightest known edge leaving its group, from edges it already knows (each
// point's nearest): the search then only looks for lighter ones, and finds
// the same edge. It returns true when it proves no lighter edge exists (the
// search is then skipped).
template <class Stop, class Seed>
std::vector<Edge> core_spanning_forest(const KdTree &tree, const std::vector<double> &core2, double limit2,
                                       const BlockRunner &run, Stop &&stop, Seed &&seed) {
    const std::int64_t n = tree.size(), m = tree.dims();
    const std::int32_t n_nodes = tree.node_count();
    std::vector<Edge> edges;
    if (n < 2) return edges;

    // Per node: the smallest core distance and the smallest index inside.
    std::vector<double> node_core(static_cast<std::size_t>(n_nodes));
    std::vector<std::int32_t> node_low(static_cast<std::size_t>(n_nodes));
    for (std::int32_t id = n_nodes - 1; id >= 0; --id) {  // children come after their parent
        const auto &nd = tree.node(id);
        if (nd.left >= 0) {
            node_core[id] = std::min(node_core[nd.left], node_core[nd.right]);
            node_low[id] = std::min(node_low[nd.left], node_low[nd.right]);
            continue;
        }
        double c = std::numeric_limits<double>::infinity();
        std::int32_t low = std::numeric_limits<std::int32_t>::max();
        for (std::int64_t t = nd.start; t < nd.end; ++t) {
            c = std::min(c, core2[tree.original(t)]);
            low = std::min(low, tree.original(t));
        }
        node_core[id] = c;
        node_low[id] = low;
    }

    std::vector<std::int32_t> parent(static_cast<std::size_t>(n));
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](std::int32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    std::vector<std::int32_t> comp(static_cast<std::size_t>(n)), node_comp(static_cast<std::size_t>(n_nodes));
    constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::max();
    std::vector<double> best_w(static_cast<std::size_t>(n));
    std::vector<std::int32_t> best_b(static_cast<std::size_t>(n));
    std::vector<std::uint64_t> comp_bound(static_cast<std::size_t>(n));  // bits of a weight >= 0
    // A group that found no edge within the limit never will (weights are
    // symmetric, and no other group finds one to it): its points stop
    // searching, and nodes holding only such points are skipped.
    std::vector<char> finished(static_cast<std::size_t>(n), 0), node_dead(static_cast<std::size_t>(n_nodes));

    for (;;) {
        for (std::int32_t i = 0; i < n; ++i) comp[i] = find(i);
        for (std::int32_t id = n_nodes - 1; id >= 0; --id) {
            const auto &nd = tree.node(id);
            if (nd.left >= 0) {
                node_comp[id] = node_comp[nd.left] == node_comp[nd.right] ? node_comp[nd.left] : -1;
                node_dead[id] = node_dead[nd.left] && node_dead[nd.right];
                continue;
            }
            std::int32_t c = comp[tree.original(nd.start)];
            bool dead = true;
            for (std::int64_t t = nd.start; t < nd.end; ++t) {
                if (comp[tree.original(t)] != c) c = -1;
                dead = dead && finished[comp[tree.original(t)]];
            }
            node_comp[id] = c;
            node_dead[id] = dead;
        }
        std::fill(comp_bound.begin(), comp_bound.end(), std::bit_cast<std::uint64_t>(limit2));

        run(n, 256, [&](std::int64_t t0, std::int64_t t1) {
            std::vector<std::int32_t> stack;
            std::vector<double> acc(static_cast<std::size_t>(kLeafSize));
            for (std::int64_t t = t0; t < t1; ++t) {
                if (stop()) return;
                const std::int32_t a = tree.original(t), ca = comp[a];
                const double *x = tree.point(t);
                const double ca2 = core2[a];
                double bw = limit2;
                std::int32_t bb = kNone;
                if (finished[ca]) {
                    best_b[a] = kNone;
                    continue;
                }
                const bool proven = seed(a, comp, bw, bb);
                std::atomic_ref<std::uint64_t> shared(comp_bound[ca]);
                stack.assign(static_cast<std::size_t>(!proven), 0);
                while (!stack.empty()) {
                    const std::int32_t id = stack.back();
                    stack.pop_back();
                    if (node_comp[id] == ca || node_dead[id]) continue;
                    const double lb = std::max({tree.point_bound(x, id), ca2, node_core[id]});
                    if (lb > bw || (lb == bw && node_low[id] > bb)) continue;
                    if (lb > std::bit_cast<double>(shared.load(std::memory_order_relaxed))) continue;
                    const auto &nd = tree.node(id);
                    if (nd.left >= 0) {
                        const bool left_first = tree.point_bound(x, nd.left) <= tree.point_bound(x, nd.right);
                        stack.push_back(left_first ? nd.right : nd.left);
                        stack.push_back(left_first ? nd.left : nd.right);
                        continue;
                    }
                    // The leaf's squared distances at once, as squared_distance sums each.
                    const std::int64_t count = nd.end - nd.start;
                    std::fill_n(acc.begin(), count, 0.0);
                    add_squares(x, tree.columns(id), count, 0, m, acc.data());
                    for (std::int64_t u = nd.start; u < nd.end; ++u) {
                        const std::int32_t b = tree.original(u);
                        if (comp[b] == ca) continue;
                        const double w = std::max({acc[u - nd.start], ca2, core2[b]});
                        if (w < bw || (w == bw && b < bb)) bw = w, bb = b;
                    }
                }
                best_w[a] = bw;
                best_b[a] = bb;
                if (bb == kNone) continue;
                const std::uint64_t bits = std::bit_cast<std::uint64_t>(bw);
                std::uint64_t seen = shared.load(std::memory_order_relaxed);
                while (bits < seen && !shared.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
                }
            }
        });
        if (stop()) return edges;

        // Each group's lightest leaving edge under (weight, smaller end, larger end).
        std::vector<std::int32_t> pick(static_cast<std::size_t>(n), -1);
        auto key = [&](std::int32_t a) {
            return std::make_tuple(best_w[a], std::min(a, best_b[a]), std::max(a, best_b[a]));
        };
        for (std::int32_t a = 0; a < n; ++a) {
            if (best_b[a] == kNone) continue;
            std::int32_t &p = pick[comp[a]];
            if (p < 0 || key(a) < key(p)) p = a;
        }
        for (std::int32_t a = 0; a < n; ++a)
            if (comp[a] == a && pick[a] < 0) finished[a] = 1;
        bool joined = false;
        for (std::int32_t c = 0; c < n; ++c) {
            const std::int32_t a = pick[c];
            if (a < 0) continue;
            const std::int32_t ra = find(a), rb = find(best_b[a]);
            if (ra == rb) continue;  // the same edge, picked from its other end
            parent[ra] = rb;
            edges.push_back({a, best_b[a], best_w[a]});
            joined = true;
        }
        if (!joined) break;
    }
    std::sort(edges.begin(), edges.end(), [](const Edge &x, const Edge &y) { return x.w < y.w; });
    return edges;
}

// The same forest by Prim's algorithm over every pair, for a few points in
// many dimensions, where the tree prunes nothing and each of Boruvka's rounds
// would meet every pair anyway. `coords`: count rows of m values. Edges are
// compared under the same strict order (weight, smaller end, larger end), so
// the tree of all pairs is unique and its edges of weight at most `limit2`
// are the forest core_spanning_forest finds.
template <class Stop>
std::vector<Edge> core_forest_all_pairs(const double *coords, std::int64_t count, std::int64_t m,
                                        const std::vector<double> &core2, double limit2, Stop &&stop) {
    std::vector<Edge> edges;
    if (count < 2) return edges;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::vector<double> best(static_cast<std::size_t>(count), kInf);
    std::vector<std::int32_t> from(static_cast<std::size_t>(count), -1);
    std::vector<char> in_tree(static_cast<std::size_t>(count), 0);
    auto lighter = [](double w, std::int32_t a, std::int32_t b, double v, std::int32_t c, std::int32_t d) {
        return std::make_tuple(w, std::min(a, b), std::max(a, b)) < std::make_tuple(v, std::min(c, d), std::max(c, d));
    };
    std::int32_t v = 0;
    for (std::int64_t added = 1; added < count; ++added) {
        if (stop()) return {};
        in_tree[v] = 1;
        std::int32_t next = -1;
        for (std::int32_t u = 0; u < count; ++u) {
            if (in_tree[u]) continue;
            // As the tree search sums it: the searching point first.
            const double w = std::max({squared_distance(coords + u * m, coords + v * m, m), core2[u], core2[v]});
            if (from[u] < 0 || lighter(w, u, v, best[u], u, from[u])) best[u] = w, from[u] = v;
            if (next < 0 || lighter(best[u], u, from[u], best[next], next, from[next])) next = u;
        }
        if (best[next] <= limit2) edges.push_back({next, from[next], best[next]});
        v = next;
    }
    std::sort(edges.begin(), edges.end(), [](const Edge &x, const Edge &y) { return x.w < y.w; });
    return edges;
}

}  // namespace kb::densegrow

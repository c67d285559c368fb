// Euclidean minimum spanning tree in memory proportional to the number of
// points, free of Python: Boruvka rounds over the spatial index (each point's
// nearest point outside its component, index_outside.hpp), then Prim replayed
// over the tree's own edges.
//
// Invariants:
// - Every distance is computed as pdist computes it: the squared differences
//   summed in column order from 0.0, then one square root. Pruning bounds use
//   the same operations on box gaps, so a bound never exceeds the distance of
//   a point inside the box (rounding is monotone) and nothing that could win
//   or tie is pruned.
// - Edges are ordered by (weight, smaller index, larger index), a strict total
//   order, so each round's cheapest edges never close a cycle and the result
//   never depends on the thread count or on which thread found an edge first.
//   With pairwise distinct distances the tree is the unique minimum spanning
//   tree; with ties it is one of minimum total weight.
// - Replaying Prim from node 0 over the tree with entries ordered by
//   (weight, node) adds the nodes in the order Prim over the complete graph
//   adds them whenever that graph has this tree as its minimum spanning tree.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <queue>
#include <utility>
#include <vector>

#include "index_outside.hpp"
#include "parallel.hpp"
#include "spatial_index.hpp"

namespace kb::spanprune::euclid {

// One tree edge in the order Prim adds it: `node` joins, hanging from `parent`.
struct JoinedEdge {
    std::int32_t node;
    std::int32_t parent;
    double weight;
};

// Rows of a float64 matrix read through byte strides.
struct PointsView {
    const char *base = nullptr;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
    std::int64_t rows = 0;
    std::int64_t cols = 0;

    double at(std::int64_t i, std::int64_t k) const {
        return *reinterpret_cast<const double *>(base + i * row_stride + k * col_stride);
    }
};

class EuclideanBoruvka {
public:
    static constexpr std::int64_t kBlock = 2048;
    // Components are few once each holds kFewShare points on average. Their
    // bounds then change little from round to round while nearly every point
    // has to prove that nothing outside lies within its component's bound, so
    // each search goes kReach times the first bound of the round out: what it
    // finds there is its nearest outside point for the next rounds too, and
    // what it proves empty spares it the search while the bound stays within.
    static constexpr std::int64_t kFewShare = 64;
    static constexpr double kReach = 1.125;

    // `poll` runs between the index's splits (it may throw to abandon the build).
    template <class Poll>
    EuclideanBoruvka(const PointsView &points, int threads, Poll &&poll)
        : n_(points.rows), d_(static_cast<int>(points.cols)), threads_(threads),
          tree_(build(points, [&poll] {
              poll();
              return false;
          })) {}

    // The minimum spanning tree as n - 1 edges (original row indices), in no
    // particular order. `poll` runs on the calling thread between phases.
    template <class Poll>
    std::vector<JoinedEdge> tree_edges(Poll &&poll) {
        std::vector<JoinedEdge> edges;
        edges.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n_ - 1, 0)));
        edges.insert(edges.end(), duplicates_.begin(), duplicates_.end());
        boruvka(edges, poll);
        return edges;
    }

private:
    using Tree = kb::spatial::KdTree<kb::spatial::InOrder>;

    // The index over the distinct rows (see distinct_rows).
    Tree build(const PointsView &points, const std::function<bool()> &stop) {
        std::vector<double> raw(static_cast<std::size_t>(n_) * d_);
        for (std::int64_t i = 0; i < n_; ++i)
            for (int k = 0; k < d_; ++k) raw[static_cast<std::size_t>(i) * d_ + k] = points.at(i, k);
        return Tree(raw.data(), d_, distinct_rows(raw), stop);
    }

    // ---- union-find over tree positions ---------------------------------------

    std::int32_t find(std::int32_t x) {
        while (uf_[x] != x) {
            uf_[x] = uf_[uf_[x]];
            x = uf_[x];
        }
        return x;
    }

    // Identical rows are joined at distance 0 (what pdist gives them) to the
    // first of them by row index, and only that one enters the tree: a search
    // from a row repeated m times would otherwise compare all m equal rows.
    // Only rows of equal key (a hash of the coordinates, -0.0 taken as the
    // 0.0 it equals) can be copies: those alone are sorted by coordinates.
    std::vector<std::int32_t> distinct_rows(const std::vector<double> &raw) {
        std::vector<std::int32_t> kept;
        auto at = [&](std::int32_t r) { return raw.data() + static_cast<std::size_t>(r) * d_; };
        std::vector<std::pair<std::uint64_t, std::int32_t>> keyed(static_cast<std::size_t>(n_));
        for (std::int32_t i = 0; i < n_; ++i) {
            std::uint64_t h = 0x9e3779b97f4a7c15ull;
            for (int k = 0; k < d_; ++k) {
                const double x = at(i)[k] + 0.0;
                std::uint64_t bits;
                std::memcpy(&bits, &x, sizeof bits);
                h = (h ^ bits) * 0xbf58476d1ce4e5b9ull;
                h ^= h >> 31;
            }
            keyed[i] = {h, i};
        }
        std::sort(keyed.begin(), keyed.end());
        std::vector<std::int32_t> rows;
        for (std::size_t i = 0; i < keyed.size();) {
            std::size_t j = i + 1;
            while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
            if (j == i + 1) {
                kept.push_back(keyed[i].second);
                i = j;
                continue;
            }
            rows.clear();
            for (std::size_t k = i; k < j; ++k) rows.push_back(keyed[k].second);
            std::sort(rows.begin(), rows.end(), [&](std::int32_t a, std::int32_t b) {
                const double *x = at(a), *y = at(b);
                for (int k = 0; k < d_; ++k)
                    if (x[k] != y[k]) return x[k] < y[k];
                return a < b;
            });
            for (std::size_t r = 0; r < rows.size();) {
                std::size_t e = r + 1;
                while (e < rows.size() && std::equal(at(rows[r]), at(rows[r]) + d_, at(rows[e]))) ++e;
                kept.push_back(rows[r]);
                for (std::size_t k = r + 1; k < e; ++k) duplicates_.push_back({rows[k], rows[r], 0.0});
                r = e;
            }
            i = j;
        }
        return kept;
    }

    // ---- Boruvka ---------------------------------------------------------------

    // Whether edge (w, a, b) sorts before (bw, ba, bb); a < b and ba < bb.
    static bool edge_less(double w, std::int32_t a, std::int32_t b, double bw, std::int32_t ba, std::int32_t bb) {
        if (w != bw) return w < bw;
        if (a != ba) return a < ba;
        return b < bb;
    }

    template <class Poll>
    void boruvka(std::vector<JoinedEdge> &edges, Poll &&poll) {
        using kb::spatial::Outside;
        using kb::spatial::SearchStack;
        const auto n = static_cast<std::size_t>(tree_.size());  // tree positions
        const auto rows = static_cast<std::int64_t>(n);
        const auto &leaves = tree_.leaves();
        uf_.resize(n);
        std::iota(uf_.begin(), uf_.end(), 0);
        comp_ = uf_;
        std::vector<std::int32_t> cache_q(n, -1);
        std::vector<double> cache_w(n, 0.0), lower(n, 0.0), reach(n, 0.0);
        std::vector<Outside> found(n);
        std::unique_ptr<std::atomic<double>[]> bound(new std::atomic<double>[n]);
        std::vector<double> best_w(n);
        std::vector<std::int32_t> best_a(n), best_b(n), seed_of(n), seeds;
        best_pos_.resize(n);
        const kb::spatial::LeafColumns columns(tree_);
        const double inf = std::numeric_limits<double>::infinity();

        while (static_cast<std::int64_t>(edges.size()) < n_ - 1) {
            kb::spatial::label_nodes(tree_, comp_.data(), node_comp_);
            std::int64_t components = 0;
            for (std::size_t i = 0; i < n; ++i) components += comp_[i] == static_cast<std::int32_t>(i);
            const bool few = components * kFewShare <= rows;
            for (std::size_t c = 0; c < n; ++c) bound[c].store(inf, std::memory_order_relaxed);
            // Cached nearest rows still outside the component remain the nearest:
            // components only grow.
            kb::par::parallel_for(rows, kBlock, threads_, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t i = begin; i < end; ++i) {
                    found[i].q = -1;
                    const std::int32_t q = cache_q[i];
                    if (q >= 0 && comp_[q] != comp_[i]) {
                        found[i] = {q, cache_w[i]};
                        kb::spatial::lower_to(bound[comp_[i]], cache_w[i]);
                    }
                }
            });
            // Each search from row i of component c: out to the component's
            // bound, or, once components are few, out to its reach (see kReach).
            auto search = [&](std::int64_t i, bool wide) {
                const std::int32_t c = comp_[i];
                const double bound_now = bound[c].load(std::memory_order_relaxed);
                if (lower[i] > bound_now) return;
                const double limit = wide ? reach[c] : bound_now;
                const Outside f =
                    kb::spatial::nearest_outside(tree_, columns, comp_.data(), node_comp_.data(), i, c, limit);
                if (f.q < 0) {
                    lower[i] = std::max(lower[i], limit);
                    return;
                }
                // Nothing closer than f escaped the limit: f is the nearest.
                found[i] = f;
                cache_q[i] = f.q;
                cache_w[i] = f.w;
                lower[i] = f.w;
                kb::spatial::lower_to(bound[c], f.w);
            };
            // First one row per component still without a bound, the one whose
            // last nearest row was closest: its distance bounds the others'.
            seeds.clear();
            std::fill(seed_of.begin(), seed_of.end(), -1);
            for (std::size_t i = 0; i < n; ++i) {
                if (found[i].q >= 0) continue;
                const std::int32_t c = comp_[i];
                if (bound[c].load(std::memory_order_relaxed) < inf) continue;
                if (seed_of[c] < 0 || lower[i] < lower[seed_of[c]]) seed_of[c] = static_cast<std::int32_t>(i);
            }
            for (std::size_t c = 0; c < n; ++c)
                if (seed_of[c] >= 0) seeds.push_back(seed_of[c]);
            kb::par::parallel_for(static_cast<std::int64_t>(seeds.size()), kBlock, threads_,
                                  [&](std::int64_t begin, std::int64_t end) {
                                      for (std::int64_t k = begin; k < end && !kb::par::stopping(); ++k)
                                          search(seeds[k], false);
                                  });
            poll();
            if (few)
                for (std::size_t c = 0; c < n; ++c)
                    if (comp_[c] == static_cast<std::int32_t>(c))
                        reach[c] = bound[c].load(std::memory_order_relaxed) * kReach;
            // Then leaf by leaf: a leaf of one component with no other
            // component's row within the bound is passed over whole.
            kb::par::parallel_for(static_cast<std::int64_t>(leaves.size()), kBlock / kb::spatial::kLeafSize,
                                  threads_, [&](std::int64_t begin, std::int64_t end) {
                SearchStack stack;
                for (std::int64_t k = begin; k < end && !kb::par::stopping(); ++k) {
                    const kb::spatial::Node &leaf = tree_.node(leaves[k]);
                    const std::int32_t c = node_comp_[leaves[k]];
                    if (c >= 0) {
                        bool pending = false;
                        for (std::int64_t i = leaf.begin; i < leaf.end && !pending; ++i)
                            pending = found[i].q < 0;
                        if (!pending) continue;
                        const double limit = few ? reach[c] : bound[c].load(std::memory_order_relaxed);
                        if (!kb::spatial::other_component_near(tree_, node_comp_.data(), leaves[k], c, limit, stack)) {
                            for (std::int64_t i = leaf.begin; i < leaf.end; ++i)
                                if (found[i].q < 0) lower[i] = std::max(lower[i], limit);
                            continue;
                        }
                    }
                    for (std::int64_t i = leaf.begin; i < leaf.end; ++i)
                        if (found[i].q < 0) search(i, few);
                }
            });
            poll();
            // The cheapest edge leaving each component.
            std::fill(best_a.begin(), best_a.end(), -1);
            for (std::size_t i = 0; i < n; ++i) {
                if (found[i].q < 0) continue;
                const std::int32_t c = comp_[i];
                std::int32_t a = tree_.original(static_cast<std::int64_t>(i)), b = tree_.original(found[i].q);
                if (a > b) std::swap(a, b);
                if (best_a[c] < 0 || edge_less(found[i].w, a, b, best_w[c], best_a[c], best_b[c])) {
                    best_w[c] = found[i].w;
                    best_a[c] = a;
                    best_b[c] = b;
                    best_pos_[c] = {static_cast<std::int32_t>(i), found[i].q};
                }
            }
            bool joined = false;
            for (std::size_t c = 0; c < n; ++c) {
                if (best_a[c] < 0) continue;
                const auto [x, y] = best_pos_[c];
                const std::int32_t rx = find(x), ry = find(y);
                if (rx == ry) continue;
                uf_[std::max(rx, ry)] = std::min(rx, ry);
                edges.push_back({best_a[c], best_b[c], best_w[c]});
                joined = true;
            }
            if (!joined) break;  // cannot happen with finite coordinates
            for (std::size_t i = 0; i < n; ++i) comp_[i] = find(static_cast<std::int32_t>(i));
            poll();
        }
    }

    std::int64_t n_;
    int d_;
    int threads_;
    std::vector<JoinedEdge> duplicates_;  // (repeated row, its first copy, 0); filled by build
    Tree tree_;                           // over the distinct rows
    std::vector<std::int32_t> uf_, comp_, node_comp_;
    std::vector<std::pair<std::int32_t, std::int32_t>> best_pos_;
};

// Prim from node 0 over the tree's edges: the join order and the parent of
// every other node, as Prim over the complete graph gives them when that
// graph's minimum spanning tree is this tree.
inline std::vector<JoinedEdge> replay_prim(std::int64_t n, const std::vector<JoinedEdge> &tree) {
    std::vector<JoinedEdge> out;
    if (n < 2) return out;
    std::vector<std::int64_t> start(static_cast<std::size_t>(n) + 1, 0);
    for (const JoinedEdge &e : tree) {
        ++start[e.node + 1];
        ++start[e.parent + 1];
    }
    for (std::int64_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<std::pair<std::int32_t, double>> adj(static_cast<std::size_t>(start[n]));
    {
        std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
        for (const JoinedEdge &e : tree) {
            adj[fill[e.node]++] = {e.parent, e.weight};
            adj[fill[e.parent]++] = {e.node, e.weight};
        }
    }
    // Each node is offered once, by its neighbour nearer node 0: entries are
    // ordered by (weight, node) alone.
    using Entry = std::pair<double, std::int32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    std::vector<std::int32_t> parent(static_cast<std::size_t>(n), -1);
    std::vector<std::uint8_t> joined(static_cast<std::size_t>(n), 0);
    out.reserve(static_cast<std::size_t>(n - 1));
    joined[0] = 1;
    auto offer = [&](std::int32_t u) {
        for (std::int64_t k = start[u]; k < start[u + 1]; ++k) {
            const auto [v, w] = adj[k];
            if (joined[v]) continue;
            parent[v] = u;
            heap.emplace(w, v);
        }
    };
    offer(0);
    while (!heap.empty()) {
        const auto [w, v] = heap.top();
        heap.pop();
        joined[v] = 1;
        out.push_back({v, parent[v], w});
        offer(v);
    }
    return out;
}

// The Prim-ordered tree of the rows of `points` (n >= 1) on `threads` threads.
template <class Poll>
std::vector<JoinedEdge> euclidean_mst(const PointsView &points, int threads, Poll &&poll) {
    std::vector<JoinedEdge> tree;
    {
        EuclideanBoruvka search(points, threads, poll);
        poll();
        tree = search.tree_edges(poll);
    }
    return replay_prim(points.rows, tree);
}

}  // namespace kb::spanprune::euclid

// Euclidean minimum spanning tree in memory proportional to the number of
// points, free of Python: Boruvka rounds over a KD-tree, then Prim replayed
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
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <queue>
#include <utility>
#include <vector>

#include "parallel.hpp"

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

// Every s above this has sqrt(s) > w once rounded: pruning with it keeps ties.
inline double prune_threshold(double w) {
    if (w < 0x1p-500) return 0x1p-1000;
    return w * w * (1.0 + 0x1p-40);
}

class EuclideanBoruvka {
public:
    static constexpr int kLeafSize = 16;
    static constexpr std::int64_t kBlock = 2048;

    EuclideanBoruvka(const PointsView &points, int threads) : n_(points.rows), d_(static_cast<int>(points.cols)),
                                                              threads_(threads) {
        build(points);
    }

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
    struct Node {
        std::int32_t begin, end;  // tree positions
        std::int32_t left, right; // children, -1 for a leaf
    };

    // ---- KD-tree --------------------------------------------------------------

    void build(const PointsView &points) {
        std::vector<double> raw(static_cast<std::size_t>(n_) * d_);
        for (std::int64_t i = 0; i < n_; ++i)
            for (int k = 0; k < d_; ++k) raw[static_cast<std::size_t>(i) * d_ + k] = points.at(i, k);
        if (n_ == 0) return;
        distinct_rows(raw);
        const auto n = order_.size();
        nodes_.reserve(2 * n / kLeafSize + 2);
        nodes_.push_back({0, static_cast<std::int32_t>(n), -1, -1});
        std::vector<double> lo(d_), hi(d_);
        std::vector<std::int32_t> pending{0};
        while (!pending.empty()) {
            const std::int32_t id = pending.back();
            pending.pop_back();
            const Node node = nodes_[id];
            if (node.end - node.begin <= kLeafSize || d_ == 0) continue;
            bounds_of(raw, node.begin, node.end, lo.data(), hi.data());
            int dim = 0;
            for (int k = 1; k < d_; ++k)
                if (hi[k] - lo[k] > hi[dim] - lo[dim]) dim = k;
            if (!(hi[dim] > lo[dim])) continue;  // all points equal: one leaf
            const std::int32_t mid = node.begin + (node.end - node.begin) / 2;
            std::nth_element(order_.begin() + node.begin, order_.begin() + mid, order_.begin() + node.end,
                             [&](std::int32_t a, std::int32_t b) {
                                 return raw[static_cast<std::size_t>(a) * d_ + dim] <
                                        raw[static_cast<std::size_t>(b) * d_ + dim];
                             });
            const auto left = static_cast<std::int32_t>(nodes_.size());
            nodes_.push_back({node.begin, mid, -1, -1});
            nodes_.push_back({mid, node.end, -1, -1});
            nodes_[id].left = left;
            nodes_[id].right = left + 1;
            pending.push_back(left + 1);
            pending.push_back(left);
        }
        pts_.resize(n * static_cast<std::size_t>(d_));
        for (std::size_t i = 0; i < n; ++i)
            std::copy_n(raw.data() + static_cast<std::size_t>(order_[i]) * d_, d_, pts_.data() + i * d_);
        raw.clear();
        raw.shrink_to_fit();
        for (std::size_t id = 0; id < nodes_.size(); ++id)
            if (nodes_[id].left < 0) leaves_.push_back(static_cast<std::int32_t>(id));
        std::sort(leaves_.begin(), leaves_.end(),
                  [&](std::int32_t a, std::int32_t b) { return nodes_[a].begin < nodes_[b].begin; });
        box_.resize(nodes_.size() * 2 * static_cast<std::size_t>(d_));
        for (std::size_t id = nodes_.size(); id-- > 0;) {
            double *b = box_.data() + id * 2 * d_;
            const Node &node = nodes_[id];
            if (node.left < 0) {
                bounds_of(pts_, node.begin, node.end, b, b + d_, true);
                continue;
            }
            const double *l = box_.data() + static_cast<std::size_t>(node.left) * 2 * d_;
            const double *r = box_.data() + static_cast<std::size_t>(node.right) * 2 * d_;
            for (int k = 0; k < d_; ++k) {
                b[k] = std::min(l[k], r[k]);
                b[d_ + k] = std::max(l[d_ + k], r[d_ + k]);
            }
        }
    }

    // Bounding box of positions [begin, end): of `order_` rows of `raw`, or of
    // tree rows when `tree_rows`.
    void bounds_of(const std::vector<double> &rows, std::int32_t begin, std::int32_t end, double *lo, double *hi,
                   bool tree_rows = false) const {
        for (int k = 0; k < d_; ++k) {
            lo[k] = std::numeric_limits<double>::infinity();
            hi[k] = -std::numeric_limits<double>::infinity();
        }
        for (std::int32_t i = begin; i < end; ++i) {
            const std::size_t r = tree_rows ? static_cast<std::size_t>(i) : static_cast<std::size_t>(order_[i]);
            const double *p = rows.data() + r * d_;
            for (int k = 0; k < d_; ++k) {
                lo[k] = std::min(lo[k], p[k]);
                hi[k] = std::max(hi[k], p[k]);
            }
        }
    }

    const double *row(std::int32_t i) const { return pts_.data() + static_cast<std::size_t>(i) * d_; }

    // Lower bound of the squared distance from p to any row in node's box.
    double box_bound(const double *p, std::int32_t id) const {
        const double *lo = box_.data() + static_cast<std::size_t>(id) * 2 * d_;
        const double *hi = lo + d_;
        double s = 0.0;
        for (int k = 0; k < d_; ++k) {
            double t = 0.0;
            if (p[k] < lo[k])
                t = lo[k] - p[k];
            else if (p[k] > hi[k])
                t = p[k] - hi[k];
            s += t * t;
        }
        return s;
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
    void distinct_rows(const std::vector<double> &raw) {
        std::vector<std::int32_t> rows(static_cast<std::size_t>(n_));
        std::iota(rows.begin(), rows.end(), 0);
        auto at = [&](std::int32_t r) { return raw.data() + static_cast<std::size_t>(r) * d_; };
        std::sort(rows.begin(), rows.end(), [&](std::int32_t a, std::int32_t b) {
            const double *x = at(a), *y = at(b);
            for (int k = 0; k < d_; ++k)
                if (x[k] != y[k]) return x[k] < y[k];
            return a < b;
        });
        for (std::size_t i = 0; i < rows.size();) {
            std::size_t j = i + 1;
            while (j < rows.size() && std::equal(at(rows[i]), at(rows[i]) + d_, at(rows[j]))) ++j;
            order_.push_back(rows[i]);
            for (std::size_t k = i + 1; k < j; ++k) duplicates_.push_back({rows[k], rows[i], 0.0});
            i = j;
        }
    }

    // ---- Boruvka ---------------------------------------------------------------

    struct Found {
        std::int32_t q = -1;  // tree position
        double w = 0.0;
    };

    // The nearest row outside component c of row i whose distance is at
    // most `limit`, ties to the smaller row index; q = -1 when none is.
    Found nearest_outside(std::int32_t i, std::int32_t c, double limit, std::vector<std::pair<std::int32_t, double>> &stack) const {
        const double *p = row(i);
        Found best;
        double best_w = limit;
        std::int32_t best_index = std::numeric_limits<std::int32_t>::max();
        double thr = prune_threshold(best_w);
        stack.clear();
        stack.emplace_back(0, box_bound(p, 0));
        while (!stack.empty()) {
            const auto [id, bound] = stack.back();
            stack.pop_back();
            if (bound > thr || node_comp_[id] == c) continue;
            const Node &node = nodes_[id];
            if (node.left < 0) {
                for (std::int32_t j = node.begin; j < node.end; ++j) {
                    if (comp_[j] == c) continue;
                    // pdist's arithmetic; partial sums only grow, so one above
                    // the threshold ends the row early.
                    const double *x = row(j);
                    double s = 0.0;
                    int k = 0;
                    for (; k < d_; ++k) {
                        const double t = p[k] - x[k];
                        s += t * t;
                        if (s > thr) break;
                    }
                    if (k < d_) continue;
                    const double w = std::sqrt(s);
                    const std::int32_t index = order_[j];
                    if (w < best_w || (w == best_w && index < best_index)) {
                        best_w = w;
                        best_index = index;
                        best.q = j;
                        best.w = w;
                        thr = prune_threshold(best_w);
                    }
                }
                continue;
            }
            const double bl = box_bound(p, node.left), br = box_bound(p, node.right);
            if (bl <= br) {
                stack.emplace_back(node.right, br);
                stack.emplace_back(node.left, bl);
            } else {
                stack.emplace_back(node.left, bl);
                stack.emplace_back(node.right, br);
            }
        }
        return best;
    }

    // Lower bound of the squared distance between any rows of two nodes' boxes.
    double box_gap(std::int32_t a, std::int32_t b) const {
        const double *alo = box_.data() + static_cast<std::size_t>(a) * 2 * d_, *ahi = alo + d_;
        const double *blo = box_.data() + static_cast<std::size_t>(b) * 2 * d_, *bhi = blo + d_;
        double s = 0.0;
        for (int k = 0; k < d_; ++k) {
            double t = 0.0;
            if (bhi[k] < alo[k])
                t = alo[k] - bhi[k];
            else if (ahi[k] < blo[k])
                t = blo[k] - ahi[k];
            s += t * t;
        }
        return s;
    }

    // Whether some node holding rows of another component than c lies within
    // `limit` of leaf's box (always true for an infinite limit).
    bool other_component_near(std::int32_t leaf, std::int32_t c, double limit,
                              std::vector<std::pair<std::int32_t, double>> &stack) const {
        const double thr = prune_threshold(limit);
        stack.clear();
        stack.emplace_back(0, box_gap(leaf, 0));
        while (!stack.empty()) {
            const auto [id, gap] = stack.back();
            stack.pop_back();
            if (gap > thr || node_comp_[id] == c) continue;
            const Node &node = nodes_[id];
            if (node.left < 0) return true;
            stack.emplace_back(node.right, box_gap(leaf, node.right));
            stack.emplace_back(node.left, box_gap(leaf, node.left));
        }
        return false;
    }

    static void lower_to(std::atomic<double> &a, double v) {
        double cur = a.load(std::memory_order_relaxed);
        while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
        }
    }

    // Whether edge (w, a, b) sorts before (bw, ba, bb); a < b and ba < bb.
    static bool edge_less(double w, std::int32_t a, std::int32_t b, double bw, std::int32_t ba, std::int32_t bb) {
        if (w != bw) return w < bw;
        if (a != ba) return a < ba;
        return b < bb;
    }

    template <class Poll>
    void boruvka(std::vector<JoinedEdge> &edges, Poll &&poll) {
        const std::size_t n = order_.size();  // tree positions
        const auto rows = static_cast<std::int64_t>(n);
        uf_.resize(n);
        std::iota(uf_.begin(), uf_.end(), 0);
        comp_ = uf_;
        node_comp_.resize(nodes_.size());
        std::vector<std::int32_t> cache_q(n, -1);
        std::vector<double> cache_w(n, 0.0), lower(n, 0.0);
        std::vector<Found> found(n);
        std::unique_ptr<std::atomic<double>[]> bound(new std::atomic<double>[n]);
        std::vector<double> best_w(n);
        std::vector<std::int32_t> best_a(n), best_b(n), seed_of(n), seeds;
        best_pos_.resize(n);
        const double inf = std::numeric_limits<double>::infinity();

        while (static_cast<std::int64_t>(edges.size()) < n_ - 1) {
            label_nodes();
            for (std::size_t c = 0; c < n; ++c) bound[c].store(inf, std::memory_order_relaxed);
            // Cached nearest rows still outside the component remain the nearest:
            // components only grow.
            kb::par::parallel_for(rows, kBlock, threads_, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t i = begin; i < end; ++i) {
                    found[i].q = -1;
                    const std::int32_t q = cache_q[i];
                    if (q >= 0 && comp_[q] != comp_[i]) {
                        found[i] = {q, cache_w[i]};
                        lower_to(bound[comp_[i]], cache_w[i]);
                    }
                }
            });
            // Each search from row i of component c.
            auto search = [&](std::int64_t i, std::vector<std::pair<std::int32_t, double>> &stack) {
                const std::int32_t c = comp_[i];
                const double limit = bound[c].load(std::memory_order_relaxed);
                if (lower[i] > limit) return;
                const Found f = nearest_outside(static_cast<std::int32_t>(i), c, limit, stack);
                if (f.q < 0) {
                    lower[i] = std::max(lower[i], limit);
                    return;
                }
                // Nothing closer than f escaped the limit: f is the nearest.
                found[i] = f;
                cache_q[i] = f.q;
                cache_w[i] = f.w;
                lower[i] = f.w;
                lower_to(bound[c], f.w);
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
                                      std::vector<std::pair<std::int32_t, double>> stack;
                                      for (std::int64_t k = begin; k < end && !kb::par::stopping(); ++k)
                                          search(seeds[k], stack);
                                  });
            poll();
            // Then leaf by leaf: a leaf of one component with no other
            // component's row within the bound is passed over whole.
            kb::par::parallel_for(static_cast<std::int64_t>(leaves_.size()), kBlock / kLeafSize, threads_,
                                  [&](std::int64_t begin, std::int64_t end) {
                std::vector<std::pair<std::int32_t, double>> stack;
                for (std::int64_t k = begin; k < end && !kb::par::stopping(); ++k) {
                    const Node &leaf = nodes_[leaves_[k]];
                    const std::int32_t c = node_comp_[leaves_[k]];
                    if (c >= 0) {
                        bool pending = false;
                        for (std::int32_t i = leaf.begin; i < leaf.end && !pending; ++i)
                            pending = found[i].q < 0;
                        if (!pending) continue;
                        const double limit = bound[c].load(std::memory_order_relaxed);
                        if (!other_component_near(leaves_[k], c, limit, stack)) {
                            for (std::int32_t i = leaf.begin; i < leaf.end; ++i)
                                if (found[i].q < 0) lower[i] = std::max(lower[i], limit);
                            continue;
                        }
                    }
                    for (std::int32_t i = leaf.begin; i < leaf.end; ++i)
                        if (found[i].q < 0) search(i, stack);
                }
            });
            poll();
            // The cheapest edge leaving each component.
            std::fill(best_a.begin(), best_a.end(), -1);
            for (std::size_t i = 0; i < n; ++i) {
                if (found[i].q < 0) continue;
                const std::int32_t c = comp_[i];
                std::int32_t a = order_[i], b = order_[found[i].q];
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

    // Each node's component when all its rows share one, else -1.
    void label_nodes() {
        for (std::size_t id = nodes_.size(); id-- > 0;) {
            const Node &node = nodes_[id];
            std::int32_t c;
            if (node.left < 0) {
                c = comp_[node.begin];
                for (std::int32_t j = node.begin + 1; j < node.end && c != -1; ++j)
                    if (comp_[j] != c) c = -1;
            } else {
                const std::int32_t l = node_comp_[node.left], r = node_comp_[node.right];
                c = l == r ? l : -1;
            }
            node_comp_[id] = c;
        }
    }

    std::int64_t n_;
    int d_;
    int threads_;
    std::vector<std::int32_t> order_;  // tree position -> row index
    std::vector<double> pts_;          // rows in tree order
    std::vector<Node> nodes_;          // pre-order: a parent before its children
    std::vector<double> box_;          // per node: d lower then d upper bounds
    std::vector<std::int32_t> leaves_; // leaf nodes in tree order
    std::vector<std::int32_t> uf_, comp_, node_comp_;
    std::vector<JoinedEdge> duplicates_;  // (repeated row, its first copy, 0)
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
        EuclideanBoruvka search(points, threads);
        poll();
        tree = search.tree_edges(poll);
    }
    return replay_prim(points.rows, tree);
}

}  // namespace kb::spanprune::euclid

// Euclidean neighbourhoods of every point, free of Python.
//
// Point j is a neighbour of point i when the squared distance, summed over the
// coordinates in their order as `r += d * d` with d = x[k] - y[k], is at most
// eps * eps. That one test decides membership; the tree only skips work.
// Pruning is exact: a box's bound takes, per coordinate, a gap between box
// edges, and rounding is monotone, so a point's rounded difference is never
// below the rounded gap; squares and in-order sums keep that order. A bound
// above eps * eps therefore proves every pair of the boxes fails the test.
//
// Results are compact: offsets (n + 1 int64) and neighbour indices (int32).
// Query leaves are shared among threads by blocks; each block writes its own
// rows, so the result does not depend on the thread count. Rows list a point's
// neighbours in tree order (grouped by smaller radii when those are given);
// the callers use the sets, not the order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

namespace kb::densegrow {

// The squared distance as the test takes it (no reassociation, no fusion: the
// module is built with floating-point contraction off).
inline double squared_distance(const double *x, const double *y, std::int64_t m) {
    double r = 0;
    for (std::int64_t k = 0; k < m; ++k) {
        const double d = x[k] - y[k];
        r += d * d;
    }
    return r;
}

inline constexpr std::int64_t kLeafSize = 32;  // most points in a leaf

class KdTree {
public:
    struct Node {
        std::int64_t start, end;  // tree positions [start, end)
        std::int32_t left = -1, right = -1;
    };

    // `data`: n rows of m coordinates, row-major; copied in tree order.
    KdTree(const double *data, std::int64_t n, std::int64_t m, std::int64_t leaf_size = kLeafSize)
        : n_(n), m_(m), order_(static_cast<std::size_t>(n)) {
        std::iota(order_.begin(), order_.end(), 0);
        if (n == 0) return;
        nodes_.push_back({0, n});
        std::vector<std::int32_t> stack{0};
        std::vector<double> lo(m), hi(m);
        while (!stack.empty()) {
            const std::int32_t id = stack.back();
            stack.pop_back();
            const std::int64_t start = nodes_[id].start, end = nodes_[id].end;
            box_of(data, start, end, lo.data(), hi.data());
            if (end - start <= leaf_size) continue;
            std::int64_t dim = 0;
            double spread = hi[0] - lo[0];
            for (std::int64_t k = 1; k < m; ++k)
                if (hi[k] - lo[k] > spread) spread = hi[k] - lo[k], dim = k;
            if (!(spread > 0)) continue;  // all points equal
            const std::int64_t mid = start + (end - start) / 2;
            std::nth_element(order_.begin() + start, order_.begin() + mid, order_.begin() + end,
                             [&](std::int32_t a, std::int32_t b) { return data[a * m + dim] < data[b * m + dim]; });
            const auto left = static_cast<std::int32_t>(nodes_.size());
            nodes_.push_back({start, mid});
            nodes_.push_back({mid, end});
            nodes_[id].left = left;
            nodes_[id].right = left + 1;
            stack.push_back(left + 1);
            stack.push_back(left);
        }
        // Tight boxes, children before parents are not needed: each box is
        // taken from its own points.
        lo_.resize(nodes_.size() * m);
        hi_.resize(nodes_.size() * m);
        for (std::size_t id = 0; id < nodes_.size(); ++id)
            box_of(data, nodes_[id].start, nodes_[id].end, &lo_[id * m], &hi_[id * m]);
        points_.resize(static_cast<std::size_t>(n * m));
        for (std::int64_t t = 0; t < n; ++t)
            std::copy_n(data + order_[t] * m, m, points_.begin() + t * m);
        // Within a leaf, coordinates are also kept column by column, so one
        // point is tested against a whole leaf with vector instructions.
        columns_.resize(static_cast<std::size_t>(n * m));
        for (std::size_t id = 0; id < nodes_.size(); ++id) {
            if (nodes_[id].left >= 0) continue;
            leaves_.push_back(static_cast<std::int32_t>(id));
            const std::int64_t start = nodes_[id].start, count = nodes_[id].end - start;
            for (std::int64_t t = 0; t < count; ++t)
                for (std::int64_t k = 0; k < m; ++k) columns_[start * m + k * count + t] = points_[(start + t) * m + k];
        }
    }

    std::int64_t size() const { return n_; }
    std::int64_t dims() const { return m_; }
    const std::vector<std::int32_t> &leaves() const { return leaves_; }
    const Node &node(std::int32_t id) const { return nodes_[id]; }
    std::int32_t original(std::int64_t t) const { return order_[t]; }
    const double *point(std::int64_t t) const { return &points_[t * m_]; }
    // Coordinates of a leaf's points, column after column (count per column).
    const double *columns(std::int32_t leaf) const { return &columns_[nodes_[leaf].start * m_]; }

    // Lower bound of the squared distance from point x to any point of node b.
    double point_bound(const double *x, std::int32_t b) const {
        const double *blo = &lo_[b * m_], *bhi = &hi_[b * m_];
        double r = 0;
        for (std::int64_t k = 0; k < m_; ++k) {
            double g = 0;
            const double t1 = blo[k] - x[k], t2 = x[k] - bhi[k];
            if (t1 > g) g = t1;
            if (t2 > g) g = t2;
            r += g * g;
        }
        return r;
    }

    // Lower bound of the squared distance between any point of node a and any
    // of node b (see the file comment).
    double min_bound(std::int32_t a, std::int32_t b) const {
        const double *alo = &lo_[a * m_], *ahi = &hi_[a * m_];
        const double *blo = &lo_[b * m_], *bhi = &hi_[b * m_];
        double r = 0;
        for (std::int64_t k = 0; k < m_; ++k) {
            double g = 0;
            const double t1 = blo[k] - ahi[k], t2 = alo[k] - bhi[k];
            if (t1 > g) g = t1;
            if (t2 > g) g = t2;
            r += g * g;
        }
        return r;
    }

private:
    void box_of(const double *data, std::int64_t start, std::int64_t end, double *lo, double *hi) const {
        const double *first = data + order_[start] * m_;
        std::copy_n(first, m_, lo);
        std::copy_n(first, m_, hi);
        for (std::int64_t t = start + 1; t < end; ++t) {
            const double *p = data + order_[t] * m_;
            for (std::int64_t k = 0; k < m_; ++k) {
                if (p[k] < lo[k]) lo[k] = p[k];
                if (p[k] > hi[k]) hi[k] = p[k];
            }
        }
    }

    std::int64_t n_, m_;
    std::vector<std::int32_t> order_;  // tree position -> row
    std::vector<Node> nodes_;
    std::vector<double> lo_, hi_;      // box of each node, m per node
    std::vector<double> points_;       // rows in tree order
    std::vector<double> columns_;      // the same, column by column within each leaf
    std::vector<std::int32_t> leaves_;
};

// Neighbourhoods in compact form, rows in point order. With cuts (squared
// radii, ascending, none above the query's), each row lists first the
// neighbours within the first cut, then those within the second, and so on;
// within_cut[c * n + i] counts point i's neighbours within cut c.
struct Compact {
    std::vector<std::int64_t> offsets;  // n + 1
    std::vector<std::int32_t> indices;
    std::vector<std::int32_t> within_cut;
};

// Runs body(begin, end) over [0, n) in blocks: parallel_for or a plain loop.
using BlockRunner = std::function<void(std::int64_t n, std::int64_t block,
                                       const std::function<void(std::int64_t, std::int64_t)> &body)>;

// Every point's neighbours within eps (squared: eps2), ordered by `cuts` when
// some are given. `stop()` lets a long block return early when the run is
// abandoned.
template <class Stop>
Compact radius_neighbours(const KdTree &tree, double eps2, const std::vector<double> &cuts, const BlockRunner &run,
                          Stop &&stop) {
    const std::int64_t n = tree.size(), m = tree.dims();
    const auto n_cuts = static_cast<std::int64_t>(cuts.size());
    const auto &leaves = tree.leaves();
    const auto n_leaves = static_cast<std::int64_t>(leaves.size());
    const std::int64_t leaves_per_block = 8;
    const std::int64_t n_blocks = (n_leaves + leaves_per_block - 1) / leaves_per_block;

    Compact c;
    std::vector<std::vector<std::int32_t>> blocks(static_cast<std::size_t>(n_blocks));
    std::vector<std::int64_t> counts(static_cast<std::size_t>(n), 0);  // by row
    c.within_cut.assign(static_cast<std::size_t>(n_cuts * n), 0);

    run(n_blocks, 1, [&](std::int64_t b0, std::int64_t b1) {
        std::vector<std::int32_t> near, stack;
        std::vector<std::pair<std::int32_t, std::int32_t>> row;  // (first cut it is within, index)
        std::vector<std::int32_t> per_cut(static_cast<std::size_t>(n_cuts + 1));
        std::vector<double> acc(static_cast<std::size_t>(kLeafSize));
        for (std::int64_t b = b0; b < b1; ++b) {
            std::vector<std::int32_t> &out = blocks[b];
            const std::int64_t l1 = std::min(n_leaves, (b + 1) * leaves_per_block);
            for (std::int64_t l = b * leaves_per_block; l < l1; ++l) {
                if (stop()) return;
                const std::int32_t q = leaves[l];
                near.clear();
                stack.assign(1, 0);
                while (!stack.empty()) {  // the leaves within reach of leaf q
                    const std::int32_t id = stack.back();
                    stack.pop_back();
                    if (!(tree.min_bound(q, id) <= eps2)) continue;
                    const auto &nd = tree.node(id);
                    if (nd.left < 0) {
                        near.push_back(id);
                    } else {
                        stack.push_back(nd.right);
                        stack.push_back(nd.left);
                    }
                }
                const auto &qn = tree.node(q);
                for (std::int64_t t = qn.start; t < qn.end; ++t) {
                    const double *x = tree.point(t);
                    const std::size_t before = out.size();
                    for (const std::int32_t id : near) {
                        if (!(tree.point_bound(x, id) <= eps2)) continue;
                        const auto &nd = tree.node(id);
                        const std::int64_t count = nd.end - nd.start;
                        const double *col = tree.columns(id);
                        // Each entry sums its own squares in coordinate order:
                        // the vectors run across points, never across
                        // coordinates. Partial sums never decrease: once all
                        // exceed eps2, the leaf holds no neighbour.
                        for (std::int64_t u = 0; u < count; ++u) acc[u] = 0;
                        bool some_within = true;
                        for (std::int64_t k0 = 0; k0 < m && some_within; k0 += 8) {
                            const std::int64_t k1 = std::min(m, k0 + 8);
                            for (std::int64_t k = k0; k < k1; ++k) {
                                const double xk = x[k];
                                const double *ck = col + k * count;
                                for (std::int64_t u = 0; u < count; ++u) {
                                    const double d = xk - ck[u];
                                    acc[u] += d * d;
                                }
                            }
                            if (k1 < m) {
                                some_within = false;
                                for (std::int64_t u = 0; u < count; ++u) some_within |= acc[u] <= eps2;
                            }
                        }
                        if (!some_within) continue;
                        for (std::int64_t u = 0; u < count; ++u) {
                            if (!(acc[u] <= eps2)) continue;
                            if (n_cuts == 0) {
                                out.push_back(tree.original(nd.start + u));
                                continue;
                            }
                            std::int32_t cut = 0;
                            while (cut < n_cuts && !(acc[u] <= cuts[cut])) ++cut;
                            row.emplace_back(cut, tree.original(nd.start + u));
                        }
                    }
                    const std::int32_t i = tree.original(t);
                    if (n_cuts > 0) {  // a counting sort by cut
                        std::fill(per_cut.begin(), per_cut.end(), 0);
                        for (const auto &e : row) ++per_cut[e.first];
                        std::int32_t running = 0;
                        for (std::int64_t k = 0; k <= n_cuts; ++k) {
                            const std::int32_t here = per_cut[k];
                            per_cut[k] = running;
                            running += here;
                            if (k < n_cuts) c.within_cut[k * n + i] = running;
                        }
                        out.resize(before + row.size());
                        for (const auto &e : row) out[before + per_cut[e.first]++] = e.second;
                        row.clear();
                    }
                    counts[i] = static_cast<std::int64_t>(out.size() - before);
                }
            }
        }
    });

    c.offsets.resize(static_cast<std::size_t>(n + 1));
    c.offsets[0] = 0;
    for (std::int64_t i = 0; i < n; ++i) c.offsets[i + 1] = c.offsets[i] + counts[i];
    std::vector<std::int64_t>().swap(counts);
    c.indices.resize(static_cast<std::size_t>(c.offsets[n]));

    // Each block's rows move to their places in point order.
    run(n_blocks, 1, [&](std::int64_t b0, std::int64_t b1) {
        for (std::int64_t b = b0; b < b1; ++b) {
            std::vector<std::int32_t> &in = blocks[b];
            std::size_t pos = 0;
            const std::int64_t l1 = std::min(n_leaves, (b + 1) * leaves_per_block);
            for (std::int64_t l = b * leaves_per_block; l < l1; ++l) {
                const auto &qn = tree.node(leaves[l]);
                for (std::int64_t t = qn.start; t < qn.end; ++t) {
                    const std::int32_t i = tree.original(t);
                    const std::int64_t len = c.offsets[i + 1] - c.offsets[i];
                    std::copy_n(in.begin() + pos, len, c.indices.begin() + c.offsets[i]);
                    pos += static_cast<std::size_t>(len);
                }
            }
            std::vector<std::int32_t>().swap(in);
        }
    });
    return c;
}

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

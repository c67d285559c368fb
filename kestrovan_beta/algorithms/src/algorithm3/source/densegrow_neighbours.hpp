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
// Results are compact: offsets (n + 1 int64) and neighbour indices (int32),
// each row in index order (group by group when smaller radii are given, those
// within the smallest first), whatever the number of threads.
#pragma once

#include <algorithm>
#include <atomic>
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

    // `data`: n rows of m coordinates, row-major; copied in tree order. When
    // `stop` is given and returns true, the build is abandoned between two
    // splits and the tree left unusable: its caller discards it.
    KdTree(const double *data, std::int64_t n, std::int64_t m, std::int64_t leaf_size = kLeafSize,
           const std::function<bool()> &stop = {})
        : n_(n), m_(m), order_(static_cast<std::size_t>(n)) {
        std::iota(order_.begin(), order_.end(), 0);
        leaf_size = std::clamp<std::int64_t>(leaf_size, 1, kLeafSize);
        if (n == 0) return;
        nodes_.push_back({0, n});
        std::vector<std::int32_t> stack{0};
        std::vector<double> lo(m), hi(m);
        while (!stack.empty()) {
            if (stop && stop()) return;
            const std::int32_t id = stack.back();
            stack.pop_back();
            const std::int64_t start = nodes_[id].start, end = nodes_[id].end;
            box_of(data, start, end, lo.data(), hi.data());
            if (end - start <= leaf_size) continue;
            std::int64_t dim = 0;
            double spread = hi[0] - lo[0];
            for (std::int64_t k = 1; k < m; ++k)
                if (hi[k] - lo[k] > spread) spread = hi[k] - lo[k], dim = k;
            // Split at the median of the widest coordinate; equal points are
            // split too, so that no leaf holds more than leaf_size points.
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
        leaf_rank_.assign(nodes_.size(), -1);
        for (std::size_t id = 0; id < nodes_.size(); ++id) {
            if (nodes_[id].left >= 0) continue;
            leaf_rank_[id] = static_cast<std::int32_t>(leaves_.size());
            leaves_.push_back(static_cast<std::int32_t>(id));
            const std::int64_t start = nodes_[id].start, count = nodes_[id].end - start;
            for (std::int64_t t = 0; t < count; ++t)
                for (std::int64_t k = 0; k < m; ++k) columns_[start * m + k * count + t] = points_[(start + t) * m + k];
        }
    }

    std::int64_t size() const { return n_; }
    std::int64_t dims() const { return m_; }
    const std::vector<std::int32_t> &leaves() const { return leaves_; }
    std::int32_t leaf_rank(std::int32_t id) const { return leaf_rank_[id]; }  // index in leaves()
    const Node &node(std::int32_t id) const { return nodes_[id]; }
    std::int32_t node_count() const { return static_cast<std::int32_t>(nodes_.size()); }
    std::int32_t original(std::int64_t t) const { return order_[t]; }
    const double *point(std::int64_t t) const { return &points_[t * m_]; }
    // Coordinates of a leaf's points, column after column (count per column).
    const double *columns(std::int32_t leaf) const { return &columns_[nodes_[leaf].start * m_]; }

    // Lower bound of the squared distance from point x to any point of node b.
    double point_bound(const double *x, std::int32_t b) const {
        return gap_bound(x, x, &lo_[b * m_], &hi_[b * m_]);
    }

    // Lower bound of the squared distance between any point of node a and any
    // of node b (see the file comment).
    double min_bound(std::int32_t a, std::int32_t b) const {
        return gap_bound(&lo_[a * m_], &hi_[a * m_], &lo_[b * m_], &hi_[b * m_]);
    }

private:
    // Squared gaps between box [alo, ahi] and box [blo, bhi], summed in
    // coordinate order (a point is a box with alo == ahi).
    double gap_bound(const double *alo, const double *ahi, const double *blo, const double *bhi) const {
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
    std::vector<std::int32_t> leaf_rank_;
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

// The neighbours within eps (squared: eps2) of rows [r0, r1) of `data` (row
// i at data + i * m), among all the tree's points: one query per row, with
// the same point test as above, each row in index order. Row blocks write
// their own lists, so the result does not depend on the threads.
template <class Stop>
Compact row_neighbours(const KdTree &tree, const double *data, std::int64_t r0, std::int64_t r1, double eps2,
                       const BlockRunner &run, Stop &&stop) {
    const std::int64_t m = tree.dims(), rows = r1 - r0, block = 1024;
    const std::int64_t n_blocks = (rows + block - 1) / block;
    std::vector<std::vector<std::int32_t>> found(static_cast<std::size_t>(n_blocks));
    std::vector<std::int64_t> lengths(static_cast<std::size_t>(rows), 0);
    run(n_blocks, 1, [&](std::int64_t b0, std::int64_t b1) {
        std::vector<std::int32_t> stack, row;
        for (std::int64_t b = b0; b < b1; ++b) {
            if (stop()) return;
            std::vector<std::int32_t> &out = found[b];
            for (std::int64_t i = r0 + b * block; i < std::min(r1, r0 + (b + 1) * block); ++i) {
                const double *x = data + i * m;
                row.clear();
                stack.assign(1, 0);
                while (!stack.empty()) {
                    const std::int32_t id = stack.back();
                    stack.pop_back();
                    if (!(tree.point_bound(x, id) <= eps2)) continue;
                    const auto &nd = tree.node(id);
                    if (nd.left >= 0) {
                        stack.push_back(nd.right);
                        stack.push_back(nd.left);
                        continue;
                    }
                    for (std::int64_t t = nd.start; t < nd.end; ++t)
                        if (squared_distance(x, tree.point(t), m) <= eps2) row.push_back(tree.original(t));
                }
                std::sort(row.begin(), row.end());
                lengths[i - r0] = static_cast<std::int64_t>(row.size());
                out.insert(out.end(), row.begin(), row.end());
            }
        }
    });
    Compact c;
    c.offsets.resize(static_cast<std::size_t>(rows + 1));
    c.offsets[0] = 0;
    for (std::int64_t i = 0; i < rows; ++i) c.offsets[i + 1] = c.offsets[i] + lengths[i];
    c.indices.reserve(static_cast<std::size_t>(c.offsets[rows]));
    for (auto &part : found) {
        c.indices.insert(c.indices.end(), part.begin(), part.end());
        std::vector<std::int32_t>().swap(part);
    }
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

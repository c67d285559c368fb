// The package's one spatial index: a KD-tree over rows of a point matrix, free
// of Python. One node layout, one build, one bound code; the queries live in
// files of their own (index_nearest.hpp: k nearest; index_outside.hpp: the
// nearest point outside a component, for spanning trees).
//
// The tree is templated on how a squared distance is summed (`InOrder`:
// coordinate order from 0.0, as the radius test, pdist and cdist sum it;
// `FourLanes`: four partial sums, as the reference k-nearest query sums it).
// Bounds are summed the same way over the gaps between boxes: rounding is
// monotone, so no rounded difference of a point inside a box is below the
// rounded gap, and a bound never exceeds the distance of any point it
// stands for. A query that skips a box whose bound is beyond what it keeps
// therefore skips nothing it could keep or tie.
//
// Layout: nodes in pre-order (a parent before its children, the right child
// right after the left one), each a range [begin, end) of tree positions;
// the points copied row by row in tree order; each node's box (its points'
// smallest and largest coordinates); the leaves listed in tree order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kb::spatial {

// Squared differences summed in coordinate order from 0.0, one rounding per
// step (modules are built with floating-point contraction off).
struct InOrder {
    static double squared(const double *x, const double *y, std::int64_t m) {
        double s = 0.0;
        for (std::int64_t k = 0; k < m; ++k) {
            const double t = x[k] - y[k];
            s += t * t;
        }
        return s;
    }
    // The same sum over per-coordinate gaps gap(k) >= 0.
    template <class Gap>
    static double gaps(Gap &&gap, std::int64_t m) {
        double s = 0.0;
        for (std::int64_t k = 0; k < m; ++k) {
            const double t = gap(k);
            s += t * t;
        }
        return s;
    }
};

// Coordinates four at a time into four partial sums, the partial sums added
// in order, then the remaining coordinates one by one.
struct FourLanes {
    static double squared(const double *x, const double *y, std::int64_t m) {
        return gaps([&](std::int64_t k) { return x[k] - y[k]; }, m);
    }
    template <class Gap>
    static double gaps(Gap &&gap, std::int64_t m) {
        std::int64_t k = 0;
        double acc[4] = {0.0, 0.0, 0.0, 0.0};
        for (; k + 4 <= m; k += 4) {
            const double d0 = gap(k), d1 = gap(k + 1), d2 = gap(k + 2), d3 = gap(k + 3);
            acc[0] += d0 * d0;
            acc[1] += d1 * d1;
            acc[2] += d2 * d2;
            acc[3] += d3 * d3;
        }
        double s = acc[0] + acc[1] + acc[2] + acc[3];
        for (; k < m; ++k) {
            const double d = gap(k);
            s += d * d;
        }
        return s;
    }
};

// Most points in a leaf: 32. Small enough that a leaf's points are compared
// in one pass over a few cache lines, large enough that the tree has few
// nodes (about one per 16 points) and a descent stays short. It is the size
// the radius and k-nearest trees were tuned at, and the spanning-tree search
// takes no more processor time with it than with 16 (measured on blobs of
// 10**6 points in 3-D and 2 * 10**5 in 8-D). No result depends on it.
inline constexpr std::int64_t kLeafSize = 32;

struct Node {
    std::int64_t begin, end;  // tree positions
    std::int32_t left = -1;   // the left child (the right one is left + 1); -1 for a leaf
};

template <class Sum>
class KdTree {
public:
    // Builds the tree over `rows` (indices into `data`, n rows of m
    // coordinates, row-major; any order). `stop()` is asked between splits:
    // when it returns true the build is abandoned and the tree left empty.
    //
    // Each node holding more than kLeafSize points is split at the median of
    // its widest coordinate (the first such coordinate). Equal points are
    // split like any others, so that no leaf holds more than kLeafSize points
    // however often a point repeats: a leaf's work stays bounded, and a box
    // of equal points has no extent, so its bound is that point's distance
    // and it is pruned as one point.
    KdTree(const double *data, std::int64_t m, std::vector<std::int32_t> rows,
           const std::function<bool()> &stop = {})
        : m_(m), order_(std::move(rows)) {
        const auto n = static_cast<std::int64_t>(order_.size());
        if (n == 0) return;
        nodes_.reserve(static_cast<std::size_t>(2 * (n / kLeafSize) + 2));
        nodes_.push_back({0, n});
        std::vector<std::int32_t> pending{0};
        std::vector<double> low(static_cast<std::size_t>(m)), high(static_cast<std::size_t>(m));
        while (!pending.empty()) {
            if (stop && stop()) {
                nodes_.clear();
                order_.clear();
                return;
            }
            const std::int32_t id = pending.back();
            pending.pop_back();
            const Node node = nodes_[id];
            if (node.end - node.begin <= kLeafSize || m == 0) continue;
            box_of(data, node.begin, node.end, low.data(), high.data());
            std::int64_t dim = 0;
            for (std::int64_t k = 1; k < m; ++k)
                if (high[k] - low[k] > high[dim] - low[dim]) dim = k;
            const std::int64_t mid = node.begin + (node.end - node.begin) / 2;
            std::nth_element(order_.begin() + node.begin, order_.begin() + mid, order_.begin() + node.end,
                             [&](std::int32_t a, std::int32_t b) { return data[a * m + dim] < data[b * m + dim]; });
            const auto left = static_cast<std::int32_t>(nodes_.size());
            nodes_.push_back({node.begin, mid});
            nodes_.push_back({mid, node.end});
            nodes_[id].left = left;
            pending.push_back(left + 1);
            pending.push_back(left);
        }
        points_.resize(static_cast<std::size_t>(n * m));
        for (std::int64_t t = 0; t < n; ++t)
            std::copy_n(data + static_cast<std::int64_t>(order_[t]) * m, m, points_.data() + t * m);
        for (std::size_t id = 0; id < nodes_.size(); ++id)
            if (nodes_[id].left < 0) leaves_.push_back(static_cast<std::int32_t>(id));
        std::sort(leaves_.begin(), leaves_.end(),
                  [&](std::int32_t a, std::int32_t b) { return nodes_[a].begin < nodes_[b].begin; });
        // Boxes children first: a leaf's from its points, a parent's from its children's.
        box_.resize(nodes_.size() * 2 * static_cast<std::size_t>(m));
        for (std::size_t id = nodes_.size(); id-- > 0;) {
            double *b = box_.data() + id * 2 * m;
            const Node &node = nodes_[id];
            if (node.left < 0) {
                std::copy_n(point(node.begin), m, b);
                std::copy_n(point(node.begin), m, b + m);
                for (std::int64_t t = node.begin + 1; t < node.end; ++t) {
                    const double *p = point(t);
                    for (std::int64_t k = 0; k < m; ++k) {
                        b[k] = std::min(b[k], p[k]);
                        b[m + k] = std::max(b[m + k], p[k]);
                    }
                }
                continue;
            }
            const double *l = this->lo(node.left), *r = this->lo(node.left + 1);
            for (std::int64_t k = 0; k < m; ++k) {
                b[k] = std::min(l[k], r[k]);
                b[m + k] = std::max(l[m + k], r[m + k]);
            }
        }
    }

    std::int64_t size() const { return static_cast<std::int64_t>(order_.size()); }
    std::int64_t dims() const { return m_; }
    bool empty() const { return nodes_.empty(); }
    std::int32_t node_count() const { return static_cast<std::int32_t>(nodes_.size()); }
    const Node &node(std::int32_t id) const { return nodes_[id]; }
    const std::vector<std::int32_t> &leaves() const { return leaves_; }  // leaf ids in tree order
    std::int32_t original(std::int64_t t) const { return order_[t]; }   // tree position -> row
    const double *point(std::int64_t t) const { return points_.data() + t * m_; }
    const double *lo(std::int32_t id) const { return box_.data() + static_cast<std::size_t>(id) * 2 * m_; }
    const double *hi(std::int32_t id) const { return lo(id) + m_; }

    double squared(const double *x, const double *y) const { return Sum::squared(x, y, m_); }

    // Lower bound of the squared distance from x to any point of node id.
    double point_bound(const double *x, std::int32_t id) const {
        const double *l = lo(id), *h = hi(id);
        return Sum::gaps(
            // l - x when x is below the box, x - h when above, else 0: at most one
            // of the two terms is positive and the other adds an exact 0, so the
            // gap is the same value without a branch.
            [&](std::int64_t k) { return std::max(l[k] - x[k], 0.0) + std::max(x[k] - h[k], 0.0); }, m_);
    }

    // Lower bound of the squared distance between any points of nodes a and b.
    double box_gap(std::int32_t a, std::int32_t b) const {
        const double *alo = lo(a), *ahi = hi(a), *blo = lo(b), *bhi = hi(b);
        return Sum::gaps(
            [&](std::int64_t k) {
                if (bhi[k] < alo[k]) return alo[k] - bhi[k];
                if (ahi[k] < blo[k]) return blo[k] - ahi[k];
                return 0.0;
            },
            m_);
    }

private:
    void box_of(const double *data, std::int64_t begin, std::int64_t end, double *l, double *h) const {
        const double *first = data + static_cast<std::int64_t>(order_[begin]) * m_;
        std::copy_n(first, m_, l);
        std::copy_n(first, m_, h);
        for (std::int64_t t = begin + 1; t < end; ++t) {
            const double *p = data + static_cast<std::int64_t>(order_[t]) * m_;
            for (std::int64_t k = 0; k < m_; ++k) {
                l[k] = std::min(l[k], p[k]);
                h[k] = std::max(h[k], p[k]);
            }
        }
    }

    std::int64_t m_;
    std::vector<std::int32_t> order_;  // tree position -> row
    std::vector<Node> nodes_;
    std::vector<double> points_;       // rows in tree order
    std::vector<double> box_;          // per node: m lower then m upper bounds
    std::vector<std::int32_t> leaves_;
};

}  // namespace kb::spatial

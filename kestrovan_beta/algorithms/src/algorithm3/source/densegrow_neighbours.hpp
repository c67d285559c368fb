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

// Every point's neighbours within eps (squared: eps2), grouped by `cuts` when
// some are given. `stop()` lets a long block return early when the run is
// abandoned.
//
// Each pair is tested once (the test is symmetric: x - y and y - x round to
// the same magnitude): a query leaf meets only the leaves at or after it in
// leaf order. Blocks of query leaves record their pairs; rows are then sized,
// filled through atomic cursors, and each group of a row sorted by index, so
// the result does not depend on the threads.
template <class Stop>
Compact radius_neighbours(const KdTree &tree, double eps2, const std::vector<double> &cuts, const BlockRunner &run,
                          Stop &&stop) {
    const std::int64_t n = tree.size(), m = tree.dims();
    const auto n_cuts = static_cast<std::int64_t>(cuts.size());
    const std::int64_t groups = n_cuts + 1;  // group g: within cut g and no smaller one; g = n_cuts: only eps
    const auto &leaves = tree.leaves();
    const auto n_leaves = static_cast<std::int64_t>(leaves.size());
    const std::int64_t leaves_per_block = 4;
    const std::int64_t n_blocks = (n_leaves + leaves_per_block - 1) / leaves_per_block;

    struct Pairs {
        std::vector<std::int32_t> a, b;  // rows (original indices)
        std::vector<std::uint8_t> group;  // when cuts are given
    };
    std::vector<Pairs> blocks(static_cast<std::size_t>(n_blocks));
    // Entries per row and group, then each group's write cursor.
    std::vector<std::int64_t> cursor(static_cast<std::size_t>(n * groups), 0);
    auto bump = [&](std::int32_t row, std::int64_t g) {
        std::atomic_ref<std::int64_t>(cursor[row * groups + g]).fetch_add(1, std::memory_order_relaxed);
    };

    run(n_blocks, 1, [&](std::int64_t b0, std::int64_t b1) {
        std::vector<std::int32_t> near, stack;
        std::vector<double> acc(static_cast<std::size_t>(kLeafSize));
        for (std::int64_t b = b0; b < b1; ++b) {
            Pairs &out = blocks[b];
            const std::int64_t l1 = std::min(n_leaves, (b + 1) * leaves_per_block);
            for (std::int64_t l = b * leaves_per_block; l < l1; ++l) {
                if (stop()) return;
                const std::int32_t q = leaves[l];
                near.clear();
                stack.assign(1, 0);
                while (!stack.empty()) {  // the leaves at or after q within its reach
                    const std::int32_t id = stack.back();
                    stack.pop_back();
                    if (!(tree.min_bound(q, id) <= eps2)) continue;
                    const auto &nd = tree.node(id);
                    if (nd.left < 0) {
                        if (tree.leaf_rank(id) >= l) near.push_back(id);
                    } else {
                        stack.push_back(nd.right);
                        stack.push_back(nd.left);
                    }
                }
                const auto &qn = tree.node(q);
                // Leaf by leaf, so that a near leaf's columns stay in cache
                // while every point of q meets them.
                for (const std::int32_t id : near) {
                    const auto &nd = tree.node(id);
                    for (std::int64_t t = qn.start; t < qn.end; ++t) {
                        const double *x = tree.point(t);
                        const std::int32_t i = tree.original(t);
                        // Within its own leaf a point meets itself and the points after it.
                        const std::int64_t skip = id == q ? t - nd.start : 0;
                        if (!(tree.point_bound(x, id) <= eps2)) continue;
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
                                for (std::int64_t u = skip; u < count; ++u) some_within |= acc[u] <= eps2;
                            }
                        }
                        if (!some_within) continue;
                        for (std::int64_t u = skip; u < count; ++u) {
                            if (!(acc[u] <= eps2)) continue;
                            std::int64_t g = 0;
                            while (g < n_cuts && !(acc[u] <= cuts[g])) ++g;
                            const std::int32_t j = tree.original(nd.start + u);
                            out.a.push_back(i);
                            out.b.push_back(j);
                            if (n_cuts > 0) out.group.push_back(static_cast<std::uint8_t>(g));
                            bump(i, g);
                            if (j != i) bump(j, g);
                        }
                    }
                }
            }
        }
    });

    Compact c;
    c.offsets.resize(static_cast<std::size_t>(n + 1));
    c.offsets[0] = 0;
    c.within_cut.assign(static_cast<std::size_t>(n_cuts * n), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t at = c.offsets[i];
        for (std::int64_t g = 0; g < groups; ++g) {
            const std::int64_t size = cursor[i * groups + g];
            cursor[i * groups + g] = at;
            at += size;
            if (g < n_cuts) c.within_cut[g * n + i] = static_cast<std::int32_t>(at - c.offsets[i]);
        }
        c.offsets[i + 1] = at;
    }
    c.indices.resize(static_cast<std::size_t>(c.offsets[n]));

    auto place = [&](std::int32_t row, std::int64_t g, std::int32_t value) {
        const std::int64_t at =
            std::atomic_ref<std::int64_t>(cursor[row * groups + g]).fetch_add(1, std::memory_order_relaxed);
        c.indices[at] = value;
    };
    run(n_blocks, 1, [&](std::int64_t b0, std::int64_t b1) {
        for (std::int64_t b = b0; b < b1; ++b) {
            Pairs &in = blocks[b];
            for (std::size_t e = 0; e < in.a.size(); ++e) {
                const std::int64_t g = n_cuts > 0 ? in.group[e] : 0;
                place(in.a[e], g, in.b[e]);
                if (in.a[e] != in.b[e]) place(in.b[e], g, in.a[e]);
            }
            std::vector<std::int32_t>().swap(in.a);
            std::vector<std::int32_t>().swap(in.b);
            std::vector<std::uint8_t>().swap(in.group);
        }
    });
    std::vector<std::int64_t>().swap(cursor);

    // Each group of each row in index order.
    run(n, 4096, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t i = r0; i < r1; ++i) {
            std::int64_t from = c.offsets[i];
            for (std::int64_t g = 0; g < groups; ++g) {
                const std::int64_t to = g < n_cuts ? c.offsets[i] + c.within_cut[g * n + i] : c.offsets[i + 1];
                std::sort(c.indices.begin() + from, c.indices.begin() + to);
                from = to;
            }
        }
    });
    return c;
}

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

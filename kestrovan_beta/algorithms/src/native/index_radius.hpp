// Radius queries of the spatial index, free of Python: every pair of points
// within a radius (each found once), the rows those pairs make, and the
// neighbours of given rows.
//
// Point y is within eps of point x when their squared distance, summed in
// coordinate order (`InOrder`), is at most eps * eps. That one test decides
// membership; the tree only skips work, through bounds that never exceed the
// distance of any point they stand for (spatial_index.hpp). A leaf's points
// are also kept column by column, so one point is tested against a whole
// leaf with vector instructions that run across the leaf's points, never
// across coordinates: each entry is the same in-order sum.
//
// Results are compact: offsets (n + 1 int64) and neighbour indices (int32),
// each row in index order (group by group when smaller radii are given,
// those within the smallest first), whatever the number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <numeric>
#include <utility>
#include <vector>

#include "spatial_index.hpp"

namespace kb::spatial {

using RadiusTree = KdTree<InOrder>;

// Each leaf's coordinates column after column: the c points of a leaf that
// starts at tree position b hold coordinate k of position b + u at
// of(leaf)[k * c + u].
class LeafColumns {
public:
    explicit LeafColumns(const RadiusTree &tree) : m_(tree.dims()) {
        values_.resize(static_cast<std::size_t>(tree.size() * m_));
        for (const std::int32_t id : tree.leaves()) {
            const Node &nd = tree.node(id);
            const std::int64_t count = nd.end - nd.begin;
            double *out = values_.data() + nd.begin * m_;
            for (std::int64_t u = 0; u < count; ++u) {
                const double *p = tree.point(nd.begin + u);
                for (std::int64_t k = 0; k < m_; ++k) out[k * count + u] = p[k];
            }
        }
    }
    const double *of(const Node &leaf) const { return values_.data() + leaf.begin * m_; }

private:
    std::int64_t m_;
    std::vector<double> values_;
};

// acc[u] += (x[k] - col[k * count + u])**2 for k in [k0, k1), u in [0, count):
// each entry sums its own squares in coordinate order, the vectors run across
// entries. Built also for processors with wider vectors, chosen when the
// module loads: the same operations on each entry (no fused multiply-add:
// contraction is off), so the same sums.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx2", "default")))
#endif
static void add_squares(const double *x, const double *col, std::int64_t count, std::int64_t k0, std::int64_t k1,
                        double *acc) {
    for (std::int64_t k = k0; k < k1; ++k) {
        const double xk = x[k];
        const double *ck = col + k * count;
        for (std::int64_t u = 0; u < count; ++u) {
            const double d = xk - ck[u];
            acc[u] += d * d;
        }
    }
}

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

// Coordinates summed between two checks of whether any entry of a leaf is still within reach.
inline constexpr std::int64_t kChunk = 8;

// The pairs found by the queries: for the query at tree position t, `later[t]`
// neighbours at positions from t on, their rows (or, with `positions`, their
// tree positions) listed in its block's slot in ascending tree position.
struct PairRecord {
    std::int64_t n = 0;
    std::int64_t block = 1;                 // query positions per block
    bool positions = false;
    std::vector<std::int32_t> row;          // tree position -> row
    std::vector<std::int32_t> later;        // per tree position
    std::vector<std::vector<std::int32_t>> rows;    // per block: the neighbours' rows
    std::vector<std::vector<std::uint8_t>> groups;  // per block, with cuts: the group of each pair
    std::int64_t n_cuts = 0;
    std::int64_t first = 0, last = 0;       // the query positions [first, last): all of them by default
};

// Every pair within eps (squared: eps2) of the tree's points, each found once:
// the query at tree position t keeps the neighbours at positions from t on
// (itself included); the test is symmetric, so the other end's row is filled
// from the same record. With cuts (squared radii, ascending, none above eps2),
// also the group of each pair: the first cut it lies within, or n_cuts for
// eps alone. With `positions`, points are named by their tree positions
// instead of their rows. With first and last, only the queries at tree
// positions [first, last) run (over a partition of the positions each pair
// comes once).
//
// Query points run in tree order in blocks, so consecutive queries walk the
// same nodes; a point-to-box bound at every node prunes far more in several
// dimensions than a box-to-box bound per leaf. Each block writes only its own
// slot, so the result does not depend on the threads.
template <class Stop>
PairRecord pairs_within(const RadiusTree &tree, const LeafColumns &columns, double eps2,
                        const std::vector<double> &cuts, const BlockRunner &run, Stop &&stop,
                        bool positions = false, std::int64_t first = 0, std::int64_t last = -1) {
    const std::int64_t n = tree.size(), m = tree.dims();
    PairRecord rec;
    rec.n = n;
    rec.positions = positions;
    rec.block = 1024;
    rec.n_cuts = static_cast<std::int64_t>(cuts.size());
    rec.first = first;
    rec.last = last < 0 ? n : last;
    const std::int64_t n_blocks = (rec.last - rec.first + rec.block - 1) / rec.block;
    rec.row.resize(static_cast<std::size_t>(n));
    for (std::int64_t t = 0; t < n; ++t) rec.row[t] = tree.original(t);
    rec.later.assign(static_cast<std::size_t>(n), 0);
    rec.rows.resize(static_cast<std::size_t>(n_blocks));
    if (rec.n_cuts > 0) rec.groups.resize(static_cast<std::size_t>(n_blocks));
    run(n_blocks, 1, [&](std::int64_t b0, std::int64_t b1) {
        std::vector<std::int32_t> stack;
        std::vector<double> acc(static_cast<std::size_t>(kLeafSize));
        for (std::int64_t b = b0; b < b1; ++b) {
            std::vector<std::int32_t> &out = rec.rows[b];
            std::vector<std::uint8_t> *group = rec.n_cuts > 0 ? &rec.groups[b] : nullptr;
            const std::int64_t t1 = std::min(rec.last, rec.first + (b + 1) * rec.block);
            for (std::int64_t t = rec.first + b * rec.block; t < t1; ++t) {
                if ((t & 63) == 0 && stop()) return;
                const double *x = tree.point(t);
                const std::size_t before = out.size();
                stack.assign(1, 0);
                while (!stack.empty()) {
                    const std::int32_t id = stack.back();
                    stack.pop_back();
                    const Node &nd = tree.node(id);
                    if (nd.end <= t || !(tree.point_bound(x, id) <= eps2)) continue;
                    if (nd.left >= 0) {
                        stack.push_back(nd.left + 1);
                        stack.push_back(nd.left);
                        continue;
                    }
                    const std::int64_t count = nd.end - nd.begin, from = std::max<std::int64_t>(0, t - nd.begin);
                    const double *col = columns.of(nd);
                    // Partial sums never decrease: once all exceed eps2, the
                    // leaf holds no neighbour.
                    std::fill_n(acc.begin(), count, 0.0);
                    bool some_within = true;
                    for (std::int64_t k0 = 0; k0 < m && some_within; k0 += kChunk) {
                        const std::int64_t k1 = std::min(m, k0 + kChunk);
                        add_squares(x, col, count, k0, k1, acc.data());
                        // Without branches per entry: most leaves a query meets hold no neighbour.
                        int within = 0;
                        for (std::int64_t u = from; u < count; ++u) within |= acc[u] <= eps2;
                        some_within = within != 0;
                    }
                    if (!some_within) continue;
                    for (std::int64_t u = from; u < count; ++u) {
                        if (!(acc[u] <= eps2)) continue;
                        out.push_back(positions ? static_cast<std::int32_t>(nd.begin + u) : tree.original(nd.begin + u));
                        if (group) {
                            std::int64_t g = 0;
                            while (g < rec.n_cuts && !(acc[u] <= cuts[g])) ++g;
                            group->push_back(static_cast<std::uint8_t>(g));
                        }
                    }
                }
                rec.later[t] = static_cast<std::int32_t>(out.size() - before);
            }
        }
    });
    return rec;
}

// The rows of the recorded pairs (consumed): each row i lists the neighbours
// of point i in index order, or, with cuts, group by group (those within the
// smallest cut first), with within_cut[c * n + i] counting those within cut c.
// Recorded by tree position, row t lists the neighbours of the point at
// position t by position, in no set order (a reader of sets only); `rec.row`
// is then not read, and the caller may take it first.
inline Compact rows_of(PairRecord &&rec, const BlockRunner &run) {
    const std::int64_t n = rec.n;
    const std::int64_t n_cuts = rec.n_cuts, groups = n_cuts + 1;
    const auto n_blocks = static_cast<std::int64_t>(rec.rows.size());
    // Entries per row and group, then each group's write cursor.
    std::vector<std::int64_t> cursor(static_cast<std::size_t>(n * groups), 0);
    // Calls visit(row, other, group) for every recorded pair of block b.
    auto each_pair = [&](std::int64_t b, auto &&visit) {
        const std::vector<std::int32_t> &rows = rec.rows[b];
        const std::uint8_t *group = n_cuts > 0 ? rec.groups[b].data() : nullptr;
        std::size_t e = 0;
        for (std::int64_t t = rec.first + b * rec.block; t < std::min(rec.last, rec.first + (b + 1) * rec.block); ++t) {
            const auto i = static_cast<std::int32_t>(rec.positions ? t : rec.row[t]);
            for (std::int32_t k = 0; k < rec.later[t]; ++k, ++e) visit(i, rows[e], group ? group[e] : 0);
        }
    };
    run(n_blocks, 1, [&](std::int64_t b0, std::int64_t b1) {
        auto bump = [&](std::int32_t row, std::int64_t g) {
            std::atomic_ref<std::int64_t>(cursor[row * groups + g]).fetch_add(1, std::memory_order_relaxed);
        };
        for (std::int64_t b = b0; b < b1; ++b)
            each_pair(b, [&](std::int32_t i, std::int32_t j, std::int64_t g) {
                bump(i, g);
                if (j != i) bump(j, g);
            });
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

    run(n_blocks, 1, [&](std::int64_t b0, std::int64_t b1) {
        auto place = [&](std::int32_t row, std::int64_t g, std::int32_t value) {
            const std::int64_t at = std::atomic_ref<std::int64_t>(cursor[row * groups + g])
                                        .fetch_add(1, std::memory_order_relaxed);
            c.indices[at] = value;
        };
        for (std::int64_t b = b0; b < b1; ++b) {
            each_pair(b, [&](std::int32_t i, std::int32_t j, std::int64_t g) {
                place(i, g, j);
                if (j != i) place(j, g, i);
            });
            std::vector<std::int32_t>().swap(rec.rows[b]);
            if (n_cuts > 0) std::vector<std::uint8_t>().swap(rec.groups[b]);
        }
    });
    const bool sort = !rec.positions;
    rec = PairRecord{};
    std::vector<std::int64_t>().swap(cursor);
    if (!sort) return c;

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

// The recorded pairs as two arrays (consumed): a[e] and b[e], rows of the
// tree's points, in the order of the query positions.
inline void pair_arrays(PairRecord &&rec, std::vector<std::int32_t> &a, std::vector<std::int32_t> &b) {
    for (std::size_t blk = 0; blk < rec.rows.size(); ++blk) {
        const std::int64_t t0 = rec.first + static_cast<std::int64_t>(blk) * rec.block;
        for (std::int64_t t = t0; t < std::min(rec.last, t0 + rec.block); ++t) a.insert(a.end(), rec.later[t], rec.row[t]);
        b.insert(b.end(), rec.rows[blk].begin(), rec.rows[blk].end());
        std::vector<std::int32_t>().swap(rec.rows[blk]);
    }
    rec = PairRecord{};
}

// The rows of n points from pairs found once each (a point with itself once):
// b[e] in row a[e] and a[e] in row b[e], each row in index order. Every entry
// of a and b must lie in [0, n).
inline Compact rows_from_pairs(std::int64_t n, const std::int32_t *a, const std::int32_t *b, std::int64_t count,
                               const BlockRunner &run) {
    Compact c;
    c.offsets.assign(static_cast<std::size_t>(n + 1), 0);
    for (std::int64_t e = 0; e < count; ++e) {
        ++c.offsets[a[e] + 1];
        if (a[e] != b[e]) ++c.offsets[b[e] + 1];
    }
    for (std::int64_t i = 0; i < n; ++i) c.offsets[i + 1] += c.offsets[i];
    std::vector<std::int64_t> cursor(c.offsets.begin(), c.offsets.end() - 1);
    c.indices.resize(static_cast<std::size_t>(c.offsets[n]));
    for (std::int64_t e = 0; e < count; ++e) {
        c.indices[cursor[a[e]]++] = b[e];
        if (a[e] != b[e]) c.indices[cursor[b[e]]++] = a[e];
    }
    run(n, 4096, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t i = r0; i < r1; ++i)
            std::sort(c.indices.begin() + c.offsets[i], c.indices.begin() + c.offsets[i + 1]);
    });
    return c;
}

// The neighbours within eps (squared: eps2) of rows [r0, r1) of `data` (row
// i at data + i * m), among all the tree's points: one descent per row, each
// row in index order. Row blocks write their own lists, so the result does
// not depend on the threads.
template <class Stop>
Compact row_neighbours(const RadiusTree &tree, const double *data, std::int64_t r0, std::int64_t r1, double eps2,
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
                    const Node &nd = tree.node(id);
                    if (nd.left >= 0) {
                        stack.push_back(nd.left + 1);
                        stack.push_back(nd.left);
                        continue;
                    }
                    for (std::int64_t t = nd.begin; t < nd.end; ++t)
                        if (tree.squared(x, tree.point(t)) <= eps2) row.push_back(tree.original(t));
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

}  // namespace kb::spatial

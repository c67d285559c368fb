// The selection of informative edges without the matrix of distances from
// every point to every labelled point: memory in proportion to the graph plus
// the labelled points.
//
// For node i with neighbours v_p (positions p) and edge weights w_p, position p
// is picked when, for some labelled point c, the single-precision sum
// s_p(c) = float(float(|v_p - c|) + w_p) is the first strictly smallest over
// the node's positions. The labelled points sit in a tree of balls (centre z,
// radius rho). A ball is skipped when every position not yet picked is beaten
// there for certain: for positions p, q and any c in the ball,
//     (w_p + |v_p - c|) - (w_q + |v_q - c|)  >=  a_p(z) - a_q(z) - rho * L_pq,
// with a(z) = w + |v - z| and L_pq a Lipschitz bound of |v_p - c| - |v_q - c|:
// 2 in general, and 4 |v_p - v_q| / (|c - v_p| + |c - v_q|) by the
// Dunkl-Williams inequality (the gradient is the difference of two unit
// vectors). The margin covers single-precision rounding of both sums, so a
// skipped ball never holds a pick. Leaves form each sum they need exactly as
// the matrix route does (same operations, same order) and compare by its rule
// (the first strictly smallest), so the picked set is the same bit for bit. A node is done once all its positions are picked; the
// nearest balls are visited first, where most picks are found.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "graph_store.hpp"
#include "spatial_index.hpp"

namespace kb::pairweave {

// cdist's Euclidean distance between float32 rows a and b (dims values),
// rounded to float32: coordinates widened to double, squared differences
// added in coordinate order from 0.0, a separate multiply and add.
inline float euclidean32(const float *a, const float *b, std::ptrdiff_t dims) {
    double acc = 0.0;
    for (std::ptrdiff_t j = 0; j < dims; ++j) {
        const double t = static_cast<double>(a[j]) - static_cast<double>(b[j]);
        const double sq = t * t;
        acc = acc + sq;
    }
    return static_cast<float>(std::sqrt(acc));
}

inline double distance64(const double *a, const float *b, std::ptrdiff_t dims) {
    double acc = 0.0;
    for (std::ptrdiff_t j = 0; j < dims; ++j) {
        const double t = a[j] - static_cast<double>(b[j]);
        acc += t * t;
    }
    return std::sqrt(acc);
}

// A tree of balls over the labelled points (rows of `points`, float32): the
// package's spatial index over them (widened exactly to float64), each node's
// ball centred at the middle of its box, its radius the farthest of its points.
class LabelledBalls {
public:
    struct Ball {
        std::int64_t begin, end;  // tree positions
        std::int64_t left = -1, right = -1;  // children, -1 for a leaf
        double rho = 0.0;  // every point of the ball lies within rho of its centre
    };

    LabelledBalls(const float *points, std::ptrdiff_t count, std::ptrdiff_t dims)
        : points_(points), dims_(dims), tree_(index_of(points, count, dims)) {
        balls_.reserve(static_cast<std::size_t>(tree_.node_count()));
        centres_.resize(static_cast<std::size_t>(tree_.node_count()) * static_cast<std::size_t>(dims_));
        for (std::int32_t id = 0; id < tree_.node_count(); ++id) {
            const kb::spatial::Node &nd = tree_.node(id);
            Ball ball{nd.begin, nd.end};
            if (nd.left >= 0) {
                ball.left = nd.left;
                ball.right = nd.left + 1;
            }
            // Centre: the middle of the bounding box; radius: the farthest point,
            // widened so that rounding never leaves a point outside.
            double *z = &centres_[static_cast<std::size_t>(id) * static_cast<std::size_t>(dims_)];
            const double *lo = tree_.lo(id), *hi = tree_.hi(id);
            for (std::ptrdiff_t j = 0; j < dims_; ++j) z[j] = 0.5 * lo[j] + 0.5 * hi[j];
            double rho = 0.0;
            for (std::int64_t t = nd.begin; t < nd.end; ++t)
                rho = std::max(rho, distance64(z, point(row_at(t)), dims_));
            ball.rho = rho * (1.0 + 1e-12) + std::numeric_limits<double>::denorm_min();
            balls_.push_back(ball);
        }
    }

    const Ball &ball(std::int64_t b) const { return balls_[static_cast<std::size_t>(b)]; }
    const double *centre(std::int64_t b) const { return &centres_[static_cast<std::size_t>(b * dims_)]; }
    const float *point(std::int64_t row) const { return points_ + row * dims_; }
    std::int64_t row_at(std::int64_t e) const { return tree_.original(e); }
    bool empty() const { return balls_.empty(); }
    std::ptrdiff_t dims() const { return dims_; }

private:
    static kb::spatial::KdTree<kb::spatial::InOrder> index_of(const float *points, std::ptrdiff_t count,
                                                              std::ptrdiff_t dims) {
        const std::vector<double> wide(points, points + count * dims);
        std::vector<std::int32_t> rows(static_cast<std::size_t>(count));
        std::iota(rows.begin(), rows.end(), 0);
        return kb::spatial::KdTree<kb::spatial::InOrder>(wide.data(), dims, std::move(rows));
    }

    const float *points_;
    std::ptrdiff_t dims_;
    kb::spatial::KdTree<kb::spatial::InOrder> tree_;
    std::vector<Ball> balls_;
    std::vector<double> centres_;
};

// Reusable memory of one thread.
struct NearScratch {
    std::vector<double> reach;  // |v_p - x_i|
    std::vector<double> a, dz;  // per position, at the current ball: w_p + |v_p - z|, |v_p - z|
    std::vector<unsigned char> picked;
    std::vector<std::pair<std::int64_t, std::ptrdiff_t>> stack;  // balls still to visit (the nearest on top), each with the best position at its parent's centre
    std::vector<std::ptrdiff_t> open_list, closed_list;  // positions not yet picked, and picked ones
};

// Relative margin for single-precision rounding: each sum s_p(c) lies within
// 2**-23 of w_p + |v_p - c| relative to it (two roundings), far inside 1e-6.
constexpr double kRoundingMargin = 1e-6;
// Sums at or above this may round to +inf, which never wins: such balls are
// always computed. The absolute part of the margin (1e-38) covers the
// rounding of sums that fall among single precision's subnormal numbers.
constexpr double kLargestSum = 1e37;

// Picks of node i (its own point x, its neighbours `conn` with weights `w`,
// `m` positions) into flags `out[0, m)`. `data` holds every point (float32
// rows of `dims`), each entry of `conn` one of its rows. x only orders the
// visits (nearest balls first); any x gives the same picks.
inline void select_near(const LabelledBalls &tree, const float *data, const float *x, const std::int64_t *conn,
                        const float *w, std::ptrdiff_t m, unsigned char *out, NearScratch &s) {
    const std::ptrdiff_t dims = tree.dims();
    std::fill(out, out + m, 0);
    if (m == 0 || tree.empty()) return;
    s.reach.resize(static_cast<std::size_t>(m));
    s.a.resize(static_cast<std::size_t>(m));
    s.dz.resize(static_cast<std::size_t>(m));
    std::ptrdiff_t left = m;  // positions not yet picked
    for (std::ptrdiff_t p = 0; p < m; ++p) {
        double acc = 0.0;
        const float *v = data + conn[p] * dims;
        for (std::ptrdiff_t j = 0; j < dims; ++j) {
            const double t = static_cast<double>(v[j]) - static_cast<double>(x[j]);
            acc += t * t;
        }
        s.reach[static_cast<std::size_t>(p)] = std::sqrt(acc) * (1.0 + 1e-12);
    }
    double xz[64];
    std::vector<double> xd;
    const double *xw = xz;
    if (dims <= 64) {
        for (std::ptrdiff_t j = 0; j < dims; ++j) xz[j] = static_cast<double>(x[j]);
    } else {
        xd.assign(x, x + dims);
        xw = xd.data();
    }
    auto gap = [&](std::int64_t b) {
        double acc = 0.0;
        const double *z = tree.centre(b);
        for (std::ptrdiff_t j = 0; j < dims; ++j) {
            const double t = xw[j] - z[j];
            acc += t * t;
        }
        return std::sqrt(acc) - tree.ball(b).rho;
    };
    s.stack.clear();
    s.stack.push_back({0, 0});
    while (!s.stack.empty() && left > 0) {
        const auto [b, hint] = s.stack.back();
        s.stack.pop_back();
        const LabelledBalls::Ball &ball = tree.ball(b);
        const double rho = ball.rho;
        const double *z = tree.centre(b);
        // Whether a position not yet picked might win somewhere in the ball, told
        // against the best placed at the centre among those positions and the
        // best at the parent's centre (`hint`): any position may serve as the
        // one a position must beat, and picked ones need no sum of their own.
        std::ptrdiff_t best = -1;
        for (std::ptrdiff_t p = 0; p < m; ++p) {
            if (out[p] && p != hint) continue;
            const double d = distance64(z, data + conn[p] * dims, dims);
            s.dz[static_cast<std::size_t>(p)] = d;
            s.a[static_cast<std::size_t>(p)] = static_cast<double>(w[p]) + d;
            if (best < 0 || s.a[static_cast<std::size_t>(p)] < s.a[static_cast<std::size_t>(best)]) best = p;
        }
        const double a_best = s.a[static_cast<std::size_t>(best)];
        bool open = false;
        if (a_best + rho >= kLargestSum) {
            open = true;
        } else {
            for (std::ptrdiff_t p = 0; p < m && !open; ++p) {
                if (out[p] || p == best) {
                    open = open || (p == best && !out[p]);
                    continue;
                }
                const double ap = s.a[static_cast<std::size_t>(p)];
                const double span = s.dz[static_cast<std::size_t>(p)] + s.dz[static_cast<std::size_t>(best)] - 2.0 * rho;
                const double near = s.reach[static_cast<std::size_t>(p)] + s.reach[static_cast<std::size_t>(best)];
                double lip = 2.0;
                if (span > 0.0) lip = std::min(lip, 4.0 * near / span);
                const double margin = kRoundingMargin * (ap + a_best + 2.0 * rho) + 1e-38;
                if (!(ap - a_best - rho * lip * (1.0 + 1e-12) > margin)) open = true;
            }
        }
        if (!open) continue;
        if (ball.left < 0) {
            // Each labelled point of the leaf picks the position of the first strictly
            // smallest sum, every sum formed as the matrix route forms it. Only a
            // position not yet picked can change the picks: the best of those is
            // found first, then the picked positions are asked, the one best at the
            // ball's centre first, whether one of them comes before it.
            s.open_list.clear();
            s.closed_list.clear();
            for (std::ptrdiff_t p = 0; p < m; ++p) (out[p] ? s.closed_list : s.open_list).push_back(p);
            const auto at_best = std::find(s.closed_list.begin(), s.closed_list.end(), best);
            if (at_best != s.closed_list.end()) std::rotate(s.closed_list.begin(), at_best, at_best + 1);
            for (std::int64_t e = ball.begin; e < ball.end; ++e) {
                const float *c = tree.point(tree.row_at(e));
                float low = std::numeric_limits<float>::infinity();
                std::ptrdiff_t where = -1;
                for (const std::ptrdiff_t p : s.open_list) {
                    const float v = euclidean32(data + conn[p] * dims, c, dims) + w[p];
                    if (v < low) {
                        low = v;
                        where = p;
                    }
                }
                if (where < 0) continue;
                bool beaten = false;
                for (const std::ptrdiff_t q : s.closed_list) {
                    const float v = euclidean32(data + conn[q] * dims, c, dims) + w[q];
                    if (v < low || (v == low && q < where)) {
                        beaten = true;
                        break;
                    }
                }
                if (beaten) continue;
                out[where] = 1;
                if (--left == 0) break;
                s.open_list.erase(std::find(s.open_list.begin(), s.open_list.end(), where));
                s.closed_list.insert(s.closed_list.begin(), where);  // the latest winner is asked first
            }
            continue;
        }
        // The nearer child on top of the stack.
        const double gl = gap(ball.left), gr = gap(ball.right);
        if (gl <= gr) {
            s.stack.push_back({ball.right, best});
            s.stack.push_back({ball.left, best});
        } else {
            s.stack.push_back({ball.left, best});
            s.stack.push_back({ball.right, best});
        }
    }
}

}  // namespace kb::pairweave

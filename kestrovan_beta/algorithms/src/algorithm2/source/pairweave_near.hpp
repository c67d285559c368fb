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

// A tree of balls over the labelled points (rows of `points`, float32).
class LabelledBalls {
public:
    static constexpr std::ptrdiff_t kLeaf = 16;

    struct Ball {
        std::int64_t begin, end;  // range of `order`
        std::int64_t left = -1, right = -1;  // children, -1 for a leaf
        double rho = 0.0;  // every point of the ball lies within rho of its centre
    };

    LabelledBalls(const float *points, std::ptrdiff_t count, std::ptrdiff_t dims)
        : points_(points), dims_(dims), order_(static_cast<std::size_t>(count)) {
        std::iota(order_.begin(), order_.end(), std::int64_t{0});
        if (count == 0) return;
        std::vector<std::int64_t> stack{add(0, count)};
        while (!stack.empty()) {
            const std::int64_t b = stack.back();
            stack.pop_back();
            const std::int64_t begin = balls_[b].begin, end = balls_[b].end;
            if (end - begin <= kLeaf) continue;
            // Split at the median of the widest coordinate.
            std::ptrdiff_t axis = 0;
            double widest = -1.0;
            for (std::ptrdiff_t j = 0; j < dims_; ++j) {
                float lo = std::numeric_limits<float>::infinity(), hi = -lo;
                for (std::int64_t e = begin; e < end; ++e) {
                    const float v = point(order_[e])[j];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                if (static_cast<double>(hi) - lo > widest) {
                    widest = static_cast<double>(hi) - lo;
                    axis = j;
                }
            }
            if (widest <= 0.0) continue;  // all points equal: one leaf
            const std::int64_t mid = begin + (end - begin) / 2;
            std::nth_element(order_.begin() + begin, order_.begin() + mid, order_.begin() + end,
                             [&](std::int64_t a, std::int64_t c) { return point(a)[axis] < point(c)[axis]; });
            const std::int64_t left = add(begin, mid), right = add(mid, end);
            balls_[b].left = left;
            balls_[b].right = right;
            stack.push_back(left);
            stack.push_back(right);
        }
    }

    const Ball &ball(std::int64_t b) const { return balls_[static_cast<std::size_t>(b)]; }
    const double *centre(std::int64_t b) const { return &centres_[static_cast<std::size_t>(b * dims_)]; }
    const float *point(std::int64_t row) const { return points_ + row * dims_; }
    std::int64_t row_at(std::int64_t e) const { return order_[static_cast<std::size_t>(e)]; }
    bool empty() const { return balls_.empty(); }
    std::ptrdiff_t dims() const { return dims_; }

private:
    std::int64_t add(std::int64_t begin, std::int64_t end) {
        Ball ball{begin, end};
        const auto at = centres_.size();
        centres_.resize(at + static_cast<std::size_t>(dims_));
        double *z = &centres_[at];
        // Centre: the middle of the bounding box; radius: the farthest point,
        // widened so that rounding never leaves a point outside.
        for (std::ptrdiff_t j = 0; j < dims_; ++j) {
            float lo = std::numeric_limits<float>::infinity(), hi = -lo;
            for (std::int64_t e = begin; e < end; ++e) {
                const float v = point(order_[static_cast<std::size_t>(e)])[j];
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            z[j] = 0.5 * static_cast<double>(lo) + 0.5 * static_cast<double>(hi);
        }
        double rho = 0.0;
        for (std::int64_t e = begin; e < end; ++e)
            rho = std::max(rho, distance64(z, point(order_[static_cast<std::size_t>(e)]), dims_));
        ball.rho = rho * (1.0 + 1e-12) + std::numeric_limits<double>::denorm_min();
        balls_.push_back(ball);
        return static_cast<std::int64_t>(balls_.size()) - 1;
    }

    const float *points_;
    std::ptrdiff_t dims_;
    std::vector<std::int64_t> order_;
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

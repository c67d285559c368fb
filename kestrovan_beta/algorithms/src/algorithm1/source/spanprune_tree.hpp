// Prim's minimum spanning tree, free of Python. On condensed distances: the
// plain O(n^2) loop, and a filtered one that scans one-byte codes of the
// distances and reads an exact distance only where its code allows an
// improvement or a tie. On the points themselves (Euclidean): each distance
// computed where it is needed, with pdist's arithmetic. Nodes always join in
// the order a binary heap of (weight, node, parent) entries would pop them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "spanprune_euclidean_tree.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__unix__)
#include <unistd.h>
#endif

namespace kb::spanprune {

// ---- minimum spanning tree ---------------------------------------------------

struct TreeEdge {
    std::int32_t node;
    std::int32_t parent;
    double weight;
};

// Prim's algorithm from node 0 on the condensed distance vector `d` of `n`
// points (pair (i, j), i < j, at i*n - i*(i+1)/2 + j - i - 1). Nodes join in
// the order a binary heap of (weight, node, parent) entries would pop them:
// smallest weight, then smaller node, then smaller parent. O(n^2) time, O(n)
// extra memory. Returns false as soon as a NaN distance is read (every pair is
// read exactly once, when the first of its two nodes joins).
template <class Poll>
bool prim_plain(const double *d, std::int64_t n, std::vector<TreeEdge> &out, Poll &&poll) {
    out.clear();
    if (n < 2) return true;
    out.reserve(static_cast<std::size_t>(n - 1));
    // row[x] + v is the position of pair (x, v) for x < v.
    std::vector<std::int64_t> row(static_cast<std::size_t>(n));
    for (std::int64_t x = 0; x < n; ++x) row[x] = n * x - x * (x + 1) / 2 - x - 1;
    std::vector<double> best(static_cast<std::size_t>(n), 0.0);
    std::vector<std::int32_t> parent(static_cast<std::size_t>(n), -1);
    std::vector<std::int32_t> rest;  // nodes not yet in the tree, ascending
    rest.reserve(static_cast<std::size_t>(n));
    for (std::int64_t x = 1; x < n; ++x) rest.push_back(static_cast<std::int32_t>(x));

    std::int32_t u = 0;
    while (!rest.empty()) {
        if ((rest.size() & 63) == 0) poll();
        const std::size_t m = rest.size();
        std::int32_t bx = -1;
        std::size_t bpos = 0;
        double bv = 0.0;
        auto visit = [&](std::size_t i, std::int32_t x, double w) {
            if (parent[x] < 0 || w < best[x] || (w == best[x] && u < parent[x])) {
                best[x] = w;
                parent[x] = u;
            }
            if (bx < 0 || best[x] < bv || (best[x] == bv && x < bx)) {
                bv = best[x];
                bx = x;
                bpos = i;
            }
        };
        // Nodes below u: pair (x, u) sits in row x.
        std::size_t i = 0;
        bool nan = false;
        for (; i < m && rest[i] < u; ++i) {
            const std::int32_t x = rest[i];
            const double w = d[row[x] + u];
            nan |= (w != w);
            visit(i, x, w);
        }
        // Nodes above u: row u, read in ascending order.
        const double *urow = d + row[u];
        for (; i < m; ++i) {
            const std::int32_t x = rest[i];
            const double w = urow[x];
            nan |= (w != w);
            visit(i, x, w);
        }
        if (nan) return false;
        out.push_back({bx, parent[bx], best[bx]});
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(bpos));
        u = bx;
    }
    return true;
}

// One-byte codes of distances that keep their order: code(a) <= code(b)
// whenever a <= b (rounding to float, the sign-flipped bit pattern, a shift
// and a clamp to 1..255 are each non-decreasing). Code 0 is left free.
struct DistanceCode {
    int shift = 23;
    std::int32_t base = 0;

    static std::uint32_t key(double v) {
        const float f = static_cast<float>(v + 0.0);  // -0.0 and +0.0 compare equal: one code
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return bits ^ (static_cast<std::uint32_t>(static_cast<std::int32_t>(bits) >> 31) | 0x80000000u);
    }
    std::uint8_t operator()(double v) const {
        const std::int32_t c = static_cast<std::int32_t>(key(v) >> shift) - base;
        return static_cast<std::uint8_t>(c < 1 ? 1 : c > 255 ? 255 : c);
    }
    // Resolution from a sample: from half the 1st percentile to four times the
    // 99th, as many codes per octave as fit.
    static DistanceCode from_sample(const double *d, std::int64_t m) {
        const std::int64_t k = std::min<std::int64_t>(m, 4096);
        std::vector<std::uint32_t> keys(static_cast<std::size_t>(k));
        for (std::int64_t i = 0; i < k; ++i) keys[i] = key(d[(m / k) * i]);
        std::sort(keys.begin(), keys.end());
        const std::uint32_t lo = keys[k / 100], hi = keys[k - 1 - k / 100];
        const std::int64_t octaves = static_cast<std::int64_t>(hi >> 23) - static_cast<std::int64_t>(lo >> 23) + 3;
        int b = 8;
        while (b > 0 && octaves * (std::int64_t(1) << b) > 250) --b;
        DistanceCode q;
        q.shift = 23 - b;
        q.base = static_cast<std::int32_t>(lo >> q.shift) - (std::int32_t(1) << b);
        return q;
    }
    // Codes of v[0..count) into out; whether a NaN was among them.
    bool encode(const double *v, std::int64_t count, std::uint8_t *out) const {
        std::int64_t i = 0;
        bool nan = false;
#if defined(__SSE2__)
        const __m128d zero = _mm_setzero_pd();
        const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
        const __m128i vb = _mm_set1_epi32(base);
        const __m128i one = _mm_set1_epi8(1);
        const __m128i sh = _mm_cvtsi32_si128(shift);
        __m128d vn = _mm_setzero_pd();
        auto four = [&](const double *p) {
            const __m128d a = _mm_loadu_pd(p), b = _mm_loadu_pd(p + 2);
            vn = _mm_or_pd(vn, _mm_or_pd(_mm_cmpunord_pd(a, a), _mm_cmpunord_pd(b, b)));
            const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(_mm_add_pd(a, zero)), _mm_cvtpd_ps(_mm_add_pd(b, zero)));
            const __m128i bits = _mm_castps_si128(f);
            const __m128i k = _mm_xor_si128(bits, _mm_or_si128(_mm_srai_epi32(bits, 31), flip));
            return _mm_sub_epi32(_mm_srl_epi32(k, sh), vb);
        };
        for (; i + 16 <= count; i += 16) {
            const __m128i c0 = four(v + i), c1 = four(v + i + 4), c2 = four(v + i + 8), c3 = four(v + i + 12);
            const __m128i w = _mm_packus_epi16(_mm_packs_epi32(c0, c1), _mm_packs_epi32(c2, c3));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_max_epu8(w, one));
        }
        nan = _mm_movemask_pd(vn) != 0;
#endif
        for (; i < count; ++i) {
            nan |= (v[i] != v[i]);
            out[i] = (*this)(v[i]);
        }
        return nan;
    }
};

#if defined(__SSE2__)
// Four perfect shuffles of rows i and i + 8 transpose a 16 x 16 byte block.
inline void transpose16(__m128i r[16]) {
    __m128i t[16];
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = _mm_unpacklo_epi8(r[i], r[i + 8]);
            t[2 * i + 1] = _mm_unpackhi_epi8(r[i], r[i + 8]);
        }
        for (int i = 0; i < 16; ++i) r[i] = t[i];
    }
}
#endif

// Mirrors the upper triangle of the n x n byte matrix into the lower one, for
// the bands of 16 rows from y_begin to y_end (each band writes its own rows).
inline void mirror_upper(std::uint8_t *qm, std::int64_t n, std::int64_t y_begin, std::int64_t y_end) {
    constexpr std::int64_t B = 16;
    for (std::int64_t Y0 = y_begin; Y0 < y_end; Y0 += B) {
        const std::int64_t Y1 = std::min(n, Y0 + B);
        for (std::int64_t X0 = 0; X0 <= Y0; X0 += B) {
            const std::int64_t X1 = std::min(n, X0 + B);
#if defined(__SSE2__)
            if (X1 - X0 == B && Y1 - Y0 == B && X0 < Y0) {
                __m128i r[B];
                for (std::int64_t i = 0; i < B; ++i)
                    r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(qm + (X0 + i) * n + Y0));
                transpose16(r);
                for (std::int64_t j = 0; j < B; ++j)
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(qm + (Y0 + j) * n + X0), r[j]);
                continue;
            }
#endif
            for (std::int64_t y = Y0; y < Y1; ++y) {
                std::uint8_t *dst = qm + y * n;
                const std::int64_t xe = std::min(X1, y);
                for (std::int64_t x = X0; x < xe; ++x) dst[x] = qm[x * n + y];
            }
        }
    }
}

// The live node with the smallest (best, index): a segment tree of node
// indices, -1 for none.
class MinTree {
public:
    MinTree(const double *best, std::int64_t n) : best_(best) {
        while (size_ < n) size_ <<= 1;
        t_.assign(static_cast<std::size_t>(2 * size_), -1);
    }
    std::int32_t &leaf(std::int64_t i) { return t_[size_ + i]; }
    void build() {
        for (std::int64_t p = size_ - 1; p > 0; --p) t_[p] = pick(t_[2 * p], t_[2 * p + 1]);
    }
    void set(std::int64_t i, std::int32_t v) {
        std::int64_t p = size_ + i;
        t_[p] = v;
        for (p >>= 1; p > 0; p >>= 1) t_[p] = pick(t_[2 * p], t_[2 * p + 1]);
    }
    std::int32_t top() const { return t_[1]; }

private:
    std::int32_t pick(std::int32_t a, std::int32_t b) const {
        if (a < 0) return b;
        if (b < 0) return a;
        const double x = best_[a], y = best_[b];
        return (y < x || (y == x && b < a)) ? b : a;
    }
    const double *best_;
    std::int64_t size_ = 1;
    std::vector<std::int32_t> t_;
};

// The same tree with a filter: every pair's one-byte code is laid out as an
// n x n matrix, so the step of node u scans its row of codes against each
// node's code of its current best and reads the exact distance only where the
// code allows an improvement or a tie (order-preserving codes never hide one).
// The strided half of the plain loop then becomes a byte scan. Needs n * n
// bytes; returns false (and fills nothing) when the matrix cannot be had.
//   parallel(count, block, body)   runs body(begin, end) over [0, count) in
//                                  blocks, on every core the caller allows
template <class Poll, class Parallel>
bool prim_filtered(const double *d, std::int64_t n, std::vector<TreeEdge> &out, bool &nan, Poll &&poll,
                   Parallel &&parallel) {
    nan = false;
    std::unique_ptr<std::uint8_t[]> codes(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(n) * n]);
    if (!codes) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(n - 1));
    std::vector<std::int64_t> row(static_cast<std::size_t>(n));
    for (std::int64_t x = 0; x < n; ++x) row[x] = n * x - x * (x + 1) / 2 - x - 1;
    const DistanceCode code = DistanceCode::from_sample(d, n * (n - 1) / 2);
    std::uint8_t *qm = codes.get();
    // Rows in blocks of about equal area of the triangle.
    constexpr std::int64_t blocks = 64;
    std::vector<std::int64_t> first_row(blocks + 1, n);
    for (std::int64_t k = 0, x = 0; k < blocks; ++k) {
        const double target = static_cast<double>(k) / blocks * static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
        while (x < n && static_cast<double>(row[x] + x + 1) < target) ++x;
        first_row[k] = x;
    }
    std::vector<std::uint8_t> block_nan(blocks, 0);
    parallel(blocks, 1, [&](std::int64_t k0, std::int64_t k1) {
        for (std::int64_t k = k0; k < k1; ++k)
            for (std::int64_t x = first_row[k]; x < first_row[k + 1] && x + 1 < n; ++x)
                if (code.encode(d + row[x] + x + 1, n - x - 1, qm + x * n + x + 1)) {
                    block_nan[k] = 1;
                    break;
                }
    });
    for (std::uint8_t f : block_nan)
        if (f) {
            nan = true;
            return true;
        }
    const std::int64_t bands = (n + 15) / 16;
    parallel(bands, 8, [&](std::int64_t b0, std::int64_t b1) { mirror_upper(qm, n, 16 * b0, std::min(n, 16 * b1)); });
    for (std::int64_t x = 0; x < n; ++x) qm[x * n + x] = 255;

    std::vector<double> best(static_cast<std::size_t>(n), std::numeric_limits<double>::infinity());
    std::vector<std::int32_t> parent(static_cast<std::size_t>(n), std::numeric_limits<std::int32_t>::max());
    std::vector<std::uint8_t> qbest(static_cast<std::size_t>(n), 255);  // 0: in the tree
    MinTree tree(best.data(), n);
    for (std::int64_t x = 1; x < n; ++x) tree.leaf(x) = static_cast<std::int32_t>(x);
    tree.build();
    qbest[0] = 0;
    std::int32_t u = 0;
    auto consider = [&](std::int64_t x) {
        const double w = x > u ? d[row[u] + x] : d[row[x] + u];
        if (w < best[x]) {
            best[x] = w;
            parent[x] = u;
            qbest[x] = code(w);
            tree.set(x, static_cast<std::int32_t>(x));
        } else if (w == best[x] && u < parent[x]) {
            best[x] = w;  // equal, but the sign of a zero is the new edge's, as in prim_plain
            parent[x] = u;
        }
    };
    // The candidates of a step are gathered first and their distances
    // prefetched, so that the reads of the scattered half (pair (x, u) for
    // x < u sits in row x) overlap instead of waiting one by one.
    std::vector<std::int32_t> candidates;
    candidates.reserve(static_cast<std::size_t>(n));
    auto gather = [&](std::int64_t x) {
        candidates.push_back(static_cast<std::int32_t>(x));
        __builtin_prefetch(x > u ? d + row[u] + x : d + row[x] + u);
    };
    for (std::int64_t step = 1; step < n; ++step) {
        if ((step & 63) == 0) poll();
        const std::uint8_t *qu = qm + static_cast<std::int64_t>(u) * n;
        const std::uint8_t *qb = qbest.data();
        candidates.clear();
        std::int64_t x = 0;
#if defined(__SSE2__)
        for (; x + 16 <= n; x += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(qu + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(qb + x));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(a, b), b)));
            while (mask) {
                gather(x + __builtin_ctz(mask));
                mask &= mask - 1;
            }
        }
#endif
        for (; x < n; ++x)
            if (qu[x] <= qb[x]) gather(x);
        for (const std::int32_t c : candidates) consider(c);
        const std::int32_t v = tree.top();
        out.push_back({v, parent[v], best[v]});
        qbest[v] = 0;
        tree.set(v, -1);
        u = v;
    }
    return true;
}

// Whether an n x n byte matrix fits in half of the memory available now (with
// overcommit an allocation can succeed and still fail when first touched).
// Only the speed depends on it: the two loops give the same tree, bit for bit
// (see prim_condensed).
inline bool codes_fit(std::int64_t n) {
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
        return static_cast<double>(n) * static_cast<double>(n) <= 0.5 * static_cast<double>(pages) * page;
#endif
    return static_cast<double>(n) * static_cast<double>(n) <= 1e9;
}

// The filtered loop where its byte matrix can be had, else the plain one. The
// choice follows the memory free at the time, which is safe because the two
// loops return the same edges, parents and weights, bit for bit, on every
// input, ties and duplicates included:
// - Each step joins the live node with the smallest (best, node): the plain
//   loop scans for it, the filtered one keeps it in a MinTree with the same
//   comparison. Both start from node 0.
// - After node u joins, a live node x takes (w, u), w = d(u, x), when it has
//   no parent yet, when w < best[x], or when w == best[x] and u < parent[x];
//   it then holds exactly w, sign of a zero included. The filtered loop starts
//   best at +inf with parent INT32_MAX, so its first visit takes (w, u) as
//   well (for w == +inf through the tie rule, where best is already +inf).
// - The filtered loop reads d(u, x) only where code(w) <= code(best[x]); codes
//   never decrease with the distance, so every w <= best[x] is read, and what
//   it skips (w > best[x]) changes nothing in the plain loop either. At the
//   first visit best is +inf and its code 255, the largest: nothing is skipped.
// - NaN: the plain loop reads every pair once and fails on the first NaN; the
//   filtered one encodes every pair first and fails if any is NaN. Both fail.
// So best, parent and the joining order agree after every step.
template <class Poll, class Parallel>
bool prim_condensed(const double *d, std::int64_t n, std::vector<TreeEdge> &out, Poll &&poll, Parallel &&parallel) {
    if (n >= 64 && codes_fit(n)) {
        bool nan = false;
        if (prim_filtered(d, n, out, nan, poll, parallel)) return !nan;
    }
    return prim_plain(d, n, out, poll);
}

// ---- the tree over the points themselves -------------------------------------------

// Prim's algorithm from node 0 on the Euclidean distances of the points,
// each computed as pdist computes it (squared differences summed in column
// order from 0.0, then one square root) when the first of its two nodes
// joins: the same edges in the same order as prim_plain on pdist's vector,
// in memory proportional to the points. The nodes not yet in the tree sit in
// positions that a joining node leaves by a swap with the last one; order
// does not matter, since each node's best parent and the choice of the next
// node compare (weight, node index) and (weight, parent index) alone.
template <class Poll>
void prim_points(const euclid::PointsView &points, std::vector<TreeEdge> &out, Poll &&poll) {
    const std::int64_t n = points.rows, dim = points.cols;
    out.clear();
    if (n < 2) return;
    out.reserve(static_cast<std::size_t>(n - 1));
    std::int64_t m = n - 1;  // positions 0 .. m-1 hold the nodes still out
    std::vector<double> coord(static_cast<std::size_t>(dim * m));  // column k at k * (n - 1)
    const std::int64_t stride = n - 1;
    std::vector<std::int32_t> node(static_cast<std::size_t>(m)), parent(static_cast<std::size_t>(m), -1);
    std::vector<double> best(static_cast<std::size_t>(m), 0.0), u_at(static_cast<std::size_t>(dim));
    for (std::int64_t i = 0; i < m; ++i) {
        node[i] = static_cast<std::int32_t>(i + 1);
        for (std::int64_t k = 0; k < dim; ++k) coord[k * stride + i] = points.at(i + 1, k);
    }
    for (std::int64_t k = 0; k < dim; ++k) u_at[k] = points.at(0, k);
    std::int32_t u = 0;
    while (m > 0) {
        if ((m & 63) == 0) poll();
        std::int64_t bi = -1;
        // Squared distances to u, a block of positions at a time, column by
        // column: each pair's sum in column order.
        constexpr std::int64_t B = 128;
        for (std::int64_t i0 = 0; i0 < m; i0 += B) {
            const std::int64_t len = std::min(B, m - i0);
            alignas(16) double s[B];
            std::fill(s, s + len, 0.0);
            for (std::int64_t k = 0; k < dim; ++k) {
                const double *c = coord.data() + k * stride + i0;
                const double uk = u_at[k];
                std::int64_t i = 0;
#if defined(__SSE2__)
                const __m128d vu = _mm_set1_pd(uk);
                for (; i + 2 <= len; i += 2) {
                    const __m128d t = _mm_sub_pd(_mm_loadu_pd(c + i), vu);
                    _mm_store_pd(s + i, _mm_add_pd(_mm_load_pd(s + i), _mm_mul_pd(t, t)));
                }
#endif
                for (; i < len; ++i) {
                    const double t = c[i] - uk;
                    s[i] = s[i] + t * t;
                }
            }
            for (std::int64_t j = 0; j < len; ++j) {
                const std::int64_t i = i0 + j;
                const double w = std::sqrt(s[j]);
                if (parent[i] < 0 || w < best[i] || (w == best[i] && u < parent[i])) {
                    best[i] = w;
                    parent[i] = u;
                }
                if (bi < 0 || best[i] < best[bi] || (best[i] == best[bi] && node[i] < node[bi])) bi = i;
            }
        }
        out.push_back({node[bi], parent[bi], best[bi]});
        u = node[bi];
        --m;
        for (std::int64_t k = 0; k < dim; ++k) {
            double *c = coord.data() + k * stride;
            u_at[k] = c[bi];
            c[bi] = c[m];
        }
        node[bi] = node[m];
        parent[bi] = parent[m];
        best[bi] = best[m];
    }
}

}  // namespace kb::spanprune

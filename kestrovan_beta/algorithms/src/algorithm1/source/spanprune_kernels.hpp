// Algorithm1 kernels, free of Python: the minimum spanning tree on condensed
// distances, the labelled path search and its chained exploration, the
// label-separating subgraph, the cut step and the label flood.
//
// Every search keeps the visiting order of the depth-first recursion it
// replaces, on explicit stacks (never the C stack), so chains of any length
// finish. Hooks passed in by the binding supply what may involve Python: the
// neighbour list of a node (a subclass's to_numpy), the label comparisons and
// the interrupt poll.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "graph_store.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__unix__)
#include <unistd.h>
#endif

namespace kb::spanprune {

using Path = std::vector<std::int32_t>;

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
inline bool codes_fit(std::int64_t n) {
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
        return static_cast<double>(n) * static_cast<double>(n) <= 0.5 * static_cast<double>(pages) * page;
#endif
    return static_cast<double>(n) * static_cast<double>(n) <= 1e9;
}

template <class Poll, class Parallel>
bool prim_condensed(const double *d, std::int64_t n, std::vector<TreeEdge> &out, Poll &&poll, Parallel &&parallel) {
    if (n >= 64 && codes_fit(n)) {
        bool nan = false;
        if (prim_filtered(d, n, out, nan, poll, parallel)) return !nan;
    }
    return prim_plain(d, n, out, poll);
}

// ---- labelled path search ----------------------------------------------------

// Labels as the searches read them: one signed byte per node through a stride.
struct LabelView {
    const char *base = nullptr;
    std::ptrdiff_t stride = 0;
    std::int64_t length = 0;

    bool in_range(std::int64_t node) const { return node >= 0 && node < length; }
    std::int8_t at(std::int64_t node) const { return *reinterpret_cast<const std::int8_t *>(base + node * stride); }
};

// The node index a search reads labels with, when it lies outside `labels`.
struct NodeOutOfRange {
    std::int64_t node;
    std::int64_t length;
};

inline std::int8_t label_of(const LabelView &labels, std::int64_t node) {
    if (!labels.in_range(node)) throw NodeOutOfRange{node, labels.length};
    return labels.at(node);
}

// One depth-first search from `start` that stops each branch at the first
// labelled node of another label than the origin: the paths come out in the
// order the recursive search returns them. Reusable across searches of one
// graph (its buffers keep their capacity).
//
// Hooks:
//   neighbours(node, buf)   appends the node's list (the to_numpy array)
//   in_prefix(node)         whether node is in the caller's path prefix
//   origin_label_equals(l)  whether label l equals the origin's label
//   emit(tail)              a path found (prefix + tail)
//   poll()                  interrupt check
class PathSearch {
public:
    explicit PathSearch(const LabelView &labels)
        : labels_(labels), on_path_(static_cast<std::size_t>(labels.length), 0) {}

    // `root_is_origin`: whether `start` is the first node of the path (always
    // true without a prefix; with one, whether start equals the prefix's head).
    template <class Neighbours, class InPrefix, class OriginEq, class Emit, class Poll>
    void run(std::int32_t start, std::int32_t bomb, bool root_is_origin, Neighbours &&neighbours,
             InPrefix &&in_prefix, OriginEq &&origin_label_equals, Emit &&emit, Poll &&poll) {
        tail_.clear();
        frames_.clear();
        buf_.clear();
        try {
            enter(start, bomb, root_is_origin, neighbours, emit);
            std::size_t ticks = 0;
            while (!frames_.empty()) {
                Frame &f = frames_.back();
                if (f.pos == f.end) {
                    on_path_[f.node] = 0;
                    buf_.resize(f.begin);
                    tail_.pop_back();
                    frames_.pop_back();
                    continue;
                }
                const auto nb = static_cast<std::int32_t>(buf_[f.pos++]);
                if (in_prefix(nb) || (labels_.in_range(nb) && on_path_[nb])) continue;
                if (origin_label_equals(label_of(labels_, nb))) continue;
                if ((++ticks & 4095) == 0) poll();
                enter(nb, bomb, false, neighbours, emit);
            }
        } catch (...) {
            clear_marks();
            throw;
        }
    }

private:
    struct Frame {
        std::int32_t node;
        std::size_t begin, pos, end;
    };

    template <class Neighbours, class Emit>
    void enter(std::int32_t node, std::int32_t bomb, bool is_origin, Neighbours &neighbours, Emit &emit) {
        if (bomb != -1 && node == bomb) return;
        tail_.push_back(node);
        const std::int8_t l = label_of(labels_, node);
        if (l >= 0 && !is_origin) {
            emit(static_cast<const Path &>(tail_));
            tail_.pop_back();
            return;
        }
        const std::size_t begin = buf_.size();
        neighbours(node, buf_);
        on_path_[node] = 1;
        frames_.push_back({node, begin, begin, buf_.size()});
    }

    void clear_marks() {
        for (const Frame &f : frames_) on_path_[f.node] = 0;
        frames_.clear();
        tail_.clear();
        buf_.clear();
    }

    LabelView labels_;
    std::vector<std::uint8_t> on_path_;
    Path tail_;
    std::vector<Frame> frames_;
    std::vector<std::int64_t> buf_;
};

// The chained exploration hit a (start, bomb node) pair that is already on its
// own chain: on a cycle through differently labelled nodes it never ends.
struct ExplorationCycle {
    std::int32_t start;
    std::int32_t bomb;
};

inline std::uint64_t pair_key(std::int32_t a, std::int32_t b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

// explore_graph_recursive: the search from `start`, then, in pre-order, a
// search from the end of each path found that may not step back onto the node
// before it. `search(start, bomb, arena)` appends the paths of one search to
// `arena`; the exploration appends everything it finds to `arena` in the order
// found.
template <class Search, class Poll>
void explore_chain(std::int32_t start, std::vector<Path> &arena, Search &&search, Poll &&poll) {
    struct Link {
        std::int32_t start, bomb;
        std::size_t next, end;
    };
    std::vector<Link> chain;
    std::unordered_set<std::uint64_t> on_chain;
    auto push = [&](std::int32_t s, std::int32_t b) {
        const std::size_t first = arena.size();
        search(s, b, arena);
        chain.push_back({s, b, first, arena.size()});
        on_chain.insert(pair_key(s, b));
    };
    push(start, -1);
    std::size_t ticks = 0;
    while (!chain.empty()) {
        Link &link = chain.back();
        if (link.next == link.end) {
            on_chain.erase(pair_key(link.start, link.bomb));
            chain.pop_back();
            continue;
        }
        const Path &p = arena[link.next++];
        const std::int32_t end = p.back();
        if (end == link.bomb) continue;
        const std::int32_t before = p[p.size() - 2];
        if (on_chain.count(pair_key(end, before))) throw ExplorationCycle{end, before};
        if ((++ticks & 1023) == 0) poll();
        push(end, before);
    }
}

// ---- label-separating subgraph -------------------------------------------------

// The start nodes of the subgraph's path collection, and the collection: each
// labelled node not yet on a collected path is explored from, in ascending order.
template <class Explore>
void collect_paths(const LabelView &labels, std::vector<Path> &all_paths, Explore &&explore) {
    std::vector<std::uint8_t> covered(static_cast<std::size_t>(labels.length), 0);
    for (std::int64_t s = 0; s < labels.length; ++s) {
        if (labels.at(s) == -1 || covered[s]) continue;
        const std::size_t first = all_paths.size();
        explore(static_cast<std::int32_t>(s), all_paths);
        if (all_paths.size() == first) {
            covered[s] = 1;
            continue;
        }
        for (std::size_t k = first; k < all_paths.size(); ++k)
            for (std::int32_t node : all_paths[k]) covered[node] = 1;
    }
}

// A path step whose second node is not in the first node's list.
struct NotInList {
    std::int64_t value;
};

// Positional lookups of neighbours in an INT64 store: the first occurrence of
// a value in a list. Long lists get a first-position map on first use.
class FirstPosition {
public:
    explicit FirstPosition(const graph::GraphStore &conns) : conns_(conns) {}

    std::int32_t find(std::size_t node, std::int64_t value) {
        const auto &list = conns_.ints(node);
        if (list.size() <= kScan) {
            for (std::size_t j = 0; j < list.size(); ++j)
                if (list[j] == value) return static_cast<std::int32_t>(j);
            throw NotInList{value};
        }
        auto [it, fresh] = maps_.try_emplace(node);
        if (fresh) {
            for (std::size_t j = list.size(); j-- > 0;) it->second[list[j]] = static_cast<std::int32_t>(j);
        }
        auto hit = it->second.find(value);
        if (hit == it->second.end()) throw NotInList{value};
        return hit->second;
    }

private:
    static constexpr std::size_t kScan = 48;
    const graph::GraphStore &conns_;
    std::unordered_map<std::size_t, std::unordered_map<std::int64_t, std::int32_t>> maps_;
};

// Reading a weight past the end of its list (containers not parallel).
struct WeightOutOfRange {
    std::int64_t index;
    std::int64_t size;
};

// Builds the subgraph of the collected paths into `sub_c` (INT64) and `sub_w`
// (FLOAT32): each edge once per direction, in the order first met, with the
// weight stored at the neighbour's first position in the graph's list.
inline void build_subgraph(const graph::GraphStore &conns, const graph::GraphStore &weights,
                           const std::vector<Path> &all_paths, graph::GraphStore &sub_c,
                           graph::GraphStore &sub_w) {
    std::unordered_set<std::uint64_t> entered;
    FirstPosition position(conns);
    auto enter = [&](std::int32_t a, std::int32_t b) {
        if (!entered.insert(pair_key(a, b)).second) return;
        sub_c.check_index(a);
        const auto ia = static_cast<std::size_t>(a);
        sub_c.append_int(ia, b);
        conns.check_index(a);
        const std::int32_t edge_index = position.find(ia, b);
        weights.check_index(a);
        const auto &wl = weights.floats(ia);
        if (edge_index >= static_cast<std::int64_t>(wl.size()))
            throw WeightOutOfRange{edge_index, static_cast<std::int64_t>(wl.size())};
        sub_w.append_float(ia, wl[static_cast<std::size_t>(edge_index)]);
    };
    for (const Path &p : all_paths) {
        for (std::size_t k = 0; k + 1 < p.size(); ++k) {
            enter(p[k], p[k + 1]);
            enter(p[k + 1], p[k]);
        }
    }
}

// ---- cut step ------------------------------------------------------------------

// pop_max's scan of a FLOAT32 store without removing anything: the first entry
// holding the maximum (from -1.0 up), or {-1, -1} when none qualifies.
inline std::pair<std::int64_t, std::int64_t> first_max_entry(const graph::GraphStore &w) {
    std::pair<std::int64_t, std::int64_t> first{-1, -1};
    if (w.dtype() != graph::FLOAT32) return first;
    float best = -1.0f;
    for (std::size_t i = 0; i < w.count(); ++i) {
        const auto &list = w.floats(i);
        for (std::size_t j = 0; j < list.size(); ++j) {
            if (list[j] > best) {
                best = list[j];
                first = {static_cast<std::int64_t>(i), static_cast<std::int64_t>(j)};
            } else if (list[j] == best && first.first < 0) {
                first = {static_cast<std::int64_t>(i), static_cast<std::int64_t>(j)};
            }
        }
    }
    return first;
}

// ---- the cut loop, one component at a time ------------------------------------

// The subgraph entries of one node, in the order they were entered.
struct SubEntry {
    std::int32_t node;
    float weight;
};

// pop_max's view of one node's entries: the largest weight it would collect
// (from -1.0 up, NaN never) and how many entries hold it.
struct NodeMax {
    bool any = false;
    float weight = -1.0f;
    std::int32_t count = 0;
};

inline NodeMax node_max(const std::vector<SubEntry> &entries) {
    NodeMax m;
    for (const SubEntry &e : entries) {
        if (e.weight > m.weight) {
            m = {true, e.weight, 1};
        } else if (e.weight == m.weight) {
            m.any = true;
            ++m.count;
        }
    }
    return m;
}

// The node with the heaviest collected weight, the smaller index first on ties.
class HeaviestTree {
public:
    explicit HeaviestTree(std::int64_t n) {
        while (size_ < n) size_ <<= 1;
        t_.assign(static_cast<std::size_t>(2 * size_), -1);
        w_.assign(static_cast<std::size_t>(n), -1.0f);
    }
    void set(std::int64_t i, const NodeMax &m) {
        w_[i] = m.weight;
        std::int64_t p = size_ + i;
        t_[p] = m.any ? static_cast<std::int32_t>(i) : -1;
        for (p >>= 1; p > 0; p >>= 1) t_[p] = pick(t_[2 * p], t_[2 * p + 1]);
    }
    std::int32_t top() const { return t_[1]; }
    // The best node of [lo, n), or -1.
    std::int32_t from(std::int64_t lo) const {
        std::int32_t best = -1;
        std::int64_t l = lo + size_, r = 2 * size_;
        for (; l < r; l >>= 1, r >>= 1) {
            if (l & 1) best = pick(best, t_[l++]);
            if (r & 1) best = pick(best, t_[--r]);
        }
        return best;
    }
    float weight(std::int32_t i) const { return w_[i]; }

private:
    std::int32_t pick(std::int32_t a, std::int32_t b) const {
        if (a < 0) return b;
        if (b < 0) return a;
        return (w_[b] > w_[a] || (w_[b] == w_[a] && b < a)) ? b : a;
    }
    std::int64_t size_ = 1;
    std::vector<std::int32_t> t_;
    std::vector<float> w_;
};

// Whether every entry is a node index and is matched by the reverse entry as
// often as it occurs: then searches from one connected component never leave
// it, and cutting an edge changes nothing outside its component.
inline bool symmetric_graph(const graph::GraphStore &cs) {
    const std::size_t n = cs.count();
    std::unordered_map<std::uint64_t, std::int64_t> balance;
    for (std::size_t a = 0; a < n; ++a) {
        for (std::int64_t b : cs.ints(a)) {
            if (b < 0 || static_cast<std::uint64_t>(b) >= n) return false;
            const auto lo = std::min<std::int64_t>(static_cast<std::int64_t>(a), b);
            const auto hi = std::max<std::int64_t>(static_cast<std::int64_t>(a), b);
            if (lo == hi) continue;
            balance[pair_key(static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi))] +=
                static_cast<std::int64_t>(a) == lo ? 1 : -1;
        }
    }
    for (const auto &kv : balance)
        if (kv.second != 0) return false;
    return true;
}

// Whether the graph, read as a simple graph, is a forest without self-loops,
// every weight list is as long as its node list, and no label is below -1.
// Then the subgraph splits into regions: a connected set of unlabelled nodes
// with the edges that touch it, or one edge between two labelled nodes. A path
// between labelled nodes through unlabelled ones stays in one region, and the
// subgraph's edges in a region are those on a path between two of its
// labelled nodes of different labels, whatever order the searches take.
inline bool region_shape(const graph::GraphStore &cs, const graph::GraphStore &ws, const LabelView &labels) {
    const std::size_t n = cs.count();
    if (ws.count() != n || static_cast<std::size_t>(labels.length) != n) return false;
    for (std::size_t x = 0; x < n; ++x)
        if (labels.at(static_cast<std::int64_t>(x)) < -1) return false;
    std::vector<std::int32_t> root(n), seen(n, -1);
    for (std::size_t x = 0; x < n; ++x) root[x] = static_cast<std::int32_t>(x);
    auto find = [&](std::int32_t x) {
        while (root[x] != x) x = root[x] = root[root[x]];
        return x;
    };
    for (std::size_t a = 0; a < n; ++a) {
        const auto &list = cs.ints(a);
        if (list.size() != ws.floats(a).size()) return false;
        for (std::int64_t b : list) {
            if (b == static_cast<std::int64_t>(a)) return false;
            if (b < static_cast<std::int64_t>(a) || seen[b] == static_cast<std::int32_t>(a)) continue;
            seen[b] = static_cast<std::int32_t>(a);
            const std::int32_t ra = find(static_cast<std::int32_t>(a)), rb = find(static_cast<std::int32_t>(b));
            if (ra == rb) return false;
            root[ra] = rb;
        }
    }
    return true;
}

// The subgraph's entries kept region by region: after a cut only the regions
// at the two ends of the cut edge are worked out again. Entries are kept as a
// set per node (pop_max's choice depends only on their weights); the order in
// which the full search would have entered them is worked out only when a cut
// needs it.
class RegionEntries {
public:
    RegionEntries(const graph::GraphStore &cs, const graph::GraphStore &ws, const LabelView &labels,
                  std::vector<std::vector<SubEntry>> &sub, HeaviestTree &heaviest, std::int64_t &entries)
        : cs_(cs), ws_(ws), labels_(labels), sub_(sub), heaviest_(heaviest), entries_(entries) {
        const std::size_t n = cs.count();
        stamp_.assign(n, 0);
        up_.assign(n, -1);
        up_weight_.assign(n, 0.0f);
        down_weight_.assign(n, 0.0f);
        count_.assign(n, 0);
        first_label_.assign(n, 0);
        mixed_.assign(n, 0);
    }

    template <class Poll>
    void build(Poll &&poll) {
        const auto n = static_cast<std::int64_t>(cs_.count());
        std::vector<std::uint8_t> done(static_cast<std::size_t>(n), 0);
        for (std::int64_t z = 0; z < n; ++z) {
            if ((z & 4095) == 0) poll();
            if (labels_.at(z) != -1 || done[z]) continue;
            region(static_cast<std::int32_t>(z));
            for (std::int32_t u : order_) done[u] = 1;
        }
        // Edges between two labelled nodes of different labels, one direction each.
        for (std::int64_t a = 0; a < n; ++a) {
            const std::int8_t la = labels_.at(a);
            if (la == -1) continue;
            const auto &list = cs_.ints(static_cast<std::size_t>(a));
            const auto &wl = ws_.floats(static_cast<std::size_t>(a));
            ++round_;
            for (std::size_t j = 0; j < list.size(); ++j) {
                const std::int64_t b = list[j];
                const std::int8_t lb = labels_.at(b);
                if (lb == -1 || lb == la || stamp_[b] == round_) continue;
                stamp_[b] = round_;
                add(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b), wl[j]);
            }
        }
        for (std::int64_t x = 0; x < n; ++x) touched_.push_back(static_cast<std::int32_t>(x));
        refresh();
    }

    // After the edge f-s lost one copy at both ends.
    void after_cut(std::int32_t f, std::int32_t s) {
        erase(f, s);
        erase(s, f);
        touched_.push_back(f);
        touched_.push_back(s);
        const std::int8_t lf = labels_.at(f), ls = labels_.at(s);
        if (lf != -1 && ls != -1 && lf != ls && adjacent(f, s)) {
            add(f, s, weight(f, s));
            add(s, f, weight(s, f));
        }
        if (lf == -1) region(f);
        if (ls == -1 && !(lf == -1 && stamp_[s] == round_)) region(s);
        refresh();
    }

private:
    bool adjacent(std::int32_t a, std::int32_t b) const {
        for (std::int64_t x : cs_.ints(static_cast<std::size_t>(a)))
            if (x == b) return true;
        return false;
    }
    // The weight stored at b's first position in a's list.
    float weight(std::int32_t a, std::int32_t b) const {
        const auto &list = cs_.ints(static_cast<std::size_t>(a));
        std::size_t j = 0;
        while (list[j] != b) ++j;
        return ws_.floats(static_cast<std::size_t>(a))[j];
    }
    void add(std::int32_t a, std::int32_t b, float w) {
        sub_[a].push_back({b, w});
        ++entries_;
    }
    void erase(std::int32_t a, std::int32_t b) {
        auto &mine = sub_[a];
        for (std::size_t k = 0; k < mine.size(); ++k) {
            if (mine[k].node != b) continue;
            mine[k] = mine.back();
            mine.pop_back();
            --entries_;
            return;
        }
    }
    void merge(std::int32_t into, std::int32_t count, std::int8_t label, bool mixed) {
        if (count == 0) return;
        if (count_[into] == 0) {
            first_label_[into] = label;
            mixed_[into] = mixed;
        } else {
            mixed_[into] = mixed_[into] || mixed || label != first_label_[into];
        }
        count_[into] += count;
    }

    // Works out again the region of the unlabelled node z: its unlabelled
    // nodes in breadth-first order from z, each hung from the node it was
    // reached from, and its labelled ends. An edge is in the subgraph when the
    // labelled ends on its two sides hold two different labels.
    void region(std::int32_t z) {
        ++round_;
        order_.clear();
        ends_.clear();
        order_.push_back(z);
        stamp_[z] = round_;
        up_[z] = -1;
        for (std::size_t h = 0; h < order_.size(); ++h) {
            const std::int32_t u = order_[h];
            const auto &list = cs_.ints(static_cast<std::size_t>(u));
            const auto &wl = ws_.floats(static_cast<std::size_t>(u));
            bool up_seen = false;
            count_[u] = 0;
            mixed_[u] = 0;
            for (std::size_t j = 0; j < list.size(); ++j) {
                const auto y = static_cast<std::int32_t>(list[j]);
                if (y == up_[u]) {
                    if (!up_seen) up_weight_[u] = wl[j];
                    up_seen = true;
                    continue;
                }
                if (stamp_[y] == round_) continue;
                stamp_[y] = round_;
                if (labels_.at(y) == -1) {
                    up_[y] = u;
                    down_weight_[y] = wl[j];
                    order_.push_back(y);
                } else {
                    ends_.push_back({u, y, wl[j]});
                }
            }
        }
        for (const End &e : ends_) merge(e.inner, 1, labels_.at(e.end), false);
        for (std::size_t h = order_.size(); h-- > 1;) {
            const std::int32_t u = order_[h];
            merge(up_[u], count_[u], first_label_[u], mixed_[u]);
        }
        const std::int32_t total = count_[z];
        const bool mixed = mixed_[z];
        auto active = [&](std::int32_t count, bool side_mixed) {
            return count > 0 && (side_mixed ? total - count > 0 : mixed);
        };
        for (std::int32_t u : order_) {
            entries_ -= static_cast<std::int64_t>(sub_[u].size());
            sub_[u].clear();
            touched_.push_back(u);
        }
        for (const End &e : ends_) {
            erase(e.end, e.inner);
            touched_.push_back(e.end);
        }
        for (std::size_t h = 1; h < order_.size(); ++h) {
            const std::int32_t u = order_[h];
            if (!active(count_[u], mixed_[u])) continue;
            add(up_[u], u, down_weight_[u]);
            add(u, up_[u], up_weight_[u]);
        }
        if (mixed) {
            for (const End &e : ends_) {
                add(e.inner, e.end, e.weight);
                add(e.end, e.inner, weight(e.end, e.inner));
            }
        }
    }

    void refresh() {
        for (std::int32_t x : touched_) heaviest_.set(x, node_max(sub_[x]));
        touched_.clear();
    }

    struct End {
        std::int32_t inner, end;
        float weight;  // at inner's list
    };

    const graph::GraphStore &cs_;
    const graph::GraphStore &ws_;
    LabelView labels_;
    std::vector<std::vector<SubEntry>> &sub_;
    HeaviestTree &heaviest_;
    std::int64_t &entries_;
    std::uint32_t round_ = 0;
    std::vector<std::uint32_t> stamp_;
    std::vector<std::int32_t> up_, count_, order_, touched_;
    std::vector<float> up_weight_, down_weight_;  // of the edge to the parent, at the node and at the parent
    std::vector<std::int8_t> first_label_;
    std::vector<std::uint8_t> mixed_;
    std::vector<End> ends_;
};

// clusterize's cut loop on exact stores: each pass takes the label-separating
// subgraph, cuts the edge pop_max names (or, when the named nodes are not each
// other's neighbours, the edge of its first collected entry) and goes on until
// the subgraph is empty. On a forest the subgraph is kept region by region
// (RegionEntries); on other symmetric graphs the subgraph of a component
// depends on that component alone, so after the first pass only the component
// that lost an edge is searched again; on graphs that are not symmetric every
// pass searches all.
//   explore(start, arena)   the chained exploration from a labelled node
template <class Explore, class Poll>
void cut_until_separated(graph::GraphStore &cs, graph::GraphStore &ws, const LabelView &labels,
                         Explore &&explore, Poll &&poll) {
    const auto n = static_cast<std::int64_t>(cs.count());
    std::vector<std::vector<SubEntry>> sub(static_cast<std::size_t>(n));
    HeaviestTree heaviest(n);
    std::int64_t entries = 0;
    std::vector<std::uint8_t> covered(static_cast<std::size_t>(n), 0);
    std::vector<Path> paths;

    // The paths from the labelled nodes of `nodes` (ascending), in the order
    // the full search finds them.
    auto collect = [&](const std::vector<std::int32_t> &nodes) {
        paths.clear();
        for (std::int32_t s : nodes) covered[s] = 0;
        for (std::int32_t s : nodes) {
            if (labels.at(s) == -1 || covered[s]) continue;
            const std::size_t first = paths.size();
            explore(s, paths);
            if (paths.size() == first) {
                covered[s] = 1;
                continue;
            }
            for (std::size_t k = first; k < paths.size(); ++k)
                for (std::int32_t x : paths[k]) covered[x] = 1;
        }
    };
    // Collects the paths of `nodes` and enters their edges at `nodes`' entries.
    auto search = [&](const std::vector<std::int32_t> &nodes) {
        collect(nodes);
        // Whether b is already entered at a: short lists are scanned, long
        // ones (a star's centre) also go into a set.
        std::unordered_set<std::uint64_t> long_lists;
        FirstPosition position(cs);
        auto enter = [&](std::int32_t a, std::int32_t b) {
            const auto ia = static_cast<std::size_t>(a);
            auto &mine = sub[ia];
            if (mine.size() <= 16) {
                for (const SubEntry &e : mine)
                    if (e.node == b) return;
            } else if (long_lists.count(pair_key(a, b))) {
                return;
            }
            if (mine.size() == 16)
                for (const SubEntry &e : mine) long_lists.insert(pair_key(a, e.node));
            if (mine.size() >= 16) long_lists.insert(pair_key(a, b));
            const std::int32_t at = position.find(ia, b);
            const auto &wl = ws.floats(ia);
            if (at >= static_cast<std::int64_t>(wl.size()))
                throw WeightOutOfRange{at, static_cast<std::int64_t>(wl.size())};
            mine.push_back({b, wl[static_cast<std::size_t>(at)]});
            ++entries;
        };
        for (const Path &p : paths) {
            for (std::size_t k = 0; k + 1 < p.size(); ++k) {
                enter(p[k], p[k + 1]);
                enter(p[k + 1], p[k]);
            }
        }
        for (std::int32_t x : nodes) heaviest.set(x, node_max(sub[x]));
    };
    auto clear = [&](const std::vector<std::int32_t> &nodes) {
        for (std::int32_t x : nodes) {
            entries -= static_cast<std::int64_t>(sub[x].size());
            sub[x].clear();
            heaviest.set(x, NodeMax{});
        }
    };

    // Components by the graph's entries, ascending members.
    std::vector<std::int32_t> comp(static_cast<std::size_t>(n), -1);
    std::vector<std::vector<std::int32_t>> members;
    std::vector<std::int32_t> queue;
    auto split = [&](const std::vector<std::int32_t> &nodes, std::vector<std::vector<std::int32_t>> &out) {
        for (std::int32_t x : nodes) comp[x] = -1;
        for (std::int32_t x : nodes) {
            if (comp[x] >= 0) continue;
            const auto id = static_cast<std::int32_t>(members.size());
            members.emplace_back();
            queue.assign(1, x);
            comp[x] = id;
            for (std::size_t h = 0; h < queue.size(); ++h) {
                for (std::int64_t y : cs.ints(static_cast<std::size_t>(queue[h]))) {
                    if (comp[y] >= 0) continue;
                    comp[y] = id;
                    queue.push_back(static_cast<std::int32_t>(y));
                }
            }
            members[id] = queue;
            std::sort(members[id].begin(), members[id].end());
            out.push_back(members[id]);
        }
    };
    // The node of i1's first entry of weight `top`, in the order the full
    // search enters them: the search of i1's component, read up to that entry.
    auto first_in_order = [&](std::int32_t i1, float top) -> std::int32_t {
        queue.assign(1, i1);
        std::vector<std::uint8_t> in(static_cast<std::size_t>(n), 0);
        in[i1] = 1;
        for (std::size_t h = 0; h < queue.size(); ++h)
            for (std::int64_t y : cs.ints(static_cast<std::size_t>(queue[h])))
                if (!in[y]) {
                    in[y] = 1;
                    queue.push_back(static_cast<std::int32_t>(y));
                }
        std::vector<std::int32_t> part = queue;
        std::sort(part.begin(), part.end());
        collect(part);
        std::unordered_set<std::int32_t> seen;
        FirstPosition position(cs);
        for (const Path &p : paths) {
            for (std::size_t k = 0; k + 1 < p.size(); ++k) {
                for (int d = 0; d < 2; ++d) {
                    const std::int32_t a = d ? p[k + 1] : p[k], b = d ? p[k] : p[k + 1];
                    if (a != i1 || !seen.insert(b).second) continue;
                    const std::int32_t at = position.find(static_cast<std::size_t>(a), b);
                    if (ws.floats(static_cast<std::size_t>(a))[static_cast<std::size_t>(at)] == top) return b;
                }
            }
        }
        return -1;
    };

    std::vector<std::int32_t> all(static_cast<std::size_t>(n));
    for (std::int64_t x = 0; x < n; ++x) all[x] = static_cast<std::int32_t>(x);
    const bool local = symmetric_graph(cs);
    std::unique_ptr<RegionEntries> regions;
    if (local && region_shape(cs, ws, labels)) {
        regions = std::make_unique<RegionEntries>(cs, ws, labels, sub, heaviest, entries);
        regions->build(poll);
    } else {
        search(all);  // the first pass over everything, in the global order of starts
        if (local) {
            std::vector<std::vector<std::int32_t>> parts;
            split(all, parts);
        }
    }

    for (;;) {
        if (entries == 0) return;
        poll();
        const std::int32_t i1 = heaviest.top();
        if (i1 < 0) {
            graph::GraphStore none(1, graph::FLOAT32, 1, false);
            none.pop_max();  // "All sub-arrays are empty, cannot pop max"
        }
        const float top = heaviest.weight(i1);
        std::int32_t i2 = i1;
        if (node_max(sub[i1]).count < 2) {
            i2 = heaviest.from(i1 + 1);
            if (i2 < 0 || heaviest.weight(i2) != top) {
                graph::GraphStore once(1, graph::FLOAT32, 1, false);
                once.append_float(0, top);
                once.pop_max();  // the maximum occurs only once
            }
        }
        std::int64_t f = i1, s = i2;
        std::int32_t ffi = -1, sfi = -1;
        {
            FirstPosition position(cs);
            try {
                ffi = position.find(static_cast<std::size_t>(f), s);
                sfi = position.find(static_cast<std::size_t>(s), f);
            } catch (const NotInList &) {
                if (regions && i2 == i1) {
                    s = first_in_order(i1, top);  // two or more entries of i1 hold the maximum
                } else {
                    std::size_t j0 = 0;
                    while (!(sub[i1][j0].weight == top)) ++j0;
                    s = sub[i1][j0].node;
                }
                cs.check_index(s);
                ffi = position.find(static_cast<std::size_t>(f), s);
                sfi = position.find(static_cast<std::size_t>(s), f);
            }
        }
        cs.check_pop(f, ffi);
        cs.pop_int(static_cast<std::size_t>(f), static_cast<std::size_t>(ffi));
        cs.check_pop(s, sfi);
        cs.pop_int(static_cast<std::size_t>(s), static_cast<std::size_t>(sfi));
        ws.check_pop(f, ffi);
        ws.pop_float(static_cast<std::size_t>(f), static_cast<std::size_t>(ffi));
        ws.check_pop(s, sfi);
        ws.pop_float(static_cast<std::size_t>(s), static_cast<std::size_t>(sfi));

        if (regions) {
            regions->after_cut(static_cast<std::int32_t>(f), static_cast<std::int32_t>(s));
            continue;
        }
        if (!local) {
            clear(all);
            search(all);
            continue;
        }
        // Only the component that held the edge changes: split it, search its parts.
        const std::vector<std::int32_t> old = std::move(members[comp[f]]);
        members[comp[f]].clear();
        clear(old);
        std::vector<std::vector<std::int32_t>> parts;
        split(old, parts);
        for (const auto &part : parts) search(part);
    }
}

// ---- flood -----------------------------------------------------------------------

// make_labels: every node reachable from `start` through nodes not yet
// visited is visited and labelled, in the pre-order of the recursive flood.
//   visit(node)       marks the node visited and writes its label
//   visited(node)     whether the node is already visited
//   neighbours(node, buf)
template <class Visit, class Visited, class Neighbours, class Poll>
void flood(std::int32_t start, Visit &&visit, Visited &&visited, Neighbours &&neighbours, Poll &&poll) {
    struct Frame {
        std::size_t begin, pos, end;
    };
    std::vector<Frame> frames;
    std::vector<std::int64_t> buf;
    auto enter = [&](std::int32_t node) {
        visit(node);
        const std::size_t begin = buf.size();
        neighbours(node, buf);
        frames.push_back({begin, begin, buf.size()});
    };
    enter(start);
    std::size_t ticks = 0;
    while (!frames.empty()) {
        Frame &f = frames.back();
        if (f.pos == f.end) {
            buf.resize(f.begin);
            frames.pop_back();
            continue;
        }
        const auto nb = static_cast<std::int32_t>(buf[f.pos++]);
        if (visited(nb)) continue;
        if ((++ticks & 4095) == 0) poll();
        enter(nb);
    }
}

}  // namespace kb::spanprune

// clusterize's cut loop, free of Python: the label-separating subgraph kept
// per node, the heaviest entry pop_max would name, and the cut of one edge
// per pass until no path joins two labels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph_store.hpp"
#include "spanprune_searches.hpp"

namespace kb::spanprune {

// ---- cut step ------------------------------------------------------------------

// pop_max's scan without removing anything: the first entry holding the
// maximum, or {-1, -1} when none qualifies. `lists` gives count(), size(i) and
// at(i, j) (a single-precision value).
template <class Lists>
std::pair<std::int64_t, std::int64_t> first_max_entry(const Lists &lists) {
    std::pair<std::int64_t, std::int64_t> first{-1, -1};
    graph::MaxScan scan;
    for (std::size_t i = 0; i < lists.count(); ++i) {
        for (std::size_t j = 0; j < lists.size(i); ++j) {
            const graph::MaxScan::Step step = scan.take(lists.at(i, j));
            if (step == graph::MaxScan::Raise || (step == graph::MaxScan::Tie && first.first < 0))
                first = {static_cast<std::int64_t>(i), static_cast<std::int64_t>(j)};
        }
    }
    return first;
}

// A FLOAT32 store as first_max_entry reads it (any other store holds nothing
// pop_max would collect).
struct StoreLists {
    const graph::GraphStore &store;
    std::size_t count() const { return store.dtype() == graph::FLOAT32 ? store.count() : 0; }
    std::size_t size(std::size_t i) const { return store.floats(i).size(); }
    float at(std::size_t i, std::size_t j) const { return store.floats(i)[j]; }
};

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
    graph::MaxScan scan;
    for (const SubEntry &e : entries) {
        const graph::MaxScan::Step step = scan.take(e.weight);
        if (step == graph::MaxScan::Raise)
            m = {true, e.weight, 1};
        else if (step == graph::MaxScan::Tie)
            m = {true, m.weight, m.count + 1};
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
        region_of_.assign(n, -1);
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

    // After the edge f-s lost one copy at both ends. A cut only removes
    // paths, so entries only go. When the edge is gone, its region splits:
    // the smaller part is worked out again in full, and in the larger part P
    // (hanging from the cut at node a) an edge can only lose the labels that
    // lay beyond the cut on a's side. With no label left in P nothing there
    // was in the subgraph; with one label left every entry of P goes (they
    // all lie on paths through a); with two or more only the stem goes, the
    // edges from a up to the first node with two labelled directions.
    void after_cut(std::int32_t f, std::int32_t s) {
        erase(f, s);
        erase(s, f);
        touched_.push_back(f);
        touched_.push_back(s);
        const std::int8_t lf = labels_.at(f), ls = labels_.at(s);
        if (lf != -1 && ls != -1) {
            if (lf != ls && adjacent(f, s)) {
                add(f, s, weight(f, s));
                add(s, f, weight(s, f));
            }
        } else if (adjacent(f, s)) {  // another copy of the edge remains
            if (lf == -1) region(f);
            if (ls == -1 && !(lf == -1 && stamp_[s] == round_)) region(s);
        } else if (lf != -1 || ls != -1) {
            const std::int32_t a = lf == -1 ? f : s;
            LabelCounts &mine = counts_[region_of_[a]];
            mine.add(lf == -1 ? ls : lf, -1);
            trim(a, mine);
        } else {
            const std::int32_t small = smaller_side(f, s), large = small == f ? s : f;
            const std::int32_t old = region_of_[large];
            region(small);
            counts_[old].subtract(counts_[region_of_[small]]);
            trim(large, counts_[old]);
        }
        refresh();
    }

private:
    // Labelled ends of a region by label.
    struct LabelCounts {
        std::vector<std::pair<std::int8_t, std::int32_t>> items;
        void add(std::int8_t label, std::int32_t by) {
            for (auto &it : items)
                if (it.first == label) {
                    it.second += by;
                    return;
                }
            items.push_back({label, by});
        }
        void subtract(const LabelCounts &o) {
            for (const auto &it : o.items) add(it.first, -it.second);
        }
        int distinct() const {
            int d = 0;
            for (const auto &it : items) d += it.second > 0;
            return d;
        }
    };

    // Which of the two unlabelled ends of a cut edge lies in the smaller part
    // of the split region: both parts are walked in step until one is done.
    std::int32_t smaller_side(std::int32_t f, std::int32_t s) {
        const std::uint32_t rf = ++round_, rs = ++round_;
        std::vector<std::int32_t> qf{f}, qs{s};
        stamp_[f] = rf;
        stamp_[s] = rs;
        std::size_t hf = 0, hs = 0;
        auto step = [&](std::vector<std::int32_t> &q, std::size_t &h, std::uint32_t r) {
            const std::int32_t u = q[h++];
            for (std::int64_t y : cs_.ints(static_cast<std::size_t>(u))) {
                if (stamp_[y] == r || labels_.at(y) != -1) continue;
                stamp_[y] = r;
                q.push_back(static_cast<std::int32_t>(y));
            }
        };
        for (;;) {
            if (hf == qf.size()) return f;
            if (hs == qs.size()) return s;
            step(qf, hf, rf);
            step(qs, hs, rs);
        }
    }

    void drop(std::int32_t x, std::int32_t y) {
        erase(x, y);
        erase(y, x);
        touched_.push_back(x);
        touched_.push_back(y);
    }

    // The entries of the larger part P that the cut at a took away.
    void trim(std::int32_t a, const LabelCounts &left) {
        const int distinct = left.distinct();
        if (distinct == 0) return;
        if (distinct == 1) {
            std::vector<std::int32_t> todo{a};
            while (!todo.empty()) {
                const std::int32_t x = todo.back();
                todo.pop_back();
                while (!sub_[x].empty()) {
                    const std::int32_t y = sub_[x].back().node;
                    drop(x, y);
                    if (labels_.at(y) == -1) todo.push_back(y);
                }
            }
            return;
        }
        for (std::int32_t x = a; labels_.at(x) == -1 && sub_[x].size() == 1;) {
            const std::int32_t y = sub_[x].front().node;
            drop(x, y);
            x = y;
        }
    }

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
        const auto id = static_cast<std::int32_t>(counts_.size());
        LabelCounts &mine = counts_.emplace_back();
        for (std::int32_t u : order_) region_of_[u] = id;
        for (const End &e : ends_) {
            mine.add(labels_.at(e.end), 1);
            merge(e.inner, 1, labels_.at(e.end), false);
        }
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
    std::vector<std::int32_t> region_of_;  // of each unlabelled node
    std::vector<LabelCounts> counts_;      // of each region, by the id its nodes hold
};

// One pass's cut, on either road: pop_max names two nodes of the pass's
// subgraph; when they are each other's neighbours the edge between them goes
// (its first copy in each list), otherwise the edge of pop_max's first
// collected entry does.
//
// The road's hooks (a node may be a road's own handle):
//   named()             pop_max's pair (first, second) for the pass
//   position(a, b)      b's first position in a's list, or -1 when absent
//   mended()            the pair of pop_max's first collected entry: its list
//                       and the node that entry holds
//   position_of(a, b)   b's first position in a's list; raises when absent
//   pop(f, fi, s, si)   the four pops: conns at (f, fi) and (s, si), then
//                       weights at the same places
template <class Road>
void cut_named_edge(Road &road) {
    auto pair = road.named();
    std::int64_t fi = road.position(pair.first, pair.second);
    std::int64_t si = fi < 0 ? -1 : road.position(pair.second, pair.first);
    if (fi < 0 || si < 0) {
        pair = road.mended();
        fi = road.position_of(pair.first, pair.second);
        si = road.position_of(pair.second, pair.first);
    }
    road.pop(pair.first, fi, pair.second, si);
}

// clusterize's cut loop: a pass per cut until the subgraph is empty.
//   next_pass()   the pass's subgraph: whether it has an edge
template <class Road>
void cut_until_separated(Road &road) {
    while (road.next_pass()) cut_named_edge(road);
}

// The cut loop's road on exact stores. The subgraph is kept per node, with
// the node holding pop_max's first maximum found by a segment tree instead of
// a scan. On a forest it is kept region by region (RegionEntries); on other
// symmetric graphs the subgraph of a component depends on that component
// alone, so after the first pass only the component that lost an edge is
// searched again; on graphs that are not symmetric every pass searches all.
//   explore(start, arena)   the chained exploration from a labelled node
template <class Explore, class Poll>
class StoreCuts {
public:
    using Pair = std::pair<std::int64_t, std::int64_t>;

    StoreCuts(graph::GraphStore &cs, graph::GraphStore &ws, const LabelView &labels, Explore &explore, Poll &poll)
        : cs_(cs), ws_(ws), labels_(labels), explore_(explore), poll_(poll), n_(static_cast<std::int64_t>(cs.count())),
          sub_(static_cast<std::size_t>(n_)), heaviest_(n_), covered_(static_cast<std::size_t>(n_), 0),
          comp_(static_cast<std::size_t>(n_), -1), all_(static_cast<std::size_t>(n_)) {
        for (std::int64_t x = 0; x < n_; ++x) all_[x] = static_cast<std::int32_t>(x);
        local_ = symmetric_graph(cs);
        if (local_ && region_shape(cs, ws, labels)) {
            regions_ = std::make_unique<RegionEntries>(cs, ws, labels, sub_, heaviest_, entries_);
            regions_->build(poll);
        } else {
            search(all_);  // the first pass over everything, in the global order of starts
            if (local_) {
                std::vector<std::vector<std::int32_t>> parts;
                split(all_, parts);
            }
        }
    }

    bool next_pass() {
        if (entries_ == 0) return false;
        poll_();
        return true;
    }

    Pair named() {
        position_.emplace(cs_);
        i1_ = heaviest_.top();
        if (i1_ < 0) {
            graph::GraphStore none(1, graph::FLOAT32, 1, false);
            none.pop_max();  // "All sub-arrays are empty, cannot pop max"
        }
        top_ = heaviest_.weight(i1_);
        i2_ = i1_;
        if (node_max(sub_[i1_]).count < 2) {
            i2_ = heaviest_.from(i1_ + 1);
            if (i2_ < 0 || heaviest_.weight(i2_) != top_) {
                graph::GraphStore once(1, graph::FLOAT32, 1, false);
                once.append_float(0, top_);
                once.pop_max();  // the maximum occurs only once
            }
        }
        return {i1_, i2_};
    }

    std::int64_t position(std::int64_t a, std::int64_t b) {
        try {
            return position_->find(static_cast<std::size_t>(a), b);
        } catch (const NotInList &) {
            return -1;
        }
    }

    Pair mended() {
        std::int64_t s;
        if (regions_ && i2_ == i1_) {
            s = first_in_order(i1_, top_);  // two or more entries of i1 hold the maximum
        } else {
            std::size_t j0 = 0;
            while (!(sub_[i1_][j0].weight == top_)) ++j0;
            s = sub_[i1_][j0].node;
        }
        cs_.check_index(s);
        return {i1_, s};
    }

    std::int64_t position_of(std::int64_t a, std::int64_t b) { return position_->find(static_cast<std::size_t>(a), b); }

    void pop(std::int64_t f, std::int64_t ffi, std::int64_t s, std::int64_t sfi) {
        cs_.check_pop(f, ffi);
        cs_.pop_int(static_cast<std::size_t>(f), static_cast<std::size_t>(ffi));
        cs_.check_pop(s, sfi);
        cs_.pop_int(static_cast<std::size_t>(s), static_cast<std::size_t>(sfi));
        ws_.check_pop(f, ffi);
        ws_.pop_float(static_cast<std::size_t>(f), static_cast<std::size_t>(ffi));
        ws_.check_pop(s, sfi);
        ws_.pop_float(static_cast<std::size_t>(s), static_cast<std::size_t>(sfi));
        if (regions_) {
            regions_->after_cut(static_cast<std::int32_t>(f), static_cast<std::int32_t>(s));
            return;
        }
        if (!local_) {
            clear(all_);
            search(all_);
            return;
        }
        // Only the component that held the edge changes: split it, search its parts.
        const std::vector<std::int32_t> old = std::move(members_[comp_[f]]);
        members_[comp_[f]].clear();
        clear(old);
        std::vector<std::vector<std::int32_t>> parts;
        split(old, parts);
        for (const auto &part : parts) search(part);
    }

private:
    // The paths from the labelled nodes of `nodes` (ascending), in the order
    // the full search finds them.
    void collect(const std::vector<std::int32_t> &nodes) {
        paths_.clear();
        for (std::int32_t s : nodes) covered_[s] = 0;
        ArenaCollection<Explore> road{paths_, covered_, explore_};
        collect_paths(nodes, labels_, road);
    }

    // Collects the paths of `nodes` and enters their edges at `nodes`' entries.
    void search(const std::vector<std::int32_t> &nodes) {
        collect(nodes);
        // Whether b is already entered at a: short lists are scanned, long
        // ones (a star's centre) also go into a set.
        std::unordered_set<std::uint64_t> long_lists;
        FirstPosition position(cs_);
        enter_arena(paths_, [&](std::int32_t a, std::int32_t b) {
            auto &mine = sub_[static_cast<std::size_t>(a)];
            if (mine.size() <= 16) {
                for (const SubEntry &e : mine)
                    if (e.node == b) return;
            } else if (long_lists.count(pair_key(a, b))) {
                return;
            }
            if (mine.size() == 16)
                for (const SubEntry &e : mine) long_lists.insert(pair_key(a, e.node));
            if (mine.size() >= 16) long_lists.insert(pair_key(a, b));
            mine.push_back({b, entry_weight(position, ws_, a, b)});
            ++entries_;
        });
        for (std::int32_t x : nodes) heaviest_.set(x, node_max(sub_[x]));
    }

    void clear(const std::vector<std::int32_t> &nodes) {
        for (std::int32_t x : nodes) {
            entries_ -= static_cast<std::int64_t>(sub_[x].size());
            sub_[x].clear();
            heaviest_.set(x, NodeMax{});
        }
    }

    // Components by the graph's entries, ascending members.
    void split(const std::vector<std::int32_t> &nodes, std::vector<std::vector<std::int32_t>> &out) {
        for (std::int32_t x : nodes) comp_[x] = -1;
        for (std::int32_t x : nodes) {
            if (comp_[x] >= 0) continue;
            const auto id = static_cast<std::int32_t>(members_.size());
            members_.emplace_back();
            reach(x, id);
            members_[id] = queue_;
            std::sort(members_[id].begin(), members_[id].end());
            out.push_back(members_[id]);
        }
    }

    // The nodes reached from x through the graph's entries into queue_, each
    // marked with `id`.
    void reach(std::int32_t x, std::int32_t id) {
        queue_.assign(1, x);
        comp_[x] = id;
        for (std::size_t h = 0; h < queue_.size(); ++h) {
            for (std::int64_t y : cs_.ints(static_cast<std::size_t>(queue_[h]))) {
                if (comp_[y] != -1) continue;
                comp_[y] = id;
                queue_.push_back(static_cast<std::int32_t>(y));
            }
        }
    }

    // The node of i1's first entry of weight `top`, in the order the full
    // search enters them: the search of i1's component, read up to that entry.
    std::int32_t first_in_order(std::int32_t i1, float top) {
        reach(i1, -2);  // regions keep no component ids
        std::vector<std::int32_t> part = queue_;
        for (std::int32_t x : part) comp_[x] = -1;
        std::sort(part.begin(), part.end());
        collect(part);
        std::unordered_set<std::int32_t> seen;
        FirstPosition position(cs_);
        std::int32_t found = -1;
        enter_arena(paths_, [&](std::int32_t a, std::int32_t b) {
            if (a != i1 || found >= 0 || !seen.insert(b).second) return;
            if (entry_weight(position, ws_, a, b) == top) found = b;
        });
        return found;
    }

    graph::GraphStore &cs_;
    graph::GraphStore &ws_;
    LabelView labels_;
    Explore &explore_;
    Poll &poll_;
    std::int64_t n_;
    std::vector<std::vector<SubEntry>> sub_;
    HeaviestTree heaviest_;
    std::int64_t entries_ = 0;
    std::vector<std::uint8_t> covered_;
    std::vector<Path> paths_;
    std::vector<std::int32_t> comp_;
    std::vector<std::vector<std::int32_t>> members_;
    std::vector<std::int32_t> queue_;
    std::vector<std::int32_t> all_;
    bool local_ = false;
    std::unique_ptr<RegionEntries> regions_;
    std::optional<FirstPosition> position_;
    std::int32_t i1_ = -1, i2_ = -1;
    float top_ = 0.0f;
};

}  // namespace kb::spanprune

// The labelled path search, its chained exploration, the collection of the
// label-separating subgraph's paths and the building of that subgraph, free
// of Python.
//
// Every search keeps the visiting order of the depth-first recursion it
// replaces, on explicit stacks (never the C stack), so chains of any length
// finish. Hooks passed in by the binding supply what may involve Python: the
// neighbour list of a node (a subclass's to_numpy), the label comparisons,
// the path objects and the interrupt poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "graph_store.hpp"

namespace kb::spanprune {

using Path = std::vector<std::int32_t>;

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

}  // namespace kb::spanprune

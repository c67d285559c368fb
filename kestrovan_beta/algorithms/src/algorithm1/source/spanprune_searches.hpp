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
// The road's hooks:
//   neighbours(node, buf)   appends the node's list (the to_numpy array)
//   in_prefix(node)         whether node is in the caller's path prefix
//   origin_label_equals(l)  whether label l equals the origin's label
//   descend(node)           takes over the search below a neighbour of the
//                           start (a call of a rebound function): true when it did
//   emit(tail)              a path found (prefix + tail)
//   poll()                  interrupt check
class PathSearch {
public:
    explicit PathSearch(const LabelView &labels)
        : labels_(labels), on_path_(static_cast<std::size_t>(labels.length), 0) {}

    // `root_is_origin`: whether `start` is the first node of the path (always
    // true without a prefix; with one, whether start equals the prefix's head).
    template <class Road>
    void run(std::int32_t start, std::int32_t bomb, bool root_is_origin, Road &road) {
        tail_.clear();
        frames_.clear();
        buf_.clear();
        try {
            enter(start, bomb, root_is_origin, road);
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
                if (road.in_prefix(nb) || (labels_.in_range(nb) && on_path_[nb])) continue;
                if (road.origin_label_equals(label_of(labels_, nb))) continue;
                if ((++ticks & 4095) == 0) road.poll();
                if (frames_.size() == 1 && road.descend(nb)) continue;
                enter(nb, bomb, false, road);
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

    template <class Road>
    void enter(std::int32_t node, std::int32_t bomb, bool is_origin, Road &road) {
        if (bomb != -1 && node == bomb) return;
        tail_.push_back(node);
        const std::int8_t l = label_of(labels_, node);
        if (l >= 0 && !is_origin) {
            road.emit(static_cast<const Path &>(tail_));
            tail_.pop_back();
            return;
        }
        const std::size_t begin = buf_.size();
        road.neighbours(node, buf_);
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

// Where a path of the exploration ends: its last node, the node before it,
// and whether the last node is the bomb node of the search that found it.
struct PathEnd {
    bool at_bomb = false;
    std::int32_t end = -1, before = -1;
};

// explore_graph_recursive: the search from `start`, then, in pre-order, a
// search from the end of each path found that may not step back onto the node
// before it.
//
// The road's hooks:
//   search(start, bomb)         one search, its paths added to the road's
//                               collection; returns a Batch, a cursor over them
//   next(batch, bomb, end)      the next path of a batch (false when none is left)
//   left()                      every path of the latest search is followed
//   poll()
template <class Road>
void explore_chain(std::int32_t start, Road &road) {
    struct Link {
        std::int32_t start, bomb;
        typename Road::Batch batch;
    };
    std::vector<Link> chain;
    std::unordered_set<std::uint64_t> on_chain;
    auto push = [&](std::int32_t s, std::int32_t b) {
        chain.push_back({s, b, road.search(s, b)});
        on_chain.insert(pair_key(s, b));
    };
    push(start, -1);
    while (!chain.empty()) {
        Link &link = chain.back();
        PathEnd e;
        if (!road.next(link.batch, link.bomb, e)) {
            on_chain.erase(pair_key(link.start, link.bomb));
            chain.pop_back();
            road.left();
            continue;
        }
        if (e.at_bomb) continue;
        if (on_chain.count(pair_key(e.end, e.before))) throw ExplorationCycle{e.end, e.before};
        road.poll();
        push(e.end, e.before);
    }
}

// The native road of explore_chain: paths kept in `arena`.
template <class Search>
struct ArenaChain {
    struct Batch {
        std::size_t next, end;
    };
    std::vector<Path> &arena;
    Search &search_paths;  // search_paths(start, bomb, arena) appends one search's paths
    void (*poll_fn)();

    Batch search(std::int32_t s, std::int32_t b) {
        const std::size_t first = arena.size();
        search_paths(s, b, arena);
        return {first, arena.size()};
    }
    bool next(Batch &batch, std::int32_t bomb, PathEnd &e) const {
        if (batch.next == batch.end) return false;
        const Path &p = arena[batch.next++];
        e.end = p.back();
        e.at_bomb = e.end == bomb;
        if (!e.at_bomb) e.before = p[p.size() - 2];
        return true;
    }
    void left() const {}
    void poll() const { poll_fn(); }
};

// ---- label-separating subgraph -------------------------------------------------

// The subgraph's path collection: each labelled node of `nodes` (ascending)
// not yet on a collected path is explored from, in order.
//
// The road's hooks:
//   covered(node)     whether the node lies on a path collected so far
//   explore(start)    the exploration from start, its paths collected: whether
//                     it found any
//   cover_found()     marks every node of the paths the last exploration found
//   cover(node)
//   poll()
template <class Nodes, class Road>
void collect_paths(const Nodes &nodes, const LabelView &labels, Road &road) {
    for (const std::int32_t s : nodes) {
        if (labels.at(s) == -1 || road.covered(s)) continue;
        if (road.explore(s))
            road.cover_found();
        else
            road.cover(s);
        road.poll();
    }
}

// The nodes 0 to n - 1, for collect_paths over a whole graph.
struct AllNodes {
    std::int32_t n;
    struct It {
        std::int32_t x;
        std::int32_t operator*() const { return x; }
        It &operator++() {
            ++x;
            return *this;
        }
        bool operator!=(const It &o) const { return x != o.x; }
    };
    It begin() const { return {0}; }
    It end() const { return {n}; }
};

// The native road of collect_paths: paths into `all_paths`, covered nodes in
// a byte per node.
template <class Explore>
struct ArenaCollection {
    std::vector<Path> &all_paths;
    std::vector<std::uint8_t> &covered_nodes;
    Explore &explore_from;  // explore_from(start, all_paths)
    std::size_t first = 0;

    bool covered(std::int32_t s) const { return covered_nodes[s] != 0; }
    bool explore(std::int32_t s) {
        first = all_paths.size();
        explore_from(s, all_paths);
        return all_paths.size() != first;
    }
    void cover_found() {
        for (std::size_t k = first; k < all_paths.size(); ++k)
            for (std::int32_t node : all_paths[k]) covered_nodes[node] = 1;
    }
    void cover(std::int32_t s) { covered_nodes[s] = 1; }
    void poll() const {}
};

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

// The weight of the edge a-b as the subgraph enters it at a: the value at b's
// first position in a's list.
inline float entry_weight(FirstPosition &position, const graph::GraphStore &weights, std::int32_t a,
                          std::int32_t b) {
    const auto ia = static_cast<std::size_t>(a);
    const std::int32_t at = position.find(ia, b);
    weights.check_index(a);
    const auto &wl = weights.floats(ia);
    if (at >= static_cast<std::int64_t>(wl.size())) throw WeightOutOfRange{at, static_cast<std::int64_t>(wl.size())};
    return wl[static_cast<std::size_t>(at)];
}

// Enters the edges of the collected paths, each step in both directions, in
// the order met: enter(a, b) adds b to a's entries unless it is there already.
//
// The road's hooks:
//   for_each_path(f)          calls f(path) for each collected path, in order
//   length(path), node(path, k)
//   enter(a, b)
template <class Road>
void enter_paths(Road &road) {
    road.for_each_path([&](const auto &path) {
        const auto len = road.length(path);
        for (decltype(road.length(path)) k = 0; k + 1 < len; ++k) {
            auto a = road.node(path, k);
            auto b = road.node(path, k + 1);
            road.enter(a, b);
            road.enter(b, a);
        }
    });
}

// The native road of enter_paths over paths of node indices, less its enter.
struct ArenaSteps {
    const std::vector<Path> &paths;

    template <class F>
    void for_each_path(F &&f) const {
        for (const Path &p : paths) f(p);
    }
    std::size_t length(const Path &p) const { return p.size(); }
    std::int32_t node(const Path &p, std::size_t k) const { return p[k]; }
};

// enter_paths over paths of node indices, with enter(a, b) a plain callable.
template <class Enter>
void enter_arena(const std::vector<Path> &paths, Enter &&enter) {
    struct Road : ArenaSteps {
        Enter &fn;
        void enter(std::int32_t a, std::int32_t b) { fn(a, b); }
    } road{{paths}, enter};
    enter_paths(road);
}

// Builds the subgraph of the collected paths into `sub_c` (INT64) and `sub_w`
// (FLOAT32): each edge once per direction, in the order first met, with the
// weight stored at the neighbour's first position in the graph's list.
inline void build_subgraph(const graph::GraphStore &conns, const graph::GraphStore &weights,
                           const std::vector<Path> &all_paths, graph::GraphStore &sub_c,
                           graph::GraphStore &sub_w) {
    std::unordered_set<std::uint64_t> entered;
    FirstPosition position(conns);
    enter_arena(all_paths, [&](std::int32_t a, std::int32_t b) {
        if (!entered.insert(pair_key(a, b)).second) return;
        sub_c.check_index(a);
        sub_c.append_int(static_cast<std::size_t>(a), b);
        conns.check_index(a);
        sub_w.append_float(static_cast<std::size_t>(a), entry_weight(position, weights, a, b));
    });
}

}  // namespace kb::spanprune

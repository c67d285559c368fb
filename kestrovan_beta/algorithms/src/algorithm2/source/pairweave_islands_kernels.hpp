// Connected components by breadth-first search, each flagged by whether it
// holds a labelled node. Free of Python: rows come from a fetch functor, the
// flag arrays are Strided views, and `poll` is called between rows.
//
// One queue serves every search of a call: a node is queued at most once per
// call, and the queue's contents in order are exactly the visit order, so the
// queue doubles as the concatenation of the components' node lists.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairweave_strided.hpp"

namespace kb::pairweave_islands {

using pairweave::low32;
using pairweave::Strided;

struct Components {
    std::vector<std::int32_t> order;   // nodes of all components, in visit order
    std::vector<std::size_t> starts;   // where each component begins in `order`
    std::vector<std::uint8_t> flags;   // 1 when the component holds a labelled node
};

inline constexpr std::int64_t kPollEvery = 4096;

// One search from `start`; appends the component's nodes to `out.order` and
// returns its flag. Marks a neighbour visited, updates the flag and enqueues
// it only when it was not visited before.
template <class Fetch, class Poll>
std::uint8_t bfs(std::int32_t start, std::int32_t num_nodes, Strided<std::uint8_t> visited,
                 Strided<std::uint8_t> is_labeled, Fetch &fetch, Poll &poll, std::int64_t &ticks,
                 Components &out) {
    std::vector<std::int32_t> &queue = out.order;
    std::size_t front = queue.size();
    queue.push_back(start);
    visited[start] = 1;
    std::uint8_t flag = is_labeled[start] ? 1 : 0;
    while (front < queue.size()) {
        const std::int32_t node = queue[front++];
        if (++ticks % kPollEvery == 0) poll();
        const auto row = fetch(node);
        for (std::int64_t j = 0; j < row.len; ++j) {
            const std::int32_t neighbor = low32(row[j]);
            if (neighbor < 0 || neighbor >= num_nodes)
                throw std::out_of_range("neighbour index " + std::to_string(neighbor) + " of node " +
                                        std::to_string(node) + " is out of range for " +
                                        std::to_string(num_nodes) + " nodes");
            if (!visited[neighbor]) {
                visited[neighbor] = 1;
                if (!flag && is_labeled[neighbor]) flag = 1;
                queue.push_back(neighbor);
            }
        }
    }
    return flag;
}

// Every component, in ascending order of its smallest node. `before_search`
// runs as each search starts; `vcl` receives each node's component flag.
template <class Fetch, class Poll, class BeforeSearch>
Components find_components(std::int32_t num_nodes, Strided<std::uint8_t> visited,
                           Strided<std::uint8_t> is_labeled, Strided<std::uint8_t> vcl, Fetch &fetch,
                           Poll &poll, BeforeSearch &before_search) {
    Components out;
    out.order.reserve(static_cast<std::size_t>(num_nodes > 0 ? num_nodes : 0));
    std::int64_t ticks = 0;
    for (std::int32_t start = 0; start < num_nodes; ++start) {
        if (visited[start]) continue;
        before_search();
        const std::size_t first = out.order.size();
        const std::uint8_t flag = bfs(start, num_nodes, visited, is_labeled, fetch, poll, ticks, out);
        for (std::size_t p = first; p < out.order.size(); ++p) vcl[out.order[p]] = flag;
        out.starts.push_back(first);
        out.flags.push_back(flag);
    }
    return out;
}

}  // namespace kb::pairweave_islands

// The label flood of make_labels, free of Python, on an explicit stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kb::spanprune {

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

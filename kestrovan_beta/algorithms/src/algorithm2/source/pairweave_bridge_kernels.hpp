// Joining unlabelled components to labelled data through the plain k nearest
// neighbour lists. Free of Python: the kernel sees the caller's objects only
// through an access policy `A` that provides
//
//   int32 components_length()            len(components), taken once
//   bool  labelled_entry(ci)             item 1 of component ci, tested for truth
//   int32 open(ci)                       item 0 of component ci; returns its length
//   int32 node(j)                        entry j of the opened component, as int32
//   void  mark_component()               success[item] = True for each item of it
//   bool  label(k)                       input flag of node k (range-checked)
//   bool  success(k)                     joined flag of node k (range-checked)
//   Rows  rows(node)                     the node's neighbour and distance rows
//   void  join(node, knn, w)             two contains and up to four append calls
//   void  begin_pass()                   found_way_nodes = set()
//   void  found(node)                    found_way_nodes.add(node)
//   void  mark_found()                   success[v] = True for v in found_way_nodes
//   bool  all_true()                     no zero entry left in success
//   void  poll()                         a chance to leave on a pending signal
//
// and, for the linking passes, three hooks that let a policy skip work whose
// outcome is already known (components whose nodes are all joined, joined
// prefixes of node lists); a policy that cannot know returns ci + 1 and 0:
//
//   int32 next_component(ci)             the next component worth a visit after ci
//   int32 resume(ci)                     first list position worth a look
//   void  passed_joined(ci, j)           the node at position j was found joined
#pragma once

#include <cstdint>

#include "failure.hpp"
#include "pairweave_strided.hpp"

namespace kb::pairweave_bridge {

using pairweave::low32;
using pairweave::Strided;

struct Rows {
    Strided<const std::int64_t> knn;
    Strided<const float> weights;  // at least as long as knn
};

inline constexpr std::int64_t kPollEvery = 2048;

template <class A>
void connect_unlabeled(A &a) {
    const std::int32_t components_length = a.components_length();
    std::int64_t ticks = 0;
    auto tick = [&] {
        if (++ticks % kPollEvery == 0) a.poll();
    };

    // First pass: one edge from the first node with a neighbour in a labelled
    // component (by the input flags) joins the whole component.
    for (std::int32_t ci = 0; ci < components_length; ++ci) {
        if (a.labelled_entry(ci)) continue;
        const std::int32_t c_length = a.open(ci);
        bool joined = false;
        for (std::int32_t j = 0; j < c_length && !joined; ++j) {
            tick();
            const std::int32_t node = a.node(j);
            const Rows r = a.rows(node);
            for (std::int64_t p = 0; p < r.knn.len; ++p) {
                const std::int32_t knn = low32(r.knn[p]);
                if (a.label(knn)) {
                    a.join(node, knn, static_cast<double>(r.weights[p]));
                    a.mark_component();
                    joined = true;
                    break;
                }
            }
        }
    }

    // Linking passes: each joins at most one node per component, to a node
    // already joined; a pass that joins nothing ends the call.
    while (!a.all_true()) {
        a.begin_pass();
        bool progress = false;
        if (components_length <= 0) fail(Failure::System, "NO PROGRESS :)");
        for (std::int32_t ci = a.next_component(-1); ci < components_length; ci = a.next_component(ci)) {
            tick();
            if (a.labelled_entry(ci)) continue;
            const std::int32_t c_length = a.open(ci);
            for (std::int32_t j = a.resume(ci); j < c_length; ++j) {
                const std::int32_t node = a.node(j);
                if (a.success(node)) {
                    a.passed_joined(ci, j);
                    continue;
                }
                tick();
                const Rows r = a.rows(node);
                bool found = false;
                for (std::int64_t p = 0; p < r.knn.len; ++p) {
                    const std::int32_t knn = low32(r.knn[p]);
                    if (a.success(knn)) {
                        a.join(node, knn, static_cast<double>(r.weights[p]));
                        a.found(node);
                        progress = true;
                        found = true;
                        break;
                    }
                }
                if (found || progress) break;
            }
            a.mark_found();
        }
        if (!progress) fail(Failure::System, "NO PROGRESS :)");
    }
}

}  // namespace kb::pairweave_bridge

// Weighted label propagation. Free of Python: rows come from a fetch functor,
// labels and scores are Strided views of someone else's memory.
//
// A vote is (1 / w)^2 in double precision, the reciprocal taken first. Among
// equal totals the label met first in the neighbour row wins (insertion order,
// strictly-greater test from -1.0), so a NaN total never wins. Labels given
// during a pass are seen by the nodes evaluated after them in the same pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pairweave_strided.hpp"

namespace kb::pairweave_spread {

using pairweave::low32;
using pairweave::Strided;

inline constexpr std::int64_t kPollEvery = 4096;

struct RowPair {
    Strided<const std::int64_t> neighbors;
    Strided<const float> weights;  // at least as long as neighbors
};

// `fetch(i)` gives node i's RowPair; `poll()` runs between evaluations.
template <class Fetch, class Poll>
void propagate(Strided<std::int32_t> labels, Strided<double> scores, std::uint64_t max_iterations,
               double tolerance, Fetch &fetch, Poll &poll) {
    if (max_iterations == 0) return;
    const std::int64_t n = labels.len;
    std::vector<std::pair<std::int32_t, double>> votes;  // insertion-ordered
    std::int64_t ticks = 0;
    for (std::uint64_t pass = 1;; ++pass) {
        double max_diff = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            if (labels[i] != -1) continue;
            if (++ticks % kPollEvery == 0) poll();
            const RowPair r = fetch(i);
            votes.clear();
            for (std::int64_t j = 0; j < r.neighbors.len; ++j) {
                const std::int32_t neighbor = low32(r.neighbors[j]);
                if (neighbor < 0 || neighbor >= n)
                    throw std::out_of_range("neighbour index " + std::to_string(neighbor) + " of node " +
                                            std::to_string(i) + " is out of range for " + std::to_string(n) +
                                            " nodes");
                const std::int32_t label = labels[neighbor];
                if (label == -1) continue;
                const double inv = 1.0 / static_cast<double>(r.weights[j]);
                const double vote = inv * inv;
                bool seen = false;
                for (auto &entry : votes) {
                    if (entry.first == label) {
                        entry.second += vote;
                        seen = true;
                        break;
                    }
                }
                if (!seen) votes.emplace_back(label, vote);
            }
            double best_score = -1.0;
            std::int32_t best_label = -1;
            for (const auto &entry : votes) {
                if (entry.second > best_score) {
                    best_score = entry.second;
                    best_label = entry.first;
                }
            }
            const double diff = std::fabs(scores[i] - best_score);
            scores[i] = best_score;
            labels[i] = best_label;
            if (diff > max_diff) max_diff = diff;
        }
        if (tolerance > max_diff) return;
        if (pass == max_iterations) return;
    }
}

}  // namespace kb::pairweave_spread

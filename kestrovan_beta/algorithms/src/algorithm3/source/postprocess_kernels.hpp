// Post-processing of density clusters, free of Python: the distinct labels,
// the points of each label in index order, and the nearest-centroid choice.
//
// Distances are compared with a strict less-than from +inf, so among equal
// distances the first (smallest) label wins and a NaN or infinite distance
// never wins; when none qualifies the answer is -1.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kb::postprocess {

// The caller's int32 label array, any stride.
struct Labels {
    char *base = nullptr;
    std::int64_t stride = 0;  // bytes
    std::int64_t size = 0;

    std::int32_t &operator[](std::int64_t i) const {
        return *reinterpret_cast<std::int32_t *>(base + i * stride);
    }
};

// The distinct values, ascending.
inline std::vector<std::int32_t> distinct(const Labels &labels) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(labels.size));
    for (std::int64_t i = 0; i < labels.size; ++i) v[static_cast<std::size_t>(i)] = labels[i];
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The members of each key (ascending keys), each in index order: members of
// keys[g] are members[start[g] .. start[g + 1]).
struct Groups {
    std::vector<std::int32_t> keys;
    std::vector<std::int64_t> start;
    std::vector<std::int32_t> members;

    std::int64_t count(std::size_t g) const { return start[g + 1] - start[g]; }
    const std::int32_t *of(std::size_t g) const { return members.data() + start[g]; }
};

// Position of `value` in the ascending `keys`, or -1.
inline std::int64_t find_key(const std::vector<std::int32_t> &keys, std::int32_t value) {
    auto it = std::lower_bound(keys.begin(), keys.end(), value);
    return (it != keys.end() && *it == value) ? it - keys.begin() : -1;
}

// Groups the first `n` entries of `labels` by the given keys (other values skipped).
inline Groups group_by(const Labels &labels, std::int64_t n, std::vector<std::int32_t> keys) {
    Groups g;
    g.keys = std::move(keys);
    const std::size_t k = g.keys.size();
    std::vector<std::int64_t> slot(static_cast<std::size_t>(n), -1);
    g.start.assign(k + 1, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t s = find_key(g.keys, labels[i]);
        slot[static_cast<std::size_t>(i)] = s;
        if (s >= 0) ++g.start[static_cast<std::size_t>(s) + 1];
    }
    for (std::size_t s = 0; s < k; ++s) g.start[s + 1] += g.start[s];
    std::vector<std::int64_t> fill(g.start.begin(), g.start.end() - 1);
    g.members.resize(static_cast<std::size_t>(g.start[k]));
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t s = slot[static_cast<std::size_t>(i)];
        if (s >= 0) g.members[static_cast<std::size_t>(fill[static_cast<std::size_t>(s)]++)] = static_cast<std::int32_t>(i);
    }
    return g;
}

// Nearest of `count` candidates: distance of candidate j at dist[j * step].
inline std::int32_t nearest(const double *dist, std::int64_t step, const std::int32_t *candidates,
                            std::size_t count) {
    double best = std::numeric_limits<double>::infinity();
    std::int32_t label = -1;
    for (std::size_t j = 0; j < count; ++j) {
        const double d = dist[static_cast<std::int64_t>(j) * step];
        if (d < best) {
            best = d;
            label = candidates[j];
        }
    }
    return label;
}

}  // namespace kb::postprocess

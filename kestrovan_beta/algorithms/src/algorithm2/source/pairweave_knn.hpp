// Nearest neighbours of every point among the points themselves, for the
// mutual kNN graph, on the package's spatial index (index_nearest.hpp) with
// squared distances summed four lanes at a time, as the reference tree query
// sums them (kb::spatial::FourLanes).
//
// So a row whose k + 2 nearest squared distances are all different has one
// answer, which the reference query returns too, in the same order; a row with
// equal values among them is reported (first_tie) so that the caller can ask
// the reference query for that row alone. The index's bounds are summed the
// same way and never exceed a distance they stand for, so no point that could
// enter the k + 2 nearest is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "index_nearest.hpp"

namespace kb::pairweave {

// The tree over rows 0 to n - 1 of `points` (n rows of `dims` finite doubles,
// C order) and its leaves by coordinate, for the queries of its own points.
class KnnIndex {
public:
    KnnIndex(const double *points, std::int64_t n, std::int64_t dims)
        : tree_(points, dims, all_rows(n)), columns_(tree_) {}

    std::int64_t size() const { return tree_.size(); }
    // The row at tree position pos: queries taken in tree order share the cache.
    std::int64_t row_at(std::int64_t pos) const { return tree_.original(pos); }

    // The min(k, n) nearest points of the point at tree position pos (itself
    // included), as (squared distance, row) pairs ascending in s.heap, equal
    // squared distances by the smaller row.
    void query(std::int64_t pos, std::int64_t k, kb::spatial::ColumnScratch &s) const {
        kb::spatial::nearest_by_leaves(tree_, columns_, tree_.point(pos), k, s, pos);
    }

private:
    static std::vector<std::int32_t> all_rows(std::int64_t n) {
        std::vector<std::int32_t> rows(static_cast<std::size_t>(n));
        std::iota(rows.begin(), rows.end(), 0);
        return rows;
    }
    kb::spatial::KdTree<kb::spatial::FourLanes> tree_;
    kb::spatial::LeafGroups columns_;
};

// The first position j with sq[j] == sq[j + 1] among the first `count`
// ascending squared distances, or count - 1 when all differ.
inline std::ptrdiff_t first_tie(const double *sq, std::ptrdiff_t count) {
    for (std::ptrdiff_t j = 0; j + 1 < count; ++j)
        if (sq[j] == sq[j + 1]) return j;
    return count - 1;
}

}  // namespace kb::pairweave

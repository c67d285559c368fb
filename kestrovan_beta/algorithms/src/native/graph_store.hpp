// GraphStore: the graph container's storage and rules, free of Python.
//
// A fixed number of lists, each of 64-bit integers (INT64) or 32-bit floats
// (FLOAT32), bounded by `capacity` (three times the max_size given, in 32-bit
// arithmetic). Memory follows the entries held, never the capacity: each list
// is a vector that grows as entries arrive.
//
// Membership: `contains` answers whether a value is in the list. Containers
// built with lookup on keep a hash set for every list that grows past a few
// dozen entries (short lists are scanned, which is faster than hashing); the
// set always holds exactly the distinct values of its list, also after `pop`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "failure.hpp"

namespace kb::graph {

enum DataType : std::uint32_t { INT64 = 0, FLOAT32 = 1 };

// pop_max's rule for which entries hold the maximum, for every scan that must
// agree with it: values taken in scan order from -1.0 up; a larger value
// raises the maximum, an equal one ties with it, a smaller one or NaN is
// passed over.
struct MaxScan {
    enum Step { Skip, Raise, Tie };
    float best = -1.0f;

    Step take(float x) {
        if (x > best) {
            best = x;
            return Raise;
        }
        return x == best ? Tie : Skip;
    }
};

class GraphStore {
public:
    GraphStore(std::size_t count, std::uint32_t dtype, int max_size, bool lookup)
        : count_(count), dtype_(dtype), lookup_(lookup),
          capacity_(static_cast<std::int32_t>(3u * static_cast<std::uint32_t>(max_size))) {
        if (count == 0) return;
        if (dtype == INT64) {
            ints_.resize(count);
            if (lookup) sets_.resize(count);
        } else if (dtype == FLOAT32) {
            floats_.resize(count);
        } else {
            fail(Failure::Value, "Unsupported data type");
        }
    }

    // A new store holding the same lists (and lookup sets) with the same capacity.
    GraphStore copy() const {
        GraphStore out(0, dtype_, 0, lookup_);
        out.count_ = count_;
        out.capacity_ = capacity_;
        out.ints_ = ints_;
        out.floats_ = floats_;
        if (!sets_.empty()) {
            out.sets_.resize(count_);
            for (std::size_t i = 0; i < count_; ++i)
                if (sets_[i]) out.sets_[i] = std::make_unique<std::unordered_set<std::int64_t>>(*sets_[i]);
        }
        return out;
    }

    std::size_t count() const { return count_; }
    std::uint32_t dtype() const { return dtype_; }
    bool lookup() const { return lookup_; }
    std::int32_t capacity() const { return capacity_; }

    // Index checks of append, contains and to_numpy: no counting from the end.
    void check_index(std::int64_t index) const {
        if (index < 0 || static_cast<std::uint64_t>(index) >= count_)
            fail(Failure::Index, "Invalid array index");
    }

    std::int32_t size(std::size_t i) const {
        return static_cast<std::int32_t>(dtype_ == INT64 ? ints_[i].size() : floats_[i].size());
    }
    const std::vector<std::int64_t> &ints(std::size_t i) const { return ints_[i]; }
    const std::vector<float> &floats(std::size_t i) const { return floats_[i]; }

    // Capacity check of append, made before the value is converted.
    void check_room(std::size_t i) const {
        if (size(i) >= capacity_) fail(Failure::Overflow, "Array has reached its maximum size");
    }

    void append_int(std::size_t i, std::int64_t value) {
        auto &list = ints_[i];
        check_room(i);
        list.push_back(value);
        if (!sets_.empty()) {
            try {
                note_appended(i, value);
            } catch (...) {
                list.pop_back();  // a failed set insertion leaves the list as it was
                throw;
            }
        }
    }

    void append_float(std::size_t i, float value) {
        auto &list = floats_[i];
        check_room(i);
        list.push_back(value);
    }

    // Whether `value` is in INT64 list i.
    bool contains(std::size_t i, std::int64_t value) const {
        if (!sets_.empty() && sets_[i]) return sets_[i]->count(value) != 0;
        const auto &list = ints_[i];
        return std::find(list.begin(), list.end(), value) != list.end();
    }

    // pop(list_index, element_index) of the spanprune container; the value
    // removed is returned through the list's element type.
    void check_pop(std::int64_t list_index, std::int64_t element_index) const {
        if (list_index < 0 || static_cast<std::uint64_t>(list_index) >= count_)
            fail(Failure::Index, "List index out of range");
        const std::int32_t n = size(static_cast<std::size_t>(list_index));
        if (n == 0) fail(Failure::Index, "Cannot pop from an empty sublist");
        if (element_index < 0 || element_index >= n) fail(Failure::Index, "Element index out of range");
    }

    std::int64_t pop_int(std::size_t i, std::size_t j) {
        auto &list = ints_[i];
        const std::int64_t value = list[j];
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
        if (!sets_.empty() && sets_[i] && std::find(list.begin(), list.end(), value) == list.end())
            sets_[i]->erase(value);
        return value;
    }

    float pop_float(std::size_t i, std::size_t j) {
        auto &list = floats_[i];
        const float value = list[j];
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
        return value;
    }

    // Finds the largest FLOAT32 value, removes every entry holding it and
    // returns the list indices of the first two such entries in scan order.
    // Comparisons start from -1.0: smaller values and NaN are never collected.
    std::pair<std::size_t, std::size_t> pop_max() {
        std::vector<std::pair<std::size_t, std::size_t>> found;
        MaxScan scan;
        if (dtype_ == FLOAT32) {
            for (std::size_t i = 0; i < count_; ++i) {
                const auto &list = floats_[i];
                for (std::size_t j = 0; j < list.size(); ++j) {
                    const MaxScan::Step step = scan.take(list[j]);
                    if (step == MaxScan::Raise)
                        found.assign(1, {i, j});
                    else if (step == MaxScan::Tie)
                        found.emplace_back(i, j);
                }
            }
        }
        if (found.empty()) fail(Failure::Value, "All sub-arrays are empty, cannot pop max");
        for (auto it = found.rbegin(); it != found.rend(); ++it) {
            auto &list = floats_[it->first];
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(it->second));
        }
        if (found.size() < 2)
            fail(Failure::Index, "pop_max: the maximum occurs only once, so there is no second entry to report");
        return {found[0].first, found[1].first};
    }

private:
    static constexpr std::size_t kSetThreshold = 32;  // lists longer than this get a hash set

    void note_appended(std::size_t i, std::int64_t value) {
        auto &set = sets_[i];
        if (set) {
            set->insert(value);
        } else if (ints_[i].size() > kSetThreshold) {
            set = std::make_unique<std::unordered_set<std::int64_t>>(ints_[i].begin(), ints_[i].end());
        }
    }

    std::size_t count_;
    std::uint32_t dtype_;
    bool lookup_;
    std::int32_t capacity_;
    std::vector<std::vector<std::int64_t>> ints_;
    std::vector<std::vector<float>> floats_;
    std::vector<std::unique_ptr<std::unordered_set<std::int64_t>>> sets_;
};

}  // namespace kb::graph

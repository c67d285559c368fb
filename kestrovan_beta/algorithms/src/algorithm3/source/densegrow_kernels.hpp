// The growth of one density cluster, free of Python.
//
// The neighbour lists stay with the caller: the kernel asks a `Neighbours`
// object for the list of a point (`open(point)` gives an object with `size()`
// and `at(i)`), so it never needs to know how the lists are stored. Every
// array access is checked; a negative index counts from the end.
//
// The queue is a first-in, first-out list whose entries are never reused: its
// capacity bounds the number of appends in one growth (2147483647, the largest
// int32), and the append past it fails with the bounds error. Storage follows
// the entries waiting in it, not the appends made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "failure.hpp"

namespace kb::densegrow {

inline constexpr std::int64_t kQueueCapacity = 2147483647;
inline constexpr const char *kOutOfBounds = "Out of bounds on buffer access (axis 0)";

// A one-dimensional array of the caller's memory, contiguous.
template <class T>
struct Span {
    T *data = nullptr;
    std::int64_t size = 0;

    T &at(std::int64_t i) const {
        if (i < 0) i += size;
        if (i < 0 || i >= size) fail(Failure::Index, kOutOfBounds);
        return data[i];
    }
};

// The queue of one growth, kept by the caller and reused between growths.
class GrowQueue {
public:
    void reset() {
        buf_.clear();
        head_ = 0;
        appended_ = 0;
    }
    bool empty() const { return head_ == buf_.size(); }
    void push(std::int32_t v) {
        if (appended_ >= kQueueCapacity) fail(Failure::Index, kOutOfBounds);
        buf_.push_back(v);
        ++appended_;
    }
    std::int32_t pop() {
        const std::int32_t v = buf_[head_++];
        // Drop the taken entries once they are the larger half of the storage.
        if (head_ >= 4096 && 2 * head_ >= buf_.size()) {
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return v;
    }

private:
    std::vector<std::int32_t> buf_;
    std::size_t head_ = 0;
    std::int64_t appended_ = 0;
};

// A queue that lives in an array handed over by the caller: entries are
// written into and read back from that array, which bounds the appends.
class ArrayQueue {
public:
    explicit ArrayQueue(Span<std::int32_t> s)
        : s_(s), cap_(s.size < kQueueCapacity ? s.size : kQueueCapacity) {}
    bool empty() const { return start_ == end_; }
    void push(std::int32_t v) {
        if (end_ >= cap_) fail(Failure::Index, kOutOfBounds);
        s_.data[end_++] = v;
    }
    std::int32_t pop() { return s_.data[start_++]; }

private:
    Span<std::int32_t> s_;
    std::int64_t cap_;
    std::int64_t start_ = 0, end_ = 0;
};

struct Arrays {
    Span<const std::int32_t> labels;   // input classes, only read
    Span<std::int32_t> cluster_labels;  // written
    Span<std::int8_t> visited;          // written
};

// Breadth-first growth of cluster `cluster_id` from `point_idx`. A point is
// claimed unless it is visited with a label other than -1; a claimed point
// spreads when it is labelled or has at least `min_samples` neighbours, and
// then queues every neighbour that is unlabelled or of class `cluster_id`.
// `tick` runs once per taken entry (interrupt checks).
template <class Neighbours, class Queue, class Tick>
void expand_cluster(const Arrays &a, int min_samples, std::int64_t point_idx, int cluster_id,
                    Neighbours &nb, Queue &queue, Tick &&tick) {
    // The queue holds 32-bit indices: a seed beyond them is out of bounds rather
    // than silently taken modulo 2**32.
    if (point_idx < INT32_MIN || point_idx > INT32_MAX) fail(Failure::Index, kOutOfBounds);
    queue.push(static_cast<std::int32_t>(point_idx));
    while (!queue.empty()) {
        tick();
        const std::int32_t current = queue.pop();
        if (a.visited.at(current) != 0 && a.cluster_labels.at(current) != -1) continue;
        a.visited.at(current) = 1;
        a.cluster_labels.at(current) = cluster_id;
        auto neighbors = nb.open(current);
        const std::int32_t n_neighbors = static_cast<std::int32_t>(neighbors.size());
        if (a.labels.at(current) >= 0 || n_neighbors >= min_samples) {
            for (std::int32_t i = 0; i < n_neighbors; ++i) {
                const std::int32_t idx = neighbors.at(i);
                const std::int32_t label = a.labels.at(idx);
                if (label < 0 || label == cluster_id) queue.push(idx);
            }
        }
    }
}

// The driver's three passes over `n` points. `length(i)` is the size of point
// i's neighbourhood; `expand(i, cluster_id)` grows one cluster. Pass 1 seeds
// the labelled points that are not core points, pass 2 the labelled core
// points, pass 3 numbers what is left -2, -3, ... as found; a non-core point
// seen in pass 3 is marked visited but stays claimable as a border point.
// The passes take the points in the order 0 to n - 1; point i sits at index
// place(i) of the arrays, of `length` and of `expand`.
template <class Length, class Expand, class Tick, class Place>
void run_passes(const Arrays &a, std::int32_t n, int min_samples, Length &&length, Expand &&expand, Tick &&tick,
                Place &&place) {
    for (int core = 0; core < 2; ++core) {
        for (std::int32_t i = 0; i < n; ++i) {
            tick();
            const std::int32_t p = place(i);
            if (a.visited.at(p) != 0 || a.labels.data[p] < 0) continue;
            if ((length(p) >= min_samples) == (core == 1)) expand(p, a.labels.data[p]);
        }
    }
    std::int64_t cluster_id = -2;
    for (std::int32_t i = 0; i < n; ++i) {
        tick();
        const std::int32_t p = place(i);
        if (a.visited.at(p) != 0) continue;
        if (length(p) < min_samples) {
            a.visited.at(p) = 1;
            continue;
        }
        expand(p, static_cast<int>(cluster_id));
        --cluster_id;
    }
}

template <class Length, class Expand, class Tick>
void run_passes(const Arrays &a, std::int32_t n, int min_samples, Length &&length, Expand &&expand, Tick &&tick) {
    run_passes(a, n, min_samples, length, expand, tick, [](std::int32_t i) { return i; });
}

}  // namespace kb::densegrow

// Binding helpers shared by pairweave_islands, pairweave_bridge and
// pairweave_spread: reading graph lists and array rows as Strided views.
//
// An exact GraphWrapper (of either module) is read directly from its store;
// any other object goes through its to_numpy method, as callers of the Python
// API would see it, and the result is checked like a typed local array. The
// view a fetch returns stays valid until the next fetch from the same source.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "buffer.hpp"
#include "graph_api.hpp"
#include "module.hpp"
#include "pairweave_strided.hpp"

namespace kb::pairweave {

template <class T>
Strided<T> strided_of(const py::Buffer &b) {
    return Strided<T>{b.bytes(), b.stride(0), static_cast<std::int64_t>(b.shape(0))};
}

inline void poll_signals() {
    if (PyErr_CheckSignals() < 0) throw_error_already_set();
}

// The rows of a graph container, element type T (int64_t or float).
template <class T>
class GraphRows {
public:
    // `what` names the container in messages ("connections", "weights");
    // `spec` is the typed local that receives a to_numpy result.
    GraphRows(PyObject *graph, const char *what, const py::BufferSpec &spec)
        : graph_(graph), what_(what), spec_(spec) {
        static PyObject *to_numpy = py::interned("to_numpy");
        name_ = to_numpy;
        graph::GraphStore *s = graph::exact_store(graph);
        const std::uint32_t want = std::is_same_v<T, float> ? graph::FLOAT32 : graph::INT64;
        if (s && s->dtype() == want) store_ = s;
    }

    // Whether fetch(i) reads the store (no Python code runs) for this index.
    bool direct(std::int64_t i) const {
        return store_ && i >= 0 && static_cast<std::uint64_t>(i) < store_->count();
    }

    Strided<const T> fetch(std::int64_t i) {
        if (store_ && i >= 0 && static_cast<std::uint64_t>(i) < store_->count()) {
            if constexpr (std::is_same_v<T, float>) {
                const auto &v = store_->floats(static_cast<std::size_t>(i));
                return Strided<const T>::contiguous(v.data(), static_cast<std::int64_t>(v.size()));
            } else {
                const auto &v = store_->ints(static_cast<std::size_t>(i));
                return Strided<const T>::contiguous(v.data(), static_cast<std::int64_t>(v.size()));
            }
        }
        buffer_ = py::Buffer();
        Ref index = py::py_long(i);
        held_ = py::call_method(graph_, name_, index.get());
        buffer_ = py::array_local(held_.get(), spec_);
        if (buffer_.is_none())
            raise_format(PyExc_TypeError, "%s.to_numpy(%lld) returned None instead of an array", what_,
                         static_cast<long long>(i));
        return strided_of<const T>(buffer_);
    }

private:
    PyObject *graph_;
    const char *what_;
    py::BufferSpec spec_;
    PyObject *name_;
    graph::GraphStore *store_ = nullptr;
    Ref held_;
    py::Buffer buffer_;
};

// A private copy of a row, for a row read in place that must outlive Python
// code run by a later fetch (which could change the list it points into).
template <class T>
Strided<const T> keep_copy(Strided<const T> row, std::vector<T> &scratch) {
    scratch.resize(static_cast<std::size_t>(row.len));
    for (std::int64_t j = 0; j < row.len; ++j) scratch[static_cast<std::size_t>(j)] = row[j];
    return Strided<const T>::contiguous(scratch.data(), row.len);
}

}  // namespace kb::pairweave

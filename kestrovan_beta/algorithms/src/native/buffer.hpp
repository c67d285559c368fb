// Typed views of the caller's memory through the buffer protocol. Nothing is
// copied: a view reads (and, when writable, writes) the exporter's memory and
// releases it in its destructor.
//
// The checks run in a fixed order: the exporter refuses read-only or
// non-contiguous memory first (flags of the request), then contiguity for
// exporters that do not refuse, then the number of dimensions, then the
// element format by kind and size.
#pragma once

#include <cstdint>

#include "ref.hpp"

namespace kb::py {

// What a parameter declares: `double[:, ::1]` is {"double", 'R', 8, 2, true, false}.
struct BufferSpec {
    const char *type_name;  // quoted in dtype messages
    char group;             // 'I' signed int, 'U' unsigned int, 'R' real, 'H' char (any sign)
    Py_ssize_t itemsize;
    int ndim;
    bool c_contiguous;
    bool read_only;  // `const`: a read-only buffer is accepted
};

template <class T> struct ElementOf;
template <> struct ElementOf<double> { static constexpr char group = 'R'; };
template <> struct ElementOf<float> { static constexpr char group = 'R'; };
template <> struct ElementOf<std::int64_t> { static constexpr char group = 'I'; };
template <> struct ElementOf<std::int32_t> { static constexpr char group = 'I'; };
template <> struct ElementOf<std::int8_t> { static constexpr char group = 'I'; };
template <> struct ElementOf<std::uint8_t> { static constexpr char group = 'U'; };
template <> struct ElementOf<char> { static constexpr char group = 'H'; };

template <class T>
constexpr BufferSpec spec_of(const char *type_name, int ndim, bool c_contiguous, bool read_only = false) {
    return BufferSpec{type_name, ElementOf<T>::group, static_cast<Py_ssize_t>(sizeof(T)), ndim,
                      c_contiguous, read_only};
}

class Buffer {
public:
    Buffer() = default;
    // None gives an empty view (is_none()); anything else must pass the checks.
    Buffer(PyObject *obj, const BufferSpec &spec);
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Buffer(Buffer &&other) noexcept;
    Buffer &operator=(Buffer &&other) noexcept;
    ~Buffer();

    bool is_none() const { return !held_; }
    Py_ssize_t shape(int d) const { return held_ ? shape_[d] : 0; }
    Py_ssize_t stride(int d) const { return held_ ? stride_[d] : 0; }  // in bytes
    char *bytes() const { return static_cast<char *>(view_.buf); }

    template <class T> T *data() const { return reinterpret_cast<T *>(view_.buf); }
    // Element i of a one-dimensional view, through its stride.
    template <class T> T &at(Py_ssize_t i) const {
        return *reinterpret_cast<T *>(bytes() + i * stride_[0]);
    }
    // Element (i, j) of a two-dimensional view.
    template <class T> T &at(Py_ssize_t i, Py_ssize_t j) const {
        return *reinterpret_cast<T *>(bytes() + i * stride_[0] + j * stride_[1]);
    }

private:
    void release() noexcept;
    void validate(const BufferSpec &spec);
    Py_buffer view_{};
    bool held_ = false;
    Py_ssize_t shape_[2] = {0, 0};
    Py_ssize_t stride_[2] = {0, 0};
};

// The value assigned to a typed local array must be None or an ndarray:
// "Cannot convert %.200s to %.200s" otherwise; then the checks of Buffer.
Buffer array_local(PyObject *value, const BufferSpec &spec);

// Validate the dimensions and element format of an exported buffer against
// `spec` (shared by Buffer and by native fast paths that imitate a view).
void check_dtype_format(const char *format, Py_ssize_t itemsize, const BufferSpec &spec);

}  // namespace kb::py

/*
 * Builds typed views of exported buffers and checks them. The constructor requests a view with
 * flags taken from the BufferSpec. validate then checks contiguity and the number of dimensions,
 * checks the element format through check_dtype_format, and copies shape and strides into the
 * two-slot arrays that at() reads. A Buffer owns its view while held_ is set; a move hands that
 * ownership over, and the destructor gives it back.
 */
#include "buffer.hpp"

#include <cctype>
#include <utility>

#include "numpy.hpp"

namespace kb::py {

namespace {

// Groups compared with BufferSpec::group: 'c' is a char of either sign, 's' and 'p' count as
// signed, '?' as unsigned, and 0 marks a character with no group.
char group_of(char c) {
    switch (c) {
    case 'c': return 'H';
    case 'b': case 'h': case 'i': case 'l': case 'q': case 's': case 'p': return 'I';
    case '?': case 'B': case 'H': case 'I': case 'L': case 'Q': return 'U';
    case 'f': case 'd': case 'g': return 'R';
    case 'O': return 'O';
    case 'P': return 'P';
    default: return 0;
    }
}

Py_ssize_t native_size(char c) {
    switch (c) {
    case 'c': case 'b': case 'B': case '?': case 's': case 'p': return 1;
    case 'h': case 'H': return sizeof(short);
    case 'i': case 'I': return sizeof(int);
    case 'l': case 'L': return sizeof(long);
    case 'q': case 'Q': return sizeof(long long);
    case 'f': return sizeof(float);
    case 'd': return sizeof(double);
    case 'g': return sizeof(long double);
    case 'O': case 'P': return sizeof(void *);
    default: return 0;
    }
}

// Fixed sizes for the '=' and '<' prefixes, independent of the platform; 'g', 'O' and 'P' fall
// back to their native size.
Py_ssize_t standard_size(char c) {
    switch (c) {
    case 'c': case 'b': case 'B': case '?': case 's': case 'p': return 1;
    case 'h': case 'H': return 2;
    case 'i': case 'I': case 'l': case 'L': case 'f': return 4;
    case 'q': case 'Q': case 'd': return 8;
    default: return native_size(c);
    }
}

const char *describe(char c, bool complex) {
    switch (c) {
    case 'c': return "'char'";
    case 'b': return "'signed char'";
    case 'B': return "'unsigned char'";
    case '?': return "'bool'";
    case 'h': return "'short'";
    case 'H': return "'unsigned short'";
    case 'i': return "'int'";
    case 'I': return "'unsigned int'";
    case 'l': return "'long'";
    case 'L': return "'unsigned long'";
    case 'q': return "'long long'";
    case 'Q': return "'unsigned long long'";
    case 'f': return complex ? "'complex float'" : "'float'";
    case 'd': return complex ? "'complex double'" : "'double'";
    case 'g': return complex ? "'complex long double'" : "'long double'";
    case 'T': return "a struct";
    case 'O': return "Python object";
    case 'P': return "a pointer";
    case 's': case 'p': return "a string";
    case 0: return "end of data";
    default: return "unparsable format string";
    }
}

[[noreturn]] void raise_mismatch(const BufferSpec &spec, const char *got) {
    raise_format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                 spec.type_name, "'", got);
}

}  // namespace

void check_dtype_format(const char *format, Py_ssize_t itemsize, const BufferSpec &spec) {
    // Under the buffer protocol, a missing format means unsigned bytes.
    const char *f = format ? format : "B";
    bool standard = false;
    switch (*f) {
    case '@': case '^': ++f; break;
    case '=': case '<': standard = true; ++f; break;
    case '>': case '!':
        throw PyError(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
    default: break;
    }
    while (std::isdigit(static_cast<unsigned char>(*f))) ++f;  // a repeat count of one element
    bool complex = false;
    if (*f == 'Z') {
        complex = true;
        ++f;
    }
    const char c = *f;
    // A struct or an empty format cannot match any spec; "T{...}" reports "but got a struct".
    if (c == 'T' || c == 0) raise_mismatch(spec, describe(c, false));
    const char group = group_of(c);
    if (!group)
        raise_format(PyExc_ValueError, "Unexpected format string character: '%c'", c);
    // For example, "<q" gives the standard size 8 and "Zd" gives 16. A complex format takes group
    // 'C', so it matches only a spec whose group is 'C'.
    const Py_ssize_t size = (standard ? standard_size(c) : native_size(c)) * (complex ? 2 : 1);
    const char g = complex ? 'C' : group;
    // A char on either side matches any element of equal size. A spec of group 'H' with itemsize 1
    // accepts 'b', 'B' or '?', and a 'c' format fits any one-byte spec.
    const bool sign_free = (spec.group == 'H' || g == 'H') && spec.itemsize == size;
    if ((spec.itemsize != size || spec.group != g) && !sign_free) raise_mismatch(spec, describe(c, complex));
    // Only one element is accepted: "dd" reports a mismatch naming the second 'double'.
    if (f[1] != 0) raise_mismatch(spec, describe(f[1], false));
    if (itemsize != spec.itemsize)
        raise_format(PyExc_ValueError,
                     "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                     itemsize, itemsize > 1 ? "s" : "", spec.type_name, spec.itemsize,
                     spec.itemsize > 1 ? "s" : "");
}

Buffer::Buffer(PyObject *obj, const BufferSpec &spec) {
    if (obj == Py_None) return;
    // The exporter is asked first, so it can refuse read-only or non-contiguous memory with its
    // own error. A spec not marked read_only requests a writable view.
    int flags = PyBUF_FORMAT | (spec.c_contiguous ? PyBUF_C_CONTIGUOUS : PyBUF_STRIDES);
    if (!spec.read_only) flags |= PyBUF_WRITABLE;
    require_status(PyObject_GetBuffer(obj, &view_, flags));
    // Set before validate so that the catch below releases the view.
    held_ = true;
    try {
        validate(spec);
    } catch (...) {
        release();  // the destructor of a half-built view does not run
        throw;
    }
}

void Buffer::validate(const BufferSpec &spec) {
    // Walks from the last dimension, whose stride must equal the itemsize; each outer stride must
    // be the inner stride times the inner extent. Extents of 0 or 1 are skipped. Example: a (3, 4)
    // double array needs strides 32 and 8.
    if (spec.c_contiguous && view_.strides) {
        Py_ssize_t expected = view_.itemsize;
        for (int d = view_.ndim - 1; d >= 0; --d) {
            if (view_.shape[d] > 1 && view_.strides[d] != expected)
                raise_format(PyExc_ValueError, "C-contiguous buffer is not contiguous in dimension %d", d);
            expected *= view_.shape[d];
        }
    }
    if (view_.ndim != spec.ndim)
        raise_format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     spec.ndim, view_.ndim);
    check_dtype_format(view_.format, view_.itemsize, spec);
    for (int d = 0; d < spec.ndim; ++d) {
        // A view without shape takes its single extent from len / itemsize.
        shape_[d] = view_.shape ? view_.shape[d] : view_.len / view_.itemsize;
        stride_[d] = view_.strides ? view_.strides[d] : 0;
    }
    if (!view_.strides) {  // exporter gave C layout without strides
        // Example: shape (3, 4) with 8-byte items gives strides 32 and 8.
        Py_ssize_t s = view_.itemsize;
        for (int d = spec.ndim - 1; d >= 0; --d) {
            stride_[d] = s;
            s *= shape_[d];
        }
    }
}

Buffer::Buffer(Buffer &&other) noexcept { *this = std::move(other); }

Buffer &Buffer::operator=(Buffer &&other) noexcept {
    if (this != &other) {
        release();
        view_ = other.view_;
        held_ = other.held_;
        shape_[0] = other.shape_[0];
        shape_[1] = other.shape_[1];
        stride_[0] = other.stride_[0];
        stride_[1] = other.stride_[1];
        // The source is emptied so that its destructor releases nothing.
        other.held_ = false;
        other.view_ = Py_buffer{};
    }
    return *this;
}

void Buffer::release() noexcept {
    if (held_) {
        PyBuffer_Release(&view_);
        held_ = false;
    }
}

Buffer::~Buffer() { release(); }

// PyArray_Check accepts ndarray subclasses; the message names the ndarray type through
// PyArray_Type's tp_name.
Buffer array_local(PyObject *value, const BufferSpec &spec) {
    if (value != Py_None && !PyArray_Check(value))
        raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name,
                     PyArray_Type.tp_name);
    return Buffer(value, spec);
}

}  // namespace kb::py

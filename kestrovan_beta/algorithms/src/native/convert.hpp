// Scalar argument conversions. Each takes a borrowed object and returns the C
// value or throws with the Python error set, using the binding's messages.
#pragma once

#include <cstdint>

#include "ref.hpp"

namespace kb::py {

// `int`: 32-bit signed. Non-int objects go through their type's __int__.
int to_int(PyObject *o);
// `int64_t` / `ITYPE_t`.
std::int64_t to_int64(PyObject *o);
// `size_t`: negative values give "can't convert negative value to size_t".
std::size_t to_size_t(PyObject *o);
// An unsigned 32-bit enumeration; `enum_name` completes the overflow messages.
std::uint32_t to_enum32(PyObject *o, const char *enum_name);
// `Py_ssize_t`: only objects usable as an index.
Py_ssize_t to_ssize(PyObject *o);
// `double`: Python's float conversion.
double to_double(PyObject *o);
// `bint`: the truth value; nullptr (an absent optional) and None are false.
bool to_bint(PyObject *o);

// Parameters typed as an extension type, `ndarray`, `list`, `set` or `str`:
// raises "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
// `exact` refuses subclasses (builtin list, set, str parameters).
void arg_type_test(PyObject *o, PyTypeObject *type, const char *param, bool none_allowed,
                   bool exact);

// A value assigned to a local of a fixed Python type (list, tuple):
// "Expected %s, got %.200s"; None passes.
void expect_exact(PyObject *o, PyTypeObject *type, const char *type_name);

// Single-precision rounding of a double: magnitudes beyond the float range
// become infinities, NaN stays NaN.
float to_float32(double d) noexcept;

}  // namespace kb::py

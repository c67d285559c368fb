/*
 * Converts borrowed objects to C scalars, throwing with the Python error set on failure. The
 * integer conversions first turn the object into an int through as_pylong and then read it with a
 * C API call whose error result is checked. The size_t and enum conversions test the sign first.
 */
#include "convert.hpp"

#include <cfloat>
#include <climits>
#include <cmath>

namespace kb::py {

namespace {

// An int (or subclass) unchanged; anything else through its type's __int__.
Ref as_pylong(PyObject *o) {
    // A float goes through float.__int__ and truncates, so 2.7 gives 2.
    if (PyLong_Check(o)) return Ref::borrow(o);
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_int) throw PyError(PyExc_TypeError, "an integer is required");
    Ref r = require(nb->nb_int(o));
    if (!PyLong_Check(r.get()))
        raise_format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(r.get())->tp_name);
    return r;
}

bool is_negative(PyObject *pylong) {
    // The overflow form does not raise for values beyond long: overflow is -1 below LONG_MIN.
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(pylong, &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error_already_set();
    return overflow < 0 || (overflow == 0 && v < 0);
}

}  // namespace

int to_int(PyObject *o) {
    Ref v = as_pylong(o);
    long x = PyLong_AsLong(v.get());
    if (x == -1 && PyErr_Occurred()) throw_error_already_set();
    // Where long is 64 bits, 2**31 passes PyLong_AsLong and is refused here.
    if (x < INT_MIN || x > INT_MAX)
        throw PyError(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(x);
}

std::int64_t to_int64(PyObject *o) {
    Ref v = as_pylong(o);
    long x = PyLong_AsLong(v.get());
    if (x == -1 && PyErr_Occurred()) throw_error_already_set();
    return static_cast<std::int64_t>(x);
}

std::size_t to_size_t(PyObject *o) {
    Ref v = as_pylong(o);
    // Tested first so that a negative value gets this message instead of PyLong_AsUnsignedLong's
    // own.
    if (is_negative(v.get()))
        throw PyError(PyExc_OverflowError, "can't convert negative value to size_t");
    unsigned long x = PyLong_AsUnsignedLong(v.get());
    if (x == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_error_already_set();
    return static_cast<std::size_t>(x);
}

std::uint32_t to_enum32(PyObject *o, const char *enum_name) {
    Ref v = as_pylong(o);
    if (is_negative(v.get()))
        raise_format(PyExc_OverflowError, "can't convert negative value to enum %s", enum_name);
    unsigned long x = PyLong_AsUnsignedLong(v.get());
    if (x == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_error_already_set();
    if (x > UINT32_MAX)
        raise_format(PyExc_OverflowError, "value too large to convert to enum %s", enum_name);
    return static_cast<std::uint32_t>(x);
}

Py_ssize_t to_ssize(PyObject *o) {
    // Goes through __index__, so a float raises TypeError and an out-of-range int raises
    // OverflowError.
    Py_ssize_t x = PyNumber_AsSsize_t(o, PyExc_OverflowError);
    if (x == -1 && PyErr_Occurred()) throw_error_already_set();
    return x;
}

double to_double(PyObject *o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double x = PyFloat_AsDouble(o);
    // -1.0 is also a valid result, so only a pending error marks a failure.
    if (x == -1.0 && PyErr_Occurred()) throw_error_already_set();
    return x;
}

bool to_bint(PyObject *o) {
    if (!o || o == Py_None || o == Py_False) return false;
    if (o == Py_True) return true;
    return require_status(PyObject_IsTrue(o)) != 0;
}

void arg_type_test(PyObject *o, PyTypeObject *type, const char *param, bool none_allowed,
                   bool exact) {
    if (o == Py_None && none_allowed) return;
    if (exact ? Py_IS_TYPE(o, type) : PyObject_TypeCheck(o, type)) return;
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, type->tp_name, Py_TYPE(o)->tp_name);
}

void expect_exact(PyObject *o, PyTypeObject *type, const char *type_name) {
    if (o == Py_None || Py_IS_TYPE(o, type)) return;
    raise_format(PyExc_TypeError, "Expected %s, got %.200s", type_name, Py_TYPE(o)->tp_name);
}

float to_float32(double d) noexcept {
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
        // Round to nearest: past FLT_MAX plus half an ulp the value is infinite.
        const double limit = 0x1.ffffffp127;
        // Clamping here keeps out-of-range finite values away from the cast, where C++ leaves the
        // result undefined.
        float big = std::fabs(d) >= limit ? INFINITY : FLT_MAX;
        return d < 0 ? -big : big;
    }
    return static_cast<float>(d);
}

}  // namespace kb::py

/*
 * Parses calls given as a flat array of positional values followed by keyword values, plus a tuple
 * of keyword names. Signature matches these against parameter names, and Params then fills omitted
 * trailing parameters from defaults, converts scalar slots by Kind and type-tests object slots, in
 * that order. Interned names and default values are created lazily on first use and kept as raw
 * references for as long as the object lives. Params also renders the signature line, the defaults
 * tuple and annotations, and flatten_call turns a tuple-and-dict call into the same flat form.
 */
#include "args.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "convert.hpp"
#include "function.hpp"
#include "numpy.hpp"

namespace kb::py {

Signature::Signature(const char *function_name, std::initializer_list<const char *> names,
                     int required)
    : function_name_(function_name), names_(names), required_(required) {}

Signature::Signature(const char *function_name, std::vector<const char *> names, int required)
    : function_name_(function_name), names_(std::move(names)), required_(required) {}

// Names are first held in Refs, so if one interning fails the earlier ones are released and
// interned_ stays empty, to be retried on the next call.
void Signature::intern() const {
    if (!interned_.empty() || names_.empty()) return;
    std::vector<Ref> made;
    for (const char *n : names_) made.push_back(require(PyUnicode_InternFromString(n)));
    for (Ref &m : made) interned_.push_back(m.release());
}

// With required 2 and total 3, one argument gives "at least 2 positional arguments (1 given)" and
// four give "at most 3"; when required equals total the word is "exactly".
void Signature::raise_count(Py_ssize_t found) const {
    const Py_ssize_t total = size();
    const bool exact = required_ == total;
    Py_ssize_t expected;
    const char *how;
    if (found < required_) {
        expected = required_;
        how = "at least";
    } else {
        expected = total;
        how = "at most";
    }
    if (exact) how = "exactly";
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name_, how, expected, expected == 1 ? "" : "s", found);
}

// Index of the parameter named `key`, or -1: the interned pointer first, then
// the value.
int Signature::find(PyObject *key) const {
    // Keys are usually the interned strings themselves, so a pointer match is tried first and the
    // slower value comparison only afterwards.
    for (int i = 0; i < size(); ++i)
        if (interned_[i] == key) return i;
    for (int i = 0; i < size(); ++i) {
        int eq = PyUnicode_Compare(interned_[i], key);
        // PyUnicode_Compare returns -1 both for "less than" and on an error, so the error state
        // decides which it was.
        if (eq == -1 && PyErr_Occurred()) throw_error_already_set();
        if (eq == 0) return i;
    }
    return -1;
}

void Signature::parse(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      PyObject **out) const {
    intern();
    const int total = size();
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Too many positional arguments are reported before anything else.
    if (nargs > total) raise_count(nargs);
    for (int i = 0; i < total; ++i) out[i] = i < nargs ? args[i] : nullptr;
    // Without keywords, only the required count remains to be checked.
    if (nkw == 0) {
        if (nargs < required_) raise_count(nargs);
        return;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, k)))
            raise_format(PyExc_TypeError, "%.200s() keywords must be strings", function_name_);
    // In the vectorcall layout, keyword values follow the positional ones, in the order of
    // kwnames.
    PyObject *const *kwvalues = args + nargs;
    // Parameters not given by position are taken from the keywords in order; a
    // missing required one is reported before any keyword is judged.
    Py_ssize_t used = 0;
    for (int i = static_cast<int>(nargs); i < total; ++i) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            if (key == interned_[i] || PyUnicode_Compare(key, interned_[i]) == 0) {
                out[i] = kwvalues[k];
                ++used;
                break;
            }
        }
        check_error();
        // The count reported is the number of parameters filled so far: with required 3, one
        // positional argument and no keyword for the second parameter, the message reads "(1
        // given)".
        if (!out[i] && i < required_) raise_count(i);
    }
    // When every keyword matched a parameter after the positional ones, nothing is left to report;
    // otherwise the first keyword that is unknown, or that names a parameter already given by
    // position, raises.
    if (used == nkw) return;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int idx = find(key);
        if (idx < 0)
            raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         function_name_, key);
        if (idx < nargs)
            raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         function_name_, key);
    }
}

// ---- parameter tables -------------------------------------------------------

namespace {

std::vector<const char *> names_of(const std::vector<Param> &params) {
    std::vector<const char *> names;
    for (const Param &p : params) names.push_back(p.name);
    return names;
}

// Only leading parameters without a default count as required; make_defaults rejects a parameter
// without a default that comes after one with a default.
int required_of(const std::vector<Param> &params) {
    int n = 0;
    while (n < static_cast<int>(params.size()) && !params[static_cast<std::size_t>(n)].fallback) ++n;
    return n;
}

// nullptr is returned for kinds with no plain type word; signature_line handles Array separately
// and writes no type for the others.
const char *kind_text(Kind kind) {
    switch (kind) {
    case Kind::Int: return "int";
    case Kind::Int64: return "int64_t";
    case Kind::SizeT: return "size_t";
    case Kind::Ssize: return "Py_ssize_t";
    case Kind::Double: return "double";
    case Kind::Bint: return "bint";
    case Kind::Str: return "str";
    case Kind::NdArray: return "ndarray";
    case Kind::List: return "list";
    case Kind::Set: return "set";
    default: return nullptr;
    }
}

// `const double[:, ::1]`: one colon per dimension, the last `::1` when contiguous.
std::string array_text(const BufferSpec &spec) {
    std::string t = spec.read_only ? "const " : "";
    t += spec.type_name;
    t += '[';
    for (int d = 0; d < spec.ndim; ++d) {
        if (d) t += ", ";
        t += spec.c_contiguous && d == spec.ndim - 1 ? "::1" : ":";
    }
    return t + ']';
}

// The value of a default as written: None, True, False, a quoted string, or a
// number (a float for a double parameter).
Ref default_value(const Param &p) {
    const char *text = p.fallback;
    if (std::strcmp(text, "None") == 0) return Ref::borrow(Py_None);
    if (std::strcmp(text, "True") == 0) return Ref::borrow(Py_True);
    if (std::strcmp(text, "False") == 0) return Ref::borrow(Py_False);
    const std::size_t len = std::strlen(text);
    if (len >= 2 && text[0] == '\'' && text[len - 1] == '\'') {
        Ref s = require(PyUnicode_FromStringAndSize(text + 1, static_cast<Py_ssize_t>(len - 2)));
        PyObject *raw = s.release();
        PyUnicode_InternInPlace(&raw);
        return Ref::steal(raw);
    }
    if (p.kind == Kind::Double) {
        char *end = nullptr;
        const double d = std::strtod(text, &end);
        if (end != text + len) raise_format(PyExc_SystemError, "bad default %s of %s", text, p.name);
        return require(PyFloat_FromDouble(d));
    }
    char *end = nullptr;
    Ref v = require(PyLong_FromString(text, &end, 10));
    if (end != text + len) raise_format(PyExc_SystemError, "bad default %s of %s", text, p.name);
    return v;
}

}  // namespace

const Arguments::Slot &Arguments::scalar(int i, Kind kind) const {
    const Slot &s = slots_[static_cast<std::size_t>(i)];
    // Reading a slot with the accessor of another kind is a programming error, so it throws
    // logic_error rather than a Python exception.
    if (s.kind != kind) throw std::logic_error("argument read with the accessor of another kind");
    return s;
}

Arguments::Slot &Arguments::slot(int i, Kind kind) {
    Slot &s = slots_[static_cast<std::size_t>(i)];
    if (s.kind != kind) throw std::logic_error("argument read with the accessor of another kind");
    return s;
}

Params::Params(const char *function_name, std::initializer_list<Param> params, const char *returns)
    : params_(params), matcher_(function_name, names_of(params_), required_of(params_)), returns_(returns) {}

// The check against kMaxParams matters because parse copies arguments into a fixed array of that
// size.
void Params::make_defaults() const {
    if (!default_values_.empty()) return;
    if (params_.size() > static_cast<std::size_t>(kMaxParams))
        raise_format(PyExc_SystemError, "%s() has more than %d parameters", function_name(), kMaxParams);
    std::vector<Ref> made;
    for (std::size_t i = static_cast<std::size_t>(required_of(params_)); i < params_.size(); ++i) {
        if (!params_[i].fallback)
            raise_format(PyExc_SystemError, "%s(): parameter %s without a default follows one with a default",
                         function_name(), params_[i].name);
        made.push_back(default_value(params_[i]));
    }
    // With no defaults, None is stored anyway so that a non-empty vector marks the work done;
    // defaults() returns None before it would read this entry.
    if (made.empty()) made.push_back(Ref::borrow(Py_None));  // marks the work done
    for (Ref &r : made) default_values_.push_back(r.release());
}

Ref Params::defaults() const {
    make_defaults();
    const std::size_t first = static_cast<std::size_t>(required_of(params_));
    // When every parameter is required, the result is None rather than an empty tuple.
    if (first == params_.size()) return Ref::borrow(Py_None);
    Ref t = require(PyTuple_New(static_cast<Py_ssize_t>(params_.size() - first)));
    for (std::size_t i = first; i < params_.size(); ++i)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i - first), Py_NewRef(default_values_[i - first]));
    return t;
}

Ref Params::annotations() const {
    Ref d = require(PyDict_New());
    for (const Param &p : params_) {
        if (!p.annotation) continue;
        Ref value = require(PyUnicode_FromString(p.annotation));
        require_status(PyDict_SetItemString(d.get(), p.name, value.get()));
    }
    return d;
}

std::string Params::signature_line() const {
    std::string line = function_name();
    line += '(';
    for (std::size_t i = 0; i < params_.size(); ++i) {
        const Param &p = params_[i];
        if (i) line += ", ";
        // An empty type_text suppresses the type word; without type_text an array uses its buffer
        // text and a scalar uses kind_text, so "p" of Kind::Int with default 2 renders as "int
        // p=2".
        if (p.type_text) {
            if (*p.type_text) {
                line += p.type_text;
                line += ' ';
            }
        } else if (p.kind == Kind::Array) {
            line += array_text(*p.array) + ' ';
        } else if (const char *t = kind_text(p.kind)) {
            line += t;
            line += ' ';
        }
        line += p.name;
        if (p.annotation) {
            line += ": ";
            line += p.annotation;
        }
        if (p.fallback) {
            line += '=';
            line += p.fallback;
        }
    }
    line += ')';
    if (returns_) line += returns_;
    return line;
}

Arguments Params::parse(const Call &call) const {
    make_defaults();
    const std::size_t n = params_.size();
    const std::size_t first_default = static_cast<std::size_t>(required_of(params_));
    PyObject *given[kMaxParams];
    matcher_.parse(call.args, call.nargs, call.kwnames, given);
    Arguments a;
    for (std::size_t i = 0; i < n; ++i) {
        auto &s = a.slots_[i];
        s.kind = params_[i].kind;
        // A null given[i] only occurs at or after the first default, because the matcher raises
        // for a missing required parameter, so i - first_default is a valid index.
        s.object = given[i] ? given[i] : default_values_[i - first_default];
    }
    // Conversions, in parameter order.
    for (std::size_t i = 0; i < n; ++i) {
        const Param &p = params_[i];
        auto &s = a.slots_[i];
        switch (p.kind) {
        case Kind::Int: s.i = to_int(s.object); break;
        case Kind::Int64: s.i = to_int64(s.object); break;
        case Kind::SizeT: s.z = to_size_t(s.object); break;
        case Kind::Ssize: s.i = to_ssize(s.object); break;
        case Kind::Double: s.d = to_double(s.object); break;
        case Kind::Bint: s.i = to_bint(s.object); break;
        case Kind::Str: arg_type_test(s.object, &PyUnicode_Type, p.name, true, true); break;
        case Kind::Array: s.buffer = Buffer(s.object, *p.array); break;
        default: break;
        }
    }
    // Type tests, in parameter order.
    for (std::size_t i = 0; i < n; ++i) {
        const Param &p = params_[i];
        PyObject *o = a.slots_[i].object;
        switch (p.kind) {
        case Kind::NdArray: arg_type_test(o, &PyArray_Type, p.name, true, false); break;
        case Kind::List: arg_type_test(o, &PyList_Type, p.name, true, true); break;
        case Kind::Set: arg_type_test(o, &PySet_Type, p.name, true, true); break;
        case Kind::Instance: arg_type_test(o, *p.type, p.name, true, false); break;
        default: break;
        }
    }
    return a;
}

// argv holds borrowed pointers that stay valid only while args and kwds are alive; the returned
// names tuple owns its keys and is empty when there are no keywords, which stands for a null
// kwnames.
Ref flatten_call(PyObject *args, PyObject *kwds, std::vector<PyObject *> &argv) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    argv.clear();
    argv.reserve(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) argv.push_back(PyTuple_GET_ITEM(args, i));
    if (nkw == 0) return Ref();
    Ref names = require(PyTuple_New(nkw));
    PyObject *key, *value;
    Py_ssize_t pos = 0, k = 0;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(key));
        argv.push_back(value);
    }
    return names;
}

}  // namespace kb::py

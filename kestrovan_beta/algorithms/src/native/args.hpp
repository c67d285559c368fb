// Argument matching for every public function and method: positional-or-keyword
// parameters only, matched as a Python function with the same parameter list
// would match them, with the binding's own messages.
//
// A function declares its parameters once, in a Params table (name, kind,
// default); the table drives the matching, the conversions and type tests,
// __defaults__ and the signature line of __doc__.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "buffer.hpp"
#include "ref.hpp"

namespace kb::py {

struct Call;

class Signature {
public:
    // `names` in parameter order; the first `required` have no default.
    Signature(const char *function_name, std::initializer_list<const char *> names, int required);
    Signature(const char *function_name, std::vector<const char *> names, int required);

    // Fills `out[0..size())` with borrowed references; absent optional
    // parameters are left nullptr. Throws with the TypeError set on failure.
    void parse(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) const;

    int size() const { return static_cast<int>(names_.size()); }
    const char *function_name() const { return function_name_; }

private:
    [[noreturn]] void raise_count(Py_ssize_t found) const;
    int find(PyObject *key) const;
    void intern() const;

    const char *function_name_;
    std::vector<const char *> names_;
    int required_;
    mutable std::vector<PyObject *> interned_;  // made on first use, kept for the process
};

// What a parameter declares. The scalar kinds, `str` and typed arrays are
// converted in parameter order; `ndarray`, `list`, `set` and extension types
// are tested after all conversions, in parameter order.
enum class Kind {
    Object,    // untyped: any object, passed on
    Int,       // `int`: 32-bit signed
    Int64,     // `int64_t` / `ITYPE_t`
    SizeT,     // `size_t`
    Ssize,     // `Py_ssize_t`
    Double,    // `double`
    Bint,      // `bint`: the truth value
    Str,       // `str`: exactly str, or None
    Array,     // a typed array, viewed through the buffer protocol
    NdArray,   // `ndarray` or a subclass, or None
    List,      // exactly list, or None
    Set,       // exactly set, or None
    Instance,  // an instance of an extension type (or a subclass), or None
};

struct Param {
    const char *name;
    Kind kind = Kind::Object;
    // The default as the signature line writes it ("None", "2", "1e-4",
    // "'minkowski'"); nullptr for a required parameter. Its value makes
    // __defaults__ and stands in for an absent argument.
    const char *fallback = nullptr;
    // The type as the signature line writes it, when not the kind's own name
    // ("ITYPE_t" for an Int64, "GraphWrapper" for an Instance); "" writes the
    // name alone.
    const char *type_text = nullptr;
    const BufferSpec *array = nullptr;      // Kind::Array
    PyTypeObject *const *type = nullptr;    // Kind::Instance: where the module keeps its type
    // An annotation: written after the name in the signature line and entered,
    // as a string, in __annotations__.
    const char *annotation = nullptr;
};

// A typed array parameter.
inline Param array_param(const char *name, const BufferSpec &spec, const char *fallback = nullptr) {
    return Param{name, Kind::Array, fallback, nullptr, &spec, nullptr};
}

// A parameter typed as an extension type whose object the module keeps in
// `*type` once created; `type_name` is its name in the signature line.
inline Param instance_param(const char *name, PyTypeObject *const &type, const char *type_name,
                            const char *annotation = nullptr) {
    return Param{name, Kind::Instance, nullptr, type_name, nullptr, &type, annotation};
}

inline constexpr int kMaxParams = 8;

// The arguments of one call after matching and conversion: each parameter's
// object (the argument, or its default's value; borrowed) and its converted
// value, read by position with the accessor of the parameter's kind.
class Arguments {
public:
    PyObject *object(int i) const { return slots_[i].object; }
    int integer(int i) const { return static_cast<int>(scalar(i, Kind::Int).i); }
    std::int64_t int64(int i) const { return scalar(i, Kind::Int64).i; }
    std::size_t size(int i) const { return scalar(i, Kind::SizeT).z; }
    Py_ssize_t ssize(int i) const { return static_cast<Py_ssize_t>(scalar(i, Kind::Ssize).i); }
    double real(int i) const { return scalar(i, Kind::Double).d; }
    bool flag(int i) const { return scalar(i, Kind::Bint).i != 0; }
    Buffer &array(int i) { return slot(i, Kind::Array).buffer; }

private:
    friend class Params;
    struct Slot {
        Kind kind = Kind::Object;
        PyObject *object = nullptr;
        std::int64_t i = 0;
        std::size_t z = 0;
        double d = 0;
        Buffer buffer;
    };
    const Slot &scalar(int i, Kind kind) const;
    Slot &slot(int i, Kind kind);
    std::array<Slot, kMaxParams> slots_;
};

class Params {
public:
    // `returns` completes the signature line (" -> tuple"), or nullptr.
    Params(const char *function_name, std::initializer_list<Param> params, const char *returns = nullptr);

    // Matches, fills in defaults, converts, then type-tests; the first
    // failure raises, before any of the function's body runs.
    Arguments parse(const Call &call) const;

    const char *function_name() const { return matcher_.function_name(); }
    // "f(double[:, ::1] points, ndarray labels, str metric='minkowski', int p=2)"
    std::string signature_line() const;
    // The defaults' values as a tuple, or None when no parameter has one.
    Ref defaults() const;
    // {name: annotation} of the annotated parameters (a new dict).
    Ref annotations() const;

private:
    void make_defaults() const;

    std::vector<Param> params_;
    Signature matcher_;
    const char *returns_;
    // Strong references made on first use and never given back: a table is a
    // static, destroyed after the interpreter has gone.
    mutable std::vector<PyObject *> default_values_;
};

// Turns a (tuple, dict) call into vectorcall form: `argv` receives the
// positional values then the keyword values (borrowed); the keyword names come
// back as a tuple (empty Ref when there are none).
Ref flatten_call(PyObject *args, PyObject *kwds, std::vector<PyObject *> &argv);

}  // namespace kb::py

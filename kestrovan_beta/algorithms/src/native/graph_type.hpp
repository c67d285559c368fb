// GraphWrapper: the Python type around a GraphStore, written once and exposed
// by two modules as two distinct types. `Flavor::removal` adds pop and pop_max
// (the spanprune copy).
//
// The object embeds its GraphStore (constructed in tp_new once the arguments
// are valid, destroyed in tp_dealloc). The type carries a versioned capsule in
// its own __dict__, so that other modules recognise an exact instance (a
// subclass's dict lacks it) and read its storage directly.
#pragma once

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "graph_api.hpp"
#include "module.hpp"
#include "numpy.hpp"

namespace kb::graph {

// The store is constructed in place by placement new after tp_alloc; the allocator's memory holds
// no valid GraphStore before that.
struct GraphObject {
    PyObject_HEAD
    GraphStore store;
};

// Each Flavor instantiation has its own static members, so the two modules keep separate types,
// names and trace sites.
template <class Flavor>
struct GraphType {
    // Stays nullptr until add_to runs; is_exact and invoke compare against it.
    static inline PyTypeObject *type = nullptr;  // the exact type, owned by the module
    static inline std::string name;              // full dotted type name
    static inline py::TraceSite new_site{};

    static GraphStore &store(PyObject *self) { return reinterpret_cast<GraphObject *>(self)->store; }

    // ---- construction and destruction -------------------------------------

    static PyObject *tp_new(PyTypeObject *subtype, PyObject *args, PyObject *kwds) noexcept {
        // Running under new_site gives construction errors a traceback entry named "<import
        // path>.GraphWrapper.__cinit__".
        return py::guard(&new_site, [&]() -> Ref {
            static const py::Signature sig("__cinit__", {"count", "dtype", "max_size", "lookup_opt"}, 3);
            std::vector<PyObject *> argv;
            // Positional and keyword arguments are laid out in the vectorcall form that
            // Signature::parse takes, with argv holding the values and kwnames the keyword names.
            Ref kwnames = py::flatten_call(args, kwds, argv);
            PyObject *v[4];
            const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
            sig.parse(argv.data(), nargs, kwnames.get(), v);
            const std::size_t count = py::to_size_t(v[0]);
            const std::uint32_t dtype = py::to_enum32(v[1], "DataType");
            const int max_size = py::to_int(v[2]);
            const bool lookup = py::to_bint(v[3]);
            // The store is built before allocation, so a bad argument or an unsupported dtype
            // throws with no object allocated; tp_dealloc would otherwise destroy a store that was
            // never constructed.
            GraphStore built = make_store(count, dtype, max_size, lookup);
            PyObject *self = subtype->tp_alloc(subtype, 0);
            if (!self) throw_error_already_set();
            new (&reinterpret_cast<GraphObject *>(self)->store) GraphStore(std::move(built));
            return Ref::steal(self);
        });
    }

    static GraphStore make_store(std::size_t count, std::uint32_t dtype, int max_size, bool lookup) {
        try {
            return GraphStore(count, dtype, max_size, lookup);
        } catch (const std::length_error &) {
            // Resizing to more lists than a vector allows throws length_error; rethrowing it as
            // bad_alloc makes the guard raise MemoryError.
            throw std::bad_alloc();  // more lists than memory can describe
        }
    }

    static void tp_dealloc(PyObject *self) noexcept {
        PyTypeObject *tp = Py_TYPE(self);
        // An instance of a heap type holds a reference to its type; stealing it into a Ref drops
        // it only when this scope ends, after tp_free no longer needs tp.
        Ref instance_ref = Ref::steal(reinterpret_cast<PyObject *>(tp));  // a heap type's instance holds one
        store(self).~GraphStore();
        tp->tp_free(self);
    }

    // ---- methods -----------------------------------------------------------

    static Ref append(const py::Call &c) {
        static const py::Signature sig("append", {"index", "value"}, 2);
        PyObject *v[2];
        sig.parse(c.args, c.nargs, c.kwnames, v);
        const std::int64_t index = py::to_int64(v[0]);
        GraphStore &s = store(c.self);
        // The index is checked before the room and both before the value is converted, so for a
        // full list the error is OverflowError even when the value is unconvertible. For example,
        // max_size 2 gives capacity 6, and the seventh append to one list fails.
        s.check_index(index);
        const auto i = static_cast<std::size_t>(index);
        s.check_room(i);
        if (s.dtype() == INT64) {
            s.append_int(i, py::to_int64(v[1]));
        } else if (s.dtype() == FLOAT32) {
            // A FLOAT32 value is read as a double and then narrowed by to_float32.
            s.append_float(i, py::to_float32(py::to_double(v[1])));
        } else {
            fail(Failure::Value, "Unsupported data type");
        }
        return Ref::borrow(Py_None);
    }

    static Ref contains(const py::Call &c) {
        static const py::Signature sig("contains", {"index", "value"}, 2);
        PyObject *v[2];
        sig.parse(c.args, c.nargs, c.kwnames, v);
        const std::int64_t index = py::to_int64(v[0]);
        // Unlike append, the value is converted before the index is checked, so a bad value's
        // conversion error comes ahead of an index error.
        const std::int64_t value = py::to_int64(v[1]);
        const GraphStore &s = store(c.self);
        s.check_index(index);
        // FLOAT32 containers reach this TypeError only after a valid index.
        if (s.dtype() != INT64) fail(Failure::Type, "Membership check only supported for int64 arrays");
        return Ref::borrow(s.contains(static_cast<std::size_t>(index), value) ? Py_True : Py_False);
    }

    static Ref to_numpy(const py::Call &c) {
        static const py::Signature sig("to_numpy", {"index"}, 1);
        PyObject *v[1];
        sig.parse(c.args, c.nargs, c.kwnames, v);
        const std::int64_t index = py::to_int64(v[0]);
        const GraphStore &s = store(c.self);
        s.check_index(index);
        return list_array(s, static_cast<std::size_t>(index));
    }

    static Ref to_numpy_all(const py::Call &c) {
        static const py::Signature sig("to_numpy_all", {}, 0);
        sig.parse(c.args, c.nargs, c.kwnames, nullptr);
        // Each element goes through invoke, so a subclass that overrides to_numpy has its override
        // used for every list.
        const std::size_t count = store(c.self).count();
        Ref result = require(PyList_New(static_cast<Py_ssize_t>(count)));
        for (std::size_t i = 0; i < count; ++i) {
            Ref index = py::py_long(static_cast<long long>(i));
            Ref item = invoke(c.self, methods()[2], index.get());
            // PyList_SET_ITEM steals the item; if a later invoke throws, result frees the partly
            // filled list along with its empty slots.
            PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return result;
    }

    static Ref reduce(const py::Call &c) {
        static const py::Signature sig("__reduce__", {}, 0);
        sig.parse(c.args, c.nargs, c.kwnames, nullptr);
        // Always raises, so instances cannot be pickled by the default protocol.
        throw PyError(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    }

    static Ref setstate(const py::Call &c) {
        static const py::Signature sig("__setstate__", {"state"}, 1);
        PyObject *v[1];
        // The argument is parsed first, so a wrong argument count reports the signature error
        // instead of the pickling one.
        sig.parse(c.args, c.nargs, c.kwnames, v);
        throw PyError(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    }

    static Ref pop(const py::Call &c) {
        static const py::Signature sig("pop", {"list_index", "element_index"}, 2);
        PyObject *v[2];
        sig.parse(c.args, c.nargs, c.kwnames, v);
        const int list_index = py::to_int(v[0]);
        const int element_index = py::to_int(v[1]);
        GraphStore &s = store(c.self);
        // Both indices are checked as 64-bit values; negatives fail, with no counting from the
        // end.
        s.check_pop(list_index, element_index);
        const auto i = static_cast<std::size_t>(list_index);
        const auto j = static_cast<std::size_t>(element_index);
        if (s.dtype() == INT64) return py::py_long(s.pop_int(i, j));
        return py::py_float(static_cast<double>(s.pop_float(i, j)));
    }

    static Ref pop_max(const py::Call &c) {
        static const py::Signature sig("pop_max", {}, 0);
        sig.parse(c.args, c.nargs, c.kwnames, nullptr);
        // The two results are list indices, not element positions. For example, lists [[3.0],
        // [1.0, 3.0]] return (0, 1) and leave [[], [1.0]].
        auto [first, second] = store(c.self).pop_max();
        return require(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(first), static_cast<Py_ssize_t>(second)));
    }

    // A copy of list i as a new one-dimensional array of the list's element type.
    static Ref list_array(const GraphStore &s, std::size_t i) {
        // The list size is an int32, widened to npy_intp for the shape.
        npy_intp n = s.size(i);
        if (s.dtype() == INT64) {
            Ref a = require(PyArray_SimpleNew(1, &n, NPY_INT64));
            // The copy is skipped when n is 0, because data() of an empty vector may be null, and
            // memcpy from a null pointer is undefined even for zero bytes.
            if (n) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(a.get())), s.ints(i).data(), n * 8);
            return a;
        }
        if (s.dtype() == FLOAT32) {
            Ref a = require(PyArray_SimpleNew(1, &n, NPY_FLOAT32));
            if (n) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(a.get())), s.floats(i).data(), n * 4);
            return a;
        }
        // fail never returns, so no return statement is needed after it.
        fail(Failure::Value, "Unsupported data type");
    }

    // The method table, in slot order of the overridable operations first.
    // Index: 0 append, 1 contains, 2 to_numpy, 3 to_numpy_all, 4 __reduce__,
    // 5 __setstate__, then (removal flavour) 6 pop, 7 pop_max.
    static const std::vector<py::FunctionSpec> &methods() {
        // The table is built once per flavour and never changed, so the FunctionSpec addresses
        // that is_method_of compares stay stable for the life of the process.
        static const std::vector<py::FunctionSpec> table = [] {
            std::vector<py::FunctionSpec> t = {
                {"append", append,
                 "GraphWrapper.append(self, ITYPE_t index, value)\nAppend an element to the array."},
                {"contains", contains,
                 "GraphWrapper.contains(self, int64_t index, int64_t value)\nCheck if a value exists in the array.\n"
                 "Performable only for `int` arrays for O(1) set performance."},
                {"to_numpy", to_numpy,
                 "GraphWrapper.to_numpy(self, ITYPE_t index)\nConvert the specified array to a NumPy array by "
                 "copying the data from stored arrays."},
                {"to_numpy_all", to_numpy_all,
                 "GraphWrapper.to_numpy_all(self)\nConvert all arrays to a list of NumPy arrays."},
                {"__reduce__", reduce, "GraphWrapper.__reduce__(self)"},
                {"__setstate__", setstate, "GraphWrapper.__setstate__(self, state)"},
            };
            if (Flavor::removal) {
                t.push_back({"pop", pop,
                             "GraphWrapper.pop(self, int list_index, int element_index)\nRemove an element "
                             "from one list and return it; later entries move one place to the front."});
                t.push_back({"pop_max", pop_max,
                             "GraphWrapper.pop_max(self) -> tuple\nRemove every entry holding the largest "
                             "value and return the list indices of the first two of them."});
            }
            return t;
        }();
        return table;
    }

    // These values index methods(); POP and POP_MAX exist only in the removal flavour's table.
    enum Method { APPEND = 0, CONTAINS = 1, TO_NUMPY = 2, TO_NUMPY_ALL = 3, POP = 6, POP_MAX = 7 };

    // Calls an overridable method: the built-in body on exact instances and on
    // subclasses that do not override it, the override otherwise.
    template <class... A>
    static Ref invoke(PyObject *self, const py::FunctionSpec &spec, A... args) {
        // Exact instances skip the attribute lookup; on a subclass, an attribute that is not this
        // spec's own method object is an override and is called in its place.
        if (!Py_IS_TYPE(self, type)) {
            Ref bound = py::getattr(self, spec.name);
            if (!py::is_method_of(bound.get(), spec)) return py::call(bound.get(), args...);
        }
        // The leading slot keeps the array non-empty when no arguments are passed; argv + 1 starts
        // at the first real argument.
        PyObject *argv[] = {nullptr, static_cast<PyObject *>(args)...};
        // The body is called without a guard, so its exceptions propagate to the caller's own
        // guard.
        return spec.body(py::Call{self, argv + 1, sizeof...(A), nullptr});
    }
    template <class... A>
    static Ref invoke(PyObject *self, Method m, A... args) {
        return invoke(self, methods()[m], args...);
    }

    // The exact-instance test of this module's own fast paths.
    static bool is_exact(PyObject *o) { return Py_IS_TYPE(o, type); }

    // A new exact instance holding a copy of exact instance `o`'s lists.
    static Ref copy_of(PyObject *o) {
        // The copy is made before allocation, so a failed copy leaves no object behind; the result
        // always has the exact type.
        GraphStore built = store(o).copy();
        PyObject *self = type->tp_alloc(type, 0);
        if (!self) throw_error_already_set();
        new (&reinterpret_cast<GraphObject *>(self)->store) GraphStore(std::move(built));
        return Ref::steal(self);
    }

    // ---- creation ------------------------------------------------------------

    static void add_to(PyObject *module) {
        const py::ModuleSpec &ms = py::this_spec();
        name = std::string(ms.import_path) + ".GraphWrapper";
        // Static, so the c_str pointer held by new_site stays valid after add_to returns.
        static std::string new_name = name + ".__cinit__";
        new_site = py::TraceSite{new_name.c_str(), ms.source_path, 1, nullptr};
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void *>(tp_new)},
            {Py_tp_dealloc, reinterpret_cast<void *>(tp_dealloc)},
            {0, nullptr},
        };
        // The spec and slots are static because they refer to name's buffer; name must not change
        // after the type is created.
        static PyType_Spec spec = {name.c_str(), sizeof(GraphObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
        Ref t = require(PyType_FromModuleAndSpec(module, &spec, nullptr));
        auto *tp = reinterpret_cast<PyTypeObject *>(t.get());
        // Methods are set as attributes after the type exists, because make_method needs the type
        // as owner.
        for (const py::FunctionSpec &m : methods()) {
            Ref f = py::make_method(m, tp, ms.import_path, ms.source_path);
            require_status(PyObject_SetAttrString(t.get(), m.name, f.get()));
        }
        // The capsule points at this static struct and has no destructor, so it must outlive every
        // capsule; type is filled in per call so exact_store can match the exact type.
        static GraphApi api{kGraphApiVersion, nullptr, Flavor::removal, &store_of};
        api.type = tp;
        Ref capsule = require(PyCapsule_New(&api, kGraphApiCapsule, nullptr));
        require_status(PyObject_SetAttrString(t.get(), kGraphApiAttr, capsule.get()));
        // Marks the type as changed after its attributes were set, so cached attribute lookups are
        // refreshed.
        PyType_Modified(tp);
        // PyModule_AddObjectRef does not steal, so the module takes its own reference.
        require_status(PyModule_AddObjectRef(module, "GraphWrapper", t.get()));
        // The local reference moves into the static type, which together with the module's
        // reference keeps the type alive.
        type = reinterpret_cast<PyTypeObject *>(t.release());  // the module keeps it alive too
    }

    // Other modules reach an exact instance's storage through this pointer in GraphApi, without
    // importing this module.
    static GraphStore *store_of(PyObject *o) { return &store(o); }
};

}  // namespace kb::graph

// Module pairweave_bridge: joins unlabelled components to labelled data
// through the kNN lists.
//
// The passes run natively (pairweave_bridge_kernels.hpp) over an access
// policy that reads the caller's objects as the Python API would:
//  * graph objects: an exact GraphWrapper is read and extended through its
//    store; any other object gets its contains/append methods called, in the
//    same order and with the same arguments;
//  * neighbour rows: rows of an exact two-dimensional ndarray of the right
//    element type are read in place; anything else is indexed through Python;
//  * the joined flags live in the copy of vertix_component_label. When that
//    argument is an exact ndarray its copy is private to the call, so flags
//    are written natively and the "all joined" test resumes where it stopped
//    (flags only ever turn on); otherwise every write is an item assignment.
//  * when nothing in the call can run Python code (exact containers, exact
//    arrays, a private flag copy, components made of exact tuples, lists and
//    ints), the component list is read once into native arrays, and the
//    linking passes skip what cannot change: a joined prefix of a node list,
//    and components whose nodes are all joined. Otherwise every pass reads
//    every component again through Python, since the caller's objects may
//    change between reads.
#include <cstdint>
#include <vector>

#include "args.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "numpy.hpp"
#include "pairweave_bridge_kernels.hpp"
#include "pairweave_rows.hpp"

namespace {

using kb::Ref;
using kb::pairweave::Strided;
using kb::py::call_method;
using kb::py::interned;
namespace py = kb::py;

const py::BufferSpec kFlagSpec = py::spec_of<std::uint8_t>("uint8_t", 1, false);
const py::BufferSpec kKnnSpec = py::spec_of<std::int64_t>("int64_t", 1, false);
const py::BufferSpec kWeightSpec = py::spec_of<float>("float32_t", 1, false);

// Row `node` of an exact two-dimensional ndarray whose elements are T, read in
// place; nullptr data when the array or the index does not qualify.
template <class T>
Strided<const T> direct_row(PyObject *obj, std::int32_t node) {
    if (!obj || !PyArray_CheckExact(obj)) return {};
    auto *a = reinterpret_cast<PyArrayObject *>(obj);
    if (PyArray_NDIM(a) != 2 || !PyArray_ISNOTSWAPPED(a) || PyArray_ITEMSIZE(a) != sizeof(T)) return {};
    const int t = PyArray_TYPE(a);
    if constexpr (std::is_same_v<T, float>) {
        if (t != NPY_FLOAT) return {};
    } else {
        if (t != NPY_LONG && t != NPY_LONGLONG) return {};
    }
    if (node < 0 || node >= PyArray_DIM(a, 0)) return {};
    return Strided<const T>{static_cast<char *>(PyArray_DATA(a)) + node * PyArray_STRIDE(a, 0),
                            PyArray_STRIDE(a, 1), static_cast<std::int64_t>(PyArray_DIM(a, 1))};
}

class Access {
public:
    Access(PyObject *knn_connections, PyObject *knn_weights, PyObject *components, PyObject *vcl_obj,
           PyObject *connections, PyObject *weights)
        : knn_connections_(knn_connections), knn_weights_(knn_weights), components_(components),
          connections_(connections), weights_(weights) {
        vcl_ = py::Buffer(vcl_obj, kFlagSpec);
        static PyObject *copy = interned("copy");
        success_obj_ = call_method(vcl_obj, copy);
        success_ = py::Buffer(success_obj_.get(), kFlagSpec);
        if (success_.is_none())
            throw kb::PyError(PyExc_TypeError, "vertix_component_label.copy() returned None");
        success_view_ = kb::pairweave::strided_of<std::uint8_t>(success_);
        private_success_ = PyArray_CheckExact(vcl_obj);
        const Py_ssize_t length = PyObject_Length(components);
        if (length < 0) kb::throw_error_already_set();
        components_length_ = static_cast<std::int32_t>(length);
        kb::graph::GraphStore *s = kb::graph::exact_store(connections);
        if (s && s->dtype() == kb::graph::INT64) conn_store_ = s;
        s = kb::graph::exact_store(weights);
        if (s && s->dtype() == kb::graph::FLOAT32) weight_store_ = s;
        pure_ = private_success_ && conn_store_ && weight_store_ && knn_connections && knn_weights &&
                PyArray_CheckExact(knn_connections) && PyArray_CheckExact(knn_weights) && take_snapshot();
    }

    std::int32_t components_length() const { return components_length_; }

    // ---- skipping in the linking passes (native snapshot only) -------------

    std::int32_t next_component(std::int32_t ci) const {
        if (!pure_) return ci + 1;
        return ci < 0 ? head_ : next_[static_cast<std::size_t>(ci)];
    }

    std::int32_t resume(std::int32_t ci) const { return pure_ ? cursor_[static_cast<std::size_t>(ci)] : 0; }

    void passed_joined(std::int32_t ci, std::int32_t j) {
        if (!pure_) return;
        auto &cursor = cursor_[static_cast<std::size_t>(ci)];
        if (cursor != j) return;
        if (++cursor == length_of(ci)) unlink(ci);
    }

    // ---- the component list ------------------------------------------------

    bool labelled_entry(std::int32_t ci) {
        if (pure_) return labelled_[static_cast<std::size_t>(ci)] != 0;
        if (ci >= PyList_GET_SIZE(components_)) throw kb::PyError(PyExc_IndexError, "list index out of range");
        entry_ = Ref::borrow(PyList_GET_ITEM(components_, ci));
        Ref flag = item(entry_.get(), 1);
        return kb::require_status(PyObject_IsTrue(flag.get())) != 0;
    }

    std::int32_t open(std::int32_t ci) {
        if (pure_) {
            current_ = ci;
            return length_of(ci);
        }
        component_ = item(entry_.get(), 0);
        py::expect_exact(component_.get(), &PyList_Type, "list");
        if (component_.get() == Py_None)
            throw kb::PyError(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return static_cast<std::int32_t>(PyList_GET_SIZE(component_.get()));
    }

    std::int32_t node(std::int32_t j) {
        if (pure_) return nodes_[static_cast<std::size_t>(begin_[static_cast<std::size_t>(current_)] + j)];
        if (j >= PyList_GET_SIZE(component_.get())) throw kb::PyError(PyExc_IndexError, "list index out of range");
        Ref value = Ref::borrow(PyList_GET_ITEM(component_.get(), j));
        return py::to_int(value.get());
    }

    void mark_component() {
        if (pure_) {
            const std::int32_t length = length_of(current_);
            const std::int64_t first = begin_[static_cast<std::size_t>(current_)];
            for (std::int32_t j = 0; j < length; ++j) {
                const std::int32_t v = nodes_[static_cast<std::size_t>(first + j)];
                if (v >= 0 && v < success_view_.len) {
                    success_view_[v] = 1;
                } else {  // numpy's own treatment of the key: wrap-around or IndexError
                    Ref key = py::py_long(v);
                    kb::require_status(PyObject_SetItem(success_obj_.get(), key.get(), Py_True));
                }
            }
            return;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(component_.get()); ++i) {
            Ref key = Ref::borrow(PyList_GET_ITEM(component_.get(), i));
            set_success(key.get());
        }
    }

    bool label(std::int32_t k) const {
        if (k < 0 || k >= vcl_.shape(0))
            kb::raise_format(PyExc_IndexError, "node index %d is out of range for the %zd entries of vertix_component_label",
                             k, vcl_.shape(0));
        return vcl_.at<std::uint8_t>(k) != 0;
    }

    bool success(std::int32_t k) const {
        if (k < 0 || k >= success_view_.len)
            kb::raise_format(PyExc_IndexError, "node index %d is out of range for the %lld entries of vertix_component_label",
                             k, static_cast<long long>(success_view_.len));
        return success_view_[k] != 0;
    }

    kb::pairweave_bridge::Rows rows(std::int32_t node) {
        kb::pairweave_bridge::Rows r;
        r.knn = direct_row<std::int64_t>(knn_connections_, node);
        if (!r.knn.base) r.knn = python_row<std::int64_t>(knn_connections_, node, kKnnSpec, knn_held_, knn_buf_, "knn_connections");
        r.weights = direct_row<float>(knn_weights_, node);
        if (!r.weights.base) {
            // Python code runs next: keep the neighbour row apart from its array.
            r.knn = kb::pairweave::keep_copy(r.knn, knn_scratch_);
            r.weights = python_row<float>(knn_weights_, node, kWeightSpec, w_held_, w_buf_, "knn_weights");
        }
        if (r.weights.len < r.knn.len)
            kb::raise_format(PyExc_IndexError, "knn_weights row of node %d has %lld entries, fewer than the %lld of its knn_connections row",
                             node, static_cast<long long>(r.weights.len), static_cast<long long>(r.knn.len));
        return r;
    }

    void join(std::int32_t node, std::int32_t knn, double w) {
        if (!contains(node, knn)) {
            append_node(node, knn);
            append_weight(node, w);
        }
        if (!contains(knn, node)) {
            append_node(knn, node);
            append_weight(knn, w);
        }
    }

    void begin_pass() {
        if (private_success_) {
            found_nodes_.clear();
            marked_ = 0;
        } else {
            found_set_ = kb::require(PySet_New(nullptr));
        }
    }

    void found(std::int32_t node) {
        if (private_success_) {
            found_nodes_.push_back(node);
        } else {
            Ref key = py::py_long(node);
            kb::require_status(PySet_Add(found_set_.get(), key.get()));
        }
    }

    void mark_found() {
        if (private_success_) {  // nodes were range-checked when read
            for (; marked_ < found_nodes_.size(); ++marked_) success_view_[found_nodes_[marked_]] = 1;
            return;
        }
        Ref it = kb::require(PyObject_GetIter(found_set_.get()));
        while (PyObject *raw = PyIter_Next(it.get())) {
            Ref key = Ref::steal(raw);
            kb::require_status(PyObject_SetItem(success_obj_.get(), key.get(), Py_True));
        }
        kb::check_error();
    }

    bool all_true() {
        std::int64_t i = private_success_ ? all_true_from_ : 0;
        while (i < success_view_.len && success_view_[i] != 0) ++i;
        if (private_success_) all_true_from_ = i;
        return i == success_view_.len;
    }

    void poll() { kb::pairweave::poll_signals(); }

private:
    // Reads the component list into native arrays when every entry has the
    // plain form (exact tuple; exact int or bool flag; exact list of exact
    // ints in the 32-bit range for an unlabelled entry), so reading it later
    // could neither fail nor run Python code. Else false: read it lazily.
    bool take_snapshot() {
        if (components_length_ != PyList_GET_SIZE(components_)) return false;
        const auto m = static_cast<std::size_t>(components_length_);
        labelled_.assign(m, 0);
        begin_.assign(m + 1, 0);
        for (std::size_t ci = 0; ci < m; ++ci) {
            begin_[ci] = static_cast<std::int64_t>(nodes_.size());
            PyObject *entry = PyList_GET_ITEM(components_, static_cast<Py_ssize_t>(ci));
            if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) < 2) return false;
            PyObject *flag = PyTuple_GET_ITEM(entry, 1);
            if (!PyLong_CheckExact(flag) && !PyBool_Check(flag)) return false;
            labelled_[ci] = PyObject_IsTrue(flag) ? 1 : 0;
            if (labelled_[ci]) continue;
            PyObject *list = PyTuple_GET_ITEM(entry, 0);
            if (!PyList_CheckExact(list)) return false;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(list); ++j) {
                PyObject *v = PyList_GET_ITEM(list, j);
                if (!PyLong_CheckExact(v)) return false;
                int overflow = 0;
                const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
                if (overflow || x < INT32_MIN || x > INT32_MAX) return false;
                nodes_.push_back(static_cast<std::int32_t>(x));
            }
        }
        begin_[m] = static_cast<std::int64_t>(nodes_.size());
        // The components a linking pass visits: the unlabelled ones, as a
        // doubly linked list in list order; `m` ends it.
        cursor_.assign(m, 0);
        next_.assign(m, static_cast<std::int32_t>(m));
        prev_.assign(m, -1);
        head_ = static_cast<std::int32_t>(m);
        std::int32_t last = -1;
        for (std::size_t ci = 0; ci < m; ++ci) {
            if (labelled_[ci] || length_of(static_cast<std::int32_t>(ci)) == 0) continue;
            const auto c = static_cast<std::int32_t>(ci);
            prev_[ci] = last;
            if (last < 0) head_ = c;
            else next_[static_cast<std::size_t>(last)] = c;
            last = c;
        }
        return true;
    }

    std::int32_t length_of(std::int32_t ci) const {
        const auto c = static_cast<std::size_t>(ci);
        return static_cast<std::int32_t>(begin_[c + 1] - begin_[c]);
    }

    // Drops a component whose nodes are all joined from later passes; its own
    // `next` stays, so the pass that drops it goes on from it.
    void unlink(std::int32_t ci) {
        const auto c = static_cast<std::size_t>(ci);
        const std::int32_t before = prev_[c], after = next_[c];
        if (before < 0) head_ = after;
        else next_[static_cast<std::size_t>(before)] = after;
        if (after < components_length_) prev_[static_cast<std::size_t>(after)] = before;
    }

    static Ref item(PyObject *entry, Py_ssize_t i) {
        if (PyTuple_CheckExact(entry) && i < PyTuple_GET_SIZE(entry)) return Ref::borrow(PyTuple_GET_ITEM(entry, i));
        Ref index = py::py_long(i);
        return kb::require(PyObject_GetItem(entry, index.get()));
    }

    template <class T>
    static Strided<const T> python_row(PyObject *array, std::int32_t node, const py::BufferSpec &spec, Ref &held,
                                       py::Buffer &buf, const char *what) {
        buf = py::Buffer();
        Ref index = py::py_long(node);
        held = kb::require(PyObject_GetItem(array, index.get()));
        buf = py::array_local(held.get(), spec);
        if (buf.is_none()) kb::raise_format(PyExc_TypeError, "%s[%d] is None instead of an array", what, node);
        return kb::pairweave::strided_of<const T>(buf);
    }

    void set_success(PyObject *key) {
        if (private_success_ && PyLong_CheckExact(key)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(key, &overflow);
            if (!overflow && v >= 0 && v < success_view_.len) {
                success_view_[v] = 1;
                return;
            }
        }
        kb::require_status(PyObject_SetItem(success_obj_.get(), key, Py_True));
    }

    bool contains(std::int32_t a, std::int32_t b) {
        if (conn_store_ && a >= 0 && static_cast<std::uint64_t>(a) < conn_store_->count())
            return conn_store_->contains(static_cast<std::size_t>(a), b);
        static PyObject *name = interned("contains");
        Ref ia = py::py_long(a), ib = py::py_long(b);
        Ref r = call_method(connections_, name, ia.get(), ib.get());
        return kb::require_status(PyObject_IsTrue(r.get())) != 0;
    }

    static bool has_room(const kb::graph::GraphStore *s, std::int32_t a) {
        return s && a >= 0 && static_cast<std::uint64_t>(a) < s->count() &&
               s->size(static_cast<std::size_t>(a)) < s->capacity();
    }

    void append_node(std::int32_t a, std::int32_t b) {
        if (has_room(conn_store_, a)) {
            conn_store_->append_int(static_cast<std::size_t>(a), b);
            return;
        }
        static PyObject *name = interned("append");
        Ref ia = py::py_long(a), ib = py::py_long(b);
        call_method(connections_, name, ia.get(), ib.get());
    }

    void append_weight(std::int32_t a, double w) {
        if (has_room(weight_store_, a)) {
            weight_store_->append_float(static_cast<std::size_t>(a), py::to_float32(w));
            return;
        }
        static PyObject *name = interned("append");
        Ref ia = py::py_long(a), fw = py::py_float(w);
        call_method(weights_, name, ia.get(), fw.get());
    }

    PyObject *knn_connections_, *knn_weights_, *components_, *connections_, *weights_;
    py::Buffer vcl_;
    Ref success_obj_;
    py::Buffer success_;
    Strided<std::uint8_t> success_view_;
    bool private_success_ = false;
    std::int64_t all_true_from_ = 0;
    std::int32_t components_length_ = 0;
    Ref entry_, component_;
    Ref knn_held_, w_held_;
    py::Buffer knn_buf_, w_buf_;
    std::vector<std::int64_t> knn_scratch_;
    std::vector<std::int32_t> found_nodes_;
    std::size_t marked_ = 0;
    Ref found_set_;
    kb::graph::GraphStore *conn_store_ = nullptr;
    kb::graph::GraphStore *weight_store_ = nullptr;
    // the native snapshot of the component list
    bool pure_ = false;
    std::vector<std::uint8_t> labelled_;
    std::vector<std::int64_t> begin_;
    std::vector<std::int32_t> nodes_;
    std::vector<std::int32_t> cursor_, next_, prev_;
    std::int32_t head_ = 0;
    std::int32_t current_ = 0;
};

const py::Params kParams{"connect_unlabeled",
                         {{"knn_connections", py::Kind::NdArray},
                          {"knn_weights", py::Kind::NdArray},
                          {"components", py::Kind::List},
                          {"vertix_component_label", py::Kind::NdArray},
                          {"connections"},
                          {"weights"}},
                         " -> tuple"};

Ref connect_unlabeled(const py::Call &c) {
    py::Arguments a = kParams.parse(c);
    Access access(a.object(0), a.object(1), a.object(2), a.object(3), a.object(4), a.object(5));
    kb::pairweave_bridge::connect_unlabeled(access);
    return kb::require(PyTuple_Pack(2, a.object(4), a.object(5)));
}

const char *const kDoc =
    "\n"
    "Add edges until every node is joined, directly or through other nodes, to a\n"
    "component that holds a labelled point. Each new edge goes from a node of an\n"
    "unlabelled component to the nearest of its k nearest neighbours that is\n"
    "already joined, carries that neighbour's distance, and is entered in both\n"
    "directions unless already present.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "knn_connections : ndarray of int64, shape (n, k)\n"
    "    The k nearest neighbours of every node, nearest first.\n"
    "knn_weights : ndarray of float32, shape (n, k)\n"
    "    The distances belonging to knn_connections, entry for entry.\n"
    "components : list\n"
    "    (nodes, flag) pairs: a list of node indices and a flag that is true for a\n"
    "    component holding a labelled point.\n"
    "vertix_component_label : ndarray of uint8, shape (n,)\n"
    "    Per node, non-zero when its component holds a labelled point.\n"
    "connections : graph structure\n"
    "    Adjacency lists with membership sets (contains, append); extended in place.\n"
    "weights : graph structure\n"
    "    Edge weights (append), extended in place in step with connections.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple\n"
    "    (connections, weights), the objects passed in.\n"
    "\n"
    "Raises\n"
    "------\n"
    "SystemError\n"
    "    \"NO PROGRESS :)\" when a pass over the unlabelled components adds no edge.\n";

const py::ModuleSpec module_spec{
    "pairweave_bridge",
    "kestrovan_beta.algorithms.src.algorithm2.binaries.pairweave_bridge",
    "kestrovan_beta/algorithms/src/algorithm2/source/pairweave_bridge.cpp",
    {
        {"numpy", nullptr, "np"},
    },
    {
        py::function(kParams, connect_unlabeled, kDoc),
    },
};

}  // namespace

PyMODINIT_FUNC PyInit_pairweave_bridge() { return kb::py::init_module(module_spec); }

#include "graph_api.hpp"

#include <vector>

namespace kb::graph {

GraphStore *exact_store(PyObject *o) noexcept {
    // Types seen before, with their answer; each entry keeps its type alive so
    // that its address cannot be reused by another type.
    struct Seen {
        PyTypeObject *type;
        const GraphApi *api;
    };
    static std::vector<Seen> seen;
    PyTypeObject *tp = Py_TYPE(o);
    for (const Seen &s : seen)
        if (s.type == tp) return s.api ? s.api->store(o) : nullptr;
    const GraphApi *api = nullptr;
    if (Ref dict = Ref::steal(PyType_GetDict(tp))) {
        PyObject *cap = PyDict_GetItemString(dict.get(), kGraphApiAttr);
        if (cap && PyCapsule_IsValid(cap, kGraphApiCapsule)) {
            auto *candidate = static_cast<const GraphApi *>(PyCapsule_GetPointer(cap, kGraphApiCapsule));
            if (candidate && candidate->version == kGraphApiVersion && candidate->type == tp) api = candidate;
        }
    }
    PyErr_Clear();
    if (seen.size() < 64) {
        Py_INCREF(tp);
        seen.push_back({tp, api});
    }
    return api ? api->store(o) : nullptr;
}

}  // namespace kb::graph

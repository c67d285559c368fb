// How a module recognises an exact GraphWrapper of another module without
// importing it: the type's own __dict__ holds a capsule describing it. A
// Python subclass inherits the attribute but not the entry in its own dict,
// so only exact instances take the native path.
#pragma once

#include "graph_store.hpp"
#include "ref.hpp"

namespace kb::graph {

inline constexpr int kGraphApiVersion = 1;
inline constexpr const char *kGraphApiCapsule = "kestrovan_beta.graph_store_api";
inline constexpr const char *kGraphApiAttr = "__graph_store_api__";

struct GraphApi {
    int version;
    PyTypeObject *type;
    bool removal;  // the spanprune flavour
    GraphStore *(*store)(PyObject *);
};

// The store of `o` when `o` is an exact GraphWrapper instance (of either
// module), else nullptr. Never raises.
GraphStore *exact_store(PyObject *o) noexcept;

}  // namespace kb::graph

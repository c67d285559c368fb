// A failure raised by Python-free code (the graph store, the kernels). The
// binding's guard raises it as the Python exception of its kind with its
// message, so the message lives next to the rule that produces it.
#pragma once

namespace kb {

struct Failure {
    enum Kind { Index, Overflow, Value, Type, System, Memory };
    Kind kind;
    const char *message;  // a string literal
};

[[noreturn]] inline void fail(Failure::Kind kind, const char *message) { throw Failure{kind, message}; }

}  // namespace kb

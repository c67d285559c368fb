// A strided, bounded view of elements that belong to someone else: a graph
// list, a row of a neighbour table, a caller's flag array. Free of Python, so
// the kernels of the algorithm2 modules can take it from any source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kb::pairweave {

template <class T>
struct Strided {
    char *base = nullptr;
    std::ptrdiff_t stride = sizeof(T);  // in bytes
    std::int64_t len = 0;

    T &operator[](std::int64_t i) const { return *reinterpret_cast<T *>(base + i * stride); }

    static Strided contiguous(T *data, std::int64_t n) {
        return Strided{reinterpret_cast<char *>(const_cast<std::remove_const_t<T> *>(data)),
                       static_cast<std::ptrdiff_t>(sizeof(T)), n};
    }
};

// Node indices arrive as 64-bit integers; only their low 32 bits are used, as
// a signed 32-bit index.
inline std::int32_t low32(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

}  // namespace kb::pairweave

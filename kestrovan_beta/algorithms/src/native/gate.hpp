// Behavioural gates: a native route that stands in for a dependency's call
// opens only when a self-check agrees, answer for answer and bit for bit, with
// the dependency itself on inputs crafted to expose a difference in
// arithmetic (another order of summation, a fused multiply-add). No version
// string is read: whichever release is installed, the check decides.
//
// A gate runs its check once per process, on first use, with the interpreter
// lock held, and keeps the verdict. An interruption (KeyboardInterrupt) during
// the check propagates and leaves the gate undecided; any other failure of the
// check closes it, and the dependency's own call serves from then on.
//
// Each module records, per thread, the route each of its stages took last
// (`Routes`), so that the Python layer can report it after a call.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ref.hpp"

namespace kb::gate {

class Gate {
public:
    // Whether the route is open, running `check` (a callable returning bool)
    // when no verdict is kept yet.
    template <class Check>
    bool open(Check &&check) {
        const int kept = verdict_.load(std::memory_order_acquire);
        if (kept != 0) return kept > 0;
        bool agrees = false;
        try {
            agrees = check();
        } catch (const ErrorAlreadySet &) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
        } catch (const PyError &) {
        }
        PyErr_Clear();
        verdict_.store(agrees ? 1 : -1, std::memory_order_release);
        return agrees;
    }

private:
    std::atomic<int> verdict_{0};  // 0 undecided, 1 open, -1 closed
};

// The ways a sum of squared differences can be formed; a crafted input tells
// each apart from the others.
enum class Order { forward, reversed, pairwise, four_lanes, fused };
inline constexpr Order kOrders[] = {Order::forward, Order::reversed, Order::pairwise, Order::four_lanes,
                                    Order::fused};

// The sum of (x[k] - y[k])^2 over k < dims, formed in `order`.
inline double squared_sum(const double *x, const double *y, int dims, Order order) {
    std::vector<double> s(static_cast<std::size_t>(dims));
    for (int k = 0; k < dims; ++k) s[k] = (x[k] - y[k]) * (x[k] - y[k]);
    double out = 0;
    switch (order) {
        case Order::forward:
            for (int k = 0; k < dims; ++k) out = out + s[k];
            return out;
        case Order::reversed:
            for (int k = dims - 1; k >= 0; --k) out = out + s[k];
            return out;
        case Order::pairwise: {
            while (s.size() > 1) {
                std::vector<double> next;
                for (std::size_t k = 0; k + 1 < s.size(); k += 2) next.push_back(s[k] + s[k + 1]);
                if (s.size() % 2) next.push_back(s.back());
                s = std::move(next);
            }
            return s.empty() ? 0.0 : s[0];
        }
        case Order::four_lanes: {
            double lane[4] = {0, 0, 0, 0};
            int k = 0;
            for (; k + 4 <= dims; k += 4)
                for (int j = 0; j < 4; ++j) lane[j] = lane[j] + s[k + j];
            out = ((lane[0] + lane[1]) + lane[2]) + lane[3];
            for (; k < dims; ++k) out = out + s[k];
            return out;
        }
        case Order::fused:
            for (int k = 0; k < dims; ++k) out = std::fma(x[k] - y[k], x[k] - y[k], out);
            return out;
    }
    return out;
}

// A fixed stream of doubles in [-0.5, 0.5) (splitmix64), so crafted points
// are the same on every machine and run.
struct SplitMix {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    double operator()() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * 0x1.0p-53 - 0.5;
    }
};

// Pairs of rows (x, y) in `dims` dimensions, 2 * count rows of `dims` values,
// whose squared distance formed in `reference` order differs from the one
// formed in each other order that can differ at all, several pairs for each:
// a route that sums in any order but the reference gives another value on at
// least one of them. Consecutive pairs sit `spacing` apart along the first
// axis (plus a small irregular shift, so no two of their distances tie); each
// pair's own distance is about 1.
inline std::vector<double> order_sensitive_pairs(int dims, Order reference, double spacing, int per_order = 6) {
    SplitMix uniform;
    std::vector<double> rows;
    int found[5] = {0, 0, 0, 0, 0};
    int pairs = 0;
    std::vector<double> x(static_cast<std::size_t>(dims)), y(static_cast<std::size_t>(dims));
    for (int attempt = 0; attempt < 20000; ++attempt) {
        const double base = spacing * pairs * (1.0 + 0x1p-7 * pairs);
        double norm = 0;
        for (int k = 0; k < dims; ++k) {
            // Differences of several magnitudes, so the partial sums round differently.
            const double scale = std::ldexp(1.0, -static_cast<int>((uniform() + 0.5) * 12));
            y[k] = uniform() * scale;
            norm += y[k] * y[k];
        }
        norm = std::sqrt(norm);
        for (int k = 0; k < dims; ++k) {
            x[k] = k == 0 ? base : 0.0;
            y[k] = x[k] + y[k] / norm;
        }
        const double ref = squared_sum(x.data(), y.data(), dims, reference);
        bool useful = false;
        for (int o = 0; o < 5; ++o)
            if (kOrders[o] != reference && found[o] < per_order &&
                squared_sum(x.data(), y.data(), dims, kOrders[o]) != ref) {
                ++found[o];
                useful = true;
            }
        if (!useful) continue;
        rows.insert(rows.end(), x.begin(), x.end());
        rows.insert(rows.end(), y.begin(), y.end());
        ++pairs;
        bool done = true;
        for (int o = 0; o < 5; ++o) done = done && (kOrders[o] == reference || found[o] >= per_order);
        if (done) break;
    }
    return rows;
}

// {route: open} from (route, verdict) pairs: what a module's _gates() returns.
inline Ref verdicts(std::initializer_list<std::pair<const char *, bool>> gates) {
    Ref out = require(PyDict_New());
    for (const auto &[route, open] : gates)
        require_status(PyDict_SetItemString(out.get(), route, open ? Py_True : Py_False));
    return out;
}

// The route each listed stage took last on this thread, as {stage: route}
// (stages that ran no call since the last take are left out), clearing them.
inline Ref take_routes(std::initializer_list<std::pair<const char *, const char **>> stages) {
    Ref out = require(PyDict_New());
    for (const auto &[stage, taken] : stages) {
        if (*taken == nullptr) continue;
        Ref route = require(PyUnicode_FromString(*taken));
        require_status(PyDict_SetItemString(out.get(), stage, route.get()));
        *taken = nullptr;
    }
    return out;
}

}  // namespace kb::gate

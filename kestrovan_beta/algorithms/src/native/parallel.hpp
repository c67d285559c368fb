// Work on every core: row blocks run on worker threads while the calling
// thread, without the interpreter lock, waits and polls for Ctrl-C.
//
// Invariants: blocks are taken from one shared counter and each writes only
// its own slots, so a result never depends on the thread count; every thread
// is joined before parallel_for returns or throws; an interruption or an
// exception in a worker stops the remaining blocks (blocks already started
// finish). The body must not touch Python objects.
#pragma once

#include <cstdint>
#include <functional>

namespace kb::par {

// Threads the calling Python code allows now (kestrovan_beta._parallel's
// thread_count(), or every core where that module cannot be imported). Needs
// the interpreter lock. Always >= 1.
int thread_count();

// Runs body(begin, end) over [0, n) in blocks of `block` items on at most
// `threads` worker threads (never more than there are blocks). Called with the
// interpreter lock held; releases it while the workers run and takes it back
// to poll for signals every few milliseconds. Throws ErrorAlreadySet when a
// signal handler raised (KeyboardInterrupt), and rethrows the first exception
// a worker threw.
void parallel_for(std::int64_t n, std::int64_t block, int threads,
                  const std::function<void(std::int64_t, std::int64_t)> &body);

// While a Progress lives on the calling thread, the parallel_for calls made
// there report their blocks done, of all their blocks, as progress of `stage`
// (kestrovan_beta._progress.report, from the calling thread, at most four
// times a second, and once at the end), so a long native stage moves a bar.
// A report that raises stops the work as an interruption does.
class Progress {
public:
    explicit Progress(const char *stage) noexcept;
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

private:
    const char *previous_;
};

// True once the current parallel_for has been asked to stop (interruption or
// a failed block): long blocks may poll it and return early, since their
// result is discarded anyway.
bool stopping() noexcept;

}  // namespace kb::par

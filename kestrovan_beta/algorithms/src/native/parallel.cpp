// Threads for the kernels: see parallel.hpp.
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "ref.hpp"

namespace kb::par {

namespace {

// This is set in each worker to its run's stop flag, which stopping() reads from inside body.
thread_local const std::atomic<bool> *current_stop = nullptr;
// This is set on the calling thread by Progress; workers never see it, so parallel_for reads it
// before starting them.
thread_local const char *current_stage = nullptr;

// kestrovan_beta._progress.report(stage, done, total); false when it raised.
bool report(const char *stage, std::int64_t done, std::int64_t total) {
    // The module is imported on every report; when it is missing, reporting is simply skipped.
    Ref mod = Ref::steal(PyImport_ImportModule("kestrovan_beta._progress"));
    if (!mod) {
        PyErr_Clear();  // no package around the module: nobody listens
        return true;
    }
    Ref result = Ref::steal(PyObject_CallMethod(mod.get(), "report", "sLL", stage, static_cast<long long>(done),
                                                static_cast<long long>(total)));
    return static_cast<bool>(result);
}

int hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown.
    return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

int thread_count() {
    Ref mod = Ref::steal(PyImport_ImportModule("kestrovan_beta._parallel"));
    if (!mod) {
        PyErr_Clear();
        return hardware_threads();
    }
    Ref count = Ref::steal(PyObject_CallMethod(mod.get(), "thread_count", nullptr));
    if (!count) throw ErrorAlreadySet{};
    const long n = PyLong_AsLong(count.get());
    if (n == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    // The count is clamped to 1..4096: 0 becomes 1 and 10000 becomes 4096.
    return n < 1 ? 1 : (n > 4096 ? 4096 : static_cast<int>(n));
}

// Stages nest: each Progress restores the one it replaced when destroyed.
Progress::Progress(const char *stage) noexcept : previous_(current_stage) { current_stage = stage; }

Progress::~Progress() { current_stage = previous_; }

bool stopping() noexcept { return current_stop != nullptr && current_stop->load(std::memory_order_relaxed); }

void parallel_for(std::int64_t n, std::int64_t block, int threads,
                  const std::function<void(std::int64_t, std::int64_t)> &body) {
    if (n <= 0) return;
    if (block < 1) block = 1;
    // Rounds up, so n=10 and block=4 give 3 blocks: [0,4), [4,8) and [8,10). With threads=8, 3
    // workers start.
    const std::int64_t blocks = (n + block - 1) / block;
    const int workers = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, blocks)));

    std::atomic<std::int64_t> next{0}, finished{0};
    std::atomic<bool> stop{false};
    const char *stage = blocks > 1 ? current_stage : nullptr;  // one block: nothing to show
    std::mutex mutex;
    std::condition_variable done_cv;
    int running = workers;
    std::exception_ptr failure;

    auto work = [&] {
        current_stop = &stop;
        try {
            for (;;) {
                if (stop.load(std::memory_order_relaxed)) break;
                // Blocks are claimed one at a time; after a stop, no new block is claimed, but the
                // blocks already running finish.
                const std::int64_t b = next.fetch_add(1, std::memory_order_relaxed);
                if (b >= blocks) break;
                const std::int64_t begin = b * block;
                body(begin, std::min(n, begin + block));
                finished.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            // Only the first exception is kept; later ones are dropped.
            if (!failure) failure = std::current_exception();
            stop.store(true);
        }
        current_stop = nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        if (--running == 0) done_cv.notify_all();
    };

    std::vector<std::thread> pool;
    pool.reserve(workers);
    bool interrupted = false;
    // The GIL is released for the whole run; the waiting thread takes it back only for brief
    // checks.
    PyThreadState *state = PyEval_SaveThread();
    try {
        for (int i = 0; i < workers; ++i) pool.emplace_back(work);
    } catch (...) {  // a thread could not be started: the rest still run the blocks
        std::lock_guard<std::mutex> lock(mutex);
        // Threads that never started are subtracted, so the wait ends when the started ones
        // finish.
        running -= workers - static_cast<int>(pool.size());
        if (pool.empty()) {
            PyEval_RestoreThread(state);
            throw;
        }
    }
    {
        using Clock = std::chrono::steady_clock;
        Clock::time_point next_report = Clock::now() + std::chrono::milliseconds(250);
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            // The loop wakes every 20 ms to check signals and, every 250 ms, to report progress.
            if (done_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return running == 0; })) break;
            // After an interruption, there is no more checking or reporting; the loop only waits
            // for the workers to drain.
            if (interrupted) continue;
            // The mutex is released before taking the GIL, so finishing workers can still
            // decrement running.
            lock.unlock();
            PyEval_RestoreThread(state);
            interrupted = PyErr_CheckSignals() < 0;
            if (!interrupted && stage != nullptr && Clock::now() >= next_report) {
                interrupted = !report(stage, finished.load(std::memory_order_relaxed), blocks);
                next_report = Clock::now() + std::chrono::milliseconds(250);
            }
            state = PyEval_SaveThread();
            if (interrupted) stop.store(true);
            lock.lock();
        }
    }
    for (auto &t : pool) t.join();
    PyEval_RestoreThread(state);
    // The GIL is held again here, so Python errors can be raised. A signal or report failure
    // outranks a worker exception, and the final blocks/blocks report is sent only on success.
    if (interrupted) throw ErrorAlreadySet{};
    if (failure) std::rethrow_exception(failure);
    if (stage != nullptr && !report(stage, blocks, blocks)) throw ErrorAlreadySet{};
}

}  // namespace kb::par

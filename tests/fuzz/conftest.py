"""Options and bookkeeping of the fuzzing pass.

`--fuzz-calls=N` sets the number of calls per entry point (the normal suite
runs a short pass); `--fuzz-seed` changes the fixed seed; `--fuzz-trace=FILE`
writes every call to FILE before making it, so that a crash can be replayed.
"""

import collections
import os
import resource

import pytest

DEFAULT_CALLS = 2000
DEFAULT_SEED = 20261212

# entry point -> Counter of outcome names ("result" or the exception type)
OUTCOMES = collections.defaultdict(collections.Counter)


def pytest_addoption(parser):
    group = parser.getgroup("fuzz")
    group.addoption("--fuzz-calls", type=int, default=DEFAULT_CALLS,
                    help="calls per entry point in the fuzzing pass (default %(default)s)")
    group.addoption("--fuzz-seed", type=int, default=DEFAULT_SEED,
                    help="seed of the fuzzing pass (default %(default)s)")
    group.addoption("--fuzz-trace", default=None,
                    help="write each call to this file before making it")


@pytest.fixture(scope="session")
def fuzz_settings(request):
    cfg = request.config
    return {
        "calls": cfg.getoption("--fuzz-calls"),
        "seed": cfg.getoption("--fuzz-seed"),
        "trace": cfg.getoption("--fuzz-trace"),
        "outcomes": OUTCOMES,
    }


@pytest.fixture(autouse=True)
def address_space_limit():
    """A call that asks for gigabytes gets MemoryError instead of filling the
    machine (not under AddressSanitizer, which reserves its shadow memory)."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        yield
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = 12 << 30
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def pytest_terminal_summary(terminalreporter):
    if not OUTCOMES:
        return
    tr = terminalreporter
    tr.section("fuzz outcomes per entry point")
    for name in sorted(OUTCOMES):
        counts = OUTCOMES[name]
        total = sum(counts.values())
        parts = ", ".join(f"{k} {v}" for k, v in counts.most_common())
        tr.write_line(f"{name}: {total} calls: {parts}")

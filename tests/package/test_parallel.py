"""The thread cap that the native kernels read at each call."""

import re
import threading

import pytest

from kestrovan_beta import _parallel, thread_limit


@pytest.mark.parametrize(
    "n_jobs, expected",
    [(None, "all"), (-1, "all"), (1, 1), (3, 3), (-2, "all-1"), (-10**6, 1)],
)
def test_resolve_n_jobs(n_jobs, expected, monkeypatch):
    monkeypatch.setattr(_parallel, "available_cores", lambda: 4)
    want = {"all": 4, "all-1": 3}.get(expected, expected)
    assert _parallel.resolve_n_jobs(n_jobs) == want


@pytest.mark.parametrize("n_jobs", [0, 1.5, "2", True])
def test_resolve_n_jobs_refuses(n_jobs):
    with pytest.raises(ValueError, match=re.escape("n_jobs must be None or a nonzero integer")):
        _parallel.resolve_n_jobs(n_jobs)


def test_thread_limit_is_scoped_to_the_block_and_the_thread():
    cores = _parallel.available_cores()
    seen = []
    with thread_limit(1):
        assert _parallel.thread_count() == 1
        other = threading.Thread(target=lambda: seen.append(_parallel.thread_count()))
        other.start()
        other.join()
        with thread_limit(3):
            assert _parallel.thread_count() == 3
        assert _parallel.thread_count() == 1
    assert _parallel.thread_count() == cores
    assert seen == [cores]


class _Stop(Exception):
    pass


def test_long_native_stages_report_their_blocks_and_a_raising_listener_stops_them():
    """The neighbour graph's query and selection move their own bars to completion; a listener
    that raises inside a native stage stops the fit with its exception."""
    import numpy as np
    from kestrovan_beta import MutualKNNSpreading, progress

    rng = np.random.default_rng(0)
    X = rng.normal(size=(30000, 3))
    y = np.full(X.shape[0], -1)
    y[rng.choice(X.shape[0], 600, replace=False)] = rng.integers(0, 3, 600)
    reports = []
    with progress(lambda stage, done, total: reports.append((stage, done, total))):
        MutualKNNSpreading(random_state=0).fit(X, y)
    for stage in ("nearest neighbours", "informative edges"):
        mine = [(done, total) for s, done, total in reports if s == stage]
        assert mine and mine[-1][0] == mine[-1][1] > 1, stage
        assert all(0 <= done <= total == mine[-1][1] for done, total in mine)

    def refuse(stage, done, total):
        if stage == "nearest neighbours":
            raise _Stop(stage)

    with pytest.raises(_Stop, match="nearest neighbours"), progress(refuse):
        MutualKNNSpreading(random_state=0).fit(X, y)

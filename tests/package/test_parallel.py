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

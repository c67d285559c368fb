"""create_pairwise_distance_matrix and the lock that guards the distance file."""

import errno
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest
from scipy.spatial.distance import cdist

import pairweave_reference as ref
from kestrovan_beta._input import _AlgorithmInput
from pairweave_reference import fill, lists

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def make_input(n, labelled=(0, 3, 5), dim=3, seed=0):
    rng = np.random.default_rng(seed)
    labels = np.full(n, -1)
    labels[list(labelled)] = np.arange(len(labelled))
    return _AlgorithmInput(rng.normal(size=(n, dim)), labels)


def expected_matrix(X):
    return cdist(X.data, X.get_labeled(), "euclidean").astype(np.float32)


def read_back(path, X):
    return np.fromfile(path, dtype=np.float32).reshape(X.n, X.labeled_count)


@pytest.fixture
def cdist_log(pairweave, monkeypatch):
    """Records the block shapes handed to cdist through the module's `distance`."""
    real = pairweave.distance
    log = []

    def spy(a, b, metric):
        log.append((np.asarray(a).shape[0], metric))
        return real.cdist(a, b, metric)

    monkeypatch.setattr(pairweave, "distance", SimpleNamespace(cdist=spy))
    return log


@pytest.mark.parametrize("n,chunk,blocks", [(12, 5, [5, 5, 2]), (12, 50, [12]), (12, 12, [12]), (7, 1, [1] * 7)])
def test_blocks_and_contents(pairweave, tmp_path, cdist_log, n, chunk, blocks):
    X = make_input(n)
    path = tmp_path / "d.dat"
    assert pairweave.create_pairwise_distance_matrix(X, str(path), chunk) is None
    assert cdist_log == [(b, "euclidean") for b in blocks]
    assert path.stat().st_size == n * 3 * 4
    assert np.array_equal(read_back(path, X), expected_matrix(X))


def test_path_like_default_chunk_and_overwrite(pairweave, tmp_path):
    big = make_input(5001, labelled=range(4))
    path = tmp_path / "d.dat"
    pairweave.create_pairwise_distance_matrix(big, path)  # a pathlib.Path, blocks of 5000
    assert np.array_equal(read_back(path, big), expected_matrix(big))
    small = make_input(6, labelled=(1,), seed=2)
    pairweave.create_pairwise_distance_matrix(X=small, filename=str(path), chunk_size=4)
    assert path.stat().st_size == 6 * 1 * 4
    assert np.array_equal(read_back(path, small), expected_matrix(small))
    assert sorted(os.listdir(tmp_path)) == ["d.dat"]


def test_strided_data(pairweave, tmp_path):
    X = make_input(10)
    X.data = np.asfortranarray(X.data)
    path = str(tmp_path / "d.dat")
    pairweave.create_pairwise_distance_matrix(X, path, 3)
    assert np.array_equal(read_back(path, X), expected_matrix(X))


@pytest.mark.parametrize(
    "chunk,exc,msg",
    [
        (0, ValueError, "range() arg 3 must not be zero"),
        (-5, ValueError, "chunk_size must be a positive number of rows, got -5"),
        (-(10**30), ValueError, "chunk_size must be a positive number of rows"),
        (2.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ],
)
def test_bad_chunk_size_leaves_a_zero_file(pairweave, tmp_path, chunk, exc, msg):
    X = make_input(9)
    path = tmp_path / "d.dat"
    with pytest.raises(exc, match=re.escape(msg)):
        pairweave.create_pairwise_distance_matrix(X, str(path), chunk)
    assert np.array_equal(read_back(path, X), np.zeros((9, 3), dtype=np.float32))


def test_huge_chunk_is_one_block(pairweave, tmp_path, cdist_log):
    X = make_input(8)
    pairweave.create_pairwise_distance_matrix(X, str(tmp_path / "d.dat"), 10**30)
    assert cdist_log == [(8, "euclidean")]


@pytest.mark.parametrize(
    "change,exc,msg",
    [
        ({"n": 2**31}, OverflowError, "value too large to convert to int"),
        ({"data": None}, TypeError, "X.data must be an array, not None"),
        ({"get_labeled": lambda: None}, TypeError, "X.get_labeled() must return an array, not None"),
        ({"data": [[0.0]]}, TypeError, "Cannot convert list to numpy.ndarray"),
        ({"data": np.zeros((12, 3))}, ValueError, "Buffer dtype mismatch, expected 'DTYPE32_t' but got 'double'"),
        ({"n": 14}, ValueError, "could not broadcast"),  # fewer rows of data than n
    ],
)
def test_bad_inputs(pairweave, tmp_path, change, exc, msg):
    full = make_input(12)
    labeled = full.get_labeled()
    X = SimpleNamespace(n=12, labeled_count=3, data=full.data, get_labeled=lambda: labeled)
    for name, value in change.items():
        setattr(X, name, value)
    with pytest.raises(exc, match=re.escape(msg)):
        pairweave.create_pairwise_distance_matrix(X, str(tmp_path / "d.dat"), 5)


def test_open_file_object_is_accepted(pairweave, tmp_path):
    X = make_input(6)
    path = tmp_path / "d.dat"
    with open(path, "w+b") as f:
        pairweave.create_pairwise_distance_matrix(X, f, 4)
    assert np.array_equal(read_back(path, X), expected_matrix(X))


# ---- the lock ------------------------------------------------------------------------

class Gate:
    """Pauses the first call of a hook until the test has started a rival."""

    def __init__(self):
        self.entered = threading.Event()
        self.log = []
        self.lock = threading.Lock()

    def note(self, what):
        with self.lock:
            self.log.append(what)

    def hold(self, what, seconds=0.5):
        if not self.entered.is_set():
            self.entered.set()
            time.sleep(seconds)  # the rival starts meanwhile and must wait
        self.note(what)


def run_threads(first, second, gate):
    errors = []

    def wrap(fn):
        def body():
            try:
                fn()
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)
        return body

    t1 = threading.Thread(target=wrap(first))
    t1.start()
    assert gate.entered.wait(20)
    t2 = threading.Thread(target=wrap(second))
    t2.start()
    t1.join(30)
    t2.join(30)
    assert not t1.is_alive() and not t2.is_alive()
    assert not errors, errors


def test_two_threads_writing_one_file_take_turns(pairweave, tmp_path, monkeypatch):
    real = pairweave.distance
    gate = Gate()
    first, second = make_input(10, seed=1), make_input(7, labelled=(2,), seed=2)

    def spy(a, b, metric):
        name = threading.current_thread().name
        gate.hold(name)
        return real.cdist(a, b, metric)

    monkeypatch.setattr(pairweave, "distance", SimpleNamespace(cdist=spy))
    path = str(tmp_path / "d.dat")

    who = {}

    def call_first():
        who["first"] = threading.current_thread().name
        pairweave.create_pairwise_distance_matrix(first, path, 5)

    def call_second():
        who["second"] = threading.current_thread().name
        pairweave.create_pairwise_distance_matrix(second, path, 5)

    run_threads(call_first, call_second, gate)
    # the second call started during the first one's first block, yet its
    # blocks all come after the first call's two
    assert gate.log == [who["first"]] * 2 + [who["second"]] * 2
    assert np.array_equal(read_back(path, second), expected_matrix(second))


def test_reader_keeps_the_file_until_its_mapping_is_gone(pairweave, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    X, conn, w = chain_input(30001)
    gate = Gate()

    class Slow(pairweave.GraphWrapper):
        def to_numpy(self, index):
            gate.hold("read")
            return super().to_numpy(index)

    c, wc = fill(pairweave, conn, w, 2, cls=Slow)
    rival = make_input(30001, labelled=(1,), seed=9)  # another shape: the file would shrink
    results = {}

    def reader():
        results["edges"] = pairweave.informative_edges(X, 2, c, wc)

    def writer():
        started = time.perf_counter()
        pairweave.create_pairwise_distance_matrix(rival, "tmp.dat")
        results["waited"] = time.perf_counter() - started

    run_threads(reader, writer, gate)
    assert results["waited"] > 0.3  # held off while the reader slept with the file mapped
    ca, wa = results["edges"]
    assert (lists(ca), [a.tolist() for a in wa.to_numpy_all()]) == ref.informative_edges(X, conn, w)
    assert np.array_equal(read_back("tmp.dat", rival), expected_matrix(rival))


def chain_input(n, m=40):
    X = make_input(n, labelled=(2, 11, 30), seed=5)
    conn = [[] for _ in range(n)]
    w = [[] for _ in range(n)]
    for i in range(m - 1):
        d = float(np.linalg.norm(X.data[i] - X.data[i + 1]))
        conn[i].append(i + 1), w[i].append(d)
        conn[i + 1].append(i), w[i + 1].append(d)
    return X, conn, w


READER = textwrap.dedent("""
    import os, sys, time
    sys.path[:0] = [{root!r}, {here!r}]
    import numpy as np
    from kestrovan_beta.algorithms.src.algorithm2.binaries import pairweave
    import pairweave_reference as ref
    from test_pairweave_distfile import chain_input
    from pairweave_reference import fill, lists

    X, conn, w = chain_input(30001)
    first = [True]

    class Slow(pairweave.GraphWrapper):
        def to_numpy(self, index):
            if first[0]:
                first[0] = False
                open("reading", "w").close()
                time.sleep(1.0)
            return super().to_numpy(index)

    ca, wa = pairweave.informative_edges(X, 2, *fill(pairweave, conn, w, 2, cls=Slow))
    ok = (lists(ca), [a.tolist() for a in wa.to_numpy_all()]) == ref.informative_edges(X, conn, w)
    open("reader_done", "w").close()
    sys.exit(0 if ok else 3)
""")


def test_two_processes_take_turns(pairweave, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    here = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.Popen([sys.executable, "-c", READER.format(root=ROOT, here=here)], cwd=tmp_path)
    try:
        deadline = time.time() + 60
        while not (tmp_path / "reading").exists():
            assert proc.poll() is None, "reader ended early"
            assert time.time() < deadline
            time.sleep(0.02)
        rival = make_input(30001, labelled=(4,), seed=4)  # truncates the file if let through
        started = time.perf_counter()
        pairweave.create_pairwise_distance_matrix(rival, "tmp.dat")
        assert time.perf_counter() - started > 0.5  # held off while the reader slept
        assert proc.wait(60) == 0  # not killed by a bus error, and its edges were right
    finally:
        if proc.poll() is None:
            proc.kill()
    assert np.array_equal(read_back("tmp.dat", rival), expected_matrix(rival))
    assert sorted(os.listdir(tmp_path)) == ["reader_done", "reading", "tmp.dat"]


def test_full_disk_raises_oserror(pairweave, tmp_path):
    mount = tmp_path / "small"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)],
                          capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a small file system here")
    try:
        X = make_input(40000, labelled=range(4))  # 640 kB of distances
        with pytest.raises(OSError) as info:
            pairweave.create_pairwise_distance_matrix(X, str(mount / "d.dat"))
        assert info.value.errno == 28  # ENOSPC, before any block is written
        pairweave.create_pairwise_distance_matrix(make_input(100), str(mount / "d.dat"))  # fits
    finally:
        subprocess.run(["umount", str(mount)], capture_output=True)


HOLDER = textwrap.dedent("""
    import fcntl, os, sys, time
    fd = os.open("tmp.dat", os.O_RDWR | os.O_CREAT)
    fcntl.flock(fd, fcntl.LOCK_EX)
    open("locked", "w").close()
    time.sleep(float(sys.argv[1]))
""")


def test_waiting_for_the_lock_can_be_interrupted(pairweave, tmp_path, monkeypatch):
    import signal

    monkeypatch.chdir(tmp_path)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, "30"], cwd=tmp_path)
    try:
        while not (tmp_path / "locked").exists():
            assert holder.poll() is None
            time.sleep(0.02)
        X = make_input(8)
        main = threading.get_ident()
        timer = threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT))
        timer.start()
        started = time.time()
        with pytest.raises(KeyboardInterrupt):
            pairweave.create_pairwise_distance_matrix(X, "tmp.dat")
        assert time.time() - started < 10
        assert (tmp_path / "tmp.dat").stat().st_size == 0  # nothing written while locked out
    finally:
        holder.kill()
        holder.wait()
    pairweave.create_pairwise_distance_matrix(X, "tmp.dat")  # the lock is free again
    assert np.array_equal(read_back("tmp.dat", X), expected_matrix(X))


# ---- symbolic links ------------------------------------------------------------------

def planted_link(tmp_path, dangling):
    """tmp.dat as a symbolic link to a file outside the working directory."""
    outside = tmp_path / "outside"
    outside.mkdir()
    target = outside / "precious.txt"
    if not dangling:
        target.write_bytes(b"keep me")
    work = tmp_path / "work"
    work.mkdir()
    os.symlink(target, work / "tmp.dat")
    return work, target


def large_edges(pairweave):
    X, conn, w = chain_input(30001)
    return lambda: pairweave.informative_edges(X, 2, *fill(pairweave, conn, w, 2))


@pytest.mark.parametrize("dangling", [False, True], ids=["to-a-file", "dangling"])
@pytest.mark.parametrize("call", ["create", "create-path", "informative_edges"])
def test_a_link_named_like_the_file_is_refused(pairweave, tmp_path, monkeypatch, call, dangling):
    work, target = planted_link(tmp_path, dangling)
    monkeypatch.chdir(work)
    run = {"create": lambda: pairweave.create_pairwise_distance_matrix(make_input(8), "tmp.dat"),
           "create-path": lambda: pairweave.create_pairwise_distance_matrix(make_input(8), work / "tmp.dat"),
           "informative_edges": large_edges(pairweave)}[call]
    with pytest.raises(OSError, match=re.escape("symbolic link, which is not followed")) as info:
        run()
    assert info.value.errno == errno.ELOOP and "tmp.dat" in str(info.value)
    assert os.path.islink("tmp.dat") and sorted(os.listdir(work)) == ["tmp.dat"]
    if dangling:
        assert not target.exists()
    else:
        assert target.read_bytes() == b"keep me"


def test_link_swapped_in_by_the_writer_is_not_read(pairweave, tmp_path, monkeypatch):
    # the file is opened again after the writer ran: that open must not follow either
    work, target = planted_link(tmp_path, dangling=False)
    os.unlink(work / "tmp.dat")
    monkeypatch.chdir(work)
    real = pairweave.create_pairwise_distance_matrix

    def writer(X, filename):
        real(X, filename)
        os.replace(filename, "moved.dat")
        os.symlink(target, filename)

    monkeypatch.setattr(pairweave, "create_pairwise_distance_matrix", writer)
    with pytest.raises(OSError, match=re.escape("symbolic link, which is not followed")):
        large_edges(pairweave)()
    assert target.read_bytes() == b"keep me"


def test_other_than_a_regular_file_is_refused(pairweave, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkfifo("tmp.dat")
    with pytest.raises(OSError, match=re.escape("the distance file is not a regular file: 'tmp.dat'")):
        pairweave.create_pairwise_distance_matrix(make_input(8), "tmp.dat")

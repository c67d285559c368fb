"""Benchmark of the mutual kNN spreading chain (run on demand).

    python benchmarks/algorithm2.py [n_points [repeats]]

The whole chain on Gaussian blobs (8 dimensions, 10 classes, 1% labelled,
k = 10) against scikit-learn's LabelSpreading(kernel="knn", n_neighbors=10) fit
on the same data, with accuracy on the unlabelled points. Each step after
mutual_knn is also given as a ratio to the SciPy KDTree build and query of the
same run. The floor is the dependency work the chain cannot skip: the KDTree
build and query, and the cdist blocks of the distance matrix. The chain runs
as MutualKNNSpreading runs it: the distances to labelled points stay in memory. Peak memory is
measured in a child process per method (peak resident set growth over the
data set and the imports). With repeats > 1 every time is the best of that
many runs, which steadies the figures on a busy machine.
"""

import os
import sys
import tempfile
import time
import warnings

import numpy as np

import _common
from _common import accuracy

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

N_POINTS = 100_000
DIM, CLASSES, LABELLED_SHARE, K = 8, 10, 0.01, 10
SEED = 0


def make_data(n=N_POINTS):
    rng = np.random.default_rng(SEED)
    centres = rng.uniform(-6, 6, size=(CLASSES, DIM))
    y = np.arange(n) % CLASSES
    x = np.ascontiguousarray(centres[y] + rng.normal(size=(n, DIM)))
    partial = np.full(n, -1, dtype=np.int64)
    chosen = rng.choice(n, int(round(LABELLED_SHARE * n)), replace=False)
    partial[chosen] = y[chosen]
    return x, y, partial


def modules():
    from kestrovan_beta.algorithms.src.algorithm2.binaries import (pairweave, pairweave_bridge,
                                                                   pairweave_islands, pairweave_spread)
    return pairweave, pairweave_islands, pairweave_bridge, pairweave_spread


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    out = fn(*args, **kwargs)
    return time.perf_counter() - start, out


def chain_steps(x, partial):
    """Times of each step of the chain, its labels and the bridging error
    (times["cpu"]: processor seconds of the whole chain, every thread)."""
    from kestrovan_beta import _AlgorithmInput
    pairweave, islands, bridge, spread = modules()
    times = {}
    cpu = time.process_time()
    times["input"], X = timed(_AlgorithmInput, x, partial)
    times["mutual_knn"], (mutual, mutual_w, knn, knn_w) = timed(pairweave.mutual_knn, x, K)
    times["informative_edges"], (conn, weights) = timed(pairweave._informative_edges_in_memory, X, K, mutual,
                                                        mutual_w)
    times["find_connected_components"], (components, flags) = timed(
        islands.find_connected_components, X, conn)
    error = None
    start = time.perf_counter()
    try:
        bridge.connect_unlabeled(knn, knn_w, components, flags, conn, weights)
    except (SystemError, OverflowError) as e:
        error = e
    times["connect_unlabeled"] = time.perf_counter() - start
    labels = partial.astype(np.int32)
    times["weighted_label_propagation"], _ = timed(spread.weighted_label_propagation, conn, weights, labels)
    times["cpu"] = time.process_time() - cpu
    return times, labels, error


def floor_times(x, partial):
    """The dependency calls the chain cannot skip, timed alone."""
    from scipy.spatial import KDTree, distance
    from kestrovan_beta import _AlgorithmInput
    X = _AlgorithmInput(x, partial)
    start = time.perf_counter()
    tree = KDTree(x)
    tree.query(x, k=K + 1, workers=-1)
    kdtree = time.perf_counter() - start
    labelled = X.get_labeled()
    start = time.perf_counter()
    for i in range(0, X.n, 5000):
        distance.cdist(X.data[i:i + 5000], labelled, "euclidean")
    return kdtree, time.perf_counter() - start


def label_spreading(x, partial):
    from sklearn.semi_supervised import LabelSpreading
    model = LabelSpreading(kernel="knn", n_neighbors=K)
    cpu = time.process_time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        seconds, _ = timed(model.fit, x, partial)
    label_spreading.cpu = time.process_time() - cpu
    return seconds, model.transduction_


def peak_rss_growth(method, n):
    return _common.peak_rss_growth(__file__, method, n)


def memory_child(method, n):
    x, y, partial = make_data(n)
    if method == "chain":
        modules()
        _common.measure_growth(lambda: chain_steps(x, partial))
    else:
        import sklearn.semi_supervised  # noqa: F401  (imports outside the measure)
        _common.measure_growth(lambda: label_spreading(x, partial))


def main(n=N_POINTS, repeats=1):
    x, y, partial = make_data(n)
    with tempfile.TemporaryDirectory() as work:  # the run writes no file; a stray one would go with it
        old = os.getcwd()
        os.chdir(work)
        try:
            steps = kdtree = cdist = ls_time = ls_cpu = None
            for _ in range(repeats):
                run_steps, labels, error = chain_steps(x, partial)
                steps = run_steps if steps is None else {k: min(v, run_steps[k]) for k, v in steps.items()}
                run_kdtree, run_cdist = floor_times(x, partial)
                kdtree = run_kdtree if kdtree is None else min(kdtree, run_kdtree)
                cdist = run_cdist if cdist is None else min(cdist, run_cdist)
                run_ls, ls_labels = label_spreading(x, partial)
                ls_time = run_ls if ls_time is None else min(ls_time, run_ls)
                ls_cpu = label_spreading.cpu if ls_cpu is None else min(ls_cpu, label_spreading.cpu)
            chain_mem = peak_rss_growth("chain", n)
            ls_mem = peak_rss_growth("labelspreading", n)
        finally:
            os.chdir(old)
    chain_cpu = steps.pop("cpu")
    chain_time = sum(v for k, v in steps.items() if k != "input")
    floor = kdtree + cdist
    print(f"{n} points, {DIM}-D blobs, {CLASSES} classes, {int(LABELLED_SHARE * 100)}% labelled, k = {K}"
          f"{f', best of {repeats}' if repeats > 1 else ''}")
    if error is not None:
        print(f"bridging stopped: {type(error).__name__}: {error}")
    print()
    print(f"| {'step':<28} | {'seconds':>8} | {'/ KDTree build+query':>20} |")
    print(f"|{'-' * 30}|{'-' * 10}|{'-' * 22}|")
    for name, seconds in steps.items():
        if name == "input":
            continue
        print(f"| {name:<28} | {seconds:8.3f} | {seconds / kdtree:20.3f} |")
    after_knn = sum(v for k, v in steps.items() if k not in ("input", "mutual_knn", "informative_edges"))
    print(f"| {'components+bridge+spread':<28} | {after_knn:8.3f} | {after_knn / kdtree:20.3f} |")
    print()
    print(f"| {'':<34} | {'seconds':>8} | {'ratio':>7} | {'accuracy':>8} | {'peak MiB':>8} |")
    print(f"|{'-' * 36}|{'-' * 10}|{'-' * 9}|{'-' * 10}|{'-' * 10}|")
    print(f"| {'chain (ours)':<34} | {chain_time:8.3f} | {chain_time / ls_time:7.3f} | "
          f"{accuracy(labels, y, partial):8.4f} | {chain_mem:8.1f} |")
    print(f"| {'LabelSpreading(knn, 10)':<34} | {ls_time:8.3f} | {1.0:7.3f} | "
          f"{accuracy(ls_labels, y, partial):8.4f} | {ls_mem:8.1f} |")
    print(f"| {'floor: KDTree build+query':<34} | {kdtree:8.3f} | {'':>7} | {'':>8} | {'':>8} |")
    print(f"| {'floor: cdist blocks':<34} | {cdist:8.3f} | {'':>7} | {'':>8} | {'':>8} |")
    print(f"| {'chain / floor':<34} | {'':>8} | {chain_time / floor:7.3f} | {'':>8} | {'':>8} |")
    print(f"processor seconds (all threads): chain {chain_cpu:.3f}, LabelSpreading {ls_cpu:.3f}; "
          f"load average {os.getloadavg()[0]:.2f}")
    print()
    for name, ratio, target in (("chain / floor", chain_time / floor, 1.15),
                                ("chain / LabelSpreading", chain_time / ls_time, 0.6)):
        print(f"{name}: {ratio:.3f} (target <= {target}: {'met' if ratio <= target else 'NOT met'})")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        memory_child(sys.argv[2], int(sys.argv[3]))
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else N_POINTS,
             int(sys.argv[2]) if len(sys.argv) > 2 else 1)

"""Benchmark of the seeded density chain (run on demand).

    python benchmarks/algorithm3.py [n_points]

The chain semi_supervised_dbscan -> densegrow_postprocess on 8-D Gaussian
blobs (10 classes) with 10% uniform noise and 1% of the points labelled,
against scikit-learn's DBSCAN(eps, min_samples).fit on the same data and
parameters. The floor is the dependency work the chain cannot skip: SciPy's
KDTree build and query_ball_tree, timed alone; the share of the chain's own
time spent inside that query is measured in the same run. With every label -1
the chain's clustering must be plain DBSCAN: its noise points and the
partition of the core points are compared with scikit-learn's. Peak memory is
measured in a child process per method (peak resident set growth over the data
set and the imports).
"""

import os
import sys
import time

import numpy as np

import _common
from _common import accuracy

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

N_POINTS = 100_000
DIM, CLASSES, NOISE_SHARE, LABELLED_SHARE = 8, 10, 0.10, 0.01
EPS, MIN_SAMPLES = 1.5, 10
SEED = 0


def make_data(n=N_POINTS):
    rng = np.random.default_rng(SEED)
    centres = rng.uniform(-10, 10, size=(CLASSES, DIM))
    n_noise = int(round(NOISE_SHARE * n))
    y = np.arange(n - n_noise) % CLASSES
    blobs = centres[y] + rng.normal(size=(n - n_noise, DIM))
    noise = rng.uniform(-12, 12, size=(n_noise, DIM))
    x = np.vstack([blobs, noise])
    # a noise point's true class is that of the nearest centre
    y_noise = np.argmin(((noise[:, None, :] - centres[None, :, :]) ** 2).sum(-1), axis=1)
    y = np.concatenate([y, y_noise])
    order = rng.permutation(n)
    x, y = np.ascontiguousarray(x[order]), y[order]
    partial = np.full(n, -1, dtype=np.int32)
    chosen = rng.choice(n, int(round(LABELLED_SHARE * n)), replace=False)
    partial[chosen] = y[chosen]
    return x, y, partial


def modules():
    from kestrovan_beta.algorithms.src.algorithm3.binaries import densegrow, postprocess
    return densegrow, postprocess


class TimedKDTree:
    """Stands in for the module's KDTree and adds up the time of build and query."""

    seconds = 0.0

    def __init__(self, data):
        from scipy.spatial import KDTree
        start = time.perf_counter()
        self.tree = KDTree(data)
        TimedKDTree.seconds += time.perf_counter() - start

    def query_ball_tree(self, other, r):
        start = time.perf_counter()
        out = self.tree.query_ball_tree(other.tree, r=r)
        TimedKDTree.seconds += time.perf_counter() - start
        return out


def chain(x, partial, measure_query=False):
    """Seconds of each step of the chain and the class labels."""
    densegrow, postprocess = modules()
    original = densegrow.KDTree
    if measure_query:
        TimedKDTree.seconds = 0.0
        densegrow.KDTree = TimedKDTree
    try:
        start = time.perf_counter()
        clusters = densegrow.semi_supervised_dbscan(x, EPS, MIN_SAMPLES, partial, "minkowski", 2)
        mid = time.perf_counter()
        labels = postprocess.densegrow_postprocess(x, clusters.copy())
        end = time.perf_counter()
    finally:
        densegrow.KDTree = original
    return {"semi_supervised_dbscan": mid - start, "densegrow_postprocess": end - mid}, clusters, labels


def floor_time(x):
    from scipy.spatial import KDTree
    start = time.perf_counter()
    tree = KDTree(x)
    tree.query_ball_tree(tree, r=EPS)
    return time.perf_counter() - start


def dbscan(x):
    from sklearn.cluster import DBSCAN
    model = DBSCAN(eps=EPS, min_samples=MIN_SAMPLES)
    start = time.perf_counter()
    model.fit(x)
    return time.perf_counter() - start, model


def agreement(ours, model):
    """Noise points equal, and the core points split into the same clusters."""
    noise_same = int(np.count_nonzero((ours == -1) == (model.labels_ == -1)))
    core = model.core_sample_indices_
    pairs = set(zip(ours[core].tolist(), model.labels_[core].tolist()))
    partition_same = len(pairs) == len(set(ours[core].tolist())) == len(set(model.labels_[core].tolist()))
    return noise_same, len(ours), partition_same, len(core)



def peak_rss_growth(method, n):
    return _common.peak_rss_growth(__file__, method, n)


def memory_child(method, n):
    x, y, partial = make_data(n)
    modules()
    import sklearn.cluster  # noqa: F401  (imports outside the measure)
    _common.measure_growth((lambda: chain(x, partial)) if method == "chain" else (lambda: dbscan(x)))


def main(n=N_POINTS, repeats=2):
    x, y, partial = make_data(n)
    # Interleaved repeats, best of each: the machine may be busy with other work.
    runs, floors, fits = [], [], []
    for _ in range(repeats):
        steps, _, labels = chain(x, partial, measure_query=True)
        runs.append((sum(steps.values()), TimedKDTree.seconds, steps))
        floors.append(floor_time(x))
        fits.append(dbscan(x))
    chain_time, query, steps = min(runs, key=lambda r: r[0])
    floor = min(floors)
    db_time, model = min(fits, key=lambda f: f[0])
    densegrow, _ = modules()
    plain = densegrow.semi_supervised_dbscan(x, EPS, MIN_SAMPLES, np.full(n, -1, np.int32), "minkowski", 2)
    chain_mem = peak_rss_growth("chain", n)
    db_mem = peak_rss_growth("dbscan", n)

    noise_same, total, partition_same, n_core = agreement(plain, model)
    print(f"{n} points, {DIM}-D blobs, {CLASSES} classes, {int(NOISE_SHARE * 100)}% uniform noise, "
          f"{int(LABELLED_SHARE * 100)}% labelled; eps = {EPS}, min_samples = {MIN_SAMPLES}; "
          f"best of {repeats} interleaved runs")
    print()
    print(f"| {'':<38} | {'seconds':>8} | {'/ DBSCAN':>8} | {'accuracy':>8} | {'peak MiB':>8} |")
    print(f"|{'-' * 40}|{'-' * 10}|{'-' * 10}|{'-' * 10}|{'-' * 10}|")
    print(f"| {'chain (ours)':<38} | {chain_time:8.3f} | {chain_time / db_time:8.3f} | "
          f"{accuracy(labels, y, partial):8.4f} | {chain_mem:8.1f} |")
    for name, seconds in steps.items():
        print(f"| {'  ' + name:<38} | {seconds:8.3f} | {seconds / db_time:8.3f} | {'':>8} | {'':>8} |")
    print(f"| {'DBSCAN(eps, min_samples).fit':<38} | {db_time:8.3f} | {1.0:8.3f} | {'':>8} | {db_mem:8.1f} |")
    print(f"| {'floor: KDTree + query_ball_tree':<38} | {floor:8.3f} | {floor / db_time:8.3f} | {'':>8} | {'':>8} |")
    print()
    print(f"chain / floor: {chain_time / floor:.3f} (best times); "
          f"{chain_time / query:.3f} against the tree build and query inside the same run")
    print(f"share of the chain inside the tree build and query: {query / chain_time:.1%} "
          f"({query:.3f} of {chain_time:.3f} s)")
    print(f"every label -1 against DBSCAN: noise agrees on {noise_same}/{total} points, "
          f"core partition ({n_core} core points) {'identical' if partition_same else 'DIFFERENT'}"
          f"{'' if noise_same == total and partition_same else '  <-- MISMATCH'}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        memory_child(sys.argv[2], int(sys.argv[3]))
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else N_POINTS)

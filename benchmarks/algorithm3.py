"""Benchmark of the seeded density chain (run on demand).

    python benchmarks/algorithm3.py [n_points] [n_large]
    python benchmarks/algorithm3.py --auto [n_points] [n_large]

The chain semi_supervised_dbscan -> densegrow_postprocess on 8-D Gaussian
blobs (10 classes) with 10% uniform noise and 1% of the points labelled,
against scikit-learn's DBSCAN(eps, min_samples).fit on the same data and
parameters (target: 0.3 x or less). The chain's own route (native
neighbourhoods on every core) is timed against the route through SciPy's
KDTree build and query_ball_tree (forced by rebinding the module's KDTree),
and their labels must be identical. With every label -1 the clustering must be
plain DBSCAN: its noise points and the partition of the core points are
compared with scikit-learn's.

SeededDBSCAN(eps="auto") is timed against SeededDBSCAN with the eps it chose
given by hand (target: 3 x or less), and SeededDBSCAN(eps=...) on n_large
points (default 1,000,000) of the same kind, with an eps giving about 30
neighbours per point (target: under 60 s and 2 GiB). Peak memory is measured
in a child process per method (peak resident set growth over the data set
and the imports). With --auto, only eps="auto": against the fit with its eps
given and against its trial runs over the neighbourhoods listed at the
largest radius, then on n_large points with its time and peak memory
(targets: under 60 s and 2 GiB). The load average is printed: the machine may be shared.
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


class QueryKDTree:
    """Stands in for the module's KDTree, so the driver takes SciPy's tree query."""

    def __init__(self, data):
        from scipy.spatial import KDTree
        self.tree = KDTree(data)

    def query_ball_tree(self, other, r):
        return self.tree.query_ball_tree(other.tree, r=r)


def chain(x, partial, scipy_route=False):
    """Seconds of each step of the chain, the clusters and the class labels."""
    densegrow, postprocess = modules()
    original = densegrow.KDTree
    if scipy_route:
        densegrow.KDTree = QueryKDTree
    try:
        start = time.perf_counter()
        clusters = densegrow.semi_supervised_dbscan(x, EPS, MIN_SAMPLES, partial, "minkowski", 2)
        mid = time.perf_counter()
        labels = postprocess.densegrow_postprocess(x, clusters.copy())
        end = time.perf_counter()
    finally:
        densegrow.KDTree = original
    return {"semi_supervised_dbscan": mid - start, "densegrow_postprocess": end - mid}, clusters, labels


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



def load_average():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f}, {five:.2f}, {fifteen:.2f} on {os.cpu_count()} cores"


def seeded_fit(x, partial, eps):
    from kestrovan_beta import SeededDBSCAN
    start = time.perf_counter()
    model = SeededDBSCAN(eps=eps, min_samples=MIN_SAMPLES, random_state=0).fit(x, partial)
    return time.perf_counter() - start, model


def large_eps(x, target=30, sample=2000):
    """An eps whose neighbourhoods hold about `target` points (the point included) on average."""
    from scipy.spatial import KDTree
    rng = np.random.default_rng(SEED)
    rows = x[rng.choice(x.shape[0], sample, replace=False)]
    dist, _ = KDTree(x).query(rows, k=target, workers=-1)
    return float(np.median(dist[:, -1]))


def peak_rss_growth(method, n):
    return _common.peak_rss_growth(__file__, method, n)


def memory_child(method, n):
    x, y, partial = make_data(n)
    modules()
    import sklearn.cluster  # noqa: F401  (imports outside the measure)
    if method == "chain":
        _common.measure_growth(lambda: chain(x, partial))
    elif method == "dbscan":
        _common.measure_growth(lambda: dbscan(x))
    elif method == "auto":
        _common.measure_growth(lambda: seeded_fit(x, partial, "auto"))
    else:  # "large": SeededDBSCAN with the eps given on the command line
        eps = float(os.environ["KB_BENCH_EPS"])
        _common.measure_growth(lambda: seeded_fit(x, partial, eps))


def main(n=N_POINTS, n_large=1_000_000, repeats=2):
    x, y, partial = make_data(n)
    # Interleaved repeats, best of each: the machine may be busy with other work.
    runs, queries, fits = [], [], []
    for _ in range(repeats):
        steps, clusters, labels = chain(x, partial)
        runs.append((sum(steps.values()), steps))
        query_steps, query_clusters, _ = chain(x, partial, scipy_route=True)
        queries.append(sum(query_steps.values()))
        fits.append(dbscan(x))
    chain_time, steps = min(runs, key=lambda r: r[0])
    query_time = min(queries)
    db_time, model = min(fits, key=lambda f: f[0])
    same_labels = bool(np.array_equal(clusters, query_clusters))
    densegrow, _ = modules()
    plain = densegrow.semi_supervised_dbscan(x, EPS, MIN_SAMPLES, np.full(n, -1, np.int32), "minkowski", 2)
    chain_mem = peak_rss_growth("chain", n)
    db_mem = peak_rss_growth("dbscan", n)
    noise_same, total, partition_same, n_core = agreement(plain, model)

    auto_time, auto = seeded_fit(x, partial, "auto")
    given_time, given = seeded_fit(x, partial, auto.eps_)
    auto_same = bool(np.array_equal(auto.transduction_, given.transduction_))

    print(f"{n} points, {DIM}-D blobs, {CLASSES} classes, {int(NOISE_SHARE * 100)}% uniform noise, "
          f"{int(LABELLED_SHARE * 100)}% labelled; eps = {EPS}, min_samples = {MIN_SAMPLES}; "
          f"best of {repeats} interleaved runs; {load_average()}")
    print()
    print(f"| {'':<38} | {'seconds':>8} | {'/ DBSCAN':>8} | {'accuracy':>8} | {'peak MiB':>8} |")
    print(f"|{'-' * 40}|{'-' * 10}|{'-' * 10}|{'-' * 10}|{'-' * 10}|")
    print(f"| {'chain (ours)':<38} | {chain_time:8.3f} | {chain_time / db_time:8.3f} | "
          f"{accuracy(labels, y, partial):8.4f} | {chain_mem:8.1f} |")
    for name, seconds in steps.items():
        print(f"| {'  ' + name:<38} | {seconds:8.3f} | {seconds / db_time:8.3f} | {'':>8} | {'':>8} |")
    print(f"| {'DBSCAN(eps, min_samples).fit':<38} | {db_time:8.3f} | {1.0:8.3f} | {'':>8} | {db_mem:8.1f} |")
    print(f"| {'chain through SciPy query_ball_tree':<38} | {query_time:8.3f} | {query_time / db_time:8.3f} | "
          f"{'':>8} | {'':>8} |")
    print()
    print(f"chain / DBSCAN: {chain_time / db_time:.3f} (target 0.3 or less); "
          f"chain / SciPy route: {chain_time / query_time:.3f}; "
          f"labels {'identical' if same_labels else 'DIFFERENT  <-- MISMATCH'} to the SciPy route's")
    print(f"every label -1 against DBSCAN: noise agrees on {noise_same}/{total} points, "
          f"core partition ({n_core} core points) {'identical' if partition_same else 'DIFFERENT'}"
          f"{'' if noise_same == total and partition_same else '  <-- MISMATCH'}")
    print(f"SeededDBSCAN(eps='auto'): {auto_time:.3f} s, chose eps {auto.eps_:.6g}; with that eps given: "
          f"{given_time:.3f} s; ratio {auto_time / given_time:.2f} (target 3 or less); "
          f"labels {'identical' if auto_same else 'DIFFERENT  <-- MISMATCH'}")

    if n_large:
        xl, yl, partial_l = make_data(n_large)
        eps_l = large_eps(xl)
        large_time, large = seeded_fit(xl, partial_l, eps_l)
        os.environ["KB_BENCH_EPS"] = repr(eps_l)
        large_mem = peak_rss_growth("large", n_large)
        print(f"SeededDBSCAN(eps={eps_l:.4g}) on {n_large} points ({DIM}-D, ~30 neighbours per point): "
              f"{large_time:.1f} s (target under 60), peak growth {large_mem:.0f} MiB (target under 2048), "
              f"accuracy {accuracy(large.transduction_, yl, partial_l):.4f}")
    print(f"after the runs: {load_average()}")


def listed_route_fit(x, partial):
    """SeededDBSCAN(eps="auto") with its trial runs over the neighbourhoods listed at the largest radius."""
    import functools
    from kestrovan_beta import SeededDBSCAN
    original = SeededDBSCAN._candidate_runner
    SeededDBSCAN._candidate_runner = functools.partialmethod(original, route="radius_groups")
    try:
        return seeded_fit(x, partial, "auto")
    finally:
        SeededDBSCAN._candidate_runner = original


def auto_main(n=N_POINTS, n_large=1_000_000):
    """eps="auto" against the fit with its eps given and against the listed route, in one run."""
    x, y, partial = make_data(n)
    auto_time, auto = seeded_fit(x, partial, "auto")
    listed_time, listed = listed_route_fit(x, partial)
    given_time, given = seeded_fit(x, partial, auto.eps_)
    same = (auto.eps_ == listed.eps_ and np.array_equal(auto.transduction_, listed.transduction_)
            and np.array_equal(auto.transduction_, given.transduction_))
    print(f"{n} points, {DIM}-D blobs, {CLASSES} classes, {int(NOISE_SHARE * 100)}% uniform noise, "
          f"{int(LABELLED_SHARE * 100)}% labelled; min_samples = {MIN_SAMPLES}; {load_average()}")
    print(f"| {'':<44} | {'seconds':>8} | {'/ given':>8} |")
    print(f"|{'-' * 46}|{'-' * 10}|{'-' * 10}|")
    for name, seconds in ((f"SeededDBSCAN(eps='auto') (chose {auto.eps_:.4g})", auto_time),
                          ("eps='auto' over the listed neighbourhoods", listed_time),
                          ("SeededDBSCAN(eps=eps_) (given)", given_time)):
        print(f"| {name:<44} | {seconds:8.3f} | {seconds / given_time:8.2f} |")
    print(f"auto / given: {auto_time / given_time:.2f} (target 3 or less); eps_ and labels "
          f"{'identical on all three' if same else 'DIFFERENT  <-- MISMATCH'}")
    if n_large:
        xl, yl, partial_l = make_data(n_large)
        large_time, large = seeded_fit(xl, partial_l, "auto")
        del xl
        large_mem = peak_rss_growth("auto", n_large)
        print(f"SeededDBSCAN(eps='auto') on {n_large} points: {large_time:.1f} s (target under 60), chose "
              f"eps {large.eps_:.4g}, peak growth {large_mem:.0f} MiB (target under 2048), accuracy "
              f"{accuracy(large.transduction_, yl, partial_l):.4f}")
    print(f"after the runs: {load_average()}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        memory_child(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--auto":
        auto_main(int(sys.argv[2]) if len(sys.argv) > 2 else N_POINTS,
                  int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000)
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else N_POINTS,
             int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000)
